// Request counters of the server and of a zone.
#include <kestrel/zonestats.h>

#include <dns/stats.h>
#include <dns/zone.h>

#include <kestrel/globals.h>
#include <kestrel/server.h>

void ns_zonestats_increment(dns_zone_t *zone, kel_statscounter_t counter) {
  if (ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_generalstats_increment(ns_g_server->server_stats, counter);
  if (zone != nullptr) {
    kel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) kel_stats_increment(zonestats, counter);
  }
}
