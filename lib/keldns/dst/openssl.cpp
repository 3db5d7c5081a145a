// Per-algorithm key material over OpenSSL 3 EVP: DNSKEY key data
// (RFC 3110 RSA, RFC 2536 DSA, RFC 2539 DH, RFC 6605 ECDSA), private-file
// fields and generation.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "dst_internal.h"

namespace {

// Deleters for the OpenSSL objects used here, so that the many early returns release what they
// hold. Numbers are cleared as they are freed because the same pointer type carries public and
// private values.
struct bn_free {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct bld_free {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct param_free {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct pctx_free {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;

// Reads one number out of a key. Starting with b null makes OpenSSL allocate the result, which the
// returned pointer then owns. Null comes back for no key and for a parameter that the key does not
// have, such as the private value of a public key.
bn_ptr getbn(EVP_PKEY *pkey, const char *name) {
  BIGNUM *b = nullptr;
  if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return nullptr;
  return bn_ptr(b);
}

// The shortest big-endian form, without leading zeros: 65537 gives 01 00 01, and zero gives an
// empty vector.
dst_bytes tobytes(const BIGNUM *b) {
  dst_bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}

// Big-endian with zeros in front up to exactly len bytes, for fields of fixed width. The number
// must fit in len bytes; callers see to that from the key sizes.
dst_bytes tobytespad(const BIGNUM *b, int len) {
  dst_bytes out(static_cast<std::size_t>(len));
  BN_bn2binpad(b, out.data(), len);
  return out;
}

// Reads big-endian bytes as an unsigned number. Leading zeros do not matter, and no bytes give the
// value zero, not null.
bn_ptr frombytes(const unsigned char *p, std::size_t len) {
  return bn_ptr(BN_bin2bn(p, static_cast<int>(len), nullptr));
}
bn_ptr frombytes(const dst_bytes &b) { return frombytes(b.data(), b.size()); }

// Builds an EVP_PKEY of type from BN parameters (and an optional group
// name and octet public key for EC).
struct bnparam {
  const char *name;
  // Borrowed, not owned. A null number makes makepkey leave the parameter out.
  const BIGNUM *bn;
};

// Returns a new key that the caller must free, or null on any failure. The parameter builder keeps
// pointers to the numbers and strings pushed into it, so these must live until
// OSSL_PARAM_BLD_to_param has made its copy; all callers hold them in locals across the call.
EVP_PKEY *makepkey(const char *type, std::initializer_list<bnparam> bns, bool priv,
                   const char *group = nullptr, const dst_bytes *octpub = nullptr) {
  std::unique_ptr<OSSL_PARAM_BLD, bld_free> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The length 0 tells OpenSSL to measure the string itself.
  if (group != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1)
    return nullptr;
  if (octpub != nullptr &&
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octpub->data(),
                                       octpub->size()) != 1)
    return nullptr;
  for (const bnparam &p : bns) {
    // DH and DSA private keys share one call in dst__priv_fromfields, and DH passes a null q
    // through here.
    if (p.bn == nullptr) continue;
    if (OSSL_PARAM_BLD_push_BN(bld.get(), p.name, p.bn) != 1) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, param_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY *pkey = nullptr;
  // priv selects which parts OpenSSL takes from the parameters. With the public selection, a
  // private value would not become part of the key.
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  return pkey;
}

// Any algorithm but ECDSA256 is treated as P-384, so this and eclen may be called only for the
// ECDSA family.
const char *ecgroup(unsigned int alg) {
  return alg == DST_ALG_ECDSA256 ? "P-256" : "P-384";
}
// The bytes in one coordinate, which is also the width of the private scalar. A public key in DNS
// form is twice this: 64 or 96 bytes.
unsigned int eclen(unsigned int alg) { return alg == DST_ALG_ECDSA256 ? 32 : 48; }

// RFC 2539 well-known groups: index 1 the 768-bit, 2 the 1024-bit
// prime, generator 2.
bn_ptr wellknownprime(unsigned int index) {
  // An index other than 1 or 2 leaves this null, and dh_fromdns refuses the key on that.
  BIGNUM *p = nullptr;
  if (index == 1) p = BN_get_rfc2409_prime_768(nullptr);
  if (index == 2) p = BN_get_rfc2409_prime_1024(nullptr);
  return bn_ptr(p);
}

// Tells dh_todns whether the short form can be used. 0 means that the group has no index; both the
// prime and the generator must match, because the short form implies generator 2.
unsigned int wellknownindex(const BIGNUM *p, const BIGNUM *g) {
  if (!BN_is_word(g, 2)) return 0;
  for (unsigned int i = 1; i <= 2; i++) {
    bn_ptr w = wellknownprime(i);
    if (w && BN_cmp(w.get(), p) == 0) return i;
  }
  return 0;
}

// High byte first, as DNS wants it: 260 becomes 01 04. Values above 65535 do not fit.
void put16(dst_bytes &out, std::size_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

// --- RSA ----------------------------------------------------------------------

kel_result_t rsa_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  if (len < 1) return DST_R_INVALIDPUBLICKEY;
  unsigned int elen = d[0], off = 1;
  // A zero first byte announces a length in the next two bytes, needed for exponents of 256 bytes
  // and more.
  if (elen == 0) {
    if (len < 3) return DST_R_INVALIDPUBLICKEY;
    elen = (unsigned(d[1]) << 8) | d[2];
    off = 3;
  }
  // The >= leaves at least one byte for the modulus. It is tested before the bytes are read, and
  // it also refuses a long form whose length is zero.
  if (elen == 0 || off + elen >= len) return DST_R_INVALIDPUBLICKEY;
  bn_ptr e = frombytes(d + off, elen);
  bn_ptr n = frombytes(d + off + elen, len - off - elen);
  if (!e || !n || BN_is_zero(n.get()) || BN_is_zero(e.get())) return DST_R_INVALIDPUBLICKEY;
  // Moduli of up to 4160 bits are accepted, somewhat more than the 4096 that dst__generate will
  // make.
  if (BN_num_bits(n.get()) > 4096 + 64) return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pk = makepkey("RSA", {{OSSL_PKEY_PARAM_RSA_N, n.get()},
                                  {OSSL_PKEY_PARAM_RSA_E, e.get()}}, false);
  if (pk == nullptr) return DST_R_INVALIDPUBLICKEY;
  key->pkey = pk;
  key->size = static_cast<unsigned int>(BN_num_bits(n.get()));
  return KEL_R_SUCCESS;
}

// The reverse of rsa_fromdns: rebuilds pubdata and size from the EVP key, so it serves both new
// keys and those read from private fields.
kel_result_t rsa_todns(dst_key_t *key) {
  bn_ptr n = getbn(key->pkey, OSSL_PKEY_PARAM_RSA_N);
  bn_ptr e = getbn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return DST_R_CRYPTOFAILURE;
  dst_bytes eb = tobytes(e.get()), nb = tobytes(n.get());
  dst_bytes out;
  // A length of up to 255 fits in the single byte; longer ones take the zero marker and two bytes.
  // The usual exponent 65537 comes out as 03 01 00 01.
  if (eb.size() < 256) {
    out.push_back(static_cast<unsigned char>(eb.size()));
  } else {
    out.push_back(0);
    put16(out, eb.size());
  }
  out.insert(out.end(), eb.begin(), eb.end());
  out.insert(out.end(), nb.begin(), nb.end());
  key->pubdata = std::move(out);
  key->size = static_cast<unsigned int>(BN_num_bits(n.get()));
  return KEL_R_SUCCESS;
}

// The tags of the .private file. Each stands at the same position as its OpenSSL parameter in
// rsa_params, and the loops over both run to 8, so the two tables must change together.
const char *const rsa_tags[] = {"Modulus", "PublicExponent", "PrivateExponent", "Prime1",
                                "Prime2", "Exponent1", "Exponent2", "Coefficient"};
const char *const rsa_params[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                  OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// --- DSA ----------------------------------------------------------------------

kel_result_t dsa_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  if (len < 1) return DST_R_INVALIDPUBLICKEY;
  unsigned int t = d[0];
  // Limits p to 128 bytes, or 1024 bits, the largest size that this format has.
  if (t > 8) return DST_R_INVALIDPUBLICKEY;
  unsigned int p_len = 64 + t * 8;
  // The exact length is checked once, so the fixed steps of cp below stay inside the data. For t =
  // 8, p_len is 128 and the whole is 1 + 20 + 384 = 405 bytes.
  if (len != 1 + 20 + 3 * p_len) return DST_R_INVALIDPUBLICKEY;
  const unsigned char *cp = d + 1;
  bn_ptr q = frombytes(cp, 20);
  cp += 20;
  bn_ptr p = frombytes(cp, p_len);
  cp += p_len;
  bn_ptr g = frombytes(cp, p_len);
  cp += p_len;
  bn_ptr y = frombytes(cp, p_len);
  if (!q || !p || !g || !y) return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pk = makepkey("DSA", {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                  {OSSL_PKEY_PARAM_FFC_Q, q.get()},
                                  {OSSL_PKEY_PARAM_FFC_G, g.get()},
                                  {OSSL_PKEY_PARAM_PUB_KEY, y.get()}}, false);
  if (pk == nullptr) return DST_R_INVALIDPUBLICKEY;
  key->pkey = pk;
  key->size = p_len * 8;
  return KEL_R_SUCCESS;
}

kel_result_t dsa_todns(dst_key_t *key) {
  bn_ptr p = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_P);
  bn_ptr q = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_Q);
  bn_ptr g = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_G);
  bn_ptr y = getbn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !q || !g || !y) return DST_R_CRYPTOFAILURE;
  int p_bytes = BN_num_bytes(p.get());
  // The size byte can express only primes of 64 to 128 bytes in steps of 8, and q has a field of
  // 20. A key outside that cannot be written in this form.
  if (p_bytes < 64 || p_bytes > 128 || p_bytes % 8 != 0 || BN_num_bytes(q.get()) > 20)
    return DST_R_INVALIDPUBLICKEY;
  dst_bytes out;
  // A 1024-bit prime has 128 bytes, giving (128 - 64) / 8 = 8.
  out.push_back(static_cast<unsigned char>((p_bytes - 64) / 8));
  // Note the order: q comes before p. Each value is padded to its full field, since g or y may
  // happen to be shorter than p and the reader finds the fields by position alone.
  for (const dst_bytes &b : {tobytespad(q.get(), 20), tobytespad(p.get(), p_bytes),
                             tobytespad(g.get(), p_bytes), tobytespad(y.get(), p_bytes)})
    out.insert(out.end(), b.begin(), b.end());
  key->pubdata = std::move(out);
  key->size = static_cast<unsigned int>(p_bytes) * 8;
  return KEL_R_SUCCESS;
}

// --- DH -----------------------------------------------------------------------

kel_result_t dh_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  unsigned int off = 0;
  // Returns false, without moving off, when fewer than two bytes are left. The value is then not
  // set, so callers test the result first.
  auto get16 = [&](unsigned int *v) {
    if (off + 2 > len) return false;
    *v = (unsigned(d[off]) << 8) | d[off + 1];
    off += 2;
    return true;
  };
  unsigned int plen, glen, ylen;
  bn_ptr p, g, y;
  if (!get16(&plen) || plen == 0 || off + plen > len) return DST_R_INVALIDPUBLICKEY;
  // A prime of one or two bytes is not a prime but the index of a well-known group: 00 01 02
  // selects group 2.
  if (plen == 1 || plen == 2) {
    unsigned int index = plen == 1 ? d[off] : (unsigned(d[off]) << 8) | d[off + 1];
    p = wellknownprime(index);
    if (!p) return DST_R_INVALIDPUBLICKEY;
  } else {
    p = frombytes(d + off, plen);
  }
  off += plen;
  if (!get16(&glen) || off + glen > len) return DST_R_INVALIDPUBLICKEY;
  if (glen == 0) {
    // An empty generator means the one of the well-known group, so it is allowed only when the
    // prime was given as an index.
    if (plen > 2) return DST_R_INVALIDPUBLICKEY;
    g.reset(BN_new());
    BN_set_word(g.get(), 2);
  } else {
    g = frombytes(d + off, glen);
  }
  off += glen;
  // The public value must end exactly at the end of the data; trailing bytes are refused.
  if (!get16(&ylen) || ylen == 0 || off + ylen != len) return DST_R_INVALIDPUBLICKEY;
  y = frombytes(d + off, ylen);
  if (!p || !g || !y) return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pk = makepkey("DH", {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                 {OSSL_PKEY_PARAM_FFC_G, g.get()},
                                 {OSSL_PKEY_PARAM_PUB_KEY, y.get()}}, false);
  if (pk == nullptr) return DST_R_INVALIDPUBLICKEY;
  key->pkey = pk;
  key->size = static_cast<unsigned int>(BN_num_bits(p.get()));
  return KEL_R_SUCCESS;
}

