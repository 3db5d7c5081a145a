// Base64 (RFC 4648 section 4, with padding).
//
// Encoders write the text into the target buffer without a terminating
// NUL.  `wordlength` > 0 inserts `wordbreak` (NULL = nothing) after every
// group of 4 characters that brings the line to `wordlength` or more (so
// lines are wordlength rounded up to a multiple of 4), never after the last
// group; wordlength <= 0 (-1 by convention) writes one line.
//
// Decoders skip white space (space, tab, CR, LF) anywhere, need complete
// groups of 4 with correct padding and zero unused bits, and append the
// bytes to the target buffer.
//
// Results: KEL_R_NOSPACE when the target has too little room (nothing is
// written then), KEL_R_BADBASE64 on bad input.
#pragma once

#include <kel/types.h>

kel_result_t kel_base64_totext(const kel_region_t *source, int wordlength,
                               const char *wordbreak, kel_buffer_t *target);
kel_result_t kel_base64_decodestring(const char *cstr, kel_buffer_t *target);
kel_result_t kel_base64_decoderegion(const kel_region_t *source, kel_buffer_t *target);
