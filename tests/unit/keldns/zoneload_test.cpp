// Zone load paths: a zone served by a simple-database driver loads
// without a file (and is up to date afterwards), loadnew loads only what
// was never loaded, and flush writes a dynamic zone's file only when the
// file no longer holds the zone's data.
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <dns/zone.h>

#include "db_testutil.h"
#include "diff_testutil.h"
#include "../../../lib/keldns/journal/journal_p.h"
#include "../../../lib/keldns/zone/maint_p.h"
#include "../../../lib/keldns/zone/zone_p.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> created;

kel_result_t drv_lookup(const char *, const char *name, void *, dns_sdblookup_t *lk,
                        dns_clientinfomethods_t *, dns_clientinfo_t *) {
  if (std::string(name) == "www") return dns_sdb_putrr(lk, "A", 300, "192.0.2.80");
  return KEL_R_NOTFOUND;
}

kel_result_t drv_authority(const char *, void *, dns_sdblookup_t *lk) {
  kel_result_t r = dns_sdb_putsoa(lk, "@", "hostmaster", 42);
  if (r == KEL_R_SUCCESS) r = dns_sdb_putrr(lk, "NS", 0, "ns");
  return r;
}

kel_result_t drv_create(const char *zone, int argc, char **argv, void *, void **dbdata) {
  std::string s = zone;
  for (int i = 0; i < argc; i++) s += std::string(" ") + argv[i];
  created.push_back(s);
  static char data[] = "data";
  *dbdata = data;
  return KEL_R_SUCCESS;
}

const char *kText =
    "$TTL 300\n"
    "@\tSOA\tns hostmaster 5 3600 900 604800 300\n"
    "\tNS\tns\n"
    "ns\tA\t192.0.2.1\n";

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ZoneLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    created.clear();
    dns_sdbmethods_t m{drv_lookup, drv_authority, nullptr, drv_create, nullptr, nullptr};
    ASSERT_EQ(dns_sdb_register("_zonedrv", &m, nullptr, DNS_SDBFLAG_RELATIVEOWNER, mctx, &imp),
              KEL_R_SUCCESS);
    char templ[] = "/tmp/zoneloadtest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    file = (dir / "zone.db").string();
    ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
    dns_zone_settype(zone, dns_zone_master);
    dbtest::Name origin("example.");
    ASSERT_EQ(dns_zone_setorigin(zone, origin), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (zone != nullptr) dns_zone_detach(&zone);
    if (imp != nullptr) dns_sdb_unregister(&imp);
    fs::remove_all(dir);
    kel_mem_detach(&mctx);
  }
  void setdbtype(std::vector<const char *> argv) {
    ASSERT_EQ(dns_zone_setdbtype(zone, static_cast<unsigned int>(argv.size()), argv.data()),
              KEL_R_SUCCESS);
  }
  // The zone of kText from its file, dynamic.
  void load_dynamic() {
    ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
    std::ofstream(file) << kText;
    makedynamic();
    ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  }
  void makedynamic() {
    dns_acl_t *any = nullptr;
    ASSERT_EQ(dns_acl_any(mctx, &any), KEL_R_SUCCESS);
    dns_zone_setupdateacl(zone, any);
    dns_acl_detach(&any);
  }
  dns_db_t *getdb() {
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
    return db;
  }
  // dns_db_find through the zone's database: result and "a|b" rdata.
  std::pair<kel_result_t, std::string> find(const char *name, dns_rdatatype_t type) {
    dns_db_t *db = getdb();
    if (db == nullptr) return {KEL_R_FAILURE, ""};
    dbtest::Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db, n, nullptr, type, 0, 0, nullptr,
                                 dns_fixedname_name(&found), &rds, nullptr);
    std::string text;
    if (dns_rdataset_isassociated(&rds)) {
      text = dbtest::rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detach(&db);
    return {r, text};
  }

  kel_mem_t *mctx = nullptr;
  dns_sdbimplementation_t *imp = nullptr;
  fs::path dir;
  std::string file;
  dns_zone_t *zone = nullptr;
};

