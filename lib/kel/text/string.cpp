/*
 * Helpers for C strings in buffers of known size: splitting, formatting, searching, copying,
 * appending and reading numbers. The copy and append functions refuse text that does not fit and
 * leave the target alone, while the strlcpy and strlcat forms cut it short and return the length
 * they wanted.
 */
#include <kel/string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/result.h>

char *kel_string_separate(char **stringp, const char *delim) {
  REQUIRE(stringp != nullptr && delim != nullptr);
  char *s = *stringp;
  if (s == nullptr) return nullptr;
  // Each delimiter ends a field, so "a,,b" split at commas gives "a", "" and "b". The last field
  // sets *stringp to null, which ends the next call.
  char *end = s + std::strcspn(s, delim);
  if (*end == '\0') {
    *stringp = nullptr;
  } else {
    *end = '\0';
    *stringp = end + 1;
  }
  return s;
}

kel_result_t kel_string_printf(char *target, std::size_t size, const char *format, ...) {
  REQUIRE(target != nullptr && size > 0 && format != nullptr);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(target, size, format, args);
  va_end(args);
  if (n < 0) {
    target[0] = '\0';
    return KEL_R_FAILURE;
  }
  // On KEL_R_NOSPACE the target still holds the terminated beginning of the text.
  return static_cast<std::size_t>(n) >= size ? KEL_R_NOSPACE : KEL_R_SUCCESS;
}

static inline char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; }

char *kel_string_strcasestr(const char *big, const char *little) {
  REQUIRE(big != nullptr && little != nullptr);
  std::size_t n = std::strlen(little);
  for (const char *p = big;; p++) {
    std::size_t i = 0;
    while (i < n && p[i] != '\0' && lower(p[i]) == lower(little[i])) i++;
    // An empty little matches at once and returns big.
    if (i == n) return const_cast<char *>(p);
    if (*p == '\0' || p[i] == '\0') return nullptr;  // little cannot fit any more
  }
}

kel_result_t kel_string_copy(char *target, std::size_t size, const char *source) {
  REQUIRE(target != nullptr && source != nullptr);
  std::size_t len = std::strlen(source);
  if (len >= size) return KEL_R_NOSPACE;
  std::memmove(target, source, len + 1);
  return KEL_R_SUCCESS;
}

kel_result_t kel_string_append(char *target, std::size_t size, const char *source) {
  REQUIRE(target != nullptr && source != nullptr);
  std::size_t have = strnlen(target, size);
  REQUIRE(have < size);  // the target must already be a string within size
  std::size_t len = std::strlen(source);
  if (len >= size - have) return KEL_R_NOSPACE;
  std::memmove(target + have, source, len + 1);
  return KEL_R_SUCCESS;
}

std::size_t kel_string_strlcpy(char *dst, const char *src, std::size_t size) {
  REQUIRE(dst != nullptr && src != nullptr);
  std::size_t len = std::strlen(src);
  if (size > 0) {
    std::size_t n = len < size - 1 ? len : size - 1;
    std::memmove(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

std::size_t kel_string_strlcat(char *dst, const char *src, std::size_t size) {
  REQUIRE(dst != nullptr && src != nullptr);
  std::size_t have = strnlen(dst, size);
  // No terminator within size, so dst is left as it is.
  if (have == size) return size + std::strlen(src);
  // With "ab" in 4 bytes, appending "cde" leaves "abc" and returns 5; a result of size or more
  // means the text was cut.
  return have + kel_string_strlcpy(dst + have, src, size - have);
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the largest base, 36, so any other character, the terminator included, stops the digit
  // loop.
  return 99;
}

}  // namespace

std::uint64_t kel_string_touint64(const char *s, char **end, int base) {
  REQUIRE(s != nullptr);
  REQUIRE(base == 0 || (base >= 2 && base <= 36));
  const char *p = s;
  // A digit must follow the x; otherwise "0x" reads as 0 and stops at the x.
  bool hexprefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
  if (base == 0) {
    if (hexprefix)
      base = 16;
    else if (p[0] == '0')
      base = 8;
    else
      base = 10;
  }
  if (base == 16 && hexprefix) p += 2;
  if (digit_value(*p) >= base) {
    if (end != nullptr) *end = const_cast<char *>(s);
    return 0;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (; digit_value(*p) < base; p++) {
    unsigned int d = static_cast<unsigned int>(digit_value(*p));
    // Tests v * base + d without computing it: in base 10, 1844674407370955161 may take a 5 but
    // not a 6. The loop goes on after overflow so that end lands behind the whole number.
    if (v > (UINT64_MAX - d) / static_cast<unsigned int>(base)) overflow = true;
    v = v * static_cast<unsigned int>(base) + d;
  }
  if (end != nullptr) *end = const_cast<char *>(p);
  if (overflow) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  return v;
}
