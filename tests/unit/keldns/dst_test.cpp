/*
 * Exercises the dst key library: result codes, key generation, signing and verifying, key tags,
 * shared secrets, and the DNS and file forms of keys. Most tests run on a fixture that sets up a
 * memory context, the library, a temporary directory and the owner name "example."; keys go from
 * generation through a wire buffer or a .key/.private pair and are compared with the one that
 * comes back. Tests free their keys before the fixture shuts the library down and then destroys
 * the memory context. The file tests also edit or block the written files to see what the reader
 * and writer do when something is wrong.
 */
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <dst/result.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// Gives each test a fresh memory context and directory, so key files of one test can't be picked
// up by another. Tests must free their keys before TearDown, which destroys the context the keys
// were made with.
class DstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dsttest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // name refers to the storage in fname, which is why both are members and live as long as the
    // fixture.
    name = dns_fixedname_initname(&fname);
    ASSERT_EQ(dns_name_fromstring(name, "example.", 0, nullptr), KEL_R_SUCCESS);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The library was initialised with mctx, so it has to go before the context does.
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }
  // Makes a key for the fixture's name with protocol 3 and, by default, flags 0x0100 (zone key). A
  // failure is recorded without stopping the test and the result is then null, so callers that go
  // on to use the key check it with ASSERT_NE.
  dst_key_t *generate(unsigned int alg, unsigned int bits, unsigned int flags = 0x0100) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(name, alg, bits, 0, flags, 3, dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    return key;
  }
  std::string path(const std::string &f) { return dir + "/" + f; }
  // Type 0 and a null directory give the bare name, such as Kexample.+008+12345, to which callers
  // add ".key" or ".private". The return reads buf as a C string, so it relies on
  // dst_key_buildfilename terminating the text.
  std::string basename(const dst_key_t *key) {
    char buf[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_buildfilename(key, 0, nullptr, &b), KEL_R_SUCCESS);
    return buf;
  }

  kel_mem_t *mctx = nullptr;
  std::string dir;
  dns_fixedname_t fname;
  dns_name_t *name = nullptr;
};

// Runs one whole signing pass: create a context, add the data, sign into a 1024-byte buffer and
// cut that to the used length. The memory context is private to the call, so the signing context
// must be destroyed before it.
std::vector<unsigned char> sign(dst_key_t *key, const std::string &data) {
  dst_context_t *ctx = nullptr;
  kel_mem_t *m = nullptr;
  EXPECT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  EXPECT_EQ(dst_context_create(key, m, &ctx), KEL_R_SUCCESS);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())),
                 static_cast<unsigned int>(data.size())};
  EXPECT_EQ(dst_context_adddata(ctx, &r), KEL_R_SUCCESS);
  std::vector<unsigned char> sig(1024);
  kel_buffer_t b;
  kel_buffer_init(&b, sig.data(), static_cast<unsigned int>(sig.size()));
  EXPECT_EQ(dst_context_sign(ctx, &b), KEL_R_SUCCESS);
  sig.resize(kel_buffer_usedlength(&b));
  dst_context_destroy(&ctx);
  kel_mem_destroy(&m);
  return sig;
}

// Mirrors sign, but returns the result of the check so that callers can expect a failure. The
// signature is taken by value because a region needs a non-const pointer. maxbits limits the size
// of the RSA exponent; the default 0 accepts the exponents of the keys generated here.
kel_result_t verify(dst_key_t *key, const std::string &data, std::vector<unsigned char> sig,
                    unsigned int maxbits = 0) {
  dst_context_t *ctx = nullptr;
  kel_mem_t *m = nullptr;
  EXPECT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  EXPECT_EQ(dst_context_create(key, m, &ctx), KEL_R_SUCCESS);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())),
                 static_cast<unsigned int>(data.size())};
  EXPECT_EQ(dst_context_adddata(ctx, &r), KEL_R_SUCCESS);
  kel_region_t s{sig.data(), static_cast<unsigned int>(sig.size())};
  // Kept in a variable because both contexts still have to be destroyed before returning.
  kel_result_t result = dst_context_verify2(ctx, maxbits, &s);
  dst_context_destroy(&ctx);
  kel_mem_destroy(&m);
  return result;
}

TEST(DstResult, RangeAndTexts) {
  dst_result_register();
  // The dst codes have a range of their own starting at 0x20000, which keeps them apart from the
  // kel and dns codes.
  EXPECT_EQ(DST_R_UNSUPPORTEDALG, 0x20000u);
  EXPECT_STREQ(kel_result_totext(DST_R_VERIFYFAILURE), "verify failure");
  EXPECT_STREQ(kel_result_totext(DST_R_NOTSUPPORTED), "not supported");
  // What reaches message code must be a DNS result.
  EXPECT_EQ(dst_result_todns(DST_R_VERIFYFAILURE), DNS_R_SIGINVALID);
  EXPECT_EQ(dst_result_todns(DST_R_UNSUPPORTEDALG), DNS_R_BADALG);
  EXPECT_EQ(dst_result_todns(DST_R_INVALIDPUBLICKEY), DNS_R_KEYUNAUTHORIZED);
  EXPECT_EQ(dst_result_todns(KEL_R_SUCCESS), KEL_R_SUCCESS);
  // A code from outside the dst range passes through unchanged, as success does above.
  EXPECT_EQ(dst_result_todns(KEL_R_NOSPACE), KEL_R_NOSPACE);
  // The full path to a response code: verify failure becomes DNS_R_SIGINVALID, and that becomes
  // NOTAUTH.
  EXPECT_EQ(dns_result_torcode(dst_result_todns(DST_R_VERIFYFAILURE)), dns_rcode_notauth);
}

