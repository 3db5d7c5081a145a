// Zone database walks: node iterators, rdataset iterators, dump sources.
#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "zoneimpl.h"

namespace kel_zdb {

namespace {

// --- node iterators ---------------------------------------------------

struct ZIter {
  // Must stay the first member: zit() casts the public iterator pointer straight to ZIter, which
  // holds only while both share one address.
  dns_dbiterator_t common;
  ZoneDB *db;
  unsigned int options;
  Tree *tree;
  // Null means the walk has no position. next, prev and current then return KEL_R_NOMORE until
  // first, last or seek finds a node.
  Node *cur;
  Cursor cursor;
  kel_result_t result;
  bool neworigin;
  dns_fixedname_t origin;  // parent of the last node returned
};

// Valid only for iterators made by zone_createiterator, since the cast checks nothing.
ZIter *zit(dns_dbiterator_t *it) { return reinterpret_cast<ZIter *>(it); }

// With neither option set, this gives the main tree and last_tree() the NSEC3 tree, so a forward
// walk crosses over once. With DNS_DB_NSEC3ONLY alone or DNS_DB_NONSEC3 alone both functions name
// the same tree, and the "tree != last_tree" tests keep the walk inside it.
Tree *first_tree(ZIter *it) {
  return (it->options & DNS_DB_NSEC3ONLY) != 0 ? &it->db->nsec3tree : &it->db->tree;
}
Tree *last_tree(ZIter *it) {
  return (it->options & DNS_DB_NONSEC3) != 0 ? &it->db->tree : &it->db->nsec3tree;
}

// Notes whether the current node's parent differs from the last one's.
kel_result_t settled(ZIter *it) {
  // Every positioning method ends here, so running off the last tree becomes KEL_R_NOMORE in this
  // one place.
  if (it->cur == nullptr) {
    it->result = KEL_R_NOMORE;
    return KEL_R_NOMORE;
  }
  dns_name_t name, parent;
  dns_name_init(&name, nullptr);
  dns_name_init(&parent, nullptr);
  nodename(it->cur, &name);
  unsigned int labels = dns_name_countlabels(&name);
  if (labels > 1) {
    dns_name_getlabelsequence(&name, 1, labels - 1, &parent);
  } else {
    dns_name_clone(&name, &parent);
  }
  it->neworigin = !dns_name_equal(&parent, &it->origin.name);
  if (it->neworigin) {
    RUNTIME_CHECK(dns_name_copy(&parent, &it->origin.name, nullptr) == KEL_R_SUCCESS);
  }
  it->result = KEL_R_SUCCESS;
  return it->neworigin ? kel_result_t(DNS_R_NEWORIGIN) : kel_result_t(KEL_R_SUCCESS);
}

void it_destroy(dns_dbiterator_t **itp) {
  ZIter *it = zit(*itp);
  *itp = nullptr;
  // Both the database and its memory context are read out before the iterator is freed. The detach
  // comes last because it may drop the final reference, and the context is still needed to give
  // back the memory.
  dns_db_t *db = &it->db->common;
  it->common.magic = 0;
  kel_mem_t *mctx = db->mctx;
  it->~ZIter();
  kel_mem_put(mctx, it, sizeof(ZIter));
  dns_db_detach(&db);
}

kel_result_t it_first(dns_dbiterator_t *iterator) {
  ZIter *it = zit(iterator);
  it->tree = first_tree(it);
  it->cur = cursor_next(*it->tree, it->cursor, nullptr);
  // An empty first tree is no end of the walk: try the last one before settled() reports that
  // nothing is left.
  if (it->cur == nullptr && it->tree != last_tree(it)) {
    it->tree = last_tree(it);
    it->cur = cursor_next(*it->tree, it->cursor, nullptr);
  }
  return settled(it);
}

kel_result_t it_last(dns_dbiterator_t *iterator) {
  ZIter *it = zit(iterator);
  it->tree = last_tree(it);
  it->cur = ordered_last(*it->tree);
  if (it->cur == nullptr && it->tree != first_tree(it)) {
    it->tree = first_tree(it);
    it->cur = ordered_last(*it->tree);
  }
  // The backward steps don't use the cursor, so whatever it holds belongs to some earlier forward
  // position. A fresh one keeps a later it_next() from continuing there.
  it->cursor = Cursor();
  return settled(it);
}

kel_result_t it_next(dns_dbiterator_t *iterator) {
  ZIter *it = zit(iterator);
  if (it->cur == nullptr) return KEL_R_NOMORE;
  it->cur = cursor_next(*it->tree, it->cursor, it->cur);
  // The end of the first tree leads to the start of the last. If that is empty too, cur stays null
  // and the walk is over; a further call returns KEL_R_NOMORE at once and doesn't wrap around.
  if (it->cur == nullptr && it->tree != last_tree(it)) {
    it->tree = last_tree(it);
    it->cur = cursor_next(*it->tree, it->cursor, nullptr);
  }
  return settled(it);
}

kel_result_t it_prev(dns_dbiterator_t *iterator) {
  ZIter *it = zit(iterator);
  if (it->cur == nullptr) return KEL_R_NOMORE;
  it->cur = ordered_prev(*it->tree, it->cur);
  // Mirror of it_next(): before the start of the last tree comes the end of the first one.
  if (it->cur == nullptr && it->tree != first_tree(it)) {
    it->tree = first_tree(it);
    it->cur = ordered_last(*it->tree);
  }
  it->cursor = Cursor();
  return settled(it);
}

kel_result_t it_seek(dns_dbiterator_t *iterator, const dns_name_t *name) {
  ZIter *it = zit(iterator);
  it->cursor = Cursor();
  bool exact = false;
  // The NSEC3 tree holds hashed names: look there first when the walk
  // covers it and the name is there.
  if ((it->options & DNS_DB_NONSEC3) == 0) {
    Node *n = lookup(it->db, it->db->nsec3tree, name);
    if (n != nullptr) {
      it->tree = &it->db->nsec3tree;
      it->cur = n;
      kel_result_t r = settled(it);
      // A new origin is hidden from the caller of seek, for whom success means that the name was
      // found. The neworigin flag stays set, so it_current() still reports it.
      return r == DNS_R_NEWORIGIN ? KEL_R_SUCCESS : r;
    }
  }
  it->tree = first_tree(it);
  it->cur = ordered_seek(*it->tree, name, &exact);
  // Nothing suitable in the first tree, so the position moves to the start of the last one, just
  // as a forward walk would cross over.
  if (it->cur == nullptr && it->tree != last_tree(it)) {
    it->tree = last_tree(it);
    it->cur = ordered_first(*it->tree);
  }
  kel_result_t r = settled(it);
  if (r == KEL_R_NOMORE) return KEL_R_NOTFOUND;
  // KEL_R_NOTFOUND doesn't mean that the iterator is unusable: cur may be set to a neighbouring
  // node, from which next and prev go on. Only when cur is null do they return KEL_R_NOMORE.
  return exact ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}

kel_result_t it_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name) {
  ZIter *it = zit(iterator);
  if (it->cur == nullptr) return KEL_R_NOMORE;
  if (name != nullptr) {
    dns_name_t tmp;
    dns_name_init(&tmp, nullptr);
    nodename(it->cur, &tmp);
    if (it->common.relative_names) {
      dns_name_t first;
      dns_name_init(&first, nullptr);
      dns_name_getlabelsequence(&tmp, 0, dns_name_countlabels(&tmp) > 1 ? 1 : 0, &first);
      kel_result_t r = dns_name_copy(&first, name, nullptr);
      if (r != KEL_R_SUCCESS) return r;
    } else {
      kel_result_t r = dns_name_copy(&tmp, name, nullptr);
      if (r != KEL_R_SUCCESS) return r;
    }
  }
  if (nodep != nullptr) *nodep = it->cur;
  return it->neworigin ? kel_result_t(DNS_R_NEWORIGIN) : kel_result_t(KEL_R_SUCCESS);
}

// The walk holds no lock between calls: nothing to release.
kel_result_t it_pause(dns_dbiterator_t *) { return KEL_R_SUCCESS; }

kel_result_t it_origin(dns_dbiterator_t *iterator, dns_name_t *name) {
  ZIter *it = zit(iterator);
  // Full names are relative to nothing but the root, so the tracked parent is of use only with
  // relative names.
  if (!it->common.relative_names) return dns_name_copy(dns_rootname, name, nullptr);
  return dns_name_copy(&it->origin.name, name, nullptr);
}

// Filled in by position: the order must match the members of dns_dbiteratormethods_t, and seek and
// prev stand before next.
const dns_dbiteratormethods_t iterator_methods = {
    it_destroy, it_first, it_last, it_seek, it_prev, it_next, it_current, it_pause, it_origin,
};

// --- rdataset iterators ----------------------------------------------

struct ZRIter {
  // First member for the same reason as in ZIter: zrit() casts between the two pointers.
  dns_rdatasetiter_t common;
  ZoneDB *db;
  Node *node;
  Version *v;
  // Collected once when the iterator is made; the walk just moves pos through it. The version
  // reference in v is held until rit_destroy().
  std::vector<Header *> list;
  std::size_t pos;
};

ZRIter *zrit(dns_rdatasetiter_t *it) { return reinterpret_cast<ZRIter *>(it); }

// Ends the object's life for good, unlike rit_destroy(), which usually parks it. The destructor
// must run first to release the vector's own storage.
void rit_free(kel_mem_t *mctx, ZRIter *it) {
  it->~ZRIter();
  kel_mem_put(mctx, it, sizeof(ZRIter));
}

void rit_destroy(dns_rdatasetiter_t **itp) {
  ZRIter *it = zrit(*itp);
  *itp = nullptr;
  ZoneDB *db = it->db;
  // The version is released and the magic cleared before the exchange. Once the iterator is in the
  // spare slot, another thread may take it, so it must not be touched after that.
  release_version(db, it->v);
  it->common.magic = 0;
  // Kept for the next one: walks (checks, dumps) ask for one per node.
  auto *old = static_cast<ZRIter *>(db->spare_rdsiter.exchange(it, std::memory_order_acq_rel));
  // The slot holds one iterator. If A and then B are destroyed with no new request between, A is
  // parked first, then B takes its place and A is freed here.
  if (old != nullptr) rit_free(db->common.mctx, old);
  dns_db_t *dbp = &db->common;
  // Last, since the slot and the memory context used above belong to the database.
  dns_db_detach(&dbp);
}

kel_result_t rit_first(dns_rdatasetiter_t *iterator) {
  ZRIter *it = zrit(iterator);
  it->pos = 0;
  return it->list.empty() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t rit_next(dns_rdatasetiter_t *iterator) {
  ZRIter *it = zrit(iterator);
  // The position stops at the list's size. With two entries it goes 0, 1 (success), 2
  // (KEL_R_NOMORE), and further calls leave it at 2.
  if (it->pos >= it->list.size()) return KEL_R_NOMORE;
  it->pos++;
  return it->pos >= it->list.size() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

void rit_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
  ZRIter *it = zrit(iterator);
  // Callers may ask for the current entry only after first or next returned success.
  REQUIRE(it->pos < it->list.size());
  bindrdataset(it->db, it->node, it->list[it->pos], it->v, rdataset);
}

const dns_rdatasetitermethods_t rdatasetiter_methods = {
    rit_destroy, rit_first, rit_next, rit_current,
};

// --- dump sources ----------------------------------------------------

struct DumpState {
  ZoneDB *db;
  Version *v;
  // When set, the dump covers just this node and neither tree is walked.
  Node *single;
  Tree *tree;
  Node *cur;
  Cursor cursor;
  std::vector<Header *> headers;
};

DumpState *ds(dns_dumpsource_t *s) { return static_cast<DumpState *>(s->private1); }

// Moves to the first node at or after the walk's position with data.
kel_result_t ds_settle(DumpState *d) {
  for (;;) {
    // Nodes without data in the dumped version are passed over, unlike in the node iterators,
    // which return them.
    while (d->cur != nullptr && !hasdata(d->cur, d->v->serial)) {
      d->cur = cursor_next(*d->tree, d->cursor, d->cur);
    }
    if (d->cur != nullptr) return KEL_R_SUCCESS;
    // The loop ends because the tree changes only once, from main to NSEC3. Reaching the end of
    // the NSEC3 tree is the end of the dump.
    if (d->tree == &d->db->nsec3tree) return KEL_R_NOMORE;
    d->tree = &d->db->nsec3tree;
    d->cursor = Cursor();
    d->cur = cursor_next(*d->tree, d->cursor, nullptr);
  }
}

kel_result_t ds_first(dns_dumpsource_t *s) {
  DumpState *d = ds(s);
  // A single node is accepted without the hasdata() test. If it has nothing in this version,
  // ds_rdatasets() may simply have no headers to pass on.
  if (d->single != nullptr) {
    d->cur = d->single;
    return KEL_R_SUCCESS;
  }
  d->tree = &d->db->tree;
  d->cursor = Cursor();
  d->cur = cursor_next(*d->tree, d->cursor, nullptr);
  return ds_settle(d);
}

kel_result_t ds_next(dns_dumpsource_t *s) {
  DumpState *d = ds(s);
  if (d->cur == nullptr) return KEL_R_NOMORE;
  if (d->single != nullptr) {
    // Clearing cur makes later calls to next, current and rdatasets report KEL_R_NOMORE as well.
    d->cur = nullptr;
    return KEL_R_NOMORE;
  }
  d->cur = cursor_next(*d->tree, d->cursor, d->cur);
  return ds_settle(d);
}

kel_result_t ds_current(dns_dumpsource_t *s, dns_name_t *name) {
  DumpState *d = ds(s);
  if (d->cur == nullptr) return KEL_R_NOMORE;
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(d->cur, &tmp);
  return dns_name_copy(&tmp, name, nullptr);
}

kel_result_t ds_rdatasets(dns_dumpsource_t *s, dns_dumprdatasetfunc_t fn, void *arg) {
  DumpState *d = ds(s);
  if (d->cur == nullptr) return KEL_R_NOMORE;
  // The vector lives in the state so that its storage can serve node after node.
  node_headers(d->cur, d->v->serial, d->headers);
  for (Header *h : d->headers) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    bindrdataset(d->db, d->cur, h, d->v, &rds);
    kel_result_t r = fn(arg, &rds);
    // Done before the result is looked at, so a callback that fails doesn't leave the rdataset
    // bound. The callback may use it only during the call.
    dns_rdataset_disassociate(&rds);
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

void ds_destroy(dns_dumpsource_t *s) {
  DumpState *d = ds(s);
  ZoneDB *db = d->db;
  kel_mem_t *mctx = db->common.mctx;
  // The version goes back while the database is still held. The state came from new and the source
  // from the memory context, so each is freed its own way, and the detach follows once nothing
  // needs the database.
  release_version(db, d->v);
  delete d;
  kel_mem_put(mctx, s, sizeof(dns_dumpsource_t));
  dns_db_t *dbp = &db->common;
  dns_db_detach(&dbp);
}

const dns_dumpsourcemethods_t dumpsource_methods = {
    ds_first, ds_next, ds_current, ds_rdatasets, ds_destroy,
};

}  // namespace

kel_result_t zone_createiterator(dns_db_t *dbp, unsigned int options,
                                 dns_dbiterator_t **iteratorp) {
  ZoneDB *db = zdb(dbp);
  void *mem = kel_mem_get(dbp->mctx, sizeof(ZIter));
  auto *it = new (mem) ZIter;
  it->common.magic = DNS_DBITERATOR_MAGIC;
  it->common.methods = &iterator_methods;
  // Cleared because attach expects an empty target. This reference keeps the database alive until
  // it_destroy() drops it.
  it->common.db = nullptr;
  dns_db_attach(dbp, &it->common.db);
  it->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
  it->common.cleaning = false;
  it->db = db;
  it->options = options;
  it->tree = nullptr;
  // The new iterator has no position: callers must start with first, last or seek.
  it->cur = nullptr;
  it->result = KEL_R_NOMORE;
  it->neworigin = false;
  dns_fixedname_init(&it->origin);
  *iteratorp = &it->common;
  return KEL_R_SUCCESS;
}

kel_result_t zone_allrdatasets(dns_db_t *dbp, dns_dbnode_t *node, dns_dbversion_t *version,
                               kel_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  ZoneDB *db = zdb(dbp);
  // Taking the spare by exchange leaves null behind, so two threads can't both get the same
  // iterator. The loser allocates a new one.
  auto *it = static_cast<ZRIter *>(db->spare_rdsiter.exchange(nullptr, std::memory_order_acq_rel));
  if (it == nullptr) it = new (kel_mem_get(dbp->mctx, sizeof(ZRIter))) ZRIter;
  // A reused iterator still carries values from its last use, and a new one has unset fields, so
  // all of them are assigned here in either case.
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &rdatasetiter_methods;
  it->common.db = nullptr;
  dns_db_attach(dbp, &it->common.db);
  it->common.node = node;
  it->common.now = now;
  it->db = db;
  it->node = static_cast<Node *>(node);
  it->v = attach_version_or_current(db, version);
  // Takes the version actually attached, not the argument, so it agrees with the headers collected
  // below.
  it->common.version = it->v;
  node_headers(it->node, it->v->serial, it->list);
  it->pos = 0;
  *iteratorp = &it->common;
  return KEL_R_SUCCESS;
}

// A parked iterator holds no reference to the database or a version, as rit_destroy() gave both
// back, so only its memory remains to be freed. The memory context must still exist.
void free_spare_iterators(ZoneDB *db) {
  auto *it = static_cast<ZRIter *>(db->spare_rdsiter.exchange(nullptr, std::memory_order_acq_rel));
  if (it != nullptr) rit_free(db->common.mctx, it);
}

kel_result_t zone_dumpsource(dns_db_t *dbp, dns_dbversion_t *version, dns_dbnode_t *node,
                             const dns_name_t *, dns_dumpsource **sourcep) {
  ZoneDB *db = zdb(dbp);
  auto *s = static_cast<dns_dumpsource_t *>(kel_mem_get(dbp->mctx, sizeof(dns_dumpsource_t)));
  auto *d = new DumpState;
  d->db = db;
  d->v = attach_version_or_current(db, version);
  d->single = static_cast<Node *>(node);
  d->tree = &db->tree;
  // No position until ds_first() runs; before that, next and current return KEL_R_NOMORE.
  d->cur = nullptr;
  dns_db_t *ref = nullptr;
  // The local pointer is dropped but the reference is kept on purpose: ds_destroy() gives it back
  // through the database's own address. It also keeps the origin name, which is borrowed below,
  // valid for the life of the source.
  dns_db_attach(dbp, &ref);
  s->methods = &dumpsource_methods;
  s->origin = &db->originfn.name;
  s->rdclass = dbp->rdclass;
  s->cache = false;
  s->private1 = d;
  s->private2 = nullptr;
  *sourcep = s;
  return KEL_R_SUCCESS;
}

}  // namespace kel_zdb
