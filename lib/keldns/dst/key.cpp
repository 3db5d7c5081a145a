// Key objects: life cycle, fields, ids, DNS wire form, generation.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/region.h>

#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/secalg.h>

#include "dst_internal.h"

namespace {

// Guards lib_mctx and lib_up, which must change together.
std::mutex lib_lock;
// Reference taken by the first successful init. Keys attach the context their own caller passes,
// so they do not depend on this one.
kel_mem_t *lib_mctx = nullptr;
// A flag, not a count: however many inits succeeded, a single dst_lib_destroy undoes them.
bool lib_up = false;

}  // namespace

kel_result_t dst_lib_init(kel_mem_t *mctx, kel_entropy_t *ectx, unsigned int eflags) {
  return dst_lib_init2(mctx, ectx, nullptr, eflags);
}

// The engine is loaded before the library is marked up, so a failed engine init returns with
// lib_mctx and lib_up as they were. A later call may still load another engine, but the memory
// context of the first call stays in use.
kel_result_t dst_lib_init2(kel_mem_t *mctx, kel_entropy_t *ectx, const char *engine,
                           unsigned int eflags) {
  (void)ectx;
  (void)eflags;
  REQUIRE(mctx != nullptr);
  dst_result_register();
  if (engine != nullptr && *engine != '\0') {
    kel_result_t result = dst__engine_init(engine);
    if (result != KEL_R_SUCCESS) return result;
  }
  std::lock_guard<std::mutex> g(lib_lock);
  if (!lib_up) {
    kel_mem_attach(mctx, &lib_mctx);
    lib_up = true;
  }
  return KEL_R_SUCCESS;
}

// Engines are let go even when no init succeeded. The engine table's lock is taken here inside
// lib_lock; dst_lib_init2 takes the two one after the other, so their order cannot deadlock.
void dst_lib_destroy() {
  std::lock_guard<std::mutex> g(lib_lock);
  if (lib_up) {
    kel_mem_detach(&lib_mctx);
    lib_up = false;
  }
  dst__engine_shutdown();
}

bool dst_algorithm_supported(unsigned int alg) {
  return dst__family(alg) != dst_family::none;
}

// --- key ids ------------------------------------------------------------------

std::uint16_t dst_region_computeid(const kel_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr);
  const unsigned char *p = source->base;
  unsigned int size = source->length;
  // Four bytes are the fixed flags, protocol and algorithm fields; anything shorter gets tag 0,
  // which a complete key may also have.
  if (size < 4) return 0;
  if (alg == DST_ALG_RSAMD5) {
    // RFC 4034 B.1: the most significant 16 of the least significant 24
    // bits of the modulus, which ends the rdata.
    return static_cast<std::uint16_t>((p[size - 3] << 8) | p[size - 2]);
  }
  // Sums the rdata as big-endian 16-bit words: bytes at even offsets count as the high half. 01 00
  // 03 08 gives 0x0100 + 0x0308 = 0x0408, tag 1032. A last odd byte is a high half too, as if a
  // zero followed it.
  std::uint32_t ac = 0;
  for (unsigned int i = 0; i < size; i++) ac += (i & 1) ? p[i] : static_cast<std::uint32_t>(p[i]) << 8;
  // Folds the carries back in once: FF FF 00 02 sums to 0x10001, becomes 0x10002 here, and the tag
  // is 2.
  ac += (ac >> 16) & 0xffff;
  return static_cast<std::uint16_t>(ac & 0xffff);
}

// Works on a copy, so the caller's rdata keeps its flags. For DST_ALG_RSAMD5 the result equals the
// plain id, since that tag is read from the end of the data and not from the flags.
std::uint16_t dst_region_computerid(const kel_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr);
  if (source->length < 4) return 0;
  dst_bytes copy(source->base, source->base + source->length);
  // The flags are the first two bytes, high byte first, so the low byte holding the revoke bit is
  // at offset 1.
  copy[1] |= DNS_KEYFLAG_REVOKE;
  kel_region_t r{copy.data(), static_cast<unsigned int>(copy.size())};
  return dst_region_computeid(&r, alg);
}

