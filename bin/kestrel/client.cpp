// Clients and client managers: request slots of the listening interfaces,
// the request handler that receives, checks and dispatches every request,
// the response path, and the state machine that moves a client between
// listening, reading, working and being freed.
//
// Everything one client does runs on its own task, which is bound to the
// worker that serves its socket: a UDP query is received, parsed, answered,
// rendered into a buffer on the stack and sent on one thread, without a
// lock, and with the client's message, buffers and events reused from one
// request to the next.
#include <kestrel/client.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/netaddr.h>
#include <kel/quota.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/timer.h>
#include <kel/internal/loop.h>

#include <dns/acl.h>
#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/opcode.h>
#include <dns/opt.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/tsigrcode.h>
#include <dns/view.h>
#include <dst/dst.h>

#include <kestrel/globals.h>
#include <kestrel/interfacemgr.h>
#include <kestrel/log.h>
#include <kestrel/notify.h>
#include <kestrel/query.h>
#include <kestrel/server.h>
#include <kestrel/update.h>

// In the operating-system layer, which the daemon links and the unit tests
// may not: without it a server id of "hostname" gives no NSID.
kel_result_t ns_os_gethostname(char *buf, std::size_t len) __attribute__((weak));

void ns_client_flushstats(ns_client_t *client) {
  unsigned int n = client->npendingstats;
  client->npendingstats = 0;
  if (n > 0 && ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_generalstats_incrementset(ns_g_server->server_stats, client->pendingstats, n);
}

namespace {

ns_client_t *const kUnlinked = reinterpret_cast<ns_client_t *>(-1);

constexpr unsigned int kTcpReadTimeout = 30;     // seconds a connection may stay silent
constexpr unsigned int kTcpBusyReadTimeout = 5;  // the same while tcp-clients is nearly full
constexpr unsigned int kUpdateTimeout = 60;      // updates and notifies
constexpr unsigned int kListenRetryDelay = 1;    // seconds before listening again
constexpr unsigned int kFormerrLoopWindow = 2;   // seconds

constexpr dns_rcode_t kTsigBadKey = 17;

// --- small helpers ------------------------------------------------------

kel_log_t *lctx() { return ns_g_lctx; }

// The process-wide gate first: it turns away the debug lines of a request
// without a call.
bool wouldlog(int level) {
  return kel_log_mightlog(level) && ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, level);
}

// The level is checked before the line's arguments are passed on: most
// lines of the request path are debug lines that nobody logs.
#define CLIENT_LOG(client, category, module, level, ...)                \
  do {                                                                  \
    if (wouldlog(level)) ns_client_log(client, category, module, level, __VA_ARGS__); \
  } while (0)

kel_logcategory_t *cat_client() {
  return ns_g_categories != nullptr ? NS_LOGCATEGORY_CLIENT : KEL_LOGCATEGORY_GENERAL;
}
kel_logcategory_t *cat_unmatched() {
  return ns_g_categories != nullptr ? NS_LOGCATEGORY_UNMATCHED : KEL_LOGCATEGORY_GENERAL;
}
kel_logcategory_t *cat_security() { return DNS_LOGCATEGORY_SECURITY; }
kel_logmodule_t *mod_client() { return ns_g_modules != nullptr ? NS_LOGMODULE_CLIENT : nullptr; }

// One trace word per operation, at debug level 3.
void trace(ns_client_t *client, const char *word) {
  if (wouldlog(KEL_LOG_DEBUG(3)))
    ns_client_log(client, cat_client(), mod_client(), KEL_LOG_DEBUG(3), "%s", word);
}

void mtrace(ns_clientmgr_t *manager, const char *word) {
  if (wouldlog(KEL_LOG_DEBUG(3)))
    kel_log_write(lctx(), KEL_LOGCATEGORY_GENERAL, mod_client(), KEL_LOG_DEBUG(3),
                  "clientmgr @%p: %s", static_cast<void *>(manager), word);
}

void inc_stats(kel_statscounter_t counter) {
  if (ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_generalstats_increment(ns_g_server->server_stats, counter);
}


bool linked(const ns_clientlink &link) { return link.prev != kUnlinked; }
void unlinklink(ns_clientlink &link) { link.prev = link.next = kUnlinked; }

using linkfield_t = ns_clientlink ns_client_t::*;

void list_append(ns_clientlist &list, ns_client_t *c, linkfield_t f) {
  (c->*f).prev = list.tail;
  (c->*f).next = nullptr;
  if (list.tail != nullptr)
    (list.tail->*f).next = c;
  else
    list.head = c;
  list.tail = c;
}

void list_unlink(ns_clientlist &list, ns_client_t *c, linkfield_t f) {
  ns_client_t *prev = (c->*f).prev;
  ns_client_t *next = (c->*f).next;
  if (prev != nullptr)
    (prev->*f).next = next;
  else
    list.head = next;
  if (next != nullptr)
    (next->*f).prev = prev;
  else
    list.tail = prev;
  unlinklink(c->*f);
}

// The inactive queues, one per worker.  Pushes take both locks (head
// first); a pop takes the tail lock only when it empties the queue, so a
// push and a pop meet only while the queue holds at most one client.
ns_clientqueue &inactive_of(ns_clientmgr_t *manager, unsigned int worker) {
  return manager->inactive[worker % manager->ninactive];
}

void inactive_push(ns_clientmgr_t *manager, ns_client_t *client) {
  ns_clientqueue &q = inactive_of(manager, client->worker);
  kel_mutex_lock(&q.headlock);
  kel_mutex_lock(&q.taillock);
  client->ilink.prev = q.tail;
  client->ilink.next = nullptr;
  if (q.tail != nullptr) q.tail->ilink.next = client;
  q.tail = client;
  if (q.head == nullptr) q.head = client;
  kel_mutex_unlock(&q.taillock);
  kel_mutex_unlock(&q.headlock);
}

// A client whose task is bound to `worker`, if one waits.
ns_client_t *inactive_pop(ns_clientmgr_t *manager, unsigned int worker) {
  ns_clientqueue &q = inactive_of(manager, worker);
  kel_mutex_lock(&q.headlock);
  ns_client_t *client = q.head;
  if (client != nullptr) {
    if (client->ilink.next == nullptr) {
      kel_mutex_lock(&q.taillock);
      ns_client_t *next = client->ilink.next;  // a push may have come in meanwhile
      if (next == nullptr) {
        q.head = q.tail = nullptr;
      } else {
        q.head = next;
        next->ilink.prev = nullptr;
      }
      kel_mutex_unlock(&q.taillock);
    } else {
      q.head = client->ilink.next;
      q.head->ilink.prev = nullptr;
    }
    unlinklink(client->ilink);
  }
  kel_mutex_unlock(&q.headlock);
  return client;
}

void inactive_unlink(ns_clientmgr_t *manager, ns_client_t *client) {
  ns_clientqueue &q = inactive_of(manager, client->worker);
  kel_mutex_lock(&q.headlock);
  kel_mutex_lock(&q.taillock);
  if (linked(client->ilink)) {
    ns_client_t *prev = client->ilink.prev;
    ns_client_t *next = client->ilink.next;
    if (prev != nullptr)
      prev->ilink.next = next;
    else
      q.head = next;
    if (next != nullptr)
      next->ilink.prev = prev;
    else
      q.tail = prev;
    unlinklink(client->ilink);
  }
  kel_mutex_unlock(&q.taillock);
  kel_mutex_unlock(&q.headlock);
}

// Matching against an ACL in the server's environment: only a positive
// match admits.
bool allowed(const kel_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl) {
  if (acl == nullptr) return true;
  int match = 0;
  const dns_aclenv_t *env = ns_g_server != nullptr ? &ns_g_server->acl_environment : nullptr;
  kel_result_t result = dns_acl_match(addr, signer, acl, env, &match, nullptr);
  return result == KEL_R_SUCCESS && match > 0;
}

// A socket address whose network form is made only when an ACL needs it:
// lists that are empty or begin with "any" or "none" answer every address
// alike, and most requests meet only such lists.
class LazyNetaddr {
 public:
  explicit LazyNetaddr(const kel_sockaddr_t *sa) : sa_(sa) {}
  const kel_netaddr_t *get() {
    if (!made_) {
      kel_netaddr_fromsockaddr(&na_, sa_);
      made_ = true;
    }
    return &na_;
  }

 private:
  const kel_sockaddr_t *sa_;
  kel_netaddr_t na_;
  bool made_ = false;
};

bool allowed(LazyNetaddr &addr, const dns_name_t *signer, dns_acl_t *acl) {
  if (acl == nullptr) return true;
  int match;
  if (dns_acl_fixedmatch(acl, &match)) return match > 0;
  return allowed(addr.get(), signer, acl);
}

bool blackholed(const kel_sockaddr_t *peer) {
  if (ns_g_server == nullptr || ns_g_server->blackhole_acl == nullptr) return false;
  LazyNetaddr netaddr(peer);
  return allowed(netaddr, nullptr, ns_g_server->blackhole_acl);
}

// The TCP send buffer is taken per response and given back once it is sent
// or the send failed.
void free_tcpbuf(ns_client_t *client) {
  if (client->tcpbuf == nullptr) return;
  kel_mem_put(client->mctx, client->tcpbuf, NS_CLIENT_TCP_BUFFER_SIZE);
  client->tcpbuf = nullptr;
}

void release_opt(ns_client_t *client) {
  if (client->opt == nullptr) return;
  INSIST(dns_rdataset_isassociated(client->opt));
  dns_rdataset_disassociate(client->opt);
  dns_message_puttemprdataset(client->message, &client->opt);
}

bool exit_check(ns_client_t *client);
void client_start(kel_task_t *task, kel_event_t *event);
void client_request(kel_task_t *task, kel_event_t *event);
void client_senddone(kel_task_t *task, kel_event_t *event);
void client_timeout(kel_task_t *task, kel_event_t *event);
void client_shutdown(kel_task_t *task, kel_event_t *event);
void client_newconn(kel_task_t *task, kel_event_t *event);
void client_accept(ns_client_t *client);
void client_udprecv(ns_client_t *client);
void client_listen(ns_client_t *client, bool now = false);
void client_read(ns_client_t *client);
void clientmgr_destroy(ns_clientmgr_t *manager);

}  // namespace

namespace {

// --- memory contexts and creation ------------------------------------------

kel_result_t get_clientmctx(ns_clientmgr_t *manager, kel_mem_t **mctxp) {
  mtrace(manager, "clientmctx");
  if (ns_g_clienttest) {
    kel_result_t result = kel_mem_create(mctxp);
    if (result == KEL_R_SUCCESS) kel_mem_setname(*mctxp, "client", nullptr);
    return result;
  }
  unsigned int i = manager->nextmctx++;
  if (manager->nextmctx == NS_CLIENT_NMCTXS) manager->nextmctx = 0;
  if (manager->mctxpool[i] == nullptr) {
    kel_mem_t *mctx = nullptr;
    kel_result_t result = kel_mem_create(&mctx);
    if (result != KEL_R_SUCCESS) return result;
    kel_mem_setname(mctx, "client", nullptr);
    manager->mctxpool[i] = mctx;
  }
  *mctxp = nullptr;
  kel_mem_attach(manager->mctxpool[i], mctxp);
  return KEL_R_SUCCESS;
}

// The caller holds the manager's lock.
kel_result_t client_create(ns_clientmgr_t *manager, unsigned int worker, ns_client_t **clientp) {
  kel_mem_t *mctx = nullptr;
  kel_result_t result = get_clientmctx(manager, &mctx);
  if (result != KEL_R_SUCCESS) return result;

  auto *client = static_cast<ns_client_t *>(kel_mem_get(mctx, sizeof(ns_client_t)));
  if (client == nullptr) {
    kel_mem_detach(&mctx);
    return KEL_R_NOMEMORY;
  }
  std::memset(static_cast<void *>(client), 0, sizeof(*client));
  client->mctx = mctx;

  result = kel__task_create_bound(manager->taskmgr, 0, worker, &client->task);
  if (result != KEL_R_SUCCESS) goto cleanup_client;
  kel__task_setname(client->task, "client", client);

  result = kel__timer_create(manager->timermgr, kel_timertype_inactive, nullptr, nullptr,
                             client->task, client_timeout, client, &client->timer);
  if (result != KEL_R_SUCCESS) goto cleanup_task;
  client->timerarmed = false;

  result = dns_message_create(client->mctx, DNS_MESSAGE_INTENTPARSE, &client->message);
  if (result != KEL_R_SUCCESS) goto cleanup_timer;

  client->sendevent = kel_socket_socketevent(client->mctx, client, KEL_SOCKEVENT_SENDDONE,
                                             client_senddone, client);
  client->recvbuf =
      static_cast<unsigned char *>(kel_mem_get(client->mctx, NS_CLIENT_RECV_BUFFER_SIZE));
  client->recvevent = kel_socket_socketevent(client->mctx, client, KEL_SOCKEVENT_RECVDONE,
                                             client_request, client);
  if (client->sendevent == nullptr || client->recvbuf == nullptr ||
      client->recvevent == nullptr) {
    result = KEL_R_NOMEMORY;
    goto cleanup_events;
  }

  client->magic = NS_CLIENT_MAGIC;
  client->manager = nullptr;
  client->state = NS_CLIENTSTATE_INACTIVE;
  client->newstate = NS_CLIENTSTATE_MAX;
  client->shutdown_when_idle = ns_g_clienttest ? 1 : 0;
  client->udpsize = 512;
  client->ednsversion = -1;
  client->wantopt = false;
  dns_fixedname_init(&client->signername);
  client->signer = nullptr;
  kel_event_init(&client->startevent, sizeof(kel_event_t), 0, nullptr, NS_EVENT_CLIENTCONTROL,
                 client_start, client, client, nullptr, nullptr);
  kel_sockaddr_any(&client->lastformerr.addr);
  client->lastformerr.time = 0;
  client->lastformerr.id = 0;
  unlinklink(client->clientlink);
  unlinklink(client->recursinglink);
  unlinklink(client->ilink);
  unlinklink(client->idlelink);
  client->worker = worker;

  result = ns_query_init(client);
  if (result != KEL_R_SUCCESS) goto cleanup_magic;

  result = kel__task_onshutdown(client->task, client_shutdown, client);
  if (result != KEL_R_SUCCESS) goto cleanup_query;

  trace(client, "create");
  *clientp = client;
  return KEL_R_SUCCESS;

cleanup_query:
  ns_query_free(client);
cleanup_magic:
  client->magic = 0;
cleanup_events:
  if (client->recvevent != nullptr) {
    kel_event_t *ev = client->recvevent;
    kel_event_free(&ev);
  }
  if (client->recvbuf != nullptr) kel_mem_put(client->mctx, client->recvbuf, NS_CLIENT_RECV_BUFFER_SIZE);
  if (client->sendevent != nullptr) {
    kel_event_t *ev = client->sendevent;
    kel_event_free(&ev);
  }
  dns_message_destroy(&client->message);
cleanup_timer:
  kel__timer_detach(&client->timer);
cleanup_task:
  kel__task_detach(&client->task);
cleanup_client:
  kel_mem_putanddetach(&client->mctx, client, sizeof(*client));
  return result;
}

// Slot assignment: a recycled or new client takes a slot on the
// interface and is started on its task.
kel_result_t get_client(ns_clientmgr_t *manager, ns_interface_t *ifp, dns_dispatch_t *disp,
                        bool tcp, unsigned int worker) {
  mtrace(manager, "get client");
  if (manager->exiting) return KEL_R_SHUTTINGDOWN;

  ns_client_t *client = nullptr;
  if (!ns_g_clienttest) client = inactive_pop(manager, worker);

  if (client != nullptr) {
    mtrace(manager, "recycle");
  } else {
    mtrace(manager, "create new");
    kel_mutex_lock(&manager->lock);
    kel_result_t result = client_create(manager, worker, &client);
    kel_mutex_unlock(&manager->lock);
    if (result != KEL_R_SUCCESS) return result;
    kel_mutex_lock(&manager->listlock);
    list_append(manager->clients, client, &ns_client_t::clientlink);
    kel_mutex_unlock(&manager->listlock);
  }

  client->manager = manager;
  ns_interface_attach(ifp, &client->interface);
  client->state = NS_CLIENTSTATE_READY;
  INSIST(client->recursionquota == nullptr);

  if (tcp) {
    client->attributes |= NS_CLIENTATTR_TCP;
    kel__socket_attach(ifp->tcpsocket, &client->listensocket);
  } else {
    dns_dispatch_attach(disp, &client->dispatch);
    kel__socket_attach(dns_dispatch_getsocket(client->dispatch), &client->udpsocket);
  }

  INSIST(client->nctls == 0);
  client->nctls++;
  kel_event_t *ev = &client->startevent;
  kel__task_send(client->task, &ev);
  return KEL_R_SUCCESS;
}

// --- state machine -------------------------------------------------------

void client_start(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  INSIST(client->nctls == 1);
  client->nctls--;
  if (exit_check(client)) return;
  client_listen(client);
}

// Listening could not be (re)started: try again after a pause instead of
// leaving the interface one listener short for good.
void listen_later(ns_client_t *client) {
  kel_interval_t interval;
  kel_interval_set(&interval, kListenRetryDelay, 0);
  client->relisten = true;
  if (kel__timer_reset(client->timer, kel_timertype_once, nullptr, &interval, true) ==
      KEL_R_SUCCESS)
    client->timerarmed = true;
}

// Listening again after a request or connection.  After a receive or
// accept error the first retry is immediate; further errors in a row wait
// a moment each, so a socket in trouble is not spun on.
void client_listen(ns_client_t *client, bool now) {
  if (client->listenerrors > 1 && !now) {
    listen_later(client);
    return;
  }
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0)
    client_accept(client);
  else
    client_udprecv(client);
}

void client_accept(ns_client_t *client) {
  trace(client, "accept");
  kel_result_t result =
      kel__socket_accept(client->listensocket, client->task, client_newconn, client);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_socket_accept() failed: %s", kel_result_totext(result));
    listen_later(client);
    return;
  }
  INSIST(client->naccepts == 0);
  client->naccepts++;
  kel_mutex_lock(&client->interface->lock);
  client->interface->ntcpcurrent++;
  kel_mutex_unlock(&client->interface->lock);
}

