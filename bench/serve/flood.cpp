// kel-dnsflood: a light UDP load generator for the serving bench.  Each
// thread keeps its sockets' windows of queries in flight, reads answers
// with recvmmsg and tops the windows up with one sendmmsg per socket and
// wake-up, so that it costs far less CPU per query than the server it
// loads.  It prints its figures in the lines the bench already reads:
//
//   kel-dnsflood -s ADDR -p PORT -d FILE [-l SECONDS] [-T THREADS]
//                [-c SOCKETS] [-q OUTSTANDING] [-t TIMEOUT]
//
// -c and -q are totals over all threads (as for dnsperf); a query not
// answered within TIMEOUT seconds (default 1) is counted lost and its slot
// reused.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flood_queries.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned int kBatch = 64;  // datagrams per recvmmsg / sendmmsg
constexpr std::size_t kAnswerMax = 4096;

struct Options {
  std::string server = "127.0.0.1";
  unsigned int port = 53;
  std::string file;
  double seconds = 10;
  unsigned int threads = 1;
  unsigned int sockets = 1;
  unsigned int outstanding = 100;
  double timeout = 1;
};

// Latencies in buckets of 1/16 of a power of two of nanoseconds (within
// about 6 %), for the percentiles.
constexpr std::size_t kBuckets = 61 * 16;

std::size_t latency_bucket(std::uint64_t ns) {
  if (ns < 16) return ns;
  unsigned int w = static_cast<unsigned int>(std::bit_width(ns));
  return (w - 4) * 16 + ((ns >> (w - 5)) & 15);
}

double bucket_seconds(std::size_t b) {
  if (b < 16) return static_cast<double>(b) * 1e-9;
  unsigned int w = static_cast<unsigned int>(b / 16 + 4);
  return std::ldexp(static_cast<double>(16 + b % 16), static_cast<int>(w) - 5) * 1e-9;
}

struct Totals {
  unsigned long long sent = 0;
  unsigned long long answered = 0;          // all answers, the drain's too
  unsigned long long answered_in_time = 0;  // before the end of sending
  unsigned long long lost = 0;
  double latency_sum = 0, latency_sq = 0;  // seconds
  double latency_min = 1e9, latency_max = 0;
  std::array<unsigned long long, 16> rcodes{};
  std::array<unsigned long long, kBuckets> latencies{};

  // The latency that `share` of the answers did not exceed (to a bucket).
  double percentile(double share) const {
    auto want = static_cast<unsigned long long>(std::ceil(share * static_cast<double>(answered)));
    unsigned long long seen = 0;
    for (std::size_t b = 0; b < kBuckets; b++) {
      seen += latencies[b];
      if (seen >= want && seen > 0) return bucket_seconds(b);
    }
    return 0;
  }

