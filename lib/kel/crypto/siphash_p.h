// Inside the hash modules: SipHash-2-4 with an optional ASCII lower-casing
// of the input, and the 128-bit key type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::crypto {

struct sipkey {
  std::uint64_t k0, k1;
};

std::uint64_t siphash24(const sipkey &key, const unsigned char *data, std::size_t len,
                        bool case_sensitive);

// A fresh key from the operating system's generator.
sipkey sipkey_random();

inline std::uint32_t fold32(std::uint64_t h) {
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace kel::crypto
