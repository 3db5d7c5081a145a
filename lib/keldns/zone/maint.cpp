// Zone maintenance: the zone's timer, the SOA queries that decide a
// refresh, expiry, NOTIFY received, and the entry points the server and
// its control commands call.  Everything the timer and the requests do
// runs on the zone's task; calls from other tasks only change due times
// under the zone's lock and move the timer.
#include <algorithm>
#include <cstdio>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/interval.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/task.h>
#include <kel/time.h>
#include <kel/timer.h>

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/journal.h>
#include <dns/diff.h>
#include <dns/rdatalist.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zonemgr.h>

#include "maint_p.h"

namespace {

// Seconds a SOA query may take in all, and per UDP try.
constexpr unsigned int kSoaTimeout = 15;
constexpr unsigned int kSoaTryTimeout = 5;
// A transfer the quota defers is asked again this much later.
constexpr unsigned int kDeferSeconds = 5;

bool is_due(const kel_time_t &due, const kel_time_t &now) {
  return !kel_time_isepoch(&due) && kel_time_compare(&due, &now) <= 0;
}

void earliest(kel_time_t *best, const kel_time_t &t) {
  if (kel_time_isepoch(&t)) return;
  if (kel_time_isepoch(best) || kel_time_compare(&t, best) < 0) *best = t;
}

std::uint32_t clamp(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::max(lo, std::min(v, hi));
}

bool is_secondary(const dns_zone_t *zone) {
  return zone->type == dns_zone_slave || zone->type == dns_zone_stub;
}

// The master this round is at: the round starts with the one whose
// NOTIFY asked for it, if any, and goes on in the configured order.
unsigned int master_at(const dns_zone_t *zone) {
  return (zone->masterbase + zone->curmaster) % static_cast<unsigned int>(zone->masters.size());
}

// Whether a round of the masters from the alternate transfer sources
// could go otherwise than the one just done: some master's family has an
// alternate source that is not its usual one.
bool alt_source_differs(const dns_zone_t *zone) {
  for (const auto &m : zone->masters) {
    const bool v6 = kel_sockaddr_pf(&m.addr) == PF_INET6;
    if (!kel_sockaddr_equal(v6 ? &zone->altxfrsource6 : &zone->altxfrsource4,
                            v6 ? &zone->xfrsource6 : &zone->xfrsource4))
      return true;
  }
  return false;
}

void soa_query(dns_zone_t *zone);
void refresh_start_locked(dns_zone_t *zone);

// Dial-up modes: whether the zone's own timers refresh it (else only a
// NOTIFY, a command or the heartbeat do), and what the heartbeat does.
bool dialup_timed_refresh(dns_dialuptype_t d) {
  return d == dns_dialuptype_no || d == dns_dialuptype_notify;
}
bool dialup_heartbeat_refresh(dns_dialuptype_t d) {
  return d == dns_dialuptype_yes || d == dns_dialuptype_refresh;
}
bool dialup_heartbeat_notify(dns_dialuptype_t d) {
  return d == dns_dialuptype_yes || d == dns_dialuptype_notify ||
         d == dns_dialuptype_notifypassive;
}

void zone_timer(kel_task_t *, kel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  kel_event_free(&event);
  kel_time_t now;
  kel_time_now(&now);
  bool expire = false, refresh = false, notify = false, dump = false, sign = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->shuttingdown) return;
    if (is_secondary(zone) && zone->db != nullptr && is_due(zone->expiretime, now)) {
      kel_time_settoepoch(&zone->expiretime);
      expire = true;
    }
    if (is_secondary(zone) && is_due(zone->refreshtime, now)) {
      kel_time_settoepoch(&zone->refreshtime);
      refresh = true;
    }
    if (is_due(zone->notifytime, now)) {
      kel_time_settoepoch(&zone->notifytime);
      notify = true;
    }
    if (is_due(zone->dumptime, now)) {
      kel_time_settoepoch(&zone->dumptime);
      // Written since (a flush), or frozen: the file may be the operator's
      // to edit now, and must not be overwritten.
      dump = zone->file_stale && !zone->update_disabled;
    }
    if (is_due(zone->signtime, now)) {
      kel_time_settoepoch(&zone->signtime);
      sign = true;
    }
    if (is_due(zone->soaquerytime, now)) {
      kel_time_settoepoch(&zone->soaquerytime);
      zone->soaquery_pending = true;
    }
  }
  if (sign) dns_internal::zone_signing_timer(zone);
  if (expire) {
    dns_zone_log(zone, KEL_LOG_WARNING, "expired");
    dns_zone_unload(zone);
    std::lock_guard<std::mutex> g(zone->lock);
    zone->expired = true;
  }
  if (dump && zone->db != nullptr && !zone->masterfile.empty()) {
    // Updates run on this task too: the file now holds every change the
    // journal does, so the journal's oldest changes may go.
    std::uint32_t serial = 0;
    if (dns_zone_dump(zone) == KEL_R_SUCCESS &&
        dns_zone_getserial2(zone, &serial) == KEL_R_SUCCESS)
      dns_internal::zone_compact_journal(zone, serial);
  }
  if (notify) dns_internal::zone_notify_send(zone);
  if (refresh) {
    std::lock_guard<std::mutex> g(zone->lock);
    refresh_start_locked(zone);
  }
  bool query = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    query = zone->soaquery_pending;
    zone->soaquery_pending = false;
    dns_internal::zone_settimer_locked(zone);
  }
  if (query) soa_query(zone);
}

