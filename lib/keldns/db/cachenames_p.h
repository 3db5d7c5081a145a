// Internal: the cache's table of names for one shard, open addressing with
// linear probing.  A lookup touches the slot array and then the one node
// it finds (the node keeps the hash it was entered with, so names are
// compared only when the hashes agree).
//
// Readers take no lock: `find` may run in any thread, inside a
// `ReadSection`, while one writer at a time (the caller's lock) inserts
// and erases.  So nothing a reader may be probing ever moves: an erased
// node's slot becomes a tombstone that probes pass over, and a table that
// fills up (live nodes and tombstones) is rebuilt into a new slot array,
// published at once; the old array goes to the caller's retire list, to
// be freed once no reader can still be in it.  Without a retire list
// (one thread only) it goes at once.
//
// The caller owns the nodes.  A node gives its name (`name()`) and keeps
// its hash (`hash`), both fixed while it is in the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <dns/name.h>

#include "cacheepoch_p.h"

namespace kel_cdb {

template <typename Node>
class NameTable {
 public:
  // Hashes of one shard share the bits that chose the shard: the slot
  // index comes from the bits above them.
  explicit NameTable(unsigned int shard_bits, RetireList *retire = nullptr)
      : shift_(shard_bits), retire_(retire) {}
  ~NameTable() { clear(); }
  NameTable(const NameTable &) = delete;
  NameTable &operator=(const NameTable &) = delete;

  // Any thread; a reader's figure may be a moment old.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }

  // Any thread, inside a ReadSection.
  Node *find(std::uint32_t hash, const dns_name_t *name) const {
    const Slots *t = slots_.load();
    if (t == nullptr) return nullptr;
    for (std::size_t i = home(hash, t->mask);; i = (i + 1) & t->mask) {
      Node *n = t->at[i].load();
      if (n == nullptr) return nullptr;
      if (n == tombstone()) continue;
      if (n->hash == hash && dns_name_equal(n->name(), name)) return n;
    }
  }

  // Writer.  The node's name must not be in the table yet.
  void insert(Node *node) {
    Slots *t = slots_.load(std::memory_order_relaxed);
    if (t == nullptr || (used_ + 1) * 4 > (t->mask + 1) * 3) t = rebuild(t);
    std::size_t i = home(node->hash, t->mask);
    while (t->at[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t->mask;
    t->at[i].store(node);
    used_++;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Writer.  Takes the node out (by identity); nothing when it is not there.
  void erase(const Node *node) {
    Slots *t = slots_.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    for (std::size_t i = home(node->hash, t->mask);; i = (i + 1) & t->mask) {
      Node *n = t->at[i].load(std::memory_order_relaxed);
      if (n == nullptr) return;
      if (n != node) continue;
      t->at[i].store(tombstone());
      count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      return;
    }
  }

  // Writer.
  template <typename Visit>
  void for_each(Visit visit) const {
    const Slots *t = slots_.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    for (std::size_t i = 0; i <= t->mask; i++) {
      Node *n = t->at[i].load(std::memory_order_relaxed);
      if (n != nullptr && n != tombstone()) visit(n);
    }
  }

  // Only when no reader can be left.
  void clear() {
    delete slots_.exchange(nullptr);
    used_ = 0;
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  struct Slots {
    explicit Slots(std::size_t size) : mask(size - 1), at(new std::atomic<Node *>[size]) {
      for (std::size_t i = 0; i < size; i++) at[i].store(nullptr, std::memory_order_relaxed);
    }
    std::size_t mask;
    std::unique_ptr<std::atomic<Node *>[]> at;
  };

  static Node *tombstone() {
    static char grave;
    return reinterpret_cast<Node *>(&grave);
  }

  std::size_t home(std::uint32_t hash, std::size_t mask) const { return (hash >> shift_) & mask; }

  // A new array at most half full with the live nodes, published whole.
  Slots *rebuild(Slots *old) {
    std::size_t live = size();
    std::size_t want = 16;
    while (want < (live + 1) * 2) want *= 2;
    auto *t = new Slots(want);
    used_ = 0;
    if (old != nullptr) {
      for (std::size_t i = 0; i <= old->mask; i++) {
        Node *n = old->at[i].load(std::memory_order_relaxed);
        if (n == nullptr || n == tombstone()) continue;
        std::size_t j = home(n->hash, t->mask);
        while (t->at[j].load(std::memory_order_relaxed) != nullptr) j = (j + 1) & t->mask;
        t->at[j].store(n, std::memory_order_relaxed);
        used_++;
      }
    }
    slots_.store(t);
    if (old != nullptr) {
      if (retire_ != nullptr)
        retire_->retire([](void *o, void *) { delete static_cast<Slots *>(o); }, old, nullptr);
      else
        delete old;
    }
    return t;
  }

  unsigned int shift_;
  RetireList *retire_;
  std::atomic<Slots *> slots_{nullptr};
  std::size_t used_ = 0;  // live nodes and tombstones: writer only
  std::atomic<std::size_t> count_{0};
};

}  // namespace kel_cdb
