// Views and view lists.
#include <dns/view.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stats.h>
#include <kel/task.h>

#include <dns/acache.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/rpz.h>
#include <dns/rrl.h>
#include <dns/fixedname.h>
#include <dns/fwdtable.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rbt.h>
#include <dns/adb.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "../zt/zt_p.h"

// Objects of modules still to come; the view releases them through their
// modules' calls once those are linked in.
void dns_requestmgr_detach(dns_requestmgr_t **mgrp) __attribute__((weak));
// Weak symbols have a null address while their module is not linked in, so view_shutdown tests
// both functions against nullptr before calling them.
void dns_dlzdestroy(dns_dlzdb_t **dbp) __attribute__((weak));


namespace {

// Holds a copy of a name in its own storage, so the lists below do not depend on the caller's
// memory. The name inside points into the struct's own buffer, which is why copying is deleted and
// the vectors hold unique_ptrs: growing a vector then moves pointers, not names.
struct OwnedName {
  dns_fixedname_t fn;
  explicit OwnedName(const dns_name_t *name) {
    dns_fixedname_init(&fn);
    RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&fn), nullptr) == KEL_R_SUCCESS);
  }
  OwnedName(const OwnedName &) = delete;
  OwnedName &operator=(const OwnedName &) = delete;
  const dns_name_t *name() const { return &fn.name; }
};

bool in(const std::vector<std::unique_ptr<OwnedName>> &names, const dns_name_t *name) {
  for (const auto &n : names) {
    if (dns_name_equal(n->name(), name)) return true;
  }
  return false;
}

// Strong references of a view in service are counted per thread: every
// request takes one and gives it back, and one shared word would be passed
// between the workers' caches twice a request.  A view is in service while
// it is on a view list (whose reference keeps the total above zero); the
// shards are folded into `references` when it leaves the list, and from
// then on every reference goes through that word, so the last one is seen.
//
// A shard counts in steps of two; an odd value marks it closed.  An
// attach or detach that finds its shard closed (its add came after the
// fold) goes to `references` instead.
constexpr unsigned int REFSHARDS = 16;
// Adding 2 or -2 leaves the low bit alone, so a closed shard stays closed whatever late adds reach
// it; only the store in shards_open clears the bit.
constexpr std::int64_t CLOSED = 1;
// Held in `references` while the shards are folded, so that detaches sent
// there by closed shards cannot bring it to zero before the counts of the
// other shards have arrived.
constexpr std::int64_t FOLDING = std::int64_t(1) << 48;

// The alignment gives each shard its own 64-byte block, so threads on different shards do not
// write to the same one. Shards start closed, so a view that is on no list yet counts in
// `references` alone.
struct alignas(64) RefShard {
  std::atomic<std::int64_t> n{CLOSED};
};

// Threads get shard numbers in the order of their first call, and a thread keeps its number for
// every view. With 16 shards the 17th thread shares shard 0 with the first; that costs speed but
// not correctness, since the adds are atomic.
unsigned int thread_refshard() {
  static std::atomic<unsigned int> next{0};
  thread_local unsigned int shard = next.fetch_add(1, std::memory_order_relaxed) % REFSHARDS;
  return shard;
}

}  // namespace

// The private half of a view, with two levels of lifetime. When the strong count (`references`
// plus half of each open shard) runs out, view_shutdown releases what the view holds; when
// `weakrefs` runs out, the memory itself is freed.
struct dns_viewimpl {
  std::atomic<std::int64_t> references{1};  // strong, besides the shards
  RefShard shards[REFSHARDS];
  // A view with one dns_view_weakattach outstanding stands at 2 here while it has strong
  // references, and at 1 after view_shutdown. The struct therefore stays readable for the weak
  // holder, though its contents are gone.
  std::atomic<unsigned int> weakrefs{1};    // one held for all strong ones
  // Set by a flushing detach and not cleared again. It is read only when the last strong reference
  // goes, so one dns_view_flushanddetach among many plain detaches is enough.
  std::atomic<bool> flush{false};
  bool cacheshared = false;
  // Comes from dns_view_createresolver, or from the cache if nothing was set before;
  // dns_view_asyncload cannot run without it.
  kel_taskmgr_t *taskmgr = nullptr;  // for background loads (not owned)
  dns_view_resolverargs_t resolverargs;
  std::vector<std::unique_ptr<OwnedName>> delonly;
  std::vector<std::unique_ptr<OwnedName>> delonly_exclude;
  bool rootdelonly = false;
  std::string newzonefile;  // empty: no new zones
  void *newzonectx = nullptr;
  dns_view_newzonedestroy_t newzonedestroy = nullptr;
  // Storage behind the view's public `dlv` pointer, which is either null or points here.
  dns_fixedname_t dlv;
};

