// Building or removing an NSEC3 chain in the background is not built yet:
// the request is refused, so the update that asked logs it and its
// pending private-type record tells the operator that the work is still
// to be done.  (Signing with a key: keysigning.cpp.)
#include <kel/result.h>

#include <dns/zone.h>

kel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, const dns_rdata_t *nsec3param) {
  (void)zone;
  (void)nsec3param;
  return KEL_R_NOTIMPLEMENTED;
}
