// The interface manager: scans of the host's interfaces against the
// listen-on lists, and the listening interfaces they make.
//
// Each interface gets min(ns_g_udpdisp, 128) UDP dispatches on its address,
// the first bound with SO_REUSEPORT and every further one a duplicate on a
// socket of its own, with one UDP client per dispatch.  The dispatches are
// no-listen: the client reads its socket itself, and its task (bound to the
// worker of its slot) is the first to wait on it, so the kernel spreads
// datagrams over the sockets and each one is received, answered and sent on
// one worker.

#include <kestrel/interfacemgr.h>

#include <sys/socket.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/iptable.h>
#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/interfaceiter.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// Reference counts of managers and interfaces: changed under their lock.
template <typename T>
void ref_attach(T *source, T **targetp) {
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  kel_mutex_lock(&source->lock);
  INSIST(source->references > 0);
  source->references++;
  kel_mutex_unlock(&source->lock);
  *targetp = source;
}

// True when the caller dropped the last reference.
template <typename T>
bool ref_detach(T **targetp) {
  T *obj = *targetp;
  *targetp = nullptr;
  kel_mutex_lock(&obj->lock);
  INSIST(obj->references > 0);
  bool last = --obj->references == 0;
  kel_mutex_unlock(&obj->lock);
  return last;
}

bool mgr_valid(const ns_interfacemgr_t *m) {
  return m != nullptr && m->magic == NS_INTERFACEMGR_MAGIC;
}
bool if_valid(const ns_interface_t *i) { return i != nullptr && i->magic == NS_INTERFACE_MAGIC; }

void iflog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void iflog(int level, const char *fmt, ...) {
  // The daemon's categories exist once its logging is set up.
  if (ns_g_lctx == nullptr || ns_g_categories == nullptr || ns_g_modules == nullptr) {
    return;
  }
  if (!kel_log_wouldlog(ns_g_lctx, level)) {
    return;
  }
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_NETWORK, NS_LOGMODULE_INTERFACEMGR, level, "%s",
                text);
}

const char *family_text(unsigned int af) { return af == AF_INET ? "IPv4" : "IPv6"; }

// A listener's failure names its address and port: with several
// interfaces on a port, the operator must know which one failed.
std::string address_text(const ns_interface_t *ifp) {
  char text[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&ifp->addr, text, sizeof(text));
  return text;
}

void unlink_interface(ns_interfacemgr_t *mgr, ns_interface_t *ifp) {
  if (ifp->link_prev != nullptr) {
    ifp->link_prev->link_next = ifp->link_next;
  } else {
    mgr->interfaces.head = ifp->link_next;
  }
  if (ifp->link_next != nullptr) {
    ifp->link_next->link_prev = ifp->link_prev;
  } else {
    mgr->interfaces.tail = ifp->link_prev;
  }
  ifp->link_prev = ifp->link_next = nullptr;
}

void append_interface(ns_interfacemgr_t *mgr, ns_interface_t *ifp) {
  ifp->link_prev = mgr->interfaces.tail;
  ifp->link_next = nullptr;
  if (mgr->interfaces.tail != nullptr) {
    mgr->interfaces.tail->link_next = ifp;
  } else {
    mgr->interfaces.head = ifp;
  }
  mgr->interfaces.tail = ifp;
}

void clearlistenon(ns_interfacemgr_t *mgr) {
  kel_sockaddr_t *sa = mgr->listenon.head;
  while (sa != nullptr) {
    kel_sockaddr_t *next = sa->link_next;
    kel_mem_put(mgr->mctx, sa, sizeof(*sa));
    sa = next;
  }
  mgr->listenon.head = mgr->listenon.tail = nullptr;
}

void ns_interfacemgr_destroy(ns_interfacemgr_t *mgr) {
  dns_aclenv_destroy(&mgr->aclenv);
  ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_detach(&mgr->listenon6);
  clearlistenon(mgr);
  kel_mutex_destroy(&mgr->lock);
  mgr->magic = 0;
  kel_mem_putanddetach(&mgr->mctx, mgr, sizeof(*mgr));
}

