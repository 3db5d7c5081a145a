// External databases of views: the registry of database-zone drivers and
// the instances that views hold.
#include <dns/dlz.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>

#include "../sdb/ondemand.h"
#include "sdlz_p.h"

namespace {

// Drivers register at start-up and leave at the end; views look them up
// while they are configured.
struct Registry {
  std::mutex lock;
  std::vector<dns_sdlzimplementation_t *> drivers;
};
// The function-local static is built on first use, so a driver that registers from another file's
// static initialiser still finds a constructed lock and list.
Registry &registry() {
  static Registry r;
  return r;
}

// The caller must hold the registry lock, since the list could otherwise change during the walk.
// Names compare exactly, case included, and dns_sdlzregister refuses duplicates, so at most one
// entry matches.
dns_sdlzimplementation_t *finddriver(const char *name) {
  for (dns_sdlzimplementation_t *imp : registry().drivers) {
    if (imp->name == name) return imp;
  }
  return nullptr;
}

}  // namespace

namespace dns_sdlz {

void logerror(const char *fmt, ...) {
  // Without a log context there is nowhere to write, and the message is dropped.
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  kel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, KEL_LOG_ERROR, fmt, ap);
  va_end(ap);
}

std::string nametext(const dns_name_t *name, const dns_name_t *origin) {
  return dns_ondemand::nametext(name, origin);
}

void dlzdb_attach(dns_dlzdb_t *source, dns_dlzdb_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  // The caller already holds a reference, so the count cannot reach zero meanwhile and relaxed
  // order is enough. An attach is paired with one dns_dlzdestroy.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

}  // namespace dns_sdlz

kel_result_t dns_sdlzregister(const char *drivername, const dns_sdlzmethods_t *methods,
                              void *driverarg, unsigned int flags, kel_mem_t *mctx,
                              dns_sdlzimplementation_t **sdlzimp) {
  REQUIRE(drivername != nullptr && methods != nullptr && mctx != nullptr);
  REQUIRE(sdlzimp != nullptr && *sdlzimp == nullptr);
  // These three are called later without a null test; the other methods are optional and tested
  // where they are used.
  REQUIRE(methods->create != nullptr && methods->findzone != nullptr &&
          methods->lookup != nullptr);
  Registry &reg = registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  // Search and insertion happen under one hold of the lock, so two threads registering the same
  // name cannot both succeed.
  if (finddriver(drivername) != nullptr) return KEL_R_EXISTS;
  auto *imp = new dns_sdlzimplementation;
  imp->name = drivername;
  // The method table is copied, so the caller's struct may go away afterwards; driverarg is kept
  // as a bare pointer and must stay valid as long as the driver is in use.
  imp->methods = *methods;
  imp->driverarg = driverarg;
  imp->flags = flags;
  kel_mem_attach(mctx, &imp->mctx);
  reg.drivers.push_back(imp);
  *sdlzimp = imp;
  return KEL_R_SUCCESS;
}

// Instances keep a plain pointer to their driver and no count on it, so they must be destroyed
// before it is unregistered.
void dns_sdlzunregister(dns_sdlzimplementation_t **sdlzimp) {
  REQUIRE(sdlzimp != nullptr && *sdlzimp != nullptr);
  dns_sdlzimplementation_t *imp = *sdlzimp;
  *sdlzimp = nullptr;
  {
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    std::erase(reg.drivers, imp);
  }
  // Saved first, because deleting the driver also ends the field that holds its context.
  kel_mem_t *mctx = imp->mctx;
  delete imp;
  kel_mem_detach(&mctx);
}

kel_result_t dns_dlzcreate(kel_mem_t *mctx, const char *dlzname, const char *drivername,
                           unsigned int argc, char *argv[], dns_dlzdb_t **dbp) {
  REQUIRE(mctx != nullptr && dlzname != nullptr && drivername != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_sdlzimplementation_t *imp;
  {
    Registry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // The registry lock covers just the search; the driver's create method runs after its release,
    // so a slow driver does not hold up other lookups.
    imp = finddriver(drivername);
  }
  if (imp == nullptr) {
    dns_sdlz::logerror("unregistered DLZ driver '%s'", drivername);
    return KEL_R_NOTFOUND;
  }
  auto *db = new dns_dlzdb;
  db->dlzname = dlzname;
  db->imp = imp;
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(imp);
    r = imp->methods.create(dlzname, argc, argv, imp->driverarg, &db->dbdata);
  }
  // After a failed create the driver's destroy method is not called, so create has to clean up
  // after itself. The memory context is attached further down, which is why a plain delete is
  // enough here.
  if (r != KEL_R_SUCCESS) {
    delete db;
    return r;
  }
  kel_mem_attach(mctx, &db->mctx);
  *dbp = db;
  return KEL_R_SUCCESS;
}