TEST_F(DstTest, UnknownEnginesAndUnusableLabelsAreRefused) {
  // SetUp has already initialised the library; these calls repeat it with an engine name, once
  // unknown and once null. No engine at all is valid, an unknown one is an error.
  EXPECT_EQ(dst_lib_init2(mctx, nullptr, "no-such-engine", 5), DST_R_NOENGINE);
  EXPECT_EQ(dst_lib_init2(mctx, nullptr, nullptr, 5), KEL_R_SUCCESS);
  // The engine can come from the argument or from the part of the label before a colon. The row
  // with a null engine and "pkcs11:pkcs11:object=..." shows this: it gets as far as the PIN check
  // instead of ending in DST_R_NOENGINE.
  const struct {
    int alg;
    const char *engine;
    const char *label;
    kel_result_t result;
  } cases[] = {
      // No engine given, and none before a colon of the label.
      {8, nullptr, "k", DST_R_NOENGINE},
      {8, "", "k", DST_R_NOENGINE},
      {8, nullptr, ":k", DST_R_NOENGINE},
      {8, "no-such-engine", "k", DST_R_NOENGINE},
      {8, nullptr, "no-such-engine:k", DST_R_NOENGINE},
      // A PIN in the label would be written into the .private file.
      {8, "pkcs11", "object=k;pin-value=1234", DST_R_PININLABEL},
      {13, nullptr, "pkcs11:pkcs11:object=k;pin-value=1234", DST_R_PININLABEL},
      {8, "pkcs11", "pkcs11:", DST_R_INVALIDPARAM},
      // Only RSA and ECDSA keys sign in a token.
      {DST_ALG_ECCGOST, "pkcs11", "k", DST_R_NOTSUPPORTED},
      {DST_ALG_HMACSHA256, "pkcs11", "k", DST_R_UNSUPPORTEDALG},
      {DST_ALG_DH, "pkcs11", "k", DST_R_UNSUPPORTEDALG},
  };
  for (const auto &c : cases) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_fromlabel(name, c.alg, 0x0100, 3, dns_rdataclass_in, c.engine, c.label,
                                nullptr, mctx, &key),
              c.result)
        << c.label;
    // A refused call must leave the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(key, nullptr);
  }
  dst_key_t *key = nullptr;
  dst_gss_cred_id_t cred = nullptr;
  EXPECT_EQ(dst_gssapi_acquirecred(name, false, &cred), KEL_R_NOTIMPLEMENTED);
  // ECC-GOST is a known algorithm number without support, so it gives DST_R_NOTSUPPORTED and not
  // DST_R_UNSUPPORTEDALG.
  EXPECT_FALSE(dst_algorithm_supported(DST_ALG_ECCGOST));
  EXPECT_EQ(dst_key_generate(name, DST_ALG_ECCGOST, 0, 0, 0x0100, 3, 1, mctx, &key),
            DST_R_NOTSUPPORTED);
}

// One algorithm with a key size and its expected signature length. For RSA the length follows from
// the modulus, 2048 bits giving 256 bytes. DSA has a fixed 41 bytes: one for T and 20 each for R
// and S. ECDSA has two numbers of the curve's size, 2 * 32 = 64 or 2 * 48 = 96.
struct AlgCase {
  unsigned int alg;
  unsigned int bits;
  unsigned int sigsize;  // 0: modulus size
};

class DstAlgTest : public DstTest, public ::testing::WithParamInterface<AlgCase> {};

// Every signing algorithm: generate, sign, verify, reject a changed
// message, survive DNS and file round trips with the same id.
TEST_P(DstAlgTest, SignVerifyAndRoundTrips) {
  AlgCase c = GetParam();
  dst_key_t *key = generate(c.alg, c.bits);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(dst_key_isprivate(key));
  EXPECT_TRUE(dst_key_iszonekey(key));
  unsigned int expect = c.sigsize != 0 ? c.sigsize : c.bits / 8;
  unsigned int n = 0;
  ASSERT_EQ(dst_key_sigsize(key, &n), KEL_R_SUCCESS);
  EXPECT_EQ(n, expect);

  std::vector<unsigned char> sig = sign(key, "some data");
  EXPECT_EQ(sig.size(), expect);
  EXPECT_EQ(verify(key, "some data", sig), KEL_R_SUCCESS);
  EXPECT_EQ(verify(key, "some datb", sig), DST_R_VERIFYFAILURE);
  std::vector<unsigned char> bad = sig;
  // Flips one bit in the middle. The length stays right, so the refusal has to come from the
  // signature check itself.
  bad[bad.size() / 2] ^= 1;
  EXPECT_EQ(verify(key, "some data", bad), DST_R_VERIFYFAILURE);
  // Now the signature is one byte short as well; a wrong length must give the same verify failure,
  // not some other error.
  bad.pop_back();
  EXPECT_EQ(verify(key, "some data", bad), DST_R_VERIFYFAILURE);

  // DNS form: the id is the tag of the rdata.
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  ASSERT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
  kel_region_t r;
  kel_buffer_usedregion(&b, &r);
  // r covers the bytes that dst_key_todns wrote. The algorithm is passed because RSAMD5 takes its
  // tag from the key data instead of the checksum.
  EXPECT_EQ(dst_region_computeid(&r, c.alg), dst_key_id(key));
  dst_key_t *pub = nullptr;
  // Reads from the same buffer that was just filled; its used part is the input.
  ASSERT_EQ(dst_key_fromdns(name, dns_rdataclass_in, &b, mctx, &pub), KEL_R_SUCCESS);
  EXPECT_FALSE(dst_key_isprivate(pub));
  EXPECT_EQ(dst_key_id(pub), dst_key_id(key));
  EXPECT_EQ(dst_key_size(pub), dst_key_size(key));
  EXPECT_TRUE(dst_key_pubcompare(key, pub, false));
  // The wire form has no private part, so the full comparison fails where the public one above
  // succeeds.
  EXPECT_FALSE(dst_key_compare(key, pub));
  EXPECT_EQ(verify(pub, "some data", sig), KEL_R_SUCCESS);

  // Files.
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  dst_key_t *back = nullptr;
  ASSERT_EQ(dst_key_fromfile(name, dst_key_id(key), c.alg, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                             dir.c_str(), mctx, &back),
            KEL_R_SUCCESS);
  // True just when the private part came back too, unlike the comparison with pub above.
  EXPECT_TRUE(dst_key_compare(key, back));
  EXPECT_EQ(verify(back, "some data", sign(back, "some data")), KEL_R_SUCCESS);
  // Signing with the key from the files and verifying with the one from the wire ties both copies
  // to the same pair.
  EXPECT_EQ(verify(pub, "x", sign(back, "x")), KEL_R_SUCCESS);

  dst_key_free(&back);
  dst_key_free(&pub);
  dst_key_free(&key);
}

