// Client information handed to database lookups, so module and external
// databases may answer by the client's source address.
#pragma once

#include <cstdint>

#include <kel/types.h>

inline constexpr std::uint16_t DNS_CLIENTINFO_VERSION = 1;
inline constexpr std::uint16_t DNS_CLIENTINFOMETHODS_VERSION = 1;
inline constexpr std::uint16_t DNS_CLIENTINFOMETHODS_AGE = 0;

// Gives the client's source address through *addrp.
using dns_clientinfo_sourceip_t = kel_result_t (*)(struct dns_clientinfo *client,
                                                   kel_sockaddr_t **addrp);

struct dns_clientinfomethods {
  std::uint16_t version;
  std::uint16_t age;
  dns_clientinfo_sourceip_t sourceip;
};
using dns_clientinfomethods_t = dns_clientinfomethods;

struct dns_dbhint;

struct dns_clientinfo {
  std::uint16_t version;
  void *data;
  // What a prefetch of the name being looked up worked out (dns/db.h), or
  // NULL.
  const dns_dbhint *hint;
};
using dns_clientinfo_t = dns_clientinfo;

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods,
                                dns_clientinfo_sourceip_t sourceip);
void dns_clientinfo_init(dns_clientinfo_t *ci, void *data);
