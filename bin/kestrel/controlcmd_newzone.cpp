// Zones added and deleted at run time.
#include <kel/result.h>

#include <kestrel/controlcmd.h>

kel_result_t ns_server_add_zone(ns_server *, char *) { return KEL_R_NOTIMPLEMENTED; }
kel_result_t ns_server_del_zone(ns_server *, char *, kel_buffer_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
