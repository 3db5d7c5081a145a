// The database-zone framework: database texts split into words, the
// closest module zone above a minimum label count, the names a lookup asks
// the driver about (apex down to the name, then the closest wildcard),
// and the answers built from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sdlz.h>
#include <dns/view.h>

#include "db_testutil.h"

namespace {

// Holds one "zone:name" entry for each d_lookup call, in call order. It is shared by the whole
// file, so a test clears it just before the finds whose questions it wants to compare.
std::vector<std::string> asked;

struct Rec {
  const char *name, *type, *data;
};
// Owners are relative to the zone, with "@" for the apex, to match the DNS_SDLZFLAG_RELATIVEOWNER
// flag the drivers here are registered with. "wild" has no row of its own; d_lookup treats it as
// existing but empty.
const Rec kZone[] = {
    {"@", "SOA", "ns.example.test h.example.test 1 2 3 4 5"},
    {"@", "NS", "ns.example.test"},
    {"ns", "A", "192.0.2.1"},
    {"*.wild", "TXT", "\"w\""},
    {"exact.wild", "TXT", "\"e\""},
    {"sub", "NS", "ns.sub.example.test"},
};

kel_result_t d_create(const char *, unsigned int, char **, void *, void **) {
  return KEL_R_SUCCESS;
}
// Compares exact text, so a zone is recognised only in lower case and without a final dot. The
// mixed-case query further down depends on the framework passing the name in that form.
kel_result_t d_findzone(void *, void *, const char *name) {
  std::string n(name);
  return n == "example.test" || n == "deep.example.test" ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}
// Serves the same records for either zone, since the zone is only logged and not used in the
// search.
kel_result_t d_lookup(const char *zone, const char *name, void *, void *,
                      dns_sdlzlookup_t *lookup, dns_clientinfomethods_t *, dns_clientinfo_t *) {
  // Logged before the search, so names the driver does not have are recorded too.
  asked.push_back(std::string(zone) + ":" + name);
  bool found = false;
  for (const Rec &r : kZone) {
    // A literal comparison: "*.wild" is found only when that very name is asked for. Matching a
    // query to a wildcard is left to the framework, which has to ask for the wildcard name itself.
    if (std::string(r.name) != name) continue;
    found = true;
    EXPECT_EQ(dns_sdlz_putrr(lookup, r.type, 300, r.data), KEL_R_SUCCESS);
  }
  // "wild" exists as the parent of its names.
  return found || std::string(name) == "wild" ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}

class SdlzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    dns_sdlzmethods_t m{};
    m.create = d_create;
    m.findzone = d_findzone;
    m.lookup = d_lookup;
    // Registration has to come before dns_dlzcreate, which finds its driver by this name and
    // answers KEL_R_NOTFOUND for a name nobody registered.
    ASSERT_EQ(dns_sdlzregister("_unit", &m, nullptr, DNS_SDLZFLAG_RELATIVEOWNER, mctx, &imp),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", &view), KEL_R_SUCCESS);
    // The first word is the driver's name. The count of 1 passed below leaves out the closing
    // null.
    char *words[] = {const_cast<char *>("_unit"), nullptr};
    // Stored straight into the view, because dns_dlzfindzone and dns_dlzallowzonexfr are given the
    // view and not the database.
    ASSERT_EQ(dns_dlzcreate(mctx, "unit", "_unit", 1, words, &view->dlzdatabase), KEL_R_SUCCESS);
    asked.clear();
  }
  void TearDown() override {
    // Undoes SetUp backwards: the view, which carries the database made from the driver, goes
    // before the driver, and the memory context both were made from goes last.
    dns_view_detach(&view);
    dns_sdlzunregister(&imp);
    kel_mem_detach(&mctx);
  }
  kel_mem_t *mctx = nullptr;
  dns_sdlzimplementation_t *imp = nullptr;
  dns_view_t *view = nullptr;
};

