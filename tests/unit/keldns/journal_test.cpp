// Journals: writing, IXFR-order reads between serials, crash safety (a
// file cut at every byte of its last transaction, torn headers), roll
// forward, compaction, printing, damaged files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dns/db.h>
#include <dns/journal.h>
#include <dns/rdataset.h>
#include <dns/soa.h>

#include "db_testutil.h"
#include "diff_testutil.h"

namespace fs = std::filesystem;
using difftest::add;
using difftest::soa;

namespace {

std::uint32_t soaserial(dns_db_t *db) {
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnode(db, dns_db_origin(db), false, &node), KEL_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr),
            KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(dns_rdataset_first(&rds), KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(&rds, &rdata);
  std::uint32_t serial = dns_soa_getserial(&rdata);
  dns_rdataset_disassociate(&rds);
  return serial;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    char templ[] = "/tmp/journaltest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    path = (dir / "zone.jnl").string();
  }
  void TearDown() override {
    fs::remove_all(dir);
    kel_mem_destroy(&mctx);
  }

  // The transaction from serial n to n+1: www's address moves from .n to
  // .n+1 and a name hN appears.
  void fill(dns_diff_t *diff, unsigned int n) {
    add(diff, DNS_DIFFOP_ADD, "h" + std::to_string(n) + ".example.", 300, "A", "192.0.2.200");
    add(diff, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2." + std::to_string(n));
    add(diff, DNS_DIFFOP_ADD, "example.", 300, "SOA", soa(n + 1));
    add(diff, DNS_DIFFOP_ADD, "www.example.", 300, "A", "192.0.2." + std::to_string(n + 1));
    add(diff, DNS_DIFFOP_DEL, "example.", 300, "SOA", soa(n));
  }
  kel_result_t write(unsigned int from) {
    dns_journal_t *j = nullptr;
    kel_result_t r = dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j);
    if (r != KEL_R_SUCCESS) return r;
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    fill(&diff, from);
    r = dns_journal_write_transaction(j, &diff);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
    return r;
  }
  // The records between two serials as "type:text" lines, or the result.
  std::string range(const std::string &file, std::uint32_t begin, std::uint32_t end) {
    dns_journal_t *j = nullptr;
    kel_result_t r = dns_journal_open(mctx, file.c_str(), DNS_JOURNAL_READ, &j);
    if (r != KEL_R_SUCCESS) return kel_result_totext(r);
    std::string out;
    r = dns_journal_iter_init(j, begin, end);
    if (r == KEL_R_SUCCESS) {
      for (r = dns_journal_first_rr(j); r == KEL_R_SUCCESS; r = dns_journal_next_rr(j)) {
        dns_name_t *name = nullptr;
        std::uint32_t ttl = 0;
        dns_rdata_t *rdata = nullptr;
        dns_journal_current_rr(j, &name, &ttl, &rdata);
        char buf[2048];
        kel_buffer_t b;
        kel_buffer_init(&b, buf, sizeof(buf) - 1);
        EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b), KEL_R_SUCCESS);
        buf[kel_buffer_usedlength(&b)] = 0;
        std::string text = buf;
        if (rdata->type == dns_rdatatype_soa)
          text = "SOA " + std::to_string(dns_soa_getserial(rdata));
        out += dbtest::totext(name) + " " + text + "\n";
      }
      if (r == KEL_R_NOMORE) r = KEL_R_SUCCESS;
    }
    dns_journal_destroy(&j);
    if (r != KEL_R_SUCCESS) out += kel_result_totext(r);
    return out;
  }
  std::string body(unsigned int n) {
    std::string a = std::to_string(n), b = std::to_string(n + 1);
    return "example SOA " + a + "\nwww.example 192.0.2." + a + "\nexample SOA " + b +
           "\nh" + a + ".example 192.0.2.200\nwww.example 192.0.2." + b + "\n";
  }
  std::uintmax_t size() { return fs::file_size(path); }

  kel_mem_t *mctx = nullptr;
  fs::path dir;
  std::string path;
};

TEST_F(JournalTest, MissingFileInReadModeIsNotFound) {
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_NOTFOUND);
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), KEL_R_NOTFOUND);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_journal_isempty(j));
  dns_journal_destroy(&j);
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_transactions(j), 0u);
  dns_journal_destroy(&j);
}

