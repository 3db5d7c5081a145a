// Internal: a request whose single UDP try lasts a time given in
// milliseconds (the resolver waits as long as the server's measured round
// trips suggest, often well under a second).  Over TCP the time bounds the
// whole exchange.  No TSIG key, the manager's dispatch.
#pragma once

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/types.h>

// The same for a query already in wire form (used region of msgbuf; the
// id is put in): no message to render.
kel_result_t kel_dns_request_createraw_ms(dns_requestmgr_t *requestmgr, kel_buffer_t *msgbuf,
                                          const kel_sockaddr_t *destaddr, unsigned int options,
                                          unsigned int timeout_ms, kel_task_t *task,
                                          kel_taskaction_t action, void *arg,
                                          dns_request_t **requestp);
kel_result_t kel_dns_request_create_ms(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                       const kel_sockaddr_t *destaddr, unsigned int options,
                                       unsigned int timeout_ms, kel_task_t *task,
                                       kel_taskaction_t action, void *arg,
                                       dns_request_t **requestp);
