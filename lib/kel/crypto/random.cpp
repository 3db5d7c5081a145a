#include <kel/random.h>

#include <climits>
#include <cstring>

#include <pthread.h>

#include <openssl/rand.h>

#include <kel/assertions.h>
#include <kel/error.h>

void kel_random_buf(void *buf, std::size_t len) {
  REQUIRE(buf != nullptr || len == 0);
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(p, n) != 1) FATAL_ERROR("the random number generator failed");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

namespace {

// Small draws (a query id, a source port) come from the generator's output
// taken a block at a time: each call into the generator costs thousands of
// instructions, about what a whole outgoing query costs otherwise.  The
// block is per thread and every word of it is handed out once.
struct Pool {
  std::uint32_t words[64];
  unsigned int left = 0;
};
thread_local Pool tl_pool;

// A child of fork() must not hand out the words its parent will.  Only
// the forking thread lives on in the child, and its pool is this one.
void forget_pool() {
  explicit_bzero(tl_pool.words, sizeof(tl_pool.words));
  tl_pool.left = 0;
}
const bool pool_fork_handler = [] {
  RUNTIME_CHECK(pthread_atfork(nullptr, nullptr, forget_pool) == 0);
  return true;
}();

}  // namespace

void kel_random_get(std::uint32_t *val) {
  REQUIRE(val != nullptr);
  (void)pool_fork_handler;
  Pool &p = tl_pool;
  if (p.left == 0) {
    kel_random_buf(p.words, sizeof(p.words));
    p.left = sizeof(p.words) / sizeof(p.words[0]);
  }
  p.left--;
  *val = p.words[p.left];
  p.words[p.left] = 0;  // handed out: not kept where a later reader might see it
}

namespace {

// Uniform in [0, upper) by rejection: values below 2^32 mod upper would be
// over-represented.
template <typename Next>
std::uint32_t uniform(std::uint32_t upper, Next next) {
  if (upper < 2) return 0;
  std::uint32_t min = -upper % upper;  // == 2^32 mod upper
  for (;;) {
    std::uint32_t r = next();
    if (r >= min) return r % upper;
  }
}

std::uint32_t csprng32() {
  std::uint32_t r;
  kel_random_get(&r);
  return r;
}

// xoshiro128** (Blackman and Vigna), one state per thread.
struct fast_state {
  std::uint32_t s[4];
  bool seeded = false;
};

inline std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

std::uint32_t fast_next() {
  thread_local fast_state st;
  if (!st.seeded) {
    do kel_random_buf(st.s, sizeof(st.s));
    while ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0);
    st.seeded = true;
  }
  std::uint32_t *s = st.s;
  std::uint32_t result = rotl(s[1] * 5, 7) * 9;
  std::uint32_t t = s[1] << 9;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 11);
  return result;
}

}  // namespace

std::uint32_t kel_random_uniform(std::uint32_t upper) { return uniform(upper, csprng32); }

std::uint32_t kel_random_jitter(std::uint32_t max, std::uint32_t jitter) {
  if (jitter == 0) return max;
  // Never lower by more than max: the result must not wrap.
  std::uint32_t span = jitter;
  if (max < UINT32_MAX && span > max + 1) span = max + 1;
  return max - kel_random_uniform(span);
}

std::uint32_t kel_random_fast32(void) { return fast_next(); }

std::uint32_t kel_random_fastuniform(std::uint32_t upper) { return uniform(upper, fast_next); }
