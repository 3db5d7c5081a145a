// Zones the server makes by itself: the reverse zones of a view's DNS64
// prefixes and the automatic empty zones of private, special-use and
// documentation address ranges.  View configuration decides when they are
// made; the two helpers at the end are shared with other zone-making code.
#pragma once

#include <kel/netaddr.h>
#include <kel/types.h>

#include <dns/types.h>
#include <dns/zone.h>

#include <kelcfg/cfg.h>

// The names of the automatic empty zones, in processing order (absolute,
// without the final dot), ended by NULL.
extern const char *const empty_zones[];

// Makes the master zone for the ip6.arpa space of prefix/prefixlen
// (32, 40, 48, 56, 64 or 96), served by "_dns64", and adds it to view.
// server and contact are name texts for the SOA and NS, or NULL for ".".
kel_result_t dns64_reverse(dns_view_t *view, kel_mem_t *mctx, const kel_netaddr_t *prefix,
                           unsigned int prefixlen, const char *server, const char *contact);

// Makes (or reuses candidate, the previous load's zone of that name, or
// NULL) the automatic empty zone name in view.  zonelists: array of lists
// of zone statements ended by NULL (so a view without a list of its own
// must leave it out rather than pass NULL first), searched for zones
// below name, which become delegations in an ordinary database; argv/argc
// the database words otherwise ("_builtin", "empty", server, contact;
// a server of "@" stands for the zone's own name).
kel_result_t create_empty_zone(dns_zone_t *candidate, const dns_name_t *name, dns_view_t *view,
                               const cfg_obj_t *const *zonelists, const char *const *argv,
                               unsigned int argc, dns_zonestat_level_t statlevel);

// The SOA (serial 0, refresh 28800, retry 7200, expire 604800, minimum
// 86400) and NS records of an empty zone's database, TTL 86400, at name
// in version.
kel_result_t add_soa(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                     const dns_name_t *origin, const dns_name_t *contact);
kel_result_t add_ns(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                    const dns_name_t *nsname);

// Success when zone's database words are exactly the count words of
// argv; KEL_R_FAILURE when they differ.
kel_result_t check_dbtype(dns_zone_t *zone, unsigned int count, const char *const *argv,
                          kel_mem_t *mctx);

// Sets zone's statistics level; full gives it a new set of request
// counters, the other levels none.
kel_result_t setquerystats(dns_zone_t *zone, kel_mem_t *mctx, dns_zonestat_level_t level);
