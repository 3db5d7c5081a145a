// Types with layouts of their own: WKS, LOC, APL, A6, NSAP, NXT, IPSECKEY
// and HIP.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/base64.h>
#include <kel/hex.h>

#include <dns/fixedname.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

// ---- WKS (RFC 1035 §3.4.2) -------------------------------------------------------

constexpr unsigned int WKS_MAXBITMAP = 8192;

// Reads an address, a protocol and then ports up to the end of the line, giving four address
// octets, one protocol octet and a bitmap of ports. The address and protocol go to the target at
// once, while the bitmap is built aside because its length is known only after the last port.
kel_result_t wks_fromtext(textin &in) {
  RETERR(in.get());
  // The token is a view with no promise of a terminating NUL, which inet_pton needs, so it is
  // copied into a string first.
  std::string z(in.text());
  unsigned char a[4];
  if (inet_pton(AF_INET, z.c_str(), a) != 1) return DNS_R_BADDOTTEDQUAD;
  RETERR(putmem(in.target, a, 4));
  RETERR(in.get());
  std::uint64_t n;
  std::string proto(in.text());
  // Anything that is not a number up to 255 is tried as a protocol name, so "300" ends as
  // DNS_R_UNKNOWNPROTO and not as a range error.
  if (parse_uint(proto, 255, &n) != KEL_R_SUCCESS) {
    struct protoent pe, *res = nullptr;
    char buf[1024];
    // The lookup can return 0 and still find nothing, which shows only as a null res, so both are
    // tested.
    if (getprotobyname_r(proto.c_str(), &pe, buf, sizeof(buf), &res) != 0 || res == nullptr)
      return DNS_R_UNKNOWNPROTO;
    n = unsigned(res->p_proto) & 0xff;
  }
  RETERR(put8(in.target, unsigned(n)));
  // Taken from the number, so "6" and "tcp" lead to the same service lookups. Under other
  // protocols a service name has no table to be looked up in, and only numeric ports are accepted.
  const char *pname = n == 6 ? "tcp" : n == 17 ? "udp" : nullptr;
  std::vector<unsigned char> bits;
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      // The end-of-line token is handed back so that it is still there for whoever reads the line
      // next.
      in.unget();
      break;
    }
    std::string svc(in.text());
    std::uint64_t port;
    if (parse_uint(svc, 65535, &port) != KEL_R_SUCCESS) {
      struct servent se, *res = nullptr;
      char buf[1024];
      if (pname == nullptr ||
          getservbyname_r(svc.c_str(), pname, &se, buf, sizeof(buf), &res) != 0 ||
          res == nullptr)
        return DNS_R_UNKNOWNSERVICE;
      // s_port is in network byte order and must be swapped before it can serve as a bit index.
      port = ntohs(std::uint16_t(res->s_port));
    }
    // The map grows just far enough for the highest port and so never ends in a zero octet. Port
    // 25 needs 25 / 8 + 1 = 4 octets and sets bit 0x80 >> 1 = 0x40 in the last. Port 65535 gives
    // 8192 octets, the limit wks_fromwire enforces. Repeated ports set the same bit again, and no
    // ports at all leave an empty map.
    if (bits.size() <= port / 8) bits.resize(port / 8 + 1, 0);
    bits[port / 8] |= std::uint8_t(0x80u >> (port % 8));
  }
  return putmem(in.target, bits.data(), bits.size());
}
// Writes the protocol and the ports as numbers, never as names, so reading the text back does not
// depend on the host's protocol and service tables.
kel_result_t wks_totext(reader &rd, textout &out) {
  const unsigned char *a;
  std::uint8_t proto;
  RETERR(rd.bytes(4, &a));
  RETERR(rd.u8(&proto));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a, buf, sizeof(buf));
  RETERR(out.str(buf));
  RETERR(out.sp());
  RETERR(out.num(proto));
  // The bitmap is read in place without advancing the reader. Bit 0 is the top bit of an octet, so
  // 0x40 in octet 3 prints as 3 * 8 + 1 = 25.
  for (unsigned int i = 0; i < rd.left; i++)
    for (unsigned int b = 0; b < 8; b++)
      if ((rd.p[i] & (0x80u >> b)) != 0) {
        RETERR(out.sp());
        RETERR(out.num(i * 8 + b));
      }
  return KEL_R_SUCCESS;
}
// Five octets, the address and the protocol, are the least a record can hold; an empty bitmap is
// accepted.
kel_result_t wks_fromwire(wirein &in) {
  if (in.left() < 5) return KEL_R_UNEXPECTEDEND;
  if (in.left() > 5 + WKS_MAXBITMAP) return DNS_R_FORMERR;
  return in.copyrest();
}

// ---- LOC (RFC 1876) ----------------------------------------------------------------

