// Memory contexts: thin accounts over the C library's allocator (whose
// per-thread caches already serve small blocks without locking).  Get and
// put touch only relaxed atomics of the context; the context's mutex is
// taken on the fast path only when debugging records blocks or a water
// mark is being crossed.
#include <kel/mem.h>


#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include <sys/mman.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/result.h>

#include "mem_p.h"

// Each context copies these flags when it is created, so a later change reaches new contexts but
// not existing ones. kel__mem_checkdestroyed reads this global directly.
unsigned int kel_mem_debugging = 0;

namespace {

// Variable-sized blocks carry their size in front, keeping the alignment
// malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Guards the list head and the next and prev links of the contexts on it. Where both are held,
// this lock is taken before a context's own.
std::mutex contexts_lock;
kel_mem_t *contexts = nullptr;

inline bool tracing(const kel_mem_t *m) { return (m->debugging & KEL_MEM_DEBUGTRACE) != 0; }

void link_context(kel_mem_t *m) {
  std::lock_guard<std::mutex> g(contexts_lock);
  m->next = contexts;
  if (contexts != nullptr) contexts->prev = m;
  contexts = m;
}

void unlink_context(kel_mem_t *m) {
  std::lock_guard<std::mutex> g(contexts_lock);
  // The head has no prev, so removing it moves the list head instead.
  if (m->prev != nullptr) m->prev->next = m->next;
  else contexts = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
  m->prev = m->next = nullptr;
}

// Running out of memory is fatal here, so callers use the result without a null check.
void *raw_alloc(std::size_t size, const char *file, unsigned int line) {
  void *p = std::malloc(size);
  if (p == nullptr)
    kel_error_fatal(file, static_cast<int>(line), "out of memory (%zu bytes)", size);
  return p;
}

// Water marks: told once on the way up past hiwater and once on the way
// back below lowater.  The callback runs with no lock held, since it may
// allocate from the same context.
void check_water(kel_mem_t *m, std::size_t inuse) {
  bool over = m->overmem.load(std::memory_order_relaxed);
  // These two tests take no lock and may act on stale values. They merely filter out the common
  // case; the decision is made again under the lock.
  if (!over && inuse <= m->hiwater.load(std::memory_order_relaxed)) return;
  if (over && inuse >= m->lowater.load(std::memory_order_relaxed)) return;
  kel_mem_water_t fn = nullptr;
  void *arg = nullptr;
  int mark = 0;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->water == nullptr) return;
    // Usage is read afresh, since other threads may have moved it since the caller's figure.
    // Flipping overmem under the lock lets one of several racing threads report the crossing,
    // while the rest return.
    std::size_t now = m->inuse.load(std::memory_order_relaxed);
    if (!m->overmem.load(std::memory_order_relaxed) && now > m->hiwater.load()) {
      m->overmem.store(true, std::memory_order_relaxed);
      mark = KEL_MEM_HIWATER;
    } else if (m->overmem.load(std::memory_order_relaxed) && now < m->lowater.load()) {
      m->overmem.store(false, std::memory_order_relaxed);
      mark = KEL_MEM_LOWATER;
    } else {
      return;
    }
    // Copied out while locked, because kel__mem_setwater can replace the pair once the lock is
    // dropped.
    fn = m->water;
    arg = m->water_arg;
  }
  if ((m->debugging & KEL_MEM_DEBUGUSAGE) != 0)
    std::fprintf(stderr, "mem: %s %s water mark crossed at %zu bytes in use\n", m->name,
                 mark == KEL_MEM_HIWATER ? "high" : "low", inuse);
  fn(arg, mark);
}

void account_get(kel_mem_t *m, void *p, std::size_t size, const char *file,
                 unsigned int line) {
  std::size_t quota = m->quota.load(std::memory_order_relaxed);
  // fetch_add returns the old value, so adding size gives the usage including this block.
  // Concurrent gets therefore each test the quota against a total that counts their own bytes.
  std::size_t inuse = m->inuse.fetch_add(size, std::memory_order_relaxed) + size;
  if (quota != 0 && inuse > quota) {
    kel_error_fatal(file, static_cast<int>(line),
                    "memory context '%s' over its quota of %zu bytes", m->name, quota);
  }
  m->total.fetch_add(size, std::memory_order_relaxed);
  m->blocks.fetch_add(1, std::memory_order_relaxed);
  std::size_t max = m->maxinuse.load(std::memory_order_relaxed);
  // Raises the peak without a lock. A failed exchange reloads max, so if another thread has
  // already stored 500 and this one has 400, the loop ends and keeps 500.
  while (inuse > max &&
         !m->maxinuse.compare_exchange_weak(max, inuse, std::memory_order_relaxed)) {
  }
  if (kel_mem_recording_(m)) {
    std::lock_guard<std::mutex> g(m->lock);
    m->records[p] = kel_mem_record{size, file, line};
  }
  if (tracing(m))
    std::fprintf(stderr, "mem: %s get %p %zu %s:%u\n", m->name, p, size, file, line);
  if (m->water_on.load(std::memory_order_relaxed)) check_water(m, inuse);
}

