// The zone manager: managed-zone counts, task assignment, the
// transfers-in and transfers-per-ns quotas and the deferred count, the
// serial-query rate's slots, what it is told of replaced databases,
// forced maintenance, shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <kel/mem.h>
#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

#include <dns/db.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include "db_testutil.h"
#include "../../../lib/keldns/zone/zone_p.h"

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

// A zone's lock comes before the manager's: a zone's NOTIFY asks for the
// request manager with its own lock held, so managing a zone must not take
// the zone's lock under the manager's (the thread sanitizer's lock-order
// check fails this test where it does).
TEST_F(ZonemgrTest, AZonesLockIsNeverTakenUnderTheManagers) {
  dns_zone_t *z = nullptr;
  ASSERT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
  {
    std::lock_guard<std::mutex> g(z->lock);
    EXPECT_EQ(z->zmgr, zm);
    (void)dns_zonemgr_getrequestmgr(zm);
  }
  kel_task_t *t = nullptr;
  ASSERT_EQ(dns_zonemgr_gettask(zm, z, &t), KEL_R_SUCCESS);
  EXPECT_EQ(t, z->task);
  kel_task_detach(&t);
  dns_zonemgr_releasezone(zm, z);
  dns_zone_detach(&z);
}

// Every replacement of a managed zone's database is told (a server then
// has its idle clients let go of the old one), and so is a change
// committed to it once the zone hears of it (an update, signing: the
// clients let go of the old version); the first load is not, nor is
// anything of a zone the manager does not hold, or after the action is
// cleared.
TEST_F(ZonemgrTest, AReplacedDatabaseOrACommittedChangeIsTold) {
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
  dns_zone_markdirty(zone);
  EXPECT_EQ(told, 1) << "an update";

  write_serial(2, 1);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(told, 2) << "a reload of the changed file";
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  EXPECT_EQ(told, 3) << "a database put in";
  dns_zone_unload(zone);
  EXPECT_EQ(told, 4) << "the data dropped";
  dns_zone_unload(zone);
  EXPECT_EQ(told, 4) << "nothing left to drop";

  dns_zone_t *unmanaged = make_zone(false);
  ASSERT_EQ(dns_zone_load(unmanaged), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(unmanaged, db, false), KEL_R_SUCCESS);
  dns_zone_markdirty(unmanaged);
  EXPECT_EQ(told, 4) << "a zone the manager does not hold";

  dns_zonemgr_setdbreplaced(zm, nullptr, nullptr);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);
  EXPECT_EQ(told, 4) << "after the action is cleared";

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

kel_sockaddr_t master(const char *addr, in_port_t port) {
  kel_sockaddr_t sa;
  struct in_addr in;
  EXPECT_EQ(inet_pton(AF_INET, addr, &in), 1);
  kel_sockaddr_fromin(&sa, &in, port);
  return sa;
}

