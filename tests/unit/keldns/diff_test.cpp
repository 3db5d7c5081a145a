// Diffs: minimal form, strict and silent apply, sort, load, print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/rdataset.h>

#include "db_testutil.h"
#include "diff_testutil.h"

using difftest::add;
using difftest::tuple;

namespace {

// The database is made on request: tests that merely build, sort or print diffs never call makedb,
// and db stays null for them.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override {
    // The database goes before the context it was allocated from.
    if (db != nullptr) dns_db_detach(&db);
    kel_mem_destroy(&mctx);
  }
  // Returns void because the ASSERT macros can't be used in a function that returns a value. The
  // two A records of www at TTL 300 are the starting point of the apply tests.
  void makedb() {
    db = dbtest::makezone(mctx, "example.",
                          "$TTL 300\n"
                          "@ SOA ns admin 1 3600 900 604800 300\n"
                          "@ NS ns\n"
                          "ns A 192.0.2.1\n"
                          "www A 192.0.2.10\n"
                          "www A 192.0.2.11\n");
    ASSERT_NE(db, nullptr);
  }
  // The rrset of type at name in the current version, as text, with TTL.
  std::string rrset(const char *owner, dns_rdatatype_t type) {
    dbtest::Name n(owner);
    dns_dbnode_t *node = nullptr;
    // The lookup does not create the name. A missing node and a node without the type give
    // different texts, but both start with "<", which StrictFailureStopsTheDiff relies on.
    if (dns_db_findnode(db, n, false, &node) != KEL_R_SUCCESS) return "<no node>";
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // With a null version the committed data is read, so changes show up here after their version
    // was closed with true.
    kel_result_t r = dns_db_findrdataset(db, node, nullptr, type, 0, 0, &rds, nullptr);
    // Released before the result is looked at, so both ways out leave no reference behind.
    dns_db_detachnode(db, &node);
    if (r != KEL_R_SUCCESS) return "<none>";
    // The text is built while the rdataset is still bound to the database's data; disassociating
    // it ends that.
    std::string out = std::to_string(rds.ttl) + " " + dbtest::rdstext(&rds);
    dns_rdataset_disassociate(&rds);
    return out;
  }
  // Applies a diff of a single tuple in a version of its own. It is committed on success and
  // dropped otherwise, so a refused apply leaves the data as the next call expects it.
  kel_result_t applyone(bool strict, dns_diffop_t op, const char *owner, dns_ttl_t ttl,
                        const char *type, const char *rd) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    add(&diff, op, owner, ttl, type, rd);
    dns_dbversion_t *ver = nullptr;
    EXPECT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
    kel_result_t r = strict ? dns_diff_apply(&diff, db, ver)
                            : dns_diff_applysilently(&diff, db, ver);
    // The version has to be closed whatever the result; the last argument decides between commit
    // and rollback.
    dns_db_closeversion(db, &ver, r == KEL_R_SUCCESS);
    dns_diff_clear(&diff);
    return r;
  }

  kel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
};

