// ECDSA P-256 verification through a table of multiples of the signer's
// point.  A verification computes u1*G + u2*Q; OpenSSL keeps a table for
// the generator G but multiplies the signer's point Q afresh, in constant
// time, every time, and that product is most of the cost.  A key that
// checks many signatures (a zone verifier, a re-signer, a busy validator)
// gets a table of its own point the same way, once, and each check adds
// two table products.  The check itself is the standard one (SEC 1
// 4.1.4) on OpenSSL's group operations; every input is public, so the
// timing need not be constant.
//
// EC_GROUP_precompute_mult and EC_POINT_get_Jprojective_coordinates_GFp
// are deprecated in OpenSSL 3 without a replacement: the first is the only
// public way to a table for another point, the second to the sum without
// a field inversion.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "dst_internal.h"

struct dst_ectable {
  EC_GROUP *base = nullptr;   // the curve with its own generator
  EC_GROUP *keyed = nullptr;  // the same curve with the key's point as generator
  BIGNUM *prime = nullptr;    // the field
  dst_ectable() = default;
  dst_ectable(const dst_ectable &) = delete;
  dst_ectable &operator=(const dst_ectable &) = delete;
  ~dst_ectable() {
    BN_free(prime);
    EC_GROUP_free(keyed);
    EC_GROUP_free(base);
  }
};

