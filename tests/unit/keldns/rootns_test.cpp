// Root hints: the built-in servers, hints files, and files that are no hints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/rootns.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::rdstext;
using dbtest::totext;

namespace {

// Gives each test a memory context and a directory of its own. Tests load hints into db_ and
// mostly query it with find(). TearDown releases db_ and then expects the context to hold no
// memory, so a leak on a failing load is noticed too.
class RootNs : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/rootns_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (db_ != nullptr) dns_db_detach(&db_);
    // The files go first, since rmdir removes a directory just when it is empty.
    for (const auto &f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }

  std::string write(const std::string &text) {
    // Numbered by the files written so far, hints0, hints1 and on, so one test can write several.
    // A file that could not be opened is not counted, nor removed later.
    std::string path = dir_ + "/hints" + std::to_string(files_.size());
    FILE *fp = std::fopen(path.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    if (fp == nullptr) return path;
    std::fputs(text.c_str(), fp);
    std::fclose(fp);
    files_.push_back(path);
    return path;
  }

  // find(name, type) in db_: the result, and the records as text on success.
  kel_result_t find(const char *name, dns_rdatatype_t type, std::string *text = nullptr) {
    Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db_, n, nullptr, type, 0, 0, nullptr,
                                 dns_fixedname_name(&found), &rds, nullptr);
    // The release goes by whether a set was bound, not by r, so a set that comes with another
    // result is let go as well. text is filled in the same cases and otherwise keeps its old
    // value.
    if (dns_rdataset_isassociated(&rds)) {
      if (text != nullptr) *text = rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    return r;
  }

  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(RootNs, BuiltinHasThirteenServersWithAddresses) {
  // A null file name asks for the built-in servers; the other tests pass a path.
  ASSERT_EQ(dns_rootns_create(mctx_, dns_rdataclass_in, nullptr, &db_), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_db_iszone(db_));
  EXPECT_EQ(totext(dns_db_origin(db_)), ".");
  EXPECT_EQ(dns_db_class(db_), dns_rdataclass_in);

  Name root(".");
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t ns;
  dns_rdataset_init(&ns);
  ASSERT_EQ(dns_db_find(db_, root, nullptr, dns_rdatatype_ns, 0, 0, nullptr,
                        dns_fixedname_name(&found), &ns, nullptr),
            KEL_R_SUCCESS);
  // Counted apart from the names, because the std::set below would hide a server listed twice.
  EXPECT_EQ(dns_rdataset_count(&ns), 13u);

  std::set<std::string> names;
  for (kel_result_t r = dns_rdataset_first(&ns); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(&ns)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&ns, &rd);
    dns_rdata_ns_t nsr;
    ASSERT_EQ(dns_rdata_tostruct(&rd, &nsr, nullptr), KEL_R_SUCCESS);
    // The name is copied out as text before the struct that holds it is freed.
    names.insert(totext(&nsr.name));
    dns_rdata_freestruct(&nsr);
  }
  // Released before TearDown, which detaches the database and expects all memory back.
  dns_rdataset_disassociate(&ns);

  std::set<std::string> want;
  // The letters a to m make 13 names. totext() leaves off the final dot, which the lookups below
  // put back.
  for (char c = 'a'; c <= 'm'; c++) want.insert(std::string(1, c) + ".root-servers.net");
  EXPECT_EQ(names, want);

  // Every server has exactly one IPv4 and one IPv6 address.
  for (const auto &n : want) {
    for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
      std::string text;
      EXPECT_EQ(find((n + ".").c_str(), t, &text), KEL_R_SUCCESS) << n << " " << t;
      EXPECT_FALSE(text.empty()) << n;
      // rdstext() puts a | between records, so a text without one is a single record.
      EXPECT_EQ(text.find('|'), std::string::npos) << n << ": " << text;
    }
  }
  std::string a;
  ASSERT_EQ(find("a.root-servers.net.", dns_rdatatype_a, &a), KEL_R_SUCCESS);
  EXPECT_EQ(a, "198.41.0.4");
}

TEST_F(RootNs, BuiltinIsForClassInOnly) {
  for (dns_rdataclass_t c : {dns_rdataclass_ch, dns_rdataclass_hs}) {
    EXPECT_NE(dns_rootns_create(mctx_, c, nullptr, &db_), KEL_R_SUCCESS) << c;
    // db_ has to stay null after a failure, since the next round passes it in again.
    EXPECT_EQ(db_, nullptr);
  }
}

