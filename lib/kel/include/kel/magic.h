// Magic numbers: four characters, the first in the most significant byte,
// in the first word of a shared record; set at creation, 0 when freed.
#pragma once

#include <cstdint>

constexpr std::uint32_t KEL_MAGIC(char a, char b, char c, char d) {
  return (std::uint32_t(std::uint8_t(a)) << 24) |
         (std::uint32_t(std::uint8_t(b)) << 16) |
         (std::uint32_t(std::uint8_t(c)) << 8) | std::uint32_t(std::uint8_t(d));
}

struct kel_magic_t {
  std::uint32_t magic;
};

#define KEL_MAGIC_VALID(p, m) \
  ((p) != nullptr && reinterpret_cast<const kel_magic_t *>(p)->magic == (m))
