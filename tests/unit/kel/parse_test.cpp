/*
 * Checks the parsing of unsigned numbers of 32, 16 and 8 bits from text. One table runs each
 * string through the three widths, and a second test covers other bases. Together they separate
 * text that is no number from a number too large for its type.
 */
#include <gtest/gtest.h>

#include <string>

#include <kel/parse.h>
#include <kel/result.h>

namespace {

TEST(Parse, Uint32Uint16Uint8Table) {
  // value is compared only for the widths that succeed, so it is 0 in rows where none does. The
  // last row is both too large and malformed, and being malformed wins.
  const struct {
    const char *text;
    kel_result_t r32, r16, r8;
    std::uint32_t value;
  } cases[] = {
      {"0", KEL_R_SUCCESS, KEL_R_SUCCESS, KEL_R_SUCCESS, 0},
      {"255", KEL_R_SUCCESS, KEL_R_SUCCESS, KEL_R_SUCCESS, 255},
      {"256", KEL_R_SUCCESS, KEL_R_SUCCESS, KEL_R_RANGE, 256},
      {"007", KEL_R_SUCCESS, KEL_R_SUCCESS, KEL_R_SUCCESS, 7},  // decimal, not octal
      {"65535", KEL_R_SUCCESS, KEL_R_SUCCESS, KEL_R_RANGE, 65535},
      {"65536", KEL_R_SUCCESS, KEL_R_RANGE, KEL_R_RANGE, 65536},
      {"4294967295", KEL_R_SUCCESS, KEL_R_RANGE, KEL_R_RANGE, 4294967295u},
      {"4294967296", KEL_R_RANGE, KEL_R_RANGE, KEL_R_RANGE, 0},
      {"99999999999999999999999", KEL_R_RANGE, KEL_R_RANGE, KEL_R_RANGE, 0},
      {"", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"+1", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"-1", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {" 1", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"1 ", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"12abc", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"0x10", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
      {"99999999999999999999x", KEL_R_BADNUMBER, KEL_R_BADNUMBER, KEL_R_BADNUMBER, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // These starting values differ from the parsed ones in the table, so a write on failure would
    // be noticed.
    std::uint32_t v32 = 12345;
    std::uint16_t v16 = 12345;
    std::uint8_t v8 = 123;
    EXPECT_EQ(kel_parse_uint32(&v32, c.text, 10), c.r32);
    EXPECT_EQ(kel_parse_uint16(&v16, c.text, 10), c.r16);
    EXPECT_EQ(kel_parse_uint8(&v8, c.text, 10), c.r8);
    // Out parameters change on success only.
    EXPECT_EQ(v32, c.r32 == KEL_R_SUCCESS ? c.value : 12345u);
    EXPECT_EQ(v16, c.r16 == KEL_R_SUCCESS ? c.value : 12345u);
    EXPECT_EQ(v8, c.r8 == KEL_R_SUCCESS ? c.value : 123u);
  }
}

TEST(Parse, OtherBases) {
  std::uint32_t v = 0;
  // Base 0 takes the base from the prefix, so the 0x that base 10 refuses is accepted here.
  EXPECT_EQ(kel_parse_uint32(&v, "0x10", 0), KEL_R_SUCCESS);
  EXPECT_EQ(v, 16u);
  EXPECT_EQ(kel_parse_uint32(&v, "ffffffff", 16), KEL_R_SUCCESS);
  EXPECT_EQ(v, 0xffffffffu);
  // Nine hex digits make 2 to the 32nd, one more than fits.
  EXPECT_EQ(kel_parse_uint32(&v, "100000000", 16), KEL_R_RANGE);
  EXPECT_EQ(kel_parse_uint32(&v, "8", 8), KEL_R_BADNUMBER);
}

}  // namespace
