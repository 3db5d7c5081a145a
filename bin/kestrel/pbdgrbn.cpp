// Rdata by name: one type's records of the first candidate of the search
// order that exists, in wire form, with their signatures.  The data is
// called secure only when every record set it came from is, and there is
// at least one.
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>

#include <pebble/buffer.h>

#include "pebbled_p.h"

namespace {

// Answers a request for records by name, trying the search candidates one at a time.
// ns_pbdclient_processgrbn() checks the request and sets up the search context, start_lookup()
// starts a lookup for the current candidate, and lookup_done() replies, moves on to the next
// candidate, or sends an error. reply() gathers pointers to the record data, renders the packet
// and sends it. The type, the name and the search position are kept in the client, because each
// lookup finishes in a later task event.
constexpr std::uint32_t kNoTTL = 2147483647;

void lookup_done(kel_task_t *task, kel_event_t *event);

struct records {
  std::vector<unsigned char *> data;
  std::vector<std::uint16_t> lengths;
};

// Collects pointers and lengths, not the bytes, and appends to what is already there. The rdata
// must therefore stay in place until the reply has been rendered.
void fill_array(records *r, dns_rdataset_t *rdataset) {
  for (kel_result_t res = dns_rdataset_first(rdataset); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    r->data.push_back(rdata.data);
    r->lengths.push_back(static_cast<std::uint16_t>(rdata.length));
  }
}

void start_lookup(ns_pbdclient_t *client) {
  ns_pbdclientmgr_t *cm = client->clientmgr;
  // A candidate that cannot be built, for instance because name and domain together exceed the
  // length limit of a DNS name, is passed over. Only when none is left does the client get
  // NOTFOUND.
  while (true) {
    dns_name_t *target = dns_fixedname_initname(&client->target_name);
    if (ns_pbsearchctx_current(&client->searchctx, target) == KEL_R_SUCCESS) break;
    if (ns_pbsearchctx_next(&client->searchctx) != KEL_R_SUCCESS)
      return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_NOTFOUND);
  }
  unsigned int options = client->recursion_ok ? 0u : static_cast<unsigned int>(DNS_LOOKUPOPT_NORECURSE);
  if (dns_lookup_create(cm->mctx, dns_fixedname_name(&client->target_name), client->rdtype,
                        cm->view, options, cm->task, lookup_done, client,
                        &client->lookup) != KEL_R_SUCCESS)
    ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
}