TEST(SdlzWordsTest, DatabaseTextsSplitIntoWords) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  // words is compared only for the cases that succeed; for the unclosed brace it is just left
  // empty.
  struct Case {
    const char *text;
    kel_result_t result;
    std::vector<std::string> words;
  } cases[] = {
      {"dlopen /lib/m.so a b", KEL_R_SUCCESS, {"dlopen", "/lib/m.so", "a", "b"}},
      {"  spaced\t out \n", KEL_R_SUCCESS, {"spaced", "out"}},
      {"drv {two words} last", KEL_R_SUCCESS, {"drv", "two words", "last"}},
      {"", KEL_R_SUCCESS, {}},
      {"drv {unclosed", DNS_R_SYNTAX, {}},
  };
  for (const Case &c : cases) {
    // The splitter takes a writable char pointer, which a string literal may not be used for, so
    // each case gets a copy of its text.
    std::string copy(c.text);
    unsigned int argc = 0;
    char **argv = nullptr;
    ASSERT_EQ(dns_dlzstrtoargv(mctx, copy.data(), &argc, &argv), c.result) << c.text;
    if (c.result != KEL_R_SUCCESS) continue;
    // Empty text gives argc 0 and so an empty vector. argv must still be a real array then, as
    // argv[0] is read next and has to be the closing null.
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, c.words) << c.text;
    EXPECT_EQ(argv[argc], nullptr);
    // The size given back must be the size allocated, and that counts the closing null: four words
    // make five pointers.
    kel_mem_put(mctx, argv, (argc + 1) * sizeof(char *));
  }
  kel_mem_detach(&mctx);
}

// A failed create must leave the caller's pointer null, so that there is nothing to destroy
// afterwards.
TEST_F(SdlzTest, UnknownDriverIsNotFound) {
  dns_dlzdb_t *db = nullptr;
  char *words[] = {const_cast<char *>("nosuch"), nullptr};
  EXPECT_EQ(dns_dlzcreate(mctx, "x", "nosuch", 1, words, &db), KEL_R_NOTFOUND);
  EXPECT_EQ(db, nullptr);
}

TEST_F(SdlzTest, ClosestZoneAboveTheMinimumLabelCount) {
  struct Case {
    const char *name;
    // Counted with the root label, so example.test. has 3 and deep.example.test. has 4. A zone is
    // found only when it has more labels than this: 3 lets the deep zone through, 4 shuts it out,
    // and 3 also shuts out example.test. itself.
    unsigned int minlabels;
    const char *zone;  // nullptr: not found
  } cases[] = {
      {"www.example.test.", 0, "example.test"},
      {"a.deep.example.test.", 0, "deep.example.test"},
      {"a.deep.example.test.", 3, "deep.example.test"},  // closer than a 3-label zone
      {"a.deep.example.test.", 4, nullptr},                // nothing closer than 4 labels
      {"www.example.test.", 3, nullptr},  // the configured zone's own origin is not offered
      {"www.other.test.", 0, nullptr},
  };
  for (const Case &c : cases) {
    dbtest::Name name(c.name);
    dns_db_t *db = nullptr;
    kel_result_t r = dns_dlzfindzone(view, name, c.minlabels, &db);
    if (c.zone == nullptr) {
      EXPECT_EQ(r, KEL_R_NOTFOUND) << c.name << " " << c.minlabels;
      // A miss provides no database, so the detach at the end of the loop must be skipped.
      continue;
    }
    ASSERT_EQ(r, KEL_R_SUCCESS) << c.name;
    // The origin is compared as text without the final dot, the way c.zone is written.
    EXPECT_EQ(dbtest::totext(dns_db_origin(db)), c.zone);
    dns_db_detach(&db);
  }
}

