// TSIG keys, algorithm names and key rings.
#include <cstring>
#include <map>
#include <new>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/digest.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/rdataclass.h>
#include <dst/dst.h>
#include <dns/result.h>
#include <dns/tsig.h>

namespace {

// Keeps TSIG keys, which hold the shared secrets for signing DNS messages, and the rings they are
// looked up in. Both are reference-counted: a ring holds a reference for each entry, while a key
// points back to its ring without holding one. key_create builds a key and may file it in a ring,
// and a lookup hands out a fresh reference under the ring's lock. Removal from a live ring erases
// the index node first and then calls entry_free. Generated keys are also limited in number and
// dropped by a lookup that finds them expired.
unsigned char md5_data[] = "\010hmac-md5\007sig-alg\003reg\003int";
// Positions of the length bytes in the name above: 1 + 8 gives 9, 1 + 7 more gives 17, 1 + 3 gives
// 21, and 25 is the root label, supplied by the literal's terminating zero.
unsigned char md5_offsets[] = {0, 9, 17, 21, 25};
const dns_name_t md5_name = DNS_NAME_INITABSOLUTE(md5_data, md5_offsets);

unsigned char sha1_data[] = "\011hmac-sha1";
unsigned char sha1_offsets[] = {0, 10};
const dns_name_t sha1_name = DNS_NAME_INITABSOLUTE(sha1_data, sha1_offsets);

unsigned char sha224_data[] = "\013hmac-sha224";
unsigned char sha224_offsets[] = {0, 12};
const dns_name_t sha224_name = DNS_NAME_INITABSOLUTE(sha224_data, sha224_offsets);

unsigned char sha256_data[] = "\013hmac-sha256";
unsigned char sha256_offsets[] = {0, 12};
const dns_name_t sha256_name = DNS_NAME_INITABSOLUTE(sha256_data, sha256_offsets);

unsigned char sha384_data[] = "\013hmac-sha384";
unsigned char sha384_offsets[] = {0, 12};
const dns_name_t sha384_name = DNS_NAME_INITABSOLUTE(sha384_data, sha384_offsets);

unsigned char sha512_data[] = "\013hmac-sha512";
unsigned char sha512_offsets[] = {0, 12};
const dns_name_t sha512_name = DNS_NAME_INITABSOLUTE(sha512_data, sha512_offsets);

// Not listed in algs, so dns_tsig_algfromname gives 0 for it; key_create and key_free test for it
// separately.
unsigned char gss_data[] = "\010gss-tsig";
unsigned char gss_offsets[] = {0, 9};
const dns_name_t gss_name = DNS_NAME_INITABSOLUTE(gss_data, gss_offsets);

struct AlgInfo {
  const dns_name_t *name;
  unsigned int number;
  unsigned int digest;
};
// No number here may be zero, because zero is the answer for an algorithm that is not found.
// Digest lengths are in bytes.
const AlgInfo algs[] = {
    {&md5_name, DNS_TSIG_HMACMD5, KEL_MD5_DIGESTLENGTH},
    {&sha1_name, DNS_TSIG_HMACSHA1, KEL_SHA1_DIGESTLENGTH},
    {&sha224_name, DNS_TSIG_HMACSHA224, KEL_SHA224_DIGESTLENGTH},
    {&sha256_name, DNS_TSIG_HMACSHA256, KEL_SHA256_DIGESTLENGTH},
    {&sha384_name, DNS_TSIG_HMACSHA384, KEL_SHA384_DIGESTLENGTH},
    {&sha512_name, DNS_TSIG_HMACSHA512, KEL_SHA512_DIGESTLENGTH},
};

// --- the ring's index ---

struct Entry {
  // The entry's own copy of the name it is filed under, which may differ from the key's name. The
  // index node points into it.
  dns_fixedname_t fname;
  dns_tsigkey_t *key;
};
// Orders by the names pointed to, not by address, so a caller's equal name finds the entry.
struct NameLess {
  bool operator()(const dns_name_t *a, const dns_name_t *b) const {
    return dns_name_compare(a, b) < 0;
  }
};
using Index = std::map<const dns_name_t *, Entry *, NameLess>;

Index *index_of(dns_tsig_keyring_t *ring) { return static_cast<Index *>(ring->keys); }

// Needs the write lock, or a ring whose last reference is gone. The entry must already be out of
// the index, whose node points at the name inside it; ring teardown can skip that because no
// lookup follows.
void entry_free(dns_tsig_keyring_t *ring, Entry *e) {
  // The key may outlive the ring in other hands, so the back pointer must go. The test spares a
  // key that belongs to another ring and was merely added here too.
  if (e->key->ring == ring) e->key->ring = nullptr;
  if (e->key->generated && ring->generated > 0) ring->generated--;
  // Comes after the reads of ring and generated, because it may free the key.
  dns_tsigkey_detach(&e->key);
  kel_mem_put(ring->mctx, e, sizeof(Entry));
}

// Under the write lock.
kel_result_t ring_add(dns_tsig_keyring_t *ring, const dns_name_t *name, dns_tsigkey_t *key) {
  Index *idx = index_of(ring);
  auto it = idx->find(name);
  if (it != idx->end()) {
    // A live key keeps its name; one marked deleted makes way for the new key.
    if (!it->second->key->deleted) return KEL_R_EXISTS;
    Entry *old = it->second;
    idx->erase(it);
    entry_free(ring, old);
  }
  auto *e = static_cast<Entry *>(kel_mem_get(ring->mctx, sizeof(Entry)));
  new (&e->fname) dns_fixedname_t;
  dns_fixedname_init(&e->fname);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&e->fname), nullptr) == KEL_R_SUCCESS);
  e->key = nullptr;
  dns_tsigkey_attach(key, &e->key);
  // A key added to several rings points back to the first, which is the one dns_tsigkey_setdeleted
  // searches.
  if (key->ring == nullptr) key->ring = ring;
  if (key->generated) ring->generated++;
  // Indexed by the entry's copy, since the caller's name need not live as long as the node.
  idx->emplace(dns_fixedname_name(&e->fname), e);

  // Too many negotiated keys: the one closest to expiry goes.
  if (key->generated && ring->generated > ring->maxgenerated) {
    // With a maximum of 1000, the 1001st generated key pushes one out. Keys that are not generated
    // and the key just added are passed over; on equal expiry times the first in name order goes.
    Index::iterator victim = idx->end();
    for (auto i = idx->begin(); i != idx->end(); ++i) {
      if (!i->second->key->generated || i->second->key == key) continue;
      if (victim == idx->end() || i->second->key->expire < victim->second->key->expire)
        victim = i;
    }
    if (victim != idx->end()) {
      Entry *v = victim->second;
      idx->erase(victim);
      entry_free(ring, v);
    }
  }
  return KEL_R_SUCCESS;
}

