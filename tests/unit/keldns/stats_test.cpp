// DNS counter sets: sums from many threads, the typed dumps with their
// attribute keys, and the zero-skipping of dumps.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/enumtype.h>
#include <dns/stats.h>

namespace {

// Every counter set is made from mctx, so each test detaches its sets before TearDown gives up the
// context.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override { kel_mem_detach(&mctx); }
  kel_mem_t *mctx = nullptr;
};

// The three collectors get their map through arg and assign rather than add, so each key holds the
// value the dump reported and not a running sum.
void collect_general(kel_statscounter_t c, std::uint64_t v, void *arg) {
  (*static_cast<std::map<int, std::uint64_t> *>(arg))[c] = v;
}
// The key is the whole typed value, attribute bits included, so an A set and a missing A set land
// in different entries.
void collect_typed(dns_rdatastatstype_t t, std::uint64_t v, void *arg) {
  (*static_cast<std::map<std::uint32_t, std::uint64_t> *>(arg))[t] = v;
}
void collect_opcode(dns_opcode_t op, std::uint64_t v, void *arg) {
  (*static_cast<std::map<std::uint32_t, std::uint64_t> *>(arg))[op] = v;
}

TEST_F(StatsTest, CountersSumOverManyThreads) {
  dns_stats_t *general = nullptr, *types = nullptr, *ops = nullptr;
  ASSERT_EQ(dns_stats_create(mctx, &general, dns_nsstatscounter_max), KEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatatypestats_create(mctx, &types), KEL_R_SUCCESS);
  ASSERT_EQ(dns_opcodestats_create(mctx, &ops), KEL_R_SUCCESS);
  // 8 threads of 20000 rounds make 160000 increments for each counter.
  const int threads = 8, per = 20000;
  std::vector<std::thread> t;
  for (int i = 0; i < threads; i++) {
    t.emplace_back([&] {
      for (int j = 0; j < per; j++) {
        dns_stats_increment(general, dns_nsstatscounter_requestv4);
        // Half the rounds take their increment back, leaving 10000 a thread and 80000 in all. A
        // thread only takes away what it has just added, so the true total cannot drop below zero
        // along the way.
        if (j % 2 == 0) dns_stats_decrement(general, dns_nsstatscounter_requestv4);
        dns_rdatatypestats_increment(types, dns_rdatatype_aaaa);
        dns_opcodestats_increment(ops, dns_opcode_update);
      }
    });
  }
  // The sums are exact only once all the threads have finished, so every read comes after the
  // joins.
  for (auto &th : t) th.join();
  EXPECT_EQ(dns_stats_get(general, dns_nsstatscounter_requestv4),
            static_cast<std::uint64_t>(threads * per / 2));
  std::map<std::uint32_t, std::uint64_t> tv, ov;
  dns_rdatatypestats_dump(types, collect_typed, &tv, 0);
  // Comparing the whole map also shows that without the verbose flag the untouched types are left
  // out of the dump.
  EXPECT_EQ(tv, (std::map<std::uint32_t, std::uint64_t>{{dns_rdatatype_aaaa, threads * per}}));
  dns_opcodestats_dump(ops, collect_opcode, &ov, 0);
  EXPECT_EQ(ov, (std::map<std::uint32_t, std::uint64_t>{{dns_opcode_update, threads * per}}));
  dns_stats_detach(&general);
  dns_stats_detach(&types);
  dns_stats_detach(&ops);
}

TEST_F(StatsTest, SetSizesAndVerboseDumps) {
  for (int n : {39, 13, 30}) {
    dns_stats_t *s = nullptr;
    ASSERT_EQ(dns_stats_create(mctx, &s, n), KEL_R_SUCCESS);
    // n - 1 is the last valid index, so this also checks that a set really has the size it was
    // created with. The plain dump then gives that one counter, the verbose one all n of them.
    dns_stats_increment(s, n - 1);
    std::map<int, std::uint64_t> quiet, all;
    dns_stats_dump(s, collect_general, &quiet, 0);
    dns_stats_dump(s, collect_general, &all, DNS_STATSDUMP_VERBOSE);
    EXPECT_EQ(quiet, (std::map<int, std::uint64_t>{{n - 1, 1}}));
    EXPECT_EQ(all.size(), static_cast<std::size_t>(n));
    dns_stats_detach(&s);
  }
}

TEST_F(StatsTest, TypedDumpsCarryTheirAttributes) {
  dns_stats_t *types = nullptr, *sets = nullptr;
  ASSERT_EQ(dns_rdatatypestats_create(mctx, &types), KEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatasetstats_create(mctx, &sets), KEL_R_SUCCESS);
  // Types above 255 share the "others" counter.
  dns_rdatatypestats_increment(types, dns_rdatatype_a);
  // 257 and 32769 end in the same counter. The dump gives the attribute alone as key, with value
  // 2, so the two type numbers cannot be told apart any more.
  dns_rdatatypestats_increment(types, 257);
  dns_rdatatypestats_increment(types, 32769);
  std::map<std::uint32_t, std::uint64_t> tv;
  dns_rdatatypestats_dump(types, collect_typed, &tv, 0);
  EXPECT_EQ(tv, (std::map<std::uint32_t, std::uint64_t>{
                    {dns_rdatatype_a, 1}, {DNS_RDATASTATSTYPE_ATTR_OTHERTYPE, 2}}));

  // Attribute bits joined to a type number: the same type with and without them is counted
  // separately.
  const unsigned int neg = DNS_RDATASTATSTYPE_ATTR_NXRRSET;
  const unsigned int nxd = DNS_RDATASTATSTYPE_ATTR_NXDOMAIN;
  dns_rdatasetstats_increment(sets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, 0));
  dns_rdatasetstats_increment(sets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, 0));
  dns_rdatasetstats_increment(sets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, neg));
  // A missing name has no type, so the type part is 0 and the dumped key is the attribute alone.
  dns_rdatasetstats_increment(sets, DNS_RDATASTATSTYPE_VALUE(0, nxd));
  dns_rdatasetstats_increment(sets, DNS_RDATASTATSTYPE_VALUE(999, 0));
  // Takes back one of the two increments above, leaving 1 for plain A and the count for A with the
  // NXRRSET attribute untouched.
  dns_rdatasetstats_decrement(sets, DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_a, 0));
  std::map<std::uint32_t, std::uint64_t> sv;
  dns_rdatasetstats_dump(sets, collect_typed, &sv, 0);
  EXPECT_EQ(sv, (std::map<std::uint32_t, std::uint64_t>{
                    {dns_rdatatype_a, 1},
                    {dns_rdatatype_a | neg, 1},
                    {nxd, 1},
                    {DNS_RDATASTATSTYPE_ATTR_OTHERTYPE, 1}}));
  dns_stats_detach(&types);
  dns_stats_detach(&sets);
}

}  // namespace
