// The raw master-file format: a zone's rdatasets in wire form, read back
// exactly (same records, same order) and much faster than text.  All
// numbers are big-endian.
//
// Header, version 1 (36 bytes):
//   magic "KELRAW\r\n" (8)   format u32 (2)   version u32 (1)
//   header length u32 (36)    dump time u32    flags u32
//   source serial u32         last transfer in u32
// Header, version 0 (28 bytes): magic, format, version (0), header length
//   (28), dump time, flags (always DNS_MASTERRAW_COMPAT); no serials.
// Then rdatasets to the end of the file, each:
//   length u32 (of the whole rdataset block, this field included)
//   owner length u8, owner (uncompressed wire form, absolute)
//   type u16, class u16, covers u16, ttl u32, record count u16 (>= 1)
//   each record: rdata length u16, rdata (uncompressed wire form)
// Every length is checked against the block and the file; a record is
// parsed with the type's wire rules, so a damaged file gives an error
// (DNS_R_FORMERR, KEL_R_UNEXPECTEDEND, DNS_R_EXTRADATA), never bad data.
#pragma once

#include <cstdint>

inline constexpr unsigned char DNS_RAWFORMAT_MAGIC[8] = {'K', 'E', 'L', 'R',
                                                         'A', 'W', '\r', '\n'};
inline constexpr std::uint32_t DNS_RAWFORMAT_HEADERLEN0 = 28;
inline constexpr std::uint32_t DNS_RAWFORMAT_HEADERLEN1 = 36;
