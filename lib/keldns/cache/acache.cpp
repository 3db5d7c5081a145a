// The additional-data cache object.  The entries are kept by the holders
// of the rdatasets they belong to (with the zone version they were found
// in, so no entry outlives its data); the object keeps the settings, the
// bytes the entries take (never more than the size), the generation that
// a flush moves on, and the shut-down state.
#include <dns/acache.h>

#include <atomic>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {
constexpr std::uint32_t ACACHE_MAGIC = KEL_MAGIC('A', 'C', 'H', 'E');
}

struct dns_acache {
  std::uint32_t magic = ACACHE_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  std::atomic<unsigned int> cleaninginterval{0};
  std::atomic<std::size_t> cachesize{0};
  std::atomic<bool> shutdown{false};
  std::atomic<std::size_t> inuse{0};
  std::atomic<std::uint64_t> generation{0};
};

static bool valid(const dns_acache_t *a) { return a != nullptr && a->magic == ACACHE_MAGIC; }

kel_result_t dns_acache_create(dns_acache_t **acachep, kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                               kel_timermgr_t *timermgr) {
  REQUIRE(acachep != nullptr && *acachep == nullptr);
  REQUIRE(mctx != nullptr);
  auto *a = new dns_acache;
  kel_mem_attach(mctx, &a->mctx);
  a->taskmgr = taskmgr;
  a->timermgr = timermgr;
  *acachep = a;
  return KEL_R_SUCCESS;
}

void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp) {
  REQUIRE(valid(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_acache_detach(dns_acache_t **acachep) {
  REQUIRE(acachep != nullptr && valid(*acachep));
  dns_acache_t *a = *acachep;
  *acachep = nullptr;
  if (a->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  a->magic = 0;
  kel_mem_t *mctx = a->mctx;
  delete a;
  kel_mem_detach(&mctx);
}

void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t) {
  REQUIRE(valid(acache));
  acache->cleaninginterval.store(t);
}

unsigned int dns_acache_getcleaninginterval(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->cleaninginterval.load();
}

void dns_acache_setcachesize(dns_acache_t *acache, std::size_t size) {
  REQUIRE(valid(acache));
  acache->cachesize.store(size);
}

std::size_t dns_acache_getcachesize(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->cachesize.load();
}

// Entries stay where they are (readers take no lock, so they go with
// their versions), but none recorded before the flush is used again.
void dns_acache_flush(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  acache->generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t dns_acache_generation(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->generation.load(std::memory_order_acquire);
}

bool dns_acache_reserve(dns_acache_t *acache, std::size_t bytes) {
  REQUIRE(valid(acache));
  if (acache->shutdown.load(std::memory_order_relaxed)) return false;
  const std::size_t limit = acache->cachesize.load(std::memory_order_relaxed);
  std::size_t used = acache->inuse.load(std::memory_order_relaxed);
  do {
    if (limit != 0 && (bytes > limit || used > limit - bytes)) return false;
  } while (!acache->inuse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void dns_acache_release(dns_acache_t *acache, std::size_t bytes) {
  REQUIRE(valid(acache));
  std::size_t before = acache->inuse.fetch_sub(bytes, std::memory_order_relaxed);
  INSIST(before >= bytes);
}

std::size_t dns_acache_inuse(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->inuse.load(std::memory_order_relaxed);
}

void dns_acache_shutdown(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  acache->shutdown.store(true);
}

bool dns_acache_isshutdown(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->shutdown.load();
}
