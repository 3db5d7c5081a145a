// TSIG signing and verification (RFC 8945).
//
// The MAC of a request covers the message (with its original id and an
// ARCOUNT without the TSIG) and the TSIG variables: key name, class ANY,
// TTL 0, algorithm, time signed, fudge, error, other data.  A reply is
// prefixed with the request's MAC (2-byte size first).  Later messages of
// a TCP stream cover the previous MAC, every message since it and only the
// timers; up to 99 unsigned messages may come between signed ones.
#include <cstring>

#include <openssl/crypto.h>

#include <kel/assertions.h>
#include <kel/hmac.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/tsig.h>

#include "../message/msgimpl.h"

namespace {

constexpr unsigned int kMaxUnsigned = 99;
constexpr unsigned int kMaxDigest = 64;

// One HMAC state of any of the six algorithms (their states share a shape).
class Hmac {
 public:
  Hmac() = default;
  Hmac(const Hmac &) = delete;
  Hmac &operator=(const Hmac &) = delete;
  ~Hmac() { invalidate(); }

  void init(unsigned int alg, const unsigned char *key, unsigned int len) {
    invalidate();
    alg_ = alg;
    switch (alg) {
      case DNS_TSIG_HMACMD5: kel_hmacmd5_init(&md5_, key, len); break;
      case DNS_TSIG_HMACSHA1: kel_hmacsha1_init(&sha1_, key, len); break;
      case DNS_TSIG_HMACSHA224: kel_hmacsha224_init(&sha224_, key, len); break;
      case DNS_TSIG_HMACSHA256: kel_hmacsha256_init(&sha256_, key, len); break;
      case DNS_TSIG_HMACSHA384: kel_hmacsha384_init(&sha384_, key, len); break;
      case DNS_TSIG_HMACSHA512: kel_hmacsha512_init(&sha512_, key, len); break;
      default: INSIST(false);
    }
    live_ = true;
  }
  void update(const void *data, unsigned int len) {
    INSIST(live_);
    auto *d = static_cast<const unsigned char *>(data);
    switch (alg_) {
      case DNS_TSIG_HMACMD5: kel_hmacmd5_update(&md5_, d, len); break;
      case DNS_TSIG_HMACSHA1: kel_hmacsha1_update(&sha1_, d, len); break;
      case DNS_TSIG_HMACSHA224: kel_hmacsha224_update(&sha224_, d, len); break;
      case DNS_TSIG_HMACSHA256: kel_hmacsha256_update(&sha256_, d, len); break;
      case DNS_TSIG_HMACSHA384: kel_hmacsha384_update(&sha384_, d, len); break;
      case DNS_TSIG_HMACSHA512: kel_hmacsha512_update(&sha512_, d, len); break;
      default: INSIST(false);
    }
  }
  void update16(unsigned int v) {
    unsigned char b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    update(b, 2);
  }
  void update32(std::uint32_t v) {
    unsigned char b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                          std::uint8_t(v)};
    update(b, 4);
  }
  void update48(std::uint64_t v) {
    unsigned char b[6];
    for (int i = 0; i < 6; i++) b[i] = std::uint8_t(v >> (8 * (5 - i)));
    update(b, 6);
  }
  // The full MAC; the state is gone afterwards.
  void final(unsigned char *out) {
    INSIST(live_);
    unsigned int len = dns_tsig_digestlength(alg_);
    switch (alg_) {
      case DNS_TSIG_HMACMD5: kel_hmacmd5_sign(&md5_, out, len); break;
      case DNS_TSIG_HMACSHA1: kel_hmacsha1_sign(&sha1_, out, len); break;
      case DNS_TSIG_HMACSHA224: kel_hmacsha224_sign(&sha224_, out, len); break;
      case DNS_TSIG_HMACSHA256: kel_hmacsha256_sign(&sha256_, out, len); break;
      case DNS_TSIG_HMACSHA384: kel_hmacsha384_sign(&sha384_, out, len); break;
      case DNS_TSIG_HMACSHA512: kel_hmacsha512_sign(&sha512_, out, len); break;
      default: INSIST(false);
    }
    live_ = false;
  }
  void invalidate() {
    if (!live_) return;
    switch (alg_) {
      case DNS_TSIG_HMACMD5: kel_hmacmd5_invalidate(&md5_); break;
      case DNS_TSIG_HMACSHA1: kel_hmacsha1_invalidate(&sha1_); break;
      case DNS_TSIG_HMACSHA224: kel_hmacsha224_invalidate(&sha224_); break;
      case DNS_TSIG_HMACSHA256: kel_hmacsha256_invalidate(&sha256_); break;
      case DNS_TSIG_HMACSHA384: kel_hmacsha384_invalidate(&sha384_); break;
      case DNS_TSIG_HMACSHA512: kel_hmacsha512_invalidate(&sha512_); break;
      default: break;
    }
    live_ = false;
  }

