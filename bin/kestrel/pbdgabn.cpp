// Addresses by name: the A and then the AAAA records of each candidate of
// the search order, until one candidate has addresses.  The aliases that
// led to the canonical name are the lookup's chain (its first 16 names).
#include <algorithm>
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>

#include <kestrel/sortlist.h>

#include <pebble/buffer.h>

#include "pebbled_p.h"

namespace {

void gabn_lookup_done(kel_task_t *task, kel_event_t *event);
void start_candidate(ns_pbdclient_t *client);

void init_gabn(ns_pbdclient_t *client) {
  client->gabn = pebble_gabnresponse_t{};
  client->gabn.aliases = client->aliases;
  client->gabn.aliaslen = client->aliaslen;
  client->gabn.addrs = client->addrs;
  client->gabn_found = false;
  std::memset(client->addrs, 0, sizeof(client->addrs));
  kel_buffer_init(&client->recv_buffer, client->buffer, PBD_RECVBUF);
}

bool start_lookup(ns_pbdclient_t *client, dns_rdatatype_t type) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  unsigned int options = client->recursion_ok ? 0u : static_cast<unsigned int>(DNS_LOOKUPOPT_NORECURSE);
  return dns_lookup_create(cm->mctx, dns_fixedname_name(&client->target_name), type, cm->view,
                           options, cm->task, gabn_lookup_done, client,
                           &client->lookup) == KEL_R_SUCCESS;
}

void add_addresses(ns_pbdclient_t *client, dns_rdataset_t *rdataset) {
  if (rdataset == nullptr) return;
  pebble_gabnresponse_t *g = &client->gabn;
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS && g->naddrs < PBD_MAXADDRS;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    pebble_addr_t *a = &client->addrs[g->naddrs];
    if (rdata.type == dns_rdatatype_a && rdata.length == 4) {
      a->family = PEBBLE_ADDRTYPE_V4;
      a->length = 4;
    } else if (rdata.type == dns_rdatatype_aaaa && rdata.length == 16) {
      a->family = PEBBLE_ADDRTYPE_V6;
      a->length = 16;
    } else {
      continue;
    }
    std::memcpy(a->address, rdata.data, a->length);
    ns_pbdclient_log(PBD_DEBUG, "adding address %p, family %u, length %u",
                     static_cast<void *>(a), a->family, a->length);
    ++g->naddrs;
  }
}

// The names of the first answer: the chain that led to the data, then
// where it was found.  Once per candidate.
bool store_names(ns_pbdclient_t *client, const dns_lookupevent_t *ev) {
  pebble_gabnresponse_t *g = &client->gabn;
  for (unsigned int i = 0; i < ev->naliases && i < PBD_MAXALIASES; ++i) {
    dns_fixedname_t copy;
    dns_name_t *n = dns_fixedname_initname(&copy);
    (void)dns_name_copy(dns_fixedname_name(const_cast<dns_fixedname_t *>(&ev->aliases[i])), n,
                        nullptr);
    if (!ns_pbdclient_nametext(client, n, &client->aliases[i], &client->aliaslen[i])) return false;
    g->naliases = static_cast<std::uint16_t>(i + 1);
  }
  char *text = nullptr;
  if (!ns_pbdclient_nametext(client, ev->name, &text, &g->realnamelen)) return false;
  g->realname = text;
  return true;
}

void sort_addresses(ns_pbdclient_t *client) {
  pebble_gabnresponse_t *g = &client->gabn;
  dns_view_t *view = client->clientmgr->view;
  if (g->naddrs < 2 || view->sortlist == nullptr) return;
  kel_netaddr_t na;
  if (kel_netaddr_fromsockaddr(&na, &client->address) != KEL_R_SUCCESS) return;
  dns_addressorderfunc_t order = nullptr;
  const void *arg = nullptr;
  ns_sortlist_byaddrsetup(view->sortlist, &na, &order, &arg);
  if (order == nullptr) return;
  struct keyed {
    int key;
    pebble_addr_t addr;
  };
  std::vector<keyed> v;
  v.reserve(g->naddrs);
  for (unsigned int i = 0; i < g->naddrs; ++i) {
    kel_netaddr_t a;
    (void)pbaddr_netaddr_frompebbleaddr(&a, &client->addrs[i]);
    v.push_back({order(&a, arg), client->addrs[i]});
  }
  std::stable_sort(v.begin(), v.end(), [](const keyed &x, const keyed &y) { return x.key < y.key; });
  for (unsigned int i = 0; i < g->naddrs; ++i) client->addrs[i] = v[i].addr;
}

