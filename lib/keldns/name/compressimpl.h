// The compression table's insert, shared with the name renderer.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/name.h>

namespace dns_compress_impl {

// Remembers that a suffix with `hash` starts at `offset` (ignored at or
// beyond 0x4000, or when the table is full: then false).
bool add(dns_compress_t *cctx, std::uint32_t hash, unsigned int offset);

// No offset: the name cannot be pointed at as a whole.
inline constexpr unsigned int kNoTarget = ~0u;

// dns_name_towire that also tells where a pointer to the whole name would
// point if the same name were rendered again next (kNoTarget: it must be
// rendered in the ordinary way).
kel_result_t towire(const dns_name_t *name, dns_compress_t *cctx, kel_buffer_t *target,
                    unsigned int *whole);

// The same for an absolute name held only as `length` octets of valid
// uncompressed wire form (as in stored rdata), with its label offsets or
// NULL (then they are found here, and `labels` is ignored).
kel_result_t towire(const unsigned char *ndata, unsigned int length,
                    const unsigned char *offsets, unsigned int labels, dns_compress_t *cctx,
                    kel_buffer_t *target, unsigned int *whole);

}  // namespace dns_compress_impl
