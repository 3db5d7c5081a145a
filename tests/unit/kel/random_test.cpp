/*
 * Checks the random number functions by properties that hold for nearly any output: draws differ
 * from each other, bounded draws stay in bounds and reach each value, and jitter takes off less
 * than its limit. Two tests compare separate sources, a forked child against its parent and one
 * thread against another, since a copied state or a shared seed would show there as equal output.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <kel/random.h>

namespace {

TEST(Random, GetAndBufVary) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; i++) {
    std::uint32_t v;
    kel_random_get(&v);
    seen.insert(v);
  }
  // Among 64 draws of 32 bits even one repeat is very unlikely, so allowing three does not weaken
  // the check.
  EXPECT_GT(seen.size(), 60u);

  unsigned char a[32] = {}, b[32] = {};
  kel_random_buf(a, sizeof(a));
  kel_random_buf(b, sizeof(b));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  // A length of zero must be accepted together with a null pointer.
  kel_random_buf(nullptr, 0);
}

// Draws are handed out from blocks of generator output: across several
// blocks none repeats, and a child of fork() never gets what the parent
// gets next.
TEST(Random, DrawsAcrossBlocksAndForksDoNotRepeat) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; i++) {
    std::uint32_t v;
    kel_random_get(&v);
    EXPECT_TRUE(seen.insert(v).second) << "draw " << i;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forked after 1000 draws, so the child inherits whatever is left of the parent's current block.
  // It must not hand that out, because the parent will.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint32_t words[8];
    for (auto &w : words) kel_random_get(&w);
    // _exit leaves out the exit handlers and buffered output inherited from the parent. The exit
    // status tells the parent whether all 32 bytes were written.
    _exit(write(fds[1], words, sizeof(words)) == sizeof(words) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read below return short
  // instead of blocking.
  close(fds[1]);
  std::uint32_t theirs[8];
  ASSERT_EQ(read(fds[0], theirs, sizeof(theirs)), static_cast<ssize_t>(sizeof(theirs)));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::uint32_t> ours;
  for (int i = 0; i < 8; i++) {
    std::uint32_t v;
    kel_random_get(&v);
    ours.insert(v);
  }
  for (std::uint32_t w : theirs) EXPECT_EQ(ours.count(w), 0u);
}

TEST(Random, UniformStaysBelowTheBoundAndReachesEveryValue) {
  EXPECT_EQ(kel_random_uniform(0), 0u);
  EXPECT_EQ(kel_random_uniform(1), 0u);
  EXPECT_EQ(kel_random_fastuniform(0), 0u);
  EXPECT_EQ(kel_random_fastuniform(1), 0u);
  for (auto fn : {kel_random_uniform, kel_random_fastuniform}) {
    std::vector<int> hits(7);
    for (int i = 0; i < 2000; i++) {
      std::uint32_t v = fn(7);
      ASSERT_LT(v, 7u);
      hits[v]++;
    }
    for (int h : hits) EXPECT_GT(h, 150);  // 285 expected per value
    // A bound just above 2^31 is where a plain modulo would be most biased.
    for (int i = 0; i < 100; i++) ASSERT_LT(fn(0x80000001u), 0x80000001u);
  }
}

TEST(Random, JitterLowersByLessThanTheJitter) {
  EXPECT_EQ(kel_random_jitter(1000, 0), 1000u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 500; i++) {
    std::uint32_t v = kel_random_jitter(1000, 10);
    ASSERT_LE(v, 1000u);
    // The amount taken off is 0 to 9, so the results are 991 to 1000: ten values, which 500 draws
    // are expected to reach in full.
    ASSERT_GT(v, 990u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  // A jitter above the value never wraps below zero.
  for (int i = 0; i < 200; i++) ASSERT_LE(kel_random_jitter(5, 100), 5u);
  EXPECT_EQ(kel_random_jitter(0, 100), 0u);
}

TEST(Random, FastGeneratorIsSeededPerThread) {
  auto draw = [](std::vector<std::uint32_t> *out) {
    for (int i = 0; i < 16; i++) out->push_back(kel_random_fast32());
  };
  std::vector<std::uint32_t> a, b;
  std::thread t1(draw, &a), t2(draw, &b);
  t1.join();
  t2.join();
  // Two threads that began from the same seed would draw the same 16 numbers.
  EXPECT_NE(a, b);
  EXPECT_GT(std::set<std::uint32_t>(a.begin(), a.end()).size(), 14u);
}

}  // namespace
