// Buffers: a region with four marks, 0 <= current <= active <= used <=
// length.
//
//   [0, current)       consumed      [current, used)  remaining
//   [current, active)  active        [used, length)   available
//
// Writers append at `used`; readers take from `current`.  Every put checks
// the available space and every get the remaining data: a buffer never
// reads or writes past its region (a violation is a caller's bug and is
// caught by the assertion; outside data is checked by the caller against
// the remaining length first, or uses the checked forms that return
// KEL_R_NOSPACE / KEL_R_UNEXPECTEDEND).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/types.h>

// Keeps a byte region and a set of offsets into it, so that messages can be built up and then
// parsed in place. Put calls append at the used mark and move it on, while get calls read at the
// current mark and move that on, so bytes become readable as soon as they are written. Multi-byte
// integers are stored most significant byte first. The functions that move a mark or touch the
// bytes check the magic number first, whereas the region, length and pointer accessors only
// compute from the fields and need a buffer already known to be valid.
inline constexpr std::uint32_t KEL_BUFFER_MAGIC = KEL_MAGIC('B', 'u', 'f', '!');

// The marks are offsets from base, not pointers, so the memory can be replaced without adjusting
// them.
struct kel_buffer {
  std::uint32_t magic;
  void *base;
  unsigned int length;
  unsigned int used;
  unsigned int current;
  unsigned int active;
  kel_mem_t *mctx;  // set for dynamic buffers only
  kel_buffer *link_prev, *link_next;  // for buffer lists
};

#define KEL_BUFFER_VALID(b) KEL_MAGIC_VALID(b, KEL_BUFFER_MAGIC)

// A const buffer still yields a writable pointer: const covers the marks, not the bytes.
inline unsigned char *kel__buffer_base_(const kel_buffer_t *b) {
  return static_cast<unsigned char *>(b->base);
}

// The buffer starts empty whatever the memory holds. To parse 12 bytes that are already there,
// init with length 12 and then add 12, which makes the remaining length 12. The memory is
// borrowed, not copied, so it must outlive its use through the buffer.
inline void kel__buffer_init(kel_buffer_t *b, void *base, unsigned int length) {
  REQUIRE(b != nullptr);
  b->magic = KEL_BUFFER_MAGIC;
  b->base = base;
  b->length = length;
  b->used = b->current = b->active = 0;
  b->mctx = nullptr;
  b->link_prev = b->link_next = nullptr;
}
inline void kel__buffer_invalidate(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b));
  // Clearing the magic makes any later call that checks validity fail its assertion. The memory
  // itself is not released here.
  b->magic = 0;
  b->base = nullptr;
  b->length = 0;
}
// Points the buffer at new memory of the same contents (used bytes copied
// by the caller beforehand); keeps the marks.
inline void kel__buffer_reinit(kel_buffer_t *b, void *base, unsigned int length) {
  REQUIRE(KEL_BUFFER_VALID(b) && length >= b->used);
  // The old memory must still be readable at this point, because the used bytes are moved from it.
  // memmove allows the two areas to overlap, and passing the same base only changes the length.
  // The old block is not freed.
  if (b->used > 0 && base != b->base) std::memmove(base, b->base, b->used);
  b->base = base;
  b->length = length;
}

inline void kel__buffer_region(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b);
  r->length = b->length;
}
inline void kel__buffer_usedregion(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b);
  r->length = b->used;
}
// This region and the others point into the buffer's own memory, so compacting or reinitialising
// the buffer makes them stale.
inline void kel__buffer_availableregion(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b) + b->used;
  r->length = b->length - b->used;
}
inline void kel__buffer_consumedregion(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b);
  r->length = b->current;
}
inline void kel__buffer_remainingregion(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b) + b->current;
  r->length = b->used - b->current;
}
inline void kel__buffer_activeregion(const kel_buffer_t *b, kel_region_t *r) {
  r->base = kel__buffer_base_(b) + b->current;
  // Moving forward leaves active alone, so current can pass it. The test then gives an empty
  // region instead of an unsigned difference that wraps to a huge length.
  r->length = b->active > b->current ? b->active - b->current : 0;
}

