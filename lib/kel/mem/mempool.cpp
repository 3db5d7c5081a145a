// Memory pools.  The pool's lock never encloses a call into the context,
// so the context's statistics (which walk the pools under the context's
// lock) cannot deadlock against a pool refilling itself.
#include <kel/mem.h>

#include <cstring>
#include <new>

#include <kel/assertions.h>
#include <kel/result.h>

#include "mem_p.h"

namespace {

// The link to the next free item lies in the item's own first bytes, so it is valid only while the
// item is on a list; linking overwrites what the caller had stored there.
inline void *&next_of(void *item) { return *static_cast<void **>(item); }

}  // namespace

kel_result_t kel__mempool_create(kel_mem_t *mctx, std::size_t size, kel_mempool_t **mpp) {
  REQUIRE(KEL_MEM_VALID(mctx));
  REQUIRE(size > 0);
  REQUIRE(mpp != nullptr && *mpp == nullptr);
  auto *mp = new (std::nothrow) kel_mempool;
  if (mp == nullptr) return KEL_R_NOMEMORY;
  // Free items hold the list link in their first bytes.
  mp->size = size < sizeof(void *) ? sizeof(void *) : size;
  // The pool holds its own reference to the context, given up in destroy after the last item has
  // gone back.
  kel__mem_attach(mctx, &mp->mctx);
  {
    // mctx->pools is doubly linked and new pools go in at the head, so only the old head needs its
    // prev set.
    std::lock_guard<std::mutex> g(mctx->lock);
    mp->next = mctx->pools;
    if (mctx->pools != nullptr) mctx->pools->prev = mp;
    mctx->pools = mp;
    mctx->npools++;
  }
  *mpp = mp;
  return KEL_R_SUCCESS;
}

void kel__mempool_destroy(kel_mempool_t **mpp) {
  REQUIRE(mpp != nullptr && KEL_MEMPOOL_VALID(*mpp));
  kel_mempool_t *mp = *mpp;
  *mpp = nullptr;
  void *list;
  {
    std::lock_guard<std::mutex> g(mp->lock);
    // Items still held by callers would outlive the pool that must take them back, so each get has
    // to be matched by a put before this point.
    REQUIRE(mp->allocated == 0);
    list = mp->freelist;
    mp->freelist = nullptr;
    mp->freecount = 0;
  }
  kel_mem_t *mctx = mp->mctx;
  // The link must be read before the item is handed back, since it lives in the item's memory.
  while (list != nullptr) {
    void *item = list;
    list = next_of(item);
    kel___mem_put(mctx, item, mp->size, __FILE__, __LINE__);
  }
  {
    // Unlinking under the context's lock, before the delete, keeps anyone walking the list under
    // that lock from reaching a freed pool.
    std::lock_guard<std::mutex> g(mctx->lock);
    if (mp->prev != nullptr) mp->prev->next = mp->next;
    else mctx->pools = mp->next;
    if (mp->next != nullptr) mp->next->prev = mp->prev;
    mctx->npools--;
  }
  mp->magic = 0;
  kel__mem_detach(&mp->mctx);
  delete mp;
}

void kel__mempool_setname(kel_mempool_t *mp, const char *name) {
  REQUIRE(KEL_MEMPOOL_VALID(mp) && name != nullptr);
  std::lock_guard<std::mutex> g(mp->lock);
  // Names longer than 15 characters are cut to fit.
  std::snprintf(mp->name, sizeof(mp->name), "%s", name);
}

void kel__mempool_setmaxalloc(kel_mempool_t *mp, unsigned int limit) {
  REQUIRE(KEL_MEMPOOL_VALID(mp));
  std::lock_guard<std::mutex> g(mp->lock);
  // Items already out are not recalled: with 5 out and a new limit of 3, gets return null until
  // three puts bring the count down to 2.
  mp->maxalloc = limit;
}

