// The count of requests received: shards owned by the first threads to
// count, the last shared by the rest.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <kestrel/globals.h>

namespace {

// More threads than shards, in rounds, so that owned shards and the
// shared one are both written, and threads that ended leave their counts.
TEST(RequestCounter, ThreadsPastTheShardsStillAddUpExactly) {
  static ns_requestcounter counter;  // large: not on the stack
  const std::uint32_t start = counter.load();
  constexpr int kRounds = 3, kThreads = 40, kAdds = 5000;
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([] {
        for (int i = 0; i < kAdds; i++) counter.increment();
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter.load() - start, std::uint32_t(round + 1) * kThreads * kAdds);
  }
}

}  // namespace
