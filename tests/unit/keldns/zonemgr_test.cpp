// The zone manager: managed-zone counts, task assignment, the
// transfers-in quota and its deferred count, what it is told of replaced
// databases, shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <dns/db.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include "db_testutil.h"

namespace {

class ZonemgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &taskmgr), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, nullptr, nullptr, &zm), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (zm != nullptr) dns_zonemgr_detach(&zm);
    kel__taskmgr_destroy(&taskmgr);
    kel_mem_detach(&mctx);
  }
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  dns_zonemgr_t *zm = nullptr;
};

TEST_F(ZonemgrTest, ManagedZonesGetPoolTasksAndAreCounted) {
  ASSERT_EQ(dns_zonemgr_setsize(zm, 1000), KEL_R_SUCCESS);
  std::vector<dns_zone_t *> zones;
  std::set<kel_task_t *> tasks;
  for (int i = 0; i < 20; i++) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
    kel_task_t *t = nullptr;
    ASSERT_EQ(dns_zonemgr_gettask(zm, z, &t), KEL_R_SUCCESS);
    tasks.insert(t);
    kel_task_detach(&t);
    zones.push_back(z);
  }
  // 1000 zones: 10 tasks, handed out in turn.
  EXPECT_EQ(tasks.size(), 10u);
  EXPECT_EQ(dns_zonemgr_managezone(zm, zones[0]), KEL_R_EXISTS);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_ANY), 20u);
  dns_zonemgr_releasezone(zm, zones[0]);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_ANY), 19u);
  kel_task_t *t = nullptr;
  EXPECT_EQ(dns_zonemgr_gettask(zm, zones[0], &t), KEL_R_NOTFOUND);
  EXPECT_EQ(dns_zonemgr_forcemaint(zm), KEL_R_SUCCESS);
  dns_zonemgr_shutdown(zm);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_ANY), 0u);
  EXPECT_EQ(dns_zonemgr_managezone(zm, zones[0]), KEL_R_SHUTTINGDOWN);
  for (dns_zone_t *&z : zones) dns_zone_detach(&z);
}

// Every replacement of a managed zone's database is told (a server then
// has its idle clients let go of the old one); the first load and an
// update, which only makes a version of the same database, are not; nor
// is anything of a zone the manager does not hold, or after the action is
// cleared.
TEST_F(ZonemgrTest, AReplacedDatabaseIsToldAnUpdateIsNot) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zonemgrtest." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "example.db").string();
  auto write_serial = [&](int serial, int age) {
    std::ofstream(file) << "$TTL 300\n@ SOA ns hm " << serial << " 1 1 1 1\n@ NS ns\n"
                        << "ns A 192.0.2.1\n";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  int told = 0;
  dns_zonemgr_setdbreplaced(zm, [](void *arg) { ++*static_cast<int *>(arg); }, &told);
  auto make_zone = [&](bool managed) {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
    dbtest::Name origin("example.");
    EXPECT_EQ(dns_zone_setorigin(z, origin), KEL_R_SUCCESS);
    dns_zone_setclass(z, dns_rdataclass_in);
    dns_zone_settype(z, dns_zone_master);
    EXPECT_EQ(dns_zone_setfile(z, file.c_str()), KEL_R_SUCCESS);
    if (managed) {
      EXPECT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
    }
    return z;
  };
  write_serial(1, 2);
  dns_zone_t *zone = make_zone(true);

  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(told, 0) << "first load";

  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  dbtest::Name ns("ns.example.");
  ASSERT_EQ(dns_db_findnode(db, ns, false, &node), KEL_R_SUCCESS);
  dbtest::Records aaaa(mctx, "AAAA", {"2001:db8::1"});
  ASSERT_EQ(dns_db_addrdataset(db, node, w, 0, &aaaa.rds, 0, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &w, true);
  EXPECT_EQ(told, 0) << "an update";

  write_serial(2, 1);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(told, 1) << "a reload of the changed file";
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  EXPECT_EQ(told, 2) << "a database put in";
  dns_zone_unload(zone);
  EXPECT_EQ(told, 3) << "the data dropped";
  dns_zone_unload(zone);
  EXPECT_EQ(told, 3) << "nothing left to drop";

  dns_zone_t *unmanaged = make_zone(false);
  ASSERT_EQ(dns_zone_load(unmanaged), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(unmanaged, db, false), KEL_R_SUCCESS);
  EXPECT_EQ(told, 3) << "a zone the manager does not hold";

  dns_zonemgr_setdbreplaced(zm, nullptr, nullptr);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  EXPECT_EQ(told, 3) << "after the action is cleared";

  dns_db_detach(&db);
  dns_zonemgr_shutdown(zm);
  dns_zone_detach(&unmanaged);
  dns_zone_detach(&zone);
  fs::remove_all(dir);
}

TEST_F(ZonemgrTest, TransfersInQuotaDefersTheRest) {
  dns_zonemgr_settransfersin(zm, 2);
  dns_zonemgr_settransfersperns(zm, 1);
  dns_zonemgr_setserialqueryrate(zm, 50);
  EXPECT_EQ(dns_zonemgr_gettransfersin(zm), 2u);
  EXPECT_EQ(dns_zonemgr_gettransfersperns(zm), 1u);
  EXPECT_EQ(dns_zonemgr_getserialqueryrate(zm), 50u);
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm));
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm));
  EXPECT_FALSE(dns_zonemgr_xfrstart(zm));
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERRUNNING), 2u);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 1u);
  dns_zonemgr_xfrdone(zm);
  // The deferred one retries and now gets the free slot.
  dns_zonemgr_xfrdeferdone(zm);
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm));
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 0u);
  dns_zonemgr_soaquerystart(zm);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_SOAQUERY), 1u);
  dns_zonemgr_soaquerydone(zm);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_SOAQUERY), 0u);
}

}  // namespace
