// Timers: once (idle and life), ticker, limited, touch, setidle, and the
// purge guarantees of reset and of the last detach.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/time.h>
#include <kel/timer.h>

namespace {

// Polls `f` about once a millisecond. `ms` counts tries and not elapsed time, so a loaded machine
// waits longer instead of failing early. The call after the loop gives the condition a last chance
// after the final sleep, and means `f` runs once even when `ms` is 0.
template <typename F>
bool eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// Splits whole seconds from the rest to keep the nanosecond part below one second: 2000 gives 2 s
// and 0 ns, 65 gives 0 s and 65000000 ns. The product is at most 999000000, which fits an unsigned
// int.
kel_interval_t millis(unsigned int ms) {
  kel_interval_t i;
  kel_interval_set(&i, ms / 1000, (ms % 1000) * 1000000);
  return i;
}

// Shared by the test thread and the handler. `lock` covers `types` and `expect_sender`; the
// counters are atomic so that a test can poll them without it. Timers carry a plain pointer to the
// record, so it has to outlive every event that may still reach the handler.
struct Record {
  std::mutex lock;
  std::vector<kel_eventtype_t> types;
  std::atomic<unsigned int> count{0};
  std::atomic<unsigned int> wrong{0};
  // Null switches the sender check off. The timer's address is known only once create has
  // returned, so a test that wants the check sets this afterwards.
  kel_timer_t *expect_sender = nullptr;
  // Returns a copy made under the lock, so the caller can walk it while the handler goes on
  // appending.
  std::vector<kel_eventtype_t> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return types;
  }
};

// Files the event in the record passed as its argument, then frees it: the handler owns the event
// it is given.
void record_action(kel_task_t *, kel_event_t *ev) {
  auto *r = static_cast<Record *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(r->lock);
    r->types.push_back(ev->ev_type);
    if (r->expect_sender != nullptr && ev->ev_sender != r->expect_sender) r->wrong++;
  }
  // Raised last, after the type and the sender check are in. A test that sees the count reach 1
  // can therefore rely on finding the matching entry in `types`.
  r->count++;
  kel_event_free(&ev);
}

// Gives each test its own memory context, task manager, timer manager and one task. The task takes
// part in most tests as the place where handlers run, while the timers themselves belong to the
// test that makes them.
class TimerTest : public ::testing::Test {
 protected:
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_task_t *task = nullptr;
  void SetUp() override {
    ASSERT_EQ(kel__mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
    ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  }
  // The fixture's own task reference goes before its manager, and the memory context goes last
  // because the managers were made from it. A passing test has already detached its timers, so
  // none still refers to the task here.
  void TearDown() override {
    kel__task_detach(&task);
    kel__taskmgr_destroy(&tm);
    kel__timermgr_destroy(&timermgr);
    kel__mem_detach(&mctx);
  }
};

// A negative time is passed to create as a null pointer, meaning that bound is absent. `want` is
// the one event type the case may deliver.
struct OnceCase {
  const char *name;
  int expires_ms;   // -1: none
  int interval_ms;  // -1: none
  kel_eventtype_t want;
};

// With both bounds set, the earlier one decides the event: life at 30 ms beats idle at 2000 ms,
// and the other way round. The timer is then spent and delivers nothing more.
TEST_F(TimerTest, OnceTimersFireOnceWithTheirKind) {
  const OnceCase cases[] = {
      {"idle", -1, 30, KEL_TIMEREVENT_IDLE},
      {"life", 30, -1, KEL_TIMEREVENT_LIFE},
      {"life before idle", 30, 2000, KEL_TIMEREVENT_LIFE},
      {"idle before life", 2000, 30, KEL_TIMEREVENT_IDLE},
  };
  for (const OnceCase &c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    kel_time_t expires;
    // An absent bound is turned into 0 ms only to keep the conversion valid; the create call below
    // passes null instead of this value.
    kel_interval_t e = millis(unsigned(c.expires_ms > 0 ? c.expires_ms : 0));
    ASSERT_EQ(kel_time_nowplusinterval(&expires, &e), KEL_R_SUCCESS);
    kel_interval_t i = millis(unsigned(c.interval_ms > 0 ? c.interval_ms : 0));
    kel_timer_t *timer = nullptr;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_once,
                                c.expires_ms >= 0 ? &expires : nullptr,
                                c.interval_ms >= 0 ? &i : nullptr, task, record_action, &r,
                                &timer),
              KEL_R_SUCCESS);
    {
      // The manager may deliver from another thread as soon as the timer exists, so the field is
      // set under the handler's lock.
      std::lock_guard<std::mutex> g(r.lock);
      r.expect_sender = timer;
    }
    ASSERT_TRUE(eventually([&] { return r.count.load() == 1; }));
    auto took = std::chrono::steady_clock::now() - start;
    // Nominally 30 ms. The 5 ms of slack is needed because the life deadline was worked out before
    // `start` was read, and from a different clock.
    EXPECT_GE(took, std::chrono::milliseconds(25));
    // Leaves time for a wrongly repeated event to show up before the record is compared with a
    // single entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(r.snapshot(), std::vector<kel_eventtype_t>{c.want});
    EXPECT_EQ(r.wrong.load(), 0u);
    kel__timer_detach(&timer);
  }
}

