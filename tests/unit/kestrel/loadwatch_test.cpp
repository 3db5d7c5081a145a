// While a watch runs, another worker is woken now and then to look for
// work (it runs its idle work), and once the watch ends it is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <kel/event.h>
#include <kel/internal/loop.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <kestrel/loadwatch.h>

namespace {

using namespace std::chrono_literals;

std::atomic<unsigned long> looks{0};

bool count_look(kel_loopidle_t *) {
  looks++;
  return false;
}

struct Load {
  kel_taskmgr_t *tm = nullptr;
  unsigned long during = 0;
  std::atomic<bool> done{false};
};

// A load that keeps its worker busy under a watch.
void busy_load(kel_task_t *task, kel_event_t *ev) {
  auto *l = static_cast<Load *>(ev->ev_arg);
  unsigned long before = looks.load();
  {
    ns_loadwatch watch(l->tm, task);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         looks.load() - before < 20 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
  }
  l->during = looks.load() - before;
  l->done = true;
  kel_event_free(&ev);
}

// Waits, bounded, until the looks stop for a while.
unsigned long settled() {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    unsigned long before = looks.load();
    std::this_thread::sleep_for(100ms);
    if (looks.load() == before) return before;
  }
  return looks.load();
}

TEST(LoadWatch, WakesAnotherWorkerWhileTheLoadRunsOnly) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  kel_taskmgr_t *tm = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
  kel_loopidle_t idle;
  idle.cb = count_look;
  kel__loop_addidle(tm, 1, &idle);
  kel_task_t *server = nullptr;
  ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &server), KEL_R_SUCCESS);

  // Nothing wakes worker 1 without a watch.
  unsigned long quiet = settled();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(looks.load(), quiet);

  Load l;
  l.tm = tm;
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, busy_load, &l, sizeof(*ev));
  kel__task_send(server, &ev);
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !l.done.load() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(l.done.load());
  EXPECT_GE(l.during, 20u) << "the other worker was not woken during the load";

  unsigned long after = settled();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(looks.load(), after) << "the other worker is still woken after the load";

  kel__task_detach(&server);
  kel__taskmgr_destroy(&tm);
  kel_mem_detach(&mctx);
}

}  // namespace
