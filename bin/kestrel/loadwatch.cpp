// Waking a worker while the load's worker is busy (see kestrel/loadwatch.h).
#include <kestrel/loadwatch.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include <kel/event.h>
#include <kel/internal/loop.h>

namespace {

// A datagram waits at most about this long for the woken worker.  Each
// wake-up costs that worker a few microseconds.
constexpr std::chrono::microseconds PERIOD{200};

// One wake-up on its way at a time.  It lives as long as the program: a
// parked worker (the load's pause) runs it only once the pause ends,
// perhaps after its watch.
struct wakeup {
  kel_event_t call;
  std::atomic<bool> queued{false};
};
wakeup poke;

void woken(kel_task_t *, kel_event_t *) { poke.queued.store(false, std::memory_order_release); }

}  // namespace

ns_loadwatch::ns_loadwatch(kel_taskmgr_t *manager, kel_task_t *task) {
  unsigned int n = kel__taskmgr_nworkers(manager);
  if (n < 2) return;
  unsigned int other = (static_cast<unsigned int>(kel__task_worker(task)) + 1) % n;
  try {
    thread_ = std::thread([this, manager, other] { run(manager, other); });
  } catch (const std::system_error &) {
    // No thread: the load goes on, its worker's datagrams wait as before.
  }
}

ns_loadwatch::~ns_loadwatch() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    done_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void ns_loadwatch::run(kel_taskmgr_t *manager, unsigned int worker) {
  std::unique_lock<std::mutex> g(lock_);
  while (!cv_.wait_for(g, PERIOD, [this] { return done_; })) {
    if (poke.queued.exchange(true, std::memory_order_acq_rel)) continue;
    kel_event_init(&poke.call, sizeof(poke.call), 0, nullptr, 0, woken, nullptr, nullptr,
                   nullptr, nullptr);
    kel__loop_post(manager, worker, &poke.call);
  }
}
