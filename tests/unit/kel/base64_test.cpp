/*
 * Exercises the base64 encoder and decoder through two wrappers that return the result code
 * together with the bytes counted as used in the target buffer. Fixed vectors and round trips
 * cover good input, while other tests pin down line breaks, the exact room needed and the text
 * that must be refused. A failed call has to leave the used length at zero, which the wrappers
 * show as an empty string. The last test feeds pseudo-random text to the decoder and encodes
 * whatever it accepts again.
 */
#include <gtest/gtest.h>

#include <string>

#include <kel/base64.h>
#include <kel/buffer.h>

namespace {

struct encoded {
  kel_result_t result;
  std::string text;
};

encoded encode(const std::string &in, int wordlength = -1, const char *brk = nullptr,
               unsigned int room = 1024) {
  std::string out(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, out.data(), room);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(in.data())),
                 static_cast<unsigned int>(in.size())};
  kel_result_t result = kel_base64_totext(&r, wordlength, brk, &b);
  return {result, out.substr(0, b.used)};
}

encoded decode(const std::string &text, unsigned int room = 1024) {
  std::string out(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, out.data(), room);
  kel_result_t result = kel_base64_decodestring(text.c_str(), &b);
  return {result, out.substr(0, b.used)};
}

// Three bytes make four characters, and a shorter tail is padded: "f" gives two characters and ==,
// "fo" three and =.
const struct {
  const char *raw, *text;
} rfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},    {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto &v : rfc4648) {
    SCOPED_TRACE(v.raw);
    auto e = encode(v.raw);
    EXPECT_EQ(e.result, KEL_R_SUCCESS);
    EXPECT_EQ(e.text, v.text);
    auto d = decode(v.text);
    EXPECT_EQ(d.result, KEL_R_SUCCESS);
    EXPECT_EQ(d.text, v.raw);
  }
}

TEST(Base64, RoundTripOfEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Steps of 37 give lengths 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they
  // cover all three tail sizes.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string in = all.substr(0, n);
    auto e = encode(in, 64, "\n");
    ASSERT_EQ(e.result, KEL_R_SUCCESS);
    auto d = decode(e.text);
    ASSERT_EQ(d.result, KEL_R_SUCCESS);
    EXPECT_EQ(d.text, in);
  }
}

TEST(Base64, LineBreaks) {
  const std::string in(30, 'x');  // 40 characters
  // The 40 characters split into 16, 16 and 8, with no break after the short last line.
  EXPECT_EQ(encode(in, 16, "\n").text,
            "eHh4eHh4eHh4eHh4\neHh4eHh4eHh4eHh4\neHh4eHh4");
  // Lines reach at least wordlength, in whole groups of four.
  EXPECT_EQ(encode(in, 10, " ").text, "eHh4eHh4eHh4 eHh4eHh4eHh4 eHh4eHh4eHh4 eHh4");
  // No break after the last group, and none for -1, 0 or an empty break.
  EXPECT_EQ(encode(std::string(12, 'x'), 16, "\n").text, "eHh4eHh4eHh4eHh4");
  EXPECT_EQ(encode(in, -1, "\n").text.find('\n'), std::string::npos);
  EXPECT_EQ(encode(in, 0, "\n").text.find('\n'), std::string::npos);
  EXPECT_EQ(encode(in, 8, "").text.size(), 40u);
}

TEST(Base64, NoSpaceWritesNothing) {
  // "foobar" needs 8; with a break every 4 characters, 9.
  auto e = encode("foobar", -1, nullptr, 7);
  EXPECT_EQ(e.result, KEL_R_NOSPACE);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(encode("foobar", -1, nullptr, 8).result, KEL_R_SUCCESS);
  EXPECT_EQ(encode("foobar", 4, " ", 8).result, KEL_R_NOSPACE);
  EXPECT_EQ(encode("foobar", 4, " ", 9).text, "Zm9v YmFy");

  // Eight characters decode to six bytes, so room for five is one short and nothing may be stored.
  auto d = decode("Zm9vYmFy", 5);
  EXPECT_EQ(d.result, KEL_R_NOSPACE);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(decode("Zm9vYmFy", 6).text, "foobar");
  // Text that is bad past the room left reports the bad text, not the room.
  EXPECT_EQ(decode("Zm9vYm*y", 2).result, KEL_R_BADBASE64);
  EXPECT_EQ(decode("Zm9vYmFy=", 2).result, KEL_R_BADBASE64);
}

TEST(Base64, WhiteSpaceIsSkipped) {
  EXPECT_EQ(decode(" Zm9v\nYm\tFy \r\n").text, "foobar");
  EXPECT_EQ(decode("Zm9vYg= =").text, "foob");
}

TEST(Base64, BadInput) {
  // Two cases fail only on leftover bits: g ends in four zero bits, so "Zg==" is good, but h ends
  // in 0001; likewise "Zm8=" is good and "Zm9=" leaves 01. The - and _ in the last two belong to
  // the URL-safe alphabet, not to this one.
  for (const char *bad : {"Zm9", "Zm9vY", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v*mFy",
                          "Zg=a", "Zm9vYmFy=", "Zh==", "Zm9=", "Zm-v", "Zm_v"}) {
    SCOPED_TRACE(bad);
    auto d = decode(bad);
    EXPECT_EQ(d.result, KEL_R_BADBASE64);
    EXPECT_EQ(d.text, "") << "a failed decode leaves the target alone";
  }
}

TEST(Base64, DecodeRegionNeedsNoTerminator) {
  char text[] = "Zm9vYmFyXXXX";
  // X is itself a base64 character, so reading past the 8 given would add bytes after "foobar".
  kel_region_t r{reinterpret_cast<unsigned char *>(text), 8};
  unsigned char out[16];
  kel_buffer_t b;
  kel_buffer_init(&b, out, sizeof(out));
  ASSERT_EQ(kel_base64_decoderegion(&r, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), b.used), "foobar");
}

}  // namespace

namespace {

// Any text the decoder accepts is the canonical encoding of what it
// decoded, give or take white space: no second spelling gets through.
TEST(Base64, AcceptedTextIsCanonical) {
  // Padding and spaces appear twice to come up more often; * and - lie outside the alphabet, so
  // texts holding them must be refused.
  const std::string chars = "AQgwZaz09+/=  \n*-";
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  int accepted = 0;
  for (int i = 0; i < 20000; i++) {
    std::string text;
    // Lengths run from 0 to 13, enough for three whole groups and a stray character.
    for (std::size_t n = next() % 14; n > 0; n--) text += chars[next() % chars.size()];
    auto d = decode(text);
    if (d.result != KEL_R_SUCCESS) {
      EXPECT_EQ(d.result, KEL_R_BADBASE64);
      continue;
    }
    accepted++;
    // Only white space is dropped. Case carries meaning in base64, and the encoder writes the
    // padding, so both must match exactly.
    std::string stripped;
    for (char c : text)
      if (c != ' ' && c != '\n') stripped += c;
    ASSERT_EQ(encode(d.text).text, stripped) << '"' << text << '"';
  }
  // Keeps the test from passing when hardly any text reaches the comparison.
  EXPECT_GT(accepted, 100);
}

}  // namespace
