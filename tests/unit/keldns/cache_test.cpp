// Cache objects: name, settings with their bounds, file load and dump,
// flushes of everything, of one name and of a tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/acache.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/enumtype.h>
#include <dns/result.h>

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

}  // namespace
