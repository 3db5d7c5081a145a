// Epochs for the cache's lock-free readers.
//
// Why it holds: the operations on the epoch, on the threads' records and
// the writers' stores that take things out of reach are all sequentially
// consistent.  A writer, after taking an object out of reach, moves the
// epoch on from E and tags the object with E.  A reader seen reading since
// an epoch later than E read that epoch after the writer moved it, so
// after the object went out of reach: it can no longer find it.  A reader
// seen idle (or whose record was not there yet) starts its section after
// the reclaim looked, so after the object went.  Only a reader seen
// reading since E or earlier may still hold it, and the object waits for
// a later reclaim.
#include "cacheepoch_p.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace kel_cdb {
namespace {

std::atomic<std::uint64_t> g_epoch{1};

// On its own cache line: only its thread writes it, every reclaim reads it.
struct alignas(64) Record {
  std::atomic<std::uint64_t> reading{0};  // 0: idle, else the epoch entered
  std::atomic<bool> taken{true};
  Record *next = nullptr;
};

std::atomic<Record *> g_records{nullptr};

Record *take_record() {
  for (Record *r = g_records.load(); r != nullptr; r = r->next) {
    bool free = false;
    if (!r->taken.load(std::memory_order_relaxed) && r->taken.compare_exchange_strong(free, true))
      return r;
  }
  auto *r = new Record;
  r->next = g_records.load();
  while (!g_records.compare_exchange_weak(r->next, r)) {
  }
  return r;
}

struct ThreadReader {
  Record *record = nullptr;
  unsigned int depth = 0;
  ~ThreadReader() {
    if (record == nullptr) return;
    record->reading.store(0);
    record->taken.store(false, std::memory_order_release);
  }
};

thread_local ThreadReader t_reader;

}  // namespace

ReadSection::ReadSection() {
  ThreadReader &t = t_reader;
  if (t.depth++ != 0) return;
  if (t.record == nullptr) t.record = take_record();
  t.record->reading.store(g_epoch.load());
}

ReadSection::~ReadSection() {
  ThreadReader &t = t_reader;
  if (--t.depth != 0) return;
  t.record->reading.store(0, std::memory_order_release);
}

void RetireList::retire(Free free, void *object, void *arg) {
  items_.push_back(Item{free, object, arg, g_epoch.fetch_add(1)});
  if (items_.size() < next_reclaim_) return;
  reclaim();
  // While a slow reader holds an old epoch, do not rescan on every retire.
  next_reclaim_ = std::max<std::size_t>(64, items_.size() * 2);
}

void RetireList::reclaim() {
  if (items_.empty()) return;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (Record *r = g_records.load(); r != nullptr; r = r->next) {
    std::uint64_t e = r->reading.load();
    if (e != 0) oldest = std::min(oldest, e);
  }
  // Taken out before any is freed: a free may retire into this list.
  auto keep = std::stable_partition(items_.begin(), items_.end(),
                                    [oldest](const Item &i) { return i.epoch >= oldest; });
  std::vector<Item> gone(keep, items_.end());
  items_.erase(keep, items_.end());
  for (const Item &i : gone) i.free(i.object, i.arg);
}

void RetireList::drain() {
  std::vector<Item> gone;
  gone.swap(items_);
  for (const Item &i : gone) i.free(i.object, i.arg);
}

}  // namespace kel_cdb