// A refresh begins: one is queued behind a running one.
void refresh_start_locked(dns_zone_t *zone) {
  if (!is_secondary(zone) || zone->masters.empty()) return;
  if (zone->refreshing) {
    zone->needrefresh = true;
    return;
  }
  zone->refreshing = true;
  zone->needrefresh = false;
  if (zone->forceaxfr_queued) {
    zone->forceaxfr = true;
    zone->forceaxfr_queued = false;
  }
  zone->curmaster = 0;
  const int notifier = zone->notifymaster;
  zone->notifymaster = -1;
  zone->masterbase =
      notifier >= 0 && static_cast<std::size_t>(notifier) < zone->masters.size()
          ? static_cast<unsigned int>(notifier)
          : 0;
  zone->altsource = false;
  zone->soa_tcp = false;
  zone->soaquery_pending = true;
}

// The refresh ends.  retry: the next is due after the retry time, else
// after the refresh time; a refresh queued meanwhile starts now.
void refresh_end_locked(dns_zone_t *zone, bool retry) {
  zone->refreshing = false;
  std::uint32_t secs = retry ? clamp(zone->soa_retry, zone->minretry, zone->maxretry)
                             : clamp(zone->soa_refresh, zone->minrefresh, zone->maxrefresh);
  if (zone->needrefresh)
    zone->refreshtime = dns_internal::zone_due_in(0);
  else if (dialup_timed_refresh(zone->dialup))
    zone->refreshtime = dns_internal::zone_due_in(secs);
  else
    kel_time_settoepoch(&zone->refreshtime);  // the line is up at the heartbeat
  zone->needrefresh = false;
  dns_internal::zone_settimer_locked(zone);
}

// The next master; after the last, the masters once more from the
// alternate transfer sources when the zone uses them; else the refresh
// gives up for now.
void next_master(dns_zone_t *zone) {
  bool more, alt = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->curmaster++;
    zone->soa_tcp = false;
    if (zone->curmaster >= zone->masters.size() && !zone->altsource &&
        zone->option(DNS_ZONEOPT_USEALTXFRSRC) && alt_source_differs(zone)) {
      zone->altsource = true;
      zone->curmaster = 0;
      alt = true;
    }
    more = zone->curmaster < zone->masters.size() && !zone->shuttingdown;
    if (!more) refresh_end_locked(zone, true);
  }
  if (alt)
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                  "refresh: trying the masters from the alternate transfer source");
  if (more)
    soa_query(zone);
  else
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                  "refresh: every master tried; again after the retry time");
}

void soa_done(kel_task_t *, kel_event_t *event);

