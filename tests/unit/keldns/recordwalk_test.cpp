// The record walk gives what the record iterator gives, record for record,
// for the version it was made for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/recordwalk.h>
#include <dns/result.h>
#include <dns/rriterator.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::Records;
using dbtest::totext;

namespace {

std::string record_text(const dns_name_t *name, std::uint32_t ttl, const dns_rdata_t *rdata) {
  char buf[4096];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  EXPECT_EQ(dns_rdata_totext(const_cast<dns_rdata_t *>(rdata), nullptr, &b), KEL_R_SUCCESS);
  buf[kel_buffer_usedlength(&b)] = 0;
  // The owner octets as stored: the walk must keep each owner's case.
  std::string owner(reinterpret_cast<const char *>(name->ndata), name->length);
  return totext(name) + "|" + owner + " " + std::to_string(ttl) + " " +
         std::to_string(rdata->type) + " " + buf;
}

std::vector<std::string> by_iterator(dns_db_t *db, dns_dbversion_t *v) {
  std::vector<std::string> out;
  dns_rriterator_t it;
  EXPECT_EQ(dns_rriterator_init(&it, db, v, 0), KEL_R_SUCCESS);
  for (kel_result_t r = dns_rriterator_first(&it); r == KEL_R_SUCCESS;
       r = dns_rriterator_next(&it)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
    out.push_back(record_text(name, ttl, rdata));
  }
  dns_rriterator_destroy(&it);
  return out;
}

std::vector<std::string> by_walk(dns_db_t *db, dns_dbversion_t *v) {
  std::vector<std::string> out;
  dns_recordwalk_t *w = nullptr;
  EXPECT_EQ(dns_recordwalk_create(db, v, 0, &w), KEL_R_SUCCESS);
  if (w == nullptr) return out;
  for (kel_result_t r = dns_recordwalk_first(w); r == KEL_R_SUCCESS;
       r = dns_recordwalk_next(w)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_recordwalk_current(w, &name, &ttl, &rdata);
    EXPECT_EQ(dns_recordwalk_type(w), rdata->type);
    out.push_back(record_text(name, ttl, rdata));
  }
  EXPECT_EQ(dns_recordwalk_next(w), KEL_R_NOMORE);  // stays at the end
  dns_recordwalk_destroy(&w);
  return out;
}

std::string many_names(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "h" + std::to_string(i) + " A 192.0.2." + std::to_string(i % 250) + "\n";
  return s;
}

const char *kHead = "$ORIGIN example.\n$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n"
                    "@ NS ns\nns A 192.0.2.1\n";

struct Case {
  const char *what;
  std::string body;
  std::size_t records;  // the walk's count, SOA included
};

class RecordWalk : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (db_ != nullptr) dns_db_detach(&db_);
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }
  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
};

