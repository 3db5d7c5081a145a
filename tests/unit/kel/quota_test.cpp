/*
 * Checks a counting quota with a soft and a hard limit: what attach and reserve report as shares
 * are taken, and how the used count follows. A share is held either as a pointer from attach,
 * given back with detach, or as a bare count from reserve, given back with release. The tests take
 * shares one by one up to the limits, without a limit, by force past the limit, and from eight
 * threads at once; the last releases a share that was not taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <kel/quota.h>
#include <kel/result.h>

TEST(Quota, SoftAndHardLimits) {
  kel_quota_t q;
  ASSERT_EQ(kel_quota_init(&q, 3), KEL_R_SUCCESS);
  kel_quota_soft(&q, 2);
  EXPECT_EQ(kel_quota_getmax(&q), 3u);
  EXPECT_EQ(kel_quota_getsoft(&q), 2u);

  // The share that reaches the soft limit is still taken.
  struct Step {
    kel_result_t result;
    bool attached;
    // The count after the attempt: a refused attach leaves it at 3.
    unsigned int used;
  } steps[] = {
      {KEL_R_SUCCESS, true, 1},
      {KEL_R_SUCCESS, true, 2},
      {KEL_R_SOFTQUOTA, true, 3},
      {KEL_R_QUOTA, false, 3},
      {KEL_R_QUOTA, false, 3},
  };
  std::vector<kel_quota_t *> held;
  for (const Step &s : steps) {
    kel_quota_t *p = nullptr;
    // The pointer is set for KEL_R_SOFTQUOTA as well as for success, so a caller that takes the
    // soft result for a refusal would keep a share without knowing it.
    EXPECT_EQ(kel_quota_attach(&q, &p), s.result);
    EXPECT_EQ(p != nullptr, s.attached);
    EXPECT_EQ(kel_quota_getused(&q), s.used);
    if (p != nullptr) held.push_back(p);
  }
  // Detach clears the pointer it is given, here the vector's own slot, so the slot is popped
  // before the last loop goes over the shares still held.
  kel_quota_detach(&held.back());
  EXPECT_EQ(held.back(), nullptr);
  held.pop_back();
  EXPECT_EQ(kel_quota_getused(&q), 2u);
  kel_quota_t *p = nullptr;
  EXPECT_EQ(kel_quota_attach(&q, &p), KEL_R_SOFTQUOTA);
  held.push_back(p);

  // Raising the maximum lets more in.
  kel_quota_max(&q, 4);
  // Three shares are used, so this is the fourth: over the soft limit of 2 and just within the new
  // maximum of 4. The next one finds four used and is refused.
  EXPECT_EQ(kel_quota_reserve(&q), KEL_R_SOFTQUOTA);
  EXPECT_EQ(kel_quota_reserve(&q), KEL_R_QUOTA);
  // Gives back the one reserve that succeeded; the refused one took nothing.
  kel_quota_release(&q);
  for (auto &h : held) kel_quota_detach(&h);
  EXPECT_EQ(kel_quota_getused(&q), 0u);
  kel_quota_destroy(&q);
}

TEST(Quota, ZeroMeansNoLimit) {
  kel_quota_t q;
  ASSERT_EQ(kel_quota_init(&q, 0), KEL_R_SUCCESS);
  // Comparing the used count with a maximum of 0 in the plain way would refuse the very first
  // reserve.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(kel_quota_reserve(&q), KEL_R_SUCCESS);
  for (int i = 0; i < 1000; i++) kel_quota_release(&q);
  kel_quota_destroy(&q);
}

TEST(Quota, ForcedShareGoesPastTheMaximumUntilItIsReleased) {
  kel_quota_t q;
  ASSERT_EQ(kel_quota_init(&q, 1), KEL_R_SUCCESS);
  kel_quota_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(kel_quota_attach(&q, &a), KEL_R_SUCCESS);
  EXPECT_EQ(kel_quota_attach(&q, &b), KEL_R_QUOTA);
  kel_quota_force(&q, &b);
  EXPECT_EQ(b, &q);
  EXPECT_EQ(kel_quota_getused(&q), 2U);
  // The displaced share goes: still full until the forced one goes too.
  kel_quota_detach(&a);
  // The forced share still counts, so one is used against a maximum of 1.
  EXPECT_EQ(kel_quota_attach(&q, &c), KEL_R_QUOTA);
  kel_quota_detach(&b);
  EXPECT_EQ(kel_quota_attach(&q, &c), KEL_R_SUCCESS);
  kel_quota_detach(&c);
  kel_quota_destroy(&q);
}

TEST(Quota, ConcurrentAttachNeverPassesTheMaximum) {
  kel_quota_t q;
  ASSERT_EQ(kel_quota_init(&q, 5), KEL_R_SUCCESS);
  std::atomic<unsigned int> inside{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        kel_quota_t *p = nullptr;
        if (kel_quota_attach(&q, &p) == KEL_R_QUOTA) continue;
        // Counted after the attach and taken back before the detach, so inside is at most the
        // number of shares held. A peak above 5 can then only mean that the quota let too many in.
        unsigned int now = inside.fetch_add(1) + 1;
        unsigned int old = peak.load();
        // A failed exchange reloads old with the current peak; the loop ends when the store
        // succeeds or another thread has stored a value at least as high.
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        inside.fetch_sub(1);
        kel_quota_detach(&p);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_LE(peak.load(), 5u);
  EXPECT_EQ(kel_quota_getused(&q), 0u);
  kel_quota_destroy(&q);
}

TEST(QuotaDeathTest, ReleaseWithoutShareIsABug) {
  kel_quota_t q;
  ASSERT_EQ(kel_quota_init(&q, 1), KEL_R_SUCCESS);
  EXPECT_DEATH(kel_quota_release(&q), "INSIST");
}