void client_udprecv(ns_client_t *client) {
  trace(client, "udprecv");
  kel_region_t r;
  r.base = client->recvbuf;
  r.length = NS_CLIENT_RECV_BUFFER_SIZE;
  kel_result_t result =
      kel__socket_recv2(client->udpsocket, &r, 1, client->task, client->recvevent, 0);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_socket_recv2() failed: %s", kel_result_totext(result));
    listen_later(client);
    return;
  }
  INSIST(client->nrecvs == 0);
  client->nrecvs++;
}

// --- idle TCP connections ---------------------------------------------------
//
// A connection is idle while its client waits for the next request: it is
// on the server's list from the start of that read until the read
// completes.  Appends come in time order, so the head has waited longest.

ns_tcpidle_t *tcpidle() { return ns_g_server != nullptr ? ns_g_server->tcp_idle : nullptr; }

void idle_enter(ns_client_t *client) {
  ns_tcpidle_t *idle = tcpidle();
  if (idle == nullptr) return;
  kel_mutex_lock(&idle->lock);
  list_append(idle->list, client, &ns_client_t::idlelink);
  kel_mutex_unlock(&idle->lock);
}

void idle_leave(ns_client_t *client) {
  ns_tcpidle_t *idle = tcpidle();
  if (idle == nullptr) return;
  kel_mutex_lock(&idle->lock);
  if (linked(client->idlelink)) list_unlink(idle->list, client, &ns_client_t::idlelink);
  kel_mutex_unlock(&idle->lock);
}

// Closes the connection idle the longest, from whichever worker: its read
// is cancelled (a client on the list has one pending, so it cannot go away
// under the lock) and it ends on its own task like one the peer closed.
bool idle_close_oldest() {
  ns_tcpidle_t *idle = tcpidle();
  if (idle == nullptr) return false;
  kel_mutex_lock(&idle->lock);
  ns_client_t *oldest = idle->list.head;
  if (oldest != nullptr) {
    list_unlink(idle->list, oldest, &ns_client_t::idlelink);
    dns_tcpmsg_cancelread(&oldest->tcpmsg);
  }
  kel_mutex_unlock(&idle->lock);
  return oldest != nullptr;
}

// Idle connections wait less while tcp-clients is three quarters used.
unsigned int tcp_read_timeout() {
  if (ns_g_server == nullptr) return kTcpReadTimeout;
  unsigned int max = kel_quota_getmax(&ns_g_server->tcp_clients_quota);
  unsigned int used = kel_quota_getused(&ns_g_server->tcp_clients_quota);
  return max != 0 && used >= max - max / 4 ? kTcpBusyReadTimeout : kTcpReadTimeout;
}