kel_result_t dh_todns(dst_key_t *key) {
  bn_ptr p = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_P);
  bn_ptr g = getbn(key->pkey, OSSL_PKEY_PARAM_FFC_G);
  bn_ptr y = getbn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !g || !y) return DST_R_CRYPTOFAILURE;
  dst_bytes out;
  unsigned int index = wellknownindex(p.get(), g.get());
  // The short form takes five bytes for prime and generator together. For group 2 they are 00 01
  // 02 00 00: a one byte prime field holding the index, then an empty generator.
  if (index != 0) {
    put16(out, 1);
    out.push_back(static_cast<unsigned char>(index));
    put16(out, 0);
  } else {
    dst_bytes pb = tobytes(p.get()), gb = tobytes(g.get());
    put16(out, pb.size());
    out.insert(out.end(), pb.begin(), pb.end());
    put16(out, gb.size());
    out.insert(out.end(), gb.begin(), gb.end());
  }
  dst_bytes yb = tobytes(y.get());
  put16(out, yb.size());
  out.insert(out.end(), yb.begin(), yb.end());
  key->pubdata = std::move(out);
  key->size = static_cast<unsigned int>(BN_num_bits(p.get()));
  return KEL_R_SUCCESS;
}

// --- ECDSA --------------------------------------------------------------------

