// Zone database: versions, writes, memory reclamation, concurrency.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/clientinfo.h>
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/masterdump.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::Records;
using dbtest::rdstext;

namespace {

const char *kZone = R"(
$ORIGIN example.
$TTL 300
@   SOA ns hostmaster 7 3600 600 86400 300
@   NS  ns
ns  A   192.0.2.1
a   A   192.0.2.2
a   A   192.0.2.3
)";

// The last octets of name's A records in version as a fixed-order answer
// renders them, joined by ",".
std::string fixedorder(dns_db_t *db, dns_dbversion_t *v, const char *name) {
  Name n(name);
  dns_dbnode_t *nd = nullptr;
  EXPECT_EQ(dns_db_findnode(db, n, false, &nd), KEL_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_db_findrdataset(db, nd, v, dns_rdatatype_a, 0, 0, &rds, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db, &nd);
  rds.attributes |= DNS_RDATASETATTR_FIXEDORDER;
  unsigned char wire[512];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  unsigned int count = 0;
  EXPECT_EQ(dns_rdataset_towire(&rds, n, &cctx, &b, 0, &count), KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  dns_rdataset_disassociate(&rds);
  // Each record: owner (labels or a pointer), type, class, TTL, length, address.
  std::string rendered;
  unsigned int at = 0, used = kel_buffer_usedlength(&b);
  for (unsigned int i = 0; i < count && at < used; i++) {
    while (wire[at] != 0 && wire[at] < 0xc0) at += wire[at] + 1;
    at += wire[at] == 0 ? 1 : 2;
    at += 10;
    if (!rendered.empty()) rendered += ",";
    rendered += std::to_string(wire[at + 3]);
    at += 4;
  }
  return rendered;
}

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    db_ = dbtest::makezone(mctx_, "example.", kZone);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (db_ != nullptr) dns_db_detach(&db_);
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }

  dns_dbnode_t *node(const char *name, bool create = false) {
    Name n(name);
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db_, n, create, &node), KEL_R_SUCCESS) << name;
    return node;
  }

  // The records of name/type in version as text, "" when absent.
  std::string get(dns_dbversion_t *v, const char *name, dns_rdatatype_t type) {
    Name n(name);
    dns_dbnode_t *nd = nullptr;
    if (dns_db_findnode(db_, n, false, &nd) != KEL_R_SUCCESS) return "";
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    std::string out;
    if (dns_db_findrdataset(db_, nd, v, type, 0, 0, &rds, nullptr) == KEL_R_SUCCESS) {
      out = rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(db_, &nd);
    return out;
  }

  kel_result_t add(dns_dbversion_t *v, const char *name, const char *type,
                   std::vector<std::string> texts, unsigned int options = 0,
                   dns_ttl_t ttl = 300) {
    Records r(mctx_, type, texts, ttl);
    dns_dbnode_t *nd = node(name, true);
    kel_result_t res = dns_db_addrdataset(db_, nd, v, 0, &r.rds, options, nullptr);
    dns_db_detachnode(db_, &nd);
    return res;
  }

  kel_result_t sub(dns_dbversion_t *v, const char *name, const char *type,
                   std::vector<std::string> texts, unsigned int options = 0) {
    Records r(mctx_, type, texts);
    dns_dbnode_t *nd = node(name, true);
    kel_result_t res = dns_db_subtractrdataset(db_, nd, v, &r.rds, options, nullptr);
    dns_db_detachnode(db_, &nd);
    return res;
  }

  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
};

TEST_F(Db, Properties) {
  EXPECT_TRUE(dns_db_iszone(db_));
  EXPECT_FALSE(dns_db_iscache(db_));
  EXPECT_FALSE(dns_db_isstub(db_));
  EXPECT_FALSE(dns_db_issecure(db_));
  EXPECT_EQ(dbtest::totext(dns_db_origin(db_)), "example");
  EXPECT_EQ(dns_db_class(db_), dns_rdataclass_in);
  EXPECT_EQ(dns_db_nodecount(db_), 3u);
  std::uint32_t serial = 0;
  EXPECT_EQ(dns_db_getsoaserial(db_, nullptr, &serial), KEL_R_SUCCESS);
  EXPECT_EQ(serial, 7u);
  dns_dbnode_t *o = nullptr;
  ASSERT_EQ(dns_db_getoriginnode(db_, &o), KEL_R_SUCCESS);
  dns_db_detachnode(db_, &o);

  dns_db_t *other = nullptr;
  Name origin("example.");
  EXPECT_EQ(dns_db_create(mctx_, "nosuch", origin, dns_dbtype_zone, dns_rdataclass_in, 0,
                          nullptr, &other),
            KEL_R_NOTFOUND);
  // A name outside the zone has no node and cannot get one.
  Name outside("example.org.");
  dns_dbnode_t *nd = nullptr;
  EXPECT_EQ(dns_db_findnode(db_, outside, false, &nd), KEL_R_NOTFOUND);
  EXPECT_EQ(dns_db_findnode(db_, outside, true, &nd), DNS_R_NOTZONE);
  Name missing("missing.example.");
  EXPECT_EQ(dns_db_findnode(db_, missing, false, &nd), KEL_R_NOTFOUND);
}

