#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stats.h>

namespace {

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_stats_create(mctx, &stats, 52), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (stats != nullptr) kel_stats_detach(&stats);
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  using Dump = std::vector<std::pair<int, std::uint64_t>>;
  Dump dump(unsigned int options) {
    Dump out;
    kel_stats_dump(
        stats,
        [](kel_statscounter_t c, std::uint64_t v, void *arg) {
          static_cast<Dump *>(arg)->emplace_back(c, v);
        },
        &out, options);
    return out;
  }
  kel_mem_t *mctx = nullptr;
  kel_stats_t *stats = nullptr;
};

}  // namespace

TEST_F(Stats, ConcurrentIncrementsSumExactly) {
  constexpr int kThreads = 24, kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; i++) {
        kel_stats_increment(stats, 0);
        kel_stats_increment(stats, 51);
        kel_stats_increment(stats, t % 4 + 1);
        // A gauge that goes up here and down on another thread's shard.
        if (t % 2 == 0) kel_stats_increment(stats, 10);
        else kel_stats_decrement(stats, 10);
      }
    });
  }
  for (auto &t : threads) t.join();
  const std::uint64_t total = std::uint64_t(kThreads) * kRounds;
  EXPECT_EQ(kel_stats_get(stats, 0), total);
  EXPECT_EQ(kel_stats_get(stats, 51), total);
  for (int c = 1; c <= 4; c++) EXPECT_EQ(kel_stats_get(stats, c), total / 4);
  EXPECT_EQ(kel_stats_get(stats, 10), 0u);
}

// Threads that end give their shard to later ones: rounds of threads,
// more of them than shards, still add up exactly.
TEST_F(Stats, ThreadsThatComeAndGoAddUpExactly) {
  constexpr int kRounds = 4, kThreads = 20, kAdds = 20000;
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([this] {
        for (int i = 0; i < kAdds; i++) kel_stats_increment(stats, 7);
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(kel_stats_get(stats, 7), std::uint64_t(round + 1) * kThreads * kAdds);
  }
}

TEST_F(Stats, DumpSkipsZerosUnlessVerbose) {
  kel_stats_increment(stats, 3);
  kel_stats_increment(stats, 3);
  kel_stats_set(stats, 1ULL << 40, 7);  // values are 64-bit
  kel_stats_increment(stats, 9);
  kel_stats_decrement(stats, 9);  // back to zero: skipped
  EXPECT_EQ(dump(0), (Dump{{3, 2}, {7, 1ULL << 40}}));
  Dump all = dump(KEL_STATSDUMP_VERBOSE);
  ASSERT_EQ(all.size(), 52u);
  for (int i = 0; i < 52; i++) EXPECT_EQ(all[i].first, i);
  EXPECT_EQ(all[3].second, 2u);
  EXPECT_EQ(all[0].second, 0u);
}

TEST_F(Stats, SetReplacesWhatIncrementsAdded) {
  std::thread other([this] {
    for (int i = 0; i < 100; i++) kel_stats_increment(stats, 5);
  });
  other.join();
  for (int i = 0; i < 50; i++) kel_stats_increment(stats, 5);
  EXPECT_EQ(kel_stats_get(stats, 5), 150u);
  kel_stats_set(stats, 7, 5);
  EXPECT_EQ(kel_stats_get(stats, 5), 7u);
  kel_stats_increment(stats, 5);
  EXPECT_EQ(kel_stats_get(stats, 5), 8u);
}

TEST_F(Stats, AttachKeepsTheSetAlive) {
  kel_stats_t *second = nullptr;
  kel_stats_attach(stats, &second);
  kel_stats_detach(&stats);
  EXPECT_EQ(stats, nullptr);
  kel_stats_increment(second, 1);  // still valid (ASan would tell)
  EXPECT_EQ(kel_stats_get(second, 1), 1u);
  EXPECT_EQ(kel_stats_ncounters(second), 52);
  kel_stats_detach(&second);
}

TEST_F(Stats, CounterOutOfRangeIsABug) {
  EXPECT_DEATH(kel_stats_increment(stats, 52), "REQUIRE");
  EXPECT_DEATH(kel_stats_increment(stats, -1), "REQUIRE");
}

// A set of counters in one call adds as the single increments would, on
// owned shards and on the shared one alike (more threads than shards).
TEST_F(Stats, ASetOfCountersAddsLikeSingleIncrements) {
  constexpr int kThreads = 24, kRounds = 20000;
  const kel_statscounter_t set[] = {0, 51, 7, 7, 30};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, &set, t] {
      for (int i = 0; i < kRounds; i++) {
        kel_stats_incrementset(stats, set, t % 2 == 0 ? 5 : 2);  // all, or the first two
        kel_stats_incrementset(stats, nullptr, 0);               // nothing
      }
    });
  }
  for (auto &t : threads) t.join();
  const std::uint64_t total = std::uint64_t(kThreads) * kRounds;
  EXPECT_EQ(kel_stats_get(stats, 0), total);
  EXPECT_EQ(kel_stats_get(stats, 51), total);
  EXPECT_EQ(kel_stats_get(stats, 7), total);  // twice, by half the threads
  EXPECT_EQ(kel_stats_get(stats, 30), total / 2);
  EXPECT_EQ(kel_stats_get(stats, 1), 0u);
}

