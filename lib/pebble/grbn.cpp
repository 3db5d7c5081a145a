// Rdata-by-name request and reply.
#include <pebble/grbn.h>

#include "body.h"

using namespace pebble_body;

namespace {

// Decodes a request for one class and type of record at a name, and encodes a reply holding data
// records and signatures. The parser copies the name out of the datagram after the whole body has
// passed its check. The renderer first makes sure the arrays exist, then sums the sizes, and only
// then writes, so a field added to the reply must be added to the sum as well.
bool arrays_given(std::uint16_t n, unsigned char *const *data, const std::uint16_t *len) {
  return n == 0 || (data != nullptr && len != nullptr);
}

void put_records(pebble_buffer_t *b, std::uint16_t n, unsigned char *const *data,
                 const std::uint16_t *len) {
  for (std::uint16_t i = 0; i < n; ++i) {
    // Marking the failure first turns both puts below into no-ops, so nothing is copied from the
    // null pointer; end_reply then discards the reply.
    if (len[i] != 0 && data[i] == nullptr) b->failed = true;
    pebble_buffer_putuint16(b, len[i]);
    pebble_buffer_putmem(b, data[i], len[i]);
  }
}

}  // namespace

kel_result_t pebble_grbnrequest_parse(pebble_context_t *ctx, pebble_buffer_t *b,
                                      const pebble_pbpacket_t *pkt, pebble_grbnrequest_t **reqp) {
  if (reqp == nullptr || *reqp != nullptr || pkt == nullptr) return KEL_R_FAILURE;
  const std::uint16_t rdclass = pebble_buffer_getuint16(b);
  const std::uint16_t rdtype = pebble_buffer_getuint16(b);
  std::uint16_t namelen = 0;
  const unsigned char *name = get_string(b, PEBBLE_MAXNAMETEXT, &namelen);
  // A short read yields zero for the class or type; this test keeps such values out of a request.
  if (!body_complete(b)) return KEL_R_FAILURE;
  auto *req = alloc_named_request<pebble_grbnrequest_t>(ctx, name, namelen);
  if (req == nullptr) return KEL_R_NOMEMORY;
  req->rdclass = rdclass;
  req->rdtype = rdtype;
  *reqp = req;
  return KEL_R_SUCCESS;
}

// The size handed back is computed from namelen, so that field must not change after parsing.
void pebble_grbnrequest_free(pebble_context_t *ctx, pebble_grbnrequest_t **reqp) {
  free_named_request(ctx, reqp);
}

kel_result_t pebble_grbnresponse_render(pebble_context_t *ctx, const pebble_grbnresponse_t *resp,
                                        pebble_pbpacket_t *pkt, pebble_buffer_t *b) {
  if (!arrays_given(resp->nrdatas, resp->rdatas, resp->rdatalen) ||
      !arrays_given(resp->nsigs, resp->sigs, resp->siglen))
    return KEL_R_FAILURE;
  // The 16 bytes are flags, class, type, ttl and two counts: 4 + 2 + 2 + 4 + 2 + 2. Records have
  // the same 2-byte length prefix as strings, so string_size fits them; an 11-byte name and one
  // 4-byte record give 16 + 13 + 6 = 35.
  std::uint64_t size = 16 + string_size(resp->realnamelen);
  for (std::uint16_t i = 0; i < resp->nrdatas; ++i) size += string_size(resp->rdatalen[i]);
  for (std::uint16_t i = 0; i < resp->nsigs; ++i) size += string_size(resp->siglen[i]);
  kel_result_t r = begin_reply(ctx, pkt, size, b);
  if (r != KEL_R_SUCCESS) return r;
  pebble_buffer_putuint32(b, resp->flags);
  pebble_buffer_putuint16(b, resp->rdclass);
  pebble_buffer_putuint16(b, resp->rdtype);
  pebble_buffer_putuint32(b, resp->ttl);
  pebble_buffer_putuint16(b, resp->nrdatas);
  pebble_buffer_putuint16(b, resp->nsigs);
  put_string(b, resp->realname, resp->realnamelen);
  // Both lists share one format, so the counts written above are what tells a reader where the
  // signatures begin.
  put_records(b, resp->nrdatas, resp->rdatas, resp->rdatalen);
  put_records(b, resp->nsigs, resp->sigs, resp->siglen);
  return end_reply(ctx, b);
}
