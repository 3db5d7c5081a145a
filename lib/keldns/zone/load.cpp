// Zone loading: master file into a new database, journal, checks.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/serial.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

#include "../diff/rrtext_p.h"
#include "maint_p.h"
#include "messages.h"
#include "zone_p.h"

namespace {

std::string name_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

std::string type_text(dns_rdatatype_t type) {
  char buf[32];
  dns_rdatatype_format(type, buf, sizeof(buf));
  return buf;
}

// What the zone puts between the master-file reader and the database.
struct LoadCtx {
  dns_zone_t *zone;
  dns_rdatacallbacks_t *callbacks;  // source and line of the record being added
  dns_addrdatasetfunc_t dbadd;
  void *dbadd_private;
  bool checkdup;
  bool dupfail;
  // Repeated records are told to zone_dup: by the reader for repeats
  // inside the rdataset it gathers, by the database for records it
  // already holds.  Both compare the records exactly, at no memory cost.
  // CNAME and DNAME sets delivered so far: owner and type -> the record.
  // A set may arrive in pieces when its records are apart in the file.
  std::unordered_map<std::uint64_t, std::uint64_t> aliases;
  // The owners of what the post-load checks read, so that they need not
  // visit every node.
  std::vector<std::string> checked_owners;
};

std::uint64_t record_key(const dns_name_t *owner, const dns_rdata_t *rdata) {
  std::uint64_t a = 0xcbf29ce484222325ULL;
  auto mix = [&](unsigned char c) { a = (a ^ c) * 0x100000001b3ULL; };
  for (unsigned int i = 0; i < owner->length; i++) {
    unsigned char c = owner->ndata[i];
    mix(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  mix(static_cast<unsigned char>(rdata->type >> 8));
  mix(static_cast<unsigned char>(rdata->type));
  mix(static_cast<unsigned char>(rdata->rdclass >> 8));
  mix(static_cast<unsigned char>(rdata->rdclass));
  for (unsigned int i = 0; i < rdata->length; i++) mix(rdata->data[i]);
  // Final avalanche, so the set's buckets spread.
  a ^= a >> 33;
  a *= 0xff51afd7ed558ccdULL;
  a ^= a >> 33;
  return a;
}

// "file:line: " of the record the reader is handing over, or "".
std::string where(const dns_rdatacallbacks_t *cb) {
  if (cb->source == nullptr || cb->line == 0) return {};
  return std::string(cb->source) + ":" + std::to_string(cb->line) + ": ";
}

kel_result_t report_dup(LoadCtx *ctx, const dns_name_t *owner, dns_ttl_t ttl,
                        const dns_rdata_t *rdata) {
  std::string text;
  dns_internal::rr_totext(owner, ttl, rdata, text);
  dns_zone_log(ctx->zone, ctx->dupfail ? KEL_LOG_ERROR : KEL_LOG_WARNING,
               dns_zonemsg::kDuplicate, where(ctx->callbacks).c_str(),
               name_text(owner).c_str(), type_text(rdata->type).c_str(), text.c_str());
  return ctx->dupfail ? kel_result_t(DNS_R_DUPLICATE) : kel_result_t(KEL_R_SUCCESS);
}

// A repeat the reader dropped from the rdataset it was gathering.
kel_result_t zone_dup(dns_rdatacallbacks_t *cb, const dns_name_t *owner, dns_ttl_t ttl,
                      const dns_rdata_t *rdata) {
  return report_dup(static_cast<LoadCtx *>(cb->dup_private), owner, ttl, rdata);
}

kel_result_t zone_add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *ctx = static_cast<LoadCtx *>(arg);
  dns_zone_t *zone = ctx->zone;
  if (rds->type == dns_rdatatype_cname || rds->type == dns_rdatatype_dname) {
    bool many = dns_rdataset_count(rds) > 1;
    if (!many && dns_rdataset_first(rds) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      dns_rdata_t typeonly = DNS_RDATA_INIT;
      typeonly.type = rds->type;
      typeonly.rdclass = rds->rdclass;
      const std::uint64_t key = record_key(owner, &typeonly);
      const std::uint64_t value = record_key(dns_rootname, &rdata);
      auto [it, added] = ctx->aliases.emplace(key, value);
      many = !added && it->second != value;
    }
    if (many) {
      dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kSingleton,
                   where(ctx->callbacks).c_str(), name_text(owner).c_str(),
                   type_text(rds->type).c_str());
      return DNS_R_SINGLETON;
    }
  }
  if (rds->type == dns_rdatatype_ns || rds->type == dns_rdatatype_mx ||
      rds->type == dns_rdatatype_srv || rds->type == dns_rdatatype_spf) {
    const char *wire = reinterpret_cast<const char *>(owner->ndata);
    std::vector<std::string> &owners = ctx->checked_owners;
    // An owner's sets usually come one after another: kept once.
    if (owners.empty() || owners.back().compare(0, std::string::npos, wire, owner->length) != 0)
      owners.emplace_back(wire, owner->length);
  }
  kel_result_t r = ctx->dbadd(ctx->dbadd_private, owner, rds);
  if (r == DNS_R_DUPLICATE) {
    // Reported through zone_dup already.
  } else if (r == DNS_R_CNAMEANDOTHER) {
    dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kCnameAndOther,
                 where(ctx->callbacks).c_str(), name_text(owner).c_str());
  } else if (r != KEL_R_SUCCESS && r != DNS_R_UNCHANGED) {
    // The database's "no space" is its limit on the records of one set.
    const char *why = r == KEL_R_NOSPACE ? "too many records (at most 65535 in one rdataset)"
                                         : kel_result_totext(r);
    dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kAddFailed, where(ctx->callbacks).c_str(),
                 name_text(owner).c_str(), type_text(rds->type).c_str(), why);
  }
  return r;
}

