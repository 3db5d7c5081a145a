// UDP and TCP dispatches: reading, matching replies to queries, handing
// them out as events.
#include <cstring>
#include <new>

#include "dispatch_p.h"

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/stats.h>
#include <kel/task.h>

#include <dns/acl.h>

namespace dns_disp {
bool disp_valid(const dns_dispatch_t *d) { return d != nullptr && d->magic == DNS_DISPATCH_MAGIC; }
}  // namespace dns_disp

using namespace dns_disp;

namespace {

constexpr kel_statscounter_t kMismatchCounter = 9;
constexpr int kIdTries = 64;
constexpr int kPortTries = 16;
constexpr unsigned int kSharedRecvBuffer = 4u << 20;

bool entry_valid(const dns_dispentry_t *e) {
  return e != nullptr && e->magic == DNS_DISPENTRY_MAGIC;
}
bool is_tcp(const dns_dispatch_t *d) { return (d->attributes & DNS_DISPATCHATTR_TCP) != 0; }
bool is_exclusive(const dns_dispatch_t *d) {
  return (d->attributes & DNS_DISPATCHATTR_EXCLUSIVE) != 0;
}

std::uint32_t key_of(dns_messageid_t id, const kel_sockaddr_t *peer) {
  return static_cast<std::uint32_t>(id) |
         (static_cast<std::uint32_t>(kel_sockaddr_getport(peer)) << 16);
}

// --- freeing ------------------------------------------------------------------

void free_dispatch(dns_dispatch_t *disp) {
  INSIST(disp->irefs == 0 && disp->entries == nullptr);
  if (disp->sock != nullptr) kel__socket_detach(&disp->sock);
  if (disp->tcpmsg.magic != 0) dns_tcpmsg_invalidate(&disp->tcpmsg);
  while (dns_dispatchevent_t *ev = disp->freeevents) {
    disp->freeevents = ev->de_next;
    kel_mem_put(disp->mctx, ev->buffer.base, ev->de_capacity);
    delete ev;
  }
  if (disp->recvbuf != nullptr) kel_mem_put(disp->mctx, disp->recvbuf, disp->buffersize);
  if (disp->task != nullptr) kel__task_detach(&disp->task);
  dns_dispatchmgr_t *mgr = disp->mgr;
  kel_mem_t *mctx = disp->mctx;
  disp->magic = 0;
  delete disp;
  kel_mem_detach(&mctx);
  mgr_release(mgr);
}

bool is_own(const dns_dispentry_t *e) { return e->sock != nullptr; }

// Takes the entry out of the dispatch's list.  Under the dispatch's lock.
void unlink_entry_locked(dns_dispentry_t *e) {
  dns_dispatch_t *disp = e->disp;
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    disp->entries = e->next;
  }
  if (e->next != nullptr) e->next->prev = e->prev;
  INSIST(disp->irefs > 0);
  disp->irefs--;
}

// An entry's socket, read buffer and task, and the entry; out of the list.
void delete_entry(dns_dispentry_t *e) {
  if (e->sock != nullptr) kel__socket_detach(&e->sock);
  if (e->recvbuf != nullptr) kel_mem_put(e->disp->mctx, e->recvbuf, e->disp->buffersize);
  kel__task_detach(&e->task);
  e->magic = 0;
  delete e;
}

// Takes the entry out of the dispatch's list and frees it.  Under the
// dispatch's lock.
void free_entry_locked(dns_dispentry_t *e) {
  unlink_entry_locked(e);
  delete_entry(e);
}

// Frees a shared dispatch's entry when nothing refers to it any more.
// Under the dispatch's lock.
void maybe_free_entry_locked(dns_dispentry_t *e) {
  if (!e->removed || e->refs > 0 || e->recv_pending) return;
  free_entry_locked(e);
}

// Whether this caller is the one to free an exclusive entry (removed,
// its events back, its read over).  Under the entry's lock.
bool claim_own_entry_locked(dns_dispentry_t *e) {
  if (!e->removed || e->refs > 0 || e->recv_pending || e->freeing) return false;
  e->freeing = true;
  return true;
}

// Frees a claimed exclusive entry.  Only the dispatch's list still leads
// to it, and whoever walks the list holds the dispatch's lock while they
// hold the entry's; for a claimed entry they touch neither its socket nor
// its task (it is removed and reads nothing), so those go before the
// dispatch's lock is taken: every worker's queries join and leave that
// one list, and a socket's close held under it made them queue.  The
// socket and task pointers are let go through copies, as the walkers
// still tell an exclusive entry by its socket pointer.
void free_own_entry(dns_dispentry_t *e) {
  dns_dispatch_t *disp = e->disp;
  kel_socket_t *sock = e->sock;
  kel__socket_detach(&sock);
  if (e->recvbuf != nullptr) kel_mem_put(disp->mctx, e->recvbuf, disp->buffersize);
  e->recvbuf = nullptr;
  kel_task_t *task = e->task;
  kel__task_detach(&task);
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    unlink_entry_locked(e);
    last = disp->irefs == 0;
  }
  e->magic = 0;
  delete e;
  if (last) free_dispatch(disp);
}

