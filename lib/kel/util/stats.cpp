// Counter sets, sharded: each thread adds to the shard its thread number
// picks (its own, or the shared last one), so increments from different
// workers land on different cache lines.  A shard holds all counters of the set, padded to whole lines.
// Reads sum the shards; wrap-around arithmetic keeps decrements right even
// when the increment went to another shard.
#include <kel/stats.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/os.h>
#include <kel/result.h>

namespace {

constexpr std::uint32_t kMagic = KEL_MAGIC('S', 't', 'a', 't');
constexpr std::size_t kLine = 64;
constexpr unsigned int kMinShards = 16;
constexpr unsigned int kMaxShards = 64;
constexpr std::size_t kPerLine = kLine / sizeof(std::atomic<std::uint64_t>);

using counter_t = std::atomic<std::uint64_t>;

// Thread numbers below kMaxShards are handed back when their thread ends
// and given to the next new thread, so that threads come and gone at
// start-up do not push the long-lived workers onto the shared shard.  The
// mutex orders the old owner's last adds before the new owner's first.
struct Numbers {
  std::mutex mutex;
  unsigned int next = 0;
  unsigned int nfree = 0;
  unsigned int free[kMaxShards];
};
Numbers &numbers() {
  static Numbers &n = *new Numbers;  // kept to the end: threads may outlive main
  return n;
}

// The calling thread's number, read by every increment: a plain word with
// a constant initial value, so reading it needs no guard.  A thread past
// its end (counting from another thread-local's destructor) uses the
// shared shard.
constexpr unsigned int kUnnumbered = ~0u;
thread_local unsigned int tl_number = kUnnumbered;

struct ThreadNumber {
  unsigned int n;
  ThreadNumber() {
    Numbers &all = numbers();
    std::lock_guard<std::mutex> lock(all.mutex);
    n = all.nfree > 0 ? all.free[--all.nfree] : all.next++;
  }
  ~ThreadNumber() {
    tl_number = kMaxShards;
    if (n >= kMaxShards) return;
    Numbers &all = numbers();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.free[all.nfree++] = n;
  }
};

[[gnu::noinline]] unsigned int number_thread() {
  thread_local ThreadNumber t;
  tl_number = t.n;
  return t.n;
}

inline unsigned int thread_number() {
  unsigned int t = tl_number;
  if (t == kUnnumbered) [[unlikely]] t = number_thread();
  return t;
}

// Enough shards for the process's threads to own one each, not only its
// CPUs: a daemon confined to a few CPUs (taskset) still runs its main
// thread and a worker per CPU or more, and the threads left over would
// share the last shard with locked adds, passing its lines between them.
unsigned int shard_count() {
  static const unsigned int n = [] {
    unsigned int want = kel_os_ncpus() + 1;
    unsigned int s = kMinShards;
    while (s < want && s < kMaxShards) s *= 2;
    return s;
  }();
  return n;
}

// Counters a set keeps hot (kel_stats_keephot) are added on a block of
// each thread's own instead of the set's shard: the few counters every
// request moves, spread over several sets, then share one or two lines a
// thread.  A slot of the block belongs to one counter of one set at a
// time; reads add the owning threads' slots to the shards.
constexpr unsigned int kHotSlots = 16;
constexpr int kHotMap = 40;  // counters below this may be kept hot
struct alignas(kLine) HotBlock {
  counter_t slot[kHotSlots];
};
HotBlock hot_blocks[kMaxShards];  // by thread number; zero until used

struct HotOwner {
  std::mutex mutex;
  kel_stats_t *stats[kHotSlots] = {};
};
HotOwner &hot_owner() {
  static HotOwner &o = *new HotOwner;  // kept to the end, as the numbers
  return o;
}

}  // namespace

