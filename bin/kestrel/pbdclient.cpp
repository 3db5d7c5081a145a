// Client managers: each owns a task, a codec context and two clients, and
// keeps one receive outstanding on the listener's shared socket while a
// client is idle.  A request is checked (never from a listener's own
// address, allowed by the view), its header parsed and the operation
// dispatched; every reply carries the response flag.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/acl.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/view.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

#include <pebble/buffer.h>
#include <pebble/noop.h>

#include "pebbled_p.h"

namespace {

// Receives request datagrams on a listener's socket, decides whether to answer them, and sends the
// replies. Posting a receive moves a client from the idle list to the running list; the receive
// callback posts the next receive with another idle client before it works on its own request.
// Finished clients come back through ns_pbdclient_stateidle, which may post a receive again.
// Shutdown uses the same path: a manager is deleted once it is marked as shutting down and its
// last running client has returned.
void ns_pbdclient_recv(kel_task_t *task, kel_event_t *event);
void ns_pbdclient_send(kel_task_t *task, kel_event_t *event);

void move_to(std::vector<ns_pbdclient_t *> &from, std::vector<ns_pbdclient_t *> &to,
             ns_pbdclient_t *c, bool front) {
  // The client must be in the list it leaves: find would otherwise return end(), which erase must
  // not be given.
  from.erase(std::find(from.begin(), from.end(), c));
  if (front)
    to.insert(to.begin(), c);
  else
    to.push_back(c);
}

void pbdclientmgr_destroy(ns_pbdclientmgr_t *cm) {
  // May be called several times during shutdown. With one client idle and one in a lookup, the
  // first call deletes the idle one and stops at the running check; the call made when the
  // lookup's client returns deletes the rest. After any call made while shutting down, the caller
  // must not touch cm or its clients.
  if (!cm->shuttingdown) return;
  for (ns_pbdclient_t *c : cm->idle) {
    ns_pbdclient_log(PBD_DEBUG, "destroying client %p, manager %p", static_cast<void *>(c),
                     static_cast<void *>(cm));
    delete c;
  }
  cm->idle.clear();
  if (!cm->running.empty()) return;
  pebble_context_destroy(&cm->lwctx);
  cm->view = nullptr;
  kel__socket_detach(&cm->sock);
  kel__task_detach(&cm->task);
  // The listener pointer is kept aside because cm is deleted before its reference is dropped. The
  // detach comes last, since unlinking still needs the listener.
  ns_pebblelistener_t *listener = cm->listener;
  ns_pebblelistener_unlinkcm(listener, cm);
  ns_pbdclient_log(PBD_DEBUG, "destroying manager %p", static_cast<void *>(cm));
  delete cm;
  ns_pebblelistener_detach(&listener);
}

void pbdclientmgr_shutdown_callback(kel_task_t *task, kel_event_t *event) {
  auto *cm = static_cast<ns_pbdclientmgr_t *>(event->ev_arg);
  REQUIRE(!cm->shuttingdown);
  ns_pbdclient_log(PBD_DEBUG, "got shutdown event, task %p, pbdclientmgr %p",
                   static_cast<void *>(task), static_cast<void *>(cm));
  for (ns_pbdclient_t *c : cm->idle) delete c;
  cm->idle.clear();
  // A client with a receive posted is in the running list, so the loop above did not delete it;
  // the cancel is meant for that receive.
  kel__socket_cancel(cm->sock, cm->task, 15);
  // Lookups in progress are not cancelled: their completion ends the
  // request and returns the client, which then finds the manager going.
  cm->shuttingdown = true;
  kel_event_free(&event);
  // Does nothing unless shuttingdown is already set, and may delete cm, so this has to be the last
  // step.
  pbdclientmgr_destroy(cm);
}

// The view answers this requester at all (allow-query), and recurses
// for it (recursion on, allow-recursion): an address beyond the listed
// ones must not get an open resolver.
bool acl_allows(const dns_acl_t *acl, const kel_netaddr_t *na, const dns_view_t *view) {
  // An unset list admits every requester; a restriction exists only where the view carries a list.
  if (acl == nullptr) return true;
  int match = 0;
  (void)dns_acl_match(na, nullptr, acl, &view->aclenv, &match, nullptr);
  // The call's own result is ignored because match starts at 0 and only a positive value admits:
  // no match and a negative value both refuse.
  return match > 0;
}

// Never answers a listener's own address: a request that seems to come
// from one is a forgery meant to make the service talk to itself.
bool from_own_address(const ns_pbdclient_t *c) {
  // Port 0 is no usable destination for a reply.
  if (kel_sockaddr_getport(&c->address) == 0) return true;
  if (ns_pebbled_islisteneraddress(&c->address)) return true;
  // Compares the sender with the address the datagram was sent to, which also covers a listener
  // bound to the IPv6 wildcard. With a listener on port 1000, a datagram to ::1 from ::1 port 1000
  // is dropped here, while one from ::1 port 1001 passes this test.
  if (c->pktinfo_valid && kel_sockaddr_pf(&c->address) == AF_INET6 &&
      kel_sockaddr_getport(&c->address) == kel_sockaddr_getport(&c->clientmgr->listener->address) &&
      std::memcmp(&c->address.type.sin6.sin6_addr, &c->pktinfo.ipi6_addr, 16) == 0)
    return true;
  return false;
}

void processnoop(ns_pbdclient_t *client, pebble_buffer_t *b) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  pebble_nooprequest_t *req = nullptr;
  if (pebble_nooprequest_parse(cm->lwctx, b, &client->pkt, &req) != KEL_R_SUCCESS)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  ns_pbdclient_header(client, PEBBLE_RESULT_SUCCESS);
  // The response borrows the request's data, so the request is freed only after rendering.
  pebble_noopresponse_t resp{req->datalength, req->data};
  pebble_buffer_t out{};
  kel_result_t result = pebble_noopresponse_render(cm->lwctx, &resp, &client->pkt, &out);
  pebble_nooprequest_free(cm->lwctx, &req);
  ns_pbdclient_sendrendered(client, result, &out);
}

