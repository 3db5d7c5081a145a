// Reclamation by epochs under the cache's lock-free readers: an object
// taken out of reach waits for every reader that was reading then (nested
// sections count as one), and for no reader that started later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "../../../lib/keldns/db/cacheepoch_p.h"

namespace {

using kel_cdb::ReadSection;
using kel_cdb::RetireList;

void mark_freed(void *object, void *) { *static_cast<bool *>(object) = true; }

// A thread that runs steps on demand, one at a time, and keeps its read
// sections open between them.
class Reader {
 public:
  Reader() : thread_([this] { loop(); }) {}
  ~Reader() {
    run([this] { done_ = true; });
    thread_.join();
  }
  void run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(m_);
    step_ = std::move(step);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !step_; });
  }
  void enter() { run([this] { sections_.emplace_back(std::make_unique<ReadSection>()); }); }
  void leave() { run([this] { sections_.pop_back(); }); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    while (!done_) {
      cv_.wait(lock, [this] { return static_cast<bool>(step_); });
      step_();
      step_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> step_;
  std::vector<std::unique_ptr<ReadSection>> sections_;
  bool done_ = false;
  std::thread thread_;
};

TEST(CacheEpochTest, ARetiredObjectWaitsForTheReadersOfItsTime) {
  RetireList list;
  Reader early, late;
  bool freed = false;
  early.enter();
  early.enter();  // nested: one section until the outer one ends
  list.retire(mark_freed, &freed, nullptr);
  late.enter();   // started after the retire: cannot hold it
  list.reclaim();
  EXPECT_FALSE(freed);
  early.leave();
  list.reclaim();
  EXPECT_FALSE(freed) << "freed while the outer section was open";
  early.leave();
  list.reclaim();
  EXPECT_TRUE(freed);
  EXPECT_EQ(list.size(), 0u);
  late.leave();
}

TEST(CacheEpochTest, ReclaimFreesOnlyWhatIsOldEnough) {
  RetireList list;
  Reader reader;
  bool first = false, second = false;
  list.retire(mark_freed, &first, nullptr);
  reader.enter();
  list.retire(mark_freed, &second, nullptr);
  list.reclaim();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(list.size(), 1u);
  reader.leave();
  list.reclaim();
  EXPECT_TRUE(second);
}

TEST(CacheEpochTest, DrainFreesEverything) {
  bool freed = false;
  {
    RetireList list;
    Reader reader;
    reader.enter();
    list.retire(mark_freed, &freed, nullptr);
    reader.leave();
  }  // the list's end drains it
  EXPECT_TRUE(freed);
}

}  // namespace
