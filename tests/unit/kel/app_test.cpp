// The application loop: signals to our own process, shutdown and reload
// requests, the run event, block/unblock.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kel/app.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

namespace {

// The helper thread is detached and never joined, so ms and fn are copied into it and outlive the
// caller. Tests call this just before kel__app_run(), which then holds the test thread until the
// delayed request arrives.
void later(int ms, std::function<void()> fn) {
  std::thread([ms, fn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fn();
  }).detach();
}

// Each test starts the loop before any thread exists, as programs must.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel__app_start(), KEL_R_SUCCESS); }
  void TearDown() override {
    // Let detached helpers finish before the next test.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kel__app_finish();
  }
};

TEST_F(AppTest, TerminationSignalsEndTheRun) {
  for (int sig : {SIGTERM, SIGINT}) {
    later(20, [sig] { kill(getpid(), sig); });
    EXPECT_EQ(kel__app_run(), KEL_R_SUCCESS);
    // TearDown calls kel__app_finish() too, so each pass has to leave the app started again.
    kel__app_finish();
    ASSERT_EQ(kel__app_start(), KEL_R_SUCCESS);
  }
}

TEST_F(AppTest, SighupsBeforeRunReturnsCollapseIntoOneReload) {
  // Three reload signals while nobody is waiting, then one run.
  for (int i = 0; i < 3; i++) ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // With the three signals above this makes four requests by two routes, and the run below still
  // reports a single KEL_R_RELOAD.
  kel__app_reload();
  EXPECT_EQ(kel__app_run(), KEL_R_RELOAD);
  // The next run must not see a left-over reload.
  later(50, [] { kel__app_shutdown(); });
  // A reload still pending would make this run return KEL_R_RELOAD at once instead of waiting
  // about 50 ms for the shutdown.
  EXPECT_EQ(kel__app_run(), KEL_R_SUCCESS);
}

TEST_F(AppTest, RunIsReenteredAfterEachReload) {
  // Requests by signal and by call alternate with no finish or start in between, so each run has
  // to begin from the state the previous one left.
  struct Step {
    void (*request)();
    kel_result_t want;
  } steps[] = {
      {[] { kill(getpid(), SIGHUP); }, KEL_R_RELOAD},
      {[] { kel__app_reload(); }, KEL_R_RELOAD},
      {[] { kill(getpid(), SIGHUP); }, KEL_R_RELOAD},
      {[] { kel__app_shutdown(); }, KEL_R_SUCCESS},
  };
  for (const Step &s : steps) {
    later(10, s.request);
    EXPECT_EQ(kel__app_run(), s.want);
  }
}

// Written by event callbacks and read by the test body, hence the atomics.
struct RunState {
  std::atomic<int> runs{0};
  std::atomic<bool> blocked_done{false};
};

TEST_F(AppTest, OnRunEventsAreSentOnceWhenTheFirstRunStarts) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel__mem_create(&mctx), KEL_R_SUCCESS);
  kel_taskmgr_t *tm = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  // Static storage outlives the test body, but it also keeps its value if the test is repeated in
  // one process, so the counter is reset by hand.
  static RunState st;
  st.runs = 0;
  ASSERT_EQ(kel__app_onrun(mctx, task,
                           [](kel_task_t *, kel_event_t *ev) {
                             // Counting comes before the reload request, so the test sees the
                             // count at 1 once kel__app_run() has returned.
                             static_cast<RunState *>(ev->ev_arg)->runs++;
                             kel_event_free(&ev);
                             kel__app_reload();
                           },
                           &st),
            KEL_R_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(st.runs.load(), 0);  // not before run
  EXPECT_EQ(kel__app_run(), KEL_R_RELOAD);
  EXPECT_EQ(st.runs.load(), 1);
  later(20, [] { kel__app_shutdown(); });
  EXPECT_EQ(kel__app_run(), KEL_R_SUCCESS);
  EXPECT_EQ(st.runs.load(), 1);
  kel__task_detach(&task);
  kel__taskmgr_destroy(&tm);
  kel__mem_detach(&mctx);
}

TEST_F(AppTest, SignalsAreHandledWhileATaskIsBlocked) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel__mem_create(&mctx), KEL_R_SUCCESS);
  kel_taskmgr_t *tm = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 1, 0, &tm), KEL_R_SUCCESS);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  static RunState st;
  st.blocked_done = false;
  ASSERT_EQ(kel__app_onrun(mctx, task,
                           [](kel_task_t *, kel_event_t *ev) {
                             auto *s = static_cast<RunState *>(ev->ev_arg);
                             kel__app_block();
                             kill(getpid(), SIGHUP);
                             // Holds the block open for 100 ms after the signal, so a run that
                             // returns promptly does so with blocked_done still false.
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                             kel__app_unblock();
                             // Set only after kel__app_unblock(), so the wait loop at the end of
                             // the test cannot let teardown begin while the block is in force.
                             s->blocked_done = true;
                             kel_event_free(&ev);
                           },
                           &st),
            KEL_R_SUCCESS);
  EXPECT_EQ(kel__app_run(), KEL_R_RELOAD);
  EXPECT_FALSE(st.blocked_done.load());  // handled during the block
  while (!st.blocked_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kel__task_detach(&task);
  kel__taskmgr_destroy(&tm);
  kel__mem_detach(&mctx);
}

TEST_F(AppTest, TerminationWhileBlockedEndsTheProcessByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test again in a new process, SetUp included, so the child first
  // finishes and restarts the app itself. If kel__app_run() returned, _exit(0) would end the child
  // normally and KilledBySignal(SIGTERM) would not match.
  EXPECT_EXIT(
      {
        kel__app_finish();
        kel__app_start();
        kel__app_block();
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          kill(getpid(), SIGTERM);
        }).detach();
        kel__app_run();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
