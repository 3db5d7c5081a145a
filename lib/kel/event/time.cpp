// Absolute and relative times, and their text forms.
#include <kel/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/interval.h>
#include <kel/result.h>
#include <kel/stdtime.h>

namespace {

// Both text and arithmetic code rely on the nanoseconds field staying below this value, which is
// why the setters insist on it.
constexpr unsigned int NS_PER_S = 1000000000;
const kel_interval_t zero_interval{};
const kel_time_t epoch_time{};

}  // namespace

const kel_interval_t *const kel_interval_zero = &zero_interval;
const kel_time_t *const kel_time_epoch = &epoch_time;

// Nanoseconds must already be below one second. The setter does not carry, so a caller with 1500
// ms has to pass 1 and 500000000.
void kel_interval_set(kel_interval_t *i, unsigned int seconds, unsigned int nanoseconds) {
  REQUIRE(i != nullptr);
  REQUIRE(nanoseconds < NS_PER_S);
  i->seconds = seconds;
  i->nanoseconds = nanoseconds;
}

bool kel_interval_iszero(const kel_interval_t *i) {
  REQUIRE(i != nullptr);
  return i->seconds == 0 && i->nanoseconds == 0;
}

void kel_time_set(kel_time_t *t, unsigned int seconds, unsigned int nanoseconds) {
  REQUIRE(t != nullptr);
  REQUIRE(nanoseconds < NS_PER_S);
  t->seconds = seconds;
  t->nanoseconds = nanoseconds;
}

void kel_time_settoepoch(kel_time_t *t) {
  REQUIRE(t != nullptr);
  t->seconds = 0;
  t->nanoseconds = 0;
}

bool kel_time_isepoch(const kel_time_t *t) {
  REQUIRE(t != nullptr);
  return t->seconds == 0 && t->nanoseconds == 0;
}

kel_result_t kel_time_now(kel_time_t *t) {
  REQUIRE(t != nullptr);
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return KEL_R_UNEXPECTED;
  }
  // The range is checked before the casts below, because the seconds field gets 32 bits. A clock
  // set before 1970 or past 4294967295 seconds is reported as an error instead of wrapping, and t
  // is left as it was.
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= long(NS_PER_S) ||
      static_cast<unsigned long long>(ts.tv_sec) > 0xffffffffULL) {
    return KEL_R_UNEXPECTED;
  }
  t->seconds = unsigned(ts.tv_sec);
  t->nanoseconds = unsigned(ts.tv_nsec);
  return KEL_R_SUCCESS;
}

kel_result_t kel_time_nowplusinterval(kel_time_t *t, const kel_interval_t *i) {
  REQUIRE(t != nullptr && i != nullptr);
  kel_time_t now;
  kel_result_t result = kel_time_now(&now);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  return kel_time_add(&now, i, t);
}

// Seconds decide, and nanoseconds only break a tie. This order is right only while nanoseconds
// stay below one second in both times.
int kel_time_compare(const kel_time_t *t1, const kel_time_t *t2) {
  REQUIRE(t1 != nullptr && t2 != nullptr);
  if (t1->seconds != t2->seconds) {
    return t1->seconds < t2->seconds ? -1 : 1;
  }
  if (t1->nanoseconds != t2->nanoseconds) {
    return t1->nanoseconds < t2->nanoseconds ? -1 : 1;
  }
  return 0;
}

kel_result_t kel_time_add(const kel_time_t *t, const kel_interval_t *i, kel_time_t *result) {
  REQUIRE(t != nullptr && i != nullptr && result != nullptr);
  // The leading 0ULL widens the sum, so 4294967295 + 1 becomes 4294967296 and is caught by the
  // range check instead of wrapping to 0.
  unsigned long long s = 0ULL + t->seconds + i->seconds;
  unsigned long long ns = 0ULL + t->nanoseconds + i->nanoseconds;
  // Each part is under a second, so one carry is enough: 700000000 + 600000000 gives 1300000000,
  // which becomes 300000000 and one more second.
  if (ns >= NS_PER_S) {
    ns -= NS_PER_S;
    s++;
  }
  if (s > 0xffffffffULL) {
    return KEL_R_RANGE;
  }
  // The result is written only after both sums are done and checked, so it may be the same object
  // as t, and it is unchanged on KEL_R_RANGE.
  result->seconds = unsigned(s);
  result->nanoseconds = unsigned(ns);
  return KEL_R_SUCCESS;
}

kel_result_t kel_time_subtract(const kel_time_t *t, const kel_interval_t *i,
                               kel_time_t *result) {
  REQUIRE(t != nullptr && i != nullptr && result != nullptr);
  // Signed arithmetic lets a borrow show as a negative number. For 5.2 s less 1.5 s, ns is
  // -300000000 and s is 4; the borrow makes them 700000000 and 3.
  long long s = 0LL + t->seconds - i->seconds;
  long long ns = 0LL + t->nanoseconds - i->nanoseconds;
  if (ns < 0) {
    ns += NS_PER_S;
    s--;
  }
  if (s < 0) {
    return KEL_R_RANGE;
  }
  result->seconds = unsigned(s);
  result->nanoseconds = unsigned(ns);
  return KEL_R_SUCCESS;
}

// Gives t1 minus t2 in whole microseconds, rounded down, so 1500 ns counts as 1. The result is 0
// when t1 is not later, so a caller cannot tell equal times from reversed ones. The largest 32-bit
// second count times 1000000000 still fits in 64 bits.
std::uint64_t kel_time_microdiff(const kel_time_t *t1, const kel_time_t *t2) {
  REQUIRE(t1 != nullptr && t2 != nullptr);
  std::uint64_t a = std::uint64_t(t1->seconds) * NS_PER_S + t1->nanoseconds;
  std::uint64_t b = std::uint64_t(t2->seconds) * NS_PER_S + t2->nanoseconds;
  if (a <= b) {
    return 0;
  }
  return (a - b) / 1000;
}

