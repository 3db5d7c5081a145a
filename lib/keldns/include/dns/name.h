// Domain names.
//
// A name is its uncompressed wire form (`ndata`, `length` octets, at most
// 255) plus an optional table of label offsets.  The data either lives in
// a buffer the name was given (dns_name_setbuffer: fromtext, fromwire,
// concatenate... write there) or is caller memory the name merely points
// at (fromregion without a buffer, getlabelsequence).  A name never owns
// heap memory except after dns_name_dup, which dns_name_free undoes.
//
// Comparison and hashing ignore ASCII case.  Ordering is the canonical
// DNSSEC order: labels compared right to left, each as lower-cased octets,
// a shorter label before a longer one with the same prefix.
//
// Parsing, comparing, hashing and rendering allocate nothing; a name
// without its own offset table gets one on the stack where needed.
#pragma once

#include <cstdint>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/magic.h>
#include <kel/region.h>
#include <dns/types.h>

inline constexpr std::uint32_t DNS_NAME_MAGIC = KEL_MAGIC('D', 'N', 'S', 'n');
#define DNS_NAME_VALID(n) KEL_MAGIC_VALID(n, DNS_NAME_MAGIC)

inline constexpr unsigned int DNS_NAME_MAXWIRE = 255;
inline constexpr unsigned int DNS_NAME_MAXLABELS = 128;
inline constexpr unsigned int DNS_NAME_LABELLEN = 63;
// Longest text form of a name (every octet as \DDD) plus the NUL: the size
// of the buffers callers give dns_name_format.
inline constexpr unsigned int DNS_NAME_FORMATSIZE = 1024;
inline constexpr unsigned int DNS_NAME_MAXTEXT = 1023;

// Attributes.  WILDCARD (0x2000) is fixed.  The others up from 0x0100 are
// for the message and database code.
enum : unsigned int {
  DNS_NAMEATTR_ABSOLUTE = 0x00000001,
  DNS_NAMEATTR_READONLY = 0x00000002,
  DNS_NAMEATTR_DYNAMIC = 0x00000004,     // ndata from dns_name_dup
  DNS_NAMEATTR_DYNOFFSETS = 0x00000008,  // offsets from dns_name_dupwithoffsets
  DNS_NAMEATTR_NOCOMPRESS = 0x00000010,
  DNS_NAMEATTR_CACHE = 0x00000100,
  DNS_NAMEATTR_ANSWER = 0x00000200,
  DNS_NAMEATTR_NCACHE = 0x00000400,
  DNS_NAMEATTR_CHAINING = 0x00000800,
  DNS_NAMEATTR_CHASE = 0x00001000,
  DNS_NAMEATTR_WILDCARD = 0x00002000,  // found through a wildcard (fixed)
  DNS_NAMEATTR_PREREQUISITE = 0x00004000,
  DNS_NAMEATTR_UPDATE = 0x00008000,
  DNS_NAMEATTR_HASUPDATEREC = 0x00010000,
};

// fromtext / fromwire options.
enum : unsigned int {
  DNS_NAME_DOWNCASE = 0x0001,
};
// dns_name_totext2 options.
enum : unsigned int {
  DNS_NAME_OMITFINALDOT = 0x0001,
};

struct dns_name {
  std::uint32_t magic;
  unsigned char *ndata;
  unsigned int length;
  unsigned int labels;
  unsigned int attributes;
  unsigned char *offsets;   // NULL: computed when needed
  kel_buffer_t *buffer;     // where fromtext/fromwire/... write, or NULL
  // Membership of a message section's name list.
  struct {
    dns_name *prev, *next;
  } link;
  // The name's rdatasets in a message.
  struct {
    dns_rdataset_t *head, *tail;
  } list;
};

// Static initialisers for names over constant wire data, e.g.
//   static unsigned char data[] = "\003www\007example\003com";
//   static unsigned char offsets[] = {0, 4, 12, 16};
//   static dns_name_t n = DNS_NAME_INITABSOLUTE(data, offsets);
// (sizeof(data) counts the string's NUL as the root label.)
#define DNS_NAME_INITABSOLUTE(data, offsets)                              \
  dns_name_t {                                                            \
    DNS_NAME_MAGIC, data, sizeof(data), sizeof(offsets),                  \
        DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE, offsets, nullptr,  \
        {nullptr, nullptr}, { nullptr, nullptr }                          \
  }
