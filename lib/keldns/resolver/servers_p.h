// Internal: what the resolver knows about the servers it asks, by
// address: a smoothed round-trip time, whether the server is lame for a
// zone (until when), and whether it takes EDNS.  Fetches ask the
// fastest known server first and skip lame ones.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/name.h>

class kel_dns_servers {
 public:
  template <typename It, typename AddrOf>
  void sort(It first, It last, AddrOf addr_of) {
    std::lock_guard<std::mutex> guard(lock_);
    std::stable_sort(first, last, [&](const auto &a, const auto &b) {
      return srtt_locked(addr_of(a)) < srtt_locked(addr_of(b));
    });
  }

  void answered(const kel_sockaddr_t *sa, unsigned int microseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    Info &i = info_[key(sa)];
    i.srtt = i.srtt == 0 ? microseconds : (i.srtt * 7 + microseconds) / 8;
  }

  // No answer: the server moves back behind those that answer.
  void timedout(const kel_sockaddr_t *sa) {
    std::lock_guard<std::mutex> guard(lock_);
    Info &i = info_[key(sa)];
    i.srtt = std::min<unsigned int>(std::max(i.srtt, 100000u) * 2, 10000000u);
  }

  void setlame(const kel_sockaddr_t *sa, const dns_name_t *zone, kel_stdtime_t until) {
    std::lock_guard<std::mutex> guard(lock_);
    lame_[key(sa) + zonekey(zone)] = until;
    anylame_.store(true, std::memory_order_relaxed);
  }

  bool islame(const kel_sockaddr_t *sa, const dns_name_t *zone, kel_stdtime_t now) {
    // Most servers are never lame: no lock, no key, until one is.
    if (!anylame_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lame_.find(key(sa) + zonekey(zone));
    if (it == lame_.end()) return false;
    if (it->second > now) return true;
    lame_.erase(it);
    return false;
  }

  void setnoedns(const kel_sockaddr_t *sa, kel_stdtime_t until) {
    std::lock_guard<std::mutex> guard(lock_);
    info_[key(sa)].noedns_until = until;
  }

  bool noedns(const kel_sockaddr_t *sa, kel_stdtime_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = info_.find(key(sa));
    return it != info_.end() && it->second.noedns_until > now;
  }

 private:
  struct Info {
    unsigned int srtt = 0;
    kel_stdtime_t noedns_until = 0;
  };

  static std::string key(const kel_sockaddr_t *sa) {
    return std::string(reinterpret_cast<const char *>(&sa->type), sa->length);
  }
  static std::string zonekey(const dns_name_t *zone) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(zone, buf, sizeof(buf));
    std::string k = "/";
    for (const char *p = buf; *p != '\0'; p++)
      k += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return k;
  }
  unsigned int srtt_locked(const kel_sockaddr_t *sa) {
    auto it = info_.find(key(sa));
    // Unknown servers get a small random-free start: asked before slow
    // ones, after those known to be fast.
    return it == info_.end() || it->second.srtt == 0 ? 50000u : it->second.srtt;
  }

  std::mutex lock_;
  std::atomic<bool> anylame_{false};
  std::unordered_map<std::string, Info> info_;
  std::unordered_map<std::string, kel_stdtime_t> lame_;
};
