// Datagrams: batched receives (recvmmsg straight into the pending
// requests' regions, plus read-ahead on busy sockets) and batched
// no-retry sends (sendmmsg at the end of a burst, or every few answers).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/task.h>

#include "socket_p.h"

namespace kel_sock {

namespace {

constexpr unsigned int BATCH = 32;  // datagrams per recvmmsg / sendmmsg
// Answers batched before they go out even though more of the burst waits:
// the first answer of a long burst must not wait for the last one, and a
// few answers per system call already save most of the calls.
constexpr unsigned int FLUSHAT = 8;
// Datagrams an idle worker takes from a sibling socket at a time: a few,
// so that the sibling's own worker keeps most of its queue.
constexpr unsigned int STEAL = 8;
// How often a worker's idle work reads siblings that show nothing waiting
// (only those whose own worker is busy).
constexpr std::int64_t LOOK_NS = 20000;
thread_local std::int64_t tl_next_look = 0;
constexpr std::size_t SLOTSIZE = 65536;  // any datagram fits
constexpr std::size_t CMSGSIZE = 64;

// A worker's receive headers: the pending requests' slots come first
// (the last npend of the BATCH before kAhead), the read-ahead slots after
// them, so one receive takes a contiguous run.  The read-ahead slots'
// headers point at fixed places and stay set between receives; a
// receive fills a few of them, and only those are set again (what the
// system writes back: the address and control lengths).  Setting all
// of them each time cost more than the receive itself when a datagram or
// two came at a time.
constexpr unsigned int kAhead = BATCH;
struct Scratch {
  unsigned char data[BATCH][SLOTSIZE];
  struct mmsghdr msgs[kAhead + BATCH];
  struct iovec reqiov[BATCH][16];
  struct iovec aheadiov[BATCH];
  unsigned char cmsg[kAhead + BATCH][CMSGSIZE];
  kel_sockaddr_t from[kAhead + BATCH];
  Scratch() {
    for (unsigned int k = 0; k < BATCH; k++) {
      aheadiov[k].iov_base = data[k];
      aheadiov[k].iov_len = SLOTSIZE;
      struct mmsghdr &h = msgs[kAhead + k];
      std::memset(&h, 0, sizeof(h));
      h.msg_hdr.msg_iov = &aheadiov[k];
      h.msg_hdr.msg_iovlen = 1;
      reset_ahead(kAhead + k);
    }
  }
  // What the system may have written in a slot's header.
  void reset_ahead(unsigned int i) {
    struct msghdr &m = msgs[i].msg_hdr;
    m.msg_name = &from[i].type;
    m.msg_namelen = sizeof(from[i].type);
    m.msg_control = cmsg[i];
    m.msg_controllen = CMSGSIZE;
    m.msg_flags = 0;
    msgs[i].msg_len = 0;
  }
};

thread_local std::unique_ptr<Scratch> tl_scratch;

// One batched answer.  Only the address bytes in use are copied (the
// address and packet information are read only when present).
struct BatchEntry {
  BatchEntry(kel_socket *socket, const kel_sockaddr_t *dest, const kel_in6_pktinfo_t *pi,
             std::size_t at)
      : sock(socket), has_to(dest != nullptr), has_pktinfo(pi != nullptr), offset(at) {
    if (dest != nullptr) {
      to.length = std::min<unsigned int>(dest->length, sizeof(to.type));
      std::memcpy(&to.type, &dest->type, to.length);
    }
    if (pi != nullptr) pktinfo = *pi;
  }
  kel_socket *sock;
  bool has_to;
  bool has_pktinfo;
  kel_sockaddr_t to;
  kel_in6_pktinfo_t pktinfo;
  std::size_t offset;
  unsigned int length = 0;
};

struct SendBatch {
  kel_taskmgr_t *tm = nullptr;
  unsigned int worker = 0;
  bool posted = false;
  bool orphaned = false;  // its thread ended with the flush still queued
  std::vector<BatchEntry> entries;
  std::vector<unsigned char> data;
  // References to the entries' sockets, one per run of entries on the
  // same socket, dropped at the flush (dropping one may close a socket,
  // which a sender holding its own socket's lock must not do).
  std::vector<kel_socket *> held;
  kel_event_t call;
};

void send_batch(SendBatch &b);
void flush_batch(SendBatch &b);

// One batch per worker thread.  A flush still queued when the thread ends
// runs later (the task manager drains what its workers were owed), so the
// batch outlives its thread until then.
struct BatchHolder {
  SendBatch *batch = nullptr;
  SendBatch &get() {
    if (batch == nullptr) batch = new SendBatch;
    return *batch;
  }
  ~BatchHolder() {
    if (batch == nullptr) return;
    if (batch->posted) {
      batch->orphaned = true;
    } else {
      flush_batch(*batch);
      delete batch;
    }
  }
};

thread_local BatchHolder tl_batch;

bool is_mapped_v4(const struct in6_addr *a) { return IN6_IS_ADDR_V4MAPPED(a); }

bool is_linklocal(const struct in6_addr *a) {
  return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}

// Control data that makes a datagram leave from `pi`.
std::size_t put_pktinfo(const kel_socket *s, const kel_in6_pktinfo_t *pi, unsigned char *buf,
                        std::size_t size) {
  std::memset(buf, 0, size);
  struct msghdr msg {};
  msg.msg_control = buf;
  msg.msg_controllen = size;
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  if (s->pf == PF_INET) {
    if (!is_mapped_v4(&pi->ipi6_addr)) return 0;
    struct in_pktinfo p4 {};
    std::memcpy(&p4.ipi_spec_dst, pi->ipi6_addr.s6_addr + 12, 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(p4));
    std::memcpy(CMSG_DATA(c), &p4, sizeof(p4));
    return CMSG_SPACE(sizeof(p4));
  }
  struct in6_pktinfo p6 {};
  p6.ipi6_addr = pi->ipi6_addr;
  // The interface matters only where the address does not name one.
  p6.ipi6_ifindex = is_linklocal(&pi->ipi6_addr) ? pi->ipi6_ifindex : 0;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(p6));
  std::memcpy(CMSG_DATA(c), &p6, sizeof(p6));
  return CMSG_SPACE(sizeof(p6));
}

// Whether a send from `pi` needs no control data: the socket is bound to
// that address (and, for a link-local one, its interface), where the
// system sends from anyway.
bool source_is_bound(const kel_socket *s, const kel_in6_pktinfo_t *pi) {
  if (!s->onesource ||
      std::memcmp(&pi->ipi6_addr, &s->boundinfo.ipi6_addr, sizeof(pi->ipi6_addr)) != 0)
    return false;
  return !is_linklocal(&pi->ipi6_addr) || pi->ipi6_ifindex == s->boundinfo.ipi6_ifindex;
}

// Reads packet information and the destination kind off a received
// datagram's control data.
void get_pktinfo(struct msghdr *msg, kel_in6_pktinfo_t *pi, std::uint32_t *attributes) {
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      struct in6_pktinfo p6;
      std::memcpy(&p6, CMSG_DATA(c), sizeof(p6));
      pi->ipi6_addr = p6.ipi6_addr;
      pi->ipi6_ifindex = p6.ipi6_ifindex;
      *attributes |= KEL_SOCKEVENTATTR_PKTINFO;
      if (p6.ipi6_addr.s6_addr[0] == 0xff) *attributes |= KEL_SOCKEVENTATTR_MULTICAST;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      struct in_pktinfo p4;
      std::memcpy(&p4, CMSG_DATA(c), sizeof(p4));
      std::memset(&pi->ipi6_addr, 0, sizeof(pi->ipi6_addr));
      pi->ipi6_addr.s6_addr[10] = pi->ipi6_addr.s6_addr[11] = 0xff;
      std::memcpy(pi->ipi6_addr.s6_addr + 12, &p4.ipi_addr, 4);
      pi->ipi6_ifindex = static_cast<unsigned int>(p4.ipi_ifindex);
      *attributes |= KEL_SOCKEVENTATTR_PKTINFO;
      if ((ntohl(p4.ipi_addr.s_addr) & 0xf0000000U) == 0xe0000000U)
        *attributes |= KEL_SOCKEVENTATTR_MULTICAST;
    }
  }
}

