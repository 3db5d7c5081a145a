// DNSSEC and TSIG keys: generation, DNS and file forms, signing and
// verification contexts, timing metadata.  All cryptography is OpenSSL 3
// EVP.
//
// Key files are the pair format other DNSSEC tools read:
//   K<owner>+<alg, 3 digits>+<id, 5 digits>.key      the DNSKEY (or KEY) record
//   K<owner>+<alg, 3 digits>+<id, 5 digits>.private  the secret, mode 0600
// The .private file is created exclusively under a temporary name (never
// through a symbolic link) and renamed into place, so a failed write
// leaves an existing file intact.  The reader takes format v1.x with any
// minor version, ignores unknown fields and reports the version read.
//
// Keys are reference counted (attach/free) and not locked: a key is
// shared read-only; setters are for the owner before it shares the key.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

#include <dst/result.h>

// Algorithms (DNSSEC numbers; HMAC numbers are ours, shared with TSIG).
inline constexpr unsigned int DST_ALG_UNKNOWN = 0;
inline constexpr unsigned int DST_ALG_RSAMD5 = 1;
inline constexpr unsigned int DST_ALG_RSA = DST_ALG_RSAMD5;
inline constexpr unsigned int DST_ALG_DH = 2;
inline constexpr unsigned int DST_ALG_DSA = 3;
inline constexpr unsigned int DST_ALG_ECC = 4;
inline constexpr unsigned int DST_ALG_RSASHA1 = 5;
inline constexpr unsigned int DST_ALG_NSEC3DSA = 6;
inline constexpr unsigned int DST_ALG_NSEC3RSASHA1 = 7;
inline constexpr unsigned int DST_ALG_RSASHA256 = 8;
inline constexpr unsigned int DST_ALG_RSASHA512 = 10;
inline constexpr unsigned int DST_ALG_ECCGOST = 12;
inline constexpr unsigned int DST_ALG_ECDSA256 = 13;
inline constexpr unsigned int DST_ALG_ECDSA384 = 14;
inline constexpr unsigned int DST_ALG_HMACMD5 = 157;
inline constexpr unsigned int DST_ALG_GSSAPI = 160;
inline constexpr unsigned int DST_ALG_HMACSHA1 = 161;
inline constexpr unsigned int DST_ALG_HMACSHA224 = 162;
inline constexpr unsigned int DST_ALG_HMACSHA256 = 163;
inline constexpr unsigned int DST_ALG_HMACSHA384 = 164;
inline constexpr unsigned int DST_ALG_HMACSHA512 = 165;
inline constexpr unsigned int DST_ALG_PRIVATE = 254;
inline constexpr unsigned int DST_ALG_EXPAND = 255;
inline constexpr unsigned int DST_MAX_ALGS = 256;

// Key-file type bits (fixed): which files to read or write, and KEY
// instead of DNSKEY in the .key file.
inline constexpr int DST_TYPE_KEY = 0x1000000;
inline constexpr int DST_TYPE_PRIVATE = 0x2000000;
inline constexpr int DST_TYPE_PUBLIC = 0x4000000;

// Timing metadata indexes (fixed): uint32 seconds since the epoch.
inline constexpr int DST_TIME_CREATED = 0;
inline constexpr int DST_TIME_PUBLISH = 1;
inline constexpr int DST_TIME_ACTIVATE = 2;
inline constexpr int DST_TIME_REVOKE = 3;
inline constexpr int DST_TIME_INACTIVE = 4;
inline constexpr int DST_TIME_DELETE = 5;
inline constexpr int DST_MAX_TIMES = 5;

// Private-key file format this library writes (v1.3; v1.2 has no timing).
inline constexpr int DST_MAJOR_VERSION = 1;
inline constexpr int DST_MINOR_VERSION = 3;

// Largest DNSKEY/KEY rdata this library produces or accepts.
inline constexpr unsigned int DST_KEY_MAXSIZE = 1280;
// Buffer for dst_key_format: "name/ALGORITHM/id".
inline constexpr unsigned int DST_KEY_FORMATSIZE = 1051;
// Largest signature (RSA 4096 bits).
inline constexpr unsigned int DST_SIG_MAXSIZE = 512;

