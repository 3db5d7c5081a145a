// Internal: the address database's calls for the resolver.
#pragma once

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/adb.h>
#include <dns/types.h>

#include "../resolver/servers_p.h"

// The server table: round-trip times, lame zones, EDNS state.
kel_dns_servers *kel_dns_adb_servers(dns_adb_t *adb);

// Visits the addresses (A and AAAA rdata) of a server name: those a zone
// of the view holds (a static-stub zone's own addresses, or glue of a zone
// served here), else the cache's (cachedb may be NULL), else the root
// hints'.  v4 / v6: the families wanted; records of the other family are
// only counted into *unusable (when it is given).  findopts: dns_db_find
// options (glue, pending data).  True when any address was visited.
using kel_dns_adb_visit_t = void (*)(void *arg, const dns_rdata_t *rdata);
bool kel_dns_adb_addresses(dns_view_t *view, const dns_name_t *name, dns_db_t *cachedb,
                           unsigned int findopts, bool v4, bool v6, unsigned int *unusable,
                           kel_dns_adb_visit_t visit, void *arg);
// An A or AAAA record as a socket address with the port.
bool kel_dns_adb_sockaddr(const dns_rdata_t *rdata, in_port_t port, kel_sockaddr_t *sa);
