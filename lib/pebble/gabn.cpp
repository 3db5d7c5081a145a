// Addresses-by-name request and reply.
#include <pebble/gabn.h>

#include "body.h"

using namespace pebble_body;

// Decodes a request for a name's addresses and encodes the answer. Parsing reads the address types
// and the name, checks the buffer once, and only then copies the name into a new record, since
// until then it points into the datagram. Rendering adds up the body size first, because
// begin_reply allocates exactly that much, and then writes the fields.
kel_result_t pebble_gabnrequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_gabnrequest_t **reqp) {
  if (reqp == nullptr || *reqp != nullptr || pkt == nullptr) return KEL_R_FAILURE;
  const std::uint32_t addrtypes = pebble_buffer_getuint32(b);
  std::uint16_t namelen = 0;
  const unsigned char *name = get_string(b, PEBBLE_MAXNAMETEXT, &namelen);
  // After a failed read the name is null, so this test must come before the copy.
  if (!body_complete(b)) return KEL_R_FAILURE;
  auto *req = alloc_named_request<pebble_gabnrequest_t>(ctx, name, namelen);
  if (req == nullptr) return KEL_R_NOMEMORY;
  req->addrtypes = addrtypes;
  *reqp = req;
  return KEL_R_SUCCESS;
}

void pebble_gabnrequest_free(pebble_context_t *ctx, pebble_gabnrequest_t **reqp) {
  free_named_request(ctx, reqp);
}

kel_result_t pebble_gabnresponse_render(pebble_context_t *ctx, const pebble_gabnresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b) {
  if ((resp->naliases != 0 && (resp->aliases == nullptr || resp->aliaslen == nullptr)) ||
      (resp->naddrs != 0 && resp->addrs == nullptr))
    return KEL_R_FAILURE;
  // The 8 bytes are the flags and two counts, 4 + 2 + 2. An 11-byte name, no aliases and one IPv4
  // address give 8 + 13 + 10 = 31.
  std::uint64_t size = 8 + string_size(resp->realnamelen);
  for (std::uint16_t i = 0; i < resp->naliases; ++i) size += string_size(resp->aliaslen[i]);
  for (std::uint16_t i = 0; i < resp->naddrs; ++i) size += addr_size(resp->addrs[i]);
  kel_result_t r = begin_reply(ctx, pkt, size, b);
  if (r != KEL_R_SUCCESS) return r;
  pebble_buffer_putuint32(b, resp->flags);
  pebble_buffer_putuint16(b, resp->naliases);
  pebble_buffer_putuint16(b, resp->naddrs);
  put_string(b, resp->realname, resp->realnamelen);
  for (std::uint16_t i = 0; i < resp->naliases; ++i)
    put_string(b, resp->aliases[i], resp->aliaslen[i]);
  for (std::uint16_t i = 0; i < resp->naddrs; ++i) put_addr(b, resp->addrs[i]);
  // Also catches a null name or alias with a non-zero length, which put_string marked as failed.
  return end_reply(ctx, b);
}
