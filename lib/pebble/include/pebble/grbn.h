// Rdata by name (opcode 0x10003).
// Request body: u16 rdclass, u16 rdtype, string name.
// Reply body: u32 flags, u16 rdclass, u16 rdtype, u32 ttl, u16 nrdatas,
// u16 nsigs, string realname, nrdatas records, nsigs signatures (each
// u16 length, then the record's data in wire form).
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>
#include <pebble/context.h>
#include <pebble/packet.h>

#include <cstdint>

inline constexpr std::uint32_t PEBBLE_RDATA_SECURE = 0x1;

struct pebble_grbnrequest {
  std::uint16_t rdclass;
  std::uint16_t rdtype;
  std::uint16_t namelen;
  char *name;  // NUL-terminated copy, owned by the request
};
using pebble_grbnrequest_t = pebble_grbnrequest;

struct pebble_grbnresponse {
  std::uint32_t flags;
  std::uint16_t rdclass;
  std::uint16_t rdtype;
  std::uint32_t ttl;
  std::uint16_t nrdatas;
  std::uint16_t nsigs;
  const char *realname;
  std::uint16_t realnamelen;
  unsigned char **rdatas;
  std::uint16_t *rdatalen;
  unsigned char **sigs;
  std::uint16_t *siglen;
};
using pebble_grbnresponse_t = pebble_grbnresponse;

// As pebble_gabnrequest_parse.
kel_result_t pebble_grbnrequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_grbnrequest_t **reqp);
void pebble_grbnrequest_free(pebble_context_t *ctx, pebble_grbnrequest_t **reqp);
// KEL_R_NOSPACE when the records do not fit the largest datagram.
kel_result_t pebble_grbnresponse_render(pebble_context_t *ctx, const pebble_grbnresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b);
