// Signing and verification contexts: RSA PKCS#1 v1.5, DSA and ECDSA
// through EVP digest-sign, HMAC through EVP_MAC.  DNSSEC carries DSA as
// T|R|S and ECDSA as r|s; OpenSSL speaks DER, converted here.
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>

#include "dst_internal.h"

namespace {
// Signs or verifies data that arrives in pieces. A caller creates a context for a key, adds data
// any number of times, finishes once with sign or verify, and destroys the context; finishing uses
// up the running digest or MAC, so another attempt needs a new context. HMAC keys end with the MAC
// itself, while the other families run a key operation from a per-thread cache on the finished
// digest. DSA and ECDSA signatures are converted between DER and fixed-width numbers on the way.
inline constexpr std::uint32_t DST_CTX_MAGIC = 0x44535443U;  // "DSTC"
}

// After creation exactly one of md and mac is set, and the other functions choose their path by
// testing mac. The context holds its own reference to the key until it is destroyed.
struct dst_context {
  std::uint32_t magic = DST_CTX_MAGIC;
  dst_key_t *key = nullptr;
  EVP_MD_CTX *md = nullptr;   // digest of the data (asymmetric keys)
  EVP_MAC_CTX *mac = nullptr;  // HMAC
  // Stays set once adding data has failed, so a caller that ignored that error cannot get a
  // signature or a match over partial data.
  bool failed = false;
};

namespace {

bool valid(const dst_context_t *c) { return c != nullptr && c->magic == DST_CTX_MAGIC; }

struct sig_free {
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};

// DER SEQUENCE { INTEGER r, INTEGER s } (the form of DSA and ECDSA) to
// fixed-width r|s.
bool der_to_rs(const unsigned char *der, std::size_t len, unsigned int width,
               unsigned char *out) {
  const unsigned char *p = der;
  std::unique_ptr<ECDSA_SIG, sig_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return false;
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Checked first so that both padded writes fit their fields.
  if (BN_num_bytes(r) > static_cast<int>(width) || BN_num_bytes(s) > static_cast<int>(width))
    return false;
  // Short numbers get leading zeros: a 31-byte r in a 32-byte field starts with one zero byte. DER
  // drops such zeros, but the DNSSEC form needs fixed positions.
  BN_bn2binpad(r, out, static_cast<int>(width));
  BN_bn2binpad(s, out + width, static_cast<int>(width));
  return true;
}

// Reads 2 * width bytes from rs, so callers check the signature length first. An empty result
// means failure.
dst_bytes rs_to_der(const unsigned char *rs, unsigned int width) {
  std::unique_ptr<ECDSA_SIG, sig_free> sig(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(rs, static_cast<int>(width), nullptr);
  BIGNUM *s = BN_bin2bn(rs + width, static_cast<int>(width), nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, so they are freed here only when it failed or
  // was not reached. BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char *der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return {};
  dst_bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// out must have room for EVP_MAX_MD_SIZE bytes; len receives the MAC's real length.
kel_result_t mac_final(dst_context_t *dctx, unsigned char *out, std::size_t *len) {
  if (EVP_MAC_final(dctx->mac, out, len, EVP_MAX_MD_SIZE) != 1) return DST_R_CRYPTOFAILURE;
  return KEL_R_SUCCESS;
}

}  // namespace

// *dctxp must be null on entry and is set only on success. A key without material for its family
// is refused before anything is allocated.
kel_result_t dst_context_create(dst_key_t *key, kel_mem_t *mctx, dst_context_t **dctxp) {
  REQUIRE(dst_key_valid(key) && mctx != nullptr);
  REQUIRE(dctxp != nullptr && *dctxp == nullptr);
  dst_family fam = dst__family(key->alg);
  if (fam == dst_family::none || fam == dst_family::dh) return DST_R_UNSUPPORTEDALG;
  if (fam == dst_family::hmac) {
    if (key->secret.empty()) return DST_R_NULLKEY;
  } else if (key->pkey == nullptr) {
    return DST_R_NULLKEY;
  }
  auto *dctx = new dst_context;
  dst_key_attach(key, &dctx->key);
  if (fam == dst_family::hmac) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    dctx->mac = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    // The MAC context keeps its own reference to the algorithm, so the fetched one can be released
    // at once, even when it is null.
    EVP_MAC_free(mac);
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char *>(dst__hmacname(key->alg)), 0),
        OSSL_PARAM_construct_end()};
    if (dctx->mac == nullptr ||
        EVP_MAC_init(dctx->mac, key->secret.data(), key->secret.size(), params) != 1) {
      // Destroying also works on a half-built context, because the OpenSSL free functions accept
      // null; it releases the key reference as well.
      dst_context_destroy(&dctx);
      return DST_R_CRYPTOFAILURE;
    }
  } else {
    dctx->md = EVP_MD_CTX_new();
    if (dctx->md == nullptr || EVP_DigestInit_ex(dctx->md, dst__md(key->alg), nullptr) != 1) {
      dst_context_destroy(&dctx);
      return DST_R_CRYPTOFAILURE;
    }
  }
  *dctxp = dctx;
  return KEL_R_SUCCESS;
}

