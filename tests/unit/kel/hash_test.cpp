/*
 * Tests the keyed hash at three levels. The raw SipHash-2-4 function is compared with fixed
 * vectors and with OpenSSL, and its case-insensitive mode with hashing lowered input. The
 * process-wide functions use a key the tests never see, so they are checked only by comparing
 * results with each other. Hash contexts must each have their own key and follow attach and detach
 * counting within a memory context.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/result.h>

namespace {

// An independent result for the same key and data, as a number that can be compared directly with
// kel_siphash24.
std::uint64_t openssl_siphash(const unsigned char key[16], const unsigned char *data,
                              std::size_t len) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // Asks for the 8-byte form of the output, since SipHash also has a 16-byte one.
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
  EVP_MAC_update(ctx, data, len);
  unsigned char out[8];
  size_t outlen = 0;
  EVP_MAC_final(ctx, out, &outlen, sizeof(out));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // The bytes are little-endian, so the last one is taken first: 31 0e 0e dd 47 db 6f 72 becomes
  // 0x726fdb47dd0e0e31.
  for (int i = 7; i >= 0; i--) v = (v << 8) | out[i];
  return v;
}

TEST(Hash, SipHashReferenceVectors) {
  // Key 00..0f, message 00..n-1, from the SipHash paper's vectors.
  unsigned char key[16], msg[16];
  // Key and message hold the same counting bytes; the length passed below decides how much of the
  // message is used.
  for (int i = 0; i < 16; i++) key[i] = msg[i] = static_cast<unsigned char>(i);
  const std::uint64_t want[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL,
                                0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
                                0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
                                0x93f5f5799a932462ULL};
  for (std::size_t n = 0; n < std::size(want); n++)
    EXPECT_EQ(kel_siphash24(key, msg, n, true), want[n]) << n;
  EXPECT_EQ(kel_siphash24(key, msg, 15, true), 0xa129ca6149be45e5ULL);
}

TEST(Hash, SipHashAgreesWithOpenSsl) {
  unsigned char key[16], data[70];
  kel_random_buf(key, sizeof(key));
  kel_random_buf(data, sizeof(data));
  // Lengths 0 to 70 cover every possible tail after the eight-byte words, many times over.
  for (std::size_t n = 0; n <= sizeof(data); n++)
    ASSERT_EQ(kel_siphash24(key, data, n, true), openssl_siphash(key, data, n)) << n;
}

TEST(Hash, CaseInsensitiveFoldsAsciiLettersOnly) {
  unsigned char key[16];
  kel_random_buf(key, sizeof(key));
  // Every byte value at every position of the eight-byte words and the tail.
  for (std::size_t len : {1, 7, 8, 9, 16, 23}) {
    for (int c = 0; c < 256; c++) {
      std::vector<unsigned char> in(len, static_cast<unsigned char>(c)), lowered(in);
      // Lowers by hand, 'A' (65) to 'a' (97), so the expected value does not depend on the locale
      // or on the code under test.
      for (auto &b : lowered)
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      ASSERT_EQ(kel_siphash24(key, in.data(), len, false),
                kel_siphash24(key, lowered.data(), len, true))
          << "byte " << c << " length " << len;
    }
  }
  // Neighbours of the letters and Latin-1 letters stay distinct.
  for (auto [a, b] : {std::pair{"@", "`"}, {"[", "{"}, {"\xc4", "\xe4"}})
    EXPECT_NE(kel_siphash24(key, a, 1, false), kel_siphash24(key, b, 1, false));
}

TEST(Hash, ProcessWideCalcAndFunction) {
  const std::string upper = "WWW.Example.COM", lower = "www.example.com";
  auto calc = [](const std::string &s, bool cs) {
    return kel_hash_calc(reinterpret_cast<const unsigned char *>(s.data()),
                         static_cast<unsigned int>(s.size()), cs);
  };
  EXPECT_EQ(calc(upper, false), calc(lower, false));
  EXPECT_NE(calc(upper, true), calc(lower, true));
  // Input already in lower case hashes alike in both modes.
  EXPECT_EQ(calc(lower, true), calc(lower, false));

  EXPECT_EQ(kel_hash_function(upper.data(), upper.size(), false, nullptr),
            kel_hash_function(lower.data(), lower.size(), false, nullptr));
  // The previous value feeds into the next hash, so a key made of several parts can be hashed
  // piece by piece. Repeating the call gives the same result.
  std::uint32_t prev = kel_hash_function("a", 1, true, nullptr);
  std::uint32_t chained = kel_hash_function("b", 1, true, &prev);
  EXPECT_NE(chained, kel_hash_function("b", 1, true, nullptr));
  EXPECT_EQ(chained, kel_hash_function("b", 1, true, &prev));
}

TEST(Hash, ProcessWideCreateChecksTheLimitAndKeepsTheKey) {
  const unsigned char name[] = "example";
  // Taken before any create call, so the later comparisons show whether the key has changed.
  unsigned int before = kel_hash_calc(name, 7, false);
  // Limits 0 and 65536 are out of range. After 255 has been accepted, a smaller limit such as 1 is
  // fine as well.
  EXPECT_EQ(kel_hash_create(nullptr, nullptr, 0), KEL_R_RANGE);
  EXPECT_EQ(kel_hash_create(nullptr, nullptr, 65536), KEL_R_RANGE);
  ASSERT_EQ(kel_hash_create(nullptr, nullptr, 255), KEL_R_SUCCESS);
  EXPECT_EQ(kel_hash_create(nullptr, nullptr, 1), KEL_R_SUCCESS);
  kel_hash_init();
  // Tables built before create or init keep working, and after destroy
  // (objects freed late may still look themselves up).
  EXPECT_EQ(kel_hash_calc(name, 7, false), before);
  kel_hash_destroy();
  EXPECT_EQ(kel_hash_calc(name, 7, false), before);
}

TEST(Hash, ContextsHaveKeysOfTheirOwn) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  kel_hash_t *a = nullptr, *b = nullptr, *a2 = nullptr;
  EXPECT_EQ(kel_hash_create(mctx, nullptr, 0, &a), KEL_R_RANGE);
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(kel_hash_create(mctx, nullptr, 255, &a), KEL_R_SUCCESS);
  ASSERT_EQ(kel_hash_create(mctx, nullptr, 255, &b), KEL_R_SUCCESS);
  kel_hash_init(a);
  // Over a few keys two random keys disagree somewhere.
  int differ = 0;
  for (int i = 0; i < 8; i++) {
    unsigned char k[4] = {static_cast<unsigned char>(i), 'x', 'Y', 'z'};
    unsigned char lk[4] = {static_cast<unsigned char>(i), 'x', 'y', 'z'};
    EXPECT_EQ(kel_hash_calc(a, k, 4, false), kel_hash_calc(a, lk, 4, false));
    differ += kel_hash_calc(a, k, 4, true) != kel_hash_calc(b, k, 4, true);
  }
  EXPECT_GT(differ, 0);
  // The second reference keeps the context usable after the first is detached; only a's pointer is
  // cleared.
  kel_hash_attach(a, &a2);
  kel_hash_detach(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(kel_hash_calc(a2, reinterpret_cast<const unsigned char *>("q"), 1, true),
            kel_hash_calc(a2, reinterpret_cast<const unsigned char *>("q"), 1, true));
  // By now a2 is the only reference left. Both contexts must be gone before the memory context
  // they came from.
  kel_hash_destroy(&a2);
  kel_hash_destroy(&b);
  EXPECT_EQ(b, nullptr);
  kel_mem_destroy(&mctx);
}

}  // namespace
