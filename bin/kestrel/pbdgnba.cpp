// Name by address: the PTR records of the address's reverse name; an IPv6
// address without them is asked once more under the older ip6.int tree.
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <pebble/buffer.h>

#include "pebbled_p.h"

namespace {

// Answers one name-by-address request for a client, from the parsed packet to the rendered reply.
// ns_pbdclient_processgnba() decodes the address, resets the reply fields and starts a reverse
// lookup; the outcome arrives later in byaddr_done() on the manager's task, with the client as the
// event's argument. That handler sends the reply, sends an error, or calls start_byaddr() again.
// The state between these steps lives in the client, whose byaddr pointer must be null before a
// lookup is started.
void byaddr_done(kel_task_t *task, kel_event_t *event);

void init_gnba(ns_pbdclient_t *client) {
  client->gnba = pebble_gnbaresponse_t{};
  // The reply points at the client's own arrays, so what fill_names() stores in client->aliases is
  // seen through gnba without another step.
  client->gnba.aliases = client->aliases;
  client->gnba.aliaslen = client->aliaslen;
  kel_buffer_init(&client->recv_buffer, client->buffer, PBD_RECVBUF);
}

void start_byaddr(ns_pbdclient_t *client) {
  REQUIRE(client->byaddr == nullptr);
  ns_pbdclientmgr_t *cm = client->clientmgr;
  unsigned int options = client->options;
  // Added to a local copy, so client->options carries only the choice of tree from one attempt to
  // the next.
  if (!client->recursion_ok) options |= DNS_BYADDROPT_NORECURSE;
  if (dns_byaddr_create(cm->mctx, &client->na, cm->view, options, cm->task, byaddr_done, client,
                        &client->byaddr) != KEL_R_SUCCESS)
    ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
}

// The reply's names in the order found: the first is realname, the next
// 16 the aliases; false when a text does not fit.
bool fill_names(ns_pbdclient_t *client, const dns_namelist_t *names) {
  pebble_gnbaresponse_t *g = &client->gnba;
  bool first = true;
  for (dns_name_t *name = names->head; name != nullptr; name = name->link.next) {
    if (!first && g->naliases >= PBD_MAXALIASES) break;
    char *text = nullptr;
    std::uint16_t len = 0;
    if (!ns_pbdclient_nametext(client, name, &text, &len)) return false;
    ns_pbdclient_log(PBD_DEBUG, "found name '%.*s'", static_cast<int>(len), text);
    if (first) {
      g->realname = text;
      g->realnamelen = len;
      first = false;
    } else {
      client->aliases[g->naliases] = text;
      client->aliaslen[g->naliases] = len;
      ++g->naliases;
    }
  }
  // An empty list also gives false, so a successful lookup without names ends in a failure reply.
  return !first;
}

void byaddr_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_byaddrevent_t *>(event);
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  INSIST(event->ev_sender == client->byaddr);
  kel_result_t result = ev->result;
  ns_pbdclient_log(PBD_DEBUG, "byaddr event result = %s", kel_result_totext(result));
  // The names belong to the event, so they are read before it is freed.
  bool filled = result == KEL_R_SUCCESS && fill_names(client, &ev->names);
  kel_event_free(&event);
  dns_byaddr_destroy(&client->byaddr);
  if (result != KEL_R_SUCCESS) {
    // For IPv6 any failure, not just a missing name, leads to the second try. The flag set here
    // stops a third, and the lookup is already destroyed, as start_byaddr() insists.
    if (client->na.family == AF_INET6 && (client->options & DNS_BYADDROPT_IPV6INT) == 0) {
      client->options |= DNS_BYADDROPT_IPV6INT;
      return start_byaddr(client);
    }
    bool noname = result == DNS_R_NXDOMAIN || result == DNS_R_NXRRSET || result == DNS_R_REFUSED;
    return ns_pbdclient_errorpktsend(client,
                                     noname ? PEBBLE_RESULT_NOTFOUND : PEBBLE_RESULT_FAILURE);
  }
  if (!filled) return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  ns_pbdclient_header(client, PEBBLE_RESULT_SUCCESS);
  pebble_buffer_t out{};
  kel_result_t rendered =
      pebble_gnbaresponse_render(client->clientmgr->lwctx, &client->gnba, &client->pkt, &out);
  ns_pbdclient_sendrendered(client, rendered, &out);
}

}  // namespace

void ns_pbdclient_processgnba(ns_pbdclient_t *client, pebble_buffer_t *b) {
  REQUIRE(client->state == PBD_RECVDONE && client->byaddr == nullptr);
  ns_pbdclientmgr_t *cm = client->clientmgr;
  pebble_gnbarequest_t *req = nullptr;
  if (pebble_gnbarequest_parse(cm->lwctx, b, &client->pkt, &req) != KEL_R_SUCCESS)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  client->options = 0;
  // Copied out because the request is freed before the address is converted.
  pebble_addr_t addr = req->addr;
  pebble_gnbarequest_free(cm->lwctx, &req);
  if (pbaddr_netaddr_frompebbleaddr(&client->na, &addr) != KEL_R_SUCCESS)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  ns_pbdclient_log(PBD_DEBUG, "client %p looking for addrtype %08x", static_cast<void *>(client),
                   addr.family);
  init_gnba(client);
  start_byaddr(client);
}
