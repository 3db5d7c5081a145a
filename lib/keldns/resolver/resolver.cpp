// The resolver: fetches, their shared resolutions and the walk from the
// deepest known delegation down to the answer.
//
// A resolution (Resolution below) lives on one of the resolver's tasks
// and does everything there: one query at a time, its reply, the next
// step.  Its callers' handles (dns_fetch) are kept under the resolver's
// lock, the only state other tasks touch: joining, cancelling and the
// hand-over of the outcome each happen under it, so every handle gets
// exactly one done event.
#include <dns/resolver.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/interval.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/timer.h>
#include <kel/internal/loop.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/dispatch.h>
#include <dns/fwdtable.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "../request/request_p.h"
#include "../adb/adb_p.h"
#include "../validator/keycache_p.h"
#include "../validator/validator_p.h"

namespace {

constexpr std::uint32_t RES_MAGIC = KEL_MAGIC('R', 'e', 's', '!');
constexpr std::uint32_t FETCH_MAGIC = KEL_MAGIC('F', 't', 'c', 'h');

constexpr unsigned int kMaxReferrals = 30;
constexpr unsigned int kMaxQueries = 50;
constexpr unsigned int kMaxGlueFetches = 4;
constexpr unsigned int kMaxDepth = 4;  // glue fetches within glue fetches
// New resolutions one question may start on its behalf (glue fetches,
// the validator's key fetches, and theirs in turn): delegations naming
// servers without glue, whose own zones do the same, would otherwise
// fan out to a few hundred.
constexpr unsigned int kMaxLookups = 64;
constexpr unsigned int kTcpTryTimeout = 5;
// A server that did not answer is asked again (after the others), up to
// this many queries in one resolution, before the ways to other servers
// (glue fetches, dual-stack servers) are taken: one lost datagram must
// not fail it.  Once those are spent too, the silent ones are asked
// again while the resolution's time lasts (ask_silent_again).
constexpr unsigned int kTriesPerServer = 3;

constexpr kel_eventtype_t EV_START = KEL_EVENTTYPE(4, 0x31);
constexpr kel_eventtype_t EV_STOP = KEL_EVENTTYPE(4, 0x32);

struct Resolution;

// Shutdown holds every bucket's view lock at once: a few dozen locks at
// most (the thread checker tracks no more than 64 held by one thread).
constexpr unsigned int kBuckets = 32;
// How long a bogus answer is refused without a second look, and how many
// are remembered at most.
constexpr kel_stdtime_t kBadCacheSeconds = 30;
constexpr std::size_t kBadCacheMax = 10000;

// The resolutions of the names that hash here, each bucket with its own
// locks, so that workers starting and ending fetches for different names
// do not queue behind one lock (or pass one lock's cache line around).
struct alignas(64) Bucket {
  std::mutex lock;  // resolutions, their handles and `finished`
  std::unordered_map<std::string, Resolution *> resolutions;
  // Held shared by every step of the bucket's resolutions (each reads the
  // view's cache, hints, zones and forwarders); taken exclusively once,
  // with all the others, by the view going away, which clears `view`.
  std::shared_mutex viewlock;
};

}  // namespace

namespace {
// What a resolution did, kept by its handles for dns_resolver_logfetch.
struct FetchSummary;
}  // namespace

struct kel_dns_lookups {
  // Nested resolutions may run on other workers.
  std::atomic<unsigned int> started{0};
};

struct dns_fetch {
  std::uint32_t magic = FETCH_MAGIC;
  std::shared_ptr<const FetchSummary> summary;  // set when the outcome is
  std::atomic<bool> logged{false};
  Resolution *res = nullptr;  // null once the done event is on its way
  Bucket *bucket = nullptr;   // the lock `res` is read under
  dns_resolver_t *resolver = nullptr;
  kel_task_t *task = nullptr;
  dns_fetchevent_t *event = nullptr;
  bool hasclient = false;
  kel_sockaddr_t client{};
  dns_messageid_t id = 0;
};

struct dns_resolver {
  std::uint32_t magic = RES_MAGIC;
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  std::vector<kel_task_t *> tasks;  // task i on worker i modulo the workers
  // Per task, the message its replies were last parsed into, kept for
  // the next one: parsing into a reset message reuses its pools, where a
  // new message for each reply built them and took them apart again.
  // Used only on that task.
  std::vector<dns_message_t *> replies;
  unsigned int nworkers = 1;
  dns_requestmgr_t *requestmgr = nullptr;
  dns_dispatch_t *dispatchv4 = nullptr;
  dns_dispatch_t *dispatchv6 = nullptr;

  std::atomic<unsigned int> lamettl{600};
  std::atomic<unsigned int> timeout{10};
  std::atomic<bool> zeronosoattl{false};
  std::atomic<std::uint16_t> udpsize{4096};
  std::atomic<unsigned int> clients_min{10};
  std::atomic<unsigned int> clients_max{100};
  std::atomic<bool> primed{false};

  // `view` for readers outside the resolutions' steps (those hold their
  // bucket's); taken exclusively with every bucket's when `view` is
  // cleared.
  std::shared_mutex viewlock;

  std::unique_ptr<Bucket[]> buckets{new Bucket[kBuckets]};
  // Set before the buckets are emptied at shutdown, read under a bucket's
  // lock: a fetch made after its bucket was emptied sees it.
  std::atomic<bool> exiting{false};

  dns_adb_t *adb = nullptr;
  kel_dns_servers *servers = nullptr;  // the address database's
  std::mutex settings_lock;  // algorithms, alternates
  std::vector<std::pair<std::string, unsigned int>> disabled;
  std::vector<std::pair<std::unique_ptr<dns_fixedname_t>, bool>> mustbesecure;
  // Dual-stack servers: by address, and by name with a port.
  std::vector<kel_sockaddr_t> alternates;
  std::vector<std::pair<std::unique_ptr<dns_fixedname_t>, in_port_t>> altnames;
  std::atomic<bool> hasalternates{false};

  // The bad cache: lower-cased wire name, then the type; the time it ends.
  // entries mirrors its size, so that fetches skip the lock while it is
  // empty (the usual case).
  std::mutex badlock;
  std::unordered_map<std::string, kel_stdtime_t> bad;
  std::atomic<std::size_t> entries{0};

  // The keys the validator decoded (validator/keycache_p.h).
  kel_dns_validation::KeyCache *keycache = nullptr;
};

namespace {

struct NameCopy {
  dns_fixedname_t fn;
  NameCopy() { dns_fixedname_init(&fn); }
  explicit NameCopy(const dns_name_t *n) {
    dns_fixedname_init(&fn);
    RUNTIME_CHECK(dns_name_copy(n, &fn.name, nullptr) == KEL_R_SUCCESS);
  }
  NameCopy(const NameCopy &o) : NameCopy(&o.fn.name) {}
  NameCopy &operator=(const NameCopy &o) {
    RUNTIME_CHECK(dns_name_copy(&o.fn.name, &fn.name, nullptr) == KEL_R_SUCCESS);
    return *this;
  }
  dns_name_t *name() { return &fn.name; }
  const dns_name_t *name() const { return &fn.name; }
};

struct FetchSummary {
  NameCopy qname;
  dns_rdatatype_t qtype = 0;
  kel_result_t result = KEL_R_SUCCESS;
  std::uint64_t microseconds = 0;
  unsigned int queries = 0;
  unsigned int referrals = 0;
  unsigned int timeouts = 0;
  unsigned int lame = 0;
  bool asked = false;  // `last` is set
  kel_sockaddr_t last{};
};

struct Address {
  kel_sockaddr_t addr;
  bool tried = false;
  unsigned int tries = 0;
  bool timedout = false;  // the last query to it went unanswered
};

// An rdataset bound for a while, let go with its holder.
struct BoundRdataset {
  dns_rdataset_t rds;
  BoundRdataset() { dns_rdataset_init(&rds); }
  BoundRdataset(const BoundRdataset &) = delete;
  ~BoundRdataset() { clear(); }
  void clear() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
  bool bound() const { return dns_rdataset_isassociated(&rds); }
  // The holder of rds, which a fetch's event hands back.
  static BoundRdataset *holding(dns_rdataset_t *p) {
    static_assert(std::is_standard_layout_v<BoundRdataset>);
    return reinterpret_cast<BoundRdataset *>(p);  // rds is the first member
  }
};

// The question's own answer (its rrset, the alias there or the DNAME
// above it, or its denial) when it came with a TTL of 0: the cache keeps
// it for no time, so the fetch's callers get it from here.
struct ZeroTtl {
  BoundRdataset rds, sigs;
  kel_result_t kind = KEL_R_SUCCESS;  // as a find would return it
  NameCopy owner;                     // and the name it would find
  void clear() {
    rds.clear();
    sigs.clear();
  }
};

struct Resolution {
  dns_resolver_t *resolver = nullptr;
  Bucket *bucket = nullptr;
  kel_task_t *task = nullptr;
  unsigned int taskindex = 0;  // in the resolver's tasks
  std::string key;
  NameCopy qname;
  dns_rdatatype_t qtype = 0;
  unsigned int options = 0;
  unsigned int depth = 0;
  // The lookups of the question this resolution was first made for;
  // made when it first starts one, for a question of its own.
  std::shared_ptr<kel_dns_lookups> lookups;
  // The keys of the resolutions whose glue fetches led to this one,
  // outermost first: a server address they wait for is not looked up
  // through them again.
  std::vector<std::string> ancestors;

  // Under the bucket's lock.
  std::vector<dns_fetch_t *> handles;
  bool finished = false;

  // On the task only.
  NameCopy domain;                  // the zone whose servers are asked
  std::vector<NameCopy> nsnames;    // its servers
  std::vector<Address> addrs;
  // Their addresses the referral gave with a TTL of 0: the cache keeps
  // none of them for gather_addresses to find.
  std::vector<kel_sockaddr_t> zerottl_glue;
  std::vector<std::string> glue_asked;
  std::vector<dns_fetch_t *> glue;  // outstanding glue fetches
  bool forwarding = false;
  // Asking the dual-stack servers in place of the zone's (nsnames then
  // holds the alternates named, altports their ports).
  bool alternates = false;
  std::vector<in_port_t> altports;
  // Addresses of the zone's servers in a family without a dispatch.
  unsigned int unreachable = 0;
  dns_fwdpolicy_t fwdpolicy = dns_fwdpolicy_none;
  NameCopy fwddomain;
  bool given_delegation = false;
  unsigned int queries = 0;
  unsigned int referrals = 0;
  unsigned int timeouts = 0;
  unsigned int lame = 0;
  kel_time_t started{};
  dns_request_t *request = nullptr;
  kel_sockaddr_t asked{};
  bool asked_tcp = false;
  bool asked_noedns = false;
  kel_time_t sent{};
  kel_timer_t *timer = nullptr;
  bool stopping = false;
  kel_result_t lastfail = DNS_R_SERVFAIL;

