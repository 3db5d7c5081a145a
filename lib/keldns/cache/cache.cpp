// Cache objects: name, file, cleaning settings and the current database
// (the cache database kind); a flush replaces the database with a new
// empty one, and readers holding the old one keep it.
//
// Cleaning runs on the cache's own task (when it was given a task
// manager): on the database's call when a shard nears its share of
// `max-cache-size` (least recently used names go), and every cleaning
// interval (expired data goes).  The cleaner outlives the cache object
// until its last event: the cache only ever sends it events.
#include <dns/cache.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/event.h>
#include <kel/interval.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/timer.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/result.h>

#include "../db/cachedb_p.h"
#include "cachedump_p.h"

namespace {
// Wraps one current database in a named, reference-counted object and has it cleaned in the
// background. The database's hook or a repeating timer sends an event to the cleaner, whose action
// takes its own reference and cleans without holding a cache lock. A flush swaps in the new
// database and moves the hook to it in one step, under both cache locks. Locks are taken in the
// order lock, dblock, then the cleaner's own. Loading, dumping and the flushing of single names
// work on an attached database after the cache's locks are released.
constexpr std::uint32_t CACHE_MAGIC = KEL_MAGIC('$', '$', '$', '$');
// Applied by dns_cache_setcachesize: 1048576 is raised to 2097152, while 0 is passed on unchanged.
constexpr std::size_t MIN_CACHESIZE = 2 * 1024 * 1024;
constexpr kel_eventtype_t EV_CLEAN = KEL_EVENTTYPE(4, 0x40);
constexpr kel_eventtype_t EV_CLEANERSTOP = KEL_EVENTTYPE(4, 0x41);

// Owned by its task's events from the stop on; `lock` guards db and the
// timer against the cache's calls from other threads.
struct Cleaner {
  kel_mem_t *mctx = nullptr;
  kel_task_t *task = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  std::mutex lock;
  dns_db_t *db = nullptr;
  kel_timer_t *timer = nullptr;
  // A clean event is on its way (set by the database's hook).
  std::atomic<bool> queued{false};
};

// Serves both the hook's EV_CLEAN and the timer's ticks, told apart by the event type, which has
// to be read before the event is freed.
void clean_action(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *c = static_cast<Cleaner *>(event->ev_arg);
  bool expired = event->ev_type == KEL_TIMEREVENT_TICK;
  // Cleared before the cleaning, so that a request raised while it runs queues another event
  // instead of being lost.
  if (!expired) c->queued.store(false);
  kel_event_free(&event);
  dns_db_t *db = nullptr;
  {
    std::lock_guard<std::mutex> g(c->lock);
    // The reference lets the cleaning run without the lock, and a flush may swap the database
    // meanwhile.
    if (c->db != nullptr) dns_db_attach(c->db, &db);
  }
  if (db == nullptr) return;
  kel_dns_cachedb_clean(db, 0, expired);
  dns_db_detach(&db);
}

// The database's hook: a writer's thread, its shard locked.
void cleaner_wanted(void *arg) {
  auto *c = static_cast<Cleaner *>(arg);
  // The first caller turns the flag from false to true and sends; later ones find it true and
  // return, so one event stands for many requests until clean_action clears the flag.
  if (c->queued.exchange(true)) return;
  kel_event_t *ev = kel_event_allocate(c->mctx, c, EV_CLEAN, clean_action, c, sizeof(kel_event_t));
  kel_task_send(c->task, &ev);
}

// The last event the cleaner gets, and the one that frees it. c->mctx is copied out first, because
// c is deleted before the context is released.
void cleaner_stop_action(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *c = static_cast<Cleaner *>(event->ev_arg);
  kel_event_free(&event);
  // Every event sent before this one has run; the timer's last reference
  // goes with its undelivered ticks.
  if (c->timer != nullptr) kel__timer_detach(&c->timer);
  if (c->db != nullptr) dns_db_detach(&c->db);
  kel_task_detach(&c->task);
  kel_mem_t *mctx = c->mctx;
  delete c;
  kel_mem_detach(&mctx);
}

// Installs db as the one the cleaner keeps clean (lock held by the cache).
void cleaner_setdb(Cleaner *c, dns_db_t *db) {
  std::lock_guard<std::mutex> g(c->lock);
  if (c->db != nullptr) {
    // Readers can hold the old database long after a flush; without its hook it no longer calls
    // into this cleaner.
    kel_dns_cachedb_sethook(c->db, nullptr, nullptr);
    dns_db_detach(&c->db);
  }
  // A database of another kind leaves c->db null, and clean_action then does nothing.
  if (db != nullptr && kel_dns_cachedb_is(db)) {
    dns_db_attach(db, &c->db);
    kel_dns_cachedb_sethook(db, cleaner_wanted, c);
  }
}

// Null means that the cache runs without a cleaner, which is also the outcome when the task cannot
// be created; callers test for it and carry on.
Cleaner *cleaner_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr, kel_timermgr_t *timermgr) {
  if (taskmgr == nullptr) return nullptr;  // no tasks (tests): writers clean
  auto *c = new Cleaner;
  if (kel_task_create(taskmgr, 1, &c->task) != KEL_R_SUCCESS) {
    delete c;
    return nullptr;
  }
  kel_task_setname(c->task, "cachecleaner", nullptr);
  kel_mem_attach(mctx, &c->mctx);
  c->timermgr = timermgr;
  return c;
}

