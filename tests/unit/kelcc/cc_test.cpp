/*
 * Exercises a signed message format from building a message to refusing its replay. Messages are
 * trees of named fields that are encoded and signed with a secret, then checked and decoded with
 * the same one. One pair of helpers runs the library's encoder and decoder; another assembles
 * signed bytes by hand, so that the decoder can be given bodies the encoder does not produce. The
 * replay tests send their messages through the wire first, because the duplicate check refuses one
 * that was only built locally. Throughout, the tests keep the failure codes apart: bad signature,
 * bad format, no space, duplicate and full table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/hmac.h>

#include <kelcc/cc.h>
#include <kelcc/symtab.h>

namespace {

// The region points into the string and copies nothing, so the string has to stay alive and
// unchanged while it is in use. The non-const reference keeps temporaries out.
kel_region_t secret_of(std::string &s) {
  return {reinterpret_cast<unsigned char *>(s.data()), static_cast<unsigned int>(s.size())};
}

// Both keys are 16 bytes long, so a mismatch between them comes from their content and not from
// their length.
std::string secret_a = "secret key A, 16";
std::string secret_b = "another secret B";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result is
// built from pointer and length, since the encoded bytes contain zeros.
std::string to_wire(const kelcc_sexpr_t *msg, std::string &secret) {
  std::vector<unsigned char> space(4096);
  kel_buffer_t b;
  kel_buffer_init(&b, space.data(), static_cast<unsigned int>(space.size()));
  kel_region_t s = secret_of(secret);
  EXPECT_EQ(kelcc_cc_towire(msg, &b, &s), KEL_R_SUCCESS);
  return std::string(reinterpret_cast<char *>(space.data()), b.used);
}

// `wire` is taken by value to give the region writable bytes. That copy is gone on return while
// the tests go on reading the tree, so the decoded message must not point into it.
kel_result_t from_wire(std::string wire, std::string &secret, kelcc_sexpr_t **out) {
  kel_region_t r = {reinterpret_cast<unsigned char *>(wire.data()),
                    static_cast<unsigned int>(wire.size())};
  kel_region_t s = secret_of(secret);
  return kelcc_cc_fromwire(&r, out, &s);
}

// A body signed as the sender would, for forms our encoder never makes.
std::string signed_body(const std::string &body, std::string &secret) {
  // Lays out a 4-byte version with the value 1, a 32-byte MAC and then the body, which thus starts
  // at offset 36. The explicit length keeps the zero bytes of the version.
  std::string wire("\0\0\0\1", 4);
  unsigned char mac[32];
  kel_hmacsha256_t ctx;
  kel_hmacsha256_init(&ctx, reinterpret_cast<const unsigned char *>(secret.data()),
                      static_cast<unsigned int>(secret.size()));
  // `wire` holds just the version at this point. The MAC covers version and body in that order,
  // and is appended only after it has been computed.
  kel_hmacsha256_update(&ctx, reinterpret_cast<const unsigned char *>(wire.data()), 4);
  kel_hmacsha256_update(&ctx, reinterpret_cast<const unsigned char *>(body.data()),
                        static_cast<unsigned int>(body.size()));
  kel_hmacsha256_sign(&ctx, mac, 32);
  wire.append(reinterpret_cast<char *>(mac), 32);
  return wire + body;
}

// One field: a key length byte, the key, a type byte, a 4-byte length with the high byte first,
// then the value. These tests use type 1 for strings, 2 for tables and 4 for numbers. The field
// `_tim` with a 4-byte number takes 1 + 4 + 1 + 4 + 4 = 14 bytes.
std::string entry(const std::string &key, char type, const std::string &value) {
  std::string e;
  e.push_back(static_cast<char>(key.size()));
  e += key;
  e.push_back(type);
  std::uint32_t n = static_cast<std::uint32_t>(value.size());
  e.push_back(static_cast<char>(n >> 24));
  e.push_back(static_cast<char>(n >> 16));
  e.push_back(static_cast<char>(n >> 8));
  e.push_back(static_cast<char>(n));
  return e + value;
}

// Owns one message tree and frees it at the end of the scope, so it must not be copied. Where a
// call is expected to fail, `m` stays null and the destructor passes that null on.
struct Message {
  kelcc_sexpr_t *m = nullptr;
  ~Message() { kelcc_sexpr_free(&m); }
};

TEST(KelccMessage, RoundTripKeepsFieldsAndTellsAbsenceFromWrongType) {
  Message msg;
  ASSERT_EQ(kelcc_cc_createmessage(1, 77, 1000, 1060, &msg.m), KEL_R_SUCCESS);
  // Points into the tree owned by `msg` and is not freed separately.
  kelcc_sexpr_t *data = kelcc_alist_lookup(msg.m, "_data");
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(kelcc_cc_definestring(data, "type", "reload example.com IN"), KEL_R_SUCCESS);
  // The top bit is set and all four bytes differ, so a sign or byte order mistake in the number
  // would show.
  ASSERT_EQ(kelcc_cc_defineuint32(kelcc_alist_lookup(msg.m, "_ctrl"), "_nonce", 0xdeadbeef),
            KEL_R_SUCCESS);

  Message back;
  ASSERT_EQ(from_wire(to_wire(msg.m, secret_a), secret_a, &back.m), KEL_R_SUCCESS);
  const kelcc_sexpr_t *ctrl = kelcc_alist_lookup(back.m, "_ctrl");
  std::uint32_t v = 0;
  EXPECT_EQ(kelcc_cc_lookupuint32(ctrl, "_ser", &v), KEL_R_SUCCESS);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(kelcc_cc_lookupuint32(ctrl, "_tim", &v), KEL_R_SUCCESS);
  EXPECT_EQ(v, 1000u);
  EXPECT_EQ(kelcc_cc_lookupuint32(ctrl, "_exp", &v), KEL_R_SUCCESS);
  EXPECT_EQ(v, 1060u);
  EXPECT_EQ(kelcc_cc_lookupuint32(ctrl, "_nonce", &v), KEL_R_SUCCESS);
  EXPECT_EQ(v, 0xdeadbeefu);
  const char *s = nullptr;
  EXPECT_EQ(kelcc_cc_lookupstring(kelcc_alist_lookup(back.m, "_data"), "type", &s),
            KEL_R_SUCCESS);
  EXPECT_STREQ(s, "reload example.com IN");

  // An absent field and a field of another type give different results, in both directions: a
  // number read as a string and a string read as a number.
  EXPECT_EQ(kelcc_cc_lookupstring(ctrl, "missing", &s), KEL_R_NOTFOUND);
  EXPECT_EQ(kelcc_cc_lookupstring(ctrl, "_tim", &s), KEL_R_FAILURE);
  EXPECT_EQ(kelcc_cc_lookupuint32(kelcc_alist_lookup(back.m, "_data"), "type", &v),
            KEL_R_FAILURE);
  EXPECT_FALSE(kelcc_cc_isreply(back.m));
}

// Defining a name a second time has to replace the first entry and not add another one.
TEST(KelccMessage, RedefiningAFieldKeepsOneEntry) {
  Message msg;
  ASSERT_EQ(kelcc_cc_createmessage(1, 1, 5, 0, &msg.m), KEL_R_SUCCESS);
  kelcc_sexpr_t *data = kelcc_alist_lookup(msg.m, "_data");
  ASSERT_EQ(kelcc_cc_definestring(data, "text", "one"), KEL_R_SUCCESS);
  ASSERT_EQ(kelcc_cc_definestring(data, "text", "two"), KEL_R_SUCCESS);
  EXPECT_EQ(data->entries.size(), 1u);
  // A message whose keys repeat would be refused by the receiver.
  Message back;
  ASSERT_EQ(from_wire(to_wire(msg.m, secret_a), secret_a, &back.m), KEL_R_SUCCESS);
  std::uint32_t v = 0;
  // The message was created with an expiry of 0, which leaves the field out instead of storing a
  // zero.
  EXPECT_EQ(kelcc_cc_lookupuint32(kelcc_alist_lookup(back.m, "_ctrl"), "_exp", &v),
            KEL_R_NOTFOUND);
  // The key length travels in one byte and an empty key is malformed on the wire. A length of 256
  // would wrap to 0 in that byte, so it is refused when the field is defined.
  EXPECT_EQ(kelcc_cc_definestring(data, "", "x"), KEL_R_RANGE);
  EXPECT_EQ(kelcc_cc_definestring(data, std::string(256, 'k').c_str(), "x"), KEL_R_RANGE);
}

// The serial and the type come from the request, while the time is the one given for the response:
// 20, not 10.
TEST(KelccMessage, ResponseCopiesSerialAndTypeAndCarriesTheMarker) {
  Message req;
  ASSERT_EQ(kelcc_cc_createmessage(1, 4242, 10, 70, &req.m), KEL_R_SUCCESS);
  ASSERT_EQ(kelcc_cc_definestring(kelcc_alist_lookup(req.m, "_data"), "type", "status"),
            KEL_R_SUCCESS);
  Message rsp;
  ASSERT_EQ(kelcc_cc_createresponse(req.m, 20, 80, &rsp.m), KEL_R_SUCCESS);
  EXPECT_TRUE(kelcc_cc_isreply(rsp.m));
  std::uint32_t v = 0;
  EXPECT_EQ(kelcc_cc_lookupuint32(kelcc_alist_lookup(rsp.m, "_ctrl"), "_ser", &v),
            KEL_R_SUCCESS);
  EXPECT_EQ(v, 4242u);
  EXPECT_EQ(kelcc_cc_lookupuint32(kelcc_alist_lookup(rsp.m, "_ctrl"), "_tim", &v),
            KEL_R_SUCCESS);
  EXPECT_EQ(v, 20u);
  const char *s = nullptr;
  EXPECT_EQ(kelcc_cc_lookupstring(kelcc_alist_lookup(rsp.m, "_data"), "type", &s),
            KEL_R_SUCCESS);
  EXPECT_STREQ(s, "status");

  Message bare;
  // A node without `_ctrl` or `_data` has nothing to copy from, which counts as a format error.
  bare.m = new kelcc_sexpr_t;
  Message none;
  EXPECT_EQ(kelcc_cc_createresponse(bare.m, 1, 2, &none.m), KELCC_R_FORMERR);
}

TEST(KelccWire, WrongSecretAndTamperingAreBadAuth) {
  Message msg;
  ASSERT_EQ(kelcc_cc_createmessage(1, 9, 100, 160, &msg.m), KEL_R_SUCCESS);
  std::string wire = to_wire(msg.m, secret_a);
  Message out;
  EXPECT_EQ(from_wire(wire, secret_b, &out.m), KELCC_R_BADAUTH);
  EXPECT_EQ(out.m, nullptr);
  // Offset 5 lies in the MAC, 36 is the first byte of the body and the last is its end. Byte 36 is
  // a key length, so the result also shows that the signature is checked before the body is
  // parsed.
  for (std::size_t at : {std::size_t{5}, std::size_t{36}, wire.size() - 1}) {
    std::string bent = wire;
    bent[at] ^= 1;
    EXPECT_EQ(from_wire(bent, secret_a, &out.m), KELCC_R_BADAUTH) << "byte " << at;
  }
  // Appending a byte changes what the signature covers.
  EXPECT_EQ(from_wire(wire + "x", secret_a, &out.m), KELCC_R_BADAUTH);
}

TEST(KelccWire, ShortOrOtherVersionIsAFormatError) {
  Message msg;
  ASSERT_EQ(kelcc_cc_createmessage(1, 9, 100, 160, &msg.m), KEL_R_SUCCESS);
  std::string wire = to_wire(msg.m, secret_a);
  Message out;
  // Version and MAC take 36 bytes, so 35 is one short of the smallest message.
  EXPECT_EQ(from_wire(wire.substr(0, 35), secret_a, &out.m), KELCC_R_FORMERR);
  EXPECT_EQ(from_wire("", secret_a, &out.m), KELCC_R_FORMERR);
  std::string v2 = wire;
  // Changes the low byte of the version without signing again. The answer is still a format error
  // and not bad auth, so the version is judged before the signature.
  v2[3] = 2;
  EXPECT_EQ(from_wire(v2, secret_a, &out.m), KELCC_R_FORMERR);
  EXPECT_EQ(kelcc_cc_createmessage(2, 1, 1, 1, &out.m), KELCC_R_FORMERR);
}

TEST(KelccWire, DoesNotFitIsNoSpaceAndWritesNothing) {
  Message msg;
  ASSERT_EQ(kelcc_cc_createmessage(1, 9, 100, 160, &msg.m), KEL_R_SUCCESS);
  ASSERT_EQ(kelcc_cc_definestring(kelcc_alist_lookup(msg.m, "_data"), "text",
                                  std::string(3000, 't').c_str()),
            KEL_R_SUCCESS);
  // The text alone has 3000 bytes and cannot fit in 2044. The buffer's used length must stay 0, so
  // that a caller never sends part of a message.
  std::vector<unsigned char> space(2044);
  kel_buffer_t b;
  kel_buffer_init(&b, space.data(), static_cast<unsigned int>(space.size()));
  kel_region_t s = secret_of(secret_a);
  EXPECT_EQ(kelcc_cc_towire(msg.m, &b, &s), KEL_R_NOSPACE);
  EXPECT_EQ(b.used, 0u);
}

// Bodies that are correctly signed but not well formed: each must be
// refused as a format error, never read in some other way.
struct BadBody {
  const char *what;
  std::string body;
};

// Wraps a number in `depth` tables. The body itself counts as a level, so a depth of 7 makes eight
// levels and 8 makes nine.
std::string nested(int depth) {
  std::string inner = entry("v", 4, std::string("\0\0\0\1", 4));
  for (int i = 0; i < depth; i++) inner = entry("t", 2, inner);
  return inner;
}

TEST(KelccWire, SignedButMalformedBodiesAreFormatErrors) {
  const std::string ctrl = entry("_ctrl", 2, entry("_tim", 4, std::string("\0\0\0\5", 4)));
  // Numbers must have exactly four bytes. Cutting the last byte of `ctrl` leaves lengths that
  // promise more than is there. In the overrun case the table's own length is right, but its inner
  // field stops after 5 of 10 bytes, in the middle of the length.
  const std::vector<BadBody> cases = {
      {"duplicate key", ctrl + ctrl},
      {"duplicate key inside a table",
       entry("_ctrl", 2, entry("a", 1, "x") + entry("a", 1, "y"))},
      {"number of three bytes", entry("_tim", 4, std::string("\0\0\5", 3))},
      {"number of five bytes", entry("_tim", 4, std::string("\0\0\0\0\5", 5))},
      {"unknown type", entry("x", 3, "abc")},
      {"empty key", entry("", 1, "abc")},
      {"value longer than the body", ctrl.substr(0, ctrl.size() - 1)},
      {"trailing byte", ctrl + "\x01"},
      {"table whose inside overruns",
       entry("_ctrl", 2, entry("a", 1, "xyz").substr(0, 5))},
      {"nine levels deep", nested(8)},
  };
  for (const auto &c : cases) {
    Message out;
    // The signature is valid in each case, so the refusal comes from parsing; a mistake in the
    // signing helper would show up as bad auth.
    EXPECT_EQ(from_wire(signed_body(c.body, secret_a), secret_a, &out.m), KELCC_R_FORMERR)
        << c.what;
  }
  // The deepest nesting still accepted, which fixes the limit from the other side.
  Message ok;
  EXPECT_EQ(from_wire(signed_body(nested(7), secret_a), secret_a, &ok.m), KEL_R_SUCCESS);
  // A body without any fields is well formed.
  Message empty;
  EXPECT_EQ(from_wire(signed_body("", secret_a), secret_a, &empty.m), KEL_R_SUCCESS);
}

// The decoder accepts the nine bytes, but the lookup refuses them: as a C string the value would
// end at "stop" and hide the rest.
TEST(KelccWire, StringWithNulIsNotAString) {
  std::string body = entry("_data", 2, entry("type", 1, std::string("stop\0halt", 9)));
  Message out;
  ASSERT_EQ(from_wire(signed_body(body, secret_a), secret_a, &out.m), KEL_R_SUCCESS);
  const char *s = nullptr;
  EXPECT_EQ(kelcc_cc_lookupstring(kelcc_alist_lookup(out.m, "_data"), "type", &s),
            KEL_R_FAILURE);
}

// The table holds three entries, which the quota test relies on. Messages held by a test's locals
// are freed before TearDown destroys the table, so the table may not depend on them.
class KelccReplay : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kelcc_cc_createsymtab2(3, &tab), KEL_R_SUCCESS); }
  void TearDown() override { kelcc_symtab_destroy(&tab); }
  // A received message sent at `tim` with serial `serial`.
  kelcc_sexpr_t *received(std::uint32_t serial, std::uint32_t tim) {
    // Goes through the wire because the duplicate check accepts only a message that was decoded
    // from there. The tree built locally is freed here; the decoded one belongs to the caller.
    kelcc_sexpr_t *m = nullptr;
    EXPECT_EQ(kelcc_cc_createmessage(1, serial, tim, 0, &m), KEL_R_SUCCESS);
    kelcc_sexpr_t *r = nullptr;
    EXPECT_EQ(from_wire(to_wire(m, secret_a), secret_a, &r), KEL_R_SUCCESS);
    kelcc_sexpr_free(&m);
    return r;
  }
  kelcc_symtab_t *tab = nullptr;
};

// A message sent at 1000 is kept through 1300, which is 300 seconds, and is gone at 1301.
TEST_F(KelccReplay, RemembersUntilTheMessageCouldNoLongerPass) {
  Message m;
  m.m = received(1, 1000);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 1000), KEL_R_SUCCESS);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 1000), KEL_R_EXISTS);
  // Still remembered at the last second its time is accepted ...
  kelcc_cc_cleansymtab(tab, 1300);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 1300), KEL_R_EXISTS);
  // ... and forgotten only after.
  kelcc_cc_cleansymtab(tab, 1301);
  EXPECT_EQ(kelcc_symtab_count(tab), 0u);
}

// Seen at 2000 but stamped 2300, so it is kept until 2600. Counting the 300 seconds from its
// arrival would drop it after 2300, while it could still be accepted again.
TEST_F(KelccReplay, AMessageFromTheFutureIsKeptFromItsOwnTime) {
  Message m;
  m.m = received(1, 2300);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 2000), KEL_R_SUCCESS);
  kelcc_cc_cleansymtab(tab, 2600);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 2600), KEL_R_EXISTS);
}

// The fourth message gets a quota error. Making room by dropping an older entry would let that
// older message pass a second time, so the last check confirms that the first one is still known.
TEST_F(KelccReplay, FullTableRefusesRatherThanForgets) {
  Message a, b, c, d;
  a.m = received(1, 10);
  b.m = received(2, 10);
  c.m = received(3, 10);
  d.m = received(4, 10);
  EXPECT_EQ(kelcc_cc_checkdup(tab, a.m, 10), KEL_R_SUCCESS);
  EXPECT_EQ(kelcc_cc_checkdup(tab, b.m, 10), KEL_R_SUCCESS);
  EXPECT_EQ(kelcc_cc_checkdup(tab, c.m, 10), KEL_R_SUCCESS);
  EXPECT_EQ(kelcc_cc_checkdup(tab, d.m, 10), KEL_R_QUOTA);
  EXPECT_EQ(kelcc_cc_checkdup(tab, a.m, 10), KEL_R_EXISTS);
}

// Built locally and never decoded, so it carries no signature for the check to work with.
TEST_F(KelccReplay, UnsignedMessageIsAFormatError) {
  Message m;
  ASSERT_EQ(kelcc_cc_createmessage(1, 1, 10, 0, &m.m), KEL_R_SUCCESS);
  EXPECT_EQ(kelcc_cc_checkdup(tab, m.m, 10), KELCC_R_FORMERR);
}

TEST(KelccResult, TextsAreRegistered) {
  // Has to run before the lookups, which go through the general result table.
  kelcc_result_register();
  EXPECT_STREQ(kel_result_totext(KELCC_R_BADAUTH), "bad auth");
  EXPECT_STREQ(kel_result_totext(KELCC_R_CLOCKSKEW), "clock skew");
  EXPECT_STREQ(kel_result_totext(KELCC_R_EXPIRED), "expired");
  EXPECT_STREQ(kel_result_totext(KELCC_R_DUPLICATE), "duplicate");
  EXPECT_STREQ(kel_result_totext(KELCC_R_FORMERR), "format error");
}

}  // namespace
