// Counter sets: 64-bit counters numbered 0 .. n-1.  Increment and
// decrement are relaxed atomics on per-thread shards (each on cache lines
// of its own), summed when read, so worker threads never contend on one
// line.  Reads are exact once the writers are quiet; `set` is meant for
// counters no one else is changing at that moment.
#pragma once

#include <cstdint>

#include <kel/types.h>

using kel_statscounter_t = int;
using kel_statsdumper_t = void (*)(kel_statscounter_t counter, std::uint64_t value,
                                   void *arg);
enum : unsigned int {
  KEL_STATSDUMP_VERBOSE = 0x00000001,  // report zero counters too
};

kel_result_t kel_stats_create(kel_mem_t *mctx, kel_stats_t **statsp, int ncounters);
void kel_stats_attach(kel_stats_t *stats, kel_stats_t **statsp);
void kel_stats_detach(kel_stats_t **statsp);
int kel_stats_ncounters(kel_stats_t *stats);
void kel_stats_increment(kel_stats_t *stats, kel_statscounter_t counter);
// One more in each of counters[0..n-1] (the same one may come twice): a
// request's several counters in one call.
void kel_stats_incrementset(kel_stats_t *stats, const kel_statscounter_t *counters,
                            unsigned int n);
void kel_stats_decrement(kel_stats_t *stats, kel_statscounter_t counter);
void kel_stats_set(kel_stats_t *stats, std::uint64_t value, kel_statscounter_t counter);
std::uint64_t kel_stats_get(kel_stats_t *stats, kel_statscounter_t counter);
// Keeps a counter hot: its increments go to a small block of the calling
// thread's own, shared with the other sets' hot counters, instead of the
// set's shard; reads add the blocks in, so every read gives the same
// figures.  For the few counters every request moves.  False when the
// counter is not one of the set's first 40 or all the blocks' slots
// (16) are taken; it is counted as before then.  The slots come back
// when the set is freed.
bool kel_stats_keephot(kel_stats_t *stats, kel_statscounter_t counter);
// Calls dump for each counter in order, skipping zeros unless
// KEL_STATSDUMP_VERBOSE is in options.
void kel_stats_dump(kel_stats_t *stats, kel_statsdumper_t dump, void *arg,
                    unsigned int options);
