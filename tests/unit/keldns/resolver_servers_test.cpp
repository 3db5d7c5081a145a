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

kel_sockaddr_t addr(const char *text) {
  struct in_addr in;
  EXPECT_EQ(inet_pton(AF_INET, text, &in), 1);
  kel_sockaddr_t sa;
  kel_sockaddr_fromin(&sa, &in, 53);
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

}  // namespace
