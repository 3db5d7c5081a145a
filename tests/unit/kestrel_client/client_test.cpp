// Client objects, request reception, responses and the client state
// machine, driven over real loopback sockets by a real task manager.
//
// Query answering is replaced by a stand-in (ns_query_start below) that
// records what the request handler decided (view, UDP size, attributes)
// and answers with the question, plus a large TXT rrset for names that
// begin with "big", so truncation can be seen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/netaddr.h>
#include <kel/quota.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>

#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/query.h>
#include <kestrel/server.h>

namespace {

// What the stand-in for query answering saw of the last request.
struct Seen {
  std::atomic<int> queries{0};
  std::string view;
  unsigned int udpsize = 0;
  std::uint32_t attributes = 0;
  std::atomic<int> cancels{0};
  ns_client_t *cancelled = nullptr;
};
Seen seen;
kel_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;

// A reply as another server sent it (id 0xbeef, QR AA RA, one question,
// one A record with a compression pointer).
std::vector<unsigned char> raw_reply = {
    0xbe, 0xef, 0x84, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
    3, 'r', 'a', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,
    0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 53};

void add_big_answer(ns_client_t *client, unsigned int records) {
  dns_message_t *m = client->message;
  dns_name_t *qname = m->sections[DNS_SECTION_QUESTION].head;
  dns_name_t *name = nullptr;
  ASSERT_EQ(dns_message_gettempname(m, &name), KEL_R_SUCCESS);
  kel_buffer_t *b = nullptr;
  (void)b;
  dns_name_clone(qname, name);
  dns_rdatalist_t *list = nullptr;
  ASSERT_EQ(dns_message_gettemprdatalist(m, &list), KEL_R_SUCCESS);
  list->rdclass = 1;
  list->type = 16;  // TXT
  list->ttl = 300;
  static unsigned char txt[256];
  txt[0] = 250;
  for (unsigned int i = 1; i <= 250; i++) txt[i] = 'x';
  for (unsigned int i = 0; i < records; i++) {
    dns_rdata_t *rdata = nullptr;
    ASSERT_EQ(dns_message_gettemprdata(m, &rdata), KEL_R_SUCCESS);
    txt[1] = static_cast<unsigned char>('a' + i % 26);  // distinct records
    txt[2] = static_cast<unsigned char>('a' + i / 26);
    static unsigned char copies[64][251];
    std::memcpy(copies[i], txt, 251);
    rdata->data = copies[i];
    rdata->length = 251;
    rdata->rdclass = 1;
    rdata->type = 16;
    dns_rdatalist_append(list, rdata);
  }
  dns_rdataset_t *rdataset = nullptr;
  ASSERT_EQ(dns_message_gettemprdataset(m, &rdataset), KEL_R_SUCCESS);
  ASSERT_EQ(dns_rdatalist_tordataset(list, rdataset), KEL_R_SUCCESS);
  dns_name_t *owner = name;
  owner->list.head = owner->list.tail = nullptr;
  rdataset->link.prev = rdataset->link.next = nullptr;
  owner->list.head = owner->list.tail = rdataset;
  dns_message_addname(m, owner, DNS_SECTION_ANSWER);
}

}  // namespace

// --- stand-ins for the daemon's other modules ------------------------------

kel_result_t ns_query_init(ns_client_t *client) {
  std::memset(&client->query, 0, sizeof(client->query));
  return kel_mutex_init(&client->query.fetchlock);
}
void ns_query_free(ns_client_t *client) { kel_mutex_destroy(&client->query.fetchlock); }
// The clients that let go of their kept databases, and whether one did so
// off its own task.
std::vector<ns_client_t *> dropped;
bool dropped_offtask = false;
void ns_query_dropkept(ns_client_t *client) {
  kel_mutex_lock(&seen_lock);
  dropped.push_back(client);
  if (kel__task_current() != client->task) dropped_offtask = true;
  kel_mutex_unlock(&seen_lock);
}
void ns_query_cancel(ns_client_t *client) {
  seen.cancelled = client;
  seen.cancels++;
}
// The stand-in never asks the send to keep a response.
void ns_query_memoize(ns_client_t *, const unsigned char *, unsigned int) {}
void ns_query_start(ns_client_t *client) {
  kel_mutex_lock(&seen_lock);
  seen.view = client->view != nullptr ? client->view->name : "";
  seen.udpsize = client->udpsize;
  seen.attributes = client->attributes;
  kel_mutex_unlock(&seen_lock);
  dns_message_t *m = client->message;
  dns_name_t *qname = m->sections[DNS_SECTION_QUESTION].head;
  char first[4] = {0, 0, 0, 0};
  if (qname != nullptr && qname->length > 4) std::memcpy(first, qname->ndata + 1, 3);
  bool big = std::strcmp(first, "big") == 0;
  if (std::strcmp(first, "raw") == 0) {
    // Relayed as a forwarded update's reply would be.
    dns_message_t *relayed = nullptr;
    dns_message_create(client->mctx, DNS_MESSAGE_INTENTPARSE, &relayed);
    kel_buffer_t b;
    kel_buffer_init(&b, raw_reply.data(), static_cast<unsigned int>(raw_reply.size()));
    kel_buffer_add(&b, static_cast<unsigned int>(raw_reply.size()));
    EXPECT_EQ(dns_message_parse(relayed, &b, 0), KEL_R_SUCCESS);
    seen.queries++;
    ns_client_sendraw(client, relayed);
    dns_message_destroy(&relayed);
    return;
  }
  if (dns_message_reply(m, true) != KEL_R_SUCCESS) {
    ns_client_next(client, DNS_R_FORMERR);
    seen.queries++;
    return;
  }
  m->flags |= DNS_MESSAGEFLAG_AA;
  if (big) add_big_answer(client, 40);
  seen.queries++;
  ns_client_send(client);
}

kel_result_t ns_os_gethostname(char *buf, std::size_t len) {
  std::snprintf(buf, len, "%s", "testhost.example");
  return KEL_R_SUCCESS;
}

// Process-wide settings the daemon's main module defines.
kel_mem_t *ns_g_mctx = nullptr;
kel_taskmgr_t *ns_g_taskmgr = nullptr;
kel_timermgr_t *ns_g_timermgr = nullptr;
kel_socketmgr_t *ns_g_socketmgr = nullptr;
kel_logmodule_t *ns_g_modules = nullptr;
kel_logcategory_t *ns_g_categories = nullptr;
ns_server *ns_g_server = nullptr;
bool ns_g_clienttest = false;
std::atomic<std::uint16_t> ns_g_udpsize{4096};
ns_requestcounter ns_client_requests;
unsigned int ns_g_udpdisp = 1;
bool ns_g_pebbledonly = false;
std::atomic<int> ns_g_listen{3};
const char *ns_g_version = nullptr;
bool pebbled_g_useresolvconf = false;
void ns_add_reserved_dispatch(ns_server_t *, const kel_sockaddr_t *) {}

namespace {

// --- wire helpers -----------------------------------------------------------

struct Query {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // RD
  std::string qname = "www.example.";
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  int edns = -1;  // -1: no OPT; else the version
  std::uint16_t ednssize = 4096;
  std::uint16_t ednsflags = 0;
  bool nsid = false;
};

std::vector<unsigned char> wire(const Query &q) {
  std::vector<unsigned char> w;
  auto put16 = [&](unsigned int v) {
    w.push_back(static_cast<unsigned char>(v >> 8));
    w.push_back(static_cast<unsigned char>(v));
  };
  put16(q.id);
  put16(q.flags);
  put16(1);
  put16(0);
  put16(0);
  put16(q.edns >= 0 ? 1 : 0);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= q.qname.size(); i++) {
    if (i == q.qname.size() || q.qname[i] == '.') {
      if (i > start) {
        w.push_back(static_cast<unsigned char>(i - start));
        for (std::size_t j = start; j < i; j++) w.push_back(static_cast<unsigned char>(q.qname[j]));
      }
      start = i + 1;
    }
  }
  w.push_back(0);
  put16(q.qtype);
  put16(q.qclass);
  if (q.edns >= 0) {
    w.push_back(0);
    put16(41);
    put16(q.ednssize);
    w.push_back(0);
    w.push_back(static_cast<unsigned char>(q.edns));
    put16(q.ednsflags);
    if (q.nsid) {
      // A cookie-like option first, then NSID with data: both are walked.
      put16(12);
      put16(10);
      put16(2);
      put16(0);
      put16(3);
      put16(2);
      put16(0xabcd);
    } else {
      put16(0);
    }
  }
  return w;
}

