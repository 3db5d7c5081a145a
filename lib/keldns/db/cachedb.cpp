// The cache database: what the resolver learnt, by owner name, each rrset
// with the time it expires and the trust it was learnt with.
//
// Shape.  Names hash into shards; a shard is one writers' lock with its
// name table, its nodes' rrsets and its least-recently-used list.  An
// rrset, once stored, never changes: a newer copy replaces it, and holders
// of the old one (rdatasets handed out, iterators) keep it by its
// reference count.  Expired data is absent to readers and replaced or
// dropped by writers.
//
// Readers take no lock (every answer from the cache is a read, from every
// worker).  What they walk is never changed in place: a node's rrsets are
// an immutable list that a writer replaces whole, the name table's slots
// never move (see cachenames_p.h), and what a writer takes out of reach
// (an rrset list, a node's place in the table, a slot array) is freed only
// once no reader can still be in it (cacheepoch_p.h).  A reader that finds
// a name it uses often, far back in the LRU list, only marks the node; the
// writer that would drop it moves it to the front instead.
//
// Trust: an rrset replaces one of the same type only with equal or higher
// trust while the old one lives.  Negative entries (type 0) deny a type
// (covers it) or the whole name (covers 0, NXDOMAIN attribute) and take
// part in the same ranking.
//
// Memory: every shard keeps its share of the size limit.  A writer that
// takes its shard past the high-water mark (15/16 of the share) calls the
// owner's hook once, and the owner's cleaner (the cache's task) brings
// every shard down to 7/8 of its share, least recently used nodes first,
// so writers normally do no cleaning.  Only a writer that takes its shard
// over the whole share (the cleaner fell behind) drops nodes itself: the
// limit holds either way.  Nodes still held by a reader live on until let
// go.
#include "cachedb_p.h"
#include "cacheepoch_p.h"
#include "cachenames_p.h"
#include "zoneaddl_p.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "dbimpl.h"

namespace kel_cdb {
namespace {

constexpr std::uint32_t CDB_MAGIC = KEL_MAGIC('C', 'D', 'B', '-');
constexpr unsigned int kShardBits = 6;
constexpr unsigned int kShards = 1u << kShardBits;
// Bookkeeping a node and an rrset cost beside their data.
constexpr std::size_t kNodeOverhead = sizeof(void *) * 8 + 64;
constexpr std::size_t kRrsetOverhead = 96;
// Up to this many records an rrset being stored is checked for
// duplicates record by record; beyond, through a set.
constexpr std::size_t kRecordsComparedInTurn = 16;

// One allocation per rrset (one is made for every rrset a reply brings):
// the fields, then room for the records' offsets into the data (one more
// than the records: the last is the end), then the data.
struct Rrset {
  std::atomic<unsigned int> refs{1};
  dns_rdatatype_t type = 0;
  dns_rdatatype_t covers = 0;
  dns_rdataclass_t rdclass = 0;
  dns_trust_t trust = 0;
  unsigned int attributes = 0;  // DNS_RDATASETATTR_NEGATIVE, _NXDOMAIN
  kel_stdtime_t expire = 0;
  std::uint32_t records = 0;     // stored
  std::uint32_t room = 0;        // records there is room for
  std::uint32_t room_bytes = 0;  // data there is room for

  static Rrset *make(std::size_t records, std::size_t bytes) {
    void *mem = ::operator new(sizeof(Rrset) + (records + 1) * sizeof(std::uint32_t) + bytes);
    auto *r = new (mem) Rrset;
    r->room = static_cast<std::uint32_t>(records);
    r->room_bytes = static_cast<std::uint32_t>(bytes);
    r->starts()[0] = 0;
    return r;
  }
  static void destroy(Rrset *r) {
    r->~Rrset();
    ::operator delete(r);
  }

  std::uint32_t *starts() { return reinterpret_cast<std::uint32_t *>(this + 1); }
  const std::uint32_t *starts() const { return reinterpret_cast<const std::uint32_t *>(this + 1); }
  unsigned char *data() { return reinterpret_cast<unsigned char *>(starts() + room + 1); }
  const unsigned char *data() const {
    return reinterpret_cast<const unsigned char *>(starts() + room + 1);
  }
  std::string_view record(unsigned int i) const {
    return {reinterpret_cast<const char *>(data()) + starts()[i], starts()[i + 1] - starts()[i]};
  }
  // There must be room for it.
  void append(std::string_view rdata) {
    std::uint32_t at = starts()[records];
    std::memcpy(data() + at, rdata.data(), rdata.size());
    starts()[++records] = at + static_cast<std::uint32_t>(rdata.size());
  }

  unsigned int count() const { return records; }
  std::size_t bytes() const { return kRrsetOverhead + room_bytes + (room + 1) * 4; }
  bool negative() const { return (attributes & DNS_RDATASETATTR_NEGATIVE) != 0; }
  bool alive(kel_stdtime_t now) const { return expire > now; }
};

void rrset_ref(Rrset *r) { r->refs.fetch_add(1, std::memory_order_relaxed); }
void rrset_unref(Rrset *r) {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Rrset::destroy(r);
}

// A node's rrsets as readers see them: never changed once published.
// Holds a reference to each.
struct RrsetList {
  std::size_t count;
  Rrset **begin() { return reinterpret_cast<Rrset **>(this + 1); }
  Rrset **end() { return begin() + count; }