// Callers run this before releasing the memory. Once released, the address could be handed to
// another thread and recorded again, and the erase here would then hit the new block's record.
void account_put(kel_mem_t *m, const void *p, std::size_t size, const char *file,
                 unsigned int line) {
  if (kel_mem_recording_(m)) {
    std::lock_guard<std::mutex> g(m->lock);
    auto it = m->records.find(p);
    // The iterator is used right after this check, so the code relies on kel_error_fatal not
    // returning.
    if (it == m->records.end()) {
      kel_error_fatal(file, static_cast<int>(line),
                      "memory context '%s': put of %p, which it never gave out",
                      m->name, p);
    }
    if (it->second.size != size) {
      kel_error_fatal(file, static_cast<int>(line),
                      "memory context '%s': put of %p with size %zu, got with %zu "
                      "at %s:%u",
                      m->name, p, size, it->second.size, it->second.file,
                      it->second.line);
    }
    m->records.erase(it);
  }
  if (tracing(m))
    std::fprintf(stderr, "mem: %s put %p %zu %s:%u\n", m->name, p, size, file, line);
  std::size_t inuse = m->inuse.fetch_sub(size, std::memory_order_relaxed) - size;
  m->blocks.fetch_sub(1, std::memory_order_relaxed);
  if (m->water_on.load(std::memory_order_relaxed)) check_water(m, inuse);
}

void destroy_context(kel_mem_t *m) {
  // Unlinking comes first, so a walk that holds contexts_lock can't reach the context while it is
  // being deleted.
  unlink_context(m);
  m->magic = 0;
  delete m;
}

// Writes the outstanding blocks of a recording context.
void print_records(kel_mem_t *m, FILE *out) {
  // The records are copied under the lock and then sorted and printed without it, so slow output
  // doesn't hold up other users of the context. A caller must not already hold m->lock.
  std::vector<std::pair<const void *, kel_mem_record>> list;
  {
    std::lock_guard<std::mutex> g(m->lock);
    list.assign(m->records.begin(), m->records.end());
  }
  // Ordering by file and then line puts blocks from the same call site next to each other.
  std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
    int c = std::strcmp(a.second.file, b.second.file);
    return c != 0 ? c < 0 : a.second.line < b.second.line;
  });
  for (const auto &[ptr, rec] : list)
    std::fprintf(out, "\tptr %p size %zu file %s line %u\n", ptr, rec.size, rec.file,
                 rec.line);
}

}  // namespace

// Size checking needs records as well, because a put can be compared only with the size noted at
// the get.
bool kel_mem_recording_(const kel_mem_t *mctx) {
  return (mctx->debugging & (KEL_MEM_DEBUGRECORD | KEL_MEM_DEBUGSIZE)) != 0;
}

kel_result_t kel__mem_create(kel_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && *mctxp == nullptr);
  auto *m = new (std::nothrow) kel_mem;
  // Unlike a failed block allocation, which is fatal, failing to create a context is reported to
  // the caller.
  if (m == nullptr) return KEL_R_NOMEMORY;
  m->debugging = kel_mem_debugging;
  link_context(m);
  *mctxp = m;
  return KEL_R_SUCCESS;
}