// Shows that a ticker repeats, and that resetting it to inactive with purge ends the ticks for
// good.
TEST_F(TimerTest, TickerTicksUntilResetToInactive) {
  Record r;
  kel_interval_t i = millis(5);
  kel_timer_t *timer = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_ticker, nullptr, &i, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  ASSERT_TRUE(eventually([&] { return r.count.load() >= 5; }));
  ASSERT_EQ(kel__timer_reset(timer, kel_timertype_inactive, nullptr, nullptr, true),
            KEL_R_SUCCESS);
  EXPECT_EQ(kel__timer_gettype(timer), kel_timertype_inactive);
  // A handler may already be running when reset returns, so it gets 20 ms to finish before the
  // count is sampled. The 50 ms that follow span ten periods, in which a ticker still armed would
  // raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unsigned int n = r.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.count.load(), n);
  for (kel_eventtype_t t : r.snapshot()) EXPECT_EQ(t, KEL_TIMEREVENT_TICK);
  kel__timer_detach(&timer);
}

// Ticks every 10 ms within a life of 65 ms, so around six ticks fit before the closing life event.
// The test asks for only three entries in all, to allow for a slow machine.
TEST_F(TimerTest, LimitedTicksThenEndsWithLife) {
  Record r;
  kel_interval_t i = millis(10);
  kel_interval_t life = millis(65);
  kel_time_t expires;
  ASSERT_EQ(kel_time_nowplusinterval(&expires, &life), KEL_R_SUCCESS);
  kel_timer_t *timer = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_limited, &expires, &i, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  // Waits for the closing event and not for a number of ticks, since that number varies. The
  // emptiness check has to come first because `back()` on an empty vector is undefined.
  ASSERT_TRUE(eventually([&] {
    auto v = r.snapshot();
    return !v.empty() && v.back() == KEL_TIMEREVENT_LIFE;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  auto v = r.snapshot();
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v.back(), KEL_TIMEREVENT_LIFE);
  // Writing the bound as `k + 1 < v.size()` leaves out the last entry without subtracting from an
  // unsigned size.
  for (std::size_t k = 0; k + 1 < v.size(); k++) EXPECT_EQ(v[k], KEL_TIMEREVENT_TICK);
  kel__timer_detach(&timer);
}

// A ticker needs an interval and a limited timer needs an expiry as well; leaving one out is a
// range error and no timer is handed back. An inactive timer needs neither.
TEST_F(TimerTest, BadArgumentsAreRefused) {
  Record r;
  kel_timer_t *timer = nullptr;
  kel_interval_t i = millis(10);
  EXPECT_EQ(kel__timer_create(timermgr, kel_timertype_ticker, nullptr, nullptr, task,
                              record_action, &r, &timer),
            KEL_R_RANGE);
  EXPECT_EQ(kel__timer_create(timermgr, kel_timertype_limited, nullptr, &i, task,
                              record_action, &r, &timer),
            KEL_R_RANGE);
  EXPECT_EQ(timer, nullptr);
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_inactive, nullptr, nullptr, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  // A zero interval is refused like a missing one. The timer survives the refused reset and still
  // has to be detached.
  EXPECT_EQ(kel__timer_reset(timer, kel_timertype_ticker, nullptr, kel_interval_zero, false),
            KEL_R_RANGE);
  kel__timer_detach(&timer);
}

// 60 touches with at least 10 ms between them cover 600 ms, three times the idle interval of 200
// ms. If touching did not restart the interval, the event would arrive within the first third.
TEST_F(TimerTest, TouchPostponesTheIdleEvent) {
  // Touched every 10 ms for three idle intervals, the timer stays quiet.
  // A busy machine may hold this thread longer than an interval between
  // two touches, and then the event is due: such a round proves nothing
  // and is tried again.
  const auto idle = std::chrono::milliseconds(200);
  bool quiet_round = false;
  for (int round = 0; round < 10 && !quiet_round; round++) {
    Record r;
    kel_interval_t i = millis(unsigned(idle.count()));
    kel_timer_t *timer = nullptr;
    ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_once, nullptr, &i, task,
                                record_action, &r, &timer),
              KEL_R_SUCCESS);
    auto last = std::chrono::steady_clock::now();
    // A zero in the clock's own duration type, so that both arguments of `std::max` below have the
    // same type.
    auto longest = last - last;
    for (int k = 0; k < 60; k++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, now - last);
      ASSERT_EQ(kel__timer_touch(timer), KEL_R_SUCCESS);
      last = std::chrono::steady_clock::now();
    }
    // Only a round whose longest gap stayed under 100 ms, half the idle interval, counts as proof.
    // The margin absorbs delays that the measurement does not see.
    if (longest < idle / 2) {
      quiet_round = true;
      EXPECT_EQ(r.count.load(), 0u);
    }
    // Untouched now, it goes idle once; awaited in every round, so that no
    // event is on its way to this round's record when it goes.
    ASSERT_TRUE(eventually([&] { return r.count.load() == 1; }));
    EXPECT_EQ(r.snapshot(), std::vector<kel_eventtype_t>{KEL_TIMEREVENT_IDLE});
    kel__timer_detach(&timer);
  }
  EXPECT_TRUE(quiet_round) << "no round touched the timer often enough";
}

