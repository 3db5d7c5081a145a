// The places of transfers in under the transfers-in and transfers-per-ns
// quotas, and the zones waiting for one.  No lock of its own: the zone
// manager holds its lock around every call.  The zones are only keys
// here (no references taken, never looked into).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <kel/sockaddr.h>

#include <dns/types.h>

namespace dns_internal {

class XfrPlaces {
 public:
  // Why a place was not given.
  enum class Full { no, transfersin, perns };

  // A place for a transfer from `server` (the master's address without
  // its port; empty: no master, only transfers-in counts), taken when
  // free and when nobody waits who could use it.
  Full take(const std::string &server, unsigned int transfersin, unsigned int perns);
  void give(const std::string &server);

  // A waiting zone, and the master it waits for (none: no address).
  struct Waiter {
    dns_zone_t *zone;
    std::string server;
    bool hasaddr;
    kel_sockaddr_t addr;
  };

  // `zone` waits for a place for a transfer from `server` (master: its
  // address, kept for the zone), after those that wait already.  A zone
  // waits once: asked again, it keeps its turn (false).
  bool wait(dns_zone_t *zone, const std::string &server, const kel_sockaddr_t *master = nullptr);
  // `zone` no longer waits: true when it did.
  bool forget(dns_zone_t *zone);
  // The waiting zones that a place is free for now, in the order they
  // came, each given its place; one whose master has its transfers-per-ns
  // running lets the later ones of other masters go first.
  std::vector<Waiter> admit(unsigned int transfersin, unsigned int perns);
  // Every waiting zone, in order; none waits after.
  std::vector<dns_zone_t *> clear();

  unsigned int running() const { return running_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  bool fits(const std::string &server, unsigned int transfersin, unsigned int perns) const;
  unsigned int running_ = 0;
  std::map<std::string, unsigned int> from_;  // running per master address
  std::deque<Waiter> waiting_;
};

}  // namespace dns_internal