void kel__mem_attach(kel_mem_t *source, kel_mem_t **targetp) {
  REQUIRE(KEL_MEM_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed is enough, as the caller's own reference already keeps the context alive.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void kel__mem_detach(kel_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && KEL_MEM_VALID(*mctxp));
  kel_mem_t *m = *mctxp;
  *mctxp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire and release ordering makes the other holders' earlier writes visible before the
  // context is torn down.
  if (m->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::size_t inuse = m->inuse.load();
  if (inuse == 0) {
    destroy_context(m);
    return;
  }
  // Blocks are still out: keep the context (a late put must not touch
  // freed memory) and let checkdestroyed list it.
  if ((m->debugging & (KEL_MEM_DEBUGRECORD | KEL_MEM_DEBUGUSAGE)) != 0) {
    std::fprintf(stderr, "mem: context '%s' (%p) destroyed with %zu bytes in %zu blocks "
                 "outstanding\n", m->name, static_cast<void *>(m), inuse, m->blocks.load());
    if (kel_mem_recording_(m)) print_records(m, stderr);
  }
  // The context stays linked with its magic intact, so a late put still passes the validity check.
  // Such a put lowers the counts but does not delete the context.
  std::lock_guard<std::mutex> g(m->lock);
  m->leaked = true;
}

void kel__mem_destroy(kel_mem_t **mctxp) { kel__mem_detach(mctxp); }

void kel__mem_setname(kel_mem_t *mctx, const char *name, void *tag) {
  REQUIRE(KEL_MEM_VALID(mctx) && name != nullptr);
  std::lock_guard<std::mutex> g(mctx->lock);
  // A name too long for the array is cut short, still ending in a null byte.
  std::snprintf(mctx->name, sizeof(mctx->name), "%s", name);
  mctx->tag = tag;
}

const char *kel__mem_getname(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  // Points into the context itself, so it is good only while the context lives, and a later
  // kel__mem_setname rewrites the text in place.
  return mctx->name;
}

void *kel__mem_gettag(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  std::lock_guard<std::mutex> g(mctx->lock);
  return mctx->tag;
}

unsigned int kel__mem_references(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  return mctx->references.load(std::memory_order_acquire);
}

void *kel___mem_get(kel_mem_t *mctx, std::size_t size, const char *file,
                    unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx));
  // malloc(0) may return null, which raw_alloc would take for exhaustion. kel___mem_put makes the
  // same change, so a zero-sized block adds one byte and later removes one.
  if (size == 0) size = 1;
  void *p = raw_alloc(size, file, line);
  account_get(mctx, p, size, file, line);
  return p;
}

// The caller must pass the size it asked for, since these blocks carry no header. A wrong size is
// caught when the context records blocks; otherwise it skews the counts.
void kel___mem_put(kel_mem_t *mctx, void *ptr, std::size_t size, const char *file,
                   unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx) && ptr != nullptr);
  if (size == 0) size = 1;
  account_put(mctx, ptr, size, file, line);
  std::free(ptr);
}

namespace {

// Rounds up to whole large pages, with zero counted as one byte: sizes 0 and 1 both give one page,
// and one byte over a page gives two. The mask works because the page size is a power of two.
std::size_t largesize(std::size_t size) {
  if (size == 0) size = 1;
  return (size + KEL_MEM_LARGEPAGE - 1) & ~(KEL_MEM_LARGEPAGE - 1);
}

}  // namespace

void *kel___mem_getlarge(kel_mem_t *mctx, std::size_t size, const char *file,
                         unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx));
  const std::size_t full = largesize(size);
  // Over-map by one page's worth, then trim to an aligned block: the
  // kernel aligns mappings only to small pages.
  void *m = mmap(nullptr, full + KEL_MEM_LARGEPAGE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    kel_error_fatal(file, static_cast<int>(line), "out of memory (%zu bytes)", size);
  const auto base = reinterpret_cast<std::uintptr_t>(m);
  // If base lies 0x1000 past a large-page boundary, start is the next boundary. The head trimmed
  // is then a large page less 0x1000, and the tail is the remaining 0x1000.
  const std::uintptr_t start = (base + KEL_MEM_LARGEPAGE - 1) & ~(KEL_MEM_LARGEPAGE - 1);
  if (start > base) (void)munmap(m, start - base);
  const std::size_t tail = base + full + KEL_MEM_LARGEPAGE - (start + full);
  if (tail > 0) (void)munmap(reinterpret_cast<void *>(start + full), tail);
  void *p = reinterpret_cast<void *>(start);
  // Before the first touch, or the first fault maps a small page.  A
  // hint: where large pages are off or scarce the block is still good.
  (void)madvise(p, full, MADV_HUGEPAGE);
  // The rounded size is what gets accounted, and kel___mem_putlarge rounds the same way, so the
  // two match.
  account_get(mctx, p, full, file, line);
  return p;
}

void kel___mem_putlarge(kel_mem_t *mctx, void *ptr, std::size_t size, const char *file,
                        unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx) && ptr != nullptr);
  const std::size_t full = largesize(size);
  account_put(mctx, ptr, full, file, line);
  (void)munmap(ptr, full);
}

void kel___mem_putanddetach(kel_mem_t **mctxp, void *ptr, std::size_t size,
                            const char *file, unsigned int line) {
  REQUIRE(mctxp != nullptr && KEL_MEM_VALID(*mctxp));
  // *mctxp usually lives inside the block being put.
  kel_mem_t *mctx = *mctxp;
  *mctxp = nullptr;
  // The put comes first because the detach may delete the context. It also brings usage down, so
  // if this was the last block and the last reference, the detach can destroy the context rather
  // than mark it leaked.
  kel___mem_put(mctx, ptr, size, file, line);
  kel__mem_detach(&mctx);
}

