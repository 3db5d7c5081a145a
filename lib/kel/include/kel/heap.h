// Binary heaps of pointers.  `compare(a, b)` is true when a comes before
// b; element 1 is the first.  Indices are 1-based; the index callback, when
// given, is told each element's index whenever it moves (0 on removal), so
// an element can be found again for delete/increased/decreased.
#pragma once

#include <kel/types.h>

using kel_heapcompare_t = bool (*)(void *a, void *b);
using kel_heapindex_t = void (*)(void *element, unsigned int index);
using kel_heapaction_t = void (*)(void *element, void *arg);

// size_increment: slots added each time the array grows (0: 1024).
kel_result_t kel_heap_create(kel_mem_t *mctx, kel_heapcompare_t compare,
                             kel_heapindex_t index, unsigned int size_increment,
                             kel_heap_t **heapp);
void kel_heap_destroy(kel_heap_t **heapp);
// KEL_R_NOSPACE only when the heap already holds UINT_MAX - 1 elements.
kel_result_t kel_heap_insert(kel_heap_t *heap, void *element);
void kel_heap_delete(kel_heap_t *heap, unsigned int index);
// The element at index now comes earlier (increased) or later (decreased).
void kel_heap_increased(kel_heap_t *heap, unsigned int index);
void kel_heap_decreased(kel_heap_t *heap, unsigned int index);
// NULL when index is past the last element.
void *kel_heap_element(kel_heap_t *heap, unsigned int index);
unsigned int kel_heap_count(kel_heap_t *heap);
// In array order, not sorted.
void kel_heap_foreach(kel_heap_t *heap, kel_heapaction_t action, void *arg);
