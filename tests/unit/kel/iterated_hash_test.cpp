/*
 * Checks kel_iterated_hash, the salted and repeated SHA-1 over a domain name in wire form, against
 * the RFC 5155 example names, against a digest built by hand, and at the limits of its arguments.
 * Text names go through wire() to become the hash input, and the 20-byte results of the table test
 * go through b32hex() to be compared with the upper-cased expected text. A return of 20 is the
 * digest length; 0 means the call was refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/digest.h>
#include <kel/iterated_hash.h>

namespace {

// Wire form of a lower-case text name ("a.example" -> 1 a 7 example 0).
std::vector<unsigned char> wire(const std::string &name) {
  std::vector<unsigned char> w;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    // The last label has no dot after it, so it runs to the end of the name; start then becomes
    // size() + 1 and the loop ends.
    if (dot == std::string::npos) dot = name.size();
    w.push_back(static_cast<unsigned char>(dot - start));
    w.insert(w.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  // The empty root label closes the name, so "" gives a single 0 byte.
  w.push_back(0);
  return w;
}

std::string b32hex(const unsigned char *p, unsigned int n) {
  // Base32 puts 5 bits in a character: 20 bytes become 160 / 5 = 32 characters, and 64 leaves
  // room.
  char text[64];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text));
  kel_region_t r{const_cast<unsigned char *>(p), n};
  EXPECT_EQ(kel_base32hex_totext(&r, -1, nullptr, &b), KEL_R_SUCCESS);
  return std::string(text, b.used);
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char may hold.
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(IteratedHash, Rfc5155AppendixA) {
  // Salt aabbccdd, 12 additional iterations.
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  const struct {
    const char *name, *hash;
  } cases[] = {
      {"example", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
      {"a.example", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
      {"ai.example", "gjeqe526plbf1g8mklp59enfd789njgi"},
      {"ns1.example", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
      {"ns2.example", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
      {"w.example", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
      {"*.w.example", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
      {"x.w.example", "b4um86eghhds6nea196smvmlo4ors995"},
      {"y.w.example", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
      {"x.y.w.example", "2vptu5timamqttgl4luu9kg21e0aor3s"},
      {"xx.example", "t644ebqk9bibcna874givr6joj62mlhv"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wire(c.name);
    unsigned char out[156];
    ASSERT_EQ(kel_iterated_hash(out, 1, 12, salt, sizeof(salt), w.data(),
                                static_cast<unsigned int>(w.size())),
              20);
    EXPECT_EQ(b32hex(out, 20), upper(c.hash));
  }
}

TEST(IteratedHash, ZeroIterationsIsOneDigestOfNameAndSalt) {
  auto w = wire("example");
  // The digest input is the name followed by the salt; the other order would give another hash.
  std::vector<unsigned char> in(w);
  in.push_back(0x01);
  in.push_back(0x02);
  kel_sha1_t ctx;
  kel_sha1_init(&ctx);
  kel_sha1_update(&ctx, in.data(), static_cast<unsigned int>(in.size()));
  unsigned char want[20];
  kel_sha1_final(&ctx, want);

  const unsigned char salt[] = {0x01, 0x02};
  unsigned char out[20];
  ASSERT_EQ(kel_iterated_hash(out, 1, 0, salt, 2, w.data(), static_cast<unsigned int>(w.size())),
            20);
  EXPECT_EQ(0, memcmp(out, want, 20));

  // An empty salt is allowed.
  EXPECT_EQ(kel_iterated_hash(out, 1, 0, nullptr, 0, w.data(),
                              static_cast<unsigned int>(w.size())),
            20);
}

TEST(IteratedHash, AlgorithmAndIterationLimits) {
  auto w = wire("example");
  unsigned char out[20];
  const auto len = static_cast<unsigned int>(w.size());
  EXPECT_EQ(kel_iterated_hash(out, 0, 1, nullptr, 0, w.data(), len), 0);
  EXPECT_EQ(kel_iterated_hash(out, 2, 1, nullptr, 0, w.data(), len), 0);
  // 65535 is the largest count accepted. The digest it leaves in out is what the refused call
  // below must not disturb.
  EXPECT_EQ(kel_iterated_hash(out, 1, 65535, nullptr, 0, w.data(), len), 20);
  unsigned char before[20];
  memcpy(before, out, 20);
  EXPECT_EQ(kel_iterated_hash(out, 1, 65536, nullptr, 0, w.data(), len), 0);
  EXPECT_EQ(0, memcmp(out, before, 20)) << "a refused hash writes nothing";
}

}  // namespace