TEST_F(Db, SoaTupleAndFileRoundTrip) {
  dns_difftuple_t *t = nullptr;
  ASSERT_EQ(dns_db_createsoatuple(db_, nullptr, mctx_, DNS_DIFFOP_EXISTS, &t), KEL_R_SUCCESS);
  EXPECT_EQ(t->op, DNS_DIFFOP_EXISTS);
  EXPECT_EQ(t->ttl, 300u);
  EXPECT_EQ(dbtest::totext(&t->name), "example");
  EXPECT_EQ(t->rdata.type, dns_rdatatype_soa);
  dns_difftuple_free(&t);

  // Dump to a file and load it into a fresh database: the same records.
  char dir[] = "/tmp/dbtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/zone.db";
  ASSERT_EQ(dns_master_dump(mctx_, db_, nullptr, &dns_master_style_default, file.c_str()),
            KEL_R_SUCCESS);
  Name origin("example.");
  dns_db_t *copy = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                          &copy),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_load(copy, file.c_str()), KEL_R_SUCCESS);
  std::uint32_t serial = 0;
  EXPECT_EQ(dns_db_getsoaserial(copy, nullptr, &serial), KEL_R_SUCCESS);
  EXPECT_EQ(serial, 7u);
  std::swap(copy, db_);
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
  EXPECT_EQ(dns_db_nodecount(db_), 3u);
  std::swap(copy, db_);
  dns_db_detach(&copy);
  EXPECT_EQ(dns_db_load(db_, "/nonexistent/zone.db") == KEL_R_SUCCESS, false);
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(Db, RdatasetOutlivesTheDatabaseHandle) {
  // The key tools release node and database and keep the rdataset.
  dns_dbnode_t *a = node("a.example.");
  dns_rdataset_t rds, clone;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&clone);
  ASSERT_EQ(dns_db_findrdataset(db_, a, nullptr, dns_rdatatype_a, 0, 0, &rds, nullptr),
            KEL_R_SUCCESS);
  dns_db_detachnode(db_, &a);
  dns_db_detach(&db_);
  EXPECT_EQ(rdstext(&rds), "192.0.2.2|192.0.2.3");
  dns_rdataset_clone(&rds, &clone);
  dns_rdataset_disassociate(&rds);
  EXPECT_EQ(rdstext(&clone), "192.0.2.2|192.0.2.3");
  EXPECT_GT(kel_mem_inuse(mctx_), 0u);
  dns_rdataset_disassociate(&clone);
  EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
}

TEST_F(Db, OneWriterAtATime) {
  dns_dbversion_t *w = nullptr, *w2 = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_newversion(db_, &w2), KEL_R_LOCKBUSY);
  dns_db_closeversion(db_, &w, false);
  ASSERT_EQ(dns_db_newversion(db_, &w2), KEL_R_SUCCESS);
  // A second handle on the writer: closing it neither commits nor
  // discards; the last handle decides.
  dns_dbversion_t *again = nullptr;
  dns_db_attachversion(db_, w2, &again);
  EXPECT_EQ(add(w2, "x.example.", "TXT", {"\"x\""}), KEL_R_SUCCESS);
  dns_db_closeversion(db_, &again, false);
  EXPECT_EQ(get(w2, "x.example.", dns_rdatatype_txt), "\"x\"");
  EXPECT_EQ(dns_db_newversion(db_, &w), KEL_R_LOCKBUSY);
  dns_db_closeversion(db_, &w2, true);
  EXPECT_EQ(get(nullptr, "x.example.", dns_rdatatype_txt), "\"x\"");
}

TEST_F(Db, AddSubtractDeleteResults) {
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &v), KEL_R_SUCCESS);
  // Replace and merge; nothing new is "unchanged", a new TTL is a change.
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.3", "192.0.2.2"}), DNS_R_UNCHANGED);
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.2"}, DNS_DBADD_MERGE), DNS_R_UNCHANGED);
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.2"}, DNS_DBADD_MERGE, 60), KEL_R_SUCCESS);
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.4"}, DNS_DBADD_MERGE, 60), KEL_R_SUCCESS);
  EXPECT_EQ(get(v, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3|192.0.2.4");
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.4"}, DNS_DBADD_MERGE | DNS_DBADD_EXACT, 60),
            DNS_R_NOTEXACT);
  EXPECT_EQ(add(v, "a.example.", "A", {"192.0.2.9"}, 0), KEL_R_SUCCESS);
  EXPECT_EQ(get(v, "a.example.", dns_rdatatype_a), "192.0.2.9");
  // Duplicates in the source collapse.
  EXPECT_EQ(add(v, "b.example.", "TXT", {"\"x\"", "\"x\"", "\"y\""}), KEL_R_SUCCESS);
  EXPECT_EQ(get(v, "b.example.", dns_rdatatype_txt), "\"x\"|\"y\"");

  // Subtract: some left, none there, the last ones.
  EXPECT_EQ(sub(v, "b.example.", "TXT", {"\"x\""}), KEL_R_SUCCESS);
  EXPECT_EQ(sub(v, "b.example.", "TXT", {"\"x\""}), DNS_R_UNCHANGED);
  EXPECT_EQ(sub(v, "b.example.", "TXT", {"\"x\"", "\"y\""}, DNS_DBSUB_EXACT), DNS_R_NOTEXACT);
  EXPECT_EQ(get(v, "b.example.", dns_rdatatype_txt), "\"y\"");
  EXPECT_EQ(sub(v, "b.example.", "TXT", {"\"y\"", "\"z\""}), DNS_R_NXRRSET);
  EXPECT_EQ(get(v, "b.example.", dns_rdatatype_txt), "");
  EXPECT_EQ(sub(v, "b.example.", "TXT", {"\"y\""}), DNS_R_UNCHANGED);

  // Delete.
  dns_dbnode_t *a = node("a.example.");
  EXPECT_EQ(dns_db_deleterdataset(db_, a, v, dns_rdatatype_a, 0), KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_deleterdataset(db_, a, v, dns_rdatatype_a, 0), DNS_R_UNCHANGED);
  EXPECT_EQ(dns_db_deleterdataset(db_, a, v, dns_rdatatype_mx, 0), DNS_R_UNCHANGED);
  dns_db_detachnode(db_, &a);

  // CNAME and other data never share a node; DNSSEC types may.
  EXPECT_EQ(add(v, "c.example.", "CNAME", {"a.example."}), KEL_R_SUCCESS);
  EXPECT_EQ(add(v, "c.example.", "A", {"192.0.2.1"}), DNS_R_CNAMEANDOTHER);
  EXPECT_EQ(add(v, "c.example.", "NSEC", {"d.example. CNAME NSEC"}), KEL_R_SUCCESS);
  EXPECT_EQ(add(v, "ns.example.", "CNAME", {"a.example."}), DNS_R_CNAMEANDOTHER);
  dns_db_closeversion(db_, &v, true);
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "");
  EXPECT_EQ(get(nullptr, "c.example.", dns_rdatatype_cname), "a.example.");
}

