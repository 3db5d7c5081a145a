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
void ns_query_cancel(ns_client_t *client) {
  seen.cancelled = client;
  seen.cancels++;
}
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
std::atomic<std::uint32_t> ns_client_requests{0};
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
    return ::recv(fd, &c, 1, 0) == 0;
  }
};

template <typename F>
bool wait_for(F cond, int ms = 3000) {
  for (int i = 0; i < ms / 5; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// --- the fixture: one interface on 127.0.0.1 with UDP and TCP clients -------

class ClientTest : public ::testing::Test {
 protected:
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
    ASSERT_EQ(kel_log_createchannel(lcfg, "test", KEL_LOG_TOFILEDESC, KEL_LOG_DEBUG(99), &dest,
                                    0),
              KEL_R_SUCCESS);
    ASSERT_EQ(kel_log_usechannel(lcfg, "test", nullptr, nullptr), KEL_R_SUCCESS);
    kel_log_setdebuglevel(lctx, 0);
    ns_g_lctx = lctx;

    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &taskmgr), KEL_R_SUCCESS);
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

    // The TCP listener picks the port; UDP takes the same one.
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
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

    unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_NOLISTEN | DNS_DISPATCHATTR_IPV4;
    for (unsigned int i = 0; i < nudp; i++) {
      ASSERT_EQ(dns_dispatch_getudp_dup(dispatchmgr, socketmgr, taskmgr, &ifp->addr, 4096, 100,
                                        100, 17, 19, attrs, DNS_DISPATCHATTR_MATCHMASK,
                                        &ifp->udpdispatch[i],
                                        i == 0 ? nullptr : ifp->udpdispatch[0]),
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

  void stop() {
    if (ifp == nullptr) return;
    if (ifp->clientmgr != nullptr) ns_clientmgr_destroy(&ifp->clientmgr);
    // Every client lets go of the interface as it is freed.
    EXPECT_TRUE(wait_for([&] { return interface_refs() == 1; }));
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

}  // namespace
