// A table of databases by origin with deepest-match lookup.
#include <dns/dbtable.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/rbt.h>
#include <dns/result.h>

// Maps zone origins to databases in a name tree, with an optional default for names no origin
// covers. The table holds its own reference on each database, and lookups hand the caller a
// further one. The reader-writer lock guards the tree and the default; the table's lifetime hangs
// on the atomic count instead.
struct dns_dbtable {
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  dns_rdataclass_t rdclass = 0;
  std::shared_mutex lock;
  dns_rbt_t *rbt = nullptr;
  dns_db_t *defaultdb = nullptr;
};

// The tree calls this for a deleted name's data, dropping the reference that dns_dbtable_add took.
static void dbdetach(void *data, void *) {
  auto *db = static_cast<dns_db_t *>(data);
  dns_db_detach(&db);
}

kel_result_t dns_dbtable_create(kel_mem_t *mctx, dns_rdataclass_t rdclass,
                                dns_dbtable_t **dbtablep) {
  REQUIRE(mctx != nullptr && dbtablep != nullptr && *dbtablep == nullptr);
  auto *t = new dns_dbtable;
  kel_result_t r = dns_rbt_create(mctx, dbdetach, nullptr, &t->rbt);
  if (r != KEL_R_SUCCESS) {
    delete t;
    return r;
  }
  kel_mem_attach(mctx, &t->mctx);
  t->rdclass = rdclass;
  *dbtablep = t;
  return KEL_R_SUCCESS;
}

void dns_dbtable_attach(dns_dbtable_t *source, dns_dbtable_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_dbtable_detach(dns_dbtable_t **dbtablep) {
  REQUIRE(dbtablep != nullptr && *dbtablep != nullptr);
  dns_dbtable_t *t = *dbtablep;
  *dbtablep = nullptr;
  // Only the caller that takes the count from 1 to 0 goes on to tear down. Acquire-release
  // ordering lets it see what other holders wrote before letting go, so no lock is needed.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dns_rbt_destroy(&t->rbt);
  if (t->defaultdb != nullptr) dns_db_detach(&t->defaultdb);
  kel_mem_detach(&t->mctx);
  delete t;
}

kel_result_t dns_dbtable_add(dns_dbtable_t *t, dns_db_t *db) {
  REQUIRE(t != nullptr && DNS_DB_VALID(db) && dns_db_class(db) == t->rdclass);
  dns_db_t *ref = nullptr;
  dns_db_attach(db, &ref);
  std::unique_lock<std::shared_mutex> g(t->lock);
  kel_result_t r = dns_rbt_addname(t->rbt, dns_db_origin(db), ref);
  // The tree did not take the database, for example because its origin is already present, so the
  // reference is returned here.
  if (r != KEL_R_SUCCESS) dns_db_detach(&ref);
  return r;
}

void dns_dbtable_remove(dns_dbtable_t *t, dns_db_t *db) {
  REQUIRE(t != nullptr && DNS_DB_VALID(db));
  std::unique_lock<std::shared_mutex> g(t->lock);
  void *data = nullptr;
  // The pointer comparison keeps a different database registered under the same origin from being
  // removed.
  if (dns_rbt_findname(t->rbt, dns_db_origin(db), 0, nullptr, &data) == KEL_R_SUCCESS &&
      data == db) {
    (void)dns_rbt_deletename(t->rbt, dns_db_origin(db), false);
  }
}

void dns_dbtable_adddefault(dns_dbtable_t *t, dns_db_t *db) {
  REQUIRE(t != nullptr && DNS_DB_VALID(db));
  std::unique_lock<std::shared_mutex> g(t->lock);
  // Checked under the exclusive lock, so two callers cannot both find the slot empty.
  REQUIRE(t->defaultdb == nullptr);
  dns_db_attach(db, &t->defaultdb);
}

void dns_dbtable_getdefault(dns_dbtable_t *t, dns_db_t **dbp) {
  REQUIRE(t != nullptr && dbp != nullptr && *dbp == nullptr);
  std::shared_lock<std::shared_mutex> g(t->lock);
  // With no default set, *dbp stays null, which is how the caller can tell.
  if (t->defaultdb != nullptr) dns_db_attach(t->defaultdb, dbp);
}

void dns_dbtable_removedefault(dns_dbtable_t *t) {
  REQUIRE(t != nullptr);
  std::unique_lock<std::shared_mutex> g(t->lock);
  if (t->defaultdb != nullptr) dns_db_detach(&t->defaultdb);
}

kel_result_t dns_dbtable_find(dns_dbtable_t *t, const dns_name_t *name, unsigned int options,
                              dns_db_t **dbp) {
  REQUIRE(t != nullptr && name != nullptr && dbp != nullptr && *dbp == nullptr);
  unsigned int rbtopts = (options & DNS_DBTABLEFIND_NOEXACT) != 0 ? unsigned(DNS_RBTFIND_NOEXACT) : 0u;
  std::shared_lock<std::shared_mutex> g(t->lock);
  void *data = nullptr;
  kel_result_t r = dns_rbt_findname(t->rbt, name, rbtopts, nullptr, &data);
  if (r == KEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) {
    dns_db_attach(static_cast<dns_db_t *>(data), dbp);
  } else if (t->defaultdb != nullptr) {
    dns_db_attach(t->defaultdb, dbp);
    // The default never counts as an exact match.
    r = DNS_R_PARTIALMATCH;
  } else {
    r = KEL_R_NOTFOUND;
  }
  return r;
}
