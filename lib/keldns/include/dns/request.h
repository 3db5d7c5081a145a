// Requests: send one DNS message and wait for its reply, over UDP (with
// retries) or TCP, signed with a TSIG key when one is given.
//
// A request completes exactly once, later, with a dns_requestevent_t
// (type DNS_EVENT_REQUESTDONE, sender the request) sent to the caller's
// task; the receiver frees it with kel_event_free and then destroys the
// request.  Results: success (a reply has come: dns_request_getresponse /
// getanswer), KEL_R_TIMEDOUT (no reply in the overall time, or after
// the last UDP retry), KEL_R_CANCELED (dns_request_cancel, or the manager
// shut down), or the socket's error (connect refused, send failed...).
//
// Decisions: a truncated UDP reply (TC) is the request's reply: no retry
// over TCP, the caller sees TC and decides.  A reply is matched by the
// peer's address and port and the id (others are ignored and the request
// keeps waiting).  The timeout is in seconds (0: 30) and bounds every try;
// udptimeout is the time per UDP try (0: timeout / (udpretries + 1), at
// least 1 second).  A source address with port 0 gets a random port per
// request (an exclusive dispatch).
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/types.h>

enum : unsigned int {
  DNS_REQUESTOPT_TCP = 0x00000001U,
  DNS_REQUESTOPT_CASE = 0x00000002U,  // render names with case preserved
  // A UDP reply must also carry the query's question; others are ignored
  // and the request keeps waiting (ours).
  DNS_REQUESTOPT_CHECKQUESTION = 0x00000004U,
};

inline constexpr kel_eventtype_t DNS_EVENT_REQUESTDONE = KEL_EVENTTYPE(4, 0x20);

struct dns_requestevent : kel_event {
  kel_result_t result;
  dns_request_t *request;
};
using dns_requestevent_t = dns_requestevent;

// dispatchv4 / dispatchv6 (may be NULL) are the UDP dispatches requests
// without a source address of their own go out on; a request whose source
// address differs from the dispatch's gets a UDP dispatch of its own from
// the dispatch manager.
kel_result_t dns_requestmgr_create(kel_mem_t *mctx, kel_timermgr_t *timermgr,
                                   kel_socketmgr_t *socketmgr, kel_taskmgr_t *taskmgr,
                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **requestmgrp);
// Cancels every outstanding request (each completes with KEL_R_CANCELED)
// and refuses new ones (KEL_R_SHUTTINGDOWN).  Idempotent.
void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr);
void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp);
// Requests keep the manager alive until they are destroyed.
void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp);

// Renders `message` (render intent; its id is set to the query id) and
// sends it from srcaddr (NULL: the manager's dispatch of the family) to
// destaddr.  options DNS_REQUESTOPT_*.  With key, the message is signed
// (dns_message_settsigkey) and the reply must verify against it.  A
// message too large for UDP goes over TCP.
kel_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                const kel_sockaddr_t *address, unsigned int options,
                                dns_tsigkey_t *key, unsigned int timeout, kel_task_t *task,
                                kel_taskaction_t action, void *arg,
                                dns_request_t **requestp);
kel_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const kel_sockaddr_t *srcaddr,
                                    const kel_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    kel_task_t *task, kel_taskaction_t action, void *arg,
                                    dns_request_t **requestp);
// Sends the used region of msgbuf as it is, except for the id (the first
// two bytes, replaced by the query id); the reply is not verified.
// KEL_R_UNEXPECTEDEND for less than a header.
kel_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, kel_buffer_t *msgbuf,
                                   const kel_sockaddr_t *srcaddr,
                                   const kel_sockaddr_t *destaddr, unsigned int options,
                                   unsigned int timeout, unsigned int udptimeout,
                                   unsigned int udpretries, kel_task_t *task,
                                   kel_taskaction_t action, void *arg,
                                   dns_request_t **requestp);

// Parses the reply into `message` (parse intent, fresh) with the parse
// options (DNS_MESSAGEPARSE_*), and checks its TSIG against the request's:
//   success; DNS_R_TSIGERRORSET (the reply's TSIG carries an error);
//   DNS_R_TSIGVERIFYFAILURE; DNS_R_EXPECTEDTSIG (signed request, unsigned
//   reply); DNS_R_UNEXPECTEDTSIG (unsigned request, signed reply);
//   DNS_R_CLOCKSKEW (the server reported BADTIME); parse errors.
// Requires a request that completed with success.
kel_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                     unsigned int options);
// The reply's wire bytes (NULL before a reply came).
kel_buffer_t *dns_request_getanswer(dns_request_t *request);
bool dns_request_usedtcp(dns_request_t *request);
// Completes the request with KEL_R_CANCELED unless it already completed
// (later, never inside this call).
void dns_request_cancel(dns_request_t *request);
// After its done event; a request not yet done is cancelled first and its
// event dropped.
void dns_request_destroy(dns_request_t **requestp);
