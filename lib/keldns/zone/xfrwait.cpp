// Transfers in (and stub fetches) waiting for a place under the zone
// manager's transfers-in and transfers-per-ns quotas: the manager keeps
// them in the order they were deferred and hands each a place when one
// frees; the transfer then starts from the master it was deferred for,
// without asking that master's SOA again.
#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/task.h>

#include <dns/log.h>
#include <dns/zonemgr.h>

#include "maint_p.h"

namespace {

inline constexpr kel_eventtype_t DNS_EVENT_ZONEXFRADMITTED = KEL_EVENTTYPE(4, 0x36);

struct admission {
  dns_zone_t *zone = nullptr;    // a reference
  dns_zonemgr_t *zmgr = nullptr; // a reference, and the place it gave
  bool hasaddr = false;          // the master the place was taken for
  kel_sockaddr_t master{};
};

bool is_secondary(const dns_zone_t *zone) {
  return zone->type == dns_zone_slave || zone->type == dns_zone_stub;
}

void admitted_action(kel_task_t *, kel_event_t *event) {
  auto *a = static_cast<admission *>(event->ev_arg);
  kel_event_free(&event);
  dns_zone_t *zone = a->zone;
  dns_zonemgr_t *zmgr = a->zmgr;
  const bool hasaddr = a->hasaddr;
  const kel_sockaddr_t from = a->master;
  delete a;
  unsigned int master = 0;
  dns_rdatatype_t kind = 0;
  bool go = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->xfr_waiting) {
      zone->xfr_waiting = false;
      master = zone->xfr_wait_master;
      kind = zone->xfr_wait_kind;
      go = hasaddr && kel_sockaddr_equal(&zone->xfr_wait_addr, &from) && !zone->shuttingdown &&
           zone->zmgr == zmgr && is_secondary(zone) &&
           master < zone->masters.size() && kel_sockaddr_equal(&zone->masters[master].addr, &from);
      if (!go && !zone->shuttingdown && zone->refreshing) {
        // Reconfigured while it waited: the masters it was deferred for
        // are not the zone's now; the refresh starts over with the new.
        zone->refreshing = false;
        zone->refreshtime = dns_internal::zone_due_in(0);
        dns_internal::zone_settimer_locked(zone);
      } else if (!go) {
        zone->refreshing = false;
      }
    }
  }
  if (go) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_DEBUG(1),
                  "deferred transfer starts: a place is free");
    // The place and the manager's reference are the transfer's now.
    if (zone->type == dns_zone_stub)
      dns_internal::zone_stub_begin(zone, master, from, zmgr);
    else
      dns_internal::zone_xfrin_begin(zone, master, kind, from, zmgr);
  } else {
    // Nothing to start: the place goes to the next one waiting.
    dns_zonemgr_xfrdone(zmgr, hasaddr ? &from : nullptr);
    dns_zonemgr_detach(&zmgr);
  }
  dns_zone_detach(&zone);
}

}  // namespace

namespace dns_internal {

bool zone_xfr_place(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind,
                    kel_sockaddr_t *from, dns_zonemgr_t **zmgrp) {
  dns_zonemgr_t *zmgr = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->zmgr == nullptr || zone->shuttingdown || master >= zone->masters.size()) {
      zone->refreshing = false;
      return false;
    }
    dns_zonemgr_attach(zone->zmgr, &zmgr);
    *from = zone->masters[master].addr;
    // Set before the manager may hand it a place (from any thread; the
    // start itself comes on this zone's task, after this returns).
    zone->xfr_waiting = true;
    zone->xfr_wait_master = master;
    zone->xfr_wait_kind = kind;
    zone->xfr_wait_addr = *from;
  }
  bool perns = false;
  if (dns_zonemgr_xfrstart(zmgr, from, &perns, zone)) {
    std::lock_guard<std::mutex> g(zone->lock);
    zone->xfr_waiting = false;
    *zmgrp = zmgr;
    return true;
  }
  dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, KEL_LOG_INFO,
                perns ? "transfer deferred by the transfers-per-ns quota"
                      : "transfer deferred by the transfers-in quota");
  dns_zonemgr_detach(&zmgr);
  return false;
}

void zone_xfr_admitted(dns_zonemgr_t *zmgr, dns_zone_t *zone, const kel_sockaddr_t *master) {
  auto *a = new admission;
  if (master != nullptr) {
    a->hasaddr = true;
    a->master = *master;
  }
  dns_zone_attach(zone, &a->zone);
  dns_zonemgr_attach(zmgr, &a->zmgr);
  kel_task_t *task = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->task != nullptr) kel_task_attach(zone->task, &task);
  }
  kel_event_t *ev = kel_event_allocate(zone->mctx, zone, DNS_EVENT_ZONEXFRADMITTED,
                                       admitted_action, a, sizeof(kel_event_t));
  if (task == nullptr) {
    admitted_action(nullptr, ev);  // no task to start it on: the place goes back
    return;
  }
  kel_task_sendanddetach(&task, &ev);
}

}  // namespace dns_internal