void soa_query(dns_zone_t *zone) {
  kel_sockaddr_t master;
  bool tcp, slot;
  dns_zonemgr_t *zmgr = nullptr;
  dns_fixedname_t keyname;
  bool haskey = false;
  dns_tsigkey_t *key = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->shuttingdown || zone->zmgr == nullptr) {
      zone->refreshing = false;
      return;
    }
    if (zone->curmaster >= zone->masters.size()) {
      refresh_end_locked(zone, true);
      return;
    }
    master = zone->masters[master_at(zone)].addr;
    // Copied: a reconfiguration may replace the list meanwhile.
    if (const dns_fixedname_t *k = zone->masters[master_at(zone)].key.get()) {
      dns_fixedname_init(&keyname);
      RUNTIME_CHECK(dns_name_copy(&k->name, dns_fixedname_name(&keyname), nullptr) ==
                    KEL_R_SUCCESS);
      haskey = true;
    }
    tcp = zone->soa_tcp;
    slot = zone->soa_slot_held;
    zone->soa_slot_held = false;
    zmgr = zone->zmgr;
  }
  // The manager's zones share the serial-query rate: a query without a
  // slot due now waits for the one it is given.
  kel_time_t now, when;
  kel_time_now(&now);
  if (!slot && !dns_zonemgr_soaqueryslot(zmgr, &now, &when)) {
    const auto ms = static_cast<unsigned long long>(kel_time_microdiff(&when, &now) / 1000);
    {
      std::lock_guard<std::mutex> g(zone->lock);
      zone->soa_slot_held = true;
      zone->soaquerytime = when;
      dns_internal::zone_settimer_locked(zone);
    }
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_DEBUG(1),
                  "refresh: SOA query in %llu ms (serial-query-rate)", ms);
    return;
  }
  key = dns_internal::zone_findkey(zone, haskey ? &keyname : nullptr);
  dns_message_t *msg = nullptr;
  kel_result_t r =
      dns_internal::zone_message(zone, dns_rdatatype_soa, nullptr, DNS_SECTION_ANSWER, &msg);
  dns_requestmgr_t *rmgr = dns_zonemgr_getrequestmgr(zone->zmgr);
  if (r == KEL_R_SUCCESS && rmgr == nullptr) r = KEL_R_NOTFOUND;
  if (r == KEL_R_SUCCESS) {
    dns_zone_t *ref = nullptr;
    dns_zone_attach(zone, &ref);
    dns_request_t *req = nullptr;
    r = dns_request_createvia3(rmgr, msg, dns_internal::zone_xfrsource(zone, &master), &master,
                               tcp ? DNS_REQUESTOPT_TCP : 0u, key, kSoaTimeout,
                               kSoaTryTimeout, 2, zone->task, soa_done, ref, &req);
    if (r != KEL_R_SUCCESS) {
      dns_zone_detach(&ref);
    } else {
      dns_zonemgr_soaquerystart(zone->zmgr);
      if (zone->stats != nullptr)
        kel_stats_increment(zone->stats, kel_sockaddr_pf(&master) == PF_INET6
                                              ? dns_zonestatscounter_soaoutv6
                                              : dns_zonestatscounter_soaoutv4);
    }
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (r != KEL_R_SUCCESS) {
    char addr[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&master, addr, sizeof(addr));
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_ERROR,
                  "refresh: could not query master %s: %s", addr, kel_result_totext(r));
    next_master(zone);
  }
}

// The serial of the SOA an answer from a master holds for the zone; a
// stub, which keeps no SOA of its own, takes the timers too.
kel_result_t answer_serial(dns_zone_t *zone, dns_message_t *msg, std::uint32_t *serial) {
  if (msg->rcode != dns_rcode_noerror) return DNS_R_UNEXPECTEDRCODE;
  if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) return DNS_R_NOTAUTHORITATIVE;
  dns_name_t *name = nullptr;
  dns_rdataset_t *rds = nullptr;
  kel_result_t r = dns_message_findname(msg, DNS_SECTION_ANSWER,
                                        dns_fixedname_name(&zone->origin), dns_rdatatype_soa,
                                        0, &name, &rds);
  if (r != KEL_R_SUCCESS) return DNS_R_NOTAUTHORITATIVE;
  if (dns_rdataset_count(rds) != 1 || dns_rdataset_first(rds) != KEL_R_SUCCESS)
    return DNS_R_FORMERR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  if (rdata.length < 20) return DNS_R_FORMERR;
  *serial = dns_soa_getserial(&rdata);
  if (zone->type == dns_zone_stub) {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->soa_refresh = dns_soa_getrefresh(&rdata);
    zone->soa_retry = dns_soa_getretry(&rdata);
    zone->soa_expire = dns_soa_getexpire(&rdata);
    zone->stub_serial = *serial;
  }
  return KEL_R_SUCCESS;
}

