// The transfers-in places and the zones waiting for them.
#include "xfrplaces_p.h"

#include <algorithm>

#include <kel/assertions.h>

namespace dns_internal {

// Counts running transfers, in total and per server, beside a first-come queue of zones that got
// no place. take and give change both counts together, so a place must be given back under the
// same server text it was taken with. admit turns waiters into running transfers once give or a
// larger quota makes room.
bool XfrPlaces::fits(const std::string &server, unsigned int transfersin,
                     unsigned int perns) const {
  if (running_ >= transfersin) return false;
  if (server.empty()) return true;
  auto it = from_.find(server);
  return it == from_.end() || it->second < perns;
}

XfrPlaces::Full XfrPlaces::take(const std::string &server, unsigned int transfersin,
                                unsigned int perns) {
  // fits fails on the total too; testing it first leaves the server's quota as the only cause
  // below.
  if (running_ >= transfersin) return Full::transfersin;
  if (!fits(server, transfersin, perns)) return Full::perns;
  // Places are handed to the waiting as soon as they free (admit), so a
  // free place here is one nobody waiting could take.
  running_++;
  if (!server.empty()) from_[server]++;
  return Full::no;
}

void XfrPlaces::give(const std::string &server) {
  INSIST(running_ > 0);
  running_--;
  if (server.empty()) return;
  auto it = from_.find(server);
  INSIST(it != from_.end() && it->second > 0);
  if (--it->second == 0) from_.erase(it);
}

bool XfrPlaces::wait(dns_zone_t *zone, const std::string &server,
                     const kel_sockaddr_t *master) {
  for (const Waiter &w : waiting_)
    if (w.zone == zone) return false;
  Waiter w{zone, server, master != nullptr, {}};
  if (master != nullptr) w.addr = *master;
  waiting_.push_back(w);
  return true;
}

bool XfrPlaces::forget(dns_zone_t *zone) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [zone](const Waiter &w) { return w.zone == zone; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

std::vector<XfrPlaces::Waiter> XfrPlaces::admit(unsigned int transfersin, unsigned int perns) {
  std::vector<Waiter> admitted;
  // With transfersin 3, perns 1, one transfer running from A and waiters A, B, A, only B is
  // admitted; both A entries keep their order.
  for (auto it = waiting_.begin(); it != waiting_.end() && running_ < transfersin;) {
    if (!fits(it->server, transfersin, perns)) {
      ++it;
      continue;
    }
    (void)take(it->server, transfersin, perns);
    admitted.push_back(*it);
    it = waiting_.erase(it);
  }
  return admitted;
}

std::vector<dns_zone_t *> XfrPlaces::clear() {
  std::vector<dns_zone_t *> all;
  for (const Waiter &w : waiting_) all.push_back(w.zone);
  // The running counts stay, since a later give for an unfinished transfer asserts on them.
  waiting_.clear();
  return all;
}

}  // namespace dns_internal