namespace {

constexpr unsigned int kWidth = 32;

// Tables alive in the process: each holds about 150 KB, and a validator
// meets many keys, so only so many keys have one at a time.
std::atomic<unsigned int> tables_alive{0};

bool reserve_table() {
  if (tables_alive.fetch_add(1, std::memory_order_relaxed) < DST_ECTABLE_MAX) return true;
  tables_alive.fetch_sub(1, std::memory_order_relaxed);
  return false;
}
void release_table() { tables_alive.fetch_sub(1, std::memory_order_relaxed); }

struct bnctx_free {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct point_free {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
using point_ptr = std::unique_ptr<EC_POINT, point_free>;

BN_CTX *thread_bnctx() {
  thread_local std::unique_ptr<BN_CTX, bnctx_free> ctx(BN_CTX_new());
  return ctx.get();
}

dst_ectable *maketable(const dst_key_t *key) {
  BN_CTX *bn = thread_bnctx();
  if (bn == nullptr || key->pubdata.size() != 2 * kWidth) return nullptr;
  auto table = std::make_unique<dst_ectable>();
  table->base = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  table->prime = BN_new();
  if (table->base == nullptr || table->prime == nullptr ||
      EC_GROUP_get_curve(table->base, table->prime, nullptr, nullptr, bn) != 1)
    return nullptr;
  unsigned char oct[1 + 2 * kWidth];
  oct[0] = 0x04;
  std::memcpy(oct + 1, key->pubdata.data(), 2 * kWidth);
  // oct2point refuses a point that is not on the curve.
  point_ptr q(EC_POINT_new(table->base));
  if (!q || EC_POINT_oct2point(table->base, q.get(), oct, sizeof(oct), bn) != 1 ||
      EC_POINT_is_at_infinity(table->base, q.get()))
    return nullptr;
  table->keyed = EC_GROUP_dup(table->base);
  if (table->keyed == nullptr ||
      EC_GROUP_set_generator(table->keyed, q.get(), EC_GROUP_get0_order(table->base),
                             EC_GROUP_get0_cofactor(table->base)) != 1 ||
      EC_GROUP_precompute_mult(table->keyed, bn) != 1)
    return nullptr;
  return table.release();
}

enum class outcome { good, bad, unable };

outcome check(const dst_ectable *table, const unsigned char *dig, const unsigned char *rs) {
  BN_CTX *bn = thread_bnctx();
  if (bn == nullptr) return outcome::unable;
  BN_CTX_start(bn);
  struct ender {
    BN_CTX *c;
    ~ender() { BN_CTX_end(c); }
  } end{bn};
  BIGNUM *r = BN_CTX_get(bn), *s = BN_CTX_get(bn), *e = BN_CTX_get(bn);
  BIGNUM *w = BN_CTX_get(bn), *u1 = BN_CTX_get(bn), *u2 = BN_CTX_get(bn);
  BIGNUM *X = BN_CTX_get(bn), *Z = BN_CTX_get(bn), *zz = BN_CTX_get(bn), *t = BN_CTX_get(bn);
  if (t == nullptr) return outcome::unable;
  const BIGNUM *n = EC_GROUP_get0_order(table->base);
  if (BN_bin2bn(rs, kWidth, r) == nullptr || BN_bin2bn(rs + kWidth, kWidth, s) == nullptr ||
      BN_bin2bn(dig, kWidth, e) == nullptr)
    return outcome::unable;
  // r and s must lie in [1, n-1].
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 || BN_cmp(s, n) >= 0)
    return outcome::bad;
  // The digest is as wide as the order, so it is taken whole.
  if (BN_mod_inverse(w, s, n, bn) == nullptr || BN_mod_mul(u1, e, w, n, bn) != 1 ||
      BN_mod_mul(u2, r, w, n, bn) != 1)
    return outcome::unable;
  point_ptr sum(EC_POINT_new(table->base)), part(EC_POINT_new(table->base));
  if (!sum || !part) return outcome::unable;
  bool ok =
      (BN_is_zero(u1) ? EC_POINT_set_to_infinity(table->base, sum.get())
                      : EC_POINT_mul(table->base, sum.get(), u1, nullptr, nullptr, bn)) == 1 &&
      EC_POINT_mul(table->keyed, part.get(), u2, nullptr, nullptr, bn) == 1 &&
      EC_POINT_add(table->base, sum.get(), sum.get(), part.get(), bn) == 1;
  if (!ok) return outcome::unable;
  if (EC_POINT_is_at_infinity(table->base, sum.get())) return outcome::bad;
  // x(sum) mod n must be r.  The sum is (X:Y:Z) in Jacobian form, x =
  // X/Z^2 mod p, and as n < x < p is possible, x is r or r + n: each
  // candidate c < p is tried as c*Z^2 == X, which spares the field
  // inversion of the affine form (a tenth of the check).
  const BIGNUM *p = table->prime;
  if (EC_POINT_get_Jprojective_coordinates_GFp(table->base, sum.get(), X, nullptr, Z, bn) != 1 ||
      BN_nnmod(X, X, p, bn) != 1 || BN_mod_sqr(zz, Z, p, bn) != 1 ||
      BN_mod_mul(t, r, zz, p, bn) != 1)
    return outcome::unable;
  if (BN_cmp(t, X) == 0) return outcome::good;
  if (BN_add(t, r, n) != 1) return outcome::unable;
  if (BN_cmp(t, p) >= 0) return outcome::bad;
  if (BN_mod_mul(t, t, zz, p, bn) != 1) return outcome::unable;
  return BN_cmp(t, X) == 0 ? outcome::good : outcome::bad;
}

}  // namespace

void dst__ectable_free(dst_ectable *table) {
  if (table == nullptr) return;
  delete table;
  release_table();
}

bool dst__ectable_verify(dst_key_t *key, const unsigned char *dig, unsigned int diglen,
                         const unsigned char *rs, unsigned int rslen, kel_result_t *result) {
  if (key->alg != DST_ALG_ECDSA256 || diglen != kWidth || rslen != 2 * kWidth) return false;
  const dst_ectable *table = key->ectable.load(std::memory_order_acquire);
  if (table == nullptr) {
    // The caller that reaches a mark makes the table, the others go on
    // the ordinary way meanwhile.  A key that finds no room (or no
    // memory) tries again at its next mark, so a busy key gets one once
    // another key has let its table go.
    unsigned int uses = key->ecuses.fetch_add(1, std::memory_order_relaxed) + 1;
    if (uses % DST_ECTABLE_AFTER != 0 || !reserve_table()) return false;
    dst_ectable *made = maketable(key);
    if (made == nullptr) {
      release_table();
      return false;
    }
    // Checks go so fast meanwhile that another mark can come before this
    // table is made: the first table stays.
    dst_ectable *first = nullptr;
    if (key->ectable.compare_exchange_strong(first, made, std::memory_order_acq_rel)) {
      table = made;
    } else {
      delete made;
      release_table();
      table = first;
    }
  }
  switch (check(table, dig, rs)) {
    case outcome::good:
      *result = KEL_R_SUCCESS;
      return true;
    case outcome::bad:
      *result = DST_R_VERIFYFAILURE;
      return true;
    default:
      return false;
  }
}
