// ECDSA P-256 checks through a key's own table must give exactly the
// verdicts of the ordinary check: the same key used once (no table) is
// the reference for every case.
#include <dst/dst.h>
#include <dst/result.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include "../../../lib/keldns/dst/dst_internal.h"

namespace {

using bytes = std::vector<unsigned char>;

// The order of the P-256 group.
const bytes kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                      0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                      0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

class EcTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    name = dns_fixedname_initname(&fname);
    ASSERT_EQ(dns_name_fromstring(name, "example.", 0, nullptr), KEL_R_SUCCESS);
  }
  void TearDown() override {
    for (dst_key_t *k : keys) dst_key_free(&k);
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }
  dst_key_t *generate(unsigned int alg, unsigned int bits) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(name, alg, bits, 0, 0x0100, 3, dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    keys.push_back(key);
    return key;
  }
  // A second, public-only object of the same key (from its DNS form).
  dst_key_t *publiccopy(dst_key_t *key) {
    unsigned char wire[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, wire, sizeof(wire));
    EXPECT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
    dst_key_t *pub = nullptr;
    EXPECT_EQ(dst_key_fromdns(name, dns_rdataclass_in, &b, mctx, &pub), KEL_R_SUCCESS);
    keys.push_back(pub);
    return pub;
  }
  bytes sign(dst_key_t *key, const std::string &data) {
    dst_context_t *ctx = nullptr;
    EXPECT_EQ(dst_context_create(key, mctx, &ctx), KEL_R_SUCCESS);
    kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())),
                   static_cast<unsigned int>(data.size())};
    EXPECT_EQ(dst_context_adddata(ctx, &r), KEL_R_SUCCESS);
    bytes sig(512);
    kel_buffer_t b;
    kel_buffer_init(&b, sig.data(), static_cast<unsigned int>(sig.size()));
    EXPECT_EQ(dst_context_sign(ctx, &b), KEL_R_SUCCESS);
    sig.resize(kel_buffer_usedlength(&b));
    dst_context_destroy(&ctx);
    return sig;
  }
  kel_result_t verify(dst_key_t *key, const std::string &data, bytes sig) {
    dst_context_t *ctx = nullptr;
    EXPECT_EQ(dst_context_create(key, mctx, &ctx), KEL_R_SUCCESS);
    kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())),
                   static_cast<unsigned int>(data.size())};
    EXPECT_EQ(dst_context_adddata(ctx, &r), KEL_R_SUCCESS);
    kel_region_t s{sig.data(), static_cast<unsigned int>(sig.size())};
    kel_result_t result = dst_context_verify(ctx, &s);
    dst_context_destroy(&ctx);
    return result;
  }
  // Uses the key until it has made its table (or plainly will not).
  void wearin(dst_key_t *key, const bytes &sig) {
    for (int i = 0; i < 1100; i++) ASSERT_EQ(verify(key, "some data", sig), KEL_R_SUCCESS);
  }

  kel_mem_t *mctx = nullptr;
  dns_fixedname_t fname;
  dns_name_t *name = nullptr;
  std::vector<dst_key_t *> keys;
};

