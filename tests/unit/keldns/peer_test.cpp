// Peers: lookup by address prefix in list order, prefix bounds, unset
// and set values.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/peer.h>

#include "db_testutil.h"

#include "../support/netaddr_helpers.h"

namespace {

using unit_support::addr;

// Gives each test an empty peer list. Peers are told apart by their max-udp-size, so a test can
// see which entry a lookup chose by comparing one number.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_peerlist_new(mctx, &list), KEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_peerlist_detach(&list);
    kel_mem_detach(&mctx);
  }
  dns_peer_t *add(const char *a, unsigned int len, std::uint16_t maxudp) {
    dns_peer_t *p = nullptr;
    kel_netaddr_t na = addr(a);
    EXPECT_EQ(dns_peer_newprefix(mctx, &na, len, &p), KEL_R_SUCCESS);
    EXPECT_EQ(dns_peer_setmaxudp(p, maxudp), KEL_R_SUCCESS);
    dns_peerlist_addpeer(list, p);
    // The list must hold its own reference to the peer, since the one from dns_peer_newprefix is
    // given up here.
    dns_peer_detach(&p);
    return p;
  }
  // The max-udp-size of the peer found for the address, 0 for none.
  std::uint16_t lookup(const char *a) {
    // Zero can stand for "no peer" because no test adds a peer with that size. A peer that is
    // found comes with a reference, released before returning.
    kel_netaddr_t na = addr(a);
    dns_peer_t *p = nullptr;
    if (dns_peerlist_peerbyaddr(list, &na, &p) != KEL_R_SUCCESS) return 0;
    std::uint16_t v = 0;
    EXPECT_EQ(dns_peer_getmaxudp(p, &v), KEL_R_SUCCESS);
    dns_peer_detach(&p);
    return v;
  }
  kel_mem_t *mctx = nullptr;
  dns_peerlist_t *list = nullptr;
};

TEST_F(PeerTest, PeerByAddressTakesTheFirstMatchingPrefix) {
  add("192.0.2.1", 32, 1001);
  add("192.0.2.0", 24, 1002);
  add("192.0.2.128", 25, 1003);  // listed after the /24: never chosen
  add("2001:db8::", 32, 1004);
  add("0.0.0.0", 0, 1005);
  struct Case {
    const char *addr;
    std::uint16_t maxudp;
  } cases[] = {
      {"192.0.2.1", 1001},  {"192.0.2.2", 1002},  {"192.0.2.200", 1002},
      {"198.51.100.1", 1005}, {"2001:db8::53", 1004}, {"2001:db9::1", 0},
      {"::ffff:192.0.2.1", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(lookup(c.addr), c.maxudp) << c.addr;
}

TEST_F(PeerTest, PrefixLengthBoundsAndSettings) {
  kel_netaddr_t v4 = addr("192.0.2.1"), v6 = addr("::1");
  dns_peer_t *p = nullptr;
  // 33 and 129 are each one more than the number of bits in the address.
  EXPECT_EQ(dns_peer_newprefix(mctx, &v4, 33, &p), KEL_R_RANGE);
  EXPECT_EQ(dns_peer_newprefix(mctx, &v6, 129, &p), KEL_R_RANGE);
  ASSERT_EQ(dns_peer_newprefix(mctx, &v6, 128, &p), KEL_R_SUCCESS);
  bool b = true;
  unsigned int fmt = 7;
  std::uint32_t transfers = 9;
  EXPECT_EQ(dns_peer_getprovideixfr(p, &b), KEL_R_NOTFOUND);
  EXPECT_TRUE(b);  // untouched while unset
  EXPECT_EQ(dns_peer_gettransferformat(p, &fmt), KEL_R_NOTFOUND);
  // False and 0 are real settings: after these calls the getters must succeed, where they gave
  // NOTFOUND before.
  EXPECT_EQ(dns_peer_setprovideixfr(p, false), KEL_R_SUCCESS);
  EXPECT_EQ(dns_peer_settransferformat(p, 0), KEL_R_SUCCESS);
  EXPECT_EQ(dns_peer_settransfers(p, 3), KEL_R_SUCCESS);
  EXPECT_EQ(dns_peer_getprovideixfr(p, &b), KEL_R_SUCCESS);
  EXPECT_FALSE(b);
  EXPECT_EQ(dns_peer_gettransferformat(p, &fmt), KEL_R_SUCCESS);
  EXPECT_EQ(fmt, 0u);
  EXPECT_EQ(dns_peer_gettransfers(p, &transfers), KEL_R_SUCCESS);
  EXPECT_EQ(transfers, 3u);
  dns_name_t *key = nullptr;
  EXPECT_EQ(dns_peer_getkey(p, &key), KEL_R_NOTFOUND);
  // Two dots in a row make an empty label, which is not a valid name, so no key is set from it.
  EXPECT_NE(dns_peer_setkeybycharp(p, "bad..name"), KEL_R_SUCCESS);
  ASSERT_EQ(dns_peer_setkeybycharp(p, "xfer-key"), KEL_R_SUCCESS);
  ASSERT_EQ(dns_peer_getkey(p, &key), KEL_R_SUCCESS);
  EXPECT_EQ(dbtest::totext(key), "xfer-key");
  dns_peer_detach(&p);
}

}  // namespace
