// The address database: the server table the resolver keeps (see
// ../resolver/servers_p.h), the lookup of a server name's addresses in
// the view's data, and finds with their events.
#include <dns/adb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "adb_p.h"

namespace {
// Keeps a shared, reference-counted address database for a view and answers finds: lists of a
// server name's socket addresses, with what the server table knows of each, sorted by that table.
// A find first checks the cache for an alias, then collects the addresses already at hand in a
// zone, the cache or the hints. If the caller wants an event, a resolver fetch starts for each
// wanted family that has none. The last fetch to end sends the find's one event to the caller's
// task, and until then the find must not be destroyed.
constexpr std::uint32_t ADB_MAGIC = KEL_MAGIC('A', 'd', 'b', '!');
constexpr std::uint32_t FIND_MAGIC = KEL_MAGIC('A', 'd', 'b', 'F');
}  // namespace

struct dns_adb {
  std::uint32_t magic = ADB_MAGIC;
  // Starts at 1 for the creator; each find adds one, so the database outlives its finds.
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  // A plain pointer: no reference is taken on the view, so it has to outlive the database.
  dns_view_t *view = nullptr;
  kel_dns_servers servers;
};

// A find's own state: its caller, its lookups and its one event.
struct dns_adbfind_private {
  std::uint32_t magic = FIND_MAGIC;
  dns_adb_t *adb = nullptr;
  kel_task_t *task = nullptr;
  kel_taskaction_t action = nullptr;
  void *arg = nullptr;
  in_port_t port = 0;
  // Guards the fetch pointers, pending, learnt, canceled and eventdue, which the caller's thread
  // and the lookups' events both use. The fields above are set up in dns_adb_createfind before a
  // lookup starts.
  std::mutex lock;
  dns_fetch_t *fetch4 = nullptr;
  dns_fetch_t *fetch6 = nullptr;
  unsigned int pending = 0;  // DNS_ADBFIND_INET / INET6 still looked up
  bool learnt = false;    // a lookup brought addresses
  bool canceled = false;
  bool eventdue = false;  // an event is still to be sent
};

namespace {

bool valid_adb(const dns_adb_t *adb) { return adb != nullptr && adb->magic == ADB_MAGIC; }
bool valid_find(const dns_adbfind_t *f) {
  return f != nullptr && f->priv != nullptr && f->priv->magic == FIND_MAGIC;
}

// The records of one address type in one database; those of a family not
// usable are only counted.
bool addresses_from(dns_db_t *db, const dns_name_t *name, dns_rdatatype_t type,
                    unsigned int findopts, bool usable, unsigned int *unusable,
                    kel_dns_adb_visit_t visit, void *arg) {
  if (!usable && unusable == nullptr) return false;
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  kel_result_t result = dns_db_find(db, name, nullptr, type, findopts, 0, nullptr, found, &rds,
                                    nullptr);
  bool any = false;
  if ((result == KEL_R_SUCCESS || result == DNS_R_GLUE) && dns_rdataset_isassociated(&rds) &&
      rds.type == type) {
    for (kel_result_t it = dns_rdataset_first(&rds); it == KEL_R_SUCCESS;
         it = dns_rdataset_next(&rds)) {
      // Counting leaves any false, so a set of unusable addresses does not stop
      // kel_dns_adb_addresses from going on to its next source.
      if (!usable) {
        (*unusable)++;
        continue;
      }
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      visit(arg, &rdata);
      any = true;
    }
  }
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return any;
}

bool addresses_in(dns_db_t *db, const dns_name_t *name, unsigned int findopts, bool v4, bool v6,
                  unsigned int *unusable, kel_dns_adb_visit_t visit, void *arg) {
  bool any = addresses_from(db, name, dns_rdatatype_a, findopts, v4, unusable, visit, arg);
  any |= addresses_from(db, name, dns_rdatatype_aaaa, findopts, v6, unusable, visit, arg);
  return any;
}

}  // namespace

// Tries the sources in turn and stops at the first that led to a visit. With v4 only and a zone
// holding just two AAAA records, *unusable rises by 2, nothing is visited and the cache is asked
// next; the count adds up over the sources asked.
bool kel_dns_adb_addresses(dns_view_t *view, const dns_name_t *name, dns_db_t *cachedb,
                           unsigned int findopts, bool v4, bool v6, unsigned int *unusable,
                           kel_dns_adb_visit_t visit, void *arg) {
  bool any = false;
  dns_zone_t *zone = nullptr;
  if (view->zonetable != nullptr &&
      dns_zt_find(view->zonetable, name, 0, nullptr, &zone) != KEL_R_NOTFOUND && zone != nullptr) {
    dns_db_t *zdb = nullptr;
    if (dns_zone_getdb(zone, &zdb) == KEL_R_SUCCESS) {
      any = addresses_in(zdb, name, findopts, v4, v6, unusable, visit, arg);
      dns_db_detach(&zdb);
    }
    dns_zone_detach(&zone);
  }
  if (any) return true;
  if (cachedb != nullptr) any = addresses_in(cachedb, name, findopts, v4, v6, unusable, visit, arg);
  if (!any && view->hints != nullptr)
    any = addresses_in(view->hints, name, findopts, v4, v6, unusable, visit, arg);
  return any;
}

