// The limiter's table: entries found by a 64-bit key hash, in shards each
// guarded by its own lock, so that workers answering different clients
// (or different questions of one client) rarely wait for each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <kel/types.h>

#include "rrl_hash.h"

struct rrl_entry {
  std::uint64_t key = 0;  // 0: free slot
  std::int64_t credit = 0;
  kel_stdtime_t time = 0;  // last accounted answer
  std::uint32_t slips = 0;  // drops since the last slip
  bool limited = false;     // limiting began and was logged
};

// The state of one shard; reached only through rrl_shard::with.
struct rrl_slots {
  std::vector<rrl_entry> slots;  // a power of two in size
  std::uint64_t answers = 0;     // accounted since the last qps estimate

  // The entry of key, a new one (key set, time 0) when absent: a free
  // slot near its place, else the table grown while below `capacity`
  // slots, else the least recently used entry near its place.  A flood
  // finds its entry in its own place, so that look is made here.
  rrl_entry &find(std::uint64_t key, kel_stdtime_t now, unsigned int window,
                  std::size_t capacity) {
    rrl_entry &home = slots[key & (slots.size() - 1)];
    if (home.key == key) [[likely]]
      return home;
    return probe(key, now, window, capacity);
  }

 private:
  rrl_entry &probe(std::uint64_t key, kel_stdtime_t now, unsigned int window,
                   std::size_t capacity);
  void grow();
};

// A shard is held for a few dozen instructions an answer (longer only
// while its slots double), so a flag spun on costs less than a mutex,
// whose lock and unlock took as much as the accounting itself.  A waiter
// spins briefly, then yields: the holder may have been preempted on a busy
// machine.
class rrl_lock {
 public:
  void lock() {
    for (unsigned int spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 64)
          spin_pause();
        else
          std::this_thread::yield();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> held_{false};
};

class rrl_shard {
 public:
  explicit rrl_shard(std::size_t initial);
  template <typename F>
  auto with(F &&f) {
    std::lock_guard<rrl_lock> guard(lock_);
    return f(state_);
  }

 private:
  rrl_lock lock_;
  rrl_slots state_;
};

struct dns_rrl_table {
  static constexpr unsigned int kShards = 32;
  explicit dns_rrl_table(unsigned int min_entries);

  // The high bits choose the shard; the low ones the slot in it.
  rrl_shard &shard_of(std::uint64_t key) { return *shards[(key >> 40) % kShards]; }

  std::vector<std::unique_ptr<rrl_shard>> shards;
  rrl_hash_key hashkey;  // secret, drawn per table
  // The second of the last qps estimate; the worker that moves it on
  // makes the next estimate.
  std::atomic<kel_stdtime_t> qps_time{0};
};
