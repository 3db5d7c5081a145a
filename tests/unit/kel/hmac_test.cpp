/*
 * Checks the HMAC functions for MD5, SHA-1 and the SHA-2 family against published vectors and
 * against properties of HMAC itself. The templates sign, verify and digest turn the differently
 * typed C functions of each algorithm into functions of one signature, and the MAC macro collects
 * them in a mac object, so one loop can run all algorithms. Each wrapper takes a context through
 * its whole life, init, update, then sign, verify or final. The HMAC wrappers also check that the
 * context's inner pointer is null at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/digest.h>
#include <kel/hmac.h>

namespace {

using bytes = std::vector<unsigned char>;

// Takes two digits per byte; the i + 1 bound drops an unpaired last digit. std::stoi throws when a
// pair does not start with a hex digit, so a mistyped vector there stops the test instead of
// passing unseen.
bytes from_hex(const std::string &h) {
  bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), 0, 16));
  return b;
}
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }
bytes repeat(unsigned char c, std::size_t n) { return bytes(n, c); }
bytes counting(unsigned char from, unsigned char to) {
  bytes b;
  // Both ends are included: counting(1, 25) gives 25 bytes. The counter is wider than a byte, so
  // the loop would also end for to = 255, where an unsigned char would wrap to 0.
  for (unsigned int c = from; c <= to; c++) b.push_back(static_cast<unsigned char>(c));
  return b;
}

// One HMAC algorithm through its C-style interface.
struct mac {
  const char *name;
  // Size of the untruncated MAC in bytes, which is also the size of the plain digest.
  std::size_t length;
  // A len below length asks for a truncated MAC, the leading len bytes.
  bytes (*sign)(const bytes &key, const bytes &data, std::size_t len);
  // The size of digest tells how many bytes are compared, so a truncated MAC is verified by
  // passing a shorter vector.
  bool (*verify)(const bytes &key, const bytes &data, const bytes &digest);
  // The plain hash without a key, needed to work out what an overlong key is replaced by.
  bytes (*digest)(const bytes &data);
};

// The C functions are template arguments, not run-time parameters, so that each instantiation is
// an ordinary function whose address fits the sign pointer in mac. The context type T differs per
// algorithm and stays hidden inside.
template <typename T, void (*Init)(T *, const unsigned char *, unsigned int),
          void (*Update)(T *, const unsigned char *, unsigned int),
          void (*Sign)(T *, unsigned char *, std::size_t)>
bytes sign(const bytes &key, const bytes &data, std::size_t len) {
  T ctx;
  Init(&ctx, key.data(), static_cast<unsigned int>(key.size()));
  // Two updates: the MAC must not depend on how the data is split.
  std::size_t half = data.size() / 2;
  // "some data" is split into 4 and 5 bytes. With empty data both updates have length 0, so a
  // zero-length update must be accepted too.
  Update(&ctx, data.data(), static_cast<unsigned int>(half));
  Update(&ctx, data.data() + half, static_cast<unsigned int>(data.size() - half));
  bytes out(len);
  Sign(&ctx, out.data(), len);
  // Signing finishes the context, and the null pointer shows that the inner state was given up.
  // Another MAC needs a new init.
  EXPECT_EQ(ctx.ctx, nullptr);
  return out;
}

// Recomputes the MAC from key and data in a single update, unlike sign, and leaves the comparison
// to the library's Verify.
template <typename T, void (*Init)(T *, const unsigned char *, unsigned int),
          void (*Update)(T *, const unsigned char *, unsigned int),
          bool (*Verify)(T *, const unsigned char *, std::size_t)>
bool verify(const bytes &key, const bytes &data, const bytes &digest) {
  T ctx;
  Init(&ctx, key.data(), static_cast<unsigned int>(key.size()));
  Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
  bool ok = Verify(&ctx, digest.data(), digest.size());
  // The context must be finished after a failed comparison as well as after a match, so this is
  // checked before ok is returned.
  EXPECT_EQ(ctx.ctx, nullptr);
  return ok;
}

// Final gets no length and writes the whole digest, so Len must be the algorithm's full digest
// size or the write would run past out.
template <typename T, void (*Init)(T *), void (*Update)(T *, const unsigned char *, unsigned int),
          void (*Final)(T *, unsigned char *), unsigned int Len>
bytes digest(const bytes &data) {
  T ctx;
  Init(&ctx);
  Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
  bytes out(Len);
  Final(&ctx, out.data());
  return out;
}

// Pastes alg into the names: MAC(md5, 16) gives the name "md5", the HMAC functions starting with
// kel_hmacmd5_ and the hash functions starting with kel_md5_. LEN serves both as the MAC length
// and as the digest buffer size.
#define MAC(alg, LEN)                                                                          \
  mac {                                                                                        \
    #alg, LEN, sign<kel_hmac##alg##_t, kel_hmac##alg##_init, kel_hmac##alg##_update,          \
                    kel_hmac##alg##_sign>,                                                     \
        verify<kel_hmac##alg##_t, kel_hmac##alg##_init, kel_hmac##alg##_update,                \
               kel_hmac##alg##_verify>,                                                        \
        digest<kel_##alg##_t, kel_##alg##_init, kel_##alg##_update, kel_##alg##_final, LEN>    \
  }

const mac hmd5 = MAC(md5, 16);
const mac hsha1 = MAC(sha1, 20);
const mac hsha224 = MAC(sha224, 28);
const mac hsha256 = MAC(sha256, 32);
const mac hsha384 = MAC(sha384, 48);
const mac hsha512 = MAC(sha512, 64);

// One row of the vector table. The length of expected, halved, is the MAC length asked for: 24
// digits in the truncated MD5 row mean a 12-byte MAC.
struct mac_case {
  // Points at one of the mac objects above, which are shared by many rows.
  const mac *alg;
  bytes key;
  bytes data;
  const char *expected;  // shorter than the MAC for a truncated one
};

// These inputs must stay above cases: its rows copy them during static initialisation, which
// follows the order of definition within a file, so a later vector would be copied before it was
// built.
const bytes jefe = text("Jefe");
const bytes nothing = text("what do ya want for nothing?");
const bytes hi = text("Hi There");
const bytes trunc = text("Test With Truncation");
// Used with keys of 80 bytes for MD5 and SHA-1 and of 131 bytes for SHA-2. Both exceed the
// algorithm's block of 64 or 128 bytes, so these rows go through the hashing of the key.
const bytes bigkey1 = text("Test Using Larger Than Block-Size Key - Hash Key First");
// 73 bytes, more than one 64-byte block of MD5 or SHA-1.
const bytes bigkey2 =
    text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
// 152 bytes, so the data passes even the 128-byte block of SHA-384 and SHA-512.
const bytes bigboth = text(
    "This is a test using a larger than block-size key and a larger than block-size data. The "
    "key needs to be hashed before being used by the HMAC algorithm.");

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2).
const mac_case cases[] = {
    {&hmd5, repeat(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
    {&hmd5, jefe, nothing, "750c783e6ab0b503eaa86e310a5db738"},
    {&hmd5, repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {&hmd5, counting(1, 25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {&hmd5, repeat(0x0c, 16), trunc, "56461ef2342edc00f9bab995"},
    {&hmd5, repeat(0xaa, 80), bigkey1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {&hmd5, repeat(0xaa, 80), bigkey2, "6f630fad67cda0ee1fb1f562db3aa53e"},
    {&hsha1, repeat(0x0b, 20), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
    {&hsha1, jefe, nothing, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {&hsha1, repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {&hsha1, counting(1, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {&hsha1, repeat(0x0c, 20), trunc, "4c1a03424b55e07fe7f27be1"},
    {&hsha1, repeat(0xaa, 80), bigkey1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {&hsha1, repeat(0xaa, 80), bigkey2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {&hsha224, repeat(0x0b, 20), hi, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {&hsha224, jefe, nothing, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {&hsha224, repeat(0xaa, 20), repeat(0xdd, 50),
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
    {&hsha224, counting(1, 25), repeat(0xcd, 50),
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
    {&hsha224, repeat(0x0c, 20), trunc, "0e2aea68a90c8d37c988bcdb9fca6fa8"},
    {&hsha224, repeat(0xaa, 131), bigkey1,
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {&hsha224, repeat(0xaa, 131), bigboth,
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
    {&hsha256, repeat(0x0b, 20), hi,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {&hsha256, jefe, nothing, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {&hsha256, repeat(0xaa, 20), repeat(0xdd, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {&hsha256, counting(1, 25), repeat(0xcd, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {&hsha256, repeat(0x0c, 20), trunc, "a3b6167473100ee06e0c796c2955552b"},
    {&hsha256, repeat(0xaa, 131), bigkey1,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {&hsha256, repeat(0xaa, 131), bigboth,
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {&hsha384, repeat(0x0b, 20), hi,
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
     "fa9cb6"},
    {&hsha384, jefe, nothing,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
     "b21649"},
    {&hsha384, repeat(0xaa, 20), repeat(0xdd, 50),
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101"
     "a34f27"},
    {&hsha384, counting(1, 25), repeat(0xcd, 50),
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c6"
     "74cffb"},
    {&hsha384, repeat(0x0c, 20), trunc, "3abf34c3503b2a23a46efc619baef897"},
    {&hsha384, repeat(0xaa, 131), bigkey1,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
     "f44952"},
    {&hsha384, repeat(0xaa, 131), bigboth,
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c"
     "46523e"},
    {&hsha512, repeat(0x0b, 20), hi,
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
     "a3f4e4be9d914eeb61f1702e696c203a126854"},
    {&hsha512, jefe, nothing,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
     "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {&hsha512, repeat(0xaa, 20), repeat(0xdd, 50),
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
     "67c807b946a337bee8942674278859e13292fb"},
    {&hsha512, counting(1, 25), repeat(0xcd, 50),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5"
     "788063a5f19741120c4f2de2adebeb10a298dd"},
    {&hsha512, repeat(0x0c, 20), trunc, "415fad6271580a531d4179bc891d87a6"},
    {&hsha512, repeat(0xaa, 131), bigkey1,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
     "6a1e5295e64f73f63f0aec8b915a985d786598"},
    {&hsha512, repeat(0xaa, 131), bigboth,
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3"
     "e4de15134676fb6de0446065c97440fa8c6a58"},
};

TEST(Hmac, RfcVectorsSignAndVerify) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.alg->name) + " " + c.expected);
    bytes want = from_hex(c.expected);
    // Signing to want.size() bytes lets full and truncated rows share this check.
    EXPECT_EQ(c.alg->sign(c.key, c.data, want.size()), want);
    EXPECT_TRUE(c.alg->verify(c.key, c.data, want));
    bytes wrong = want;
    // Flips one bit in the last byte, which a comparison that stopped early would miss.
    wrong.back() ^= 1;
    EXPECT_FALSE(c.alg->verify(c.key, c.data, wrong));
  }
}

// Compares signing with a key to signing with that key's digest. The two agree exactly when the
// library hashes the key first, so no stored vectors are needed.
TEST(Hmac, OnlyKeysLongerThanTheBlockAreHashed) {
  const bytes data = text("some data");
  // The block size follows the hash underneath: 64 bytes up to SHA-256, 128 for SHA-384 and
  // SHA-512.
  struct {
    const mac *alg;
    std::size_t block;
  } algs[] = {{&hmd5, 64},     {&hsha1, 64},     {&hsha224, 64},
              {&hsha256, 64},  {&hsha384, 128},  {&hsha512, 128}};
  for (const auto &a : algs) {
    SCOPED_TRACE(a.alg->name);
    // A key of exactly the block size is used as it is ...
    bytes block = repeat(0x5a, a.block);
    // Catches a limit that is off by one: if a key of exactly one block were hashed, both sides
    // would be equal.
    EXPECT_NE(a.alg->sign(block, data, a.alg->length),
              a.alg->sign(a.alg->digest(block), data, a.alg->length));
    // ... one byte longer is replaced by its digest.
    bytes longer = repeat(0x5a, a.block + 1);
    EXPECT_EQ(a.alg->sign(longer, data, a.alg->length),
              a.alg->sign(a.alg->digest(longer), data, a.alg->length));
  }
  // 100 bytes: over SHA-256's 64-byte block, under SHA-384's 128.
  bytes key100 = repeat(0x33, 100);
  // The same 100-byte key falls on different sides of the limit, so one block size applied to all
  // SHA-2 variants would fail one of these two lines.
  EXPECT_EQ(hsha256.sign(key100, data, 32), hsha256.sign(hsha256.digest(key100), data, 32));
  EXPECT_NE(hsha384.sign(key100, data, 48), hsha384.sign(hsha384.digest(key100), data, 48));
}

TEST(Hmac, VerifyRefusesEmptyAndOverlongDigests) {
  const bytes key = text("key"), data = text("data");
  bytes full = hsha256.sign(key, data, 32);
  // A 10-byte prefix is accepted, which is what makes the two refusals below worth checking
  // separately.
  EXPECT_TRUE(hsha256.verify(key, data, bytes(full.begin(), full.begin() + 10)));
  // Comparing zero bytes would succeed for any key and data, so an empty digest has to be refused
  // outright.
  EXPECT_FALSE(hsha256.verify(key, data, bytes()));
  bytes longer = full;
  longer.push_back(0);
  // The first 32 of these 33 bytes are right; a comparison clipped to the MAC length would accept
  // them.
  EXPECT_FALSE(hsha256.verify(key, data, longer));
}

TEST(Hmac, EmptyKeyAndData) {
  // HMAC-SHA256 with an empty key over empty data.
  EXPECT_EQ(hsha256.sign(bytes(), bytes(), 32),
            from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  // data() of an empty vector may be null, so init and update have to cope with a null pointer of
  // length 0.
  EXPECT_EQ(hmd5.sign(bytes(), bytes(), 16), from_hex("74e6f7298a9c2d168935f58c001bad88"));
}

// Neither sign nor verify is reached here, so invalidate is the call that has to release the state
// and clear the pointer.
TEST(Hmac, InvalidateReleasesAnUnfinishedState) {
  kel_hmacsha512_t ctx;
  kel_hmacsha512_init(&ctx, reinterpret_cast<const unsigned char *>("k"), 1);
  kel_hmacsha512_update(&ctx, reinterpret_cast<const unsigned char *>("x"), 1);
  kel_hmacsha512_invalidate(&ctx);
  EXPECT_EQ(ctx.ctx, nullptr);
}

}  // namespace