void key_free(dns_tsigkey_t *key) {
  kel_mem_t *mctx = key->mctx;
  dns_name_free(&key->name, mctx);
  // The name was allocated only if it is neither in algs nor the GSS name; those are static
  // objects and must not be freed. The test has to come before the name's contents are released.
  if (key->algorithm != nullptr && dns_tsig_algfromname(key->algorithm) == 0 &&
      key->algorithm != &gss_name) {
    dns_name_free(key->algorithm, mctx);
    kel_mem_put(mctx, key->algorithm, sizeof(dns_name_t));
  }
  if (key->creator != nullptr) {
    dns_name_free(key->creator, mctx);
    kel_mem_put(mctx, key->creator, sizeof(dns_name_t));
  }
  if (key->key != nullptr) dst_key_free(&key->key);
  if (key->secret != nullptr) {
    kel_safe_memwipe(key->secret, key->secretlen);
    // The size must match the allocation in key_create, which takes one byte for an empty secret.
    kel_mem_put(mctx, key->secret, key->secretlen == 0 ? 1 : key->secretlen);
  }
  kel_refcount_destroy(&key->refs);
  key->magic = 0;
  kel_mem_putanddetach(&key->mctx, key, sizeof(dns_tsigkey_t));
}

}  // namespace

const dns_name_t *dns_tsig_hmacmd5_name = &md5_name;
const dns_name_t *dns_tsig_hmacsha1_name = &sha1_name;
const dns_name_t *dns_tsig_hmacsha224_name = &sha224_name;
const dns_name_t *dns_tsig_hmacsha256_name = &sha256_name;
const dns_name_t *dns_tsig_hmacsha384_name = &sha384_name;
const dns_name_t *dns_tsig_hmacsha512_name = &sha512_name;
const dns_name_t *dns_tsig_gssapi_name = &gss_name;