void zone_callback_msg(dns_rdatacallbacks_t *cb, int level, const char *fmt, va_list ap) {
  auto *zone = static_cast<dns_zone_t *>(level == KEL_LOG_ERROR ? cb->error_private
                                                                : cb->warn_private);
  dns_internal::zone_vlog(zone, DNS_LOGCATEGORY_GENERAL, level, fmt, ap);
}

void zone_error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zone_callback_msg(cb, KEL_LOG_ERROR, fmt, ap);
  va_end(ap);
}

void zone_warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  zone_callback_msg(cb, KEL_LOG_WARNING, fmt, ap);
  va_end(ap);
}

unsigned int master_options(const dns_zone_t *zone) {
  unsigned int o = DNS_MASTER_ZONE;
  if (zone->type == dns_zone_master) o |= DNS_MASTER_MANYERRORS;
  if (zone->type == dns_zone_slave) o |= DNS_MASTER_SLAVE;
  if (zone->option(DNS_ZONEOPT_CHECKNS)) o |= DNS_MASTER_CHECKNS;
  if (zone->option(DNS_ZONEOPT_FATALNS)) o |= DNS_MASTER_FATALNS;
  if (zone->option(DNS_ZONEOPT_CHECKNAMES)) o |= DNS_MASTER_CHECKNAMES;
  if (zone->option(DNS_ZONEOPT_CHECKNAMESFAIL)) o |= DNS_MASTER_CHECKNAMESFAIL;
  if (zone->option(DNS_ZONEOPT_CHECKWILDCARD)) o |= DNS_MASTER_CHECKWILDCARD;
  if (zone->option(DNS_ZONEOPT_CHECKMX)) o |= DNS_MASTER_CHECKMX;
  if (zone->option(DNS_ZONEOPT_CHECKMXFAIL)) o |= DNS_MASTER_CHECKMXFAIL;
  return o;
}

std::uint32_t db_serial(dns_db_t *db) {
  std::uint32_t serial = 0;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, dns_db_origin(db), false, &node) != KEL_R_SUCCESS) return 0;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr) ==
      KEL_R_SUCCESS) {
    if (dns_rdataset_first(&rds) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      if (rdata.length >= 20) serial = dns_soa_getserial(&rdata);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
  return serial;
}

// Whether the journal's last serial comes before `serial`.
bool journal_ends_before(dns_zone_t *zone, const std::string &journal, std::uint32_t serial) {
  dns_journal_t *j = nullptr;
  if (dns_journal_open(zone->mctx, journal.c_str(), DNS_JOURNAL_READ, &j) != KEL_R_SUCCESS)
    return false;
  const bool before = kel_serial_gt(serial, dns_journal_last_serial(j));
  dns_journal_destroy(&j);
  return before;
}

// Whether the data served end where the journal does: the file that did
// not continue the journal (edited while the zone was frozen) can be
// journaled as one change from them.
bool served_at_journal_end(dns_zone_t *zone, const std::string &journal) {
  dns_db_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr) dns_db_attach(zone->db, &old);
  }
  if (old == nullptr) return false;
  bool at_end = false;
  dns_journal_t *j = nullptr;
  if (dns_journal_open(zone->mctx, journal.c_str(), DNS_JOURNAL_READ, &j) == KEL_R_SUCCESS) {
    at_end = db_serial(old) == dns_journal_last_serial(j);
    dns_journal_destroy(&j);
  }
  dns_db_detach(&old);
  return at_end;
}

