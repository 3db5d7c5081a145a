// The statistics channel.  Until it lands, a configuration binds no
// listener and the dump writes only its frame.
#include <kestrel/statschannel.h>

#include <ctime>

#include <kel/assertions.h>
#include <kel/result.h>
#include <kestrel/server.h>

kel_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                        cfg_aclconfctx_t *aclconfctx) {
  REQUIRE(server != nullptr);
  (void)config;
  (void)aclconfctx;
  return KEL_R_SUCCESS;
}

void ns_statschannels_shutdown(ns_server_t *server) { REQUIRE(server != nullptr); }

kel_result_t ns_stats_dump(ns_server_t *server, FILE *fp) {
  REQUIRE(server != nullptr && fp != nullptr);
  unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  std::fprintf(fp, "+++ Statistics Dump +++ (%lu)\n", now);
  std::fprintf(fp, "--- Statistics Dump --- (%lu)\n", now);
  return KEL_R_SUCCESS;
}
