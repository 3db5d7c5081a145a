// The zone database's name hash and compare, which read names a word at
// a time: every length and every place of a difference, in either case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <kel/mem.h>

#include <dns/rdata.h>

#include "../../../lib/keldns/db/zoneimpl.h"
#include "db_testutil.h"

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

// The hash folds case by setting one bit in every octet, so a few pairs
// besides the letters hash alike ('[' and '{', '@' and '`', label lengths
// 1 and 33): the lookup must still tell every such name apart.
TEST(DbNameHash, NamesTheHashFoldsTogetherAreStillToldApart) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_db_t *db = dbtest::makezone(mctx, "example.", R"(
$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 192.0.2.1
\[ A 192.0.2.11
\{ A 192.0.2.12
\@x A 192.0.2.13
\`x A 192.0.2.14
a A 192.0.2.15
A.a A 192.0.2.16
)");
  ASSERT_NE(db, nullptr);
  struct Case {
    const char *name;
    unsigned char last;  // the address's last octet
  } cases[] = {{"[.example.", 11}, {"{.example.", 12}, {"\\@x.example.", 13},
               {"`x.example.", 14}, {"A.example.", 15}, {"a.A.example.", 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dbtest::Name q(c.name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(db, q, nullptr, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds,
                          nullptr),
              KEL_R_SUCCESS);
    EXPECT_TRUE(dns_name_equal(&found.name, q));
    ASSERT_EQ(dns_rdataset_first(&rds), KEL_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    ASSERT_EQ(rdata.length, 4u);
    EXPECT_EQ(rdata.data[3], c.last);
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detach(&db);
  kel_mem_destroy(&mctx);
}

}  // namespace
