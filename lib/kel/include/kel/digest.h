// Message digests over OpenSSL EVP: MD5, SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512.
//
// Each state is a plain struct that may live on the stack: init allocates
// the EVP context, final (or invalidate, for a digest abandoned part way)
// frees it.  A state must be finished one of these two ways.  An allocation
// or provider failure is fatal.
//
// MD5 stays available (TSIG's HMAC-MD5, the secret shortening tool): it is
// fetched from the default provider and, when the process's library
// context does not offer it (FIPS configuration), from a private context
// with the default provider loaded.
//
// kel_<alg>_data(data, len, out) writes the digest of data as lower-case
// hexadecimal text with a terminating NUL into `out` (DIGESTSTRINGLENGTH
// bytes) and returns out.
#pragma once

#include <cstddef>
#include <openssl/types.h>

inline constexpr unsigned int KEL_MD5_DIGESTLENGTH = 16;
inline constexpr unsigned int KEL_MD5_BLOCK_LENGTH = 64;
inline constexpr unsigned int KEL_SHA1_DIGESTLENGTH = 20;
inline constexpr unsigned int KEL_SHA1_BLOCK_LENGTH = 64;
inline constexpr unsigned int KEL_SHA224_DIGESTLENGTH = 28;
inline constexpr unsigned int KEL_SHA224_BLOCK_LENGTH = 64;
inline constexpr unsigned int KEL_SHA256_DIGESTLENGTH = 32;
inline constexpr unsigned int KEL_SHA256_BLOCK_LENGTH = 64;
inline constexpr unsigned int KEL_SHA384_DIGESTLENGTH = 48;
inline constexpr unsigned int KEL_SHA384_BLOCK_LENGTH = 128;
inline constexpr unsigned int KEL_SHA512_DIGESTLENGTH = 64;
inline constexpr unsigned int KEL_SHA512_BLOCK_LENGTH = 128;

inline constexpr unsigned int KEL_MD5_DIGESTSTRINGLENGTH = 2 * KEL_MD5_DIGESTLENGTH + 1;
inline constexpr unsigned int KEL_SHA1_DIGESTSTRINGLENGTH = 2 * KEL_SHA1_DIGESTLENGTH + 1;
inline constexpr unsigned int KEL_SHA224_DIGESTSTRINGLENGTH = 2 * KEL_SHA224_DIGESTLENGTH + 1;
inline constexpr unsigned int KEL_SHA256_DIGESTSTRINGLENGTH = 2 * KEL_SHA256_DIGESTLENGTH + 1;
inline constexpr unsigned int KEL_SHA384_DIGESTSTRINGLENGTH = 2 * KEL_SHA384_DIGESTLENGTH + 1;
inline constexpr unsigned int KEL_SHA512_DIGESTSTRINGLENGTH = 2 * KEL_SHA512_DIGESTLENGTH + 1;

#define KEL_DIGEST_DECLARE_(alg)                                                     \
  struct kel_##alg {                                                                 \
    EVP_MD_CTX *ctx;                                                                 \
  };                                                                                 \
  using kel_##alg##_t = kel_##alg;                                                   \
  void kel_##alg##_init(kel_##alg##_t *ctx);                                         \
  void kel_##alg##_update(kel_##alg##_t *ctx, const unsigned char *data,             \
                          unsigned int len);                                         \
  void kel_##alg##_final(kel_##alg##_t *ctx, unsigned char *digest);                 \
  void kel_##alg##_invalidate(kel_##alg##_t *ctx);                                   \
  char *kel_##alg##_data(const unsigned char *data, std::size_t len, char *digest);

KEL_DIGEST_DECLARE_(md5)
KEL_DIGEST_DECLARE_(sha1)
KEL_DIGEST_DECLARE_(sha224)
KEL_DIGEST_DECLARE_(sha256)
KEL_DIGEST_DECLARE_(sha384)
KEL_DIGEST_DECLARE_(sha512)

#undef KEL_DIGEST_DECLARE_