void generate_reply(ns_pbdclient_t *client) {
  ns_pbdclient_log(PBD_DEBUG, "generating gabn reply for client %p", static_cast<void *>(client));
  pebble_gabnresponse_t *g = &client->gabn;
  ns_pbdclient_header(client, g->naddrs > 0 ? PEBBLE_RESULT_SUCCESS : PEBBLE_RESULT_NOTFOUND);
  sort_addresses(client);
  pebble_buffer_t out{};
  kel_result_t result =
      pebble_gabnresponse_render(client->clientmgr->lwctx, g, &client->pkt, &out);
  ns_pbdclient_sendrendered(client, result, &out);
}

// The candidate is done: answer with its addresses, or go on to the next.
void candidate_done(ns_pbdclient_t *client) {
  if (client->gabn.naddrs > 0) return generate_reply(client);
  if (ns_pbsearchctx_next(&client->searchctx) != KEL_R_SUCCESS) return generate_reply(client);
  start_candidate(client);
}

void start_candidate(ns_pbdclient_t *client) {
  while (true) {
    init_gabn(client);
    dns_name_t *target = dns_fixedname_initname(&client->target_name);
    if (ns_pbsearchctx_current(&client->searchctx, target) == KEL_R_SUCCESS) break;
    // Too long under this domain: the next candidate may fit.
    if (ns_pbsearchctx_next(&client->searchctx) != KEL_R_SUCCESS)
      return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_NOTFOUND);
  }
  ns_pbdclient_log(PBD_DEBUG, "starting find for client %p", static_cast<void *>(client));
  bool v4 = (client->find_wanted & PEBBLE_ADDRTYPE_WANT_V4) != 0;
  bool v6 = (client->find_wanted & PEBBLE_ADDRTYPE_WANT_V6) != 0;
  client->gabn_v6_pending = v4 && v6;
  if (!start_lookup(client, v4 ? dns_rdatatype_a : dns_rdatatype_aaaa))
    ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
}

void gabn_lookup_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_lookupevent_t *>(event);
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  kel_result_t result = ev->result;
  ns_pbdclient_log(PBD_DEBUG, "find done for client %p: %s", static_cast<void *>(client),
                   kel_result_totext(result));
  bool ok = true;
  if (result == KEL_R_SUCCESS || result == DNS_R_NXRRSET) {
    if (!client->gabn_found) ok = store_names(client, ev);
    client->gabn_found = true;
    if (result == KEL_R_SUCCESS) add_addresses(client, ev->rdataset);
  }
  kel_event_free(&event);
  dns_lookup_destroy(&client->lookup);
  // A name the view will not look up for this requester is, for it, a
  // name that does not exist: the search goes on.
  if (result == DNS_R_REFUSED) result = DNS_R_NXDOMAIN;
  if (!ok) return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  if (result != KEL_R_SUCCESS && result != DNS_R_NXRRSET && result != DNS_R_NXDOMAIN)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  if (client->gabn_v6_pending && result != DNS_R_NXDOMAIN) {
    client->gabn_v6_pending = false;
    if (!start_lookup(client, dns_rdatatype_aaaa))
      ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
    return;
  }
  if (!client->gabn_found) {
    // The candidate does not exist; the reply still names it when it is
    // the last one tried.
    char *text = nullptr;
    if (ns_pbdclient_nametext(client, dns_fixedname_name(&client->target_name), &text,
                              &client->gabn.realnamelen))
      client->gabn.realname = text;
  }
  candidate_done(client);
}

}  // namespace

void ns_pbdclient_processgabn(ns_pbdclient_t *client, pebble_buffer_t *b) {
  REQUIRE(client->state == PBD_RECVDONE);
  ns_pbdclientmgr_t *cm = client->clientmgr;
  pebble_gabnrequest_t *req = nullptr;
  if (pebble_gabnrequest_parse(cm->lwctx, b, &client->pkt, &req) != KEL_R_SUCCESS)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  dns_name_t *qname = dns_fixedname_initname(&client->query_name);
  bool named = req->namelen > 0 &&
               dns_name_fromstring2(qname, req->name, nullptr, 0, nullptr) == KEL_R_SUCCESS;
  client->find_wanted = req->addrtypes & (PEBBLE_ADDRTYPE_WANT_V4 | PEBBLE_ADDRTYPE_WANT_V6);
  ns_pbdclient_log(PBD_DEBUG, "client %p looking for addrtypes %08x", static_cast<void *>(client),
                   req->addrtypes);
  pebble_gabnrequest_free(cm->lwctx, &req);
  if (!named || client->find_wanted == 0)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  ns_pebbled_t *settings = cm->listener->manager;
  ns_pbsearchctx_init(&client->searchctx, settings->search, qname, settings->ndots);
  start_candidate(client);
}
