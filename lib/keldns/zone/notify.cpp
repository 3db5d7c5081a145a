// NOTIFY out: after a load, a transfer or on demand, the zone tells its
// secondaries that it has changed.  Who is told follows `notify`: yes
// (the zone's NS servers, without the SOA's primary unless
// notify-to-soa, and the also-notify list), explicit (the also-notify
// list only), master-only (as yes, for master zones alone) or no.  An NS
// server's addresses come from the zone when it holds them, else from
// the view's address database.  A target that is this server itself is
// skipped.
#include <cstring>
#include <deque>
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
#include "notify_p.h"

namespace {

using dns_internal::notify_roundref;

constexpr unsigned int kNotifyTimeout = 15;
constexpr unsigned int kNotifyTryTimeout = 5;
constexpr unsigned int kNotifyRetries = 2;

// The addresses of `name` the zone itself holds (glue or in-zone data).
bool zone_addresses(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                    std::vector<kel_sockaddr_t> *out) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, false, &node) != KEL_R_SUCCESS) return false;
  bool any = false;
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(db, node, ver, type, 0, 0, &rds, nullptr) != KEL_R_SUCCESS)
      continue;
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      kel_sockaddr_t addr{};
      if (type == dns_rdatatype_a && rdata.length == 4) {
        struct in_addr a;
        std::memcpy(&a, rdata.data, 4);
        kel_sockaddr_fromin(&addr, &a, 53);
      } else if (type == dns_rdatatype_aaaa && rdata.length == 16) {
        struct in6_addr a;
        std::memcpy(&a, rdata.data, 16);
        kel_sockaddr_fromin6(&addr, &a, 53);
      } else {
        continue;
      }
      out->push_back(addr);
      any = true;
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
  return any;
}

// The zone's NS servers but the SOA's primary (unless notify-to-soa):
// the addresses the zone holds for them, and the names of those it
// holds none for.
void ns_targets(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                std::vector<kel_sockaddr_t> *addrs, std::deque<dns_fixedname_t> *unknown) {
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
        if (!(dns_name_issubdomain(&ns.name, origin) &&
              zone_addresses(db, ver, &ns.name, addrs))) {
          unknown->emplace_back();
          dns_name_t *copy = dns_fixedname_initname(&unknown->back());
          if (dns_name_copy(&ns.name, copy, nullptr) != KEL_R_SUCCESS) unknown->pop_back();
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

// One secondary's NOTIFY, from the first UDP try to the answer.
struct notify_send {
  notify_roundref round;
  kel_sockaddr_t dst{}, src{};
  dns_fixedname_t keyname;
  bool haskey = false;
  bool tcp = false;  // the UDP tries went unanswered: this one is over TCP
  char addr[KEL_SOCKADDR_FORMATSIZE] = {};
};

void notify_done(kel_task_t *, kel_event_t *event);

kel_result_t notify_request(notify_send *n) {
  dns_zone_t *zone = n->round->zone;
  dns_requestmgr_t *rmgr = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (!zone->shuttingdown && zone->zmgr != nullptr)
      rmgr = dns_zonemgr_getrequestmgr(zone->zmgr);
  }
  if (rmgr == nullptr) return KEL_R_SHUTTINGDOWN;
  dns_message_t *msg = nullptr;
  kel_result_t r = notify_message(zone, n->round->soa, &msg);
  if (r != KEL_R_SUCCESS) return r;
  dns_tsigkey_t *key = dns_internal::zone_findkey(zone, n->haskey ? &n->keyname : nullptr);
  dns_request_t *req = nullptr;
  // Over TCP the connection carries the message: one try, the whole
  // time for it.
  r = dns_request_createvia3(rmgr, msg, &n->src, &n->dst, n->tcp ? DNS_REQUESTOPT_TCP : 0u, key,
                             kNotifyTimeout, n->tcp ? 0u : kNotifyTryTimeout,
                             n->tcp ? 0u : kNotifyRetries, zone->task, notify_done, n, &req);
  dns_message_destroy(&msg);
  if (key != nullptr) dns_tsigkey_detach(&key);
  return r;
}

void notify_done(kel_task_t *, kel_event_t *event) {
  auto *n = static_cast<notify_send *>(event->ev_arg);
  auto *rev = static_cast<dns_requestevent_t *>(event);
  dns_request_t *req = rev->request;
  kel_result_t result = rev->result;
  kel_event_free(&event);
  dns_zone_t *zone = n->round->zone;
  if (result == KEL_R_SUCCESS) {
    dns_message_t *msg = nullptr;
    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result == KEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
    if (result == KEL_R_SUCCESS && msg->rcode != dns_rcode_noerror)
      result = dns_result_fromrcode(msg->rcode);
    if (msg != nullptr) dns_message_destroy(&msg);
  }
  dns_request_destroy(&req);
  // A secondary behind a path that loses datagrams (or that takes
  // NOTIFY over TCP only) still hears of the change.
  if (result == KEL_R_TIMEDOUT && !n->tcp) {
    n->tcp = true;
    kel_result_t r = notify_request(n);
    if (r == KEL_R_SUCCESS) {
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                    "notify to %s: no answer over UDP; trying TCP", n->addr);
      return;
    }
    if (r == KEL_R_SHUTTINGDOWN) {
      delete n;
      return;
    }
    result = r;
  }
  dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY,
                result == KEL_R_SUCCESS ? KEL_LOG_DEBUG(3) : KEL_LOG_INFO,
                n->tcp ? "notify response from %s over TCP: %s" : "notify response from %s: %s",
                n->addr, kel_result_totext(result));
  delete n;
}

}  // namespace

