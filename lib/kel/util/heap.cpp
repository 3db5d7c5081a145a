/*
 * Keeps caller-owned pointers in a binary heap ordered by a compare callback, so that slot 1 holds
 * an element no other should precede. Insert and delete open a hole in the array, and float_up or
 * sink_down moves that hole until the element fits. Each move goes through place, which reports
 * the new position to the optional index callback; callers need that position for delete,
 * increased and decreased. Nothing here locks, so callers must serialise access.
 */
#include <kel/heap.h>

#include <climits>
#include <cstring>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

constexpr std::uint32_t kMagic = KEL_MAGIC('H', 'E', 'A', 'P');
constexpr unsigned int kDefaultIncrement = 1024;

}  // namespace

struct kel_heap {
  std::uint32_t magic;
  kel_mem_t *mctx;
  kel_heapcompare_t compare;
  kel_heapindex_t index;
  unsigned int increment;
  unsigned int size;  // slots, slot 0 unused
  unsigned int last;  // elements held
  void **array;
};

namespace {

// With the root in slot 1, slot 5 has its parent in slot 2 and its children in slots 10 and 11.
inline unsigned int parent(unsigned int i) { return i / 2; }
inline unsigned int left(unsigned int i) { return i * 2; }

inline void place(kel_heap_t *h, unsigned int i, void *elt) {
  h->array[i] = elt;
  if (h->index != nullptr) h->index(elt, i);
}

// compare(a, b) is true when a belongs nearer the root. Slot i counts as free: parents are copied
// down over it and elt is written once, at the end.
void float_up(kel_heap_t *h, unsigned int i, void *elt) {
  while (i > 1 && h->compare(elt, h->array[parent(i)])) {
    place(h, i, h->array[parent(i)]);
    i = parent(i);
  }
  place(h, i, elt);
}

void sink_down(kel_heap_t *h, unsigned int i, void *elt) {
  // Slots above last / 2 have no children: with last = 5, slots 3 to 5 are leaves.
  unsigned int half = h->last / 2;
  while (i <= half) {
    unsigned int j = left(i);
    // The right child is missing when last is even: with last = 6, slot 3 has only slot 6.
    if (j < h->last && h->compare(h->array[j + 1], h->array[j])) j++;
    if (h->compare(elt, h->array[j])) break;
    place(h, i, h->array[j]);
    i = j;
  }
  place(h, i, elt);
}

bool grow(kel_heap_t *h) {
  if (h->size == UINT_MAX) return false;
  // Stops at UINT_MAX where the sum would wrap.
  unsigned int nsize = h->size > UINT_MAX - h->increment ? UINT_MAX : h->size + h->increment;
  auto **narray = static_cast<void **>(kel_mem_get(h->mctx, sizeof(void *) * nsize));
  if (h->array != nullptr) {
    std::memcpy(narray, h->array, sizeof(void *) * h->size);
    kel_mem_put(h->mctx, h->array, sizeof(void *) * h->size);
  }
  h->array = narray;
  h->size = nsize;
  return true;
}

}  // namespace

kel_result_t kel_heap_create(kel_mem_t *mctx, kel_heapcompare_t compare,
                             kel_heapindex_t index, unsigned int size_increment,
                             kel_heap_t **heapp) {
  REQUIRE(mctx != nullptr && compare != nullptr);
  REQUIRE(heapp != nullptr && *heapp == nullptr);
  auto *h = static_cast<kel_heap_t *>(kel_mem_get(mctx, sizeof(kel_heap_t)));
  h->magic = kMagic;
  h->mctx = nullptr;
  kel_mem_attach(mctx, &h->mctx);
  h->compare = compare;
  h->index = index;
  h->increment = size_increment != 0 ? size_increment : kDefaultIncrement;
  h->size = 0;
  h->last = 0;
  h->array = nullptr;
  *heapp = h;
  return KEL_R_SUCCESS;
}

void kel_heap_destroy(kel_heap_t **heapp) {
  REQUIRE(heapp != nullptr && KEL_MAGIC_VALID(*heapp, kMagic));
  kel_heap_t *h = *heapp;
  *heapp = nullptr;
  // Only the array is freed; the elements stay with the caller, and index is not called for them.
  if (h->array != nullptr) kel_mem_put(h->mctx, h->array, sizeof(void *) * h->size);
  h->magic = 0;
  kel_mem_putanddetach(&h->mctx, h, sizeof(kel_heap_t));
}

kel_result_t kel_heap_insert(kel_heap_t *h, void *elt) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  if (h->last >= UINT_MAX - 1) return KEL_R_NOSPACE;
  unsigned int i = h->last + 1;
  if (i >= h->size && !grow(h)) return KEL_R_NOSPACE;
  h->last = i;
  float_up(h, i, elt);
  return KEL_R_SUCCESS;
}

void kel_heap_delete(kel_heap_t *h, unsigned int i) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  REQUIRE(i >= 1 && i <= h->last);
  void *gone = h->array[i];
  // Position 0 is no live slot, so it tells the element that it has left the heap.
  if (h->index != nullptr) h->index(gone, 0);
  if (i == h->last) {
    h->array[h->last--] = nullptr;
    return;
  }
  // The last element fills the hole. last drops before the move, so the vacated slot is not
  // compared.
  void *elt = h->array[h->last];
  h->array[h->last--] = nullptr;
  // The moved element may belong above or below the hole.
  if (i > 1 && h->compare(elt, h->array[parent(i)])) float_up(h, i, elt);
  else sink_down(h, i, elt);
}

// Call after a change that can only bring the element nearer the root; kel_heap_decreased is for
// the opposite direction.
void kel_heap_increased(kel_heap_t *h, unsigned int i) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  REQUIRE(i >= 1 && i <= h->last);
  float_up(h, i, h->array[i]);
}

void kel_heap_decreased(kel_heap_t *h, unsigned int i) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  REQUIRE(i >= 1 && i <= h->last);
  sink_down(h, i, h->array[i]);
}

void *kel_heap_element(kel_heap_t *h, unsigned int i) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  REQUIRE(i >= 1);
  return i <= h->last ? h->array[i] : nullptr;
}

unsigned int kel_heap_count(kel_heap_t *h) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic));
  return h->last;
}

// Visits in array order, which is not sorted order.
void kel_heap_foreach(kel_heap_t *h, kel_heapaction_t action, void *arg) {
  REQUIRE(KEL_MAGIC_VALID(h, kMagic) && action != nullptr);
  for (unsigned int i = 1; i <= h->last; i++) action(h->array[i], arg);
}
