// Seconds since the epoch in 32 bits (DNS times).
#pragma once

#include <kel/types.h>

void kel_stdtime_get(kel_stdtime_t *t);
