// Internal interface of the rdata descriptors: the descriptor table entry,
// the field engine most types are written in, and the text/wire helpers
// the types with their own code use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/enumclass.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/types.h>

namespace rdatai {

#define RETERR(x)                              \
  do {                                         \
    kel_result_t _r = (x);                     \
    if (_r != KEL_R_SUCCESS) return _r;        \
  } while (0)

// ---- fields ------------------------------------------------------------

enum class F : std::uint8_t {
  U8,
  U16,
  U32,
  U48,
  TTL,      // u32, text accepts TTL units (1h30m)
  TYPE,     // u16 shown as a type mnemonic
  ALG,      // u8, text accepts an algorithm mnemonic
  TIME,     // u32 shown as YYYYMMDDHHMMSS
  NAME,     // uncompressed domain name
  STRING,   // one character-string
  STRINGS,  // one or more character-strings to the end
  STRINGOPT,// an optional last character-string
  IPV4,
  IPV6,
  B64,      // base64 to the end, at least one byte
  B64OPT,   // base64 to the end, may be empty
  HEX,      // hex to the end, at least one byte
  HEXOPT,   // hex to the end, may be empty ("-" or nothing)
  BITMAP,   // NSEC/NSEC3 type bitmap to the end
  SALT,     // u8 length + bytes, text hex or "-"
  HASH,     // u8 length + bytes, text base32hex
  EUI48,
  EUI64,
  SVCPARAMS,// SVCB/HTTPS service parameters to the end, may be empty
};

// Per-field flags
enum : std::uint8_t {
  FF_ADDITIONAL = 0x01,  // the name wants A records in additional data
  FF_HOST = 0x02,        // checknames: must be a host name
  FF_MAILBOX = 0x04,     // checknames: must be a mailbox name
  FF_BREAK = 0x08,       // multi-line: a line break (and "(") before it
};

struct field {
  F kind;
  std::uint8_t flags;
  const char *comment;  // multi-line comment (SOA timers)
};

// Per-type flags
enum : unsigned int {
  T_COMPRESS = 0x01,    // names compressed when rendered (RFC 1035 types)
  T_DECOMPRESS = 0x02,  // compressed names accepted when parsed
  T_CANON = 0x04,       // names lower-cased in canonical form (RFC 4034 §6.2)
  T_NOTEXT = 0x08,      // only the generic text form (NULL)
  T_KEYCOMMENT = 0x10,  // key tag comment in multi-line text
  T_OWNERHOST = 0x20,   // owner must be a host name (A, AAAA, ...)
  T_OWNERMAILBOX = 0x40,
};

struct textin;
struct textout;
struct reader;
struct wirein;
struct namespan;

struct desc {
  dns_rdatatype_t type;
  dns_rdataclass_t rdclass;  // 0: every class
  const field *fields;       // NULL: own code below
  unsigned int nfields;
  unsigned int flags;
  // Own code; NULL falls back to the field engine.
  kel_result_t (*fromtext)(textin &in);
  kel_result_t (*totext)(reader &rd, textout &out);
  // Validates/copies the wire form; source region is exactly the rdata.
  kel_result_t (*fromwire)(wirein &in);
  kel_result_t (*tostruct)(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx);
  kel_result_t (*fromstruct)(const void *source, kel_buffer_t *target);
  void (*freestruct)(void *source);
  // Names of types with own code (A6, TSIG, ...); NULL with fields.
  kel_result_t (*names)(const dns_rdata_t *rdata, namespan *spans, unsigned int *n);
  // Additional data of types that decide it themselves (NAPTR).
  kel_result_t (*additional)(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                             void *arg);
};

// A descriptor with what the hot paths ask of it before they read a record.
struct typeinfo {
  const desc *d;          // NULL: no descriptor (generic form)
  bool additional;        // records may name hosts that want additional data
  // Records made only of names and fixed-size fields (NS, MX, SRV, SOA
  // ...): the fields in order, each its size in octets or 0 for a name
  // (then its FF_* flags).  nlayout 0: some other shape.
  static constexpr unsigned int kLayout = 8;
  std::uint8_t nlayout;
  std::uint8_t size[kLayout];
  std::uint8_t flags[kLayout];
  // Of these, fixed fields then one name (NS, MX, SRV): where the name
  // starts, or -1.
  int name_at;
};
const typeinfo &describe_any(dns_rdataclass_t rdclass, dns_rdatatype_t type);

// Class IN, nearly every lookup, from a ready array: filled once when the
// table is built, read only after `ready`.
inline constexpr unsigned int kInTypes = 300;
struct intypes {
  std::atomic<bool> ready;
  const typeinfo *at[kInTypes];
};
extern intypes in_types;

inline const typeinfo &describe(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  if (rdclass == dns_rdataclass_in && type < kInTypes && in_types.ready.load(std::memory_order_acquire))
    return *in_types.at[type];
  return describe_any(rdclass, type);
}

inline const desc *lookup(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  return describe(rdclass, type).d;
}

// ---- text input ----------------------------------------------------------

struct textin {
  kel_lex_t *lex;
  const dns_name_t *origin;
  unsigned int options;
  kel_buffer_t *target;
  dns_rdatacallbacks_t *callbacks;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  kel_token_t token;

