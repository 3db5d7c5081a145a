/*
 * Maps DNS record types to their mnemonics and attribute bits, all from one constant table sorted
 * by type number. Two indexes over that table are built at compile time: one by number for types
 * below 256, one by first letter for parsing. Lookups by number go through find, which serves both
 * text output and the attribute tests; parsing goes through the letter index and then falls back
 * to the TYPE123 form. Nothing here changes at run time, so the functions share no mutable state.
 */
#include <dns/rdatatype.h>

#include <dns/result.h>

#include "codetext.h"

using namespace dns_codes;

namespace {

// One row per known type. An attributes value of 0 means the type is known but has none of the
// special traits, which differs from having no row at all.
struct typeinfo {
  dns_rdatatype_t type;
  const char *text;
  dns_rdatatypeattr_t attributes;
};

// Short aliases that keep the table rows readable; a row combines them with bitwise or.
constexpr dns_rdatatypeattr_t SINGLETON = DNS_RDATATYPEATTR_SINGLETON;
constexpr dns_rdatatypeattr_t EXCLUSIVE = DNS_RDATATYPEATTR_EXCLUSIVE;
constexpr dns_rdatatypeattr_t META = DNS_RDATATYPEATTR_META;
constexpr dns_rdatatypeattr_t DNSSEC = DNS_RDATATYPEATTR_DNSSEC;
constexpr dns_rdatatypeattr_t ZONECUTAUTH = DNS_RDATATYPEATTR_ZONECUTAUTH;
constexpr dns_rdatatypeattr_t QUESTIONONLY = DNS_RDATATYPEATTR_QUESTIONONLY;
constexpr dns_rdatatypeattr_t NOTQUESTION = DNS_RDATATYPEATTR_NOTQUESTION;
constexpr dns_rdatatypeattr_t ATPARENT = DNS_RDATATYPEATTR_ATPARENT;
constexpr dns_rdatatypeattr_t ATCNAME = DNS_RDATATYPEATTR_ATCNAME;

// Sorted by type number.
constexpr typeinfo types[] = {
    {dns_rdatatype_a, "A", 0},
    {dns_rdatatype_ns, "NS", 0},
    {dns_rdatatype_md, "MD", 0},
    {dns_rdatatype_mf, "MF", 0},
    {dns_rdatatype_cname, "CNAME", SINGLETON | EXCLUSIVE},
    {dns_rdatatype_soa, "SOA", SINGLETON},
    {dns_rdatatype_mb, "MB", 0},
    {dns_rdatatype_mg, "MG", 0},
    {dns_rdatatype_mr, "MR", 0},
    {dns_rdatatype_null, "NULL", 0},
    {dns_rdatatype_wks, "WKS", 0},
    {dns_rdatatype_ptr, "PTR", 0},
    {dns_rdatatype_hinfo, "HINFO", 0},
    {dns_rdatatype_minfo, "MINFO", 0},
    {dns_rdatatype_mx, "MX", 0},
    {dns_rdatatype_txt, "TXT", 0},
    {dns_rdatatype_rp, "RP", 0},
    {dns_rdatatype_afsdb, "AFSDB", 0},
    {dns_rdatatype_x25, "X25", 0},
    {dns_rdatatype_isdn, "ISDN", 0},
    {dns_rdatatype_rt, "RT", 0},
    {dns_rdatatype_nsap, "NSAP", 0},
    {dns_rdatatype_nsap_ptr, "NSAP-PTR", 0},
    {dns_rdatatype_sig, "SIG", ATCNAME},
    {dns_rdatatype_key, "KEY", ATCNAME | ZONECUTAUTH},
    {dns_rdatatype_px, "PX", 0},
    {dns_rdatatype_gpos, "GPOS", 0},
    {dns_rdatatype_aaaa, "AAAA", 0},
    {dns_rdatatype_loc, "LOC", 0},
    {dns_rdatatype_nxt, "NXT", ATCNAME | ZONECUTAUTH},
    {dns_rdatatype_srv, "SRV", 0},
    {dns_rdatatype_naptr, "NAPTR", 0},
    {dns_rdatatype_kx, "KX", 0},
    {dns_rdatatype_cert, "CERT", 0},
    {dns_rdatatype_a6, "A6", 0},
    {dns_rdatatype_dname, "DNAME", SINGLETON},
    {dns_rdatatype_opt, "OPT", META | SINGLETON | NOTQUESTION},
    {dns_rdatatype_apl, "APL", 0},
    {dns_rdatatype_ds, "DS", ATPARENT | ZONECUTAUTH},
    {dns_rdatatype_sshfp, "SSHFP", 0},
    {dns_rdatatype_ipseckey, "IPSECKEY", 0},
    {dns_rdatatype_rrsig, "RRSIG", DNSSEC | ZONECUTAUTH | ATCNAME},
    {dns_rdatatype_nsec, "NSEC", DNSSEC | ZONECUTAUTH | ATCNAME},
    {dns_rdatatype_dnskey, "DNSKEY", DNSSEC},
    {dns_rdatatype_dhcid, "DHCID", 0},
    {dns_rdatatype_nsec3, "NSEC3", DNSSEC},
    {dns_rdatatype_nsec3param, "NSEC3PARAM", 0},
    {dns_rdatatype_tlsa, "TLSA", 0},
    {dns_rdatatype_smimea, "SMIMEA", 0},
    {dns_rdatatype_hip, "HIP", 0},
    {dns_rdatatype_cds, "CDS", 0},
    {dns_rdatatype_cdnskey, "CDNSKEY", 0},
    {dns_rdatatype_openpgpkey, "OPENPGPKEY", 0},
    {dns_rdatatype_csync, "CSYNC", 0},
    {dns_rdatatype_zonemd, "ZONEMD", 0},
    {dns_rdatatype_svcb, "SVCB", 0},
    {dns_rdatatype_https, "HTTPS", 0},
    {dns_rdatatype_spf, "SPF", 0},
    {dns_rdatatype_eui48, "EUI48", 0},
    {dns_rdatatype_eui64, "EUI64", 0},
    {dns_rdatatype_tkey, "TKEY", META | NOTQUESTION},
    {dns_rdatatype_tsig, "TSIG", META | NOTQUESTION},
    {dns_rdatatype_ixfr, "IXFR", META | QUESTIONONLY},
    {dns_rdatatype_axfr, "AXFR", META | QUESTIONONLY},
    {dns_rdatatype_mailb, "MAILB", META | QUESTIONONLY},
    {dns_rdatatype_maila, "MAILA", META | QUESTIONONLY},
    {dns_rdatatype_any, "ANY", META | QUESTIONONLY},
    {dns_rdatatype_uri, "URI", 0},
    {dns_rdatatype_caa, "CAA", 0},
    {dns_rdatatype_ta, "TA", 0},
    {dns_rdatatype_dlv, "DLV", 0},
    {dns_rdatatype_keydata, "KEYDATA", 0},
};

// Both indexes and the binary search take their size from this, so a new row needs no other count
// changed, only its right place in the order.
constexpr std::size_t ntypes = sizeof(types) / sizeof(types[0]);

// Types below 256 by number: their table index plus one, 0 for none (the
// attribute tests are asked once or twice for every record loaded).
struct SmallIndex {
  // The offset of one keeps row 0 apart from "no row": A is type 1 in row 0 and is stored as at[1]
  // = 1, while CNAME, type 5 in row 4, gives at[5] = 5.
  unsigned char at[256] = {};
  constexpr SmallIndex() {
    for (std::size_t i = 0; i < ntypes; i++)
      if (types[i].type < 256) at[types[i].type] = static_cast<unsigned char>(i + 1);
  }
};
constexpr SmallIndex small_index;
// Row numbers plus one, and the counts and offsets in NameIndex, are held in unsigned char; a
// table that outgrew it would wrap silently without this check.
static_assert(ntypes < 255);

// The table by the first letter of the mnemonic (in table order within a
// letter), so that reading a type from text compares against a few names
// rather than all of them: a zone's loading reads a type or two per record.
struct NameIndex {
  // Row numbers of the table grouped by first letter; start marks where each group begins.
  unsigned char order[ntypes] = {};
  unsigned char start[27] = {};  // letter i: order[start[i], start[i + 1])
  // Looks at the first character only, so it also works on a text region without a terminator, but
  // the caller must make sure there is at least one character.
  static constexpr int letter(const char *text) {
    char c = text[0];
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
  }
  constexpr NameIndex() {
    // A counting sort: count the rows per letter, turn the counts into group offsets, then place
    // each row.
    unsigned char count[26] = {};
    for (std::size_t i = 0; i < ntypes; i++) {
      if (letter(types[i].text) >= 0) count[letter(types[i].text)]++;
    }
    // Running sums, with start[26] as the end of the last group. Seven mnemonics begin with A,
    // none with B and six with C, so start begins 0, 7, 7, 13, and the empty B group has equal
    // bounds.
    for (int l = 0; l < 26; l++) start[l + 1] = static_cast<unsigned char>(start[l] + count[l]);
    // A separate write position per letter, so that start itself keeps the group bounds for
    // lookups.
    unsigned char next[26] = {};
    for (int l = 0; l < 26; l++) next[l] = start[l];
    for (std::size_t i = 0; i < ntypes; i++) {
      int l = letter(types[i].text);
      // Rows are visited in table order, which keeps that order within a letter: A in row 0 goes
      // to order[0], AFSDB in row 17 to order[1].
      if (l >= 0) order[next[l]++] = static_cast<unsigned char>(i);
    }
  }
};
constexpr NameIndex name_index;

// Returns the row for a type, or null if it has none. Types below 256 cost one array read; the
// rest, such as URI at 256, are found by binary search, which depends on the table staying sorted.
const typeinfo *find(dns_rdatatype_t type) {
  if (type < 256) return small_index.at[type] != 0 ? &types[small_index.at[type] - 1] : nullptr;
  // The search range is half open, [lo, hi): hi is never examined, and lo == hi means the type is
  // absent.
  std::size_t lo = 0, hi = ntypes;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (types[mid].type == type) return &types[mid];
    if (types[mid].type < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

}  // namespace

// Leaves *typep unchanged when the text is neither a known mnemonic nor a valid TYPE number.
kel_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, kel_textregion_t *source) {
  REQUIRE(typep != nullptr && source != nullptr);
  // The length test must come first, as an empty region has no character to read; -1 skips the
  // table search.
  int l = source->length > 0 ? NameIndex::letter(source->base) : -1;
  if (l >= 0) {
    for (unsigned int i = name_index.start[l]; i < name_index.start[l + 1]; i++) {
      const typeinfo &t = types[name_index.order[i]];
      if (textequal(source, t.text)) {
        *typep = t.type;
        return KEL_R_SUCCESS;
      }
    }
  }
  unsigned int v;
  // Reached also after a failed search under T: "TYPE1" matches none of TXT, TLSA and the like,
  // then yields 1, the same type as "A".
  if (prefixed(source, "TYPE", 0xffff, &v)) {
    *typep = dns_rdatatype_t(v);
    return KEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

kel_result_t dns_rdatatype_totext(dns_rdatatype_t type, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  if (const typeinfo *t = find(type)) return puttext(target, t->text);
  // A type without a row, say 65280, becomes "TYPE65280", which dns_rdatatype_fromtext accepts
  // again.
  return putnumber(target, "TYPE", type);
}

void dns_rdatatype_format(dns_rdatatype_t type, char *array, unsigned int size) {
  // A null array is allowed with size 0 because format returns before touching it.
  REQUIRE(array != nullptr || size == 0);
  format(array, size, [type](kel_buffer_t *b) { return dns_rdatatype_totext(type, b); });
}

// The source of all the tests below. A type without a row gets the UNKNOWN bit, and type 0 gets
// RESERVED as well, so dns_rdatatype_isknown is false for both.
dns_rdatatypeattr_t dns_rdatatype_attributes(dns_rdatatype_t type) {
  if (const typeinfo *t = find(type)) return t->attributes;
  if (type == 0) return DNS_RDATATYPEATTR_RESERVED | DNS_RDATATYPEATTR_UNKNOWN;
  return DNS_RDATATYPEATTR_UNKNOWN;
}

bool dns_rdatatype_isknown(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_UNKNOWN) == 0;
}
bool dns_rdatatype_ismeta(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & META) != 0;
}
bool dns_rdatatype_issingleton(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & SINGLETON) != 0;
}
bool dns_rdatatype_isdnssec(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNSSEC) != 0;
}
bool dns_rdatatype_iszonecutauth(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & ZONECUTAUTH) != 0;
}
bool dns_rdatatype_notquestion(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & NOTQUESTION) != 0;
}
bool dns_rdatatype_questiononly(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & QUESTIONONLY) != 0;
}
bool dns_rdatatype_atparent(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & ATPARENT) != 0;
}
bool dns_rdatatype_atcname(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & ATCNAME) != 0;
}
bool dns_rdatatype_isexclusive(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & EXCLUSIVE) != 0;
}
