// The result for a C library error number, shared by the file, directory,
// stdio and lexer modules.
#pragma once

#include <kel/types.h>

kel_result_t kel__fs_errno2result(int err);