void client_read(ns_client_t *client) {
  trace(client, "read");
  kel_result_t result =
      dns_tcpmsg_readmessage(&client->tcpmsg, client->task, client_request, client);
  if (result != KEL_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  // The read completes on this task, after this event: entered now, it
  // cannot have left yet.
  idle_enter(client);
  ns_client_settimeout(client, tcp_read_timeout());
  client->state = client->newstate = NS_CLIENTSTATE_READING;
  INSIST(client->nreads == 0);
  INSIST(client->recursionquota == nullptr);
  client->nreads++;
}

void client_free(ns_client_t *client) {
  ns_clientmgr_t *manager = client->manager;
  bool destroy_manager = false;

  // As at the end of a request: the message lets go of its rdatasets
  // before the query closes the versions they are bound to.
  release_opt(client);
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  ns_query_free(client);
  kel_mem_put(client->mctx, client->recvbuf, NS_CLIENT_RECV_BUFFER_SIZE);
  client->recvbuf = nullptr;
  kel_event_t *ev = client->sendevent;
  kel_event_free(&ev);
  ev = client->recvevent;
  kel_event_free(&ev);
  client->sendevent = client->recvevent = nullptr;
  kel__timer_detach(&client->timer);
  free_tcpbuf(client);
  release_opt(client);
  dns_message_destroy(&client->message);

  if (manager != nullptr) {
    kel_mutex_lock(&manager->listlock);
    list_unlink(manager->clients, client, &ns_client_t::clientlink);
    kel_mutex_lock(&manager->lock);
    if (manager->exiting && manager->clients.head == nullptr) destroy_manager = true;
    kel_mutex_unlock(&manager->lock);
    kel_mutex_unlock(&manager->listlock);
  }

  // After the unlinking: the manager walks its clients' tasks.  A sweep
  // sent before it is still queued here (this runs on the task): it goes.
  kel__task_purge(client->task, client, NS_EVENT_CLIENTSWEEP, nullptr);
  kel__task_detach(&client->task);

  trace(client, "free");
  client->magic = 0;

  if (ns_g_clienttest && kel_mem_references(client->mctx) != 1) {
    kel_mem_stats(client->mctx, stderr);
    INSIST(0);
  }
  kel_mem_putanddetach(&client->mctx, client, sizeof(*client));

  if (destroy_manager) clientmgr_destroy(manager);
}

// Moves the client down towards `newstate` as far as no outstanding
// operation holds it back.  True when a transition is (still) under way:
// the caller must leave the client alone; the completion of each
// outstanding operation runs this again.
bool exit_check(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));

  if (client->state <= client->newstate) return false;  // nothing to do

  INSIST(client->newstate < NS_CLIENTSTATE_RECURSING);

  // Let go of the view at once when the client is being freed (unless an
  // update still uses it).
  if (client->nupdates == 0 && client->newstate == NS_CLIENTSTATE_FREED) {
    ns_client_flushstats(client);
    client->view = nullptr;
    if (client->keptview != nullptr) dns_view_detach(&client->keptview);
  }

  if (client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING) {
    INSIST(client->newstate <= NS_CLIENTSTATE_READING);
    if (client->nupdates > 0) return true;  // the update comes back through ns_client_next

    if (client->nsends > 0) {
      kel_socket_t *sock = (client->attributes & NS_CLIENTATTR_TCP) != 0 ? client->tcpsocket
                                                                       : client->udpsocket;
      kel__socket_cancel(sock, client->task, KEL_SOCKCANCEL_SEND);
    }
    if (!(client->nsends == 0 && client->nrecvs == 0 && client->references == 0))
      return true;  // the completions run us again

    if (client->state == NS_CLIENTSTATE_RECURSING) {
      ns_clientmgr_t *manager = client->manager;
      kel_mutex_lock(&manager->reclock);
      if (linked(client->recursinglink))
        list_unlink(manager->recursing, client, &ns_client_t::recursinglink);
      kel_mutex_unlock(&manager->reclock);
    }
    ns_client_endrequest(client);

    client->state = NS_CLIENTSTATE_READING;
    INSIST(client->recursionquota == nullptr);
    if (client->newstate == NS_CLIENTSTATE_READING) {
      client_read(client);
      client->newstate = NS_CLIENTSTATE_MAX;
      return true;
    }
  }

  if (client->state == NS_CLIENTSTATE_READING) {
    INSIST(client->recursionquota == nullptr);
    INSIST(client->newstate <= NS_CLIENTSTATE_READY);
    if (client->nreads > 0) dns_tcpmsg_cancelread(&client->tcpmsg);
    if (client->nreads != 0) return true;  // the cancelled read completes

    if (client->tcpmsg_valid) {
      dns_tcpmsg_invalidate(&client->tcpmsg);
      client->tcpmsg_valid = false;
    }
    if (client->tcpsocket != nullptr) {
      trace(client, "closetcp");
      kel__socket_detach(&client->tcpsocket);
    }
    if (client->tcpquota != nullptr) kel_quota_detach(&client->tcpquota);
    if (client->timerarmed) {
      kel__timer_reset(client->timer, kel_timertype_inactive, nullptr, nullptr, true);
      client->timerarmed = false;
    }
    client->relisten = false;
    client->peeraddr_valid = false;
    client->state = NS_CLIENTSTATE_READY;
    INSIST(client->recursionquota == nullptr);

    // A mortal TCP client keeps its slot when too few clients of its
    // interface wait for connections.
    if ((client->attributes & NS_CLIENTATTR_TCP) != 0 && client->mortal && !ns_g_clienttest) {
      kel_mutex_lock(&client->interface->lock);
      if (client->interface->ntcpcurrent < client->interface->ntcptarget) client->mortal = false;
      kel_mutex_unlock(&client->interface->lock);
    }
    if (client->mortal && client->newstate > NS_CLIENTSTATE_INACTIVE)
      client->newstate = NS_CLIENTSTATE_INACTIVE;

    if (client->newstate == NS_CLIENTSTATE_READY) {
      INSIST(client->newstate == NS_CLIENTSTATE_READY);
      client->newstate = NS_CLIENTSTATE_MAX;
      client_listen(client);
      return true;
    }
  }

  if (client->state == NS_CLIENTSTATE_READY) {
    INSIST(client->newstate <= NS_CLIENTSTATE_INACTIVE);
    if (client->naccepts > 0) kel__socket_cancel(client->listensocket, client->task,
                                                 KEL_SOCKCANCEL_ACCEPT);
    if (client->naccepts != 0) return true;  // completes through client_newconn
    if (client->nrecvs > 0) kel__socket_cancel(client->udpsocket, client->task,
                                               KEL_SOCKCANCEL_RECV);
    if (client->nrecvs != 0) return true;  // completes through client_request
    if (client->nctls != 0) return true;   // client_start runs us again

    if (client->timerarmed) {
      kel__timer_reset(client->timer, kel_timertype_inactive, nullptr, nullptr, true);
      client->timerarmed = false;
    }
    client->relisten = false;
    if (client->interface != nullptr) ns_interface_detach(&client->interface);
    INSIST(client->naccepts == 0);
    INSIST(client->recursionquota == nullptr);
    if (client->listensocket != nullptr) kel__socket_detach(&client->listensocket);
    if (client->udpsocket != nullptr) kel__socket_detach(&client->udpsocket);
    if (client->dispatch != nullptr) dns_dispatch_detach(&client->dispatch);
    client->attributes = 0;
    client->mortal = false;
    client->state = NS_CLIENTSTATE_INACTIVE;

    if (client->newstate == NS_CLIENTSTATE_INACTIVE) {
      client->newstate = NS_CLIENTSTATE_MAX;
      ns_clientmgr_t *manager = client->manager;
      if (!ns_g_clienttest && manager != nullptr && !manager->exiting)
        inactive_push(manager, client);
      if (client->shutdown_when_idle) kel__task_shutdown(client->task);
      return true;
    }
  }

  // Inactive, to be freed.
  INSIST(client->newstate == NS_CLIENTSTATE_FREED);
  INSIST(client->recursionquota == nullptr);
  INSIST(!linked(client->ilink));
  INSIST(!linked(client->idlelink));
  client_free(client);
  return true;
}

void client_timeout(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(event->ev_type == KEL_TIMEREVENT_LIFE || event->ev_type == KEL_TIMEREVENT_IDLE);
  REQUIRE(client->timer != nullptr);
  kel_event_free(&event);

  // A listener waiting to retry starts listening again.
  if (client->relisten && client->state == NS_CLIENTSTATE_READY && client->naccepts == 0 &&
      client->nrecvs == 0 && client->newstate == NS_CLIENTSTATE_MAX) {
    client->relisten = false;
    client->timerarmed = false;
    // The pause is over: listen now (the error count only drops with a
    // request that arrives, so asking again would only pause again).
    client_listen(client, true);
    return;
  }

  trace(client, "timeout");
  if (client->shutdown != nullptr) {
    ns_client_shutdown_t cb = client->shutdown;
    void *arg = client->shutdown_arg;
    client->shutdown = nullptr;
    client->shutdown_arg = nullptr;
    cb(arg, KEL_R_TIMEDOUT);
  }
  if (client->newstate > NS_CLIENTSTATE_READY) client->newstate = NS_CLIENTSTATE_READY;
  (void)exit_check(client);
}

void client_shutdown(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  trace(client, "shutdown");
  kel_event_free(&event);
  if (client->shutdown != nullptr) {
    ns_client_shutdown_t cb = client->shutdown;
    void *arg = client->shutdown_arg;
    client->shutdown = nullptr;
    client->shutdown_arg = nullptr;
    cb(arg, KEL_R_SHUTTINGDOWN);
  }
  // Whether it is on the inactive list is known only under the list's
  // locks: its neighbours' unlinks rewrite its links from other threads.
  if (client->manager != nullptr) inactive_unlink(client->manager, client);
  client->newstate = NS_CLIENTSTATE_FREED;
  client->shutdown_when_idle = 0;
  (void)exit_check(client);
}

void client_newconn(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *nevent = static_cast<kel_socket_newconnev_t *>(event);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(event->ev_type == KEL_SOCKEVENT_NEWCONN);
  INSIST(client->state == NS_CLIENTSTATE_READY);
  INSIST(client->naccepts == 1);
  client->naccepts--;

  kel_mutex_lock(&client->interface->lock);
  INSIST(client->interface->ntcpcurrent > 0);
  client->interface->ntcpcurrent--;
  kel_mutex_unlock(&client->interface->lock);

  if (nevent->result == KEL_R_SUCCESS) {
    // Taken first, so that a shutdown in progress closes it.
    client->tcpsocket = nevent->newsocket;
    nevent->newsocket = nullptr;
    kel__socket_setname(client->tcpsocket, "client-tcp", nullptr);
    client->state = NS_CLIENTSTATE_READING;
    INSIST(client->recursionquota == nullptr);
    (void)kel__socket_getpeername(client->tcpsocket, &client->peeraddr);
    client->peeraddr_valid = true;
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(3), "new TCP connection");
  } else {
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(3), "accept failed: %s",
                  kel_result_totext(nevent->result));
  }

  if (exit_check(client)) {
    if (nevent->newsocket != nullptr) kel__socket_detach(&nevent->newsocket);
    kel_event_free(&event);
    return;
  }

  if (nevent->result != KEL_R_SUCCESS) {
    // One failed accept must not leave the interface without a listener:
    // accept again.
    kel_event_free(&event);
    if (client->listenerrors < 0xff) client->listenerrors++;
    client_listen(client);
    return;
  }
  client->listenerrors = 0;

  if (ns_g_server != nullptr && ns_g_server->blackhole_acl != nullptr &&
      blackholed(&client->peeraddr)) {
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(10),
                  "blackholed connection attempt");
    client->newstate = NS_CLIENTSTATE_READY;
    (void)exit_check(client);
    kel_event_free(&event);
    return;
  }

  INSIST(!client->tcpmsg_valid);
  dns_tcpmsg_init(client->mctx, client->tcpsocket, &client->tcpmsg);
  client->tcpmsg_valid = true;

  kel_result_t result = KEL_R_SUCCESS;
  if (ns_g_server != nullptr) {
    result = kel_quota_attach(&ns_g_server->tcp_clients_quota, &client->tcpquota);
    // Full: the connection idle the longest makes room, so that idle or
    // slow clients cannot hold every slot while new ones wait unaccepted.
    if (result == KEL_R_QUOTA && idle_close_oldest()) {
      CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(3),
                 "tcp-clients full: closing the connection idle the longest");
      kel_quota_force(&ns_g_server->tcp_clients_quota, &client->tcpquota);
      result = KEL_R_SUCCESS;
    }
  }
  if (result == KEL_R_SUCCESS) result = ns_client_replace(client);
  if (result != KEL_R_SUCCESS)
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_WARNING,
                  "no more TCP clients: %s", kel_result_totext(result));

  client_read(client);
  kel_event_free(&event);
}

// --- responses -----------------------------------------------------------

