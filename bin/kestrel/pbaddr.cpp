// The protocol's address records as the base library's addresses, and
// socket addresses as the protocol's records.
#include <netinet/in.h>

#include <cstring>

#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include "pebbled_p.h"

// Converts addresses between the protocol's tagged byte arrays and the base library's types, for
// IPv4 and IPv6; another family gives KEL_R_FAMILYNOSUPPORT. The address bytes are copied as they
// stand, in network order, without swapping.
kel_result_t pbaddr_netaddr_frompebbleaddr(kel_netaddr_t *na, const pebble_addr_t *addr) {
  *na = kel_netaddr_t{};
  // Family and length must agree: a V4 record of length 16 is refused, and na is left zeroed.
  if (addr->family == PEBBLE_ADDRTYPE_V4 && addr->length == 4) {
    struct in_addr in;
    std::memcpy(&in, addr->address, 4);
    kel_netaddr_fromin(na, &in);
    return KEL_R_SUCCESS;
  }
  if (addr->family == PEBBLE_ADDRTYPE_V6 && addr->length == 16) {
    struct in6_addr in6;
    std::memcpy(&in6, addr->address, 16);
    kel_netaddr_fromin6(na, &in6);
    return KEL_R_SUCCESS;
  }
  return KEL_R_FAMILYNOSUPPORT;
}

kel_result_t pbaddr_pebbleaddr_fromsockaddr(pebble_addr_t *addr, const kel_sockaddr_t *sa) {
  // Just the address goes into the record, not the port; on failure addr is left untouched.
  if (sa->type.sa.sa_family == AF_INET) {
    addr->family = PEBBLE_ADDRTYPE_V4;
    addr->length = 4;
    std::memcpy(addr->address, &sa->type.sin.sin_addr, 4);
    return KEL_R_SUCCESS;
  }
  if (sa->type.sa.sa_family == AF_INET6) {
    addr->family = PEBBLE_ADDRTYPE_V6;
    addr->length = 16;
    std::memcpy(addr->address, &sa->type.sin6.sin6_addr, 16);
    return KEL_R_SUCCESS;
  }
  return KEL_R_FAMILYNOSUPPORT;
}