void process_request(ns_pbdclient_t *client) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  // The checks run before any parsing, and a refused request gets no reply at all. Every path must
  // either make the client idle or hand it to an operation that sees to its return.
  if (from_own_address(client)) {
    ns_pbdclient_log(PBD_DEBUG, "dropping a request from a listener's own address");
    return ns_pbdclient_stateidle(client);
  }
  kel_netaddr_t na;
  (void)kel_netaddr_fromsockaddr(&na, &client->address);
  if (!acl_allows(cm->view->queryacl, &na, cm->view)) {
    ns_pbdclient_log(PBD_DEBUG, "request from a client the view does not answer");
    return ns_pbdclient_stateidle(client);
  }
  // A requester without recursion is still served; the flag only limits what the operations may
  // resolve for it.
  client->recursion_ok = cm->view->recursion && acl_allows(cm->view->recursionacl, &na, cm->view);

  pebble_buffer_t b;
  pebble_buffer_init(&b, client->buffer, PBD_RECVBUF);
  pebble_buffer_add(&b, client->recvlength);
  if (pebble_pbpacket_parseheader(&b, &client->pkt) != KEL_R_SUCCESS) {
    ns_pbdclient_log(PBD_DEBUG, "invalid packet header received");
    return ns_pbdclient_stateidle(client);
  }
  // Saved now because ns_pbdclient_header overwrites pkt.recvlength with the service's own limit;
  // ns_pbdclient_sendrendered needs the requester's.
  client->peer_recvlength = client->pkt.recvlength;
  ns_pbdclient_log(PBD_DEBUG, "opcode %08x", client->pkt.opcode);
  switch (client->pkt.opcode) {
    case PEBBLE_OPCODE_NOOP:
      return processnoop(client, &b);
    case PEBBLE_OPCODE_GETADDRSBYNAME:
      return ns_pbdclient_processgabn(client, &b);
    case PEBBLE_OPCODE_GETNAMEBYADDR:
      return ns_pbdclient_processgnba(client, &b);
    case PEBBLE_OPCODE_GETRDATABYNAME:
      return ns_pbdclient_processgrbn(client, &b);
    default:
      ns_pbdclient_log(PBD_DEBUG, "unknown opcode %08x", client->pkt.opcode);
      ns_pbdclient_log(PBD_DEBUG, "restarting client %p...", static_cast<void *>(client));
      return ns_pbdclient_stateidle(client);
  }
}

