// Addresses by name: the view's address database finds the addresses of
// each candidate of the search order, until one candidate has some.  The
// service follows aliases itself (the database tells only those of the
// cache) and reports the first 16 names of the chain.
#include <algorithm>
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/adb.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>

#include <kestrel/sortlist.h>

#include <pebble/buffer.h>

#include "pebbled_p.h"

namespace {

// Longer alias chains than this are loops: the candidate gets the error
// reply rather than a walk until the reply's text buffer is full.
constexpr unsigned int kMaxAliasSteps = 32;

void process_gabn_finddone(kel_task_t *task, kel_event_t *event);

// Where a candidate stands after its finds were started.
enum class progress { waiting, done, failed };

void init_gabn(ns_pbdclient_t *client) {
  client->gabn = pebble_gabnresponse_t{};
  client->gabn.aliases = client->aliases;
  client->gabn.aliaslen = client->aliaslen;
  client->gabn.addrs = client->addrs;
  client->gabn_steps = 0;
  std::memset(client->addrs, 0, sizeof(client->addrs));
  kel_buffer_init(&client->recv_buffer, client->buffer, PBD_RECVBUF);
}

// The find is done with: kept as v4find or v6find, else destroyed.
void forget_find(ns_pbdclient_t *client) {
  if (client->find == nullptr) return;
  if (client->find != client->v4find && client->find != client->v6find)
    dns_adb_destroyfind(&client->find);
  client->find = nullptr;
}

void cleanup_gabn(ns_pbdclient_t *client) {
  ns_pbdclient_log(PBD_DEBUG, "cleaning up client %p", static_cast<void *>(client));
  if (client->v6find == client->v4find) client->v6find = nullptr;
  if (client->v6find != nullptr) dns_adb_destroyfind(&client->v6find);
  if (client->v4find != nullptr) dns_adb_destroyfind(&client->v4find);
}

bool wants(const ns_pbdclient_t *client, std::uint32_t type) {
  return (client->find_wanted & type) != 0;
}

// The find gives the families it has no lookup pending for (at its
// event: every family still missing, with what it holds).
void take_families(ns_pbdclient_t *client, bool ended) {
  dns_adbfind_t *find = client->find;
  unsigned int pending = ended ? 0u : find->query_pending;
  if (wants(client, PEBBLE_ADDRTYPE_WANT_V4) && client->v4find == nullptr &&
      (pending & DNS_ADBFIND_INET) == 0) {
    client->v4find = find;
    ns_pbdclient_log(PBD_DEBUG, "client %p ipv4 satisfied by find %p", static_cast<void *>(client),
                     static_cast<void *>(find));
  }
  if (wants(client, PEBBLE_ADDRTYPE_WANT_V6) && client->v6find == nullptr &&
      (pending & DNS_ADBFIND_INET6) == 0) {
    client->v6find = find;
    ns_pbdclient_log(PBD_DEBUG, "client %p ipv6 satisfied by find %p", static_cast<void *>(client),
                     static_cast<void *>(find));
  }
}

// The candidate's name as the reply's realname.
bool store_realname(ns_pbdclient_t *client) {
  dns_name_t *target = dns_fixedname_initname(&client->target_name);
  if (ns_pbsearchctx_current(&client->searchctx, target) != KEL_R_SUCCESS) return false;
  char *text = nullptr;
  if (!ns_pbdclient_nametext(client, target, &text, &client->gabn.realnamelen)) return false;
  client->gabn.realname = text;
  return true;
}

// target_name is where the alias led: it becomes the realname, and the
// previous realname the next alias while fewer than 16 are held.
bool add_alias(ns_pbdclient_t *client) {
  pebble_gabnresponse_t *g = &client->gabn;
  char *text = nullptr;
  std::uint16_t length = 0;
  if (!ns_pbdclient_nametext(client, dns_fixedname_name(&client->target_name), &text, &length))
    return false;
  if (g->naliases < PBD_MAXALIASES) {
    // The text lies in the client's own buffer (see ns_pbdclient_nametext).
    client->aliases[g->naliases] = const_cast<char *>(g->realname);
    client->aliaslen[g->naliases] = g->realnamelen;
    ++g->naliases;
  }
  g->realname = text;
  g->realnamelen = length;
  return true;
}

void setup_addresses(ns_pbdclient_t *client, const dns_adbfind_t *find, int family) {
  pebble_gabnresponse_t *g = &client->gabn;
  for (const dns_adbaddrinfo_t &ai : find->list) {
    if (g->naddrs >= PBD_MAXADDRS) return;
    if (ai.sockaddr.type.sa.sa_family != family) continue;
    pebble_addr_t *a = &client->addrs[g->naddrs];
    if (pbaddr_pebbleaddr_fromsockaddr(a, &ai.sockaddr) != KEL_R_SUCCESS) continue;
    ns_pbdclient_log(PBD_DEBUG, "adding address %p, family %u, length %u",
                     static_cast<void *>(a), a->family, a->length);
    ++g->naddrs;
  }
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

// The alias found for target_name (now in next) is followed: the finds
// of the old name are let go.
bool follow_alias(ns_pbdclient_t *client, const dns_name_t *next) {
  cleanup_gabn(client);
  dns_name_t *target = dns_fixedname_name(&client->target_name);
  if (dns_name_copy(next, target, nullptr) != KEL_R_SUCCESS || !add_alias(client)) {
    ns_pbdclient_log(PBD_DEBUG, "out of buffer space adding alias");
    return false;
  }
  return true;
}

// Finds the addresses of target_name still missing, following aliases,
// until a find waits for its event or the candidate is done.  A name
// that does not exist is done without a find; a name of the view's zones
// has all its addresses there, so nothing is resolved for it; and only a
// requester the view recurses for has anything resolved at all.
progress restart_find(ns_pbdclient_t *client) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  dns_view_t *view = cm->view;
  ns_pbdclient_log(PBD_DEBUG, "starting find for client %p", static_cast<void *>(client));
  dns_name_t *target = dns_fixedname_name(&client->target_name);
  while (true) {
    INSIST(client->find == nullptr);
    if (++client->gabn_steps > kMaxAliasSteps) {
      cleanup_gabn(client);
      return progress::failed;
    }
    unsigned int options = DNS_ADBFIND_GLUEOK;
    if (wants(client, PEBBLE_ADDRTYPE_WANT_V4) && client->v4find == nullptr)
      options |= DNS_ADBFIND_INET;
    if (wants(client, PEBBLE_ADDRTYPE_WANT_V6) && client->v6find == nullptr)
      options |= DNS_ADBFIND_INET6;
    if ((options & (DNS_ADBFIND_INET | DNS_ADBFIND_INET6)) == 0) return progress::done;
    dns_fixedname_t fixed;
    dns_name_t *next = dns_fixedname_initname(&fixed);
    switch (ns_pbname_classify(view, target, client->recursion_ok, next)) {
      case ns_pbname_kind::alias:
        if (!follow_alias(client, next)) return progress::failed;
        continue;
      case ns_pbname_kind::nxdomain:
        return progress::done;
      case ns_pbname_kind::addresses:
        if (client->recursion_ok) options |= DNS_ADBFIND_WANTEVENT;
        break;
      case ns_pbname_kind::zone_addresses:
        break;
    }
    if (view->adb == nullptr) {
      cleanup_gabn(client);
      return progress::failed;
    }
    kel_result_t result = dns_adb_createfind(view->adb, cm->task, process_gabn_finddone, client,
                                             target, dns_rootname, 0, options, 0, next,
                                             view->dstport, &client->find);
    if (result == DNS_R_ALIAS) {
      ns_pbdclient_log(PBD_DEBUG, "found alias, restarting query");
      dns_adb_destroyfind(&client->find);
      if (!follow_alias(client, next)) return progress::failed;
      continue;
    }
    ns_pbdclient_log(PBD_DEBUG, "find returned %d (%s)", static_cast<int>(result),
                     kel_result_totext(result));
    if (result != KEL_R_SUCCESS) {
      if (client->find != nullptr) dns_adb_destroyfind(&client->find);
      cleanup_gabn(client);
      return progress::failed;
    }
    take_families(client, false);
    if ((client->find->options & DNS_ADBFIND_WANTEVENT) != 0) {
      ns_pbdclient_log(PBD_DEBUG, "event will be sent");
      return progress::waiting;
    }
    ns_pbdclient_log(PBD_DEBUG, "no event will be sent");
    forget_find(client);
    return progress::done;
  }
}

// The next candidate that can be formed becomes the current one.
enum class candidate { formed, exhausted, none_formed };
candidate next_candidate(ns_pbdclient_t *client) {
  if (ns_pbsearchctx_next(&client->searchctx) != KEL_R_SUCCESS) return candidate::exhausted;
  while (true) {
    init_gabn(client);
    if (store_realname(client)) return candidate::formed;
    // Too long under this domain: the next candidate may fit.
    if (ns_pbsearchctx_next(&client->searchctx) != KEL_R_SUCCESS) return candidate::none_formed;
  }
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

// Goes on from where the current candidate stands: its addresses, else
// the next candidates', until one has some or a find waits.
void proceed(ns_pbdclient_t *client, progress p) {
  while (true) {
    if (p == progress::waiting) return;
    if (p == progress::failed) return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
    // One find may have given both families.
    if (wants(client, PEBBLE_ADDRTYPE_WANT_V6) && client->v6find == nullptr)
      client->v6find = client->v4find;
    pebble_gabnresponse_t *g = &client->gabn;
    g->naddrs = 0;
    if (client->v4find != nullptr && wants(client, PEBBLE_ADDRTYPE_WANT_V4))
      setup_addresses(client, client->v4find, AF_INET);
    if (client->v6find != nullptr) setup_addresses(client, client->v6find, AF_INET6);
    cleanup_gabn(client);
    if (g->naddrs > 0) return generate_reply(client);
    switch (next_candidate(client)) {
      case candidate::exhausted:
        // The reply names the last candidate tried.
        return generate_reply(client);
      case candidate::none_formed:
        return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_NOTFOUND);
      case candidate::formed:
        break;
    }
    p = restart_find(client);
  }
}

void process_gabn_finddone(kel_task_t *task, kel_event_t *event) {
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  kel_eventtype_t type = event->ev_type;
  ns_pbdclient_log(PBD_DEBUG, "find done for task %p, client %p", static_cast<void *>(task),
                   static_cast<void *>(client));
  INSIST(event->ev_sender == client->find);
  kel_event_free(&event);
  if (type == DNS_EVENT_ADBNOMOREADDRESSES) {
    take_families(client, true);
    forget_find(client);
    // What the lookup taught may be that the name is an alias (the
    // resolver answers such a question with the alias alone).
    dns_fixedname_t fixed;
    dns_name_t *next = dns_fixedname_initname(&fixed);
    bool none = (client->v4find == nullptr || client->v4find->list.empty()) &&
                (client->v6find == nullptr || client->v6find->list.empty());
    if (none && ns_pbname_classify(client->clientmgr->view,
                                   dns_fixedname_name(&client->target_name),
                                   client->recursion_ok, next) == ns_pbname_kind::alias)
      return proceed(client,
                     follow_alias(client, next) ? restart_find(client) : progress::failed);
    return proceed(client, progress::done);
  }
  forget_find(client);
  if (type == DNS_EVENT_ADBMOREADDRESSES) return proceed(client, restart_find(client));
  cleanup_gabn(client);
  proceed(client, progress::failed);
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
  init_gabn(client);
  if (store_realname(client)) return proceed(client, restart_find(client));
  // Too long under the first domain: the next candidate may fit.
  if (next_candidate(client) != candidate::formed)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_NOTFOUND);
  proceed(client, restart_find(client));
}
