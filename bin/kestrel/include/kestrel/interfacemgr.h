// The interface manager: which local addresses and ports the daemon
// answers on.  One ns_interface_t per listened address and port, each with
// its UDP dispatches (one SO_REUSEPORT socket per worker), a TCP listening
// socket and a client manager of its own.  Scans walk the host's network
// interfaces against the listen-on lists; they run on the server task in
// exclusive mode, so the lists below change with no client running.
#pragma once

#include <cstdint>
#include <cstdio>

#include <dns/acl.h>
#include <dns/types.h>
#include <kel/mutex.h>
#include <kel/sockaddr.h>
#include <kel/types.h>
#include <kestrel/listenlist.h>

struct ns_clientmgr;
using ns_clientmgr_t = ns_clientmgr;

inline constexpr std::uint32_t NS_INTERFACEMGR_MAGIC = 0x49464D47;  // "IFMG"
inline constexpr std::uint32_t NS_INTERFACE_MAGIC = 0x493A2D29;     // "I:-)"

// Most UDP dispatches (and UDP clients) one interface has.
inline constexpr int NS_INTERFACE_MAXUDP = 128;

// The wildcard IPv6 listener (::, serving every IPv6 address).
inline constexpr std::uint32_t NS_INTERFACEFLAG_ANYADDR = 0x01U;

struct ns_interfacemgr;
using ns_interfacemgr_t = ns_interfacemgr;

struct ns_interface {
  std::uint32_t magic;
  ns_interfacemgr_t *mgr;          // attached
  kel_mutex_t lock;                // references, ntcpcurrent
  int references;
  unsigned int generation;
  kel_sockaddr_t addr;
  unsigned int flags;              // NS_INTERFACEFLAG_*
  char name[32];
  dns_dispatch_t *udpdispatch[NS_INTERFACE_MAXUDP];
  kel_socket_t *tcpsocket;         // or NULL: UDP only
  int ntcptarget;                  // clients that should wait for TCP
  int ntcpcurrent;                 // clients waiting for TCP now
  int nudpdispatch;
  ns_clientmgr_t *clientmgr;       // NULL once shut down
  ns_interface *link_prev;
  ns_interface *link_next;
};
using ns_interface_t = ns_interface;

struct ns_interfacemgr {
  std::uint32_t magic;
  int references;                  // under lock
  kel_mutex_t lock;
  kel_mem_t *mctx;                 // attached
  kel_taskmgr_t *taskmgr;
  kel_socketmgr_t *socketmgr;
  dns_dispatchmgr_t *dispatchmgr;
  unsigned int generation;
  ns_listenlist_t *listenon4;
  ns_listenlist_t *listenon6;
  dns_aclenv_t aclenv;
  struct {
    ns_interface_t *head;
    ns_interface_t *tail;
  } interfaces;
  struct {
    kel_sockaddr_t *head;
    kel_sockaddr_t *tail;
  } listenon;
};

kel_result_t ns_interfacemgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                    kel_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                    ns_interfacemgr_t **mgrp);
void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **targetp);
void ns_interfacemgr_detach(ns_interfacemgr_t **targetp);
// Drops every interface.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr);
// The manager's own environment (no copy): localhost and localnets as
// the last full scan found them.
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr);
// Take effect at the next scan; the caller keeps its reference.
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
// A full scan of the host's interfaces.
void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose);
// An adjusting scan: UDP-only listeners on the IPv6 addresses `list`
// selects that the wildcard IPv6 listener would otherwise serve.
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose);
void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr);
// ns_clientmgr_sweepidle for the clients of every interface.
void ns_interfacemgr_sweepidle(ns_interfacemgr_t *mgr);
// Whether the server listens on this address and port.
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const kel_sockaddr_t *addr);

void ns_interface_attach(ns_interface_t *source, ns_interface_t **targetp);
void ns_interface_detach(ns_interface_t **targetp);
// Destroys the interface's client manager (its clients let go of the
// interface as they finish).
void ns_interface_shutdown(ns_interface_t *ifp);
