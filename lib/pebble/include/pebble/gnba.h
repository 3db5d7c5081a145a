// Name by address (opcode 0x10002).
// Request body: one address record (u32 family, u16 length, the bytes).
// Reply body: u32 flags, u16 naliases, string realname, naliases strings.
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>
#include <pebble/conf.h>
#include <pebble/context.h>
#include <pebble/packet.h>

#include <cstdint>

struct pebble_gnbarequest {
  pebble_addr_t addr;  // family and length as sent; the service checks they agree
};
using pebble_gnbarequest_t = pebble_gnbarequest;

struct pebble_gnbaresponse {
  std::uint32_t flags;
  std::uint16_t naliases;
  const char *realname;
  std::uint16_t realnamelen;
  char **aliases;
  std::uint16_t *aliaslen;
};
using pebble_gnbaresponse_t = pebble_gnbaresponse;

// KEL_R_FAILURE for a short body, an address length over 16 or bytes after
// the record; *reqp must be NULL and is set only on success.
kel_result_t pebble_gnbarequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_gnbarequest_t **reqp);
void pebble_gnbarequest_free(pebble_context_t *ctx, pebble_gnbarequest_t **reqp);
kel_result_t pebble_gnbaresponse_render(pebble_context_t *ctx, const pebble_gnbaresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b);
