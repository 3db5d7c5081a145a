// The view's answer to one name and type, with aliases followed: what a
// stub resolver would get from this server, without a message in between.
#include <dns/lookup.h>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

namespace {

// Longer alias chains than this are loops or abuse; the resolver stops
// at 16 aliases within one reply, this bounds the whole chain.
constexpr unsigned int kMaxSteps = 32;

constexpr kel_eventtype_t kLookupStart = KEL_EVENTTYPE(4, 0x22);

}  // namespace

// State of one lookup. The name and the answer fields are reused from step to step, so an answer
// must be released before the next search. After success the done event points into this struct,
// which therefore has to outlive the reader's use of the event.
struct dns_lookup {
  kel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;
  kel_task_t *task = nullptr;
  dns_rdatatype_t type = 0;
  unsigned int options = 0;
  unsigned int steps = 0;
  bool canceled = false;
  dns_fixedname_t name;       // the name asked at this step
  dns_fixedname_t foundname;  // what the database found
  dns_rdataset_t rdataset;
  dns_rdataset_t sigrdataset;
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_fetch_t *fetch = nullptr;
  dns_lookupevent_t *event = nullptr;  // allocated at create, sent once
};

namespace {

// The node goes before the database because detaching it needs l->db. Each part is tested first,
// so a lookup that holds nothing, or only some of it, can be passed as well.
void release_answer(dns_lookup_t *l) {
  if (dns_rdataset_isassociated(&l->rdataset)) dns_rdataset_disassociate(&l->rdataset);
  if (dns_rdataset_isassociated(&l->sigrdataset)) dns_rdataset_disassociate(&l->sigrdataset);
  if (l->node != nullptr) dns_db_detachnode(l->db, &l->node);
  if (l->db != nullptr) dns_db_detach(&l->db);
}

// Ends the lookup by sending its one done event. On success the references stay with the lookup
// and the event borrows them until dns_lookup_destroy; on failure they are released at once.
// Clearing l->event is what lets dns_lookup_destroy pass its check.
void finish(dns_lookup_t *l, kel_result_t result) {
  dns_lookupevent_t *ev = l->event;
  l->event = nullptr;
  ev->result = result;
  ev->name = dns_fixedname_name(&l->name);
  if (result == KEL_R_SUCCESS) {
    ev->rdataset = dns_rdataset_isassociated(&l->rdataset) ? &l->rdataset : nullptr;
    ev->sigrdataset = dns_rdataset_isassociated(&l->sigrdataset) ? &l->sigrdataset : nullptr;
    ev->db = l->db;
    ev->node = l->node;
  } else {
    release_answer(l);
  }
  // Nothing touches l after this send, since the receiver may destroy the lookup.
  kel_event_t *e = ev;
  kel_task_send(l->task, &e);
}

void record_alias(dns_lookup_t *l) {
  dns_lookupevent_t *ev = l->event;
  // Past the limit aliases are still followed, but no longer listed in the event.
  if (ev->naliases >= DNS_LOOKUP_MAXALIASES) return;
  dns_name_t *slot = dns_fixedname_initname(&ev->aliases[ev->naliases]);
  if (dns_name_copy(dns_fixedname_name(&l->name), slot, nullptr) == KEL_R_SUCCESS)
    ++ev->naliases;
}

// The next name of the chain from the CNAME or DNAME rrset held; false
// when the record cannot be read or the new name would be too long.
bool follow(dns_lookup_t *l, kel_result_t kind) {
  dns_name_t *name = dns_fixedname_name(&l->name);
  if (!dns_rdataset_isassociated(&l->rdataset)) return false;
  // The target is built apart from l->name, because that name is still needed as input for a DNAME
  // and as the entry that record_alias stores.
  dns_fixedname_t next;
  dns_name_t *nextname = dns_fixedname_initname(&next);
  if (!dns_lookup_aliastarget(name, dns_fixedname_name(&l->foundname), &l->rdataset,
                              kind == DNS_R_DNAME, nextname))
    return false;
  record_alias(l);
  // By now nextname holds the target, so the rrset it came from can go; find_in attaches l->db
  // anew at the next step.
  release_answer(l);
  return dns_name_copy(nextname, name, nullptr) == KEL_R_SUCCESS;
}

// Success, an alias to follow, a denial, or KEL_R_NOTFOUND: not here.
kel_result_t find_in(dns_lookup_t *l, dns_db_t *db, bool cache) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // RRSIG is searched as ANY, and an ANY search passes no rdatasets: the answer is then the node
  // alone, and finish reports null rdatasets with it.
  dns_rdatatype_t type = l->type == dns_rdatatype_rrsig ? dns_rdatatype_any : l->type;
  dns_name_t *found = dns_fixedname_initname(&l->foundname);
  dns_db_attach(db, &l->db);
  kel_result_t result =
      dns_db_find(l->db, dns_fixedname_name(&l->name), nullptr, type, 0, now, &l->node, found,
                  type == dns_rdatatype_any ? nullptr : &l->rdataset,
                  type == dns_rdatatype_any ? nullptr : &l->sigrdataset);
  switch (result) {
    case KEL_R_SUCCESS:
      return KEL_R_SUCCESS;
    case DNS_R_CNAME:
    case DNS_R_DNAME:
      return result;
    case DNS_R_NXDOMAIN:
    case DNS_R_NCACHENXDOMAIN:
      release_answer(l);
      return DNS_R_NXDOMAIN;
    case DNS_R_NXRRSET:
    case DNS_R_NCACHENXRRSET:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
      release_answer(l);
      return DNS_R_NXRRSET;
    // Other results count as nothing found here, so that step moves on from zone to cache and from
    // cache to the resolver.
    default:
      (void)cache;
      release_answer(l);
      return KEL_R_NOTFOUND;
  }
}