constexpr std::uint32_t LOC_EQUATOR = 0x80000000U;
// Altitudes are stored as an unsigned offset from 100000 m below the reference, so a height of 0
// is stored as 10000000.
constexpr std::int64_t LOC_ALTBASE = 10000000;  // cm below the reference

// A precision octet holds a decimal digit in the high half and a power of ten in the low half.
// Either half can physically hold up to 15, so both need the check.
bool loc_prec_ok(std::uint8_t v) { return (v >> 4) <= 9 && (v & 0x0f) <= 9; }

// Expands a precision octet to digit * 10^exponent: 0x16 becomes 1 * 10^6 cm, which is 10 km. The
// result needs 64 bits, since 0x99 is 9000000000.
std::uint64_t loc_prec_value(std::uint8_t v) {
  std::uint64_t x = v >> 4;
  for (unsigned int e = v & 0x0f; e > 0; e--) x *= 10;
  return x;  // centimetres
}

// Packs a length into one digit and an exponent, dividing by ten until a single digit is left. 250
// cm goes to 25, then to 3 with exponent 2, giving 0x32 or 3 m. Values below 10 keep exponent 0,
// and 0 encodes as 0x00.
std::uint8_t loc_prec_encode(std::uint64_t cm) {
  unsigned int e = 0;
  while (cm >= 10 && e < 9) {
    // Round up so the encoded precision is never finer than given.
    cm = (cm + 9) / 10;
    e++;
  }
  // Caps the digit when nine divisions were not enough; loc_fromtext refuses lengths above
  // 9000000000 cm beforehand, so its values fit without this.
  if (cm > 9) cm = 9;
  return std::uint8_t((cm << 4) | e);
}

// "123.45" with at most `decimals` decimals, as an integer scaled by
// 10^decimals; an optional trailing "m" when allow_m.
kel_result_t parse_fixed(std::string_view s, unsigned int decimals, bool allow_m, bool allow_neg,
                         std::int64_t *v) {
  // The unit and the sign are stripped before the digits are examined, so a bare "m" or "-" is
  // left empty and refused.
  if (allow_m && !s.empty() && (s.back() == 'm' || s.back() == 'M')) s.remove_suffix(1);
  bool neg = false;
  if (allow_neg && !s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return DNS_R_SYNTAX;
  std::int64_t ip = 0, fp = 0;
  unsigned int nd = 0;
  bool dot = false, digits = false;
  for (char c : s) {
    // Only the first dot is taken as the decimal point; a second one falls through to the digit
    // test and is a syntax error.
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return DNS_R_SYNTAX;
    // Noted separately from the dot so that "." alone is refused while "5." and ".5" are accepted.
    digits = true;
    if (!dot) {
      ip = ip * 10 + (c - '0');
      // Checked after each digit, which keeps the integer part far from overflow however long the
      // token is, and leaves room for the scaling below.
      if (ip > 100000000000LL) return KEL_R_RANGE;
    } else {
      if (++nd > decimals) return DNS_R_SYNTAX;
      fp = fp * 10 + (c - '0');
    }
  }
  if (!digits) return DNS_R_SYNTAX;
  // Pads the fraction to its full width before joining it to the integer part. With two decimals
  // "12.5" has fp = 5, padded to 50, and the result is 12 * 100 + 50 = 1250.
  for (; nd < decimals; nd++) fp *= 10;
  std::int64_t scale = 1;
  for (unsigned int i = 0; i < decimals; i++) scale *= 10;
  *v = (ip * scale + fp) * (neg ? -1 : 1);
  return KEL_R_SUCCESS;
}

// Degrees [minutes [seconds]] hemisphere.
kel_result_t loc_coord(textin &in, char pos, char neg, unsigned int maxdeg, std::uint32_t *out) {
  std::int64_t deg = 0, min = 0, msec = 0;
  std::uint64_t n;
  RETERR(in.get());
  RETERR(parse_uint(in.text(), maxdeg, &n));
  deg = std::int64_t(n);
  RETERR(in.get());
  // Returns 1 or -1 for the two letters in either case, which later serves as the sign of the
  // offset, and 0 for any other token.
  auto hemi = [&](std::string_view s) -> int {
    if (s.size() != 1) return 0;
    char c = char(std::toupper(static_cast<unsigned char>(s[0])));
    return c == pos ? 1 : c == neg ? -1 : 0;
  };
  int h = hemi(in.text());
  if (h == 0) {
    RETERR(parse_uint(in.text(), 59, &n));
    min = std::int64_t(n);
    RETERR(in.get());
    h = hemi(in.text());
    if (h == 0) {
      RETERR(parse_fixed(in.text(), 3, false, false, &msec));
      // parse_fixed bounds the number of decimals but not the seconds themselves: 59.999 becomes
      // 59999 and passes, 60 becomes 60000 and does not.
      if (msec >= 60000) return KEL_R_RANGE;
      RETERR(in.get());
      h = hemi(in.text());
      if (h == 0) return DNS_R_SYNTAX;
    }
  }
  std::int64_t v = deg * 3600000 + min * 60000 + msec;
  // The degrees were checked alone, so "90 0 1 N" gets this far and is refused only here. The
  // bound also keeps the sum below within 32 bits.
  if (v > std::int64_t(maxdeg) * 3600000) return KEL_R_RANGE;
  *out = std::uint32_t(std::int64_t(LOC_EQUATOR) + h * v);
  return KEL_R_SUCCESS;
}

// Reads latitude, longitude, altitude and up to three optional precisions. The stored order
// differs, with version and precisions ahead of the coordinates, so nothing is written until the
// whole line has been parsed.
kel_result_t loc_fromtext(textin &in) {
  std::uint32_t lat, lon;
  RETERR(loc_coord(in, 'N', 'S', 90, &lat));
  RETERR(loc_coord(in, 'E', 'W', 180, &lon));
  std::int64_t alt;
  RETERR(in.get());
  RETERR(parse_fixed(in.text(), 2, true, true, &alt));
  // In centimetres the range runs from -10000000 to 4284967295, exactly what fits an unsigned
  // 32-bit field once LOC_ALTBASE is added.
  if (alt < -LOC_ALTBASE || alt + LOC_ALTBASE > 0xffffffffLL) return KEL_R_RANGE;
  std::uint8_t prec[3] = {0x12, 0x16, 0x13};  // 1m, 10km, 10m
  // Precisions are positional: a line that stops early keeps the defaults for those not given, and
  // a later one cannot be set without those before it.
  for (auto &p : prec) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      in.unget();
      break;
    }
    std::int64_t cm;
    RETERR(parse_fixed(in.text(), 2, true, false, &cm));
    // 9 * 10^9 cm is the largest length the digit and exponent form can express.
    if (cm > 9000000000LL) return KEL_R_RANGE;
    p = loc_prec_encode(std::uint64_t(cm));
  }
  RETERR(put8(in.target, 0));
  for (auto p : prec) RETERR(put8(in.target, p));
  RETERR(put32(in.target, lat));
  RETERR(put32(in.target, lon));
  return put32(in.target, std::uint32_t(alt + LOC_ALTBASE));
}

