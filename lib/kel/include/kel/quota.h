// Quotas: a count of shares in use against a soft and a hard limit
// (0: none).  Lock-free; all calls may race.
#pragma once

#include <atomic>

#include <kel/types.h>

struct kel_quota {
  std::uint32_t magic;
  std::atomic<unsigned int> max, soft, used;
};

kel_result_t kel_quota_init(kel_quota_t *quota, unsigned int max);
// Requires no share in use.
void kel_quota_destroy(kel_quota_t *quota);
void kel_quota_soft(kel_quota_t *quota, unsigned int soft);
void kel_quota_max(kel_quota_t *quota, unsigned int max);
unsigned int kel_quota_getmax(kel_quota_t *quota);
unsigned int kel_quota_getsoft(kel_quota_t *quota);
unsigned int kel_quota_getused(kel_quota_t *quota);

// Takes a share: KEL_R_SUCCESS; KEL_R_SOFTQUOTA when the soft limit is
// reached (the share IS taken); KEL_R_QUOTA when the maximum is reached
// (nothing taken).
kel_result_t kel_quota_reserve(kel_quota_t *quota);
void kel_quota_release(kel_quota_t *quota);
// reserve, and on SUCCESS or SOFTQUOTA set *p (which must be NULL) to the
// quota.
kel_result_t kel_quota_attach(kel_quota_t *quota, kel_quota_t **p);
// Takes a share past the limits, for a holder that has made room for
// itself (the share it displaced is released soon after); sets *p.
void kel_quota_force(kel_quota_t *quota, kel_quota_t **p);
// release the share and clear *p.
void kel_quota_detach(kel_quota_t **p);