// The event has to be of the life kind: each touch, 50 ms apart, pushes the idle deadline of 1 s
// away but must leave the life deadline of 1 s alone.
TEST_F(TimerTest, SetIdleBoundsTheWholeLife) {
  Record r;
  kel_timer_t *timer = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_inactive, nullptr, nullptr, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  // Life 1 s, idle 1 s; touching keeps idle away, life still comes.
  ASSERT_EQ(kel__timer_setidle(timer, 1, 1), KEL_R_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  // The 5 s limit ends the loop if no event comes; the comparison with a single life entry then
  // fails instead of the test hanging.
  while (r.count.load() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    kel__timer_touch(timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.snapshot(), std::vector<kel_eventtype_t>{KEL_TIMEREVENT_LIFE});
  // Leaves 900 ms of slack over the life of 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  kel__timer_detach(&timer);
}

// A tick already queued on the task when the timer is reset with purge
// or detached must never reach the handler.  The driver runs on the
// timer's task with quantum 1, so its follow-up event is queued before
// the tick that falls due meanwhile.
struct PurgeCase {
  const char *name;
  int how;  // 0 reset with purge, 1 detach, 2 reset without purge
  // Ticks the handler may see over the whole case. Without a purge a tick already queued is still
  // delivered, so that case wants 1, and none may follow because the timer is inactive by then.
  unsigned int want_ticks;
};

// Passed from the test to the first handler, from there to the second, and to the ticks. `timer`
// is a plain pointer because the handlers share one task and the test reads it only after `done`
// is set.
struct PurgeState {
  kel_timermgr_t *timermgr = nullptr;
  kel_mem_t *mctx = nullptr;
  kel_timer_t *timer = nullptr;
  int how = 0;
  std::atomic<unsigned int> ticks{0};
  std::atomic<bool> done{false};
};

void purge_tick(kel_task_t *, kel_event_t *ev) {
  static_cast<PurgeState *>(ev->ev_arg)->ticks++;
  kel_event_free(&ev);
}

// Carries out the case's action from a handler on the timer's own task, not from an outside
// thread. In the detach case the reference given up is the only one, so the timer goes with it.
void purge_second(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<PurgeState *>(ev->ev_arg);
  if (st->how == 0) {
    EXPECT_EQ(kel__timer_reset(st->timer, kel_timertype_inactive, nullptr, nullptr, true),
              KEL_R_SUCCESS);
  } else if (st->how == 1) {
    kel__timer_detach(&st->timer);
  } else {
    EXPECT_EQ(kel__timer_reset(st->timer, kel_timertype_inactive, nullptr, nullptr, false),
              KEL_R_SUCCESS);
  }
  // Set after the action, so a test that sees it can count the ticks and look at `timer` without
  // racing the handler.
  st->done = true;
  kel_event_free(&ev);
}

// Creates the ticker on the very task this handler occupies. Sleeping here keeps that task busy,
// so a tick falling due can be queued but cannot run yet.
void purge_first(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<PurgeState *>(ev->ev_arg);
  kel_interval_t i = millis(1);
  EXPECT_EQ(kel__timer_create(st->timermgr, kel_timertype_ticker, nullptr, &i, task,
                              purge_tick, st, &st->timer),
            KEL_R_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the tick falls due
  kel_event_t *next =
      kel_event_allocate(st->mctx, nullptr, 2, purge_second, st, sizeof(kel_event_t));
  // Sending hands the event over; `purge_second` frees it.
  kel__task_send(task, &next);
  kel_event_free(&ev);
}

TEST_F(TimerTest, QueuedTicksArePurgedByResetAndByLastDetach) {
  const PurgeCase cases[] = {
      {"reset with purge", 0, 0},
      {"last detach", 1, 0},
      {"reset without purge keeps it", 2, 1},
  };
  for (const PurgeCase &c : cases) {
    SCOPED_TRACE(c.name);
    kel_task_t *t = nullptr;
    // Each case has a task of its own, so nothing queued by one case can disturb the next.
    ASSERT_EQ(kel__task_create(tm, 1, &t), KEL_R_SUCCESS);
    PurgeState st;
    st.timermgr = timermgr;
    st.mctx = mctx;
    st.how = c.how;
    kel_event_t *ev =
        kel_event_allocate(mctx, nullptr, 1, purge_first, &st, sizeof(kel_event_t));
    kel__task_send(t, &ev);
    ASSERT_TRUE(eventually([&] { return st.done.load(); }));
    // 30 ms is many periods of the 1 ms ticker, enough for a tick that wrongly survived to be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(st.ticks.load(), c.want_ticks);
    // Detach clears the pointer it is given, so after the detach case there is nothing left to
    // release.
    if (st.timer != nullptr) kel__timer_detach(&st.timer);
    kel__task_detach(&t);
  }
}

// From another thread: once reset returns, a marker sent afterwards is
// never followed by a tick.
struct MarkerState {
  std::atomic<bool> marker_seen{false};
  std::atomic<unsigned int> ticks{0};
  // Ticks that ran after the marker; any value but 0 means the stop let one through.
  std::atomic<unsigned int> late{0};
};

// Even rounds stop the ticker by a reset with purge, odd rounds by dropping the last reference.
// Both are done from the test thread while ticks are being delivered, and twenty rounds vary the
// moment at which the stop lands.
TEST_F(TimerTest, ResetFromAnotherThreadLeavesNoTickBehind) {
  for (int round = 0; round < 20; round++) {
    MarkerState st;
    kel_interval_t i = millis(1);
    kel_timer_t *timer = nullptr;
    ASSERT_EQ(kel__timer_create(
                  timermgr, kel_timertype_ticker, nullptr, &i, task,
                  [](kel_task_t *, kel_event_t *ev) {
                    auto *s = static_cast<MarkerState *>(ev->ev_arg);
                    // Ticks and marker go to the same task, so the flag tells whether this tick
                    // came after the marker.
                    if (s->marker_seen.load()) s->late++;
                    s->ticks++;
                    kel_event_free(&ev);
                  },
                  &st, &timer),
              KEL_R_SUCCESS);
    // Three ticks show that the ticker is running before it is stopped.
    ASSERT_TRUE(eventually([&] { return st.ticks.load() >= 3; }));
    if (round % 2 == 0) {
      ASSERT_EQ(kel__timer_reset(timer, kel_timertype_inactive, nullptr, nullptr, true),
                KEL_R_SUCCESS);
    } else {
      kel__timer_detach(&timer);
    }
    kel_event_t *marker = kel_event_allocate(
        mctx, nullptr, 1,
        [](kel_task_t *, kel_event_t *ev) {
          static_cast<MarkerState *>(ev->ev_arg)->marker_seen = true;
          kel_event_free(&ev);
        },
        &st, sizeof(kel_event_t));
    // Sent only once the stop has returned. Sending it earlier would allow ticks behind it that
    // are perfectly legitimate.
    kel__task_send(task, &marker);
    ASSERT_TRUE(eventually([&] { return st.marker_seen.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(st.late.load(), 0u);
    // Only the reset rounds still hold a reference here.
    if (timer != nullptr) kel__timer_detach(&timer);
  }
}

// The first arming, due at 20 ms, is cancelled at once and replaced by one due at 60 ms.
TEST_F(TimerTest, RearmingAfterPurgeDeliversOnlyTheNewEvent) {
  Record r;
  kel_interval_t soon = millis(20);
  kel_timer_t *timer = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_once, nullptr, &soon, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  ASSERT_EQ(kel__timer_reset(timer, kel_timertype_inactive, nullptr, nullptr, true),
            KEL_R_SUCCESS);
  kel_interval_t later = millis(60);
  ASSERT_EQ(kel__timer_reset(timer, kel_timertype_once, nullptr, &later, false),
            KEL_R_SUCCESS);
  // At about 40 ms the cancelled deadline has passed and the new one has not, so any event seen
  // here would belong to the first arming.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(r.count.load(), 0u);
  ASSERT_TRUE(eventually([&] { return r.count.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(r.count.load(), 1u);
  kel__timer_detach(&timer);
}

TEST_F(TimerTest, PokeAndAttachKeepTheTimer) {
  Record r;
  kel_interval_t i = millis(20);
  kel_timer_t *timer = nullptr, *second = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_once, nullptr, &i, task,
                              record_action, &r, &timer),
            KEL_R_SUCCESS);
  // `second` is a reference of its own and has to be detached separately.
  kel__timer_attach(timer, &second);
  kel__timer_detach(&timer);  // not the last reference: still armed
  kel__timermgr_poke(timermgr);
  ASSERT_TRUE(eventually([&] { return r.count.load() == 1; }));
  kel__timer_detach(&second);
}


// Timers made, rearmed and dropped from several threads while they fire:
// every event reaches a live handler and everything is released.
TEST_F(TimerTest, ChurnFromManyThreads) {
  // Four threads share six tasks. The index `(p + k) % 6` takes each thread through all of them,
  // starting one task apart, so timers of different threads meet on the same task.
  std::vector<kel_task_t *> tasks(6);
  for (kel_task_t *&t : tasks) ASSERT_EQ(kel__task_create(tm, 0, &t), KEL_R_SUCCESS);
  std::atomic<unsigned long> fired{0};
  std::vector<std::thread> threads;
  for (unsigned int p = 0; p < 4; p++) {
    threads.emplace_back([&, p] {
      for (unsigned int k = 0; k < 400; k++) {
        kel_interval_t i = millis(1 + (k % 3));
        kel_timer_t *timer = nullptr;
        kel_timertype_t type = k % 2 == 0 ? kel_timertype_ticker : kel_timertype_once;
        // A failed ASSERT here returns from this thread's lambda only; the other threads carry on
        // and the join below still completes.
        ASSERT_EQ(kel__timer_create(timermgr, type, nullptr, &i, tasks[(p + k) % 6],
                                    [](kel_task_t *, kel_event_t *ev) {
                                      static_cast<std::atomic<unsigned long> *>(ev->ev_arg)
                                          ->fetch_add(1);
                                      kel_event_free(&ev);
                                    },
                                    &fired, &timer),
                  KEL_R_SUCCESS);
        // Most timers are dropped before they are due. Every fifth pass waits 1.5 ms so that some
        // do fire: at k = 15 the interval is 1 ms, so the event falls due during the pause.
        if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1500));
        // Every third timer is rearmed, alternately with and without purge: k = 0 and 6 purge, k =
        // 3 and 9 do not.
        if (k % 3 == 0) {
          kel__timer_reset(timer, kel_timertype_ticker, nullptr, &i, k % 6 == 0);
        }
        if (k % 4 == 0) kel__timer_touch(timer);
        kel__timer_detach(&timer);
      }
    });
  }
  for (auto &t : threads) t.join();
  // Only after the join, since the threads read `tasks` until they end.
  for (kel_task_t *&t : tasks) kel__task_detach(&t);
  // TearDown's destroy must not hang: every timer let go of its task.
  SUCCEED() << fired.load() << " events";
}

}  // namespace