// Prints centimetres as metres, with decimals only when they are needed: 100 gives "1m" and 1050
// gives "10.50m". The sign is kept apart from the magnitude, since -50 / 100 is 0 and "-0.50m"
// would otherwise lose its minus.
std::string loc_metres(std::int64_t cm) {
  char buf[48];
  bool neg = cm < 0;
  std::uint64_t a = std::uint64_t(neg ? -cm : cm);
  if (a % 100 == 0)
    std::snprintf(buf, sizeof(buf), "%s%llum", neg ? "-" : "", (unsigned long long)(a / 100));
  else
    std::snprintf(buf, sizeof(buf), "%s%llu.%02llum", neg ? "-" : "",
                  (unsigned long long)(a / 100), (unsigned long long)(a % 100));
  return buf;
}

// Applies the same limits as loc_fromwire again while reading the stored form, so damaged rdata is
// refused and not printed as an impossible position.
kel_result_t loc_totext(reader &rd, textout &out) {
  std::uint8_t ver, prec[3];
  std::uint32_t lat, lon, alt;
  RETERR(rd.u8(&ver));
  if (ver != 0) return DNS_R_FORMERR;
  for (auto &p : prec) {
    RETERR(rd.u8(&p));
    if (!loc_prec_ok(p)) return DNS_R_FORMERR;
  }
  RETERR(rd.u32(&lat));
  RETERR(rd.u32(&lon));
  RETERR(rd.u32(&alt));
  if (!rd.empty()) return DNS_R_FORMERR;
  // Undoes the offset of loc_coord in 64 bits, because the difference can be negative. 2299997648
  // leaves 152514000, printed as "42 21 54.000 N". A value exactly on LOC_EQUATOR takes the
  // positive letter.
  auto coord = [&](std::uint32_t v, char pos, char neg, std::uint32_t maxdeg) -> kel_result_t {
    std::int64_t d = std::int64_t(v) - std::int64_t(LOC_EQUATOR);
    char h = d < 0 ? neg : pos;
    std::uint64_t a = std::uint64_t(d < 0 ? -d : d);
    if (a > std::uint64_t(maxdeg) * 3600000) return DNS_R_FORMERR;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%llu %llu %llu.%03llu %c", (unsigned long long)(a / 3600000),
                  (unsigned long long)(a / 60000 % 60), (unsigned long long)(a / 1000 % 60),
                  (unsigned long long)(a % 1000), h);
    return out.str(buf);
  };
  RETERR(coord(lat, 'N', 'S', 90));
  RETERR(out.sp());
  RETERR(coord(lon, 'E', 'W', 180));
  RETERR(out.sp());
  RETERR(out.str(loc_metres(std::int64_t(alt) - LOC_ALTBASE)));
  for (auto p : prec) {
    RETERR(out.sp());
    RETERR(out.str(loc_metres(std::int64_t(loc_prec_value(p)))));
  }
  return KEL_R_SUCCESS;
}