// ixfr-from-differences: the change from the data served to the data
// just loaded goes to the journal, so the secondaries can take it by IXFR.
void record_difference(dns_zone_t *zone, dns_db_t *db, const std::string &journal) {
  dns_db_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr) dns_db_attach(zone->db, &old);
  }
  if (old == nullptr) return;
  const std::uint32_t from = db_serial(old), to = db_serial(db);
  if (from != to) {
    dns_dbversion_t *oldver = nullptr, *newver = nullptr;
    dns_db_currentversion(old, &oldver);
    dns_db_currentversion(db, &newver);
    kel_result_t r = KEL_R_RANGE;
    if (kel_serial_gt(to, from)) {
      // The signing and updates append to the journal on the zone's task.
      std::lock_guard<std::mutex> jg(zone->journal_lock);
      r = dns_db_diff(zone->mctx, old, oldver, db, newver, journal.c_str());
    }
    dns_db_closeversion(db, &newver, false);
    dns_db_closeversion(old, &oldver, false);
    if (r == KEL_R_SUCCESS) {
      dns_zone_log(zone, KEL_LOG_INFO, "difference %u -> %u written to the journal", from, to);
      dns_internal::zone_compact_journal(zone, to);
    }
    else if (r != DNS_R_UNCHANGED)
      dns_zone_log(zone, KEL_LOG_ERROR, "difference %u -> %u not journaled: %s", from, to,
                   kel_result_totext(r));
  }
  dns_db_detach(&old);
}

}  // namespace

static kel_result_t load_own(dns_zone_t *zone, kel_result_t rawresult, bool *built);

kel_result_t dns_zone_load(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(zone->has_origin);
  // An inline-signing zone's data are its raw zone's: that one is loaded
  // first; the signed copy is made from it by signing.
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  kel_result_t rawresult = KEL_R_SUCCESS;
  if (raw != nullptr) {
    rawresult = dns_zone_load(raw);
    dns_zone_detach(&raw);
  }
  bool built = false;
  kel_result_t result = load_own(zone, rawresult, &built);
  // The signed copy on disk may load while its raw zone's file does not:
  // the signed zone goes on serving, but the load failed.
  bool ok = [](kel_result_t r) { return r == KEL_R_SUCCESS || r == DNS_R_UPTODATE; }(result);
  // Raw data read anew (at a start or a reload) that the signed copy on
  // disk may not have yet: their difference is carried over.
  if (ok && !built && rawresult == KEL_R_SUCCESS) {
    dns_zone_getraw(zone, &raw);
    if (raw != nullptr) {
      dns_internal::zone_inline_rawreplaced(raw);
      dns_zone_detach(&raw);
    }
  }
  if (ok && rawresult != KEL_R_SUCCESS && rawresult != DNS_R_UPTODATE) return rawresult;
  return result;
}

// What is loaded came from this file (same time and size), journal,
// format, options and database arguments.
static bool load_unchanged(dns_zone_t *zone, const dns_zone::loadstamp &now,
                           const std::vector<std::string> &dbargv) {
  const dns_zone::filestamp stamp = dns_internal::zone_filestamp(now.file);
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->db != nullptr && zone->has_last_load && zone->last_load == now &&
         zone->loaded_dbargv == dbargv && stamp.exists && stamp == zone->file_stamp;
}

