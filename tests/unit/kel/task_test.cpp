// Tasks and the task manager: ordering, cross-worker sends, shutdown,
// destroy, exclusive and privileged mode, the loop interface.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>

#include <kel/event.h>
#include <kel/internal/loop.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

namespace {

// Waits (bounded) for a condition that other threads make true.
template <typename F>
bool eventually(F f, int ms = 10000) {
  // Each try sleeps for at least a millisecond, so ms bounds the number of tries and the real wait
  // can be longer. The condition runs on the calling thread up to ms + 1 times and must bear being
  // repeated.
  for (int i = 0; i < ms; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// The tests call start themselves because they differ in the number of workers. TearDown destroys
// the manager before it lets go of the memory context the manager was created from. A test may
// destroy the manager earlier; tm is then null and is skipped here.
struct Fixture : ::testing::Test {
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  void start(unsigned int workers, unsigned int quantum = 0) {
    ASSERT_EQ(kel__mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, workers, quantum, &tm), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (tm != nullptr) kel__taskmgr_destroy(&tm);
    if (mctx != nullptr) kel__mem_detach(&mctx);
  }
};

// --- ordering ---

struct SeqEvent {
  // The event must stay the first member: actions receive a kel_event_t pointer and cast it to the
  // whole struct, which works only while both start at the same address.
  kel_event_t ev;
  unsigned int seq;
  unsigned int producer;
};

struct OrderState {
  // A plain vector, written by the action without a lock. That relies on the very rule under test,
  // that a task's events never overlap.
  std::vector<unsigned int> next;  // per producer, next expected seq
  std::atomic<unsigned int> received{0};
  std::atomic<unsigned int> errors{0};
  std::atomic<kel_task_t *> task{nullptr};
  std::atomic<unsigned int> concurrent{0};
};

// The counter `concurrent` is raised on entry and lowered on exit, so a non-zero old value means
// that two events of the task overlapped. `received` is raised after the other updates of the
// state, so a test that sees the full count also sees the final errors.
void order_action(kel_task_t *task, kel_event_t *ev) {
  auto *se = reinterpret_cast<SeqEvent *>(ev);
  auto *st = static_cast<OrderState *>(ev->ev_arg);
  if (st->concurrent.fetch_add(1) != 0) st->errors++;
  if (task != st->task.load() || kel__task_current() != task) st->errors++;
  if (st->next[se->producer] != se->seq) st->errors++;
  st->next[se->producer] = se->seq + 1;
  st->concurrent.fetch_sub(1);
  st->received++;
  kel_event_free(&ev);
}

class TaskTest : public Fixture {};

TEST_F(TaskTest, EventsRunOneAtATimeInSendOrderPerSender) {
  start(4, 3);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  OrderState st;
  constexpr unsigned int producers = 4, per = 5000;
  st.next.assign(producers, 0);
  st.task = task;
  std::vector<std::thread> threads;
  for (unsigned int p = 0; p < producers; p++) {
    threads.emplace_back([&, p] {
      for (unsigned int i = 0; i < per; i++) {
        kel_event_t *ev = kel_event_allocate(mctx, nullptr, 7, order_action, &st,
                                             sizeof(SeqEvent));
        auto *se = reinterpret_cast<SeqEvent *>(ev);
        // The fields are filled in before the send: after it the event belongs to the task, whose
        // action may already have freed it. The send also clears the caller's pointer, as checked
        // below.
        se->seq = i;
        se->producer = p;
        kel__task_send(task, &ev);
        EXPECT_EQ(ev, nullptr);
      }
    });
  }
  for (auto &t : threads) t.join();
  // Four senders with 5000 events each make 20000. The sequence is checked per sender, since
  // nothing orders the events of different threads against each other.
  ASSERT_TRUE(eventually([&] { return st.received.load() == producers * per; }));
  EXPECT_EQ(st.errors.load(), 0u);
  kel__task_detach(&task);
}

// An event sent from another thread before something the worker then
// learns of (here a flag) runs before what the worker sends in response.
struct CausalState {
  std::atomic<bool> sent{false};
  std::vector<int> order;  // touched only on the target task
  std::atomic<bool> done{false};
  kel_task_t *target = nullptr;
  kel_mem_t *mctx = nullptr;
};

// The event type serves as the label: 1 for the event from the test thread, 2 for the one the
// worker sends. The state lives in one round of the test's loop, so it is not touched after done
// is set.
void causal_record(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<CausalState *>(ev->ev_arg);
  st->order.push_back(int(ev->ev_type));
  if (st->order.size() == 2) st->done = true;
  kel_event_free(&ev);
}

// Holds the worker until the test thread has sent event 1 to the target, then sends event 2 from
// the worker itself. Event 1 may still be in the worker's inbox at that moment, and the local send
// must not overtake it.
void causal_waiter(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<CausalState *>(ev->ev_arg);
  while (!st->sent.load()) std::this_thread::yield();
  kel_event_t *e2 = kel_event_allocate(st->mctx, nullptr, 2, causal_record, st, sizeof(*e2));
  kel__task_send(st->target, &e2);
  kel_event_free(&ev);
}

TEST_F(TaskTest, LocalSendsKeepCausalOrderWithRemoteOnes) {
  start(2);
  for (int round = 0; round < 50; round++) {
    CausalState st;
    st.mctx = mctx;
    kel_task_t *waiter = nullptr;
    // Both tasks are bound to worker 1, so the target cannot run while the waiter spins. That
    // leaves both events pending together, which is when their order could go wrong.
    ASSERT_EQ(kel__task_create_bound(tm, 0, 1, &waiter), KEL_R_SUCCESS);
    ASSERT_EQ(kel__task_create_bound(tm, 0, 1, &st.target), KEL_R_SUCCESS);
    kel_event_t *w = kel_event_allocate(mctx, nullptr, 0, causal_waiter, &st, sizeof(*w));
    kel__task_send(waiter, &w);
    // Gives the waiter time to start and spin before event 1 is sent. The expected order does not
    // depend on it; the sleep only makes the interesting timing likely.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    kel_event_t *e1 = kel_event_allocate(mctx, nullptr, 1, causal_record, &st, sizeof(*e1));
    kel__task_send(st.target, &e1);
    st.sent = true;
    ASSERT_TRUE(eventually([&] { return st.done.load(); }));
    EXPECT_EQ(st.order, (std::vector<int>{1, 2}));
    kel__task_detach(&waiter);
    kel__task_detach(&st.target);
  }
}

// --- many tasks sending to each other ---

struct Ring {
  std::vector<kel_task_t *> tasks;
  std::atomic<unsigned long> hops{0};
  std::atomic<unsigned int> finished{0};
  std::atomic<unsigned int> wrong_worker{0};
  kel_taskmgr_t *tm = nullptr;
};

// One allocation travels through the whole ring by being sent again. `at` is the index of the task
// it was last sent to, and `left` the number of sends still to come.
struct HopEvent {
  kel_event_t ev;
  Ring *ring;
  unsigned int at;
  unsigned int left;
};

void hop_action(kel_task_t *task, kel_event_t *ev) {
  auto *h = reinterpret_cast<HopEvent *>(ev);
  Ring *r = h->ring;
  // An action has to run on the worker its task belongs to, also when the event was sent from a
  // different worker.
  if (kel__loop_current(r->tm) != kel__task_worker(task)) r->wrong_worker++;
  r->hops++;
  if (h->left == 0) {
    r->finished++;
    kel_event_free(&ev);
    return;
  }
  // The fields are updated before the send, because the next task may run the event at once on
  // another worker. With 64 tasks the index goes, for instance, from 0 to 3, 24 and 43.
  h->left--;
  // Odd strides reach tasks on other workers as well as this one.
  h->at = (h->at * 7 + 3) % unsigned(r->tasks.size());
  kel__task_send(r->tasks[h->at], &ev);
}

TEST_F(TaskTest, ManyTasksPassEventsAcrossWorkersWithoutLoss) {
  start(4);
  Ring ring;
  ring.tm = tm;
  constexpr unsigned int ntasks = 64, nevents = 200, hops = 300;
  for (unsigned int i = 0; i < ntasks; i++) {
    kel_task_t *t = nullptr;
    ASSERT_EQ(kel__task_create(tm, 0, &t), KEL_R_SUCCESS);
    ring.tasks.push_back(t);
  }
  for (unsigned int i = 0; i < nevents; i++) {
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, hop_action, nullptr,
                                         sizeof(HopEvent));
    auto *h = reinterpret_cast<HopEvent *>(ev);
    h->ring = &ring;
    h->at = i % ntasks;
    h->left = hops;
    kel__task_send(ring.tasks[h->at], &ev);
  }
  ASSERT_TRUE(eventually([&] { return ring.finished.load() == nevents; }, 60000));
  // An event that starts with 300 hops left runs once more than it is sent on, so each runs 301
  // times and the 200 events make 60200 runs.
  EXPECT_EQ(ring.hops.load(), (unsigned long)nevents * (hops + 1));
  EXPECT_EQ(ring.wrong_worker.load(), 0u);
  for (kel_task_t *&t : ring.tasks) kel__task_detach(&t);
}

TEST_F(TaskTest, BoundTasksRunOnTheirWorker) {
  start(3);
  for (unsigned int w = 0; w < 6; w++) {
    kel_task_t *t = nullptr;
    ASSERT_EQ(kel__task_create_bound(tm, 0, w, &t), KEL_R_SUCCESS);
    // A worker number past the last one wraps around: with three workers, 4 means worker 1.
    EXPECT_EQ(kel__task_worker(t), int(w % 3));
    kel__task_detach(&t);
  }
  EXPECT_EQ(kel__taskmgr_nworkers(tm), 3u);
  // The test's thread is not a worker of this manager, for which the answer is -1.
  EXPECT_EQ(kel__loop_current(tm), -1);
}


// --- shutdown ---

struct ShutState {
  std::mutex lock;
  std::vector<int> log;  // >= 0 ordinary events, -1/-2 shutdown handlers
  std::atomic<unsigned int> done{0};
  kel_mem_t *mctx = nullptr;
  void add(int v) {
    std::lock_guard<std::mutex> g(lock);
    log.push_back(v);
  }
};

// Logs the event type, then raises done. In that order, a test that has seen the full count finds
// the log complete.
void logged_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<ShutState *>(ev->ev_arg);
  st->add(int(ev->ev_type));
  st->done++;
  kel_event_free(&ev);
}

void shut1_action(kel_task_t *task, kel_event_t *ev) {
  EXPECT_EQ(ev->ev_type, KEL_TASKEVENT_SHUTDOWN);
  // The shutdown event names the task itself as its sender, whereas the tests allocate their
  // ordinary events here with a null sender.
  EXPECT_EQ(ev->ev_sender, task);
  auto *st = static_cast<ShutState *>(ev->ev_arg);
  st->add(-1);
  st->done++;
  kel_event_free(&ev);
}

void shut2_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<ShutState *>(ev->ev_arg);
  st->add(-2);
  st->done++;
  kel_event_free(&ev);
}