#define DNS_NAME_INITNONABSOLUTE(data, offsets)                          \
  dns_name_t {                                                           \
    DNS_NAME_MAGIC, data, sizeof(data), sizeof(offsets),                 \
        DNS_NAMEATTR_READONLY, offsets, nullptr, {nullptr, nullptr}, {   \
      nullptr, nullptr                                                   \
    }                                                                    \
  }

// The root "." and the relative single-label name "*".
extern const dns_name_t *dns_rootname;
extern const dns_name_t *dns_wildcardname;

// --- life cycle and storage -------------------------------------------------

// Empty relative name with no buffer; `offsets` may be NULL.  Inline:
// a request sets up a score of names.
inline void dns_name_init(dns_name_t *name, unsigned char *offsets) {
  REQUIRE(name != nullptr);
  name->magic = DNS_NAME_MAGIC;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = offsets;
  name->buffer = nullptr;
  name->link.prev = name->link.next = nullptr;
  name->list.head = name->list.tail = nullptr;
}
// Back to empty; keeps offsets and buffer.  Not for a dup'ed name.
void dns_name_reset(dns_name_t *name);
void dns_name_invalidate(dns_name_t *name);
bool dns_name_isvalid(const dns_name_t *name);
// Where later fromtext/fromwire/... write (NULL: none).  The name must be
// empty or its data must not live in the old buffer's free part.
void dns_name_setbuffer(dns_name_t *name, kel_buffer_t *buffer);
bool dns_name_hasbuffer(const dns_name_t *name);

// Points the name at the uncompressed wire name at the start of `r` (r may
// be longer; the name takes what it needs; a relative name stops at the
// region's end).  With a buffer the data is copied into it.
void dns_name_fromregion(dns_name_t *name, const kel_region_t *r);
void dns_name_toregion(const dns_name_t *name, kel_region_t *r);

// Makes `target` denote the same data as `source` (no copy; target keeps
// its own offsets table if it has one).
void dns_name_clone(const dns_name_t *source, dns_name_t *target);

// Copies source's data into `target` (or, when NULL, the name's buffer)
// and points `dest` at the copy: KEL_R_NOSPACE when it does not fit.
kel_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest,
                           kel_buffer_t *target);

// Copies into memory of `mctx` (dns_name_free gives it back).
kel_result_t dns_name_dup(const dns_name_t *source, kel_mem_t *mctx,
                          dns_name_t *target);
// The same, with an offset table allocated alongside.
kel_result_t dns_name_dupwithoffsets(const dns_name_t *source, kel_mem_t *mctx,
                                     dns_name_t *target);
void dns_name_free(dns_name_t *name, kel_mem_t *mctx);

// Releases per-process name data (a no-op kept for the programs' exits).
void dns_name_destroy();

// --- properties ---------------------------------------------------------------

bool dns_name_isabsolute(const dns_name_t *name);
// The first label is "*".
bool dns_name_iswildcard(const dns_name_t *name);
// A "*" label other than the first.
bool dns_name_internalwildcard(const dns_name_t *name);
unsigned int dns_name_countlabels(const dns_name_t *name);
// Label n (0 = leftmost) including its length octet.
void dns_name_getlabel(const dns_name_t *name, unsigned int n, kel_region_t *label);
// `target` denotes labels [first, first+n) of source, sharing its data.
void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first,
                               unsigned int n, dns_name_t *target);
// Host name rules (letters, digits, hyphens; with `wildcard` a leading "*"
// label is allowed).
bool dns_name_ishostname(const dns_name_t *name, bool wildcard);
// Mailbox rules: the first label is any printable text, the rest a host
// name.
bool dns_name_ismailbox(const dns_name_t *name);

// Case-insensitive unless `case_sensitive`; equal names hash equal.
unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive);
unsigned int dns_name_fullhash(const dns_name_t *name, bool case_sensitive);

// --- comparison -----------------------------------------------------------------

// Both names absolute, or both relative.  *orderp: <0, 0, >0 in canonical
// order; *nlabelsp: the number of labels in common at the right (the root
// counts as one).
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2,
                                    int *orderp, unsigned int *nlabelsp);
int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2);
// Order of names inside rdata: left to right, octet by octet lower-cased.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2);
// name1 is name2 or below it.
bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2);
// `name` matches the wildcard `wname` ("*.suffix"): it is a proper
// subdomain of the suffix.
bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname);

// --- text -----------------------------------------------------------------------