  void add(const Totals &o) {
    sent += o.sent;
    answered += o.answered;
    answered_in_time += o.answered_in_time;
    lost += o.lost;
    latency_sum += o.latency_sum;
    latency_sq += o.latency_sq;
    latency_min = std::min(latency_min, o.latency_min);
    latency_max = std::max(latency_max, o.latency_max);
    for (std::size_t i = 0; i < rcodes.size(); i++) rcodes[i] += o.rcodes[i];
    for (std::size_t i = 0; i < kBuckets; i++) latencies[i] += o.latencies[i];
  }
};

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "kel-dnsflood: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// One connected socket and its window.  A query's id holds its slot in
// the low bits, so an answer finds its slot without a search; the high
// bits change at each use, so a late answer to a slot's earlier query is
// not taken for the current one.
class Flow {
 public:
  Flow(const sockaddr_storage &to, socklen_t tolen, unsigned int window) : slots_(window) {
    while ((1u << slot_bits_) < window) slot_bits_++;
    fd_ = socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&to), tolen) != 0) die("connect");
    free_.reserve(window);
    for (unsigned int i = window; i-- > 0;) free_.push_back(static_cast<std::uint16_t>(i));
  }
  Flow(const Flow &) = delete;
  Flow &operator=(const Flow &) = delete;
  ~Flow() { close(fd_); }

  int fd() const { return fd_; }
  bool idle() const { return free_.size() == slots_.size(); }

  // Fills every free slot with the next queries, in batches.
  void top_up(const std::vector<WireQuery> &queries, std::size_t &next, Totals &t) {
    while (!free_.empty()) {
      unsigned int n = std::min<std::size_t>(free_.size(), kBatch);
      // Each message is its own id, then the query's shared bytes after it.
      std::array<mmsghdr, kBatch> msgs{};
      std::array<std::array<iovec, 2>, kBatch> parts{};
      std::array<std::array<std::uint8_t, 2>, kBatch> ids{};
      std::array<std::uint16_t, kBatch> taken{};
      for (unsigned int k = 0; k < n; k++) {
        std::uint16_t slot = free_[free_.size() - 1 - k];
        Slot &s = slots_[slot];
        s.generation++;
        s.id = static_cast<std::uint16_t>((s.generation << slot_bits_) | slot);
        s.query = &queries[next];
        next = next + 1 == queries.size() ? 0 : next + 1;
        taken[k] = slot;
        ids[k] = {static_cast<std::uint8_t>(s.id >> 8), static_cast<std::uint8_t>(s.id)};
        const auto &bytes = s.query->bytes;
        parts[k][0] = {ids[k].data(), 2};
        parts[k][1] = {const_cast<std::uint8_t *>(bytes.data()) + 2, bytes.size() - 2};
        msgs[k].msg_hdr.msg_iov = parts[k].data();
        msgs[k].msg_hdr.msg_iovlen = 2;
      }
      int r = sendmmsg(fd_, msgs.data(), n, 0);
      if (r <= 0) return;  // buffer full or refused: the next pass tries again
      auto now = Clock::now();
      for (int k = 0; k < r; k++) {
        Slot &s = slots_[taken[static_cast<unsigned int>(k)]];
        s.busy = true;
        s.sent = now;
      }
      free_.resize(free_.size() - static_cast<unsigned int>(r));
      t.sent += static_cast<unsigned int>(r);
      if (static_cast<unsigned int>(r) < n) return;
    }
  }

  // Reads what has arrived; returns false when nothing was there.
  bool drain(Totals &t, bool in_time) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    static thread_local std::array<std::array<std::uint8_t, kAnswerMax>, kBatch> bufs;
    for (unsigned int k = 0; k < kBatch; k++) {
      iovs[k] = {bufs[k].data(), bufs[k].size()};
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (r <= 0) return false;
    auto now = Clock::now();
    for (int k = 0; k < r; k++) {
      const auto &b = bufs[static_cast<unsigned int>(k)];
      if (msgs[static_cast<unsigned int>(k)].msg_len < 12 || !(b[2] & 0x80)) continue;
      std::uint16_t id = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      std::uint16_t slot = id & ((1u << slot_bits_) - 1);
      if (slot >= slots_.size()) continue;
      Slot &s = slots_[slot];
      if (!s.busy || s.id != id) continue;  // late, or not ours
      s.busy = false;
      free_.push_back(slot);
      auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.sent);
      double latency = std::chrono::duration<double>(waited).count();
      t.latencies[latency_bucket(static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())))]++;
      t.answered++;
      if (in_time) t.answered_in_time++;
      t.latency_sum += latency;
      t.latency_sq += latency * latency;
      t.latency_min = std::min(t.latency_min, latency);
      t.latency_max = std::max(t.latency_max, latency);
      t.rcodes[b[3] & 0x0f]++;
    }
    return true;
  }

  // Frees the slots whose queries have waited longer than `timeout`.
  void expire(Clock::time_point now, Clock::duration timeout, Totals &t) {
    for (std::size_t i = 0; i < slots_.size(); i++) {
      Slot &s = slots_[i];
      if (s.busy && now - s.sent > timeout) {
        s.busy = false;
        free_.push_back(static_cast<std::uint16_t>(i));
        t.lost++;
      }
    }
  }

  // Counts what is still out as lost (at the end).
  void give_up(Totals &t) {
    for (auto &s : slots_)
      if (s.busy) t.lost++;
  }

 private:
  struct Slot {
    std::uint16_t id = 0;
    std::uint16_t generation = 0;
    bool busy = false;
    Clock::time_point sent{};
    const WireQuery *query = nullptr;
  };
  int fd_ = -1;
  unsigned int slot_bits_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint16_t> free_;  // slot numbers, taken from the back
};

void run_thread(const Options &o, const sockaddr_storage &to, socklen_t tolen,
                const std::vector<WireQuery> &queries, unsigned int nsock,
                unsigned int window, std::size_t first, Clock::time_point end,
                Totals &out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<std::unique_ptr<Flow>> flows;
  for (unsigned int i = 0; i < nsock; i++) {
    flows.push_back(std::make_unique<Flow>(to, tolen, window));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, flows.back()->fd(), &ev) != 0) die("epoll_ctl");
  }
  auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  Totals t;
  std::size_t next = first;
  for (auto &f : flows) f->top_up(queries, next, t);
  auto next_expiry = Clock::now() + timeout / 4;
  std::array<epoll_event, 64> events;
  for (;;) {
    auto now = Clock::now();
    bool sending = now < end;
    if (!sending && (std::all_of(flows.begin(), flows.end(), [](auto &f) { return f->idle(); }) ||
                     now > end + timeout))
      break;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; i++) {
      Flow &f = *flows[events[static_cast<unsigned int>(i)].data.u32];
      while (f.drain(t, sending)) {
      }
      if (sending) f.top_up(queries, next, t);
    }
    now = Clock::now();
    if (sending && now >= next_expiry) {
      for (auto &f : flows) {
        f->expire(now, timeout, t);
        f->top_up(queries, next, t);
      }
      next_expiry = now + timeout / 4;
    }
  }
  for (auto &f : flows) f->give_up(t);
  close(ep);
  out = t;
}

