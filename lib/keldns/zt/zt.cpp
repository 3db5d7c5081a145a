// Zone tables.
//
// Readers walk a hash table of immutable nodes without taking a lock:
// a bucket is a singly linked chain whose links never change once a node
// is published.  Writers (serialised by a mutex) prepend new nodes,
// replace the part of a chain in front of a removed node with copies, or
// publish a resized table, and free what they replaced only after every
// reader that could still see it has left (a two-phase reader count,
// sharded per thread so readers do not share cache lines).
//
// find asks for the longest suffix of the name that is an origin.  A bit
// per label count that any origin has lets it skip most suffixes.
#include <dns/zt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "zt_p.h"

namespace {

constexpr std::uint32_t ZT_MAGIC = KEL_MAGIC('Z', 'T', 'b', 'l');

// Origins are hashed from the root label leftwards, so that one pass over
// a query name gives the hash of each of its suffixes (find tries several)
// without cutting the name into suffixes first.  Case does not matter.
constexpr std::uint32_t kHashSeed = 2166136261u;

struct LowerTable {
  unsigned char map[256];
  constexpr LowerTable() : map() {
    for (int c = 0; c < 256; c++) map[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
constexpr LowerTable kLower;

inline unsigned char lower(unsigned char c) { return kLower.map[c]; }

// The hash of a label (length byte first) in front of a suffix of hash h.
inline std::uint32_t hash_label(std::uint32_t h, const unsigned char *label) {
  unsigned int n = label[0];
  h = (h ^ n) * 16777619u;
  for (unsigned int i = 1; i <= n; i++) h = (h ^ lower(label[i])) * 16777619u;
  return h;
}

inline unsigned int hash_final(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return h;
}

// Where each label of a wire-form name starts; returns the label count.
unsigned int label_offsets(const unsigned char *ndata, unsigned int length,
                           unsigned char offsets[128]) {
  unsigned int labels = 0, off = 0;
  while (off < length && labels < 128) {
    offsets[labels++] = static_cast<unsigned char>(off);
    off += ndata[off] + 1U;
  }
  return labels;
}

unsigned int origin_hash(const dns_name_t *name) {
  kel_region_t r;
  dns_name_toregion(name, &r);
  unsigned char offsets[128];
  unsigned int labels = label_offsets(r.base, r.length, offsets);
  std::uint32_t h = kHashSeed;
  for (unsigned int i = labels; i-- > 0;) h = hash_label(h, r.base + offsets[i]);
  return hash_final(h);
}

struct Node {
  dns_fixedname_t origin;
  unsigned int hash = 0;
  unsigned int labels = 0;
  dns_zone_t *zone = nullptr;  // one reference per node
  Node *next = nullptr;        // fixed once the node is published
  // The table generation at which no other origin was found below this
  // one (0: not known).
  std::atomic<unsigned int> leafgen{0};
  // Writers' scratch (under the write lock): dns_zt_takeorder's stamp.
  unsigned int seen = 0;

  Node(const dns_name_t *name, unsigned int h, dns_zone_t *z, Node *nx) : hash(h), next(nx) {
    dns_fixedname_init(&origin);
    RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&origin), nullptr) == KEL_R_SUCCESS);
    labels = dns_name_countlabels(name);
    dns_zone_attach(z, &zone);
  }
  // A copy of `n` in front of `nx`.
  Node(const Node &n, Node *nx) : Node(n.name(), n.hash, n.zone, nx) {}
  ~Node() { dns_zone_detach(&zone); }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  const dns_name_t *name() const { return &origin.name; }
};

struct Table {
  std::size_t nbuckets;
  std::unique_ptr<std::atomic<Node *>[]> buckets;
  // Bit n set: some origin has n labels (1..128).
  std::atomic<std::uint64_t> labelmask[3];

