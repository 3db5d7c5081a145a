// The lightweight resolver service's own objects: settings of a "pebble"
// statement, listeners, client managers and their clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/netaddr.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/types.h>

#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <dns/types.h>

#include <pebble/context.h>
#include <pebble/gabn.h>
#include <pebble/gnba.h>
#include <pebble/grbn.h>
#include <pebble/packet.h>

inline constexpr unsigned int PBD_RECVBUF = 16384;
inline constexpr unsigned int PBD_MAXALIASES = 16;
inline constexpr unsigned int PBD_MAXADDRS = 64;
inline constexpr int PBD_DEBUG = 50;

// The search list of a statement, in the order of its "search" clause.
struct ns_pbsearchlist {
  std::atomic<unsigned int> refs{1};
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};
using ns_pbsearchlist_t = ns_pbsearchlist;

// One "pebble" statement's settings.
struct ns_pebbled {
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;
  ns_pbsearchlist_t *search = nullptr;
  unsigned int ndots = 1;
};
using ns_pebbled_t = ns_pebbled;

struct ns_pbdclientmgr;

// One listened address: its socket and the managers that serve it.
struct ns_pebblelistener {
  std::mutex lock;  // refs' last drop and cmgrs
  unsigned int refs = 1;
  kel_mem_t *mctx = nullptr;
  kel_sockaddr_t address{};
  ns_pebbled_t *manager = nullptr;
  kel_socket_t *sock = nullptr;
  std::vector<ns_pbdclientmgr *> cmgrs;
};
using ns_pebblelistener_t = ns_pebblelistener;

// Which candidate names a relative name stands for, one after the other.
struct ns_pbsearchctx {
  const dns_name_t *relname = nullptr;
  ns_pbsearchlist_t *list = nullptr;
  std::size_t searchindex = 0;  // into list->names; == size: none
  unsigned int ndots = 1;
  bool doneexact = false;
  bool exactfirst = false;
};
using ns_pbsearchctx_t = ns_pbsearchctx;

enum ns_pbdclientstate : std::uint32_t {
  PBD_IDLE = 1,
  PBD_RECV = 2,
  PBD_RECVDONE = 3,
  PBD_SEND = 5,
};

struct ns_pbdclient {
  kel_sockaddr_t address{};
  kel_in6_pktinfo_t pktinfo{};
  bool pktinfo_valid = false;
  ns_pbdclientmgr *clientmgr = nullptr;
  ns_pbdclientstate state = PBD_IDLE;
  unsigned char buffer[PBD_RECVBUF];
  std::uint32_t recvlength = 0;
  pebble_pbpacket_t pkt{};
  std::uint32_t peer_recvlength = 0;  // the reply size the requester takes
  bool recursion_ok = false;          // the view recurses for this requester
  unsigned char *sendbuf = nullptr;
  std::uint32_t sendlength = 0;
  std::uint32_t sendsize = 0;  // of a rendered sendbuf, for its free
  kel_buffer_t recv_buffer{};  // the name texts of a reply, over buffer

  // addresses by name and rdata by name
  dns_lookup_t *lookup = nullptr;
  // name by address
  dns_byaddr_t *byaddr = nullptr;
  std::uint32_t find_wanted = 0;
  dns_rdatatype_t rdtype = 0;
  dns_fixedname_t query_name;
  dns_fixedname_t target_name;
  ns_pbsearchctx_t searchctx;
  pebble_gabnresponse_t gabn{};
  pebble_grbnresponse_t grbn{};
  // addresses by name: the find waited for, and those that gave the IPv4
  // and the IPv6 addresses (one find may give both)
  dns_adbfind_t *find = nullptr;
  dns_adbfind_t *v4find = nullptr;
  dns_adbfind_t *v6find = nullptr;
  unsigned int gabn_steps = 0;  // aliases followed for the candidate

  // name by address
  pebble_gnbaresponse_t gnba{};
  unsigned int options = 0;
  kel_netaddr_t na{};

  char *aliases[PBD_MAXALIASES];
  std::uint16_t aliaslen[PBD_MAXALIASES];
  pebble_addr_t addrs[PBD_MAXADDRS];
};
using ns_pbdclient_t = ns_pbdclient;

struct ns_pbdclientmgr {
  ns_pebblelistener_t *listener = nullptr;
  kel_mem_t *mctx = nullptr;
  kel_socket_t *sock = nullptr;
  dns_view_t *view = nullptr;
  pebble_context_t *lwctx = nullptr;
  kel_task_t *task = nullptr;
  bool recv_outstanding = false;
  bool shuttingdown = false;
  std::vector<ns_pbdclient_t *> idle;
  std::vector<ns_pbdclient_t *> running;
};
using ns_pbdclientmgr_t = ns_pbdclientmgr;

