// Requests: one query, its retries and its reply.  UDP goes through a
// dispatch (which picks the id and, when exclusive, the source port);
// TCP uses a connection of the request's own, read with a tcpmsg.
//
// Every handler of a request runs on the caller's task; cancel, destroy
// and the manager's shutdown may come from elsewhere and are carried to
// the task by an event.  The state is under the request's lock.  The request is freed once the caller destroyed it and
// no socket operation of it is outstanding.
#include <dns/request.h>

#include "request_p.h"

#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/time.h>
#include <kel/interval.h>
#include <kel/timer.h>

#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/tcpmsg.h>
#include <dns/tsig.h>

namespace {

constexpr std::uint32_t kMgrMagic = KEL_MAGIC('R', 'q', 'M', 'g');
constexpr std::uint32_t kReqMagic = KEL_MAGIC('R', 'q', 's', 't');
constexpr unsigned int kDefaultTimeout = 30;
constexpr unsigned int kUdpMax = 512;  // larger queries go over TCP
// The live requests are kept in several lists, each with its own lock:
// every request joins one and leaves it, and with one list the workers
// making queries all queued on its lock.
constexpr unsigned int kStripes = 16;

}  // namespace

struct dns_requeststripe {
  std::mutex lock;
  dns_request *requests = nullptr;
};

struct dns_requestmgr {
  std::uint32_t magic = kMgrMagic;
  kel_mem_t *mctx = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_socketmgr_t *socketmgr = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr, *disp6 = nullptr;
  std::atomic<unsigned int> refs{1};  // callers' and one per request
  // Set before the lists are walked at shutdown; a request joins a list
  // only after reading it false under that list's lock.
  std::atomic<bool> shutting_down{false};
  dns_requeststripe stripes[kStripes];
};

struct dns_request {
  std::uint32_t magic = kReqMagic;
  dns_requestmgr_t *mgr = nullptr;
  kel_mem_t *mctx = nullptr;
  dns_request *prev = nullptr, *next = nullptr;  // in the manager's list
  dns_requeststripe *stripe = nullptr;           // which one
  std::mutex lock;
  unsigned int refs = 1;  // the caller's, plus each socket operation out
  bool done = false;      // the completion was sent
  bool destroyed = false;

  kel_task_t *task = nullptr;
  dns_requestevent_t *event = nullptr;  // made up front: completing never fails
  kel_sockaddr_t dest{};
  dns_messageid_t id = 0;
  bool tcp = false;
  bool checkquestion = false;

  std::vector<unsigned char> query;  // two length bytes, then the message
  kel_buffer_t *answer = nullptr;
  dns_tsigkey_t *tsigkey = nullptr;
  kel_buffer_t *querytsig = nullptr;

  // UDP.
  dns_dispatch_t *disp = nullptr;
  // `disp` is the manager's own (which the manager, and so the request,
  // holds for the request's life) rather than one attached for it.
  bool disp_borrowed = false;
  dns_dispentry_t *resp = nullptr;
  unsigned int udptimeout_ms = 0, udpretries = 0;
  // TCP.
  kel_socket_t *sock = nullptr;
  dns_tcpmsg_t tcpmsg{};
  bool tcpmsg_valid = false;

  kel_timer_t *timer = nullptr;
  kel_time_t deadline{};
  // Cancels from any thread are carried to the task by this event, so
  // the dispatch entry is only ever removed there.
  kel_event_t ctl{};
  bool ctl_posted = false;
};

