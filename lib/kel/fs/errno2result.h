// The result for a C library error number, shared by the file, directory,
// stdio and lexer modules.  `err` comes from a call that failed: never
// success, 0 (an error without errno) gives KEL_R_IOERROR.
#pragma once

#include <kel/types.h>

kel_result_t kel__fs_errno2result(int err);
