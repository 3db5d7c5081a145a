// The TSIG keys of a view: its static ring (the key statements and the
// server's session key) and its dynamic ring (keys made by TKEY), which
// the view of the same name and class in service hands on.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

kel_result_t configure_view_keys(dns_view_t *view, const cfg_obj_t *config,
                                 const cfg_obj_t *vconfig, kel_mem_t *mctx);
