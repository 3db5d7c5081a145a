// Typed structures of the rdata types callers take apart or build
// (dns_rdata_tostruct / fromstruct / freestruct).  Each starts with the
// common part; tostruct fills it, fromstruct ignores it (class and type
// are the call's arguments).
//
// Without a memory context, tostruct leaves pointers and names pointing
// into the rdata; with one, they are copies that freestruct releases.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include <kel/region.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/types.h>

// Plain structs hold DNS record data split into fields, so callers can read or build a record
// without handling wire bytes. Fixed-size values sit inline, while variable-length ones are a
// pointer with a separate length, and domain names are name objects. Some layouts serve several
// types through aliases, so there the type in the common part is what tells the records apart. The
// TXT and OPT structs also carry a cursor: a first call positions it, current reads the item
// there, and next moves on.
struct dns_rdatacommon {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t rdtype;
};
using dns_rdatacommon_t = dns_rdatacommon;

// SOA
struct dns_rdata_soa {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t origin;   // primary server (MNAME)
  dns_name_t contact;  // responsible mailbox (RNAME)
  // Serials are compared with wrap-around arithmetic, not plain less-than: 1 counts as newer than
  // 4294967295.
  std::uint32_t serial, refresh, retry, expire, minimum;
};
using dns_rdata_soa_t = dns_rdata_soa;

// One-name types.
struct dns_rdata_ns {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t name;
};
using dns_rdata_ns_t = dns_rdata_ns;
struct dns_rdata_cname {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t cname;
};
using dns_rdata_cname_t = dns_rdata_cname;
struct dns_rdata_dname {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t dname;
};
using dns_rdata_dname_t = dns_rdata_dname;
struct dns_rdata_ptr {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t ptr;
};
using dns_rdata_ptr_t = dns_rdata_ptr;

struct dns_rdata_mx {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint16_t pref;
  dns_name_t mx;
};
using dns_rdata_mx_t = dns_rdata_mx;

// A (IN/HS) and AAAA
struct dns_rdata_in_a {
  dns_rdatacommon_t common;
  // The address is held by value in network byte order, so this struct needs no memory context and
  // stays usable after the rdata is gone.
  struct in_addr in_addr;
};
using dns_rdata_in_a_t = dns_rdata_in_a;
struct dns_rdata_in_aaaa {
  dns_rdatacommon_t common;
  struct in6_addr in6_addr;
};
using dns_rdata_in_aaaa_t = dns_rdata_in_aaaa;

// TXT and SPF: the character strings as stored (each with its length byte).
struct dns_rdata_txt {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  // The strings "ab" and "c" are stored as 02 61 62 01 63: txt_len is 5 and the strings begin at
  // offsets 0 and 3. An empty string still takes its length byte.
  unsigned char *txt;
  std::uint16_t txt_len;
  std::uint16_t offset;  // iteration
};
using dns_rdata_txt_t = dns_rdata_txt;
using dns_rdata_spf_t = dns_rdata_txt;
struct dns_rdata_txt_string {
  std::uint8_t length;
  unsigned char *data;
};
using dns_rdata_txt_string_t = dns_rdata_txt_string;
// The cursor lives in the struct, so one struct supports one walk at a time, and first must
// succeed before current or next is used.
kel_result_t dns_rdata_txt_first(dns_rdata_txt_t *txt);  // KEL_R_NOMORE when empty
kel_result_t dns_rdata_txt_next(dns_rdata_txt_t *txt);
kel_result_t dns_rdata_txt_current(dns_rdata_txt_t *txt, dns_rdata_txt_string_t *string);

struct dns_rdata_hinfo {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  // Go by the length fields rather than a terminator, since a DNS character string may contain
  // zero bytes. Each is at most 255 bytes.
  char *cpu;
  char *os;
  std::uint8_t cpu_len;
  std::uint8_t os_len;
};
using dns_rdata_hinfo_t = dns_rdata_hinfo;

struct dns_rdata_in_srv {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  // Lower priority is tried first; weight only shares load among targets of equal priority.
  std::uint16_t priority, weight, port;
  dns_name_t target;
};
using dns_rdata_in_srv_t = dns_rdata_in_srv;