  // Next token of the expected kind (string or qstring); at the end of the
  // line KEL_R_UNEXPECTEDEND unless eol_ok (then the token is EOL/EOF).
  kel_result_t get(kel_tokentype_t expect = kel_tokentype_string, bool eol_ok = false);
  void unget();
  std::string_view text() const {
    return {token.value.as_textregion.base, token.value.as_textregion.length};
  }
  bool at_eol() const {
    return token.type == kel_tokentype_eol || token.type == kel_tokentype_eof;
  }
  kel_result_t u8(std::uint8_t *v = nullptr);
  kel_result_t u16(std::uint16_t *v = nullptr);
  kel_result_t u32(std::uint32_t *v = nullptr);
  kel_result_t name(unsigned int flags = 0);  // flags: FF_* for checks
  kel_result_t string();                      // one character-string
  // Collects every remaining token up to the end of line.
  kel_result_t rest(std::string &out, bool need_one);
  kel_result_t b64rest(bool need_one);
  kel_result_t hexrest(bool need_one);
  void warn(const char *what);
};

// Checked appends; KEL_R_NOSPACE when the target is full.
kel_result_t put8(kel_buffer_t *t, unsigned int v);
kel_result_t put16(kel_buffer_t *t, unsigned int v);
kel_result_t put32(kel_buffer_t *t, std::uint32_t v);
kel_result_t put48(kel_buffer_t *t, std::uint64_t v);
kel_result_t putmem(kel_buffer_t *t, const void *p, std::size_t n);

// Number parsing of a token: decimal only, junk KEL_R_BADNUMBER, too big
// KEL_R_RANGE.
kel_result_t parse_uint(std::string_view s, std::uint64_t max, std::uint64_t *v);
// TTL-style value: decimal or with units w d h m s.
kel_result_t parse_ttl(std::string_view s, std::uint32_t *v);
// YYYYMMDDHHMMSS or decimal seconds.
kel_result_t parse_time(std::string_view s, std::uint32_t *v);
// Character-string text (escapes \X, \DDD) into target with length byte.
kel_result_t put_charstring(std::string_view s, kel_buffer_t *t);
// Raw text with escapes decoded (no length byte), at most max bytes.
kel_result_t unescape(std::string_view s, std::string &out, std::size_t max);
kel_result_t parse_type(std::string_view s, dns_rdatatype_t *type);
kel_result_t parse_secalg(std::string_view s, std::uint8_t *alg);
kel_result_t decode_hex(std::string_view s, kel_buffer_t *t);
kel_result_t decode_b64(std::string_view s, kel_buffer_t *t);

// ---- stored rdata reading ---------------------------------------------------

// Reads the stored (uncompressed) form; a shortfall is DNS_R_FORMERR so a
// damaged rdata from an outside file never asserts.
struct reader {
  const dns_rdata_t *rdata;
  const unsigned char *p;
  unsigned int left;

  bool empty() const { return left == 0; }
  kel_result_t u8(std::uint8_t *v);
  kel_result_t u16(std::uint16_t *v);
  kel_result_t u32(std::uint32_t *v);
  kel_result_t u48(std::uint64_t *v);
  kel_result_t bytes(unsigned int n, const unsigned char **pp);
  // A name: `name` is set to the bytes in the rdata (setbuffer not needed).
  kel_result_t name(dns_name_t *name);
  kel_result_t skipname();
  kel_result_t charstring(const unsigned char **pp, std::uint8_t *len);
  kel_result_t rest(kel_region_t *r) {
    r->base = const_cast<unsigned char *>(p);
    r->length = left;
    p += left;
    left = 0;
    return KEL_R_SUCCESS;
  }
};
reader make_reader(const dns_rdata_t *rdata);
// Length of the uncompressed wire name at p (at most max bytes), or 0 when
// it is not a valid name.
unsigned int namelen(const unsigned char *p, unsigned int max);

// ---- text output ------------------------------------------------------------

struct textout {
  kel_buffer_t *target;
  const dns_name_t *origin;
  unsigned int flags;
  unsigned int width;       // base64/hex word length in multi-line form
  unsigned int split;       // word length in one-line form (0 = none)
  const char *linebreak;    // between lines in multi-line form
  bool paren = false;
  unsigned int start = 0;  // where this rdata's text begins

