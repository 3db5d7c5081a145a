// HMAC (RFC 2104) over OpenSSL's EVP_MAC, for MD5, SHA-1, SHA-224, SHA-256,
// SHA-384 and SHA-512.
//
// A key longer than the digest's block size (64 bytes; 128 for SHA-384 and
// SHA-512) is replaced by its digest, as RFC 2104 says; shorter keys are
// used as they are (zero-padded).  Empty keys are allowed.
//
// Like the digests, each state is a stack-usable struct: init allocates,
// sign/verify/invalidate free.  sign writes the first `len` bytes of the
// MAC (a truncated MAC; len <= DIGESTLENGTH).  verify compares the first
// `len` bytes in constant time; it is false when len is 0 or longer than
// the MAC, so a caller passing an outside length cannot get an empty
// comparison accepted.
#pragma once

#include <cstddef>
#include <openssl/types.h>

#include <kel/digest.h>

#define KEL_HMAC_DECLARE_(alg)                                                          \
  struct kel_hmac##alg {                                                                \
    EVP_MAC_CTX *ctx;                                                                   \
  };                                                                                    \
  using kel_hmac##alg##_t = kel_hmac##alg;                                              \
  void kel_hmac##alg##_init(kel_hmac##alg##_t *ctx, const unsigned char *key,           \
                            unsigned int len);                                          \
  void kel_hmac##alg##_update(kel_hmac##alg##_t *ctx, const unsigned char *data,        \
                              unsigned int len);                                        \
  void kel_hmac##alg##_sign(kel_hmac##alg##_t *ctx, unsigned char *digest,              \
                            std::size_t len);                                           \
  bool kel_hmac##alg##_verify(kel_hmac##alg##_t *ctx, const unsigned char *digest,      \
                              std::size_t len);                                         \
  void kel_hmac##alg##_invalidate(kel_hmac##alg##_t *ctx);

KEL_HMAC_DECLARE_(md5)
KEL_HMAC_DECLARE_(sha1)
KEL_HMAC_DECLARE_(sha224)
KEL_HMAC_DECLARE_(sha256)
KEL_HMAC_DECLARE_(sha384)
KEL_HMAC_DECLARE_(sha512)

#undef KEL_HMAC_DECLARE_

// The block sizes, under the names HMAC callers look for.
inline constexpr unsigned int KEL_HMACMD5_KEYLENGTH = KEL_MD5_BLOCK_LENGTH;
inline constexpr unsigned int KEL_HMACSHA1_KEYLENGTH = KEL_SHA1_BLOCK_LENGTH;
inline constexpr unsigned int KEL_HMACSHA224_KEYLENGTH = KEL_SHA224_BLOCK_LENGTH;
inline constexpr unsigned int KEL_HMACSHA256_KEYLENGTH = KEL_SHA256_BLOCK_LENGTH;
inline constexpr unsigned int KEL_HMACSHA384_KEYLENGTH = KEL_SHA384_BLOCK_LENGTH;
inline constexpr unsigned int KEL_HMACSHA512_KEYLENGTH = KEL_SHA512_BLOCK_LENGTH;
