// SIG(0) (RFC 2931) over DST keys.
//
// The signature covers the SIG rdata without the signature (signer name
// lower-cased, uncompressed), then the message without the SIG(0)
// (ARCOUNT one less).  Replies are signed the same way: a parsed reply
// does not hold its request's bytes, so the request is not covered.
// Validity is a window of five minutes either side of the signing time.
#include <cstring>

#include <kel/assertions.h>
#include <kel/stdtime.h>

#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/result.h>
#include <dns/sig0.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "../message/msgimpl.h"

namespace {

// Signs an outgoing message with a DST private key and checks the signature of a received one
// against a key the caller supplies. Both directions feed a DST context the same sequence: 18
// fixed bytes, the signer's name in lower case, then the message without its signature record.
// Signing reads the rendered bytes in msg->buffer and leaves a record in msg->sig0. Verification
// takes that record from msg->sig0 and the wire bytes from source, and leaves its outcome in
// sig0status and verified_sig. A change to the sequence on one side has to be matched on the
// other.
constexpr std::uint32_t kWindow = 300;

// A parsed view, not a copy: fixed and sig point into the record's rdata, so a Sig0 must not
// outlive the rdataset it came from.
struct Sig0 {
  const unsigned char *fixed;  // 18 bytes: covered .. key tag
  unsigned int algorithm;
  std::uint32_t expire, inception;
  std::uint16_t tag;
  dns_name_t signer;
  const unsigned char *sig;
  unsigned int siglen;
};

kel_result_t parse_sig0(dns_rdataset_t *rds, Sig0 *s) {
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  // 19 is the 18 fixed bytes plus the one zero byte of a root signer name. Past this check the
  // reads up to p[17] are in bounds.
  if (rdata.length < 19) return DNS_R_FORMERR;
  const unsigned char *p = rdata.data;
  s->fixed = p;
  s->algorithm = p[2];
  s->expire = std::uint32_t(p[8]) << 24 | std::uint32_t(p[9]) << 16 | std::uint32_t(p[10]) << 8 | p[11];
  s->inception =
      std::uint32_t(p[12]) << 24 | std::uint32_t(p[13]) << 16 | std::uint32_t(p[14]) << 8 | p[15];
  s->tag = std::uint16_t(p[16] << 8 | p[17]);
  unsigned int n = 18;
  // Steps from length byte to length byte. For the name 3 'c' 'o' 'm' 0, n goes from 18 to 22 and
  // stops on the zero; the increment below makes it 23, so the name has 5 bytes and the signature
  // starts at 23.
  while (n < rdata.length && p[n] != 0) {
    // Compression pointers start at 192, so they are refused here along with other invalid label
    // types.
    if (p[n] > 63) return DNS_R_FORMERR;
    n += 1u + p[n];
  }
  // The loop also ends when a label runs past the data, and then no terminating zero was found.
  // Otherwise n is still on that zero, hence the + 1 in the length.
  if (n >= rdata.length || n - 18 + 1 > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
  n++;
  dns_name_init(&s->signer, nullptr);
  kel_region_t nr = {const_cast<unsigned char *>(p) + 18, n - 18};
  dns_name_fromregion(&s->signer, &nr);
  s->sig = p + n;
  s->siglen = rdata.length - n;
  return KEL_R_SUCCESS;
}

kel_result_t add(dst_context_t *ctx, const unsigned char *p, unsigned int len) {
  kel_region_t r = {const_cast<unsigned char *>(p), len};
  return dst_context_adddata(ctx, &r);
}

kel_result_t add_lowername(dst_context_t *ctx, const dns_name_t *name) {
  unsigned char buf[DNS_NAME_MAXWIRE];
  kel_region_t r;
  dns_name_toregion(name, &r);
  // Length bytes go through the same test as letters but come out unchanged, because a label is at
  // most 63 long and 'A' is 65.
  for (unsigned int i = 0; i < r.length; i++) {
    unsigned char c = r.base[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  return add(ctx, buf, r.length);
}

std::uint32_t now_adjusted(const dns_message_t *msg) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // The sum is done in 64 bits so that a negative adjustment moves the clock back.
  return std::uint32_t(std::int64_t(now) + msg->timeadjust);
}

}  // namespace

// Call this once the message is rendered: the used part of msg->buffer is signed as it stands. Its
// ARCOUNT must not count the SIG(0) yet, since dns_sig0_verify subtracts one before hashing the
// header.
kel_result_t dns_sig0_sign(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->sig0key != nullptr && msg->buffer != nullptr);
  dst_key_t *key = msg->sig0key;
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
  unsigned int siglen = 0;
  kel_result_t result = dst_key_sigsize(key, &siglen);
  if (result != KEL_R_SUCCESS) return result;

  std::uint32_t now = now_adjusted(msg);
  unsigned char fixed[18];
  fixed[0] = fixed[1] = 0;                            // type covered
  fixed[2] = std::uint8_t(dst_key_alg(key));          // algorithm
  fixed[3] = 0;                                       // labels
  std::memset(fixed + 4, 0, 4);                       // original TTL
  // Signed at 1000000, the record is valid from 999700 to 1000300. Both values are written below
  // with the high byte first.
  std::uint32_t expire = now + kWindow, inception = now - kWindow;
  for (int i = 0; i < 4; i++) {
    fixed[8 + i] = std::uint8_t(expire >> (24 - 8 * i));
    fixed[12 + i] = std::uint8_t(inception >> (24 - 8 * i));
  }
  std::uint16_t tag = dst_key_id(key);
  fixed[16] = std::uint8_t(tag >> 8);
  fixed[17] = std::uint8_t(tag);

  dst_context_t *ctx = nullptr;
  result = dst_context_create(key, msg->mctx, &ctx);
  if (result != KEL_R_SUCCESS) return result;
  // From here a failure is carried in result instead of returned, so that the context is destroyed
  // in one place further down.
  result = add(ctx, fixed, 18);
  if (result == KEL_R_SUCCESS) result = add_lowername(ctx, dst_key_name(key));
  kel_region_t used;
  kel_buffer_usedregion(msg->buffer, &used);
  if (result == KEL_R_SUCCESS) result = add(ctx, used.base, used.length);

  kel_region_t signer;
  dns_name_toregion(dst_key_name(key), &signer);
  // siglen is the size dst_key_sigsize gave before signing, so this is the room to reserve. The
  // real length is taken from the buffer once the signature is in.
  unsigned int rdlen = 18 + signer.length + siglen;
  kel_buffer_t *b = dns_msg::scratch(msg->arena, rdlen);
  unsigned char *start = kel_buffer_used(b);
  if (result == KEL_R_SUCCESS) {
    kel_buffer_putmem(b, fixed, 18);
    // The record carries the name in the key's own case. Only the signed data is lower-cased, and
    // the verifier does the same to what it receives.
    kel_buffer_putmem(b, signer.base, signer.length);
    kel_buffer_t sigbuf;
    // sigbuf lies over the free tail of b, so the signature is written in place. b does not notice
    // that, and needs the kel_buffer_add below to count the bytes.
    kel_buffer_init(&sigbuf, kel_buffer_used(b), kel_buffer_availablelength(b));
    result = dst_context_sign(ctx, &sigbuf);
    if (result == KEL_R_SUCCESS) kel_buffer_add(b, kel_buffer_usedlength(&sigbuf));
  }
  dst_context_destroy(&ctx);
  if (result != KEL_R_SUCCESS) return result;
  rdlen = unsigned(kel_buffer_used(b) - start);

  // An earlier SIG(0) is dropped only after the new signature exists, so a failed signing leaves
  // msg->sig0 as it was.
  if (msg->sig0 != nullptr) dns_msg::freerdataset(msg, &msg->sig0);
  dns_rdata_t *rdata = dns_msg::newrdata(msg);
  kel_region_t r = {start, rdlen};
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_sig, &r);
  dns_rdatalist_t *list = dns_msg::newrdatalist(msg);
  list->rdclass = dns_rdataclass_any;
  list->type = dns_rdatatype_sig;
  list->ttl = 0;
  dns_rdatalist_append(list, rdata);
  dns_rdataset_t *rds = dns_msg::newrdataset(msg);
  dns_rdatalist_tordataset(list, rds);
  msg->sig0 = rds;
  return KEL_R_SUCCESS;
}

