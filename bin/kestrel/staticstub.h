// Static-stub zones: the delegation (NS and the servers' addresses) comes
// from the configuration, into an in-memory stub database of the zone.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

#include <kelcfg/cfg.h>

kel_result_t configure_staticstub(const cfg_obj_t *zoptions, dns_zone_t *zone,
                                  const char *zname, const char *dbtype);