namespace {

bool mgr_valid(const dns_requestmgr_t *m) { return m != nullptr && m->magic == kMgrMagic; }
bool req_valid(const dns_request_t *r) { return r != nullptr && r->magic == kReqMagic; }

void mgr_free(dns_requestmgr_t *mgr) {
  if (mgr->disp4 != nullptr) dns_dispatch_detach(&mgr->disp4);
  if (mgr->disp6 != nullptr) dns_dispatch_detach(&mgr->disp6);
  kel_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  delete mgr;
  kel_mem_detach(&mctx);
}

void mgr_unref(dns_requestmgr_t *mgr) {
  if (mgr->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) mgr_free(mgr);
}

void req_free(dns_request_t *req) {
  dns_requestmgr_t *mgr = req->mgr;
  if (dns_requeststripe *st = req->stripe) {
    std::lock_guard<std::mutex> l(st->lock);
    if (req->prev != nullptr) {
      req->prev->next = req->next;
    } else {
      st->requests = req->next;
    }
    if (req->next != nullptr) req->next->prev = req->prev;
  }
  if (req->timer != nullptr) kel__timer_detach(&req->timer);
  if (req->tcpmsg_valid) dns_tcpmsg_invalidate(&req->tcpmsg);
  if (req->sock != nullptr) kel__socket_detach(&req->sock);
  if (req->disp != nullptr) {
    if (req->disp_borrowed) {
      req->disp = nullptr;
    } else {
      dns_dispatch_detach(&req->disp);
    }
  }
  if (req->answer != nullptr) kel_buffer_free(&req->answer);
  if (req->querytsig != nullptr) kel_buffer_free(&req->querytsig);
  if (req->tsigkey != nullptr) dns_tsigkey_detach(&req->tsigkey);
  if (req->event != nullptr) {
    kel_event_t *ev = req->event;
    kel_event_free(&ev);
  }
  if (req->task != nullptr) kel__task_detach(&req->task);
  kel_mem_t *mctx = req->mctx;
  req->magic = 0;
  delete req;
  kel_mem_detach(&mctx);
  mgr_unref(mgr);
}

// Drops one reference; under the lock, which it releases.
void unref_unlock(dns_request_t *req, std::unique_lock<std::mutex> &l) {
  bool last = --req->refs == 0;
  l.unlock();
  if (last) req_free(req);
}

// Sends the completion once and stops everything still running.  Under
// the lock.
void complete_locked(dns_request_t *req, kel_result_t result) {
  if (req->done) return;
  req->done = true;
  if (req->timer != nullptr)
    (void)kel__timer_reset(req->timer, kel_timertype_inactive, nullptr, nullptr, true);
  if (req->resp != nullptr) dns_dispatch_removeresponse(&req->resp, nullptr);
  if (req->sock != nullptr) kel__socket_cancel(req->sock, req->task, KEL_SOCKCANCEL_ALL);
  if (req->destroyed) return;  // nobody waits for it
  dns_requestevent_t *ev = req->event;
  req->event = nullptr;
  ev->result = result;
  ev->request = req;
  kel_event_t *e = ev;
  kel__task_send(req->task, &e);
}

void on_cancel(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  std::unique_lock<std::mutex> l(req->lock);
  complete_locked(req, KEL_R_CANCELED);
  unref_unlock(req, l);
}

// Under the lock.
void post_cancel_locked(dns_request_t *req) {
  if (req->done || req->ctl_posted) return;
  req->ctl_posted = true;
  req->refs++;
  kel_event_init(&req->ctl, sizeof(kel_event_t), 0, nullptr, DNS_EVENT_REQUESTDONE, on_cancel,
                 req, req, nullptr, nullptr);
  kel_event_t *ev = &req->ctl;
  kel__task_send(req->task, &ev);
}

// Every UDP try, the last one too, lasts its own time within the overall
// limit: a last try waiting for the overall limit would make a silent
// server cost that whole limit whatever the time per try.
kel_result_t arm_timer_locked(dns_request_t *req) {
  kel_time_t when = req->deadline;
  if (!req->tcp) {
    kel_interval_t i;
    kel_interval_set(&i, req->udptimeout_ms / 1000, (req->udptimeout_ms % 1000) * 1000000);
    kel_time_t next;
    if (kel_time_nowplusinterval(&next, &i) == KEL_R_SUCCESS &&
        kel_time_compare(&next, &req->deadline) < 0)
      when = next;
  }
  return kel__timer_reset(req->timer, kel_timertype_once, &when, nullptr, true);
}

void udp_senddone(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  kel_result_t result = static_cast<kel_socketevent_t *>(ev)->result;
  kel_event_free(&ev);
  std::unique_lock<std::mutex> l(req->lock);
  if (result != KEL_R_SUCCESS && result != KEL_R_CANCELED) complete_locked(req, result);
  unref_unlock(req, l);
}

kel_result_t udp_send_locked(dns_request_t *req) {
  kel_region_t r = {req->query.data() + 2, static_cast<unsigned int>(req->query.size() - 2)};
  kel_socket_t *sock = dns_dispatch_getentrysocket(req->resp);
  kel_result_t result =
      kel__socket_sendto(sock, &r, req->task, udp_senddone, req, &req->dest, nullptr);
  if (result == KEL_R_SUCCESS) req->refs++;
  return result;
}

void on_timeout(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  kel_event_free(&ev);
  std::lock_guard<std::mutex> l(req->lock);
  if (req->done) return;
  kel_time_t now;
  if (!req->tcp && req->udpretries > 0 && kel_time_now(&now) == KEL_R_SUCCESS &&
      kel_time_compare(&now, &req->deadline) < 0) {
    req->udpretries--;
    kel_result_t result = udp_send_locked(req);
    if (result == KEL_R_SUCCESS) result = arm_timer_locked(req);
    if (result != KEL_R_SUCCESS) complete_locked(req, result);
    return;
  }
  complete_locked(req, KEL_R_TIMEDOUT);
}

kel_result_t keep_answer(dns_request_t *req, const void *data, unsigned int n) {
  kel_result_t r = kel_buffer_allocate(req->mctx, &req->answer, n == 0 ? 1 : n);
  if (r != KEL_R_SUCCESS) return r;
  std::memcpy(req->answer->base, data, n);
  kel_buffer_add(req->answer, n);
  return KEL_R_SUCCESS;
}

// Whether a reply carries the query's question (name, type and class; the
// name's case aside).  Both start with it uncompressed, right after the
// header.  A server that could not read the query (one without EDNS, say)
// may leave the question out of its FORMERR or NOTIMP.
bool same_question(const std::vector<unsigned char> &query, const kel_buffer_t &reply) {
  const unsigned char *q = query.data() + 2;
  std::size_t qlen = query.size() - 2;
  const unsigned char *r = static_cast<const unsigned char *>(reply.base);
  std::size_t rlen = reply.used;
  if (qlen < 12 || rlen < 12) return false;
  unsigned int rcode = r[3] & 0x0f;
  if (r[4] == 0 && r[5] == 0) return rcode == 1 || rcode == 4;  // FORMERR, NOTIMP
  if (r[4] != 0 || r[5] != 1) return false;
  std::size_t i = 12;
  while (i < qlen && q[i] != 0) {
    if (q[i] > 63) return false;
    i += q[i] + 1u;
  }
  std::size_t end = i + 1 + 4;  // the root label, type and class
  if (end > qlen || end > rlen) return false;
  for (std::size_t j = 12; j < end; j++)
    if (std::tolower(q[j]) != std::tolower(r[j])) return false;
  return true;
}

void udp_response(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  auto *de = static_cast<dns_dispatchevent_t *>(ev);
  std::lock_guard<std::mutex> l(req->lock);
  if (req->done) {
    kel_event_free(&ev);
    return;
  }
  if (de->result == KEL_R_SUCCESS && req->checkquestion && !same_question(req->query, de->buffer)) {
    // Someone else's answer (or a forgery with a guessed id): not this
    // request's reply.  The true one may still come.
    kel_event_free(&ev);
    return;
  }
  kel_result_t result = de->result;
  if (result == KEL_R_SUCCESS) result = keep_answer(req, de->buffer.base, de->buffer.used);
  kel_event_free(&ev);
  complete_locked(req, result);
}

void tcp_read(kel_task_t *task, kel_event_t *ev);

void tcp_senddone(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  kel_result_t result = static_cast<kel_socketevent_t *>(ev)->result;
  kel_event_free(&ev);
  std::unique_lock<std::mutex> l(req->lock);
  if (result != KEL_R_SUCCESS) complete_locked(req, result);
  unref_unlock(req, l);
}

void tcp_connected(kel_task_t *, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  kel_result_t result = static_cast<kel_socket_connev_t *>(ev)->result;
  kel_event_free(&ev);
  std::unique_lock<std::mutex> l(req->lock);
  if (!req->done) {
    if (result == KEL_R_SUCCESS) {
      kel_region_t r = {req->query.data(), static_cast<unsigned int>(req->query.size())};
      result = kel__socket_send(req->sock, &r, req->task, tcp_senddone, req);
      if (result == KEL_R_SUCCESS) req->refs++;
    }
    if (result == KEL_R_SUCCESS) {
      dns_tcpmsg_init(req->mctx, req->sock, &req->tcpmsg);
      req->tcpmsg_valid = true;
      result = dns_tcpmsg_readmessage(&req->tcpmsg, req->task, tcp_read, req);
      if (result == KEL_R_SUCCESS) req->refs++;
    }
    if (result != KEL_R_SUCCESS) complete_locked(req, result);
  }
  unref_unlock(req, l);
}

void tcp_read(kel_task_t *task, kel_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  std::unique_lock<std::mutex> l(req->lock);
  kel_result_t result = req->tcpmsg.result;
  if (!req->done) {
    const auto *data = static_cast<const unsigned char *>(req->tcpmsg.buffer.base);
    unsigned int n = req->tcpmsg.buffer.used;
    if (result == KEL_R_SUCCESS &&
        (n < 12 || (data[2] & 0x80) == 0 || ((data[0] << 8) | data[1]) != req->id)) {
      // Not our reply: keep reading.
      result = dns_tcpmsg_readmessage(&req->tcpmsg, task, tcp_read, req);
      if (result == KEL_R_SUCCESS) {
        l.unlock();
        return;  // the reference passes to the new read
      }
    } else if (result == KEL_R_SUCCESS) {
      result = keep_answer(req, data, n);
      complete_locked(req, result);
    }
    if (result != KEL_R_SUCCESS) complete_locked(req, result);
  }
  unref_unlock(req, l);
}

// Picks the UDP dispatch for the source address.  The manager's own is
// lent (*borrowed set), not attached: attaching takes the dispatch
// manager's lock, which every query of every worker would queue on.
kel_result_t get_dispatch(dns_requestmgr_t *mgr, const kel_sockaddr_t *srcaddr,
                          const kel_sockaddr_t *destaddr, dns_dispatch_t **dispp,
                          bool *borrowed) {
  int pf = kel_sockaddr_pf(destaddr);
  dns_dispatch_t *own = pf == PF_INET6 ? mgr->disp6 : mgr->disp4;
  *borrowed = false;
  if (srcaddr == nullptr) {
    if (own == nullptr) return KEL_R_FAMILYNOSUPPORT;
    *dispp = own;
    *borrowed = true;
    return KEL_R_SUCCESS;
  }
  if (kel_sockaddr_pf(srcaddr) != pf) return KEL_R_FAMILYMISMATCH;
  if (own != nullptr) {
    kel_sockaddr_t a;
    if (dns_dispatch_getlocaladdress(own, &a) == KEL_R_SUCCESS && kel_sockaddr_equal(&a, srcaddr)) {
      *dispp = own;
      *borrowed = true;
      return KEL_R_SUCCESS;
    }
  }
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY |
                       (pf == PF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4);
  // No port named: a random one per query.
  if (kel_sockaddr_getport(srcaddr) == 0) attrs |= DNS_DISPATCHATTR_EXCLUSIVE;
  return dns_dispatch_getudp(mgr->dispatchmgr, mgr->socketmgr, mgr->taskmgr, srcaddr, 4096,
                             1000, 32768, 16411, 16433, attrs, 0x1e, dispp);
}

kel_result_t render(dns_request_t *req, dns_message_t *message, unsigned int options,
                    dns_tsigkey_t *key) {
  message->id = req->id;
  kel_result_t r = dns_message_settsigkey(message, key);
  if (r != KEL_R_SUCCESS) return r;
  // Rendered into room that is not cleared first (64 KB zeroed per
  // request showed in the update client's profile); only the used part
  // is kept.
  std::unique_ptr<unsigned char[]> out(new unsigned char[65535 + 2]);
  kel_buffer_t b;
  kel_buffer_init(&b, out.get() + 2, 65535);
  dns_compress_t cctx;
  r = dns_compress_init(&cctx, -1, req->mctx);
  if (r != KEL_R_SUCCESS) return r;
  if ((options & DNS_REQUESTOPT_CASE) != 0) dns_compress_setsensitive(&cctx, true);
  r = dns_message_renderbegin(message, &cctx, &b);
  for (dns_section_t s : {DNS_SECTION_QUESTION, DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY,
                          DNS_SECTION_ADDITIONAL}) {
    if (r == KEL_R_SUCCESS) r = dns_message_rendersection(message, s, 0);
  }
  if (r == KEL_R_SUCCESS) r = dns_message_renderend(message);
  dns_compress_invalidate(&cctx);
  if (r != KEL_R_SUCCESS) return r;
  if (key != nullptr) {
    r = dns_message_getquerytsig(message, req->mctx, &req->querytsig);
    if (r != KEL_R_SUCCESS) return r;
    dns_tsigkey_attach(key, &req->tsigkey);
  }
  unsigned int n = kel_buffer_usedlength(&b);
  req->query.assign(out.get(), out.get() + n + 2);
  return KEL_R_SUCCESS;
}

void set_length(dns_request_t *req) {
  std::size_t n = req->query.size() - 2;
  req->query[0] = static_cast<unsigned char>(n >> 8);
  req->query[1] = static_cast<unsigned char>(n & 0xff);
}

using renderfn_t = kel_result_t (*)(dns_request_t *req, void *arg);

struct MessageArgs {
  dns_message_t *message;
  unsigned int options;
  dns_tsigkey_t *key;
};
kel_result_t render_message(dns_request_t *req, void *arg) {
  auto *a = static_cast<MessageArgs *>(arg);
  return render(req, a->message, a->options, a->key);
}
kel_result_t render_raw(dns_request_t *req, void *arg) {
  auto *b = static_cast<kel_buffer_t *>(arg);
  kel_region_t r;
  kel_buffer_usedregion(b, &r);
  // Sized once: the length bytes, then the message.
  req->query.resize(2 + std::size_t(r.length));
  std::memcpy(req->query.data() + 2, r.base, r.length);
  req->query[2] = static_cast<unsigned char>(req->id >> 8);
  req->query[3] = static_cast<unsigned char>(req->id & 0xff);
  return KEL_R_SUCCESS;
}

struct Timeouts {
  unsigned int overall_ms, udp_ms, udpretries;
};

// The callers' times are in seconds (0: the default; a UDP try lasts
// its share of the whole, at least a second).
Timeouts in_seconds(unsigned int timeout, unsigned int udptimeout, unsigned int udpretries) {
  if (timeout == 0) timeout = kDefaultTimeout;
  if (udptimeout == 0) udptimeout = std::max(1u, timeout / (udpretries + 1));
  return Timeouts{timeout * 1000, udptimeout * 1000, udpretries};
}

kel_result_t create(dns_requestmgr_t *mgr, const kel_sockaddr_t *srcaddr,
                    const kel_sockaddr_t *destaddr, unsigned int options, Timeouts times,
                    kel_task_t *task, kel_taskaction_t action, void *arg, renderfn_t renderfn,
                    void *renderarg, dns_request_t **requestp) {
  REQUIRE(mgr_valid(mgr) && destaddr != nullptr && task != nullptr && action != nullptr);
  REQUIRE(requestp != nullptr && *requestp == nullptr);
  REQUIRE(times.overall_ms > 0 && times.udp_ms > 0);

  auto *req = new dns_request_t;
  req->mgr = mgr;
  kel_mem_attach(mgr->mctx, &req->mctx);
  {
    dns_requeststripe *st = &mgr->stripes[std::hash<const void *>{}(req) % kStripes];
    std::lock_guard<std::mutex> l(st->lock);
    if (mgr->shutting_down.load()) {
      kel_mem_detach(&req->mctx);
      delete req;
      return KEL_R_SHUTTINGDOWN;
    }
    mgr->refs.fetch_add(1, std::memory_order_relaxed);
    req->stripe = st;
    req->next = st->requests;
    if (req->next != nullptr) req->next->prev = req;
    st->requests = req;
  }
  kel__task_attach(task, &req->task);
  req->event = static_cast<dns_requestevent_t *>(kel_event_allocate(
      req->mctx, req, DNS_EVENT_REQUESTDONE, action, arg, sizeof(dns_requestevent_t)));
  req->dest = *destaddr;
  req->tcp = (options & DNS_REQUESTOPT_TCP) != 0;
  req->checkquestion = (options & DNS_REQUESTOPT_CHECKQUESTION) != 0;
  req->udptimeout_ms = times.udp_ms;
  req->udpretries = times.udpretries;

  kel_result_t result = KEL_R_SUCCESS;
  if (!req->tcp) {
    result = get_dispatch(mgr, srcaddr, destaddr, &req->disp, &req->disp_borrowed);
    if (result == KEL_R_SUCCESS)
      result = dns_dispatch_addresponse(req->disp, destaddr, req->task, udp_response, req,
                                        &req->id, &req->resp, mgr->socketmgr);
  } else {
    std::uint32_t rnd;
    kel_random_get(&rnd);
    req->id = static_cast<dns_messageid_t>(rnd & 0xffff);
  }
  if (result == KEL_R_SUCCESS) result = renderfn(req, renderarg);
  if (result == KEL_R_SUCCESS && !req->tcp && req->query.size() - 2 > kUdpMax) {
    // Too large for a UDP query: the same id over a connection of its own.
    dns_dispatch_removeresponse(&req->resp, nullptr);
    if (req->disp_borrowed) {
      req->disp = nullptr;
    } else {
      dns_dispatch_detach(&req->disp);
    }
    req->tcp = true;
  }
  if (result == KEL_R_SUCCESS) {
    set_length(req);
    kel_interval_t i;
    kel_interval_set(&i, times.overall_ms / 1000, (times.overall_ms % 1000) * 1000000);
    result = kel_time_nowplusinterval(&req->deadline, &i);
  }
  if (result == KEL_R_SUCCESS)
    result = kel__timer_create(mgr->timermgr, kel_timertype_inactive, nullptr, nullptr,
                               req->task, on_timeout, req, &req->timer);

  std::unique_lock<std::mutex> l(req->lock);
  if (result == KEL_R_SUCCESS) result = arm_timer_locked(req);
  if (result == KEL_R_SUCCESS && req->tcp) {
    int pf = kel_sockaddr_pf(destaddr);
    result = kel__socket_create(mgr->socketmgr, pf, kel_sockettype_tcp, &req->sock);
    if (result == KEL_R_SUCCESS && pf == PF_INET6) kel__socket_ipv6only(req->sock, true);
    if (result == KEL_R_SUCCESS && srcaddr != nullptr)
      result = kel__socket_bind(req->sock, srcaddr, KEL_SOCKET_REUSEADDRESS);
    if (result == KEL_R_SUCCESS)
      result = kel__socket_connect(req->sock, destaddr, req->task, tcp_connected, req);
    if (result == KEL_R_SUCCESS) req->refs++;
  } else if (result == KEL_R_SUCCESS) {
    result = udp_send_locked(req);
  }
  if (result != KEL_R_SUCCESS) {
    // Nothing was started that would complete: undo without an event.
    req->done = true;
    req->destroyed = true;
    if (req->resp != nullptr) dns_dispatch_removeresponse(&req->resp, nullptr);
    if (req->timer != nullptr)
      (void)kel__timer_reset(req->timer, kel_timertype_inactive, nullptr, nullptr, true);
    if (req->sock != nullptr) kel__socket_cancel(req->sock, req->task, KEL_SOCKCANCEL_ALL);
    unref_unlock(req, l);
    return result;
  }
  *requestp = req;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_requestmgr_create(kel_mem_t *mctx, kel_timermgr_t *timermgr,
                                   kel_socketmgr_t *socketmgr, kel_taskmgr_t *taskmgr,
                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **requestmgrp) {
  REQUIRE(mctx != nullptr && timermgr != nullptr && socketmgr != nullptr && taskmgr != nullptr);
  REQUIRE(dispatchmgr != nullptr);
  REQUIRE(requestmgrp != nullptr && *requestmgrp == nullptr);
  auto *mgr = new dns_requestmgr_t;
  kel_mem_attach(mctx, &mgr->mctx);
  mgr->timermgr = timermgr;
  mgr->socketmgr = socketmgr;
  mgr->taskmgr = taskmgr;
  mgr->dispatchmgr = dispatchmgr;
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &mgr->disp4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &mgr->disp6);
  *requestmgrp = mgr;
  return KEL_R_SUCCESS;
}

void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr) {
  REQUIRE(mgr_valid(requestmgr));
  if (requestmgr->shutting_down.exchange(true)) return;
  // List, then request: a request being freed waits for the list's lock
  // to leave it, so every one seen here is still there; one made after
  // its list was walked saw the flag and was refused.
  for (dns_requeststripe &st : requestmgr->stripes) {
    std::lock_guard<std::mutex> l(st.lock);
    for (dns_request_t *r = st.requests; r != nullptr; r = r->next) {
      std::lock_guard<std::mutex> rl(r->lock);
      post_cancel_locked(r);
    }
  }
}