TEST_F(JournalTest, RangesReadInIxfrOrder) {
  for (unsigned int n = 1; n <= 3; n++) ASSERT_EQ(write(n), KEL_R_SUCCESS) << n;
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), 1u);
  EXPECT_EQ(dns_journal_last_serial(j), 4u);
  EXPECT_EQ(dns_journal_transactions(j), 3u);
  dns_journal_destroy(&j);

  struct Case {
    std::uint32_t begin, end;
    std::string want;
  };
  const Case cases[] = {
      {1, 4, body(1) + body(2) + body(3)},
      {2, 4, body(2) + body(3)},
      {1, 2, body(1)},
      {2, 3, body(2)},
      {3, 4, body(3)},
      {4, 4, "out of range"},  // no transaction starts at the last serial
      {0, 4, "out of range"},
      {2, 9, "out of range"},  // the end is never reached
      {3, 2, "out of range"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(range(path, c.begin, c.end), c.want) << c.begin << "->" << c.end;
}

TEST_F(JournalTest, TransactionMustContinueTheJournal) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  const auto before = size();
  EXPECT_EQ(write(5), KEL_R_RANGE);
  EXPECT_EQ(write(1), KEL_R_RANGE);
  EXPECT_EQ(size(), before);
  EXPECT_EQ(write(2), KEL_R_SUCCESS);

  // Without its SOA pair a diff is no transaction.
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), KEL_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_ADD, "x.example.", 300, "A", "192.0.2.1");
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_UNEXPECTED);
  add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA", soa(3));
  add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA", soa(3));  // no step forward
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_RANGE);
  dns_diff_clear(&diff);
  EXPECT_EQ(dns_journal_last_serial(j), 3u);
  dns_journal_destroy(&j);
}

// The sequences of one transfer count together or not at all: a batch
// with a link that does not follow leaves the journal exactly as it was,
// though the links before it were fine.
TEST_F(JournalTest, BatchOfTransactionsIsWrittenWholeOrNotAtAll) {
  struct Case {
    std::vector<unsigned int> froms;
    kel_result_t want;
    std::uint32_t last;  // the journal's last serial afterwards
  };
  const Case cases[] = {
      {{2, 3, 4}, KEL_R_SUCCESS, 5},
      {{2, 3, 7}, KEL_R_RANGE, 2},  // the third does not follow the second
      {{3}, KEL_R_RANGE, 2},        // the first does not follow the journal
      {{}, KEL_R_SUCCESS, 2},
  };
  for (const Case &c : cases) {
    fs::remove(path);
    ASSERT_EQ(write(1), KEL_R_SUCCESS);
    const auto before = range(path, 1, 2);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), KEL_R_SUCCESS);
    std::vector<dns_diff_t> diffs(c.froms.size());
    for (std::size_t i = 0; i < diffs.size(); i++) {
      dns_diff_init(mctx, &diffs[i]);
      fill(&diffs[i], c.froms[i]);
    }
    EXPECT_EQ(dns_journal_write_transactions(j, diffs.data(), diffs.size()), c.want);
    EXPECT_EQ(dns_journal_last_serial(j), c.last);
    for (dns_diff_t &d : diffs) dns_diff_clear(&d);
    dns_journal_destroy(&j);
    // Read back from the file, not from the writer's memory.
    ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
    EXPECT_EQ(dns_journal_last_serial(j), c.last);
    EXPECT_EQ(dns_journal_transactions(j), c.last - 1);
    dns_journal_destroy(&j);
    EXPECT_EQ(range(path, 1, 2), before);
    if (c.last == 5) {
      EXPECT_EQ(range(path, 1, 5), body(1) + body(2) + body(3) + body(4));
    }
  }
  // A writer that goes on after a refused batch starts where the journal ends.
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  EXPECT_EQ(range(path, 1, 3), body(1) + body(2));
}

TEST_F(JournalTest, BeginWritediffCommitInPieces) {
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), KEL_R_SUCCESS);
  dns_diff_t dels, adds;
  dns_diff_init(mctx, &dels);
  dns_diff_init(mctx, &adds);
  add(&adds, DNS_DIFFOP_ADD, "example.", 300, "SOA", soa(2));
  add(&adds, DNS_DIFFOP_ADD, "h1.example.", 300, "A", "192.0.2.200");
  add(&adds, DNS_DIFFOP_ADD, "www.example.", 300, "A", "192.0.2.2");
  add(&dels, DNS_DIFFOP_DEL, "example.", 300, "SOA", soa(1));
  add(&dels, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2.1");
  ASSERT_EQ(dns_journal_begin_transaction(j), KEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_writediff(j, &adds), KEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_writediff(j, &dels), KEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_commit(j), KEL_R_SUCCESS);
  dns_diff_clear(&dels);
  dns_diff_clear(&adds);
  dns_journal_destroy(&j);
  EXPECT_EQ(range(path, 1, 2), body(1));
}