void ns_pbdclient_recv(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  auto *sev = static_cast<kel_socketevent_t *>(event);
  ns_pbdclientmgr_t *cm = client->clientmgr;
  REQUIRE(client->state == PBD_RECV && cm->recv_outstanding);
  client->state = PBD_RECVDONE;
  // Cleared before either way out, since ns_pbdclient_startrecv posts nothing while it is set.
  cm->recv_outstanding = false;
  ns_pbdclient_log(PBD_DEBUG, "event received: task %p, length %u, result %u (%s)",
                   static_cast<void *>(task), sev->n, sev->result,
                   kel_result_totext(sev->result));
  if (sev->result != KEL_R_SUCCESS) {
    kel_event_free(&event);
    return ns_pbdclient_stateidle(client);
  }
  client->recvlength = sev->n;
  // Sender and packet info are copied out because the event is freed before the request is
  // processed, and the reply needs both.
  client->address = sev->address;
  client->pktinfo_valid = (sev->attributes & KEL_SOCKEVENTATTR_PKTINFO) != 0;
  if (client->pktinfo_valid) client->pktinfo = sev->pktinfo;
  kel_event_free(&event);
  // Posting the next receive first keeps the listener served while this request waits for a
  // lookup. With no idle client left nothing is posted, and the next client to become idle does
  // it. A failure is only logged; this request is still handled.
  kel_result_t result = ns_pbdclient_startrecv(cm);
  if (result != KEL_R_SUCCESS && ns_g_lctx != nullptr)
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_PEBBLED, KEL_LOG_ERROR,
                  "could not start pebble client handler: %s", kel_result_totext(result));
  process_request(client);
}

void release_sendbuf(ns_pbdclient_t *client) {
  // Error replies are sent from the client's own buffer, rendered ones from memory of the codec
  // context. Only the latter is freed, with its allocated size rather than the length sent.
  if (client->sendbuf != nullptr && client->sendbuf != client->buffer)
    pebble_context_freemem(client->clientmgr->lwctx, client->sendbuf, client->sendsize);
  client->sendbuf = nullptr;
  client->sendlength = 0;
  client->sendsize = 0;
}

void ns_pbdclient_send(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  REQUIRE(client->state == PBD_SEND);
  ns_pbdclient_log(PBD_DEBUG, "task %p for client %p got send-done event",
                   static_cast<void *>(task), static_cast<void *>(client));
  // Must come before ns_pbdclient_stateidle, which requires sendbuf to be null. The outcome of the
  // send is not examined: there is no retry.
  release_sendbuf(client);
  kel_event_free(&event);
  ns_pbdclient_stateidle(client);
}

// Hands sendbuf to the socket; false when the send cannot start.
bool sendreply(ns_pbdclient_t *client) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  // The region points into sendbuf, which therefore stays in place until ns_pbdclient_send
  // releases it. If the send cannot start, the state is unchanged and the caller still has to
  // clear sendbuf.
  kel_region_t r{client->sendbuf, client->sendlength};
  kel_result_t result =
      kel__socket_sendto(cm->sock, &r, cm->task, ns_pbdclient_send, client, &client->address,
                         client->pktinfo_valid ? &client->pktinfo : nullptr);
  if (result != KEL_R_SUCCESS) return false;
  client->state = PBD_SEND;
  return true;
}

}  // namespace

