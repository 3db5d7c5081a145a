// The compression table's insert, shared with the name renderer.
#pragma once

#include <bit>
#include <cstdint>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/name.h>

namespace dns_compress_impl {

// The bucket of a suffix hash, taken from the high bits of its product
// with a large odd constant: names that differ in a few characters only
// (h1000 to h1999 under one domain, the usual zone) differ in few low
// bits of the hash, and by those alone shared a handful of buckets, with
// chains tens of entries long.
inline unsigned int bucket_of(std::uint32_t hash) {
  static_assert(std::has_single_bit(DNS_COMPRESS_BUCKETS));
  return (hash * 0x9e3779b1u) >> (32 - std::countr_zero(DNS_COMPRESS_BUCKETS));
}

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
