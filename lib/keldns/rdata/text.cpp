// Text helpers of the rdata descriptors: token reading, number and time
// parsing, character-strings, and the output side.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <kel/base64.h>
#include <kel/hex.h>

#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/secalg.h>

#include "plain_p.h"
#include "rdata_p.h"

namespace rdatai {

// ---- input -------------------------------------------------------------------

kel_result_t textin::get(kel_tokentype_t expect, bool eol_ok) {
  // The token stays in the member, so unget() can hand the same one back. A caller that passes
  // eol_ok has to test at_eol() before using the text.
  return kel_lex_getmastertoken(lex, &token, expect, eol_ok);
}

void textin::unget() { kel_lex_ungettoken(lex, &token); }

// A warning has no result: without a callback it is dropped, and reading goes on either way.
void textin::warn(const char *what) {
  if (callbacks != nullptr && callbacks->warn != nullptr) {
    const char *src = kel_lex_getsourcename(lex);
    callbacks->warn(callbacks, "%s:%lu: %s", src != nullptr ? src : "<input>",
                    kel_lex_getsourceline(lex), what);
  }
}

// Plain decimal digits only: no sign, no blanks, though leading zeros pass, so "007" is 7. *v is
// written only on success.
kel_result_t parse_uint(std::string_view s, std::uint64_t max, std::uint64_t *v) {
  if (s.empty()) return KEL_R_BADNUMBER;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return KEL_R_BADNUMBER;
    n = n * 10 + unsigned(c - '0');
    // Checked after every digit, so n is at most max before the next multiplication and a long run
    // of digits cannot overflow for the 32-bit limits used here.
    if (n > max) return KEL_R_RANGE;
  }
  *v = n;
  return KEL_R_SUCCESS;
}

// Reads one number and appends it to target; v may be null and serves callers that also need the
// value. "256" ends in KEL_R_RANGE with nothing written.
kel_result_t textin::u8(std::uint8_t *v) {
  RETERR(get());
  std::uint64_t n;
  RETERR(parse_uint(text(), 0xff, &n));
  if (v != nullptr) *v = std::uint8_t(n);
  return put8(target, unsigned(n));
}

kel_result_t textin::u16(std::uint16_t *v) {
  RETERR(get());
  std::uint64_t n;
  RETERR(parse_uint(text(), 0xffff, &n));
  if (v != nullptr) *v = std::uint16_t(n);
  return put16(target, unsigned(n));
}

kel_result_t textin::u32(std::uint32_t *v) {
  RETERR(get());
  std::uint64_t n;
  RETERR(parse_uint(text(), 0xffffffffULL, &n));
  if (v != nullptr) *v = std::uint32_t(n);
  return put32(target, std::uint32_t(n));
}

// Reads either plain seconds or numbers with units, in any letter case: "1h30m" is 3600 + 1800 =
// 5400. The units may come in any order and may repeat, as the parts are simply added.
kel_result_t parse_ttl(std::string_view s, std::uint32_t *v) {
  if (s.empty()) return KEL_R_BADNUMBER;
  bool digits = true;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  std::uint64_t n;
  if (digits) {
    RETERR(parse_uint(s, 0xffffffffULL, &n));
    *v = std::uint32_t(n);
    return KEL_R_SUCCESS;
  }
  std::uint64_t total = 0, cur = 0;
  bool have = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + unsigned(c - '0');
      // Keeping cur within 32 bits also keeps cur * mult, at most about 2^52, well inside 64 bits.
      if (cur > 0xffffffffULL) return KEL_R_RANGE;
      have = true;
      continue;
    }
    std::uint64_t mult;
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'w': mult = 604800; break;
      case 'd': mult = 86400; break;
      case 'h': mult = 3600; break;
      case 'm': mult = 60; break;
      case 's': mult = 1; break;
      default: return DNS_R_BADTTL;
    }
    // A unit needs a number of its own, so "h" and "1hm" are refused.
    if (!have) return DNS_R_BADTTL;
    total += cur * mult;
    if (total > 0xffffffffULL) return KEL_R_RANGE;
    cur = 0;
    have = false;
  }
  if (have) return DNS_R_BADTTL;  // units on all but the last part
  *v = std::uint32_t(total);
  return KEL_R_SUCCESS;
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
static std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The - 399 makes the division round down for negative years
  // too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // With March as month 0, (153 * k + 2) / 5 is the number of days before month k: 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count at 1970-01-01: there era is 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + std::int64_t(doe) - 719468;
}

