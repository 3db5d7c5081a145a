// The DNSSEC tools' readers of times, TTLs and classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dnssectool.h"

// Checks the parsers that the DNSSEC tools apply to command-line times, TTLs and class names.
// Accepted input is compared by value; refused input ends the process, so those cases run in a
// child and are matched by exit status and message. program and verbose sit outside the unnamed
// namespace, which gives them external linkage, and the name set here is the prefix expected in
// each message. Many cases come in pairs on either side of the 32-bit limit.
const char *program = "dnssec-unit";
int verbose = 0;

namespace {

// 2026-12-27 10:00:00 UTC and a base a day earlier.
constexpr std::int64_t now = 1798365600;
// Kept different from now, so the tests can tell the two apart: "now+1d" counts from now, a bare
// "+1mo" from base.
constexpr std::int64_t base = now - 86400;

// Expected values are 64 bits wide, so the sums in the tables are formed without wrapping and
// narrowed only when compared.
struct time_case {
  const char *text;
  std::int64_t expected;
};

TEST(StrToTime, Accepted) {
  // Units are fixed lengths: a month is 30 days (2592000 seconds), a year 365 days (31536000).
  // Offsets follow C prefixes, so 0x10 is 16 and 010 is 8. Eight digits mean midnight UTC of that
  // day, fourteen add the time of day.
  const time_case cases[] = {
      {"0", 0},
      {"-", 0},
      {"now", now},
      {"now+1d", now + 86400},
      {"now-1w", now - 604800},
      {"+1mo", base + 2592000},
      {"-1h", base - 3600},
      {"now+", now},
      {"now+1mi", now + 60},
      {"now+1MO", now + 2592000},
      {"now+1days", now + 86400},
      {"now+1y", now + 31536000},
      {"now+1s", now + 1},
      {"now+30", now + 30},
      {"now+0x10", now + 16},
      {"now+010", now + 8},
      {"20270101", 1798761600},
      {"20270101+2h", 1798761600 + 7200},
      {"20270101-1d", 1798761600 - 86400},
      {"20270101123456", 1798761600 + 12 * 3600 + 34 * 60 + 56},
      {"20270101123456+1w", 1798761600 + 12 * 3600 + 34 * 60 + 56 + 604800},
      // The last second 32 bits can hold.
      {"21060207062815", 4294967295},
  };
  for (const time_case &c : cases)
    EXPECT_EQ(strtotime(c.text, now, base), static_cast<std::uint32_t>(c.expected)) << c.text;
}

// The message is a regular expression, hence the escaped plus signs. Entries ending in a newline
// and $ fix the whole message, the others only its start.
struct refusal {
  const char *text;
  const char *message;
};

TEST(StrToTimeDeathTest, Refused) {
  // The range cases leave 32 bits at either end: now+100y is 1798365600 + 3153600000 = 4951965600,
  // above 4294967295, and now-100y falls below zero.
  const refusal cases[] = {
      {"00", "fatal: time value 00 is invalid\n$"},
      {"3600", "fatal: time value 3600 is invalid\n$"},
      {"2027010112", "fatal: time value 2027010112 is invalid\n$"},
      {"20270101123456x", "fatal: time value 20270101123456x is invalid\n$"},
      {"now+1m", "fatal: 'now\\+1m' ambiguous: use 'mi' for minutes or 'mo' for months"},
      {"now+1x", "fatal: time value now\\+1x is invalid\n$"},
      {"tomorrow", "fatal: time value tomorrow is invalid\n$"},
      {"20271301", "fatal: time value 20271301 is invalid: "},
      // 32-bit seconds wrapped these into the past (or the future).
      {"now+100y", "fatal: time value now\\+100y is out of range"},
      {"now-100y", "fatal: time value now-100y is out of range"},
      {"now+4294967296", "fatal: time value now\\+4294967296 is out of range"},
      {"now+-5", "fatal: time value now\\+-5 is out of range"},
      {"21060207062816", "fatal: time value 21060207062816 is out of range"},
      {"19691231", "fatal: time value 19691231 is invalid: "},
  };
  // Each case runs in a child process, since the call under test exits with status 1.
  for (const refusal &c : cases)
    EXPECT_EXIT(strtotime(c.text, now, base), testing::ExitedWithCode(1),
                std::string("^dnssec-unit: ") + c.message)
        << c.text;
}

TEST(StrToTtl, Accepted) {
  // The last entry is the largest whole number of years that fits: 136 * 31536000 = 4288896000. LL
  // makes the product 64 bits wide.
  const time_case cases[] = {
      {"0", 0},          {"0x10", 16},           {"010", 8},         {"1h", 3600},
      {"2d", 172800},    {"1w", 604800},         {"5mi", 300},       {"1mo", 2592000},
      {" 30", 30},       {"4294967295", 4294967295}, {"136y", 136LL * 31536000},
  };
  for (const time_case &c : cases)
    EXPECT_EQ(strtottl(c.text), static_cast<std::uint32_t>(c.expected)) << c.text;
}

TEST(StrToTtlDeathTest, Refused) {
  // One year more, 4320432000, no longer fits. A negative number counts as numeric and is refused
  // for its range instead.
  const refusal cases[] = {
      {"abc", "fatal: TTL must be numeric\n$"},
      {"", "fatal: TTL must be numeric\n$"},
      {"1m", "fatal: '1m' ambiguous: use 'mi' for minutes or 'mo' for months"},
      {"1q", "fatal: time value 1q is invalid\n$"},
      {"4294967296", "fatal: TTL 4294967296 is out of range"},
      {"137y", "fatal: TTL 137y is out of range"},
      {"-1", "fatal: TTL -1 is out of range"},
  };
  for (const refusal &c : cases)
    EXPECT_EXIT(strtottl(c.text), testing::ExitedWithCode(1),
                std::string("^dnssec-unit: ") + c.message)
        << c.text;
}

// An empty unit means seconds, and unit words match in full and in any case.
TEST(TimeUnits, FactorsAndSixtyFourBits) {
  EXPECT_EQ(time_units(3, "", "3"), 3u);
  EXPECT_EQ(time_units(3, "Hours", "3Hours"), 10800u);
  // The product is far beyond 32 bits, so it comes out right only if the multiplication is done in
  // 64.
  EXPECT_EQ(time_units(4294967295u, "y", "x"), 4294967295ull * 31536000ull);
}

// No class given means IN, number 1. Names match in any case, and the generic CLASS99 form yields
// its number.
TEST(StrToClass, Names) {
  EXPECT_EQ(strtoclass(nullptr), 1);
  EXPECT_EQ(strtoclass("IN"), 1);
  EXPECT_EQ(strtoclass("ch"), 3);
  EXPECT_EQ(strtoclass("HS"), 4);
  EXPECT_EQ(strtoclass("CLASS99"), 99);
  EXPECT_EXIT(strtoclass("INN"), testing::ExitedWithCode(1),
              "^dnssec-unit: fatal: unknown class INN\n$");
}

}  // namespace
