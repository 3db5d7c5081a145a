/*
 * Checks conversions between 14-digit text (YYYYMMDDHHMMSS, UTC) and seconds since 1970, in both
 * 64-bit and 32-bit form. The 64-bit tests run a table in both directions through totext64(), then
 * feed in bad text and values outside the years 1970 to 9999. The 32-bit test depends on the
 * current clock, because a 32-bit value is expanded to the 64-bit time nearest to now.
 */
#include <dns/time.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <kel/buffer.h>

#include <dns/result.h>

namespace {

std::string totext64(std::int64_t v, kel_result_t *r = nullptr) {
  char buf[32];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  kel_result_t res = dns_time64_totext(v, &b);
  if (r != nullptr) *r = res;
  return std::string(buf, kel_buffer_usedlength(&b));
}

// v starts at -1 so that a parse which succeeds without storing a result fails even for the row
// whose value is 0.
TEST(DnsTime, KnownValues) {
  const struct {
    const char *text;
    std::int64_t value;
  } cases[] = {
      {"19700101000000", 0},
      {"20010909014640", 1000000000},
      {"20380119031407", 2147483647},
      {"20000229235959", 951868799},   // leap day
      {"21060207062815", 4294967295},  // the last 32-bit second
      {"21060207062816", 4294967296},
      {"99991231235959", 253402300799},
  };
  for (const auto &c : cases) {
    std::int64_t v = -1;
    ASSERT_EQ(dns_time64_fromtext(c.text, &v), KEL_R_SUCCESS) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(totext64(c.value), c.text);
  }
}

TEST(DnsTime, BadText) {
  const char *bad[] = {"",           "2001090901464",  "200109090146400", "2001090901464x",
                       "20011301000000", "20010230000000", "20010100000000", "20010101240000",
                       "20010101006000", "19000228000000", "1999022900000 "};
  for (const char *t : bad) {
    std::int64_t v = 0;
    EXPECT_NE(dns_time64_fromtext(t, &v), KEL_R_SUCCESS) << t;
  }
  std::int64_t v;
  // One second before 1970 is well-formed text, so the error is the range, not the syntax.
  EXPECT_EQ(dns_time64_fromtext("19691231235959", &v), KEL_R_RANGE);
  kel_result_t r;
  totext64(-1, &r);
  EXPECT_EQ(r, KEL_R_RANGE);
  // This is one second past 99991231235959, which would need a five-digit year.
  totext64(253402300800, &r);
  EXPECT_EQ(r, KEL_R_RANGE);
  // Ten bytes cannot hold the 14 digits.
  char small[10];
  kel_buffer_t b;
  kel_buffer_init(&b, small, sizeof(small));
  EXPECT_EQ(dns_time64_totext(0, &b), KEL_R_NOSPACE);
}

// 32-bit times are read in serial arithmetic around now.
TEST(DnsTime, ThirtyTwoBitWrap) {
  std::int64_t now = std::time(nullptr);
  // The cast keeps the low 32 bits; the sums below may wrap modulo 2^32 and must still land near
  // now.
  std::uint32_t low = static_cast<std::uint32_t>(now);
  EXPECT_EQ(dns_time64_from32(low), now);
  EXPECT_EQ(dns_time64_from32(low + 1000), now + 1000);
  EXPECT_EQ(dns_time64_from32(low - 1000), now - 1000);
  // A time after 2106 wraps to a small value and comes back.
  std::uint32_t t32 = 0;
  ASSERT_EQ(dns_time32_fromtext("21060207062816", &t32), KEL_R_SUCCESS);
  // 21060207062816 is 4294967296, exactly 2^32, so its low 32 bits are 0.
  EXPECT_EQ(t32, 0u);
  ASSERT_EQ(dns_time32_fromtext("20010909014640", &t32), KEL_R_SUCCESS);
  EXPECT_EQ(t32, 1000000000u);
  char buf[20];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_time32_totext(low, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(buf, 14), totext64(now));
}

}  // namespace