// Each step appends one tuple in minimal form; the diff's printout after
// the steps is compared.
TEST_F(DiffTest, AppendMinimalCancelsOnlyExactOpposites) {
  struct Step {
    dns_diffop_t op;
    const char *owner;
    dns_ttl_t ttl;
    const char *rdata;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    // The number of tuples left in the diff after the steps.
    unsigned int remaining;
  };
  // Two tuples cancel when one adds and the other deletes, and owner, TTL and rdata agree, with
  // owner case ignored. Deleting at TTL 300 and adding at 600 therefore leaves 2, while two equal
  // adds and one delete leave 2 - 1 = 1.
  const Case cases[] = {
      {"delete then add back", {{DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"},
                                {DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"}}, 0},
      {"add then delete", {{DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"},
                           {DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"}}, 0},
      {"owner case does not matter", {{DNS_DIFFOP_ADD, "A.Example.", 300, "192.0.2.1"},
                                      {DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"}}, 0},
      {"TTL change stays", {{DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"},
                            {DNS_DIFFOP_ADD, "a.example.", 600, "192.0.2.1"}}, 2},
      // An update adds with its own TTL; the undo deletes with the rrset's
      // TTL, which differs: both stay.
      {"undo with the rrset TTL", {{DNS_DIFFOP_ADD, "a.example.", 600, "192.0.2.1"},
                                   {DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"}}, 2},
      {"other rdata", {{DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"},
                       {DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.2"}}, 2},
      {"other owner", {{DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"},
                       {DNS_DIFFOP_ADD, "b.example.", 300, "192.0.2.1"}}, 2},
      {"same op twice", {{DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"},
                         {DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"}}, 2},
      {"cancels one of two", {{DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"},
                              {DNS_DIFFOP_ADD, "a.example.", 300, "192.0.2.1"},
                              {DNS_DIFFOP_DEL, "a.example.", 300, "192.0.2.1"}}, 1},
      {"exists is never cancelled", {{DNS_DIFFOP_EXISTS, "a.example.", 0, "192.0.2.1"},
                                     {DNS_DIFFOP_DEL, "a.example.", 0, "192.0.2.1"}}, 2},
  };
  for (const Case &c : cases) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    for (const Step &s : c.steps) {
      dns_difftuple_t *t = tuple(mctx, s.op, s.owner, s.ttl, "A", s.rdata);
      dns_diff_appendminimal(&diff, &t);
      // The diff takes the tuple over and clears the pointer, whether it was kept or cancelled
      // against an earlier one. The caller must not free it.
      EXPECT_EQ(t, nullptr);
    }
    // The comparison is on the count alone, not on which tuples remain.
    EXPECT_EQ(dns_diff_count(&diff), c.remaining) << c.what;
    dns_diff_clear(&diff);
    // A cleared diff can still be asked about its contents and reports none.
    EXPECT_TRUE(dns_diff_isempty(&diff));
  }
}

TEST_F(DiffTest, TupleCopiesItsData) {
  dns_difftuple_t *t = tuple(mctx, DNS_DIFFOP_ADD, "x.example.", 42, "TXT", "\"hello\"");
  dns_difftuple_t *c = nullptr;
  ASSERT_EQ(dns_difftuple_copy(t, &c), KEL_R_SUCCESS);
  // The original goes before the copy is used, so the copy cannot lean on the original's name or
  // rdata.
  dns_difftuple_free(&t);
  EXPECT_EQ(t, nullptr);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // Hands the copy to the diff, so dns_diff_clear is what frees it and c needs no free of its own.
  dns_diff_append(&diff, &c);
  EXPECT_EQ(difftest::printed(&diff), "add x.example. 42 IN TXT \"hello\"\n");
  dns_diff_clear(&diff);
}

TEST_F(DiffTest, StrictApplyRefusesNoOpsSilentToleratesThem) {
  makedb();
  struct Case {
    const char *what;
    dns_diffop_t op;
    const char *owner;
    const char *rdata;
    kel_result_t strict;
    const char *after;  // www's A rrset after the silent apply
  };
  // None of these changes anything, which is why the three share one expected rrset and can run
  // one after the other on the same database.
  const Case cases[] = {
      {"add present", DNS_DIFFOP_ADD, "www.example.", "192.0.2.10", DNS_R_NOTEXACT,
       "300 192.0.2.10|192.0.2.11"},
      {"delete absent", DNS_DIFFOP_DEL, "www.example.", "192.0.2.99", DNS_R_NOTEXACT,
       "300 192.0.2.10|192.0.2.11"},
      {"delete at a missing name", DNS_DIFFOP_DEL, "nowhere.example.", "192.0.2.1",
       DNS_R_NOTEXACT, "300 192.0.2.10|192.0.2.11"},
  };
  for (const Case &c : cases) {
    // The strict apply goes first: it is refused and rolled back, so the silent one meets the same
    // data.
    EXPECT_EQ(applyone(true, c.op, c.owner, 300, "A", c.rdata), c.strict) << c.what;
    EXPECT_EQ(applyone(false, c.op, c.owner, 300, "A", c.rdata), KEL_R_SUCCESS) << c.what;
    EXPECT_EQ(rrset("www.example.", dns_rdatatype_a), c.after) << c.what;
  }
  // Real changes pass both ways.
  EXPECT_EQ(applyone(true, DNS_DIFFOP_ADD, "www.example.", 300, "A", "192.0.2.12"),
            KEL_R_SUCCESS);
  EXPECT_EQ(applyone(true, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2.10"),
            KEL_R_SUCCESS);
  // From .10 and .11, adding .12 and deleting .10 leaves .11 and .12.
  EXPECT_EQ(rrset("www.example.", dns_rdatatype_a), "300 192.0.2.11|192.0.2.12");
}

TEST_F(DiffTest, StrictFailureStopsTheDiff) {
  makedb();
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_ADD, "new.example.", 300, "A", "192.0.2.50");
  // www has no .99, so the strict apply fails here, between an add that would work and another
  // behind it.
  add(&diff, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2.99");
  add(&diff, DNS_DIFFOP_ADD, "later.example.", 300, "A", "192.0.2.51");
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  EXPECT_EQ(dns_diff_apply(&diff, db, ver), DNS_R_NOTEXACT);
  // Closing without commit is what drops the add of new.example that preceded the refused delete;
  // the apply just returns the error.
  dns_db_closeversion(db, &ver, false);
  // The node may stay (nodes belong to the database); its data does not.
  EXPECT_EQ(rrset("new.example.", dns_rdatatype_a).front(), '<');
  dns_diff_clear(&diff);
}

TEST_F(DiffTest, RecordsOfAnotherClassAreRefused) {
  makedb();
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  dns_difftuple_t *t = tuple(mctx, DNS_DIFFOP_ADD, "txt.example.", 300, "TXT", "\"x\"");
  // The tuple helper parses in class IN, so the class is changed by hand. It must happen before
  // the append, which takes the pointer away.
  t->rdata.rdclass = dns_rdataclass_ch;
  dns_diff_append(&diff, &t);
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  EXPECT_EQ(dns_diff_apply(&diff, db, ver), DNS_R_BADCLASS);
  // Silent mode forgives changes without effect, but not a record of the wrong class.
  EXPECT_EQ(dns_diff_applysilently(&diff, db, ver), DNS_R_BADCLASS);
  dns_db_closeversion(db, &ver, false);
  dns_diff_clear(&diff);
}

TEST_F(DiffTest, DeleteAndAddWithNewTtlChangesTheRrset) {
  makedb();
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // The deletes come first: they carry the old TTL 300 and empty the rrset, which the adds then
  // build again at 60. An rrset has one TTL for its records, so both have to be replaced.
  add(&diff, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2.10");
  add(&diff, DNS_DIFFOP_DEL, "www.example.", 300, "A", "192.0.2.11");
  add(&diff, DNS_DIFFOP_ADD, "www.example.", 60, "A", "192.0.2.10");
  add(&diff, DNS_DIFFOP_ADD, "www.example.", 60, "A", "192.0.2.11");
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  ASSERT_EQ(dns_diff_apply(&diff, db, ver), KEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  EXPECT_EQ(rrset("www.example.", dns_rdatatype_a), "60 192.0.2.10|192.0.2.11");
  dns_diff_clear(&diff);
}

TEST_F(DiffTest, Nsec3GoesToItsOwnTree) {
  makedb();
  const char *owner = "2vptu5timamqttgl4luu9kg21e0aor3s.example.";
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_ADD, owner, 300, "NSEC3",
      "1 0 0 - 2vptu5timamqttgl4luu9kg21e0aor3s A RRSIG");
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  ASSERT_EQ(dns_diff_apply(&diff, db, ver), KEL_R_SUCCESS);
  dns_db_closeversion(db, &ver, true);
  dbtest::Name n(owner);
  dns_dbnode_t *node = nullptr;
  // The ordinary lookup must not find the owner. It does not create it either, so node is still
  // null for the NSEC3 lookup that follows.
  EXPECT_EQ(dns_db_findnode(db, n, false, &node), KEL_R_NOTFOUND);
  ASSERT_EQ(dns_db_findnsec3node(db, n, false, &node), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  dns_diff_clear(&diff);
}

// The arguments point at array elements that are themselves tuple pointers, hence the one
// dereference. Only owners are compared, so tuples of one owner give 0 and their order is left to
// the sort.
int by_owner(const void *a, const void *b) {
  auto *ta = *static_cast<dns_difftuple_t *const *>(a);
  auto *tb = *static_cast<dns_difftuple_t *const *>(b);
  return dns_name_compare(&ta->name, &tb->name);
}

TEST_F(DiffTest, SortIsStableAndPrintShowsOps) {
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // The TTLs 1 to 4 number the tuples in order of insertion. After a stable sort they read 2, 4
  // for a.example and 1, 3 for b.example.
  add(&diff, DNS_DIFFOP_ADD, "b.example.", 1, "A", "192.0.2.1");
  add(&diff, DNS_DIFFOP_DEL, "a.example.", 2, "A", "192.0.2.2");
  add(&diff, DNS_DIFFOP_ADD, "b.example.", 3, "A", "192.0.2.3");
  add(&diff, DNS_DIFFOP_ADD, "a.example.", 4, "A", "192.0.2.4");
  ASSERT_EQ(dns_diff_sort(&diff, by_owner), KEL_R_SUCCESS);
  EXPECT_EQ(difftest::printed(&diff),
            "del a.example. 2 IN A 192.0.2.2\n"
            "add a.example. 4 IN A 192.0.2.4\n"
            "add b.example. 1 IN A 192.0.2.1\n"
            "add b.example. 3 IN A 192.0.2.3\n");
  dns_diff_clear(&diff);
}

TEST_F(DiffTest, LoadGroupsAddedRecordsIntoRdatasets) {
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
  add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
  add(&diff, DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.3");
  add(&diff, DNS_DIFFOP_ADD, "a.example.", 300, "TXT", "\"t\"");
  add(&diff, DNS_DIFFOP_ADD, "b.example.", 300, "TXT", "\"u\"");
  std::vector<std::string> seen;
  auto cb = [](void *arg, const dns_name_t *owner, dns_rdataset_t *rds) -> kel_result_t {
    auto *v = static_cast<std::vector<std::string> *>(arg);
    // The rdataset is turned into text inside the callback, so nothing of it is needed after the
    // callback returns.
    v->push_back(dbtest::totext(owner) + " " + std::to_string(rds->type) + " " +
                 dbtest::rdstext(rds));
    return KEL_R_SUCCESS;
  };
  ASSERT_EQ(dns_diff_load(&diff, cb, &seen), KEL_R_SUCCESS);
  // Four adds become three calls: the two A records share one, and a change of type (1 is A, 16 is
  // TXT) or of owner starts another.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.example 1 192.0.2.1|192.0.2.2",
                                            "a.example 16 \"t\"", "b.example 16 \"u\""}));
  dns_diff_clear(&diff);
}

}  // namespace
