// Rdata: the data of one resource record, held as its uncompressed wire
// form in memory the caller owns.  One descriptor per type (lib/keldns/rdata)
// gives the text, wire, order, structure, additional-data and name-check
// behaviour; types without one use the generic RFC 3597 form `\# len hex`.
//
// Wire parsing of outside data never asserts: lengths are checked and bad
// data gives DNS_R_FORMERR, KEL_R_UNEXPECTEDEND or DNS_R_EXTRADATA.
//
// Compression: names in NS, CNAME, SOA, PTR and MX are compressed when
// rendered; those, the other RFC 1035 types (MD, MF, MB, MG, MR, MINFO),
// the RFC 3597 §4 list (RP, AFSDB, RT, SIG, PX, NXT, NAPTR, SRV) and DNAME
// (RFC 6672) are decompressed when parsed.  DNAME targets are rendered uncompressed as
// RFC 6672 §2.5 requires.  The RRSIG signer, NSEC next name and NSEC3 data
// are never compressed either way.
//
// Decisions taken here:
//   - dns_rdata_compare is the canonical order of RFC 4034 §6.3 with the
//     §6.2 list as RFC 6840 §5.1 corrected it (the NSEC next name keeps
//     its case); dns_rdata_casecompare is exact, byte for byte.  Callers
//     wanting "same record ignoring name case" use compare.
//   - The generic form of a known type must be valid data of that type.
//   - Non-canonical wire forms that the text cannot reproduce are refused:
//     APL addresses with trailing zero octets, NXT maps ending in zeros.
//   - RRSIG/SIG times print as YYYYMMDDHHMMSS of the unsigned 32-bit value;
//     text accepts that form or plain seconds.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/types.h>

struct kel_lex;

// rdata->flags
enum : unsigned int {
  // Empty rdata of a dynamic-update deletion: RDLENGTH 0 for any type.
  DNS_RDATA_UPDATE = 0x0001,
  // Rdata stored for a key kept offline (set by callers, carried along).
  DNS_RDATA_OFFLINE = 0x0002,
};

// dns_rdata_fromtext / fromwire options (low bits shared with the name
// options of the same meaning).
enum : unsigned int {
  DNS_RDATA_DOWNCASE = 0x0001,        // lower-case embedded names
  DNS_RDATA_CHECKNAMES = 0x0002,      // warn about bad host names
  DNS_RDATA_CHECKNAMESFAIL = 0x0004,  // and fail on them
  DNS_RDATA_CHECKREVERSE = 0x0008,    // PTR owners under in-addr/ip6 checked too
  DNS_RDATA_CHECKMX = 0x0010,
  DNS_RDATA_CHECKMXFAIL = 0x0020,
};

// Text layout flags: the same bits as the master-file style flags, so
// callers pass a style's flags straight through.
enum : unsigned int {
  DNS_RDATA_STYLE_MULTILINE = 0x0001,  // parenthesised, one field group per line
  DNS_RDATA_STYLE_COMMENT = 0x0002,    // explanatory comments (SOA timers, key tags)
  DNS_RDATA_STYLE_RRCOMMENT = 0x0004,  // per-record comments (key tag, algorithm)
};

// split_width meaning "never break base64/hex words".
inline constexpr unsigned int DNS_RDATA_NOSPLIT = 0xffffffffU;

struct dns_rdata {
  unsigned char *data;
  unsigned int length;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  unsigned int flags;
  struct {
    dns_rdata *prev;
    dns_rdata *next;
  } link;
};

#define DNS_RDATA_INIT {nullptr, 0, 0, 0, 0, {nullptr, nullptr}}

// Callbacks of text loading: errors and warnings with the lexer's context,
// and where finished rdatasets go (the master-file reader).
using dns_addrdatasetfunc_t = kel_result_t (*)(void *arg, const dns_name_t *owner,
                                               dns_rdataset_t *rdataset);
using dns_rdatacallback_msg_t = void (*)(dns_rdatacallbacks_t *cb, const char *fmt, ...);

struct dns_rdatacallbacks {
  dns_addrdatasetfunc_t add;
  void *add_private;
  dns_rdatacallback_msg_t error;
  dns_rdatacallback_msg_t warn;
  void *error_private;
  void *warn_private;
  // Where the rdataset being added (or the repeat being reported) was
  // read: the master-file reader sets these before each add and dup call
  // (source NULL and line 0 when it has no such place, e.g. raw input).
  // For an rdataset it is the line of its first record.
  const char *source = nullptr;
  unsigned long line = 0;
  // Called, when set, for each record the reader drops because the same
  // record is already in the rdataset it is gathering (a repeat on a
  // nearby line); source and line name the repeat.  A zone database
  // being loaded calls it too for each record of an added rdataset that
  // it already holds (source and line those of the rdataset), with the
  // node locked: it must not call into the database.  Without it repeats
  // are dropped silently.  A failure stops the load with it.
  kel_result_t (*dup)(dns_rdatacallbacks_t *cb, const dns_name_t *owner, dns_ttl_t ttl,
                      const dns_rdata_t *rdata) = nullptr;
  void *dup_private = nullptr;
};
// Error and warning go to the unexpected-error routine / stderr.
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks);
// Error and warning go to standard error (the tools).
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks);

