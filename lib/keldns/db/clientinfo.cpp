/*
 * Prepares caller-owned structures that database lookups can take along, stamping version fields
 * and storing the given pointers as they are; the hint starts out null.
 */
#include <dns/clientinfo.h>

#include <kel/assertions.h>

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods,
                                dns_clientinfo_sourceip_t sourceip) {
  REQUIRE(methods != nullptr);
  methods->version = DNS_CLIENTINFOMETHODS_VERSION;
  methods->age = DNS_CLIENTINFOMETHODS_AGE;
  methods->sourceip = sourceip;
}

void dns_clientinfo_init(dns_clientinfo_t *ci, void *data) {
  REQUIRE(ci != nullptr);
  ci->version = DNS_CLIENTINFO_VERSION;
  ci->data = data;
  ci->hint = nullptr;
}