void soa_done(kel_task_t *, kel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  auto *rev = static_cast<dns_requestevent_t *>(event);
  dns_request_t *req = rev->request;
  kel_result_t result = rev->result;
  kel_event_free(&event);
  if (zone->zmgr != nullptr) dns_zonemgr_soaquerydone(zone->zmgr);

  char addr[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_t master{};
  bool shuttingdown, tcp, loaded, tryTcp;
  std::uint32_t ourserial = 0;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    shuttingdown = zone->shuttingdown || zone->curmaster >= zone->masters.size();
    if (!shuttingdown) master = zone->masters[master_at(zone)].addr;
    tcp = zone->soa_tcp;
    tryTcp = zone->option(DNS_ZONEOPT_TRYTCPREFRESH);
    loaded = zone->db != nullptr;
  }
  if (shuttingdown) {
    dns_request_destroy(&req);
    {
      std::lock_guard<std::mutex> g(zone->lock);
      zone->refreshing = false;
    }
    // Unlocked first: this may be the zone's last reference.
    dns_zone_detach(&zone);
    return;
  }
  kel_sockaddr_format(&master, addr, sizeof(addr));
  std::uint32_t serial = 0;
  if (result == KEL_R_SUCCESS) {
    dns_message_t *msg = nullptr;
    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result == KEL_R_SUCCESS) result = dns_request_getresponse(req, msg, 0);
    if (result == KEL_R_SUCCESS) result = answer_serial(zone, msg, &serial);
    if (msg != nullptr) dns_message_destroy(&msg);
  }
  dns_request_destroy(&req);
  if (result != KEL_R_SUCCESS) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                  "refresh: failure trying master %s (source %s): %s", addr,
                  tcp ? "TCP" : "UDP", kel_result_totext(result));
    if (!tcp && tryTcp && result == KEL_R_TIMEDOUT) {
      {
        std::lock_guard<std::mutex> g(zone->lock);
        zone->soa_tcp = true;
      }
      soa_query(zone);
    } else {
      next_master(zone);
    }
    dns_zone_detach(&zone);
    return;
  }
  if (loaded) ourserial = dns_zone_getserial(zone);
  bool forced;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    forced = zone->forceaxfr;
  }
  // A forced reload (retransfer) takes the whole zone whatever the serial.
  if (!loaded || forced || kel_serial_gt(serial, ourserial)) {
    if (loaded)
      dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                    "refresh: master %s has serial %u, ours is %u", addr, serial, ourserial);
    else
      dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                    "refresh: master %s has serial %u, we have no data", addr, serial);
    unsigned int m;
    bool ixfr;
    {
      std::lock_guard<std::mutex> g(zone->lock);
      m = master_at(zone);
      ixfr = loaded && zone->requestixfr && !zone->forceaxfr && zone->type == dns_zone_slave;
    }
    if (zone->type == dns_zone_stub)
      dns_internal::zone_stub_fetch(zone, m);
    else
      dns_internal::zone_xfrin_start(zone, m, ixfr ? dns_rdatatype_ixfr : dns_rdatatype_axfr);
  } else if (kel_serial_gt(ourserial, serial)) {
    // A master behind us (restored from an old copy, or not yet fed):
    // another may have what we have or newer.  Masters of a multi-master
    // zone number their serials each their own way, so an older one is
    // no news there, and the master did answer for the zone.
    bool multi;
    {
      std::lock_guard<std::mutex> g(zone->lock);
      multi = zone->option(DNS_ZONEOPT_MULTIMASTER);
      if (multi) zone->expiretime = dns_internal::zone_due_in(zone->soa_expire);
    }
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, multi ? KEL_LOG_DEBUG(1) : KEL_LOG_INFO,
                  "refresh: master %s has serial %u, older than ours (%u); trying the next",
                  addr, serial, ourserial);
    next_master(zone);
  } else {
    std::lock_guard<std::mutex> g(zone->lock);
    // The master answered: the zone is fresh again.
    zone->expiretime = dns_internal::zone_due_in(zone->soa_expire);
    refresh_end_locked(zone, false);
  }
  dns_zone_detach(&zone);
}

void zone_shutdown_action(kel_task_t *, kel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  kel_event_free(&event);
  kel_timer_t *timer = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->shuttingdown = true;
    timer = zone->timer;
    zone->timer = nullptr;
    // The manager may go before the completions still on their way.
    zone->zmgr = nullptr;
  }
  if (timer != nullptr) kel_timer_detach(&timer);
  dns_internal::zone_xfrin_cancel(zone);
  // The reference the timer's events relied on.
  dns_zone_detach(&zone);
}

}  // namespace