// --- events ------------------------------------------------------------------------

// Every reply event passes here on the entry's task, so an entry removed
// meanwhile never sees it (its caller may be gone).
void deliver(kel_task_t *task, kel_event_t *ev) {
  auto *e = static_cast<dns_dispentry_t *>(ev->ev_destroy_arg);
  dns_dispatch_t *disp = e->disp;
  bool live;
  {
    std::lock_guard<std::mutex> l(is_own(e) ? e->lock : disp->lock);
    live = !e->removed;
  }
  if (!live) {
    kel_event_free(&ev);
    return;
  }
  e->action(task, ev);
}

// The destroy callback of every dispatch event: back to the pool.
kel_result_t start_entry_read_locked(dns_dispentry_t *e);
void send_ctl_locked(dns_dispentry_t *e, kel_result_t result);

bool reading_on(const dns_dispentry_t *e) {
  return !e->removed && !e->disp->canceled && !e->disp->shutting_down;
}

// An exclusive entry's event back: with its reply's, the buffer is free
// for the next read (a forgery with a guessed id may have come first).
void release_own_event(dns_dispentry_t *e, dns_dispatchevent_t *de) {
  bool done;
  {
    std::lock_guard<std::mutex> l(e->lock);
    if (de == &e->reply) {
      e->reply_out = false;
      if (reading_on(e)) {
        kel_result_t r = start_entry_read_locked(e);
        if (r != KEL_R_SUCCESS && r != KEL_R_CANCELED) send_ctl_locked(e, r);
      }
    }
    INSIST(e->refs > 0);
    e->refs--;
    done = claim_own_entry_locked(e);
  }
  if (done) free_own_entry(e);
}

void release_event(kel_event_t *ev) {
  auto *de = static_cast<dns_dispatchevent_t *>(ev);
  auto *e = static_cast<dns_dispentry_t *>(ev->ev_destroy_arg);
  dns_dispatch_t *disp = de->de_disp;
  if (is_own(e)) {
    release_own_event(e, de);
    return;
  }
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    if (de != &e->ctl) {
      de->de_next = disp->freeevents;
      disp->freeevents = de;
    }
    INSIST(e->refs > 0);
    e->refs--;
    maybe_free_entry_locked(e);
    last = disp->irefs == 0;
  }
  if (last) free_dispatch(disp);
}

void send_locked(dns_dispentry_t *e, dns_dispatchevent_t *de) {
  kel_event_init(de, sizeof(dns_dispatchevent_t), 0, nullptr, DNS_EVENT_DISPATCH, deliver,
                 e->arg, e->disp, release_event, e);
  de->de_disp = e->disp;
  de->id = e->id;
  e->refs++;
  kel_event_t *ev = de;
  kel__task_send(e->task, &ev);
}

// The entry's one message-less event.
void send_ctl_locked(dns_dispentry_t *e, kel_result_t result) {
  if (e->ctl_used || e->removed) return;
  e->ctl_used = true;
  dns_dispatchevent_t *de = &e->ctl;
  de->result = result;
  de->addr = e->peer;
  de->attributes = 0;
  de->de_capacity = 0;
  kel_buffer_init(&de->buffer, nullptr, 0);
  send_locked(e, de);
}

dns_dispatchevent_t *get_event_locked(dns_dispatch_t *disp) {
  if (dns_dispatchevent_t *de = disp->freeevents) {
    disp->freeevents = de->de_next;
    return de;
  }
  if (disp->nevents >= disp->maxbuffers) return nullptr;
  auto *de = new dns_dispatchevent_t{};
  de->de_capacity = disp->buffersize;
  de->buffer.base = kel_mem_get(disp->mctx, disp->buffersize);
  disp->nevents++;
  return de;
}

void count_mismatch(dns_dispatch_t *disp) {
  if (disp->mgr->stats != nullptr) kel_stats_increment(disp->mgr->stats, kMismatchCounter);
}

// Whether a datagram or TCP message can be a reply at all (its size, the
// QR bit, a sender not blackholed); its id.
bool reply_like(dns_dispatch_t *disp, const unsigned char *data, unsigned int n,
                const kel_sockaddr_t *from, dns_messageid_t *id) {
  if (n < 12 || n > disp->buffersize) return false;
  if ((data[2] & 0x80) == 0) return false;  // a query, not a reply
  *id = static_cast<dns_messageid_t>((data[0] << 8) | data[1]);

  if (dns_acl_t *bh = mgr_blackhole(disp->mgr)) {
    kel_netaddr_t na;
    int match = 0;
    bool drop = kel_netaddr_fromsockaddr(&na, from) == KEL_R_SUCCESS &&
                dns_acl_match(&na, nullptr, bh, nullptr, &match, nullptr) == KEL_R_SUCCESS &&
                match > 0;
    dns_acl_detach(&bh);
    if (drop) return false;
  }
  return true;
}