TEST_F(TaskTest, ShutdownRunsHandlersOnceAfterQueuedEvents) {
  start(2);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  ShutState st;
  ASSERT_EQ(kel__task_onshutdown(task, shut1_action, &st), KEL_R_SUCCESS);
  ASSERT_EQ(kel__task_onshutdown(task, shut2_action, &st), KEL_R_SUCCESS);
  for (int i = 0; i < 100; i++) {
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, kel_eventtype_t(i + 100),
                                         logged_action, &st, sizeof(kel_event_t));
    kel__task_send(task, &ev);
  }
  kel__task_shutdown(task);
  // The second call must not queue the handlers again; the log below has room for one run of each.
  kel__task_shutdown(task);  // idempotent
  EXPECT_EQ(kel__task_onshutdown(task, shut1_action, &st), KEL_R_SHUTTINGDOWN);
  for (int i = 0; i < 10; i++) {  // still delivered
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, kel_eventtype_t(i + 1000),
                                         logged_action, &st, sizeof(kel_event_t));
    kel__task_send(task, &ev);
  }
  // The 100 events queued before the shutdown, the two handlers in the order they were registered,
  // and the 10 events sent afterwards make 112.
  ASSERT_TRUE(eventually([&] { return st.done.load() == 112; }));
  // The wait above ends as soon as 112 is reached. The pause lets a surplus handler run show up,
  // so that the size check can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> g(st.lock);
  ASSERT_EQ(st.log.size(), 112u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(st.log[i], i + 100);
  EXPECT_EQ(st.log[100], -1);
  EXPECT_EQ(st.log[101], -2);
  for (int i = 0; i < 10; i++) EXPECT_EQ(st.log[102 + i], i + 1000);
  kel__task_detach(&task);
}

// The task's own worker shutting it down takes the local path.
void self_shutdown_action(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<ShutState *>(ev->ev_arg);
  kel_event_t *later =
      kel_event_allocate(st->mctx, nullptr, 5, logged_action, st, sizeof(kel_event_t));
  kel__task_send(task, &later);  // queued before the shutdown
  kel__task_shutdown(task);
  kel__task_shutdown(task);
  // Logged last in this action but expected first in the log: the send and the shutdown above only
  // queue their work, and none of it may run before this action returns. The result is 0, 5, -1.
  st->add(0);
  kel_event_free(&ev);
}

