// The descriptor table: types by number, class-specific entries first.
#include <array>
#include <iterator>
#include <vector>

#include <dns/enumclass.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

// Turns a record type and class into its typeinfo: the descriptor, whether it wants additional
// data, and the field layout. The first call of the_table() builds one static table from this
// list; its constructor also fills in_types with the class IN answers by type number.
// describe_any() answers any class and type by walking the list of a low type or the shared list
// of high ones. A pair without a descriptor gets an entry whose d is null, not a null pointer.
const desc *const all[] = {
    &d_a,
    &d_a6,
    &d_aaaa,
    &d_afsdb,
    &d_apl,
    &d_caa,
    &d_cdnskey,
    &d_cds,
    &d_cert,
    &d_ch_a,
    &d_cname,
    &d_csync,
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
    &d_https,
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
    &d_openpgpkey,
    &d_opt,
    &d_ptr,
    &d_px,
    &d_rp,
    &d_rrsig,
    &d_rt,
    &d_sig,
    &d_smimea,
    &d_soa,
    &d_spf,
    &d_srv,
    &d_sshfp,
    &d_svcb,
    &d_tkey,
    &d_tlsa,
    &d_tsig,
    &d_txt,
    &d_uri,
    &d_wks,
    &d_x25,
    &d_zonemd,
};

// Can a record of this descriptor name something that wants additional
// data?  Own code may (it decides per record); fields say so by a flag.
bool wants_additional(const desc &d) {
  if (d.names != nullptr || d.additional != nullptr) return true;
  for (unsigned int i = 0; i < d.nfields && d.fields != nullptr; i++)
    if (d.fields[i].kind == F::NAME && (d.fields[i].flags & FF_ADDITIONAL) != 0) return true;
  return false;
}

// Octets of a field of fixed size, or 0.
unsigned int fixed_size(F kind) {
  // NAME gives 0 as well, so set_layout tests for it separately.
  switch (kind) {
    case F::U8: case F::ALG: return 1;
    case F::U16: case F::TYPE: return 2;
    case F::U32: case F::TTL: case F::TIME: case F::IPV4: return 4;
    case F::U48: case F::EUI48: return 6;
    case F::EUI64: return 8;
    case F::IPV6: return 16;
    default: return 0;
  }
}

// The field sizes of records made only of names and fixed-size fields.
void set_layout(const desc &d, typeinfo &ti) {
  // An nlayout of 0 means no layout. It is set only after the loop, so one field of varying size
  // leaves the record without any.
  ti.nlayout = 0;
  ti.name_at = -1;
  unsigned int names = 0, at = 0;
  if (d.names != nullptr || d.fields == nullptr || d.nfields == 0 ||
      d.nfields > typeinfo::kLayout)
    return;
  for (unsigned int i = 0; i < d.nfields; i++) {
    const field &f = d.fields[i];
    unsigned int n = f.kind == F::NAME ? 0 : fixed_size(f.kind);
    if (f.kind != F::NAME && n == 0) return;
    ti.size[i] = std::uint8_t(n);
    ti.flags[i] = f.flags;
    if (n == 0) names++;
    at += n;
  }
  ti.nlayout = std::uint8_t(d.nfields);
  // A U16 followed by a NAME gives sizes 2 and 0 and name_at 2. Two names leave it at -1.
  if (names == 1 && ti.size[d.nfields - 1] == 0) ti.name_at = int(at);
}

constexpr std::size_t kLow = kInTypes;  // types below by index; the few above searched

struct table {
  // low and high hold pointers into this array, so a table must stay where it was built.
  std::array<typeinfo, std::size(all)> each{};
  std::array<std::vector<const typeinfo *>, kLow> low;
  std::vector<const typeinfo *> high;
  typeinfo none{nullptr, false, 0, {}, {}, -1};

  table() {
    for (std::size_t i = 0; i < std::size(all); i++) {
      const desc *d = all[i];
      each[i] = typeinfo{d, wants_additional(*d), 0, {}, {}, -1};
      set_layout(*d, each[i]);
      auto &v = d->type < kLow ? low[d->type] : high;
      // Class-specific descriptors are looked at before class-free ones.
      if (d->rdclass != 0)
        v.insert(v.begin(), &each[i]);
      else
        v.push_back(&each[i]);
    }
    for (std::size_t t = 0; t < kLow; t++)
      in_types.at[t] = walk(low[t], dns_rdataclass_in, dns_rdatatype_t(t));
    // Stored last with release order: a reader that loads true with acquire sees the slots filled.
    in_types.ready.store(true, std::memory_order_release);
  }

  const typeinfo *walk(const std::vector<const typeinfo *> &v, dns_rdataclass_t rdclass,
                       dns_rdatatype_t type) const {
    // The type is compared because high mixes several; the first match wins, hence the
    // class-specific ones in front.
    for (const typeinfo *ti : v)
      if (ti->d->type == type && (ti->d->rdclass == 0 || ti->d->rdclass == rdclass)) return ti;
    return &none;
  }
};

const table &the_table() {
  static const table t;
  return t;
}

}  // namespace

// Constant initialisation means no later start-up code can reset what the table's constructor has
// written here.
constinit intypes in_types{};

const typeinfo &describe_any(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  const table &t = the_table();
  return *t.walk(type < kLow ? t.low[type] : t.high, rdclass, type);
}

}  // namespace rdatai