TEST_F(ZoneLoadTest, DriverZoneLoadsWithoutAFileAndAnswers) {
  setdbtype({"_zonedrv", "arg1"});
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(created, std::vector<std::string>{"example arg1"});
  EXPECT_EQ(dns_zone_getserial(zone), 42u);
  EXPECT_EQ(find("www.example.", dns_rdatatype_a),
            std::make_pair(kel_result_t(KEL_R_SUCCESS), std::string("192.0.2.80")));
  EXPECT_EQ(find("nothere.example.", dns_rdatatype_a).first, DNS_R_NXDOMAIN);

  // Loaded again, and loadnew: the same database, no new driver instance.
  dns_db_t *first = getdb();
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  EXPECT_EQ(dns_zone_loadnew(zone), KEL_R_SUCCESS);
  dns_db_t *now = getdb();
  EXPECT_EQ(now, first);
  EXPECT_EQ(created.size(), 1u);
  dns_db_detach(&now);
  dns_db_detach(&first);

  // New arguments make a new database.
  setdbtype({"_zonedrv", "arg2"});
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(created.back(), "example arg2");

  // Nothing of it is ever written to a file, even for a dynamic zone.
  makedynamic();
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_TRUE(fs::is_empty(dir));
  dns_zone_dialup(zone);
}

TEST_F(ZoneLoadTest, UnknownDatabaseTypeFailsAndLeavesTheZoneUnloaded) {
  setdbtype({"_nosuchdrv"});
  EXPECT_NE(dns_zone_load(zone), KEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
}

TEST_F(ZoneLoadTest, FileZoneStillNeedsItsFile) {
  EXPECT_EQ(dns_zone_load(zone), DNS_R_NOMASTERFILE);
  EXPECT_EQ(dns_zone_loadnew(zone), DNS_R_NOMASTERFILE);
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_FILENOTFOUND);
  std::ofstream(file) << kText;
  // loadnew loads a zone never loaded, and leaves a loaded one alone even
  // when its file changed; load reads the file again.
  ASSERT_EQ(dns_zone_loadnew(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  std::ofstream(file) << "$TTL 300\n@ SOA ns hostmaster 6 3600 900 604800 300\n NS ns\n";
  EXPECT_EQ(dns_zone_loadnew(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
}

TEST_F(ZoneLoadTest, FlushWritesOnlyADynamicZoneWhoseFileIsBehind) {
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
  const std::string authored = std::string("; the author's comment\n") + kText;
  std::ofstream(file) << authored;
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);  // not loaded: nothing
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);

  // Static: never written, even when the file went away.
  fs::remove(file);
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(file) << authored;
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);

  // Dynamic and unchanged since it was read: the file is left as it is.
  makedynamic();
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_EQ(slurp(file), authored);

  // The file removed or replaced behind the zone's back: written again.
  fs::remove(file);
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_NE(slurp(file).find("hostmaster"), std::string::npos);
  std::ofstream(file) << "; stale\n";
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_NE(slurp(file).find("hostmaster"), std::string::npos);
  // After that write the file is current again.
  std::string written = slurp(file);
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  EXPECT_EQ(slurp(file), written);
}

TEST_F(ZoneLoadTest, FlushWritesWhatTheJournalAddedAtLoad) {
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
  std::ofstream(file) << kText;
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, (file + ".jnl").c_str(), DNS_JOURNAL_CREATE, &j),
            KEL_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  difftest::add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA",
                "ns.example. hostmaster.example. 5 3600 900 604800 300");
  difftest::add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA",
                "ns.example. hostmaster.example. 6 3600 900 604800 300");
  difftest::add(&diff, DNS_DIFFOP_ADD, "new.example.", 300, "A", "192.0.2.6");
  ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS);
  dns_diff_clear(&diff);
  dns_journal_destroy(&j);

  makedynamic();
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_getserial(zone), 6u);
  EXPECT_EQ(dns_zone_flush(zone), KEL_R_SUCCESS);
  const std::string written = slurp(file);
  EXPECT_NE(written.find("192.0.2.6"), std::string::npos) << written;
  // The file now holds the journal's change: reading it without the
  // journal gives the same data.
  fs::remove(file + ".jnl");
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
}

