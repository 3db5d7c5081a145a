// NSEC3 hashes and records (RFC 5155), and NSEC3PARAM in private form.
#include <dns/nsec3.h>

#include <cctype>
#include <cstring>

#include <kel/assertions.h>
#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/iterated_hash.h>
#include <kel/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include <dst/dst.h>

// Computes NSEC3 owner names, builds and probes NSEC3 rdata, and moves NSEC3PARAM rdata into and
// out of a private record type. The functions share no state; callers supply the buffers the rdata
// is built in. The layout ties them together: dns_nsec3_typepresent walks the same fields that
// dns_nsec3_buildrdatafromtypes writes, and dns_nsec3param_fromprivate strips the zero byte that
// dns_nsec3param_toprivate puts in front, so each pair has to change together. SHA-1 is the one
// hash algorithm accepted here, and a length of 0 stands for an unsupported one.
unsigned int dns_nsec3_hashlength(unsigned int hash) { return hash == DNS_NSEC3_SHA1 ? 20 : 0; }

bool dns_nsec3_supportedhash(unsigned int hash) { return hash == DNS_NSEC3_SHA1; }

kel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char *rethash,
                                std::size_t *hash_length, const dns_name_t *name,
                                const dns_name_t *origin, unsigned int hashalg,
                                unsigned int iterations, const unsigned char *salt,
                                std::size_t saltlength) {
  REQUIRE(result != nullptr && name != nullptr && origin != nullptr);
  REQUIRE(saltlength == 0 || salt != nullptr);
  if (!dns_nsec3_supportedhash(hashalg)) return DNS_R_BADALG;
  // Both limits are tested before any hashing, which bounds the work one call can cause.
  if (iterations > KEL_ITERATED_HASH_MAXITERATIONS) return KEL_R_RANGE;
  if (saltlength > DNS_NSEC3_SALTSIZE) return KEL_R_RANGE;

  dns_fixedname_t fdown;
  // The hash is taken over the lower-case wire form, so names that differ only in case get the
  // same owner name.
  dns_name_t *down = dns_fixedname_initname(&fdown);
  RUNTIME_CHECK(dns_name_downcase(name, down, nullptr) == KEL_R_SUCCESS);
  kel_region_t nr;
  dns_name_toregion(down, &nr);

  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  int len = kel_iterated_hash(hash, hashalg, iterations, salt,
                              static_cast<unsigned int>(saltlength), nr.base, nr.length);
  if (len <= 0) return DNS_R_BADALG;
  // Both outputs are optional and are filled before the owner name is built, so they are set even
  // if the last step fails. rethash needs room for the whole hash, 20 bytes for SHA-1.
  if (rethash != nullptr) std::memcpy(rethash, hash, static_cast<std::size_t>(len));
  if (hash_length != nullptr) *hash_length = static_cast<std::size_t>(len);

  // Base32 carries 5 bits per digit, so a 20-byte hash gives 160 / 5 = 32 digits.
  char text[64];
  kel_buffer_t tb;
  kel_buffer_init(&tb, text, sizeof(text));
  kel_region_t hr{hash, static_cast<unsigned int>(len)};
  RUNTIME_CHECK(kel_base32hex_totext(&hr, 1, "", &tb) == KEL_R_SUCCESS);
  // Owner names of NSEC3 records are shown in lower case.
  for (unsigned int i = 0; i < kel_buffer_usedlength(&tb); i++)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  // A second buffer over the same text, with its bytes marked as used so that the name parser has
  // input to read.
  kel_buffer_t src;
  kel_buffer_init(&src, text, kel_buffer_usedlength(&tb));
  kel_buffer_add(&src, kel_buffer_usedlength(&tb));
  dns_fixedname_init(result);
  // The text has no final dot, so the parser completes it with origin: the result is the hash as
  // one label below the zone name.
  return dns_name_fromtext(dns_fixedname_name(result), &src, origin, 0, nullptr);
}

