// The "dlopen" driver: loads a module named by a `dlz` statement, checks
// its interface version, resolves its entry points and forwards every
// call of the database-zone framework to it, under the instance's lock
// unless the module says it is thread-safe.
#include <kestrel/dlz_dlopen_driver.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include <kel/log.h>
#include <kel/result.h>
#include <kel/error.h>

#include <dns/dlz.h>
#include <dns/log.h>
#include <dns/sdlz.h>

namespace {

// Matched exactly by dlopen_dlz_create(): a module that reports 1 or 3 is unloaded again, so there
// is no range of accepted versions.
constexpr int kInterfaceVersion = 2;
// A bit in the flags word that dlz_version() fills in. ModuleCall tests this bit alone, so other
// bits leave the locking unchanged.
constexpr unsigned int kModuleThreadSafe = 0x1;

using version_fn = int (*)(unsigned int *flags);
using create_fn = kel_result_t (*)(const char *dlzname, unsigned int argc, char *argv[],
                                   void **dbdata, ...);
using findzonedb_fn = kel_result_t (*)(void *dbdata, const char *name);
using lookup_fn = kel_result_t (*)(const char *zone, const char *name, void *dbdata,
                                   dns_sdlzlookup_t *lookup, dns_clientinfomethods_t *methods,
                                   dns_clientinfo_t *clientinfo);
using authority_fn = kel_result_t (*)(const char *zone, void *dbdata, dns_sdlzlookup_t *lookup);
using allnodes_fn = kel_result_t (*)(const char *zone, void *dbdata,
                                     dns_sdlzallnodes_t *allnodes);
using allowzonexfr_fn = kel_result_t (*)(void *dbdata, const char *name, const char *client);
using newversion_fn = kel_result_t (*)(const char *zone, void *dbdata, void **versionp);
using closeversion_fn = void (*)(const char *zone, bool commit, void *dbdata, void **versionp);
using commitversion_fn = kel_result_t (*)(const char *zone, void *dbdata, void **versionp);
using configure_fn = kel_result_t (*)(dns_view_t *view, void *dbdata);
using ssumatch_fn = bool (*)(const char *signer, const char *name, const char *tcpaddr,
                             const char *type, const char *key, std::uint32_t keydatalen,
                             unsigned char *keydata, void *dbdata);
using modrdataset_fn = kel_result_t (*)(const char *name, const char *rdatastr, void *dbdata,
                                        void *version);
using delrdataset_fn = kel_result_t (*)(const char *name, const char *type, void *dbdata,
                                        void *version);
using destroy_fn = void (*)(void *dbdata);

// One loaded module instance.
struct dlopen_data_t {
  // An own copy, because configure_dlz() releases the argument words once creation is over, while
  // messages still need the path.
  std::string dl_path;
  std::string dlzname;
  // Null until dlopen() succeeds; unload() closes it only when it is set.
  void *dl_handle = nullptr;
  // The module's own state, written by dlz_create() and passed back on each later call. What the
  // framework calls dbdata is this whole struct, so each wrapper swaps one for the other.
  void *dbdata = nullptr;
  // Zero until dlz_version() writes it, so a module that sets nothing is treated as needing the
  // lock.
  unsigned int flags = 0;
  // Not recursive: a thread that holds it and enters the module again would block on itself, which
  // is what in_configure prevents.
  std::mutex lock;
  int version = 0;
  // Raised only around dlz_configure(). Atomic because ModuleCall reads it before it holds the
  // lock.
  std::atomic<bool> in_configure{false};

  // Entry points, filled in by resolve(). The first four are required and so never null in a
  // running instance. The others may be null, and their wrappers check before they call.
  version_fn dlz_version = nullptr;
  create_fn dlz_create = nullptr;
  findzonedb_fn dlz_findzonedb = nullptr;
  lookup_fn dlz_lookup = nullptr;
  authority_fn dlz_authority = nullptr;
  allnodes_fn dlz_allnodes = nullptr;
  allowzonexfr_fn dlz_allowzonexfr = nullptr;
  newversion_fn dlz_newversion = nullptr;
  closeversion_fn dlz_closeversion = nullptr;
  commitversion_fn dlz_commitversion = nullptr;
  configure_fn dlz_configure = nullptr;
  ssumatch_fn dlz_ssumatch = nullptr;
  modrdataset_fn dlz_addrdataset = nullptr;
  modrdataset_fn dlz_subrdataset = nullptr;
  delrdataset_fn dlz_delrdataset = nullptr;
  destroy_fn dlz_destroy = nullptr;
};

// Registration handle, set through dns_sdlzregister() in dlz_dlopen_init() and given back in
// dlz_dlopen_clear().
dns_sdlzimplementation_t *dlz_dlopen = nullptr;

// The attribute has the compiler check the arguments against the format: fmt is parameter 2 and
// its values start at parameter 3.
void logmsg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logmsg(int level, const char *fmt, ...) {
  // Without a log context the message is dropped, so callers need no check of their own.
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  kel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, level, fmt, ap);
  va_end(ap);
}

