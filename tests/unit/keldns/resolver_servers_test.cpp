// How long the resolver waits for a server's answer before asking again:
// from the server's measured round trips, doubled for each query it left
// unanswered in a row, within the floor and the ceiling; and the order
// servers are asked in.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <kel/sockaddr.h>

#include "../../../lib/keldns/resolver/servers_p.h"

namespace {

kel_sockaddr_t addr(const char *text, in_port_t port = 53) {
  kel_sockaddr_t sa;
  struct in_addr in;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in) == 1) {
    kel_sockaddr_fromin(&sa, &in, port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
    kel_sockaddr_fromin6(&sa, &in6, port);
  }
  return sa;
}

// One event in a server's history: an answer after so many
// microseconds, or (0) a query that went unanswered.
struct Case {
  const char *what;
  std::vector<unsigned int> history;
  unsigned int timeout_us;
  bool worth_retrying;
};

TEST(ResolverServersTest, TimeoutFollowsTheServersHistory) {
  const Case cases[] = {
      {"never asked", {}, 400000, true},
      {"fast: the floor", {2000}, 100000, true},
      {"one answer in 300 ms: time plus four half-times", {300000}, 900000, true},
      {"steady answers narrow the margin", std::vector<unsigned int>(60, 300000), 300000, true},
      {"slower than the ceiling", {5000000}, 2000000, false},
      {"unknown, one lost", {0}, 800000, true},
      {"unknown, two lost", {0, 0}, 1600000, true},
      {"unknown, three lost: at the ceiling", {0, 0, 0}, 2000000, false},
      {"fast, one lost: twice the floor", {2000, 0}, 200000, true},
      {"an answer ends the back-off", {0, 0, 0, 2000}, 100000, true},
      {"many lost stay at the ceiling", std::vector<unsigned int>(20, 0), 2000000, false},
  };
  for (const Case &c : cases) {
    kel_dns_servers servers;
    kel_sockaddr_t sa = addr("192.0.2.1");
    for (unsigned int event : c.history) {
      if (event == 0) {
        servers.timedout(&sa);
      } else {
        servers.answered(&sa, event);
      }
    }
    EXPECT_EQ(servers.timeout_us(&sa), c.timeout_us) << c.what;
    EXPECT_EQ(servers.worth_retrying(&sa), c.worth_retrying) << c.what;
    // Another server's history is its own.
    kel_sockaddr_t other = addr("192.0.2.2");
    EXPECT_EQ(servers.timeout_us(&other), kel_dns_servers::kFirstTimeout) << c.what;
  }
}

TEST(ResolverServersTest, SilentServersAreAskedLast) {
  kel_dns_servers servers;
  kel_sockaddr_t fast = addr("192.0.2.1"), slow = addr("192.0.2.2"),
                 silent = addr("192.0.2.3"), unknown = addr("192.0.2.4");
  servers.answered(&fast, 1000);
  servers.answered(&slow, 80000);
  servers.answered(&silent, 500);
  servers.timedout(&silent);
  std::vector<kel_sockaddr_t> order = {silent, slow, unknown, fast};
  servers.sort(order.begin(), order.end(), [](const kel_sockaddr_t &a) { return &a; });
  std::vector<std::string> got;
  for (const kel_sockaddr_t &a : order) {
    char buf[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&a, buf, sizeof(buf));
    got.emplace_back(buf);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1#53", "192.0.2.4#53", "192.0.2.2#53",
                                           "192.0.2.3#53"}));
}

// Each server's history is kept by its whole address: the port, and the
// last bytes of an IPv6 address, tell servers apart as much as the rest.
TEST(ResolverServersTest, EveryPartOfTheAddressTellsServersApart) {
  struct Pair {
    const char *what;
    kel_sockaddr_t heard, other;
  };
  const Pair pairs[] = {
      {"IPv4, another port", addr("192.0.2.1", 53), addr("192.0.2.1", 5353)},
      {"IPv6, the last byte", addr("2001:db8::1"), addr("2001:db8::2")},
      {"IPv6, another port", addr("2001:db8::1", 53), addr("2001:db8::1", 54)},
      {"IPv4 against IPv6", addr("192.0.2.1"), addr("::ffff:192.0.2.1")},
  };
  for (const Pair &p : pairs) {
    kel_dns_servers servers;
    servers.answered(&p.heard, 2000);
    servers.timedout(&p.other);
    servers.timedout(&p.other);
    EXPECT_EQ(servers.timeout_us(&p.heard), 100000u) << p.what;
    EXPECT_EQ(servers.timeout_us(&p.other), 1600000u) << p.what;
    EXPECT_EQ(servers.srtt(&p.heard), 2000u) << p.what;
    EXPECT_EQ(servers.srtt(&p.other), 0u) << p.what;
    EXPECT_EQ(servers.entries(), 2u) << p.what;
  }
}

}  // namespace