TEST_F(SdlzTest, LookupsAskTheNamesTheAnswerNeeds) {
  struct Case {
    const char *qname;
    dns_rdatatype_t type;
    kel_result_t result;
    // The exact questions in order, so one too many fails as well as one too few. For x.y.wild the
    // driver is asked for "@", then wild, y.wild and x.y.wild. The last two do not exist, so the
    // closest existing name is wild and "*.wild" is asked last. exact.wild does exist, so no
    // wildcard is asked about, and its missing A set gives DNS_R_NXRRSET. Below sub the names are
    // still asked for, though the NS set at sub decides the answer.
    std::vector<std::string> asked;
  } cases[] = {
      {"ns.example.test.", dns_rdatatype_a, KEL_R_SUCCESS,
       {"example.test:@", "example.test:ns"}},
      {"x.y.wild.example.test.", dns_rdatatype_txt, KEL_R_SUCCESS,
       {"example.test:@", "example.test:wild", "example.test:y.wild",
        "example.test:x.y.wild", "example.test:*.wild"}},
      {"exact.wild.example.test.", dns_rdatatype_a, DNS_R_NXRRSET,
       {"example.test:@", "example.test:wild", "example.test:exact.wild"}},
      {"wild.example.test.", dns_rdatatype_txt, DNS_R_NXRRSET,
       {"example.test:@", "example.test:wild"}},
      {"nope.example.test.", dns_rdatatype_a, DNS_R_NXDOMAIN,
       {"example.test:@", "example.test:nope", "example.test:*"}},
      {"www.sub.example.test.", dns_rdatatype_a, DNS_R_DELEGATION,
       {"example.test:@", "example.test:sub", "example.test:www.sub", "example.test:*.sub"}},
      {"NS.Example.TEST.", dns_rdatatype_a, KEL_R_SUCCESS,
       {"example.test:@", "example.test:ns"}},
  };
  for (const Case &c : cases) {
    dbtest::Name qname(c.qname);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_dlzfindzone(view, qname, 0, &db), KEL_R_SUCCESS);
    // Each case starts with an empty log, as its expected list covers this one find only.
    asked.clear();
    dns_fixedname_t ff;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // EXPECT and not ASSERT, so that after a mismatch the rdataset and the database are still
    // released below.
    EXPECT_EQ(dns_db_find(db, qname, nullptr, c.type, 0, 0, nullptr,
                          dns_fixedname_initname(&ff), &rds, nullptr),
              c.result)
        << c.qname;
    EXPECT_EQ(asked, c.asked) << c.qname;
    // Cases that end without an answer may leave the set unassociated, so this is tested before
    // letting go of it.
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    dns_db_detach(&db);
  }
}

// What a find answered, in a form to compare.
std::string findsummary(dns_db_t *db, const char *qname, dns_rdatatype_t type) {
  dbtest::Name name(qname);
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  kel_result_t r = dns_db_find(db, name, nullptr, type, 0, 0, nullptr, found, &rds, nullptr);
  // Result and owner come first, then type number and record count if a set was found. An A set of
  // one record adds " type 1 x1"; without a set the text ends after the owner.
  std::string out = std::string(kel_result_totext(r)) + " " + dbtest::totext(found);
  if (dns_rdataset_isassociated(&rds)) {
    out += " type " + std::to_string(rds.type) + " x" + std::to_string(dns_rdataset_count(&rds));
    dns_rdataset_disassociate(&rds);
  }
  // The owner keeps the case of the find that first brought it in.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// A request's database answers each of its finds as a database made for
// that find alone would, whatever names earlier finds brought in (a
// wildcard, a name below a cut, an existing name beside a wildcard), and
// asks the driver about each name once.
TEST_F(SdlzTest, OneRequestsFindsAnswerAsSeparateOnes) {
  // Neighbouring finds are ones that could disturb each other through names left in the database.
  // The first asks the driver about y.wild, which does not exist there. The second asks for y.wild
  // itself and must still get the wildcard's answer, not that of an empty existing name.
  struct Find {
    const char *qname;
    dns_rdatatype_t type;
  } finds[] = {
      {"x.y.wild.example.test.", dns_rdatatype_txt},
      {"y.wild.example.test.", dns_rdatatype_txt},
      {"x.exact.wild.example.test.", dns_rdatatype_txt},
      {"exact.wild.example.test.", dns_rdatatype_txt},
      {"exact.wild.example.test.", dns_rdatatype_a},
      {"wild.example.test.", dns_rdatatype_txt},
      {"ns.example.test.", dns_rdatatype_a},
      {"NS.EXAMPLE.test.", dns_rdatatype_a},
      {"nope.example.test.", dns_rdatatype_a},
      {"www.sub.example.test.", dns_rdatatype_a},
      {"sub.example.test.", dns_rdatatype_ns},
      {"example.test.", dns_rdatatype_soa},
      {"example.test.", dns_rdatatype_mx},
  };
  // Runs parallel to finds: alone[i] is the answer to finds[i] from a database that has seen no
  // other find.
  std::vector<std::string> alone;
  dbtest::Name zone("example.test.");
  for (const Find &f : finds) {
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_dlzfindzone(view, zone, 0, &db), KEL_R_SUCCESS);
    alone.push_back(findsummary(db, f.qname, f.type));
    dns_db_detach(&db);
  }
  const std::size_t n = sizeof(finds) / sizeof(finds[0]);
  // Both orders are run because the effect of an earlier find depends on which came first. With 13
  // finds, k = 0 is entry 0 going forward and entry 12 in reverse.
  for (bool reversed : {false, true}) {
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_dlzfindzone(view, zone, 0, &db), KEL_R_SUCCESS);
    // Each order has its own new database, which must ask for every name it needs afresh, so
    // repeats are counted per order.
    asked.clear();
    for (std::size_t k = 0; k < n; k++) {
      std::size_t i = reversed ? n - 1 - k : k;
      EXPECT_EQ(findsummary(db, finds[i].qname, finds[i].type), alone[i])
          << finds[i].qname << (reversed ? " (reversed)" : "");
    }
    // Sorting brings equal entries together, which is what adjacent_find needs; reaching end()
    // means no repeat. NS.EXAMPLE.test. after ns.example.test. must therefore not add a second
    // "example.test:ns".
    std::vector<std::string> once = asked;
    std::sort(once.begin(), once.end());
    EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end())
        << "a name asked twice in one request";
    dns_db_detach(&db);
  }
}

