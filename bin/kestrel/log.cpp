// The daemon's logging context: its categories and modules, the default
// channels that hold until a configuration is applied, and shutdown.
#include <kestrel/log.h>

#include <dns/log.h>
#include <kel/result.h>
#include <kelcfg/log.h>

namespace {

// Registered without a count, so the null name must stay last; the same goes for the modules
// below.
kel_logcategory_t categories[] = {
    {"", 0},         {"client", 0},    {"network", 0},         {"update", 0},
    {"queries", 0},  {"unmatched", 0}, {"update-security", 0}, {"query-errors", 0},
    {nullptr, 0},
};

kel_logmodule_t modules[] = {
    {"main", 0},     {"client", 0},   {"server", 0},  {"query", 0},
    {"interfacemgr", 0}, {"update", 0}, {"xfer-in", 0}, {"xfer-out", 0},
    {"notify", 0},   {"control", 0},  {"pebbled", 0}, {nullptr, 0},
};

}  // namespace

// Creates the context, registers the names, points the libraries at it, and then sets up channels
// before the category that routes to them. `safe` selects the channels that create no file.
kel_result_t ns_log_init(bool safe) {
  ns_g_categories = categories;
  ns_g_modules = modules;

  kel_logconfig_t *lcfg = nullptr;
  kel_result_t result = kel_log_create(ns_g_mctx, &ns_g_lctx, &lcfg);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  kel_log_registercategories(ns_g_lctx, ns_g_categories);
  kel_log_registermodules(ns_g_lctx, ns_g_modules);
  kel_log_setcontext(ns_g_lctx);
  dns_log_init(ns_g_lctx);
  dns_log_setcontext(ns_g_lctx);
  cfg_log_init(ns_g_lctx);

  result = safe ? ns_log_setsafechannels(lcfg) : ns_log_setdefaultchannels(lcfg);
  if (result == KEL_R_SUCCESS) {
    result = ns_log_setdefaultcategory(lcfg);
  }
  if (result != KEL_R_SUCCESS) {
    // Undoes everything: the libraries must not keep a pointer to the destroyed context.
    kel_log_destroy(&ns_g_lctx);
    kel_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    return result;
  }
  return KEL_R_SUCCESS;
}

// Defines "default_debug" as the file kestrel.run, never rolled and without a size limit, and
// takes over the global debug level. ns_log_configure calls it too, for each new configuration.
kel_result_t ns_log_setdefaultchannels(kel_logconfig_t *lcfg) {
  // With -g the library's own default_debug (standard error) stays.
  if (!ns_g_logstderr) {
    kel_logdestination_t dest{};
    dest.file.stream = nullptr;
    dest.file.name = "kestrel.run";
    dest.file.versions = KEL_LOG_ROLLNEVER;
    dest.file.maximum_size = 0;
    kel_result_t result = kel_log_createchannel(lcfg, "default_debug", KEL_LOG_TOFILE,
                                                KEL_LOG_DYNAMIC, &dest,
                                                KEL_LOG_PRINTTIME | KEL_LOG_DEBUGONLY);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
  }
  kel_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel.load());
  return KEL_R_SUCCESS;
}

kel_result_t ns_log_setsafechannels(kel_logconfig_t *lcfg) {
  if (!ns_g_logstderr) {
    // Until we run as the configured user, no file is created.
    kel_result_t result =
        kel_log_createchannel(lcfg, "default_debug", KEL_LOG_TONULL, KEL_LOG_DYNAMIC,
                              nullptr, 0);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
    // The channel discards its output here, so debug messages are kept off whatever level was
    // asked for. With -g they go to standard error and the level applies.
    kel_log_setdebuglevel(ns_g_lctx, 0);
  } else {
    kel_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel.load());
  }
  return KEL_R_SUCCESS;
}

// Sends the default category to "default_debug" and, unless -g or the no-syslog setting rules it
// out, to syslog as well. The channels must already be set up in `lcfg`.
kel_result_t ns_log_setdefaultcategory(kel_logconfig_t *lcfg) {
  kel_result_t result;
  if (!ns_g_logstderr && !ns_g_nosyslog) {
    result = kel_log_usechannel(lcfg, "default_syslog", KEL_LOGCATEGORY_DEFAULT, nullptr);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
  }
  return kel_log_usechannel(lcfg, "default_debug", KEL_LOGCATEGORY_DEFAULT, nullptr);
}

// Unmatched messages are dropped unless the configuration routes them.
kel_result_t ns_log_setunmatchedcategory(kel_logconfig_t *lcfg) {
  return kel_log_usechannel(lcfg, "null", NS_LOGCATEGORY_UNMATCHED, nullptr);
}

// The context cannot be logged to after this; ns_log_init would have to build a new one.
void ns_log_shutdown() {
  kel_log_destroy(&ns_g_lctx);
  kel_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}
