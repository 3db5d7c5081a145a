// Name-by-address request and reply.
#include <pebble/gnba.h>

#include "body.h"

using namespace pebble_body;

// Decodes a request that carries one address and encodes a reply made of a name and its aliases.
// The address is read into a local and copied into a record only once the whole body has been
// accepted, so a malformed body allocates nothing. The reply is measured, opened, filled and
// closed in that order.
kel_result_t pebble_gnbarequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_gnbarequest_t **reqp) {
  if (reqp == nullptr || *reqp != nullptr || pkt == nullptr) return KEL_R_FAILURE;
  pebble_addr_t addr;
  get_addr(b, &addr);
  if (!body_complete(b)) return KEL_R_FAILURE;
  auto *req =
      static_cast<pebble_gnbarequest_t *>(alloc_request(ctx, sizeof(pebble_gnbarequest_t), 0));
  if (req == nullptr) return KEL_R_NOMEMORY;
  req->addr = addr;
  *reqp = req;
  return KEL_R_SUCCESS;
}

void pebble_gnbarequest_free(pebble_context_t *ctx, pebble_gnbarequest_t **reqp) {
  if (reqp == nullptr || *reqp == nullptr) return;
  // No text lies behind this record, so the size is fixed; it must equal the one asked for in the
  // parser.
  pebble_context_freemem(ctx, *reqp, sizeof(pebble_gnbarequest_t));
  *reqp = nullptr;
}

kel_result_t pebble_gnbaresponse_render(pebble_context_t *ctx, const pebble_gnbaresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b) {
  if (resp->naliases != 0 && (resp->aliases == nullptr || resp->aliaslen == nullptr))
    return KEL_R_FAILURE;
  // The 6 bytes are the flags and the alias count, 4 + 2. A 9-byte name with one 4-byte alias
  // gives 6 + 11 + 6 = 23.
  std::uint64_t size = 6 + string_size(resp->realnamelen);
  for (std::uint16_t i = 0; i < resp->naliases; ++i) size += string_size(resp->aliaslen[i]);
  kel_result_t r = begin_reply(ctx, pkt, size, b);
  if (r != KEL_R_SUCCESS) return r;
  pebble_buffer_putuint32(b, resp->flags);
  pebble_buffer_putuint16(b, resp->naliases);
  put_string(b, resp->realname, resp->realnamelen);
  for (std::uint16_t i = 0; i < resp->naliases; ++i)
    put_string(b, resp->aliases[i], resp->aliaslen[i]);
  return end_reply(ctx, b);
}