// One datagram or TCP message for a shared dispatch.  Under the lock.
void process_locked(dns_dispatch_t *disp, const unsigned char *data, unsigned int n,
                    const kel_sockaddr_t *from, std::uint32_t attributes,
                    const kel_in6_pktinfo_t *pktinfo, const kel_time_t *timestamp) {
  dns_messageid_t id;
  if (!reply_like(disp, data, n, from, &id)) return;
  dns_dispentry_t *e = nullptr;
  auto range = disp->table.equal_range(key_of(id, from));
  for (auto it = range.first; it != range.second; ++it) {
    if (kel_sockaddr_equal(&it->second->peer, from)) {
      e = it->second;
      break;
    }
  }
  if (e == nullptr || e->removed) {
    count_mismatch(disp);
    return;
  }
  dns_dispatchevent_t *de = get_event_locked(disp);
  if (de == nullptr) return;  // every buffer is out: drop, as the network might
  de->result = KEL_R_SUCCESS;
  de->addr = *from;
  de->attributes = attributes;
  if (pktinfo != nullptr) de->pktinfo = *pktinfo;
  if (timestamp != nullptr) de->timestamp = *timestamp;
  kel_buffer_init(&de->buffer, de->buffer.base, de->de_capacity);
  std::memcpy(de->buffer.base, data, n);
  kel_buffer_add(&de->buffer, n);
  send_locked(e, de);
}

// A datagram on an exclusive query's own socket, in its read buffer:
// handed over in place when it comes from the server asked with the id
// asked.  Under the entry's lock.
bool own_reply_locked(dns_dispentry_t *e, const kel_socketevent_t *sev) {
  dns_dispatch_t *disp = e->disp;
  dns_messageid_t id;
  if (!reply_like(disp, e->recvbuf, sev->n, &sev->address, &id)) return false;
  if (id != e->id || !kel_sockaddr_equal(&e->peer, &sev->address)) {
    count_mismatch(disp);
    return false;
  }
  dns_dispatchevent_t *de = &e->reply;
  de->result = KEL_R_SUCCESS;
  de->addr = sev->address;
  de->attributes = sev->attributes;
  de->pktinfo = sev->pktinfo;
  de->timestamp = sev->timestamp;
  de->de_capacity = 0;  // not the pool's
  kel_buffer_init(&de->buffer, e->recvbuf, disp->buffersize);
  kel_buffer_add(&de->buffer, sev->n);
  e->reply_out = true;
  send_locked(e, de);
  return true;
}

// --- reading ---------------------------------------------------------------------

bool can_read_locked(const dns_dispatch_t *disp) {
  return disp->sock != nullptr && !is_tcp(disp) && !is_exclusive(disp) &&
         (disp->attributes & DNS_DISPATCHATTR_NOLISTEN) == 0 && !disp->shutting_down &&
         !disp->canceled;
}

void udp_recv_done(kel_task_t *task, kel_event_t *ev);
void entry_recv_done(kel_task_t *task, kel_event_t *ev);
void tcp_recv_done(kel_task_t *task, kel_event_t *ev);

kel_result_t post_recv(kel_socket_t *sock, kel_task_t *task, kel_socketevent_t *sev,
                       unsigned char *buf, unsigned int len, kel_taskaction_t action,
                       void *arg) {
  *sev = kel_socketevent_t{};
  kel_event_init(sev, sizeof(kel_socketevent_t), 0, nullptr, KEL_SOCKEVENT_RECVDONE, action,
                 arg, arg, nullptr, nullptr);
  kel_region_t r = {buf, len};
  return kel__socket_recv2(sock, &r, 1, task, sev, 0);
}

void start_read_locked(dns_dispatch_t *disp) {
  if (disp->recv_pending || !can_read_locked(disp)) return;
  if (post_recv(disp->sock, disp->task, &disp->recvev, disp->recvbuf, disp->buffersize,
                udp_recv_done, disp) == KEL_R_SUCCESS) {
    disp->recv_pending = true;
    disp->irefs++;
  }
}

void stop_reads_locked(dns_dispatch_t *disp) {
  if (disp->recv_pending) {
    if (is_tcp(disp)) {
      dns_tcpmsg_cancelread(&disp->tcpmsg);
    } else {
      kel__socket_cancel(disp->sock, disp->task, KEL_SOCKCANCEL_RECV);
    }
  }
}