void kel__mempool_setfreemax(kel_mempool_t *mp, unsigned int limit) {
  REQUIRE(KEL_MEMPOOL_VALID(mp));
  void *extra = nullptr;
  {
    std::lock_guard<std::mutex> g(mp->lock);
    mp->freemax = limit;
    // Surplus items are chained on a private list through the same link word and freed after the
    // lock is dropped. With 5 free and a limit of 2, three are moved.
    while (mp->freecount > limit) {
      void *item = mp->freelist;
      mp->freelist = next_of(item);
      mp->freecount--;
      next_of(item) = extra;
      extra = item;
    }
  }
  while (extra != nullptr) {
    void *item = extra;
    extra = next_of(item);
    kel___mem_put(mp->mctx, item, mp->size, __FILE__, __LINE__);
  }
}

void kel__mempool_setfillcount(kel_mempool_t *mp, unsigned int limit) {
  REQUIRE(KEL_MEMPOOL_VALID(mp) && limit > 0);
  std::lock_guard<std::mutex> g(mp->lock);
  // A refill can cache at most fillcount - 1 items, so a larger value helps only if freemax leaves
  // room for them.
  mp->fillcount = limit;
}

unsigned int kel__mempool_getallocated(kel_mempool_t *mp) {
  REQUIRE(KEL_MEMPOOL_VALID(mp));
  std::lock_guard<std::mutex> g(mp->lock);
  return mp->allocated;
}

unsigned int kel__mempool_getfreecount(kel_mempool_t *mp) {
  REQUIRE(KEL_MEMPOOL_VALID(mp));
  std::lock_guard<std::mutex> g(mp->lock);
  return mp->freecount;
}

void *kel___mempool_get(kel_mempool_t *mp, const char *file, unsigned int line) {
  REQUIRE(KEL_MEMPOOL_VALID(mp));
  unsigned int fill;
  {
    std::lock_guard<std::mutex> g(mp->lock);
    // allocated counts items held by callers, not those on the free list, so cached items do not
    // use up the limit.
    if (mp->maxalloc != 0 && mp->allocated >= mp->maxalloc) return nullptr;
    // Counted before the lock is dropped for a refill, so that threads refilling at the same time
    // cannot together pass maxalloc.
    mp->allocated++;
    mp->gets++;
    if (mp->freelist != nullptr) {
      void *item = mp->freelist;
      mp->freelist = next_of(item);
      mp->freecount--;
      return item;
    }
    fill = mp->fillcount;
  }
  // Refill outside the lock: one item for the caller, the rest to the list
  // (as far as freemax allows).
  void *item = kel___mem_get(mp->mctx, mp->size, file, line);
  void *extra = nullptr;
  for (unsigned int i = 1; i < fill; i++) {
    void *e = kel___mem_get(mp->mctx, mp->size, file, line);
    next_of(e) = extra;
    extra = e;
  }
  {
    std::lock_guard<std::mutex> g(mp->lock);
    // Room is checked afresh, as puts may have filled the list while the lock was open. With
    // fillcount 8, freemax 1 and an empty list, the caller gets one item, one is kept and six go
    // back to the context.
    while (extra != nullptr && mp->freecount < mp->freemax) {
      void *e = extra;
      extra = next_of(e);
      next_of(e) = mp->freelist;
      mp->freelist = e;
      mp->freecount++;
    }
  }
  while (extra != nullptr) {
    void *e = extra;
    extra = next_of(e);
    kel___mem_put(mp->mctx, e, mp->size, file, line);
  }
  return item;
}

void kel___mempool_put(kel_mempool_t *mp, void *ptr, const char *file, unsigned int line) {
  REQUIRE(KEL_MEMPOOL_VALID(mp) && ptr != nullptr);
  {
    std::lock_guard<std::mutex> g(mp->lock);
    INSIST(mp->allocated > 0);
    mp->allocated--;
    // A put beyond freemax falls through and returns the item to the context once the lock is
    // released.
    if (mp->freecount < mp->freemax) {
      next_of(ptr) = mp->freelist;
      mp->freelist = ptr;
      mp->freecount++;
      return;
    }
  }
  kel___mem_put(mp->mctx, ptr, mp->size, file, line);
}