// The header has lines of its own, ahead of the shards, so that no
// neighbour's writes evict what every increment reads.  The first line
// holds all an increment reads, the hot map among it.
struct alignas(kLine) kel_stats {
  std::uint32_t magic;
  int ncounters;
  unsigned int nshards;  // a power of two
  unsigned int stride;   // counters per shard, whole lines
  counter_t *counters;   // line-aligned: nshards * stride
  // The hot slot of counters 0 .. kHotMap-1, or -1; written under the
  // owner's mutex, read by increments without it.
  std::atomic<std::int8_t> hotslot[kHotMap];
  kel_mem_t *mctx;
  std::atomic<unsigned int> references;
  void *block;           // as allocated: this header, then the counters
  std::size_t blocksize;
};
static_assert(sizeof(kel_stats) % kLine == 0);
static_assert(offsetof(kel_stats, mctx) <= kLine, "an increment reads one header line");

namespace {

// The first threads (the workers start early) each own a shard: only
// that thread writes it, so a plain load and store adds exactly, without
// a locked instruction.  Later threads share the last shard atomically.
// Adds delta as thread t: to its own shard, or to the shared last one.
// Where an owning thread t adds counter c: its hot slot or its shard.
inline counter_t &owned(kel_stats_t *s, unsigned int t, kel_statscounter_t c) {
  auto i = static_cast<std::size_t>(c);
  if (c < kHotMap) {
    int h = s->hotslot[i].load(std::memory_order_relaxed);
    if (h >= 0) return hot_blocks[t].slot[h];
  }
  return s->counters[t * s->stride + i];
}

inline void add_as(kel_stats_t *s, unsigned int t, kel_statscounter_t c, std::uint64_t delta) {
  if (t + 1 < s->nshards) {
    counter_t &own = owned(s, t, c);
    own.store(own.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    s->counters[(s->nshards - 1) * s->stride + static_cast<std::size_t>(c)].fetch_add(
        delta, std::memory_order_relaxed);
  }
}

inline void add(kel_stats_t *s, kel_statscounter_t c, std::uint64_t delta) {
  add_as(s, thread_number(), c, delta);
}

// The owning threads' part of a hot counter (the threads past them add
// to the shared shard).
std::uint64_t hot_sum(const kel_stats_t *s, int h) {
  std::uint64_t sum = 0;
  for (unsigned int t = 0; t + 1 < s->nshards; t++)
    sum += hot_blocks[t].slot[h].load(std::memory_order_relaxed);
  return sum;
}

int hot_of(const kel_stats_t *s, kel_statscounter_t c) {
  return c < kHotMap ? s->hotslot[c].load(std::memory_order_relaxed) : -1;
}

void clear_hot(int h) {
  for (auto &b : hot_blocks) b.slot[h].store(0, std::memory_order_relaxed);
}

// A set's slots go back when the set goes: no one counts on it then.
void release_hot(kel_stats_t *s) {
  HotOwner &o = hot_owner();
  std::lock_guard<std::mutex> lock(o.mutex);
  for (unsigned int h = 0; h < kHotSlots; h++) {
    if (o.stats[h] != s) continue;
    o.stats[h] = nullptr;
    clear_hot(static_cast<int>(h));
  }
}

}  // namespace

kel_result_t kel_stats_create(kel_mem_t *mctx, kel_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr && ncounters > 0);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  unsigned int nshards = shard_count();
  std::size_t n = static_cast<std::size_t>(ncounters);
  std::size_t stride = (n + kPerLine - 1) / kPerLine * kPerLine;
  std::size_t total = stride * nshards;
  std::size_t blocksize = kLine + sizeof(kel_stats_t) + total * sizeof(counter_t);
  void *block = kel_mem_get(mctx, blocksize);
  auto addr = reinterpret_cast<std::uintptr_t>(block);
  addr = (addr + kLine - 1) & ~static_cast<std::uintptr_t>(kLine - 1);
  auto *s = new (reinterpret_cast<void *>(addr)) kel_stats_t;
  s->mctx = nullptr;
  kel_mem_attach(mctx, &s->mctx);
  for (auto &h : s->hotslot) h.store(-1, std::memory_order_relaxed);
  s->references.store(1);
  s->ncounters = ncounters;
  s->nshards = nshards;
  s->stride = static_cast<unsigned int>(stride);
  s->block = block;
  s->blocksize = blocksize;
  s->counters = reinterpret_cast<counter_t *>(s + 1);
  for (std::size_t i = 0; i < total; i++) new (&s->counters[i]) counter_t(0);
  s->magic = kMagic;
  *statsp = s;
  return KEL_R_SUCCESS;
}