std::uint32_t kel_time_seconds(const kel_time_t *t) {
  REQUIRE(t != nullptr);
  return t->seconds;
}

std::uint32_t kel_time_nanoseconds(const kel_time_t *t) {
  REQUIRE(t != nullptr);
  return t->nanoseconds;
}

kel_result_t kel_time_secondsastimet(const kel_time_t *t, std::time_t *secondsp) {
  REQUIRE(t != nullptr && secondsp != nullptr);
  std::time_t s = std::time_t(t->seconds);
  // Where time_t is a signed 32-bit type, seconds above 2147483647 cannot be held. Comparing the
  // value after the cast with the source catches that.
  if (s < 0 || static_cast<unsigned long long>(s) != t->seconds) {
    return KEL_R_RANGE;
  }
  *secondsp = s;
  return KEL_R_SUCCESS;
}

namespace {

const char *const wdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Uses local time and cuts nanoseconds to milliseconds, so 999999999 prints as .999 and never
// rounds up into the next second. The full text is 24 characters, the same as the fallback, so len
// should be at least 25 to avoid a cut.
void kel_time_formattimestamp(const kel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr && len > 0);
  std::time_t now = std::time_t(t->seconds);
  struct tm tmv;
  if (localtime_r(&now, &tmv) == nullptr) {
    std::snprintf(buf, len, "99-Bad-9999 99:99:99.999");
    return;
  }
  // Month names by hand: log lines are English whatever the locale.
  std::snprintf(buf, len, "%02d-%s-%04d %02d:%02d:%02d.%03u", tmv.tm_mday,
                months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                tmv.tm_sec, t->nanoseconds / 1000000);
}

// Writes UTC in the 29-character form that kel_time_parsehttptimestamp reads back, so len should
// be at least 30. Nanoseconds are lost on the way.
void kel_time_formathttptimestamp(const kel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr && len > 0);
  std::time_t now = std::time_t(t->seconds);
  struct tm tmv;
  if (gmtime_r(&now, &tmv) == nullptr) {
    buf[0] = '\0';
    return;
  }
  // Written by hand: RFC 1123 names are English whatever the locale.
  std::snprintf(buf, len, "%s, %02d %s %04d %02d:%02d:%02d GMT", wdays[tmv.tm_wday],
                tmv.tm_mday, months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour,
                tmv.tm_min, tmv.tm_sec);
}

kel_result_t kel_time_parsehttptimestamp(const char *buf, kel_time_t *t) {
  REQUIRE(buf != nullptr && t != nullptr);
  // "Www, DD Mmm YYYY HH:MM:SS GMT"
  char mon[4] = {}, zone[4] = {};
  int day, year, hh, mm, ss, used = -1;
  // The full form is 29 characters long. The length test comes first so that buf[3], buf[4] and
  // buf + 5 lie inside the string.
  if (std::strlen(buf) < 29 || buf[3] != ',' || buf[4] != ' ') {
    return KEL_R_UNEXPECTED;
  }
  // %n is not counted in sscanf's return value, hence 7 for eight arguments. It is stored only
  // when the scan gets that far, and the starting -1 shows when it did not.
  if (std::sscanf(buf + 5, "%2d %3s %4d %2d:%2d:%2d %3s%n", &day, mon, &year, &hh, &mm,
                  &ss, zone, &used) != 7 ||
      used < 0 || std::strcmp(zone, "GMT") != 0) {
    return KEL_R_UNEXPECTED;
  }
  int month = -1;
  for (int i = 0; i < 12; i++) {
    if (std::strcmp(mon, months[i]) == 0) month = i;
  }
  bool wday_ok = false;
  for (const char *w : wdays) {
    if (std::strncmp(buf, w, 3) == 0) wday_ok = true;
  }
  // Second 60 is let through for leap seconds, and timegm carries it over: 12:30:60 becomes
  // 12:31:00.
  if (month < 0 || !wday_ok || day < 1 || day > 31 || year < 1970 || hh > 23 || hh < 0 ||
      mm > 59 || mm < 0 || ss > 60 || ss < 0) {
    return KEL_R_UNEXPECTED;
  }
  struct tm tmv {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month;
  tmv.tm_mday = day;
  tmv.tm_hour = hh;
  tmv.tm_min = mm;
  tmv.tm_sec = ss;
  std::time_t when = timegm(&tmv);
  // timegm normalises impossible dates instead of failing, so 31 Apr comes back as 1 May. A
  // changed day of the month gives such a date away.
  if (when < 0 || static_cast<unsigned long long>(when) > 0xffffffffULL ||
      tmv.tm_mday != day) {
    return KEL_R_UNEXPECTED;
  }
  t->seconds = unsigned(when);
  t->nanoseconds = 0;
  return KEL_R_SUCCESS;
}

void kel_time_formatISO8601(const kel_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr && len > 0);
  std::time_t now = std::time_t(t->seconds);
  struct tm tmv;
  // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified, so
  // the caller gets an empty string. A four-digit year needs 21 bytes with the terminator.
  if (gmtime_r(&now, &tmv) == nullptr ||
      std::strftime(buf, len, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0) {
    buf[0] = '\0';
  }
}

void kel_stdtime_get(kel_stdtime_t *t) {
  REQUIRE(t != nullptr);
  timespec ts;
  RUNTIME_CHECK(clock_gettime(CLOCK_REALTIME, &ts) == 0);
  *t = kel_stdtime_t(ts.tv_sec);
}
