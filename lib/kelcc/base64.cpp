/*
 * Passes its arguments and result straight through to the base library's decoder.
 */
#include <kelcc/base64.h>

#include <kel/base64.h>

kel_result_t kelcc_base64_decode(const char *cstr, kel_buffer_t *target) {
  return kel_base64_decodestring(cstr, target);
}
