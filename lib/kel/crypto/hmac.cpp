/*
 * Computes HMACs over six digests through OpenSSL's EVP_MAC interface and exports one set of C
 * functions per digest. A caller's handle holds a single context pointer: init fills it with a
 * keyed context, update feeds it, and sign or verify finishes it, frees it and nulls the pointer,
 * while invalidate drops it without a result. Keyed contexts are duplicates of per-thread
 * templates that hold no key. Broken preconditions go to REQUIRE and OpenSSL failures to
 * RUNTIME_CHECK, so verify is the one call that returns an outcome.
 */
#include <kel/hmac.h>

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <kel/assertions.h>
#include <kel/error.h>

#include "digest_p.h"

namespace kel::crypto {
namespace {

// Indexed by the numeric value of digest_alg, so the order must match that enum. The six-entry
// arrays in hmac_mac and digest_template use the same index.
const char *const names[] = {"MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

// The HMAC implementation from the library context that gave the digest.
EVP_MAC *hmac_mac(digest_alg alg) {
  static std::once_flag once[6];
  static EVP_MAC *macs[6];
  int i = static_cast<int>(alg);
  // Threads that race on the first use of a digest wait here until the fetch is done, which is why
  // macs[i] can be read below without a lock.
  std::call_once(once[i], [i, alg] {
    macs[i] = EVP_MAC_fetch(digest_libctx(alg), "HMAC", nullptr);
    if (macs[i] == nullptr) FATAL_ERROR("HMAC-%s is not available", names[i]);
  });
  return macs[i];
}

// Each thread keeps, per digest, a context that already holds its digest:
// a copy of it takes a key without looking the digest up by name, which
// costs a fetch from the provider's method store (and its lock) each time.
EVP_MAC_CTX *digest_template(digest_alg alg) {
  struct Templates {
    EVP_MAC_CTX *ctx[6] = {};
    // Runs at thread exit. Slots of digests the thread did not use are still null, which
    // EVP_MAC_CTX_free accepts.
    ~Templates() {
      for (EVP_MAC_CTX *c : ctx) EVP_MAC_CTX_free(c);
    }
  };
  thread_local Templates templates;
  int i = static_cast<int>(alg);
  if (templates.ctx[i] == nullptr) {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac_mac(alg));
    RUNTIME_CHECK(ctx != nullptr);
    // A size of 0 makes OpenSSL take the length with strlen. The cast is needed because the
    // constructor takes a non-const pointer, though setting a parameter only reads the string.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                            const_cast<char *>(names[i]), 0),
                           OSSL_PARAM_construct_end()};
    RUNTIME_CHECK(EVP_MAC_CTX_set_params(ctx, params) == 1);
    templates.ctx[i] = ctx;
  }
  return templates.ctx[i];
}

// Keys a duplicate, so the thread's template stays keyless for the next call. The old *ctxp is
// overwritten and not freed: a handle in use must go through sign, verify or invalidate first.
void init(EVP_MAC_CTX **ctxp, digest_alg alg, const unsigned char *key, unsigned int len) {
  REQUIRE(ctxp != nullptr && (key != nullptr || len == 0));
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_dup(digest_template(alg));
  RUNTIME_CHECK(ctx != nullptr);
  // A NULL key would mean "keep the previous key"; an empty key needs a
  // real pointer.
  static const unsigned char empty = 0;
  RUNTIME_CHECK(EVP_MAC_init(ctx, len > 0 ? key : &empty, len, nullptr) == 1);
  *ctxp = ctx;
}

void update(EVP_MAC_CTX *ctx, const unsigned char *data, unsigned int len) {
  REQUIRE(ctx != nullptr);
  // Returning before the data check lets callers pass a null pointer with a zero length.
  if (len == 0) return;
  REQUIRE(data != nullptr);
  RUNTIME_CHECK(EVP_MAC_update(ctx, data, len) == 1);
}

// Finishes into mac (EVP_MAX_MD_SIZE bytes) and frees the context.
std::size_t finish(EVP_MAC_CTX **ctxp, unsigned char *mac) {
  // A finished or invalidated handle holds null, so a second sign or verify stops here.
  REQUIRE(ctxp != nullptr && *ctxp != nullptr);
  std::size_t maclen = 0;
  RUNTIME_CHECK(EVP_MAC_final(*ctxp, mac, &maclen, EVP_MAX_MD_SIZE) == 1);
  EVP_MAC_CTX_free(*ctxp);
  *ctxp = nullptr;
  return maclen;
}

// Writes the first len bytes of the MAC, which allows truncation: with SHA256 the MAC has 32
// bytes, so len 16 copies the leftmost 16 and len 33 fails the check below.
void sign(EVP_MAC_CTX **ctxp, unsigned char *digest, std::size_t len) {
  REQUIRE(digest != nullptr || len == 0);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t maclen = finish(ctxp, mac);
  REQUIRE(len <= maclen);
  if (len > 0) std::memcpy(digest, mac, len);
  // A plain memset of a dying buffer could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(mac, sizeof(mac));
}

// Consumes the context whatever the result, so a retry needs a new init. A shorter digest is
// compared with the leading bytes of the MAC, but a zero length gives false instead of matching
// trivially.
bool verify(EVP_MAC_CTX **ctxp, const unsigned char *digest, std::size_t len) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t maclen = finish(ctxp, mac);
  // The length tests must come first, as they keep the comparison inside both buffers.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  bool ok = len > 0 && len <= maclen && digest != nullptr &&
            CRYPTO_memcmp(mac, digest, len) == 0;
  OPENSSL_cleanse(mac, sizeof(mac));
  return ok;
}