// Replaces the timer rather than adjusting it. With 0 seconds, or no timer manager, the old timer
// goes and none takes its place, so only the hook still triggers cleaning.
void cleaner_setinterval(Cleaner *c, unsigned int seconds) {
  std::lock_guard<std::mutex> g(c->lock);
  if (c->timer != nullptr) kel__timer_detach(&c->timer);
  if (seconds == 0 || c->timermgr == nullptr) return;
  kel_interval_t interval;
  kel_interval_set(&interval, seconds, 0);
  (void)kel__timer_create(c->timermgr, kel_timertype_ticker, nullptr, &interval, c->task,
                          clean_action, c, &c->timer);
}

// The caller must not use c again: cleaner_stop_action deletes it on the task, possibly before
// this returns.
void cleaner_stop(Cleaner *c) {
  cleaner_setdb(c, nullptr);  // no hook call runs past this
  kel_event_t *ev =
      kel_event_allocate(c->mctx, c, EV_CLEANERSTOP, cleaner_stop_action, c, sizeof(kel_event_t));
  kel_task_send(c->task, &ev);
}

}  // namespace

struct dns_cache {
  std::uint32_t magic = CACHE_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  kel_mem_t *hmctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  dns_rdataclass_t rdclass = 0;
  std::string name;
  std::string db_type;
  std::vector<std::string> db_args;
  // Guards filename, cleaninginterval and cachesize, and keeps db from being swapped while it is
  // held.
  std::mutex lock;
  // `db` is replaced only by a flush, under `lock` and this one; every
  // cache miss attaches it several times from every worker, under this
  // one shared, so that they do not queue behind one another.
  std::shared_mutex dblock;
  dns_db_t *db = nullptr;
  std::string filename;
  unsigned int cleaninginterval = 0;
  std::size_t cachesize = 0;
  Cleaner *cleaner = nullptr;
};

static bool valid(const dns_cache_t *c) { return c != nullptr && c->magic == CACHE_MAGIC; }

