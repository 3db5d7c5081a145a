// The signature side of messages: keys, the request's TSIG, checking and
// the signer.
#include <cstring>

#include <kel/assertions.h>
#include <kel/mem.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sig0.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>

#include "msgimpl.h"

using namespace dns_msg;

namespace {

// Recomputes the signature's share of msg->reserved after a key change and leaves the other shares
// as they are. With reserved 120 and sig_reserved 86, base is 34; a new want of 100 gives reserved
// 134. If a rendering is under way and the buffer cannot hold the larger share, both fields keep
// their old values, so the caller has to put the old key back.
kel_result_t update_sigreserve(dns_message_t *msg) {
  unsigned int want = sigreserve(msg);
  unsigned int base = msg->reserved - msg->sig_reserved;
  if (msg->buffer != nullptr && want > msg->sig_reserved &&
      kel_buffer_availablelength(msg->buffer) < base + want)
    return KEL_R_NOSPACE;
  msg->sig_reserved = want;
  msg->reserved = base + want;
  return KEL_R_SUCCESS;
}

}  // namespace

unsigned int dns_message_tsigreserve(const dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  // An algorithm with no known digest length is given 64 octets, the size of a SHA-512 MAC.
  unsigned int mac = dns_tsig_digestlength(key->alg);
  // A key name of 9 octets with hmac-sha256 (13 octets as a name, MAC of 32) needs 9 + 10 + 13 + 6
  // + 2 + 2 + 32 + 2 + 2 + 2 + 6 = 86.
  if (mac == 0) mac = 64;
  // owner, type, class, TTL, RDLENGTH; algorithm, time, fudge, MAC size,
  // MAC, original id, error, other length, BADTIME's 6 bytes of other data.
  return key->name.length + 10 + key->algorithm->length + 6 + 2 + 2 + mac + 2 + 2 + 2 + 6;
}

// A message signs with TSIG or SIG(0), not both, so the other key must be cleared first. The
// message takes its own reference to the key. If the reservation does not fit, the previous key is
// put back and the error returned.
kel_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(key == nullptr || DNS_TSIGKEY_VALID(key));
  REQUIRE(key == nullptr || msg->sig0key == nullptr);
  // The key now comes from the caller, so dns_message_resetsig will leave it in place.
  msg->tsigkey_fromverify = false;
  if (key == nullptr) {
    if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
    update_sigreserve(msg);
    return KEL_R_SUCCESS;
  }
  dns_tsigkey_t *old = msg->tsigkey;
  msg->tsigkey = nullptr;
  dns_tsigkey_attach(key, &msg->tsigkey);
  kel_result_t result = update_sigreserve(msg);
  if (result != KEL_R_SUCCESS) {
    dns_tsigkey_detach(&msg->tsigkey);
    msg->tsigkey = old;
    return result;
  }
  // The old reference is dropped last: it is needed for the way back on failure, and it keeps the
  // key alive when the caller sets the same one again.
  if (old != nullptr) dns_tsigkey_detach(&old);
  return KEL_R_SUCCESS;
}

dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->tsigkey;
}

kel_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(key == nullptr || msg->tsigkey == nullptr);
  dst_key_t *old = msg->sig0key;
  // The key is borrowed here, without a reference, just so that sigreserve can see it. A failure
  // then has no reference to undo.
  msg->sig0key = key;
  kel_result_t result = update_sigreserve(msg);
  if (result != KEL_R_SUCCESS) {
    msg->sig0key = old;
    return result;
  }
  msg->sig0key = nullptr;
  // Attached before the old key is freed, so setting the key that is already in place does not
  // release it in between.
  if (key != nullptr) dst_key_attach(key, &msg->sig0key);
  if (old != nullptr) dst_key_free(&old);
  return KEL_R_SUCCESS;
}

dst_key_t *dns_message_getsig0key(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->sig0key;
}

// Hands out the message's own TSIG rdataset and owner name, or null for a message without one. The
// caller gets no ownership. owner may be null, but if given it must point to a null pointer.
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(owner == nullptr || *owner == nullptr);
  if (owner != nullptr) *owner = msg->tsigname;
  return msg->tsig;
}

dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(owner == nullptr || *owner == nullptr);
  if (owner != nullptr) *owner = msg->sig0name;
  return msg->sig0;
}

// Stores the octets of the request's TSIG for a later reply; a null buffer clears what was stored.
// The used part of the buffer counts, not its capacity.
kel_result_t dns_message_setquerytsig(dns_message_t *msg, kel_buffer_t *querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  if (querytsig == nullptr) {
    clearquerytsig(msg);
    return KEL_R_SUCCESS;
  }
  REQUIRE(KEL_BUFFER_VALID(querytsig));
  kel_region_t r;
  kel_buffer_usedregion(querytsig, &r);
  setquerytsig(msg, r.base, r.length);
  return KEL_R_SUCCESS;
}

