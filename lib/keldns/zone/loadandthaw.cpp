/*
 * Loads a zone, then re-enables its updates.
 */
#include <dns/result.h>
#include <dns/zone.h>

kel_result_t dns_zone_loadandthaw(dns_zone_t *zone) {
  kel_result_t result = dns_zone_load(zone);
  // A failed load leaves the update setting as it was.
  if (result == KEL_R_SUCCESS || result == DNS_R_UPTODATE || result == DNS_R_CONTINUE) {
    dns_zone_setupdatedisabled(zone, false);
  }
  return result;
}