// The length is checked before the copy, so a malformed record gives false and leaves *sa alone.
// Rdata is already in network byte order, as in_addr and in6_addr expect, so the bytes are copied
// unchanged.
bool kel_dns_adb_sockaddr(const dns_rdata_t *rdata, in_port_t port, kel_sockaddr_t *sa) {
  if (rdata->type == dns_rdatatype_a && rdata->length == 4) {
    struct in_addr in;
    std::memcpy(&in, rdata->data, 4);
    kel_sockaddr_fromin(sa, &in, port);
    return true;
  }
  if (rdata->type == dns_rdatatype_aaaa && rdata->length == 16) {
    struct in6_addr in6;
    std::memcpy(&in6, rdata->data, 16);
    kel_sockaddr_fromin6(sa, &in6, port);
    return true;
  }
  return false;
}

kel_dns_servers *kel_dns_adb_servers(dns_adb_t *adb) {
  REQUIRE(valid_adb(adb));
  return &adb->servers;
}

kel_result_t dns_adb_create(kel_mem_t *mctx, dns_view_t *view, kel_timermgr_t *timermgr,
                            kel_taskmgr_t *taskmgr, dns_adb_t **adbp) {
  REQUIRE(mctx != nullptr && view != nullptr);
  REQUIRE(adbp != nullptr && *adbp == nullptr);
  (void)timermgr;  // entries age by the clock, not by a timer
  (void)taskmgr;   // a find's events go to its caller's task
  auto *adb = new dns_adb;
  kel_mem_attach(mctx, &adb->mctx);
  adb->view = view;
  *adbp = adb;
  return KEL_R_SUCCESS;
}

void dns_adb_attach(dns_adb_t *adb, dns_adb_t **targetp) {
  REQUIRE(valid_adb(adb));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  adb->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = adb;
}