// A whole zone as a transfer gets it: more records than a lookup's few.
kel_result_t x_allowzonexfr(void *, void *, const char *, const char *) { return KEL_R_SUCCESS; }
// Feeds the zone record by record in a deliberately untidy order, with owners repeated, mixed in
// case and interrupted by other types, so that grouping into sets is left to the framework.
kel_result_t x_allnodes(const char *, void *, void *, dns_sdlzallnodes_t *all) {
  kel_result_t r =
      dns_sdlz_putnamedrr(all, "@", "SOA", 300, "ns.example.test h.example.test 1 2 3 4 5");
  // Captures r by reference, so after the first failure the remaining records are skipped and that
  // failure is what the driver returns.
  auto put = [&](const char *name, const char *type, dns_ttl_t ttl, const std::string &data) {
    if (r == KEL_R_SUCCESS) r = dns_sdlz_putnamedrr(all, name, type, ttl, data.c_str());
  };
  put("@", "NS", 300, "ns.example.test");
  put("www", "A", 300, "192.0.2.1");
  for (int i = 0; i < 30; i++) put(("h" + std::to_string(i)).c_str(), "A", 300, "192.0.2.9");
  // Owners alike but for case are one owner; a record given twice is one.
  put("WWW", "A", 60, "192.0.2.2");
  put("www", "TXT", 300, "\"t\"");
  put("www", "A", 300, "192.0.2.1");
  // The address ends in 100 + i % 18, so i = 18 and 19 repeat 100 and 101 and 18 distinct records
  // remain. The TTL falls from 300 to 281 at i = 19, which is a repeated record: the expected 281
  // shows that a duplicate still lowers the TTL of its set.
  for (int i = 0; i < 20; i++) put("big", "A", 300 - i, "192.0.2." + std::to_string(100 + i % 18));
  return r;
}

