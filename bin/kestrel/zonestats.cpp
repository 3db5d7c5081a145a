// Request counters of the server and of a zone.
#include <kestrel/zonestats.h>

#include <dns/enumtype.h>
#include <dns/stats.h>
#include <dns/zone.h>

#include <kestrel/globals.h>
#include <kestrel/server.h>

// Counts a request event for the whole server and again for the zone it concerns, and asks for
// fast slots for the commonest counters. ns_zonestats_increment() skips either half when its
// target is missing, so it works before the server statistics exist and for a request without a
// zone; the same counter number indexes both sets.
void ns_zonestats_increment(dns_zone_t *zone, kel_statscounter_t counter) {
  if (ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_generalstats_increment(ns_g_server->server_stats, counter);
  if (zone != nullptr) {
    kel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) kel_stats_increment(zonestats, counter);
  }
}

// The order of the calls is the order of priority. The eighth, for requestv6, is the last of the
// first eight, so a call inserted above it pushes it out of that group.
void ns_zonestats_keephot(dns_stats_t *server_stats, dns_stats_t *opcode_stats,
                          dns_stats_t *rcvquery_stats) {
  // The commonest first: the slots are few, and the first eight share a
  // line.  One that finds no slot is counted as before.
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_requestv4);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_response);
  (void)dns_opcodestats_keephot(opcode_stats, dns_opcode_query);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_authans);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_success);
  (void)dns_rdatatypestats_keephot(rcvquery_stats, dns_rdatatype_a);
  (void)dns_rdatatypestats_keephot(rcvquery_stats, dns_rdatatype_aaaa);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_requestv6);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_edns0in);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_edns0out);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_nxdomain);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_nxrrset);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_nonauthans);
  (void)dns_generalstats_keephot(server_stats, dns_nsstatscounter_tcp);
}