// Version comes first, since the layout checked after it belongs to version 0 only. All checks
// look at the source in place, and the 16 octets are copied only once they have passed.
kel_result_t loc_fromwire(wirein &in) {
  std::uint8_t v;
  RETERR(in.peek8(0, &v));
  if (v != 0) return DNS_R_FORMERR;
  if (in.left() < 16) return KEL_R_UNEXPECTEDEND;
  const unsigned char *p = kel_buffer_current(in.source);
  for (int i = 1; i <= 3; i++)
    if (!loc_prec_ok(p[i])) return DNS_R_FORMERR;
  auto u32 = [&](int off) {
    return (std::uint32_t(p[off]) << 24) | (std::uint32_t(p[off + 1]) << 16) |
           (std::uint32_t(p[off + 2]) << 8) | p[off + 3];
  };
  // Distance from the centre in either direction; subtracting the smaller from the larger avoids
  // unsigned wraparound.
  auto dist = [](std::uint32_t x) {
    return x >= LOC_EQUATOR ? x - LOC_EQUATOR : LOC_EQUATOR - x;
  };
  // Latitude is at offset 4 and longitude at offset 8. The altitude at offset 12 needs no test, as
  // each 32-bit value is a valid height.
  if (dist(u32(4)) > 90U * 3600000 || dist(u32(8)) > 180U * 3600000) return DNS_R_FORMERR;
  return in.copy(16);
}

// ---- APL (RFC 3123) ---------------------------------------------------------------------

kel_result_t apl_check(const unsigned char *p, unsigned int len) {
  unsigned int i = 0;
  while (i < len) {
    if (len - i < 4) return DNS_R_FORMERR;
    unsigned int family = unsigned((p[i] << 8) | p[i + 1]), prefix = p[i + 2];
    unsigned int afdlen = p[i + 3] & 0x7f;
    // Compared by subtraction, which cannot wrap because the test above left at least four octets.
    if (len - i - 4 < afdlen) return DNS_R_FORMERR;
    if (family == 1 && (prefix > 32 || afdlen > 4)) return DNS_R_FORMERR;
    if (family == 2 && (prefix > 128 || afdlen > 16)) return DNS_R_FORMERR;
    // RFC 3123 §4: trailing zero octets of the address are suppressed.
    if (afdlen > 0 && p[i + 4 + afdlen - 1] == 0) return DNS_R_FORMERR;
    i += 4 + afdlen;
  }
  return KEL_R_SUCCESS;
}
kel_result_t apl_fromtext(textin &in) {
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      in.unget();
      return KEL_R_SUCCESS;
    }
    std::string s(in.text());
    bool negate = !s.empty() && s[0] == '!';
    if (negate) s.erase(0, 1);
    // The first colon ends the family, so the colons inside an IPv6 address do no harm:
    // "2:fe80::/10" splits into 2, "fe80::" and 10.
    std::size_t colon = s.find(':'), slash = s.find('/');
    if (colon == std::string::npos || slash == std::string::npos || slash < colon)
      return DNS_R_SYNTAX;
    std::uint64_t family, prefix;
    RETERR(parse_uint(s.substr(0, colon), 65535, &family));
    RETERR(parse_uint(s.substr(slash + 1), 255, &prefix));
    std::string addr = s.substr(colon + 1, slash - colon - 1);
    unsigned char a[16];
    unsigned int alen;
    if (family == 1) {
      if (inet_pton(AF_INET, addr.c_str(), a) != 1) return DNS_R_BADDOTTEDQUAD;
      if (prefix > 32) return KEL_R_RANGE;
      alen = 4;
    } else if (family == 2) {
      if (inet_pton(AF_INET6, addr.c_str(), a) != 1) return DNS_R_BADAAAA;
      if (prefix > 128) return KEL_R_RANGE;
      alen = 16;
    } else {
      return DNS_R_SYNTAX;
    }
    while (alen > 0 && a[alen - 1] == 0) alen--;  // RFC 3123 §4: no trailing zeros
    RETERR(put16(in.target, unsigned(family)));
    RETERR(put8(in.target, unsigned(prefix)));
    RETERR(put8(in.target, (negate ? 0x80u : 0u) | alen));
    RETERR(putmem(in.target, a, alen));
  }
}
kel_result_t apl_totext(reader &rd, textout &out) {
  // Checking the whole list first guarantees that an address of family 1 has at most 4 octets and
  // one of family 2 at most 16, which the copy into the 16-octet array below depends on.
  RETERR(apl_check(rd.p, rd.left));
  bool first = true;
  while (!rd.empty()) {
    std::uint16_t family;
    std::uint8_t prefix, nl;
    const unsigned char *afd;
    RETERR(rd.u16(&family));
    RETERR(rd.u8(&prefix));
    RETERR(rd.u8(&nl));
    RETERR(rd.bytes(nl & 0x7fu, &afd));
    if (!first) RETERR(out.sp());
    first = false;
    // Only the two address families have a text form; others are shown
    // in the generic form by the caller.
    if (family != 1 && family != 2) return DNS_R_FORMERR;
    // Zero-filled so that the suppressed trailing octets come back as zeros before the address is
    // formatted.
    unsigned char a[16] = {};
    std::memcpy(a, afd, nl & 0x7fu);
    char buf[INET6_ADDRSTRLEN];
    if (family == 1)
      inet_ntop(AF_INET, a, buf, sizeof(buf));
    else if (family == 2)
      inet_ntop(AF_INET6, a, buf, sizeof(buf));
    else
      return DNS_R_FORMERR;  // no text form: the generic one is used
    char item[INET6_ADDRSTRLEN + 16];
    std::snprintf(item, sizeof(item), "%s%u:%s/%u", (nl & 0x80u) ? "!" : "", unsigned(family),
                  buf, unsigned(prefix));
    RETERR(out.str(item));
  }
  return KEL_R_SUCCESS;
}
kel_result_t apl_fromwire(wirein &in) {
  RETERR(apl_check(kel_buffer_current(in.source), in.left()));
  return in.copyrest();
}