kel_result_t ec_fromdns(dst_key_t *key, const unsigned char *d, unsigned int len) {
  // The check against eclen also ties the data to the curve, so a P-384 point under a P-256
  // algorithm is refused.
  if (len != 2 * eclen(key->alg)) return DST_R_INVALIDPUBLICKEY;
  // DNS holds only the two coordinates, X then Y. OpenSSL expects a leading 0x04, the mark of an
  // uncompressed point.
  dst_bytes oct(1, 0x04);
  oct.insert(oct.end(), d, d + len);
  EVP_PKEY *pk = makepkey("EC", {}, false, ecgroup(key->alg), &oct);
  if (pk == nullptr) return DST_R_INVALIDPUBLICKEY;
  key->pkey = pk;
  key->size = eclen(key->alg) * 8;
  return KEL_R_SUCCESS;
}

kel_result_t ec_todns(dst_key_t *key) {
  // Sized for the larger curve: the mark and two coordinates of 48 bytes.
  unsigned char buf[1 + 2 * 48];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf),
                                      &len) != 1 ||
      len != 1 + 2 * eclen(key->alg) || buf[0] != 0x04)
    return DST_R_CRYPTOFAILURE;
  // Drops the 0x04 mark that ec_fromdns adds. The test above made sure that it was there, so what
  // is left is X and Y at full width, 64 or 96 bytes.
  key->pubdata.assign(buf + 1, buf + len);
  key->size = eclen(key->alg) * 8;
  return KEL_R_SUCCESS;
}