// The name suffix is made from the algorithm number alone and gtest needs unique names, so a
// second row for the same algorithm would need a different suffix.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, DstAlgTest,
    ::testing::Values(AlgCase{DST_ALG_RSAMD5, 1024, 0}, AlgCase{DST_ALG_RSASHA1, 1024, 0},
                      AlgCase{DST_ALG_NSEC3RSASHA1, 1024, 0},
                      AlgCase{DST_ALG_RSASHA256, 2048, 0}, AlgCase{DST_ALG_RSASHA512, 1024, 0},
                      AlgCase{DST_ALG_DSA, 1024, 41}, AlgCase{DST_ALG_NSEC3DSA, 1024, 41},
                      AlgCase{DST_ALG_ECDSA256, 256, 64}, AlgCase{DST_ALG_ECDSA384, 384, 96}),
    [](const ::testing::TestParamInfo<AlgCase> &i) { return "alg" + std::to_string(i.param.alg); });

TEST_F(DstTest, HmacKeys) {
  // Key sizes equal to the digest size, plus one of 13 bits to cover a secret that doesn't end on
  // a byte boundary. The MAC size depends on the hash and not on the key, so that row still
  // expects 32 bytes.
  struct {
    unsigned int alg, bits, macsize;
  } cases[] = {{DST_ALG_HMACMD5, 128, 16},    {DST_ALG_HMACSHA1, 160, 20},
               {DST_ALG_HMACSHA224, 224, 28}, {DST_ALG_HMACSHA256, 256, 32},
               {DST_ALG_HMACSHA384, 384, 48}, {DST_ALG_HMACSHA512, 512, 64},
               {DST_ALG_HMACSHA256, 13, 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alg);
    dst_key_t *key = generate(c.alg, c.bits, 0x0200);
    ASSERT_NE(key, nullptr);
    unsigned char secret[64];
    kel_buffer_t b;
    kel_buffer_init(&b, secret, sizeof(secret));
    ASSERT_EQ(dst_key_tobuffer(key, &b), KEL_R_SUCCESS);
    // Rounded up to whole bytes: 13 bits give (13 + 7) / 8 = 2.
    EXPECT_EQ(kel_buffer_usedlength(&b), (c.bits + 7) / 8);
    if (c.bits % 8 != 0) {
      // The unused low bits of the last byte must be zero. For 13 bits that is byte 1, with 5 bits
      // in use and the mask (1 << 3) - 1 = 7.
      EXPECT_EQ(secret[c.bits / 8] & ((1 << (8 - c.bits % 8)) - 1), 0);
    }
    std::vector<unsigned char> mac = sign(key, "msg");
    EXPECT_EQ(mac.size(), c.macsize);
    EXPECT_EQ(verify(key, "msg", mac), KEL_R_SUCCESS);
    EXPECT_EQ(verify(key, "msh", mac), DST_R_VERIFYFAILURE);
    // Truncated MACs down to half the digest, no further.
    std::vector<unsigned char> half(mac.begin(), mac.begin() + std::max(10u, c.macsize / 2));
    // The floor is half the digest but at least 10 bytes: HMAC-MD5 has 16 / 2 = 8 and so uses 10,
    // HMAC-SHA256 uses 16.
    EXPECT_EQ(verify(key, "msg", half), KEL_R_SUCCESS);
    // Nine bytes are below the floor of 10 for every row, so a correct prefix is still refused.
    std::vector<unsigned char> tooshort(mac.begin(), mac.begin() + 9);
    EXPECT_EQ(verify(key, "msg", tooshort), DST_R_VERIFYFAILURE);

    // The secret survives a file round trip, .private mode 0600.
    dst_key_setbits(key, static_cast<std::uint16_t>(c.macsize * 8));
    ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY,
                             dir.c_str()),
              KEL_R_SUCCESS);
    dst_key_t *back = nullptr;
    std::string file = path(basename(key) + ".private");
    // The path already has the directory in it, so the directory argument is null.
    ASSERT_EQ(dst_key_fromnamedfile(file.c_str(), nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                    mctx, &back),
              KEL_R_SUCCESS);
    EXPECT_TRUE(dst_key_compare(key, back));
    // The bit count set before writing must come back from the file; it is a separate value from
    // the key size, 256 against 13 in the last row.
    EXPECT_EQ(dst_key_getbits(back), c.macsize * 8);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    dst_key_free(&back);
    dst_key_free(&key);
  }
}