// Builds an empty database from the stored type and arguments, both at creation and for each
// flush. argv points into db_args, and its closing null is not part of the count passed: two
// arguments give a count of 2 and three pointers.
static kel_result_t newdb(dns_cache_t *cache, dns_db_t **dbp) {
  std::vector<char *> argv;
  for (auto &a : cache->db_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kel_result_t r = dns_db_create(cache->mctx, cache->db_type.c_str(), dns_rootname,
                                 dns_dbtype_cache, cache->rdclass,
                                 static_cast<unsigned int>(cache->db_args.size()), argv.data(),
                                 dbp);
  // A kind that does not implement the cache type is created as a zone database instead.
  if (r == KEL_R_NOTIMPLEMENTED) {
    r = dns_db_create(cache->mctx, cache->db_type.c_str(), dns_rootname, dns_dbtype_zone,
                      cache->rdclass, static_cast<unsigned int>(cache->db_args.size()),
                      argv.data(), dbp);
  }
  if (r == KEL_R_SUCCESS && kel_dns_cachedb_is(*dbp))
    kel_dns_cachedb_setmaxsize(*dbp, cache->cachesize);
  return r;
}

kel_result_t dns_cache_create(kel_mem_t *cmctx, kel_taskmgr_t *taskmgr,
                              kel_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                              const char *db_type, unsigned int db_argc,
                              const char *const *db_argv, dns_cache_t **cachep) {
  return dns_cache_create3(cmctx, cmctx, taskmgr, timermgr, rdclass, "", db_type, db_argc,
                           db_argv, cachep);
}

// If newdb fails, both contexts are released, the object is deleted and *cachep stays null. The
// cleaner comes last, as it hooks into the finished database; going without one is not an error.
kel_result_t dns_cache_create3(kel_mem_t *cmctx, kel_mem_t *hmctx, kel_taskmgr_t *taskmgr,
                               kel_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                               const char *cachename, const char *db_type,
                               unsigned int db_argc, const char *const *db_argv,
                               dns_cache_t **cachep) {
  REQUIRE(cmctx != nullptr && hmctx != nullptr);
  REQUIRE(cachename != nullptr && db_type != nullptr);
  REQUIRE(db_argc == 0 || db_argv != nullptr);
  REQUIRE(cachep != nullptr && *cachep == nullptr);
  auto *c = new dns_cache;
  kel_mem_attach(cmctx, &c->mctx);
  kel_mem_attach(hmctx, &c->hmctx);
  c->taskmgr = taskmgr;
  c->timermgr = timermgr;
  c->rdclass = rdclass;
  c->name = cachename;
  c->db_type = db_type;
  for (unsigned int i = 0; i < db_argc; i++) c->db_args.emplace_back(db_argv[i]);
  kel_result_t r = newdb(c, &c->db);
  if (r != KEL_R_SUCCESS) {
    kel_mem_detach(&c->hmctx);
    kel_mem_detach(&c->mctx);
    delete c;
    return r;
  }
  c->cleaner = cleaner_create(c->mctx, taskmgr, timermgr);
  if (c->cleaner != nullptr) cleaner_setdb(c->cleaner, c->db);
  *cachep = c;
  return KEL_R_SUCCESS;
}

void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp) {
  REQUIRE(valid(cache));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  cache->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = cache;
}

void dns_cache_detach(dns_cache_t **cachep) {
  REQUIRE(cachep != nullptr && valid(*cachep));
  dns_cache_t *c = *cachep;
  *cachep = nullptr;
  if (c->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The hook is taken off before the cache gives up its reference; the cleaner then ends by itself
  // on its task.
  if (c->cleaner != nullptr) cleaner_stop(c->cleaner);
  if (c->db != nullptr) dns_db_detach(&c->db);
  c->magic = 0;
  kel_mem_t *mctx = c->mctx;
  kel_mem_t *hmctx = c->hmctx;
  delete c;
  kel_mem_detach(&hmctx);
  kel_mem_detach(&mctx);
}

const char *dns_cache_getname(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  return cache->name.c_str();
}

dns_rdataclass_t dns_cache_getclass(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  return cache->rdclass;
}

kel_taskmgr_t *dns_cache_gettaskmgr(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  return cache->taskmgr;
}

// The caller gets its own reference and must detach it. A later flush does not take that database
// away, but the holder will not see the new one either.
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp) {
  REQUIRE(valid(cache));
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  std::shared_lock<std::shared_mutex> g(cache->dblock);
  dns_db_attach(cache->db, dbp);
}

kel_result_t dns_cache_getdb(dns_cache_t *cache, dns_db_t **dbp) {
  dns_cache_attachdb(cache, dbp);
  return KEL_R_SUCCESS;
}

kel_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename) {
  REQUIRE(valid(cache) && filename != nullptr);
  std::lock_guard<std::mutex> g(cache->lock);
  cache->filename = filename;
  return KEL_R_SUCCESS;
}