static bool valid(const dns_view_t *v) {
  return v != nullptr && v->magic == DNS_VIEW_MAGIC && v->impl != nullptr;
}

// Adds `delta` (1 or -1) to the strong count through the calling thread's
// shard while the view is in service; false when the shard is closed.
static bool shard_add(dns_viewimpl *impl, std::int64_t delta) {
  RefShard &s = impl->shards[thread_refshard()];
  // fetch_add returns the value before the add, so its low bit tells whether the shard was already
  // closed. In that case the amount just added counts for nothing, and the caller must make the
  // same change on `references`.
  return (s.n.fetch_add(2 * delta, std::memory_order_acq_rel) & CLOSED) == 0;
}

static void shards_open(dns_viewimpl *impl) {
  // The plain store throws away whatever a shard holds. That is right only for closed shards,
  // whose counts have been folded and whose late adds were repeated on `references`.
  for (RefShard &s : impl->shards) s.n.store(0, std::memory_order_release);
}

// Moves the shards' counts into `references`; the caller holds a strong
// reference (the list's), so the view stays.
static void shards_close(dns_viewimpl *impl) {
  // Must come before the first shard is closed, because from that moment detaches begin to arrive
  // at `references`.
  impl->references.fetch_add(FOLDING, std::memory_order_relaxed);
  std::int64_t sum = 0;
  for (RefShard &s : impl->shards) {
    // Reading the count and closing the shard is one atomic step, so a concurrent add either is
    // part of n or sees the odd value and goes to `references`; none is lost or counted twice.
    std::int64_t n = s.n.exchange(CLOSED, std::memory_order_acq_rel);
    // A shard that is closed already means the view was not in service, as when it is unlinked
    // twice.
    INSIST((n & CLOSED) == 0);
    // One shard may be negative, when references are taken on one thread and given back on
    // another; only the sum has a meaning. n is even here, so the division is exact for negative
    // values too.
    sum += n / 2;
  }
  // Adds the sum and takes FOLDING out in one step. With `references` at 1 and two shards at 6 and
  // -2, the sum is 3 - 1 = 2 and the word ends at 3.
  std::int64_t before = impl->references.fetch_add(sum - FOLDING, std::memory_order_acq_rel);
  // The caller's own reference is still counted, so the total is at least 1 and the view is never
  // shut down from here.
  INSIST(before + sum - FOLDING > 0);
}

// --- view lists ----------------------------------------------------------

void dns_viewlist_append(dns_viewlist_t *list, dns_view_t *view) {
  REQUIRE(list != nullptr && valid(view));
  // A view has one pair of links and so fits on one list at a time. The comparison with head
  // catches a view that is alone on this list, whose links are both null.
  REQUIRE(view->link_prev == nullptr && view->link_next == nullptr && list->head != view);
  // No reference is taken for the list: the caller's own passes to it and must not be given back
  // while the view is linked. Without it the shards could drop to a total of zero with nobody
  // noticing, since shard counts are not tested for the last reference.
  shards_open(view->impl);
  view->link_prev = list->tail;
  view->link_next = nullptr;
  if (list->tail != nullptr) {
    list->tail->link_next = view;
  } else {
    list->head = view;
  }
  list->tail = view;
}

// The reference that stood for the list is not released here; the caller holds it again and has to
// detach it afterwards.
void dns_viewlist_unlink(dns_viewlist_t *list, dns_view_t *view) {
  REQUIRE(list != nullptr && valid(view));
  if (view->link_prev != nullptr) {
    view->link_prev->link_next = view->link_next;
  } else {
    // A view without a predecessor must be the head; this fails for a view that is on no list or
    // is the first of another one.
    INSIST(list->head == view);
    list->head = view->link_next;
  }
  if (view->link_next != nullptr) {
    view->link_next->link_prev = view->link_prev;
  } else {
    INSIST(list->tail == view);
    list->tail = view->link_prev;
  }
  view->link_prev = view->link_next = nullptr;
  // From here on detaches go through `references`, so the caller's following detach can be the one
  // that shuts the view down.
  shards_close(view->impl);
}

