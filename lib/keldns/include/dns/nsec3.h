// NSEC3 (RFC 5155): hashed owner names, NSEC3 rdata, and NSEC3PARAM in
// the private-type form zones keep their chain requests in.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

#include <dns/nsec.h>
#include <dns/types.h>

// Hash algorithm 1 (SHA-1) is the only one; its hash is 20 bytes.
inline constexpr unsigned int DNS_NSEC3_UNKNOWNALG = 0;
inline constexpr unsigned int DNS_NSEC3_SHA1 = 1;
inline constexpr unsigned int NSEC3_MAX_HASH_LENGTH = 155;
inline constexpr unsigned int DNS_NSEC3_SALTSIZE = 255;
// Room for any NSEC3 rdata this module builds.
inline constexpr unsigned int DNS_NSEC3_BUFFERSIZE =
    6 + 255 + 255 + DNS_NSEC_MAXBITMAPSIZE;
inline constexpr unsigned int DNS_NSEC3PARAM_BUFFERSIZE = 5 + 255;

// NSEC3 and NSEC3PARAM flags: opt-out (RFC 5155), and in private-type
// chain requests create 0x80, remove 0x40, initial 0x20 (no DNSKEY yet
// or NSEC-only keys), nonsec 0x10.
inline constexpr unsigned int DNS_NSEC3FLAG_CREATE = 0x80;
inline constexpr unsigned int DNS_NSEC3FLAG_REMOVE = 0x40;
inline constexpr unsigned int DNS_NSEC3FLAG_INITIAL = 0x20;
inline constexpr unsigned int DNS_NSEC3FLAG_NONSEC = 0x10;

unsigned int dns_nsec3_hashlength(unsigned int hash);
bool dns_nsec3_supportedhash(unsigned int hash);

// Hashes name (lower-cased) and makes "<base32hex hash>.<origin>" in
// result (an initialised name with a buffer, e.g. a fixed name).  The raw
// hash goes to rethash (NSEC3_MAX_HASH_LENGTH bytes) and its length to
// *hash_length.  DNS_R_BADALG for an unsupported hash, KEL_R_RANGE for
// more than 65535 iterations.
kel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char *rethash,
                                std::size_t *hash_length, const dns_name_t *name,
                                const dns_name_t *origin, unsigned int hashalg,
                                unsigned int iterations, const unsigned char *salt,
                                std::size_t saltlength);

// NSEC3 rdata from the types present at a node (the NSEC3 rule of
// dns_nsec_typestobitmap; ntypes 0 for an empty non-terminal) into buffer
// (DNS_NSEC3_BUFFERSIZE bytes).
kel_result_t dns_nsec3_buildrdatafromtypes(unsigned int hashalg, unsigned int flags,
                                           unsigned int iterations, const unsigned char *salt,
                                           std::size_t salt_length,
                                           const unsigned char *nexthash,
                                           std::size_t hash_length,
                                           const dns_rdatatype_t *types, unsigned int ntypes,
                                           bool zonecut, unsigned char *buffer,
                                           dns_rdata_t *rdata);

// Whether an NSEC3 rdata lists type (false for malformed rdata).
bool dns_nsec3_typepresent(const dns_rdata_t *nsec3, dns_rdatatype_t type);

// Private-type form of an NSEC3PARAM: a 0 byte, then the NSEC3PARAM
// rdata.  toprivate writes it into buf (at least 1 + length bytes) and
// points target at it with type privatetype.  fromprivate undoes it into
// buf; false when src is no NSEC3PARAM in private form (a signing-state
// record, or malformed).
void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target,
                              dns_rdatatype_t privatetype, unsigned char *buf,
                              unsigned int buflen);
bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target,
                                unsigned char *buf, unsigned int buflen);

// RFC 5155 §10.3 iteration limits of the weakest zone key: RSA/DSA by
// bits (<=1024: 150, <=2048: 500, else 2500), P-256 and GOST 500,
// P-384 2500.  Give the algorithm and size of each key; 0 keys give 0
// (no limit).
unsigned int dns_nsec3_iterationlimit(unsigned int alg, unsigned int bits);

// Database forms (dnssec/dbforms.cpp).  buildrdata: node NULL is an
// empty non-terminal.  activex: *answer true when an NSEC3PARAM with flags
// 0 is at the apex, or, unless complete, a private-type chain request is
// creating one.  maxiterations: the limit of the weakest DNSKEY at the
// apex (without keys, the largest limit: none constrains the count).
// deletechains needs diffs and the zone: it is
// defined with the zone module.
kel_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  unsigned int hashalg, unsigned int flags,
                                  unsigned int iterations, const unsigned char *salt,
                                  std::size_t salt_length, const unsigned char *nexthash,
                                  std::size_t hash_length, unsigned char *buffer,
                                  dns_rdata_t *rdata);
kel_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete,
                               dns_rdatatype_t privatetype, bool *answer);
kel_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version,
                                     kel_mem_t *mctx, unsigned int *iterationsp);
kel_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver, dns_zone_t *zone,
                                         bool nonsec, dns_diff_t *diff);
