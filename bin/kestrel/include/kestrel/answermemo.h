// A memo of rendered authoritative answers, one table per worker thread.
//
// A question asked again of the same zone version, with the same request
// bits, gets the same bytes: the memo keeps the rendered response of such
// an answer and gives it back (the caller patches in the request's id),
// so that a repeated question skips the lookup and the rendering.  What
// runs before the answer (view choice, ACLs, the query log) still runs for
// every request; the caller only asks once those have passed.
//
// The key names everything the bytes depend on: the view and its zone
// table's stamp, the database and the serial of the version the request
// reads, a process-wide count of database replacements (so that a freed
// database's address, reused by a later one, never matches), the question
// name exactly as asked (case included: the response compresses
// case-sensitively against it), type, class, and the request's bits
// (header flags, EDNS flags, the UDP size, transport, recursion
// available).  A new version of the zone has another serial: its first
// answer is looked up afresh.
//
// A table is a fixed number of slots (two-way sets); responses longer than
// a slot holds are not kept.  The default table takes 2 MB, one huge page
// where the system has them.  No locks: each thread has its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_memo {

struct Key {
  const void *view;
  std::uint64_t ztstamp;
  const void *db;
  std::uint32_t serial;
  std::uint64_t epoch;
  std::uint64_t bits;  // request flags, EDNS flags, transport, ...
  std::uint16_t qtype;
  std::uint16_t qclass;
  std::uint16_t udpsize;
  std::uint16_t ednssize;  // the size the response's OPT offers
  std::uint32_t ednsttl;   // and its extended rcode, version and flags
  // Which combination of the orders of the answer's rrsets in random
  // order (a digit of n! for each rrset of n records, the first rrset in
  // section order the lowest), 0 when it has none.
  std::uint8_t variant;
  const unsigned char *name;  // wire form, as asked
  unsigned int namelen;
};

// What a hit needs besides the bytes: the counters the answer counted,
// and in a view with rate limiting what the limiter is asked about it
// (whether it is at all, the kind of answer, and the first label of the
// question the limiter's name starts at).
struct Answer {
  const unsigned char *wire;
  unsigned int length;
  std::int16_t authcounter;
  std::int16_t counter;
  // How many orders the answer comes in (the product of n! over its
  // rrsets of n records in random order; 0 or 1: one), each kept under
  // its own variant.
  std::uint8_t orders;
  // The rest is read (and given by a lookup) only when rrlasked.
  bool rrlasked;
  std::uint8_t rrlfirst;
  std::uint32_t rrlkind;
  // The slip of the same request, when one was kept (sliplength 0: none):
  // its header, then the answer's question and the answer's last
  // sliplength - 12 - question octets (its OPT record, if any).
  unsigned int sliplength;
  const unsigned char *sliphead;
  std::int16_t slipauthcounter;
  std::int16_t slipcounter;
};

// The slip a hit's answer holds, written to out (room for kMaxWire
// octets); its length, 0 when none is kept.
unsigned int slipwire(const Answer &answer, unsigned int namelen, unsigned char *out);

std::uint64_t hash(const Key &key);

// The largest response a slot keeps.
inline constexpr unsigned int kMaxWire = 408;

class Table {
 public:
  // sets: a power of two.
  explicit Table(unsigned int sets = 2048);
  ~Table();
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  // Starts fetching what a lookup of a key hashed as h reads first.
  void prefetch(std::uint64_t h) const;
  // The answer kept for key (hashed as h), or false.  answer->wire stays
  // valid until the next store.
  bool lookup(const Key &key, std::uint64_t h, Answer *answer);
  // Keeps the response (which holds the question at offset 12: key.name
  // must be those bytes); false when it does not fit.
  bool store(const Key &key, std::uint64_t h, const Answer &answer);
  // Keeps with the answer of key the slip rendered for the same request
  // (wire, length) and its counters; false when the answer is gone or the
  // slip is not its header, its question and its tail.
  bool storeslip(const Key &key, std::uint64_t h, const unsigned char *wire, unsigned int length,
                 std::int16_t authcounter, std::int16_t counter);

  unsigned int slots() const { return sets_ * 2; }

  struct Slot;

 private:
  Slot *slots_;
  unsigned int sets_;
};

namespace detail {
extern constinit thread_local Table *this_thread_table;
Table &make_table();
}  // namespace detail

// This thread's table, made on first use.
inline Table &table() {
  Table *t = detail::this_thread_table;
  return t != nullptr ? *t : detail::make_table();
}

// Whether the memo pays on this thread: after a window of questions that
// hardly ever repeat (a large zone asked all over), each of which cost a
// key, a probe and a copy for nothing, the memo is left alone for a
// while, then tried again.
class Gate {
 public:
  static constexpr unsigned int kWindow = 4096;
  static constexpr unsigned int kPause = 65536;
  // Fewer hits than this in a window close it.
  static constexpr unsigned int kMinHits = kWindow / 16;

  // Asked once per question that could use the memo.
  bool open() {
    if (pause_ == 0) return true;
    pause_--;
    return false;
  }
  void asked(bool hit) {
    asks_++;
    if (hit) hits_++;
    if (asks_ < kWindow) return;
    if (hits_ < kMinHits) pause_ = kPause;
    asks_ = hits_ = 0;
  }

 private:
  unsigned int asks_ = 0;
  unsigned int hits_ = 0;
  unsigned int pause_ = 0;
};

namespace detail {
extern constinit thread_local Gate this_thread_gate;
}  // namespace detail

// This thread's gate.
inline Gate &gate() { return detail::this_thread_gate; }

}  // namespace ns_memo
