// The addresses of NS servers that the zone itself does not hold (names
// in other zones, or in-zone names without address records), learnt
// through the view's address database: what the view's other zones and
// the cache know at once, the rest by a look-up whose answer comes later
// on the zone's task.
#include <kel/event.h>
#include <kel/log.h>
#include <kel/result.h>

#include <dns/adb.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>

#include "maint_p.h"
#include "notify_p.h"

namespace {

using dns_internal::notify_roundref;

constexpr unsigned int kFamilies = DNS_ADBFIND_INET | DNS_ADBFIND_INET6;

// A look-up on its way: the round it serves and the server's name.
struct notify_find {
  notify_roundref round;
  dns_fixedname_t name;
  bool found = false;  // some address was known (one family may still be looked up)
};

void notify_found(notify_find *f, const dns_adbfind_t *find) {
  for (const dns_adbaddrinfo_t &ai : find->list) {
    dns_internal::notify_address(f->round, ai.sockaddr, nullptr);
    f->found = true;
  }
}

void log_name(dns_zone_t *zone, const dns_name_t *name, const char *what) {
  char n[DNS_NAME_FORMATSIZE];
  dns_name_format(name, n, sizeof(n));
  dns_zone_logc(zone, DNS_LOGCATEGORY_NOTIFY, KEL_LOG_DEBUG(3), "notify: %s %s", what, n);
}

dns_adb_t *zone_adb(dns_zone_t *zone) {
  dns_adb_t *adb = nullptr;
  std::lock_guard<std::mutex> g(zone->lock);
  if (!zone->shuttingdown && zone->view != nullptr && zone->view->adb != nullptr)
    dns_adb_attach(zone->view->adb, &adb);
  return adb;
}

// Starts a find for f's name; false when none is left running (f is the
// caller's to free).
bool find_addresses(notify_find *f, unsigned int options);

void lookup_done(kel_task_t *, kel_event_t *event) {
  auto *f = static_cast<notify_find *>(event->ev_arg);
  auto *find = static_cast<dns_adbfind_t *>(event->ev_sender);
  const kel_eventtype_t type = event->ev_type;
  kel_event_free(&event);
  dns_adb_destroyfind(&find);
  dns_zone_t *zone = f->round->zone;
  if (type == DNS_EVENT_ADBMOREADDRESSES) {
    // What was learnt is in the database now: asked again, it answers.
    if (find_addresses(f, kFamilies)) return;
  } else if (type == DNS_EVENT_ADBNOMOREADDRESSES && !f->found) {
    log_name(zone, &f->name.name, "no address found for");
  }
  delete f;
}

bool find_addresses(notify_find *f, unsigned int options) {
  dns_zone_t *zone = f->round->zone;
  dns_adb_t *adb = zone_adb(zone);
  if (adb == nullptr) {
    log_name(zone, &f->name.name, "no address database to look up");
    return false;
  }
  dns_adbfind_t *find = nullptr;
  kel_result_t r = dns_adb_createfind(adb, zone->task, lookup_done, f, &f->name.name,
                                      dns_fixedname_name(&zone->origin), dns_rdatatype_soa,
                                      options, 0, nullptr, 53, &find);
  dns_adb_detach(&adb);
  if (r != KEL_R_SUCCESS) {
    if (find != nullptr) dns_adb_destroyfind(&find);
    log_name(zone, &f->name.name,
             r == DNS_R_ALIAS ? "an alias, not notified:" : "cannot look up");
    return false;
  }
  // The event, if one comes, is queued behind this event of the zone's
  // task: the find's list can be read before it.
  notify_found(f, find);
  if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) return true;
  if (!f->found) log_name(zone, &f->name.name, "no address known for");
  dns_adb_destroyfind(&find);
  return false;
}

}  // namespace

namespace dns_internal {

void notify_lookup(const notify_roundref &round, const dns_name_t *name) {
  auto *f = new notify_find;
  f->round = round;
  if (dns_name_copy(name, dns_fixedname_initname(&f->name), nullptr) != KEL_R_SUCCESS ||
      !find_addresses(f, kFamilies | DNS_ADBFIND_WANTEVENT))
    delete f;
}

}  // namespace dns_internal
