// The zone database ("rbt"): storage, versions, nodes and rdatasets.
// zoneimpl.h describes the layout and the rules that keep readers safe.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <openssl/rand.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "cachedb_p.h"
#include "dbimpl.h"
#include "zoneimpl.h"

namespace kel_zdb {

// ---------------------------------------------------------------------
// Arena

struct Chunk {
  Chunk *prev;
  Chunk *next;
  std::size_t size;
  std::size_t used;
  std::size_t live;
  bool large;  // a whole large page (kel_mem_getlarge)
  alignas(16) unsigned char mem[1];
};

namespace {

// Once an arena holds this much, its zone is large: its chunks become
// large pages, as lookups land anywhere in them and a small page each
// would cost a translation miss per lookup.  Small zones (a host may
// carry many thousands) never pay a large page each.
constexpr std::size_t kLargeArena = KEL_MEM_LARGEPAGE;
constexpr std::size_t kLargeRoom = KEL_MEM_LARGEPAGE - offsetof(Chunk, mem);
constexpr std::size_t kLine = 64;
// Chunks of a "small" database: heap blocks, not mappings.
constexpr std::size_t kSmallChunk = 4096;

void chunkput(kel_mem_t *mctx, Chunk *c) {
  if (c->large) kel_mem_putlarge(mctx, c, KEL_MEM_LARGEPAGE);
  else kel_mem_put(mctx, c, offsetof(Chunk, mem) + c->size);
}

}  // namespace

void *Arena::alloc(std::size_t n, Chunk **chunkp, bool oneline) {
  n = (n + 7) & ~std::size_t(7);
  // The gap that keeps n off a line boundary at the end of c.
  auto gap = [&](const Chunk *c) -> std::size_t {
    if (!oneline || n > kLine) return 0;
    const std::size_t at = reinterpret_cast<std::uintptr_t>(c->mem + c->used) % kLine;
    return at + n > kLine ? kLine - at : 0;
  };
  std::lock_guard<std::mutex> g(lock_);
  if (cur_ == nullptr || cur_->used + gap(cur_) + n > cur_->size) {
    Chunk *c;
    if (bytes_ >= kLargeArena && n <= kLargeRoom) {
      c = static_cast<Chunk *>(kel_mem_getlarge(mctx_, KEL_MEM_LARGEPAGE));
      c->size = kLargeRoom;
      c->large = true;
    } else {
      std::size_t size = std::max(chunksize_, n);
      c = static_cast<Chunk *>(kel_mem_get(mctx_, offsetof(Chunk, mem) + size));
      c->size = size;
      c->large = false;
    }
    c->used = 0;
    c->live = 0;
    c->prev = nullptr;
    c->next = all_;
    if (all_ != nullptr) all_->prev = c;
    all_ = c;
    Chunk *old = cur_;
    cur_ = c;
    bytes_ += c->size;
    if (old != nullptr && old->live == 0) {
      // Nothing in it is alive and nothing more will be.
      if (old->prev != nullptr) old->prev->next = old->next;
      if (old->next != nullptr) old->next->prev = old->prev;
      if (all_ == old) all_ = old->next;
      bytes_ -= old->size;
      chunkput(mctx_, old);
    }
  }
  cur_->used += gap(cur_);
  void *p = cur_->mem + cur_->used;
  cur_->used += n;
  cur_->live++;
  if (chunkp != nullptr) *chunkp = cur_;
  return p;
}

void Arena::release(Chunk *c) {
  std::lock_guard<std::mutex> g(lock_);
  INSIST(c->live > 0);
  if (--c->live > 0 || c == cur_) return;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (all_ == c) all_ = c->next;
  bytes_ -= c->size;
  chunkput(mctx_, c);
}

void Arena::destroy() {
  while (all_ != nullptr) {
    Chunk *c = all_;
    all_ = c->next;
    chunkput(mctx_, c);
  }
  cur_ = nullptr;
  bytes_ = 0;
}

// ---------------------------------------------------------------------
// Names

namespace {

// Built at compile time: every name compare and hash reads it, and a
// function-local static would cost a guard check per call.
constexpr struct LowerTab {
  unsigned char t[256];
  constexpr LowerTab() : t() {
    for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
} kLower;

inline const unsigned char *lowertab() { return kLower.t; }

// The process's hash seed: a random word, repeated in both halves.
std::uint64_t hashseed() {
  static const std::uint64_t seed = [] {
    std::uint32_t k = 0;
    RUNTIME_CHECK(RAND_bytes(reinterpret_cast<unsigned char *>(&k), sizeof(k)) == 1);
    return std::uint64_t(k) << 32 | k;
  }();
  return seed;
}

}  // namespace

NameRef noderef(Node *n) { return NameRef{n->ndata(), n->offsets(), n->labels, n->namelen}; }

int namecmp(const NameRef &a, const NameRef &b) {
  const unsigned char *lower = lowertab();
  int i = static_cast<int>(a.labels) - 1;
  int j = static_cast<int>(b.labels) - 1;
  while (i >= 0 && j >= 0) {
    const unsigned char *la = a.nd + a.off[i];
    const unsigned char *lb = b.nd + b.off[j];
    unsigned int na = *la++, nb = *lb++;
    unsigned int n = na < nb ? na : nb;
    for (unsigned int k = 0; k < n; k++) {
      int d = int(lower[la[k]]) - int(lower[lb[k]]);
      if (d != 0) return d;
    }
    if (na != nb) return int(na) - int(nb);
    i--;
    j--;
  }
  return i >= 0 ? 1 : (j >= 0 ? -1 : 0);
}

namespace {

// Eight octets at a time: loads, and lower case of ASCII letters only.
inline std::uint64_t load8(const unsigned char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint64_t load_tail(const unsigned char *p, unsigned int n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// load_tail(end - n, n) for 0 < n < 8, from the eight octets before end
// (which must all be readable): one load instead of a copy of unknown
// length, the same word.
inline std::uint64_t load_last(const unsigned char *end, unsigned int n) {
  if constexpr (std::endian::native == std::endian::little) {
    return load8(end - 8) >> (8 * (8 - n));
  } else {
    return load_tail(end - n, n);
  }
}

inline std::uint64_t lower8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  const std::uint64_t low7 = x & (ones * 0x7f);
  const std::uint64_t ge_a = low7 + ones * (0x80 - 'A');      // bit 7: >= 'A'
  const std::uint64_t gt_z = low7 + ones * (0x80 - 'Z' - 1);  // bit 7: > 'Z'
  const std::uint64_t upper = ge_a & ~gt_z & ~x & (ones * 0x80);
  return x | (upper >> 2);
}

}  // namespace

bool nameeq(const unsigned char *a, const unsigned char *b, unsigned int len) {
  unsigned int k = 0;
  for (; k + 8 <= len; k += 8) {
    const std::uint64_t x = load8(a + k), y = load8(b + k);
    if (x != y && lower8(x) != lower8(y)) return false;
  }
  if (k < len) {
    // From eight octets on, the last eight again (those before the tail
    // compared equal already).
    const std::uint64_t x = len >= 8 ? load8(a + len - 8) : load_tail(a + k, len - k);
    const std::uint64_t y = len >= 8 ? load8(b + len - 8) : load_tail(b + k, len - k);
    if (x != y && lower8(x) != lower8(y)) return false;
  }
  return true;
}

// Case is folded for the hash by setting bit 5 of every octet: a letter
// meets its other case, as it must, and a few other pairs meet too
// ('[' and '{', label lengths 1 and 33), which the name comparison after
// the hash tells apart.  One instruction a word instead of a letter test.
inline std::uint64_t hashfold8(std::uint64_t x) { return x | 0x2020202020202020ULL; }

std::uint32_t namehash(const unsigned char *nd, unsigned int len) {
  constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t k2 = 0xbf58476d1ce4e5b9ULL;
  std::uint64_t h = hashseed() ^ (len * k2);
  unsigned int k = 0;
  for (; k + 8 <= len; k += 8) {
    h = (h ^ hashfold8(load8(nd + k))) * k1;
    h ^= h >> 29;
  }
  if (k < len) {
    const std::uint64_t tail = len >= 8 ? load_last(nd + len, len - k) : load_tail(nd + k, len - k);
    h = (h ^ hashfold8(tail)) * k1;
    h ^= h >> 29;
  }
  h *= k2;
  h ^= h >> 32;
  const auto h32 = static_cast<std::uint32_t>(h);
  return h32 != 0 ? h32 : 1;  // 0 marks an empty slot
}

void nodename(Node *n, dns_name_t *name) {
  // A read-only view of the node's own storage.
  name->ndata = n->ndata();
  name->length = n->namelen;
  name->labels = n->labels;
  name->attributes = DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE;
  if (name->offsets != nullptr) std::memcpy(name->offsets, n->offsets(), n->labels);
  else name->offsets = n->offsets();
}

namespace {

// The wire data and offsets of a caller's name.
struct QName {
  unsigned char off[128];
  NameRef ref;
  explicit QName(const dns_name_t *name) {
    ref.nd = name->ndata;
    ref.length = name->length;
    ref.labels = name->labels;
    if (name->offsets != nullptr) {
      ref.off = name->offsets;
    } else {
      unsigned int o = 0, l = 0;
      while (o < name->length && l < 128) {
        off[l++] = static_cast<unsigned char>(o);
        if (name->ndata[o] == 0) break;
        o += name->ndata[o] + 1u;
      }
      ref.off = off;
    }
  }
};

struct NodeLess {
  bool operator()(Node *a, Node *b) const { return namecmp(noderef(a), noderef(b)) < 0; }
  bool operator()(Node *a, const NameRef &b) const { return namecmp(noderef(a), b) < 0; }
  bool operator()(const NameRef &a, Node *b) const { return namecmp(a, noderef(b)) < 0; }
};

}  // namespace

// ---------------------------------------------------------------------
// Trees

Node *Tree::find(const unsigned char *nd, unsigned int len, std::uint32_t hash) const {
  HTable *t = table.load(std::memory_order_acquire);
  if (t == nullptr) return nullptr;
  for (std::uint32_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    const std::uint32_t h = t->slots[i].hash.load(std::memory_order_acquire);
    if (h == 0) return nullptr;
    if (h != hash) continue;
    Node *n = t->slots[i].node.load(std::memory_order_relaxed);
    if (n->namelen == len && nameeq(n->ndata(), nd, len)) {
      // Its headers come next, whatever the caller wants of it.  A load
      // lays a node's headers one after another: ask for the lines of
      // the next ones too, so that a walk to a later type overlaps its
      // misses instead of taking them one by one.
      if (const auto *h = reinterpret_cast<const char *>(n->data.load(std::memory_order_relaxed))) {
        __builtin_prefetch(h);
        __builtin_prefetch(h + 64);
        __builtin_prefetch(h + 128);
      }
      return n;
    }
  }
}

// Tables of a large zone are probed anywhere: in large pages (see
// kel_mem_getlarge), so a probe does not also miss the translation.
static void *tableget(kel_mem_t *mctx, std::size_t bytes) {
  return bytes >= KEL_MEM_LARGEPAGE ? kel_mem_getlarge(mctx, bytes) : kel_mem_get(mctx, bytes);
}

static void tableput(kel_mem_t *mctx, void *p, std::size_t bytes) {
  if (bytes >= KEL_MEM_LARGEPAGE) kel_mem_putlarge(mctx, p, bytes);
  else kel_mem_put(mctx, p, bytes);
}

static HTable *newtable(kel_mem_t *mctx, std::uint32_t size) {
  auto *t = static_cast<HTable *>(kel_mem_get(mctx, sizeof(HTable)));
  t->mask = size - 1;
  t->slots = static_cast<HSlot *>(tableget(mctx, sizeof(HSlot) * size));
  for (std::uint32_t i = 0; i < size; i++) {
    new (&t->slots[i].hash) std::atomic<std::uint32_t>(0);
    new (&t->slots[i].node) std::atomic<Node *>(nullptr);
  }
  return t;
}

static void puttable(kel_mem_t *mctx, HTable *t) {
  tableput(mctx, t->slots, sizeof(HSlot) * (t->mask + 1));
  kel_mem_put(mctx, t, sizeof(HTable));
}

static void tput(HTable *t, Node *n, std::uint32_t hash) {
  for (std::uint32_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    if (t->slots[i].hash.load(std::memory_order_relaxed) == 0) {
      t->slots[i].node.store(n, std::memory_order_relaxed);
      t->slots[i].hash.store(hash, std::memory_order_release);
      return;
    }
  }
}

void Tree::hinsert(kel_mem_t *mctx, Node *n, std::uint32_t hash, bool alone) {
  HTable *t = table.load(std::memory_order_relaxed);
  if (t == nullptr || (count + 1) * 4 > (std::size_t(t->mask) + 1) * 3) {
    std::uint32_t size = t == nullptr ? 1024 : (t->mask + 1) * 2;
    HTable *nt = newtable(mctx, size);
    if (t != nullptr) {
      for (std::uint32_t i = 0; i <= t->mask; i++) {
        const std::uint32_t h = t->slots[i].hash.load(std::memory_order_relaxed);
        if (h != 0) tput(nt, t->slots[i].node.load(std::memory_order_relaxed), h);
      }
      // Readers may still probe the old table; it goes with the tree.
      if (alone) puttable(mctx, t);
      else retired.push_back(t);
    }
    table.store(nt, std::memory_order_release);
    t = nt;
  }
  tput(t, n, hash);
  count++;
}

static HSet *newset(kel_mem_t *mctx, std::uint32_t size) {
  auto *t = static_cast<HSet *>(kel_mem_get(mctx, sizeof(HSet)));
  t->mask = size - 1;
  t->slots = static_cast<std::atomic<std::uint32_t> *>(
      tableget(mctx, sizeof(std::atomic<std::uint32_t>) * size));
  for (std::uint32_t i = 0; i < size; i++) new (&t->slots[i]) std::atomic<std::uint32_t>(0);
  return t;
}

static void putset(kel_mem_t *mctx, HSet *t) {
  tableput(mctx, t->slots, sizeof(std::atomic<std::uint32_t>) * (t->mask + 1));
  kel_mem_put(mctx, t, sizeof(HSet));
}

// Returns false if hash was there already.
static bool sput(HSet *t, std::uint32_t hash) {
  for (std::uint32_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    const std::uint32_t h = t->slots[i].load(std::memory_order_relaxed);
    if (h == hash) return false;
    if (h == 0) {
      t->slots[i].store(hash, std::memory_order_release);
      return true;
    }
  }
}

bool Tree::maybe_above(std::uint32_t hash) const {
  HSet *t = above.load(std::memory_order_acquire);
  if (t == nullptr) return false;
  for (std::uint32_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    const std::uint32_t h = t->slots[i].load(std::memory_order_acquire);
    if (h == hash) return true;
    if (h == 0) return false;
  }
}

void Tree::above_insert(kel_mem_t *mctx, std::uint32_t hash, bool alone) {
  HSet *t = above.load(std::memory_order_relaxed);
  if (t == nullptr || (above_count + 1) * 4 > (std::size_t(t->mask) + 1) * 3) {
    t = above_resize(mctx, t == nullptr ? 256 : (t->mask + 1) * 2, alone);
  }
  if (sput(t, hash)) above_count++;
}

HSet *Tree::above_resize(kel_mem_t *mctx, std::uint32_t size, bool alone) {
  HSet *t = above.load(std::memory_order_relaxed);
  HSet *nt = newset(mctx, size);
  if (t != nullptr) {
    for (std::uint32_t i = 0; i <= t->mask; i++) {
      const std::uint32_t h = t->slots[i].load(std::memory_order_relaxed);
      if (h != 0) sput(nt, h);
    }
    // Readers may still probe the old set; it goes with the tree.
    if (alone) putset(mctx, t);
    else retired_above.push_back(t);
  }
  above.store(nt, std::memory_order_release);
  return nt;
}

void Tree::above_flush(kel_mem_t *mctx, bool alone) {
  if (above_pending.empty()) return;
  HSet *t = above.load(std::memory_order_relaxed);
  const std::uint32_t oldsize = t == nullptr ? 256 : t->mask + 1;
  auto sizefor = [&](std::size_t n) {
    std::uint32_t size = oldsize;
    while (n * 4 > std::size_t(size) * 3) size *= 2;
    return size;
  };
  // One sort, in the slot order of the largest set they could need (the
  // order only spares cache misses), and the repeats out.
  const std::uint32_t mask = sizefor(above_count + above_pending.size()) - 1;
  std::sort(above_pending.begin(), above_pending.end(),
            [mask](std::uint32_t a, std::uint32_t b) {
              return (a & mask) != (b & mask) ? (a & mask) < (b & mask) : a < b;
            });
  above_pending.erase(std::unique(above_pending.begin(), above_pending.end()),
                      above_pending.end());
  const std::uint32_t size = sizefor(above_count + above_pending.size());
  if (t == nullptr || size != t->mask + 1) t = above_resize(mctx, size, alone);
  for (std::uint32_t h : above_pending) {
    if (sput(t, h)) above_count++;
  }
  above_pending.clear();
  above_pending.shrink_to_fit();
}

namespace {

// A 16-octet prefix of an order-preserving encoding of a name: labels
// from the root, each octet lower-cased plus one, a 0 after each label.
// Keys that differ order as their names do; equal keys need the names.
struct SortKey {
  std::uint64_t hi, lo;
  Node *node;
};

SortKey sortkey(Node *n) {
  const unsigned char *lower = lowertab();
  unsigned char k[16] = {0};
  unsigned int o = 0;
  const unsigned char *nd = n->ndata();
  const unsigned char *off = n->offsets();
  for (int l = int(n->labels) - 2; l >= 0 && o < 16; l--) {
    const unsigned char *p = nd + off[l];
    unsigned int len = *p++;
    bool clamped = false;
    for (unsigned int i = 0; i < len && o < 16; i++) {
      unsigned int c = lower[p[i]] + 1u;
      if (c > 255) {
        // Past here the encoding would not keep the order.
        k[o++] = 255;
        clamped = true;
        break;
      }
      k[o++] = static_cast<unsigned char>(c);
    }
    if (clamped) {
      o = 16;
      break;
    }
    if (o < 16) k[o++] = 0;
  }
  SortKey key;
  key.hi = key.lo = 0;
  for (int i = 0; i < 8; i++) key.hi = (key.hi << 8) | k[i];
  for (int i = 8; i < 16; i++) key.lo = (key.lo << 8) | k[i];
  key.node = n;
  return key;
}

bool keyless(const SortKey &a, const SortKey &b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return namecmp(noderef(a.node), noderef(b.node)) < 0;
}

// From this many nodes the order is sorted in parts on threads of their
// own, then merged: the sort is the last step of a large zone's load,
// before its checks and its first answer.
constexpr std::size_t kSortInParts = 65536;
constexpr std::size_t kSortParts = 4;

// keys[i] = the key of nodes[i], sorted.
void sortkeys(const std::vector<Node *> &nodes, std::vector<SortKey> &keys) {
  const std::size_t n = nodes.size();
  keys.resize(n);
  const std::size_t parts =
      n < kSortInParts
          ? 1
          : std::min<std::size_t>(kSortParts, std::max(2u, std::thread::hardware_concurrency()));
  auto bound = [&](std::size_t p) { return n * p / parts; };
  auto part = [&](std::size_t p) {
    for (std::size_t i = bound(p); i < bound(p + 1); i++) keys[i] = sortkey(nodes[i]);
    std::sort(keys.begin() + std::ptrdiff_t(bound(p)), keys.begin() + std::ptrdiff_t(bound(p + 1)),
              keyless);
  };
  std::vector<std::thread> threads;
  for (std::size_t p = 1; p < parts; p++) {
    try {
      threads.emplace_back(part, p);
    } catch (const std::system_error &) {
      part(p);  // no thread to be had: this one sorts the part
    }
  }
  part(0);
  for (std::thread &t : threads) t.join();
  for (std::size_t width = 1; width < parts; width *= 2) {
    for (std::size_t p = 0; p + width < parts; p += 2 * width) {
      std::inplace_merge(keys.begin() + std::ptrdiff_t(bound(p)),
                         keys.begin() + std::ptrdiff_t(bound(p + width)),
                         keys.begin() + std::ptrdiff_t(bound(std::min(p + 2 * width, parts))),
                         keyless);
    }
  }
}

}  // namespace

void Tree::sort_locked() {
  if (unsorted) {
    std::vector<SortKey> keys;
    sortkeys(main, keys);
    for (std::size_t i = 0; i < keys.size(); i++) main[i] = keys[i].node;
    unsorted = false;
  }
  if (!pend.empty()) {
    std::vector<Node *> merged;
    merged.reserve(main.size() + pend.size());
    std::merge(main.begin(), main.end(), pend.begin(), pend.end(), std::back_inserter(merged),
               NodeLess());
    main.swap(merged);
    pend.clear();
  }
  gen.fetch_add(1, std::memory_order_release);
}

void Tree::oinsert(Node *n, bool loading) {
  if ((loading && !walked_while_loading) || unsorted) {
    // Once out of order the index is sorted before anyone walks it (and
    // the sort moves gen): later appends need no comparison.
    if (!unsorted && !main.empty() && !NodeLess()(main.back(), n)) {
      unsorted = true;
      gen.fetch_add(1, std::memory_order_release);
    }
    main.push_back(n);
    return;
  }
  if (pend.empty() && (main.empty() || NodeLess()(main.back(), n))) {
    main.push_back(n);
    return;
  }
  pend.insert(std::upper_bound(pend.begin(), pend.end(), n, NodeLess()), n);
  gen.fetch_add(1, std::memory_order_release);
  std::size_t limit = std::max<std::size_t>(64, std::size_t(std::sqrt(double(main.size()))));
  if (pend.size() > limit) sort_locked();
}

namespace {
// The trees this thread holds shared (OrderLock nests).
struct Held {
  Tree *tree;
  int depth;
};
thread_local Held held[2] = {{nullptr, 0}, {nullptr, 0}};
}  // namespace

OrderLock::OrderLock(Tree &t) : t_(t) {
  for (Held &h : held) {
    if (h.tree == &t) {
      h.depth++;
      return;
    }
  }
  t_.lock.lock_shared();
  while (t_.unsorted) {
    t_.lock.unlock_shared();
    {
      std::unique_lock<std::shared_mutex> x(t_.lock);
      t_.sort_locked();
      t_.walked_while_loading = true;
    }
    t_.lock.lock_shared();
  }
  for (Held &h : held) {
    if (h.tree == nullptr) {
      h.tree = &t;
      h.depth = 1;
      return;
    }
  }
  INSIST(false);
}

OrderLock::~OrderLock() {
  for (Held &h : held) {
    if (h.tree == &t_) {
      if (--h.depth == 0) {
        h.tree = nullptr;
        t_.lock.unlock_shared();
      }
      return;
    }
  }
}

void Tree::destroy(kel_mem_t *mctx) {
  HTable *t = table.load(std::memory_order_relaxed);
  if (t != nullptr) puttable(mctx, t);
  for (HTable *r : retired) puttable(mctx, r);
  retired.clear();
  table.store(nullptr);
  HSet *a = above.load(std::memory_order_relaxed);
  if (a != nullptr) putset(mctx, a);
  for (HSet *r : retired_above) putset(mctx, r);
  retired_above.clear();
  above.store(nullptr);
  main.clear();
  pend.clear();
}

namespace {

Node *min_of(Node *a, Node *b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return NodeLess()(a, b) ? a : b;
}
Node *max_of(Node *a, Node *b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return NodeLess()(a, b) ? b : a;
}

// Smallest node >= ref (or > ref when strict).
Node *lower(Tree &t, const NameRef &ref, bool strict) {
  Node *best = nullptr;
  for (auto *v : {&t.main, &t.pend}) {
    auto it = strict ? std::upper_bound(v->begin(), v->end(), ref, NodeLess())
                     : std::lower_bound(v->begin(), v->end(), ref, NodeLess());
    if (it != v->end()) best = min_of(best, *it);
  }
  return best;
}

// Greatest node < ref (or <= ref when !strict).
Node *upper(Tree &t, const NameRef &ref, bool strict) {
  Node *best = nullptr;
  for (auto *v : {&t.main, &t.pend}) {
    auto it = strict ? std::lower_bound(v->begin(), v->end(), ref, NodeLess())
                     : std::upper_bound(v->begin(), v->end(), ref, NodeLess());
    if (it != v->begin()) best = max_of(best, *std::prev(it));
  }
  return best;
}

}  // namespace

void neighbours(Tree &t, const dns_name_t *name, Node **pred, Node **succ) {
  QName q(name);
  OrderLock g(t);
  // One search per vector: the first node >= name splits them.
  Node *p = nullptr, *n = nullptr;
  for (auto *v : {&t.main, &t.pend}) {
    auto it = std::lower_bound(v->begin(), v->end(), q.ref, NodeLess());
    if (it != v->begin()) p = max_of(p, *std::prev(it));
    if (it != v->end() && namecmp(noderef(*it), q.ref) == 0) ++it;
    if (it != v->end()) n = min_of(n, *it);
  }
  if (pred != nullptr) *pred = p;
  if (succ != nullptr) *succ = n;
}

void neighbours_if(Tree &t, const dns_name_t *name, Node **pred, Node **succ,
                   bool (*keep)(Node *, void *), void *arg) {
  QName q(name);
  OrderLock g(t);
  const std::vector<Node *> &m = t.main, &p = t.pend;
  const std::size_t mi = static_cast<std::size_t>(
      std::lower_bound(m.begin(), m.end(), q.ref, NodeLess()) - m.begin());
  const std::size_t pi = static_cast<std::size_t>(
      std::lower_bound(p.begin(), p.end(), q.ref, NodeLess()) - p.begin());
  if (pred != nullptr) {
    *pred = nullptr;
    std::size_t a = mi, b = pi;
    while (a > 0 || b > 0) {
      Node *x = a > 0 ? m[a - 1] : nullptr;
      Node *y = b > 0 ? p[b - 1] : nullptr;
      Node *c;
      if (y == nullptr || (x != nullptr && NodeLess()(y, x))) {
        c = x;
        a--;
      } else {
        c = y;
        b--;
      }
      if (keep(c, arg)) {
        *pred = c;
        break;
      }
    }
  }
  if (succ != nullptr) {
    *succ = nullptr;
    std::size_t a = mi, b = pi;
    if (a < m.size() && namecmp(noderef(m[a]), q.ref) == 0) a++;
    if (b < p.size() && namecmp(noderef(p[b]), q.ref) == 0) b++;
    while (a < m.size() || b < p.size()) {
      Node *x = a < m.size() ? m[a] : nullptr;
      Node *y = b < p.size() ? p[b] : nullptr;
      Node *c;
      if (y == nullptr || (x != nullptr && NodeLess()(x, y))) {
        c = x;
        a++;
      } else {
        c = y;
        b++;
      }
      if (keep(c, arg)) {
        *succ = c;
        break;
      }
    }
  }
}

Node *ordered_next(Tree &t, Node *n) {
  OrderLock g(t);
  return lower(t, noderef(n), true);
}
Node *ordered_prev(Tree &t, Node *n) {
  OrderLock g(t);
  return upper(t, noderef(n), true);
}
Node *ordered_first(Tree &t) {
  OrderLock g(t);
  Node *a = t.main.empty() ? nullptr : t.main.front();
  Node *b = t.pend.empty() ? nullptr : t.pend.front();
  return min_of(a, b);
}
Node *ordered_last(Tree &t) {
  OrderLock g(t);
  Node *a = t.main.empty() ? nullptr : t.main.back();
  Node *b = t.pend.empty() ? nullptr : t.pend.back();
  return max_of(a, b);
}
Node *ordered_seek(Tree &t, const dns_name_t *name, bool *exact) {
  QName q(name);
  OrderLock g(t);
  Node *n = lower(t, q.ref, false);
  *exact = n != nullptr && namecmp(noderef(n), q.ref) == 0;
  return n;
}

Node *cursor_next(Tree &t, Cursor &c, Node *cur) {
  OrderLock g(t);
  std::uint64_t gen = t.gen.load(std::memory_order_acquire);
  if (cur == nullptr) {
    c.i = c.j = 0;
  } else if (c.gen == gen && c.i < t.main.size() && t.main[c.i] == cur) {
    c.i++;
  } else if (c.gen == gen && c.j < t.pend.size() && t.pend[c.j] == cur) {
    c.j++;
  } else {
    NameRef ref = noderef(cur);
    c.i = static_cast<std::size_t>(
        std::upper_bound(t.main.begin(), t.main.end(), ref, NodeLess()) - t.main.begin());
    c.j = static_cast<std::size_t>(
        std::upper_bound(t.pend.begin(), t.pend.end(), ref, NodeLess()) - t.pend.begin());
  }
  c.gen = gen;
  // Walks go in name order, nodes lie in the order they were made: ask
  // for the nodes a little ahead, and the data of the nearer ones.
  if (c.i + 8 < t.main.size()) __builtin_prefetch(t.main[c.i + 8]);
  if (c.i + 4 < t.main.size())
    __builtin_prefetch(t.main[c.i + 4]->data.load(std::memory_order_relaxed));
  Node *a = c.i < t.main.size() ? t.main[c.i] : nullptr;
  Node *b = c.j < t.pend.size() ? t.pend[c.j] : nullptr;
  return min_of(a, b);
}

Node *lookup(ZoneDB *db, Tree &t, const dns_name_t *name) {
  (void)db;
  return t.find(name->ndata, name->length, namehash(name->ndata, name->length));
}

// name is origin or below it (both absolute).
static bool insubtree(const dns_name_t *name, const dns_name_t *origin) {
  if (name->labels < origin->labels || name->length < origin->length) return false;
  unsigned int skip = name->labels - origin->labels;
  QName q(name);
  unsigned int at = skip < q.ref.labels ? q.ref.off[skip] : name->length;
  if (at != name->length - origin->length) return false;
  return nameeq(name->ndata + at, origin->ndata, origin->length);
}

namespace {

bool wildlabel(const unsigned char *nd, unsigned int len) {
  return len >= 2 && nd[0] == 1 && nd[1] == '*';
}

// Marks the names between a new node's name and the origin as having a
// name below them; t's lock held exclusively.
void mark_ancestors(ZoneDB *db, Tree &t, const dns_name_t *name, bool alone) {
  if (t.nsec3) return;
  const unsigned int olabels = db->originfn.name.labels;
  QName q(name);
  for (unsigned int l = name->labels - 1; l > olabels; l--) {
    const unsigned int at = q.ref.off[name->labels - l];
    const unsigned char *nd = name->ndata + at;
    const unsigned int len = name->length - at;
    // Every one, even where the hash is there already: another name's
    // hash may be the same.
    if (wildlabel(nd, len)) t.wild.store(true, std::memory_order_relaxed);
    const std::uint32_t hash = namehash(nd, len);
    if (db->loadversion == nullptr) {
      t.above_insert(db->common.mctx, hash, alone);
    } else if (t.above_pending.empty() || t.above_pending.back() != hash) {
      // (Names come in file order: siblings repeat their parent.)
      t.above_pending.push_back(hash);
    }
  }
}

}  // namespace

kel_result_t getnode(ZoneDB *db, Tree &t, const dns_name_t *name, bool create, Node **np) {
  if (!dns_name_isabsolute(name)) return create ? kel_result_t(DNS_R_NOTZONE) : kel_result_t(KEL_R_NOTFOUND);
  std::uint32_t hash = namehash(name->ndata, name->length);
  Node *n = t.find(name->ndata, name->length, hash);
  if (n != nullptr) {
    *np = n;
    return KEL_R_SUCCESS;
  }
  if (!insubtree(name, &db->originfn.name)) {
    return create ? kel_result_t(DNS_R_NOTZONE) : kel_result_t(KEL_R_NOTFOUND);
  }
  if (!create) return KEL_R_NOTFOUND;
  std::unique_lock<std::shared_mutex> g(t.lock);
  n = t.find(name->ndata, name->length, hash);
  if (n == nullptr) {
    // Loading into a database nobody else holds: nobody probes it.
    const bool alone =
        db->loadversion != nullptr && db->refs.load(std::memory_order_acquire) == 1;
    mark_ancestors(db, t, name, alone);
    // Within one cache line where it fits: a find reads the name, and the
    // answer the data pointer and offsets, so a node across two lines
    // costs two misses for one.
    void *mem = db->nodearena.alloc(sizeof(Node) + name->length + name->labels, nullptr, true);
    n = new (mem) Node;
    n->data.store(nullptr, std::memory_order_relaxed);
    n->types.store(0, std::memory_order_relaxed);
    n->changed.store(0, std::memory_order_relaxed);
    n->namelen = static_cast<std::uint8_t>(name->length);
    n->labels = static_cast<std::uint8_t>(name->labels);
    n->nsec3 = t.nsec3 ? 1 : 0;
    n->pad = 0;
    std::memcpy(n->ndata(), name->ndata, name->length);
    QName q(name);
    std::memcpy(n->offsets(), q.ref.off, name->labels);
    if (!t.nsec3 && wildlabel(name->ndata, name->length)) {
      t.wild.store(true, std::memory_order_relaxed);
    }
    t.oinsert(n, db->loadversion != nullptr);
    t.hinsert(db->common.mctx, n, hash, alone);
    db->nodecount.fetch_add(1, std::memory_order_relaxed);
  }
  *np = n;
  return KEL_R_SUCCESS;
}

// ---------------------------------------------------------------------
// Versions

namespace {

std::atomic<unsigned int> shard_next{0};

unsigned int myshard() {
  thread_local const unsigned int shard = shard_next.fetch_add(1, std::memory_order_relaxed) % VSHARDS;
  return shard;
}

// Adds delta (2 or -2: one reference) to this thread's shard of v, if open.
bool shard_add(Version *v, std::uint64_t delta) {
  std::atomic<std::uint64_t> &w = v->shards[myshard()].word;
  std::uint64_t cur = w.load(std::memory_order_relaxed);
  while ((cur & 1) == 0) {
    if (w.compare_exchange_weak(cur, cur + delta, std::memory_order_acq_rel,
                                std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// v becomes current (vlock held, before it is published).
void open_shards(Version *v) {
  for (Version::Shard &s : v->shards) s.word.store(0, std::memory_order_relaxed);
}

// v stops being current (vlock held, the database's reference still in
// refs): the shards' counts move to refs.  Counts may be negative (taken
// on one thread, given back on another); refs stays above zero meanwhile
// for the database's reference, and only a release under vlock takes it
// to zero.
void close_shards(Version *v) {
  for (Version::Shard &s : v->shards) {
    const std::uint64_t w = s.word.fetch_or(1, std::memory_order_acq_rel);
    if ((w & 1) == 0) {
      v->refs.fetch_add(static_cast<std::uint32_t>(static_cast<std::int64_t>(w) >> 1),
                        std::memory_order_acq_rel);
    }
  }
}

}  // namespace

void attach_version_ref(Version *v) {
  if (!shard_add(v, 2)) v->refs.fetch_add(1, std::memory_order_relaxed);
}

Version *attach_current(ZoneDB *db) {
  for (;;) {
    Version *v = db->current.load(std::memory_order_acquire);
    attach_version_ref(v);
    if (db->current.load(std::memory_order_acquire) == v) return v;
    // A commit came between: give the count back and look again.
    release_version(db, v);
  }
}

static void free_header(ZoneDB *db, Header *h) {
  if (h->chunk != nullptr) {
    db->loadarena.release(h->chunk);
  } else {
    kel_mem_put(db->common.mctx, h, sizeof(Header) + h->datalen);
  }
}

static void free_chain(ZoneDB *db, Header *h) {
  while (h != nullptr) {
    Header *d = h->down.load(std::memory_order_relaxed);
    free_header(db, h);
    h = d;
  }
}

// Frees what no live version can reach at node n: below the first header
// of each slot with serial <= oldest.
static void prune_node(ZoneDB *db, Node *n, std::uint32_t oldest) {
  std::lock_guard<std::mutex> g(db->stripe(n));
  for (Header *top = n->data.load(std::memory_order_relaxed); top != nullptr;
       top = top->next.load(std::memory_order_relaxed)) {
    Header *k = top;
    while (k != nullptr && k->serial > oldest) k = k->down.load(std::memory_order_relaxed);
    if (k == nullptr) continue;
    Header *rest = k->down.load(std::memory_order_relaxed);
    if (rest == nullptr) continue;
    k->down.store(nullptr, std::memory_order_release);
    free_chain(db, rest);
  }
}

// With vlock held exclusively: drop dead versions, prune, empty limbo.
static void cleanup_locked(ZoneDB *db) {
  auto &vs = db->versions;
  vs.erase(std::remove_if(vs.begin(), vs.end(),
                          [&](Version *v) {
                            if ((v == db->current.load() && !db->retired) ||
                                v == db->writer ||
                                v->refs.load(std::memory_order_acquire) != 0) {
                              return false;
                            }
                            v->changed.clear();
                            free_additional(v);
                            db->spare.push_back(v);
                            return true;
                          }),
           vs.end());
  std::uint32_t oldest = vs.empty() ? db->next_serial : vs.front()->serial;
  auto &pend = db->pending;
  std::size_t done = 0;
  while (done < pend.size() && pend[done].first <= oldest) {
    for (Node *n : pend[done].second) prune_node(db, n, oldest);
    done++;
  }
  pend.erase(pend.begin(), pend.begin() + static_cast<std::ptrdiff_t>(done));
  std::lock_guard<std::mutex> g(db->limbolock);
  auto &limbo = db->limbo;
  limbo.erase(std::remove_if(limbo.begin(), limbo.end(),
                             [&](const std::pair<std::uint32_t, Header *> &e) {
                               if (e.first >= oldest) return false;
                               free_header(db, e.second);
                               return true;
                             }),
              limbo.end());
}

static void zone_destroy(ZoneDB *db);

// The last reference of a version goes only under vlock, so a cleanup
// never frees a version (or the database) that another thread is still
// releasing.
void release_version(ZoneDB *db, Version *v) {
  if (shard_add(v, ~std::uint64_t(1))) return;  // -2
  std::uint32_t refs = v->refs.load(std::memory_order_relaxed);
  while (refs > 1) {
    if (v->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return;
  }
  bool destroy = false;
  {
    std::unique_lock<std::shared_mutex> g(db->vlock);
    if (v->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      cleanup_locked(db);
      destroy = db->retired && db->versions.empty();
    }
  }
  if (destroy) zone_destroy(db);
}

static void rollback(ZoneDB *db, Version *v) {
  std::uint32_t w = v->serial;
  std::vector<Header *> dead;
  for (Node *n : v->changed) {
    std::lock_guard<std::mutex> g(db->stripe(n));
    Header *prev = nullptr;
    Header *top = n->data.load(std::memory_order_relaxed);
    while (top != nullptr) {
      Header *next = top->next.load(std::memory_order_relaxed);
      if (top->serial != w) {
        prev = top;
        top = next;
        continue;
      }
      Header *older = top->down.load(std::memory_order_relaxed);
      Header *repl = older;
      if (repl != nullptr) {
        repl->next.store(next, std::memory_order_release);
      } else {
        repl = next;
      }
      if (prev == nullptr) n->data.store(repl, std::memory_order_release);
      else prev->next.store(repl, std::memory_order_release);
      dead.push_back(top);
      if (older != nullptr) prev = older;
      top = next;
    }
  }
  std::lock_guard<std::mutex> g(db->limbolock);
  for (Header *h : dead) db->limbo.emplace_back(w, h);
}

// ---------------------------------------------------------------------
// Visibility

Header *visible_slot(Header *top, std::uint32_t serial) {
  for (Header *h = top; h != nullptr; h = h->down.load(std::memory_order_acquire)) {
    if (h->serial <= serial) return h->count != 0 ? h : nullptr;
  }
  return nullptr;
}

Header *visible(Node *n, std::uint32_t serial, dns_rdatatype_t type, dns_rdatatype_t covers) {
  // The bit is set before its slot is published, and a reader's version
  // was committed after both.
  if ((n->types.load(std::memory_order_relaxed) & typebit(type, covers)) == 0) return nullptr;
  for (Header *top = n->data.load(std::memory_order_acquire); top != nullptr;
       top = top->next.load(std::memory_order_acquire)) {
    if (top->type == type && top->covers == covers) return visible_slot(top, serial);
  }
  return nullptr;
}

void node_headers(Node *n, std::uint32_t serial, std::vector<Header *> &out) {
  out.clear();
  // The slots are in this order already (install keeps them so).
  for (Header *top = n->data.load(std::memory_order_acquire); top != nullptr;
       top = top->next.load(std::memory_order_acquire)) {
    Header *h = visible_slot(top, serial);
    if (h != nullptr) out.push_back(h);
  }
}

bool hasdata(Node *n, std::uint32_t serial) {
  if (n->types.load(std::memory_order_relaxed) == 0) return false;
  for (Header *top = n->data.load(std::memory_order_acquire); top != nullptr;
       top = top->next.load(std::memory_order_acquire)) {
    if (visible_slot(top, serial) != nullptr) return true;
  }
  return false;
}

// ---------------------------------------------------------------------
// Rdatasets bound to headers.
//   private1 db, private2 node, private3 header, private5 version,
//   private6 proofs, private7 cursor, privateuint4 records left.

namespace {

void rds_disassociate(dns_rdataset_t *rds) {
  auto *db = static_cast<ZoneDB *>(rds->private1);
  auto *p = static_cast<Proof *>(rds->private6);
  if (p != nullptr && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    kel_mem_put(db->common.mctx, p, sizeof(Proof));
  }
  release_version(db, static_cast<Version *>(rds->private5));
}

kel_result_t rds_first(dns_rdataset_t *rds) {
  auto *h = static_cast<Header *>(rds->private3);
  rds->privateuint4 = h->count;
  rds->private7 = const_cast<unsigned char *>(h->data());
  return h->count == 0 ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t rds_next(dns_rdataset_t *rds) {
  if (rds->privateuint4 <= 1) {
    rds->privateuint4 = 0;
    return KEL_R_NOMORE;
  }
  auto *p = static_cast<unsigned char *>(rds->private7);
  unsigned int len = (unsigned(p[0]) << 8) | p[1];
  rds->private7 = p + 2 + len;
  rds->privateuint4--;
  return KEL_R_SUCCESS;
}

void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  auto *p = static_cast<unsigned char *>(rds->private7);
  REQUIRE(p != nullptr && rds->privateuint4 > 0);
  kel_region_t r;
  r.length = (unsigned(p[0]) << 8) | p[1];
  r.base = p + 2;
  dns_rdata_fromregion(rdata, rds->rdclass, rds->type, &r);
}

void rds_clone(dns_rdataset_t *src, dns_rdataset_t *dst) {
  auto *db = static_cast<ZoneDB *>(src->private1);
  (void)db;
  auto link = dst->link;
  *dst = *src;
  dst->link = link;
  attach_version_ref(static_cast<Version *>(src->private5));
  if (auto *p = static_cast<Proof *>(src->private6)) p->refs.fetch_add(1, std::memory_order_relaxed);
}

unsigned int rds_count(dns_rdataset_t *rds) {
  return static_cast<Header *>(rds->private3)->count;
}

kel_result_t proof_get(dns_rdataset_t *rds, Node *node, Header *h, Header *sig, dns_name_t *name,
                       dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  auto *db = static_cast<ZoneDB *>(rds->private1);
  auto *v = static_cast<Version *>(rds->private5);
  if (node == nullptr || h == nullptr) return KEL_R_NOTFOUND;
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(node, &tmp);
  kel_result_t r = dns_name_copy(&tmp, name, nullptr);
  if (r != KEL_R_SUCCESS) return r;
  bindrdataset(db, node, h, v, neg);
  if (sig != nullptr && negsig != nullptr) bindrdataset(db, node, sig, v, negsig);
  return KEL_R_SUCCESS;
}

kel_result_t rds_getnoqname(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig) {
  auto *p = static_cast<Proof *>(rds->private6);
  if (p == nullptr) return KEL_R_NOTFOUND;
  return proof_get(rds, p->nq_node, p->nq, p->nq_sig, name, neg, negsig);
}

kel_result_t rds_getclosest(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig) {
  auto *p = static_cast<Proof *>(rds->private6);
  if (p == nullptr) return KEL_R_NOTFOUND;
  return proof_get(rds, p->ce_node, p->ce, p->ce_sig, name, neg, negsig);
}

const std::uint16_t *rds_loadorder(dns_rdataset_t *rds) {
  return loadorder(static_cast<Header *>(rds->private3));
}

const dns_rdatasetmethods_t rdataset_methods = {
    rds_disassociate, rds_first,       rds_next, rds_current, rds_clone, rds_count,
    nullptr,          rds_getnoqname,  nullptr,  rds_getclosest,
    nullptr,          nullptr,         nullptr,  rds_loadorder,
    rds_getadditional, rds_setadditional, rds_putadditional,
};

}  // namespace

void bindrdataset(ZoneDB *db, Node *node, Header *h, Version *v, dns_rdataset_t *rds,
                  bool attach) {
  if (rds == nullptr) return;
  if (attach) attach_version_ref(v);
  rds->methods = &rdataset_methods;
  rds->rdclass = db->common.rdclass;
  rds->type = h->type;
  rds->covers = h->covers;
  rds->ttl = h->ttl;
  rds->trust = h->trust;
  rds->attributes = 0;
  rds->count = DNS_RDATASET_COUNT_UNDEFINED;
  rds->resign = h->resign;
  rds->private1 = db;
  rds->private2 = node;
  rds->private3 = h;
  rds->privateuint4 = 0;
  rds->private5 = v;
  rds->private6 = nullptr;
  rds->private7 = nullptr;
}

void bindproof(dns_rdataset_t *rds, Proof *p) {
  rds->private6 = p;
  rds->attributes |= DNS_RDATASETATTR_NOQNAME;
  if (p->ce != nullptr) rds->attributes |= DNS_RDATASETATTR_CLOSEST;
}

// ---------------------------------------------------------------------
// Building headers

namespace {

struct Rec {
  const unsigned char *p;
  std::uint16_t len;
  std::uint32_t rank;  // when it was added: smaller is earlier
};

int reccmp(const Rec &a, const Rec &b, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  dns_rdata_t ra = DNS_RDATA_INIT, rb = DNS_RDATA_INIT;
  kel_region_t r1{const_cast<unsigned char *>(a.p), a.len};
  kel_region_t r2{const_cast<unsigned char *>(b.p), b.len};
  dns_rdata_fromregion(&ra, rdclass, type, &r1);
  dns_rdata_fromregion(&rb, rdclass, type, &r2);
  return dns_rdata_compare(&ra, &rb);
}

void sortrecs(std::vector<Rec> &recs, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  if (recs.size() < 2) return;
  std::sort(recs.begin(), recs.end(), [&](const Rec &a, const Rec &b) {
    return reccmp(a, b, rdclass, type) < 0;
  });
  std::size_t o = 1;
  for (std::size_t i = 1; i < recs.size(); i++) {
    if (reccmp(recs[o - 1], recs[i], rdclass, type) != 0) {
      recs[o++] = recs[i];
    } else {
      recs[o - 1].rank = std::min(recs[o - 1].rank, recs[i].rank);  // a repeat keeps its first place
    }
  }
  recs.resize(o);
}

kel_result_t collect(dns_rdataset_t *rds, std::vector<Rec> &recs) {
  recs.clear();
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    if (rd.length > 0xffff) return DNS_R_FORMERR;
    recs.push_back(Rec{rd.data, static_cast<std::uint16_t>(rd.length),
                       static_cast<std::uint32_t>(recs.size())});
  }
  if (recs.size() > 0xffff) return KEL_R_NOSPACE;
  return KEL_R_SUCCESS;
}

void headerrecs(Header *h, std::vector<Rec> &recs) {
  recs.clear();
  if (h == nullptr) return;
  const unsigned char *p = h->data();
  for (unsigned int i = 0; i < h->count; i++) {
    std::uint16_t len = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    recs.push_back(Rec{p + 2, len, i});
    p += 2 + len;
  }
  if (const std::uint16_t *order = loadorder(h)) {
    for (unsigned int k = 0; k < h->count; k++) recs[order[k]].rank = k;
  }
}

bool samerecs(Header *h, const std::vector<Rec> &recs) {
  if (h == nullptr) return recs.empty();
  if (h->count != recs.size()) return false;
  const unsigned char *p = h->data();
  for (const Rec &r : recs) {
    unsigned int len = (unsigned(p[0]) << 8) | p[1];
    if (len != r.len || std::memcmp(p + 2, r.p, len) != 0) return false;
    p += 2 + len;
  }
  return true;
}

thread_local std::vector<std::uint16_t> tl_order;

Header *makeheader(ZoneDB *db, const std::vector<Rec> &recs, dns_rdatatype_t type,
                   dns_rdatatype_t covers, dns_ttl_t ttl, std::uint32_t serial, bool arena) {
  std::size_t datalen = 0;
  for (const Rec &r : recs) datalen += 2 + r.len;
  // Records are kept in canonical order; when they were added in another
  // one, the order they came in follows them (fixed-order answers give it).
  std::vector<std::uint16_t> &order = tl_order;
  order.clear();
  bool canonical = true;
  for (std::size_t i = 1; i < recs.size() && canonical; i++) canonical = recs[i - 1].rank < recs[i].rank;
  if (!canonical) {
    order.resize(recs.size());
    for (std::size_t i = 0; i < recs.size(); i++) order[i] = static_cast<std::uint16_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return recs[a].rank < recs[b].rank; });
    datalen = (datalen + 1) / 2 * 2 + order.size() * sizeof(std::uint16_t);
  }
  Header *h;
  Chunk *chunk = nullptr;
  std::size_t size = sizeof(Header) + datalen;
  if (arena && size < 16384) {
    h = static_cast<Header *>(db->loadarena.alloc(size, &chunk));
  } else {
    h = static_cast<Header *>(kel_mem_get(db->common.mctx, size));
  }
  new (&h->next) std::atomic<Header *>(nullptr);
  new (&h->down) std::atomic<Header *>(nullptr);
  h->chunk = chunk;
  h->serial = serial;
  h->ttl = ttl;
  h->resign = 0;
  h->datalen = static_cast<std::uint32_t>(datalen);
  h->type = type;
  h->covers = covers;
  h->count = static_cast<std::uint16_t>(recs.size());
  h->trust = static_cast<std::uint8_t>(dns_trust_ultimate);
  h->flags = order.empty() ? 0 : HEADER_LOADORDER;
  unsigned char *p = h->data();
  for (const Rec &r : recs) {
    *p++ = static_cast<unsigned char>(r.len >> 8);
    *p++ = static_cast<unsigned char>(r.len);
    std::memcpy(p, r.p, r.len);
    p += r.len;
  }
  if (!order.empty()) {
    std::memcpy(h->data() + h->datalen - order.size() * sizeof(std::uint16_t), order.data(),
                order.size() * sizeof(std::uint16_t));
  }
  return h;
}

// Types that may share a node with a CNAME.
bool cname_compatible(dns_rdatatype_t type) {
  return type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec ||
         type == dns_rdatatype_key || type == dns_rdatatype_cname;
}

// Would the node have CNAME and other data at serial if `type` were added?
bool cname_conflict(Node *n, std::uint32_t serial, dns_rdatatype_t type) {
  bool cname = type == dns_rdatatype_cname;
  bool other = !cname_compatible(type);
  for (Header *top = n->data.load(std::memory_order_acquire); top != nullptr;
       top = top->next.load(std::memory_order_acquire)) {
    if (top->type == type) continue;
    if (visible_slot(top, serial) == nullptr) continue;
    if (top->type == dns_rdatatype_cname) cname = true;
    else if (!cname_compatible(top->type)) other = true;
  }
  return cname && other;
}

void note_changed(Version *v, Node *n) {
  if (v->loading) return;
  if (n->changed.load(std::memory_order_relaxed) == v->serial) return;
  n->changed.store(v->serial, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(v->clock);
  v->changed.push_back(n);
}

// Installs h as the newest header of its slot at node n (stripe held).
void install(ZoneDB *db, Version *v, Node *n, Header *h) {
  // Slots are kept in the order node_headers gives (slotkey), so that it
  // need not sort them for every walk.
  const std::uint64_t key = slotkey(h);
  Header *prev = nullptr;
  Header *top = n->data.load(std::memory_order_relaxed);
  while (top != nullptr && slotkey(top) < key) {
    prev = top;
    top = top->next.load(std::memory_order_relaxed);
  }
  if (top == nullptr || slotkey(top) != key) {
    if (h->count == 0) {
      // Deleting what never existed.
      free_header(db, h);
      return;
    }
    // A new slot goes in its place among the others (its records lie in
    // the arena after those loaded before them, wherever its slot is).
    // The node's writers hold its stripe.
    n->types.store(n->types.load(std::memory_order_relaxed) | typebit(h->type, h->covers),
                   std::memory_order_relaxed);
    h->next.store(top, std::memory_order_relaxed);
    if (prev == nullptr) n->data.store(h, std::memory_order_release);
    else prev->next.store(h, std::memory_order_release);
    note_changed(v, n);
    return;
  }
  Header *below = top;
  if (top->serial == v->serial) {
    // Changed twice in this version: the first change goes.
    below = top->down.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(db->limbolock);
    db->limbo.emplace_back(v->serial, top);
  }
  h->down.store(below, std::memory_order_relaxed);
  h->next.store(top->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (prev == nullptr) n->data.store(h, std::memory_order_release);
  else prev->next.store(h, std::memory_order_release);
  note_changed(v, n);
}

thread_local std::vector<Rec> tl_new, tl_old, tl_out;

}  // namespace

// ---------------------------------------------------------------------
// Methods

namespace {

void zone_attach(dns_db_t *source, dns_db_t **targetp) {
  zdb(source)->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

}  // namespace

static void zone_destroy(ZoneDB *db) {
  // Headers in the load arena go with it at once; the others one by one.
  auto put_heap = [db](Header *h) {
    if (h->chunk == nullptr) free_header(db, h);
  };
  for (Tree *t : {&db->tree, &db->nsec3tree}) {
    for (auto *vec : {&t->main, &t->pend}) {
      for (Node *n : *vec) {
        Header *top = n->data.load(std::memory_order_relaxed);
        while (top != nullptr) {
          Header *next = top->next.load(std::memory_order_relaxed);
          for (Header *h = top; h != nullptr;) {
            Header *down = h->down.load(std::memory_order_relaxed);
            put_heap(h);
            h = down;
          }
          top = next;
        }
      }
    }
    t->destroy(db->common.mctx);
  }
  for (auto &e : db->limbo) put_heap(e.second);
  db->limbo.clear();
  for (Version *v : db->versions) {
    free_additional(v);
    delete v;
  }
  db->versions.clear();
  for (Version *v : db->spare) delete v;
  db->spare.clear();
  free_spare_iterators(db);
  db->nodearena.destroy();
  db->loadarena.destroy();
  db->common.magic = 0;
  kel_mem_t *mctx = db->common.mctx;
  void *mem = db->mem;
  db->~ZoneDB();
  kel_mem_putanddetach(&mctx, mem, sizeof(ZoneDB) + alignof(ZoneDB));
}

namespace {

// The last outside reference retires the database; its memory goes when
// the last version still held (by rdatasets) goes too.
void zone_detach(dns_db_t **dbp) {
  ZoneDB *db = zdb(*dbp);
  *dbp = nullptr;
  if (db->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  bool destroy = false;
  {
    std::unique_lock<std::shared_mutex> g(db->vlock);
    db->retired = true;
    close_shards(db->current.load());
    db->current.load()->refs.fetch_sub(1, std::memory_order_acq_rel);
    cleanup_locked(db);
    destroy = db->versions.empty();
  }
  if (destroy) zone_destroy(db);
}

// Only a writer's handles are counted: a reader's handle is a reference.
// (A committed version never becomes a writer again while referenced.)
void zone_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  Version *v = attach_current(zdb(db));
  if (v->writer.load(std::memory_order_acquire)) v->handles.fetch_add(1, std::memory_order_relaxed);
  *versionp = v;
}

kel_result_t zone_newversion(dns_db_t *dbp, dns_dbversion_t **versionp) {
  ZoneDB *db = zdb(dbp);
  std::unique_lock<std::shared_mutex> g(db->vlock);
  if (db->writer != nullptr) return KEL_R_LOCKBUSY;
  Version *v;
  if (!db->spare.empty()) {
    v = db->spare.back();
    db->spare.pop_back();
  } else {
    v = new Version;
    v->refs.store(0, std::memory_order_relaxed);
  }
  v->serial = db->next_serial++;
  // Added, not stored: a reader that lost a race may still hold a count.
  v->refs.fetch_add(1, std::memory_order_acq_rel);
  v->handles.store(1, std::memory_order_relaxed);
  v->writer = true;
  v->committed = false;
  v->loading = false;
  db->writer = v;
  db->versions.push_back(v);
  *versionp = v;
  return KEL_R_SUCCESS;
}

void zone_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  (void)db;
  attach_version_ref(ver(source));
  if (ver(source)->writer.load(std::memory_order_acquire)) {
    ver(source)->handles.fetch_add(1, std::memory_order_relaxed);
  }
  *targetp = source;
}

void zone_closeversion(dns_db_t *dbp, dns_dbversion_t **versionp, bool commit) {
  ZoneDB *db = zdb(dbp);
  Version *v = ver(*versionp);
  *versionp = nullptr;
  if (v->loading) {
    // A load given up without its end: what it made stays marked.
    std::unique_lock<std::shared_mutex> g(db->tree.lock);
    db->tree.above_flush(db->common.mctx, false);
  }
  if (v->writer.load(std::memory_order_acquire) &&
      v->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_lock<std::shared_mutex> g(db->vlock);
    if (v == db->writer) {
      if (commit) {
        v->committed = true;
        Version *old = db->current.load();
        v->refs.fetch_add(1, std::memory_order_relaxed);  // the database's reference
        open_shards(v);
        db->current.store(v, std::memory_order_release);
        db->pending.emplace_back(v->serial, std::move(v->changed));
        v->changed.clear();
        close_shards(old);
        old->refs.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        rollback(db, v);
        v->changed.clear();
      }
      v->writer = false;
      db->writer = nullptr;
      v->refs.fetch_sub(1, std::memory_order_acq_rel);
      cleanup_locked(db);
      return;
    }
  }
  release_version(db, v);
}

kel_result_t zone_findnode(dns_db_t *dbp, const dns_name_t *name, bool create,
                           dns_clientinfomethods_t *, dns_clientinfo_t *, dns_dbnode_t **nodep) {
  ZoneDB *db = zdb(dbp);
  Node *n = nullptr;
  kel_result_t r = getnode(db, db->tree, name, create, &n);
  if (r == KEL_R_SUCCESS) *nodep = n;
  return r;
}

kel_result_t zone_findnsec3node(dns_db_t *dbp, const dns_name_t *name, bool create,
                                dns_dbnode_t **nodep) {
  ZoneDB *db = zdb(dbp);
  Node *n = nullptr;
  kel_result_t r = getnode(db, db->nsec3tree, name, create, &n);
  if (r == KEL_R_SUCCESS) *nodep = n;
  return r;
}

// Nodes live as long as the database: handles need no count.
void zone_attachnode(dns_db_t *, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  *targetp = source;
}
void zone_detachnode(dns_db_t *, dns_dbnode_t **nodep) { *nodep = nullptr; }

kel_result_t zone_findrdataset(dns_db_t *dbp, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t covers, kel_stdtime_t,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  ZoneDB *db = zdb(dbp);
  if (type == dns_rdatatype_any) return KEL_R_NOTFOUND;
  auto *n = static_cast<Node *>(node);
  Version *v = version != nullptr ? ver(version) : attach_current(db);
  if (type != dns_rdatatype_rrsig) covers = 0;
  Header *h = visible(n, v->serial, type, covers);
  kel_result_t result = KEL_R_NOTFOUND;
  if (h != nullptr) {
    bindrdataset(db, n, h, v, rdataset);
    if (sigrdataset != nullptr && type != dns_rdatatype_rrsig) {
      Header *s = visible(n, v->serial, dns_rdatatype_rrsig, type);
      if (s != nullptr) bindrdataset(db, n, s, v, sigrdataset);
    }
    result = KEL_R_SUCCESS;
  }
  if (version == nullptr) release_version(db, v);
  return result;
}

// Who hears of records a load repeats: the owner and the callbacks whose
// dup is told of each record the node already held (with the node's lock
// held, so dup must not call into the database).
struct Repeats {
  const dns_name_t *owner;
  dns_rdatacallbacks_t *cb;
};

// Tells rep of the records of `dups` (the new ones equal to held ones),
// in the order they were read; the first failure stops it.
kel_result_t report_repeats(const Repeats &rep, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                            dns_ttl_t ttl, std::vector<Rec> &dups) {
  // The reader's records lie in its buffer in file order.
  std::sort(dups.begin(), dups.end(), [](const Rec &a, const Rec &b) { return a.p < b.p; });
  for (const Rec &d : dups) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t r{const_cast<unsigned char *>(d.p), d.len};
    dns_rdata_fromregion(&rd, rdclass, type, &r);
    kel_result_t result = rep.cb->dup(rep.cb, rep.owner, ttl, &rd);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

thread_local std::vector<Rec> tl_dups;

kel_result_t add_locked(ZoneDB *db, Version *v, Node *n, dns_rdataset_t *rds,
                        unsigned int options, dns_rdataset_t *added, bool arena,
                        const Repeats *rep = nullptr) {
  dns_rdatatype_t type = rds->type;
  dns_rdatatype_t covers = type == dns_rdatatype_rrsig ? rds->covers : 0;
  if (type == 0 || type == dns_rdatatype_any || dns_rdatatype_ismeta(type)) {
    return DNS_R_METATYPE;
  }
  std::vector<Rec> &nr = tl_new;
  kel_result_t r = collect(rds, nr);
  if (r != KEL_R_SUCCESS) return r;
  sortrecs(nr, db->common.rdclass, type);
  std::lock_guard<std::mutex> g(db->stripe(n));
  Header *cur = visible(n, v->serial, type, covers);
  std::vector<Rec> *out = &nr;
  if ((options & DNS_DBADD_MERGE) != 0 && cur != nullptr) {
    std::vector<Rec> &old = tl_old;
    headerrecs(cur, old);
    if ((options & DNS_DBADD_EXACTTTL) != 0 && cur->ttl != rds->ttl) return DNS_R_NOTEXACT;
    // Records added now come after every record held.
    for (Rec &rec : nr) rec.rank += static_cast<std::uint32_t>(old.size());
    std::vector<Rec> &merged = tl_out;
    merged.clear();
    merged.reserve(old.size() + nr.size());
    std::vector<Rec> &dups = tl_dups;
    dups.clear();
    std::size_t i = 0, j = 0;
    while (i < old.size() || j < nr.size()) {
      int c = i == old.size() ? 1 : j == nr.size() ? -1 : reccmp(old[i], nr[j], db->common.rdclass, type);
      if (c < 0) {
        merged.push_back(old[i++]);
      } else if (c > 0) {
        merged.push_back(nr[j++]);
      } else {
        if ((options & DNS_DBADD_EXACT) != 0) return DNS_R_NOTEXACT;
        if (rep != nullptr) dups.push_back(nr[j]);
        merged.push_back(old[i++]);
        j++;
      }
    }
    if (!dups.empty()) {
      r = report_repeats(*rep, db->common.rdclass, type, rds->ttl, dups);
      if (r != KEL_R_SUCCESS) return r;
    }
    if (merged.size() > 0xffff) return KEL_R_NOSPACE;
    out = &merged;
  }
  if (cur != nullptr && cur->ttl == rds->ttl && samerecs(cur, *out)) {
    if (added != nullptr) bindrdataset(db, n, cur, v, added);
    return DNS_R_UNCHANGED;
  }
  if (cur == nullptr && out->empty()) return DNS_R_UNCHANGED;
  if (!db->stub && !out->empty() && cname_conflict(n, v->serial, type)) {
    return DNS_R_CNAMEANDOTHER;
  }
  Header *h = makeheader(db, *out, type, covers, rds->ttl, v->serial, arena);
  h->resign = rds->resign;
  install(db, v, n, h);
  if (added != nullptr && h->count != 0) bindrdataset(db, n, h, v, added);
  return KEL_R_SUCCESS;
}

kel_result_t zone_addrdataset(dns_db_t *dbp, dns_dbnode_t *node, dns_dbversion_t *version,
                              kel_stdtime_t, dns_rdataset_t *rdataset, unsigned int options,
                              dns_rdataset_t *addedrdataset) {
  ZoneDB *db = zdb(dbp);
  Version *v = ver(version);
  REQUIRE(v != nullptr && v->writer);
  auto *n = static_cast<Node *>(node);
  // NSEC3 data lives in its own tree only.
  return add_locked(db, v, n, rdataset, options, addedrdataset, v->loading);
}

kel_result_t zone_subtractrdataset(dns_db_t *dbp, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdataset_t *rds, unsigned int options,
                                   dns_rdataset_t *newrdataset) {
  ZoneDB *db = zdb(dbp);
  Version *v = ver(version);
  REQUIRE(v != nullptr && v->writer);
  auto *n = static_cast<Node *>(node);
  dns_rdatatype_t type = rds->type;
  dns_rdatatype_t covers = type == dns_rdatatype_rrsig ? rds->covers : 0;
  std::vector<Rec> &nr = tl_new;
  kel_result_t r = collect(rds, nr);
  if (r != KEL_R_SUCCESS) return r;
  sortrecs(nr, db->common.rdclass, type);
  std::lock_guard<std::mutex> g(db->stripe(n));
  Header *cur = visible(n, v->serial, type, covers);
  if (cur == nullptr) {
    return (options & DNS_DBSUB_EXACT) != 0 ? kel_result_t(DNS_R_NOTEXACT) : kel_result_t(DNS_R_UNCHANGED);
  }
  std::vector<Rec> &old = tl_old;
  headerrecs(cur, old);
  std::vector<Rec> &out = tl_out;
  out.clear();
  std::size_t i = 0, j = 0, removed = 0;
  while (i < old.size()) {
    int c = j == nr.size() ? -1 : reccmp(old[i], nr[j], db->common.rdclass, type);
    if (c < 0) {
      out.push_back(old[i++]);
    } else if (c > 0) {
      j++;
    } else {
      removed++;
      i++;
      j++;
    }
  }
  if ((options & DNS_DBSUB_EXACT) != 0 && removed != nr.size()) return DNS_R_NOTEXACT;
  if (removed == 0) return DNS_R_UNCHANGED;
  Header *h = makeheader(db, out, type, covers, cur->ttl, v->serial, false);
  h->resign = cur->resign;
  install(db, v, n, h);
  if (out.empty()) return DNS_R_NXRRSET;
  if (newrdataset != nullptr) bindrdataset(db, n, h, v, newrdataset);
  return KEL_R_SUCCESS;
}

kel_result_t zone_deleterdataset(dns_db_t *dbp, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers) {
  ZoneDB *db = zdb(dbp);
  Version *v = ver(version);
  REQUIRE(v != nullptr && v->writer);
  if (type == dns_rdatatype_any) return KEL_R_NOTIMPLEMENTED;
  if (type != dns_rdatatype_rrsig) covers = 0;
  auto *n = static_cast<Node *>(node);
  std::lock_guard<std::mutex> g(db->stripe(n));
  Header *cur = visible(n, v->serial, type, covers);
  if (cur == nullptr) return DNS_R_UNCHANGED;
  std::vector<Rec> none;
  Header *h = makeheader(db, none, type, covers, 0, v->serial, false);
  install(db, v, n, h);
  return KEL_R_SUCCESS;
}

bool zone_issecure(dns_db_t *dbp) {
  ZoneDB *db = zdb(dbp);
  if (db->origin_node == nullptr) return false;
  Version *v = attach_current(db);
  Node *o = db->origin_node;
  bool secure = false;
  if (visible(o, v->serial, dns_rdatatype_dnskey, 0) != nullptr) {
    if (visible(o, v->serial, dns_rdatatype_nsec, 0) != nullptr) {
      secure = true;
    } else {
      std::uint8_t hash, flags;
      std::uint16_t iter;
      unsigned char salt[255];
      std::size_t saltlen = sizeof(salt);
      secure = dns_db_getnsec3parameters(dbp, v, &hash, &flags, &iter, salt, &saltlen) ==
               KEL_R_SUCCESS;
    }
  }
  release_version(db, v);
  return secure;
}

unsigned int zone_nodecount(dns_db_t *dbp) {
  return zdb(dbp)->nodecount.load(std::memory_order_relaxed);
}

bool zone_ispersistent(dns_db_t *) { return false; }
void zone_settask(dns_db_t *, kel_task_t *) {}

kel_result_t zone_getoriginnode(dns_db_t *dbp, dns_dbnode_t **nodep) {
  ZoneDB *db = zdb(dbp);
  if (db->origin_node == nullptr) return KEL_R_NOTFOUND;
  *nodep = db->origin_node;
  return KEL_R_SUCCESS;
}

kel_result_t zone_getnsec3parameters(dns_db_t *dbp, dns_dbversion_t *version,
                                     std::uint8_t *hash, std::uint8_t *flags,
                                     std::uint16_t *iterations, unsigned char *salt,
                                     std::size_t *salt_length) {
  ZoneDB *db = zdb(dbp);
  if (db->origin_node == nullptr) return KEL_R_NOTFOUND;
  Version *v = version != nullptr ? ver(version) : attach_current(db);
  kel_result_t result = KEL_R_NOTFOUND;
  Header *h = visible(db->origin_node, v->serial, dns_rdatatype_nsec3param, 0);
  if (h != nullptr) {
    const unsigned char *p = h->data();
    for (unsigned int i = 0; i < h->count; i++) {
      unsigned int len = (unsigned(p[0]) << 8) | p[1];
      const unsigned char *d = p + 2;
      p += 2 + len;
      // hash(1) flags(1) iterations(2) salt length(1) salt; an active
      // chain has flags 0 and a hash we know.
      if (len < 5 || d[1] != 0 || len < 5u + d[4]) continue;
      // Hash 245 is given as stored; callers read it as SHA-1 (1).
      if (d[0] != 1 && d[0] != 245) continue;
      if (hash != nullptr) *hash = d[0];
      if (flags != nullptr) *flags = d[1];
      if (iterations != nullptr) *iterations = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
      // salt has room for 255 octets; *salt_length is only written.
      if (salt != nullptr) std::memcpy(salt, d + 5, d[4]);
      if (salt_length != nullptr) *salt_length = d[4];
      result = KEL_R_SUCCESS;
      break;
    }
  }
  if (version == nullptr) release_version(db, v);
  return result;
}

dns_stats_t *zone_getrrsetstats(dns_db_t *) { return nullptr; }

kel_result_t zone_nodename(dns_db_t *, dns_dbnode_t *node, dns_name_t *name) {
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(static_cast<Node *>(node), &tmp);
  return dns_name_copy(&tmp, name, nullptr);
}

// A find's first probe is for the name one label below the origin (for
// most questions the whole name): its slot is what it waits for first,
// and its hash what the find takes up from the hint.
void zone_prefetch(dns_db_t *dbp, const dns_name_t *name, dns_dbhint_t *hint) {
  ZoneDB *db = zdb(dbp);
  const unsigned int olabels = db->originfn.name.labels;
  const unsigned int qlabels = name->labels;
  if (qlabels <= olabels || (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) return;
  std::uint32_t hash;
  if (qlabels == olabels + 1) {
    hash = namehash(name->ndata, name->length);
  } else {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, qlabels - olabels - 1, olabels + 1, &suffix);
    hash = namehash(suffix.ndata, suffix.length);
  }
  db->tree.prefetch(hash);
  if (hint != nullptr) *hint = {dbp, name, olabels + 1, hash};
}

// Loading: the reader's rdatasets go into the load version.
kel_result_t load_add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  ZoneDB *db = static_cast<ZoneDB *>(arg);
  Version *v = db->loadversion;
  if (v == nullptr) return KEL_R_FAILURE;
  bool nsec3 = rds->type == dns_rdatatype_nsec3 ||
               (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_nsec3);
  // The reader hands over an owner's rdatasets one after another.
  Node *n = db->loadlast;
  if (n == nullptr || n->nsec3 != (nsec3 ? 1 : 0) || n->namelen != owner->length ||
      !nameeq(n->ndata(), owner->ndata, owner->length)) {
    n = nullptr;
    kel_result_t r = getnode(db, nsec3 ? db->nsec3tree : db->tree, owner, true, &n);
    if (r != KEL_R_SUCCESS) return r;
    db->loadlast = n;
  }
  dns_rdatacallbacks_t *cb = db->loadcallbacks;
  Repeats rep{owner, cb};
  kel_result_t r = add_locked(db, v, n, rds, DNS_DBADD_MERGE, nullptr, true,
                              cb != nullptr && cb->dup != nullptr ? &rep : nullptr);
  if (r == DNS_R_UNCHANGED) r = KEL_R_SUCCESS;
  return r;
}

kel_result_t zone_beginload(dns_db_t *dbp, dns_rdatacallbacks_t *callbacks) {
  ZoneDB *db = zdb(dbp);
  if (db->loadversion != nullptr) return KEL_R_BUSY;
  dns_dbversion_t *v = nullptr;
  kel_result_t r = zone_newversion(dbp, &v);
  if (r != KEL_R_SUCCESS) return r;
  ver(v)->loading = true;
  db->loadversion = ver(v);
  db->loadlast = nullptr;
  db->loadcallbacks = callbacks;
  callbacks->add = load_add;
  callbacks->add_private = db;
  return KEL_R_SUCCESS;
}

kel_result_t zone_endload(dns_db_t *dbp, dns_rdatacallbacks_t *callbacks) {
  ZoneDB *db = zdb(dbp);
  if (db->loadversion == nullptr || callbacks->add_private != db) return KEL_R_FAILURE;
  dns_dbversion_t *v = db->loadversion;
  ver(v)->loading = false;
  db->loadversion = nullptr;
  db->loadcallbacks = nullptr;
  const bool alone = db->refs.load(std::memory_order_acquire) == 1;
  for (Tree *t : {&db->tree, &db->nsec3tree}) {
    std::unique_lock<std::shared_mutex> g(t->lock);
    if (t->unsorted || !t->pend.empty()) t->sort_locked();
    t->above_flush(db->common.mctx, alone);
  }
  zone_closeversion(dbp, &v, true);
  callbacks->add = nullptr;
  callbacks->add_private = nullptr;
  return KEL_R_SUCCESS;
}

const dns_dbmethods_t zone_methods = {
    zone_attach,
    zone_detach,
    zone_beginload,
    zone_endload,
    zone_dumpsource,
    zone_currentversion,
    zone_newversion,
    zone_attachversion,
    zone_closeversion,
    zone_findnode,
    zone_find,
    zone_findzonecut,
    zone_attachnode,
    zone_detachnode,
    zone_createiterator,
    zone_findrdataset,
    zone_allrdatasets,
    zone_addrdataset,
    zone_subtractrdataset,
    zone_deleterdataset,
    zone_issecure,
    zone_nodecount,
    zone_ispersistent,
    zone_settask,
    zone_getoriginnode,
    zone_getnsec3parameters,
    zone_findnsec3node,
    zone_getrrsetstats,
    zone_nodename,
    zone_prefetch,
};

}  // namespace
}  // namespace kel_zdb

using namespace kel_zdb;

kel_result_t kel_dns_rbtdb_create(kel_mem_t *mctx, const dns_name_t *origin,
                                  dns_dbtype_t type, dns_rdataclass_t rdclass,
                                  unsigned int argc, char *argv[], void *driverarg,
                                  dns_db_t **dbp) {
  (void)driverarg;
  if (type == dns_dbtype_cache) return kel_dns_cachedb_create(mctx, origin, rdclass, dbp);
  // "small": a database of a few names made and dropped often (the answer
  // of one request from an external database), whose first chunks would
  // otherwise each be a fresh mapping of the process's memory.
  const bool small = argc >= 1 && argv != nullptr && std::strcmp(argv[0], "small") == 0;
  if (!dns_name_isabsolute(origin)) return DNS_R_NOTZONE;
  // The memory context only promises max_align_t: ask for room to place
  // the database on a cache-line boundary so its refcount line is its own.
  std::size_t room = sizeof(ZoneDB) + alignof(ZoneDB);
  void *mem = kel_mem_get(mctx, room);
  void *at = mem;
  RUNTIME_CHECK(std::align(alignof(ZoneDB), sizeof(ZoneDB), at, room) != nullptr);
  auto *db = new (at) ZoneDB;
  db->mem = mem;
  db->common.magic = DNS_DB_MAGIC;
  db->common.impmagic = ZDB_MAGIC;
  db->common.methods = &zone_methods;
  db->common.servingzones = 0;
  db->common.attributes = type == dns_dbtype_stub ? std::uint16_t(DNS_DBATTR_STUB) : 0;
  db->common.rdclass = rdclass;
  db->common.mctx = nullptr;
  kel_mem_attach(mctx, &db->common.mctx);
  db->stub = type == dns_dbtype_stub;
  db->nodearena.init(db->common.mctx);
  db->loadarena.init(db->common.mctx);
  if (small) {
    db->nodearena.setchunksize(kSmallChunk);
    db->loadarena.setchunksize(kSmallChunk);
  }
  db->nsec3tree.nsec3 = true;
  dns_fixedname_init(&db->originfn);
  RUNTIME_CHECK(dns_name_copy(origin, &db->originfn.name, nullptr) == KEL_R_SUCCESS);
  db->common.origin = &db->originfn.name;
  // Version 1: the empty zone.
  auto *v = new Version;
  v->serial = db->next_serial++;
  v->refs.store(1, std::memory_order_relaxed);
  v->handles.store(0, std::memory_order_relaxed);
  v->writer = false;
  v->committed = true;
  v->loading = false;
  open_shards(v);
  db->current.store(v, std::memory_order_release);
  db->versions.push_back(v);
  Node *n = nullptr;
  RUNTIME_CHECK(getnode(db, db->tree, origin, true, &n) == KEL_R_SUCCESS);
  db->origin_node = n;
  *dbp = &db->common;
  return KEL_R_SUCCESS;
}
