// Regions: a base pointer and a length, the currency of buffers, rdata and
// names.  They never own their memory.
#pragma once

#include <kel/types.h>
#include <cstring>

struct kel_region {
  unsigned char *base;
  unsigned int length;
};

struct kel_textregion {
  char *base;
  unsigned int length;
};

struct kel_constregion {
  const unsigned char *base;
  unsigned int length;
};
using kel_constregion_t = kel_constregion;

// Drops `n` bytes from the front; n must not exceed the length.
void kel_region_consume(kel_region_t *r, unsigned int n);
// memcmp order, shorter first on a common prefix.
int kel_region_compare(const kel_region_t *a, const kel_region_t *b);