// Completes an address the kernel wrote `namelen` bytes of.
void set_from(kel_sockaddr_t *from, socklen_t namelen) {
  std::size_t len = std::min<std::size_t>(namelen, sizeof(from->type));
  auto *p = reinterpret_cast<unsigned char *>(&from->type);
  std::memset(p + len, 0, sizeof(from->type) - len);
  from->length = static_cast<unsigned int>(len);
  from->link_prev = from->link_next = nullptr;
}

// A receive's timestamp: the worker's last look at its I/O.
kel_time_t now() {
  kel_time_t t;
  kel__loop_walltime(&t);
  return t;
}

// The space of a receive request, as iovecs.
int space_iov(kel_socketevent_t *ev, struct iovec *iov, int max) {
  if ((ev->sev_flags & REQ_VECTORED) == 0) {
    iov[0].iov_base = ev->region.base;
    iov[0].iov_len = ev->region.length;
    return 1;
  }
  int n = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr && n < max; b = b->link_next) {
    unsigned int avail = kel_buffer_availablelength(b);
    if (avail == 0) continue;
    iov[n].iov_base = kel_buffer_used(b);
    iov[n].iov_len = avail;
    n++;
  }
  return n;
}

unsigned int space_of(kel_socketevent_t *ev) {
  if ((ev->sev_flags & REQ_VECTORED) == 0) return ev->region.length;
  unsigned int total = 0;
  for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr; b = b->link_next)
    total += kel_buffer_availablelength(b);
  return total;
}