  explicit Table(std::size_t n) : nbuckets(n), buckets(new std::atomic<Node *>[n]) {
    for (std::size_t i = 0; i < n; i++) buckets[i].store(nullptr, std::memory_order_relaxed);
    for (auto &m : labelmask) m.store(0, std::memory_order_relaxed);
  }
  std::atomic<Node *> &bucket(unsigned int hash) { return buckets[hash % nbuckets]; }
  void mark(unsigned int labels) {
    labelmask[labels / 64].fetch_or(std::uint64_t{1} << (labels % 64), std::memory_order_release);
  }
  bool has(unsigned int labels) const {
    return (labelmask[labels / 64].load(std::memory_order_acquire) >> (labels % 64) & 1) != 0;
  }
  // Frees every node (the table is no longer reachable by readers).
  void destroy_nodes() {
    for (std::size_t i = 0; i < nbuckets; i++) {
      Node *n = buckets[i].load(std::memory_order_relaxed);
      while (n != nullptr) {
        Node *next = n->next;
        delete n;
        n = next;
      }
    }
  }
};

// Two-phase reader count (see the top of the file).
constexpr unsigned int SHARDS = 32;
struct alignas(64) Shard {
  std::atomic<long> n{0};
};

unsigned int thread_shard() {
  static std::atomic<unsigned int> next{0};
  thread_local unsigned int shard = next.fetch_add(1, std::memory_order_relaxed) % SHARDS;
  return shard;
}

}  // namespace

struct dns_zt {
  std::uint32_t magic = ZT_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  dns_rdataclass_t rdclass = 0;
  std::mutex writelock;
  std::atomic<Table *> table{nullptr};
  std::atomic<std::size_t> count{0};
  std::atomic<unsigned int> epoch{0};
  // Counts changes to the set of origins; moved on after each change is
  // published, so that a reader that sees a generation sees its origins.
  std::atomic<unsigned int> generation{1};
  // Tells this table from every other one made in the process (see
  // dns_zt_stamp).
  std::uint32_t id = 0;
  Shard readers[2][SHARDS];
  std::atomic<bool> flush{false};
  // The zones in canonical order as the last walk sorted them, and the
  // generation they are of (0: none).  The pointers are no references:
  // they are used only while the generation still matches, and then,
  // inside a reader's stay, every one of them is still in the table.
  std::mutex orderlock;
  std::vector<dns_zone_t *> order;
  std::vector<unsigned int> orderhash;  // each one's origin hash
  unsigned int ordergen = 0;
  unsigned int seenstamp = 0;  // the last Node::seen stamp (write lock)
};

namespace {

bool valid(const dns_zt_t *zt) { return zt != nullptr && zt->magic == ZT_MAGIC; }

// A reader's stay in the table; nodes it can see live until it leaves.
class ReadGuard {
 public:
  explicit ReadGuard(dns_zt_t *zt) : zt_(zt), shard_(thread_shard()) {
    for (;;) {
      phase_ = zt_->epoch.load(std::memory_order_seq_cst) & 1;
      zt_->readers[phase_][shard_].n.fetch_add(1, std::memory_order_seq_cst);
      if ((zt_->epoch.load(std::memory_order_seq_cst) & 1) == phase_) break;
      zt_->readers[phase_][shard_].n.fetch_sub(1, std::memory_order_release);
    }
  }
  ~ReadGuard() { zt_->readers[phase_][shard_].n.fetch_sub(1, std::memory_order_release); }
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;