bool parse_args(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string a = argv[i];
    const char *v = argv[i + 1];
    char *end = nullptr;
    errno = 0;
    if (a == "-s") {
      o.server = v;
      continue;
    }
    if (a == "-d") {
      o.file = v;
      continue;
    }
    double x = std::strtod(v, &end);
    if (errno != 0 || end == v || *end != '\0' || !(x > 0)) return false;
    if (a == "-l") o.seconds = x;
    else if (a == "-t") o.timeout = x;
    else if (x != std::floor(x) || x > 65535) return false;
    else if (a == "-p") o.port = static_cast<unsigned int>(x);
    else if (a == "-T") o.threads = static_cast<unsigned int>(x);
    else if (a == "-c") o.sockets = static_cast<unsigned int>(x);
    else if (a == "-q") o.outstanding = static_cast<unsigned int>(x);
    else return false;
  }
  return !o.file.empty();
}

const char *rcode_name(std::size_t rc) {
  static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                      "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                      "NXRRSET", "NOTAUTH", "NOTZONE"};
  return rc < std::size(names) ? names[rc] : "other";
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kel-dnsflood -s ADDR -p PORT -d FILE [-l SECONDS] [-T THREADS] "
                 "[-c SOCKETS] [-q OUTSTANDING] [-t TIMEOUT]\n");
    return 2;
  }
  std::string error;
  auto queries = read_queries(o.file, error);
  if (queries.empty()) {
    std::fprintf(stderr, "kel-dnsflood: %s\n", error.c_str());
    return 2;
  }
  sockaddr_storage to{};
  socklen_t tolen = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
  if (inet_pton(AF_INET, o.server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(o.port));
    tolen = sizeof(*v4);
  } else if (inet_pton(AF_INET6, o.server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(o.port));
    tolen = sizeof(*v6);
  } else {
    std::fprintf(stderr, "kel-dnsflood: bad address %s\n", o.server.c_str());
    return 2;
  }
  o.threads = std::max(1u, o.threads);
  o.sockets = std::max(o.sockets, o.threads);
  // Ids carry the slot in their low bits: keep a few bits for the rest.
  unsigned int window = std::clamp(o.outstanding / o.sockets, 1u, 4096u);

  std::printf("[Status] Sending queries to %s port %u: %u threads, %u sockets, %u in flight each\n",
              o.server.c_str(), o.port, o.threads, o.sockets, window);
  std::fflush(stdout);
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Totals> totals(o.threads);
  std::vector<std::thread> threads;
  for (unsigned int i = 0; i < o.threads; i++) {
    unsigned int nsock = o.sockets / o.threads + (i < o.sockets % o.threads ? 1 : 0);
    std::size_t first = queries.size() * i / o.threads;
    threads.emplace_back(run_thread, std::cref(o), std::cref(to), tolen, std::cref(queries), nsock,
                         window, first, end, std::ref(totals[i]));
  }
  for (auto &th : threads) th.join();
  Totals t;
  for (const auto &x : totals) t.add(x);

  double n = static_cast<double>(t.answered);
  double avg = n > 0 ? t.latency_sum / n : 0;
  double sd = n > 1 ? std::sqrt(std::max(0.0, (t.latency_sq - n * avg * avg) / (n - 1))) : 0;
  std::printf("\nStatistics:\n\n");
  std::printf("  Queries sent:         %llu\n", t.sent);
  std::printf("  Queries completed:    %llu\n", t.answered);
  std::printf("  Queries lost:         %llu\n", t.lost);
  std::printf("  Response codes:      ");
  for (std::size_t rc = 0; rc < t.rcodes.size(); rc++)
    if (t.rcodes[rc])
      std::printf(" %s %llu (%.2f%%)", rcode_name(rc), t.rcodes[rc], 100.0 * t.rcodes[rc] / n);
  std::printf("\n  Run time (s):         %.6f\n", o.seconds);
  std::printf("  Queries per second:   %.6f\n", t.answered_in_time / o.seconds);
  std::printf("\n  Average Latency (s):  %.6f (min %.6f, max %.6f)\n", avg,
              n > 0 ? t.latency_min : 0, t.latency_max);
  std::printf("  Latency StdDev (s):   %.6f\n", sd);
  std::printf("  Latency p50 (s):      %.6f\n", t.percentile(0.50));
  std::printf("  Latency p99 (s):      %.6f\n", t.percentile(0.99));
  return 0;
}