namespace dns_internal {

kel_result_t zone_message(dns_zone_t *zone, dns_rdatatype_t type, const dns_difftuple_t *soa,
                          dns_section_t section, dns_message_t **msgp) {
  dns_message_t *msg = nullptr;
  kel_result_t r = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r != KEL_R_SUCCESS) return r;
  dns_name_t *qname = nullptr;
  dns_rdataset_t *qrds = nullptr;
  (void)dns_message_gettempname(msg, &qname);
  (void)dns_message_gettemprdataset(msg, &qrds);
  dns_name_init(qname, nullptr);
  dns_name_clone(dns_fixedname_name(&zone->origin), qname);
  dns_rdataset_makequestion(qrds, zone->rdclass, type);
  qname->list.head = qname->list.tail = qrds;
  qrds->link.prev = qrds->link.next = nullptr;
  dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
  if (soa != nullptr) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rds = nullptr;
    dns_rdatalist_t *rdl = nullptr;
    dns_rdata_t *rd = nullptr;
    (void)dns_message_gettempname(msg, &name);
    (void)dns_message_gettemprdataset(msg, &rds);
    (void)dns_message_gettemprdatalist(msg, &rdl);
    (void)dns_message_gettemprdata(msg, &rd);
    dns_name_init(name, nullptr);
    dns_name_clone(&soa->name, name);
    dns_rdata_clone(&soa->rdata, rd);
    dns_rdatalist_init(rdl);
    rdl->type = dns_rdatatype_soa;
    rdl->rdclass = zone->rdclass;
    rdl->ttl = soa->ttl;
    dns_rdatalist_append(rdl, rd);
    dns_rdataset_init(rds);
    (void)dns_rdatalist_tordataset(rdl, rds);
    name->list.head = name->list.tail = rds;
    rds->link.prev = rds->link.next = nullptr;
    dns_message_addname(msg, name, section);
  }
  *msgp = msg;
  return KEL_R_SUCCESS;
}

kel_time_t zone_due_in(unsigned int seconds) {
  kel_interval_t i;
  kel_interval_set(&i, seconds, 0);
  kel_time_t t;
  kel_time_nowplusinterval(&t, &i);
  return t;
}

void zone_settimer_locked(dns_zone_t *zone) {
  if (zone->timer == nullptr || zone->shuttingdown) return;
  kel_time_t next;
  kel_time_settoepoch(&next);
  if (is_secondary(zone)) {
    earliest(&next, zone->refreshtime);
    if (zone->db != nullptr) earliest(&next, zone->expiretime);
  }
  earliest(&next, zone->notifytime);
  earliest(&next, zone->dumptime);
  earliest(&next, zone->signtime);
  earliest(&next, zone->soaquerytime);
  if (kel_time_isepoch(&next)) {
    // Every zone passes here after each reload; a reset costs the timer's
    // worker a wake-up.
    if (zone->timer_idle) return;
    (void)kel_timer_reset(zone->timer, kel_timertype_inactive, nullptr, nullptr, true);
    zone->timer_idle = true;
    return;
  }
  kel_time_t now;
  kel_time_now(&now);
  if (kel_time_compare(&next, &now) < 0) next = now;
  (void)kel_timer_reset(zone->timer, kel_timertype_once, &next, nullptr, true);
  zone->timer_idle = false;
}

dns_tsigkey_t *zone_findkey(dns_zone_t *zone, const dns_fixedname_t *keyname) {
  if (keyname == nullptr || zone->view == nullptr) return nullptr;
  dns_tsigkey_t *key = nullptr;
  if (dns_view_gettsig(zone->view, &keyname->name, &key) != KEL_R_SUCCESS) {
    char name[DNS_NAME_FORMATSIZE];
    dns_name_format(&keyname->name, name, sizeof(name));
    dns_zone_log(zone, KEL_LOG_ERROR, "TSIG key '%s' is not configured", name);
    return nullptr;
  }
  return key;
}

const kel_sockaddr_t *zone_xfrsource(dns_zone_t *zone, const kel_sockaddr_t *master) {
  const bool v6 = kel_sockaddr_pf(master) == PF_INET6;
  if (zone->altsource) return v6 ? &zone->altxfrsource6 : &zone->altxfrsource4;
  return v6 ? &zone->xfrsource6 : &zone->xfrsource4;
}

