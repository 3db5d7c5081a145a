// External databases: none exist yet, so none serves a name.
#include <dns/dlz.h>

#include <kel/assertions.h>
#include <kel/result.h>

kel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name,
                                 const kel_sockaddr_t *clientaddr, dns_db_t **dbp) {
  REQUIRE(view != nullptr && name != nullptr && clientaddr != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  return KEL_R_NOTFOUND;
}
