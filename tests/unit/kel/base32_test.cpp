/*
 * Exercises the base32 and base32hex codecs through two wrappers that take the codec function as
 * an argument. Each wrapper gives the codec a buffer of limited room and returns its result code
 * with just the bytes the buffer counts as used, so a call that stored nothing shows as an empty
 * string. The tests run from fixed vectors through round trips, bad text and short buffers to
 * pseudo-random text. Throughout, base32 output is padded with = and base32hex output is not.
 */
#include <gtest/gtest.h>

#include <string>

#include <kel/base32.h>
#include <kel/buffer.h>

namespace {

using totext_fn = kel_result_t (*)(const kel_region_t *, int, const char *, kel_buffer_t *);
using decode_fn = kel_result_t (*)(const char *, kel_buffer_t *);

struct out {
  kel_result_t result;
  std::string text;
};

// The region type wants a non-const base, hence the cast. room limits the output, and the defaults
// of -1 and nullptr ask for text without breaks.
out encode(totext_fn fn, const std::string &in, unsigned int room = 1024, int wordlength = -1,
           const char *brk = nullptr) {
  std::string o(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, o.data(), room);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(in.data())),
                 static_cast<unsigned int>(in.size())};
  kel_result_t result = fn(&r, wordlength, brk, &b);
  return {result, o.substr(0, b.used)};
}

out decode(decode_fn fn, const std::string &text, unsigned int room = 1024) {
  std::string o(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, o.data(), room);
  kel_result_t result = fn(text.c_str(), &b);
  return {result, o.substr(0, b.used)};
}

// Five bytes make eight characters. A shorter tail rounds up to whole characters: "fo" is 16 bits,
// so four characters, and only the base32 column adds ==== to fill the group of eight.
const struct {
  const char *raw, *b32, *b32hex;
} rfc4648[] = {
    {"", "", ""},
    {"f", "MY======", "CO"},
    {"fo", "MZXQ====", "CPNG"},
    {"foo", "MZXW6===", "CPNMU"},
    {"foob", "MZXW6YQ=", "CPNMUOG"},
    {"fooba", "MZXW6YTB", "CPNMUOJ1"},
    {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8"},
};

TEST(Base32, Rfc4648Vectors) {
  for (const auto &v : rfc4648) {
    SCOPED_TRACE(v.raw);
    EXPECT_EQ(encode(kel_base32_totext, v.raw).text, v.b32);
    EXPECT_EQ(encode(kel_base32hex_totext, v.raw).text, v.b32hex) << "no padding";
    EXPECT_EQ(decode(kel_base32_decodestring, v.b32).text, v.raw);
    EXPECT_EQ(decode(kel_base32hex_decodestring, v.b32hex).text, v.raw);
  }
}

TEST(Base32, DecodersTakeEitherCaseAndEitherPaddingForm) {
  EXPECT_EQ(decode(kel_base32hex_decodestring, "cpnmuoj1e8").text, "foobar");
  EXPECT_EQ(decode(kel_base32hex_decodestring, "CPNMUOJ1E8======").text, "foobar");
  EXPECT_EQ(decode(kel_base32_decodestring, "mzxw6ytboi").text, "foobar");
  EXPECT_EQ(decode(kel_base32_decodestring, " MZXW 6YTB\nOI====== ").text, "foobar");
}

TEST(Base32, RoundTripEveryLength) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(255 - i);
  // Lengths 0 to 41 cover each possible tail of a five-byte group several times. Each length
  // starts at its own offset, and the last slice ends at 205 + 41 = 246, inside the 256 bytes.
  for (std::size_t n = 0; n <= 41; n++) {
    std::string in = all.substr(n * 5, n);
    const std::pair<totext_fn, decode_fn> codecs[] = {
        {kel_base32_totext, kel_base32_decodestring},
        {kel_base32hex_totext, kel_base32hex_decodestring}};
    for (auto [enc, dec] : codecs) {
      // A newline after every 16 characters makes the decoder skip breaks on the way back.
      auto e = encode(enc, in, 1024, 16, "\n");
      ASSERT_EQ(e.result, KEL_R_SUCCESS);
      auto d = decode(dec, e.text);
      ASSERT_EQ(d.result, KEL_R_SUCCESS) << e.text;
      EXPECT_EQ(d.text, in);
    }
  }
}

