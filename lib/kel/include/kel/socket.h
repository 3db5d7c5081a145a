// The socket manager: UDP, TCP and Unix-domain sockets on the task
// manager's worker loops.
//
// Every operation that completes later does so exactly once, with an event
// sent to the task the caller gave, never inside the starting call, and
// also when it is cancelled (result KEL_R_CANCELED).  A socket is served by
// the worker of the first task that waits on it, so a task's receive,
// processing and answer normally stay on one thread.
//
// Soft errors are retried inside: receives ignore EINTR, EAGAIN,
// ECONNREFUSED, ENOBUFS, EHOSTUNREACH, ENETUNREACH and the like; accepts
// ignore ECONNABORTED, EPROTO and back off for a moment on ENOBUFS,
// ENOMEM, EMFILE and ENFILE.  Only cancellation, closing and hard errors
// reach the caller.
//
// UDP sends with KEL_SOCKFLAG_NORETRY never keep the caller's buffer: the
// datagram is sent at once, or, while a burst of received datagrams waits
// to be answered on this worker, copied into the worker's batch, which
// goes out with one sendmmsg when the burst is answered (or, failing
// that, when the worker next runs its posted calls); the call reports
// success.  A datagram the system refuses then is dropped, as the network
// might.
//
// Sockets are let go before the task manager is destroyed, or by its tasks
// while it shuts them down (their closing runs on the loops); the socket
// manager is destroyed after the last socket is let go, before or after
// the task manager.
//
// Decisions: IPv6 UDP sockets always ask for packet information; IPv4 ones
// only when bound with KEL_SOCKET_PKTINFO.  Datagrams above the manager's
// maxudp are dropped both ways.  For TCP a receive minimum of 0 means the
// whole region; UDP ignores the minimum.  Reserved sockets are kept free
// for TCP and Unix-domain sockets: UDP sockets fail once the open sockets
// reach maximum - reserved.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/region.h>
#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/types.h>

enum kel_sockettype_t : unsigned int {
  kel_sockettype_udp = 1,
  kel_sockettype_tcp = 2,
  kel_sockettype_unix = 3,
  kel_sockettype_fdwatch = 4,
};

// Event types (class 2).
inline constexpr kel_eventtype_t KEL_SOCKEVENT_RECVDONE = KEL_EVENTTYPE(2, 1);
inline constexpr kel_eventtype_t KEL_SOCKEVENT_SENDDONE = KEL_EVENTTYPE(2, 2);
inline constexpr kel_eventtype_t KEL_SOCKEVENT_NEWCONN = KEL_EVENTTYPE(2, 3);
inline constexpr kel_eventtype_t KEL_SOCKEVENT_CONNECT = KEL_EVENTTYPE(2, 4);

// Flags of the I/O calls.
enum : unsigned int {
  KEL_SOCKFLAG_IMMEDIATE = 0x01,  // sendto2: success means done, no event
  KEL_SOCKFLAG_NORETRY = 0x02,    // UDP: never hold the buffer (see above)
};

// Bind options (1 is what callers pass as "reuse").
enum : unsigned int {
  KEL_SOCKET_REUSEADDRESS = 0x01,
  KEL_SOCKET_REUSEPORT = 0x02,  // several sockets share one address (UDP spread)
  KEL_SOCKET_PKTINFO = 0x04,    // IPv4 UDP: report the destination address
};

// Cancel kinds.
enum : unsigned int {
  KEL_SOCKCANCEL_RECV = 0x01,
  KEL_SOCKCANCEL_SEND = 0x02,
  KEL_SOCKCANCEL_ACCEPT = 0x04,
  KEL_SOCKCANCEL_CONNECT = 0x08,
  KEL_SOCKCANCEL_ALL = 0x0f,
};

// Attributes of a done event.
enum : std::uint32_t {
  KEL_SOCKEVENTATTR_MULTICAST = 0x00040000,  // sent to a multicast address
  KEL_SOCKEVENTATTR_TIMESTAMP = 0x00080000,  // timestamp is set
  KEL_SOCKEVENTATTR_PKTINFO = 0x00100000,    // pktinfo is set (fixed value)
  KEL_SOCKEVENTATTR_TRUNC = 0x00800000,      // datagram longer than the region
};

