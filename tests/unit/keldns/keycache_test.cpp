// The validator's cache of decoded keys: one object per owner and rdata,
// shared by whoever asks; a changed rdata or another owner is another key;
// an rdata that makes no key is refused, not remembered.
#include "../../../lib/keldns/validator/keycache_p.h"

#include <gtest/gtest.h>

#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

using Bytes = std::vector<unsigned char>;
using kel_dns_validation::KeyCache;

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    kc = kel_dns_validation::keycache_create(mctx);
    names.reserve(64);  // the names handed out must not move
  }
  void TearDown() override {
    kel_dns_validation::keycache_destroy(&kc);
    for (dst_key_t *&k : made) dst_key_free(&k);
    dst_lib_destroy();
    kel_mem_detach(&mctx);
  }

  Bytes newkey(const char *owner) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), 13, 256, 0, 257, 3, dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    made.push_back(key);
    unsigned char buf[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
    return Bytes(buf, buf + kel_buffer_usedlength(&b));
  }

  const dns_name_t *name(const char *text) {
    names.emplace_back();
    dns_fixedname_t &fn = names.back();
    dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(&fn.name, text, 0, nullptr), KEL_R_SUCCESS);
    return &fn.name;
  }

  dst_key_t *get(const char *owner, Bytes &wire) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), static_cast<unsigned int>(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
    return kel_dns_validation::keycache_get(kc, name(owner), &rdata);
  }

  kel_mem_t *mctx = nullptr;
  KeyCache *kc = nullptr;
  std::vector<dst_key_t *> made;
  std::vector<dns_fixedname_t> names;
};

TEST_F(KeyCacheTest, OneObjectPerOwnerAndRdata) {
  Bytes a = newkey("example."), b = newkey("example.");
  Bytes broken(a.begin(), a.begin() + 4);  // flags, protocol, algorithm: no key data
  struct Case {
    const char *owner;
    Bytes *wire;
    int same_as;  // index of an earlier case giving the same object, -1 none
  } cases[] = {
      {"example.", &a, -1},
      {"EXAMPLE.", &a, 0},   // owners compare without case
      {"example.", &b, -1},  // another key of the zone
      {"other.", &a, -1},    // the same key data at another owner
      {"example.", &a, 0},
  };
  std::vector<dst_key_t *> got;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.owner);
    dst_key_t *k = get(c.owner, *c.wire);
    ASSERT_NE(k, nullptr);
    if (c.same_as >= 0) {
      EXPECT_EQ(k, got[static_cast<std::size_t>(c.same_as)]);
    } else {
      for (dst_key_t *earlier : got) EXPECT_NE(k, earlier);
    }
    got.push_back(k);
  }
  EXPECT_EQ(get("example.", broken), nullptr);
  EXPECT_EQ(get("example.", broken), nullptr);
  // Keys handed out outlive the cache.
  kel_dns_validation::keycache_destroy(&kc);
  for (dst_key_t *&k : got) {
    EXPECT_EQ(dst_key_alg(k), 13u);
    dst_key_free(&k);
  }
}

}  // namespace