// A crash while the last transaction was being appended: whatever prefix
// of its bytes reached the disk, reopening shows every earlier transaction
// and not the torn one; opening for writing cuts the tail off and the next
// transaction goes where the torn one was.
TEST_F(JournalTest, FileCutAnywhereInTheLastTransactionKeepsTheEarlierOnes) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  const auto good = size();
  ASSERT_EQ(write(3), KEL_R_SUCCESS);
  const auto full = size();
  ASSERT_GT(full, good);
  const std::string copy = (dir / "cut.jnl").string();
  for (auto cut = good; cut < full; cut++) {
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(cut)), 0);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, copy.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS)
        << "cut at " << cut;
    EXPECT_EQ(dns_journal_transactions(j), 2u) << cut;
    EXPECT_EQ(dns_journal_last_serial(j), 3u) << cut;
    dns_journal_destroy(&j);
    ASSERT_EQ(range(copy, 1, 3), body(1) + body(2)) << cut;
    EXPECT_EQ(range(copy, 3, 4), "out of range") << cut;
    if (cut == good || cut == full - 1 || cut % 7 == 0) {
      ASSERT_EQ(dns_journal_open(mctx, copy.c_str(), DNS_JOURNAL_WRITE, &j), KEL_R_SUCCESS);
      dns_diff_t diff;
      dns_diff_init(mctx, &diff);
      fill(&diff, 3);
      ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS) << cut;
      dns_diff_clear(&diff);
      dns_journal_destroy(&j);
      EXPECT_EQ(fs::file_size(copy), full) << cut;
      EXPECT_EQ(range(copy, 1, 4), body(1) + body(2) + body(3)) << cut;
    }
  }
}

// Data written but the header not yet: the new bytes are not part of the
// journal, and the writer reuses their place.
TEST_F(JournalTest, UncommittedTailIsIgnoredAndCutByTheWriter) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  const auto good = size();
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << "KJTX and whatever else a crash left behind";
  }
  EXPECT_EQ(range(path, 1, 2), body(1));
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  EXPECT_EQ(range(path, 1, 3), body(1) + body(2));
  EXPECT_GT(size(), good);
}

// A header write torn by a crash fails its checksum: the other copy, one
// transaction older, is current, so the transaction whose commit was cut
// short is not there.
TEST_F(JournalTest, TornHeaderFallsBackToThePreviousOne) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  ASSERT_EQ(write(3), KEL_R_SUCCESS);
  // Three commits after creation: sequence 4 is current, in slot A.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(100);
  f.put('\x55');
  f.close();
  EXPECT_EQ(range(path, 1, 3), body(1) + body(2));
  EXPECT_EQ(range(path, 3, 4), "out of range");
  // Both copies gone: no journal.
  f.open(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(612);
  f.put('\x55');
  f.close();
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), DNS_R_BADJOURNAL);
}

TEST_F(JournalTest, NotAJournal) {
  std::ofstream(path) << std::string(2000, 'x');
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), DNS_R_BADJOURNAL);
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), DNS_R_BADJOURNAL);
  EXPECT_EQ(fs::file_size(path), 2000u);  // never overwritten
  std::ofstream(path, std::ios::trunc) << "short";
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), DNS_R_BADJOURNAL);
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  EXPECT_EQ(dns_journal_print(mctx, path.c_str(), out), DNS_R_BADJOURNAL);
  std::fclose(out);
  std::free(buf);
}

// A crash while the journal was being made leaves the file without its
// headers (empty, or zeros where they were to go).  No transaction can
// have been committed to it: the zone's start finds nothing to apply, and
// the next writer makes it a journal.
TEST_F(JournalTest, FileWhoseCreationWasCutShortIsAnEmptyJournal) {
  const std::string zone =
      "$TTL 300\n@ SOA ns admin 1 3600 900 604800 300\n@ NS ns\nwww A 192.0.2.1\n";
  for (std::size_t zeros : {0u, 512u, 1024u}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(zeros, '\0');
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS) << zeros;
    EXPECT_TRUE(dns_journal_isempty(j));
    dns_journal_destroy(&j);
    dns_db_t *db = dbtest::makezone(mctx, "example.", zone);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_UPTODATE) << zeros;
    dns_db_detach(&db);
    ASSERT_EQ(write(1), KEL_R_SUCCESS) << zeros;
    EXPECT_EQ(range(path, 1, 2), body(1)) << zeros;
  }
  // Bytes that are not zeros are someone else's: never taken for ours.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(511, '\0') << 'x';
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), DNS_R_BADJOURNAL);
  EXPECT_EQ(fs::file_size(path), 512u);
}

