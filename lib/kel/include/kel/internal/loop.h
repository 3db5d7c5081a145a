// The worker loops of the task manager, for the layers that live on them
// (sockets, timers).  Not for programs.
//
// Contract:
// - Each worker w in [0, kel__taskmgr_nworkers(m)) is one thread running
//   one loop: drain its inbox (events and posted calls from other
//   threads), run ready tasks, fire due timers, then wait in epoll_wait
//   on its own epoll set (woken through an eventfd).
// - While tasks stay ready the epoll set is polled (without waiting) at
//   least once per 64 events; an idle worker keeps polling and watching
//   its inbox for up to 20 microseconds before it sleeps, while such spins
//   keep finding work soon enough to pay for themselves
//   (kel/internal/spin_budget.h).
// - A task is bound to one worker for its life (kel__task_worker).  A
//   socket should be served by the worker of the task it completes to, so
//   its completions are local sends.
// - I/O handlers: kel__loop_add registers `fd` on worker w's epoll set
//   with `events` (EPOLLIN, EPOLLOUT, ..., plus EPOLLET for edge
//   triggering, EPOLLONESHOT as wanted: passed to epoll_ctl as given).
//   The handler's callback runs on worker w's thread, between events,
//   never inside a task's event; it must not block.  kel__loop_add/mod
//   may be called from any thread.  kel__loop_del must be called on
//   worker w (post a call to get there); once it returns the callback is
//   never run again for that registration, even for readiness already
//   collected in the current round.  The caller closes the fd afterwards.
// - Posted calls: kel__loop_post queues `call` on worker w; the worker
//   later runs call->ev_action(NULL, call) on its thread, between events,
//   in the order posted by any one thread, never inline (also when the
//   caller is on w).  The call struct belongs to the caller again when its
//   action runs (allocation-free; embed it).  kel__loop_async allocates.
// - While exclusive mode is held, the other workers are parked: they run
//   no events, no I/O handlers, no posted calls and no timers until it
//   ends.  Posting to a parked worker is fine; the call runs on resume.
// - During kel__taskmgr_destroy the loops keep running until every task
//   is gone; posted calls keep working until then.  Calls that reach a
//   worker after its loop has stopped still run, once, on the thread
//   destroying the manager (there kel__loop_current gives -1); such a call
//   may kel__loop_del registrations of the worker it was posted to, and
//   must not send events (no task is left).
// - Idle work: kel__loop_addidle registers a callback that worker w runs
//   while it spins for work before sleeping (never while it sleeps, never
//   inside a task's event).  The callback returns true when it made work
//   (sent events to the worker's tasks); the worker then goes on at once
//   and keeps spinning longer.  kel__loop_addidle may be called from any
//   thread; kel__loop_delidle, like kel__loop_del, only on worker w (or by
//   a call owed to it after its loop stopped), and once it returns the
//   callback is never run again.
#pragma once

#include <cstdint>

#include <kel/event.h>
#include <kel/types.h>

unsigned int kel__taskmgr_nworkers(kel_taskmgr_t *manager);
// The worker a task is bound to.
int kel__task_worker(kel_task_t *task);
// The worker the calling thread is, or -1 when it is not one of this
// manager's workers.
int kel__loop_current(kel_taskmgr_t *manager);
// The task manager whose worker the calling thread is, or NULL.
kel_taskmgr_t *kel__loop_currentmgr(void);
// The calling worker's clock: the reading its loop took last (at most a
// pass, 64 events, ago), which spares the I/O handlers and tasks of a pass
// a reading each.  Off a worker, the clock itself.  CLOCK_MONOTONIC in
// nanoseconds, and the wall clock (CLOCK_REALTIME) of the same moment.
std::int64_t kel__loop_clock(void);
void kel__loop_walltime(kel_time_t *t);
// Whether the worker is waiting for work (spinning or asleep), so that
// what reaches its epoll set is taken soon.  A hint, at once out of date.
bool kel__loop_waiting(kel_taskmgr_t *manager, unsigned int worker);

using kel_loopcb_t = void (*)(struct kel_loopio *io, std::uint32_t events);

// An epoll registration: embed it in the object that owns the fd.
struct kel_loopio {
  kel_loopcb_t cb = nullptr;   // runs on the worker with the epoll events
  void *arg = nullptr;         // free for the owner
  int fd = -1;                 // set by kel__loop_add
  unsigned int worker = 0;     // set by kel__loop_add
};
using kel_loopio_t = kel_loopio;

// Idle work: embed it in its owner, as a kel_loopio.
struct kel_loopidle {
  bool (*cb)(struct kel_loopidle *idle) = nullptr;
  void *arg = nullptr;
  unsigned int worker = 0;   // set by kel__loop_addidle
  bool added = false;        // set by kel__loop_addidle, cleared by kel__loop_delidle
};
using kel_loopidle_t = kel_loopidle;

void kel__loop_addidle(kel_taskmgr_t *manager, unsigned int worker, kel_loopidle_t *idle);
void kel__loop_delidle(kel_taskmgr_t *manager, kel_loopidle_t *idle);

kel_result_t kel__loop_add(kel_taskmgr_t *manager, unsigned int worker, int fd,
                           std::uint32_t events, kel_loopio_t *io);
kel_result_t kel__loop_mod(kel_taskmgr_t *manager, kel_loopio_t *io,
                           std::uint32_t events);
void kel__loop_del(kel_taskmgr_t *manager, kel_loopio_t *io);

void kel__loop_post(kel_taskmgr_t *manager, unsigned int worker, kel_event_t *call);

// Sends `*eventp` to `*taskp` and drops the reference `*taskp` held (both
// come back NULL), for a completion that holds a reference to its task.
// On the task's worker this is a local send.  Elsewhere the event travels
// as a posted call that keeps the reference until the event is queued
// there: a task whose last reference goes while an event for it is still
// in its worker's inbox could otherwise be freed before it is queued.
void kel__task_deliver(kel_task_t **taskp, kel_event_t **eventp);
void kel__loop_async(kel_taskmgr_t *manager, unsigned int worker, void (*fn)(void *arg),
                     void *arg);