// Only the two ends change hands. The views keep their links, open shards and list references, so
// replacing a whole configuration costs the same for any number of views. Nothing here locks the
// lists; callers have to keep other users out.
void dns_viewlist_swap(dns_viewlist_t *a, dns_viewlist_t *b) {
  REQUIRE(a != nullptr && b != nullptr);
  std::swap(a->head, b->head);
  std::swap(a->tail, b->tail);
}

kel_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name,
                               dns_rdataclass_t rdclass, dns_view_t **viewp) {
  REQUIRE(list != nullptr && name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  for (dns_view_t *v = list->head; v != nullptr; v = v->link_next) {
    if (v->rdclass == rdclass && std::strcmp(v->name, name) == 0) {
      // The caller gets a strong reference of its own and must detach it; on KEL_R_NOTFOUND *viewp
      // stays null.
      dns_view_attach(v, viewp);
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

kel_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name,
                                   bool allclasses, dns_rdataclass_t rdclass,
                                   dns_zone_t **zonep) {
  REQUIRE(list != nullptr && name != nullptr);
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  // Holds the reference to the first match while the remaining views are searched, since a second
  // match makes the answer ambiguous. Each way out below either hands it over or detaches it.
  dns_zone_t *found = nullptr;
  for (dns_view_t *v = list->head; v != nullptr; v = v->link_next) {
    if (!allclasses && v->rdclass != rdclass) continue;
    if (v->zonetable == nullptr) continue;
    dns_zone_t *z = nullptr;
    kel_result_t r = dns_zt_find(v->zonetable, name, 0, nullptr, &z);
    if (r == DNS_R_PARTIALMATCH) {
      dns_zone_detach(&z);
      continue;
    }
    if (r == KEL_R_NOTFOUND) continue;
    if (r != KEL_R_SUCCESS) {
      if (found != nullptr) dns_zone_detach(&found);
      return r;
    }
    if (found != nullptr) {
      // The same name in two views: which one is meant is unknown.
      dns_zone_detach(&z);
      dns_zone_detach(&found);
      return KEL_R_EXISTS;
    }
    found = z;
  }
  if (found == nullptr) return KEL_R_NOTFOUND;
  *zonep = found;
  return KEL_R_SUCCESS;
}

// --- life cycle ----------------------------------------------------------

kel_result_t dns_view_create(kel_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                             dns_view_t **viewp) {
  REQUIRE(mctx != nullptr && name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  dns_zt_t *zt = nullptr;
  // The parts that can fail are made before the view itself, so an error has only these to undo,
  // in reverse order, and no half-built view ever exists.
  kel_result_t r = dns_zt_create(mctx, rdclass, &zt);
  if (r != KEL_R_SUCCESS) return r;
  dns_tsig_keyring_t *ring = nullptr;
  r = dns_tsigkeyring_create(mctx, &ring);
  if (r != KEL_R_SUCCESS) {
    dns_zt_detach(&zt);
    return r;
  }
  dns_fwdtable_t *fwdtable = nullptr;
  r = dns_fwdtable_create(mctx, &fwdtable);
  if (r != KEL_R_SUCCESS) {
    dns_tsigkeyring_detach(&ring);
    dns_zt_detach(&zt);
    return r;
  }
  auto *v = new dns_view;
  // Starts with one strong reference, which belongs to the caller, and the one weak reference that
  // all strong ones share.
  v->impl = new dns_viewimpl;
  v->fwdtable = fwdtable;
  dns_fixedname_init(&v->impl->dlv);
  // The view keeps its own reference to the memory context until its last weak reference goes.
  kel_mem_attach(mctx, &v->mctx);
  v->rdclass = rdclass;
  std::size_t len = std::strlen(name);
  v->name = new char[len + 1];
  std::memcpy(v->name, name, len + 1);
  v->zonetable = zt;
  v->dynamickeys = ring;
  *viewp = v;
  return KEL_R_SUCCESS;
}

void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE(valid(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough for taking a reference: the caller already has one that keeps the
  // struct in place.
  source->impl->weakrefs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_view_weakdetach(dns_view_t **targetp) {
  REQUIRE(targetp != nullptr && valid(*targetp));
  dns_view_t *v = *targetp;
  *targetp = nullptr;
  // fetch_sub returns the old value, so 1 means this was the last weak reference. It cannot be
  // reached while strong references remain, because they hold one together.
  if (v->impl->weakrefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete v->impl;
  v->impl = nullptr;
  delete[] v->name;
  v->magic = 0;
  // Copied out first, because v is already deleted when the context is detached.
  kel_mem_t *mctx = v->mctx;
  delete v;
  kel_mem_detach(&mctx);
}

// The caller must already hold a strong reference, or know that the list's one stays. A weak
// reference is not enough: view_shutdown may have run, and attaching does not bring the contents
// back.
void dns_view_attach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE(valid(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  if (!shard_add(source->impl, 1)) source->impl->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

template <typename T, typename F>
static void release(T *&slot, F detach) {
  // Detaches through the slot's address and leaves the slot null whatever the detach function does
  // with it. Empty slots are skipped, so fields that were never set need no test by the caller.
  if (slot != nullptr) detach(&slot);
  slot = nullptr;
}

// The last strong reference went: let go of everything the view holds.
static void view_shutdown(dns_view_t *v) {
  dns_viewimpl *impl = v->impl;
  // First, so that no fetch reads what is released below.
  if (v->resolver != nullptr) dns_resolver_shutdown(v->resolver);
  if (v->zonetable != nullptr) {
    // Whether changed zones are flushed depends on all the detaches so far, not just on the last
    // one.
    if (impl->flush.load()) {
      dns_zt_flushanddetach(&v->zonetable);
    } else {
      dns_zt_detach(&v->zonetable);
    }
  }
  release(v->redirect, dns_zone_detach);
  release(v->managed_keys, dns_zone_detach);
  // Dumped only on a flushing shutdown, and only when the view has the cache to itself; a shared
  // cache is still in use by others. This has to happen before the cache is released below.
  if (v->cache != nullptr && impl->flush.load() && !impl->cacheshared) {
    (void)dns_cache_dump(v->cache);
  }
  release(v->cachedb, dns_db_detach);
  release(v->cache, dns_cache_detach);
  release(v->hints, dns_db_detach);
  release(v->acache, dns_acache_detach);
  release(v->statickeys, dns_tsigkeyring_detach);
  release(v->dynamickeys, dns_tsigkeyring_detach);
  release(v->peers, dns_peerlist_detach);
  release(v->order, dns_order_detach);
  release(v->resstats, kel_stats_detach);
  release(v->resquerystats, dns_stats_detach);
  // Every ACL slot of the view has to be listed here to be released; a new ACL field needs an
  // entry too.
  dns_acl_t **acls[] = {&v->queryacl,       &v->queryonacl,     &v->matchclients,
                        &v->matchdestinations, &v->cacheacl,    &v->cacheonacl,
                        &v->recursionacl,   &v->recursiononacl, &v->denyansweracl,
                        &v->notifyacl,      &v->transferacl,    &v->updateacl,
                        &v->upfwdacl,       &v->v4_aaaa_acl,    &v->sortlist};
  for (dns_acl_t **a : acls) release(*a, dns_acl_detach);
  release(v->answeracl_exclude, dns_rbt_destroy);
  release(v->denyanswernames, dns_rbt_destroy);
  release(v->answernames_exclude, dns_rbt_destroy);
  dns_aclenv_destroy(&v->aclenv);
  // The resolver was only shut down at the top; the reference itself is given up here, followed by
  // the separate one to its address database.
  if (v->resolver != nullptr) dns_resolver_detach(&v->resolver);
  if (v->adb != nullptr) dns_adb_detach(&v->adb);
  if (v->requestmgr != nullptr && dns_requestmgr_detach != nullptr) {
    dns_requestmgr_detach(&v->requestmgr);
  }
  release(v->secroots_priv, dns_keytable_detach);
  release(v->fwdtable, dns_fwdtable_destroy);
  if (v->dlzdatabase != nullptr && dns_dlzdestroy != nullptr) dns_dlzdestroy(&v->dlzdatabase);
  if (v->rpzs != nullptr) dns_rpz_detach_rpzs(&v->rpzs);
  dns_rrl_view_destroy(v);
  if (v->dns64 != nullptr) {
    dns_dns64_t *d = v->dns64;
    v->dns64 = nullptr;
    while (d != nullptr) {
      // The successor is read before the entry is destroyed, as the link goes with it.
      dns_dns64_t *next = dns_dns64_next(d);
      dns_dns64_destroy(&d);
      d = next;
    }
  }
  if (impl->newzonectx != nullptr && impl->newzonedestroy != nullptr) {
    impl->newzonedestroy(&impl->newzonectx);
  }
  impl->newzonectx = nullptr;
}

// Gives back one strong reference. While the view is in service this ends at the shard; otherwise
// it goes through `references`, and whoever brings that to zero tears the view down on its own
// thread.
static void view_detach(dns_view_t **viewp, bool flush) {
  REQUIRE(viewp != nullptr && valid(*viewp));
  dns_view_t *v = *viewp;
  *viewp = nullptr;
  // Set before the count drops: afterwards another thread may become the last one and read the
  // flag.
  if (flush) v->impl->flush.store(true);
  // After a successful shard add the view may disappear at any moment, so v must not be touched
  // again.
  if (shard_add(v->impl, -1)) return;
  if (v->impl->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  view_shutdown(v);
  // Gives up the weak reference shared by the strong ones, which frees the struct unless weak
  // holders remain.
  dns_view_weakdetach(&v);
}

void dns_view_detach(dns_view_t **viewp) { view_detach(viewp, false); }
void dns_view_flushanddetach(dns_view_t **viewp) { view_detach(viewp, true); }

void dns_view_freeze(dns_view_t *view) {
  REQUIRE(valid(view));
  view->frozen = true;
}

void dns_view_thaw(dns_view_t *view) {
  REQUIRE(valid(view));
  view->frozen = false;
}

// --- zones ---------------------------------------------------------------

kel_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone) {
  REQUIRE(valid(view) && !view->frozen);
  REQUIRE(view->zonetable != nullptr);
  return dns_zt_mount(view->zonetable, zone);
}

kel_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep) {
  REQUIRE(valid(view));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  if (view->zonetable == nullptr) return KEL_R_NOTFOUND;
  dns_zone_t *z = nullptr;
  kel_result_t r = dns_zt_find(view->zonetable, name, 0, nullptr, &z);
  // An enclosing zone is no answer to an exact search; its reference is dropped and the caller
  // sees KEL_R_NOTFOUND.
  if (r == DNS_R_PARTIALMATCH) {
    dns_zone_detach(&z);
    return KEL_R_NOTFOUND;
  }
  if (r == KEL_R_SUCCESS) *zonep = z;
  return r;
}

kel_result_t dns_view_load(dns_view_t *view, bool stop) {
  REQUIRE(valid(view) && view->zonetable != nullptr);
  return dns_zt_load(view->zonetable, stop);
}

kel_result_t dns_view_loadnew(dns_view_t *view, bool stop) {
  REQUIRE(valid(view) && view->zonetable != nullptr);
  return dns_zt_loadnew(view->zonetable, stop);
}

namespace {
struct ViewLoad {
  dns_view_t *view = nullptr;  // strong, for the duration of the load
  dns_view_loadedcb_t cb = nullptr;
  void *arg = nullptr;
};

// Runs when the zone table has finished loading. The callback's data is copied out first because
// the record is deleted before the call, and the view reference is dropped first too, so the
// callback must not count on this load to keep the view alive.
kel_result_t view_loaded(void *arg) {
  auto *vl = static_cast<ViewLoad *>(arg);
  dns_view_loadedcb_t cb = vl->cb;
  void *cbarg = vl->arg;
  dns_view_detach(&vl->view);
  delete vl;
  return cb(cbarg);
}
}  // namespace

kel_result_t dns_view_asyncload(dns_view_t *view, dns_view_loadedcb_t cb, void *arg) {
  REQUIRE(valid(view) && cb != nullptr);
  REQUIRE(view->zonetable != nullptr);
  kel_taskmgr_t *taskmgr = view->impl->taskmgr;
  // There is no task manager until a resolver or a cache has been set up; nothing is loaded then
  // and the callback is not called.
  if (taskmgr == nullptr) return KEL_R_NOTFOUND;
  kel_task_t *task = nullptr;
  kel_result_t r = kel_task_create(taskmgr, 0, &task);
  if (r != KEL_R_SUCCESS) return r;
  kel_task_setname(task, "viewload", view);
  auto *vl = new ViewLoad;
  dns_view_attach(view, &vl->view);
  vl->cb = cb;
  vl->arg = arg;
  r = dns_zt_asyncload(view->zonetable, task, view_loaded, vl);
  // view_loaded would have released the view and the record; when the load cannot be started that
  // is done here, and the caller learns of it from the result alone.
  if (r != KEL_R_SUCCESS) {
    dns_view_detach(&vl->view);
    delete vl;
  }
  kel_task_detach(&task);
  return r;
}

kel_result_t dns_view_freezezones(dns_view_t *view, bool freeze) {
  REQUIRE(valid(view) && view->zonetable != nullptr);
  return dns_zt_freezezones(view->zonetable, freeze);
}

static kel_result_t dialup_one(dns_zone_t *zone, void *) {
  dns_ztimpl_dialup(zone);
  // Success for each zone, so the walk goes on to the next one.
  return KEL_R_SUCCESS;
}

void dns_view_dialup(dns_view_t *view) {
  REQUIRE(valid(view) && view->zonetable != nullptr);
  (void)dns_zt_apply(view->zonetable, false, dialup_one, nullptr);
}

// --- cache ---------------------------------------------------------------

void dns_view_setcache(dns_view_t *view, dns_cache_t *cache) {
  dns_view_setcache2(view, cache, false);
}

// Replaces the cache and the database taken from it as a pair. The old references go before the
// new ones are taken, so the caller must hold its own reference to `cache`, which matters when it
// is the one already set.
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared) {
  REQUIRE(valid(view) && cache != nullptr);
  release(view->cachedb, dns_db_detach);
  release(view->cache, dns_cache_detach);
  dns_cache_attach(cache, &view->cache);
  dns_cache_attachdb(cache, &view->cachedb);
  view->impl->cacheshared = shared;
  // Only fills a gap: a manager given by dns_view_createresolver is kept.
  if (view->impl->taskmgr == nullptr) view->impl->taskmgr = dns_cache_gettaskmgr(cache);
}

bool dns_view_iscacheshared(dns_view_t *view) {
  REQUIRE(valid(view));
  return view->impl->cacheshared;
}

kel_result_t dns_view_flushcache(dns_view_t *view) { return dns_view_flushcache2(view, false); }

// With `fixuponly` the cache itself is left alone and only the view's own state is renewed. This
// suits a cache shared by several views: one view flushes it and the others just follow.
kel_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly) {
  REQUIRE(valid(view));
  if (view->cache == nullptr) return KEL_R_SUCCESS;
  if (!fixuponly) {
    kel_result_t r = dns_cache_flush(view->cache);
    if (r != KEL_R_SUCCESS) return r;
  }
  // The view's database reference may be to the one used before the flush, so it is fetched again
  // from the cache.
  release(view->cachedb, dns_db_detach);
  dns_cache_attachdb(view->cache, &view->cachedb);
  if (view->acache != nullptr) dns_acache_flush(view->acache);
  if (view->resolver != nullptr) dns_resolver_flushbadcache(view->resolver, nullptr, false);
  return KEL_R_SUCCESS;
}

kel_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree) {
  REQUIRE(valid(view) && name != nullptr);
  if (view->cache == nullptr) return KEL_R_SUCCESS;
  // The additional cache is emptied as a whole even for one name, while the resolver's bad cache
  // and the cache proper are limited to `name`, or the tree below it.
  if (view->acache != nullptr) dns_acache_flush(view->acache);
  if (view->resolver != nullptr) dns_resolver_flushbadcache(view->resolver, name, tree);
  return dns_cache_flushnode(view->cache, name, tree);
}

kel_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name) {
  return dns_view_flushnode(view, name, false);
}

// --- resolver and settings -------------------------------------------------

kel_result_t dns_view_createresolver(dns_view_t *view, kel_taskmgr_t *taskmgr,
                                     unsigned int ntasks, unsigned int ndisp,
                                     kel_socketmgr_t *socketmgr, kel_timermgr_t *timermgr,
                                     unsigned int options, dns_dispatchmgr_t *dispatchmgr,
                                     dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6) {
  REQUIRE(valid(view) && !view->frozen);
  REQUIRE(taskmgr != nullptr && ntasks > 0);
  // Allowed once per view. `created` is set only after success, so a failed call leaves the way
  // open for another.
  REQUIRE(!view->impl->resolverargs.created);
  dns_view_resolverargs_t &a = view->impl->resolverargs;
  // Without a dispatch no query could leave: the view keeps the
  // arguments (and the task manager its loads use) but resolves nothing.
  if (dispatchv4 != nullptr || dispatchv6 != nullptr) {
    kel_result_t result =
        dns_resolver_create(view, taskmgr, ntasks, ndisp, socketmgr, timermgr, options,
                            dispatchmgr, dispatchv4, dispatchv6, &view->resolver);
    if (result != KEL_R_SUCCESS) return result;
    // The view takes its own reference to the resolver's address database and releases it
    // separately at shutdown.
    dns_adb_attach(dns_resolver_getadb(view->resolver), &view->adb);
  }
  a.created = true;
  a.taskmgr = taskmgr;
  a.ntasks = ntasks;
  a.ndisp = ndisp;
  a.socketmgr = socketmgr;
  a.timermgr = timermgr;
  a.options = options;
  a.dispatchmgr = dispatchmgr;
  a.dispatchv4 = dispatchv4;
  a.dispatchv6 = dispatchv6;
  // Overrides a manager that dns_view_setcache2 took from the cache.
  view->impl->taskmgr = taskmgr;
  return KEL_R_SUCCESS;
}

const dns_view_resolverargs_t *dns_view_resolverargs(dns_view_t *view) {
  REQUIRE(valid(view));
  return &view->impl->resolverargs;
}

void dns_view_setresstats(dns_view_t *view, kel_stats_t *stats) {
  REQUIRE(valid(view) && stats != nullptr);
  release(view->resstats, kel_stats_detach);
  kel_stats_attach(stats, &view->resstats);
}

void dns_view_getresstats(dns_view_t *view, kel_stats_t **statsp) {
  REQUIRE(valid(view) && statsp != nullptr && *statsp == nullptr);
  // Without statistics *statsp stays null, so callers have to test it.
  if (view->resstats != nullptr) kel_stats_attach(view->resstats, statsp);
}

void dns_view_setresquerystats(dns_view_t *view, dns_stats_t *stats) {
  REQUIRE(valid(view) && stats != nullptr);
  release(view->resquerystats, dns_stats_detach);
  dns_stats_attach(stats, &view->resquerystats);
}

void dns_view_getresquerystats(dns_view_t *view, dns_stats_t **statsp) {
  REQUIRE(valid(view) && statsp != nullptr && *statsp == nullptr);
  if (view->resquerystats != nullptr) dns_stats_attach(view->resquerystats, statsp);
}

void dns_view_sethints(dns_view_t *view, dns_db_t *hints) {
  REQUIRE(valid(view) && !view->frozen && hints != nullptr);
  release(view->hints, dns_db_detach);
  dns_db_attach(hints, &view->hints);
}

void dns_view_setdstport(dns_view_t *view, in_port_t port) {
  REQUIRE(valid(view));
  view->dstport = port;
}

void dns_view_setdlv(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(valid(view));
  if (name == nullptr) {
    // Clearing the pointer turns the setting off; the storage in impl keeps its old bytes, which
    // nobody reaches.
    view->dlv = nullptr;
    return;
  }
  dns_fixedname_init(&view->impl->dlv);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&view->impl->dlv), nullptr) ==
                KEL_R_SUCCESS);
  view->dlv = dns_fixedname_name(&view->impl->dlv);
}

// --- keys ----------------------------------------------------------------

void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring) {
  REQUIRE(valid(view) && ring != nullptr);
  release(view->statickeys, dns_tsigkeyring_detach);
  dns_tsigkeyring_attach(ring, &view->statickeys);
}

