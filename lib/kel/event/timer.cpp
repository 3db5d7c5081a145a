// Timers ride on the worker of their task: each worker keeps a min-heap
// of its timers and fires them from its loop, so a timer event is a local
// send.  Timer settings are under the timer's own lock, since reset and
// touch may come from any thread; a change made off the worker reaches
// the heap through the timer's control call.
//
// Purge works by generation: each event carries the generation it was
// made in, and reset(purge) or the last detach bumps it, so stale events
// are dropped at delivery wherever they are queued.
#include <kel/timer.h>

#include <mutex>
#include <new>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "core.h"

using namespace kel::core;

namespace {

constexpr std::uint32_t TIMER_MAGIC = KEL_MAGIC('T', 'I', 'M', 'R');
constexpr std::uint32_t TIMERMGR_MAGIC = KEL_MAGIC('T', 'I', 'M', 'M');

}  // namespace

// Holds only a reference on the memory context, which timers made through it attach to as well.
// The heaps belong to the workers, not to the manager.
struct kel_timermgr {
  std::uint32_t magic = TIMERMGR_MAGIC;
  kel_mem_t *mctx = nullptr;
};

// Two counts govern the lifetime. refs counts users, and its drop to zero retires the timer; irefs
// counts what still needs the memory, and its drop to zero frees it. All users together hold one
// iref, so a retired timer can outlive them while an event or control call is still queued.
struct kel_timer {
  std::uint32_t magic = TIMER_MAGIC;
  kel_mem_t *mctx = nullptr;
  Worker *worker = nullptr;
  kel_task_t *task = nullptr;
  kel_taskaction_t action = nullptr;
  void *arg = nullptr;

  std::atomic<unsigned int> refs{1};
  // Events keep a pointer to this counter as well as the value they were made with. The iref held
  // by each event keeps the pointer valid.
  std::atomic<unsigned int> gen{0};

  std::mutex lock;
  unsigned int irefs = 1;  // users (as one), heap, control call, events
  // Set once, by the last detach. From then on due_of gives NEVER, which makes the next reschedule
  // take the timer out of the heap.
  bool dead = false;
  kel_timertype_t type = kel_timertype_inactive;
  std::int64_t expires = NEVER;  // monotonic ns
  std::int64_t interval = 0;
  std::int64_t idle = NEVER;     // once: next idle expiry
  std::int64_t tick = NEVER;     // ticker, limited: next tick
  // ctlev is a single event embedded in the timer, so it must not be queued twice. This flag is
  // set while it is on its way to the worker.
  bool ctl_inflight = false;
  kel_event_t ctlev;

  // Worker-owned.
  std::int64_t heapdue = NEVER;
  std::size_t heapindex = 0;  // 0 = not in the heap; 1-based
};

