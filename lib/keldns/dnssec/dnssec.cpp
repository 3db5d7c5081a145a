// RRset signatures (RFC 4034 §3, §6; RFC 4035 §5.3).
#include <dns/dnssec.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/region.h>
#include <kel/serial.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

using bytes = std::vector<unsigned char>;

// Signs RRsets, verifies RRSIG records, and answers questions built on these, such as whether a
// key signs a set or how long signed data may be kept. Signing and verification share
// digest_rrset, which feeds a dst context the RRSIG header and then the records in canonical form,
// so both sides hash the same octets. The shorter verify calls funnel into dns_dnssec_verifyat,
// which checks times, key identity, key flags and labels before it starts any cryptography.
// Working data lives in local vectors and fixed names, and results travel back through result
// codes and caller-supplied storage.
kel_result_t collect(void *arg, kel_region_t *r) {
  auto *out = static_cast<bytes *>(arg);
  out->insert(out->end(), r->base, r->base + r->length);
  return KEL_R_SUCCESS;
}

// The RRset's records in canonical order without duplicates, each in its
// canonical wire form.
kel_result_t canonical_rdatas(dns_rdataset_t *set, std::vector<bytes> *out) {
  // The sort needs random access, which the first/next cursor of a set does not give, so the
  // descriptors are gathered first. An empty set leaves out unchanged and returns success.
  std::vector<dns_rdata_t> rdatas;
  for (kel_result_t r = dns_rdataset_first(set); r == KEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    // The descriptor is copied into a vector and moved about by the sort, so it must not carry
    // links to list neighbours.
    rd.link.prev = rd.link.next = nullptr;
    rdatas.push_back(rd);
  }
  std::stable_sort(rdatas.begin(), rdatas.end(), [](const dns_rdata_t &a, const dns_rdata_t &b) {
    return dns_rdata_compare(&a, &b) < 0;
  });
  for (std::size_t i = 0; i < rdatas.size(); i++) {
    // Sorting put equal records side by side, so comparing with the direct predecessor is enough.
    // For A, A, A, B the second and third A are skipped and A, B remain.
    if (i > 0 && dns_rdata_compare(&rdatas[i - 1], &rdatas[i]) == 0) continue;
    bytes b;
    kel_result_t r = dns_rdata_digest(&rdatas[i], collect, &b);
    if (r != KEL_R_SUCCESS) return r;
    // The size is later written as a 16-bit RDLENGTH. 65535 octets still fit; 65536 would wrap to
    // 0 and corrupt the signed data.
    if (b.size() > 0xffff) return DNS_R_FORMERR;
    out->push_back(std::move(b));
  }
  return KEL_R_SUCCESS;
}