struct Response {
  bool got = false;
  std::vector<unsigned char> bytes;
  unsigned int id() const { return (bytes[0] << 8) | bytes[1]; }
  unsigned int flags() const { return (bytes[2] << 8) | bytes[3]; }
  unsigned int rcode() const { return bytes[3] & 0xf; }
  unsigned int count(int section) const {
    return (bytes[4 + 2 * section] << 8) | bytes[5 + 2 * section];
  }
  bool tc() const { return (flags() & 0x0200) != 0; }
  // The OPT of the additional section: found by scanning from the end for
  // the root name and type 41 (the tests' responses end with it).
  bool opt(unsigned int *size, unsigned int *ttl, std::vector<unsigned char> *rdata) const {
    for (std::size_t i = 12; i + 11 <= bytes.size(); i++) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 41) {
        unsigned int rdlen = (bytes[i + 9] << 8) | bytes[i + 10];
        if (i + 11 + rdlen != bytes.size()) continue;
        *size = (bytes[i + 3] << 8) | bytes[i + 4];
        *ttl = (static_cast<unsigned int>(bytes[i + 5]) << 24) | (bytes[i + 6] << 16) |
               (bytes[i + 7] << 8) | bytes[i + 8];
        rdata->assign(bytes.begin() + static_cast<long>(i + 11), bytes.end());
        return true;
      }
    }
    return false;
  }
};

// A UDP socket of the test's own on 127.0.0.1.
struct UdpPeer {
  int fd = -1;
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  }
  ~UdpPeer() { ::close(fd); }
  void send(const std::vector<unsigned char> &w, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    ::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  }
  Response recv(int timeout_ms = 2000) {
    Response r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return r;
    unsigned char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return r;
    r.got = true;
    r.bytes.assign(buf, buf + n);
    return r;
  }
};

// A TCP connection of the test's own.
struct TcpPeer {
  int fd = -1;
  explicit TcpPeer(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~TcpPeer() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::vector<unsigned char> &w) {
    unsigned char len[2] = {static_cast<unsigned char>(w.size() >> 8),
                            static_cast<unsigned char>(w.size())};
    ::send(fd, len, 2, MSG_NOSIGNAL);
    ::send(fd, w.data(), w.size(), MSG_NOSIGNAL);
  }
  bool readn(unsigned char *p, std::size_t n, int timeout_ms) {
    std::size_t got = 0;
    while (got < n) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, timeout_ms) <= 0) return false;
      ssize_t k = ::recv(fd, p + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<std::size_t>(k);
    }
    return true;
  }
  Response recv(int timeout_ms = 2000) {
    Response r;
    unsigned char len[2];
    if (!readn(len, 2, timeout_ms)) return r;
    std::size_t n = (len[0] << 8) | len[1];
    r.bytes.resize(n);
    if (!readn(r.bytes.data(), n, timeout_ms)) return r;
    r.got = true;
    return r;
  }
  // True when the server closed the connection.
  bool closed(int timeout_ms = 2000) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    unsigned char c;
    return ::recv(fd, &c, 1, 0) <= 0;  // an orderly close, or a reset
  }
};

// Bounded by the clock, not by a number of tries: a condition that itself
// waits (a query that gets no answer) must not stretch the bound.
template <typename F>
bool wait_for(F cond, int ms = 3000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// --- the fixture: one interface on 127.0.0.1 with UDP and TCP clients -------

class ClientTest : public ::testing::Test {
 protected:
  static constexpr unsigned int kWorkers = 2;
  kel_mem_t *mctx = nullptr;
  kel_log_t *lctx = nullptr;
  kel_logconfig_t *lcfg = nullptr;
  FILE *logfile = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  ns_server server{};
  ns_interface_t *ifp = nullptr;
  std::uint16_t port = 0;
  std::vector<dns_view_t *> views;

  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_log_create(mctx, &lctx, &lcfg), KEL_R_SUCCESS);
    dns_log_init(lctx);
    logfile = std::tmpfile();
    kel_logdestination_t dest{};
    dest.file.stream = logfile;
    ASSERT_EQ(kel_log_createchannel(lcfg, "test", KEL_LOG_TOFILEDESC, KEL_LOG_DYNAMIC, &dest,
                                    0),
              KEL_R_SUCCESS);
    ASSERT_EQ(kel_log_usechannel(lcfg, "test", nullptr, nullptr), KEL_R_SUCCESS);
    kel_log_setdebuglevel(lctx, 0);
    ns_g_lctx = lctx;

    ASSERT_EQ(kel__taskmgr_create(mctx, kWorkers, 0, &taskmgr), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx, &timermgr), KEL_R_SUCCESS);
    ASSERT_EQ(kel__socketmgr_create(mctx, &socketmgr), KEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispatchmgr), KEL_R_SUCCESS);
    ns_g_taskmgr = taskmgr;
    ns_g_timermgr = timermgr;
    ns_g_socketmgr = socketmgr;

    server.mctx = mctx;
    ASSERT_EQ(dns_aclenv_init(mctx, &server.acl_environment), KEL_R_SUCCESS);
    ASSERT_EQ(kel_quota_init(&server.tcp_clients_quota, 100), KEL_R_SUCCESS);
    ASSERT_EQ(dns_generalstats_create(mctx, &server.server_stats, dns_nsstatscounter_max),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_opcodestats_create(mctx, &server.opcode_stats), KEL_R_SUCCESS);
    ns_g_server = &server;
    seen.cancels = 0;
    seen.cancelled = nullptr;
    seen.queries = 0;
  }

  void TearDown() override {
    stop();
    while (dns_view_t *v = server.viewlist.head) {
      dns_viewlist_unlink(&server.viewlist, v);
      dns_view_detach(&v);
    }
    for (dns_view_t *&v : views) dns_view_detach(&v);
    views.clear();
    ns_g_server = nullptr;
    if (server.blackhole_acl != nullptr) dns_acl_detach(&server.blackhole_acl);
    dns_stats_detach(&server.server_stats);
    dns_stats_detach(&server.opcode_stats);
    kel_quota_destroy(&server.tcp_clients_quota);
    dns_aclenv_destroy(&server.acl_environment);
    if (server.server_id_text != nullptr) kel_mem_free(mctx, server.server_id_text);
    kel__taskmgr_destroy(&taskmgr);
    dns_dispatchmgr_destroy(&dispatchmgr);
    kel__socketmgr_destroy(&socketmgr);
    kel__timermgr_destroy(&timermgr);
    ns_g_taskmgr = nullptr;
    ns_g_timermgr = nullptr;
    ns_g_socketmgr = nullptr;
    ns_g_lctx = nullptr;
    kel_log_destroy(&lctx);
    std::fclose(logfile);
    ns_g_clienttest = false;
    kel_mem_destroy(&mctx);
  }

  dns_view_t *add_view(const char *name, dns_rdataclass_t rdclass = 1) {
    dns_view_t *view = nullptr;
    EXPECT_EQ(dns_view_create(mctx, rdclass, name, &view), KEL_R_SUCCESS);
    dns_view_t *ref = nullptr;
    dns_view_attach(view, &ref);
    views.push_back(ref);
    dns_viewlist_append(&server.viewlist, view);
    return ref;
  }

  // An ACL of one IPv4 prefix, possibly negated.
  dns_acl_t *acl_of(const char *addr, unsigned int bits, bool negative) {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 1, &acl), KEL_R_SUCCESS);
    kel_netaddr_t na;
    in_addr in{};
    inet_pton(AF_INET, addr, &in);
    kel_netaddr_fromin(&na, &in);
    EXPECT_EQ(dns_acl_addprefix(acl, &na, bits, negative), KEL_R_SUCCESS);
    return acl;
  }

  // One interface with `nudp` UDP clients and one TCP client waiting.
  void start(unsigned int nudp = 1) {
    ifp = static_cast<ns_interface_t *>(kel_mem_get(mctx, sizeof(ns_interface_t)));
    std::memset(static_cast<void *>(ifp), 0, sizeof(*ifp));
    ASSERT_EQ(kel_mutex_init(&ifp->lock), KEL_R_SUCCESS);
    ifp->references = 1;
    ifp->magic = NS_INTERFACE_MAGIC;
    ifp->ntcptarget = 1;

    // The TCP listener picks the port; UDP takes the same one.  Another
    // process may hold that port number for UDP: then pick again.
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_NOLISTEN | DNS_DISPATCHATTR_IPV4;
    kel_result_t udpresult = KEL_R_ADDRINUSE;
    for (int attempt = 0; attempt < 20 && udpresult == KEL_R_ADDRINUSE; attempt++) {
      if (ifp->tcpsocket != nullptr) kel_socket_detach(&ifp->tcpsocket);
      kel_sockaddr_fromin(&ifp->addr, &lo, 0);
      ASSERT_EQ(kel_socket_create(socketmgr, AF_INET, kel_sockettype_tcp, &ifp->tcpsocket),
                KEL_R_SUCCESS);
      ASSERT_EQ(kel_socket_bind(ifp->tcpsocket, &ifp->addr, KEL_SOCKET_REUSEADDRESS),
                KEL_R_SUCCESS);
      ASSERT_EQ(kel_socket_listen(ifp->tcpsocket, 16), KEL_R_SUCCESS);
      kel_sockaddr_t bound;
      ASSERT_EQ(kel_socket_getsockname(ifp->tcpsocket, &bound), KEL_R_SUCCESS);
      port = kel_sockaddr_getport(&bound);
      ifp->addr = bound;
      udpresult = dns_dispatch_getudp_dup(dispatchmgr, socketmgr, taskmgr, &ifp->addr, 4096,
                                          100, 100, 17, 19, attrs, DNS_DISPATCHATTR_MATCHMASK,
                                          &ifp->udpdispatch[0], nullptr);
    }
    ASSERT_EQ(udpresult, KEL_R_SUCCESS);
    for (unsigned int i = 1; i < nudp; i++) {
      ASSERT_EQ(dns_dispatch_getudp_dup(dispatchmgr, socketmgr, taskmgr, &ifp->addr, 4096, 100,
                                        100, 17, 19, attrs, DNS_DISPATCHATTR_MATCHMASK,
                                        &ifp->udpdispatch[i], ifp->udpdispatch[0]),
                KEL_R_SUCCESS);
    }
    ifp->nudpdispatch = static_cast<int>(nudp);
    ASSERT_EQ(ns_clientmgr_create(mctx, taskmgr, timermgr, &ifp->clientmgr), KEL_R_SUCCESS);
    ASSERT_EQ(ns_clientmgr_createclients(ifp->clientmgr, nudp, ifp, false), KEL_R_SUCCESS);
    ASSERT_EQ(ns_clientmgr_createclients(ifp->clientmgr, 1, ifp, true), KEL_R_SUCCESS);
    // The clients start listening on their tasks.
    ASSERT_TRUE(wait_for([&] { return interface_tcpwaiting() == 1; }));
  }

  int interface_tcpwaiting() {
    kel_mutex_lock(&ifp->lock);
    int n = ifp->ntcpcurrent;
    kel_mutex_unlock(&ifp->lock);
    return n;
  }
  int interface_refs() {
    kel_mutex_lock(&ifp->lock);
    int n = ifp->references;
    kel_mutex_unlock(&ifp->lock);
    return n;
  }

  // Returns once every worker has finished the event it was running: the
  // client that let go of the interface last is still freeing itself (and
  // its manager) in that event.
  void drain_workers() {
    struct Mark {
      kel_event_t ev;
      std::atomic<bool> done{false};
    };
    for (unsigned int w = 0; w < kWorkers; w++) {
      kel_task_t *t = nullptr;
      ASSERT_EQ(kel__task_create_bound(taskmgr, 0, w, &t), KEL_R_SUCCESS);
      Mark m;
      kel_event_init(&m.ev, sizeof(m), 0, nullptr, KEL_EVENTTYPE(0x7e57, 2),
                     [](kel_task_t *, kel_event_t *ev) {
                       reinterpret_cast<Mark *>(ev)->done = true;
                     },
                     &m, &m, nullptr, nullptr);
      kel_event_t *ev = &m.ev;
      kel__task_send(t, &ev);
      EXPECT_TRUE(wait_for([&] { return m.done.load(); }));
      kel__task_detach(&t);
    }
  }

  void stop() {
    if (ifp == nullptr) return;
    if (ifp->clientmgr != nullptr) ns_clientmgr_destroy(&ifp->clientmgr);
    // Every client lets go of the interface as it is freed.
    EXPECT_TRUE(wait_for([&] { return interface_refs() == 1; }));
    drain_workers();
    for (int i = 0; i < ifp->nudpdispatch; i++) {
      dns_dispatch_changeattributes(ifp->udpdispatch[i], 0, DNS_DISPATCHATTR_NOLISTEN);
      dns_dispatch_detach(&ifp->udpdispatch[i]);
    }
    kel_socket_detach(&ifp->tcpsocket);
    kel_mutex_destroy(&ifp->lock);
    kel_mem_put(mctx, ifp, sizeof(*ifp));
    ifp = nullptr;
  }

  Response udp(const Query &q) {
    UdpPeer peer;
    peer.send(wire(q), port);
    return peer.recv();
  }

  std::string logtext() {
    std::fflush(logfile);
    std::rewind(logfile);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
};