// Copies the TSIG's rdata into a new buffer that the caller has to free. A message without a TSIG
// also gives success and leaves *querytsig null, so test the pointer as well as the result.
kel_result_t dns_message_getquerytsig(dns_message_t *msg, kel_mem_t *mctx,
                                      kel_buffer_t **querytsig) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && mctx != nullptr);
  REQUIRE(querytsig != nullptr && *querytsig == nullptr);
  if (msg->tsig == nullptr) return KEL_R_SUCCESS;
  kel_result_t result = dns_rdataset_first(msg->tsig);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(msg->tsig, &rdata);
  kel_buffer_t *b = nullptr;
  // At least one octet is requested, so empty rdata does not turn into a zero-sized allocation.
  result = kel_buffer_allocate(mctx, &b, rdata.length == 0 ? 1 : rdata.length);
  if (result != KEL_R_SUCCESS) return result;
  if (rdata.length != 0) kel_buffer_putmem(b, rdata.data, rdata.length);
  *querytsig = b;
  return KEL_R_SUCCESS;
}

void dns_message_resetsig(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  msg->verified_sig = false;
  msg->verify_attempted = false;
  msg->tsigstatus = dns_rcode_noerror;
  msg->sig0status = dns_rcode_noerror;
  // A key found by a verification goes; a key the caller set (to check
  // the reply to its own request) stays.
  if (msg->tsigkey != nullptr && msg->tsigkey_fromverify) dns_tsigkey_detach(&msg->tsigkey);
  msg->tsigkey_fromverify = false;
}

// An unsigned message also returns KEL_R_SUCCESS, but with verify_attempted and verified_sig
// false. Success alone therefore does not mean the message was signed; dns_message_signer tells
// the cases apart.
kel_result_t dns_message_checksig(dns_message_t *msg, dns_tsig_keyring_t *ring1,
                                  dns_tsig_keyring_t *ring2) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  dns_message_resetsig(msg);
  if (msg->tsig == nullptr && msg->sig0 == nullptr) return KEL_R_SUCCESS;
  msg->verify_attempted = true;
  kel_buffer_t b;
  // The verifiers work on the message as received, from the saved octets, and not on a new
  // rendering of the parsed sections.
  kel_buffer_init(&b, msg->saved.base, msg->saved.length);
  kel_buffer_add(&b, msg->saved.length);
  kel_result_t result;
  if (msg->tsig != nullptr) {
    result = dns_tsig_verify(&b, msg, ring1, ring2);
  } else {
    // SIG(0) keys are the KEY records of the zone the request is for,
    // which takes a view to find; without one the signer stays unknown
    // (DNS_R_NOIDENTITY).
    result = dns_sig0_verify(&b, msg, nullptr);
  }
  if (result == KEL_R_SUCCESS) msg->verified_sig = true;
  return result;
}

