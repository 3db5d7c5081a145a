// The descriptor table: types by number, class-specific entries first.
#include <array>
#include <vector>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

const desc *const all[] = {
    &d_a,
    &d_a6,
    &d_aaaa,
    &d_afsdb,
    &d_apl,
    &d_caa,
    &d_cert,
    &d_ch_a,
    &d_cname,
    &d_dhcid,
    &d_dlv,
    &d_dname,
    &d_dnskey,
    &d_ds,
    &d_eui48,
    &d_eui64,
    &d_gpos,
    &d_hinfo,
    &d_hip,
    &d_hs_a,
    &d_ipseckey,
    &d_isdn,
    &d_key,
    &d_keydata,
    &d_kx,
    &d_loc,
    &d_mb,
    &d_md,
    &d_mf,
    &d_mg,
    &d_minfo,
    &d_mr,
    &d_mx,
    &d_naptr,
    &d_ns,
    &d_nsap,
    &d_nsap_ptr,
    &d_nsec,
    &d_nsec3,
    &d_nsec3param,
    &d_null,
    &d_nxt,
    &d_opt,
    &d_ptr,
    &d_px,
    &d_rp,
    &d_rrsig,
    &d_rt,
    &d_sig,
    &d_soa,
    &d_spf,
    &d_srv,
    &d_sshfp,
    &d_tkey,
    &d_tlsa,
    &d_tsig,
    &d_txt,
    &d_uri,
    &d_wks,
    &d_x25,
};

struct table {
  // Types up to 300 by index; the few above (DLV, KEYDATA) searched.
  std::array<std::vector<const desc *>, 300> low;
  std::vector<const desc *> high;
  table() {
    for (const desc *d : all) {
      auto &v = d->type < low.size() ? low[d->type] : high;
      // Class-specific descriptors are looked at before class-free ones.
      if (d->rdclass != 0)
        v.insert(v.begin(), d);
      else
        v.push_back(d);
    }
  }
};

}  // namespace

const desc *lookup(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  static const table t;
  const auto &v = type < t.low.size() ? t.low[type] : t.high;
  for (const desc *d : v)
    if (d->type == type && (d->rdclass == 0 || d->rdclass == rdclass)) return d;
  return nullptr;
}

}  // namespace rdatai