TEST_F(ClientTest, UdpQueryIsAnsweredAndTheClientListensAgain) {
  add_view("_default");
  start();
  for (int i = 0; i < 3; i++) {
    Query q;
    q.id = static_cast<std::uint16_t>(0x4000 + i);
    Response r = udp(q);
    ASSERT_TRUE(r.got) << "query " << i;
    EXPECT_EQ(r.id(), q.id);
    EXPECT_NE(r.flags() & 0x8000, 0U);  // QR
    EXPECT_NE(r.flags() & 0x0400, 0U);  // AA from the stand-in
    EXPECT_EQ(r.flags() & 0x0080, 0U);  // no resolver: no RA
    EXPECT_EQ(r.rcode(), 0U);
    EXPECT_EQ(r.count(0), 1U);
  }
  EXPECT_EQ(seen.queries.load() >= 3, true);
  EXPECT_EQ(dns_stats_get(server.server_stats, dns_nsstatscounter_requestv4), 3U);
  EXPECT_EQ(dns_stats_get(server.server_stats, dns_nsstatscounter_response), 3U);
}


struct OnTask {
  kel_event_t ev;
  void (*fn)(ns_client_t *);
  ns_client_t *client;
  std::atomic<bool> done{false};
};
void ontask_action(kel_task_t *, kel_event_t *event) {
  auto *o = reinterpret_cast<OnTask *>(event);
  o->fn(o->client);
  o->done = true;
}
void run_on_task(ns_client_t *client, void (*fn)(ns_client_t *)) {
  static OnTask o;
  o.fn = fn;
  o.client = client;
  o.done = false;
  kel_event_init(&o.ev, sizeof(o), 0, nullptr, KEL_EVENTTYPE(0x7e57, 1), ontask_action, &o,
                 &o, nullptr, nullptr);
  kel_event_t *ev = &o.ev;
  kel__task_send(client->task, &ev);
  wait_for([] { return o.done.load(); });
}

// The manager's clients as they are listed now.
std::vector<ns_client_t *> clients_of(ns_interface_t *ifp) {
  ns_clientmgr_t *m = ifp->clientmgr;
  std::vector<ns_client_t *> v;
  kel_mutex_lock(&m->listlock);
  for (ns_client_t *c = m->clients.head; c != nullptr; c = c->clientlink.next) v.push_back(c);
  kel_mutex_unlock(&m->listlock);
  return v;
}

// A client's state and transport, read on its own task: its worker
// writes them.
struct Looked {
  int state;
  bool tcp;
};
Looked look_at(ns_client_t *client) {
  static Looked l;
  run_on_task(client, [](ns_client_t *c) {
    l = Looked{c->state, (c->attributes & NS_CLIENTATTR_TCP) != 0};
  });
  return l;
}

// The first client parked for reuse on a worker.
ns_client_t *parked_on(ns_interface_t *ifp, unsigned int worker) {
  ns_clientqueue &q = ifp->clientmgr->inactive[worker % ifp->clientmgr->ninactive];
  kel_mutex_lock(&q.headlock);
  ns_client_t *c = q.head;
  kel_mutex_unlock(&q.headlock);
  return c;
}

// The client of the interface's manager with the given transport.
ns_client_t *client_of(ns_interface_t *ifp, bool tcp) {
  ns_client_t *found = nullptr;
  for (ns_client_t *c : clients_of(ifp)) {
    Looked l = look_at(c);
    if (l.tcp == tcp && l.state >= NS_CLIENTSTATE_READY) found = c;
  }
  return found;
}

struct ErrorCase {
  const char *what;
  std::uint16_t flags;
  std::uint16_t qclass;
  std::uint16_t qtype;
  int edns;
  unsigned int rcode;     // full rcode (with the OPT's extended bits)
};

