// Compression and decompression contexts.
#include <dns/compress.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/result.h>

#include "compressimpl.h"

namespace {

// Sets up, rewinds and retires the contexts that record which name suffixes a message already
// holds, plus the smaller contexts that carry decoding settings. Both dns_compress_init and
// dns_compress_restart end up in start(), which zeroes the counters but leaves the hash buckets to
// its caller. Nodes are chained from the buckets newest first, and dns_compress_rollback removes
// them in that order.
void start(dns_compress_t *cctx, int edns, kel_mem_t *mctx) {
  cctx->magic = DNS_CCTX_MAGIC;
  cctx->allowed = DNS_COMPRESS_ALL;
  cctx->edns = edns;
  cctx->sensitive = false;
  cctx->mctx = mctx;
  cctx->count = cctx->nodes = 0;
  cctx->first_at = cctx->first_len = 0;
  cctx->memo_len = 0;
}

}  // namespace

kel_result_t dns_compress_init(dns_compress_t *cctx, int edns, kel_mem_t *mctx) {
  REQUIRE(cctx != nullptr);
  start(cctx, edns, mctx);
  // All-ones octets make each 16-bit bucket read 0xffff, which is kEnd, the mark of an empty
  // chain. The nodes need no clearing, since the counter says how many are in use.
  std::memset(cctx->buckets, 0xff, sizeof(cctx->buckets));
  return KEL_R_SUCCESS;
}

void dns_compress_restart(dns_compress_t *cctx, int edns, kel_mem_t *mctx) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  // Every bucket that is not empty has one of the nodes in use at its
  // head; past a few dozen nodes clearing them all is cheaper.
  if (cctx->nodes > DNS_COMPRESS_BUCKETS / 16) {
    std::memset(cctx->buckets, 0xff, sizeof(cctx->buckets));
  } else {
    for (unsigned int i = 0; i < cctx->nodes; i++)
      cctx->buckets[dns_compress_impl::bucket_of(cctx->node[i].key)] = dns_compress_impl::kEnd;
  }
  // Must come after the buckets are emptied: it zeroes nodes, which the code above needs to find
  // the buckets in use.
  start(cctx, edns, mctx);
}

void dns_compress_invalidate(dns_compress_t *cctx) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  cctx->magic = 0;
  cctx->allowed = DNS_COMPRESS_NONE;
  cctx->count = cctx->nodes = 0;
  cctx->first_at = cctx->first_len = 0;
  cctx->memo_len = 0;
}

void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  cctx->allowed = allowed & DNS_COMPRESS_ALL;
}

unsigned int dns_compress_getmethods(const dns_compress_t *cctx) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  return cctx->allowed;
}

void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  cctx->sensitive = sensitive;
  cctx->memo_len = 0;  // found under the other mode
}

bool dns_compress_getsensitive(const dns_compress_t *cctx) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  return cctx->sensitive;
}

int dns_compress_getedns(const dns_compress_t *cctx) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  return cctx->edns;
}

void dns_compress_rollback(dns_compress_t *cctx, unsigned int offset) {
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  // The remembered range survives only if it ends at or below offset: with first_at 12 and
  // first_len 10 it ends at 22, so rolling back to 22 keeps it and to 21 drops it.
  if (offset < unsigned(cctx->first_at) + cctx->first_len) cctx->first_at = cctx->first_len = 0;
  if (cctx->nodes > 0 && cctx->node[cctx->nodes - 1].offset >= offset) cctx->memo_len = 0;
  // Nodes were added in increasing offset order, each at the head of its
  // bucket, so the newest nodes are always bucket heads.
  while (cctx->nodes > 0 && cctx->node[cctx->nodes - 1].offset >= offset) {
    unsigned int i = cctx->nodes - 1;
    const dns_compress_node &n = cctx->node[i];
    unsigned int b = dns_compress_impl::bucket_of(n.key);
    INSIST(cctx->buckets[b] == i);
    // Taking off the head restores the bucket as it was before this node was added. With nodes at
    // 12, 30 and 45, rolling back to 30 removes 45, then 30, and stops at 12.
    cctx->buckets[b] = n.next;
    cctx->count -= n.target;
    cctx->nodes--;
  }
}

void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type) {
  REQUIRE(dctx != nullptr);
  dctx->magic = DNS_DCTX_MAGIC;
  // Nothing is allowed until dns_decompress_setmethods says so, while a compression context starts
  // with everything allowed.
  dctx->allowed = DNS_COMPRESS_NONE;
  dctx->edns = edns;
  dctx->type = type;
}

void dns_decompress_invalidate(dns_decompress_t *dctx) {
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  dctx->magic = 0;
}

void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed) {
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  dctx->allowed = allowed & DNS_COMPRESS_ALL;
}

unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx) {
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  return dctx->allowed;
}

int dns_decompress_edns(const dns_decompress_t *dctx) {
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  return dctx->edns;
}

dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx) {
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  return dctx->type;
}
