// The session key (see kestrel/sessionkey.h).
#include <kestrel/sessionkey.h>

#include <cstdio>
#include <cstring>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tsig.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/os.h>

namespace {

// The key clause: the one layout in which every program writes a key.
constexpr const char *kKeyClause = "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%s\";\n};\n";

// Secret bytes and their text, wiped when they go.
struct Secret {
  // The longest HMAC digest, SHA-512, fills all 64 bytes; its base64 form takes 88 characters,
  // which fits the 127 that text can hold besides the final NUL.
  unsigned char bytes[64] = {};
  char text[128] = {};
  ~Secret() {
    kel_safe_memwipe(bytes, sizeof(bytes));
    kel_safe_memwipe(text, sizeof(text));
  }
};

// Writes the clause through a file pointer that ends in exactly one of two ways, commit or abort.
// A failed create is reported as KEL_R_NOPERM whatever its cause. An error here makes
// generate_session_key drop the key it has just built, so no key is kept whose file could not be
// written.
kel_result_t write_key_file(const char *path, const char *keynametext, const char *algtext,
                            const char *secret) {
  FILE *fp = nullptr;
  if (ns_os_safecreate(path, &fp) != KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_ERROR, "could not create %s", path);
    return KEL_R_NOPERM;
  }
  // Output is buffered, so success here does not prove that the clause reached the disk; the
  // result of the commit below decides that.
  if (std::fprintf(fp, kKeyClause, keynametext, algtext, secret) < 0) {
    kel_file_safeabort(&fp);
    ns_log_server(KEL_LOG_ERROR, "could not write %s", path);
    return KEL_R_IOERROR;
  }
  // A full disk or a failing device shows here: nothing half written
  // stays behind, and the daemon goes on without the key.
  kel_result_t result = kel_file_safecommit(&fp);
  if (result != KEL_R_SUCCESS)
    ns_log_server(KEL_LOG_ERROR, "could not write %s: %s", path, kel_result_totext(result));
  return result;
}

// Each step runs only if the one before it succeeded, so the result logged at the end is that of
// the first failure. On failure *keyp is left as it was and a key already created is released. The
// server's other session fields are not touched here: the caller has to clear them.
kel_result_t generate_session_key(const char *path, const char *keynametext,
                                  const dns_name_t *keyname, const char *algtext,
                                  const dns_name_t *algname, unsigned int alg,
                                  std::uint16_t bits, kel_mem_t *mctx, dns_tsigkey_t **keyp) {
  ns_log_server(KEL_LOG_INFO, "generating session key for dynamic DNS");

  // The secret always has the digest's full size: a truncation suffix
  // only cuts the MAC, so hmac-sha256-128 still gets 256 random bits.
  Secret secret;
  // For hmac-sha256 this is 32 bytes, which become 44 characters of base64.
  unsigned int length = dns_tsig_digestlength(alg);
  kel_random_buf(secret.bytes, length);
  kel_region_t region = {secret.bytes, length};
  kel_buffer_t text;
  // One byte is held back from the encoder. As the array starts out zeroed, that byte stays NUL
  // and the text can be passed on as a C string.
  kel_buffer_init(&text, secret.text, sizeof(secret.text) - 1);
  kel_result_t result = kel_base64_totext(&region, -1, nullptr, &text);

  dns_tsigkey_t *key = nullptr;
  if (result == KEL_R_SUCCESS) {
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    result = dns_tsigkey_create(keyname, algname, secret.bytes, static_cast<int>(length), false,
                                nullptr, now, now, mctx, nullptr, &key);
  }
  if (result == KEL_R_SUCCESS) result = dns_tsigkey_setdigestbits(key, bits);
  // The file comes last, so a client cannot find a secret in it for which no key could be created.
  if (result == KEL_R_SUCCESS) result = write_key_file(path, keynametext, algtext, secret.text);
  if (result != KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_ERROR, "failed to generate session key for dynamic DNS: %s",
                  kel_result_totext(result));
    if (key != nullptr) dns_tsigkey_detach(&key);
    return result;
  }
  *keyp = key;
  return KEL_R_SUCCESS;
}

// The lookup result can be dropped because obj stays null when the option is set in none of the
// maps; callers take null as the sign to use their default.
const cfg_obj_t *option(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  (void)ns_config_get(maps, name, &obj);
  return obj;
}

}  // namespace