void dns_dlzdestroy(dns_dlzdb_t **dbp) {
  REQUIRE(dbp != nullptr && *dbp != nullptr);
  dns_dlzdb_t *db = *dbp;
  *dbp = nullptr;
  // Only the holder that drops the last reference goes on. Acquire-release order makes the other
  // holders' earlier writes visible before the teardown.
  if (db->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (db->imp->methods.destroy != nullptr) {
    dns_sdlz::DriverCall call(db->imp);
    db->imp->methods.destroy(db->imp->driverarg, db->dbdata);
  }
  kel_mem_t *mctx = db->mctx;
  delete db;
  kel_mem_detach(&mctx);
}

// Splits s in place: the argv entries point into s, which must therefore outlive the array, and s
// may be changed even on failure. A group in braces may contain blanks: "one {a b} c" gives the
// three entries "one", "a b" and "c". An empty or blank string gives a count of zero.
kel_result_t dns_dlzstrtoargv(kel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp) {
  REQUIRE(mctx != nullptr && s != nullptr && argcp != nullptr && argvp != nullptr);
  std::vector<char *> words;
  char *p = s;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') *p++ = '\0';
    if (*p == '\0') break;
    if (*p == '{') {
      // The first closing brace ends the group, so groups do not nest. A brace in the middle of an
      // unbraced word is ordinary text.
      char *end = std::strchr(p + 1, '}');
      if (end == nullptr) return DNS_R_SYNTAX;
      words.push_back(p + 1);
      *end = '\0';
      p = end + 1;
      continue;
    }
    // The word has no terminator yet; the blank skipping at the top of the next round overwrites
    // the blank after it with a null.
    words.push_back(p);
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
  }
  // One slot more than there are words, for the closing null pointer.
  auto **argv = static_cast<char **>(kel_mem_get(mctx, (words.size() + 1) * sizeof(char *)));
  if (argv == nullptr) return KEL_R_NOMEMORY;
  for (std::size_t i = 0; i < words.size(); i++) argv[i] = words[i];
  argv[words.size()] = nullptr;
  *argcp = static_cast<unsigned int>(words.size());
  *argvp = argv;
  return KEL_R_SUCCESS;
}

kel_result_t dns_dlzconfigure(dns_view_t *view, dns_dlzconfigure_callback_t callback) {
  REQUIRE(view != nullptr);
  dns_dlzdb_t *db = view->dlzdatabase;
  if (db == nullptr) return KEL_R_SUCCESS;
  // Stored before the driver runs, because its configure method may call dns_dlz_writeablezone,
  // which refuses to work without the callback.
  db->configure_callback = callback;
  if (db->imp->methods.configure == nullptr) return KEL_R_SUCCESS;
  dns_sdlz::DriverCall call(db->imp);
  return db->imp->methods.configure(view, db->imp->driverarg, db->dbdata);
}

namespace {

// Whether the driver serves the zone `name`: KEL_R_NOTFOUND when not,
// another failure logged.
kel_result_t driver_findzone(dns_dlzdb_t *db, const dns_name_t *name) {
  std::string text = dns_sdlz::nametext(name, nullptr);
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(db->imp);
    r = db->imp->methods.findzone(db->imp->driverarg, db->dbdata, text.c_str());
  }
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) {
    dns_sdlz::logerror("DLZ '%s': findzone of '%s' failed: %s", db->dlzname.c_str(),
                       text.c_str(), kel_result_totext(r));
  }
  return r;
}

}  // namespace

kel_result_t dns_dlzfindzone(dns_view_t *view, const dns_name_t *name, unsigned int minlabels,
                             dns_db_t **dbp) {
  REQUIRE(view != nullptr && name != nullptr && dbp != nullptr && *dbp == nullptr);
  dns_dlzdb_t *db = view->dlzdatabase;
  if (db == nullptr) return KEL_R_NOTFOUND;
  // The closest enclosing zone first; never the root.
  for (unsigned int labels = dns_name_countlabels(name); labels > minlabels && labels > 1;
       labels--) {
    dns_name_t zone;
    dns_name_init(&zone, nullptr);
    dns_name_getlabelsequence(name, dns_name_countlabels(name) - labels, labels, &zone);
    kel_result_t r = driver_findzone(db, &zone);
    if (r == KEL_R_NOTFOUND) continue;
    // A driver failure ends the search: going on to a shorter name could answer from a parent zone
    // although the closer one may exist.
    if (r != KEL_R_SUCCESS) return r;
    return dns_sdlz::zonedb_create(db, view->rdclass, &zone, true, dbp);
  }
  return KEL_R_NOTFOUND;
}

