/*
 * Checks address text conversion, probes for what the host's network supports, and the interface
 * iterator. The conversions run through tables and single cases that include rejected input. The
 * probes ask the running system, and the test that disables IPv6 changes the state of the whole
 * process. The iterator tests replace the system's interface list by installing a provider
 * function, walk the entries with first, current and next, and leave it to the fixture to remove
 * the provider so that a later test sees the real list.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/interfaceiter.h>
#include <kel/mem.h>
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
    // Rejected rows have no dotted form to compare with.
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
  // A family it does not handle gives -1, which is distinct from the 0 for malformed text.
  EXPECT_EQ(kel_net_pton(AF_UNIX, "x", buf), -1);
  kel_net_pton(AF_INET6, "2001:db8:0:0:1:0:0:1", buf);
  char out[INET6_ADDRSTRLEN];
  // There are two runs of two zero groups. Only one may be shortened, and on a tie it is the
  // first.
  EXPECT_STREQ(kel_net_ntop(AF_INET6, buf, out, sizeof(out)), "2001:db8::1:0:0:1");
  // Text that does not fit gives null, not a shortened address.
  EXPECT_EQ(kel_net_ntop(AF_INET6, buf, out, 5), nullptr);
}

TEST(Net, UdpPortRange) {
  in_port_t lo = 0, hi = 0;
  ASSERT_EQ(kel_net_getudpportrange(AF_INET, &lo, &hi), KEL_R_SUCCESS);
  // Port 0 cannot be part of the range, and both families must report the same one.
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
  // A host without IPv6 skips the option probes, and the checks after disabling hold there too.
  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    EXPECT_EQ(kel_net_probe_ipv6only(), KEL_R_SUCCESS);
    EXPECT_EQ(kel_net_probe_ipv6pktinfo(), KEL_R_SUCCESS);
  }
  kel_net_disableipv6();
  EXPECT_NE(kel_net_probeipv6(), KEL_R_SUCCESS);
  EXPECT_NE(kel_net_probe_ipv6only(), KEL_R_SUCCESS);
  EXPECT_EQ(kel_net_probeipv4(), KEL_R_SUCCESS);
}

// Interface iterator over an injected list, and over the real one.

namespace {

// Builds an interface from text. The address decides the family and the mask must be of the same
// one; the zone is used for IPv6 only. The mask may have gaps, which one of the tests relies on.
kel_interface_t entry(const char *name, const char *addr, const char *mask, std::uint32_t zone) {
  kel_interface_t e{};
  std::snprintf(e.name, sizeof(e.name), "%s", name);
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, addr, &a4) == 1) {
    e.af = AF_INET;
    // a4 is used again for the mask, so the address has to be stored before that.
    kel_netaddr_fromin(&e.address, &a4);
    inet_pton(AF_INET, mask, &a4);
    kel_netaddr_fromin(&e.netmask, &a4);
  } else {
    e.af = AF_INET6;
    inet_pton(AF_INET6, addr, &a6);
    kel_netaddr_fromin6(&e.address, &a6);
    kel_netaddr_setzone(&e.address, zone);
    inet_pton(AF_INET6, mask, &a6);
    kel_netaddr_fromin6(&e.netmask, &a6);
  }
  e.flags = KEL_INTERFACE_F_UP;
  return e;
}

// Tells the provider what to answer: the list, or any other result to make it fail.
struct Fake {
  std::vector<kel_interface_t> list;
  kel_result_t result = KEL_R_SUCCESS;
};

// Receives the Fake through the opaque argument. On failure it leaves the output untouched.
kel_result_t fake_provider(void *arg, std::vector<kel_interface_t> *out) {
  auto *f = static_cast<Fake *>(arg);
  if (f->result != KEL_R_SUCCESS) return f->result;
  *out = f->list;
  return KEL_R_SUCCESS;
}

class InterfaceIter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override {
    // The provider's argument points at a Fake local to the test, so it must not stay installed
    // for the next one.
    kel_interfaceiter_setprovider(nullptr, nullptr);
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  kel_mem_t *mctx = nullptr;
};

}  // namespace

TEST_F(InterfaceIter, WalksInjectedEntriesThenNoMore) {
  Fake fake;
  fake.list = {entry("lo", "127.0.0.1", "255.0.0.0", 0),
               entry("eth0", "fe80::1", "ffff:ffff:ffff:ffff::", 2),
               entry("odd", "192.0.2.1", "255.0.255.0", 0)};
  kel_interfaceiter_setprovider(fake_provider, &fake);
  kel_interfaceiter_t *it = nullptr;
  ASSERT_EQ(kel_interfaceiter_create(mctx, &it), KEL_R_SUCCESS);
  std::vector<std::string> seen;
  kel_result_t r;
  for (r = kel_interfaceiter_first(it); r == KEL_R_SUCCESS; r = kel_interfaceiter_next(it)) {
    kel_interface_t cur;
    ASSERT_EQ(kel_interfaceiter_current(it, &cur), KEL_R_SUCCESS);
    char text[KEL_NETADDR_FORMATSIZE];
    kel_netaddr_format(&cur.address, text, sizeof(text));
    unsigned int len = 0;
    kel_result_t mr = kel_netaddr_masktoprefixlen(&cur.netmask, &len);
    // A mask with gaps has no prefix length, so the entry shows the text of the error in its
    // place.
    seen.push_back(std::string(cur.name) + " " + text + "/" +
                   (mr == KEL_R_SUCCESS ? std::to_string(len) : kel_result_totext(mr)));
  }
  EXPECT_EQ(r, KEL_R_NOMORE);
  EXPECT_EQ(kel_interfaceiter_next(it), KEL_R_NOMORE);  // stays at the end
  // Four full groups of the mask make /64, and the zone 2 given to the link-local address shows as
  // %2.
  std::vector<std::string> want = {"lo 127.0.0.1/8", "eth0 fe80::1%2/64",
                                   std::string("odd 192.0.2.1/") +
                                       kel_result_totext(KEL_R_MASKNONCONTIG)};
  EXPECT_EQ(seen, want);
  // first() starts over.
  EXPECT_EQ(kel_interfaceiter_first(it), KEL_R_SUCCESS);
  kel_interfaceiter_destroy(&it);
  EXPECT_EQ(it, nullptr);
}

TEST_F(InterfaceIter, EmptyAndFailingProviders) {
  Fake fake;
  kel_interfaceiter_setprovider(fake_provider, &fake);
  kel_interfaceiter_t *it = nullptr;
  ASSERT_EQ(kel_interfaceiter_create(mctx, &it), KEL_R_SUCCESS);
  // An empty list is no error when creating; the walk just ends at its first step.
  EXPECT_EQ(kel_interfaceiter_first(it), KEL_R_NOMORE);
  kel_interfaceiter_destroy(&it);
  // The provider was given a pointer to fake, so the change takes effect without installing it
  // again. A provider's error comes back from create, and the iterator stays null.
  fake.result = KEL_R_NOMEMORY;
  EXPECT_EQ(kel_interfaceiter_create(mctx, &it), KEL_R_NOMEMORY);
  EXPECT_EQ(it, nullptr);
}

TEST_F(InterfaceIter, SystemListHasLoopback) {
  kel_interfaceiter_t *it = nullptr;
  ASSERT_EQ(kel_interfaceiter_create(mctx, &it), KEL_R_SUCCESS);
  bool loopback = false;
  for (kel_result_t r = kel_interfaceiter_first(it); r == KEL_R_SUCCESS;
       r = kel_interfaceiter_next(it)) {
    kel_interface_t cur;
    ASSERT_EQ(kel_interfaceiter_current(it, &cur), KEL_R_SUCCESS);
    EXPECT_TRUE(cur.af == AF_INET || cur.af == AF_INET6);
    EXPECT_EQ(cur.address.family, cur.af);
    // s_addr is in network order and INADDR_LOOPBACK in host order, so one has to be converted.
    if (cur.af == AF_INET && ntohl(cur.address.type.in.s_addr) == INADDR_LOOPBACK) {
      loopback = true;
      EXPECT_TRUE(cur.flags & KEL_INTERFACE_F_LOOPBACK);
      unsigned int len;
      EXPECT_EQ(kel_netaddr_masktoprefixlen(&cur.netmask, &len), KEL_R_SUCCESS);
      EXPECT_EQ(len, 8u);
    }
  }
  EXPECT_TRUE(loopback);
  kel_interfaceiter_destroy(&it);
}
