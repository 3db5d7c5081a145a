// Zone calls the zone table and the views make, beyond what the zone
// module offers today.  Each goes to the zone module's function when it
// is linked in (weak references: dns_zone_loadnew, dns_zone_flush,
// dns_zone_dialup) and otherwise does the nearest sound thing, said at
// each.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// Loads a zone that has never been loaded; success for a loaded one.
kel_result_t dns_ztimpl_loadnew(dns_zone_t *zone);
// Writes a loaded dynamic zone out (the zone module's flush, else its
// dump); static and unloaded zones need nothing.
kel_result_t dns_ztimpl_flushzone(dns_zone_t *zone);
// Freeze: refuse updates and write a dynamic zone out; thaw: read the
// file again and accept updates.  Static zones are left alone.
kel_result_t dns_ztimpl_freezezone(dns_zone_t *zone, bool freeze);
// Dial-up maintenance of one zone; nothing without the zone module's.
void dns_ztimpl_dialup(dns_zone_t *zone);
