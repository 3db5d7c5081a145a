// Cache objects: name, settings with their bounds, file load and dump,
// flushes of everything, of one name and of a tree, and the cleaner on
// the cache's own task (near the size limit, and every cleaning
// interval).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

#include <dns/acache.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/enumtype.h>
#include <dns/result.h>

#include "../../../lib/keldns/db/cachedb_p.h"
#include "db_testutil.h"

namespace fs = std::filesystem;

namespace {

using dbtest::Name;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, 1, "_default", "rbt", 0, nullptr,
                                &cache),
              KEL_R_SUCCESS);
    char templ[] = "/tmp/cachetest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    dns_cache_detach(&cache);
    kel_mem_detach(&mctx);
    fs::remove_all(dir);
  }
  // Whether the cache's current database has data of that name and type.
  bool has(const char *name, dns_rdatatype_t type) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    Name n(name);
    dns_dbnode_t *node = nullptr;
    bool found = false;
    if (dns_db_findnode(db, n, false, &node) == KEL_R_SUCCESS) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      found = dns_db_findrdataset(db, node, nullptr, type, 0, 0, &rds, nullptr) == KEL_R_SUCCESS;
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
    return found;
  }
  kel_mem_t *mctx = nullptr;
  dns_cache_t *cache = nullptr;
  fs::path dir;
};

// Workers attach the cache's database all the time while a flush may
// swap it: each attach gets a whole database, the old one living on
// until its last reader lets it go.
TEST_F(CacheTest, AttachesDuringFlushesGetAWholeDatabase) {
  std::atomic<bool> stop{false};
  std::atomic<long> attaches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_FALSE(has("www.example.", dns_rdatatype_a));
        attaches++;
      }
    });
  }
  for (int i = 0; i < 200; i++) ASSERT_EQ(dns_cache_flush(cache), KEL_R_SUCCESS);
  while (attaches.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto &r : readers) r.join();
}

TEST_F(CacheTest, NameAndSettings) {
  EXPECT_STREQ(dns_cache_getname(cache), "_default");
  EXPECT_EQ(dns_cache_getcachesize(cache), 0u);
  // A limit too small to hold anything useful is raised; 0 stays
  // unlimited.
  dns_cache_setcachesize(cache, 1000);
  EXPECT_EQ(dns_cache_getcachesize(cache), 2u * 1024 * 1024);
  dns_cache_setcachesize(cache, 64u * 1024 * 1024);
  EXPECT_EQ(dns_cache_getcachesize(cache), 64u * 1024 * 1024);
  dns_cache_setcachesize(cache, 0);
  EXPECT_EQ(dns_cache_getcachesize(cache), 0u);
  dns_cache_setcleaninginterval(cache, 3600);
  EXPECT_EQ(dns_cache_getcleaninginterval(cache), 3600u);
}

