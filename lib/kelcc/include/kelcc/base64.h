// Decoding a key's base64 secret into the caller's buffer (KEL_R_NOSPACE
// when it does not fit, KEL_R_BADBASE64 when it is not base64).
#pragma once

#include <kel/buffer.h>
#include <kel/types.h>

kel_result_t kelcc_base64_decode(const char *cstr, kel_buffer_t *target);
