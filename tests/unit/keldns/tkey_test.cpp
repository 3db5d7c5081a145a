// TKEY answers: each way an exchange or a deletion can go, read off the
// answer's TKEY record.  The requests are built on the wire here; a
// request "signed" by a key of the view stands for one whose TSIG
// checked out (request reception verifies it before TKEY sees it).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the high byte first, which is DNS wire order; put32 builds on it, so 0x01020304 comes out
// as 1, 2, 3, 4.
void put16(Bytes &b, unsigned int v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void put32(Bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
// Turns dotted text into uncompressed wire labels: "a.bc." becomes 1 'a' 2 'b' 'c' 0. The final
// dot is optional. For "." the scan starts past the dot, so just the terminating zero is written.
// Escapes and the 63-byte label limit are not handled, so pass plain short names.
void putname(Bytes &b, const std::string &text) {
  std::size_t start = text == "." ? 1 : 0;
  while (start < text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    b.push_back(static_cast<unsigned char>(dot - start));
    b.insert(b.end(), text.begin() + long(start), text.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

// The TKEY fields a test may vary. The zero times give no usable window, so tests start from
// valid() and change what they need.
struct Tkey {
  std::string algorithm = "hmac-sha256.";
  std::uint32_t inception = 0, expire = 0;
  unsigned int mode = DNS_TKEYMODE_DIFFIEHELLMAN;
  Bytes nonce = Bytes(16, 7);
};

// Requests flow from query() through process() to answer(), which reads the reply left in msg.
// Newly agreed keys are looked up in ring, while reserved holds the configured key admin, which
// also serves as the signer.
class TkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), KEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &reserved), KEL_R_SUCCESS);
    ASSERT_EQ(dns_tkeyctx_create(mctx, nullptr, &tctx), KEL_R_SUCCESS);
    // The server key goes straight into the TKEY context. Server and client both use 768 bits so
    // that they share a group; a different size makes the exchange fail with BADKEY.
    ASSERT_EQ(dst_key_generate(name("server.", &f1), DST_ALG_DH, 768, 0, 0x0200, 3, 1, mctx,
                               &tctx->dhkey),
              KEL_R_SUCCESS);
    ASSERT_EQ(dst_key_generate(name("client.", &f1), DST_ALG_DH, 768, 0, 0x0200, 3, 1, mctx,
                               &client),
              KEL_R_SUCCESS);
    kel_stdtime_get(&now);
    const unsigned char secret[32] = {1};
    ASSERT_EQ(dns_tsigkey_create(name("admin.", &f1), dns_tsig_hmacsha256_name, secret, 32,
                                 false, nullptr, now, now, mctx, reserved, &admin),
              KEL_R_SUCCESS);
  }
  // Releases in reverse order of dependence: the message first, as it may refer to admin, then
  // keys, context and rings, then the library, and last the memory context they were created from.
  void TearDown() override {
    if (msg != nullptr) dns_message_destroy(&msg);
    dns_tsigkey_detach(&admin);
    dst_key_free(&client);
    dns_tkeyctx_destroy(&tctx);
    dns_tsigkeyring_detach(&reserved);
    dns_tsigkeyring_detach(&ring);
    dst_lib_destroy();
    kel_mem_detach(&mctx);
  }
  // The returned name lives in f, so using f again overwrites the earlier name.
  dns_name_t *name(const char *text, dns_fixedname_t *f) {
    dns_name_t *n = dns_fixedname_initname(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }
  // A TKEY query for qname with the record t and (dh) the client's key.
  Bytes query(const std::string &qname, const Tkey &t, bool dh = true,
              const std::string &owner = "") {
    Bytes w;
    put16(w, 0x1234);
    put16(w, 0);
    put16(w, 1);
    put16(w, 0);
    put16(w, 0);
    // The additional count must match what follows: the TKEY record alone, or the TKEY record and
    // the client's KEY record.
    put16(w, dh ? 2 : 1);
    putname(w, qname);
    put16(w, dns_rdatatype_tkey);
    put16(w, 1);  // the question in the class of the key
    // A separate owner lets a test send a TKEY record that does not belong to the question; when
    // empty, the owner is qname.
    putname(w, owner.empty() ? qname : owner);
    put16(w, dns_rdatatype_tkey);
    put16(w, 255);
    put32(w, 0);
    // The record data is built apart because its length has to be written before it.
    Bytes rd;
    putname(rd, t.algorithm);
    put32(rd, t.inception);
    put32(rd, t.expire);
    put16(rd, t.mode);
    // From here: error 0, the nonce with its length in front, and an empty other-data field.
    put16(rd, 0);
    put16(rd, unsigned(t.nonce.size()));
    rd.insert(rd.end(), t.nonce.begin(), t.nonce.end());
    put16(rd, 0);
    put16(w, unsigned(rd.size()));
    w.insert(w.end(), rd.begin(), rd.end());
    // The client's public key travels as a KEY record (type 25, class IN) whose data dst_key_todns
    // writes. Tests can replace client beforehand to send another key.
    if (dh) {
      unsigned char kb[1024];
      kel_buffer_t b;
      kel_buffer_init(&b, kb, sizeof(kb));
      EXPECT_EQ(dst_key_todns(client, &b), KEL_R_SUCCESS);
      putname(w, "client.");
      put16(w, 25);
      put16(w, 1);
      put32(w, 0);
      put16(w, kel_buffer_usedlength(&b));
      w.insert(w.end(), kb, kb + kel_buffer_usedlength(&b));
    }
    return w;
  }
  // Parses the request, takes it as signed by `signer` (or unsigned) and
  // lets the TKEY code answer it.
  kel_result_t process(Bytes &wire, dns_tsigkey_t *signer) {
    // Drops the message of the previous call, so answer() sees the latest reply.
    if (msg != nullptr) dns_message_destroy(&msg);
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), KEL_R_SUCCESS);
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    // The buffer starts out empty; adding the length marks the bytes as present for the parser.
    kel_buffer_add(&b, unsigned(wire.size()));
    EXPECT_EQ(dns_message_parse(msg, &b, 0), KEL_R_SUCCESS);
    if (signer != nullptr) {
      // What a verified TSIG leaves behind.
      EXPECT_EQ(dns_message_settsigkey(msg, signer), KEL_R_SUCCESS);
      // No signature is checked here, so the outcome is set by hand. The unsigned case leaves
      // these flags alone and is expected to be refused.
      msg->verify_attempted = true;
      msg->verified_sig = true;
    }
    return dns_tkey_processquery(msg, tctx, ring, reserved);
  }
  // The answer's TKEY: owner text, error.
  std::pair<std::string, unsigned int> answer() {
    dns_name_t *n = nullptr;
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_firstname(msg, DNS_SECTION_ANSWER), KEL_R_SUCCESS);
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &n);
    rds = n->list.head;
    EXPECT_EQ(rds->type, dns_rdatatype_tkey);
    EXPECT_EQ(dns_rdataset_first(rds), KEL_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    // Steps over the algorithm name label by label. For hmac-sha256 the length byte 11 moves at to
    // 12, where the zero ends the name; adding 1 for it, 8 for the two times and 2 for the mode
    // puts at on the error field, at 23.
    unsigned int at = 0;
    while (rd.data[at] != 0) at += 1u + rd.data[at];
    at += 1 + 8 + 2;
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(n, text, sizeof(text));
    return {text, unsigned(rd.data[at] << 8 | rd.data[at + 1])};
  }
  // A window that opened ten seconds ago and lasts an hour, so a test can spoil one field and know
  // which one caused the error.
  Tkey valid() {
    Tkey t;
    t.inception = now - 10;
    t.expire = now + 3600;
    return t;
  }

  kel_mem_t *mctx = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  dns_tsig_keyring_t *reserved = nullptr;
  dns_tkeyctx_t *tctx = nullptr;
  dst_key_t *client = nullptr;
  dns_tsigkey_t *admin = nullptr;
  dns_message_t *msg = nullptr;
  dns_fixedname_t f1;
  kel_stdtime_t now = 0;
};

