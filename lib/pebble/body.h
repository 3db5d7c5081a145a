// Pieces the four operations' bodies share: strings, address records, and
// the frame every reply is rendered into.
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>
#include <pebble/conf.h>
#include <pebble/context.h>
#include <pebble/packet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pebble_body {

// u16 length, then that many bytes; a text longer than `max` or holding a
// NUL byte (its length and its C string would disagree) fails the buffer.
const unsigned char *get_string(pebble_buffer_t *b, std::uint16_t max, std::uint16_t *len);
// u32 family, u16 length (at most 16), then that many bytes.
void get_addr(pebble_buffer_t *b, pebble_addr_t *addr);
// A request body must end where the datagram ends.
bool body_complete(const pebble_buffer_t *b);

void put_string(pebble_buffer_t *b, const char *text, std::uint16_t len);
void put_addr(pebble_buffer_t *b, const pebble_addr_t &addr);
inline std::uint64_t string_size(std::uint16_t len) { return 2 + std::uint64_t{len}; }
inline std::uint64_t addr_size(const pebble_addr_t &addr) { return 6 + std::uint64_t{addr.length}; }

// Allocates a reply of exactly header plus `bodylen` bytes from the context
// and writes the header into it, with the length and the response flag set
// in `pkt`.  KEL_R_NOSPACE above the largest datagram.
kel_result_t begin_reply(pebble_context_t *ctx, pebble_pbpacket_t *pkt, std::uint64_t bodylen,
                         pebble_buffer_t *b);
// Checks that the body filled the reply exactly; on any fault the reply's
// memory goes back to the context and the buffer is emptied.
kel_result_t end_reply(pebble_context_t *ctx, pebble_buffer_t *b);

// A request record with `extra` bytes behind it for its copied text.
void *alloc_request(pebble_context_t *ctx, std::size_t size, std::size_t extra);

// A request record carrying a name: the text is copied behind the record
// and NUL-terminated, so the request outlives the datagram.
template <typename Request>
Request *alloc_named_request(pebble_context_t *ctx, const unsigned char *name,
                             std::uint16_t namelen) {
  auto *req = static_cast<Request *>(alloc_request(ctx, sizeof(Request), std::size_t{namelen} + 1));
  if (req == nullptr) return nullptr;
  req->namelen = namelen;
  req->name = reinterpret_cast<char *>(req + 1);
  if (namelen != 0) std::memcpy(req->name, name, namelen);
  return req;
}

template <typename Request>
void free_named_request(pebble_context_t *ctx, Request **reqp) {
  if (reqp == nullptr || *reqp == nullptr) return;
  pebble_context_freemem(ctx, *reqp, sizeof(Request) + std::size_t{(*reqp)->namelen} + 1);
  *reqp = nullptr;
}

}  // namespace pebble_body
