// The controls object.  Until the control channel itself lands, the
// object holds only its server back-pointer and shutting-down flag, and
// a configuration binds no channel.
#include <kestrel/control.h>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kestrel/server.h>

struct ns_controls {
  ns_server_t *server;
  bool shuttingdown;
};

kel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
  auto *controls =
      static_cast<ns_controls_t *>(kel_mem_get(server->mctx, sizeof(ns_controls_t)));
  controls->server = server;
  controls->shuttingdown = false;
  *ctrlsp = controls;
  return KEL_R_SUCCESS;
}

void ns_controls_destroy(ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp != nullptr);
  ns_controls_t *controls = *ctrlsp;
  *ctrlsp = nullptr;
  kel_mem_put(controls->server->mctx, controls, sizeof(ns_controls_t));
}

kel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                   cfg_aclconfctx_t *aclconfctx) {
  REQUIRE(controls != nullptr);
  (void)config;
  (void)aclconfctx;
  return KEL_R_SUCCESS;
}

void ns_controls_shutdown(ns_controls_t *controls) {
  REQUIRE(controls != nullptr);
  controls->shuttingdown = true;
}
