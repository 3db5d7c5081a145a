// A master zone's update-policy, turned into its policy table.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

struct cfg_obj;
using cfg_obj_t = cfg_obj;

// Builds the table of the zone options' update-policy (none: the zone's
// table is removed) and installs it; on any failure, logged once, the
// zone keeps the table it had.  "local" grants the session key every
// type in the zone and fails with KEL_R_NOTFOUND when there is no
// session key.
kel_result_t ns_zone_configuressutable(const cfg_obj_t *zoptions, dns_zone_t *zone,
                                       const char *zname);
