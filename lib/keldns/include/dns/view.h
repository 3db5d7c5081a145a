// Views: one class, one name, a zone table, a cache, keys and the answer
// settings of one "view" of the configuration.
//
// The daemon fills the public fields while it holds exclusive mode (a new
// view before it is frozen, or a thawed view); queries then read them
// without a lock.  Slots holding objects own one counted reference each,
// released when the view is destroyed.
//
// References: strong references (attach/detach) keep the view in service;
// weak references (weakattach/weakdetach) only keep the memory.  When the
// last strong reference goes the view lets go of its zones, cache and
// keys; the memory goes with the last reference of either kind.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include <kel/types.h>

#include <dns/acl.h>
#include <dns/types.h>

inline constexpr std::uint32_t DNS_VIEW_MAGIC = 0x56696577u;  // "View"

// Outgoing transfer format.
enum dns_transfer_format_t : unsigned int {
  dns_one_answer = 0,
  dns_many_answers = 1,
};

// AAAA filter mode ("filter-aaaa-on-v4").
enum dns_v4_aaaa_t : unsigned int {
  dns_v4_aaaa_ok = 0,
  dns_v4_aaaa_filter = 1,
  dns_v4_aaaa_break_dnssec = 2,
};

// Destroys the object registered with dns_view_setnewzones.
using dns_view_newzonedestroy_t = void (*)(void **ctxp);
// Called once per view by dns_view_asyncload when all its zones are done.
using dns_view_loadedcb_t = kel_result_t (*)(void *arg);

struct dns_viewimpl;

struct dns_view {
  std::uint32_t magic = DNS_VIEW_MAGIC;
  kel_mem_t *mctx = nullptr;
  dns_rdataclass_t rdclass = 0;
  char *name = nullptr;
  dns_zt_t *zonetable = nullptr;
  bool frozen = false;

  // Attached objects (each slot one reference, or none).
  dns_resolver_t *resolver = nullptr;   // see dns_view_createresolver
  dns_adb_t *adb = nullptr;
  dns_requestmgr_t *requestmgr = nullptr;
  dns_acache_t *acache = nullptr;
  dns_cache_t *cache = nullptr;          // dns_view_setcache2
  dns_db_t *cachedb = nullptr;           // the cache's database
  dns_db_t *hints = nullptr;             // dns_view_sethints
  dns_keytable_t *secroots_priv = nullptr;
  dns_fwdtable_t *fwdtable = nullptr;     // made with the view
  dns_dlzdb_t *dlzdatabase = nullptr;
  dns_tsig_keyring_t *statickeys = nullptr;   // dns_view_setkeyring
  dns_tsig_keyring_t *dynamickeys = nullptr;  // dns_view_setdynamickeyring
  dns_peerlist_t *peers = nullptr;
  dns_order_t *order = nullptr;
  dns_rpz_zones_t *rpzs = nullptr;
  dns_dns64_t *dns64 = nullptr;          // first entry (dns_dns64_next)
  unsigned int dns64cnt = 0;
  dns_rrl_t *rrl = nullptr;
  dns_zone_t *redirect = nullptr;
  dns_zone_t *managed_keys = nullptr;
  kel_stats_t *resstats = nullptr;       // resolver counters (30)
  dns_stats_t *resquerystats = nullptr;  // resolver query types
  dns_aclenv_t aclenv{};                 // copied from the server's

  // The 14 ACL slots.
  dns_acl_t *queryacl = nullptr;          // allow-query
  dns_acl_t *queryonacl = nullptr;        // allow-query-on (zones only)
  dns_acl_t *matchclients = nullptr;
  dns_acl_t *matchdestinations = nullptr;
  dns_acl_t *cacheacl = nullptr;          // allow-query-cache
  dns_acl_t *cacheonacl = nullptr;        // allow-query-cache-on
  dns_acl_t *recursionacl = nullptr;
  dns_acl_t *recursiononacl = nullptr;
  dns_acl_t *denyansweracl = nullptr;
  dns_acl_t *notifyacl = nullptr;
  dns_acl_t *transferacl = nullptr;
  dns_acl_t *updateacl = nullptr;
  dns_acl_t *upfwdacl = nullptr;          // allow-update-forwarding
  dns_acl_t *v4_aaaa_acl = nullptr;       // filter-aaaa
  dns_acl_t *sortlist = nullptr;

