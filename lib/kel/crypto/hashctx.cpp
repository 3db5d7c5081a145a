// Hash contexts with keys of their own (the process-wide form is in
// hash.cpp, kept apart so that it needs no memory context).
#include <kel/hash.h>

#include <atomic>
#include <new>

#include <openssl/crypto.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "siphash_p.h"

inline constexpr std::uint32_t HASH_MAGIC = KEL_MAGIC('H', 'a', 's', 'h');

// Reference counted; key is written once in create and wiped at the last detach, so hashing reads
// it without a lock.
struct kel_hash {
  std::uint32_t magic;
  kel_mem_t *mctx;
  std::atomic<unsigned int> references;
  unsigned int limit;
  kel::crypto::sipkey key;
};

#define VALID_HASH(h) KEL_MAGIC_VALID(h, HASH_MAGIC)

kel_result_t kel_hash_create(kel_mem_t *mctx, kel_entropy_t *ent, unsigned int limit,
                             kel_hash_t **hctxp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(hctxp != nullptr && *hctxp == nullptr);
  (void)ent;  // keys come from the OS generator
  // Checked before anything is allocated, so a bad limit leaves *hctxp null.
  if (limit == 0 || limit > 65535) return KEL_R_RANGE;
  void *mem = kel_mem_get(mctx, sizeof(kel_hash));
  auto *h = new (mem) kel_hash;
  h->magic = HASH_MAGIC;
  h->mctx = nullptr;
  kel_mem_attach(mctx, &h->mctx);
  h->references.store(1);
  h->limit = limit;
  // Drawn per context, so equal data generally hashes differently in two contexts.
  h->key = kel::crypto::sipkey_random();
  *hctxp = h;
  return KEL_R_SUCCESS;
}

void kel_hash_attach(kel_hash_t *hctx, kel_hash_t **hctxp) {
  REQUIRE(VALID_HASH(hctx));
  REQUIRE(hctxp != nullptr && *hctxp == nullptr);
  hctx->references.fetch_add(1, std::memory_order_relaxed);
  *hctxp = hctx;
}

void kel_hash_detach(kel_hash_t **hctxp) {
  REQUIRE(hctxp != nullptr && VALID_HASH(*hctxp));
  kel_hash_t *h = *hctxp;
  *hctxp = nullptr;
  // Acquire-release order makes other threads' use of the context finish before the last holder
  // tears it down.
  if (h->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  OPENSSL_cleanse(&h->key, sizeof(h->key));
  h->magic = 0;
  // Kept in a local because h is freed by the call that also detaches the context.
  kel_mem_t *mctx = h->mctx;
  h->~kel_hash();
  kel_mem_putanddetach(&mctx, h, sizeof(kel_hash));
}

// Drops one reference only; other holders can go on hashing.
void kel_hash_destroy(kel_hash_t **hctxp) { kel_hash_detach(hctxp); }

// The key already exists from create, so only the handle is checked.
void kel_hash_init(kel_hash_t *hctx) { REQUIRE(VALID_HASH(hctx)); }

// An empty key is allowed, with a null pointer too.
unsigned int kel_hash_calc(kel_hash_t *hctx, const unsigned char *key, unsigned int keylen,
                           bool case_sensitive) {
  REQUIRE(VALID_HASH(hctx));
  REQUIRE(key != nullptr || keylen == 0);
  return kel::crypto::fold32(kel::crypto::siphash24(hctx->key, key, keylen, case_sensitive));
}