void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp) {
  REQUIRE(mgr_valid(source) && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp) {
  REQUIRE(requestmgrp != nullptr && mgr_valid(*requestmgrp));
  dns_requestmgr_t *mgr = *requestmgrp;
  *requestmgrp = nullptr;
  mgr_unref(mgr);
}

kel_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                const kel_sockaddr_t *address, unsigned int options,
                                dns_tsigkey_t *key, unsigned int timeout, kel_task_t *task,
                                kel_taskaction_t action, void *arg,
                                dns_request_t **requestp) {
  return dns_request_createvia3(requestmgr, message, nullptr, address, options, key, timeout, 0,
                                0, task, action, arg, requestp);
}

kel_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const kel_sockaddr_t *srcaddr,
                                    const kel_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    kel_task_t *task, kel_taskaction_t action, void *arg,
                                    dns_request_t **requestp) {
  REQUIRE(DNS_MESSAGE_VALID(message) && message->intent == DNS_MESSAGE_INTENTRENDER);
  MessageArgs a{message, options, key};
  return create(requestmgr, srcaddr, destaddr, options,
                in_seconds(timeout, udptimeout, udpretries), task, action, arg, render_message,
                &a, requestp);
}

kel_result_t kel_dns_request_create_ms(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                       const kel_sockaddr_t *destaddr, unsigned int options,
                                       unsigned int timeout_ms, kel_task_t *task,
                                       kel_taskaction_t action, void *arg,
                                       dns_request_t **requestp) {
  REQUIRE(DNS_MESSAGE_VALID(message) && message->intent == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(timeout_ms > 0);
  MessageArgs a{message, options, nullptr};
  return create(requestmgr, nullptr, destaddr, options, Timeouts{timeout_ms, timeout_ms, 0},
                task, action, arg, render_message, &a, requestp);
}

kel_result_t kel_dns_request_createraw_ms(dns_requestmgr_t *requestmgr, kel_buffer_t *msgbuf,
                                          const kel_sockaddr_t *destaddr, unsigned int options,
                                          unsigned int timeout_ms, kel_task_t *task,
                                          kel_taskaction_t action, void *arg,
                                          dns_request_t **requestp) {
  REQUIRE(KEL_BUFFER_VALID(msgbuf) && timeout_ms > 0);
  if (kel_buffer_usedlength(msgbuf) < 12) return KEL_R_UNEXPECTEDEND;
  if (kel_buffer_usedlength(msgbuf) > 65535) return KEL_R_RANGE;
  return create(requestmgr, nullptr, destaddr, options, Timeouts{timeout_ms, timeout_ms, 0},
                task, action, arg, render_raw, msgbuf, requestp);
}

kel_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, kel_buffer_t *msgbuf,
                                   const kel_sockaddr_t *srcaddr,
                                   const kel_sockaddr_t *destaddr, unsigned int options,
                                   unsigned int timeout, unsigned int udptimeout,
                                   unsigned int udpretries, kel_task_t *task,
                                   kel_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
  REQUIRE(KEL_BUFFER_VALID(msgbuf));
  if (kel_buffer_usedlength(msgbuf) < 12) return KEL_R_UNEXPECTEDEND;
  if (kel_buffer_usedlength(msgbuf) > 65535) return KEL_R_RANGE;
  return create(requestmgr, srcaddr, destaddr, options,
                in_seconds(timeout, udptimeout, udpretries), task, action, arg, render_raw,
                msgbuf, requestp);
}

