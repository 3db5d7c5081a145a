// Internal structures of the zone database ("rbt"), shared by its
// modules (core, find, iterators, dump source).
//
// Layout.  Each tree (main and NSEC3) has a lock-free hash of nodes for
// exact lookups and an ordered index (a sorted vector plus a small sorted
// overflow, under a shared lock) for neighbours and walks.  Nodes live
// until the database goes.  A node holds a list of rdataset headers, one
// "slot" per type (linked by next); under each slot top the older versions
// of that rrset hang by down, newest first.  A header is stamped with the
// serial of the version that made it; a reader at serial S uses the first
// header of a slot with serial <= S, and a header with no records marks the
// rrset as deleted.  Serials are never reused (a discarded version burns
// its serial), so uncommitted headers are invisible to every reader.
//
// Writers change a node under its stripe lock and publish with release
// stores; readers take no lock on nodes.  Memory that a reader may still
// be walking is freed only when no open version is old enough to walk it
// (pruning after the oldest version closes, or the limbo list).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <kel/magic.h>
#include <kel/mem.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>

namespace kel_zdb {

struct Chunk;
struct AddTable;
struct AddState;

// Bump allocator in chunks; with live counts, a chunk is freed when its
// last allocation is released.
class Arena {
 public:
  explicit Arena(std::size_t chunksize) : chunksize_(chunksize) {}
  void init(kel_mem_t *mctx) { mctx_ = mctx; }
  // Before the first allocation only.
  void setchunksize(std::size_t chunksize) { chunksize_ = chunksize; }
  // oneline: not across a cache line, where n fits in one.
  void *alloc(std::size_t n, Chunk **chunkp, bool oneline = false);
  void release(Chunk *chunk);
  void destroy();
  std::size_t bytes() const { return bytes_; }

