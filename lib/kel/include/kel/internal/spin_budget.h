// How long an idle worker may spin for work before it sleeps.  Not for
// programs; the worker loop keeps one per worker.
//
// A spin is worth what it spares: the sleep and wake-up, which cost both
// sides some microseconds of CPU (and the sender an eventfd write), and
// the wake-up's delay.  So the spin is paid from a credit: a spin that
// finds work after t nanoseconds earns the worth of a wake-up less t, one
// that finds nothing costs its whole length, and the next spin lasts at
// most what is left.  Work that comes within a few microseconds keeps the
// credit full (saturation, posted calls between workers); work that comes
// later than a wake-up is worth, or not at all, uses the credit up, and the
// worker sleeps at once, which also lets more datagrams gather for each
// read.  A wait (spin and sleep) that work ended within twice a wake-up's
// worth brings a spin that long back, so a pattern that turns busy again
// is found again; a sleep's own delay counts in the wait, so a busy
// machine, whose wake-ups are slow, leans to sleeping.  A worker that
// lately works at least as long as it waits spins in full whatever the
// credit: there the spin is a small share of its CPU, and the work that
// would queue behind a slow wake-up is what its throughput is made of.
#ifndef KEL_INTERNAL_SPIN_BUDGET_H
#define KEL_INTERNAL_SPIN_BUDGET_H

#include <algorithm>
#include <cstdint>

namespace kel::core {

class SpinBudget {
 public:
  static constexpr std::int64_t MAX_NS = 20000;  // longest spin
  static constexpr std::int64_t MIN_NS = 1000;   // below this, no spin
  static constexpr std::int64_t WAKE_NS = 5000;  // a wake-up spared is worth this
  static constexpr std::int64_t CREDIT_NS = 2 * MAX_NS;  // most credit kept
  // A wait shorter than this, spin and sleep together, that work ended
  // brings a spin this long back.
  static constexpr std::int64_t RETRY_NS = 2 * WAKE_NS;

  // The longest the next spin may last; 0: sleep at once.
  std::int64_t allowance() const {
    if (busy()) return MAX_NS;
    return credit_ < MIN_NS ? 0 : std::min(credit_, MAX_NS);
  }

  // Whether the worker has lately worked at least as long as it waited:
  // then a full spin costs little against its work, and a wake-up's delay
  // would hold back the work that queues meanwhile.
  bool busy() const { return work_avg_ > 0 && work_avg_ >= wait_avg_; }

  // Work of `ns` nanoseconds between two waits.
  void worked(std::int64_t ns) { work_avg_ += (ns - work_avg_) / AVG; }

  // A spin of `spun` nanoseconds that found work.
  void found(std::int64_t spun) {
    set(credit_ + WAKE_NS - spun);
    spun_before_sleep_ = 0;
    waited(spun);
  }

  // A spin of `spun` nanoseconds that ended with nothing (a sleep follows).
  void nothing(std::int64_t spun) {
    set(credit_ - spun);
    spun_before_sleep_ = spun;
  }

  // A sleep of `ns` that work (or a timer) ended.  With the spin before
  // it, that is how long the worker waited.
  void slept(std::int64_t ns) {
    if (ns + spun_before_sleep_ < RETRY_NS && credit_ < RETRY_NS) credit_ = RETRY_NS;
    waited(ns + spun_before_sleep_);
    spun_before_sleep_ = 0;
  }

  std::int64_t credit() const { return credit_; }

 private:
  static constexpr std::int64_t AVG = 8;  // the averages follow the last few rounds

  void set(std::int64_t c) { credit_ = std::clamp<std::int64_t>(c, 0, CREDIT_NS); }
  void waited(std::int64_t ns) { wait_avg_ += (ns - wait_avg_) / AVG; }

  std::int64_t credit_ = CREDIT_NS;
  std::int64_t spun_before_sleep_ = 0;
  std::int64_t work_avg_ = 0;  // between waits
  std::int64_t wait_avg_ = 0;  // spin and sleep
};

}  // namespace kel::core

#endif