// Returns 0 for unknown names and for the GSS name. The pointer test settles the static names
// without comparing labels.
unsigned int dns_tsig_algfromname(const dns_name_t *algorithm) {
  REQUIRE(algorithm != nullptr);
  for (const AlgInfo &a : algs)
    if (algorithm == a.name || dns_name_equal(algorithm, a.name)) return a.number;
  return 0;
}

const dns_name_t *dns_tsig_algname(unsigned int alg) {
  for (const AlgInfo &a : algs)
    if (a.number == alg) return a.name;
  return nullptr;
}

unsigned int dns_tsig_digestlength(unsigned int alg) {
  for (const AlgInfo &a : algs)
    if (a.number == alg) return a.digest;
  return 0;
}

// --- keys ----------------------------------------------------------------------------

namespace {

// The key is complete before a ring sees it. Bad names, algorithms and times are refused before
// anything is allocated; a name clash in the ring comes later and frees the finished key by
// dropping its one reference.
kel_result_t key_create(const dns_name_t *name, const dns_name_t *algorithm,
                        const unsigned char *secret, int length, dst_key_t *dstkey,
                        bool generated, const dns_name_t *creator, kel_stdtime_t inception,
                        kel_stdtime_t expire, kel_mem_t *mctx, dns_tsig_keyring_t *ring,
                        dns_tsigkey_t **keyp) {
  REQUIRE(name != nullptr && algorithm != nullptr && mctx != nullptr);
  REQUIRE(keyp == nullptr || *keyp == nullptr);
  // Without an output pointer or a ring, nobody would hold the new key.
  REQUIRE(keyp != nullptr || ring != nullptr);
  REQUIRE(length >= 0 && (length == 0 || secret != nullptr));
  REQUIRE(ring == nullptr || DNS_TSIGKEYRING_VALID(ring));
  if (!dns_name_isabsolute(name) || !dns_name_isabsolute(algorithm)) return DNS_R_BADNAME;
  unsigned int alg = dns_tsig_algfromname(algorithm);
  // An algorithm without a number, GSS included, is accepted as long as no secret comes with it.
  if (alg == 0 && length != 0) return DNS_R_BADALG;
  if (inception > expire) return KEL_R_RANGE;

  auto *key = static_cast<dns_tsigkey_t *>(kel_mem_get(mctx, sizeof(dns_tsigkey_t)));
  // Zeroing leaves creator and secret null when they are not filled in, and key_free relies on
  // that to skip them.
  std::memset(static_cast<void *>(key), 0, sizeof(*key));
  key->mctx = nullptr;
  kel_mem_attach(mctx, &key->mctx);
  dns_fixedname_t lower;
  dns_fixedname_init(&lower);
  // Stores the name in one letter case, which the text comparison in
  // dns_tsigkeyring_deletegenerated depends on.
  RUNTIME_CHECK(dns_name_downcase(name, dns_fixedname_name(&lower), nullptr) == KEL_R_SUCCESS);
  dns_name_init(&key->name, nullptr);
  RUNTIME_CHECK(dns_name_dup(dns_fixedname_name(&lower), mctx, &key->name) == KEL_R_SUCCESS);
  if (alg != 0) {
    // Points at the static name instead of copying the caller's, and key_free recognises it as
    // such.
    key->algorithm = const_cast<dns_name_t *>(dns_tsig_algname(alg));
  } else if (dns_name_equal(algorithm, &gss_name)) {
    key->algorithm = const_cast<dns_name_t *>(&gss_name);
  } else {
    key->algorithm = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(key->algorithm, nullptr);
    RUNTIME_CHECK(dns_name_dup(algorithm, mctx, key->algorithm) == KEL_R_SUCCESS);
  }
  if (creator != nullptr) {
    key->creator = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(key->creator, nullptr);
    RUNTIME_CHECK(dns_name_dup(creator, mctx, key->creator) == KEL_R_SUCCESS);
  }
  key->generated = generated;
  key->inception = inception;
  key->expire = expire;
  key->alg = alg;
  if (alg != 0) {
    key->secretlen = unsigned(length);
    key->secret = static_cast<unsigned char *>(kel_mem_get(mctx, length == 0 ? 1 : length));
    if (length != 0) std::memcpy(key->secret, secret, unsigned(length));
  }
  key->digestbits = 0;
  key->key = nullptr;
  if (dstkey != nullptr) {
    dst_key_attach(dstkey, &key->key);
  } else if (alg != 0 && length > 0) {
    // The secret as a DST key too, so callers can set its bits there.
    kel_buffer_t b;
    kel_buffer_init(&b, key->secret, unsigned(length));
    kel_buffer_add(&b, unsigned(length));
    // A failure here does not fail the creation: the raw secret is kept, and
    // dns_tsigkey_digestbits accepts a null DST key.
    if (dst_key_frombuffer(&key->name, alg, DNS_KEYOWNER_ENTITY, dns_secproto_dnssec,
                           dns_rdataclass_in, &b, mctx, &key->key) != KEL_R_SUCCESS)
      key->key = nullptr;
  }
  key->ring = nullptr;
  key->deleted = false;
  kel_refcount_init(&key->refs, 1);
  key->magic = DNS_TSIGKEY_MAGIC;

  if (ring != nullptr) {
    kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
    kel_result_t result = ring_add(ring, &key->name, key);
    kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
    if (result != KEL_R_SUCCESS) {
      dns_tsigkey_detach(&key);
      return result;
    }
  }
  // The first reference goes to the caller if there is a keyp; otherwise it is dropped and the
  // ring's own reference keeps the key.
  if (keyp != nullptr)
    *keyp = key;
  else
    dns_tsigkey_detach(&key);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                const unsigned char *secret, int length, bool generated,
                                const dns_name_t *creator, kel_stdtime_t inception,
                                kel_stdtime_t expire, kel_mem_t *mctx,
                                dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  return key_create(name, algorithm, secret, length, nullptr, generated, creator, inception,
                    expire, mctx, ring, keyp);
}

kel_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, bool generated,
                                       const dns_name_t *creator, kel_stdtime_t inception,
                                       kel_stdtime_t expire, kel_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  REQUIRE(dstkey != nullptr && algorithm != nullptr);
  unsigned int alg = dns_tsig_algfromname(algorithm);
  // The name and the DST key must agree on the algorithm, and names that map to 0 are refused.
  if (alg == 0 || dst_key_alg(dstkey) != alg) return DNS_R_BADALG;
  unsigned char secret[1024];
  kel_buffer_t b;
  kel_buffer_init(&b, secret, sizeof(secret));
  kel_result_t result = dst_key_tobuffer(dstkey, &b);
  if (result != KEL_R_SUCCESS) return result;
  result = key_create(name, algorithm, secret, int(kel_buffer_usedlength(&b)), dstkey, generated,
                      creator, inception, expire, mctx, ring, keyp);
  // key_create has made its own copy by now, so the one on the stack is wiped whether it succeeded
  // or not.
  kel_safe_memwipe(secret, sizeof(secret));
  return result;
}

