// The server core's log lines outside server.cpp: category "general",
// module "server".
#include <cstdarg>

#include <kel/log.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>

// Unit tests link the configuration modules without the daemon's globals:
// referenced weakly, and nothing is logged without them.
extern kel_logmodule_t *ns_g_modules __attribute__((weak));

void ns_log_server(int level, const char *format, ...) {
  if (ns_g_lctx == nullptr || &ns_g_modules == nullptr || ns_g_modules == nullptr) return;
  va_list args;
  va_start(args, format);
  kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, format, args);
  va_end(args);
}