// Even a failed exchange makes process() return success, since the error is carried in the
// answer's TKEY record. The key must be in the ring exactly when that error is 0.
TEST_F(TkeyTest, ExchangeOutcomes) {
  struct Case {
    const char *what;
    // Edits an otherwise valid record. The inverted window, for example, starts at now + 7200 but
    // ends at now + 3600.
    std::function<void(Tkey &)> change;
    unsigned int error;
  } cases[] = {
      {"agreed", [](Tkey &) {}, 0},
      {"unknown algorithm", [](Tkey &t) { t.algorithm = "hmac-sha3."; }, dns_tsigerror_badalg},
      {"expired window", [this](Tkey &t) { t.expire = now - 1; }, dns_tsigerror_badtime},
      {"inverted window", [this](Tkey &t) { t.inception = now + 7200; },
       dns_tsigerror_badtime},
      {"server-assigned", [](Tkey &t) { t.mode = DNS_TKEYMODE_SERVERASSIGNED; },
       dns_tsigerror_badmode},
      {"gss-api", [](Tkey &t) { t.mode = DNS_TKEYMODE_GSSAPI; }, dns_tsigerror_badmode},
  };
  int n = 0;
  for (const Case &c : cases) {
    Tkey t = valid();
    c.change(t);
    // A fresh name per case (k0., k1. and so on) keeps an earlier agreed key from causing BADNAME.
    std::string qname = "k" + std::to_string(n++) + ".";
    Bytes w = query(qname, t);
    ASSERT_EQ(process(w, admin), KEL_R_SUCCESS) << c.what;
    EXPECT_EQ(answer().second, c.error) << c.what;
    dns_tsigkey_t *key = nullptr;
    dns_fixedname_t f;
    kel_result_t found = dns_tsigkeyring_find(ring, name(qname.c_str(), &f), nullptr, &key);
    EXPECT_EQ(found == KEL_R_SUCCESS, c.error == 0) << c.what;
    if (key != nullptr) {
      EXPECT_TRUE(key->generated);
      // The agreed key records who signed the request as its creator.
      EXPECT_TRUE(dns_name_equal(key->creator, &admin->name));
      dns_tsigkey_detach(&key);
    }
  }
}

