// Zone objects: life cycle, settings, the loaded database, dumps, logging.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/view.h>

#include "messages.h"
#include "zone_p.h"

// Creates, reference-counts and destroys zones, keeps their settings, and hands out or dumps the
// loaded database. The serial lookup and the dumps take a database reference through
// dns_zone_getdb, which holds the zone's lock just long enough to attach, and then read without
// it, so a database swapped out meanwhile stays alive for them. Setters that change the origin or
// class rebuild the name used in log lines, and those that change the file or journal refresh the
// C strings given to other threads. Teardown starts when the last reference is detached and gives
// up the memory context last.
dns_zone::~dns_zone() {
  if (db != nullptr) {
    dns_db_endserving(db);
    dns_db_detach(&db);
  }
  dns_internal::zone_release_settings(this);
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

// The setters below call this with the zone's lock held; during creation no other thread knows the
// zone yet. Origin "example.com", class IN and view "internal" give "example.com/IN/internal",
// while the default view gives "example.com/IN".
void dns_zone::update_name() {
  // Zones of the same name in several views are told apart by the view
  // (the default and the built-in view go without).
  const char *vname = nullptr;
  if (view != nullptr && view->name != nullptr && std::strcmp(view->name, "_default") != 0 &&
      std::strcmp(view->name, "_wren") != 0) {
    vname = view->name;
  }
  // A reload sets every zone's class and view again, mostly as they were.
  if (named && named_class == rdclass && named_origin == origintext &&
      named_view == (vname != nullptr ? vname : ""))
    return;
  char cls[32];
  dns_rdataclass_format(rdclass, cls, sizeof(cls));
  std::string fresh = origintext + "/" + cls;
  if (vname != nullptr) fresh += std::string("/") + vname;
  strname = std::move(fresh);
  // The parts are kept for the comparison above on the next call. Until this flag is set, that
  // comparison cannot succeed, so the first call builds a name whatever the other fields hold.
  named = true;
  named_class = rdclass;
  named_origin = origintext;
  named_view = vname != nullptr ? vname : "";
}

// An explicit journal name wins, even for a zone without a master file. Otherwise it is derived:
// "a.db" gives "a.db.jnl".
std::string dns_zone::journalfile() const {
  if (!journal.empty()) return journal;
  if (masterfile.empty()) return "";
  return masterfile + ".jnl";
}

namespace dns_internal {

void zone_vlog(dns_zone_t *zone, kel_logcategory_t *category, int level, const char *fmt,
               va_list ap) {
  // Tested before formatting, so a message that nobody wants costs no vsnprintf.
  if (dns_lctx == nullptr || !kel_log_wouldlog(dns_lctx, level)) return;
  char msg[4096];
  // Text beyond 4095 characters is cut off but still terminated.
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  kel_log_write(dns_lctx, category, DNS_LOGMODULE_ZONE, level, "zone %s: %s",
                zone->strname.c_str(), msg);
}

}  // namespace dns_internal

// The new zone starts with one reference, which belongs to the caller and is given back with
// dns_zone_detach.
kel_result_t dns_zone_create(dns_zone_t **zonep, kel_mem_t *mctx) {
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  REQUIRE(mctx != nullptr);
  auto *zone = new dns_zone;
  kel_mem_attach(mctx, &zone->mctx);
  dns_fixedname_init(&zone->origin);
  // The origin text is still "<unnamed>" and the class IN, so log lines say "<unnamed>/IN" until
  // an origin is set.
  zone->update_name();
  dns_internal::zone_init_settings(zone);
  *zonep = zone;
  return KEL_R_SUCCESS;
}

void dns_zone_attach(dns_zone_t *source, dns_zone_t **target) {
  REQUIRE(DNS_ZONE_VALID(source));
  REQUIRE(target != nullptr && *target == nullptr);
  // Relaxed order is enough: the caller already holds a reference, so the count cannot drop to
  // zero meanwhile, and nothing is read on the strength of the new value.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_zone_detach(dns_zone_t **zonep) {
  REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
  dns_zone_t *zone = *zonep;
  *zonep = nullptr;
  // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
  // The release half publishes this thread's writes to the zone, and the acquire half lets the
  // deleting thread see those of the others.
  if (zone->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // From here on the zone fails DNS_ZONE_VALID, so code run by the destructor must not go
    // through functions that check it.
    zone->magic = 0;
    delete zone;
  }
}

kel_mem_t *dns_zone_getmctx(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->mctx;
}

kel_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
  std::lock_guard<std::mutex> g(zone->lock);
  kel_result_t r = dns_name_copy(origin, dns_fixedname_initname(&zone->origin), nullptr);
  if (r != KEL_R_SUCCESS) return r;
  zone->has_origin = true;
  // The text form is made once here, so that update_name can run on each class or view change
  // without formatting the name again.
  char name[DNS_NAME_FORMATSIZE];
  dns_name_format(dns_fixedname_name(&zone->origin), name, sizeof(name));
  zone->origintext = name;
  zone->update_name();
  return KEL_R_SUCCESS;
}

