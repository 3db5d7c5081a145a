// Socket life, the manager, stream sockets, accept and connect.
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <libxml/xmlwriter.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stats.h>
#include <kel/task.h>

#include "socket_p.h"

using namespace kel_sock;

#define VALID_MGR(m) KEL_MAGIC_VALID(m, MGR_MAGIC)
#define VALID_SOCKET(s) KEL_MAGIC_VALID(s, SOCK_MAGIC)

namespace {

// Applies when the manager is created with a maximum of 0.
constexpr unsigned int DEFAULT_MAXSOCKS = 4096;
// In nanoseconds, 100 ms; it must stay below one second to be valid in tv_nsec.
constexpr long BACKOFF_NS = 100 * 1000 * 1000;  // accept pause when out of fds
// What the loop reports.  A datagram socket asks for writability only
// while its sends wait (want_writable).
constexpr std::uint32_t STREAM_EVENTS = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
constexpr std::uint32_t UDP_EVENTS = EPOLLIN | EPOLLET | EPOLLRDHUP;

// The destroy hook that alloc_event puts into its events. It serves event types of different
// sizes, so size and context come from the event itself, and both are read before the destructor
// ends its life.
void free_socketevent(kel_event_t *ev) {
  auto *mctx = static_cast<kel_mem_t *>(ev->ev_destroy_arg);
  std::size_t size = ev->ev_size;
  ev->~kel_event();
  kel_mem_put(mctx, ev, size);
}

template <typename Ev>
Ev *alloc_event(kel_mem_t *mctx, void *sender, kel_eventtype_t type, kel_taskaction_t action,
                void *arg) {
  void *mem = kel_mem_get(mctx, sizeof(Ev));
  Ev *ev = new (mem) Ev();
  // The event owes its release to free_socketevent, with the context as the hook's argument. It
  // has no task yet; take_task adds one when the request is really going ahead.
  kel_event_init(ev, sizeof(Ev), 0, nullptr, type, action, arg, sender, free_socketevent,
                 mctx);
  return ev;
}

template <typename Ev>
void post(Ev *ev) {
  // The task reference held by the event moves into the delivery, and the event's own slot is
  // emptied first. Once delivered, the event may already be running on another thread, so the
  // functions here do not read it again after posting.
  kel_task_t *task = ev->sev_task;
  ev->sev_task = nullptr;
  kel_event_t *e = ev;
  kel__task_deliver(&task, &e);
}

void complete_accept(kel_socket_newconnev_t *ev, kel_result_t result, kel_socket_t *ns) {
  ev->result = result;
  ev->newsocket = ns;
  post(ev);
}

void complete_connect(kel_socket_connev_t *ev, kel_result_t result) {
  ev->result = result;
  post(ev);
}

void io_cb(kel_loopio_t *io, std::uint32_t events);
void backoff_cb(kel_loopio_t *io, std::uint32_t events);

// Bytes still wanted by a receive request, as iovecs past what it has.
int recv_iov(kel_socketevent_t *ev, struct iovec *iov, int max) {
  // A single region continues right after the n bytes already received.
  if ((ev->sev_flags & REQ_VECTORED) == 0) {
    iov[0].iov_base = ev->region.base + ev->n;
    iov[0].iov_len = ev->region.length - ev->n;
    return 1;
  }
  // Steps over what earlier reads filled. With free space of 100 and 200 and n at 150, the first
  // buffer is passed, leaving a skip of 50, and the second is offered from byte 50 with 150 left.
  // This relies on the buffers' own used lengths staying unchanged between reads. A buffer without
  // free space is passed too, so no empty iovec is produced.
  unsigned int skip = ev->n;
  int n = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr && n < max; b = b->link_next) {
    unsigned int avail = kel_buffer_availablelength(b);
    if (skip >= avail) {
      skip -= avail;
      continue;
    }
    iov[n].iov_base = kel_buffer_used(b) + skip;
    iov[n].iov_len = avail - skip;
    skip = 0;
    n++;
  }
  return n;
}

// The upper bound for a receive's minimum: the region length, or the free space of the whole
// buffer list.
unsigned int recv_capacity(const kel_socketevent_t *ev) {
  if ((ev->sev_flags & REQ_VECTORED) == 0) return ev->region.length;
  unsigned int total = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr; b = b->link_next)
    total += kel_buffer_availablelength(b);
  return total;
}

// The bytes of a send request not yet sent.
int send_iov(kel_socketevent_t *ev, struct iovec *iov, int max) {
  if ((ev->sev_flags & REQ_VECTORED) == 0) {
    iov[0].iov_base = ev->region.base + ev->offset;
    iov[0].iov_len = ev->region.length - ev->offset;
    return 1;
  }
  // The same walk over used bytes: with buffers of 10 and 20 bytes and an offset of 15, sending
  // resumes at byte 5 of the second. A result of 0 means that nothing is left to send.
  unsigned int skip = ev->offset;
  int n = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr && n < max; b = b->link_next) {
    unsigned int used = kel_buffer_usedlength(b);
    if (skip >= used) {
      skip -= used;
      continue;
    }
    iov[n].iov_base = static_cast<unsigned char *>(b->base) + skip;
    iov[n].iov_len = used - skip;
    skip = 0;
    n++;
  }
  return n;
}

// The byte count that offset has to reach for the request to be done.
unsigned int send_total(const kel_socketevent_t *ev) {
  if ((ev->sev_flags & REQ_VECTORED) == 0) return ev->region.length;
  unsigned int total = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr; b = b->link_next)
    total += kel_buffer_usedlength(b);
  return total;
}

// Serves queued stream receives in order until the queue is empty or the socket has no more data.
// The caller holds the socket's lock. End of file and a hard error are recorded on the socket and
// answered at the top of the loop, so the requests behind the current one, and later ones, get the
// same result without another read.
void stream_recv_locked(kel_socket *s) {
  while (!s->recvq.empty()) {
    kel_socketevent_t *ev = s->recvq.head;
    // Bytes that arrived before the end stay counted in ev->n, so a request may finish with EOF
    // and still carry data.
    if (s->eof) {
      complete_recv(s->recvq.pop(), KEL_R_EOF);
      continue;
    }
    if (s->recv_error != 0) {
      complete_recv(s->recvq.pop(), s->recv_error);
      continue;
    }
    // An earlier read hit EAGAIN; io_cb sets the flag again when the loop reports.
    if (!s->readable) return;
    struct iovec iov[16];
    int niov = recv_iov(ev, iov, 16);
    ssize_t r = niov > 0 ? readv(s->fd, iov, niov) : 0;
    if (r > 0) {
      ev->n += static_cast<unsigned int>(r);
      // Short reads add up in the same request. With a minimum of 10, a read of 4 leaves it at the
      // head of the queue, and a further read of 6 completes it with n at 10.
      if (ev->n >= ev->minimum) complete_recv(s->recvq.pop(), KEL_R_SUCCESS);
      continue;
    }
    if (r == 0) {
      s->eof = true;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // The registration is edge-triggered, so the next report comes only for new activity after the
    // socket has been drained. Returning earlier with readable cleared could leave data unread
    // with nothing to announce it.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      s->readable = false;
      return;
    }
    count(s, G_RECVERR);
    // Kept so that the next pass delivers it, through the same path as for the requests still
    // waiting.
    s->recv_error = errno_result(err);
  }
}

// Writes what the socket takes of one request: 1 all of it, 0 blocked,
// -1 a hard error (in *err).
int stream_write(kel_socket *s, kel_socketevent_t *ev, int *err) {
  for (;;) {
    // At most 16 buffers go into one call; a longer list takes several passes, each starting from
    // the new offset.
    struct iovec iov[16];
    int niov = send_iov(ev, iov, 16);
    if (niov == 0) return 1;
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(niov);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t r = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
    if (r >= 0) {
      ev->offset += static_cast<unsigned int>(r);
      if (ev->offset >= send_total(ev)) return 1;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s->writable = false;
      return 0;
    }
    *err = errno;
    return -1;
  }
}

