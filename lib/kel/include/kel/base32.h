// Base32 (RFC 4648 section 6) and base32 with the extended hex alphabet
// (section 7, "0-9A-V", as NSEC3 owner names use it).
//
// kel_base32_totext writes upper case with '=' padding; kel_base32hex_totext
// writes upper case without padding.  Both decoders take either case,
// padded or unpadded text (but no stray '='), skip white space, and
// reject a final partial group that cannot occur (1, 3 or 6 characters)
// or that leaves non-zero unused bits.
//
// Line breaking as in base64.h (groups of 8 characters).  Results:
// KEL_R_NOSPACE when the target has too little room (nothing written),
// KEL_R_BADBASE32 on bad input.
#pragma once

#include <kel/types.h>

kel_result_t kel_base32_totext(const kel_region_t *source, int wordlength,
                               const char *wordbreak, kel_buffer_t *target);
kel_result_t kel_base32_decodestring(const char *cstr, kel_buffer_t *target);
kel_result_t kel_base32_decoderegion(const kel_region_t *source, kel_buffer_t *target);

kel_result_t kel_base32hex_totext(const kel_region_t *source, int wordlength,
                                  const char *wordbreak, kel_buffer_t *target);
kel_result_t kel_base32hex_decodestring(const char *cstr, kel_buffer_t *target);
kel_result_t kel_base32hex_decoderegion(const kel_region_t *source, kel_buffer_t *target);