// An EC key pair from the private scalar and the public point of the
// .key file (checked against each other by the caller).
EVP_PKEY *ec_fromprivate(unsigned int alg, const BIGNUM *priv, const dst_bytes &pubdata) {
  dst_bytes oct(1, 0x04);
  oct.insert(oct.end(), pubdata.begin(), pubdata.end());
  return makepkey("EC", {{OSSL_PKEY_PARAM_PRIV_KEY, priv}}, true, ecgroup(alg), &oct);
}

// Passes OpenSSL's progress events to the caller's function, which setprogress stored as
// application data. Returning 1 lets the generation go on; 0 would stop it.
int gencb(EVP_PKEY_CTX *ctx) {
  auto cb = reinterpret_cast<dst_progress_t>(EVP_PKEY_CTX_get_app_data(ctx));
  if (cb != nullptr) cb(EVP_PKEY_CTX_get_keygen_info(ctx, 0));
  return 1;
}

// Must be called on a context before its generation starts. Without a callback, nothing is
// registered.
void setprogress(EVP_PKEY_CTX *ctx, dst_progress_t callback) {
  if (callback == nullptr) return;
  EVP_PKEY_CTX_set_app_data(ctx, reinterpret_cast<void *>(callback));
  EVP_PKEY_CTX_set_cb(ctx, gencb);
}

// Makes a key pair in the group given by params, which stays the caller's to free. The result is a
// new key that the caller owns, or null.
EVP_PKEY *keygen_from(EVP_PKEY *params, dst_progress_t callback) {
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  setprogress(ctx.get(), callback);
  EVP_PKEY *pk = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &pk) != 1) return nullptr;
  return pk;
}

}  // namespace

// Groups the algorithms that share a key format; nearly every decision in both directions starts
// from it. ECC and ECCGOST have names in dst__algname but no family, so their keys are kept as
// opaque data and cannot be generated or given private fields.
dst_family dst__family(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512:
      return dst_family::rsa;
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
      return dst_family::dsa;
    case DST_ALG_DH:
      return dst_family::dh;
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384:
      return dst_family::ecdsa;
    case DST_ALG_HMACMD5:
    case DST_ALG_HMACSHA1:
    case DST_ALG_HMACSHA224:
    case DST_ALG_HMACSHA256:
    case DST_ALG_HMACSHA384:
    case DST_ALG_HMACSHA512:
      return dst_family::hmac;
    default:
      return dst_family::none;
  }
}

namespace {

// Digests fetched once: the built-in EVP_sha256() and its kind make every
// digest start look its implementation up again.  Kept for the process.
const EVP_MD *fetched(const char *name, const EVP_MD *builtin) {
  // The fetch can fail, for instance if no loaded provider offers the digest. The built-in object
  // is then used, so the result is not null.
  const EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : builtin;
}

}  // namespace

// The digest that goes with an algorithm, or null for those without one, such as DH. Each static
// is filled on first use, with initialisation that C++ makes thread-safe, and is shared from then
// on, so callers must not free the result.
const EVP_MD *dst__md(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_HMACMD5: {
      static const EVP_MD *md = fetched("MD5", EVP_md5());
      return md;
    }
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
    case DST_ALG_HMACSHA1: {
      static const EVP_MD *md = fetched("SHA1", EVP_sha1());
      return md;
    }
    case DST_ALG_HMACSHA224: {
      static const EVP_MD *md = fetched("SHA224", EVP_sha224());
      return md;
    }
    case DST_ALG_RSASHA256:
    case DST_ALG_ECDSA256:
    case DST_ALG_HMACSHA256: {
      static const EVP_MD *md = fetched("SHA256", EVP_sha256());
      return md;
    }
    case DST_ALG_ECDSA384:
    case DST_ALG_HMACSHA384: {
      static const EVP_MD *md = fetched("SHA384", EVP_sha384());
      return md;
    }
    case DST_ALG_RSASHA512:
    case DST_ALG_HMACSHA512: {
      static const EVP_MD *md = fetched("SHA512", EVP_sha512());
      return md;
    }
    default:
      return nullptr;
  }
}

// The bare digest name for HMAC algorithms only. Unlike dst__md, it gives null for signature
// algorithms that use the same digest.
const char *dst__hmacname(unsigned int alg) {
  switch (alg) {
    case DST_ALG_HMACMD5: return "MD5";
    case DST_ALG_HMACSHA1: return "SHA1";
    case DST_ALG_HMACSHA224: return "SHA224";
    case DST_ALG_HMACSHA256: return "SHA256";
    case DST_ALG_HMACSHA384: return "SHA384";
    case DST_ALG_HMACSHA512: return "SHA512";
    default: return nullptr;
  }
}