// Appends in network order, high octet first: 0x1234 becomes 12 34. Bits above the low sixteen are
// dropped, so callers must pass a value that fits.
void put16(bytes &b, unsigned int v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// Splits into two halves, high half first: a TTL of 3600 (0x00000E10) is appended as 00 00 0E 10.
void put32(bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// Names are hashed in lower case, so a signature holds whatever letter case the name arrives in.
void putname_lower(bytes &b, const dns_name_t *name) {
  dns_fixedname_t f;
  dns_name_t *lower = dns_fixedname_initname(&f);
  RUNTIME_CHECK(dns_name_downcase(name, lower, nullptr) == KEL_R_SUCCESS);
  kel_region_t r;
  dns_name_toregion(lower, &r);
  // The region refers to the local fixed name, so its octets have to be copied into b before this
  // function returns.
  b.insert(b.end(), r.base, r.base + r.length);
}

// The RRSIG fields before the signature, signer in canonical form.
bytes sigprefix(const dns_rdata_rrsig_t *sig) {
  // The order and widths follow the RRSIG wire format: 18 fixed octets, then the uncompressed
  // signer name. Changing either makes signatures incompatible with other implementations.
  bytes b;
  put16(b, sig->covered);
  b.push_back(sig->algorithm);
  b.push_back(sig->labels);
  put32(b, sig->originalttl);
  put32(b, sig->timeexpire);
  put32(b, sig->timesigned);
  put16(b, sig->keyid);
  putname_lower(b, &sig->signer);
  return b;
}

// Feeds the signed data of RFC 4034 §3.1.8.1 to the context.
kel_result_t digest_rrset(dst_context_t *ctx, const dns_rdata_rrsig_t *sig,
                          const dns_name_t *owner, dns_rdataset_t *set) {
  // The header goes in before any record. The signature field is left out, since it cannot cover
  // itself.
  bytes head = sigprefix(sig);
  kel_region_t r{head.data(), static_cast<unsigned int>(head.size())};
  kel_result_t result = dst_context_adddata(ctx, &r);
  if (result != KEL_R_SUCCESS) return result;
  // Owner, type, class and TTL are the same for each record of the set, so they are built once and
  // copied in front of each RDATA.
  bytes rrhead;
  putname_lower(rrhead, owner);
  put16(rrhead, set->type);
  put16(rrhead, set->rdclass);
  // The TTL comes from the signature and not from the set. A cache counts the set's TTL down, and
  // hashing that value would make a good signature fail.
  put32(rrhead, sig->originalttl);
  std::vector<bytes> rdatas;
  result = canonical_rdatas(set, &rdatas);
  if (result != KEL_R_SUCCESS) return result;
  for (const bytes &rd : rdatas) {
    // Each record starts from a fresh copy of the shared head. Its own length and RDATA follow,
    // and the whole record is added in one piece.
    bytes rr = rrhead;
    put16(rr, static_cast<unsigned int>(rd.size()));
    rr.insert(rr.end(), rd.begin(), rd.end());
    kel_region_t rr_r{rr.data(), static_cast<unsigned int>(rr.size())};
    result = dst_context_adddata(ctx, &rr_r);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Computes the RRSIG labels value, which counts neither the root label nor a leading "*".
// "*.example.com." has 4 labels, minus root and asterisk gives 2; the root name itself gives 0.
unsigned int sig_labels(const dns_name_t *name) {
  unsigned int labels = dns_name_countlabels(name);
  if (dns_name_isabsolute(name)) labels--;
  if (dns_name_iswildcard(name)) labels--;
  return labels;
}

}  // namespace

// Builds a dst key from a key record, with name as the key's owner. *key must be null on entry; on
// success the caller owns the key and releases it with dst_key_free.
kel_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     kel_mem_t *mctx, dst_key_t **key) {
  REQUIRE(name != nullptr && rdata != nullptr && mctx != nullptr);
  REQUIRE(key != nullptr && *key == nullptr);
  kel_region_t r;
  dns_rdata_toregion(rdata, &r);
  kel_buffer_t b;
  kel_buffer_init(&b, r.base, r.length);
  // Initialising the buffer only sets its capacity. Marking the whole region as used is what makes
  // the octets readable to the parser.
  kel_buffer_add(&b, r.length);
  return dst_key_fromdns(name, rdata->rdclass, &b, mctx, key);
}

// Fills an RRSIG structure from the set and the key, signs the digest into a temporary vector, and
// encodes the finished record into buffer. The structure must be complete, apart from the
// signature, before digest_rrset runs, because its fields are part of what is signed.
kel_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *rdataset,
                             dst_key_t *key, kel_stdtime_t *inception,
                             kel_stdtime_t *expire, kel_mem_t *mctx, kel_buffer_t *buffer,
                             dns_rdata_t *sigrdata) {
  REQUIRE(name != nullptr && dns_name_isabsolute(name));
  REQUIRE(rdataset != nullptr && key != nullptr && inception != nullptr);
  REQUIRE(expire != nullptr && mctx != nullptr && buffer != nullptr && sigrdata != nullptr);
  // Serial arithmetic compares the times modulo 2^32, so a period that crosses the wrap is
  // accepted. An expiry equal to the inception is refused.
  if (kel_serial_le(*expire, *inception)) return DNS_R_INVALIDTIME;
  // An external key is refused as well, even if it counts as private, because the signature has to
  // be made here.
  if (!dst_key_isprivate(key) || dst_key_isexternal(key)) return DST_R_NOTPRIVATEKEY;
  // The labels field is a single octet, so the count without the root label must not exceed 255.
  if (dns_name_countlabels(name) - 1 > 255) return DNS_R_FORMERR;

  dns_rdata_rrsig_t sig;
  std::memset(&sig, 0, sizeof(sig));
  sig.common.rdclass = rdataset->rdclass;
  sig.common.rdtype = dns_rdatatype_rrsig;
  sig.covered = rdataset->type;
  sig.algorithm = static_cast<std::uint8_t>(dst_key_alg(key));
  sig.labels = static_cast<std::uint8_t>(sig_labels(name));
  sig.originalttl = rdataset->ttl;
  sig.timesigned = *inception;
  sig.timeexpire = *expire;
  sig.keyid = dst_key_id(key);
  dns_name_init(&sig.signer, nullptr);
  // The signer is the key's own name, which may be an ancestor of the owner name being signed.
  dns_name_clone(dst_key_name(key), &sig.signer);

  unsigned int siglen = 0;
  kel_result_t result = dst_key_sigsize(key, &siglen);
  if (result != KEL_R_SUCCESS) return result;
  // sig.signature points into this vector later on, so it has to stay alive until
  // dns_rdata_fromstruct has encoded the record.
  std::vector<unsigned char> sigbuf(siglen + 16);
  kel_buffer_t sb;
  kel_buffer_init(&sb, sigbuf.data(), static_cast<unsigned int>(sigbuf.size()));

  dst_context_t *ctx = nullptr;
  result = dst_context_create(key, mctx, &ctx);
  if (result != KEL_R_SUCCESS) return result;
  result = digest_rrset(ctx, &sig, name, rdataset);
  // Signing runs only if the whole set was digested. The context is destroyed on both outcomes
  // before the result is looked at.
  if (result == KEL_R_SUCCESS) result = dst_context_sign(ctx, &sb);
  dst_context_destroy(&ctx);
  if (result != KEL_R_SUCCESS) return result;

  // The real length is known only now, and it may be smaller than the space reserved.
  sig.siglen = static_cast<std::uint16_t>(kel_buffer_usedlength(&sb));
  sig.signature = sigbuf.data();
  // Keeps the buffer's bookkeeping, so that a failed encoding can be undone and the caller does
  // not see a partly written record as used space.
  kel_buffer_t saved = *buffer;
  dns_rdata_reset(sigrdata);
  result = dns_rdata_fromstruct(sigrdata, sig.common.rdclass, dns_rdatatype_rrsig, &sig, buffer);
  if (result != KEL_R_SUCCESS) *buffer = saved;
  return result;
}

// Verifies against the current time with maxbits 0. A caller that has to prove that no closer name
// exists needs one of the variants that report DNS_R_FROMWILDCARD.
kel_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *rdataset,
                               dst_key_t *key, bool ignoretime, kel_mem_t *mctx,
                               dns_rdata_t *sigrdata) {
  kel_result_t r = dns_dnssec_verify3(name, rdataset, key, ignoretime, 0, mctx, sigrdata,
                                      nullptr);
  // Without a place for the wildcard, a valid expansion is still valid.
  return r == DNS_R_FROMWILDCARD ? KEL_R_SUCCESS : r;
}

