// The zone manager: managed-zone counts, task assignment, the
// transfers-in quota and its deferred count, shutdown.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <dns/zone.h>
#include <dns/zonemgr.h>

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
