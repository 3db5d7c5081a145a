// Bounded cursor over packet bytes.  Reads and writes past the end do not
// happen: they set the sticky `failed` flag and yield zeros, so a parser
// reads every field and checks the flag once.  Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

struct pebble_buffer {
  unsigned char *base;
  std::uint32_t size;     // room in base
  std::uint32_t used;     // bytes written, or received and ready to read
  std::uint32_t current;  // read position, at most `used`
  bool failed;
};
using pebble_buffer_t = pebble_buffer;

// An empty buffer over `size` bytes at `base`.
void pebble_buffer_init(pebble_buffer_t *b, void *base, std::uint32_t size);
// Marks `n` more bytes of base as used (received into it from outside);
// more than the room left sets `failed` and adds nothing.
void pebble_buffer_add(pebble_buffer_t *b, std::uint32_t n);
// Used bytes not yet read.
std::uint32_t pebble_buffer_remaining(const pebble_buffer_t *b);

std::uint8_t pebble_buffer_getuint8(pebble_buffer_t *b);
std::uint16_t pebble_buffer_getuint16(pebble_buffer_t *b);
std::uint32_t pebble_buffer_getuint32(pebble_buffer_t *b);
// The next `n` bytes in place (NULL and `failed` when fewer remain); the
// cursor moves past them.
const unsigned char *pebble_buffer_getmem(pebble_buffer_t *b, std::uint32_t n);

void pebble_buffer_putuint8(pebble_buffer_t *b, std::uint8_t v);
void pebble_buffer_putuint16(pebble_buffer_t *b, std::uint16_t v);
void pebble_buffer_putuint32(pebble_buffer_t *b, std::uint32_t v);
void pebble_buffer_putmem(pebble_buffer_t *b, const void *mem, std::uint32_t n);
