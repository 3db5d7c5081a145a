// Internal: what the resolver knows about the servers it asks, by
// address: a smoothed round-trip time and its variance, how often in a row
// it has not answered, whether it is lame for a zone (until when), and
// whether it takes EDNS.  Fetches ask the fastest known server first, skip
// lame ones, and wait for each answer as long as the server's own times
// suggest (a retransmission time-out: smoothed time plus four variances,
// doubled for each unanswered query in a row, within fixed bounds).
//
// The table is the address database's (dns_adb): bounded by its size
// (dns_adb_setadbsize), the entries touched longest ago going first, and
// dumped with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  // Bounds of the time waited for one answer over UDP, in microseconds.
  // The floor keeps a busy machine's own delays from looking like loss;
  // the ceiling is how long a server that never answers costs per try.
  static constexpr unsigned int kMinTimeout = 100000;
  static constexpr unsigned int kMaxTimeout = 2000000;
  // A server never heard from yet.
  static constexpr unsigned int kFirstTimeout = 400000;
  static constexpr unsigned int kMaxBackoff = 6;

  // What one entry costs, roughly (the key, the hash node, the record).
  static constexpr std::size_t kEntryBytes = 160;

  // 0: no limit.
  void setmaxsize(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    maxsize_ = bytes;
    make_room_locked();
  }
  std::size_t maxsize() {
    std::lock_guard<std::mutex> guard(lock_);
    return maxsize_;
  }
  std::size_t entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return info_.size() + lame_.size();
  }
  std::size_t bytes() { return entries() * kEntryBytes; }

  // Microseconds; 0 for a server never heard from.
  unsigned int srtt(const kel_sockaddr_t *sa) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = info_.find(addr(sa));
    return it == info_.end() ? 0u : it->second.srtt;
  }

  void answered(const kel_sockaddr_t *sa, unsigned int microseconds) {
    std::lock_guard<std::mutex> guard(lock_);
    Info &i = entry_locked(sa);
    unsigned int m = std::max(microseconds, 1u);
    if (i.srtt == 0) {
      i.srtt = m;
      i.rttvar = m / 2;
    } else {
      unsigned int delta = i.srtt > m ? i.srtt - m : m - i.srtt;
      i.rttvar = static_cast<unsigned int>((3ull * i.rttvar + delta) / 4);
      i.srtt = static_cast<unsigned int>((7ull * i.srtt + m) / 8);
    }
    i.backoff = 0;
  }

  // No answer: the next wait for this server is twice as long, and it
  // moves back behind those that answer.
  void timedout(const kel_sockaddr_t *sa) {
    std::lock_guard<std::mutex> guard(lock_);
    Info &i = entry_locked(sa);
    if (i.backoff < kMaxBackoff) i.backoff++;
  }

  // How long to wait for this server's answer to a query over UDP.
  unsigned int timeout_us(const kel_sockaddr_t *sa) {
    std::lock_guard<std::mutex> guard(lock_);
    return timeout_locked(sa);
  }

  // Whether a server that did not answer is worth asking again: not once
  // its wait has reached the ceiling (it has missed several in a row, and
  // the next server, or the next way to find one, is a better use of the
  // query's time).
  bool worth_retrying(const kel_sockaddr_t *sa) {
    std::lock_guard<std::mutex> guard(lock_);
    return timeout_locked(sa) < kMaxTimeout;
  }

  void setlame(const kel_sockaddr_t *sa, const dns_name_t *zone, kel_stdtime_t until) {
    std::lock_guard<std::mutex> guard(lock_);
    Lame &l = lame_[key(sa) + zonekey(zone)];
    l.server = *sa;
    l.until = until;
    l.used = ++clock_;
    anylame_.store(true, std::memory_order_relaxed);
    make_room_locked();
  }

  bool islame(const kel_sockaddr_t *sa, const dns_name_t *zone, kel_stdtime_t now) {
    // Most servers are never lame: no lock, no key, until one is.
    if (!anylame_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = lame_.find(key(sa) + zonekey(zone));
    if (it == lame_.end()) return false;
    if (it->second.until > now) return true;
    lame_.erase(it);
    return false;
  }

  void setnoedns(const kel_sockaddr_t *sa, kel_stdtime_t until) {
    std::lock_guard<std::mutex> guard(lock_);
    entry_locked(sa).noedns_until = until;
  }

  bool noedns(const kel_sockaddr_t *sa, kel_stdtime_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = info_.find(addr(sa));
    return it != info_.end() && it->second.noedns_until > now;
  }

  // One comment line per server, then one per lame zone.
  void dump(FILE *fp, kel_stdtime_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &[k, i] : info_) {
      std::fprintf(fp, "; %s srtt %u", format(fromkey(k)).c_str(), i.srtt);
      if (i.backoff != 0) std::fprintf(fp, " unanswered %u", i.backoff);
      if (i.noedns_until > now) std::fprintf(fp, " no edns");
      std::fprintf(fp, "\n");
    }
    for (const auto &[k, l] : lame_) {
      if (l.until <= now) continue;
      std::fprintf(fp, "; %s lame for %s (%u s)\n", format(l.server).c_str(),
                   k.substr(l.server.length + 1).c_str(), unsigned(l.until - now));
    }
  }

 private:
  struct Info {
    unsigned int srtt = 0;  // microseconds; 0: never answered
    unsigned int rttvar = 0;
    unsigned int backoff = 0;  // queries unanswered in a row
    kel_stdtime_t noedns_until = 0;
    std::uint64_t used = 0;  // clock_ when last touched
  };
  struct Lame {
    kel_sockaddr_t server{};
    kel_stdtime_t until = 0;
    std::uint64_t used = 0;
  };

  // A server's address as the key of its entry: kept inline, because
  // every query looks its server up several times and a string of the
  // address's bytes would be allocated each time (sockaddr_in does not fit
  // a short string).  Servers are IPv4 or IPv6 addresses; anything longer
  // is cut, which at worst shares an entry.
  struct Addr {
    std::uint8_t length = 0;
    unsigned char bytes[sizeof(sockaddr_in6)] = {};
    bool operator==(const Addr &o) const {
      return length == o.length && std::memcmp(bytes, o.bytes, length) == 0;
    }
  };
  struct AddrHash {
    std::size_t operator()(const Addr &a) const {
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char *>(a.bytes), a.length));
    }
  };

  Info &entry_locked(const kel_sockaddr_t *sa) {
    const Addr k = addr(sa);
    auto [it, fresh] = info_.try_emplace(k);
    it->second.used = ++clock_;
    if (!fresh) return it->second;
    make_room_locked();
    return info_[k];  // still there: it is the newest
  }

  // Over the limit: the eighth of the entries touched longest ago go, so
  // the cost of a round is spread over many inserts.
  void make_room_locked() {
    if (maxsize_ == 0) return;
    std::size_t max = std::max<std::size_t>(maxsize_ / kEntryBytes, 8);
    std::size_t n = info_.size() + lame_.size();
    if (n <= max) return;
    std::vector<std::uint64_t> stamps;
    stamps.reserve(n);
    for (const auto &e : info_) stamps.push_back(e.second.used);
    for (const auto &e : lame_) stamps.push_back(e.second.used);
    std::size_t drop = n - max + max / 8;
    if (drop >= n) drop = n - 1;
    std::nth_element(stamps.begin(), stamps.begin() + static_cast<long>(drop - 1), stamps.end());
    std::uint64_t cut = stamps[drop - 1];
    std::erase_if(info_, [cut](const auto &e) { return e.second.used <= cut; });
    std::erase_if(lame_, [cut](const auto &e) { return e.second.used <= cut; });
  }

  static kel_sockaddr_t fromkey(const Addr &k) {
    kel_sockaddr_t sa{};
    std::size_t n = std::min<std::size_t>(k.length, sizeof(sa.type));
    std::memcpy(&sa.type, k.bytes, n);
    sa.length = static_cast<unsigned int>(n);
    return sa;
  }
  static std::string format(const kel_sockaddr_t &sa) {
    char buf[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&sa, buf, sizeof(buf));
    return buf;
  }

  unsigned int timeout_locked(const kel_sockaddr_t *sa) {
    auto it = info_.find(addr(sa));
    std::uint64_t t = kFirstTimeout;
    unsigned int backoff = 0;
    if (it != info_.end()) {
      if (it->second.srtt != 0) t = std::uint64_t(it->second.srtt) + 4ull * it->second.rttvar;
      backoff = it->second.backoff;
    }
    t = std::max<std::uint64_t>(t, kMinTimeout) << backoff;
    return static_cast<unsigned int>(std::min<std::uint64_t>(t, kMaxTimeout));
  }

  static Addr addr(const kel_sockaddr_t *sa) {
    Addr a;
    a.length = static_cast<std::uint8_t>(std::min<std::size_t>(sa->length, sizeof(a.bytes)));
    std::memcpy(a.bytes, &sa->type, a.length);
    return a;
  }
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
    auto it = info_.find(addr(sa));
    if (it == info_.end()) return 50000u;
    // Unknown servers get a small random-free start: asked before slow
    // ones, after those known to be fast.
    std::uint64_t t = it->second.srtt == 0 ? 50000u : it->second.srtt;
    if (it->second.backoff != 0) t = std::max<std::uint64_t>(t, 100000u) << it->second.backoff;
    return static_cast<unsigned int>(std::min<std::uint64_t>(t, 10000000u));
  }

  std::mutex lock_;
  std::atomic<bool> anylame_{false};
  std::size_t maxsize_ = 0;
  std::uint64_t clock_ = 0;
  std::unordered_map<Addr, Info, AddrHash> info_;
  std::unordered_map<std::string, Lame> lame_;
};