 private:
  dns_zt_t *zt_;
  unsigned int shard_;
  unsigned int phase_ = 0;
};

// Writer side, with the write lock held: returns once no reader can see
// what was unlinked before the call.
void synchronize(dns_zt_t *zt) {
  unsigned int old = zt->epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
  for (unsigned int i = 0; i < SHARDS; i++) {
    while (zt->readers[old][i].n.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
}

Node *lookup(Table *t, const dns_name_t *name, unsigned int hash) {
  for (Node *n = t->bucket(hash).load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->hash == hash && dns_name_equal(n->name(), name)) return n;
  }
  return nullptr;
}

// The node of the origin whose wire form is `wire` (any case).
Node *lookup_wire(Table *t, const unsigned char *wire, unsigned int length, unsigned int labels,
                  unsigned int hash) {
  for (Node *n = t->bucket(hash).load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->hash != hash || n->labels != labels) continue;
    const dns_name_t *o = n->name();
    if (o->length != length) continue;
    // Names mostly come in the case the origin was written in.
    if (std::memcmp(o->ndata, wire, length) == 0) return n;
    unsigned int i = 0;
    while (i < length && lower(o->ndata[i]) == lower(wire[i])) i++;
    if (i == length) return n;
  }
  return nullptr;
}

// A table of `nbuckets` buckets holding copies of the nodes of `t`.
Table *regrow(Table *t, std::size_t nbuckets) {
  auto *nt = new Table(nbuckets);
  for (std::size_t i = 0; i < t->nbuckets; i++) {
    for (Node *n = t->buckets[i].load(std::memory_order_relaxed); n != nullptr; n = n->next) {
      std::atomic<Node *> &b = nt->bucket(n->hash);
      b.store(new Node(*n, b.load(std::memory_order_relaxed)), std::memory_order_relaxed);
      nt->mark(n->labels);
    }
  }
  return nt;
}

// A table holds up to two origins per bucket before it grows.
constexpr std::size_t kPerBucket = 2;

// Publishes a table of `nbuckets` in place of the current one (write lock
// held) and frees the old one once no reader can be on it.
void resize(dns_zt_t *zt, std::size_t nbuckets) {
  Table *t = zt->table.load(std::memory_order_relaxed);
  Table *nt = regrow(t, nbuckets);
  zt->table.store(nt, std::memory_order_seq_cst);
  synchronize(zt);
  t->destroy_nodes();
  delete t;
}

void destroy(dns_zt_t *zt) {
  Table *t = zt->table.load(std::memory_order_relaxed);
  if (t != nullptr) {
    t->destroy_nodes();
    delete t;
  }
  zt->magic = 0;
  kel_mem_t *mctx = zt->mctx;
  delete zt;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

}  // namespace

kel_result_t dns_zt_create(kel_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp) {
  REQUIRE(ztp != nullptr && *ztp == nullptr);
  auto *zt = new dns_zt;
  if (mctx != nullptr) kel_mem_attach(mctx, &zt->mctx);
  zt->rdclass = rdclass;
  static std::atomic<std::uint32_t> next_id{1};
  zt->id = next_id.fetch_add(1, std::memory_order_relaxed);
  zt->table.store(new Table(61), std::memory_order_release);
  *ztp = zt;
  return KEL_R_SUCCESS;
}

void dns_zt_attach(dns_zt_t *source, dns_zt_t **ztp) {
  REQUIRE(valid(source));
  REQUIRE(ztp != nullptr && *ztp == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *ztp = source;
}

static kel_result_t flush_one(dns_zone_t *zone, void *) { return dns_ztimpl_flushzone(zone); }

static void zt_detach(dns_zt_t **ztp, bool flush) {
  REQUIRE(ztp != nullptr && valid(*ztp));
  dns_zt_t *zt = *ztp;
  *ztp = nullptr;
  if (flush) zt->flush.store(true);
  if (zt->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (zt->flush.load()) (void)dns_zt_apply(zt, false, flush_one, nullptr);
  destroy(zt);
}

void dns_zt_detach(dns_zt_t **ztp) { zt_detach(ztp, false); }
void dns_zt_flushanddetach(dns_zt_t **ztp) { zt_detach(ztp, true); }

unsigned int dns_zt_originhash(const dns_name_t *origin) {
  REQUIRE(origin != nullptr);
  return origin_hash(origin);
}

kel_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(zone != nullptr && dns_zone_getorigin(zone) != nullptr);
  return dns_zt_mounthashed(zt, zone, origin_hash(dns_zone_getorigin(zone)));
}

kel_result_t dns_zt_mounthashed(dns_zt_t *zt, dns_zone_t *zone, unsigned int hash) {
  REQUIRE(valid(zt) && zone != nullptr);
  const dns_name_t *origin = dns_zone_getorigin(zone);
  REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
#ifndef NDEBUG
  REQUIRE(hash == origin_hash(origin));
#endif
  std::lock_guard<std::mutex> lock(zt->writelock);
  Table *t = zt->table.load(std::memory_order_relaxed);
  if (lookup(t, origin, hash) != nullptr) return KEL_R_EXISTS;
  if (zt->count.load(std::memory_order_relaxed) + 1 > t->nbuckets * kPerBucket) {
    resize(zt, t->nbuckets * 2 + 1);
    t = zt->table.load(std::memory_order_relaxed);
  }
  std::atomic<Node *> &b = t->bucket(hash);
  auto *node = new Node(origin, hash, zone, b.load(std::memory_order_relaxed));
  t->mark(node->labels);
  b.store(node, std::memory_order_release);
  zt->count.fetch_add(1, std::memory_order_relaxed);
  zt->generation.fetch_add(1, std::memory_order_seq_cst);
  return KEL_R_SUCCESS;
}

kel_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(valid(zt) && zone != nullptr);
  const dns_name_t *origin = dns_zone_getorigin(zone);
  REQUIRE(origin != nullptr);
  std::lock_guard<std::mutex> lock(zt->writelock);
  Table *t = zt->table.load(std::memory_order_relaxed);
  unsigned int hash = origin_hash(origin);
  std::atomic<Node *> &b = t->bucket(hash);
  Node *head = b.load(std::memory_order_relaxed);
  Node *target = nullptr;
  for (Node *n = head; n != nullptr; n = n->next) {
    if (n->zone == zone) {
      target = n;
      break;
    }
  }
  if (target == nullptr) return KEL_R_NOTFOUND;
  // Copies of the nodes in front of the target, linked to what follows
  // it; the old front stays intact for readers already on it.
  std::vector<Node *> front;
  for (Node *n = head; n != target; n = n->next) front.push_back(n);
  Node *newhead = target->next;
  for (auto it = front.rbegin(); it != front.rend(); ++it) {
    newhead = new Node(**it, newhead);
  }
  b.store(newhead, std::memory_order_seq_cst);
  zt->count.fetch_sub(1, std::memory_order_relaxed);
  zt->generation.fetch_add(1, std::memory_order_seq_cst);
  synchronize(zt);
  for (Node *n : front) delete n;
  delete target;
  return KEL_R_SUCCESS;
}

// The node of the deepest origin at or above the name (skips: how many
// labels it lacks), or null.  Call inside a ReadGuard.
static Node *deepest(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                     unsigned int *skips) {
  kel_region_t r;
  dns_name_toregion(name, &r);
  unsigned char offsets[128];
  unsigned int labels = label_offsets(r.base, r.length, offsets);
  Table *t = zt->table.load(std::memory_order_seq_cst);
  unsigned int first = (options & DNS_ZTFIND_NOEXACT) != 0 ? 1 : 0;
  // The longest suffix that some origin's label count allows.
  while (first < labels && !t->has(labels - first)) first++;
  if (first == labels) return nullptr;
  // Its hash and those of the shorter suffixes, from the root leftwards:
  // hashes[skip] is that of the suffix without the first `skip` labels.
  std::uint32_t hashes[129];
  hashes[labels] = kHashSeed;
  for (unsigned int i = labels; i-- > first;)
    hashes[i] = hash_label(hashes[i + 1], r.base + offsets[i]);
  for (unsigned int skip = first; skip < labels; skip++) {
    unsigned int n = labels - skip;
    if (!t->has(n)) continue;
    Node *node = lookup_wire(t, r.base + offsets[skip], r.length - offsets[skip], n,
                             hash_final(hashes[skip]));
    if (node == nullptr) continue;
    *skips = skip;
    return node;
  }
  return nullptr;
}

namespace {

// The zone of the deepest origin at or above name, attached or lent.
kel_result_t find_zone(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                       dns_name_t *foundname, bool attach, dns_zone_t **zonep) {
  REQUIRE(valid(zt) && name != nullptr);
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  if (dns_name_countlabels(name) == 0) return KEL_R_NOTFOUND;
  ReadGuard guard(zt);
  unsigned int skip = 0;
  Node *node = deepest(zt, name, options, &skip);
  if (node == nullptr) return KEL_R_NOTFOUND;
  if (foundname != nullptr) {
    kel_result_t r = dns_name_copy(node->name(), foundname, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }
  if (attach) {
    dns_zone_attach(node->zone, zonep);
  } else {
    *zonep = node->zone;
  }
  return skip == 0 ? static_cast<kel_result_t>(KEL_R_SUCCESS)
                   : static_cast<kel_result_t>(DNS_R_PARTIALMATCH);
}

}  // namespace

kel_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep) {
  return find_zone(zt, name, options, foundname, true, zonep);
}

kel_result_t dns_zt_findlent(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                             dns_zone_t **zonep) {
  return find_zone(zt, name, options, nullptr, false, zonep);
}

bool dns_zt_findis(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                   const dns_zone_t *zone, bool *exactp) {
  REQUIRE(valid(zt) && name != nullptr && zone != nullptr);
  if (dns_name_countlabels(name) == 0) return false;
  ReadGuard guard(zt);
  unsigned int skip = 0;
  Node *node = deepest(zt, name, options, &skip);
  if (node == nullptr || node->zone != zone) return false;
  if (exactp != nullptr) *exactp = skip == 0;
  return true;
}

kel_result_t dns_zt_findexact(dns_zt_t *zt, const dns_name_t *name, dns_zone_t **zonep) {
  REQUIRE(valid(zt) && name != nullptr);
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  ReadGuard guard(zt);
  Node *node = lookup(zt->table.load(std::memory_order_seq_cst), name, origin_hash(name));
  if (node == nullptr) return KEL_R_NOTFOUND;
  dns_zone_attach(node->zone, zonep);
  return KEL_R_SUCCESS;
}

bool dns_zt_holds(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(valid(zt) && zone != nullptr);
  const dns_name_t *origin = dns_zone_getorigin(zone);
  if (origin == nullptr) return false;
  return dns_zt_holdshashed(zt, zone, origin_hash(origin));
}

bool dns_zt_holdshashed(dns_zt_t *zt, dns_zone_t *zone, unsigned int hash) {
  REQUIRE(valid(zt) && zone != nullptr);
  const dns_name_t *origin = dns_zone_getorigin(zone);
  if (origin == nullptr) return false;
#ifndef NDEBUG
  REQUIRE(hash == origin_hash(origin));
#endif
  ReadGuard guard(zt);
  Node *node = lookup(zt->table.load(std::memory_order_seq_cst), origin, hash);
  return node != nullptr && node->zone == zone;
}

constexpr std::size_t kLeafWalkMax = 4096;

std::uint64_t dns_zt_stamp(dns_zt_t *zt) {
  REQUIRE(valid(zt));
  return std::uint64_t(zt->id) << 32 | zt->generation.load(std::memory_order_acquire);
}

bool dns_zt_isleaf(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(valid(zt) && zone != nullptr);
  ReadGuard guard(zt);
  unsigned int gen = zt->generation.load(std::memory_order_seq_cst);
  Table *t = zt->table.load(std::memory_order_seq_cst);
  const dns_name_t *origin = dns_zone_getorigin(zone);
  if (origin == nullptr) return false;
  Node *node = lookup(t, origin, origin_hash(origin));
  if (node == nullptr || node->zone != zone) return false;
  if (node->leafgen.load(std::memory_order_acquire) == gen) return true;
  // Finding out walks every origin: not for big tables, whose zones may
  // also change often.  "Not known to be a leaf" is always a safe answer.
  if (zt->count.load(std::memory_order_relaxed) > kLeafWalkMax) return false;
  for (std::size_t i = 0; i < t->nbuckets; i++) {
    for (Node *n = t->buckets[i].load(std::memory_order_acquire); n != nullptr; n = n->next) {
      if (n->labels > node->labels && dns_name_issubdomain(n->name(), origin)) return false;
    }
  }
  node->leafgen.store(gen, std::memory_order_release);
  return true;
}

// The zones (references) in canonical order of their origins.  The order
// is sorted again only when the set of origins changed since the last
// walk: a reload walks the same tables several times.
namespace {

// A key whose byte order is the canonical order of the names: the labels
// from the right, each folded to lower case and ended by a 0 byte; the
// bytes 0 and 1 of a label are written 1 1 and 1 2, so that the end of a
// label sorts before all that could follow in a longer one.  Comparing
// keys is much cheaper than comparing names label by label, ten thousand
// zones taking over a hundred thousand comparisons per sort.
std::string canonical_key(const dns_name_t *name) {
  unsigned char starts[DNS_NAME_MAXLABELS];
  unsigned int n = 0;
  for (unsigned int off = 0; off < name->length && n < name->labels; n++) {
    starts[n] = static_cast<unsigned char>(off);
    off += name->ndata[off] + 1u;
  }
  std::string key;
  key.reserve(name->length + 8);
  while (n-- > 0) {
    const unsigned char *label = name->ndata + starts[n];
    for (unsigned int i = 1; i <= label[0]; i++) {
      unsigned char c = label[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c <= 1) {
        key.push_back('\1');
        key.push_back(static_cast<char>(c + 1));
      } else {
        key.push_back(static_cast<char>(c));
      }
    }
    key.push_back('\0');
  }
  return key;
}

}  // namespace

namespace {

struct Keyed {
  std::string key;
  dns_zone_t *zone;
  unsigned int hash;
};

// Sets the order (the write lock or orderlock's rules: see snapshot).
void set_order(dns_zt_t *zt, std::vector<dns_zone_t *> zones, std::vector<unsigned int> hashes,
               unsigned int gen) {
  std::lock_guard<std::mutex> lock(zt->orderlock);
  zt->order = std::move(zones);
  zt->orderhash = std::move(hashes);
  zt->ordergen = gen;
}

}  // namespace

static std::vector<dns_zone_t *> snapshot(dns_zt_t *zt) {
  std::vector<Keyed> all;
  unsigned int gen = 0;
  {
    ReadGuard guard(zt);
    gen = zt->generation.load(std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(zt->orderlock);
      if (zt->ordergen == gen) {
        std::vector<dns_zone_t *> zones(zt->order.size(), nullptr);
        for (std::size_t i = 0; i < zones.size(); i++) dns_zone_attach(zt->order[i], &zones[i]);
        return zones;
      }
    }
    Table *t = zt->table.load(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < t->nbuckets; i++) {
      for (Node *n = t->buckets[i].load(std::memory_order_acquire); n != nullptr; n = n->next) {
        dns_zone_t *z = nullptr;
        dns_zone_attach(n->zone, &z);
        all.push_back({std::string(), z, n->hash});
      }
    }
  }
  for (auto &p : all) p.key = canonical_key(dns_zone_getorigin(p.zone));
  std::sort(all.begin(), all.end(), [](const Keyed &a, const Keyed &b) {
    // std::string compares its bytes as unsigned char.
    return a.key < b.key;
  });
  std::vector<dns_zone_t *> zones;
  std::vector<unsigned int> hashes;
  zones.reserve(all.size());
  hashes.reserve(all.size());
  for (auto &p : all) {
    zones.push_back(p.zone);
    hashes.push_back(p.hash);
  }
  // What was collected is of `gen` or later; a later change has moved the
  // generation on, so this order is never taken for it.
  set_order(zt, zones, std::move(hashes), gen);
  return zones;
}

void dns_zt_reserve(dns_zt_t *zt, std::size_t count) {
  REQUIRE(valid(zt));
  std::lock_guard<std::mutex> lock(zt->writelock);
  Table *t = zt->table.load(std::memory_order_relaxed);
  if (count > t->nbuckets * kPerBucket) resize(zt, count / kPerBucket | 1);
}

// The zones of `from`'s order that this table holds keep their places
// (an order of origins does not change with the set around them); the
// others are placed among them by a binary search each.  More of those
// than of kept ones: a plain sort (snapshot) costs no more.
bool dns_zt_takeorder(dns_zt_t *zt, dns_zt_t *from) {
  REQUIRE(valid(zt) && valid(from));
  if (zt == from) return false;
  std::lock_guard<std::mutex> lock(zt->writelock);
  Table *t = zt->table.load(std::memory_order_relaxed);
  if (++zt->seenstamp == 0) ++zt->seenstamp;  // 0 is a new node's
  const unsigned int stamp = zt->seenstamp;
  std::vector<dns_zone_t *> kept;
  std::vector<unsigned int> kepthash;
  {
    // Inside the stay, the zones of a current order are all in `from`.
    ReadGuard guard(from);
    unsigned int gen = from->generation.load(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> orderlock(from->orderlock);
    if (from->ordergen != gen || from->order.empty()) return false;
    kept.reserve(from->order.size());
    kepthash.reserve(from->order.size());
    for (std::size_t i = 0; i < from->order.size(); i++) {
      dns_zone_t *z = from->order[i];
      unsigned int h = from->orderhash[i];
      for (Node *n = t->bucket(h).load(std::memory_order_relaxed); n != nullptr; n = n->next) {
        if (n->zone != z || n->hash != h) continue;
        // Placed by the origin the zone had when `from` sorted it.
        if (n->seen != stamp && dns_name_equal(n->name(), dns_zone_getorigin(z))) {
          n->seen = stamp;
          kept.push_back(z);
          kepthash.push_back(h);
        }
        break;
      }
    }
  }
  std::vector<Keyed> others;
  for (std::size_t i = 0; i < t->nbuckets; i++) {
    for (Node *n = t->buckets[i].load(std::memory_order_relaxed); n != nullptr; n = n->next) {
      if (n->seen != stamp) others.push_back({canonical_key(dns_zone_getorigin(n->zone)), n->zone, n->hash});
    }
  }
  if (others.size() > kept.size()) return false;
  std::sort(others.begin(), others.end(),
            [](const Keyed &a, const Keyed &b) { return a.key < b.key; });
  std::vector<dns_zone_t *> zones;
  std::vector<unsigned int> hashes;
  zones.reserve(kept.size() + others.size());
  hashes.reserve(kept.size() + others.size());
  std::size_t k = 0;
  for (const Keyed &o : others) {
    auto at = std::upper_bound(kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end(), o.key,
                               [](const std::string &key, dns_zone_t *z) {
                                 return key < canonical_key(dns_zone_getorigin(z));
                               });
    for (auto end = static_cast<std::size_t>(at - kept.begin()); k < end; k++) {
      zones.push_back(kept[k]);
      hashes.push_back(kepthash[k]);
    }
    zones.push_back(o.zone);
    hashes.push_back(o.hash);
  }
  for (; k < kept.size(); k++) {
    zones.push_back(kept[k]);
    hashes.push_back(kepthash[k]);
  }
  // The write lock holds the generation still.
  set_order(zt, std::move(zones), std::move(hashes),
            zt->generation.load(std::memory_order_relaxed));
  return true;
}

static void release(std::vector<dns_zone_t *> &zones) {
  for (dns_zone_t *&z : zones) {
    if (z != nullptr) dns_zone_detach(&z);
  }
}

kel_result_t dns_zt_apply(dns_zt_t *zt, bool stop, dns_zt_zoneaction_t action, void *arg) {
  REQUIRE(valid(zt) && action != nullptr);
  std::vector<dns_zone_t *> zones = snapshot(zt);
  kel_result_t result = KEL_R_SUCCESS;
  for (dns_zone_t *z : zones) {
    kel_result_t r = action(z, arg);
    if (r != KEL_R_SUCCESS) {
      if (result == KEL_R_SUCCESS) result = r;
      if (stop) break;
    }
  }
  release(zones);
  return result;
}

unsigned int dns_zt_count(dns_zt_t *zt) {
  REQUIRE(valid(zt));
  return static_cast<unsigned int>(zt->count.load(std::memory_order_relaxed));
}

static kel_result_t load_result(kel_result_t r) {
  return (r == DNS_R_UPTODATE || r == DNS_R_CONTINUE) ? KEL_R_SUCCESS : r;
}

static kel_result_t load_one(dns_zone_t *zone, void *) { return load_result(dns_zone_load(zone)); }

static kel_result_t loadnew_one(dns_zone_t *zone, void *) {
  return load_result(dns_ztimpl_loadnew(zone));
}

kel_result_t dns_zt_load(dns_zt_t *zt, bool stop) {
  return dns_zt_apply(zt, stop, load_one, nullptr);
}

kel_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop) {
  return dns_zt_apply(zt, stop, loadnew_one, nullptr);
}

namespace {

// One background load.  Each zone loads on its own task (the zone's, or
// the caller's for a zone without one); a guard count held by a last
// event on the caller's task keeps the completion out of the starting
// call and makes it come exactly once, from whichever task finishes last.
struct AsyncLoad {
  std::atomic<std::size_t> pending{1};  // the guard
  dns_zt_t *zt = nullptr;
  dns_zt_allloaded_t alldone = nullptr;
  void *arg = nullptr;
};

// One task's zones, in table order, a zone per turn: the event goes back
// to the end of its task's queue after each, so the task's other events
// and the worker's I/O wait for one zone only.  One event per task, not
// per zone: a worker woken for each of thousands of zones (they arrive
// faster than it goes to sleep and slower than it stays awake) made the
// loads slower and the sending task spend its time waking workers.
struct LoadEvent {
  kel_event_t event;  // first: the event is this object
  AsyncLoad *al = nullptr;
  kel_task_t *task = nullptr;  // a reference
  std::vector<dns_zone_t *> zones;  // a reference each; none for the guard
  std::size_t next = 0;
};

void asyncload_done(AsyncLoad *al) {
  if (al->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dns_zt_allloaded_t done = al->alldone;
  void *arg = al->arg;
  dns_zt_detach(&al->zt);
  delete al;
  (void)done(arg);
}

void asyncload_step(kel_task_t *, kel_event_t *event) {
  auto *le = reinterpret_cast<LoadEvent *>(event);
  if (le->next < le->zones.size()) {
    dns_zone_t *&zone = le->zones[le->next++];
    (void)dns_zone_load(zone);  // a failed load is logged by the zone
    dns_zone_detach(&zone);
  }
  if (le->next < le->zones.size()) {
    kel_task_send(le->task, &event);
    return;
  }
  AsyncLoad *al = le->al;
  kel_task_detach(&le->task);
  delete le;
  asyncload_done(al);
}

LoadEvent *asyncload_event(AsyncLoad *al, kel_task_t *task) {
  auto *le = new LoadEvent;
  kel_event_init(&le->event, sizeof(*le), 0, nullptr, KEL_EVENTCLASS_DNS + 0x40, asyncload_step,
                 le, al->zt, nullptr, nullptr);
  le->al = al;
  kel_task_attach(task, &le->task);
  return le;
}

void asyncload_send(LoadEvent *le) {
  kel_event_t *ev = &le->event;
  kel_task_send(le->task, &ev);
}

}  // namespace

kel_result_t dns_zt_asyncload(dns_zt_t *zt, kel_task_t *task, dns_zt_allloaded_t alldone,
                              void *arg) {
  REQUIRE(valid(zt) && task != nullptr && alldone != nullptr);
  auto *al = new AsyncLoad;
  dns_zt_attach(zt, &al->zt);
  al->alldone = alldone;
  al->arg = arg;
  std::vector<LoadEvent *> events;  // in the order the tasks first come
  std::unordered_map<kel_task_t *, LoadEvent *> of_task;
  for (dns_zone_t *z : snapshot(zt)) {
    kel_task_t *ztask = nullptr;
    kel_task_t *on = dns_zone_gettask(z, &ztask) == KEL_R_SUCCESS ? ztask : task;
    LoadEvent *&le = of_task[on];
    if (le == nullptr) le = events.emplace_back(asyncload_event(al, on));
    le->zones.push_back(z);  // the event takes the zone reference
    if (ztask != nullptr) kel_task_detach(&ztask);
  }
  al->pending.fetch_add(events.size(), std::memory_order_relaxed);
  for (LoadEvent *le : events) asyncload_send(le);
  asyncload_send(asyncload_event(al, task));
  return KEL_R_SUCCESS;
}

static kel_result_t freeze_one(dns_zone_t *zone, void *arg) {
  return dns_ztimpl_freezezone(zone, *static_cast<bool *>(arg));
}

kel_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze) {
  REQUIRE(valid(zt));
  return dns_zt_apply(zt, false, freeze_one, &freeze);
}
