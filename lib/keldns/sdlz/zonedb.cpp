// Databases of the zones of an external database: an on-demand database
// whose source asks the driver about the names a lookup needs, builds
// all-nodes snapshots for transfers and hands updates to the driver.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "../sdb/ondemand.h"
#include "sdlz_p.h"

// Answers lookups, transfers and updates for a zone by turning them into text calls on an external
// driver. An on-demand database owns a ZoneSource, whose fetch walks from the apex down and
// gathers the records that the driver hands back through dns_sdlz_putrr; a snapshot gathers the
// whole zone through dns_sdlz_putnamedrr. An update opens a version, passes it with its changes
// and closes it to commit or drop them. Driver calls are made under DriverCall, so a driver not
// marked thread-safe serves one thread at a time. The free functions at the end find the
// ZoneSource behind a database by dynamic cast.
struct dns_sdlzallnodes {
  dns_sdlzlookup_t lookup;
  const dns_name_t *origin;
};

namespace {

// A version the driver opened for an update.
struct Version {
  // Belongs to the driver and is opaque here: changes pass it by value, opening and closing pass
  // its address.
  void *driverversion = nullptr;
};

// Serves one zone of an external database. init must succeed before any other method is used, as
// it sets the origin and the zone text that the driver calls pass; both stay fixed afterwards.
class ZoneSource final : public dns_ondemand::Source {
 public:
  ZoneSource(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass, bool remember)
      : rdclass_(rdclass), remember_(remember) {
    // This reference keeps the instance and its dbdata alive as long as the source. The destructor
    // returns it, and if it is the last one, that runs the driver's destroy method.
    dns_sdlz::dlzdb_attach(dlzdb, &dlzdb_);
    dns_fixedname_init(&origin_);
  }
  ~ZoneSource() override { dns_dlzdestroy(&dlzdb_); }

  kel_result_t init(const dns_name_t *origin) {
    // Lower case gives the driver one spelling of the zone, however the caller wrote it.
    kel_result_t r = dns_name_downcase(origin, dns_fixedname_name(&origin_), nullptr);
    if (r != KEL_R_SUCCESS) return r;
    zonetext_ = dns_sdlz::nametext(this->origin(), nullptr);
    return KEL_R_SUCCESS;
  }

  kel_result_t fetch(const dns_name_t *name, dns_clientinfomethods_t *methods,
                     dns_clientinfo_t *clientinfo, dns_ondemand::Records *out,
                     bool *found) override;
  bool single_request() const override { return remember_; }
  kel_result_t snapshot(dns_db_t **dbp);
  kel_result_t newversion(dns_dbversion_t **versionp) override;
  kel_result_t closeversion(dns_dbversion_t **versionp, bool commit) override;
  kel_result_t addrdataset(const dns_name_t *name, dns_dbversion_t *version,
                           dns_rdataset_t *rdataset) override {
    // The method may be null; modify tests for that before anything else.
    return modify(imp()->methods.addrdataset, name, version, rdataset);
  }
  kel_result_t subtractrdataset(const dns_name_t *name, dns_dbversion_t *version,
                                dns_rdataset_t *rdataset) override {
    return modify(imp()->methods.subtractrdataset, name, version, rdataset);
  }
  kel_result_t deleterdataset(const dns_name_t *name, dns_dbversion_t *version,
                              dns_rdatatype_t type) override;
  // Equality rests on the instance and the origin, so two databases made for separate requests
  // still count as the same zone, while equal names in two instances do not.
  bool samezone(ZoneSource *other) {
    return other->dlzdb_ == dlzdb_ && dns_name_equal(other->origin(), origin());
  }
  bool ssumatch(const dns_name_t *signer, const dns_name_t *name, const kel_netaddr_t *tcpaddr,
                dns_rdatatype_t type, const dst_key_t *key);

 private:
  dns_sdlzimplementation_t *imp() const { return dlzdb_->imp; }
  const dns_name_t *origin() { return dns_fixedname_name(&origin_); }
  // The origin that completes relative names inside record data. Without the flag it is the root,
  // so "mail" in the data means "mail." and not a name within the zone.
  const dns_name_t *rdataorigin() {
    return (imp()->flags & DNS_SDLZFLAG_RELATIVERDATA) != 0 ? origin() : dns_rootname;
  }
  std::string ownertext(const dns_name_t *name) {
    return dns_sdlz::nametext(name,
                              (imp()->flags & DNS_SDLZFLAG_RELATIVEOWNER) != 0 ? origin() : nullptr);
  }
  // Asks the driver about one name: KEL_R_SUCCESS when it exists,
  // KEL_R_NOTFOUND when not, SERVFAIL after logging anything else.
  kel_result_t lookup(const dns_name_t *name, dns_clientinfomethods_t *methods,
                      dns_clientinfo_t *clientinfo, dns_ondemand::Records *out);
  kel_result_t modify(dns_sdlzmodrdataset_t method, const dns_name_t *name,
                      dns_dbversion_t *version, dns_rdataset_t *rdataset);

