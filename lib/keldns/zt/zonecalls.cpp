// Bridges to zone-module calls that may not be linked in yet.
#include "zt_p.h"

#include <kel/result.h>

#include <dns/db.h>
#include <dns/result.h>
#include <dns/zone.h>

kel_result_t dns_zone_loadnew(dns_zone_t *zone) __attribute__((weak));
kel_result_t dns_zone_flush(dns_zone_t *zone) __attribute__((weak));
void dns_zone_dialup(dns_zone_t *zone) __attribute__((weak));

kel_result_t dns_ztimpl_loadnew(dns_zone_t *zone) {
  if (dns_zone_loadnew != nullptr) return dns_zone_loadnew(zone);
  dns_db_t *db = nullptr;
  kel_result_t r = dns_zone_getdb(zone, &db);
  if (r == KEL_R_SUCCESS) {
    dns_db_detach(&db);
    return KEL_R_SUCCESS;
  }
  return dns_zone_load(zone);
}

kel_result_t dns_ztimpl_flushzone(dns_zone_t *zone) {
  if (dns_zone_flush != nullptr) return dns_zone_flush(zone);
  // Only dynamic zones hold data their file lacks; a static zone's file
  // is kept as its author wrote it.
  if (!dns_zone_isdynamic(zone, true)) return KEL_R_SUCCESS;
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return KEL_R_SUCCESS;  // nothing loaded
  dns_db_detach(&db);
  return dns_zone_dump(zone);
}

kel_result_t dns_ztimpl_freezezone(dns_zone_t *zone, bool freeze) {
  if (!dns_zone_isdynamic(zone, true)) return KEL_R_SUCCESS;
  if (freeze) {
    // Updates stop first, so the file written holds every accepted one.
    dns_zone_setupdatedisabled(zone, true);
    kel_result_t r = dns_ztimpl_flushzone(zone);
    if (r != KEL_R_SUCCESS) dns_zone_setupdatedisabled(zone, false);
    return r;
  }
  // The file may have been edited while frozen: it is read again before
  // updates resume; a zone that does not load stays frozen.
  kel_result_t r = dns_zone_load(zone);
  if (r != KEL_R_SUCCESS && r != DNS_R_UPTODATE && r != DNS_R_CONTINUE) return r;
  dns_zone_setupdatedisabled(zone, false);
  return KEL_R_SUCCESS;
}

void dns_ztimpl_dialup(dns_zone_t *zone) {
  if (dns_zone_dialup != nullptr) dns_zone_dialup(zone);
}
