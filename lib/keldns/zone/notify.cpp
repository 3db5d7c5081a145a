// NOTIFY out: after a load, a transfer or on demand, the zone tells its
// secondaries that it has changed.  Who is told follows `notify`: yes
// (the zone's NS servers with addresses the zone itself holds, without
// the SOA's primary unless notify-to-soa, and the also-notify list),
// explicit (the also-notify list only), master-only (as yes, for master
// zones alone) or no.  A target that is this server itself is skipped.
#include <cstring>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/time.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/zonemgr.h>

#include "maint_p.h"

namespace {

constexpr unsigned int kNotifyTimeout = 15;
constexpr unsigned int kNotifyTryTimeout = 5;
constexpr unsigned int kNotifyRetries = 2;

struct target {
  kel_sockaddr_t addr;
  const dns_fixedname_t *key;  // the zone's, or NULL
};

// The addresses of `name` the zone itself holds (glue or in-zone data).
void zone_addresses(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                    std::vector<target> *out) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, false, &node) != KEL_R_SUCCESS) return;
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &rds, nullptr) != KEL_R_SUCCESS)
      continue;
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      target t{};
      if (type == dns_rdatatype_a && rdata.length == 4) {
        struct in_addr a;
        std::memcpy(&a, rdata.data, 4);
        kel_sockaddr_fromin(&t.addr, &a, 53);
      } else if (type == dns_rdatatype_aaaa && rdata.length == 16) {
        struct in6_addr a;
        std::memcpy(&a, rdata.data, 16);
        kel_sockaddr_fromin6(&t.addr, &a, 53);
      } else {
        continue;
      }
      out->push_back(t);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
}

// The zone's NS servers but the SOA's primary (unless notify-to-soa).
void ns_targets(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                std::vector<target> *out) {
  const dns_name_t *origin = dns_db_origin(db);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, origin, false, &node) != KEL_R_SUCCESS) return;
  dns_fixedname_t fmname;
  dns_name_t *mname = dns_fixedname_initname(&fmname);
  bool have_mname = false;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &rds, nullptr) ==
      KEL_R_SUCCESS) {
    if (dns_rdataset_first(&rds) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      dns_rdata_soa_t soa;
      if (dns_rdata_tostruct(&rdata, &soa, nullptr) == KEL_R_SUCCESS) {
        have_mname = dns_name_copy(&soa.origin, mname, nullptr) == KEL_R_SUCCESS;
        dns_rdata_freestruct(&soa);
      }
    }
    dns_rdataset_disassociate(&rds);
  }
  if (dns_db_findrdataset(db, node, ver, dns_rdatatype_ns, 0, 0, &rds, nullptr) ==
      KEL_R_SUCCESS) {
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      dns_rdata_ns_t ns;
      if (dns_rdata_tostruct(&rdata, &ns, nullptr) != KEL_R_SUCCESS) continue;
      if (!(have_mname && dns_name_equal(&ns.name, mname) &&
            !zone->option(DNS_ZONEOPT_NOTIFYTOSOA))) {
        if (dns_name_issubdomain(&ns.name, origin)) {
          zone_addresses(db, ver, &ns.name, out);
        } else {
          char n[DNS_NAME_FORMATSIZE];
          dns_name_format(&ns.name, n, sizeof(n));
          dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_DEBUG(3),
                        "notify: no address for %s in the zone, not notified", n);
        }
      }
      dns_rdata_freestruct(&ns);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
}

// The new SOA goes in the answer, so a secondary can tell at once
// whether it is behind.
kel_result_t notify_message(dns_zone_t *zone, dns_difftuple_t *soa, dns_message_t **msgp) {
  kel_result_t r =
      dns_internal::zone_message(zone, dns_rdatatype_soa, soa, DNS_SECTION_ANSWER, msgp);
  if (r != KEL_R_SUCCESS) return r;
  (*msgp)->opcode = dns_opcode_notify;
  (*msgp)->flags |= DNS_MESSAGEFLAG_AA;
  return KEL_R_SUCCESS;
}