void client_senddone(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sevent = static_cast<kel_socketevent_t *>(event);
  REQUIRE(sevent == client->sendevent);
  REQUIRE(sevent->ev_type == KEL_SOCKEVENT_SENDDONE);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  trace(client, "senddone");
  if (sevent->result != KEL_R_SUCCESS)
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_WARNING,
                  "error sending response: %s", kel_result_totext(sevent->result));
  INSIST(client->nsends > 0);
  client->nsends--;
  free_tcpbuf(client);
  ns_client_next(client, KEL_R_SUCCESS);
}

// Exactly one of tcpbuffer (rendering) and a non-zero length (a raw send).
kel_result_t client_allocsendbuf(ns_client_t *client, kel_buffer_t *buffer,
                                 kel_buffer_t *tcpbuffer, unsigned int length,
                                 unsigned char *sendbuf, unsigned char **datap) {
  REQUIRE(datap != nullptr);
  REQUIRE((tcpbuffer == nullptr && length != 0) || (tcpbuffer != nullptr && length == 0));
  unsigned char *data;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    INSIST(client->tcpbuf == nullptr);
    if (length + 2 > NS_CLIENT_TCP_BUFFER_SIZE) return KEL_R_NOSPACE;
    client->tcpbuf =
        static_cast<unsigned char *>(kel_mem_get(client->mctx, NS_CLIENT_TCP_BUFFER_SIZE));
    if (client->tcpbuf == nullptr) return KEL_R_NOMEMORY;
    data = client->tcpbuf;
    if (tcpbuffer != nullptr) {
      kel_buffer_init(tcpbuffer, data, NS_CLIENT_TCP_BUFFER_SIZE);
      kel_buffer_init(buffer, data + 2, NS_CLIENT_TCP_BUFFER_SIZE - 2);
    } else {
      kel_buffer_init(buffer, data, NS_CLIENT_TCP_BUFFER_SIZE);
      INSIST(length <= 0xffff);
      kel_buffer_putuint16(buffer, static_cast<std::uint16_t>(length));
    }
  } else {
    data = sendbuf;
    unsigned int bufsize = client->udpsize < NS_CLIENT_SEND_BUFFER_SIZE
                               ? client->udpsize
                               : NS_CLIENT_SEND_BUFFER_SIZE;
    if (length > bufsize) return KEL_R_NOSPACE;
    kel_buffer_init(buffer, data, bufsize);
  }
  *datap = data;
  return KEL_R_SUCCESS;
}

kel_result_t client_sendpkg(ns_client_t *client, kel_buffer_t *buffer) {
  kel_socket_t *sock;
  const kel_sockaddr_t *address;
  unsigned int flags = KEL_SOCKFLAG_IMMEDIATE;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    sock = client->tcpsocket;
    address = nullptr;
  } else {
    sock = client->udpsocket;
    address = &client->peeraddr;
    // The list may have changed since the request came in.
    if (blackholed(address)) return DNS_R_BLACKHOLED;
    flags |= KEL_SOCKFLAG_NORETRY;
  }
  const kel_in6_pktinfo_t *pktinfo = nullptr;
  if ((client->attributes & NS_CLIENTATTR_PKTINFO) != 0 &&
      (client->attributes & NS_CLIENTATTR_MULTICAST) == 0)
    pktinfo = &client->pktinfo;

  kel_region_t r;
  kel_buffer_usedregion(buffer, &r);
  trace(client, "sendto");
  kel_result_t result =
      kel__socket_sendto2(sock, &r, client->task, address, pktinfo, client->sendevent, flags);
  if (result == KEL_R_SUCCESS || result == KEL_R_INPROGRESS) {
    client->nsends++;
    if (result == KEL_R_SUCCESS) {
      client->sendevent->result = KEL_R_SUCCESS;
      client_senddone(client->task, client->sendevent);
    }
    return KEL_R_SUCCESS;
  }
  return result;
}

// The response's OPT record: advertised size, echoed DO and NSID.
kel_result_t client_addopt(ns_client_t *client) {
  REQUIRE(client->opt == nullptr);
  std::uint16_t udpsize = client->optsize;
  unsigned int flags = client->ednsflags & DNS_MESSAGEEXTFLAG_DO;

  dns_ednsopt_t ednsopts[1];
  std::size_t count = 0;
  char nsid[1024];
  if ((client->attributes & NS_CLIENTATTR_WANTNSID) != 0 && ns_g_server != nullptr &&
      (ns_g_server->server_id_uses_hostname || ns_g_server->server_id_text != nullptr)) {
    const char *text = nullptr;
    if (ns_g_server->server_id_uses_hostname) {
      if (ns_os_gethostname != nullptr &&
          ns_os_gethostname(nsid, sizeof(nsid)) == KEL_R_SUCCESS) {
        nsid[sizeof(nsid) - 1] = '\0';
        text = nsid;
      }
    } else {
      text = ns_g_server->server_id_text;
    }
    if (text != nullptr) {
      std::size_t len = std::strlen(text);
      if (len > 0xffff) len = 0xffff;
      ednsopts[0].code = 3;  // NSID
      ednsopts[0].length = static_cast<std::uint16_t>(len);
      ednsopts[0].value = reinterpret_cast<unsigned char *>(const_cast<char *>(text));
      count = 1;
    }
  }
  return dns_message_buildopt(client->message, &client->opt, 0, udpsize, flags,
                              count > 0 ? ednsopts : nullptr, count);
}

// EDNS of the request; on a failure the request has been answered.
kel_result_t process_opt(ns_client_t *client, dns_rdataset_t *opt) {
  client->udpsize = dns_opt_getudpsize(opt);
  if (client->udpsize < 512) client->udpsize = 512;
  client->ednsflags = static_cast<std::uint16_t>(opt->ttl & 0xffff);
  client->ednsversion = static_cast<std::int16_t>((opt->ttl >> 16) & 0xff);
  client->optsize = ns_g_udpsize.load(std::memory_order_relaxed);

  if (client->ednsversion > 0) {
    inc_stats(dns_nsstatscounter_badednsver);
    kel_result_t result = client_addopt(client);
    if (result == KEL_R_SUCCESS) result = DNS_R_BADVERS;
    ns_client_error(client, result);
    return result;
  }

  if (dns_rdataset_first(opt) == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    const unsigned char *p = rdata.data;
    unsigned int remaining = rdata.length;
    while (remaining >= 4) {
      unsigned int code = (static_cast<unsigned int>(p[0]) << 8) | p[1];
      unsigned int len = (static_cast<unsigned int>(p[2]) << 8) | p[3];
      p += 4;
      remaining -= 4;
      if (len > remaining) break;
      if (code == 3) client->attributes |= NS_CLIENTATTR_WANTNSID;
      p += len;
      remaining -= len;
    }
  }

  ns_client_countstat(client, dns_nsstatscounter_edns0in);
  client->wantopt = true;
  return KEL_R_SUCCESS;
}

// --- request reception ----------------------------------------------------

void log_badsig(ns_client_t *client, kel_result_t result) {
  if (!wouldlog(KEL_LOG_ERROR)) return;
  const dns_name_t *tsigowner = nullptr;
  if (dns_message_gettsig(client->message, &tsigowner) != nullptr) {
    char namebuf[DNS_NAME_FORMATSIZE];
    char cnamebuf[DNS_NAME_FORMATSIZE];
    char tsigrcode[64];
    kel_buffer_t b;
    kel_buffer_init(&b, tsigrcode, sizeof(tsigrcode) - 1);
    if (dns_tsigrcode_totext(client->message->tsigstatus, &b) != KEL_R_SUCCESS)
      kel_buffer_clear(&b);
    tsigrcode[kel_buffer_usedlength(&b)] = '\0';
    dns_name_format(tsigowner, namebuf, sizeof(namebuf));
    dns_tsigkey_t *key = dns_message_gettsigkey(client->message);
    if (key != nullptr && key->generated && key->creator != nullptr) {
      dns_name_format(key->creator, cnamebuf, sizeof(cnamebuf));
      CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_ERROR,
                    "request has invalid signature: TSIG %s (%s): %s (%s)", namebuf, cnamebuf,
                    kel_result_totext(result), tsigrcode);
    } else {
      CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_ERROR,
                    "request has invalid signature: TSIG %s: %s (%s)", namebuf,
                    kel_result_totext(result), tsigrcode);
    }
  } else {
    char sig0rcode[64];
    kel_buffer_t b;
    kel_buffer_init(&b, sig0rcode, sizeof(sig0rcode) - 1);
    if (dns_rcode_totext(client->message->sig0status, &b) != KEL_R_SUCCESS)
      kel_buffer_clear(&b);
    sig0rcode[kel_buffer_usedlength(&b)] = '\0';
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_ERROR,
                  "request has invalid signature: %s (%s)", kel_result_totext(result),
                  sig0rcode);
  }
}

// Whether the request's opcode is one this server implements.
bool opcode_implemented(dns_opcode_t opcode) {
  return opcode == dns_opcode_query || opcode == dns_opcode_notify ||
         opcode == dns_opcode_update;
}

// The address the request was sent to; false when it cannot be known.
bool request_destination(ns_client_t *client, bool tcp) {
  ns_interface_t *ifp = client->interface;
  if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) == 0) {
    kel_netaddr_fromsockaddr(&client->destaddr, &ifp->addr);
    return true;
  }
  if (tcp) {
    kel_sockaddr_t sa;
    if (kel__socket_getsockname(client->tcpsocket, &sa) == KEL_R_SUCCESS) {
      kel_netaddr_fromsockaddr(&client->destaddr, &sa);
      return true;
    }
  }
  if (kel_sockaddr_pf(&ifp->addr) == AF_INET6 &&
      (client->attributes & NS_CLIENTATTR_PKTINFO) != 0) {
    kel_netaddr_fromin6(&client->destaddr, &client->pktinfo.ipi6_addr);
    const unsigned char *a = client->pktinfo.ipi6_addr.s6_addr;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
      kel_netaddr_setzone(&client->destaddr, client->pktinfo.ipi6_ifindex);
    return true;
  }
  return false;
}

// The request's view: the kept one when it is the same (most requests),
// else the kept reference moves to it.
void use_view(ns_client_t *client, dns_view_t *view) {
  if (client->keptview != view) {
    if (client->keptview != nullptr) dns_view_detach(&client->keptview);
    dns_view_attach(view, &client->keptview);
  }
  client->view = client->keptview;
}

