// Event core micro-benchmarks: cost per event of local sends, cross-worker
// round trips, fan-in from other threads, and timer resets.  Prints
// nanoseconds per operation; nothing is asserted.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

namespace {

using Clock = std::chrono::steady_clock;

// The event header has to stay the first member, because the handler casts the kel_event_t pointer
// it gets back to a Bounce. One such event goes round for the whole run, so only one handler at a
// time works on `left`, which can be a plain integer.
struct Bounce {
  kel_event_t ev;
  kel_task_t *peer[2];
  unsigned long left;
  std::atomic<bool> *done;
};

// Each run takes one off `left` and passes the same event to the other task. With left = 3, a
// leaves 2 and sends to b, b leaves 1 and sends to a, and a reaches 0 and sets the flag: three
// sends in all, counting the first one from run_bounce.
void bounce(kel_task_t *task, kel_event_t *ev) {
  auto *b = reinterpret_cast<Bounce *>(ev);
  if (--b->left == 0) {
    // The event and the flag live on run_bounce's stack, and that function may return as soon as
    // it sees the flag, so nothing here may touch them after this store.
    b->done->store(true, std::memory_order_release);
    return;
  }
  kel_task_t *to = b->peer[0] == task ? b->peer[1] : b->peer[0];
  kel__task_send(to, &ev);
}

// Equal w0 and w1 bind both tasks to one worker, different ones force each hop across workers.
double run_bounce(kel_taskmgr_t *tm, unsigned int w0, unsigned int w1, unsigned long n) {
  kel_task_t *a = nullptr, *b = nullptr;
  kel__task_create_bound(tm, 0, w0, &a);
  kel__task_create_bound(tm, 0, w1, &b);
  std::atomic<bool> done{false};
  Bounce ev;
  kel_event_init(&ev.ev, sizeof(ev), 0, nullptr, 1, bounce, nullptr, nullptr, nullptr,
                 nullptr);
  ev.peer[0] = a;
  ev.peer[1] = b;
  ev.left = n;
  ev.done = &done;
  kel_event_t *e = &ev.ev;
  auto start = Clock::now();
  kel__task_send(a, &e);
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  kel__task_detach(&a);
  kel__task_detach(&b);
  return ns / double(n);
}

// As in Bounce, `ev` must come first for the cast in the handler.
struct Count {
  kel_event_t ev;
  std::atomic<unsigned long> *count;
};

void counted(kel_task_t *, kel_event_t *ev) {
  reinterpret_cast<Count *>(ev)->count->fetch_add(1, std::memory_order_relaxed);
}

double run_fanin(kel_taskmgr_t *tm, unsigned int producers, unsigned long per) {
  kel_task_t *t = nullptr;
  kel__task_create_bound(tm, 0, 0, &t);
  std::atomic<unsigned long> count{0};
  // All events are allocated before the clock starts and the vectors never grow afterwards, so the
  // addresses handed to the task stay valid until the function returns.
  std::vector<std::vector<Count>> evs(producers, std::vector<Count>(per));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned int p = 0; p < producers; p++) {
    threads.emplace_back([&, p] {
      for (Count &c : evs[p]) {
        kel_event_init(&c.ev, sizeof(c), 0, nullptr, 1, counted, nullptr, nullptr, nullptr,
                       nullptr);
        // The counter must be set before the send, since the handler may run at once on another
        // thread.
        c.count = &count;
        kel_event_t *e = &c.ev;
        kel__task_send(t, &e);
      }
    });
  }
  // Joining only proves that everything was sent. The wait for the full count that follows keeps
  // `evs` and `count` alive until the last handler has counted.
  for (auto &th : threads) th.join();
  while (count.load() != producers * per) std::this_thread::yield();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  kel__task_detach(&t);
  return ns / double(producers * per);
}

struct TimerRun {
  kel_timer_t *timer;
  unsigned long n;
  double ns;
  std::atomic<bool> done{false};
};

// Runs as an event of the timer's own task and does all resets in one handler call, so the figure
// holds no sends between resets.
void timer_resets(kel_task_t *, kel_event_t *ev) {
  auto *r = static_cast<TimerRun *>(ev->ev_arg);
  kel_interval_t i;
  kel_interval_set(&i, 30, 0);
  auto start = Clock::now();
  for (unsigned long k = 0; k < r->n; k++) {
    kel__timer_reset(r->timer, kel_timertype_once, nullptr, &i, false);
  }
  // Must be written before `done` is set: main prints `ns` once it sees the flag.
  r->ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
          double(r->n);
  r->done = true;
  kel_event_free(&ev);
}

}  // namespace

int main() {
  kel_mem_t *mctx = nullptr;
  kel__mem_create(&mctx);
  kel_taskmgr_t *tm = nullptr;
  if (kel__taskmgr_create(mctx, 4, 0, &tm) != KEL_R_SUCCESS) return 1;

  std::printf("local send, same task pair on one worker: %6.1f ns/event\n",
              run_bounce(tm, 0, 0, 10000000));
  std::printf("cross-worker send (two workers):          %6.1f ns/event\n",
              run_bounce(tm, 0, 1, 1000000));
  std::printf("fan-in, 3 threads to one task:            %6.1f ns/event\n",
              run_fanin(tm, 3, 1000000));

  kel_timermgr_t *timermgr = nullptr;
  kel__timermgr_create(mctx, &timermgr);
  kel_task_t *t = nullptr;
  kel__task_create(tm, 0, &t);
  TimerRun r;
  r.n = 1000000;
  // The member has no initialiser, so it is cleared before its address goes to the create call.
  r.timer = nullptr;
  kel__timer_create(timermgr, kel_timertype_inactive, nullptr, nullptr, t,
                    [](kel_task_t *, kel_event_t *ev) { kel_event_free(&ev); }, nullptr,
                    &r.timer);
  // This event carries its state through the argument `r` instead of a larger struct, and
  // timer_resets frees it, unlike the caller-owned events of the other runs.
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, timer_resets, &r, sizeof(*ev));
  kel__task_send(t, &ev);
  while (!r.done.load()) std::this_thread::yield();
  std::printf("timer reset on its own worker:            %6.1f ns/reset\n", r.ns);
  // Teardown runs in the reverse order of creation: timer, task, timer manager, task manager,
  // memory context.
  kel__timer_detach(&r.timer);
  kel__task_detach(&t);
  kel__timermgr_destroy(&timermgr);
  kel__taskmgr_destroy(&tm);
  kel__mem_detach(&mctx);
  return 0;
}