namespace {

// The DNSKEY/KEY rdata of key (flags, protocol, algorithm, data).
dst_bytes rdataof(const dst_key_t *key, std::uint32_t flags) {
  // Takes flags as an argument rather than from the key, so dst__key_computeid can ask for the
  // revoked form without changing the key. Flags 257, protocol 3 and algorithm 8 begin the result
  // with 01 01 03 08.
  dst_bytes out;
  out.push_back(static_cast<unsigned char>(flags >> 8));
  out.push_back(static_cast<unsigned char>(flags));
  out.push_back(static_cast<unsigned char>(key->proto));
  out.push_back(static_cast<unsigned char>(key->alg));
  // The upper 16 flag bits follow the algorithm byte, in the place and byte order in which
  // dst_key_fromdns reads them.
  if ((flags & DNS_KEYFLAG_EXTENDED) != 0) {
    out.push_back(static_cast<unsigned char>(flags >> 24));
    out.push_back(static_cast<unsigned char>(flags >> 16));
  }
  // For HMAC the result holds the secret itself, so a caller has to wipe it after use.
  if (dst__family(key->alg) == dst_family::hmac)
    out.insert(out.end(), key->secret.begin(), key->secret.end());
  else
    out.insert(out.end(), key->pubdata.begin(), key->pubdata.end());
  return out;
}

}  // namespace

// Must run after the material, flags, protocol or algorithm change, as both tags are taken over
// all of them. The functions here that build a key call it last, just before handing the key out.
void dst__key_computeid(dst_key_t *key) {
  dst_bytes rd = rdataof(key, key->flags);
  kel_region_t r{rd.data(), static_cast<unsigned int>(rd.size())};
  key->id = dst_region_computeid(&r, key->alg);
  // rid: the tag the key has once revoked (its own tag when it is).
  dst_bytes rr = rdataof(key, key->flags | DNS_KEYFLAG_REVOKE);
  kel_region_t r2{rr.data(), static_cast<unsigned int>(rr.size())};
  key->rid = dst_region_computeid(&r2, key->alg);
  // For HMAC both buffers are copies of the secret and must not stay in freed memory.
  if (dst__family(key->alg) == dst_family::hmac) dst__wipe(rd), dst__wipe(rr);
}

// --- life cycle -----------------------------------------------------------------

dst_key_t *dst__key_new(const dns_name_t *name, unsigned int alg, unsigned int flags,
                        unsigned int proto, dns_rdataclass_t rdclass, kel_mem_t *mctx) {
  // The object starts with one reference, which belongs to the caller, and holds its own reference
  // to mctx until dst__key_destroy.
  dst_key_t *key = new dst_key_t;
  kel_mem_attach(mctx, &key->mctx);
  dns_name_init(&key->name, nullptr);
  RUNTIME_CHECK(dns_name_dupwithoffsets(name, mctx, &key->name) == KEL_R_SUCCESS);
  key->alg = alg;
  key->flags = flags;
  key->proto = proto;
  key->rdclass = rdclass;
  return key;
}

// Destroys without looking at the reference count. Call it directly only on a key that was never
// handed out, as the failure paths below do; a shared key goes through dst_key_free. The key
// material and the table may still be null here.
void dst__key_destroy(dst_key_t *key) {
  key->magic = 0;
  dns_name_free(&key->name, key->mctx);
  EVP_PKEY_free(key->pkey);
  dst__ectable_free(key->ectable.load());
  dst__wipe(key->secret);
  // The pointer is copied out because delete takes the field with it, and the context is detached
  // last since the name was allocated from it.
  kel_mem_t *mctx = key->mctx;
  delete key;
  kel_mem_detach(&mctx);
}

