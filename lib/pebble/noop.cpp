// No-op request and reply.
#include <pebble/noop.h>

#include <cstring>

#include "body.h"

using namespace pebble_body;

// Copies a no-op body, a 16-bit length and then the data, out of the datagram and renders the same
// layout as a reply. Parse and free share one block that holds both struct and data.
kel_result_t pebble_nooprequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_nooprequest_t **reqp) {
  if (reqp == nullptr || *reqp != nullptr || pkt == nullptr) return KEL_R_FAILURE;
  const std::uint16_t n = pebble_buffer_getuint16(b);
  const unsigned char *data = pebble_buffer_getmem(b, n);
  // Comes before the allocation, so a bad body leaves nothing to free.
  if (!body_complete(b)) return KEL_R_FAILURE;
  auto *req =
      static_cast<pebble_nooprequest_t *>(alloc_request(ctx, sizeof(pebble_nooprequest_t), n));
  if (req == nullptr) return KEL_R_NOMEMORY;
  req->datalength = n;
  req->data = reinterpret_cast<unsigned char *>(req + 1);
  if (n != 0) std::memcpy(req->data, data, n);
  *reqp = req;
  return KEL_R_SUCCESS;
}

void pebble_nooprequest_free(pebble_context_t *ctx, pebble_nooprequest_t **reqp) {
  if (reqp == nullptr || *reqp == nullptr) return;
  // The size is worked out from datalength, which must therefore stay as parsed: 5 data bytes give
  // sizeof(pebble_nooprequest_t) + 5.
  pebble_context_freemem(ctx, *reqp, sizeof(pebble_nooprequest_t) + (*reqp)->datalength);
  *reqp = nullptr;
}

kel_result_t pebble_noopresponse_render(pebble_context_t *ctx, const pebble_noopresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b) {
  // The 2 is the length field; 65535 data bytes make 65537, hence the wider type.
  kel_result_t r = begin_reply(ctx, pkt, 2 + std::uint64_t{resp->datalength}, b);
  if (r != KEL_R_SUCCESS) return r;
  if (resp->datalength != 0 && resp->data == nullptr) b->failed = true;
  pebble_buffer_putuint16(b, resp->datalength);
  pebble_buffer_putmem(b, resp->data, resp->datalength);
  return end_reply(ctx, b);
}