TEST_F(Db, ReadersKeepTheirVersionAcrossCommits) {
  dns_dbversion_t *v1 = nullptr;
  dns_db_currentversion(db_, &v1);

  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "a.example.", "A", {"192.0.2.20"}), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "new.example.", "TXT", {"\"n\""}), KEL_R_SUCCESS);
  // Uncommitted changes are the writer's alone.
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
  EXPECT_EQ(get(w, "a.example.", dns_rdatatype_a), "192.0.2.20");
  dns_db_closeversion(db_, &w, true);

  dns_dbversion_t *v2 = nullptr;
  dns_db_currentversion(db_, &v2);
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  dns_dbnode_t *a = node("a.example.");
  EXPECT_EQ(dns_db_deleterdataset(db_, a, w, dns_rdatatype_a, 0), KEL_R_SUCCESS);
  dns_db_detachnode(db_, &a);
  EXPECT_EQ(add(w, "new.example.", "TXT", {"\"m\""}, DNS_DBADD_MERGE), KEL_R_SUCCESS);
  dns_db_closeversion(db_, &w, true);

  EXPECT_EQ(get(v1, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
  EXPECT_EQ(get(v1, "new.example.", dns_rdatatype_txt), "");
  EXPECT_EQ(get(v2, "a.example.", dns_rdatatype_a), "192.0.2.20");
  EXPECT_EQ(get(v2, "new.example.", dns_rdatatype_txt), "\"n\"");
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "");
  EXPECT_EQ(get(nullptr, "new.example.", dns_rdatatype_txt), "\"m\"|\"n\"");

  // An rdataset keeps its version's data after the version is closed.
  Name an("a.example.");
  dns_dbnode_t *nd = nullptr;
  ASSERT_EQ(dns_db_findnode(db_, an, false, &nd), KEL_R_SUCCESS);
  dns_rdataset_t held;
  dns_rdataset_init(&held);
  ASSERT_EQ(dns_db_findrdataset(db_, nd, v1, dns_rdatatype_a, 0, 0, &held, nullptr),
            KEL_R_SUCCESS);
  dns_db_detachnode(db_, &nd);

  // Closing the old readers frees what only they could see.
  std::size_t before = kel_mem_inuse(mctx_);
  dns_db_closeversion(db_, &v1, false);
  dns_db_closeversion(db_, &v2, false);
  EXPECT_EQ(rdstext(&held), "192.0.2.2|192.0.2.3");
  std::size_t during = kel_mem_inuse(mctx_);
  dns_rdataset_disassociate(&held);
  std::size_t after = kel_mem_inuse(mctx_);
  EXPECT_LE(during, before);
  EXPECT_LT(after, during);
}

TEST_F(Db, DiscardedVersionLeavesNoTrace) {
  std::size_t base = kel_mem_inuse(mctx_);
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  for (int i = 0; i < 50; i++) {
    std::string name = "n" + std::to_string(i) + ".example.";
    EXPECT_EQ(add(w, name.c_str(), "TXT", {"\"some text to take room\""}), KEL_R_SUCCESS);
  }
  EXPECT_EQ(add(w, "a.example.", "A", {"192.0.2.99"}), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "a.example.", "A", {"192.0.2.98"}, DNS_DBADD_MERGE), KEL_R_SUCCESS);
  dns_db_closeversion(db_, &w, false);
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
  EXPECT_EQ(get(nullptr, "n1.example.", dns_rdatatype_txt), "");
  // The next version starts from the current one, not the discarded one.
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  EXPECT_EQ(get(w, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
  EXPECT_EQ(get(w, "n1.example.", dns_rdatatype_txt), "");
  dns_db_closeversion(db_, &w, true);
  // Once no version that existed meanwhile is open, the records are gone
  // (the empty nodes stay with the database).
  std::size_t nodes = dns_db_nodecount(db_);
  EXPECT_EQ(nodes, 3u + 50u);
  EXPECT_LT(kel_mem_inuse(mctx_), base + 50 * 512);
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  dns_db_closeversion(db_, &w, true);
}

TEST_F(Db, ReplacedDataIsFreedWhenTheLastReaderCloses) {
  // Many replacements of one rrset, each committed, with no reader: the
  // memory in use stays flat.
  dns_dbversion_t *w = nullptr;
  std::size_t first = 0;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
    std::string txt = "\"" + std::string(200, 'a' + i % 26) + "\"";
    EXPECT_EQ(add(w, "a.example.", "TXT", {txt}), KEL_R_SUCCESS);
    dns_db_closeversion(db_, &w, true);
    if (i == 10) first = kel_mem_inuse(mctx_);
  }
  EXPECT_LE(kel_mem_inuse(mctx_), first + 1024);
}

