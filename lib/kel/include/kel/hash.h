// Keyed hash for hash tables (names, addresses): SipHash-2-4 with a key
// drawn once per process from the operating system's generator, so that
// outsiders cannot aim many keys at one bucket.
//
// SipHash is written here rather than taken from OpenSSL's EVP_MAC: for a
// 17-byte name it takes about 20 ns, against about 70 ns for a duplicated
// EVP_MAC context (an allocation per call) and about 380 ns for the
// EVP_Q_mac one-shot; and the case-insensitive form lowers the bytes on
// the fly instead of copying them.  It is a table hash, used for no
// security decision beyond bucket spreading; the tests check it against
// the reference vectors and against OpenSSL's SIPHASH.
//
// Case-insensitive hashing lowers ASCII A-Z only (as DNS names compare).
//
// Two forms:
//  - process-wide: kel_hash_create(mctx, ent, limit) / kel_hash_init() /
//    kel_hash_calc(key, len, cs) / kel_hash_destroy().  The key is set on
//    the first use of any process-wide call and never changes afterwards
//    (re-keying would scatter existing tables); create and init only make
//    sure it is set, so they may be called again, and destroy leaves the
//    key in place.  kel_hash_calc works without create (tools' stub).
//  - a context with a key of its own: kel_hash_create(mctx, ent, limit,
//    &hctx), kel_hash_init(hctx), kel_hash_calc(hctx, ...), attach/detach,
//    kel_hash_destroy(&hctx).
//
// `limit` is the longest key callers intend (255 for names); it must be
// 1..65535 (KEL_R_RANGE otherwise).  Longer keys still hash correctly.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

// Process-wide.
kel_result_t kel_hash_create(kel_mem_t *mctx, kel_entropy_t *ent, unsigned int limit);
void kel_hash_init(void);
void kel_hash_destroy(void);
unsigned int kel_hash_calc(const unsigned char *key, unsigned int keylen,
                           bool case_sensitive);
// Hash of data, chained from a previous hash when `previous` is not NULL
// (hash of a sequence = hash of the last part chained from the others).
std::uint32_t kel_hash_function(const void *data, std::size_t length, bool case_sensitive,
                                const std::uint32_t *previous);
// Contexts.  The key comes from `ent` (or the OS generator when NULL).
kel_result_t kel_hash_create(kel_mem_t *mctx, kel_entropy_t *ent, unsigned int limit,
                             kel_hash_t **hctxp);
void kel_hash_attach(kel_hash_t *hctx, kel_hash_t **hctxp);
void kel_hash_detach(kel_hash_t **hctxp);
// Same as detach (the last reference frees the context).
void kel_hash_destroy(kel_hash_t **hctxp);
// Keys are drawn at create; init keeps the key (tables built with it stay
// valid) and exists for callers that initialise after creating.
void kel_hash_init(kel_hash_t *hctx);
unsigned int kel_hash_calc(kel_hash_t *hctx, const unsigned char *key, unsigned int keylen,
                           bool case_sensitive);

// SipHash-2-4 itself, for tests and callers with their own key.
std::uint64_t kel_siphash24(const unsigned char key[16], const void *data,
                            std::size_t length, bool case_sensitive);
