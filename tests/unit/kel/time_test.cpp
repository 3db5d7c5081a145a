// Time arithmetic and text forms.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <kel/interval.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/time.h>

namespace {

// Builds the value in one expression, so table rows and locals can hold times directly. Callers in
// these tests keep `ns` below 1000000000.
kel_time_t T(unsigned int s, unsigned int ns) {
  kel_time_t t;
  kel_time_set(&t, s, ns);
  return t;
}

kel_interval_t I(unsigned int s, unsigned int ns) {
  kel_interval_t i;
  kel_interval_set(&i, s, ns);
  return i;
}

// 10.6 s plus 1.5 s carries a second: 1100000000 ns becomes 1 s and 100000000 ns, giving 12.1 s.
// The next two rows step just past either end of the range: below zero, and above 0xffffffff
// seconds. The last row shows that a difference of exactly zero is still in range. A `{}` stands
// where the call must fail, and that value is not compared.
TEST(TimeTest, AddAndSubtractCarryAndRange) {
  struct Case {
    kel_time_t t;
    kel_interval_t i;
    kel_result_t add_result;
    kel_time_t sum;
    kel_result_t sub_result;
    kel_time_t diff;
  } cases[] = {
      {T(10, 600000000), I(1, 500000000), KEL_R_SUCCESS, T(12, 100000000), KEL_R_SUCCESS,
       T(9, 100000000)},
      {T(0, 0), I(0, 1), KEL_R_SUCCESS, T(0, 1), KEL_R_RANGE, {}},
      {T(0xffffffff, 999999999), I(0, 1), KEL_R_RANGE, {}, KEL_R_SUCCESS,
       T(0xffffffff, 999999998)},
      {T(5, 0), I(5, 0), KEL_R_SUCCESS, T(10, 0), KEL_R_SUCCESS, T(0, 0)},
  };
  for (const Case &c : cases) {
    // The odd preset value shows whether a refused add wrote to its result.
    kel_time_t r = T(77, 77);
    EXPECT_EQ(kel_time_add(&c.t, &c.i, &r), c.add_result);
    if (c.add_result == KEL_R_SUCCESS) {
      EXPECT_EQ(kel_time_compare(&r, &c.sum), 0);
    } else {
      kel_time_t untouched = T(77, 77);
      EXPECT_EQ(kel_time_compare(&r, &untouched), 0);
    }
    // Set again so that a sum left over from the add cannot pass for the difference.
    r = T(77, 77);
    EXPECT_EQ(kel_time_subtract(&c.t, &c.i, &r), c.sub_result);
    if (c.sub_result == KEL_R_SUCCESS) {
      EXPECT_EQ(kel_time_compare(&r, &c.diff), 0);
    }
  }
}

TEST(TimeTest, CompareMicrodiffAndAccessors) {
  kel_time_t a = T(100, 500), b = T(100, 400), c = T(99, 999999999);
  EXPECT_EQ(kel_time_compare(&a, &b), 1);
  EXPECT_EQ(kel_time_compare(&b, &a), -1);
  EXPECT_EQ(kel_time_compare(&b, &c), 1);
  EXPECT_EQ(kel_time_compare(&a, &a), 0);
  // 12.000003 s less 10.999998 s is 1.000005 s, hence 1000005 microseconds. With the operands
  // swapped the result is 0, not a wrapped unsigned number.
  kel_time_t x = T(12, 3000), y = T(10, 999998000);
  EXPECT_EQ(kel_time_microdiff(&x, &y), 1000005u);
  EXPECT_EQ(kel_time_microdiff(&y, &x), 0u);
  EXPECT_EQ(kel_time_seconds(&x), 12u);
  EXPECT_EQ(kel_time_nanoseconds(&x), 3000u);
  std::time_t tt;
  // Above 0x7fffffff, so a conversion passing through a signed 32-bit number would come out
  // negative.
  kel_time_t big = T(0xfffffff0, 0);
  ASSERT_EQ(kel_time_secondsastimet(&big, &tt), KEL_R_SUCCESS);
  EXPECT_EQ(tt, std::time_t(0xfffffff0));
  kel_time_t e = T(3, 3);
  EXPECT_FALSE(kel_time_isepoch(&e));
  kel_time_settoepoch(&e);
  EXPECT_TRUE(kel_time_isepoch(&e));
  EXPECT_TRUE(kel_time_isepoch(kel_time_epoch));
  EXPECT_TRUE(kel_interval_iszero(kel_interval_zero));
  kel_interval_t i = I(0, 1);
  EXPECT_FALSE(kel_interval_iszero(&i));
}

TEST(TimeTest, NowAgreesWithStdtime) {
  kel_time_t now;
  ASSERT_EQ(kel_time_now(&now), KEL_R_SUCCESS);
  kel_stdtime_t s;
  kel_stdtime_get(&s);
  // `now` was read first, so it may not be ahead of `s`; the clock may turn over one second
  // between the two reads.
  EXPECT_LE(now.seconds, s);
  EXPECT_LE(s - now.seconds, 1u);
  kel_time_t later;
  kel_interval_t hour = I(3600, 0);
  ASSERT_EQ(kel_time_nowplusinterval(&later, &hour), KEL_R_SUCCESS);
  EXPECT_GE(later.seconds, now.seconds + 3600);
}

// 21-Dec-2026 06:24:44 UTC, a Monday.
constexpr unsigned int SAMPLE = 1797834284;

TEST(TimeTest, TextForms) {
  // Pins the zone before any formatting, so the expected text does not depend on the machine's
  // setting.
  setenv("TZ", "UTC", 1);
  tzset();
  kel_time_t t = T(SAMPLE, 123456789);
  char buf[64];
  kel_time_formattimestamp(&t, buf, sizeof(buf));
  // 123456789 ns is cut to .123; the two forms below drop the fraction.
  EXPECT_STREQ(buf, "21-Dec-2026 06:24:44.123");
  kel_time_formathttptimestamp(&t, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Mon, 21 Dec 2026 06:24:44 GMT");
  // The text has 20 characters, so 21 is the exact fit with its terminator.
  char iso[21];
  kel_time_formatISO8601(&t, iso, sizeof(iso));
  EXPECT_STREQ(iso, "2026-12-21T06:24:44Z");
  char small[8];
  kel_time_formatISO8601(&t, small, sizeof(small));  // too small: empty, no overrun
  EXPECT_STREQ(small, "");
}

TEST(TimeTest, ParseHttpTimestamp) {
  kel_time_t t;
  ASSERT_EQ(kel_time_parsehttptimestamp("Mon, 21 Dec 2026 06:24:44 GMT", &t), KEL_R_SUCCESS);
  EXPECT_EQ(t.seconds, SAMPLE);
  EXPECT_EQ(t.nanoseconds, 0u);
  // A header value: the rest of the request follows the date.
  ASSERT_EQ(kel_time_parsehttptimestamp("Mon, 21 Dec 2026 06:24:44 GMT\r\nHost: x\r\n", &t),
            KEL_R_SUCCESS);
  EXPECT_EQ(t.seconds, SAMPLE);
  // Round trip through the formatter.
  kel_time_t u = T(SAMPLE + 86400 * 40 + 17, 0);
  char buf[64];
  kel_time_formathttptimestamp(&u, buf, sizeof(buf));
  ASSERT_EQ(kel_time_parsehttptimestamp(buf, &t), KEL_R_SUCCESS);
  EXPECT_EQ(t.seconds, u.seconds);
  // Nearly every entry spoils a single element of the valid date. 31 Feb passes a plain limit of
  // 31 days and is refused because that month has no such day; 1969 lies before the epoch.
  for (const char *bad : {"", "Mon 21 Dec 2026 06:24:44 GMT", "Mon, 21 Dez 2026 06:24:44 GMT",
                          "Mon, 21 Dec 2026 06:24:44 UTC", "Mon, 32 Dec 2026 06:24:44 GMT",
                          "Mon, 21 Dec 2026 25:24:44 GMT", "Xyz, 21 Dec 2026 06:24:44 GMT",
                          "Mon, 31 Feb 2026 06:24:44 GMT", "Mon, 21 Dec 1969 06:24:44 GMT",
                          "garbage"}) {
    SCOPED_TRACE(bad);
    // A refused text must leave the caller's seconds as they were.
    kel_time_t keep = T(5, 5);
    EXPECT_EQ(kel_time_parsehttptimestamp(bad, &keep), KEL_R_UNEXPECTED);
    EXPECT_EQ(keep.seconds, 5u);
  }
}

}  // namespace