// 32-byte big-endian helpers for r and s.
bytes sub(const bytes &a, const bytes &b) {
  bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; i--) {
    int v = a[i] - b[i] - borrow;
    borrow = v < 0;
    out[i] = static_cast<unsigned char>(v + (borrow ? 256 : 0));
  }
  return out;
}
bytes withhalves(const bytes &r, const bytes &s) {
  bytes out(r);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST_F(EcTableTest, VerdictsEqualTheOrdinaryCheck) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 256);
  dst_key_t *tabled = publiccopy(key);
  dst_key_t *plain = publiccopy(key);
  dst_key_t *other = generate(DST_ALG_ECDSA256, 256);
  bytes sig = sign(key, "some data");
  ASSERT_EQ(sig.size(), 64u);
  wearin(tabled, sig);
  ASSERT_NE(tabled->ectable.load(), nullptr);
  ASSERT_EQ(plain->ectable.load(), nullptr);

  bytes r(sig.begin(), sig.begin() + 32), s(sig.begin() + 32, sig.end());
  bytes zero(32, 0), ones(32, 0xff), one(32, 0);
  one[31] = 1;
  struct Case {
    const char *what;
    std::string data;
    bytes sig;
    kel_result_t expect;
  };
  const std::vector<Case> cases = {
      {"good", "some data", sig, KEL_R_SUCCESS},
      // n - s is the other valid s of the same signature.
      {"s negated", "some data", withhalves(r, sub(kOrder, s)), KEL_R_SUCCESS},
      {"data changed", "some datb", sig, DST_R_VERIFYFAILURE},
      {"empty data", "", sig, DST_R_VERIFYFAILURE},
      {"r and s swapped", "some data", withhalves(s, r), DST_R_VERIFYFAILURE},
      {"r zero", "some data", withhalves(zero, s), DST_R_VERIFYFAILURE},
      {"s zero", "some data", withhalves(r, zero), DST_R_VERIFYFAILURE},
      {"r is the order", "some data", withhalves(kOrder, s), DST_R_VERIFYFAILURE},
      {"s is the order", "some data", withhalves(r, kOrder), DST_R_VERIFYFAILURE},
      {"r all ones", "some data", withhalves(ones, s), DST_R_VERIFYFAILURE},
      {"s all ones", "some data", withhalves(r, ones), DST_R_VERIFYFAILURE},
      {"r one", "some data", withhalves(one, s), DST_R_VERIFYFAILURE},
      {"s one", "some data", withhalves(r, one), DST_R_VERIFYFAILURE},
      {"another key's signature", "some data", sign(other, "some data"), DST_R_VERIFYFAILURE},
      {"too short", "some data", bytes(sig.begin(), sig.end() - 1), DST_R_VERIFYFAILURE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify(plain, c.data, c.sig), c.expect);
    EXPECT_EQ(verify(tabled, c.data, c.sig), c.expect);
  }

  // Single-bit changes anywhere in the signature, and signatures over
  // other data: both checks agree on each.
  std::mt19937 rng(28);
  for (int i = 0; i < 300; i++) {
    bytes bad = sig;
    bad[rng() % bad.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
    EXPECT_EQ(verify(tabled, "some data", bad), verify(plain, "some data", bad));
    std::string data = "data " + std::to_string(i);
    bytes good = sign(key, data);
    EXPECT_EQ(verify(tabled, data, good), KEL_R_SUCCESS);
    EXPECT_EQ(verify(plain, data, good), KEL_R_SUCCESS);
  }
}

// Workers share a key's table once it exists.
TEST_F(EcTableTest, SharedByThreads) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 256);
  dst_key_t *pub = publiccopy(key);
  std::vector<bytes> sigs;
  for (int i = 0; i < 8; i++) sigs.push_back(sign(key, "data " + std::to_string(i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; i++) {
        int j = (i + t) % 8;
        if (verify(pub, "data " + std::to_string(j), sigs[j]) != KEL_R_SUCCESS) wrong++;
        if (verify(pub, "data " + std::to_string(j + 1), sigs[j]) != DST_R_VERIFYFAILURE)
          wrong++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_NE(pub->ectable.load(), nullptr);
}

// Only so many keys hold a table at once (each is about 150 KB, and a
// validator meets many keys); one let go makes room for the next key
// that reaches its mark.  Keys without a table still check correctly.
TEST_F(EcTableTest, OnlySoManyKeysHoldATable) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 256);
  bytes sig = sign(key, "some data");
  // Copies of one key are separate objects, each with its own table.
  auto nearmark = [&](unsigned int marks) {
    dst_key_t *copy = publiccopy(key);
    copy->ecuses.store(marks * DST_ECTABLE_AFTER - 1);
    return copy;
  };
  std::vector<dst_key_t *> tabled;
  for (unsigned int i = 0; i < DST_ECTABLE_MAX; i++) {
    dst_key_t *copy = nearmark(1);
    ASSERT_EQ(verify(copy, "some data", sig), KEL_R_SUCCESS);
    ASSERT_NE(copy->ectable.load(), nullptr) << i;
    tabled.push_back(copy);
  }
  dst_key_t *late = nearmark(1);
  EXPECT_EQ(verify(late, "some data", sig), KEL_R_SUCCESS);
  EXPECT_EQ(late->ectable.load(), nullptr);
  EXPECT_EQ(verify(late, "some datb", sig), DST_R_VERIFYFAILURE);

  // One key goes; the late key gets its table at its next mark.
  for (dst_key_t *&k : keys) {
    if (k == tabled.front()) dst_key_free(&k);
  }
  std::erase(keys, nullptr);
  late->ecuses.store(2 * DST_ECTABLE_AFTER - 1);
  EXPECT_EQ(verify(late, "some data", sig), KEL_R_SUCCESS);
  EXPECT_NE(late->ectable.load(), nullptr);
  EXPECT_EQ(verify(late, "some datb", sig), DST_R_VERIFYFAILURE);
}

// Only P-256 keys get a table; P-384 stays on the ordinary check.
TEST_F(EcTableTest, OtherCurvesKeepTheOrdinaryCheck) {
  dst_key_t *key = generate(DST_ALG_ECDSA384, 384);
  bytes sig = sign(key, "some data");
  wearin(key, sig);
  EXPECT_EQ(key->ectable.load(), nullptr);
  EXPECT_EQ(verify(key, "some datb", sig), DST_R_VERIFYFAILURE);
}

}  // namespace