void udp_recv_done(kel_task_t *, kel_event_t *ev) {
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
  auto *sev = static_cast<kel_socketevent_t *>(ev);
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    disp->recv_pending = false;
    disp->irefs--;
    if (sev->result == KEL_R_SUCCESS && (sev->attributes & KEL_SOCKEVENTATTR_TRUNC) == 0)
      process_locked(disp, disp->recvbuf, sev->n, &sev->address, sev->attributes,
                     &sev->pktinfo, &sev->timestamp);
    // A hard error ends reading (the socket layer retries the soft ones);
    // a cancel from a no-listen change may be followed by a new read.
    if (sev->result == KEL_R_SUCCESS || sev->result == KEL_R_CANCELED) start_read_locked(disp);
    last = disp->irefs == 0;
  }
  if (last) free_dispatch(disp);
}

// An exclusive query's socket is read on the task the answer goes to: its
// worker serves the socket, and the reply is taken and handed over there
// (on the dispatch's one task every query's reply of every worker would
// queue behind one another, and behind the dispatch's lock).
kel_result_t start_entry_read_locked(dns_dispentry_t *e) {
  dns_dispatch_t *disp = e->disp;
  kel_result_t r = post_recv(e->sock, e->task, &e->recvev, e->recvbuf, disp->buffersize,
                             entry_recv_done, e);
  if (r == KEL_R_SUCCESS) e->recv_pending = true;
  return r;
}

void entry_recv_done(kel_task_t *, kel_event_t *ev) {
  auto *e = static_cast<dns_dispentry_t *>(ev->ev_arg);
  auto *sev = static_cast<kel_socketevent_t *>(ev);
  bool done;
  {
    std::lock_guard<std::mutex> l(e->lock);
    e->recv_pending = false;
    if (reading_on(e)) {
      kel_result_t r = sev->result;
      if (r == KEL_R_SUCCESS) {
        bool handed = (sev->attributes & KEL_SOCKEVENTATTR_TRUNC) == 0 && own_reply_locked(e, sev);
        // Handed over: the next read starts when the buffer is back.
        if (!handed) r = start_entry_read_locked(e);
      }
      if (r != KEL_R_SUCCESS && r != KEL_R_CANCELED) send_ctl_locked(e, r);
    }
    done = claim_own_entry_locked(e);
  }
  if (done) free_own_entry(e);
}

void tcp_recv_done(kel_task_t *task, kel_event_t *ev) {
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    disp->recv_pending = false;
    disp->irefs--;
    kel_result_t r = disp->tcpmsg.result;
    if (r == KEL_R_SUCCESS && !disp->canceled && !disp->shutting_down) {
      process_locked(disp, static_cast<unsigned char *>(disp->tcpmsg.buffer.base),
                     disp->tcpmsg.buffer.used, &disp->peer, 0, nullptr, nullptr);
      r = dns_tcpmsg_readmessage(&disp->tcpmsg, task, tcp_recv_done, disp);
      if (r == KEL_R_SUCCESS) {
        disp->recv_pending = true;
        disp->irefs++;
      }
    }
    if (r != KEL_R_SUCCESS) {
      // The stream is over: every query waiting on it learns why.
      disp->tcp_end = disp->canceled ? KEL_R_CANCELED : r;
      for (dns_dispentry_t *e = disp->entries; e != nullptr; e = e->next)
        send_ctl_locked(e, disp->tcp_end);
    }
    last = disp->irefs == 0;
  }
  if (last) free_dispatch(disp);
}

// --- creating ------------------------------------------------------------------

dns_dispatch_t *new_dispatch(dns_dispatchmgr_t *mgr, kel_taskmgr_t *taskmgr,
                             unsigned int buffersize, unsigned int maxbuffers,
                             unsigned int maxrequests, unsigned int buckets,
                             unsigned int attributes, kel_result_t *result) {
  auto *disp = new dns_dispatch_t;
  disp->mgr = mgr;
  kel_mem_attach(mgr->mctx, &disp->mctx);
  disp->attributes = attributes;
  disp->buffersize = buffersize;
  disp->maxbuffers = maxbuffers;
  disp->maxrequests = maxrequests;
  disp->table.reserve(std::min(buckets, maxrequests));
  disp->external = 1;
  disp->irefs = 1;
  {
    std::lock_guard<std::mutex> l(mgr->lock);
    mgr->ndispatches++;
  }
  *result = kel__task_create(taskmgr, 0, &disp->task);
  if (*result != KEL_R_SUCCESS) {
    disp->irefs = 0;
    free_dispatch(disp);
    return nullptr;
  }
  kel__task_setname(disp->task, "dispatch", disp);
  return disp;
}

void check_sizes(unsigned int buffersize, unsigned int maxbuffers, unsigned int maxrequests,
                 unsigned int buckets, unsigned int increment) {
  REQUIRE(buffersize >= 512 && buffersize <= 65535);
  REQUIRE(maxbuffers >= 1);
  REQUIRE(maxrequests >= 1);
  REQUIRE(buckets >= 1 && increment >= 1);
}