void dst_context_destroy(dst_context_t **dctxp) {
  REQUIRE(dctxp != nullptr && valid(*dctxp));
  dst_context_t *dctx = *dctxp;
  *dctxp = nullptr;
  EVP_MD_CTX_free(dctx->md);
  EVP_MAC_CTX_free(dctx->mac);
  dst_key_free(&dctx->key);
  dctx->magic = 0;
  delete dctx;
}

kel_result_t dst_context_adddata(dst_context_t *dctx, const kel_region_t *data) {
  REQUIRE(valid(dctx) && data != nullptr);
  // Returning early keeps an empty region's base, which may be null, away from OpenSSL.
  if (data->length == 0) return KEL_R_SUCCESS;
  int ok = dctx->mac != nullptr ? EVP_MAC_update(dctx->mac, data->base, data->length)
                                : EVP_DigestUpdate(dctx->md, data->base, data->length);
  if (ok != 1) {
    dctx->failed = true;
    return DST_R_CRYPTOFAILURE;
  }
  return KEL_R_SUCCESS;
}

// The data was hashed as it came (so verification needs no copy); the
// key operation runs on the finished digest.
namespace {

// Key operation contexts, kept per thread and key.  Making one fetches
// the signature algorithm from the provider and sets it up, which costs
// about as much as an ECDSA signature itself; a signer or a validator
// uses the same few keys for thousands of operations.  A context holds a
// reference to its key, so a cached key's address cannot be reused by
// another; the cache is small and replaces its oldest entry.
class OpContexts {
 public:
  // Runs when the thread ends and drops the key references held by its cached contexts.
  ~OpContexts() {
    for (Entry &e : entries_) EVP_PKEY_CTX_free(e.ctx);
  }

