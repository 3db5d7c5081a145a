// Hexadecimal (base16).
//
// kel_hex_totext writes upper-case digits; `wordlength` > 0 inserts
// `wordbreak` (NULL = nothing) after every pair of digits that brings the
// line to wordlength or more, never after the last; <= 0 writes one line.
//
// Decoders take either case and skip white space between digits; an odd
// number of digits is KEL_R_BADHEX, as is any other character.
// KEL_R_NOSPACE when the target has too little room (nothing written).
#pragma once

#include <kel/types.h>

kel_result_t kel_hex_totext(const kel_region_t *source, int wordlength,
                            const char *wordbreak, kel_buffer_t *target);
kel_result_t kel_hex_decodestring(const char *cstr, kel_buffer_t *target);
kel_result_t kel_hex_decoderegion(const kel_region_t *source, kel_buffer_t *target);
