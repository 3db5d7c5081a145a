// DS digests of DNSKEY records.
#include <dns/ds.h>

#include <openssl/evp.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

// Builds the RDATA of DS records from key records. One table maps the digest type to an OpenSSL
// algorithm and serves both the support query and the builder, so the two agree on what can be
// computed. The builder hashes the owner name and the key, then writes the result behind a
// four-octet header in the caller's buffer.
const EVP_MD *digest_of(unsigned int type) {
  switch (type) {
    case dns_dsdigest_sha1: return EVP_sha1();
    case dns_dsdigest_sha256: return EVP_sha256();
    case dns_dsdigest_sha384: return EVP_sha384();
    default: return nullptr;
  }
}

}  // namespace

bool dns_ds_digest_supported(unsigned int digest_type) { return digest_of(digest_type) != nullptr; }

// The buffer must hold 4 octets plus the digest, which is at most 52 octets with SHA-384. rdata is
// then set up from that buffer.
kel_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key,
                               unsigned int digest_type, unsigned char *buffer,
                               dns_rdata_t *rdata) {
  REQUIRE(owner != nullptr && key != nullptr && buffer != nullptr && rdata != nullptr);
  REQUIRE(key->type == dns_rdatatype_dnskey || key->type == dns_rdatatype_key);
  if (digest_type == dns_dsdigest_gost) return DST_R_NOTSUPPORTED;
  const EVP_MD *md = digest_of(digest_type);
  if (md == nullptr) return DST_R_UNSUPPORTEDALG;
  kel_region_t kr;
  dns_rdata_toregion(key, &kr);
  // Flags, protocol and algorithm take the first four octets; without them the read of kr.base[3]
  // below would run past the data.
  if (kr.length < 4) return DNS_R_FORMERR;

  dns_fixedname_t f;
  dns_name_t *lower = dns_fixedname_initname(&f);
  // The digest covers the lower-case owner, so parent and child get the same DS whatever case they
  // use.
  RUNTIME_CHECK(dns_name_downcase(owner, lower, nullptr) == KEL_R_SUCCESS);
  kel_region_t nr;
  dns_name_toregion(lower, &nr);

  unsigned char dig[EVP_MAX_MD_SIZE];
  unsigned int diglen = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // The chain stops at the first failing step, including a failed allocation. Freeing a null
  // context is harmless, so one cleanup line serves each path.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, nr.base, nr.length) == 1 &&
            EVP_DigestUpdate(ctx, kr.base, kr.length) == 1 &&
            EVP_DigestFinal_ex(ctx, dig, &diglen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return DST_R_CRYPTOFAILURE;

  unsigned int alg = kr.base[3];
  std::uint16_t tag = dst_region_computeid(&kr, alg);
  // Header layout is key tag (high octet first), algorithm, digest type. A tag of 0x1234 is stored
  // as 12 34.
  buffer[0] = static_cast<unsigned char>(tag >> 8);
  buffer[1] = static_cast<unsigned char>(tag);
  buffer[2] = static_cast<unsigned char>(alg);
  buffer[3] = static_cast<unsigned char>(digest_type);
  for (unsigned int i = 0; i < diglen; i++) buffer[4 + i] = dig[i];
  kel_region_t r{buffer, 4 + diglen};
  dns_rdata_fromregion(rdata, key->rdclass, dns_rdatatype_ds, &r);
  return KEL_R_SUCCESS;
}