// Accepts a handle whose context is already null, so it may follow sign or verify.
void invalidate(EVP_MAC_CTX **ctxp) {
  REQUIRE(ctxp != nullptr);
  EVP_MAC_CTX_free(*ctxp);  // cleanses the key
  *ctxp = nullptr;
}

}  // namespace
}  // namespace kel::crypto

// The argument is pasted into the function and type names and also names the digest_alg
// enumerator, so both spellings must agree. Each wrapper checks ctx itself because the address of
// a member is formed from it before the inner function can test anything.
#define KEL_HMAC_DEFINE_(alg)                                                          \
  void kel_hmac##alg##_init(kel_hmac##alg##_t *ctx, const unsigned char *key,          \
                            unsigned int len) {                                        \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::init(&ctx->ctx, kel::crypto::digest_alg::alg, key, len);              \
  }                                                                                    \
  void kel_hmac##alg##_update(kel_hmac##alg##_t *ctx, const unsigned char *data,       \
                              unsigned int len) {                                      \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::update(ctx->ctx, data, len);                                          \
  }                                                                                    \
  void kel_hmac##alg##_sign(kel_hmac##alg##_t *ctx, unsigned char *digest,             \
                            std::size_t len) {                                         \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::sign(&ctx->ctx, digest, len);                                         \
  }                                                                                    \
  bool kel_hmac##alg##_verify(kel_hmac##alg##_t *ctx, const unsigned char *digest,     \
                              std::size_t len) {                                       \
    REQUIRE(ctx != nullptr);                                                           \
    return kel::crypto::verify(&ctx->ctx, digest, len);                                \
  }                                                                                    \
  void kel_hmac##alg##_invalidate(kel_hmac##alg##_t *ctx) {                            \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::invalidate(&ctx->ctx);                                                \
  }

KEL_HMAC_DEFINE_(md5)
KEL_HMAC_DEFINE_(sha1)
KEL_HMAC_DEFINE_(sha224)
KEL_HMAC_DEFINE_(sha256)
KEL_HMAC_DEFINE_(sha384)
KEL_HMAC_DEFINE_(sha512)