 private:
  kel_mem_t *mctx_ = nullptr;
  std::size_t chunksize_;
  std::mutex lock_;
  Chunk *cur_ = nullptr;
  Chunk *all_ = nullptr;
  std::size_t bytes_ = 0;
};

struct Header {
  std::atomic<Header *> next;  // next slot (meaningful on slot tops)
  std::atomic<Header *> down;  // older version of the same rrset
  Chunk *chunk;                // arena chunk, or NULL: heap
  std::uint32_t serial;
  dns_ttl_t ttl;
  kel_stdtime_t resign;
  std::uint32_t datalen;
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  std::uint16_t count;  // 0: the rrset does not exist
  std::uint8_t trust;
  std::uint8_t flags;  // HEADER_LOADORDER
  // Records follow: 2-octet length, data; in canonical order.  With
  // HEADER_LOADORDER the last 2 * count octets of datalen (2-aligned) are
  // the order the records were added in, as indexes into that order.
  unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
  const unsigned char *data() const {
    return reinterpret_cast<const unsigned char *>(this + 1);
  }
};

inline constexpr std::uint8_t HEADER_LOADORDER = 1;

inline const std::uint16_t *loadorder(const Header *h) {
  if ((h->flags & HEADER_LOADORDER) == 0) return nullptr;
  return reinterpret_cast<const std::uint16_t *>(h->data() + h->datalen) - h->count;
}

// The order of a node's slots (and of node_headers): data types, then
// RRSIGs by the type they cover (a type that covers another, but is no
// RRSIG, by what it covers among its own).  Unique per slot.
inline std::uint64_t slotkey(const Header *h) {
  return h->type == dns_rdatatype_rrsig
             ? (std::uint64_t(1) << 32) | (std::uint64_t(h->covers) << 16)
             : (std::uint64_t(h->type) << 16) | h->covers;
}

inline std::uint32_t typekey(dns_rdatatype_t type, dns_rdatatype_t covers) {
  return (std::uint32_t(type) << 16) | covers;
}

// A node's filter of the slots it holds: one bit per (type, covers)
// hash.  A clear bit proves the rrset absent without walking the slots
// (each one a cache miss); bits are never cleared.  The multiplier gives
// the common types (A, NS, CNAME, SOA, PTR, HINFO, MX, TXT, AAAA, SRV,
// NAPTR, DS, DNAME, NSEC, DNSKEY, NSEC3, NSEC3PARAM, SPF, SVCB, HTTPS,
// CAA) bits of their own.
inline std::uint32_t typebit(dns_rdatatype_t type, dns_rdatatype_t covers) {
  const std::uint32_t key = (std::uint32_t(type) << 16) | covers;
  return std::uint32_t(1) << ((key * 1159688273u) >> 27);
}

struct Node {
  std::atomic<Header *> data;
  std::atomic<std::uint32_t> types;  // typebit of every slot ever installed
  std::atomic<std::uint32_t> changed;  // last version that listed it as changed
  std::uint8_t namelen;
  std::uint8_t labels;
  std::uint8_t nsec3;  // in the NSEC3 tree
  std::uint8_t pad;
  unsigned char *ndata() { return reinterpret_cast<unsigned char *>(this + 1); }
  unsigned char *offsets() { return ndata() + namelen; }
};
// Its name follows: a million-name zone pays for every octet here.
static_assert(sizeof(Node) == 24);

// A name as wire data and offsets (absolute).
struct NameRef {
  const unsigned char *nd;
  const unsigned char *off;
  unsigned int labels;
  unsigned int length;
};
NameRef noderef(Node *n);
int namecmp(const NameRef &a, const NameRef &b);
bool nameeq(const unsigned char *a, const unsigned char *b, unsigned int len);
std::uint32_t namehash(const unsigned char *nd, unsigned int len);
// Points name at the node's storage (read-only, valid while the db lives).
void nodename(Node *n, dns_name_t *name);

// Open addressing, linear probing.  Each slot holds its node's hash
// (never 0; 0: empty) beside the node, so a probe passes other nodes
// without touching them, an insert writes where its probe just looked,
// and a resize places nodes without reading them.  The hash is stored
// after the node: a reader that sees it sees the node.
struct HSlot {
  std::atomic<std::uint32_t> hash;
  std::atomic<Node *> node;
};
struct HTable {
  std::uint32_t mask;
  HSlot *slots;
};

// The hashes of the names that have a node below them (each node's
// proper ancestors down to the origin), never removed, in open
// addressing (0: empty).  A name with neither a node nor its hash here
// never had a name below it, in any version.
struct HSet {
  std::uint32_t mask;
  std::atomic<std::uint32_t> *slots;
};

struct Tree {
  bool nsec3 = false;
  // Exact lookups: lock-free reads; inserts under `lock` exclusively.
  std::atomic<HTable *> table{nullptr};
  std::vector<HTable *> retired;
  std::size_t count = 0;
  // Order: main is sorted except while loading (then `unsorted`); pend is
  // a sorted overflow merged into main when it grows.
  std::shared_mutex lock;
  std::vector<Node *> main;
  std::vector<Node *> pend;
  bool unsorted = false;
  // A reader walked the order while a load was still adding: the load's
  // later names keep it sorted as they come (one sort per reader walk
  // would cost the whole index each time).
  bool walked_while_loading = false;
  std::atomic<std::uint64_t> gen{0};
  // Names with names below them (main tree only): lock-free reads;
  // inserts under `lock` exclusively.
  std::atomic<HSet *> above{nullptr};
  std::vector<HSet *> retired_above;
  std::size_t above_count = 0;
  // Some node or name above one starts with the label "*".
  std::atomic<bool> wild{false};

  Node *find(const unsigned char *nd, unsigned int len, std::uint32_t hash) const;
  // Ask for the line where a find (maybe_above) of hash starts, so that
  // its miss overlaps other work.
  void prefetch(std::uint32_t hash) const {
    if (const HTable *t = table.load(std::memory_order_acquire)) {
      __builtin_prefetch(&t->slots[hash & t->mask]);
    }
  }
  void prefetch_above(std::uint32_t hash) const {
    if (const HSet *t = above.load(std::memory_order_acquire)) {
      __builtin_prefetch(&t->slots[hash & t->mask]);
    }
  }
  // alone: nobody else can be probing (a load into a database nobody
  // else holds), so a table outgrown goes at once.
  void hinsert(kel_mem_t *mctx, Node *n, std::uint32_t hash, bool alone);
  // May a name with this hash have names below it?  (False: it has not.)
  bool maybe_above(std::uint32_t hash) const;
  void above_insert(kel_mem_t *mctx, std::uint32_t hash, bool alone);
  // A set of `size` slots with every hash of the current one (lock held
  // exclusively); the old one goes at once when alone, else with the tree.
  HSet *above_resize(kel_mem_t *mctx, std::uint32_t size, bool alone);
  // While loading, the hashes wait here and go in at once (sorted, into a
  // set sized once) before the load's version is committed or dropped:
  // until then nobody can see data below them.
  std::vector<std::uint32_t> above_pending;
  void above_flush(kel_mem_t *mctx, bool alone);  // lock held exclusively
  void oinsert(Node *n, bool loading);
  void sort_locked();
  void destroy(kel_mem_t *mctx);
};

// Shared access to a tree's order, sorting first when a load left it
// unsorted.  Nests within a thread (a find holds it across its steps);
// never held while taking the tree's lock exclusively.
class OrderLock {
 public:
  explicit OrderLock(Tree &t);
  ~OrderLock();
  OrderLock(const OrderLock &) = delete;
  OrderLock &operator=(const OrderLock &) = delete;