void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp) {
  REQUIRE(DNS_TSIGKEY_VALID(source) && targetp != nullptr && *targetp == nullptr);
  kel_refcount_increment(&source->refs);
  *targetp = source;
}

void dns_tsigkey_detach(dns_tsigkey_t **keyp) {
  REQUIRE(keyp != nullptr && DNS_TSIGKEY_VALID(*keyp));
  dns_tsigkey_t *key = *keyp;
  *keyp = nullptr;
  if (kel_refcount_decrement(&key->refs) == 0) key_free(key);
}

// The caller needs a reference of its own, because removing the entry drops the ring's. Other
// holders can go on using the key, but lookups in the ring no longer return it.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  dns_tsig_keyring_t *ring = key->ring;
  if (ring == nullptr) {
    key->deleted = true;
    return;
  }
  // dns_tsigkeyring_find reads the deleted mark under the read lock, so the mark and the removal
  // are made together under the write lock.
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
  key->deleted = true;
  Index *idx = index_of(ring);
  // Searched by key pointer, since the entry may be filed under a name other than the key's.
  for (auto it = idx->begin(); it != idx->end(); ++it) {
    if (it->second->key == key) {
      Entry *e = it->second;
      idx->erase(it);
      entry_free(ring, e);
      break;
    }
  }
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
}

