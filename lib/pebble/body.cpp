// Shared body pieces of the lightweight resolver operations.
#include "body.h"

#include <cstring>

namespace pebble_body {

// Reads and writes the length-prefixed fields of request and reply bodies, and frames each reply.
// Readers record faults in the buffer's sticky flag, so a parser can read its fields and then ask
// body_complete once. A reply is sized beforehand, opened by begin_reply, filled by the put calls
// and closed by end_reply, which must find it exactly full.
const unsigned char *get_string(pebble_buffer_t *b, std::uint16_t max, std::uint16_t *len) {
  const std::uint16_t n = pebble_buffer_getuint16(b);
  if (b->failed || n > max) {
    b->failed = true;
    return nullptr;
  }
  const unsigned char *p = pebble_buffer_getmem(b, n);
  if (p == nullptr) return nullptr;
  if (n != 0 && std::memchr(p, 0, n) != nullptr) {
    b->failed = true;
    return nullptr;
  }
  *len = n;
  return p;
}

void get_addr(pebble_buffer_t *b, pebble_addr_t *addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->family = pebble_buffer_getuint32(b);
  addr->length = pebble_buffer_getuint16(b);
  // Checked before the copy, since the length comes from the packet and the address array holds 16
  // bytes.
  if (addr->length > sizeof(addr->address)) {
    b->failed = true;
    return;
  }
  const unsigned char *p = pebble_buffer_getmem(b, addr->length);
  if (p != nullptr && addr->length != 0) std::memcpy(addr->address, p, addr->length);
}

bool body_complete(const pebble_buffer_t *b) {
  return !b->failed && pebble_buffer_remaining(b) == 0;
}

void put_string(pebble_buffer_t *b, const char *text, std::uint16_t len) {
  if (len != 0 && text == nullptr) {
    b->failed = true;
    return;
  }
  pebble_buffer_putuint16(b, len);
  pebble_buffer_putmem(b, text, len);
}

void put_addr(pebble_buffer_t *b, const pebble_addr_t &addr) {
  if (addr.length > sizeof(addr.address)) {
    b->failed = true;
    return;
  }
  pebble_buffer_putuint32(b, addr.family);
  pebble_buffer_putuint16(b, addr.length);
  pebble_buffer_putmem(b, addr.address, addr.length);
}

kel_result_t begin_reply(pebble_context_t *ctx, pebble_pbpacket_t *pkt, std::uint64_t bodylen,
                         pebble_buffer_t *b) {
  // Added in 64 bits because a sum of 16-bit lengths can pass 32 bits: 65535 strings of 65535
  // bytes alone take 65535 * 65537 = 4294967295 bytes. The limit is tested before the casts below
  // narrow the total.
  const std::uint64_t total = PEBBLE_PACKET_HEADERLEN + bodylen;
  if (total > PEBBLE_MAXPACKET) return KEL_R_NOSPACE;
  void *mem = pebble_context_allocmem(ctx, static_cast<std::size_t>(total));
  if (mem == nullptr) return KEL_R_NOMEMORY;
  pebble_buffer_init(b, mem, static_cast<std::uint32_t>(total));
  pkt->length = static_cast<std::uint32_t>(total);
  pkt->pktflags |= PEBBLE_PKTFLAG_RESPONSE;
  return pebble_pbpacket_renderheader(b, pkt);
}

kel_result_t end_reply(pebble_context_t *ctx, pebble_buffer_t *b) {
  // A body that came out short is a fault too: the size sum and the put calls disagree.
  if (!b->failed && b->used == b->size) return KEL_R_SUCCESS;
  pebble_context_freemem(ctx, b->base, b->size);
  pebble_buffer_init(b, nullptr, 0);
  return KEL_R_FAILURE;
}

void *alloc_request(pebble_context_t *ctx, std::size_t size, std::size_t extra) {
  void *mem = pebble_context_allocmem(ctx, size + extra);
  // The zeroed tail also supplies the NUL that ends a copied name.
  if (mem != nullptr) std::memset(mem, 0, size + extra);
  return mem;
}

}  // namespace pebble_body
