// The compression table's nodes, shared with the name renderer.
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

inline constexpr std::uint16_t kRootNode = 0xffff;
inline constexpr std::uint16_t kEnd = 0xffff;

// Appends a node (the caller checked there is room) at the head of its
// bucket.
inline void add(dns_compress_t *cctx, std::uint32_t key, unsigned int offset,
                unsigned int parent, bool target) {
  unsigned int i = cctx->nodes++;
  unsigned int b = bucket_of(key);
  dns_compress_node &n = cctx->node[i];
  n.key = key;
  n.offset = static_cast<std::uint16_t>(offset);
  n.parent = static_cast<std::uint16_t>(parent);
  n.next = cctx->buckets[b];
  n.target = target ? 1 : 0;
  cctx->buckets[b] = static_cast<std::uint16_t>(i);
  cctx->count += n.target;
}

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