// Sends the queued requests in order while the socket takes data; the lock is held by the caller.
// A request that blocks stays at the head with its offset kept, so the next writable report
// resumes in mid-request and nothing behind it can overtake.
void stream_send_locked(kel_socket *s) {
  while (!s->sendq.empty() && s->writable) {
    kel_socketevent_t *ev = s->sendq.head;
    int err = 0;
    int done = stream_write(s, ev, &err);
    if (done == 0) return;
    // On an error too, n tells how many bytes the socket had accepted.
    ev->n = ev->offset;
    if (done < 0) count(s, G_SENDERR);
    complete(s->sendq.pop(), done > 0 ? KEL_R_SUCCESS : errno_result(err));
  }
}

void start_backoff(kel_socket *s) {
  if (s->backoff_fd < 0) return;  // no timer: the next connection retries
  struct itimerspec its {};
  its.it_value.tv_nsec = BACKOFF_NS;
  // The interval stays zero, so the timer fires once. backing_off is set only when the timer is
  // really armed, because backoff_cb is what clears it, and accepting stops while it is set.
  if (timerfd_settime(s->backoff_fd, 0, &its, nullptr) == 0) s->backing_off = true;
}

// Pairs waiting connections with queued accept requests, under the socket's lock. The loop ends
// when requests run out, when the kernel has no connection ready, or when a pause begins. If
// connections outlast the requests, readable stays set and the next kel__socket_accept takes one
// at once.
void accept_locked(kel_socket *s) {
  while (!s->acceptq.empty() && s->readable && !s->backing_off) {
    kel_sockaddr_t peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t len = sizeof(peer.type);
    // Linux does not pass the listener's non-blocking and close-on-exec flags on to the new
    // descriptor, so they are asked for here, in the same step that creates it.
    int fd = accept4(s->fd, &peer.type.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      switch (err) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        // Built only where the two values differ, since equal case labels do not compile.
        case EWOULDBLOCK:
#endif
          s->readable = false;
          return;
        // These concern one connection or a passing network condition, not the listener. Linux
        // reports errors already pending on the new connection through accept, so the request
        // stays queued and the next connection is tried.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          count(s, G_ACCEPTFAIL);
          continue;
        // Trying again at once would spin, as the shortage is likely to last. The request stays
        // queued and backoff_cb resumes after the pause.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          count(s, G_ACCEPTFAIL);
          start_backoff(s);
          return;
        default:
          // An error not known to pass goes to the requester. Each such pass uses up one request,
          // so a lasting error cannot keep the loop running.
          count(s, G_ACCEPTFAIL);
          complete_accept(s->acceptq.pop(), errno_result(err), nullptr);
          continue;
      }
    }
    peer.length = len;
    kel_socketmgr *mgr = s->mgr;
    kel_socket *ns = nullptr;
    {
      // Taken while the socket's own lock is held, which sets the order for the two: socket first,
      // then manager. The limit is checked and the count raised in one locked step, so listeners
      // on different threads cannot pass the maximum together. The fields are filled before the
      // socket enters the list, where renderxml can find it.
      std::lock_guard<std::mutex> g(mgr->lock);
      if (mgr->nsockets < mgr->maxsocks) {
        void *mem = kel_mem_get(mgr->mctx, sizeof(kel_socket));
        ns = new (mem) kel_socket;
        ns->mgr = mgr;
        ns->type = s->type;
        ns->pf = s->pf;
        ns->fd = fd;
        ns->connected = true;
        ns->bound = true;
        ns->mgr_next = mgr->sockets;
        if (mgr->sockets != nullptr) mgr->sockets->mgr_prev = ns;
        mgr->sockets = ns;
        mgr->nsockets++;
      }
    }
    if (ns == nullptr) {
      // Over the maximum: refuse this one, keep serving.
      close(fd);
      count(s, G_ACCEPTFAIL);
      continue;
    }
    count(s, G_ACCEPT);
    kel_socket_newconnev_t *ev = s->acceptq.pop();
    ev->address = peer;
    complete_accept(ev, KEL_R_SUCCESS, ns);
  }
}

void connect_locked(kel_socket *s) {
  // Runs on each loop report but acts only with a connect pending. kel__socket_connect cleared
  // writable, so a set flag means that the loop has reported on the handshake since.
  if (s->connreq == nullptr || !s->writable) return;
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR holds the outcome of a non-blocking connect, 0 for success. If the query itself
  // fails, its errno takes the place of the outcome.
  if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // The handshake is still running, so the request goes back to waiting for the next report.
  if (err == EINPROGRESS || err == EALREADY) {
    s->writable = false;
    return;
  }
  kel_socket_connev_t *ev = s->connreq;
  s->connreq = nullptr;
  s->connecting = false;
  if (err == 0) {
    s->connected = true;
    count(s, G_CONNECT);
    complete_connect(ev, KEL_R_SUCCESS);
  } else {
    count(s, G_CONNECTFAIL);
    complete_connect(ev, errno_result(err));
  }
}

void process_locked(kel_socket *s) {
  if (s->type == kel_sockettype_udp) {
    udp_recv_locked(s);
    udp_send_locked(s);
    return;
  }
  // Comes first, so that data queued during the handshake can go out in the same pass that
  // finishes it.
  connect_locked(s);
  if (s->listener) {
    accept_locked(s);
  } else {
    stream_recv_locked(s);
    stream_send_locked(s);
  }
}

// Called by the loop when the descriptor has activity. Reports are edge-triggered, so they are
// turned into flags that last until a system call answers EAGAIN, and then the waiting requests
// are served. Errors and hang-ups set both flags, because the next read or write is what brings
// out the actual error. EPOLLRDHUP sets only readable: the peer has stopped sending but may still
// receive.
void io_cb(kel_loopio_t *io, std::uint32_t events) {
  auto *s = static_cast<kel_socket *>(io->arg);
  std::lock_guard<std::mutex> g(s->lock);
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) s->readable = true;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s->writable = true;
  process_locked(s);
}

void backoff_cb(kel_loopio_t *io, std::uint32_t) {
  auto *s = static_cast<kel_socket *>(io->arg);
  std::uint64_t ticks;
  // The timer is registered without EPOLLET, so an expiry left unread would be reported over and
  // over. The descriptor is non-blocking, which ends this loop.
  while (read(s->backoff_fd, &ticks, sizeof(ticks)) > 0) {
  }
  std::lock_guard<std::mutex> g(s->lock);
  s->backing_off = false;
  // Lets the accept be tried without waiting for a new connection to cause an edge.
  s->readable = true;
  process_locked(s);
}

// The last step of a socket's life, reached directly or through close_call, with no reference left
// and the requests already answered.
void free_socket(kel_socket *s) {
  kel_socketmgr *mgr = s->mgr;
  if (s->fd >= 0) {
    close(s->fd);
    count(s, G_CLOSE);
  }
  // Only now may a new socket of ours take the address alone.
  release_address(s);
  if (s->backoff_fd >= 0) close(s->backoff_fd);
  s->magic = 0;
  // Fetched before the destructor runs, as the socket's own mgr field goes with it.
  kel_mem_t *mctx = mgr->mctx;
  s->~kel_socket();
  kel_mem_put(mctx, s, sizeof(kel_socket));
  std::lock_guard<std::mutex> g(mgr->lock);
  // The count drops last. kel__socketmgr_destroy waits for zero and then frees the manager, so
  // nothing of it may be used once this lock is released.
  if (--mgr->nsockets == 0) mgr->idle.notify_all();
}

// Runs on the serving worker: only there may the registration go.  The
// task manager runs calls its workers still owed after they have stopped,
// on its own thread; their epoll sets go with them then, and closing the
// descriptor is all that is left to do.
void close_call(kel_task_t *, kel_event_t *ev) {
  kel_socket *s = static_cast<kel_socket *>(ev->ev_arg);
  if (kel__loop_current(s->tm) == static_cast<int>(s->io.worker)) {
    kel__loop_del(s->tm, &s->io);
    // ensure_registered sets the callback and clears it again when the timer could not be added,
    // so a non-null value means there is a registration to remove.
    if (s->backoff_io.cb != nullptr) kel__loop_del(s->tm, &s->backoff_io);
    if (s->steal.added) kel__loop_delidle(s->tm, &s->steal);
  }
  free_socket(s);
}

