// The cache database: trust ranking, expiry on read, find results
// (answers, glue, aliases, negative entries, delegations), negative
// entries built from replies, the size limit, and the cleaner's calls:
// its hook near the limit and its rounds (down to the low-water mark, and
// expired data out).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "../../../lib/keldns/db/cachedb_p.h"
#include "db_testutil.h"

namespace {

using dbtest::Name;
using dbtest::Records;
using dbtest::rdstext;

constexpr kel_stdtime_t kNow = 1000000;

class CacheDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_cache, dns_rdataclass_in, 0,
                            nullptr, &db),
              KEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_db_detach(&db);
    kel_mem_detach(&mctx);
  }
  kel_result_t add(const char *owner, const char *type, std::vector<std::string> texts,
                   dns_trust_t trust, dns_ttl_t ttl = 300, kel_stdtime_t now = kNow) {
    Records r(mctx, type, std::move(texts), ttl);
    r.rds.trust = trust;
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnode(db, n, true, &node), KEL_R_SUCCESS);
    kel_result_t result = dns_db_addrdataset(db, node, nullptr, now, &r.rds, 0, nullptr);
    dns_db_detachnode(db, &node);
    return result;
  }
  struct Found {
    kel_result_t result;
    std::string name;
    std::string data;
    dns_ttl_t ttl = 0;
  };
  Found find(const char *name, dns_rdatatype_t type, unsigned int options = 0,
             kel_stdtime_t now = kNow) {
    Name n(name);
    dns_fixedname_t fixed;
    dns_name_t *found = dns_fixedname_initname(&fixed);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_dbnode_t *node = nullptr;
    Found f;
    f.result = dns_db_find(db, n, nullptr, type, options, now, &node, found, &rds, nullptr);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (f.result != KEL_R_NOTFOUND) f.name = dbtest::totext(found);
    if (dns_rdataset_isassociated(&rds)) {
      if ((rds.attributes & DNS_RDATASETATTR_NEGATIVE) == 0) f.data = rdstext(&rds);
      f.ttl = rds.ttl;
      dns_rdataset_disassociate(&rds);
    }
    return f;
  }
  kel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
};

TEST_F(CacheDbTest, LowerTrustNeverReplacesHigher) {
  struct Case {
    dns_trust_t first, second;
    kel_result_t second_result;
    const char *kept;
  } cases[] = {
      {dns_trust_glue, dns_trust_authanswer, KEL_R_SUCCESS, "192.0.2.2"},
      {dns_trust_authanswer, dns_trust_glue, DNS_R_UNCHANGED, "192.0.2.1"},
      {dns_trust_answer, dns_trust_answer, KEL_R_SUCCESS, "192.0.2.2"},
      {dns_trust_authanswer, dns_trust_additional, DNS_R_UNCHANGED, "192.0.2.1"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(kel_dns_cachedb_flushname(db, dns_rootname, true), KEL_R_SUCCESS);
    ASSERT_EQ(add("www.example.", "A", {"192.0.2.1"}, c.first), KEL_R_SUCCESS);
    EXPECT_EQ(add("www.example.", "A", {"192.0.2.2"}, c.second), c.second_result)
        << c.first << " then " << c.second;
    Found f = find("www.example.", dns_rdatatype_a, DNS_DBFIND_GLUEOK);
    EXPECT_EQ(f.data, c.kept) << c.first << " then " << c.second;
  }
}

// A reply may repeat a record: it is stored once.  Small rrsets are
// checked record by record, large ones through a set; records that are
// prefixes of one another are no duplicates.
TEST_F(CacheDbTest, DuplicateRecordsAreStoredOnce) {
  auto many = [](int distinct, int copies) {
    std::vector<std::string> texts;
    for (int c = 0; c < copies; c++)
      for (int i = 0; i < distinct; i++) texts.push_back("192.0.2." + std::to_string(i + 1));
    return texts;
  };
  struct Case {
    const char *type;
    std::vector<std::string> texts;
    std::size_t stored;
  } cases[] = {
      {"A", {"192.0.2.1"}, 1},
      {"A", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}, 2},
      {"TXT", {"\"a\"", "\"ab\"", "\"a\"", "\"abc\""}, 3},
      {"A", many(16, 1), 16},
      {"A", many(8, 2), 8},    // 16 records: still compared in turn
      {"A", many(9, 2), 9},    // 18 records: through the set
      {"A", many(200, 3), 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " x" << c.texts.size());
    ASSERT_EQ(kel_dns_cachedb_flushname(db, dns_rootname, true), KEL_R_SUCCESS);
    ASSERT_EQ(add("dup.example.", c.type, c.texts, dns_trust_answer), KEL_R_SUCCESS);
    Found f = find("dup.example.", c.type[0] == 'A' ? dns_rdatatype_a : dns_rdatatype_txt);
    ASSERT_EQ(f.result, KEL_R_SUCCESS);
    std::size_t records = f.data.empty() ? 0 : 1 + std::count(f.data.begin(), f.data.end(), '|');
    EXPECT_EQ(records, c.stored) << f.data;
  }
}