kel_result_t open_udp(kel_socketmgr_t *sockmgr, const kel_sockaddr_t *addr, unsigned int options,
                      kel_socket_t **sockp) {
  kel_socket_t *sock = nullptr;
  kel_result_t r = kel__socket_create(sockmgr, kel_sockaddr_pf(addr), kel_sockettype_udp, &sock);
  if (r != KEL_R_SUCCESS) return r;
  if (kel_sockaddr_pf(addr) == PF_INET6) kel__socket_ipv6only(sock, true);
  r = kel__socket_bind(sock, addr, options);
  if (r != KEL_R_SUCCESS) {
    kel__socket_detach(&sock);
    return r;
  }
  *sockp = sock;
  return KEL_R_SUCCESS;
}

kel_result_t make_udp(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr, kel_taskmgr_t *taskmgr,
                      const kel_sockaddr_t *localaddr, unsigned int buffersize,
                      unsigned int maxbuffers, unsigned int maxrequests, unsigned int buckets,
                      unsigned int attributes, dns_dispatch_t **dispp) {
  kel_result_t result;
  dns_dispatch_t *disp = new_dispatch(mgr, taskmgr, buffersize, maxbuffers, maxrequests,
                                      buckets, attributes, &result);
  if (disp == nullptr) return result;
  disp->sockmgr = sockmgr;
  disp->local = *localaddr;
  // A fixed port is bound shareable, so duplicates can join it.
  unsigned int options = KEL_SOCKET_PKTINFO;
  if (kel_sockaddr_getport(localaddr) != 0) options |= KEL_SOCKET_REUSEPORT;
  kel_socket_t *sock = nullptr;
  result = open_udp(sockmgr, localaddr, options, &sock);
  if (result == KEL_R_SUCCESS) {
    // A shared socket takes bursts from many peers at once (clients of a
    // server, replies of many queries on one port): the default buffer
    // overflows long before the workers are busy.  An exclusive query's
    // own socket waits for one reply and keeps the default.
    kel__socket_setrecvbuffer(sock, kSharedRecvBuffer);
    result = kel__socket_getsockname(sock, &disp->bound);
  }
  if (result != KEL_R_SUCCESS) {
    if (sock != nullptr) kel__socket_detach(&sock);
    disp->irefs = 0;
    free_dispatch(disp);
    return result;
  }
  if ((attributes & DNS_DISPATCHATTR_EXCLUSIVE) != 0) {
    // Queries get sockets of their own; this one only proved the address.
    kel__socket_detach(&sock);
  } else {
    disp->sock = sock;
    kel__socket_setname(sock, "dispatcher", disp);
    disp->recvbuf = static_cast<unsigned char *>(kel_mem_get(disp->mctx, buffersize));
    std::lock_guard<std::mutex> l(disp->lock);
    start_read_locked(disp);
  }
  *dispp = disp;
  return KEL_R_SUCCESS;
}

unsigned int family_attr(const kel_sockaddr_t *a) {
  return kel_sockaddr_pf(a) == PF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4;
}

// An existing dispatch getudp may hand out again, attached; when there
// is none, `add` (if given) becomes one.
bool find_shared(dns_dispatchmgr_t *mgr, const kel_sockaddr_t *localaddr,
                 unsigned int attributes, unsigned int mask, dns_dispatch_t **dispp,
                 dns_dispatch_t *add = nullptr) {
  const unsigned int same = mask | DNS_DISPATCHATTR_EXCLUSIVE;
  std::lock_guard<std::mutex> l(mgr->lock);
  for (dns_dispatch_t *d : mgr->shared) {
    if (d->external == 0 || !kel_sockaddr_equal(&d->local, localaddr)) continue;
    std::lock_guard<std::mutex> dl(d->lock);
    if (d->shutting_down || d->canceled || ((d->attributes ^ attributes) & same) != 0) continue;
    // A listener joining a query dispatch: its clients read from now on.
    if ((attributes & DNS_DISPATCHATTR_NOLISTEN) != 0 &&
        (d->attributes & DNS_DISPATCHATTR_NOLISTEN) == 0) {
      d->attributes |= DNS_DISPATCHATTR_NOLISTEN;
      stop_reads_locked(d);
    }
    d->external++;
    *dispp = d;
    return true;
  }
  if (add != nullptr) mgr->shared.push_back(add);
  return false;
}

