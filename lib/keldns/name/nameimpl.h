// Internals shared by the name modules.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <dns/name.h>

namespace dns_nameimpl {

constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; i++)
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
inline constexpr std::array<unsigned char, 256> lower = make_lower();

// Eight octets as a word, the first octet lowest.
inline std::uint64_t load64(const unsigned char *p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// ASCII upper case to lower case in eight octets at once; other octets
// (label lengths are below 64, so never letters) are kept.
inline std::uint64_t lower8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = ones * 0x80;
  std::uint64_t seven = x & ~high;
  std::uint64_t from_a = seven + ones * (0x80 - 'A');
  std::uint64_t past_z = seven + ones * (0x80 - 'Z' - 1);
  std::uint64_t upper = from_a & ~past_z & ~x & high;
  return x | (upper >> 2);
}

inline std::uint32_t load32(const unsigned char *p) {
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
  return x;
}

// Do n octets of wire form match, ignoring case when `fold`?  Words
// first; the last word ends where the octets end (overlapping the one
// before), so nothing is read outside either side.  Four to seven octets
// are two overlapping half words.
template <bool fold>
inline bool equal_octets(const unsigned char *a, const unsigned char *b, unsigned int n) {
  auto same = [](std::uint64_t x, std::uint64_t y) {
    return x == y || (fold && lower8(x) == lower8(y));
  };
  if (n < 8) {
    if (n >= 4)
      return same(load32(a) | std::uint64_t(load32(a + n - 4)) << 32,
                  load32(b) | std::uint64_t(load32(b + n - 4)) << 32);
    for (unsigned int i = 0; i < n; i++)
      if (fold ? lower[a[i]] != lower[b[i]] : a[i] != b[i]) return false;
    return true;
  }
  for (unsigned int i = 0; i + 8 < n; i += 8)
    if (!same(load64(a + i), load64(b + i))) return false;
  return same(load64(a + n - 8), load64(b + n - 8));
}

inline bool equal_fold(const unsigned char *a, const unsigned char *b, unsigned int n) {
  return equal_octets<true>(a, b, n);
}

// The name's offset table, or one computed into `local`.
inline const unsigned char *offsets_of(const dns_name_t *name, unsigned char *local) {
  if (name->offsets != nullptr) return name->offsets;
  const unsigned char *p = name->ndata;
  unsigned int off = 0;
  for (unsigned int i = 0; i < name->labels; i++) {
    local[i] = static_cast<unsigned char>(off);
    off += 1u + p[off];
  }
  return local;
}

inline void fill_offsets(const unsigned char *ndata, unsigned int labels,
                         unsigned char *offsets) {
  unsigned int off = 0;
  for (unsigned int i = 0; i < labels; i++) {
    offsets[i] = static_cast<unsigned char>(off);
    off += 1u + ndata[off];
  }
}

// Points `name` at `length` octets of wire data just written (or already
// held), with `labels` labels; fills its offsets.
inline void set_name(dns_name_t *name, unsigned char *ndata, unsigned int length,
                     unsigned int labels, bool absolute) {
  name->ndata = ndata;
  name->length = length;
  name->labels = labels;
  name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  if (absolute) name->attributes |= DNS_NAMEATTR_ABSOLUTE;
  if (name->offsets != nullptr) fill_offsets(ndata, labels, name->offsets);
}

// The buffer a result goes to: the given one, or the name's own (cleared,
// since the result replaces whatever the name held there).
inline kel_buffer_t *result_buffer(dns_name_t *name, kel_buffer_t *target) {
  if (target != nullptr) return target;
  REQUIRE(name != nullptr && name->buffer != nullptr);
  kel_buffer_clear(name->buffer);
  return name->buffer;
}

// Writes `length` octets of wire form held in `wire` (a temporary, so the
// inputs may live in the target) to the target and sets the name.
kel_result_t emit(dns_name_t *name, kel_buffer_t *target, const unsigned char *wire,
                  unsigned int length, unsigned int labels, bool absolute);

}  // namespace dns_nameimpl
