// The hash behind the limiter's entry keys: SipHash-1-3 under the
// table's own random key, fed whole 64-bit words.  Every answer hashes
// its key, so the words are taken straight from the network and the name
// (no byte buffer is built), and 1-3 costs about half of 2-4 while it
// still keeps a flooder who cannot learn the key from choosing inputs
// that collide: the table's probe runs are bounded anyway, but a chosen
// collision would merge or evict a victim's entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/sipround.h>

struct rrl_hash_key {
  std::uint64_t k0 = 0, k1 = 0;
};

class rrl_hasher {
 public:
  explicit rrl_hasher(const rrl_hash_key &key) : s_(key.k0, key.k1) {}

  void word(std::uint64_t m) {
    s_.v3 ^= m;
    s_.round();
    s_.v0 ^= m;
  }

  // The bytes of a name in ASCII lower case, eight at a time (byte i of
  // a word in its bits 8i..8i+7) and the rest zero-padded.  The caller
  // puts the length in an earlier word, so the words of different inputs
  // never read alike.
  void folded_bytes(const unsigned char *p, std::size_t len) {
    const std::size_t tail = len & 7;
    const unsigned char *end = p + (len - tail);
    for (; p != end; p += 8) word(kel::sip::lower8(kel::sip::load64le(p)));
    if (tail == 0) return;
    std::uint64_t last = 0;
    if (len >= 8) {
      // The last eight bytes of the name, shifted down to its tail.
      last = kel::sip::load64le(p + tail - 8) >> (8 * (8 - tail));
    } else {
      for (std::size_t i = 0; i < tail; i++) last |= std::uint64_t{p[i]} << (8 * i);
    }
    word(kel::sip::lower8(last));
  }

  std::uint64_t finish() {
    s_.v2 ^= 0xff;
    s_.round();
    s_.round();
    s_.round();
    return s_.digest();
  }

 private:
  kel::sip::state s_;
};