void *kel___mem_allocate(kel_mem_t *mctx, std::size_t size, const char *file,
                         unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx));
  // Without this check the sum below could wrap round to a tiny block.
  if (size > SIZE_MAX - kHeader)
    kel_error_fatal(file, static_cast<int>(line), "out of memory (%zu bytes)", size);
  std::size_t full = size + kHeader;
  auto *base = static_cast<unsigned char *>(raw_alloc(full, file, line));
  // The stored size includes the header. With a 16-byte header, a request for 100 bytes stores and
  // accounts 116, and records list the address of the header, not the pointer the caller holds.
  std::memcpy(base, &full, sizeof(full));
  account_get(mctx, base, full, file, line);
  return base + kHeader;
}

// Takes pointers from kel___mem_allocate, kel___mem_reallocate and kel___mem_strdup. One from
// kel___mem_get has no header, so the size read here would be garbage.
void kel___mem_free(kel_mem_t *mctx, void *ptr, const char *file, unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx));
  if (ptr == nullptr) return;
  unsigned char *base = static_cast<unsigned char *>(ptr) - kHeader;
  std::size_t full;
  std::memcpy(&full, base, sizeof(full));
  account_put(mctx, base, full, file, line);
  std::free(base);
}

void *kel___mem_reallocate(kel_mem_t *mctx, void *ptr, std::size_t size,
                           const char *file, unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx));
  if (size == 0) {
    kel___mem_free(mctx, ptr, file, line);
    return nullptr;
  }
  // The old block is released after the copy, so for a moment both count towards usage, the peak
  // and the quota.
  void *np = kel___mem_allocate(mctx, size, file, line);
  if (ptr != nullptr) {
    std::size_t full;
    std::memcpy(&full, static_cast<unsigned char *>(ptr) - kHeader, sizeof(full));
    // Copies the smaller of the old and new sizes: going from 100 bytes to 40 or from 40 to 100
    // both copy 40. Bytes past the old contents are left unset.
    std::memcpy(np, ptr, std::min(full - kHeader, size));
    kel___mem_free(mctx, ptr, file, line);
  }
  return np;
}

char *kel___mem_strdup(kel_mem_t *mctx, const char *s, const char *file,
                       unsigned int line) {
  REQUIRE(KEL_MEM_VALID(mctx) && s != nullptr);
  // The length includes the terminating null. The copy has a header, so it goes back through
  // kel___mem_free.
  std::size_t len = std::strlen(s) + 1;
  auto *p = static_cast<char *>(kel___mem_allocate(mctx, len, file, line));
  std::memcpy(p, s, len);
  return p;
}

// Counts what was accounted rather than what was asked for: headers and rounding up to large pages
// are included.
std::size_t kel__mem_inuse(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  return mctx->inuse.load(std::memory_order_relaxed);
}

std::size_t kel__mem_maxinuse(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  return mctx->maxinuse.load(std::memory_order_relaxed);
}

void kel__mem_setwater(kel_mem_t *mctx, kel_mem_water_t water, void *arg,
                       std::size_t hiwater, std::size_t lowater) {
  REQUIRE(KEL_MEM_VALID(mctx));
  REQUIRE(hiwater >= lowater);
  kel_mem_water_t oldwater = nullptr;
  void *oldarg = nullptr;
  {
    std::lock_guard<std::mutex> g(mctx->lock);
    bool off = water == nullptr || (hiwater == 0 && lowater == 0);
    // Switching off while over the mark: the old callback hears the
    // all-clear, or it would stay in its high-water state for good.
    if (mctx->overmem.load() && (off || water != mctx->water || arg != mctx->water_arg)) {
      oldwater = mctx->water;
      oldarg = mctx->water_arg;
      mctx->overmem.store(false);
    }
    if (off) {
      mctx->water_on.store(false);
      mctx->water = nullptr;
      mctx->water_arg = nullptr;
      mctx->hiwater.store(0);
      mctx->lowater.store(0);
    } else {
      mctx->water = water;
      mctx->water_arg = arg;
      mctx->hiwater.store(hiwater);
      mctx->lowater.store(lowater);
      mctx->water_on.store(true);
    }
  }
  // Called without the lock, as the callback may use this context. The check that follows tells a
  // new callback at once if usage is already above its high mark.
  if (oldwater != nullptr) oldwater(oldarg, KEL_MEM_LOWATER);
  if (mctx->water_on.load()) check_water(mctx, mctx->inuse.load());
}

