/*
 * Echoes UDP datagrams through one listener per worker, each with its own socket, task, buffer and
 * pair of reusable events. echo_start binds all sockets and then arms one receive on each; from
 * there on_recv answers a datagram and arms the next receive, so a listener has one outstanding at
 * a time. Listener state belongs to its task, which is why stopping is sent there as an event. The
 * service's `running` count, under its lock, is what echo_stop waits on before it frees the
 * listeners.
 */
#include "echo_service.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <kel/result.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

namespace {

// The events and buf are reused for each datagram, which works because the receive is re-armed
// only after the reply has been handed over.
struct Listener {
  EchoService *service = nullptr;
  kel_socket_t *sock = nullptr;
  kel_task_t *task = nullptr;
  kel_socketevent_t *recvev = nullptr;
  kel_socketevent_t *sendev = nullptr;
  unsigned long long answered = 0;  // only its task touches these
  bool stopping = false;
  unsigned char buf[4096];
};

}  // namespace

struct EchoService {
  kel_mem_t *mctx = nullptr;
  std::vector<Listener *> listeners;
  std::mutex lock;
  std::condition_variable done;
  unsigned int running = 0;
  std::atomic<unsigned long long> answered{0};
};

namespace {

// Ends a listener's part in the service, once its receive will not be armed again. The count is
// added first and the notify happens under the lock, because echo_stop may delete the service as
// soon as it sees running at 0.
void finished(Listener *l) {
  l->service->answered += l->answered;
  std::lock_guard<std::mutex> g(l->service->lock);
  if (--l->service->running == 0) l->service->done.notify_all();
}

void on_recv(kel_task_t *task, kel_event_t *event) {
  auto *l = static_cast<Listener *>(event->ev_arg);
  auto *ev = reinterpret_cast<kel_socketevent_t *>(event);
  // A cancelled receive arrives here with an error result. The stopping test catches one that had
  // already completed with success when the cancel came; re-arming it would leave echo_stop
  // waiting.
  if (ev->result != KEL_R_SUCCESS || l->stopping) {
    finished(l);
    return;
  }
  // Just the n bytes received, not the whole buffer.
  kel_region_t out{ev->region.base, ev->n};
  const kel_in6_pktinfo_t *pi = (ev->attributes & KEL_SOCKEVENTATTR_PKTINFO) ? &ev->pktinfo
                                                                             : nullptr;
  // Rendered into the receive buffer and never held: NORETRY copies or sends.
  if (kel_socket_sendto2(l->sock, &out, task, &ev->address, pi, l->sendev,
                         KEL_SOCKFLAG_IMMEDIATE | KEL_SOCKFLAG_NORETRY) == KEL_R_SUCCESS)
    l->answered++;
  // A reply that could not be sent is not counted and not retried, as with any lost datagram; the
  // listener goes on.
  kel_region_t in{l->buf, sizeof(l->buf)};
  // With no receive armed, no later event could report the end, so it is reported here.
  if (kel_socket_recv2(l->sock, &in, 1, task, l->recvev, 0) != KEL_R_SUCCESS) finished(l);
}

// On the listener's own task, so no receive can be re-armed behind it.
void on_stop(kel_task_t *task, kel_event_t *event) {
  auto *l = static_cast<Listener *>(event->ev_arg);
  // This event was allocated for one stop. The receive and send events are reused instead and
  // freed in free_listener.
  kel_event_free(&event);
  l->stopping = true;
  // Does not call finished() itself: the cancelled receive does that through on_recv, so the
  // listener is counted down once.
  kel_socket_cancel(l->sock, task, KEL_SOCKCANCEL_RECV);
}

// Fields may still be null when echo_start failed part way, so each is tested.
void free_listener(Listener *l) {
  if (l->recvev != nullptr) {
    kel_event_t *e = l->recvev;
    kel_event_free(&e);
  }
  if (l->sendev != nullptr) {
    kel_event_t *e = l->sendev;
    kel_event_free(&e);
  }
  if (l->sock != nullptr) kel_socket_detach(&l->sock);
  if (l->task != nullptr) kel_task_detach(&l->task);
  delete l;
}

}  // namespace

kel_result_t echo_start(kel_mem_t *mctx, kel_taskmgr_t *tm, kel_socketmgr_t *sm,
                        kel_sockaddr_t *addr, unsigned int nworkers, EchoService **servicep) {
  auto *svc = new EchoService;
  svc->mctx = mctx;
  kel_result_t r = KEL_R_SUCCESS;
  for (unsigned int w = 0; w < nworkers; w++) {
    auto *l = new Listener;
    l->service = svc;
    // Listed before anything can fail, so that clean-up finds it.
    svc->listeners.push_back(l);
    r = kel__task_create_bound(tm, 0, w, &l->task);
    if (r == KEL_R_SUCCESS)
      r = kel_socket_create(sm, kel_sockaddr_pf(addr), kel_sockettype_udp, &l->sock);
    if (r != KEL_R_SUCCESS) break;
    kel_socket_setname(l->sock, "echo", nullptr);
    kel_socket_ipv6only(l->sock, true);
    r = kel_socket_bind(l->sock, addr, KEL_SOCKET_REUSEADDRESS | KEL_SOCKET_REUSEPORT);
    if (r != KEL_R_SUCCESS) break;
    // True for the first socket at most: it gets a port from the kernel, and the write to addr
    // makes the others bind the same one.
    if (kel_sockaddr_getport(addr) == 0) {
      r = kel_socket_getsockname(l->sock, addr);
      if (r != KEL_R_SUCCESS) break;
    }
    l->recvev = kel_socket_socketevent(mctx, l, KEL_SOCKEVENT_RECVDONE, on_recv, l);
    l->sendev = kel_socket_socketevent(mctx, l, KEL_SOCKEVENT_SENDDONE, nullptr, l);
  }
  if (r == KEL_R_SUCCESS) {
    for (Listener *l : svc->listeners) {
      kel_region_t in{l->buf, sizeof(l->buf)};
      r = kel_socket_recv2(l->sock, &in, 1, l->task, l->recvev, 0);
      if (r != KEL_R_SUCCESS) break;
      std::lock_guard<std::mutex> g(svc->lock);
      svc->running++;
    }
  }
  if (r != KEL_R_SUCCESS) {
    EchoService *s = svc;
    echo_stop(&s);
    return r;
  }
  *servicep = svc;
  return KEL_R_SUCCESS;
}

// Blocks until running is 0, so it must not be called from a task the listeners need to run on.
void echo_stop(EchoService **servicep) {
  EchoService *svc = *servicep;
  *servicep = nullptr;
  for (Listener *l : svc->listeners) {
    if (l->sock == nullptr || l->task == nullptr || l->recvev == nullptr) continue;
    kel_event_t *ev = kel_event_allocate(svc->mctx, l, KEL_EVENTTYPE(0x4543, 1), on_stop, l,
                                         sizeof(kel_event_t));
    kel_task_send(l->task, &ev);
  }
  {
    std::unique_lock<std::mutex> g(svc->lock);
    svc->done.wait(g, [svc] { return svc->running == 0; });
  }
  for (Listener *l : svc->listeners) free_listener(l);
  delete svc;
}

unsigned long long echo_answered(EchoService *service) { return service->answered.load(); }
