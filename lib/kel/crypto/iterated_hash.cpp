/*
 * Computes the salted, iterated SHA-1 hash of NSEC3, returning the digest length, or 0 for another
 * algorithm or too many iterations.
 */
#include <kel/iterated_hash.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/digest.h>
#include <kel/error.h>

#include "digest_p.h"

namespace {

// One EVP context per thread, reused across calls: NSEC3 signing hashes
// every name of a zone.
struct ctx_holder {
  EVP_MD_CTX *ctx = nullptr;
  ~ctx_holder() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX *thread_ctx() {
  thread_local ctx_holder h;
  if (h.ctx == nullptr) {
    h.ctx = EVP_MD_CTX_new();
    RUNTIME_CHECK(h.ctx != nullptr);
  }
  return h.ctx;
}

}  // namespace

int kel_iterated_hash(unsigned char *out, unsigned int hashalg, unsigned int iterations,
                      const unsigned char *salt, unsigned int saltlength,
                      const unsigned char *in, unsigned int inlength) {
  REQUIRE(out != nullptr);
  REQUIRE(salt != nullptr || saltlength == 0);
  REQUIRE(in != nullptr || inlength == 0);
  if (hashalg != KEL_NSEC3_HASH_SHA1 || iterations > KEL_ITERATED_HASH_MAXITERATIONS)
    return 0;

  const EVP_MD *md = kel::crypto::digest(kel::crypto::digest_alg::sha1);
  EVP_MD_CTX *ctx = thread_ctx();
  unsigned char buf[KEL_SHA1_DIGESTLENGTH];
  const unsigned char *data = in;
  unsigned int datalen = inlength;
  // The count is of additional rounds: iterations 0 hashes once, and 2 hashes three times. The
  // first round takes the input, later ones the previous digest, each followed by the salt.
  for (unsigned int n = 0; n <= iterations; n++) {
    // Starting afresh each round also clears whatever an earlier call left in the shared context.
    RUNTIME_CHECK(EVP_DigestInit_ex2(ctx, md, nullptr) == 1);
    if (datalen > 0) RUNTIME_CHECK(EVP_DigestUpdate(ctx, data, datalen) == 1);
    if (saltlength > 0) RUNTIME_CHECK(EVP_DigestUpdate(ctx, salt, saltlength) == 1);
    RUNTIME_CHECK(EVP_DigestFinal_ex(ctx, buf, nullptr) == 1);
    data = buf;
    datalen = sizeof(buf);
  }
  // Written only after the last round, so out may overlap the input or the salt.
  std::memcpy(out, buf, sizeof(buf));
  return static_cast<int>(sizeof(buf));
}
