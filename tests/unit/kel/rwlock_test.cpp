/*
 * Checks the read-write lock, the reference counter and the mutex wrapper, first by single steps
 * on one thread and then under contention. The single-step tests use the try calls wherever a
 * refusal is expected, since a blocking call would hang there. The threaded tests keep their own
 * counters beside the lock and look for values that correct locking rules out, and the turn tests
 * pass simply by finishing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <kel/mutex.h>
#include <kel/refcount.h>
#include <kel/result.h>
#include <kel/rwlock.h>

namespace {

class RWLock : public ::testing::Test {
 protected:
  // Both turn quotas are 0 in this fixture; RWLockTurns runs with other pairs.
  void SetUp() override { ASSERT_EQ(kel_rwlock_init(&rwl, 0, 0), KEL_R_SUCCESS); }
  void TearDown() override { kel_rwlock_destroy(&rwl); }
  kel_rwlock_t rwl;
};

}  // namespace

TEST_F(RWLock, ReadersShareWritersExclude) {
  ASSERT_EQ(kel_rwlock_lock(&rwl, kel_rwlocktype_read), KEL_R_SUCCESS);
  // A second read lock taken by the same thread: read locks are counted, and each needs an unlock
  // of its own.
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_read), KEL_R_SUCCESS);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_write), KEL_R_LOCKBUSY);
  kel_rwlock_unlock(&rwl, kel_rwlocktype_read);
  kel_rwlock_unlock(&rwl, kel_rwlocktype_read);

  ASSERT_EQ(kel_rwlock_lock(&rwl, kel_rwlocktype_write), KEL_R_SUCCESS);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_read), KEL_R_LOCKBUSY);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_write), KEL_R_LOCKBUSY);
  kel_rwlock_unlock(&rwl, kel_rwlocktype_write);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_write), KEL_R_SUCCESS);
  kel_rwlock_unlock(&rwl, kel_rwlocktype_write);
}

TEST_F(RWLock, UpgradeOnlyForTheSoleReader) {
  kel_rwlock_lock(&rwl, kel_rwlocktype_read);
  kel_rwlock_lock(&rwl, kel_rwlocktype_read);
  // A refused upgrade must leave both read locks as they were: one unlock later a single reader is
  // left, and the upgrade goes through.
  EXPECT_EQ(kel_rwlock_tryupgrade(&rwl), KEL_R_LOCKBUSY);  // still a reader
  kel_rwlock_unlock(&rwl, kel_rwlocktype_read);
  EXPECT_EQ(kel_rwlock_tryupgrade(&rwl), KEL_R_SUCCESS);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_read), KEL_R_LOCKBUSY);

  // Downgrading lets other readers in but still keeps writers out.
  kel_rwlock_downgrade(&rwl);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_read), KEL_R_SUCCESS);
  EXPECT_EQ(kel_rwlock_trylock(&rwl, kel_rwlocktype_write), KEL_R_LOCKBUSY);
  // One unlock for the downgraded lock and one for the read lock taken after it.
  kel_rwlock_unlock(&rwl, kel_rwlocktype_read);
  kel_rwlock_unlock(&rwl, kel_rwlocktype_read);
}

TEST_F(RWLock, MixedThreadsSeeConsistentState) {
  // Writers keep two fields equal; readers must never see them differ,
  // and no two writers (or a writer and a reader) are inside together.
  long a = 0, b = 0;
  std::atomic<int> writers_in{0}, readers_in{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        // Whatever t is, this holds for a quarter of the 3000 turns: 750 writes in each thread and
        // 6000 in all, the total checked at the end. The offset t keeps the threads from all
        // writing on the same turn.
        if ((i + t) % 4 == 0) {
          kel_rwlock_lock(&rwl, kel_rwlocktype_write);
          // fetch_add returns the count from before, so anything but 0 means that another writer
          // is inside.
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) bad = true;
          a++;
          b++;
          // Taken back before the unlock: afterwards the next holder could still see this writer
          // counted and report a clash that did not happen.
          writers_in.fetch_sub(1);
          kel_rwlock_unlock(&rwl, kel_rwlocktype_write);
        } else {
          kel_rwlock_lock(&rwl, kel_rwlocktype_read);
          readers_in.fetch_add(1);
          if (a != b || writers_in.load() != 0) bad = true;
          // The same order as for writers: a reader still counted after its unlock would look like
          // an intruder to the next writer.
          readers_in.fetch_sub(1);
          kel_rwlock_unlock(&rwl, kel_rwlocktype_read);
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(a, 8 * 3000 / 4);
}

// Neither side starves the other, whatever the turn quotas: a stream of
// overlapping lockers of one kind never keeps the other kind out (the
// test would hang otherwise).
class RWLockTurns : public ::testing::TestWithParam<std::pair<unsigned int, unsigned int>> {};

TEST_P(RWLockTurns, NoSideStarves) {
  kel_rwlock_t rwl;
  ASSERT_EQ(kel_rwlock_init(&rwl, GetParam().first, GetParam().second), KEL_R_SUCCESS);
  for (kel_rwlocktype_t stream : {kel_rwlocktype_read, kel_rwlocktype_write}) {
    // The streamers capture this and stream by reference, which works because they are joined
    // before the round ends.
    kel_rwlocktype_t other =
        stream == kel_rwlocktype_read ? kel_rwlocktype_write : kel_rwlocktype_read;
    std::atomic<bool> done{false};
    std::vector<std::thread> streamers;
    for (int t = 0; t < 4; t++) {
      streamers.emplace_back([&] {
        while (!done.load()) {
          kel_rwlock_lock(&rwl, stream);
          // Giving up the processor while holding the lock makes the holds of the four streamers
          // overlap, so that readers, if let in without limit, would leave no gap for a writer.
          std::this_thread::yield();
          kel_rwlock_unlock(&rwl, stream);
        }
      });
    }
    // The streamers run until all 50 turns are done, so each turn has to be won against them.
    for (int i = 0; i < 50; i++) {
      kel_rwlock_lock(&rwl, other);
      kel_rwlock_unlock(&rwl, other);
    }
    done = true;
    for (auto &th : streamers) th.join();
  }
  kel_rwlock_destroy(&rwl);
}

// The first number of a pair goes to init as its second argument, the other as its third. The
// uneven pairs favour one side and then the other.
INSTANTIATE_TEST_SUITE_P(Quotas, RWLockTurns,
                         ::testing::Values(std::make_pair(0u, 0u), std::make_pair(1u, 1u),
                                           std::make_pair(1u, 8u), std::make_pair(8u, 1u)));

TEST(RefCount, CountsAndReportsTheNewValue) {
  kel_refcount_t r;
  kel_refcount_init(&r, 1);
  EXPECT_EQ(kel_refcount_increment(&r), 2u);
  EXPECT_EQ(kel_refcount_current(&r), 2u);
  EXPECT_EQ(kel_refcount_decrement(&r), 1u);
  EXPECT_EQ(kel_refcount_decrement(&r), 0u);
  // A death check runs its statement in a child process, so the count here is still 0 for the
  // checks that follow.
  EXPECT_DEATH(kel_refcount_increment(&r), "INSIST");  // revived from zero
  EXPECT_DEATH(kel_refcount_decrement(&r), "INSIST");
  // Unlike the plain increment, this one may raise the count from zero.
  EXPECT_EQ(kel_refcount_increment0(&r), 1u);
  EXPECT_EQ(kel_refcount_decrement(&r), 0u);
  kel_refcount_destroy(&r);
}

TEST(RefCount, ExactlyOneThreadSeesZero) {
  kel_refcount_t r;
  constexpr unsigned int kThreads = 8, kEach = 10000;
  // Starts at 80000, one reference for each decrement to come, so just the last of them can bring
  // it to zero.
  kel_refcount_init(&r, kThreads * kEach);
  std::atomic<int> zeros{0};
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (unsigned int i = 0; i < kEach; i++)
        if (kel_refcount_decrement(&r) == 0) zeros++;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(zeros.load(), 1);
}

TEST(Mutex, InitLockTrylockUnlock) {
  pthread_mutex_t m;
  ASSERT_EQ(kel_mutex_init(&m), KEL_R_SUCCESS);
  EXPECT_EQ(kel_mutex_lock(&m), KEL_R_SUCCESS);
  // Tried from a second thread, so that the result does not depend on how the mutex treats the
  // thread that already holds it.
  std::thread([&] { EXPECT_EQ(kel_mutex_trylock(&m), KEL_R_LOCKBUSY); }).join();
  EXPECT_EQ(kel_mutex_unlock(&m), KEL_R_SUCCESS);
  EXPECT_EQ(kel_mutex_trylock(&m), KEL_R_SUCCESS);
  EXPECT_EQ(kel_mutex_unlock(&m), KEL_R_SUCCESS);
  EXPECT_EQ(kel_mutex_destroy(&m), KEL_R_SUCCESS);
}