void dns_view_setdynamickeyring(dns_view_t *view, dns_tsig_keyring_t *ring) {
  REQUIRE(valid(view) && ring != nullptr);
  release(view->dynamickeys, dns_tsigkeyring_detach);
  dns_tsigkeyring_attach(ring, &view->dynamickeys);
}

void dns_view_getdynamickeyring(dns_view_t *view, dns_tsig_keyring_t **ringp) {
  REQUIRE(valid(view) && ringp != nullptr && *ringp == nullptr);
  if (view->dynamickeys != nullptr) dns_tsigkeyring_attach(view->dynamickeys, ringp);
}

void dns_view_restorekeyring(dns_view_t *view) { REQUIRE(valid(view)); }

kel_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                              dns_tsigkey_t **keyp) {
  REQUIRE(valid(view) && keyname != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  kel_result_t r = KEL_R_NOTFOUND;
  if (view->statickeys != nullptr) {
    r = dns_tsigkeyring_find(view->statickeys, keyname, nullptr, keyp);
  }
  // The dynamic ring is asked only if the static one is missing or does not know the key, so a
  // configured key wins over a dynamic one of the same name. Any other error from the static ring
  // ends the search.
  if (r == KEL_R_NOTFOUND && view->dynamickeys != nullptr) {
    r = dns_tsigkeyring_find(view->dynamickeys, keyname, nullptr, keyp);
  }
  return r;
}

kel_result_t dns_view_initsecroots(dns_view_t *view, kel_mem_t *mctx) {
  REQUIRE(valid(view) && mctx != nullptr);
  dns_keytable_t *kt = nullptr;
  // The new table is made before the old one is released, so a failure leaves the existing roots
  // in place.
  kel_result_t r = dns_keytable_create(mctx, &kt);
  if (r != KEL_R_SUCCESS) return r;
  release(view->secroots_priv, dns_keytable_detach);
  view->secroots_priv = kt;
  return KEL_R_SUCCESS;
}

kel_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp) {
  REQUIRE(valid(view) && ktp != nullptr && *ktp == nullptr);
  if (view->secroots_priv == nullptr) return KEL_R_NOTFOUND;
  dns_keytable_attach(view->secroots_priv, ktp);
  return KEL_R_SUCCESS;
}

