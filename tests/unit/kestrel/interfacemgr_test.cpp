// Interface manager: scans over a host interface list the test supplies,
// real UDP dispatches and TCP sockets on loopback, and a client manager
// stand-in that records what it was asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <kel/interfaceiter.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>
#include <kestrel/globals.h>
#include <kestrel/interfacemgr.h>
#include <kestrel/listenlist.h>
#include "../support/netaddr_helpers.h"

// The daemon's process-wide settings live with its main program; this
// test program supplies those the interface manager reads.  Weak, so a
// library that defines them wins.
__attribute__((weak)) unsigned int ns_g_udpdisp = 0;
__attribute__((weak)) bool ns_g_pebbledonly = false;
__attribute__((weak)) kel_taskmgr_t *ns_g_taskmgr = nullptr;
__attribute__((weak)) kel_timermgr_t *ns_g_timermgr = nullptr;
__attribute__((weak)) kel_socketmgr_t *ns_g_socketmgr = nullptr;
__attribute__((weak)) kel_logcategory_t *ns_g_categories = nullptr;
__attribute__((weak)) kel_logmodule_t *ns_g_modules = nullptr;
__attribute__((weak)) std::atomic<int> ns_g_listen{3};

// The client manager stand-in records each request for clients.  When
// the program links the real client manager, the stand-in (weak) is not
// used and the checks that need its records are left out.
namespace {

struct ClientRequest {
  ns_interface_t *ifp;
  unsigned int n;
  bool tcp;
};
std::vector<ClientRequest> client_requests;
int clientmgrs_live = 0;
int next_clientmgr = 0;
int standin_creates = 0;  // client managers the stand-in made
bool fail_udp_clients = false;

}  // namespace

__attribute__((weak)) kel_result_t ns_clientmgr_create(kel_mem_t *, kel_taskmgr_t *,
                                                       kel_timermgr_t *,
                                                       ns_clientmgr_t **managerp) {
  *managerp = reinterpret_cast<ns_clientmgr_t *>(new int(next_clientmgr++));
  clientmgrs_live++;
  standin_creates++;
  return KEL_R_SUCCESS;
}

__attribute__((weak)) void ns_clientmgr_sweepidle(ns_clientmgr_t *) {}
__attribute__((weak)) void ns_clientmgr_destroy(ns_clientmgr_t **managerp) {
  delete reinterpret_cast<int *>(*managerp);
  *managerp = nullptr;
  clientmgrs_live--;
}

__attribute__((weak)) kel_result_t ns_clientmgr_createclients(ns_clientmgr_t *, unsigned int n,
                                                              ns_interface_t *ifp, bool tcp) {
  if (!tcp && fail_udp_clients) {
    return KEL_R_NOMEMORY;
  }
  client_requests.push_back({ifp, n, tcp});
  return KEL_R_SUCCESS;
}

__attribute__((weak)) void ns_client_dumprecursing(FILE *f, ns_clientmgr_t *manager) {
  std::fprintf(f, "clients of %d\n", *reinterpret_cast<int *>(manager));
}

