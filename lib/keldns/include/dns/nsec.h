// NSEC records (RFC 4034 §4) and the type bit maps NSEC and NSEC3 share.
//
// One rule decides which types a node's NSEC lists, so NSECs built from a
// database and from a type list match: the node's types plus NSEC and
// RRSIG; at a delegation (a zone cut below the apex) only NS, DS if
// present, NSEC and RRSIG.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

// A raw bit map holds one bit per type 0..65535.
inline constexpr unsigned int DNS_NSEC_RAWMAPSIZE = 8192;
// Compressed form: at most 256 windows of 2 + 32 bytes.
inline constexpr unsigned int DNS_NSEC_MAXBITMAPSIZE = 256 * 34;
// Room for any NSEC rdata this module builds.
inline constexpr unsigned int DNS_NSEC_BUFFERSIZE = 255 + DNS_NSEC_MAXBITMAPSIZE;

// Bit for type in a raw map (network bit order: type 0 is 0x80 of byte 0).
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit);
bool dns_nsec_isset(const unsigned char *array, unsigned int type);

// Writes the windowed form (RFC 4034 §4.1.2) of raw's types 0..max_type
// into map and returns its length (0 when no type is set).  map needs
// DNS_NSEC_MAXBITMAPSIZE bytes.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw,
                                     unsigned int max_type);

// Whether a windowed bit map (as in NSEC and NSEC3 rdata) lists type.
// false for a malformed map.
bool dns_nsec_bitmaphastype(const unsigned char *map, unsigned int len, unsigned int type);
// DNS_R_FORMERR unless map is a well-formed windowed bit map (windows
// ascending, lengths 1..32, no trailing zero bytes).
kel_result_t dns_nsec_checkbitmap(const unsigned char *map, unsigned int len);

// Applies the bit-map rule to the types present at a node: sets their
// bits in raw (zeroed first, DNS_NSEC_RAWMAPSIZE bytes) and returns the
// highest type set.  zonecut: the node is a delegation.  nsec adds NSEC
// and RRSIG (the NSEC form); without it the NSEC3 rule applies: RRSIG
// for a node with authoritative data, or a delegation with DS; nothing
// for an empty non-terminal (ntypes 0).
unsigned int dns_nsec_typestobitmap(const dns_rdatatype_t *types, unsigned int ntypes,
                                    bool zonecut, bool nsec, unsigned char *raw);

// NSEC rdata for a node with the given types, next name target, into
// buffer (DNS_NSEC_BUFFERSIZE bytes); class IN (callers set rdata->rdclass).
kel_result_t dns_nsec_buildrdatafromtypes(const dns_name_t *target,
                                          const dns_rdatatype_t *types, unsigned int ntypes,
                                          bool zonecut, unsigned char *buffer,
                                          dns_rdata_t *rdata);

// Whether an NSEC rdata lists type (false for malformed rdata).
bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type);

// NSEC-only DNSKEY algorithms: RSAMD5 (1), DSA (3), ECC (4), RSASHA1 (5).
bool dns_nsec_isnseconlyalg(unsigned int alg);

// Database forms (dnssec/dbforms.cpp): they collect a node's types and
// call the type-list forms above:
//   buildrdata: the NSEC rdata the node should have;
//   build: writes it into the node with ttl;
//   nseconly: *answer true when a DNSKEY at the apex uses an NSEC-only
//   algorithm (dns_nsec_isnseconlyalg); KEL_R_NOTFOUND without DNSKEY.
kel_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 const dns_name_t *target, unsigned char *buffer,
                                 dns_rdata_t *rdata);
kel_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                            const dns_name_t *target, dns_ttl_t ttl);
kel_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer);
