/*
 * Checks socket addresses of the three families: their text form, equality with and without ports
 * and scopes, classification, hashing, prefixes and the trip through a plain network address. The
 * helpers v4 and v6 build addresses from text, and format turns them back into text while watching
 * for writes past the given size. Failures inside the helpers are reported without stopping, since
 * a function that returns a value cannot use the ASSERT forms.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <kel/buffer.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

namespace {

// The port is given in host order: 53 is printed as 53 in FormatTable.
kel_sockaddr_t v4(const char *text, in_port_t port) {
  kel_sockaddr_t sa;
  struct in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  kel_sockaddr_fromin(&sa, &a, port);
  return sa;
}

kel_sockaddr_t v6(const char *text, in_port_t port, std::uint32_t scope = 0) {
  kel_sockaddr_t sa;
  struct in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  kel_sockaddr_fromin6(&sa, &a, port);
  // kel_sockaddr_fromin6 takes no scope, so it is set in the structure afterwards.
  sa.type.sin6.sin6_scope_id = scope;
  return sa;
}

// The buffer is filled with X first so that a write just past size shows. size must be below 512,
// because the byte after the allowed room is read. The text is returned up to its terminator, so
// the formatter has to write one even when it cuts.
std::string format(const kel_sockaddr_t &sa, unsigned int size = KEL_SOCKADDR_FORMATSIZE) {
  char buf[512];
  std::memset(buf, 'X', sizeof(buf));
  kel_sockaddr_format(&sa, buf, size);
  EXPECT_EQ(buf[size], 'X') << "wrote past the given size";
  return buf;
}

}  // namespace

TEST(Sockaddr, FormatTable) {
  struct Case {
    kel_sockaddr_t sa;
    const char *text;
  };
  kel_sockaddr_t any, any6, unixsa;
  kel_sockaddr_any(&any);
  kel_sockaddr_any6(&any6);
  ASSERT_EQ(kel_sockaddr_frompath(&unixsa, "/var/run/ctl.sock"), KEL_R_SUCCESS);
  const Case cases[] = {
      {v4("127.0.0.1", 53), "127.0.0.1#53"},
      {v4("255.255.255.255", 65535), "255.255.255.255#65535"},
      {any, "0.0.0.0#0"},
      {any6, "::#0"},
      {v6("::1", 5353), "::1#5353"},
      {v6("2001:db8::1", 953), "2001:db8::1#953"},
      {v6("fe80::1", 53, 3), "fe80::1%3#53"},
      {v6("::ffff:10.0.0.1", 80), "::ffff:10.0.0.1#80"},
      {unixsa, "/var/run/ctl.sock"},
  };
  for (const auto &c : cases) EXPECT_EQ(format(c.sa), c.text);
}

TEST(Sockaddr, FormatTruncatesSafely) {
  // Each part has its greatest length: 39 characters of address, % and ten digits of scope, # and
  // five digits of port, 56 in all. The dotted ending is the same address as ffff:ffff and is
  // printed that way.
  kel_sockaddr_t sa = v6("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535, 4294967295u);
  std::string full = format(sa, 256);
  EXPECT_EQ(full, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295#65535");
  // The longest form fits the documented size.
  EXPECT_LT(full.size(), KEL_SOCKADDR_FORMATSIZE);
  // Size 1 has room for the terminator only and gives an empty string. Size 63 holds all 56
  // characters, so there nothing is cut.
  for (unsigned int size : {1u, 2u, 10u, 63u}) {
    std::string cut = format(sa, size);
    EXPECT_EQ(cut.size(), std::min<std::size_t>(size - 1, full.size()));
    EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
  }
  // A path longer than the format size is cut, not overrun.
  std::string path = "/" + std::string(100, 'p');
  kel_sockaddr_t un;
  ASSERT_EQ(kel_sockaddr_frompath(&un, path.c_str()), KEL_R_SUCCESS);
  // The default size must then be 64: 63 characters of the path and the terminator.
  EXPECT_EQ(format(un), path.substr(0, 63));
  kel_sockaddr_t odd;
  std::memset(&odd, 0, sizeof(odd));
  odd.type.sa.sa_family = AF_APPLETALK;
  // An unknown family is named by its number, and AF_APPLETALK is 5.
  EXPECT_EQ(format(odd), "<unknown address, family 5>");
}

TEST(Sockaddr, TotextNeedsRoom) {
  kel_sockaddr_t sa = v4("192.0.2.10", 53);
  unsigned char space[32];
  kel_buffer_t b;
  kel_buffer_init(&b, space, 12);  // "192.0.2.10#53" is 13
  EXPECT_EQ(kel_sockaddr_totext(&sa, &b), KEL_R_NOSPACE);
  // Too little room must leave the buffer as it was, not half written.
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
  kel_buffer_init(&b, space, 13);
  // 13 bytes are enough because totext adds no terminator to the buffer.
  EXPECT_EQ(kel_sockaddr_totext(&sa, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(space), 13), "192.0.2.10#53");
}

TEST(Sockaddr, FrompathRejectsTooLong) {
  kel_sockaddr_t sa;
  // The longest path that fits leaves one byte of sun_path for the terminator.
  std::string ok(sizeof(sa.type.sunix.sun_path) - 1, 'a');
  std::string toolong(sizeof(sa.type.sunix.sun_path), 'a');
  EXPECT_EQ(kel_sockaddr_frompath(&sa, ok.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_sockaddr_pf(&sa), PF_UNIX);
  EXPECT_EQ(kel_sockaddr_frompath(&sa, toolong.c_str()), KEL_R_NOSPACE);
}

TEST(Sockaddr, EqualityAndCompare) {
  kel_sockaddr_t a = v4("10.1.2.3", 53), b = v4("10.1.2.3", 54), c = v4("10.1.2.4", 53);
  EXPECT_TRUE(kel_sockaddr_equal(&a, &a));
  EXPECT_FALSE(kel_sockaddr_equal(&a, &b));
  EXPECT_TRUE(kel_sockaddr_eqaddr(&a, &b));
  EXPECT_FALSE(kel_sockaddr_eqaddr(&a, &c));
  EXPECT_TRUE(kel_sockaddr_compare(&a, &b, KEL_SOCKADDR_CMPADDR));
  // The flags name what is compared: a and b differ in the port alone, so they match by address
  // and not by port.
  EXPECT_FALSE(kel_sockaddr_compare(&a, &b, KEL_SOCKADDR_CMPPORT));
  // Families never match each other, even for "the same" address.
  kel_sockaddr_t mapped = v6("::ffff:10.1.2.3", 53);
  EXPECT_FALSE(kel_sockaddr_equal(&a, &mapped));

  kel_sockaddr_t s0 = v6("fe80::1", 53, 0), s2 = v6("fe80::1", 53, 2), s3 = v6("fe80::1", 53, 3);
  EXPECT_FALSE(kel_sockaddr_equal(&s2, &s3));
  EXPECT_FALSE(kel_sockaddr_equal(&s0, &s2));
  // Scopes count only when KEL_SOCKADDR_CMPSCOPE is given. KEL_SOCKADDR_CMPSCOPEZERO then lets
  // scope 0 match another scope, so 0 and 2 match while 3 and 2 still differ.
  const unsigned int scoped = KEL_SOCKADDR_CMPADDR | KEL_SOCKADDR_CMPSCOPE;
  EXPECT_FALSE(kel_sockaddr_compare(&s0, &s2, scoped));
  EXPECT_TRUE(kel_sockaddr_compare(&s0, &s2, scoped | KEL_SOCKADDR_CMPSCOPEZERO));
  EXPECT_FALSE(kel_sockaddr_compare(&s3, &s2, scoped | KEL_SOCKADDR_CMPSCOPEZERO));
  EXPECT_TRUE(kel_sockaddr_compare(&s3, &s2, KEL_SOCKADDR_CMPADDR));

  kel_sockaddr_t p1, p2, p3;
  kel_sockaddr_frompath(&p1, "/tmp/a");
  kel_sockaddr_frompath(&p2, "/tmp/a");
  kel_sockaddr_frompath(&p3, "/tmp/b");
  EXPECT_TRUE(kel_sockaddr_equal(&p1, &p2));
  EXPECT_FALSE(kel_sockaddr_equal(&p1, &p3));

  kel_sockaddr_t any, any6, wild6 = v6("::", 0);
  kel_sockaddr_any(&any);
  kel_sockaddr_any6(&any6);
  EXPECT_TRUE(kel_sockaddr_equal(&any6, &wild6));
  // Both are wildcards with port 0, yet the family alone makes them unequal.
  EXPECT_FALSE(kel_sockaddr_equal(&any, &any6));
}

TEST(Sockaddr, Classification) {
  struct Case {
    kel_sockaddr_t sa;
    bool multicast, experimental, linklocal, sitelocal;
  };
  const Case cases[] = {
      {v4("224.0.0.1", 0), true, false, false, false},
      {v4("239.255.255.255", 0), true, false, false, false},
      {v4("223.255.255.255", 0), false, false, false, false},
      {v4("240.0.0.1", 0), false, true, false, false},
      {v4("255.255.255.255", 0), false, true, false, false},
      {v6("ff02::1", 0), true, false, false, false},
      {v6("fe80::1", 0), false, false, true, false},
      {v6("febf::1", 0), false, false, true, false},
      {v6("fec0::1", 0), false, false, false, true},
      {v6("2001:db8::", 0), false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(format(c.sa));
    EXPECT_EQ(kel_sockaddr_ismulticast(&c.sa), c.multicast);
    EXPECT_EQ(kel_sockaddr_isexperimental(&c.sa), c.experimental);
    EXPECT_EQ(kel_sockaddr_islinklocal(&c.sa), c.linklocal);
    EXPECT_EQ(kel_sockaddr_issitelocal(&c.sa), c.sitelocal);
  }
}

TEST(Sockaddr, PortsFamiliesAndHash) {
  kel_sockaddr_t a = v4("192.0.2.1", 1), b = v6("2001:db8::1", 2);
  kel_sockaddr_setport(&a, 65535);
  kel_sockaddr_setport(&b, 0);
  EXPECT_EQ(kel_sockaddr_getport(&a), 65535);
  EXPECT_EQ(kel_sockaddr_getport(&b), 0);
  EXPECT_EQ(kel_sockaddr_pf(&a), PF_INET);
  EXPECT_EQ(kel_sockaddr_pf(&b), PF_INET6);
  EXPECT_EQ(a.length, sizeof(struct sockaddr_in));
  EXPECT_EQ(b.length, sizeof(struct sockaddr_in6));

  kel_sockaddr_t a2 = v4("192.0.2.1", 7);
  // With true the hash covers the address alone, so ports 65535 and 7 make no difference.
  EXPECT_EQ(kel_sockaddr_hash(&a, true), kel_sockaddr_hash(&a2, true));
  EXPECT_NE(kel_sockaddr_hash(&a, false), kel_sockaddr_hash(&a2, false));
  kel_sockaddr_t mapped = v6("::ffff:192.0.2.1", 7);
  // A mapped IPv6 address hashes like the IPv4 address inside it, although the two do not compare
  // as equal. Equal hashes therefore do not prove equal addresses.
  EXPECT_EQ(kel_sockaddr_hash(&a2, false), kel_sockaddr_hash(&mapped, false));

  struct in_addr in;
  inet_pton(AF_INET, "192.0.2.1", &in);
  kel_sockaddr_t m;
  kel_sockaddr_v6fromin(&m, &in, 7);
  EXPECT_TRUE(kel_sockaddr_equal(&m, &mapped));
}

TEST(Sockaddr, FromNetaddrKeepsZone) {
  kel_sockaddr_t sa = v6("fe80::5", 53, 7);
  kel_netaddr_t na;
  ASSERT_EQ(kel_netaddr_fromsockaddr(&na, &sa), KEL_R_SUCCESS);
  // The scope travels as the zone of the network address. The port does not travel with it and has
  // to be given again on the way back.
  EXPECT_EQ(kel_netaddr_getzone(&na), 7u);
  kel_sockaddr_t back;
  kel_sockaddr_fromnetaddr(&back, &na, 53);
  EXPECT_TRUE(kel_sockaddr_equal(&sa, &back));

  kel_sockaddr_t p, q;
  kel_sockaddr_frompath(&p, "/run/x");
  // A Unix path makes the same round trip; the port given with it plays no part.
  ASSERT_EQ(kel_netaddr_fromsockaddr(&na, &p), KEL_R_SUCCESS);
  kel_sockaddr_fromnetaddr(&q, &na, 0);
  EXPECT_TRUE(kel_sockaddr_equal(&p, &q));
}

TEST(Sockaddr, AddrPrefix) {
  kel_sockaddr_t a = v4("10.1.2.3", 1), b = v4("10.1.3.3", 2);
  // The third bytes are 2 and 3, which differ only in their last bit, the 24th of the address. A
  // prefix of 23 bits is therefore equal and one of 24 is not.
  EXPECT_TRUE(kel_sockaddr_eqaddrprefix(&a, &b, 16));
  EXPECT_TRUE(kel_sockaddr_eqaddrprefix(&a, &b, 23));
  EXPECT_FALSE(kel_sockaddr_eqaddrprefix(&a, &b, 24));
  kel_sockaddr_t c = v6("10::", 1);
  // Different families do not match even when no bits are to be compared.
  EXPECT_FALSE(kel_sockaddr_eqaddrprefix(&a, &c, 0));
}
