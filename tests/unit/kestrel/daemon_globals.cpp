// The process-wide settings the daemon's main module defines, for the
// modules the unit tests link without it.  Tests set what they need.
#include <kestrel/globals.h>
#include <kestrel/server.h>

#include <vector>

#include <kel/sockaddr.h>

kel_mem_t *ns_g_mctx = nullptr;
kel_taskmgr_t *ns_g_taskmgr = nullptr;
kel_timermgr_t *ns_g_timermgr = nullptr;
// No dispatch manager: views get no resolver.
__attribute__((weak)) dns_dispatchmgr_t *ns_g_dispatchmgr = nullptr;
kel_logmodule_t *ns_g_modules = nullptr;
kel_logcategory_t *ns_g_categories = nullptr;
ns_server *ns_g_server = nullptr;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
bool ns_g_noaa = false;
bool ns_g_nonearest = false;
const char *ns_g_version = nullptr;
bool pebbled_g_useresolvconf = false;

// Reserved dispatches asked for by zone configuration, in order.
std::vector<kel_sockaddr_t> reserved_dispatch_requests;

void ns_add_reserved_dispatch(ns_server_t *server, const kel_sockaddr_t *addr) {
  (void)server;
  reserved_dispatch_requests.push_back(*addr);
}