TEST_F(CacheDbTest, ExpiredDataIsAbsent) {
  ASSERT_EQ(add("www.example.", "A", {"192.0.2.1"}, dns_trust_answer, 60), KEL_R_SUCCESS);
  Found f = find("www.example.", dns_rdatatype_a, 0, kNow + 20);
  EXPECT_EQ(f.result, KEL_R_SUCCESS);
  EXPECT_EQ(f.ttl, 40u);  // counts down
  EXPECT_EQ(find("www.example.", dns_rdatatype_a, 0, kNow + 60).result, KEL_R_NOTFOUND);
  // An expired rrset of higher trust no longer holds its place.
  EXPECT_EQ(add("www.example.", "A", {"192.0.2.9"}, dns_trust_glue, 60, kNow + 61), KEL_R_SUCCESS);
}

TEST_F(CacheDbTest, FindResults) {
  ASSERT_EQ(add("example.", "NS", {"ns.example."}, dns_trust_glue), KEL_R_SUCCESS);
  ASSERT_EQ(add("ns.example.", "A", {"192.0.2.53"}, dns_trust_glue), KEL_R_SUCCESS);
  ASSERT_EQ(add("www.example.", "A", {"192.0.2.1"}, dns_trust_authanswer), KEL_R_SUCCESS);
  ASSERT_EQ(add("alias.example.", "CNAME", {"www.example."}, dns_trust_authanswer),
            KEL_R_SUCCESS);
  ASSERT_EQ(add("moved.example.", "DNAME", {"example.net."}, dns_trust_authanswer),
            KEL_R_SUCCESS);
  struct Case {
    const char *name;
    dns_rdatatype_t type;
    unsigned int options;
    kel_result_t result;
    const char *found;
  } cases[] = {
      {"www.example.", dns_rdatatype_a, 0, KEL_R_SUCCESS, "www.example"},
      {"alias.example.", dns_rdatatype_a, 0, DNS_R_CNAME, "alias.example"},
      {"alias.example.", dns_rdatatype_cname, 0, KEL_R_SUCCESS, "alias.example"},
      {"a.moved.example.", dns_rdatatype_a, 0, DNS_R_DNAME, "moved.example"},
      // Glue is no answer, unless asked for.
      {"ns.example.", dns_rdatatype_a, 0, DNS_R_DELEGATION, "example"},
      {"ns.example.", dns_rdatatype_a, DNS_DBFIND_GLUEOK, DNS_R_GLUE, "ns.example"},
      {"other.example.", dns_rdatatype_a, 0, DNS_R_DELEGATION, "example"},
      {"example.", dns_rdatatype_ns, 0, DNS_R_DELEGATION, "example"},
      {"www.example.net.", dns_rdatatype_a, 0, KEL_R_NOTFOUND, ""},
      // Names match in any case, and so do the cuts and aliases above
      // them, however deep the name asked.
      {"WWW.Example.", dns_rdatatype_a, 0, KEL_R_SUCCESS, "WWW.Example"},
      {"Other.EXAMPLE.", dns_rdatatype_a, 0, DNS_R_DELEGATION, "EXAMPLE"},
      {"a.b.c.d.e.f.example.", dns_rdatatype_a, 0, DNS_R_DELEGATION, "example"},
      {"x.y.MOVED.example.", dns_rdatatype_a, 0, DNS_R_DNAME, "MOVED.example"},
  };
  for (const Case &c : cases) {
    Found f = find(c.name, c.type, c.options);
    EXPECT_EQ(f.result, c.result) << c.name << ": " << kel_result_totext(f.result);
    EXPECT_EQ(f.name, c.found) << c.name;
  }
}

// A reply's authority section, parsed, for the negative entries.
dns_message_t *reply_with_soa(kel_mem_t *mctx, const char *zone, dns_ttl_t ttl,
                              std::uint32_t minimum) {
  dns_message_t *msg = nullptr;
  EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), KEL_R_SUCCESS);
  auto *rec = new Records(mctx, "SOA",
                          {std::string("ns.") + zone + " host." + zone + " 1 3600 600 86400 " +
                           std::to_string(minimum)},
                          ttl);
  dns_name_t *owner = nullptr;
  EXPECT_EQ(dns_message_gettempname(msg, &owner), KEL_R_SUCCESS);
  auto *n = new Name(zone);
  dns_name_clone(*n, owner);
  owner->list.head = owner->list.tail = &rec->rds;
  dns_message_addname(msg, owner, DNS_SECTION_AUTHORITY);
  // The test keeps these alive for the message's life.
  static std::vector<std::unique_ptr<Records>> keep_records;
  static std::vector<std::unique_ptr<Name>> keep_names;
  keep_records.emplace_back(rec);
  keep_names.emplace_back(n);
  return msg;
}

