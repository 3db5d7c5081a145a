// No-op (opcode 0): the reply carries the request's data back unchanged.
// Body both ways: u16 datalength, then the data.
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>
#include <pebble/context.h>
#include <pebble/packet.h>

#include <cstdint>

struct pebble_nooprequest {
  std::uint16_t datalength;
  unsigned char *data;  // a copy, owned by the request
};
using pebble_nooprequest_t = pebble_nooprequest;

struct pebble_noopresponse {
  std::uint16_t datalength;
  const unsigned char *data;
};
using pebble_noopresponse_t = pebble_noopresponse;

// Parses the body after the header at the cursor; KEL_R_FAILURE for a body
// that is short, lies about its length or has bytes after it.  *reqp must
// be NULL and is set only on success.
kel_result_t pebble_nooprequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_nooprequest_t **reqp);
void pebble_nooprequest_free(pebble_context_t *ctx, pebble_nooprequest_t **reqp);
// Renders the reply into memory of the context: `b` covers exactly the
// packet (give b->base and b->size back with pebble_context_freemem).  The
// response flag and the length are set in `pkt`.
kel_result_t pebble_noopresponse_render(pebble_context_t *ctx, const pebble_noopresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b);