inline unsigned int kel__buffer_usedlength(const kel_buffer_t *b) { return b->used; }
inline unsigned int kel__buffer_availablelength(const kel_buffer_t *b) {
  return b->length - b->used;
}
inline unsigned int kel__buffer_remaininglength(const kel_buffer_t *b) {
  return b->used - b->current;
}
inline unsigned int kel__buffer_consumedlength(const kel_buffer_t *b) {
  return b->current;
}
inline unsigned char *kel__buffer_current(const kel_buffer_t *b) {
  return kel__buffer_base_(b) + b->current;
}
inline unsigned char *kel__buffer_used(const kel_buffer_t *b) {
  return kel__buffer_base_(b) + b->used;
}

inline void kel__buffer_add(kel_buffer_t *b, unsigned int n) {
  // Comparing n with the free space avoids used + n, which could wrap for a large n and pass the
  // check.
  REQUIRE(KEL_BUFFER_VALID(b) && n <= b->length - b->used);
  // No bytes are written here. This is for callers that have already filled the memory at
  // kel_buffer_used themselves.
  b->used += n;
}
inline void kel__buffer_subtract(kel_buffer_t *b, unsigned int n) {
  REQUIRE(KEL_BUFFER_VALID(b) && n <= b->used);
  b->used -= n;
  // Pulls the other marks back so that none lies beyond the data. With used 10, current 8 and
  // active 9, subtracting 4 leaves all three at 6.
  if (b->current > b->used) b->current = b->used;
  if (b->active > b->used) b->active = b->used;
}
inline void kel__buffer_clear(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b));
  // Only the marks are reset; the old bytes stay in memory until overwritten.
  b->used = b->current = b->active = 0;
}
inline void kel__buffer_setactive(kel_buffer_t *b, unsigned int n) {
  REQUIRE(KEL_BUFFER_VALID(b) && n <= b->used - b->current);  // no wrap on a huge n
  b->active = b->current + n;
}
inline void kel__buffer_first(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b));
  // Rewinds so the used data can be read again; used and active keep their values.
  b->current = 0;
}
inline void kel__buffer_forward(kel_buffer_t *b, unsigned int n) {
  REQUIRE(KEL_BUFFER_VALID(b) && n <= b->used - b->current);
  b->current += n;
}
inline void kel__buffer_back(kel_buffer_t *b, unsigned int n) {
  REQUIRE(KEL_BUFFER_VALID(b) && n <= b->current);
  b->current -= n;
}
// Moves the remaining data to the front of the buffer.
inline void kel__buffer_compact(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b));
  unsigned int len = b->used - b->current;
  // Source and destination may overlap, hence memmove.
  if (len > 0) std::memmove(b->base, kel__buffer_current(b), len);
  // Must run before current is zeroed, since active is rebased on it. With current 4, active 7 and
  // used 10, the result is current 0, active 3 and used 6.
  b->active = b->active > b->current ? b->active - b->current : 0;
  b->current = 0;
  b->used = len;
}

inline std::uint8_t kel__buffer_getuint8(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->used - b->current >= 1);
  return kel__buffer_base_(b)[b->current++];
}
inline std::uint16_t kel__buffer_getuint16(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->used - b->current >= 2);
  const unsigned char *p = kel__buffer_current(b);
  b->current += 2;
  // Bytes 0x12 0x34 give 0x1234.
  return std::uint16_t((p[0] << 8) | p[1]);
}
inline std::uint32_t kel__buffer_getuint32(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->used - b->current >= 4);
  const unsigned char *p = kel__buffer_current(b);
  b->current += 4;
  // The casts keep the shifts unsigned; a first byte of 0x80 or more would otherwise be shifted
  // into the sign bit of an int.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t kel__buffer_getuint48(kel_buffer_t *b) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->used - b->current >= 6);
  const unsigned char *p = kel__buffer_current(b);
  b->current += 6;
  std::uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = (v << 8) | p[i];
  return v;
}