// Writes the fixed fields, salt, next hash and type bitmap in wire order. There is no length
// argument for buffer, so the caller has to size it for the largest case. The algorithm need only
// fit its byte; support for it is not tested.
kel_result_t dns_nsec3_buildrdatafromtypes(unsigned int hashalg, unsigned int flags,
                                           unsigned int iterations, const unsigned char *salt,
                                           std::size_t salt_length,
                                           const unsigned char *nexthash,
                                           std::size_t hash_length,
                                           const dns_rdatatype_t *types, unsigned int ntypes,
                                           bool zonecut, unsigned char *buffer,
                                           dns_rdata_t *rdata) {
  REQUIRE(buffer != nullptr && rdata != nullptr && nexthash != nullptr);
  REQUIRE(salt_length == 0 || salt != nullptr);
  // Each limit is the width of the wire field: one byte, or two for iterations. Without it the
  // casts below would silently cut the value.
  if (hashalg > 255 || flags > 255 || iterations > 0xffff || salt_length > 255 ||
      hash_length == 0 || hash_length > 255)
    return KEL_R_RANGE;
  unsigned char *p = buffer;
  *p++ = static_cast<unsigned char>(hashalg);
  *p++ = static_cast<unsigned char>(flags);
  *p++ = static_cast<unsigned char>(iterations >> 8);
  *p++ = static_cast<unsigned char>(iterations);
  *p++ = static_cast<unsigned char>(salt_length);
  // salt may be null when its length is 0, and memcpy must not be given a null pointer.
  if (salt_length > 0) std::memcpy(p, salt, salt_length);
  p += salt_length;
  *p++ = static_cast<unsigned char>(hash_length);
  std::memcpy(p, nexthash, hash_length);
  p += hash_length;
  unsigned char raw[DNS_NSEC_RAWMAPSIZE];
  // The types are first set in a flat bitmap, then compressed straight into place behind the hash;
  // the returned byte count moves p to the end of the rdata.
  unsigned int max = dns_nsec_typestobitmap(types, ntypes, zonecut, false, raw);
  p += dns_nsec_compressbitmap(p, raw, max);
  kel_region_t r{buffer, static_cast<unsigned int>(p - buffer)};
  dns_rdata_fromregion(rdata, dns_rdataclass_in, dns_rdatatype_nsec3, &r);
  return KEL_R_SUCCESS;
}

bool dns_nsec3_typepresent(const dns_rdata_t *nsec3, dns_rdatatype_t type) {
  REQUIRE(nsec3 != nullptr && nsec3->type == dns_rdatatype_nsec3);
  kel_region_t r;
  dns_rdata_toregion(nsec3, &r);
  if (r.length < 5) return false;
  // Byte 4 is the salt length, so i lands on the hash length byte and then on the bitmap. With an
  // 8-byte salt and a 20-byte hash, i is 13 and then 13 + 1 + 20 = 34. Each length byte is
  // bounds-checked before it is read.
  unsigned int i = 5 + r.base[4];
  if (i >= r.length) return false;
  i += 1 + r.base[i];
  if (i > r.length) return false;
  return dns_nsec_bitmaphastype(r.base + i, r.length - i, type);
}

void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target,
                              dns_rdatatype_t privatetype, unsigned char *buf,
                              unsigned int buflen) {
  REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
  REQUIRE(src->type == dns_rdatatype_nsec3param);
  REQUIRE(buflen >= src->length + 1);
  // The extra byte also makes the shortest result 6 bytes long, so it cannot be taken for a 5-byte
  // signing-state record.
  buf[0] = 0;
  std::memcpy(buf + 1, src->data, src->length);
  kel_region_t r{buf, src->length + 1};
  dns_rdata_fromregion(target, src->rdclass, privatetype, &r);
}

bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target,
                                unsigned char *buf, unsigned int buflen) {
  REQUIRE(src != nullptr && target != nullptr && buf != nullptr);
  // A signing-state record is 5 bytes; an NSEC3PARAM in private form
  // starts with 0 and holds at least the 5 fixed bytes.
  if (src->length < 6 || src->data[0] != 0) return false;
  unsigned int len = src->length - 1;
  const unsigned char *p = src->data + 1;
  // p[4] is the salt length, and the total must match it exactly: a 6-byte salt needs len 11. On
  // false, neither buf nor target has been written.
  if (len != 5u + p[4] || len > buflen) return false;
  std::memcpy(buf, p, len);
  kel_region_t r{buf, len};
  dns_rdata_fromregion(target, src->rdclass, dns_rdatatype_nsec3param, &r);
  return true;
}

// The key size counts only for algorithms without a case of their own. The bounds are inclusive:
// 2048 bits gives 500, 2049 gives 2500.
unsigned int dns_nsec3_iterationlimit(unsigned int alg, unsigned int bits) {
  switch (alg) {
    case DST_ALG_ECDSA256:
    case DST_ALG_ECCGOST:
      return 500;
    case DST_ALG_ECDSA384:
      return 2500;
    default:
      if (bits <= 1024) return 150;
      if (bits <= 2048) return 500;
      return 2500;
  }
}
