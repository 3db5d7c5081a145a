/*
 * Tests the symbol table: what a second define of a key does under each policy, how types separate
 * entries of one key, case folding, and growth from an initial size of 1. The fixture's table
 * reports entries it drops to on_undefine, which adds a "key/type/value" line to a record the
 * tests compare. TearDown destroys a table that is still open and then requires the memory context
 * to be empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/symtab.h>

namespace {

struct Undefined {
  std::vector<std::string> seen;  // "key/type/value"
};

void on_undefine(char *key, unsigned int type, kel_symvalue_t value, void *arg) {
  static_cast<Undefined *>(arg)->seen.push_back(std::string(key) + "/" +
                                                std::to_string(type) + "/" +
                                                std::to_string(value.as_integer));
}

kel_symvalue_t val(int v) {
  kel_symvalue_t s;
  s.as_integer = v;
  return s;
}

class Symtab : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override {
    // The table goes first, since its memory would otherwise count as in use below. A test may
    // have destroyed it already; the check relies on that destroy having set st to null.
    if (st != nullptr) kel_symtab_destroy(&st);
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  void make(bool case_sensitive, unsigned int size = 7) {
    ASSERT_EQ(kel_symtab_create(mctx, size, on_undefine, &undefined, case_sensitive, &st),
              KEL_R_SUCCESS);
  }
  // Returns -1 for a missing entry, so a test must not store -1 as a value it looks up; the growth
  // test uses -5 for its extra entry.
  int lookup(const char *key, unsigned int type) {
    kel_symvalue_t v;
    if (kel_symtab_lookup(st, key, type, &v) != KEL_R_SUCCESS) return -1;
    return v.as_integer;
  }
  kel_mem_t *mctx = nullptr;
  kel_symtab_t *st = nullptr;
  Undefined undefined;
};

}  // namespace

TEST_F(Symtab, ExistsPolicies) {
  make(true);
  char key[] = "zone";
  ASSERT_EQ(kel_symtab_define(st, key, 1, val(10), kel_symexists_reject), KEL_R_SUCCESS);

  // Applied in order to the same key and type.
  struct Step {
    kel_symexists_t policy;
    int value;
    kel_result_t result;
    int found;           // what lookup finds afterwards
    unsigned int count;  // entries afterwards
    const char *undefined;  // the entry handed to the action, if any
  } steps[] = {
      {kel_symexists_reject, 20, KEL_R_EXISTS, 10, 1, nullptr},
      {kel_symexists_replace, 30, KEL_R_SUCCESS, 30, 1, "zone/1/10"},
      {kel_symexists_add, 40, KEL_R_SUCCESS, 40, 2, nullptr},
      {kel_symexists_reject, 50, KEL_R_EXISTS, 40, 2, nullptr},
  };
  // Replace hands the old value 10 to the action and keeps the count at 1. Add leaves 30 in place
  // beneath 40, so the count becomes 2 and nothing is undefined.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.value);
    undefined.seen.clear();
    EXPECT_EQ(kel_symtab_define(st, key, 1, val(s.value), s.policy), s.result);
    EXPECT_EQ(lookup("zone", 1), s.found);
    EXPECT_EQ(kel_symtab_count(st), s.count);
    if (s.undefined == nullptr) {
      EXPECT_TRUE(undefined.seen.empty());
    } else {
      EXPECT_EQ(undefined.seen, std::vector<std::string>({s.undefined}));
    }
  }
  // The newest entry is found; undefining it uncovers the older one.
  EXPECT_EQ(kel_symtab_undefine(st, "zone", 1), KEL_R_SUCCESS);
  EXPECT_EQ(undefined.seen.back(), "zone/1/40");
  EXPECT_EQ(lookup("zone", 1), 30);
}

TEST_F(Symtab, TypesSeparateEntries) {
  make(true);
  char k[] = "x";
  EXPECT_EQ(kel_symtab_define(st, k, 1, val(1), kel_symexists_reject), KEL_R_SUCCESS);
  EXPECT_EQ(kel_symtab_define(st, k, 2, val(2), kel_symexists_reject), KEL_R_SUCCESS);
  EXPECT_EQ(lookup("x", 1), 1);
  EXPECT_EQ(lookup("x", 2), 2);
  EXPECT_EQ(lookup("x", 3), -1);
  EXPECT_EQ(lookup("x", 0), 2);  // any type: the newest
  // A null value pointer is accepted when only the presence of the entry matters.
  EXPECT_EQ(kel_symtab_lookup(st, "x", 1, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(kel_symtab_undefine(st, "x", 3), KEL_R_NOTFOUND);
  EXPECT_EQ(kel_symtab_undefine(st, "x", 1), KEL_R_SUCCESS);
  EXPECT_EQ(lookup("x", 1), -1);
  EXPECT_EQ(lookup("x", 2), 2);
  EXPECT_EQ(kel_symtab_undefine(st, "nothere", 0), KEL_R_NOTFOUND);
}

TEST_F(Symtab, CaseSensitivity) {
  struct Case {
    bool sensitive;
    const char *probe;
    int found;
  } cases[] = {
      {true, "Example", 1}, {true, "example", -1}, {true, "EXAMPLE", -1},
      {false, "Example", 1}, {false, "example", 1}, {false, "EXAMPLE", 1},
      {false, "exampl", -1}, {false, "examples", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.probe) + (c.sensitive ? " sensitive" : " insensitive"));
    // Each case needs a table of its own: the define of "EXAMPLE" below succeeds in a sensitive
    // table and would be found by later probes.
    make(c.sensitive);
    char key[] = "Example";
    ASSERT_EQ(kel_symtab_define(st, key, 1, val(1), kel_symexists_reject), KEL_R_SUCCESS);
    EXPECT_EQ(lookup(c.probe, 1), c.found);
    // Insensitive tables reject a define that differs only in case.
    char other[] = "EXAMPLE";
    EXPECT_EQ(kel_symtab_define(st, other, 1, val(2), kel_symexists_reject),
              c.sensitive ? KEL_R_SUCCESS : KEL_R_EXISTS);
    kel_symtab_destroy(&st);
  }
}

TEST_F(Symtab, GrowsAndDestroyUndefinesEverything) {
  make(false, 1);
  std::vector<std::string> keys;
  // The keys are all built before the first define, so the growing vector cannot move a string
  // whose pointer the table has been given.
  for (int i = 0; i < 1000; i++) keys.push_back("key" + std::to_string(i));
  char dup[] = "KEY5";
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(kel_symtab_define(st, keys[i].data(), 1, val(i), kel_symexists_reject),
              KEL_R_SUCCESS);
    // Two entries of one key keep their order through every growth.
    if (i == 5) {
      ASSERT_EQ(kel_symtab_define(st, dup, 1, val(-5), kel_symexists_add), KEL_R_SUCCESS);
    }
  }
  for (int i = 0; i < 1000; i++) {
    if (i == 5) continue;
    ASSERT_EQ(lookup(keys[i].c_str(), 1), i);
  }
  // The table ignores case, so "KEY5" is a newer entry of "key5" and hides the value 5; that is
  // why the loop skips it. The 1000 keys and this one make 1001 entries.
  EXPECT_EQ(lookup("key5", 1), -5);
  EXPECT_EQ(kel_symtab_count(st), 1001u);
  kel_symtab_destroy(&st);
  EXPECT_EQ(undefined.seen.size(), 1001u);
}
