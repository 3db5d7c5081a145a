// The worker loops as seen by the socket layer, and the task manager's
// statistics.
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <libxml/xmlwriter.h>

#include <kel/assertions.h>
#include <kel/internal/loop.h>
#include <kel/result.h>
#include <kel/time.h>

#include "core.h"

using namespace kel::core;

unsigned int kel__taskmgr_nworkers(kel_taskmgr_t *manager) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  return manager->nworkers;
}

int kel__task_worker(kel_task_t *task) {
  REQUIRE(KEL_MAGIC_VALID(task, TASK_MAGIC));
  return int(task->worker->index);
}

// Gives -1 both on a thread that is no worker and on a worker of a different manager, so an index
// is meaningful only for the manager passed in.
int kel__loop_current(kel_taskmgr_t *manager) {
  if (tl_worker == nullptr || tl_worker->mgr != manager) {
    return -1;
  }
  return int(tl_worker->index);
}

kel_taskmgr_t *kel__loop_currentmgr(void) {
  return tl_worker == nullptr ? nullptr : tl_worker->mgr;
}

// On a worker this is the reading shared by the current pass, so it does not advance while a
// handler runs. Other threads get a fresh reading.
std::int64_t kel__loop_clock(void) {
  return tl_worker != nullptr ? tl_worker->clock_ns : monotonic_ns();
}

void kel__loop_walltime(kel_time_t *t) {
  REQUIRE(t != nullptr);
  std::int64_t ns;
  if (tl_worker != nullptr) {
    ns = tl_worker->wall_ns();
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ns = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // For example, 1500000000 ns splits into 1 second and 500000000 nanoseconds.
  t->seconds = static_cast<unsigned int>(ns / 1000000000);
  t->nanoseconds = static_cast<unsigned int>(ns % 1000000000);
}

// The relaxed load makes the answer a hint that may be outdated on return. A null manager or an
// index out of range gives false instead of failing a check.
bool kel__loop_waiting(kel_taskmgr_t *manager, unsigned int worker) {
  if (manager == nullptr || worker >= manager->workers.size()) return false;
  return manager->workers[worker]->waiting.load(std::memory_order_relaxed);
}

namespace {

kel_result_t errno_result(int err) {
  switch (err) {
    case ENOMEM:
    case ENOSPC:
      return KEL_R_NORESOURCES;
    case EEXIST:
      return KEL_R_EXISTS;
    case ENOENT:
      return KEL_R_NOTFOUND;
    case EPERM:
      return KEL_R_NOPERM;
    default:
      return KEL_R_UNEXPECTED;
  }
}

}  // namespace

// The epoll set keeps the address of io, so io must stay in place until kel__loop_del. Its fd and
// worker are filled in before epoll_ctl, since the worker may see readiness as soon as the
// descriptor is added.
kel_result_t kel__loop_add(kel_taskmgr_t *manager, unsigned int worker, int fd,
                           std::uint32_t events, kel_loopio_t *io) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(worker < manager->nworkers);
  REQUIRE(io != nullptr && io->cb != nullptr && fd >= 0);
  io->fd = fd;
  io->worker = worker;
  epoll_event e{};
  e.events = events;
  e.data.ptr = io;
  if (epoll_ctl(manager->workers[worker]->epfd, EPOLL_CTL_ADD, fd, &e) < 0) {
    return errno_result(errno);
  }
  return KEL_R_SUCCESS;
}

kel_result_t kel__loop_mod(kel_taskmgr_t *manager, kel_loopio_t *io, std::uint32_t events) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(io != nullptr && io->fd >= 0 && io->worker < manager->nworkers);
  epoll_event e{};
  e.events = events;
  // EPOLL_CTL_MOD replaces the user data along with the event mask, so the pointer has to be given
  // again.
  e.data.ptr = io;
  if (epoll_ctl(manager->workers[io->worker]->epfd, EPOLL_CTL_MOD, io->fd, &e) < 0) {
    return errno_result(errno);
  }
  return KEL_R_SUCCESS;
}

void kel__loop_del(kel_taskmgr_t *manager, kel_loopio_t *io) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(io != nullptr && io->fd >= 0 && io->worker < manager->nworkers);
  Worker *w = manager->workers[io->worker];
  // The batch is read and changed below without a lock, so only the owning worker may do this, or
  // the thread running that worker's owed calls once it has stopped.
  REQUIRE(tl_worker == w || tl_owed == w);
  epoll_event e{};
  (void)epoll_ctl(w->epfd, EPOLL_CTL_DEL, io->fd, &e);
  // Readiness already collected this round must not reach the handler.
  for (int i = w->ibatch + 1; i < w->nbatch; i++) {
    // With ibatch 2 and nbatch 5, entries 3 and 4 are searched.
    if (w->batch[i].data.ptr == io) {
      // The worker's own address replaces io, so the rest of the batch no longer refers to it.
      w->batch[i].data.ptr = w;
    }
  }
  // Makes a later mod or del on the same io fail its check until it is added again.
  io->fd = -1;
}

// May be called from any thread. The list stores the pointer, so idle must outlive its
// registration, and the added flag guards against registering it twice.
void kel__loop_addidle(kel_taskmgr_t *manager, unsigned int worker, kel_loopidle_t *idle) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(worker < manager->nworkers);
  REQUIRE(idle != nullptr && idle->cb != nullptr && !idle->added);
  Worker *w = manager->workers[worker];
  idle->worker = worker;
  idle->added = true;
  std::lock_guard<std::mutex> g(w->idle_lock);
  w->idle.push_back(idle);
  w->has_idle.store(true, std::memory_order_relaxed);
}

