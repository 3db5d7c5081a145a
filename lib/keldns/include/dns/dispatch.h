// Dispatches: the sockets DNS messages go out on and come back through.
//
// A dispatch owns one socket (UDP, or a connected TCP stream) and a table
// of outstanding queries ("responses"), each keyed by the peer's address
// and port and the query id.  A reply that matches no entry (wrong id,
// wrong peer: a spoofing attempt or a late answer) is dropped and counted
// as a mismatch; a matching one is delivered to the entry's task as a
// dns_dispatchevent_t.
//
// UDP dispatches come from the manager: the same local address and port
// with the same attributes share one dispatch (getudp attaches to it);
// getudp_dup opens one more SO_REUSEPORT socket on the address of an
// existing dispatch, so several sockets (on several workers) share one
// listened address.  An exclusive dispatch gives each query a socket of its
// own on a random port from the manager's available ports.  A no-listen
// dispatch never reads its socket: its clients do, and hand replies that
// arrive on it back through dns_dispatch_importrecv.
//
// Reply events: each matching reply is one event (at most maxbuffers out
// per dispatch; more are dropped, as the network might).  The receiver
// gives an event back with dns_dispatch_getnext, dns_dispatch_removeresponse
// or kel_event_free.  Events and their buffers are kept for reuse, so the
// steady state allocates nothing per datagram.  An event still queued when
// its entry is removed is dropped, never handed to the entry's action;
// removeresponse must run on the entry's task (or while it cannot run).
//
// Decisions: query ids and exclusive source ports come from the CSPRNG
// (kel_random); an exclusive dispatch with no available ports of its
// family fails addresponse with KEL_R_NOMORE; a reply from a peer in the
// manager's blackhole ACL is dropped.  getlocaladdress gives, for an
// exclusive dispatch, the address as asked (port 0: random per query), and
// otherwise the address the socket is bound to.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/socket.h>
#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/types.h>

#include <dns/types.h>

// Attributes (fixed: TCP, UDP, IPv4, IPv6, no-listen, exclusive).
enum : unsigned int {
  DNS_DISPATCHATTR_PRIVATE = 0x00000001U,    // ours: not shared through the manager
  DNS_DISPATCHATTR_TCP = 0x00000002U,
  DNS_DISPATCHATTR_UDP = 0x00000004U,
  DNS_DISPATCHATTR_IPV4 = 0x00000008U,
  DNS_DISPATCHATTR_IPV6 = 0x00000010U,
  DNS_DISPATCHATTR_NOLISTEN = 0x00000020U,
  DNS_DISPATCHATTR_MAKEQUERY = 0x00000040U,  // ours: queries are sent from it
  DNS_DISPATCHATTR_CONNECTED = 0x00000080U,  // ours: TCP, set by createtcp
  DNS_DISPATCHATTR_EXCLUSIVE = 0x00000200U,  // a random port per query
};
// The attributes that must match for two getudp calls to share a dispatch.
inline constexpr unsigned int DNS_DISPATCHATTR_MATCHMASK = 0x1eU;

// A reply for an entry (type DNS_EVENT_DISPATCH, sender the dispatch).
// result: success with the message in `buffer` (its used region), or,
// without a message, KEL_R_CANCELED (dns_dispatch_cancel, or the dispatch
// went away), KEL_R_EOF / a socket error (TCP stream ended).
inline constexpr kel_eventtype_t DNS_EVENT_DISPATCH = KEL_EVENTTYPE(4, 6);

struct dns_dispatchevent : kel_event {
  kel_result_t result;
  dns_messageid_t id;
  kel_sockaddr_t addr;          // the sender
  std::uint32_t attributes;     // the socket event's KEL_SOCKEVENTATTR_*
  kel_in6_pktinfo_t pktinfo;    // with KEL_SOCKEVENTATTR_PKTINFO
  kel_time_t timestamp;
  kel_buffer_t buffer;          // the message
  // Internal.
  dns_dispatch_t *de_disp;
  dns_dispatchevent *de_next;
  unsigned int de_capacity;
};
using dns_dispatchevent_t = dns_dispatchevent;

// --- manager ------------------------------------------------------------

// entropy may be NULL (random numbers come from the CSPRNG either way).
kel_result_t dns_dispatchmgr_create(kel_mem_t *mctx, kel_entropy_t *entropy,
                                    dns_dispatchmgr_t **mgrp);