// Random writes over many versions, committed or discarded, while old
// snapshots stay open: every snapshot reads back exactly its model.
TEST_F(Db, RandomVersionsAgainstAModel) {
  using Model = std::map<std::string, std::set<std::string>>;  // "name/type" -> rdata
  const char *names[] = {"a.example.", "r1.example.", "r2.example.", "x.r2.example."};
  const char *types[] = {"A", "TXT"};
  auto rdata = [](const char *type, unsigned v) {
    return std::string(type) == "A" ? "192.0.2." + std::to_string(v % 8)
                                    : "\"t" + std::to_string(v % 8) + "\"";
  };
  auto key = [](const char *name, const char *type) { return std::string(name) + "/" + type; };
  Model current;
  current[key("a.example.", "A")] = {"192.0.2.2", "192.0.2.3"};
  struct Snap {
    dns_dbversion_t *v;
    Model m;
  };
  std::vector<Snap> snaps;
  std::uint32_t seed = 12345;
  auto rnd = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto check = [&](dns_dbversion_t *v, const Model &m) {
    for (const char *n : names) {
      for (const char *t : types) {
        dns_rdatatype_t type = std::string(t) == "A" ? dns_rdatatype_a : dns_rdatatype_txt;
        std::string want;
        auto it = m.find(key(n, t));
        if (it != m.end()) {
          // The database's order: canonical; for these, by length then bytes.
          std::vector<std::string> recs(it->second.begin(), it->second.end());
          std::sort(recs.begin(), recs.end(), [](const std::string &a, const std::string &b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
          });
          for (auto &r : recs) want += (want.empty() ? "" : "|") + r;
        }
        ASSERT_EQ(get(v, n, type), want) << n << " " << t;
      }
    }
  };
  for (int round = 0; round < 150; round++) {
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
    Model next = current;
    int ops = 1 + static_cast<int>(rnd(6));
    for (int op = 0; op < ops; op++) {
      const char *n = names[rnd(4)];
      const char *t = types[rnd(2)];
      std::string r1 = rdata(t, rnd(100)), r2 = rdata(t, rnd(100));
      auto &set = next[key(n, t)];
      switch (rnd(4)) {
        case 0:  // replace
          add(w, n, t, {r1, r2});
          set = {r1, r2};
          break;
        case 1:  // merge
          add(w, n, t, {r1}, DNS_DBADD_MERGE);
          set.insert(r1);
          break;
        case 2:  // subtract
          sub(w, n, t, {r1});
          set.erase(r1);
          break;
        default: {  // delete
          dns_dbnode_t *nd = node(n, true);
          dns_db_deleterdataset(db_, nd, w, std::string(t) == "A" ? dns_rdatatype_a
                                                                  : dns_rdatatype_txt, 0);
          dns_db_detachnode(db_, &nd);
          set.clear();
        }
      }
      if (set.empty()) next.erase(key(n, t));
    }
    check(w, next);
    bool commit = rnd(3) != 0;
    dns_db_closeversion(db_, &w, commit);
    if (commit) current = next;
    check(nullptr, current);
    if (rnd(3) == 0) {
      Snap s;
      s.v = nullptr;
      dns_db_currentversion(db_, &s.v);
      s.m = current;
      snaps.push_back(std::move(s));
    }
    if (!snaps.empty() && rnd(4) == 0) {
      std::size_t i = rnd(static_cast<unsigned>(snaps.size()));
      check(snaps[i].v, snaps[i].m);
      dns_db_closeversion(db_, &snaps[i].v, false);
      snaps.erase(snaps.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (auto &s : snaps) {
    check(s.v, s.m);
    dns_db_closeversion(db_, &s.v, false);
  }
}

TEST_F(Db, RdatasetsOfANodeInTypeOrder) {
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  const char *sig = "A 8 2 300 20300101000000 20200101000000 1 example. AQAB";
  Records rsig(mctx_, "RRSIG", {sig}, 300, dns_rdatatype_txt);
  Records rsiga(mctx_, "RRSIG", {sig}, 300, dns_rdatatype_a);
  dns_dbnode_t *a = node("a.example.");
  EXPECT_EQ(dns_db_addrdataset(db_, a, w, 0, &rsig.rds, 0, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "a.example.", "TXT", {"\"t\""}), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "a.example.", "NSEC", {"ns.example. A TXT NSEC RRSIG"}), KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_addrdataset(db_, a, w, 0, &rsiga.rds, 0, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(add(w, "a.example.", "MX", {"10 ns.example."}), KEL_R_SUCCESS);

  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(dns_db_allrdatasets(db_, a, w, 0, &it), KEL_R_SUCCESS);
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
  std::vector<std::pair<int, int>> want = {{1, 0},  {15, 0}, {16, 0},
                                           {47, 0}, {46, 1}, {46, 16}};
  EXPECT_EQ(seen, want);

  // The signature comes with its rrset.
  dns_rdataset_t rds, sigs;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&sigs);
  ASSERT_EQ(dns_db_findrdataset(db_, a, w, dns_rdatatype_txt, 0, 0, &rds, &sigs),
            KEL_R_SUCCESS);
  EXPECT_TRUE(dns_rdataset_isassociated(&sigs));
  EXPECT_EQ(sigs.covers, dns_rdatatype_txt);
  dns_rdataset_disassociate(&rds);
  dns_rdataset_disassociate(&sigs);
  EXPECT_EQ(dns_db_findrdataset(db_, a, w, dns_rdatatype_any, 0, 0, &rds, nullptr),
            KEL_R_NOTFOUND);
  dns_db_detachnode(db_, &a);
  dns_db_closeversion(db_, &w, true);
}

// Workers fill different nodes of one open version while readers look at
// the current one: the readers see the old data only, the commit shows
// all of it.
TEST_F(Db, ConcurrentWritersAndReaders) {
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 200;
  // The nodes are made first, as the signer does.
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  std::vector<dns_dbnode_t *> nodes;
  for (int i = 0; i < kWorkers * kPerWorker; i++) {
    std::string name = "h" + std::to_string(i) + ".example.";
    nodes.push_back(node(name.c_str(), true));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        dns_dbversion_t *v = nullptr;
        dns_db_currentversion(db_, &v);
        Name a("a.example.");
        dns_fixedname_t found;
        dns_fixedname_init(&found);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_db_find(db_, a, v, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds,
                        nullptr) != KEL_R_SUCCESS ||
            dns_rdataset_count(&rds) != 2) {
          bad++;
        }
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        Name h("h5.example.");
        kel_result_t res = dns_db_find(db_, h, v, dns_rdatatype_txt, 0, 0, nullptr,
                                       &found.name, &rds, nullptr);
        if (res != KEL_R_SUCCESS && res != DNS_R_NXDOMAIN) bad++;
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        dns_db_closeversion(db_, &v, false);
      }
    });
  }
  // The signer's master walks the open version (pausing) while the
  // workers write, and reads the nodes it passes.
  dns_dbversion_t *wread = nullptr;
  dns_db_attachversion(db_, w, &wread);
  readers.emplace_back([&] {
    while (!stop.load()) {
      dns_dbiterator_t *it = nullptr;
      if (dns_db_createiterator(db_, DNS_DB_NONSEC3, &it) != KEL_R_SUCCESS) {
        bad++;
        return;
      }
      for (kel_result_t r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
           r = dns_dbiterator_next(it)) {
        dns_dbnode_t *n = nullptr;
        (void)dns_dbiterator_current(it, &n, nullptr);
        (void)dns_dbiterator_pause(it);
        dns_rdatasetiter_t *ri = nullptr;
        if (dns_db_allrdatasets(db_, n, wread, 0, &ri) == KEL_R_SUCCESS) {
          for (kel_result_t x = dns_rdatasetiter_first(ri); x == KEL_R_SUCCESS;
               x = dns_rdatasetiter_next(ri)) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_rdatasetiter_current(ri, &rds);
            if (dns_rdataset_count(&rds) == 0) bad++;
            dns_rdataset_disassociate(&rds);
          }
          dns_rdatasetiter_destroy(&ri);
        }
        dns_db_detachnode(db_, &n);
      }
      dns_dbiterator_destroy(&it);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; t++) {
    workers.emplace_back([&, t] {
      for (int i = t * kPerWorker; i < (t + 1) * kPerWorker; i++) {
        // Hashed owners are made as the workers go.
        std::string hashed = "x" + std::to_string(i) + ".example.";
        Name hn(hashed.c_str());
        dns_dbnode_t *h3 = nullptr;
        if (dns_db_findnsec3node(db_, hn, true, &h3) != KEL_R_SUCCESS) bad++;
        else dns_db_detachnode(db_, &h3);
        Records txt(mctx_, "TXT", {"\"v" + std::to_string(i) + "\""});
        if (dns_db_addrdataset(db_, nodes[i], w, 0, &txt.rds, 0, nullptr) != KEL_R_SUCCESS) {
          bad++;
        }
        Records more(mctx_, "TXT", {"\"w\""});
        if (dns_db_addrdataset(db_, nodes[i], w, 0, &more.rds, DNS_DBADD_MERGE, nullptr) !=
            KEL_R_SUCCESS) {
          bad++;
        }
      }
    });
  }
  for (auto &t : workers) t.join();
  stop = true;
  for (auto &t : readers) t.join();
  // The walker's handle goes first; the writer's own, last, commits.
  dns_db_closeversion(db_, &wread, false);
  dns_db_closeversion(db_, &w, true);
  EXPECT_EQ(bad.load(), 0);
  for (auto *n : nodes) dns_db_detachnode(db_, &n);
  for (int i = 0; i < kWorkers * kPerWorker; i += 37) {
    std::string name = "h" + std::to_string(i) + ".example.";
    // Canonical order: the shorter string first.
    EXPECT_EQ(get(nullptr, name.c_str(), dns_rdatatype_txt),
              "\"w\"|\"v" + std::to_string(i) + "\"");
  }
}