kel_result_t ns_interface_create(ns_interfacemgr_t *mgr, const kel_sockaddr_t *addr,
                                 const char *name, ns_interface_t **ifpret) {
  auto *ifp = static_cast<ns_interface_t *>(kel_mem_get(mgr->mctx, sizeof(ns_interface_t)));
  if (ifp == nullptr) {
    return KEL_R_NOMEMORY;
  }
  std::memset(ifp, 0, sizeof(*ifp));
  ifp->generation = mgr->generation;
  ifp->addr = *addr;
  ifp->addr.link_prev = ifp->addr.link_next = nullptr;
  ifp->flags = 0;
  std::strncpy(ifp->name, name, sizeof(ifp->name) - 1);
  ifp->name[sizeof(ifp->name) - 1] = '\0';

  if (kel_mutex_init(&ifp->lock) != KEL_R_SUCCESS) {
    kel_mem_put(mgr->mctx, ifp, sizeof(*ifp));
    return KEL_R_UNEXPECTED;
  }

  kel_result_t result = ns_clientmgr_create(mgr->mctx, mgr->taskmgr, ns_g_timermgr,
                                            &ifp->clientmgr);
  if (result != KEL_R_SUCCESS) {
    iflog(KEL_LOG_ERROR, "ns_clientmgr_create() failed: %s", kel_result_totext(result));
    kel_mutex_destroy(&ifp->lock);
    kel_mem_put(mgr->mctx, ifp, sizeof(*ifp));
    return KEL_R_UNEXPECTED;
  }

  for (dns_dispatch_t *&d : ifp->udpdispatch) {
    d = nullptr;
  }
  ifp->tcpsocket = nullptr;
  ifp->ntcptarget = 1;
  ifp->ntcpcurrent = 0;
  ifp->nudpdispatch = 0;
  ifp->mgr = nullptr;
  ns_interfacemgr_attach(mgr, &ifp->mgr);
  append_interface(mgr, ifp);
  ifp->references = 1;
  ifp->magic = NS_INTERFACE_MAGIC;
  *ifpret = ifp;
  return KEL_R_SUCCESS;
}

// Gives back dispatches [0, n) from the last to the first; clearing the
// no-listen bit first lets the dispatch own (and close) its socket reads.
void release_dispatches(ns_interface_t *ifp, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (ifp->udpdispatch[i] != nullptr) {
      dns_dispatch_changeattributes(ifp->udpdispatch[i], 0, DNS_DISPATCHATTR_NOLISTEN);
      dns_dispatch_detach(&ifp->udpdispatch[i]);
    }
  }
}

kel_result_t ns_interface_listenudp(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  int count = static_cast<int>(ns_g_udpdisp < static_cast<unsigned int>(NS_INTERFACE_MAXUDP)
                                   ? ns_g_udpdisp
                                   : static_cast<unsigned int>(NS_INTERFACE_MAXUDP));
  ifp->nudpdispatch = count;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_NOLISTEN |
                       (kel_sockaddr_pf(&ifp->addr) == PF_INET ? DNS_DISPATCHATTR_IPV4
                                                               : DNS_DISPATCHATTR_IPV6);
  kel_result_t result = KEL_R_SUCCESS;
  for (int i = 0; i < count; i++) {
    result = dns_dispatch_getudp_dup(mgr->dispatchmgr, ns_g_socketmgr, ns_g_taskmgr,
                                     &ifp->addr, 4096, 1000, 32768, 8219, 8237, attrs,
                                     DNS_DISPATCHATTR_MATCHMASK, &ifp->udpdispatch[i],
                                     i == 0 ? nullptr : ifp->udpdispatch[0]);
    if (result != KEL_R_SUCCESS) {
      iflog(KEL_LOG_ERROR, "could not listen on UDP socket: %s (%s)", kel_result_totext(result),
            address_text(ifp).c_str());
      // The slots made so far are released when the caller drops the
      // interface.
      return result;
    }
  }

  result = ns_clientmgr_createclients(ifp->clientmgr, static_cast<unsigned int>(count), ifp,
                                      false);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("UDP ns_clientmgr_createclients(): %s", kel_result_totext(result));
    release_dispatches(ifp, count);
    ifp->nudpdispatch = 0;
    return result;
  }
  return KEL_R_SUCCESS;
}