// Every dispatch must have been let go.
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp);
// Replies from peers the ACL matches positively are dropped.  NULL clears.
// The manager attaches the ACL.
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole);
// The ACL in force (not attached for the caller), or NULL.
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr);
// The source ports exclusive dispatches choose from; the sets are copied
// (the caller destroys its own).  NULL keeps that family's set as it is.
// Until set, the system's ephemeral port range is used.
kel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, kel_portset_t *v4portset,
                                           kel_portset_t *v6portset);
// The resolver counters (30): Mismatch (9) counts dropped replies.
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, kel_stats_t *stats);

// --- UDP dispatches -----------------------------------------------------

// buffersize 512..65535 (the largest datagram kept), maxbuffers >= 1 (reply
// events out at once), maxrequests >= 1 (outstanding queries), buckets and
// increment >= 1 (size hints of the query table).  attributes must hold
// UDP and the family of localaddr; `mask` selects the attribute bits
// compared when looking for a dispatch to share (callers pass 0x1e).
// A local address that cannot be bound fails with the bind's result
// (e.g. KEL_R_ADDRNOTAVAIL, KEL_R_ADDRINUSE).
kel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr,
                                 kel_taskmgr_t *taskmgr, const kel_sockaddr_t *localaddr,
                                 unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets,
                                 unsigned int increment, unsigned int attributes,
                                 unsigned int mask, dns_dispatch_t **dispp);
// As getudp; with dup not NULL a new dispatch is made on one more socket
// bound to dup's address with SO_REUSEPORT (never shared with another).
// dup NULL is getudp, except that the socket is bound with SO_REUSEPORT
// so later duplicates can join it.
kel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, kel_socketmgr_t *sockmgr,
                                     kel_taskmgr_t *taskmgr, const kel_sockaddr_t *localaddr,
                                     unsigned int buffersize, unsigned int maxbuffers,
                                     unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes,
                                     unsigned int mask, dns_dispatch_t **dispp,
                                     dns_dispatch_t *dup);

// --- TCP dispatches -----------------------------------------------------

// A dispatch over a connected TCP socket (attached): replies are read as
// length-prefixed messages and matched by peer and id.  When the stream
// ends every waiting entry gets one event with the reason.  Never shared.
kel_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, kel_socket_t *sock,
                                    kel_taskmgr_t *taskmgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment,
                                    unsigned int attributes, dns_dispatch_t **dispp);

// --- common -------------------------------------------------------------

void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp);
// The last reference stops reading and frees the dispatch once its
// socket reads and reply events are back.
void dns_dispatch_detach(dns_dispatch_t **dispp);
// Stops reading; every entry gets one KEL_R_CANCELED event (later, never
// inside this call); addresponse then fails with KEL_R_SHUTTINGDOWN.
void dns_dispatch_cancel(dns_dispatch_t *disp);

kel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp);
kel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, kel_sockaddr_t *addrp);
unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp);
// Sets the bits of `mask` to those of `attributes`.  Only no-listen (and
// make-query) may change: clearing no-listen makes the dispatch read its
// socket, setting it stops reading.
void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask);

// A datagram a client received on this dispatch's socket (a recv-done
// kel_socketevent_t) that turned out to be a reply: the data is copied and
// matched as if the dispatch had read it.  The event stays the caller's.
void dns_dispatch_importrecv(dns_dispatch_t *disp, kel_event_t *event);

// --- queries ------------------------------------------------------------

// Registers a query to `dest`: picks a random id not in use for that peer
// (*idp) and, on an exclusive dispatch, opens a socket on a random
// available port (sockmgr; NULL means the dispatch's own manager).  Replies
// go to action(task, dns_dispatchevent_t) with `arg`.  KEL_R_QUOTA past
// maxrequests, KEL_R_SHUTTINGDOWN after cancel, KEL_R_NOMORE when no id
// or port could be had.
kel_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, const kel_sockaddr_t *dest,
                                      kel_task_t *task, kel_taskaction_t action, void *arg,
                                      dns_messageid_t *idp, dns_dispentry_t **resp,
                                      kel_socketmgr_t *sockmgr);
// Forgets the entry (replies still waiting are dropped, one not yet
// delivered is taken back).  *sockevent (when not NULL and set) is the
// entry's event the caller holds; it is given back.
void dns_dispatch_removeresponse(dns_dispentry_t **resp, dns_dispatchevent_t **sockevent);
// Gives back the held event (the entry stays for further replies).
kel_result_t dns_dispatch_getnext(dns_dispentry_t *resp, dns_dispatchevent_t **sockevent);
// The socket to send the query on (the entry's own on an exclusive
// dispatch, else the dispatch's).
kel_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp);
