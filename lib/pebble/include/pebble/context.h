// Lightweight resolver context: the allocator the library uses and what
// was read from the resolver file.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/result.h>

#include <pebble/conf.h>

inline constexpr unsigned int PEBBLE_CONTEXT_SERVERMODE = 0x1;
inline constexpr unsigned int PEBBLE_CONTEXT_USEIPV4 = 0x2;
inline constexpr unsigned int PEBBLE_CONTEXT_USEIPV6 = 0x4;

using pebble_malloc_t = void *(*)(void *arg, std::size_t length);
using pebble_free_t = void (*)(void *arg, void *mem, std::size_t length);

struct pebble_context {
  unsigned int flags;
  void *arg;
  pebble_malloc_t malloc;
  pebble_free_t free;
  pebble_conf_t confdata;
};
using pebble_context_t = pebble_context;

// alloc/free may both be NULL (the C heap is used then); one alone is an
// error (KEL_R_FAILURE).  *ctxp must be NULL.
kel_result_t pebble_context_create(pebble_context_t **ctxp, void *arg, pebble_malloc_t alloc,
                                   pebble_free_t free, unsigned int flags);
// Frees the parsed contents and the context; clears *ctxp.
void pebble_context_destroy(pebble_context_t **ctxp);
// Returns memory the library handed out (the packet codec's buffers).
void pebble_context_freemem(pebble_context_t *ctx, void *mem, std::size_t length);
// Memory from the context's allocator (NULL when it fails).
void *pebble_context_allocmem(pebble_context_t *ctx, std::size_t length);