TEST_F(ClientTest, RequestsThatCannotBeServedGetTheirErrorRcode) {
  add_view("_default");
  start();
  const ErrorCase cases[] = {
      {"EDNS version 1", 0x0100, 1, 1, 1, 16},                 // BADVERS
      {"IQUERY", 0x0100 | (1 << 11), 1, 1, -1, 4},            // NOTIMP
      {"STATUS", 0x0100 | (2 << 11), 1, 1, -1, 4},            // NOTIMP
      {"opcode 6", 0x0100 | (6 << 11), 1, 1, -1, 4},          // NOTIMP
      {"no view of class CH", 0x0100, 3, 1, -1, 5},           // REFUSED
      {"no view, opcode 3", 0x0100 | (3 << 11), 3, 1, -1, 4}, // NOTIMP, not REFUSED
      {"UPDATE of a zone not served", 5 << 11, 1, 6, -1, 9},  // NOTAUTH
      {"NOTIFY of a zone not served", 4 << 11, 1, 6, -1, 9},  // NOTAUTH
  };
  std::uint16_t id = 100;
  for (const ErrorCase &c : cases) {
    Query q;
    q.id = id++;
    q.flags = c.flags;
    q.qclass = c.qclass;
    q.qtype = c.qtype;
    q.edns = c.edns;
    Response r = udp(q);
    ASSERT_TRUE(r.got) << c.what;
    EXPECT_EQ(r.id(), q.id) << c.what;
    EXPECT_NE(r.flags() & 0x8000, 0U) << c.what;
    EXPECT_EQ(r.flags() & 0x0400, 0U) << c.what << ": no AA on errors";
    unsigned int rcode = r.rcode();
    unsigned int size, ttl;
    std::vector<unsigned char> rdata;
    if (r.opt(&size, &ttl, &rdata)) rcode |= (ttl >> 24) << 4;
    EXPECT_EQ(rcode, c.rcode) << c.what;
    if (c.rcode == 16) {
      EXPECT_EQ(dns_stats_get(server.server_stats, dns_nsstatscounter_badednsver), 1U);
    }
  }
  EXPECT_EQ(dns_stats_get(server.server_stats, dns_nsstatscounter_edns0in), 0U);
}

TEST_F(ClientTest, MalformedAndStrayDatagramsAreDroppedOrAnsweredFormerr) {
  add_view("_default");
  start();
  UdpPeer peer;
  // Shorter than a header: dropped.
  peer.send({0x12, 0x34, 0x01}, port);
  EXPECT_FALSE(peer.recv(300).got);
  // A response (QR set) arriving on the listener: not answered.
  Query resp;
  resp.flags = 0x8000;
  peer.send(wire(resp), port);
  EXPECT_FALSE(peer.recv(300).got);
  // One question announced, none there: FORMERR.
  std::vector<unsigned char> bad = {0x22, 0x22, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  peer.send(bad, port);
  Response r = peer.recv();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.rcode(), 1U);
  // The same FORMERR again to the same peer and id at once: taken for a
  // loop between two servers and dropped; another id is answered.
  peer.send(bad, port);
  EXPECT_FALSE(peer.recv(300).got);
  bad[1] = 0x23;
  peer.send(bad, port);
  r = peer.recv();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.rcode(), 1U);
  // The listener still serves good queries.
  EXPECT_TRUE(udp(Query{}).got);
  EXPECT_EQ(ns_client_requests.load() >= 6U, true);
}

TEST_F(ClientTest, EdnsEchoesDoAdvertisesTheServerSizeAndGivesNsidWhenAsked) {
  add_view("_default");
  server.server_id_text = kel_mem_strdup(mctx, "ns1.test");
  ns_g_udpsize = 1232;
  start();
  struct Case {
    const char *what;
    std::uint16_t flags;
    bool nsid;
    bool hostname;
    const char *expect_nsid;  // nullptr: no NSID option
  } cases[] = {
      {"DO echoed, no NSID asked", 0x8000, false, false, nullptr},
      {"other flags not echoed", 0x4001, false, false, nullptr},
      {"NSID from server-id", 0, true, false, "ns1.test"},
      {"NSID from the host name", 0, true, true, "testhost.example"},
  };
  for (const Case &c : cases) {
    server.server_id_uses_hostname = c.hostname;
    Query q;
    q.edns = 0;
    q.ednsflags = c.flags;
    q.nsid = c.nsid;
    Response r = udp(q);
    ASSERT_TRUE(r.got) << c.what;
    unsigned int size = 0, ttl = 0;
    std::vector<unsigned char> rdata;
    ASSERT_TRUE(r.opt(&size, &ttl, &rdata)) << c.what;
    EXPECT_EQ(size, 1232U) << c.what;
    EXPECT_EQ(ttl & 0xffffU, c.flags & 0x8000U) << c.what;
    if (c.expect_nsid == nullptr) {
      EXPECT_TRUE(rdata.empty()) << c.what;
    } else {
      ASSERT_GE(rdata.size(), 4U) << c.what;
      EXPECT_EQ((rdata[0] << 8) | rdata[1], 3) << c.what;
      std::string text(rdata.begin() + 4, rdata.end());
      EXPECT_EQ(text, c.expect_nsid) << c.what;
    }
  }
  ns_g_udpsize = 4096;
}

TEST_F(ClientTest, LargestUdpResponseFollowsEdnsAndTheViewLimit) {
  dns_view_t *view = add_view("_default");
  start();
  struct Case {
    int edns;
    std::uint16_t size;
    std::uint16_t maxudp;
    unsigned int expect;
  } cases[] = {
      {-1, 0, 1460, 512},     // no EDNS: 512 whatever the view says
      {0, 300, 4096, 512},    // below 512: raised
      {0, 4096, 1460, 1460},  // the view's limit
      {0, 8192, 4096, 4096},
      {0, 1400, 4096, 1400},
  };
  for (const auto &c : cases) {
    view->maxudp = c.maxudp;
    Query q;
    q.edns = c.edns;
    q.ednssize = c.size;
    ASSERT_TRUE(udp(q).got);
    kel_mutex_lock(&seen_lock);
    EXPECT_EQ(seen.udpsize, c.expect) << "edns " << c.edns << " size " << c.size;
    kel_mutex_unlock(&seen_lock);
  }
}

TEST_F(ClientTest, AnswersTooLargeForUdpAreTruncatedAndWholeOverTcp) {
  add_view("_default");
  start();
  Query q;
  q.qname = "big.example.";
  Response r = udp(q);
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(r.tc());
  EXPECT_LE(r.bytes.size(), 512U);
  EXPECT_LT(r.count(1), 40U);
  EXPECT_EQ(r.count(0), 1U);

  q.edns = 0;
  q.ednssize = 4096;
  r = udp(q);
  ASSERT_TRUE(r.got);
  EXPECT_TRUE(r.tc());
  EXPECT_GT(r.bytes.size(), 512U);
  EXPECT_LE(r.bytes.size(), 4096U);
  EXPECT_GT(r.count(1), 0U);

  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(q));
  r = tcp.recv();
  ASSERT_TRUE(r.got);
  EXPECT_FALSE(r.tc());
  EXPECT_EQ(r.count(1), 40U);
  EXPECT_GE(dns_stats_get(server.server_stats, dns_nsstatscounter_truncatedresp), 2U);
}

TEST_F(ClientTest, RawRepliesAreRelayedByteForByteWithTheRequestsId) {
  add_view("_default");
  start();
  Query q;
  q.id = 0x0102;
  q.qname = "raw.example.";
  Response r = udp(q);
  ASSERT_TRUE(r.got);
  std::vector<unsigned char> expect = raw_reply;
  expect[0] = 0x01;
  expect[1] = 0x02;
  EXPECT_EQ(r.bytes, expect);
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(q));
  r = tcp.recv();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.bytes, expect);
}