void dst_key_attach(dst_key_t *source, dst_key_t **target) {
  REQUIRE(dst_key_valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  // Relaxed order is enough: the caller already holds a reference, so the key cannot go away
  // during the call.
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dst_key_free(dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && dst_key_valid(*keyp));
  dst_key_t *key = *keyp;
  *keyp = nullptr;
  // The decrement releases this thread's writes and acquires those of the others, so whoever drops
  // the last reference destroys a key on which all other use has finished.
  if (key->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) dst__key_destroy(key);
}

// --- DNS forms --------------------------------------------------------------------

kel_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                unsigned int protocol, dns_rdataclass_t rdclass,
                                kel_buffer_t *source, kel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(name != nullptr && source != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  kel_region_t r;
  // Everything left in the buffer is taken as key data, so the caller must bound the buffer to one
  // key.
  kel_buffer_remainingregion(source, &r);
  dst_key_t *key = dst__key_new(name, alg, flags, protocol, rdclass, mctx);
  // A KEY with the no-key type has no material.
  bool nokey = (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY;
  // A no-key record that does carry data is still parsed, and is refused if the data is bad.
  if (!(nokey && r.length == 0)) {
    kel_result_t result = dst__pub_fromdns(key, r.base, r.length);
    if (result != KEL_R_SUCCESS) {
      dst__key_destroy(key);
      return result;
    }
  }
  // Consumed only on success; after a failure the source still stands at the start of the key
  // data.
  kel_buffer_forward(source, r.length);
  dst__key_computeid(key);
  *keyp = key;
  return KEL_R_SUCCESS;
}

kel_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                             kel_buffer_t *source, kel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(name != nullptr && source != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  // Covers the fixed fields read next. A later failure leaves the source past the fields already
  // read, unlike dst_key_frombuffer, which does not move it on error.
  if (kel_buffer_remaininglength(source) < 4) return DST_R_INVALIDPUBLICKEY;
  unsigned int flags = kel_buffer_getuint16(source);
  unsigned int proto = kel_buffer_getuint8(source);
  unsigned int alg = kel_buffer_getuint8(source);
  if ((flags & DNS_KEYFLAG_EXTENDED) != 0) {
    if (kel_buffer_remaininglength(source) < 2) return DST_R_INVALIDPUBLICKEY;
    // The extension supplies bits 16 to 31; rdataof writes them back the same way.
    flags |= static_cast<unsigned int>(kel_buffer_getuint16(source)) << 16;
  }
  return dst_key_frombuffer(name, alg, flags, proto, rdclass, source, mctx, keyp);
}

kel_result_t dst_key_todns(const dst_key_t *key, kel_buffer_t *target) {
  REQUIRE(dst_key_valid(key) && target != nullptr);
  dst_bytes rd = rdataof(key, key->flags);
  // The whole length is checked first, so a target that is too small receives nothing rather than
  // a partial record.
  if (kel_buffer_availablelength(target) < rd.size()) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, rd.data(), static_cast<unsigned int>(rd.size()));
  if (dst__family(key->alg) == dst_family::hmac) dst__wipe(rd);
  return KEL_R_SUCCESS;
}

// Writes the bare material without flags, protocol or algorithm, the form dst_key_frombuffer
// reads. A key without material succeeds and writes nothing.
kel_result_t dst_key_tobuffer(const dst_key_t *key, kel_buffer_t *target) {
  REQUIRE(dst_key_valid(key) && target != nullptr);
  const dst_bytes &b = dst__family(key->alg) == dst_family::hmac ? key->secret : key->pubdata;
  if (kel_buffer_availablelength(target) < b.size()) return KEL_R_NOSPACE;
  if (!b.empty()) kel_buffer_putmem(target, b.data(), static_cast<unsigned int>(b.size()));
  return KEL_R_SUCCESS;
}

kel_result_t dst_key_fromlabel(const dns_name_t *name, int alg, unsigned int flags,
                               unsigned int protocol, dns_rdataclass_t rdclass,
                               const char *engine, const char *label, const char *pin,
                               kel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(name != nullptr && label != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  // Checked while alg is still signed: a negative value would turn into a huge one in the cast
  // below.
  if (alg < 0 || alg >= static_cast<int>(DST_MAX_ALGS)) return DST_R_UNSUPPORTEDALG;
  dst_key_t *key =
      dst__key_new(name, static_cast<unsigned int>(alg), flags, protocol, rdclass, mctx);
  kel_result_t result = dst__engine_loadkey(key, engine, label, pin);
  if (result != KEL_R_SUCCESS) {
    dst__key_destroy(key);
    return result;
  }
  // Has to follow the load, which fills in the pubdata that the tags are computed from.
  dst__key_computeid(key);
  *keyp = key;
  return KEL_R_SUCCESS;
}

kel_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                              unsigned int param, unsigned int flags, unsigned int protocol,
                              dns_rdataclass_t rdclass, kel_mem_t *mctx, dst_key_t **keyp) {
  return dst_key_generate2(name, alg, bits, param, flags, protocol, rdclass, mctx, keyp,
                           nullptr);
}

kel_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                               unsigned int param, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, kel_mem_t *mctx, dst_key_t **keyp,
                               dst_progress_t callback) {
  REQUIRE(name != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  // Tested ahead of the general check so that this algorithm gets its own result code.
  if (alg == DST_ALG_ECCGOST) return DST_R_NOTSUPPORTED;
  if (!dst_algorithm_supported(alg)) return DST_R_UNSUPPORTEDALG;
  dst_key_t *key = dst__key_new(name, alg, flags, protocol, rdclass, mctx);
  // A null KEY (no-key type, size 0) has no material.
  bool nullkey = (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY && bits == 0;
  // Both conditions count: a no-key type with a nonzero size still goes through dst__generate.
  if (!nullkey) {
    kel_result_t result = dst__generate(key, bits, param, callback);
    if (result != KEL_R_SUCCESS) {
      dst__key_destroy(key);
      return result;
    }
  }
  dst__key_computeid(key);
  *keyp = key;
  return KEL_R_SUCCESS;
}

// --- fields -------------------------------------------------------------------------

bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(dst_key_valid(key1) && dst_key_valid(key2));
  if (key1 == key2) return true;
  // A cheap rejection before the material is compared. The id covers the flags, so keys with equal
  // material but different flags usually differ here, except for DST_ALG_RSAMD5.
  if (key1->alg != key2->alg || key1->id != key2->id) return false;
  return dst__pkey_equal(key1, key2, true);
}

// Compares public halves only. Ids are left out because revoking a key changes its id: with
// ignore_revoke, flags 257 and 385 (257 plus the revoke bit 128) count as equal.
bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool ignore_revoke) {
  REQUIRE(dst_key_valid(key1) && dst_key_valid(key2));
  if (key1 == key2) return true;
  if (key1->alg != key2->alg || key1->proto != key2->proto) return false;
  std::uint32_t f1 = key1->flags, f2 = key2->flags;
  if (ignore_revoke) {
    f1 &= ~std::uint32_t(DNS_KEYFLAG_REVOKE);
    f2 &= ~std::uint32_t(DNS_KEYFLAG_REVOKE);
  }
  if (f1 != f2) return false;
  return dst__pkey_equal(key1, key2, false);
}