  // Validation: the trust replies are cached at (0: as the reply says),
  // and while a verdict is awaited, the reply it is about.
  dns_trust_t cachetrust = 0;
  kel_dns_validation::Ending ending = kel_dns_validation::Ending::answer;
  NameCopy end;
  dns_message_t *reply = nullptr;
  kel_dns_validation::Validator *validator = nullptr;
  ZeroTtl zerottl;
};

using ViewGuard = std::shared_lock<std::shared_mutex>;

// A step of a resolution, run with its bucket's view lock held.  The
// step may end the resolution, and with it the resolution's reference to
// the resolver, which may be the last: the step's own reference keeps
// the resolver (and the bucket's lock) until the lock is let go.
class StepGuard {
 public:
  explicit StepGuard(const Resolution *r);
  ~StepGuard();
  StepGuard(const StepGuard &) = delete;
  StepGuard &operator=(const StepGuard &) = delete;

 private:
  dns_resolver_t *res_ = nullptr;
  ViewGuard view_;
};

StepGuard::StepGuard(const Resolution *r) {
  dns_resolver_attach(r->resolver, &res_);
  view_ = ViewGuard(r->bucket->viewlock);
}

StepGuard::~StepGuard() {
  view_.unlock();
  dns_resolver_detach(&res_);
}

// A new resolution runs on a resolver task of the caller's worker where
// there is one: its queries' sockets are then served by that worker, and
// the reply, the resolution's steps and the caller's done event stay on
// one thread (each hop between workers costs a wake-up and a contended
// queue).  Among that worker's tasks, and otherwise among all, the name
// picks one.
unsigned int resolution_task(dns_resolver_t *res, const dns_name_t *name, kel_task_t *caller) {
  unsigned int n = static_cast<unsigned int>(res->tasks.size());
  unsigned int w = res->nworkers;
  unsigned int hash = dns_name_hash(name, false);
  int mine = kel__task_worker(caller);
  if (mine < 0 || static_cast<unsigned int>(mine) >= n) return hash % n;
  unsigned int first = static_cast<unsigned int>(mine);
  unsigned int count = (n - 1 - first) / w + 1;  // tasks k < n with k % w == first
  return first + w * (hash % count);
}

// The task's reply message, empty (made when it has none: the first
// reply, or the last one went to the validator).  Reset after each use:
// nothing of a reply is read once its step is taken (what is kept was
// copied), and the reply's buffer goes with its request.
dns_message_t *reply_message(Resolution *r) {
  dns_message_t *&msg = r->resolver->replies[r->taskindex];
  if (msg == nullptr &&
      dns_message_create(r->resolver->mctx, DNS_MESSAGE_INTENTPARSE, &msg) != KEL_R_SUCCESS)
    msg = nullptr;
  return msg;
}

Bucket &bucket_of(dns_resolver_t *res, const dns_name_t *name) {
  return res->buckets[dns_name_hash(name, false) % kBuckets];
}

void inc(dns_resolver_t *res, int counter) {
  if (res->view != nullptr && res->view->resstats != nullptr)
    kel_stats_increment(res->view->resstats, static_cast<kel_statscounter_t>(counter));
}

// The name in wire form, lower-cased (a length byte is below 64, so never
// an upper-case letter), then the type, the options and the given domain.
void append_lower(std::string &key, const dns_name_t *name) {
  for (unsigned int i = 0; i < name->length; i++) {
    unsigned char c = name->ndata[i];
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
}

std::string make_key(const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
                     const dns_name_t *domain) {
  std::string key;
  key.reserve(name->length + 4 + (domain != nullptr ? domain->length + 1 : 0));
  append_lower(key, name);
  key += static_cast<char>(type >> 8);
  key += static_cast<char>(type & 0xff);
  key += static_cast<char>(options & 0xff);
  if (domain != nullptr) {
    key += '@';
    append_lower(key, domain);
  }
  return key;
}

std::string bad_key(const dns_name_t *name, dns_rdatatype_t type) {
  std::string key;
  append_lower(key, name);
  key += static_cast<char>(type >> 8);
  key += static_cast<char>(type & 0xff);
  return key;
}

void add_bad(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
             kel_stdtime_t now) {
  std::lock_guard<std::mutex> g(res->badlock);
  if (res->bad.size() >= kBadCacheMax) {
    std::erase_if(res->bad, [now](const auto &e) { return e.second <= now; });
    // Still full: a flood of bogus names must not grow it without bound.
    if (res->bad.size() >= kBadCacheMax) res->bad.clear();
  }
  res->bad[bad_key(name, type)] = now + kBadCacheSeconds;
  res->entries.store(res->bad.size(), std::memory_order_relaxed);
}

void send_own(Resolution *r, kel_eventtype_t type, kel_taskaction_t action) {
  kel_event_t *ev =
      kel_event_allocate(r->resolver->mctx, r, type, action, r, sizeof(kel_event_t));
  kel_task_send(r->task, &ev);
}

// --- the cache ------------------------------------------------------------------

bool attach_cachedb(dns_resolver_t *res, dns_db_t **dbp) {
  if (res->view == nullptr || res->view->cache == nullptr) return false;
  dns_cache_attachdb(res->view->cache, dbp);
  return true;
}

kel_stdtime_t now_seconds() {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  return now;
}

void cache_rrset(dns_db_t *db, const dns_name_t *owner, dns_rdataset_t *rds, dns_trust_t trust,
                 dns_ttl_t maxttl, kel_stdtime_t now, dns_rdataset_t *added = nullptr) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, owner, true, &node) != KEL_R_SUCCESS) return;
  dns_trust_t savedtrust = rds->trust;
  dns_ttl_t savedttl = rds->ttl;
  rds->trust = trust;
  if (maxttl != 0 && rds->ttl > maxttl) rds->ttl = maxttl;
  (void)dns_db_addrdataset(db, node, nullptr, now, rds, 0, added);
  rds->trust = savedtrust;
  rds->ttl = savedttl;
  dns_db_detachnode(db, &node);
}

// How long a validated rrset of the owner may be kept: no longer than
// the original TTL its signatures name, nor past their end (the TTL of a
// reply is not signed, so a replayed or altered one could stretch it).
// 0: no limit (none applies, or every signature has ended, which
// dnssec-accept-expired lets through).
dns_ttl_t signed_lifetime(const dns_name_t *owner, dns_rdatatype_t type, kel_stdtime_t now) {
  constexpr dns_ttl_t none = std::numeric_limits<dns_ttl_t>::max();
  dns_ttl_t limit = none;
  for (dns_rdataset_t *sigs = owner->list.head; sigs != nullptr; sigs = sigs->link.next) {
    if (sigs->type == dns_rdatatype_rrsig && sigs->covers == type)
      limit = dns_dnssec_signedttl(sigs, now, limit);
  }
  // An original TTL of 0 keeps the rrset a second: 0 says "no limit".
  return limit == none ? 0 : std::max<dns_ttl_t>(limit, 1);
}

// Every rrset of one owner in a section that is of `type` (any: all but
// signatures of other owners), with the signatures covering them.  With
// `question`, they answer the question itself (see ZeroTtl).
void cache_owner(Resolution *r, dns_db_t *db, dns_name_t *owner, dns_rdatatype_t type,
                 dns_trust_t trust, kel_stdtime_t now, bool question) {
  dns_ttl_t maxttl = r->resolver->view->maxcachettl;
  for (dns_rdataset_t *rds = owner->list.head; rds != nullptr; rds = rds->link.next) {
    dns_rdatatype_t t = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
    // An RRSIG question takes every signature of the owner.
    bool wanted = type == dns_rdatatype_any ||
                  (type == dns_rdatatype_rrsig ? rds->type == type : t == type);
    if (!wanted) continue;
    dns_ttl_t limit = maxttl;
    if (trust == dns_trust_secure) {
      dns_ttl_t signed_limit = signed_lifetime(owner, t, now);
      if (signed_limit != 0 && (limit == 0 || signed_limit < limit)) limit = signed_limit;
    }
    dns_rdataset_t *added = nullptr;
    if (rds->ttl == 0 && question) {
      BoundRdataset &keep = rds->type == dns_rdatatype_rrsig ? r->zerottl.sigs : r->zerottl.rds;
      keep.clear();
      added = &keep.rds;
      r->zerottl.owner = NameCopy(owner);
    }
    cache_rrset(db, owner, rds, trust, limit, now, added);
  }
}

// --- addresses of the servers to ask ----------------------------------------------------

struct AddressFill {
  Resolution *r;
  in_port_t port;
};

void add_address(void *arg, const dns_rdata_t *rdata) {
  auto *fill = static_cast<AddressFill *>(arg);
  kel_sockaddr_t sa;
  if (!kel_dns_adb_sockaddr(rdata, fill->port, &sa)) return;
  for (const Address &a : fill->r->addrs)
    if (kel_sockaddr_equal(&a.addr, &sa)) return;
  fill->r->addrs.push_back(Address{sa});
}

// The addresses of one server name the view's data holds, in the families
// queries can leave in; with dual-stack servers configured, those of the
// other family are counted.
bool addresses_of(Resolution *r, const dns_name_t *nsname, dns_db_t *cachedb, in_port_t port) {
  dns_resolver_t *res = r->resolver;
  AddressFill fill{r, port};
  unsigned int *unusable =
      res->hasalternates.load(std::memory_order_relaxed) ? &r->unreachable : nullptr;
  return kel_dns_adb_addresses(res->view, nsname, cachedb, DNS_DBFIND_GLUEOK | DNS_DBFIND_PENDINGOK,
                               res->dispatchv4 != nullptr, res->dispatchv6 != nullptr, unusable,
                               add_address, &fill);
}

// The dual-stack servers given by address, where the host has their
// family.
void alternate_addresses(Resolution *r) {
  dns_resolver_t *res = r->resolver;
  std::lock_guard<std::mutex> guard(res->settings_lock);
  for (const kel_sockaddr_t &sa : res->alternates) {
    dns_dispatch_t *disp = kel_sockaddr_pf(&sa) == AF_INET6 ? res->dispatchv6 : res->dispatchv4;
    if (disp == nullptr) continue;
    bool known = false;
    for (const Address &a : r->addrs) known |= kel_sockaddr_equal(&a.addr, &sa);
    if (!known) r->addrs.push_back(Address{sa});
  }
}

void gather_addresses(Resolution *r) {
  r->addrs.clear();
  r->unreachable = 0;
  if (r->forwarding) return;
  if (r->alternates) alternate_addresses(r);
  dns_db_t *cachedb = nullptr;
  (void)attach_cachedb(r->resolver, &cachedb);
  in_port_t port = r->resolver->view->dstport;
  for (std::size_t i = 0; i < r->nsnames.size(); i++)
    (void)addresses_of(r, r->nsnames[i].name(), cachedb,
                       r->alternates ? r->altports[i] : port);
  if (cachedb != nullptr) dns_db_detach(&cachedb);
  if (!r->alternates)
    for (const kel_sockaddr_t &sa : r->zerottl_glue) {
      dns_resolver_t *res = r->resolver;
      if ((kel_sockaddr_pf(&sa) == AF_INET6 ? res->dispatchv6 : res->dispatchv4) == nullptr)
        continue;
      bool known = false;
      for (const Address &a : r->addrs) known |= kel_sockaddr_equal(&a.addr, &sa);
      if (!known) r->addrs.push_back(Address{sa});
    }
  r->resolver->servers->sort(r->addrs.begin(), r->addrs.end(),
                            [](const Address &a) { return &a.addr; });
}

