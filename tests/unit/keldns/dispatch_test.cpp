/*
 * Checks over loopback sockets which replies a dispatch hands to which query, and how dispatches
 * share addresses, pick source ports, refuse queries and shut down. The usual path is that get()
 * obtains a dispatch, dns_dispatch_addresponse registers a query and yields its id and entry, and
 * a Raw socket plays the server. The handler then runs on the query's task and copies the event
 * into a Report, which the test thread takes from a mailbox. Mailbox and handler argument must
 * last until the entry is removed, and entries are removed before their dispatch is detached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kel/portset.h>
#include <kel/stats.h>

#include <dns/acl.h>
#include <dns/dispatch.h>

#include "dispatch_testutil.h"

namespace {

using namespace disptest;

constexpr unsigned int kUdp4 = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4;
constexpr unsigned int kQuery = kUdp4 | DNS_DISPATCHATTR_MAKEQUERY;
// A dispatch that does not read its socket: whoever owns it posts the reads, or passes datagrams
// on with dns_dispatch_importrecv.
constexpr unsigned int kListen4 = kUdp4 | DNS_DISPATCHATTR_NOLISTEN;  // 0x2c
// Each query on such a dispatch has its own socket and port, so its address is read from the entry
// and not from the dispatch.
constexpr unsigned int kExcl = kQuery | DNS_DISPATCHATTR_EXCLUSIVE;

// A message header: id, QR as asked, nothing else, plus a tail to tell
// messages apart.
std::string header(dns_messageid_t id, bool qr, const std::string &tail = "") {
  // Twelve zero bytes, the length of a DNS header.
  std::string h(12, '\0');
  // The id goes in network order: 0x1234 becomes 0x12, 0x34.
  h[0] = static_cast<char>(id >> 8);
  h[1] = static_cast<char>(id & 0xff);
  // QR is the top bit of the third byte; without it the message is a query and not a reply.
  if (qr) h[2] = static_cast<char>(0x80);
  return h + tail;
}

in_port_t portof(const kel_sockaddr_t &a) { return kel_sockaddr_getport(&a); }

// A port nothing is bound to right now.
in_port_t free_port() {
  // The number is learned by binding a socket for a moment. Nothing reserves it after the return.
  Raw r;
  kel_sockaddr_t a = r.udp();
  return kel_sockaddr_getport(&a);
}

// The argument of on_reply. The tag is copied into each Report, so reports can be told apart by
// their sink.
struct Sink {
  Mailbox box;
  int tag = 0;
};

void on_reply(kel_task_t *, kel_event_t *ev) {
  auto *sink = static_cast<Sink *>(ev->ev_arg);
  auto *de = static_cast<dns_dispatchevent_t *>(ev);
  EXPECT_EQ(ev->ev_type, DNS_EVENT_DISPATCH);
  Report r;
  r.type = ev->ev_type;
  r.result = de->result;
  r.address = de->addr;
  r.tag = sink->tag;
  // The buffer is read on success alone; a cancel or the end of a stream brings no message.
  if (de->result == KEL_R_SUCCESS)
    r.data.assign(static_cast<char *>(de->buffer.base), de->buffer.used);
  // Freed after the copy, because the bytes belong to the event.
  kel_event_free(&ev);
  // The last step on purpose: it wakes the test thread, which may go on to remove the query and
  // drop the sink.
  sink->box.put(r);
}

class Dispatch : public Net {
 protected:
  void SetUp() override {
    // Net's set-up comes first, since the manager is created from mctx and get() uses sm and tm.
    // TearDown goes the other way round.
    Net::SetUp();
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &mgr), KEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_dispatchmgr_destroy(&mgr);
    Net::TearDown();
  }
  kel_result_t get(const kel_sockaddr_t &addr, unsigned int attrs, dns_dispatch_t **d,
                   unsigned int maxrequests = 32768) {
    // The final mask, 0x1e, selects the attributes that must agree for an existing dispatch to be
    // shared. For a listener 0x2c & 0x1e = 0x0c, the same as for plain UDP over IPv4, so no-listen
    // plays no part.
    return dns_dispatch_getudp(mgr, sm, tm, &addr, 4096, 1000, maxrequests, 16411, 16433, attrs,
                               0x1e, d);
  }
  kel_sockaddr_t local(dns_dispatch_t *d) {
    kel_sockaddr_t a;
    EXPECT_EQ(dns_dispatch_getlocaladdress(d, &a), KEL_R_SUCCESS);
    return a;
  }
  // The address of the socket this one query uses, which is where its server has to send the
  // reply.
  kel_sockaddr_t entrylocal(dns_dispentry_t *e) {
    kel_sockaddr_t a{};
    EXPECT_EQ(kel_socket_getsockname(dns_dispatch_getentrysocket(e), &a), KEL_R_SUCCESS);
    return a;
  }

  dns_dispatchmgr_t *mgr = nullptr;
};

TEST_F(Dispatch, SameAddressAndPortShareOneDispatch) {
  kel_sockaddr_t addr = loopback4(free_port());
  dns_dispatch_t *a = nullptr, *b = nullptr, *c = nullptr, *x = nullptr;
  ASSERT_EQ(get(addr, kQuery, &a), KEL_R_SUCCESS);
  ASSERT_EQ(get(addr, kQuery, &b), KEL_R_SUCCESS);
  EXPECT_EQ(a, b);
  // The mask ignores make-query and no-listen: a listener shares it too.
  ASSERT_EQ(get(addr, kListen4, &c), KEL_R_SUCCESS);
  EXPECT_EQ(a, c);
  // The dispatch was created without this flag; it gained it when the listener came to share it.
  EXPECT_TRUE(dns_dispatch_getattributes(c) & DNS_DISPATCHATTR_NOLISTEN);
  // An exclusive one on the same address is another dispatch.
  ASSERT_EQ(get(loopback4(0), kExcl, &x), KEL_R_SUCCESS);
  EXPECT_NE(x, a);
  EXPECT_EQ(kel_sockaddr_getport(&addr), portof(local(a)));
  // Each get() took a reference, so three detaches are due although a, b and c point to the same
  // dispatch.
  dns_dispatch_detach(&a);
  dns_dispatch_detach(&b);
  dns_dispatch_detach(&c);
  dns_dispatch_detach(&x);
  // Detaching clears the caller's pointer, so a can be passed to get() again below.
  EXPECT_EQ(a, nullptr);
  // Once all are gone, the address is free for a new one.
  ASSERT_EQ(get(addr, kQuery, &a), KEL_R_SUCCESS);
  dns_dispatch_detach(&a);
}

TEST_F(Dispatch, AddressesThatCannotBeHadFail) {
  struct Case {
    const char *addr;
    unsigned int attrs;
  } cases[] = {
      {"192.0.2.1", kQuery},                          // not ours
      {"192.0.2.1", kExcl},                           // not ours, exclusive
      {"127.0.0.1", DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV6},  // wrong family
  };
  for (const Case &c : cases) {
    struct in_addr ina;
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &ina), 1);
    kel_sockaddr_t sa;
    kel_sockaddr_fromin(&sa, &ina, 0);
    dns_dispatch_t *d = nullptr;
    EXPECT_NE(get(sa, c.attrs, &d), KEL_R_SUCCESS) << c.addr;
    // A failed call leaves the pointer null, so there is nothing to detach.
    EXPECT_EQ(d, nullptr);
  }
  // A port taken by someone else (without SO_REUSEPORT).
  Raw other;
  // other stays in scope to the end of the test and so holds the port while the dispatch asks for
  // it.
  kel_sockaddr_t taken = other.udp();
  dns_dispatch_t *d = nullptr;
  EXPECT_EQ(get(taken, kQuery, &d), KEL_R_ADDRINUSE);
}

TEST_F(Dispatch, DuplicateSocketsOnOnePortBothReceive) {
  kel_sockaddr_t addr = loopback4(free_port());
  dns_dispatch_t *first = nullptr, *second = nullptr;
  ASSERT_EQ(dns_dispatch_getudp_dup(mgr, sm, tm, &addr, 4096, 1000, 32768, 8219, 8237, kListen4,
                                    0x1e, &first, nullptr),
            KEL_R_SUCCESS);
  // Passing the first dispatch as the last argument asks for a duplicate of it; the null in the
  // call before asked for a fresh one.
  ASSERT_EQ(dns_dispatch_getudp_dup(mgr, sm, tm, &addr, 4096, 1000, 32768, 8219, 8237, kListen4,
                                    0x1e, &second, first),
            KEL_R_SUCCESS);
  ASSERT_NE(first, second);
  kel_socket_t *s1 = dns_dispatch_getsocket(first), *s2 = dns_dispatch_getsocket(second);
  ASSERT_NE(s1, s2);
  kel_sockaddr_t a1, a2;
  ASSERT_EQ(kel_socket_getsockname(s1, &a1), KEL_R_SUCCESS);
  ASSERT_EQ(kel_socket_getsockname(s2, &a2), KEL_R_SUCCESS);
  // Two sockets, one address and port: what a listener with several readers needs.
  EXPECT_TRUE(kel_sockaddr_equal(&a1, &a2)) << fmt(a1) << " " << fmt(a2);

  // No-listen: the clients read.  Keep a read posted on each socket and
  // send from many source ports until both have had datagrams.
  struct Client {
    kel_socket_t *sock = nullptr;
    kel_task_t *task = nullptr;
    // Each read reuses this embedded event, so it is never freed, and the Client must stay alive
    // while a read is posted.
    kel_socketevent_t ev{};
    unsigned char buf[512] = {};
    Mailbox *box = nullptr;
    int tag = 0;
  };
  Mailbox box;
  Client c1, c2;
  c1.sock = s1;
  c2.sock = s2;
  c1.box = c2.box = &box;
  c1.tag = 1;
  c2.tag = 2;
  auto handler = [](kel_task_t *task, kel_event_t *ev) {
    auto *c = static_cast<Client *>(ev->ev_arg);
    auto *sev = static_cast<kel_socketevent_t *>(ev);
    Report r;
    r.result = sev->result;
    r.tag = c->tag;
    // A failed or cancelled read is not posted again, and that ends the cycle.
    if (sev->result == KEL_R_SUCCESS) {
      kel_region_t reg{c->buf, sizeof(c->buf)};
      // The next read is posted before the report goes out. Once the test has taken a report the
      // socket has a read waiting again, so the cancel at the end always finds one to cancel.
      EXPECT_EQ(kel_socket_recv2(c->sock, &reg, 1, task, &c->ev, 0), KEL_R_SUCCESS);
    }
    c->box->put(r);
  };
  for (Client *c : {&c1, &c2}) {
    ASSERT_EQ(kel__task_create(tm, 0, &c->task), KEL_R_SUCCESS);
    kel_event_init(&c->ev, sizeof(c->ev), 0, nullptr, KEL_SOCKEVENT_RECVDONE, handler, c, c,
                   nullptr, nullptr);
    kel_region_t reg{c->buf, sizeof(c->buf)};
    ASSERT_EQ(kel_socket_recv2(c->sock, &reg, 1, c->task, &c->ev, 0), KEL_R_SUCCESS);
  }
  // An idle worker also reads datagrams waiting on its sibling socket, so
  // one client may answer a run of datagrams the kernel gave the other:
  // many senders, until both have been seen.
  std::set<int> seen;
  // Stops as soon as tags 1 and 2 have both been seen; the limit keeps a kernel that favours one
  // socket from looping for ever.
  for (int i = 0; i < 2000 && seen.size() < 2; i++) {
    // A new socket each round means a new source port. The kernel spreads datagrams by their
    // addresses and ports, so a single sender could keep hitting the same socket.
    Raw sender;
    sender.udp();
    sender.sendto(header(static_cast<dns_messageid_t>(i), false), addr);
    Report r;
    ASSERT_TRUE(box.take(&r));
    EXPECT_EQ(r.result, KEL_R_SUCCESS);
    seen.insert(r.tag);
  }
  EXPECT_EQ(seen.size(), 2u) << "the kernel spread no datagram to one of the sockets";
  for (Client *c : {&c1, &c2}) {
    kel_socket_cancel(c->sock, c->task, KEL_SOCKCANCEL_RECV);
    Report r;
    // Waits for the cancelled read to report before the test moves on, because the event lives in
    // the Client on this stack.
    ASSERT_TRUE(box.take(&r));
    EXPECT_EQ(r.result, KEL_R_CANCELED);
    kel__task_detach(&c->task);
  }
  // As the interface manager lets them go.
  dns_dispatch_changeattributes(second, 0, DNS_DISPATCHATTR_NOLISTEN);
  // The new value 0 under the mask NOLISTEN takes that flag away.
  dns_dispatch_changeattributes(first, 0, DNS_DISPATCHATTR_NOLISTEN);
  dns_dispatch_detach(&second);
  dns_dispatch_detach(&first);
}

TEST_F(Dispatch, ExclusiveSourcePortsComeFromTheSetOnly) {
  // A set, because free_port may return a number it gave before; the loop goes on until eight
  // different ones are there.
  std::set<in_port_t> ports;
  while (ports.size() < 8) ports.insert(free_port());
  kel_portset_t *v4 = nullptr;
  ASSERT_EQ(kel_portset_create(mctx, &v4), KEL_R_SUCCESS);
  for (in_port_t p : ports) kel_portset_add(v4, p);
  ASSERT_EQ(dns_dispatchmgr_setavailports(mgr, v4, nullptr), KEL_R_SUCCESS);
  kel_portset_destroy(mctx, &v4);  // the manager keeps its own copy

  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), kExcl, &d), KEL_R_SUCCESS);
  // An exclusive dispatch has no socket of its own and reports port 0. Sockets come with the
  // queries.
  EXPECT_EQ(dns_dispatch_getsocket(d), nullptr);
  EXPECT_EQ(portof(local(d)), 0);
  Raw server;
  kel_sockaddr_t to = server.udp();
  Sink sink;
  std::set<in_port_t> used;
  for (int i = 0; i < 30; i++) {
    dns_dispentry_t *e = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm),
              KEL_R_SUCCESS);
    in_port_t p = portof(entrylocal(e));
    EXPECT_TRUE(ports.count(p)) << p;
    used.insert(p);
    dns_dispatch_removeresponse(&e, nullptr);
    std::this_thread::sleep_for(5ms);  // its socket closes on the loop, soon after
  }
  // With even draws from eight ports, thirty equal ones have a chance of 1 in 8 to the power of
  // 29.
  EXPECT_GE(used.size(), 2u);  // drawn at random, not always the first

  // No ports at all: addresponse says so.
  kel_portset_t *none = nullptr;
  ASSERT_EQ(kel_portset_create(mctx, &none), KEL_R_SUCCESS);
  // The dispatch made earlier feels this change too, which shows that the ports are looked up per
  // query and not fixed when the dispatch is created.
  ASSERT_EQ(dns_dispatchmgr_setavailports(mgr, none, nullptr), KEL_R_SUCCESS);
  kel_portset_destroy(mctx, &none);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  EXPECT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm), KEL_R_NOMORE);
  dns_dispatch_detach(&d);
}

// Replies from the wrong peer, with the wrong id, or without QR are
// dropped (and counted); the right one comes once.
class Matching : public Dispatch, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(Matching, OnlyTheRightPeerAndIdAreDelivered) {
  kel_stats_t *stats = nullptr;
  ASSERT_EQ(kel_stats_create(mctx, &stats, 30), KEL_R_SUCCESS);
  dns_dispatchmgr_setstats(mgr, stats);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), GetParam(), &d), KEL_R_SUCCESS);
  Raw server, spoofer;
  kel_sockaddr_t to = server.udp();
  spoofer.udp();
  Sink sink;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm), KEL_R_SUCCESS);
  kel_sockaddr_t ours = entrylocal(e);

  spoofer.sendto(header(id, true, "spoofed"), ours);
  // Flipping the lowest bit always gives another id, with no wrap to think of: 0x1234 becomes
  // 0x1235.
  server.sendto(header(static_cast<dns_messageid_t>(id ^ 1), true, "wrong id"), ours);
  server.sendto(header(id, false, "a query"), ours);
  // Five bytes, less than a header, so there is not even a whole header to match.
  server.sendto("short", ours);
  // Sent last, so that the first report being this one shows that none of the four before it was
  // delivered.
  server.sendto(header(id, true, "right"), ours);
  Report r;
  ASSERT_TRUE(sink.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, header(id, true, "right"));
  EXPECT_TRUE(kel_sockaddr_equal(&r.address, &to));
  // Also gives stray datagrams time to be handled before the counter is read.
  EXPECT_TRUE(sink.box.quiet());
  // Of the four dropped datagrams two count as mismatches.
  EXPECT_EQ(kel_stats_get(stats, 9), 2u);  // Mismatch

  dns_dispatch_removeresponse(&e, nullptr);
  // After removal the same reply finds nobody.
  server.sendto(header(id, true, "late"), ours);
  EXPECT_TRUE(sink.box.quiet());
  dns_dispatch_detach(&d);
  kel_stats_detach(&stats);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Matching, ::testing::Values(kQuery, kExcl),
                         [](const auto &info) {
                           // The suffix becomes part of the test name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param == kExcl ? "exclusive" : "shared");
                         });

// Two replies with the query's id from its server (a forgery that
// guessed both, then the true one): each is handed over whole.  The
// first is held (not freed) while the second reaches the socket: its
// bytes must not change (an exclusive query's reply is handed over in
// its read buffer, not copied), and the second still comes.
struct Holder {
  Mailbox box;
  // Guards held, which the task's thread sets and the test thread reads.
  std::mutex m;
  kel_event_t *held = nullptr;
};

void hold_first(kel_task_t *, kel_event_t *ev) {
  auto *h = static_cast<Holder *>(ev->ev_arg);
  auto *de = static_cast<dns_dispatchevent_t *>(ev);
  Report r;
  r.result = de->result;
  if (de->result == KEL_R_SUCCESS)
    r.data.assign(static_cast<char *>(de->buffer.base), de->buffer.used);
  {
    std::lock_guard<std::mutex> l(h->m);
    // Keeps the first event and clears ev, so the free below skips it. Later events are freed as
    // usual.
    if (h->held == nullptr) {
      h->held = ev;
      ev = nullptr;
    }
  }
  if (ev != nullptr) kel_event_free(&ev);
  // Comes after held is set, so a test that has taken the first report will find the event there.
  h->box.put(r);
}

TEST_P(Matching, ReplyHeldByItsHandlerStaysWholeAndTheNextOneStillComes) {
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), GetParam(), &d), KEL_R_SUCCESS);
  Raw server;
  kel_sockaddr_t to = server.udp();
  Holder h;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, hold_first, &h, &id, &e, sm),
            KEL_R_SUCCESS);
  // A shared query is answered at the dispatch's address, an exclusive one at its own socket.
  kel_sockaddr_t ours = GetParam() == kExcl ? entrylocal(e) : local(d);
  const std::string first = header(id, true, "forged");
  const std::string second = header(id, true, "the true one, a little longer");
  server.sendto(first, ours);
  Report r;
  ASSERT_TRUE(h.box.take(&r));
  EXPECT_EQ(r.data, first);

  // No check is made on whether this reply arrives before or after the held event is freed; both
  // are accepted, as long as it comes.
  server.sendto(second, ours);
  std::this_thread::sleep_for(200ms);  // time for the socket to be read, if it were
  kel_event_t *held;
  {
    std::lock_guard<std::mutex> l(h.m);
    held = h.held;
  }
  ASSERT_NE(held, nullptr);
  auto *de = static_cast<dns_dispatchevent_t *>(held);
  // If the second reply had been read into the same memory, the six bytes after the header would
  // be "the tr" and not "forged".
  EXPECT_EQ(std::string(static_cast<char *>(de->buffer.base), de->buffer.used), first)
      << "changed while held";
  kel_event_free(&held);  // from this thread, not the query's task

  ASSERT_TRUE(h.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, second);
  EXPECT_TRUE(h.box.quiet());
  dns_dispatch_removeresponse(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_F(Dispatch, BlackholedPeersAreIgnored) {
  dns_acl_t *any = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), KEL_R_SUCCESS);
  // Set before the dispatch exists, and lifted further down while the query is waiting: the list
  // applies at the time a datagram comes in.
  dns_dispatchmgr_setblackhole(mgr, any);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(mgr), any);
  // The test gives up its reference while the manager goes on using the list, so the manager must
  // hold one too.
  dns_acl_detach(&any);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), kQuery, &d), KEL_R_SUCCESS);
  Raw server;
  kel_sockaddr_t to = server.udp();
  Sink sink;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm), KEL_R_SUCCESS);
  server.sendto(header(id, true), local(d));
  EXPECT_TRUE(sink.box.quiet());
  dns_dispatchmgr_setblackhole(mgr, nullptr);
  // The same bytes as before; now they arrive, so it was the list that stopped the first ones.
  server.sendto(header(id, true), local(d));
  Report r;
  EXPECT_TRUE(sink.box.take(&r));
  dns_dispatch_removeresponse(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_F(Dispatch, ImportedReplyIsCopiedBeforeTheBufferIsReused) {
  dns_dispatch_t *d = nullptr;
  // A no-listen dispatch leaves reading to its client, so replies get in through
  // dns_dispatch_importrecv.
  ASSERT_EQ(get(loopback4(0), kListen4, &d), KEL_R_SUCCESS);
  // Nobody has to listen there: the address is merely compared with the one in the event.
  kel_sockaddr_t to = loopback4(5353);
  Sink sink;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm), KEL_R_SUCCESS);

  // What a client's receive event looks like after a datagram came.
  std::string bytes = header(id, true, "imported");
  unsigned char buf[512];
  std::memcpy(buf, bytes.data(), bytes.size());
  kel_socketevent_t sev{};
  kel_event_init(&sev, sizeof(sev), 0, nullptr, KEL_SOCKEVENT_RECVDONE, nullptr, nullptr,
                 nullptr, nullptr, nullptr);
  sev.result = KEL_R_SUCCESS;
  sev.region = {buf, sizeof(buf)};
  // n is the length of the message; region spans the whole 512-byte buffer and says nothing about
  // it.
  sev.n = static_cast<unsigned int>(bytes.size());
  sev.address = to;
  dns_dispatch_importrecv(d, &sev);
  // If the delivered event still pointed into buf, the report could hold 0xee bytes and not the
  // message.
  std::memset(buf, 0xee, sizeof(buf));  // the client reuses it at once
  Report r;
  ASSERT_TRUE(sink.box.take(&r));
  EXPECT_EQ(r.data, bytes);
  // From another peer it matches nothing.
  std::memcpy(buf, bytes.data(), bytes.size());
  // With the bytes put back, the port is the one thing that differs from the delivered message, so
  // it has to be part of the match.
  sev.address = loopback4(5354);
  dns_dispatch_importrecv(d, &sev);
  EXPECT_TRUE(sink.box.quiet());
  dns_dispatch_removeresponse(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_F(Dispatch, CancelTellsEveryQueryOnce) {
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), kQuery, &d), KEL_R_SUCCESS);
  Raw server;
  kel_sockaddr_t to = server.udp();
  Sink s1, s2;
  s1.tag = 1;
  s2.tag = 2;
  dns_dispentry_t *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
  dns_messageid_t id1, id2, id3;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &s1, &id1, &e1, sm), KEL_R_SUCCESS);
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &s2, &id2, &e2, sm), KEL_R_SUCCESS);
  // Both queries wait for the same server on the same socket, so the id is all that tells their
  // replies apart.
  EXPECT_NE(id1, id2);
  dns_dispatch_cancel(d);
  // The second cancel must add nothing; a second report would break the quiet checks below.
  dns_dispatch_cancel(d);
  for (Sink *s : {&s1, &s2}) {
    Report r;
    ASSERT_TRUE(s->box.take(&r));
    EXPECT_EQ(r.result, KEL_R_CANCELED);
  }
  server.sendto(header(id1, true), local(d));
  EXPECT_TRUE(s1.box.quiet());
  // A short wait is enough, as the check on s1 has already given the datagram its time.
  EXPECT_TRUE(s2.box.quiet(10ms));
  EXPECT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &s1, &id3, &e3, sm),
            KEL_R_SHUTTINGDOWN);
  // A cancelled entry still belongs to the caller and has to be removed before the dispatch is
  // detached.
  dns_dispatch_removeresponse(&e1, nullptr);
  dns_dispatch_removeresponse(&e2, nullptr);
  dns_dispatch_detach(&d);
}

TEST_F(Dispatch, ReplyQueuedForARemovedQueryIsNeverHandedOver) {
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), kQuery, &d), KEL_R_SUCCESS);
  Raw server;
  kel_sockaddr_t to = server.udp();
  // On the heap so that it can be deleted while the reply is still queued; a handler called after
  // that would touch freed memory.
  auto *sink = new Sink;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, sink, &id, &e, sm), KEL_R_SUCCESS);
  // Hold the query's task busy so the reply waits in its queue.
  std::atomic<bool> release{false}, busy{false};
  struct Hold {
    std::atomic<bool> *release, *busy;
  } hold{&release, &busy};
  // A task runs its events one at a time, so while this one spins the reply stays behind it in the
  // queue.
  kel_event_t *blocker = kel_event_allocate(
      mctx, nullptr, KEL_EVENTTYPE(0x7777, 1),
      [](kel_task_t *, kel_event_t *ev) {
        auto *h = static_cast<Hold *>(ev->ev_arg);
        // Tells the test thread that the task is occupied. The reply is sent after that, or it
        // could be handled before the blocker.
        h->busy->store(true);
        while (!h->release->load()) std::this_thread::sleep_for(1ms);
        kel_event_free(&ev);
      },
      &hold, sizeof(kel_event_t));
  kel__task_send(task, &blocker);
  while (!busy.load()) std::this_thread::sleep_for(1ms);
  server.sendto(header(id, true), local(d));
  std::this_thread::sleep_for(100ms);  // the reply is queued behind the blocker
  // Removing the entry has to deal with the reply already in the task's queue, not just with later
  // ones.
  dns_dispatch_removeresponse(&e, nullptr);
  delete sink;  // what a caller does once it forgot the query
  release.store(true);
  // Lets the task work through its queue after the release, while a handler run by mistake would
  // still fall within the test.
  std::this_thread::sleep_for(100ms);
  dns_dispatch_detach(&d);
}

// Exclusive queries of several threads at once: each joins and leaves the
// one dispatch while the others' replies come in and their entries are
// freed on the workers; then a cancel finds every query still waiting.
TEST_F(Dispatch, ExclusiveQueriesOfManyThreadsComeAndGoWhole) {
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(get(loopback4(0), kExcl, &d), KEL_R_SUCCESS);
  constexpr int kThreads = 4, kRounds = 150, kLeft = 5;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Sized before the threads start, so the sinks stay at the addresses the queries are given.
  std::vector<Sink> left(kThreads * kLeft);
  std::vector<dns_dispentry_t *> waiting(kThreads * kLeft, nullptr);
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      Raw server;
      kel_sockaddr_t to = server.udp();
      Sink sink;
      for (int i = 0; i < kRounds; i++) {
        dns_dispentry_t *e = nullptr;
        dns_messageid_t id;
        ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e, sm),
                  KEL_R_SUCCESS);
        // Thread and round, such as "2/17", so a reply that reached another thread's query would
        // show in the comparison.
        std::string tail = std::to_string(t) + "/" + std::to_string(i);
        server.sendto(header(id, true, tail), entrylocal(e));
        Report r;
        ASSERT_TRUE(sink.box.take(&r));
        EXPECT_EQ(r.result, KEL_R_SUCCESS);
        EXPECT_EQ(r.data, header(id, true, tail));
        dns_dispatch_removeresponse(&e, nullptr);
        answered++;
      }
      for (int i = 0; i < kLeft; i++) {
        dns_messageid_t id;
        // Each thread has its own run of slots, so no lock is needed: thread 2 with i = 3 uses 2 *
        // 5 + 3 = 13.
        ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &left[t * kLeft + i], &id,
                                           &waiting[t * kLeft + i], sm),
                  KEL_R_SUCCESS);
      }
    });
  }
  // Joined before the cancel, so the twenty queries left waiting are registered by then and nobody
  // writes to the vectors any more.
  for (auto &th : threads) th.join();
  // 4 * 150 = 600. A failed ASSERT returns from its thread's lambda alone, so a thread that gave
  // up early shows here as well.
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  dns_dispatch_cancel(d);
  for (Sink &s : left) {
    Report r;
    ASSERT_TRUE(s.box.take(&r));
    EXPECT_EQ(r.result, KEL_R_CANCELED);
    EXPECT_TRUE(s.box.quiet(1ms));
  }
  // Taken by reference, so the call clears the slot in the vector and not a copy.
  for (dns_dispentry_t *&e : waiting) dns_dispatch_removeresponse(&e, nullptr);
  dns_dispatch_detach(&d);
}

TEST_F(Dispatch, QueriesBeyondTheMaximumAreRefused) {
  dns_dispatch_t *d = nullptr;
  // Room for two waiting queries.
  ASSERT_EQ(get(loopback4(0), kQuery, &d, 2), KEL_R_SUCCESS);
  kel_sockaddr_t to = loopback4(53);
  Sink sink;
  dns_dispentry_t *e[3] = {};
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e[0], sm),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e[1], sm),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e[2], sm), KEL_R_QUOTA);
  dns_dispatch_removeresponse(&e[0], nullptr);
  // The same call that was refused now passes: removing an entry frees its place at once.
  EXPECT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &e[2], sm),
            KEL_R_SUCCESS);
  dns_dispatch_removeresponse(&e[1], nullptr);
  dns_dispatch_removeresponse(&e[2], nullptr);
  dns_dispatch_detach(&d);
}

// A refused exclusive query has had its socket and entry made already:
// both go again, and the dispatch still frees whole.
TEST_F(Dispatch, RefusedExclusiveQueriesLeaveNothingBehind) {
  struct Case {
    const char *what;
    bool cancel;
    kel_result_t refused;
  };
  for (const Case &c : {Case{"over the maximum", false, KEL_R_QUOTA},
                        Case{"after a cancel", true, KEL_R_SHUTTINGDOWN}}) {
    SCOPED_TRACE(c.what);
    dns_dispatch_t *d = nullptr;
    // With a maximum of one, the first query takes the only place.
    ASSERT_EQ(get(loopback4(0), kExcl, &d, 1), KEL_R_SUCCESS);
    kel_sockaddr_t to = loopback4(53);
    Sink sink;
    dns_dispentry_t *first = nullptr, *second = nullptr;
    dns_messageid_t id;
    ASSERT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &first, sm),
              KEL_R_SUCCESS);
    if (c.cancel) {
      dns_dispatch_cancel(d);
      Report r;
      // The cancel report is taken here, so the quiet check at the end concerns the refused query
      // alone.
      ASSERT_TRUE(sink.box.take(&r));
      EXPECT_EQ(r.result, KEL_R_CANCELED);
    }
    // After a cancel the first entry still fills the only place, yet the answer is
    // KEL_R_SHUTTINGDOWN: the cancel is reported ahead of the quota.
    EXPECT_EQ(dns_dispatch_addresponse(d, &to, task, on_reply, &sink, &id, &second, sm),
              c.refused);
    // The refused entry is not handed out, so there is nothing for the caller to remove.
    EXPECT_EQ(second, nullptr);
    dns_dispatch_removeresponse(&first, nullptr);
    dns_dispatch_detach(&d);
    EXPECT_TRUE(sink.box.quiet(10ms));
  }
}

TEST_F(Dispatch, TcpRepliesMatchedAndTheEndOfTheStreamReported) {
  Raw listener;
  kel_sockaddr_t where = listener.tcplisten();
  int peer = -1;
  kel_socket_t *sock = tcpconnect(listener, where, &peer);
  ASSERT_GE(peer, 0);
  dns_dispatch_t *d = nullptr;
  ASSERT_EQ(dns_dispatch_createtcp(mgr, sock, tm, 4096, 10, 10, 3, 5,
                                   DNS_DISPATCHATTR_MAKEQUERY, &d),
            KEL_R_SUCCESS);
  kel_socket_detach(&sock);  // the dispatch has its own reference
  // The flag was not passed in; creating the dispatch from a TCP socket sets it.
  EXPECT_TRUE(dns_dispatch_getattributes(d) & DNS_DISPATCHATTR_TCP);
  Sink sink;
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(dns_dispatch_addresponse(d, &where, task, on_reply, &sink, &id, &e, sm),
            KEL_R_SUCCESS);
  // Queries over TCP share the one connection, unlike exclusive UDP ones.
  EXPECT_EQ(dns_dispatch_getentrysocket(e), dns_dispatch_getsocket(d));
  // Both messages go out in one write, so the dispatch has to split the stream itself and skip an
  // id that nobody waits for. The cast lets id 65535 wrap to 0.
  std::string bytes = frame(header(static_cast<dns_messageid_t>(id + 1), true, "other")) +
                      frame(header(id, true, "mine"));
  ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  Report r;
  ASSERT_TRUE(sink.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, header(id, true, "mine"));
  ::close(peer);
  // The query was answered already, but its entry is still registered, so it hears of the end of
  // the stream too, and once.
  ASSERT_TRUE(sink.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_EOF);
  EXPECT_TRUE(sink.box.quiet(100ms));
  dns_dispentry_t *e2 = nullptr;
  // A new query on the ended connection is refused at once with the same result and needs no
  // removal.
  EXPECT_EQ(dns_dispatch_addresponse(d, &where, task, on_reply, &sink, &id, &e2, sm), KEL_R_EOF);
  dns_dispatch_removeresponse(&e, nullptr);
  dns_dispatch_detach(&d);
}

}  // namespace