void client_request(kel_task_t *task, kel_event_t *event) {
  REQUIRE(event != nullptr);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  INSIST(client->recursionquota == nullptr);

  ns_client_requests.increment();

  const bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  kel_buffer_t tbuffer;
  kel_buffer_t *buffer;
  kel_result_t result;
  kel_socketevent_t *sevent = nullptr;

  if (event->ev_type == KEL_SOCKEVENT_RECVDONE) {
    INSIST(!tcp);
    sevent = static_cast<kel_socketevent_t *>(event);
    REQUIRE(sevent == client->recvevent);
    kel_buffer_init(&tbuffer, sevent->region.base, sevent->n);
    kel_buffer_add(&tbuffer, sevent->n);
    buffer = &tbuffer;
    result = sevent->result;
    if (result == KEL_R_SUCCESS) {
      client->peeraddr = sevent->address;
      client->peeraddr_valid = true;
    }
    if ((sevent->attributes & KEL_SOCKEVENTATTR_PKTINFO) != 0) {
      client->attributes |= NS_CLIENTATTR_PKTINFO;
      client->pktinfo = sevent->pktinfo;
    }
    if ((sevent->attributes & KEL_SOCKEVENTATTR_MULTICAST) != 0)
      client->attributes |= NS_CLIENTATTR_MULTICAST;
    INSIST(client->nrecvs == 1);
    client->nrecvs--;
  } else {
    INSIST(tcp);
    REQUIRE(event->ev_type == DNS_EVENT_TCPMSG);
    REQUIRE(event->ev_sender == &client->tcpmsg);
    idle_leave(client);
    buffer = &client->tcpmsg.buffer;
    result = client->tcpmsg.result;
    INSIST(client->nreads == 1);
    client->nreads--;
  }

  if (exit_check(client)) return;
  client->state = client->newstate = NS_CLIENTSTATE_WORKING;

  kel__task_getcurrenttime(task, &client->requesttime);
  client->now = client->requesttime;

  if (result != KEL_R_SUCCESS) {
    if (tcp) {
      ns_client_next(client, result);
      return;
    }
    // A receive error on the UDP socket: log it and listen again, so the
    // interface does not lose this listener for good.  Repeated errors
    // are retried after a pause instead of in a tight loop.
    if (result != KEL_R_CANCELED)
      kel_log_write(lctx(), cat_client(), mod_client(), KEL_LOG_ERROR,
                    "UDP client handler receive error: %s; listening again",
                    kel_result_totext(result));
    if (client->listenerrors < 0xff) client->listenerrors++;
    ns_client_next(client, KEL_R_SUCCESS);
    return;
  }
  client->listenerrors = 0;

  LazyNetaddr netaddr(&client->peeraddr);

  if (ns_client_dropport(kel_sockaddr_getport(&client->peeraddr)) == 1) {
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(10),
                  "dropped request: suspicious port");
    ns_client_next(client, KEL_R_SUCCESS);
    return;
  }

  CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(3), "%s request",
                tcp ? "TCP" : "UDP");

  if (!tcp && ns_g_server != nullptr && ns_g_server->blackhole_acl != nullptr &&
      allowed(netaddr, nullptr, ns_g_server->blackhole_acl)) {
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(10),
                  "blackholed UDP datagram");
    ns_client_next(client, KEL_R_SUCCESS);
    return;
  }

  if ((client->attributes & NS_CLIENTATTR_MULTICAST) != 0) {
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(2),
                  "dropping multicast request");
    ns_client_next(client, DNS_R_REFUSED);
    return;
  }

  dns_messageid_t id;
  unsigned int flags;
  result = dns_message_peekheader(buffer, &id, &flags);
  if (result != KEL_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }

  if ((flags & DNS_MESSAGEFLAG_QR) != 0) {
    if (tcp) {
      trace(client, "unexpected response");
      ns_client_next(client, DNS_R_FORMERR);
    } else {
      dns_dispatch_importrecv(client->dispatch, event);
      ns_client_next(client, KEL_R_SUCCESS);
    }
    return;
  }

  ns_client_countstat(client, client->peeraddr.type.sa.sa_family == AF_INET
                          ? dns_nsstatscounter_requestv4
                          : dns_nsstatscounter_requestv6);
  if (tcp) ns_client_countstat(client, dns_nsstatscounter_tcp);

  dns_message_t *msg = client->message;
  result = dns_message_parse(msg, buffer, 0);
  if (result != KEL_R_SUCCESS) {
    ns_client_error(client, result);
    return;
  }

  if (ns_g_server != nullptr && ns_g_server->opcode_stats != nullptr)
    dns_opcodestats_increment(ns_g_server->opcode_stats, msg->opcode);
  const bool notimp = !opcode_implemented(msg->opcode);

  msg->rcode = dns_rcode_noerror;

  dns_rdataset_t *opt = dns_message_getopt(msg);
  if (opt != nullptr) {
    if (process_opt(client, opt) != KEL_R_SUCCESS) return;
  }

  if (msg->rdclass == 0) {
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(1),
                  "message class could not be determined");
    ns_client_dumpmessage(client, "message class could not be determined");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_FORMERR);
    return;
  }

  if (!request_destination(client, tcp)) {
    UNEXPECTED_ERROR("failed to get request's destination: %s",
                     kel_result_totext(KEL_R_NOTFOUND));
    ns_client_next(client, KEL_R_SUCCESS);
    return;
  }

  // View selection.
  kel_result_t sigresult = KEL_R_SUCCESS;
  if (ns_g_server != nullptr) {
    for (dns_view_t *view = ns_g_server->viewlist.head; view != nullptr;
         view = view->link_next) {
      if (msg->rdclass != view->rdclass && msg->rdclass != dns_rdataclass_any) continue;
      sigresult = dns_message_rechecksig(msg, view);
      const dns_name_t *identity = nullptr;
      if (sigresult == KEL_R_SUCCESS) {
        // A negotiated key names no one a match list could mean.
        dns_tsigkey_t *key = dns_message_gettsigkey(msg);
        if (key != nullptr && !key->generated) identity = dns_tsigkey_identity(key);
      }
      if (allowed(netaddr, identity, view->matchclients) &&
          allowed(&client->destaddr, identity, view->matchdestinations) &&
          !((msg->flags & DNS_MESSAGEFLAG_RD) == 0 && view->matchrecursiveonly)) {
        use_view(client, view);
        break;
      }
    }
  }

  if (client->view == nullptr) {
    dns_message_resetsig(msg);
    kel_region_t *raw = dns_message_getrawmessage(msg);
    if (raw != nullptr) {
      kel_buffer_t b;
      kel_buffer_init(&b, raw->base, raw->length);
      kel_buffer_add(&b, raw->length);
      (void)dns_tsig_verify(&b, msg, nullptr, nullptr);
    }
    if (wouldlog(KEL_LOG_DEBUG(1))) {
      char classname[11];
      dns_rdataclass_format(msg->rdclass, classname, sizeof(classname));
      CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(1),
                    "no matching view in class '%s'", classname);
    }
    ns_client_dumpmessage(client, "no matching view in class");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_REFUSED);
    return;
  }

  CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(5), "using view '%s'",
                client->view->name);

  // The request's signature.
  client->signer = nullptr;
  dns_name_t *signername = dns_fixedname_initname(&client->signername);
  result = dns_message_signer(msg, signername);
  if (result != KEL_R_NOTFOUND) {
    const dns_name_t *owner = nullptr;
    inc_stats(dns_message_gettsig(msg, &owner) != nullptr ? dns_nsstatscounter_tsigin
                                                          : dns_nsstatscounter_sig0in);
  }
  if (result == KEL_R_SUCCESS) {
    if (wouldlog(KEL_LOG_DEBUG(3))) {
      char namebuf[DNS_NAME_FORMATSIZE];
      dns_name_format(signername, namebuf, sizeof(namebuf));
      CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3),
                    "request has valid signature: %s", namebuf);
    }
    client->signer = signername;
  } else if (result == KEL_R_NOTFOUND) {
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3),
                  "request is not signed");
  } else if (result == DNS_R_NOIDENTITY) {
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3),
                  "request is signed by a nonauthoritative key");
  } else {
    inc_stats(dns_nsstatscounter_invalidsig);
    log_badsig(client, result);
    if (!(msg->tsigstatus == kTsigBadKey && msg->opcode == dns_opcode_update)) {
      ns_client_error(client, sigresult);
      return;
    }
  }

  // Recursion available?
  dns_view_t *view = client->view;
  bool ra = false;
  // The cache ACLs are often the recursion ones (the configuration lets
  // one stand for the other): each is matched once.
  if (view->resolver != nullptr && view->recursion &&
      ns_client_checkaclsilent(client, nullptr, view->recursionacl, true) == KEL_R_SUCCESS &&
      (view->cacheacl == view->recursionacl ||
       ns_client_checkaclsilent(client, nullptr, view->cacheacl, true) == KEL_R_SUCCESS) &&
      ns_client_checkaclsilent(client, &client->destaddr, view->recursiononacl, true) ==
          KEL_R_SUCCESS &&
      (view->cacheonacl == view->recursiononacl ||
       ns_client_checkaclsilent(client, &client->destaddr, view->cacheonacl, true) ==
           KEL_R_SUCCESS))
    ra = true;
  if (ra) client->attributes |= NS_CLIENTATTR_RA;
  CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3),
                ra ? "recursion available" : "recursion not available");

  // The largest UDP response.
  if (client->udpsize > 512) {
    std::uint16_t udpsize = view->maxudp;
    dns_peer_t *peer = nullptr;
    if (view->peers != nullptr &&
        dns_peerlist_peerbyaddr(view->peers, netaddr.get(), &peer) == KEL_R_SUCCESS) {
      std::uint16_t peermax;
      if (dns_peer_getmaxudp(peer, &peermax) == KEL_R_SUCCESS) udpsize = peermax;
      dns_peer_detach(&peer);
    }
    if (client->udpsize > udpsize) client->udpsize = udpsize;
    if (client->udpsize < 512) client->udpsize = 512;
  }

  switch (msg->opcode) {
    case dns_opcode_query:
      trace(client, "query");
      ns_query_start(client);
      break;
    case dns_opcode_update:
      trace(client, "update");
      ns_client_settimeout(client, kUpdateTimeout);
      ns_update_start(client, sigresult);
      break;
    case dns_opcode_notify:
      trace(client, "notify");
      ns_client_settimeout(client, kUpdateTimeout);
      ns_notify_start(client);
      break;
    case dns_opcode_iquery:
      trace(client, "iquery");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
    default:
      trace(client, "unknown opcode");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
  }
}

// --- managers ---------------------------------------------------------------

// The first `ready` of n queues have their locks.
void destroy_queues(kel_mem_t *mctx, ns_clientqueue *queues, unsigned int ready,
                    unsigned int n) {
  for (unsigned int i = 0; i < ready; i++) {
    kel_mutex_destroy(&queues[i].headlock);
    kel_mutex_destroy(&queues[i].taillock);
  }
  kel_mem_put(mctx, queues, sizeof(ns_clientqueue) * n);
}

// n queues with their locks, or NULL.
ns_clientqueue *create_queues(kel_mem_t *mctx, unsigned int n) {
  auto *queues = static_cast<ns_clientqueue *>(kel_mem_get(mctx, sizeof(ns_clientqueue) * n));
  if (queues == nullptr) return nullptr;
  for (unsigned int i = 0; i < n; i++) {
    queues[i].head = queues[i].tail = nullptr;
    if (kel_mutex_init(&queues[i].headlock) != KEL_R_SUCCESS) {
      destroy_queues(mctx, queues, i, n);
      return nullptr;
    }
    if (kel_mutex_init(&queues[i].taillock) != KEL_R_SUCCESS) {
      kel_mutex_destroy(&queues[i].headlock);
      destroy_queues(mctx, queues, i, n);
      return nullptr;
    }
  }
  return queues;
}

void clientmgr_destroy(ns_clientmgr_t *manager) {
  REQUIRE(manager->clients.head == nullptr);
  mtrace(manager, "clientmgr_destroy");
  for (auto &m : manager->mctxpool)
    if (m != nullptr) kel_mem_detach(&m);
  destroy_queues(manager->mctx, manager->inactive, manager->ninactive, manager->ninactive);
  kel_mutex_destroy(&manager->lock);
  kel_mutex_destroy(&manager->listlock);
  kel_mutex_destroy(&manager->reclock);
  manager->magic = 0;
  kel_mem_put(manager->mctx, manager, sizeof(*manager));
}

}  // namespace