void kel_stats_attach(kel_stats_t *stats, kel_stats_t **statsp) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  stats->references.fetch_add(1, std::memory_order_relaxed);
  *statsp = stats;
}

void kel_stats_detach(kel_stats_t **statsp) {
  REQUIRE(statsp != nullptr && KEL_MAGIC_VALID(*statsp, kMagic));
  kel_stats_t *s = *statsp;
  *statsp = nullptr;
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  release_hot(s);
  s->magic = 0;
  kel_mem_t *mctx = s->mctx;
  void *block = s->block;
  std::size_t blocksize = s->blocksize;
  s->~kel_stats_t();
  kel_mem_putanddetach(&mctx, block, blocksize);
}

int kel_stats_ncounters(kel_stats_t *stats) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  return stats->ncounters;
}

void kel_stats_increment(kel_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  add(stats, counter, 1);
}

void kel_stats_incrementset(kel_stats_t *stats, const kel_statscounter_t *counters,
                            unsigned int n) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(n == 0 || counters != nullptr);
  // The thread's number, and whether it owns a shard, once for the set.
  const unsigned int t = thread_number();
  const int ncounters = stats->ncounters;
  if (t + 1 < stats->nshards) {
    for (unsigned int i = 0; i < n; i++) {
      REQUIRE(counters[i] >= 0 && counters[i] < ncounters);
      counter_t &own = owned(stats, t, counters[i]);
      own.store(own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    return;
  }
  for (unsigned int i = 0; i < n; i++) {
    REQUIRE(counters[i] >= 0 && counters[i] < ncounters);
    add_as(stats, t, counters[i], 1);
  }
}

void kel_stats_decrement(kel_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  add(stats, counter, ~std::uint64_t(0));  // wraps: minus one
}

void kel_stats_set(kel_stats_t *stats, std::uint64_t value, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  auto c = static_cast<std::size_t>(counter);
  stats->counters[c].store(value, std::memory_order_relaxed);
  for (unsigned int i = 1; i < stats->nshards; i++)
    stats->counters[i * stats->stride + c].store(0, std::memory_order_relaxed);
  int h = hot_of(stats, counter);
  if (h >= 0)
    for (unsigned int t = 0; t + 1 < stats->nshards; t++)
      hot_blocks[t].slot[h].store(0, std::memory_order_relaxed);
}

std::uint64_t kel_stats_get(kel_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  auto c = static_cast<std::size_t>(counter);
  std::uint64_t sum = 0;
  for (unsigned int i = 0; i < stats->nshards; i++)
    sum += stats->counters[i * stats->stride + c].load(std::memory_order_relaxed);
  int h = hot_of(stats, counter);
  if (h >= 0) sum += hot_sum(stats, h);
  return sum;
}

void kel_stats_dump(kel_stats_t *stats, kel_statsdumper_t dump, void *arg,
                    unsigned int options) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic) && dump != nullptr);
  for (int i = 0; i < stats->ncounters; i++) {
    std::uint64_t v = kel_stats_get(stats, i);
    if (v == 0 && (options & KEL_STATSDUMP_VERBOSE) == 0) continue;
    dump(i, v, arg);
  }
}

bool kel_stats_keephot(kel_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  if (counter >= kHotMap) return false;
  HotOwner &o = hot_owner();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (stats->hotslot[counter].load(std::memory_order_relaxed) >= 0) return true;
  for (unsigned int h = 0; h < kHotSlots; h++) {
    if (o.stats[h] != nullptr) continue;
    // What the counter had stays in the shards; from here on it grows in
    // the slot, zero since its last owner let it go.
    o.stats[h] = stats;
    stats->hotslot[counter].store(static_cast<std::int8_t>(h), std::memory_order_relaxed);
    return true;
  }
  return false;
}