// ---- A6 (RFC 2874) -------------------------------------------------------------------------

kel_result_t a6_fromtext(textin &in) {
  std::uint8_t plen;
  RETERR(in.u8(&plen));
  if (plen > 128) return KEL_R_RANGE;
  unsigned int octets = 16 - plen / 8;
  if (plen < 128) {
    RETERR(in.get());
    std::string z(in.text());
    unsigned char a[16];
    if (inet_pton(AF_INET6, z.c_str(), a) != 1) return DNS_R_BADAAAA;
    unsigned char mask = std::uint8_t(0xffu >> (plen % 8));
    // Clears the prefix bits that share the first stored octet with the suffix: for length 60 the
    // mask is 0xff >> 4 = 0x0f. a6_fromwire refuses records where these bits are set.
    a[16 - octets] &= mask;
    RETERR(putmem(in.target, a + 16 - octets, octets));
  }
  if (plen > 0) RETERR(in.name(0));
  return KEL_R_SUCCESS;
}
kel_result_t a6_totext(reader &rd, textout &out) {
  std::uint8_t plen;
  RETERR(rd.u8(&plen));
  if (plen > 128) return DNS_R_FORMERR;
  RETERR(out.num(plen));
  unsigned int octets = 16 - plen / 8;
  if (plen < 128) {
    const unsigned char *p;
    RETERR(rd.bytes(octets, &p));
    // The suffix is placed at the end of a zeroed address, so the prefix part prints as zeros.
    unsigned char a[16] = {};
    std::memcpy(a + 16 - octets, p, octets);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof(buf));
    RETERR(out.sp());
    RETERR(out.str(buf));
  }
  if (plen > 0) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    RETERR(rd.name(n));
    RETERR(out.sp());
    RETERR(out.name(n));
  }
  return rd.empty() ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_FORMERR);
}
kel_result_t a6_fromwire(wirein &in) {
  std::uint8_t plen;
  RETERR(in.peek8(0, &plen));
  if (plen > 128) return DNS_R_FORMERR;
  unsigned int octets = 16 - plen / 8;
  if (plen < 128) {
    std::uint8_t first;
    RETERR(in.peek8(1, &first));
    // For length 60 the upper four bits of the first suffix octet belong to the prefix and must be
    // zero; for a multiple of eight the mask is 0xff and nothing is refused.
    if ((first & ~(0xffu >> (plen % 8))) != 0) return DNS_R_FORMERR;
  }
  RETERR(in.copy(plen < 128 ? 1 + octets : 1));
  if (plen > 0) RETERR(in.name());
  return KEL_R_SUCCESS;
}
// Finds the prefix name in stored rdata. A prefix length of 0 is a success with no spans, since
// such a record carries no name.
kel_result_t a6_names(const dns_rdata_t *rdata, namespan *spans, unsigned int *n) {
  *n = 0;
  if (rdata->length < 1) return DNS_R_FORMERR;
  unsigned int plen = rdata->data[0];
  if (plen == 0 || plen > 128) return KEL_R_SUCCESS;
  // One octet for the prefix length plus the suffix: length 64 puts the name at 1 + 8 = 9, and
  // length 128 directly at 1.
  unsigned int off = 1 + (plen < 128 ? 16 - plen / 8 : 0);
  if (off > rdata->length) return DNS_R_FORMERR;
  unsigned int l = namelen(rdata->data + off, rdata->length - off);
  if (l == 0) return DNS_R_FORMERR;
  spans[0] = namespan{off, l, 0};
  *n = 1;
  return KEL_R_SUCCESS;
}