// Registers a second driver with a view of its own, since the fixture's driver has neither
// allowzonexfr nor allnodes.
TEST_F(SdlzTest, ATransferHasEachOwnerAndTypeAsOneRrset) {
  dns_sdlzmethods_t m{};
  m.create = d_create;
  m.findzone = d_findzone;
  m.lookup = d_lookup;
  m.allowzonexfr = x_allowzonexfr;
  m.allnodes = x_allnodes;
  dns_sdlzimplementation_t *ximp = nullptr;
  ASSERT_EQ(dns_sdlzregister("_xfr", &m, nullptr, DNS_SDLZFLAG_RELATIVEOWNER, mctx, &ximp),
            KEL_R_SUCCESS);
  dns_view_t *xview = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "x", &xview), KEL_R_SUCCESS);
  char *words[] = {const_cast<char *>("_xfr"), nullptr};
  ASSERT_EQ(dns_dlzcreate(mctx, "x", "_xfr", 1, words, &xview->dlzdatabase), KEL_R_SUCCESS);
  dbtest::Name zone("example.test.");
  kel_sockaddr_t client;
  // The driver's allowzonexfr ignores the client, so an unspecified address is enough.
  kel_sockaddr_any(&client);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_dlzallowzonexfr(xview, zone, &client, &db), KEL_R_SUCCESS);

  struct Case {
    const char *name;
    dns_rdatatype_t type;
    // Records joined by "|", or nullptr where only the number of records is checked.
    const char *rdata;
    dns_ttl_t ttl;
  } cases[] = {
      {"www.example.test.", dns_rdatatype_a, "192.0.2.1|192.0.2.2", 60},
      {"www.example.test.", dns_rdatatype_txt, "\"t\"", 300},
      {"h29.example.test.", dns_rdatatype_a, "192.0.2.9", 300},
      {"big.example.test.", dns_rdatatype_a, nullptr, 281},  // 18 distinct records
  };
  for (const Case &c : cases) {
    dbtest::Name name(c.name);
    dns_fixedname_t ff;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(db, name, nullptr, c.type, 0, 0, nullptr, dns_fixedname_initname(&ff),
                          &rds, nullptr),
              KEL_R_SUCCESS)
        << c.name;
    if (c.rdata != nullptr) {
      EXPECT_EQ(dbtest::rdstext(&rds), c.rdata) << c.name;
    } else {
      EXPECT_EQ(dns_rdataset_count(&rds), 18u) << c.name;
    }
    EXPECT_EQ(rds.ttl, c.ttl) << c.name;
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detach(&db);
  // The same order as in TearDown: first the view with its database, then the driver.
  dns_view_detach(&xview);
  dns_sdlzunregister(&ximp);
}

TEST_F(SdlzTest, TransfersNeedTheDriversPermission) {
  dbtest::Name zone("example.test.");
  kel_sockaddr_t client;
  kel_sockaddr_any(&client);
  // Shared by both refused calls and checked after them, so neither may leave a database behind.
  dns_db_t *db = nullptr;
  // A driver without allowzonexfr refuses every transfer.
  EXPECT_EQ(dns_dlzallowzonexfr(view, zone, &client, &db), KEL_R_NOPERM);
  dbtest::Name other("other.test.");
  // This driver lacks allowzonexfr for every zone, yet an unknown zone gives KEL_R_NOTFOUND and
  // not KEL_R_NOPERM. The zone is thus looked for before permission is considered.
  EXPECT_EQ(dns_dlzallowzonexfr(view, other, &client, &db), KEL_R_NOTFOUND);
  EXPECT_EQ(db, nullptr);
}

// A driver taking updates: what it was told at the end of each version,
// and what its commit answers.
struct Ended {
  bool commit;
  std::string zone;
};
// Gets one entry for each w_closeversion call. It is cleared before each version, so a size of 1
// means the driver was told exactly once.
std::vector<Ended> ended;
// What w_closeversion answers to a commit. The test sets it before each one; a rollback does not
// use it.
kel_result_t commit_answer = KEL_R_SUCCESS;
// Only its address matters, as the token for an open version; its value is not read.
int driver_version;

kel_result_t w_newversion(const char *, void *, void *, void **versionp) {
  *versionp = &driver_version;
  return KEL_R_SUCCESS;
}
// Checks that the token handed out by w_newversion comes back unchanged, then clears it whatever
// the answer will be, so a failed commit closes the version too.
kel_result_t w_closeversion(const char *zone, bool commit, void *, void *, void **versionp) {
  EXPECT_EQ(*versionp, &driver_version);
  *versionp = nullptr;
  ended.push_back({commit, zone});
  return commit ? commit_answer : KEL_R_FAILURE;  // a rollback's result means nothing
}