kel_result_t ns_pbdclientmgr_create(ns_pebblelistener_t *listener, unsigned int nclients,
                                    kel_taskmgr_t *taskmgr) {
  auto *cm = new ns_pbdclientmgr_t;
  ns_pebblelistener_attach(listener, &cm->listener);
  cm->mctx = listener->manager->mctx;
  kel__socket_attach(listener->sock, &cm->sock);
  cm->view = listener->manager->view;
  kel_result_t result = pebble_context_create(&cm->lwctx, cm->mctx, ns__pebbled_memalloc,
                                              ns__pebbled_memfree, PEBBLE_CONTEXT_SERVERMODE);
  if (result == KEL_R_SUCCESS) result = kel__task_create(taskmgr, 0, &cm->task);
  if (result == KEL_R_SUCCESS) {
    kel__task_setname(cm->task, "pbdclient", nullptr);
    result = kel__task_onshutdown(cm->task, pbdclientmgr_shutdown_callback, cm);
  }
  // Undoes whatever was set up; the null checks tell how far it got. The manager is not linked to
  // the listener yet, so there is nothing to unlink.
  if (result != KEL_R_SUCCESS) {
    if (cm->task != nullptr) kel__task_detach(&cm->task);
    if (cm->lwctx != nullptr) pebble_context_destroy(&cm->lwctx);
    kel__socket_detach(&cm->sock);
    ns_pebblelistener_t *l = cm->listener;
    delete cm;
    ns_pebblelistener_detach(&l);
    return result == KEL_R_SUCCESS ? KEL_R_FAILURE : result;
  }
  for (unsigned int i = 0; i < nclients; ++i) {
    auto *c = new ns_pbdclient_t;
    c->clientmgr = cm;
    ns_pbdclient_log(PBD_DEBUG, "created client %p, manager %p", static_cast<void *>(c),
                     static_cast<void *>(cm));
    cm->idle.push_back(c);
  }
  // Linked last, so the listener gets a manager that already has its task and clients. No receive
  // is posted here; that takes a call to ns_pbdclient_startrecv.
  ns_pebblelistener_linkcm(listener, cm);
  return KEL_R_SUCCESS;
}

// Called under the listener's lock; the manager ends on its own task.
void ns_pbdclient_shutdownmgr(ns_pbdclientmgr_t *cm) { kel__task_shutdown(cm->task); }

kel_result_t ns_pbdclient_startrecv(ns_pbdclientmgr_t *cm) {
  // Here a returning client completes a shutdown. The call may delete cm, so callers must not use
  // it afterwards, even though the result is success.
  if (cm->shuttingdown) {
    pbdclientmgr_destroy(cm);
    return KEL_R_SUCCESS;
  }
  // Having nothing to do is success too: a receive is already posted, or every client is busy.
  if (cm->recv_outstanding || cm->idle.empty()) return KEL_R_SUCCESS;
  ns_pbdclient_t *client = cm->idle.front();
  REQUIRE(client->state == PBD_IDLE);
  kel_region_t r{client->buffer, PBD_RECVBUF};
  kel_result_t result = kel__socket_recv(cm->sock, &r, 0, cm->task, ns_pbdclient_recv, client);
  if (result != KEL_R_SUCCESS) return result;
  // Flag, state and list change only after the receive was accepted, so a failure leaves the
  // client idle for the next attempt.
  cm->recv_outstanding = true;
  client->state = PBD_RECV;
  move_to(cm->idle, cm->running, client, false);
  return KEL_R_SUCCESS;
}

