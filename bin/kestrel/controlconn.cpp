// One control connection, from its accept to its close: the framed
// messages, their authentication with the listener's keys, the checks on
// time, replay and nonce, the command, and the signed reply.
//
// A connection's first message must carry no nonce and later ones the
// nonce the daemon gave; together with the replay table (which remembers a
// message for as long as its time could pass) and the refusal of messages
// older than the daemon's start, a recorded message cannot be played again,
// neither on its own connection, on another one, as the first message of a
// new one, nor after a restart.
#include <cstring>
#include <string>
#include <string_view>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/time.h>
#include <kel/timer.h>

#include <kelcc/cc.h>

#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

#include "control_p.h"

namespace {

using connection = controlconnection;

struct peertext {
  char text[KEL_SOCKADDR_FORMATSIZE] = "?";
  explicit peertext(kel_socket_t *sock) {
    kel_sockaddr_t peer{};
    if (sock != nullptr && kel__socket_getpeername(sock, &peer) == KEL_R_SUCCESS) {
      kel_sockaddr_format(&peer, text, sizeof(text));
    }
  }
};

void log_peer(int level, const char *format, kel_socket_t *sock, kel_result_t result) {
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level, format,
                peertext(sock).text, kel_result_totext(result));
}

void log_invalid(connection *conn, kel_result_t result) {
  log_peer(KEL_LOG_ERROR, "invalid command from %s: %s", conn->sock, result);
}

void finish_close(connection *conn) {
  controllistener *listener = conn->listener;
  if (conn->timer != nullptr) kel__timer_detach(&conn->timer);
  if (conn->ccmsg_valid) {
    kelcc_ccmsg_invalidate(&conn->ccmsg);
    conn->ccmsg_valid = false;
  }
  if (conn->sock != nullptr) kel__socket_detach(&conn->sock);
  ns_list_unlink(&listener->connections, conn);
  delete conn;
  control_maybe_free_listener(listener);
}

void control_recvmessage(kel_task_t *task, kel_event_t *event);
void control_senddone(kel_task_t *task, kel_event_t *event);

void begin_close(connection *conn) {
  if (conn->closing) return;
  conn->closing = true;
  conn->listener->nconnections--;
  if (conn->timer != nullptr) kel__timer_detach(&conn->timer);
  if (conn->processing) return;  // recvmessage finishes it
  if (conn->awaiting) {
    // The completion, queued already or due once cancelled, holds the
    // connection: recvmessage finishes the close.
    if (conn->ccmsg.reading) kelcc_ccmsg_cancelread(&conn->ccmsg);
    return;
  }
  if (conn->sending) {
    kel__socket_cancel(conn->sock, conn->listener->task, KEL_SOCKCANCEL_SEND);
    return;
  }
  finish_close(conn);
}

void control_timeout(kel_task_t *, kel_event_t *event) {
  auto *conn = static_cast<connection *>(event->ev_arg);
  kel_event_free(&event);
  if (conn->timer != nullptr) kel__timer_detach(&conn->timer);
  conn->expired = true;
  // A reply on its way is let go first; the connection ends when it is sent.
  if (!conn->sending) begin_close(conn);
}

kel_result_t start_read(connection *conn) {
  kel_result_t result = kelcc_ccmsg_readmessage(&conn->ccmsg, conn->listener->task,
                                                control_recvmessage, conn);
  // Set once the read is on its way: the length is checked on this task,
  // later, against the limit in force then.
  if (result == KEL_R_SUCCESS) {
    conn->awaiting = true;
    kelcc_ccmsg_setmaxsize(&conn->ccmsg, NS_CONTROL_MAXMSG);
  }
  return result;
}