TEST_P(RecordWalk, SameRecordsAsTheIterator) {
  db_ = dbtest::makezone(mctx_, "example.", std::string(kHead) + GetParam().body);
  ASSERT_NE(db_, nullptr);
  std::vector<std::string> walked = by_walk(db_, nullptr);
  EXPECT_EQ(walked, by_iterator(db_, nullptr));
  EXPECT_EQ(walked.size(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, RecordWalk,
    ::testing::Values(
        Case{"apex only", "", 3},
        // Several rrsets and records per node; RRSIGs after the data
        // types, by covered type; owners in another case than their
        // parent.
        Case{"types and signatures",
             "a TXT \"t1\"\na TXT \"t2\"\na A 192.0.2.9\na MX 10 ns\n"
             "a RRSIG TXT 8 2 300 20300101000000 20200101000000 1 example. AAAA\n"
             "a RRSIG A 8 2 300 20300101000000 20200101000000 1 example. AAAA\n"
             "MiXeD.a TXT \"m\"\n*.w TXT \"w\"\n",
             11},
        // Empty non-terminals have no node of their own; names below a
        // delegation are walked like any other.
        Case{"delegation and glue",
             "sub NS ns.sub\nns.sub A 192.0.2.53\nx.y.z TXT \"deep\"\n", 6},
        // More names than one visit of the order takes, and the NSEC3
        // tree after the main one.
        Case{"many names and hashed owners",
             many_names(300) +
                 "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom NSEC3 1 0 1 - 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom A\n"
                 "2vptu5timamqttgl4luu9kg21e0aor3s NSEC3 1 0 1 - 0p9mhaveqvm6t7vbl5lop2u3t2rp3tom A\n",
             305}),
    [](const ::testing::TestParamInfo<Case> &i) {
      std::string n = i.param.what;
      for (char &c : n)
        if (c == ' ') c = '_';
      return n;
    });

class RecordWalkVersions : public RecordWalk {
 protected:
  kel_result_t add(dns_dbversion_t *v, const char *name, const char *type,
                   std::vector<std::string> texts) {
    Records r(mctx_, type, texts);
    Name n(name);
    dns_dbnode_t *nd = nullptr;
    EXPECT_EQ(dns_db_findnode(db_, n, true, &nd), KEL_R_SUCCESS);
    kel_result_t res = dns_db_addrdataset(db_, nd, v, 0, &r.rds, DNS_DBADD_MERGE, nullptr);
    dns_db_detachnode(db_, &nd);
    return res;
  }
  kel_result_t del(dns_dbversion_t *v, const char *name, dns_rdatatype_t type) {
    Name n(name);
    dns_dbnode_t *nd = nullptr;
    EXPECT_EQ(dns_db_findnode(db_, n, false, &nd), KEL_R_SUCCESS);
    kel_result_t res = dns_db_deleterdataset(db_, nd, v, type, 0);
    dns_db_detachnode(db_, &nd);
    return res;
  }
};

// A walk of an older version sees that version only, also when newer
// ones delete, replace and add names while it walks; a node whose
// records are all gone in the walk's version is passed over.
TEST_F(RecordWalkVersions, AWalkKeepsItsVersion) {
  db_ = dbtest::makezone(mctx_, "example.",
                         std::string(kHead) + many_names(100) + "gone TXT \"g\"\n");
  ASSERT_NE(db_, nullptr);
  dns_dbversion_t *old = nullptr;
  dns_db_currentversion(db_, &old);
  const std::vector<std::string> before = by_iterator(db_, old);
  ASSERT_EQ(before.size(), 104u);

  dns_recordwalk_t *w = nullptr;
  ASSERT_EQ(dns_recordwalk_create(db_, old, 0, &w), KEL_R_SUCCESS);
  std::vector<std::string> walked;
  kel_result_t r = dns_recordwalk_first(w);
  for (int i = 0; r == KEL_R_SUCCESS; i++, r = dns_recordwalk_next(w)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_recordwalk_current(w, &name, &ttl, &rdata);
    walked.push_back(record_text(name, ttl, rdata));
    if (i == 10) {
      dns_dbversion_t *nv = nullptr;
      ASSERT_EQ(dns_db_newversion(db_, &nv), KEL_R_SUCCESS);
      EXPECT_EQ(del(nv, "gone.example.", dns_rdatatype_txt), KEL_R_SUCCESS);
      EXPECT_EQ(del(nv, "h50.example.", dns_rdatatype_a), KEL_R_SUCCESS);
      EXPECT_EQ(add(nv, "h7.example.", "TXT", {"\"new\""}), KEL_R_SUCCESS);
      for (int k = 0; k < 200; k++) {
        std::string n = "n" + std::to_string(k) + ".example.";
        EXPECT_EQ(add(nv, n.c_str(), "A", {"192.0.2.77"}), KEL_R_SUCCESS);
      }
      dns_db_closeversion(db_, &nv, true);
    }
  }
  EXPECT_EQ(r, KEL_R_NOMORE);
  dns_recordwalk_destroy(&w);
  EXPECT_EQ(walked, before);

  // The new version, walked afresh, and the old one again.
  const std::vector<std::string> now = by_walk(db_, nullptr);
  EXPECT_EQ(now, by_iterator(db_, nullptr));
  EXPECT_EQ(now.size(), 104u - 2u + 1u + 200u);
  for (const std::string &rec : now) EXPECT_EQ(rec.find("gone.example"), std::string::npos);
  EXPECT_EQ(by_walk(db_, old), before);
  dns_db_closeversion(db_, &old, false);
}

// Walks of the same zone at once each hold their version, and the
// database outlives its last outside reference until the walk goes.
TEST_F(RecordWalkVersions, TheWalkKeepsTheDatabase) {
  db_ = dbtest::makezone(mctx_, "example.", std::string(kHead) + many_names(5));
  ASSERT_NE(db_, nullptr);
  dns_recordwalk_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(dns_recordwalk_create(db_, nullptr, 0, &a), KEL_R_SUCCESS);
  ASSERT_EQ(dns_recordwalk_create(db_, nullptr, 0, &b), KEL_R_SUCCESS);
  const std::vector<std::string> want = by_iterator(db_, nullptr);
  dns_db_detach(&db_);
  for (dns_recordwalk_t *w : {a, b}) {
    std::size_t n = 0;
    for (kel_result_t r = dns_recordwalk_first(w); r == KEL_R_SUCCESS; r = dns_recordwalk_next(w))
      n++;
    EXPECT_EQ(n, want.size());
  }
  dns_recordwalk_destroy(&a);
  dns_recordwalk_destroy(&b);
}

TEST(RecordWalkKinds, OtherDatabasesAreNotWalked) {
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  Name origin(".");
  dns_db_t *cache = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_cache, dns_rdataclass_in, 0, nullptr,
                          &cache),
            KEL_R_SUCCESS);
  dns_recordwalk_t *w = nullptr;
  EXPECT_EQ(dns_recordwalk_create(cache, nullptr, 0, &w), KEL_R_NOTIMPLEMENTED);
  EXPECT_EQ(w, nullptr);
  dns_db_detach(&cache);
  kel_mem_destroy(&mctx);
}

}  // namespace