// Both sides combine their own private value with the other's public one and must get the same
// bytes. This works because the two 768-bit keys share their prime and generator, which is checked
// first.
TEST_F(DstTest, DiffieHellmanSharedSecret) {
  dst_key_t *a = generate(DST_ALG_DH, 768, 0);
  dst_key_t *b = generate(DST_ALG_DH, 768, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(dst_key_paramcompare(a, b));
  unsigned char s1[256], s2[256];
  kel_buffer_t b1, b2;
  kel_buffer_init(&b1, s1, sizeof(s1));
  kel_buffer_init(&b2, s2, sizeof(s2));
  ASSERT_EQ(dst_key_computesecret(a, b, &b1), KEL_R_SUCCESS);
  ASSERT_EQ(dst_key_computesecret(b, a, &b2), KEL_R_SUCCESS);
  // Equal lengths are required first, since the memcmp below uses the length of b1 for both
  // buffers.
  ASSERT_EQ(kel_buffer_usedlength(&b1), kel_buffer_usedlength(&b2));
  EXPECT_EQ(std::memcmp(s1, s2, kel_buffer_usedlength(&b1)), 0);
  // The well-known prime goes on the wire as its index (RFC 2539).
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t w;
  kel_buffer_init(&w, wire, sizeof(wire));
  ASSERT_EQ(dst_key_todns(a, &w), KEL_R_SUCCESS);
  // Bytes 0 to 3 are flags, protocol and algorithm. Bytes 4 and 5 are the prime length, here 1,
  // and byte 6 is the index 1 in place of the 96 bytes a 768-bit prime would take.
  EXPECT_EQ(wire[4], 0);
  EXPECT_EQ(wire[5], 1);
  EXPECT_EQ(wire[6], 1);
  dst_key_t *pub = nullptr;
  ASSERT_EQ(dst_key_fromdns(name, 1, &w, mctx, &pub), KEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_pubcompare(a, pub, false));
  // A file round trip keeps the secret usable.
  ASSERT_EQ(dst_key_tofile(a, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, dir.c_str()),
            KEL_R_SUCCESS);
  dst_key_t *back = nullptr;
  ASSERT_EQ(dst_key_fromfile(name, dst_key_id(a), DST_ALG_DH, 0x7000000, dir.c_str(), mctx,
                             &back),
            KEL_R_SUCCESS);
  // The full comparison covers the private value, without which the key read back could not
  // compute a secret.
  EXPECT_TRUE(dst_key_compare(a, back));
  dst_key_free(&back);
  dst_key_free(&pub);
  dst_key_free(&a);
  dst_key_free(&b);
}

TEST_F(DstTest, BadGenerationSizes) {
  dst_key_t *key = nullptr;
  // Sizes outside what the algorithm takes: too small or too large for RSA, and for DSA 800, which
  // is not a multiple of 64, and 2048, which is over 1024. An HMAC key of zero bits and a 64-bit
  // DH prime are refused too.
  struct {
    unsigned int alg, bits;
  } cases[] = {{DST_ALG_RSASHA256, 256}, {DST_ALG_RSASHA256, 8192}, {DST_ALG_RSASHA512, 512},
               {DST_ALG_DSA, 800},       {DST_ALG_DSA, 2048},       {DST_ALG_HMACSHA1, 0},
               {DST_ALG_DH, 64}};
  for (const auto &c : cases) {
    EXPECT_EQ(dst_key_generate(name, c.alg, c.bits, 0, 0x100, 3, 1, mctx, &key),
              DST_R_INVALIDPARAM)
        << c.alg << " " << c.bits;
    EXPECT_EQ(key, nullptr);
  }
}

// RFC 4034 App. B: the checksum, and B.1 for RSAMD5.
TEST(DstKeyId, ComputeId) {
  // Nine bytes, an odd number on purpose: the checksum then has to treat the last byte as the high
  // half of a word.
  unsigned char rd[] = {0x01, 0x00, 0x03, 0x05, 0x01, 0x02, 0x03, 0xfe, 0xff};
  kel_region_t r{rd, sizeof(rd)};
  // Sum of the big-endian 16-bit words; the lone 0xff counts as 0xff00. The total is 0x10805.
  std::uint32_t ac = 0x0100 + 0x0305 + 0x0102 + 0x03fe + 0xff00;
  // Folds the carry back in: 0x10805 + 1 = 0x10806, so the tag is 0x0806.
  ac += (ac >> 16) & 0xffff;
  EXPECT_EQ(dst_region_computeid(&r, 5), ac & 0xffff);
  // For RSAMD5 the tag is the third and second bytes from the end, here 0x03 and 0xfe. The shift
  // binds tighter than the or, so this is 0xfe | 0x0300 = 0x03fe.
  EXPECT_EQ(dst_region_computeid(&r, DST_ALG_RSAMD5), 0xfeff >> 8 | 0x0300);
  // Revocation changes the checksum tag, not the RSAMD5 one.
  EXPECT_NE(dst_region_computerid(&r, 5), dst_region_computeid(&r, 5));
  // The revoke bit is in the flags at the front, which the RSAMD5 tag doesn't read. In the
  // checksum case above it adds 0x80 and turns 0x0806 into 0x0886.
  EXPECT_EQ(dst_region_computerid(&r, DST_ALG_RSAMD5), dst_region_computeid(&r, DST_ALG_RSAMD5));
}

TEST_F(DstTest, RevokeChangesIdAndRid) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 256, 0x0101);
  // rid is the tag the key would have with the revoke bit set; both are available before the key
  // is revoked.
  std::uint16_t id = dst_key_id(key), rid = dst_key_rid(key);
  EXPECT_NE(id, rid);
  // Sets the revoke bit, which must also recompute the stored id: a tag left as it was would no
  // longer match the key's rdata.
  dst_key_setflags(key, dst_key_flags(key) | 0x0080);
  EXPECT_EQ(dst_key_id(key), rid);
  EXPECT_EQ(dst_key_rid(key), rid);  // once revoked, it stays so
  EXPECT_NE(dst_key_rid(key), id);
  char text[DST_KEY_FORMATSIZE];
  dst_key_format(key, text, sizeof(text));
  // The name has no final dot and the id no leading zeros, unlike in the file names.
  EXPECT_EQ(std::string(text), "example/ECDSAP256SHA256/" + std::to_string(rid));
  dst_key_free(&key);
}