kel_result_t getudp(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr, kel_taskmgr_t *taskmgr,
                    const kel_sockaddr_t *localaddr, unsigned int buffersize,
                    unsigned int maxbuffers, unsigned int maxrequests, unsigned int buckets,
                    unsigned int increment, unsigned int attributes, unsigned int mask,
                    dns_dispatch_t **dispp, dns_dispatch_t *dup) {
  REQUIRE(mgr_valid(mgr) && sockmgr != nullptr && taskmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  check_sizes(buffersize, maxbuffers, maxrequests, buckets, increment);
  REQUIRE((attributes & DNS_DISPATCHATTR_UDP) != 0 && (attributes & DNS_DISPATCHATTR_TCP) == 0);
  int pf = kel_sockaddr_pf(localaddr);
  if (pf != PF_INET && pf != PF_INET6) return KEL_R_FAMILYNOSUPPORT;
  if ((attributes & (DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_IPV6)) != family_attr(localaddr))
    return KEL_R_FAMILYMISMATCH;

  if (dup != nullptr) {
    REQUIRE(disp_valid(dup) && dup->sock != nullptr);
    dns_dispatch_t *disp = nullptr;
    kel_result_t r = make_udp(mgr, sockmgr, taskmgr, &dup->bound, buffersize, maxbuffers,
                              maxrequests, buckets, attributes | DNS_DISPATCHATTR_PRIVATE,
                              &disp);
    if (r != KEL_R_SUCCESS) return r;
    disp->local = dup->local;
    *dispp = disp;
    return KEL_R_SUCCESS;
  }

  bool shareable = (attributes & DNS_DISPATCHATTR_PRIVATE) == 0;
  if (shareable && find_shared(mgr, localaddr, attributes, mask, dispp)) return KEL_R_SUCCESS;
  dns_dispatch_t *disp = nullptr;
  kel_result_t r = make_udp(mgr, sockmgr, taskmgr, localaddr, buffersize, maxbuffers,
                            maxrequests, buckets, attributes, &disp);
  if (r != KEL_R_SUCCESS) return r;
  if (shareable) {
    // Made without the manager's lock (freeing takes it): another caller
    // may have made the same one meanwhile, and that one wins.
    dns_dispatch_t *twin = nullptr;
    if (find_shared(mgr, localaddr, attributes, mask, &twin, disp)) {
      dns_dispatch_detach(&disp);
      disp = twin;
    }
  }
  *dispp = disp;
  return KEL_R_SUCCESS;
}

}  // namespace

// --- public ----------------------------------------------------------------------

kel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr,
                                 kel_taskmgr_t *taskmgr, const kel_sockaddr_t *localaddr,
                                 unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets,
                                 unsigned int increment, unsigned int attributes,
                                 unsigned int mask, dns_dispatch_t **dispp) {
  return getudp(mgr, sockmgr, taskmgr, localaddr, buffersize, maxbuffers, maxrequests, buckets,
                increment, attributes, mask, dispp, nullptr);
}

kel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr,
                                     kel_taskmgr_t *taskmgr, const kel_sockaddr_t *localaddr,
                                     unsigned int buffersize, unsigned int maxbuffers,
                                     unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes,
                                     unsigned int mask, dns_dispatch_t **dispp,
                                     dns_dispatch_t *dup) {
  return getudp(mgr, sockmgr, taskmgr, localaddr, buffersize, maxbuffers, maxrequests, buckets,
                increment, attributes, mask, dispp, dup);
}

kel_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, kel_socket_t *sock,
                                    kel_taskmgr_t *taskmgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment,
                                    unsigned int attributes, dns_dispatch_t **dispp) {
  REQUIRE(mgr_valid(mgr) && sock != nullptr && taskmgr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  check_sizes(buffersize, maxbuffers, maxrequests, buckets, increment);
  kel_sockaddr_t peer, local;
  kel_result_t r = kel__socket_getpeername(sock, &peer);
  if (r != KEL_R_SUCCESS) return r;
  r = kel__socket_getsockname(sock, &local);
  if (r != KEL_R_SUCCESS) return r;
  attributes &= ~(DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_EXCLUSIVE | DNS_DISPATCHATTR_IPV4 |
                  DNS_DISPATCHATTR_IPV6);
  attributes |= DNS_DISPATCHATTR_TCP | DNS_DISPATCHATTR_CONNECTED | DNS_DISPATCHATTR_PRIVATE |
                family_attr(&local);
  dns_dispatch_t *disp =
      new_dispatch(mgr, taskmgr, buffersize, maxbuffers, maxrequests, buckets, attributes, &r);
  if (disp == nullptr) return r;
  kel__socket_attach(sock, &disp->sock);
  disp->local = disp->bound = local;
  disp->peer = peer;
  dns_tcpmsg_init(disp->mctx, disp->sock, &disp->tcpmsg);
  dns_tcpmsg_setmaxsize(&disp->tcpmsg, buffersize);
  {
    std::lock_guard<std::mutex> l(disp->lock);
    r = dns_tcpmsg_readmessage(&disp->tcpmsg, disp->task, tcp_recv_done, disp);
    if (r == KEL_R_SUCCESS) {
      disp->recv_pending = true;
      disp->irefs++;
    } else {
      disp->tcp_end = r;
    }
  }
  *dispp = disp;
  return KEL_R_SUCCESS;
}

void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp) {
  REQUIRE(disp_valid(disp) && dispp != nullptr && *dispp == nullptr);
  std::lock_guard<std::mutex> l(disp->mgr->lock);
  REQUIRE(disp->external > 0);
  disp->external++;
  *dispp = disp;
}