// Runs when the last reference goes. The socket leaves the manager's list, its waiting requests
// are answered as canceled, and it leaves its group. The descriptor is closed last, on the worker
// whose loop serves it.
void destroy_socket(kel_socket *s) {
  kel_socketmgr *mgr = s->mgr;
  {
    // Released before the socket's lock is taken below. Accepting takes the socket's lock first
    // and the manager's second, so holding both here in the other order could deadlock.
    std::lock_guard<std::mutex> g(mgr->lock);
    if (s->mgr_prev != nullptr) {
      s->mgr_prev->mgr_next = s->mgr_next;
    } else {
      mgr->sockets = s->mgr_next;
    }
    if (s->mgr_next != nullptr) s->mgr_next->mgr_prev = s->mgr_prev;
    if (s->type == kel_sockettype_udp) mgr->nudp--;
  }
  bool registered;
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->closing = true;
    while (kel_socketevent_t *ev = s->recvq.pop()) complete_recv(ev, KEL_R_CANCELED);
    while (kel_socketevent_t *ev = s->sendq.pop()) complete(ev, KEL_R_CANCELED);
    note_sendq(s);
    while (kel_socket_newconnev_t *ev = s->acceptq.pop())
      complete_accept(ev, KEL_R_CANCELED, nullptr);
    if (s->connreq != nullptr) {
      complete_connect(s->connreq, KEL_R_CANCELED);
      s->connreq = nullptr;
    }
    // Read under the lock that ensure_registered's callers hold, and kept in a local for use after
    // it is released.
    registered = s->registered;
  }
  // After `closing` (its own idle work stops looking at the group): from
  // here on no other socket's idle work reads its descriptor either.
  group_leave(s);
  // A loop that was never told of the socket has no callback to run for it, so it can be freed on
  // this thread.
  if (!registered) {
    free_socket(s);
    return;
  }
  // The event is part of the socket, so closing needs no allocation. It has no destroy hook, since
  // its memory goes back together with the socket in free_socket.
  kel_event_init(&s->closecall, sizeof(s->closecall), 0, nullptr, 0, close_call, s, s,
                 nullptr, nullptr);
  kel__loop_post(s->tm, s->io.worker, &s->closecall);
}

const char *type_text(kel_sockettype_t t) {
  switch (t) {
    case kel_sockettype_udp:
      return "udp";
    case kel_sockettype_tcp:
      return "tcp";
    case kel_sockettype_unix:
      return "unix";
    case kel_sockettype_fdwatch:
      return "fdwatch";
  }
  return "not-initialized";
}

// Attaches the task for the request's life.
template <typename Ev>
void take_task(Ev *ev, kel_task_t *task) {
  // An event supplied by the caller may arrive with an old value here, so the slot is emptied
  // before the attach.
  ev->sev_task = nullptr;
  kel__task_attach(task, &ev->sev_task);
}

}  // namespace

// --- shared helpers ----------------------------------------------------

namespace kel_sock {

// The offset of a socket's kind within each counter group: UDP is 0 and 1, TCP 2 and 3, with IPv6
// the higher of each pair, Unix 4 and the rest 5.
int kind_of(kel_sockettype_t type, int pf) {
  switch (type) {
    case kel_sockettype_udp:
      return pf == PF_INET6 ? 1 : 0;
    case kel_sockettype_tcp:
      return pf == PF_INET6 ? 3 : 2;
    case kel_sockettype_unix:
      return 4;
    default:
      return 5;
  }
}

// Adds one to the counter at the group's base plus the kind: an IPv6 TCP socket that opens counts
// at G_OPEN + 3. It does nothing until statistics are set. Combinations that have no counter of
// their own are dropped, since the sum would otherwise land on a counter that belongs to something
// else.
void count(kel_socketmgr *mgr, Group g, int kind) {
  kel_stats_t *stats = mgr->stats.load(std::memory_order_acquire);
  if (stats == nullptr) return;
  int counter = static_cast<int>(g) + kind;
  if ((g == G_ACCEPT || g == G_ACCEPTFAIL) && kind < 2) return;
  if (kind == 5 && !(g == G_CLOSE || g == G_BINDFAIL || g == G_CONNECT ||
                     g == G_CONNECTFAIL || g == G_SENDERR || g == G_RECVERR))
    return;
  if (counter < 0 || counter >= kel_sockstatscounter_max) return;
  kel_stats_increment(stats, counter);
}

// Maps errno to the library's codes, several to one where callers need no distinction: EPIPE and
// ECONNRESET both mean that the peer is gone. A value not listed becomes KEL_R_UNEXPECTED.
kel_result_t errno_result(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return KEL_R_NOPERM;
    case EADDRINUSE:
      return KEL_R_ADDRINUSE;
    case EADDRNOTAVAIL:
      return KEL_R_ADDRNOTAVAIL;
    case ECONNREFUSED:
      return KEL_R_CONNREFUSED;
    case ECONNRESET:
    case EPIPE:
      return KEL_R_CONNECTIONRESET;
    case ENETUNREACH:
      return KEL_R_NETUNREACH;
    case EHOSTUNREACH:
      return KEL_R_HOSTUNREACH;
    case ENETDOWN:
      return KEL_R_NETDOWN;
    case EHOSTDOWN:
      return KEL_R_HOSTDOWN;
    case ETIMEDOUT:
      return KEL_R_TIMEDOUT;
    case ENOBUFS:
    case ENOMEM:
      return KEL_R_NORESOURCES;
    case EMFILE:
    case ENFILE:
      return KEL_R_TOOMANYOPENFILES;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT:
      return KEL_R_FAMILYNOSUPPORT;
    case ENOTCONN:
      return KEL_R_NOTCONNECTED;
    case ENOENT:
      return KEL_R_FILENOTFOUND;
    case EMSGSIZE:
      return KEL_R_MAXSIZE;
    default:
      return KEL_R_UNEXPECTED;
  }
}

// True for errors that concern one datagram or a passing condition rather than the socket itself.
// ECONNREFUSED, for example, can show up on a UDP receive because of an earlier send to a closed
// port.
bool soft_recv_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNREFUSED:
    case ENOBUFS:
    case ENOMEM:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ETIMEDOUT:
    case EPROTO:
    case ECONNRESET:
    case EMSGSIZE:
    case EPERM:
      return true;
    default:
      return false;
  }
}

void complete(kel_socketevent_t *ev, kel_result_t result) {
  ev->result = result;
  post(ev);
}

// Adds EPOLLOUT to a datagram socket's events or takes it away. Nothing happens when the wish is
// already in force or the socket is not in a loop. wantout changes only after the loop has
// accepted the change, so a failed one is asked for again on the next call.
void want_writable(kel_socket *s, bool on) {
  if (s->wantout == on || !s->registered || s->io.fd < 0) return;
  if (kel__loop_mod(s->tm, &s->io, on ? UDP_EVENTS | EPOLLOUT : UDP_EVENTS) == KEL_R_SUCCESS) {
    s->wantout = on;
  } else if (on) {
    s->writable = true;  // unasked, the waiting sends are tried again at the next report
  }
}

// Puts the socket into the loop of the worker that runs the given task. This happens once: the
// first request that needs the loop decides the worker, and later requests from other tasks leave
// it there. The callers hold the socket's lock, so an early io_cb waits until the fields below are
// filled and the request is in place.
kel_result_t ensure_registered(kel_socket *s, kel_task_t *task) {
  if (s->registered) return KEL_R_SUCCESS;
  kel_taskmgr_t *tm = kel__task_gettaskmgr(task);
  int worker = kel__task_worker(task);
  s->io.cb = io_cb;
  s->io.arg = s;
  kel_result_t r = kel__loop_add(tm, static_cast<unsigned int>(worker), s->fd,
                                 s->type == kel_sockettype_udp ? UDP_EVENTS : STREAM_EVENTS,
                                 &s->io);
  if (r != KEL_R_SUCCESS) return r;
  s->tm = tm;
  s->registered = true;
  s->served_worker.store(static_cast<unsigned int>(worker), std::memory_order_relaxed);
  // Stored after the worker and with release order, so a thread that reads this pointer with
  // acquire order also sees the matching worker.
  s->served_tm.store(tm, std::memory_order_release);
  if (s->group != nullptr) kel__loop_addidle(tm, static_cast<unsigned int>(worker), &s->steal);
  if (s->backoff_fd >= 0) {
    s->backoff_io.cb = backoff_cb;
    s->backoff_io.arg = s;
    if (kel__loop_add(tm, static_cast<unsigned int>(worker), s->backoff_fd, EPOLLIN,
                      &s->backoff_io) != KEL_R_SUCCESS) {
      // The socket works without the pause timer. start_backoff checks for a negative descriptor,
      // and the null callback tells close_call that there is nothing to remove.
      s->backoff_io.cb = nullptr;
      close(s->backoff_fd);
      s->backoff_fd = -1;
    }
  }
  return KEL_R_SUCCESS;
}

}  // namespace kel_sock

