// The application loop of the main thread.
//
// kel__app_start blocks SIGHUP, SIGINT and SIGTERM; call it before any
// thread exists so every thread inherits the mask.  kel__app_run sends the
// events registered with onrun (on the first run only), then waits:
// - SIGINT, SIGTERM or kel__app_shutdown: returns KEL_R_SUCCESS;
// - SIGHUP or kel__app_reload: returns KEL_R_RELOAD; any further reload
//   requests that arrived before it returns are folded into that one.
// run may be entered again after a reload.
//
// kel__app_block/unblock bracket blocking work (reading a line, looking up
// an address) done by a task.  A termination signal while blocked ends the
// process as the signal's default action would, since the blocked thread
// could not otherwise be stopped.
#pragma once

#include <kel/types.h>

kel_result_t kel__app_start(void);
kel_result_t kel__app_onrun(kel_mem_t *mctx, kel_task_t *task, kel_taskaction_t action,
                            void *arg);
kel_result_t kel__app_run(void);
kel_result_t kel__app_shutdown(void);
kel_result_t kel__app_reload(void);
void kel__app_finish(void);
void kel__app_block(void);
void kel__app_unblock(void);

#define kel_app_start kel__app_start
#define kel_app_onrun kel__app_onrun
#define kel_app_run kel__app_run
#define kel_app_shutdown kel__app_shutdown
#define kel_app_reload kel__app_reload
#define kel_app_finish kel__app_finish
#define kel_app_block kel__app_block
#define kel_app_unblock kel__app_unblock