// The length picks the form: 14 digits are YYYYMMDDHHMMSS in UTC, one to ten digits are seconds
// since 1970. "19700102000000" and "86400" give the same value.
kel_result_t parse_time(std::string_view s, std::uint32_t *v) {
  for (char c : s)
    if (c < '0' || c > '9') return DNS_R_SYNTAX;
  if (s.size() != 14) {
    if (s.empty() || s.size() > 10) return DNS_R_SYNTAX;
    std::uint64_t n;
    RETERR(parse_uint(s, 0xffffffffULL, &n));
    *v = std::uint32_t(n);
    return KEL_R_SUCCESS;
  }
  auto num = [&](std::size_t off, std::size_t n) {
    unsigned x = 0;
    for (std::size_t i = off; i < off + n; i++) x = x * 10 + unsigned(s[i] - '0');
    return x;
  };
  unsigned year = num(0, 4), mon = num(4, 2), day = num(6, 2);
  unsigned hh = num(8, 2), mm = num(10, 2), ss = num(12, 2);
  static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for leap seconds and runs on into the next minute. The month must be
  // checked before it indexes mdays below.
  if (year < 1970 || mon < 1 || mon > 12 || day < 1 || hh > 23 || mm > 59 || ss > 60)
    return DNS_R_SYNTAX;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned md = mdays[mon - 1] + ((mon == 2 && leap) ? 1 : 0);
  if (day > md) return DNS_R_SYNTAX;
  std::int64_t t = days_from_civil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
  // RFC 4034 §3.2: serial-number arithmetic, so the value wraps.
  *v = std::uint32_t(std::uint64_t(t) & 0xffffffffULL);
  return KEL_R_SUCCESS;
}

// Decodes \DDD as a decimal octet and \X as X itself, so "\065" gives "A" and "\;" gives ";". max
// counts decoded octets, not input characters. On failure out holds what was decoded so far.
kel_result_t unescape(std::string_view s, std::string &out, std::size_t max) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return DNS_R_SYNTAX;
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (std::isdigit(n)) {
        // All three digits must be there: with the backslash at i, the last one is at i + 3.
        if (i + 3 >= s.size()) return DNS_R_BADESCAPE;
        unsigned v = 0;
        for (int k = 1; k <= 3; k++) {
          unsigned char d = static_cast<unsigned char>(s[i + k]);
          if (!std::isdigit(d)) return DNS_R_BADESCAPE;
          v = v * 10 + unsigned(d - '0');
        }
        if (v > 255) return DNS_R_BADESCAPE;
        c = static_cast<unsigned char>(v);
        i += 3;
      } else {
        c = n;
        i += 1;
      }
    }
    // Tested before the append, so exactly max octets still pass.
    if (out.size() >= max) return DNS_R_TEXTTOOLONG;
    out.push_back(static_cast<char>(c));
  }
  return KEL_R_SUCCESS;
}

// The text is decoded into raw first, because the length octet in front must count decoded octets;
// the limit of 255 is what that octet can hold.
kel_result_t put_charstring(std::string_view s, kel_buffer_t *t) {
  std::string raw;
  RETERR(unescape(s, raw, 255));
  RETERR(put8(t, unsigned(raw.size())));
  return putmem(t, raw.data(), raw.size());
}

kel_result_t textin::string() {
  RETERR(get(kel_tokentype_qstring));
  return put_charstring(text(), target);
}

