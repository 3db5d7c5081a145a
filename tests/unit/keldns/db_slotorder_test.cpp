// The rrsets of a node, as walks see them: in type order (data types,
// then signatures by the type they cover) at every version, whatever
// order the load and the changes after it made them in, and each one
// found by its type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::Records;
using dbtest::rdstext;

namespace {

// One rrset the test can place at the node. For a signature row, rdata is no format of its own but
// the covered type's name, which rdatatext puts into kSig.
struct Kind {
  const char *type;  // as text
  dns_rdatatype_t rdtype;
  dns_rdatatype_t covers;  // for RRSIG
  const char *rdata;       // %d: a number that tells versions apart
};

// The %d lands in the key tag field, so two signatures over the same type still differ by version
// number.
const char *kSig = "%s 8 2 300 20300101000000 20200101000000 %d slot.example. AQAB";

// Model keys and the list in SetUp are indexes into this table, so moving a row changes what gets
// loaded. CNAME is left out because it cannot share a node with the other data types here.
const Kind kKinds[] = {
    {"A", dns_rdatatype_a, 0, "192.0.2.%d"},
    {"NS", dns_rdatatype_ns, 0, "ns%d.slot.example."},
    {"MX", dns_rdatatype_mx, 0, "%d mx.slot.example."},
    {"TXT", dns_rdatatype_txt, 0, "\"t%d\""},
    {"AAAA", dns_rdatatype_aaaa, 0, "2001:db8::%d"},
    {"NSEC", dns_rdatatype_nsec, 0, "z%d.slot.example. A RRSIG NSEC"},
    {"RRSIG", dns_rdatatype_rrsig, dns_rdatatype_a, "A"},
    {"RRSIG", dns_rdatatype_rrsig, dns_rdatatype_txt, "TXT"},
    {"RRSIG", dns_rdatatype_rrsig, dns_rdatatype_nsec, "NSEC"},
    {"RRSIG", dns_rdatatype_rrsig, dns_rdatatype_mx, "MX"},
    {"CAA", dns_rdatatype_caa, 0, "0 issue \"ca%d.example\""},
};
constexpr unsigned int kNKinds = sizeof(kKinds) / sizeof(kKinds[0]);

// The same text is both loaded and later compared with what rdstext prints, so each format must
// already be in the form the library prints. Kind 7 with v = 5 gives "TXT 8 2 300 ... 5
// slot.example. AQAB".
std::string rdatatext(const Kind &k, int v) {
  char buf[160];
  if (k.rdtype == dns_rdatatype_rrsig) std::snprintf(buf, sizeof(buf), kSig, k.rdata, v);
  else std::snprintf(buf, sizeof(buf), k.rdata, v);
  return buf;
}

// Which kind is there, with which record, in a version.
using Model = std::map<unsigned int, int>;

// The order walks must give.
std::vector<std::pair<int, int>> order_of(const Model &m) {
  std::vector<std::pair<int, int>> out;
  for (const auto &[k, v] : m) {
    (void)v;
    out.emplace_back(kKinds[k].rdtype, kKinds[k].covers);
  }
  // Sorting by type number alone would be wrong: RRSIG is 46, so it would precede NSEC (47) and
  // CAA (257). Kinds 5, 6 and 10 must come out as (47,0), (257,0), (46,1).
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
    const bool sa = a.first == dns_rdatatype_rrsig, sb = b.first == dns_rdatatype_rrsig;
    // When just one of the two is a signature, a goes first exactly if b is that signature.
    if (sa != sb) return sb;
    return sa ? a.second < b.second : a.first < b.first;
  });
  return out;
}

class DbSlotOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    // The node's rrsets come in no order in the file.
    std::string text = "$ORIGIN slot.example.\n$TTL 300\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\n";
    // TXT, RRSIG over A, A, CAA, AAAA, MX. The other five kinds start absent, so later rounds must
    // insert them between existing ones.
    for (unsigned int k : {3u, 6u, 0u, 10u, 4u, 2u}) {
      text += "n " + std::string(kKinds[k].type) + " " + rdatatext(kKinds[k], 1) + "\n";
      model_[k] = 1;
    }
    db_ = dbtest::makezone(mctx_, "slot.example.", text);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (db_ != nullptr) dns_db_detach(&db_);
    // Holds only if every node, rdataset, iterator and version handle taken by the test was given
    // back before the detach.
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }

  // Compares version v with m twice, by walking and by lookup; a null v reads the current version.
  // A failed ASSERT leaves only this function, and the caller carries on.
  void check(dns_dbversion_t *v, const Model &m, const std::string &where) {
    dns_dbnode_t *nd = nullptr;
    ASSERT_EQ(dns_db_findnode(db_, Name("n.slot.example."), false, &nd), KEL_R_SUCCESS);
    dns_rdatasetiter_t *it = nullptr;
    ASSERT_EQ(dns_db_allrdatasets(db_, nd, v, 0, &it), KEL_R_SUCCESS);
    std::vector<std::pair<int, int>> seen;
    for (kel_result_t r = dns_rdatasetiter_first(it); r == KEL_R_SUCCESS;
         r = dns_rdatasetiter_next(it)) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(it, &rds);
      seen.emplace_back(rds.type, rds.covers);
      dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&it);
    // Comparing whole vectors also catches a kind that is missing, extra or given twice.
    EXPECT_EQ(seen, order_of(m)) << where;
    // The walk compared types only; these lookups check the record itself, and that absent kinds
    // are reported as not found.
    for (unsigned int k = 0; k < kNKinds; k++) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      const kel_result_t r =
          dns_db_findrdataset(db_, nd, v, kKinds[k].rdtype, kKinds[k].covers, 0, &rds, nullptr);
      auto want = m.find(k);
      if (want == m.end()) {
        EXPECT_EQ(r, KEL_R_NOTFOUND) << where << " kind " << k;
      } else {
        ASSERT_EQ(r, KEL_R_SUCCESS) << where << " kind " << k;
        EXPECT_EQ(rdstext(&rds), rdatatext(kKinds[k], want->second)) << where << " kind " << k;
        dns_rdataset_disassociate(&rds);
      }
    }
    dns_db_detachnode(db_, &nd);
  }

  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
  Model model_;
};

TEST_F(DbSlotOrder, EveryVersionWalksTheNodeInTypeOrder) {
  check(nullptr, model_, "loaded");
  std::uint32_t seed = 4242;
  auto rnd = [&](unsigned int n) {
    // The fixed seed makes each run repeat the same operations. The result comes from the upper
    // bits because the low bits of such a generator repeat quickly; n must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  struct Held {
    dns_dbversion_t *v;
    Model m;
  };
  std::vector<Held> held;
  for (int round = 0; round < 200; round++) {
    const std::string where = "round " + std::to_string(round);
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
    Model next = model_;
    dns_dbnode_t *nd = nullptr;
    ASSERT_EQ(dns_db_findnode(db_, Name("n.slot.example."), false, &nd), KEL_R_SUCCESS);
    // One to four changes. The same kind may be drawn again, in which case the last change wins in
    // both database and model.
    for (unsigned int op = 0, ops = 1 + rnd(4); op < ops; op++) {
      const unsigned int k = rnd(kNKinds);
      if (rnd(3) == 0) {
        const kel_result_t r =
            dns_db_deleterdataset(db_, nd, w, kKinds[k].rdtype, kKinds[k].covers);
        EXPECT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_UNCHANGED) << where;
        next.erase(k);
      } else {
        // Values run from 2 to 51, so the loaded value 1 never returns and a stale loaded record
        // shows up.
        const int v = 2 + static_cast<int>(rnd(50));
        Records recs(mctx_, kKinds[k].type, {rdatatext(kKinds[k], v)}, 300, kKinds[k].covers);
        // Options of 0 replace the rrset instead of merging, which is why the model needs just one
        // number per kind. Writing the value already there yields DNS_R_UNCHANGED.
        const kel_result_t r = dns_db_addrdataset(db_, nd, w, 0, &recs.rds, 0, nullptr);
        EXPECT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_UNCHANGED) << where << ": " << r;
        next[k] = v;
      }
    }
    dns_db_detachnode(db_, &nd);
    check(w, next, where + " (open)");
    const bool commit = rnd(4) != 0;
    dns_db_closeversion(db_, &w, commit);
    // After a discard model_ stays as it was, so the next check proves that the open version's
    // changes have gone.
    if (commit) model_ = next;
    check(nullptr, model_, where);
    if (rnd(4) == 0) {
      Held h{nullptr, model_};
      dns_db_currentversion(db_, &h.v);
      held.push_back(std::move(h));
    }
    // The empty test must come first, since rnd(0) would divide by zero.
    if (!held.empty() && rnd(3) == 0) {
      const std::size_t i = rnd(static_cast<unsigned int>(held.size()));
      check(held[i].v, held[i].m, where + " (held)");
      dns_db_closeversion(db_, &held[i].v, false);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // These versions may have lived through many later commits and must still read as they did when
  // taken. Closing them is also needed for the memory check in TearDown.
  for (Held &h : held) {
    check(h.v, h.m, "at the end (held)");
    dns_db_closeversion(db_, &h.v, false);
  }
}

}  // namespace