void dns_adb_detach(dns_adb_t **adbp) {
  REQUIRE(adbp != nullptr && valid_adb(*adbp));
  dns_adb_t *adb = *adbp;
  *adbp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // acq_rel makes what other threads did before dropping theirs visible here before the delete.
  if (adb->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  adb->magic = 0;
  kel_mem_t *mctx = adb->mctx;
  delete adb;
  kel_mem_detach(&mctx);
}

void dns_adb_setadbsize(dns_adb_t *adb, std::size_t size) {
  REQUIRE(valid_adb(adb));
  adb->servers.setmaxsize(size);
}

std::size_t dns_adb_getadbsize(dns_adb_t *adb) {
  REQUIRE(valid_adb(adb));
  return adb->servers.maxsize();
}

void dns_adb_dump(dns_adb_t *adb, FILE *fp) {
  REQUIRE(valid_adb(adb) && fp != nullptr);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  std::fprintf(fp, ";\n; Address database dump\n;\n");
  adb->servers.dump(fp, now);
}

// --- finds -------------------------------------------------------------------

namespace {

struct FindFill {
  dns_adbfind_t *find;
  dns_adb_t *adb;
  in_port_t port;
  kel_stdtime_t now;
};

void add_to_find(void *arg, const dns_rdata_t *rdata) {
  auto *fill = static_cast<FindFill *>(arg);
  dns_adbaddrinfo_t ai;
  if (!kel_dns_adb_sockaddr(rdata, fill->port, &ai.sockaddr)) return;
  // This scan keeps each address on the list only once.
  for (const dns_adbaddrinfo_t &a : fill->find->list)
    if (kel_sockaddr_equal(&a.sockaddr, &ai.sockaddr)) return;
  ai.srtt = fill->adb->servers.srtt(&ai.sockaddr);
  if (fill->adb->servers.noedns(&ai.sockaddr, fill->now)) ai.flags |= DNS_ADBADDR_NOEDNS;
  fill->find->list.push_back(ai);
}

// The find is the event's sender, so the caller's action can tell which find it is for. Once the
// event is sent, that action may run on another thread and destroy the find, so nothing may touch
// it afterwards.
void send_event(dns_adbfind_t *find, kel_eventtype_t type) {
  dns_adbfind_private *p = find->priv;
  kel_event_t *ev = kel_event_allocate(p->adb->mctx, find, type, p->action, p->arg,
                                       sizeof(kel_event_t));
  kel_task_send(p->task, &ev);
}

// Ends one of the find's lookups, as an event on the caller's task: it releases what the event
// holds, marks the family as done and, after the last one, picks the final event. The find's list
// is not extended; DNS_EVENT_ADBMOREADDRESSES only tells the caller that a new find may give more.
void lookup_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_fetchevent_t *>(event);
  auto *find = static_cast<dns_adbfind_t *>(ev->ev_arg);
  dns_fetch_t *fetch = ev->fetch;
  bool learnt = ev->result == KEL_R_SUCCESS;
  if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
  if (ev->db != nullptr) dns_db_detach(&ev->db);
  kel_event_free(&event);
  dns_adbfind_private *p = find->priv;
  kel_eventtype_t type = 0;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    // The fetch pointer tells the family. dns_adb_createfind stores it while holding this lock, so
    // even a lookup that ends at once is matched here.
    if (fetch == p->fetch4) {
      p->fetch4 = nullptr;
      p->pending &= ~DNS_ADBFIND_INET;
    } else if (fetch == p->fetch6) {
      p->fetch6 = nullptr;
      p->pending &= ~DNS_ADBFIND_INET6;
    }
    p->learnt |= learnt;
    // With A and AAAA pending, a failed A leaves DNS_ADBFIND_INET6 set and sends nothing; a
    // successful AAAA then brings pending to 0, and learnt selects DNS_EVENT_ADBMOREADDRESSES.
    // Cancellation wins over learnt.
    if (p->pending == 0 && p->eventdue) {
      p->eventdue = false;
      type = p->canceled ? DNS_EVENT_ADBCANCELED
             : p->learnt ? DNS_EVENT_ADBMOREADDRESSES
                         : DNS_EVENT_ADBNOMOREADDRESSES;
    }
  }
  dns_resolver_destroyfetch(&fetch);
  if (type != 0) send_event(find, type);
}

// Null means that nothing was started, for want of a resolver or because the fetch could not be
// created. The caller then leaves the family out of pending, or the find would wait for a lookup
// that does not exist.
dns_fetch_t *start_lookup(dns_adbfind_t *find, const dns_name_t *name, dns_rdatatype_t type) {
  dns_adbfind_private *p = find->priv;
  dns_resolver_t *res = p->adb->view->resolver;
  if (res == nullptr) return nullptr;
  dns_fetch_t *fetch = nullptr;
  if (dns_resolver_createfetch2(res, name, type, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                p->task, lookup_done, find, nullptr, nullptr,
                                &fetch) != KEL_R_SUCCESS)
    return nullptr;
  return fetch;
}

// The alias target the cache holds for the name, if it is an alias.
bool alias_of(dns_db_t *cachedb, const dns_name_t *name, dns_name_t *target) {
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  // Asking for type A makes the database answer DNS_R_CNAME when the name is an alias.
  kel_result_t result = dns_db_find(cachedb, name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                                    found, &rds, nullptr);
  bool alias = false;
  if (result == DNS_R_CNAME && dns_rdataset_isassociated(&rds) &&
      dns_rdataset_first(&rds) == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    dns_rdata_cname_t cname;
    if (dns_rdata_tostruct(&rdata, &cname, nullptr) == KEL_R_SUCCESS) {
      alias = target == nullptr || dns_name_copy(&cname.cname, target, nullptr) == KEL_R_SUCCESS;
      dns_rdata_freestruct(&cname);
    }
  }
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return alias;
}

}  // namespace

