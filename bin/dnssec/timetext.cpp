// TTLs, times and classes as the DNSSEC tools read them from their command
// lines.  Offsets and units are counted in 64 bits and a result that does
// not fit the 32-bit seconds of key timing (or of a TTL) is refused: a
// silent wrap turned "now+100y" into a date in the past.
#include <cstdlib>
#include <cstring>

#include <kel/region.h>
#include <kel/result.h>

#include <dns/enumclass.h>
#include <dns/rdataclass.h>
#include <dns/time.h>

#include "dnssectool.h"

namespace {

inline constexpr std::int64_t max32 = 0xffffffffLL;

// A number as strtol reads it (leading blanks, sign, 0x, leading 0); *end
// gets the first character after it.  Whether digits were read goes to
// *digits.
std::int64_t readnumber(const char *text, const char **end, bool *digits) {
  char *after = nullptr;
  long long value = std::strtoll(text, &after, 0);
  *digits = after != text;
  *end = after;
  return value;
}

}  // namespace

std::uint64_t time_units(std::uint32_t value, const char *suffix, const char *whole) {
  std::uint64_t factor = 0;
  switch (suffix[0]) {
    case '\0':
    case 'S':
    case 's':
      factor = 1;
      break;
    case 'D':
    case 'd':
      factor = 86400;
      break;
    case 'H':
    case 'h':
      factor = 3600;
      break;
    case 'M':
    case 'm':
      switch (suffix[1]) {
        case 'I':
        case 'i':
          factor = 60;
          break;
        case 'O':
        case 'o':
          factor = 2592000;
          break;
        default:
          fatal("'%s' ambiguous: use 'mi' for minutes or 'mo' for months", whole);
      }
      break;
    case 'W':
    case 'w':
      factor = 604800;
      break;
    case 'Y':
    case 'y':
      factor = 31536000;
      break;
    default:
      fatal("time value %s is invalid", whole);
  }
  return value * factor;
}

std::uint32_t strtottl(const char *text) {
  const char *end = nullptr;
  bool digits = false;
  std::int64_t value = readnumber(text, &end, &digits);
  if (value == 0 && !digits) fatal("TTL must be numeric");
  if (value < 0 || value > max32) fatal("TTL %s is out of range", text);
  std::uint64_t ttl = time_units(static_cast<std::uint32_t>(value), end, text);
  if (ttl > static_cast<std::uint64_t>(max32)) fatal("TTL %s is out of range", text);
  return static_cast<std::uint32_t>(ttl);
}

kel_stdtime_t strtotime(const char *text, std::int64_t now, std::int64_t base) {
  if (std::strcmp(text, "0") == 0 || std::strcmp(text, "-") == 0) return 0;

  std::int64_t value = base;
  const char *cursor = text;
  std::size_t ndigits = std::strspn(text, "0123456789");
  char after = text[ndigits];
  if ((ndigits == 8 || ndigits == 14) && (after == '\0' || after == '+' || after == '-')) {
    char timestr[15];
    std::memcpy(timestr, text, ndigits);
    std::memcpy(timestr + ndigits, "000000", 14 - ndigits);
    timestr[14] = '\0';
    kel_result_t result = dns_time64_fromtext(timestr, &value);
    if (result != KEL_R_SUCCESS)
      fatal("time value %s is invalid: %s", text, kel_result_totext(result));
    cursor = text + ndigits;
  } else if (std::strncmp(text, "now", 3) == 0) {
    value = now;
    cursor = text + 3;
  }

  if (*cursor == '+' || *cursor == '-') {
    const char *end = nullptr;
    bool digits = false;
    std::int64_t offset = readnumber(cursor + 1, &end, &digits);
    if (offset < 0 || offset > max32) fatal("time value %s is out of range", text);
    auto seconds =
        static_cast<std::int64_t>(time_units(static_cast<std::uint32_t>(offset), end, text));
    value = *cursor == '+' ? value + seconds : value - seconds;
  } else if (*cursor != '\0') {
    fatal("time value %s is invalid", text);
  }
  if (value < 0 || value > max32) fatal("time value %s is out of range", text);
  return static_cast<kel_stdtime_t>(value);
}

dns_rdataclass_t strtoclass(const char *text) {
  if (text == nullptr) return dns_rdataclass_in;
  kel_textregion_t r{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  dns_rdataclass_t rdclass = 0;
  if (dns_rdataclass_fromtext(&rdclass, &r) != KEL_R_SUCCESS) fatal("unknown class %s", text);
  return rdclass;
}
