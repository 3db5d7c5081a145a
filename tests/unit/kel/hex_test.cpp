/*
 * Checks hex encoding and decoding through two helpers that wrap a std::string in a kel buffer of
 * a chosen size and return the result code with the bytes written. A small room is how the tests
 * provoke the out-of-space result.
 */
#include <gtest/gtest.h>

#include <string>

#include <kel/buffer.h>
#include <kel/hex.h>

namespace {

struct out {
  kel_result_t result;
  std::string text;
};

out encode(const std::string &in, int wordlength = -1, const char *brk = nullptr,
           unsigned int room = 1024) {
  std::string o(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, o.data(), room);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(in.data())),
                 static_cast<unsigned int>(in.size())};
  kel_result_t result = kel_hex_totext(&r, wordlength, brk, &b);
  return {result, o.substr(0, b.used)};
}

out decode(const std::string &text, unsigned int room = 1024) {
  std::string o(room, '\0');
  kel_buffer_t b;
  kel_buffer_init(&b, o.data(), room);
  kel_result_t result = kel_hex_decodestring(text.c_str(), &b);
  return {result, o.substr(0, b.used)};
}

TEST(Hex, Rfc4648VectorsAndUpperCase) {
  EXPECT_EQ(encode("").text, "");
  EXPECT_EQ(encode("f").text, "66");
  EXPECT_EQ(encode("foobar").text, "666F6F626172");
  // The length is passed because the data starts with a NUL, which would end a plain C string.
  EXPECT_EQ(encode(std::string("\x00\xff\xab", 3)).text, "00FFAB");
  EXPECT_EQ(decode("666F6F626172").text, "foobar");
  EXPECT_EQ(decode("666f6f626172").text, "foobar");
}

TEST(Hex, BreaksAndWhiteSpace) {
  EXPECT_EQ(encode("foobar", 4, " ").text, "666F 6F62 6172");
  // Pairs stay whole, so a word length of 5 yields words of six digits.
  EXPECT_EQ(encode("foobar", 5, "\n").text, "666F6F\n626172");
  EXPECT_EQ(decode(" 66 6F\t6F\n62 61 72 ").text, "foobar");
  EXPECT_EQ(decode("6 6").text, "f") << "white space may split a pair";
}

TEST(Hex, OddCountAndBadDigits) {
  for (const char *bad : {"6", "666", "66 6", "6G", "0x66", "-1", "66;"}) {
    SCOPED_TRACE(bad);
    auto d = decode(bad);
    EXPECT_EQ(d.result, KEL_R_BADHEX);
    // Input such as "66 6" begins with a good pair, yet nothing of it may be left in the buffer.
    EXPECT_EQ(d.text, "");
  }
  EXPECT_EQ(decode("").result, KEL_R_SUCCESS);
}

TEST(Hex, NoSpace) {
  // A 255-byte salt buffer: 256 bytes of hex do not fit.
  std::string big(512, 'a');
  auto d = decode(big, 255);
  EXPECT_EQ(d.result, KEL_R_NOSPACE);
  EXPECT_EQ(d.text, "");
  // 510 digits make exactly 255 bytes.
  EXPECT_EQ(decode(big.substr(0, 510), 255).result, KEL_R_SUCCESS);
  EXPECT_EQ(encode("foobar", -1, nullptr, 11).result, KEL_R_NOSPACE);
  // Six bytes give 12 digits plus two one-character breaks, 14 in all, so 13 is one short.
  EXPECT_EQ(encode("foobar", 4, " ", 13).result, KEL_R_NOSPACE);
  EXPECT_EQ(encode("foobar", 4, " ", 14).result, KEL_R_SUCCESS);
}

}  // namespace
