// Reference counts shared between threads.  Increment is relaxed (taking a
// reference needs one already held); decrement orders everything done
// under the reference before the release that reaches zero.
#pragma once

#include <atomic>

#include <kel/assertions.h>

struct kel_refcount {
  std::atomic<unsigned int> refs;
};
using kel_refcount_t = kel_refcount;

inline void kel_refcount_init(kel_refcount_t *r, unsigned int n) {
  r->refs.store(n, std::memory_order_relaxed);
}
inline unsigned int kel_refcount_current(const kel_refcount_t *r) {
  return r->refs.load(std::memory_order_acquire);
}
// Returns the new count; the count must not be zero before.
inline unsigned int kel_refcount_increment(kel_refcount_t *r) {
  unsigned int prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev > 0 && prev < ~0u);
  return prev + 1;
}
// Like increment, also from zero (objects revived from a free state).
inline unsigned int kel_refcount_increment0(kel_refcount_t *r) {
  unsigned int prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev < ~0u);
  return prev + 1;
}
// Returns the new count; zero means the caller held the last reference.
inline unsigned int kel_refcount_decrement(kel_refcount_t *r) {
  unsigned int prev = r->refs.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(prev > 0);
  return prev - 1;
}
inline void kel_refcount_destroy(kel_refcount_t *r) {
  REQUIRE(r->refs.load(std::memory_order_acquire) == 0);
}