// The "log" callback: modules write through the daemon's log.
void dlopen_log(int level, const char *fmt, ...) {
  // The level is tested first so that a message nobody will see costs no formatting. Returning
  // before va_start() means no va_end() is owed.
  if (dns_lctx == nullptr || !kel_log_wouldlog(dns_lctx, level)) return;
  va_list ap;
  va_start(ap, fmt);
  kel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, level, fmt, ap);
  va_end(ap);
}

// Reaches the module under the name "putrr" and adds one record to the lookup handle it was given.
// A null argument becomes a plain failure here and never gets to dns_sdlz_putrr().
kel_result_t putrr_cb(dns_sdlzlookup_t *lookup, const char *type, std::uint32_t ttl,
                      const char *data) {
  if (lookup == nullptr || type == nullptr || data == nullptr) return KEL_R_FAILURE;
  return dns_sdlz_putrr(lookup, type, ttl, data);
}

// The counterpart of putrr_cb() for listing a zone. Each record carries its own owner name, since
// the handle covers the whole zone and not one name.
kel_result_t putnamedrr_cb(dns_sdlzallnodes_t *allnodes, const char *name, const char *type,
                           std::uint32_t ttl, const char *data) {
  if (allnodes == nullptr || name == nullptr || type == nullptr || data == nullptr)
    return KEL_R_FAILURE;
  return dns_sdlz_putnamedrr(allnodes, name, type, ttl, data);
}

// The view that a module needs for this reaches it through dlz_configure(), so the call normally
// comes back on a thread that already holds the instance's lock.
kel_result_t writeablezone_cb(dns_view_t *view, const char *zone_name) {
  if (view == nullptr || zone_name == nullptr) return KEL_R_FAILURE;
  return dns_dlz_writeablezone(view, zone_name);
}

// Holds the instance's lock for one call, unless the module is
// thread-safe or the call comes back while the module configures.
class ModuleCall {
 public:
  // The choice is made once and kept in cd_, where null means that no lock was taken. The
  // destructor goes by cd_ alone, so a change of in_configure in between can neither leave the
  // mutex locked nor unlock it without cause.
  explicit ModuleCall(dlopen_data_t *cd)
      : cd_((cd->flags & kModuleThreadSafe) != 0 || cd->in_configure.load() ? nullptr : cd) {
    if (cd_ != nullptr) cd_->lock.lock();
  }
  ~ModuleCall() {
    if (cd_ != nullptr) cd_->lock.unlock();
  }
  // A copy would unlock the same mutex a second time.
  ModuleCall(const ModuleCall &) = delete;
  ModuleCall &operator=(const ModuleCall &) = delete;

 private:
  dlopen_data_t *cd_;
};

// Stores the symbol's address, or null when it is absent. Only an absent required symbol sets
// *missing, and nothing here resets it, so one flag can serve a whole run of calls.
template <typename T>
void resolve(dlopen_data_t *cd, const char *symbol, T *fnp, bool required, bool *missing) {
  *fnp = reinterpret_cast<T>(dlsym(cd->dl_handle, symbol));
  if (*fnp == nullptr && required) {
    logmsg(KEL_LOG_ERROR, "dlz_dlopen: library '%s' is missing required symbol '%s'",
           cd->dl_path.c_str(), symbol);
    *missing = true;
  }
}

// Shared by failed creations and dlopen_dlz_destroy(). It does not call dlz_destroy(), and
// afterwards neither cd nor a function pointer taken from the module may be used. No ModuleCall on
// cd may still be alive, as the mutex goes too.
void unload(dlopen_data_t *cd) {
  if (cd->dl_handle != nullptr) dlclose(cd->dl_handle);
  delete cd;
}