kel_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *rdataset,
                                dst_key_t *key, bool ignoretime, kel_mem_t *mctx,
                                dns_rdata_t *sigrdata, dns_name_t *wild) {
  return dns_dnssec_verify3(name, rdataset, key, ignoretime, 0, mctx, sigrdata, wild);
}

// Reads the clock once and passes it on; callers with their own notion of time use
// dns_dnssec_verifyat directly.
kel_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *rdataset,
                                dst_key_t *key, bool ignoretime, unsigned int maxbits,
                                kel_mem_t *mctx, dns_rdata_t *sigrdata, dns_name_t *wild) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  return dns_dnssec_verifyat(name, rdataset, key, ignoretime, maxbits, now, mctx, sigrdata,
                             wild);
}

// Returns KEL_R_SUCCESS for a direct match and DNS_R_FROMWILDCARD for a valid signature over a
// wildcard that name was expanded from. Other codes mean that the signature was not accepted. With
// ignoretime set, now is not consulted, but the order of the two signature times is still checked.
kel_result_t dns_dnssec_verifyat(const dns_name_t *name, dns_rdataset_t *rdataset,
                                 dst_key_t *key, bool ignoretime, unsigned int maxbits,
                                 kel_stdtime_t now, kel_mem_t *mctx, dns_rdata_t *sigrdata,
                                 dns_name_t *wild) {
  REQUIRE(name != nullptr && rdataset != nullptr && key != nullptr);
  REQUIRE(mctx != nullptr && sigrdata != nullptr && sigrdata->type == dns_rdatatype_rrsig);

  // Copied out (with mctx): the signer of an in-place structure does not
  // outlive the call that made it.
  dns_rdata_rrsig_t sig;
  if (dns_rdata_tostruct(sigrdata, &sig, mctx) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  // Releases the structure on each of the many returns below. It is declared after the conversion
  // has succeeded, so it does not run on a structure that was not filled.
  struct freer {
    dns_rdata_rrsig_t *s;
    ~freer() { dns_rdata_freestruct(s); }
  } free_sig{&sig};
  if (sig.covered != rdataset->type) return DNS_R_SIGINVALID;
  if (kel_serial_le(sig.timeexpire, sig.timesigned)) return DNS_R_SIGINVALID;
  if (!ignoretime) {
    // Both ends are inclusive: a now equal to timesigned or to timeexpire passes. Across the wrap,
    // a now of 0x00000010 counts as later than a timesigned of 0xFFFFFF00.
    if (kel_serial_lt(now, sig.timesigned)) return DNS_R_SIGFUTURE;
    if (kel_serial_lt(sig.timeexpire, now)) return DNS_R_SIGEXPIRED;
  }
  // The key tag is only a checksum and different keys can share it, so a match here merely selects
  // a candidate; the signature check decides.
  if (sig.algorithm != dst_key_alg(key) || sig.keyid != dst_key_id(key))
    return DNS_R_SIGINVALID;
  if (!dns_name_equal(&sig.signer, dst_key_name(key))) return DNS_R_SIGINVALID;
  // The signer is the owner or an ancestor (RFC 4035 §5.3.1).
  if (!dns_name_issubdomain(name, &sig.signer)) return DNS_R_SIGINVALID;
  if (!dst_algorithm_supported(sig.algorithm)) return DNS_R_BADALG;

  // Only zone keys sign data; a revoked key signs only its DNSKEY set.
  std::uint32_t flags = dst_key_flags(key);
  // The mask picks out the bits that tell a zone key from other kinds of key, and they have to
  // equal the zone key value exactly.
  if ((flags & DNS_KEYFLAG_ZONESIGNMASK) != DNS_KEYFLAG_ZONESIGN) return DNS_R_KEYUNAUTHORIZED;
  if ((flags & DNS_KEYFLAG_REVOKE) != 0 && rdataset->type != dns_rdatatype_dnskey)
    return DNS_R_KEYUNAUTHORIZED;
  unsigned int proto = dst_key_proto(key);
  if (proto != dns_secproto_dnssec && proto != dns_secproto_all) return DNS_R_KEYUNAUTHORIZED;

  // The owner the signature covers: with fewer labels, the wildcard it
  // was expanded from.
  unsigned int labels = dns_name_countlabels(name) - (dns_name_isabsolute(name) ? 1 : 0);
  // A literal "*" is not counted in the RRSIG labels field, so it is taken off here just as
  // sig_labels does when signing.
  if (dns_name_iswildcard(name)) labels--;
  // A signature cannot claim more labels than the owner has; this also keeps the subtraction below
  // from underflowing.
  if (sig.labels > labels) return DNS_R_SIGINVALID;
  // Declared outside the block because owner may point into it until the digest and the final copy
  // are done.
  dns_fixedname_t fwild;
  const dns_name_t *owner = name;
  bool fromwild = false;
  // For "a.b.example." with sig.labels 1, labels is 3, total is 4 and keep is 2 including the
  // root. The sequence from label 2 is "example.", so the signed owner becomes "*.example.".
  if (sig.labels < labels) {
    dns_fixedname_t fsuffix;
    dns_name_t *suffix = dns_fixedname_initname(&fsuffix);
    unsigned int total = dns_name_countlabels(name);
    unsigned int keep = sig.labels + (dns_name_isabsolute(name) ? 1 : 0);
    dns_name_getlabelsequence(name, total - keep, keep, suffix);
    dns_name_t *w = dns_fixedname_initname(&fwild);
    if (dns_name_concatenate(dns_wildcardname, suffix, w, nullptr) != KEL_R_SUCCESS)
      return DNS_R_SIGINVALID;
    owner = w;
    fromwild = true;
  }

  dst_context_t *ctx = nullptr;
  kel_result_t result = dst_context_create(key, mctx, &ctx);
  if (result != KEL_R_SUCCESS) return dst_result_todns(result);
  result = digest_rrset(ctx, &sig, owner, rdataset);
  if (result == KEL_R_SUCCESS) {
    kel_region_t sr{sig.signature, sig.siglen};
    // Reached only when the digest is complete; maxbits is handed through to the dst layer
    // unchanged.
    result = dst_context_verify2(ctx, maxbits, &sr);
  }
  dst_context_destroy(&ctx);
  if (result != KEL_R_SUCCESS) return dst_result_todns(result);
  if (fromwild) {
    // wild is written only after the signature has verified, so on failure the caller's name keeps
    // its old value. The copy must succeed, so wild needs room for the name.
    if (wild != nullptr) RUNTIME_CHECK(dns_name_copy(owner, wild, nullptr) == KEL_R_SUCCESS);
    return DNS_R_FROMWILDCARD;
  }
  return KEL_R_SUCCESS;
}

// Decides from the key's timing metadata whether it should be signing at now. It looks only at
// times, format and flags, not at whether a private part is present.
bool dns_dnssec_keyactive(dst_key_t *key, kel_stdtime_t now) {
  REQUIRE(key != nullptr);
  int major, minor;
  dst_key_getprivateformat(key, &major, &minor);
  bool any = false;
  for (int t = DST_TIME_PUBLISH; t <= DST_MAX_TIMES; t++) {
    kel_stdtime_t when;
    if (dst_key_gettime(key, t, &when) == KEL_R_SUCCESS) any = true;
  }
  // Keys without timing metadata are active.
  if (major < 1 || (major == 1 && minor < 3) || !any) return true;
  kel_stdtime_t when;
  bool ksk = (dst_key_flags(key) & DNS_KEYFLAG_KSK) != 0;
  // A revoked KSK still signs its DNSKEY set; a revoked ZSK signs nothing.
  if (dst_key_gettime(key, DST_TIME_REVOKE, &when) == KEL_R_SUCCESS && when <= now) return ksk;
  // Once some metadata exists, a missing activation time means not active. The boundary is
  // inclusive: a key activated exactly at now is active.
  bool active = dst_key_gettime(key, DST_TIME_ACTIVATE, &when) == KEL_R_SUCCESS && when <= now;
  // An inactivation time that has arrived overrides activation, whichever of the two is later.
  if (dst_key_gettime(key, DST_TIME_INACTIVE, &when) == KEL_R_SUCCESS && when <= now)
    active = false;
  if (dst_key_gettime(key, DST_TIME_DELETE, &when) == KEL_R_SUCCESS && when <= now)
    active = false;
  return active;
}

// Tells whether some signature in sigrdataset over rdataset verifies with the key in rdata. The
// key is built with name as its owner, so only signatures whose signer is name can succeed.
bool dns_dnssec_signs(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                      dns_rdataset_t *sigrdataset, bool ignoretime, kel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && name != nullptr && rdataset != nullptr);
  REQUIRE(sigrdataset != nullptr && mctx != nullptr);
  if (!dns_rdataset_isassociated(sigrdataset)) return false;
  dst_key_t *key = nullptr;
  if (dns_dnssec_keyfromrdata(name, rdata, mctx, &key) != KEL_R_SUCCESS) return false;
  bool found = false;
  for (kel_result_t r = dns_rdataset_first(sigrdataset); r == KEL_R_SUCCESS && !found;
       r = dns_rdataset_next(sigrdataset)) {
    dns_rdata_t sigrd = DNS_RDATA_INIT;
    dns_rdataset_current(sigrdataset, &sigrd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrd, &sig, mctx) != KEL_R_SUCCESS) continue;
    // Cheap filter before the cryptography: signatures of other keys are skipped without hashing
    // the set.
    bool match = sig.algorithm == dst_key_alg(key) && sig.keyid == dst_key_id(key);
    dns_rdata_freestruct(&sig);
    if (!match) continue;
    // A failure does not end the search, because the same key may have several signatures, for
    // example an expired one beside its replacement.
    kel_result_t v = dns_dnssec_verify(name, rdataset, key, ignoretime, mctx, &sigrd);
    found = v == KEL_R_SUCCESS;
  }
  dst_key_free(&key);
  return found;
}

