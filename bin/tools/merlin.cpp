// merlin: prints an HMAC secret the way HMAC itself uses it.  A key longer
// than the digest's block (64 bytes, 128 for SHA-384/512) is replaced by
// its digest (RFC 2104); a shorter one is used as it is.  So the printed
// secret gives the same MACs as the one given.
#include <cstdio>
#include <cstring>

#include <strings.h>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/digest.h>
#include <kel/result.h>

namespace {

// One row per supported hash. digest writes digestlength bytes to out, so the caller's array must
// be at least that long.
struct Algorithm {
  const char *name;
  const char *hmacname;
  unsigned int blocklength;
  unsigned int digestlength;
  void (*digest)(const unsigned char *data, unsigned int len, unsigned char *out);
};

// Wraps the three typed calls of one hash in a plain function, so that hashes with different
// context types fit the same pointer in the table.
template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const unsigned char *, unsigned int),
          void (*Final)(Ctx *, unsigned char *)>
void digest_with(const unsigned char *data, unsigned int len, unsigned char *out) {
  Ctx ctx;
  Init(&ctx);
  Update(&ctx, data, len);
  Final(&ctx, out);
}

const Algorithm algorithms[] = {
    {"md5", "hmac-md5", KEL_MD5_BLOCK_LENGTH, KEL_MD5_DIGESTLENGTH,
     digest_with<kel_md5_t, kel_md5_init, kel_md5_update, kel_md5_final>},
    {"sha1", "hmac-sha1", KEL_SHA1_BLOCK_LENGTH, KEL_SHA1_DIGESTLENGTH,
     digest_with<kel_sha1_t, kel_sha1_init, kel_sha1_update, kel_sha1_final>},
    {"sha224", "hmac-sha224", KEL_SHA224_BLOCK_LENGTH, KEL_SHA224_DIGESTLENGTH,
     digest_with<kel_sha224_t, kel_sha224_init, kel_sha224_update, kel_sha224_final>},
    {"sha256", "hmac-sha256", KEL_SHA256_BLOCK_LENGTH, KEL_SHA256_DIGESTLENGTH,
     digest_with<kel_sha256_t, kel_sha256_init, kel_sha256_update, kel_sha256_final>},
    {"sha384", "hmac-sha384", KEL_SHA384_BLOCK_LENGTH, KEL_SHA384_DIGESTLENGTH,
     digest_with<kel_sha384_t, kel_sha384_init, kel_sha384_update, kel_sha384_final>},
    {"sha512", "hmac-sha512", KEL_SHA512_BLOCK_LENGTH, KEL_SHA512_DIGESTLENGTH,
     digest_with<kel_sha512_t, kel_sha512_init, kel_sha512_update, kel_sha512_final>},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage:\t%s algorithm secret\n", argv[0]);
    std::fprintf(stderr, "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n");
    return 1;
  }

  unsigned char secret[1024];
  kel_buffer_t buf;
  kel__buffer_init(&buf, secret, sizeof(secret));
  kel_result_t result = kel_base64_decodestring(argv[2], &buf);
  if (result != KEL_R_SUCCESS) {
    std::fprintf(stderr, "error: %s\n", kel_result_totext(result));
    return 1;
  }
  kel_region_t r;
  kel__buffer_usedregion(&buf, &r);

  // The match ignores case and takes either name, so "SHA256" and "hmac-sha256" pick the same row.
  // No name occurs twice, so running on after a match changes nothing.
  const Algorithm *alg = nullptr;
  for (const auto &a : algorithms)
    if (strcasecmp(argv[1], a.name) == 0 || strcasecmp(argv[1], a.hmacname) == 0) alg = &a;
  if (alg == nullptr) {
    std::fprintf(stderr, "unknown hmac/digest algorithm: %s\n", argv[1]);
    return 1;
  }
  // An empty key signs nothing a peer could not sign too; the server
  // refuses one.
  if (r.length == 0) {
    std::fprintf(stderr, "error: the secret is empty\n");
    return 1;
  }

  // Sized for SHA-512, the longest digest in the table, so any row's output fits.
  unsigned char digest[KEL_SHA512_DIGESTLENGTH];
  // A key of exactly one block stays as it is. With SHA-256, 64 bytes are kept, while 65 bytes
  // become a 32-byte digest.
  if (r.length > alg->blocklength) {
    alg->digest(r.base, r.length, digest);
    r.base = digest;
    r.length = alg->digestlength;
  }

  // The key is now at most 128 bytes, the largest block, which makes at most 172 base64
  // characters.
  char text[1365];
  kel_buffer_t out;
  kel__buffer_init(&out, text, sizeof(text));
  result = kel_base64_totext(&r, -1, "", &out);
  // r points into one of these two arrays, so clearing them has to wait until the encoding has
  // read it.
  std::memset(secret, 0, sizeof(secret));
  std::memset(digest, 0, sizeof(digest));
  if (result != KEL_R_SUCCESS) {
    std::fprintf(stderr, "error: %s\n", kel_result_totext(result));
    return 1;
  }
  // The length comes from the buffer, so text needs no terminating null.
  std::printf("%.*s\n", static_cast<int>(kel__buffer_usedlength(&out)), text);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
