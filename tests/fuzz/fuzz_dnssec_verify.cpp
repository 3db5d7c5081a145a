// DNSSEC keys and signatures from the wire: a DNSKEY rdata and an RRSIG
// rdata (as a validator receives them) go through key parsing and
// signature verification over a fixed RRset.  Input: a 2-byte length,
// the DNSKEY rdata, then the RRSIG rdata.  Nothing may crash or assert;
// an accepted key must render to DNS form again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

kel_mem_t *mctx = nullptr;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (mctx == nullptr) {
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(dst_lib_init(mctx, nullptr, 0) == KEL_R_SUCCESS);
    dns_result_register();
  }
  if (size < 2) return 0;
  std::size_t klen = (std::size_t(data[0]) << 8) | data[1];
  if (klen > size - 2) return 0;
  std::vector<unsigned char> key(data + 2, data + 2 + klen);
  std::vector<unsigned char> sig(data + 2 + klen, data + size);

  dns_fixedname_t fz, fo;
  dns_name_t *zone = dns_fixedname_initname(&fz);
  dns_name_t *owner = dns_fixedname_initname(&fo);
  check(dns_name_fromstring(zone, "example.net.", 0, nullptr) == KEL_R_SUCCESS);
  check(dns_name_fromstring(owner, "www.example.net.", 0, nullptr) == KEL_R_SUCCESS);

  kel_buffer_t kb;
  kel_buffer_init(&kb, key.data(), unsigned(key.size()));
  kel_buffer_add(&kb, unsigned(key.size()));
  dst_key_t *k = nullptr;
  if (dst_key_fromdns(zone, dns_rdataclass_in, &kb, mctx, &k) != KEL_R_SUCCESS) return 0;
  unsigned char wire[DST_KEY_MAXSIZE + 64];
  kel_buffer_t out;
  kel_buffer_init(&out, wire, sizeof(wire));
  kel_result_t r = dst_key_todns(k, &out);
  check(r == KEL_R_SUCCESS || r == KEL_R_NOSPACE);
  unsigned int n;
  (void)dst_key_sigsize(k, &n);
  char text[DST_KEY_FORMATSIZE];
  dst_key_format(k, text, sizeof(text));

  // The RRSIG must be well-formed wire data before it is handed on, as a
  // message parser guarantees.
  std::vector<unsigned char> sigwire(sig.size() + 16);
  kel_buffer_t src, target;
  kel_buffer_init(&src, sig.data(), unsigned(sig.size()));
  kel_buffer_add(&src, unsigned(sig.size()));
  kel_buffer_setactive(&src, unsigned(sig.size()));
  kel_buffer_init(&target, sigwire.data(), unsigned(sigwire.size()));
  dns_rdata_t sigrd = DNS_RDATA_INIT;
  if (dns_rdata_fromwire(&sigrd, dns_rdataclass_in, dns_rdatatype_rrsig, &src, nullptr, 0,
                         &target) == KEL_R_SUCCESS) {
    unsigned char a[4] = {192, 0, 2, 91};
    dns_rdata_t ard = DNS_RDATA_INIT;
    kel_region_t ar{a, 4};
    dns_rdata_fromregion(&ard, dns_rdataclass_in, dns_rdatatype_a, &ar);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = dns_rdataclass_in;
    list.type = dns_rdatatype_a;
    list.ttl = 3600;
    dns_rdatalist_append(&list, &ard);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    check(dns_rdatalist_tordataset(&list, &set) == KEL_R_SUCCESS);
    dns_fixedname_t fw;
    dns_name_t *wild = dns_fixedname_initname(&fw);
    r = dns_dnssec_verifyat(owner, &set, k, false, 4096, 1000000000, mctx, &sigrd, wild);
    check(r != KEL_R_SUCCESS || dst_key_iszonekey(k));
    dns_rdataset_disassociate(&set);
  }
  dst_key_free(&k);
  return 0;
}
