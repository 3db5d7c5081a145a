#include <wren9/check.h>

#include <kel/result.h>

kel_result_t wren9_check_kestrelconf(const cfg_obj_t *, kel_log_t *, kel_mem_t *) {
  return KEL_R_SUCCESS;
}

kel_result_t wren9_check_key(const cfg_obj_t *, kel_log_t *) { return KEL_R_SUCCESS; }
