// The idle spin's budget: what it lets a worker spin for the ways work
// arrives.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <kel/internal/spin_budget.h>

namespace {

using kel::core::SpinBudget;

struct Outcome {
  std::int64_t spun = 0;    // nanoseconds spun, all rounds
  int spared = 0;           // rounds whose work a spin took (no wake-up)
  std::int64_t longest = 0; // longest single spin
};

// A worker goes idle `rounds` times, each after `work` nanoseconds of
// work; each time the next work comes `gap` nanoseconds later.  It spins up
// to the allowance, else sleeps until the work comes (the rest of the gap,
// after a spin that was too short).
Outcome run(SpinBudget &b, std::int64_t gap, int rounds, std::int64_t work = 0) {
  Outcome o;
  for (int i = 0; i < rounds; i++) {
    if (work != 0) b.worked(work);
    std::int64_t a = b.allowance();
    EXPECT_GE(b.credit(), 0);
    EXPECT_LE(b.credit(), SpinBudget::CREDIT_NS);
    EXPECT_LE(a, SpinBudget::MAX_NS);
    if (a >= gap) {
      b.found(gap);
      o.spun += gap;
      o.spared++;
      o.longest = std::max(o.longest, gap);
      continue;
    }
    if (a > 0) {
      b.nothing(a);
      o.spun += a;
      o.longest = std::max(o.longest, a);
    }
    b.slept(gap - a);
  }
  return o;
}

TEST(SpinBudget, StartsWithAFullSpin) {
  SpinBudget b;
  EXPECT_EQ(b.allowance(), SpinBudget::MAX_NS);
}

// Warmed up over 1000 rounds, then measured over 1000 more.
TEST(SpinBudget, SpinsOnlyWhileWorkComesSoonerThanAWakeUpIsWorth) {
  struct Case {
    const char *what;
    std::int64_t gap;
    int min_spared;             // of 1000
    std::int64_t max_per_round; // average spin per round, at most
    std::int64_t work = 0;      // before each wait
  };
  const std::vector<Case> cases = {
      // Saturation and posted calls between workers: every wake-up spared.
      {"work after 300 ns", 300, 1000, 300},
      {"work after 2 us", 2000, 1000, 2000},
      {"work just within a wake-up's worth", SpinBudget::WAKE_NS - 100, 1000,
       SpinBudget::WAKE_NS},
      // Later than a wake-up is worth: what a spin may still burn for it
      // is bounded.
      {"work after 8 us", 8000, 0, SpinBudget::RETRY_NS},
      // The full spin would have taken it, but the worker must not burn
      // 15 us a round for it: it sleeps at once.
      {"work after 15 us", 15000, 0, 0},
      {"work just past a full spin", SpinBudget::MAX_NS + 1000, 0, 0},
      // A quiet worker sleeps at once.
      {"work after 1 ms", 1000000, 0, 0},
      // A worker that mostly works takes its next work spinning, however
      // long the gap within a full spin: a wake-up's delay would cut its
      // rate.
      {"100 us of work, then work after 15 us", 15000, 1000, 15000, 100000},
      {"20 us of work, then work after 15 us", 15000, 1000, 15000, 20000},
      // One that mostly waits does not, though the work is the same.
      {"4 us of work, then work after 15 us", 15000, 0, 0, 4000},
      {"100 us of work, then work after 1 ms", 1000000, 0, 0, 100000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SpinBudget b;
    run(b, c.gap, 1000, c.work);
    Outcome o = run(b, c.gap, 1000, c.work);
    EXPECT_GE(o.spared, c.min_spared);
    EXPECT_LE(o.spun / 1000, c.max_per_round);
  }
}

TEST(SpinBudget, NothingFoundUsesTheCreditUp) {
  SpinBudget b;
  b.nothing(SpinBudget::MAX_NS);
  EXPECT_EQ(b.allowance(), SpinBudget::MAX_NS);  // one failed spin is forgiven
  b.nothing(SpinBudget::MAX_NS);
  EXPECT_EQ(b.allowance(), 0);
  b.nothing(SpinBudget::MAX_NS);
  EXPECT_EQ(b.credit(), 0);  // never below nothing
  // A credit under the shortest spin is no spin.
  b.found(SpinBudget::WAKE_NS - SpinBudget::MIN_NS + 1);
  EXPECT_EQ(b.allowance(), 0);
}

TEST(SpinBudget, WorkTurningBusyAgainGetsTheFullSpinBack) {
  SpinBudget b;
  run(b, 1000000, 100);  // quiet: no credit left
  ASSERT_EQ(b.allowance(), 0);
  // A long sleep teaches nothing; a short one gives a spin a try.
  b.slept(SpinBudget::MAX_NS * 5);
  EXPECT_EQ(b.allowance(), 0);
  b.slept(SpinBudget::RETRY_NS);
  EXPECT_EQ(b.allowance(), 0);
  b.slept(3000);
  EXPECT_EQ(b.allowance(), SpinBudget::RETRY_NS);
  // The try does not add up: a second short sleep gives no more.
  b.slept(3000);
  EXPECT_EQ(b.allowance(), SpinBudget::RETRY_NS);
  // Work coming quickly again earns the full spin back within some rounds.
  Outcome o = run(b, 500, 20);
  EXPECT_EQ(o.spared, 20);
  EXPECT_EQ(b.allowance(), SpinBudget::MAX_NS);
}

// The spin before a sleep counts in the wait.
TEST(SpinBudget, TheSpinBeforeASleepCountsInTheWait) {
  SpinBudget b;
  b.nothing(SpinBudget::MAX_NS);
  b.nothing(SpinBudget::MAX_NS);
  ASSERT_EQ(b.allowance(), 0);
  b.slept(1000);  // after 20 us of spinning: a wait of 21 us
  EXPECT_EQ(b.allowance(), 0);
  b.found(SpinBudget::WAKE_NS - SpinBudget::MIN_NS + 1);  // under the shortest spin
  b.nothing(500);
  b.slept(1000);  // a wait of 1.5 us
  EXPECT_EQ(b.allowance(), SpinBudget::RETRY_NS);
}

TEST(SpinBudget, CreditIsBounded) {
  SpinBudget b;
  for (int i = 0; i < 100; i++) b.found(0);
  EXPECT_EQ(b.credit(), SpinBudget::CREDIT_NS);
  EXPECT_EQ(b.allowance(), SpinBudget::MAX_NS);
}

}  // namespace