// The checks a message passes after its signature; the result is what the
// refusal is logged with.
kel_result_t check_request(connection *conn, const kelcc_sexpr_t *request, kel_stdtime_t now) {
  ns_controls_t *controls = conn->listener->controls;
  if (kelcc_cc_isreply(request)) return KEL_R_FAILURE;
  const kelcc_sexpr_t *ctrl = kelcc_alist_lookup(request, "_ctrl");
  std::uint32_t sent = 0;
  if (ctrl == nullptr || kelcc_cc_lookupuint32(ctrl, "_tim", &sent) != KEL_R_SUCCESS) {
    return KEL_R_FAILURE;
  }
  std::uint64_t t = sent, n = now;
  if (t + KELCC_CLOCKSKEW < n || n + KELCC_CLOCKSKEW < t || sent < controls->starttime) {
    return KELCC_R_CLOCKSKEW;
  }
  std::uint32_t expires = 0;
  kel_result_t result = kelcc_cc_lookupuint32(ctrl, "_exp", &expires);
  if (result == KEL_R_SUCCESS && now > expires) return KELCC_R_EXPIRED;
  if (result != KEL_R_SUCCESS && result != KEL_R_NOTFOUND) return KEL_R_FAILURE;

  kelcc_cc_cleansymtab(controls->symtab, now);
  result = kelcc_cc_checkdup(controls->symtab, request, now);
  if (result == KEL_R_EXISTS) return KELCC_R_DUPLICATE;
  if (result != KEL_R_SUCCESS) return result;

  std::uint32_t nonce = 0;
  result = kelcc_cc_lookupuint32(ctrl, "_nonce", &nonce);
  if (conn->nonce == 0) {
    // A first message never carries a nonce: one that does is a later
    // message of some other connection played back.
    if (result != KEL_R_NOTFOUND) return KELCC_R_BADAUTH;
  } else if (result != KEL_R_SUCCESS || nonce != conn->nonce) {
    return KELCC_R_BADAUTH;
  }
  return KEL_R_SUCCESS;
}

// The reply to `request`, signed with `secret` into the connection's
// frame; false when it cannot be built or does not fit.
bool build_reply(connection *conn, const kelcc_sexpr_t *request, kel_result_t cmdresult,
                 const kel_buffer_t *text, const kel_region_t *secret, kel_stdtime_t now,
                 unsigned int *framelen) {
  kelcc_sexpr_t *response = nullptr;
  if (kelcc_cc_createresponse(request, now, now + 60, &response) != KEL_R_SUCCESS) return false;
  bool ok = true;
  kelcc_sexpr_t *data = kelcc_alist_lookup(response, "_data");
  kelcc_sexpr_t *ctrl = kelcc_alist_lookup(response, "_ctrl");
  if (data != nullptr && cmdresult != KEL_R_SUCCESS) {
    ok = kelcc_cc_definestring(data, "err", kel_result_totext(cmdresult)) == KEL_R_SUCCESS;
  }
  if (ok && data != nullptr && text->used != 0) {
    const char *base = static_cast<const char *>(text->base);
    std::string reply(base, strnlen(base, text->used));
    ok = kelcc_cc_definestring(data, "text", reply.c_str()) == KEL_R_SUCCESS;
  }
  ok = ok && ctrl != nullptr &&
       kelcc_cc_defineuint32(ctrl, "_nonce", conn->nonce) == KEL_R_SUCCESS;
  kel_buffer_t frame;
  kel_buffer_init(&frame, conn->buffer, sizeof(conn->buffer));
  kel_buffer_add(&frame, 4);
  ok = ok && kelcc_cc_towire(response, &frame, secret) == KEL_R_SUCCESS;
  kelcc_sexpr_free(&response);
  if (!ok) return false;
  unsigned int n = frame.used - 4;
  conn->buffer[0] = static_cast<unsigned char>(n >> 24);
  conn->buffer[1] = static_cast<unsigned char>(n >> 16);
  conn->buffer[2] = static_cast<unsigned char>(n >> 8);
  conn->buffer[3] = static_cast<unsigned char>(n);
  *framelen = frame.used;
  return true;
}

// Cuts a reply text to about half, at the end of a line, with a last line
// saying so; false when there was no text left to cut.
bool shorten_reply(kel_buffer_t *text) {
  static const char cut[] = "(cut to fit the reply)";
  const char *base = static_cast<const char *>(text->base);
  std::size_t len = strnlen(base, text->used);
  if (len == 0) return false;
  std::string_view kept(base, len / 2);
  std::size_t nl = kept.rfind('\n');
  std::string out = nl == std::string_view::npos ? std::string(cut)
                                                  : std::string(kept.substr(0, nl + 1)) + cut;
  if (out.size() >= len) out.clear();  // no shorter than it was: drop it
  kel_buffer_clear(text);
  if (!out.empty()) (void)ns_control_putline(text, out.c_str());
  return true;
}