 private:
  Tree &t_;
};

// Readers' references to the current version are counted per thread
// (shards on lines of their own), so that workers answering from the same
// zone do not pass one counter's line between them for every rdataset.
// A shard's word holds its count times two; bit 0 marks it closed.  While
// a version is current the database holds a reference in `refs`, so it
// cannot drop to zero and nobody needs the sum.  When it stops being
// current (a commit, or the last outside reference going), each shard is
// closed with one atomic exchange that also yields its count, which moves
// to `refs`; from then on every count goes to `refs`.  Versions that are
// not current keep their shards closed.
inline constexpr unsigned int VSHARDS = 8;

struct Version {
  std::uint32_t serial;
  // refs: everything that keeps it (handles, rdatasets, iterators),
  // besides the shards' counts; handles: a writer's handles not yet
  // closed (newversion / attachversion).  The writer commits or discards
  // when its last handle closes.  A line of their own keeps `serial` and
  // the writer's fields out of the traffic.
  alignas(64) std::atomic<std::uint32_t> refs;
  std::atomic<std::uint32_t> handles;
  alignas(64) std::atomic<bool> writer;
  bool committed;
  std::mutex clock;
  std::vector<Node *> changed;
  bool loading;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> word{1};
  };
  Shard shards[VSHARDS];
  // Additional data recorded at this version (zoneaddl.cpp): read without
  // a lock by holders of a reference, added under addl_lock, freed when
  // the version goes (free_additional).
  std::atomic<AddTable *> addl{nullptr};
  std::mutex addl_lock;
  AddState *addl_state = nullptr;
};
struct ZoneDB;

// Proofs attached to a wildcard answer (NOQNAME, CLOSEST).
struct Proof {
  std::atomic<int> refs;
  Node *nq_node;
  Header *nq;
  Header *nq_sig;
  Node *ce_node;
  Header *ce;
  Header *ce_sig;
};

inline constexpr std::uint32_t ZDB_MAGIC = KEL_MAGIC('Z', 'D', 'B', '-');
inline constexpr unsigned int NSTRIPES = 512;

struct ZoneDB {
  dns_db_t common;
  void *mem = nullptr;  // the block the database was placed in (aligned within it)
  // Written by every attach and detach from every worker: a line of its
  // own keeps `common` (magic, methods, origin) and the origin name, read
  // by every call, out of the traffic.
  alignas(64) std::atomic<std::uint32_t> refs{1};
  alignas(64) dns_fixedname_t originfn;
  bool stub = false;
  Arena nodearena{256 * 1024};
  Arena loadarena{256 * 1024};
  Tree tree;
  Tree nsec3tree;
  Node *origin_node = nullptr;

  std::shared_mutex vlock;
  std::vector<Version *> versions;  // live versions by serial
  // Read without the lock (attach_current); version objects are recycled
  // through `spare`, never freed while the database lives, so a reader
  // that loses a race with a commit only touches a counter.
  std::atomic<Version *> current{nullptr};
  std::vector<Version *> spare;
  Version *writer = nullptr;
  bool retired = false;  // no outside reference left
  std::uint32_t next_serial = 1;
  std::vector<std::pair<std::uint32_t, std::vector<Node *>>> pending;
  std::mutex limbolock;  // taken last, never held while taking another
  std::vector<std::pair<std::uint32_t, Header *>> limbo;