TEST_F(TaskTest, ShutdownFromTheTaskItselfComesAfterItsQueue) {
  start(1);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  ShutState st;
  st.mctx = mctx;
  ASSERT_EQ(kel__task_onshutdown(task, shut1_action, &st), KEL_R_SUCCESS);
  kel_event_t *ev =
      kel_event_allocate(mctx, nullptr, 1, self_shutdown_action, &st, sizeof(kel_event_t));
  kel__task_send(task, &ev);
  // Only the later event and the shutdown handler raise done, so the count ends at 2 although the
  // log has three entries.
  ASSERT_TRUE(eventually([&] { return st.done.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> g(st.lock);
  EXPECT_EQ(st.log, (std::vector<int>{0, 5, -1}));
  kel__task_detach(&task);
}

// --- destroy waits for everything ---

struct DestroyState {
  std::atomic<unsigned int> slow_done{0};
  std::atomic<unsigned int> shutdowns{0};
  std::atomic<unsigned int> chained{0};
  kel_mem_t *mctx = nullptr;
};

// Gives each shutdown handler access to the one reference the test holds on its task, so that the
// handler can drop it.
struct Slot {
  DestroyState *st;
  kel_task_t *task = nullptr;
};

void slow_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<DestroyState *>(ev->ev_arg);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  st->slow_done++;
  kel_event_free(&ev);
}

// The event type counts the runs: it starts at 1 and the event is sent again until it reaches 20,
// which makes 20 runs per task. They happen after the shutdown handler, so the destroy has to wait
// for an empty queue and not just for the handlers.
void chained_action(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<DestroyState *>(ev->ev_arg);
  st->chained++;
  if (ev->ev_type < 20) {
    ev->ev_type++;
    kel__task_send(task, &ev);  // keeps sending to itself after shutdown
    return;
  }
  kel_event_free(&ev);
}

void owner_shutdown(kel_task_t *task, kel_event_t *ev) {
  auto *slot = static_cast<Slot *>(ev->ev_arg);
  DestroyState *st = slot->st;
  st->shutdowns++;
  kel_event_t *more =
      kel_event_allocate(st->mctx, nullptr, 1, chained_action, st, sizeof(kel_event_t));
  // The send comes before the detach, while the slot's reference still holds the task. The event
  // then has to keep the task going by itself.
  kel__task_send(task, &more);
  kel__task_detach(&slot->task);  // the owner lets go
  kel_event_free(&ev);
}

TEST_F(TaskTest, DestroyShutsDownAndWaitsForEveryTask) {
  start(3);
  DestroyState st;
  st.mctx = mctx;
  // The vector gets its full size at once because the handlers are given the addresses of its
  // elements, which growth would move.
  std::vector<Slot> slots(8, Slot{&st});
  for (Slot &slot : slots) {
    ASSERT_EQ(kel__task_create(tm, 0, &slot.task), KEL_R_SUCCESS);
    kel_task_t *t = slot.task;
    ASSERT_EQ(kel__task_onshutdown(t, owner_shutdown, &slot), KEL_R_SUCCESS);
    for (int i = 0; i < 10; i++) {
      kel_event_t *ev =
          kel_event_allocate(mctx, nullptr, 1, slow_action, &st, sizeof(kel_event_t));
      kel__task_send(t, &ev);
    }
  }
  // The counts are read right after this call without any waiting, so it may return only when all
  // queued work is done: 8 tasks with 10 slow events make 80, and 8 chains of 20 runs make 160.
  kel__taskmgr_destroy(&tm);
  EXPECT_EQ(tm, nullptr);
  EXPECT_EQ(st.slow_done.load(), 80u);
  EXPECT_EQ(st.shutdowns.load(), 8u);
  EXPECT_EQ(st.chained.load(), 8u * 20);
}

TEST_F(TaskTest, LastDetachRunsQueueThenShutdownThenFrees) {
  start(2);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  ShutState st;
  ASSERT_EQ(kel__task_onshutdown(task, shut1_action, &st), KEL_R_SUCCESS);
  for (int i = 0; i < 5; i++) {
    kel_event_t *ev =
        kel_event_allocate(mctx, nullptr, 1, logged_action, &st, sizeof(kel_event_t));
    kel__task_send(task, &ev);
  }
  // This is the only reference and nobody calls shutdown, yet the handler has to run, and only
  // after the five queued events. That gives 5 + 1 = 6 logged entries.
  kel__task_detach(&task);
  ASSERT_TRUE(eventually([&] { return st.done.load() == 6; }));
  std::lock_guard<std::mutex> g(st.lock);
  EXPECT_EQ(st.log, (std::vector<int>{1, 1, 1, 1, 1, -1}));
}

TEST_F(TaskTest, CreateFailsWhileTheManagerIsBeingDestroyed) {
  start(1);
  kel_task_t *task = nullptr;
  struct Arg {
    kel_taskmgr_t *tm;
    kel_result_t result = KEL_R_SUCCESS;
  } arg{tm};
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  ASSERT_EQ(kel__task_onshutdown(
                task,
                [](kel_task_t *t, kel_event_t *ev) {
                  auto *a = static_cast<Arg *>(ev->ev_arg);
                  kel_task_t *n = nullptr;
                  a->result = kel__task_create(a->tm, 0, &n);
                  // Drops the reference the test got from the create, but through the handler's
                  // own copy of the pointer. The variable `task` in the test keeps its old value
                  // and must not be used after this.
                  kel__task_detach(&t);
                  kel_event_free(&ev);
                },
                &arg),
            KEL_R_SUCCESS);
  kel__taskmgr_destroy(&tm);
  EXPECT_EQ(arg.result, KEL_R_SHUTTINGDOWN);
}

// --- purge, current time, names ---

struct PurgeState {
  std::vector<kel_eventtype_t> seen;
  std::atomic<bool> done{false};
  unsigned int purged = 0;
  bool kept_purged = true;
  kel_mem_t *mctx = nullptr;
  int tag1 = 0, tag2 = 0;
};

// Type 99 marks the end of the queue and is not recorded. As the driver sends it last, done means
// that every event that was not purged has been seen.
void seen_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<PurgeState *>(ev->ev_arg);
  if (ev->ev_type == 99) {
    st->done = true;
  } else {
    st->seen.push_back(ev->ev_type);
  }
  kel_event_free(&ev);
}

// Runs as an event of the task it purges. A task runs one event at a time, so the five events sent
// here are sure to be still queued when the purge calls look for them.
void purge_driver(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<PurgeState *>(ev->ev_arg);
  kel_event_t *keep = nullptr;
  for (kel_eventtype_t type : {10u, 11u, 12u, 13u, 20u}) {
    kel_event_t *e =
        kel_event_allocate(st->mctx, st, type, seen_action, st, sizeof(kel_event_t));
    e->ev_tag = type == 12 ? &st->tag2 : &st->tag1;
    // The send clears `e`, so the pointer is saved first. It stays valid until the purge below
    // because the event cannot run before this action returns.
    if (type == 20) keep = e;
    kel__task_send(task, &e);
  }
  // Range 10..12 with tag1 takes 10 and 11; 12 has another tag.
  st->purged = kel__task_purgerange(task, st, 10, 12, &st->tag1);
  // A null sender and a null tag match anything, so 13 goes although it has both. With 10 and 11
  // from the range that makes 3.
  st->purged += kel__task_purge(task, nullptr, 13, nullptr);
  // False means that the event was still queued and has been removed. The field starts out true,
  // so the check would also fail if the driver never got here.
  st->kept_purged = kel__task_purgeevent(task, keep) ? false : true;
  kel_event_t *end = kel_event_allocate(st->mctx, st, 99, seen_action, st, sizeof(*end));
  kel__task_send(task, &end);
  kel_event_free(&ev);
}

TEST_F(TaskTest, PurgeRemovesOnlyMatchingQueuedEvents) {
  start(1);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  PurgeState st;
  st.mctx = mctx;
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, purge_driver, &st, sizeof(*ev));
  kel__task_send(task, &ev);
  ASSERT_TRUE(eventually([&] { return st.done.load(); }));
  EXPECT_EQ(st.purged, 3u);
  EXPECT_FALSE(st.kept_purged);
  EXPECT_EQ(st.seen, (std::vector<kel_eventtype_t>{12}));
  kel__task_detach(&task);
}