void ns_pbdclient_stateidle(ns_pbdclient_t *client) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  // A client may return only when its reply buffer and its lookups are released; anything left
  // over would leak into the next request.
  REQUIRE(client->sendbuf == nullptr && client->sendlength == 0 && client->lookup == nullptr &&
          client->byaddr == nullptr && client->find == nullptr && client->v4find == nullptr &&
          client->v6find == nullptr);
  // Put at the front, where ns_pbdclient_startrecv takes its client, so the one used last is
  // reused first.
  move_to(cm->running, cm->idle, client, true);
  client->state = PBD_IDLE;
  // During shutdown this can delete both client and manager, so callers return straight after
  // ns_pbdclient_stateidle.
  kel_result_t result = ns_pbdclient_startrecv(cm);
  if (result != KEL_R_SUCCESS && ns_g_lctx != nullptr)
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_PEBBLED, KEL_LOG_ERROR,
                  "could not start pebble client handler: %s", kel_result_totext(result));
}

void ns_pbdclient_header(ns_pbdclient_t *client, std::uint32_t result) {
  // Fields not set here, such as the opcode, keep the values parsed from the request and go back
  // with the reply.
  client->pkt.recvlength = PEBBLE_RECVLENGTH;
  client->pkt.authtype = 0;
  client->pkt.authlength = 0;
  client->pkt.result = result;
}

void ns_pbdclient_errorpktsend(ns_pbdclient_t *client, std::uint32_t code) {
  REQUIRE(client->state != PBD_IDLE);
  ns_pbdclient_header(client, code);
  client->pkt.length = PEBBLE_PACKET_HEADERLEN;
  client->pkt.pktflags |= PEBBLE_PKTFLAG_RESPONSE;
  pebble_buffer_t b;
  // The header is written over the client's receive buffer, so the request and any name text kept
  // there are lost from here on.
  pebble_buffer_init(&b, client->buffer, PBD_RECVBUF);
  if (pebble_pbpacket_renderheader(&b, &client->pkt) != KEL_R_SUCCESS)
    return ns_pbdclient_stateidle(client);
  // sendbuf pointing at the client's own buffer is what tells release_sendbuf not to free it.
  client->sendbuf = client->buffer;
  client->sendlength = PEBBLE_PACKET_HEADERLEN;
  if (!sendreply(client)) {
    client->sendbuf = nullptr;
    client->sendlength = 0;
    ns_pbdclient_stateidle(client);
  }
}

void ns_pbdclient_sendrendered(ns_pbdclient_t *client, kel_result_t rendered,
                               pebble_buffer_t *out) {
  if (rendered != KEL_R_SUCCESS) return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  // From here the client owns the rendered memory, until release_sendbuf gives it back.
  client->sendbuf = static_cast<unsigned char *>(out->base);
  client->sendlength = out->used;
  client->sendsize = out->size;
  // A reply the requester said it cannot take is not sent at all.
  if (client->sendlength > client->peer_recvlength || !sendreply(client)) {
    // The large reply is released before the error reply takes over sendbuf. With a limit of 512,
    // a reply of 600 bytes is replaced by a bare header with the failure code.
    release_sendbuf(client);
    ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  }
}

bool ns_pbdclient_nametext(ns_pbdclient_t *client, const dns_name_t *name, char **textp,
                           std::uint16_t *lengthp) {
  // Names are appended one after another: if the first took 11 bytes, the next starts at offset 11
  // and the first stays valid. The text lives in the client's buffer, so it lasts only until that
  // is reused, and recv_buffer must have been set up over it beforehand.
  unsigned int before = kel_buffer_usedlength(&client->recv_buffer);
  if (dns_name_totext(name, true, &client->recv_buffer) != KEL_R_SUCCESS) return false;
  *textp = reinterpret_cast<char *>(client->buffer) + before;
  *lengthp = static_cast<std::uint16_t>(kel_buffer_usedlength(&client->recv_buffer) - before);
  return true;
}

void ns_pbdclient_log(int level, const char *fmt, ...) {
  // Asking first avoids formatting messages that no one would see; without a log context they are
  // dropped.
  if (dns_lctx == nullptr || !kel_log_wouldlog(dns_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  kel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, &dns_modules[12], level, fmt, ap);
  va_end(ap);
}
