/*
 * Turns an algorithm and a bit count into a random base64 secret, and wraps such a secret in a key
 * clause on disk. The lookups share one constant table, which also limits the sizes that may be
 * generated. generate_key sets up entropy, library and key in that order, exports the raw bytes to
 * a local buffer and encodes them into the caller's buffer; write_key_file then reads that buffer
 * without changing it, so one secret can go to several files. Failures end in fatal, so neither
 * has an error return.
 */
#include "keygen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include <kel/buffer.h>
#include <kel/base64.h>
#include <kel/entropy.h>
#include <kel/file.h>
#include <kel/result.h>

#include <dns/enumclass.h>
#include <dns/name.h>
#include <dst/dst.h>

#include "unix/os.h"
#include "util.h"

namespace {

struct hmac_alg {
  unsigned int number;
  const char *name;
  int bits;     // default size
  int maxbits;  // largest size generate_key accepts
};

// The largest maxbits, 1024, is 128 bytes and fills KEY_RAWSIZE exactly; raising a maximum means
// raising that constant too.
constexpr hmac_alg hmac_algs[] = {
    {DST_ALG_HMACMD5, "hmac-md5", 128, 512},
    {DST_ALG_HMACSHA1, "hmac-sha1", 160, 512},
    {DST_ALG_HMACSHA224, "hmac-sha224", 224, 512},
    {DST_ALG_HMACSHA256, "hmac-sha256", 256, 512},
    {DST_ALG_HMACSHA384, "hmac-sha384", 384, 1024},
    {DST_ALG_HMACSHA512, "hmac-sha512", 512, 1024},
};

// Only the low byte counts: 257 finds the entry numbered 1, if there is one.
const hmac_alg *find_alg(unsigned int alg) {
  alg &= 0xff;
  for (const auto &a : hmac_algs) {
    if (a.number == alg) return &a;
  }
  return nullptr;
}

// The raw secret never outlives generate_key.
constexpr unsigned int KEY_RAWSIZE = 128;

}  // namespace

const char *alg_totext(unsigned int alg) {
  const hmac_alg *a = find_alg(alg);
  return a != nullptr ? a->name : "(unknown)";
}

unsigned int alg_fromtext(const char *name) {
  for (const auto &a : hmac_algs) {
    if (std::strcmp(name, a.name) == 0) return a.number;
  }
  return 0;
}

int alg_bits(unsigned int alg) {
  const hmac_alg *a = find_alg(alg);
  return a != nullptr ? a->bits : 0;
}

void generate_key(kel_mem_t *mctx, const char *randomfile, unsigned int alg, int keysize,
                  kel_buffer_t *key_txtbuffer) {
  const hmac_alg *a = find_alg(alg);
  if (a == nullptr) fatal("unsupported algorithm %d\n", static_cast<int>(alg));
  if (keysize < 1 || keysize > a->maxbits) {
    fatal("keysize %d out of range (must be 1-%d)\n", keysize, a->maxbits);
  }

  kel_entropy_t *ectx = nullptr;
  kel_result_t result = kel_entropy_create(mctx, &ectx);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "create entropy context", kel_result_totext(result));
  }
  notify("%s", "create entropy context");

  int entropy_flags = KEL_ENTROPY_KEYBOARDMAYBE;
  // The word "keyboard" is a request, not a path, so it is turned into a flag and never opened as
  // a file.
  if (randomfile != nullptr && std::strcmp(randomfile, "keyboard") == 0) {
    randomfile = nullptr;
    entropy_flags = KEL_ENTROPY_KEYBOARDYES;
  }
  kel_entropysource_t *entropy_source = nullptr;
  result = kel_entropy_usebestsource(ectx, &entropy_source, randomfile, entropy_flags);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "start entropy source", kel_result_totext(result));
  }
  notify("%s", "start entropy source");

  result = dst_lib_init(mctx, ectx, KEL_ENTROPY_BLOCKING | KEL_ENTROPY_GOODONLY);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "initialize dst library", kel_result_totext(result));
  }
  notify("%s", "initialize dst library");

  dst_key_t *key = nullptr;
  // The root name is only a placeholder owner, since just the secret is exported; the name in the
  // key clause comes from write_key_file's caller.
  result = dst_key_generate(dns_rootname, a->number, static_cast<unsigned int>(keysize), 0, 0,
                            255, dns_rdataclass_in, mctx, &key);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "generate key", kel_result_totext(result));
  }
  notify("%s", "generate key");

  unsigned char key_rawsecret[KEY_RAWSIZE];
  kel_buffer_t key_rawbuffer;
  kel_buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
  result = dst_key_tobuffer(key, &key_rawbuffer);
  if (result != KEL_R_SUCCESS) {
    // fatal does not return, so the stack copy has to be wiped first.
    OPENSSL_cleanse(key_rawsecret, sizeof(key_rawsecret));
    fatal("%s: %s", "dump key to buffer", kel_result_totext(result));
  }
  notify("%s", "dump key to buffer");

  // A 128-bit key gives 16 raw bytes and so 24 base64 characters.
  kel_region_t key_rawregion;
  kel_buffer_usedregion(&key_rawbuffer, &key_rawregion);
  result = kel_base64_totext(&key_rawregion, -1, "", key_txtbuffer);
  // Wiped before result is examined, so success and failure are both covered.
  OPENSSL_cleanse(key_rawsecret, sizeof(key_rawsecret));
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "bsse64 encode secret", kel_result_totext(result));
  }
  notify("%s", "bsse64 encode secret");

  kel_entropy_destroysource(&entropy_source);
  dst_key_free(&key);
  kel_entropy_detach(&ectx);
  dst_lib_destroy();
}

void write_key_file(const char *keyfile, const char *user, const char *keyname,
                    kel_buffer_t *secret, unsigned int alg) {
  const char *algname = alg_totext(alg);
  FILE *fd = nullptr;
  kel_result_t result = kel_file_safecreate(keyfile, &fd);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "create keyfile", kel_result_totext(result));
  }
  notify("%s", "create keyfile");

  // The owner changes while the file is still empty and under its temporary name, so a failure
  // here leaves no secret behind.
  if (user != nullptr && set_user(fd, user) == -1) {
    kel_file_safeabort(&fd);
    fatal("unable to set file owner\n");
  }

  // The precision limits the secret to the used part of the buffer, so no terminating NUL is
  // needed.
  std::fprintf(fd, "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", keyname,
               algname, static_cast<int>(kel_buffer_usedlength(secret)),
               static_cast<const char *>(secret->base));
  // Flushing before the commit brings out a full disk while the file can still be dropped and an
  // existing keyfile kept.
  if (std::fflush(fd) != 0 || std::ferror(fd) != 0) {
    kel_file_safeabort(&fd);
    fatal("write to %s failed\n", keyfile);
  }
  result = kel_file_safecommit(&fd);
  if (result != KEL_R_SUCCESS) fatal("fclose(%s) failed\n", keyfile);
  std::fprintf(stderr, "wrote key file \"%s\"\n", keyfile);
}
