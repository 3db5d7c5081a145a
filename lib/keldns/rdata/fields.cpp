// The field engine: most types are a sequence of fixed kinds of field, and
// text, wire, names and checks follow from that sequence.  Type bitmaps of
// NSEC and NSEC3 live here too.
#include <algorithm>
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include <kel/base32.h>
#include <kel/hex.h>

#include <dns/fixedname.h>

#include "rdata_p.h"

namespace rdatai {

// ---- type bitmaps ---------------------------------------------------------------

// RFC 4034 §4.1.2: windows in increasing order, each 1..32 octets, the last
// octet not zero.
kel_result_t bitmap_check(const unsigned char *p, unsigned int len, bool allow_empty) {
  // An empty bitmap is the caller's choice: SUCCESS with allow_empty set, FORMERR without it.
  if (len == 0) return allow_empty ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_FORMERR);
  // Starts at -1 so that window 0 passes the strictly increasing test below.
  int last = -1;
  unsigned int i = 0;
  while (i < len) {
    if (len - i < 2) return DNS_R_FORMERR;
    unsigned int window = p[i], wlen = p[i + 1];
    // The test on last refuses repeated windows as well as falling ones. The length is compared by
    // subtraction, after the check that two header octets are there, so it cannot wrap.
    if (int(window) <= last || wlen == 0 || wlen > 32 || len - i - 2 < wlen)
      return DNS_R_FORMERR;
    // A trailing zero octet would give the same set of types a second encoding. Since wlen is at
    // least 1 here, the index never falls back onto the header.
    if (p[i + 2 + wlen - 1] == 0) return DNS_R_FORMERR;
    last = int(window);
    i += 2 + wlen;
  }
  return KEL_R_SUCCESS;
}

// Finds the window whose number is the type's high byte, then tests one bit, with bit 0 being the
// most significant. Type 257 is window 1, octet 0, mask 0x40. A missing window, a window too short
// to reach the octet, or a truncated one all read as "not present".
bool bitmap_has(const unsigned char *p, unsigned int len, dns_rdatatype_t type) {
  unsigned int i = 0;
  while (i + 2 <= len) {
    unsigned int window = p[i], wlen = p[i + 1];
    if (i + 2 + wlen > len) return false;
    if (window == (type >> 8u)) {
      unsigned int octet = (type & 0xffu) / 8;
      if (octet >= wlen) return false;
      return (p[i + 2 + octet] & (0x80u >> (type & 7u))) != 0;
    }
    i += 2 + wlen;
  }
  return false;
}

// Reads type names up to the end of the line. Types 1 and 15 come out as 00 02 40 01: window 0,
// two octets, bit 1 of the first and bit 7 of the second. A line with no types writes nothing,
// which is the empty bitmap.
kel_result_t bitmap_fromtext(textin &in) {
  // A record names a handful of types: gather them, sort, and emit the
  // windows that hold any (a signed zone's load reads one per name).
  std::vector<dns_rdatatype_t> types;
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    // The end-of-line token is handed back so that whatever reads the line next still sees it.
    if (in.at_eol()) {
      in.unget();
      break;
    }
    dns_rdatatype_t t;
    RETERR(parse_type(in.text(), &t));
    types.push_back(t);
  }
  // Sorting puts the types of one window side by side and the windows in increasing order, as
  // bitmap_check demands; the grouping loop below depends on it.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  for (std::size_t i = 0; i < types.size();) {
    unsigned int window = types[i] >> 8u;
    unsigned char octets[32] = {};
    unsigned int high = 0;
    // The inner loop advances the outer index, so each pass of the outer loop consumes one whole
    // window.
    for (; i < types.size() && (types[i] >> 8u) == window; i++) {
      unsigned int b = types[i] & 0xffu;
      octets[b / 8] |= std::uint8_t(0x80u >> (b & 7u));
      // Types are ascending, so the last assignment is the highest octet used. That octet has a
      // bit set, so the high + 1 octets written never end in zero.
      high = b / 8;
    }
    RETERR(put8(in.target, window));
    RETERR(put8(in.target, high + 1));
    RETERR(putmem(in.target, octets, std::size_t(high + 1)));
  }
  return KEL_R_SUCCESS;
}