namespace {

kel_sockaddr_t sockaddr(const char *text, in_port_t port) {
  kel_netaddr_t na = unit_support::addr(text);
  kel_sockaddr_t sa{};
  kel_sockaddr_fromnetaddr(&sa, &na, port);
  return sa;
}

std::string fmt(const kel_sockaddr_t &sa) {
  char buf[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, buf, sizeof(buf));
  return buf;
}

kel_interface_t host_if(const char *name, const char *addr, unsigned int prefixlen) {
  kel_interface_t e{};
  std::snprintf(e.name, sizeof(e.name), "%s", name);
  e.address = unit_support::addr(addr);
  e.af = e.address.family;
  EXPECT_EQ(kel_netaddr_prefixtomask(&e.netmask, e.af, prefixlen), KEL_R_SUCCESS);
  e.flags = KEL_INTERFACE_F_UP;
  return e;
}

// What the host "has" in a test, and whether reading it fails.
std::vector<kel_interface_t> host;
kel_result_t host_result = KEL_R_SUCCESS;

kel_result_t provide(void *, std::vector<kel_interface_t> *out) {
  if (host_result != KEL_R_SUCCESS) {
    return host_result;
  }
  *out = host;
  return KEL_R_SUCCESS;
}

// Whether a plain socket (no address sharing) can bind the address now.
bool bindable(const kel_sockaddr_t &sa, int type = SOCK_DGRAM) {
  int fd = ::socket(kel_sockaddr_pf(&sa), type, 0);
  bool ok = ::bind(fd, &sa.type.sa, sa.length) == 0;
  ::close(fd);
  return ok;
}

// A port no one has bound on loopback right now, for UDP and TCP.  Taken
// below the kernel's ephemeral range: a port bind(0) hands out can go to
// a client socket of a test running in parallel before the scan binds it.
in_port_t free_port() {
  unsigned int low = 32768;
  if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; low > 11000 && attempt < 200; attempt++) {
    auto port = static_cast<in_port_t>(10000 + rng() % (low - 10000));
    kel_sockaddr_t sa = sockaddr("127.0.0.1", port);
    if (bindable(sa) && bindable(sa, SOCK_STREAM)) return port;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  kel_sockaddr_t sa = sockaddr("127.0.0.1", 0);
  EXPECT_EQ(::bind(fd, &sa.type.sa, sa.length), 0);
  socklen_t len = sizeof(sa.type);
  ::getsockname(fd, &sa.type.sa, &len);
  ::close(fd);
  return kel_sockaddr_getport(&sa);
}

struct Elt {
  std::vector<std::pair<std::string, bool>> addrs;  // ("any" | address, negated)
  in_port_t port;
};

class InterfaceMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx, &timers), KEL_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dm), KEL_R_SUCCESS);
    ns_g_taskmgr = tm;
    ns_g_socketmgr = sm;
    ns_g_timermgr = timers;
    ns_g_udpdisp = 2;
    client_requests.clear();
    fail_udp_clients = false;
    host.clear();
    host_result = KEL_R_SUCCESS;
    kel_interfaceiter_setprovider(provide, nullptr);
    ASSERT_EQ(ns_interfacemgr_create(mctx, tm, sm, dm, &mgr), KEL_R_SUCCESS);
    p1 = free_port();
    do {
      p2 = free_port();
    } while (p2 == p1);
  }

  void TearDown() override {
    if (mgr != nullptr) {
      ns_interfacemgr_shutdown(mgr);
      ns_interfacemgr_detach(&mgr);
    }
    EXPECT_EQ(clientmgrs_live, 0);
    kel_interfaceiter_setprovider(nullptr, nullptr);
    dns_dispatchmgr_destroy(&dm);
    kel_socketmgr_destroy(&sm);
    kel__taskmgr_destroy(&tm);
    kel__timermgr_destroy(&timers);
    kel_mem_destroy(&mctx);
    ns_g_taskmgr = nullptr;
    ns_g_socketmgr = nullptr;
    ns_g_timermgr = nullptr;
  }

  ns_listenlist_t *list(const std::vector<Elt> &elts) {
    ns_listenlist_t *l = nullptr;
    EXPECT_EQ(ns_listenlist_create(mctx, &l), KEL_R_SUCCESS);
    for (const Elt &e : elts) {
      dns_acl_t *acl = nullptr;
      EXPECT_EQ(dns_acl_create(mctx, 0, &acl), KEL_R_SUCCESS);
      for (const auto &[a, neg] : e.addrs) {
        if (a == "any") {
          EXPECT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_any, neg), KEL_R_SUCCESS);
        } else {
          kel_netaddr_t na = unit_support::addr(a.c_str());
          EXPECT_EQ(dns_acl_addprefix(acl, &na, na.family == AF_INET ? 32 : 128, neg),
                    KEL_R_SUCCESS);
        }
      }
      ns_listenelt_t *elt = nullptr;
      EXPECT_EQ(ns_listenelt_create(mctx, e.port, acl, &elt), KEL_R_SUCCESS);
      ns_listenlist_append(l, elt);
    }
    return l;
  }

  void set4(const std::vector<Elt> &elts) {
    ns_listenlist_t *l = list(elts);
    ns_interfacemgr_setlistenon4(mgr, l);
    ns_listenlist_detach(&l);
  }
  void set6(const std::vector<Elt> &elts) {
    ns_listenlist_t *l = list(elts);
    ns_interfacemgr_setlistenon6(mgr, l);
    ns_listenlist_detach(&l);
  }

  // "address#port name" of every interface, in list order.
  std::vector<std::string> interfaces() {
    std::vector<std::string> out;
    for (ns_interface_t *i = mgr->interfaces.head; i != nullptr; i = i->link_next) {
      out.push_back(fmt(i->addr) + " " + i->name);
    }
    return out;
  }
  std::vector<std::string> listenon() {
    std::vector<std::string> out;
    for (kel_sockaddr_t *s = mgr->listenon.head; s != nullptr; s = s->link_next) {
      out.push_back(fmt(*s));
    }
    return out;
  }
  ns_interface_t *find(const kel_sockaddr_t &sa) {
    for (ns_interface_t *i = mgr->interfaces.head; i != nullptr; i = i->link_next) {
      if (kel_sockaddr_equal(&i->addr, &sa)) return i;
    }
    return nullptr;
  }
  std::string at(const char *addr, in_port_t port) { return fmt(sockaddr(addr, port)); }

  bool matches(dns_acl_t *acl, const char *addr) {
    kel_netaddr_t na = unit_support::addr(addr);
    int match = 0;
    EXPECT_EQ(dns_acl_match(&na, nullptr, acl, nullptr, &match, nullptr), KEL_R_SUCCESS);
    return match > 0;
  }

  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_timermgr_t *timers = nullptr;
  dns_dispatchmgr_t *dm = nullptr;
  ns_interfacemgr_t *mgr = nullptr;
  in_port_t p1 = 0, p2 = 0;
};