// ---- NSAP (RFC 1706): "0x" and hex digits, dots allowed -------------------------------------

kel_result_t nsap_fromtext(textin &in) {
  RETERR(in.get());
  std::string_view s = in.text();
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return DNS_R_SYNTAX;
  std::string digits;
  for (char c : s.substr(2))
    if (c != '.') digits.push_back(c);
  if (digits.empty()) return DNS_R_SYNTAX;
  // The hex decoder skips blanks: a token of nothing else is no address.
  unsigned int before = kel_buffer_usedlength(in.target);
  RETERR(decode_hex(digits, in.target));
  if (kel_buffer_usedlength(in.target) == before) return DNS_R_SYNTAX;
  return KEL_R_SUCCESS;
}
kel_result_t nsap_totext(reader &rd, textout &out) {
  if (rd.empty()) return DNS_R_FORMERR;
  RETERR(out.str("0x"));
  kel_region_t r;
  rd.rest(&r);
  return kel_hex_totext(&r, -1, nullptr, out.target);
}
kel_result_t nsap_fromwire(wirein &in) {
  if (in.left() == 0) return KEL_R_UNEXPECTEDEND;
  return in.copyrest();
}

// ---- NXT (RFC 2535): next name and a bitmap of types below 128 -------------------------------

kel_result_t nxt_fromtext(textin &in) {
  RETERR(in.name(0));
  unsigned char bits[16] = {};
  // Starts at -1 so that a line without types gives high + 1 = 0 octets.
  int high = -1;
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      in.unget();
      break;
    }
    dns_rdatatype_t t;
    RETERR(parse_type(in.text(), &t));
    // Type 0 is refused here just as nxt_fromwire refuses its bit, and 127 is the last type the 16
    // octets can hold.
    if (t == 0 || t > 127) return KEL_R_RANGE;
    bits[t / 8] |= std::uint8_t(0x80u >> (t % 8));
    if (int(t / 8) > high) high = int(t / 8);
  }
  return putmem(in.target, bits, std::size_t(high + 1));
}
kel_result_t nxt_totext(reader &rd, textout &out) {
  dns_fixedname_t fn;
  dns_name_t *n = dns_fixedname_initname(&fn);
  RETERR(rd.name(n));
  RETERR(out.name(n));
  for (unsigned int i = 0; i < rd.left; i++)
    for (unsigned int b = 0; b < 8; b++)
      if ((rd.p[i] & (0x80u >> b)) != 0) {
        RETERR(out.sp());
        RETERR(type_totext(dns_rdatatype_t(i * 8 + b), out.target));
      }
  return KEL_R_SUCCESS;
}
kel_result_t nxt_fromwire(wirein &in) {
  // The name must be taken first: the length and bit tests that follow look at what remains in the
  // source, which is then the bitmap alone.
  RETERR(in.name());
  if (in.left() > 16) return DNS_R_FORMERR;  // only the types below 128
  const unsigned char *p = kel_buffer_current(in.source);
  // The top bit of the first octet stands for type 0, which is not a type that can be present.
  if (in.left() > 0 && (p[0] & 0x80u) != 0) return DNS_R_FORMERR;
  // The map ends at its last set bit (RFC 2535 §5.2).
  if (in.left() > 0 && p[in.left() - 1] == 0) return DNS_R_FORMERR;
  return in.copyrest();
}
// Serves rdata that begins with a name: one span at offset 0, with no checking flags.
kel_result_t firstname_names(const dns_rdata_t *rdata, namespan *spans, unsigned int *n) {
  unsigned int l = namelen(rdata->data, rdata->length);
  if (l == 0) return DNS_R_FORMERR;
  spans[0] = namespan{0, l, 0};
  *n = 1;
  return KEL_R_SUCCESS;
}

// ---- IPSECKEY (RFC 4025) -----------------------------------------------------------------------

