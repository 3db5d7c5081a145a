// Relative times: seconds and nanoseconds.
#pragma once

#include <kel/types.h>

// Carries a time span split over two unsigned fields, so never negative, zero by default; 1.5 s is
// seconds 1, nanoseconds 500000000.
struct kel_interval {
  unsigned int seconds = 0;
  unsigned int nanoseconds = 0;
};

extern const kel_interval_t *const kel_interval_zero;

// nanoseconds < 1000000000.
void kel_interval_set(kel_interval_t *i, unsigned int seconds, unsigned int nanoseconds);
bool kel_interval_iszero(const kel_interval_t *i);
