// Internal: reclamation by epochs, so that the cache's readers take no
// lock.  A reader marks its thread as reading (`ReadSection`) for as long
// as it uses what it found: slot arrays, nodes, rrset lists.  A writer that
// takes such a thing out of reach hands it to a `RetireList` instead of
// freeing it; the list frees it only once every thread that was reading
// when it went out of reach has left its section.
//
// Every thread keeps one record for its life (records are reused, never
// freed).  A section is the cost of one store to the thread's own record
// going in and one going out; nested sections cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel_cdb {

class ReadSection {
 public:
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection &) = delete;
  ReadSection &operator=(const ReadSection &) = delete;
};

// Guarded by its owner's lock.
class RetireList {
 public:
  using Free = void (*)(void *object, void *arg);

  RetireList() = default;
  RetireList(const RetireList &) = delete;
  RetireList &operator=(const RetireList &) = delete;
  ~RetireList() { drain(); }

  // `object` is out of every reader's reach from now on.  Now and then
  // this also frees what no reader can still hold.
  void retire(Free free, void *object, void *arg);
  // Frees what no reader can still hold.
  void reclaim();
  // Frees everything: only when no reader can be left (the owner goes).
  void drain();
  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    Free free;
    void *object;
    void *arg;
    std::uint64_t epoch;
  };
  std::vector<Item> items_;
  std::size_t next_reclaim_ = 64;
};

}  // namespace kel_cdb
