/*
 * Checks the MD5, SHA-1 and SHA-2 functions against known digests and against each other. A table
 * entry ties an algorithm to its init, update and final calls, wrapped by one template into a
 * function from input to hex text, and to its one-call data function. The vector tests run that
 * wrapper with the input whole and cut into pieces, so state carried between updates is checked
 * too. The data test then uses the wrapper as its reference, and the last test ends contexts early
 * instead of finishing them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/digest.h>
#include <kel/md5.h>
#include <kel/sha1.h>
#include <kel/sha2.h>

namespace {

// Writes the high four bits first, so byte 0x0f becomes "0f" and n bytes give exactly 2n
// characters. The lower-case digits matter because the expected digests are compared as plain
// text.
std::string tohex(const unsigned char *p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Runs one algorithm over its C-style interface, feeding the input in
// pieces of `chunk` bytes (0: one update).
struct algo {
  const char *name;
  // Size of the raw digest in bytes; its hex text takes twice as many characters plus a NUL.
  unsigned int length;
  std::string (*run)(const std::string &, std::size_t chunk);
  char *(*data)(const unsigned char *, std::size_t, char *);
};

// The three C functions are template arguments, not parameters, so every instance has the same
// plain signature and can be stored in algo::run. Len sizes the buffer that Final writes to, so it
// must match the algorithm's digest size.
template <typename T, void (*Init)(T *), void (*Update)(T *, const unsigned char *, unsigned int),
          void (*Final)(T *, unsigned char *), unsigned int Len>
std::string run(const std::string &in, std::size_t chunk) {
  T ctx;
  Init(&ctx);
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  std::size_t left = in.size();
  // Zero means one piece as long as the input. For empty input the loop makes no Update call at
  // all, so the "" vectors test Init followed directly by Final.
  if (chunk == 0) chunk = left;
  while (left > 0) {
    // The last piece may be short: 80 bytes in pieces of 63 go in as 63 and then 17.
    std::size_t n = left < chunk ? left : chunk;
    Update(&ctx, p, static_cast<unsigned int>(n));
    p += n;
    left -= n;
  }
  unsigned char out[Len];
  Final(&ctx, out);
  EXPECT_EQ(ctx.ctx, nullptr) << "final must release the EVP context";
  return tohex(out, Len);
}

// The length comes from the header and the last template argument is a literal.
// DataGivesLowerCaseHexText uses both, so a mismatch between them fails there.
const algo md5{"MD5", KEL_MD5_DIGESTLENGTH,
               run<kel_md5_t, kel_md5_init, kel_md5_update, kel_md5_final, 16>, kel_md5_data};
const algo sha1{"SHA1", KEL_SHA1_DIGESTLENGTH,
                run<kel_sha1_t, kel_sha1_init, kel_sha1_update, kel_sha1_final, 20>,
                kel_sha1_data};
const algo sha224{"SHA224", KEL_SHA224_DIGESTLENGTH,
                  run<kel_sha224_t, kel_sha224_init, kel_sha224_update, kel_sha224_final, 28>,
                  kel_sha224_data};
const algo sha256{"SHA256", KEL_SHA256_DIGESTLENGTH,
                  run<kel_sha256_t, kel_sha256_init, kel_sha256_update, kel_sha256_final, 32>,
                  kel_sha256_data};
const algo sha384{"SHA384", KEL_SHA384_DIGESTLENGTH,
                  run<kel_sha384_t, kel_sha384_init, kel_sha384_update, kel_sha384_final, 48>,
                  kel_sha384_data};
const algo sha512{"SHA512", KEL_SHA512_DIGESTLENGTH,
                  run<kel_sha512_t, kel_sha512_init, kel_sha512_update, kel_sha512_final, 64>,
                  kel_sha512_data};

// 56 bytes (448 bits). With a 64-byte block, the padding byte and the 8-byte length bring it to
// 65, so the padding spills into a second block.
const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes (896 bits), the same edge for the 128-byte blocks of SHA-384 and SHA-512: 112 + 1 + 16
// = 129.
const std::string msg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
    "rlmnopqrsmnopqrstnopqrstu";

// The digest is lower-case hex, as tohex writes it; alg points at one of the constants above.
struct vector_case {
  const algo *alg;
  std::string input;
  const char *digest;
};

// FIPS 180 / RFC 1321 examples.
const vector_case vectors[] = {
    {&md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {&md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {&md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {&md5,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {&sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&sha1, msg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&sha224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {&sha224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {&sha224, msg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {&sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {&sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&sha256, msg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&sha384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1"
     "4898b95b"},
    {&sha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
     "34c825a7"},
    {&sha384, msg896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa"
     "91746039"},
    {&sha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
     "877eec2f63b931bd47417a81a538327af927da3e"},
    {&sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {&sha512, msg896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
     "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

TEST(Digest, KnownVectorsInOneUpdateAndInPieces) {
  for (const auto &v : vectors) {
    // Names the algorithm and input in a failure message, since all vectors share the same two
    // checks.
    SCOPED_TRACE(std::string(v.alg->name) + " of \"" + v.input + "\"");
    EXPECT_EQ(v.alg->run(v.input, 0), v.digest);
    // Odd piece sizes cross the block boundaries at every offset.
    for (std::size_t chunk : {1, 3, 7, 63, 65}) EXPECT_EQ(v.alg->run(v.input, chunk), v.digest);
  }
}

// The piece sizes exercise different buffering. 4096 is a whole number of 64-byte blocks, while
// 1000 leaves 40 bytes over after 15 blocks. Pieces of 999 make 1001 full updates and a last one
// of a single byte.
TEST(Digest, MillionAsInPieces) {
  const std::string a(1000000, 'a');
  EXPECT_EQ(md5.run(a, 1000), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(sha1.run(a, 1000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(sha224.run(a, 999), "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67");
  EXPECT_EQ(sha256.run(a, 4096),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha384.run(a, 1000),
            "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97"
            "ddd87f3d8985");
  EXPECT_EQ(sha512.run(a, 1000),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0"
            "432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Digest, DataGivesLowerCaseHexText) {
  for (const algo *a : {&md5, &sha1, &sha224, &sha256, &sha384, &sha512}) {
    SCOPED_TRACE(a->name);
    // Exactly the text plus its NUL, 65 bytes for SHA-256. The 'X' filling makes the check of the
    // last byte prove that the function wrote the terminator there.
    std::vector<char> out(2 * a->length + 1, 'X');
    const auto *abc = reinterpret_cast<const unsigned char *>("abc");
    // The function returns the caller's buffer, which lets the call be used directly as an
    // expression, as below.
    EXPECT_EQ(a->data(abc, 3, out.data()), out.data());
    EXPECT_EQ(std::string(out.data()), a->run("abc", 0));
    EXPECT_EQ(out.back(), '\0');
  }
  // The daemon's managed-keys file name for a view is this text.
  char out[KEL_SHA256_DIGESTSTRINGLENGTH];
  kel_sha256_data(reinterpret_cast<const unsigned char *>("internal"), 8, out);
  EXPECT_EQ(std::string(out), sha256.run("internal", 0));
  // A null pointer is accepted with length 0 and gives the digest of empty input.
  EXPECT_EQ(std::string(kel_sha256_data(nullptr, 0, out)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, InvalidateReleasesAnUnfinishedState) {
  // Under the leak checker this fails if the EVP context is kept.
  kel_sha256_t ctx;
  kel_sha256_init(&ctx);
  kel_sha256_update(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
  // Takes the place of final when the digest is not wanted; like final, it must leave the pointer
  // null.
  kel_sha256_invalidate(&ctx);
  EXPECT_EQ(ctx.ctx, nullptr);
  kel_md5_t m;
  kel_md5_init(&m);
  // Here nothing was fed in, so invalidating straight after init must work as well.
  kel_md5_invalidate(&m);
  EXPECT_EQ(m.ctx, nullptr);
}

}  // namespace