// --- public: managers --------------------------------------------------------

kel_result_t ns_clientmgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                 kel_timermgr_t *timermgr, ns_clientmgr_t **managerp) {
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  auto *manager = static_cast<ns_clientmgr_t *>(kel_mem_get(mctx, sizeof(ns_clientmgr_t)));
  if (manager == nullptr) return KEL_R_NOMEMORY;
  std::memset(static_cast<void *>(manager), 0, sizeof(*manager));

  unsigned int nworkers = kel__taskmgr_nworkers(taskmgr);
  manager->ninactive = nworkers == 0 ? 1 : nworkers;
  manager->inactive = create_queues(mctx, manager->ninactive);
  if (manager->inactive == nullptr) {
    kel_mem_put(mctx, manager, sizeof(*manager));
    return KEL_R_NOMEMORY;
  }
  kel_mutex_t *locks[] = {&manager->lock, &manager->listlock, &manager->reclock};
  for (std::size_t i = 0; i < sizeof(locks) / sizeof(locks[0]); i++) {
    kel_result_t result = kel_mutex_init(locks[i]);
    if (result != KEL_R_SUCCESS) {
      while (i-- > 0) kel_mutex_destroy(locks[i]);
      destroy_queues(mctx, manager->inactive, manager->ninactive, manager->ninactive);
      kel_mem_put(mctx, manager, sizeof(*manager));
      return result;
    }
  }
  manager->mctx = mctx;
  manager->taskmgr = taskmgr;
  manager->timermgr = timermgr;
  manager->exiting = false;
  manager->nextmctx = 0;
  manager->magic = NS_CLIENTMGR_MAGIC;
  mtrace(manager, "create");
  *managerp = manager;
  return KEL_R_SUCCESS;
}

kel_result_t ns_tcpidle_create(kel_mem_t *mctx, ns_tcpidle_t **idlep) {
  REQUIRE(idlep != nullptr && *idlep == nullptr);
  auto *idle = static_cast<ns_tcpidle_t *>(kel_mem_get(mctx, sizeof(ns_tcpidle_t)));
  if (idle == nullptr) return KEL_R_NOMEMORY;
  kel_result_t result = kel_mutex_init(&idle->lock);
  if (result != KEL_R_SUCCESS) {
    kel_mem_put(mctx, idle, sizeof(*idle));
    return result;
  }
  idle->list.head = idle->list.tail = nullptr;
  *idlep = idle;
  return KEL_R_SUCCESS;
}

void ns_tcpidle_destroy(kel_mem_t *mctx, ns_tcpidle_t **idlep) {
  REQUIRE(idlep != nullptr);
  ns_tcpidle_t *idle = *idlep;
  if (idle == nullptr) return;
  *idlep = nullptr;
  INSIST(idle->list.head == nullptr);
  kel_mutex_destroy(&idle->lock);
  kel_mem_put(mctx, idle, sizeof(*idle));
}

// TCP clients replace themselves from whichever worker accepted: the round
// robin counter is bumped atomically.
static unsigned int next_tcp_worker(ns_clientmgr_t *manager) {
  return __atomic_fetch_add(&manager->nexttcpworker, 1u, __ATOMIC_RELAXED);
}

kel_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp) {
  REQUIRE(manager != nullptr && manager->magic == NS_CLIENTMGR_MAGIC);
  REQUIRE(n > 0);
  mtrace(manager, "createclients");
  for (unsigned int i = 0; i < n; i++) {
    kel_result_t result;
    if (tcp) {
      result = get_client(manager, ifp, nullptr, true, next_tcp_worker(manager));
    } else {
      REQUIRE(static_cast<int>(i) < ifp->nudpdispatch);
      // Client i serves dispatch i on worker i: the dispatch's socket is
      // then served by the same worker as the client's task.
      result = get_client(manager, ifp, ifp->udpdispatch[i], false, i);
    }
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

void ns_clientmgr_destroy(ns_clientmgr_t **managerp) {
  REQUIRE(managerp != nullptr);
  ns_clientmgr_t *manager = *managerp;
  REQUIRE(manager != nullptr && manager->magic == NS_CLIENTMGR_MAGIC);
  mtrace(manager, "destroy");

  bool exclusive = false;
  if (ns_g_server != nullptr && ns_g_server->task != nullptr &&
      kel__task_current() == ns_g_server->task &&
      kel__task_beginexclusive(ns_g_server->task) == KEL_R_SUCCESS)
    exclusive = true;

  kel_mutex_lock(&manager->lock);
  manager->exiting = true;
  kel_mutex_unlock(&manager->lock);

  kel_mutex_lock(&manager->listlock);
  for (ns_client_t *c = manager->clients.head; c != nullptr; c = c->clientlink.next)
    kel__task_shutdown(c->task);
  bool empty = manager->clients.head == nullptr;
  kel_mutex_unlock(&manager->listlock);

  if (exclusive) kel__task_endexclusive(ns_g_server->task);
  if (empty) clientmgr_destroy(manager);
  *managerp = nullptr;
}

namespace {

void client_sweep(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  kel_event_free(&event);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  // A request in progress keeps what it uses; its end lets go of a
  // database its zone no longer serves, and of the rest after it.
  if (client->state == NS_CLIENTSTATE_WORKING || client->state == NS_CLIENTSTATE_RECURSING) {
    client->sweepafter = true;
    return;
  }
  ns_query_dropkept(client);
  // A view the reload replaced goes with its last client.
  if (client->keptview != nullptr) dns_view_detach(&client->keptview);
}

}  // namespace

void ns_clientmgr_sweepidle(ns_clientmgr_t *manager) {
  REQUIRE(manager != nullptr && manager->magic == NS_CLIENTMGR_MAGIC);
  if (manager->exiting) return;
  // Under the list lock: a client on the list has its task (it unlinks
  // itself first, then purges what was sent to it).
  kel_mutex_lock(&manager->listlock);
  for (ns_client_t *c = manager->clients.head; c != nullptr; c = c->clientlink.next) {
    kel_event_t *ev = kel_event_allocate(manager->mctx, c, NS_EVENT_CLIENTSWEEP, client_sweep, c,
                                         sizeof(kel_event_t));
    kel__task_send(c->task, &ev);
  }
  kel_mutex_unlock(&manager->listlock);
}

void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager) {
  REQUIRE(manager != nullptr && manager->magic == NS_CLIENTMGR_MAGIC);
  kel_mutex_lock(&manager->reclock);
  for (ns_client_t *client = manager->recursing.head; client != nullptr;
       client = client->recursinglink.next) {
    INSIST(client->state == NS_CLIENTSTATE_RECURSING);
    char peerbuf[63];
    ns_client_name(client, peerbuf, sizeof(peerbuf));
    const char *sep1 = "", *viewname = "";
    if (client->view != nullptr && std::strcmp(client->view->name, "_wren") != 0 &&
        std::strcmp(client->view->name, "_default") != 0) {
      sep1 = ": view ";
      viewname = client->view->name;
    }
    char namebuf[1024], origbuf[1024], typebuf[11], classbuf[11];
    const char *sep2 = "", *origname = "";
    kel_mutex_lock(&client->query.fetchlock);
    INSIST(client->query.qname != nullptr);
    dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
    if (client->query.origqname != nullptr &&
        !dns_name_equal(client->query.origqname, client->query.qname)) {
      dns_name_format(client->query.origqname, origbuf, sizeof(origbuf));
      sep2 = " for ";
      origname = origbuf;
    }
    dns_rdataset_t *rdataset = client->query.qname->list.head;
    if (rdataset == nullptr && client->query.origqname != nullptr)
      rdataset = client->query.origqname->list.head;
    if (rdataset != nullptr) {
      dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
      dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
    } else {
      std::strcpy(typebuf, "-");
      std::strcpy(classbuf, "-");
    }
    kel_mutex_unlock(&client->query.fetchlock);
    std::fprintf(f, "; client %s%s%s: id %u '%s/%s/%s'%s%s requesttime %d\n", peerbuf, sep1,
                 viewname, static_cast<unsigned int>(client->message->id), namebuf, typebuf,
                 classbuf, sep2, origname, static_cast<int>(client->requesttime));
  }
  kel_mutex_unlock(&manager->reclock);
}

// --- public: client services ---------------------------------------------------

void ns_client_endrequest(ns_client_t *client) {
  INSIST(client->naccepts == 0);
  INSIST(client->nreads == 0);
  INSIST(client->nsends == 0);
  INSIST(client->nrecvs == 0);
  INSIST(client->nupdates == 0);
  INSIST(client->state == NS_CLIENTSTATE_WORKING ||
         client->state == NS_CLIENTSTATE_RECURSING);
  trace(client, "endrequest");
  ns_client_flushstats(client);  // a request that got no response
  // The message goes first: its rdatasets may still be bound to the
  // database versions that the request's own reset (next) closes.
  release_opt(client);
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  if (client->next != nullptr) {
    void (*next)(ns_client_t *) = client->next;
    client->next = nullptr;
    next(client);
  }
  client->view = nullptr;  // still held by keptview
  if (client->sweepafter) {
    // Say, the update this request made: the versions before it go.
    client->sweepafter = false;
    ns_query_dropkept(client);
    if (client->keptview != nullptr) dns_view_detach(&client->keptview);
  }
  client->signer = nullptr;
  client->udpsize = 512;
  client->ednsflags = 0;
  client->ednsversion = -1;
  client->wantopt = false;
  if (client->recursionquota != nullptr) kel_quota_detach(&client->recursionquota);
  client->attributes &= NS_CLIENTATTR_TCP;
}

void ns_client_next(ns_client_t *client, kel_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->state == NS_CLIENTSTATE_WORKING ||
          client->state == NS_CLIENTSTATE_RECURSING ||
          client->state == NS_CLIENTSTATE_READING);
  trace(client, "next");
  if (result != KEL_R_SUCCESS)
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3),
                  "request failed: %s", kel_result_totext(result));
  int newstate = (result == KEL_R_SUCCESS && (client->attributes & NS_CLIENTATTR_TCP) != 0)
                     ? NS_CLIENTSTATE_READING
                     : NS_CLIENTSTATE_READY;
  if (client->newstate > newstate) client->newstate = newstate;
  (void)exit_check(client);
}

void ns_client_attach(ns_client_t *source, ns_client_t **targetp) {
  REQUIRE(NS_CLIENT_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->references++;
  CLIENT_LOG(source, cat_client(), mod_client(), KEL_LOG_DEBUG(10),
                "ns_client_attach: ref = %d", source->references);
  *targetp = source;
}

void ns_client_detach(ns_client_t **clientp) {
  REQUIRE(clientp != nullptr);
  ns_client_t *client = *clientp;
  REQUIRE(NS_CLIENT_VALID(client));
  client->references--;
  INSIST(client->references >= 0);
  *clientp = nullptr;
  CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(10),
                "ns_client_detach: ref = %d", client->references);
  (void)exit_check(client);
}