// Adds one condition to dns_dnssec_signs: the key must itself be a record of the set it signs, as
// with a DNSKEY set signed by one of its own keys.
bool dns_dnssec_selfsigns(dns_rdata_t *rdata, const dns_name_t *name,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          bool ignoretime, kel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && rdataset != nullptr);
  bool member = false;
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS && !member;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    // Compares the whole record and not just the key tag, so another key with the same tag does
    // not count as a member.
    member = dns_rdata_compare(&rd, rdata) == 0;
  }
  if (!member) return false;
  return dns_dnssec_signs(rdata, name, rdataset, sigrdataset, ignoretime, mctx);
}

// Lowers ttl so that data is not kept past its signatures, and does not raise it. With ttl 3600,
// an original TTL of 7200 and an expiry 600 seconds after now, the result is 600.
dns_ttl_t dns_dnssec_signedttl(dns_rdataset_t *sigs, kel_stdtime_t now, dns_ttl_t ttl) {
  for (kel_result_t res = dns_rdataset_first(sigs); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(sigs)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) continue;
    // The strict comparison keeps the subtraction below at 1 or more. A signature that has already
    // run out has no influence on the result.
    if (kel_serial_gt(sig.timeexpire, now)) {
      ttl = std::min<dns_ttl_t>(ttl, sig.originalttl);
      ttl = std::min<dns_ttl_t>(ttl, sig.timeexpire - now);
    }
    dns_rdata_freestruct(&sig);
  }
  return ttl;
}