// Joins the tokens up to the end of the line with nothing between them, so base64 or hex broken by
// blanks becomes one string again. need_one makes an empty rest an error.
kel_result_t textin::rest(std::string &out, bool need_one) {
  out.clear();
  unsigned int n = 0;
  for (;;) {
    RETERR(get(kel_tokentype_string, true));
    if (at_eol()) {
      // The line end goes back to the lexer, for whoever reads next to find it.
      unget();
      break;
    }
    out.append(text());
    n++;
  }
  if (need_one && n == 0) return KEL_R_UNEXPECTEDEND;
  return KEL_R_SUCCESS;
}

kel_result_t decode_hex(std::string_view s, kel_buffer_t *t) {
  // The decoder takes a C string, and a view need not end in a NUL, hence the copy.
  std::string z(s);
  return kel_hex_decodestring(z.c_str(), t);
}

kel_result_t decode_b64(std::string_view s, kel_buffer_t *t) {
  std::string z(s);
  return kel_base64_decodestring(z.c_str(), t);
}

// The tokens to the end of the line joined, as base64 or hex.
static kel_result_t decode_rest(const std::string &all, bool hex, bool need_one,
                                kel_buffer_t *target) {
  if (all.empty()) return KEL_R_SUCCESS;
  // A lone "-" stands for no data, but only where the field may be empty.
  if (all == "-" && !need_one) return KEL_R_SUCCESS;
  // Remembered so that the length after decoding shows whether any octet came out.
  unsigned int start = kel_buffer_usedlength(target);
  RETERR(hex ? decode_hex(all, target) : decode_b64(all, target));
  // Tokens of nothing but characters the decoder skips give no data.
  return need_one && kel_buffer_usedlength(target) == start ? kel_result_t(DNS_R_SYNTAX)
                                                             : kel_result_t(KEL_R_SUCCESS);
}

kel_result_t textin::b64rest(bool need_one) {
  std::string all;
  RETERR(rest(all, need_one));
  return decode_rest(all, false, need_one, target);
}

kel_result_t textin::hexrest(bool need_one) {
  std::string all;
  RETERR(rest(all, need_one));
  return decode_rest(all, true, need_one, target);
}

// Every failure of the lookup becomes DNS_R_UNKNOWN, whatever its own code was.
kel_result_t parse_type(std::string_view s, dns_rdatatype_t *type) {
  std::string z(s);
  kel_textregion_t r{z.data(), unsigned(z.size())};
  kel_result_t result = dns_rdatatype_fromtext(type, &r);
  return result == KEL_R_SUCCESS ? result : DNS_R_UNKNOWN;
}

// Takes a number from 0 to 255 or a mnemonic. Whatever is not such a number, "256" included, is
// tried as a mnemonic and ends in DNS_R_BADALG if that fails.
kel_result_t parse_secalg(std::string_view s, std::uint8_t *alg) {
  std::uint64_t n;
  if (parse_uint(s, 255, &n) == KEL_R_SUCCESS) {
    *alg = std::uint8_t(n);
    return KEL_R_SUCCESS;
  }
  std::string z(s);
  kel_textregion_t r{z.data(), unsigned(z.size())};
  dns_secalg_t a;
  kel_result_t result = dns_secalg_fromtext(&a, &r);
  if (result != KEL_R_SUCCESS) return DNS_R_BADALG;
  *alg = a;
  return KEL_R_SUCCESS;
}

// ---- wire appends -------------------------------------------------------------

kel_result_t put8(kel_buffer_t *t, unsigned int v) {
  // The put functions check the room first and report KEL_R_NOSPACE, leaving the buffer as it was.
  // A field made of several puts can still be left half written.
  if (kel_buffer_availablelength(t) < 1) return KEL_R_NOSPACE;
  kel_buffer_putuint8(t, std::uint8_t(v));
  return KEL_R_SUCCESS;
}
kel_result_t put16(kel_buffer_t *t, unsigned int v) {
  if (kel_buffer_availablelength(t) < 2) return KEL_R_NOSPACE;
  kel_buffer_putuint16(t, std::uint16_t(v));
  return KEL_R_SUCCESS;
}
kel_result_t put32(kel_buffer_t *t, std::uint32_t v) {
  if (kel_buffer_availablelength(t) < 4) return KEL_R_NOSPACE;
  kel_buffer_putuint32(t, v);
  return KEL_R_SUCCESS;
}
kel_result_t put48(kel_buffer_t *t, std::uint64_t v) {
  if (kel_buffer_availablelength(t) < 6) return KEL_R_NOSPACE;
  kel_buffer_putuint48(t, v);
  return KEL_R_SUCCESS;
}
kel_result_t putmem(kel_buffer_t *t, const void *p, std::size_t n) {
  if (kel_buffer_availablelength(t) < n) return KEL_R_NOSPACE;
  kel_buffer_putmem(t, p, unsigned(n));
  return KEL_R_SUCCESS;
}