TEST_F(ZonemgrTest, TransfersPerNsCountsEachMasterAddressWhateverItsPort) {
  dns_zonemgr_settransfersin(zm, 10);
  dns_zonemgr_settransfersperns(zm, 2);
  const kel_sockaddr_t a53 = master("192.0.2.1", 53), a5300 = master("192.0.2.1", 5300),
                       b53 = master("192.0.2.2", 53);
  struct step {
    const kel_sockaddr_t *from;
    bool starts;
    bool perns;  // when deferred: by transfers-per-ns
  };
  const step steps[] = {
      {&a53, true, false},   {&a5300, true, false},  // the address's two
      {&a53, false, true},   {&a5300, false, true},  // a third waits, any port
      {&b53, true, false},   {&b53, true, false},    // another master has its own
      {nullptr, true, false},                        // no master: transfers-in only
  };
  for (const step &s : steps) {
    bool perns = !s.perns;
    EXPECT_EQ(dns_zonemgr_xfrstart(zm, s.from, &perns), s.starts);
    if (!s.starts) {
      EXPECT_EQ(perns, s.perns);
      dns_zonemgr_xfrdeferdone(zm);
    }
  }
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERRUNNING), 5u);
  // One from the first address ends: the next from it may run.
  dns_zonemgr_xfrdone(zm, &a5300);
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm, &a53));
  EXPECT_FALSE(dns_zonemgr_xfrstart(zm, &a53));
  dns_zonemgr_xfrdeferdone(zm);
  // transfers-in still bounds them all, and says so.
  dns_zonemgr_settransfersin(zm, 5);
  bool perns = true;
  EXPECT_FALSE(dns_zonemgr_xfrstart(zm, &b53, &perns));
  EXPECT_FALSE(perns);
  dns_zonemgr_xfrdeferdone(zm);
  for (const kel_sockaddr_t *from : {&a53, &a53, &b53, &b53})
    dns_zonemgr_xfrdone(zm, from);
  dns_zonemgr_xfrdone(zm, nullptr);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERRUNNING), 0u);
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm, &a53));
  EXPECT_TRUE(dns_zonemgr_xfrstart(zm, &a53));
  dns_zonemgr_xfrdone(zm, &a53);
  dns_zonemgr_xfrdone(zm, &a53);
}

// Zones whose transfers the quotas defer wait in the manager and are
// counted as deferred; a zone released from the manager leaves the
// queue; a place that frees goes to the next waiting zone, and one that
// no longer wants it (here: a zone that is no secondary, so nothing to
// transfer) hands it on, until nothing waits and nothing runs; shutdown
// lets go of what still waits (the references checked by the leak check).
TEST_F(ZonemgrTest, DeferredZonesWaitInTheManagerUntilAPlaceFrees) {
  dns_zonemgr_settransfersin(zm, 1);
  std::vector<dns_zone_t *> zones;
  for (int i = 0; i < 4; i++) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
    zones.push_back(z);
  }
  const kel_sockaddr_t a = master("192.0.2.1", 53);
  ASSERT_TRUE(dns_zonemgr_xfrstart(zm, &a));
  for (dns_zone_t *z : zones) EXPECT_FALSE(dns_zonemgr_xfrstart(zm, &a, nullptr, z));
  EXPECT_FALSE(dns_zonemgr_xfrstart(zm, &a, nullptr, zones[0])) << "waits once";
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 4u);
  dns_zonemgr_releasezone(zm, zones[1]);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 3u);
  dns_zonemgr_xfrforget(zm, zones[3]);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 2u);
  dns_zonemgr_resumexfrs(zm);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 2u) << "no place is free";

  dns_zonemgr_xfrdone(zm, &a);
  // The admitted zones run on their tasks: wait (generously) for them to
  // hand the place on.
  for (int i = 0; i < 1000 && (dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED) != 0 ||
                               dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERRUNNING) != 0);
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 0u);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERRUNNING), 0u);

  ASSERT_TRUE(dns_zonemgr_xfrstart(zm, &a));
  EXPECT_FALSE(dns_zonemgr_xfrstart(zm, &a, nullptr, zones[2]));
  dns_zonemgr_shutdown(zm);
  EXPECT_EQ(dns_zonemgr_getcount(zm, DNS_ZONESTATE_XFERDEFERRED), 0u);
  dns_zonemgr_xfrdone(zm, &a);
  for (dns_zone_t *&z : zones) dns_zone_detach(&z);
}

// Milliseconds from `from` to `to` (0 when not after).
std::uint64_t ms_after(const kel_time_t &to, const kel_time_t &from) {
  return kel_time_microdiff(&to, &from) / 1000;
}