void ns_interface_accepttcp(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  kel_result_t result = kel_socket_create(mgr->socketmgr, kel_sockaddr_pf(&ifp->addr),
                                          kel_sockettype_tcp, &ifp->tcpsocket);
  if (result != KEL_R_SUCCESS) {
    iflog(KEL_LOG_ERROR, "creating TCP socket: %s (%s)", kel_result_totext(result),
          address_text(ifp).c_str());
    ifp->tcpsocket = nullptr;
    return;
  }
  kel_socket_setname(ifp->tcpsocket, "dispatcher", nullptr);
  kel_socket_ipv6only(ifp->tcpsocket, true);
  result = kel_socket_bind(ifp->tcpsocket, &ifp->addr, KEL_SOCKET_REUSEADDRESS);
  if (result != KEL_R_SUCCESS) {
    iflog(KEL_LOG_ERROR, "binding TCP socket: %s (%s)", kel_result_totext(result),
          address_text(ifp).c_str());
    kel_socket_detach(&ifp->tcpsocket);
    return;
  }
  result = kel_socket_listen(ifp->tcpsocket, static_cast<unsigned int>(ns_g_listen.load()));
  if (result != KEL_R_SUCCESS) {
    iflog(KEL_LOG_ERROR, "listening on TCP socket: %s (%s)", kel_result_totext(result),
          address_text(ifp).c_str());
    kel_socket_detach(&ifp->tcpsocket);
    return;
  }
  (void)kel_socket_filter(ifp->tcpsocket, "dataready");
  result = ns_clientmgr_createclients(ifp->clientmgr, static_cast<unsigned int>(ifp->ntcptarget),
                                      ifp, true);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("TCP ns_clientmgr_createclients(): %s", kel_result_totext(result));
    kel_socket_detach(&ifp->tcpsocket);
  }
}

void ns_interface_destroy(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  ns_interface_shutdown(ifp);
  release_dispatches(ifp, ifp->nudpdispatch);
  if (ifp->tcpsocket != nullptr) {
    kel_socket_detach(&ifp->tcpsocket);
  }
  kel_mutex_destroy(&ifp->lock);
  ifp->magic = 0;
  kel_mem_t *mctx = mgr->mctx;
  // The memory context outlives this put: the manager keeps its reference
  // until our detach below runs.
  kel_mem_put(mctx, ifp, sizeof(*ifp));
  ns_interfacemgr_detach(&mgr);
}

kel_result_t ns_interface_setup(ns_interfacemgr_t *mgr, const kel_sockaddr_t *addr,
                                const char *name, bool accept_tcp, ns_interface_t **ifpret) {
  REQUIRE(ifpret != nullptr && *ifpret == nullptr);
  ns_interface_t *ifp = nullptr;
  kel_result_t result = ns_interface_create(mgr, addr, name, &ifp);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  result = ns_interface_listenudp(ifp);
  if (result != KEL_R_SUCCESS) {
    unlink_interface(mgr, ifp);
    ns_interface_detach(&ifp);
    return result;
  }
  if (accept_tcp) {
    ns_interface_accepttcp(ifp);
  }
  *ifpret = ifp;
  return KEL_R_SUCCESS;
}

ns_interface_t *find_matching_interface(ns_interfacemgr_t *mgr, const kel_sockaddr_t *addr) {
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link_next) {
    if (kel_sockaddr_equal(&ifp->addr, addr)) {
      return ifp;
    }
  }
  return nullptr;
}