// ---- output -------------------------------------------------------------------

kel_result_t textout::str(std::string_view s) { return putmem(target, s.data(), s.size()); }

kel_result_t textout::num(std::uint64_t v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
  return str(std::string_view(buf, std::size_t(n)));
}

// Writes octets so that they read back as one token. In quotes only the quote and the backslash
// need a backslash; outside them the characters special to a master file need one too.
kel_result_t textout::charstring(const unsigned char *p, unsigned int len, bool quote) {
  std::string s;
  s.reserve(len + 2);
  if (quote) s.push_back('"');
  for (unsigned int i = 0; i < len; i++) {
    unsigned char c = p[i];
    bool special = c == '"' || c == '\\' ||
                   (!quote && (c == ';' || c == '(' || c == ')' || c == '@' || c == '$'));
    // Octets outside printable ASCII become \DDD, as 7 becomes \007. A blank does so only outside
    // quotes, where it would end the token: \032.
    if (c < 0x20 || c >= 0x7f || (!quote && c == ' ')) {
      // A backslash, three digits and the closing NUL.
      char b[5];
      std::snprintf(b, sizeof(b), "\\%03u", unsigned(c));
      s.append(b);
    } else {
      if (special) s.push_back('\\');
      s.push_back(char(c));
    }
  }
  if (quote) s.push_back('"');
  return str(s);
}

// Multi-line output breaks the text by width with linebreak; on a single line a nonzero split puts
// a blank between pieces of that size. DNS_RDATA_NOSPLIT overrides both and keeps the text whole,
// as does a split of 0 on a single line.
kel_result_t textout::b64(const kel_region_t *r) {
  if (multiline() && split != DNS_RDATA_NOSPLIT)
    return kel_base64_totext(r, int(width), linebreak, target);
  if (split != 0 && split != DNS_RDATA_NOSPLIT) return kel_base64_totext(r, int(split), " ", target);
  return kel_base64_totext(r, -1, nullptr, target);
}

// Chooses its line breaks by the same rules as b64().
kel_result_t textout::hex(const kel_region_t *r) {
  if (multiline() && split != DNS_RDATA_NOSPLIT)
    return kel_hex_totext(r, int(width), linebreak, target);
  if (split != 0 && split != DNS_RDATA_NOSPLIT) return kel_hex_totext(r, int(split), " ", target);
  return kel_hex_totext(r, -1, nullptr, target);
}

// Begins the part of a record that may span lines. In single-line style it is just a separator, so
// callers can use open(), brk() and close() without asking for the style.
kel_result_t textout::open() {
  if (!multiline()) return sp();
  paren = true;
  // No blank in front when this record has written nothing yet.
  RETERR(str(kel_buffer_usedlength(target) == start ? "(" : " ("));
  return str(linebreak);
}

kel_result_t textout::brk() {
  // Outside parentheses a line break would end the record, so a plain separator is written
  // instead.
  if (!multiline() || !paren) return sp();
  return str(linebreak);
}

kel_result_t textout::close() {
  if (!multiline() || !paren) return KEL_R_SUCCESS;
  // Cleared so that a second close() adds nothing and a later brk() is a blank again.
  paren = false;
  return str(" )");
}

