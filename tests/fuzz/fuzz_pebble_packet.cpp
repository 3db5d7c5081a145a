// Lightweight resolver requests as a datagram arrives: the header, then the
// body under every operation's parser (not only the one its opcode names,
// so each parser sees every shape).  A request that parses is answered the
// way the service would echo it, and the reply must be exactly as long as
// its header says and carry the response flag.
#include <pebble/buffer.h>
#include <pebble/context.h>
#include <pebble/gabn.h>
#include <pebble/gnba.h>
#include <pebble/grbn.h>
#include <pebble/noop.h>
#include <pebble/packet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An abort, unlike assert, still fires when NDEBUG is defined, so a broken expectation stops the
// run in every build.
void check(bool ok) {
  if (!ok) std::abort();
}

// The callers write the render call itself as the argument for r. Since h is a reference and out a
// pointer, both are read only after rendering has filled them in. A failed render returns at once,
// and out is not looked at.
void check_reply(pebble_context_t *ctx, kel_result_t r, const pebble_pbpacket_t &h,
                 pebble_buffer_t *out) {
  if (r != KEL_R_SUCCESS) return;
  check(out->used == out->size && h.length == out->used);
  check((h.pktflags & PEBBLE_PKTFLAG_RESPONSE) != 0);
  // A reply must never read as a request.
  pebble_buffer_t again;
  // The second buffer wraps the same memory as out, so the reply can be freed only after the
  // header has been parsed again.
  pebble_buffer_init(&again, out->base, out->used);
  pebble_buffer_add(&again, out->used);
  pebble_pbpacket_t parsed;
  check(pebble_pbpacket_parseheader(&again, &parsed) != KEL_R_SUCCESS);
  pebble_context_freemem(ctx, out->base, out->size);
}

// The body again from just after the header.
pebble_buffer_t body_of(const std::uint8_t *data, std::size_t size) {
  // Each parser moves the read position of its buffer, so each gets a new one. The header must
  // have parsed from the same bytes first, because getmem steps over PEBBLE_PACKET_HEADERLEN bytes
  // here without looking at the size.
  pebble_buffer_t b;
  pebble_buffer_init(&b, const_cast<std::uint8_t *>(data), static_cast<std::uint32_t>(size));
  pebble_buffer_add(&b, static_cast<std::uint32_t>(size));
  pebble_buffer_getmem(&b, PEBBLE_PACKET_HEADERLEN);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 65535) return 0;
  pebble_context_t *ctx = nullptr;
  check(pebble_context_create(&ctx, nullptr, nullptr, nullptr, PEBBLE_CONTEXT_SERVERMODE) ==
        KEL_R_SUCCESS);
  pebble_buffer_t b;
  pebble_buffer_init(&b, const_cast<std::uint8_t *>(data), static_cast<std::uint32_t>(size));
  pebble_buffer_add(&b, static_cast<std::uint32_t>(size));
  pebble_pbpacket_t pkt;
  if (pebble_pbpacket_parseheader(&b, &pkt) != KEL_R_SUCCESS) {
    pebble_context_destroy(&ctx);
    return 0;
  }
  // An accepted header has to state the exact size of the datagram, neither shorter nor longer,
  // and must be that of a request.
  check(pkt.length == size && (pkt.pktflags & PEBBLE_PKTFLAG_RESPONSE) == 0);
  pebble_buffer_t out;

  b = body_of(data, size);
  pebble_nooprequest_t *noop = nullptr;
  if (pebble_nooprequest_parse(ctx, &b, &pkt, &noop) == KEL_R_SUCCESS) {
    // The response borrows the request's data, so the request is freed only after the reply is
    // rendered.
    pebble_noopresponse_t resp = {noop->datalength, noop->data};
    // Rendering writes the reply's length and flags into the header it is given. It works on a
    // copy because the parsers below still need pkt as the request had it.
    pebble_pbpacket_t h = pkt;
    check_reply(ctx, pebble_noopresponse_render(ctx, &resp, &h, &out), h, &out);
    pebble_nooprequest_free(ctx, &noop);
  }

  b = body_of(data, size);
  pebble_gabnrequest_t *gabn = nullptr;
  if (pebble_gabnrequest_parse(ctx, &b, &pkt, &gabn) == KEL_R_SUCCESS) {
    // Equal lengths prove that the name is terminated and has no zero byte inside it.
    check(std::strlen(gabn->name) == gabn->namelen && gabn->namelen <= PEBBLE_MAXNAMETEXT);
    // The name doubles as its own alias. The two counts of 1 in the response match these one-entry
    // arrays and the single address.
    char *aliases[] = {gabn->name};
    std::uint16_t aliaslen[] = {gabn->namelen};
    pebble_addr_t addr = {PEBBLE_ADDRTYPE_V4, 4, {127, 0, 0, 1}};
    pebble_gabnresponse_t resp = {0, 1, 1, gabn->name, gabn->namelen, aliases, aliaslen, &addr};
    pebble_pbpacket_t h = pkt;
    check_reply(ctx, pebble_gabnresponse_render(ctx, &resp, &h, &out), h, &out);
    pebble_gabnrequest_free(ctx, &gabn);
  }

  b = body_of(data, size);
  pebble_gnbarequest_t *gnba = nullptr;
  if (pebble_gnbarequest_parse(ctx, &b, &pkt, &gnba) == KEL_R_SUCCESS) {
    // The length comes with the request, so it must not reach past the fixed address array.
    check(gnba->addr.length <= sizeof(gnba->addr.address));
    pebble_gnbaresponse_t resp = {0, 0, "name", 4, nullptr, nullptr};
    pebble_pbpacket_t h = pkt;
    check_reply(ctx, pebble_gnbaresponse_render(ctx, &resp, &h, &out), h, &out);
    pebble_gnbarequest_free(ctx, &gnba);
  }

  b = body_of(data, size);
  pebble_grbnrequest_t *grbn = nullptr;
  if (pebble_grbnrequest_parse(ctx, &b, &pkt, &grbn) == KEL_R_SUCCESS) {
    check(std::strlen(grbn->name) == grbn->namelen);
    // The name's bytes stand in as record data. The same one-entry arrays are passed twice, which
    // is why both counts are 1.
    unsigned char *rdatas[] = {reinterpret_cast<unsigned char *>(grbn->name)};
    std::uint16_t rdatalen[] = {grbn->namelen};
    pebble_grbnresponse_t resp = {0,      grbn->rdclass, grbn->rdtype,  0,      1,
                                  1,      grbn->name,    grbn->namelen, rdatas, rdatalen,
                                  rdatas, rdatalen};
    pebble_pbpacket_t h = pkt;
    check_reply(ctx, pebble_grbnresponse_render(ctx, &resp, &h, &out), h, &out);
    pebble_grbnrequest_free(ctx, &grbn);
  }

  pebble_context_destroy(&ctx);
  return 0;
}
