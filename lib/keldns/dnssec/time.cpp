// Signature times: UTC YYYYMMDDHHMMSS, and the 32-bit wire form read in
// serial arithmetic around now.
#include <dns/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <kel/assertions.h>
#include <kel/buffer.h>

#include <dns/result.h>

namespace {

// Converts signature times between 14-digit UTC text, 64-bit seconds since 1970 and the 32-bit
// wire value. The 32-bit functions wrap the 64-bit ones: reading keeps the low 32 bits, and
// writing first widens the value around the system clock, so the same 32 bits can print as another
// date when the clock has moved far enough. Dates pass through the two day-count helpers, which
// makes the result independent of the process time zone. February stands here as 28 days, and the
// leap day is added at the point of use.
constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool isleap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to y-m-d (proleptic Gregorian; civil-from-days
// inverse, exact for all years).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  // A 400-year era always has 146097 days. The adjustment makes the division round down for
  // negative years too.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01. For that date y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out the leap days, so that dividing by 365 gives the right year.
  // For z = 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 = 369, which leads back to 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

kel_result_t dns_time64_fromtext(const char *source, std::int64_t *target) {
  REQUIRE(source != nullptr && target != nullptr);
  if (std::strlen(source) != 14) return DNS_R_SYNTAX;
  for (int i = 0; i < 14; i++)
    if (!std::isdigit(static_cast<unsigned char>(source[i]))) return DNS_R_SYNTAX;
  auto num = [&](int off, int len) {
    int v = 0;
    for (int i = 0; i < len; i++) v = v * 10 + (source[off + i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  // An earlier year is well-formed but out of range, and is reported as such before the other
  // fields are looked at.
  if (year < 1970) return KEL_R_RANGE;
  // Second 60 is accepted in any minute: 20161231235960 gives the same value as 20170101000000.
  // The month has to be checked before it indexes the table below.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
    return DNS_R_SYNTAX;
  int mdays = days_in_month[month - 1] + (month == 2 && isleap(year) ? 1 : 0);
  if (day > mdays) return DNS_R_SYNTAX;
  // A leap second counts as the next second.
  *target = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                86400 +
            hour * 3600 + minute * 60 + second;
  return KEL_R_SUCCESS;
}

kel_result_t dns_time64_totext(std::int64_t value, kel_buffer_t *target) {
  REQUIRE(target != nullptr);
  if (value < 0) return KEL_R_RANGE;
  std::int64_t days = value / 86400, rem = value % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  // A fifth year digit would break the fixed width of 14.
  if (y > 9999) return KEL_R_RANGE;
  char buf[32];  // room for any int the compiler imagines; 14 are used
  std::snprintf(buf, sizeof(buf), "%04d%02u%02u%02d%02d%02d", static_cast<int>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                static_cast<int>(rem % 60));
  // Exactly 14 characters are added, with no terminating NUL.
  if (kel_buffer_availablelength(target) < 14) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, buf, 14);
  return KEL_R_SUCCESS;
}

std::int64_t dns_time64_from32(std::uint32_t value) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The time with these low 32 bits within 2^31 of now.
  std::int64_t base = now - (now & 0xffffffffLL);
  // With now = 2^32 + 16 and value 0xfffffff0, t starts almost 2^32 ahead of now and is moved back
  // to 0xfffffff0, 32 seconds before now.
  std::int64_t t = base + value;
  if (t > now + 0x7fffffffLL) t -= 0x100000000LL;
  else if (t < now - 0x80000000LL) t += 0x100000000LL;
  // With a clock close to 1970 the nearest match can be negative, which dns_time64_totext would
  // refuse, so the next later one is taken.
  if (t < 0) t += 0x100000000LL;
  return t;
}

// On failure target is left alone. 21060207062816 is exactly 2^32 seconds and gives 0.
kel_result_t dns_time32_fromtext(const char *source, std::uint32_t *target) {
  REQUIRE(target != nullptr);
  std::int64_t v;
  kel_result_t r = dns_time64_fromtext(source, &v);
  if (r != KEL_R_SUCCESS) return r;
  // Times past 2106 wrap (RFC 4034 §3.1.5).
  *target = static_cast<std::uint32_t>(v & 0xffffffffLL);
  return KEL_R_SUCCESS;
}

kel_result_t dns_time32_totext(std::uint32_t value, kel_buffer_t *target) {
  return dns_time64_totext(dns_time64_from32(value), target);
}
