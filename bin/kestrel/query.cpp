// Query answering: the per-query state of a client and the flow that
// answers one question from the view's zones, external databases and cache.
#include <kestrel/query.h>

// The answering flow needs the client object; until it is wired in, the
// entry points keep the request/answer contract trivially.

kel_result_t ns_query_init(ns_client_t *client) {
  (void)client;
  return KEL_R_SUCCESS;
}

void ns_query_free(ns_client_t *client) { (void)client; }

void ns_query_start(ns_client_t *client) { (void)client; }

void ns_query_cancel(ns_client_t *client) { (void)client; }
