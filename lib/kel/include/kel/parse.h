// Whole-text unsigned numbers.  The text must be digits of `base` (10 for
// decimal; 0 and 16 as kel_string_touint64 takes them) and nothing else:
// empty text, a sign, space or trailing junk is KEL_R_BADNUMBER; a value
// above the type's maximum is KEL_R_RANGE.  *out is written on success
// only.
#pragma once

#include <cstdint>

#include <kel/types.h>

kel_result_t kel_parse_uint32(std::uint32_t *out, const char *string, int base);
kel_result_t kel_parse_uint16(std::uint16_t *out, const char *string, int base);
kel_result_t kel_parse_uint8(std::uint8_t *out, const char *string, int base);