static kel_result_t load_own(dns_zone_t *zone, kel_result_t rawresult, bool *built) {
  bool inline_signed;
  std::string file, journal;
  dns_masterformat_t format = dns_masterformat_text;
  std::vector<std::string> dbargv;
  unsigned int options;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    inline_signed = zone->raw != nullptr;
    file = zone->masterfile;
    journal = zone->journalfile();
    format = zone->masterformat;
    dbargv = zone->dbargv;
    options = master_options(zone);
  }
  const bool rbt = dbargv[0] == "rbt";
  if (inline_signed && rbt) {
    // The signed copy's file and journal are this server's own record of
    // the data it holds (dumped from them, journaled with each change):
    // once loaded they have nothing new, and reading a large copy again
    // on every reload cost more than the raw zone's load and its carry.
    // What the raw zone brings comes in by the carry.
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr && zone->loaded_dbargv == dbargv) return DNS_R_UPTODATE;
  }
  if (file.empty() && rbt) {
    // A database handed to the zone (dns_zone_replacedb) is all there is.
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr) return DNS_R_UPTODATE;
  }
  if (file.empty() && rbt) {
    dns_zone_log(zone, KEL_LOG_ERROR, "%s", dns_zonemsg::kNoFile);
    return DNS_R_NOMASTERFILE;
  }
  if (!rbt) {
    // A persistent database keeps its data itself: once created from the
    // same arguments there is nothing to read again.
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr && zone->loaded_dbargv == dbargv && dns_db_ispersistent(zone->db))
      return DNS_R_UPTODATE;
  }
  dns_zone::loadstamp now;
  now.file = file;
  now.journal = journal;
  now.format = format;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    now.options = zone->options;
    now.type = zone->type;
    now.checkmx = zone->checkmx;
    now.checkns = zone->checkns;
    now.checksrv = zone->checksrv;
  }
  if (rbt) {
    // A reload of an unchanged zone (the daemon reloads every zone of the
    // configuration) keeps what is loaded, and costs no new database:
    // an in-memory database is never persistent, so the file decides.
    now.journal_stamp = dns_internal::zone_filestamp(journal);
    if (load_unchanged(zone, now, dbargv)) {
      dns_zone_log(zone, KEL_LOG_DEBUG(1), "%s", dns_zonemsg::kUnchanged);
      return DNS_R_UPTODATE;
    }
  }
  const dns_name_t *origin = dns_fixedname_name(&zone->origin);
  std::vector<char *> argv;
  for (std::size_t i = 1; i < dbargv.size(); i++) argv.push_back(dbargv[i].data());
  dns_db_t *db = nullptr;
  kel_result_t r = dns_db_create(zone->mctx, dbargv[0].c_str(), origin,
                                 zone->type == dns_zone_stub ? dns_dbtype_stub : dns_dbtype_zone,
                                 zone->rdclass, static_cast<unsigned int>(argv.size()),
                                 argv.empty() ? nullptr : argv.data(), &db);
  if (r != KEL_R_SUCCESS) {
    dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kLoadFailed,
                 file.empty() ? dbargv[0].c_str() : file.c_str(), kel_result_totext(r));
    return r;
  }
  if (dns_db_ispersistent(db)) {
    // No file, no journal: the records are the implementation's, and
    // the file-oriented checks do not apply to them.
    const std::uint32_t serial = db_serial(db);
    {
      std::lock_guard<std::mutex> g(zone->lock);
      dns_internal::zone_swapdb_locked(zone, db);
      zone->loaded_dbargv = dbargv;
      zone->file_serial = serial;
      zone->file_stale = false;
    }
    dns_zone_log(zone, KEL_LOG_INFO, dns_zonemsg::kLoaded, serial);
    return KEL_R_SUCCESS;
  }
  if (file.empty()) {
    dns_db_detach(&db);
    dns_zone_log(zone, KEL_LOG_ERROR, "%s", dns_zonemsg::kNoFile);
    return DNS_R_NOMASTERFILE;
  }
  if (!rbt) {
    now.journal_stamp = dns_internal::zone_filestamp(journal);
    if (load_unchanged(zone, now, dbargv)) {
      dns_db_detach(&db);
      dns_zone_log(zone, KEL_LOG_DEBUG(1), "%s", dns_zonemsg::kUnchanged);
      return DNS_R_UPTODATE;
    }
  }

  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  r = dns_db_beginload(db, &callbacks);
  if (r != KEL_R_SUCCESS) {
    dns_db_detach(&db);
    return r;
  }
  LoadCtx ctx{zone, &callbacks, callbacks.add, callbacks.add_private,
              zone->option(DNS_ZONEOPT_CHECKDUPRR) || zone->option(DNS_ZONEOPT_CHECKDUPRRFAIL),
              zone->option(DNS_ZONEOPT_CHECKDUPRRFAIL), {}, {}};
  callbacks.add = zone_add;
  callbacks.add_private = &ctx;
  if (ctx.checkdup) {
    callbacks.dup = zone_dup;
    callbacks.dup_private = &ctx;
  }
  callbacks.error = zone_error;
  callbacks.warn = zone_warn;
  callbacks.error_private = zone;
  callbacks.warn_private = zone;
  dns_masterrawheader_t header;
  dns_master_initrawheader(&header);
  r = dns_master_loadfile5(file.c_str(), origin, origin, zone->rdclass, options, 0, &callbacks,
                           nullptr, nullptr, zone->mctx, format, &header);
  // endload gets back the database's own callbacks.
  callbacks.add = ctx.dbadd;
  callbacks.add_private = ctx.dbadd_private;
  kel_result_t er = dns_db_endload(db, &callbacks);
  if (r == DNS_R_SEENINCLUDE) r = KEL_R_SUCCESS;
  if (r == KEL_R_SUCCESS) r = er;
  ctx.aliases = {};
  if (r == KEL_R_FILENOTFOUND && inline_signed) {
    // No signed copy yet: it is made from the raw zone, whose load is
    // what counts.
    dns_zone_log(zone, KEL_LOG_DEBUG(1), dns_zonemsg::kLoadFailed, file.c_str(),
                 kel_result_totext(r));
    dns_db_detach(&db);
    if (rawresult == KEL_R_SUCCESS || rawresult == DNS_R_UPTODATE)
      *built = dns_internal::zone_inline_build(zone) == KEL_R_SUCCESS;
    return rawresult;
  }
  if (r == KEL_R_FILENOTFOUND && (zone->type == dns_zone_slave || zone->type == dns_zone_stub)) {
    // No copy yet: the zone waits for its first transfer, which is no
    // error.
    dns_zone_log(zone, KEL_LOG_DEBUG(1), dns_zonemsg::kLoadFailed, file.c_str(),
                 kel_result_totext(r));
    dns_db_detach(&db);
    return r;
  }
  if (r != KEL_R_SUCCESS) {
    dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kLoadFailed, file.c_str(),
                 kel_result_totext(r));
    dns_zone_log(zone, KEL_LOG_ERROR, "%s", dns_zonemsg::kNotLoaded);
    dns_db_detach(&db);
    return r;
  }

  const std::uint32_t fileserial = db_serial(db);
  const dns_zone::filestamp stamp = dns_internal::zone_filestamp(file);
  bool journaled = false;
  bool continue_journal = false;
  if (!zone->option(DNS_ZONEOPT_NOMERGE) && !journal.empty()) {
    r = dns_journal_rollforward(zone->mctx, db, 0, journal.c_str());
    if (r == KEL_R_RANGE && journal_ends_before(zone, journal, fileserial)) {
      if (zone->option(DNS_ZONEOPT_IXFRFROMDIFFS)) {
        // The file is newer than the differences recorded from it: the
        // journal is history, nothing to apply.
        r = DNS_R_UPTODATE;
      } else if (dns_zone_isdynamic(zone, true) && served_at_journal_end(zone, journal)) {
        // A dynamic zone's file edited by hand while frozen: it holds the
        // journaled changes and more; the step from the data served to it
        // goes to the journal, which later updates then continue.
        r = DNS_R_UPTODATE;
        continue_journal = true;
      }
    }
    if (r == KEL_R_SUCCESS) {
      journaled = true;
      dns_zone_log(zone, KEL_LOG_INFO, dns_zonemsg::kJournalApplied, journal.c_str(),
                   db_serial(db));
    } else if (r != KEL_R_NOTFOUND && r != DNS_R_UPTODATE) {
      dns_zone_log(zone, KEL_LOG_ERROR, dns_zonemsg::kJournalFailed, journal.c_str(),
                   kel_result_totext(r));
      dns_zone_log(zone, KEL_LOG_ERROR, "%s", dns_zonemsg::kNotLoaded);
      dns_db_detach(&db);
      return r;
    }
  }

  // A journal may have added nodes the load did not see: then every
  // node is visited.
  r = dns_internal::zone_postload_checks(zone, db, journaled ? nullptr : &ctx.checked_owners);
  ctx.checked_owners = {};
  if (r != KEL_R_SUCCESS) {
    dns_zone_log(zone, KEL_LOG_ERROR, "%s", dns_zonemsg::kNotLoaded);
    dns_db_detach(&db);
    return r;
  }

  const std::uint32_t serial = db_serial(db);
  if ((zone->option(DNS_ZONEOPT_IXFRFROMDIFFS) || continue_journal) && !journal.empty()) {
    record_difference(zone, db, journal);
    now.journal_stamp = dns_internal::zone_filestamp(journal);
  }
  bool signed_now = false;
  // What the signing journaled is freed once the zone is served.
  dns_diff_t spent;
  dns_diff_init(zone->mctx, &spent);
  // A signing failure is logged and leaves the data as loaded: serving
  // the zone as its file has it beats not serving it.
  if (zone->type == dns_zone_master)
    (void)dns_internal::zone_maintain_signing(zone, db, &signed_now, &spent);
  const bool secure = dns_db_issecure(db);
  {
    std::lock_guard<std::mutex> g(zone->lock);
    dns_internal::zone_swapdb_locked(zone, db);
    zone->loaded_dbargv = dbargv;
    zone->file_serial = fileserial;
    zone->file_stale = journaled || signed_now;
    zone->file_stamp = stamp;
    zone->last_load = now;
    zone->has_last_load = true;
  }
  dns_zone_log(zone, KEL_LOG_INFO, secure ? dns_zonemsg::kLoadedSigned : dns_zonemsg::kLoaded,
               signed_now ? db_serial(db) : serial);
  dns_diff_clear(&spent);
  if (zone->type == dns_zone_master) dns_internal::zone_resume_signing(zone, db);
  return KEL_R_SUCCESS;
}