// When the zone's servers are known only by addresses of a family this
// host cannot reach, the dual-stack servers are asked instead, once per
// delegation: false when that does not apply.
bool use_alternates(Resolution *r) {
  dns_resolver_t *res = r->resolver;
  if (r->alternates || r->unreachable == 0 || !res->hasalternates.load()) return false;
  r->alternates = true;
  r->nsnames.clear();
  r->altports.clear();
  r->glue_asked.clear();
  {
    std::lock_guard<std::mutex> guard(res->settings_lock);
    for (const auto &[name, port] : res->altnames) {
      r->nsnames.emplace_back(dns_fixedname_name(name.get()));
      r->altports.push_back(port);
    }
  }
  gather_addresses(r);
  return true;
}

void set_delegation(Resolution *r, const dns_name_t *domain, dns_rdataset_t *ns) {
  r->domain = NameCopy(domain);
  r->alternates = false;
  r->altports.clear();
  r->nsnames.clear();
  r->glue_asked.clear();
  r->zerottl_glue.clear();
  for (kel_result_t it = dns_rdataset_first(ns); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(ns)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(ns, &rdata);
    dns_rdata_ns_t nsr;
    if (dns_rdata_tostruct(&rdata, &nsr, nullptr) != KEL_R_SUCCESS) continue;
    r->nsnames.emplace_back(&nsr.name);
    dns_rdata_freestruct(&nsr);
  }
}

// The deepest delegation the cache knows for the name, else the hints.
bool find_delegation(Resolution *r, bool *fromhints) {
  dns_resolver_t *res = r->resolver;
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  *fromhints = false;
  dns_db_t *cachedb = nullptr;
  unsigned int opts = dns_rdatatype_atparent(r->qtype) && dns_name_countlabels(r->qname.name()) > 1
                          ? unsigned(DNS_DBFIND_NOEXACT)
                          : 0u;
  kel_result_t result = KEL_R_NOTFOUND;
  if (attach_cachedb(res, &cachedb)) {
    result = dns_db_findzonecut(cachedb, r->qname.name(), opts, 0, nullptr, found, &rds, nullptr);
    dns_db_detach(&cachedb);
  }
  if (result != KEL_R_SUCCESS && res->view->hints != nullptr) {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    result = dns_db_find(res->view->hints, dns_rootname, nullptr, dns_rdatatype_ns, 0, 0, nullptr,
                         found, &rds, nullptr);
    *fromhints = true;
  }
  bool ok = result == KEL_R_SUCCESS && dns_rdataset_isassociated(&rds);
  if (ok) set_delegation(r, found, &rds);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return ok;
}

// --- ending ------------------------------------------------------------------------

void free_if_idle(Resolution *r) {
  if (!r->stopping || r->request != nullptr || !r->glue.empty() || r->timer != nullptr) return;
  dns_resolver_t *res = r->resolver;
  kel_task_detach(&r->task);
  delete r;
  dns_resolver_detach(&res);
}

// The question's zero-TTL answer, bound into the handle's event with the
// cache's node of the name; false when there is none.
bool give_zerottl(Resolution *r, dns_fetchevent_t *ev, dns_db_t *db) {
  ZeroTtl &z = r->zerottl;
  if (!z.rds.bound() || ev->rdataset == nullptr) return false;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, z.owner.name(), false, &node) != KEL_R_SUCCESS) return false;
  if (dns_name_copy(z.owner.name(), ev->foundname, nullptr) != KEL_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    return false;
  }
  if (dns_rdataset_isassociated(ev->rdataset)) dns_rdataset_disassociate(ev->rdataset);
  dns_rdataset_clone(&z.rds.rds, ev->rdataset);
  if (ev->sigrdataset != nullptr) {
    if (dns_rdataset_isassociated(ev->sigrdataset)) dns_rdataset_disassociate(ev->sigrdataset);
    if (z.sigs.bound()) dns_rdataset_clone(&z.sigs.rds, ev->sigrdataset);
  }
  ev->result = z.kind;
  ev->db = db;
  ev->node = node;
  return true;
}

// What the cache holds for the name now, bound into the handle's event.
void fill_event(Resolution *r, dns_fetch_t *f, kel_result_t result) {
  dns_fetchevent_t *ev = f->event;
  ev->result = result;
  if (result != KEL_R_SUCCESS) return;
  dns_db_t *db = nullptr;
  if (!attach_cachedb(r->resolver, &db)) {
    ev->result = DNS_R_SERVFAIL;
    return;
  }
  dns_dbnode_t *node = nullptr;
  if (r->qtype == dns_rdatatype_rrsig) {
    // A find takes no type RRSIG: the caller reads the signatures from
    // the name's node, as for ANY.
    if (dns_db_findnode(db, r->qname.name(), false, &node) == KEL_R_SUCCESS &&
        dns_name_copy(r->qname.name(), ev->foundname, nullptr) == KEL_R_SUCCESS) {
      ev->db = db;
      ev->node = node;
      return;
    }
    if (node != nullptr) dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    ev->result = DNS_R_SERVFAIL;
    return;
  }
  // Unvalidated fetches take what they stored, validated or not.
  unsigned int findopts =
      (r->options & DNS_FETCHOPT_NOVALIDATE) != 0 ? unsigned(DNS_DBFIND_PENDINGOK) : 0u;
  kel_result_t found =
      dns_db_find(db, r->qname.name(), nullptr, r->qtype, findopts, 0, &node, ev->foundname,
                  ev->rdataset, ev->sigrdataset);
  switch (found) {
    case KEL_R_SUCCESS:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      ev->result = found;
      ev->db = db;
      ev->node = node;
      return;
    default:
      if (node != nullptr) dns_db_detachnode(db, &node);
      if (give_zerottl(r, ev, db)) return;
      // What was learnt did not stay (less trust than what was there):
      // nothing to answer with.
      if (ev->rdataset != nullptr && dns_rdataset_isassociated(ev->rdataset))
        dns_rdataset_disassociate(ev->rdataset);
      if (ev->sigrdataset != nullptr && dns_rdataset_isassociated(ev->sigrdataset))
        dns_rdataset_disassociate(ev->sigrdataset);
      dns_db_detach(&db);
      ev->result = DNS_R_SERVFAIL;
      return;
  }
}

void send_done(dns_fetch_t *f) {
  kel_event_t *ev = f->event;
  f->event = nullptr;
  kel_task_send(f->task, &ev);
}

std::shared_ptr<const FetchSummary> summarise(Resolution *r, kel_result_t result) {
  auto s = std::make_shared<FetchSummary>();
  s->qname = r->qname;
  s->qtype = r->qtype;
  s->result = result;
  kel_time_t now;
  if (kel_time_now(&now) == KEL_R_SUCCESS) s->microseconds = kel_time_microdiff(&now, &r->started);
  s->queries = r->queries;
  s->referrals = r->referrals;
  s->timeouts = r->timeouts;
  s->lame = r->lame;
  s->asked = r->queries != 0;
  s->last = r->asked;
  return s;
}

void finish(Resolution *r, kel_result_t result) {
  if (r->stopping) return;
  r->stopping = true;
  dns_resolver_t *res = r->resolver;
  std::vector<dns_fetch_t *> handles;
  {
    Bucket &b = *r->bucket;
    std::lock_guard<std::mutex> guard(b.lock);
    r->finished = true;
    auto it = b.resolutions.find(r->key);
    if (it != b.resolutions.end() && it->second == r) b.resolutions.erase(it);
    handles.swap(r->handles);
    for (dns_fetch_t *f : handles) f->res = nullptr;
  }
  if (result == DNS_R_SERVFAIL || result == KEL_R_TIMEDOUT) inc(res, dns_resstatscounter_servfail);
  std::shared_ptr<const FetchSummary> summary = handles.empty() ? nullptr : summarise(r, result);
  for (dns_fetch_t *f : handles) {
    f->summary = summary;
    fill_event(r, f, result);
    send_done(f);
  }
  r->zerottl.clear();
  if (r->validator != nullptr) kel_dns_validation::cancel(r->validator);
  r->validator = nullptr;
  if (r->reply != nullptr) dns_message_destroy(&r->reply);
  if (r->request != nullptr) dns_request_cancel(r->request);
  for (dns_fetch_t *g : r->glue) dns_resolver_cancelfetch(g);
  if (r->timer != nullptr) kel__timer_detach(&r->timer);
  free_if_idle(r);
}

// Whether anyone still waits for the outcome.
bool abandoned(Resolution *r) {
  std::lock_guard<std::mutex> guard(r->bucket->lock);
  return r->handles.empty();
}

// --- queries -------------------------------------------------------------------------

void query_done(kel_task_t *task, kel_event_t *event);
void next_server(Resolution *r);

// What the view's server statements say about a server: never ask it
// (bogus), ask it without EDNS, or advertise another UDP size to it.
struct ServerSettings {
  bool bogus = false;
  bool noedns = false;
  std::uint16_t udpsize = 0;  // 0: the resolver's
};

ServerSettings server_settings(dns_resolver_t *res, const kel_sockaddr_t *sa) {
  ServerSettings out;
  dns_peerlist_t *peers = res->view->peers;
  if (peers == nullptr) return out;
  kel_netaddr_t na;
  kel_netaddr_fromsockaddr(&na, sa);
  dns_peer_t *peer = nullptr;
  if (dns_peerlist_peerbyaddr(peers, &na, &peer) != KEL_R_SUCCESS) return out;
  bool value;
  if (dns_peer_getbogus(peer, &value) == KEL_R_SUCCESS) out.bogus = value;
  if (dns_peer_getsupportedns(peer, &value) == KEL_R_SUCCESS) out.noedns = !value;
  std::uint16_t size;
  if (dns_peer_getudpsize(peer, &size) == KEL_R_SUCCESS)
    out.udpsize = std::clamp<std::uint16_t>(size, 512, 4096);
  dns_peer_detach(&peer);
  return out;
}

