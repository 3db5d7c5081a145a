// Merging the key repository into a zone's key list (RFC 7583 timing):
// keys due for publication are added to the DNSKEY RRset, keys due for
// deletion removed, newly revoked keys replaced by their revoked form.
#include <dns/dnssec.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/stdtime.h>

#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>

namespace {

kel_result_t keytuple(dns_diffop_t op, dst_key_t *key, const dns_name_t *origin, dns_ttl_t ttl,
                      kel_mem_t *mctx, dns_diff_t *diff) {
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  kel_result_t r = dst_key_todns(key, &b);
  if (r != KEL_R_SUCCESS) return r;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t region{wire, kel_buffer_usedlength(&b)};
  dns_rdata_fromregion(&rdata, dst_key_class(key), dns_rdatatype_dnskey, &region);
  dns_difftuple_t *tuple = nullptr;
  r = dns_difftuple_create(mctx, op, origin, ttl, &rdata, &tuple);
  if (r != KEL_R_SUCCESS) return r;
  dns_diff_appendminimal(diff, &tuple);
  return KEL_R_SUCCESS;
}

void report_key(dns_dnsseckey_report_t report, const char *format, dst_key_t *key) {
  if (report == nullptr) return;
  char text[DST_KEY_FORMATSIZE];
  dst_key_format(key, text, sizeof(text));
  report(format, text);
}

// The zone's entry for a repository key: same owner and algorithm, same
// material (a revoked copy counts as the same key).
dns_dnsseckey_t *findkey(dns_dnsseckeylist_t *keys, dst_key_t *key) {
  for (dns_dnsseckey_t *k = keys->head; k != nullptr; k = k->link.next)
    if (dst_key_alg(k->key) == dst_key_alg(key) &&
        dns_name_equal(dst_key_name(k->key), dst_key_name(key)) &&
        dst_key_pubcompare(k->key, key, true))
      return k;
  return nullptr;
}

}  // namespace

kel_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                   dns_ttl_t ttl, dns_diff_t *diff, bool allzsk,
                                   kel_mem_t *mctx, dns_dnsseckey_report_t report) {
  REQUIRE(keys != nullptr && newkeys != nullptr && origin != nullptr);
  REQUIRE(diff != nullptr && mctx != nullptr);
  (void)allzsk;  // callers decide KSK use from is_ksk and their own flag
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  kel_result_t result = KEL_R_SUCCESS;
  dns_dnsseckey_t *next = nullptr;
  for (dns_dnsseckey_t *nk = newkeys->head; nk != nullptr; nk = next) {
    next = nk->link.next;
    dns_dnsseckey_settiming(nk, now);
    dns_dnsseckey_t *zk = findkey(keys, nk->key);
    if (zk == nullptr) {
      // Not in the zone yet: published now (and not already deleted).
      if (!nk->published_by_timing || nk->remove_by_timing) continue;
      result = keytuple(DNS_DIFFOP_ADD, nk->key, origin, ttl, mctx, diff);
      if (result != KEL_R_SUCCESS) return result;
      report_key(report, "Fetching %s from key repository.", nk->key);
      dns_dnsseckeylist_unlink(newkeys, nk);
      nk->key_source = dns_keysource_repository;
      nk->is_ksk = (dst_key_flags(nk->key) & DNS_KEYFLAG_KSK) != 0;
      dns_dnsseckeylist_append(keys, nk);
      continue;
    }
    if (nk->remove_by_timing) {
      // Found in keys means still in the DNSKEY set, whatever the zone's
      // entry says: one read with its private file already carries the
      // Delete time, and skipping it would publish the key forever.
      result = keytuple(DNS_DIFFOP_DEL, zk->key, origin, ttl, mctx, diff);
      if (result != KEL_R_SUCCESS) return result;
      report_key(report, "Removing %s from DNSKEY RRset.", zk->key);
      zk->published_by_timing = zk->sign_by_timing = false;
      zk->publish_forced = zk->sign_forced = false;
      zk->remove_by_timing = true;
      if (removed != nullptr) {
        dns_dnsseckeylist_unlink(keys, zk);
        dns_dnsseckeylist_append(removed, zk);
      }
      continue;
    }
    bool newly_revoked = (dst_key_flags(nk->key) & DNS_KEYFLAG_REVOKE) != 0 &&
                         (dst_key_flags(zk->key) & DNS_KEYFLAG_REVOKE) == 0;
    if (newly_revoked) {
      // The revoked key replaces the old one in the RRset.
      result = keytuple(DNS_DIFFOP_DEL, zk->key, origin, ttl, mctx, diff);
      if (result == KEL_R_SUCCESS) result = keytuple(DNS_DIFFOP_ADD, nk->key, origin, ttl, mctx, diff);
      if (result != KEL_R_SUCCESS) return result;
      report_key(report, "Revoking %s.", nk->key);
    }
    // The repository's copy carries the private part and the timing.
    if (newly_revoked || (!dst_key_isprivate(zk->key) && dst_key_isprivate(nk->key)) ||
        dst_key_id(zk->key) != dst_key_id(nk->key)) {
      dst_key_t *old = zk->key;
      zk->key = nk->key;
      nk->key = old;
    }
    zk->published_by_timing = nk->published_by_timing;
    zk->sign_by_timing = nk->sign_by_timing;
    zk->remove_by_timing = false;
    zk->prepublish = nk->prepublish;
    zk->is_ksk = (dst_key_flags(zk->key) & DNS_KEYFLAG_KSK) != 0;
  }
  return KEL_R_SUCCESS;
}
