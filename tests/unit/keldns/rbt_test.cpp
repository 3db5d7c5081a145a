// Name trees: adds, deepest match, deletes, ordered chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/rbt.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::totext;

namespace {

// Gives each test its own memory context and tree. The tree is created with deleter and the
// address of deleted_, so a test can see which data the tree let go of, and in what order.
class Rbt : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_rbt_create(mctx_, deleter, &deleted_, &rbt_), KEL_R_SUCCESS);
  }
  void TearDown() override {
    // The tree goes first because its memory comes from mctx_. Checked the other way round, the
    // in-use count would still include the nodes.
    if (rbt_ != nullptr) dns_rbt_destroy(&rbt_);
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }
  static void deleter(void *data, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<const char *>(data));
  }
  // The node's data is the name text pointer itself, not a copy, so callers pass string literals,
  // which outlive the tree.
  void add(const char *name) {
    Name n(name);
    ASSERT_EQ(dns_rbt_addname(rbt_, n, const_cast<char *>(name)), KEL_R_SUCCESS) << name;
  }
  std::vector<std::string> walk() {
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, mctx_);
    std::vector<std::string> out;
    dns_fixedname_t fn, origin;
    dns_fixedname_init(&fn);
    dns_fixedname_init(&origin);
    kel_result_t r = dns_rbtnodechain_first(&chain, rbt_, &fn.name, &origin.name);
    // DNS_R_NEWORIGIN is a success too: the chain moved to a name under another origin. Stopping
    // on it would cut the list short.
    while (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      out.push_back(totext(&fn.name));
      r = dns_rbtnodechain_next(&chain, &fn.name, &origin.name);
    }
    dns_rbtnodechain_invalidate(&chain);
    return out;
  }
  kel_mem_t *mctx_ = nullptr;
  dns_rbt_t *rbt_ = nullptr;
  std::vector<std::string> deleted_;
};

TEST_F(Rbt, AddFindDelete) {
  add("example.");
  add("b.example.");
  add("a.b.example.");
  add("z.");
  // Differs from the stored name only in case, so the add must be refused and the count stays at
  // 4.
  Name dup("B.EXAMPLE.");
  EXPECT_EQ(dns_rbt_addname(rbt_, dup, const_cast<char *>("dup")), KEL_R_EXISTS);
  EXPECT_EQ(dns_rbt_nodecount(rbt_), 4u);

  // A partial match hands back the data of the deepest stored ancestor: c.example. yields example.
  // NOEXACT passes over the exact node, so a.b.example. yields b.example.
  struct {
    const char *name;
    unsigned int options;
    kel_result_t result;
    const char *data;
  } cases[] = {
      {"a.b.example.", 0, KEL_R_SUCCESS, "a.b.example."},
      {"x.a.b.example.", 0, DNS_R_PARTIALMATCH, "a.b.example."},
      {"c.example.", 0, DNS_R_PARTIALMATCH, "example."},
      {"a.b.example.", DNS_RBTFIND_NOEXACT, DNS_R_PARTIALMATCH, "b.example."},
      {"org.", 0, KEL_R_NOTFOUND, nullptr},
  };
  for (auto &c : cases) {
    Name n(c.name);
    void *data = nullptr;
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    EXPECT_EQ(dns_rbt_findname(rbt_, n, c.options, &found.name, &data), c.result) << c.name;
    if (c.data != nullptr) {
      EXPECT_STREQ(static_cast<const char *>(data), c.data) << c.name;
    }
  }

  EXPECT_EQ(walk(), (std::vector<std::string>{"example", "b.example", "a.b.example", "z"}));

  Name b("b.example.");
  // With true the whole subtree goes, and the deleter sees the parent before the child.
  EXPECT_EQ(dns_rbt_deletename(rbt_, b, true), KEL_R_SUCCESS);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"b.example.", "a.b.example."}));
  EXPECT_EQ(dns_rbt_deletename(rbt_, b, false), KEL_R_NOTFOUND);
  EXPECT_EQ(walk(), (std::vector<std::string>{"example", "z"}));
}

TEST_F(Rbt, EmptyTreeWalkAndDeleteDuringWalk) {
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, mctx_);
  dns_fixedname_t fn;
  dns_fixedname_init(&fn);
  EXPECT_EQ(dns_rbtnodechain_first(&chain, rbt_, &fn.name, nullptr), KEL_R_NOTFOUND);
  dns_rbtnodechain_invalidate(&chain);

  // Deleting the current node and starting again from the first, as the
  // key ring clean-up does.
  for (const char *n : {"k1.", "k2.", "k3."}) add(n);
  int rounds = 0;
  for (;;) {
    dns_rbtnodechain_init(&chain, mctx_);
    kel_result_t r = dns_rbtnodechain_first(&chain, rbt_, &fn.name, nullptr);
    // The chain is dropped before the delete, so it holds no node that is about to go. The name
    // stays usable in fn.
    dns_rbtnodechain_invalidate(&chain);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    // The assert also ends the loop: after a failed delete the same first name would come back for
    // ever.
    ASSERT_EQ(dns_rbt_deletename(rbt_, &fn.name, false), KEL_R_SUCCESS);
    rounds++;
  }
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(dns_rbt_nodecount(rbt_), 0u);
}

}  // namespace
