// Inside the socket manager: shared by socket.cpp (life, TCP, accept,
// connect) and udp.cpp (datagram batching).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/internal/loop.h>
#include <kel/socket.h>

namespace kel_sock {

inline constexpr std::uint32_t MGR_MAGIC = 0x494f6d67;    // "IOmg"
inline constexpr std::uint32_t SOCK_MAGIC = 0x494f696f;   // "IOio"

// Intrusive FIFO of pending requests, linked through their sev_link.
template <typename Ev>
struct Queue {
  Ev *head = nullptr;
  Ev *tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push(Ev *e) {
    e->sev_link = nullptr;
    if (tail != nullptr) {
      tail->sev_link = e;
    } else {
      head = e;
    }
    tail = e;
  }
  Ev *pop() {
    Ev *e = head;
    if (e != nullptr) {
      head = e->sev_link;
      if (head == nullptr) tail = nullptr;
      e->sev_link = nullptr;
    }
    return e;
  }
  // Removes every element for which pred holds, in order, into `out`.
  template <typename Pred>
  void extract(Pred pred, Queue &out) {
    Ev *prev = nullptr;
    Ev *e = head;
    while (e != nullptr) {
      Ev *next = e->sev_link;
      if (pred(e)) {
        if (prev != nullptr) {
          prev->sev_link = next;
        } else {
          head = next;
        }
        if (tail == e) tail = prev;
        out.push(e);
      } else {
        prev = e;
      }
      e = next;
    }
  }
};

// sev_flags bits.
enum : unsigned int {
  REQ_VECTORED = 0x01,  // bufferlist, not region
  REQ_HASADDR = 0x02,   // sendto: address is set
  REQ_PKTINFO = 0x04,   // sendto: pktinfo is set
};

// Datagrams read ahead of the requests that will take them.
struct Datagram {
  std::vector<unsigned char> data;
  unsigned int length = 0;
  kel_sockaddr_t from{};
  kel_in6_pktinfo_t pktinfo{};
  std::uint32_t attributes = 0;
  kel_time_t when{};
};

struct Backlog {
  static constexpr unsigned int SIZE = 32;
  Datagram slots[SIZE];
  unsigned int first = 0;
  unsigned int count = 0;
};

// The open UDP sockets bound shareable to one address: the system spreads
// the address's datagrams over them by a hash of the sender, and any of
// them may answer any datagram (they share the address), so a worker with
// nothing to do takes datagrams queued on a sibling.  Members join at
// bind and leave before their descriptor closes; a stealer reads their
// descriptors only under the group's lock.
struct PortGroup {
  kel_sockaddr_t addr{};
  std::mutex lock;
  std::vector<kel_socket *> members;
  unsigned int next = 0;  // the member the next steal tries first
};

}  // namespace kel_sock

struct kel_socketmgr {
  std::uint32_t magic = kel_sock::MGR_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::mutex lock;
  std::condition_variable idle;
  unsigned int maxsocks = 0;
  unsigned int reserved = 0;
  std::atomic<int> maxudp{0};
  std::atomic<kel_stats_t *> stats{nullptr};
  unsigned int nsockets = 0;
  unsigned int nudp = 0;
  kel_socket *sockets = nullptr;  // all open ones, for the statistics
  std::vector<kel_sock::PortGroup *> groups;  // under lock
  // The addresses our shared UDP sockets hold, each until its descriptor
  // is closed (a socket leaves its group earlier); under lock.
  std::vector<kel_sockaddr_t> held;
};

struct kel_socket {
  std::uint32_t magic = kel_sock::SOCK_MAGIC;
  kel_socketmgr *mgr = nullptr;
  std::atomic<unsigned int> refs{1};
  kel_sockettype_t type = kel_sockettype_udp;
  int pf = 0;
  int fd = -1;
  char name[16] = {};
  void *tag = nullptr;

  std::mutex lock;
  bool bound = false;
  bool holds = false;  // its address is in the manager's `held`
  kel_sockaddr_t heldaddr{};
  // UDP bound to one address, not the wildcard: that address is every
  // datagram's destination and, unless a send names another, every
  // reply's source, so neither needs packet information from or to the
  // system (its control data, and the parse of it, cost each datagram).
  // Set at the bind, read-only after.  boundattrs: what a datagram
  // received here reports (0: the system reports it, as on a wildcard).
  bool onesource = false;
  kel_in6_pktinfo_t boundinfo{};
  std::uint32_t boundattrs = 0;
  bool listener = false;
  bool connected = false;
  bool connecting = false;
  bool eof = false;
  bool closing = false;
  bool readable = true;  // until a read says EAGAIN (edge-triggered)
  bool writable = true;
  // UDP: whether the loop reports writability.  Only while sends wait:
  // the system reports it each time a sent datagram is freed, and each
  // report would end a wait for nothing.
  bool wantout = false;
  kel_result_t recv_error = 0;  // a hard error that ends receiving

  // The loop that serves the socket, fixed at the first wait.
  kel_taskmgr_t *tm = nullptr;
  bool registered = false;
  kel_loopio_t io;
  kel_event_t closecall;