TEST_F(DstTest, FileNamesAndContents) {
  dst_key_t *key = generate(DST_ALG_RSASHA256, 1024, 0x0101);
  char buf[256];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dst_key_buildfilename(key, DST_TYPE_PRIVATE, "keys", &b), KEL_R_SUCCESS);
  // The pattern is K, the name with its final dot, the algorithm in three digits and the id in
  // five, so a small id such as 42 becomes 00042.
  char expect[64];
  std::snprintf(expect, sizeof(expect), "keys/Kexample.+008+%05u.private", dst_key_id(key));
  EXPECT_STREQ(buf, expect);
  kel_buffer_t tiny;
  char small[8];
  kel_buffer_init(&tiny, small, sizeof(small));
  // The bare name has 19 characters and can't fit in 8 bytes; this must be an error and not a
  // shortened name.
  EXPECT_EQ(dst_key_buildfilename(key, 0, nullptr, &tiny), KEL_R_NOSPACE);

  // Times are seconds since 1970 and are written as YYYYMMDDHHMMSS in UTC: 1000000000 is
  // 2001-09-09 01:46:40, 1700000000 is 2023-11-14 22:13:20.
  dst_key_settime(key, DST_TIME_CREATED, 1000000000);
  dst_key_settime(key, DST_TIME_ACTIVATE, 1700000000);
  dst_key_setttl(key, 3600);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  std::ifstream pubf(path(basename(key) + ".key"));
  std::stringstream pubs;
  pubs << pubf.rdbuf();
  std::string pubtext = pubs.str();
  // Flags 0x0101 have the SEP bit next to the zone bit, which makes this a key-signing key and
  // gives 257 in the record below.
  EXPECT_NE(pubtext.find("; This is a key-signing key, keyid "), std::string::npos);
  EXPECT_NE(pubtext.find("; Created: 20010909014640"), std::string::npos);
  // The key data starts with the exponent: length 3, then 1, 0, 1 for 65537. In base64 these four
  // bytes begin with AwEAA whatever the modulus is. The leading newline ties the match to the
  // start of a line.
  EXPECT_NE(pubtext.find("\nexample. 3600 IN DNSKEY 257 3 8 AwEAA"), std::string::npos);
  std::ifstream privf(path(basename(key) + ".private"));
  std::string line;
  // The first three lines have a fixed order and are read one by one; the remaining fields are
  // searched as one text.
  std::getline(privf, line);
  EXPECT_EQ(line, "Private-key-format: v1.3");
  std::getline(privf, line);
  EXPECT_EQ(line, "Algorithm: 8 (RSASHA256)");
  std::getline(privf, line);
  // rfind with position 0 is a prefix test: the match may start at index 0 and nowhere else.
  EXPECT_EQ(line.rfind("Modulus: ", 0), 0u);
  std::stringstream rest;
  rest << privf.rdbuf();
  EXPECT_NE(rest.str().find("\nCreated: 20010909014640\n"), std::string::npos);
  EXPECT_NE(rest.str().find("\nActivate: 20231114221320\n"), std::string::npos);
  // A time that was not set gets no line at all.
  EXPECT_EQ(rest.str().find("Publish:"), std::string::npos);
  dst_key_free(&key);
}

