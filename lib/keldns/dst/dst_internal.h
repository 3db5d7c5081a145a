// Inside the key library: the key object and the per-algorithm crypto.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <kel/types.h>

#include <dns/name.h>

#include <dst/dst.h>

inline constexpr std::uint32_t DST_KEY_MAGIC = 0x4453544bU;  // "DSTK"

using dst_bytes = std::vector<unsigned char>;

enum class dst_family { none, rsa, dsa, dh, ecdsa, hmac };

struct dst_ectable;

struct dst_key {
  std::uint32_t magic = DST_KEY_MAGIC;
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  dns_name_t name;
  unsigned int alg = 0;
  std::uint32_t flags = 0;
  unsigned int proto = 0;
  dns_rdataclass_t rdclass = 0;
  unsigned int size = 0;  // bits
  std::uint16_t id = 0;
  std::uint16_t rid = 0;
  std::uint16_t bits = 0;  // HMAC digest bits
  dns_ttl_t ttl = 0;
  // Public material in DNSKEY key-data form (empty for HMAC and null keys).
  dst_bytes pubdata;
  EVP_PKEY *pkey = nullptr;
  bool priv = false;
  dst_bytes secret;  // HMAC
  bool external = false;
  // Read from a .key file holding a KEY record: written back as one.
  bool keyrecord = false;
  // A key held in a token: its engine and label (the .private records
  // them in place of the material).
  std::string engine;
  std::string label;
  int fmt_major = DST_MAJOR_VERSION;
  int fmt_minor = DST_MINOR_VERSION;
  kel_stdtime_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  // ECDSA P-256: checks made so far, and the table of the key's point
  // made once there were many (ectable.cpp).
  std::atomic<unsigned int> ecuses{0};
  std::atomic<dst_ectable *> ectable{nullptr};
};

inline bool dst_key_valid(const dst_key_t *k) { return k != nullptr && k->magic == DST_KEY_MAGIC; }

dst_family dst__family(unsigned int alg);
// Digest of the signature algorithm (NULL for none).
const EVP_MD *dst__md(unsigned int alg);
const char *dst__hmacname(unsigned int alg);
unsigned int dst__hmacsize(unsigned int alg);

// A new key object with name copied; no material.
dst_key_t *dst__key_new(const dns_name_t *name, unsigned int alg, unsigned int flags,
                        unsigned int proto, dns_rdataclass_t rdclass, kel_mem_t *mctx);
void dst__key_destroy(dst_key_t *key);
// Computes id, rid and size from pubdata (and secret for HMAC).
void dst__key_computeid(dst_key_t *key);

// Public key data (DNSKEY form) -> pkey.  DST_R_INVALIDPUBLICKEY on bad data.
kel_result_t dst__pub_fromdns(dst_key_t *key, const unsigned char *data, unsigned int len);
// pkey -> pubdata.
kel_result_t dst__pub_todns(dst_key_t *key);
kel_result_t dst__generate(dst_key_t *key, unsigned int bits, unsigned int param,
                           dst_progress_t callback);

// Private-file fields: tag and value bytes, in file order.
struct dst_field {
  std::string tag;
  dst_bytes value;
};
kel_result_t dst__priv_tofields(const dst_key_t *key, std::vector<dst_field> *fields);
// Builds pkey (or secret) from the fields; the public part must match the
// key's pubdata when that is set.
kel_result_t dst__priv_fromfields(dst_key_t *key, const std::vector<dst_field> &fields);

// Making a table costs about as much as 350 ordinary checks: a key gets
// one once it has checked this many signatures, so a key that checks a
// handful never pays for it; and at most this many keys hold one at a time.
inline constexpr unsigned int DST_ECTABLE_AFTER = 1024;
inline constexpr unsigned int DST_ECTABLE_MAX = 64;

// ECDSA P-256 check of r|s over the digest through the key's table
// (ectable.cpp).  False when the key has no table yet or the check could
// not be made: the caller checks the ordinary way.  Otherwise *result is
// KEL_R_SUCCESS or DST_R_VERIFYFAILURE.  free takes NULL.
bool dst__ectable_verify(dst_key_t *key, const unsigned char *dig, unsigned int diglen,
                         const unsigned char *rs, unsigned int rslen, kel_result_t *result);
void dst__ectable_free(dst_ectable *table);

bool dst__pkey_equal(const dst_key_t *a, const dst_key_t *b, bool priv);

const char *dst__algname(unsigned int alg);

void dst__wipe(dst_bytes &b);

// Keys in tokens (engine.cpp).  init loads and initialises the named
// engine once per process (DST_R_NOENGINE when it cannot be had);
// shutdown lets every engine go.
kel_result_t dst__engine_init(const char *name);
void dst__engine_shutdown();
// The engine name and key part of a label ("<engine>:<key>", or the key
// alone with engine given); DST_R_PININLABEL for a label carrying a PIN.
kel_result_t dst__label_split(const char *engine, const char *label, std::string *enginename,
                              std::string *keypart);
// Fetches the token key into key (its alg set; its pubdata, when set
// from a .key file, must be the token key's): pkey, pubdata, size, engine
// and label.  KEL_R_NOTFOUND when the token has no such key,
// DST_R_BADKEYTYPE when it is not of the key's algorithm.
kel_result_t dst__engine_loadkey(dst_key_t *key, const char *engine, const char *label,
                                 const char *pin);