  dns_dlzdb_t *dlzdb_ = nullptr;
  dns_rdataclass_t rdclass_;
  dns_fixedname_t origin_;
  std::string zonetext_;
  // A database made for one request remembers what the driver said of
  // each name: the request's answer, its authority and additional data
  // ask about the apex and the same names again.
  struct Remembered {
    // Either success or not found; failures are not kept, so a later lookup of the name tries the
    // driver again.
    kel_result_t result;
    dns_ondemand::Records records;
  };
  bool remember_;
  // Guards remembered_ alone and is not held during a driver call, so a slow driver does not block
  // threads whose answers are already known.
  std::mutex remembered_lock_;
  std::unordered_map<std::string, Remembered> remembered_;
};

kel_result_t ZoneSource::lookup(const dns_name_t *name, dns_clientinfomethods_t *methods,
                                dns_clientinfo_t *clientinfo, dns_ondemand::Records *out) {
  // The text also serves as the key of the remembered answers, so spellings that differ just in
  // case share one entry.
  std::string text = ownertext(name);
  if (remember_) {
    std::lock_guard<std::mutex> guard(remembered_lock_);
    auto it = remembered_.find(text);
    if (it != remembered_.end()) {
      // The caller gets copies, because the entry must keep its own records for the next lookup.
      for (const auto &rec : it->second.records) out->push_back(dns_ondemand::clone(*rec));
      return it->second.result;
    }
  }
  // The list may already hold records of other names; those from this position on are the ones
  // this lookup adds.
  const std::size_t first = out->size();
  // The driver receives this as an opaque handle and passes it back to dns_sdlz_putrr, which files
  // the records under this owner. It lives on the stack and is valid just for the call.
  dns_sdlzlookup_t lk{dlzdb_->mctx, rdclass_, name, rdataorigin(), out};
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(imp());
    r = imp()->methods.lookup(zonetext_.c_str(), text.c_str(), imp()->driverarg, dlzdb_->dbdata,
                              &lk, methods, clientinfo);
  }
  if (remember_ && (r == KEL_R_SUCCESS || r == KEL_R_NOTFOUND)) {
    Remembered entry{r, {}};
    for (std::size_t i = first; i < out->size(); i++)
      entry.records.push_back(dns_ondemand::clone(*(*out)[i]));
    std::lock_guard<std::mutex> guard(remembered_lock_);
    // Another thread may have asked about the same name meanwhile; emplace then keeps the entry
    // already there.
    remembered_.emplace(text, std::move(entry));
  }
  if (r == KEL_R_SUCCESS || r == KEL_R_NOTFOUND) return r;
  dns_sdlz::logerror("DLZ '%s', zone '%s': lookup of '%s' failed: %s", dlzdb_->dlzname.c_str(),
                     zonetext_.c_str(), text.c_str(), kel_result_totext(r));
  return DNS_R_SERVFAIL;
}