// Progress of generate2: phase 0 ".", 1 "+", 3 " ", others "*".
using dst_progress_t = void (*)(int phase);

// Library set-up.  mctx is attached; the entropy object is accepted for
// the callers' sake (randomness comes from OpenSSL's generator).  An
// engine (not NULL or "") is loaded and initialised now: DST_R_NOENGINE
// when it cannot be.  Engines named only by key files are loaded when
// those are read.
kel_result_t dst_lib_init(kel_mem_t *mctx, kel_entropy_t *ectx, unsigned int eflags);
kel_result_t dst_lib_init2(kel_mem_t *mctx, kel_entropy_t *ectx, const char *engine,
                           unsigned int eflags);
void dst_lib_destroy();
bool dst_algorithm_supported(unsigned int alg);

// Signing and verification of a stream of data.  The context holds a
// reference to the key.
kel_result_t dst_context_create(dst_key_t *key, kel_mem_t *mctx, dst_context_t **dctxp);
void dst_context_destroy(dst_context_t **dctxp);
kel_result_t dst_context_adddata(dst_context_t *dctx, const kel_region_t *data);
// Appends the signature (DNSSEC wire form: RSA PKCS#1 v1.5, DSA T|R|S,
// ECDSA r|s; HMAC the full MAC) to sig.  KEL_R_NOSPACE when it does not fit.
kel_result_t dst_context_sign(dst_context_t *dctx, kel_buffer_t *sig);
// DST_R_VERIFYFAILURE when the signature does not match.
kel_result_t dst_context_verify(dst_context_t *dctx, kel_region_t *sig);
// Also refuses RSA public exponents longer than maxbits bits (0: any).
kel_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits,
                                 kel_region_t *sig);

// Diffie-Hellman shared secret of pub's public and priv's private part.
kel_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                   kel_buffer_t *secret);

// Key files.  fromfile builds the file name from name, id and alg;
// fromnamedfile takes any of "K...+...+...", "K....key" or
// "K....private" (a directory, when given and the name is relative, is
// put in front).  type: DST_TYPE_PUBLIC and/or DST_TYPE_PRIVATE (plus
// DST_TYPE_KEY).  Reading the private file without DST_TYPE_PUBLIC still
// reads the .key file for the public fields.
kel_result_t dst_key_fromfile(const dns_name_t *name, std::uint16_t id, unsigned int alg,
                              int type, const char *directory, kel_mem_t *mctx,
                              dst_key_t **keyp);
kel_result_t dst_key_fromnamedfile(const char *filename, const char *dirname, int type,
                                   kel_mem_t *mctx, dst_key_t **keyp);
// Writes the files of type into directory (NULL: the working directory).
// A key read from a .key file holding a KEY record is written as a KEY
// record again, with or without DST_TYPE_KEY.
kel_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory);
// The file name: type 0 the base name "K<name>+<alg>+<id>", else with
// ".key" / ".private", preceded by "directory/" when directory is given.
// A NUL follows the used region (KEL_R_NOSPACE when there is no room).
kel_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                   kel_buffer_t *out);

// DNS wire form (the whole DNSKEY/KEY rdata).
kel_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                             kel_buffer_t *source, kel_mem_t *mctx, dst_key_t **keyp);
kel_result_t dst_key_todns(const dst_key_t *key, kel_buffer_t *target);
// The key data alone (the part after flags, protocol and algorithm;
// for HMAC the raw secret).
kel_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                unsigned int protocol, dns_rdataclass_t rdclass,
                                kel_buffer_t *source, kel_mem_t *mctx, dst_key_t **keyp);
