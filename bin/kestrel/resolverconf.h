// The view's resolver: query-source dispatches, the resolver itself and
// its settings, root hints.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

#include <kelcfg/cfg.h>

// After the view's cache and zones (a hint zone sets the hints first).
// need_hints: a configured view (not a built-in one), warned about when it
// has neither hints nor a root zone.
kel_result_t configure_resolver(dns_view_t *view, const cfg_obj_t **maps,
                                std::uint64_t max_cache_size, bool need_hints);
// Last of the view's settings.
void configure_clientsperquery(dns_view_t *view, const cfg_obj_t **maps);
