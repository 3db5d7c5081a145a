// Absolute times: seconds and nanoseconds since the epoch (UTC).
#pragma once

#include <cstdint>
#include <ctime>

#include <kel/interval.h>
#include <kel/types.h>

struct kel_time {
  unsigned int seconds = 0;
  unsigned int nanoseconds = 0;
};

extern const kel_time_t *const kel_time_epoch;

void kel_time_set(kel_time_t *t, unsigned int seconds, unsigned int nanoseconds);
void kel_time_settoepoch(kel_time_t *t);
bool kel_time_isepoch(const kel_time_t *t);

// KEL_R_UNEXPECTED if the clock fails or is out of range.
kel_result_t kel_time_now(kel_time_t *t);
// now + i; KEL_R_RANGE on overflow.
kel_result_t kel_time_nowplusinterval(kel_time_t *t, const kel_interval_t *i);

// -1, 0 or 1.
int kel_time_compare(const kel_time_t *t1, const kel_time_t *t2);
// KEL_R_RANGE when the result does not fit (overflow, or before the epoch).
kel_result_t kel_time_add(const kel_time_t *t, const kel_interval_t *i, kel_time_t *result);
kel_result_t kel_time_subtract(const kel_time_t *t, const kel_interval_t *i,
                               kel_time_t *result);
// Microseconds from t2 to t1; 0 when t1 is not after t2.
std::uint64_t kel_time_microdiff(const kel_time_t *t1, const kel_time_t *t2);

std::uint32_t kel_time_seconds(const kel_time_t *t);
std::uint32_t kel_time_nanoseconds(const kel_time_t *t);
// KEL_R_RANGE if the seconds do not fit a time_t.
kel_result_t kel_time_secondsastimet(const kel_time_t *t, std::time_t *secondsp);

// Local time "21-Dec-2026 06:24:44.123" (log lines).
void kel_time_formattimestamp(const kel_time_t *t, char *buf, unsigned int len);
// RFC 1123: "Mon, 21 Dec 2026 06:24:44 GMT".
void kel_time_formathttptimestamp(const kel_time_t *t, char *buf, unsigned int len);
// Parses the RFC 1123 form; KEL_R_UNEXPECTED on anything else.
kel_result_t kel_time_parsehttptimestamp(const char *buf, kel_time_t *t);
// UTC "2026-12-21T06:24:44Z" (needs 21 bytes).
void kel_time_formatISO8601(const kel_time_t *t, char *buf, unsigned int len);