// The digest length in bytes, 32 for HMACSHA256. The lookup goes through dst__md, so 0 comes back
// only for algorithms without a digest.
unsigned int dst__hmacsize(unsigned int alg) {
  const EVP_MD *md = dst__md(alg);
  return md == nullptr ? 0 : static_cast<unsigned int>(EVP_MD_get_size(md));
}

// The name shown beside the number in the .private file; private_text prints "?" for null.
// parse_private does not read the name back.
const char *dst__algname(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5: return "RSAMD5";
    case DST_ALG_DH: return "DH";
    case DST_ALG_DSA: return "DSA";
    case DST_ALG_ECC: return "ECC";
    case DST_ALG_RSASHA1: return "RSASHA1";
    case DST_ALG_NSEC3DSA: return "NSEC3DSA";
    case DST_ALG_NSEC3RSASHA1: return "NSEC3RSASHA1";
    case DST_ALG_RSASHA256: return "RSASHA256";
    case DST_ALG_RSASHA512: return "RSASHA512";
    case DST_ALG_ECCGOST: return "ECCGOST";
    case DST_ALG_ECDSA256: return "ECDSAP256SHA256";
    case DST_ALG_ECDSA384: return "ECDSAP384SHA384";
    case DST_ALG_HMACMD5: return "HMAC_MD5";
    case DST_ALG_HMACSHA1: return "HMAC_SHA1";
    case DST_ALG_HMACSHA224: return "HMAC_SHA224";
    case DST_ALG_HMACSHA256: return "HMAC_SHA256";
    case DST_ALG_HMACSHA384: return "HMAC_SHA384";
    case DST_ALG_HMACSHA512: return "HMAC_SHA512";
    default: return nullptr;
  }
}