  // The 3 name tables (deny-answer-addresses "except-from",
  // deny-answer-aliases and its "except-from").
  dns_rbt_t *answeracl_exclude = nullptr;
  dns_rbt_t *denyanswernames = nullptr;
  dns_rbt_t *answernames_exclude = nullptr;

  // Answer flags.
  bool recursion = true;
  bool auth_nxdomain = false;
  bool minimalresponses = false;
  bool additionalfromauth = true;
  bool additionalfromcache = true;
  bool provideixfr = true;
  bool requestnsid = false;
  bool matchrecursiveonly = false;
  bool enablednssec = true;
  bool enablevalidation = true;
  bool acceptexpired = false;
  bool checknames = false;                // check-names response fail
  // zero-no-soa-ttl-cache, kept here for the cache reuse test until the
  // resolver holds it.
  bool zeronosoattl_cache = false;
  bool rpz_break_dnssec = false;
  dns_v4_aaaa_t v4_aaaa = dns_v4_aaaa_ok;
  dns_transfer_format_t transfer_format = dns_many_answers;

  // Limits.
  dns_ttl_t maxcachettl = 7 * 24 * 3600;
  dns_ttl_t maxncachettl = 3 * 3600;
  std::uint16_t maxudp = 4096;
  unsigned int maxbits = 0;               // RSA exponent bits, 0 no limit
  std::uint32_t rpz_min_ns_labels = 2;
  unsigned int resolver_maxclients = 0;   // clients per query
  dns_rdatatype_t preferred_glue = 0;     // 0, A or AAAA
  dns_name_t *dlv = nullptr;              // lookaside name (dns_view_setdlv)
  in_port_t dstport = 53;

  // List link of a dns_viewlist_t.
  dns_view_t *link_prev = nullptr;
  dns_view_t *link_next = nullptr;

  dns_viewimpl *impl = nullptr;           // library's own state
};

// Views in match order; the list holds one strong reference per view:
// append takes over the caller's reference, unlink hands it back.
struct dns_viewlist {
  dns_view_t *head = nullptr;
  dns_view_t *tail = nullptr;
};
void dns_viewlist_append(dns_viewlist_t *list, dns_view_t *view);
void dns_viewlist_unlink(dns_viewlist_t *list, dns_view_t *view);
// Exchanges the contents of two lists.
void dns_viewlist_swap(dns_viewlist_t *a, dns_viewlist_t *b);

// Life cycle.  The name is copied; a new view is thawed.
kel_result_t dns_view_create(kel_mem_t *mctx, dns_rdataclass_t rdclass,
                             const char *name, dns_view_t **viewp);
void dns_view_attach(dns_view_t *source, dns_view_t **targetp);
void dns_view_detach(dns_view_t **viewp);
// As detach; the last strong reference also writes dynamic zones out.
void dns_view_flushanddetach(dns_view_t **viewp);
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp);
void dns_view_weakdetach(dns_view_t **targetp);
void dns_view_freeze(dns_view_t *view);
void dns_view_thaw(dns_view_t *view);

// Zones.  addzone needs a thawed view.  findzone: exact name, a
// reference, KEL_R_NOTFOUND otherwise.
kel_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone);
kel_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name,
                               dns_zone_t **zonep);
// Synchronous loads: every zone, or only those never loaded.  stop ends
// the walk at the first failure; otherwise the first failure is returned.
kel_result_t dns_view_load(dns_view_t *view, bool stop);
kel_result_t dns_view_loadnew(dns_view_t *view, bool stop);
// Loads every zone in the background and then calls cb(arg) exactly once,
// always after this call returned and from a task of the library, also
// for a view without zones.  The tasks come from the task manager given
// to the view's cache or resolver (dns_view_setcache2,
// dns_view_createresolver); a view with neither gets KEL_R_NOTFOUND and
// no call.
kel_result_t dns_view_asyncload(dns_view_t *view, dns_view_loadedcb_t cb, void *arg);
kel_result_t dns_view_freezezones(dns_view_t *view, bool freeze);
void dns_view_dialup(dns_view_t *view);

