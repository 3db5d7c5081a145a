// The application loop.  Signals are blocked in every thread and read
// through a signalfd, so it does not matter which thread they are aimed
// at; requests from other threads (shutdown, reload) come through an
// eventfd.  Pending requests are read all at once before run returns,
// which folds repeated reload signals into one.
#include <kel/app.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

namespace {

constexpr kel_eventtype_t APPEVENT_RUN = KEL_EVENTTYPE(0, 2);

struct OnRun {
  kel_task_t *task;
  kel_event_t *event;
};

std::mutex app_lock;
bool started = false;
bool ran = false;  // onrun events were sent
int sigfd = -1;
int wakefd = -1;
std::vector<OnRun> onrun;
std::atomic<bool> want_shutdown{false};
std::atomic<bool> want_reload{false};
std::atomic<int> blocked{0};

sigset_t app_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void poke() {
  std::lock_guard<std::mutex> g(app_lock);
  if (wakefd < 0) {
    return;  // not started: the request waits for the next run
  }
  std::uint64_t one = 1;
  while (write(wakefd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// A termination signal while a task is blocked in a call we cannot
// interrupt: end the process as the signal would have.
[[noreturn]] void die_by(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Reads every pending signal and wake-up.
void collect() {
  signalfd_siginfo si;
  for (;;) {
    ssize_t n = read(sigfd, &si, sizeof(si));
    if (n != ssize_t(sizeof(si))) {
      break;
    }
    if (si.ssi_signo == SIGHUP) {
      want_reload.store(true);
    } else if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM) {
      if (blocked.load() > 0) {
        die_by(int(si.ssi_signo));
      }
      want_shutdown.store(true);
    }
  }
  std::uint64_t v;
  while (read(wakefd, &v, sizeof(v)) > 0) {
  }
}

}  // namespace

kel_result_t kel__app_start(void) {
  std::lock_guard<std::mutex> g(app_lock);
  if (started) {
    return KEL_R_SUCCESS;
  }
  sigset_t set = app_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return KEL_R_UNEXPECTED;
  }
  // Writes to a closed connection must give an error, not end us.
  signal(SIGPIPE, SIG_IGN);
  sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    return KEL_R_UNEXPECTED;
  }
  wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    close(sigfd);
    sigfd = -1;
    return KEL_R_UNEXPECTED;
  }
  started = true;
  ran = false;
  want_shutdown.store(false);
  want_reload.store(false);
  blocked.store(0);
  return KEL_R_SUCCESS;
}

kel_result_t kel__app_onrun(kel_mem_t *mctx, kel_task_t *task, kel_taskaction_t action,
                            void *arg) {
  REQUIRE(mctx != nullptr && task != nullptr && action != nullptr);
  std::lock_guard<std::mutex> g(app_lock);
  REQUIRE(started);
  if (ran) {
    return KEL_R_ALREADYRUNNING;
  }
  OnRun r{nullptr, nullptr};
  kel__task_attach(task, &r.task);
  r.event = kel_event_allocate(mctx, &onrun, APPEVENT_RUN, action, arg, sizeof(kel_event_t));
  onrun.push_back(r);
  return KEL_R_SUCCESS;
}

kel_result_t kel__app_run(void) {
  std::vector<OnRun> tosend;
  {
    std::lock_guard<std::mutex> g(app_lock);
    REQUIRE(started);
    if (!ran) {
      ran = true;
      tosend.swap(onrun);
    }
  }
  for (OnRun &r : tosend) {
    kel__task_send(r.task, &r.event);
    kel__task_detach(&r.task);
  }
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {wakefd, POLLIN, 0}};
  for (;;) {
    collect();
    if (want_shutdown.load()) {
      return KEL_R_SUCCESS;
    }
    if (want_reload.exchange(false)) {
      return KEL_R_RELOAD;
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      return KEL_R_UNEXPECTED;
    }
  }
}

kel_result_t kel__app_shutdown(void) {
  want_shutdown.store(true);
  poke();
  return KEL_R_SUCCESS;
}

kel_result_t kel__app_reload(void) {
  want_reload.store(true);
  poke();
  return KEL_R_SUCCESS;
}

void kel__app_block(void) {
  REQUIRE(started);
  blocked.fetch_add(1);
}

void kel__app_unblock(void) {
  REQUIRE(started);
  INSIST(blocked.fetch_sub(1) > 0);
}

void kel__app_finish(void) {
  std::vector<OnRun> left;
  {
    std::lock_guard<std::mutex> g(app_lock);
    if (!started) {
      return;
    }
    left.swap(onrun);
    close(sigfd);
    close(wakefd);
    sigfd = wakefd = -1;
    started = false;
  }
  for (OnRun &r : left) {
    kel_event_free(&r.event);
    kel__task_detach(&r.task);
  }
}
