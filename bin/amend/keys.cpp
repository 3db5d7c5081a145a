// The keys that sign updates: a TSIG key from -y, from a key clause file
// (-k or the session key of -l), from a key pair (-k) or from the "key"
// command, and a SIG(0) key from a key pair of any other algorithm.
//
// No message names a secret: they name the key or its file.  Decoded
// secrets are wiped once the key holds them.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/parse.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include "amend.h"

namespace {

struct hmac_alg {
  const char *name;
  const dns_name_t *const *alg;
  unsigned int dstalg;
  std::uint16_t maxbits;
};

const hmac_alg hmacs[] = {
    {"hmac-md5", &dns_tsig_hmacmd5_name, 157, 128},
    {"hmac-sha1", &dns_tsig_hmacsha1_name, 161, 160},
    {"hmac-sha224", &dns_tsig_hmacsha224_name, 162, 224},
    {"hmac-sha256", &dns_tsig_hmacsha256_name, 163, 256},
    {"hmac-sha384", &dns_tsig_hmacsha384_name, 164, 384},
    {"hmac-sha512", &dns_tsig_hmacsha512_name, 165, 512},
};

constexpr std::size_t MAX_ALGTEXT = 19;

// The algorithm of a name like "hmac-sha256" or "hmac-sha256-128"; the
// digest bits of the suffix, rounded up to whole bytes, or 0.
std::uint16_t parse_hmac(const dns_name_t **alg, const char *text, std::size_t len) {
  if (len > MAX_ALGTEXT) fatal("unknown key type '%.*s'", static_cast<int>(len), text);
  char buf[MAX_ALGTEXT + 1];
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  for (const hmac_alg &h : hmacs) {
    std::size_t n = std::strlen(h.name);
    if (strcasecmp(buf, h.name) == 0) {
      *alg = *h.alg;
      return 0;
    }
    if (strncasecmp(buf, h.name, n) == 0 && buf[n] == '-') {
      *alg = *h.alg;
      std::uint16_t bits = 0;
      if (kel_parse_uint16(&bits, buf + n + 1, 10) != KEL_R_SUCCESS || bits > h.maxbits)
        fatal("digest-bits out of range [0..%u]", h.maxbits);
      return static_cast<std::uint16_t>((bits + 7) & ~0x7U);
    }
  }
  fatal("unknown key type '%s'", buf);
}

bool name_fromtext(const std::string &text, dns_name_t *name) {
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
  return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) == KEL_R_SUCCESS;
}

// Decodes the secret and makes the TSIG key; on failure the message names
// `label` and no key is made.
bool make_tsigkey(const char *label, const dns_name_t *keyname, const dns_name_t *alg,
                  std::uint16_t bits, const char *secretstr) {
  std::vector<unsigned char> secret(std::strlen(secretstr) * 3 / 4);
  kel_buffer_t sb;
  kel_buffer_init(&sb, secret.data(), static_cast<unsigned int>(secret.size()));
  kel_result_t result = kel_base64_decodestring(secretstr, &sb);
  if (result != KEL_R_SUCCESS) {
    kel_safe_memwipe(secret.data(), secret.size());
    std::fprintf(stderr, "could not create key from %s: %s\n", label, kel_result_totext(result));
    return false;
  }
  if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
  debug("keycreate");
  result = dns_tsigkey_create(keyname, alg, secret.data(),
                              static_cast<int>(kel_buffer_usedlength(&sb)), false, nullptr, 0,
                              0, mctx, nullptr, &tsigkey);
  kel_safe_memwipe(secret.data(), secret.size());
  if (result != KEL_R_SUCCESS) {
    std::fprintf(stderr, "could not create key from %s: %s\n", label, kel_result_totext(result));
    return false;
  }
  // A MAC cut below what any verifier accepts (half the digest, at least
  // ten bytes) would only be refused by the server: the library refuses
  // such a key, and so no key is made, as for any key it refuses.
  if (bits != 0) result = dns_tsigkey_setdigestbits(tsigkey, bits);
  if (result != KEL_R_SUCCESS) {
    dns_tsigkey_detach(&tsigkey);
    std::fprintf(stderr, "could not create key from %s: %s\n", label, kel_result_totext(result));
    return false;
  }
  return true;
}

int basenamelen(const char *file) {
  std::size_t len = std::strlen(file);
  if (len > 1 && file[len - 1] == '.')
    len -= 1;
  else if (len > 8 && std::strcmp(file + len - 8, ".private") == 0)
    len -= 8;
  else if (len >= 5 && std::strcmp(file + len - 4, ".key") == 0)
    len -= 4;
  return static_cast<int>(len);
}

}  // namespace