// Destination of a received datagram, or the source to send from.  An
// IPv4 address is held in the IPv4-mapped form (::ffff:a.b.c.d).
struct kel_in6_pktinfo {
  struct in6_addr ipi6_addr;
  unsigned int ipi6_ifindex;
};
using kel_in6_pktinfo_t = kel_in6_pktinfo;

// Lists of buffers (through the buffers' own links), for the vectored
// calls.
struct kel_bufferlist {
  kel_buffer_t *head;
  kel_buffer_t *tail;
};
using kel_bufferlist_t = kel_bufferlist;

inline void kel_bufferlist_init(kel_bufferlist_t *l) { l->head = l->tail = nullptr; }
inline bool kel_bufferlist_empty(const kel_bufferlist_t *l) { return l->head == nullptr; }
inline kel_buffer_t *kel_bufferlist_head(const kel_bufferlist_t *l) { return l->head; }
inline kel_buffer_t *kel_bufferlist_next(const kel_buffer_t *b) { return b->link_next; }
inline void kel_bufferlist_append(kel_bufferlist_t *l, kel_buffer_t *b) {
  b->link_prev = l->tail;
  b->link_next = nullptr;
  if (l->tail != nullptr) {
    l->tail->link_next = b;
  } else {
    l->head = b;
  }
  l->tail = b;
}
inline void kel_bufferlist_unlink(kel_bufferlist_t *l, kel_buffer_t *b) {
  if (b->link_prev != nullptr) {
    b->link_prev->link_next = b->link_next;
  } else {
    l->head = b->link_next;
  }
  if (b->link_next != nullptr) {
    b->link_next->link_prev = b->link_prev;
  } else {
    l->tail = b->link_prev;
  }
  b->link_prev = b->link_next = nullptr;
}
// Moves every buffer of `from` to the end of `to`.
inline void kel_bufferlist_move(kel_bufferlist_t *to, kel_bufferlist_t *from) {
  while (kel_buffer_t *b = from->head) {
    kel_bufferlist_unlink(from, b);
    kel_bufferlist_append(to, b);
  }
}

// Receive-done and send-done events.  Allocate them with
// kel_socket_socketevent or with kel_event_allocate(..., sizeof
// (kel_socketevent_t)); all-zero fields are a valid start.
struct kel_socketevent : kel_event {
  kel_result_t result;          // success or why not
  unsigned int minimum;         // TCP receive: bytes wanted at least
  kel_bufferlist_t bufferlist;  // vectored calls: the caller's buffers
  kel_region_t region;          // plain calls: the caller's region
  unsigned int n;               // bytes received or sent
  unsigned int offset;          // internal: bytes already sent
  kel_sockaddr_t address;       // receive: source; sendto: destination
  kel_time_t timestamp;         // receive: when it was read
  kel_in6_pktinfo_t pktinfo;    // with KEL_SOCKEVENTATTR_PKTINFO
  std::uint32_t attributes;     // KEL_SOCKEVENTATTR_*
  // Internal: while the request is pending.
  kel_task_t *sev_task;
  kel_socketevent *sev_link;
  unsigned int sev_flags;
};
using kel_socketevent_t = kel_socketevent;

// New-connection event: on success `newsocket` is the caller's (one
// reference) and `address` the peer.
struct kel_socket_newconnev : kel_event {
  kel_socket_t *newsocket;
  kel_result_t result;
  kel_sockaddr_t address;
  kel_task_t *sev_task;
  kel_socket_newconnev *sev_link;
};
using kel_socket_newconnev_t = kel_socket_newconnev;

// Connect-done event.
struct kel_socket_connev : kel_event {
  kel_result_t result;
  kel_task_t *sev_task;
};
using kel_socket_connev_t = kel_socket_connev;

// Allocates a socket event from the manager's context (freed with
// kel_event_free).
kel_socketevent_t *kel_socket_socketevent(kel_mem_t *mctx, void *sender,
                                          kel_eventtype_t type, kel_taskaction_t action,
                                          void *arg);

