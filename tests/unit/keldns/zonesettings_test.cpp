// The zone settings the daemon's configuration applies: start values,
// replacement and clearing, references, the raw-zone link.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/view.h>
#include <dns/zone.h>

namespace {

// Gives each test its own memory context and one new zone in it. The tests call setters on that
// zone and read the values back through the getters. What the zone holds is released in TearDown,
// where the context must come out empty, so a test has to detach or free whatever it obtained
// itself.
class ZoneSettingsTest : public ::testing::Test {
 protected:
  // The context comes first because the zone is allocated from it. A failed assertion here skips
  // the test body but not TearDown, which is why TearDown checks the zone for null.
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (zone != nullptr) dns_zone_detach(&zone);
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);  // every reference the zone took is returned
    kel_mem_destroy(&mctx);
  }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
  // port is an ordinary number: 53 reads back as "#53".
  static kel_sockaddr_t v4(const char *text, in_port_t port) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    kel_sockaddr_t sa;
    kel_sockaddr_fromin(&sa, &a, port);
    return sa;
  }
  static std::string fmt(const kel_sockaddr_t *sa) {
    char buf[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(sa, buf, sizeof(buf));
    return buf;
  }
  kel_mem_t *mctx = nullptr;
  dns_zone_t *zone = nullptr;
};

TEST_F(ZoneSettingsTest, StartValues) {
  EXPECT_EQ(dns_zone_getnotifytype(zone), dns_notifytype_yes);
  EXPECT_EQ(dns_zone_getdialup(zone), dns_dialuptype_no);
  EXPECT_EQ(dns_zone_getjournalsize(zone), -1);
  EXPECT_EQ(dns_zone_getmasterscount(zone), 0u);
  EXPECT_EQ(dns_zone_getview(zone), nullptr);
  EXPECT_EQ(dns_zone_getqueryacl(zone), nullptr);
  EXPECT_EQ(dns_zone_getkeydirectory(zone), nullptr);
  // An unset source is not null but the wildcard address of its family with port 0.
  EXPECT_EQ(fmt(dns_zone_getnotifysrc4(zone)), "0.0.0.0#0");
  EXPECT_EQ(fmt(dns_zone_getxfrsource6(zone)), "::#0");
  kel_task_t *task = nullptr;
  EXPECT_EQ(dns_zone_gettask(zone, &task), KEL_R_NOTFOUND);
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  EXPECT_EQ(raw, nullptr);
}

// Pins the numeric values. The last check fixes only the combined bits, 0x10 + 0x02 + 0x01 = 0x13,
// not which flag owns which bit.
TEST_F(ZoneSettingsTest, FixedEnumerationNumbers) {
  EXPECT_EQ(dns_dialuptype_notify, 2u);
  EXPECT_EQ(dns_dialuptype_notifypassive, 3u);
  EXPECT_EQ(dns_dialuptype_refresh, 4u);
  EXPECT_EQ(dns_dialuptype_passive, 5u);
  EXPECT_EQ(dns_notifytype_explicit, 2u);
  EXPECT_EQ(dns_notifytype_masteronly, 3u);
  EXPECT_EQ(DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_NORESIGN, 0x13u);
}

TEST_F(ZoneSettingsTest, ServerListsAreCopiedReplacedAndCleared) {
  kel_sockaddr_t addrs[2] = {v4("192.0.2.1", 53), v4("192.0.2.2", 5300)};
  dns_fixedname_t fk;
  dns_name_t *k = dns_fixedname_initname(&fk);
  ASSERT_EQ(dns_name_fromstring(k, "k1.", 0, nullptr), KEL_R_SUCCESS);
  // Runs parallel to addrs: the first server has a key, and nullptr means the second has none.
  dns_name_t *keys[2] = {k, nullptr};
  ASSERT_EQ(dns_zone_setmasterswithkeys(zone, addrs, keys, 2), KEL_R_SUCCESS);
  addrs[0] = v4("203.0.113.1", 1);  // the zone holds its own copy
  ASSERT_EQ(dns_zone_getmasterscount(zone), 2u);
  kel_sockaddr_t sa;
  dns_fixedname_t out;
  dns_name_t *key = nullptr;
  dns_zone_getmaster(zone, 0, &sa, dns_fixedname_initname(&out), &key);
  EXPECT_EQ(fmt(&sa), "192.0.2.1#53");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(dns_name_equal(key, k));
  // key still points at the first server's name here, so the null check below proves that the call
  // resets it for a server without a key.
  dns_zone_getmaster(zone, 1, &sa, dns_fixedname_initname(&out), &key);
  EXPECT_EQ(key, nullptr);

  // The count falls from 2 to 1, so a second call replaces the list instead of appending to it; a
  // null list of length 0 then empties it.
  ASSERT_EQ(dns_zone_setmasters(zone, &addrs[1], 1), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getmasterscount(zone), 1u);
  ASSERT_EQ(dns_zone_setmasters(zone, nullptr, 0), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getmasterscount(zone), 0u);
  ASSERT_EQ(dns_zone_setalsonotify(zone, addrs, 2), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getalsonotifycount(zone), 2u);
  EXPECT_EQ(dns_zone_getmasterscount(zone), 0u);  // separate lists
}

TEST_F(ZoneSettingsTest, SourcesMustMatchTheirFamily) {
  kel_sockaddr_t a4 = v4("10.0.0.1", 0), any6;
  kel_sockaddr_any6(&any6);
  EXPECT_EQ(dns_zone_setnotifysrc4(zone, &a4), KEL_R_SUCCESS);
  // A refused address must leave the earlier value alone, which the wildcard read back at the end
  // confirms.
  EXPECT_EQ(dns_zone_setnotifysrc6(zone, &a4), KEL_R_FAMILYMISMATCH);
  EXPECT_EQ(dns_zone_setaltxfrsource4(zone, &any6), KEL_R_FAMILYMISMATCH);
  EXPECT_EQ(fmt(dns_zone_getnotifysrc4(zone)), "10.0.0.1#0");
  EXPECT_EQ(fmt(dns_zone_getnotifysrc6(zone)), "::#0");  // unchanged
}