kel_result_t ns_client_replace(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->manager != nullptr);
  trace(client, "replace");
  kel_result_t result;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0) {
    ns_clientmgr_t *manager = client->manager;
    result = get_client(manager, client->interface, nullptr, true, next_tcp_worker(manager));
  } else {
    result = get_client(client->manager, client->interface, client->dispatch, false,
                        client->worker);
  }
  if (result != KEL_R_SUCCESS) return result;
  client->mortal = true;
  return KEL_R_SUCCESS;
}

bool ns_client_shuttingdown(ns_client_t *client) {
  return client->newstate == NS_CLIENTSTATE_FREED;
}

void ns_client_settimeout(ns_client_t *client, unsigned int seconds) {
  kel_interval_t interval;
  kel_interval_set(&interval, seconds, 0);
  kel_result_t result =
      kel__timer_reset(client->timer, kel_timertype_once, nullptr, &interval, false);
  client->timerarmed = true;
  client->relisten = false;
  if (result != KEL_R_SUCCESS)
    CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_ERROR, "setting timeout: %s",
                  kel_result_totext(result));
}

void ns_client_recursing(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(client->state == NS_CLIENTSTATE_WORKING);
  ns_clientmgr_t *manager = client->manager;
  kel_mutex_lock(&manager->reclock);
  client->state = client->newstate = NS_CLIENTSTATE_RECURSING;
  list_append(manager->recursing, client, &ns_client_t::recursinglink);
  kel_mutex_unlock(&manager->reclock);
}

void ns_client_killoldestquery(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  ns_clientmgr_t *manager = client->manager;
  kel_mutex_lock(&manager->reclock);
  ns_client_t *oldest = manager->recursing.head;
  // Cancelled before the list's lock goes: once off the list the client
  // could finish, be reused for a new request or be freed, and a cancel
  // after that would hit the wrong fetch or no client at all.
  if (oldest != nullptr) {
    list_unlink(manager->recursing, oldest, &ns_client_t::recursinglink);
    ns_query_cancel(oldest);
  }
  kel_mutex_unlock(&manager->reclock);
}

void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
  kel_mutex_lock(&client->query.fetchlock);
  if (client->query.restarts > 0) {
    // The name in use was found by this request, not owned by the message.
    dns_message_puttempname(client->message, &client->query.qname);
  }
  client->query.qname = name;
  kel_mutex_unlock(&client->query.fetchlock);
}

kel_result_t ns_client_sourceip(dns_clientinfo_t *ci, kel_sockaddr_t **addrp) {
  REQUIRE(ci != nullptr);
  auto *client = static_cast<ns_client_t *>(ci->data);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(addrp != nullptr);
  *addrp = &client->peeraddr;
  return KEL_R_SUCCESS;
}

kel_sockaddr_t *ns_client_getsockaddr(ns_client_t *client) { return &client->peeraddr; }

// --- public: responses -------------------------------------------------------

int ns_client_dropport(std::uint16_t port) {
  switch (port) {
    case 7:
    case 13:
    case 19:
    case 37:
      return 1;
    case 464:
      return 2;
    default:
      return 0;
  }
}

namespace {

// The compression context of a response.  Each thread keeps one between
// responses and starts it afresh for the next (only what the last one
// used is cleared, and the table stays warm in the cache); one that is in
// use already, were rendering ever to nest, gives way to one of its own.
class RenderContext {
 public:
  explicit RenderContext(kel_mem_t *mctx) {
    Kept &k = kept();
    if (!k.busy) {
      k.busy = true;
      if (k.ready)
        dns_compress_restart(&k.cctx, -1, mctx);
      else
        (void)dns_compress_init(&k.cctx, -1, mctx);
      k.ready = true;
      cctx_ = &k.cctx;
      return;
    }
    mctx_ = mctx;
    own_ = static_cast<dns_compress_t *>(kel_mem_get(mctx, sizeof(dns_compress_t)));
    if (own_ != nullptr) (void)dns_compress_init(own_, -1, mctx);
    cctx_ = own_;
  }
  RenderContext(const RenderContext &) = delete;
  RenderContext &operator=(const RenderContext &) = delete;
  ~RenderContext() { release(); }

  dns_compress_t *get() const { return cctx_; }

  // Done with it: the kept one stays valid for the next response.
  void release() {
    if (cctx_ == nullptr) return;
    if (own_ != nullptr) {
      dns_compress_invalidate(own_);
      kel_mem_put(mctx_, own_, sizeof(dns_compress_t));
      own_ = nullptr;
    } else {
      kept().busy = false;
    }
    cctx_ = nullptr;
  }

 private:
  struct Kept {
    dns_compress_t cctx;
    bool ready;
    bool busy;
  };
  static Kept &kept() {
    thread_local Kept k{};
    return k;
  }

  dns_compress_t *cctx_ = nullptr;
  dns_compress_t *own_ = nullptr;
  kel_mem_t *mctx_ = nullptr;
};

}  // namespace

void ns_client_send(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  trace(client, "send");
  dns_message_t *msg = client->message;
  if ((client->attributes & NS_CLIENTATTR_RA) != 0) msg->flags |= DNS_MESSAGEFLAG_RA;

  unsigned int render_opts = 0;
  unsigned int preferred_glue = 0;
  if ((client->attributes & NS_CLIENTATTR_WANTDNSSEC) == 0)
    render_opts = DNS_MESSAGERENDER_OMITDNSSEC;
  if (client->view != nullptr) {
    if (client->view->preferred_glue == dns_rdatatype_a)
      preferred_glue = DNS_MESSAGERENDER_PREFER_A;
    else if (client->view->preferred_glue == dns_rdatatype_aaaa)
      preferred_glue = DNS_MESSAGERENDER_PREFER_AAAA;
  }
  if ((client->attributes & NS_CLIENTATTR_FILTER_AAAA) != 0) {
    render_opts |= DNS_MESSAGERENDER_FILTER_AAAA;
    if (preferred_glue == DNS_MESSAGERENDER_PREFER_AAAA)
      preferred_glue = DNS_MESSAGERENDER_PREFER_A;
  }

  // UDP responses are rendered on the stack: nothing allocated.
  unsigned char sendbuf[NS_CLIENT_SEND_BUFFER_SIZE];
  kel_buffer_t buffer;
  kel_buffer_t tcpbuffer;
  unsigned char *data;
  RenderContext cctx(client->mctx);
  bool opt_included = false;
  const bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;

  kel_result_t result = client_allocsendbuf(client, &buffer, &tcpbuffer, 0, sendbuf, &data);
  if (result != KEL_R_SUCCESS) goto done;
  if (cctx.get() == nullptr) {
    result = KEL_R_NOMEMORY;
    goto done;
  }
  dns_compress_setsensitive(cctx.get(), true);

  result = dns_message_renderbegin(msg, cctx.get(), &buffer);
  if (result != KEL_R_SUCCESS) goto done;

  // Built only now: an answer from the memo never needed it.  Without
  // memory for it the response still goes, without its OPT.
  if (client->wantopt && client->opt == nullptr) (void)client_addopt(client);
  client->wantopt = false;
  if (client->opt != nullptr) {
    result = dns_message_setopt(msg, client->opt);
    // Handed over either way: the message owns it now or has put it back.
    client->opt = nullptr;
    if (result != KEL_R_SUCCESS) goto done;
    opt_included = true;
  }

  result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
  if (result == KEL_R_NOSPACE) {
    msg->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != KEL_R_SUCCESS) goto done;
  // A rate-limit slip asked for the question alone.
  if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0) goto renderend;

  result = dns_message_rendersection(msg, DNS_SECTION_ANSWER,
                                     DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == KEL_R_NOSPACE) {
    msg->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != KEL_R_SUCCESS) goto done;
  result = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY,
                                     DNS_MESSAGERENDER_PARTIAL | render_opts);
  if (result == KEL_R_NOSPACE) {
    msg->flags |= DNS_MESSAGEFLAG_TC;
    goto renderend;
  }
  if (result != KEL_R_SUCCESS) goto done;
  result = dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, preferred_glue | render_opts);
  if (result != KEL_R_SUCCESS && result != KEL_R_NOSPACE) goto done;

renderend:
  result = dns_message_renderend(msg);
  if (result != KEL_R_SUCCESS) goto done;
  cctx.release();
  if (client->query.memo.capture) {
    kel_region_t r;
    kel_buffer_usedregion(&buffer, &r);
    ns_query_memoize(client, r.base, r.length);
  }

  // Counted before the send: a send done at once ends the request and
  // resets the message.
  ns_client_countstat(client, dns_nsstatscounter_response);
  if (opt_included) ns_client_countstat(client, dns_nsstatscounter_edns0out);
  if (dns_message_gettsigkey(msg) != nullptr) ns_client_countstat(client, dns_nsstatscounter_tsigout);
  if (dns_message_getsig0key(msg) != nullptr) ns_client_countstat(client, dns_nsstatscounter_sig0out);
  if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0)
    ns_client_countstat(client, dns_nsstatscounter_truncatedresp);
  ns_client_flushstats(client);

  if (tcp) {
    kel_region_t r;
    kel_buffer_usedregion(&buffer, &r);
    kel_buffer_putuint16(&tcpbuffer, static_cast<std::uint16_t>(r.length));
    kel_buffer_add(&tcpbuffer, r.length);
    result = client_sendpkg(client, &tcpbuffer);
  } else {
    result = client_sendpkg(client, &buffer);
  }

  if (result == KEL_R_SUCCESS) return;

done:
  free_tcpbuf(client);
  cctx.release();
  ns_client_next(client, result);
}

void ns_client_sendraw(ns_client_t *client, dns_message_t *message) {
  REQUIRE(NS_CLIENT_VALID(client));
  trace(client, "sendraw");
  unsigned char sendbuf[NS_CLIENT_SEND_BUFFER_SIZE];
  kel_buffer_t buffer;
  unsigned char *data;
  kel_result_t result;
  kel_region_t *mr = dns_message_getrawmessage(message);
  if (mr == nullptr) {
    result = KEL_R_UNEXPECTEDEND;
    goto done;
  }
  if (mr->length < 2) {
    result = KEL_R_UNEXPECTEDEND;
    goto done;
  }
  result = client_allocsendbuf(client, &buffer, nullptr, mr->length, sendbuf, &data);
  if (result != KEL_R_SUCCESS) goto done;
  {
    kel_region_t r;
    kel_buffer_availableregion(&buffer, &r);
    if (r.length < mr->length) {
      result = KEL_R_NOSPACE;
      goto done;
    }
    std::memcpy(r.base, mr->base, mr->length);
    r.base[0] = static_cast<unsigned char>((client->message->id >> 8) & 0xff);
    r.base[1] = static_cast<unsigned char>(client->message->id & 0xff);
    kel_buffer_add(&buffer, mr->length);
  }
  result = client_sendpkg(client, &buffer);
  if (result == KEL_R_SUCCESS) return;

done:
  free_tcpbuf(client);
  ns_client_next(client, result);
}