bool zone_soa_values(dns_db_t *db, std::uint32_t *serial, std::uint32_t *refresh,
                     std::uint32_t *retry, std::uint32_t *expire) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, dns_db_origin(db), false, &node) != KEL_R_SUCCESS) return false;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  bool ok = false;
  if (dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr) ==
      KEL_R_SUCCESS) {
    if (dns_rdataset_first(&rds) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      if (rdata.length >= 20) {
        *serial = dns_soa_getserial(&rdata);
        *refresh = dns_soa_getrefresh(&rdata);
        *retry = dns_soa_getretry(&rdata);
        *expire = dns_soa_getexpire(&rdata);
        ok = true;
      }
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
  return ok;
}

void zone_xfrdone(dns_zone_t *zone, kel_result_t result, bool was_ixfr, bool uptodate) {
  if (result == KEL_R_SUCCESS) {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->forceaxfr = false;
    zone->expiretime = zone_due_in(zone->soa_expire);
    refresh_end_locked(zone, false);
    (void)uptodate;
    return;
  }
  bool again = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->shuttingdown) {
      zone->refreshing = false;
      return;
    }
    if (was_ixfr) {
      // The same master once more, with the whole zone.
      zone->forceaxfr = true;
      again = true;
    }
  }
  if (again) {
    soa_query(zone);
    return;
  }
  {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->forceaxfr = false;
  }
  next_master(zone);
}

void zone_compact_journal(dns_zone_t *zone, std::uint32_t serial) {
  std::int32_t size;
  std::string file;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    size = zone->journalsize;
    file = zone->journalfile();
  }
  if (size < 0 || file.empty()) return;
  // Compaction replaces the file: never under a transfer that writes the
  // old one (the next dump compacts).
  std::lock_guard<std::mutex> jg(zone->journal_lock);
  if (zone->journal_inuse) return;
  kel_result_t r = dns_journal_compact(zone->mctx, file.c_str(), serial,
                                       static_cast<std::uint32_t>(size));
  if (r != KEL_R_SUCCESS)
    dns_zone_log(zone, KEL_LOG_ERROR, "journal %s: compaction failed: %s", file.c_str(),
                 kel_result_totext(r));
}

void zone_swapdb_locked(dns_zone_t *zone, dns_db_t *db) {
  dns_zone_notedbswap();
  if (db != nullptr) dns_db_beginserving(db);
  dns_db_t *old = __atomic_exchange_n(&zone->db, db, __ATOMIC_ACQ_REL);
  if (old == nullptr) return;
  dns_db_endserving(old);
  dns_db_detach(&old);
  // Whoever still reads the old one (a server's idle clients) may be told
  // to let go.
  if (zone->zmgr != nullptr) dns_zonemgr_dbreplaced(zone->zmgr);
}

void zone_newdata(dns_zone_t *zone, dns_db_t *db, bool replaced, dns_diff_t *changes) {
  std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0;
  const bool has_soa = zone_soa_values(db, &serial, &refresh, &retry, &expire);
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (replaced) {
      dns_db_t *ref = nullptr;
      dns_db_attach(db, &ref);
      zone_swapdb_locked(zone, ref);
      zone->loaded_dbargv = zone->dbargv;
      zone->has_last_load = false;
    } else if (zone->zmgr != nullptr) {
      // The version before the transfer stays with the idle clients that read it.
      dns_zonemgr_dbreplaced(zone->zmgr);
    }
    zone->file_stale = true;
    zone->expired = false;
    if (has_soa) {
      zone->soa_refresh = refresh;
      zone->soa_retry = retry;
      zone->soa_expire = expire;
    } else {
      serial = zone->stub_serial;
    }
  }
  dns_zone_log(zone, KEL_LOG_INFO, "transferred serial %u", serial);
  // The journal's oldest changes may go only once the file holds them: a
  // dump that fails (a full disk), or a crash before it, would leave a
  // file the shortened journal no longer continues, and the next start
  // could not load the zone.
  if (zone->masterfile.empty() || dns_zone_dump(zone) == KEL_R_SUCCESS)
    zone_compact_journal(zone, serial);
  dns_zone_notify(zone);
  // A signed twin takes an incremental transfer's own changes: comparing
  // the whole zone would cost as much as the zone is large.
  if (!replaced && changes != nullptr && !dns_diff_isempty(changes))
    dns_zone_rawchanged(zone, changes);
  else
    zone_inline_rawreplaced(zone);
}

}  // namespace dns_internal

// --- entry points ----------------------------------------------------

