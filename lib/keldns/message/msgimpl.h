// Inside of messages: the arena every message object comes from.
//
// Each kind of object (name, rdata, rdata list, rdataset, offsets table)
// lives in slabs of fixed-size slots owned by the message.  A slot is in
// use or on its kind's free list.  Reset walks every slab once: rdatasets
// still associated are disassociated (they may hold database references),
// and all slots go back on the free lists, linked by a caller or not.
// Bytes (parsed names and rdata, built OPT and TSIG data) come from
// scratch blocks that reset also takes back whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>

namespace dns_msg {

// One kind of object.  Each slot is a header and the item after it.  A
// slot in use is on the pool's in-use list (both links); a free one is on
// the free list (next only, prev marks it free), so reset touches only
// the slots in use, however many slabs earlier messages made.
struct Pool {
  struct Slot {
    Slot *next;
    Slot *prev;  // in use: previous in-use slot or NULL; free: free_mark()
    // the item follows, aligned
  };
  struct Slab {
    Slab *next;
    unsigned int count;
  };
  std::size_t itemsize = 0;
  std::size_t slotsize = 0;
  unsigned int perslab = 0;
  Slab *slabs = nullptr;
  Slot *free = nullptr;
  Slot *used = nullptr;  // the in-use list, newest first
  unsigned int inuse = 0;
};

inline constexpr std::size_t kItemOffset = 16;  // item after the slot header
static_assert(sizeof(Pool::Slot) <= kItemOffset);

struct Scratch {
  Scratch *next;
  unsigned int size;  // bytes of data
  kel_buffer_t buf;   // over the data that follows the header
};

}  // namespace dns_msg

struct dns_msgarena {
  kel_mem_t *mctx;
  dns_msg::Pool names, rdatas, lists, rdatasets, offsets;
  dns_msg::Scratch *scratch_used;  // head: the block being filled
  dns_msg::Scratch *scratch_free;
  std::size_t scratch_bytes;  // of all the blocks, used and free
  kel_buffer_t *taken;  // buffers from takebuffer, linked through link_next
  // Name lookup during parsing: open addressing, kept between parses.
  dns_name_t **table;
  unsigned int tablesize;
};

namespace dns_msg {

inline constexpr unsigned int kScratchSize = 4096;
// Free scratch kept across resets beyond this is given back.
inline constexpr unsigned int kScratchKeep = 256 * 1024;

void arena_init(dns_msgarena *a, kel_mem_t *mctx);
// Disassociates associated rdatasets in use and frees the taken buffers;
// every slot in use goes back to its free list and every scratch block to
// the free blocks.
void arena_reset(dns_msgarena *a);
void arena_destroy(dns_msgarena *a);

// A slab more on the free list.
void pool_grow(kel_mem_t *mctx, Pool *p);
void pool_put(Pool *p, void *item);

// Inline: every name and rdataset of a message comes through here.
inline void *pool_get(kel_mem_t *mctx, Pool *p) {
  if (p->free == nullptr) pool_grow(mctx, p);
  Pool::Slot *slot = p->free;
  p->free = slot->next;
  slot->prev = nullptr;
  slot->next = p->used;
  if (p->used != nullptr) p->used->prev = slot;
  p->used = slot;
  p->inuse++;
  return reinterpret_cast<unsigned char *>(slot) + kItemOffset;
}

// A scratch buffer with at least `need` bytes available.
kel_buffer_t *scratch(dns_msgarena *a, unsigned int need);
// Copies bytes into scratch; returns where they are.
unsigned char *scratch_copy(dns_msgarena *a, const void *data, unsigned int len);

inline dns_name_t *newname(dns_message_t *msg) {
  auto *name = static_cast<dns_name_t *>(pool_get(msg->mctx, &msg->arena->names));
  dns_name_init(name, nullptr);
  return name;
}

inline dns_rdataset_t *newrdataset(dns_message_t *msg) {
  auto *rds = static_cast<dns_rdataset_t *>(pool_get(msg->mctx, &msg->arena->rdatasets));
  dns_rdataset_init(rds);
  return rds;
}

inline dns_rdatalist_t *newrdatalist(dns_message_t *msg) {
  auto *l = static_cast<dns_rdatalist_t *>(pool_get(msg->mctx, &msg->arena->lists));
  dns_rdatalist_init(l);
  return l;
}

inline dns_rdata_t *newrdata(dns_message_t *msg) {
  auto *r = static_cast<dns_rdata_t *>(pool_get(msg->mctx, &msg->arena->rdatas));
  dns_rdata_init(r);
  return r;
}

inline unsigned char *newoffsets(dns_message_t *msg) {
  return static_cast<unsigned char *>(pool_get(msg->mctx, &msg->arena->offsets));
}

// A copy of `src` in scratch, as a message name with offsets.
dns_name_t *copyname(dns_message_t *msg, const dns_name_t *src);

// Puts a name with its rdatasets back (the rdatasets disassociated).
void freename(dns_message_t *msg, dns_name_t *name);
void freerdataset(dns_message_t *msg, dns_rdataset_t **rdsp);
void freesection(dns_message_t *msg, dns_section_t section);

// Type and covers of an rdataset match, class too when `rdclass` != 0.
dns_rdataset_t *findtype(dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers);

// Space the TSIG reserve takes (renderbegin / settsigkey).
unsigned int sigreserve(dns_message_t *msg);

// Releases the signature records (TSIG, SIG(0)) of the message.
void clearsigs(dns_message_t *msg);
void clearquerytsig(dns_message_t *msg);
// Makes msg->querytsig from TSIG wire rdata.
void setquerytsig(dns_message_t *msg, const unsigned char *data, unsigned int len);

}  // namespace dns_msg
