// Bounded packet cursor.
#include <pebble/buffer.h>

#include <cstring>

// Moves two positions over one fixed block of bytes: writes advance used, reads advance current,
// and current <= used <= size must hold throughout. The integer reads go through
// pebble_buffer_getmem and the integer writes through pebble_buffer_putmem, so the bounds tests
// sit there. A failed test sets a flag that stays set until the buffer is initialised again, and
// later gets and puts then move nothing.
void pebble_buffer_init(pebble_buffer_t *b, void *base, std::uint32_t size) {
  b->base = static_cast<unsigned char *>(base);
  b->size = base != nullptr ? size : 0;
  b->used = 0;
  b->current = 0;
  b->failed = false;
}

void pebble_buffer_add(pebble_buffer_t *b, std::uint32_t n) {
  // Comparing with the room left avoids the wrap that used + n could have; the subtraction cannot
  // wrap while used <= size.
  if (n > b->size - b->used) {
    b->failed = true;
    return;
  }
  b->used += n;
}

std::uint32_t pebble_buffer_remaining(const pebble_buffer_t *b) { return b->used - b->current; }

const unsigned char *pebble_buffer_getmem(pebble_buffer_t *b, std::uint32_t n) {
  if (b->failed || n > pebble_buffer_remaining(b)) {
    b->failed = true;
    return nullptr;
  }
  const unsigned char *p = b->base + b->current;
  b->current += n;
  return p;
}

std::uint8_t pebble_buffer_getuint8(pebble_buffer_t *b) {
  const unsigned char *p = pebble_buffer_getmem(b, 1);
  return p != nullptr ? p[0] : 0;
}

std::uint16_t pebble_buffer_getuint16(pebble_buffer_t *b) {
  const unsigned char *p = pebble_buffer_getmem(b, 2);
  if (p == nullptr) return 0;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t pebble_buffer_getuint32(pebble_buffer_t *b) {
  const unsigned char *p = pebble_buffer_getmem(b, 4);
  if (p == nullptr) return 0;
  // Widened before shifting, since a top byte of 0x80 or more shifted by 24 as a plain int would
  // reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void pebble_buffer_putmem(pebble_buffer_t *b, const void *mem, std::uint32_t n) {
  // A write that does not fit is dropped whole: with 3 bytes left, a 4-byte integer leaves used
  // unchanged.
  if (b->failed || n > b->size - b->used) {
    b->failed = true;
    return;
  }
  if (n != 0) std::memcpy(b->base + b->used, mem, n);
  b->used += n;
}

void pebble_buffer_putuint8(pebble_buffer_t *b, std::uint8_t v) { pebble_buffer_putmem(b, &v, 1); }

void pebble_buffer_putuint16(pebble_buffer_t *b, std::uint16_t v) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
  pebble_buffer_putmem(b, bytes, 2);
}

void pebble_buffer_putuint32(pebble_buffer_t *b, std::uint32_t v) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
      static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  pebble_buffer_putmem(b, bytes, 4);
}