// A change as an incoming transfer makes it: written to the journal, then
// committed to the zone's database.
void journal_and_commit(kel_mem_t *mctx, dns_zone_t *zone, const std::string &journal,
                        std::uint32_t from, const char *addr) {
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  const std::string soa = "ns.example. hostmaster.example. %u 3600 900 604800 300";
  char old_soa[128], new_soa[128];
  std::snprintf(old_soa, sizeof(old_soa), soa.c_str(), from);
  std::snprintf(new_soa, sizeof(new_soa), soa.c_str(), from + 1);
  difftest::add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA", old_soa);
  difftest::add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA", new_soa);
  difftest::add(&diff, DNS_DIFFOP_ADD, "new.example.", 300, "A", addr);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j), KEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS);
  dns_journal_destroy(&j);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  ASSERT_EQ(dns_diff_apply(&diff, db, ver), KEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  dns_db_detach(&db);
  dns_diff_clear(&diff);
}

// sync -clean's step: the journal goes only with the file holding all it
// had.  While a transfer has it open, the removal waits for the transfer
// to let go, and the file is written again with what it committed.
TEST_F(ZoneLoadTest, JournalRemovalWaitsForTheTransferThatHoldsIt) {
  const std::string journal = file + ".jnl";
  ASSERT_NO_FATAL_FAILURE(load_dynamic());

  // Nobody holds it: flushed and removed at once.
  journal_and_commit(mctx, zone, journal, 5, "192.0.2.6");
  EXPECT_EQ(dns_zone_flushandremovejournal(zone), KEL_R_SUCCESS);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_NE(slurp(file).find("192.0.2.6"), std::string::npos);

  // A transfer holds it and writes after the removal was asked for.
  dns_internal::zone_journal_use(zone);
  journal_and_commit(mctx, zone, journal, 6, "192.0.2.7");
  EXPECT_EQ(dns_zone_flushandremovejournal(zone), KEL_R_SUCCESS);
  EXPECT_TRUE(fs::exists(journal));
  journal_and_commit(mctx, zone, journal, 7, "192.0.2.8");
  dns_internal::zone_journal_release(zone);
  EXPECT_FALSE(fs::exists(journal));
  const std::string written = slurp(file);
  // Every change is in the file alone.
  for (const char *want : {"192.0.2.6", "192.0.2.7", "192.0.2.8", "8          ; serial"})
    EXPECT_NE(written.find(want), std::string::npos) << want << "\n" << written;

  // Let go with nothing asked: the journal stays.
  dns_internal::zone_journal_use(zone);
  journal_and_commit(mctx, zone, journal, 8, "192.0.2.9");
  dns_internal::zone_journal_release(zone);
  EXPECT_TRUE(fs::exists(journal));
}