void purge_old_interfaces(ns_interfacemgr_t *mgr) {
  ns_interface_t *ifp = mgr->interfaces.head;
  while (ifp != nullptr) {
    ns_interface_t *next = ifp->link_next;
    if (ifp->generation != mgr->generation) {
      unlink_interface(mgr, ifp);
      char text[KEL_SOCKADDR_FORMATSIZE];
      kel_sockaddr_format(&ifp->addr, text, sizeof(text));
      iflog(KEL_LOG_INFO, "no longer listening on %s", text);
      ns_interface_shutdown(ifp);
      ns_interface_detach(&ifp);
    }
    ifp = next;
  }
}

kel_result_t clearacl(kel_mem_t *mctx, dns_acl_t **aclp) {
  dns_acl_t *newacl = nullptr;
  kel_result_t result = dns_acl_create(mctx, 0, &newacl);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  dns_acl_detach(aclp);
  dns_acl_attach(newacl, aclp);
  dns_acl_detach(&newacl);
  return KEL_R_SUCCESS;
}

bool listenon_is_ip6_any(const ns_listenelt_t *elt) {
  REQUIRE(elt != nullptr && elt->acl != nullptr);
  return dns_acl_isany(elt->acl);
}

kel_result_t setup_locals(ns_interfacemgr_t *mgr, const kel_interface_t *entry) {
  unsigned int hostlen = entry->address.family == AF_INET ? 32 : 128;
  kel_result_t result = dns_iptable_addprefix(mgr->aclenv.localhost->iptable, &entry->address,
                                              static_cast<std::uint16_t>(hostlen), true);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  unsigned int prefixlen = 0;
  result = kel_netaddr_masktoprefixlen(&entry->netmask, &prefixlen);
  if (result != KEL_R_SUCCESS) {
    if (entry->address.family != AF_INET) {
      return result;
    }
    iflog(KEL_LOG_WARNING, "omitting IPv4 interface %s from localnets ACL: %s", entry->name,
          kel_result_totext(result));
    return KEL_R_SUCCESS;
  }
  if (prefixlen == 0) {
    iflog(KEL_LOG_WARNING,
          "omitting %s interface %s from localnets ACL: zero prefix length detected",
          family_text(entry->address.family), entry->name);
    return KEL_R_SUCCESS;
  }
  return dns_iptable_addprefix(mgr->aclenv.localnets->iptable, &entry->address,
                               static_cast<std::uint16_t>(prefixlen), true);
}

void setup_listenon(ns_interfacemgr_t *mgr, const kel_interface_t *entry, in_port_t port) {
  auto *sa = static_cast<kel_sockaddr_t *>(kel_mem_get(mgr->mctx, sizeof(kel_sockaddr_t)));
  if (sa == nullptr) {
    return;
  }
  std::memset(sa, 0, sizeof(*sa));
  kel_sockaddr_fromnetaddr(sa, &entry->address, port);
  for (kel_sockaddr_t *old = mgr->listenon.head; old != nullptr; old = old->link_next) {
    if (kel_sockaddr_equal(old, sa)) {
      kel_mem_put(mgr->mctx, sa, sizeof(*sa));
      return;
    }
  }
  sa->link_prev = mgr->listenon.tail;
  sa->link_next = nullptr;
  if (mgr->listenon.tail != nullptr) {
    mgr->listenon.tail->link_next = sa;
  } else {
    mgr->listenon.head = sa;
  }
  mgr->listenon.tail = sa;
}

bool is_any_address(const kel_netaddr_t *na) {
  if (na->family == AF_INET) {
    return na->type.in.s_addr == INADDR_ANY;
  }
  return IN6_IS_ADDR_UNSPECIFIED(&na->type.in6);
}

// Whether the extra list of an adjusting scan selects this address on
// this port (an extra element of port 0 matches every port).
bool extra_selects(ns_listenlist_t *extra, const kel_netaddr_t *addr, in_port_t port) {
  for (ns_listenelt_t *e = extra->head; e != nullptr; e = e->next) {
    int match = 0;
    if (e->acl == nullptr) {
      continue;
    }
    (void)dns_acl_match(addr, nullptr, e->acl, nullptr, &match, nullptr);
    if (match > 0 && (e->port == port || e->port == 0)) {
      return true;
    }
  }
  return false;
}