// A generated key stands for its creator, which is null if none was given; another key stands for
// its own name.
const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key) {
  if (key == nullptr) return nullptr;
  REQUIRE(DNS_TSIGKEY_VALID(key));
  if (key->generated) return key->creator;
  return &key->name;
}

kel_result_t dns_tsigkey_setdigestbits(dns_tsigkey_t *key, unsigned int bits) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  unsigned int full = dns_tsig_digestlength(key->alg) * 8;
  // Zero and the full length both mean no truncation and are stored as 0.
  if (bits == 0 || bits == full) {
    key->digestbits = 0;
    return KEL_R_SUCCESS;
  }
  // At least half the digest and never under 80 bits: MD5 gives 128 / 2 = 64 and so 80, SHA-1
  // gives 80, SHA-256 gives 128. For an algorithm without a number, full is 0 and a nonzero
  // request is refused.
  unsigned int min = full / 2 > 80 ? full / 2 : 80;
  if (full == 0 || bits < min || bits > full) return KEL_R_RANGE;
  key->digestbits = bits;
  return KEL_R_SUCCESS;
}

unsigned int dns_tsigkey_digestbits(const dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  unsigned int bits = key->digestbits;
  // The key's own setting comes first; the DST key is asked when that is 0.
  if (bits == 0 && key->key != nullptr) bits = dst_key_getbits(key->key);
  unsigned int full = dns_tsig_digestlength(key->alg) * 8;
  // Bits a caller set on the DST key outside the allowed range are ignored.
  unsigned int min = full / 2 > 80 ? full / 2 : 80;
  // For SHA-256, 100 bits fall below 128 and come back as 0, meaning the full digest.
  if (bits >= full || bits < min) return 0;
  return bits;
}

unsigned int dns_tsigkey_maclength(const dns_tsigkey_t *key) {
  unsigned int bits = dns_tsigkey_digestbits(key);
  // Rounds up to whole bytes: 129 bits take (129 + 7) / 8 = 17.
  if (bits != 0) return (bits + 7) / 8;
  return dns_tsig_digestlength(key->alg);
}

// --- rings ------------------------------------------------------------------------------

kel_result_t dns_tsigkeyring_create(kel_mem_t *mctx, dns_tsig_keyring_t **ringp) {
  REQUIRE(mctx != nullptr && ringp != nullptr && *ringp == nullptr);
  auto *ring = static_cast<dns_tsig_keyring_t *>(kel_mem_get(mctx, sizeof(dns_tsig_keyring_t)));
  std::memset(static_cast<void *>(ring), 0, sizeof(*ring));
  kel_result_t result = kel_rwlock_init(&ring->lock, 0, 0);
  if (result != KEL_R_SUCCESS) {
    kel_mem_put(mctx, ring, sizeof(*ring));
    return result;
  }
  ring->mctx = nullptr;
  kel_mem_attach(mctx, &ring->mctx);
  kel_refcount_init(&ring->refs, 1);
  ring->generated = 0;
  ring->maxgenerated = 1000;
  // Comes from the C++ heap, unlike the ring itself, so the last detach must use delete on it.
  ring->keys = new Index();
  ring->magic = DNS_TSIGKEYRING_MAGIC;
  *ringp = ring;
  return KEL_R_SUCCESS;
}

void dns_tsigkeyring_attach(dns_tsig_keyring_t *source, dns_tsig_keyring_t **target) {
  REQUIRE(DNS_TSIGKEYRING_VALID(source) && target != nullptr && *target == nullptr);
  kel_refcount_increment(&source->refs);
  *target = source;
}

void dns_tsigkeyring_detach(dns_tsig_keyring_t **ringp) {
  REQUIRE(ringp != nullptr && DNS_TSIGKEYRING_VALID(*ringp));
  dns_tsig_keyring_t *ring = *ringp;
  *ringp = nullptr;
  if (kel_refcount_decrement(&ring->refs) != 0) return;
  Index *idx = index_of(ring);
  // No lock is taken, as no other reference is left. The nodes' name pointers go stale as entries
  // are freed, but neither this walk nor the delete compares names.
  for (auto &kv : *idx) entry_free(ring, kv.second);
  delete idx;
  kel_rwlock_destroy(&ring->lock);
  kel_refcount_destroy(&ring->refs);
  ring->magic = 0;
  kel_mem_putanddetach(&ring->mctx, ring, sizeof(dns_tsig_keyring_t));
}