// Copies a datagram into a request's space; returns the bytes taken.
unsigned int copy_into(kel_socketevent_t *ev, const unsigned char *src, unsigned int len) {
  struct iovec iov[16];
  int n = space_iov(ev, iov, 16);
  unsigned int done = 0;
  for (int i = 0; i < n && done < len; i++) {
    std::size_t take = std::min<std::size_t>(iov[i].iov_len, len - done);
    std::memmove(iov[i].iov_base, src + done, take);
    done += static_cast<unsigned int>(take);
  }
  return done;
}

// Flattens a request's space into `out` (for moving a datagram between
// requests when an earlier one of the batch was dropped).
void gather_from(kel_socketevent_t *ev, unsigned int len, std::vector<unsigned char> *out) {
  struct iovec iov[16];
  int n = space_iov(ev, iov, 16);
  out->clear();
  for (int i = 0; i < n && out->size() < len; i++) {
    std::size_t take = std::min<std::size_t>(iov[i].iov_len, len - out->size());
    auto *p = static_cast<unsigned char *>(iov[i].iov_base);
    out->insert(out->end(), p, p + take);
  }
}

void fill_common(kel_socketevent_t *ev, const kel_sockaddr_t &from, const kel_in6_pktinfo_t &pi,
                 std::uint32_t attributes, const kel_time_t &when) {
  ev->address = from;
  ev->pktinfo = pi;
  ev->attributes = attributes | KEL_SOCKEVENTATTR_TIMESTAMP;
  ev->timestamp = when;
}

bool backlog_take(kel_socket *s) {
  Backlog *bl = s->backlog.get();
  if (bl == nullptr || bl->count == 0) return false;
  Datagram &d = bl->slots[bl->first];
  kel_socketevent_t *ev = s->recvq.pop();
  unsigned int got = copy_into(ev, d.data.data(), d.length);
  ev->n = got;
  fill_common(ev, d.from, d.pktinfo, d.attributes, d.when);
  if (got < d.length) ev->attributes |= KEL_SOCKEVENTATTR_TRUNC;
  bl->first = (bl->first + 1) % Backlog::SIZE;
  bl->count--;
  s->ahead.store(bl->count, std::memory_order_relaxed);
  complete_recv(ev, KEL_R_SUCCESS);
  return true;
}

// Sends what is batched; the sockets' references wait in `held`.
void send_batch(SendBatch &b) {
  std::size_t i = 0;
  struct mmsghdr msgs[BATCH];
  struct iovec iovs[BATCH];
  unsigned char cmsgs[BATCH][CMSGSIZE];
  while (i < b.entries.size()) {
    kel_socket *s = b.entries[i].sock;
    unsigned int n = 0;
    while (i + n < b.entries.size() && n < BATCH && b.entries[i + n].sock == s) {
      BatchEntry &e = b.entries[i + n];
      struct msghdr &m = msgs[n].msg_hdr;
      std::memset(&msgs[n], 0, sizeof(msgs[n]));
      iovs[n].iov_base = b.data.data() + e.offset;
      iovs[n].iov_len = e.length;
      m.msg_iov = &iovs[n];
      m.msg_iovlen = 1;
      if (e.has_to) {
        m.msg_name = &e.to.type;
        m.msg_namelen = e.to.length;
      }
      if (e.has_pktinfo && !source_is_bound(s, &e.pktinfo)) {
        std::size_t len = put_pktinfo(s, &e.pktinfo, cmsgs[n], CMSGSIZE);
        if (len > 0) {
          m.msg_control = cmsgs[n];
          m.msg_controllen = len;
        }
      }
      n++;
    }
    unsigned int sent = 0;
    while (sent < n) {
      int r = sendmmsg(s->fd, msgs + sent, n - sent, 0);
      if (r > 0) {
        sent += static_cast<unsigned int>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // full: drop the rest
      count(s, G_SENDERR);
      sent++;  // skip the one the system refused
    }
    i += n;
  }
  b.entries.clear();
  b.data.clear();
}

void flush_batch(SendBatch &b) {
  send_batch(b);
  for (kel_socket *s : b.held) {
    kel_socket_t *ref = s;
    kel__socket_detach(&ref);
  }
  b.held.clear();
}

void flush_call(kel_task_t *, kel_event_t *ev) {
  auto *b = static_cast<SendBatch *>(ev->ev_arg);
  b->posted = false;
  flush_batch(*b);
  if (b->orphaned) delete b;
}

}  // namespace