struct dns_rdata_in_naptr {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  // Records are processed by ascending order, and preference only ranks those with equal order.
  std::uint16_t order, preference;
  char *flags;
  std::uint8_t flags_len;
  char *service;
  std::uint8_t service_len;
  char *regexp;
  std::uint8_t regexp_len;
  dns_name_t replacement;
};
using dns_rdata_in_naptr_t = dns_rdata_in_naptr;

// DS, DLV and CDS
struct dns_rdata_ds {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  // A tag is a short checksum that different keys can share, so a match selects candidates and the
  // digest decides.
  std::uint16_t key_tag;
  std::uint8_t algorithm;
  std::uint8_t digest_type;
  std::uint16_t length;
  unsigned char *digest;
};
using dns_rdata_ds_t = dns_rdata_ds;
using dns_rdata_dlv_t = dns_rdata_ds;
using dns_rdata_cds_t = dns_rdata_ds;

// DNSKEY, CDNSKEY and KEY
struct dns_rdata_key {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint16_t flags;
  std::uint8_t protocol;
  std::uint8_t algorithm;
  std::uint16_t datalen;
  unsigned char *data;
};
using dns_rdata_key_t = dns_rdata_key;
using dns_rdata_dnskey_t = dns_rdata_key;
using dns_rdata_cdnskey_t = dns_rdata_key;

// DNSKEY flag bits
enum : std::uint16_t {
  // The two top bits form one field under TYPEMASK (0x8000 | 0x4000 = 0xC000), and both set means
  // that no key is present. OWNERMASK also covers two bits, so compare the masked value with
  // DNS_KEYOWNER_ZONE. Flags 257 are 0x0101, zone plus KSK; revoking gives 0x0181, or 385, which
  // also changes the key tag.
  DNS_KEYFLAG_NOAUTH = 0x8000,
  DNS_KEYFLAG_NOCONF = 0x4000,
  DNS_KEYFLAG_TYPEMASK = 0xC000,
  DNS_KEYFLAG_EXTENDED = 0x1000,
  DNS_KEYFLAG_OWNERMASK = 0x0300,
  DNS_KEYOWNER_ZONE = 0x0100,
  DNS_KEYFLAG_REVOKE = 0x0080,
  DNS_KEYFLAG_KSK = 0x0001,
};

// RRSIG and SIG
struct dns_rdata_rrsig {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_rdatatype_t covered;
  std::uint8_t algorithm;
  // Leaves out the root and a leading "*", so *.example.com gives 2. An owner with more labels,
  // such as a.example.com with 3, shows that the answer came from a wildcard.
  std::uint8_t labels;
  // Verification must use this value, because the TTL of a cached record counts down and would no
  // longer match the signed data.
  std::uint32_t originalttl;
  std::uint32_t timeexpire;
  std::uint32_t timesigned;
  std::uint16_t keyid;
  dns_name_t signer;
  std::uint16_t siglen;
  unsigned char *signature;
};
using dns_rdata_rrsig_t = dns_rdata_rrsig;
using dns_rdata_sig_t = dns_rdata_rrsig;

// NSEC: typebits is the type bitmap as on the wire.
struct dns_rdata_nsec {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t next;
  // Blocks of window number, byte count and bitmap, with the high bit first. Types A (1) and MX
  // (15) give 00 02 40 01, so len is 4.
  unsigned char *typebits;
  std::uint16_t len;
};
using dns_rdata_nsec_t = dns_rdata_nsec;

inline constexpr std::uint8_t DNS_NSEC3FLAG_OPTOUT = 0x01;

struct dns_rdata_nsec3 {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint8_t hash;
  std::uint8_t flags;
  // Counts the extra rounds after the first hash, so 0 still means one hash.
  std::uint16_t iterations;
  std::uint8_t salt_length;
  std::uint8_t next_length;
  unsigned char *salt;
  // Raw hash bytes, not a domain name or its base32 text, hence a pointer and next_length.
  unsigned char *next;
  unsigned char *typebits;
  std::uint16_t len;
};
using dns_rdata_nsec3_t = dns_rdata_nsec3;