TEST_F(CacheDbTest, NegativeEntries) {
  struct Case {
    const char *name;
    dns_rdatatype_t covers;
    dns_ttl_t soattl;
    std::uint32_t minimum;
    const char *bailiwick;
    kel_result_t add;
    kel_result_t a, aaaa;
    dns_ttl_t ttl;
  } cases[] = {
      // The SOA minimum bounds the entry's life, and so does its own TTL.
      {"gone.example.", 0, 3600, 300, "example.", KEL_R_SUCCESS, DNS_R_NCACHENXDOMAIN,
       DNS_R_NCACHENXDOMAIN, 300},
      {"empty.example.", dns_rdatatype_aaaa, 120, 900, "example.", KEL_R_SUCCESS,
       KEL_R_NOTFOUND, DNS_R_NCACHENXRRSET, 120},
      // An SOA from outside the sender's zone proves nothing.
      {"forged.example.", 0, 3600, 300, "example.net.", KEL_R_NOTFOUND, KEL_R_NOTFOUND,
       KEL_R_NOTFOUND, 0},
  };
  for (const Case &c : cases) {
    dns_message_t *msg = reply_with_soa(mctx, "example.", c.soattl, c.minimum);
    Name n(c.name), bw(c.bailiwick);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, n, true, &node), KEL_R_SUCCESS);
    EXPECT_EQ(dns_ncache_add(msg, db, node, c.covers, kNow, 3 * 3600, dns_trust_authauthority,
                             bw, nullptr),
              c.add)
        << c.name;
    dns_db_detachnode(db, &node);
    Found a = find(c.name, dns_rdatatype_a), aaaa = find(c.name, dns_rdatatype_aaaa);
    EXPECT_EQ(a.result == KEL_R_NOTFOUND ? KEL_R_NOTFOUND : a.result,
              c.a == KEL_R_NOTFOUND ? KEL_R_NOTFOUND : c.a)
        << c.name;
    EXPECT_EQ(aaaa.result, c.aaaa) << c.name;
    if (c.aaaa != KEL_R_NOTFOUND) {
      EXPECT_EQ(aaaa.ttl, c.ttl) << c.name;
    }
    dns_message_destroy(&msg);
  }
  // Data proven later replaces the denial of its type.
  ASSERT_EQ(add("empty.example.", "AAAA", {"2001:db8::1"}, dns_trust_authanswer), KEL_R_SUCCESS);
  EXPECT_EQ(find("empty.example.", dns_rdatatype_aaaa).result, KEL_R_SUCCESS);
}

TEST_F(CacheDbTest, TypeZeroFromOutsideIsNoDenial) {
  // A reply's records of type 0 must not pass for a negative entry (they
  // would deny names of the sender's choosing); nor may a negative entry
  // carry a type.
  Records zero(mctx, "TYPE0", {"\\# 3 010203"});
  zero.rds.trust = dns_trust_answer;
  Name n("www.example.");
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, n, true, &node), KEL_R_SUCCESS);
  EXPECT_EQ(dns_db_addrdataset(db, node, nullptr, kNow, &zero.rds, 0, nullptr), DNS_R_UNKNOWN);
  Records a(mctx, "A", {"192.0.2.1"});
  a.rds.trust = dns_trust_answer;
  a.rds.attributes |= DNS_RDATASETATTR_NEGATIVE;
  EXPECT_EQ(dns_db_addrdataset(db, node, nullptr, kNow, &a.rds, 0, nullptr), DNS_R_UNKNOWN);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(find("www.example.", dns_rdatatype_a).result, KEL_R_NOTFOUND);
}

TEST_F(CacheDbTest, SizeLimitDropsLeastRecentlyUsed) {
  kel_dns_cachedb_setmaxsize(db, 2 * 1024 * 1024);
  ASSERT_EQ(add("keep.example.", "A", {"192.0.2.1"}, dns_trust_answer), KEL_R_SUCCESS);
  for (int i = 0; i < 40000; i++) {
    std::string name = "n" + std::to_string(i) + ".example.";
    ASSERT_EQ(add(name.c_str(), "A", {"192.0.2.2"}, dns_trust_answer), KEL_R_SUCCESS);
    // A name read often stays.
    if (i % 100 == 0) {
      ASSERT_EQ(find("keep.example.", dns_rdatatype_a).result, KEL_R_SUCCESS);
    }
  }
  EXPECT_LE(kel_dns_cachedb_bytes(db), 2u * 1024 * 1024);
  EXPECT_LT(dns_db_nodecount(db), 40000u);
  EXPECT_EQ(find("n0.example.", dns_rdatatype_a).result, KEL_R_NOTFOUND);
  EXPECT_EQ(find("n39999.example.", dns_rdatatype_a).result, KEL_R_SUCCESS);
}