void complete_recv(kel_socketevent_t *ev, kel_result_t result) {
  if (ev->sev_flags & REQ_VECTORED) {
    unsigned int left = ev->n;
    for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr && left > 0; b = b->link_next) {
      unsigned int take = std::min(left, kel_buffer_availablelength(b));
      kel_buffer_add(b, take);
      left -= take;
    }
  }
  complete(ev, result);
}

void enable_pktinfo(kel_socket *s) {
  int on = 1;
  if (s->pf == PF_INET6) {
    (void)setsockopt(s->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
  } else if (s->pf == PF_INET) {
    (void)setsockopt(s->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  }
}

namespace {

// The address the socket is bound to.
bool local_address(const kel_socket *s, kel_sockaddr_t *addr) {
  socklen_t len = sizeof(addr->type);
  if (getsockname(s->fd, &addr->type.sa, &len) != 0) return false;
  addr->length = len;
  return true;
}

// The interface that holds `a` (an IPv4 one in the mapped form); 0 when
// no interface does.
unsigned int interface_of(const struct in6_addr *a) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned int index = 0;
  for (struct ifaddrs *i = list; i != nullptr && index == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    bool same = false;
    if (i->ifa_addr->sa_family == AF_INET && is_mapped_v4(a)) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
      same = std::memcmp(&sin->sin_addr, a->s6_addr + 12, 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(i->ifa_addr);
      same = std::memcmp(&sin6->sin6_addr, a, sizeof(*a)) == 0;
    }
    if (same) index = if_nametoindex(i->ifa_name);
  }
  freeifaddrs(list);
  return index;
}

}  // namespace

void fix_source(kel_socket *s) {
  kel_sockaddr_t addr{};
  if (!local_address(s, &addr)) return;
  kel_in6_pktinfo_t pi{};
  if (addr.type.sa.sa_family == AF_INET) {
    if (addr.type.sin.sin_addr.s_addr == htonl(INADDR_ANY)) return;
    pi.ipi6_addr.s6_addr[10] = pi.ipi6_addr.s6_addr[11] = 0xff;
    std::memcpy(pi.ipi6_addr.s6_addr + 12, &addr.type.sin.sin_addr, 4);
  } else if (addr.type.sa.sa_family == AF_INET6) {
    const struct in6_addr &a = addr.type.sin6.sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return;
    if (is_mapped_v4(&a) && std::memcmp(a.s6_addr + 12, "\0\0\0\0", 4) == 0) return;
    pi.ipi6_addr = a;
  } else {
    return;
  }
  // Only an address an interface holds: that keeps out a multicast group
  // or a broadcast address (where the system picks the source itself) and
  // an address bound before it is configured.
  pi.ipi6_ifindex = interface_of(&pi.ipi6_addr);
  if (pi.ipi6_ifindex == 0) return;
  if (is_linklocal(&pi.ipi6_addr)) pi.ipi6_ifindex = addr.type.sin6.sin6_scope_id;
  s->boundinfo = pi;
  s->onesource = true;
  // Where the system reports packet information, the bind now tells it
  // and the system stops (a datagram that came before still carries it,
  // and reads the same).
  int level = s->pf == PF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int name = s->pf == PF_INET6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
  int on = 0;
  socklen_t onlen = sizeof(on);
  if (getsockopt(s->fd, level, name, &on, &onlen) != 0 || on == 0) return;
  int off = 0;
  if (setsockopt(s->fd, level, name, &off, sizeof(off)) == 0)
    s->boundattrs = KEL_SOCKEVENTATTR_PKTINFO;
}

namespace {

// One receive from `src`'s descriptor (s itself, or a sibling of its
// group) into the pending requests of `s` and read-ahead
// slots kept in its backlog, `maxtotal` datagrams at the most.  Returns
// the datagrams read (*offered: the slots offered), or -errno.
int recv_batch(kel_socket *s, const kel_socket *src, unsigned int maxtotal,
               unsigned int *offered) {
  kel_socketevent_t *reqs[BATCH];
  std::vector<unsigned char> moved;
  if (maxtotal > BATCH) maxtotal = BATCH;
  unsigned int npend = 0;
  for (kel_socketevent_t *ev = s->recvq.head; ev != nullptr && npend < maxtotal;
       ev = ev->sev_link)
    reqs[npend++] = ev;
  // A quiet socket reads one slot more than it has requests for: when
  // that stays empty the queue is known to be drained, which spares the
  // next receive a system call that would only say so.  A datagram in it
  // marks the socket busy, and a busy one reads ahead in full.
  unsigned int nahead = 1;
  if (s->backlog != nullptr) nahead = Backlog::SIZE - s->backlog->count;
  if (nahead > maxtotal - npend) nahead = maxtotal - npend;
  if (tl_scratch == nullptr) tl_scratch = std::make_unique<Scratch>();
  Scratch &sc = *tl_scratch;
  unsigned int total = npend + nahead;
  *offered = total;
  const unsigned int base = kAhead - npend;  // the first slot of this receive
  for (unsigned int i = 0; i < npend; i++) {
    unsigned int at = base + i;
    struct msghdr &m = sc.msgs[at].msg_hdr;
    m.msg_flags = 0;
    sc.msgs[at].msg_len = 0;
    m.msg_iovlen = static_cast<std::size_t>(space_iov(reqs[i], sc.reqiov[i], 16));
    m.msg_iov = sc.reqiov[i];
    m.msg_name = &sc.from[at].type;
    m.msg_namelen = sizeof(sc.from[at].type);
    m.msg_control = sc.cmsg[at];
    m.msg_controllen = CMSGSIZE;
  }
  // MSG_TRUNC: each msg_len is the datagram's true length, so the size
  // limit sees a datagram longer than the space it landed in.
  struct mmsghdr *msgs = sc.msgs + base;
  kel_sockaddr_t *from = sc.from + base;
  int r = recvmmsg(src->fd, msgs, total, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (r < 0) return -errno;  // nothing received, nothing written back
  if (static_cast<unsigned int>(r) > npend && s->backlog == nullptr)
    s->backlog = std::make_unique<Backlog>();
  kel_time_t when = now();
  int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
  unsigned int next = 0;  // the next request to satisfy
  for (int j = 0; j < r; j++) {
    struct msghdr &m = msgs[j].msg_hdr;
    unsigned int len = msgs[j].msg_len;
    if (maxudp != 0 && len > static_cast<unsigned int>(maxudp)) continue;
    set_from(&from[j], m.msg_namelen);
    kel_in6_pktinfo_t pi = src->boundinfo;
    std::uint32_t attributes = src->boundattrs;
    if (attributes == 0) {
      pi = kel_in6_pktinfo_t{};
      get_pktinfo(&m, &pi, &attributes);
    }
    if (m.msg_flags & MSG_TRUNC) attributes |= KEL_SOCKEVENTATTR_TRUNC;
    unsigned int j_u = static_cast<unsigned int>(j);
    if (next < npend) {
      kel_socketevent_t *ev = reqs[next];
      if (j_u == next) {
        ev->n = std::min(len, space_of(ev));
      } else if (j_u < npend) {
        // Moved down past a dropped datagram.
        gather_from(reqs[j_u], std::min(len, space_of(reqs[j_u])), &moved);
        ev->n = copy_into(ev, moved.data(), static_cast<unsigned int>(moved.size()));
        if (ev->n < len) attributes |= KEL_SOCKEVENTATTR_TRUNC;
      } else {
        unsigned int got = std::min<unsigned int>(len, static_cast<unsigned int>(SLOTSIZE));
        ev->n = copy_into(ev, sc.data[j_u - npend], got);
        if (ev->n < len) attributes |= KEL_SOCKEVENTATTR_TRUNC;
      }
      fill_common(ev, from[j], pi, attributes, when);
      next++;
      continue;
    }
    // Read ahead: kept for the next request.
    Backlog *bl = s->backlog.get();
    INSIST(bl != nullptr && bl->count < Backlog::SIZE && j_u >= npend);
    Datagram &d = bl->slots[(bl->first + bl->count) % Backlog::SIZE];
    unsigned int got = std::min<unsigned int>(len, static_cast<unsigned int>(SLOTSIZE));
    d.data.assign(sc.data[j_u - npend], sc.data[j_u - npend] + got);
    d.length = got;
    d.from = from[j];
    d.pktinfo = pi;
    d.attributes = attributes;
    d.when = when;
    bl->count++;
  }
  // The read-ahead slots this receive filled (and the one it stopped at)
  // are set again for the next.
  const auto got_n = static_cast<unsigned int>(r);
  unsigned int filled = got_n > npend ? got_n - npend : 0;
  unsigned int upto = std::min(filled + 1, nahead);
  for (unsigned int k = 0; k < upto; k++) sc.reset_ahead(kAhead + k);
  if (s->backlog != nullptr) s->ahead.store(s->backlog->count, std::memory_order_relaxed);
  for (unsigned int k = 0; k < next; k++) complete_recv(s->recvq.pop(), KEL_R_SUCCESS);
  return r;
}

}  // namespace

namespace {

void recv_all(kel_socket *s) {
  unsigned int soft = 0;  // a storm of error reports must not hold the worker
  while (!s->recvq.empty()) {
    if (backlog_take(s)) continue;
    if (!s->readable) return;
    unsigned int offered = 0;
    int r = recv_batch(s, s, BATCH, &offered);
    if (r < 0) {
      int err = -r;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        s->readable = false;
        return;
      }
      if (soft_recv_error(err)) {
        if (++soft >= 64) return;  // the next datagram's edge resumes
        continue;
      }
      count(s, G_RECVERR);
      complete_recv(s->recvq.pop(), errno_result(err));
      continue;
    }
    if (static_cast<unsigned int>(r) < offered) s->readable = false;
  }
}

// Moves up to `max` datagrams from the end of v's backlog (v locked) to
// the pending requests of s, then to its backlog.
unsigned int take_backlog(kel_socket *s, kel_socket *v, unsigned int max) {
  Backlog *from = v->backlog.get();
  unsigned int moved = 0;
  while (moved < max && from != nullptr && from->count > 1 && !s->recvq.empty()) {
    Datagram &d = from->slots[(from->first + from->count - 1) % Backlog::SIZE];
    kel_socketevent_t *ev = s->recvq.pop();
    ev->n = copy_into(ev, d.data.data(), d.length);
    fill_common(ev, d.from, d.pktinfo, d.attributes, d.when);
    if (ev->n < d.length) ev->attributes |= KEL_SOCKEVENTATTR_TRUNC;
    from->count--;
    moved++;
    complete_recv(ev, KEL_R_SUCCESS);
  }
  if (s->backlog == nullptr && moved < max && from != nullptr && from->count > 1)
    s->backlog = std::make_unique<Backlog>();
  Backlog *to = s->backlog.get();
  while (moved < max && from != nullptr && from->count > 1 && to->count < Backlog::SIZE) {
    Datagram &d = from->slots[(from->first + from->count - 1) % Backlog::SIZE];
    std::swap(to->slots[(to->first + to->count) % Backlog::SIZE], d);
    to->count++;
    from->count--;
    moved++;
  }
  if (from != nullptr) v->ahead.store(from->count, std::memory_order_relaxed);
  if (to != nullptr) s->ahead.store(to->count, std::memory_order_relaxed);
  return moved;
}

}  // namespace

void udp_recv_locked(kel_socket *s) {
  recv_all(s);
  // Others may help when datagrams wait here (read ahead, or possibly
  // still queued in the system).
  bool queued = (s->backlog != nullptr && s->backlog->count > 0) ||
                (s->readable && s->recvq.empty());
  if (s->queued.load(std::memory_order_relaxed) != queued)
    s->queued.store(queued, std::memory_order_relaxed);
}

unsigned int udp_steal_locked(kel_socket *s, kel_socket *v, bool look) {
  if (s->recvq.empty() || (s->backlog != nullptr && s->backlog->count > 0)) return 0;
  bool queued = v->queued.load(std::memory_order_relaxed);
  if (!queued && !look) return 0;
  unsigned int offered = 0;
  int r = recv_batch(s, v, STEAL, &offered);
  if (r > 0) {
    v->queued.store(true, std::memory_order_relaxed);  // there may be more
    return static_cast<unsigned int>(r);
  }
  if (!queued) return 0;
  // The system's queue is empty: take from what its worker read ahead.
  std::unique_lock<std::mutex> g(v->lock, std::try_to_lock);
  if (!g.owns_lock() || v->closing) return 0;
  unsigned int took = take_backlog(s, v, STEAL / 2);
  if (took == 0) v->queued.store(false, std::memory_order_relaxed);
  return took;
}

namespace {

// Whether the sibling's worker waits for work: datagrams reaching its
// socket wake it or its spin finds them, so a look there only costs a
// system call.
bool attended(const kel_socket *v) {
  kel_taskmgr_t *tm = v->served_tm.load(std::memory_order_acquire);
  return tm != nullptr &&
         kel__loop_waiting(tm, v->served_worker.load(std::memory_order_relaxed));
}

// Idle work of a group member: datagrams waiting on a sibling whose worker
// is busy are answered here instead of waiting there.  Never blocks: a
// socket or group someone else holds is passed over until the next look.
bool steal_cb(kel_loopidle_t *idle) {
  auto *s = static_cast<kel_socket *>(idle->arg);
  std::unique_lock<std::mutex> g(s->lock, std::try_to_lock);
  if (!g.owns_lock() || s->closing || s->readable || s->recvq.empty()) return false;
  PortGroup *grp = s->group;
  std::unique_lock<std::mutex> gg(grp->lock, std::try_to_lock);
  if (!gg.owns_lock()) return false;
  // A sibling that shows no datagrams waiting is looked at now and then
  // only, one at a time for the whole worker (each look is a system call,
  // and most find nothing).
  enum { unknown, yes, no } look = unknown;
  std::size_t n = grp->members.size();
  for (std::size_t k = 0; k < n; k++) {
    std::size_t i = (grp->next + k) % n;
    kel_socket *v = grp->members[i];
    if (v == s) continue;
    bool looking = false;
    if (look != no && !v->queued.load(std::memory_order_relaxed) && !attended(v)) {
      if (look == unknown) {
        std::int64_t t = kel__loop_clock();
        look = t >= tl_next_look ? yes : no;
        if (look == yes) tl_next_look = t + LOOK_NS;
      }
      looking = look == yes;
      if (looking) look = no;
    }
    if (udp_steal_locked(s, v, looking) > 0) {
      grp->next = static_cast<unsigned int>(i);  // a busy one: try it first again
      return true;
    }
  }
  grp->next = static_cast<unsigned int>((grp->next + 1) % (n == 0 ? 1 : n));
  return false;
}

}  // namespace

void group_join(kel_socket *s) {
  kel_sockaddr_t addr{};
  if (!local_address(s, &addr)) return;
  kel_socketmgr *mgr = s->mgr;
  std::lock_guard<std::mutex> g(mgr->lock);
  PortGroup *grp = nullptr;
  for (PortGroup *p : mgr->groups) {
    if (p->addr.length == addr.length &&
        std::memcmp(&p->addr.type, &addr.type, addr.length) == 0) {
      grp = p;
      break;
    }
  }
  if (grp == nullptr) {
    grp = new PortGroup;
    grp->addr = addr;
    mgr->groups.push_back(grp);
  }
  std::lock_guard<std::mutex> gg(grp->lock);
  grp->members.push_back(s);
  s->group = grp;
  s->steal.cb = steal_cb;
  s->steal.arg = s;
}

namespace {

bool is_wildcard(const kel_sockaddr_t *a) {
  if (a->type.sa.sa_family == AF_INET) return a->type.sin.sin_addr.s_addr == htonl(INADDR_ANY);
  if (a->type.sa.sa_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&a->type.sin6.sin6_addr);
  return false;
}

}  // namespace

HeldUse held_use(kel_socketmgr *mgr, const kel_sockaddr_t *addr) {
  std::lock_guard<std::mutex> g(mgr->lock);
  HeldUse use = HeldUse::none;
  for (const kel_sockaddr_t &h : mgr->held) {
    if (kel_sockaddr_equal(&h, addr)) return HeldUse::same;
    if (h.type.sa.sa_family == addr->type.sa.sa_family &&
        kel_sockaddr_getport(&h) == kel_sockaddr_getport(addr) &&
        (is_wildcard(&h) || is_wildcard(addr)))
      use = HeldUse::overlapping;
  }
  return use;
}

void hold_address(kel_socket *s) {
  kel_sockaddr_t addr{};
  if (!local_address(s, &addr)) return;
  std::lock_guard<std::mutex> g(s->mgr->lock);
  s->mgr->held.push_back(addr);
  s->heldaddr = addr;
  s->holds = true;
}

void release_address(kel_socket *s) {
  if (!s->holds) return;
  std::lock_guard<std::mutex> g(s->mgr->lock);
  std::vector<kel_sockaddr_t> &held = s->mgr->held;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (kel_sockaddr_equal(&*it, &s->heldaddr)) {
      held.erase(it);
      break;
    }
  }
  s->holds = false;
}