// --- events --------------------------------------------------------------

kel_socketevent_t *kel_socket_socketevent(kel_mem_t *mctx, void *sender, kel_eventtype_t type,
                                          kel_taskaction_t action, void *arg) {
  return alloc_event<kel_socketevent_t>(mctx, sender, type, action, arg);
}

// --- manager ---------------------------------------------------------------

kel_result_t kel__socketmgr_create(kel_mem_t *mctx, kel_socketmgr_t **managerp) {
  return kel__socketmgr_create2(mctx, managerp, 0);
}

kel_result_t kel__socketmgr_create2(kel_mem_t *mctx, kel_socketmgr_t **managerp,
                                    unsigned int maxsocks) {
  REQUIRE(mctx != nullptr && managerp != nullptr && *managerp == nullptr);
  void *mem = kel_mem_get(mctx, sizeof(kel_socketmgr));
  auto *mgr = new (mem) kel_socketmgr;
  kel_mem_attach(mctx, &mgr->mctx);
  // A maximum of 0 selects the default.
  mgr->maxsocks = maxsocks != 0 ? maxsocks : DEFAULT_MAXSOCKS;
  *managerp = mgr;
  return KEL_R_SUCCESS;
}

kel_result_t kel__socketmgr_getmaxsockets(kel_socketmgr_t *manager, unsigned int *nsockp) {
  REQUIRE(VALID_MGR(manager) && nsockp != nullptr);
  *nsockp = manager->maxsocks;
  return KEL_R_SUCCESS;
}

// Slots that UDP sockets may not use; kel__socket_create takes them off the limit for that type.
void kel__socketmgr_setreserved(kel_socketmgr_t *manager, std::uint32_t reserved) {
  REQUIRE(VALID_MGR(manager));
  std::lock_guard<std::mutex> g(manager->lock);
  manager->reserved = reserved;
}

void kel___socketmgr_maxudp(kel_socketmgr_t *manager, int maxudp) {
  REQUIRE(VALID_MGR(manager));
  // A negative size is stored as 0, which start_send reads as no limit.
  manager->maxudp.store(maxudp < 0 ? 0 : maxudp, std::memory_order_relaxed);
}

void kel__socketmgr_setstats(kel_socketmgr_t *manager, kel_stats_t *stats) {
  REQUIRE(VALID_MGR(manager) && stats != nullptr);
  // count() indexes up to this many counters without asking the stats object for its size.
  REQUIRE(kel_stats_ncounters(stats) >= kel_sockstatscounter_max);
  kel_stats_t *held = nullptr;
  kel_stats_attach(stats, &held);
  // The manager takes its own reference before the pointer becomes visible, and drops the one on
  // the replaced object afterwards.
  kel_stats_t *old = manager->stats.exchange(held);
  if (old != nullptr) kel_stats_detach(&old);
}

// Blocks until the last socket has been freed, which for a registered socket happens in a call run
// by its worker. It must therefore not be called on a worker that still has such a call to run.
void kel__socketmgr_destroy(kel_socketmgr_t **managerp) {
  REQUIRE(managerp != nullptr && VALID_MGR(*managerp));
  kel_socketmgr *mgr = *managerp;
  *managerp = nullptr;
  {
    std::unique_lock<std::mutex> g(mgr->lock);
    mgr->idle.wait(g, [mgr] { return mgr->nsockets == 0; });
  }
  kel_stats_t *stats = mgr->stats.exchange(nullptr);
  if (stats != nullptr) kel_stats_detach(&stats);
  mgr->magic = 0;
  kel_mem_t *mctx = mgr->mctx;
  mgr->~kel_socketmgr();
  // Returns the manager's memory and gives up the context reference taken at creation.
  kel_mem_putanddetach(&mctx, mgr, sizeof(kel_socketmgr));
}

// Writes one element per open socket and returns 0, or the negative code of the first writer call
// that fails. In that case the elements opened so far are left unclosed.
int kel_socketmgr_renderxml(kel_socketmgr_t *manager, void *writerp) {
  REQUIRE(VALID_MGR(manager) && writerp != nullptr);
  auto writer = static_cast<xmlTextWriterPtr>(writerp);
  auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
  int rc;
#define TRY(call)          \
  do {                     \
    if ((rc = (call)) < 0) \
      return rc;           \
  } while (0)
  // Referenced under the manager's lock, rendered under each socket's own
  // (never both: accepting takes them the other way round).
  std::vector<kel_socket *> list;
  {
    std::lock_guard<std::mutex> g(manager->lock);
    for (kel_socket *s = manager->sockets; s != nullptr; s = s->mgr_next) {
      unsigned int refs = s->refs.load(std::memory_order_relaxed);
      // Takes a reference only while the count is above zero. A socket whose last reference has
      // gone stays in the list until destroy_socket unlinks it, and a plain increment would hand
      // out a socket already on its way to being freed. A failed exchange reloads refs, so zero is
      // tested again.
      while (refs != 0 && !s->refs.compare_exchange_weak(refs, refs + 1)) {
      }
      if (refs != 0) list.push_back(s);  // one being closed is left out
    }
  }
  // Drops the references on each way out, the early returns in TRY included. It is declared after
  // the list and so runs before the list is destroyed. The per-socket lock is released by then,
  // which matters because a last detach takes that lock in destroy_socket.
  struct Release {
    std::vector<kel_socket *> &l;
    ~Release() {
      for (kel_socket *s : l) kel__socket_detach(&s);
    }
  } release{list};
  TRY(xmlTextWriterStartElement(writer, x("sockets")));
  for (kel_socket *s : list) {
    std::lock_guard<std::mutex> sg(s->lock);
    TRY(xmlTextWriterStartElement(writer, x("socket")));
    TRY(xmlTextWriterStartElement(writer, x("id")));
    TRY(xmlTextWriterWriteFormatString(writer, "%p", static_cast<void *>(s)));
    TRY(xmlTextWriterEndElement(writer));
    if (s->name[0] != '\0') {
      TRY(xmlTextWriterStartElement(writer, x("name")));
      TRY(xmlTextWriterWriteString(writer, x(s->name)));
      TRY(xmlTextWriterEndElement(writer));
    }
    TRY(xmlTextWriterStartElement(writer, x("type")));
    TRY(xmlTextWriterWriteString(writer, x(type_text(s->type))));
    TRY(xmlTextWriterEndElement(writer));
    TRY(xmlTextWriterStartElement(writer, x("references")));
    // Leaves out the reference taken above for the rendering itself.
    TRY(xmlTextWriterWriteFormatString(writer, "%u", s->refs.load() - 1));
    TRY(xmlTextWriterEndElement(writer));
    kel_sockaddr_t sa;
    char text[KEL_SOCKADDR_FORMATSIZE];
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa.type);
    if (s->fd >= 0 && getsockname(s->fd, &sa.type.sa, &len) == 0) {
      sa.length = len;
      kel_sockaddr_format(&sa, text, sizeof(text));
      TRY(xmlTextWriterStartElement(writer, x("local-address")));
      TRY(xmlTextWriterWriteString(writer, x(text)));
      TRY(xmlTextWriterEndElement(writer));
    }
    // getsockname wrote the actual size into len, so the full size has to be restored for the next
    // call.
    len = sizeof(sa.type);
    if (s->connected && s->fd >= 0 && getpeername(s->fd, &sa.type.sa, &len) == 0) {
      sa.length = len;
      kel_sockaddr_format(&sa, text, sizeof(text));
      TRY(xmlTextWriterStartElement(writer, x("peer-address")));
      TRY(xmlTextWriterWriteString(writer, x(text)));
      TRY(xmlTextWriterEndElement(writer));
    }
    TRY(xmlTextWriterStartElement(writer, x("states")));
    auto state = [&](bool on, const char *what) -> int {
      // A state that is off writes nothing and returns 0, which TRY takes as success.
      if (!on) return 0;
      int r = xmlTextWriterStartElement(writer, x("state"));
      if (r < 0) return r;
      r = xmlTextWriterWriteString(writer, x(what));
      if (r < 0) return r;
      return xmlTextWriterEndElement(writer);
    };
    TRY(state(s->listener, "listener"));
    TRY(state(s->connected, "connected"));
    TRY(state(s->connecting, "connecting"));
    TRY(state(s->bound, "bound"));
    TRY(xmlTextWriterEndElement(writer));  // states
    TRY(xmlTextWriterEndElement(writer));  // socket
  }
  TRY(xmlTextWriterEndElement(writer));  // sockets