namespace dns_internal {

notify_round::~notify_round() {
  if (soa != nullptr) dns_difftuple_free(&soa);
  if (zone != nullptr) dns_zone_detach(&zone);
}

void notify_address(const notify_roundref &round, const kel_sockaddr_t &addr,
                    const dns_fixedname_t *keyname) {
  dns_zone_t *zone = round->zone;
  {
    std::lock_guard<std::mutex> g(round->lock);
    for (const kel_sockaddr_t &t : round->told)
      if (kel_sockaddr_equal(&t, &addr)) return;
    round->told.push_back(addr);
  }
  auto *n = new notify_send;
  n->round = round;
  n->dst = addr;
  kel_sockaddr_format(&addr, n->addr, sizeof(n->addr));
  {
    std::lock_guard<std::mutex> g(zone->lock);
    n->src = kel_sockaddr_pf(&addr) == PF_INET6 ? zone->notifysrc6 : zone->notifysrc4;
  }
  if (keyname != nullptr) {
    dns_name_t *copy = dns_fixedname_initname(&n->keyname);
    n->haskey = dns_name_copy(&keyname->name, copy, nullptr) == KEL_R_SUCCESS;
  }
  dns_tsigkey_t *key = zone_findkey(zone, n->haskey ? &n->keyname : nullptr);
  bool self = zone->isself != nullptr && zone->view != nullptr &&
              zone->isself(zone->view, key, &n->src, &n->dst, zone->rdclass, zone->isselfarg);
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (self) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_DEBUG(3),
                  "notify to %s skipped: it is this server", n->addr);
    delete n;
    return;
  }
  kel_result_t r = notify_request(n);
  if (r == KEL_R_SUCCESS) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO, "sending notify to %s (serial %u)",
                  n->addr, round->serial);
    if (zone->stats != nullptr)
      kel_stats_increment(zone->stats, kel_sockaddr_pf(&addr) == PF_INET6
                                           ? dns_zonestatscounter_notifyoutv6
                                           : dns_zonestatscounter_notifyoutv4);
    return;
  }
  dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_ERROR, "notify to %s failed: %s", n->addr,
                kel_result_totext(r));
  delete n;
}

void zone_notify_send(dns_zone_t *zone) {
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_difftuple_t *soa = nullptr;
  std::vector<kel_sockaddr_t> nsaddrs;
  std::deque<dns_fixedname_t> nsnames;  // a deque: the names point into themselves
  struct also {
    kel_sockaddr_t addr;
    dns_fixedname_t key;
    bool haskey;
  };
  std::deque<also> alsos;  // names point into themselves: never moved
  dns_notifytype_t type;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    type = zone->notifytype;
  }
  if (dns_db_createsoatuple(db, ver, zone->mctx, DNS_DIFFOP_EXISTS, &soa) == KEL_R_SUCCESS &&
      type != dns_notifytype_no) {
    if (type == dns_notifytype_yes ||
        (type == dns_notifytype_masteronly && zone->type == dns_zone_master))
      ns_targets(zone, db, ver, &nsaddrs, &nsnames);
    if (type != dns_notifytype_masteronly || zone->type == dns_zone_master) {
      // Copied under the lock: a reconfiguration may replace the list.
      std::lock_guard<std::mutex> g(zone->lock);
      for (const auto &s : zone->alsonotify) {
        alsos.emplace_back();
        also &a = alsos.back();
        a.addr = s.addr;
        dns_name_t *copy = dns_fixedname_initname(&a.key);
        a.haskey = s.key != nullptr &&
                   dns_name_copy(&s.key->name, copy, nullptr) == KEL_R_SUCCESS;
      }
    }
  }
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  if (soa == nullptr) return;

  auto round = std::make_shared<notify_round>();
  dns_zone_attach(zone, &round->zone);
  round->soa = soa;
  round->serial = dns_soa_getserial(&soa->rdata);
  for (const kel_sockaddr_t &a : nsaddrs) notify_address(round, a, nullptr);
  for (const also &a : alsos) notify_address(round, a.addr, a.haskey ? &a.key : nullptr);
  for (const dns_fixedname_t &n : nsnames) notify_lookup(round, &n.name);
  std::lock_guard<std::mutex> g(zone->lock);
  zone->notified = true;
  zone->notified_serial = round->serial;
  kel_time_now(&zone->lastnotify);
}

}  // namespace dns_internal
