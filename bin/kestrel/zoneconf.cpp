// Zone configuration (see kestrel/zoneconf.h).
#include <kel/result.h>

#include <kestrel/zoneconf.h>

kel_result_t ns_zone_configure(const cfg_obj_t *, const cfg_obj_t *, const cfg_obj_t *,
                               cfg_aclconfctx_t *, dns_zone_t *, dns_zone_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
bool ns_zone_reusable(dns_zone_t *, const cfg_obj_t *) { return false; }
kel_result_t ns_zone_configureacl(const cfg_obj_t *, const cfg_obj_t *, const cfg_obj_t *,
                                  ns_zoneacl_kind, cfg_aclconfctx_t *, dns_zone_t *,
                                  ns_zone_aclsetter_t, ns_zone_aclclearer_t) {
  return KEL_R_NOTIMPLEMENTED;
}
dns_zonetype_t ns_zone_typefromconfig(const cfg_obj_t *) { return dns_zone_none; }
kel_result_t ns_zone_strtoargv(kel_mem_t *, char *, unsigned int *, char ***) {
  return KEL_R_NOTIMPLEMENTED;
}
