/*
 * Consumes bytes from the front of a region and orders two regions bytewise, the shorter one first
 * when it is a prefix of the other.
 */
#include <kel/region.h>

#include <algorithm>

#include <kel/assertions.h>

void kel_region_consume(kel_region_t *r, unsigned int n) {
  REQUIRE(r != nullptr && n <= r->length);
  r->base += n;
  r->length -= n;
}

int kel_region_compare(const kel_region_t *a, const kel_region_t *b) {
  REQUIRE(a != nullptr && b != nullptr);
  unsigned int l = std::min(a->length, b->length);
  // An empty region may have a null base, which memcmp must not be given.
  int c = l == 0 ? 0 : std::memcmp(a->base, b->base, l);
  if (c != 0) return c < 0 ? -1 : 1;
  return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}
