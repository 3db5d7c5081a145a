// The address database: what the resolver knows about the servers it
// asks, by address (smoothed round-trip time, lame zones, EDNS), and the
// addresses of server names.
//
// A find asks for the addresses of one name.  It answers at once with
// what the view's zones (a static-stub zone's own addresses, glue of a
// zone served here), the cache (glue too) and the root hints hold, in the
// families asked for, fastest server first.  A family with nothing known
// is looked up with a fetch when the caller wants an event
// (DNS_ADBFIND_WANTEVENT): the bit stays set in the find's options when
// one will come, and query_pending says which families are still being
// looked up.  The event comes exactly once, later, on the caller's task:
// DNS_EVENT_ADBMOREADDRESSES when a lookup taught addresses (create the
// find again to have them), DNS_EVENT_ADBNOMOREADDRESSES when none did,
// DNS_EVENT_ADBCANCELED after dns_adb_cancelfind.  A name the cache knows
// as an alias answers DNS_R_ALIAS with the alias target in `target`.
// A find's fields are set by dns_adb_createfind and stay as they were
// (query_pending too: it says what was being looked up).
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include <kel/event.h>
#include <kel/sockaddr.h>
#include <kel/stdtime.h>
#include <kel/types.h>

#include <dns/types.h>

enum : unsigned int {
  DNS_ADBFIND_INET = 0x1,
  DNS_ADBFIND_INET6 = 0x2,
  DNS_ADBFIND_WANTEVENT = 0x8,
  DNS_ADBFIND_GLUEOK = 0x100,
};

inline constexpr kel_eventtype_t DNS_EVENT_ADBMOREADDRESSES = KEL_EVENTTYPE(4, 8);
inline constexpr kel_eventtype_t DNS_EVENT_ADBNOMOREADDRESSES = KEL_EVENTTYPE(4, 9);
inline constexpr kel_eventtype_t DNS_EVENT_ADBCANCELED = KEL_EVENTTYPE(4, 10);

// dns_adbaddrinfo::flags
enum : unsigned int {
  DNS_ADBADDR_NOEDNS = 0x1,  // the server was found not to take EDNS
};

struct dns_adbaddrinfo {
  kel_sockaddr_t sockaddr;
  unsigned int srtt = 0;  // microseconds; 0: never heard from
  unsigned int flags = 0;
};

struct dns_adbfind_private;

struct dns_adbfind {
  unsigned int options = 0;        // as asked; WANTEVENT kept only when an event comes
  unsigned int query_pending = 0;  // DNS_ADBFIND_INET / INET6 being looked up
  std::vector<dns_adbaddrinfo_t> list;
  dns_adbfind_private *priv = nullptr;
};

// The view is weakly held (the resolver's view); its zones, cache and
// hints are read under the resolver's view lock.
kel_result_t dns_adb_create(kel_mem_t *mctx, dns_view_t *view, kel_timermgr_t *timermgr,
                            kel_taskmgr_t *taskmgr, dns_adb_t **adbp);
void dns_adb_attach(dns_adb_t *adb, dns_adb_t **targetp);
void dns_adb_detach(dns_adb_t **adbp);

// name: the server name.  qname / qtype: the question the addresses serve
// (kept for the log).  now: 0 for the clock.  target: receives the alias
// target (DNS_R_ALIAS), may be NULL.  port: given to every address.
kel_result_t dns_adb_createfind(dns_adb_t *adb, kel_task_t *task, kel_taskaction_t action,
                                void *arg, const dns_name_t *name, const dns_name_t *qname,
                                dns_rdatatype_t qtype, unsigned int options, kel_stdtime_t now,
                                dns_name_t *target, in_port_t port, dns_adbfind_t **findp);
// From any task.  An event still to come comes as DNS_EVENT_ADBCANCELED.
void dns_adb_cancelfind(dns_adbfind_t *find);
// Once its event was delivered (or none was to come).
void dns_adb_destroyfind(dns_adbfind_t **findp);

// The memory the server table may take, in bytes (0: no limit); the
// servers heard from longest ago go first.
void dns_adb_setadbsize(dns_adb_t *adb, std::size_t size);
std::size_t dns_adb_getadbsize(dns_adb_t *adb);
// Comment lines: each server's round-trip time, EDNS state and the zones
// it is lame for.
void dns_adb_dump(dns_adb_t *adb, FILE *fp);