kel_result_t time_totext(std::uint32_t t, kel_buffer_t *target) {
  // A signed zone's signatures mostly share one inception and one
  // expiration: keep the last two texts so that dumping it does not
  // convert and format the same times a million times over.
  struct Cached {
    std::uint32_t t = 0;
    // 0 marks an unused entry; without it a time of 0 would match the initial t and print nothing.
    std::size_t n = 0;
    char text[32];
  };
  // Each thread has its own two entries, so no lock is needed.
  thread_local Cached cache[2];
  thread_local unsigned int older = 0;
  for (const Cached &c : cache) {
    if (c.n != 0 && c.t == t) return putmem(target, c.text, c.n);
  }
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm;
  // Converted before an entry is chosen, so a failure leaves the cached texts intact.
  if (gmtime_r(&tt, &tm) == nullptr) return KEL_R_RANGE;
  Cached &c = cache[older];
  // The entries are replaced in turn; a hit does not change which one goes next.
  older ^= 1;
  int n = std::snprintf(c.text, sizeof(c.text), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  c.t = t;
  c.n = n > 0 ? std::size_t(n) : 0;
  return putmem(target, c.text, c.n);
}

kel_result_t type_totext(dns_rdatatype_t type, kel_buffer_t *target) {
  return dns_rdatatype_totext(type, target);
}

}  // namespace rdatai

// ---- plain lines ------------------------------------------------------------------

namespace dns_plaintext {

unsigned int name_towire(std::string_view text, const dns_name_t *origin,
                         unsigned char *wire) {
  // An absolute origin is demanded even for absolute text, before the text is looked at.
  if (origin == nullptr || !dns_name_isabsolute(origin)) return 0;
  std::size_t n = text.size();
  // A lone "." does not count as absolute; it then fails below as an empty label.
  const bool absolute = n > 1 && text[n - 1] == '.';
  if (absolute) n--;
  std::size_t used = 0, start = 0;
  // Runs one step past the text, so that the last label is closed by the same code as those ended
  // by a dot.
  for (std::size_t i = 0; i <= n; i++) {
    if (i < n && text[i] != '.') {
      if (text[i] == '\\') return 0;
      continue;
    }
    const std::size_t len = i - start;
    // Refuses empty labels, as in "a..b", and tests the room before the copy below.
    if (len == 0 || len > 63 || used + 1 + len > DNS_NAME_MAXWIRE) return 0;
    wire[used++] = static_cast<unsigned char>(len);
    std::memcpy(wire + used, text.data() + start, len);
    used += len;
    start = i + 1;
  }
  // The origin is absolute, so its length already includes the root octet.
  const std::size_t tail = absolute ? 1 : origin->length;
  if (used + tail > DNS_NAME_MAXWIRE) return 0;
  if (absolute)
    wire[used] = 0;
  else
    std::memcpy(wire + used, origin->ndata, origin->length);
  return static_cast<unsigned int>(used + tail);
}

}  // namespace dns_plaintext

namespace rdatai {
namespace {

using dns_plaintext::token;

// Dotted-quad text exactly as inet_pton reads it: four decimal parts of
// at most 255, no part with a leading zero.
bool ipv4(std::string_view s, unsigned char *a) {
  unsigned int part = 0, digits = 0, value = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // A further digit after a value of 0 means a leading zero: "0" passes, "00" and "01" do not.
      if (digits > 0 && value == 0) return false;
      value = value * 10 + unsigned(c - '0');
      if (value > 255) return false;
      digits++;
    } else if (c == '.' && digits > 0 && part < 3) {
      a[part++] = static_cast<unsigned char>(value);
      value = digits = 0;
    } else {
      return false;
    }
  }
  // Exactly three dots and a digit after the last; the fourth part has no dot to store it.
  if (part != 3 || digits == 0) return false;
  a[3] = static_cast<unsigned char>(value);
  return true;
}

