// Tasks, the task manager and the worker loops.
//
// Each worker owns its ready list, its tasks' event queues, its epoll set
// and its timer heap; nothing there is locked.  Other threads reach a
// worker only through its inbox (a lock-free stack taken whole and
// reversed, so each producer's order is kept) and its eventfd, written
// only when the worker announced it is going to sleep.
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "core.h"

using namespace kel::core;

namespace kel::core {

constinit thread_local Worker *tl_worker = nullptr;
constinit thread_local kel_task_t *tl_task = nullptr;
constinit thread_local Worker *tl_owed = nullptr;

std::int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Worker::push_remote(kel_event_t *ev) {
  kel_event_t *head = inbox.load(std::memory_order_relaxed);
  do {
    ev->ev_next = head;
  } while (!inbox.compare_exchange_weak(head, ev, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  if (sleeping.load(std::memory_order_seq_cst) &&
      sleeping.exchange(false, std::memory_order_seq_cst)) {
    wake();
  }
}

// The offset between the two clocks is taken again once a second, so a
// step of the wall clock shows within a second.
std::int64_t Worker::wall_ns() {
  constexpr std::int64_t RECHECK_NS = 1000000000;
  if (!wall_set || clock_ns - wall_at >= RECHECK_NS) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    wall_offset = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec - monotonic_ns();
    wall_at = clock_ns;
    wall_set = true;
  }
  return clock_ns + wall_offset;
}

void Worker::wake() {
  std::uint64_t one = 1;
  ssize_t n;
  do {
    n = write(evfd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

}  // namespace kel::core

namespace {

constexpr unsigned int DEFAULT_QUANTUM = 20;
constexpr unsigned int POLL_BUDGET = 64;  // events between I/O polls when busy
// How often the spin asks the epoll set: each look is a system call, and
// by time rather than by a count of pauses, whose length differs tenfold
// between processors.
constexpr std::int64_t SPIN_POLL_NS = 5000;
// A wait for I/O shorter than this did not sleep: what it returned was
// there already (a sleep and its wake-up take several microseconds).
constexpr std::int64_t AT_ONCE_NS = 2000;

// Live task managers, for the timer poke.
std::mutex live_lock;
std::vector<kel_taskmgr_t *> live_mgrs;

kel_stdtime_t coarse_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return kel_stdtime_t(ts.tv_sec);
}

// A task's time in seconds: its worker's last reading, which is at most a
// pass (64 events) old.
kel_stdtime_t pass_now(Worker *w) { return kel_stdtime_t(w->wall_ns() / 1000000000); }

bool valid_task(const kel_task_t *t) { return KEL_MAGIC_VALID(t, TASK_MAGIC); }
bool valid_mgr(const kel_taskmgr_t *m) { return KEL_MAGIC_VALID(m, TASKMGR_MAGIC); }

bool runnable(kel_taskmgr_t *m, kel_task_t *t) {
  return m->mode.load(std::memory_order_relaxed) == kel_taskmgrmode_normal ||
         t->priv.load(std::memory_order_relaxed);
}

void ready_push(Worker *w, kel_task_t *t) {
  t->rnext = nullptr;
  t->state.store(task_ready, std::memory_order_relaxed);
  if (!runnable(w->mgr, t)) {
    if (w->dtail != nullptr) {
      w->dtail->rnext = t;
    } else {
      w->dhead = t;
    }
    w->dtail = t;
    return;
  }
  if (w->rtail != nullptr) {
    w->rtail->rnext = t;
  } else {
    w->rhead = t;
  }
  w->rtail = t;
}

kel_task_t *ready_pop(Worker *w) {
  kel_task_t *t = w->rhead;
  if (t != nullptr) {
    w->rhead = t->rnext;
    if (w->rhead == nullptr) {
      w->rtail = nullptr;
    }
    t->rnext = nullptr;
  }
  return t;
}

// On the task's worker.
void enqueue_local(kel_task_t *t, kel_event_t *ev) {
  ev->ev_next = nullptr;
  if (t->qtail != nullptr) {
    t->qtail->ev_next = ev;
  } else {
    t->qhead = ev;
  }
  t->qtail = ev;
  if (t->state.load(std::memory_order_relaxed) == task_idle) {
    ready_push(t->worker, t);
  }
}

void free_task(kel_task_t *t) {
  kel_taskmgr_t *m = t->mgr;
  {
    std::lock_guard<std::mutex> g(m->lock);
    // A control request posted meanwhile still refers to the task; its
    // handling will come back here.
    if (t->ctl.load(std::memory_order_seq_cst) != 0) {
      return;
    }
    if (t->mprev != nullptr) {
      t->mprev->mnext = t->mnext;
    } else {
      m->tasks = t->mnext;
    }
    if (t->mnext != nullptr) {
      t->mnext->mprev = t->mprev;
    }
    m->ntasks--;
    if (m->ntasks == 0) {
      m->tasks_cv.notify_all();
    }
  }
  t->state.store(task_done, std::memory_order_relaxed);
  t->magic = 0;
  delete t;
}

// On the task's worker: queue the on-shutdown events once, at the end of
// the queue or (when the request was itself a queued event) at its head,
// which is where the request stood.
void do_shutdown(kel_task_t *t, bool front) {
  if (t->shutting) {
    return;
  }
  t->shutting = true;
  kel_event_t *list;
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->shutdown_requested = true;
    list = t->onshut_head;
    t->onshut_head = t->onshut_tail = nullptr;
  }
  if (list == nullptr) {
    return;
  }
  if (front && t->qhead != nullptr) {
    kel_event_t *last = list;
    for (kel_event_t *e = list; e != nullptr; e = e->ev_next) {
      e->ev_task = t;
      last = e;
    }
    last->ev_next = t->qhead;
    t->qhead = list;
    return;
  }
  while (list != nullptr) {
    kel_event_t *next = list->ev_next;
    list->ev_task = t;
    enqueue_local(t, list);
    list = next;
  }
}

void drain_inbox(Worker *w, bool calls);

// On the task's worker, with the task not running and not queued to run:
// a task without references is shut down and, once empty, freed.
//
// Every send to the task came from a holder of a reference, before that
// reference went; so once the count is seen at zero, every remote send is
// already in this worker's inbox.  Taking the inbox first puts those
// events on the queue (ahead of the on-shutdown events), and the task
// cannot be freed while one of its events still waits there.  The send
// paths stay as they were: this costs only tasks that end.
void maybe_finish(kel_task_t *t) {
  if (t->refs.load(std::memory_order_seq_cst) != 0) {
    return;
  }
  if (t->worker->inbox.load(std::memory_order_relaxed) != nullptr) {
    drain_inbox(t->worker, false);
  }
  do_shutdown(t, false);
  if (t->qhead == nullptr && t->state.load(std::memory_order_relaxed) == task_idle) {
    free_task(t);
  }
}

// Requests from other threads travel as an event in the task's own queue,
// so they keep their place among that thread's sends.
void ctl_action(kel_task_t *, kel_event_t *ev) {
  auto *t = static_cast<kel_task_t *>(ev->ev_arg);
  unsigned int bits = t->ctl.exchange(0, std::memory_order_seq_cst);
  if ((bits & CTL_SHUTDOWN) != 0) {
    do_shutdown(t, true);
  }
  // A dropped last reference is dealt with when the turn ends.
}

void post_ctl(kel_task_t *t, unsigned int bit) {
  unsigned int old = t->ctl.fetch_or(bit | CTL_INFLIGHT, std::memory_order_seq_cst);
  if ((old & CTL_INFLIGHT) == 0) {
    t->worker->push_remote(&t->ctlev);
  }
}

void park(kel_taskmgr_t *m) {
  std::unique_lock<std::mutex> lk(m->excl_lock);
  if (!m->excl_req.load(std::memory_order_relaxed)) {
    return;
  }
  m->parked++;
  m->excl_cv.notify_all();
  m->excl_cv.wait(lk, [m] { return !m->excl_req.load(std::memory_order_relaxed); });
  m->parked--;
}

void run_calls(Worker *w) {
  while (w->chead != nullptr) {
    kel_event_t *call = w->chead;
    w->chead = call->ev_next;
    if (w->chead == nullptr) {
      w->ctail = nullptr;
    }
    call->ev_next = nullptr;
    w->since_poll++;
    call->ev_action(nullptr, call);
  }
}

// Moves what other threads sent into the task queues, in each sender's
// order.  Posted calls run only between events: with `calls` false (inside
// an event) they wait on the worker's call list.
void drain_inbox(Worker *w, bool calls) {
  kel_event_t *list = nullptr;
  if (w->inbox.load(std::memory_order_relaxed) != nullptr) {
    list = w->inbox.exchange(nullptr, std::memory_order_seq_cst);
  }
  if (list != nullptr) {
    kel_event_t *rev = nullptr;
    while (list != nullptr) {
      kel_event_t *next = list->ev_next;
      list->ev_next = rev;
      rev = list;
      list = next;
    }
    while (rev != nullptr) {
      kel_event_t *next = rev->ev_next;
      if (rev->ev_task == nullptr) {
        rev->ev_next = nullptr;
        if (w->ctail != nullptr) {
          w->ctail->ev_next = rev;
        } else {
          w->chead = rev;
        }
        w->ctail = rev;
      } else {
        enqueue_local(rev->ev_task, rev);
      }
      rev = next;
    }
  }
  if (calls) {
    run_calls(w);
  }
}

// Privileged mode ends when no worker has privileged work left.
void update_privilege(Worker *w) {
  kel_taskmgr_t *m = w->mgr;
  if (m->mode.load(std::memory_order_acquire) != kel_taskmgrmode_privileged) {
    if (w->dhead != nullptr) {
      // Back to normal: the deferred tasks run again.
      kel_task_t *t = w->dhead;
      w->dhead = w->dtail = nullptr;
      while (t != nullptr) {
        kel_task_t *next = t->rnext;
        ready_push(w, t);
        t = next;
      }
    }
    w->privbusy = false;
    return;
  }
  unsigned int epoch = m->privepoch.load(std::memory_order_acquire);
  if (w->privepoch != epoch) {
    w->privepoch = epoch;
    w->privbusy = true;  // counted by setmode
  }
  bool busy = w->rhead != nullptr;
  if (busy == w->privbusy) {
    return;
  }
  w->privbusy = busy;
  if (busy) {
    m->privbusy.fetch_add(1, std::memory_order_acq_rel);
  } else if (m->privbusy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    unsigned int expected = kel_taskmgrmode_privileged;
    if (m->mode.compare_exchange_strong(expected, kel_taskmgrmode_normal)) {
      for (Worker *o : m->workers) {
        o->wake();
      }
    }
  }
}

void run_task(Worker *w, kel_task_t *t) {
  kel_taskmgr_t *m = w->mgr;
  t->state.store(task_running, std::memory_order_relaxed);
  t->now.store(pass_now(w), std::memory_order_relaxed);
  w->running.store(true, std::memory_order_relaxed);
  tl_task = t;
  unsigned int n = 0;
  while (t->qhead != nullptr && n < t->quantum) {
    if (m->excl_req.load(std::memory_order_acquire)) {
      park(m);
    }
    if (!runnable(m, t)) {
      break;
    }
    kel_event_t *ev = t->qhead;
    t->qhead = ev->ev_next;
    if (t->qhead == nullptr) {
      t->qtail = nullptr;
    }
    ev->ev_next = nullptr;
    if (ev->ev_genp != nullptr &&
        ev->ev_genp->load(std::memory_order_acquire) != ev->ev_gen) {
      kel_event_free(&ev);  // purged after it was queued
      continue;
    }
    ev->ev_genp = nullptr;  // delivered: a re-send is an ordinary event
    n++;
    w->since_poll++;
    ev->ev_action(t, ev);
    if (t->exclusive) {
      // Exclusive mode must end within the event that began it.
      t->exclusive = false;
      std::lock_guard<std::mutex> g(m->excl_lock);
      INSIST(!m->excl_held);
    }
  }
  tl_task = nullptr;
  w->running.store(false, std::memory_order_relaxed);
  if (t->qhead != nullptr) {
    ready_push(w, t);
  } else {
    t->state.store(task_idle, std::memory_order_relaxed);
    maybe_finish(t);
  }
}

int poll_io(Worker *w, int timeout) {
  int n = epoll_wait(w->epfd, w->batch, int(sizeof(w->batch) / sizeof(w->batch[0])), timeout);
  if (n < 0) {
    if (errno != EINTR) {
      UNEXPECTED_ERROR("epoll_wait: %s", std::strerror(errno));
    }
    n = 0;
  }
  return n;
}

// Posted calls that a local send moved out of the inbox count as work
// too: nothing would wake the worker for them.
bool inbox_work(Worker *w) {
  kel_taskmgr_t *m = w->mgr;
  return w->chead != nullptr || w->inbox.load(std::memory_order_relaxed) != nullptr ||
         m->excl_req.load(std::memory_order_relaxed) ||
         m->stop.load(std::memory_order_relaxed);
}

// The idle work registered on this worker; true when some of it made work.
// Runs under the list's lock, which only this thread's removals and other
// threads' additions take.
bool run_idle(Worker *w) {
  if (!w->has_idle.load(std::memory_order_relaxed)) {
    return false;
  }
  std::lock_guard<std::mutex> g(w->idle_lock);
  bool made = false;
  for (kel_loopidle *idle : w->idle) {
    made = idle->cb(idle) || made;
  }
  return made;
}

// Before sleeping, keep watching the inbox and the epoll set a little:
// work often follows within microseconds, and taking it without a
// wake-up saves both sides the eventfd round trip (and the sender the
// cost of waking a sleeping thread).  How long is the worker's spin
// budget's to say.  Returns the number of I/O events collected, or
// NOTHING when a spin found nothing, or NO_SPIN when the budget allowed
// none (the epoll set is not asked: the sleep's own wait returns at once
// with what is there, so a look first would cost a system call for each
// sleep).
constexpr int NOTHING = -1;
constexpr int NO_SPIN = -2;
int spin_for_work(Worker *w) {
  std::int64_t start = w->clock_ns;  // the pass's reading, just taken
  w->spin.worked(start - w->work_since);
  w->work_since = start;
  // The caller has just polled: idle work comes first, even when there is
  // no spin left (work it finds pays for the next one).
  if (run_idle(w)) {
    w->spin.found(0);
    return 0;
  }
  std::int64_t allowed = w->spin.allowance();
  if (allowed == 0) {
    return NO_SPIN;
  }
  std::int64_t now = start;
  std::int64_t until = start + allowed;
  // What came while the last work ran is taken at once, as the wait
  // before the spin would have (and counts as no wait).
  int ready = poll_io(w, 0);
  if (ready > 0) {
    return ready;
  }
  std::int64_t poll_at = start + SPIN_POLL_NS;
  for (;;) {
    for (int i = 0; i < 16; i++) {
      if (inbox_work(w)) {
        w->spin.found(now - start);
        w->work_since = now;
        return 0;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    now = w->read_clock();
    if (now < poll_at && now < until) {
      continue;
    }
    int n = poll_io(w, 0);
    if (n > 0) {
      w->spin.found(now - start);
      w->work_since = now;
      return n;
    }
    if (run_idle(w)) {
      w->spin.found(now - start);
      w->work_since = now;
      return 0;
    }
    if (now >= until) {
      w->spin.nothing(now - start);
      return NOTHING;
    }
    poll_at = now + SPIN_POLL_NS;
  }
}

void dispatch_io(Worker *w) {
  for (w->ibatch = 0; w->ibatch < w->nbatch; w->ibatch++) {
    epoll_event &e = w->batch[w->ibatch];
    if (e.data.ptr == nullptr) {
      std::uint64_t v;
      while (read(w->evfd, &v, sizeof(v)) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (e.data.ptr == w) {
      continue;  // cleared by kel__loop_del
    }
    auto *io = static_cast<kel_loopio_t *>(e.data.ptr);
    io->cb(io, e.events);
  }
  w->nbatch = 0;
  w->ibatch = 0;
}

}  // namespace

namespace kel::core {

void worker_main(Worker *w) {
  kel_taskmgr_t *m = w->mgr;
  tl_worker = w;
  w->work_since = w->read_clock();
  // The application loop reads these signals; a worker must never take
  // one, even when the program made its threads before starting the loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    if (m->excl_req.load(std::memory_order_acquire)) {
      park(m);
    }
    drain_inbox(w, true);
    if (m->stop.load(std::memory_order_acquire)) {
      break;
    }
    update_privilege(w);
    // One pass over the tasks ready now; tasks that become ready during
    // the pass wait for the next one, so I/O and timers get their turn.
    kel_task_t *last = w->rtail;
    while (last != nullptr) {
      kel_task_t *t = ready_pop(w);
      run_task(w, t);
      if (t == last) {
        break;
      }
    }
    std::int64_t now = w->heap.empty() && w->rhead != nullptr ? 0 : w->read_clock();
    timers_fire(w, now);
    update_privilege(w);  // before sleeping: this may end privileged mode

    // While tasks stay ready, poll for I/O only every so many events: a
    // system call per short pass would cost more than the events.  Posted
    // calls and sends from other threads count the same: the loop's top
    // takes them, where a wait (even one that returns at once) would cost
    // a system call, and its short "sleep" would start a spin.
    if ((w->rhead != nullptr || w->chead != nullptr ||
         w->inbox.load(std::memory_order_relaxed) != nullptr) &&
        w->since_poll < POLL_BUDGET) {
      continue;
    }
    w->since_poll = 0;
    int timeout = 0;
    if (w->rhead == nullptr && w->chead == nullptr) {
      std::int64_t next = timers_next(w);
      if (next == NEVER) {
        timeout = -1;
      } else if (next > now) {
        std::int64_t ms = (next - now + 999999) / 1000000;
        timeout = ms > 60000 ? 60000 : int(ms);
      }
    }
    int n = 0;
    if (timeout == 0) {
      if (now == 0) w->read_clock();
      n = poll_io(w, 0);
    } else {
      w->waiting.store(true, std::memory_order_relaxed);
      n = spin_for_work(w);
      if (n < 0) {
        const bool spun = n != NO_SPIN;
        w->sleeping.store(true, std::memory_order_seq_cst);
        if (w->chead != nullptr || w->inbox.load(std::memory_order_seq_cst) != nullptr ||
            m->excl_req.load(std::memory_order_seq_cst) ||
            m->stop.load(std::memory_order_seq_cst)) {
          timeout = 0;
        }
        // The spin's last reading starts the sleep.
        std::int64_t slept = spun || timeout == 0 ? w->clock_ns : w->read_clock();
        n = poll_io(w, timeout);
        w->sleeping.store(false, std::memory_order_relaxed);
        if (timeout == 0) {
          w->spin.slept(0);
        } else {
          std::int64_t woke = w->read_clock();
          // I/O that was there already, found without a sleep: no wait
          // to count (as when the look before the spin found it).
          if (spun || n <= 0 || woke - slept >= AT_ONCE_NS) {
            w->work_since = woke;
            w->spin.slept(woke - slept);
          }
        }
      }
      w->waiting.store(false, std::memory_order_relaxed);
    }
    w->nbatch = n;
    dispatch_io(w);
  }
  tl_worker = nullptr;
}

void wake_all_workers() {
  std::lock_guard<std::mutex> g(live_lock);
  for (kel_taskmgr_t *m : live_mgrs) {
    for (Worker *w : m->workers) {
      w->wake();
    }
  }
}

}  // namespace kel::core

// --- task manager ---

kel_result_t kel__taskmgr_create(kel_mem_t *mctx, unsigned int nworkers,
                                 unsigned int quantum, kel_taskmgr_t **managerp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  if (nworkers == 0) {
    nworkers = std::thread::hardware_concurrency();
    if (nworkers == 0) {
      nworkers = 1;
    }
  }
  if (nworkers > 1024) {
    return KEL_R_RANGE;
  }
  auto *m = new kel_taskmgr;
  m->nworkers = nworkers;
  m->quantum = quantum == 0 ? DEFAULT_QUANTUM : quantum;
  kel__mem_attach(mctx, &m->mctx);
  kel_result_t result = KEL_R_SUCCESS;
  for (unsigned int i = 0; i < nworkers; i++) {
    auto *w = new Worker;
    w->mgr = m;
    w->index = i;
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    w->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->epfd < 0 || w->evfd < 0) {
      result = errno == EMFILE || errno == ENFILE ? KEL_R_TOOMANYOPENFILES
                                                   : KEL_R_UNEXPECTED;
    } else {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = nullptr;
      if (epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->evfd, &e) < 0) {
        result = KEL_R_UNEXPECTED;
      }
    }
    m->workers.push_back(w);
    if (result != KEL_R_SUCCESS) {
      break;
    }
  }
  if (result == KEL_R_SUCCESS) {
    for (Worker *w : m->workers) {
      try {
        w->thread = std::thread(worker_main, w);
      } catch (...) {
        result = KEL_R_NOTHREADS;
        break;
      }
    }
  }
  if (result != KEL_R_SUCCESS) {
    m->stop.store(true);
    for (Worker *w : m->workers) {
      if (w->thread.joinable()) {
        w->wake();
        w->thread.join();
      }
      if (w->epfd >= 0) close(w->epfd);
      if (w->evfd >= 0) close(w->evfd);
      delete w;
    }
    kel__mem_detach(&m->mctx);
    m->magic = 0;
    delete m;
    return result;
  }
  {
    std::lock_guard<std::mutex> g(live_lock);
    live_mgrs.push_back(m);
  }
  *managerp = m;
  return KEL_R_SUCCESS;
}

void kel__taskmgr_destroy(kel_taskmgr_t **managerp) {
  REQUIRE(managerp != nullptr && valid_mgr(*managerp));
  kel_taskmgr_t *m = *managerp;
  *managerp = nullptr;
  REQUIRE(tl_worker == nullptr || tl_worker->mgr != m);

  kel_task_t *excl = nullptr;
  {
    std::unique_lock<std::mutex> lk(m->lock);
    m->exiting = true;
    // Tasks left deferred by privileged mode must still get to run down.
    m->mode.store(kel_taskmgrmode_normal, std::memory_order_release);
    excl = m->excltask;
    m->excltask = nullptr;
    for (kel_task_t *t = m->tasks; t != nullptr; t = t->mnext) {
      {
        std::lock_guard<std::mutex> g(t->lock);
        t->shutdown_requested = true;
      }
      // Under the manager's lock the task cannot be freed under us.
      post_ctl(t, CTL_SHUTDOWN);
    }
  }
  if (excl != nullptr) {
    kel__task_detach(&excl);
  }
  {
    std::unique_lock<std::mutex> lk(m->lock);
    m->tasks_cv.wait(lk, [m] { return m->ntasks == 0; });
  }
  {
    std::lock_guard<std::mutex> g(live_lock);
    std::erase(live_mgrs, m);
  }
  m->stop.store(true, std::memory_order_seq_cst);
  for (Worker *w : m->workers) {
    w->wake();
  }
  for (Worker *w : m->workers) {
    w->thread.join();
  }
  for (Worker *w : m->workers) {
    // Posted calls still owed run here, standing in for the stopped
    // worker: its loop is ours now, so they may take registrations off it.
    Worker *saved = tl_owed;
    tl_owed = w;
    drain_inbox(w, true);
    tl_owed = saved;
    timers_drop_all(w);
    close(w->epfd);
    close(w->evfd);
    delete w;
  }
  m->workers.clear();
  m->magic = 0;
  kel_mem_t *mctx = m->mctx;
  delete m;
  kel__mem_detach(&mctx);
}

void kel__taskmgr_setmode(kel_taskmgr_t *m, kel_taskmgrmode_t mode) {
  REQUIRE(valid_mgr(m));
  {
    std::lock_guard<std::mutex> g(m->lock);
    unsigned int cur = m->mode.load(std::memory_order_relaxed);
    if (cur == unsigned(mode)) {
      return;
    }
    if (mode == kel_taskmgrmode_privileged) {
      // Every worker counts as busy until it has looked at its own work.
      m->privbusy.store(int(m->nworkers), std::memory_order_relaxed);
      m->privepoch.fetch_add(1, std::memory_order_release);
    }
    m->mode.store(mode, std::memory_order_release);
  }
  for (Worker *w : m->workers) {
    w->wake();
  }
}

kel_taskmgrmode_t kel__taskmgr_mode(kel_taskmgr_t *m) {
  REQUIRE(valid_mgr(m));
  return kel_taskmgrmode_t(m->mode.load(std::memory_order_acquire));
}

void kel__taskmgr_setexcltask(kel_taskmgr_t *m, kel_task_t *task) {
  REQUIRE(valid_mgr(m));
  REQUIRE(valid_task(task) && task->mgr == m);
  kel_task_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(m->lock);
    old = m->excltask;
    m->excltask = nullptr;
    kel__task_attach(task, &m->excltask);
  }
  if (old != nullptr) {
    kel__task_detach(&old);
  }
}

kel_result_t kel__taskmgr_excltask(kel_taskmgr_t *m, kel_task_t **taskp) {
  REQUIRE(valid_mgr(m));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  std::lock_guard<std::mutex> g(m->lock);
  if (m->excltask == nullptr) {
    return KEL_R_NOTFOUND;
  }
  kel__task_attach(m->excltask, taskp);
  return KEL_R_SUCCESS;
}

// --- tasks ---

kel_result_t kel__task_create_bound(kel_taskmgr_t *m, unsigned int quantum,
                                    unsigned int worker, kel_task_t **taskp) {
  REQUIRE(valid_mgr(m));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  auto *t = new kel_task;
  t->mgr = m;
  t->worker = m->workers[worker % m->nworkers];
  t->quantum = quantum == 0 ? m->quantum : quantum;
  kel_event_init(&t->ctlev, sizeof(t->ctlev), 0, nullptr, 0, ctl_action, t, t, nullptr,
                 nullptr);
  t->ctlev.ev_task = t;
  t->now.store(coarse_now(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->exiting) {
      t->magic = 0;
      delete t;
      return KEL_R_SHUTTINGDOWN;
    }
    t->id = m->next_id++;
    t->mnext = m->tasks;
    if (m->tasks != nullptr) {
      m->tasks->mprev = t;
    }
    m->tasks = t;
    m->ntasks++;
  }
  *taskp = t;
  return KEL_R_SUCCESS;
}

kel_result_t kel__task_create(kel_taskmgr_t *m, unsigned int quantum, kel_task_t **taskp) {
  REQUIRE(valid_mgr(m));
  unsigned int w = m->rr.fetch_add(1, std::memory_order_relaxed);
  return kel__task_create_bound(m, quantum, w, taskp);
}

void kel__task_attach(kel_task_t *source, kel_task_t **targetp) {
  REQUIRE(valid_task(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void kel__task_detach(kel_task_t **taskp) {
  REQUIRE(taskp != nullptr && valid_task(*taskp));
  kel_task_t *t = *taskp;
  *taskp = nullptr;
  if (tl_worker == t->worker) {
    unsigned int old = t->refs.fetch_sub(1, std::memory_order_seq_cst);
    INSIST(old > 0);
    if (old == 1 && t->state.load(std::memory_order_relaxed) == task_idle) {
      maybe_finish(t);
    }
    return;
  }
  // From elsewhere: flag the control word before the count can reach
  // zero, so the worker cannot free the task while we still touch it.
  unsigned int old = t->refs.load(std::memory_order_seq_cst);
  for (;;) {
    INSIST(old > 0);
    if (old == 1) {
      unsigned int prev = t->ctl.fetch_or(CTL_DETACHED | CTL_INFLIGHT,
                                          std::memory_order_seq_cst);
      if (t->refs.compare_exchange_strong(old, 0, std::memory_order_seq_cst)) {
        if ((prev & CTL_INFLIGHT) == 0) {
          t->worker->push_remote(&t->ctlev);
        }
        return;
      }
      if ((prev & CTL_INFLIGHT) == 0) {
        t->worker->push_remote(&t->ctlev);  // harmless: the worker re-checks
      }
      continue;
    }
    if (t->refs.compare_exchange_weak(old, old - 1, std::memory_order_seq_cst)) {
      return;
    }
  }
}

void kel__task_send(kel_task_t *task, kel_event_t **eventp) {
  REQUIRE(valid_task(task));
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  kel_event_t *ev = *eventp;
  *eventp = nullptr;
  REQUIRE(ev->ev_action != nullptr);
  ev->ev_task = task;
  Worker *w = task->worker;
  if (tl_worker == w) {
    // Whatever other threads sent before we could have learnt of it goes
    // first, so causal order holds across the local and remote paths.
    if (w->inbox.load(std::memory_order_relaxed) != nullptr) {
      drain_inbox(w, false);
    }
    enqueue_local(task, ev);
  } else {
    w->push_remote(ev);
  }
}

void kel__task_sendanddetach(kel_task_t **taskp, kel_event_t **eventp) {
  REQUIRE(taskp != nullptr);
  kel__task_send(*taskp, eventp);
  kel__task_detach(taskp);
}

namespace {

struct Delivery {
  kel_event_t call;
  kel_task_t *task;
  kel_event_t *event;
};

void deliver_call(kel_task_t *, kel_event_t *call) {
  auto *d = reinterpret_cast<Delivery *>(call);
  kel__task_sendanddetach(&d->task, &d->event);
  delete d;
}

}  // namespace

void kel__task_deliver(kel_task_t **taskp, kel_event_t **eventp) {
  REQUIRE(taskp != nullptr && valid_task(*taskp));
  REQUIRE(eventp != nullptr && *eventp != nullptr && (*eventp)->ev_action != nullptr);
  kel_task_t *t = *taskp;
  Worker *w = t->worker;
  if (tl_worker == w) {
    kel__task_sendanddetach(taskp, eventp);
    return;
  }
  auto *d = new Delivery;
  kel_event_init(&d->call, sizeof(*d), 0, nullptr, 0, deliver_call, nullptr, nullptr, nullptr,
                 nullptr);
  d->task = t;
  d->event = *eventp;
  *taskp = nullptr;
  *eventp = nullptr;
  d->call.ev_task = nullptr;
  w->push_remote(&d->call);
}

void kel__task_shutdown(kel_task_t *task) {
  REQUIRE(valid_task(task));
  {
    std::lock_guard<std::mutex> g(task->lock);
    task->shutdown_requested = true;
  }
  if (tl_worker == task->worker) {
    if (task->worker->inbox.load(std::memory_order_relaxed) != nullptr) {
      drain_inbox(task->worker, false);
    }
    do_shutdown(task, false);
  } else {
    post_ctl(task, CTL_SHUTDOWN);
  }
}

kel_result_t kel__task_onshutdown(kel_task_t *task, kel_taskaction_t action, void *arg) {
  REQUIRE(valid_task(task));
  REQUIRE(action != nullptr);
  kel_event_t *ev = kel_event_allocate(task->mgr->mctx, task, KEL_TASKEVENT_SHUTDOWN,
                                       action, arg, sizeof(kel_event_t));
  {
    std::lock_guard<std::mutex> g(task->lock);
    if (!task->shutdown_requested) {
      ev->ev_next = nullptr;
      if (task->onshut_tail != nullptr) {
        task->onshut_tail->ev_next = ev;
      } else {
        task->onshut_head = ev;
      }
      task->onshut_tail = ev;
      return KEL_R_SUCCESS;
    }
  }
  kel_event_free(&ev);
  return KEL_R_SHUTTINGDOWN;
}

void kel__task_setname(kel_task_t *task, const char *name, void *tag) {
  REQUIRE(valid_task(task));
  std::lock_guard<std::mutex> g(task->lock);
  std::memset(task->name, 0, sizeof(task->name));
  if (name != nullptr) {
    std::strncpy(task->name, name, sizeof(task->name) - 1);
  }
  task->tag = tag;
}

const char *kel__task_getname(kel_task_t *task) {
  REQUIRE(valid_task(task));
  return task->name;
}

void *kel__task_gettag(kel_task_t *task) {
  REQUIRE(valid_task(task));
  return task->tag;
}

kel_taskmgr_t *kel__task_gettaskmgr(kel_task_t *task) {
  REQUIRE(valid_task(task));
  return task->mgr;
}

void kel__task_getcurrenttime(kel_task_t *task, kel_stdtime_t *t) {
  REQUIRE(valid_task(task));
  REQUIRE(t != nullptr);
  *t = task->now.load(std::memory_order_relaxed);
}

namespace {

bool purge_allowed(kel_task_t *t) {
  if (tl_worker == t->worker) {
    return true;
  }
  kel_taskmgr_t *m = t->mgr;
  std::lock_guard<std::mutex> g(m->excl_lock);
  return m->excl_held && tl_task == m->excltask;
}

template <typename Match>
unsigned int purge_matching(kel_task_t *t, Match match) {
  REQUIRE(valid_task(t));
  REQUIRE(purge_allowed(t));
  unsigned int n = 0;
  kel_event_t *prev = nullptr;
  kel_event_t *ev = t->qhead;
  while (ev != nullptr) {
    kel_event_t *next = ev->ev_next;
    if (ev != &t->ctlev && match(ev)) {
      if (prev != nullptr) {
        prev->ev_next = next;
      } else {
        t->qhead = next;
      }
      if (t->qtail == ev) {
        t->qtail = prev;
      }
      ev->ev_next = nullptr;
      kel_event_free(&ev);
      n++;
    } else {
      prev = ev;
    }
    ev = next;
  }
  return n;
}

}  // namespace

unsigned int kel__task_purgerange(kel_task_t *task, void *sender, kel_eventtype_t first,
                                  kel_eventtype_t last, void *tag) {
  return purge_matching(task, [&](kel_event_t *ev) {
    return (sender == nullptr || ev->ev_sender == sender) && ev->ev_type >= first &&
           ev->ev_type <= last && (tag == nullptr || ev->ev_tag == tag) &&
           ev->ev_type != KEL_TASKEVENT_SHUTDOWN;
  });
}

unsigned int kel__task_purge(kel_task_t *task, void *sender, kel_eventtype_t type,
                             void *tag) {
  return kel__task_purgerange(task, sender, type, type, tag);
}

bool kel__task_purgeevent(kel_task_t *task, kel_event_t *event) {
  REQUIRE(event != nullptr);
  return purge_matching(task, [&](kel_event_t *ev) { return ev == event; }) != 0;
}

kel_result_t kel__task_beginexclusive(kel_task_t *task) {
  REQUIRE(valid_task(task));
  kel_taskmgr_t *m = task->mgr;
  REQUIRE(tl_task == task);
  {
    // While the manager shuts down it has let go of its exclusive task;
    // shutdown handlers may then take exclusive mode from any task.
    std::lock_guard<std::mutex> g(m->lock);
    REQUIRE(m->excltask == task || (m->exiting && m->excltask == nullptr));
  }
  std::unique_lock<std::mutex> lk(m->excl_lock);
  if (m->excl_held) {
    return KEL_R_LOCKBUSY;
  }
  m->excl_held = true;
  m->excl_req.store(true, std::memory_order_seq_cst);
  for (Worker *w : m->workers) {
    if (w != task->worker) {
      w->wake();
    }
  }
  task->exclusive = true;
  m->excl_cv.wait(lk, [m] { return m->parked == m->nworkers - 1; });
  return KEL_R_SUCCESS;
}

void kel__task_endexclusive(kel_task_t *task) {
  REQUIRE(valid_task(task));
  kel_taskmgr_t *m = task->mgr;
  REQUIRE(tl_task == task);
  std::lock_guard<std::mutex> g(m->excl_lock);
  REQUIRE(m->excl_held);
  m->excl_held = false;
  m->excl_req.store(false, std::memory_order_seq_cst);
  m->excl_cv.notify_all();
}

void kel__task_setprivilege(kel_task_t *task, bool priv) {
  REQUIRE(valid_task(task));
  task->priv.store(priv, std::memory_order_relaxed);
}

bool kel__task_privilege(kel_task_t *task) {
  REQUIRE(valid_task(task));
  return task->priv.load(std::memory_order_relaxed);
}

kel_task_t *kel__task_current(void) { return tl_task; }
