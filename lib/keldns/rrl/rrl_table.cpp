/*
 * Finds or makes a key's entry within eight consecutive slots of its shard, doubling the shard
 * when all eight are in recent use and otherwise taking over one of them.
 */
#include "rrl_table.h"

#include <bit>
#include <memory>

#include <kel/random.h>

namespace {

constexpr std::size_t kProbe = 8;

std::size_t slots_for(std::size_t entries) {
  // A power of two lets a mask pick the slot: 100 entries over 32 shards ask for 4 each and get 8.
  return std::bit_ceil(entries < kProbe ? kProbe : entries);
}

}  // namespace

rrl_entry &rrl_slots::probe(std::uint64_t key, kel_stdtime_t now, unsigned int window,
                            std::size_t capacity) {
  for (;;) {
    const std::size_t mask = slots.size() - 1;
    rrl_entry *victim = nullptr;
    bool all_live = true;
    for (std::size_t i = 0; i < kProbe; i++) {
      rrl_entry &e = slots[(key + i) & mask];
      if (e.key == key) return e;
      if (e.key == 0) {
        // The first free slot beats a used one, but the scan goes on: the key may sit further
        // along.
        if (victim == nullptr || victim->key != 0) victim = &e;
        all_live = false;
        continue;
      }
      if (now - e.time > window) all_live = false;
      if (victim == nullptr || (victim->key != 0 && e.time < victim->time)) victim = &e;
    }
    if (all_live && slots.size() * 2 <= capacity) {
      grow();
      continue;
    }
    *victim = rrl_entry{};
    victim->key = key;
    return *victim;
  }
}

void rrl_slots::grow() {
  std::vector<rrl_entry> old(slots.size() * 2);
  old.swap(slots);
  const std::size_t mask = slots.size() - 1;
  for (const rrl_entry &e : old) {
    if (e.key == 0) continue;
    // An entry finding its eight places taken is dropped, and its key later starts afresh.
    for (std::size_t i = 0; i < kProbe; i++) {
      rrl_entry &s = slots[(e.key + i) & mask];
      if (s.key == 0) {
        s = e;
        break;
      }
    }
  }
}

rrl_shard::rrl_shard(std::size_t initial) { state_.slots.resize(slots_for(initial)); }

dns_rrl_table::dns_rrl_table(unsigned int min_entries) {
  shards.reserve(kShards);
  for (unsigned int i = 0; i < kShards; i++)
    shards.push_back(std::make_unique<rrl_shard>((min_entries + kShards - 1) / kShards));
  kel_random_buf(&hashkey, sizeof(hashkey));
}