// Succeeds only when identity, time and signature match in that order. verified_sig is cleared
// first and set in the last step, so an early return cannot leave an old true behind.
kel_result_t dns_sig0_verify(kel_buffer_t *source, dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && KEL_BUFFER_VALID(source));
  msg->verify_attempted = true;
  msg->verified_sig = false;
  if (msg->sig0 == nullptr) return DNS_R_EXPECTEDTSIG;
  // Without a key we cannot tell who signed: the zone's KEY records are
  // the caller's to look up.
  if (key == nullptr) return DNS_R_NOIDENTITY;
  Sig0 s;
  if (parse_sig0(msg->sig0, &s) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  // A key tag is just 16 bits and different keys can share one, so algorithm and signer name must
  // match as well.
  if (s.algorithm != dst_key_alg(key) || s.tag != dst_key_id(key) ||
      !dns_name_equal(&s.signer, dst_key_name(key))) {
    msg->sig0status = dns_tsigerror_badkey;
    return DNS_R_KEYUNAUTHORIZED;
  }
  std::uint32_t now = now_adjusted(msg);
  // Both ends of the window count as valid: with 999700 to 1000300, a clock at 1000300 passes and
  // one at 1000301 is too late.
  if (now < s.inception) {
    msg->sig0status = dns_tsigerror_badtime;
    return DNS_R_SIGFUTURE;
  }
  if (now > s.expire) {
    msg->sig0status = dns_tsigerror_badtime;
    return DNS_R_SIGEXPIRED;
  }

  kel_region_t raw;
  kel_buffer_usedregion(source, &raw);
  // sigstart is the offset at which the SIG(0) record begins. These bounds keep the header copy
  // inside the data and the length subtraction below from going negative.
  if (msg->sigstart < int(DNS_MESSAGE_HEADERLEN) || unsigned(msg->sigstart) > raw.length)
    return DNS_R_FORMERR;
  unsigned char header[DNS_MESSAGE_HEADERLEN];
  std::memcpy(header, raw.base, DNS_MESSAGE_HEADERLEN);
  // The count is put together and split again because the subtraction can borrow: 0x0100 becomes
  // 0x00ff, which changes both bytes. It is done on a copy, so source keeps its bytes.
  unsigned int arcount = unsigned(header[10] << 8) | header[11];
  if (arcount == 0) return DNS_R_FORMERR;
  arcount--;
  header[10] = std::uint8_t(arcount >> 8);
  header[11] = std::uint8_t(arcount);

  dst_context_t *ctx = nullptr;
  kel_result_t result = dst_context_create(key, msg->mctx, &ctx);
  if (result != KEL_R_SUCCESS) return result;
  result = add(ctx, s.fixed, 18);
  if (result == KEL_R_SUCCESS) result = add_lowername(ctx, &s.signer);
  if (result == KEL_R_SUCCESS) result = add(ctx, header, DNS_MESSAGE_HEADERLEN);
  if (result == KEL_R_SUCCESS)
    result = add(ctx, raw.base + DNS_MESSAGE_HEADERLEN,
                 unsigned(msg->sigstart) - DNS_MESSAGE_HEADERLEN);
  if (result == KEL_R_SUCCESS) {
    kel_region_t sig = {const_cast<unsigned char *>(s.sig), s.siglen};
    result = dst_context_verify(ctx, &sig);
  }
  dst_context_destroy(&ctx);
  // A failure while adding data ends up here too, and is reported like a signature that does not
  // match.
  if (result != KEL_R_SUCCESS) {
    msg->sig0status = dns_tsigerror_badsig;
    return DNS_R_SIGINVALID;
  }
  msg->sig0status = dns_rcode_noerror;
  msg->verified_sig = true;
  return KEL_R_SUCCESS;
}