// Every name from the apex down to `name` (zone cuts and DNAMEs above it
// decide the answer, and glue lies below cuts), and, when `name` does not
// exist, the wildcard of the closest name that does.
kel_result_t ZoneSource::fetch(const dns_name_t *name, dns_clientinfomethods_t *methods,
                               dns_clientinfo_t *clientinfo, dns_ondemand::Records *out,
                               bool *found) {
  if (imp()->methods.authority != nullptr) {
    // Authority records belong to the apex, so the owner is the origin and not the name being
    // looked up.
    dns_sdlzlookup_t lk{dlzdb_->mctx, rdclass_, origin(), rdataorigin(), out};
    kel_result_t r;
    {
      dns_sdlz::DriverCall call(imp());
      r = imp()->methods.authority(zonetext_.c_str(), imp()->driverarg, dlzdb_->dbdata, &lk);
    }
    // A driver without authority gives the apex records in its lookups.
    if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND && r != KEL_R_NOTIMPLEMENTED) {
      dns_sdlz::logerror("DLZ '%s', zone '%s': authority failed: %s", dlzdb_->dlzname.c_str(),
                         zonetext_.c_str(), kel_result_totext(r));
      return DNS_R_SERVFAIL;
    }
  }
  const unsigned int olabels = dns_name_countlabels(origin());
  const unsigned int nlabels = dns_name_countlabels(name);
  // The apex is the fallback encloser. The name is expected to lie at or below the origin, or the
  // label arithmetic does not hold.
  unsigned int closest = olabels;
  bool exists = false;
  for (unsigned int labels = olabels; labels <= nlabels; labels++) {
    dns_name_t xname;
    dns_name_init(&xname, nullptr);
    // Takes the last `labels` labels. For a.b.example.com. in the zone example.com. the counts run
    // from 3 to 5, asking for example.com., b.example.com. and a.b.example.com. in turn.
    dns_name_getlabelsequence(name, nlabels - labels, labels, &xname);
    kel_result_t r = lookup(&xname, methods, clientinfo, out);
    if (r == DNS_R_SERVFAIL) return r;
    // The apex counts as existing even when the driver finds nothing there, since the zone itself
    // does. A missing name in the middle does not stop the walk, because a longer one below it may
    // still exist; after the last round this speaks for the full name.
    exists = r == KEL_R_SUCCESS || labels == olabels;
    if (exists) closest = labels;
  }
  *found = exists;
  if (exists) return KEL_R_SUCCESS;
  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_initname(&fw);
  dns_name_t encloser;
  dns_name_init(&encloser, nullptr);
  // Cuts the name down to its closest existing ancestor. If b.example.com. exists but
  // a.b.example.com. does not, the wildcard asked for is *.b.example.com., and one at
  // *.example.com. does not apply.
  dns_name_getlabelsequence(name, nlabels - closest, closest, &encloser);
  // When the wildcard name would be too long to be a valid name, it cannot exist in the zone, so
  // there is nothing more to collect.
  if (dns_name_concatenate(dns_wildcardname, &encloser, wild, nullptr) != KEL_R_SUCCESS)
    return KEL_R_SUCCESS;
  kel_result_t r = lookup(wild, methods, clientinfo, out);
  // A missing wildcard is no error: the caller learns from found that the name does not exist, and
  // from the records what else was gathered.
  return r == DNS_R_SERVFAIL ? r : KEL_R_SUCCESS;
}

kel_result_t ZoneSource::snapshot(dns_db_t **dbp) {
  // A driver that cannot list its zone cannot serve a transfer, so this is a refusal.
  if (imp()->methods.allnodes == nullptr) return KEL_R_NOPERM;
  dns_ondemand::Records records;
  // The handle for the walk. Its inner lookup starts with the origin as owner, which
  // dns_sdlz_putnamedrr replaces for each record; the separate origin completes and checks the
  // owner names.
  dns_sdlzallnodes_t all{{dlzdb_->mctx, rdclass_, origin(), rdataorigin(), &records}, origin()};
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(imp());
    r = imp()->methods.allnodes(zonetext_.c_str(), imp()->driverarg, dlzdb_->dbdata, &all);
  }
  if (r != KEL_R_SUCCESS) {
    dns_sdlz::logerror("DLZ '%s', zone '%s': allnodes failed: %s", dlzdb_->dlzname.c_str(),
                       zonetext_.c_str(), kel_result_totext(r));
    return r;
  }
  return dns_ondemand::todb(dlzdb_->mctx, origin(), rdclass_, records, dbp, true);
}

kel_result_t ZoneSource::newversion(dns_dbversion_t **versionp) {
  if (imp()->methods.newversion == nullptr) return KEL_R_NOTIMPLEMENTED;
  // Held by a unique_ptr until the driver agrees, so a refusal frees it and leaves *versionp
  // untouched.
  auto v = std::make_unique<Version>();
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(imp());
    r = imp()->methods.newversion(zonetext_.c_str(), imp()->driverarg, dlzdb_->dbdata,
                                  &v->driverversion);
  }
  if (r != KEL_R_SUCCESS) return r;
  *versionp = reinterpret_cast<dns_dbversion_t *>(v.release());
  return KEL_R_SUCCESS;
}

