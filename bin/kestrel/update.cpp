// Dynamic update requests: the zone section, the zone they are for, and
// the hand-over of the whole update to the zone's task (where the
// transaction runs) and of its answer back to the client's task.
#include <kestrel/update.h>

#include <cstdarg>
#include <cstdio>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/task.h>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/zonestats.h>

#include "update_p.h"

// Decides what becomes of a dynamic update and sends the answer. ns_update_start checks the zone
// section, finds the zone and then hands the request to the zone's task, forwards it for a slave
// zone, or answers with an error. update_send_event carries the zone, a client reference and a
// result across tasks in one event; updatedone_action, on the client's task, counts the result,
// replies and drops them. client->nupdates must be zero at the hand-over, is raised there and
// lowered on return. update_log writes nothing without a client, a zone and a log context.
void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...) {
  if (client == nullptr || zone == nullptr || ns_g_lctx == nullptr) return;
  if (!kel_log_wouldlog(ns_g_lctx, level)) return;
  char message[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  char origin[1024];
  char rdclass[11];
  dns_name_format(dns_zone_getorigin(zone), origin, sizeof(origin));
  dns_rdataclass_format(dns_zone_getclass(zone), rdclass, sizeof(rdclass));
  ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, level,
                "updating zone '%s/%s': %s", origin, rdclass, message);
}

kel_result_t update_checkacl(ns_client_t *client, dns_acl_t *acl, const char *message,
                             const dns_name_t *zonename, bool slave, bool has_ssutable) {
  kel_result_t result;
  int level;
  const char *verdict;
  // A slave without a forwarding ACL does not forward at all, so the answer is NOTIMP rather than
  // a refusal.
  if (slave && acl == nullptr) {
    result = DNS_R_NOTIMP;
    level = KEL_LOG_DEBUG(3);
    verdict = "disabled";
  } else {
    result = ns_client_checkaclsilent(client, nullptr, acl, false);
    if (result == KEL_R_SUCCESS) {
      level = KEL_LOG_DEBUG(3);
      verdict = "approved";
    } else {
      // With neither an ACL nor an update policy, denial is the ordinary state of a zone and logs
      // at info; a denial where something was configured logs as an error.
      level = (acl == nullptr && !has_ssutable) ? KEL_LOG_INFO : KEL_LOG_ERROR;
      verdict = "denied";
    }
  }
  if (client->signer != nullptr) {
    char signer[DNS_NAME_FORMATSIZE];
    dns_name_format(client->signer, signer, sizeof(signer));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, KEL_LOG_INFO,
                  "signer \"%s\" %s", signer, verdict);
  }
  char zone[DNS_NAME_FORMATSIZE];
  char rdclass[64];
  dns_name_format(zonename, zone, sizeof(zone));
  dns_rdataclass_format(client->view->rdclass, rdclass, sizeof(rdclass));
  ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, level,
                "%s '%s/%s' %s", message, zone, rdclass, verdict);
  return result;
}

void update_respond(ns_client_t *client, kel_result_t result) {
  kel_result_t msg_result = dns_message_reply(client->message, true);
  if (msg_result != KEL_R_SUCCESS) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, KEL_LOG_ERROR,
                  "could not create update response message: %s",
                  kel_result_totext(msg_result));
    // Without a reply message nothing can be sent, so the request ends here with the error.
    ns_client_next(client, msg_result);
    return;
  }
  client->message->rcode = dns_result_torcode(result);
  ns_client_send(client);
}

// On success the event owns the zone and *zonep is null; on failure nothing was taken and the
// caller still has to detach it.
kel_result_t update_send_event(ns_client_t *client, dns_zone_t **zonep,
                               kel_taskaction_t action) {
  kel_task_t *zonetask = nullptr;
  kel_result_t result = dns_zone_gettask(*zonep, &zonetask);
  if (result != KEL_R_SUCCESS) return result;
  auto *event = reinterpret_cast<update_event_t *>(
      kel_event_allocate(client->mctx, client, NS_EVENT_UPDATE, action, nullptr,
                         sizeof(update_event_t)));
  event->zone = *zonep;
  *zonep = nullptr;
  event->result = KEL_R_SUCCESS;
  event->answer = nullptr;
  // Keeps the client alive while the event travels; updatedone_action gives this reference back.
  ns_client_t *evclient = nullptr;
  ns_client_attach(client, &evclient);
  event->base.ev_arg = evclient;
  INSIST(client->nupdates == 0);
  // Raised before the send, since the zone's task may run the action at once.
  client->nupdates++;
  kel_event_t *ev = &event->base;
  kel_task_send(zonetask, &ev);
  kel_task_detach(&zonetask);
  return KEL_R_SUCCESS;
}

