// The message arena: slabs of slots per object kind and scratch blocks.
#include <cstring>
#include <new>

#include <kel/assertions.h>
#include <kel/mem.h>

#include "msgimpl.h"

namespace dns_msg {
namespace {

constexpr unsigned int kPerSlab = 32;

void pool_init(Pool *p, std::size_t itemsize) {
  p->itemsize = itemsize;
  // Rounds up to a multiple of 16, so that all slots in a slab share the alignment of the first. A
  // sum of 100 becomes 112.
  p->slotsize = (kItemOffset + itemsize + 15) & ~std::size_t(15);
  p->perslab = kPerSlab;
  p->slabs = nullptr;
  p->free = nullptr;
  p->used = nullptr;
  p->inuse = 0;
}

// What a free slot's prev holds: no slot is at this address.
Pool::Slot *free_mark() {
  static Pool::Slot mark;
  return &mark;
}

// The free list is linked through next alone, which leaves prev free to carry the mark that
// pool_put tests.
void push_free(Pool *p, Pool::Slot *slot) {
  slot->prev = free_mark();
  slot->next = p->free;
  p->free = slot;
}

// Room for the slab's own fields ahead of the first slot, kept at 16 to agree with the rounding of
// slotsize.
constexpr std::size_t kSlabHeader = 16;

Pool::Slot *slot_at(Pool::Slab *s, std::size_t slotsize, unsigned int i) {
  return reinterpret_cast<Pool::Slot *>(reinterpret_cast<unsigned char *>(s) + kSlabHeader +
                                        i * slotsize);
}
void *item_of(Pool::Slot *slot) {
  return reinterpret_cast<unsigned char *>(slot) + kItemOffset;
}
// Exact inverse of item_of. It holds only for a pointer that came from a pool, since the slot is
// found by subtraction alone.
Pool::Slot *slot_of(void *item) {
  return reinterpret_cast<Pool::Slot *>(static_cast<unsigned char *>(item) - kItemOffset);
}

}  // namespace

void pool_grow(kel_mem_t *mctx, Pool *p) {
  // With slots of 112 bytes and 32 to a slab, this is 16 + 3584 = 3600. pool_destroy works out the
  // same figure again, so slotsize and perslab must not change once a slab exists.
  std::size_t bytes = kSlabHeader + p->slotsize * p->perslab;
  auto *s = static_cast<Pool::Slab *>(kel_mem_get(mctx, bytes));
  s->next = p->slabs;
  s->count = p->perslab;
  p->slabs = s;
  // Pushed from the last slot to the first, so slot 0 ends up at the head and a new slab is handed
  // out in address order.
  for (unsigned int i = s->count; i-- > 0;) push_free(p, slot_at(s, p->slotsize, i));
}

namespace {

// Every slot free again; `each` sees the items that were in use.  Only
// the in-use list is walked: free slots are on the free list already.
template <typename F>
void pool_reclaim(Pool *p, F each) {
  while (p->used != nullptr) {
    Pool::Slot *slot = p->used;
    // Read before push_free, which overwrites next with the free list link.
    p->used = slot->next;
    each(item_of(slot));
    push_free(p, slot);
  }
  p->inuse = 0;
}

void pool_destroy(kel_mem_t *mctx, Pool *p) {
  std::size_t bytes = kSlabHeader + p->slotsize * p->perslab;
  while (p->slabs != nullptr) {
    Pool::Slab *s = p->slabs;
    p->slabs = s->next;
    kel_mem_put(mctx, s, bytes);
  }
  // The used list is not cleared here. arena_destroy runs arena_reset first, which has emptied it.
  p->free = nullptr;
}

void scratch_free_block(kel_mem_t *mctx, Scratch *s) {
  kel_mem_put(mctx, s, sizeof(Scratch) + s->size);
}

}  // namespace

void pool_put(Pool *p, void *item) {
  Pool::Slot *slot = slot_of(item);
  // Catches an item put back twice, which would otherwise enter the free list twice and be handed
  // to two owners.
  INSIST(slot->prev != free_mark());
  // A null prev means the slot heads the in-use list, so the head itself has to move.
  if (slot->prev != nullptr)
    slot->prev->next = slot->next;
  else
    p->used = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  push_free(p, slot);
  p->inuse--;
}

void arena_init(dns_msgarena *a, kel_mem_t *mctx) {
  a->mctx = mctx;
  pool_init(&a->names, sizeof(dns_name_t));
  pool_init(&a->rdatas, sizeof(dns_rdata_t));
  pool_init(&a->lists, sizeof(dns_rdatalist_t));
  pool_init(&a->rdatasets, sizeof(dns_rdataset_t));
  pool_init(&a->offsets, sizeof(dns_offsets_t));
  a->scratch_used = nullptr;
  a->scratch_free = nullptr;
  a->scratch_bytes = 0;
  a->taken = nullptr;
  a->table = nullptr;
  a->tablesize = 0;
}

void arena_reset(dns_msgarena *a) {
  // Only what an association holds is let go: the slot is set up afresh
  // when it is next taken.
  pool_reclaim(&a->rdatasets, [](void *item) {
    // A slot may have been taken and never set up, or already be disassociated, so both are tested
    // before the method is called.
    auto *rds = static_cast<dns_rdataset_t *>(item);
    if (DNS_RDATASET_VALID(rds) && dns_rdataset_isassociated(rds))
      rds->methods->disassociate(rds);
  });
  pool_reclaim(&a->names, [a](void *item) {
    auto *name = static_cast<dns_name_t *>(item);
    // Only names marked dynamic own memory outside the arena.
    if (DNS_NAME_VALID(name) && (name->attributes & DNS_NAMEATTR_DYNAMIC) != 0)
      dns_name_free(name, a->mctx);
  });
  pool_reclaim(&a->rdatas, [](void *) {});
  pool_reclaim(&a->lists, [](void *) {});
  pool_reclaim(&a->offsets, [](void *) {});

  // Scratch: everything back to the free blocks (a block is cleared when
  // it is taken again); past a bounded amount, the rest is given back.
  while (a->scratch_used != nullptr) {
    Scratch *s = a->scratch_used;
    a->scratch_used = s->next;
    s->next = a->scratch_free;
    a->scratch_free = s;
  }
  // The blocks are walked in list order and each is kept if it still fits. Were the limit 100,
  // blocks of 60, 50 and 30 would leave 60 and 30. Here pp moves on only past a kept block, since
  // removing one already brings the next into *pp.
  if (a->scratch_bytes > kScratchKeep) {
    unsigned int kept = 0;
    Scratch **pp = &a->scratch_free;
    while (*pp != nullptr) {
      Scratch *s = *pp;
      if (kept + s->size > kScratchKeep) {
        *pp = s->next;
        a->scratch_bytes -= s->size;
        scratch_free_block(a->mctx, s);
        continue;
      }
      kept += s->size;
      pp = &s->next;
    }
  }

  // Buffers handed over by dns_message_takebuffer go last, after the names and rdatasets whose
  // data may lie in them.
  while (a->taken != nullptr) {
    kel_buffer_t *b = a->taken;
    a->taken = b->link_next;
    b->link_next = nullptr;
    kel_buffer_free(&b);
  }
}

void arena_destroy(dns_msgarena *a) {
  // Also moves the used scratch blocks to the free list, so the single loop over scratch_free
  // below releases them all.
  arena_reset(a);
  pool_destroy(a->mctx, &a->names);
  pool_destroy(a->mctx, &a->rdatas);
  pool_destroy(a->mctx, &a->lists);
  pool_destroy(a->mctx, &a->rdatasets);
  pool_destroy(a->mctx, &a->offsets);
  while (a->scratch_free != nullptr) {
    Scratch *s = a->scratch_free;
    a->scratch_free = s->next;
    scratch_free_block(a->mctx, s);
  }
  // The table outlives a reset and is released only here. Its size is counted in entries, not
  // bytes.
  if (a->table != nullptr) {
    kel_mem_put(a->mctx, a->table, sizeof(dns_name_t *) * a->tablesize);
    a->table = nullptr;
  }
}

// Returns a buffer with at least need bytes in one piece. Nothing is set aside: the caller must
// write before asking again, or the next call may return the same space.
kel_buffer_t *scratch(dns_msgarena *a, unsigned int need) {
  // Only the newest block is tried. Space left in older used blocks stays idle until the reset.
  if (a->scratch_used != nullptr && kel_buffer_availablelength(&a->scratch_used->buf) >= need)
    return &a->scratch_used->buf;
  // A free block that is big enough, else a new one.
  for (Scratch **pp = &a->scratch_free; *pp != nullptr; pp = &(*pp)->next) {
    Scratch *s = *pp;
    if (s->size >= need) {
      *pp = s->next;
      kel_buffer_clear(&s->buf);
      s->next = a->scratch_used;
      a->scratch_used = s;
      return &s->buf;
    }
  }
  // A large request gets a block of exactly its own size.
  unsigned int size = need > kScratchSize ? need : kScratchSize;
  auto *s = static_cast<Scratch *>(kel_mem_get(a->mctx, sizeof(Scratch) + size));
  s->size = size;
  // Counts data bytes of used and free blocks alike, without the header, so taking a free block
  // again leaves it unchanged.
  a->scratch_bytes += size;
  kel_buffer_init(&s->buf, reinterpret_cast<unsigned char *>(s) + sizeof(Scratch), size);
  s->next = a->scratch_used;
  a->scratch_used = s;
  return &s->buf;
}

unsigned char *scratch_copy(dns_msgarena *a, const void *data, unsigned int len) {
  // Asking for one byte even for empty data makes the result point inside a block. That byte is
  // not consumed, so the next copy may return the same address.
  kel_buffer_t *b = scratch(a, len == 0 ? 1 : len);
  unsigned char *p = kel_buffer_used(b);
  if (len != 0) kel_buffer_putmem(b, data, len);
  return p;
}

// The copy's bytes lie in scratch memory and last until the arena is reset. The name is in no
// section until the caller adds it.
dns_name_t *copyname(dns_message_t *msg, const dns_name_t *src) {
  dns_name_t *name = newname(msg);
  unsigned char *offsets = newoffsets(msg);
  dns_name_init(name, offsets);
  kel_region_t r;
  dns_name_toregion(src, &r);
  unsigned char *data = scratch_copy(msg->arena, r.base, r.length);
  kel_region_t nr = {data, r.length};
  dns_name_fromregion(name, &nr);
  return name;
}

}  // namespace dns_msg
