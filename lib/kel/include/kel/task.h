// Tasks: event queues that run one event at a time, in send order.  Each
// task is bound for its life to one worker thread of its task manager
// (round robin, or chosen with kel__task_create_bound), so everything a
// task does happens on one thread.  Different tasks run in parallel.
//
// Life: a task lives while it has references or queued events.  When the
// last reference goes, it is shut down (its on-shutdown events run after
// whatever is queued, including events other threads sent before they let
// go of their references) and freed once its queue is empty.
//
// Sends from the task's own worker go on a local queue without lock or
// allocation; sends from other threads through the worker's lock-free
// inbox and an eventfd wake-up.  Sends are never run inline.
#pragma once

#include <kel/event.h>
#include <kel/types.h>

kel_result_t kel__task_create(kel_taskmgr_t *manager, unsigned int quantum,
                              kel_task_t **taskp);
// As kel__task_create, on worker `worker` (taken modulo the worker count).
kel_result_t kel__task_create_bound(kel_taskmgr_t *manager, unsigned int quantum,
                                    unsigned int worker, kel_task_t **taskp);
void kel__task_attach(kel_task_t *source, kel_task_t **targetp);
void kel__task_detach(kel_task_t **taskp);

// Queues *eventp on the task and NULLs *eventp.  Always accepted, also
// after shutdown.
void kel__task_send(kel_task_t *task, kel_event_t **eventp);
void kel__task_sendanddetach(kel_task_t **taskp, kel_event_t **eventp);

// Idempotent: the first call queues the on-shutdown events (in the order
// they were registered) after the events already sent by the caller.
void kel__task_shutdown(kel_task_t *task);
// Registers a handler for the shutdown event (type KEL_TASKEVENT_SHUTDOWN,
// sender the task).  KEL_R_SHUTTINGDOWN once shutdown has begun.
kel_result_t kel__task_onshutdown(kel_task_t *task, kel_taskaction_t action, void *arg);

// Name (at most 15 characters are kept) and tag, for statistics.
void kel__task_setname(kel_task_t *task, const char *name, void *tag);
const char *kel__task_getname(kel_task_t *task);
void *kel__task_gettag(kel_task_t *task);
kel_taskmgr_t *kel__task_gettaskmgr(kel_task_t *task);

// Seconds since the epoch at which the task's current turn began.
void kel__task_getcurrenttime(kel_task_t *task, kel_stdtime_t *t);

// Purging removes queued, not yet delivered, events and frees them.  These
// calls must run on the task's worker (from a task bound there), or while
// that worker cannot run events (the caller holds exclusive mode, or the
// manager has no running workers).  Timers purge differently and may be
// reset from anywhere (see timer.h).
//
// sender NULL and tag NULL match anything.  Returns the number purged.
unsigned int kel__task_purge(kel_task_t *task, void *sender, kel_eventtype_t type,
                             void *tag);
unsigned int kel__task_purgerange(kel_task_t *task, void *sender, kel_eventtype_t first,
                                  kel_eventtype_t last, void *tag);
// Removes and frees one event if it is still queued; true if it was.
bool kel__task_purgeevent(kel_task_t *task, kel_event_t *event);

// Exclusive mode: only the manager's exclusive task may call these, from
// one of its own events, and end must come within that event.  begin
// returns once every other worker has finished its current event and
// parked; until end, no event of any other task (and no I/O handler or
// timer) runs.  KEL_R_LOCKBUSY when exclusive mode is already held.
// While kel__taskmgr_destroy runs the manager has let go of its exclusive
// task, and any task's shutdown handler may take exclusive mode.
kel_result_t kel__task_beginexclusive(kel_task_t *task);
void kel__task_endexclusive(kel_task_t *task);

// Privileged tasks are the only ones that run while the manager is in
// privileged mode.
void kel__task_setprivilege(kel_task_t *task, bool priv);
bool kel__task_privilege(kel_task_t *task);

// The task whose event the calling thread is running, or NULL.
kel_task_t *kel__task_current(void);

#define kel_task_create kel__task_create
#define kel_task_attach kel__task_attach
#define kel_task_detach kel__task_detach
#define kel_task_send kel__task_send
#define kel_task_sendanddetach kel__task_sendanddetach
#define kel_task_shutdown kel__task_shutdown
#define kel_task_onshutdown kel__task_onshutdown
#define kel_task_setname kel__task_setname
#define kel_task_getname kel__task_getname
#define kel_task_gettag kel__task_gettag
#define kel_task_getcurrenttime kel__task_getcurrenttime
#define kel_task_purge kel__task_purge
#define kel_task_purgerange kel__task_purgerange
#define kel_task_purgeevent kel__task_purgeevent
#define kel_task_beginexclusive kel__task_beginexclusive
#define kel_task_endexclusive kel__task_endexclusive
#define kel_task_setprivilege kel__task_setprivilege
#define kel_task_privilege kel__task_privilege
