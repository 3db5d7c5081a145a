// The workers pause for a configuration load only while it changes what
// they serve.  A load takes the pause (exclusive mode) where it would
// have taken it for the whole of its work; around work that builds new
// objects only (the zones of a view) it lets the workers go on, and that
// work takes the pause back before it changes anything in service.
//
// The load and the control commands all run on the server task, one at a
// time: the state here is that task's alone.  Outside a load every call
// but ns_loadpause_begin does nothing.
#pragma once

#include <cstddef>

#include <kel/types.h>

// The load on task (the server task) takes the pause.  Without sections
// (the first load: queries wait for its views rather than find none) it
// holds the pause to the end.
void ns_loadpause_begin(kel_task_t *task, bool sections);

// The load is over: the pause ends if it is held.
void ns_loadpause_end();

// Takes the pause back if a section let the workers go: before a change
// to an object in service.
void ns_loadpause_hold();

// Letting the workers go and taking them back costs a wake-up of every
// worker and a wait for the last of them (a fraction of a millisecond,
// more on a busy host): a section of fewer zones than this keeps the
// pause, as it would be over sooner than the hand-over.
inline constexpr std::size_t ns_loadpause_section_zones = 256;

// Work that builds new objects only, over `zones` zones: the workers go
// on while it runs, unless it takes the pause back; at the end of the
// scope the pause is held again.
class ns_loadpause_section {
 public:
  explicit ns_loadpause_section(std::size_t zones);
  ~ns_loadpause_section();
  ns_loadpause_section(const ns_loadpause_section &) = delete;
  ns_loadpause_section &operator=(const ns_loadpause_section &) = delete;
};