TEST_F(ZonemgrTest, SerialQueryRateSpacesTheSlots) {
  kel_time_t now, when;
  kel_time_now(&now);
  // 0: no limit, whatever the count.
  dns_zonemgr_setserialqueryrate(zm, 0);
  for (int i = 0; i < 100; i++) EXPECT_TRUE(dns_zonemgr_soaqueryslot(zm, &now, &when));

  // 4 a second: one now, the next three 250 ms apart.
  dns_zonemgr_setserialqueryrate(zm, 4);
  EXPECT_TRUE(dns_zonemgr_soaqueryslot(zm, &now, &when));
  for (std::uint64_t expect : {250u, 500u, 750u}) {
    ASSERT_FALSE(dns_zonemgr_soaqueryslot(zm, &now, &when));
    EXPECT_EQ(ms_after(when, now), expect);
  }
  // Later than every slot taken: due at once, and the spacing starts again.
  kel_interval_t i;
  kel_interval_set(&i, 2, 0);
  kel_time_t later;
  ASSERT_EQ(kel_time_add(&now, &i, &later), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zonemgr_soaqueryslot(zm, &later, &when));
  ASSERT_FALSE(dns_zonemgr_soaqueryslot(zm, &later, &when));
  EXPECT_EQ(ms_after(when, later), 250u);

  // 1 a second: a whole second apart.
  dns_zonemgr_setserialqueryrate(zm, 1);
  kel_interval_set(&i, 10, 0);
  ASSERT_EQ(kel_time_add(&now, &i, &later), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zonemgr_soaqueryslot(zm, &later, &when));
  ASSERT_FALSE(dns_zonemgr_soaqueryslot(zm, &later, &when));
  EXPECT_EQ(ms_after(when, later), 1000u);
}

// Maintenance forced after a load reaches every managed zone, on the
// zones' own tasks; a zone released before its turn comes is not left
// with a working timer; after shutdown the call is harmless.
TEST(ZonemgrMaintenance, ReachesEveryManagedZoneAndNoReleasedOne) {
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  dns_zonemgr_t *zm = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  ASSERT_EQ(kel__taskmgr_create(mctx, 4, 0, &taskmgr), KEL_R_SUCCESS);
  ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, timermgr, nullptr, &zm), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zonemgr_setsize(zm, 2000), KEL_R_SUCCESS);  // 20 tasks

  auto has_timer = [](dns_zone_t *z) {
    std::lock_guard<std::mutex> g(z->lock);
    return z->timer != nullptr;
  };
  std::vector<dns_zone_t *> zones;
  for (int i = 0; i < 200; i++) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
    dbtest::Name origin(("z" + std::to_string(i) + ".example.").c_str());
    ASSERT_EQ(dns_zone_setorigin(z, origin), KEL_R_SUCCESS);
    dns_zone_setclass(z, dns_rdataclass_in);
    dns_zone_settype(z, dns_zone_master);
    ASSERT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
    zones.push_back(z);
  }
  ASSERT_EQ(dns_zonemgr_forcemaint(zm), KEL_R_SUCCESS);
  // Released while the maintenance may still be queued.
  const std::size_t released = 10;
  for (std::size_t i = 0; i < released; i++) dns_zonemgr_releasezone(zm, zones[i]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto all = [&](auto pred, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i++)
      if (!pred(zones[i])) return false;
    return true;
  };
  while (!all(has_timer, released, zones.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(all(has_timer, released, zones.size()));

  dns_zonemgr_shutdown(zm);
  EXPECT_EQ(dns_zonemgr_forcemaint(zm), KEL_R_SUCCESS);
  // Once the shutdown has gone through, no timer holds a zone: each has
  // only the test's reference.
  auto alone = [](dns_zone_t *z) { return z->references.load() == 1; };
  while (!all(alone, 0, zones.size()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (std::size_t i = 0; i < zones.size(); i++) {
    EXPECT_TRUE(alone(zones[i])) << "zone " << i;
    if (!alone(zones[i])) dns_zone_shutdown(zones[i]);  // so that the tasks can end
    dns_zone_detach(&zones[i]);
  }
  dns_zonemgr_detach(&zm);
  kel__taskmgr_destroy(&taskmgr);
  kel__timermgr_destroy(&timermgr);
  kel_mem_detach(&mctx);
}

}  // namespace