// Prints types in ascending bit order, with a space before every one but the first. The number is
// rebuilt from its position: window 1, octet 0, bit 1 gives 256 + 0 + 1 = 257. Only truncation is
// checked here; the window order rules belong to bitmap_check.
kel_result_t bitmap_totext(const unsigned char *p, unsigned int len, textout &out) {
  bool first = true;
  unsigned int i = 0;
  while (i + 2 <= len) {
    unsigned int window = p[i], wlen = p[i + 1];
    if (i + 2 + wlen > len) return DNS_R_FORMERR;
    for (unsigned int j = 0; j < wlen; j++) {
      for (unsigned int b = 0; b < 8; b++) {
        if ((p[i + 2 + j] & (0x80u >> b)) == 0) continue;
        if (!first) RETERR(out.sp());
        first = false;
        RETERR(type_totext(dns_rdatatype_t(window * 256 + j * 8 + b), out.target));
      }
    }
    i += 2 + wlen;
  }
  return KEL_R_SUCCESS;
}

// ---- text -----------------------------------------------------------------------

static kel_result_t eui_fromtext(textin &in, unsigned int n) {
  // Expects n pairs of hex digits joined by dashes, so n * 3 - 1 characters: 17 for six octets, 23
  // for eight. The exact length test is what keeps the indexing below inside the token.
  RETERR(in.get());
  std::string_view s = in.text();
  if (s.size() != n * 3 - 1) return DNS_R_SYNTAX;
  unsigned char b[8];
  for (unsigned int i = 0; i < n; i++) {
    auto hexv = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = hexv(s[i * 3]), l = hexv(s[i * 3 + 1]);
    // The last pair has no dash after it, and i + 1 < n stops the read one past the end of the
    // token.
    if (h < 0 || l < 0 || (i + 1 < n && s[i * 3 + 2] != '-')) return DNS_R_SYNTAX;
    b[i] = std::uint8_t(h * 16 + l);
  }
  return putmem(in.target, b, n);
}

