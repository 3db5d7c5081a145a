// The zone calls the zone table and the views make.
#include "zt_p.h"

#include <kel/result.h>

#include <dns/db.h>
#include <dns/result.h>
#include <dns/zone.h>

kel_result_t dns_ztimpl_loadnew(dns_zone_t *zone) { return dns_zone_loadnew(zone); }

kel_result_t dns_ztimpl_flushzone(dns_zone_t *zone) { return dns_zone_flush(zone); }

kel_result_t dns_ztimpl_freezezone(dns_zone_t *zone, bool freeze) {
  // Only master zones are frozen, as one zone's freeze has it: a slave's
  // data comes from its masters, and one not transferred yet has no file
  // to read back at the thaw.
  if (dns_zone_gettype(zone) != dns_zone_master) return KEL_R_SUCCESS;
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

void dns_ztimpl_dialup(dns_zone_t *zone) { dns_zone_dialup(zone); }