TEST_F(InterfaceMgr, NothingIsListenedOnUntilListsAreGiven) {
  host = {host_if("lo", "127.0.0.1", 8)};
  ns_interfacemgr_scan(mgr, true);
  EXPECT_TRUE(interfaces().empty());
  EXPECT_TRUE(listenon().empty());
  // The locals are collected whatever the lists say.
  EXPECT_TRUE(matches(mgr->aclenv.localhost, "127.0.0.1"));
}

TEST_F(InterfaceMgr, FullScanListensOnEverySelectedAddressAndPort) {
  const std::string longname(40, 'n');
  host = {host_if("lo", "127.0.0.1", 8), host_if(longname.c_str(), "127.0.0.2", 8),
          host_if("zero", "0.0.0.0", 8)};
  // Two elements of different ports both matching: two interfaces per
  // address; listenon records each address once, with the first port.
  set4({{{{"any", false}}, p1}, {{{"any", false}}, p2}});
  ns_interfacemgr_scan(mgr, true);

  std::string cut(31, 'n');
  EXPECT_EQ(interfaces(),
            (std::vector<std::string>{at("127.0.0.1", p1) + " lo", at("127.0.0.1", p2) + " lo",
                                      at("127.0.0.2", p1) + " " + cut,
                                      at("127.0.0.2", p2) + " " + cut}));
  EXPECT_EQ(listenon(), (std::vector<std::string>{at("127.0.0.1", p1), at("127.0.0.2", p1)}));

  kel_sockaddr_t a1 = sockaddr("127.0.0.1", p1);
  kel_sockaddr_t a2 = sockaddr("127.0.0.1", p2);
  EXPECT_TRUE(ns_interfacemgr_listeningon(mgr, &a1));
  EXPECT_FALSE(ns_interfacemgr_listeningon(mgr, &a2));

  // Each interface: its UDP dispatches with one client each, a TCP
  // listener with one waiting client.
  ns_interface_t *ifp = find(a1);
  ASSERT_NE(ifp, nullptr);
  EXPECT_EQ(ifp->nudpdispatch, 2);
  EXPECT_NE(ifp->udpdispatch[0], nullptr);
  EXPECT_NE(ifp->udpdispatch[1], nullptr);
  EXPECT_EQ(ifp->udpdispatch[2], nullptr);
  EXPECT_NE(ifp->tcpsocket, nullptr);
  EXPECT_EQ(ifp->flags, 0u);
  if (standin_creates == 0) return;  // the real client manager is linked
  std::vector<std::pair<unsigned int, bool>> asked;
  for (const ClientRequest &r : client_requests) {
    if (r.ifp == ifp) asked.emplace_back(r.n, r.tcp);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<unsigned int, bool>>{{2, false}, {1, true}}));

  // 0.0.0.0 is neither listened on nor local.
  EXPECT_FALSE(matches(mgr->aclenv.localhost, "0.0.0.0"));
  EXPECT_TRUE(matches(mgr->aclenv.localhost, "127.0.0.2"));
  EXPECT_FALSE(matches(mgr->aclenv.localhost, "127.0.0.3"));
  EXPECT_TRUE(matches(mgr->aclenv.localnets, "127.9.9.9"));
}