void notify_done(kel_task_t *, kel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  auto *rev = static_cast<dns_requestevent_t *>(event);
  dns_request_t *req = rev->request;
  kel_result_t result = rev->result;
  kel_event_free(&event);
  if (result == KEL_R_SUCCESS) {
    dns_message_t *msg = nullptr;
    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result == KEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
    if (result == KEL_R_SUCCESS && msg->rcode != dns_rcode_noerror)
      result = dns_result_fromrcode(msg->rcode);
    if (msg != nullptr) dns_message_destroy(&msg);
  }
  dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY,
                result == KEL_R_SUCCESS ? KEL_LOG_DEBUG(3) : KEL_LOG_INFO,
                "notify response: %s", kel_result_totext(result));
  dns_request_destroy(&req);
  dns_zone_detach(&zone);
}

}  // namespace

namespace dns_internal {

void zone_notify_send(dns_zone_t *zone) {
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_difftuple_t *soa = nullptr;
  std::vector<target> targets;
  dns_notifytype_t type;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    type = zone->notifytype;
  }
  if (dns_db_createsoatuple(db, ver, zone->mctx, DNS_DIFFOP_EXISTS, &soa) == KEL_R_SUCCESS &&
      type != dns_notifytype_no) {
    if (type == dns_notifytype_yes ||
        (type == dns_notifytype_masteronly && zone->type == dns_zone_master))
      ns_targets(zone, db, ver, &targets);
    if (type != dns_notifytype_masteronly || zone->type == dns_zone_master) {
      std::lock_guard<std::mutex> g(zone->lock);
      for (const auto &s : zone->alsonotify) targets.push_back({s.addr, s.key.get()});
    }
  }
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  if (soa == nullptr) return;
  const std::uint32_t serial = dns_soa_getserial(&soa->rdata);

  dns_requestmgr_t *rmgr = zone->zmgr != nullptr ? dns_zonemgr_getrequestmgr(zone->zmgr)
                                                 : nullptr;
  std::vector<std::string> seen;
  for (const target &t : targets) {
    char addr[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&t.addr, addr, sizeof(addr));
    // Each address once.
    bool dup = false;
    for (const auto &s : seen) dup = dup || s == addr;
    if (dup) continue;
    seen.emplace_back(addr);
    const kel_sockaddr_t *src =
        kel_sockaddr_pf(&t.addr) == PF_INET6 ? &zone->notifysrc6 : &zone->notifysrc4;
    dns_tsigkey_t *key = zone_findkey(zone, t.key);
    if (zone->isself != nullptr && zone->view != nullptr &&
        zone->isself(zone->view, key, src, &t.addr, zone->rdclass, zone->isselfarg)) {
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_DEBUG(3),
                    "notify to %s skipped: it is this server", addr);
      if (key != nullptr) dns_tsigkey_detach(&key);
      continue;
    }
    dns_message_t *msg = nullptr;
    kel_result_t r = rmgr == nullptr ? KEL_R_NOTFOUND : notify_message(zone, soa, &msg);
    if (r == KEL_R_SUCCESS) {
      dns_zone_t *ref = nullptr;
      dns_zone_attach(zone, &ref);
      dns_request_t *req = nullptr;
      r = dns_request_createvia3(rmgr, msg, src, &t.addr, 0, key, kNotifyTimeout,
                                 kNotifyTryTimeout, kNotifyRetries, zone->task, notify_done,
                                 ref, &req);
      if (r != KEL_R_SUCCESS) dns_zone_detach(&ref);
      dns_message_destroy(&msg);
    }
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (r == KEL_R_SUCCESS) {
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                    "sending notify to %s (serial %u)", addr, serial);
      if (zone->stats != nullptr)
        kel_stats_increment(zone->stats, kel_sockaddr_pf(&t.addr) == PF_INET6
                                             ? dns_zonestatscounter_notifyoutv6
                                             : dns_zonestatscounter_notifyoutv4);
    } else {
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_ERROR, "notify to %s failed: %s",
                    addr, kel_result_totext(r));
    }
  }
  dns_difftuple_free(&soa);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->notified = true;
  zone->notified_serial = serial;
  kel_time_now(&zone->lastnotify);
}

}  // namespace dns_internal