  static RrsetList *make(const std::vector<Rrset *> &items) {
    if (items.empty()) return nullptr;
    void *mem = ::operator new(sizeof(RrsetList) + items.size() * sizeof(Rrset *));
    auto *l = new (mem) RrsetList{items.size()};
    std::copy(items.begin(), items.end(), l->begin());
    for (Rrset *r : items) rrset_ref(r);
    return l;
  }
  static void destroy(RrsetList *l) {
    if (l == nullptr) return;
    for (Rrset *r : *l) rrset_unref(r);
    l->~RrsetList();
    ::operator delete(l);
  }
};

std::span<Rrset *> view(RrsetList *l) {
  if (l == nullptr) return {};
  return {l->begin(), l->count};
}

struct Node {
  std::atomic<unsigned int> refs{1};  // one for the name table
  unsigned int shard = 0;
  std::uint32_t hash = 0;             // of the owner, case-insensitive
  // The shard's front count when the node last went to the front of the
  // LRU list (see lru_touch).
  std::atomic<std::uint32_t> front_at{0};
  // A reader used it while it was far back in the LRU list.
  std::atomic<bool> wanted{false};
  bool linked = true;                 // in the table and the LRU list
  dns_name_t owner;  // its own copy, just as long as the name (and offsets)
  // Replaced whole under the shard's lock, read without it.
  std::atomic<RrsetList *> rrsets{nullptr};
  std::span<Rrset *> data() const { return view(rrsets.load()); }
  Node *lru_prev = nullptr;
  Node *lru_next = nullptr;
  std::size_t bytes = kNodeOverhead;
  const dns_name_t *name() const { return &owner; }
};

// Each on its own cache lines: workers locking neighbouring shards would
// otherwise take the same line from each other.
struct alignas(64) Shard {
  std::mutex lock;  // writers only
  // Before the table: the table's old slot arrays go here.
  RetireList retired;
  NameTable<Node> names{kShardBits, &retired};
  Node *lru_head = nullptr;  // most recent
  Node *lru_tail = nullptr;
  std::atomic<std::uint32_t> fronts{0};  // nodes put at the front so far (wraps)
  std::size_t bytes = 0;
};

struct CacheDB {
  dns_db_t common;
  std::atomic<unsigned int> refs{1};
  dns_fixedname_t originfn;
  std::atomic<std::size_t> maxsize{0};
  std::atomic<unsigned int> nodes{0};
  // The owner's cleaner, told once when a shard passes the high-water
  // mark (again only after kel_dns_cachedb_clean).
  std::mutex hooklock;
  kel_dns_cachedb_hook_t hook = nullptr;
  void *hookarg = nullptr;
  std::atomic<bool> told{false};
  // Apart from the database: its memory comes without the shards'
  // alignment.
  std::unique_ptr<Shard[]> shard_mem{new Shard[kShards]};
  std::span<Shard, kShards> shards{shard_mem.get(), kShards};
};

CacheDB *cdb(dns_db_t *db) {
  REQUIRE(db != nullptr && db->impmagic == CDB_MAGIC);
  return reinterpret_cast<CacheDB *>(db);
}

// The cache's hash of a name folds its bytes in from the root end: the
// search for a cut looks up every suffix of a name, and gets all their
// hashes from one pass.  Keyed at random for each process, so that names
// cannot be chosen to crowd one bucket.
std::uint32_t hash_seed() {
  static const std::uint32_t seed = [] {
    std::uint32_t k = 0;
    kel_random_buf(&k, sizeof(k));
    return k ^ 2166136261u;
  }();
  return seed;
}

constexpr auto kLower = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned int c = 0; c < 256; c++)
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return t;
}();

std::uint32_t hash_fold(std::uint32_t h, const unsigned char *from, const unsigned char *to) {
  while (to != from) h = (h ^ kLower[*--to]) * 16777619u;
  return h;
}

// Spreads FNV's weak low bits (the shard and the bucket come from them).
std::uint32_t hash_final(std::uint32_t h) {
  h = (h ^ (h >> 16)) * 0x7feb352du;
  h = (h ^ (h >> 15)) * 0x846ca68bu;
  return h ^ (h >> 16);
}

std::uint32_t name_hash(const dns_name_t *name) {
  return hash_final(hash_fold(hash_seed(), name->ndata, name->ndata + name->length));
}

// hashes[k] is the hash of the suffix of k + 1 labels (hashes[0] the
// root's).  Returns the label count.
unsigned int suffix_hashes(const dns_name_t *name, std::uint32_t *hashes) {
  const unsigned int labels = dns_name_countlabels(name);
  unsigned char offsets[DNS_NAME_MAXLABELS];
  unsigned int at = 0;
  for (unsigned int i = 0; i < labels; i++) {
    offsets[i] = static_cast<unsigned char>(at);
    at += name->ndata[at] + 1u;
  }
  std::uint32_t h = hash_seed();
  const unsigned char *end = name->ndata + name->length;
  for (unsigned int k = 0; k < labels; k++) {
    const unsigned char *label = name->ndata + offsets[labels - 1 - k];
    h = hash_fold(h, label, end);
    end = label;
    hashes[k] = hash_final(h);
  }
  return labels;
}

unsigned int shard_of(std::uint32_t hash) { return hash & (kShards - 1); }

kel_stdtime_t now_or_clock(kel_stdtime_t now) {
  if (now != 0) return now;
  kel_stdtime_get(&now);
  return now;
}

// --- LRU and memory --------------------------------------------------------

void lru_unlink(Shard &s, Node *n) {
  if (n->lru_prev != nullptr) n->lru_prev->lru_next = n->lru_next;
  else s.lru_head = n->lru_next;
  if (n->lru_next != nullptr) n->lru_next->lru_prev = n->lru_prev;
  else s.lru_tail = n->lru_prev;
  n->lru_prev = n->lru_next = nullptr;
}

void lru_front(Shard &s, Node *n) {
  if (!n->linked) return;
  std::uint32_t front = s.fronts.load(std::memory_order_relaxed) + 1;
  s.fronts.store(front, std::memory_order_relaxed);
  n->front_at.store(front, std::memory_order_relaxed);
  if (s.lru_head == n) return;
  lru_unlink(s, n);
  n->lru_next = s.lru_head;
  if (s.lru_head != nullptr) s.lru_head->lru_prev = n;
  s.lru_head = n;
  if (s.lru_tail == nullptr) s.lru_tail = n;
}

void node_unref(CacheDB *db, Node *n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Nobody holds it and no reader can reach it: its rrsets go with it.
  RrsetList::destroy(n->rrsets.load(std::memory_order_relaxed));
  dns_name_free(&n->owner, db->common.mctx);
  delete n;
}

