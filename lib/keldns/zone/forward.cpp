// Updates a slave zone cannot apply go to its masters as they came: the
// client's bytes (its signature included, which only the master can
// check) to each master in turn until one answers, and that answer back
// in its own bytes, so the client can check the master's signature.
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/sockaddr.h>
#include <kel/log.h>
#include <kel/task.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include "maint_p.h"
#include "zone_p.h"

namespace {

// A master gets this long for an answer, each UDP try its part of it.
constexpr unsigned int kForwardTimeout = 15;
constexpr unsigned int kForwardTryTimeout = 5;
constexpr unsigned int kForwardRetries = 2;

struct forward_t {
  dns_zone_t *zone = nullptr;  // a reference
  std::vector<unsigned char> request;
  std::vector<kel_sockaddr_t> masters;  // taken when the forward starts
  unsigned int which = 0;
  dns_updatecallback_t callback = nullptr;
  void *callback_arg = nullptr;
  dns_request_t *req = nullptr;
};

void forward_done(kel_task_t *task, kel_event_t *event);

void forward_finish(forward_t *fw, kel_result_t result, dns_message_t *answer) {
  dns_updatecallback_t callback = fw->callback;
  void *arg = fw->callback_arg;
  dns_zone_detach(&fw->zone);
  delete fw;
  callback(arg, result, answer);
}

// Sends to the current master or the next that can be sent to; the
// failure when none is left.
kel_result_t forward_send(forward_t *fw) {
  kel_result_t result = KEL_R_NOMORE;
  while (fw->which < fw->masters.size()) {
    const kel_sockaddr_t &master = fw->masters[fw->which];
    dns_zonemgr_t *zmgr = nullptr;
    {
      std::lock_guard<std::mutex> g(fw->zone->lock);
      if (!fw->zone->shuttingdown) zmgr = fw->zone->zmgr;
    }
    // The manager's lock comes before the zone's: not taken under it.
    dns_requestmgr_t *rmgr = zmgr != nullptr ? dns_zonemgr_getrequestmgr(zmgr) : nullptr;
    if (rmgr == nullptr) {
      result = KEL_R_SHUTTINGDOWN;
      break;
    }
    kel_buffer_t b;
    kel_buffer_init(&b, fw->request.data(), static_cast<unsigned int>(fw->request.size()));
    kel_buffer_add(&b, static_cast<unsigned int>(fw->request.size()));
    result = dns_request_createraw(rmgr, &b, dns_internal::zone_xfrsource(fw->zone, &master),
                                   &master, 0, kForwardTimeout, kForwardTryTimeout,
                                   kForwardRetries, fw->zone->task, forward_done, fw, &fw->req);
    if (result == KEL_R_SUCCESS) return KEL_R_SUCCESS;
    char addr[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&master, addr, sizeof(addr));
    dns_zone_log(fw->zone, KEL_LOG_INFO, "could not forward update to master %s: %s", addr,
                 kel_result_totext(result));
    fw->which++;
  }
  return result;
}

// The answer as a message holding its own copy of the bytes; a reply
// that is not an update answer is no answer.
kel_result_t answer_message(forward_t *fw, kel_buffer_t *wire, dns_message_t **answerp) {
  dns_message_t *msg = nullptr;
  kel_result_t result = dns_message_create(fw->zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (result != KEL_R_SUCCESS) return result;
  kel_region_t r;
  kel_buffer_usedregion(wire, &r);
  kel_buffer_t b;
  kel_buffer_init(&b, r.base, r.length);
  kel_buffer_add(&b, r.length);
  result = dns_message_parse(msg, &b,
                             DNS_MESSAGEPARSE_PRESERVEORDER | DNS_MESSAGEPARSE_CLONEBUFFER);
  if (result == KEL_R_SUCCESS &&
      ((msg->flags & DNS_MESSAGEFLAG_QR) == 0 || msg->opcode != dns_opcode_update))
    result = DNS_R_FORMERR;
  if (result != KEL_R_SUCCESS) {
    dns_message_destroy(&msg);
    return result;
  }
  *answerp = msg;
  return KEL_R_SUCCESS;
}

void forward_done(kel_task_t *, kel_event_t *event) {
  auto *rev = static_cast<dns_requestevent_t *>(event);
  auto *fw = static_cast<forward_t *>(event->ev_arg);
  kel_result_t result = rev->result;
  kel_event_free(&event);
  dns_message_t *answer = nullptr;
  if (result == KEL_R_SUCCESS) {
    kel_buffer_t *wire = dns_request_getanswer(fw->req);
    result = wire != nullptr ? answer_message(fw, wire, &answer) : KEL_R_UNEXPECTEDEND;
  }
  dns_request_destroy(&fw->req);
  if (result == KEL_R_SUCCESS) {
    forward_finish(fw, KEL_R_SUCCESS, answer);
    return;
  }
  char addr[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&fw->masters[fw->which], addr, sizeof(addr));
  dns_zone_log(fw->zone, KEL_LOG_INFO, "forwarding update to master %s: %s", addr,
               kel_result_totext(result));
  fw->which++;
  result = forward_send(fw);
  if (result != KEL_R_SUCCESS) forward_finish(fw, result, nullptr);
}

}  // namespace

kel_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                    dns_updatecallback_t callback, void *callback_arg) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(msg != nullptr && callback != nullptr);
  kel_region_t *raw = dns_message_getrawmessage(msg);
  if (raw == nullptr || raw->length < DNS_MESSAGE_HEADERLEN) return KEL_R_UNEXPECTEDEND;
  auto *fw = new forward_t;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->shuttingdown || zone->task == nullptr || zone->zmgr == nullptr) {
      delete fw;
      return KEL_R_SHUTTINGDOWN;
    }
    for (const auto &m : zone->masters) fw->masters.push_back(m.addr);
  }
  if (fw->masters.empty()) {
    delete fw;
    return KEL_R_NOTFOUND;
  }
  // The client's buffer is its own again once it has been answered; the
  // forward may outlive that (a master answering after the client gave up).
  fw->request.assign(raw->base, raw->base + raw->length);
  fw->callback = callback;
  fw->callback_arg = callback_arg;
  dns_zone_attach(zone, &fw->zone);
  // Not started at all: the caller hears it here, the callback never.
  kel_result_t result = forward_send(fw);
  if (result != KEL_R_SUCCESS) {
    dns_zone_detach(&fw->zone);
    delete fw;
  }
  return result;
}