kel_result_t ZoneSource::closeversion(dns_dbversion_t **versionp, bool commit) {
  // Takes the version back, so it is freed on every path out and the caller's pointer is cleared
  // whatever the driver answers.
  std::unique_ptr<Version> v(reinterpret_cast<Version *>(*versionp));
  *versionp = nullptr;
  // A driver with no closing step has nothing that could fail here.
  if (imp()->methods.closeversion == nullptr) return KEL_R_SUCCESS;
  kel_result_t r;
  {
    dns_sdlz::DriverCall call(imp());
    r = imp()->methods.closeversion(zonetext_.c_str(), commit, imp()->driverarg, dlzdb_->dbdata,
                                    &v->driverversion);
  }
  // Only a failed commit is reported; when changes are dropped, the driver's result is ignored.
  if (!commit || r == KEL_R_SUCCESS) return KEL_R_SUCCESS;
  dns_sdlz::logerror("DLZ '%s', zone '%s': commit failed: %s", dlzdb_->dlzname.c_str(),
                     zonetext_.c_str(), kel_result_totext(r));
  // Whatever the driver's reason, the update was not stored.
  return DNS_R_SERVFAIL;
}

// Room for the text of any record: a full WKS bitmap is the longest.
constexpr std::size_t kMaxRecordText = 8u << 20;

// Each record goes to the driver as one master-file line.
kel_result_t ZoneSource::modify(dns_sdlzmodrdataset_t method, const dns_name_t *name,
                                dns_dbversion_t *version, dns_rdataset_t *rdataset) {
  if (method == nullptr) return KEL_R_NOTIMPLEMENTED;
  // Must come from newversion of the same source: the cast is unchecked and the pointer is used
  // without a null test.
  auto *v = reinterpret_cast<Version *>(version);
  char owner[DNS_NAME_FORMATSIZE], type[64], rdclass[32];
  // The owner as a master file has it: absolute, with its final dot.
  kel_buffer_t ob;
  // One byte is held back for the terminator written after the conversion.
  kel_buffer_init(&ob, owner, sizeof(owner) - 1);
  kel_result_t written = dns_name_totext(name, false, &ob);
  if (written != KEL_R_SUCCESS) return written;
  owner[kel_buffer_usedlength(&ob)] = '\0';
  dns_rdatatype_format(rdataset->type, type, sizeof(type));
  dns_rdataclass_format(rdataset->rdclass, rdclass, sizeof(rdclass));
  // The driver gets the owner twice: here as its lookup key, lower case and without the final dot,
  // and inside the line in master-file form.
  std::string nametext = dns_sdlz::nametext(name, nullptr);
  std::vector<char> buf(70000);
  // An empty set makes no driver call and succeeds. A failure part way leaves the earlier records
  // with the driver, so the caller has to close the version without committing to drop them.
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    // A byte can take several characters as text (four in a TXT string,
    // dozens in a WKS bitmap): the buffer grows to what the record needs.
    kel_buffer_t b;
    for (;;) {
      // Set up again on each try, because resizing can move the storage and a failed conversion
      // may leave partial text.
      kel_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size() - 1));
      r = dns_rdata_totext(&rdata, nullptr, &b);
      // Seven doublings take 70000 bytes to 8960000, which passes the limit, so that try is the
      // last and a record that still does not fit is returned as an error. The grown buffer serves
      // the remaining records too.
      if (r != KEL_R_NOSPACE || buf.size() >= kMaxRecordText) break;
      buf.resize(buf.size() * 2);
    }
    if (r != KEL_R_SUCCESS) return r;
    std::string line = std::string(owner) + "\t" + std::to_string(rdataset->ttl) + "\t" + rdclass +
                       "\t" + type + "\t" +
                       std::string(buf.data(), kel_buffer_usedlength(&b));
    {
      // The lock is taken per record, so calls from other threads may fall between two records of
      // one set.
      dns_sdlz::DriverCall call(imp());
      r = method(nametext.c_str(), line.c_str(), imp()->driverarg, dlzdb_->dbdata,
                 v->driverversion);
    }
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

kel_result_t ZoneSource::deleterdataset(const dns_name_t *name, dns_dbversion_t *version,
                                        dns_rdatatype_t type) {
  // Takes a type instead of records, so one driver call covers the whole set and no master-file
  // line is built.
  if (imp()->methods.delrdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  auto *v = reinterpret_cast<Version *>(version);
  char typetext[64];
  dns_rdatatype_format(type, typetext, sizeof(typetext));
  std::string nametext = dns_sdlz::nametext(name, nullptr);
  dns_sdlz::DriverCall call(imp());
  return imp()->methods.delrdataset(nametext.c_str(), typetext, imp()->driverarg,
                                    dlzdb_->dbdata, v->driverversion);
}

bool ZoneSource::ssumatch(const dns_name_t *signer, const dns_name_t *name,
                          const kel_netaddr_t *tcpaddr, dns_rdatatype_t type,
                          const dst_key_t *) {
  // A driver with no opinion on updates grants none.
  if (imp()->methods.ssumatch == nullptr) return false;
  char signertext[DNS_NAME_FORMATSIZE] = "", nametext[DNS_NAME_FORMATSIZE], addr[128] = "",
       typetext[64];
  // A missing signer or address reaches the driver as empty text, not as a null pointer.
  if (signer != nullptr) dns_name_format(signer, signertext, sizeof(signertext));
  dns_name_format(name, nametext, sizeof(nametext));
  if (tcpaddr != nullptr) kel_netaddr_format(tcpaddr, addr, sizeof(addr));
  dns_rdatatype_format(type, typetext, sizeof(typetext));
  // The key is named by the signer; its material is not handed out.
  dns_sdlz::DriverCall call(imp());
  return imp()->methods.ssumatch(signertext, nametext, addr, typetext, signertext, 0, nullptr,
                                 imp()->driverarg, dlzdb_->dbdata);
}

}  // namespace

