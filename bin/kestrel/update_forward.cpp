// Updates to a slave zone: the request goes to the zone's masters as it
// came, and the master's answer goes back to the client as it came.  The
// update event travels client task -> zone task -> (the forward) -> zone
// task -> client task, and belongs to one of them at a time.
#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/task.h>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/zone.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/zonestats.h>

#include "update_p.h"

namespace {

void forward_fail(kel_task_t *task, kel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  INSIST(event->ev_type == NS_EVENT_UPDATEDONE);
  INSIST(task == client->task);
  INSIST(client->nupdates > 0);
  INSIST(uev->zone == nullptr && uev->answer == nullptr);
  client->nupdates--;
  update_respond(client, DNS_R_SERVFAIL);
  kel_event_free(&event);
  ns_client_detach(&client);
}

void forward_done(kel_task_t *task, kel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  INSIST(event->ev_type == NS_EVENT_UPDATEDONE);
  INSIST(task == client->task);
  INSIST(client->nupdates > 0);
  INSIST(uev->zone == nullptr && uev->answer != nullptr);
  client->nupdates--;
  ns_client_sendraw(client, uev->answer);
  dns_message_destroy(&uev->answer);
  kel_event_free(&event);
  ns_client_detach(&client);
}

// The event goes back to the client's task, where it may be freed at once:
// whatever else is to be done with the zone is done before it goes, on a
// reference of our own.
void return_to_client(update_event_t *uev, kel_taskaction_t action, kel_task_t *sender,
                      kel_statscounter_t counter) {
  auto *client = static_cast<ns_client_t *>(uev->base.ev_arg);
  dns_zone_t *zone = uev->zone;
  uev->zone = nullptr;
  ns_zonestats_increment(zone, counter);
  kel_event_t *event = &uev->base;
  event->ev_type = NS_EVENT_UPDATEDONE;
  event->ev_action = action;
  event->ev_sender = sender;
  kel_task_send(client->task, &event);
  dns_zone_detach(&zone);
}

// Runs on the zone's task, once, with the master's answer or without one.
void forward_callback(void *arg, kel_result_t result, dns_message_t *answer) {
  auto *uev = static_cast<update_event_t *>(arg);
  if (result != KEL_R_SUCCESS) {
    if (answer != nullptr) dns_message_destroy(&answer);
    return_to_client(uev, forward_fail, nullptr, dns_nsstatscounter_updatefwdfail);
    return;
  }
  uev->answer = answer;
  return_to_client(uev, forward_done, nullptr, dns_nsstatscounter_updaterespfwd);
}

void forward_action(kel_task_t *task, kel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  INSIST(event->ev_type == NS_EVENT_UPDATE);
  // From here the event may be back with the client at any moment.
  dns_zone_t *zone = nullptr;
  dns_zone_attach(uev->zone, &zone);
  kel_result_t result = dns_zone_forwardupdate(zone, client->message, forward_callback, uev);
  if (result != KEL_R_SUCCESS) {
    char origin[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_zone_getorigin(zone), origin, sizeof(origin));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, KEL_LOG_ERROR,
                  "could not forward update for zone '%s': %s", origin,
                  kel_result_totext(result));
    return_to_client(uev, forward_fail, task, dns_nsstatscounter_updatefwdfail);
  } else {
    ns_zonestats_increment(zone, dns_nsstatscounter_updatereqfwd);
  }
  dns_zone_detach(&zone);
}

}  // namespace

kel_result_t update_send_forward(ns_client_t *client, dns_zone_t **zonep) {
  // The master may take long: a UDP listener hands its slot on meanwhile.
  if (!client->mortal && (client->attributes & NS_CLIENTATTR_TCP) == 0) {
    kel_result_t result = ns_client_replace(client);
    if (result != KEL_R_SUCCESS) return result;
  }
  char origin[DNS_NAME_FORMATSIZE];
  char rdclass[64];
  dns_name_format(dns_zone_getorigin(*zonep), origin, sizeof(origin));
  dns_rdataclass_format(dns_zone_getclass(*zonep), rdclass, sizeof(rdclass));
  kel_result_t result = update_send_event(client, zonep, forward_action);
  if (result == KEL_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, KEL_LOG_INFO,
                  "forwarding update for zone '%s/%s'", origin, rdclass);
  return result;
}
