/*
 * Checks the comparison of 32-bit serial numbers, which wrap around, against a table of pairs.
 * Each row gives the expected less-than and greater-than, and the other four comparisons are
 * derived from those or from plain equality.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <kel/serial.h>

namespace {

TEST(Serial, Rfc1982Table) {
  const struct {
    std::uint32_t a, b;
    bool lt, gt;
  } cases[] = {
      {1, 2, true, false},
      {2, 1, false, true},
      {5, 5, false, false},
      {0xffffffffu, 0, true, false},  // wraps: 0 follows the largest
      {0, 0xffffffffu, false, true},
      {0, 0x7fffffffu, true, false},  // 2^31 - 1 apart: still ordered
      {0x7fffffffu, 0, false, true},
      // 2^31 apart, undefined in RFC 1982: each counts as below the other.
      {0, 0x80000000u, true, false},
      {0x80000000u, 0, true, false},
      {100, 0x80000064u, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(kel_serial_lt(c.a, c.b), c.lt);
    EXPECT_EQ(kel_serial_gt(c.a, c.b), c.gt);
    // Greater-or-equal is the negation of less-than, also for numbers 2^31 apart: there less-than
    // holds in both orders, so greater-or-equal fails in both.
    EXPECT_EQ(kel_serial_ge(c.a, c.b), !c.lt);
    EXPECT_EQ(kel_serial_le(c.a, c.b), !c.gt);
    EXPECT_EQ(kel_serial_eq(c.a, c.b), c.a == c.b);
    EXPECT_EQ(kel_serial_ne(c.a, c.b), c.a != c.b);
  }
}

}  // namespace