// The query in wire form, straight into `buf`: the header (the request
// layer puts in the id), the one question and, with EDNS, the OPT record.
// Building a message to render it cost more than the rest of sending.
unsigned int build_query(Resolution *r, bool rd, bool noedns, std::uint16_t udpsize, bool dnssec,
                         unsigned char *buf) {
  dns_resolver_t *res = r->resolver;
  unsigned char *p = buf;
  std::memset(p, 0, 12);
  if (rd) p[2] |= 0x01;
  if ((r->options & DNS_FETCHOPT_NOVALIDATE) != 0) p[3] |= 0x10;  // CD
  p[5] = 1;
  if (!noedns) p[11] = 1;
  p += 12;
  const dns_name_t *qname = r->qname.name();
  std::memcpy(p, qname->ndata, qname->length);
  p += qname->length;
  auto put16 = [&p](unsigned int v) {
    *p++ = static_cast<unsigned char>(v >> 8);
    *p++ = static_cast<unsigned char>(v & 0xff);
  };
  put16(r->qtype);
  put16(res->view->rdclass);
  if (!noedns) {
    *p++ = 0;  // the root
    put16(dns_rdatatype_opt);
    put16(udpsize);
    put16(0);  // extended rcode, version
    put16(dnssec ? DNS_MESSAGEEXTFLAG_DO : 0u);
    put16(0);  // no options
  }
  return static_cast<unsigned int>(p - buf);
}

// wait_us: how long to wait for the answer over UDP (0: as long as the
// server's times say).
kel_result_t send_query(Resolution *r, const kel_sockaddr_t *to, bool tcp, bool noedns,
                        unsigned int wait_us = 0) {
  dns_resolver_t *res = r->resolver;
  ServerSettings settings = server_settings(res, to);
  if (settings.noedns) noedns = true;
  std::uint16_t udpsize = settings.udpsize != 0 ? settings.udpsize : res->udpsize.load();
  // Signatures are asked for wherever a trust anchor covers the name.
  bool dnssec = !noedns && kel_dns_validation::wanted(res->view, r->qname.name());
  unsigned char wire[12 + DNS_NAME_MAXWIRE + 4 + 11];
  unsigned int length =
      build_query(r, r->forwarding || r->alternates, noedns, udpsize, dnssec, wire);
  kel_buffer_t query;
  kel_buffer_init(&query, wire, sizeof(wire));
  kel_buffer_add(&query, length);
  kel_result_t result;
  if (wait_us == 0) wait_us = res->servers->timeout_us(to);
  unsigned int timeout_ms = tcp ? kTcpTryTimeout * 1000 : wait_us / 1000;
  result = kel_dns_request_createraw_ms(
      res->requestmgr, &query, to,
      DNS_REQUESTOPT_CHECKQUESTION | (tcp ? unsigned(DNS_REQUESTOPT_TCP) : 0u), timeout_ms,
      r->task, query_done, r, &r->request);
  if (result != KEL_R_SUCCESS) {
    inc(res, dns_resstatscounter_dispsockfail);
    return result;
  }
  r->queries++;
  r->asked = *to;
  r->asked_tcp = tcp;
  r->asked_noedns = noedns;
  (void)kel_time_now(&r->sent);
  inc(res, kel_sockaddr_pf(to) == AF_INET6 ? dns_resstatscounter_queryv6
                                            : dns_resstatscounter_queryv4);
  return KEL_R_SUCCESS;
}

void glue_done(kel_task_t *task, kel_event_t *event);
kel_result_t create_fetch(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                          const dns_name_t *domain, dns_rdataset_t *nameservers,
                          const kel_sockaddr_t *client, dns_messageid_t id, unsigned int options,
                          const std::shared_ptr<kel_dns_lookups> &lookups,
                          std::vector<std::string> *ancestry, kel_task_t *task,
                          kel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                          dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp);

const std::shared_ptr<kel_dns_lookups> &lookups_of(Resolution *r) {
  if (r->lookups == nullptr) r->lookups = std::make_shared<kel_dns_lookups>();
  return r->lookups;
}

// Fetches for the addresses of servers named without glue, a few at a
// time; false when there is none left to ask for.
bool start_glue_fetches(Resolution *r) {
  if (r->depth >= kMaxDepth) return false;
  bool started = false;
  for (const NameCopy &ns : r->nsnames) {
    if (r->glue.size() + r->glue_asked.size() >= kMaxGlueFetches) break;
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(ns.name(), buf, sizeof(buf));
    if (std::find(r->glue_asked.begin(), r->glue_asked.end(), buf) != r->glue_asked.end())
      continue;
    // A server inside the zone it serves needs glue, which was not given:
    // asking its own zone for it cannot work.
    if (dns_name_issubdomain(ns.name(), r->domain.name()) &&
        dns_name_issubdomain(r->qname.name(), ns.name()))
      continue;
    r->glue_asked.emplace_back(buf);
    // Glueless delegations naming each other's servers: the lookup would
    // join a resolution that waits for this one, and both would wait out
    // their time.
    unsigned int glueopts = (r->options & DNS_FETCHOPT_NOVALIDATE) | (r->depth + 1) << 8;
    std::string gluekey = make_key(ns.name(), dns_rdatatype_a, glueopts & 0xff, nullptr);
    if (gluekey == r->key ||
        std::find(r->ancestors.begin(), r->ancestors.end(), gluekey) != r->ancestors.end())
      continue;
    std::vector<std::string> ancestry = r->ancestors;
    ancestry.push_back(r->key);
    dns_fetch_t *f = nullptr;
    // The addresses come back in the event too: ones of TTL 0 are not
    // in the cache for gather_addresses to find.
    auto addresses = std::make_unique<BoundRdataset>();
    kel_result_t result =
        create_fetch(r->resolver, ns.name(), dns_rdatatype_a, nullptr, nullptr, nullptr, 0,
                     glueopts, lookups_of(r), &ancestry, r->task, glue_done, r,
                     &addresses->rds, nullptr, &f);
    if (result != KEL_R_SUCCESS) continue;
    (void)addresses.release();  // glue_done takes it back from the event
    inc(r->resolver, dns_resstatscounter_gluefetchv4);
    r->glue.push_back(f);
    started = true;
  }
  return started;
}

// What is left of the resolution's time, in microseconds.
std::uint64_t time_left_us(Resolution *r) {
  kel_time_t now;
  if (kel_time_now(&now) != KEL_R_SUCCESS) return 0;
  std::uint64_t spent = kel_time_microdiff(&now, &r->started);
  std::uint64_t budget = std::uint64_t(r->resolver->timeout.load()) * 1000000u;
  return spent >= budget ? 0 : budget - spent;
}

// When nothing else is left to try: a server that stayed silent is asked
// again (the one asked least), each wait as long as its back-off says,
// for as long as the resolution's time allows, so that a server that
// stalls for a second or two is still reached.  The last wait ends
// before the resolution's own time does: its failure is the server's
// silence, not a time-out of the whole.  False when none is left.
bool ask_silent_again(Resolution *r, bool tcp, kel_stdtime_t now) {
  constexpr std::uint64_t kMargin = 100000;
  dns_resolver_t *res = r->resolver;
  Address *pick = nullptr;
  for (Address &a : r->addrs)
    if (a.timedout && (pick == nullptr || a.tries < pick->tries)) pick = &a;
  if (pick == nullptr) return false;
  std::uint64_t left = time_left_us(r);
  if (left < kMargin + kel_dns_servers::kMinTimeout) return false;
  auto wait = static_cast<unsigned int>(
      std::min<std::uint64_t>(res->servers->timeout_us(&pick->addr), left - kMargin));
  pick->timedout = false;
  pick->tries++;
  inc(res, dns_resstatscounter_retry);
  return send_query(r, &pick->addr, tcp, res->servers->noedns(&pick->addr, now), wait) ==
         KEL_R_SUCCESS;
}

void next_server(Resolution *r) {
  if (r->stopping) return;
  if (abandoned(r)) {
    finish(r, KEL_R_CANCELED);
    return;
  }
  if (r->queries >= kMaxQueries) {
    finish(r, DNS_R_SERVFAIL);
    return;
  }
  dns_resolver_t *res = r->resolver;
  kel_stdtime_t now = now_seconds();
  bool tcp = (r->options & DNS_FETCHOPT_TCP) != 0;
  for (Address &a : r->addrs) {
    if (a.tried) continue;
    a.tried = true;
    if (!r->forwarding && res->servers->islame(&a.addr, r->domain.name(), now)) continue;
    if (server_settings(res, &a.addr).bogus) continue;
    a.tries++;
    if (send_query(r, &a.addr, tcp, res->servers->noedns(&a.addr, now)) == KEL_R_SUCCESS) return;
  }
  // Every server was asked once; those that stayed silent are asked
  // again, each after a longer wait than the last.
  for (Address &a : r->addrs) {
    if (!a.timedout || a.tries >= kTriesPerServer || !res->servers->worth_retrying(&a.addr))
      continue;
    a.timedout = false;
    a.tries++;
    inc(res, dns_resstatscounter_retry);
    if (send_query(r, &a.addr, tcp, res->servers->noedns(&a.addr, now)) == KEL_R_SUCCESS) return;
  }
  if (r->forwarding) {
    // Forwarders all failed.  forward only: that is the answer; forward
    // first: resolve it ourselves.
    if (r->fwdpolicy == dns_fwdpolicy_only) {
      if (!ask_silent_again(r, tcp, now)) finish(r, DNS_R_SERVFAIL);
      return;
    }
    r->forwarding = false;
    bool fromhints;
    if (!r->given_delegation && !find_delegation(r, &fromhints)) {
      finish(r, DNS_R_SERVFAIL);
      return;
    }
    gather_addresses(r);
    next_server(r);
    return;
  }
  if (!r->glue.empty()) return;  // their answers bring addresses
  if (start_glue_fetches(r)) return;
  if (use_alternates(r)) {
    next_server(r);
    return;
  }
  if (ask_silent_again(r, tcp, now)) return;
  finish(r, r->lastfail);
}

void glue_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_fetchevent_t *>(event);
  auto *r = static_cast<Resolution *>(ev->ev_arg);
  dns_fetch_t *f = ev->fetch;
  std::unique_ptr<BoundRdataset> addresses(BoundRdataset::holding(ev->rdataset));
  bool answered = ev->result == KEL_R_SUCCESS;
  if (!answered) inc(r->resolver, dns_resstatscounter_gluefetchv4fail);
  if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
  if (ev->db != nullptr) dns_db_detach(&ev->db);
  kel_event_free(&event);
  StepGuard stepguard(r);
  r->glue.erase(std::remove(r->glue.begin(), r->glue.end(), f), r->glue.end());
  dns_resolver_destroyfetch(&f);
  if (r->stopping) {
    free_if_idle(r);
    return;
  }
  if (r->resolver->view == nullptr) {
    finish(r, KEL_R_CANCELED);
    return;
  }
  // Keep what was tried; add what the glue fetch taught (also while a
  // query is out: when it ends, the next server may be one of these).
  std::vector<Address> before = r->addrs;
  gather_addresses(r);
  if (answered && !r->alternates && addresses != nullptr && addresses->bound()) {
    AddressFill fill{r, r->resolver->view->dstport};
    for (kel_result_t it = dns_rdataset_first(&addresses->rds); it == KEL_R_SUCCESS;
         it = dns_rdataset_next(&addresses->rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&addresses->rds, &rdata);
      add_address(&fill, &rdata);
    }
  }
  // Addresses known before stay, those an earlier glue fetch gave with
  // a TTL of 0 too (the cache has none of them).
  for (const Address &b : before) {
    bool kept = false;
    for (Address &a : r->addrs)
      if (kel_sockaddr_equal(&a.addr, &b.addr)) {
        a = b;
        kept = true;
      }
    if (!kept) r->addrs.push_back(b);
  }
  if (r->request != nullptr) return;  // its end takes the next step
  next_server(r);
}

