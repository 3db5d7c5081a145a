// A second thread for a large master file: the reader parses while the
// add callback of what it read before runs beside it.  The rdatasets
// reach the callback whole and in file order, exactly as a reader on
// one thread would hand them over; only the thread differs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <kel/result.h>

#include <dns/types.h>

namespace dns_master_internal {

// Rdatasets read, in file order: their owners' wire names and records
// in `bytes`, consecutive items of one owner sharing its copy.
struct Block {
  struct Item {
    std::uint32_t owner;  // offset of the owner's wire name in bytes
    std::uint32_t ownerlen;
    dns_rdatatype_t type;
    dns_rdatatype_t covers;
    dns_ttl_t ttl;
    const char *source;
    unsigned long line;
    std::uint32_t first;  // records[first, first + count)
    std::uint32_t count;
  };
  std::vector<unsigned char> bytes;
  std::vector<Item> items;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // offset, length in bytes
  void clear() {
    bytes.clear();
    items.clear();
    records.clear();
  }
};

// The block being filled, and the thread that gives full ones to `work`
// one after another.  After `work` fails once, later blocks are dropped
// unread: a reader on one thread would have stopped there.
class Handoff {
 public:
  using Work = std::function<kel_result_t(const Block &)>;
  explicit Handoff(Work work);
  ~Handoff();
  Handoff(const Handoff &) = delete;
  Handoff &operator=(const Handoff &) = delete;

  Block &current() { return *filling_; }
  // Hands the current block over (waiting while two are queued) and
  // starts an empty one; the first failure of `work` so far.
  kel_result_t submit();
  // Hands over what is read and waits until `work` has taken all of it:
  // what the callback did is then done, as on one thread.
  kel_result_t drain();
  kel_result_t failure() {
    std::lock_guard<std::mutex> g(lock_);
    return failure_;
  }

 private:
  void run();

  Work work_;
  std::mutex lock_;
  std::condition_variable wake_;  // the worker: a block, or the end
  std::condition_variable done_;  // the reader: room, or idle
  std::vector<Block *> queue_;    // full blocks, oldest first
  std::vector<Block *> spare_;
  std::vector<Block> blocks_;     // every block there is (a fixed number)
  Block *filling_;
  bool busy_ = false;             // the worker is in `work`
  bool stop_ = false;
  kel_result_t failure_ = KEL_R_SUCCESS;
  std::thread thread_;
};

}  // namespace dns_master_internal
