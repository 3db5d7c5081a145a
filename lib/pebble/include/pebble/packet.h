// Lightweight resolver packet header, opcodes and result codes.  The codec
// is the service's: it reads requests and renders replies, and every reply
// carries the response flag, so a packet carrying it is never a request.
#pragma once

#include <kel/result.h>
#include <pebble/buffer.h>

#include <cstdint>

inline constexpr std::uint32_t PEBBLE_PACKET_HEADERLEN = 28;
inline constexpr std::uint16_t PEBBLE_PACKET_VERSION = 0;
inline constexpr std::uint16_t PEBBLE_PKTFLAG_RESPONSE = 0x1;
// What the service tells a requester it accepts in return.
inline constexpr std::uint32_t PEBBLE_RECVLENGTH = 16384;
// The largest datagram UDP over IPv4 carries; no reply is rendered above it.
inline constexpr std::uint32_t PEBBLE_MAXPACKET = 65507;
// Longest name text a request may carry.
inline constexpr std::uint16_t PEBBLE_MAXNAMETEXT = 255;

inline constexpr std::uint32_t PEBBLE_OPCODE_NOOP = 0x00000000;
inline constexpr std::uint32_t PEBBLE_OPCODE_GETADDRSBYNAME = 0x00010001;
inline constexpr std::uint32_t PEBBLE_OPCODE_GETNAMEBYADDR = 0x00010002;
inline constexpr std::uint32_t PEBBLE_OPCODE_GETRDATABYNAME = 0x00010003;

inline constexpr std::uint32_t PEBBLE_RESULT_SUCCESS = 0;
inline constexpr std::uint32_t PEBBLE_RESULT_NOTFOUND = 3;
inline constexpr std::uint32_t PEBBLE_RESULT_FAILURE = 5;
inline constexpr std::uint32_t PEBBLE_RESULT_TYPENOTFOUND = 12;

// The nine header fields, in their order on the wire.
struct pebble_pbpacket {
  std::uint32_t length;  // the whole packet
  std::uint16_t version;
  std::uint16_t pktflags;
  std::uint32_t serial;
  std::uint32_t opcode;
  std::uint32_t result;
  std::uint32_t recvlength;  // largest reply the sender accepts
  std::uint16_t authtype;
  std::uint16_t authlength;
};
using pebble_pbpacket_t = pebble_pbpacket;

// Reads a request header at the cursor.  The buffer must hold exactly the
// datagram: KEL_R_UNEXPECTEDEND when it is shorter than a header,
// KEL_R_FAILURE when the length field is not the datagram's size, the
// version is not 0, authentication is given, or the response flag is set.
// `pkt` is written only on success.
kel_result_t pebble_pbpacket_parseheader(pebble_buffer_t *b, pebble_pbpacket_t *pkt);
// Writes `pkt` as it is; KEL_R_NOSPACE when the buffer has no room.
kel_result_t pebble_pbpacket_renderheader(pebble_buffer_t *b, const pebble_pbpacket_t *pkt);
