#include <kestrel/emptyzones.h>

#include <kel/result.h>

const char *const empty_zones[] = {nullptr};

kel_result_t dns64_reverse(dns_view_t *, kel_mem_t *, const kel_netaddr_t *, unsigned int,
                           const char *, const char *) {
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t create_empty_zone(dns_zone_t *, const dns_name_t *, dns_view_t *,
                               const cfg_obj_t *const *, const char *const *, unsigned int,
                               dns_zonestat_level_t) {
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t add_soa(dns_db_t *, dns_dbversion_t *, const dns_name_t *, const dns_name_t *,
                     const dns_name_t *) {
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t add_ns(dns_db_t *, dns_dbversion_t *, const dns_name_t *, const dns_name_t *) {
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t check_dbtype(dns_zone_t *, unsigned int, const char *const *, kel_mem_t *) {
  return KEL_R_FAILURE;
}

kel_result_t setquerystats(dns_zone_t *, kel_mem_t *, dns_zonestat_level_t) {
  return KEL_R_NOTIMPLEMENTED;
}
