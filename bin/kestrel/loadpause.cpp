// Pausing the workers during a configuration load (see kestrel/loadpause.h).
#include <kestrel/loadpause.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/result.h>
#include <kel/task.h>

namespace {

kel_task_t *load_task = nullptr;  // set while a load runs
// True while load_task has the workers stopped; a section clears it for its lifetime.
bool held = false;
bool may_release = false;

}  // namespace

void ns_loadpause_begin(kel_task_t *task, bool sections) {
  REQUIRE(load_task == nullptr && task != nullptr);
  (void)kel__task_beginexclusive(task);
  load_task = task;
  held = true;
  may_release = sections;
}

// Does nothing when no load runs, and leaves out the release if a section has already done it.
void ns_loadpause_end() {
  if (load_task == nullptr) return;
  if (held) kel__task_endexclusive(load_task);
  load_task = nullptr;
  held = false;
  may_release = false;
}

void ns_loadpause_hold() {
  if (load_task == nullptr || held) return;
  RUNTIME_CHECK(kel__task_beginexclusive(load_task) == KEL_R_SUCCESS);
  held = true;
}

// Lets the workers run during a long stretch, but only if the load allows sections and there are
// enough zones.
ns_loadpause_section::ns_loadpause_section(std::size_t zones) {
  if (load_task == nullptr || !held || !may_release || zones < ns_loadpause_section_zones)
    return;
  kel__task_endexclusive(load_task);
  held = false;
}

// Harmless if the constructor released nothing: hold returns at once while the pause is still
// held.
ns_loadpause_section::~ns_loadpause_section() { ns_loadpause_hold(); }