// --- Manager ---------------------------------------------------------

// The default maximum is 4096 sockets.
kel_result_t kel__socketmgr_create(kel_mem_t *mctx, kel_socketmgr_t **managerp);
kel_result_t kel__socketmgr_create2(kel_mem_t *mctx, kel_socketmgr_t **managerp,
                                    unsigned int maxsocks);
kel_result_t kel__socketmgr_getmaxsockets(kel_socketmgr_t *manager, unsigned int *nsockp);
void kel__socketmgr_setreserved(kel_socketmgr_t *manager, std::uint32_t reserved);
// Drop UDP datagrams longer than maxudp, sent or received (0: no limit).
void kel___socketmgr_maxudp(kel_socketmgr_t *manager, int maxudp);
// Counts into `stats`, which must have the 52 socket counters below.
void kel__socketmgr_setstats(kel_socketmgr_t *manager, kel_stats_t *stats);
// Waits until every socket is closed, then frees the manager.  Must not be
// called from a worker thread.
void kel__socketmgr_destroy(kel_socketmgr_t **managerp);
// socketmgr/sockets/socket/{id,name,type,references,local-address,
// peer-address,states}; `writer` is an xmlTextWriterPtr.  0 or a negative
// libxml2 result.
int kel_socketmgr_renderxml(kel_socketmgr_t *manager, void *writer);

// The counters (K = UDP4, UDP6, TCP4, TCP6, Unix, in that order).
enum : int {
  kel_sockstatscounter_udp4open = 0,
  kel_sockstatscounter_udp6open = 1,
  kel_sockstatscounter_tcp4open = 2,
  kel_sockstatscounter_tcp6open = 3,
  kel_sockstatscounter_unixopen = 4,
  kel_sockstatscounter_udp4openfail = 5,
  kel_sockstatscounter_udp6openfail = 6,
  kel_sockstatscounter_tcp4openfail = 7,
  kel_sockstatscounter_tcp6openfail = 8,
  kel_sockstatscounter_unixopenfail = 9,
  kel_sockstatscounter_udp4close = 10,
  kel_sockstatscounter_udp6close = 11,
  kel_sockstatscounter_tcp4close = 12,
  kel_sockstatscounter_tcp6close = 13,
  kel_sockstatscounter_unixclose = 14,
  kel_sockstatscounter_fdwatchclose = 15,
  kel_sockstatscounter_udp4bindfail = 16,
  kel_sockstatscounter_udp6bindfail = 17,
  kel_sockstatscounter_tcp4bindfail = 18,
  kel_sockstatscounter_tcp6bindfail = 19,
  kel_sockstatscounter_unixbindfail = 20,
  kel_sockstatscounter_fdwatchbindfail = 21,
  kel_sockstatscounter_udp4connect = 22,
  kel_sockstatscounter_udp6connect = 23,
  kel_sockstatscounter_tcp4connect = 24,
  kel_sockstatscounter_tcp6connect = 25,
  kel_sockstatscounter_unixconnect = 26,
  kel_sockstatscounter_fdwatchconnect = 27,
  kel_sockstatscounter_udp4connectfail = 28,
  kel_sockstatscounter_udp6connectfail = 29,
  kel_sockstatscounter_tcp4connectfail = 30,
  kel_sockstatscounter_tcp6connectfail = 31,
  kel_sockstatscounter_unixconnectfail = 32,
  kel_sockstatscounter_fdwatchconnectfail = 33,
  kel_sockstatscounter_tcp4accept = 34,
  kel_sockstatscounter_tcp6accept = 35,
  kel_sockstatscounter_unixaccept = 36,
  kel_sockstatscounter_tcp4acceptfail = 37,
  kel_sockstatscounter_tcp6acceptfail = 38,
  kel_sockstatscounter_unixacceptfail = 39,
  kel_sockstatscounter_udp4senderr = 40,
  kel_sockstatscounter_udp6senderr = 41,
  kel_sockstatscounter_tcp4senderr = 42,
  kel_sockstatscounter_tcp6senderr = 43,
  kel_sockstatscounter_unixsenderr = 44,
  kel_sockstatscounter_fdwatchsenderr = 45,
  kel_sockstatscounter_udp4recverr = 46,
  kel_sockstatscounter_udp6recverr = 47,
  kel_sockstatscounter_tcp4recverr = 48,
  kel_sockstatscounter_tcp6recverr = 49,
  kel_sockstatscounter_unixrecverr = 50,
  kel_sockstatscounter_fdwatchrecverr = 51,
  kel_sockstatscounter_max = 52,
};

