// Outgoing zone transfers: until the transfer service is built, every
// transfer request is refused.
#include <kestrel/xfrout.h>

#include <kel/log.h>

#include <dns/log.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>

#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype) {
  kel_logmodule_t *module = ns_g_modules != nullptr ? NS_LOGMODULE_XFER_OUT : nullptr;
  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, module, KEL_LOG_DEBUG(6), "%s request",
                reqtype == dns_rdatatype_axfr ? "AXFR" : "IXFR");
  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, module, KEL_LOG_DEBUG(3),
                "zone transfer setup failed");
  if (ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_generalstats_increment(ns_g_server->server_stats, dns_nsstatscounter_xfrrej);
  ns_client_error(client, DNS_R_REFUSED);
}