kel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name,
                                 const kel_sockaddr_t *clientaddr, dns_db_t **dbp) {
  REQUIRE(view != nullptr && name != nullptr && clientaddr != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_dlzdb_t *db = view->dlzdatabase;
  if (db == nullptr) return KEL_R_NOTFOUND;
  kel_result_t r = driver_findzone(db, name);
  // A failed query, already logged by driver_findzone, counts like a zone that is not served.
  if (r != KEL_R_SUCCESS) return KEL_R_NOTFOUND;
  // The zone is known to exist by now, so a driver without a transfer check means refusal, not
  // absence.
  if (db->imp->methods.allowzonexfr == nullptr) return KEL_R_NOPERM;
  kel_netaddr_t na;
  char client[128];
  if (kel_netaddr_fromsockaddr(&na, clientaddr) != KEL_R_SUCCESS) return KEL_R_NOPERM;
  kel_netaddr_format(&na, client, sizeof(client));
  std::string zone = dns_sdlz::nametext(name, nullptr);
  {
    dns_sdlz::DriverCall call(db->imp);
    r = db->imp->methods.allowzonexfr(db->imp->driverarg, db->dbdata, zone.c_str(), client);
  }
  if (r == KEL_R_NOTFOUND) return KEL_R_NOTFOUND;
  if (r != KEL_R_SUCCESS) return KEL_R_NOPERM;
  dns_db_t *zonedb = nullptr;
  // This database is a stepping stone to the snapshot, which asks for the whole zone at once and
  // would gain nothing from remembered lookups.
  r = dns_sdlz::zonedb_create(db, view->rdclass, name, false, &zonedb);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_sdlz::zonedb_snapshot(zonedb, dbp);
  dns_db_detach(&zonedb);
  return r;
}

kel_result_t dns_sdlz_setdb(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass,
                            const dns_name_t *name, dns_db_t **dbp) {
  REQUIRE(dlzdb != nullptr && name != nullptr && dbp != nullptr && *dbp == nullptr);
  // Not tied to one request, so it remembers no answers and its lookups reach the driver anew.
  return dns_sdlz::zonedb_create(dlzdb, rdclass, name, false, dbp);
}

kel_result_t dns_dlz_writeablezone(dns_view_t *view, const char *zone_name) {
  REQUIRE(view != nullptr && zone_name != nullptr);
  dns_dlzdb_t *db = view->dlzdatabase;
  if (db == nullptr || db->configure_callback == nullptr) {
    dns_sdlz::logerror("writeable_zone '%s' outside the configuration of its view", zone_name);
    return KEL_R_FAILURE;
  }
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  kel_result_t r = dns_name_fromstring(origin, zone_name, 0, nullptr);
  if (r != KEL_R_SUCCESS) {
    dns_sdlz::logerror("DLZ '%s': writeable zone '%s': %s", db->dlzname.c_str(), zone_name,
                       kel_result_totext(r));
    return r;
  }
  dns_zone_t *zone = nullptr;
  r = dns_zone_create(&zone, view->mctx);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_zone_setorigin(zone, origin);
  if (r == KEL_R_SUCCESS) {
    dns_zone_setclass(zone, view->rdclass);
    dns_zone_settype(zone, dns_zone_dlz);
    dns_zone_setview(zone, view);
    // Origin, class, type and view are set by now, so the view and then the callback receive a
    // zone with its identity complete.
    r = dns_view_addzone(view, zone);
  }
  if (r == KEL_R_SUCCESS) r = db->configure_callback(view, zone);
  if (r != KEL_R_SUCCESS) {
    dns_sdlz::logerror("DLZ '%s': writeable zone '%s' failed: %s", db->dlzname.c_str(),
                       zone_name, kel_result_totext(r));
  }
  // Gives up the reference from dns_zone_create, on success and failure alike.
  dns_zone_detach(&zone);
  return r;
}