// One message: true when a reply is on its way, false when the connection
// is to close.
bool process_message(connection *conn) {
  ns_controls_t *controls = conn->listener->controls;
  if (controls->shuttingdown) return false;
  kel_result_t result = conn->ccmsg.result;
  if (result == KEL_R_EOF || result == KEL_R_CANCELED) return false;
  if (result != KEL_R_SUCCESS) {
    log_invalid(conn, result);
    return false;
  }
  kel_stdtime_t now;
  kel_stdtime_get(&now);

  kel_region_t wire = {static_cast<unsigned char *>(conn->ccmsg.buffer.base),
                       conn->ccmsg.buffer.used};
  kelcc_sexpr_t *request = nullptr;
  // The key that authenticates the request signs the reply; a copy, as a
  // reload the command runs may replace the listener's keys.
  std::vector<unsigned char> secret;
  result = KELCC_R_BADAUTH;
  for (const controlkey &k : conn->listener->keys) {
    kel_region_t s = {const_cast<unsigned char *>(k.secret.data()),
                      static_cast<unsigned int>(k.secret.size())};
    result = kelcc_cc_fromwire(&wire, &request, &s);
    if (result == KEL_R_SUCCESS) {
      secret = k.secret;
      break;
    }
    if (result != KELCC_R_BADAUTH) break;
  }
  if (result == KEL_R_SUCCESS) result = check_request(conn, request, now);
  if (result != KEL_R_SUCCESS) {
    log_invalid(conn, result);
    kelcc_sexpr_free(&request);
    return false;
  }
  while (conn->nonce == 0) kel_random_get(&conn->nonce);

  char textspace[NS_CONTROL_REPLYTEXT];
  kel_buffer_t text;
  kel_buffer_init(&text, textspace, sizeof(textspace));
  kel_result_t cmdresult = ns_control_docommand(request, &text);

  kel_region_t replysecret = {secret.data(), static_cast<unsigned int>(secret.size())};
  unsigned int framelen = 0;
  bool ok = !conn->closing &&
            build_reply(conn, request, cmdresult, &text, &replysecret, now, &framelen);
  // The reply carries the request's text back: a long command with a long
  // answer may not fit the frame.  Its result must still reach the
  // client, so the answer is cut by whole lines until it fits.
  while (!ok && !conn->closing && shorten_reply(&text)) {
    ok = build_reply(conn, request, cmdresult, &text, &replysecret, now, &framelen);
  }
  kelcc_sexpr_free(&request);
  if (!ok) return false;
  kel_region_t r = {conn->buffer, framelen};
  if (kel__socket_send(conn->sock, &r, conn->listener->task, control_senddone, conn) !=
      KEL_R_SUCCESS) {
    return false;
  }
  conn->sending = true;
  return true;
}

void control_recvmessage(kel_task_t *, kel_event_t *event) {
  auto *conn = static_cast<connection *>(event->ev_arg);
  conn->awaiting = false;
  if (conn->closing) {
    finish_close(conn);
    return;
  }
  conn->processing = true;
  bool replying = process_message(conn);
  conn->processing = false;
  if (conn->closing) {
    // Closed while the command ran (a reload that dropped the listener):
    // wait for the reply's send if there is one.
    if (conn->sending) {
      kel__socket_cancel(conn->sock, conn->listener->task, KEL_SOCKCANCEL_SEND);
    } else {
      finish_close(conn);
    }
    return;
  }
  if (!replying) begin_close(conn);
}