TEST_F(ClientTest, TcpServesSeveralQueriesOnOneConnectionAndClosesOnAResponse) {
  add_view("_default");
  start();
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  for (std::uint16_t id = 1; id <= 3; id++) {
    Query q;
    q.id = id;
    tcp.send(wire(q));
    Response r = tcp.recv();
    ASSERT_TRUE(r.got) << "query " << id;
    EXPECT_EQ(r.id(), id);
  }
  // An error answer keeps the connection.
  tcp.send({0x22, 0x22, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  Response r = tcp.recv();
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.rcode(), 1U);
  Query q;
  q.id = 9;
  tcp.send(wire(q));
  ASSERT_TRUE(tcp.recv().got);
  // A response sent to the server closes the connection unanswered.
  q.flags = 0x8000;
  tcp.send(wire(q));
  EXPECT_TRUE(tcp.closed());
  EXPECT_EQ(dns_stats_get(server.server_stats, dns_nsstatscounter_tcp), 5U);
  // Another connection is accepted meanwhile.
  TcpPeer again(port);
  ASSERT_GE(again.fd, 0);
  again.send(wire(Query{}));
  EXPECT_TRUE(again.recv().got);
}

TEST_F(ClientTest, TcpConnectionIsServedWhenTheQuotaIsExhausted) {
  add_view("_default");
  kel_quota_destroy(&server.tcp_clients_quota);
  ASSERT_EQ(kel_quota_init(&server.tcp_clients_quota, 1), KEL_R_SUCCESS);
  kel_quota_t *held = nullptr;
  ASSERT_EQ(kel_quota_attach(&server.tcp_clients_quota, &held), KEL_R_SUCCESS);
  kel_log_setdebuglevel(lctx, 1);
  start();
  {
    TcpPeer tcp(port);
    ASSERT_GE(tcp.fd, 0);
    tcp.send(wire(Query{}));
    EXPECT_TRUE(tcp.recv().got);
  }
  EXPECT_NE(logtext().find("no more TCP clients: quota reached"), std::string::npos)
      << logtext();
  // Once the connection is gone a client accepts again.
  EXPECT_TRUE(wait_for([&] { return interface_tcpwaiting() == 1; }));
  TcpPeer next(port);
  ASSERT_GE(next.fd, 0);
  next.send(wire(Query{}));
  EXPECT_TRUE(next.recv().got);
  kel_quota_detach(&held);
}

TEST_F(ClientTest, BlackholedPeersGetNoAnswerOverUdpAndAreDisconnectedOverTcp) {
  add_view("_default");
  server.blackhole_acl = acl_of("127.0.0.1", 32, false);
  start();
  UdpPeer peer;
  peer.send(wire(Query{}), port);
  EXPECT_FALSE(peer.recv(300).got);
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(Query{}));
  EXPECT_TRUE(tcp.closed());
  EXPECT_EQ(seen.queries.load(), 0);
}

TEST_F(ClientTest, ViewIsChosenByClassClientsDestinationsAndRecursionOnly) {
  struct Case {
    const char *what;
    std::uint16_t qclass;
    std::uint16_t flags;
    const char *expect;  // nullptr: REFUSED
  };
  dns_view_t *elsewhere = add_view("elsewhere");
  elsewhere->matchclients = acl_of("10.0.0.0", 8, false);
  dns_view_t *notme = add_view("notme");
  notme->matchclients = acl_of("127.0.0.1", 32, true);  // "!127.0.0.1"
  dns_view_t *otherdest = add_view("otherdest");
  otherdest->matchdestinations = acl_of("127.0.0.2", 32, false);
  dns_view_t *chaos = add_view("chaos", 3);
  (void)chaos;
  dns_view_t *recursive = add_view("recursive");
  recursive->matchrecursiveonly = true;
  add_view("last");
  start();
  const Case cases[] = {
      {"IN with RD", 1, 0x0100, "recursive"},
      {"IN without RD skips the recursive-only view", 1, 0x0000, "last"},
      {"CH", 3, 0x0100, "chaos"},
      {"ANY tries every view in order", 255, 0x0100, "chaos"},
      {"HS matches none", 4, 0x0100, nullptr},
  };
  for (const Case &c : cases) {
    Query q;
    q.qclass = c.qclass;
    q.flags = c.flags;
    int before = seen.queries.load();
    Response r = udp(q);
    ASSERT_TRUE(r.got) << c.what;
    if (c.expect == nullptr) {
      EXPECT_EQ(r.rcode(), 5U) << c.what;
      EXPECT_EQ(seen.queries.load(), before) << c.what;
    } else {
      EXPECT_EQ(r.rcode(), 0U) << c.what;
      kel_mutex_lock(&seen_lock);
      EXPECT_EQ(seen.view, c.expect) << c.what;
      kel_mutex_unlock(&seen_lock);
    }
  }
}

// Runs `fn` on the client's own task (where its fields may be touched).
TEST_F(ClientTest, ListenersSurviveCancelledReceivesAndAccepts) {
  add_view("_default");
  start();
  ASSERT_TRUE(udp(Query{}).got);
  // A receive that ends in an error (here: cancelled behind the client's
  // back) must not cost the interface its listener.
  ns_client_t *u = client_of(ifp, false);
  ASSERT_NE(u, nullptr);
  // Read on the client's task: the receive is posted again after the
  // response went out, so a cancel right after the answer may find none.
  static std::atomic<bool> receiving, pausing;
  auto listening = [&] {
    run_on_task(u, [](ns_client_t *c) {
      receiving = c->nrecvs == 1;
      pausing = c->relisten;
    });
    return receiving.load();
  };
  ASSERT_TRUE(wait_for(listening));
  kel_socket_cancel(u->udpsocket, u->task, KEL_SOCKCANCEL_RECV);
  EXPECT_TRUE(udp(Query{}).got);
  ASSERT_TRUE(wait_for(listening));
  kel_socket_cancel(u->udpsocket, u->task, KEL_SOCKCANCEL_RECV);
  ASSERT_TRUE(wait_for(listening));  // the first error is retried at once
  kel_socket_cancel(u->udpsocket, u->task, KEL_SOCKCANCEL_RECV);
  // Errors in a row: it waits a moment, then listens again (and keeps
  // listening: the pause does not repeat itself).
  EXPECT_TRUE(wait_for([&] { listening(); return pausing.load(); }));
  EXPECT_TRUE(wait_for([&] { return udp(Query{}).got; }, 4000));
  EXPECT_TRUE(udp(Query{}).got);

  ns_client_t *t = client_of(ifp, true);
  ASSERT_NE(t, nullptr);
  kel_socket_cancel(ifp->tcpsocket, t->task, KEL_SOCKCANCEL_ACCEPT);
  EXPECT_TRUE(wait_for([&] { return interface_tcpwaiting() == 1; }));
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(Query{}));
  EXPECT_TRUE(tcp.recv().got);
}

std::atomic<int> shutdown_calls{0};
std::atomic<kel_result_t> shutdown_result{KEL_R_SUCCESS};
void count_shutdown(void *, kel_result_t result) {
  shutdown_calls++;
  shutdown_result = result;
}

// Idle connections holding every tcp-clients slot: a new one is still
// accepted and answered, and the connection idle the longest is closed
// for it; the next oldest stays.  The two idle ones start reading while
// the quota is large, so they wait the ordinary read time-out, not the
// shorter one of a nearly full quota (which a slow machine's pauses
// could reach before the test asks on the one that stays).
TEST_F(ClientTest, AFullTcpQuotaClosesTheConnectionIdleTheLongest) {
  ASSERT_EQ(ns_tcpidle_create(mctx, &server.tcp_idle), KEL_R_SUCCESS);
  kel_quota_max(&server.tcp_clients_quota, 100);
  add_view("_default");
  start();
  auto used = [&] { return kel_quota_getused(&server.tcp_clients_quota); };
  TcpPeer oldest(port);
  ASSERT_GE(oldest.fd, 0);
  ASSERT_TRUE(wait_for([&] { return used() == 1; }));
  TcpPeer newer(port);
  ASSERT_GE(newer.fd, 0);
  ASSERT_TRUE(wait_for([&] { return used() == 2; }));
  kel_quota_max(&server.tcp_clients_quota, 2);

  TcpPeer asker(port);
  ASSERT_GE(asker.fd, 0);
  asker.send(wire(Query{}));
  EXPECT_TRUE(asker.recv(5000).got);
  EXPECT_TRUE(oldest.closed(5000));
  // The share past the limit comes back once the closed one lets go.
  EXPECT_TRUE(wait_for([&] { return used() == 2; }));
  newer.send(wire(Query{}));
  EXPECT_TRUE(newer.recv(5000).got);
  stop();
  ns_tcpidle_destroy(mctx, &server.tcp_idle);
}