// For type RRSIG: every signature rdataset at the node.  Secure when each
// of them is and there is at least one.
void gather_signatures(dns_db_t *db, dns_dbnode_t *node, records *r, std::uint32_t *ttl,
                       bool *secure, unsigned int *seen) {
  dns_rdatasetiter_t *it = nullptr;
  if (db == nullptr || node == nullptr || dns_db_allrdatasets(db, node, nullptr, 0, &it) != KEL_R_SUCCESS)
    return;
  for (kel_result_t res = dns_rdatasetiter_first(it); res == KEL_R_SUCCESS;
       res = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    if (rds.type == dns_rdatatype_rrsig) {
      ++*seen;
      // One TTL covers the whole reply, so the smallest wins: sets with 3600 and 300 give 300.
      if (rds.ttl < *ttl) *ttl = rds.ttl;
      if (rds.trust != dns_trust_secure) *secure = false;
      fill_array(r, &rds);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
}

void reply(ns_pbdclient_t *client, dns_lookupevent_t *ev) {
  pebble_grbnresponse_t *g = &client->grbn;
  *g = pebble_grbnresponse_t{};
  kel_buffer_init(&client->recv_buffer, client->buffer, PBD_RECVBUF);
  char *text = nullptr;
  if (!ns_pbdclient_nametext(client, ev->name, &text, &g->realnamelen))
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  g->realname = text;
  ns_pbdclient_log(PBD_DEBUG, "found name '%.*s'", static_cast<int>(g->realnamelen), text);
  g->rdclass = client->clientmgr->view->rdclass;
  g->rdtype = client->rdtype;
  records rd, sig;
  std::uint32_t ttl = kNoTTL;
  bool secure = true;
  unsigned int seen = 0;
  if (ev->rdataset != nullptr) {
    fill_array(&rd, ev->rdataset);
    ttl = ev->rdataset->ttl;
    ++seen;
    if (ev->rdataset->trust != dns_trust_secure) secure = false;
  } else {
    gather_signatures(ev->db, ev->node, &rd, &ttl, &secure, &seen);
  }
  if (ev->sigrdataset != nullptr) {
    fill_array(&sig, ev->sigrdataset);
    ++seen;
    if (ev->sigrdataset->trust != dns_trust_secure) secure = false;
  }
  ns_pbdclient_log(PBD_DEBUG, "filled in %zu rdata%s", rd.data.size(),
                   rd.data.size() == 1 ? "" : "s");
  // Both counts are sent as 16-bit numbers; without this check 65536 records would be announced as
  // 0.
  if (rd.data.size() > 0xffff || sig.data.size() > 0xffff)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  // secure begins as true and is only ever cleared, so seen guards against an answer with no sets
  // at all. A secure rdataset with a signature set of lower trust gives flags 0.
  g->flags = secure && seen > 0 ? PEBBLE_RDATA_SECURE : 0;
  g->ttl = ttl;
  g->nrdatas = static_cast<std::uint16_t>(rd.data.size());
  // These pointers lead into the local vectors, which is why grbn is emptied again after
  // rendering, before the function returns.
  g->rdatas = rd.data.data();
  g->rdatalen = rd.lengths.data();
  g->nsigs = static_cast<std::uint16_t>(sig.data.size());
  g->sigs = sig.data.data();
  g->siglen = sig.lengths.data();
  ns_pbdclient_header(client, PEBBLE_RESULT_SUCCESS);
  pebble_buffer_t out{};
  kel_result_t rendered =
      pebble_grbnresponse_render(client->clientmgr->lwctx, g, &client->pkt, &out);
  *g = pebble_grbnresponse_t{};
  if (rendered != KEL_R_SUCCESS)
    ns_pbdclient_log(PBD_DEBUG, "error constructing getrrsetbyname response");
  ns_pbdclient_sendrendered(client, rendered, &out);
}

void lookup_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_lookupevent_t *>(event);
  auto *client = static_cast<ns_pbdclient_t *>(event->ev_arg);
  kel_result_t result = ev->result;
  ns_pbdclient_log(PBD_DEBUG, "lookup event result = %s", kel_result_totext(result));
  if (result == KEL_R_SUCCESS) {
    // The rendered reply is a copy: the records may go with the lookup.
    reply(client, ev);
    kel_event_free(&event);
    dns_lookup_destroy(&client->lookup);
    return;
  }
  kel_event_free(&event);
  // The old lookup is destroyed first, since start_lookup() stores a new one in the same field.
  dns_lookup_destroy(&client->lookup);
  // Beyond the view's zones for a requester it does not recurse for: as
  // a name that does not exist, so the search goes on.
  if (result == DNS_R_NXDOMAIN || result == DNS_R_REFUSED) {
    if (ns_pbsearchctx_next(&client->searchctx) == KEL_R_SUCCESS) return start_lookup(client);
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_NOTFOUND);
  }
  // The name exists without this type, which ends the search: later candidates are not tried.
  if (result == DNS_R_NXRRSET)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_TYPENOTFOUND);
  ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
}

}  // namespace

void ns_pbdclient_processgrbn(ns_pbdclient_t *client, pebble_buffer_t *b) {
  REQUIRE(client->state == PBD_RECVDONE && client->lookup == nullptr);
  ns_pbdclientmgr_t *cm = client->clientmgr;
  pebble_grbnrequest_t *req = nullptr;
  if (pebble_grbnrequest_parse(cm->lwctx, b, &client->pkt, &req) != KEL_R_SUCCESS)
    return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  dns_name_t *qname = dns_fixedname_initname(&client->query_name);
  // Evaluated while the request still exists, as the name's text belongs to it. The name is parsed
  // without an origin, so one lacking a final dot stays relative and is open to the search list.
  bool good = req->namelen > 0 && req->rdclass == cm->view->rdclass && req->rdclass != 255 &&
              req->rdtype != 255 &&
              dns_name_fromstring2(qname, req->name, nullptr, 0, nullptr) == KEL_R_SUCCESS;
  client->rdtype = req->rdtype;
  client->options = 0;
  ns_pbdclient_log(PBD_DEBUG, "client %p looking for type %d", static_cast<void *>(client),
                   req->rdtype);
  pebble_grbnrequest_free(cm->lwctx, &req);
  if (!good) return ns_pbdclient_errorpktsend(client, PEBBLE_RESULT_FAILURE);
  ns_pebbled_t *settings = cm->listener->manager;
  // The context keeps a pointer to qname, which is why the name lives in the client. With ndots 1
  // and the domain example.com, a.b is tried as a.b. and then a.b.example.com., while host is
  // tried as host.example.com. and then host.
  ns_pbsearchctx_init(&client->searchctx, settings->search, qname, settings->ndots);
  start_lookup(client);
}
