// Zone calls the zone table and the views make: the zone module's
// loadnew, flush and dialup, and freeze/thaw built on them.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// Loads a zone that has never been loaded; success for a loaded one.
kel_result_t dns_ztimpl_loadnew(dns_zone_t *zone);
// Writes a loaded dynamic zone out when it changed (dns_zone_flush);
// static and unloaded zones need nothing.
kel_result_t dns_ztimpl_flushzone(dns_zone_t *zone);
// Freeze: refuse updates and write a dynamic zone out; thaw: read the
// file again and accept updates.  Static zones are left alone.
kel_result_t dns_ztimpl_freezezone(dns_zone_t *zone, bool freeze);
// Dial-up maintenance of one zone (dns_zone_dialup).
void dns_ztimpl_dialup(dns_zone_t *zone);
