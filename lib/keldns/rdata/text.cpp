// Text helpers of the rdata descriptors: token reading, number and time
// parsing, character-strings, and the output side.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <kel/base64.h>
#include <kel/hex.h>

#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/secalg.h>

#include "rdata_p.h"

namespace rdatai {

// ---- input -------------------------------------------------------------------

kel_result_t textin::get(kel_tokentype_t expect, bool eol_ok) {
  return kel_lex_getmastertoken(lex, &token, expect, eol_ok);
}

void textin::unget() { kel_lex_ungettoken(lex, &token); }

void textin::warn(const char *what) {
  if (callbacks != nullptr && callbacks->warn != nullptr) {
    const char *src = kel_lex_getsourcename(lex);
    callbacks->warn(callbacks, "%s:%lu: %s", src != nullptr ? src : "<input>",
                    kel_lex_getsourceline(lex), what);
  }
}

kel_result_t parse_uint(std::string_view s, std::uint64_t max, std::uint64_t *v) {
  if (s.empty()) return KEL_R_BADNUMBER;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return KEL_R_BADNUMBER;
    n = n * 10 + unsigned(c - '0');
    if (n > max) return KEL_R_RANGE;
  }
  *v = n;
  return KEL_R_SUCCESS;
}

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
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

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

kel_result_t unescape(std::string_view s, std::string &out, std::size_t max) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return DNS_R_SYNTAX;
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (std::isdigit(n)) {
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
    if (out.size() >= max) return DNS_R_TEXTTOOLONG;
    out.push_back(static_cast<char>(c));
  }
  return KEL_R_SUCCESS;
}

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

kel_result_t textin::rest(std::string &out, bool need_one) {
  out.clear();
  unsigned int n = 0;
  for (;;) {
    RETERR(get(kel_tokentype_string, true));
    if (at_eol()) {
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
  std::string z(s);
  return kel_hex_decodestring(z.c_str(), t);
}

kel_result_t decode_b64(std::string_view s, kel_buffer_t *t) {
  std::string z(s);
  return kel_base64_decodestring(z.c_str(), t);
}

kel_result_t textin::b64rest(bool need_one) {
  std::string all;
  RETERR(rest(all, need_one));
  if (all.empty()) return KEL_R_SUCCESS;
  if (all == "-" && !need_one) return KEL_R_SUCCESS;
  unsigned int start = kel_buffer_usedlength(target);
  RETERR(decode_b64(all, target));
  // Tokens of nothing but characters the decoder skips give no data.
  return need_one && kel_buffer_usedlength(target) == start ? kel_result_t(DNS_R_SYNTAX)
                                                             : kel_result_t(KEL_R_SUCCESS);
}

kel_result_t textin::hexrest(bool need_one) {
  std::string all;
  RETERR(rest(all, need_one));
  if (all.empty()) return KEL_R_SUCCESS;
  if (all == "-" && !need_one) return KEL_R_SUCCESS;
  unsigned int start = kel_buffer_usedlength(target);
  RETERR(decode_hex(all, target));
  return need_one && kel_buffer_usedlength(target) == start ? kel_result_t(DNS_R_SYNTAX)
                                                             : kel_result_t(KEL_R_SUCCESS);
}

kel_result_t parse_type(std::string_view s, dns_rdatatype_t *type) {
  std::string z(s);
  kel_textregion_t r{z.data(), unsigned(z.size())};
  kel_result_t result = dns_rdatatype_fromtext(type, &r);
  return result == KEL_R_SUCCESS ? result : DNS_R_UNKNOWN;
}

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

kel_result_t textout::charstring(const unsigned char *p, unsigned int len, bool quote) {
  std::string s;
  s.reserve(len + 2);
  if (quote) s.push_back('"');
  for (unsigned int i = 0; i < len; i++) {
    unsigned char c = p[i];
    bool special = c == '"' || c == '\\' ||
                   (!quote && (c == ';' || c == '(' || c == ')' || c == '@' || c == '$'));
    if (c < 0x20 || c >= 0x7f || (!quote && c == ' ')) {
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

kel_result_t textout::b64(const kel_region_t *r) {
  if (multiline() && split != DNS_RDATA_NOSPLIT)
    return kel_base64_totext(r, int(width), linebreak, target);
  if (split != 0 && split != DNS_RDATA_NOSPLIT) return kel_base64_totext(r, int(split), " ", target);
  return kel_base64_totext(r, -1, nullptr, target);
}

kel_result_t textout::hex(const kel_region_t *r) {
  if (multiline() && split != DNS_RDATA_NOSPLIT)
    return kel_hex_totext(r, int(width), linebreak, target);
  if (split != 0 && split != DNS_RDATA_NOSPLIT) return kel_hex_totext(r, int(split), " ", target);
  return kel_hex_totext(r, -1, nullptr, target);
}

kel_result_t textout::open() {
  if (!multiline()) return sp();
  paren = true;
  RETERR(str(kel_buffer_usedlength(target) == start ? "(" : " ("));
  return str(linebreak);
}

kel_result_t textout::brk() {
  if (!multiline() || !paren) return sp();
  return str(linebreak);
}

kel_result_t textout::close() {
  if (!multiline() || !paren) return KEL_R_SUCCESS;
  paren = false;
  return str(" )");
}

kel_result_t time_totext(std::uint32_t t, kel_buffer_t *target) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm;
  if (gmtime_r(&tt, &tm) == nullptr) return KEL_R_RANGE;
  char buf[32];
  int n = std::snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return putmem(target, buf, std::size_t(n));
}

kel_result_t type_totext(dns_rdatatype_t type, kel_buffer_t *target) {
  return dns_rdatatype_totext(type, target);
}

}  // namespace rdatai