TEST_F(ZoneSettingsTest, AclsAndCountersHoldReferences) {
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &acl), KEL_R_SUCCESS);
  dns_zone_setqueryacl(zone, acl);
  dns_zone_setxfracl(zone, acl);
  dns_zone_setxfracl(zone, acl);  // replacing drops the old reference
  dns_acl_detach(&acl);
  ASSERT_NE(dns_zone_getqueryacl(zone), nullptr);
  // Both settings share one ACL object, so clearing one must drop only its own reference and leave
  // the other usable.
  EXPECT_EQ(dns_zone_getqueryacl(zone), dns_zone_getxfracl(zone));
  dns_zone_clearqueryacl(zone);
  EXPECT_EQ(dns_zone_getqueryacl(zone), nullptr);
  EXPECT_NE(dns_zone_getxfracl(zone), nullptr);

  kel_stats_t *stats = nullptr;
  ASSERT_EQ(kel_stats_create(mctx, &stats, 39), KEL_R_SUCCESS);
  dns_zone_setrequeststats(zone, stats);
  dns_zone_setstats(zone, stats);
  kel_stats_detach(&stats);
  EXPECT_NE(dns_zone_getrequeststats(zone), nullptr);
  // Null clears the request counters, while those given to setstats stay set so that the zone's
  // own teardown has to release them.
  dns_zone_setrequeststats(zone, nullptr);
  EXPECT_EQ(dns_zone_getrequeststats(zone), nullptr);
  // TearDown checks that the ACL and the counters were released.
}

TEST_F(ZoneSettingsTest, ViewIsHeldWeakly) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", &view), KEL_R_SUCCESS);
  dns_zone_setview(zone, view);
  EXPECT_EQ(dns_zone_getview(zone), view);
  dns_view_detach(&view);  // the zone's weak reference keeps the memory
  EXPECT_STREQ(dns_zone_getview(zone)->name, "v");
  dns_zone_setview(zone, nullptr);
  EXPECT_EQ(dns_zone_getview(zone), nullptr);
}

TEST_F(ZoneSettingsTest, RawZoneLivesWithTheSignedZone) {
  dns_zone_t *raw = nullptr;
  ASSERT_EQ(dns_zone_create(&raw, mctx), KEL_R_SUCCESS);
  dns_zone_link(zone, raw);
  dns_zone_detach(&raw);
  dns_zone_t *got = nullptr;
  // getraw hands out a new reference, which must be detached. With the creator's reference gone, a
  // non-null result shows that the link kept the raw zone alive.
  dns_zone_getraw(zone, &got);
  ASSERT_NE(got, nullptr);
  dns_zone_detach(&got);
  // TearDown's detach of the signed zone frees the raw zone too.
}

TEST_F(ZoneSettingsTest, DbTypeVectorAndKeyInterval) {
  const char *argv[] = {"drv", "/path", "x"};
  ASSERT_EQ(dns_zone_setdbtype(zone, 3, argv), KEL_R_SUCCESS);
  char **got = nullptr;
  ASSERT_EQ(dns_zone_getdbtype(zone, &got, mctx), KEL_R_SUCCESS);
  EXPECT_STREQ(got[0], "drv");
  EXPECT_STREQ(got[2], "x");
  // The returned vector ends with a null pointer after its three entries, and a single free
  // releases vector and strings together.
  EXPECT_EQ(got[3], nullptr);
  kel_mem_free(mctx, got);

  // Minutes go in and seconds come out: 0 selects one hour, 1 gives 60, and 100000 minutes
  // (6000000 seconds) is capped at one day, 86400.
  struct {
    std::uint32_t minutes, seconds;
  } cases[] = {{0, 3600}, {1, 60}, {1440, 86400}, {100000, 86400}};
  for (const auto &c : cases) {
    EXPECT_EQ(dns_zone_setrefreshkeyinterval(zone, c.minutes), KEL_R_SUCCESS);
    EXPECT_EQ(dns_zone_getrefreshkeyinterval(zone), c.seconds) << c.minutes;
  }
}

// The steps build on each other, so their order matters: each expectation depends on the type, ACL
// and disabled flag left by the lines before.
TEST_F(ZoneSettingsTest, DynamicZones) {
  dns_zone_settype(zone, dns_zone_master);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(dns_acl_none(mctx, &acl), KEL_R_SUCCESS);
  dns_zone_setupdateacl(zone, acl);
  dns_acl_detach(&acl);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));  // "none" takes no update
  ASSERT_EQ(dns_acl_any(mctx, &acl), KEL_R_SUCCESS);
  dns_zone_setupdateacl(zone, acl);
  dns_acl_detach(&acl);
  EXPECT_TRUE(dns_zone_isdynamic(zone, false));
  dns_zone_setupdatedisabled(zone, true);
  EXPECT_FALSE(dns_zone_isdynamic(zone, false));
  // Passing true ignores the disabled flag, so the ACL that admits updates decides again.
  EXPECT_TRUE(dns_zone_isdynamic(zone, true));
  // Updates are still disabled at this point, yet a slave counts as dynamic even with false
  // passed.
  dns_zone_settype(zone, dns_zone_slave);
  EXPECT_TRUE(dns_zone_isdynamic(zone, false));
}

}  // namespace