// Lock held.  Makes `items` the node's rrsets (a new list, published at
// once); the old list goes once no reader can be in it.  Counts the bytes
// of rrsets that came and went.
void set_rrsets(Shard &s, Node *n, const std::vector<Rrset *> &items) {
  RrsetList *old = n->rrsets.load(std::memory_order_relaxed);
  std::span<Rrset *> before = view(old);
  // A node out of the table (a writer still held it) is no longer the
  // shard's to count.
  for (Rrset *r : before)
    if (std::find(items.begin(), items.end(), r) == items.end()) {
      n->bytes -= r->bytes();
      if (n->linked) s.bytes -= r->bytes();
    }
  for (Rrset *r : items)
    if (std::find(before.begin(), before.end(), r) == before.end()) {
      n->bytes += r->bytes();
      if (n->linked) s.bytes += r->bytes();
    }
  n->rrsets.store(RrsetList::make(items));
  if (old != nullptr)
    s.retired.retire([](void *l, void *) { RrsetList::destroy(static_cast<RrsetList *>(l)); },
                     old, nullptr);
}

// Takes the node out of its shard (lock held) and lets go of the table's
// reference once no reader can still find it there.
void unlink_node(CacheDB *db, Shard &s, Node *n) {
  s.names.erase(n);
  lru_unlink(s, n);
  n->linked = false;
  s.bytes -= n->bytes;
  db->nodes.fetch_sub(1, std::memory_order_relaxed);
  s.retired.retire(
      [](void *node, void *cache) {
        node_unref(static_cast<CacheDB *>(cache), static_cast<Node *>(node));
      },
      n, db);
}

void drop_rrsets(Shard &s, Node *n) {
  if (n->rrsets.load(std::memory_order_relaxed) != nullptr) set_rrsets(s, n, {});
}

std::size_t share_of(std::size_t max) { return max / kShards; }
std::size_t high_water(std::size_t share) { return share - share / 16; }
std::size_t low_water(std::size_t share) { return share - share / 8; }

// Lock held.  Frees least recently used nodes until the shard holds at
// most `share` bytes; `keep` (the node being written) stays.  A node a
// reader marked goes to the front instead, once: a second pass takes
// marked ones too, so the limit holds even when every name is read.
void trim_shard(CacheDB *db, Shard &s, std::size_t share, Node *keep) {
  for (int pass = 0; pass < 2 && s.bytes > share; pass++) {
    Node *n = s.lru_tail;
    while (s.bytes > share && n != nullptr) {
      Node *prev = n->lru_prev;
      if (pass == 0 && n->wanted.load(std::memory_order_relaxed)) {
        n->wanted.store(false, std::memory_order_relaxed);
        lru_front(s, n);
      } else if (n != keep) {
        drop_rrsets(s, n);
        unlink_node(db, s, n);
      }
      n = prev;
    }
  }
}

// Lock held.  After a write: past the high-water mark the owner's cleaner
// is told (once); over the share the writer cleans itself.
void writer_clean(CacheDB *db, Shard &s, Node *keep) {
  std::size_t max = db->maxsize.load(std::memory_order_relaxed);
  if (max == 0) return;
  std::size_t share = share_of(max);
  if (s.bytes > high_water(share) && !db->told.load(std::memory_order_relaxed) &&
      !db->told.exchange(true)) {
    std::lock_guard<std::mutex> guard(db->hooklock);
    if (db->hook != nullptr) db->hook(db->hookarg);
  }
  if (s.bytes > share) trim_shard(db, s, share, keep);
}

// The node's rrsets still alive (lock held, or inside a ReadSection).
std::vector<Rrset *> alive_rrsets(const Node *n, kel_stdtime_t now) {
  std::vector<Rrset *> live;
  for (Rrset *r : n->data())
    if (r->alive(now)) live.push_back(r);
  return live;
}

// Lock held.  Drops expired rrsets of a node a writer touches.
void prune_expired(Shard &s, Node *n, kel_stdtime_t now) {
  std::vector<Rrset *> live = alive_rrsets(n, now);
  if (live.size() != n->data().size()) set_rrsets(s, n, live);
}

// --- rdatasets over stored rrsets -----------------------------------------

// private1: the rrset (a reference), privateuint4: the current record.
// The rrset owns its data, so a handle needs no reference to the database
// (one shared count would be passed between all workers on every answer).
void rds_disassociate(dns_rdataset_t *rds) { rrset_unref(static_cast<Rrset *>(rds->private1)); }

kel_result_t rds_first(dns_rdataset_t *rds) {
  auto *r = static_cast<Rrset *>(rds->private1);
  rds->privateuint4 = 0;
  return r->count() == 0 ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t rds_next(dns_rdataset_t *rds) {
  auto *r = static_cast<Rrset *>(rds->private1);
  if (rds->privateuint4 >= r->count()) return KEL_R_NOMORE;
  rds->privateuint4++;
  return rds->privateuint4 >= r->count() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  auto *r = static_cast<Rrset *>(rds->private1);
  unsigned int i = rds->privateuint4;
  REQUIRE(i < r->count());
  kel_region_t region;
  region.base = r->data() + r->starts()[i];
  region.length = r->starts()[i + 1] - r->starts()[i];
  dns_rdata_fromregion(rdata, r->rdclass, r->type, &region);
}

void rds_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  rrset_ref(static_cast<Rrset *>(source->private1));
  *target = *source;
  target->link.prev = target->link.next = nullptr;
  target->privateuint4 = 0;
}

unsigned int rds_count(dns_rdataset_t *rds) {
  return static_cast<Rrset *>(rds->private1)->count();
}

void rds_expire(dns_rdataset_t *rds) {
  // Stored rrsets are shared and immutable; the holder's copy stops
  // counting down instead.
  rds->ttl = 0;
}

// A delegation from the cache whose targets lie in a zone served here (a
// referral the zone's glue completes): the zone database keeps what their
// lookups there found, at the version they read.  Other rrsets of the
// cache keep nothing: their targets are seldom asked for twice.
kel_result_t rds_getadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options,
                               const dns_acacheentry_t **entryp) {
  if (rds->type != dns_rdatatype_ns) return KEL_R_NOTFOUND;
  return kel_dns_zoneaddl_get(db, version, target, source, type, acache, options, entryp);
}