// Wiping has to come first: clear only sets the size to zero and leaves the bytes in memory. The
// vector is empty afterwards and can be used again.
void dst__wipe(dst_bytes &b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Loads key data in DNS form into a key that has its algorithm set and no EVP key yet, as the
// family functions overwrite key->pkey. On failure pubdata is unchanged.
kel_result_t dst__pub_fromdns(dst_key_t *key, const unsigned char *data, unsigned int len) {
  kel_result_t r;
  switch (dst__family(key->alg)) {
    case dst_family::rsa: r = rsa_fromdns(key, data, len); break;
    case dst_family::dsa: r = dsa_fromdns(key, data, len); break;
    case dst_family::dh: r = dh_fromdns(key, data, len); break;
    case dst_family::ecdsa: r = ec_fromdns(key, data, len); break;
    case dst_family::hmac:
      // For HMAC the record data is the secret itself. It goes to secret, and a key with any data
      // counts as private at once; empty data is accepted but gives a key without a private part.
      key->secret.assign(data, data + len);
      key->priv = len > 0;
      key->size = len * 8;
      return KEL_R_SUCCESS;
    default:
      // Unknown algorithms are kept as opaque data (they still have ids).
      key->pubdata.assign(data, data + len);
      return KEL_R_SUCCESS;
  }
  // The bytes are kept as received and not encoded anew, so the record and its id stay the same.
  // dst__priv_fromfields later compares against them.
  if (r == KEL_R_SUCCESS) key->pubdata.assign(data, data + len);
  return r;
}

// Rebuilds pubdata from the EVP key after that has been generated or replaced. HMAC and unknown
// algorithms have no EVP key to read, so there is nothing to do for them.
kel_result_t dst__pub_todns(dst_key_t *key) {
  switch (dst__family(key->alg)) {
    case dst_family::rsa: return rsa_todns(key);
    case dst_family::dsa: return dsa_todns(key);
    case dst_family::dh: return dh_todns(key);
    case dst_family::ecdsa: return ec_todns(key);
    default: return KEL_R_SUCCESS;
  }
}

// Makes new material for a key whose algorithm is already set. param is used only by DH, as the
// generator, and bits is ignored for ECDSA, where the curve fixes the size. All families but HMAC
// end in the common code at the bottom, which hands the EVP key over and encodes the public half.
kel_result_t dst__generate(dst_key_t *key, unsigned int bits, unsigned int param,
                           dst_progress_t callback) {
  EVP_PKEY *pk = nullptr;
  switch (dst__family(key->alg)) {
    case dst_family::rsa: {
      // RSASHA512 has a higher lower limit than the other RSA algorithms, as its signatures need
      // room for a longer digest.
      unsigned int lo = key->alg == DST_ALG_RSASHA512 ? 1024 : 512;
      if (bits < lo || bits > 4096) return DST_R_INVALIDPARAM;
      pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
      if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
        return DST_R_CRYPTOFAILURE;
      setprogress(ctx.get(), callback);
      if (EVP_PKEY_keygen(ctx.get(), &pk) != 1) return DST_R_CRYPTOFAILURE;
      break;
    }
    case dst_family::dsa: {
      // Two answers are possible for sizes that cannot be made: 1000 is no multiple of 64 and is
      // an invalid parameter, while 768 is a valid DSA size and gets DST_R_NOTSUPPORTED below.
      // Only 1024 goes on to generation.
      if (bits < 512 || bits > 1024 || bits % 64 != 0) return DST_R_INVALIDPARAM;
      // OpenSSL 3 refuses to make DSA keys below 1024 bits (its key
      // generation checks the FIPS 186-4 sizes); such keys still load and
      // verify.
      if (bits < 1024) return DST_R_NOTSUPPORTED;
      pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
      if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
          // FIPS 186-2 generation: 186-4 refuses the smaller sizes.
          EVP_PKEY_CTX_set_dsa_paramgen_type(ctx.get(), "fips186_2") != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), 160) != 1)
        return DST_R_CRYPTOFAILURE;
      setprogress(ctx.get(), callback);
      EVP_PKEY *params = nullptr;
      if (EVP_PKEY_paramgen(ctx.get(), &params) != 1) return DST_R_CRYPTOFAILURE;
      // DSA needs its group first and then a key in it. Progress is reported for the search of the
      // group only; the second step is short.
      pk = keygen_from(params, nullptr);
      // The new key does not depend on the caller's reference to params, so it is released before
      // the result is tested, which covers both outcomes.
      EVP_PKEY_free(params);
      if (pk == nullptr) return DST_R_CRYPTOFAILURE;
      break;
    }
    case dst_family::dh: {
      if (bits < 128 || bits > 4096) return DST_R_INVALIDPARAM;
      // 0 asks for the default generator.
      unsigned int generator = param == 0 ? 2 : param;
      EVP_PKEY *params = nullptr;
      // For these sizes the fixed groups replace the slow search for a prime. dh_todns recognises
      // them and can write the short form. Another generator, or another size, needs a group of
      // its own.
      if (generator == 2 && (bits == 768 || bits == 1024)) {
        bn_ptr p = wellknownprime(bits == 768 ? 1 : 2);
        bn_ptr g(BN_new());
        if (!p || !g) return DST_R_CRYPTOFAILURE;
        BN_set_word(g.get(), 2);
        params = makepkey("DH", {{OSSL_PKEY_PARAM_FFC_P, p.get()},
                                 {OSSL_PKEY_PARAM_FFC_G, g.get()}}, false);
      } else {
        pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx.get(), static_cast<int>(bits)) != 1 ||
            EVP_PKEY_CTX_set_dh_paramgen_generator(ctx.get(), static_cast<int>(generator)) != 1)
          return DST_R_CRYPTOFAILURE;
        setprogress(ctx.get(), callback);
        // Failure is noted as null, so that the one test below serves both branches.
        if (EVP_PKEY_paramgen(ctx.get(), &params) != 1) params = nullptr;
      }
      if (params == nullptr) return DST_R_CRYPTOFAILURE;
      pk = keygen_from(params, nullptr);
      EVP_PKEY_free(params);
      if (pk == nullptr) return DST_R_CRYPTOFAILURE;
      break;
    }
    case dst_family::ecdsa: {
      pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
          EVP_PKEY_CTX_set_group_name(ctx.get(), ecgroup(key->alg)) != 1)
        return DST_R_CRYPTOFAILURE;
      setprogress(ctx.get(), callback);
      if (EVP_PKEY_keygen(ctx.get(), &pk) != 1) return DST_R_CRYPTOFAILURE;
      break;
    }
    case dst_family::hmac: {
      if (bits == 0 || bits > 4096) return DST_R_INVALIDPARAM;
      // Rounded up to whole bytes: 157 bits take 20 bytes. The lower limit on bits keeps the
      // vector from being empty, which s.back() below needs.
      dst_bytes s((bits + 7) / 8);
      if (RAND_priv_bytes(s.data(), static_cast<int>(s.size())) != 1)
        return DST_R_NORANDOMNESS;
      // Bits that are not part of the key are zero.
      if (bits % 8 != 0) s.back() &= static_cast<unsigned char>(0xff << (8 - bits % 8));
      // An HMAC key has no EVP key or public half, so it is complete here and returns before the
      // common code.
      key->secret = std::move(s);
      key->priv = true;
      key->size = bits;
      return KEL_R_SUCCESS;
    }
    default:
      return DST_R_UNSUPPORTEDALG;
  }
  // The key owns pk from here on, even if encoding the public half fails.
  key->pkey = pk;
  key->priv = true;
  return dst__pub_todns(key);
}