// Cache.  shared: other views use the same cache.
void dns_view_setcache(dns_view_t *view, dns_cache_t *cache);
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared);
bool dns_view_iscacheshared(dns_view_t *view);
kel_result_t dns_view_flushcache(dns_view_t *view);
// fixuponly: only take up the cache's current database (after another
// view sharing the cache flushed it).
kel_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly);
kel_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree);
kel_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name);

// Resolver: made here (dns/resolver.h) with the arguments, which are also
// kept (dns_view_resolverargs).  Without a dispatch of either family the
// arguments are kept and view->resolver stays NULL.
kel_result_t dns_view_createresolver(dns_view_t *view, kel_taskmgr_t *taskmgr,
                                     unsigned int ntasks, unsigned int ndisp,
                                     kel_socketmgr_t *socketmgr, kel_timermgr_t *timermgr,
                                     unsigned int options, dns_dispatchmgr_t *dispatchmgr,
                                     dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6);
struct dns_view_resolverargs_t {
  bool created = false;
  kel_taskmgr_t *taskmgr = nullptr;
  unsigned int ntasks = 0;
  unsigned int ndisp = 0;
  kel_socketmgr_t *socketmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  unsigned int options = 0;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *dispatchv4 = nullptr;
  dns_dispatch_t *dispatchv6 = nullptr;
};
const dns_view_resolverargs_t *dns_view_resolverargs(dns_view_t *view);
void dns_view_setresstats(dns_view_t *view, kel_stats_t *stats);
void dns_view_getresstats(dns_view_t *view, kel_stats_t **statsp);
void dns_view_setresquerystats(dns_view_t *view, dns_stats_t *stats);
void dns_view_getresquerystats(dns_view_t *view, dns_stats_t **statsp);

void dns_view_sethints(dns_view_t *view, dns_db_t *hints);
void dns_view_setdstport(dns_view_t *view, in_port_t port);
// Lookaside name (copied), or NULL for none.
void dns_view_setdlv(dns_view_t *view, const dns_name_t *name);

// Keys.  setkeyring/setdynamickeyring take their own reference.
void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring);
void dns_view_setdynamickeyring(dns_view_t *view, dns_tsig_keyring_t *ring);
void dns_view_getdynamickeyring(dns_view_t *view, dns_tsig_keyring_t **ringp);
// A new view has an empty dynamic ring.  restorekeyring restores the
// dynamic keys saved by a previous run: none are saved yet, so it changes
// nothing.
void dns_view_restorekeyring(dns_view_t *view);
// The key of that name (and algorithm, when given) from the static ring,
// else the dynamic ring: a reference; KEL_R_NOTFOUND otherwise.
kel_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                              dns_tsigkey_t **keyp);

// Trust anchors: initsecroots gives the view a new, empty key table
// (replacing any); getsecroots a reference to it, KEL_R_NOTFOUND before.
kel_result_t dns_view_initsecroots(dns_view_t *view, kel_mem_t *mctx);
kel_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp);

// Delegation-only names: answers from below them must be referrals.
kel_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name);
kel_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name);
void dns_view_setrootdelonly(dns_view_t *view, bool value);
bool dns_view_getrootdelonly(dns_view_t *view);
// True when `name` is a delegation-only point of the view: one added, or
// (root delegation-only on) a top-level name not excluded.
bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name);

// Zones added at run time.  allow: the view takes new zones; the file is
// "<file-safe view name>.newzones".  ctx is destroyed (destructor) when
// replaced and when the view goes.
void dns_view_setnewzones(dns_view_t *view, bool allow, void *ctx,
                          dns_view_newzonedestroy_t destructor);
const char *dns_view_getnewzonefile(dns_view_t *view);
void *dns_view_getnewzonectx(dns_view_t *view);

// View lists.  find: by name (exact) and class, a reference or
// KEL_R_NOTFOUND.  findzone: the zone of that exact name in the views of
// `rdclass` (every class with allclasses); KEL_R_NOTFOUND when none,
// KEL_R_EXISTS when more than one view has it (ambiguous).
kel_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name,
                               dns_rdataclass_t rdclass, dns_view_t **viewp);
kel_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name,
                                   bool allclasses, dns_rdataclass_t rdclass,
                                   dns_zone_t **zonep);