TEST(Base32, Nsec3HashLengthAndBreaks) {
  // A SHA-1 hash is 32 characters, no padding.
  auto e = encode(kel_base32hex_totext, std::string(20, '\x5a'));
  // 20 bytes are 160 bits, exactly 32 characters of 5 bits.
  EXPECT_EQ(e.text.size(), 32u);
  EXPECT_EQ(encode(kel_base32hex_totext, "foobar", 1024, 8, " ").text, "CPNMUOJ1 E8");
}

TEST(Base32, BadInput) {
  // Tails of 1, 3 or 6 characters ("C", "CPN", "CPNMUO") cannot come from whole bytes. The hex
  // alphabet ends at V, which rules out "CPNW" and "WXYZ". "CPNG===" has three padding signs where
  // four would complete the group of eight.
  for (const char *bad : {"C", "CPN", "CPNMUO", "CPNMUOJ1C", "CPNW", "CP=", "CP======CP",
                          "CPNMUOJ1=", "CPNG===", "=", "CPNM*OJ1", "WXYZ"}) {
    SCOPED_TRACE(bad);
    auto d = decode(kel_base32hex_decodestring, bad);
    EXPECT_EQ(d.result, KEL_R_BADBASE32);
    EXPECT_EQ(d.text, "");
  }
  // The base32 alphabet has no 0, 1, 8 or 9.
  EXPECT_EQ(decode(kel_base32_decodestring, "MZXW6YT0").result, KEL_R_BADBASE32);
  // MY and MZ agree in their first 8 bits, the letter f. The two bits left over are 00 for Y but
  // 01 for Z.
  EXPECT_EQ(decode(kel_base32_decodestring, "MZ======").result, KEL_R_BADBASE32)
      << "non-zero unused bits";
}

TEST(Base32, NoSpace) {
  // Six bytes need 10 characters in base32hex and 16 in padded base32, so 9 and 15 are each one
  // short.
  auto e = encode(kel_base32hex_totext, "foobar", 9);
  EXPECT_EQ(e.result, KEL_R_NOSPACE);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(encode(kel_base32hex_totext, "foobar", 10).result, KEL_R_SUCCESS);
  EXPECT_EQ(encode(kel_base32_totext, "foobar", 15).result, KEL_R_NOSPACE);
  auto d = decode(kel_base32hex_decodestring, "CPNMUOJ1E8", 5);
  EXPECT_EQ(d.result, KEL_R_NOSPACE);
  EXPECT_EQ(d.text, "");
}

TEST(Base32, DecodeRegion) {
  char text[] = "CPNMUOJ1E8zzzz";
  // The length of 10 stops before the z letters, which lie outside the alphabet and would fail the
  // decode if read.
  kel_region_t r{reinterpret_cast<unsigned char *>(text), 10};
  unsigned char o[16];
  kel_buffer_t b;
  kel_buffer_init(&b, o, sizeof(o));
  ASSERT_EQ(kel_base32hex_decoderegion(&r, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(o), b.used), "foobar");
}

}  // namespace

namespace {

TEST(Base32, AcceptedTextIsCanonical) {
  const std::string chars = "0AGVWvg7==  \n*";
  std::uint32_t seed = 777;
  // Steps the generator and returns its upper 16 bits. With the fixed seed each run tries the same
  // texts.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  int accepted = 0;
  for (int i = 0; i < 30000; i++) {
    std::string text;
    for (std::size_t n = next() % 18; n > 0; n--) text += chars[next() % chars.size()];
    auto d = decode(kel_base32hex_decodestring, text);
    if (d.result != KEL_R_SUCCESS) {
      EXPECT_EQ(d.result, KEL_R_BADBASE32);
      continue;
    }
    accepted++;
    // Brings the text to the encoder's own form: upper case, with no white space or padding.
    std::string canonical;
    for (char c : text)
      if (c != ' ' && c != '\n' && c != '=') canonical += static_cast<char>(toupper(c));
    ASSERT_EQ(encode(kel_base32hex_totext, d.text).text, canonical) << '"' << text << '"';
  }
  // Without a minimum the test could pass with nearly every text rejected.
  EXPECT_GT(accepted, 100);
}

}  // namespace
