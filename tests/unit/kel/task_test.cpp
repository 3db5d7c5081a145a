// Tasks and the task manager: ordering, cross-worker sends, shutdown,
// destroy, exclusive and privileged mode, the loop interface.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xmlwriter.h>

#include <kel/event.h>
#include <kel/internal/loop.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

namespace {

// Waits (bounded) for a condition that other threads make true.
template <typename F>
bool eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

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
  kel_event_t ev;
  unsigned int seq;
  unsigned int producer;
};

struct OrderState {
  std::vector<unsigned int> next;  // per producer, next expected seq
  std::atomic<unsigned int> received{0};
  std::atomic<unsigned int> errors{0};
  std::atomic<kel_task_t *> task{nullptr};
  std::atomic<unsigned int> concurrent{0};
};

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
        se->seq = i;
        se->producer = p;
        kel__task_send(task, &ev);
        EXPECT_EQ(ev, nullptr);
      }
    });
  }
  for (auto &t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return st.received.load() == producers * per; }));
  EXPECT_EQ(st.errors.load(), 0u);
  kel__task_detach(&task);
}

// --- many tasks sending to each other ---

struct Ring {
  std::vector<kel_task_t *> tasks;
  std::atomic<unsigned long> hops{0};
  std::atomic<unsigned int> finished{0};
  std::atomic<unsigned int> wrong_worker{0};
  kel_taskmgr_t *tm = nullptr;
};

struct HopEvent {
  kel_event_t ev;
  Ring *ring;
  unsigned int at;
  unsigned int left;
};

void hop_action(kel_task_t *task, kel_event_t *ev) {
  auto *h = reinterpret_cast<HopEvent *>(ev);
  Ring *r = h->ring;
  if (kel__loop_current(r->tm) != kel__task_worker(task)) r->wrong_worker++;
  r->hops++;
  if (h->left == 0) {
    r->finished++;
    kel_event_free(&ev);
    return;
  }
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
  EXPECT_EQ(ring.hops.load(), (unsigned long)nevents * (hops + 1));
  EXPECT_EQ(ring.wrong_worker.load(), 0u);
  for (kel_task_t *&t : ring.tasks) kel__task_detach(&t);
}

TEST_F(TaskTest, BoundTasksRunOnTheirWorker) {
  start(3);
  for (unsigned int w = 0; w < 6; w++) {
    kel_task_t *t = nullptr;
    ASSERT_EQ(kel__task_create_bound(tm, 0, w, &t), KEL_R_SUCCESS);
    EXPECT_EQ(kel__task_worker(t), int(w % 3));
    kel__task_detach(&t);
  }
  EXPECT_EQ(kel__taskmgr_nworkers(tm), 3u);
  EXPECT_EQ(kel__loop_current(tm), -1);
}

}  // namespace