// Lists the private material as tagged fields, which private_text writes in this order. The values
// are copies of secrets, so the caller has to wipe them.
kel_result_t dst__priv_tofields(const dst_key_t *key, std::vector<dst_field> *fields) {
  EVP_PKEY *pk = key->pkey;
  // False means that the key does not have the parameter. A key loaded from its .key file alone
  // ends this way, and the caller is told that it is not a private key.
  auto add = [&](const char *tag, const char *param) {
    bn_ptr b = getbn(pk, param);
    if (!b) return false;
    fields->push_back({tag, tobytes(b.get())});
    return true;
  };
  switch (dst__family(key->alg)) {
    case dst_family::rsa:
      for (int i = 0; i < 8; i++)
        if (!add(rsa_tags[i], rsa_params[i])) return DST_R_NOTPRIVATEKEY;
      return KEL_R_SUCCESS;
    case dst_family::dsa:
      if (!add("Prime(p)", OSSL_PKEY_PARAM_FFC_P) || !add("Subprime(q)", OSSL_PKEY_PARAM_FFC_Q) ||
          !add("Base(g)", OSSL_PKEY_PARAM_FFC_G) ||
          !add("Private_value(x)", OSSL_PKEY_PARAM_PRIV_KEY) ||
          !add("Public_value(y)", OSSL_PKEY_PARAM_PUB_KEY))
        return DST_R_NOTPRIVATEKEY;
      return KEL_R_SUCCESS;
    case dst_family::dh:
      if (!add("Prime(p)", OSSL_PKEY_PARAM_FFC_P) || !add("Generator(g)", OSSL_PKEY_PARAM_FFC_G) ||
          !add("Private_value(x)", OSSL_PKEY_PARAM_PRIV_KEY) ||
          !add("Public_value(y)", OSSL_PKEY_PARAM_PUB_KEY))
        return DST_R_NOTPRIVATEKEY;
      return KEL_R_SUCCESS;
    case dst_family::ecdsa: {
      bn_ptr d = getbn(pk, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!d) return DST_R_NOTPRIVATEKEY;
      // The scalar is written at the full width of the curve, 32 or 48 bytes, so a value with
      // leading zeros keeps its length.
      fields->push_back({"PrivateKey", tobytespad(d.get(), static_cast<int>(eclen(key->alg)))});
      return KEL_R_SUCCESS;
    }
    case dst_family::hmac: {
      fields->push_back({"Key", key->secret});
      // Bits is passed as decimal text; both the writer and the reader of the file treat this tag
      // apart from the base64 ones.
      std::string bits = std::to_string(key->bits);
      fields->push_back({"Bits", dst_bytes(bits.begin(), bits.end())});
      return KEL_R_SUCCESS;
    }
    default:
      return DST_R_UNSUPPORTEDALG;
  }
}

namespace {

// The first match wins when a tag is repeated, and case does not matter. The result points into
// fields and is good only while that vector is unchanged; null means that the tag is absent.
const dst_bytes *findfield(const std::vector<dst_field> &fields, const char *tag) {
  for (const dst_field &f : fields)
    if (strcasecmp(f.tag.c_str(), tag) == 0) return &f.value;
  return nullptr;
}

}  // namespace