  bool multiline() const { return (flags & DNS_RDATA_STYLE_MULTILINE) != 0; }
  bool comments() const {
    return multiline() && (flags & DNS_RDATA_STYLE_COMMENT) != 0;
  }
  kel_result_t str(std::string_view s);
  kel_result_t sp() { return str(" "); }
  kel_result_t num(std::uint64_t v);
  kel_result_t name(const dns_name_t *name);
  kel_result_t charstring(const unsigned char *p, unsigned int len, bool quote = true);
  // Base64/hex as words: one word in one-line form without split; in
  // multi-line form words of `width` separated by the line break.
  kel_result_t b64(const kel_region_t *r);
  kel_result_t hex(const kel_region_t *r);
  // Multi-line helpers: " (" then a line break / a break / " )".
  kel_result_t open();
  kel_result_t brk();
  kel_result_t close();
};
kel_result_t time_totext(std::uint32_t t, kel_buffer_t *target);
kel_result_t type_totext(dns_rdatatype_t type, kel_buffer_t *target);
const char *secalg_mnemonic(std::uint8_t alg);  // NULL when unknown

// ---- wire input -------------------------------------------------------------

struct wirein {
  kel_buffer_t *source;  // active region = the rdata
  dns_decompress_t *dctx;
  unsigned int options;
  kel_buffer_t *target;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  bool decompress;

  unsigned int left() const { return source->active - source->current; }
  // Copies n bytes; KEL_R_UNEXPECTEDEND when fewer remain.
  kel_result_t copy(unsigned int n);
  kel_result_t copyrest() { return copy(left()); }
  kel_result_t peek8(unsigned int off, std::uint8_t *v);
  kel_result_t peek16(unsigned int off, std::uint16_t *v);
  kel_result_t name();
};

// ---- type bitmaps (NSEC, NSEC3) ---------------------------------------------

kel_result_t bitmap_check(const unsigned char *p, unsigned int len, bool allow_empty);
kel_result_t bitmap_fromtext(textin &in);
kel_result_t bitmap_totext(const unsigned char *p, unsigned int len, textout &out);
bool bitmap_has(const unsigned char *p, unsigned int len, dns_rdatatype_t type);

// ---- service parameters (SVCB, HTTPS) ---------------------------------------------

// Parameters in any order on one line, written sorted.  Text and wire
// are held to the same rules, a zone author's among them (mandatory keys
// present, no-default-alpn only with alpn), so each reads what the other
// writes.
kel_result_t svcparams_fromtext(textin &in);
kel_result_t svcparams_check(const unsigned char *p, unsigned int len);
kel_result_t svcparams_totext(const unsigned char *p, unsigned int len, textout &out);

// ---- the field engine ----------------------------------------------------------

kel_result_t fields_fromtext(const desc &d, textin &in);
kel_result_t fields_totext(const desc &d, reader &rd, textout &out);
kel_result_t fields_fromwire(const desc &d, wirein &in);
// Where the names sit in a stored rdata.
struct namespan {
  unsigned int offset;
  unsigned int length;
  std::uint8_t flags;  // FF_*
};
inline constexpr unsigned int MAXSPANS = 4;
kel_result_t fields_names(const desc &d, const dns_rdata_t *rdata, namespan *spans,
                          unsigned int *n);
kel_result_t field_skip(const field &f, reader &rd, bool last);

// Struct helpers
// Structures filled without a memory context point into the rdata itself,
// so the names read for them must not be copied into a local buffer.
inline dns_name_t *unbuffered_name(dns_name_t *name) {
  dns_name_init(name, nullptr);
  return name;
}
void struct_name(dns_name_t *to, dns_name_t *from, kel_mem_t *mctx);
unsigned char *struct_mem(const unsigned char *p, unsigned int len, kel_mem_t *mctx);
void struct_freename(dns_name_t *name, kel_mem_t *mctx);
void struct_freemem(void *p, kel_mem_t *mctx);
kel_result_t put_name(const dns_name_t *name, kel_buffer_t *target);

}  // namespace rdatai
