// Key statements into TSIG key rings (see kestrel/tsigconf.h).
#include <kestrel/tsigconf.h>

#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tsig.h>

#include <kestrel/config.h>

namespace {

// The decoded secret, wiped when it goes.
struct Secret {
  // Must not be resized once decoding begins, since the buffer in add_key points straight into
  // this storage.
  std::vector<unsigned char> bytes;
  ~Secret() {
    // A vector frees its memory without clearing it, so the bytes are overwritten first, on
    // whichever path add_key returns.
    if (!bytes.empty()) kel_safe_memwipe(bytes.data(), bytes.size());
  }
};

// Turns one key statement into a TSIG key held by ring. Name, algorithm and secret are all checked
// before the key is created, so a failure in any of them leaves the ring as it was.
kel_result_t add_key(const cfg_obj_t *key, dns_tsig_keyring_t *ring, kel_mem_t *mctx) {
  const char *keyname = cfg_obj_asstring(cfg_map_getname(key));
  const cfg_obj_t *algobj = nullptr;
  const cfg_obj_t *secretobj = nullptr;
  (void)cfg_map_get(key, "algorithm", &algobj);
  (void)cfg_map_get(key, "secret", &secretobj);
  // Both lookups above ignore their result and rely on the pointer staying null when the option is
  // absent. A statement lacking either one fails this assertion, so it has to be turned down
  // before it gets here.
  INSIST(algobj != nullptr && secretobj != nullptr);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  kel_result_t result = dns_name_fromstring(name, keyname, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;

  const char *algtext = cfg_obj_asstring(algobj);
  const dns_name_t *alg = nullptr;
  std::uint16_t bits = 0;
  if (ns_config_getkeyalgorithm(algtext, &alg, &bits) != KEL_R_SUCCESS) {
    cfg_obj_log(algobj, ns_g_lctx, KEL_LOG_ERROR, "key '%s': has a unsupported algorithm '%s'",
                keyname, algtext);
    return DNS_R_BADALG;
  }

  const char *secrettext = cfg_obj_asstring(secretobj);
  Secret secret;
  // Four base64 characters carry at most three bytes: a 24-character secret gets 24 * 3 / 4 + 1 =
  // 19 bytes, enough for its 18. The extra one keeps the array from being empty when the text is.
  secret.bytes.resize(std::strlen(secrettext) * 3 / 4 + 1);
  kel_buffer_t b;
  kel_buffer_init(&b, secret.bytes.data(), static_cast<unsigned int>(secret.bytes.size()));
  result = kel_base64_decodestring(secrettext, &b);
  if (result != KEL_R_SUCCESS) return result;
  // Anyone who knows the name could sign with a key of no secret.
  if (kel_buffer_usedlength(&b) == 0) {
    cfg_obj_log(secretobj, ns_g_lctx, KEL_LOG_ERROR, "key '%s': the secret is empty", keyname);
    return KEL_R_FAILURE;
  }

  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_tsigkey_t *tsigkey = nullptr;
  result = dns_tsigkey_create(name, alg, secret.bytes.data(),
                              static_cast<int>(kel_buffer_usedlength(&b)), false, nullptr, now,
                              now, mctx, ring, &tsigkey);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_tsigkey_setdigestbits(tsigkey, bits);
  // Drops the local reference, whether or not the digest bits were accepted; the ring keeps the
  // key.
  dns_tsigkey_detach(&tsigkey);
  return result;
}

kel_result_t add_initial_keys(const cfg_obj_t *keylist, dns_tsig_keyring_t *ring,
                              kel_mem_t *mctx) {
  for (const cfg_listelt_t *e = cfg_list_first(keylist); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *key = cfg_listelt_value(e);
    kel_result_t result = add_key(key, ring, mctx);
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(key, ns_g_lctx, KEL_LOG_ERROR, "configuring key '%s': %s",
                  cfg_obj_asstring(cfg_map_getname(key)), kel_result_totext(result));
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

}  // namespace

// Puts the keys of config and then those of the view's options into one ring. The first bad key
// discards the whole ring, and *ringp is set only on success.
kel_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                       kel_mem_t *mctx, dns_tsig_keyring_t **ringp) {
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  const cfg_obj_t *maps[2] = {config, vconfig != nullptr ? cfg_tuple_get(vconfig, "options")
                                                         : nullptr};
  dns_tsig_keyring_t *ring = nullptr;
  kel_result_t result = dns_tsigkeyring_create(mctx, &ring);
  if (result != KEL_R_SUCCESS) return result;
  for (const cfg_obj_t *map : maps) {
    if (map == nullptr) continue;
    const cfg_obj_t *keylist = nullptr;
    if (cfg_map_get(map, "key", &keylist) != KEL_R_SUCCESS) continue;
    result = add_initial_keys(keylist, ring, mctx);
    if (result != KEL_R_SUCCESS) {
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  *ringp = ring;
  return KEL_R_SUCCESS;
}
