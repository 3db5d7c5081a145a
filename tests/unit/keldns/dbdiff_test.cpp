// The difference of two versions of a zone written to the journal
// (ixfr-from-differences): what each kind of change becomes, read back
// from the journal in IXFR order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <dns/db.h>
#include <dns/journal.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include "db_testutil.h"
#include "diff_testutil.h"

namespace fs = std::filesystem;

namespace {

std::string soa(unsigned int serial) {
  return "example. 300 IN SOA " + difftest::soa(serial) + "\n";
}

class DbDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    char templ[] = "/tmp/dbdifftest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    journal = (dir / "zone.jnl").string();
  }
  void TearDown() override {
    fs::remove_all(dir);
    kel_mem_destroy(&mctx);
  }

  kel_result_t diff(const std::string &from, const std::string &to) {
    dns_db_t *a = dbtest::makezone(mctx, "example.", from);
    dns_db_t *b = dbtest::makezone(mctx, "example.", to);
    dns_dbversion_t *va = nullptr, *vb = nullptr;
    dns_db_currentversion(a, &va);
    dns_db_currentversion(b, &vb);
    kel_result_t r = dns_db_diff(mctx, a, va, b, vb, journal.c_str());
    dns_db_closeversion(a, &va, false);
    dns_db_closeversion(b, &vb, false);
    dns_db_detach(&a);
    dns_db_detach(&b);
    return r;
  }

  // The journal's records from..to as "owner ttl type" lines.
  std::vector<std::string> read(std::uint32_t from, std::uint32_t to) {
    std::vector<std::string> out;
    dns_journal_t *j = nullptr;
    EXPECT_EQ(dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
    if (j == nullptr) return out;
    EXPECT_EQ(dns_journal_iter_init(j, from, to), KEL_R_SUCCESS);
    for (kel_result_t r = dns_journal_first_rr(j); r == KEL_R_SUCCESS; r = dns_journal_next_rr(j)) {
      dns_name_t *name = nullptr;
      std::uint32_t ttl = 0;
      dns_rdata_t *rdata = nullptr;
      dns_journal_current_rr(j, &name, &ttl, &rdata);
      char type[32];
      dns_rdatatype_format(rdata->type, type, sizeof(type));
      out.push_back(dbtest::totext(name) + " " + std::to_string(ttl) + " " + type);
    }
    dns_journal_destroy(&j);
    return out;
  }

  kel_mem_t *mctx = nullptr;
  fs::path dir;
  std::string journal;
};

TEST_F(DbDiffTest, EachKindOfChange) {
  const std::string common = "example. 300 IN NS ns.example.\nns.example. 300 IN A 192.0.2.1\n";
  ASSERT_EQ(diff(soa(1) + common +
                     "gone.example. 300 IN A 192.0.2.2\n"      // only in the old
                     "ttl.example. 300 IN TXT \"t\"\n"         // TTL changes
                     "data.example. 300 IN A 192.0.2.3\n",     // rdata changes
                 soa(2) + common +
                     "ttl.example. 600 IN TXT \"t\"\n"
                     "data.example. 300 IN A 192.0.2.4\n"
                     "new.example. 300 IN AAAA 2001:db8::1\n"),  // only in the new
            KEL_R_SUCCESS);
  std::vector<std::string> got = read(1, 2);
  std::vector<std::string> want = {
      "example 300 SOA",     "data.example 300 A", "gone.example 300 A",
      "ttl.example 300 TXT", "example 300 SOA",    "data.example 300 A",
      "new.example 300 AAAA", "ttl.example 600 TXT"};
  std::sort(got.begin() + 1, got.begin() + 4);
  std::sort(got.begin() + 5, got.end());
  EXPECT_EQ(got, want);
}

TEST_F(DbDiffTest, SameRecordsAreUnchanged) {
  const std::string zone = soa(1) + "example. 300 IN NS ns.example.\n";
  EXPECT_EQ(diff(zone, zone), DNS_R_UNCHANGED);
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(DbDiffTest, DifferencesFollowEachOtherAndAForeignJournalStartsAgain) {
  const std::string ns = "example. 300 IN NS ns.example.\n";
  ASSERT_EQ(diff(soa(1) + ns, soa(2) + ns + "a.example. 300 IN A 192.0.2.1\n"), KEL_R_SUCCESS);
  ASSERT_EQ(diff(soa(2) + ns + "a.example. 300 IN A 192.0.2.1\n", soa(3) + ns), KEL_R_SUCCESS);
  EXPECT_EQ(read(1, 3).size(), 6u);  // SOA, SOA, +a; SOA, -a, SOA
  // A difference from a serial the journal does not end at: the journal
  // holds that one alone afterwards.
  ASSERT_EQ(diff(soa(7) + ns, soa(8) + ns + "b.example. 300 IN A 192.0.2.2\n"), KEL_R_SUCCESS);
  EXPECT_EQ(read(7, 8).size(), 3u);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_READ, &j), KEL_R_SUCCESS);
  EXPECT_EQ(dns_journal_first_serial(j), 7u);
  dns_journal_destroy(&j);
}

// The difference as tuples, leaving out the types skip names: what an
// inline-signing pair compares (the signed side's own records stay out,
// also where they share an owner with changed data).
TEST(DbDifference, TypesLeftOutOnBothSides) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  const std::string ns = "example. 300 IN NS ns.example.\n";
  dns_db_t *a = dbtest::makezone(
      mctx, "example.",
      soa(5) + ns + "example. 300 IN TXT \"own\"\n" + "a.example. 300 IN A 192.0.2.1\n" +
          "a.example. 300 IN TXT \"own\"\n" + "b.example. 300 IN TXT \"own\"\n");
  dns_db_t *b = dbtest::makezone(
      mctx, "example.",
      soa(1) + ns + "a.example. 300 IN A 192.0.2.2\n" + "c.example. 300 IN A 192.0.2.3\n");
  dns_dbversion_t *va = nullptr, *vb = nullptr;
  dns_db_currentversion(a, &va);
  dns_db_currentversion(b, &vb);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  auto skip = [](void *arg, dns_rdatatype_t type) {
    return type == dns_rdatatype_soa || type == *static_cast<dns_rdatatype_t *>(arg);
  };
  dns_rdatatype_t own = dns_rdatatype_txt;
  ASSERT_EQ(dns_db_difference(&diff, a, va, b, vb, skip, &own), KEL_R_SUCCESS);
  std::vector<std::string> got;
  for (dns_difftuple_t *t = diff.tuples.head; t != nullptr; t = t->link.next) {
    char type[32];
    dns_rdatatype_format(t->rdata.type, type, sizeof(type));
    got.push_back(std::string(t->op == DNS_DIFFOP_ADD ? "+" : "-") + dbtest::totext(&t->name) +
                  " " + type);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"-a.example A", "+a.example A", "+c.example A"}));
  dns_diff_clear(&diff);
  // Without a filter the same versions differ in every TXT and the SOA.
  ASSERT_EQ(dns_db_difference(&diff, a, va, b, vb, nullptr, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(dns_diff_count(&diff), 8u);
  dns_diff_clear(&diff);
  dns_db_closeversion(a, &va, false);
  dns_db_closeversion(b, &vb, false);
  dns_db_detach(&a);
  dns_db_detach(&b);
  kel_mem_destroy(&mctx);
}

}  // namespace
