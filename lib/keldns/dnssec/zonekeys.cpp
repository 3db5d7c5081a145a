// The keys a zone signs with: the apex DNSKEY set decides which keys are
// the zone's, the key directory whether we hold their private halves, and
// their timing metadata whether they sign now.
#include <dns/dnssec.h>

#include <kel/assertions.h>

#include <dns/db.h>
#include <dns/keyvalues.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

// Collects the private keys a zone can sign with at a given time. Records of the DNSKEY set are
// filtered by their flags, parsed for key id and algorithm, and matched with key files in the
// directory; a key that cannot be used is skipped rather than failing the call. The caller owns
// the first *nkeys entries of the array and has to free them.
bool iszonekey_rdata(const dns_rdata_t *rd) {
  if (rd->length < 4) return false;
  unsigned int flags = (unsigned(rd->data[0]) << 8) | rd->data[1];
  // The zone bit must be set and the other two masked bits clear; bits outside the mask do not
  // matter.
  return (flags & (DNS_KEYTYPE_NOAUTH | 0x0200 | DNS_KEYOWNER_ZONE)) == DNS_KEYOWNER_ZONE;
}

}  // namespace

kel_result_t dns_dnssec_findzonekeys(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node,
                                     const dns_name_t *name, const char *directory,
                                     kel_stdtime_t now, kel_mem_t *mctx, unsigned int maxkeys,
                                     dst_key_t **keys, unsigned int *nkeys) {
  REQUIRE(db != nullptr && node != nullptr && name != nullptr && mctx != nullptr);
  REQUIRE(keys != nullptr && nkeys != nullptr);
  *nkeys = 0;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  kel_result_t result =
      dns_db_findrdataset(db, node, ver, dns_rdatatype_dnskey, 0, 0, &rdataset, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  unsigned int count = 0;
  // Reaching maxkeys ends the walk with result still at success, which the return statement
  // accepts alongside the normal end of the set.
  for (result = dns_rdataset_first(&rdataset); result == KEL_R_SUCCESS && count < maxkeys;
       result = dns_rdataset_next(&rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    if (!iszonekey_rdata(&rdata)) continue;
    dst_key_t *pubkey = nullptr;
    if (dns_dnssec_keyfromrdata(name, &rdata, mctx, &pubkey) != KEL_R_SUCCESS) continue;
    dst_key_t *key = nullptr;
    kel_result_t r = dst_key_fromfile(name, dst_key_id(pubkey), dst_key_alg(pubkey),
                                      DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &key);
    // The public key was needed only for its id and algorithm. It is freed before r is tested, so
    // that the skip below does not leak it.
    dst_key_free(&pubkey);
    if (r != KEL_R_SUCCESS) continue;  // published here, signed elsewhere
    // An external key is dropped here because dst_context_sign would refuse it. A rejected key is
    // still ours to free.
    if (!dst_key_isprivate(key) || dst_key_isexternal(key) || !dns_dnssec_keyactive(key, now)) {
      dst_key_free(&key);
      continue;
    }
    keys[count++] = key;
  }
  dns_rdataset_disassociate(&rdataset);
  *nkeys = count;
  // If the walk itself failed, the keys found so far are still counted in *nkeys and belong to the
  // caller.
  return result == KEL_R_NOMORE || result == KEL_R_SUCCESS ? KEL_R_SUCCESS : result;
}
