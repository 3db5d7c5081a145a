// The places of transfers in and the zones waiting for them: the quotas
// bound what runs, a freed place goes to the first waiting zone that
// fits, a zone whose master is at its transfers-per-ns lets the later
// zones of other masters go, a zone waits once and can leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../lib/keldns/zt/xfrplaces_p.h"

namespace {

using dns_internal::XfrPlaces;
using Full = XfrPlaces::Full;

// Zones are only keys to the queue: distinct addresses do.
dns_zone_t *zone(int i) {
  static char keys[16];
  return reinterpret_cast<dns_zone_t *>(&keys[i]);
}

std::vector<dns_zone_t *> zones(const std::vector<XfrPlaces::Waiter> &admitted) {
  std::vector<dns_zone_t *> z;
  for (const auto &w : admitted) z.push_back(w.zone);
  return z;
}

TEST(XfrPlaces, TakeBoundsByTransfersInAndPerServer) {
  XfrPlaces p;
  struct step {
    const char *server;
    Full expect;
  };
  // transfers-in 3, transfers-per-ns 2.
  const step steps[] = {
      {"192.0.2.1", Full::no},          {"192.0.2.1", Full::no},
      {"192.0.2.1", Full::perns},       // the third of one master
      {"", Full::no},                   // no master: transfers-in only
      {"192.0.2.2", Full::transfersin}, // all three places taken
  };
  for (const step &s : steps) EXPECT_EQ(p.take(s.server, 3, 2), s.expect) << s.server;
  EXPECT_EQ(p.running(), 3u);
  p.give("");
  EXPECT_EQ(p.take("192.0.2.1", 3, 2), Full::perns);
  EXPECT_EQ(p.take("192.0.2.2", 3, 2), Full::no);
}

TEST(XfrPlaces, AdmitKeepsTheOrderAndSkipsAMasterAtItsQuota) {
  XfrPlaces p;
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  // One transfer from a runs; transfers-in 2, per-ns 1.
  ASSERT_EQ(p.take(a, 2, 1), Full::no);
  ASSERT_EQ(p.take(a, 2, 1), Full::perns);
  EXPECT_TRUE(p.wait(zone(0), a));
  EXPECT_TRUE(p.wait(zone(1), a));
  EXPECT_TRUE(p.wait(zone(2), b));
  EXPECT_TRUE(p.wait(zone(3), b));
  EXPECT_FALSE(p.wait(zone(0), a)) << "asked again: keeps its turn";
  EXPECT_EQ(p.waiting(), 4u);

  // A place is free, but a's one is taken: b's first goes.
  EXPECT_EQ(zones(p.admit(2, 1)), std::vector<dns_zone_t *>{zone(2)});
  EXPECT_EQ(zones(p.admit(2, 1)), std::vector<dns_zone_t *>{}) << "both places taken";
  // a's transfer ends: a's first waiting zone, not its second.
  p.give(a);
  EXPECT_EQ(zones(p.admit(2, 1)), std::vector<dns_zone_t *>{zone(0)});
  // Both end and the quota grows: the rest at once, in order.
  p.give(a);
  p.give(b);
  EXPECT_EQ(zones(p.admit(4, 2)), (std::vector<dns_zone_t *>{zone(1), zone(3)}));
  EXPECT_EQ(p.waiting(), 0u);
  EXPECT_EQ(p.running(), 2u);
}

TEST(XfrPlaces, AZoneThatLeavesIsNotAdmitted) {
  XfrPlaces p;
  ASSERT_EQ(p.take("", 1, 1), Full::no);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(p.wait(zone(i), ""));
  EXPECT_TRUE(p.forget(zone(1)));
  EXPECT_FALSE(p.forget(zone(1))) << "it waits no more";
  p.give("");
  EXPECT_EQ(zones(p.admit(1, 1)), std::vector<dns_zone_t *>{zone(0)});
  p.give("");
  EXPECT_EQ(zones(p.admit(1, 1)), std::vector<dns_zone_t *>{zone(2)});
  EXPECT_TRUE(p.wait(zone(4), ""));
  EXPECT_TRUE(p.wait(zone(5), ""));
  EXPECT_EQ(p.clear(), (std::vector<dns_zone_t *>{zone(4), zone(5)}));
  EXPECT_EQ(p.waiting(), 0u);
}

}  // namespace