// The result points into the zone: it is good while the caller holds a reference, and
// dns_zone_setorigin rewrites it in place.
dns_name_t *dns_zone_getorigin(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return dns_fixedname_name(&zone->origin);
}

void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  zone->rdclass = rdclass;
  zone->update_name();
}

dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->rdclass;
}

void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->type = type;
}

dns_zonetype_t dns_zone_gettype(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->type;
}

// Copies under the lock because update_name may replace the string. A name longer than len - 1
// characters is cut off.
void dns_zone_name(dns_zone_t *zone, char *buf, std::size_t len) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(buf != nullptr && len > 0);
  std::lock_guard<std::mutex> g(zone->lock);
  std::snprintf(buf, len, "%s", zone->strname.c_str());
}

kel_result_t dns_zone_setfile(dns_zone_t *zone, const char *file) {
  return dns_zone_setfile2(zone, file, dns_masterformat_text);
}

kel_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file,
                               dns_masterformat_t format) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  std::lock_guard<std::mutex> g(zone->lock);
  // A null file means the zone has none, which dns_zone_dump later answers with
  // DNS_R_NOMASTERFILE.
  zone->masterfile = file != nullptr ? file : "";
  zone->masterformat = format;
  zone->givenfile.set(zone->masterfile);
  // Must follow the change of masterfile, from which journalfile() derives the name when no
  // explicit journal is set. With an explicit one the name comes out unchanged and set() does
  // nothing.
  zone->givenjournal.set(zone->journalfile());
  return KEL_R_SUCCESS;
}

const char *dns_zone_getfile(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->givenfile.get();
}

dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->masterformat;
}

kel_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  // Null or "" goes back to the name derived from the master file.
  zone->journal = journal != nullptr ? journal : "";
  zone->givenjournal.set(zone->journalfile());
  return KEL_R_SUCCESS;
}

const char *dns_zone_getjournal(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // Made when the file or journal is set (configuration loads); the text
  // stays put while transfers on other threads read it, also after a
  // reload names another file.
  return zone->givenjournal.get();
}

kel_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc,
                                const char *const *dbargv) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(dbargc >= 1 && dbargv != nullptr);
  std::lock_guard<std::mutex> g(zone->lock);
  // The strings are copied, so the caller's array need not outlive the call. The precondition of
  // at least one argument keeps the list from becoming empty.
  zone->dbargv.assign(dbargv, dbargv + dbargc);
  return KEL_R_SUCCESS;
}

// option may combine several bits. The read and write back happen under the lock, so two setters
// working at once do not lose each other's bits.
void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  if (value)
    zone->options |= option;
  else
    zone->options &= ~option;
}

unsigned int dns_zone_getoptions(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->options;
}

void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->checkmx = checkmx;
}
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->checkns = checkns;
}
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->checksrv = checksrv;
}

void dns_zone_setserialupdatemethod(dns_zone_t *zone, dns_updatemethod_t method) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->updatemethod = method;
}
dns_updatemethod_t dns_zone_getserialupdatemethod(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->updatemethod;
}

void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  if (header == nullptr) {
    zone->has_rawheader = false;
    return;
  }
  zone->rawheader = *header;
  zone->has_rawheader = true;
}

// On success the caller owns a reference and must detach it. Attaching under the lock matters:
// otherwise a swap could release the database between reading the pointer and taking the
// reference.
kel_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  std::lock_guard<std::mutex> g(zone->lock);
  if (zone->db == nullptr) return DNS_R_NOTLOADED;
  dns_db_attach(zone->db, dbp);
  return KEL_R_SUCCESS;
}

bool dns_zone_dbis(dns_zone_t *zone, const dns_db_t *db) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // No lock: the caller holds a reference to db, so the pointer compared
  // cannot name a reused database; a swap in progress only makes the
  // caller take the locked path.
  return __atomic_load_n(&zone->db, __ATOMIC_ACQUIRE) == db;
}

// *serialp is written only on success. DNS_R_NOTLOADED means there is no database, DNS_R_BADZONE
// that there is one without an SOA at its origin.
kel_result_t dns_zone_getserial2(dns_zone_t *zone, std::uint32_t *serialp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(serialp != nullptr);
  dns_db_t *db = nullptr;
  kel_result_t r = dns_zone_getdb(zone, &db);
  if (r != KEL_R_SUCCESS) return r;
  dns_dbnode_t *node = nullptr;
  r = dns_db_findnode(db, dns_db_origin(db), false, &node);
  if (r == KEL_R_SUCCESS) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    r = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr);
    if (r == KEL_R_SUCCESS) {
      r = dns_rdataset_first(&rds);
      if (r == KEL_R_SUCCESS) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rdata);
        *serialp = dns_soa_getserial(&rdata);
      }
      // Let go in the reverse order of taking: first the rdataset, then its node, then the
      // database that holds both.
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(db, &node);
  }
  dns_db_detach(&db);
  if (r == KEL_R_NOTFOUND) r = DNS_R_BADZONE;
  return r;
}