// --- replies ---------------------------------------------------------------------------

// retry_noedns: the server said it does not know EDNS (remembered);
// retry_plain: its reply could not be read (asked again once, without
// EDNS, but nothing is learnt of the server: the fault may be this one
// name's data).
enum class Step { done, referral, next, retry_tcp, retry_noedns, retry_plain };

bool question_matches(Resolution *r, dns_message_t *reply) {
  if (reply->counts[DNS_SECTION_QUESTION] != 1) return false;
  if (dns_message_firstname(reply, DNS_SECTION_QUESTION) != KEL_R_SUCCESS) return false;
  dns_name_t *q = nullptr;
  dns_message_currentname(reply, DNS_SECTION_QUESTION, &q);
  dns_rdataset_t *rds = q->list.head;
  return rds != nullptr && dns_name_equal(q, r->qname.name()) && rds->type == r->qtype &&
         rds->rdclass == r->resolver->view->rdclass;
}

// A FORMERR or NOTIMP without the question: the server could not read
// the query (one without EDNS, say).
bool unread_query(const dns_message_t *reply) {
  return reply->counts[DNS_SECTION_QUESTION] == 0 &&
         (reply->rcode == dns_rcode_formerr || reply->rcode == dns_rcode_notimp);
}

dns_name_t *section_name(dns_message_t *msg, dns_section_t section, const dns_name_t *name) {
  for (dns_name_t *n = msg->sections[section].head; n != nullptr; n = n->link.next)
    if (dns_name_equal(n, name)) return n;
  return nullptr;
}

dns_rdataset_t *rrset_of(dns_name_t *owner, dns_rdatatype_t type) {
  if (owner == nullptr) return nullptr;
  for (dns_rdataset_t *rds = owner->list.head; rds != nullptr; rds = rds->link.next)
    if (rds->type == type) return rds;
  return nullptr;
}

bool alias_target(dns_rdataset_t *rds, NameCopy *target) {
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  if (rds->type == dns_rdatatype_cname) {
    dns_rdata_cname_t c;
    if (dns_rdata_tostruct(&rdata, &c, nullptr) != KEL_R_SUCCESS) return false;
    *target = NameCopy(&c.cname);
    dns_rdata_freestruct(&c);
  } else {
    dns_rdata_dname_t d;
    if (dns_rdata_tostruct(&rdata, &d, nullptr) != KEL_R_SUCCESS) return false;
    *target = NameCopy(&d.dname);
    dns_rdata_freestruct(&d);
  }
  return true;
}

// A DNAME in the answer at a proper ancestor of name, within the bailiwick.
dns_name_t *dname_above(dns_message_t *msg, const dns_name_t *name, const dns_name_t *bailiwick) {
  for (dns_name_t *n = msg->sections[DNS_SECTION_ANSWER].head; n != nullptr; n = n->link.next) {
    if (rrset_of(n, dns_rdatatype_dname) == nullptr) continue;
    if (!dns_name_issubdomain(n, bailiwick)) continue;
    if (dns_name_issubdomain(name, n) && !dns_name_equal(name, n)) return n;
  }
  return nullptr;
}

// Caches the answer section along the alias chain from the question
// name; true when the chain (or its start) was found.
bool take_answer(Resolution *r, dns_message_t *reply, const dns_name_t *bailiwick,
                 dns_db_t *db, kel_stdtime_t now, NameCopy *end) {
  dns_trust_t trust = r->cachetrust != 0                          ? r->cachetrust
                      : (reply->flags & DNS_MESSAGEFLAG_AA) != 0 ? dns_trust_authanswer
                                                                 : dns_trust_answer;
  NameCopy cur(r->qname);
  bool any = false;
  r->zerottl.clear();
  r->zerottl.kind = KEL_R_SUCCESS;
  for (unsigned int i = 0; i <= 16; i++) {
    if (!dns_name_issubdomain(cur.name(), bailiwick)) break;
    dns_name_t *owner = section_name(reply, DNS_SECTION_ANSWER, cur.name());
    if (owner != nullptr && (r->qtype == dns_rdatatype_any || rrset_of(owner, r->qtype) != nullptr)) {
      // (Every rrset of an ANY or RRSIG answer goes to the client from
      // the node, which keeps none of TTL 0.)
      cache_owner(r, db, owner, r->qtype, trust, now,
                  i == 0 && r->qtype != dns_rdatatype_any && r->qtype != dns_rdatatype_rrsig);
      any = true;
      break;
    }
    // A DNAME above the name explains a CNAME synthesized from it: the
    // DNAME is what is kept, the CNAME only followed.
    dns_name_t *dname = dname_above(reply, cur.name(), bailiwick);
    if (dname != nullptr && r->qtype != dns_rdatatype_dname) {
      if (i == 0) r->zerottl.kind = DNS_R_DNAME;
      cache_owner(r, db, dname, dns_rdatatype_dname, trust, now, i == 0);
      any = true;
      dns_rdataset_t *synth = rrset_of(owner, dns_rdatatype_cname);
      if (synth == nullptr) break;
      if (!alias_target(synth, &cur)) break;
      continue;
    }
    dns_rdataset_t *cname = rrset_of(owner, dns_rdatatype_cname);
    if (cname != nullptr && r->qtype != dns_rdatatype_cname) {
      if (i == 0) r->zerottl.kind = DNS_R_CNAME;
      cache_owner(r, db, owner, dns_rdatatype_cname, trust, now, i == 0);
      any = true;
      if (!alias_target(cname, &cur)) break;
      continue;
    }
    break;
  }
  *end = cur;
  return any;
}

// The NS rrset of a referral: a zone below the bailiwick that holds the
// name.
dns_name_t *referral_of(dns_message_t *reply, const dns_name_t *name,
                        const dns_name_t *bailiwick) {
  for (dns_name_t *n = reply->sections[DNS_SECTION_AUTHORITY].head; n != nullptr;
       n = n->link.next) {
    if (rrset_of(n, dns_rdatatype_ns) == nullptr) continue;
    if (!dns_name_issubdomain(name, n)) continue;
    if (!dns_name_issubdomain(n, bailiwick) || dns_name_equal(n, bailiwick)) continue;
    return n;
  }
  return nullptr;
}

bool has_soa(dns_message_t *reply, const dns_name_t *bailiwick) {
  for (dns_name_t *n = reply->sections[DNS_SECTION_AUTHORITY].head; n != nullptr;
       n = n->link.next)
    if (rrset_of(n, dns_rdatatype_soa) != nullptr && dns_name_issubdomain(n, bailiwick))
      return true;
  return false;
}

void cache_negative(Resolution *r, dns_message_t *reply, dns_db_t *db, const dns_name_t *name,
                    dns_rdatatype_t covers, const dns_name_t *bailiwick, kel_stdtime_t now) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, true, &node) != KEL_R_SUCCESS) return;
  dns_trust_t trust = r->cachetrust != 0                          ? r->cachetrust
                      : (reply->flags & DNS_MESSAGEFLAG_AA) != 0 ? dns_trust_authauthority
                                                                 : dns_trust_answer;
  BoundRdataset added;
  (void)dns_ncache_add(reply, db, node, covers, now, r->resolver->view->maxncachettl, trust,
                       bailiwick, &added.rds);
  dns_db_detachnode(db, &node);
  if (added.bound() && added.rds.ttl == 0 && dns_name_equal(name, r->qname.name())) {
    r->zerottl.clear();
    dns_rdataset_clone(&added.rds, &r->zerottl.rds.rds);
    r->zerottl.owner = NameCopy(name);
    r->zerottl.kind = covers == 0 ? DNS_R_NCACHENXDOMAIN : DNS_R_NCACHENXRRSET;
  }
}

Step take_referral(Resolution *r, dns_message_t *reply, dns_name_t *cut, dns_db_t *db,
                   kel_stdtime_t now) {
  if (++r->referrals > kMaxReferrals) return Step::next;
  dns_ttl_t maxttl = r->resolver->view->maxcachettl;
  dns_rdataset_t *ns = rrset_of(cut, dns_rdatatype_ns);
  cache_rrset(db, cut, ns, dns_trust_glue, maxttl, now);
  for (dns_rdataset_t *rds = cut->list.head; rds != nullptr; rds = rds->link.next)
    if (rds->type == dns_rdatatype_ds ||
        (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_ds))
      cache_rrset(db, cut, rds, dns_trust_additional, maxttl, now);
  // Glue only for the servers named, and only inside the zone whose
  // server sent it: anything else in the additional section could be
  // planted.
  NameCopy bailiwick(r->domain);
  set_delegation(r, cut, ns);
  for (const NameCopy &target : r->nsnames) {
    if (!dns_name_issubdomain(target.name(), bailiwick.name())) continue;
    dns_name_t *owner = section_name(reply, DNS_SECTION_ADDITIONAL, target.name());
    if (owner == nullptr) continue;
    for (dns_rdataset_t *rds = owner->list.head; rds != nullptr; rds = rds->link.next) {
      if (rds->type != dns_rdatatype_a && rds->type != dns_rdatatype_aaaa) continue;
      cache_rrset(db, owner, rds, dns_trust_glue, maxttl, now);
      if (rds->ttl != 0) continue;
      for (kel_result_t it = dns_rdataset_first(rds); it == KEL_R_SUCCESS;
           it = dns_rdataset_next(rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rdata);
        kel_sockaddr_t sa;
        if (kel_dns_adb_sockaddr(&rdata, r->resolver->view->dstport, &sa))
          r->zerottl_glue.push_back(sa);
      }
    }
  }
  return Step::referral;
}

// The server asked does not serve the zone it was asked for: not asked
// for it again until the lame TTL has passed.  (A forwarder is no server
// of the zone: its failures are only failed tries.)
void mark_lame(Resolution *r, kel_stdtime_t now) {
  if (r->forwarding) return;
  dns_resolver_t *res = r->resolver;
  inc(res, dns_resstatscounter_lame);
  r->lame++;
  // lame-ttl 0: lame servers are not remembered.
  unsigned int ttl = res->lamettl.load();
  if (ttl != 0) res->servers->setlame(&r->asked, r->domain.name(), now + ttl);
}

// A TTL with the top bit set is no long lifetime but a sender's fault
// (RFC 2181, section 8): such data is kept as if its TTL were 0.
void zero_wild_ttls(dns_message_t *reply) {
  for (dns_section_t s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX; s++)
    for (dns_name_t *n = reply->sections[s].head; n != nullptr; n = n->link.next)
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next)
        if (rds->ttl > 0x7fffffffu) rds->ttl = 0;
}

