// The rate limiter of a view from its `rate-limit` statement.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>

// Every value out of bounds is logged against its option and refused with
// KEL_R_RANGE; the view then has no limiter.  `actx` compiles exempt-clients.
kel_result_t configure_rrl(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *map,
                           cfg_aclconfctx_t *actx);