kel_result_t ipseckey_fromtext(textin &in) {
  std::uint8_t gwtype;
  RETERR(in.u8());
  RETERR(in.u8(&gwtype));
  RETERR(in.u8());
  RETERR(in.get());
  std::string z(in.text());
  unsigned char a[16];
  switch (gwtype) {
    case 0:
      if (z != ".") return DNS_R_SYNTAX;
      break;
    case 1:
      if (inet_pton(AF_INET, z.c_str(), a) != 1) return DNS_R_BADDOTTEDQUAD;
      RETERR(putmem(in.target, a, 4));
      break;
    case 2:
      if (inet_pton(AF_INET6, z.c_str(), a) != 1) return DNS_R_BADAAAA;
      RETERR(putmem(in.target, a, 16));
      break;
    case 3:
      // The gateway token was already taken for the other forms, and in.name fetches its own, so
      // it must be handed back first.
      in.unget();
      RETERR(in.name(0));
      break;
    default:
      return KEL_R_RANGE;
  }
  return in.b64rest(false);
}
kel_result_t ipseckey_totext(reader &rd, textout &out) {
  std::uint8_t prec, gwtype, alg;
  RETERR(rd.u8(&prec));
  RETERR(rd.u8(&gwtype));
  RETERR(rd.u8(&alg));
  RETERR(out.num(prec));
  RETERR(out.sp());
  RETERR(out.num(gwtype));
  RETERR(out.sp());
  RETERR(out.num(alg));
  RETERR(out.sp());
  const unsigned char *p;
  char buf[INET6_ADDRSTRLEN];
  switch (gwtype) {
    case 0: RETERR(out.str(".")); break;
    case 1:
      RETERR(rd.bytes(4, &p));
      inet_ntop(AF_INET, p, buf, sizeof(buf));
      RETERR(out.str(buf));
      break;
    case 2:
      RETERR(rd.bytes(16, &p));
      inet_ntop(AF_INET6, p, buf, sizeof(buf));
      RETERR(out.str(buf));
      break;
    case 3: {
      dns_fixedname_t fn;
      dns_name_t *n = dns_fixedname_initname(&fn);
      RETERR(rd.name(n));
      RETERR(out.name(n));
      break;
    }
    default: return DNS_R_FORMERR;
  }
  // Without a key the parenthesis is never opened, so the line ends after the gateway.
  if (rd.empty()) return KEL_R_SUCCESS;
  RETERR(out.open());
  kel_region_t r;
  rd.rest(&r);
  RETERR(out.b64(&r));
  return out.close();
}
kel_result_t ipseckey_fromwire(wirein &in) {
  std::uint8_t gwtype;
  // The type is peeked before the copy because the offset counts from the current position, which
  // the copy moves past these three octets.
  RETERR(in.peek8(1, &gwtype));
  RETERR(in.copy(3));
  switch (gwtype) {
    case 0: break;
    case 1: RETERR(in.copy(4)); break;
    case 2: RETERR(in.copy(16)); break;
    case 3: RETERR(in.name()); break;
    default: return DNS_R_FORMERR;
  }
  return in.copyrest();
}
// Only gateway type 3 has a name, placed right after the three fixed octets. The other types
// succeed with no spans.
kel_result_t ipseckey_names(const dns_rdata_t *rdata, namespan *spans, unsigned int *n) {
  *n = 0;
  if (rdata->length < 3) return DNS_R_FORMERR;
  if (rdata->data[1] != 3) return KEL_R_SUCCESS;
  unsigned int l = namelen(rdata->data + 3, rdata->length - 3);
  if (l == 0) return DNS_R_FORMERR;
  spans[0] = namespan{3, l, 0};
  *n = 1;
  return KEL_R_SUCCESS;
}

// ---- HIP (RFC 8005) -----------------------------------------------------------------------------