void dns_zone_maintenance(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  if (zone->shuttingdown || zone->zmgr == nullptr || zone->task == nullptr ||
      dns_zonemgr_gettimermgr(zone->zmgr) == nullptr)
    return;
  // Only these have anything to maintain.
  if (zone->type != dns_zone_master && !is_secondary(zone)) return;
  if (zone->timer == nullptr) {
    kel_timer_t *timer = nullptr;
    if (kel_timer_create(dns_zonemgr_gettimermgr(zone->zmgr), kel_timertype_inactive, nullptr,
                         nullptr, zone->task, zone_timer, zone, &timer) != KEL_R_SUCCESS)
      return;
    zone->timer = timer;
    zone->timer_idle = true;  // created inactive
    // The timer's events need the zone until the zone is shut down.
    zone->references.fetch_add(1, std::memory_order_relaxed);
  }
  if (is_secondary(zone)) {
    if (zone->db != nullptr && !zone->soa_known) {
      std::uint32_t serial = 0;
      zone->soa_known = dns_internal::zone_soa_values(zone->db, &serial, &zone->soa_refresh,
                                                      &zone->soa_retry, &zone->soa_expire);
      if (zone->soa_known) zone->expiretime = dns_internal::zone_due_in(zone->soa_expire);
    }
    // A zone without data, or just loaded from its file, asks its masters now.
    if (!zone->refreshing && kel_time_isepoch(&zone->refreshtime))
      zone->refreshtime = dns_internal::zone_due_in(0);
  }
  // NOTIFY for the serial loaded, unless the peers had it already.
  if (zone->db != nullptr && zone->notifytype != dns_notifytype_no &&
      zone->type != dns_zone_stub) {
    std::uint32_t serial = 0, a, b, c;
    if (dns_internal::zone_soa_values(zone->db, &serial, &a, &b, &c) &&
        (!zone->notified || serial != zone->notified_serial))
      zone->notifytime = dns_internal::zone_due_in(0);
  }
  if (zone->type == dns_zone_master && kel_time_isepoch(&zone->signtime)) {
    if (unsigned int secs = dns_internal::zone_signing_due(zone); secs != 0)
      zone->signtime = dns_internal::zone_due_in(secs);
  }
  dns_internal::zone_settimer_locked(zone);
}

void dns_zone_shutdown(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  kel_task_t *task = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->timer == nullptr || zone->task == nullptr || zone->shutdown_sent) return;
    zone->shutdown_sent = true;
    kel_task_attach(zone->task, &task);
  }
  kel_event_t *ev = kel_event_allocate(zone->mctx, zone, DNS_EVENT_ZONESHUTDOWN,
                                       zone_shutdown_action, zone, sizeof(kel_event_t));
  kel_task_sendanddetach(&task, &ev);
}

void dns_zone_refresh(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // An inline-signing zone's transfers are its raw zone's.
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    dns_zone_refresh(raw);
    dns_zone_detach(&raw);
    return;
  }
  std::lock_guard<std::mutex> g(zone->lock);
  if (!is_secondary(zone)) return;
  if (zone->refreshing) {
    zone->needrefresh = true;
    return;
  }
  zone->refreshtime = dns_internal::zone_due_in(0);
  dns_internal::zone_settimer_locked(zone);
}

void dns_zone_dialup(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_dialuptype_t dialup;
  bool secondary;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    dialup = zone->dialup;
    secondary = is_secondary(zone);
  }
  if (secondary && dialup_heartbeat_refresh(dialup)) {
    dns_zone_log(zone, KEL_LOG_INFO, "dial-up: refreshing");
    dns_zone_refresh(zone);
  }
  if (dialup_heartbeat_notify(dialup)) {
    dns_zone_log(zone, KEL_LOG_INFO, "dial-up: notifying");
    dns_zone_notify(zone);
  }
}

void dns_zone_notify(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  // A stub holds no zone to tell anyone of.
  if (zone->notifytype == dns_notifytype_no || zone->type == dns_zone_stub) return;
  // NOTIFYs are paced: at most one set per notify-delay.
  kel_time_t now, due;
  kel_time_now(&now);
  due = now;
  if (zone->notified) {
    kel_interval_t d;
    kel_interval_set(&d, zone->notifydelay, 0);
    kel_time_t next;
    kel_time_add(&zone->lastnotify, &d, &next);
    if (kel_time_compare(&next, &now) > 0) due = next;
  }
  zone->notifytime = due;
  dns_internal::zone_settimer_locked(zone);
}

kel_result_t dns_zone_forcereload(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->type == dns_zone_master) {
      zone->has_last_load = false;
    } else if (is_secondary(zone) && zone->refreshing) {
      // The running refresh's end clears forceaxfr; the one queued
      // behind it (dns_zone_refresh below) asks for the whole zone.
      zone->forceaxfr_queued = true;
    } else if (is_secondary(zone)) {
      zone->forceaxfr = true;
    }
  }
  if (zone->type == dns_zone_master) return dns_zone_load(zone);
  dns_zone_refresh(zone);
  return KEL_R_SUCCESS;
}

