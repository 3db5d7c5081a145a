// Internal: the cache's table of names for one shard, open addressing with
// linear probing.  A slot holds the name's hash beside its node, so a probe
// compares names only when the hashes agree: a lookup touches the slot
// array and then the one node it finds, where a chained table walked a
// list node, a key pointer and the name behind it.
//
// The caller owns the nodes and the locking.  A node gives its name
// (`name()`) and keeps the hash it was entered with (`hash`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <dns/name.h>

namespace kel_cdb {

template <typename Node>
class NameTable {
 public:
  // Hashes of one shard share the bits that chose the shard: the slot
  // index comes from the bits above them.
  explicit NameTable(unsigned int shard_bits) : shift_(shard_bits) {}

  std::size_t size() const { return count_; }

  Node *find(std::uint32_t hash, const dns_name_t *name) const {
    if (count_ == 0) return nullptr;
    for (std::size_t i = home(hash);; i = (i + 1) & mask_) {
      const Slot &s = slots_[i];
      if (s.node == nullptr) return nullptr;
      if (s.hash == hash && dns_name_equal(s.node->name(), name)) return s.node;
    }
  }

  // The node's name must not be in the table yet.
  void insert(Node *node) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(node);
    count_++;
  }

  // Takes the node out (by identity); nothing when it is not there.
  void erase(const Node *node) {
    if (count_ == 0) return;
    std::size_t i = home(node->hash);
    while (slots_[i].node != node) {
      if (slots_[i].node == nullptr) return;
      i = (i + 1) & mask_;
    }
    // Backward shift: every later slot of the run that may move into the
    // hole does, so no probe ever stops early at a gap.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_; slots_[j].node != nullptr; j = (j + 1) & mask_) {
      std::size_t want = home(slots_[j].hash);
      // The slot at j may fill the hole when its home is not in (hole, j].
      bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
    count_--;
  }

  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot &s : slots_)
      if (s.node != nullptr) visit(s.node);
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    Node *node = nullptr;
    std::uint32_t hash = 0;
  };

  std::size_t home(std::uint32_t hash) const { return (hash >> shift_) & mask_; }

  void place(Node *node) {
    std::size_t i = home(node->hash);
    while (slots_[i].node != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{node, node->hash};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot &s : old)
      if (s.node != nullptr) place(s.node);
  }

  unsigned int shift_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kel_cdb