  std::mutex stripes[NSTRIPES];
  std::mutex &stripe(Node *n) {
    return stripes[(reinterpret_cast<std::uintptr_t>(n) >> 4) % NSTRIPES];
  }

  // Load state.
  Version *loadversion = nullptr;
  Node *loadlast = nullptr;  // the owner of the last rdataset loaded
  // The load's callbacks: their dup hears of records the load repeats.
  dns_rdatacallbacks_t *loadcallbacks = nullptr;
  // A finished rdataset iterator kept for reuse (zoneiter.cpp).
  std::atomic<void *> spare_rdsiter{nullptr};
  std::atomic<unsigned int> nodecount{0};
};

inline ZoneDB *zdb(dns_db_t *db) { return reinterpret_cast<ZoneDB *>(db); }
inline Version *ver(dns_dbversion_t *v) { return static_cast<Version *>(v); }

// Core (zonedb.cpp).
Version *attach_current(ZoneDB *db);
void release_version(ZoneDB *db, Version *v);
void attach_version_ref(Version *v);
// A reference to version, or to the current one when it is NULL.
inline Version *attach_version_or_current(ZoneDB *db, dns_dbversion_t *version) {
  if (version == nullptr) return attach_current(db);
  attach_version_ref(ver(version));
  return ver(version);
}
Header *visible(Node *n, std::uint32_t serial, dns_rdatatype_t type, dns_rdatatype_t covers);
Header *visible_slot(Header *top, std::uint32_t serial);
bool hasdata(Node *n, std::uint32_t serial);
// attach false: the caller hands over a version reference it holds.
void bindrdataset(ZoneDB *db, Node *node, Header *h, Version *v, dns_rdataset_t *rds,
                  bool attach = true);
void bindproof(dns_rdataset_t *rds, Proof *p);
Node *lookup(ZoneDB *db, Tree &t, const dns_name_t *name);
kel_result_t getnode(ZoneDB *db, Tree &t, const dns_name_t *name, bool create, Node **np);
// Neighbours in the ordered index: greatest < name / smallest > name
// (either may be NULL), taking the tree's shared lock.
void neighbours(Tree &t, const dns_name_t *name, Node **pred, Node **succ);
// As neighbours, passing over nodes `keep` rejects: one search, then a
// walk by position (a search per step would cost the index each time).
void neighbours_if(Tree &t, const dns_name_t *name, Node **pred, Node **succ,
                   bool (*keep)(Node *, void *), void *arg);
// A forward walk that remembers its place while the order is unchanged.
struct Cursor {
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint64_t gen = ~std::uint64_t(0);
};
// The node after cur (cur NULL: the first), or NULL.
Node *cursor_next(Tree &t, Cursor &c, Node *cur);
// Visible headers of a node in iteration order: data types, then RRSIGs
// by covered type.
void node_headers(Node *n, std::uint32_t serial, std::vector<Header *> &out);
// Walking in order from a node: the next / previous node (NULL at the end).
Node *ordered_next(Tree &t, Node *n);
Node *ordered_prev(Tree &t, Node *n);
Node *ordered_first(Tree &t);
Node *ordered_last(Tree &t);
Node *ordered_seek(Tree &t, const dns_name_t *name, bool *exact);

// Additional data (zoneaddl.cpp).  Called with no reader left on v.
void free_additional(Version *v);
kel_result_t rds_getadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options,
                               const dns_acacheentry_t **entryp);
kel_result_t rds_setadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options, dns_dbnode_t *node,
                               const dns_name_t *foundname, const dns_acacheentry_t **entryp);
void rds_putadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                       dns_rdatatype_t type, dns_acache_t *acache);

// Find (find.cpp).
kel_result_t zone_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
kel_result_t zone_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              kel_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);

// Iterators (zoneiter.cpp).
kel_result_t zone_createiterator(dns_db_t *db, unsigned int options,
                                 dns_dbiterator_t **iteratorp);
kel_result_t zone_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               kel_stdtime_t now, dns_rdatasetiter_t **iteratorp);
// Frees the iterators kept for reuse (when the database goes).
void free_spare_iterators(ZoneDB *db);
kel_result_t zone_dumpsource(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                             const dns_name_t *name, struct dns_dumpsource **sourcep);

}  // namespace kel_zdb