void group_leave(kel_socket *s) {
  PortGroup *grp = s->group;
  if (grp == nullptr) return;
  kel_socketmgr *mgr = s->mgr;
  std::lock_guard<std::mutex> g(mgr->lock);
  bool empty;
  {
    // Waits for a stealer reading this socket's descriptor.
    std::lock_guard<std::mutex> gg(grp->lock);
    std::erase(grp->members, s);
    empty = grp->members.empty();
  }
  if (empty) {
    std::erase(mgr->groups, grp);
    delete grp;
  }
}

void udp_send_locked(kel_socket *s) {
  while (!s->sendq.empty() && s->writable) {
    kel_socketevent_t *ev = s->sendq.head;
    kel_result_t r =
        udp_send_now(s, &ev->region, &ev->bufferlist, (ev->sev_flags & REQ_VECTORED) != 0,
                     (ev->sev_flags & REQ_HASADDR) ? &ev->address : nullptr,
                     (ev->sev_flags & REQ_PKTINFO) ? &ev->pktinfo : nullptr, false);
    if (r == KEL_R_INPROGRESS) {
      s->writable = false;
      want_writable(s, true);  // no-op unless a failed arming left it off
      return;
    }
    s->sendq.pop();
    if (r == KEL_R_SUCCESS) {
      ev->n = ev->region.length;
      if (ev->sev_flags & REQ_VECTORED) {
        ev->n = 0;
        for (kel_buffer_t *b = ev->bufferlist.head; b != nullptr; b = b->link_next)
          ev->n += kel_buffer_usedlength(b);
      }
    } else {
      count(s, G_SENDERR);
    }
    complete(ev, r);
  }
  note_sendq(s);
  if (s->sendq.empty()) want_writable(s, false);
}