#undef TRY
  return 0;
}

// --- sockets -------------------------------------------------------------

kel_result_t kel__socket_create(kel_socketmgr_t *manager, int pf, kel_sockettype_t type,
                                kel_socket_t **socketp) {
  REQUIRE(VALID_MGR(manager) && socketp != nullptr && *socketp == nullptr);
  REQUIRE(type == kel_sockettype_udp || type == kel_sockettype_tcp ||
          type == kel_sockettype_unix);
  REQUIRE(pf == PF_INET || pf == PF_INET6 || pf == PF_UNIX);
  int kind = kind_of(type, pf);
  {
    std::lock_guard<std::mutex> g(manager->lock);
    // With a maximum of 4096 and 512 reserved, UDP sockets are refused once 3584 sockets of
    // whatever type exist, while the other types may go on to 4096. A reserve as large as the
    // maximum leaves 0 and refuses UDP altogether.
    unsigned int limit = manager->maxsocks;
    if (type == kel_sockettype_udp)
      limit = manager->reserved < limit ? limit - manager->reserved : 0;
    if (manager->nsockets >= limit) {
      count(manager, G_OPENFAIL, kind);
      return KEL_R_NORESOURCES;
    }
    // Claiming the slot first keeps two threads from both passing the check for the last one. It
    // also makes kel__socketmgr_destroy wait for this call.
    manager->nsockets++;  // held while we open
  }
  int stype = type == kel_sockettype_udp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = socket(pf, stype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    count(manager, G_OPENFAIL, kind);
    std::lock_guard<std::mutex> g(manager->lock);
    // Gives the slot back, and wakes a waiting destroy if it was the last.
    if (--manager->nsockets == 0) manager->idle.notify_all();
    return errno_result(err);
  }
  void *mem = kel_mem_get(manager->mctx, sizeof(kel_socket));
  auto *s = new (mem) kel_socket;
  s->mgr = manager;
  s->type = type;
  s->pf = pf;
  s->fd = fd;
  // IPv6 datagram sockets get this from the start; IPv4 ones only when bind is given
  // KEL_SOCKET_PKTINFO.
  if (type == kel_sockettype_udp && pf == PF_INET6) enable_pktinfo(s);
  if (type == kel_sockettype_tcp) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  {
    // Linked only when fully set up, because from here on renderxml can find the socket.
    std::lock_guard<std::mutex> g(manager->lock);
    s->mgr_next = manager->sockets;
    if (manager->sockets != nullptr) manager->sockets->mgr_prev = s;
    manager->sockets = s;
    if (type == kel_sockettype_udp) manager->nudp++;
  }
  count(manager, G_OPEN, kind);
  *socketp = s;
  return KEL_R_SUCCESS;
}

void kel__socket_attach(kel_socket_t *sock, kel_socket_t **socketp) {
  REQUIRE(VALID_SOCKET(sock) && socketp != nullptr && *socketp == nullptr);
  // Relaxed order is enough, as the caller already holds a reference that keeps the socket alive.
  sock->refs.fetch_add(1, std::memory_order_relaxed);
  *socketp = sock;
}

void kel__socket_detach(kel_socket_t **socketp) {
  REQUIRE(socketp != nullptr && VALID_SOCKET(*socketp));
  kel_socket *s = *socketp;
  *socketp = nullptr;
  // The release half publishes what this holder did to the socket, and the acquire half lets the
  // last holder see what the others did before it tears the socket down.
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_socket(s);
}

void kel__socket_setname(kel_socket_t *sock, const char *name, void *tag) {
  REQUIRE(VALID_SOCKET(sock) && name != nullptr);
  // Every query socket of the resolver is named, so this is on the miss
  // path: a bounded copy, not a formatted print; the name is cut to the
  // same 15 characters as before.
  const std::size_t len = strnlen(name, sizeof(sock->name) - 1);
  std::lock_guard<std::mutex> g(sock->lock);
  std::memcpy(sock->name, name, len);
  sock->name[len] = '\0';
  sock->tag = tag;
}

const char *kel__socket_getname(kel_socket_t *sock) {
  REQUIRE(VALID_SOCKET(sock));
  // Points into the socket, so it may be used only while a reference is held.
  return sock->name;
}

kel_sockettype_t kel__socket_gettype(kel_socket_t *sock) {
  REQUIRE(VALID_SOCKET(sock));
  return sock->type;
}

void kel__socket_ipv6only(kel_socket_t *sock, bool yes) {
  REQUIRE(VALID_SOCKET(sock));
  if (sock->pf != PF_INET6) return;
  int on = yes ? 1 : 0;
  (void)setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
}

void kel__socket_dscp(kel_socket_t *sock, unsigned int dscp) {
  REQUIRE(VALID_SOCKET(sock));
  if (dscp >= 64) return;  // six bits; anything else is not a code point
  // The code point fills the upper six bits of the traffic class byte, above the two ECN bits: 46
  // becomes 184.
  int value = static_cast<int>(dscp << 2);
  if (sock->pf == PF_INET) {
    (void)setsockopt(sock->fd, IPPROTO_IP, IP_TOS, &value, sizeof(value));
  } else if (sock->pf == PF_INET6) {
    (void)setsockopt(sock->fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value));
  }
}

