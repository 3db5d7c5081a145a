// Events: the unit of work a task runs.  An event names its handler
// (action, arg), who sent it and its type (class << 16 | number).  Events
// are either allocated (kel_event_allocate) or embedded first in a
// caller's own struct and initialised in place (kel_event_init), which
// lets an object re-send the same event without allocating.
//
// Freeing: kel_event_free calls the event's destroy callback when it has
// one; allocated events get one that returns them to their context.  An
// embedded event has none unless its owner sets one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <kel/types.h>

using kel_eventdestroy_t = void (*)(kel_event_t *event);

inline constexpr kel_eventtype_t KEL_EVENTCLASS(unsigned int cls) { return cls << 16; }
inline constexpr kel_eventtype_t KEL_EVENTTYPE(unsigned int cls, unsigned int n) {
  return (cls << 16) | (n & 0xffff);
}
inline constexpr kel_eventtype_t KEL_EVENTTYPE_FIRSTEVENT = 0x00000000;
inline constexpr kel_eventtype_t KEL_EVENTTYPE_LASTEVENT = 0xffffffff;

// Class 0: the task layer's own events.
inline constexpr kel_eventclass_t KEL_EVENTCLASS_TASK = KEL_EVENTCLASS(0);
inline constexpr kel_eventtype_t KEL_TASKEVENT_SHUTDOWN = KEL_EVENTTYPE(0, 1);
// Class 1: timers (tick 1, idle 2, life 3).
inline constexpr kel_eventclass_t KEL_EVENTCLASS_TIMER = KEL_EVENTCLASS(1);
// Class 2: sockets.
inline constexpr kel_eventclass_t KEL_EVENTCLASS_SOCKET = KEL_EVENTCLASS(2);
// Class 4: the DNS library.
inline constexpr kel_eventclass_t KEL_EVENTCLASS_DNS = KEL_EVENTCLASS(4);

struct kel_event {
  kel_eventtype_t ev_type = 0;
  unsigned int ev_attributes = 0;
  void *ev_sender = nullptr;
  kel_taskaction_t ev_action = nullptr;
  void *ev_arg = nullptr;
  void *ev_tag = nullptr;            // matched by kel__task_purge
  kel_eventdestroy_t ev_destroy = nullptr;
  void *ev_destroy_arg = nullptr;    // for the destroy callback's use
  std::size_t ev_size = 0;           // bytes allocated (allocated events)

  // Queue links and delivery state; owned by the task layer while the
  // event is queued.
  kel_event_t *ev_next = nullptr;
  kel_task_t *ev_task = nullptr;
  // When set, the event is dropped unadvised at delivery if *ev_genp no
  // longer equals ev_gen (how timers purge events from any thread).
  const std::atomic<unsigned int> *ev_genp = nullptr;
  unsigned int ev_gen = 0;
};

// Initialises an event in place (embedded events).  `size` is the size of
// the caller's struct.
void kel_event_init(kel_event_t *event, std::size_t size, unsigned int attributes,
                    void *tag, kel_eventtype_t type, kel_taskaction_t action, void *arg,
                    void *sender, kel_eventdestroy_t destroy, void *destroy_arg);
#define KEL_EVENT_INIT(ev, sz, attr, tag, type, action, arg, sender, destroy, darg) \
  kel_event_init((ev), (sz), (attr), (tag), (type), (action), (arg), (sender),      \
                 (destroy), (darg))

// Allocates `size` bytes (at least sizeof(kel_event_t); the caller's event
// struct begins with a kel_event_t) from `mctx`, zeroed beyond the header.
// A failed allocation is fatal, so the result is never NULL.
kel_event_t *kel_event_allocate(kel_mem_t *mctx, void *sender, kel_eventtype_t type,
                                kel_taskaction_t action, void *arg, std::size_t size);

// Runs the event's destroy callback (if any) and NULLs *eventp.
void kel_event_free(kel_event_t **eventp);