// No file name, or no such file, counts as success and leaves the database as it is. The name is
// copied and the database attached under the lock, so that the slow load can run without it.
kel_result_t dns_cache_load(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  std::string file;
  dns_db_t *db = nullptr;
  {
    std::lock_guard<std::mutex> g(cache->lock);
    file = cache->filename;
    if (file.empty()) return KEL_R_SUCCESS;
    dns_db_attach(cache->db, &db);
  }
  if (access(file.c_str(), F_OK) != 0) {
    dns_db_detach(&db);
    return KEL_R_SUCCESS;
  }
  kel_result_t r = dns_db_load(db, file.c_str());
  dns_db_detach(&db);
  if (r == KEL_R_FILENOTFOUND) r = KEL_R_SUCCESS;
  return r;
}

kel_result_t dns_cache_dump(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  std::string file;
  dns_db_t *db = nullptr;
  {
    std::lock_guard<std::mutex> g(cache->lock);
    file = cache->filename;
    if (file.empty()) return KEL_R_SUCCESS;
    dns_db_attach(cache->db, &db);
  }
  // Through a new temporary file beside it (created exclusively, so no
  // existing file or link is followed), renamed over the old one only
  // when the dump is complete.
  std::string tmp = file + ".XXXXXX";
  // mkstemp writes the chosen name into tmp, and the later rename and unlink rely on it. The file
  // is in the same directory as the final one, so the rename does not cross file systems.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    dns_db_detach(&db);
    return KEL_R_IOERROR;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    (void)unlink(tmp.c_str());
    dns_db_detach(&db);
    return KEL_R_IOERROR;
  }
  kel_result_t r;
  if (kel_dns_cachedb_is(db)) {
    r = kel_dns_cache_dumpdb(db, fp);
  } else {
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    r = dns_master_dumptostream2(cache->mctx, db, ver, &dns_master_style_cache,
                                 dns_masterformat_text, fp);
    dns_db_closeversion(db, &ver, false);
  }
  dns_db_detach(&db);
  // The data is forced to disk before the rename, so that the final name is not given to contents
  // still waiting to be written. An earlier error in r is kept.
  if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
    if (r == KEL_R_SUCCESS) r = KEL_R_IOERROR;
  }
  if (std::fclose(fp) != 0 && r == KEL_R_SUCCESS) r = KEL_R_IOERROR;
  if (r == KEL_R_SUCCESS && std::rename(tmp.c_str(), file.c_str()) != 0) r = KEL_R_IOERROR;
  if (r != KEL_R_SUCCESS) (void)unlink(tmp.c_str());
  return r;
}

void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval) {
  REQUIRE(valid(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  // Setting the same interval again leaves the timer running, so repeated calls do not keep
  // putting off the next tick.
  if (cache->cleaner != nullptr && interval != cache->cleaninginterval)
    cleaner_setinterval(cache->cleaner, interval);
  cache->cleaninginterval = interval;
}

unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  return cache->cleaninginterval;
}

void dns_cache_setcachesize(dns_cache_t *cache, std::size_t size) {
  REQUIRE(valid(cache));
  // A tiny limit would have the cleaner throw out everything at once.
  if (size != 0 && size < MIN_CACHESIZE) size = MIN_CACHESIZE;
  std::lock_guard<std::mutex> g(cache->lock);
  cache->cachesize = size;
  if (kel_dns_cachedb_is(cache->db)) kel_dns_cachedb_setmaxsize(cache->db, size);
}

std::size_t dns_cache_getcachesize(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  return cache->cachesize;
}

kel_result_t dns_cache_flush(dns_cache_t *cache) {
  REQUIRE(valid(cache));
  dns_db_t *db = nullptr;
  // Done before the locks and before anything changes: if it fails, the cache keeps its present
  // database.
  kel_result_t r = newdb(cache, &db);
  if (r != KEL_R_SUCCESS) return r;
  dns_db_t *old = nullptr;
  {
    // Both locks are needed: lock shuts out the functions that use db under it, and dblock the
    // readers in dns_cache_attachdb.
    std::lock_guard<std::mutex> g(cache->lock);
    std::unique_lock<std::shared_mutex> dg(cache->dblock);
    old = cache->db;
    cache->db = db;
    if (cache->cleaner != nullptr) cleaner_setdb(cache->cleaner, db);
  }
  // Left until the locks are released, as dropping the last reference can mean freeing a whole
  // database.
  dns_db_detach(&old);
  return KEL_R_SUCCESS;
}

kel_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name) {
  return dns_cache_flushnode(cache, name, false);
}

