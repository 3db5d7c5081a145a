// Addresses by name (opcode 0x10001).
// Request body: u32 addrtypes, string name.
// Reply body: u32 flags, u16 naliases, u16 naddrs, string realname,
// naliases strings, naddrs address records.
// (string = u16 length, then the text without a NUL; address record =
// u32 family, u16 length, then that many bytes.)
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>
#include <pebble/conf.h>
#include <pebble/context.h>
#include <pebble/packet.h>

#include <cstdint>

inline constexpr std::uint32_t PEBBLE_ADDRTYPE_WANT_V4 = 0x1;
inline constexpr std::uint32_t PEBBLE_ADDRTYPE_WANT_V6 = 0x2;

struct pebble_gabnrequest {
  std::uint32_t addrtypes;
  std::uint16_t namelen;
  char *name;  // NUL-terminated copy, owned by the request
};
using pebble_gabnrequest_t = pebble_gabnrequest;

struct pebble_gabnresponse {
  std::uint32_t flags;
  std::uint16_t naliases;
  std::uint16_t naddrs;
  const char *realname;  // may be NULL when realnamelen is 0
  std::uint16_t realnamelen;
  char **aliases;  // naliases texts and their lengths
  std::uint16_t *aliaslen;
  const pebble_addr_t *addrs;  // naddrs records
};
using pebble_gabnresponse_t = pebble_gabnresponse;

// KEL_R_FAILURE for a short body, a name over 255 bytes or holding a NUL,
// or bytes after the name; *reqp must be NULL and is set only on success.
kel_result_t pebble_gabnrequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_gabnrequest_t **reqp);
void pebble_gabnrequest_free(pebble_context_t *ctx, pebble_gabnrequest_t **reqp);
// As pebble_noopresponse_render; KEL_R_NOSPACE above the largest datagram,
// KEL_R_FAILURE for an address record longer than 16 bytes.
kel_result_t pebble_gabnresponse_render(pebble_context_t *ctx, const pebble_gabnresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b);