// Returns 0 on failure, which is also a possible serial; a caller that must tell them apart uses
// dns_zone_getserial2.
std::uint32_t dns_zone_getserial(dns_zone_t *zone) {
  std::uint32_t serial = 0;
  if (dns_zone_getserial2(zone, &serial) != KEL_R_SUCCESS) return 0;
  return serial;
}

kel_result_t dns_zone_dumptostream3(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style,
                                    std::uint32_t rawversion) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(fd != nullptr);
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  dns_db_t *db = nullptr;
  kel_result_t r = dns_zone_getdb(zone, &db);
  if (r != KEL_R_SUCCESS) return r;
  dns_masterrawheader_t header;
  {
    // std::mutex is not recursive, so this block has to come after dns_zone_getdb, which takes the
    // same lock, has returned.
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->has_rawheader)
      header = zone->rawheader;
    else
      dns_master_initrawheader(&header);
  }
  // The caller's version replaces the one in a header stored by dns_zone_setrawdata.
  header.version = rawversion;
  dns_dbversion_t *ver = nullptr;
  // Holding one version open keeps the dump consistent while updates commit newer ones; it is
  // closed below without a commit.
  dns_db_currentversion(db, &ver);
  r = dns_master_dumptostream3(zone->mctx, db, ver, style, format, &header, fd);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  return r;
}

kel_result_t dns_zone_dumptostream2(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style) {
  return dns_zone_dumptostream3(zone, fd, format, style, DNS_RAWFORMAT_VERSION);
}

kel_result_t dns_zone_dump(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::string file;
  dns_masterformat_t format;
  dns_masterrawheader_t header;
  {
    // File, format and header are copied in one locked step so they belong together; the slow dump
    // then runs without the lock.
    std::lock_guard<std::mutex> g(zone->lock);
    file = zone->masterfile;
    format = zone->masterformat;
    if (zone->has_rawheader)
      header = zone->rawheader;
    else
      dns_master_initrawheader(&header);
  }
  if (file.empty()) return DNS_R_NOMASTERFILE;
  dns_db_t *db = nullptr;
  kel_result_t r = dns_zone_getdb(zone, &db);
  if (r != KEL_R_SUCCESS) return r;
  // Read before the dump: a change made meanwhile leaves the file marked
  // older than the data, so the next flush writes it again.
  std::uint32_t serial = 0;
  const bool has_serial = dns_zone_getserial2(zone, &serial) == KEL_R_SUCCESS;
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  // The dumper writes a temporary file beside the target and renames it
  // only when everything was written.
  r = dns_master_dump3(zone->mctx, db, ver, &dns_master_style_default, file.c_str(), format,
                       &header);
  dns_db_closeversion(db, &ver, false);
  // Without a serial the file is written but its recorded state stays as it was. The time and size
  // are read before taking the lock, which keeps file access out of it.
  if (r == KEL_R_SUCCESS && has_serial) {
    const dns_zone::filestamp stamp = dns_internal::zone_filestamp(file);
    std::lock_guard<std::mutex> g(zone->lock);
    // If another database was swapped in during the dump, the file describes the old one and the
    // marks must not claim otherwise. The reference to db is still held here, so equal pointers do
    // mean the same database.
    if (zone->db == db) {
      zone->file_serial = serial;
      zone->file_stale = false;
      zone->file_stamp = stamp;
    }
  }
  dns_db_detach(&db);
  if (r != KEL_R_SUCCESS)
    dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kDumpFailed, file.c_str(),
                 kel_result_totext(r));
  return r;
}

// Takes a printf-style format and logs in the general category; dns_zone_logc is the same with a
// category of the caller's choice.
void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...) {
  REQUIRE(DNS_ZONE_VALID(zone));
  va_list ap;
  va_start(ap, fmt);
  dns_internal::zone_vlog(zone, DNS_LOGCATEGORY_GENERAL, level, fmt, ap);
  va_end(ap);
}

void dns_zone_logc(dns_zone_t *zone, kel_logcategory_t *category, int level,
                   const char *fmt, ...) {
  REQUIRE(DNS_ZONE_VALID(zone));
  va_list ap;
  va_start(ap, fmt);
  dns_internal::zone_vlog(zone, category, level, fmt, ap);
  va_end(ap);
}
