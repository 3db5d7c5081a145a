// TSIG (RFC 8945): HMAC keys, key rings, signing and verifying messages,
// including the multi-message TCP streams of zone transfers.
//
// Algorithms are identified by name (the dns_tsig_*_name objects, compared
// case-insensitively); each has a fixed number: 157 HMAC-MD5, 161
// HMAC-SHA1, 162 HMAC-SHA224, 163 HMAC-SHA256, 164 HMAC-SHA384, 165
// HMAC-SHA512.  The MAC is an HMAC (RFC 2104) over the base library's
// OpenSSL-backed kel/hmac.h: a secret longer than the digest's block size
// is hashed first, shorter ones are used as they are.
//
// Truncation (RFC 8945 §5.2.2.1): a key may send a MAC cut to its digest
// bits, at least max(80 bits, half the digest).  Decision (D16): bits that
// are not a multiple of 8 are sent with the unused low bits of the last
// byte cleared, and compared the same way.
//
// Keys are reference counted and may sit in key rings.  A ring maps a
// key name to its key under a reader/writer lock; generated (TKEY) keys
// past their expiry are dropped when looked up.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/magic.h>
#include <kel/refcount.h>
#include <kel/rwlock.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/types.h>

struct dns_tsigctx;
using dns_tsigctx_t = dns_tsigctx;

inline constexpr std::uint32_t DNS_TSIGKEY_MAGIC = KEL_MAGIC('T', 'S', 'I', 'G');
inline constexpr std::uint32_t DNS_TSIGKEYRING_MAGIC = KEL_MAGIC('T', 'K', 'R', 'g');
#define DNS_TSIGKEY_VALID(k) KEL_MAGIC_VALID(k, DNS_TSIGKEY_MAGIC)
#define DNS_TSIGKEYRING_VALID(r) KEL_MAGIC_VALID(r, DNS_TSIGKEYRING_MAGIC)

// Algorithm names: "hmac-md5.sig-alg.reg.int.", "hmac-sha1.", "hmac-sha224.",
// "hmac-sha256.", "hmac-sha384.", "hmac-sha512.", and "gss-tsig." (known by
// name only: keys of it cannot sign here).
extern const dns_name_t *dns_tsig_hmacmd5_name;
extern const dns_name_t *dns_tsig_hmacsha1_name;
extern const dns_name_t *dns_tsig_hmacsha224_name;
extern const dns_name_t *dns_tsig_hmacsha256_name;
extern const dns_name_t *dns_tsig_hmacsha384_name;
extern const dns_name_t *dns_tsig_hmacsha512_name;
extern const dns_name_t *dns_tsig_gssapi_name;

// Algorithm numbers (fixed).
enum : unsigned int {
  DNS_TSIG_HMACMD5 = 157,
  DNS_TSIG_HMACSHA1 = 161,
  DNS_TSIG_HMACSHA224 = 162,
  DNS_TSIG_HMACSHA256 = 163,
  DNS_TSIG_HMACSHA384 = 164,
  DNS_TSIG_HMACSHA512 = 165,
};

// Seconds of clock difference allowed (the fudge we send).
inline constexpr std::uint16_t DNS_TSIG_FUDGE = 300;

// The number of an algorithm name (0 when not an HMAC we know), its name
// object (NULL for other numbers), and the full digest size in bytes (0
// for unknown numbers).
unsigned int dns_tsig_algfromname(const dns_name_t *algorithm);
const dns_name_t *dns_tsig_algname(unsigned int alg);
unsigned int dns_tsig_digestlength(unsigned int alg);

struct dns_tsigkey {
  std::uint32_t magic;
  kel_mem_t *mctx;
  dns_name_t name;        // the key name (lower case; owned)
  dns_name_t *algorithm;  // one of the dns_tsig_*_name objects, or an owned copy
  dns_name_t *creator;    // TKEY keys: who negotiated it; else NULL
  bool generated;         // made by TKEY: identity is the creator
  kel_stdtime_t inception;
  kel_stdtime_t expire;
  unsigned int alg;          // algorithm number, 0 unknown
  unsigned char *secret;     // NULL for a key of an unknown algorithm
  unsigned int secretlen;
  unsigned int digestbits;   // truncation (0: the full digest, or key's bits)
  dst_key_t *key;            // the secret as a DST HMAC key (dst_key_setbits
                             // on it sets the truncation too); NULL for a
                             // name-only key
  dns_tsig_keyring_t *ring;  // the first ring it went into (the ring holds
                             // a reference on the key, not the other way)
  kel_refcount_t refs;
  bool deleted;              // taken out of its ring; lookups skip it
};

// Makes a key.  secret may be NULL with length 0 (a key that exists only
// to name itself in an error reply).  An algorithm we do not know with a
// secret gives DNS_R_BADALG; inception > expire gives KEL_R_RANGE.  With
// a ring the key is added to it (KEL_R_EXISTS when the name is taken) and
// *key (if not NULL) gets a reference of its own.  *key must be NULL.
kel_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                const unsigned char *secret, int length, bool generated,
                                const dns_name_t *creator, kel_stdtime_t inception,
                                kel_stdtime_t expire, kel_mem_t *mctx,
                                dns_tsig_keyring_t *ring, dns_tsigkey_t **key);