// Name and algorithm are checked before anything in the server changes, so an error in either
// leaves the current key and its file in use. Once the old key has been cleaned up there is no way
// back: a later failure leaves the server without a session key.
kel_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server,
                                   kel_mem_t *mctx) {
  // Three cases: an absent option keeps this default path, a string replaces it, and a void value
  // makes keyfile null, which turns the session key off.
  const char *keyfile = ns_g_defaultsessionkeyfile;
  if (const cfg_obj_t *obj = option(maps, "session-keyfile"); obj != nullptr)
    keyfile = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);

  const cfg_obj_t *nameobj = option(maps, "session-keyname");
  const char *keynametext = nameobj != nullptr ? cfg_obj_asstring(nameobj) : "local-ddns";
  dns_fixedname_t fname;
  dns_name_t *keyname = dns_fixedname_initname(&fname);
  kel_result_t result = dns_name_fromstring(keyname, keynametext, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;

  const cfg_obj_t *algobj = option(maps, "session-keyalg");
  const char *algtext = algobj != nullptr ? cfg_obj_asstring(algobj) : "hmac-sha256";
  const dns_name_t *algname = nullptr;
  unsigned int alg = 0;
  std::uint16_t bits = 0;
  result = ns_config_getkeyalgorithm2(algtext, &algname, &alg, &bits);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(algobj, ns_g_lctx, KEL_LOG_ERROR,
                "session-keyalg: unsupported or unknown algorithm '%s'%s", algtext,
                server->sessionkey != nullptr ? " (keeping current key)" : "");
    return result;
  }

  // Switching the key off also deletes the file of the key in use. Name and algorithm have been
  // checked by now, so a bad value in them is an error even when no key is wanted.
  if (keyfile == nullptr) {
    if (server->sessionkey != nullptr) cleanup_session_key(server, mctx);
    return KEL_R_SUCCESS;
  }
  // A non-null sessionkey implies that the file path and the name are set too: they are stored
  // before the key is generated and cleared together with it. The comparison below relies on this.
  if (server->sessionkey != nullptr) {
    // Unchanged settings keep the key and its file: an update client
    // that read the file before the reload goes on working.
    if (std::strcmp(keyfile, server->session_keyfile) == 0 &&
        dns_name_equal(keyname, server->session_keyname) && alg == server->session_keyalg &&
        bits == server->session_keybits)
      return KEL_R_SUCCESS;
    // One differing setting is enough to replace the key, even if only the digest bits changed.
    // The old file has to go before the new one is written, since both may have the same path.
    cleanup_session_key(server, mctx);
  }

  server->session_keyfile = kel_mem_strdup(mctx, keyfile);
  server->session_keyname = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
  dns_name_init(server->session_keyname, nullptr);
  result = dns_name_dup(keyname, mctx, server->session_keyname);
  if (result != KEL_R_SUCCESS) {
    // The failed copy left no name data to release, so only the structure is returned. The null
    // pointer keeps the cleanup below from releasing it a second time.
    kel_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
    server->session_keyname = nullptr;
    cleanup_session_key(server, mctx);
    return result;
  }
  server->session_keyalg = alg;
  server->session_keybits = bits;
  // Path and name are already stored in the server, so the cleanup after a failure can find and
  // release them.
  result = generate_session_key(keyfile, keynametext, keyname, algtext, algname, alg, bits,
                                mctx, &server->sessionkey);
  if (result != KEL_R_SUCCESS) cleanup_session_key(server, mctx);
  return result;
}

// Releases whatever part of the session key state is set and resets the rest, so it works after a
// half-finished configuration and may be called twice. mctx must be the context the path and name
// were allocated from. A file that cannot be removed is ignored.
void cleanup_session_key(ns_server_t *server, kel_mem_t *mctx) {
  if (server->session_keyfile != nullptr) {
    (void)kel_file_remove(server->session_keyfile);
    kel_mem_free(mctx, server->session_keyfile);
    server->session_keyfile = nullptr;
  }
  if (server->session_keyname != nullptr) {
    // Only a name that owns its data carries this flag; the structure itself is returned in either
    // case.
    if ((server->session_keyname->attributes & DNS_NAMEATTR_DYNAMIC) != 0)
      dns_name_free(server->session_keyname, mctx);
    kel_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
    server->session_keyname = nullptr;
  }
  if (server->sessionkey != nullptr) dns_tsigkey_detach(&server->sessionkey);
  server->session_keyalg = 0;
  server->session_keybits = 0;
}