TEST_F(CacheTest, LoadDumpAndFlushes) {
  // No file name, or a file that is not there yet: nothing to load.
  EXPECT_EQ(dns_cache_load(cache), KEL_R_SUCCESS);
  std::string file = (dir / "cache.db").string();
  ASSERT_EQ(dns_cache_setfilename(cache, file.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(dns_cache_load(cache), KEL_R_SUCCESS);
  {
    std::ofstream f(file);
    f << "$TTL 300\n"
         "www.example. A 192.0.2.1\n"
         "www.example. AAAA 2001:db8::1\n"
         "a.sub.example. A 192.0.2.2\n"
         "sub.example. A 192.0.2.3\n"
         "other. A 192.0.2.4\n";
  }
  ASSERT_EQ(dns_cache_load(cache), KEL_R_SUCCESS);
  EXPECT_TRUE(has("www.example.", dns_rdatatype_a));
  // A dump round-trips through the file.
  ASSERT_EQ(dns_cache_dump(cache), KEL_R_SUCCESS);
  ASSERT_EQ(dns_cache_flush(cache), KEL_R_SUCCESS);
  EXPECT_FALSE(has("www.example.", dns_rdatatype_a));
  ASSERT_EQ(dns_cache_load(cache), KEL_R_SUCCESS);
  EXPECT_TRUE(has("www.example.", dns_rdatatype_aaaa));

  Name www("www.example."), sub("sub.example.");
  ASSERT_EQ(dns_cache_flushnode(cache, www, false), KEL_R_SUCCESS);
  EXPECT_FALSE(has("www.example.", dns_rdatatype_a));
  EXPECT_FALSE(has("www.example.", dns_rdatatype_aaaa));
  ASSERT_EQ(dns_cache_flushnode(cache, sub, true), KEL_R_SUCCESS);
  EXPECT_FALSE(has("sub.example.", dns_rdatatype_a));
  EXPECT_FALSE(has("a.sub.example.", dns_rdatatype_a));
  EXPECT_TRUE(has("other.", dns_rdatatype_a));
  Name nothere("nothere.example.");
  EXPECT_EQ(dns_cache_flushnode(cache, nothere, false), KEL_R_SUCCESS);
}

TEST(AcacheTest, SettingsAndShutdown) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_acache_t *ac = nullptr;
  ASSERT_EQ(dns_acache_create(&ac, mctx, nullptr, nullptr), KEL_R_SUCCESS);
  dns_acache_setcleaninginterval(ac, 3600);
  dns_acache_setcachesize(ac, 4294967295u);
  EXPECT_EQ(dns_acache_getcleaninginterval(ac), 3600u);
  EXPECT_EQ(dns_acache_getcachesize(ac), 4294967295u);
  EXPECT_FALSE(dns_acache_isshutdown(ac));
  dns_acache_shutdown(ac);
  EXPECT_TRUE(dns_acache_isshutdown(ac));
  dns_acache_detach(&ac);
  kel_mem_detach(&mctx);
}

// A cache with a task manager cleans in the background: writers stop at
// the limit, the cleaner takes the cache further down (below what
// writers alone keep), and every cleaning interval expired data goes.
// The cache goes while its cleaner may be busy.
class CacheCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &taskmgr), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
    ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, timermgr, 1, "_default", "rbt", 0, nullptr,
                                &cache),
              KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (cache != nullptr) dns_cache_detach(&cache);
    kel__taskmgr_destroy(&taskmgr);
    kel__timermgr_destroy(&timermgr);
    kel_mem_detach(&mctx);
  }
  void add(int from, int to, dns_ttl_t ttl) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    for (int i = from; i < to; i++) {
      std::string owner = "n" + std::to_string(i) + ".example.";
      dbtest::Records r(mctx, "A", {"192.0.2.1"}, ttl);
      r.rds.trust = dns_trust_answer;
      dbtest::Name n(owner.c_str());
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_db_findnode(db, n, true, &node), KEL_R_SUCCESS);
      ASSERT_EQ(dns_db_addrdataset(db, node, nullptr, 0, &r.rds, 0, nullptr), KEL_R_SUCCESS);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
  }
  template <typename Cond>
  bool eventually(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::size_t bytes() {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    std::size_t b = kel_dns_cachedb_bytes(db);
    dns_db_detach(&db);
    return b;
  }
  unsigned int nodes() {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    unsigned int n = dns_db_nodecount(db);
    dns_db_detach(&db);
    return n;
  }
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  dns_cache_t *cache = nullptr;
};

TEST_F(CacheCleanerTest, SizeLimitIsKeptInTheBackground) {
  constexpr std::size_t kMax = 2 * 1024 * 1024;
  dns_cache_setcachesize(cache, kMax);
  add(0, 40000, 300);
  EXPECT_LE(bytes(), kMax);
  // Writers alone leave every shard just under its share (all but a few
  // hundred bytes of the limit); the cleaner's rounds end below 15/16.
  EXPECT_TRUE(eventually([&] { return bytes() <= kMax - kMax / 16; })) << bytes();
  // So after a flush, on the new database.
  ASSERT_EQ(dns_cache_flush(cache), KEL_R_SUCCESS);
  add(40000, 80000, 300);
  EXPECT_TRUE(eventually([&] { return bytes() <= kMax - kMax / 16; })) << bytes();
  // The cache goes while the cleaner may still be busy with it.
  add(80000, 100000, 300);
  dns_cache_detach(&cache);
}

TEST_F(CacheCleanerTest, ExpiredDataGoesEveryCleaningInterval) {
  add(0, 200, 1);
  add(200, 201, 3600);
  ASSERT_EQ(nodes(), 201u);
  dns_cache_setcleaninginterval(cache, 1);
  EXPECT_TRUE(eventually([&] { return nodes() == 1; })) << nodes();
  // Switched off: data expiring now stays until read or written over.
  dns_cache_setcleaninginterval(cache, 0);
  add(300, 400, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(nodes(), 101u);
  dns_cache_setcleaninginterval(cache, 1);
  dns_cache_detach(&cache);
}

}  // namespace