// Called once per name inside an rdata that deserves additional data, with
// the type it wants (A; callers widen that to A and AAAA).
using dns_additionaldatafunc_t = kel_result_t (*)(void *arg, const dns_name_t *name,
                                                  dns_rdatatype_t type);
// dns_rdata_digest feeds the canonical (RFC 4034 §6.2) form in pieces
// to a dns_digestfunc_t (dns/name.h).

void dns_rdata_init(dns_rdata_t *rdata);
// Back to the initial state; the rdata must not be on a list.
void dns_rdata_reset(dns_rdata_t *rdata);
// Shallow copy (data, length, class, type, flags); the target is unlinked.
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target);

void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type, const kel_region_t *r);
void dns_rdata_toregion(const dns_rdata_t *rdata, kel_region_t *r);

// Canonical DNSSEC order (RFC 4034 §6.3): names of the §6.2 types compare
// lower-cased, the rest byte by byte.  <0, 0, >0.
int dns_rdata_compare(const dns_rdata_t *a, const dns_rdata_t *b);
// Exact, case-sensitive byte order: equal only when the bytes are equal.
int dns_rdata_casecompare(const dns_rdata_t *a, const dns_rdata_t *b);

// Reads one rdata of `source`'s active region (exactly RDLENGTH bytes made
// active by the caller) into `target`, decompressing where allowed.
// Results: success, DNS_R_FORMERR (malformed), KEL_R_UNEXPECTEDEND
// (truncated), DNS_R_EXTRADATA (bytes left over), KEL_R_NOSPACE (target),
// or a name error.  On success rdata points into target and source's
// current mark is at the end of the rdata.
kel_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, kel_buffer_t *source,
                                dns_decompress_t *dctx, unsigned int options,
                                kel_buffer_t *target);
// Appends the wire form (without RDLENGTH) to target; KEL_R_NOSPACE rolls
// the target back.  An update rdata writes nothing.
kel_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx,
                              kel_buffer_t *target);

// Parses the rest of a record's text from the lexer: the type's mnemonic
// form or `\# len hex`.  Relative names are made absolute with origin (the
// root when NULL).  Consumes through the end of line; tokens left before
// it give DNS_R_EXTRATOKEN.  callbacks may be NULL.  Results: success,
// DNS_R_SYNTAX and the specific parse errors (KEL_R_BADNUMBER,
// KEL_R_RANGE, KEL_R_BADBASE64, ...), KEL_R_UNEXPECTEDEND, KEL_R_NOSPACE.
kel_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, kel_lex_t *lexer,
                                const dns_name_t *origin, unsigned int options,
                                kel_buffer_t *target, dns_rdatacallbacks_t *callbacks);

// One-line presentation form; names relative to origin when given.
kel_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                              kel_buffer_t *target);
// With the style flags above.  width is the line width available to the
// rdata (multi-line), split_width the base64/hex word length (0: from
// width; DNS_RDATA_NOSPLIT: one word), linebreak what separates lines in
// multi-line form (e.g. "\n\t\t\t\t").
kel_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                 unsigned int flags, unsigned int width,
                                 unsigned int split_width, const char *linebreak,
                                 kel_buffer_t *target);

// Structures (dns/rdatastruct.h).  tostruct with mctx NULL points into the
// rdata (valid while it lives); with a context it copies, and freestruct
// releases.  fromstruct writes the wire form to target.
// KEL_R_NOTIMPLEMENTED for types without a structure.
kel_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx);
kel_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, const void *source,
                                  kel_buffer_t *target);
void dns_rdata_freestruct(void *source);

kel_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata,
                                      dns_additionaldatafunc_t add, void *arg);
kel_result_t dns_rdata_digest(const dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg);

// Owner-name rules of the type (host names for A/AAAA/MX/..., SRV's
// _service._proto labels are allowed where they belong).
bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type, bool wildcard);
// Names inside the rdata that break host-name rules; the first bad one is
// copied to bad (when not NULL).  true when all are fine.
bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner,
                          dns_name_t *bad);

// The type an RRSIG or SIG covers (0 for others).
dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata);

// True when the type has a descriptor in this class (others are generic).
bool dns_rdata_knowntype(dns_rdataclass_t rdclass, dns_rdatatype_t type);

// DNSKEY/KEY key tag (RFC 4034 appendix B) of a key rdata; 0 for others.
std::uint16_t dns_rdata_keytag(const dns_rdata_t *rdata);
