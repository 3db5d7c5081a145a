// Counter sets, sharded: each thread adds to the shard its thread number
// picks (its own, or the shared last one), so increments from different
// workers land on different cache lines.  A shard holds all counters of the set, padded to whole lines.
// Reads sum the shards; wrap-around arithmetic keeps decrements right even
// when the increment went to another shard.
#include <kel/stats.h>

#include <algorithm>
#include <atomic>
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
constexpr unsigned int kMaxShards = 16;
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

struct ThreadNumber {
  unsigned int n;
  ThreadNumber() {
    Numbers &all = numbers();
    std::lock_guard<std::mutex> lock(all.mutex);
    n = all.nfree > 0 ? all.free[--all.nfree] : all.next++;
  }
  ~ThreadNumber() {
    if (n >= kMaxShards) return;
    Numbers &all = numbers();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.free[all.nfree++] = n;
  }
};

unsigned int thread_number() {
  thread_local ThreadNumber t;
  return t.n;
}

unsigned int shard_count() {
  static const unsigned int n = [] {
    unsigned int cpus = kel_os_ncpus();
    unsigned int s = 1;
    while (s < cpus && s < kMaxShards) s *= 2;
    return s;
  }();
  return n;
}

}  // namespace

struct kel_stats {
  std::uint32_t magic;
  kel_mem_t *mctx;
  std::atomic<unsigned int> references;
  int ncounters;
  unsigned int nshards;  // a power of two
  std::size_t stride;    // counters per shard, whole lines
  void *block;           // as allocated
  std::size_t blocksize;
  counter_t *counters;   // line-aligned: nshards * stride
};

namespace {

// The first threads (the workers start early) each own a shard: only
// that thread writes it, so a plain load and store adds exactly, without
// a locked instruction.  Later threads share the last shard atomically.
inline void add(kel_stats_t *s, kel_statscounter_t c, std::uint64_t delta) {
  unsigned int t = thread_number();
  auto i = static_cast<std::size_t>(c);
  if (t + 1 < s->nshards) {
    counter_t &own = s->counters[t * s->stride + i];
    own.store(own.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    s->counters[(s->nshards - 1) * s->stride + i].fetch_add(delta, std::memory_order_relaxed);
  }
}

}  // namespace

kel_result_t kel_stats_create(kel_mem_t *mctx, kel_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr && ncounters > 0);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  auto *s = static_cast<kel_stats_t *>(kel_mem_get(mctx, sizeof(kel_stats_t)));
  s->mctx = nullptr;
  kel_mem_attach(mctx, &s->mctx);
  s->references.store(1);
  s->ncounters = ncounters;
  s->nshards = shard_count();
  std::size_t n = static_cast<std::size_t>(ncounters);
  s->stride = (n + kPerLine - 1) / kPerLine * kPerLine;
  std::size_t total = s->stride * s->nshards;
  s->blocksize = total * sizeof(counter_t) + kLine;
  s->block = kel_mem_get(mctx, s->blocksize);
  auto addr = reinterpret_cast<std::uintptr_t>(s->block);
  addr = (addr + kLine - 1) & ~static_cast<std::uintptr_t>(kLine - 1);
  s->counters = reinterpret_cast<counter_t *>(addr);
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
  s->magic = 0;
  kel_mem_put(s->mctx, s->block, s->blocksize);
  kel_mem_putanddetach(&s->mctx, s, sizeof(kel_stats_t));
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
}

std::uint64_t kel_stats_get(kel_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(KEL_MAGIC_VALID(stats, kMagic));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  auto c = static_cast<std::size_t>(counter);
  std::uint64_t sum = 0;
  for (unsigned int i = 0; i < stats->nshards; i++)
    sum += stats->counters[i * stats->stride + c].load(std::memory_order_relaxed);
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
