/*
 * Turns textual addresses into the names used for reverse lookups and compares them with the
 * expected text. ptrname() parses an address, has the library build the name, and formats it; the
 * table test runs it over IPv4 and IPv6 with different options, and the last test checks that
 * other address families are refused.
 */
#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <dns/name.h>

#include <kel/netaddr.h>
#include <kel/result.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string ptrname(const char *addr, unsigned int options) {
  kel_netaddr_t na{};
  // A colon occurs in IPv6 text but not in dotted IPv4, so it picks the parser.
  if (std::string(addr).find(':') != std::string::npos) {
    in6_addr a6;
    EXPECT_EQ(inet_pton(AF_INET6, addr, &a6), 1);
    kel_netaddr_fromin6(&na, &a6);
  } else {
    in_addr a4;
    EXPECT_EQ(inet_pton(AF_INET, addr, &a4), 1);
    kel_netaddr_fromin(&na, &a4);
  }
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  EXPECT_EQ(dns_byaddr_createptrname2(&na, options, name), KEL_R_SUCCESS);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// IPv4 reverses four octets, IPv6 all 32 nibbles, zeros included. The IPV6INT option changes the
// IPv6 suffix and leaves IPv4 names alone.
TEST(ByaddrTest, ReverseNames) {
  struct Case {
    const char *addr;
    unsigned int options;
    const char *want;
  } cases[] = {
      {"192.0.2.1", 0, "1.2.0.192.in-addr.arpa"},
      {"0.0.0.0", 0, "0.0.0.0.in-addr.arpa"},
      {"255.254.1.10", DNS_BYADDROPT_IPV6INT, "10.1.254.255.in-addr.arpa"},
      {"2001:db8::1", 0,
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"2001:db8::abcd", DNS_BYADDROPT_IPV6INT,
       "d.c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.int"},
      {"::", DNS_BYADDROPT_IPV6NIBBLE,
       "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
  };
  for (const auto &tc : cases) EXPECT_EQ(ptrname(tc.addr, tc.options), tc.want) << tc.addr;
}

TEST(ByaddrTest, OtherFamiliesAreRefused) {
  kel_netaddr_t na{};
  // A socket path is a valid kel_netaddr_t with no reverse name.
  ASSERT_EQ(kel_netaddr_frompath(&na, "/tmp/sock"), KEL_R_SUCCESS);
  dns_fixedname_t fn;
  EXPECT_EQ(dns_byaddr_createptrname2(&na, 0, dns_fixedname_initname(&fn)),
            KEL_R_NOTIMPLEMENTED);
}

}  // namespace