void control_senddone(kel_task_t *, kel_event_t *event) {
  auto *conn = static_cast<connection *>(event->ev_arg);
  auto *sev = static_cast<kel_socketevent_t *>(event);
  kel_result_t result = sev->result;
  kel_event_free(&event);
  conn->sending = false;
  if (conn->closing) {
    finish_close(conn);
    return;
  }
  if (result != KEL_R_SUCCESS && result != KEL_R_CANCELED) {
    log_peer(KEL_LOG_WARNING, "error sending command response to %s: %s", conn->sock, result);
  }
  if (conn->expired || result != KEL_R_SUCCESS || start_read(conn) != KEL_R_SUCCESS) {
    begin_close(conn);
  }
}

bool address_ok(const kel_sockaddr_t *peer, const controllistener *listener) {
  kel_netaddr_t na;
  if (kel_netaddr_fromsockaddr(&na, peer) != KEL_R_SUCCESS) return false;
  int match = 0;
  kel_result_t result = dns_acl_match(&na, nullptr, listener->acl,
                                      &listener->controls->server->acl_environment, &match,
                                      nullptr);
  return result == KEL_R_SUCCESS && match > 0;
}

// Makes room past the cap: the oldest connection that has not yet been
// given a nonce goes.  False when every connection is an established one.
bool make_room(controllistener *listener) {
  for (controlconnection *c = listener->connections.head; c != nullptr; c = c->next) {
    connection *old = c;
    if (old->nonce == 0 && !old->closing && !old->processing) {
      begin_close(old);
      return true;
    }
  }
  return false;
}

kel_result_t newconnection(controllistener *listener, kel_socket_t *sock) {
  if (listener->nconnections >= NS_CONTROL_MAXCONNS && !make_room(listener)) {
    return KEL_R_QUOTA;
  }
  auto *conn = new connection;
  conn->listener = listener;
  kelcc_ccmsg_init(listener->mctx, sock, &conn->ccmsg);
  conn->ccmsg_valid = true;
  kel_interval_t life;
  kel_interval_set(&life, NS_CONTROL_LIFETIME, 0);
  kel_time_t expires;
  kel_result_t result = kel_time_nowplusinterval(&expires, &life);
  if (result == KEL_R_SUCCESS) {
    result = kel__timer_create(ns_g_timermgr, kel_timertype_once, &expires, nullptr,
                               listener->task, control_timeout, conn, &conn->timer);
  }
  if (result == KEL_R_SUCCESS) {
    conn->sock = sock;
    result = start_read(conn);
    if (result != KEL_R_SUCCESS) conn->sock = nullptr;
  }
  if (result != KEL_R_SUCCESS) {
    kelcc_ccmsg_invalidate(&conn->ccmsg);
    if (conn->timer != nullptr) kel__timer_detach(&conn->timer);
    delete conn;
    return result;
  }
  ns_list_append(&listener->connections, conn);
  listener->nconnections++;
  return KEL_R_SUCCESS;
}

}  // namespace

void control_closeconnection(controlconnection *conn) { begin_close(conn); }

void control_newconn(kel_task_t *, kel_event_t *event) {
  auto *listener = static_cast<controllistener *>(event->ev_arg);
  auto *nev = reinterpret_cast<kel_socket_newconnev_t *>(event);
  listener->listening = false;
  kel_result_t result = nev->result;
  kel_socket_t *sock = result == KEL_R_SUCCESS ? nev->newsocket : nullptr;
  kel_event_free(&event);

  if (result == KEL_R_CANCELED || listener->exiting) {
    if (sock != nullptr) kel__socket_detach(&sock);
    control_maybe_free_listener(listener);
    return;
  }
  if (sock != nullptr) {
    kel__socket_setname(sock, "control", nullptr);
    kel_sockaddr_t peer{};
    (void)kel__socket_getpeername(sock, &peer);
    if (listener->type == kel_sockettype_tcp && !address_ok(&peer, listener)) {
      kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, KEL_LOG_WARNING,
                    "rejected command channel message from %s", peertext(sock).text);
      kel__socket_detach(&sock);
    } else {
      result = newconnection(listener, sock);
      if (result != KEL_R_SUCCESS) {
        log_peer(KEL_LOG_WARNING, "dropped command channel from %s: %s", sock, result);
        kel__socket_detach(&sock);
      }
    }
  }
  control_next(listener);
}