void fetch_done(kel_task_t *task, kel_event_t *event);

// One pass over zones, cache and resolver; loops over aliases found
// locally and returns when the lookup is done or waits for a fetch.
void step(dns_lookup_t *l) {
  while (true) {
    if (l->canceled) return finish(l, KEL_R_CANCELED);
    // Counted across fetches too, since fetch_done comes back through step: passes 1 to 32 run,
    // and the 33rd ends in SERVFAIL.
    if (++l->steps > kMaxSteps) return finish(l, DNS_R_SERVFAIL);
    const dns_name_t *name = dns_fixedname_name(&l->name);
    kel_result_t result = KEL_R_NOTFOUND;
    dns_zone_t *zone = nullptr;
    kel_result_t zr = l->view->zonetable != nullptr
                          ? dns_zt_find(l->view->zonetable, name, 0, nullptr, &zone)
                          : KEL_R_NOTFOUND;
    if (zr == KEL_R_SUCCESS || zr == DNS_R_PARTIALMATCH) {
      dns_db_t *zdb = nullptr;
      if (dns_zone_getdb(zone, &zdb) == KEL_R_SUCCESS) {
        result = find_in(l, zdb, false);
        dns_db_detach(&zdb);
      }
      dns_zone_detach(&zone);
    }
    if (result == KEL_R_NOTFOUND) {
      // Without recursion the cache is not consulted either: a name that the local zones do not
      // settle is refused.
      if ((l->options & DNS_LOOKUPOPT_NORECURSE) != 0 || !l->view->recursion)
        return finish(l, DNS_R_REFUSED);
      if (l->view->cachedb != nullptr) result = find_in(l, l->view->cachedb, true);
    }
    if (result == KEL_R_NOTFOUND) {
      if (l->view->resolver == nullptr) return finish(l, DNS_R_SERVFAIL);
      // The fetch reports to the same task with l as its argument and fills the lookup's own
      // rdatasets. This pass ends here; fetch_done finishes or calls step again.
      result = dns_resolver_createfetch2(l->view->resolver, name, l->type, nullptr, nullptr,
                                         nullptr, nullptr, 0, 0, l->task, fetch_done, l,
                                         &l->rdataset, &l->sigrdataset, &l->fetch);
      if (result != KEL_R_SUCCESS) return finish(l, result);
      return;
    }
    if (result == DNS_R_CNAME || result == DNS_R_DNAME) {
      // A question for CNAME is answered by the CNAME itself; a DNAME is still followed.
      if (l->type == dns_rdatatype_cname && result == DNS_R_CNAME) return finish(l, KEL_R_SUCCESS);
      if (!follow(l, result)) return finish(l, DNS_R_SERVFAIL);
      continue;
    }
    return finish(l, result);
  }
}

void fetch_done(kel_task_t *task, kel_event_t *event) {
  auto *fev = static_cast<dns_fetchevent_t *>(event);
  auto *l = static_cast<dns_lookup_t *>(event->ev_arg);
  REQUIRE(task == l->task && fev->fetch == l->fetch);
  kel_result_t result = fev->result;
  dns_name_t *found = dns_fixedname_initname(&l->foundname);
  if (fev->foundname != nullptr) (void)dns_name_copy(fev->foundname, found, nullptr);
  // The references move from the event to the lookup: with the event's pointers cleared,
  // release_answer is the one place that gives them up.
  l->db = fev->db;
  l->node = fev->node;
  fev->db = nullptr;
  fev->node = nullptr;
  kel_event_free(&event);
  dns_resolver_destroyfetch(&l->fetch);
  // Looked at only after the references are taken over and the fetch is destroyed, so that finish
  // can release them and dns_lookup_destroy finds no fetch.
  if (l->canceled) return finish(l, KEL_R_CANCELED);
  switch (result) {
    case KEL_R_SUCCESS:
      return finish(l, KEL_R_SUCCESS);
    case DNS_R_CNAME:
    case DNS_R_DNAME:
      if (l->type == dns_rdatatype_cname && result == DNS_R_CNAME) return finish(l, KEL_R_SUCCESS);
      if (!follow(l, result)) return finish(l, DNS_R_SERVFAIL);
      return step(l);
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NXDOMAIN:
      return finish(l, DNS_R_NXDOMAIN);
    case DNS_R_NCACHENXRRSET:
    case DNS_R_NXRRSET:
      return finish(l, DNS_R_NXRRSET);
    default:
      return finish(l, result);
  }
}