// A compaction paused just before its new file replaces the journal.
std::atomic<bool> compaction_paused{false};
std::atomic<bool> restart_done{false};
void pause_compaction() {
  compaction_paused = true;
  // Long enough for a restart that ignores the compaction to finish;
  // one that waits for it finishes after this.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!restart_done && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A whole-zone transfer drops the journal of the data it replaces while
// a compaction of that journal is under way (a load on another thread):
// the compaction's rename must not bring the old journal back, which the
// next start would refuse to apply to the transferred data.
TEST_F(ZoneLoadTest, JournalDroppedByATransferStaysGoneAfterACompaction) {
  const std::string journal = file + ".jnl";
  ASSERT_NO_FATAL_FAILURE(load_dynamic());
  journal_and_commit(mctx, zone, journal, 5, "192.0.2.6");
  journal_and_commit(mctx, zone, journal, 6, "192.0.2.7");
  // Room for the newest transaction only: the compaction rewrites.
  dns_zone_setjournalsize(zone, 1024 + 300);

  compaction_paused = false;
  restart_done = false;
  dns_internal::journal_compact_before_rename = pause_compaction;
  std::thread compaction([&] { dns_internal::zone_compact_journal(zone, 7); });
  for (int i = 0; i < 6000 && !compaction_paused; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(compaction_paused);
  std::thread transfer([&] {
    dns_internal::zone_journal_restart(zone, [](const char *) { return false; });
    restart_done = true;
  });
  transfer.join();
  compaction.join();
  dns_internal::journal_compact_before_rename = nullptr;
  EXPECT_FALSE(fs::exists(journal));
}

// ixfr-from-differences: a reload of a changed file writes the step to
// the journal, and waits while another writer (the signing, an update)
// holds the journal: two writers appending at once would write over each
// other's transaction.
TEST_F(ZoneLoadTest, ReloadWritesItsDifferenceOnlyWithTheJournalLock) {
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
  dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
  const std::string journal = file + ".jnl";
  std::ofstream(file) << kText;
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  std::string changed = kText;
  changed.replace(changed.find(" 5 "), 3, " 6 ");
  std::ofstream(file) << changed << "www\tA\t192.0.2.80\n";

  dns_zone_lockjournal(zone);
  std::atomic<bool> loaded{false};
  std::thread reload([&] {
    EXPECT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
    loaded = true;
  });
  // Long enough for a reload that ignores the lock to finish.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!loaded && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(journal)) << "written while another writer held it";
  dns_zone_unlockjournal(zone);
  reload.join();
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), 5u);
  EXPECT_EQ(dns_journal_last_serial(j), 6u);
  dns_journal_destroy(&j);
}

// After a transfer the journal is cut to its size only once the file
// holds the transferred data: a dump that fails (a full disk) must leave
// a journal that still continues the file, so the next start loads the
// zone from the two.
TEST_F(ZoneLoadTest, TransferKeepsTheJournalWholeWhileTheFileIsBehind) {
  const fs::path sub = dir / "sub", away = dir / "away";
  fs::create_directory(sub);
  const std::string zonefile = (sub / "zone.db").string(), journal = (dir / "zone.jnl").string();
  dns_zone_settype(zone, dns_zone_slave);
  ASSERT_EQ(dns_zone_setfile(zone, zonefile.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setjournal(zone, journal.c_str()), KEL_R_SUCCESS);
  std::ofstream(zonefile) << kText;
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  // Two incremental transfers, 5 -> 6 -> 7; room for the newest only.
  journal_and_commit(mctx, zone, journal, 5, "192.0.2.6");
  journal_and_commit(mctx, zone, journal, 6, "192.0.2.7");
  dns_zone_setjournalsize(zone, 1024 + 300);

  // The file's directory is gone for the dump.
  fs::rename(sub, away);
  dns_db_t *db = getdb();
  ASSERT_NE(db, nullptr);
  dns_internal::zone_newdata(zone, db, false, nullptr);
  dns_db_detach(&db);
  fs::rename(away, sub);

  // A start: the file (serial 5) and the journal.
  dns_zone_detach(&zone);
  ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
  dns_zone_settype(zone, dns_zone_slave);
  dbtest::Name origin("example.");
  ASSERT_EQ(dns_zone_setorigin(zone, origin), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile(zone, zonefile.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setjournal(zone, journal.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 7u);
}

}  // namespace

namespace {

// A reload of the whole configuration loads every zone again: only zones
// whose file (or journal, format or load options) changed are read.
TEST_F(ZoneLoadTest, UnchangedFileIsNotReadAgain) {
  ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
  std::ofstream(file) << kText;
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  dns_db_t *first = getdb();
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  dns_db_t *now = getdb();
  EXPECT_EQ(now, first);
  dns_db_detach(&now);

  struct Change {
    const char *what;
    std::function<void()> apply;
    std::uint32_t serial;
  } changes[] = {
      {"new serial",
       [&] { std::ofstream(file) << "$TTL 300\n@ SOA ns hostmaster 6 3600 900 604800 300\n NS ns\n"; },
       6},
      {"same text, touched",
       [&] {
         auto t = fs::last_write_time(file);
         fs::last_write_time(file, t + std::chrono::seconds(2));
       },
       6},
      {"load options", [&] { dns_zone_setoption(zone, DNS_ZONEOPT_CHECKWILDCARD, true); }, 6},
      {"journal named", [&] { ASSERT_EQ(dns_zone_setjournal(zone, (dir / "j.jnl").c_str()), KEL_R_SUCCESS); }, 6},
  };
  for (const auto &c : changes) {
    c.apply();
    EXPECT_EQ(dns_zone_load(zone), KEL_R_SUCCESS) << c.what;
    EXPECT_EQ(dns_zone_getserial(zone), c.serial) << c.what;
    EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE) << c.what;
  }
  dns_db_detach(&first);

  // A removed file is an error, and the loaded data stay.
  fs::remove(file);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_FILENOTFOUND);
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
}

TEST_F(ZoneLoadTest, ReplacedDatabaseServesAZoneWithoutAFile) {
  dbtest::Name origin("example.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_NOMASTERFILE);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  dns_db_t *now = getdb();
  EXPECT_EQ(now, db);
  dns_db_detach(&now);
  EXPECT_EQ(dns_zone_load(zone), DNS_R_UPTODATE);
  EXPECT_EQ(dns_zone_loadnew(zone), KEL_R_SUCCESS);

  // The lock-free check follows the swap.
  EXPECT_TRUE(dns_zone_dbis(zone, db));
  dns_db_t *second = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &second),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(zone, second, false), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_zone_dbis(zone, db));
  EXPECT_TRUE(dns_zone_dbis(zone, second));
  dns_db_detach(&second);
  dns_db_detach(&db);
}

