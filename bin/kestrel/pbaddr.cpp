// The protocol's address records as the base library's addresses.
#include <cstring>

#include <kel/netaddr.h>
#include <kel/result.h>

#include "pebbled_p.h"

kel_result_t pbaddr_netaddr_frompebbleaddr(kel_netaddr_t *na, const pebble_addr_t *addr) {
  *na = kel_netaddr_t{};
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
