// The response-policy zones of a view from its `response-policy` statement.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

// The statement's own settings and every listed zone, in order; a refusal
// is logged against the statement and ends the view's configuration.
kel_result_t configure_rpz_statement(dns_view_t *view, const cfg_obj_t *statement);
// One entry of the zone list, with the statement's defaults.
kel_result_t configure_rpz(dns_view_t *view, const cfg_obj_t *element, bool recursive_only_def,
                           std::uint32_t ttl_def);
// Marks the entry of origin defined; false when origin is no policy zone.
bool rpz_define_zone(dns_view_t *view, const dns_name_t *origin);
// Every entry must be served by a zone of the view: KEL_R_NOTFOUND when
// one is not (logged against the statement).
kel_result_t rpz_check_defined(dns_view_t *view, const cfg_obj_t *statement);
