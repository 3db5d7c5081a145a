// The configuration's logging statement turned into a logging
// configuration.
#pragma once

#include <kel/types.h>
#include <kelcfg/cfg.h>

// Applies the statement to lcfg; lcfg NULL only checks it (with -g).
kel_result_t ns_log_configure(kel_logconfig_t *lcfg, const cfg_obj_t *logstmt);
