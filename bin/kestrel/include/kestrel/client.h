// Clients: one request slot of one listening interface each.
//
// A client owns its task (bound to the worker that serves its socket), a
// timer, one DNS message reused for request and response, a receive buffer
// and preallocated send and receive events.  It serves one request at a
// time: a UDP client waits on one UDP dispatch of its interface, a TCP
// client accepts a connection and reads request after request from it.
// Every interface owns one client manager, which creates, recycles and
// lists its clients.
//
// Everything a client does runs on its own task, so its fields need no
// lock; the manager's lists are shared by its clients and locked.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <kel/event.h>
#include <kel/mutex.h>
#include <kel/netaddr.h>
#include <kel/quota.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/stats.h>
#include <kel/stdtime.h>
#include <kel/types.h>

#include <dns/clientinfo.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tcpmsg.h>
#include <dns/types.h>

#include <kestrel/interfacemgr.h>
#include <kestrel/query.h>

inline constexpr std::uint32_t NS_CLIENT_MAGIC = 0x4E534363;     // "NSCc"
inline constexpr std::uint32_t NS_CLIENTMGR_MAGIC = 0x4E53436D;  // "NSCm"

// Client states (`state`, and `newstate` while a transition is pending).
enum : int {
  NS_CLIENTSTATE_FREED = 0,
  NS_CLIENTSTATE_INACTIVE = 1,
  NS_CLIENTSTATE_READY = 2,
  NS_CLIENTSTATE_READING = 3,
  NS_CLIENTSTATE_WORKING = 4,
  NS_CLIENTSTATE_RECURSING = 5,
  NS_CLIENTSTATE_MAX = 9,  // newstate only: no transition pending
};

// Client attribute bits (values are fixed; other modules test them).
enum : std::uint32_t {
  NS_CLIENTATTR_TCP = 0x01,
  NS_CLIENTATTR_RA = 0x02,
  NS_CLIENTATTR_PKTINFO = 0x04,
  NS_CLIENTATTR_MULTICAST = 0x08,
  NS_CLIENTATTR_WANTDNSSEC = 0x10,
  NS_CLIENTATTR_WANTNSID = 0x20,
  NS_CLIENTATTR_FILTER_AAAA = 0x40,
  NS_CLIENTATTR_FILTER_AAAA_RC = 0x80,
  NS_CLIENTATTR_WANTAD = 0x100,
};

// The client start event's type.
inline constexpr kel_eventtype_t NS_EVENT_CLIENTCONTROL = KEL_EVENTTYPE(0x4E43, 1);
// Sent by ns_clientmgr_sweepidle to each client's task.
inline constexpr kel_eventtype_t NS_EVENT_CLIENTSWEEP = KEL_EVENTTYPE(0x4E43, 2);

// Size of a client's UDP receive buffer and of a UDP send buffer.
inline constexpr unsigned int NS_CLIENT_RECV_BUFFER_SIZE = 4096;
inline constexpr unsigned int NS_CLIENT_SEND_BUFFER_SIZE = 4096;
// A TCP send buffer: two length bytes and up to 65535 of message.
inline constexpr unsigned int NS_CLIENT_TCP_BUFFER_SIZE = 65537;

// Memory contexts a manager hands to its clients in turn.
inline constexpr unsigned int NS_CLIENT_NMCTXS = 100;

struct ns_clientmgr;
using ns_clientmgr_t = ns_clientmgr;

// A list link that knows whether it is in use: both pointers hold
// NS_CLIENT_UNLINKED when it is not.
struct ns_clientlink {
  ns_client *prev;
  ns_client *next;
};

using ns_client_shutdown_t = void (*)(void *arg, kel_result_t result);

