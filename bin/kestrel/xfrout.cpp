// Outgoing zone transfers: until the transfer service is built, every
// transfer request is refused.
#include <kestrel/xfrout.h>

#include <dns/result.h>

#include <kestrel/client.h>

void ns_xfr_start(ns_client_t *client, dns_rdatatype_t) {
  ns_client_error(client, DNS_R_REFUSED);
}