// Colon-hexadecimal text without a dotted-quad tail, each form exactly as
// inet_pton reads it: eight groups of one to four hex digits, or fewer
// with one "::" for at least one group of zeros.  False for anything
// else (inet_pton then judges it).
bool ipv6(std::string_view s, unsigned char *a) {
  std::uint16_t g[8];
  std::size_t n = 0, i = 0;
  // Index of the group before which the "::" stands, or -1 while none has been seen.
  int gap = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    unsigned int v = 0, digits = 0;
    for (; i < s.size(); i++) {
      const char c = s[i];
      unsigned int d;
      if (c >= '0' && c <= '9')
        d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = unsigned(c - 'A' + 10);
      else
        break;
      if (++digits > 4) return false;
      v = v * 16 + d;
    }
    // An empty group or a ninth one; the test comes before the store, as g holds eight.
    if (digits == 0 || n == 8) return false;
    g[n++] = static_cast<std::uint16_t>(v);
    if (i == s.size()) break;
    // A single colon at the end is refused, and so is a dot, which leaves addresses with a
    // dotted-quad tail to inet_pton.
    if (s[i++] != ':' || i == s.size()) return false;
    if (s[i] == ':') {
      // A second "::" would leave the number of zeros in each open.
      if (gap >= 0) return false;
      gap = int(n);
      // "1::" may end here, whereas after a single colon another group must follow.
      if (++i == s.size()) break;
    }
  }
  // With a gap at most seven groups may be written; without one all eight must be.
  if (gap >= 0 ? n == 8 : n != 8) return false;
  // For "2001:db8::1" n is 3 and gap 2, so zeros is 5: groups 2 to 6 are zero and group 7 takes
  // g[2], the 1.
  const std::size_t zeros = 8 - n, at = gap >= 0 ? std::size_t(gap) : n;
  for (std::size_t k = 0, out = 0; out < 8; out++) {
    const std::uint16_t v = out >= at && out < at + zeros ? 0 : g[k++];
    a[out * 2] = static_cast<unsigned char>(v >> 8);
    a[out * 2 + 1] = static_cast<unsigned char>(v);
  }
  return true;
}

// A name field as textin::name reads it, when nothing needs reporting.
bool plain_name(std::string_view s, const dns_name_t *origin, unsigned int options,
                std::uint8_t flags, kel_buffer_t *target) {
  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned int len;
  // Must be caught before name_towire, which would take "@" for an ordinary label.
  if (s == "@") {
    if (origin == nullptr || !dns_name_isabsolute(origin)) return false;
    len = origin->length;
    std::memcpy(wire, origin->ndata, len);
  } else if ((len = dns_plaintext::name_towire(s, origin, wire)) == 0) {
    return false;
  }
  // A name that fails its check is not written but turned down, so the general reader meets it
  // again and can report it.
  if ((options & DNS_RDATA_CHECKNAMES) != 0 && (flags & (FF_HOST | FF_MAILBOX)) != 0) {
    dns_name_t n;
    dns_name_init(&n, nullptr);
    kel_region_t r{wire, len};
    dns_name_fromregion(&n, &r);
    if (!((flags & FF_HOST) != 0 ? dns_name_ishostname(&n, false) : dns_name_ismailbox(&n)))
      return false;
  }
  return putmem(target, wire, len) == KEL_R_SUCCESS;
}

// Copies the octets of the token as they stand; unlike put_charstring it decodes no escapes.
bool charstring(const token &t, kel_buffer_t *target) {
  if (t.size > 255) return false;
  return put8(target, unsigned(t.size)) == KEL_R_SUCCESS &&
         putmem(target, t.data, t.size) == KEL_R_SUCCESS;
}

