// Database iterators, record iterators and dump sources: order, seek,
// pause across commits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/rdataset.h>
#include <dns/rriterator.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::totext;

namespace {

// Loaded out of order on purpose; NSEC3-like owners go to their own tree.
const char *kZone = R"(
$ORIGIN example.
$TTL 300
z         TXT "z"
@         SOA ns hostmaster 1 3600 600 86400 300
@         NS  ns
ns        A   192.0.2.1
*.a       TXT "w"
b.a       TXT "b"
\001.a    TXT "x"
A         MX  10 ns
c.b.example. TXT "c"
0p9mhaveqvm6t7vbl5lop2u3t2rp3tom NSEC3 1 0 1 - 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom A
)";

// Owners keep the spelling they were first loaded with ("A").
const std::vector<std::string> kMain = {
    "example", "A.example", "\\001.a.example", "*.a.example", "b.a.example",
    "c.b.example", "ns.example", "z.example"};
// Kept apart from kMain because walks with options 0 give it last. In one merged order its leading
// "0" would put it right after "example", ahead of "A.example".
const std::string kHashed = "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom.example";

// Each test gets its own memory context and a fresh load of kZone, so a test may commit new names
// without disturbing the others.
class DbIter : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    db_ = dbtest::makezone(mctx_, "example.", kZone);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // SetUp can stop at a fatal assertion before db_ is set, and TearDown still runs then, hence
    // the null check.
    if (db_ != nullptr) dns_db_detach(&db_);
    // Asked after the database is let go and before the context is destroyed: whatever a test left
    // allocated from the context fails it here, even if its own checks passed.
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }

  // Collects the owner names from either end of the iteration; options chooses the trees, with 0
  // for both.
  std::vector<std::string> walk(unsigned int options, bool backwards = false) {
    dns_dbiterator_t *it = nullptr;
    EXPECT_EQ(dns_db_createiterator(db_, options, &it), KEL_R_SUCCESS);
    std::vector<std::string> names;
    kel_result_t r = backwards ? dns_dbiterator_last(it) : dns_dbiterator_first(it);
    // DNS_R_NEWORIGIN also means the iterator stands on a name. Ending the loop on it would cut
    // the walk short.
    while (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_fixedname_t fn;
      dns_fixedname_init(&fn);
      dns_dbnode_t *node = nullptr;
      r = dns_dbiterator_current(it, &node, &fn.name);
      EXPECT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN);
      // The node came with a reference that has to be given back in each round, or the database
      // could not be freed in TearDown.
      dns_db_detachnode(db_, &node);
      names.push_back(totext(&fn.name));
      // Overwrites the result of dns_dbiterator_current, so the loop condition judges the move and
      // not the read.
      r = backwards ? dns_dbiterator_prev(it) : dns_dbiterator_next(it);
    }
    // Running off either end gives KEL_R_NOMORE; another error also leaves the loop and is caught
    // here.
    EXPECT_EQ(r, KEL_R_NOMORE);
    dns_dbiterator_destroy(&it);
    return names;
  }

  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
};

TEST_F(DbIter, CanonicalOrderPerTree) {
  std::vector<std::string> all = kMain;
  all.push_back(kHashed);
  EXPECT_EQ(walk(0), all);
  EXPECT_EQ(walk(DNS_DB_NONSEC3), kMain);
  EXPECT_EQ(walk(DNS_DB_NSEC3ONLY), std::vector<std::string>{kHashed});
  // The backward walk starts with the hashed name and finishes at "example", so the order of the
  // trees is reversed too.
  std::vector<std::string> rev(all.rbegin(), all.rend());
  EXPECT_EQ(walk(0, true), rev);
}

TEST_F(DbIter, Seek) {
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db_, DNS_DB_NONSEC3, &it), KEL_R_SUCCESS);
  Name b("b.a.example.");
  EXPECT_EQ(dns_dbiterator_seek(it, b), KEL_R_SUCCESS);
  dns_fixedname_t fn;
  dns_fixedname_init(&fn);
  // No node is asked for, so there is no reference to release.
  kel_result_t r = dns_dbiterator_current(it, nullptr, &fn.name);
  EXPECT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN);
  EXPECT_EQ(totext(&fn.name), "b.a.example");
  r = dns_dbiterator_next(it);
  EXPECT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN);
  (void)dns_dbiterator_current(it, nullptr, &fn.name);
  // b.example is passed over: it is merely the parent of c.b.example and holds no records.
  EXPECT_EQ(totext(&fn.name), "c.b.example");
  // A missing name: not found, placed on the next name.
  Name m("m.example.");
  EXPECT_EQ(dns_dbiterator_seek(it, m), KEL_R_NOTFOUND);
  (void)dns_dbiterator_current(it, nullptr, &fn.name);
  // "m" sorts after c.b.example and before ns.example, so the later of the two becomes the
  // position.
  EXPECT_EQ(totext(&fn.name), "ns.example");
  dns_dbiterator_destroy(&it);
}

