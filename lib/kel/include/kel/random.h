// Random numbers.
//
// kel_random_get/buf/uniform/jitter come from OpenSSL's CSPRNG (seeded by
// the operating system): they make control-channel nonces, query ids and
// signature jitter.  A failure of the generator is fatal.  kel_random_get
// (and so uniform and jitter) hands out words of the generator's output
// taken a block at a time per thread; a child after fork() starts a block
// of its own.
//
// kel_random_fast32/fastuniform are a per-thread xoshiro128** generator
// seeded from the CSPRNG on first use in each thread: fast, unpredictable
// to an outsider who sees few outputs, but not cryptographic.  Use it for
// shuffles and load spreading only.  (A child after fork() continues the
// parent's sequence for the forking thread.)
#pragma once

#include <cstddef>
#include <cstdint>

void kel_random_get(std::uint32_t *val);
void kel_random_buf(void *buf, std::size_t len);
// Uniform in [0, upper); 0 when upper is 0 or 1.
std::uint32_t kel_random_uniform(std::uint32_t upper);
// `max` lowered by a uniform random amount in [0, jitter); the amount never
// exceeds `max`, so the result does not wrap.  jitter 0 returns max.
std::uint32_t kel_random_jitter(std::uint32_t max, std::uint32_t jitter);

std::uint32_t kel_random_fast32(void);
// Uniform in [0, upper) from the fast generator; 0 when upper is 0 or 1.
std::uint32_t kel_random_fastuniform(std::uint32_t upper);
