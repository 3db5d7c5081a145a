// Memory contexts: named, reference-counted accounts of allocations.
// Fixed-size blocks are taken with get and given back with put (the size
// again); strings and variable blocks with allocate/strdup and free.  A
// failed allocation is fatal.  The `kel___` forms carry the caller's file
// and line; the macros without them fill those in.
#pragma once

#include <cstddef>
#include <cstdio>

#include <kel/types.h>

// Debugging flags, set from -m before contexts are created.
enum : unsigned int {
  KEL_MEM_DEBUGTRACE = 0x01,
  KEL_MEM_DEBUGRECORD = 0x02,
  KEL_MEM_DEBUGUSAGE = 0x04,
  KEL_MEM_DEBUGSIZE = 0x08,
  KEL_MEM_DEBUGCTX = 0x10,
};
extern unsigned int kel_mem_debugging;

kel_result_t kel__mem_create(kel_mem_t **mctxp);
void kel__mem_attach(kel_mem_t *source, kel_mem_t **targetp);
void kel__mem_detach(kel_mem_t **mctxp);
// Drops the caller's reference; with KEL_MEM_DEBUGRECORD (or usage) it
// reports blocks still outstanding.  The last reference frees the context
// only when no block is out; a context left with blocks stays allocated
// (so late puts stay harmless) and kel__mem_checkdestroyed lists it.
//
// Threads: every call may be made from any thread on a shared context.
// Get and put update relaxed atomic counters; the context's lock is taken
// only to record blocks (-m record/size), to cross a water mark, or for
// statistics.  With KEL_MEM_DEBUGRECORD or KEL_MEM_DEBUGSIZE (as set
// when the context was created) every block is recorded with its file and
// line, and a put of an unknown block or with the wrong size is fatal.
// KEL_MEM_DEBUGTRACE prints every get and put on standard error;
// KEL_MEM_DEBUGUSAGE reports water-mark crossings there too;
// KEL_MEM_DEBUGCTX is accepted and changes nothing.
void kel__mem_destroy(kel_mem_t **mctxp);
void kel__mem_setname(kel_mem_t *mctx, const char *name, void *tag);
const char *kel__mem_getname(kel_mem_t *mctx);
unsigned int kel__mem_references(kel_mem_t *mctx);

void *kel___mem_get(kel_mem_t *mctx, std::size_t size, const char *file, unsigned int line);
void kel___mem_put(kel_mem_t *mctx, void *ptr, std::size_t size, const char *file,
                   unsigned int line);
// put, then detach the context (for objects that hold their context).
void kel___mem_putanddetach(kel_mem_t **mctxp, void *ptr, std::size_t size,
                            const char *file, unsigned int line);
void *kel___mem_allocate(kel_mem_t *mctx, std::size_t size, const char *file,
                         unsigned int line);
// NULL ptr allocates; size 0 frees and returns NULL.
void *kel___mem_reallocate(kel_mem_t *mctx, void *ptr, std::size_t size,
                           const char *file, unsigned int line);
void kel___mem_free(kel_mem_t *mctx, void *ptr, const char *file, unsigned int line);
char *kel___mem_strdup(kel_mem_t *mctx, const char *s, const char *file,
                       unsigned int line);

// Large, long-lived blocks (big hash tables, the chunks of a big zone):
// whole large pages, aligned to them and asked to be backed by them
// before anything touches them, so that accesses scattered over the block
// do not each cost an address translation.  The block comes zeroed; it is
// accounted as its size rounded up to whole large pages.  Put with the
// size given to get.
inline constexpr std::size_t KEL_MEM_LARGEPAGE = std::size_t(2) << 20;
void *kel___mem_getlarge(kel_mem_t *mctx, std::size_t size, const char *file,
                         unsigned int line);
void kel___mem_putlarge(kel_mem_t *mctx, void *ptr, std::size_t size, const char *file,
                        unsigned int line);

// Bytes in use (variable blocks count their small size header too), and
// the most ever in use.
std::size_t kel__mem_inuse(kel_mem_t *mctx);
std::size_t kel__mem_maxinuse(kel_mem_t *mctx);
// Water marks: the callback is told once when in-use rises above hiwater
// and once when it falls below lowater again (0, 0 switches it off).
using kel_mem_water_t = void (*)(void *arg, int mark);
enum { KEL_MEM_LOWATER = 0, KEL_MEM_HIWATER = 1 };
void kel__mem_setwater(kel_mem_t *mctx, kel_mem_water_t water, void *arg,
                       std::size_t hiwater, std::size_t lowater);
// An allocation that would take in-use past the quota (0: none) is fatal,
// like any failed allocation.
void kel__mem_setquota(kel_mem_t *mctx, std::size_t quota);

