/*
 * Implements the MD5 and SHA functions on top of OpenSSL's EVP interface. A macro at the end
 * stamps out init, update, final, invalidate and one-shot hex functions per algorithm, which
 * forward to shared helpers taking a digest_alg. The helpers get their algorithm from a table that
 * is filled on first use and kept for the process. A streaming context is created by init, fed by
 * update, and released by either final or invalidate.
 */
#include <kel/digest.h>

#include <mutex>

#include <openssl/provider.h>

#include <kel/assertions.h>
#include <kel/error.h>

#include "digest_p.h"

namespace kel::crypto {
namespace {

struct fetched {
  const char *name;
  std::once_flag once;
  EVP_MD *md = nullptr;
  OSSL_LIB_CTX *libctx = nullptr;  // NULL: the process's default context
};

// Indexed by the value of digest_alg, so the order must match the enum: sha256 is 3 and must find
// "SHA256" in the fourth place.
fetched algs[] = {{"MD5", {}}, {"SHA1", {}}, {"SHA224", {}},
                  {"SHA256", {}}, {"SHA384", {}}, {"SHA512", {}}};

// A private library context with the default provider, for a digest the
// process's context refuses (MD5 under a FIPS configuration).  Lives for
// the process.
OSSL_LIB_CTX *fallback_libctx() {
  // The static initializer runs once even with concurrent callers. A failed setup is remembered as
  // null and not tried again.
  static OSSL_LIB_CTX *ctx = [] {
    OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
    if (c != nullptr && OSSL_PROVIDER_load(c, "default") == nullptr) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

fetched &get(digest_alg alg) {
  fetched &f = algs[static_cast<int>(alg)];
  // Threads that ask for the same algorithm together wait here until one has fetched it, and later
  // calls read the entry without a lock. The default context is tried first; libctx is set only
  // when the fallback was needed, so that HMAC code can follow the digest to the same context.
  std::call_once(f.once, [&f] {
    f.md = EVP_MD_fetch(nullptr, f.name, nullptr);
    if (f.md == nullptr) {
      OSSL_LIB_CTX *c = fallback_libctx();
      if (c != nullptr) {
        f.md = EVP_MD_fetch(c, f.name, nullptr);
        f.libctx = c;
      }
    }
    if (f.md == nullptr) FATAL_ERROR("digest %s is not available", f.name);
  });
  return f;
}

// Overwrites *ctxp without looking at it, so a context still in use must go through final or
// invalidate first.
void init(EVP_MD_CTX **ctxp, digest_alg alg) {
  const EVP_MD *md = digest(alg);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  RUNTIME_CHECK(ctx != nullptr);
  RUNTIME_CHECK(EVP_DigestInit_ex2(ctx, md, nullptr) == 1);
  *ctxp = ctx;
}

void update(EVP_MD_CTX *ctx, const unsigned char *data, unsigned int len) {
  REQUIRE(ctx != nullptr);
  // Returning early lets callers pass a null pointer with a zero length.
  if (len == 0) return;
  REQUIRE(data != nullptr);
  RUNTIME_CHECK(EVP_DigestUpdate(ctx, data, len) == 1);
}

// Writes the full digest, so the buffer must hold 16 bytes for MD5 and 64 for SHA512. The context
// is gone afterwards: another update or final without a new init stops at its REQUIRE.
void final(EVP_MD_CTX **ctxp, unsigned char *digest) {
  REQUIRE(ctxp != nullptr && *ctxp != nullptr && digest != nullptr);
  RUNTIME_CHECK(EVP_DigestFinal_ex(*ctxp, digest, nullptr) == 1);
  EVP_MD_CTX_free(*ctxp);
  *ctxp = nullptr;
}

void invalidate(EVP_MD_CTX **ctxp) {
  REQUIRE(ctxp != nullptr);
  // Freeing null does nothing, so this may also follow final.
  EVP_MD_CTX_free(*ctxp);  // cleanses the state
  *ctxp = nullptr;
}

// Writes lower-case hex and a terminator, so out needs twice the digest size plus one: 33 bytes
// for MD5, 65 for SHA256. A byte 0xa7 becomes 'a' then '7'.
char *data(digest_alg alg, const unsigned char *data, std::size_t len, char *out) {
  REQUIRE(out != nullptr && (data != nullptr || len == 0));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  static const unsigned char empty = 0;
  // Empty input gets the address of a real byte, so EVP_Digest is not handed a null pointer.
  RUNTIME_CHECK(EVP_Digest(len > 0 ? data : &empty, len, md, &mdlen, digest(alg),
                           nullptr) == 1);
  static const char hexdigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < mdlen; i++) {
    out[2 * i] = hexdigits[md[i] >> 4];
    out[2 * i + 1] = hexdigits[md[i] & 0xf];
  }
  out[2 * mdlen] = '\0';
  return out;
}

}  // namespace

const EVP_MD *digest(digest_alg alg) { return get(alg).md; }
OSSL_LIB_CTX *digest_libctx(digest_alg alg) { return get(alg).libctx; }

}  // namespace kel::crypto

// The argument is pasted into the function names and also used as the enumerator, so it must be
// spelled exactly as in digest_alg.
#define KEL_DIGEST_DEFINE_(alg)                                                        \
  void kel_##alg##_init(kel_##alg##_t *ctx) {                                          \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::init(&ctx->ctx, kel::crypto::digest_alg::alg);                        \
  }                                                                                    \
  void kel_##alg##_update(kel_##alg##_t *ctx, const unsigned char *data,               \
                          unsigned int len) {                                          \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::update(ctx->ctx, data, len);                                          \
  }                                                                                    \
  void kel_##alg##_final(kel_##alg##_t *ctx, unsigned char *digest) {                  \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::final(&ctx->ctx, digest);                                             \
  }                                                                                    \
  void kel_##alg##_invalidate(kel_##alg##_t *ctx) {                                    \
    REQUIRE(ctx != nullptr);                                                           \
    kel::crypto::invalidate(&ctx->ctx);                                                \
  }                                                                                    \
  char *kel_##alg##_data(const unsigned char *data, std::size_t len, char *digest) {   \
    return kel::crypto::data(kel::crypto::digest_alg::alg, data, len, digest);         \
  }

KEL_DIGEST_DEFINE_(md5)
KEL_DIGEST_DEFINE_(sha1)
KEL_DIGEST_DEFINE_(sha224)
KEL_DIGEST_DEFINE_(sha256)
KEL_DIGEST_DEFINE_(sha384)
KEL_DIGEST_DEFINE_(sha512)