// The same from a DST HMAC key (its algorithm must match `algorithm`,
// else DNS_R_BADALG); the key is attached, and its bits
// (dst_key_setbits) give the truncation.
kel_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, bool generated,
                                       const dns_name_t *creator, kel_stdtime_t inception,
                                       kel_stdtime_t expire, kel_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **key);
void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp);
void dns_tsigkey_detach(dns_tsigkey_t **keyp);
// Marks the key deleted (lookups in any ring skip it) and takes it out
// of the ring it first went into; the last reference frees it.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key);
// Whom the key speaks for: the creator of a generated key, else its name.
const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key);
// MAC truncation in bits (multiples of 8 from max(80, half the digest) up
// to the digest size; 0 = full).  KEL_R_RANGE otherwise.
kel_result_t dns_tsigkey_setdigestbits(dns_tsigkey_t *key, unsigned int bits);
// The truncation in effect: digestbits, else the DST key's bits (0: none).
unsigned int dns_tsigkey_digestbits(const dns_tsigkey_t *key);
// The MAC length a signature with this key has, in bytes.
unsigned int dns_tsigkey_maclength(const dns_tsigkey_t *key);

// --- key rings --------------------------------------------------------------------------

struct dns_tsig_keyring {
  std::uint32_t magic;
  kel_mem_t *mctx;
  kel_rwlock_t lock;
  kel_refcount_t refs;
  unsigned int generated;     // TKEY keys in the ring
  unsigned int maxgenerated;  // the oldest ones go beyond this
  void *keys;                 // the index (private)
};

kel_result_t dns_tsigkeyring_create(kel_mem_t *mctx, dns_tsig_keyring_t **ringp);
void dns_tsigkeyring_attach(dns_tsig_keyring_t *source, dns_tsig_keyring_t **target);
void dns_tsigkeyring_detach(dns_tsig_keyring_t **ringp);
// Adds `key` under `name` (usually the key's own name); the ring takes a
// reference.  A key may sit in several rings (a session key in every
// view's).  KEL_R_EXISTS when the name is taken by a live key.
kel_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                 dns_tsigkey_t *key);
// The key of `name` whose algorithm is `algorithm` (NULL: any), attached
// to *key (NULL on entry).  KEL_R_NOTFOUND when absent, of another
// algorithm, deleted, or generated and expired (then dropped).
kel_result_t dns_tsigkeyring_find(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                  const dns_name_t *algorithm, dns_tsigkey_t **key);
// Takes the key of `name` out of the ring.  KEL_R_NOTFOUND when absent.
kel_result_t dns_tsigkeyring_delete(dns_tsig_keyring_t *ring, const dns_name_t *name);
// Calls fn for every key in canonical name order under the read lock
// (fn must not change the ring); the first non-success result of fn stops
// the walk and is returned.
using dns_tsigkeyring_walkfunc_t = kel_result_t (*)(void *arg, dns_tsigkey_t *key);
kel_result_t dns_tsigkeyring_walk(dns_tsig_keyring_t *ring, dns_tsigkeyring_walkfunc_t fn,
                                  void *arg);
// Removes generated keys whose name formats (dns_name_format) exactly as
// `text`, under the write lock; *count gets how many went.
kel_result_t dns_tsigkeyring_deletegenerated(dns_tsig_keyring_t *ring, const char *text,
                                             unsigned int *count);

// --- signing and verifying --------------------------------------------------------------

// Signs the rendered message (called by dns_message_renderend with the
// header written): builds the TSIG record into msg->tsig/tsigname from
// msg->tsigkey, msg->tsigstatus and, for replies, msg->querytsig.
// A tcp_continuation message is signed over the previous MAC and the
// timers only.  BADSIG/BADKEY (and any error with a key we cannot use)
// give an unsigned TSIG carrying the error; BADTIME a signed one with our
// time in the other data.
kel_result_t dns_tsig_sign(dns_message_t *msg);

// Verifies the TSIG of a parsed message against its wire form `source`
// (the used region, starting at the message's first byte).
// The key is msg->tsigkey when set (replies), else looked up in ring1
// then ring2.  Results: success; DNS_R_EXPECTEDTSIG (a reply to a signed
// request carries none, or a stream gave more than 99 unsigned messages);
// DNS_R_UNEXPECTEDTSIG (signed, but we expected no signature);
// DNS_R_TSIGVERIFYFAILURE with msg->tsigstatus BADKEY (no such key: a
// name-only key is then set so the reply names it), BADSIG, BADTIME or
// BADTRUNC (MAC shorter than max(10 bytes, half the digest) or than the
// key's truncation); DNS_R_TSIGERRORSET (a reply whose TSIG carries an
// error, msg->tsigstatus then holds it); DNS_R_FORMERR for malformed TSIG
// data; DNS_R_CLOCKSKEW when the request's time error was BADTIME.
// Unsigned continuation messages of a stream are absorbed into
// msg->tsigctx and give success.
kel_result_t dns_tsig_verify(kel_buffer_t *source, dns_message_t *msg,
                             dns_tsig_keyring_t *ring1, dns_tsig_keyring_t *ring2);

// The running MAC state of a TCP stream, carried between messages in
// msg->tsigctx; the message frees it on reset unless the caller took it.
void dns_tsigctx_destroy(dns_tsigctx_t **ctxp);