TEST_F(Stats, ASetWithACounterOutOfRangeIsABug) {
  const kel_statscounter_t high[] = {1, 52};
  const kel_statscounter_t low[] = {-1};
  EXPECT_DEATH(kel_stats_incrementset(stats, high, 2), "REQUIRE");
  EXPECT_DEATH(kel_stats_incrementset(stats, low, 1), "REQUIRE");
}

// Counters kept hot count on the threads' own blocks: counted before and
// after being kept, by single increments, sets, decrements, on owned
// shards and the shared one, by threads that come and go, every read
// (get, dump) gives exactly what the increments added.
TEST_F(Stats, CountersKeptHotReadExactlyAsTheOthers) {
  kel_stats_increment(stats, 3);  // before it is kept: stays in the shard
  ASSERT_TRUE(kel_stats_keephot(stats, 3));
  ASSERT_TRUE(kel_stats_keephot(stats, 3));  // again: the same slot
  ASSERT_TRUE(kel_stats_keephot(stats, 39));
  ASSERT_TRUE(kel_stats_keephot(stats, 10));
  EXPECT_FALSE(kel_stats_keephot(stats, 40));  // past the hot map
  constexpr int kRounds = 3, kThreads = 24, kAdds = 5000;
  const kel_statscounter_t set[] = {3, 4, 39, 3};
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([this, &set, t] {
        for (int i = 0; i < kAdds; i++) {
          kel_stats_increment(stats, 3);
          kel_stats_incrementset(stats, set, 4);
          kel_stats_increment(stats, 40);
          // A hot gauge that goes up here and down on another thread.
          if (t % 2 == 0) kel_stats_increment(stats, 10);
          else kel_stats_decrement(stats, 10);
        }
      });
    for (auto &t : threads) t.join();
  }
  const std::uint64_t total = std::uint64_t(kRounds) * kThreads * kAdds;
  EXPECT_EQ(kel_stats_get(stats, 3), 3 * total + 1);
  EXPECT_EQ(kel_stats_get(stats, 4), total);
  EXPECT_EQ(kel_stats_get(stats, 39), total);
  EXPECT_EQ(kel_stats_get(stats, 40), total);
  EXPECT_EQ(kel_stats_get(stats, 10), 0u);
  EXPECT_EQ(dump(0), (Dump{{3, 3 * total + 1}, {4, total}, {39, total}, {40, total}}));
  kel_stats_set(stats, 5, 3);  // set replaces the blocks' part too
  EXPECT_EQ(kel_stats_get(stats, 3), 5u);
  kel_stats_increment(stats, 3);
  EXPECT_EQ(kel_stats_get(stats, 3), 6u);
}

// The slots are few and shared by all sets: once they are taken a
// counter is counted as before; a freed set gives its slots back, and the
// next set to take them starts from nothing.
TEST_F(Stats, HotSlotsAreFewAndComeBackWithTheirSet) {
  kel_stats_t *first = nullptr;
  ASSERT_EQ(kel_stats_create(mctx, &first, 20), KEL_R_SUCCESS);
  int kept = 0;
  for (int c = 0; c < 20 && kel_stats_keephot(first, c); c++) kept++;
  EXPECT_EQ(kept, 16);
  EXPECT_FALSE(kel_stats_keephot(stats, 0));  // none left for another set
  std::thread other([&] {
    for (int c = 0; c < 20; c++) kel_stats_increment(first, c);
    kel_stats_increment(stats, 0);
  });
  other.join();
  for (int c = 0; c < 20; c++) EXPECT_EQ(kel_stats_get(first, c), 1u) << c;
  EXPECT_EQ(kel_stats_get(stats, 0), 1u);
  kel_stats_detach(&first);
  ASSERT_TRUE(kel_stats_keephot(stats, 0));  // a slot the freed set held
  ASSERT_TRUE(kel_stats_keephot(stats, 1));
  EXPECT_EQ(kel_stats_get(stats, 0), 1u);  // the shard's, not the old slot's
  EXPECT_EQ(kel_stats_get(stats, 1), 0u);
  std::thread again([this] { kel_stats_increment(stats, 1); });
  again.join();
  EXPECT_EQ(kel_stats_get(stats, 1), 1u);
}
