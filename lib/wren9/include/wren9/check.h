// Configuration checks: everything the daemon assumes about a parsed
// configuration before it applies it.
//
// The grammar admits more than the daemon can use (names that are not
// names, references to statements that do not exist, values out of
// range).  These calls find such problems, log each one against the
// object where it was written ("file:line: ..." through cfg_obj_log, at
// error level; legal but exposed settings at warning level) and fail.
#pragma once

#include <kel/types.h>
#include <kelcfg/cfg.h>

// The whole daemon configuration (cfg_type_kestrelconf).  KEL_R_SUCCESS,
// or KEL_R_FAILURE after every problem found has been logged (the check
// does not stop at the first one).  lctx may be NULL (standard error).
kel_result_t wren9_check_kestrelconf(const cfg_obj_t *config, kel_log_t *lctx,
                                     kel_mem_t *mctx);

// One key statement (a `key` map): algorithm and secret present, the
// algorithm known (with an optional "-bits" truncation no shorter than
// max(80, half the digest) and no longer than the digest), the secret
// base64.  KEL_R_SUCCESS or KEL_R_FAILURE.
kel_result_t wren9_check_key(const cfg_obj_t *key, kel_log_t *lctx);
