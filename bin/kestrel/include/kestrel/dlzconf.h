// A view's external database (its `dlz` statement) and the zones that
// the database's module declares writeable.
#pragma once

#include <dns/types.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>

// The `dlz` statement of the view statement's options, else of the
// configuration: creates the database and lets its driver configure the
// view.  No statement: nothing to do.
kel_result_t configure_dlz(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                           kel_mem_t *mctx);

// Completes a zone the view's external database declares writeable.
kel_result_t dlzconfigure_callback(dns_view_t *view, dns_zone_t *zone);
kel_result_t ns_zone_configure_writeable_dlz(dns_dlzdb_t *dlzdatabase, dns_zone_t *zone,
                                             dns_rdataclass_t rdclass, const dns_name_t *name);