// Each step needs the one before it: open, resolve, check the version, create. Every failure after
// the allocation ends in unload(), and *dbdata is written only on success.
kel_result_t dlopen_dlz_create(const char *dlzname, unsigned int argc, char *argv[],
                               void *, void **dbdata) {
  // The first word is the driver's name and the second the library's path, so two words are the
  // minimum.
  if (argc < 2) {
    logmsg(KEL_LOG_ERROR, "dlz_dlopen driver for '%s' needs a path to the shared library",
           dlzname);
    return KEL_R_FAILURE;
  }
  auto *cd = new dlopen_data_t;
  cd->dl_path = argv[1];
  cd->dlzname = dlzname;

  // Local symbols: one module's internal calls cannot bind to the entry
  // points of another module loaded before it.
  cd->dl_handle = dlopen(cd->dl_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (cd->dl_handle == nullptr) {
    // Read at once, since a later call of the dl functions may replace the text. It can be null,
    // hence the fallback below.
    const char *err = dlerror();
    logmsg(KEL_LOG_ERROR, "dlz_dlopen failed to open library '%s' - %s", cd->dl_path.c_str(),
           err != nullptr ? err : "unknown error");
    logmsg(KEL_LOG_ERROR, "dlz_dlopen of '%s' failed", dlzname);
    unload(cd);
    return KEL_R_FAILURE;
  }

  bool missing = false;
  resolve(cd, "dlz_version", &cd->dlz_version, true, &missing);
  resolve(cd, "dlz_create", &cd->dlz_create, true, &missing);
  resolve(cd, "dlz_lookup", &cd->dlz_lookup, true, &missing);
  resolve(cd, "dlz_findzonedb", &cd->dlz_findzonedb, true, &missing);
  resolve(cd, "dlz_allowzonexfr", &cd->dlz_allowzonexfr, false, &missing);
  // A module that can permit transfers must also be able to list a zone. The test relies on
  // dlz_allowzonexfr having been resolved just before.
  resolve(cd, "dlz_allnodes", &cd->dlz_allnodes, cd->dlz_allowzonexfr != nullptr, &missing);
  resolve(cd, "dlz_authority", &cd->dlz_authority, false, &missing);
  resolve(cd, "dlz_newversion", &cd->dlz_newversion, false, &missing);
  // Likewise, a module that opens versions must be able to close them: dlopen_dlz_closeversion()
  // tests only dlz_newversion before it calls this one.
  resolve(cd, "dlz_closeversion", &cd->dlz_closeversion, cd->dlz_newversion != nullptr,
          &missing);
  resolve(cd, "dlz_commitversion", &cd->dlz_commitversion, false, &missing);
  resolve(cd, "dlz_configure", &cd->dlz_configure, false, &missing);
  resolve(cd, "dlz_ssumatch", &cd->dlz_ssumatch, false, &missing);
  resolve(cd, "dlz_addrdataset", &cd->dlz_addrdataset, false, &missing);
  resolve(cd, "dlz_subrdataset", &cd->dlz_subrdataset, false, &missing);
  resolve(cd, "dlz_delrdataset", &cd->dlz_delrdataset, false, &missing);
  resolve(cd, "dlz_destroy", &cd->dlz_destroy, false, &missing);
  // Tested after the whole run, so that the log names every absent symbol and not just the first.
  if (missing) {
    logmsg(KEL_LOG_ERROR, "dlz_dlopen of '%s' failed", dlzname);
    unload(cd);
    return KEL_R_FAILURE;
  }

  // Called without the lock, because only the flags written here tell whether one is needed. No
  // other thread knows of cd yet.
  cd->version = cd->dlz_version(&cd->flags);
  if (cd->version != kInterfaceVersion) {
    logmsg(KEL_LOG_ERROR, "dlz_dlopen: incorrect version %d should be %d in '%s'", cd->version,
           kInterfaceVersion, cd->dl_path.c_str());
    logmsg(KEL_LOG_ERROR, "dlz_dlopen of '%s' failed", dlzname);
    unload(cd);
    return KEL_R_FAILURE;
  }

  kel_result_t r;
  {
    // The inner scope releases the lock before a failure gets to unload(), which destroys the
    // mutex.
    ModuleCall call(cd);
    // The module sees the words from the path on: for "dlopen mod.so a b", argc is 4 here and 3
    // there, and its argv[0] is "mod.so". The callbacks follow as pairs of name and function. A
    // null pointer ends them, typed because a variadic call does not convert it to what the reader
    // expects.
    r = cd->dlz_create(dlzname, argc - 1, argv + 1, &cd->dbdata, "log", dlopen_log, "putrr",
                       putrr_cb, "putnamedrr", putnamedrr_cb, "writeable_zone",
                       writeablezone_cb, static_cast<const char *>(nullptr));
  }
  // dlz_destroy() is not called on this path, so a dlz_create() that fails has to release what it
  // made.
  if (r != KEL_R_SUCCESS) {
    logmsg(KEL_LOG_ERROR, "dlz_dlopen of '%s' failed", dlzname);
    unload(cd);
    return r;
  }
  *dbdata = cd;
  return KEL_R_SUCCESS;
}

// The lock is held for dlz_destroy() only and released before unload() deletes the mutex. A module
// without dlz_destroy is simply unloaded.
void dlopen_dlz_destroy(void *, void *dbdata) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_destroy != nullptr) {
    ModuleCall call(cd);
    cd->dlz_destroy(cd->dbdata);
  }
  unload(cd);
}