// Commits one after another while readers take the current version each
// time: every reader sees whole versions, never going back.
TEST_F(Db, ReadersRaceCommits) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      long last = -1;
      while (!stop.load()) {
        dns_dbversion_t *v = nullptr;
        dns_db_currentversion(db_, &v);
        std::string a = get(v, "a.example.", dns_rdatatype_txt);
        std::string b = get(v, "b.example.", dns_rdatatype_txt);
        dns_db_closeversion(db_, &v, false);
        if (a != b) bad++;  // both change in every commit
        long n = a.empty() ? -1 : std::stol(a.substr(2));
        if (n < last) bad++;
        last = n;
      }
    });
  }
  for (int i = 0; i < 300; i++) {
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
    std::string t = "\"n" + std::to_string(i) + "\"";
    EXPECT_EQ(add(w, "a.example.", "TXT", {t}), KEL_R_SUCCESS);
    EXPECT_EQ(add(w, "b.example.", "TXT", {t}), KEL_R_SUCCESS);
    dns_db_closeversion(db_, &w, i % 7 != 3);
    if (i % 7 == 3) {
      // Discarded: the next commit writes the same text again.
      ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
      EXPECT_EQ(add(w, "a.example.", "TXT", {t}), KEL_R_SUCCESS);
      EXPECT_EQ(add(w, "b.example.", "TXT", {t}), KEL_R_SUCCESS);
      dns_db_closeversion(db_, &w, true);
    }
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_txt), "\"n299\"");
}