kel_result_t hip_fromtext(textin &in) {
  std::uint8_t alg;
  RETERR(in.get());
  std::uint64_t n;
  RETERR(parse_uint(in.text(), 255, &n));
  alg = std::uint8_t(n);
  // The tag's length is stored in one octet, hence 255; a key in text may have at most 4096
  // octets.
  unsigned char hit[255], pk[4096];
  kel_buffer_t hb, pb;
  kel_buffer_init(&hb, hit, sizeof(hit));
  kel_buffer_init(&pb, pk, sizeof(pk));
  RETERR(in.get());
  kel_result_t r = decode_hex(in.text(), &hb);
  // A full local buffer means the input is too long, not that the target lacks space, so it is
  // reported under a different code.
  RETERR(r == KEL_R_NOSPACE ? kel_result_t(DNS_R_TEXTTOOLONG) : r);
  if (hb.used == 0) return DNS_R_SYNTAX;
  RETERR(in.get());
  r = decode_b64(in.text(), &pb);
  RETERR(r == KEL_R_NOSPACE ? kel_result_t(DNS_R_TEXTTOOLONG) : r);
  if (pb.used == 0) return DNS_R_SYNTAX;
  RETERR(put8(in.target, hb.used));
  RETERR(put8(in.target, alg));
  RETERR(put16(in.target, pb.used));
  RETERR(putmem(in.target, hit, hb.used));
  RETERR(putmem(in.target, pk, pb.used));
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      in.unget();
      return KEL_R_SUCCESS;
    }
    // The token was fetched only to test for the end of the line; it is the server name itself and
    // goes back for in.name to read.
    in.unget();
    RETERR(in.name(0));
  }
}
// Reads the whole fixed part before writing anything, since the stored order of lengths, tag and
// key differs from the printed order. Any names after the key follow one per break.
kel_result_t hip_totext(reader &rd, textout &out) {
  std::uint8_t hitlen, alg;
  std::uint16_t pklen;
  const unsigned char *hit, *pk;
  RETERR(rd.u8(&hitlen));
  RETERR(rd.u8(&alg));
  RETERR(rd.u16(&pklen));
  if (hitlen == 0 || pklen == 0) return DNS_R_FORMERR;
  RETERR(rd.bytes(hitlen, &hit));
  RETERR(rd.bytes(pklen, &pk));
  RETERR(out.num(alg));
  RETERR(out.sp());
  kel_region_t hr{const_cast<unsigned char *>(hit), hitlen};
  RETERR(kel_hex_totext(&hr, -1, nullptr, out.target));
  RETERR(out.open());
  // One word: the key and the server names would not be told apart.
  kel_region_t pr{const_cast<unsigned char *>(pk), pklen};
  RETERR(kel_base64_totext(&pr, -1, nullptr, out.target));
  while (!rd.empty()) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    RETERR(rd.name(n));
    RETERR(out.brk());
    RETERR(out.name(n));
  }
  return out.close();
}
// Peeks both lengths from the header, copies header, tag and key in one step, and then treats
// everything left as server names. No names at all is valid.
kel_result_t hip_fromwire(wirein &in) {
  std::uint8_t hitlen;
  std::uint16_t pklen;
  RETERR(in.peek8(0, &hitlen));
  RETERR(in.peek16(2, &pklen));
  if (hitlen == 0 || pklen == 0) return DNS_R_FORMERR;
  RETERR(in.copy(4u + hitlen + pklen));
  while (in.left() > 0) RETERR(in.name());
  return KEL_R_SUCCESS;
}
// Skips the header, tag and key and walks the names behind them. A tag of 16 octets and a key of
// 132 put the first name at 4 + 16 + 132 = 152.
kel_result_t hip_names(const dns_rdata_t *rdata, namespan *spans, unsigned int *n) {
  *n = 0;
  if (rdata->length < 4) return DNS_R_FORMERR;
  unsigned int off = 4u + rdata->data[0] + unsigned((rdata->data[2] << 8) | rdata->data[3]);
  while (off < rdata->length) {
    unsigned int l = namelen(rdata->data + off, rdata->length - off);
    if (l == 0) return DNS_R_FORMERR;
    // At most MAXSPANS names are reported, but the walk goes on so that later names are still
    // checked.
    if (*n < MAXSPANS) spans[(*n)++] = namespan{off, l, 0};
    off += l;
  }
  // Lengths in the header that reach beyond the rdata skip the loop altogether and are caught
  // here.
  return off == rdata->length ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_FORMERR);
}

}  // namespace

// The null field list with a count of 0 marks a type handled by its own functions and not by the
// field engine. This one is bound to class IN, unlike those below with class 0, which apply to
// every class.
const desc d_wks = {dns_rdatatype_wks, dns_rdataclass_in, nullptr, 0, 0, wks_fromtext,
                    wks_totext, wks_fromwire, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_loc = {dns_rdatatype_loc, 0, nullptr, 0, 0, loc_fromtext, loc_totext,
                    loc_fromwire, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_apl = {dns_rdatatype_apl, dns_rdataclass_in, nullptr, 0, 0, apl_fromtext,
                    apl_totext, apl_fromwire, nullptr, nullptr, nullptr, nullptr, nullptr};
// The names callback is needed because the position of the name depends on the prefix length and
// cannot be described by fixed fields.
const desc d_a6 = {dns_rdatatype_a6, dns_rdataclass_in, nullptr, 0, T_CANON | T_OWNERHOST,
                   a6_fromtext, a6_totext, a6_fromwire, nullptr, nullptr, nullptr, a6_names,
                   nullptr};
const desc d_nsap = {dns_rdatatype_nsap, dns_rdataclass_in, nullptr, 0, 0, nsap_fromtext,
                     nsap_totext, nsap_fromwire, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_nxt = {dns_rdatatype_nxt, 0, nullptr, 0, T_DECOMPRESS | T_CANON, nxt_fromtext,
                    nxt_totext, nxt_fromwire, nullptr, nullptr, nullptr, firstname_names,
                    nullptr};
const desc d_ipseckey = {dns_rdatatype_ipseckey, 0, nullptr, 0, 0, ipseckey_fromtext,
                         ipseckey_totext, ipseckey_fromwire, nullptr, nullptr, nullptr,
                         ipseckey_names, nullptr};
const desc d_hip = {dns_rdatatype_hip, 0, nullptr, 0, 0, hip_fromtext, hip_totext,
                    hip_fromwire, nullptr, nullptr, nullptr, hip_names, nullptr};

}  // namespace rdatai