// Only Diffie-Hellman keys have parameters to compare here; two keys of any other single algorithm
// count as matching.
bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(dst_key_valid(key1) && dst_key_valid(key2));
  if (key1->alg != key2->alg) return false;
  if (dst__family(key1->alg) != dst_family::dh) return true;
  if (key1->pkey == nullptr || key2->pkey == nullptr) return false;
  return EVP_PKEY_parameters_eq(key1->pkey, key2->pkey) == 1;
}

const dns_name_t *dst_key_name(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return &key->name;
}
unsigned int dst_key_size(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->size;
}
unsigned int dst_key_proto(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->proto;
}
unsigned int dst_key_alg(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->alg;
}
std::uint32_t dst_key_flags(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->flags;
}
std::uint16_t dst_key_id(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->id;
}
std::uint16_t dst_key_rid(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->rid;
}
dns_rdataclass_t dst_key_class(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->rdclass;
}
bool dst_key_isprivate(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->priv;
}

// True when the flags allow authentication and name a zone owner, the protocol is DNSSEC or all,
// and the algorithm is a signing one. HMAC and DH keys fall through to the default and are
// refused.
bool dst_key_iszonekey(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  if ((key->flags & DNS_KEYTYPE_NOAUTH) != 0) return false;
  if ((key->flags & DNS_KEYFLAG_OWNERMASK) != DNS_KEYOWNER_ZONE) return false;
  if (key->proto != dns_secproto_dnssec && key->proto != dns_secproto_all) return false;
  switch (dst__family(key->alg)) {
    case dst_family::rsa:
    case dst_family::dsa:
    case dst_family::ecdsa:
      return true;
    default:
      // Recognised by number, although dst_key_generate2 and dst__engine_loadkey refuse to make or
      // load such a key.
      return key->alg == DST_ALG_ECCGOST;
  }
}