void dns_dispatch_detach(dns_dispatch_t **dispp) {
  REQUIRE(dispp != nullptr && disp_valid(*dispp));
  dns_dispatch_t *disp = *dispp;
  *dispp = nullptr;
  dns_dispatchmgr_t *mgr = disp->mgr;
  {
    std::lock_guard<std::mutex> l(mgr->lock);
    INSIST(disp->external > 0);
    if (--disp->external > 0) return;
    std::erase(mgr->shared, disp);
  }
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    disp->shutting_down = true;
    stop_reads_locked(disp);
    for (dns_dispentry_t *e = disp->entries; e != nullptr; e = e->next) {
      if (!is_own(e)) continue;
      std::lock_guard<std::mutex> el(e->lock);
      if (e->recv_pending) kel__socket_cancel(e->sock, e->task, KEL_SOCKCANCEL_RECV);
    }
    disp->irefs--;
    last = disp->irefs == 0;
  }
  if (last) free_dispatch(disp);
}

void dns_dispatch_cancel(dns_dispatch_t *disp) {
  REQUIRE(disp_valid(disp));
  std::lock_guard<std::mutex> l(disp->lock);
  if (disp->canceled) return;
  disp->canceled = true;
  for (dns_dispentry_t *e = disp->entries; e != nullptr; e = e->next) {
    if (!is_own(e)) {
      send_ctl_locked(e, KEL_R_CANCELED);
      continue;
    }
    std::lock_guard<std::mutex> el(e->lock);
    send_ctl_locked(e, KEL_R_CANCELED);
    if (e->recv_pending) kel__socket_cancel(e->sock, e->task, KEL_SOCKCANCEL_RECV);
  }
  stop_reads_locked(disp);
}

kel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp) {
  REQUIRE(disp_valid(disp));
  return disp->sock;
}

kel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, kel_sockaddr_t *addrp) {
  REQUIRE(disp_valid(disp) && addrp != nullptr);
  *addrp = is_exclusive(disp) ? disp->local : disp->bound;
  return KEL_R_SUCCESS;
}

unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp) {
  REQUIRE(disp_valid(disp));
  std::lock_guard<std::mutex> l(disp->lock);
  return disp->attributes;
}

void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask) {
  REQUIRE(disp_valid(disp));
  REQUIRE((mask & ~(DNS_DISPATCHATTR_NOLISTEN | DNS_DISPATCHATTR_MAKEQUERY)) == 0);
  std::lock_guard<std::mutex> l(disp->lock);
  disp->attributes = (disp->attributes & ~mask) | (attributes & mask);
  if ((disp->attributes & DNS_DISPATCHATTR_NOLISTEN) != 0) {
    if (!is_tcp(disp)) stop_reads_locked(disp);
  } else {
    start_read_locked(disp);
  }
}

void dns_dispatch_importrecv(dns_dispatch_t *disp, kel_event_t *event) {
  REQUIRE(disp_valid(disp) && event != nullptr);
  REQUIRE(event->ev_type == KEL_SOCKEVENT_RECVDONE);
  auto *sev = static_cast<kel_socketevent_t *>(event);
  if (sev->result != KEL_R_SUCCESS || sev->region.base == nullptr) return;
  if ((sev->attributes & KEL_SOCKEVENTATTR_TRUNC) != 0) return;
  std::lock_guard<std::mutex> l(disp->lock);
  if (disp->shutting_down || disp->canceled) return;
  process_locked(disp, sev->region.base, sev->n, &sev->address, sev->attributes,
                 &sev->pktinfo, &sev->timestamp);
}

