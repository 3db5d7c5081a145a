// Transfer timers over the base library's once timers.
#include <dns/timer.h>

#include <kel/assertions.h>
#include <kel/interval.h>
#include <kel/result.h>
#include <kel/time.h>
#include <kel/timer.h>

// Re-arms a once timer with an expiry maxtime seconds from now and an idle interval of idletime
// seconds. If the expiry time can't be computed, the error is returned and the timer left as it
// was.
kel_result_t dns_timer_setidle(kel_timer_t *timer, unsigned int maxtime,
                               unsigned int idletime, bool purge) {
  REQUIRE(timer != nullptr);
  kel_interval_t maxi, idlei;
  kel_interval_set(&maxi, maxtime, 0);
  kel_interval_set(&idlei, idletime, 0);
  kel_time_t expires;
  kel_result_t r = kel_time_nowplusinterval(&expires, &maxi);
  if (r != KEL_R_SUCCESS) return r;
  return kel__timer_reset(timer, kel_timertype_once, &expires, &idlei, purge);
}
