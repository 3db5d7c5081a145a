// Background signing work of a zone.  Not built yet: the requests are
// refused, so the update that asked logs it and its pending private-type
// record tells the operator that the work is still to be done.
#include <kel/result.h>

#include <dns/zone.h>

kel_result_t dns_zone_signwithkey(dns_zone_t *zone, unsigned int algorithm, std::uint16_t keyid,
                                  bool deleteit) {
  (void)zone;
  (void)algorithm;
  (void)keyid;
  (void)deleteit;
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, const dns_rdata_t *nsec3param) {
  (void)zone;
  (void)nsec3param;
  return KEL_R_NOTIMPLEMENTED;
}