TEST_F(DstTest, TimingMetadataRoundTrip) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  // One value per time index, and the loops include DST_MAX_TIMES itself, so a larger limit needs
  // more values here. They include 1 and 0xfffffffe, near the ends of the unsigned 32-bit range;
  // the latter is past what a signed value can hold.
  const kel_stdtime_t t[] = {1, 0x7fffffff, 1234567890, 0xfffffffe, 86400, 1600000000};
  for (int i = 0; i <= DST_MAX_TIMES; i++) dst_key_settime(key, i, t[i]);
  // One index is cleared again, to see that an unset time comes back as not found and not as zero.
  dst_key_unsettime(key, DST_TIME_REVOKE);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  dst_key_t *back = nullptr;
  // The name has no suffix here, while the call further down passes the .key name; both must lead
  // to the two files of the key.
  ASSERT_EQ(dst_key_fromnamedfile(path(basename(key)).c_str(), nullptr,
                                  DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &back),
            KEL_R_SUCCESS);
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    kel_stdtime_t when = 0;
    if (i == DST_TIME_REVOKE) {
      EXPECT_EQ(dst_key_gettime(back, i, &when), KEL_R_NOTFOUND);
    } else {
      ASSERT_EQ(dst_key_gettime(back, i, &when), KEL_R_SUCCESS) << i;
      EXPECT_EQ(when, t[i]);
    }
  }
  int major, minor;
  dst_key_getprivateformat(back, &major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 3);
  dst_key_free(&back);

  // v1.2 writes no metadata; reading it reports 1.2.
  dst_key_setprivateformat(key, 1, 2);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dst_key_fromnamedfile(path(basename(key) + ".key").c_str(), nullptr,
                                  DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &back),
            KEL_R_SUCCESS);
  dst_key_getprivateformat(back, &major, &minor);
  EXPECT_EQ(minor, 2);
  kel_stdtime_t when;
  // key still has its creation time, so not finding it in back shows that the v1.2 file left it
  // out.
  EXPECT_EQ(dst_key_gettime(back, DST_TIME_CREATED, &when), KEL_R_NOTFOUND);
  dst_key_free(&back);
  dst_key_free(&key);
}

// Replaces the contents of p. The stream closes on return, so the text is on file before a reader
// opens it.
void writefile(const std::string &p, const std::string &text) {
  std::ofstream f(p);
  f << text;
}