namespace {

// The signer, algorithm and key tag a SIG(0) names.
bool sig0_names(dns_message_t *msg, dns_name_t *signer, unsigned int *alg,
                std::uint16_t *tag) {
  if (dns_rdataset_first(msg->sig0) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(msg->sig0, &rdata);
  // 18 octets of fixed fields come before the signer: type covered 2, algorithm 1, labels 1,
  // original TTL 4, expiration 4, inception 4 and key tag 2. At least one octet of name must
  // follow.
  if (rdata.length < 19) return false;
  *alg = rdata.data[2];
  *tag = std::uint16_t(rdata.data[16] << 8 | rdata.data[17]);
  dns_name_t name;
  dns_name_init(&name, nullptr);
  // The region runs to the end of the rdata and so also includes the signature after the name.
  kel_region_t r = {rdata.data + 18, rdata.length - 18};
  dns_name_fromregion(&name, &r);
  // The name points into the record's rdata until this copy, which gives the caller one that does
  // not depend on it.
  return dns_name_copy(&name, signer, nullptr) == KEL_R_SUCCESS;
}

// The SIG(0) checked against the signer's KEY records in the view's own
// zones: only data the view is authoritative for names a signer (a key
// learnt by resolution could be anyone's).  DNS_R_NOIDENTITY when no
// authentication key of that algorithm and tag is there.
kel_result_t sig0_check_in_view(dns_message_t *msg, dns_view_t *view) {
  dns_message_resetsig(msg);
  msg->verify_attempted = true;
  dns_fixedname_t fsigner;
  dns_name_t *signer = dns_fixedname_initname(&fsigner);
  unsigned int alg = 0;
  std::uint16_t tag = 0;
  if (!sig0_names(msg, signer, &alg, &tag)) return DNS_R_FORMERR;
  if (view->zonetable == nullptr) return DNS_R_NOIDENTITY;
  dns_zone_t *zone = nullptr;
  kel_result_t result = dns_zt_find(view->zonetable, signer, 0, nullptr, &zone);
  // The zone pointer decides, not the result, so a lookup that yields a zone with a code other
  // than success is accepted.
  if (zone == nullptr) return DNS_R_NOIDENTITY;
  dns_db_t *db = nullptr;
  result = dns_zone_getdb(zone, &db);
  // The database has its own reference from here on, so the zone can go before the result is
  // examined.
  dns_zone_detach(&zone);
  if (result != KEL_R_SUCCESS) return DNS_R_NOIDENTITY;
  dns_rdataset_t keys;
  dns_rdataset_init(&keys);
  dns_fixedname_t ffound;
  result = dns_db_find(db, signer, nullptr, dns_rdatatype_key, 0, 0, nullptr,
                       dns_fixedname_initname(&ffound), &keys, nullptr);
  kel_result_t verdict = DNS_R_NOIDENTITY;
  if (result == KEL_R_SUCCESS) {
    kel_buffer_t b;
    kel_buffer_init(&b, msg->saved.base, msg->saved.length);
    kel_buffer_add(&b, msg->saved.length);
    for (result = dns_rdataset_first(&keys); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(&keys)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&keys, &rdata);
      // Flags with the "no authentication" bit: not a key to sign with.
      if (rdata.length < 4 || (rdata.data[0] & 0x80) != 0 || rdata.data[3] != alg) continue;
      kel_buffer_t kb;
      kel_buffer_init(&kb, rdata.data, rdata.length);
      kel_buffer_add(&kb, rdata.length);
      dst_key_t *key = nullptr;
      if (dst_key_fromdns(signer, view->rdclass, &kb, msg->mctx, &key) != KEL_R_SUCCESS)
        continue;
      // Key tags are not unique. When a key with the right tag fails, the loop goes on to the next
      // one, and the last failure is returned if none succeeds.
      if (dst_key_id(key) == tag) {
        // An earlier attempt may have moved the read position, so each one starts at the first
        // octet again.
        kel_buffer_first(&b);
        verdict = dns_sig0_verify(&b, msg, key);
      }
      dst_key_free(&key);
      if (verdict == KEL_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&keys);
  } else if (dns_rdataset_isassociated(&keys)) {
    dns_rdataset_disassociate(&keys);
  }
  dns_db_detach(&db);
  // With the status cleared, dns_message_signer answers DNS_R_NOIDENTITY for a missing key and not
  // DNS_R_SIGINVALID.
  if (verdict == DNS_R_NOIDENTITY) {
    msg->verified_sig = false;
    msg->sig0status = dns_rcode_noerror;
  }
  return verdict;
}

}  // namespace

// Checks the signature with the keys the view knows. A message carrying both kinds is checked by
// its TSIG, which takes the view's static and dynamic keyrings.
kel_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view) {
  REQUIRE(view != nullptr && view->magic == DNS_VIEW_MAGIC);
  if (msg->tsig == nullptr && msg->sig0 != nullptr) return sig0_check_in_view(msg, view);
  return dns_message_checksig(msg, view->statickeys, view->dynamickeys);
}

// Reports who signed a parsed message, and by its error codes how far checking got: KEL_R_NOTFOUND
// for unsigned, DNS_R_NOTVERIFIEDYET before dns_message_checksig or dns_message_rechecksig has
// run, and other codes for failed or unattributable signatures. signer is filled in on success.
kel_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && signer != nullptr);
  REQUIRE(msg->intent == DNS_MESSAGE_INTENTPARSE);
  if (msg->tsig == nullptr && msg->sig0 == nullptr) return KEL_R_NOTFOUND;
  if (!msg->verify_attempted) return DNS_R_NOTVERIFIEDYET;
  if (!msg->verified_sig) {
    if (msg->tsig != nullptr) {
      if (msg->tsigstatus != dns_rcode_noerror) return DNS_R_TSIGVERIFYFAILURE;
      return DNS_R_TSIGERRORSET;
    }
    if (msg->sig0status == dns_rcode_noerror) return DNS_R_NOIDENTITY;
    return DNS_R_SIGINVALID;
  }
  if (msg->tsig != nullptr) {
    if (msg->tsigkey == nullptr) return DNS_R_NOIDENTITY;
    // A negotiated key proves only that its holder ran the exchange: it
    // must not pass for the key it was negotiated under in access lists
    // and update policies.
    if (msg->tsigkey->generated) return DNS_R_NOIDENTITY;
    const dns_name_t *id = dns_tsigkey_identity(msg->tsigkey);
    if (id == nullptr) return DNS_R_NOIDENTITY;
    return dns_name_copy(id, signer, nullptr);
  }
  // A verified SIG(0): the signer named in the record.
  unsigned int alg;
  std::uint16_t tag;
  return sig0_names(msg, signer, &alg, &tag) ? kel_result_t(KEL_R_SUCCESS)
                                             : kel_result_t(DNS_R_NOIDENTITY);
}