TEST_F(SdlzTest, ACommitSaysWhetherTheDriverStoredTheUpdate) {
  dns_sdlzmethods_t m{};
  m.create = d_create;
  m.findzone = d_findzone;
  m.lookup = d_lookup;
  m.newversion = w_newversion;
  m.closeversion = w_closeversion;
  dns_sdlzimplementation_t *wimp = nullptr;
  ASSERT_EQ(dns_sdlzregister("_writer", &m, nullptr, DNS_SDLZFLAG_RELATIVEOWNER, mctx, &wimp),
            KEL_R_SUCCESS);
  dns_dlzdb_t *dlzdb = nullptr;
  char *words[] = {const_cast<char *>("_writer"), nullptr};
  ASSERT_EQ(dns_dlzcreate(mctx, "w", "_writer", 1, words, &dlzdb), KEL_R_SUCCESS);
  dbtest::Name zone("example.test.");
  dns_db_t *db = nullptr;
  // Makes the zone's database directly from the driver instance, with no view involved. That is
  // why dlzdb has to be destroyed by hand at the end.
  ASSERT_EQ(dns_sdlz_setdb(dlzdb, dns_rdataclass_in, zone, &db), KEL_R_SUCCESS);

  struct Case {
    kel_result_t driver;
    kel_result_t expected;
  } cases[] = {
      {KEL_R_SUCCESS, KEL_R_SUCCESS},
      {KEL_R_FAILURE, DNS_R_SERVFAIL},
      // Whatever the driver says, a commit that did not hold is a server failure.
      {KEL_R_NOTFOUND, DNS_R_SERVFAIL},
      {KEL_R_NOPERM, DNS_R_SERVFAIL},
  };
  for (const Case &c : cases) {
    ended.clear();
    commit_answer = c.driver;
    dns_dbversion_t *version = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &version), KEL_R_SUCCESS);
    // The version pointer must be null afterwards even when the driver refused: a failed commit
    // cannot be tried again with the same version.
    EXPECT_EQ(dns_dlz_commit(db, &version), c.expected) << kel_result_totext(c.driver);
    EXPECT_EQ(version, nullptr);
    // ASSERT, because ended[0] is read right after and would be out of range if the driver had not
    // been called.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].commit);
    EXPECT_EQ(ended[0].zone, "example.test");
  }

  // A rollback is no commit, whatever the driver answers.
  ended.clear();
  dns_dbversion_t *version = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &version), KEL_R_SUCCESS);
  // Returns no result, so the KEL_R_FAILURE that w_closeversion gives for a rollback does not
  // reach the caller.
  dns_db_closeversion(db, &version, false);
  EXPECT_EQ(version, nullptr);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].commit);

  // The database goes before the driver instance it came from, and the instance before the
  // driver's registration.
  dns_db_detach(&db);
  dns_dlzdestroy(&dlzdb);
  dns_sdlzunregister(&wimp);
}

// dns_dlz_commit is also given databases with no driver behind them. There it has to close the
// version with its changes kept and report success.
TEST(SdlzCommitTest, OtherDatabasesCommitAsBefore) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_db_t *db = dbtest::makezone(mctx, "plain.test.",
                                  "plain.test. 300 IN SOA ns.plain.test. h.plain.test. 1 2 3 4 5\n"
                                  "plain.test. 300 IN NS ns.plain.test.\n");
  ASSERT_NE(db, nullptr);
  dns_dbversion_t *version = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &version), KEL_R_SUCCESS);
  dbtest::Name owner("new.plain.test.");
  dns_dbnode_t *node = nullptr;
  // The true asks for the node to be created, as new.plain.test. is not in the zone text above.
  ASSERT_EQ(dns_db_findnode(db, owner, true, &node), KEL_R_SUCCESS);
  dbtest::Records a(mctx, "A", {"192.0.2.9"});
  ASSERT_EQ(dns_db_addrdataset(db, node, version, 0, &a.rds, 0, nullptr), KEL_R_SUCCESS);
  // The node reference is given up before the version is committed.
  dns_db_detachnode(db, &node);
  EXPECT_EQ(dns_dlz_commit(db, &version), KEL_R_SUCCESS);
  EXPECT_EQ(version, nullptr);
  // The change is in the current version.
  dns_fixedname_t fn;
  dns_rdataset_t found;
  dns_rdataset_init(&found);
  EXPECT_EQ(dns_db_find(db, owner, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        dns_fixedname_initname(&fn), &found, nullptr),
            KEL_R_SUCCESS);
  if (dns_rdataset_isassociated(&found)) dns_rdataset_disassociate(&found);
  dns_db_detach(&db);
  kel_mem_detach(&mctx);
}

}  // namespace