void setup_keystr() {
  debug("Creating key...");
  const char *colon = std::strchr(keystr, ':');
  if (colon == nullptr || colon == keystr || colon[1] == '\0')
    fatal("key option must specify [hmac:]keyname:secret");
  const char *second = std::strchr(colon + 1, ':');
  const dns_name_t *alg = dns_tsig_hmacmd5_name;
  std::uint16_t bits = 0;
  std::string name;
  const char *secretstr;
  if (second != nullptr) {
    if (second == colon + 1 || second[1] == '\0')
      fatal("key option must specify [hmac:]keyname:secret");
    bits = parse_hmac(&alg, keystr, static_cast<std::size_t>(colon - keystr));
    name.assign(colon + 1, second);
    secretstr = second + 1;
  } else {
    name.assign(keystr, static_cast<std::size_t>(colon - keystr));
    secretstr = colon + 1;
  }
  // The messages name the key by what came before its secret.
  std::string label(keystr, static_cast<std::size_t>(secretstr - 1 - keystr));

  debug("namefromtext");
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  kel_buffer_t b;
  kel_buffer_init(&b, name.data(), static_cast<unsigned int>(name.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(name.size()));
  check_result(dns_name_fromtext(keyname, &b, dns_rootname, 0, nullptr), "dns_name_fromtext");
  (void)make_tsigkey(label.c_str(), keyname, alg, bits, secretstr);
}

kel_result_t read_sessionkey() {
  if (!kel_file_exists(keyfile)) return KEL_R_FILENOTFOUND;
  cfg_parser_t *pctx = nullptr;
  kel_result_t result = cfg_parser_create(mctx, lctx, &pctx);
  if (result != KEL_R_SUCCESS) return result;
  cfg_obj_t *file = nullptr;
  result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &file);
  const cfg_obj_t *key = nullptr;
  if (result == KEL_R_SUCCESS) result = cfg_map_get(file, "key", &key);
  if (result == KEL_R_SUCCESS) {
    const cfg_obj_t *secretobj = nullptr, *algobj = nullptr;
    (void)cfg_map_get(key, "secret", &secretobj);
    (void)cfg_map_get(key, "algorithm", &algobj);
    if (secretobj == nullptr || algobj == nullptr) fatal("key must have algorithm and secret");
    std::string text = std::string(cfg_obj_asstring(algobj)) + ":" +
                       cfg_obj_asstring(cfg_map_getname(key)) + ":" +
                       cfg_obj_asstring(secretobj);
    keystr = text.data();
    setup_keystr();
    keystr = nullptr;
    kel_safe_memwipe(text.data(), text.size());
  }
  if (file != nullptr) cfg_obj_destroy(pctx, &file);
  cfg_parser_destroy(&pctx);
  return result;
}

void setup_keyfile() {
  debug("Creating key...");
  if (sig0key != nullptr) dst_key_free(&sig0key);
  dst_key_t *dstkey = nullptr;
  kel_result_t result =
      dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dstkey);
  if (result != KEL_R_SUCCESS) {
    result = read_sessionkey();
    if (result == KEL_R_SUCCESS) return;
    std::fprintf(stderr, "could not read key from %.*s.{private,key}: %s\n",
                 basenamelen(keyfile), keyfile, kel_result_totext(result));
    return;
  }
  const dns_name_t *alg = nullptr;
  for (const hmac_alg &h : hmacs)
    if (h.dstalg == dst_key_alg(dstkey)) alg = *h.alg;
  if (alg == nullptr) {
    sig0key = dstkey;
    return;
  }
  result = dns_tsigkey_createfromkey(dst_key_name(dstkey), alg, dstkey, false, nullptr, 0, 0,
                                     mctx, nullptr, &tsigkey);
  if (result != KEL_R_SUCCESS)
    std::fprintf(stderr, "could not create key from %s: %s\n", keyfile,
                 kel_result_totext(result));
  dst_key_free(&dstkey);
}

cmd_status evaluate_key(char *cmdline) {
  char *namestr = nsu_strsep(&cmdline, WORD_DELIMS);
  if (namestr == nullptr || *namestr == '\0') {
    std::fprintf(stderr, "could not read key name\n");
    return cmd_status::syntax;
  }
  const dns_name_t *alg = dns_tsig_hmacmd5_name;
  std::uint16_t bits = 0;
  char *colon = std::strchr(namestr, ':');
  if (colon != nullptr) {
    bits = parse_hmac(&alg, namestr, static_cast<std::size_t>(colon - namestr));
    namestr = colon + 1;
  }
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  if (!name_fromtext(namestr, keyname)) {
    std::fprintf(stderr, "could not parse key name\n");
    return cmd_status::syntax;
  }
  char *secretstr = nsu_strsep(&cmdline, "\r\n");
  if (secretstr == nullptr || *secretstr == '\0') {
    std::fprintf(stderr, "could not read key secret\n");
    return cmd_status::syntax;
  }
  // A secret that does not decode leaves the previous key in place; a key
  // the library refuses leaves none.
  if (!make_tsigkey(namestr, keyname, alg, bits, secretstr)) return cmd_status::syntax;
  return cmd_status::more;
}
