// Shared by the dispatch, TCP message and request tests: managers on two
// workers, a mailbox the task handlers report into, and plain BSD sockets
// for the far end, so the peer is not the code under test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

namespace disptest {

using namespace std::chrono_literals;

// What a handler saw, copied out of its event.
struct Report {
  kel_eventtype_t type = 0;
  kel_result_t result = 0;
  std::string data;
  kel_sockaddr_t address{};
  int tag = 0;
};

// Handlers fill the mailbox from worker threads while the test body waits in its own, so `q` is
// touched only with `m` held. Reports come out in the order they went in.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Report> q;

  void put(Report r) {
    std::lock_guard<std::mutex> l(m);
    q.push_back(std::move(r));
    // Notifying with the lock still held matters for a mailbox on the stack, as in tcpconnect():
    // the taker needs `m` to return, so it cannot destroy `cv` while this call is still using it.
    cv.notify_all();
  }
  bool take(Report *r, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock<std::mutex> l(m);
    // The predicate is tested before sleeping too, so a report that was put before take() began is
    // found at once. On a timeout `*r` is left as it was.
    if (!cv.wait_for(l, wait, [this] { return !q.empty(); })) return false;
    *r = std::move(q.front());
    q.pop_front();
    return true;
  }
  // True when nothing more arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = 300ms) {
    std::unique_lock<std::mutex> l(m);
    // wait_for() returns the predicate's value, so a report already queued gives false
    // immediately. Take the expected reports first; nothing is removed here.
    return !cv.wait_for(l, wait, [this] { return !q.empty(); });
  }
};

inline kel_sockaddr_t loopback4(in_port_t port = 0) {
  kel_sockaddr_t sa;
  struct in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  kel_sockaddr_fromin(&sa, &a, port);
  return sa;
}

inline std::string fmt(const kel_sockaddr_t &sa) {
  char buf[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, buf, sizeof(buf));
  return buf;
}

// A plain socket of the far end.
struct Raw {
  int fd = -1;
  ~Raw() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 lets the destructor run after an explicit close() without closing the same
    // number twice, which the process may have reused by then.
    fd = -1;
  }
  // UDP bound to 127.0.0.1 (port 0: any).
  kel_sockaddr_t udp(in_port_t port = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    kel_sockaddr_t sa = loopback4(port);
    EXPECT_EQ(::bind(fd, &sa.type.sa, sa.length), 0);
    // getsockname() writes the bound address over `sa`, so a request for port 0 returns the port
    // the kernel picked. `sa.length` keeps the value used for bind(), as the family does not
    // change.
    socklen_t len = sizeof(sa.type);
    ::getsockname(fd, &sa.type.sa, &len);
    return sa;
  }
  kel_sockaddr_t tcplisten() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    kel_sockaddr_t sa = loopback4();
    EXPECT_EQ(::bind(fd, &sa.type.sa, sa.length), 0);
    // From here the kernel completes handshakes by itself and queues them, so a client may connect
    // before accept() is called.
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof(sa.type);
    ::getsockname(fd, &sa.type.sa, &len);
    return sa;
  }
  // Waits up to 5 s for a connection.
  int accept() {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    int c = ::accept(fd, nullptr, nullptr);
    // Without Nagle's algorithm, small writes by the test go out at once instead of waiting for
    // earlier data to be acknowledged.
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The descriptor belongs to the caller, since the destructor closes just `fd`.
    return c;
  }
  void sendto(const std::string &data, const kel_sockaddr_t &to) {
    // A failed ASSERT_EQ leaves only this function; the calling test carries on.
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, &to.type.sa, to.length),
              static_cast<ssize_t>(data.size()));
  }
  // One datagram within `ms`, or false.
  bool recvfrom(std::string *data, kel_sockaddr_t *from, int ms = 5000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    char buf[65536];
    kel_sockaddr_t sa{};
    socklen_t len = sizeof(sa.type);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, &sa.type.sa, &len);
    // Zero is not an error here: an empty datagram succeeds with empty `data`, whereas readn()
    // takes 0 as end of stream.
    if (n < 0) return false;
    sa.length = len;
    data->assign(buf, static_cast<std::size_t>(n));
    if (from != nullptr) *from = sa;
    return true;
  }
};

// Reads exactly n bytes from a stream (5 s at most).
inline bool readn(int fd, std::string *out, std::size_t n) {
  out->clear();
  while (out->size() < n) {
    // Each poll() gets a fresh 5 s, so a peer that sends in pieces can stretch the whole call
    // beyond that.
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[4096];
    // The cap leaves bytes past `n` in the socket for the next call. For n = 5000 the first read
    // asks for 4096 bytes and, if it gets them, the next for 904.
    ssize_t r = ::read(fd, buf, std::min(sizeof(buf), n - out->size()));
    if (r <= 0) return false;
    out->append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

// Prepends the two-octet, high-byte-first length that DNS messages carry over TCP: a 300-byte body
// gets 0x01 0x2c. Two octets can express at most 65535.
inline std::string frame(const std::string &body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xff));
  return f + body;
}

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
    ASSERT_EQ(kel__task_create(tm, 0, &task), KEL_R_SUCCESS);
  }
  void TearDown() override {
    // The task goes before the manager it was created from, and the memory context goes last
    // because all the managers were created from it.
    if (task != nullptr) kel__task_detach(&task);
    kel_socketmgr_destroy(&sm);
    kel__taskmgr_destroy(&tm);
    kel__timermgr_destroy(&timermgr);
    kel_mem_destroy(&mctx);
  }

  static void connected(kel_task_t *, kel_event_t *ev) {
    auto *box = static_cast<Mailbox *>(ev->ev_arg);
    Report r;
    r.type = ev->ev_type;
    r.result = static_cast<kel_socket_connev_t *>(ev)->result;
    // The type and result are copied out above because the event cannot be read after this.
    kel_event_free(&ev);
    // This comes last: once the report is in, tcpconnect() may return and its mailbox is gone.
    box->put(r);
  }

  // A kel TCP socket connected to `to`, and the far end's descriptor.
  kel_socket_t *tcpconnect(Raw &listener, const kel_sockaddr_t &to, int *peer) {
    // The caller takes over both ends, as TearDown() releases neither. `*peer` is -1 if no
    // connection arrived in time.
    kel_socket_t *s = nullptr;
    EXPECT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_tcp, &s), KEL_R_SUCCESS);
    Mailbox box;
    // The outcome arrives later through connected() on `task`, which leaves this thread free to
    // accept the far end before it waits on the mailbox.
    EXPECT_EQ(kel_socket_connect(s, &to, task, connected, &box), KEL_R_SUCCESS);
    *peer = listener.accept();
    Report r;
    EXPECT_TRUE(box.take(&r));
    EXPECT_EQ(r.result, KEL_R_SUCCESS);
    return s;
  }

  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_task_t *task = nullptr;
};

}  // namespace disptest