// Reads one field from the tokens at t and moves t past those it used. False means only that this
// path does not take the field; target may then hold part of it, which rdata_fromtokens removes.
bool field_fromtokens(const field &f, const token *&t, const token *end,
                      const dns_name_t *origin, unsigned int options, kel_buffer_t *target) {
  // Fields of one token: a quoted one is read as text only by strings.
  const bool strings = f.kind == F::STRING || f.kind == F::STRINGS;
  // These kinds use up the remaining tokens and do their own tests for an empty rest.
  const bool rest = f.kind == F::B64 || f.kind == F::B64OPT || f.kind == F::HEX ||
                    f.kind == F::HEXOPT || f.kind == F::STRINGS;
  if (!rest && (t == end || (t->quoted && !strings))) return false;
  std::uint64_t n;
  std::uint32_t v32;
  switch (f.kind) {
    case F::U8:
      return parse_uint((t++)->text(), 0xff, &n) == KEL_R_SUCCESS &&
             put8(target, unsigned(n)) == KEL_R_SUCCESS;
    case F::U16:
      return parse_uint((t++)->text(), 0xffff, &n) == KEL_R_SUCCESS &&
             put16(target, unsigned(n)) == KEL_R_SUCCESS;
    case F::U32:
      return parse_uint((t++)->text(), 0xffffffffULL, &n) == KEL_R_SUCCESS &&
             put32(target, std::uint32_t(n)) == KEL_R_SUCCESS;
    case F::TTL:
      return parse_ttl((t++)->text(), &v32) == KEL_R_SUCCESS &&
             put32(target, v32) == KEL_R_SUCCESS;
    case F::TIME:
      return parse_time((t++)->text(), &v32) == KEL_R_SUCCESS &&
             put32(target, v32) == KEL_R_SUCCESS;
    case F::TYPE: {
      dns_rdatatype_t type;
      return parse_type((t++)->text(), &type) == KEL_R_SUCCESS &&
             put16(target, type) == KEL_R_SUCCESS;
    }
    case F::ALG: {
      std::uint8_t alg;
      return parse_secalg((t++)->text(), &alg) == KEL_R_SUCCESS &&
             put8(target, alg) == KEL_R_SUCCESS;
    }
    case F::NAME: return plain_name((t++)->text(), origin, options, f.flags, target);
    case F::IPV4: {
      unsigned char a[4];
      return ipv4((t++)->text(), a) && putmem(target, a, 4) == KEL_R_SUCCESS;
    }
    case F::IPV6: {
      const std::string_view text = (t++)->text();
      unsigned char a[16];
      // ipv6() turns down forms that are still valid, such as a dotted-quad tail, so inet_pton has
      // the last word.
      if (!ipv6(text, a)) {
        const std::string z(text);
        if (inet_pton(AF_INET6, z.c_str(), a) != 1) return false;
      }
      return putmem(target, a, 16) == KEL_R_SUCCESS;
    }
    case F::STRING: return charstring(*t++, target);
    case F::STRINGS:
      // At least one string is required.
      if (t == end) return false;
      for (; t != end; t++)
        if (!charstring(*t, target)) return false;
      return true;
    case F::B64:
    case F::B64OPT:
    case F::HEX:
    case F::HEXOPT: {
      const bool need_one = f.kind == F::B64 || f.kind == F::HEX;
      if (need_one && t == end) return false;
      std::string all;
      // Pieces are joined before decoding, since a blank may fall anywhere within the data.
      for (; t != end; t++) {
        if (t->quoted) return false;
        all.append(t->data, t->size);
      }
      const bool hex = f.kind == F::HEX || f.kind == F::HEXOPT;
      return decode_rest(all, hex, need_one, target) == KEL_R_SUCCESS;
    }
    // Other field kinds have no short form here and go to the general reader.
    default: return false;
  }
}

}  // namespace
}  // namespace rdatai

// Fast path for a line already split into tokens: the fields of the descriptor are read in order,
// straight into target. True means the whole record was written. False is no verdict on the text,
// only a request to use the general reader, and target is back at its former length.
bool dns_plaintext::rdata_fromtokens(dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                     const token *tokens, std::size_t ntokens,
                                     const dns_name_t *origin, unsigned int options,
                                     kel_buffer_t *target) {
  using namespace rdatai;
  const desc *d = lookup(rdclass, type);
  // A descriptor with a text reader of its own cannot be read from its field list alone.
  if (d == nullptr || (d->flags & T_NOTEXT) != 0 || d->fromtext != nullptr) return false;
  const unsigned int start = kel_buffer_usedlength(target);
  const token *t = tokens, *end = tokens + ntokens;
  bool ok = true;
  for (unsigned int i = 0; i < d->nfields && ok; i++)
    ok = field_fromtokens(d->fields[i], t, end, origin, options, target);
  // What is left over is an error the general reader reports.
  if (ok && t == end && kel_buffer_usedlength(target) - start <= 65535) return true;
  // Takes back the fields already written, so the general reader starts from a buffer without
  // remnants.
  kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return false;
}