TEST_F(TaskTest, NameAndCurrentTime) {
  start(1);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  int tag = 0;
  kel__task_setname(task, "a-rather-long-task-name", &tag);
  // The name is cut to its first 15 characters, without an error.
  EXPECT_STREQ(kel__task_getname(task), "a-rather-long-t");
  EXPECT_EQ(kel__task_gettag(task), &tag);
  struct Arg {
    kel_stdtime_t seen = 0;
    std::atomic<bool> done{false};
  } arg;
  kel_event_t *ev = kel_event_allocate(
      mctx, nullptr, 1,
      [](kel_task_t *t, kel_event_t *e) {
        auto *a = static_cast<Arg *>(e->ev_arg);
        kel__task_getcurrenttime(t, &a->seen);
        a->done = true;
        kel_event_free(&e);
      },
      &arg, sizeof(*ev));
  kel_stdtime_t before;
  kel_stdtime_get(&before);
  kel__task_send(task, &ev);
  ASSERT_TRUE(eventually([&] { return arg.done.load(); }));
  kel_stdtime_t after;
  kel_stdtime_get(&after);
  // The time the task reports may lag the clock read before the send by one unit, which the + 1
  // allows for; it may not be later than the clock read afterwards.
  EXPECT_GE(arg.seen + 1, before);
  EXPECT_LE(arg.seen, after);
  kel__task_detach(&task);
}

// --- embedded events with a destroy callback ---

struct Owner {
  // First member, so that the action and the destroy callback can cast the event pointer back to
  // the Owner around it.
  kel_event_t ev;
  std::atomic<int> sends{0};
  std::atomic<int> destroyed{0};
};

TEST_F(TaskTest, EmbeddedEventIsResentAndDestroyedThroughItsCallback) {
  start(2);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  Owner owner;
  kel_event_init(
      &owner.ev, sizeof(owner.ev), 0, nullptr, KEL_EVENTTYPE(0x4E43, 1),
      [](kel_task_t *t, kel_event_t *e) {
        auto *o = reinterpret_cast<Owner *>(e);
        // Counts before comparing: runs 1 to 49 send the event again and run 50 frees it. Freeing
        // calls the destroy callback, as the event is part of an object on the test's stack.
        if (++o->sends < 50) {
          kel__task_send(t, &e);  // the same event again
        } else {
          kel_event_free(&e);
        }
      },
      &owner, &owner, [](kel_event_t *e) { reinterpret_cast<Owner *>(e)->destroyed++; },
      nullptr);
  kel_event_t *ev = &owner.ev;
  kel__task_send(task, &ev);
  // The owner is a local variable, so the test has to wait for the destroy callback before it can
  // return.
  ASSERT_TRUE(eventually([&] { return owner.destroyed.load() == 1; }));
  EXPECT_EQ(owner.sends.load(), 50);
  kel__task_detach(&task);
}


// --- exclusive mode ---

struct ExclState {
  // True only between a successful begin and the matching end of exclusive mode. Any other action
  // that reads it as true has run when it should have been stopped.
  std::atomic<bool> in_excl{false};
  std::atomic<unsigned int> violations{0};
  std::atomic<unsigned long> others{0};
  std::atomic<unsigned long> ticks{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned int> rounds{0};
  std::atomic<unsigned int> busy_results{0};
  std::atomic<unsigned int> pingers_done{0};
  std::vector<kel_task_t *> pingers;
  kel_timer_t *timer = nullptr;
};

void note_other(ExclState *st) {
  if (st->in_excl.load()) st->violations++;
}

// The event type holds the index of the task the event is at, so one event wanders through the
// pingers without end. Once stop is set, the next run of each event counts it as done and frees it
// instead of passing it on.
void ping_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<ExclState *>(ev->ev_arg);
  note_other(st);
  st->others++;
  if (st->stop.load()) {
    st->pingers_done++;
    kel_event_free(&ev);
    return;
  }
  // On to another task, usually on another worker.
  unsigned int next = unsigned(ev->ev_type + 1) % unsigned(st->pingers.size());
  ev->ev_type = next;
  kel__task_send(st->pingers[next], &ev);
}

void tick_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<ExclState *>(ev->ev_arg);
  note_other(st);
  st->ticks++;
  kel_event_free(&ev);
}

void excl_action(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<ExclState *>(ev->ev_arg);
  ASSERT_EQ(kel__task_beginexclusive(task), KEL_R_SUCCESS);
  // A second begin while the mode is held must report busy and take nothing, so the single end
  // below is enough to leave the mode.
  if (kel__task_beginexclusive(task) == KEL_R_LOCKBUSY) st->busy_results++;
  st->in_excl = true;
  // Compares the counts of pings and ticks across 15 ms of exclusive mode. This also catches an
  // action that ran in between without finding in_excl set.
  unsigned long before = st->others.load() + st->ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  if (st->others.load() + st->ticks.load() != before) st->violations++;
  // Cleared before the mode is left, since other tasks may run as soon as it ends and would
  // otherwise count as violations.
  st->in_excl = false;
  kel__task_endexclusive(task);
  st->rounds++;
  kel_event_free(&ev);
}

TEST_F(TaskTest, ExclusiveModeStopsEveryOtherTaskAndTimer) {
  start(4);
  ExclState st;
  kel_task_t *server = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &server), KEL_R_SUCCESS);
  kel__taskmgr_setexcltask(tm, server);
  kel_task_t *check = nullptr;
  // Hands out a reference of its own to the server task, which is why it is detached again after
  // the comparison.
  ASSERT_EQ(kel__taskmgr_excltask(tm, &check), KEL_R_SUCCESS);
  EXPECT_EQ(check, server);
  kel__task_detach(&check);
  for (int i = 0; i < 16; i++) {
    kel_task_t *t = nullptr;
    ASSERT_EQ(kel__task_create(tm, 0, &t), KEL_R_SUCCESS);
    st.pingers.push_back(t);
  }
  // A ticker on a task bound to the server's worker and one elsewhere.
  kel_timermgr_t *timermgr = nullptr;
  ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
  kel_interval_t ms;
  // Zero seconds and 1000000 nanoseconds, a tick every millisecond. Each 15 ms exclusive round is
  // thus long enough for a timer that was not stopped to be noticed.
  kel_interval_set(&ms, 0, 1000000);
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_ticker, nullptr, &ms, st.pingers[0],
                              tick_action, &st, &st.timer),
            KEL_R_SUCCESS);
  kel_timer_t *timer2 = nullptr;
  ASSERT_EQ(kel__timer_create(timermgr, kel_timertype_ticker, nullptr, &ms, st.pingers[1],
                              tick_action, &st, &timer2),
            KEL_R_SUCCESS);
  for (unsigned int i = 0; i < 8; i++) {
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, i, ping_action, &st, sizeof(*ev));
    kel__task_send(st.pingers[i], &ev);
  }
  // Exclusive mode is tried only once pings and ticks are flowing; on a quiet manager the rounds
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return st.others.load() > 1000 && st.ticks.load() > 5; }));
  for (int i = 0; i < 10; i++) {
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, excl_action, &st, sizeof(*ev));
    kel__task_send(server, &ev);
  }
  ASSERT_TRUE(eventually([&] { return st.rounds.load() == 10; }));
  EXPECT_EQ(st.violations.load(), 0u);
  EXPECT_EQ(st.busy_results.load(), 10u);
  // Work resumed after each round.
  unsigned long others = st.others.load();
  ASSERT_TRUE(eventually([&] { return st.others.load() > others + 100; }));
  st.stop = true;
  // All 8 events must be retired before the tasks are detached, because ping_action sends through
  // st.pingers and the detach loop changes its entries.
  ASSERT_TRUE(eventually([&] { return st.pingers_done.load() == 8; }));
  kel__timer_detach(&st.timer);
  kel__timer_detach(&timer2);
  kel__timermgr_destroy(&timermgr);
  for (kel_task_t *&t : st.pingers) kel__task_detach(&t);
  kel__task_detach(&server);
}