// Builds the private key from the fields of a .private file and puts it in place of the public one
// from the .key file. For all but HMAC, the new key is accepted only if its public half encodes to
// the same bytes as before.
kel_result_t dst__priv_fromfields(dst_key_t *key, const std::vector<dst_field> &fields) {
  EVP_PKEY *pk = nullptr;
  switch (dst__family(key->alg)) {
    case dst_family::rsa: {
      bn_ptr b[8];
      for (int i = 0; i < 8; i++) {
        const dst_bytes *v = findfield(fields, rsa_tags[i]);
        // All eight numbers are required; the CRT values are not worked out from the others when a
        // file leaves them out.
        if (v == nullptr || v->empty()) return DST_R_INVALIDPRIVATEKEY;
        b[i] = frombytes(*v);
      }
      pk = makepkey("RSA", {{rsa_params[0], b[0].get()}, {rsa_params[1], b[1].get()},
                            {rsa_params[2], b[2].get()}, {rsa_params[3], b[3].get()},
                            {rsa_params[4], b[4].get()}, {rsa_params[5], b[5].get()},
                            {rsa_params[6], b[6].get()}, {rsa_params[7], b[7].get()}},
                    true);
      break;
    }
    case dst_family::dsa:
    case dst_family::dh: {
      bool dsa = dst__family(key->alg) == dst_family::dsa;
      const dst_bytes *p = findfield(fields, "Prime(p)");
      // DH has no q. It stays null here, is not demanded by the test below, and is skipped by
      // makepkey.
      const dst_bytes *q = dsa ? findfield(fields, "Subprime(q)") : nullptr;
      const dst_bytes *g = findfield(fields, dsa ? "Base(g)" : "Generator(g)");
      const dst_bytes *x = findfield(fields, "Private_value(x)");
      const dst_bytes *y = findfield(fields, "Public_value(y)");
      if (p == nullptr || g == nullptr || x == nullptr || y == nullptr || (dsa && q == nullptr))
        return DST_R_INVALIDPRIVATEKEY;
      bn_ptr bp = frombytes(*p), bg = frombytes(*g), bx = frombytes(*x), by = frombytes(*y);
      bn_ptr bq = dsa ? frombytes(*q) : nullptr;
      pk = makepkey(dsa ? "DSA" : "DH",
                    {{OSSL_PKEY_PARAM_FFC_P, bp.get()}, {OSSL_PKEY_PARAM_FFC_Q, bq.get()},
                     {OSSL_PKEY_PARAM_FFC_G, bg.get()}, {OSSL_PKEY_PARAM_PRIV_KEY, bx.get()},
                     {OSSL_PKEY_PARAM_PUB_KEY, by.get()}},
                    true);
      break;
    }
    case dst_family::ecdsa: {
      const dst_bytes *d = findfield(fields, "PrivateKey");
      // A shorter scalar is accepted, since leading zeros may have been dropped; one wider than
      // the curve is not.
      if (d == nullptr || d->empty() || d->size() > eclen(key->alg))
        return DST_R_INVALIDPRIVATEKEY;
      // The private file has no public point for ECDSA, so it must come from the .key file and
      // have the full size before ec_fromprivate can use it.
      if (key->pubdata.size() != 2 * eclen(key->alg)) return DST_R_INVALIDPRIVATEKEY;
      bn_ptr bd = frombytes(*d);
      pk = ec_fromprivate(key->alg, bd.get(), key->pubdata);
      if (pk != nullptr) {
        // The private scalar must give the public point we were handed.
        pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
        // The point came from one file and the scalar from the other, so comparing pubdata further
        // down would prove nothing here: it would compare the point with itself. This check
        // computes the relation.
        if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
          EVP_PKEY_free(pk);
          return DST_R_INVALIDPRIVATEKEY;
        }
      }
      break;
    }
    case dst_family::hmac: {
      const dst_bytes *k = findfield(fields, "Key");
      if (k == nullptr) return DST_R_INVALIDPRIVATEKEY;
      // The private file decides: its secret replaces the one taken from the .key file, without a
      // comparison.
      key->secret = *k;
      const dst_bytes *bits = findfield(fields, "Bits");
      // Bits is optional, and without it key->bits keeps its value. The number is limited to what
      // 16 bits can hold.
      if (bits != nullptr) {
        std::string s(bits->begin(), bits->end());
        unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
        if (v > 0xffff) return DST_R_INVALIDPRIVATEKEY;
        key->bits = static_cast<std::uint16_t>(v);
      }
      key->priv = !key->secret.empty();
      // The size follows the stored bytes, so it is always a multiple of 8 here.
      key->size = static_cast<unsigned int>(key->secret.size() * 8);
      return KEL_R_SUCCESS;
    }
    default:
      return DST_R_UNSUPPORTEDALG;
  }
  if (pk == nullptr) return DST_R_INVALIDPRIVATEKEY;
  // Copied before dst__pub_todns overwrites pubdata, both for the comparison and to restore it on
  // failure. The old EVP key is kept for the same reason.
  dst_bytes pub = key->pubdata;
  EVP_PKEY *old = key->pkey;
  key->pkey = pk;
  kel_result_t r = dst__pub_todns(key);
  // A difference means that the two files belong to different keys. A key that had no public data
  // has nothing to compare with and takes what the private fields give.
  if (r == KEL_R_SUCCESS && !pub.empty() && pub != key->pubdata) r = DST_R_INVALIDPRIVATEKEY;
  if (r != KEL_R_SUCCESS) {
    // Puts the public key back and frees the rejected one, so the caller still holds a usable
    // public key.
    key->pkey = old;
    key->pubdata = pub;
    EVP_PKEY_free(pk);
    // If the public half cannot be read from the new key, the fault lies with the fields, so it is
    // reported as an invalid private key.
    return r == DST_R_CRYPTOFAILURE ? DST_R_INVALIDPRIVATEKEY : r;
  }
  // The old key is freed only now that it cannot be needed again; EVP_PKEY_free accepts null.
  EVP_PKEY_free(old);
  key->priv = true;
  return KEL_R_SUCCESS;
}

// Compares material only, choosing the method by the algorithm of a; flags, names and algorithm
// numbers are not looked at. With priv false, two keys with the same public data are equal even if
// only one has its private half. For HMAC the secret is compared in either case, as there is no
// public part.
bool dst__pkey_equal(const dst_key_t *a, const dst_key_t *b, bool priv) {
  if (dst__family(a->alg) == dst_family::hmac)
    return a->secret.size() == b->secret.size() &&
           CRYPTO_memcmp(a->secret.data(), b->secret.data(), a->secret.size()) == 0;
  // The encoded form covers all public numbers, so no single parameter needs comparing.
  if (a->pubdata != b->pubdata) return false;
  if (!priv) return true;
  if (a->priv != b->priv) return false;
  // Both keys are public only at this point, and their public data already matched.
  if (!a->priv) return true;
  bn_ptr da = getbn(a->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  bn_ptr db = getbn(b->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  // DSA, DH and EC keys name their private value alike, but RSA calls it d and has its own
  // parameter name, so that is tried second.
  if (!da) da = getbn(a->pkey, OSSL_PKEY_PARAM_RSA_D);
  if (!db) db = getbn(b->pkey, OSSL_PKEY_PARAM_RSA_D);
  // A private value that cannot be read out of its key counts as different, so true means that
  // both were really compared.
  if (!da || !db) return false;
  return BN_cmp(da.get(), db.get()) == 0;
}
