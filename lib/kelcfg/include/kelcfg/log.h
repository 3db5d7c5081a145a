// Log categories and modules of the configuration library.
#pragma once

#include <kel/log.h>

extern kel_logcategory_t cfg_categories[];
extern kel_logmodule_t cfg_modules[];

#define CFG_LOGCATEGORY_CONFIG (&cfg_categories[0])
#define CFG_LOGMODULE_PARSER (&cfg_modules[0])
#define CFG_LOGMODULE_CONFIG (&cfg_modules[1])
#define CFG_LOGMODULE_ACL (&cfg_modules[2])

// Registers the categories and modules with the context (idempotent).
void cfg_log_init(kel_log_t *lctx);