// The daemon's stop: destroying the manager runs the server task's
// shutdown, which takes exclusive mode (nested attempts get busy).
TEST_F(TaskTest, ShutdownHandlersTakeExclusiveModeWhileTheManagerIsDestroyed) {
  start(3);
  struct Arg {
    // Both start as unset, so a handler that never ran cannot pass for one that got the expected
    // results.
    kel_result_t first = KEL_R_UNSET, nested = KEL_R_UNSET;
    std::atomic<unsigned int> others_done{0};
  } arg;
  kel_task_t *server = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &server), KEL_R_SUCCESS);
  kel__taskmgr_setexcltask(tm, server);
  ASSERT_EQ(kel__task_onshutdown(
                server,
                [](kel_task_t *t, kel_event_t *ev) {
                  auto *a = static_cast<Arg *>(ev->ev_arg);
                  a->first = kel__task_beginexclusive(t);
                  a->nested = kel__task_beginexclusive(t);
                  // The mode is ended only if the first begin took it. The nested begin is
                  // expected to fail and needs no end.
                  if (a->first == KEL_R_SUCCESS) kel__task_endexclusive(t);
                  kel__task_detach(&t);
                  kel_event_free(&ev);
                },
                &arg),
            KEL_R_SUCCESS);
  std::vector<kel_task_t *> others(6);
  for (kel_task_t *&t : others) {
    ASSERT_EQ(kel__task_create(tm, 0, &t), KEL_R_SUCCESS);
    kel_task_t *ref = t;
    ASSERT_EQ(kel__task_onshutdown(ref,
                                   [](kel_task_t *self, kel_event_t *ev) {
                                     static_cast<Arg *>(ev->ev_arg)->others_done++;
                                     kel__task_detach(&self);
                                     kel_event_free(&ev);
                                   },
                                   &arg),
              KEL_R_SUCCESS);
  }
  kel__taskmgr_destroy(&tm);
  // The results are plain fields without a lock. They can be read here because the destroy returns
  // only after the shutdown handlers have run.
  EXPECT_EQ(arg.first, KEL_R_SUCCESS);
  EXPECT_EQ(arg.nested, KEL_R_LOCKBUSY);
  EXPECT_EQ(arg.others_done.load(), 6u);
}

// --- privileged mode ---

struct PrivState {
  std::atomic<bool> go{false};
  // One counter numbers the runs of both kinds of task, so comparing two numbers tells which run
  // came first.
  std::atomic<unsigned int> seq{0};
  std::atomic<unsigned int> last_priv{0};
  std::atomic<unsigned int> first_normal{0};
  std::atomic<unsigned int> normal_done{0};
  std::atomic<unsigned int> priv_done{0};
  kel_mem_t *mctx = nullptr;
};

// The first run holds its worker until go is set. The event is then sent again for types 0 to 200,
// which makes 201 runs, each leaving its number in last_priv. Between two of them the task has to
// be scheduled anew, and a normal task must not slip in there.
void priv_action(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<PrivState *>(ev->ev_arg);
  while (!st->go.load()) std::this_thread::yield();
  st->last_priv = ++st->seq;
  if (ev->ev_type < 200) {
    ev->ev_type++;
    kel__task_send(task, &ev);
    return;
  }
  st->priv_done++;
  kel_event_free(&ev);
}

void normal_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<PrivState *>(ev->ev_arg);
  unsigned int n = ++st->seq;
  unsigned int zero = 0;
  // Succeeds only while the field is 0, so it keeps the number of the first normal run; numbers
  // start at 1 because seq is raised before it is read.
  st->first_normal.compare_exchange_strong(zero, n);
  st->normal_done++;
  kel_event_free(&ev);
}

class PrivilegeTest : public Fixture, public ::testing::WithParamInterface<unsigned int> {};

// Normal tasks wait while privileged work is pending, on the same worker
// (param 0) or another one (1); then the manager returns to normal.
TEST_P(PrivilegeTest, OnlyPrivilegedTasksRunUntilTheirWorkIsDone) {
  start(2);
  PrivState st;
  kel_task_t *priv = nullptr, *normal = nullptr;
  ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &priv), KEL_R_SUCCESS);
  ASSERT_EQ(kel__task_create_bound(tm, 0, GetParam(), &normal), KEL_R_SUCCESS);
  kel__task_setprivilege(priv, true);
  EXPECT_TRUE(kel__task_privilege(priv));
  EXPECT_FALSE(kel__task_privilege(normal));
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, 0, priv_action, &st, sizeof(*ev));
  kel__task_send(priv, &ev);  // holds its worker until go
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The mode is switched only after the privileged event has been sent, so there is privileged
  // work for it to wait on. Nobody switches it back: the manager has to return to normal by
  // itself, as checked at the end.
  kel__taskmgr_setmode(tm, kel_taskmgrmode_privileged);
  EXPECT_EQ(kel__taskmgr_mode(tm), kel_taskmgrmode_privileged);
  for (int i = 0; i < 20; i++) {
    ev = kel_event_allocate(mctx, nullptr, 0, normal_action, &st, sizeof(*ev));
    kel__task_send(normal, &ev);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With the normal task on worker 1, that worker is free and only the mode holds the events back.
  // On worker 0 they could not run yet in any case, so there the numbers compared below decide.
  EXPECT_EQ(st.normal_done.load(), 0u);
  st.go = true;
  ASSERT_TRUE(eventually([&] { return st.normal_done.load() == 20; }));
  EXPECT_EQ(st.priv_done.load(), 1u);
  EXPECT_GT(st.first_normal.load(), st.last_priv.load());
  EXPECT_EQ(kel__taskmgr_mode(tm), kel_taskmgrmode_normal);
  kel__task_detach(&priv);
  kel__task_detach(&normal);
}

INSTANTIATE_TEST_SUITE_P(Workers, PrivilegeTest, ::testing::Values(0u, 1u));

// --- the loop interface ---

struct IoState {
  kel_loopio_t io;
  kel_taskmgr_t *tm = nullptr;
  int fd = -1;
  std::atomic<unsigned int> calls{0};
  // Starts at -2 because -1 is already the answer for a thread that is not a worker.
  std::atomic<int> on_worker{-2};
  std::atomic<bool> deleted{false};
  std::atomic<unsigned int> after_delete{0};
  kel_event_t delcall;
  kel_event_t inlinecall;
  std::atomic<bool> in_event{false};
  std::atomic<int> inline_seen{-1};
};