// Parses the remaining region of `source`.  A name not ending in "." is
// relative; with an origin it is completed with the origin (absolute
// origins make absolute names).  "." alone is the root.  Writes the wire
// form into `target` (or the name's buffer when NULL).  Errors:
// DNS_R_EMPTYLABEL, DNS_R_LABELTOOLONG, DNS_R_NAMETOOLONG,
// DNS_R_BADESCAPE, KEL_R_UNEXPECTEDEND (empty text), KEL_R_NOSPACE.
kel_result_t dns_name_fromtext(dns_name_t *name, kel_buffer_t *source,
                               const dns_name_t *origin, unsigned int options,
                               kel_buffer_t *target);
// Parses a C string as an absolute name (relative to the root) into the
// name's buffer, or, with no buffer, into memory of `mctx` (dns_name_free).
kel_result_t dns_name_fromstring(dns_name_t *name, const char *src,
                                 unsigned int options, kel_mem_t *mctx);
kel_result_t dns_name_fromstring2(dns_name_t *name, const char *src,
                                  const dns_name_t *origin, unsigned int options,
                                  kel_mem_t *mctx);

// Appends the text form to `target` (no NUL): labels joined by ".",
// special characters "().;\@$ escaped with "\", other octets outside
// 0x21-0x7e as \DDD.  Absolute names end with "." unless omit_final_dot;
// the root is always ".", an empty relative name "@".  Then the text
// filter, if installed, runs.  KEL_R_NOSPACE when it does not fit.
kel_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot,
                             kel_buffer_t *target);
kel_result_t dns_name_totext2(const dns_name_t *name, unsigned int options,
                              kel_buffer_t *target);
// A form safe in file names: letters lower-cased, digits, "-" and "_"
// kept, labels joined by ".", every other octet as %XX (hex).  No text
// filter.
kel_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                     kel_buffer_t *target);
// Never fails: writes the text without the final dot ("." for the root),
// cut to size-1 characters, NUL-terminated.  size 0 writes nothing.
void dns_name_format(const dns_name_t *name, char *cp, unsigned int size);

// The process-wide hook run after every name-to-text conversion (also
// inside rdata and message text): it may rewrite target's used bytes from
// `start` on.  NULL removes it.
using dns_name_totextfilter_t = kel_result_t (*)(kel_buffer_t *target,
                                                 unsigned int start, bool absolute);
kel_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc);

// --- wire -------------------------------------------------------------------------

// Reads a possibly compressed name from source's active region
// [current, active) (set it with kel_buffer_setactive: the message, or the
// rdata being parsed), advancing current past the name.  Pointer offsets
// are from the buffer's base, which must be the message's first octet.
// Pointers must point strictly before the data that led to them, so loops
// are impossible.  Errors: KEL_R_UNEXPECTEDEND (truncated),
// DNS_R_BADLABELTYPE, DNS_R_BADPOINTER, DNS_R_DISALLOWED (a pointer where
// dctx forbids one), DNS_R_FORMERR (over 255 octets), KEL_R_NOSPACE
// (target).  `target` may be NULL when the name has a buffer.
kel_result_t dns_name_fromwire(dns_name_t *name, kel_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options,
                               kel_buffer_t *target);
// Appends the name, compressed against the names cctx has seen in this
// `target` (offsets are from its base, so render straight into the
// message buffer).  KEL_R_NOSPACE when it does not fit (target unchanged).
kel_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx,
                             kel_buffer_t *target);
// The same, for a name that is mostly under the same suffix as the name
// of the call before it (the owners of a zone in order): that suffix's
// look-up is remembered in cctx and checked instead of repeated.  The
// octets are what dns_name_towire gives.
kel_result_t dns_name_towiresibling(const dns_name_t *name, dns_compress_t *cctx,
                                    kel_buffer_t *target);

// --- building -----------------------------------------------------------------------

// prefix + suffix (either may be NULL = empty) into target (or name's
// buffer); prefix must be relative unless suffix is NULL.  `name` may be
// NULL to only check the result.  DNS_R_NAMETOOLONG over 255 octets,
// KEL_R_NOSPACE when the target is too small.
kel_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, kel_buffer_t *target);
// Splits off the rightmost `suffixlabels` labels: prefix gets the rest,
// suffix those (each may be NULL; both share name's data).
void dns_name_split(const dns_name_t *name, unsigned int suffixlabels,
                    dns_name_t *prefix, dns_name_t *suffix);
// Lower-case copy into target (or name's buffer); source == name works in
// place.
kel_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name,
                               kel_buffer_t *target);

// Feeds the lower-cased wire form to `digest` (for signatures and hashes).
using dns_digestfunc_t = kel_result_t (*)(void *arg, kel_region_t *data);
kel_result_t dns_name_digest(const dns_name_t *name, dns_digestfunc_t digest, void *arg);
