// The HTTP server manager: a listening socket, its connections and the
// registered URLs.  Everything but registration and the shutdown request
// runs on the manager's task, so the connection list needs no lock; the
// URL table has one because it is filled from the caller's thread while
// the first connections may already be served.
#include <kel/httpd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/internal/httprequest.h>
#include <kel/interval.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/timer.h>

namespace {

constexpr std::uint32_t HTTPDMGR_MAGIC = KEL_MAGIC('H', 'p', 'd', 'm');
constexpr kel_eventtype_t HTTPD_SHUTDOWN = KEL_EVENTTYPE(3, 1);
constexpr std::size_t RECV_CHUNK = 4096;

struct Url {
  std::string path;
  kel_httpdurl_t info;
  kel_httpdaction_t *action;
  void *arg;
};

struct Connection;

}  // namespace

// Lives until maybe_destroy finds it shutting down with no accept outstanding and no connections
// left. It holds references on the memory context, the socket and the task, but timermgr is a
// plain pointer that must stay valid as long as the manager does. cb_arg goes to both client_ok
// and ondestroy.
struct kel_httpdmgr {
  std::uint32_t magic = HTTPDMGR_MAGIC;
  kel_mem_t *mctx = nullptr;
  kel_socket_t *sock = nullptr;
  kel_task_t *task = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_httpdclientok_t *client_ok = nullptr;
  kel_httpdondestroy_t *ondestroy = nullptr;
  void *cb_arg = nullptr;

  std::mutex urllock;
  std::vector<Url> urls;

  // Task-only state.
  bool accepting = false;  // an accept is outstanding
  bool shuttingdown = false;
  std::list<Connection *> connections;
};

namespace {

// Between events an open connection has one socket request outstanding: it either receives or
// sends, and the completion starts the next step or closes. The object may be freed only when
// receiving and sending are both false.
struct Connection {
  kel_httpdmgr_t *mgr = nullptr;
  // List iterators stay valid while other entries come and go, so finish_if_idle can erase by this
  // one without a search.
  std::list<Connection *>::iterator self;
  kel_socket_t *sock = nullptr;
  kel_sockaddr_t peer;
  kel_timer_t *timer = nullptr;
  std::string in;  // received, not yet answered
  unsigned char chunk[RECV_CHUNK];
  bool receiving = false;
  bool sending = false;
  bool closing = false;
  bool close_after_send = false;
  // Set on accept and after each answer, not when bytes arrive, so a slow sender keeps its place
  // in make_room's order.
  kel_time_t waiting_since;  // when it began to wait for a request