TEST_F(TaskTest, LoopHandlersAndPostedCallsRunOnTheirWorker) {
  start(3);
  IoState st;
  st.tm = tm;
  st.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(st.fd, 0);
  st.io.arg = &st;
  st.io.cb = [](kel_loopio_t *io, std::uint32_t events) {
    auto *s = static_cast<IoState *>(io->arg);
    // The flag is set on the same worker right after the registration is removed, so a handler
    // call that finds it set came after the removal.
    if (s->deleted.load()) s->after_delete++;
    s->on_worker = kel__loop_current(s->tm);
    EXPECT_NE(events & EPOLLIN, 0u);
    // Level triggered and not read: it keeps firing until deleted.
    s->calls++;
  };
  ASSERT_EQ(kel__loop_add(tm, 2, st.fd, EPOLLIN, &st.io), KEL_R_SUCCESS);
  std::uint64_t one = 1;
  ASSERT_EQ(write(st.fd, &one, sizeof(one)), ssize_t(sizeof(one)));
  // Nobody reads the eventfd after this one write, so a level-triggered registration reports it
  // again and again; more than 3 calls show that.
  ASSERT_TRUE(eventually([&] { return st.calls.load() > 3; }));
  EXPECT_EQ(st.on_worker.load(), 2);
  kel_event_init(&st.delcall, sizeof(st.delcall), 0, nullptr, 0,
                 [](kel_task_t *task, kel_event_t *ev) {
                   EXPECT_EQ(task, nullptr);
                   auto *s = static_cast<IoState *>(ev->ev_arg);
                   EXPECT_EQ(kel__loop_current(s->tm), 2);
                   kel__loop_del(s->tm, &s->io);
                   s->deleted = true;
                 },
                 &st, nullptr, nullptr, nullptr);
  // The removal is posted to worker 2 because the registration belongs to that worker's loop.
  // While the call runs there, the handler cannot be running too. A posted call belongs to no task
  // and gets a null task pointer.
  kel__loop_post(tm, 2, &st.delcall);
  ASSERT_TRUE(eventually([&] { return st.deleted.load(); }));
  // The descriptor is still readable, so a registration that survived would fire within this pause
  // and be counted in after_delete. Only then is the descriptor closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(st.after_delete.load(), 0u);
  close(st.fd);

  // A call posted from the worker itself runs after the current event.
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create_bound(tm, 0, 1, &task), KEL_R_SUCCESS);
  kel_event_init(&st.inlinecall, sizeof(st.inlinecall), 0, nullptr, 0,
                 [](kel_task_t *, kel_event_t *ev) {
                   auto *s = static_cast<IoState *>(ev->ev_arg);
                   s->inline_seen = s->in_event.load() ? 1 : 0;
                 },
                 &st, nullptr, nullptr, nullptr);
  kel_event_t *ev = kel_event_allocate(
      mctx, nullptr, 1,
      [](kel_task_t *t, kel_event_t *e) {
        auto *s = static_cast<IoState *>(e->ev_arg);
        s->in_event = true;
        // Posting to the worker's own loop has to queue the call. If it ran on the spot, it would
        // still see in_event true and store 1; the expected value is 0.
        kel__loop_post(s->tm, unsigned(kel__task_worker(t)), &s->inlinecall);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s->in_event = false;
        kel_event_free(&e);
      },
      &st, sizeof(*ev));
  kel__task_send(task, &ev);
  ASSERT_TRUE(eventually([&] { return st.inline_seen.load() != -1; }));
  EXPECT_EQ(st.inline_seen.load(), 0);

  std::atomic<int> async_worker{-2};
  struct A {
    std::atomic<int> *out;
    kel_taskmgr_t *tm;
  } a{&async_worker, tm};
  kel__loop_async(
      tm, 0,
      [](void *arg) {
        auto *x = static_cast<A *>(arg);
        x->out->store(kel__loop_current(x->tm));
      },
      &a);
  // The call works on `a` and async_worker, both on this frame, so the test must not return before
  // it has run.
  ASSERT_TRUE(eventually([&] { return async_worker.load() != -2; }));
  EXPECT_EQ(async_worker.load(), 0);
  kel__task_detach(&task);
}

// --- remote sends racing the task's end ---

// Another thread sends to a task and lets go of its reference while the
// task's worker is busy; the worker then drops the last reference.  The
// event still sits in the worker's inbox: it must run, before the
// on-shutdown events, and the task must not be freed under it.
struct LateState {
  std::atomic<bool> running{false};
  std::atomic<bool> sent{false};
  kel_task_t *held = nullptr;  // the reference dropped on the worker
  std::mutex lock;
  std::vector<int> log;  // 1 the late event, -1 shutdown
};

void late_action(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<LateState *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(st->lock);
    st->log.push_back(1);
  }
  kel_event_free(&ev);
}

void late_shutdown(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<LateState *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(st->lock);
    st->log.push_back(-1);
  }
  kel_event_free(&ev);
}

// Runs on the target's worker: waits for the remote send, then drops the
// last reference.
void drop_after_send(kel_task_t *, kel_event_t *ev) {
  // Setting `running` tells the test that the worker is now held here. The late event is then sent
  // while the worker cannot look at its inbox, so it is still waiting there when the detach below
  // drops the last reference.
  auto *st = static_cast<LateState *>(ev->ev_arg);
  st->running = true;
  EXPECT_TRUE(eventually([&] { return st->sent.load(); }, 5000));
  kel__task_detach(&st->held);
  kel_event_free(&ev);
}

TEST_F(TaskTest, RemoteSendBeforeTheLastDetachOnTheWorkerIsDelivered) {
  start(2);
  // Who drops the last reference: another task of the same worker, or an
  // event of the target itself (the task then ends when its turn does);
  // and whether the task has an on-shutdown handler (without one it would
  // be freed at once).
  struct Case {
    bool from_self;
    bool handler;
  };
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.from_self ? "own event" : "neighbour") +
                 (c.handler ? ", handler" : ", no handler"));
    for (int round = 0; round < 25; round++) {
      LateState st;
      kel_task_t *target = nullptr;
      kel_task_t *neighbour = nullptr;
      ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &target), KEL_R_SUCCESS);
      ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &neighbour), KEL_R_SUCCESS);
      if (c.handler) {
        ASSERT_EQ(kel__task_onshutdown(target, late_shutdown, &st), KEL_R_SUCCESS);
      }
      // A second reference, for the worker to drop. The test gives up its own in the combined send
      // and detach, which makes this one the last.
      kel__task_attach(target, &st.held);
      kel_event_t *drop =
          kel_event_allocate(mctx, nullptr, 1, drop_after_send, &st, sizeof(kel_event_t));
      kel__task_send(c.from_self ? target : neighbour, &drop);
      ASSERT_TRUE(eventually([&] { return st.running.load(); }));
      kel_event_t *late =
          kel_event_allocate(mctx, nullptr, 2, late_action, &st, sizeof(kel_event_t));
      kel__task_sendanddetach(&target, &late);
      // Set only after the test's reference is gone. Set any earlier, the worker's detach might
      // not be the last one and the case would not be tested.
      st.sent = true;
      std::vector<int> want{1};
      if (c.handler) want.push_back(-1);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(st.lock);
        return st.log.size() >= want.size();
      }));
      kel__task_detach(&neighbour);  // after the target's end has been seen
      // A moment for a surplus entry to appear, such as a second shutdown, since the wait above is
      // already content with enough entries.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> g(st.lock);
      EXPECT_EQ(st.log, want) << "round " << round;
    }
  }
}

// Several threads send to tasks and drop their references while each
// task's worker, busy in one long event, drops the last reference of the
// tasks whose senders are done: those events all wait in the inbox.
struct ChurnState {
  static constexpr unsigned int kTasks = 200;
  static constexpr unsigned int kSenders = 3;
  std::atomic<unsigned int> delivered{0};
  // Counts, for each task, the senders that have sent their event and dropped their reference.
  std::atomic<unsigned int> sent[kTasks] = {};
  kel_task_t *held[kTasks] = {};
};