  kel_sock::Queue<kel_socketevent_t> recvq;
  kel_sock::Queue<kel_socketevent_t> sendq;
  kel_sock::Queue<kel_socket_newconnev_t> acceptq;
  kel_socket_connev_t *connreq = nullptr;

  std::unique_ptr<kel_sock::Backlog> backlog;

  // UDP, kept under `lock` and read without it by a send that may not
  // wait (KEL_SOCKFLAG_NORETRY): such a send needs none of the socket's
  // state but these two, so it goes out without the lock.  sendwait:
  // sends are queued (a no-wait send then drops, keeping their order);
  // ahead: datagrams read ahead (more of a burst to answer, so answers
  // are batched).
  std::atomic<bool> sendwait{false};
  std::atomic<unsigned int> ahead{0};

  // Shared-address UDP: its group, and the idle work that takes datagrams
  // from the group's other sockets.
  kel_sock::PortGroup *group = nullptr;
  kel_loopidle_t steal;
  // Datagrams wait here (read ahead, or maybe still in the system's
  // queue): a hint for the group's idle workers, kept by the serving one.
  std::atomic<bool> queued{false};
  // The loop and worker serving it, for the group's idle workers (set
  // once, at registration).
  std::atomic<kel_taskmgr_t *> served_tm{nullptr};
  std::atomic<unsigned int> served_worker{0};

  // Accept back-off after running out of descriptors or memory.
  int backoff_fd = -1;
  bool backing_off = false;
  kel_loopio_t backoff_io;

  kel_socket *mgr_prev = nullptr;
  kel_socket *mgr_next = nullptr;
};

namespace kel_sock {

// Counter groups, each indexed by kind (udp4, udp6, tcp4, tcp6, unix).
enum Group : int {
  G_OPEN = 0,
  G_OPENFAIL = 5,
  G_CLOSE = 10,
  G_BINDFAIL = 16,
  G_CONNECT = 22,
  G_CONNECTFAIL = 28,
  G_ACCEPT = 34 - 2,      // accept groups start at tcp4
  G_ACCEPTFAIL = 37 - 2,
  G_SENDERR = 40,
  G_RECVERR = 46,
};
int kind_of(kel_sockettype_t type, int pf);
void count(kel_socketmgr *mgr, Group g, int kind);
inline void count(kel_socket *s, Group g) { count(s->mgr, g, kind_of(s->type, s->pf)); }

kel_result_t errno_result(int err);
// Soft receive errors: the datagram (or error report) is skipped.
bool soft_recv_error(int err);

// Sends the request's done event to its task and drops the reference the
// request held.
void complete(kel_socketevent_t *ev, kel_result_t result);

// The same for a receive: a vectored one first adds what it got to its
// buffers' used lengths.
void complete_recv(kel_socketevent_t *ev, kel_result_t result);

// Registers the socket on the loop of the task's worker unless done.
// Called with the socket locked.
kel_result_t ensure_registered(kel_socket *s, kel_task_t *task);

// Whether a registered UDP socket's loop reports writability (only
// while its sends wait).  Called with the socket locked.
void want_writable(kel_socket *s, bool on);

// udp.cpp, socket locked.
void udp_recv_locked(kel_socket *s);
void udp_send_locked(kel_socket *s);
// After the send queue changed: the hint a no-wait send reads.
inline void note_sendq(kel_socket *s) {
  s->sendwait.store(!s->sendq.empty(), std::memory_order_relaxed);
}
// Takes a few datagrams waiting on a sibling of s in its group (in the
// system's queue, else read ahead by its worker) for the pending requests
// of s; returns how many.  A sibling that shows none waiting is read only
// when `look`.
unsigned int udp_steal_locked(kel_socket *s, kel_socket *sibling, bool look);
// Group membership (socket.cpp).
void group_join(kel_socket *s);
void group_leave(kel_socket *s);
// How an address about to be bound meets the shared UDP sockets this
// manager holds: one of ours holds exactly it, or one of ours holds the
// same port of the family where one of the two is the wildcard address.
enum class HeldUse { none, same, overlapping };
HeldUse held_use(kel_socketmgr *mgr, const kel_sockaddr_t *addr);
// Bookkeeping of `held`: after the bind, and once the descriptor is closed.
void hold_address(kel_socket *s);
void release_address(kel_socket *s);
// Sends (or, with `batch` on a worker, batches) one datagram now: success,
// KEL_R_INPROGRESS when the socket cannot take it yet, or a hard error.
// Touches no socket state but the two atomic hints, so a no-wait send
// calls it without the lock.
kel_result_t udp_send_now(kel_socket *s, const kel_region_t *region,
                          const kel_bufferlist_t *list, bool vectored,
                          const kel_sockaddr_t *to, const kel_in6_pktinfo_t *pktinfo,
                          bool batch);
void enable_pktinfo(kel_socket *s);
// After a UDP bind: a socket bound to one address takes its packet
// information from the bind (see kel_socket::onesource).
void fix_source(kel_socket *s);

}  // namespace kel_sock