void dns_zone_unload(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  dns_internal::zone_swapdb_locked(zone, nullptr);
  zone->has_last_load = false;
  zone->soa_known = false;
}

kel_result_t dns_zone_setdb(dns_zone_t *zone, dns_db_t *db) {
  return dns_zone_replacedb(zone, db, false);
}

kel_result_t dns_zone_notifyreceive(dns_zone_t *zone, const kel_sockaddr_t *from,
                                    dns_message_t *msg) {
  REQUIRE(DNS_ZONE_VALID(zone) && from != nullptr && msg != nullptr);
  // The signed zone of an inline-signing slave is what is served; its
  // raw zone is the one that transfers.
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    const bool forward = is_secondary(raw);
    kel_result_t r = forward ? dns_zone_notifyreceive(raw, from, msg) : KEL_R_SUCCESS;
    dns_zone_detach(&raw);
    if (forward) return r;
  }
  char addr[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(from, addr, sizeof(addr));
  if (zone->stats != nullptr)
    kel_stats_increment(zone->stats, kel_sockaddr_pf(from) == PF_INET6
                                         ? dns_zonestatscounter_notifyinv6
                                         : dns_zonestatscounter_notifyinv4);
  if (!is_secondary(zone)) {
    // A master has nothing to fetch; the sender learns we heard it.
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                  "notify from %s: not a slave zone, ignored", addr);
    return KEL_R_SUCCESS;
  }
  // From one of the masters (any port), or allowed by allow-notify with
  // the request's signer.
  bool allowed = false;
  int sender = -1;  // the master it came from: its address and port, else its address
  {
    std::lock_guard<std::mutex> g(zone->lock);
    for (std::size_t i = 0; i < zone->masters.size(); i++) {
      const kel_sockaddr_t *m = &zone->masters[i].addr;
      if (!kel_sockaddr_eqaddr(m, from)) continue;
      allowed = true;
      if (sender < 0 || kel_sockaddr_equal(m, from)) sender = static_cast<int>(i);
    }
    if (!allowed && zone->notify_acl != nullptr && zone->view != nullptr) {
      dns_fixedname_t fsigner;
      dns_name_t *signer = dns_fixedname_initname(&fsigner);
      const bool signedby = dns_message_signer(msg, signer) == KEL_R_SUCCESS;
      kel_netaddr_t na;
      int match = 0;
      if (kel_netaddr_fromsockaddr(&na, from) == KEL_R_SUCCESS &&
          dns_acl_match(&na, signedby ? signer : nullptr, zone->notify_acl,
                        &zone->view->aclenv, &match, nullptr) == KEL_R_SUCCESS &&
          match > 0)
        allowed = true;
    }
  }
  if (!allowed) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                  "refused notify from non-master: %s", addr);
    if (zone->stats != nullptr) kel_stats_increment(zone->stats, dns_zonestatscounter_notifyrej);
    return DNS_R_REFUSED;
  }
  // A serial that is not newer than ours refreshes nothing.
  dns_name_t *name = nullptr;
  dns_rdataset_t *rds = nullptr;
  if (dns_message_findname(msg, DNS_SECTION_ANSWER, dns_fixedname_name(&zone->origin),
                           dns_rdatatype_soa, 0, &name, &rds) == KEL_R_SUCCESS &&
      dns_rdataset_first(rds) == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    std::uint32_t ours = 0;
    if (rdata.length >= 20 && dns_zone_getserial2(zone, &ours) == KEL_R_SUCCESS &&
        !kel_serial_gt(dns_soa_getserial(&rdata), ours)) {
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                    "notify from %s: zone is up to date", addr);
      return KEL_R_SUCCESS;
    }
  }
  {
    std::lock_guard<std::mutex> g(zone->lock);
    // The master that tells of a new serial is asked first.
    if (sender >= 0) zone->notifymaster = sender;
    if (zone->refreshing) {
      zone->needrefresh = true;
      dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO,
                    "notify from %s: refresh in progress, refresh check queued", addr);
      return KEL_R_SUCCESS;
    }
  }
  dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_INFO, "notify from %s: refreshing",
                addr);
  dns_zone_refresh(zone);
  return KEL_R_SUCCESS;
}
