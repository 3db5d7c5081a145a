// The flat index of a signing pass's own diff tuples (see signing_p.h).
#include "signing_p.h"

namespace dns_signing {

void TupleIndex::insert(std::uint64_t key, dns_difftuple_t *tuple) {
  // Kept at most half full, tombstones counted, so probes stay short.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
    Slot &s = slots_[i];
    if (s.tuple != nullptr) continue;
    if (!s.removed) used_++;
    s = Slot{key, tuple, false};
    live_++;
    return;
  }
}

void TupleIndex::grow() {
  std::size_t size = slots_.empty() ? 1024 : slots_.size();
  while ((live_ + 1) * 4 > size) size *= 2;  // at most a quarter full after
  std::vector<Slot> old(size);
  old.swap(slots_);
  mask_ = size - 1;
  used_ = live_ = 0;
  for (const Slot &s : old)
    if (s.tuple != nullptr) insert(s.key, s.tuple);
}

}  // namespace dns_signing