// --- Sockets ---------------------------------------------------------

// pf is PF_INET, PF_INET6 or PF_UNIX; type udp, tcp or unix (a Unix-domain
// stream socket).  KEL_R_NORESOURCES past the manager's maximum.
kel_result_t kel__socket_create(kel_socketmgr_t *manager, int pf, kel_sockettype_t type,
                                kel_socket_t **socketp);
void kel__socket_attach(kel_socket_t *sock, kel_socket_t **socketp);
// The last reference closes the socket; requests still pending then
// complete with KEL_R_CANCELED.
void kel__socket_detach(kel_socket_t **socketp);

void kel__socket_setname(kel_socket_t *sock, const char *name, void *tag);
const char *kel__socket_getname(kel_socket_t *sock);
kel_sockettype_t kel__socket_gettype(kel_socket_t *sock);
// IPV6_V6ONLY on an IPv6 socket; nothing on others.
void kel__socket_ipv6only(kel_socket_t *sock, bool yes);
// Sets the DSCP bits of outgoing packets (IPv4 TOS / IPv6 traffic class).
void kel__socket_dscp(kel_socket_t *sock, unsigned int dscp);
// Raises the kernel's receive buffer to `bytes` where the system's limit
// allows (the kernel caps the request); never lowers it.
void kel__socket_setrecvbuffer(kel_socket_t *sock, unsigned int bytes);

kel_result_t kel__socket_bind(kel_socket_t *sock, const kel_sockaddr_t *addr,
                              unsigned int options);
// backlog 0 = the library's default.
kel_result_t kel__socket_listen(kel_socket_t *sock, unsigned int backlog);
// "dataready": accept a TCP connection only once it has data.
kel_result_t kel__socket_filter(kel_socket_t *sock, const char *filter);
kel_result_t kel__socket_accept(kel_socket_t *sock, kel_task_t *task, kel_taskaction_t action,
                                void *arg);
kel_result_t kel__socket_connect(kel_socket_t *sock, const kel_sockaddr_t *addr,
                                 kel_task_t *task, kel_taskaction_t action, void *arg);
kel_result_t kel__socket_getsockname(kel_socket_t *sock, kel_sockaddr_t *addressp);
kel_result_t kel__socket_getpeername(kel_socket_t *sock, kel_sockaddr_t *addressp);

// Cancels the given task's requests of the kinds in `how`; each completes
// later with KEL_R_CANCELED.  Other tasks' requests are untouched.
void kel__socket_cancel(kel_socket_t *sock, kel_task_t *task, unsigned int how);

// Receives.  UDP: one datagram.  TCP: at least `minimum` bytes (0: all of
// the region); end of stream gives KEL_R_EOF.
kel_result_t kel__socket_recv(kel_socket_t *sock, kel_region_t *region, unsigned int minimum,
                              kel_task_t *task, kel_taskaction_t action, void *arg);
// As recv with a caller-owned event (type, action and arg as the caller set
// them); flags must be 0.
kel_result_t kel__socket_recv2(kel_socket_t *sock, kel_region_t *region, unsigned int minimum,
                               kel_task_t *task, kel_socketevent_t *event, unsigned int flags);
// Into the available space of the listed buffers, which move to the
// event's list (each buffer's used length grows by what it got).
kel_result_t kel__socket_recvv(kel_socket_t *sock, kel_bufferlist_t *buflist,
                               unsigned int minimum, kel_task_t *task,
                               kel_taskaction_t action, void *arg);

// Sends.  address NULL: the connected peer.  pktinfo: the source address
// (and interface) to send from.  The done event follows (type SENDDONE).
kel_result_t kel__socket_send(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                              kel_taskaction_t action, void *arg);
kel_result_t kel__socket_sendto(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                                kel_taskaction_t action, void *arg,
                                const kel_sockaddr_t *address,
                                const kel_in6_pktinfo_t *pktinfo);