// Requests ask whether their database is still the zone's while a reload
// swaps it on another thread: the swap stores the pointer atomically (a
// plain store here is a data race the thread sanitizer reports).
TEST_F(ZoneLoadTest, DatabaseCheckWhileAnotherThreadSwapsIt) {
  dbtest::Name origin("example.");
  dns_db_t *dbs[2] = {nullptr, nullptr};
  for (dns_db_t *&d : dbs)
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &d),
              KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(zone, dbs[0], false), KEL_R_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!done.load()) seen += dns_zone_dbis(zone, dbs[0]) + dns_zone_dbis(zone, dbs[1]);
  });
  // Swaps go on until the reader has checked a few times (it may start
  // late on a busy machine); the last swap, of an odd index, leaves dbs[1].
  for (int i = 0; i < 2000 || seen.load() < 10 || i % 2 == 1; i++) {
    ASSERT_EQ(dns_zone_replacedb(zone, dbs[i % 2], false), KEL_R_SUCCESS);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(dns_zone_dbis(zone, dbs[1]));
  EXPECT_GT(seen.load(), 0);
  for (dns_db_t *&d : dbs) dns_db_detach(&d);
}

}  // namespace

namespace {

// An inline-signing pair loads its raw zone's file; the signed copy is
// made from it when it is not there yet, which is no error.
TEST_F(ZoneLoadTest, InlineSigningPairLoadsTheRawZone) {
  std::ofstream(file) << kText;
  dns_zone_t *raw = nullptr;
  ASSERT_EQ(dns_zone_create(&raw, mctx), KEL_R_SUCCESS);
  dbtest::Name origin("example.");
  ASSERT_EQ(dns_zone_setorigin(raw, origin), KEL_R_SUCCESS);
  dns_zone_settype(raw, dns_zone_master);
  ASSERT_EQ(dns_zone_setfile(raw, file.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile(zone, (file + ".signed").c_str()), KEL_R_SUCCESS);
  dns_zone_link(zone, raw);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(raw), 5u);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
  dns_db_detach(&db);
  EXPECT_TRUE(fs::exists(file + ".signed"));
  // The raw zone's own failure is the pair's, though the signed copy on
  // disk loads and is served.
  fs::remove(file);
  dns_zone_detach(&raw);
  dns_zone_getraw(zone, &raw);
  ASSERT_EQ(dns_zone_setfile(raw, (file + ".missing").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_FILENOTFOUND);
  ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
  dns_db_detach(&db);
  dns_zone_detach(&raw);
}

}  // namespace
