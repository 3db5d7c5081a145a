// Private to the event core: the task manager, its workers and tasks, as
// shared by task.cpp, timer.cpp and loop.cpp.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <kel/event.h>
#include <kel/internal/loop.h>
#include <kel/internal/spin_budget.h>
#include <kel/magic.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/types.h>

namespace kel::core {

inline constexpr std::uint32_t TASK_MAGIC = KEL_MAGIC('T', 'A', 'S', 'K');
inline constexpr std::uint32_t TASKMGR_MAGIC = KEL_MAGIC('T', 'S', 'K', 'M');

enum TaskState : std::uint8_t { task_idle, task_ready, task_running, task_done };

// Control requests to a task from other threads, folded into one word so
// the task's one control event is in flight at most once.
enum : unsigned int {
  CTL_INFLIGHT = 1,
  CTL_SHUTDOWN = 2,
  CTL_DETACHED = 4,
};

struct Worker;

// Monotonic nanoseconds.
std::int64_t monotonic_ns();
inline constexpr std::int64_t NEVER = INT64_MAX;

}  // namespace kel::core

struct kel_task {
  std::uint32_t magic = kel::core::TASK_MAGIC;
  kel_taskmgr_t *mgr = nullptr;
  kel::core::Worker *worker = nullptr;
  unsigned int id = 0;
  unsigned int quantum = 0;
  std::atomic<unsigned int> refs{1};

  // Worker-owned: touched only on the task's worker thread.
  kel_event_t *qhead = nullptr;
  kel_event_t *qtail = nullptr;
  kel_task_t *rnext = nullptr;       // ready or deferred list
  bool shutting = false;             // on-shutdown events have been queued
  bool exclusive = false;            // began exclusive mode in this event
  std::atomic<std::uint8_t> state{kel::core::task_idle};  // read by statistics
  std::atomic<kel_stdtime_t> now{0};
  std::atomic<bool> priv{false};

  // Cross-thread control.
  std::atomic<unsigned int> ctl{0};
  kel_event_t ctlev;

  // Under `lock`: shutdown handlers, name.
  std::mutex lock;
  bool shutdown_requested = false;
  kel_event_t *onshut_head = nullptr;
  kel_event_t *onshut_tail = nullptr;
  char name[16] = {};
  void *tag = nullptr;

  // Manager's list, under the manager's lock.
  kel_task_t *mprev = nullptr;
  kel_task_t *mnext = nullptr;
};

struct kel_timer;

namespace kel::core {

struct alignas(64) Worker {
  kel_taskmgr_t *mgr = nullptr;
  unsigned int index = 0;
  std::thread thread;
  int epfd = -1;
  int evfd = -1;

  // Remote inbox: a lock-free stack of events and calls, taken whole.
  alignas(64) std::atomic<kel_event_t *> inbox{nullptr};
  std::atomic<bool> sleeping{false};
  // Spinning or asleep: what reaches its epoll set is taken soon.  A hint
  // for the other workers' idle work.
  std::atomic<bool> waiting{false};

  // Worker-owned below.
  alignas(64) kel_task_t *rhead = nullptr;
  kel_task_t *rtail = nullptr;
  kel_task_t *dhead = nullptr;   // deferred during privileged mode
  kel_task_t *dtail = nullptr;
  bool privbusy = false;         // counted in the manager's privbusy
  unsigned int privepoch = 0;
  unsigned int since_poll = 0;   // events run since the last epoll_wait
  SpinBudget spin;               // idle spin before sleeping
  std::int64_t work_since = 0;   // end of the last wait for work
  // The loop's clock: one reading per pass (at the wait for I/O, and as
  // a spin goes), which the handlers and tasks of the pass share.
  std::int64_t clock_ns = 0;     // CLOCK_MONOTONIC
  std::int64_t wall_offset = 0;  // CLOCK_REALTIME less CLOCK_MONOTONIC
  std::int64_t wall_at = 0;      // when wall_offset was taken
  bool wall_set = false;
  std::atomic<bool> running{false};

  kel_event_t *chead = nullptr;  // posted calls waiting for a gap between events
  kel_event_t *ctail = nullptr;

  std::vector<kel_timer *> heap;  // min-heap on kel_timer::heapdue

  // Idle work, run while spinning; added from any thread, removed on
  // this one (has_idle spares the lock while there is none).
  std::mutex idle_lock;
  std::vector<kel_loopidle *> idle;
  std::atomic<bool> has_idle{false};

  epoll_event batch[64];
  int nbatch = 0;
  int ibatch = 0;

  void push_remote(kel_event_t *ev);
  void wake();
  std::int64_t read_clock() { return clock_ns = monotonic_ns(); }
  // The wall-clock time of the last reading, in nanoseconds since the
  // epoch.
  std::int64_t wall_ns();
};

}  // namespace kel::core

struct kel_taskmgr {
  std::uint32_t magic = kel::core::TASKMGR_MAGIC;
  kel_mem_t *mctx = nullptr;
  unsigned int nworkers = 0;
  unsigned int quantum = 0;
  std::vector<kel::core::Worker *> workers;
  std::atomic<unsigned int> rr{0};

  std::mutex lock;  // task list
  std::condition_variable tasks_cv;
  kel_task_t *tasks = nullptr;
  unsigned int ntasks = 0;
  unsigned int next_id = 0;
  bool exiting = false;
  std::atomic<bool> stop{false};
  kel_task_t *excltask = nullptr;

  // Exclusive mode.
  std::atomic<bool> excl_req{false};
  std::mutex excl_lock;
  std::condition_variable excl_cv;
  unsigned int parked = 0;
  bool excl_held = false;

  // Privileged mode.
  std::atomic<unsigned int> mode{kel_taskmgrmode_normal};
  std::atomic<int> privbusy{0};
  std::atomic<unsigned int> privepoch{0};
};

namespace kel::core {

// constinit: the other files read them straight, not through the
// wrapper that a thread-local which may need initialising takes.
extern constinit thread_local Worker *tl_worker;
extern constinit thread_local kel_task_t *tl_task;
// The stopped worker whose owed posted calls kel__taskmgr_destroy is
// running on this thread, or NULL.
extern constinit thread_local Worker *tl_owed;

// Timer side, run by the worker loop (timer.cpp).
std::int64_t timers_next(Worker *w);
void timers_fire(Worker *w, std::int64_t now);
void timers_drop_all(Worker *w);
void worker_main(Worker *w);
// Wakes every worker of every live task manager (timer poke).
void wake_all_workers();

}  // namespace kel::core
