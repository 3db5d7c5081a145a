// DNSSEC signature times in text: UTC YYYYMMDDHHMMSS.
//
// 64-bit times are plain seconds since the epoch (years 0000-9999 in
// text).  32-bit times are the wire form of RRSIG inception and
// expiration: serial arithmetic modulo 2^32 (RFC 4034 §3.1.5), so the
// text form is the time nearest to now that has those low 32 bits.
#pragma once

#include <cstdint>

#include <kel/types.h>

// DNS_R_SYNTAX for malformed text (not exactly 14 digits, fields out of
// range); KEL_R_RANGE for years outside 1970..9999.
kel_result_t dns_time64_fromtext(const char *source, std::int64_t *target);
// KEL_R_NOSPACE when fewer than 14 bytes are available; KEL_R_RANGE for
// negative values or years past 9999.
kel_result_t dns_time64_totext(std::int64_t value, kel_buffer_t *target);

kel_result_t dns_time32_fromtext(const char *source, std::uint32_t *target);
kel_result_t dns_time32_totext(std::uint32_t value, kel_buffer_t *target);
// The 64-bit time nearest to now with these low 32 bits.
std::int64_t dns_time64_from32(std::uint32_t value);