kel_result_t dst_key_tobuffer(const dst_key_t *key, kel_buffer_t *target);
// A key held in a token, found by its label: "<engine>:<key>" (engine
// NULL), or with engine given "<key>" or "<engine>:<key>".  For the PKCS#11
// engine "pkcs11", <key> is a PKCS#11 URI, its attributes alone, or an
// object label; "pin-source=file:<path>" in the URI names a file holding
// the PIN, which pin (may be NULL) also gives.  A label holding the PIN
// itself is refused (DST_R_PININLABEL): the .private would keep it in the
// clear.  RSA and ECDSA keys; the key signs in the token, and its .private
// records the engine and label.  KEL_R_NOTFOUND when the token has no such
// key, DST_R_BADKEYTYPE when it is of another algorithm.
kel_result_t dst_key_fromlabel(const dns_name_t *name, int alg, unsigned int flags,
                               unsigned int protocol, dns_rdataclass_t rdclass,
                               const char *engine, const char *label, const char *pin,
                               kel_mem_t *mctx, dst_key_t **keyp);

// Generation.  bits: key size (ignored for ECDSA; HMAC: secret length in
// bits, ceil(bits/8) random bytes).  param: the DH generator (0 or 2 use
// the well-known 768/1024-bit groups where they fit).  An RSA exponent is
// always 65537.
kel_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                              unsigned int param, unsigned int flags, unsigned int protocol,
                              dns_rdataclass_t rdclass, kel_mem_t *mctx, dst_key_t **keyp);
kel_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                               unsigned int param, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, kel_mem_t *mctx, dst_key_t **keyp,
                               dst_progress_t callback);

// Equal public and private material (and algorithm).
bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2);
// Equal public material.  ignore_revoke: the revoke flag does not count.
bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool ignore_revoke);
// Same algorithm parameters (DH prime and generator); true for others of
// the same algorithm.
bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2);

void dst_key_attach(dst_key_t *source, dst_key_t **target);
void dst_key_free(dst_key_t **keyp);

const dns_name_t *dst_key_name(const dst_key_t *key);
unsigned int dst_key_size(const dst_key_t *key);
unsigned int dst_key_proto(const dst_key_t *key);
unsigned int dst_key_alg(const dst_key_t *key);
std::uint32_t dst_key_flags(const dst_key_t *key);
// The key tag; rid is the tag the key has with the revoke flag set (for
// an already revoked key, its own tag).
std::uint16_t dst_key_id(const dst_key_t *key);
std::uint16_t dst_key_rid(const dst_key_t *key);
dns_rdataclass_t dst_key_class(const dst_key_t *key);
bool dst_key_isprivate(const dst_key_t *key);
// A zone key: DNSKEY flags with the zone bit, not a no-auth key type,
// protocol DNSSEC or any, an algorithm that signs.
bool dst_key_iszonekey(const dst_key_t *key);
bool dst_key_isnullkey(const dst_key_t *key);
// An external key: the private part is held elsewhere; its .private
// file carries metadata only.
void dst_key_setexternal(dst_key_t *key, bool value);
bool dst_key_isexternal(const dst_key_t *key);
// Changes flags and recomputes the id.
void dst_key_setflags(dst_key_t *key, std::uint32_t flags);
// "name/ALGORITHM/id" (name without the final dot); truncated safely.
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size);

// Signature length in bytes (RSA modulus, DSA 41, ECDSA 64/96, HMAC).
kel_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n);
// DH shared-secret length.
kel_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n);

// Digest bits of an HMAC key (0: the full digest).
void dst_key_setbits(dst_key_t *key, std::uint16_t bits);
std::uint16_t dst_key_getbits(const dst_key_t *key);
// Default TTL written into the .key file (0: none).
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl);
dns_ttl_t dst_key_getttl(const dst_key_t *key);

// Timing metadata (DST_TIME_*).  gettime: KEL_R_NOTFOUND when unset.
kel_result_t dst_key_gettime(const dst_key_t *key, int type, kel_stdtime_t *timep);
void dst_key_settime(dst_key_t *key, int type, kel_stdtime_t when);
void dst_key_unsettime(dst_key_t *key, int type);

// Private-file format version: the one read, or the one tofile will write.
kel_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp);
void dst_key_setprivateformat(dst_key_t *key, int major, int minor);

// Key tag of a DNSKEY/KEY rdata (RFC 4034 App. B; B.1 for RSAMD5).
std::uint16_t dst_region_computeid(const kel_region_t *source, unsigned int alg);
// The tag of the same rdata with the revoke flag set.
std::uint16_t dst_region_computerid(const kel_region_t *source, unsigned int alg);
