/*
 * Tests the network address type: masks and prefix lengths, comparison by prefix, zones, text
 * output and conversion from socket addresses. Tables and loops feed addresses parsed from text to
 * the calls and compare results at bit boundaries, where errors by one would show. Several tests
 * fill an output with a known value beforehand to see that a failing call leaves it alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <kel/buffer.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include "../support/netaddr_helpers.h"

namespace {

using unit_support::addr;

// size is what the formatter is told, so a test can ask for truncation. It must not exceed the 256
// bytes of buf.
std::string format(const kel_netaddr_t &na, unsigned int size = KEL_NETADDR_FORMATSIZE) {
  char buf[256];
  kel_netaddr_format(&na, buf, size);
  return buf;
}

}  // namespace

TEST(Netaddr, MaskToPrefixLength) {
  struct Case {
    const char *mask;
    kel_result_t result;
    unsigned int len;
  };
  const Case cases[] = {
      {"0.0.0.0", KEL_R_SUCCESS, 0},
      {"128.0.0.0", KEL_R_SUCCESS, 1},
      {"255.255.255.0", KEL_R_SUCCESS, 24},
      {"255.255.255.254", KEL_R_SUCCESS, 31},
      {"255.255.255.255", KEL_R_SUCCESS, 32},
      {"255.0.255.0", KEL_R_MASKNONCONTIG, 0},
      {"255.255.255.253", KEL_R_MASKNONCONTIG, 0},
      {"0.0.0.1", KEL_R_MASKNONCONTIG, 0},
      {"::", KEL_R_SUCCESS, 0},
      {"ffff:ffff:ffff:ffff::", KEL_R_SUCCESS, 64},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", KEL_R_SUCCESS, 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", KEL_R_SUCCESS, 127},
      {"ffff:ffff:8000::", KEL_R_SUCCESS, 33},
      {"ffff:0:ffff::", KEL_R_MASKNONCONTIG, 0},
      {"::1", KEL_R_MASKNONCONTIG, 0},
  };
  for (const auto &c : cases) {
    kel_netaddr_t m = addr(c.mask);
    // No prefix can be 999 bits long, so finding it afterwards shows that a refused mask wrote
    // nothing.
    unsigned int len = 999;
    EXPECT_EQ(kel_netaddr_masktoprefixlen(&m, &len), c.result) << c.mask;
    EXPECT_EQ(len, c.result == KEL_R_SUCCESS ? c.len : 999u) << c.mask;
  }
  // A path address has no mask bits to count and must be refused.
  kel_netaddr_t un;
  ASSERT_EQ(kel_netaddr_frompath(&un, "/tmp/x"), KEL_R_SUCCESS);
  unsigned int len;
  EXPECT_NE(kel_netaddr_masktoprefixlen(&un, &len), KEL_R_SUCCESS);
}

TEST(Netaddr, PrefixToMaskRoundTrip) {
  for (unsigned int family : {AF_INET, AF_INET6}) {
    unsigned int bits = family == AF_INET ? 32 : 128;
    // Both ends are included: length 0 gives the mask without ones, and the full width the one
    // without zeros. One bit more is out of range.
    for (unsigned int len = 0; len <= bits; len++) {
      kel_netaddr_t m;
      ASSERT_EQ(kel_netaddr_prefixtomask(&m, family, len), KEL_R_SUCCESS);
      unsigned int back;
      ASSERT_EQ(kel_netaddr_masktoprefixlen(&m, &back), KEL_R_SUCCESS);
      EXPECT_EQ(back, len);
    }
    kel_netaddr_t m;
    EXPECT_EQ(kel_netaddr_prefixtomask(&m, family, bits + 1), KEL_R_RANGE);
  }
}

TEST(Netaddr, PrefixOk) {
  struct Case {
    const char *addr;
    unsigned int len;
    kel_result_t result;
  };
  const Case cases[] = {
      {"10.0.0.0", 8, KEL_R_SUCCESS},  {"10.1.0.0", 8, KEL_R_FAILURE},
      {"10.1.0.0", 16, KEL_R_SUCCESS}, {"10.0.0.1", 32, KEL_R_SUCCESS},
      {"0.0.0.0", 0, KEL_R_SUCCESS},   {"10.0.0.0", 33, KEL_R_RANGE},
      {"2001:db8::", 32, KEL_R_SUCCESS}, {"2001:db8::1", 64, KEL_R_FAILURE},
      {"2001:db8::1", 128, KEL_R_SUCCESS}, {"2001:db8::", 129, KEL_R_RANGE},
      {"2001:db9::", 31, KEL_R_FAILURE},
  };
  for (const auto &c : cases) {
    kel_netaddr_t na = addr(c.addr);
    EXPECT_EQ(kel_netaddr_prefixok(&na, c.len), c.result) << c.addr << "/" << c.len;
  }
}

TEST(Netaddr, EqPrefix) {
  kel_netaddr_t a = addr("192.168.1.1"), b = addr("192.168.1.200"), c = addr("192.168.2.1");
  EXPECT_TRUE(kel_netaddr_eqprefix(&a, &b, 24));
  // 1 is 00000001 and 200 is 11001000, so the addresses part at the first bit of the last octet,
  // the 25th in all.
  EXPECT_FALSE(kel_netaddr_eqprefix(&a, &b, 25));
  // Third octets 1 and 2 differ first in their seventh bit, which is bit 23 of the address, so 22
  // bits agree and 23 do not.
  EXPECT_TRUE(kel_netaddr_eqprefix(&a, &c, 22));
  EXPECT_FALSE(kel_netaddr_eqprefix(&a, &c, 23));
  EXPECT_TRUE(kel_netaddr_eqprefix(&a, &c, 0));
  // A prefix longer than the address compares the whole address.
  EXPECT_FALSE(kel_netaddr_eqprefix(&a, &b, 200));
  kel_netaddr_t x = addr("2001:db8::1"), y = addr("2001:db8:8000::1"), v4 = addr("32.1.13.184");
  EXPECT_TRUE(kel_netaddr_eqprefix(&x, &y, 32));
  // The group 8000 sets the bit right after the shared 32.
  EXPECT_FALSE(kel_netaddr_eqprefix(&x, &y, 33));
  EXPECT_FALSE(kel_netaddr_eqprefix(&x, &v4, 0));
  kel_netaddr_t l1 = addr("fe80::1"), l2 = addr("fe80::1");
  kel_netaddr_setzone(&l1, 1);
  kel_netaddr_setzone(&l2, 2);
  // The octets are identical here, so the zone alone makes the addresses unequal.
  EXPECT_FALSE(kel_netaddr_eqprefix(&l1, &l2, 128));
  EXPECT_FALSE(kel_netaddr_equal(&l1, &l2));
  kel_netaddr_setzone(&l2, 1);
  EXPECT_TRUE(kel_netaddr_equal(&l1, &l2));
}

TEST(Netaddr, TextAndZones) {
  kel_netaddr_t v4 = addr("198.51.100.7");
  kel_netaddr_setzone(&v4, 5);  // ignored: IPv4 has no zones
  EXPECT_EQ(kel_netaddr_getzone(&v4), 0u);
  EXPECT_EQ(format(v4), "198.51.100.7");
  kel_netaddr_t ll = addr("fe80::abcd");
  EXPECT_TRUE(kel_netaddr_islinklocal(&ll));
  kel_netaddr_setzone(&ll, 12);
  EXPECT_EQ(format(ll), "fe80::abcd%12");
  // A size of 5 leaves room for four characters and the terminator, so the text is cut there.
  EXPECT_EQ(format(ll, 5), "fe80");
  kel_netaddr_t any, any6;
  kel_netaddr_any(&any);
  kel_netaddr_any6(&any6);
  EXPECT_EQ(format(any), "0.0.0.0");
  EXPECT_EQ(format(any6), "::");
  kel_netaddr_t m = addr("ff05::2");
  EXPECT_TRUE(kel_netaddr_ismulticast(&m));
  EXPECT_FALSE(kel_netaddr_ismulticast(&ll));

  unsigned char space[8];
  kel_buffer_t b;
  kel_buffer_init(&b, space, sizeof(space));
  EXPECT_EQ(kel_netaddr_totext(&ll, &b), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
  kel_netaddr_t small = addr("1.2.3.4");
  EXPECT_EQ(kel_netaddr_totext(&small, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(space), kel_buffer_usedlength(&b)), "1.2.3.4");
}

TEST(Netaddr, FromSockaddrFamilies) {
  kel_sockaddr_t sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.type.sa.sa_family = AF_PACKET;
  kel_netaddr_t na;
  // A pattern in each byte makes the family read 0x5a5a5a5a as long as the failing call has not
  // touched it.
  std::memset(&na, 0x5a, sizeof(na));
  EXPECT_EQ(kel_netaddr_fromsockaddr(&na, &sa), KEL_R_FAMILYNOSUPPORT);
  EXPECT_EQ(na.family, 0x5a5a5a5au) << "written on failure";
  kel_sockaddr_any(&sa);
  EXPECT_EQ(kel_netaddr_fromsockaddr(&na, &sa), KEL_R_SUCCESS);
  EXPECT_EQ(na.family, unsigned(AF_INET));
}
