// Shared helpers of the code-text modules: mnemonic tables, decimal
// numbers, prefixed numbers (TYPE123), bounded output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

namespace dns_codes {

struct mnemonic {
  unsigned int value;
  const char *text;
};

// Case-insensitive equality of a text region and a C string.
// Tables are searched in order, so this stops at the first difference
// without measuring s first.
inline bool textequal(const kel_textregion_t *r, const char *s) {
  for (std::size_t i = 0; i < r->length; i++) {
    unsigned char a = static_cast<unsigned char>(r->base[i]);
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return s[r->length] == 0;
}

// Decimal digits only (1-5 of them), value <= max.
inline bool decimal(const char *p, unsigned int len, unsigned int max, unsigned int *valuep) {
  if (len == 0 || len > 5) return false;
  unsigned int v = 0;
  for (unsigned int i = 0; i < len; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + unsigned(p[i] - '0');
  }
  if (v > max) return false;
  *valuep = v;
  return true;
}

// "<prefix><digits>", the prefix in any case.
inline bool prefixed(const kel_textregion_t *r, const char *prefix, unsigned int max,
                     unsigned int *valuep) {
  unsigned int plen = static_cast<unsigned int>(std::strlen(prefix));
  if (r->length <= plen) return false;
  kel_textregion_t head{r->base, plen};
  if (!textequal(&head, prefix)) return false;
  return decimal(r->base + plen, r->length - plen, max, valuep);
}

inline bool lookup_text(const mnemonic *table, std::size_t n, const kel_textregion_t *r,
                        unsigned int *valuep) {
  for (std::size_t i = 0; i < n; i++) {
    if (textequal(r, table[i].text)) {
      *valuep = table[i].value;
      return true;
    }
  }
  return false;
}

inline const char *lookup_value(const mnemonic *table, std::size_t n, unsigned int value) {
  for (std::size_t i = 0; i < n; i++)
    if (table[i].value == value) return table[i].text;
  return nullptr;
}

inline kel_result_t puttext(kel_buffer_t *target, const char *s) {
  unsigned int n = static_cast<unsigned int>(std::strlen(s));
  if (kel_buffer_availablelength(target) < n) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, s, n);
  return KEL_R_SUCCESS;
}

inline kel_result_t putnumber(kel_buffer_t *target, const char *prefix, unsigned int value) {
  char tmp[32];
  std::snprintf(tmp, sizeof(tmp), "%s%u", prefix, value);
  return puttext(target, tmp);
}

// Runs a totext function into a bounded C string; never fails.
template <typename F>
void format(char *array, unsigned int size, F totext) {
  if (size == 0) return;
  char tmp[64];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp) - 1);
  if (totext(&b) != KEL_R_SUCCESS) {
    std::snprintf(array, size, "<unknown>");
    return;
  }
  tmp[kel_buffer_usedlength(&b)] = '\0';
  std::snprintf(array, size, "%s", tmp);
}

}  // namespace dns_codes