void kel__loop_delidle(kel_taskmgr_t *manager, kel_loopidle_t *idle) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(idle != nullptr && idle->added && idle->worker < manager->nworkers);
  Worker *w = manager->workers[idle->worker];
  REQUIRE(tl_worker == w || tl_owed == w);
  std::lock_guard<std::mutex> g(w->idle_lock);
  std::erase(w->idle, idle);
  // Recomputed under the same lock as the list, so an addition from another thread cannot be
  // hidden by a stale false.
  w->has_idle.store(!w->idle.empty(), std::memory_order_relaxed);
  idle->added = false;
}

// Hands the event over to the worker's inbox; the caller must not touch it afterwards, as the call
// may already be running. With no destroy function involved here, releasing it is up to the
// action, as async_action does.
void kel__loop_post(kel_taskmgr_t *manager, unsigned int worker, kel_event_t *call) {
  REQUIRE(KEL_MAGIC_VALID(manager, TASKMGR_MAGIC));
  REQUIRE(worker < manager->nworkers);
  REQUIRE(call != nullptr && call->ev_action != nullptr);
  call->ev_task = nullptr;
  manager->workers[worker]->push_remote(call);
}

namespace {

// The event must stay the first member, because async_action casts the event pointer back to the
// whole structure.
struct AsyncCall {
  kel_event_t ev;
  void (*fn)(void *);
  void *arg;
};

void async_action(kel_task_t *, kel_event_t *ev) {
  auto *c = reinterpret_cast<AsyncCall *>(ev);
  c->fn(c->arg);
  // Frees the wrapper only; whatever arg points to is left to fn.
  delete c;
}

}  // namespace

void kel__loop_async(kel_taskmgr_t *manager, unsigned int worker, void (*fn)(void *arg),
                     void *arg) {
  REQUIRE(fn != nullptr);
  auto *c = new AsyncCall;
  // No destroy function is set, since async_action deletes the structure after the call.
  kel_event_init(&c->ev, sizeof(*c), 0, nullptr, 0, async_action, nullptr, nullptr,
                 nullptr, nullptr);
  c->fn = fn;
  c->arg = arg;
  kel__loop_post(manager, worker, &c->ev);
}

// --- statistics ---

namespace {

const char *state_text(std::uint8_t st) {
  switch (st) {
    case task_idle:
      return "idle";
    case task_ready:
      return "ready";
    case task_running:
      return "running";
    default:
      return "done";
  }
}

}  // namespace

// Needs an int named rc in the enclosing function and returns from that function on a negative
// libxml2 result. Lock guards in scope are released on the way out.
#define XCHECK(expr)   \
  do {                 \
    rc = (expr);       \
    if (rc < 0) {      \
      return rc;       \
    }                  \
  } while (0)

// Returns 0, or the first negative writer result, in which case elements already started are left
// open.
int kel_taskmgr_renderxml(kel_taskmgr_t *m, void *writer) {
  REQUIRE(KEL_MAGIC_VALID(m, TASKMGR_MAGIC));
  REQUIRE(writer != nullptr);
  auto w = static_cast<xmlTextWriterPtr>(writer);
  auto X = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
  int rc;
  unsigned int running = 0;
  // Counted with relaxed loads while the workers go on, so the figure is a snapshot.
  for (Worker *wk : m->workers) {
    if (wk->running.load(std::memory_order_relaxed)) {
      running++;
    }
  }
  XCHECK(xmlTextWriterStartElement(w, X("thread-model")));
  XCHECK(xmlTextWriterWriteElement(w, X("type"), X("threaded")));
  XCHECK(xmlTextWriterWriteFormatElement(w, X("worker-threads"), "%u", m->nworkers));
  XCHECK(xmlTextWriterWriteFormatElement(w, X("default-quantum"), "%u", m->quantum));
  XCHECK(xmlTextWriterWriteFormatElement(w, X("tasks-running"), "%u", running));
  XCHECK(xmlTextWriterEndElement(w));

  XCHECK(xmlTextWriterStartElement(w, X("tasks")));
  // Held until the list is written out, so no task can be linked or unlinked during the walk. Each
  // task's lock is taken inside it, an order that other code holding both must follow.
  std::lock_guard<std::mutex> g(m->lock);
  for (kel_task_t *t = m->tasks; t != nullptr; t = t->mnext) {
    // The name is copied so that the task's lock is not held during the writer calls.
    char name[sizeof(t->name)];
    {
      std::lock_guard<std::mutex> tg(t->lock);
      std::memcpy(name, t->name, sizeof(name));
    }
    XCHECK(xmlTextWriterStartElement(w, X("task")));
    XCHECK(xmlTextWriterWriteFormatElement(w, X("id"), "%p", static_cast<void *>(t)));
    if (name[0] != '\0') {
      XCHECK(xmlTextWriterWriteElement(w, X("name"), X(name)));
    }
    XCHECK(xmlTextWriterWriteFormatElement(w, X("references"), "%u",
                                           t->refs.load(std::memory_order_relaxed)));
    XCHECK(xmlTextWriterWriteElement(
        w, X("state"), X(state_text(t->state.load(std::memory_order_relaxed)))));
    XCHECK(xmlTextWriterWriteFormatElement(w, X("quantum"), "%u", t->quantum));
    XCHECK(xmlTextWriterEndElement(w));
  }
  XCHECK(xmlTextWriterEndElement(w));
  return 0;
}
