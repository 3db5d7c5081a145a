/*
 * Counts units in use against a hard and a soft limit, using atomics instead of a lock. Every unit
 * taken, by reserve, attach or force, must be given back once through release or detach, since
 * destroy insists that the count is zero. Attach and detach tie a unit to a pointer that is null
 * while no unit is held.
 */
#include <kel/quota.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/result.h>

namespace {
constexpr std::uint32_t kMagic = KEL_MAGIC('Q', 'u', 'o', 't');
}

kel_result_t kel_quota_init(kel_quota_t *q, unsigned int max) {
  REQUIRE(q != nullptr);
  q->max.store(max);
  q->soft.store(0);
  q->used.store(0);
  q->magic = kMagic;
  return KEL_R_SUCCESS;
}

void kel_quota_destroy(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  INSIST(q->used.load() == 0);
  q->magic = 0;
}

void kel_quota_soft(kel_quota_t *q, unsigned int soft) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  q->soft.store(soft, std::memory_order_relaxed);
}

// Lowering max revokes nothing: new reservations fail until used falls below it.
void kel_quota_max(kel_quota_t *q, unsigned int max) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  q->max.store(max, std::memory_order_relaxed);
}

unsigned int kel_quota_getmax(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  return q->max.load(std::memory_order_relaxed);
}

unsigned int kel_quota_getsoft(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  return q->soft.load(std::memory_order_relaxed);
}

unsigned int kel_quota_getused(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  return q->used.load(std::memory_order_relaxed);
}

kel_result_t kel_quota_reserve(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  unsigned int used = q->used.load(std::memory_order_relaxed);
  for (;;) {
    unsigned int max = q->max.load(std::memory_order_relaxed);
    // A max of 0 means no limit.
    if (max != 0 && used >= max) return KEL_R_QUOTA;
    if (used == ~0u) return KEL_R_QUOTA;
    // A failed exchange reloads used, so the limits are checked again against the fresh count.
    if (q->used.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) break;
  }
  unsigned int soft = q->soft.load(std::memory_order_relaxed);
  // used is the count before this reservation: with soft = 2 the first two succeed and the third
  // gets KEL_R_SOFTQUOTA, but still holds its unit.
  return soft != 0 && used >= soft ? KEL_R_SOFTQUOTA : KEL_R_SUCCESS;
}

void kel_quota_release(kel_quota_t *q) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  unsigned int prev = q->used.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(prev > 0);
}

kel_result_t kel_quota_attach(kel_quota_t *q, kel_quota_t **p) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  REQUIRE(p != nullptr && *p == nullptr);
  kel_result_t result = kel_quota_reserve(q);
  if (result == KEL_R_SUCCESS || result == KEL_R_SOFTQUOTA) *p = q;
  return result;
}

// Takes a unit even at max, so used may exceed the hard limit.
void kel_quota_force(kel_quota_t *q, kel_quota_t **p) {
  REQUIRE(KEL_MAGIC_VALID(q, kMagic));
  REQUIRE(p != nullptr && *p == nullptr);
  q->used.fetch_add(1, std::memory_order_acq_rel);
  *p = q;
}

void kel_quota_detach(kel_quota_t **p) {
  REQUIRE(p != nullptr && KEL_MAGIC_VALID(*p, kMagic));
  kel_quota_release(*p);
  *p = nullptr;
}
