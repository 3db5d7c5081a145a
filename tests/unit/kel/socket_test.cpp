/*
 * Drives the socket library over real loopback and Unix sockets and checks the completion events
 * its requests produce. A request names a task; on completion collect runs on that task, copies
 * the event into a Got, puts the copy into an Inbox for the waiting test thread and frees the
 * event. Echo servers use echo_recv instead, which arms the same event again. The Sockets fixture
 * supplies the managers and two tasks, and plain system sockets often play the other side, so that
 * the checks see what really crossed the system.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <algorithm>
#include <atomic>
#include <vector>
#include <thread>

#include <libxml/xmlwriter.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/stats.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/time.h>

namespace {

using namespace std::chrono_literals;

// What a handler saw, copied out of the event.
struct Got {
  kel_eventtype_t type = 0;
  kel_result_t result = 0;
  std::string data;
  kel_sockaddr_t address{};
  std::uint32_t attributes = 0;
  kel_in6_pktinfo_t pktinfo{};
  kel_time_t timestamp{};
  // Set by a completed accept. Whoever takes the report owns the reference and must detach it, or
  // the socket manager's destroy keeps waiting for that socket.
  kel_socket_t *newsocket = nullptr;
  // The label of the request's Sink, which tells apart reports that share one inbox.
  std::string tag;
};

// Carries reports from the workers to the test thread; the mutex guards the queue. take gives up
// after a time limit, so an event that fails to come ends a test instead of hanging it.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Got> q;

  void put(Got g) {
    std::lock_guard<std::mutex> l(m);
    q.push_back(std::move(g));
    cv.notify_all();
  }
  // The condition is looked at before the first wait, so a report put earlier is found at once.
  // When the time runs out, *g is left as it was.
  bool take(Got *g, std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, wait, [this] { return !q.empty(); })) return false;
    *g = std::move(q.front());
    q.pop_front();
    return true;
  }
  // Shows the queue as it is now. To prove that no event comes, a test has to pause before it
  // asks.
  std::size_t size() {
    std::lock_guard<std::mutex> l(m);
    return q.size();
  }
};

// Handler argument: where to report, and a label.
struct Sink {
  // Borrowed: the inbox, and the Sink itself, must stay alive until each request that names them
  // has completed, because the handler reads them on a worker.
  Inbox *inbox;
  std::string tag;
};

// Picks the structure to cast to by the event's type; whatever is neither an accept nor a connect
// is read as a socket event. ev_arg must point to a Sink. The copy is needed because the event is
// freed or used again as soon as the handler is done.
Got copy(kel_event_t *ev) {
  Got g;
  g.type = ev->ev_type;
  auto *sink = static_cast<Sink *>(ev->ev_arg);
  g.tag = sink->tag;
  if (ev->ev_type == KEL_SOCKEVENT_NEWCONN) {
    auto *nc = reinterpret_cast<kel_socket_newconnev_t *>(ev);
    g.result = nc->result;
    g.newsocket = nc->newsocket;
    g.address = nc->address;
  } else if (ev->ev_type == KEL_SOCKEVENT_CONNECT) {
    g.result = reinterpret_cast<kel_socket_connev_t *>(ev)->result;
  } else {
    auto *se = reinterpret_cast<kel_socketevent_t *>(ev);
    g.result = se->result;
    g.address = se->address;
    g.attributes = se->attributes;
    g.pktinfo = se->pktinfo;
    g.timestamp = se->timestamp;
    if (ev->ev_type == KEL_SOCKEVENT_RECVDONE) {
      // A vectored receive brings its buffers in the event's list and they are joined in order.
      // Any other receive has a region, of which only the first n bytes arrived.
      if (!kel_bufferlist_empty(&se->bufferlist)) {
        for (kel_buffer_t *b = kel_bufferlist_head(&se->bufferlist); b != nullptr;
             b = kel_bufferlist_next(b))
          g.data.append(static_cast<char *>(b->base), kel_buffer_usedlength(b));
      } else {
        g.data.assign(reinterpret_cast<char *>(se->region.base), se->n);
      }
    }
  }
  return g;
}

// The report goes out before the free, so the test thread may already be running again while the
// event still exists.
void collect(kel_task_t *, kel_event_t *ev) {
  auto *sink = static_cast<Sink *>(ev->ev_arg);
  sink->inbox->put(copy(ev));
  kel_event_free(&ev);
}

// Port 0 makes the system choose a free port at bind; the number is then read back with
// getsockname.
kel_sockaddr_t loopback(int pf, in_port_t port = 0) {
  kel_sockaddr_t sa;
  if (pf == PF_INET) {
    struct in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    kel_sockaddr_fromin(&sa, &a, port);
  } else {
    kel_sockaddr_fromin6(&sa, &in6addr_loopback, port);
  }
  return sa;
}

// A plain datagram socket bound on loopback, and its address.
int peer_socket(int pf, kel_sockaddr_t *bound) {
  int fd = socket(pf == PF_INET ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
  *bound = loopback(pf);
  // The address is bound with port 0, so it is asked for again afterwards to learn the port. The
  // caller closes the descriptor.
  EXPECT_EQ(bind(fd, &bound->type.sa, bound->length), 0);
  socklen_t len = sizeof(bound->type);
  getsockname(fd, &bound->type.sa, &len);
  bound->length = len;
  return fd;
}

std::string fmt(const kel_sockaddr_t &sa) {
  char buf[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, buf, sizeof(buf));
  return buf;
}

// Gives each test a task manager with two workers, a socket manager and two tasks, so that two
// requests can complete side by side.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_task_create(tm, 0, &t1), KEL_R_SUCCESS);
    ASSERT_EQ(kel_task_create(tm, 0, &t2), KEL_R_SUCCESS);
  }
  void TearDown() override {
    kel_task_detach(&t1);
    kel_task_detach(&t2);
    // Waits until the sockets have closed, which needs the workers, so the task manager goes after
    // it. A socket that a test forgot to detach makes it hang here.
    kel_socketmgr_destroy(&sm);
    kel_taskmgr_destroy(&tm);
    kel_mem_destroy(&mctx);
  }

  // Returns a UDP socket bound to loopback on a port of the system's choice, stored in bound if
  // the caller wants it. The caller detaches the socket.
  kel_socket_t *udp(int pf, unsigned int options = 0, kel_sockaddr_t *bound = nullptr) {
    kel_socket_t *s = nullptr;
    EXPECT_EQ(kel_socket_create(sm, pf, kel_sockettype_udp, &s), KEL_R_SUCCESS);
    kel_sockaddr_t addr = loopback(pf);
    EXPECT_EQ(kel_socket_bind(s, &addr, options), KEL_R_SUCCESS);
    if (bound != nullptr) {
      EXPECT_EQ(kel_socket_getsockname(s, bound), KEL_R_SUCCESS);
    }
    return s;
  }

  // Asks for one receive that reports to sink. collect frees the event on completion; a refused
  // request has no completion, so the event is freed here. buf and sink must live until the report
  // is taken. Inside the fixture this name hides the system's recv, which the tests therefore call
  // as ::recv.
  kel_result_t recv(kel_socket_t *s, kel_task_t *task, Sink *sink, unsigned char *buf,
                    unsigned int len, unsigned int minimum = 1) {
    kel_socketevent_t *ev =
        kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_RECVDONE, collect, sink);
    kel_region_t r{buf, len};
    kel_result_t res = kel_socket_recv2(s, &r, minimum, task, ev, 0);
    if (res != KEL_R_SUCCESS) {
      kel_event_t *e = ev;
      kel_event_free(&e);
    }
    return res;
  }

  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_task_t *t1 = nullptr;
  kel_task_t *t2 = nullptr;
};

// A server that echoes every datagram from the address it arrived on, on
// its task's worker, re-arming the same caller-owned event.
struct Echo : Sink {
  // Once the server has started, this object is shared with the worker. The test may let it go
  // only after stop_echo has seen the last receive end.
  kel_socket_t *sock = nullptr;
  unsigned char buf[512];
  kel_socketevent_t *ev = nullptr;
  kel_socketevent_t *sendev = nullptr;
  // Atomic because the worker counts and the test thread reads.
  std::atomic<int> immediate_failures{0};
};

// Answers a datagram and then asks for the next with the same event and buffer. A receive that did
// not succeed, such as a cancelled one, is reported but not asked for again, and that ends the
// server.
void echo_recv(kel_task_t *task, kel_event_t *event) {
  // ev_arg was stored as a Sink pointer, the type copy() expects, so the way back to Echo goes
  // through Sink.
  auto *e = static_cast<Echo *>(static_cast<Sink *>(event->ev_arg));
  auto *se = reinterpret_cast<kel_socketevent_t *>(event);
  // Reported last: once the test has the report it may free the event.
  Got got = copy(event);
  if (se->result == KEL_R_SUCCESS) {
    kel_region_t out{se->region.base, se->n};
    kel_sockaddr_t peer = se->address;
    // Names the address the query was sent to as the source of the answer. Without the attribute
    // no source is named.
    const kel_in6_pktinfo_t *pi =
        (se->attributes & KEL_SOCKEVENTATTR_PKTINFO) ? &se->pktinfo : nullptr;
    // An immediate send that succeeds posts no event, so the one sendev serves answer after
    // answer. The bytes are no longer needed on return either, so the buffer can go straight into
    // the next receive.
    kel_result_t r = kel_socket_sendto2(e->sock, &out, task, &peer, pi, e->sendev,
                                        KEL_SOCKFLAG_IMMEDIATE | KEL_SOCKFLAG_NORETRY);
    if (r != KEL_R_SUCCESS) e->immediate_failures++;
    kel_region_t in{e->buf, sizeof(e->buf)};
    // From here another completion may fill the event again, which is why the report was copied
    // out and the answer sent before this.
    EXPECT_EQ(kel_socket_recv2(e->sock, &in, 1, task, e->ev, 0), KEL_R_SUCCESS);
  }
  e->inbox->put(std::move(got));
}

// Starts an echo server on `sock`, serving on `task` with `action`.
void start_echo(kel_mem_t *mctx, Echo *echo, kel_socket_t *sock, Inbox *served,
                kel_task_t *task, kel_taskaction_t action = echo_recv) {
  echo->inbox = served;
  echo->tag = "server";
  echo->sock = sock;
  echo->ev = kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_RECVDONE, action,
                                    static_cast<Sink *>(echo));
  // Has no action and no argument, since the answers report through the return value of the send
  // and not through an event.
  echo->sendev = kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, nullptr, nullptr);
  kel_region_t in{echo->buf, sizeof(echo->buf)};
  ASSERT_EQ(kel_socket_recv2(sock, &in, 1, task, echo->ev, 0), KEL_R_SUCCESS);
}

// Cancels the echo server's receive, sees it end, and frees its events.
void stop_echo(Echo *echo, kel_task_t *task) {
  // The inbox must be empty at this point: the next report taken is expected to be the cancelled
  // receive, and a query left in it would be taken instead.
  kel_socket_cancel(echo->sock, task, KEL_SOCKCANCEL_RECV);
  Got last;
  ASSERT_TRUE(echo->inbox->take(&last));
  EXPECT_EQ(last.result, KEL_R_CANCELED);
  // The cancelled report is the last thing echo_recv does, so both events are the test's again and
  // can be freed.
  kel_event_t *e = echo->ev;
  kel_event_free(&e);
  e = echo->sendev;
  kel_event_free(&e);
}

class UdpEcho : public Sockets, public ::testing::WithParamInterface<int> {};

TEST_P(UdpEcho, RoundTripCarriesDestinationAddress) {
  int pf = GetParam();
  if (pf == PF_INET6 && kel_net_probeipv6() != KEL_R_SUCCESS) GTEST_SKIP() << "no IPv6";
  kel_sockaddr_t saddr, caddr;
  // Only the server asks for packet information, since its reports are the ones checked for the
  // destination address.
  kel_socket_t *server = udp(pf, KEL_SOCKET_PKTINFO, &saddr);
  kel_socket_t *client = udp(pf, 0, &caddr);
  Inbox served, answers;
  Echo echo;
  start_echo(mctx, &echo, server, &served, t1);

  Sink csink{&answers, "client"};
  for (int i = 0; i < 20; i++) {
    unsigned char rbuf[512];
    // The receive is waiting before the query goes out, so its answer completes it as soon as it
    // comes.
    ASSERT_EQ(recv(client, t2, &csink, rbuf, sizeof(rbuf)), KEL_R_SUCCESS);
    std::string msg = "query " + std::to_string(i);
    kel_region_t r{reinterpret_cast<unsigned char *>(msg.data()),
                   static_cast<unsigned int>(msg.size())};
    kel_socketevent_t *sev =
        kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &csink);
    // Every other send may not wait: it goes out at once, its event after.
    unsigned int flags = i % 2 == 0 ? 0u : static_cast<unsigned int>(KEL_SOCKFLAG_NORETRY);
    ASSERT_EQ(kel_socket_sendto2(client, &r, t2, &saddr, nullptr, sev, flags), KEL_R_SUCCESS);
    Got sent, got, seen;
    ASSERT_TRUE(answers.take(&sent));  // send-done first or the answer: sort them
    ASSERT_TRUE(answers.take(&got));
    if (sent.type != KEL_SOCKEVENT_SENDDONE) std::swap(sent, got);
    EXPECT_EQ(sent.type, KEL_SOCKEVENT_SENDDONE);
    EXPECT_EQ(sent.result, KEL_R_SUCCESS);
    // An event that follows the send carries where it went.
    EXPECT_TRUE(kel_sockaddr_equal(&sent.address, &saddr)) << fmt(sent.address);
    EXPECT_EQ(got.type, KEL_SOCKEVENT_RECVDONE);
    EXPECT_EQ(got.result, KEL_R_SUCCESS);
    EXPECT_EQ(got.data, msg);
    EXPECT_TRUE(kel_sockaddr_equal(&got.address, &saddr)) << fmt(got.address);

    // The server's own view of the same exchange: it must have seen the query come from the
    // client's address.
    ASSERT_TRUE(served.take(&seen));
    EXPECT_EQ(seen.data, msg);
    EXPECT_TRUE(kel_sockaddr_equal(&seen.address, &caddr)) << fmt(seen.address);
    ASSERT_TRUE(seen.attributes & KEL_SOCKEVENTATTR_PKTINFO);
    EXPECT_FALSE(seen.attributes & KEL_SOCKEVENTATTR_MULTICAST);
    kel_sockaddr_t dest;
    // Packet information holds an IPv6 address for both families, so an IPv4 destination appears
    // in its mapped form.
    kel_sockaddr_fromin6(&dest, &seen.pktinfo.ipi6_addr, 0);
    if (pf == PF_INET) {
      EXPECT_EQ(fmt(dest), "::ffff:127.0.0.1#0");
    } else {
      EXPECT_EQ(fmt(dest), "::1#0");
    }
    // Index 0 stands for no interface, and the datagram did arrive on one.
    EXPECT_NE(seen.pktinfo.ipi6_ifindex, 0u);
  }
  // A burst: the server reads ahead and answers in batches.
  const int BURST = 16;
  std::vector<std::string> want, got;
  // A buffer for each receive, because all 16 can be outstanding at once.
  std::vector<std::vector<unsigned char>> rbufs(BURST, std::vector<unsigned char>(512));
  std::vector<std::string> msgs;
  // The texts are complete before the first send points into one, and they stay in place until the
  // send events have been taken.
  for (int i = 0; i < BURST; i++) msgs.push_back("burst " + std::to_string(i));
  for (int i = 0; i < BURST; i++) {
    ASSERT_EQ(recv(client, t2, &csink, rbufs[i].data(), 512), KEL_R_SUCCESS);
    kel_region_t r{reinterpret_cast<unsigned char *>(msgs[i].data()),
                   static_cast<unsigned int>(msgs[i].size())};
    kel_socketevent_t *sev =
        kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &csink);
    ASSERT_EQ(kel_socket_sendto2(client, &r, t2, &saddr, nullptr, sev, 0), KEL_R_SUCCESS);
    want.push_back(msgs[i]);
  }
  // Each of the 16 exchanges gives a send event and a receive event, in no fixed order. All 32 are
  // taken and only the receives are kept.
  for (int i = 0; i < 2 * BURST; i++) {
    Got g;
    ASSERT_TRUE(answers.take(&g));
    if (g.type != KEL_SOCKEVENT_RECVDONE) continue;
    EXPECT_TRUE(kel_sockaddr_equal(&g.address, &saddr)) << fmt(g.address);
    got.push_back(g.data);
  }
  // Takes the server's report for each query of the burst, so that stop_echo finds the cancelled
  // receive next.
  for (int i = 0; i < BURST; i++) {
    Got seen;
    ASSERT_TRUE(served.take(&seen));
  }
  // Sorted on both sides: the point is that each answer came exactly once, not in which order.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(echo.immediate_failures.load(), 0);
  stop_echo(&echo, t1);
  kel_socket_detach(&server);
  kel_socket_detach(&client);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpEcho, ::testing::Values(PF_INET, PF_INET6),
                         [](const auto &info) { return info.param == PF_INET ? "v4" : "v6"; });

// A shared UDP address is shared among our own sockets only: whoever else
// holds it first, sharing offered or not, keeps it to itself.
TEST_F(Sockets, SharedAddressIsSharedOnlyAmongOurOwnSockets) {
  // A socket of another program on loopback, optionally offering the port.
  auto foreign = [](in_port_t port, bool reuseport) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuseport) {
      EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)), 0);
    }
    kel_sockaddr_t sa = loopback(PF_INET, port);
    // The lambda returns the descriptor, or -1 once the system has refused the bind. The tests use
    // the refusal as a result and not as an error.
    int rc = ::bind(fd, &sa.type.sa, sa.length);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto ours = [&](const kel_sockaddr_t &sa, kel_socket_t **s) {
    // *s is set even if the bind that follows is refused, so the caller has a socket to detach in
    // either case.
    EXPECT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_udp, s), KEL_R_SUCCESS);
    return kel_socket_bind(*s, &sa, KEL_SOCKET_REUSEPORT);
  };
  for (bool reuseport : {false, true}) {
    SCOPED_TRACE(reuseport ? "foreign socket offers the port" : "foreign socket alone");
    int fd = foreign(0, reuseport);
    ASSERT_GE(fd, 0);
    kel_sockaddr_t held;
    socklen_t len = sizeof(held.type);
    ASSERT_EQ(getsockname(fd, &held.type.sa, &len), 0);
    // The complete address of the foreign socket, with the port the system gave it, is what ours
    // tries to join.
    held.length = len;
    kel_socket_t *s = nullptr;
    // Refused in both rounds: an offer to share the port from the other side must not be enough to
    // let our socket in.
    EXPECT_EQ(ours(held, &s), KEL_R_ADDRINUSE);
    kel_socket_detach(&s);
    ::close(fd);
  }
  // Ours first: the next of ours joins it, a plain foreign bind is refused.
  kel_sockaddr_t addr;
  kel_socket_t *first = udp(PF_INET, KEL_SOCKET_REUSEPORT, &addr);
  kel_socket_t *second = nullptr;
  EXPECT_EQ(ours(addr, &second), KEL_R_SUCCESS);
  // A refused bind gives -1 and has closed its descriptor already, so nothing is left over.
  EXPECT_LT(foreign(kel_sockaddr_getport(&addr), false), 0);
  // Our wildcard on a port lets a specific address of ours join it.
  kel_sockaddr_t any;
  kel_sockaddr_anyofpf(&any, PF_INET);
  kel_sockaddr_setport(&any, kel_sockaddr_getport(&addr));
  // Both sockets leave the port first, so that the wildcard is the first to hold it and the
  // specific address is the one that joins.
  kel_socket_detach(&second);
  kel_socket_detach(&first);
  kel_socket_t *wild = nullptr, *specific = nullptr;
  ASSERT_EQ(ours(any, &wild), KEL_R_SUCCESS);
  EXPECT_EQ(ours(addr, &specific), KEL_R_SUCCESS);
  kel_socket_detach(&specific);
  kel_socket_detach(&wild);
}

// Sockets sharing one address: the system hashes each sender to one of
// them.  Datagrams queued on a sibling that nobody reads are answered by
// the worker of the one that is served, from the shared address; a
// sibling that closes leaves the group without disturbing the rest.
TEST_F(Sockets, SharedAddressSiblingQueueIsServedByAnIdleWorker) {
  kel_sockaddr_t saddr;
  kel_socket_t *served_sock = udp(PF_INET, KEL_SOCKET_REUSEPORT | KEL_SOCKET_PKTINFO, &saddr);
  // Bound to the shared address, but no receive is asked of it in this test, so datagrams that the
  // system gives to it depend on the other socket's worker.
  kel_socket_t *sibling = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_udp, &sibling), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_bind(sibling, &saddr, KEL_SOCKET_REUSEPORT | KEL_SOCKET_PKTINFO),
            KEL_R_SUCCESS);
  Inbox served;
  Echo echo;
  start_echo(mctx, &echo, served_sock, &served, t1);

  // Each query from a sender of its own, so that the hash spreads them.
  auto exchange = [&](int n, const std::string &prefix) {
    // Sends n queries from n sockets, reads each answer on the socket that asked and returns how
    // many came. Each sender is closed after its turn.
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
      kel_sockaddr_t caddr;
      int fd = peer_socket(PF_INET, &caddr);
      // A missing answer costs five seconds and lowers the count instead of hanging the test.
      struct timeval tv {5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string msg = prefix + std::to_string(i);
      EXPECT_EQ(sendto(fd, msg.data(), msg.size(), 0, &saddr.type.sa, saddr.length),
                static_cast<ssize_t>(msg.size()));
      fds.push_back(fd);
    }
    int answered = 0;
    for (int i = 0; i < n; i++) {
      char buf[64];
      kel_sockaddr_t from;
      socklen_t len = sizeof(from.type);
      ssize_t got = recvfrom(fds[i], buf, sizeof(buf), 0, &from.type.sa, &len);
      from.length = len;
      if (got > 0) {
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), prefix + std::to_string(i));
        // The answer has to name the shared address as its source, whichever of the sockets the
        // query was queued on.
        EXPECT_TRUE(kel_sockaddr_equal(&from, &saddr)) << fmt(from);
        answered++;
      }
      close(fds[i]);
    }
    // One report for each answered query, taken here so that the inbox is empty when stop_echo
    // looks into it.
    for (int i = 0; i < answered; i++) {
      Got seen;
      EXPECT_TRUE(served.take(&seen));
    }
    return answered;
  };
  EXPECT_EQ(exchange(32, "shared "), 32);
  // From now on the group has one member, and all eight new queries have to reach it.
  kel_socket_detach(&sibling);
  EXPECT_EQ(exchange(8, "alone "), 8);
  EXPECT_EQ(echo.immediate_failures.load(), 0);
  stop_echo(&echo, t1);
  kel_socket_detach(&served_sock);
}

// A wildcard listener answers from the address each request was sent to
// only because the reply names it as its source.
TEST_F(Sockets, WildcardListenerRepliesFromTheRequestedAddress) {
  struct Case {
    int pf;
    const char *dest;
  };
  const Case cases[] = {{PF_INET, "127.0.0.2"}, {PF_INET, "127.0.0.1"}, {PF_INET6, "::1"}};
  for (const auto &c : cases) {
    if (c.pf == PF_INET6 && kel_net_probeipv6() != KEL_R_SUCCESS) continue;
    SCOPED_TRACE(c.dest);
    kel_socket_t *server = nullptr;
    ASSERT_EQ(kel_socket_create(sm, c.pf, kel_sockettype_udp, &server), KEL_R_SUCCESS);
    // Keeps an IPv6 wildcard to IPv6 traffic. The call is made for both families and comes before
    // the bind, where the setting has to be in place.
    kel_socket_ipv6only(server, true);
    kel_sockaddr_t any;
    kel_sockaddr_anyofpf(&any, c.pf);
    ASSERT_EQ(kel_socket_bind(server, &any, KEL_SOCKET_PKTINFO), KEL_R_SUCCESS);
    // any keeps the wildcard address but now has the port the system chose, which the queries
    // below need.
    ASSERT_EQ(kel_socket_getsockname(server, &any), KEL_R_SUCCESS);
    Inbox served;
    Echo echo;
    start_echo(mctx, &echo, server, &served, t1);

    int family = c.pf == PF_INET ? AF_INET : AF_INET6;
    int fd = socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    kel_sockaddr_t to;
    if (c.pf == PF_INET) {
      struct in_addr a;
      inet_pton(AF_INET, c.dest, &a);
      kel_sockaddr_fromin(&to, &a, kel_sockaddr_getport(&any));
    } else {
      struct in6_addr a;
      inet_pton(AF_INET6, c.dest, &a);
      kel_sockaddr_fromin6(&to, &a, kel_sockaddr_getport(&any));
    }
    ASSERT_EQ(sendto(fd, "where", 5, 0, &to.type.sa, to.length), 5);
    kel_sockaddr_t from;
    std::memset(&from, 0, sizeof(from));
    socklen_t len = sizeof(from.type);
    char buf[16];
    ASSERT_EQ(recvfrom(fd, buf, sizeof(buf), 0, &from.type.sa, &len), 5);
    from.length = len;
    // Compares address and port: the answer must come from exactly where the query was sent.
    EXPECT_TRUE(kel_sockaddr_equal(&from, &to)) << fmt(from);
    Got seen;
    ASSERT_TRUE(served.take(&seen));
    EXPECT_TRUE(seen.attributes & KEL_SOCKEVENTATTR_PKTINFO);
    close(fd);
    stop_echo(&echo, t1);
    kel_socket_detach(&server);
  }
}

// A socket bound to one address knows every datagram's destination from
// its bind: it reports the same packet information as a wildcard socket
// gets from the system for that destination, and none where it was not
// asked for (IPv4 without KEL_SOCKET_PKTINFO).
TEST_F(Sockets, OneAddressSocketReportsTheDestinationAsTheSystemDoes) {
  struct Case {
    int pf;
    unsigned int options;
    bool reports;
  };
  const Case cases[] = {{PF_INET, KEL_SOCKET_PKTINFO, true},
                        {PF_INET, 0, false},
                        {PF_INET6, 0, true},
                        {PF_INET6, KEL_SOCKET_PKTINFO, true}};
  for (const auto &c : cases) {
    if (c.pf == PF_INET6 && kel_net_probeipv6() != KEL_R_SUCCESS) continue;
    SCOPED_TRACE(std::to_string(c.pf) + " options " + std::to_string(c.options));
    kel_sockaddr_t onebound, anybound;
    kel_socket_t *one = udp(c.pf, c.options, &onebound);
    kel_socket_t *any = nullptr;
    ASSERT_EQ(kel_socket_create(sm, c.pf, kel_sockettype_udp, &any), KEL_R_SUCCESS);
    kel_socket_ipv6only(any, true);
    kel_sockaddr_anyofpf(&anybound, c.pf);
    ASSERT_EQ(kel_socket_bind(any, &anybound, KEL_SOCKET_PKTINFO), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socket_getsockname(any, &anybound), KEL_R_SUCCESS);
    // The wildcard address is no destination to test with, so its port is joined to the loopback
    // address. Both sockets then see the same destination address.
    kel_sockaddr_t anyloop = loopback(c.pf, kel_sockaddr_getport(&anybound));

    kel_sockaddr_t from;
    int fd = peer_socket(c.pf, &from);
    Inbox inbox;
    Sink sink{&inbox, "r"};
    unsigned char buf[64];
    Got got[2];
    const kel_sockaddr_t *to[2] = {&onebound, &anyloop};
    kel_socket_t *socks[2] = {one, any};
    // Round 0 goes to the socket with one address, round 1 to the wildcard. Both datagrams come
    // from the same peer, so any difference in the reports comes from how the receiving socket was
    // bound.
    for (int k = 0; k < 2; k++) {
      ASSERT_EQ(sendto(fd, "dest", 4, 0, &to[k]->type.sa, to[k]->length), 4);
      ASSERT_EQ(recv(socks[k], t1, &sink, buf, sizeof(buf)), KEL_R_SUCCESS);
      ASSERT_TRUE(inbox.take(&got[k]));
      ASSERT_EQ(got[k].result, KEL_R_SUCCESS);
      EXPECT_EQ(got[k].data, "dest");
      EXPECT_TRUE(kel_sockaddr_equal(&got[k].address, &from)) << fmt(got[k].address);
    }
    // Checked first, because the wildcard's report is the measure for the other one.
    ASSERT_TRUE(got[1].attributes & KEL_SOCKEVENTATTR_PKTINFO);
    EXPECT_EQ((got[0].attributes & KEL_SOCKEVENTATTR_PKTINFO) != 0, c.reports);
    EXPECT_FALSE(got[0].attributes & KEL_SOCKEVENTATTR_MULTICAST);
    if (c.reports) {
      // Compares the 16 bytes of the IPv6 address; the interface must agree as well.
      EXPECT_EQ(std::memcmp(&got[0].pktinfo.ipi6_addr, &got[1].pktinfo.ipi6_addr, 16), 0);
      EXPECT_EQ(got[0].pktinfo.ipi6_ifindex, got[1].pktinfo.ipi6_ifindex);
    }
    close(fd);
    kel_socket_detach(&one);
    kel_socket_detach(&any);
  }
}

// A socket bound to one address sends from it, with no control data, when
// a send names that source; a send that names another source still leaves
// from that one.
TEST_F(Sockets, OneAddressSocketSendsFromTheSourceASendNames) {
  struct Case {
    const char *source;  // nullptr: none named
    const char *seen;
  };
  const Case cases[] = {{nullptr, "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"},
                        {"127.0.0.2", "127.0.0.2"}};
  kel_sockaddr_t bound;
  kel_socket_t *s = udp(PF_INET, KEL_SOCKET_PKTINFO, &bound);
  kel_sockaddr_t peer;
  int fd = peer_socket(PF_INET, &peer);
  struct timeval tv {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Inbox inbox;
  Sink sink{&inbox, "s"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source != nullptr ? c.source : "none");
    kel_in6_pktinfo_t pi{};
    if (c.source != nullptr) {
      pi.ipi6_addr.s6_addr[10] = pi.ipi6_addr.s6_addr[11] = 0xff;
      ASSERT_EQ(inet_pton(AF_INET, c.source, pi.ipi6_addr.s6_addr + 12), 1);
    }
    char msg[] = "src";
    kel_region_t r{reinterpret_cast<unsigned char *>(msg), 3};
    kel_socketevent_t *sev =
        kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &sink);
    ASSERT_EQ(kel_socket_sendto2(s, &r, t1, &peer, c.source != nullptr ? &pi : nullptr, sev, 0),
              KEL_R_SUCCESS);
    Got done;
    // msg and the packet information live for one round only, so the completion is taken before
    // the round can end.
    ASSERT_TRUE(inbox.take(&done));
    EXPECT_EQ(done.result, KEL_R_SUCCESS);
    struct sockaddr_in from {};
    socklen_t len = sizeof(from);
    char buf[8];
    ASSERT_EQ(recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len), 3);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.seen);
    // Naming another source address changes the address alone; the port stays the one the socket
    // is bound to.
    EXPECT_EQ(ntohs(from.sin_port), kel_sockaddr_getport(&bound));
  }
  close(fd);
  kel_socket_detach(&s);
}

// Two receives from different tasks wait on one socket. Cancelling for t1 has to end the first and
// leave the second able to complete normally.
TEST_F(Sockets, CancelAffectsOnlyThatTaskAndCompletesOnce) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  Inbox inbox;
  Sink a{&inbox, "a"}, b{&inbox, "b"};
  unsigned char ba[64], bb[64];
  ASSERT_EQ(recv(s, t1, &a, ba, sizeof(ba)), KEL_R_SUCCESS);
  ASSERT_EQ(recv(s, t2, &b, bb, sizeof(bb)), KEL_R_SUCCESS);
  kel_socket_cancel(s, t1, KEL_SOCKCANCEL_RECV);
  kel_socket_cancel(s, t1, KEL_SOCKCANCEL_ALL);  // nothing left of t1's: no event
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.tag, "a");
  EXPECT_EQ(g.result, KEL_R_CANCELED);
  // That no further event comes can only be seen by waiting; the pause gives a stray one time to
  // arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.size(), 0u);

  // t2's receive is still there and gets the datagram.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sendto(fd, "ping", 4, 0, &saddr.type.sa, saddr.length), 4);
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.tag, "b");
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  EXPECT_EQ(g.data, "ping");
  close(fd);
  kel_socket_detach(&s);
}

// Two receives are waiting when three datagrams come. Receives are served in the order they were
// asked for, one datagram each, so a gets the first and b the second.
TEST_F(Sockets, EachDatagramCompletesOneOfSeveralReceives) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  Inbox inbox;
  Sink a{&inbox, "a"}, b{&inbox, "b"};
  unsigned char ba[64], bb[64];
  ASSERT_EQ(recv(s, t1, &a, ba, sizeof(ba)), KEL_R_SUCCESS);
  ASSERT_EQ(recv(s, t2, &b, bb, sizeof(bb)), KEL_R_SUCCESS);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(fd, "one", 3, 0, &saddr.type.sa, saddr.length), 3);
  ASSERT_EQ(sendto(fd, "two", 3, 0, &saddr.type.sa, saddr.length), 3);
  ASSERT_EQ(sendto(fd, "three", 5, 0, &saddr.type.sa, saddr.length), 5);
  Got g1, g2;
  ASSERT_TRUE(inbox.take(&g1));
  ASSERT_TRUE(inbox.take(&g2));
  // The reports come from two tasks and may reach the inbox in either order, so the tag decides
  // which is which.
  if (g1.tag != "a") std::swap(g1, g2);
  EXPECT_EQ(g1.tag, "a");
  EXPECT_EQ(g1.data, "one");
  EXPECT_EQ(g2.tag, "b");
  EXPECT_EQ(g2.data, "two");
  // The third waits for the next receive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.size(), 0u);
  // No new datagram is sent for this receive: it must be given the third one, kept since the
  // burst.
  ASSERT_EQ(recv(s, t1, &a, ba, sizeof(ba)), KEL_R_SUCCESS);
  ASSERT_TRUE(inbox.take(&g1));
  EXPECT_EQ(g1.data, "three");
  close(fd);
  kel_socket_detach(&s);
}

// A burst read ahead of the requests comes out whole, in order, with its
// sources and destinations, and with truncation marked.
TEST_F(Sockets, BurstsKeepOrderAndDetails) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, KEL_SOCKET_PKTINFO, &saddr);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  kel_sockaddr_t from = loopback(PF_INET);
  ASSERT_EQ(bind(fd, &from.type.sa, from.length), 0);
  socklen_t len = sizeof(from.type);
  getsockname(fd, &from.type.sa, &len);
  from.length = len;
  int rcvbuf = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof(rcvbuf));
  const int N = 100;
  for (int i = 0; i < N; i++) {
    // Number 50 has 300 bytes for a 64-byte buffer: exactly 64 come out and the rest is lost,
    // while its neighbours stay whole. That shows the cut does not run over into the next
    // datagram.
    std::string msg = i == 50 ? std::string(300, 'L') : "datagram " + std::to_string(i);
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, &saddr.type.sa, saddr.length),
              static_cast<ssize_t>(msg.size()));
  }
  Inbox inbox;
  Sink sink{&inbox, "r"};
  unsigned char buf[64];
  for (int i = 0; i < N; i++) {
    // The tasks take turns, but only one receive is outstanding at a time, so the reports keep the
    // order of the datagrams and one buffer is enough.
    ASSERT_EQ(recv(s, i % 2 ? t1 : t2, &sink, buf, sizeof(buf)), KEL_R_SUCCESS);
    Got g;
    ASSERT_TRUE(inbox.take(&g));
    ASSERT_EQ(g.result, KEL_R_SUCCESS);
    if (i == 50) {
      EXPECT_EQ(g.data, std::string(64, 'L'));
      EXPECT_TRUE(g.attributes & KEL_SOCKEVENTATTR_TRUNC);
    } else {
      EXPECT_EQ(g.data, "datagram " + std::to_string(i));
      EXPECT_FALSE(g.attributes & KEL_SOCKEVENTATTR_TRUNC);
    }
    EXPECT_TRUE(kel_sockaddr_equal(&g.address, &from)) << i;
    EXPECT_TRUE(g.attributes & KEL_SOCKEVENTATTR_PKTINFO) << i;
  }
  close(fd);
  kel_socket_detach(&s);
}

// Read-ahead slots are reused from receive to receive, and a thread reads
// sockets of both families into them: bursts on an IPv4 and an IPv6
// socket in turn, each longer than one read, keep every datagram's whole
// source address and its destination (a slot still holding the lengths
// the system wrote for the other family would cut the address or the
// control data).
TEST_F(Sockets, BurstsOnBothFamiliesInTurnKeepTheirDetails) {
  struct Side {
    kel_socket_t *s = nullptr;
    kel_sockaddr_t bound{}, from{};
    int fd = -1;
  } side[2];
  const int pfs[2] = {PF_INET, PF_INET6};
  for (int k = 0; k < 2; k++) {
    // Each side has a library socket to receive on and a plain socket to send from, both on
    // loopback in the same family.
    side[k].s = udp(pfs[k], KEL_SOCKET_PKTINFO, &side[k].bound);
    side[k].fd = socket(pfs[k] == PF_INET ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(side[k].fd, 0);
    side[k].from = loopback(pfs[k]);
    ASSERT_EQ(bind(side[k].fd, &side[k].from.type.sa, side[k].from.length), 0);
    socklen_t len = sizeof(side[k].from.type);
    getsockname(side[k].fd, &side[k].from.type.sa, &len);
    side[k].from.length = len;
  }
  Inbox inbox;
  Sink sink{&inbox, "r"};
  unsigned char buf[64];
  const int N = 40;  // more than one read takes
  for (int round = 0; round < 6; round++) {
    // Even rounds use IPv4 and odd ones IPv6, so after the first round each burst follows one of
    // the other family.
    Side &x = side[round % 2];
    for (int i = 0; i < N; i++) {
      // The text names the round and the number, so a datagram left from another round would be
      // noticed.
      std::string msg = "r" + std::to_string(round) + " d" + std::to_string(i);
      ASSERT_EQ(sendto(x.fd, msg.data(), msg.size(), 0, &x.bound.type.sa, x.bound.length),
                static_cast<ssize_t>(msg.size()));
    }
    for (int i = 0; i < N; i++) {
      ASSERT_EQ(recv(x.s, i % 2 ? t1 : t2, &sink, buf, sizeof(buf)), KEL_R_SUCCESS);
      Got g;
      ASSERT_TRUE(inbox.take(&g));
      ASSERT_EQ(g.result, KEL_R_SUCCESS);
      EXPECT_EQ(g.data, "r" + std::to_string(round) + " d" + std::to_string(i));
      // Checked apart from the address itself: the IPv4 form is shorter than the IPv6 one, so a
      // length left over from the other family shows here directly.
      EXPECT_EQ(g.address.length, x.from.length) << round << " " << i;
      EXPECT_TRUE(kel_sockaddr_equal(&g.address, &x.from)) << round << " " << i;
      ASSERT_TRUE(g.attributes & KEL_SOCKEVENTATTR_PKTINFO) << round << " " << i;
      const unsigned char *a = g.pktinfo.ipi6_addr.s6_addr;
      if (x.from.type.sa.sa_family == AF_INET) {
        EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&g.pktinfo.ipi6_addr));
        // In a mapped address bytes 12 to 15 hold the IPv4 address, so byte 12 is the 127 of
        // 127.0.0.1.
        EXPECT_EQ(a[12], 127);
      } else {
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&g.pktinfo.ipi6_addr));
      }
    }
  }
  for (Side &x : side) {
    close(x.fd);
    kel_socket_detach(&x.s);
  }
}

// Receives waiting together share one read; a datagram dropped for its
// size in the middle of it shifts the rest to the right requests.
TEST_F(Sockets, WaitingReceivesShareOneRead) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  kel_socketmgr_maxudp(sm, 100);
  Inbox inbox;
  Sink a{&inbox, "a"}, b{&inbox, "b"}, c{&inbox, "c"};
  unsigned char ba[64], bb[64], bc[64];
  // All three receives belong to t1, so their reports come in the order of the requests and need
  // no sorting.
  ASSERT_EQ(recv(s, t1, &a, ba, sizeof(ba)), KEL_R_SUCCESS);
  ASSERT_EQ(recv(s, t1, &b, bb, sizeof(bb)), KEL_R_SUCCESS);
  ASSERT_EQ(recv(s, t1, &c, bc, sizeof(bc)), KEL_R_SUCCESS);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::string big(200, 'B'), m1 = "first", m2 = "second", m3 = "third", m4 = "fourth";
  // The 200-byte datagram goes first and is over the limit of 100. It must not use up a receive: a
  // still gets the first small one, b the second and c the third.
  std::string *msgs[] = {&big, &m1, &m2, &m3, &m4};
  struct mmsghdr mm[5];
  struct iovec iov[5];
  std::memset(mm, 0, sizeof(mm));
  for (int i = 0; i < 5; i++) {
    iov[i].iov_base = msgs[i]->data();
    iov[i].iov_len = msgs[i]->size();
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_name = &saddr.type.sa;
    mm[i].msg_hdr.msg_namelen = saddr.length;
  }
  // One call hands over all five, so that they are likely to be waiting together when the socket
  // is read.
  ASSERT_EQ(sendmmsg(fd, mm, 5, 0), 5);
  Got g1, g2, g3;
  ASSERT_TRUE(inbox.take(&g1));
  ASSERT_TRUE(inbox.take(&g2));
  ASSERT_TRUE(inbox.take(&g3));
  EXPECT_EQ(g1.tag + "=" + g1.data, "a=first");
  EXPECT_EQ(g2.tag + "=" + g2.data, "b=second");
  EXPECT_EQ(g3.tag + "=" + g3.data, "c=third");
  // The fourth small datagram had no receive left and must have been kept for this one.
  ASSERT_EQ(recv(s, t1, &a, ba, sizeof(ba)), KEL_R_SUCCESS);
  ASSERT_TRUE(inbox.take(&g1));
  EXPECT_EQ(g1.data, "fourth");
  close(fd);
  kel_socket_detach(&s);
}

// A no-retry send from a task, its socket let go in the same event: the
// datagram still leaves, and the socket then closes.
struct SendAndDrop {
  // The job takes over the test's reference: the handler detaches this socket, and the test does
  // not touch it again.
  kel_socket_t *sock;
  kel_sockaddr_t to;
  kel_socketevent_t *ev;
  // Starts as a failure, so a handler that did not run cannot pass for a successful send.
  kel_result_t result = KEL_R_UNEXPECTED;
  Inbox *inbox;
};

// Runs on the socket's task. ev_arg is read before the event is freed, since the event cannot be
// used afterwards.
void send_and_drop(kel_task_t *task, kel_event_t *event) {
  auto *job = static_cast<SendAndDrop *>(event->ev_arg);
  kel_event_free(&event);
  unsigned char msg[] = "last words";
  kel_region_t r{msg, 10};
  job->result = kel_socket_sendto2(job->sock, &r, task, &job->to, nullptr, job->ev,
                                   KEL_SOCKFLAG_IMMEDIATE | KEL_SOCKFLAG_NORETRY);
  msg[0] = 'X';  // the caller's buffer is its own again at once
  kel_socket_detach(&job->sock);
  // An empty report that only wakes the test. The result was stored before it, and the inbox's
  // mutex makes that store visible to the thread that takes the report.
  job->inbox->put(Got{});
}

TEST_F(Sockets, NoRetrySendOutlivesTheCallersReference) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  kel_sockaddr_t peer;
  int fd = peer_socket(PF_INET, &peer);
  // A burst makes the socket a busy one, whose no-retry sends are batched.
  for (int i = 0; i < 3; i++) ASSERT_EQ(sendto(fd, "x", 1, 0, &saddr.type.sa, saddr.length), 1);
  Inbox inbox;
  {
    Sink rs{&inbox, "r"};
    unsigned char b[8];
    // Takes one of the three datagrams. rs and b end with this block, so the completion is awaited
    // inside it.
    ASSERT_EQ(recv(s, t1, &rs, b, sizeof(b)), KEL_R_SUCCESS);
    Got first;
    ASSERT_TRUE(inbox.take(&first));
    ASSERT_EQ(first.data, "x");
  }
  SendAndDrop job{s, peer, kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE,
                                                   nullptr, nullptr),
                  KEL_R_UNEXPECTED, &inbox};
  // A plain event that carries the job to t1, so that send_and_drop runs as one of that task's own
  // events.
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, KEL_EVENTTYPE(0x7465, 1), send_and_drop,
                                       &job, sizeof(kel_event_t));
  kel_task_send(t1, &ev);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(job.result, KEL_R_SUCCESS);
  char got[32];
  ASSERT_EQ(::recv(fd, got, sizeof(got), 0), 10);
  EXPECT_EQ(std::string(got, 10), "last words");
  // The immediate send posted no event, so this one still belongs to the test.
  kel_event_t *e = job.ev;
  kel_event_free(&e);
  close(fd);
  // TearDown's destroy returns only once the socket has closed.
}

// The echo server, watching when its answers reach the peer: while it
// holds the last datagram of a burst, it waits (up to a bound) for the
// answers to the earlier ones to arrive there.
struct BurstEcho : Echo {
  // These are plain ints because the worker alone uses them while the burst is served. The test
  // reads arrived_first after it has taken the last report, and the inbox's mutex orders the two.
  int peerfd = -1;
  int burst = 0;
  int handled = 0;
  int arrived_first = 0;  // answers the peer had while the last one was held
};

void burst_echo_recv(kel_task_t *task, kel_event_t *event) {
  // The pointer was stored as a Sink, so the cast goes down the bases one at a time.
  auto *e = static_cast<BurstEcho *>(static_cast<Echo *>(static_cast<Sink *>(event->ev_arg)));
  // True once, for the last datagram of the burst. The cancelled receive that ends the server
  // comes through here as well, but by then the count is past the burst.
  if (++e->handled == e->burst) {
    auto until = std::chrono::steady_clock::now() + 2s;
    char buf[64];
    // For a burst of 32 the target is 32 - 1 - 8 = 23. The datagram now held has no answer yet,
    // and a quarter of the burst may still be waiting in a batch.
    while (e->arrived_first < e->burst - 1 - e->burst / 4 &&
           std::chrono::steady_clock::now() < until) {
      if (::recv(e->peerfd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        e->arrived_first++;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  echo_recv(task, event);
}

// A long burst is answered in batches, but not all at its end: most of
// the answers have left while its last datagram is still being answered.
TEST_F(Sockets, LongBurstAnswersLeaveBeforeItsEnd) {
  kel_sockaddr_t saddr;
  kel_socket_t *server = udp(PF_INET, 0, &saddr);
  kel_sockaddr_t peer;
  int fd = peer_socket(PF_INET, &peer);
  const int BURST = 32;
  // The whole burst is queued before the server asks for its first datagram, so it is found as a
  // burst.
  for (int i = 0; i < BURST; i++) {
    std::string msg = "q" + std::to_string(i);
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, &saddr.type.sa, saddr.length),
              static_cast<ssize_t>(msg.size()));
  }
  Inbox served;
  BurstEcho echo;
  echo.peerfd = fd;
  echo.burst = BURST;
  start_echo(mctx, &echo, server, &served, t1, burst_echo_recv);
  for (int i = 0; i < BURST; i++) {
    Got g;
    ASSERT_TRUE(served.take(&g));
    EXPECT_EQ(g.data, "q" + std::to_string(i));
  }
  // The same bound as in the handler: if its wait ran out before the bound was reached, the count
  // is lower and the check fails.
  EXPECT_GE(echo.arrived_first, BURST - 1 - BURST / 4)
      << "answers held back until the end of the burst";
  // Every answer arrives once, in the end.
  int arrived = echo.arrived_first;
  char buf[64];
  struct timeval tv {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (arrived < BURST && ::recv(fd, buf, sizeof(buf), 0) > 0) arrived++;
  EXPECT_EQ(arrived, BURST);
  EXPECT_EQ(echo.immediate_failures.load(), 0);
  stop_echo(&echo, t1);
  kel_socket_detach(&server);
  close(fd);
}

// An ICMP port-unreachable for an earlier send is not the receive's
// failure: the receive goes on and gets the next real datagram.
TEST_F(Sockets, RefusedIsRetriedNotReported) {
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  kel_sockaddr_t paddr = loopback(PF_INET);
  ASSERT_EQ(bind(peer, &paddr.type.sa, paddr.length), 0);
  socklen_t len = sizeof(paddr.type);
  getsockname(peer, &paddr.type.sa, &len);
  paddr.length = len;
  close(peer);  // nobody there for now

  kel_sockaddr_t mine;
  kel_socket_t *s = udp(PF_INET, 0, &mine);
  Inbox inbox;
  Sink con{&inbox, "connect"}, rcv{&inbox, "recv"}, snd{&inbox, "send"};
  // Connecting matters here: the system reports a refused datagram on a connected UDP socket, and
  // the pending receive could then be the one to run into that error.
  ASSERT_EQ(kel_socket_connect(s, &paddr, t1, collect, &con), KEL_R_SUCCESS);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  ASSERT_EQ(g.result, KEL_R_SUCCESS);
  unsigned char buf[64];
  ASSERT_EQ(recv(s, t1, &rcv, buf, sizeof(buf)), KEL_R_SUCCESS);
  unsigned char q[] = "anyone?";
  kel_region_t r{q, 7};
  ASSERT_EQ(kel_socket_send(s, &r, t1, collect, &snd), KEL_R_SUCCESS);
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.tag, "send");
  std::this_thread::sleep_for(100ms);  // the refusal comes back meanwhile
  EXPECT_EQ(inbox.size(), 0u) << "the refusal must not end the receive";

  peer = socket(AF_INET, SOCK_DGRAM, 0);
  // The peer returns on the very port that refused before, so the connected socket accepts its
  // datagram.
  ASSERT_EQ(bind(peer, &paddr.type.sa, paddr.length), 0);
  ASSERT_EQ(sendto(peer, "here", 4, 0, &mine.type.sa, mine.length), 4);
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.tag, "recv");
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  EXPECT_EQ(g.data, "here");
  close(peer);
  kel_socket_detach(&s);
}

// A datagram's timestamp is the wall clock's time, whether the receive
// that takes it is read by the caller's thread (the datagram was there
// first) or by the loop (it came later, after a wait).
TEST_F(Sockets, ReceivesAreStampedWithTheWallClock) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  kel_sockaddr_t peer;
  int fd = peer_socket(PF_INET, &peer);
  // Whole seconds of the system's real-time clock, the scale the timestamps are compared on.
  auto wall = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec);
  };
  Inbox inbox;
  Sink rs{&inbox, "r"};
  unsigned char b[8];
  for (bool waits : {false, true}) {
    std::int64_t before = wall();
    if (!waits) {
      ASSERT_EQ(sendto(fd, "x", 1, 0, &saddr.type.sa, saddr.length), 1);
    }
    ASSERT_EQ(recv(s, t1, &rs, b, sizeof(b)), KEL_R_SUCCESS);
    // The pause lets the receive find the socket empty and be left waiting, so that this datagram
    // is read by the loop.
    if (waits) {
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(sendto(fd, "y", 1, 0, &saddr.type.sa, saddr.length), 1);
    }
    Got g;
    ASSERT_TRUE(inbox.take(&g));
    std::int64_t after = wall();
    EXPECT_EQ(g.data, waits ? "y" : "x");
    EXPECT_TRUE(g.attributes & KEL_SOCKEVENTATTR_TIMESTAMP);
    // A second is allowed on either side, since whole seconds are compared and the stamp may come
    // from a slightly different reading of the clock.
    EXPECT_GE(std::int64_t(g.timestamp.seconds), before - 1) << "waits " << waits;
    EXPECT_LE(std::int64_t(g.timestamp.seconds), after + 1) << "waits " << waits;
    EXPECT_LT(g.timestamp.nanoseconds, 1000000000u);
  }
  close(fd);
  kel_socket_detach(&s);
}

// Lets go of the only reference while a receive is pending. The receive must still report, as
// cancelled, or its event and whoever waits for it would be left hanging.
TEST_F(Sockets, ClosingCancelsPendingRequests) {
  kel_socket_t *s = udp(PF_INET);
  Inbox inbox;
  Sink a{&inbox, "a"};
  unsigned char buf[16];
  ASSERT_EQ(recv(s, t1, &a, buf, sizeof(buf)), KEL_R_SUCCESS);
  kel_socket_detach(&s);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.result, KEL_R_CANCELED);
}

// Goes through the outcomes of a send and who owns the event after each. An immediate success
// leaves it with the caller, so the same one serves the second send. There it is posted and
// collect frees it. A send refused at once leaves it with the caller again.
TEST_F(Sockets, Sendto2Outcomes) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  kel_sockaddr_t peer = loopback(PF_INET);
  ASSERT_EQ(bind(fd, &peer.type.sa, peer.length), 0);
  socklen_t len = sizeof(peer.type);
  getsockname(fd, &peer.type.sa, &len);
  Inbox inbox;
  Sink sink{&inbox, "send"};
  unsigned char data[] = "answer";
  kel_region_t r{data, 6};

  // IMMEDIATE and sent: success and no event.
  kel_socketevent_t *ev =
      kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &sink);
  EXPECT_EQ(kel_socket_sendto2(s, &r, t1, &peer, nullptr, ev, KEL_SOCKFLAG_IMMEDIATE),
            KEL_R_SUCCESS);
  // The outcome is stored in the event too, although the event is not posted.
  EXPECT_EQ(ev->result, KEL_R_SUCCESS);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.size(), 0u);
  char got[16];
  // Read without waiting: the datagram had left by the time the send returned.
  EXPECT_EQ(::recv(fd, got, sizeof(got), MSG_DONTWAIT), 6);

  // Without IMMEDIATE: the event follows.
  EXPECT_EQ(kel_socket_sendto2(s, &r, t1, &peer, nullptr, ev, 0), KEL_R_SUCCESS);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.type, KEL_SOCKEVENT_SENDDONE);
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  EXPECT_EQ(::recv(fd, got, sizeof(got), 0), 6);

  // A vectored no-retry send: the buffers go out as one datagram, the event
  // follows and carries them back.
  unsigned char h[2] = {'h', 'i'}, t[3] = {'y', 'o', 'u'};
  kel_buffer_t bh, bt;
  kel_buffer_init(&bh, h, 2);
  kel_buffer_add(&bh, 2);
  kel_buffer_init(&bt, t, 3);
  kel_buffer_add(&bt, 3);
  kel_bufferlist_t list;
  kel_bufferlist_init(&list);
  kel_bufferlist_append(&list, &bh);
  kel_bufferlist_append(&list, &bt);
  EXPECT_EQ(kel_socket_sendtov2(s, &list, t1, collect, &sink, &peer, nullptr,
                                KEL_SOCKFLAG_NORETRY),
            KEL_R_SUCCESS);
  // The buffers have moved to the event, so the caller's list is empty and could be filled again.
  EXPECT_TRUE(kel_bufferlist_empty(&list));
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.type, KEL_SOCKEVENT_SENDDONE);
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  // Two and three bytes arrive as a single datagram of five.
  EXPECT_EQ(::recv(fd, got, sizeof(got), 0), 5);
  EXPECT_EQ(std::string(got, 5), "hiyou");

  // A failure before anything is queued: no event.
  kel_sockaddr_t v6 = loopback(PF_INET6, 53);
  ev = kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &sink);
  // An IPv6 destination on an IPv4 socket cannot be sent to, so the call fails outright and
  // nothing is queued.
  kel_result_t res = kel_socket_sendto2(s, &r, t1, &v6, nullptr, ev, KEL_SOCKFLAG_IMMEDIATE);
  EXPECT_NE(res, KEL_R_SUCCESS);
  EXPECT_NE(res, KEL_R_INPROGRESS);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.size(), 0u);
  // Nothing was posted, so the handler will not free the event and the test has to.
  kel_event_t *e = ev;
  kel_event_free(&e);
  close(fd);
  kel_socket_detach(&s);
}

TEST_F(Sockets, MaxudpDropsBothWays) {
  kel_sockaddr_t saddr;
  kel_socket_t *s = udp(PF_INET, 0, &saddr);
  kel_socketmgr_maxudp(sm, 100);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  kel_sockaddr_t peer = loopback(PF_INET);
  ASSERT_EQ(bind(fd, &peer.type.sa, peer.length), 0);
  socklen_t len = sizeof(peer.type);
  getsockname(fd, &peer.type.sa, &len);
  peer.length = len;

  std::string big(200, 'b'), small(50, 's'), edge(100, 'e');
  // The limit includes its own value: 200 bytes are dropped, while exactly 100 get through.
  ASSERT_EQ(sendto(fd, big.data(), big.size(), 0, &saddr.type.sa, saddr.length), 200);
  ASSERT_EQ(sendto(fd, edge.data(), edge.size(), 0, &saddr.type.sa, saddr.length), 100);
  Inbox inbox;
  Sink sink{&inbox, "r"};
  unsigned char buf[512];
  ASSERT_EQ(recv(s, t1, &sink, buf, sizeof(buf)), KEL_R_SUCCESS);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.data, edge) << "the 200-byte datagram must be dropped";

  kel_region_t r{reinterpret_cast<unsigned char *>(big.data()), 200};
  kel_socketevent_t *ev =
      kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, &sink);
  // A datagram over the limit is dropped without an error: the send reports success and nothing
  // leaves.
  EXPECT_EQ(kel_socket_sendto2(s, &r, t1, &peer, nullptr, ev, KEL_SOCKFLAG_IMMEDIATE),
            KEL_R_SUCCESS);
  r = {reinterpret_cast<unsigned char *>(small.data()), 50};
  // The event can be used again, because the immediate send before it did not post it.
  EXPECT_EQ(kel_socket_sendto2(s, &r, t1, &peer, nullptr, ev, KEL_SOCKFLAG_IMMEDIATE),
            KEL_R_SUCCESS);
  char got[512];
  EXPECT_EQ(::recv(fd, got, sizeof(got), 0), 50) << "only the small one arrives";
  kel_event_t *e = ev;
  kel_event_free(&e);
  close(fd);
  kel_socket_detach(&s);
}

// Takes one connection per family through its whole life: accept, connect, a vectored send,
// receives with different minimums, a reply into two buffers, the end of the stream and a
// cancelled accept. The reports share one inbox and are told apart by tag or type.
TEST_F(Sockets, TcpFramedExchange) {
  for (int pf : {PF_INET, PF_INET6}) {
    if (pf == PF_INET6 && kel_net_probeipv6() != KEL_R_SUCCESS) continue;
    SCOPED_TRACE(pf == PF_INET ? "v4" : "v6");
    kel_socket_t *listener = nullptr;
    ASSERT_EQ(kel_socket_create(sm, pf, kel_sockettype_tcp, &listener), KEL_R_SUCCESS);
    kel_socket_ipv6only(listener, true);
    kel_sockaddr_t addr = loopback(pf);
    ASSERT_EQ(kel_socket_bind(listener, &addr, KEL_SOCKET_REUSEADDRESS), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socket_listen(listener, 0), KEL_R_SUCCESS);
    (void)kel_socket_filter(listener, "dataready");
    ASSERT_EQ(kel_socket_getsockname(listener, &addr), KEL_R_SUCCESS);

    Inbox inbox;
    Sink acc{&inbox, "accept"}, con{&inbox, "connect"}, srv{&inbox, "server"},
        cli{&inbox, "client"};
    ASSERT_EQ(kel_socket_accept(listener, t1, collect, &acc), KEL_R_SUCCESS);
    kel_socket_t *client = nullptr;
    ASSERT_EQ(kel_socket_create(sm, pf, kel_sockettype_tcp, &client), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socket_connect(client, &addr, t2, collect, &con), KEL_R_SUCCESS);
    Got g;
    ASSERT_TRUE(inbox.take(&g));
    // Counts on the filter set above to hold the accept back until data comes; otherwise the
    // accept could report first.
    EXPECT_EQ(g.tag, "connect");
    EXPECT_EQ(g.result, KEL_R_SUCCESS);

    // A length-prefixed message from two buffers; the deferred accept
    // completes once data is there.
    std::string payload(3000, 'x');
    // The length goes out high byte first: 3000 is 0x0bb8 and becomes 0x0b, 0xb8.
    unsigned char lenbuf[2] = {static_cast<unsigned char>(payload.size() >> 8),
                               static_cast<unsigned char>(payload.size() & 0xff)};
    kel_buffer_t b1, b2;
    kel_buffer_init(&b1, lenbuf, 2);
    kel_buffer_add(&b1, 2);
    kel_buffer_init(&b2, payload.data(), static_cast<unsigned int>(payload.size()));
    kel_buffer_add(&b2, static_cast<unsigned int>(payload.size()));
    kel_bufferlist_t list;
    kel_bufferlist_init(&list);
    kel_bufferlist_append(&list, &b1);
    kel_bufferlist_append(&list, &b2);
    ASSERT_EQ(kel_socket_sendv(client, &list, t2, collect, &cli), KEL_R_SUCCESS);
    EXPECT_TRUE(kel_bufferlist_empty(&list));

    Got a, sent;
    ASSERT_TRUE(inbox.take(&a));
    ASSERT_TRUE(inbox.take(&sent));
    // The accept reports to t1 and the send to t2, so either can reach the inbox first.
    if (a.tag != "accept") std::swap(a, sent);
    ASSERT_EQ(a.tag, "accept");
    ASSERT_EQ(a.result, KEL_R_SUCCESS);
    ASSERT_NE(a.newsocket, nullptr);
    EXPECT_EQ(sent.type, KEL_SOCKEVENT_SENDDONE);
    EXPECT_EQ(sent.result, KEL_R_SUCCESS);
    kel_sockaddr_t peer, cname;
    ASSERT_EQ(kel_socket_getpeername(a.newsocket, &peer), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socket_getsockname(client, &cname), KEL_R_SUCCESS);
    // The server sees as its peer the address the client has as its own, and the accept event
    // carries the same one.
    EXPECT_TRUE(kel_sockaddr_equal(&peer, &cname));
    EXPECT_TRUE(kel_sockaddr_equal(&a.address, &cname));

    unsigned char rlen[2];
    // The minimum of 2 makes the receive wait for the whole length field, even if its bytes came
    // apart.
    ASSERT_EQ(recv(a.newsocket, t1, &srv, rlen, 2, 2), KEL_R_SUCCESS);
    ASSERT_TRUE(inbox.take(&g));
    ASSERT_EQ(g.data.size(), 2u);
    // Plain char may be signed, and 0xb8 would then widen to a negative number, so each byte goes
    // through unsigned char first.
    unsigned int n = (static_cast<unsigned char>(g.data[0]) << 8) |
                     static_cast<unsigned char>(g.data[1]);
    ASSERT_EQ(n, payload.size());
    std::string body(n, '\0');
    // A minimum of 0 asks for the whole region: the receive completes once all 3000 bytes are
    // there. The default of 1 could end it with a part of them.
    ASSERT_EQ(recv(a.newsocket, t1, &srv, reinterpret_cast<unsigned char *>(body.data()), n, 0),
              KEL_R_SUCCESS);
    ASSERT_TRUE(inbox.take(&g));
    EXPECT_EQ(g.result, KEL_R_SUCCESS);
    EXPECT_EQ(g.data, payload);

    // Reply into a buffer list on the client side.
    unsigned char space1[4], space2[16];
    kel_buffer_init(&b1, space1, sizeof(space1));
    kel_buffer_init(&b2, space2, sizeof(space2));
    // The send emptied this list, so it is used again, now with two buffers to receive into.
    kel_bufferlist_append(&list, &b1);
    kel_bufferlist_append(&list, &b2);
    // Completes at ten bytes: four fill the first buffer and six go into the second, which has
    // room for 16.
    ASSERT_EQ(kel_socket_recvv(client, &list, 10, t2, collect, &cli), KEL_R_SUCCESS);
    unsigned char reply[] = "0123456789";
    kel_region_t rr{reply, 10};
    ASSERT_EQ(kel_socket_send(a.newsocket, &rr, t1, collect, &srv), KEL_R_SUCCESS);
    Got r1, r2;
    ASSERT_TRUE(inbox.take(&r1));
    ASSERT_TRUE(inbox.take(&r2));
    // The reply's send event and the client's receive event come from different tasks, so they are
    // sorted by type.
    if (r1.type != KEL_SOCKEVENT_RECVDONE) std::swap(r1, r2);
    EXPECT_EQ(r1.data, "0123456789");
    EXPECT_EQ(kel_buffer_usedlength(&b1), 4u);
    EXPECT_EQ(kel_buffer_usedlength(&b2), 6u);

    // The client goes away: the server's next read ends with EOF.
    kel_socket_detach(&client);
    ASSERT_EQ(recv(a.newsocket, t1, &srv, rlen, 2, 2), KEL_R_SUCCESS);
    ASSERT_TRUE(inbox.take(&g));
    EXPECT_EQ(g.result, KEL_R_EOF);
    kel_socket_detach(&a.newsocket);

    // A pending accept is cancelled exactly once.
    ASSERT_EQ(kel_socket_accept(listener, t1, collect, &acc), KEL_R_SUCCESS);
    kel_socket_cancel(listener, t2, KEL_SOCKCANCEL_ACCEPT);  // not t2's
    kel_socket_cancel(listener, t1, KEL_SOCKCANCEL_ACCEPT);
    ASSERT_TRUE(inbox.take(&g));
    EXPECT_EQ(g.tag, "accept");
    EXPECT_EQ(g.result, KEL_R_CANCELED);
    // A cancelled accept brings no socket, so there is nothing to detach.
    EXPECT_EQ(g.newsocket, nullptr);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inbox.size(), 0u);
    kel_socket_detach(&listener);
  }
}

TEST_F(Sockets, ConnectRefused) {
  // A port nobody listens on: bind a socket, note the port, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  kel_sockaddr_t addr = loopback(PF_INET);
  ASSERT_EQ(bind(fd, &addr.type.sa, addr.length), 0);
  socklen_t len = sizeof(addr.type);
  getsockname(fd, &addr.type.sa, &len);
  close(fd);
  kel_socket_t *s = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_tcp, &s), KEL_R_SUCCESS);
  Inbox inbox;
  Sink sink{&inbox, "c"};
  // The call only starts the connect and succeeds; the refusal arrives with the event.
  ASSERT_EQ(kel_socket_connect(s, &addr, t1, collect, &sink), KEL_R_SUCCESS);
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.type, KEL_SOCKEVENT_CONNECT);
  EXPECT_EQ(g.result, KEL_R_CONNREFUSED);
  kel_socket_detach(&s);
}

TEST_F(Sockets, AcceptBacksOffWhenOutOfDescriptors) {
  kel_stats_t *stats = nullptr;
  ASSERT_EQ(kel_stats_create(mctx, &stats, kel_sockstatscounter_max), KEL_R_SUCCESS);
  kel_socketmgr_setstats(sm, stats);
  kel_socket_t *listener = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_tcp, &listener), KEL_R_SUCCESS);
  kel_sockaddr_t addr = loopback(PF_INET);
  ASSERT_EQ(kel_socket_bind(listener, &addr, KEL_SOCKET_REUSEADDRESS), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_listen(listener, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_getsockname(listener, &addr), KEL_R_SUCCESS);
  Inbox inbox;
  Sink acc{&inbox, "accept"};
  ASSERT_EQ(kel_socket_accept(listener, t1, collect, &acc), KEL_R_SUCCESS);
  // Made before the limit is lowered, since it needs a descriptor itself.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  // No descriptor left: the next one would be `lowest`.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // The limit is one more than the highest descriptor allowed. dup gave the lowest free number, so
  // with that number as the limit the next descriptor is refused, while those already open go on
  // working.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The system completes the connection in the listen queue, so this succeeds even while the
  // listener cannot accept it.
  ASSERT_EQ(connect(client, &addr.type.sa, addr.length), 0);
  std::this_thread::sleep_for(150ms);
  // Counted before the limit goes back up, because the accept may complete at any time after that.
  std::size_t early = inbox.size();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(early, 0u) << "running out of descriptors is not the caller's error";

  // Once descriptors are back, the connection is accepted after the pause.
  Got g;
  ASSERT_TRUE(inbox.take(&g));
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  ASSERT_NE(g.newsocket, nullptr);
  // At least one accept failed while descriptors were short, perhaps several; exactly one
  // succeeded.
  EXPECT_GE(kel_stats_get(stats, kel_sockstatscounter_tcp4acceptfail), 1u);
  EXPECT_EQ(kel_stats_get(stats, kel_sockstatscounter_tcp4accept), 1u);
  kel_socket_detach(&g.newsocket);
  close(client);
  kel_socket_detach(&listener);
  kel_stats_detach(&stats);
}

TEST_F(Sockets, DestroyWaitsForTheLastSocket) {
  kel_socketmgr_t *other = nullptr;
  ASSERT_EQ(kel_socketmgr_create(mctx, &other), KEL_R_SUCCESS);
  kel_socket_t *s = nullptr;
  ASSERT_EQ(kel_socket_create(other, PF_INET, kel_sockettype_udp, &s), KEL_R_SUCCESS);
  std::atomic<bool> detached{false};
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    // Set before the detach, so a destroy that waits must find it true. One that returned early
    // would still be within the 100 ms pause and find it false.
    detached = true;
    kel_socket_detach(&s);
  });
  kel_socketmgr_destroy(&other);
  EXPECT_TRUE(detached.load());
  later.join();
}

class UnixSockets : public Sockets {
 protected:
  void SetUp() override {
    Sockets::SetUp();
    char tmpl[] = "/tmp/kelsockXXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the name of the new directory afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The directory is removed before the managers go; base tear-down runs last, as base set-up ran
  // first.
  void TearDown() override {
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
    Sockets::TearDown();
  }
  kel_sockaddr_t at(const char *name) {
    kel_sockaddr_t sa;
    EXPECT_EQ(kel_sockaddr_frompath(&sa, (dir + "/" + name).c_str()), KEL_R_SUCCESS);
    return sa;
  }
  // Our datagram socket at "ours" and a plain one at "peer".
  struct Pair {
    kel_sockaddr_t peer;
    kel_socket_t *s = nullptr;
    int fd = -1;
  };
  // The caller detaches s and closes fd. Our socket is bound as well, so both ends have a path in
  // the test's directory.
  Pair datagram_pair() {
    Pair p{at("peer")};
    kel_sockaddr_t ours = at("ours");
    p.fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(p.fd, &p.peer.type.sa, p.peer.length), 0);
    EXPECT_EQ(kel_socket_create(sm, PF_UNIX, kel_sockettype_udp, &p.s), KEL_R_SUCCESS);
    EXPECT_EQ(kel_socket_bind(p.s, &ours, 0), KEL_R_SUCCESS);
    return p;
  }
  static bool exists(const kel_sockaddr_t &sa) {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as present whatever it points to.
    return lstat(sa.type.sunix.sun_path, &st) == 0;
  }
  std::string dir;
};

TEST_F(UnixSockets, PermAndCleanNeverTouchOtherFiles) {
  kel_sockaddr_t path = at("ctl");
  kel_socket_t *s = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_UNIX, kel_sockettype_unix, &s), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_bind(s, &path, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_listen(s, 0), KEL_R_SUCCESS);
  struct stat st;
  ASSERT_EQ(lstat(path.type.sunix.sun_path, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "created under a restrictive mask";
  // Uses the process's own user and group, so the change needs no special rights.
  ASSERT_EQ(kel_socket_permunix(&path, 0660, getuid(), getgid()), KEL_R_SUCCESS);
  ASSERT_EQ(lstat(path.type.sunix.sun_path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Someone listens: not stale, stays.
  kel_socket_cleanunix(&path, false);
  EXPECT_TRUE(exists(path));

  // A client can talk to it.
  Inbox inbox;
  Sink acc{&inbox, "accept"}, con{&inbox, "connect"};
  ASSERT_EQ(kel_socket_accept(s, t1, collect, &acc), KEL_R_SUCCESS);
  kel_socket_t *c = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_UNIX, kel_sockettype_unix, &c), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_connect(c, &path, t2, collect, &con), KEL_R_SUCCESS);
  Got g1, g2;
  ASSERT_TRUE(inbox.take(&g1));
  ASSERT_TRUE(inbox.take(&g2));
  if (g1.tag != "accept") std::swap(g1, g2);
  EXPECT_EQ(g1.result, KEL_R_SUCCESS);
  EXPECT_EQ(g2.result, KEL_R_SUCCESS);
  // The accepted socket came to the test with the report, so the test lets it go.
  kel_socket_detach(&g1.newsocket);
  kel_socket_detach(&c);

  // Ours, at stop.
  kel_socket_detach(&s);
  // With true the file is removed as the program's own, the form for stopping. With false a socket
  // file goes only if nobody listens on it.
  kel_socket_cleanunix(&path, true);
  EXPECT_FALSE(exists(path));

  // A stale socket file (bound, then closed without removal) goes at start.
  kel_sockaddr_t stale = at("stale");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, &stale.type.sa, stale.length), 0);
  close(fd);
  ASSERT_TRUE(exists(stale));
  kel_socket_cleanunix(&stale, false);
  EXPECT_FALSE(exists(stale));

  // Plain files and symbolic links are never removed, in either form.
  kel_sockaddr_t plain = at("plain"), link = at("link");
  std::ofstream(plain.type.sunix.sun_path) << "keep me";
  ASSERT_EQ(symlink(plain.type.sunix.sun_path, link.type.sunix.sun_path), 0);
  for (bool active : {false, true}) {
    // Neither form may remove something that is not a socket, and the link must not lead to its
    // target being removed either.
    kel_socket_cleanunix(&plain, active);
    kel_socket_cleanunix(&link, active);
    EXPECT_TRUE(exists(plain));
    EXPECT_TRUE(exists(link));
  }
  EXPECT_NE(kel_socket_permunix(&plain, 0666, getuid(), getgid()), KEL_R_SUCCESS);
  ASSERT_EQ(lstat(plain.type.sunix.sun_path, &st), 0);
  // This tells a refusal from a change only if the process's umask takes bits away, since a new
  // plain file gets 0666 less the umask.
  EXPECT_NE(st.st_mode & 0777, 0666u);
}

// Datagram sends the system refuses for want of room wait, and leave in
// order as soon as there is room: the loop must say when that is.
TEST_F(UnixSockets, DatagramSendsThatWaitForRoomGoOutInOrder) {
  // Unpacks the pair in member order: the peer's address, our socket, the plain descriptor.
  auto [peer, s, fd] = datagram_pair();
  ASSERT_GE(fd, 0);
  Inbox inbox;
  Sink sink{&inbox, "send"};
  // Far more than a datagram socket's receive queue holds unread.
  constexpr int N = 300;
  std::vector<std::string> texts;
  // All texts are in place before the first send. Sends that wait keep pointing at them, so the
  // vector must not grow after that.
  for (int i = 0; i < N; i++) texts.push_back("datagram " + std::to_string(i));
  for (std::string &t : texts) {
    kel_region_t r{reinterpret_cast<unsigned char *>(t.data()),
                   static_cast<unsigned int>(t.size())};
    // Succeeds even when the peer's queue is full: the request is accepted and its event follows
    // once the datagram has left.
    ASSERT_EQ(kel_socket_sendto(s, &r, t1, collect, &sink, &peer, nullptr), KEL_R_SUCCESS);
  }
  struct timeval tv {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  for (int i = 0; i < N; i++) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "datagram " << i << " never came";
    // The peer reads in the order of the requests, so a later send that slipped past a waiting one
    // would show here.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), texts[i]);
  }
  for (int i = 0; i < N; i++) {
    Got g;
    // Taken after the peer has read everything, because reading is what makes room for the waiting
    // sends to finish.
    ASSERT_TRUE(inbox.take(&g, 30000ms));
    EXPECT_EQ(g.type, KEL_SOCKEVENT_SENDDONE);
    EXPECT_EQ(g.result, KEL_R_SUCCESS);
  }
  close(fd);
  kel_socket_detach(&s);
}

// Within one event on the socket's worker (so the loop cannot send what
// waits): sends until one must wait for room, then room is made, then a
// send that may not wait.  It must not pass the waiting one (it is
// dropped), though the socket has room for it.
struct NoWaitBehindWaiting {
  kel_mem_t *mctx;
  kel_socket_t *sock;
  kel_sockaddr_t to;
  int peerfd;
  Sink *sink;
  std::vector<std::string> texts;
  // Stays -1 as long as each send goes out at once. Setting it also ends the loop of sends.
  int waiting = -1;  // the send that was queued
  std::string extra = "no wait";
  kel_result_t extra_result = KEL_R_UNEXPECTED;
  // Written last by the handler and polled by the test, so the other fields are complete once it
  // is true.
  std::atomic<bool> done{false};
};

void no_wait_behind_waiting(kel_task_t *task, kel_event_t *event) {
  auto *job = static_cast<NoWaitBehindWaiting *>(event->ev_arg);
  kel_event_free(&event);
  for (int i = 0; i < static_cast<int>(job->texts.size()) && job->waiting < 0; i++) {
    std::string &t = job->texts[static_cast<std::size_t>(i)];
    kel_region_t r{reinterpret_cast<unsigned char *>(t.data()),
                   static_cast<unsigned int>(t.size())};
    kel_socketevent_t *ev =
        kel_socket_socketevent(job->mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, job->sink);
    kel_result_t res =
        kel_socket_sendto2(job->sock, &r, task, &job->to, nullptr, ev, KEL_SOCKFLAG_IMMEDIATE);
    // In progress means that the socket has taken the event and will post it, after which collect
    // frees it. With any other result nothing is posted, and the event is freed here.
    if (res == KEL_R_INPROGRESS) {
      job->waiting = i;
    } else {
      kel_event_t *e = ev;
      kel_event_free(&e);
    }
  }
  char buf[64];
  // Empties the peer's queue, so that lack of room cannot be what stops the next send. The waiting
  // one cannot leave meanwhile, because this handler occupies the socket's worker.
  while (::recv(job->peerfd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  kel_region_t r{reinterpret_cast<unsigned char *>(job->extra.data()),
                 static_cast<unsigned int>(job->extra.size())};
  kel_socketevent_t *ev =
      kel_socket_socketevent(job->mctx, nullptr, KEL_SOCKEVENT_SENDDONE, collect, job->sink);
  // Both flags together: the result is returned directly, and the send may not be queued behind
  // the one that waits.
  job->extra_result = kel_socket_sendto2(job->sock, &r, task, &job->to, nullptr, ev,
                                         KEL_SOCKFLAG_IMMEDIATE | KEL_SOCKFLAG_NORETRY);
  // An immediate send that was dropped posts no event either, so the event is freed here.
  kel_event_t *e = ev;
  kel_event_free(&e);
  job->done = true;
}

TEST_F(UnixSockets, NoWaitSendDoesNotPassWaitingSends) {
  auto [peer, s, fd] = datagram_pair();
  ASSERT_GE(fd, 0);
  Inbox inbox;
  Sink sink{&inbox, "send"};
  // The texts start empty and are filled before the event is sent, since the handler runs on a
  // worker from then on.
  NoWaitBehindWaiting job{mctx, s, peer, fd, &sink, {}};
  // Far more than a datagram socket's receive queue holds unread.
  for (int i = 0; i < 300; i++) job.texts.push_back("datagram " + std::to_string(i));
  kel_event_t *ev = kel_event_allocate(mctx, nullptr, KEL_EVENTTYPE(0x7465, 2),
                                       no_wait_behind_waiting, &job, sizeof(kel_event_t));
  kel_task_send(t1, &ev);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!job.done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(job.done);
  // If each of the 300 sends had found room, the rest of the test would prove nothing.
  ASSERT_GE(job.waiting, 0) << "no send had to wait";
  // The drop is reported as success, so this result says nothing about delivery.
  EXPECT_EQ(job.extra_result, KEL_R_SUCCESS);
  struct timeval tv {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  // The handler read away everything sent before, so the first datagram found now has to be the
  // waiting one.
  ASSERT_GT(n, 0) << "the waiting send never came";
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            job.texts[static_cast<std::size_t>(job.waiting)]);
  Got g;
  ASSERT_TRUE(inbox.take(&g, 30000ms));
  EXPECT_EQ(g.type, KEL_SOCKEVENT_SENDDONE);
  EXPECT_EQ(g.result, KEL_R_SUCCESS);
  // Nothing else: the no-wait send was dropped, not sent after it either.
  tv = {0, 200000};
  // A silence of 0.2 seconds is taken to mean that nothing more is on its way.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_LT(::recv(fd, buf, sizeof(buf), 0), 0);
  close(fd);
  kel_socket_detach(&s);
}

TEST_F(Sockets, CountersAndStatistics) {
  kel_stats_t *stats = nullptr;
  ASSERT_EQ(kel_stats_create(mctx, &stats, kel_sockstatscounter_max), KEL_R_SUCCESS);
  kel_socketmgr_setstats(sm, stats);
  kel_sockaddr_t addr;
  kel_socket_t *a = udp(PF_INET, 0, &addr);
  kel_socket_setname(a, "probe", nullptr);
  kel_socket_t *b = nullptr;
  ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_udp, &b), KEL_R_SUCCESS);
  // The address is held by a and neither socket shares it. The failed bind is counted, and b still
  // counts as an open socket.
  EXPECT_EQ(kel_socket_bind(b, &addr, 0), KEL_R_ADDRINUSE);
  EXPECT_EQ(kel_stats_get(stats, kel_sockstatscounter_udp4open), 2u);
  EXPECT_EQ(kel_stats_get(stats, kel_sockstatscounter_udp4bindfail), 1u);

  xmlBufferPtr xb = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(xb, 0);
  ASSERT_GE(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr), 0);
  ASSERT_GE(xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("socketmgr")), 0);
  EXPECT_EQ(kel_socketmgr_renderxml(sm, w), 0);
  ASSERT_GE(xmlTextWriterEndDocument(w), 0);
  xmlFreeTextWriter(w);
  std::string doc(reinterpret_cast<const char *>(xmlBufferContent(xb)));
  xmlBufferFree(xb);
  // Pins the elements and their order for the named socket: one reference, the test's own, and the
  // address it was bound to.
  EXPECT_NE(doc.find("<name>probe</name><type>udp</type><references>1</references>"
                     "<local-address>" + fmt(addr) + "</local-address>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<states><state>bound</state></states>"), std::string::npos) << doc;

  kel_socket_detach(&a);
  kel_socket_detach(&b);
  // Closing happens on the sockets' own time; destroy waits for it.
  kel_socketmgr_destroy(&sm);
  // Read after the destroy, since the closing of both sockets is certain to have been counted only
  // then. The test's own reference keeps the statistics alive until now.
  EXPECT_EQ(kel_stats_get(stats, kel_sockstatscounter_udp4close), 2u);
  kel_stats_detach(&stats);
  // TearDown destroys the fixture's manager, so a new one takes the place of the one used up here.
  ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
}

// Names are cut at 15 characters, and a shorter name given later leaves
// nothing of the longer one behind.
TEST_F(Sockets, NamesAreCutAndReplacedWhole) {
  struct Case {
    const char *given;
    const char *shown;
  };
  // The rows run in order on one socket. Two of the shorter names, "dispatcher" and "c", follow a
  // 15-character one, so a tail left behind would show, and the empty name must clear the slot.
  const Case cases[] = {
      {"a-name-much-longer-than-the-slot", "a-name-much-lon"},
      {"dispatcher", "dispatcher"},
      {"exactly-15-char", "exactly-15-char"},
      {"sixteen-chars-xy", "sixteen-chars-x"},
      {"c", "c"},
      {"", ""},
      {"client-tcp", "client-tcp"},
  };
  kel_socket_t *s = udp(PF_INET);
  int tag = 0;
  for (const Case &c : cases) {
    kel_socket_setname(s, c.given, &tag);
    EXPECT_STREQ(kel__socket_getname(s), c.shown) << c.given;
  }
  kel_socket_detach(&s);
}

TEST_F(Sockets, MaximumAndReserved) {
  kel_socketmgr_t *small = nullptr;
  ASSERT_EQ(kel_socketmgr_create2(mctx, &small, 3), KEL_R_SUCCESS);
  unsigned int max = 0;
  ASSERT_EQ(kel_socketmgr_getmaxsockets(small, &max), KEL_R_SUCCESS);
  EXPECT_EQ(max, 3u);
  // One of the three places is kept from UDP: two UDP sockets fit, a third is refused, and a TCP
  // socket can still take the last place.
  kel_socketmgr_setreserved(small, 1);
  kel_socket_t *s[3] = {};
  EXPECT_EQ(kel_socket_create(small, PF_INET, kel_sockettype_udp, &s[0]), KEL_R_SUCCESS);
  EXPECT_EQ(kel_socket_create(small, PF_INET, kel_sockettype_udp, &s[1]), KEL_R_SUCCESS);
  kel_socket_t *extra = nullptr;
  EXPECT_EQ(kel_socket_create(small, PF_INET, kel_sockettype_udp, &extra), KEL_R_NORESOURCES)
      << "the reserved one is not for UDP";
  EXPECT_EQ(kel_socket_create(small, PF_INET, kel_sockettype_tcp, &s[2]), KEL_R_SUCCESS);
  // All three places are taken now, so the kind of socket makes no difference.
  EXPECT_EQ(kel_socket_create(small, PF_INET, kel_sockettype_tcp, &extra), KEL_R_NORESOURCES);
  for (auto &p : s) kel_socket_detach(&p);
  kel_socketmgr_destroy(&small);
}

}  // namespace

namespace {

struct Owner {
  kel_socket_t *sock = nullptr;
};

// Runs while its task shuts down and drops the socket's last reference, with that socket's receive
// still pending.
void owner_shutdown(kel_task_t *, kel_event_t *event) {
  auto *o = static_cast<Owner *>(event->ev_arg);
  kel_event_free(&event);
  kel_socket_detach(&o->sock);
}

}  // namespace

// The daemon's order: the task manager goes first, its tasks letting go of
// their sockets as they shut down; the socket manager after it.
TEST(SocketTeardown, SocketsReleasedWhileTasksShutDown) {
  // Repeated because the result can depend on the order in which the workers happen to stop.
  for (int round = 0; round < 20; round++) {
    kel_mem_t *mctx = nullptr;
    kel_taskmgr_t *tm = nullptr;
    kel_socketmgr_t *sm = nullptr;
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_taskmgr_create(mctx, 3, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
    Inbox inbox;
    Sink sink{&inbox, "r"};
    Owner owners[3];
    unsigned char bufs[3][32];
    for (int i = 0; i < 3; i++) {
      kel_task_t *task = nullptr;
      // Ties each task to a worker of its own, so that a socket and the task that lets go of it
      // belong to different workers.
      ASSERT_EQ(kel__task_create_bound(tm, 0, static_cast<unsigned int>(i), &task),
                KEL_R_SUCCESS);
      ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_udp, &owners[i].sock),
                KEL_R_SUCCESS);
      kel_sockaddr_t addr = loopback(PF_INET);
      ASSERT_EQ(kel_socket_bind(owners[i].sock, &addr, 0), KEL_R_SUCCESS);
      kel_socketevent_t *ev =
          kel_socket_socketevent(mctx, nullptr, KEL_SOCKEVENT_RECVDONE, collect, &sink);
      kel_region_t r{bufs[i], sizeof(bufs[i])};
      ASSERT_EQ(kel_socket_recv2(owners[i].sock, &r, 1, task, ev, 0), KEL_R_SUCCESS);
      // Let go by another worker's task: the close goes to a worker that
      // may have stopped already.
      ASSERT_EQ(kel_task_onshutdown(task, owner_shutdown, &owners[(i + 1) % 3]), KEL_R_SUCCESS);
      // Task 0 is to release socket 1, task 1 socket 2 and task 2 socket 0. Socket 1 does not
      // exist yet when task 0 registers, but the handler looks at the owner only when it runs.
      kel_task_detach(&task);
    }
    kel_taskmgr_destroy(&tm);
    kel_socketmgr_destroy(&sm);
    // No wait is needed: with both managers gone the handlers have finished, so the count is
    // final.
    EXPECT_EQ(inbox.size(), 3u) << "each pending receive ended, cancelled";
    // Goes last, as the managers and the events were made from this context.
    kel_mem_destroy(&mctx);
  }
}