kel_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, const kel_sockaddr_t *dest,
                                      kel_task_t *task, kel_taskaction_t action, void *arg,
                                      dns_messageid_t *idp, dns_dispentry_t **resp,
                                      kel_socketmgr_t *sockmgr) {
  REQUIRE(disp_valid(disp) && dest != nullptr && task != nullptr && action != nullptr);
  REQUIRE(idp != nullptr && resp != nullptr && *resp == nullptr);

  // An exclusive query's own socket, made before taking the dispatch's
  // lock (the port draw takes the manager's).
  kel_socket_t *sock = nullptr;
  if (is_exclusive(disp)) {
    if (sockmgr == nullptr) sockmgr = disp->sockmgr;
    kel_result_t r = KEL_R_NOMORE;
    for (int i = 0; i < kPortTries; i++) {
      in_port_t port = mgr_randomport(disp->mgr, kel_sockaddr_pf(&disp->local));
      if (port == 0) return KEL_R_NOMORE;
      kel_sockaddr_t addr = disp->local;
      kel_sockaddr_setport(&addr, port);
      r = open_udp(sockmgr, &addr, KEL_SOCKET_PKTINFO, &sock);
      if (r != KEL_R_ADDRINUSE && r != KEL_R_NOPERM) break;
    }
    if (r != KEL_R_SUCCESS) return r;
    kel__socket_setname(sock, "dispatcher", disp);
  }

  // The entry is made before the lock too: every worker's queries join
  // this one dispatch.
  auto *e = new dns_dispentry_t;
  e->disp = disp;
  e->peer = *dest;
  kel__task_attach(task, &e->task);
  e->action = action;
  e->arg = arg;
  if (sock != nullptr) {
    e->sock = sock;
    e->recvbuf = static_cast<unsigned char *>(kel_mem_get(disp->mctx, disp->buffersize));
  }

  std::unique_lock<std::mutex> l(disp->lock);
  kel_result_t fail = KEL_R_SUCCESS;
  if (disp->shutting_down || disp->canceled) {
    fail = KEL_R_SHUTTINGDOWN;
  } else if (is_tcp(disp) && disp->tcp_end != KEL_R_SUCCESS) {
    fail = disp->tcp_end;
  } else if (disp->nrequests >= disp->maxrequests) {
    fail = KEL_R_QUOTA;
  }
  dns_messageid_t id = 0;
  if (fail == KEL_R_SUCCESS) {
    fail = KEL_R_NOMORE;
    for (int i = 0; i < kIdTries; i++) {
      std::uint32_t rnd;
      kel_random_get(&rnd);
      id = static_cast<dns_messageid_t>(rnd & 0xffff);
      if (sock != nullptr) {
        fail = KEL_R_SUCCESS;
        break;
      }
      bool taken = false;
      auto range = disp->table.equal_range(key_of(id, dest));
      for (auto it = range.first; it != range.second; ++it)
        if (kel_sockaddr_equal(&it->second->peer, dest)) taken = true;
      if (!taken) {
        fail = KEL_R_SUCCESS;
        break;
      }
    }
  }
  if (fail != KEL_R_SUCCESS) {
    l.unlock();
    delete_entry(e);
    return fail;
  }

  e->id = id;
  e->next = disp->entries;
  if (e->next != nullptr) e->next->prev = e;
  disp->entries = e;
  disp->irefs++;
  disp->nrequests++;
  if (sock != nullptr) {
    l.unlock();
    // From here on under the entry's own lock.  A cancel that came
    // meanwhile has told the entry already; it reads no more.
    bool done = false;
    kel_result_t r = KEL_R_SUCCESS;
    {
      std::lock_guard<std::mutex> el(e->lock);
      if (reading_on(e)) r = start_entry_read_locked(e);
      if (r != KEL_R_SUCCESS) {
        disp->nrequests--;
        e->removed = true;
        done = claim_own_entry_locked(e);
      }
    }
    if (r != KEL_R_SUCCESS) {
      if (done) free_own_entry(e);
      return r;
    }
  } else {
    disp->table.emplace(key_of(id, dest), e);
    e->intable = true;
  }
  *idp = id;
  *resp = e;
  return KEL_R_SUCCESS;
}

void dns_dispatch_removeresponse(dns_dispentry_t **resp, dns_dispatchevent_t **sockevent) {
  REQUIRE(resp != nullptr && entry_valid(*resp));
  dns_dispentry_t *e = *resp;
  *resp = nullptr;
  if (sockevent != nullptr && *sockevent != nullptr) {
    kel_event_t *ev = *sockevent;
    *sockevent = nullptr;
    kel_event_free(&ev);
  }
  dns_dispatch_t *disp = e->disp;
  if (is_own(e)) {
    bool done;
    {
      std::lock_guard<std::mutex> el(e->lock);
      INSIST(!e->removed);
      // Before the entry can be freed elsewhere (the dispatch may go with it).
      disp->nrequests--;
      e->removed = true;
      if (e->recv_pending) kel__socket_cancel(e->sock, e->task, KEL_SOCKCANCEL_RECV);
      done = claim_own_entry_locked(e);
    }
    if (done) free_own_entry(e);
    return;
  }
  bool last;
  {
    std::lock_guard<std::mutex> l(disp->lock);
    INSIST(!e->removed);
    e->removed = true;
    disp->nrequests--;
    if (e->intable) {
      auto range = disp->table.equal_range(key_of(e->id, &e->peer));
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == e) {
          disp->table.erase(it);
          break;
        }
      }
      e->intable = false;
    }
    if (e->recv_pending) kel__socket_cancel(e->sock, e->task, KEL_SOCKCANCEL_RECV);
    maybe_free_entry_locked(e);
    last = disp->irefs == 0;
  }
  if (last) free_dispatch(disp);
}

kel_result_t dns_dispatch_getnext(dns_dispentry_t *resp, dns_dispatchevent_t **sockevent) {
  REQUIRE(entry_valid(resp) && sockevent != nullptr && *sockevent != nullptr);
  kel_event_t *ev = *sockevent;
  *sockevent = nullptr;
  kel_event_free(&ev);
  return KEL_R_SUCCESS;
}

kel_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp) {
  REQUIRE(entry_valid(resp));
  return resp->sock != nullptr ? resp->sock : resp->disp->sock;
}