// Two kinds of failure: an unsigned or malformed request makes process() itself return an error,
// while a well-formed one with an unusable key is answered with BADKEY.
TEST_F(TkeyTest, RefusalsAndMalformedRequests) {
  Tkey t = valid();
  Bytes unsigned_query = query("a.", t);
  EXPECT_EQ(process(unsigned_query, nullptr), DNS_R_REFUSED);
  // The TKEY record must be the question's.
  Bytes elsewhere = query("b.", t, true, "not-b.");
  EXPECT_EQ(process(elsewhere, admin), DNS_R_FORMERR);
  // A key of another group than the server's.
  dst_key_free(&client);
  dns_fixedname_t f;
  // Replaces the fixture's client with a 1024-bit key, which query() then sends against the
  // server's 768-bit one. TearDown frees the replacement.
  ASSERT_EQ(dst_key_generate(name("client.", &f), DST_ALG_DH, 1024, 0, 0x0200, 3, 1, mctx,
                             &client),
            KEL_R_SUCCESS);
  Bytes othergroup = query("c.", t);
  ASSERT_EQ(process(othergroup, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badkey);
  // No requester key at all.
  Bytes nokey = query("d.", t, false);
  ASSERT_EQ(process(nokey, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badkey);
}

// The steps depend on their order: the root question is tried before a domain is set, host. is
// agreed before it is asked for again, and the server key is dropped last.
TEST_F(TkeyTest, NamesOfNewKeys) {
  Tkey t = valid();
  // A configured key's name is never taken.
  Bytes taken = query("admin.", t);
  ASSERT_EQ(process(taken, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badname);
  // A root question needs a domain to go under.
  Bytes root = query(".", t);
  ASSERT_EQ(process(root, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badname);
  dns_fixedname_t f;
  // From here on new key names are placed under tkey.example.
  tctx->domain = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
  dns_name_init(tctx->domain, nullptr);
  ASSERT_EQ(dns_name_dup(name("tkey.example.", &f), mctx, tctx->domain), KEL_R_SUCCESS);
  Bytes under = query("host.", t);
  ASSERT_EQ(process(under, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer(), std::make_pair(std::string("host.tkey.example"), 0u));
  Bytes random = query(".", t);
  ASSERT_EQ(process(random, admin), KEL_R_SUCCESS);
  auto [owner, error] = answer();
  EXPECT_EQ(error, 0u);
  // The first label is random, so the length alone is compared: 16 characters plus the 13 of
  // ".tkey.example" make 29.
  EXPECT_EQ(owner.size(), std::string("0123456789abcdef.tkey.example").size()) << owner;
  // The same name again: taken.
  Bytes again = query("host.", t);
  ASSERT_EQ(process(again, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badname);
  // Without a key of its own the server offers no exchange.
  dst_key_free(&tctx->dhkey);
  // The mode is the same as before, but with no server key it is answered like an unsupported
  // mode.
  Bytes nodh = query("other.", t);
  ASSERT_EQ(process(nodh, admin), KEL_R_SUCCESS);
  EXPECT_EQ(answer().second, dns_tsigerror_badmode);
}

}  // namespace