kel_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                 dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEYRING_VALID(ring) && name != nullptr && DNS_TSIGKEY_VALID(key));
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
  kel_result_t result = ring_add(ring, name, key);
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
  return result;
}

kel_result_t dns_tsigkeyring_find(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                  const dns_name_t *algorithm, dns_tsigkey_t **keyp) {
  REQUIRE(DNS_TSIGKEYRING_VALID(ring) && name != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  bool expired = false;
  kel_result_t result = KEL_R_NOTFOUND;
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_read);
  Index *idx = index_of(ring);
  auto it = idx->find(name);
  if (it != idx->end()) {
    dns_tsigkey_t *key = it->second->key;
    if (key->deleted) {
      // gone
    } else if (key->generated && key->expire < now) {
      expired = true;
    } else if (algorithm == nullptr || dns_name_equal(algorithm, key->algorithm)) {
      // Attached while the read lock keeps the entry in place; after the unlock a writer could
      // drop the ring's reference and free the key.
      dns_tsigkey_attach(key, keyp);
      result = KEL_R_SUCCESS;
    }
  }
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_read);
  // Removal needs the write lock. Between the two locks another thread may have removed or
  // replaced the entry, so the name is looked up and the expiry tested again; the earlier iterator
  // must not be reused.
  if (expired) {
    kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
    auto jt = idx->find(name);
    if (jt != idx->end() && jt->second->key->generated && jt->second->key->expire < now) {
      Entry *e = jt->second;
      e->key->deleted = true;
      idx->erase(jt);
      entry_free(ring, e);
    }
    kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
  }
  return result;
}

kel_result_t dns_tsigkeyring_delete(dns_tsig_keyring_t *ring, const dns_name_t *name) {
  REQUIRE(DNS_TSIGKEYRING_VALID(ring) && name != nullptr);
  kel_result_t result = KEL_R_NOTFOUND;
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
  Index *idx = index_of(ring);
  auto it = idx->find(name);
  if (it != idx->end()) {
    Entry *e = it->second;
    idx->erase(it);
    // Gives up the ring's reference, so the key lives on for those who still hold one.
    entry_free(ring, e);
    result = KEL_R_SUCCESS;
  }
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
  return result;
}

kel_result_t dns_tsigkeyring_walk(dns_tsig_keyring_t *ring, dns_tsigkeyring_walkfunc_t fn,
                                  void *arg) {
  REQUIRE(DNS_TSIGKEYRING_VALID(ring) && fn != nullptr);
  kel_result_t result = KEL_R_SUCCESS;
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_read);
  for (auto &kv : *index_of(ring)) {
    if (kv.second->key->deleted) continue;
    // Runs under the read lock, so fn must not add, delete or mark keys deleted in this ring,
    // which would need the write lock. A result other than success stops the walk and is returned.
    result = fn(arg, kv.second->key);
    if (result != KEL_R_SUCCESS) break;
  }
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_read);
  return result;
}

// Finding no match is still success, with *count left at 0.
kel_result_t dns_tsigkeyring_deletegenerated(dns_tsig_keyring_t *ring, const char *text,
                                             unsigned int *count) {
  REQUIRE(DNS_TSIGKEYRING_VALID(ring) && text != nullptr && count != nullptr);
  *count = 0;
  kel_rwlock_lock(&ring->lock, kel_rwlocktype_write);
  Index *idx = index_of(ring);
  for (auto it = idx->begin(); it != idx->end();) {
    dns_tsigkey_t *key = it->second->key;
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(&key->name, buf, sizeof(buf));
    // Compared byte for byte with the key's own name, not the name it is filed under, so text must
    // be spelt as dns_name_format writes it.
    if (key->generated && std::strcmp(buf, text) == 0) {
      Entry *e = it->second;
      // erase yields the next position before entry_free releases the name the old node pointed
      // to, which keeps the loop valid.
      it = idx->erase(it);
      entry_free(ring, e);
      (*count)++;
    } else {
      ++it;
    }
  }
  kel_rwlock_unlock(&ring->lock, kel_rwlocktype_write);
  return KEL_R_SUCCESS;
}