// References taken on one thread are given back on another while commits
// replace the data and, at the end, after the last outside reference has
// gone: each reader sees whole records, replaced data goes only when its
// last reader does, and the database goes with the last reference (the
// fixture checks that nothing is left).
TEST_F(Db, ReferencesMoveBetweenThreadsAcrossCommits) {
  std::mutex lock;
  std::deque<dns_rdataset_t *> queue;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto check = [&](dns_rdataset_t *rds) {
    std::string t = rdstext(rds);
    if (t.size() < 3 || t.compare(0, 2, "\"n") != 0 || t.back() != '"') bad++;
  };
  dns_dbversion_t *first = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &first), KEL_R_SUCCESS);
  EXPECT_EQ(add(first, "a.example.", "TXT", {"\"n\""}), KEL_R_SUCCESS);
  dns_db_closeversion(db_, &first, true);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < 3; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; !stop.load(); i++) {
        auto *rds = new dns_rdataset_t;
        dns_rdataset_init(rds);
        Name a("a.example.");
        dns_fixedname_t found;
        dns_fixedname_init(&found);
        dns_dbversion_t *v = nullptr;
        // With the find's own reference, and with a version handle that
        // closes before the rdataset goes.
        if (i % 2 == 1) dns_db_currentversion(db_, &v);
        kel_result_t r = dns_db_find(db_, a, v, dns_rdatatype_txt, 0, 0, nullptr, &found.name,
                                     rds, nullptr);
        if (v != nullptr) dns_db_closeversion(db_, &v, false);
        if (r != KEL_R_SUCCESS) {
          bad++;
          delete rds;
          continue;
        }
        if ((i + p) % 3 == 0) {
          auto *copy = new dns_rdataset_t;
          dns_rdataset_init(copy);
          dns_rdataset_clone(rds, copy);
          dns_rdataset_disassociate(rds);
          delete rds;
          rds = copy;
        }
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(rds);
      }
    });
  }
  for (int c = 0; c < 3; c++) {
    consumers.emplace_back([&] {
      while (!stop.load()) {
        dns_rdataset_t *rds = nullptr;
        {
          std::lock_guard<std::mutex> g(lock);
          // Keep some for the end.
          if (queue.size() > 50) {
            rds = queue.front();
            queue.pop_front();
          }
        }
        if (rds == nullptr) {
          std::this_thread::yield();
          continue;
        }
        check(rds);
        dns_rdataset_disassociate(rds);
        delete rds;
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
    EXPECT_EQ(add(w, "a.example.", "TXT", {"\"n" + std::to_string(i) + "\""}), KEL_R_SUCCESS);
    dns_db_closeversion(db_, &w, true);
  }
  stop = true;
  for (auto &t : producers) t.join();
  for (auto &t : consumers) t.join();
  // The rest outlive the database handle, given back from other threads.
  dns_db_detach(&db_);
  std::vector<std::thread> last;
  for (int c = 0; c < 3; c++) {
    last.emplace_back([&] {
      for (;;) {
        dns_rdataset_t *rds = nullptr;
        {
          std::lock_guard<std::mutex> g(lock);
          if (queue.empty()) return;
          rds = queue.front();
          queue.pop_front();
        }
        check(rds);
        dns_rdataset_disassociate(rds);
        delete rds;
      }
    });
  }
  for (auto &t : last) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Many types at one node share bits of its type filter: each one is still
// found, in the version that has it, and the absent ones are not.
TEST_F(Db, EveryTypeOfACrowdedNodeIsFound) {
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &w), KEL_R_SUCCESS);
  for (int t = 300; t < 360; t += 2) {
    std::string type = "TYPE" + std::to_string(t);
    EXPECT_EQ(add(w, "crowd.example.", type.c_str(), {"\\# 1 0" + std::to_string(t % 10)}),
              KEL_R_SUCCESS)
        << type;
  }
  dns_db_closeversion(db_, &w, true);
  for (int t = 300; t < 362; t++) {
    SCOPED_TRACE(t);
    std::string got = get(nullptr, "crowd.example.", static_cast<dns_rdatatype_t>(t));
    if (t % 2 == 0 && t < 360) {
      EXPECT_EQ(got, "\\# 1 0" + std::to_string(t % 10));
    } else {
      EXPECT_EQ(got, "");
    }
  }
  // The node's other names: not found through a shared bit.
  for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_ns, dns_rdatatype_cname,
                            dns_rdatatype_mx, dns_rdatatype_txt, dns_rdatatype_aaaa}) {
    EXPECT_EQ(get(nullptr, "crowd.example.", t), "") << t;
  }
}

TEST_F(Db, StubApexActsAsACut) {
  Name origin("stub.example.");
  dns_db_t *stub = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", origin, dns_dbtype_stub, dns_rdataclass_in, 0, nullptr,
                          &stub),
            KEL_R_SUCCESS);
  EXPECT_TRUE(dns_db_isstub(stub));
  ASSERT_EQ(dbtest::loadtext(stub, mctx_,
                             "$ORIGIN stub.example.\n@ 60 NS ns\nns 60 A 192.0.2.1\n"),
            KEL_R_SUCCESS);
  Name q("www.stub.example.");
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  EXPECT_EQ(dns_db_find(stub, q, nullptr, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds,
                        nullptr),
            DNS_R_DELEGATION);
  EXPECT_EQ(dbtest::totext(&found.name), "stub.example");
  dns_rdataset_disassociate(&rds);
  dns_db_detach(&stub);
}


// Nodes made while others look names up (the node table grows many times
// meanwhile): a lookup finds the very node made for its name or none,
// and every node made before a lookup began is found.
TEST_F(Db, LookupsWhileNodesAreMade) {
  constexpr int kNodes = 20000;
  std::vector<std::string> names;
  for (int i = 0; i < kNodes; i++) names.push_back("n" + std::to_string(i) + ".example.");
  std::vector<std::atomic<dns_dbnode_t *>> made(kNodes);
  std::atomic<int> done{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      for (unsigned long round = 0; done.load() < kNodes; round++) {
        const int upto = done.load();
        const int i = static_cast<int>((round * 7919 + unsigned(r) * 104729) % kNodes);
        Name n(names[i].c_str());
        dns_dbnode_t *nd = nullptr;
        kel_result_t res = dns_db_findnode(db_, n, false, &nd);
        if (res == KEL_R_SUCCESS) {
          dns_dbnode_t *want = made[i].load();
          if (want != nullptr && want != nd) bad++;
          dns_db_detachnode(db_, &nd);
        } else if (i < upto) {
          bad++;  // made before this lookup began
        }
      }
    });
  }
  for (int i = 0; i < kNodes; i++) {
    made[i].store(node(names[i].c_str(), true));
    done.store(i + 1);
  }
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < kNodes; i += 997) {
    dns_dbnode_t *nd = node(names[i].c_str());
    EXPECT_EQ(nd, made[i].load()) << names[i];
    dns_db_detachnode(db_, &nd);
  }
  for (auto &m : made) {
    dns_dbnode_t *nd = m.load();
    dns_db_detachnode(db_, &nd);
  }
}

// The lookup hint changes nothing, whatever the name: in the zone, below
// a name that is not there, the origin itself, outside the zone.
TEST_F(Db, PrefetchIsOnlyAHint) {
  const char *names[] = {"a.example.", "x.y.a.example.", "example.", "other.", "a.other.", "."};
  for (const char *name : names) {
    dns_fixedname_t before, after;
    dns_fixedname_init(&before);
    dns_fixedname_init(&after);
    kel_result_t r1 = dns_db_find(db_, Name(name), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                  &before.name, nullptr, nullptr);
    dns_db_prefetch(db_, Name(name));
    kel_result_t r2 = dns_db_find(db_, Name(name), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                  &after.name, nullptr, nullptr);
    EXPECT_EQ(r1, r2) << name;
    EXPECT_EQ(dbtest::totext(&before.name), dbtest::totext(&after.name)) << name;
  }
  EXPECT_EQ(get(nullptr, "a.example.", dns_rdatatype_a), "192.0.2.2|192.0.2.3");
}