// Settings and listeners (pebbled.cpp).
void ns_pbdmanager_attach(ns_pebbled_t *source, ns_pebbled_t **targetp);
void ns_pbdmanager_detach(ns_pebbled_t **settingsp);
void ns_pebblelistener_attach(ns_pebblelistener_t *source, ns_pebblelistener_t **targetp);
void ns_pebblelistener_detach(ns_pebblelistener_t **listenerp);
void ns_pebblelistener_linkcm(ns_pebblelistener_t *listener, ns_pbdclientmgr_t *cm);
void ns_pebblelistener_unlinkcm(ns_pebblelistener_t *listener, ns_pbdclientmgr_t *cm);
void *ns__pebbled_memalloc(void *mctx, std::size_t length);
void ns__pebbled_memfree(void *mctx, void *mem, std::size_t length);

// A record of family 1 with length 4, or 2 with 16 (pbaddr.cpp); any
// other gives KEL_R_FAMILYNOSUPPORT.
kel_result_t pbaddr_netaddr_frompebbleaddr(kel_netaddr_t *na, const pebble_addr_t *addr);
// An IPv4 or IPv6 socket address as a record; others give
// KEL_R_FAMILYNOSUPPORT.
kel_result_t pbaddr_pebbleaddr_fromsockaddr(pebble_addr_t *addr, const kel_sockaddr_t *sa);

// Search order (pbsearch.cpp).
void ns_pbsearchctx_init(ns_pbsearchctx_t *sctx, ns_pbsearchlist_t *list,
                         const dns_name_t *relname, unsigned int ndots);
void ns_pbsearchctx_first(ns_pbsearchctx_t *sctx);
kel_result_t ns_pbsearchctx_next(ns_pbsearchctx_t *sctx);
kel_result_t ns_pbsearchctx_current(ns_pbsearchctx_t *sctx, dns_name_t *absname);

// Client managers and dispatch (pbdclient.cpp).
kel_result_t ns_pbdclientmgr_create(ns_pebblelistener_t *listener, unsigned int nclients,
                                    kel_taskmgr_t *taskmgr);
kel_result_t ns_pbdclient_startrecv(ns_pbdclientmgr_t *cm);
void ns_pbdclient_shutdownmgr(ns_pbdclientmgr_t *cm);
// Hands a rendered reply (memory of the manager's context) to the socket,
// or the error reply 5 when it is larger than the requester takes.
void ns_pbdclient_sendrendered(ns_pbdclient_t *client, kel_result_t rendered,
                               pebble_buffer_t *out);
void ns_pbdclient_errorpktsend(ns_pbdclient_t *client, std::uint32_t code);
void ns_pbdclient_stateidle(ns_pbdclient_t *client);
void ns_pbdclient_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends a name's text without its final dot to recv_buffer; the text
// (not NUL-terminated) and its length on success.
bool ns_pbdclient_nametext(ns_pbdclient_t *client, const dns_name_t *name, char **textp,
                           std::uint16_t *lengthp);
void ns_pbdclient_header(ns_pbdclient_t *client, std::uint32_t result);

// What the view holds about a name whose addresses are wanted
// (pbname.cpp): an alias (CNAME, or a name under a DNAME) with *target
// set to where it leads; a name that does not exist (for a requester the
// view does not recurse for, any name beyond its zones); a name of one of
// the view's zones, whose addresses are all there (nothing to resolve);
// or a name whose addresses the address database may have to resolve.
enum class ns_pbname_kind { alias, nxdomain, zone_addresses, addresses };
ns_pbname_kind ns_pbname_classify(dns_view_t *view, const dns_name_t *name, bool recursion_ok,
                                  dns_name_t *target);

// The three lookups (pbdgabn.cpp, pbdgnba.cpp, pbdgrbn.cpp).
void ns_pbdclient_processgabn(ns_pbdclient_t *client, pebble_buffer_t *b);
void ns_pbdclient_processgnba(ns_pbdclient_t *client, pebble_buffer_t *b);
void ns_pbdclient_processgrbn(ns_pbdclient_t *client, pebble_buffer_t *b);

// The process-wide list of listeners, for the own-address check.
bool ns_pebbled_islisteneraddress(const kel_sockaddr_t *sa);