Step take_reply(Resolution *r, dns_message_t *reply) {
  dns_resolver_t *res = r->resolver;
  zero_wild_ttls(reply);
  // Under a trust anchor, replies stay pending until validated, whoever
  // asked: an unvalidated fetch must not give others unproven data.
  if (r->validator == nullptr && r->reply == nullptr)
    r->cachetrust = kel_dns_validation::wanted(res->view, r->qname.name())
                        ? dns_trust_pending_answer
                        : 0;
  dns_rcode_t rcode = reply->rcode;
  if (rcode == dns_rcode_formerr || rcode == dns_rcode_notimp) {
    inc(res, dns_resstatscounter_formerr);
    if (!r->asked_noedns) return Step::retry_noedns;
    return Step::next;
  }
  if (rcode != dns_rcode_noerror && rcode != dns_rcode_nxdomain) {
    inc(res, rcode == dns_rcode_servfail ? dns_resstatscounter_servfail
                                         : dns_resstatscounter_othererror);
    // A server that refuses a zone delegated to it does not serve it
    // (the usual answer of a server for a zone it does not have).  An
    // alternate is asked to recurse: its refusal says nothing of the zone.
    if (rcode == dns_rcode_refused && !r->alternates) mark_lame(r, now_seconds());
    return Step::next;
  }
  if ((reply->flags & DNS_MESSAGEFLAG_TC) != 0 && !r->asked_tcp) {
    inc(res, dns_resstatscounter_truncated);
    return Step::retry_tcp;
  }
  const dns_name_t *bailiwick = r->forwarding ? r->fwddomain.name() : r->domain.name();
  dns_db_t *db = nullptr;
  if (!attach_cachedb(res, &db)) return Step::next;
  kel_stdtime_t now = now_seconds();
  NameCopy end;
  bool chained = take_answer(r, reply, bailiwick, db, now, &end);
  Step step = Step::next;
  using kel_dns_validation::Ending;
  r->end = end;
  if (chained) {
    // The answer, or an alias chain whose rest the caller follows.
    r->ending = Ending::answer;
    // Only the servers of the chain's last name can deny it: one that
    // leaves the bailiwick is followed by the caller instead.
    if (rcode == dns_rcode_nxdomain && !dns_name_equal(end.name(), r->qname.name()) &&
        dns_name_issubdomain(end.name(), bailiwick)) {
      cache_negative(r, reply, db, end.name(), 0, bailiwick, now);
      r->ending = Ending::nxdomain;
    }
    step = Step::done;
  } else if (rcode == dns_rcode_nxdomain) {
    inc(res, dns_resstatscounter_nxdomain);
    if (has_soa(reply, bailiwick)) {
      cache_negative(r, reply, db, r->qname.name(), 0, bailiwick, now);
      r->ending = Ending::nxdomain;
      step = Step::done;
    }
  } else if (has_soa(reply, bailiwick)) {
    cache_negative(r, reply, db, r->qname.name(), r->qtype, bailiwick, now);
    r->ending = Ending::nodata;
    step = Step::done;
  } else if (!r->forwarding && (reply->flags & DNS_MESSAGEFLAG_AA) == 0) {
    dns_name_t *cut = referral_of(reply, r->qname.name(), bailiwick);
    if (cut != nullptr) step = take_referral(r, reply, cut, db, now);
  }
  // Neither answer nor referral: a server that does not serve the zone.
  if (step == Step::next) mark_lame(r, now);
  dns_db_detach(&db);
  return step;
}

bool validating(Resolution *r) {
  return (r->options & DNS_FETCHOPT_NOVALIDATE) == 0 && r->cachetrust == dns_trust_pending_answer;
}

// The verdict on the reply kept: stored again at the trust it earned
// (secure, or as the reply says for an insecure zone); bogus data stays
// pending and the fetch fails.
void validated(void *arg, kel_dns_validation::Verdict verdict) {
  auto *r = static_cast<Resolution *>(arg);
  r->validator = nullptr;
  using kel_dns_validation::Verdict;
  if (verdict == Verdict::bogus || verdict == Verdict::failed) {
    inc(r->resolver, dns_resstatscounter_valfail);
    // Only what really failed is refused for a while: a key that could
    // not be fetched this time may come the next.
    if (verdict == Verdict::bogus)
      add_bad(r->resolver, r->qname.name(), r->qtype, now_seconds());
    finish(r, DNS_R_SERVFAIL);
    return;
  }
  if (verdict == Verdict::secure)
    inc(r->resolver, r->ending == kel_dns_validation::Ending::answer
                         ? dns_resstatscounter_valsuccess
                         : dns_resstatscounter_valnegsuccess);
  r->cachetrust = verdict == Verdict::secure ? dns_trust_secure : dns_trust_t(0);
  dns_db_t *db = nullptr;
  if (attach_cachedb(r->resolver, &db)) {
    kel_stdtime_t now = now_seconds();
    const dns_name_t *bailiwick = r->forwarding ? r->fwddomain.name() : r->domain.name();
    NameCopy end;
    dns_message_t *reply = r->reply;
    (void)take_answer(r, reply, bailiwick, db, now, &end);
    if (r->ending != kel_dns_validation::Ending::answer)
      cache_negative(r, reply, db, r->end.name(),
                     r->ending == kel_dns_validation::Ending::nxdomain ? 0 : r->qtype, bailiwick,
                     now);
    dns_db_detach(&db);
  }
  finish(r, KEL_R_SUCCESS);
}

void start_validation(Resolution *r) {
  inc(r->resolver, dns_resstatscounter_val);
  kel_dns_validation::Request req{};
  req.resolver = r->resolver;
  req.view = r->resolver->view;
  req.task = r->task;
  req.mctx = r->resolver->mctx;
  req.reply = r->reply;
  req.qname = r->qname.name();
  req.qtype = r->qtype;
  req.bailiwick = r->forwarding ? r->fwddomain.name() : r->domain.name();
  req.target = r->end.name();
  req.ending = r->ending;
  req.depth = r->depth;
  req.lookups = lookups_of(r);
  kel_dns_validation::start(req, validated, r, &r->validator);
}

void query_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_requestevent_t *>(event);
  auto *r = static_cast<Resolution *>(ev->ev_arg);
  dns_resolver_t *res = r->resolver;
  kel_result_t result = ev->result;
  dns_request_t *request = r->request;
  r->request = nullptr;
  kel_event_free(&event);
  StepGuard stepguard(r);
  if (r->stopping) {
    dns_request_destroy(&request);
    free_if_idle(r);
    return;
  }
  if (res->view == nullptr) {
    dns_request_destroy(&request);
    finish(r, KEL_R_CANCELED);
    return;
  }
  kel_time_t now;
  (void)kel_time_now(&now);
  if (result != KEL_R_SUCCESS) {
    dns_request_destroy(&request);
    if (result == KEL_R_TIMEDOUT) {
      inc(res, dns_resstatscounter_querytimeout);
      r->timeouts++;
      res->servers->timedout(&r->asked);
      // A datagram may have been lost; a connection retransmits itself.
      for (Address &a : r->addrs)
        if (!r->asked_tcp && kel_sockaddr_equal(&a.addr, &r->asked)) a.timedout = true;
      r->lastfail = DNS_R_SERVFAIL;
    }
    next_server(r);
    return;
  }
  std::uint64_t us = kel_time_microdiff(&now, &r->sent);
  res->servers->answered(&r->asked, static_cast<unsigned int>(us));
  inc(res, us < 10000 ? dns_resstatscounter_queryrtt0
           : us < 100000 ? dns_resstatscounter_queryrtt1
           : us < 500000 ? dns_resstatscounter_queryrtt2
           : us < 800000 ? dns_resstatscounter_queryrtt3
           : us < 1600000 ? dns_resstatscounter_queryrtt4
                          : dns_resstatscounter_queryrtt5);
  inc(res, kel_sockaddr_pf(&r->asked) == AF_INET6 ? dns_resstatscounter_responsev6
                                                  : dns_resstatscounter_responsev4);
  Step step = Step::next;
  if (dns_message_t *reply = reply_message(r)) {
    kel_result_t parsed = dns_request_getresponse(request, reply, 0);
    if (parsed != KEL_R_SUCCESS) {
      inc(res, dns_resstatscounter_formerr);
      step = r->asked_noedns ? Step::next : Step::retry_plain;
    } else if (reply->opcode != dns_opcode_query ||
               (!question_matches(r, reply) && !unread_query(reply))) {
      // Someone else's answer: never learn from it.
      inc(res, dns_resstatscounter_mismatch);
    } else {
      step = take_reply(r, reply);
    }
    if (step == Step::done && validating(r)) {
      // The validator reads it later: the task makes a new one.
      r->reply = reply;
      res->replies[r->taskindex] = nullptr;
    } else {
      dns_message_reset(reply, DNS_MESSAGE_INTENTPARSE);
    }
  }
  dns_request_destroy(&request);
  kel_sockaddr_t asked = r->asked;
  switch (step) {
    case Step::done:
      if (r->reply != nullptr) {
        start_validation(r);
        return;
      }
      finish(r, KEL_R_SUCCESS);
      return;
    case Step::referral:
      gather_addresses(r);
      next_server(r);
      return;
    case Step::retry_tcp:
      if (send_query(r, &asked, true, r->asked_noedns) != KEL_R_SUCCESS) next_server(r);
      return;
    case Step::retry_noedns:
      res->servers->setnoedns(&asked, now_seconds() + 3600);
      [[fallthrough]];
    case Step::retry_plain:
      inc(res, dns_resstatscounter_edns0fail);
      if (send_query(r, &asked, r->asked_tcp, true) != KEL_R_SUCCESS) next_server(r);
      return;
    case Step::next:
      inc(res, dns_resstatscounter_retry);
      next_server(r);
      return;
  }
}

void timed_out(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *r = static_cast<Resolution *>(event->ev_arg);
  kel_event_free(&event);
  StepGuard stepguard(r);
  if (r->timer != nullptr) kel__timer_detach(&r->timer);
  inc(r->resolver, dns_resstatscounter_dispabort);
  if (r->stopping) {
    free_if_idle(r);
    return;
  }
  finish(r, KEL_R_TIMEDOUT);
}

void prime_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_fetchevent_t *>(event);
  dns_fetch_t *f = ev->fetch;
  if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
  if (ev->db != nullptr) dns_db_detach(&ev->db);
  kel_event_free(&event);
  dns_resolver_destroyfetch(&f);
}