// Undoes the conversion to void * that dlopen_dlz_create() made when it stored cd in *dbdata.
dlopen_data_t *data_of(void *dbdata) { return static_cast<dlopen_data_t *>(dbdata); }

// Needs no null check, as creation fails without dlz_findzonedb. The same holds for dlz_lookup
// below.
kel_result_t dlopen_dlz_findzonedb(void *, void *dbdata, const char *name) {
  dlopen_data_t *cd = data_of(dbdata);
  ModuleCall call(cd);
  return cd->dlz_findzonedb(cd->dbdata, name);
}

// The return value carries only the status; the records themselves arrive through putrr_cb() on
// the lookup handle.
kel_result_t dlopen_dlz_lookup(const char *zone, const char *name, void *, void *dbdata,
                               dns_sdlzlookup_t *lookup, dns_clientinfomethods_t *methods,
                               dns_clientinfo_t *clientinfo) {
  dlopen_data_t *cd = data_of(dbdata);
  ModuleCall call(cd);
  return cd->dlz_lookup(zone, name, cd->dbdata, lookup, methods, clientinfo);
}

kel_result_t dlopen_dlz_authority(const char *zone, void *, void *dbdata,
                                  dns_sdlzlookup_t *lookup) {
  dlopen_data_t *cd = data_of(dbdata);
  // Tested without the lock, which is enough because the entry points do not change once the
  // instance is created.
  if (cd->dlz_authority == nullptr) return KEL_R_NOTIMPLEMENTED;
  ModuleCall call(cd);
  return cd->dlz_authority(zone, cd->dbdata, lookup);
}

kel_result_t dlopen_dlz_allnodes(const char *zone, void *, void *dbdata,
                                 dns_sdlzallnodes_t *allnodes) {
  dlopen_data_t *cd = data_of(dbdata);
  // The answer is a refusal, as in dlopen_dlz_allowzonexfr(), and not KEL_R_NOTIMPLEMENTED: a zone
  // that cannot be listed is not transferred.
  if (cd->dlz_allnodes == nullptr) return KEL_R_NOPERM;
  ModuleCall call(cd);
  return cd->dlz_allnodes(zone, cd->dbdata, allnodes);
}

kel_result_t dlopen_dlz_allowzonexfr(void *, void *dbdata, const char *name,
                                     const char *client) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_allowzonexfr == nullptr) return KEL_R_NOPERM;
  ModuleCall call(cd);
  return cd->dlz_allowzonexfr(cd->dbdata, name, client);
}

// The version that the module stores in *versionp is what the add, subtract and delete calls below
// receive, until dlopen_dlz_closeversion() ends it.
kel_result_t dlopen_dlz_newversion(const char *zone, void *, void *dbdata, void **versionp) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_newversion == nullptr) return KEL_R_NOTIMPLEMENTED;
  ModuleCall call(cd);
  return cd->dlz_newversion(zone, cd->dbdata, versionp);
}

// A module with dlz_commitversion says whether its commit held; one
// without it cannot, and its commit is taken as done.
kel_result_t dlopen_dlz_closeversion(const char *zone, bool commit, void *, void *dbdata,
                                     void **versionp) {
  dlopen_data_t *cd = data_of(dbdata);
  // Without dlz_newversion the module never opened a version, so there is nothing to commit or
  // roll back.
  if (cd->dlz_newversion == nullptr) {
    *versionp = nullptr;
    return KEL_R_SUCCESS;
  }
  ModuleCall call(cd);
  // On this path dlz_commitversion takes the place of dlz_closeversion, which is not called as
  // well. A rollback goes to dlz_closeversion even when both exist.
  if (commit && cd->dlz_commitversion != nullptr)
    return cd->dlz_commitversion(zone, cd->dbdata, versionp);
  cd->dlz_closeversion(zone, commit, cd->dbdata, versionp);
  return KEL_R_SUCCESS;
}

