// A small HTTP/1.x server over the event core, for read-only pages such as
// the statistics channel.
//
// One manager serves one bound TCP socket.  Every callback (the client
// check, the URL actions, the on-destroy callback) runs on the manager's
// task, one at a time.  It speaks GET and HEAD over HTTP/1.0 and 1.1 with
// keep-alive ("Connection: close" ends it; 1.0 needs "Connection:
// keep-alive"), splits the query string at "?", answers 404 for unknown
// URLs, 405 for other methods, 400 for requests it cannot read, 431 for a
// request head over the size limit, 500 when an action fails, and 304
// without a body when an action says so.  Every answer carries Date,
// Content-Type and Content-Length; static URLs also Last-Modified (their
// load time) and Expires.  No TLS.
//
// Limits a public-facing server needs: the request head (request line and
// headers) is at most KEL_HTTPD_MAXREQUEST bytes; a request must arrive
// complete within KEL_HTTPD_REQUESTTIME seconds of the connection (or the
// previous answer), so a slow or idle client cannot hold a connection
// longer; an answer must be sent within KEL_HTTPD_SENDTIME seconds; at
// most KEL_HTTPD_MAXCONNS connections are open per manager, and when a new
// one would pass that, the connection idle the longest is closed to make
// room (an idle crowd never locks out the next client).  Refused clients
// and clients past the limits are closed without an answer, except for
// the 400/431 answers above.
#pragma once

#include <kel/buffer.h>
#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/types.h>

inline constexpr unsigned int KEL_HTTPD_MAXREQUEST = 8192;
inline constexpr unsigned int KEL_HTTPD_REQUESTTIME = 10;
inline constexpr unsigned int KEL_HTTPD_SENDTIME = 30;
inline constexpr unsigned int KEL_HTTPD_MAXCONNS = 64;

// What the manager knows of a URL: whether it is static and when it was
// registered (a static URL's content does not change while it is served).
struct kel_httpdurl {
  bool isstatic;
  kel_time_t loadtime;
};
using kel_httpdurl_t = kel_httpdurl;

// Frees an answer's body once it has been sent.
using kel_httpdfree_t = void(kel_buffer_t *body, void *arg);

// Produces an answer: status code and text, content type, and the body
// set over the action's memory with kel_buffer_reinit/kel_buffer_add (or
// left empty).  `freecb` (may stay NULL) is called with `freecb_arg` after
// the answer is sent or dropped.  A failure result gives a 500 answer.
using kel_httpdaction_t = kel_result_t(const char *url, const kel_httpdurl_t *urlinfo,
                                       const char *querystring, const char *headers,
                                       void *arg, unsigned int *retcode,
                                       const char **retmsg, const char **mimetype,
                                       kel_buffer_t *body, kel_httpdfree_t **freecb,
                                       void **freecb_arg);

// Decides whether a new connection from `address` is served; asked again
// before each request on it, so a narrowed list also ends kept-alive
// connections.
using kel_httpdclientok_t = bool(const kel_sockaddr_t *address, void *arg);
// Runs once the manager is gone, after kel_httpdmgr_shutdown.
using kel_httpdondestroy_t = void(void *arg);

// `sock` is a bound TCP socket; the manager listens on it and keeps its
// own reference, as it does to `task`.
kel_result_t kel_httpdmgr_create(kel_mem_t *mctx, kel_socket_t *sock, kel_task_t *task,
                                 kel_httpdclientok_t *client_ok,
                                 kel_httpdondestroy_t *ondestroy, void *cb_arg,
                                 kel_timermgr_t *timermgr, kel_httpdmgr_t **managerp);
// Closes the listener and every connection (answers in flight are
// dropped), then calls ondestroy on the manager's task.  NULLs *managerp.
// May be called from any thread.
void kel_httpdmgr_shutdown(kel_httpdmgr_t **managerp);

// Registers a URL (the path, without the query string).  May be called
// from any thread; a later registration of the same URL replaces it.
kel_result_t kel_httpdmgr_addurl(kel_httpdmgr_t *manager, const char *url,
                                 kel_httpdaction_t *action, void *arg);
kel_result_t kel_httpdmgr_addurl2(kel_httpdmgr_t *manager, const char *url, bool isstatic,
                                  kel_httpdaction_t *action, void *arg);