kel_result_t rds_setadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options, dns_dbnode_t *node,
                               const dns_name_t *foundname, const dns_acacheentry_t **entryp) {
  if (rds->type != dns_rdatatype_ns) return KEL_R_NOTIMPLEMENTED;
  return kel_dns_zoneaddl_set(db, version, target, source, type, acache, options, node, foundname,
                              entryp);
}

const dns_rdatasetmethods_t positive_methods = {
    rds_disassociate, rds_first, rds_next, rds_current, rds_clone, rds_count,
    nullptr,          nullptr,   nullptr,  nullptr,     nullptr,   rds_expire, nullptr, nullptr,
    rds_getadditional, rds_setadditional, nullptr,
};

const dns_rdatasetmethods_t negative_methods = {
    rds_disassociate, rds_first, rds_next, rds_current, rds_clone,       rds_count,
    nullptr,          nullptr,   nullptr,  nullptr,     nullptr,         rds_expire,
    dns_ncache_towire, nullptr, nullptr, nullptr, nullptr,
};

void bind_rrset(CacheDB *db, Rrset *r, kel_stdtime_t now, dns_rdataset_t *rds) {
  if (rds == nullptr) return;
  if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
  (void)db;
  rrset_ref(r);
  rds->methods = r->negative() ? &negative_methods : &positive_methods;
  rds->rdclass = r->rdclass;
  rds->type = r->type;
  rds->covers = r->covers;
  rds->ttl = r->expire > now ? r->expire - now : 0;
  rds->trust = r->trust;
  rds->attributes = DNS_RDATASETATTR_CACHE | r->attributes;
  rds->count = DNS_RDATASET_COUNT_UNDEFINED;
  rds->private1 = r;
  rds->private2 = nullptr;
  rds->privateuint4 = 0;
}

// --- lookups ----------------------------------------------------------------

// Inside a ReadSection (or lock held).  The node of a name, or null.
Node *lookup(Shard &s, std::uint32_t hash, const dns_name_t *name) {
  return s.names.find(hash, name);
}

// A reader's use of a node (no lock).  At most the nodes put at the front
// since this one went there are ahead of it: while those are fewer than a
// quarter of the shard, it stays where it is, far from the end that
// cleaning takes.  Further back, the node is marked and the writer that
// would drop it moves it to the front.  So a hot name costs no writes
// (each a cache line taken from another worker) on every answer.
void lru_touch(Shard &s, Node *n) {
  std::uint32_t since =
      s.fronts.load(std::memory_order_relaxed) - n->front_at.load(std::memory_order_relaxed);
  if (since <= s.names.size() / 4) return;
  if (!n->wanted.load(std::memory_order_relaxed)) n->wanted.store(true, std::memory_order_relaxed);
}

Node *attach_node(Node *n) {
  n->refs.fetch_add(1, std::memory_order_relaxed);
  return n;
}

Rrset *find_rrset(Node *n, dns_rdatatype_t type, dns_rdatatype_t covers, kel_stdtime_t now) {
  for (Rrset *r : n->data())
    if (r->type == type && r->covers == covers && r->alive(now)) return r;
  return nullptr;
}

bool pending(dns_trust_t t) {
  return t == dns_trust_pending_additional || t == dns_trust_pending_answer;
}
bool glue_rank(dns_trust_t t) { return t == dns_trust_additional || t == dns_trust_glue; }

// Whether a find may hand out data of this trust, and as what.
enum class Use { no, answer, glue };
Use usable(dns_trust_t t, unsigned int options) {
  if (pending(t)) return (options & DNS_DBFIND_PENDINGOK) != 0 ? Use::answer : Use::no;
  if (glue_rank(t))
    return (options & (DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK)) != 0 ? Use::glue : Use::no;
  return Use::answer;
}

struct Found {
  Node *node = nullptr;
  Rrset *rrset = nullptr;
  Rrset *sig = nullptr;
};

// The deepest NS (and, when wanted, DNAME at a proper ancestor) at or
// above name.
kel_result_t find_cut(CacheDB *db, const dns_name_t *name, bool exact_ok, bool want_dname,
                      kel_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  ReadSection reading;
  std::uint32_t hashes[DNS_NAME_MAXLABELS];
  const unsigned int labels = suffix_hashes(name, hashes);
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  for (unsigned int n = labels; n >= 1; n--) {
    bool self = n == labels;
    if (self && !exact_ok && !want_dname) continue;
    dns_name_getlabelsequence(name, labels - n, n, &suffix);
    std::uint32_t hash = hashes[n - 1];
    Shard &s = db->shards[shard_of(hash)];
    Node *node = lookup(s, hash, &suffix);
    if (node == nullptr) continue;
    Rrset *found = nullptr;
    dns_rdatatype_t type = 0;
    if (want_dname && !self) {
      found = find_rrset(node, dns_rdatatype_dname, 0, now);
      if (found != nullptr && usable(found->trust, 0) == Use::no) found = nullptr;
      if (found != nullptr) type = dns_rdatatype_dname;
    }
    if (found == nullptr && (self ? exact_ok : true)) {
      found = find_rrset(node, dns_rdatatype_ns, 0, now);
      if (found != nullptr && pending(found->trust)) found = nullptr;
      if (found != nullptr) type = dns_rdatatype_ns;
    }
    if (found == nullptr) continue;
    Rrset *sig = find_rrset(node, dns_rdatatype_rrsig, type, now);
    if (foundname != nullptr) RUNTIME_CHECK(dns_name_copy(&suffix, foundname, nullptr) == KEL_R_SUCCESS);
    bind_rrset(db, found, now, rdataset);
    if (sig != nullptr) bind_rrset(db, sig, now, sigrdataset);
    if (nodep != nullptr) *nodep = attach_node(node);
    lru_touch(s, node);
    return type == dns_rdatatype_dname ? DNS_R_DNAME : DNS_R_DELEGATION;
  }
  return KEL_R_NOTFOUND;
}