struct ns_client {
  std::uint32_t magic;
  kel_mem_t *mctx;
  ns_clientmgr_t *manager;
  int state;
  int newstate;
  int naccepts;
  int nreads;
  int nsends;
  int nrecvs;
  int nupdates;
  int nctls;
  int references;
  std::uint32_t shutdown_when_idle;  // a copy of the client test switch
  std::uint32_t attributes;          // NS_CLIENTATTR_*
  // The request's server counters not yet added (each call on a counter
  // set costs about as much as several additions): added in one call with
  // the response's, or at the request's end.  Room for what a request
  // counts at most but for signatures: request, TCP, EDNS in, the
  // answer's two (query.cpp), response, EDNS out, truncated.
  kel_statscounter_t pendingstats[8];
  unsigned int npendingstats;
  kel_task_t *task;
  dns_view_t *view;  // the request's view (its reference is keptview's)
  // The view of the last request, kept between requests so that a client
  // asked again and again attaches to it once, not twice a request on a
  // count every worker shares.  The idle sweep after a reload lets go.
  dns_view_t *keptview;
  // An idle sweep came during the request: its end does what it would.
  bool sweepafter;
  dns_dispatch_t *dispatch;
  kel_socket_t *udpsocket;
  kel_socket_t *listensocket;
  kel_socket_t *tcpsocket;
  unsigned char *tcpbuf;  // NS_CLIENT_TCP_BUFFER_SIZE bytes while a TCP send runs
  dns_tcpmsg_t tcpmsg;
  bool tcpmsg_valid;
  kel_timer_t *timer;
  bool timerarmed;
  dns_message_t *message;
  kel_socketevent_t *sendevent;
  kel_socketevent_t *recvevent;
  unsigned char *recvbuf;  // NS_CLIENT_RECV_BUFFER_SIZE bytes
  dns_rdataset_t *opt;
  // The response is to carry an OPT record, built (into opt) only when
  // it is rendered: an answer sent from the answer memo's bytes has its
  // OPT already.
  bool wantopt;
  std::uint16_t optsize;  // the size that OPT offers (edns-udp-size then)
  std::uint16_t udpsize;
  std::uint16_t ednsflags;
  std::int16_t ednsversion;
  void (*next)(ns_client_t *client);
  ns_client_shutdown_t shutdown;
  void *shutdown_arg;
  ns_query_t query;
  kel_stdtime_t requesttime;
  kel_stdtime_t now;
  dns_fixedname_t signername;
  dns_name_t *signer;  // &signername.name when the request was validly signed
  bool mortal;
  kel_quota_t *tcpquota;
  kel_quota_t *recursionquota;
  ns_interface_t *interface;
  kel_sockaddr_t peeraddr;
  bool peeraddr_valid;
  kel_netaddr_t destaddr;
  kel_in6_pktinfo_t pktinfo;
  kel_event_t startevent;
  int filter_aaaa;  // 0 off, 1 filter, 2 break-dnssec
  struct {
    kel_sockaddr_t addr;
    kel_stdtime_t time;
    std::uint16_t id;
  } lastformerr;
  ns_clientlink clientlink;
  ns_clientlink recursinglink;
  ns_clientlink ilink;
  // On the server's list of idle TCP connections (under its lock).
  ns_clientlink idlelink;
  // The worker the client's task is bound to (a replacement for a UDP
  // client is bound to the same one, beside the dispatch's socket).
  unsigned int worker;
  // Receive or accept errors in a row, and whether the timer is to start
  // listening again (a listener in trouble is retried, never given up).
  unsigned int listenerrors;
  bool relisten;
};

struct ns_clientlist {
  ns_client_t *head;
  ns_client_t *tail;
};

// TCP connections waiting for their next request, the longest waiting
// first.  One for the server, as the tcp-clients quota is: a connection
// that finds the quota full closes the first to make room.
struct ns_tcpidle {
  kel_mutex_t lock;
  ns_clientlist list;
};
using ns_tcpidle_t = ns_tcpidle;

kel_result_t ns_tcpidle_create(kel_mem_t *mctx, ns_tcpidle_t **idlep);
void ns_tcpidle_destroy(kel_mem_t *mctx, ns_tcpidle_t **idlep);

// Clients out of service, waiting to be taken again.
struct ns_clientqueue {
  ns_client_t *head;
  ns_client_t *tail;
  kel_mutex_t headlock;
  kel_mutex_t taillock;
};

struct ns_clientmgr {
  std::uint32_t magic;
  // One queue per worker: a client taken again keeps its task, and so its
  // worker, so it may only serve a dispatch whose socket that worker
  // serves (any other would put a thread hop and a contended socket lock
  // in every query it answers).
  ns_clientqueue *inactive;
  unsigned int ninactive;
  kel_mem_t *mctx;
  kel_taskmgr_t *taskmgr;
  kel_timermgr_t *timermgr;
  kel_mutex_t lock;
  // Set once by the destroy; the clients' tasks read it on their workers.
  std::atomic<bool> exiting;
  kel_mutex_t listlock;
  ns_clientlist clients;
  kel_mutex_t reclock;
  ns_clientlist recursing;
  std::uint32_t nextmctx;
  kel_mem_t *mctxpool[NS_CLIENT_NMCTXS];
  // Round robin of the workers that TCP clients' tasks are bound to.
  unsigned int nexttcpworker;
};

