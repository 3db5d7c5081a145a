// The journal layout's checksums recomputed over a file's bytes: both
// header slots, then each transaction.  Damage the checksums would stop
// at the first changed byte then reaches the parsers behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_journal {

inline std::uint64_t fnv(std::uint64_t h, const std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}
inline void put64(std::uint8_t *p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = std::uint8_t(v);
}
inline std::uint32_t get32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void fix_checksums(std::vector<std::uint8_t> &d) {
  const std::uint64_t basis = 0xcbf29ce484222325ULL;
  if (d.size() < 1024) return;
  for (std::size_t slot : {0u, 512u}) put64(&d[slot + 504], fnv(basis, &d[slot], 504));
  std::size_t off = 1024;
  while (off + 32 <= d.size() && get32(&d[off]) == 0x4b4a5458) {
    const std::size_t len = get32(&d[off + 4]);
    if (len > d.size() - off - 32) break;
    put64(&d[off + 24], fnv(fnv(basis, &d[off], 24), &d[off + 32], len));
    off += 32 + len;
  }
}

}  // namespace fuzz_journal
