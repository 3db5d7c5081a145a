// Serial number arithmetic (RFC 1982) over 32 bits, through the signed
// difference d = (int32_t)(a - b): a < b when d < 0, a > b when d > 0.
//
// RFC 1982 leaves a - b = 2^31 undefined; the signed rule makes that case
// a < b (and equally b < a), so lt and gt never both hold for one order,
// and ge(a, b) == !lt(a, b), le(a, b) == !gt(a, b) for every pair.
#pragma once

#include <cstdint>

inline bool kel_serial_lt(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}
inline bool kel_serial_gt(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}
inline bool kel_serial_le(std::uint32_t a, std::uint32_t b) { return !kel_serial_gt(a, b); }
inline bool kel_serial_ge(std::uint32_t a, std::uint32_t b) { return !kel_serial_lt(a, b); }
inline bool kel_serial_eq(std::uint32_t a, std::uint32_t b) { return a == b; }
inline bool kel_serial_ne(std::uint32_t a, std::uint32_t b) { return a != b; }