struct ChurnDrop {
  kel_event_t ev;
  ChurnState *st;
  // Task i is bound to worker i % 2, so starting at the dropper's own worker number with a step of
  // 2 covers just the tasks of that worker.
  unsigned int first;  // every second task from here
};

void churn_event(kel_task_t *, kel_event_t *ev) {
  static_cast<ChurnState *>(ev->ev_arg)->delivered++;
  kel_event_free(&ev);
}

// Stays in one event while it goes through its tasks, so the worker cannot empty its inbox in
// between. The event is not freed here: it is part of an array on the test's frame and has no
// destroy callback.
void churn_drop(kel_task_t *, kel_event_t *ev) {
  auto *d = reinterpret_cast<ChurnDrop *>(ev);
  ChurnState *st = d->st;
  for (unsigned int i = d->first; i < ChurnState::kTasks; i += 2) {
    EXPECT_TRUE(eventually([&] { return st->sent[i].load() == ChurnState::kSenders; }, 5000));
    kel__task_detach(&st->held[i]);
  }
}

TEST_F(TaskTest, TasksEndingWhileOtherThreadsSendAndDetachLoseNoEvent) {
  start(2);
  ChurnState st;
  constexpr unsigned int kTasks = ChurnState::kTasks;
  constexpr unsigned int kSenders = ChurnState::kSenders;
  // Each sender needs a reference of its own on every task, because the combined send and detach
  // uses one up.
  std::vector<std::vector<kel_task_t *>> refs(kSenders, std::vector<kel_task_t *>(kTasks));
  for (unsigned int i = 0; i < kTasks; i++) {
    ASSERT_EQ(kel__task_create_bound(tm, 0, i % 2, &st.held[i]), KEL_R_SUCCESS);
    for (unsigned int s = 0; s < kSenders; s++) {
      refs[s][i] = nullptr;
      kel__task_attach(st.held[i], &refs[s][i]);
    }
  }
  ChurnDrop drops[2];
  kel_task_t *droppers[2] = {nullptr, nullptr};
  for (unsigned int w = 0; w < 2; w++) {
    ASSERT_EQ(kel__task_create_bound(tm, 0, w, &droppers[w]), KEL_R_SUCCESS);
    kel_event_init(&drops[w].ev, sizeof(drops[w].ev), 0, nullptr, 1, churn_drop, nullptr,
                   nullptr, nullptr, nullptr);
    drops[w].st = &st;
    drops[w].first = w;
    kel_event_t *ev = &drops[w].ev;
    kel__task_send(droppers[w], &ev);
  }
  std::vector<std::thread> senders;
  for (unsigned int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      for (unsigned int i = 0; i < kTasks; i++) {
        kel_event_t *ev =
            kel_event_allocate(mctx, nullptr, 1, churn_event, &st, sizeof(kel_event_t));
        kel__task_sendanddetach(&refs[s][i], &ev);
        // Raised after the sender's reference is gone. When the dropper reads 3, its own reference
        // is the only one left and its detach ends the task.
        st.sent[i]++;
      }
    });
  }
  for (std::thread &t : senders) t.join();
  // 200 tasks with 3 senders each make 600 events; fewer would mean that some were lost with their
  // task.
  EXPECT_TRUE(eventually([&] { return st.delivered.load() == kTasks * kSenders; }));
  EXPECT_EQ(st.delivered.load(), kTasks * kSenders);
  for (kel_task_t *&d : droppers) kel__task_detach(&d);
  kel__taskmgr_destroy(&tm);  // the drop events live on this frame
}

// A local send inside an event that finds the inbox non-empty moves the
// posted calls found there to the worker's call list; the worker must run
// them before it sleeps.
struct CallState {
  kel_mem_t *mctx = nullptr;
  kel_event_t call;
  std::atomic<bool> running{false};
  std::atomic<bool> posted{false};
  std::atomic<bool> called{false};
};

// Tells the test that the event is running and waits until a call has been posted to this worker
// from outside. The send to its own task then meets that call in the inbox, which is the situation
// under test.
void send_after_post(kel_task_t *task, kel_event_t *ev) {
  auto *st = static_cast<CallState *>(ev->ev_arg);
  st->running = true;
  EXPECT_TRUE(eventually([&] { return st->posted.load(); }, 5000));
  kel_event_t *next = kel_event_allocate(st->mctx, nullptr, 2,
                                         [](kel_task_t *, kel_event_t *e) { kel_event_free(&e); },
                                         nullptr, sizeof(kel_event_t));
  kel__task_send(task, &next);
  kel_event_free(&ev);
}

TEST_F(TaskTest, PostedCallsMovedAsideByALocalSendRunBeforeTheWorkerSleeps) {
  start(1);
  CallState st;
  st.mctx = mctx;
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  for (int round = 0; round < 20; round++) {
    st.running = false;
    st.posted = false;
    st.called = false;
    kel_event_init(&st.call, sizeof(st.call), 0, nullptr, 0,
                   [](kel_task_t *, kel_event_t *ev) {
                     static_cast<CallState *>(ev->ev_arg)->called = true;
                   },
                   &st, nullptr, nullptr, nullptr);
    kel_event_t *ev =
        kel_event_allocate(mctx, nullptr, 1, send_after_post, &st, sizeof(kel_event_t));
    kel__task_send(task, &ev);
    ASSERT_TRUE(eventually([&] { return st.running.load(); }));
    kel__loop_post(tm, 0, &st.call);
    st.posted = true;
    // Nothing else would wake the worker: no timer, no I/O.
    bool ok = eventually([&] { return st.called.load(); }, 2000);
    EXPECT_TRUE(ok) << "round " << round;
    // After a miss the call may still be queued, so another round must not initialize the same
    // event again.
    if (!ok) break;
  }
  kel__task_detach(&task);
  kel__taskmgr_destroy(&tm);  // runs a stranded call while `st` lives
}

// A worker takes posted calls without waiting on its epoll set, but a
// call that keeps posting itself must not keep I/O from the worker.
struct RepostState {
  kel_taskmgr_t *tm = nullptr;
  kel_loopio_t io;
  int fd = -1;
  kel_event_t call;
  std::atomic<bool> io_seen{false};
  std::atomic<unsigned int> calls{0};
  // Set by the run that posts no further one: after it, no run of the
  // call is queued or running, and the event may be used again.
  std::atomic<bool> stopped{false};
  static constexpr unsigned int CAP = 1000000;  // far past any fair share
};

