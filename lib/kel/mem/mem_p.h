// Internals shared by the memory context and pool sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <kel/magic.h>
#include <kel/mem.h>

inline constexpr std::uint32_t KEL_MEM_MAGIC = KEL_MAGIC('M', 'e', 'm', 'C');
inline constexpr std::uint32_t KEL_MEMPOOL_MAGIC = KEL_MAGIC('M', 'e', 'm', 'P');

#define KEL_MEM_VALID(m) KEL_MAGIC_VALID(m, KEL_MEM_MAGIC)
#define KEL_MEMPOOL_VALID(m) KEL_MAGIC_VALID(m, KEL_MEMPOOL_MAGIC)

struct kel_mem_record {
  std::size_t size;
  const char *file;
  unsigned int line;
};

struct kel_mem {
  std::uint32_t magic = KEL_MEM_MAGIC;
  unsigned int debugging = 0;  // kel_mem_debugging at creation

  // Hot counters, touched by every get and put, on a line of their own.
  alignas(64) std::atomic<std::size_t> inuse{0};
  std::atomic<std::size_t> maxinuse{0};
  std::atomic<std::size_t> total{0};   // bytes ever handed out
  std::atomic<std::size_t> blocks{0};  // blocks outstanding
  std::atomic<std::size_t> quota{0};   // 0: none
  std::atomic<bool> water_on{false};
  std::atomic<bool> overmem{false};
  std::atomic<std::size_t> hiwater{0};
  std::atomic<std::size_t> lowater{0};

  alignas(64) std::atomic<unsigned int> references{1};

  // Everything below is guarded by `lock`.
  std::mutex lock;
  kel_mem_water_t water = nullptr;
  void *water_arg = nullptr;
  char name[64] = "";
  void *tag = nullptr;
  bool leaked = false;  // last reference gone with blocks outstanding
  kel_mempool *pools = nullptr;
  unsigned int npools = 0;
  std::unordered_map<const void *, kel_mem_record> records;

  // The list of live contexts (guarded by the list's own lock).
  kel_mem *prev = nullptr, *next = nullptr;
};

struct kel_mempool {
  std::uint32_t magic = KEL_MEMPOOL_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::size_t size = 0;
  std::mutex lock;
  void *freelist = nullptr;
  unsigned int freecount = 0;
  unsigned int freemax = 1;
  unsigned int fillcount = 1;
  unsigned int maxalloc = 0;  // 0: no limit
  unsigned int allocated = 0;
  unsigned long long gets = 0;
  char name[16] = "";
  kel_mempool *prev = nullptr, *next = nullptr;  // the context's pools
};

bool kel_mem_recording_(const kel_mem_t *mctx);
// Calls visit for every live context, each under its own lock, with the
// list held (the statistics document's walk, in mem_xml.cpp so that only
// programs that render the document load libxml2).
void kel_mem_walkcontexts_(const std::function<void(kel_mem_t *)> &visit);