kel_result_t do_scan(ns_interfacemgr_t *mgr, ns_listenlist_t *extra, bool verbose) {
  bool adjusting = extra != nullptr;
  int quiet = verbose ? KEL_LOG_INFO : KEL_LOG_DEBUG(1);
  bool scan_ipv4 = false, scan_ipv6 = false;
  bool ipv6only = true, ipv6pktinfo = true;
  bool log_explicit = false;

  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    scan_ipv6 = true;
  } else {
    iflog(quiet, "no IPv6 interfaces found");
  }
  if (kel_net_probeipv4() == KEL_R_SUCCESS) {
    scan_ipv4 = true;
  } else {
    iflog(quiet, "no IPv4 interfaces found");
  }

  if (scan_ipv6) {
    if (kel_net_probe_ipv6only() != KEL_R_SUCCESS) {
      ipv6only = false;
      log_explicit = true;
    }
    if (kel_net_probe_ipv6pktinfo() != KEL_R_SUCCESS) {
      ipv6pktinfo = false;
      log_explicit = true;
    }
  }

  // One wildcard listener serves every IPv6 address of a port when the
  // stack can tell each datagram's destination.
  if (scan_ipv6 && ipv6only && ipv6pktinfo) {
    for (ns_listenelt_t *le = mgr->listenon6->head; le != nullptr; le = le->next) {
      if (le->acl == nullptr || !listenon_is_ip6_any(le)) {
        continue;
      }
      kel_sockaddr_t listen_addr;
      std::memset(&listen_addr, 0, sizeof(listen_addr));
      kel_sockaddr_any6(&listen_addr);
      kel_sockaddr_setport(&listen_addr, le->port);
      ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
      if (ifp != nullptr) {
        ifp->generation = mgr->generation;
        continue;
      }
      iflog(KEL_LOG_INFO, "listening on IPv6 interfaces, port %u", le->port);
      kel_result_t result = ns_interface_setup(mgr, &listen_addr, "<any>", true, &ifp);
      if (result == KEL_R_SUCCESS) {
        ifp->flags |= NS_INTERFACEFLAG_ANYADDR;
      } else {
        iflog(KEL_LOG_ERROR, "listening on all IPv6 interfaces failed");
      }
    }
  }

  kel_interfaceiter_t *iter = nullptr;
  kel_result_t result = kel_interfaceiter_create(mgr->mctx, &iter);
  if (result != KEL_R_SUCCESS) {
    return result;
  }

  if (!adjusting) {
    result = clearacl(mgr->mctx, &mgr->aclenv.localhost);
    if (result == KEL_R_SUCCESS) {
      result = clearacl(mgr->mctx, &mgr->aclenv.localnets);
    }
    if (result != KEL_R_SUCCESS) {
      kel_interfaceiter_destroy(&iter);
      return result;
    }
    clearlistenon(mgr);
  }

  for (result = kel_interfaceiter_first(iter); result == KEL_R_SUCCESS;
       result = kel_interfaceiter_next(iter)) {
    kel_interface_t entry;
    result = kel_interfaceiter_current(iter, &entry);
    if (result != KEL_R_SUCCESS) {
      break;
    }
    unsigned int family = entry.address.family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    if ((family == AF_INET && !scan_ipv4) || (family == AF_INET6 && !scan_ipv6)) {
      continue;
    }
    if (is_any_address(&entry.address)) {
      continue;
    }
    if (!adjusting) {
      kel_result_t r = setup_locals(mgr, &entry);
      if (r != KEL_R_SUCCESS) {
        iflog(KEL_LOG_ERROR, "ignoring %s interface %s: %s", family_text(family), entry.name,
              kel_result_totext(r));
        continue;
      }
    }

    ns_listenlist_t *ll = family == AF_INET ? mgr->listenon4 : mgr->listenon6;
    bool first = true;
    for (ns_listenelt_t *le = ll->head; le != nullptr; le = le->next) {
      kel_sockaddr_t listen_addr;
      std::memset(&listen_addr, 0, sizeof(listen_addr));
      kel_sockaddr_fromnetaddr(&listen_addr, &entry.address, le->port);

      int match = 0;
      if (le->acl != nullptr) {
        (void)dns_acl_match(&entry.address, nullptr, le->acl, &mgr->aclenv, &match, nullptr);
      }
      if (match <= 0) {
        continue;
      }

      if (!adjusting && first) {
        setup_listenon(mgr, &entry, le->port);
      }
      first = false;

      bool ipv6_wildcard = family == AF_INET6 && ipv6only && ipv6pktinfo &&
                           listenon_is_ip6_any(le);

      if (adjusting && !extra_selects(extra, &entry.address, le->port) && ipv6_wildcard) {
        continue;
      }

      ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
      if (ifp != nullptr) {
        ifp->generation = mgr->generation;
        continue;
      }
      if (!adjusting && ipv6_wildcard) {
        continue;
      }
      if (log_explicit && family == AF_INET6 && !adjusting && listenon_is_ip6_any(le)) {
        iflog(quiet,
              "IPv6 socket API is incomplete; explicitly binding to each IPv6 address "
              "separately");
        log_explicit = false;
      }
      char text[KEL_SOCKADDR_FORMATSIZE];
      kel_sockaddr_format(&listen_addr, text, sizeof(text));
      iflog(KEL_LOG_INFO, "%slistening on %s interface %s, %s", adjusting ? "additionally " : "",
            family_text(family), entry.name, text);
      kel_result_t r = ns_interface_setup(mgr, &listen_addr, entry.name, !adjusting, &ifp);
      if (r != KEL_R_SUCCESS) {
        iflog(KEL_LOG_ERROR, "creating %s interface %s failed; interface ignored",
              family_text(family), entry.name);
      }
    }
  }

  if (result == KEL_R_NOMORE) {
    result = KEL_R_SUCCESS;
  } else {
    UNEXPECTED_ERROR("interface iteration failed: %s", kel_result_totext(result));
  }
  kel_interfaceiter_destroy(&iter);
  return result;
}

