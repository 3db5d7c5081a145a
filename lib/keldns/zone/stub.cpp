// Stub zones: what a stub keeps of its zone is the apex (SOA and NS) and
// the addresses of the name servers inside the zone, asked of a master
// with one NS query; the stub database answers every name below with a
// referral to those servers.
#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/zonemgr.h>

#include "maint_p.h"

namespace {

constexpr unsigned int kStubTimeout = 15;
constexpr unsigned int kStubTryTimeout = 5;

// The records of `section` owned by `owner` of `type`, into diff.
void take(dns_message_t *msg, dns_section_t section, const dns_name_t *owner,
          dns_rdatatype_t type, dns_diff_t *diff) {
  dns_name_t *name = nullptr;
  dns_rdataset_t *rds = nullptr;
  if (dns_message_findname(msg, section, owner, type, 0, &name, &rds) != KEL_R_SUCCESS) return;
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    dns_difftuple_t *t = nullptr;
    dns_difftuple_create(diff->mctx, DNS_DIFFOP_ADD, name, rds->ttl, &rdata, &t);
    dns_diff_append(diff, &t);
  }
}

// The stub database from a master's NS answer and the SOA it had.
kel_result_t build_stub(dns_zone_t *zone, dns_message_t *msg, dns_db_t **dbp) {
  const dns_name_t *origin = dns_fixedname_name(&zone->origin);
  if (msg->rcode != dns_rcode_noerror || (msg->flags & DNS_MESSAGEFLAG_AA) == 0)
    return DNS_R_NOTAUTHORITATIVE;
  dns_diff_t diff;
  dns_diff_init(zone->mctx, &diff);
  take(msg, DNS_SECTION_ANSWER, origin, dns_rdatatype_ns, &diff);
  if (dns_diff_isempty(&diff)) {
    dns_diff_clear(&diff);
    return DNS_R_NOTAUTHORITATIVE;
  }
  take(msg, DNS_SECTION_AUTHORITY, origin, dns_rdatatype_soa, &diff);
  take(msg, DNS_SECTION_ANSWER, origin, dns_rdatatype_soa, &diff);
  // Glue: the servers' addresses, for names inside the zone (the only
  // ones a stub can hold).
  dns_name_t *ns = nullptr;
  dns_rdataset_t *nsrds = nullptr;
  if (dns_message_findname(msg, DNS_SECTION_ANSWER, origin, dns_rdatatype_ns, 0, &ns, &nsrds) ==
      KEL_R_SUCCESS) {
    for (kel_result_t r = dns_rdataset_first(nsrds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(nsrds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(nsrds, &rdata);
      dns_rdata_ns_t nsdata;
      if (dns_rdata_tostruct(&rdata, &nsdata, nullptr) != KEL_R_SUCCESS) continue;
      if (dns_name_issubdomain(&nsdata.name, origin)) {
        take(msg, DNS_SECTION_ADDITIONAL, &nsdata.name, dns_rdatatype_a, &diff);
        take(msg, DNS_SECTION_ADDITIONAL, &nsdata.name, dns_rdatatype_aaaa, &diff);
      }
      dns_rdata_freestruct(&nsdata);
    }
  }
  dns_db_t *db = nullptr;
  kel_result_t r = dns_db_create(zone->mctx, zone->dbargv[0].c_str(), origin, dns_dbtype_stub,
                                 zone->rdclass, 0, nullptr, &db);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  if (r == KEL_R_SUCCESS) r = dns_db_beginload(db, &cb);
  if (r == KEL_R_SUCCESS) {
    r = dns_diff_load(&diff, cb.add, cb.add_private);
    kel_result_t e = dns_db_endload(db, &cb);
    if (r == KEL_R_SUCCESS) r = e;
  }
  dns_diff_clear(&diff);
  if (r != KEL_R_SUCCESS) {
    if (db != nullptr) dns_db_detach(&db);
    return r;
  }
  *dbp = db;
  return KEL_R_SUCCESS;
}

// A fetch on its way: the place it holds goes back through its manager
// even when the zone is shut down meanwhile.
struct stub_fetch_t {
  dns_zone_t *zone = nullptr;     // a reference
  dns_zonemgr_t *zmgr = nullptr;  // a reference
  kel_sockaddr_t master{};
};

void stub_done(kel_task_t *, kel_event_t *event) {
  auto *f = static_cast<stub_fetch_t *>(event->ev_arg);
  auto *rev = static_cast<dns_requestevent_t *>(event);
  dns_request_t *req = rev->request;
  kel_result_t result = rev->result;
  kel_event_free(&event);
  dns_zone_t *zone = f->zone;
  dns_db_t *db = nullptr;
  if (result == KEL_R_SUCCESS) {
    dns_message_t *msg = nullptr;
    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result == KEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
    if (result == KEL_R_SUCCESS) result = build_stub(zone, msg, &db);
    if (msg != nullptr) dns_message_destroy(&msg);
  }
  dns_request_destroy(&req);
  dns_zonemgr_xfrdone(f->zmgr, &f->master);
  dns_zonemgr_detach(&f->zmgr);
  delete f;
  if (result == KEL_R_SUCCESS) {
    dns_internal::zone_newdata(zone, db, true);
    dns_db_detach(&db);
  } else {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_ERROR, "stub fetch failed: %s",
                  kel_result_totext(result));
  }
  dns_internal::zone_xfrdone(zone, result, false, false);
  dns_zone_detach(&zone);
}

}  // namespace

namespace dns_internal {

void zone_stub_fetch(dns_zone_t *zone, unsigned int master) {
  // A query to the master as a transfer's is: the same quotas, the same
  // wait for a place.
  kel_sockaddr_t addr;
  dns_zonemgr_t *zmgr = nullptr;
  if (zone_xfr_place(zone, master, dns_rdatatype_ns, &addr, &zmgr))
    zone_stub_begin(zone, master, addr, zmgr);
}

void zone_stub_begin(dns_zone_t *zone, unsigned int master, const kel_sockaddr_t &addr,
                     dns_zonemgr_t *zmgr) {
  dns_tsigkey_t *key = zone_findkey(zone, zone->masters[master].key.get());
  dns_message_t *msg = nullptr;
  kel_result_t r = zone_message(zone, dns_rdatatype_ns, nullptr, DNS_SECTION_ANSWER, &msg);
  dns_requestmgr_t *rmgr = dns_zonemgr_getrequestmgr(zmgr);
  if (r == KEL_R_SUCCESS && rmgr == nullptr) r = KEL_R_NOTFOUND;
  if (r == KEL_R_SUCCESS) {
    auto *f = new stub_fetch_t;
    dns_zone_attach(zone, &f->zone);
    f->zmgr = zmgr;
    f->master = addr;
    dns_request_t *req = nullptr;
    r = dns_request_createvia3(rmgr, msg, zone_xfrsource(zone, &addr), &addr, 0, key,
                               kStubTimeout, kStubTryTimeout, 2, zone->task, stub_done, f,
                               &req);
    if (r == KEL_R_SUCCESS) {
      zmgr = nullptr;  // the fetch's now
    } else {
      dns_zone_detach(&f->zone);
      delete f;
    }
  }
  if (zmgr != nullptr) {
    dns_zonemgr_xfrdone(zmgr, &addr);
    dns_zonemgr_detach(&zmgr);
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (r != KEL_R_SUCCESS) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_ERROR, "stub fetch failed: %s",
                  kel_result_totext(r));
    zone_xfrdone(zone, r, false, false);
  }
}

}  // namespace dns_internal