inline void kel__buffer_putuint8(kel_buffer_t *b, std::uint8_t v) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->length - b->used >= 1);
  kel__buffer_base_(b)[b->used++] = v;
}
inline void kel__buffer_putuint16(kel_buffer_t *b, std::uint16_t v) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->length - b->used >= 2);
  unsigned char *p = kel__buffer_used(b);
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
  b->used += 2;
}
inline void kel__buffer_putuint32(kel_buffer_t *b, std::uint32_t v) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->length - b->used >= 4);
  unsigned char *p = kel__buffer_used(b);
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
  b->used += 4;
}
inline void kel__buffer_putuint48(kel_buffer_t *b, std::uint64_t v) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->length - b->used >= 6);
  unsigned char *p = kel__buffer_used(b);
  // Fills from the last byte backwards, taking the low eight bits each time. The top 16 bits of v
  // are dropped without notice.
  for (int i = 5; i >= 0; i--) {
    p[i] = std::uint8_t(v);
    v >>= 8;
  }
  b->used += 6;
}
inline void kel__buffer_putmem(kel_buffer_t *b, const void *src, unsigned int n) {
  REQUIRE(KEL_BUFFER_VALID(b) && b->length - b->used >= n);
  // Skipping the copy when n is 0 lets an empty region with a null base through. The source must
  // not overlap the free space being written.
  if (n > 0) std::memcpy(kel__buffer_used(b), src, n);
  b->used += n;
}
inline void kel__buffer_putstr(kel_buffer_t *b, const char *s) {
  // The terminating NUL is not stored: "abc" adds 3 bytes.
  kel__buffer_putmem(b, s, static_cast<unsigned int>(std::strlen(s)));
}
// Checked append: KEL_R_NOSPACE when the region does not fit.
inline kel_result_t kel__buffer_copyregion(kel_buffer_t *b, const kel_region_t *r) {
  REQUIRE(KEL_BUFFER_VALID(b) && r != nullptr);
  // Returns before anything is written, so on failure the buffer is unchanged and the caller can
  // retry with a larger one.
  if (r->length > b->length - b->used) return KEL_R_NOSPACE;
  kel__buffer_putmem(b, r->base, r->length);
  return KEL_R_SUCCESS;
}

// Dynamic buffers: the buffer and its memory in one block of the context.
kel_result_t kel_buffer_allocate(kel_mem_t *mctx, kel_buffer_t **bp, unsigned int length);
void kel_buffer_free(kel_buffer_t **bp);

// Callers use these names. They are plain text substitutions, so any other identifier spelled the
// same after this header is included is renamed too.
#define kel_buffer_init kel__buffer_init
#define kel_buffer_invalidate kel__buffer_invalidate
#define kel_buffer_reinit kel__buffer_reinit
#define kel_buffer_region kel__buffer_region
#define kel_buffer_usedregion kel__buffer_usedregion
#define kel_buffer_availableregion kel__buffer_availableregion
#define kel_buffer_consumedregion kel__buffer_consumedregion
#define kel_buffer_remainingregion kel__buffer_remainingregion
#define kel_buffer_activeregion kel__buffer_activeregion
#define kel_buffer_usedlength kel__buffer_usedlength
#define kel_buffer_availablelength kel__buffer_availablelength
#define kel_buffer_remaininglength kel__buffer_remaininglength
#define kel_buffer_consumedlength kel__buffer_consumedlength
#define kel_buffer_current kel__buffer_current
#define kel_buffer_used kel__buffer_used
#define kel_buffer_add kel__buffer_add
#define kel_buffer_subtract kel__buffer_subtract
#define kel_buffer_clear kel__buffer_clear
#define kel_buffer_setactive kel__buffer_setactive
#define kel_buffer_first kel__buffer_first
#define kel_buffer_forward kel__buffer_forward
#define kel_buffer_back kel__buffer_back
#define kel_buffer_compact kel__buffer_compact
#define kel_buffer_getuint8 kel__buffer_getuint8
#define kel_buffer_getuint16 kel__buffer_getuint16
#define kel_buffer_getuint32 kel__buffer_getuint32
#define kel_buffer_getuint48 kel__buffer_getuint48
#define kel_buffer_putuint8 kel__buffer_putuint8
#define kel_buffer_putuint16 kel__buffer_putuint16
#define kel_buffer_putuint32 kel__buffer_putuint32
#define kel_buffer_putuint48 kel__buffer_putuint48
#define kel_buffer_putmem kel__buffer_putmem
#define kel_buffer_putstr kel__buffer_putstr
#define kel_buffer_copyregion kel__buffer_copyregion