void ns_interfacemgr_scan0(ns_interfacemgr_t *mgr, ns_listenlist_t *extra, bool verbose) {
  mgr->generation++;
  if (do_scan(mgr, extra, verbose) == KEL_R_SUCCESS) {
    purge_old_interfaces(mgr);
  }
  if (extra == nullptr && mgr->interfaces.head == nullptr && !ns_g_pebbledonly) {
    iflog(KEL_LOG_WARNING, "not listening on any interfaces");
  }
}

}  // namespace

kel_result_t ns_interfacemgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                    kel_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                    ns_interfacemgr_t **mgrp) {
  REQUIRE(mctx != nullptr && mgrp != nullptr && *mgrp == nullptr);
  auto *mgr = static_cast<ns_interfacemgr_t *>(kel_mem_get(mctx, sizeof(ns_interfacemgr_t)));
  if (mgr == nullptr) {
    return KEL_R_NOMEMORY;
  }
  std::memset(mgr, 0, sizeof(*mgr));
  mgr->mctx = nullptr;
  kel_mem_attach(mctx, &mgr->mctx);
  kel_result_t result = kel_mutex_init(&mgr->lock);
  if (result != KEL_R_SUCCESS) {
    kel_mem_putanddetach(&mgr->mctx, mgr, sizeof(*mgr));
    return result;
  }
  mgr->taskmgr = taskmgr;
  mgr->socketmgr = socketmgr;
  mgr->dispatchmgr = dispatchmgr;
  mgr->generation = 1;
  mgr->listenon4 = nullptr;
  mgr->listenon6 = nullptr;
  result = ns_listenlist_create(mctx, &mgr->listenon4);
  if (result != KEL_R_SUCCESS) {
    kel_mutex_destroy(&mgr->lock);
    kel_mem_putanddetach(&mgr->mctx, mgr, sizeof(*mgr));
    return result;
  }
  ns_listenlist_attach(mgr->listenon4, &mgr->listenon6);
  result = dns_aclenv_init(mctx, &mgr->aclenv);
  if (result != KEL_R_SUCCESS) {
    ns_listenlist_detach(&mgr->listenon4);
    ns_listenlist_detach(&mgr->listenon6);
    kel_mutex_destroy(&mgr->lock);
    kel_mem_putanddetach(&mgr->mctx, mgr, sizeof(*mgr));
    return result;
  }
  mgr->interfaces.head = mgr->interfaces.tail = nullptr;
  mgr->listenon.head = mgr->listenon.tail = nullptr;
  mgr->references = 1;
  mgr->magic = NS_INTERFACEMGR_MAGIC;
  *mgrp = mgr;
  return KEL_R_SUCCESS;
}

