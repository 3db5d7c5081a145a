// The database-zone framework's own objects, shared by its sources.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <dns/dlz.h>
#include <dns/sdlz.h>

struct dns_sdlzimplementation {
  std::string name;
  dns_sdlzmethods_t methods{};
  void *driverarg = nullptr;
  unsigned int flags = 0;
  kel_mem_t *mctx = nullptr;
  // Serialises the calls of a driver that is not thread-safe.  Recursive:
  // a driver configuring a view may be asked about its zones on the way.
  std::recursive_mutex lock;
};

struct dns_dlzdb {
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  std::string dlzname;
  dns_sdlzimplementation_t *imp = nullptr;
  void *dbdata = nullptr;
  dns_dlzconfigure_callback_t configure_callback = nullptr;
};

namespace dns_sdlz {

// Holds the driver's lock for one call, unless the driver is thread-safe.
class DriverCall {
 public:
  explicit DriverCall(dns_sdlzimplementation_t *imp)
      : imp_((imp->flags & DNS_SDLZFLAG_THREADSAFE) != 0 ? nullptr : imp) {
    if (imp_ != nullptr) imp_->lock.lock();
  }
  ~DriverCall() {
    if (imp_ != nullptr) imp_->lock.unlock();
  }
  DriverCall(const DriverCall &) = delete;
  DriverCall &operator=(const DriverCall &) = delete;

 private:
  dns_sdlzimplementation_t *imp_;
};

void dlzdb_attach(dns_dlzdb_t *source, dns_dlzdb_t **targetp);

// A database of the zone `origin` of the external database.  One made for
// a single request remembers the driver's answers for its life.
kel_result_t zonedb_create(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass, const dns_name_t *origin,
                           bool per_request, dns_db_t **dbp);
// A database holding the whole zone as its driver's all-nodes gives it.
kel_result_t zonedb_snapshot(dns_db_t *db, dns_db_t **snapshotp);

// A name as the driver wants it: absolute or relative to `origin` ("@"),
// without the final dot, in lower case.
std::string nametext(const dns_name_t *name, const dns_name_t *origin);

void logerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dns_sdlz