TEST_F(InterfaceMgr, UdpDispatchesPerInterfaceStopAt128) {
  host = {host_if("lo", "127.0.0.1", 8)};
  set4({{{{"any", false}}, p1}});
  struct Case {
    unsigned int udpdisp;
    int expected;
  };
  for (Case c : {Case{1, 1}, Case{128, 128}, Case{200, 128}}) {
    SCOPED_TRACE(c.udpdisp);
    ns_g_udpdisp = c.udpdisp;
    client_requests.clear();
    ns_interfacemgr_scan(mgr, false);
    kel_sockaddr_t a = sockaddr("127.0.0.1", p1);
    ns_interface_t *ifp = find(a);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->nudpdispatch, c.expected);
    for (int i = 0; i < c.expected; i++) {
      EXPECT_NE(ifp->udpdispatch[i], nullptr) << i;
    }
    if (standin_creates > 0) {
      ASSERT_FALSE(client_requests.empty());
      EXPECT_EQ(client_requests[0].n, static_cast<unsigned int>(c.expected));
    }
    // Every dispatch has its own socket on the one address.
    std::set<kel_socket_t *> sockets;
    for (int i = 0; i < c.expected; i++) {
      sockets.insert(dns_dispatch_getsocket(ifp->udpdispatch[i]));
      kel_sockaddr_t local{};
      ASSERT_EQ(dns_dispatch_getlocaladdress(ifp->udpdispatch[i], &local), KEL_R_SUCCESS);
      EXPECT_TRUE(kel_sockaddr_equal(&local, &a));
    }
    EXPECT_EQ(sockets.size(), static_cast<std::size_t>(c.expected));
    // Drop it so the next case makes a new one.
    set4({});
    ns_interfacemgr_scan(mgr, false);
    set4({{{{"any", false}}, p1}});
  }
}

TEST_F(InterfaceMgr, NegatedAddressSkipsOnlyThatElement) {
  host = {host_if("lo", "127.0.0.1", 8), host_if("lo", "127.0.0.2", 8)};
  set4({{{{"127.0.0.2", true}, {"any", false}}, p1}, {{{"any", false}}, p2}});
  ns_interfacemgr_scan(mgr, true);
  EXPECT_EQ(interfaces(),
            (std::vector<std::string>{at("127.0.0.1", p1) + " lo", at("127.0.0.1", p2) + " lo",
                                      at("127.0.0.2", p2) + " lo"}));
  // The first element that matches gives listenon its port.
  EXPECT_EQ(listenon(), (std::vector<std::string>{at("127.0.0.1", p1), at("127.0.0.2", p2)}));
}