TEST_F(DbIter, PauseSurvivesWritesAndCommits) {
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db_, DNS_DB_NONSEC3, &it), KEL_R_SUCCESS);
  kel_result_t r = dns_dbiterator_first(it);
  ASSERT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN);
  r = dns_dbiterator_next(it);  // a.example
  r = dns_dbiterator_next(it);  // \001.a.example
  // The pause comes before this same thread opens a version and creates nodes, while the iterator
  // stays alive and keeps its place.
  ASSERT_EQ(dns_dbiterator_pause(it), KEL_R_SUCCESS);

  // Names before and after the position, in a committed version.
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  // The iterator stands on \001.a.example. 0.example sorts before that and must not turn up later;
  // aa.a, b0.a and y sort after it and must. They are added out of order.
  for (const char *n : {"0.example.", "b0.a.example.", "y.example.", "aa.a.example."}) {
    Name name(n);
    dns_dbnode_t *node = nullptr;
    // The true argument creates the node, as none of these names is in kZone.
    ASSERT_EQ(dns_db_findnode(db_, name, true, &node), KEL_R_SUCCESS);
    dbtest::Records txt(mctx_, "TXT", {"\"n\""});
    EXPECT_EQ(dns_db_addrdataset(db_, node, w, 0, &txt.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(db_, &node);
  }
  dns_db_closeversion(db_, &w, true);

  std::vector<std::string> rest;
  dns_fixedname_t fn;
  dns_fixedname_init(&fn);
  (void)dns_dbiterator_current(it, nullptr, &fn.name);
  // Read without moving first: the position itself has to outlast the commit, so rest begins with
  // \001.a.example.
  rest.push_back(totext(&fn.name));
  // The inner parentheses store the raw result in r before it is compared, so the second test sees
  // it as well.
  while ((r = dns_dbiterator_next(it)) == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
    (void)dns_dbiterator_current(it, nullptr, &fn.name);
    rest.push_back(totext(&fn.name));
  }
  // Six names of kMain from the position on, plus three of the four new ones, make nine.
  std::vector<std::string> want = {"\\001.a.example", "*.a.example", "aa.a.example",
                                   "b.a.example",     "b0.a.example", "c.b.example",
                                   "ns.example",      "y.example",    "z.example"};
  EXPECT_EQ(rest, want);
  dns_dbiterator_destroy(&it);
}

TEST_F(DbIter, RecordIteratorYieldsEveryRecordSoaIncluded) {
  dns_dbversion_t *v = nullptr;
  dns_db_currentversion(db_, &v);
  dns_rriterator_t rri;
  ASSERT_EQ(dns_rriterator_init(&rri, db_, v, 0), KEL_R_SUCCESS);
  std::vector<std::string> seen;
  for (kel_result_t r = dns_rriterator_first(&rri); r == KEL_R_SUCCESS;
       r = dns_rriterator_next(&rri)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_rriterator_current(&rri, &name, &ttl, nullptr, &rdata);
    // No record in kZone has a TTL of its own, so the $TTL of 300 applies to each, the SOA
    // included.
    EXPECT_EQ(ttl, 300u);
    // Turned into text at once, because name and rdata point at what the iterator supplies and it
    // is paused and moved next.
    seen.push_back(totext(name) + "/" + std::to_string(rdata->type));
    // Pausing after each record makes every step resume from a pause.
    dns_rriterator_pause(&rri);
  }
  dns_rriterator_destroy(&rri);
  // Closed after the iterator that was set up on it; false, as a version opened for reading has
  // nothing to commit.
  dns_db_closeversion(db_, &v, false);
  // The number is the record type: 1 A, 2 NS, 6 SOA, 15 MX, 16 TXT, 50 NSEC3. At the apex NS comes
  // before SOA, although the zone text has them the other way round.
  std::vector<std::string> want = {"example/2",     "example/6",  "A.example/15",
                                   "\\001.a.example/16", "*.a.example/16", "b.a.example/16",
                                   "c.b.example/16", "ns.example/1", "z.example/16",
                                   kHashed + "/50"};
  EXPECT_EQ(seen, want);
}

TEST_F(DbIter, DumpSourceWalksTheVersion) {
  dns_dumpsource_t *src = nullptr;
  ASSERT_EQ(dns_db_dumpsource(db_, nullptr, nullptr, nullptr, &src), KEL_R_SUCCESS);
  EXPECT_EQ(totext(src->origin), "example");
  std::vector<std::string> names;
  int rdatasets = 0;
  for (kel_result_t r = src->methods->first(src); r == KEL_R_SUCCESS;
       r = src->methods->next(src)) {
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    ASSERT_EQ(src->methods->current(src, &fn.name), KEL_R_SUCCESS);
    names.push_back(totext(&fn.name));
    // The lambda captures nothing, so it converts to a plain function pointer; the counter travels
    // through the void pointer instead.
    ASSERT_EQ(src->methods->rdatasets(
                  src,
                  [](void *arg, dns_rdataset_t *) -> kel_result_t {
                    ++*static_cast<int *>(arg);
                    return KEL_R_SUCCESS;
                  },
                  &rdatasets),
              KEL_R_SUCCESS);
  }
  dns_dumpsource_destroy(&src);
  std::vector<std::string> all = kMain;
  all.push_back(kHashed);
  EXPECT_EQ(names, all);
  // Nine names with one rdataset each, plus a second one at the apex, which has both NS and SOA.
  EXPECT_EQ(rdatasets, 10);
}

}  // namespace
