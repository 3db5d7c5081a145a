// C string helpers with explicit sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

// strsep: returns the text up to the first character of `delim` (writing
// a NUL over it) and moves *stringp past it; *stringp becomes NULL after
// the last word.  NULL when *stringp is NULL.  Empty words are returned.
char *kel_string_separate(char **stringp, const char *delim);

// snprintf into target[0, size): KEL_R_NOSPACE when the text did not fit
// (target then holds its truncated, NUL-terminated start).
kel_result_t kel_string_printf(char *target, std::size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// First occurrence of `little` in `big`, ignoring ASCII case; big when
// little is empty; NULL when absent.
char *kel_string_strcasestr(const char *big, const char *little);

// Copy and append with a NUL; KEL_R_NOSPACE (target unchanged) when the
// result would not fit in `size` bytes.
kel_result_t kel_string_copy(char *target, std::size_t size, const char *source);
kel_result_t kel_string_append(char *target, std::size_t size, const char *source);

// BSD strlcpy/strlcat: truncating, always NUL-terminated (size > 0); return
// the length they tried to create.
std::size_t kel_string_strlcpy(char *dst, const char *src, std::size_t size);
std::size_t kel_string_strlcat(char *dst, const char *src, std::size_t size);

// A NUL-terminated copy of the region from the memory context (free with
// kel_mem_free).
char *kel_string_regiondup(kel_mem_t *mctx, const kel_region_t *source);

// Unsigned number in `base` (0: "0x" hex, leading "0" octal, else decimal;
// 16 also takes a "0x" prefix).  No sign and no leading space: the text
// must start with a digit of the base.  *end (may be NULL) points after
// the digits, or at `s` when there were none (result 0).  Overflow gives
// UINT64_MAX with errno ERANGE; errno is left alone otherwise.
std::uint64_t kel_string_touint64(const char *s, char **end, int base);