kel_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                     unsigned int options) {
  REQUIRE(req_valid(request) && request->answer != nullptr);
  REQUIRE(DNS_MESSAGE_VALID(message) && message->intent == DNS_MESSAGE_INTENTPARSE);
  kel_result_t result;
  if (request->tsigkey != nullptr) {
    result = dns_message_settsigkey(message, request->tsigkey);
    if (result != KEL_R_SUCCESS) return result;
    result = dns_message_setquerytsig(message, request->querytsig);
    if (result != KEL_R_SUCCESS) return result;
  }
  kel_region_t r;
  kel_buffer_usedregion(request->answer, &r);
  kel_buffer_t b;
  kel_buffer_init(&b, r.base, r.length);
  kel_buffer_add(&b, r.length);
  result = dns_message_parse(message, &b, options);
  if (result != KEL_R_SUCCESS) return result;
  if (request->tsigkey == nullptr) {
    if (message->tsig != nullptr) return DNS_R_UNEXPECTEDTSIG;
    return KEL_R_SUCCESS;
  }
  if (message->tsig == nullptr) return DNS_R_EXPECTEDTSIG;
  kel_buffer_first(&b);
  return dns_tsig_verify(&b, message, nullptr, nullptr);
}

kel_buffer_t *dns_request_getanswer(dns_request_t *request) {
  REQUIRE(req_valid(request));
  return request->answer;
}

bool dns_request_usedtcp(dns_request_t *request) {
  REQUIRE(req_valid(request));
  return request->tcp;
}

void dns_request_cancel(dns_request_t *request) {
  REQUIRE(req_valid(request));
  std::lock_guard<std::mutex> l(request->lock);
  post_cancel_locked(request);
}

void dns_request_destroy(dns_request_t **requestp) {
  REQUIRE(requestp != nullptr && req_valid(*requestp));
  dns_request_t *req = *requestp;
  *requestp = nullptr;
  std::unique_lock<std::mutex> l(req->lock);
  req->destroyed = true;
  // Not yet done: stopped on its task; no completion event is sent.
  post_cancel_locked(req);
  unref_unlock(req, l);
}