// Parses one field from the token stream and appends its wire form to in.target. Each kind must
// write the same layout that field_fromwire accepts and fields_totext reads, so a new kind has to
// be added to all of them and to field_skip.
static kel_result_t field_fromtext(const field &f, textin &in) {
  std::uint64_t n;
  std::uint32_t v32;
  switch (f.kind) {
    case F::U8: return in.u8();
    case F::U16: return in.u16();
    case F::U32: return in.u32();
    case F::U48:
      RETERR(in.get());
      // The limit is the largest 48-bit value, which is what the six octets can hold.
      RETERR(parse_uint(in.text(), 0xffffffffffffULL, &n));
      return put48(in.target, n);
    case F::TTL:
      RETERR(in.get());
      RETERR(parse_ttl(in.text(), &v32));
      return put32(in.target, v32);
    case F::TYPE: {
      RETERR(in.get());
      dns_rdatatype_t t;
      RETERR(parse_type(in.text(), &t));
      return put16(in.target, t);
    }
    case F::ALG: {
      RETERR(in.get());
      std::uint8_t a;
      RETERR(parse_secalg(in.text(), &a));
      return put8(in.target, a);
    }
    case F::TIME:
      RETERR(in.get());
      RETERR(parse_time(in.text(), &v32));
      return put32(in.target, v32);
    case F::NAME: return in.name(f.flags);
    case F::STRING: return in.string();
    case F::STRINGS: {
      // The first string is mandatory; the loop then takes any further ones until the end of the
      // line.
      RETERR(in.string());
      for (;;) {
        RETERR(in.get(kel_tokentype_qstring, true));
        if (in.at_eol()) {
          in.unget();
          return KEL_R_SUCCESS;
        }
        RETERR(put_charstring(in.text(), in.target));
      }
    }
    case F::STRINGOPT:
      RETERR(in.get(kel_tokentype_qstring, true));
      if (in.at_eol()) {
        in.unget();
        return KEL_R_SUCCESS;
      }
      return put_charstring(in.text(), in.target);
    case F::IPV4: {
      RETERR(in.get());
      // inet_pton needs a terminated C string, and the token is only a view, hence the copy.
      std::string z(in.text());
      unsigned char a[4];
      if (inet_pton(AF_INET, z.c_str(), a) != 1) return DNS_R_BADDOTTEDQUAD;
      return putmem(in.target, a, 4);
    }
    case F::IPV6: {
      RETERR(in.get());
      std::string z(in.text());
      unsigned char a[16];
      if (inet_pton(AF_INET6, z.c_str(), a) != 1) return DNS_R_BADAAAA;
      return putmem(in.target, a, 16);
    }
    case F::B64: return in.b64rest(true);
    case F::B64OPT: return in.b64rest(false);
    case F::HEX: return in.hexrest(true);
    case F::HEXOPT: return in.hexrest(false);
    case F::BITMAP: return bitmap_fromtext(in);
    case F::SALT: {
      RETERR(in.get());
      // A lone dash stands for the empty salt, stored as a zero length octet; fields_totext prints
      // it back the same way.
      if (in.text() == "-") return put8(in.target, 0);
      // The data goes through a local buffer because its length octet must be written first. 255
      // is the most that octet can express, so running out of room here means the text is too
      // long, not that the target is full.
      unsigned char buf[255];
      kel_buffer_t b;
      kel_buffer_init(&b, buf, sizeof(buf));
      kel_result_t r = decode_hex(in.text(), &b);
      if (r == KEL_R_NOSPACE) return DNS_R_TEXTTOOLONG;
      RETERR(r);
      RETERR(put8(in.target, b.used));
      return putmem(in.target, buf, b.used);
    }
    case F::HASH: {
      RETERR(in.get());
      unsigned char buf[255];
      kel_buffer_t b;
      kel_buffer_init(&b, buf, sizeof(buf));
      std::string z(in.text());
      kel_result_t r = kel_base32hex_decodestring(z.c_str(), &b);
      if (r == KEL_R_NOSPACE) return DNS_R_TEXTTOOLONG;
      RETERR(r);
      // A hash may not be empty, unlike a salt; field_fromwire refuses a zero length too.
      if (b.used == 0) return DNS_R_SYNTAX;
      RETERR(put8(in.target, b.used));
      return putmem(in.target, buf, b.used);
    }
    case F::EUI48: return eui_fromtext(in, 6);
    case F::EUI64: return eui_fromtext(in, 8);
    case F::SVCPARAMS: return svcparams_fromtext(in);
  }
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t fields_fromtext(const desc &d, textin &in) {
  for (unsigned int i = 0; i < d.nfields; i++) RETERR(field_fromtext(d.fields[i], in));
  return KEL_R_SUCCESS;
}

// Kinds whose value runs to the end of the rdata or line. Within fields_totext this helps decide
// where a multi-line record may break.
static bool is_rest(F k) {
  return k == F::B64 || k == F::B64OPT || k == F::HEX || k == F::HEXOPT || k == F::BITMAP ||
         k == F::STRINGS;
}

// Walks the descriptor and the rdata together, printing each field after its separator. The
// separator is chosen before the value is read, and an absent optional field is skipped before
// that, so it leaves no stray space behind.
kel_result_t fields_totext(const desc &d, reader &rd, textout &out) {
  char buf[64];
  for (unsigned int i = 0; i < d.nfields; i++) {
    const field &f = d.fields[i];
    bool optional_rest = f.kind == F::B64OPT || f.kind == F::HEXOPT || f.kind == F::BITMAP ||
                         f.kind == F::STRINGOPT || f.kind == F::SVCPARAMS;
    if (optional_rest && rd.empty()) continue;
    // Base64 and hex tails ask for a break by themselves; string lists and bitmaps do so only when
    // their field carries FF_BREAK.
    bool wants_break = (f.flags & FF_BREAK) != 0 ||
                       (is_rest(f.kind) && f.kind != F::STRINGS && f.kind != F::BITMAP);
    // In multi-line output the first field that wants a break opens the parenthesis, and later
    // ones get a line break inside it. A first field needs no separator, so it does nothing unless
    // it opens one.
    if (i == 0 && wants_break && out.multiline()) {
      RETERR(out.open());
    } else if (i > 0) {
      if (wants_break && !out.paren && out.multiline())
        RETERR(out.open());
      else if (wants_break)
        RETERR(out.brk());
      else
        RETERR(out.sp());
    }
    std::uint8_t v8;
    std::uint16_t v16;
    std::uint32_t v32;
    std::uint64_t v64;
    const unsigned char *p;
    kel_region_t r;
    switch (f.kind) {
      case F::U8:
      case F::ALG:
        RETERR(rd.u8(&v8));
        RETERR(out.num(v8));
        break;
      case F::U16:
        RETERR(rd.u16(&v16));
        RETERR(out.num(v16));
        break;
      case F::U32:
      case F::TTL:
        RETERR(rd.u32(&v32));
        RETERR(out.num(v32));
        break;
      case F::U48:
        RETERR(rd.u48(&v64));
        RETERR(out.num(v64));
        break;
      case F::TYPE:
        RETERR(rd.u16(&v16));
        RETERR(type_totext(v16, out.target));
        break;
      case F::TIME:
        RETERR(rd.u32(&v32));
        RETERR(time_totext(v32, out.target));
        break;
      case F::NAME: {
        dns_fixedname_t fn;
        dns_name_t *name = dns_fixedname_initname(&fn);
        RETERR(rd.name(name));
        RETERR(out.name(name));
        break;
      }
      case F::STRING:
      case F::STRINGOPT:
        RETERR(rd.charstring(&p, &v8));
        RETERR(out.charstring(p, v8));
        break;
      case F::STRINGS: {
        bool first = true;
        // Runs at least once, so a list with no strings goes to rd.charstring instead of being
        // printed as nothing.
        do {
          if (!first) RETERR(out.sp());
          first = false;
          RETERR(rd.charstring(&p, &v8));
          RETERR(out.charstring(p, v8));
        } while (!rd.empty());
        break;
      }
      case F::IPV4:
        RETERR(rd.bytes(4, &p));
        inet_ntop(AF_INET, p, buf, sizeof(buf));
        RETERR(out.str(buf));
        break;
      case F::IPV6:
        RETERR(rd.bytes(16, &p));
        inet_ntop(AF_INET6, p, buf, sizeof(buf));
        RETERR(out.str(buf));
        break;
      case F::B64:
      case F::B64OPT:
        // Only the mandatory kind can get here empty, as the optional one was skipped at the top
        // of the loop.
        if (rd.empty()) return DNS_R_FORMERR;
        rd.rest(&r);
        RETERR(out.b64(&r));
        break;
      case F::HEX:
      case F::HEXOPT:
        if (rd.empty()) return DNS_R_FORMERR;
        rd.rest(&r);
        RETERR(out.hex(&r));
        break;
      case F::BITMAP:
        rd.rest(&r);
        RETERR(bitmap_totext(r.base, r.length, out));
        break;
      case F::SALT:
        RETERR(rd.u8(&v8));
        RETERR(rd.bytes(v8, &p));
        // Zero length needs a visible mark, or the next field would be read as the salt.
        if (v8 == 0) {
          RETERR(out.str("-"));
        } else {
          kel_region_t s{const_cast<unsigned char *>(p), v8};
          RETERR(kel_hex_totext(&s, -1, nullptr, out.target));
        }
        break;
      case F::HASH: {
        RETERR(rd.u8(&v8));
        RETERR(rd.bytes(v8, &p));
        kel_region_t s{const_cast<unsigned char *>(p), v8};
        RETERR(kel_base32hex_totext(&s, -1, nullptr, out.target));
        break;
      }
      case F::EUI48:
      case F::EUI64: {
        unsigned int n = f.kind == F::EUI48 ? 6 : 8;
        RETERR(rd.bytes(n, &p));
        std::string s;
        for (unsigned int k = 0; k < n; k++) {
          // Lower-case pairs joined by dashes, the form eui_fromtext reads.
          std::snprintf(buf, sizeof(buf), k == 0 ? "%02x" : "-%02x", p[k]);
          s += buf;
        }
        RETERR(out.str(s));
        break;
      }
      case F::SVCPARAMS:
        rd.rest(&r);
        RETERR(svcparams_totext(r.base, r.length, out));
        break;
    }
  }
  // Octets left after the last field mean the rdata does not match its descriptor. The
  // parenthesis, if one was opened, is closed only once this has passed.
  if (!rd.empty()) return DNS_R_FORMERR;
  return out.close();
}

// ---- wire -----------------------------------------------------------------------

static kel_result_t field_fromwire(const field &f, wirein &in) {
  std::uint8_t v8;
  switch (f.kind) {
    case F::U8:
    case F::ALG: return in.copy(1);
    case F::U16:
    case F::TYPE: return in.copy(2);
    case F::U32:
    case F::TTL:
    case F::TIME:
    case F::IPV4: return in.copy(4);
    case F::U48:
    case F::EUI48: return in.copy(6);
    case F::EUI64: return in.copy(8);
    case F::IPV6: return in.copy(16);
    case F::NAME: return in.name();
    case F::STRING:
      // The length octet is only peeked at, so the copy takes it along with the data: a length of
      // 5 copies 6 octets.
      RETERR(in.peek8(0, &v8));
      return in.copy(1u + v8);
    case F::STRINGOPT:
      if (in.left() == 0) return KEL_R_SUCCESS;
      RETERR(in.peek8(0, &v8));
      return in.copy(1u + v8);
    case F::STRINGS:
      do {
        RETERR(in.peek8(0, &v8));
        RETERR(in.copy(1u + v8));
      } while (in.left() > 0);
      return KEL_R_SUCCESS;
    case F::B64:
    case F::HEX:
      // The mandatory tails must have at least one octet; the optional ones below may copy none.
      if (in.left() == 0) return KEL_R_UNEXPECTEDEND;
      return in.copyrest();
    case F::B64OPT:
    case F::HEXOPT: return in.copyrest();
    case F::BITMAP:
      // The check looks at the remaining input in place, before anything is copied, so a malformed
      // bitmap adds nothing to the target. An empty one is accepted.
      RETERR(bitmap_check(kel_buffer_current(in.source), in.left(), true));
      return in.copyrest();
    case F::SALT:
      RETERR(in.peek8(0, &v8));
      return in.copy(1u + v8);
    case F::HASH:
      RETERR(in.peek8(0, &v8));
      if (v8 == 0) return DNS_R_FORMERR;
      return in.copy(1u + v8);
    case F::SVCPARAMS:
      RETERR(svcparams_check(kel_buffer_current(in.source), in.left()));
      return in.copyrest();
  }
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t fields_fromwire(const desc &d, wirein &in) {
  for (unsigned int i = 0; i < d.nfields; i++) RETERR(field_fromwire(d.fields[i], in));
  return KEL_R_SUCCESS;
}

// Moves the reader past one field without converting it.
kel_result_t field_skip(const field &f, reader &rd, bool last) {
  const unsigned char *p;
  std::uint8_t v8;
  kel_region_t r;
  switch (f.kind) {
    case F::U8:
    case F::ALG: return rd.bytes(1, &p);
    case F::U16:
    case F::TYPE: return rd.bytes(2, &p);
    case F::U32:
    case F::TTL:
    case F::TIME:
    case F::IPV4: return rd.bytes(4, &p);
    case F::U48:
    case F::EUI48: return rd.bytes(6, &p);
    case F::EUI64: return rd.bytes(8, &p);
    case F::IPV6: return rd.bytes(16, &p);
    case F::NAME: return rd.skipname();
    case F::STRING: return rd.charstring(&p, &v8);
    case F::STRINGOPT:
      if (rd.empty()) return KEL_R_SUCCESS;
      return rd.charstring(&p, &v8);
    // Salt and hash share the layout of a character string, one length octet and then the data, so
    // the same reader call steps over them.
    case F::SALT:
    case F::HASH: return rd.charstring(&p, &v8);
    default:
      (void)last;
      // The remaining kinds take everything that is left, so a field placed after one of them in a
      // descriptor would find no data.
      return rd.rest(&r);
  }
}

// Records where each name lies in the rdata, as offset, length and flags. With a 16-bit field
// before it, a first name gets offset 2. Other fields must still be skipped in order, since a
// name's offset depends on the size of everything ahead of it.
kel_result_t fields_names(const desc &d, const dns_rdata_t *rdata, namespan *spans,
                          unsigned int *n) {
  reader rd = make_reader(rdata);
  *n = 0;
  for (unsigned int i = 0; i < d.nfields; i++) {
    const field &f = d.fields[i];
    if (f.kind == F::NAME) {
      unsigned int off = unsigned(rd.p - rdata->data);
      RETERR(rd.skipname());
      // At most MAXSPANS entries are stored, the room a caller must provide; further names are
      // walked over but not reported.
      if (*n < MAXSPANS) spans[(*n)++] = namespan{off, unsigned(rd.p - rdata->data) - off, f.flags};
    } else {
      RETERR(field_skip(f, rd, i + 1 == d.nfields));
    }
  }
  return KEL_R_SUCCESS;
}

}  // namespace rdatai