 private:
  unsigned int alg_ = 0;
  bool live_ = false;
  union {
    kel_hmacmd5_t md5_;
    kel_hmacsha1_t sha1_;
    kel_hmacsha224_t sha224_;
    kel_hmacsha256_t sha256_;
    kel_hmacsha384_t sha384_;
    kel_hmacsha512_t sha512_;
  };
};

// A name's wire form, lower-cased, into the MAC.
void update_name(Hmac &h, const dns_name_t *name) {
  unsigned char buf[DNS_NAME_MAXWIRE];
  kel_region_t r;
  dns_name_toregion(name, &r);
  for (unsigned int i = 0; i < r.length; i++) {
    unsigned char c = r.base[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  h.update(buf, r.length);
}

// The rdata of a one-record TSIG rdataset as a structure pointing into
// the rdata (read here: no copies).
kel_result_t tsig_struct(dns_rdataset_t *rds, dns_rdata_any_tsig_t *tsig) {
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  kel_region_t r = {rdata.data, rdata.length};
  // The algorithm: an uncompressed absolute name.
  unsigned int n = 0;
  while (n < r.length && r.base[n] != 0) {
    if (r.base[n] > 63) return DNS_R_FORMERR;
    n += 1u + r.base[n];
  }
  if (n >= r.length || n + 1 > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
  n++;
  std::memset(static_cast<void *>(tsig), 0, sizeof(*tsig));
  dns_name_init(&tsig->algorithm, nullptr);
  kel_region_t nr = {r.base, n};
  dns_name_fromregion(&tsig->algorithm, &nr);
  const unsigned char *p = r.base + n;
  unsigned int left = r.length - n;
  auto need = [&](unsigned int k) { return left >= k; };
  auto get16 = [&]() {
    unsigned int v = unsigned(p[0] << 8) | p[1];
    p += 2;
    left -= 2;
    return std::uint16_t(v);
  };
  if (!need(10)) return DNS_R_FORMERR;
  std::uint64_t t = 0;
  for (int i = 0; i < 6; i++) t = (t << 8) | p[i];
  p += 6;
  left -= 6;
  tsig->timesigned = t;
  tsig->fudge = get16();
  tsig->siglen = get16();
  if (!need(tsig->siglen)) return DNS_R_FORMERR;
  tsig->signature = const_cast<unsigned char *>(p);
  p += tsig->siglen;
  left -= tsig->siglen;
  if (!need(6)) return DNS_R_FORMERR;
  tsig->originalid = get16();
  tsig->error = get16();
  tsig->otherlen = get16();
  if (left != tsig->otherlen) return DNS_R_FORMERR;
  tsig->other = const_cast<unsigned char *>(p);
  return KEL_R_SUCCESS;
}

void update_prior_mac(Hmac &h, const dns_rdata_any_tsig_t &q) {
  h.update16(q.siglen);
  if (q.siglen != 0) h.update(q.signature, q.siglen);
}

// The message as it was before the TSIG went in: original id, one record
// less in ARCOUNT, up to where the TSIG starts.
kel_result_t update_message(Hmac &h, const kel_region_t &raw, int sigstart,
                            std::uint16_t originalid) {
  if (sigstart < int(DNS_MESSAGE_HEADERLEN) || unsigned(sigstart) > raw.length)
    return DNS_R_FORMERR;
  unsigned char header[DNS_MESSAGE_HEADERLEN];
  std::memcpy(header, raw.base, DNS_MESSAGE_HEADERLEN);
  header[0] = std::uint8_t(originalid >> 8);
  header[1] = std::uint8_t(originalid);
  unsigned int arcount = unsigned(header[10] << 8) | header[11];
  if (arcount == 0) return DNS_R_FORMERR;
  arcount--;
  header[10] = std::uint8_t(arcount >> 8);
  header[11] = std::uint8_t(arcount);
  h.update(header, DNS_MESSAGE_HEADERLEN);
  h.update(raw.base + DNS_MESSAGE_HEADERLEN, unsigned(sigstart) - DNS_MESSAGE_HEADERLEN);
  return KEL_R_SUCCESS;
}

void update_variables(Hmac &h, const dns_name_t *keyname, const dns_name_t *alg,
                      std::uint64_t timesigned, unsigned int fudge, unsigned int error,
                      const unsigned char *other, unsigned int otherlen) {
  update_name(h, keyname);
  h.update16(dns_rdataclass_any);
  h.update32(0);
  update_name(h, alg);
  h.update48(timesigned);
  h.update16(fudge);
  h.update16(error);
  h.update16(otherlen);
  if (otherlen != 0) h.update(other, otherlen);
}

std::uint64_t now_adjusted(const dns_message_t *msg) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  std::int64_t t = std::int64_t(now) + msg->timeadjust;
  return t < 0 ? 0 : std::uint64_t(t);
}

// Compares a received MAC (possibly truncated) with the full one.
bool mac_matches(const dns_tsigkey_t *key, const unsigned char *full, const unsigned char *mac,
                 unsigned int len) {
  unsigned char expect[kMaxDigest];
  std::memcpy(expect, full, len);
  unsigned int bits = dns_tsigkey_digestbits(key);
  if (bits % 8 != 0 && len == (bits + 7) / 8)
    expect[len - 1] &= std::uint8_t(0xff << (8 - bits % 8));
  return CRYPTO_memcmp(expect, mac, len) == 0;
}

// The shortest MAC any signer may send: max(10 bytes, half the digest).
unsigned int least_mac(const dns_tsigkey_t *key) {
  unsigned int digestlen = dns_tsig_digestlength(key->alg);
  return digestlen / 2 > 10 ? digestlen / 2 : 10;
}

// Checks the MAC, then the time, then the MAC's length against the key's
// truncation, in the order of RFC 8945 5.2 (a stale request is BADTIME
// whatever its key asks of the length); sets tsigstatus.  A MAC shorter
// than any may be is BADTRUNC before it is compared: were its bytes
// compared, the answer (BADTRUNC for right ones, BADSIG for wrong) would
// let a MAC be found a byte at a time.
kel_result_t check_mac_and_time(dns_message_t *msg, const dns_tsigkey_t *key,
                                const dns_rdata_any_tsig_t &tsig, const unsigned char *full) {
  if (tsig.siglen < least_mac(key)) {
    msg->tsigstatus = dns_tsigerror_badtrunc;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  if (!mac_matches(key, full, tsig.signature, tsig.siglen)) {
    msg->tsigstatus = dns_tsigerror_badsig;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  std::uint64_t now = now_adjusted(msg);
  if (now + tsig.fudge < tsig.timesigned || now > tsig.timesigned + tsig.fudge) {
    msg->tsigstatus = dns_tsigerror_badtime;
    return DNS_R_CLOCKSKEW;
  }
  unsigned int bits = dns_tsigkey_digestbits(key);
  if (bits != 0 && tsig.siglen < (bits + 7) / 8) {
    msg->tsigstatus = dns_tsigerror_badtrunc;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  return KEL_R_SUCCESS;
}

kel_result_t verify_tcp(kel_buffer_t *source, dns_message_t *msg);

}  // namespace

struct dns_tsigctx {
  kel_mem_t *mctx;
  Hmac hmac;
  unsigned int alg;
  unsigned int nunsigned;
};

void dns_tsigctx_destroy(dns_tsigctx_t **ctxp) {
  REQUIRE(ctxp != nullptr && *ctxp != nullptr);
  dns_tsigctx_t *ctx = *ctxp;
  *ctxp = nullptr;
  kel_mem_t *mctx = ctx->mctx;
  ctx->~dns_tsigctx();
  kel_mem_putanddetach(&mctx, ctx, sizeof(dns_tsigctx_t));
}

// --- signing -------------------------------------------------------------------------

kel_result_t dns_tsig_sign(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && DNS_TSIGKEY_VALID(msg->tsigkey));
  REQUIRE(msg->buffer != nullptr);
  dns_tsigkey_t *key = msg->tsigkey;
  std::uint64_t now = now_adjusted(msg);
  unsigned int error = msg->tsigstatus;

  dns_rdata_any_tsig_t q{};
  bool have_query = false;
  if (msg->querytsig != nullptr) {
    if (tsig_struct(msg->querytsig, &q) != KEL_R_SUCCESS) return DNS_R_FORMERR;
    have_query = true;
  }

  std::uint64_t timesigned = now;
  unsigned char other[6];
  unsigned int otherlen = 0;
  if (error == dns_tsigerror_badtime && have_query) {
    // Our clock in the other data, the request's time as time signed, so
    // the client can check the reply and learn the offset.
    for (int i = 0; i < 6; i++) other[i] = std::uint8_t(now >> (8 * (5 - i)));
    otherlen = 6;
    timesigned = q.timesigned;
  }

  unsigned char mac[kMaxDigest];
  unsigned int maclen = 0;
  // Never over a request MAC too short to have been checked: nothing of
  // that request was proven to come from the key.
  bool sign = key->alg != 0 && key->secret != nullptr && error != dns_tsigerror_badsig &&
              error != dns_tsigerror_badkey && !(have_query && q.siglen < least_mac(key));
  if (key->alg == 0 && error == dns_rcode_noerror) error = dns_tsigerror_badkey;
  if (sign) {
    Hmac h;
    h.init(key->alg, key->secret, key->secretlen);
    if (have_query) update_prior_mac(h, q);
    kel_region_t used;
    kel_buffer_usedregion(msg->buffer, &used);
    h.update(used.base, used.length);
    if (msg->tcp_continuation) {
      h.update48(timesigned);
      h.update16(DNS_TSIG_FUDGE);
    } else {
      update_variables(h, &key->name, key->algorithm, timesigned, DNS_TSIG_FUDGE, error, other,
                       otherlen);
    }
    h.final(mac);
    maclen = dns_tsigkey_maclength(key);
    unsigned int bits = dns_tsigkey_digestbits(key);
    if (bits % 8 != 0) mac[maclen - 1] &= std::uint8_t(0xff << (8 - bits % 8));
  }

  // The record: algorithm, time, fudge, MAC, original id, error, other.
  kel_region_t alg;
  dns_name_toregion(key->algorithm, &alg);
  unsigned int rdlen = alg.length + 6 + 2 + 2 + maclen + 2 + 2 + 2 + otherlen;
  kel_buffer_t *b = dns_msg::scratch(msg->arena, rdlen);
  unsigned char *start = kel_buffer_used(b);
  kel_buffer_putmem(b, alg.base, alg.length);
  kel_buffer_putuint48(b, timesigned);
  kel_buffer_putuint16(b, DNS_TSIG_FUDGE);
  kel_buffer_putuint16(b, std::uint16_t(maclen));
  if (maclen != 0) kel_buffer_putmem(b, mac, maclen);
  kel_buffer_putuint16(b, msg->id);
  kel_buffer_putuint16(b, std::uint16_t(error));
  kel_buffer_putuint16(b, std::uint16_t(otherlen));
  if (otherlen != 0) kel_buffer_putmem(b, other, otherlen);

  dns_msg::clearsigs(msg);
  dns_rdata_t *rdata = dns_msg::newrdata(msg);
  kel_region_t r = {start, rdlen};
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_tsig, &r);
  dns_rdatalist_t *list = dns_msg::newrdatalist(msg);
  list->rdclass = dns_rdataclass_any;
  list->type = dns_rdatatype_tsig;
  list->ttl = 0;
  dns_rdatalist_append(list, rdata);
  dns_rdataset_t *rds = dns_msg::newrdataset(msg);
  dns_rdatalist_tordataset(list, rds);
  msg->tsig = rds;
  msg->tsigname = dns_msg::copyname(msg, &key->name);
  return KEL_R_SUCCESS;
}

// --- verifying ------------------------------------------------------------------------

kel_result_t dns_tsig_verify(kel_buffer_t *source, dns_message_t *msg,
                             dns_tsig_keyring_t *ring1, dns_tsig_keyring_t *ring2) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && KEL_BUFFER_VALID(source));
  msg->verify_attempted = true;
  msg->verified_sig = false;

  if (msg->tcp_continuation && msg->tsigkey != nullptr && !msg->tsigkey_fromverify &&
      (msg->tsigctx != nullptr || msg->querytsig != nullptr))
    return verify_tcp(source, msg);

  if (msg->tsig == nullptr) return DNS_R_EXPECTEDTSIG;
  dns_rdata_any_tsig_t tsig{};
  if (tsig_struct(msg->tsig, &tsig) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  const dns_name_t *keyname = msg->tsigname;
  bool response = msg->querytsig != nullptr;

  // The key: the caller's (a reply to our request), else from the rings.
  if (msg->tsigkey != nullptr && !msg->tsigkey_fromverify) {
    if (!dns_name_equal(keyname, &msg->tsigkey->name) ||
        !dns_name_equal(&tsig.algorithm, msg->tsigkey->algorithm)) {
      msg->tsigstatus = dns_tsigerror_badkey;
      return DNS_R_TSIGVERIFYFAILURE;
    }
  } else {
    if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
    msg->tsigkey_fromverify = false;
    kel_result_t found = KEL_R_NOTFOUND;
    if (ring1 != nullptr) found = dns_tsigkeyring_find(ring1, keyname, &tsig.algorithm, &msg->tsigkey);
    if (found != KEL_R_SUCCESS && ring2 != nullptr)
      found = dns_tsigkeyring_find(ring2, keyname, &tsig.algorithm, &msg->tsigkey);
    if (found != KEL_R_SUCCESS) {
      // A name-only key, so the reply can carry the key name with BADKEY.
      msg->tsigstatus = dns_tsigerror_badkey;
      kel_stdtime_t now;
      kel_stdtime_get(&now);
      if (dns_tsigkey_create(keyname, &tsig.algorithm, nullptr, 0, false, nullptr, now, now,
                             msg->mctx, nullptr, &msg->tsigkey) == KEL_R_SUCCESS)
        msg->tsigkey_fromverify = true;
      return DNS_R_TSIGVERIFYFAILURE;
    }
    msg->tsigkey_fromverify = true;
  }
  dns_tsigkey_t *key = msg->tsigkey;

  // An unsigned error reply to our request.
  if (response && tsig.siglen == 0 && tsig.error != dns_rcode_noerror) {
    msg->tsigstatus = tsig.error;
    return tsig.error == dns_tsigerror_badtime ? DNS_R_CLOCKSKEW : DNS_R_TSIGERRORSET;
  }
  if (key->alg == 0 || key->secret == nullptr) {
    msg->tsigstatus = dns_tsigerror_badkey;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  unsigned int digestlen = dns_tsig_digestlength(key->alg);
  if (tsig.siglen > digestlen) {
    // Malformed, not merely wrong: FORMERR, and the answer goes out
    // unsigned (nothing in the request was proven to come from the key).
    msg->tsigstatus = dns_rcode_formerr;
    if (msg->tsigkey_fromverify) {
      dns_tsigkey_detach(&msg->tsigkey);
      msg->tsigkey_fromverify = false;
    }
    return DNS_R_FORMERR;
  }
  if (tsig.siglen == 0) {
    msg->tsigstatus = dns_tsigerror_badsig;
    return DNS_R_TSIGVERIFYFAILURE;
  }

  Hmac h;
  h.init(key->alg, key->secret, key->secretlen);
  if (response) {
    dns_rdata_any_tsig_t q{};
    if (tsig_struct(msg->querytsig, &q) != KEL_R_SUCCESS) return DNS_R_FORMERR;
    update_prior_mac(h, q);
  }
  kel_region_t raw;
  kel_buffer_usedregion(source, &raw);
  kel_result_t result = update_message(h, raw, msg->sigstart, tsig.originalid);
  if (result != KEL_R_SUCCESS) return result;
  update_variables(h, keyname, &tsig.algorithm, tsig.timesigned, tsig.fudge, tsig.error,
                   tsig.other, tsig.otherlen);
  unsigned char full[kMaxDigest];
  h.final(full);
  result = check_mac_and_time(msg, key, tsig, full);
  if (result != KEL_R_SUCCESS) return result;

  if (response && tsig.error != dns_rcode_noerror) {
    msg->tsigstatus = tsig.error;
    return tsig.error == dns_tsigerror_badtime ? DNS_R_CLOCKSKEW : DNS_R_TSIGERRORSET;
  }
  msg->querytsigstatus = tsig.error;
  msg->tsigstatus = dns_rcode_noerror;
  msg->verified_sig = true;
  return KEL_R_SUCCESS;
}

namespace {

kel_result_t verify_tcp(kel_buffer_t *source, dns_message_t *msg) {
  dns_tsigkey_t *key = msg->tsigkey;
  if (key->alg == 0 || key->secret == nullptr) {
    msg->tsigstatus = dns_tsigerror_badkey;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  dns_rdata_any_tsig_t tsig{};
  if (msg->tsig != nullptr) {
    if (tsig_struct(msg->tsig, &tsig) != KEL_R_SUCCESS) return DNS_R_FORMERR;
    if (!dns_name_equal(msg->tsigname, &key->name) ||
        !dns_name_equal(&tsig.algorithm, key->algorithm)) {
      msg->tsigstatus = dns_tsigerror_badkey;
      return DNS_R_TSIGVERIFYFAILURE;
    }
    if (tsig.siglen == 0 && tsig.error != dns_rcode_noerror) {
      msg->tsigstatus = tsig.error;
      return tsig.error == dns_tsigerror_badtime ? DNS_R_CLOCKSKEW : DNS_R_TSIGERRORSET;
    }
    if (tsig.siglen > dns_tsig_digestlength(key->alg)) return DNS_R_FORMERR;
    if (tsig.siglen == 0) {
      msg->tsigstatus = dns_tsigerror_badsig;
      return DNS_R_TSIGVERIFYFAILURE;
    }
  }

  if (msg->tsigctx == nullptr) {
    dns_rdata_any_tsig_t q{};
    if (msg->querytsig == nullptr || tsig_struct(msg->querytsig, &q) != KEL_R_SUCCESS)
      return DNS_R_EXPECTEDTSIG;
    auto *ctx = static_cast<dns_tsigctx_t *>(kel_mem_get(msg->mctx, sizeof(dns_tsigctx_t)));
    new (ctx) dns_tsigctx_t;
    ctx->mctx = nullptr;
    kel_mem_attach(msg->mctx, &ctx->mctx);
    ctx->alg = key->alg;
    ctx->nunsigned = 0;
    ctx->hmac.init(key->alg, key->secret, key->secretlen);
    update_prior_mac(ctx->hmac, q);
    msg->tsigctx = ctx;
  }
  dns_tsigctx_t *ctx = msg->tsigctx;
  if (ctx->alg != key->alg) {
    dns_tsigctx_destroy(&msg->tsigctx);
    msg->tsigstatus = dns_tsigerror_badkey;
    return DNS_R_TSIGVERIFYFAILURE;
  }

  kel_region_t raw;
  kel_buffer_usedregion(source, &raw);
  if (msg->tsig == nullptr) {
    // An unsigned message in the stream: into the running MAC.
    if (++ctx->nunsigned > kMaxUnsigned) {
      dns_tsigctx_destroy(&msg->tsigctx);
      return DNS_R_EXPECTEDTSIG;
    }
    ctx->hmac.update(raw.base, raw.length);
    return KEL_R_SUCCESS;
  }
  kel_result_t result = update_message(ctx->hmac, raw, msg->sigstart, tsig.originalid);
  if (result != KEL_R_SUCCESS) {
    dns_tsigctx_destroy(&msg->tsigctx);
    return result;
  }
  ctx->hmac.update48(tsig.timesigned);
  ctx->hmac.update16(tsig.fudge);
  unsigned char full[kMaxDigest];
  ctx->hmac.final(full);
  dns_tsigctx_destroy(&msg->tsigctx);
  result = check_mac_and_time(msg, key, tsig, full);
  if (result != KEL_R_SUCCESS) return result;
  if (tsig.error != dns_rcode_noerror) {
    msg->tsigstatus = tsig.error;
    return tsig.error == dns_tsigerror_badtime ? DNS_R_CLOCKSKEW : DNS_R_TSIGERRORSET;
  }
  msg->tsigstatus = dns_rcode_noerror;
  msg->verified_sig = true;
  return KEL_R_SUCCESS;
}

}  // namespace
