// Inside the crypto modules: the fetched EVP algorithms.
#pragma once

#include <openssl/evp.h>

namespace kel::crypto {

enum class digest_alg { md5, sha1, sha224, sha256, sha384, sha512 };

// Fetched once per process; never NULL (a digest that cannot be had is a
// fatal error).  The library context the digest came from is where its
// HMAC must be fetched too.
const EVP_MD *digest(digest_alg alg);
OSSL_LIB_CTX *digest_libctx(digest_alg alg);

}  // namespace kel::crypto