// Statistics of one context; always prints something.
void kel__mem_stats(kel_mem_t *mctx, FILE *out);
// Reports contexts not yet destroyed (with KEL_MEM_DEBUGRECORD, aborts
// when there are any, as the daemon's exit check wants).
void kel__mem_checkdestroyed(FILE *out);

// Every live context, for the statistics channel (writer is an
// xmlTextWriterPtr, inside the caller's open `memory` element): writes
// `contexts/context/{id,name,references,total,inuse,maxinuse,blocksize,
// pools,hiwater,lowater}` and `summary/{TotalUse,InUse,BlockSize,
// ContextSize,Lost}`.  Returns 0, or the writer's negative error.
int kel_mem_renderxml(void *writer);

// The tag given with the name.
void *kel__mem_gettag(kel_mem_t *mctx);
std::size_t kel__mem_getquota(kel_mem_t *mctx);

// Zeroes memory in a way the compiler may not drop: for key material and
// other secrets before they are freed.  Nothing is wiped by default.
void kel_safe_memwipe(void *ptr, std::size_t len);

#define kel_mem_get(m, s) kel___mem_get((m), (s), __FILE__, __LINE__)
#define kel_mem_put(m, p, s) kel___mem_put((m), (p), (s), __FILE__, __LINE__)
#define kel_mem_putanddetach(mp, p, s) \
  kel___mem_putanddetach((mp), (p), (s), __FILE__, __LINE__)
#define kel_mem_getlarge(m, s) kel___mem_getlarge((m), (s), __FILE__, __LINE__)
#define kel_mem_putlarge(m, p, s) kel___mem_putlarge((m), (p), (s), __FILE__, __LINE__)
#define kel_mem_allocate(m, s) kel___mem_allocate((m), (s), __FILE__, __LINE__)
#define kel_mem_reallocate(m, p, s) \
  kel___mem_reallocate((m), (p), (s), __FILE__, __LINE__)
#define kel_mem_free(m, p) kel___mem_free((m), (p), __FILE__, __LINE__)
#define kel_mem_strdup(m, s) kel___mem_strdup((m), (s), __FILE__, __LINE__)
#define kel_mem_create kel__mem_create
#define kel_mem_attach kel__mem_attach
#define kel_mem_detach kel__mem_detach
#define kel_mem_destroy kel__mem_destroy
#define kel_mem_setname kel__mem_setname
#define kel_mem_getname kel__mem_getname
#define kel_mem_stats kel__mem_stats
#define kel_mem_inuse kel__mem_inuse
#define kel_mem_maxinuse kel__mem_maxinuse
#define kel_mem_references kel__mem_references
#define kel_mem_setwater kel__mem_setwater
#define kel_mem_setquota kel__mem_setquota
#define kel_mem_getquota kel__mem_getquota
#define kel_mem_gettag kel__mem_gettag
#define kel_mem_checkdestroyed kel__mem_checkdestroyed

// Memory pools: free lists of one item size drawn from a context.  A pool
// is thread-safe (its own mutex; items are got from and put to the
// context outside it).  An empty pool draws `fillcount` items (default 1)
// at once; a put keeps at most `freemax` free items (default 1) and gives
// the rest back.  With `maxalloc` set (default 0: no limit), a get beyond
// that many items out returns NULL: the caller asked for the limit.  All
// items must be back before the pool is destroyed.
kel_result_t kel__mempool_create(kel_mem_t *mctx, std::size_t size, kel_mempool_t **mpp);
void kel__mempool_destroy(kel_mempool_t **mpp);
void kel__mempool_setname(kel_mempool_t *mp, const char *name);
void kel__mempool_setmaxalloc(kel_mempool_t *mp, unsigned int limit);
void kel__mempool_setfreemax(kel_mempool_t *mp, unsigned int limit);
void kel__mempool_setfillcount(kel_mempool_t *mp, unsigned int limit);
unsigned int kel__mempool_getallocated(kel_mempool_t *mp);
unsigned int kel__mempool_getfreecount(kel_mempool_t *mp);
void *kel___mempool_get(kel_mempool_t *mp, const char *file, unsigned int line);
void kel___mempool_put(kel_mempool_t *mp, void *ptr, const char *file, unsigned int line);

#define kel_mempool_create kel__mempool_create
#define kel_mempool_destroy kel__mempool_destroy
#define kel_mempool_setname kel__mempool_setname
#define kel_mempool_setmaxalloc kel__mempool_setmaxalloc
#define kel_mempool_setfreemax kel__mempool_setfreemax
#define kel_mempool_setfillcount kel__mempool_setfillcount
#define kel_mempool_getallocated kel__mempool_getallocated
#define kel_mempool_getfreecount kel__mempool_getfreecount
#define kel_mempool_get(mp) kel___mempool_get((mp), __FILE__, __LINE__)
#define kel_mempool_put(mp, p) kel___mempool_put((mp), (p), __FILE__, __LINE__)