kel_result_t udp_send_now(kel_socket *s, const kel_region_t *region,
                          const kel_bufferlist_t *list, bool vectored,
                          const kel_sockaddr_t *to, const kel_in6_pktinfo_t *pktinfo,
                          bool batch) {
  struct iovec iov[16];
  int niov = 0;
  if (!vectored) {
    iov[0].iov_base = region->base;
    iov[0].iov_len = region->length;
    niov = 1;
  } else {
    for (kel_buffer_t *b = list->head; b != nullptr && niov < 16; b = b->link_next) {
      iov[niov].iov_base = b->base;
      iov[niov].iov_len = kel_buffer_usedlength(b);
      niov++;
    }
  }
  kel_taskmgr_t *tm = batch ? kel__loop_currentmgr() : nullptr;
  if (tm != nullptr) {
    // Batched while more of a burst waits to be answered on this worker;
    // the batch goes out with the answer to the burst's last datagram, or
    // once it holds FLUSHAT answers.  The posted flush covers a burst whose
    // end sends nothing.
    SendBatch &b = tl_batch.get();
    bool burst = s->ahead.load(std::memory_order_relaxed) > 0;
    if (burst || !b.entries.empty()) {
      if (b.tm != tm) {
        INSIST(b.entries.empty());
        b.tm = tm;
        b.worker = static_cast<unsigned int>(kel__loop_current(tm));
      }
      if (b.held.empty() || b.held.back() != s) {
        kel_socket_t *ref = nullptr;
        kel__socket_attach(s, &ref);
        b.held.push_back(ref);
      }
      BatchEntry &e = b.entries.emplace_back(s, to, pktinfo, b.data.size());
      for (int i = 0; i < niov; i++) {
        auto *p = static_cast<unsigned char *>(iov[i].iov_base);
        b.data.insert(b.data.end(), p, p + iov[i].iov_len);
      }
      e.length = static_cast<unsigned int>(b.data.size() - e.offset);
      if (!burst || b.entries.size() >= FLUSHAT) {
        send_batch(b);
      }
      if (!b.posted) {
        b.posted = true;
        kel_event_init(&b.call, sizeof(b.call), 0, nullptr, 0, flush_call, &b, nullptr,
                       nullptr, nullptr);
        kel__loop_post(b.tm, b.worker, &b.call);
      }
      return KEL_R_SUCCESS;
    }
  }
  struct msghdr m {};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(niov);
  if (to != nullptr) {
    m.msg_name = const_cast<sockaddr *>(&to->type.sa);
    m.msg_namelen = to->length;
  }
  unsigned char cbuf[CMSGSIZE];
  if (pktinfo != nullptr && !source_is_bound(s, pktinfo)) {
    std::size_t len = put_pktinfo(s, pktinfo, cbuf, sizeof(cbuf));
    if (len > 0) {
      m.msg_control = cbuf;
      m.msg_controllen = len;
    }
  }
  for (;;) {
    if (sendmsg(s->fd, &m, 0) >= 0) return KEL_R_SUCCESS;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return KEL_R_INPROGRESS;
    return errno_result(err);
  }
}

}  // namespace kel_sock