void kel__socket_setrecvbuffer(kel_socket_t *sock, unsigned int bytes) {
  REQUIRE(VALID_SOCKET(sock));
  int have = 0;
  socklen_t len = sizeof(have);
  // The kernel reports twice what it was asked for (its own overhead).
  if (getsockopt(sock->fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have > 0 &&
      static_cast<unsigned int>(have) / 2 >= bytes)
    return;
  // A buffer that is already large enough was left alone above: asked for 65536 with 131072
  // reported, half of that suffices. The cap keeps the doubled value within an int.
  int want = static_cast<int>(std::min<unsigned int>(bytes, INT_MAX / 2));
  (void)setsockopt(sock->fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
}

kel_result_t kel__socket_bind(kel_socket_t *sock, const kel_sockaddr_t *addr,
                              unsigned int options) {
  REQUIRE(VALID_SOCKET(sock) && addr != nullptr);
  std::lock_guard<std::mutex> g(sock->lock);
  // Binding a second time is a caller's mistake and ends in the assertion, not in an error result.
  REQUIRE(!sock->bound);
  int on = 1;
  // A shared UDP address is shared among our own sockets only: the first
  // of ours binds it alone, so that an address another process holds (a
  // second daemon, say) is refused rather than joined, and opens it to our
  // later ones after the bind.  Where one of ours already holds it (its
  // descriptor still open, also while it closes), or holds the port on
  // the wildcard address (or this is the wildcard and one of ours holds an
  // address of it), the bind is a join from the start.
  bool share = (options & KEL_SOCKET_REUSEPORT) != 0;
  bool alone_first = share && sock->type == kel_sockettype_udp &&
                     held_use(sock->mgr, addr) == HeldUse::none;
  if (sock->pf != PF_UNIX) {
    // With port 0 the kernel picks a free port, so there is no earlier use of it to get past.
    if ((options & KEL_SOCKET_REUSEADDRESS) && kel_sockaddr_getport(addr) != 0)
      (void)setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The joining case has to set the option before bind, since the kernel checks it there against
    // the sockets already on the address.
    if (share && !alone_first) {
      if (setsockopt(sock->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        count(sock, G_BINDFAIL);
        return errno_result(errno);
      }
    }
    if ((options & KEL_SOCKET_PKTINFO) && sock->type == kel_sockettype_udp &&
        sock->pf == PF_INET)
      enable_pktinfo(sock);
  }
  int rc;
  if (sock->pf == PF_UNIX) {
    // Born private; permunix opens it up as configured.  The file takes
    // its mode from the socket's inode, so no process-wide umask change
    // (which would race with other threads creating files) is needed.
    (void)fchmod(sock->fd, 0700);
    rc = bind(sock->fd, &addr->type.sa, addr->length);
  } else {
    rc = bind(sock->fd, &addr->type.sa, addr->length);
  }
  if (rc != 0) {
    int err = errno;
    count(sock, G_BINDFAIL);
    // EINVAL is how the kernel refuses to bind a descriptor that already has an address.
    if (err == EINVAL) return KEL_R_BOUND;
    return errno_result(err);
  }
  if (alone_first && setsockopt(sock->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    // Bound, but closed to our own duplicates: unusable as asked.
    int err = errno;
    count(sock, G_BINDFAIL);
    return errno_result(err);
  }
  // Set only after both the bind and the option have succeeded. Recording the shared address comes
  // afterwards, so a failed bind does not leave an address marked as held.
  sock->bound = true;
  if (sock->type == kel_sockettype_udp && sock->pf != PF_UNIX) fix_source(sock);
  if (share && sock->type == kel_sockettype_udp) {
    hold_address(sock);
    group_join(sock);
  }
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_listen(kel_socket_t *sock, unsigned int backlog) {
  REQUIRE(VALID_SOCKET(sock) && sock->type != kel_sockettype_udp);
  std::lock_guard<std::mutex> g(sock->lock);
  // A backlog of 0 asks for the system's maximum.
  int n = backlog == 0 ? SOMAXCONN : static_cast<int>(backlog);
  if (listen(sock->fd, n) != 0) return errno_result(errno);
  sock->listener = true;
  // Made now, while descriptors are plentiful, for when they run out.
  if (sock->backoff_fd < 0)
    sock->backoff_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_filter(kel_socket_t *sock, const char *filter) {
  REQUIRE(VALID_SOCKET(sock) && filter != nullptr);
  // The one filter known is "dataready", and only for TCP. It makes the kernel hold back a new
  // connection until its first data arrives, so an accept is not followed by a wait for the
  // request.
  if (std::strcmp(filter, "dataready") != 0 || sock->type != kel_sockettype_tcp)
    return KEL_R_NOTIMPLEMENTED;
  int seconds = 1;
  if (setsockopt(sock->fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)) != 0)
    return errno_result(errno);
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_accept(kel_socket_t *sock, kel_task_t *task, kel_taskaction_t action,
                                void *arg) {
  REQUIRE(VALID_SOCKET(sock) && task != nullptr && action != nullptr);
  std::lock_guard<std::mutex> g(sock->lock);
  REQUIRE(sock->listener);
  // Done before the event is allocated, so a failure leaves nothing to undo and the action will
  // not be called.
  kel_result_t r = ensure_registered(sock, task);
  if (r != KEL_R_SUCCESS) return r;
  auto *ev = alloc_event<kel_socket_newconnev_t>(sock->mgr->mctx, sock, KEL_SOCKEVENT_NEWCONN,
                                                 action, arg);
  take_task(ev, task);
  sock->acceptq.push(ev);
  // A connection may be waiting already, and its edge may have been reported while no request was
  // queued. Without this attempt the request could wait for the next connection.
  accept_locked(sock);
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_connect(kel_socket_t *sock, const kel_sockaddr_t *addr,
                                 kel_task_t *task, kel_taskaction_t action, void *arg) {
  REQUIRE(VALID_SOCKET(sock) && addr != nullptr && task != nullptr && action != nullptr);
  std::lock_guard<std::mutex> g(sock->lock);
  // One connect at a time, as connreq holds a single request.
  REQUIRE(sock->connreq == nullptr && !sock->connecting);
  auto *ev =
      alloc_event<kel_socket_connev_t>(sock->mgr->mctx, sock, KEL_SOCKEVENT_CONNECT, action, arg);
  take_task(ev, task);
  int rc;
  do {
    rc = connect(sock->fd, &addr->type.sa, addr->length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    sock->connected = true;
    count(sock, G_CONNECT);
    // Success here means that the outcome will arrive in the event, whether it is good or bad. A
    // refusal known at once is posted in the same way below, so callers have one path for both.
    complete_connect(ev, KEL_R_SUCCESS);
    return KEL_R_SUCCESS;
  }
  int err = errno;
  if (err != EINPROGRESS) {
    count(sock, G_CONNECTFAIL);
    complete_connect(ev, errno_result(err));
    return KEL_R_SUCCESS;
  }
  kel_result_t r = ensure_registered(sock, task);
  if (r != KEL_R_SUCCESS) {
    // The action will not run, so the event gives up its task reference and is freed, and the
    // caller learns of the failure from the return value alone.
    kel__task_detach(&ev->sev_task);
    kel_event_t *e = ev;
    kel_event_free(&e);
    return r;
  }
  sock->connecting = true;
  // The socket's lock has been held since before the registration, so io_cb cannot look for the
  // request until it is stored.
  sock->connreq = ev;
  sock->writable = false;  // the loop tells when the handshake is over
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_getsockname(kel_socket_t *sock, kel_sockaddr_t *addressp) {
  REQUIRE(VALID_SOCKET(sock) && addressp != nullptr);
  kel_sockaddr_t sa;
  std::memset(&sa, 0, sizeof(sa));
  socklen_t len = sizeof(sa.type);
  if (getsockname(sock->fd, &sa.type.sa, &len) != 0) return errno_result(errno);
  // The kernel answers for an unbound socket too, with an empty address, so the socket's own flags
  // decide whether the answer means anything.
  if (!sock->bound && !sock->connected) return KEL_R_NOTBOUND;
  sa.length = len;
  *addressp = sa;
  return KEL_R_SUCCESS;
}

kel_result_t kel__socket_getpeername(kel_socket_t *sock, kel_sockaddr_t *addressp) {
  REQUIRE(VALID_SOCKET(sock) && addressp != nullptr);
  kel_sockaddr_t sa;
  std::memset(&sa, 0, sizeof(sa));
  socklen_t len = sizeof(sa.type);
  if (getpeername(sock->fd, &sa.type.sa, &len) != 0) return KEL_R_NOTCONNECTED;
  sa.length = len;
  *addressp = sa;
  return KEL_R_SUCCESS;
}

// Cancels the waiting requests of one task, for the kinds named in how; those of other tasks stay
// queued. Each canceled request still gets its event, with KEL_R_CANCELED, so the task sees
// exactly one completion for it.
void kel__socket_cancel(kel_socket_t *sock, kel_task_t *task, unsigned int how) {
  REQUIRE(VALID_SOCKET(sock) && task != nullptr);
  std::lock_guard<std::mutex> g(sock->lock);
  auto mine = [task](auto *ev) { return ev->sev_task == task; };
  if (how & KEL_SOCKCANCEL_RECV) {
    Queue<kel_socketevent_t> out;
    sock->recvq.extract(mine, out);
    while (kel_socketevent_t *ev = out.pop()) complete_recv(ev, KEL_R_CANCELED);
  }
  if (how & KEL_SOCKCANCEL_SEND) {
    Queue<kel_socketevent_t> out;
    sock->sendq.extract(mine, out);
    note_sendq(sock);
    while (kel_socketevent_t *ev = out.pop()) {
      // A stream send may have gone out in part; n tells the owner how much.
      ev->n = ev->offset;
      complete(ev, KEL_R_CANCELED);
    }
  }
  if (how & KEL_SOCKCANCEL_ACCEPT) {
    Queue<kel_socket_newconnev_t> out;
    sock->acceptq.extract(mine, out);
    while (kel_socket_newconnev_t *ev = out.pop()) complete_accept(ev, KEL_R_CANCELED, nullptr);
  }
  if ((how & KEL_SOCKCANCEL_CONNECT) && sock->connreq != nullptr &&
      sock->connreq->sev_task == task) {
    kel_socket_connev_t *ev = sock->connreq;
    // The descriptor is left as it is. With no request stored, connect_locked ignores the end of
    // the handshake.
    sock->connreq = nullptr;
    sock->connecting = false;
    complete_connect(ev, KEL_R_CANCELED);
  }
}

// --- I/O -------------------------------------------------------------------

namespace {

// Queues a filled-in receive event and tries to serve it at once, since data may have arrived
// before anyone asked and been reported already. If the registration fails, the event is neither
// queued nor given a task, so it still belongs to the caller.
kel_result_t start_recv(kel_socket *s, kel_socketevent_t *ev, kel_task_t *task) {
  std::lock_guard<std::mutex> g(s->lock);
  REQUIRE(!s->listener);
  kel_result_t r = ensure_registered(s, task);
  if (r != KEL_R_SUCCESS) return r;
  ev->result = KEL_R_SUCCESS;
  ev->n = 0;
  ev->attributes = 0;
  take_task(ev, task);
  s->recvq.push(ev);
  if (s->type == kel_sockettype_udp) {
    udp_recv_locked(s);
  } else {
    stream_recv_locked(s);
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel__socket_recv(kel_socket_t *sock, kel_region_t *region, unsigned int minimum,
                              kel_task_t *task, kel_taskaction_t action, void *arg) {
  REQUIRE(VALID_SOCKET(sock) && region != nullptr && task != nullptr && action != nullptr);
  kel_socketevent_t *ev = kel_socket_socketevent(sock->mgr->mctx, sock, KEL_SOCKEVENT_RECVDONE,
                                                 action, arg);
  kel_result_t r = kel__socket_recv2(sock, region, minimum, task, ev, 0);
  // On failure the event was not queued, and as it was made here it is freed here.
  if (r != KEL_R_SUCCESS) {
    kel_event_t *e = ev;
    kel_event_free(&e);
  }
  return r;
}

kel_result_t kel__socket_recv2(kel_socket_t *sock, kel_region_t *region, unsigned int minimum,
                               kel_task_t *task, kel_socketevent_t *event, unsigned int flags) {
  REQUIRE(VALID_SOCKET(sock) && region != nullptr && task != nullptr && event != nullptr);
  // A read into no space returns 0, which stream_recv_locked would take for the end of the stream.
  REQUIRE(region->length > 0);
  event->ev_sender = sock;
  event->region = *region;
  kel_bufferlist_init(&event->bufferlist);
  event->sev_flags = 0;
  if (sock->type == kel_sockettype_udp) {
    // One datagram completes a UDP request, whatever its size.
    event->minimum = 1;
  } else {
    // A minimum of 0, or one larger than the region, asks for the full region: with 512 bytes, 0
    // and 600 both become 512, while 2 stays 2.
    event->minimum = minimum == 0 || minimum > region->length ? region->length : minimum;
  }
  return start_recv(sock, event, task);
}

kel_result_t kel__socket_recvv(kel_socket_t *sock, kel_bufferlist_t *buflist,
                               unsigned int minimum, kel_task_t *task,
                               kel_taskaction_t action, void *arg) {
  REQUIRE(VALID_SOCKET(sock) && buflist != nullptr && !kel_bufferlist_empty(buflist));
  REQUIRE(task != nullptr && action != nullptr);
  kel_socketevent_t *ev = kel_socket_socketevent(sock->mgr->mctx, sock, KEL_SOCKEVENT_RECVDONE,
                                                 action, arg);
  kel_bufferlist_init(&ev->bufferlist);
  // The buffers now belong to the event and the caller's list is empty until the request
  // completes.
  kel_bufferlist_move(&ev->bufferlist, buflist);
  ev->sev_flags = REQ_VECTORED;
  unsigned int cap = recv_capacity(ev);
  REQUIRE(cap > 0);
  if (sock->type == kel_sockettype_udp) {
    ev->minimum = 1;
  } else {
    ev->minimum = minimum == 0 || minimum > cap ? cap : minimum;
  }
  kel_result_t r = start_recv(sock, ev, task);
  if (r != KEL_R_SUCCESS) {
    // Handed back before the event is freed, so after a failure the caller has its buffers as
    // before.
    kel_bufferlist_move(buflist, &ev->bufferlist);
    kel_event_t *e = ev;
    kel_event_free(&e);
  }
  return r;
}

namespace {

// The end of a UDP send that did not wait (sent, dropped or failed with
// `r`): its event is posted, or with IMMEDIATE left to the caller.
kel_result_t udp_sent(kel_socket *s, kel_socketevent_t *ev, kel_task_t *task, kel_result_t r,
                      unsigned int total, unsigned int flags) {
  // A dropped datagram arrives here as a success with the full length in n, so the sender cannot
  // tell it from one that was sent.
  if (r == KEL_R_SUCCESS) {
    ev->n = total;
    if (flags & KEL_SOCKFLAG_IMMEDIATE) return KEL_R_SUCCESS;
    take_task(ev, task);
    complete(ev, KEL_R_SUCCESS);
    return KEL_R_SUCCESS;
  }
  count(s, G_SENDERR);
  // With IMMEDIATE the error is the return value and no event is posted. Otherwise it travels in
  // the event, and the call itself reports success.
  if (flags & KEL_SOCKFLAG_IMMEDIATE) return r;
  take_task(ev, task);
  complete(ev, r);
  return KEL_R_SUCCESS;
}

// The destination goes with an event that is posted or queued.
void keep_destination(kel_socketevent_t *ev, const kel_sockaddr_t *address,
                      const kel_in6_pktinfo_t *pktinfo) {
  // Copied by value, so the caller's address and packet info may go away while the send waits.
  if (address != nullptr) {
    ev->address = *address;
    ev->sev_flags |= REQ_HASADDR;
  }
  if (pktinfo != nullptr) {
    ev->pktinfo = *pktinfo;
    ev->attributes |= KEL_SOCKEVENTATTR_PKTINFO;
    ev->sev_flags |= REQ_PKTINFO;
  }
}

// The common send path.  `event` is filled and either queued, or (when
// the data went out now) posted, or with IMMEDIATE left to the caller.
kel_result_t start_send(kel_socket *s, kel_socketevent_t *ev, kel_task_t *task,
                        const kel_sockaddr_t *address, const kel_in6_pktinfo_t *pktinfo,
                        unsigned int flags) {
  // The results have fixed meanings. With IMMEDIATE, SUCCESS or an error means that the matter is
  // settled and no event will come, and INPROGRESS means that the send is queued and its event
  // will follow. Without IMMEDIATE, SUCCESS promises an event. An error from a failed registration
  // leaves the event with the caller in both cases.
  ev->ev_sender = s;
  ev->result = KEL_R_SUCCESS;
  ev->n = 0;
  ev->offset = 0;
  ev->attributes = 0;
  unsigned int total = send_total(ev);
  if (s->type == kel_sockettype_udp) {
    int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
    bool noretry = (flags & KEL_SOCKFLAG_NORETRY) != 0;
    // A send that may not wait goes out now or is dropped, and needs no
    // lock unless sends are queued (it must not pass them).
    bool now = noretry && !s->sendwait.load(std::memory_order_relaxed);
    // Such a send with IMMEDIATE has no event to follow (every UDP answer
    // goes so), and its event needs no copy of the destination.
    if (!now || (flags & KEL_SOCKFLAG_IMMEDIATE) == 0) keep_destination(ev, address, pktinfo);
    if (maxudp != 0 && total > static_cast<unsigned int>(maxudp))
      return udp_sent(s, ev, task, KEL_R_SUCCESS, total, flags);  // dropped, as if lost
    if (now) {
      // Runs without the socket's lock, so it passes the caller's address and packet info directly
      // and leaves the queue and the writable flag alone.
      kel_result_t r = udp_send_now(s, &ev->region, &ev->bufferlist,
                                    (ev->sev_flags & REQ_VECTORED) != 0, address, pktinfo, true);
      if (r == KEL_R_INPROGRESS) r = KEL_R_SUCCESS;  // dropped
      return udp_sent(s, ev, task, r, total, flags);
    }
    std::lock_guard<std::mutex> g(s->lock);
    kel_result_t r;
    if (!s->sendq.empty()) {
      r = KEL_R_INPROGRESS;  // keep the order behind the queued ones
      if (noretry) r = KEL_R_SUCCESS;  // dropped
    } else {
      r = udp_send_now(s, &ev->region, &ev->bufferlist, (ev->sev_flags & REQ_VECTORED) != 0,
                       address, pktinfo, noretry);
      if (r == KEL_R_INPROGRESS) {
        // The socket's buffer is full. The flag stays clear until the loop reports again.
        s->writable = false;
        if (noretry) r = KEL_R_SUCCESS;
      }
    }
    if (r != KEL_R_INPROGRESS) return udp_sent(s, ev, task, r, total, flags);
    // Only a send that has to wait needs the loop, so a UDP socket whose sends all go out at once
    // is not registered by this path.
    kel_result_t rr = ensure_registered(s, task);
    if (rr != KEL_R_SUCCESS) return rr;
    take_task(ev, task);
    s->sendq.push(ev);
    note_sendq(s);
    // Asked for only now, because an idle datagram socket is nearly always writable and the report
    // would be of no use.
    want_writable(s, true);
    return (flags & KEL_SOCKFLAG_IMMEDIATE) ? KEL_R_INPROGRESS : KEL_R_SUCCESS;
  }
  keep_destination(ev, address, pktinfo);
  std::lock_guard<std::mutex> g(s->lock);
  // Stream: in order, as much now as the socket takes.
  kel_result_t r = ensure_registered(s, task);
  if (r != KEL_R_SUCCESS) return r;
  // Writing directly is allowed only with an empty queue, otherwise these bytes would overtake
  // earlier ones. If the socket takes just a part, the offset is kept in the event, which is
  // queued below for the rest.
  if (s->sendq.empty() && s->writable) {
    int err = 0;
    int done = stream_write(s, ev, &err);
    if (done != 0) {
      ev->n = ev->offset;
      kel_result_t result = done > 0 ? KEL_R_SUCCESS : errno_result(err);
      if (done < 0) count(s, G_SENDERR);
      if (flags & KEL_SOCKFLAG_IMMEDIATE) {
        // No event is posted in this case, so the result is also left in the structure that the
        // caller still owns.
        ev->result = result;
        return result;
      }
      take_task(ev, task);
      complete(ev, result);
      return KEL_R_SUCCESS;
    }
  }
  take_task(ev, task);
  s->sendq.push(ev);
  return (flags & KEL_SOCKFLAG_IMMEDIATE) ? KEL_R_INPROGRESS : KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel__socket_send(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                              kel_taskaction_t action, void *arg) {
  return kel__socket_sendto(sock, region, task, action, arg, nullptr, nullptr);
}

kel_result_t kel__socket_sendto(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                                kel_taskaction_t action, void *arg,
                                const kel_sockaddr_t *address,
                                const kel_in6_pktinfo_t *pktinfo) {
  REQUIRE(VALID_SOCKET(sock) && region != nullptr && task != nullptr && action != nullptr);
  kel_socketevent_t *ev = kel_socket_socketevent(sock->mgr->mctx, sock, KEL_SOCKEVENT_SENDDONE,
                                                 action, arg);
  // Flags of 0 mean that success always brings an event, so the event is freed here only after an
  // error.
  kel_result_t r = kel__socket_sendto2(sock, region, task, address, pktinfo, ev, 0);
  if (r != KEL_R_SUCCESS) {
    kel_event_t *e = ev;
    kel_event_free(&e);
  }
  return r;
}

// The variant for a caller with its own event. The region's descriptor is copied but not its
// bytes, which must stay in place until the send is done.
kel_result_t kel__socket_sendto2(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                                 const kel_sockaddr_t *address,
                                 const kel_in6_pktinfo_t *pktinfo, kel_socketevent_t *event,
                                 unsigned int flags) {
  REQUIRE(VALID_SOCKET(sock) && region != nullptr && task != nullptr && event != nullptr);
  event->region = *region;
  kel_bufferlist_init(&event->bufferlist);
  event->sev_flags = 0;
  return start_send(sock, event, task, address, pktinfo, flags);
}

kel_result_t kel__socket_sendv(kel_socket_t *sock, kel_bufferlist_t *buflist,
                               kel_task_t *task, kel_taskaction_t action, void *arg) {
  return kel__socket_sendtov(sock, buflist, task, action, arg, nullptr, nullptr);
}

kel_result_t kel__socket_sendtov(kel_socket_t *sock, kel_bufferlist_t *buflist,
                                 kel_task_t *task, kel_taskaction_t action, void *arg,
                                 const kel_sockaddr_t *address,
                                 const kel_in6_pktinfo_t *pktinfo) {
  return kel__socket_sendtov2(sock, buflist, task, action, arg, address, pktinfo, 0);
}

kel_result_t kel__socket_sendtov2(kel_socket_t *sock, kel_bufferlist_t *buflist,
                                  kel_task_t *task, kel_taskaction_t action, void *arg,
                                  const kel_sockaddr_t *address,
                                  const kel_in6_pktinfo_t *pktinfo, unsigned int flags) {
  REQUIRE(VALID_SOCKET(sock) && buflist != nullptr && !kel_bufferlist_empty(buflist));
  REQUIRE(task != nullptr && action != nullptr);
  kel_socketevent_t *ev = kel_socket_socketevent(sock->mgr->mctx, sock, KEL_SOCKEVENT_SENDDONE,
                                                 action, arg);
  kel_bufferlist_init(&ev->bufferlist);
  kel_bufferlist_move(&ev->bufferlist, buflist);
  // A vectored request is read through its buffer list, so the region is left empty.
  ev->region = {nullptr, 0};
  ev->sev_flags = REQ_VECTORED;
  kel_result_t r = start_send(sock, ev, task, address, pktinfo, flags);
  // True when an event is still to come and therefore owns the buffers. Otherwise, after an error
  // or an immediate completion, the buffers go back to the caller and the event, which nobody will
  // receive, is freed.
  bool follows = r == KEL_R_INPROGRESS || (r == KEL_R_SUCCESS && !(flags & KEL_SOCKFLAG_IMMEDIATE));
  if (!follows) {
    kel_bufferlist_move(buflist, &ev->bufferlist);
    kel_event_t *e = ev;
    kel_event_free(&e);
  }
  return r;
}

// --- Unix-domain files -----------------------------------------------------

kel_result_t kel__socket_permunix(const kel_sockaddr_t *addr, std::uint32_t perm,
                                  std::uint32_t owner, std::uint32_t group) {
  REQUIRE(addr != nullptr && addr->type.sa.sa_family == AF_UNIX);
  const char *path = addr->type.sunix.sun_path;
  struct stat st;
  // lstat describes the path itself, so a symbolic link fails the socket test below instead of
  // passing as its target.
  if (lstat(path, &st) != 0) return errno_result(errno);
  if (!S_ISSOCK(st.st_mode)) return KEL_R_NOTFILE;
  // Not through a symbolic link swapped in since the check.
  if (fchmodat(AT_FDCWD, path, static_cast<mode_t>(perm), AT_SYMLINK_NOFOLLOW) != 0)
    return errno_result(errno);
  // Changes the owner of the path itself, without following a link.
  if (lchown(path, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
    return errno_result(errno);
  return KEL_R_SUCCESS;
}

void kel__socket_cleanunix(const kel_sockaddr_t *addr, bool active) {
  REQUIRE(addr != nullptr && addr->type.sa.sa_family == AF_UNIX);
  const char *path = addr->type.sunix.sun_path;
  struct stat st;
  if (lstat(path, &st) != 0) {
    // A missing file is the wanted end state, so it is not logged.
    if (errno != ENOENT)
      UNEXPECTED_ERROR("cleanunix: %s: %s", path, std::strerror(errno));
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    UNEXPECTED_ERROR("cleanunix: %s: not a socket, left alone", path);
    return;
  }
  // The caller states that the socket file is in use by itself, so it is removed without asking
  // whether anyone answers.
  if (active) {
    if (unlink(path) != 0)
      UNEXPECTED_ERROR("cleanunix: unlink(%s): %s", path, std::strerror(errno));
    return;
  }
  // Stale only when nobody answers on it.
  int fd = socket(PF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int rc = connect(fd, &addr->type.sa, addr->length);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  close(fd);
  // A refused connection means that the file exists but no socket listens behind it. A connect
  // that succeeds, or fails in another way, leaves the file in place.
  if (rc != 0 && err == ECONNREFUSED) {
    if (unlink(path) != 0)
      UNEXPECTED_ERROR("cleanunix: unlink(%s): %s", path, std::strerror(errno));
  }
}
