// NOTIFY requests: the question is checked, the zone of the request's
// view found and handed the notification; the zone decides whether to
// refresh and what the answer says.
#include <kestrel/notify.h>

#include <cstdarg>
#include <cstdio>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// Logs under the notify category through the client. A null module is passed while ns_g_modules is
// not set. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 3, 4))) void notify_log(ns_client_t *client, int level,
                                                       const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ns_client_logv(client, DNS_LOGCATEGORY_NOTIFY,
                 ns_g_modules != nullptr ? NS_LOGMODULE_NOTIFY : nullptr, level, fmt, ap);
  va_end(ap);
}

// Turns the request message into the reply and sends it, so nothing may read the request
// afterwards. If the first attempt to build a reply fails, a second is made with the flag off; if
// that fails too, the client is finished with the error and no answer is sent.
void respond(ns_client_t *client, kel_result_t result) {
  dns_message_t *msg = client->message;
  const dns_rcode_t rcode = dns_result_torcode(result);
  kel_result_t r = dns_message_reply(msg, true);
  if (r != KEL_R_SUCCESS) r = dns_message_reply(msg, false);
  if (r != KEL_R_SUCCESS) {
    ns_client_next(client, r);
    return;
  }
  msg->rcode = rcode;
  // The authoritative bit goes with success only, and is cleared explicitly for error answers.
  if (rcode == dns_rcode_noerror)
    msg->flags |= DNS_MESSAGEFLAG_AA;
  else
    msg->flags &= ~DNS_MESSAGEFLAG_AA;
  ns_client_send(client);
}

}  // namespace

void ns_notify_start(ns_client_t *client) {
  dns_message_t *request = client->message;
  // The question: one name, one rdataset, of type SOA.
  if (dns_message_firstname(request, DNS_SECTION_QUESTION) != KEL_R_SUCCESS) {
    notify_log(client, KEL_LOG_NOTICE, "notify question section empty");
    respond(client, DNS_R_FORMERR);
    return;
  }
  dns_name_t *zonename = nullptr;
  dns_message_currentname(request, DNS_SECTION_QUESTION, &zonename);
  // Exactly one rdataset is required: a head with no successor, and no second name after it. A
  // name without any rdataset takes the same error path.
  dns_rdataset_t *rds = zonename->list.head;
  if (rds == nullptr || rds->link.next != nullptr ||
      dns_message_nextname(request, DNS_SECTION_QUESTION) != KEL_R_NOMORE) {
    notify_log(client, KEL_LOG_NOTICE, "notify question section contains multiple RRs");
    respond(client, DNS_R_FORMERR);
    return;
  }
  if (rds->type != dns_rdatatype_soa) {
    notify_log(client, KEL_LOG_NOTICE, "notify question section contains no SOA");
    respond(client, DNS_R_FORMERR);
    return;
  }

  // Cut to fit when the names are long.
  char signer[DNS_NAME_FORMATSIZE * 2 + 16] = "";
  // Builds a suffix for the log lines, such as ": TSIG 'key'". For unsigned requests it stays
  // empty and adds nothing. A generated key also shows its creator.
  if (dns_tsigkey_t *key = dns_message_gettsigkey(request); key != nullptr) {
    char keyname[DNS_NAME_FORMATSIZE];
    dns_name_format(&key->name, keyname, sizeof(keyname));
    if (key->generated && key->creator != nullptr) {
      char creator[DNS_NAME_FORMATSIZE];
      dns_name_format(key->creator, creator, sizeof(creator));
      std::snprintf(signer, sizeof(signer), ": TSIG '%s' (%s)", keyname, creator);
    } else {
      std::snprintf(signer, sizeof(signer), ": TSIG '%s'", keyname);
    }
  }

  char namebuf[DNS_NAME_FORMATSIZE];
  dns_name_format(zonename, namebuf, sizeof(namebuf));
  dns_zone_t *zone = nullptr;
  kel_result_t r = dns_zt_find(client->view->zonetable, zonename, 0, nullptr, &zone);
  if (r == KEL_R_SUCCESS) {
    const dns_zonetype_t type = dns_zone_gettype(zone);
    // Other zone types fall through to the not-authoritative answer, even though the name was
    // found.
    if (type == dns_zone_master || type == dns_zone_slave || type == dns_zone_stub) {
      notify_log(client, KEL_LOG_INFO, "received notify for zone '%s'%s", namebuf, signer);
      // Must come before respond, which reuses the request message for the answer. The zone's
      // result becomes the response code.
      r = dns_zone_notifyreceive(zone, ns_client_getsockaddr(client), request);
      dns_zone_detach(&zone);
      respond(client, r);
      return;
    }
  }
  // The lookup can leave a zone here, of another type or with a result other than success, and its
  // reference has to be released.
  if (zone != nullptr) dns_zone_detach(&zone);
  notify_log(client, KEL_LOG_NOTICE, "received notify for zone '%s'%s: not authoritative",
             namebuf, signer);
  respond(client, DNS_R_NOTAUTH);
}