namespace dns_sdlz {

kel_result_t zonedb_create(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass, const dns_name_t *origin,
                           bool per_request, dns_db_t **dbp) {
  auto source = std::make_unique<ZoneSource>(dlzdb, rdclass, per_request);
  kel_result_t r = source->init(origin);
  // On failure the unique_ptr destroys the source, which returns its reference on the instance.
  if (r != KEL_R_SUCCESS) return r;
  // The database takes over the source; its life, and with it the reference on the instance, now
  // follows the database.
  return dns_ondemand::db_create(dlzdb->mctx, origin, rdclass, std::move(source), dbp);
}

kel_result_t zonedb_snapshot(dns_db_t *db, dns_db_t **snapshotp) {
  auto *source = dynamic_cast<ZoneSource *>(dns_ondemand::source_of(db));
  // Callers must pass a database made by zonedb_create; another kind stops the program here
  // instead of yielding a null source.
  REQUIRE(source != nullptr);
  return source->snapshot(snapshotp);
}

}  // namespace dns_sdlz

bool dns_dlz_ssumatch(dns_db_t *db, const dns_name_t *signer, const dns_name_t *name,
                      const kel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key) {
  auto *source = dynamic_cast<ZoneSource *>(dns_ondemand::source_of(db));
  // A database from elsewhere has no driver to ask, so the update is not granted.
  if (source == nullptr) return false;
  return source->ssumatch(signer, name, tcpaddr, type, key);
}

kel_result_t dns_dlz_commit(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(versionp != nullptr && *versionp != nullptr);
  auto *source = dynamic_cast<ZoneSource *>(dns_ondemand::source_of(db));
  // Other kinds of database close the version the ordinary way and count as committed. For a
  // driver's zone the result is passed on, so the caller can learn that the update was not stored.
  if (source == nullptr) {
    dns_db_closeversion(db, versionp, true);
    return KEL_R_SUCCESS;
  }
  return source->closeversion(versionp, true);
}

bool dns_dlz_samezone(dns_db_t *a, dns_db_t *b) {
  auto *sa = dynamic_cast<ZoneSource *>(dns_ondemand::source_of(a));
  auto *sb = dynamic_cast<ZoneSource *>(dns_ondemand::source_of(b));
  // Two databases of other kinds give false, even if they are the same one.
  return sa != nullptr && sb != nullptr && sa->samezone(sb);
}

kel_result_t dns_sdlz_putrr(dns_sdlzlookup_t *lookup, const char *type, dns_ttl_t ttl,
                            const char *data) {
  return dns_sdb_putrr(lookup, type, ttl, data);
}

kel_result_t dns_sdlz_putnamedrr(dns_sdlzallnodes_t *allnodes, const char *name,
                                 const char *type, dns_ttl_t ttl, const char *data) {
  REQUIRE(allnodes != nullptr && name != nullptr && type != nullptr && data != nullptr);
  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  kel_result_t r;
  if (std::strcmp(name, "@") == 0) {
    r = dns_name_copy(allnodes->origin, owner, nullptr);
  } else {
    r = dns_name_fromstring2(owner, name, allnodes->origin, 0, nullptr);
  }
  if (r != KEL_R_SUCCESS) return r;
  // A walk gives only the zone's own names.
  if (!dns_name_issubdomain(owner, allnodes->origin)) return DNS_R_BADOWNERNAME;
  // A copy, so the owner set here does not leak into the handle the walk goes on using; the copy
  // still points at the same record list. The owner lives in this frame and is needed just until
  // dns_sdb_putrr returns.
  dns_sdlzlookup_t lk = allnodes->lookup;
  lk.owner = owner;
  return dns_sdb_putrr(&lk, type, ttl, data);
}
