// A view's external database: the `dlz` statement's database text, split
// into words, names the driver (its first word) and the driver's
// arguments.  Only the configuration reaches them.
#include <kestrel/dlzconf.h>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/ssu.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

namespace {

// A view's own options are final: if vconfig is given and has no dlz statement, the result is null
// and the top-level statement is not tried.
const cfg_obj_t *dlz_statement(const cfg_obj_t *config, const cfg_obj_t *vconfig) {
  const cfg_obj_t *obj = nullptr;
  if (vconfig != nullptr) {
    const cfg_obj_t *voptions = cfg_tuple_get(vconfig, "options");
    if (voptions != nullptr) (void)cfg_map_get(voptions, "dlz", &obj);
    return obj;
  }
  if (config != nullptr) (void)cfg_map_get(config, "dlz", &obj);
  return obj;
}

}  // namespace

// Creates the database and then configures it. A missing statement, or one without database text,
// is a success that leaves view->dlzdatabase alone.
kel_result_t configure_dlz(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                           kel_mem_t *mctx) {
  const cfg_obj_t *dlz = dlz_statement(config, vconfig);
  if (dlz == nullptr) return KEL_R_SUCCESS;
  const cfg_obj_t *database = nullptr;
  if (cfg_map_get(dlz, "database", &database) != KEL_R_SUCCESS || database == nullptr)
    return KEL_R_SUCCESS;
  const char *name = cfg_obj_asstring(cfg_map_getname(dlz));
  // A private copy: dns_dlzstrtoargv() takes a writable string, and the configuration's own text
  // must stay as it is.
  char *text = kel_mem_strdup(mctx, cfg_obj_asstring(database));
  if (text == nullptr) return KEL_R_NOMEMORY;
  unsigned int argc = 0;
  char **argv = nullptr;
  kel_result_t result = dns_dlzstrtoargv(mctx, text, &argc, &argv);
  if (result == KEL_R_SUCCESS) {
    // Has to come before argv[0] is used as the driver's name. This case logs its own message and
    // then the general one below.
    if (argc == 0) {
      cfg_obj_log(dlz, ns_g_lctx, KEL_LOG_ERROR, "dlz '%s': empty database text", name);
      result = KEL_R_FAILURE;
    } else {
      // The driver's name stays in the list as well, which is why the dlopen driver looks for its
      // path in argv[1].
      result = dns_dlzcreate(mctx, name, argv[0], argc, argv, &view->dlzdatabase);
    }
    kel_mem_put(mctx, argv, (argc + 1) * sizeof(char *));
  }
  // Freed only after dns_dlzcreate(), as the words in argv may lie inside this text.
  kel_mem_free(mctx, text);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(dlz, ns_g_lctx, KEL_LOG_ERROR, "dlz '%s': %s", name, kel_result_totext(result));
    return result;
  }
  // Comes last because dlzconfigure_callback() reads view->dlzdatabase.
  return dns_dlzconfigure(view, dlzconfigure_callback);
}

// Puts one writeable zone under the server's zone manager first, and then ties it to the view's
// external database.
kel_result_t dlzconfigure_callback(dns_view_t *view, dns_zone_t *zone) {
  kel_result_t result = dns_zonemgr_managezone(ns_g_server->zone_manager, zone);
  if (result != KEL_R_SUCCESS) return result;
  // What happens to it counts with every other zone's.
  if (ns_g_server->zone_stats != nullptr)
    dns_zone_setstats(zone, dns_stats_getcounters(ns_g_server->zone_stats));
  return ns_zone_configure_writeable_dlz(view->dlzdatabase, zone, view->rdclass,
                                         dns_zone_getorigin(zone));
}

kel_result_t ns_zone_configure_writeable_dlz(dns_dlzdb_t *dlzdatabase, dns_zone_t *zone,
                                             dns_rdataclass_t rdclass, const dns_name_t *name) {
  dns_zone_settype(zone, dns_zone_dlz);
  dns_db_t *db = nullptr;
  kel_result_t result = dns_sdlz_setdb(dlzdatabase, rdclass, name, &db);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_zone_setdb(zone, db);
  // The module decides who may update its zone.
  dns_ssutable_t *table = nullptr;
  if (result == KEL_R_SUCCESS)
    result = dns_ssutable_createdlz(dns_zone_getmctx(zone), &table, db);
  if (result == KEL_R_SUCCESS) {
    dns_zone_setssutable(zone, table);
    dns_ssutable_detach(&table);
  }
  // Drops this function's own reference on success and failure alike; table is only set, and so
  // only detached, on success.
  dns_db_detach(&db);
  return result;
}
