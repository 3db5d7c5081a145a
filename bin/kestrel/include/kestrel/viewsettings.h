// The settings of a view that shape its answers and transfers: UDP and
// key-size limits, recursion and answer flags, additional data, IXFR,
// NSID, AAAA filtering, DNSSEC on or off, preferred glue and root
// delegation-only.
#pragma once

#include <kel/result.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

// `maps`: the view's options, the options block and the built-in defaults
// (NULL-terminated).  Call after the match lists and before the ACLs
// that depend on recursion.
kel_result_t configure_view_settings(dns_view_t *view, const cfg_obj_t **maps);
