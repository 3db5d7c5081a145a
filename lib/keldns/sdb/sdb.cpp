// Simple-database drivers: each zone of a driver's type gets an on-demand
// database whose source asks the driver for the apex records (authority)
// and the records of the looked-up name.
#include <dns/sdb.h>

#include <cstring>
#include <memory>
#include <string>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>

#include "ondemand.h"

// Lets a driver's callbacks act as the record source of zone databases. Registering stores a copy
// of the driver's method table and hands sdb_create to the database layer with that registration
// as its argument. For each zone, sdb_create builds a source that holds the zone's text name and
// the driver's per-zone data, and gives it to an on-demand database. A fetch then runs the
// driver's callbacks, which add records through the dns_sdb_put functions into the list carried by
// the lookup handle. Sources keep a plain pointer to the registration, so it must outlive every
// database made from it.
struct dns_sdbimplementation {
  std::string name;
  dns_sdbmethods_t methods{};
  void *driverdata = nullptr;
  unsigned int flags = 0;
  kel_mem_t *mctx = nullptr;
  dns_dbimplementation_t *dbimp = nullptr;
};

namespace {

class DriverSource final : public dns_ondemand::Source {
 public:
  DriverSource(dns_sdbimplementation_t *imp, kel_mem_t *mctx, dns_rdataclass_t rdclass)
      : imp_(imp), mctx_(mctx), rdclass_(rdclass) {
    dns_fixedname_init(&origin_);
  }
  ~DriverSource() override {
    // A failed init leaves created_ false, so destroy never runs for a zone whose create callback
    // refused it. Without a create callback, destroy still runs, with null per-zone data.
    if (created_ && imp_->methods.destroy != nullptr) {
      imp_->methods.destroy(zonetext_.c_str(), imp_->driverdata, &dbdata_);
    }
  }

  kel_result_t init(const dns_name_t *origin, unsigned int argc, char *argv[]) {
    kel_result_t r = dns_name_copy(origin, dns_fixedname_name(&origin_), nullptr);
    if (r != KEL_R_SUCCESS) return r;
    char buf[DNS_NAME_FORMATSIZE];
    kel_buffer_t b;
    // One byte is held back from the buffer. The text is not terminated, so the string below is
    // built from the used length.
    kel_buffer_init(&b, buf, sizeof(buf) - 1);
    r = dns_name_totext(origin, true, &b);
    if (r != KEL_R_SUCCESS) return r;
    zonetext_.assign(buf, kel_buffer_usedlength(&b));
    if (imp_->methods.create != nullptr) {
      r = imp_->methods.create(zonetext_.c_str(), static_cast<int>(argc), argv, imp_->driverdata,
                               &dbdata_);
      if (r != KEL_R_SUCCESS) return r;
    }
    created_ = true;
    return KEL_R_SUCCESS;
  }

  kel_result_t fetch(const dns_name_t *name, dns_clientinfomethods_t *methods,
                     dns_clientinfo_t *clientinfo, dns_ondemand::Records *out,
                     bool *found) override;

 private:
  void logfail(const char *what, kel_result_t r) const {
    if (dns_lctx == nullptr) return;
    kel_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DB, KEL_LOG_ERROR,
                  "sdb driver '%s', zone '%s': %s failed: %s", imp_->name.c_str(),
                  zonetext_.c_str(), what, kel_result_totext(r));
  }
  // With the relative-owner flag, "a.b.example.com" in zone "example.com" reaches the driver as
  // "a.b"; without it the driver gets the full name.
  std::string nametext(const dns_name_t *qname) {
    return dns_ondemand::nametext(
        qname, (imp_->flags & DNS_SDBFLAG_RELATIVEOWNER) != 0 ? origin() : nullptr);
  }
  const dns_name_t *origin() { return dns_fixedname_name(&origin_); }

  dns_sdbimplementation_t *imp_;
  kel_mem_t *mctx_;
  dns_rdataclass_t rdclass_;
  dns_fixedname_t origin_;
  std::string zonetext_;
  void *dbdata_ = nullptr;
  bool created_ = false;
};