// Builds the find and hands it over before the first lookup, so the caller has to destroy it even
// when DNS_R_ALIAS comes back. If DNS_ADBFIND_WANTEVENT is still set in find->options on return,
// an event is to come; if it was cleared, none will.
kel_result_t dns_adb_createfind(dns_adb_t *adb, kel_task_t *task, kel_taskaction_t action,
                                void *arg, const dns_name_t *name, const dns_name_t *qname,
                                dns_rdatatype_t qtype, unsigned int options, kel_stdtime_t now,
                                dns_name_t *target, in_port_t port, dns_adbfind_t **findp) {
  REQUIRE(valid_adb(adb) && name != nullptr);
  REQUIRE(findp != nullptr && *findp == nullptr);
  REQUIRE((options & DNS_ADBFIND_WANTEVENT) == 0 || (task != nullptr && action != nullptr));
  (void)qname;
  (void)qtype;
  if (now == 0) kel_stdtime_get(&now);
  dns_view_t *view = adb->view;
  auto *find = new dns_adbfind_t;
  find->options = options;
  find->priv = new dns_adbfind_private;
  dns_adbfind_private *p = find->priv;
  dns_adb_attach(adb, &p->adb);
  if (task != nullptr) kel_task_attach(task, &p->task);
  p->action = action;
  p->arg = arg;
  p->port = port;
  *findp = find;

  dns_db_t *cachedb = nullptr;
  if (view->cache != nullptr) dns_cache_attachdb(view->cache, &cachedb);
  if (cachedb != nullptr && alias_of(cachedb, name, target)) {
    dns_db_detach(&cachedb);
    find->options &= ~DNS_ADBFIND_WANTEVENT;
    return DNS_R_ALIAS;
  }
  bool v4 = (options & DNS_ADBFIND_INET) != 0;
  bool v6 = (options & DNS_ADBFIND_INET6) != 0;
  unsigned int findopts = (options & DNS_ADBFIND_GLUEOK) != 0 ? unsigned(DNS_DBFIND_GLUEOK) : 0u;
  FindFill fill{find, adb, port, now};
  // Each family is searched on its own, so that IPv4 addresses found in a zone do not keep IPv6
  // ones in the cache from being used, and have4 and have6 say which family is missing.
  bool have4 =
      v4 && kel_dns_adb_addresses(view, name, cachedb, findopts, true, false, nullptr, add_to_find,
                                  &fill);
  bool have6 =
      v6 && kel_dns_adb_addresses(view, name, cachedb, findopts, false, true, nullptr, add_to_find,
                                  &fill);
  if (cachedb != nullptr) dns_db_detach(&cachedb);
  adb->servers.sort(find->list.begin(), find->list.end(),
                    [](const dns_adbaddrinfo_t &a) { return &a.sockaddr; });

  // Read under the lock: a lookup may end (and clear eventdue) at once.
  bool eventcoming = false;
  // Held over both starts: otherwise the A lookup could end before the AAAA one was marked
  // pending, and the moment for the event would be misjudged. When both families are wanted and
  // only A records are at hand, fetch6 alone starts and pending is DNS_ADBFIND_INET6.
  if ((options & DNS_ADBFIND_WANTEVENT) != 0) {
    std::lock_guard<std::mutex> guard(p->lock);
    if (v4 && !have4 && (p->fetch4 = start_lookup(find, name, dns_rdatatype_a)) != nullptr)
      p->pending |= DNS_ADBFIND_INET;
    if (v6 && !have6 && (p->fetch6 = start_lookup(find, name, dns_rdatatype_aaaa)) != nullptr)
      p->pending |= DNS_ADBFIND_INET6;
    p->eventdue = p->pending != 0;
    eventcoming = p->eventdue;
    find->query_pending = p->pending;
  }
  if (!eventcoming) find->options &= ~DNS_ADBFIND_WANTEVENT;
  return KEL_R_SUCCESS;
}

// Does not wait: the event still comes, as DNS_EVENT_ADBCANCELED, and only then may the find be
// destroyed. With no event due, or on a second call, nothing happens.
void dns_adb_cancelfind(dns_adbfind_t *find) {
  REQUIRE(valid_find(find));
  dns_adbfind_private *p = find->priv;
  std::lock_guard<std::mutex> guard(p->lock);
  if (!p->eventdue || p->canceled) return;
  p->canceled = true;
  // The lookups end with KEL_R_CANCELED, later; the last one sends the
  // event.
  if (p->fetch4 != nullptr) dns_resolver_cancelfetch(p->fetch4);
  if (p->fetch6 != nullptr) dns_resolver_cancelfetch(p->fetch6);
}

// The find must be idle: with a lookup or an event outstanding the INSIST fails, because
// lookup_done would go on to use freed memory. A find that started no lookup can be destroyed at
// once.
void dns_adb_destroyfind(dns_adbfind_t **findp) {
  REQUIRE(findp != nullptr && valid_find(*findp));
  dns_adbfind_t *find = *findp;
  *findp = nullptr;
  dns_adbfind_private *p = find->priv;
  {
    // This block ends before p is deleted, as the mutex lives inside p.
    std::lock_guard<std::mutex> guard(p->lock);
    INSIST(!p->eventdue && p->pending == 0);
  }
  if (p->task != nullptr) kel_task_detach(&p->task);
  dns_adb_detach(&p->adb);
  p->magic = 0;
  delete p;
  delete find;
}
