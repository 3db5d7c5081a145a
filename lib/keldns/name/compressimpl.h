// The compression table's insert, shared with the name renderer.
#pragma once

#include <cstdint>

#include <dns/compress.h>

namespace dns_compress_impl {

// Remembers that a suffix with `hash` starts at `offset` (ignored at or
// beyond 0x4000, or when the table is full).
void add(dns_compress_t *cctx, std::uint32_t hash, unsigned int offset);

}  // namespace dns_compress_impl