// Every single-byte change of a small journal is either harmless or
// reported: never a crash, never an assertion.
TEST_F(JournalTest, DamagedBytesAreReportedNotTrusted) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  std::string data;
  {
    std::ifstream f(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::string copy = (dir / "bad.jnl").string();
  for (std::size_t i = 0; i < data.size(); i++) {
    std::string bad = data;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bad;
    (void)range(copy, 1, 3);
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    (void)dns_journal_print(mctx, copy.c_str(), out);
    std::fclose(out);
    std::free(buf);
  }
}

TEST_F(JournalTest, PrintShowsEveryTransaction) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  ASSERT_EQ(write(2), KEL_R_SUCCESS);
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  ASSERT_EQ(dns_journal_print(mctx, path.c_str(), out), KEL_R_SUCCESS);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text,
            "transaction 1 -> 2\n"
            "del example. 300 IN SOA ns.example. admin.example. 1 3600 900 604800 300\n"
            "del www.example. 300 IN A 192.0.2.1\n"
            "add example. 300 IN SOA ns.example. admin.example. 2 3600 900 604800 300\n"
            "add h1.example. 300 IN A 192.0.2.200\n"
            "add www.example. 300 IN A 192.0.2.2\n"
            "transaction 2 -> 3\n"
            "del example. 300 IN SOA ns.example. admin.example. 2 3600 900 604800 300\n"
            "del www.example. 300 IN A 192.0.2.2\n"
            "add example. 300 IN SOA ns.example. admin.example. 3 3600 900 604800 300\n"
            "add h2.example. 300 IN A 192.0.2.200\n"
            "add www.example. 300 IN A 192.0.2.3\n");
  EXPECT_EQ(dns_journal_print(mctx, (dir / "none.jnl").c_str(), stdout), KEL_R_NOTFOUND);
}

TEST_F(JournalTest, RollForwardFromTheZoneSerial) {
  for (unsigned int n = 1; n <= 3; n++) ASSERT_EQ(write(n), KEL_R_SUCCESS);
  auto zone = [&](unsigned int serial) {
    return "$TTL 300\n@ SOA ns admin " + std::to_string(serial) +
           " 3600 900 604800 300\n@ NS ns\nns A 192.0.2.250\nwww A 192.0.2." +
           std::to_string(serial) + "\n";
  };
  struct Case {
    unsigned int serial;
    kel_result_t result;
    unsigned int after;
  };
  const Case cases[] = {
      {1, KEL_R_SUCCESS, 4}, {2, KEL_R_SUCCESS, 4}, {4, DNS_R_UPTODATE, 4},
      {7, KEL_R_RANGE, 7},
  };
  for (const Case &c : cases) {
    dns_db_t *db = dbtest::makezone(mctx, "example.", zone(c.serial));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), c.result) << c.serial;
    EXPECT_EQ(soaserial(db), c.after) << c.serial;
    if (c.result == KEL_R_SUCCESS) {
      dbtest::Name www("www.example."), h("h3.example.");
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_db_findnode(db, www, false, &node), KEL_R_SUCCESS);
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, 0, &rds, nullptr),
                KEL_R_SUCCESS);
      EXPECT_EQ(dbtest::rdstext(&rds), "192.0.2.4");
      dns_rdataset_disassociate(&rds);
      dns_db_detachnode(db, &node);
      ASSERT_EQ(dns_db_findnode(db, h, false, &node), KEL_R_SUCCESS);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
  }
  dns_db_t *db = dbtest::makezone(mctx, "example.", zone(1));
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, (dir / "none.jnl").c_str()), KEL_R_NOTFOUND);
  dns_db_detach(&db);

  // A journal that does not fit the zone's data changes nothing.
  db = dbtest::makezone(mctx, "example.",
                        "$TTL 300\n@ SOA ns admin 1 3600 900 604800 300\n@ NS ns\n"
                        "www A 192.0.2.77\n");
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_NOTEXACT);
  EXPECT_EQ(soaserial(db), 1u);
  dns_db_detach(&db);
}

