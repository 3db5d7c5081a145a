/*
 * Generates UDP load against an echo server on loopback, and supplies a plain recvmmsg/sendmmsg
 * server to compare with. run_load starts client threads that share one start and end time; each
 * keeps a window of requests in flight per socket by sending one new request for each answer, and
 * counts only answers read after the start. plain_start binds all its sockets to one port and
 * gives each a thread, which echoes until plain_stop sets the shared flag and joins it.
 */
#include "load.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The most datagrams moved by one system call, on the client and the server side alike.
constexpr unsigned int BATCH = 32;
constexpr unsigned int PAYLOAD = 40;  // about a small DNS query
// Bounds the requests of one client thread, not of the whole run, as each thread keeps its own
// `sent`.
constexpr unsigned long long REQUEST_CAP = 200ULL * 1000 * 1000;

sockaddr_in loopback(in_port_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

// Ends the whole process, also when called from a client thread. Call it straight after the
// failing call, while errno still holds the cause.
void die(const char *what) {
  std::perror(what);
  std::exit(2);
}

struct ClientStats {
  unsigned long long measured = 0;
};

void client_main(in_port_t port, unsigned int nsock, unsigned int window,
                 Clock::time_point start, Clock::time_point end, ClientStats *out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<int> fds;
  sockaddr_in to = loopback(port);
  unsigned char payload[PAYLOAD];
  std::memset(payload, 0x5a, sizeof(payload));
  unsigned long long sent = 0;
  for (unsigned int i = 0; i < nsock; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    // Asks for 1 MiB so that bursts of answers are not dropped. The kernel may grant less, and the
    // run goes on either way.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // A connected socket can send without an address per message. Its own source port also lets
    // the kernel spread the clients' sockets over the server's SO_REUSEPORT sockets.
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) die("connect");
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index rather than the descriptor, because both fds and last are looked up by it.
    ev.data.u32 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::vector<Clock::time_point> last(nsock, Clock::now());
  mmsghdr msgs[BATCH];
  iovec iovs[BATCH];
  unsigned char rbuf[BATCH][512];
  // Sends up to n copies of the one payload; n must not exceed BATCH. The headers are rebuilt on
  // each call because receiving uses the same msgs and iovs.
  auto fill = [&](int fd, unsigned int n) {
    for (unsigned int k = 0; k < n; k++) {
      std::memset(&msgs[k], 0, sizeof(msgs[k]));
      iovs[k].iov_base = payload;
      iovs[k].iov_len = sizeof(payload);
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    unsigned int done = 0;
    while (done < n) {
      int r = sendmmsg(fd, msgs + done, n - done, 0);
      if (r <= 0) break;  // full or refused: the refill timer makes up
      done += static_cast<unsigned int>(r);
    }
    sent += done;
  };
  for (int fd : fds) {
    // A window of 40 goes out as 32 and then 8.
    for (unsigned int left = window; left > 0;) {
      unsigned int n = left < BATCH ? left : BATCH;
      fill(fd, n);
      left -= n;
    }
  }
  unsigned long long measured = 0;
  epoll_event events[64];
  for (;;) {
    auto now = Clock::now();
    if (now >= end || sent >= REQUEST_CAP) break;
    // The 10 ms limit keeps the end test and the top-up below running when no answer arrives.
    int n = epoll_wait(ep, events, 64, 10);
    now = Clock::now();
    // Traffic before `start` flows normally but is not counted, which leaves the warm-up out of
    // the rate.
    bool counting = now >= start;
    for (int i = 0; i < n; i++) {
      unsigned int idx = events[i].data.u32;
      int fd = fds[idx];
      for (unsigned int k = 0; k < BATCH; k++) {
        std::memset(&msgs[k], 0, sizeof(msgs[k]));
        iovs[k].iov_base = rbuf[k];
        iovs[k].iov_len = sizeof(rbuf[k]);
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      // Takes at most 32. Epoll is level-triggered here, so a socket with more queued is reported
      // again on the next round.
      int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      if (counting) measured += static_cast<unsigned long long>(got);
      last[idx] = now;
      fill(fd, static_cast<unsigned int>(got));
    }
    // A socket whose requests were all lost would stall: top it up.
    for (unsigned int i = 0; i < nsock; i++) {
      if (now - last[i] > std::chrono::milliseconds(50)) {
        // At most one batch, and the reset of last makes the next top-up wait another 50 ms.
        fill(fds[i], window < BATCH ? window : BATCH);
        last[i] = now;
      }
    }
  }
  for (int fd : fds) close(fd);
  close(ep);
  out->measured = measured;
}

}  // namespace

LoadResult run_load(in_port_t port, unsigned int clients, unsigned int sockets,
                    unsigned int window, double seconds) {
  auto begin = Clock::now();
  // 300 ms of warm-up lets the threads open their sockets and fill their windows first.
  auto start = begin + std::chrono::milliseconds(300);
  auto end = start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  // Full size from the start, so the &stats[c] given to the threads stays valid. Each thread
  // writes its own entry, and it is read only after the join.
  std::vector<ClientStats> stats(clients);
  std::vector<std::thread> threads;
  for (unsigned int c = 0; c < clients; c++)
    threads.emplace_back(client_main, port, sockets, window, start, end, &stats[c]);
  for (auto &t : threads) t.join();
  LoadResult r;
  // The counted interval without the warm-up, to match what the clients counted.
  r.seconds = seconds;
  for (auto &s : stats) r.answers += s.measured;
  return r;
}

struct PlainEcho {
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  std::vector<std::thread> threads;
};

namespace {

void plain_worker(PlainEcho *p, int fd) {
  mmsghdr msgs[BATCH];
  iovec iovs[BATCH];
  // Large enough for an address of either family.
  sockaddr_in6 names[BATCH];
  unsigned char bufs[BATCH][4096];
  while (!p->stop.load(std::memory_order_relaxed)) {
    for (unsigned int k = 0; k < BATCH; k++) {
      std::memset(&msgs[k], 0, sizeof(msgs[k]));
      iovs[k].iov_base = bufs[k];
      iovs[k].iov_len = sizeof(bufs[k]);
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &names[k];
      msgs[k].msg_hdr.msg_namelen = sizeof(names[k]);
    }
    // Blocks for the first (with a receive time-out to see `stop`), then
    // takes whatever else is queued.
    int n = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
    // A receive time-out ends here too and leads back to the test of stop.
    if (n <= 0) continue;
    // Cuts each buffer from 4096 to the length received, so a 40-byte request gets 40 bytes back.
    // msg_name still holds the sender, so the same headers serve for the reply.
    for (int k = 0; k < n; k++) iovs[k].iov_len = msgs[k].msg_len;
    int done = 0;
    while (done < n) {
      int r = sendmmsg(fd, msgs + done, static_cast<unsigned int>(n - done), 0);
      if (r <= 0) break;
      done += r;
    }
  }
}

}  // namespace

PlainEcho *plain_start(in_port_t *port, unsigned int workers) {
  auto *p = new PlainEcho;
  for (unsigned int w = 0; w < workers; w++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    // 100000 microseconds: an idle worker looks at stop about ten times a second, which bounds the
    // wait in plain_stop.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sin = loopback(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) die("bind");
    // Only the first socket can see 0; the port it was given is written back and the others join
    // it.
    if (*port == 0) {
      socklen_t len = sizeof(sin);
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
      *port = ntohs(sin.sin_port);
    }
    p->fds.push_back(fd);
  }
  // Threads start once all sockets are bound, so a failed bind comes before any traffic is served.
  for (int fd : p->fds) p->threads.emplace_back(plain_worker, p, fd);
  return p;
}

// The joins come before the closes and the delete because workers use both their descriptor and p
// until they return.
void plain_stop(PlainEcho *p) {
  p->stop = true;
  for (auto &t : p->threads) t.join();
  for (int fd : p->fds) close(fd);
  delete p;
}