void ns_client_error(ns_client_t *client, kel_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  trace(client, "error");
  dns_message_t *message = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);

  if (rcode == dns_rcode_formerr &&
      ns_client_dropport(kel_sockaddr_getport(&client->peeraddr)) != 0) {
    if (wouldlog(KEL_LOG_DEBUG(10))) {
      char buf[64];
      kel_buffer_t b;
      kel_buffer_init(&b, buf, sizeof(buf) - 1);
      if (dns_rcode_totext(rcode, &b) != KEL_R_SUCCESS) {
        kel_buffer_clear(&b);
        kel_buffer_putstr(&b, "UNKNOWN RCODE");
      }
      CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(10),
                    "dropped error (%.*s) response: suspicious port",
                    static_cast<int>(kel_buffer_usedlength(&b)), buf);
    }
    ns_client_next(client, KEL_R_SUCCESS);
    return;
  }

  // Errors are limited too: a forged source could otherwise turn a flood
  // of bad requests into a flood of REFUSED at its victim.  They are never
  // slipped.
  if (client->view != nullptr && client->view->rrl != nullptr &&
      rcode != dns_rcode_noerror && rcode != dns_rcode_nxdomain) {
    const bool logit = wouldlog(KEL_LOG_INFO);
    char logbuf[DNS_RRL_LOG_BUF_LEN];
    dns_rrl_result_t verdict =
        dns_rrl(client->view, &client->peeraddr, (client->attributes & NS_CLIENTATTR_TCP) != 0,
                dns_rdataclass_in, 0, nullptr, result, client->now, logit, logbuf,
                sizeof(logbuf));
    if (verdict != DNS_RRL_RESULT_OK) {
      if (logit && logbuf[0] != '\0')
        ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, KEL_LOG_INFO,
                      "%s", logbuf);
      if (!client->view->rrl->log_only) {
        inc_stats(dns_nsstatscounter_ratedropped);
        inc_stats(dns_nsstatscounter_dropped);
        ns_client_next(client, DNS_R_DROP);
        return;
      }
    }
  }

  message->flags &= ~(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
  kel_result_t r = dns_message_reply(message, true);
  if (r != KEL_R_SUCCESS) {
    r = dns_message_reply(message, false);
    if (r != KEL_R_SUCCESS) {
      ns_client_next(client, r);
      return;
    }
  }
  message->rcode = rcode;

  if (rcode == dns_rcode_formerr) {
    if (kel_sockaddr_equal(&client->peeraddr, &client->lastformerr.addr) &&
        message->id == client->lastformerr.id &&
        static_cast<std::uint32_t>(client->requesttime - client->lastformerr.time) <
            kFormerrLoopWindow) {
      CLIENT_LOG(client, cat_client(), mod_client(), KEL_LOG_DEBUG(1),
                    "possible error packet loop, FORMERR dropped");
      ns_client_next(client, KEL_R_SUCCESS);
      return;
    }
    client->lastformerr.addr = client->peeraddr;
    client->lastformerr.time = client->requesttime;
    client->lastformerr.id = message->id;
  }
  ns_client_send(client);
}

// --- public: ACLs, logging, diagnostics ------------------------------------------

kel_result_t ns_client_checkaclsilent(ns_client_t *client, const kel_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow) {
  if (acl == nullptr) {
    if (default_allow) return KEL_R_SUCCESS;
    return DNS_R_REFUSED;
  }
  int match;
  if (dns_acl_fixedmatch(acl, &match)) {
    if (match > 0) return KEL_R_SUCCESS;
    return DNS_R_REFUSED;
  }
  kel_netaddr_t tmp;
  if (netaddr == nullptr) {
    kel_netaddr_fromsockaddr(&tmp, &client->peeraddr);
    netaddr = &tmp;
  }
  if (allowed(netaddr, client->signer, acl)) return KEL_R_SUCCESS;
  return DNS_R_REFUSED;
}

kel_result_t ns_client_checkacl(ns_client_t *client, const kel_sockaddr_t *sockaddr,
                                const char *opname, dns_acl_t *acl, bool default_allow,
                                int log_level) {
  kel_netaddr_t netaddr;
  kel_netaddr_t *np = nullptr;
  if (sockaddr != nullptr) {
    kel_netaddr_fromsockaddr(&netaddr, sockaddr);
    np = &netaddr;
  }
  kel_result_t result = ns_client_checkaclsilent(client, np, acl, default_allow);
  if (result == KEL_R_SUCCESS)
    CLIENT_LOG(client, cat_security(), mod_client(), KEL_LOG_DEBUG(3), "%s approved",
                  opname);
  else
    CLIENT_LOG(client, cat_security(), mod_client(), log_level, "%s denied", opname);
  return result;
}

void ns_client_aclmsg(const char *msg, const dns_name_t *name, dns_rdatatype_t type,
                      dns_rdataclass_t rdclass, char *buf, unsigned int len) {
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[20];
  char classbuf[20];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdatatype_format(type, typebuf, sizeof(typebuf));
  dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
  std::snprintf(buf, len, "%s '%s/%s/%s'", msg, namebuf, typebuf, classbuf);
}

void ns_client_name(ns_client_t *client, char *buf, std::size_t size) {
  if (client->peeraddr_valid)
    kel_sockaddr_format(&client->peeraddr, buf, static_cast<unsigned int>(size));
  else
    std::snprintf(buf, size, "@%p", static_cast<void *>(client));
}

namespace {

// "client <peer>[/key <signer>][ (<question>)][: view <view>]": the prefix
// of every line about a client.
void client_prefix(ns_client_t *client, char *buf, std::size_t size) {
  char peerbuf[63];
  ns_client_name(client, peerbuf, sizeof(peerbuf));

  char signerbuf[DNS_NAME_FORMATSIZE];
  const char *sep1 = "", *signer = "";
  if (client->signer != nullptr) {
    dns_name_format(client->signer, signerbuf, sizeof(signerbuf));
    sep1 = "/key ";
    signer = signerbuf;
  }

  char qnamebuf[DNS_NAME_FORMATSIZE];
  const char *sep2 = "", *qname = "", *sep3 = "";
  const dns_name_t *q = client->query.origqname != nullptr ? client->query.origqname
                                                           : client->query.qname;
  if (q != nullptr) {
    dns_name_format(q, qnamebuf, sizeof(qnamebuf));
    sep2 = " (";
    qname = qnamebuf;
    sep3 = ")";
  }

  const char *sep4 = "", *viewname = "";
  if (client->view != nullptr && client->view->name != nullptr &&
      std::strcmp(client->view->name, "_wren") != 0 &&
      std::strcmp(client->view->name, "_default") != 0) {
    sep4 = ": view ";
    viewname = client->view->name;
  }
  std::snprintf(buf, size, "client %s%s%s%s%s%s%s%s", peerbuf, sep1, signer, sep2, qname, sep3,
                sep4, viewname);
}

}  // namespace

void ns_client_logv(ns_client_t *client, kel_logcategory_t *category,
                    kel_logmodule_t *module, int level, const char *fmt, va_list ap) {
  char msgbuf[2048];
  std::vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  char prefix[63 + 2 * DNS_NAME_FORMATSIZE + 300];
  client_prefix(client, prefix, sizeof(prefix));
  kel_log_write(ns_g_lctx, category, module, level, "%s: %s", prefix, msgbuf);
}

void ns_client_log(ns_client_t *client, kel_logcategory_t *category, kel_logmodule_t *module,
                   int level, const char *fmt, ...) {
  if (!wouldlog(level)) return;
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, category, module, level, fmt, ap);
  va_end(ap);
}

void ns_client_dumpmessage(ns_client_t *client, const char *reason) {
  // Checked before anything is rendered: the dump is costly and only
  // wanted while debugging.
  if (!wouldlog(KEL_LOG_DEBUG(1))) return;
  unsigned int len = 1024;
  for (;;) {
    auto *buf = static_cast<char *>(kel_mem_get(client->mctx, len));
    if (buf == nullptr) return;
    kel_buffer_t b;
    kel_buffer_init(&b, buf, len);
    kel_result_t result = dns_message_totext(client->message, &dns_master_style_debug, 0, &b);
    if (result == KEL_R_NOSPACE) {
      kel_mem_put(client->mctx, buf, len);
      len += 1024;
      continue;
    }
    if (result == KEL_R_SUCCESS) {
      // Written directly, not through the 2048-byte message of a client
      // line, so the dump is not cut short.
      char prefix[63 + 2 * DNS_NAME_FORMATSIZE + 300];
      client_prefix(client, prefix, sizeof(prefix));
      kel_log_write(ns_g_lctx, cat_unmatched(), mod_client(), KEL_LOG_DEBUG(1),
                    "%s: %s\n%.*s", prefix, reason,
                    static_cast<int>(kel_buffer_usedlength(&b)), buf);
    }
    kel_mem_put(client->mctx, buf, len);
    return;
  }
}

bool ns_client_isself(dns_view_t *myview, dns_tsigkey_t *mykey, const kel_sockaddr_t *srcaddr,
                      const kel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg) {
  (void)arg;
  if (ns_g_server == nullptr || ns_g_server->interface_manager == nullptr) return true;
  if (!ns_interfacemgr_listeningon(ns_g_server->interface_manager, dstaddr)) return false;

  kel_netaddr_t netsrc, netdst;
  kel_netaddr_fromsockaddr(&netsrc, srcaddr);
  kel_netaddr_fromsockaddr(&netdst, dstaddr);

  for (dns_view_t *view = ns_g_server->viewlist.head; view != nullptr; view = view->link_next) {
    if (view->matchrecursiveonly) continue;
    if (rdclass != view->rdclass) continue;
    const dns_name_t *identity = nullptr;
    if (mykey != nullptr) {
      dns_tsigkey_t *key = nullptr;
      if (dns_view_gettsig(view, &mykey->name, &key) != KEL_R_SUCCESS) continue;
      bool same = key->key != nullptr && mykey->key != nullptr &&
                  dst_key_compare(key->key, mykey->key);
      dns_tsigkey_detach(&key);
      if (!same) continue;
      identity = dns_tsigkey_identity(mykey);
    }
    if (allowed(&netsrc, identity, view->matchclients) &&
        allowed(&netdst, identity, view->matchdestinations))
      return view == myview;
  }
  return false;
}

void ns_client_sendwire(ns_client_t *client, const unsigned char *wire, unsigned int length) {
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(length >= 12);
  trace(client, "sendwire");
  unsigned char sendbuf[NS_CLIENT_SEND_BUFFER_SIZE];
  kel_buffer_t buffer;
  unsigned char *data;
  kel_result_t result = client_allocsendbuf(client, &buffer, nullptr, length, sendbuf, &data);
  if (result == KEL_R_SUCCESS) {
    kel_region_t r;
    kel_buffer_availableregion(&buffer, &r);
    if (r.length < length) {
      result = KEL_R_NOSPACE;
    } else {
      std::memcpy(r.base, wire, length);
      r.base[0] = static_cast<unsigned char>((client->message->id >> 8) & 0xff);
      r.base[1] = static_cast<unsigned char>(client->message->id & 0xff);
      kel_buffer_add(&buffer, length);
      // Counted as ns_client_send counts a response it rendered, with the
      // request's other counters in one call (the kept bytes carry the
      // OPT the request asked for).
      ns_client_countstat(client, dns_nsstatscounter_response);
      if (client->wantopt || client->opt != nullptr)
        ns_client_countstat(client, dns_nsstatscounter_edns0out);
      if ((wire[2] & (DNS_MESSAGEFLAG_TC >> 8)) != 0)
        ns_client_countstat(client, dns_nsstatscounter_truncatedresp);
      ns_client_flushstats(client);
      result = client_sendpkg(client, &buffer);
      if (result == KEL_R_SUCCESS) return;
    }
  }
  free_tcpbuf(client);
  ns_client_next(client, result);
}
