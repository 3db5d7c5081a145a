// The pieces of SipHash, for hashes that feed it whole 64-bit words of
// their own making: the keyed state and its round, the little-endian
// load of eight bytes, and ASCII case folding of eight bytes at once.
#pragma once

#include <cstdint>
#include <cstring>

namespace kel::sip {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline std::uint64_t load64le(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Sets bit 5 of every byte of x that is ASCII 'A'..'Z' (eight at a time:
// the additions cannot carry between bytes of seven bits).
inline std::uint64_t lower8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::uint64_t low7 = x & (0x7f * ones);
  std::uint64_t above_z = low7 + (0x25 * ones);  // high bit set for > 'Z'
  std::uint64_t from_a = low7 + (0x3f * ones);   // high bit set for >= 'A'
  std::uint64_t upper = ~x & (from_a ^ above_z) & (0x80 * ones);
  return x | (upper >> 2);
}

struct state {
  std::uint64_t v0, v1, v2, v3;
  state(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  std::uint64_t digest() const { return v0 ^ v1 ^ v2 ^ v3; }
};

}  // namespace kel::sip