namespace {

bool valid_timer(const kel_timer_t *t) { return KEL_MAGIC_VALID(t, TIMER_MAGIC); }

// --- the worker's heap ---

void heap_set(Worker *w, std::size_t i, kel_timer_t *t) {
  // Positions count from 1 while the vector counts from 0, so the parent of i is i / 2 and its
  // children are 2i and 2i + 1. Heap moves go through here to keep heapindex in step with the
  // slot.
  w->heap[i - 1] = t;
  t->heapindex = i;
}

// Later parents are moved down one by one and t is written once, into the gap left at the end.
// From position 5 the path is 2, then 1.
void sift_up(Worker *w, std::size_t i) {
  kel_timer_t *t = w->heap[i - 1];
  while (i > 1) {
    kel_timer_t *p = w->heap[i / 2 - 1];
    if (p->heapdue <= t->heapdue) break;
    heap_set(w, i, p);
    i /= 2;
  }
  heap_set(w, i, t);
}

void sift_down(Worker *w, std::size_t i) {
  std::size_t n = w->heap.size();
  kel_timer_t *t = w->heap[i - 1];
  for (;;) {
    std::size_t c = i * 2;
    if (c > n) break;
    // heap[c] is the right child, at position c + 1, and heap[c - 1] the left one. The earlier of
    // the two must move up, or the heap order would break between them.
    if (c < n && w->heap[c]->heapdue < w->heap[c - 1]->heapdue) c++;
    if (w->heap[c - 1]->heapdue >= t->heapdue) break;
    heap_set(w, i, w->heap[c - 1]);
    i = c;
  }
  heap_set(w, i, t);
}

// The last entry fills the hole. It may come from another branch, so it can be earlier than its
// new parent or later than its new children, and both directions are tried. The heap's iref is not
// dropped here; that is left to the caller.
void heap_remove(Worker *w, kel_timer_t *t) {
  std::size_t i = t->heapindex;
  std::size_t n = w->heap.size();
  kel_timer_t *last = w->heap[n - 1];
  w->heap.pop_back();
  t->heapindex = 0;
  if (i != n) {
    heap_set(w, i, last);
    sift_up(w, i);
    sift_down(w, last->heapindex);
  }
}

// Under t->lock.
std::int64_t due_of(const kel_timer_t *t) {
  if (t->dead) return NEVER;
  switch (t->type) {
    case kel_timertype_once:
      // The earlier of the two limits wins, and an unset one is NEVER. This needs NEVER to compare
      // later than real times.
      return t->expires < t->idle ? t->expires : t->idle;
    case kel_timertype_ticker:
      return t->tick;
    case kel_timertype_limited:
      return t->expires < t->tick ? t->expires : t->tick;
    default:
      return NEVER;
  }
}

// Drops one iref. At zero the lock has to be released before the delete, since the mutex is part
// of the timer, and lk then no longer owns it when it goes out of scope. Callers must not touch t
// afterwards.
void release_locked(kel_timer_t *t, std::unique_lock<std::mutex> &lk) {
  INSIST(t->irefs > 0);
  if (--t->irefs == 0) {
    lk.unlock();
    kel_mem_t *mctx = t->mctx;
    t->magic = 0;
    delete t;
    kel__mem_detach(&mctx);
  }
}

// On the timer's worker, under t->lock: bring the heap in line with the
// settings.
void reschedule(kel_timer_t *t) {
  Worker *w = t->worker;
  std::int64_t due = due_of(t);
  if (due == NEVER) {
    if (t->heapindex != 0) {
      heap_remove(w, t);
      t->irefs--;  // never the last: the caller holds one
    }
    return;
  }
  // The old time is kept to choose the direction of the sift. The new one must be in place before
  // sifting, because the sifts compare heapdue.
  std::int64_t old = t->heapdue;
  t->heapdue = due;
  if (t->heapindex == 0) {
    w->heap.push_back(t);
    t->heapindex = w->heap.size();
    // Being in the heap holds an iref, taken on entry and dropped when the timer leaves.
    t->irefs++;
    sift_up(w, t->heapindex);
  } else if (due < old) {
    sift_up(w, t->heapindex);
  } else if (due > old) {
    sift_down(w, t->heapindex);
  }
}

void ctl_action(kel_task_t *, kel_event_t *ev) {
  auto *t = static_cast<kel_timer_t *>(ev->ev_arg);
  std::unique_lock<std::mutex> lk(t->lock);
  // Cleared under the same lock hold that reads the settings, so a change made after this call
  // queues a new one and is not lost.
  t->ctl_inflight = false;
  reschedule(t);
  release_locked(t, lk);
}

// Under t->lock: get the heap updated, now or through the worker.
void schedule(kel_timer_t *t) {
  // Only the worker's own thread may change its heap. Elsewhere one control event is enough for
  // many changes, as it reads the settings when it runs: three quick resets from another thread
  // can end in a single reschedule.
  if (tl_worker == t->worker) {
    reschedule(t);
  } else if (!t->ctl_inflight) {
    t->ctl_inflight = true;
    t->irefs++;
    t->worker->push_remote(&t->ctlev);
  }
}

void event_destroy(kel_event_t *ev) {
  auto *t = static_cast<kel_timer_t *>(ev->ev_destroy_arg);
  kel_mem_t *mctx = t->mctx;
  ev->~kel_event();
  {
    std::unique_lock<std::mutex> lk(t->lock);
    // The event's memory goes back first, because release_locked may free the timer and with it
    // the hold on the memory context.
    kel_mem_put(mctx, ev, sizeof(kel_timerevent_t));
    release_locked(t, lk);
  }
}

// Under t->lock, on the worker: the timer is due at `due`.
void fire(kel_timer_t *t, std::int64_t now) {
  kel_eventtype_t type;
  switch (t->type) {
    case kel_timertype_once:
      // When both limits have passed, the lifetime wins over idleness. The timer then turns
      // inactive, so due_of gives NEVER and timers_fire removes it.
      type = t->expires <= now ? KEL_TIMEREVENT_LIFE : KEL_TIMEREVENT_IDLE;
      t->type = kel_timertype_inactive;
      break;
    case kel_timertype_ticker:
      type = KEL_TIMEREVENT_TICK;
      t->tick += t->interval;
      // Missed ticks are merged into one. With tick 100, interval 10 and now 135, the next tick
      // would be 110, already past, so it becomes 145.
      if (t->tick <= now) t->tick = now + t->interval;
      break;
    case kel_timertype_limited:
      if (t->expires <= now) {
        type = KEL_TIMEREVENT_LIFE;
        t->type = kel_timertype_inactive;
      } else {
        type = KEL_TIMEREVENT_TICK;
        t->tick += t->interval;
        if (t->tick <= now) t->tick = now + t->interval;
      }
      break;
    default:
      return;
  }
  void *mem = kel_mem_get(t->mctx, sizeof(kel_timerevent_t));
  auto *te = static_cast<kel_timerevent_t *>(mem);
  new (&te->common) kel_event_t;
  kel_event_init(&te->common, sizeof(*te), 0, nullptr, type, t->action, t->arg, t,
                 event_destroy, t);
  kel_time_now(&te->due);
  te->common.ev_genp = &t->gen;
  // The generation is read under the lock that reset and the last detach hold when they raise it,
  // so an event made before a purge always carries the older number.
  te->common.ev_gen = t->gen.load(std::memory_order_relaxed);
  // This iref belongs to the event and is given back by event_destroy.
  t->irefs++;
  kel_event_t *ev = &te->common;
  kel__task_send(t->task, &ev);
}

// Turns a wall-clock time into a monotonic one by its distance from now, so later clock changes do
// not move the expiry. With the wall clock at 1000 s and the monotonic clock at 50 s, an expiry at
// 1005 s becomes 55 s. A past time gives a past result, which is due at once.
std::int64_t to_mono(const kel_time_t *abs) {
  kel_time_t now;
  kel_time_now(&now);
  std::int64_t mono = monotonic_ns();
  std::int64_t delta = (std::int64_t(abs->seconds) - std::int64_t(now.seconds)) * 1000000000 +
                       (std::int64_t(abs->nanoseconds) - std::int64_t(now.nanoseconds));
  return mono + delta;
}

std::int64_t to_ns(const kel_interval_t *i) {
  return std::int64_t(i->seconds) * 1000000000 + i->nanoseconds;
}

// Under t->lock.
kel_result_t apply(kel_timer_t *t, kel_timertype_t type, const kel_time_t *expires,
                   const kel_interval_t *interval) {
  // An epoch time or a zero interval means the same as a null pointer: not given.
  bool has_expires = expires != nullptr && !kel_time_isepoch(expires);
  bool has_interval = interval != nullptr && !kel_interval_iszero(interval);
  REQUIRE(type == kel_timertype_inactive || type == kel_timertype_once ||
          type == kel_timertype_ticker || type == kel_timertype_limited);
  // The checks come before the first write, so a refused reset leaves the timer running on its old
  // settings.
  if ((type == kel_timertype_ticker || type == kel_timertype_limited) && !has_interval) {
    return KEL_R_RANGE;
  }
  if (type == kel_timertype_limited && !has_expires) {
    return KEL_R_RANGE;
  }
  std::int64_t now = monotonic_ns();
  t->type = type;
  t->expires = has_expires ? to_mono(expires) : NEVER;
  t->interval = has_interval ? to_ns(interval) : 0;
  t->idle = NEVER;
  t->tick = NEVER;
  // For a once timer the interval is an idle limit that touch pushes back; for the other two it is
  // the tick period, and the first tick comes one full interval from now.
  if (type == kel_timertype_once && has_interval) {
    t->idle = now + t->interval;
  } else if (type == kel_timertype_ticker || type == kel_timertype_limited) {
    t->tick = now + t->interval;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

namespace kel::core {

// The answer can be too early after a touch, since touch leaves the heap alone. The worker then
// finds nothing to fire and files the timer again.
std::int64_t timers_next(Worker *w) {
  return w->heap.empty() ? NEVER : w->heap[0]->heapdue;
}

void timers_fire(Worker *w, std::int64_t now) {
  while (!w->heap.empty() && w->heap[0]->heapdue <= now) {
    kel_timer_t *t = w->heap[0];
    std::unique_lock<std::mutex> lk(t->lock);
    // The settings decide, not the filed time. A timer filed at 100 and touched to 130 reaches the
    // top at 100, does not fire, and is filed again at 130.
    std::int64_t due = due_of(t);
    if (due <= now) {
      fire(t, now);
      due = due_of(t);
    }
    if (due == NEVER) {
      heap_remove(w, t);
      release_locked(t, lk);
    } else {
      // Touched since it was filed, or rearmed: file it again.
      t->heapdue = due;
      // Sifting down is enough because t is at the top and has no parent to compare with.
      sift_down(w, t->heapindex);
    }
  }
}

// Takes every timer out of the worker's heap without firing it and gives back the heap's irefs. A
// timer is freed here only if nothing else holds it.
void timers_drop_all(Worker *w) {
  while (!w->heap.empty()) {
    kel_timer_t *t = w->heap[0];
    std::unique_lock<std::mutex> lk(t->lock);
    heap_remove(w, t);
    release_locked(t, lk);
  }
}

}  // namespace kel::core

kel_result_t kel__timermgr_create(kel_mem_t *mctx, kel_timermgr_t **managerp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  auto *m = new kel_timermgr;
  kel__mem_attach(mctx, &m->mctx);
  *managerp = m;
  return KEL_R_SUCCESS;
}

void kel__timermgr_destroy(kel_timermgr_t **managerp) {
  REQUIRE(managerp != nullptr && KEL_MAGIC_VALID(*managerp, TIMERMGR_MAGIC));
  kel_timermgr_t *m = *managerp;
  *managerp = nullptr;
  m->magic = 0;
  kel_mem_t *mctx = m->mctx;
  delete m;
  kel__mem_detach(&mctx);
}

void kel__timermgr_poke(kel_timermgr_t *m) {
  REQUIRE(KEL_MAGIC_VALID(m, TIMERMGR_MAGIC));
  wake_all_workers();
}

kel_result_t kel__timer_create(kel_timermgr_t *manager, kel_timertype_t type,
                               const kel_time_t *expires, const kel_interval_t *interval,
                               kel_task_t *task, kel_taskaction_t action, void *arg,
                               kel_timer_t **timerp) {
  REQUIRE(KEL_MAGIC_VALID(manager, TIMERMGR_MAGIC));
  REQUIRE(task != nullptr && action != nullptr);
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  auto *t = new kel_timer;
  kel_result_t result;
  {
    std::lock_guard<std::mutex> g(t->lock);
    // Run before anything is attached, so a refusal needs no more than deleting the timer.
    result = apply(t, type, expires, interval);
  }
  if (result != KEL_R_SUCCESS) {
    t->magic = 0;
    delete t;
    return result;
  }
  kel__mem_attach(manager->mctx, &t->mctx);
  kel__task_attach(task, &t->task);
  t->worker = task->worker;
  t->action = action;
  t->arg = arg;
  kel_event_init(&t->ctlev, sizeof(t->ctlev), 0, nullptr, 0, ctl_action, t, t, nullptr,
                 nullptr);
  {
    std::lock_guard<std::mutex> g(t->lock);
    // Scheduling comes last because the worker may run the timer at once on its own thread, and by
    // then the task, action and control event must be set.
    schedule(t);
  }
  *timerp = t;
  return KEL_R_SUCCESS;
}

kel_result_t kel__timer_reset(kel_timer_t *t, kel_timertype_t type,
                              const kel_time_t *expires, const kel_interval_t *interval,
                              bool purge) {
  REQUIRE(valid_timer(t));
  std::lock_guard<std::mutex> g(t->lock);
  kel_result_t result = apply(t, type, expires, interval);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  if (purge) {
    // Done in the same lock hold as the new settings, so events already sent go stale while those
    // made from the new settings carry the new generation.
    t->gen.fetch_add(1, std::memory_order_release);
  }
  schedule(t);
  return KEL_R_SUCCESS;
}

kel_result_t kel__timer_touch(kel_timer_t *t) {
  REQUIRE(valid_timer(t));
  std::lock_guard<std::mutex> g(t->lock);
  // Only a once timer with an idle limit is affected. For any other timer this does nothing and
  // still reports success.
  if (t->type == kel_timertype_once && t->interval != 0) {
    // Only later than what the heap holds, so the heap needs no change:
    // the worker files it again when the old time comes.
    t->idle = monotonic_ns() + t->interval;
  }
  return KEL_R_SUCCESS;
}

// Both limits are in seconds. With max 30 and idle 10 the timer expires after 10 s without a
// touch, and after 30 s however often it is touched. An idle of 0 sets no idle limit. Events
// already queued are kept.
kel_result_t kel__timer_setidle(kel_timer_t *t, unsigned int max, unsigned int idle) {
  kel_time_t expires;
  kel_interval_t maxi, idlei;
  kel_interval_set(&maxi, max, 0);
  kel_interval_set(&idlei, idle, 0);
  kel_result_t result = kel_time_nowplusinterval(&expires, &maxi);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  return kel__timer_reset(t, kel_timertype_once, &expires, &idlei, false);
}

void kel__timer_attach(kel_timer_t *t, kel_timer_t **timerp) {
  REQUIRE(valid_timer(t));
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  // Relaxed order is enough, as the caller already holds a reference that keeps the timer alive.
  t->refs.fetch_add(1, std::memory_order_relaxed);
  *timerp = t;
}

void kel__timer_detach(kel_timer_t **timerp) {
  REQUIRE(timerp != nullptr && valid_timer(*timerp));
  kel_timer_t *t = *timerp;
  *timerp = nullptr;
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  kel_task_t *task;
  {
    std::unique_lock<std::mutex> lk(t->lock);
    t->dead = true;
    t->type = kel_timertype_inactive;
    t->gen.fetch_add(1, std::memory_order_release);  // no tick after the last detach
    // The task pointer is moved out because t may be gone after release_locked. The task is then
    // detached with no timer lock held.
    task = t->task;
    t->task = nullptr;
    // Must come before the users' iref is dropped: reschedule counts on the caller holding one,
    // and a control call takes its own here.
    schedule(t);
    release_locked(t, lk);
  }
  kel__task_detach(&task);
}

kel_timertype_t kel__timer_gettype(kel_timer_t *t) {
  REQUIRE(valid_timer(t));
  std::lock_guard<std::mutex> g(t->lock);
  return t->type;
}
