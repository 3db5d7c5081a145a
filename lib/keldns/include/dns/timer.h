// Timers of the DNS library's users: a once timer bounded by a whole
// lifetime and an idle time (transfers in and out).
#pragma once

#include <kel/types.h>

// Arms `timer` to fire once `maxtime` seconds from now, or earlier when
// `idletime` seconds pass without a kel_timer_touch.
kel_result_t dns_timer_setidle(kel_timer_t *timer, unsigned int maxtime,
                               unsigned int idletime, bool purge);