TEST_F(JournalTest, CompactionDropsWholeOldTransactions) {
  ASSERT_EQ(write(1), KEL_R_SUCCESS);
  const auto one = size() - 1024;  // every transaction has the same size
  for (unsigned int n = 2; n <= 5; n++) ASSERT_EQ(write(n), KEL_R_SUCCESS);
  struct Case {
    std::uint32_t serial, target;
    std::uint32_t first, last;
  };
  const Case cases[] = {
      {6, 0xffffffffu, 1, 6},                                     // nothing to do
      {6, static_cast<std::uint32_t>(1024 + 3 * one), 3, 6},      // the newest three fit
      {5, 0xffffffffu, 3, 5},                                     // past the zone: dropped
      {5, static_cast<std::uint32_t>(1024 + one + one / 2), 4, 5},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), c.serial, c.target), KEL_R_SUCCESS);
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
    EXPECT_EQ(dns_journal_first_serial(j), c.first) << c.serial << "/" << c.target;
    EXPECT_EQ(dns_journal_last_serial(j), c.last) << c.serial << "/" << c.target;
    dns_journal_destroy(&j);
  }
  EXPECT_EQ(range(path, 4, 5), body(4));
  // Compacted journals take new transactions.
  ASSERT_EQ(write(5), KEL_R_SUCCESS);
  EXPECT_EQ(range(path, 4, 6), body(4) + body(5));
  ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), 6, 1024), KEL_R_SUCCESS);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_journal_isempty(j));
  dns_journal_destroy(&j);
  EXPECT_EQ(dns_journal_compact(mctx, (dir / "none.jnl").c_str(), 1, 0), KEL_R_SUCCESS);
}

TEST_F(JournalTest, ManyTransactionsStayIndexed) {
  for (unsigned int n = 1; n <= 120; n++) ASSERT_EQ(write(n), KEL_R_SUCCESS) << n;
  for (unsigned int n : {1u, 2u, 37u, 64u, 99u, 119u, 120u})
    EXPECT_EQ(range(path, n, n + 1), body(n)) << n;
  EXPECT_EQ(range(path, 118, 121), body(118) + body(119) + body(120));
}

}  // namespace

// A transaction of many megabytes (a zone signed whole) goes out in
// several buffers: every record comes back in its order, the checksum
// holds over all of them, and the next transaction starts where it ends.
TEST_F(JournalTest, TransactionLargerThanTheWriteBufferReadsBack) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 7; i++) t += "\"" + std::string(250, static_cast<char>('a' + i)) + "\" ";
    return t;
  }();
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA", soa(1));
  add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA", soa(2));
  const unsigned int records = 7000;  // about 12 MB
  for (unsigned int i = 0; i < records; i++)
    add(&diff, DNS_DIFFOP_ADD, "t" + std::to_string(i) + ".example.", 300, "TXT", text);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), KEL_R_SUCCESS);
  ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS);
  dns_diff_clear(&diff);
  dns_journal_destroy(&j);
  ASSERT_GT(size(), records * 1700u);
  ASSERT_EQ(write(2), KEL_R_SUCCESS);

  const std::string all = range(path, 1, 3);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2 + records + 5u) << all.substr(0, 200);
  EXPECT_EQ(lines[0], "example SOA 1");
  EXPECT_EQ(lines[1], "example SOA 2");
  for (unsigned int i = 0; i < records; i++) {
    const std::string &l = lines[2 + i];
    ASSERT_EQ(l.rfind("t" + std::to_string(i) + ".example ", 0), 0u) << i << ": " << l.substr(0, 40);
    ASSERT_NE(l.find(std::string(250, 'g')), std::string::npos) << i;
  }
  std::string tail;
  for (std::size_t i = 2 + records; i < lines.size(); i++) tail += lines[i] + "\n";
  EXPECT_EQ(tail, body(2));

  // A byte changed in the last buffer's part of the body fails the
  // checksum: the transaction is not read.
  const std::string bad = (dir / "bad.jnl").string();
  fs::copy_file(path, bad);
  {
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(records * 1700u));
    f.put('!');
  }
  EXPECT_EQ(range(bad, 1, 2).find("example SOA 1\n"), std::string::npos);
}