// What a prefetch hands on serves the find of that same name object in
// that database; a find of any other name ignores it.
TEST_F(Db, APrefetchHintServesOnlyItsOwnName) {
  const char *names[] = {"a.example.", "x.y.a.example.", "ns.example.", "nothere.example.",
                         "example.", "other."};
  auto find = [&](const dns_name_t *name, const dns_dbhint_t *hint) {
    dns_clientinfo_t ci;
    dns_clientinfo_init(&ci, nullptr);
    ci.hint = hint;
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_findext(db_, name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                    &found.name, nullptr, &ci, &rds, nullptr);
    std::string out = std::to_string(r) + " " + dbtest::totext(&found.name);
    if (dns_rdataset_isassociated(&rds)) {
      out += " " + rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    return out;
  };
  for (const char *made : names) {
    Name prefetched(made);
    dns_dbhint_t hint;
    dns_db_prefetch(db_, prefetched, &hint);
    EXPECT_EQ(find(prefetched, &hint), find(prefetched, nullptr)) << made;
    for (const char *asked : names) {
      Name other(asked);
      EXPECT_EQ(find(other, &hint), find(other, nullptr)) << made << " then " << asked;
    }
  }
}

// A zone of a few names keeps to small chunks and tables: a host may
// carry many thousands of them.
TEST_F(Db, ASmallZoneTakesNoLargePage) {
  EXPECT_LT(kel_mem_inuse(mctx_), KEL_MEM_LARGEPAGE);
}

// A zone big enough that its node and record memory and its node table
// move to large pages: every name is still found with its records, and
// names added and removed after the load behave as in a small zone (the
// fixture checks that all of it is given back).
TEST_F(Db, ALargeZoneIsWholeInLargePages) {
  constexpr int kNames = 120000;
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", Name("big.example."), dns_dbtype_zone,
                          dns_rdataclass_in, 0, nullptr, &db),
            KEL_R_SUCCESS);
  std::string text = "$ORIGIN big.example.\n$TTL 60\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\n";
  for (int i = 0; i < kNames; i++) {
    const std::string h = "h" + std::to_string(i);
    text += h + " A 10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255) + "\n" + h + " TXT \"host " + std::to_string(i) + "\"\n";
  }
  ASSERT_EQ(dbtest::loadtext(db, mctx_, text), KEL_R_SUCCESS);
  EXPECT_GT(kel_mem_inuse(mctx_), 4 * KEL_MEM_LARGEPAGE);
  auto find = [&](const std::string &owner, dns_rdatatype_t type, std::string *out) {
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db, Name(owner.c_str()), nullptr, type, 0, 0, nullptr,
                                 &found.name, &rds, nullptr);
    if (dns_rdataset_isassociated(&rds)) {
      *out = rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    return r;
  };
  for (int i = 0; i < kNames; i += 331) {
    const std::string h = "h" + std::to_string(i) + ".big.example.";
    std::string txt;
    ASSERT_EQ(find(h, dns_rdatatype_txt, &txt), KEL_R_SUCCESS) << h;
    EXPECT_NE(txt.find("\"host " + std::to_string(i) + "\""), std::string::npos) << txt;
    std::string none;
    EXPECT_EQ(find("x." + h, dns_rdatatype_a, &none), DNS_R_NXDOMAIN) << h;
  }
  std::string none;
  EXPECT_EQ(find("h" + std::to_string(kNames) + ".big.example.", dns_rdatatype_a, &none),
            DNS_R_NXDOMAIN);

  // Changes after the load, committed, then found.
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), KEL_R_SUCCESS);
  for (int i = 0; i < 2000; i++) {
    const std::string added = "new" + std::to_string(i) + ".big.example.";
    Records r(mctx_, "A", {"192.0.2.9"});
    dns_dbnode_t *nd = nullptr;
    ASSERT_EQ(dns_db_findnode(db, Name(added.c_str()), true, &nd), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_addrdataset(db, nd, v, 0, &r.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(db, &nd);
    const std::string gone = "h" + std::to_string(i) + ".big.example.";
    ASSERT_EQ(dns_db_findnode(db, Name(gone.c_str()), false, &nd), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_deleterdataset(db, nd, v, dns_rdatatype_txt, 0), KEL_R_SUCCESS);
    dns_db_detachnode(db, &nd);
  }
  dns_db_closeversion(db, &v, true);
  std::string a, txt;
  EXPECT_EQ(find("new1999.big.example.", dns_rdatatype_a, &a), KEL_R_SUCCESS);
  EXPECT_EQ(a, "192.0.2.9");
  EXPECT_EQ(find("h1999.big.example.", dns_rdatatype_txt, &txt), DNS_R_NXRRSET);
  EXPECT_EQ(find("h2000.big.example.", dns_rdatatype_txt, &txt), KEL_R_SUCCESS);
  dns_db_detach(&db);
}

// A large zone whose names come in no order: the walk after the load
// gives every name once, in canonical order (the end of the load sorts
// a large order in parts).  Names that share a long start, in either
// case and of several labels, need more than the sort's key prefix.
TEST_F(Db, ALargeZoneLoadedOutOfOrderIsWalkedInNameOrder) {
  constexpr unsigned int kNames = 90000;
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", Name("walk.example."), dns_dbtype_zone,
                          dns_rdataclass_in, 0, nullptr, &db),
            KEL_R_SUCCESS);
  std::string text =
      "$ORIGIN walk.example.\n$TTL 60\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n";
  const char *shapes[] = {"host%u", "a-very-long-common-label-start-%u", "x.Deep%u.Sub",
                          "%u.z", "M%uq"};
  std::set<std::string> owners{"@", "ns"};
  unsigned int x = 12345;
  for (unsigned int i = 0; i < kNames; i++) {
    x = x * 1103515245u + 12345u;  // a fixed shuffle
    char owner[96];
    std::snprintf(owner, sizeof(owner), shapes[i % 5], (x >> 8) % 1000000 * 10 + i % 10);
    owners.insert(owner);
    text += std::string(owner) + " A 192.0.2.2\n";
  }
  ASSERT_EQ(dbtest::loadtext(db, mctx_, text), KEL_R_SUCCESS);
  dns_dbiterator_t *it = nullptr;
  ASSERT_EQ(dns_db_createiterator(db, 0, &it), KEL_R_SUCCESS);
  dns_fixedname_t prev, cur;
  dns_name_t *p = dns_fixedname_initname(&prev);
  dns_name_t *c = dns_fixedname_initname(&cur);
  unsigned int walked = 0;
  for (kel_result_t r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    const kel_result_t cr = dns_dbiterator_current(it, &node, c);
    ASSERT_TRUE(cr == KEL_R_SUCCESS || cr == DNS_R_NEWORIGIN) << cr;
    dns_db_detachnode(db, &node);
    if (walked > 0) {
      ASSERT_LT(dns_name_compare(p, c), 0) << dbtest::totext(p) << " then " << dbtest::totext(c);
    }
    dns_name_copy(c, p, nullptr);
    walked++;
  }
  dns_dbiterator_destroy(&it);
  dns_db_detach(&db);
  EXPECT_EQ(walked, owners.size());  // some names repeat: once each
}