// With a caller-owned event.  Without IMMEDIATE: success, the event follows;
// with IMMEDIATE: success = sent (or dropped under NORETRY) now and no event
// is sent, KEL_R_INPROGRESS = the event follows; anything else is a failure
// and no event follows.
kel_result_t kel__socket_sendto2(kel_socket_t *sock, kel_region_t *region, kel_task_t *task,
                                 const kel_sockaddr_t *address,
                                 const kel_in6_pktinfo_t *pktinfo, kel_socketevent_t *event,
                                 unsigned int flags);
// The used regions of the listed buffers, which move to the event's list.
kel_result_t kel__socket_sendv(kel_socket_t *sock, kel_bufferlist_t *buflist,
                               kel_task_t *task, kel_taskaction_t action, void *arg);
kel_result_t kel__socket_sendtov(kel_socket_t *sock, kel_bufferlist_t *buflist,
                                 kel_task_t *task, kel_taskaction_t action, void *arg,
                                 const kel_sockaddr_t *address,
                                 const kel_in6_pktinfo_t *pktinfo);
// With flags (NORETRY; IMMEDIATE as for sendto2, the buffers then move
// to the event only when it follows).
kel_result_t kel__socket_sendtov2(kel_socket_t *sock, kel_bufferlist_t *buflist,
                                  kel_task_t *task, kel_taskaction_t action, void *arg,
                                  const kel_sockaddr_t *address,
                                  const kel_in6_pktinfo_t *pktinfo, unsigned int flags);

// Unix-domain socket files.  permunix sets mode, owner and group of the
// file; cleanunix(addr, false) removes a stale socket no one listens on,
// cleanunix(addr, true) removes ours; neither ever removes anything that is
// not a socket.
kel_result_t kel__socket_permunix(const kel_sockaddr_t *addr, std::uint32_t perm,
                                  std::uint32_t owner, std::uint32_t group);
void kel__socket_cleanunix(const kel_sockaddr_t *addr, bool active);

#define kel_socketmgr_create kel__socketmgr_create
#define kel_socketmgr_create2 kel__socketmgr_create2
#define kel_socketmgr_getmaxsockets kel__socketmgr_getmaxsockets
#define kel_socketmgr_setreserved kel__socketmgr_setreserved
#define kel_socketmgr_maxudp kel___socketmgr_maxudp
#define kel_socketmgr_setstats kel__socketmgr_setstats
#define kel_socketmgr_destroy kel__socketmgr_destroy
#define kel_socket_create kel__socket_create
#define kel_socket_attach kel__socket_attach
#define kel_socket_detach kel__socket_detach
#define kel_socket_setname kel__socket_setname
#define kel_socket_getname kel__socket_getname
#define kel_socket_gettype kel__socket_gettype
#define kel_socket_ipv6only kel__socket_ipv6only
#define kel_socket_dscp kel__socket_dscp
#define kel_socket_setrecvbuffer kel__socket_setrecvbuffer
#define kel_socket_bind kel__socket_bind
#define kel_socket_listen kel__socket_listen
#define kel_socket_filter kel__socket_filter
#define kel_socket_accept kel__socket_accept
#define kel_socket_connect kel__socket_connect
#define kel_socket_getsockname kel__socket_getsockname
#define kel_socket_getpeername kel__socket_getpeername
#define kel_socket_cancel kel__socket_cancel
#define kel_socket_recv kel__socket_recv
#define kel_socket_recv2 kel__socket_recv2
#define kel_socket_recvv kel__socket_recvv
#define kel_socket_send kel__socket_send
#define kel_socket_sendto kel__socket_sendto
#define kel_socket_sendto2 kel__socket_sendto2
#define kel_socket_sendv kel__socket_sendv
#define kel_socket_sendtov kel__socket_sendtov
#define kel_socket_sendtov2 kel__socket_sendtov2
#define kel_socket_permunix kel__socket_permunix
#define kel_socket_cleanunix kel__socket_cleanunix
