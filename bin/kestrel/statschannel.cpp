// The statistics channel.  Until it lands, a configuration binds no
// listener and the dump writes its frame and section headings only.
#include <kestrel/statschannel.h>

#include <cstring>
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
  for (const char *section :
       {"Incoming Requests", "Incoming Queries", "Outgoing Queries", "Name Server Statistics",
        "Zone Maintenance Statistics", "Resolver Statistics", "Cache DB RRsets",
        "Socket I/O Statistics", "Per Zone Query Statistics"}) {
    std::fprintf(fp, "++ %s ++\n", section);
    if (std::strcmp(section, "Resolver Statistics") == 0) {
      std::fprintf(fp, "[Common]\n");
    }
  }
  std::fprintf(fp, "--- Statistics Dump --- (%lu)\n", now);
  return KEL_R_SUCCESS;
}
