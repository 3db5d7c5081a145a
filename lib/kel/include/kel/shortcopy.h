// Copies and compares of a few dozen octets at most (names, labels,
// small rdata) on the rendering paths.  The compiler's inline copy of an
// unknown length is a string move, whose start-up alone costs more than
// a record around it, and a libc call costs more than the short compare;
// these are two overlapping words of the size that covers the length.
#pragma once

#include <cstdint>
#include <cstring>

// n octets from src to dst, which do not overlap.
inline void kel_copyshort(unsigned char *dst, const unsigned char *src, unsigned int n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n > 16 && n <= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n > 32 && n <= 64) {
    std::memcpy(dst, src, 32);
    std::memcpy(dst + n - 32, src + n - 32, 32);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Whether n octets at a and b are the same.
inline bool kel_sameshort(const unsigned char *a, const unsigned char *b, unsigned int n) {
  auto word = [](const unsigned char *p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
  };
  if (n >= 8 && n <= 16) return word(a) == word(b) && word(a + n - 8) == word(b + n - 8);
  if (n > 16 && n <= 32)
    return word(a) == word(b) && word(a + 8) == word(b + 8) &&
           word(a + n - 16) == word(b + n - 16) && word(a + n - 8) == word(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}