  // The answer in flight: its head, and the action's body.
  std::string head;
  kel_buffer_t headbuf;
  kel_buffer_t bodybuf;
  kel_buffer_t body;  // as the action set it
  kel_httpdfree_t *freecb = nullptr;
  void *freecb_arg = nullptr;
  char errtext[64];  // the body of the manager's own answers
};

void maybe_destroy(kel_httpdmgr_t *mgr);
void read_more(Connection *c);
void serve_buffered(Connection *c);

// Clears the callback before calling it, so a body is released once although send_done, a failed
// action and finish_if_idle can all come here.
void release_body(Connection *c) {
  if (c->freecb != nullptr) {
    kel_httpdfree_t *cb = c->freecb;
    c->freecb = nullptr;
    cb(&c->body, c->freecb_arg);
  }
}

// Frees the connection once nothing of it is outstanding.
void finish_if_idle(Connection *c) {
  // The event of an outstanding request carries c as its argument, so the delete waits until
  // recv_done or send_done has cleared its flag and calls again.
  if (!c->closing || c->receiving || c->sending) return;
  kel_httpdmgr_t *mgr = c->mgr;
  release_body(c);
  mgr->connections.erase(c->self);
  delete c;
  // Comes last because it may delete mgr as well, when this was the last connection during a
  // shutdown.
  maybe_destroy(mgr);
}

// A second call does nothing. With no request outstanding, c is deleted before this returns, so
// callers must not touch c afterwards.
void close_connection(Connection *c) {
  if (c->closing) return;
  c->closing = true;
  if (c->timer != nullptr) kel_timer_detach(&c->timer);
  // Outstanding requests come back as cancelled; the last one frees it.
  kel_socket_cancel(c->sock, c->mgr->task, KEL_SOCKCANCEL_ALL);
  kel_socket_detach(&c->sock);
  finish_if_idle(c);
}

// Moves the connection's single timer to a deadline counted from now. It limits two phases in
// turn: waiting for a request and sending an answer. recv_done does not call it, so a client that
// sends its request in small pieces gains no time.
void arm_timer(Connection *c, unsigned int seconds) {
  kel_interval_t interval;
  kel_interval_set(&interval, seconds, 0);
  kel_time_t expires;
  kel_time_nowplusinterval(&expires, &interval);
  kel_timer_reset(c->timer, kel_timertype_once, &expires, nullptr, true);
}

void timer_fired(kel_task_t *, kel_event_t *event) {
  auto *c = static_cast<Connection *>(event->ev_arg);
  kel_event_free(&event);
  close_connection(c);
}

void send_done(kel_task_t *, kel_event_t *event) {
  auto *c = static_cast<Connection *>(event->ev_arg);
  auto *sev = reinterpret_cast<kel_socketevent_t *>(event);
  kel_result_t result = sev->result;
  kel_event_free(&event);
  c->sending = false;
  // The send has ended, whether it succeeded, failed or was cancelled, so the body is no longer
  // needed.
  release_body(c);
  if (c->closing) {
    finish_if_idle(c);
    return;
  }
  if (result != KEL_R_SUCCESS || c->close_after_send) {
    close_connection(c);
    return;
  }
  kel_time_now(&c->waiting_since);
  arm_timer(c, KEL_HTTPD_REQUESTTIME);
  // Bytes of a further request may already be in c->in, so the buffer is parsed before another
  // receive is started.
  serve_buffered(c);
}

const char *status_text(unsigned int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// Sends the head and, unless `headonly`, the body the action set.
void send_answer(Connection *c, int minor, unsigned int code, const char *text,
                 const char *mimetype, const kel_httpdurl_t *urlinfo, bool headonly,
                 bool keepalive, const char *extra = nullptr) {
  kel_time_t now;
  kel_time_now(&now);
  char date[64];
  kel_time_formathttptimestamp(&now, date, sizeof(date));
  unsigned int bodylen = kel_buffer_usedlength(&c->body);

  std::string &h = c->head;
  char line[160];
  std::snprintf(line, sizeof(line), "HTTP/1.%d %u %s\r\n", minor >= 1 ? 1 : 0, code, text);
  h.assign(line);
  h.append("Date: ").append(date).append("\r\n");
  if (urlinfo != nullptr && urlinfo->isstatic) {
    char modified[64];
    kel_time_formathttptimestamp(&urlinfo->loadtime, modified, sizeof(modified));
    h.append("Last-Modified: ").append(modified).append("\r\n");
    h.append("Expires: ").append(date).append("\r\n");
  }
  if (extra != nullptr) h.append(extra);
  if (code != 304) {
    h.append("Content-Type: ").append(mimetype != nullptr ? mimetype : "text/plain").append("\r\n");
    std::snprintf(line, sizeof(line), "Content-Length: %u\r\n", bodylen);
    h.append(line);
  }
  h.append(keepalive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  h.append("\r\n");
  c->close_after_send = !keepalive;

  kel_bufferlist_t list;
  kel_bufferlist_init(&list);
  // The head is kept in the connection, not on the stack, because the send completes after this
  // function has returned. It is rewritten only by the next answer, which cannot start before
  // send_done.
  kel_buffer_init(&c->headbuf, h.data(), static_cast<unsigned int>(h.size()));
  kel_buffer_add(&c->headbuf, static_cast<unsigned int>(h.size()));
  kel_bufferlist_append(&list, &c->headbuf);
  // A HEAD answer has already announced the length that GET would send; only the bytes are held
  // back.
  if (!headonly && code != 304 && bodylen > 0) {
    // A second buffer over the same bytes leaves c->body untouched for the free callback.
    kel_buffer_init(&c->bodybuf, c->body.base, bodylen);
    kel_buffer_add(&c->bodybuf, bodylen);
    kel_bufferlist_append(&list, &c->bodybuf);
  }
  arm_timer(c, KEL_HTTPD_SENDTIME);
  if (kel_socket_sendv(c->sock, &list, c->mgr->task, send_done, c) == KEL_R_SUCCESS) {
    c->sending = true;
  } else {
    // A send that did not start brings no send_done, so the connection is closed here, which also
    // releases the body.
    close_connection(c);
  }
}

// An answer of the manager's own, with a one-line body (its length alone
// for a HEAD request).
void send_error(Connection *c, int minor, unsigned int code, bool keepalive,
                const char *extra = nullptr, bool headonly = false) {
  char *text = c->errtext;
  // Written into the connection because it must last until the send ends. For 404 the text is "404
  // Not Found" and a newline, so n is 14; the longest, for 431, has 36 characters and fits the 64
  // bytes.
  int n = std::snprintf(text, sizeof(c->errtext), "%u %s\n", code, status_text(code));
  kel_buffer_init(&c->body, text, sizeof(c->errtext));
  kel_buffer_add(&c->body, static_cast<unsigned int>(n));
  send_answer(c, minor, code, status_text(code), "text/plain", nullptr, headonly, keepalive,
              extra);
}

// Matches the whole path exactly, case included. The entry is copied out under the lock, so the
// action later runs without urllock held and a registration in the meantime cannot change the
// entry it uses.
bool find_url(kel_httpdmgr_t *mgr, const std::string &path, Url *out) {
  std::lock_guard<std::mutex> guard(mgr->urllock);
  for (const Url &u : mgr->urls) {
    if (u.path == path) {
      *out = u;
      return true;
    }
  }
  return false;
}

void answer_request(Connection *c, const kel::httpd::Request &req) {
  // The parser consumes the head alone, so the bytes of a body would be taken for the next
  // request. Closing after the answer prevents that.
  bool keepalive = req.keepalive && !req.hasbody && !c->mgr->shuttingdown;
  // Forgets the previous answer's body, so an action that sets none sends a Content-Length of 0.
  kel_buffer_init(&c->body, nullptr, 0);
  bool head = req.method == "HEAD";
  if (!head && req.method != "GET") {
    static const char *const known[] = {"POST", "PUT", "DELETE", "OPTIONS",
                                        "PATCH", "TRACE", "CONNECT"};
    bool isknown = false;
    for (const char *m : known) isknown = isknown || req.method == m;
    // Methods are compared with their case: "POST" gets 405, while "get" or an unknown name gets
    // 501.
    send_error(c, req.minor, isknown ? 405 : 501, false, "Allow: GET, HEAD\r\n");
    return;
  }
  Url url;
  if (!find_url(c->mgr, req.url, &url)) {
    send_error(c, req.minor, 404, keepalive, nullptr, head);
    return;
  }
  unsigned int code = 500;
  const char *text = nullptr, *mimetype = nullptr;
  c->freecb = nullptr;
  c->freecb_arg = nullptr;
  kel_result_t result = url.action(req.url.c_str(), &url.info, req.query.c_str(),
                                   req.headers.c_str(), url.arg, &code, &text, &mimetype,
                                   &c->body, &c->freecb, &c->freecb_arg);
  if (result != KEL_R_SUCCESS) {
    // An action may set a free callback and still fail, so its body is released before c->body is
    // reused for the error text.
    release_body(c);
    kel_buffer_init(&c->body, nullptr, 0);
    send_error(c, req.minor, 500, keepalive, nullptr, head);
    return;
  }
  send_answer(c, req.minor, code, text != nullptr ? text : "OK", mimetype, &url.info, head,
              keepalive);
}

// Answers a complete request waiting in the buffer, or reads on.
void serve_buffered(Connection *c) {
  kel::httpd::Request req;
  switch (kel::httpd::parse_request(c->in, KEL_HTTPD_MAXREQUEST, &req)) {
    case kel::httpd::Parse::incomplete:
      read_more(c);
      return;
    case kel::httpd::Parse::bad:
      // After a bad head it is unclear where the next request would start, so the rest is dropped
      // and the connection closes after the answer.
      c->in.clear();
      send_error(c, 1, 400, false);
      return;
    case kel::httpd::Parse::toolarge:
      c->in.clear();
      send_error(c, 1, 431, false);
      return;
    case kel::httpd::Parse::complete:
      // Checked again for every request: a kept-alive connection must not
      // outlive a narrowed access list.
      if (c->mgr->client_ok != nullptr && !c->mgr->client_ok(&c->peer, c->mgr->cb_arg)) {
        close_connection(c);
        return;
      }
      // Erased before answering, since answer_request may delete c. If two 40-byte requests
      // arrived together, 40 bytes remain, and send_done has them served without another receive.
      c->in.erase(0, req.consumed);
      answer_request(c, req);
      return;
  }
}

void recv_done(kel_task_t *, kel_event_t *event) {
  auto *c = static_cast<Connection *>(event->ev_arg);
  auto *sev = reinterpret_cast<kel_socketevent_t *>(event);
  kel_result_t result = sev->result;
  unsigned int n = sev->n;
  kel_event_free(&event);
  c->receiving = false;
  // A cancelled receive ends here too, and it may be the one that finish_if_idle was waiting for.
  if (c->closing) {
    finish_if_idle(c);
    return;
  }
  if (result != KEL_R_SUCCESS) {
    close_connection(c);
    return;
  }
  c->in.append(reinterpret_cast<const char *>(c->chunk), n);
  serve_buffered(c);
}

void read_more(Connection *c) {
  kel_region_t region{c->chunk, sizeof(c->chunk)};
  if (kel_socket_recv(c->sock, &region, 1, c->mgr->task, recv_done, c) == KEL_R_SUCCESS) {
    c->receiving = true;
  } else {
    close_connection(c);
  }
}

// When the manager is full, the connection that has waited longest for a
// request goes; connections sending an answer are left alone.
bool make_room(kel_httpdmgr_t *mgr) {
  if (mgr->connections.size() < KEL_HTTPD_MAXCONNS) return true;
  Connection *oldest = nullptr;
  for (Connection *c : mgr->connections) {
    if (c->closing || c->sending) continue;
    // On equal times the earlier list entry is kept as the choice, which is the connection
    // accepted first.
    if (oldest == nullptr || kel_time_compare(&c->waiting_since, &oldest->waiting_since) < 0) {
      oldest = c;
    }
  }
  if (oldest == nullptr) return false;
  // Its receive is still outstanding, so it leaves the list only when recv_done runs.
  close_connection(oldest);
  return true;
}

void arm_accept(kel_httpdmgr_t *mgr);

void new_connection(kel_task_t *, kel_event_t *event) {
  auto *mgr = static_cast<kel_httpdmgr_t *>(event->ev_arg);
  auto *nev = reinterpret_cast<kel_socket_newconnev_t *>(event);
  // The results are copied out because the event is freed before they are used.
  kel_socket_t *sock = nev->result == KEL_R_SUCCESS ? nev->newsocket : nullptr;
  kel_sockaddr_t peer = nev->address;
  kel_result_t result = nev->result;
  kel_event_free(&event);
  mgr->accepting = false;

  if (sock != nullptr) {
    // The order matters: make_room may close a waiting connection, so it is asked last, after
    // client_ok has accepted the new client.
    bool serve = !mgr->shuttingdown &&
                 (mgr->client_ok == nullptr || mgr->client_ok(&peer, mgr->cb_arg)) &&
                 make_room(mgr);
    if (!serve) {
      kel_socket_detach(&sock);  // refused clients are closed without a word
    } else {
      auto *c = new Connection;
      c->mgr = mgr;
      c->sock = sock;
      c->peer = peer;
      kel_time_now(&c->waiting_since);
      mgr->connections.push_back(c);
      c->self = std::prev(mgr->connections.end());
      // Created inactive, so it has no deadline until arm_timer sets one.
      if (kel_timer_create(mgr->timermgr, kel_timertype_inactive, nullptr, nullptr, mgr->task,
                           timer_fired, c, &c->timer) != KEL_R_SUCCESS) {
        close_connection(c);
      } else {
        arm_timer(c, KEL_HTTPD_REQUESTTIME);
        read_more(c);
      }
    }
  }
  // A failed accept does not stop the server; only a cancelled one or a shutdown ends the chain of
  // accepts.
  if (!mgr->shuttingdown && result != KEL_R_CANCELED) {
    arm_accept(mgr);
  }
  // During a shutdown this accept may have been the last thing outstanding.
  maybe_destroy(mgr);
}

void arm_accept(kel_httpdmgr_t *mgr) {
  if (kel_socket_accept(mgr->sock, mgr->task, new_connection, mgr) == KEL_R_SUCCESS) {
    mgr->accepting = true;
  }
}

// Called wherever a shutdown may have lost its last obstacle: an accept that came back, a
// connection that was freed, or the shutdown request itself. mgr may be gone on return.
void maybe_destroy(kel_httpdmgr_t *mgr) {
  if (!mgr->shuttingdown || mgr->accepting || !mgr->connections.empty()) return;
  // What is needed after the delete is copied to locals first. The task reference is dropped last
  // because this function, and the ondestroy callback, run on that task.
  kel_httpdondestroy_t *ondestroy = mgr->ondestroy;
  void *arg = mgr->cb_arg;
  kel_socket_detach(&mgr->sock);
  kel_task_t *task = mgr->task;
  mgr->task = nullptr;
  kel_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  delete mgr;
  kel_mem_detach(&mctx);
  if (ondestroy != nullptr) ondestroy(arg);
  kel_task_detach(&task);
}

void do_shutdown(kel_task_t *, kel_event_t *event) {
  auto *mgr = static_cast<kel_httpdmgr_t *>(event->ev_arg);
  kel_event_free(&event);
  mgr->shuttingdown = true;
  // The cancelled accept comes back through new_connection, which clears accepting and tries
  // maybe_destroy again.
  if (mgr->accepting) kel_socket_cancel(mgr->sock, mgr->task, KEL_SOCKCANCEL_ACCEPT);
  // Copy: closing unlinks connections from the list.
  std::vector<Connection *> all(mgr->connections.begin(), mgr->connections.end());
  for (Connection *c : all) close_connection(c);
  maybe_destroy(mgr);
}

}  // namespace

kel_result_t kel_httpdmgr_create(kel_mem_t *mctx, kel_socket_t *sock, kel_task_t *task,
                                 kel_httpdclientok_t *client_ok,
                                 kel_httpdondestroy_t *ondestroy, void *cb_arg,
                                 kel_timermgr_t *timermgr, kel_httpdmgr_t **managerp) {
  REQUIRE(mctx != nullptr && sock != nullptr && task != nullptr && timermgr != nullptr);
  REQUIRE(managerp != nullptr && *managerp == nullptr);
  // Done before anything is allocated or attached, so a failure here leaves nothing to undo.
  kel_result_t result = kel_socket_listen(sock, 0);
  if (result != KEL_R_SUCCESS) return result;
  auto *mgr = new kel_httpdmgr;
  kel_mem_attach(mctx, &mgr->mctx);
  kel_socket_attach(sock, &mgr->sock);
  kel_task_attach(task, &mgr->task);
  mgr->timermgr = timermgr;
  mgr->client_ok = client_ok;
  mgr->ondestroy = ondestroy;
  mgr->cb_arg = cb_arg;
  result = kel_socket_accept(mgr->sock, mgr->task, new_connection, mgr);
  // With no accept started, no event refers to mgr, so it can be taken apart directly. *managerp
  // stays null.
  if (result != KEL_R_SUCCESS) {
    kel_socket_detach(&mgr->sock);
    kel_task_detach(&mgr->task);
    kel_mem_detach(&mgr->mctx);
    delete mgr;
    return result;
  }
  mgr->accepting = true;
  *managerp = mgr;
  return KEL_R_SUCCESS;
}

// Only posts an event, so it returns before the shutdown is complete; ondestroy tells when the
// manager is gone. The caller's pointer is cleared, and mgr must not be used once the event is
// sent, since do_shutdown may delete it at any time after that.
void kel_httpdmgr_shutdown(kel_httpdmgr_t **managerp) {
  REQUIRE(managerp != nullptr && *managerp != nullptr && (*managerp)->magic == HTTPDMGR_MAGIC);
  kel_httpdmgr_t *mgr = *managerp;
  *managerp = nullptr;
  kel_event_t *event =
      kel_event_allocate(mgr->mctx, mgr, HTTPD_SHUTDOWN, do_shutdown, mgr, sizeof(kel_event_t));
  kel_task_send(mgr->task, &event);
}

// Registering a path again replaces its entry in place, action and argument included, so each path
// has one entry. Requests are looked up by decoded path without the query: a page registered as
// "/a b" is found by a request for "/a%20b?x=1".
kel_result_t kel_httpdmgr_addurl2(kel_httpdmgr_t *manager, const char *url, bool isstatic,
                                  kel_httpdaction_t *action, void *arg) {
  REQUIRE(manager != nullptr && manager->magic == HTTPDMGR_MAGIC);
  REQUIRE(url != nullptr && action != nullptr);
  Url u{url, {isstatic, {}}, action, arg};
  // The time of registration, which send_answer gives as Last-Modified for static URLs.
  kel_time_now(&u.info.loadtime);
  std::lock_guard<std::mutex> guard(manager->urllock);
  for (Url &existing : manager->urls) {
    if (existing.path == u.path) {
      existing = u;
      return KEL_R_SUCCESS;
    }
  }
  manager->urls.push_back(std::move(u));
  return KEL_R_SUCCESS;
}

kel_result_t kel_httpdmgr_addurl(kel_httpdmgr_t *manager, const char *url,
                                 kel_httpdaction_t *action, void *arg) {
  return kel_httpdmgr_addurl2(manager, url, false, action, arg);
}