// A load into a database that someone else holds too: its lookups may
// run meanwhile, so the tables the load outgrows stay until it goes.
TEST_F(Db, LookupsDuringALoadIntoASharedDatabase) {
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", Name("load.example."), dns_dbtype_zone,
                          dns_rdataclass_in, 0, nullptr, &db),
            KEL_R_SUCCESS);
  dns_db_t *other = nullptr;
  dns_db_attach(db, &other);
  std::string text = "$ORIGIN load.example.\n$TTL 60\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\n";
  for (int i = 0; i < 20000; i++) text += "a.h" + std::to_string(i) + " A 192.0.2.1\n";
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (unsigned int i = 0; !stop.load(); i = (i + 7919) % 20000) {
      const std::string name = "a.h" + std::to_string(i) + ".load.example.";
      dns_dbnode_t *nd = nullptr;
      if (dns_db_findnode(other, Name(name.c_str()), false, &nd) == KEL_R_SUCCESS) {
        dns_db_detachnode(other, &nd);
      }
      dns_fixedname_t found;
      dns_fixedname_init(&found);
      (void)dns_db_find(other, Name(name.c_str()), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        &found.name, nullptr, nullptr);
    }
  });
  EXPECT_EQ(dbtest::loadtext(db, mctx_, text), KEL_R_SUCCESS);
  stop = true;
  reader.join();
  dns_db_detach(&other);
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  EXPECT_EQ(dns_db_find(db, Name("x.h5.load.example."), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        &found.name, nullptr, nullptr),
            DNS_R_NXDOMAIN);
  EXPECT_EQ(dns_db_find(db, Name("h5.load.example."), nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        &found.name, nullptr, nullptr),
            DNS_R_EMPTYNAME);
  dns_db_detach(&db);
}

// Fixed-order answers give records in the order they came in (the zone's
// lines, then later additions); iteration stays canonical for signing,
// transfers and comparisons.
TEST_F(Db, FixedOrderIsTheOrderRecordsCameIn) {
  dns_db_detach(&db_);
  db_ = dbtest::makezone(mctx_, "example.", R"(
$ORIGIN example.
$TTL 300
@   SOA ns hostmaster 7 3600 600 86400 300
@   NS  ns
ns  A   192.0.2.1
f   A   192.0.2.9
f   A   192.0.2.1
f   A   192.0.2.5
f   A   192.0.2.1
c   A   192.0.2.1
c   A   192.0.2.2
)");
  ASSERT_NE(db_, nullptr);
  // A repeated line keeps the place of its first appearance.
  EXPECT_EQ(get(nullptr, "f.example.", dns_rdatatype_a), "192.0.2.1|192.0.2.5|192.0.2.9");
  EXPECT_EQ(fixedorder(db_, nullptr, "f.example."), "9,1,5");
  EXPECT_EQ(fixedorder(db_, nullptr, "c.example."), "1,2");

  // Changes come after the records held.
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &v), KEL_R_SUCCESS);
  EXPECT_EQ(add(v, "f.example.", "A", {"192.0.2.3", "192.0.2.0"}, DNS_DBADD_MERGE), KEL_R_SUCCESS);
  EXPECT_EQ(get(v, "f.example.", dns_rdatatype_a),
            "192.0.2.0|192.0.2.1|192.0.2.3|192.0.2.5|192.0.2.9");
  EXPECT_EQ(fixedorder(db_, v, "f.example."), "9,1,5,3,0");
  EXPECT_EQ(sub(v, "f.example.", "A", {"192.0.2.1"}), KEL_R_SUCCESS);
  EXPECT_EQ(fixedorder(db_, v, "f.example."), "9,5,3,0");
  // A record added again is not moved.
  EXPECT_EQ(add(v, "f.example.", "A", {"192.0.2.5", "192.0.2.4"}, DNS_DBADD_MERGE), KEL_R_SUCCESS);
  EXPECT_EQ(fixedorder(db_, v, "f.example."), "9,5,3,0,4");
  // A replacement is in its own order.
  EXPECT_EQ(add(v, "c.example.", "A", {"192.0.2.7", "192.0.2.6"}), KEL_R_SUCCESS);
  EXPECT_EQ(fixedorder(db_, v, "c.example."), "7,6");
  EXPECT_EQ(add(v, "c.example.", "A", {"192.0.2.8"}, DNS_DBADD_MERGE), KEL_R_SUCCESS);
  EXPECT_EQ(get(v, "c.example.", dns_rdatatype_a), "192.0.2.6|192.0.2.7|192.0.2.8");
  EXPECT_EQ(fixedorder(db_, v, "c.example."), "7,6,8");
  // The version before the changes is untouched; the committed one has them.
  EXPECT_EQ(fixedorder(db_, nullptr, "f.example."), "9,1,5");
  dns_db_closeversion(db_, &v, true);
  EXPECT_EQ(fixedorder(db_, nullptr, "f.example."), "9,5,3,0,4");
}

}  // namespace
