// What NOTIFY out shares between sending (notify.cpp) and the look-up of
// servers whose addresses the zone does not hold (notifylookup.cpp).
// Everything here runs on the zone's task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/sockaddr.h>

#include <dns/fixedname.h>
#include <dns/types.h>

#include "zone_p.h"

namespace dns_internal {

// One NOTIFY set: the SOA it announces and the addresses told so far, so
// that an address reached through two NS names (or an NS name and
// also-notify) is told once.  Held by every request and look-up of the
// set; the last to let go frees it.
struct notify_round {
  dns_zone_t *zone = nullptr;  // a reference
  dns_difftuple_t *soa = nullptr;
  std::uint32_t serial = 0;
  std::mutex lock;
  std::vector<kel_sockaddr_t> told;  // under lock
  ~notify_round();
};
using notify_roundref = std::shared_ptr<notify_round>;

// Sends the round's NOTIFY to addr (signed with the key named, if any),
// unless addr was told already in this round or is this server.  A
// secondary that answers none of the UDP tries is asked once more over
// TCP.
void notify_address(const notify_roundref &round, const kel_sockaddr_t &addr,
                    const dns_fixedname_t *keyname);

// The addresses of an NS server `name` learnt through the view's address
// database (other zones served here, the cache, else a look-up), each
// told as it is known.
void notify_lookup(const notify_roundref &round, const dns_name_t *name);

}  // namespace dns_internal
