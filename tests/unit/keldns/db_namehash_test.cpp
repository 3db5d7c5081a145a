// The zone database's name hash and compare, which read names a word at
// a time: every length and every place of a difference, in either case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../lib/keldns/db/zoneimpl.h"

namespace {

// Wire octets of n bytes (labels, then the root), at the end of a buffer
// of exactly that size, so a read past the name shows up under the
// address checks.
std::vector<unsigned char> wire(unsigned int n, unsigned int seed, bool upper) {
  std::vector<unsigned char> w(n);
  unsigned int at = 0;
  while (at + 1 < n) {
    const unsigned int len = std::min(n - at - 2, 1 + (seed + at) % 9);
    w[at++] = static_cast<unsigned char>(len);
    for (unsigned int i = 0; i < len; i++) {
      const char c = static_cast<char>('a' + (seed * 7 + at + i) % 26);
      w[at++] = static_cast<unsigned char>(upper && (i + seed) % 2 == 0 ? c - 32 : c);
    }
  }
  w[n - 1] = 0;
  return w;
}

TEST(DbNameHash, EqualNamesInEitherCaseHashAlikeAndADifferenceAnywhereIsSeen) {
  for (unsigned int n = 1; n <= 40; n++) {
    for (unsigned int seed = 0; seed < 5; seed++) {
      const std::vector<unsigned char> lower = wire(n, seed, false);
      const std::vector<unsigned char> mixed = wire(n, seed, true);
      // Fresh copies of exactly n octets: nothing readable beyond them.
      auto *a = new unsigned char[n];
      auto *b = new unsigned char[n];
      std::copy(lower.begin(), lower.end(), a);
      std::copy(mixed.begin(), mixed.end(), b);
      EXPECT_TRUE(kel_zdb::nameeq(a, b, n)) << n << "/" << seed;
      EXPECT_EQ(kel_zdb::namehash(a, n), kel_zdb::namehash(b, n)) << n << "/" << seed;
      EXPECT_NE(kel_zdb::namehash(a, n), 0u);
      for (unsigned int at = 0; at < n; at++) {
        const unsigned char keep = b[at];
        b[at] = static_cast<unsigned char>(keep ^ 0x01);  // not a change of case
        EXPECT_FALSE(kel_zdb::nameeq(a, b, n)) << n << "/" << seed << " at " << at;
        EXPECT_NE(kel_zdb::namehash(a, n), kel_zdb::namehash(b, n))
            << n << "/" << seed << " at " << at;
        b[at] = keep;
      }
      delete[] a;
      delete[] b;
    }
  }
}

}  // namespace
