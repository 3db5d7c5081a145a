// The daemon's log categories and modules and the logging context's
// set-up: the default and safe channels, the default routes, shutdown.
#pragma once

#include <kel/log.h>
#include <kel/types.h>
#include <kestrel/globals.h>

// Category numbers follow registration order; entry 0 has an empty name.
#define NS_LOGCATEGORY_CLIENT (&ns_g_categories[1])
#define NS_LOGCATEGORY_NETWORK (&ns_g_categories[2])
#define NS_LOGCATEGORY_UPDATE (&ns_g_categories[3])
#define NS_LOGCATEGORY_QUERIES (&ns_g_categories[4])
#define NS_LOGCATEGORY_UNMATCHED (&ns_g_categories[5])
#define NS_LOGCATEGORY_UPDATE_SECURITY (&ns_g_categories[6])
#define NS_LOGCATEGORY_QUERY_ERRORS (&ns_g_categories[7])

// The base library's categories under the daemon's names.
#define NS_LOGCATEGORY_GENERAL KEL_LOGCATEGORY_GENERAL

#define NS_LOGMODULE_MAIN (&ns_g_modules[0])
#define NS_LOGMODULE_CLIENT (&ns_g_modules[1])
#define NS_LOGMODULE_SERVER (&ns_g_modules[2])
#define NS_LOGMODULE_QUERY (&ns_g_modules[3])
#define NS_LOGMODULE_INTERFACEMGR (&ns_g_modules[4])
#define NS_LOGMODULE_UPDATE (&ns_g_modules[5])
#define NS_LOGMODULE_XFER_IN (&ns_g_modules[6])
#define NS_LOGMODULE_XFER_OUT (&ns_g_modules[7])
#define NS_LOGMODULE_NOTIFY (&ns_g_modules[8])
#define NS_LOGMODULE_CONTROL (&ns_g_modules[9])
#define NS_LOGMODULE_PEBBLED (&ns_g_modules[10])

// One line in category "general", module "server"; nothing before the
// logging context and the daemon's modules exist.
void ns_log_server(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Creates ns_g_lctx and connects the libraries to it; safe: the debug
// channel is a null channel until the first configuration load (-u).
kel_result_t ns_log_init(bool safe);

kel_result_t ns_log_setdefaultchannels(kel_logconfig_t *lcfg);
kel_result_t ns_log_setsafechannels(kel_logconfig_t *lcfg);
kel_result_t ns_log_setdefaultcategory(kel_logconfig_t *lcfg);
kel_result_t ns_log_setunmatchedcategory(kel_logconfig_t *lcfg);

void ns_log_shutdown();