dns_zone::filestamp dns_internal::zone_filestamp(const std::string &file) {
  dns_zone::filestamp st;
  struct stat sb;
  if (file.empty() || ::stat(file.c_str(), &sb) != 0) return st;
  st.exists = true;
  st.sec = static_cast<long long>(sb.st_mtim.tv_sec);
  st.nsec = static_cast<long long>(sb.st_mtim.tv_nsec);
  st.size = static_cast<long long>(sb.st_size);
  return st;
}

kel_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump) {
  REQUIRE(DNS_ZONE_VALID(zone) && db != nullptr);
  std::string file;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    dns_db_t *ref = nullptr;
    dns_db_attach(db, &ref);
    dns_internal::zone_swapdb_locked(zone, ref);
    zone->loaded_dbargv = zone->dbargv;
    zone->has_last_load = false;
    // The new data are not what the file holds.
    zone->file_stale = true;
    file = zone->masterfile;
  }
  if (dump && !file.empty()) return dns_zone_dump(zone);
  return KEL_R_SUCCESS;
}

kel_result_t dns_zone_loadnew(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->db != nullptr) return KEL_R_SUCCESS;
  }
  return dns_zone_load(zone);
}

kel_result_t dns_zone_flush(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // Only dynamic zones hold data their file lacks; a static zone's file
  // is kept as its author wrote it.
  if (!dns_zone_isdynamic(zone, true)) return KEL_R_SUCCESS;
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return KEL_R_SUCCESS;  // nothing loaded
  bool changed = false;
  if (!dns_db_ispersistent(db)) {
    const std::uint32_t serial = db_serial(db);
    std::string file;
    {
      std::lock_guard<std::mutex> g(zone->lock);
      file = zone->masterfile;
    }
    const dns_zone::filestamp now = dns_internal::zone_filestamp(file);
    std::lock_guard<std::mutex> g(zone->lock);
    changed = zone->db == db && (zone->file_stale || serial != zone->file_serial ||
                                 !now.exists || !(now == zone->file_stamp));
  }
  dns_db_detach(&db);
  if (!changed) return KEL_R_SUCCESS;
  return dns_zone_dump(zone);
}

