// The task manager: N worker threads, each running one loop over its own
// task run queue, its own epoll set and its own timers (see
// kel/internal/loop.h).
#pragma once

#include <kel/task.h>
#include <kel/types.h>

enum kel_taskmgrmode_t : unsigned int {
  kel_taskmgrmode_normal = 0,
  kel_taskmgrmode_privileged = 1,
};

// nworkers 0 means one per CPU; quantum 0 means the default (20): how many
// events a task runs per turn before others get their turn.
kel_result_t kel__taskmgr_create(kel_mem_t *mctx, unsigned int nworkers,
                                 unsigned int quantum, kel_taskmgr_t **managerp);
// Shuts every task down (their on-shutdown actions run), waits until all
// tasks are gone, then stops the workers and frees the manager.  Must not
// be called from a worker thread.
void kel__taskmgr_destroy(kel_taskmgr_t **managerp);

// Privileged mode lasts until no privileged task has work left; then the
// manager returns to normal mode by itself.
void kel__taskmgr_setmode(kel_taskmgr_t *manager, kel_taskmgrmode_t mode);
kel_taskmgrmode_t kel__taskmgr_mode(kel_taskmgr_t *manager);

void kel__taskmgr_setexcltask(kel_taskmgr_t *manager, kel_task_t *task);
// Attaches the exclusive task to *taskp; KEL_R_NOTFOUND when none is set.
kel_result_t kel__taskmgr_excltask(kel_taskmgr_t *manager, kel_task_t **taskp);

// The task manager's part of the statistics document; `writer` is an
// xmlTextWriterPtr.  Returns 0 or a negative libxml2 result.
int kel_taskmgr_renderxml(kel_taskmgr_t *manager, void *writer);

#define kel_taskmgr_create kel__taskmgr_create
#define kel_taskmgr_destroy kel__taskmgr_destroy
#define kel_taskmgr_setmode kel__taskmgr_setmode
#define kel_taskmgr_mode kel__taskmgr_mode
#define kel_taskmgr_setexcltask kel__taskmgr_setexcltask
#define kel_taskmgr_excltask kel__taskmgr_excltask
