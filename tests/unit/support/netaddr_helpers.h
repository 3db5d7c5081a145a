// Addresses from their text, for unit tests of whatever takes a
// kel_netaddr_t.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <kel/netaddr.h>

namespace unit_support {

// An IPv4 or IPv6 address in text; text that is neither fails the test
// (and gives an empty address).
inline kel_netaddr_t addr(const char *text) {
  kel_netaddr_t na{};
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    kel_netaddr_fromin(&na, &a4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6), 1) << text;
    kel_netaddr_fromin6(&na, &a6);
  }
  return na;
}

}  // namespace unit_support