// The hook is called once as a shard nears its share, not again until a
// cleaning round ran; the round takes the cache below the low-water mark,
// and writers alone never let it past the limit.
TEST_F(CacheDbTest, CleanerIsCalledNearTheLimitAndCleansBelowIt) {
  constexpr std::size_t kMax = 2 * 1024 * 1024;
  kel_dns_cachedb_setmaxsize(db, kMax);
  int calls = 0;
  kel_dns_cachedb_sethook(db, [](void *arg) { ++*static_cast<int *>(arg); }, &calls);
  int i = 0;
  auto fill = [&](int count) {
    for (int end = i + count; i < end; i++) {
      std::string name = "n" + std::to_string(i) + ".example.";
      ASSERT_EQ(add(name.c_str(), "A", {"192.0.2.2"}, dns_trust_answer), KEL_R_SUCCESS);
    }
  };
  while (calls == 0 && i < 100000) fill(100);
  ASSERT_EQ(calls, 1);
  // Past 15/16 of some shard's share: well above half the whole.
  EXPECT_GT(kel_dns_cachedb_bytes(db), kMax / 2);
  fill(20000);
  EXPECT_EQ(calls, 1);
  EXPECT_LE(kel_dns_cachedb_bytes(db), kMax);

  kel_dns_cachedb_clean(db, kNow, false);
  EXPECT_LE(kel_dns_cachedb_bytes(db), kMax - kMax / 8);
  // The newest names stay, the oldest went.
  EXPECT_EQ(find(("n" + std::to_string(i - 1) + ".example.").c_str(), dns_rdatatype_a).result,
            KEL_R_SUCCESS);
  EXPECT_EQ(find("n0.example.", dns_rdatatype_a).result, KEL_R_NOTFOUND);
  // Called again once the cache fills up again.
  fill(20000);
  EXPECT_EQ(calls, 2);

  // Once cleared, the hook is not called.
  kel_dns_cachedb_sethook(db, nullptr, nullptr);
  kel_dns_cachedb_clean(db, kNow, false);
  fill(20000);
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheDbTest, CleaningRoundDropsExpiredData) {
  ASSERT_EQ(add("short.example.", "A", {"192.0.2.1"}, dns_trust_answer, 10), KEL_R_SUCCESS);
  ASSERT_EQ(add("mixed.example.", "A", {"192.0.2.2"}, dns_trust_answer, 10), KEL_R_SUCCESS);
  ASSERT_EQ(add("mixed.example.", "TXT", {"\"stays\""}, dns_trust_answer, 3600),
            KEL_R_SUCCESS);
  ASSERT_EQ(add("long.example.", "A", {"192.0.2.3"}, dns_trust_answer, 3600), KEL_R_SUCCESS);
  ASSERT_EQ(add("held.example.", "A", {"192.0.2.4"}, dns_trust_answer, 10), KEL_R_SUCCESS);
  // A name someone holds (a writer between findnode and addrdataset)
  // stays in the table, its data or not.
  Name held("held.example.");
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, held, false, &node), KEL_R_SUCCESS);
  std::size_t before = kel_dns_cachedb_bytes(db);
  ASSERT_EQ(dns_db_nodecount(db), 4u);

  // Not yet expired: nothing goes.
  kel_dns_cachedb_clean(db, kNow + 5, true);
  EXPECT_EQ(dns_db_nodecount(db), 4u);
  EXPECT_EQ(kel_dns_cachedb_bytes(db), before);

  kel_dns_cachedb_clean(db, kNow + 60, true);
  EXPECT_EQ(dns_db_nodecount(db), 3u);  // short. went; mixed. lost its A
  EXPECT_LT(kel_dns_cachedb_bytes(db), before);
  EXPECT_EQ(find("mixed.example.", dns_rdatatype_txt, 0, kNow + 60).result, KEL_R_SUCCESS);
  EXPECT_EQ(find("long.example.", dns_rdatatype_a, 0, kNow + 60).result, KEL_R_SUCCESS);
  // The held name can still be written to and read.
  Records r(mctx, "A", {"192.0.2.5"}, 300);
  r.rds.trust = dns_trust_answer;
  EXPECT_EQ(dns_db_addrdataset(db, node, nullptr, kNow + 60, &r.rds, 0, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  EXPECT_EQ(find("held.example.", dns_rdatatype_a, 0, kNow + 60).data, "192.0.2.5");
}

}  // namespace
