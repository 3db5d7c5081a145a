// Timers.  A timer fires on the worker of its task and sends its event to
// that task:
// - once: the life event (KEL_TIMEREVENT_LIFE) at `expires`, or the idle
//   event (KEL_TIMEREVENT_IDLE) after `interval` without a touch,
//   whichever comes first; then it is inactive.  With neither, it never
//   fires.
// - ticker: a tick (KEL_TIMEREVENT_TICK) every `interval`.
// - limited: ticks every `interval` until `expires`, then the life event.
// - inactive: nothing.
// Events carry the timer as sender and its action/arg; the handler frees
// them with kel_event_free.
//
// Purge: reset(..., purge=true) and dropping the last reference drop every
// event of this timer not yet delivered (this works from any thread: a
// purged event is discarded at delivery, never seen by the handler).
//
// The timer manager needs no task manager of its own: each timer rides on
// the worker of its task.
#pragma once

#include <kel/event.h>
#include <kel/interval.h>
#include <kel/time.h>
#include <kel/types.h>

enum kel_timertype_t : unsigned int {
  kel_timertype_undefined = 0,
  kel_timertype_ticker = 1,
  kel_timertype_once = 2,
  kel_timertype_limited = 3,
  kel_timertype_inactive = 4,
};

inline constexpr kel_eventtype_t KEL_TIMEREVENT_FIRSTEVENT = KEL_EVENTTYPE(1, 0);
inline constexpr kel_eventtype_t KEL_TIMEREVENT_TICK = KEL_EVENTTYPE(1, 1);
inline constexpr kel_eventtype_t KEL_TIMEREVENT_IDLE = KEL_EVENTTYPE(1, 2);
inline constexpr kel_eventtype_t KEL_TIMEREVENT_LIFE = KEL_EVENTTYPE(1, 3);
inline constexpr kel_eventtype_t KEL_TIMEREVENT_ONCE = KEL_TIMEREVENT_LIFE;
inline constexpr kel_eventtype_t KEL_TIMEREVENT_LASTEVENT = KEL_EVENTTYPE(1, 0xffff);

struct kel_timerevent {
  kel_event_t common;
  kel_time_t due;   // when the timer was due
};
using kel_timerevent_t = kel_timerevent;

kel_result_t kel__timermgr_create(kel_mem_t *mctx, kel_timermgr_t **managerp);
// Timers still alive keep working (they belong to their task's worker).
void kel__timermgr_destroy(kel_timermgr_t **managerp);
// Makes every worker re-evaluate its timers now.
void kel__timermgr_poke(kel_timermgr_t *manager);

// expires / interval may be NULL (none).  once needs one of them, ticker
// and limited a non-zero interval (limited also expires).
kel_result_t kel__timer_create(kel_timermgr_t *manager, kel_timertype_t type,
                               const kel_time_t *expires, const kel_interval_t *interval,
                               kel_task_t *task, kel_taskaction_t action, void *arg,
                               kel_timer_t **timerp);
kel_result_t kel__timer_reset(kel_timer_t *timer, kel_timertype_t type,
                              const kel_time_t *expires, const kel_interval_t *interval,
                              bool purge);
// Restarts the idle interval of a once timer.
kel_result_t kel__timer_touch(kel_timer_t *timer);
// Once timer whose whole life is bounded by `max` seconds and which also
// fires after `idle` seconds without a touch.
kel_result_t kel__timer_setidle(kel_timer_t *timer, unsigned int max, unsigned int idle);
void kel__timer_attach(kel_timer_t *timer, kel_timer_t **timerp);
void kel__timer_detach(kel_timer_t **timerp);
kel_timertype_t kel__timer_gettype(kel_timer_t *timer);

#define kel_timermgr_create kel__timermgr_create
#define kel_timermgr_destroy kel__timermgr_destroy
#define kel_timermgr_poke kel__timermgr_poke
#define kel_timer_create kel__timer_create
#define kel_timer_reset kel__timer_reset
#define kel_timer_touch kel__timer_touch
#define kel_timer_attach kel__timer_attach
#define kel_timer_detach kel__timer_detach
#define kel_timer_gettype kel__timer_gettype