// Judged by flags and protocol alone; whether the key holds material is not looked at.
bool dst_key_isnullkey(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  if ((key->flags & DNS_KEYFLAG_TYPEMASK) != DNS_KEYTYPE_NOKEY) return false;
  if ((key->flags & DNS_KEYFLAG_OWNERMASK) != DNS_KEYOWNER_ZONE) return false;
  return key->proto == dns_secproto_dnssec || key->proto == dns_secproto_all;
}

void dst_key_setexternal(dst_key_t *key, bool value) {
  REQUIRE(dst_key_valid(key));
  key->external = value;
}
bool dst_key_isexternal(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->external;
}

// The flags are part of the tagged rdata, so id and rid are recomputed; an id read before this
// call may no longer match.
void dst_key_setflags(dst_key_t *key, std::uint32_t flags) {
  REQUIRE(dst_key_valid(key));
  key->flags = flags;
  dst__key_computeid(key);
}

void dst_key_format(const dst_key_t *key, char *cp, unsigned int size) {
  REQUIRE(dst_key_valid(key) && cp != nullptr && size > 0);
  char namestr[DNS_NAME_FORMATSIZE];
  char algstr[32];
  dns_name_format(&key->name, namestr, sizeof(namestr));
  switch (dst__family(key->alg)) {
    case dst_family::hmac:
      std::snprintf(algstr, sizeof(algstr), "HMAC-%s", dst__hmacname(key->alg));
      break;
    default:
      dns_secalg_format(static_cast<dns_secalg_t>(key->alg), algstr, sizeof(algstr));
      break;
  }
  // Gives name/algorithm/id with the id in plain decimal. snprintf cuts the text to size and still
  // terminates it, which is why size must not be 0.
  std::snprintf(cp, size, "%s/%s/%d", namestr, algstr, key->id);
}

kel_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(dst_key_valid(key) && n != nullptr);
  switch (dst__family(key->alg)) {
    // An RSA signature is as long as the modulus, rounded up to whole bytes: 2048 bits give 256,
    // 1025 bits give 129.
    case dst_family::rsa:
      *n = (key->size + 7) / 8;
      return KEL_R_SUCCESS;
    case dst_family::dsa:
      *n = DNS_SIG_DSASIGSIZE;
      return KEL_R_SUCCESS;
    case dst_family::ecdsa:
      *n = key->alg == DST_ALG_ECDSA256 ? DNS_SIG_ECDSA256SIZE : DNS_SIG_ECDSA384SIZE;
      return KEL_R_SUCCESS;
    // Depends on the algorithm alone; a digest length set through dst_key_setbits does not change
    // it.
    case dst_family::hmac:
      *n = dst__hmacsize(key->alg);
      return KEL_R_SUCCESS;
    default:
      return DST_R_UNSUPPORTEDALG;
  }
}