void start(kel_task_t *task, kel_event_t *event) {
  auto *l = static_cast<dns_lookup_t *>(event->ev_arg);
  REQUIRE(task == l->task);
  kel_event_free(&event);
  step(l);
}

}  // namespace

// Writes to target where an alias sends name, reading only the first record. For a DNAME the
// labels of name below owner are put in front of the record's target: with owner example.com and
// target example.net, a.b.example.com has 5 labels counting the root and owner 3, so the first 2
// are kept and the result is a.b.example.net.
bool dns_lookup_aliastarget(const dns_name_t *name, const dns_name_t *owner,
                            dns_rdataset_t *rdataset, bool dname, dns_name_t *target) {
  REQUIRE(name != nullptr && owner != nullptr && rdataset != nullptr && target != nullptr);
  if (dns_rdataset_first(rdataset) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdataset_current(rdataset, &rdata);
  bool ok = false;
  if (!dname) {
    dns_rdata_cname_t cname;
    if (dns_rdata_tostruct(&rdata, &cname, nullptr) == KEL_R_SUCCESS) {
      ok = dns_name_copy(&cname.cname, target, nullptr) == KEL_R_SUCCESS;
      dns_rdata_freestruct(&cname);
    }
    return ok;
  }
  dns_rdata_dname_t d;
  if (!dns_name_issubdomain(name, owner) ||
      dns_rdata_tostruct(&rdata, &d, nullptr) != KEL_R_SUCCESS)
    return false;
  dns_name_t prefix;
  dns_name_init(&prefix, nullptr);
  dns_name_getlabelsequence(name, 0, dns_name_countlabels(name) - dns_name_countlabels(owner),
                            &prefix);
  // Fails when the joined name exceeds the 255 bytes a DNS name may have; d is freed either way.
  ok = dns_name_concatenate(&prefix, &d.dname, target, nullptr) == KEL_R_SUCCESS;
  dns_rdata_freestruct(&d);
  return ok;
}

kel_result_t dns_lookup_create(kel_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                               dns_view_t *view, unsigned int options, kel_task_t *task,
                               kel_taskaction_t action, void *arg, dns_lookup_t **lookupp) {
  REQUIRE(mctx != nullptr && name != nullptr && view != nullptr && task != nullptr);
  REQUIRE(lookupp != nullptr && *lookupp == nullptr);
  // A relative name is turned down before anything is allocated, and *lookupp stays null.
  if (!dns_name_isabsolute(name)) return KEL_R_FAILURE;
  auto *l = new dns_lookup;
  kel_mem_attach(mctx, &l->mctx);
  dns_view_attach(view, &l->view);
  kel__task_attach(task, &l->task);
  l->type = type;
  l->options = options;
  dns_name_t *own = dns_fixedname_initname(&l->name);
  (void)dns_name_copy(name, own, nullptr);
  dns_fixedname_initname(&l->foundname);
  dns_rdataset_init(&l->rdataset);
  dns_rdataset_init(&l->sigrdataset);
  l->event = static_cast<dns_lookupevent_t *>(kel_event_allocate(
      mctx, l, DNS_EVENT_LOOKUPDONE, action, arg, sizeof(dns_lookupevent_t)));
  // The caller's pointer first: from another thread, the start event
  // (and a done event after it) may run before this returns.
  *lookupp = l;
  kel_event_t *go = kel_event_allocate(mctx, l, kLookupStart, start, l, sizeof(kel_event_t));
  kel_task_send(task, &go);
  return KEL_R_SUCCESS;
}

// Does not end the lookup by itself: the done event still comes, with KEL_R_CANCELED if step or
// fetch_done sees the flag before finishing.
void dns_lookup_cancel(dns_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  lookup->canceled = true;
  if (lookup->fetch != nullptr) dns_resolver_cancelfetch(lookup->fetch);
}

// Allowed only once the done event has been sent; the answer that event points to ends here.
void dns_lookup_destroy(dns_lookup_t **lookupp) {
  REQUIRE(lookupp != nullptr && *lookupp != nullptr);
  dns_lookup_t *l = *lookupp;
  *lookupp = nullptr;
  REQUIRE(l->event == nullptr && l->fetch == nullptr);
  release_answer(l);
  dns_view_detach(&l->view);
  kel__task_detach(&l->task);
  kel_mem_t *mctx = l->mctx;
  delete l;
  kel_mem_detach(&mctx);
}
