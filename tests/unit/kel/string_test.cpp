/*
 * Tests the string helpers: splitting, bounded formatting and copying, caseless search, number
 * parsing and duplicating a region. The tests share no state, and most buffers are sized so that
 * one input just fits and the next is a byte too long. Copy and append must leave the buffer
 * unchanged when there is no room, while printf, strlcpy and strlcat cut the text and still
 * terminate it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/string.h>

namespace {

TEST(String, SeparateIsStrsep) {
  char text[] = "a  b\tc";
  char *cursor = text;
  std::vector<std::string> words;
  while (char *w = kel_string_separate(&cursor, " \t")) words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(kel_string_separate(&cursor, " "), nullptr);

  char empty[] = "";
  cursor = empty;
  EXPECT_STREQ(kel_string_separate(&cursor, " "), "");
  EXPECT_EQ(cursor, nullptr);
}

TEST(String, PrintfReportsTruncation) {
  char buf[8];
  // "abc.123" and its terminator fill all 8 bytes; "abcd.123" needs 9, so it loses its last digit.
  EXPECT_EQ(kel_string_printf(buf, sizeof(buf), "%s.%d", "abc", 123), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "abc.123");
  EXPECT_EQ(kel_string_printf(buf, sizeof(buf), "%s.%d", "abcd", 123), KEL_R_NOSPACE);
  EXPECT_STREQ(buf, "abcd.12") << "truncated, still terminated";
}

TEST(String, Strcasestr) {
  const char *head = "GET / HTTP/1.1\r\nif-modified-since: Mon\r\n";
  // "GET / HTTP/1.1" has 14 characters and the line end two more, so the header starts at offset
  // 16.
  EXPECT_EQ(kel_string_strcasestr(head, "If-Modified-Since: "), head + 16);
  EXPECT_EQ(kel_string_strcasestr(head, "Host:"), nullptr);
  EXPECT_EQ(kel_string_strcasestr(head, ""), head);
  EXPECT_EQ(kel_string_strcasestr("ab", "abc"), nullptr);
  {
    const char *t = "aaab";
    EXPECT_EQ(kel_string_strcasestr(t, "AAB"), t + 1) << "a partial match must not skip ahead";
  }
  EXPECT_EQ(kel_string_strcasestr("", "a"), nullptr);
  // Only ASCII letters fold.
  EXPECT_EQ(kel_string_strcasestr("x\xc4y", "\xe4"), nullptr);
}

TEST(String, CopyAndAppendRefuseToTruncate) {
  char buf[6] = "ab";
  EXPECT_EQ(kel_string_append(buf, sizeof(buf), "cde"), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(kel_string_append(buf, sizeof(buf), "f"), KEL_R_NOSPACE);
  EXPECT_STREQ(buf, "abcde") << "unchanged";
  EXPECT_EQ(kel_string_copy(buf, sizeof(buf), "123456"), KEL_R_NOSPACE);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(kel_string_copy(buf, sizeof(buf), "12345"), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "12345");
}

TEST(String, StrlcpyAndStrlcat) {
  char buf[5];
  // The return value is the length the full result would have had: 7 for the copy, then 2 + 4 = 6
  // for the append. A value not below the buffer size means truncation.
  EXPECT_EQ(kel_string_strlcpy(buf, "abcdefg", sizeof(buf)), 7u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(kel_string_strlcpy(buf, "ab", sizeof(buf)), 2u);
  EXPECT_EQ(kel_string_strlcat(buf, "cdef", sizeof(buf)), 6u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(kel_string_strlcat(buf, "x", sizeof(buf)), 5u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(kel_string_strlcpy(buf, "zz", 0), 2u);  // writes nothing
  EXPECT_STREQ(buf, "abcd");
}

TEST(String, Touint64) {
  // A consumed count of 0 means that no digit was taken, as for signs and leading blanks. An
  // overflowing number saturates, yet its digits are all consumed. Base 0 goes by the prefix, so
  // "017" is octal: 8 + 7 = 15.
  const struct {
    const char *text;
    int base;
    std::uint64_t value;
    std::size_t consumed;
    bool overflow;
  } cases[] = {
      {"0", 10, 0, 1, false},
      {"123abc", 10, 123, 3, false},
      {"18446744073709551615", 10, UINT64_MAX, 20, false},
      {"18446744073709551616", 10, UINT64_MAX, 20, true},
      {"99999999999999999999999", 10, UINT64_MAX, 23, true},
      {"0x1F", 0, 31, 4, false},
      {"0x1F", 16, 31, 4, false},
      {"1f", 16, 31, 2, false},
      {"017", 0, 15, 3, false},
      {"0x", 0, 0, 1, false},  // "0", then junk
      {"0x", 16, 0, 1, false},
      {"-1", 10, 0, 0, false},
      {"+1", 10, 0, 0, false},
      {" 1", 10, 0, 0, false},
      {"", 10, 0, 0, false},
      {"z", 36, 35, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    char *end = nullptr;
    // A successful call need not reset errno, so an ERANGE left by an overflow case would
    // otherwise be seen in the next one.
    errno = 0;
    EXPECT_EQ(kel_string_touint64(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed);
    EXPECT_EQ(errno == ERANGE, c.overflow);
  }
}

TEST(String, Regiondup) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  unsigned char bytes[] = {'a', 'b', 'c', 'd'};
  // The region covers 3 of the 4 bytes and has no terminator; a copy that ran past its length
  // would show the 'd'.
  kel_region_t r{bytes, 3};
  char *s = kel_string_regiondup(mctx, &r);
  EXPECT_STREQ(s, "abc");
  kel_mem_free(mctx, s);
  kel_region_t empty{nullptr, 0};
  s = kel_string_regiondup(mctx, &empty);
  EXPECT_STREQ(s, "");
  kel_mem_free(mctx, s);
  kel_mem_destroy(&mctx);
}

}  // namespace
