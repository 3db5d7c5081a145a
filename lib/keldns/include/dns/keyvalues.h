// Values of KEY/DNSKEY fields beside the flag bits of rdatastruct.h: the
// KEY owner and key types, signatory bits, and the sizes DNSSEC uses.
#pragma once

#include <cstdint>

// KEY owner types (the flag bits under DNS_KEYFLAG_OWNERMASK).
inline constexpr std::uint16_t DNS_KEYOWNER_USER = 0x0000;
inline constexpr std::uint16_t DNS_KEYOWNER_ENTITY = 0x0200;
inline constexpr std::uint16_t DNS_KEYOWNER_HOST = DNS_KEYOWNER_ENTITY;
inline constexpr std::uint16_t DNS_KEYOWNER_RESERVED = 0x0300;
inline constexpr std::uint16_t DNS_KEYFLAG_SIGNATORYMASK = 0x000F;

// KEY key types (the flag bits under DNS_KEYFLAG_TYPEMASK).
inline constexpr std::uint16_t DNS_KEYTYPE_AUTHCONF = 0x0000;
inline constexpr std::uint16_t DNS_KEYTYPE_NOCONF = 0x4000;
inline constexpr std::uint16_t DNS_KEYTYPE_NOAUTH = 0x8000;
inline constexpr std::uint16_t DNS_KEYTYPE_NOKEY = 0xC000;

// A signing zone key: (flags & DNS_KEYFLAG_ZONESIGNMASK) == DNS_KEYFLAG_ZONESIGN.
inline constexpr std::uint16_t DNS_KEYFLAG_ZONESIGNMASK = 0x8300;
inline constexpr std::uint16_t DNS_KEYFLAG_ZONESIGN = 0x0100;

// Offsets in DNSKEY/KEY rdata.
inline constexpr unsigned int DNS_KEY_FLAGSOFFSET = 0;
inline constexpr unsigned int DNS_KEY_PROTOCOLOFFSET = 2;
inline constexpr unsigned int DNS_KEY_ALGORITHMOFFSET = 3;
inline constexpr unsigned int DNS_KEY_DATAOFFSET = 4;

// Signature sizes.
inline constexpr unsigned int DNS_SIG_RSAMINBITS = 512;
inline constexpr unsigned int DNS_SIG_RSAMAXBITS = 4096;
inline constexpr unsigned int DNS_SIG_DSASIGSIZE = 41;
inline constexpr unsigned int DNS_SIG_DSAMINBITS = 512;
inline constexpr unsigned int DNS_SIG_DSAMAXBITS = 1024;
inline constexpr unsigned int DNS_SIG_ECDSA256SIZE = 64;
inline constexpr unsigned int DNS_SIG_ECDSA384SIZE = 96;
inline constexpr unsigned int DNS_SIG_GOSTSIZE = 64;
