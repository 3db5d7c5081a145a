// Event allocation and release.
#include <kel/event.h>

#include <new>

#include <kel/assertions.h>
#include <kel/mem.h>

namespace {

// The context and size live inside the event, so they are copied out before the destructor ends
// its lifetime.
void destroy_allocated(kel_event_t *event) {
  auto *mctx = static_cast<kel_mem_t *>(event->ev_destroy_arg);
  std::size_t size = event->ev_size;
  event->~kel_event();
  kel_mem_put(mctx, event, size);
}

}  // namespace

void kel_event_init(kel_event_t *event, std::size_t size, unsigned int attributes,
                    void *tag, kel_eventtype_t type, kel_taskaction_t action, void *arg,
                    void *sender, kel_eventdestroy_t destroy, void *destroy_arg) {
  REQUIRE(event != nullptr);
  event->ev_size = size;
  event->ev_attributes = attributes;
  event->ev_tag = tag;
  event->ev_type = type;
  event->ev_action = action;
  event->ev_arg = arg;
  event->ev_sender = sender;
  event->ev_destroy = destroy;
  event->ev_destroy_arg = destroy_arg;
  event->ev_next = nullptr;
  event->ev_task = nullptr;
  event->ev_genp = nullptr;
  event->ev_gen = 0;
}

// Callers may ask for more than a kel_event_t to hold a larger structure that begins with one. The
// size is kept in ev_size and handed back on release, so it must not be changed afterwards.
kel_event_t *kel_event_allocate(kel_mem_t *mctx, void *sender, kel_eventtype_t type,
                                kel_taskaction_t action, void *arg, std::size_t size) {
  REQUIRE(mctx != nullptr);
  REQUIRE(size >= sizeof(kel_event_t));
  REQUIRE(action != nullptr);
  void *mem = kel_mem_get(mctx, size);
  auto *bytes = static_cast<unsigned char *>(mem);
  // Only the tail beyond the base event is zeroed; the base is constructed and filled in below.
  for (std::size_t i = sizeof(kel_event_t); i < size; i++) {
    bytes[i] = 0;
  }
  auto *event = new (mem) kel_event_t;
  kel_event_init(event, size, 0, nullptr, type, action, arg, sender, destroy_allocated,
                 mctx);
  return event;
}

// The caller's pointer is cleared before the destroy function runs. An event without one is left
// as it is, its storage being managed elsewhere.
void kel_event_free(kel_event_t **eventp) {
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  kel_event_t *event = *eventp;
  *eventp = nullptr;
  if (event->ev_destroy != nullptr) {
    event->ev_destroy(event);
  }
}