  // An initialised context for key and operation, or NULL.
  EVP_PKEY_CTX *get(const dst_key_t *key, bool sign) {
    // The direction is part of the lookup because a context is initialised either for signing or
    // for verifying. A key used for both takes two entries.
    for (Entry &e : entries_) {
      if (e.pkey == key->pkey && e.sign == sign) return e.ctx;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
    if (ctx == nullptr) return nullptr;
    // The digest arrives ready-made, so the context has to be told which hash made it; PKCS#1 v1.5
    // writes that hash's identifier into the signature. A context that fails to set up is freed
    // and not cached.
    bool ok = (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, dst__md(key->alg)) == 1 &&
              (dst__family(key->alg) != dst_family::rsa ||
               EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1);
    if (!ok) {
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    // Entries are replaced in order of insertion, and a hit does not renew one. The ninth entry
    // takes slot 0 and next_ moves to 1. A returned context can therefore be freed by later calls
    // of get, so callers use it at once and do not keep it.
    if (entries_.size() == kMax) {
      EVP_PKEY_CTX_free(entries_[next_].ctx);
      entries_[next_] = {key->pkey, sign, ctx};
      next_ = (next_ + 1) % kMax;
    } else {
      entries_.push_back({key->pkey, sign, ctx});
    }
    return ctx;
  }

 private:
  static constexpr std::size_t kMax = 8;
  struct Entry {
    // Used only for comparing addresses; the reference that keeps the key alive is held by ctx.
    const EVP_PKEY *pkey;
    bool sign;
    EVP_PKEY_CTX *ctx;
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

// Being per thread, the cache needs no lock. It can also keep up to eight keys in memory after
// their other owners have freed them.
thread_local OpContexts op_contexts;

kel_result_t pkey_sign_digest(dst_key_t *key, const unsigned char *dig, unsigned int diglen,
                              dst_bytes *out) {
  EVP_PKEY_CTX *pctx = op_contexts.get(key, true);
  if (pctx == nullptr) return DST_R_SIGNFAILURE;
  // The key's largest signature is known from the key: asking the
  // context first runs its checks twice per signature.
  int most = EVP_PKEY_get_size(key->pkey);
  if (most <= 0) return DST_R_SIGNFAILURE;
  std::size_t len = static_cast<std::size_t>(most);
  // Sized for the longest signature, then cut to what was written, since the DER form of an ECDSA
  // or DSA signature varies in length.
  out->resize(len);
  if (EVP_PKEY_sign(pctx, out->data(), &len, dig, diglen) != 1) return DST_R_SIGNFAILURE;
  out->resize(len);
  return KEL_R_SUCCESS;
}

kel_result_t pkey_verify_digest(dst_key_t *key, const unsigned char *dig, unsigned int diglen,
                                const unsigned char *sig, std::size_t siglen) {
  EVP_PKEY_CTX *pctx = op_contexts.get(key, false);
  if (pctx == nullptr) return DST_R_VERIFYFAILURE;
  // OpenSSL returns 0 for a mismatch and a negative value for an error; both end as a verification
  // failure.
  if (EVP_PKEY_verify(pctx, sig, siglen, dig, diglen) != 1) return DST_R_VERIFYFAILURE;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dst_context_sign(dst_context_t *dctx, kel_buffer_t *sig) {
  REQUIRE(valid(dctx) && sig != nullptr);
  dst_key_t *key = dctx->key;
  if (dctx->failed) return DST_R_SIGNFAILURE;
  if (key->external) return DST_R_EXTERNALKEY;
  if (!key->priv) return DST_R_NOTPRIVATEKEY;
  unsigned char dig[EVP_MAX_MD_SIZE];
  if (dctx->mac != nullptr) {
    std::size_t len = 0;
    kel_result_t r = mac_final(dctx, dig, &len);
    if (r != KEL_R_SUCCESS) return r;
    // The MAC has been finalised by now, so after KEL_R_NOSPACE the caller has to start again with
    // a new context.
    if (kel_buffer_availablelength(sig) < len) return KEL_R_NOSPACE;
    kel_buffer_putmem(sig, dig, static_cast<unsigned int>(len));
    OPENSSL_cleanse(dig, sizeof(dig));
    return KEL_R_SUCCESS;
  }
  unsigned int diglen = 0;
  if (EVP_DigestFinal_ex(dctx->md, dig, &diglen) != 1) return DST_R_SIGNFAILURE;
  dst_bytes raw;
  kel_result_t r = pkey_sign_digest(key, dig, diglen, &raw);
  if (r != KEL_R_SUCCESS) return r;
  dst_bytes out;
  switch (dst__family(key->alg)) {
    case dst_family::rsa:
      out = std::move(raw);
      break;
    case dst_family::dsa: {
      // One byte T, then r and s of 20 bytes each, 41 in all. T is taken from the first byte of
      // the public key data, or 0 if there is none.
      out.resize(1 + 40);
      out[0] = static_cast<unsigned char>(key->pubdata.empty() ? 0 : key->pubdata[0]);
      if (!der_to_rs(raw.data(), raw.size(), 20, out.data() + 1)) return DST_R_SIGNFAILURE;
      break;
    }
    case dst_family::ecdsa: {
      // The width of one number: 32 bytes for ECDSA256 and 48 otherwise, for signatures of 64 or
      // 96 bytes.
      unsigned int w = key->alg == DST_ALG_ECDSA256 ? 32 : 48;
      out.resize(2 * w);
      if (!der_to_rs(raw.data(), raw.size(), w, out.data())) return DST_R_SIGNFAILURE;
      break;
    }
    default:
      return DST_R_UNSUPPORTEDALG;
  }
  if (kel_buffer_availablelength(sig) < out.size()) return KEL_R_NOSPACE;
  kel_buffer_putmem(sig, out.data(), static_cast<unsigned int>(out.size()));
  return KEL_R_SUCCESS;
}

// A maxbits of 0 means no limit on the RSA exponent.
kel_result_t dst_context_verify(dst_context_t *dctx, kel_region_t *sig) {
  return dst_context_verify2(dctx, 0, sig);
}

kel_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits,
                                 kel_region_t *sig) {
  REQUIRE(valid(dctx) && sig != nullptr);
  dst_key_t *key = dctx->key;
  if (dctx->failed) return DST_R_VERIFYFAILURE;
  unsigned char dig[EVP_MAX_MD_SIZE];
  if (dctx->mac != nullptr) {
    std::size_t len = 0;
    kel_result_t r = mac_final(dctx, dig, &len);
    if (r != KEL_R_SUCCESS) return r;
    // A truncated MAC is accepted down to the key's digest bits (or half
    // the digest when none are set), never below 10 bytes.
    std::size_t minlen = key->bits != 0 ? (key->bits + 7u) / 8u : len / 2;
    // With no bits set, a 32-byte digest needs at least 16 bytes, while a 16-byte one would need 8
    // and is raised to 10. With bits = 100 the minimum is 107 / 8 = 13.
    if (minlen < 10) minlen = 10;
    // The length tests come first so that the comparison stays inside both buffers. CRYPTO_memcmp
    // takes the same time wherever the bytes differ, so timing does not tell how much of a guess
    // was right.
    if (sig->length > len || sig->length < minlen ||
        CRYPTO_memcmp(dig, sig->base, sig->length) != 0)
      return DST_R_VERIFYFAILURE;
    return KEL_R_SUCCESS;
  }
  // Large public exponents make RSA verification slow, so they are turned away before the key
  // operation. The exponent 65537 has 17 bits and passes any limit from 17 up.
  if (dst__family(key->alg) == dst_family::rsa && maxbits != 0) {
    BIGNUM *e = nullptr;
    if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
      return DST_R_VERIFYFAILURE;
    int ebits = BN_num_bits(e);
    BN_free(e);
    if (static_cast<unsigned int>(ebits) > maxbits) return DST_R_VERIFYFAILURE;
  }
  unsigned int diglen = 0;
  if (EVP_DigestFinal_ex(dctx->md, dig, &diglen) != 1) return DST_R_VERIFYFAILURE;
  switch (dst__family(key->alg)) {
    case dst_family::rsa:
      return pkey_verify_digest(key, dig, diglen, sig->base, sig->length);
    case dst_family::dsa: {
      // The exact length also guarantees the 40 bytes that rs_to_der reads after T.
      if (sig->length != 41) return DST_R_VERIFYFAILURE;
      dst_bytes der = rs_to_der(sig->base + 1, 20);
      if (der.empty()) return DST_R_VERIFYFAILURE;
      return pkey_verify_digest(key, dig, diglen, der.data(), der.size());
    }
    case dst_family::ecdsa: {
      unsigned int w = key->alg == DST_ALG_ECDSA256 ? 32 : 48;
      if (sig->length != 2 * w) return DST_R_VERIFYFAILURE;
      kel_result_t result;
      // A true return means this call has decided the signature and result holds the verdict. On
      // false the signature goes through DER to OpenSSL instead.
      if (dst__ectable_verify(key, dig, diglen, sig->base, sig->length, &result)) return result;
      dst_bytes der = rs_to_der(sig->base, w);
      if (der.empty()) return DST_R_VERIFYFAILURE;
      return pkey_verify_digest(key, dig, diglen, der.data(), der.size());
    }
    default:
      return DST_R_UNSUPPORTEDALG;
  }
}
