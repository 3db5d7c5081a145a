// The "dlopen" database-zone driver: zones served by external database
// modules, shared objects loaded at run time (modules/include/
// kestrel_dlz_module.h gives their interface).
#pragma once

#include <kel/types.h>

kel_result_t dlz_dlopen_init(kel_mem_t *mctx);
void dlz_dlopen_clear();
