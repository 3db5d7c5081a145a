// Type mnemonics and properties.  Text forms: the mnemonic (any case on
// input) or TYPEnnn for any number.
#pragma once

#include <kel/buffer.h>
#include <kel/region.h>
#include <dns/types.h>

// Type attributes.
enum : dns_rdatatypeattr_t {
  DNS_RDATATYPEATTR_SINGLETON = 0x0001,     // at most one record per rrset
  DNS_RDATATYPEATTR_EXCLUSIVE = 0x0002,     // no other data at the name (CNAME)
  DNS_RDATATYPEATTR_META = 0x0004,          // not stored data (OPT, TSIG, AXFR...)
  DNS_RDATATYPEATTR_DNSSEC = 0x0008,        // RRSIG, NSEC, NSEC3, DNSKEY
  DNS_RDATATYPEATTR_ZONECUTAUTH = 0x0010,   // authoritative at a cut in the parent
  DNS_RDATATYPEATTR_RESERVED = 0x0020,      // type 0
  DNS_RDATATYPEATTR_UNKNOWN = 0x0040,       // no mnemonic
  DNS_RDATATYPEATTR_QUESTIONONLY = 0x0080,  // AXFR, IXFR, ANY, MAILA, MAILB
  DNS_RDATATYPEATTR_NOTQUESTION = 0x0100,   // OPT, TSIG, TKEY
  DNS_RDATATYPEATTR_ATPARENT = 0x0200,      // lives on the parent side (DS)
  DNS_RDATATYPEATTR_ATCNAME = 0x0400,       // may sit beside a CNAME
};

// Mnemonic (case-insensitive) or TYPEnnn (nnn <= 65535): DNS_R_UNKNOWN
// otherwise.
kel_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, kel_textregion_t *source);
// Appends the mnemonic or TYPEnnn (no NUL): KEL_R_NOSPACE.
kel_result_t dns_rdatatype_totext(dns_rdatatype_t type, kel_buffer_t *target);
// NUL-terminated, cut to size-1 characters; never fails.
void dns_rdatatype_format(dns_rdatatype_t type, char *array, unsigned int size);

dns_rdatatypeattr_t dns_rdatatype_attributes(dns_rdatatype_t type);
bool dns_rdatatype_isknown(dns_rdatatype_t type);
bool dns_rdatatype_ismeta(dns_rdatatype_t type);
bool dns_rdatatype_issingleton(dns_rdatatype_t type);
bool dns_rdatatype_isdnssec(dns_rdatatype_t type);
bool dns_rdatatype_iszonecutauth(dns_rdatatype_t type);
bool dns_rdatatype_notquestion(dns_rdatatype_t type);
bool dns_rdatatype_questiononly(dns_rdatatype_t type);
bool dns_rdatatype_atparent(dns_rdatatype_t type);
bool dns_rdatatype_atcname(dns_rdatatype_t type);
bool dns_rdatatype_isexclusive(dns_rdatatype_t type);
