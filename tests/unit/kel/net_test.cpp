#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <kel/net.h>
#include <kel/result.h>

TEST(Net, AtonForms) {
  struct Case {
    const char *text;
    int ok;
    const char *dotted;
  };
  const Case cases[] = {
      {"1.2.3.4", 1, "1.2.3.4"},
      {"255.255.255.255", 1, "255.255.255.255"},
      {"0x7f.1", 1, "127.0.0.1"},
      {"010.0.0.1", 1, "8.0.0.1"},
      {"1.2.3", 1, "1.2.0.3"},
      {"16909060", 1, "1.2.3.4"},
      {"1.2.3.256", 0, nullptr},
      {"1.2.3.4.5", 0, nullptr},
      {"1.2.3.4 ", 0, nullptr},
      {"1.2.3.", 0, nullptr},
      {".1.2.3", 0, nullptr},
      {"08.1.1.1", 0, nullptr},
      {"0x", 0, nullptr},
      {"", 0, nullptr},
      {"4294967296", 0, nullptr},
      {"host.example", 0, nullptr},
      {"2001:db8::1", 0, nullptr},
  };
  for (const auto &c : cases) {
    struct in_addr a {};
    EXPECT_EQ(kel_net_aton(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      char out[INET_ADDRSTRLEN];
      EXPECT_STREQ(kel_net_ntop(AF_INET, &a, out, sizeof(out)), c.dotted) << c.text;
    }
  }
}

TEST(Net, PtonNtop) {
  unsigned char buf[16];
  EXPECT_EQ(kel_net_pton(AF_INET6, "2001:db8::1", buf), 1);
  EXPECT_EQ(kel_net_pton(AF_INET6, "::ffff:1.2.3.4", buf), 1);
  EXPECT_EQ(kel_net_pton(AF_INET6, "1.2.3.4", buf), 0);
  EXPECT_EQ(kel_net_pton(AF_INET6, "2001:db8:::1", buf), 0);
  EXPECT_EQ(kel_net_pton(AF_INET, "1.2.3.4", buf), 1);
  EXPECT_EQ(kel_net_pton(AF_INET, "1.2.3", buf), 0);  // pton is strict
  EXPECT_EQ(kel_net_pton(AF_UNIX, "x", buf), -1);
  kel_net_pton(AF_INET6, "2001:db8:0:0:1:0:0:1", buf);
  char out[INET6_ADDRSTRLEN];
  EXPECT_STREQ(kel_net_ntop(AF_INET6, buf, out, sizeof(out)), "2001:db8::1:0:0:1");
  EXPECT_EQ(kel_net_ntop(AF_INET6, buf, out, 5), nullptr);
}

TEST(Net, UdpPortRange) {
  in_port_t lo = 0, hi = 0;
  ASSERT_EQ(kel_net_getudpportrange(AF_INET, &lo, &hi), KEL_R_SUCCESS);
  EXPECT_GE(lo, 1);
  EXPECT_LE(lo, hi);
  in_port_t lo6 = 0, hi6 = 0;
  ASSERT_EQ(kel_net_getudpportrange(AF_INET6, &lo6, &hi6), KEL_R_SUCCESS);
  EXPECT_EQ(lo, lo6);
  EXPECT_EQ(hi, hi6);
}

// Disabling is one-way and process-wide, so this test owns the last word.
TEST(Net, ProbesAndDisable) {
  EXPECT_EQ(kel_net_probeipv4(), KEL_R_SUCCESS);  // loopback IPv4 always exists here
  EXPECT_EQ(kel_net_probeunix(), KEL_R_SUCCESS);
  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    EXPECT_EQ(kel_net_probe_ipv6only(), KEL_R_SUCCESS);
    EXPECT_EQ(kel_net_probe_ipv6pktinfo(), KEL_R_SUCCESS);
  }
  kel_net_disableipv6();
  EXPECT_NE(kel_net_probeipv6(), KEL_R_SUCCESS);
  EXPECT_NE(kel_net_probe_ipv6only(), KEL_R_SUCCESS);
  EXPECT_EQ(kel_net_probeipv4(), KEL_R_SUCCESS);
}