void start(kel_task_t *task, kel_event_t *event) {
  auto *r = static_cast<Resolution *>(event->ev_arg);
  kel_event_free(&event);
  StepGuard stepguard(r);
  dns_resolver_t *res = r->resolver;
  if (res->view == nullptr) {
    finish(r, KEL_R_CANCELED);
    return;
  }
  kel_interval_t interval;
  kel_interval_set(&interval, res->timeout.load(), 0);
  if (kel__timer_create(res->timermgr, kel_timertype_once, nullptr, &interval, task, timed_out,
                        r, &r->timer) != KEL_R_SUCCESS) {
    finish(r, DNS_R_SERVFAIL);
    return;
  }
  // Forwarders covering the name go first, unless the delegation given
  // is deeper than their domain (a static-stub zone below them).
  dns_forwarders_t *fwd = nullptr;
  dns_fixedname_t fixed;
  dns_name_t *fwdname = dns_fixedname_initname(&fixed);
  if (res->view->fwdtable != nullptr &&
      dns_fwdtable_find(res->view->fwdtable, r->qname.name(), fwdname, &fwd) == KEL_R_SUCCESS &&
      fwd->fwdpolicy != dns_fwdpolicy_none && !fwd->addrs.empty() &&
      (!r->given_delegation || dns_name_issubdomain(fwdname, r->domain.name()))) {
    r->forwarding = true;
    r->fwdpolicy = fwd->fwdpolicy;
    r->fwddomain = NameCopy(fwdname);
    for (const kel_sockaddr_t &a : fwd->addrs) r->addrs.push_back(Address{a});
    next_server(r);
    return;
  }
  if (r->given_delegation) {
    gather_addresses(r);
    next_server(r);
    return;
  }
  bool fromhints = false;
  if (!find_delegation(r, &fromhints)) {
    finish(r, DNS_R_SERVFAIL);
    return;
  }
  if (fromhints && !dns_name_equal(r->qname.name(), dns_rootname) &&
      !res->primed.exchange(true)) {
    // Learn the root's servers from the root itself once, so later fetches
    // start from the cache rather than the hints.
    dns_fetch_t *prime = nullptr;
    (void)dns_resolver_createfetch2(res, dns_rootname, dns_rdatatype_ns, nullptr, nullptr, nullptr,
                                    nullptr, 0, DNS_FETCHOPT_UNSHARED, task, prime_done, nullptr,
                                    nullptr, nullptr, &prime);
  }
  gather_addresses(r);
  next_server(r);
}

void stop(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *r = static_cast<Resolution *>(event->ev_arg);
  kel_event_free(&event);
  StepGuard stepguard(r);
  finish(r, KEL_R_CANCELED);
}

bool valid_res(const dns_resolver_t *res) { return res != nullptr && res->magic == RES_MAGIC; }

void free_resolver(dns_resolver_t *res) {
  if (res->requestmgr != nullptr) dns_requestmgr_detach(&res->requestmgr);
  for (kel_task_t *&t : res->tasks) kel_task_detach(&t);
  for (dns_message_t *&m : res->replies)
    if (m != nullptr) dns_message_destroy(&m);
  if (res->dispatchv4 != nullptr) dns_dispatch_detach(&res->dispatchv4);
  if (res->dispatchv6 != nullptr) dns_dispatch_detach(&res->dispatchv6);
  kel_dns_validation::keycache_destroy(&res->keycache);
  if (res->adb != nullptr) dns_adb_detach(&res->adb);
  kel_mem_t *mctx = res->mctx;
  res->magic = 0;
  delete res;
  kel_mem_detach(&mctx);
}

}  // namespace

// --- the interface ------------------------------------------------------------------

kel_result_t dns_resolver_create(dns_view_t *view, kel_taskmgr_t *taskmgr, unsigned int ntasks,
                                 unsigned int ndisp, kel_socketmgr_t *socketmgr,
                                 kel_timermgr_t *timermgr, unsigned int options,
                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                 dns_dispatch_t *dispatchv6, dns_resolver_t **resp) {
  REQUIRE(view != nullptr && taskmgr != nullptr && ntasks > 0);
  REQUIRE(resp != nullptr && *resp == nullptr);
  (void)ndisp;
  (void)options;
  if (dispatchv4 == nullptr && dispatchv6 == nullptr) return KEL_R_UNEXPECTED;
  auto *res = new dns_resolver;
  kel_mem_attach(view->mctx, &res->mctx);
  res->keycache = kel_dns_validation::keycache_create(res->mctx);
  RUNTIME_CHECK(dns_adb_create(res->mctx, view, timermgr, taskmgr, &res->adb) == KEL_R_SUCCESS);
  res->servers = kel_dns_adb_servers(res->adb);
  res->view = view;
  res->timermgr = timermgr;
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &res->dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &res->dispatchv6);
  res->nworkers = std::max(1u, kel__taskmgr_nworkers(taskmgr));
  kel_result_t result = KEL_R_SUCCESS;
  for (unsigned int i = 0; i < ntasks && result == KEL_R_SUCCESS; i++) {
    kel_task_t *t = nullptr;
    result = kel__task_create_bound(taskmgr, 0, i, &t);
    if (result == KEL_R_SUCCESS) {
      kel_task_setname(t, "resolver", res);
      res->tasks.push_back(t);
    }
  }
  res->replies.assign(res->tasks.size(), nullptr);
  if (result == KEL_R_SUCCESS)
    result = dns_requestmgr_create(res->mctx, timermgr, socketmgr, taskmgr, dispatchmgr,
                                   dispatchv4, dispatchv6, &res->requestmgr);
  if (result != KEL_R_SUCCESS) {
    free_resolver(res);
    return result;
  }
  *resp = res;
  return KEL_R_SUCCESS;
}

void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp) {
  REQUIRE(valid_res(source) && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_resolver_detach(dns_resolver_t **resp) {
  REQUIRE(resp != nullptr && valid_res(*resp));
  dns_resolver_t *res = *resp;
  *resp = nullptr;
  if (res->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_resolver(res);
}

void dns_resolver_shutdown(dns_resolver_t *res) {
  REQUIRE(valid_res(res));
  std::vector<Resolution *> live;
  if (res->exiting.exchange(true)) return;
  for (unsigned int i = 0; i < kBuckets; i++) {
    std::lock_guard<std::mutex> guard(res->buckets[i].lock);
    for (auto &kv : res->buckets[i].resolutions) live.push_back(kv.second);
  }
  {
    std::unique_lock<std::shared_mutex> guard(res->viewlock);
    std::vector<std::unique_lock<std::shared_mutex>> steps;
    for (unsigned int i = 0; i < kBuckets; i++) steps.emplace_back(res->buckets[i].viewlock);
    res->view = nullptr;
  }
  for (Resolution *r : live) send_own(r, EV_STOP, stop);
  dns_requestmgr_shutdown(res->requestmgr);
}

namespace {

// lookups: those of the question the fetch is made for (null: a question
// of its own); ancestry: the keys of the resolutions it is made for (a
// glue fetch's), which a new resolution keeps.
kel_result_t create_fetch(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                          const dns_name_t *domain, dns_rdataset_t *nameservers,
                          const kel_sockaddr_t *client, dns_messageid_t id, unsigned int options,
                          const std::shared_ptr<kel_dns_lookups> &lookups,
                          std::vector<std::string> *ancestry, kel_task_t *task,
                          kel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                          dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
  REQUIRE(valid_res(res) && name != nullptr && task != nullptr && action != nullptr);
  REQUIRE((domain == nullptr) == (nameservers == nullptr));
  REQUIRE(fetchp != nullptr && *fetchp == nullptr);
  unsigned int depth = options >> 8;
  options &= 0xff;
  if ((options & DNS_FETCHOPT_NOVALIDATE) == 0 &&
      dns_resolver_getbadcache(res, name, type, now_seconds()))
    return DNS_R_SERVFAIL;
  std::string key = make_key(name, type, options, domain);

  auto *f = new dns_fetch;
  f->resolver = res;
  kel_task_attach(task, &f->task);
  if (client != nullptr) {
    f->hasclient = true;
    f->client = *client;
    f->id = id;
  }
  auto *ev = static_cast<dns_fetchevent_t *>(kel_event_allocate(
      res->mctx, res, DNS_EVENT_FETCHDONE, action, arg, sizeof(dns_fetchevent_t)));
  ev->fetch = f;
  ev->result = KEL_R_CANCELED;
  ev->qtype = type;
  ev->rdataset = rdataset;
  ev->sigrdataset = sigrdataset;
  ev->db = nullptr;
  ev->node = nullptr;
  ev->foundname = dns_fixedname_initname(&ev->fname);
  f->event = ev;

  Resolution *fresh = nullptr;
  {
    Bucket &b = bucket_of(res, name);
    std::lock_guard<std::mutex> guard(b.lock);
    kel_result_t refused = KEL_R_SUCCESS;
    Resolution *r = nullptr;
    if (res->exiting.load()) {
      refused = KEL_R_SHUTTINGDOWN;
    } else if ((options & DNS_FETCHOPT_UNSHARED) == 0) {
      auto it = b.resolutions.find(key);
      if (it != b.resolutions.end() && !it->second->finished) r = it->second;
    }
    if (r != nullptr) {
      for (dns_fetch_t *h : r->handles)
        if (client != nullptr && h->hasclient && h->id == id &&
            kel_sockaddr_equal(&h->client, client))
          refused = DNS_R_DUPLICATE;
      if (refused == KEL_R_SUCCESS && r->handles.size() >= res->clients_max.load())
        refused = DNS_R_DROP;
    } else if (refused == KEL_R_SUCCESS && lookups != nullptr &&
               lookups->started.fetch_add(1, std::memory_order_relaxed) >= kMaxLookups) {
      refused = KEL_R_QUOTA;
    }
    if (refused != KEL_R_SUCCESS) {
      kel_event_t *e = ev;
      kel_event_free(&e);
      kel_task_detach(&f->task);
      delete f;
      return refused;
    }
    if (r == nullptr) {
      r = new Resolution;
      dns_resolver_t *ref = nullptr;
      dns_resolver_attach(res, &ref);
      r->resolver = ref;
      r->bucket = &b;
      r->qname = NameCopy(name);
      (void)kel_time_now(&r->started);
      r->qtype = type;
      r->options = options;
      r->depth = depth;
      r->lookups = lookups;
      if (ancestry != nullptr) r->ancestors = std::move(*ancestry);
      r->taskindex = resolution_task(res, name, task);
      kel_task_attach(res->tasks[r->taskindex], &r->task);
      if (domain != nullptr) {
        r->given_delegation = true;
        set_delegation(r, domain, nameservers);
      }
      if ((options & DNS_FETCHOPT_UNSHARED) == 0) {
        r->key = std::move(key);
        b.resolutions[r->key] = r;
      }
      fresh = r;
    }
    r->handles.push_back(f);
    f->res = r;
    f->bucket = &b;
  }
  if (fresh != nullptr) send_own(fresh, EV_START, start);
  *fetchp = f;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, const dns_name_t *domain,
                                       dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                       const kel_sockaddr_t *client, dns_messageid_t id,
                                       unsigned int options, kel_task_t *task,
                                       kel_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_fetch_t **fetchp) {
  (void)forwarders;
  return create_fetch(res, name, type, domain, nameservers, client, id, options, nullptr,
                      nullptr, task, action, arg, rdataset, sigrdataset, fetchp);
}

kel_result_t kel_dns_resolver_subfetch(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, unsigned int options,
                                       const std::shared_ptr<kel_dns_lookups> &lookups,
                                       kel_task_t *task, kel_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_fetch_t **fetchp) {
  return create_fetch(res, name, type, nullptr, nullptr, nullptr, 0, options, lookups, nullptr,
                      task, action, arg, rdataset, nullptr, fetchp);
}

void dns_resolver_cancelfetch(dns_fetch_t *fetch) {
  REQUIRE(fetch != nullptr && fetch->magic == FETCH_MAGIC);
  // The handle's bucket is its resolution's, and the resolution lives
  // while the handle is on it; the handle's own pointer to it is read and
  // cleared under that bucket's lock.
  Bucket *b = fetch->bucket;
  std::lock_guard<std::mutex> guard(b->lock);
  Resolution *r = fetch->res;
  if (r == nullptr) return;  // its done event is on its way
  r->handles.erase(std::remove(r->handles.begin(), r->handles.end(), fetch), r->handles.end());
  fetch->res = nullptr;
  fetch->event->result = KEL_R_CANCELED;
  send_done(fetch);
}

void dns_resolver_destroyfetch(dns_fetch_t **fetchp) {
  REQUIRE(fetchp != nullptr && *fetchp != nullptr && (*fetchp)->magic == FETCH_MAGIC);
  dns_fetch_t *f = *fetchp;
  *fetchp = nullptr;
  REQUIRE(f->res == nullptr && f->event == nullptr);
  kel_task_detach(&f->task);
  f->magic = 0;
  delete f;
}

void dns_resolver_logfetch(dns_fetch_t *fetch, kel_log_t *lctx, kel_logcategory_t *category,
                           kel_logmodule_t *module, int level, bool duplicateok) {
  REQUIRE(fetch != nullptr && fetch->magic == FETCH_MAGIC);
  if (lctx == nullptr || !kel_log_wouldlog(lctx, level)) return;
  // Read after the done event: the summary was set before it was sent.
  const FetchSummary *s = fetch->summary.get();
  if (s == nullptr) return;
  if (!duplicateok && fetch->logged.exchange(true)) return;
  char name[DNS_NAME_FORMATSIZE];
  dns_name_format(s->qname.name(), name, sizeof(name));
  char type[32];
  dns_rdatatype_format(s->qtype, type, sizeof(type));
  char last[KEL_SOCKADDR_FORMATSIZE] = "none";
  if (s->asked) kel_sockaddr_format(&s->last, last, sizeof(last));
  kel_log_write(lctx, category, module, level,
                "fetch of %s/%s ended after %u.%03u ms: %s (queries %u, referrals %u, "
                "timeouts %u, lame %u; last server asked %s)",
                name, type, unsigned(s->microseconds / 1000), unsigned(s->microseconds % 1000),
                kel_result_totext(s->result), s->queries, s->referrals, s->timeouts, s->lame,
                last);
}

void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl) {
  REQUIRE(valid_res(res));
  res->lamettl = lame_ttl > 1800 ? 1800 : lame_ttl;
}
unsigned int dns_resolver_getlamettl(dns_resolver_t *res) { return res->lamettl.load(); }

void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds) {
  REQUIRE(valid_res(res));
  if (seconds == 0) seconds = 10;
  res->timeout = std::clamp(seconds, 10u, 30u);
}
unsigned int dns_resolver_gettimeout(dns_resolver_t *res) { return res->timeout.load(); }

void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state) { res->zeronosoattl = state; }
bool dns_resolver_getzeronosoattl(dns_resolver_t *res) { return res->zeronosoattl.load(); }

void dns_resolver_setudpsize(dns_resolver_t *res, std::uint16_t udpsize) {
  REQUIRE(valid_res(res));
  res->udpsize = std::clamp<std::uint16_t>(udpsize, 512, 4096);
}
std::uint16_t dns_resolver_getudpsize(dns_resolver_t *res) { return res->udpsize.load(); }

void dns_resolver_setclientsperquery(dns_resolver_t *res, unsigned int min, unsigned int max) {
  REQUIRE(valid_res(res));
  if (max < min) max = min;
  res->clients_min = min;
  res->clients_max = max == 0 ? 100 : max;
}
void dns_resolver_getclientsperquery(dns_resolver_t *res, unsigned int *cur, unsigned int *min,
                                     unsigned int *max) {
  if (cur != nullptr) *cur = res->clients_max.load();
  if (min != nullptr) *min = res->clients_min.load();
  if (max != nullptr) *max = res->clients_max.load();
}

void dns_resolver_reset_algorithms(dns_resolver_t *res) {
  std::lock_guard<std::mutex> guard(res->settings_lock);
  res->disabled.clear();
}

kel_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                            unsigned int alg) {
  REQUIRE(valid_res(res) && name != nullptr);
  if (alg > 255) return KEL_R_RANGE;
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  std::lock_guard<std::mutex> guard(res->settings_lock);
  res->disabled.emplace_back(buf, alg);
  return KEL_R_SUCCESS;
}

bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name,
                                      unsigned int alg) {
  REQUIRE(valid_res(res) && name != nullptr);
  std::lock_guard<std::mutex> guard(res->settings_lock);
  for (const auto &d : res->disabled) {
    if (d.second != alg) continue;
    dns_fixedname_t fixed;
    dns_name_t *dn = dns_fixedname_initname(&fixed);
    if (dns_name_fromstring(dn, d.first.c_str(), 0, nullptr) != KEL_R_SUCCESS) continue;
    if (dns_name_issubdomain(name, dn)) return false;
  }
  return true;
}

bool dns_resolver_getbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                              kel_stdtime_t now) {
  REQUIRE(valid_res(res) && name != nullptr);
  if (res->entries.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> g(res->badlock);
  auto it = res->bad.find(bad_key(name, type));
  if (it == res->bad.end()) return false;
  if (it->second > now) return true;
  res->bad.erase(it);
  res->entries.store(res->bad.size(), std::memory_order_relaxed);
  return false;
}

void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name, bool tree) {
  REQUIRE(valid_res(res));
  std::lock_guard<std::mutex> g(res->badlock);
  if (name == nullptr) {
    res->bad.clear();
    res->entries.store(0, std::memory_order_relaxed);
    return;
  }
  std::string owner;
  append_lower(owner, name);
  std::erase_if(res->bad, [&](const auto &e) {
    const std::string &k = e.first;
    std::size_t len = k.size() - 2;
    if (len == owner.size()) return k.compare(0, len, owner) == 0;
    // Below the name: its wire form ends the key's name, on a label's start.
    if (!tree || len < owner.size()) return false;
    if (k.compare(len - owner.size(), owner.size(), owner) != 0) return false;
    std::size_t at = 0;
    while (at < len - owner.size()) at += 1 + static_cast<unsigned char>(k[at]);
    return at == len - owner.size();
  });
  res->entries.store(res->bad.size(), std::memory_order_relaxed);
}

void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp) {
  REQUIRE(valid_res(res) && fp != nullptr);
  kel_stdtime_t now = now_seconds();
  std::vector<std::pair<std::string, kel_stdtime_t>> live;
  {
    std::lock_guard<std::mutex> g(res->badlock);
    for (const auto &e : res->bad)
      if (e.second > now) live.push_back(e);
  }
  std::sort(live.begin(), live.end());
  std::fprintf(fp, ";\n; Bad cache\n;\n");
  for (const auto &[key, until] : live) {
    // The key is the name's wire form followed by the type.
    std::size_t len = key.size() - 2;
    kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(key.data())),
                   static_cast<unsigned int>(len)};
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_name_fromregion(&name, &r);
    char nametext[DNS_NAME_FORMATSIZE], typetext[32];
    dns_name_format(&name, nametext, sizeof(nametext));
    auto type = static_cast<dns_rdatatype_t>(static_cast<unsigned char>(key[len]) << 8 |
                                             static_cast<unsigned char>(key[len + 1]));
    dns_rdatatype_format(type, typetext, sizeof(typetext));
    std::fprintf(fp, "; %s/%s [ttl %u]\n", nametext, typetext, unsigned(until - now));
  }
}

void dns_resolver_resetmustbesecure(dns_resolver_t *res) {
  REQUIRE(valid_res(res));
  std::lock_guard<std::mutex> guard(res->settings_lock);
  res->mustbesecure.clear();
}

kel_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name,
                                          bool value) {
  REQUIRE(valid_res(res) && name != nullptr);
  auto fn = std::make_unique<dns_fixedname_t>();
  dns_name_t *n = dns_fixedname_initname(fn.get());
  kel_result_t result = dns_name_copy(name, n, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  std::lock_guard<std::mutex> guard(res->settings_lock);
  res->mustbesecure.emplace_back(std::move(fn), value);
  return KEL_R_SUCCESS;
}

bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name) {
  REQUIRE(valid_res(res) && name != nullptr);
  std::lock_guard<std::mutex> guard(res->settings_lock);
  const dns_name_t *best = nullptr;
  bool value = false;
  for (const auto &e : res->mustbesecure) {
    const dns_name_t *n = dns_fixedname_name(e.first.get());
    if (!dns_name_issubdomain(name, n)) continue;
    if (best != nullptr && dns_name_countlabels(n) <= dns_name_countlabels(best)) continue;
    best = n;
    value = e.second;
  }
  return value;
}

kel_result_t dns_resolver_addalternate(dns_resolver_t *res, const kel_sockaddr_t *alt,
                                       const dns_name_t *name, in_port_t port) {
  REQUIRE(valid_res(res) && (alt == nullptr) != (name == nullptr));
  std::lock_guard<std::mutex> guard(res->settings_lock);
  if (alt != nullptr) {
    res->alternates.push_back(*alt);
  } else {
    auto fixed = std::make_unique<dns_fixedname_t>();
    dns_fixedname_init(fixed.get());
    kel_result_t result = dns_name_copy(name, dns_fixedname_name(fixed.get()), nullptr);
    if (result != KEL_R_SUCCESS) return result;
    res->altnames.emplace_back(std::move(fixed), port);
  }
  res->hasalternates = true;
  return KEL_R_SUCCESS;
}

dns_adb_t *dns_resolver_getadb(dns_resolver_t *res) {
  REQUIRE(valid_res(res));
  return res->adb;
}

dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res) { return res->dispatchv4; }
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res) { return res->dispatchv6; }

std::shared_mutex &kel_dns_resolver_viewlock(dns_resolver_t *res) { return res->viewlock; }
dns_view_t *kel_dns_resolver_view(dns_resolver_t *res) { return res->view; }
kel_dns_validation::KeyCache *kel_dns_resolver_keycache(dns_resolver_t *res) {
  return res->keycache;
}
