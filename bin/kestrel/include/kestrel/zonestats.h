// Request counters kept for the server and, when the zone has a set of
// its own, for the zone as well.
#pragma once

#include <kel/stats.h>

#include <dns/types.h>

// A missing zone counts at server level only.
void ns_zonestats_increment(dns_zone_t *zone, kel_statscounter_t counter);

// Keeps the counters every query moves (of the server's own sets) on the
// worker threads' hot blocks.  Called once the sets are made.
void ns_zonestats_keephot(dns_stats_t *server_stats, dns_stats_t *opcode_stats,
                          dns_stats_t *rcvquery_stats);