TEST_F(ClientTest, TimeoutEndsTheRequestClosesTheConnectionAndCallsTheCallbackOnce) {
  add_view("_default");
  start();
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(Query{}));
  ASSERT_TRUE(tcp.recv().got);
  // The client that holds the connection now waits for the next message.
  ns_client_t *holder = nullptr;
  ASSERT_TRUE(wait_for([&] {
    for (ns_client_t *c : clients_of(ifp))
      if (look_at(c).state == NS_CLIENTSTATE_READING) holder = c;
    return holder != nullptr;
  }));
  shutdown_calls = 0;
  run_on_task(holder, [](ns_client_t *c) {
    c->shutdown = count_shutdown;
    c->shutdown_arg = nullptr;
    ns_client_settimeout(c, 1);  // instead of the 30 seconds of a read
  });
  EXPECT_TRUE(tcp.closed(4000));
  EXPECT_EQ(shutdown_calls.load(), 1);
  EXPECT_EQ(shutdown_result.load(), KEL_R_TIMEDOUT);
  // The shutdown of the manager later does not call it again.
  stop();
  EXPECT_EQ(shutdown_calls.load(), 1);
}

TEST_F(ClientTest, BetweenRequestsTheClientHoldsNoView) {
  // A reconfiguration's old views must go once their requests are done,
  // also on a server that gets no more queries.
  add_view("_default");
  start();
  ASSERT_TRUE(udp(Query{}).got);
  static dns_view_t *held;
  held = reinterpret_cast<dns_view_t *>(1);
  ns_client_t *c = client_of(ifp, false);
  ASSERT_NE(c, nullptr);
  run_on_task(c, [](ns_client_t *cl) { held = cl->view; });
  EXPECT_EQ(held, nullptr);
  EXPECT_TRUE(udp(Query{}).got);
}

// After zones were loaded anew, every client between requests lets go of
// the databases it keeps, each on its own task; one in a request keeps
// them (the end of its request lets go of a replaced one).
TEST_F(ClientTest, SweepReachesEveryClientBetweenRequests) {
  add_view("_default");
  start(2);
  ASSERT_TRUE(udp(Query{}).got);
  const std::vector<ns_client_t *> all = clients_of(ifp);
  ASSERT_GE(all.size(), 3u);  // two UDP clients and a TCP one
  kel_mutex_lock(&seen_lock);
  dropped.clear();
  dropped_offtask = false;
  kel_mutex_unlock(&seen_lock);
  static ns_clientmgr_t *mgr;
  static int state;
  mgr = ifp->clientmgr;
  // The sweep's event for the busy client comes after this one on its task.
  run_on_task(all[0], [](ns_client_t *c) {
    state = c->state;
    c->state = NS_CLIENTSTATE_WORKING;
    ns_clientmgr_sweepidle(mgr);
  });
  const auto count = [] {
    kel_mutex_lock(&seen_lock);
    std::size_t n = dropped.size();
    kel_mutex_unlock(&seen_lock);
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return count() == all.size() - 1; }, 30000));
  run_on_task(all[0], [](ns_client_t *c) { c->state = state; });
  kel_mutex_lock(&seen_lock);
  std::vector<ns_client_t *> got = dropped;
  const bool offtask = dropped_offtask;
  kel_mutex_unlock(&seen_lock);
  std::vector<ns_client_t *> want(all.begin() + 1, all.end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(offtask);
  EXPECT_TRUE(udp(Query{}).got);
}

// A client busy with a request when the sweep comes (say, the update that
// caused it) lets go at the end of that request.
TEST_F(ClientTest, AClientBusyAtTheSweepLetsGoAtTheEndOfItsRequest) {
  add_view("_default");
  start();
  TcpPeer tcp(port);
  ASSERT_GE(tcp.fd, 0);
  tcp.send(wire(Query{}));
  ASSERT_TRUE(tcp.recv().got);
  static ns_client_t *holder;
  holder = nullptr;
  ASSERT_TRUE(wait_for([&] {
    for (ns_client_t *c : clients_of(ifp))
      if (look_at(c).state == NS_CLIENTSTATE_READING) holder = c;
    return holder != nullptr;
  }));
  const std::size_t others = clients_of(ifp).size() - 1;
  const auto drops = [] {
    kel_mutex_lock(&seen_lock);
    std::size_t n = std::count(dropped.begin(), dropped.end(), holder);
    std::size_t all = dropped.size();
    kel_mutex_unlock(&seen_lock);
    return std::make_pair(n, all);
  };
  kel_mutex_lock(&seen_lock);
  dropped.clear();
  kel_mutex_unlock(&seen_lock);
  static ns_clientmgr_t *mgr;
  static int state;
  mgr = ifp->clientmgr;
  run_on_task(holder, [](ns_client_t *c) {
    state = c->state;
    c->state = NS_CLIENTSTATE_WORKING;
    ns_clientmgr_sweepidle(mgr);
  });
  EXPECT_TRUE(wait_for([&] { return drops().second == others; }, 30000));
  static bool marked;
  run_on_task(holder, [](ns_client_t *c) {
    marked = c->sweepafter;
    c->state = state;
  });
  EXPECT_TRUE(marked);
  EXPECT_EQ(drops().first, 0u);
  // The next request on the connection ends on the same client.
  tcp.send(wire(Query{}));
  ASSERT_TRUE(tcp.recv().got);
  EXPECT_TRUE(wait_for([&] { return drops().first == 1; }));
  run_on_task(holder, [](ns_client_t *c) { marked = c->sweepafter; });
  EXPECT_FALSE(marked);
  stop();
}

// Swaps the server's view list with `*fresh` in exclusive mode, as a
// reconfiguration puts its new views into service.
struct ViewSwap {
  kel_event_t ev;
  kel_task_t *task;
  dns_viewlist_t *fresh;
  std::atomic<bool> done{false};
};
void viewswap_action(kel_task_t *, kel_event_t *event) {
  auto *s = reinterpret_cast<ViewSwap *>(event);
  EXPECT_EQ(kel__task_beginexclusive(s->task), KEL_R_SUCCESS);
  dns_viewlist_swap(&ns_g_server->viewlist, s->fresh);
  kel__task_endexclusive(s->task);
  s->done = true;
}

TEST_F(ClientTest, AViewReplacedUnderLoadGoesWithItsLastRequest) {
  dns_view_t *old = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "old", &old), KEL_R_SUCCESS);
  dns_view_t *oldweak = nullptr;
  dns_view_weakattach(old, &oldweak);
  dns_viewlist_append(&server.viewlist, old);
  start(2);

  std::atomic<bool> stop_load{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; i++) {
    load.emplace_back([&] {
      UdpPeer peer;
      while (!stop_load.load()) {
        peer.send(wire(Query{}), port);
        if (peer.recv(500).got) answered++;
      }
    });
  }
  auto answers = [&](int more) {
    int target = answered.load() + more;
    return wait_for([&] { return answered.load() >= target; });
  };
  ASSERT_TRUE(answers(50));

  dns_view_t *fresh = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "new", &fresh), KEL_R_SUCCESS);
  dns_viewlist_t list;
  dns_viewlist_append(&list, fresh);
  static ViewSwap swap;
  swap.done = false;
  swap.fresh = &list;
  swap.task = nullptr;
  ASSERT_EQ(kel__task_create(taskmgr, 0, &swap.task), KEL_R_SUCCESS);
  kel__taskmgr_setexcltask(taskmgr, swap.task);
  kel_event_init(&swap.ev, sizeof(swap), 0, nullptr, KEL_EVENTTYPE(0x7e57, 2), viewswap_action,
                 &swap, &swap, nullptr, nullptr);
  kel_event_t *ev = &swap.ev;
  kel__task_send(swap.task, &ev);
  ASSERT_TRUE(wait_for([] { return swap.done.load(); }));
  // The old view leaves service while requests may still hold it.
  ASSERT_EQ(list.head, old);
  dns_viewlist_unlink(&list, old);
  dns_view_detach(&old);
  ASSERT_TRUE(answers(50));
  kel_mutex_lock(&seen_lock);
  EXPECT_EQ(seen.view, "new");
  kel_mutex_unlock(&seen_lock);

  // The old view goes with the last request that held it, while the
  // server goes on answering from the new one.
  EXPECT_TRUE(wait_for([&] { return oldweak->zonetable == nullptr; }));
  ASSERT_TRUE(answers(20));
  stop_load = true;
  for (auto &t : load) t.join();
  EXPECT_EQ(oldweak->zonetable, nullptr);
  dns_view_weakdetach(&oldweak);
  kel__task_detach(&swap.task);
}

