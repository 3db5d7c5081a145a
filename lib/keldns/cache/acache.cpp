// The additional-data cache object.  Entries arrive with the
// getadditional/setadditional calls of rdatasets; until then the object
// keeps its settings and its shut-down state.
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

void dns_acache_flush(dns_acache_t *acache) { REQUIRE(valid(acache)); }

void dns_acache_shutdown(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  acache->shutdown.store(true);
}

bool dns_acache_isshutdown(dns_acache_t *acache) {
  REQUIRE(valid(acache));
  return acache->shutdown.load();
}