kel_result_t DriverSource::fetch(const dns_name_t *name, dns_clientinfomethods_t *methods,
                                 dns_clientinfo_t *clientinfo, dns_ondemand::Records *out,
                                 bool *found) {
  const dns_sdbmethods_t &m = imp_->methods;
  // Names in record text that lack a final dot are completed with this origin: the zone with the
  // relative-rdata flag, otherwise the root.
  const dns_name_t *rdataorigin =
      (imp_->flags & DNS_SDBFLAG_RELATIVERDATA) != 0 ? origin() : dns_rootname;
  kel_result_t r;
  // Runs on every fetch, whatever name is asked, because the answer's zone needs its apex records.
  // They are owned by the origin, not by the looked-up name.
  if (m.authority != nullptr) {
    dns_sdblookup_t lk{mctx_, rdclass_, origin(), rdataorigin, out};
    r = m.authority(zonetext_.c_str(), dbdata_, &lk);
    if (r != KEL_R_SUCCESS) {
      logfail("authority", r);
      return DNS_R_SERVFAIL;
    }
  }
  dns_sdblookup_t lk{mctx_, rdclass_, name, rdataorigin, out};
  // These drivers take names in binary form instead of text.
  if ((imp_->flags & DNS_SDBFLAG_DNS64) != 0 && m.lookup2 != nullptr) {
    dns_name_t rel;
    dns_name_init(&rel, nullptr);
    // Keeps only the labels in front of the origin: "a.b.example.com" in "example.com" has two
    // more labels, so rel is "a.b". At the apex the count is zero. The name must be at or below
    // the origin, or the unsigned difference would wrap.
    dns_name_getlabelsequence(name, 0,
                              dns_name_countlabels(name) - dns_name_countlabels(origin()), &rel);
    r = m.lookup2(origin(), &rel, dbdata_, &lk, methods, clientinfo);
  } else if (m.lookup != nullptr) {
    std::string text = nametext(name);
    r = m.lookup(zonetext_.c_str(), text.c_str(), dbdata_, &lk, methods, clientinfo);
  } else {
    r = KEL_R_NOTFOUND;
  }
  // Not-found is an ordinary answer, not a failure. The apex counts as existing even then, since
  // the zone itself is there.
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) {
    logfail("lookup", r);
    return DNS_R_SERVFAIL;
  }
  *found = r == KEL_R_SUCCESS || dns_name_equal(name, origin());
  return KEL_R_SUCCESS;
}

kel_result_t sdb_create(kel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                        dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                        void *driverarg, dns_db_t **dbp) {
  auto *imp = static_cast<dns_sdbimplementation_t *>(driverarg);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  // Only zone databases are offered; other kinds, such as caches, are refused before any driver
  // callback runs.
  if (type != dns_dbtype_zone) return KEL_R_NOTIMPLEMENTED;
  auto source = std::make_unique<DriverSource>(imp, mctx, rdclass);
  kel_result_t r = source->init(origin, argc, argv);
  if (r != KEL_R_SUCCESS) return r;
  // Ownership of the source passes to the database, so the driver's destroy callback runs when the
  // source is deleted.
  return dns_ondemand::db_create(mctx, origin, rdclass, std::move(source), dbp);
}

}  // namespace

kel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                              void *driverdata, unsigned int flags, kel_mem_t *mctx,
                              dns_sdbimplementation_t **sdbimp) {
  REQUIRE(drivername != nullptr && methods != nullptr && mctx != nullptr);
  REQUIRE(sdbimp != nullptr && *sdbimp == nullptr);
  REQUIRE(methods->lookup != nullptr || methods->lookup2 != nullptr);
  // The DNS64 flag selects the binary-name callback in fetch, so it cannot be set without lookup2.
  REQUIRE((flags & DNS_SDBFLAG_DNS64) == 0 || methods->lookup2 != nullptr);
  auto *imp = new dns_sdbimplementation;
  imp->name = drivername;
  // The table is copied, so the caller's may go away after this call; driverdata is kept as a
  // pointer and must stay valid.
  imp->methods = *methods;
  imp->driverdata = driverdata;
  imp->flags = flags;
  kel_mem_attach(mctx, &imp->mctx);
  kel_result_t r = dns_db_register(drivername, sdb_create, imp, mctx, &imp->dbimp);
  if (r != KEL_R_SUCCESS) {
    // The reference is dropped before the delete because the pointer to it lives inside imp.
    kel_mem_detach(&imp->mctx);
    delete imp;
    return r;
  }
  *sdbimp = imp;
  return KEL_R_SUCCESS;
}

void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
  REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
  dns_sdbimplementation_t *imp = *sdbimp;
  *sdbimp = nullptr;
  // Unregistering comes first, so no new database can be created with imp as its argument once it
  // is freed.
  dns_db_unregister(&imp->dbimp);
  // Saved outside imp so that the reference can still be released after the delete.
  kel_mem_t *mctx = imp->mctx;
  delete imp;
  kel_mem_detach(&mctx);
}

kel_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                              const unsigned char *rdata, unsigned int rdlen) {
  REQUIRE(lookup != nullptr && (rdata != nullptr || rdlen == 0));
  // The driver's bytes are checked as if they came off the wire.
  return dns_ondemand::add_wire(lookup->rdclass, lookup->owner, type, ttl, rdata, rdlen,
                                lookup->records);
}

kel_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                           const char *data) {
  REQUIRE(lookup != nullptr && type != nullptr && data != nullptr);
  return dns_ondemand::add_text(lookup->mctx, lookup->rdclass, lookup->owner,
                                lookup->rdataorigin, type, ttl, data, lookup->records);
}

kel_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname,
                            std::uint32_t serial) {
  REQUIRE(lookup != nullptr && mname != nullptr && rname != nullptr);
  // The numbers after the serial are refresh, retry, expire and minimum, in SOA order. For "ns1",
  // "admin" and 5 the text is "ns1 admin 5 28800 7200 604800 86400"; both names are then completed
  // by the lookup's rdata origin.
  std::string text = std::string(mname) + " " + rname + " " + std::to_string(serial) +
                     " 28800 7200 604800 86400";
  return dns_sdb_putrr(lookup, "SOA", 86400, text.c_str());
}