TEST_F(ClientTest, MortalUdpClientGoesInactiveAfterItsResponseAndIsReusedLater) {
  add_view("_default");
  start();
  ns_client_t *first = client_of(ifp, false);
  ASSERT_NE(first, nullptr);
  // Hand the slot over, as a request about to recurse does.
  static kel_result_t replaced;
  replaced = KEL_R_FAILURE;
  run_on_task(first, [](ns_client_t *c) { replaced = ns_client_replace(c); });
  ASSERT_EQ(replaced, KEL_R_SUCCESS);
  // The receive the first client queued first gets the first datagram;
  // once answered, the client leaves service.
  ASSERT_TRUE(udp(Query{}).got);
  ASSERT_TRUE(wait_for([&] { return parked_on(ifp, first->worker) == first; }));
  EXPECT_TRUE(udp(Query{}).got);  // the replacement serves the dispatch
  // The next slot hand-over takes the parked client instead of a new one.
  ns_client_t *second = nullptr;
  for (ns_client_t *c : clients_of(ifp)) {
    if (c == first) continue;
    Looked l = look_at(c);
    if (!l.tcp && l.state != NS_CLIENTSTATE_INACTIVE) second = c;
  }
  ASSERT_NE(second, nullptr);
  run_on_task(second, [](ns_client_t *c) { replaced = ns_client_replace(c); });
  ASSERT_EQ(replaced, KEL_R_SUCCESS);
  EXPECT_EQ(parked_on(ifp, first->worker), nullptr);
  EXPECT_EQ(clients_of(ifp).size(), 3u);  // two UDP clients and the TCP one: nothing created
  EXPECT_TRUE(udp(Query{}).got);
}

// A parked client keeps its task, bound to its worker: it may only take
// over a dispatch that worker serves.  Handed a dispatch of another
// worker, every query it answered would cross threads (and contend for
// the socket with the worker that reads it).
TEST_F(ClientTest, ParkedClientsServeOnlyDispatchesOfTheirOwnWorker) {
  add_view("_default");
  start(kWorkers);
  ns_client_t *on[kWorkers] = {};
  for (ns_client_t *c : clients_of(ifp))
    if (!look_at(c).tcp) on[c->worker] = c;
  ASSERT_NE(on[0], nullptr);
  ASSERT_NE(on[1], nullptr);
  static kel_result_t replaced;
  // Park worker 0's client first, then worker 1's: hand each slot over and
  // send queries (the system spreads them over the dispatches by source)
  // until the client has answered one and left service.
  for (ns_client_t *c : {on[0], on[1]}) {
    replaced = KEL_R_FAILURE;
    run_on_task(c, [](ns_client_t *x) { replaced = ns_client_replace(x); });
    ASSERT_EQ(replaced, KEL_R_SUCCESS);
    for (int i = 0; i < 500 && parked_on(ifp, c->worker) != c; i++) ASSERT_TRUE(udp(Query{}).got);
    ASSERT_TRUE(wait_for([&] { return parked_on(ifp, c->worker) == c; }));
  }
  std::size_t before = clients_of(ifp).size();
  // A hand-over on worker 1 takes worker 1's parked client, though worker
  // 0's was parked first; and the other way round.
  for (unsigned int w : {1u, 0u}) {
    ns_client_t *serving = nullptr;
    for (ns_client_t *c : clients_of(ifp)) {
      Looked l = look_at(c);
      if (!l.tcp && c->worker == w && l.state != NS_CLIENTSTATE_INACTIVE) serving = c;
    }
    ASSERT_NE(serving, nullptr) << w;
    replaced = KEL_R_FAILURE;
    run_on_task(serving, [](ns_client_t *x) { replaced = ns_client_replace(x); });
    ASSERT_EQ(replaced, KEL_R_SUCCESS);
    EXPECT_EQ(parked_on(ifp, w), nullptr) << w;
    EXPECT_NE(look_at(on[w]).state, NS_CLIENTSTATE_INACTIVE) << w;
    if (w == 1) {
      EXPECT_EQ(parked_on(ifp, 0), on[0]);
    }
  }
  EXPECT_EQ(clients_of(ifp).size(), before);  // nothing created
  for (int i = 0; i < 20; i++) EXPECT_TRUE(udp(Query{}).got);
}

TEST_F(ClientTest, RecycledClientsShareTheManagersHundredMemoryContexts) {
  for (bool clienttest : {false, true}) {
    ns_g_clienttest = clienttest;
    add_view("_default");
    start();
    ASSERT_EQ(ns_clientmgr_createclients(ifp->clientmgr, 101, ifp, true), KEL_R_SUCCESS);
    std::vector<kel_mem_t *> mctxs;
    kel_mutex_lock(&ifp->clientmgr->listlock);
    for (ns_client_t *c = ifp->clientmgr->clients.head; c != nullptr; c = c->clientlink.next)
      mctxs.push_back(c->mctx);
    kel_mutex_unlock(&ifp->clientmgr->listlock);
    ASSERT_EQ(mctxs.size(), 103U);  // one UDP, one TCP, 101 more TCP
    if (clienttest) {
      EXPECT_NE(mctxs[0], mctxs[100]);
    } else {
      EXPECT_EQ(mctxs[0], mctxs[100]);  // the 1st and the 101st
      EXPECT_NE(mctxs[0], mctxs[1]);
    }
    stop();
  }
}

// --- operations on bare clients ------------------------------------------------

class BareClientTest : public ClientTest {
 protected:
  ns_client_t client{};
  dns_fixedname_t fq, fo;

  void SetUp() override {
    ClientTest::SetUp();
    client.magic = NS_CLIENT_MAGIC;
    client.mctx = mctx;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client.message), KEL_R_SUCCESS);
    client.message->id = 4660;
    ASSERT_EQ(ns_query_init(&client), KEL_R_SUCCESS);
    in_addr a{};
    inet_pton(AF_INET, "192.0.2.7", &a);
    kel_sockaddr_fromin(&client.peeraddr, &a, 5300);
    client.peeraddr_valid = true;
    kel_log_setdebuglevel(lctx, 99);
  }
  void TearDown() override {
    if (client.view != nullptr) dns_view_detach(&client.view);
    ns_query_free(&client);
    dns_message_destroy(&client.message);
    ClientTest::TearDown();
  }
  dns_name_t *name(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_initname(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }
  std::string lastline() {
    std::string t = logtext();
    if (!t.empty() && t.back() == '\n') t.pop_back();
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
  }
};

TEST_F(BareClientTest, LogLinesNamePeerSignerQuestionAndView) {
  dns_fixedname_t fs;
  dns_name_t *key = name(&fs, "tsig-key.example");
  struct Case {
    bool peer_valid;
    bool signer;
    const char *orig;   // first question name or nullptr
    const char *qname;  // current name or nullptr
    const char *view;   // nullptr: none
    std::string expect;
  };
  const Case cases[] = {
      {true, false, nullptr, nullptr, nullptr, "client 192.0.2.7#5300: hello"},
      {true, true, "www.example", "alias.example", "inside",
       "client 192.0.2.7#5300/key tsig-key.example (www.example): view inside: hello"},
      {true, false, nullptr, "alias.example", "_default", "client 192.0.2.7#5300 (alias.example): hello"},
      {true, false, nullptr, nullptr, "_wren", "client 192.0.2.7#5300: hello"},
  };
  for (const Case &c : cases) {
    client.peeraddr_valid = c.peer_valid;
    client.signer = c.signer ? key : nullptr;
    client.query.origqname = c.orig != nullptr ? name(&fo, c.orig) : nullptr;
    client.query.qname = c.qname != nullptr ? name(&fq, c.qname) : nullptr;
    if (client.view != nullptr) dns_view_detach(&client.view);
    if (c.view != nullptr) {
      ASSERT_EQ(dns_view_create(mctx, 1, c.view, &client.view), KEL_R_SUCCESS);
    }
    ns_client_log(&client, KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_INFO, "%s", "hello");
    EXPECT_EQ(lastline(), c.expect);
  }
  // Without a valid peer address the client shows itself.
  client.peeraddr_valid = false;
  client.signer = nullptr;
  client.query.origqname = client.query.qname = nullptr;
  dns_view_detach(&client.view);
  ns_client_log(&client, KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_INFO, "%s", "hello");
  char self[64];
  std::snprintf(self, sizeof(self), "client @%p: hello", static_cast<void *>(&client));
  EXPECT_EQ(lastline(), self);
}