// A Diffie-Hellman secret is at most as long as the key, so 1024 bits give 128 bytes.
kel_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(dst_key_valid(key) && n != nullptr);
  if (dst__family(key->alg) != dst_family::dh) return DST_R_UNSUPPORTEDALG;
  *n = (key->size + 7) / 8;
  return KEL_R_SUCCESS;
}

void dst_key_setbits(dst_key_t *key, std::uint16_t bits) {
  REQUIRE(dst_key_valid(key));
  key->bits = bits;
}
std::uint16_t dst_key_getbits(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->bits;
}
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl) {
  REQUIRE(dst_key_valid(key));
  key->ttl = ttl;
}
dns_ttl_t dst_key_getttl(const dst_key_t *key) {
  REQUIRE(dst_key_valid(key));
  return key->ttl;
}

kel_result_t dst_key_gettime(const dst_key_t *key, int type, kel_stdtime_t *timep) {
  REQUIRE(dst_key_valid(key) && timep != nullptr);
  // DST_MAX_TIMES itself is a valid index, as both arrays have one element more.
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  // A separate flag marks a time as set, so 0 can be stored as a real time; *timep is untouched
  // when it is not.
  if (!key->timeset[type]) return KEL_R_NOTFOUND;
  *timep = key->times[type];
  return KEL_R_SUCCESS;
}
void dst_key_settime(dst_key_t *key, int type, kel_stdtime_t when) {
  REQUIRE(dst_key_valid(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->times[type] = when;
  key->timeset[type] = true;
}
// The old value stays in times, but dst_key_gettime no longer returns it.
void dst_key_unsettime(dst_key_t *key, int type) {
  REQUIRE(dst_key_valid(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->timeset[type] = false;
}

// A new key reports the library's default version until dst_key_setprivateformat changes it.
kel_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp) {
  REQUIRE(dst_key_valid(key) && majorp != nullptr && minorp != nullptr);
  *majorp = key->fmt_major;
  *minorp = key->fmt_minor;
  return KEL_R_SUCCESS;
}
void dst_key_setprivateformat(dst_key_t *key, int major, int minor) {
  REQUIRE(dst_key_valid(key));
  key->fmt_major = major;
  key->fmt_minor = minor;
}

kel_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                   kel_buffer_t *secret) {
  REQUIRE(dst_key_valid(pub) && dst_key_valid(priv) && secret != nullptr);
  if (dst__family(pub->alg) != dst_family::dh || dst__family(priv->alg) != dst_family::dh)
    return DST_R_KEYCANNOTCOMPUTESECRET;
  // The first key only supplies the peer's public value; the second must hold the private half.
  if (!priv->priv || priv->pkey == nullptr || pub->pkey == nullptr)
    return DST_R_NOTPRIVATEKEY;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, priv->pkey, nullptr);
  if (ctx == nullptr) return DST_R_COMPUTESECRETFAILURE;
  kel_result_t result = DST_R_COMPUTESECRETFAILURE;
  std::size_t len = 0;
  // The derive call with a null buffer only asks for the largest length needed, so space is
  // checked before any byte is written. A peer that OpenSSL does not accept for this key ends as
  // DST_R_COMPUTESECRETFAILURE.
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub->pkey) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
    if (kel_buffer_availablelength(secret) < len) {
      result = KEL_R_NOSPACE;
    } else if (EVP_PKEY_derive(ctx, kel_buffer_used(secret), &len) == 1) {
      // The secret was written straight into the buffer's free space, and only now is it counted
      // as used. The second derive call sets len to the bytes actually produced, which can be
      // fewer than first announced.
      kel_buffer_add(secret, static_cast<unsigned int>(len));
      result = KEL_R_SUCCESS;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}