namespace {

// Owns a copy of a name together with its storage. The fixed name points into its own buffer, so a
// copied object would refer to the old one; hence copying is barred, and owners keeps each behind
// a unique_ptr so that the vector can grow.
struct OwnedName {
  dns_fixedname_t fn;
  explicit OwnedName(const dns_name_t *name) {
    dns_fixedname_init(&fn);
    (void)dns_name_copy(name, dns_fixedname_name(&fn), nullptr);
  }
  OwnedName(const OwnedName &) = delete;
  OwnedName &operator=(const OwnedName &) = delete;
};

// Owners at or below `top` (tree) or `top` alone, as held in db.
kel_result_t owners(dns_db_t *db, const dns_name_t *top, bool tree,
                    std::vector<std::unique_ptr<OwnedName>> *out) {
  if (!tree) {
    out->push_back(std::make_unique<OwnedName>(top));
    return KEL_R_SUCCESS;
  }
  dns_dbiterator_t *it = nullptr;
  kel_result_t r = dns_db_createiterator(db, 0, &it);
  if (r != KEL_R_SUCCESS) return r;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  for (r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    // Only the name is wanted. The deletions happen after the walk, so they do not disturb the
    // iterator.
    dns_db_detachnode(db, &node);
    if (dns_name_issubdomain(name, top)) out->push_back(std::make_unique<OwnedName>(name));
  }
  dns_dbiterator_destroy(&it);
  // Running out of names is the normal end; another code is an error met on the walk.
  return r == KEL_R_NOMORE ? KEL_R_SUCCESS : r;
}

}  // namespace

// Databases of the cache kind do the work themselves. For others the names are listed first, then
// their rdatasets are deleted in one new version, which is committed only if r is still
// KEL_R_SUCCESS at the end, so a failed flush does not leave half the names removed.
kel_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree) {
  REQUIRE(valid(cache) && name != nullptr);
  // The whole tree from the root is a full flush.
  if (tree && dns_name_equal(name, dns_rootname)) return dns_cache_flush(cache);
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  if (kel_dns_cachedb_is(db)) {
    kel_result_t fr = kel_dns_cachedb_flushname(db, name, tree);
    dns_db_detach(&db);
    return fr;
  }
  std::vector<std::unique_ptr<OwnedName>> names;
  kel_result_t r = owners(db, name, tree, &names);
  dns_dbversion_t *ver = nullptr;
  if (r == KEL_R_SUCCESS) r = dns_db_newversion(db, &ver);
  for (std::size_t i = 0; r == KEL_R_SUCCESS && i < names.size(); i++) {
    dns_dbnode_t *node = nullptr;
    // The false asks for no node to be created: a name without one has nothing to remove, and the
    // loop goes on.
    if (dns_db_findnode(db, dns_fixedname_name(&names[i]->fn), false, &node) != KEL_R_SUCCESS) {
      continue;
    }
    // The types are gathered before the first deletion, so the iterator does not walk over
    // changing data. The covered type is needed to tell signature sets apart: an RRSIG over A and
    // one over AAAA give two pairs.
    std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> types;
    dns_rdatasetiter_t *it = nullptr;
    r = dns_db_allrdatasets(db, node, ver, 0, &it);
    if (r == KEL_R_SUCCESS) {
      for (kel_result_t ir = dns_rdatasetiter_first(it); ir == KEL_R_SUCCESS;
           ir = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        types.emplace_back(rds.type, rds.covers);
        dns_rdataset_disassociate(&rds);
      }
      dns_rdatasetiter_destroy(&it);
    }
    for (auto &t : types) {
      if (r != KEL_R_SUCCESS) break;
      r = dns_db_deleterdataset(db, node, ver, t.first, t.second);
      if (r == DNS_R_UNCHANGED) r = KEL_R_SUCCESS;
    }
    dns_db_detachnode(db, &node);
  }
  if (ver != nullptr) dns_db_closeversion(db, &ver, r == KEL_R_SUCCESS);
  dns_db_detach(&db);
  return r;
}