kel_result_t dlopen_dlz_configure(dns_view_t *view, void *, void *dbdata) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_configure == nullptr) return KEL_R_SUCCESS;
  // Built before in_configure is raised, so this outer call does lock for a module that needs it.
  // Nested calls then find the flag set and skip a lock that their own thread already holds.
  ModuleCall call(cd);
  // The module's writeable zones are set up from inside this call, on
  // this thread, and may reach the module again.
  cd->in_configure = true;
  kel_result_t r = cd->dlz_configure(view, cd->dbdata);
  // Lowered while the outer lock is still held, since call is destroyed only on return.
  cd->in_configure = false;
  return r;
}

bool dlopen_dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr,
                         const char *type, const char *key, std::uint32_t keydatalen,
                         unsigned char *keydata, void *, void *dbdata) {
  dlopen_data_t *cd = data_of(dbdata);
  // No dlz_ssumatch means no match, so a module that has no say on updates grants none.
  if (cd->dlz_ssumatch == nullptr) return false;
  ModuleCall call(cd);
  return cd->dlz_ssumatch(signer, name, tcpaddr, type, key, keydatalen, keydata, cd->dbdata);
}

kel_result_t dlopen_dlz_addrdataset(const char *name, const char *rdatastr, void *,
                                    void *dbdata, void *version) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_addrdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  ModuleCall call(cd);
  return cd->dlz_addrdataset(name, rdatastr, cd->dbdata, version);
}

kel_result_t dlopen_dlz_subrdataset(const char *name, const char *rdatastr, void *,
                                    void *dbdata, void *version) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_subrdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  ModuleCall call(cd);
  return cd->dlz_subrdataset(name, rdatastr, cd->dbdata, version);
}

// Takes a type where dlz_subrdataset takes a record's text, so it names no single record.
kel_result_t dlopen_dlz_delrdataset(const char *name, const char *type, void *, void *dbdata,
                                    void *version) {
  dlopen_data_t *cd = data_of(dbdata);
  if (cd->dlz_delrdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  ModuleCall call(cd);
  return cd->dlz_delrdataset(name, type, cd->dbdata, version);
}

// The order must follow the members of dns_sdlzmethods_t. The compiler would not notice the add
// and subtract wrappers being swapped, as their signatures are the same.
const dns_sdlzmethods_t dlz_dlopen_methods = {
    dlopen_dlz_create,       dlopen_dlz_destroy,      dlopen_dlz_findzonedb,
    dlopen_dlz_lookup,       dlopen_dlz_authority,    dlopen_dlz_allnodes,
    dlopen_dlz_allowzonexfr, dlopen_dlz_newversion,   dlopen_dlz_closeversion,
    dlopen_dlz_configure,    dlopen_dlz_ssumatch,     dlopen_dlz_addrdataset,
    dlopen_dlz_subrdataset,  dlopen_dlz_delrdataset,
};

}  // namespace

kel_result_t dlz_dlopen_init(kel_mem_t *mctx) {
  logmsg(KEL_LOG_DEBUG(2), "Registering DLZ_dlopen driver");
  // The driver locks for itself, per module, so the framework does not.
  kel_result_t r = dns_sdlzregister("dlopen", &dlz_dlopen_methods, nullptr,
                                    DNS_SDLZFLAG_THREADSAFE | DNS_SDLZFLAG_RELATIVEOWNER, mctx,
                                    &dlz_dlopen);
  if (r != KEL_R_SUCCESS) {
    // The real cause goes to the log only; the caller gets KEL_R_UNEXPECTED for any failure.
    UNEXPECTED_ERROR("dns_sdlzregister() failed: %s", kel_result_totext(r));
    return KEL_R_UNEXPECTED;
  }
  return KEL_R_SUCCESS;
}

void dlz_dlopen_clear() {
  logmsg(KEL_LOG_DEBUG(2), "Unregistering DLZ_dlopen driver");
  // The null test lets this run when nothing was registered.
  if (dlz_dlopen != nullptr) dns_sdlzunregister(&dlz_dlopen);
}