// --- delegation-only -------------------------------------------------------

kel_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(valid(view) && name != nullptr);
  // A name already listed is not added again, and the call still succeeds.
  if (!in(view->impl->delonly, name)) {
    view->impl->delonly.push_back(std::make_unique<OwnedName>(name));
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(valid(view) && name != nullptr);
  if (!in(view->impl->delonly_exclude, name)) {
    view->impl->delonly_exclude.push_back(std::make_unique<OwnedName>(name));
  }
  return KEL_R_SUCCESS;
}

void dns_view_setrootdelonly(dns_view_t *view, bool value) {
  REQUIRE(valid(view));
  view->impl->rootdelonly = value;
}

bool dns_view_getrootdelonly(dns_view_t *view) {
  REQUIRE(valid(view));
  return view->impl->rootdelonly;
}

bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE(valid(view) && name != nullptr);
  // Names listed outright win over the exclusions, which apply only to the root rule below.
  if (in(view->impl->delonly, name)) return true;
  // Root delegation-only covers the top-level names (two labels with
  // the root label).
  if (view->impl->rootdelonly && dns_name_countlabels(name) == 2) {
    return !in(view->impl->delonly_exclude, name);
  }
  return false;
}

// --- zones added at run time ----------------------------------------------

// The view name with every byte that is unsafe in a file name (and '%')
// written as %XX, so distinct names give distinct files.
static std::string filesafe(const char *name) {
  std::string out;
  for (const char *p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A dot is kept except at the start, so no name can turn into a hidden file, "." or "..". For
    // example "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex".
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && p != name);
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for '%', two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void dns_view_setnewzones(dns_view_t *view, bool allow, void *ctx,
                          dns_view_newzonedestroy_t destructor) {
  REQUIRE(valid(view));
  REQUIRE(ctx == nullptr || destructor != nullptr);
  dns_viewimpl *impl = view->impl;
  // The old context is destroyed when it is replaced or cleared, but not when the same pointer is
  // passed again, since it then stays in use.
  if (impl->newzonectx != nullptr && impl->newzonectx != ctx && impl->newzonedestroy != nullptr) {
    impl->newzonedestroy(&impl->newzonectx);
  }
  impl->newzonectx = ctx;
  impl->newzonedestroy = destructor;
  // A view named "internal" gets "internal.newzones". An empty string stands for "not allowed",
  // which dns_view_getnewzonefile reports as null.
  impl->newzonefile = allow ? filesafe(view->name) + ".newzones" : std::string();
}

const char *dns_view_getnewzonefile(dns_view_t *view) {
  REQUIRE(valid(view));
  // The pointer leads into the view's own string and holds only until the next
  // dns_view_setnewzones or the end of the view.
  return view->impl->newzonefile.empty() ? nullptr : view->impl->newzonefile.c_str();
}

void *dns_view_getnewzonectx(dns_view_t *view) {
  REQUIRE(valid(view));
  return view->impl->newzonectx;
}