// --- methods ----------------------------------------------------------------

void c_detachnode(dns_db_t *dbp, dns_dbnode_t **nodep);
kel_result_t c_addrdataset(dns_db_t *dbp, dns_dbnode_t *nodep, dns_dbversion_t *,
                           kel_stdtime_t now, dns_rdataset_t *rdataset, unsigned int,
                           dns_rdataset_t *addedrdataset);

void c_attach(dns_db_t *source, dns_db_t **targetp) {
  cdb(source)->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void c_detach(dns_db_t **dbp) {
  CacheDB *db = cdb(*dbp);
  *dbp = nullptr;
  if (db->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (Shard &s : db->shards) {
    s.retired.drain();
    s.names.for_each([db](Node *n) {
      n->linked = false;
      node_unref(db, n);
    });
    s.names.clear();
  }
  kel_mem_t *mctx = db->common.mctx;
  db->common.magic = 0;
  db->~CacheDB();
  kel_mem_put(mctx, db, sizeof(CacheDB));
  kel_mem_detach(&mctx);
}

// The cache has one version, always current.
int the_version;
void c_currentversion(dns_db_t *, dns_dbversion_t **versionp) {
  *versionp = reinterpret_cast<dns_dbversion_t *>(&the_version);
}
kel_result_t c_newversion(dns_db_t *, dns_dbversion_t **) { return KEL_R_NOTIMPLEMENTED; }
void c_attachversion(dns_db_t *, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  *targetp = source;
}
void c_closeversion(dns_db_t *, dns_dbversion_t **versionp, bool) { *versionp = nullptr; }

kel_result_t c_findnode(dns_db_t *dbp, const dns_name_t *name, bool create,
                        dns_clientinfomethods_t *, dns_clientinfo_t *, dns_dbnode_t **nodep) {
  CacheDB *db = cdb(dbp);
  REQUIRE(dns_name_isabsolute(name));
  std::uint32_t hash = name_hash(name);
  unsigned int si = shard_of(hash);
  Shard &s = db->shards[si];
  if (!create) {
    ReadSection reading;
    Node *n = lookup(s, hash, name);
    if (n == nullptr) return KEL_R_NOTFOUND;
    *nodep = reinterpret_cast<dns_dbnode_t *>(attach_node(n));
    return KEL_R_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  Node *n = lookup(s, hash, name);
  if (n == nullptr) {
    n = new Node;
    n->shard = si;
    n->hash = hash;
    dns_name_init(&n->owner, nullptr);
    RUNTIME_CHECK(dns_name_dupwithoffsets(name, db->common.mctx, &n->owner) == KEL_R_SUCCESS);
    n->bytes += 2 * name->length;
    s.names.insert(n);
    s.bytes += n->bytes;
    n->lru_next = s.lru_head;
    if (s.lru_head != nullptr) s.lru_head->lru_prev = n;
    s.lru_head = n;
    if (s.lru_tail == nullptr) s.lru_tail = n;
    std::uint32_t front = s.fronts.load(std::memory_order_relaxed) + 1;
    s.fronts.store(front, std::memory_order_relaxed);
    n->front_at.store(front, std::memory_order_relaxed);
    db->nodes.fetch_add(1, std::memory_order_relaxed);
  }
  *nodep = reinterpret_cast<dns_dbnode_t *>(attach_node(n));
  return KEL_R_SUCCESS;
}

kel_result_t c_find(dns_db_t *dbp, const dns_name_t *name, dns_dbversion_t *,
                    dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                    dns_dbnode_t **nodep, dns_name_t *foundname, dns_clientinfomethods_t *,
                    dns_clientinfo_t *, dns_rdataset_t *rdataset,
                    dns_rdataset_t *sigrdataset) {
  CacheDB *db = cdb(dbp);
  now = now_or_clock(now);
  ReadSection reading;
  {
    std::uint32_t hash = name_hash(name);
    Shard &s = db->shards[shard_of(hash)];
    Node *node = lookup(s, hash, name);
    if (node != nullptr) {
      Found answer, cname, nxrrset, nxdomain;
      bool anydata = false;
      for (Rrset *r : node->data()) {
        if (!r->alive(now)) continue;
        if (r->negative()) {
          if (usable(r->trust, options) == Use::no) continue;
          if ((r->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0) nxdomain.rrset = r;
          else if (r->covers == type) nxrrset.rrset = r;
          continue;
        }
        if (r->type == dns_rdatatype_rrsig) {
          if (r->covers == type) answer.sig = r;
          if (r->covers == dns_rdatatype_cname) cname.sig = r;
          continue;
        }
        if (usable(r->trust, options) != Use::no) anydata = true;
        if (r->type == type) answer.rrset = r;
        else if (r->type == dns_rdatatype_cname) cname.rrset = r;
      }
      kel_result_t result = KEL_R_NOTFOUND;
      Found *use = nullptr;
      if (type == dns_rdatatype_any) {
        if (anydata) result = KEL_R_SUCCESS;
        else if (nxdomain.rrset != nullptr) use = &nxdomain, result = DNS_R_NCACHENXDOMAIN;
      } else if (answer.rrset != nullptr && usable(answer.rrset->trust, options) != Use::no) {
        use = &answer;
        result = usable(answer.rrset->trust, options) == Use::glue ? kel_result_t(DNS_R_GLUE)
                                                                 : kel_result_t(KEL_R_SUCCESS);
      } else if (nxdomain.rrset != nullptr) {
        use = &nxdomain;
        result = DNS_R_NCACHENXDOMAIN;
      } else if (nxrrset.rrset != nullptr) {
        use = &nxrrset;
        result = DNS_R_NCACHENXRRSET;
      } else if (cname.rrset != nullptr && type != dns_rdatatype_cname &&
                 type != dns_rdatatype_rrsig && type != dns_rdatatype_nsec &&
                 usable(cname.rrset->trust, options) == Use::answer) {
        use = &cname;
        result = DNS_R_CNAME;
      }
      if (result != KEL_R_NOTFOUND) {
        if (foundname != nullptr)
          RUNTIME_CHECK(dns_name_copy(name, foundname, nullptr) == KEL_R_SUCCESS);
        if (use != nullptr) {
          bind_rrset(db, use->rrset, now, rdataset);
          if (use->sig != nullptr) bind_rrset(db, use->sig, now, sigrdataset);
        }
        if (nodep != nullptr) *nodep = reinterpret_cast<dns_dbnode_t *>(attach_node(node));
        lru_touch(s, node);
        return result;
      }
    }
  }
  // Nothing usable at the name: a DNAME above it, or the deepest cut.
  Node *cut = nullptr;
  kel_result_t result = find_cut(db, name, true, true, now,
                                 reinterpret_cast<dns_dbnode_t **>(&cut), foundname, rdataset,
                                 sigrdataset);
  if (result == KEL_R_NOTFOUND) return result;
  if (nodep != nullptr) *nodep = reinterpret_cast<dns_dbnode_t *>(cut);
  else c_detachnode(dbp, reinterpret_cast<dns_dbnode_t **>(&cut));
  return result;
}

kel_result_t c_findzonecut(dns_db_t *dbp, const dns_name_t *name, unsigned int options,
                           kel_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  now = now_or_clock(now);
  CacheDB *db = cdb(dbp);
  Node *cut = nullptr;
  kel_result_t result = find_cut(db, name, (options & DNS_DBFIND_NOEXACT) == 0, false, now,
                                 reinterpret_cast<dns_dbnode_t **>(&cut), foundname, rdataset,
                                 sigrdataset);
  if (result != DNS_R_DELEGATION) return KEL_R_NOTFOUND;
  if (nodep != nullptr) *nodep = reinterpret_cast<dns_dbnode_t *>(cut);
  else c_detachnode(dbp, reinterpret_cast<dns_dbnode_t **>(&cut));
  return KEL_R_SUCCESS;
}

void c_attachnode(dns_db_t *, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  *targetp = reinterpret_cast<dns_dbnode_t *>(attach_node(reinterpret_cast<Node *>(source)));
}

void c_detachnode(dns_db_t *dbp, dns_dbnode_t **nodep) {
  CacheDB *db = cdb(dbp);
  Node *n = reinterpret_cast<Node *>(*nodep);
  *nodep = nullptr;
  // The table holds a reference while the node is in it: the last one
  // goes only once the node is out of the table, when no other thread can
  // reach it.
  node_unref(db, n);
}

kel_result_t c_createiterator(dns_db_t *, unsigned int, dns_dbiterator_t **) {
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t c_findrdataset(dns_db_t *dbp, dns_dbnode_t *nodep, dns_dbversion_t *,
                            dns_rdatatype_t type, dns_rdatatype_t covers, kel_stdtime_t now,
                            dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  CacheDB *db = cdb(dbp);
  Node *n = reinterpret_cast<Node *>(nodep);
  now = now_or_clock(now);
  ReadSection reading;
  Rrset *r = find_rrset(n, type, covers, now);
  Rrset *neg = nullptr;
  if (r == nullptr && type != 0) {
    for (Rrset *x : n->data())
      if (x->negative() && x->alive(now) &&
          ((x->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 || x->covers == type))
        neg = x;
  }
  if (r == nullptr && neg == nullptr) return KEL_R_NOTFOUND;
  if (r == nullptr) {
    bind_rrset(db, neg, now, rdataset);
    return (neg->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 ? DNS_R_NCACHENXDOMAIN
                                                               : DNS_R_NCACHENXRRSET;
  }
  bind_rrset(db, r, now, rdataset);
  if (type != dns_rdatatype_rrsig && type != 0) {
    Rrset *sig = find_rrset(n, dns_rdatatype_rrsig, type, now);
    if (sig != nullptr) bind_rrset(db, sig, now, sigrdataset);
  }
  return KEL_R_SUCCESS;
}

struct Iter {
  dns_rdatasetiter_t common;
  CacheDB *db;
  std::vector<Rrset *> rrsets;
  std::size_t at = 0;
};

void it_destroy(dns_rdatasetiter_t **itp) {
  auto *it = reinterpret_cast<Iter *>(*itp);
  *itp = nullptr;
  for (Rrset *r : it->rrsets) rrset_unref(r);
  dns_db_t *db = &it->db->common;
  dns_db_detach(&db);
  delete it;
}
kel_result_t it_first(dns_rdatasetiter_t *itp) {
  auto *it = reinterpret_cast<Iter *>(itp);
  it->at = 0;
  return it->rrsets.empty() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}
kel_result_t it_next(dns_rdatasetiter_t *itp) {
  auto *it = reinterpret_cast<Iter *>(itp);
  if (it->at < it->rrsets.size()) it->at++;
  return it->at >= it->rrsets.size() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}
void it_current(dns_rdatasetiter_t *itp, dns_rdataset_t *rds) {
  auto *it = reinterpret_cast<Iter *>(itp);
  REQUIRE(it->at < it->rrsets.size());
  bind_rrset(it->db, it->rrsets[it->at], itp->now, rds);
}
const dns_rdatasetitermethods_t iter_methods = {it_destroy, it_first, it_next, it_current};

// Order of an iteration: data by type, then signatures by covered type,
// then negative entries.
int iter_rank(const Rrset *r) {
  if (r->negative()) return 2;
  return r->type == dns_rdatatype_rrsig ? 1 : 0;
}

kel_result_t c_allrdatasets(dns_db_t *dbp, dns_dbnode_t *nodep, dns_dbversion_t *,
                            kel_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  CacheDB *db = cdb(dbp);
  Node *n = reinterpret_cast<Node *>(nodep);
  now = now_or_clock(now);
  auto *it = new Iter;
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &iter_methods;
  it->common.db = dbp;
  it->common.node = nodep;
  it->common.version = nullptr;
  it->common.now = now;
  dns_db_t *ref = nullptr;
  dns_db_attach(dbp, &ref);
  it->db = db;
  {
    ReadSection reading;
    it->rrsets = alive_rrsets(n, now);
    for (Rrset *r : it->rrsets) rrset_ref(r);
  }
  std::sort(it->rrsets.begin(), it->rrsets.end(), [](const Rrset *a, const Rrset *b) {
    int ra = iter_rank(a), rb = iter_rank(b);
    if (ra != rb) return ra < rb;
    return ra == 0 ? a->type < b->type : a->covers < b->covers;
  });
  *iteratorp = &it->common;
  return KEL_R_SUCCESS;
}

Rrset *copy_rrset(dns_rdataset_t *rds, kel_stdtime_t now, dns_ttl_t maxttl) {
  // Sized first, to make the rrset in one allocation.
  std::size_t records = 0, bytes = 0;
  for (kel_result_t res = dns_rdataset_first(rds); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    records++;
    bytes += rdata.length;
  }
  Rrset *r = Rrset::make(records, bytes);
  r->type = rds->type;
  r->covers = rds->covers;
  r->rdclass = rds->rdclass;
  r->trust = rds->trust;
  r->attributes = rds->attributes & (DNS_RDATASETATTR_NEGATIVE | DNS_RDATASETATTR_NXDOMAIN);
  dns_ttl_t ttl = rds->ttl;
  if (maxttl != 0 && ttl > maxttl) ttl = maxttl;
  r->expire = now + ttl;
  // Duplicates in a reply count once: compared one by one in a small
  // rrset, through a set in a large one (a reply may carry thousands).
  std::unordered_set<std::string_view> seen;
  auto duplicate = [&](std::string_view v) {
    if (records > kRecordsComparedInTurn) return !seen.emplace(v).second;
    for (unsigned int i = 0; i < r->count(); i++)
      if (r->record(i) == v) return true;
    return false;
  };
  for (kel_result_t res = dns_rdataset_first(rds); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    std::string_view v(reinterpret_cast<const char *>(rdata.data), rdata.length);
    if (!duplicate(v)) r->append(v);
  }
  return r;
}

kel_result_t c_addrdataset(dns_db_t *dbp, dns_dbnode_t *nodep, dns_dbversion_t *,
                           kel_stdtime_t now, dns_rdataset_t *rdataset, unsigned int,
                           dns_rdataset_t *addedrdataset) {
  CacheDB *db = cdb(dbp);
  Node *n = reinterpret_cast<Node *>(nodep);
  now = now_or_clock(now);
  // Type 0 is the negative entries' own, made by dns_ncache_add: records of
  // type 0 from elsewhere (a reply) would be read as a denial, under
  // owners of the sender's choosing.
  bool negative = (rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
  if ((rdataset->type == 0) != negative) return DNS_R_UNKNOWN;
  Rrset *fresh = copy_rrset(rdataset, now, 0);
  bool nxdomain = (fresh->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0;
  Shard &s = db->shards[n->shard];
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<Rrset *> live = alive_rrsets(n, now);
  // The rrsets the new one would replace: the same type, the negative
  // entry for its type and a denial of the name (positive data), or every
  // rrset (a denial of the name).  Any of higher trust keeps its place and
  // wins.
  auto replaced = [&](const Rrset *r) {
    if (r->type == fresh->type && r->covers == fresh->covers &&
        (r->attributes & DNS_RDATASETATTR_NXDOMAIN) ==
            (fresh->attributes & DNS_RDATASETATTR_NXDOMAIN))
      return true;
    if (nxdomain) return true;
    if (fresh->negative()) return r->type == fresh->covers && r->covers == 0;
    if (!r->negative()) return false;
    if ((r->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0) return true;
    dns_rdatatype_t covered = fresh->type == dns_rdatatype_rrsig ? fresh->covers : fresh->type;
    return r->covers == covered;
  };
  for (Rrset *r : live) {
    if (!replaced(r) || r->trust <= fresh->trust) continue;
    if (r->type == fresh->type && r->covers == fresh->covers) bind_rrset(db, r, now, addedrdataset);
    rrset_unref(fresh);
    // Expired data goes all the same.
    if (live.size() != n->data().size()) set_rrsets(s, n, live);
    return DNS_R_UNCHANGED;
  }
  live.erase(std::remove_if(live.begin(), live.end(), replaced), live.end());
  live.push_back(fresh);
  set_rrsets(s, n, live);
  rrset_unref(fresh);  // the node's list holds it now
  if (n->linked) lru_front(s, n);
  bind_rrset(db, fresh, now, addedrdataset);
  writer_clean(db, s, n);
  return KEL_R_SUCCESS;
}

kel_result_t c_deleterdataset(dns_db_t *dbp, dns_dbnode_t *nodep, dns_dbversion_t *,
                              dns_rdatatype_t type, dns_rdatatype_t covers) {
  CacheDB *db = cdb(dbp);
  Node *n = reinterpret_cast<Node *>(nodep);
  Shard &s = db->shards[n->shard];
  std::lock_guard<std::mutex> guard(s.lock);
  std::span<Rrset *> before = n->data();
  std::vector<Rrset *> kept;
  for (Rrset *r : before)
    if (r->type != type || r->covers != covers) kept.push_back(r);
  bool any = kept.size() != before.size();
  if (any) set_rrsets(s, n, kept);
  return any ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_UNCHANGED);
}

unsigned int c_nodecount(dns_db_t *dbp) { return cdb(dbp)->nodes.load(std::memory_order_relaxed); }

kel_result_t c_nodename(dns_db_t *, dns_dbnode_t *nodep, dns_name_t *name) {
  return dns_name_copy(reinterpret_cast<Node *>(nodep)->name(), name, nullptr);
}

// A cache file holds what an earlier run learnt: it is loaded as answers
// (a reply would have given it that trust), each TTL counting from now.
kel_result_t load_add(void *arg, const dns_name_t *owner, dns_rdataset_t *rdataset) {
  auto *dbp = static_cast<dns_db_t *>(arg);
  dns_dbnode_t *node = nullptr;
  kel_result_t r = c_findnode(dbp, owner, true, nullptr, nullptr, &node);
  if (r != KEL_R_SUCCESS) return r;
  dns_trust_t saved = rdataset->trust;
  rdataset->trust = dns_trust_answer;
  r = c_addrdataset(dbp, node, nullptr, 0, rdataset, 0, nullptr);
  rdataset->trust = saved;
  c_detachnode(dbp, &node);
  return r == DNS_R_UNCHANGED ? KEL_R_SUCCESS : r;
}

kel_result_t c_beginload(dns_db_t *dbp, dns_rdatacallbacks_t *callbacks) {
  callbacks->add = load_add;
  callbacks->add_private = dbp;
  return KEL_R_SUCCESS;
}

kel_result_t c_endload(dns_db_t *dbp, dns_rdatacallbacks_t *callbacks) {
  return callbacks->add_private == dbp ? KEL_R_SUCCESS : KEL_R_FAILURE;
}

const dns_dbmethods_t cache_methods = {
    c_attach,
    c_detach,
    c_beginload,
    c_endload,
    nullptr,  // dumpsource
    c_currentversion,
    c_newversion,
    c_attachversion,
    c_closeversion,
    c_findnode,
    c_find,
    c_findzonecut,
    c_attachnode,
    c_detachnode,
    c_createiterator,
    c_findrdataset,
    c_allrdatasets,
    c_addrdataset,
    nullptr,  // subtractrdataset
    c_deleterdataset,
    nullptr,  // issecure
    c_nodecount,
    nullptr,  // ispersistent
    nullptr,  // settask
    nullptr,  // getoriginnode
    nullptr,  // getnsec3parameters
    nullptr,  // findnsec3node
    nullptr,  // getrrsetstats
    c_nodename,
    nullptr,  // prefetch
};

}  // namespace
}  // namespace kel_cdb

using namespace kel_cdb;

kel_result_t kel_dns_cachedb_create(kel_mem_t *mctx, const dns_name_t *origin,
                                    dns_rdataclass_t rdclass, dns_db_t **dbp) {
  void *mem = kel_mem_get(mctx, sizeof(CacheDB));
  auto *db = new (mem) CacheDB;
  db->common.magic = DNS_DB_MAGIC;
  db->common.impmagic = CDB_MAGIC;
  db->common.servingzones = 0;
  db->common.methods = &cache_methods;
  db->common.attributes = DNS_DBATTR_CACHE;
  db->common.rdclass = rdclass;
  db->common.mctx = nullptr;
  kel_mem_attach(mctx, &db->common.mctx);
  dns_fixedname_init(&db->originfn);
  RUNTIME_CHECK(dns_name_copy(origin, &db->originfn.name, nullptr) == KEL_R_SUCCESS);
  db->common.origin = &db->originfn.name;
  *dbp = &db->common;
  return KEL_R_SUCCESS;
}

bool kel_dns_cachedb_is(dns_db_t *db) { return db != nullptr && db->impmagic == CDB_MAGIC; }

void kel_dns_cachedb_setmaxsize(dns_db_t *dbp, std::size_t size) {
  cdb(dbp)->maxsize.store(size, std::memory_order_relaxed);
}

void kel_dns_cachedb_sethook(dns_db_t *dbp, kel_dns_cachedb_hook_t hook, void *arg) {
  CacheDB *db = cdb(dbp);
  std::lock_guard<std::mutex> guard(db->hooklock);
  db->hook = hook;
  db->hookarg = arg;
}

void kel_dns_cachedb_clean(dns_db_t *dbp, kel_stdtime_t now, bool expired) {
  CacheDB *db = cdb(dbp);
  now = now_or_clock(now);
  // Told again from here on: a writer passing the mark while this runs
  // calls for another round.
  db->told.store(false);
  std::size_t max = db->maxsize.load(std::memory_order_relaxed);
  for (Shard &s : db->shards) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (expired) {
      for (Node *n = s.lru_tail; n != nullptr;) {
        Node *prev = n->lru_prev;
        bool had = !n->data().empty();
        prune_expired(s, n, now);
        // A name held by someone (a writer between findnode and
        // addrdataset) stays; so does one that never had data yet.
        if (had && n->data().empty() && n->refs.load() == 1) unlink_node(db, s, n);
        n = prev;
      }
    }
    if (max != 0 && s.bytes > low_water(share_of(max)))
      trim_shard(db, s, low_water(share_of(max)), nullptr);
  }
}

std::size_t kel_dns_cachedb_bytes(dns_db_t *dbp) {
  CacheDB *db = cdb(dbp);
  std::size_t total = 0;
  for (Shard &s : db->shards) {
    std::lock_guard<std::mutex> guard(s.lock);
    total += s.bytes;
  }
  return total;
}

void kel_dns_cachedb_walk(dns_db_t *dbp, kel_stdtime_t now, kel_dns_cachedb_visit_t visit,
                          void *arg) {
  CacheDB *db = cdb(dbp);
  now = now_or_clock(now);
  for (Shard &s : db->shards) {
    // Take the names first: the visitor must not run under the lock.
    std::vector<Node *> nodes;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.names.for_each([&nodes](Node *n) { nodes.push_back(attach_node(n)); });
    }
    for (Node *n : nodes) {
      auto *node = reinterpret_cast<dns_dbnode_t *>(n);
      visit(arg, dbp, node, n->name(), now);
      c_detachnode(dbp, &node);
    }
  }
}

kel_result_t kel_dns_cachedb_flushname(dns_db_t *dbp, const dns_name_t *name, bool tree) {
  CacheDB *db = cdb(dbp);
  std::uint32_t hash = name_hash(name);
  for (Shard &s : db->shards) {
    if (!tree && &s != &db->shards[shard_of(hash)]) continue;
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<Node *> victims;
    if (tree) {
      s.names.for_each([&](Node *n) {
        if (dns_name_issubdomain(n->name(), name)) victims.push_back(n);
      });
    } else if (Node *n = lookup(s, hash, name); n != nullptr) {
      victims.push_back(n);
    }
    for (Node *n : victims) {
      drop_rrsets(s, n);
      unlink_node(db, s, n);
    }
  }
  return KEL_R_SUCCESS;
}