namespace {

// The zone section names exactly one zone by one SOA question.
bool zone_section_ok(dns_message_t *request, dns_name_t **zonenamep) {
  if (dns_message_firstname(request, DNS_SECTION_ZONE) != KEL_R_SUCCESS) return false;
  dns_name_t *zonename = nullptr;
  dns_message_currentname(request, DNS_SECTION_ZONE, &zonename);
  dns_rdataset_t *zone_rdataset = zonename->list.head;
  // A name without records, a type other than SOA, or a second rdataset under the same name makes
  // the section malformed; the test after this one turns down a second name.
  if (zone_rdataset == nullptr || zone_rdataset->type != dns_rdatatype_soa ||
      zone_rdataset->link.next != nullptr)
    return false;
  if (dns_message_nextname(request, DNS_SECTION_ZONE) != KEL_R_NOMORE) return false;
  *zonenamep = zonename;
  return true;
}

}  // namespace

void updatedone_action(kel_task_t *task, kel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  INSIST(event->ev_type == NS_EVENT_UPDATEDONE);
  INSIST(task == client->task);
  INSIST(client->nupdates > 0);
  switch (uev->result) {
    case KEL_R_SUCCESS:
      ns_zonestats_increment(uev->zone, dns_nsstatscounter_updatedone);
      break;
    case DNS_R_REFUSED:
      ns_zonestats_increment(uev->zone, dns_nsstatscounter_updaterej);
      break;
    default:
      ns_zonestats_increment(uev->zone, dns_nsstatscounter_updatefail);
      break;
  }
  if (uev->zone != nullptr) dns_zone_detach(&uev->zone);
  client->nupdates--;
  // Reads uev->result, so the event is freed only afterwards, and the client reference goes last
  // because the reply needs the client.
  update_respond(client, uev->result);
  kel_event_free(&event);
  ns_client_detach(&client);
}

void ns_update_start(ns_client_t *client, kel_result_t sigresult) {
  dns_message_t *request = client->message;
  dns_name_t *zonename = nullptr;
  dns_zone_t *zone = nullptr;
  kel_result_t result;

  if (!zone_section_ok(request, &zonename)) {
    result = DNS_R_FORMERR;
    goto failure;
  }
  result = dns_zt_find(client->view->zonetable, zonename, 0, nullptr, &zone);
  if (result != KEL_R_SUCCESS) {
    // A failed find can still yield a zone, an enclosing one when the name itself is not served.
    // It is used for the log and detached at failure.
    if (zone != nullptr)
      update_log(client, zone, KEL_LOG_INFO, "update %s: %s (%s)", "failed",
                 "not authoritative for update zone", kel_result_totext(DNS_R_NOTAUTH));
    result = DNS_R_NOTAUTH;
    goto failure;
  }
  {
    dns_zone_t *raw = nullptr;
    dns_zone_getraw(zone, &raw);
    // A zone signed in place is kept beside its unsigned raw version; updates then go to the raw
    // one, whose reference takes the place of the first.
    if (raw != nullptr) {
      dns_zone_detach(&zone);
      zone = raw;
    }
  }
  switch (dns_zone_gettype(zone)) {
    case dns_zone_master:
    case dns_zone_dlz:
      // Checked only for zones updated here; the slave branch does not look at sigresult.
      if (sigresult != KEL_R_SUCCESS) {
        // A SIG(0) whose signer has no key in our zones cannot be checked:
        // answered as a TSIG key we do not know is, not as our failure.
        result = sigresult == DNS_R_NOIDENTITY ? kel_result_t(DNS_R_KEYUNAUTHORIZED) : sigresult;
        goto failure;
      }
      result = update_send_event(client, &zone, update_action);
      if (result != KEL_R_SUCCESS) goto failure;
      // Ownership has moved into the event; neither a reply nor a detach may follow here, as
      // updatedone_action does both.
      return;
    case dns_zone_slave:
      result = update_checkacl(client, dns_zone_getforwardacl(zone), "update forwarding",
                               dns_zone_getorigin(zone), true, false);
      if (result != KEL_R_SUCCESS) goto failure;
      result = update_send_forward(client, &zone);
      if (result != KEL_R_SUCCESS) goto failure;
      return;
    default:
      result = DNS_R_NOTAUTH;
      update_log(client, zone, KEL_LOG_INFO, "update %s: %s (%s)", "failed",
                 "not authoritative for update zone", kel_result_totext(result));
      goto failure;
  }

failure:
  // Covers refusals made before the hand-over; updatedone_action counts those that come after it.
  if (result == DNS_R_REFUSED) ns_zonestats_increment(zone, dns_nsstatscounter_updaterej);
  update_respond(client, result);
  if (zone != nullptr) dns_zone_detach(&zone);
}
