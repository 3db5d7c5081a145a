// Simple-database drivers: registration and record output.
#include <dns/sdb.h>

#include <kel/assertions.h>
#include <kel/result.h>

kel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                              void *driverdata, unsigned int flags, kel_mem_t *mctx,
                              dns_sdbimplementation_t **sdbimp) {
  REQUIRE(drivername != nullptr && methods != nullptr && mctx != nullptr);
  REQUIRE(sdbimp != nullptr && *sdbimp == nullptr);
  (void)driverdata;
  (void)flags;
  return KEL_R_NOTIMPLEMENTED;
}

void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
  REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
  *sdbimp = nullptr;
}

kel_result_t dns_sdb_putrr(dns_sdblookup_t *, const char *, dns_ttl_t, const char *) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_sdb_putrdata(dns_sdblookup_t *, dns_rdatatype_t, dns_ttl_t,
                              const unsigned char *, unsigned int) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_sdb_putsoa(dns_sdblookup_t *, const char *, const char *, std::uint32_t) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_sdb_putnamedrr(dns_sdballnodes_t *, const char *, const char *, dns_ttl_t,
                                const char *) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *, const char *, dns_rdatatype_t,
                                   dns_ttl_t, const unsigned char *, unsigned int) {
  return KEL_R_NOTIMPLEMENTED;
}
