// The resolver: iterative resolution into the view's cache.
//
// A fetch asks for one name and type.  It starts from the deepest
// delegation it knows (the caller's, the forwarders covering the name,
// the cache's, else the root hints), asks that zone's servers, follows
// referrals down, caches what the answers prove and ends with what the
// cache holds for the name afterwards.  Identical fetches (same name,
// type and options) share one resolution; each still gets its own
// fetch-done event, exactly once, later, on its own task, also after a
// cancel (KEL_R_CANCELED).
//
// What a reply may teach: a reply is taken only from the address and
// port the query went to, with the query's id and question (the request
// layer matches the first three; the question is checked here), and only
// its records at or below the zone the server was asked as a server of
// (its bailiwick) are cached or followed.  Queries leave from a random
// port with a random id (both from the CSPRNG, by the dispatch).  A fetch
// follows at most 30 referrals and 16 aliases, sends at most 50 queries
// and ends within the query timeout.
//
// Validation has its hook in the answer path (see resolver_p.h): data is
// cached with answer trust today; a validator takes it pending first.
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/event.h>
#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/types.h>

// Fetch options (0x20 fixed: no validation).
enum : unsigned int {
  DNS_FETCHOPT_TCP = 0x01,
  DNS_FETCHOPT_UNSHARED = 0x02,
  DNS_FETCHOPT_RECURSIVE = 0x04,
  DNS_FETCHOPT_NOEDNS0 = 0x08,
  DNS_FETCHOPT_FORWARDONLY = 0x10,
  DNS_FETCHOPT_NOVALIDATE = 0x20,
};

inline constexpr kel_eventtype_t DNS_EVENT_FETCHDONE = KEL_EVENTTYPE(4, 1);

// The fetch-done event.  result: success, DNS_R_CNAME, DNS_R_DNAME,
// DNS_R_NCACHENXDOMAIN, DNS_R_NCACHENXRRSET (db, node, foundname and the
// caller's rdataset, and sigrdataset when there are signatures, bound to
// what the cache holds), or a failure (DNS_R_SERVFAIL, KEL_R_TIMEDOUT,
// KEL_R_CANCELED, KEL_R_FAILURE...) with nothing bound.  The receiver
// detaches node and db and frees the event.
struct dns_fetchevent : kel_event {
  dns_fetch_t *fetch;
  kel_result_t result;
  dns_rdatatype_t qtype;
  dns_db_t *db;
  dns_dbnode_t *node;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
  dns_fixedname_t fname;
  dns_name_t *foundname;
};
using dns_fetchevent_t = dns_fetchevent;

// Made by dns_view_createresolver.  The view is weakly held: the
// resolver reads its cache, hints, zones and forwarders, and must be shut
// down (dns_resolver_shutdown) before the view goes.
kel_result_t dns_resolver_create(dns_view_t *view, kel_taskmgr_t *taskmgr, unsigned int ntasks,
                                 unsigned int ndisp, kel_socketmgr_t *socketmgr,
                                 kel_timermgr_t *timermgr, unsigned int options,
                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                 dns_dispatch_t *dispatchv6, dns_resolver_t **resp);
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp);
void dns_resolver_detach(dns_resolver_t **resp);
// Ends every fetch (KEL_R_CANCELED to their callers) and refuses new
// ones (KEL_R_SHUTTINGDOWN).  Idempotent.
void dns_resolver_shutdown(dns_resolver_t *res);

// domain / nameservers: a delegation to start from (both or neither).
// forwarders: unused (NULL).  client / id: a UDP client's address and
// message id: the same client asking the same question again while the
// first is resolved gets DNS_R_DUPLICATE; a fetch with the maximum of
// clients waiting gets DNS_R_DROP.  rdataset / sigrdataset: the caller's,
// bound by the done event.
kel_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, const dns_name_t *domain,
                                       dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                       const kel_sockaddr_t *client, dns_messageid_t id,
                                       unsigned int options, kel_task_t *task,
                                       kel_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_fetch_t **fetchp);
// From any task; the done event follows later with KEL_R_CANCELED unless
// it was already sent.
void dns_resolver_cancelfetch(dns_fetch_t *fetch);
// After the done event.
void dns_resolver_destroyfetch(dns_fetch_t **fetchp);
// One line about the fetch (name, type, the servers asked, the outcome).
void dns_resolver_logfetch(dns_fetch_t *fetch, kel_log_t *lctx, kel_logcategory_t *category,
                           kel_logmodule_t *module, int level, bool duplicateok);

// Settings.
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl);
unsigned int dns_resolver_getlamettl(dns_resolver_t *res);
// Seconds (0: 10); at least 10, at most 30, as a fetch must end.
void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds);
unsigned int dns_resolver_gettimeout(dns_resolver_t *res);
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state);
bool dns_resolver_getzeronosoattl(dns_resolver_t *res);
// The EDNS UDP size queries advertise (512..4096).
void dns_resolver_setudpsize(dns_resolver_t *res, std::uint16_t udpsize);
std::uint16_t dns_resolver_getudpsize(dns_resolver_t *res);
void dns_resolver_setclientsperquery(dns_resolver_t *res, unsigned int min, unsigned int max);
void dns_resolver_getclientsperquery(dns_resolver_t *res, unsigned int *cur, unsigned int *min,
                                     unsigned int *max);
void dns_resolver_reset_algorithms(dns_resolver_t *res);
kel_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                            unsigned int alg);
bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name,
                                      unsigned int alg);
// dnssec-must-be-secure: names whose answers must validate as secure
// (value true) or need not (false); the deepest entry at or above a name
// decides.
void dns_resolver_resetmustbesecure(dns_resolver_t *res);
kel_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name,
                                          bool value);
bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name);
// The bad cache: a name and type whose answer was judged bogus are
// remembered for a short time, and a validating fetch for them fails at
// once (DNS_R_SERVFAIL) instead of fetching and judging again.  Flushing
// forgets every entry (name NULL), those of the name, or of the name and
// all below it (tree).
bool dns_resolver_getbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                              kel_stdtime_t now);
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name, bool tree);
// Writes the bad cache's live entries ("; name/type [ttl seconds left]",
// sorted by their wire form) under a "; Bad cache" heading, for the dump
// file.
void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp);
// An alternate (dual-stack) server by address, or by name and port.
kel_result_t dns_resolver_addalternate(dns_resolver_t *res, const kel_sockaddr_t *alt,
                                       const dns_name_t *name, in_port_t port);
// The resolver's address database (its server table); the view holds it
// too.
dns_adb_t *dns_resolver_getadb(dns_resolver_t *res);
dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res);
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res);

// The resolver's counters (30, dns/stats.h), or NULL.
void dns_resolver_setstats(dns_resolver_t *res, kel_stats_t *stats);