struct dns_rdata_nsec3param {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint8_t hash;
  std::uint8_t flags;
  std::uint16_t iterations;
  std::uint8_t salt_length;
  unsigned char *salt;
};
using dns_rdata_nsec3param_t = dns_rdata_nsec3param;

// KEYDATA (65533): a managed trust anchor's state and its DNSKEY.
struct dns_rdata_keydata {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint32_t refresh;   // when to refresh
  std::uint32_t addhd;     // hold-down time for adding
  std::uint32_t removehd;  // hold-down time for removing
  std::uint16_t flags;
  std::uint8_t protocol;
  std::uint8_t algorithm;
  std::uint16_t datalen;
  unsigned char *data;
};
using dns_rdata_keydata_t = dns_rdata_keydata;

struct dns_rdata_any_tsig {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t algorithm;
  // Values must stay below 2^48 to fit the wire field.
  std::uint64_t timesigned;  // 48 bits on the wire
  std::uint16_t fudge;
  std::uint16_t siglen;
  unsigned char *signature;
  // The message ID as it was signed; a forwarder may change the one in the header, so verification
  // needs this copy.
  std::uint16_t originalid;
  std::uint16_t error;
  std::uint16_t otherlen;
  unsigned char *other;
};
using dns_rdata_any_tsig_t = dns_rdata_any_tsig;
using dns_rdata_tsig_t = dns_rdata_any_tsig;

struct dns_rdata_tkey {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  dns_name_t algorithm;
  std::uint32_t inception;
  std::uint32_t expire;
  std::uint16_t mode;
  std::uint16_t error;
  std::uint16_t keylen;
  unsigned char *key;
  std::uint16_t otherlen;
  unsigned char *other;
};
using dns_rdata_tkey_t = dns_rdata_tkey;

// OPT: the options as on the wire, iterated with first/next/current.
struct dns_rdata_opt {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  unsigned char *options;
  // Each option takes a 4-byte code and length header plus its data, so one with 8 data bytes
  // moves the cursor by 12. An option without data is valid.
  std::uint16_t length;
  std::uint16_t offset;  // iteration
};
using dns_rdata_opt_t = dns_rdata_opt;
struct dns_rdata_opt_opcode {
  std::uint16_t opcode;
  std::uint16_t length;
  unsigned char *data;
};
using dns_rdata_opt_opcode_t = dns_rdata_opt_opcode;
kel_result_t dns_rdata_opt_first(dns_rdata_opt_t *opt);  // KEL_R_NOMORE when empty
kel_result_t dns_rdata_opt_next(dns_rdata_opt_t *opt);
kel_result_t dns_rdata_opt_current(dns_rdata_opt_t *opt, dns_rdata_opt_opcode_t *opcode);

struct dns_rdata_caa {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint8_t flags;
  unsigned char *tag;
  std::uint8_t tag_len;
  unsigned char *value;
  // The value has no length of its own on the wire and fills what follows the flags, tag length
  // and tag: 22 bytes of rdata with the tag "issue" leave 22 - 2 - 5 = 15.
  std::uint16_t value_len;
};
using dns_rdata_caa_t = dns_rdata_caa;

struct dns_rdata_tlsa {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint8_t usage;
  std::uint8_t selector;
  std::uint8_t match;
  std::uint16_t length;
  unsigned char *data;
};
using dns_rdata_tlsa_t = dns_rdata_tlsa;
using dns_rdata_smimea_t = dns_rdata_tlsa;

struct dns_rdata_sshfp {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint8_t algorithm;
  std::uint8_t digest_type;
  std::uint16_t length;
  unsigned char *digest;
};
using dns_rdata_sshfp_t = dns_rdata_sshfp;

struct dns_rdata_uri {
  dns_rdatacommon_t common;
  kel_mem_t *mctx;
  std::uint16_t priority;
  std::uint16_t weight;
  unsigned char *target;
  // The target is the rest of the rdata after the two 16-bit numbers, not a length-prefixed
  // string, so it can exceed 255 bytes.
  std::uint16_t tgt_len;
};
using dns_rdata_uri_t = dns_rdata_uri;
