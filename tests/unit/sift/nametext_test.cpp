// Name text operations of the lookup engine and its IDN layer.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include <dns/result.h>

#include "idn.h"
#include "sifthost.h"

// The engine calls these hooks of its front end; these tests run no lookup.
void trying(char *, sift_lookup_t *) {}
kel_result_t printmessage(sift_query_t *, dns_message_t *, bool) { return KEL_R_SUCCESS; }
void received(unsigned int, kel_sockaddr_t *, sift_query_t *) {}
void sifthost_shutdown() {}

namespace {

TEST(Reverse, AddressesAndShortForms) {
  dns_result_register();
  struct {
    const char *text;
    bool ip6int, strict;
    kel_result_t result;
    const char *want;
  } cases[] = {
      {"192.0.2.1", false, true, KEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      {"10.20.30", false, false, KEL_R_SUCCESS, "30.20.10.in-addr.arpa."},
      {"10.20.30", false, true, DNS_R_BADDOTTEDQUAD, nullptr},
      {"www.example", false, true, DNS_R_BADDOTTEDQUAD, nullptr},
      {"2001:db8::1", false, true, KEL_R_SUCCESS,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
      {"2001:db8::1", true, true, KEL_R_SUCCESS,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.int."},
  };
  for (const auto &c : cases) {
    char out[MXNAME] = "";
    EXPECT_EQ(get_reverse(out, sizeof(out), c.text, c.ip6int, c.strict), c.result) << c.text;
    if (c.want != nullptr) {
      EXPECT_STREQ(out, c.want) << c.text;
    }
  }
  // Too small for the name and its terminating NUL.
  char small[23];
  EXPECT_EQ(get_reverse(small, sizeof(small), "192.0.2.1", false, true), KEL_R_NOSPACE);
  char exact[24];
  EXPECT_EQ(get_reverse(exact, sizeof(exact), "192.0.2.1", false, true), KEL_R_SUCCESS);
  EXPECT_STREQ(exact, "1.2.0.192.in-addr.arpa.");
}

TEST(AppendTextname, DotsAndLimits) {
  char name[MXNAME];
  std::strcpy(name, "x.");
  EXPECT_EQ(append_textname(name, "y", sizeof(name)), 0);
  EXPECT_STREQ(name, "x.");
  std::strcpy(name, "x");
  EXPECT_EQ(append_textname(name, ".y", sizeof(name)), 0);
  EXPECT_STREQ(name, "x.y");
  std::strcpy(name, "x");
  EXPECT_EQ(append_textname(name, "y.z", sizeof(name)), 0);
  EXPECT_STREQ(name, "x.y.z");
  char tiny[6] = "abc";
  EXPECT_EQ(append_textname(tiny, "de", sizeof(tiny)), idn_buffer_overflow);
  EXPECT_STREQ(tiny, "abc");
}

TEST(NextToken, SkipsRunsOfDelimiters) {
  char text[] = "  alpha   beta  ";
  char *cursor = text;
  EXPECT_STREQ(next_token(&cursor, " "), "alpha");
  EXPECT_STREQ(next_token(&cursor, " "), "beta");
  EXPECT_EQ(next_token(&cursor, " "), nullptr);
  EXPECT_EQ(count_dots("a.b.c."), 3);
  EXPECT_EQ(count_dots(""), 0);
}

TEST(ParseUint, BoundsAndErrors) {
  std::uint32_t v = 7;
  EXPECT_EQ(parse_uint(&v, "10", 10, "value"), KEL_R_SUCCESS);
  EXPECT_EQ(v, 10u);
  EXPECT_NE(parse_uint(&v, "11", 10, "value"), KEL_R_SUCCESS);
  EXPECT_NE(parse_uint(&v, "4294967296", 0xffffffffu, "value"), KEL_R_SUCCESS);
  EXPECT_NE(parse_uint(&v, "12x", 100, "value"), KEL_R_SUCCESS);
  EXPECT_EQ(v, 10u);  // unchanged on failure
}

TEST(Idn, AsciiPassesAndUnicodeConverts) {
  const char *ascii[] = {"_dmarc.Example.COM.", "*.example.", "a\\032b.example", ".", "x--y.test"};
  for (const char *a : ascii) {
    char out[MXNAME];
    EXPECT_EQ(idn_encodename(0x6bc | IDN_ASCCHECK, a, out, sizeof(out)), idn_success) << a;
    EXPECT_STREQ(out, a);
  }
  char out[MXNAME];
  ASSERT_EQ(idn_encodename(0x6bc, "b\xc3\xbc" "cher.example.", out, sizeof(out)), idn_success);
  EXPECT_STREQ(out, "xn--bcher-kva.example.");
  char back[MXNAME];
  // In an ASCII locale the letter has no form: decoding fails and the
  // caller shows the ACE form; in a UTF-8 locale it comes back.
  std::setlocale(LC_ALL, "C");
  EXPECT_NE(idn_decodename(IDN_DECODE_APP, out, back, sizeof(back)), idn_success);
  if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
    ASSERT_EQ(idn_decodename(IDN_DECODE_APP, out, back, sizeof(back)), idn_success);
    EXPECT_STREQ(back, "b\xc3\xbc" "cher.example.");
    std::setlocale(LC_ALL, "C");
  }
  // Punycode that decodes to what no IDN holds stays in its ACE form:
  // U+009B (a terminal's CSI), a right-to-left override, an upper-case
  // letter (which encodes back to another label).
  if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
    for (const char *bad : {"xn--31m-dda8q.example.", "xn--ab-h4t.example.", "xn--bcher-2pa.example."}) {
      EXPECT_NE(idn_decodename(IDN_DECODE_APP, bad, back, sizeof(back)), idn_success) << bad;
    }
    ASSERT_EQ(idn_decodename(IDN_DECODE_APP, "xn--wgv71a119e.xn--fa-hia.", back, sizeof(back)),
              idn_success);
    EXPECT_STREQ(back, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.fa\xc3\x9f.");
    std::setlocale(LC_ALL, "C");
  }
  // Ideographic full stops become dots before conversion.
  ASSERT_EQ(idn_encodename(IDN_DELIMMAP, "a\xe3\x80\x82" "b", out, sizeof(out)), idn_success);
  EXPECT_STREQ(out, "a.b");
  char small[8];
  EXPECT_EQ(idn_encodename(0, "abcdefghij", small, sizeof(small)), idn_buffer_overflow);
  EXPECT_STREQ(idn_result_tostring(idn_buffer_overflow), "buffer overflow");
}

}  // namespace