TEST_F(TaskTest, ACallThatKeepsPostingItselfLeavesRoomForIo) {
  start(1);
  RepostState st;
  st.tm = tm;
  st.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(st.fd, 0);
  st.io.arg = &st;
  // Reading the eventfd resets its count, so the level-triggered registration does not fire again
  // for the same write.
  st.io.cb = [](kel_loopio_t *io, std::uint32_t) {
    auto *s = static_cast<RepostState *>(io->arg);
    std::uint64_t v;
    (void)!read(s->fd, &v, sizeof(v));
    s->io_seen = true;
  };
  ASSERT_EQ(kel__loop_add(tm, 0, st.fd, EPOLLIN, &st.io), KEL_R_SUCCESS);
  kel_event_init(&st.call, sizeof(st.call), 0, nullptr, 0,
                 [](kel_task_t *, kel_event_t *ev) {
                   auto *s = static_cast<RepostState *>(ev->ev_arg);
                   // The chain ends once the I/O has been seen. If it never is, the cap ends it,
                   // so a failing test does not leave the worker posting for ever.
                   if (s->io_seen.load() || ++s->calls >= RepostState::CAP) {
                     s->stopped = true;
                     return;
                   }
                   kel__loop_post(s->tm, 0, &s->call);
                 },
                 &st, nullptr, nullptr, nullptr);
  kel__loop_post(tm, 0, &st.call);
  // The call has to be circulating before the descriptor becomes readable, or the I/O would have
  // nothing to compete with.
  ASSERT_TRUE(eventually([&] { return st.calls.load() > 100; }));
  std::uint64_t one = 1;
  ASSERT_EQ(write(st.fd, &one, sizeof(one)), ssize_t(sizeof(one)));
  ASSERT_TRUE(eventually([&] { return st.io_seen.load() || st.calls.load() >= RepostState::CAP; }));
  EXPECT_TRUE(st.io_seen.load());
  EXPECT_LT(st.calls.load(), RepostState::CAP);
  // The same event is initialized again for the removal below, which must wait until no run of the
  // old call is queued.
  ASSERT_TRUE(eventually([&] { return st.stopped.load(); }));
  kel_event_init(&st.call, sizeof(st.call), 0, nullptr, 0,
                 [](kel_task_t *, kel_event_t *ev) {
                   auto *s = static_cast<RepostState *>(ev->ev_arg);
                   kel__loop_del(s->tm, &s->io);
                   // Doubles as the signal that the removal is done. It works because calls was
                   // above 100 before and the posting has stopped, so only this line can make it
                   // 0.
                   s->calls = 0;
                 },
                 &st, nullptr, nullptr, nullptr);
  kel__loop_post(tm, 0, &st.call);
  ASSERT_TRUE(eventually([&] { return st.calls.load() == 0; }));
  close(st.fd);
}

// Workers with nothing to do sleep: their spin before sleeping is bounded,
// so an idle manager costs no CPU to speak of (a spinning worker would
// take most of a core over the measured time).
TEST_F(TaskTest, IdleWorkersDoNotKeepSpinning) {
  start(4);
  // Some work first, so the spin budgets have something to go by.
  std::atomic<unsigned int> done{0};
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  for (int i = 0; i < 100; i++) {
    kel_event_t *ev = kel_event_allocate(
        mctx, nullptr, 1,
        [](kel_task_t *, kel_event_t *e) {
          static_cast<std::atomic<unsigned int> *>(e->ev_arg)->fetch_add(1);
          kel_event_free(&e);
        },
        &done, sizeof(kel_event_t));
    kel__task_send(task, &ev);
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 100; }));
  // Lets the workers finish and go to sleep, so that the tail of the work is not counted as idle
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Adds user and system time of the whole process, in milliseconds. All four workers count, so
  // the limit of 100 ms in 500 ms allows them together a fifth of one core.
  auto cpu_ms = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  };
  double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double used = cpu_ms() - before;
  EXPECT_LT(used, 100.0) << "ms of CPU in 500 ms idle";
  kel__task_detach(&task);
}

// Calls a worker still owed when it stopped run on the destroying thread;
// they may take their registrations off that worker's loop.
struct OwedState {
  kel_taskmgr_t *tm = nullptr;
  kel_task_t *task = nullptr;
  kel_loopio_t io;
  int fd = -1;
  kel_event_t relay;   // on worker 0, after the last task is gone
  kel_event_t remove;  // to worker 1, which has stopped by then
  std::atomic<bool> removed{false};
};

// First link of a chain that runs during the destroy: this handler posts `relay` to worker 0 and
// drops the last reference to the task, then `relay` posts `remove` to worker 1. The post comes
// first, while the task still keeps the manager from finishing.
void owed_shutdown(kel_task_t *, kel_event_t *ev) {
  auto *st = static_cast<OwedState *>(ev->ev_arg);
  kel__loop_post(st->tm, 0, &st->relay);
  kel__task_detach(&st->task);  // the task ends during the destroy
  kel_event_free(&ev);
}

TEST_F(TaskTest, CallsOwedByStoppedWorkersMayRemoveTheirRegistrations) {
  start(2);
  OwedState st;
  st.tm = tm;
  st.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(st.fd, 0);
  st.io.arg = &st;
  st.io.cb = [](kel_loopio_t *, std::uint32_t) {};
  // Registered on worker 1, where no task is bound, so that worker can stop while worker 0 is
  // still busy with the relay.
  ASSERT_EQ(kel__loop_add(tm, 1, st.fd, EPOLLIN, &st.io), KEL_R_SUCCESS);
  kel_event_init(&st.remove, sizeof(st.remove), 0, nullptr, 0,
                 [](kel_task_t *, kel_event_t *ev) {
                   auto *s = static_cast<OwedState *>(ev->ev_arg);
                   kel__loop_del(s->tm, &s->io);
                   s->removed = true;
                 },
                 &st, nullptr, nullptr, nullptr);
  kel_event_init(&st.relay, sizeof(st.relay), 0, nullptr, 0,
                 [](kel_task_t *, kel_event_t *ev) {
                   auto *s = static_cast<OwedState *>(ev->ev_arg);
                   // Give worker 1 time to see the stop and leave its loop.
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   kel__loop_post(s->tm, 1, &s->remove);
                 },
                 &st, nullptr, nullptr, nullptr);
  ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &st.task), KEL_R_SUCCESS);
  ASSERT_EQ(kel__task_onshutdown(st.task, owed_shutdown, &st), KEL_R_SUCCESS);
  kel__taskmgr_destroy(&tm);
  // Read without waiting: the call has to run before the destroy returns, even though its worker
  // has left its loop. Removing the registration also sets its descriptor field to -1, but the
  // descriptor itself stays open for the test to close.
  EXPECT_TRUE(st.removed.load());
  EXPECT_EQ(st.io.fd, -1);
  close(st.fd);
}

// --- statistics ---

TEST_F(TaskTest, RenderXmlListsThreadModelAndTasks) {
  start(2, 7);
  kel_task_t *task = nullptr;
  // A quantum of 0 takes the manager's default, so the 7 given to start is expected twice in the
  // output, as the default and for this task.
  ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  kel__task_setname(task, "statchannel", nullptr);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr writer = xmlNewTextWriterMemory(buf, 0);
  ASSERT_GE(xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr), 0);
  ASSERT_GE(xmlTextWriterStartElement(writer, BAD_CAST "taskmgr"), 0);
  ASSERT_EQ(kel_taskmgr_renderxml(tm, writer), 0);
  ASSERT_GE(xmlTextWriterEndElement(writer), 0);
  ASSERT_GE(xmlTextWriterEndDocument(writer), 0);
  // Freeing the writer flushes what it still holds into the buffer, so this has to come before the
  // text is read; the text is then copied before the buffer is freed.
  xmlFreeTextWriter(writer);
  std::string xml(reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlBufferFree(buf);
  // Compares fragments rather than the whole document, because the task's id and the number of
  // running tasks are not fixed by the test.
  for (const char *want :
       {"<taskmgr><thread-model><type>threaded</type><worker-threads>2</worker-threads>"
        "<default-quantum>7</default-quantum><tasks-running>",
        "<tasks><task><id>", "<name>statchannel</name><references>1</references>"
                             "<state>idle</state><quantum>7</quantum></task></tasks>"}) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }
  kel__task_detach(&task);
}

}  // namespace