TEST_F(RootNs, HintsFile) {
  // A typical hints file: no SOA, comments, mixed class columns, a server
  // with two addresses, a server name outside root-servers.net.
  std::string path = write(R"(; local root servers
.                      3600000      NS    ns1.hints.test.
.                      3600000 IN   NS    ns2.example.
ns1.hints.test.        3600000      A     192.0.2.1
ns1.hints.test.        3600000      A     192.0.2.11
ns1.hints.test.        3600000 IN   AAAA  2001:db8::1
ns2.example.           3600000      A     192.0.2.2
)");
  // Lines with and without a class stand side by side in the file; those without take the class
  // passed in here.
  ASSERT_EQ(dns_rootns_create(mctx_, dns_rdataclass_in, path.c_str(), &db_), KEL_R_SUCCESS);
  std::string text;
  ASSERT_EQ(find(".", dns_rdatatype_ns, &text), KEL_R_SUCCESS);
  EXPECT_EQ(text, "ns1.hints.test.|ns2.example.");
  EXPECT_EQ(find("ns1.hints.test.", dns_rdatatype_a, &text), KEL_R_SUCCESS);
  EXPECT_EQ(text, "192.0.2.1|192.0.2.11");
  EXPECT_EQ(find("ns1.hints.test.", dns_rdatatype_aaaa, &text), KEL_R_SUCCESS);
  EXPECT_EQ(text, "2001:db8::1");
  // Nothing built-in leaks into file hints.
  EXPECT_EQ(find("a.root-servers.net.", dns_rdatatype_a), DNS_R_NXDOMAIN);
}

TEST_F(RootNs, HintsFileOfAnotherClass) {
  // Class CH servers name themselves; the zone class comes from the caller.
  std::string path = write(". 3600 NS ns.chaos.\n");
  ASSERT_EQ(dns_rootns_create(mctx_, dns_rdataclass_ch, path.c_str(), &db_), KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_class(db_), dns_rdataclass_ch);
  EXPECT_EQ(find(".", dns_rdatatype_ns), KEL_R_SUCCESS);
}

// result holds the exact code where the file can be read but has no NS records at the root. 0
// leaves the code open where the records themselves are refused, by syntax or by class.
struct BadCase {
  const char *what;
  const char *text;           // file contents
  dns_rdataclass_t rdclass;
  kel_result_t result;        // 0: any failure
};

TEST_F(RootNs, BadHintsFilesFail) {
  const BadCase cases[] = {
      {"empty file", "", dns_rdataclass_in, DNS_R_BADROOT},
      {"comments only", "; nothing here\n\n", dns_rdataclass_in, DNS_R_BADROOT},
      {"addresses without NS",
       "a.root-servers.net. 3600 A 198.41.0.4\n", dns_rdataclass_in, DNS_R_BADROOT},
      {"NS below the root only",
       "net. 3600 NS a.gtld.test.\na.gtld.test. 3600 A 192.0.2.1\n", dns_rdataclass_in,
       DNS_R_BADROOT},
      {"syntax error", ". 3600 NS\n", dns_rdataclass_in, 0},
      {"bad address", ". 3600 NS a.test.\na.test. 3600 A 300.1.2.3\n", dns_rdataclass_in, 0},
      {"records of another class",
       ". 3600 CH NS a.test.\n", dns_rdataclass_in, 0},
      {"IN hints read as CH", ". 3600 IN NS a.test.\na.test. 3600 IN A 192.0.2.1\n",
       dns_rdataclass_ch, 0},
  };
  for (const auto &c : cases) {
    std::string path = write(c.text);
    kel_result_t r = dns_rootns_create(mctx_, c.rdclass, path.c_str(), &db_);
    if (c.result != 0) {
      EXPECT_EQ(r, c.result) << c.what << ": " << kel_result_totext(r);
    } else {
      EXPECT_NE(r, KEL_R_SUCCESS) << c.what;
    }
    EXPECT_EQ(db_, nullptr) << c.what;
    // Reached with a database when a bad file was accepted: letting it go means the next case
    // starts from null, and one failure does not spoil the rest.
    if (db_ != nullptr) dns_db_detach(&db_);
  }
}

TEST_F(RootNs, MissingFile) {
  std::string path = dir_ + "/absent";
  // The directory is new and nothing was written to it, so the path cannot exist. The file error
  // is expected as it is, not turned into DNS_R_BADROOT.
  EXPECT_EQ(dns_rootns_create(mctx_, dns_rdataclass_in, path.c_str(), &db_), KEL_R_FILENOTFOUND);
  EXPECT_EQ(db_, nullptr);
}

TEST_F(RootNs, ResultText) {
  EXPECT_STREQ(dns_result_totext(DNS_R_BADROOT), "no valid root hints found");
}

}  // namespace