// Zero means no limit. Current usage isn't compared here; a limit below it takes effect at the
// next get.
void kel__mem_setquota(kel_mem_t *mctx, std::size_t quota) {
  REQUIRE(KEL_MEM_VALID(mctx));
  mctx->quota.store(quota, std::memory_order_relaxed);
}

std::size_t kel__mem_getquota(kel_mem_t *mctx) {
  REQUIRE(KEL_MEM_VALID(mctx));
  return mctx->quota.load(std::memory_order_relaxed);
}

void kel__mem_stats(kel_mem_t *mctx, FILE *out) {
  REQUIRE(KEL_MEM_VALID(mctx) && out != nullptr);
  // Held to the end, so the pool list and the records can't change under the loops. Pool locks are
  // taken inside it, which fixes the order as context first, then pool.
  std::lock_guard<std::mutex> g(mctx->lock);
  std::fprintf(out, "memory context '%s' (%p)\n", mctx->name, static_cast<void *>(mctx));
  std::fprintf(out, "  references %u\n", mctx->references.load());
  std::fprintf(out, "  in use     %zu bytes in %zu blocks\n", mctx->inuse.load(),
               mctx->blocks.load());
  std::fprintf(out, "  max in use %zu bytes\n", mctx->maxinuse.load());
  std::fprintf(out, "  total      %zu bytes\n", mctx->total.load());
  if (mctx->quota.load() != 0) std::fprintf(out, "  quota      %zu bytes\n", mctx->quota.load());
  if (mctx->water_on.load())
    std::fprintf(out, "  hiwater    %zu\n  lowater    %zu\n", mctx->hiwater.load(),
                 mctx->lowater.load());
  if (mctx->pools != nullptr) {
    std::fprintf(out, "  [Pool statistics]\n");
    std::fprintf(out, "  %15s %10s %10s %10s %10s %10s %10s %1s\n", "name", "size",
                 "maxalloc", "allocated", "freecount", "freemax", "fillcount", "gets");
    for (kel_mempool *p = mctx->pools; p != nullptr; p = p->next) {
      std::lock_guard<std::mutex> pg(p->lock);
      std::fprintf(out, "  %15s %10zu %10u %10u %10u %10u %10u %llu\n", p->name, p->size,
                   p->maxalloc, p->allocated, p->freecount, p->freemax, p->fillcount,
                   p->gets);
    }
  }
  if (kel_mem_recording_(mctx) && !mctx->records.empty()) {
    std::fprintf(out, "  outstanding blocks:\n");
    // Printed directly and unsorted, because print_records would try to take the lock already held
    // here.
    for (const auto &[ptr, rec] : mctx->records)
      std::fprintf(out, "\tptr %p size %zu file %s line %u\n", ptr, rec.size, rec.file,
                   rec.line);
  }
}

void kel__mem_checkdestroyed(FILE *out) {
  REQUIRE(out != nullptr);
  std::vector<kel_mem_t *> live;
  {
    std::lock_guard<std::mutex> g(contexts_lock);
    for (kel_mem_t *m = contexts; m != nullptr; m = m->next) live.push_back(m);
  }
  if (live.empty()) return;
  std::fprintf(out, "memory contexts not destroyed: %zu\n", live.size());
  for (kel_mem_t *m : live) {
    std::fprintf(out, "context '%s' (%p): references %u, %zu bytes in %zu blocks\n",
                 m->name, static_cast<void *>(m), m->references.load(), m->inuse.load(),
                 m->blocks.load());
    if (kel_mem_recording_(m)) print_records(m, out);
  }
  // Flushed first, since abort need not write out buffered output and the report could be lost.
  std::fflush(out);
  if ((kel_mem_debugging & KEL_MEM_DEBUGRECORD) != 0) std::abort();
}

void kel_safe_memwipe(void *ptr, std::size_t len) {
  // A plain memset on memory about to be released may be optimized away; explicit_bzero is not.
  if (ptr != nullptr && len > 0) explicit_bzero(ptr, len);
}

// The visitor runs with the list lock and the context's lock held. It must not create or destroy
// contexts, or call anything that takes the context's lock, such as kel__mem_stats, or it would
// deadlock.
void kel_mem_walkcontexts_(const std::function<void(kel_mem_t *)> &visit) {
  std::lock_guard<std::mutex> g(contexts_lock);
  for (kel_mem_t *m = contexts; m != nullptr; m = m->next) {
    std::lock_guard<std::mutex> mg(m->lock);
    visit(m);
  }
}
