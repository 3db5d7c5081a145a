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

// While a sink is set on a thread, every message the library writes on
// that thread (parser errors and warnings, cfg_obj_log) is also handed to
// it as "file:line: message", with its level: a caller that must answer
// with the reasons of a failed parse or check (a control command) keeps
// them.  Logging goes on as before.  A null sink ends it.
using cfg_logsink_t = void (*)(void *arg, int level, const char *text);
void cfg_log_setsink(cfg_logsink_t sink, void *arg);