TEST_F(BareClientTest, AclChecksAdmitOnlyPositiveMatches) {
  dns_acl_t *own = acl_of("192.0.2.0", 24, false);
  dns_acl_t *negated = acl_of("192.0.2.7", 32, true);
  ASSERT_EQ(dns_acl_addnested(negated, own, false), KEL_R_SUCCESS);  // "!192.0.2.7; 192.0.2/24"
  dns_acl_t *other = acl_of("198.51.100.0", 24, false);
  // Lists that answer every address alike: "any", "none" and an empty one.
  dns_acl_t *any = nullptr, *none = nullptr, *empty = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), KEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_none(mctx, &none), KEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_create(mctx, 1, &empty), KEL_R_SUCCESS);
  struct Case {
    const char *what;
    dns_acl_t *acl;
    bool default_allow;
    kel_result_t expect;
  } cases[] = {
      {"no ACL, default allow", nullptr, true, KEL_R_SUCCESS},
      {"no ACL, default deny", nullptr, false, DNS_R_REFUSED},
      {"matching prefix", own, false, KEL_R_SUCCESS},
      {"negated before a match", negated, true, DNS_R_REFUSED},
      {"no match", other, true, DNS_R_REFUSED},
      {"any", any, false, KEL_R_SUCCESS},
      {"none", none, true, DNS_R_REFUSED},
      {"empty list", empty, true, DNS_R_REFUSED},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ns_client_checkaclsilent(&client, nullptr, c.acl, c.default_allow), c.expect)
        << c.what;

  // The logging form: refusal at the caller's level, approval at debug 3.
  EXPECT_EQ(ns_client_checkacl(&client, nullptr, "query 'www.example/A/IN'", other, true,
                               KEL_LOG_INFO),
            DNS_R_REFUSED);
  EXPECT_NE(lastline().find(": query 'www.example/A/IN' denied"), std::string::npos);
  EXPECT_EQ(ns_client_checkacl(&client, nullptr, "zone transfer", own, false, KEL_LOG_INFO),
            KEL_R_SUCCESS);
  EXPECT_NE(lastline().find(": zone transfer approved"), std::string::npos);
  dns_acl_detach(&own);
  dns_acl_detach(&negated);
  dns_acl_detach(&other);
  dns_acl_detach(&any);
  dns_acl_detach(&none);
  dns_acl_detach(&empty);
}

TEST_F(BareClientTest, AclMessageAndDropPorts) {
  char buf[64];
  dns_fixedname_t f;
  ns_client_aclmsg("query", name(&f, "www.example"), 1, 1, buf, sizeof(buf));
  EXPECT_STREQ(buf, "query 'www.example/A/IN'");
  ns_client_aclmsg("zone transfer", name(&f, "example"), 252, 3, buf, 20);
  EXPECT_STREQ(buf, "zone transfer 'exam");  // cut to fit
  const std::pair<std::uint16_t, int> ports[] = {{7, 1}, {13, 1}, {19, 1}, {37, 1},
                                                 {464, 2}, {53, 0}, {8, 0}, {5300, 0}};
  for (auto [port, expect] : ports) EXPECT_EQ(ns_client_dropport(port), expect) << port;
}

TEST_F(BareClientTest, RecursingClientsAreDumpedAndTheOldestIsCancelled) {
  ns_clientmgr_t *mgr = nullptr;
  ASSERT_EQ(ns_clientmgr_create(mctx, taskmgr, timermgr, &mgr), KEL_R_SUCCESS);
  ns_client_t second{};
  second.magic = NS_CLIENT_MAGIC;
  second.message = client.message;
  ASSERT_EQ(ns_query_init(&second), KEL_R_SUCCESS);
  second.peeraddr_valid = false;

  client.manager = second.manager = mgr;
  client.state = second.state = NS_CLIENTSTATE_WORKING;
  client.requesttime = 100;
  second.requesttime = 101;
  ASSERT_EQ(dns_view_create(mctx, 1, "inside", &client.view), KEL_R_SUCCESS);
  client.query.qname = name(&fq, "alias.example");
  client.query.origqname = name(&fo, "www.example");
  dns_fixedname_t f2;
  second.query.qname = name(&f2, "plain.example");
  ns_client_recursing(&client);
  ns_client_recursing(&second);
  EXPECT_EQ(client.state, NS_CLIENTSTATE_RECURSING);

  auto dump = [&] {
    FILE *f = std::tmpfile();
    ns_client_dumprecursing(f, mgr);
    std::rewind(f);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) s += buf;
    std::fclose(f);
    return s;
  };
  char self[128];
  std::snprintf(self, sizeof(self), "; client @%p: id 4660 '%s' requesttime 101\n",
                static_cast<void *>(&second), "plain.example/-/-");
  EXPECT_EQ(dump(),
            std::string("; client 192.0.2.7#5300: view inside: id 4660 "
                        "'alias.example/-/-' for www.example requesttime 100\n") +
                self);

  ns_client_killoldestquery(&second);
  EXPECT_EQ(seen.cancelled, &client);
  EXPECT_EQ(dump(), self);
  ns_client_killoldestquery(&second);
  EXPECT_EQ(seen.cancelled, &second);
  ns_client_killoldestquery(&second);  // empty: nothing
  EXPECT_EQ(seen.cancels.load(), 2);
  EXPECT_EQ(dump(), "");

  ns_query_free(&second);
  ns_clientmgr_destroy(&mgr);
  EXPECT_EQ(mgr, nullptr);
}

TEST_F(BareClientTest, QuestionNameReplacementKeepsTheMessagesOwnName) {
  dns_fixedname_t f2;
  dns_name_t *first = name(&fq, "www.example");
  dns_name_t *target = name(&f2, "alias.example");
  client.query.qname = first;
  client.query.restarts = 0;
  ns_client_qnamereplace(&client, target);
  EXPECT_EQ(client.query.qname, target);
  // first is the message's (here the test's) and untouched.
  EXPECT_TRUE(dns_name_isabsolute(first));
}

// What the request's end callback saw of the message.
bool answer_left_at_next = true;

TEST_F(BareClientTest, EndOfRequestEmptiesTheMessageBeforeTheQueryIsReset) {
  // The rdatasets of a response may be bound to database versions that
  // the query's reset closes: the message must have let go of them first.
  dns_name_t *owner = nullptr;
  ASSERT_EQ(dns_message_gettempname(client.message, &owner), KEL_R_SUCCESS);
  dns_name_init(owner, nullptr);
  dns_name_clone(name(&fq, "www.example"), owner);
  dns_message_addname(client.message, owner, DNS_SECTION_ANSWER);
  client.state = client.newstate = NS_CLIENTSTATE_WORKING;
  answer_left_at_next = true;
  client.next = [](ns_client_t *c) {
    answer_left_at_next = c->message->sections[DNS_SECTION_ANSWER].head != nullptr;
  };
  ns_client_endrequest(&client);
  EXPECT_FALSE(answer_left_at_next);
  EXPECT_EQ(client.next, nullptr);
}

TEST_F(BareClientTest, MessageDumpIsWrittenOnlyWhenItsLevelIsLogged) {
  // A message whose text needs several kilobytes.
  dns_message_t *m = client.message;
  dns_message_reset(m, DNS_MESSAGE_INTENTRENDER);
  dns_fixedname_t f;
  dns_name_t *owner = name(&f, "dump.example");
  dns_name_t *qname = nullptr;
  ASSERT_EQ(dns_message_gettempname(m, &qname), KEL_R_SUCCESS);
  dns_name_clone(owner, qname);
  dns_message_addname(m, qname, DNS_SECTION_QUESTION);
  ns_client_t *c = &client;
  m->sections[DNS_SECTION_QUESTION].head = qname;
  add_big_answer(c, 20);

  kel_log_setdebuglevel(lctx, 0);
  std::size_t before = logtext().size();
  ns_client_dumpmessage(&client, "test dump");
  EXPECT_EQ(logtext().size(), before);

  kel_log_setdebuglevel(lctx, 1);
  ns_client_dumpmessage(&client, "test dump");
  std::string text = logtext().substr(before);
  EXPECT_NE(text.find("test dump\n"), std::string::npos);
  EXPECT_GT(text.size(), 4096U);  // grown past the first 1024 bytes, to the end
  EXPECT_NE(text.find("dump.example"), std::string::npos);
  EXPECT_GE(std::count(text.begin(), text.end(), 'x'), 20 * 240);
}

TEST_F(BareClientTest, IsSelfWithoutAnInterfaceManagerIsTrue) {
  dns_view_t *view = add_view("_default");
  kel_sockaddr_t src, dst;
  in_addr a{};
  inet_pton(AF_INET, "192.0.2.1", &a);
  kel_sockaddr_fromin(&src, &a, 53);
  kel_sockaddr_fromin(&dst, &a, 53);
  EXPECT_TRUE(ns_client_isself(view, nullptr, &src, &dst, 1, nullptr));
}

}  // namespace