void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **targetp) {
  REQUIRE(mgr_valid(source));
  ref_attach(source, targetp);
}

void ns_interfacemgr_detach(ns_interfacemgr_t **targetp) {
  REQUIRE(targetp != nullptr && mgr_valid(*targetp));
  ns_interfacemgr_t *mgr = *targetp;
  if (ref_detach(targetp)) {
    ns_interfacemgr_destroy(mgr);
  }
}

void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  mgr->generation++;
  purge_old_interfaces(mgr);
}

dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  return &mgr->aclenv;
}

namespace {
void replace_list(ns_interfacemgr_t *mgr, ns_listenlist_t **slot, ns_listenlist_t *value) {
  REQUIRE(mgr_valid(mgr) && value != nullptr);
  kel_mutex_lock(&mgr->lock);
  ns_listenlist_detach(slot);
  ns_listenlist_attach(value, slot);
  kel_mutex_unlock(&mgr->lock);
}
}  // namespace

void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  replace_list(mgr, &mgr->listenon4, value);
}

void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  replace_list(mgr, &mgr->listenon6, value);
}

void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose) {
  REQUIRE(mgr_valid(mgr));
  ns_interfacemgr_scan0(mgr, nullptr, verbose);
}

void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose) {
  REQUIRE(mgr_valid(mgr) && list != nullptr);
  ns_interfacemgr_scan0(mgr, list, verbose);
}

void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  kel_mutex_lock(&mgr->lock);
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link_next) {
    if (ifp->clientmgr != nullptr) {
      ns_client_dumprecursing(f, ifp->clientmgr);
    }
  }
  kel_mutex_unlock(&mgr->lock);
}

void ns_interfacemgr_sweepidle(ns_interfacemgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  kel_mutex_lock(&mgr->lock);
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link_next) {
    if (ifp->clientmgr != nullptr) ns_clientmgr_sweepidle(ifp->clientmgr);
  }
  kel_mutex_unlock(&mgr->lock);
}

bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const kel_sockaddr_t *addr) {
  REQUIRE(mgr_valid(mgr));
  for (const kel_sockaddr_t *sa = mgr->listenon.head; sa != nullptr; sa = sa->link_next) {
    if (kel_sockaddr_equal(sa, addr)) {
      return true;
    }
  }
  return false;
}

void ns_interface_attach(ns_interface_t *source, ns_interface_t **targetp) {
  REQUIRE(if_valid(source));
  ref_attach(source, targetp);
}

void ns_interface_detach(ns_interface_t **targetp) {
  REQUIRE(targetp != nullptr && if_valid(*targetp));
  ns_interface_t *ifp = *targetp;
  if (ref_detach(targetp)) {
    ns_interface_destroy(ifp);
  }
}

void ns_interface_shutdown(ns_interface_t *ifp) {
  REQUIRE(if_valid(ifp));
  if (ifp->clientmgr != nullptr) {
    ns_clientmgr_destroy(&ifp->clientmgr);
  }
}
