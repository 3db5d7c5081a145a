// Packet header parse and render.
#include <pebble/packet.h>

// Reads and writes the 28-byte packet header one field at a time. Both functions go through the
// fields in the same order, which is the wire layout, so a change to one needs the same change in
// the other.
kel_result_t pebble_pbpacket_parseheader(pebble_buffer_t *b, pebble_pbpacket_t *pkt) {
  // Taken before the reads move the cursor, because the length field counts the header too: with a
  // 7-byte body it must say 35.
  const std::uint32_t datagram = pebble_buffer_remaining(b);
  if (datagram < PEBBLE_PACKET_HEADERLEN) return KEL_R_UNEXPECTEDEND;
  pebble_pbpacket_t h;
  h.length = pebble_buffer_getuint32(b);
  h.version = pebble_buffer_getuint16(b);
  h.pktflags = pebble_buffer_getuint16(b);
  h.serial = pebble_buffer_getuint32(b);
  h.opcode = pebble_buffer_getuint32(b);
  h.result = pebble_buffer_getuint32(b);
  h.recvlength = pebble_buffer_getuint32(b);
  h.authtype = pebble_buffer_getuint16(b);
  h.authlength = pebble_buffer_getuint16(b);
  if (b->failed) return KEL_R_UNEXPECTEDEND;
  if (h.length != datagram || h.version != PEBBLE_PACKET_VERSION) return KEL_R_FAILURE;
  if (h.authtype != 0 || h.authlength != 0) return KEL_R_FAILURE;
  // Answering a reply would let two services (or one spoofed as the
  // other) bounce packets between them for ever.
  if ((h.pktflags & PEBBLE_PKTFLAG_RESPONSE) != 0) return KEL_R_FAILURE;
  *pkt = h;
  return KEL_R_SUCCESS;
}

kel_result_t pebble_pbpacket_renderheader(pebble_buffer_t *b, const pebble_pbpacket_t *pkt) {
  // Tested once for the whole header, so no part of it is written when room is short: size 40 with
  // 12 used just fits, 13 used does not.
  if (b->failed || b->size - b->used < PEBBLE_PACKET_HEADERLEN) return KEL_R_NOSPACE;
  pebble_buffer_putuint32(b, pkt->length);
  pebble_buffer_putuint16(b, pkt->version);
  pebble_buffer_putuint16(b, pkt->pktflags);
  pebble_buffer_putuint32(b, pkt->serial);
  pebble_buffer_putuint32(b, pkt->opcode);
  pebble_buffer_putuint32(b, pkt->result);
  pebble_buffer_putuint32(b, pkt->recvlength);
  pebble_buffer_putuint16(b, pkt->authtype);
  pebble_buffer_putuint16(b, pkt->authlength);
  return KEL_R_SUCCESS;
}