inline bool NS_CLIENT_VALID(const ns_client_t *c) {
  return c != nullptr && c->magic == NS_CLIENT_MAGIC;
}

// Whether the response carries an OPT record (the request had one).
inline bool ns_client_hasedns(const ns_client_t *c) { return c->wantopt || c->opt != nullptr; }

// --- Manager (called by the interface code) ---------------------------
kel_result_t ns_clientmgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                 kel_timermgr_t *timermgr, ns_clientmgr_t **managerp);
// n >= 1.  UDP: client i serves ifp->udpdispatch[i] on worker i.  TCP: n
// clients wait for connections on ifp->tcpsocket.
kel_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp);
// The manager is freed now, or by its last client.
void ns_clientmgr_destroy(ns_clientmgr_t **managerp);
// One line per recursing client.
void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager);
// Each client between requests lets go, on its own task, of the zone
// databases it keeps for the next request: after zones were loaded anew,
// a client that gets no request would otherwise hold an old database
// (and its memory) until it does.
void ns_clientmgr_sweepidle(ns_clientmgr_t *manager);

// --- Client services ---------------------------------------------------
// Releases what belongs to the request just ended (the client's own
// state machine calls it).
// Adds the request's pending server counters now (ns_client_countstat
// calls it when they fill their room).
void ns_client_flushstats(ns_client_t *client);

// A server counter of this request, added with the others later.
inline void ns_client_countstat(ns_client_t *client, kel_statscounter_t counter) {
  constexpr unsigned int room = sizeof(client->pendingstats) / sizeof(client->pendingstats[0]);
  if (client->npendingstats == room) ns_client_flushstats(client);
  client->pendingstats[client->npendingstats++] = counter;
}

void ns_client_endrequest(ns_client_t *client);
// Ends the current request (success keeps a TCP connection, anything else
// closes it).
void ns_client_next(ns_client_t *client, kel_result_t result);
void ns_client_attach(ns_client_t *source, ns_client_t **targetp);
void ns_client_detach(ns_client_t **clientp);
// Hands this client's listening slot to another client; this one becomes
// mortal.
kel_result_t ns_client_replace(ns_client_t *client);
bool ns_client_shuttingdown(ns_client_t *client);
void ns_client_settimeout(ns_client_t *client, unsigned int seconds);
void ns_client_recursing(ns_client_t *client);
void ns_client_killoldestquery(ns_client_t *client);
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name);
kel_result_t ns_client_sourceip(dns_clientinfo_t *ci, kel_sockaddr_t **addrp);
kel_sockaddr_t *ns_client_getsockaddr(ns_client_t *client);

// --- Responses ---------------------------------------------------------
void ns_client_send(ns_client_t *client);
void ns_client_sendraw(ns_client_t *client, dns_message_t *message);
// A response rendered for an earlier request of the same key (the answer
// memo's, whole): sent with this request's id and counted as
// ns_client_send counts the responses it renders.
void ns_client_sendwire(ns_client_t *client, const unsigned char *wire, unsigned int length);
void ns_client_error(ns_client_t *client, kel_result_t result);
// 1: 7, 13, 19, 37 (requests dropped, no FORMERR); 2: 464 (no FORMERR);
// 0 otherwise.
int ns_client_dropport(std::uint16_t port);

// --- ACL checks, logging, diagnostics -----------------------------------
kel_result_t ns_client_checkaclsilent(ns_client_t *client, const kel_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow);
kel_result_t ns_client_checkacl(ns_client_t *client, const kel_sockaddr_t *sockaddr,
                                const char *opname, dns_acl_t *acl, bool default_allow,
                                int log_level);
void ns_client_aclmsg(const char *msg, const dns_name_t *name, dns_rdatatype_t type,
                      dns_rdataclass_t rdclass, char *buf, unsigned int len);
void ns_client_log(ns_client_t *client, kel_logcategory_t *category,
                   kel_logmodule_t *module, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void ns_client_logv(ns_client_t *client, kel_logcategory_t *category,
                    kel_logmodule_t *module, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));
void ns_client_name(ns_client_t *client, char *buf, std::size_t size);
void ns_client_dumpmessage(ns_client_t *client, const char *reason);
bool ns_client_isself(dns_view_t *view, dns_tsigkey_t *key, const kel_sockaddr_t *srcaddr,
                      const kel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg);