TEST_F(InterfaceMgr, RescanDropsWhatLeftAndKeepsWhatStayed) {
  host = {host_if("lo", "127.0.0.1", 8), host_if("eth9", "127.0.0.2", 8)};
  set4({{{{"any", false}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  kel_sockaddr_t a1 = sockaddr("127.0.0.1", p1);
  kel_sockaddr_t a2 = sockaddr("127.0.0.2", p1);
  ns_interface_t *kept = find(a1);
  ASSERT_NE(kept, nullptr);

  // 127.0.0.2 leaves; 127.0.0.1 moves to another interface name.
  host = {host_if("other", "127.0.0.1", 8)};
  ns_interfacemgr_scan(mgr, false);
  EXPECT_EQ(interfaces(), (std::vector<std::string>{at("127.0.0.1", p1) + " lo"}));
  EXPECT_EQ(find(a1), kept);
  EXPECT_FALSE(ns_interfacemgr_listeningon(mgr, &a2));
  EXPECT_FALSE(matches(mgr->aclenv.localhost, "127.0.0.2"));

  // A none list drops everything.
  set4({{{{"any", true}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  EXPECT_TRUE(interfaces().empty());
  EXPECT_TRUE(listenon().empty());
}

TEST_F(InterfaceMgr, FailedScanDropsNothing) {
  host = {host_if("lo", "127.0.0.1", 8)};
  set4({{{{"any", false}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  ASSERT_EQ(interfaces().size(), 1u);
  host_result = KEL_R_NOMEMORY;
  host.clear();
  ns_interfacemgr_scan(mgr, true);
  EXPECT_EQ(interfaces().size(), 1u);
  EXPECT_TRUE(matches(mgr->aclenv.localhost, "127.0.0.1"));
}

TEST_F(InterfaceMgr, FailedUdpClientsReleaseTheDispatchesAndTheInterface) {
  host = {host_if("lo", "127.0.0.1", 8)};
  set4({{{{"any", false}}, p1}});
  ns_g_udpdisp = 5;
  fail_udp_clients = true;
  ns_interfacemgr_scan(mgr, true);
  if (standin_creates == 0) GTEST_SKIP() << "the real client manager is linked";
  EXPECT_TRUE(interfaces().empty());
  EXPECT_EQ(clientmgrs_live, 0);
  // Every socket was closed: the port is free for anyone.
  kel_sockaddr_t a = sockaddr("127.0.0.1", p1);
  bool freed = false;
  for (int i = 0; i < 100 && !(freed = bindable(a)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(freed);
}

TEST_F(InterfaceMgr, AddressInUseIsIgnoredAndTcpFailureLeavesUdp) {
  host = {host_if("lo", "127.0.0.1", 8)};
  // Someone else holds the TCP port: the interface serves UDP only.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  kel_sockaddr_t a = sockaddr("127.0.0.1", p1);
  ASSERT_EQ(::bind(fd, &a.type.sa, a.length), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  set4({{{{"any", false}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  ns_interface_t *ifp = find(a);
  ASSERT_NE(ifp, nullptr);
  EXPECT_EQ(ifp->tcpsocket, nullptr);
  EXPECT_EQ(ifp->nudpdispatch, 2);
  ::close(fd);
}

TEST_F(InterfaceMgr, ShutdownDropsEveryInterfaceAndDumpWalksThem) {
  host = {host_if("lo", "127.0.0.1", 8), host_if("lo", "127.0.0.2", 8)};
  set4({{{{"any", false}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ns_interfacemgr_dumprecursing(f, mgr);
  std::fclose(f);
  if (standin_creates > 0) {
    EXPECT_EQ(std::count(buf, buf + len, '\n'), 2);
  }
  std::free(buf);
  ns_interfacemgr_shutdown(mgr);
  EXPECT_TRUE(interfaces().empty());
  EXPECT_EQ(clientmgrs_live, 0);
}

TEST_F(InterfaceMgr, IPv6WildcardListenerAndAdjustingScan) {
  if (kel_net_probeipv6() != KEL_R_SUCCESS || kel_net_probe_ipv6only() != KEL_R_SUCCESS ||
      kel_net_probe_ipv6pktinfo() != KEL_R_SUCCESS) {
    GTEST_SKIP() << "no full IPv6 stack here";
  }
  host = {host_if("lo", "::1", 128)};
  set6({{{{"any", false}}, p1}});
  ns_interfacemgr_scan(mgr, true);
  EXPECT_EQ(interfaces(), (std::vector<std::string>{at("::", p1) + " <any>"}));
  ns_interface_t *any = find(sockaddr("::", p1));
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->flags, NS_INTERFACEFLAG_ANYADDR);
  EXPECT_NE(any->tcpsocket, nullptr);
  // The wildcard covers ::1, yet it is a listened address.
  kel_sockaddr_t loop6 = sockaddr("::1", p1);
  EXPECT_TRUE(ns_interfacemgr_listeningon(mgr, &loop6));

  // A second scan makes nothing new.
  ns_interfacemgr_scan(mgr, true);
  EXPECT_EQ(find(sockaddr("::", p1)), any);
  EXPECT_EQ(interfaces().size(), 1u);

  // An extra element of port 0 for ::1 adds a UDP-only listener on it,
  // which a later full scan keeps.
  ns_listenlist_t *extra = list({{{{"::1", false}}, 0}});
  ns_interfacemgr_adjust(mgr, extra, true);
  ns_listenlist_detach(&extra);
  ns_interface_t *added = find(loop6);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->tcpsocket, nullptr);
  EXPECT_EQ(added->flags, 0u);
  ns_interfacemgr_scan(mgr, false);
  EXPECT_EQ(find(loop6), added);
  EXPECT_EQ(find(sockaddr("::", p1)), any);
}

}  // namespace
