/*
 * Computes SipHash-2-4, with optional case folding, under either a key the caller supplies or one
 * random key shared by the process. The shared key is drawn by whichever function needs it first
 * and then stays fixed. The 32-bit functions fold the 64-bit result. Values made with the shared
 * key differ from run to run, so they must not be stored or sent elsewhere.
 */
#include <kel/hash.h>

#include <cstring>


#include <kel/assertions.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/sipround.h>

#include "siphash_p.h"

namespace kel::crypto {
namespace {

using kel::sip::load64le;
using kel::sip::lower8;

struct state : kel::sip::state {
  using kel::sip::state::state;
  // The two rounds here are the "2" of SipHash-2-4; the four after the last block are the "4".
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(const sipkey &key, const unsigned char *data, std::size_t len,
                        bool case_sensitive) {
  state s(key.k0, key.k1);
  const unsigned char *p = data;
  std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; i++, p += 8) {
    std::uint64_t m = load64le(p);
    s.compress(case_sensitive ? m : lower8(m));
  }
  // For 19 bytes, two blocks are done and the last 3 bytes land in bits 0 to 23, with 19 in the
  // top byte.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < (len & 7); i++) last |= std::uint64_t(p[i]) << (8 * i);
  if (!case_sensitive) last = lower8(last);  // the zero bytes stay zero
  // Added after the folding, which could otherwise take a length such as 65, the code of 'A', for
  // a letter.
  last |= std::uint64_t(len & 0xff) << 56;
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.round();
  return s.digest();
}

sipkey sipkey_random() {
  sipkey k;
  kel_random_buf(&k, sizeof(k));
  return k;
}

}  // namespace kel::crypto

namespace {

// The process-wide key: drawn on first use, then fixed for the process.
const kel::crypto::sipkey &process_key() {
  static const kel::crypto::sipkey key = kel::crypto::sipkey_random();
  return key;
}

}  // namespace

std::uint64_t kel_siphash24(const unsigned char key[16], const void *data,
                            std::size_t length, bool case_sensitive) {
  REQUIRE(key != nullptr && (data != nullptr || length == 0));
  kel::crypto::sipkey k;
  std::memcpy(&k.k0, key, 8);
  std::memcpy(&k.k1, key + 8, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The key bytes are defined as little-endian words, so the result matches across machines.
  k.k0 = __builtin_bswap64(k.k0);
  k.k1 = __builtin_bswap64(k.k1);
#endif
  return kel::crypto::siphash24(k, static_cast<const unsigned char *>(data), length,
                                case_sensitive);
}

kel_result_t kel_hash_create(kel_mem_t *mctx, kel_entropy_t *ent, unsigned int limit) {
  // The key comes from the OS generator whatever entropy object is given.
  (void)mctx;
  (void)ent;
  // The limit is only checked; this form keeps no object to store it in.
  if (limit == 0 || limit > 65535) return KEL_R_RANGE;
  (void)process_key();
  return KEL_R_SUCCESS;
}

void kel_hash_init(void) { (void)process_key(); }

// The key outlives every table that may still hash with it.
void kel_hash_destroy(void) {}

unsigned int kel_hash_calc(const unsigned char *key, unsigned int keylen,
                           bool case_sensitive) {
  REQUIRE(key != nullptr || keylen == 0);
  return kel::crypto::fold32(kel::crypto::siphash24(process_key(), key, keylen, case_sensitive));
}

std::uint32_t kel_hash_function(const void *data, std::size_t length, bool case_sensitive,
                                const std::uint32_t *previous) {
  REQUIRE(data != nullptr || length == 0);
  kel::crypto::sipkey k = process_key();
  // Works on a copy, so the shared key is unchanged. Passing the last result as previous chains
  // pieces together; a previous value of 0 gives the same hash as a null pointer.
  if (previous != nullptr) k.k0 ^= *previous;
  return kel::crypto::fold32(
      kel::crypto::siphash24(k, static_cast<const unsigned char *>(data), length,
                             case_sensitive));
}
