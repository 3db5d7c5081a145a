// Dynamic update requests: until the update service is built, no zone is
// served for updates, so every update is answered NOTAUTH.
#include <kestrel/update.h>

#include <dns/result.h>

#include <kestrel/client.h>

void ns_update_start(ns_client_t *client, kel_result_t) {
  ns_client_error(client, DNS_R_NOTAUTH);
}