// Returns the whole file, or an empty string if it can't be opened.
std::string readfile(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(DstTest, PrivateFileReaderIsLenient) {
  dst_key_t *key = generate(DST_ALG_ECDSA384, 0);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  std::string priv = path(basename(key) + ".private");
  std::string text = readfile(priv);
  // A later minor version with unknown fields still reads.
  std::string edited = text;
  // Both version strings have four characters, so the rest of the text keeps its place.
  edited.replace(edited.find("v1.3"), 4, "v1.7");
  edited += "SomethingNew: whatever this is\nAnother: AAAA\n";
  writefile(priv, edited);
  dst_key_t *back = nullptr;
  ASSERT_EQ(dst_key_fromfile(name, dst_key_id(key), DST_ALG_ECDSA384,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
            KEL_R_SUCCESS);
  int major, minor;
  dst_key_getprivateformat(back, &major, &minor);
  // The reader reports the minor version found in the file, 7, and not the one it writes itself.
  EXPECT_EQ(minor, 7);
  EXPECT_TRUE(dst_key_compare(key, back));
  dst_key_free(&back);

  // Every row starts from the unedited text and has one thing wrong with it. The std::string(text)
  // copies are needed because replace changes the string it is called on.
  struct {
    const char *what;
    std::string text;
  } bad[] = {
      {"major 2", std::string(text).replace(text.find("v1.3"), 4, "v2.0")},
      {"other algorithm", std::string(text).replace(text.find("Algorithm: 14"), 13, "Algorithm: 13")},
      {"no format line", text.substr(text.find('\n') + 1)},
      {"bad base64", std::string(text).replace(text.find("PrivateKey: ") + 12, 4, "!!!!")},
      {"empty", ""},
      {"token key of an engine not there", text + "Engine: no-such-engine\nLabel: x\n"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.what);
    writefile(priv, c.text);
    // Which error comes back is left open; what matters is that the key is refused and that back,
    // null since the free above, stays null.
    EXPECT_NE(dst_key_fromfile(name, dst_key_id(key), DST_ALG_ECDSA384,
                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
              KEL_R_SUCCESS);
    EXPECT_EQ(back, nullptr);
  }

  // A private key of another key pair is refused.
  dst_key_t *other = generate(DST_ALG_ECDSA384, 0);
  ASSERT_EQ(dst_key_tofile(other, DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  // The .key file still belongs to the first key, so the reader gets a well-formed private value
  // that doesn't match the public one beside it.
  writefile(priv, readfile(path(basename(other) + ".private")));
  EXPECT_EQ(dst_key_fromfile(name, dst_key_id(key), DST_ALG_ECDSA384,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
            DST_R_INVALIDPRIVATEKEY);
  // The public file alone still reads.
  ASSERT_EQ(dst_key_fromfile(name, dst_key_id(key), DST_ALG_ECDSA384, DST_TYPE_PUBLIC,
                             dir.c_str(), mctx, &back),
            KEL_R_SUCCESS);
  // The mismatched .private is still in place, so this also shows that a request for the public
  // part doesn't fail on it.
  EXPECT_FALSE(dst_key_isprivate(back));
  dst_key_free(&back);
  dst_key_free(&other);
  dst_key_free(&key);
}

TEST_F(DstTest, PublicFileForms) {
  // Multi-line record, TTL and class in either order, trailing comment.
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  ASSERT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC, dir.c_str()), KEL_R_SUCCESS);
  std::string pub = path(basename(key) + ".key");
  std::string text = readfile(pub);
  // Skips the comment lines above the record; the + 1 drops the newline that was part of the
  // match.
  std::string rec = text.substr(text.find("\nexample. ") + 1);
  // The searched text has 10 characters, so this starts at the first character of the key data.
  // The pop_back below removes the newline at the end of the record.
  std::string b64 = rec.substr(rec.find(" 256 3 13 ") + 10);
  b64.pop_back();
  // In order: class before TTL with a trailing comment; tabs, and key data split after 20
  // characters inside parentheses; no TTL or class, a name in capitals and an algorithm mnemonic.
  std::string forms[] = {
      "example. IN 600 DNSKEY 256 3 13 " + b64 + " ;{id = 1 (zsk)}\n",
      "; comment\n\nexample.\t600\tIN\tDNSKEY\t256 3 13 (\n\t" + b64.substr(0, 20) + "\n\t" +
          b64.substr(20) + " )\n",
      "EXAMPLE. DNSKEY 256 3 ECDSAP256SHA256 " + b64 + "\n",
  };
  for (const std::string &f : forms) {
    SCOPED_TRACE(f);
    writefile(pub, f);
    dst_key_t *back = nullptr;
    ASSERT_EQ(dst_key_fromnamedfile(pub.c_str(), nullptr, DST_TYPE_PUBLIC, mctx, &back),
              KEL_R_SUCCESS);
    EXPECT_TRUE(dst_key_pubcompare(key, back, false));
    EXPECT_EQ(dst_key_id(back), dst_key_id(key));
    dst_key_free(&back);
  }
  // An empty file, a record without algorithm and key, flags that are no number, key data of 3
  // bytes where the curve needs 64, and a parenthesis that is never closed.
  const char *bad[] = {"", "example. IN DNSKEY 256 3\n", "example. IN DNSKEY x 3 13 AAAA\n",
                       "example. IN DNSKEY 256 3 13 AAAA\n", "example. IN DNSKEY 256 3 13 (\n"};
  for (const char *f : bad) {
    SCOPED_TRACE(f);
    writefile(pub, f);
    dst_key_t *back = nullptr;
    EXPECT_NE(dst_key_fromnamedfile(pub.c_str(), nullptr, DST_TYPE_PUBLIC, mctx, &back),
              KEL_R_SUCCESS);
  }
  dst_key_free(&key);
}

TEST_F(DstTest, PrivateFileIsSafe) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  std::string priv = path(basename(key) + ".private");
  // Never written through a symbolic link: the link itself is replaced.
  std::string victim = path("victim");
  writefile(victim, "precious\n");
  // The link sits at the exact path the .private will be written to, so opening that path for
  // writing would reach the victim file.
  ASSERT_EQ(symlink(victim.c_str(), priv.c_str()), 0);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(readfile(victim), "precious\n");
  struct stat st;
  // lstat looks at the path itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(lstat(priv.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string before = readfile(priv);

  // A failed write leaves the existing file as it was: the file-size
  // limit makes the write of the new text fail (also for root).
  {
    dst_key_t *big = generate(DST_ALG_RSASHA256, 2048);
    ASSERT_EQ(dst_key_tofile(big, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
    std::string bigpriv = path(basename(big) + ".private");
    std::string bigbefore = readfile(bigpriv);
    // A different secret under the same name: what a successful write would change.
    dst_key_setprivateformat(big, 1, 2);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an
    // error that the library can report.
    void (*oldsig)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 bytes is far less than the text of a 2048-bit private key. The hard limit is not touched,
    // so the old soft limit can be put back without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    kel_result_t r = dst_key_tofile(big, DST_TYPE_PRIVATE, dir.c_str());
    // Restored before any check on the result, because the limit holds for the whole process,
    // including the test's own output.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldsig);
    EXPECT_EQ(r, DST_R_WRITEERROR);
    // The format was switched to 1.2 above, so even a complete write would have changed the text.
    EXPECT_EQ(readfile(bigpriv), bigbefore);
    // No temporary file is left behind.
    std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 5";
    // Five entries: the victim and a .key and .private for each of the two keys. ls -A also counts
    // names that start with a dot.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    dst_key_free(&big);
  }

  // A public key cannot be written as a private one.
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  ASSERT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
  dst_key_t *pub = nullptr;
  ASSERT_EQ(dst_key_fromdns(name, 1, &b, mctx, &pub), KEL_R_SUCCESS);
  EXPECT_EQ(dst_key_tofile(pub, DST_TYPE_PRIVATE, dir.c_str()), DST_R_NOTPRIVATEKEY);
  // Unless it is external: then the .private holds metadata only.
  dst_key_setexternal(pub, true);
  dst_key_settime(pub, DST_TIME_PUBLISH, 1700000000);
  ASSERT_EQ(dst_key_tofile(pub, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  std::string ext = readfile(priv);
  EXPECT_NE(ext.find("External:"), std::string::npos);
  EXPECT_EQ(ext.find("PrivateKey:"), std::string::npos);
  dst_key_t *back = nullptr;
  ASSERT_EQ(dst_key_fromnamedfile(priv.c_str(), nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                  mctx, &back),
            KEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_isexternal(back));
  // Loading succeeds without a private value, but the key must then not claim to have one.
  EXPECT_FALSE(dst_key_isprivate(back));
  dst_key_free(&back);
  dst_key_free(&pub);
  dst_key_free(&key);
}

// The private file is written first. If the public one then fails, the private file is removed
// when this call created it, and kept when the key already had one.
TEST_F(DstTest, AFailedPublicFileTakesANewKeysPrivateFileAway) {
  // A directory at the .key name makes its write fail after the .private
  // was written.
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  std::string priv = path(basename(key) + ".private");
  std::string pub = path(basename(key) + ".key");
  ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
  EXPECT_NE(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  struct stat st;
  // A failing lstat means there is no entry at all, not even a link.
  EXPECT_NE(lstat(priv.c_str(), &st), 0) << "a new key's secret is left without its .key";

  // A key written before keeps its .private (now with the new text).
  ASSERT_EQ(rmdir(pub.c_str()), 0);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(unlink(pub.c_str()), 0);
  // Same obstacle as before, but now a .private from a complete write is already there.
  ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
  EXPECT_NE(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(lstat(priv.c_str(), &st), 0);
  dst_key_free(&key);
}

// 512 bits is a multiple of 64 within the DSA range, so the answer is DST_R_NOTSUPPORTED and not
// the DST_R_INVALIDPARAM that 800 gives.
TEST_F(DstTest, SmallDsaKeysAreNotMade) {
  dst_key_t *key = nullptr;
  EXPECT_EQ(dst_key_generate(name, DST_ALG_DSA, 512, 0, 0x100, 3, 1, mctx, &key),
            DST_R_NOTSUPPORTED);
  EXPECT_EQ(key, nullptr);
}

// The callback receives a phase and nothing else, so what it saw has to be kept outside the test.
// Clear it before use.
std::string progress_seen;
void progress(int phase) { progress_seen += std::to_string(phase); }

TEST_F(DstTest, GenerationReportsProgress) {
  progress_seen.clear();
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate2(name, DST_ALG_RSASHA256, 1024, 0, 0x100, 3, 1, mctx, &key,
                              progress),
            KEL_R_SUCCESS);
  EXPECT_FALSE(progress_seen.empty());
  // How many calls there are depends on the search for primes, so the test asks for phase 0 and
  // not for a fixed sequence.
  EXPECT_NE(progress_seen.find('0'), std::string::npos);
  dst_key_free(&key);
}

TEST_F(DstTest, RsaExponentLimit) {
  dst_key_t *key = generate(DST_ALG_RSASHA256, 1024);
  std::vector<unsigned char> sig = sign(key, "m");
  EXPECT_EQ(verify(key, "m", sig, 17), KEL_R_SUCCESS);  // 65537 has 17 bits
  // The signature is good, but the exponent is one bit over the limit; this is reported as an
  // ordinary verify failure.
  EXPECT_EQ(verify(key, "m", sig, 16), DST_R_VERIFYFAILURE);
  dst_key_free(&key);
}

TEST_F(DstTest, MalformedDnsKeysAreRefused) {
  // Key data as it follows the four fixed bytes. In {3, 1, 0, 1} the exponent uses up everything;
  // in {0, 0} the first zero announces a two-byte length of which one byte is there. For DH, a
  // prime length of 1 makes the 9 an index.
  struct {
    unsigned char alg;
    std::vector<unsigned char> data;
  } cases[] = {
      {8, {}},                 // no exponent length
      {8, {3, 1, 0, 1}},       // no modulus
      {8, {0, 0}},             // short long-form length
      {13, {1, 2, 3}},         // short point
      {13, std::vector<unsigned char>(64, 0)},  // not on the curve
      {3, {9}},                // DSA T too large
      {2, {0, 1, 9, 0, 0, 0, 1, 5}},  // unknown well-known prime
  };
  for (const auto &c : cases) {
    std::vector<unsigned char> rd = {1, 0, 3, c.alg};
    rd.insert(rd.end(), c.data.begin(), c.data.end());
    kel_buffer_t b;
    kel_buffer_init(&b, rd.data(), static_cast<unsigned int>(rd.size()));
    // The bytes are already in place, but a new buffer counts as empty; this marks them as used so
    // that there is something to read.
    kel_buffer_add(&b, static_cast<unsigned int>(rd.size()));
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_fromdns(name, 1, &b, mctx, &key), DST_R_INVALIDPUBLICKEY)
        << int(c.alg);
    EXPECT_EQ(key, nullptr);
  }
}

}  // namespace

namespace {

// A KEY with the extended-flags bit carries two more flag bytes; the id
// covers the rdata as it is on the wire.
TEST(DstKeyId, ExtendedFlagsRoundTrip) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_fixedname_t f;
  dns_name_t *name = dns_fixedname_initname(&f);
  ASSERT_EQ(dns_name_fromstring(name, "host.example.", 0, nullptr), KEL_R_SUCCESS);
  // Flags 0x1200 include the extended-flags bit 0x1000, so 0xab 0xcd after the algorithm are flags
  // and the last 8 bytes are the secret.
  unsigned char rd[] = {0x12, 0x00, 3, DST_ALG_HMACSHA256, 0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8};
  kel_buffer_t b;
  kel_buffer_init(&b, rd, sizeof(rd));
  kel_buffer_add(&b, sizeof(rd));
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_fromdns(name, 1, &b, mctx, &key), KEL_R_SUCCESS);
  // The extended flags go into the upper 16 bits: 0xabcd << 16 | 0x1200.
  EXPECT_EQ(dst_key_flags(key), 0xabcd1200u);
  kel_region_t r{rd, sizeof(rd)};
  // The tag is computed over all 14 bytes; leaving out the two extra flag bytes would give a
  // different one.
  EXPECT_EQ(dst_key_id(key), dst_region_computeid(&r, DST_ALG_HMACSHA256));
  unsigned char out[64];
  kel_buffer_t o;
  kel_buffer_init(&o, out, sizeof(out));
  ASSERT_EQ(dst_key_todns(key, &o), KEL_R_SUCCESS);
  // Checked before the memcmp, which would otherwise compare bytes that were not written.
  ASSERT_EQ(kel_buffer_usedlength(&o), sizeof(rd));
  EXPECT_EQ(std::memcmp(out, rd, sizeof(rd)), 0);
  dst_key_free(&key);
  kel_mem_destroy(&mctx);
}

}  // namespace
