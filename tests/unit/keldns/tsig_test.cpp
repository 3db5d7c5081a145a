// TSIG: keys and rings, signing and verifying requests and replies with
// every HMAC, the failure statuses, truncation and TCP streams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sig0.h>
#include <dns/tsig.h>
#include <dst/dst.h>

namespace {

// Plays both ends of an exchange. query() builds the client's request and saves its TSIG in
// querytsig, serve() verifies and answers it as the server would, using ring, and check_reply()
// verifies the answer against the saved TSIG. The order matters: a later signed query() replaces
// the saved TSIG, so check a reply before signing another request.
class TsigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), KEL_R_SUCCESS);
  }
  // querytsig is not released here, so a test that signs a query must free it before it ends,
  // while mctx still exists.
  void TearDown() override {
    dns_tsigkeyring_detach(&ring);
    kel_mem_destroy(&mctx);
  }
  // The result points into f, so f must stay in scope, unused for other names, as long as the name
  // is needed.
  dns_name_t *name(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_initname(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }
  // Passing a null ring makes a key that its holder can sign with but a server using ring cannot
  // find. The secret is measured with strlen, so it must not contain a zero byte. The caller
  // detaches the returned key.
  dns_tsigkey_t *makekey(const char *keyname, const dns_name_t *alg, dns_tsig_keyring_t *r,
                         const char *secret = "0123456789abcdef0123456789abcdef") {
    dns_fixedname_t f;
    dns_tsigkey_t *key = nullptr;
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    EXPECT_EQ(dns_tsigkey_create(name(&f, keyname), alg,
                                 reinterpret_cast<const unsigned char *>(secret),
                                 int(std::strlen(secret)), false, nullptr, now, now, mctx, r,
                                 &key),
              KEL_R_SUCCESS);
    return key;
  }
  // A query for example.com/SOA, signed with `key` (when given).
  std::vector<unsigned char> query(dns_tsigkey_t *key, unsigned id = 77, int timeadjust = 0) {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), KEL_R_SUCCESS);
    m->id = dns_messageid_t(id);
    m->flags = DNS_MESSAGEFLAG_RD;
    dns_name_t *qn = nullptr;
    EXPECT_EQ(dns_message_gettempname(m, &qn), KEL_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_clone(name(&f, "example.com."), qn);  // f outlives the render
    dns_rdataset_t *q = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(m, &q), KEL_R_SUCCESS);
    dns_rdataset_makequestion(q, 1, dns_rdatatype_soa);
    qn->list.head = qn->list.tail = q;
    dns_message_addname(m, qn, DNS_SECTION_QUESTION);
    // The key has to be set before render(), because the signature is produced while rendering.
    if (key != nullptr) {
      EXPECT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
    }
    // Shifts the signer's clock in seconds: -1000 makes the request look signed 1000 seconds ago.
    dns_message_settimeadjust(m, timeadjust);
    std::vector<unsigned char> wire = render(m);
    if (key != nullptr) {
      // Keeps the TSIG of the latest signed query alone. It is read after render(), when the MAC
      // exists, and before the message is destroyed.
      if (querytsig != nullptr) kel_buffer_free(&querytsig);
      EXPECT_EQ(dns_message_getquerytsig(m, mctx, &querytsig), KEL_R_SUCCESS);
    }
    dns_message_destroy(&m);
    return wire;
  }
  // Renders the question and answer sections, which is enough for the messages built here; the
  // signature record is added when rendering ends. The compression context must stay valid until
  // then.
  std::vector<unsigned char> render(dns_message_t *m) {
    std::vector<unsigned char> out(4096);
    kel_buffer_t b;
    kel_buffer_init(&b, out.data(), unsigned(out.size()));
    dns_compress_t c;
    EXPECT_EQ(dns_compress_init(&c, -1, mctx), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_renderbegin(m, &c, &b), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_rendersection(m, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_rendersection(m, DNS_SECTION_ANSWER, 0), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_renderend(m), KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
    // Trims the 4096-byte buffer to the bytes written. Tests that index from the end of the
    // message, such as cut_mac(), rely on this.
    out.resize(kel_buffer_usedlength(&b));
    return out;
  }
  dns_message_t *parse(std::vector<unsigned char> &wire) {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    kel_buffer_add(&b, unsigned(wire.size()));
    EXPECT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
    return m;
  }
  // Calls the TSIG check directly with the given rings, unlike dns_message_checksig, which the
  // server side uses. With null rings the key must already be set on the message, otherwise the
  // result is BADKEY.
  kel_result_t verify(dns_message_t *m, std::vector<unsigned char> &wire,
                      dns_tsig_keyring_t *r1, dns_tsig_keyring_t *r2 = nullptr) {
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    kel_buffer_add(&b, unsigned(wire.size()));
    return dns_tsig_verify(&b, m, r1, r2);
  }
  // Server side: verify the request, answer it; returns the reply's wire.
  std::vector<unsigned char> serve(std::vector<unsigned char> &request, kel_result_t *vresult,
                                   int timeadjust = 0) {
    dns_message_t *m = parse(request);
    // Adjusts the server's clock, independently of the one the request was signed with.
    dns_message_settimeadjust(m, timeadjust);
    *vresult = dns_message_checksig(m, ring, nullptr);
    // The reply is made even when verification failed, because the error replies are what several
    // tests inspect. The outcome goes back through vresult and is not checked here.
    EXPECT_EQ(dns_message_reply(m, true), KEL_R_SUCCESS);
    std::vector<unsigned char> wire = render(m);
    dns_message_destroy(&m);
    return wire;
  }
  // Client side: parse and verify a reply to our request.
  kel_result_t check_reply(std::vector<unsigned char> &wire, dns_tsigkey_t *key,
                           dns_rcode_t *status) {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
    // A reply's MAC also covers the MAC of the request it answers, so the message needs both the
    // key and the request's saved TSIG before it can be verified.
    EXPECT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_setquerytsig(m, querytsig), KEL_R_SUCCESS);
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    kel_buffer_add(&b, unsigned(wire.size()));
    EXPECT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
    // Null rings are enough, as the key was set above. The status is copied out before the message
    // is destroyed.
    kel_result_t result = verify(m, wire, nullptr);
    *status = m->tsigstatus;
    dns_message_destroy(&m);
    return result;
  }

  kel_mem_t *mctx = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  // TSIG of the latest signed query; null until there is one.
  kel_buffer_t *querytsig = nullptr;
};

// Maps each algorithm name to its number and back, and to its full MAC length in bytes.
TEST_F(TsigTest, AlgorithmNamesAndNumbers) {
  struct {
    const dns_name_t *name;
    const char *text;
    unsigned int number;
    unsigned int digest;
  } cases[] = {
      {dns_tsig_hmacmd5_name, "hmac-md5.sig-alg.reg.int", 157, 16},
      {dns_tsig_hmacsha1_name, "hmac-sha1", 161, 20},
      {dns_tsig_hmacsha224_name, "hmac-sha224", 162, 28},
      {dns_tsig_hmacsha256_name, "hmac-sha256", 163, 32},
      {dns_tsig_hmacsha384_name, "hmac-sha384", 164, 48},
      {dns_tsig_hmacsha512_name, "hmac-sha512", 165, 64},
  };
  for (auto &c : cases) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(c.name, text, sizeof(text));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(dns_tsig_algfromname(c.name), c.number);
    // Compares pointers, not contents: the lookup must return the shared name constant itself.
    EXPECT_EQ(dns_tsig_algname(c.number), c.name);
    EXPECT_EQ(dns_tsig_digestlength(c.number), c.digest);
  }
}

// Each algorithm gets its own ring, so the same key name can be used again in the next round.
TEST_F(TsigTest, EveryHmacSignsAndVerifies) {
  const dns_name_t *algs[] = {dns_tsig_hmacmd5_name,    dns_tsig_hmacsha1_name,
                              dns_tsig_hmacsha224_name, dns_tsig_hmacsha256_name,
                              dns_tsig_hmacsha384_name, dns_tsig_hmacsha512_name};
  for (const dns_name_t *alg : algs) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(alg, text, sizeof(text));
    SCOPED_TRACE(text);
    dns_tsig_keyring_t *r = nullptr;
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &r), KEL_R_SUCCESS);
    // A secret longer than the block size exercises the key hashing.
    std::string secret(200, 'k');
    // 200 bytes is more than the largest block among these hashes, 128 bytes for SHA-384 and
    // SHA-512 and 64 for the others, so HMAC hashes the secret down first.
    dns_tsigkey_t *key = makekey("key.example.", alg, r, secret.c_str());
    std::vector<unsigned char> wire = query(key);
    dns_message_t *m = parse(wire);
    EXPECT_EQ(dns_message_checksig(m, r, nullptr), KEL_R_SUCCESS) << m->tsigstatus;
    dns_fixedname_t f;
    dns_name_t *signer = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_message_signer(m, signer), KEL_R_SUCCESS);
    dns_fixedname_t g;
    EXPECT_TRUE(dns_name_equal(signer, name(&g, "key.example.")));

    // One flipped header bit breaks it.
    wire[2] ^= 0x01;  // RD
    // Bit 0 of byte 2 is the RD flag, so the message still parses and nothing but the MAC can show
    // the change.
    dns_message_t *m2 = parse(wire);
    EXPECT_EQ(dns_message_checksig(m2, r, nullptr), DNS_R_TSIGVERIFYFAILURE);
    EXPECT_EQ(m2->tsigstatus, dns_tsigerror_badsig);
    // After a failed check the signer is withheld, even though the TSIG record still names the
    // key.
    EXPECT_EQ(dns_message_signer(m2, signer), DNS_R_TSIGVERIFYFAILURE);
    dns_message_destroy(&m2);
    dns_message_destroy(&m);
    dns_tsigkey_detach(&key);
    dns_tsigkeyring_detach(&r);
  }
  // Frees the last round's TSIG; the earlier ones were freed inside query().
  if (querytsig != nullptr) kel_buffer_free(&querytsig);
}

// The key is in no ring, so the server cannot look it up, while the client still holds it.
TEST_F(TsigTest, UnknownKeyGivesBadkeyAndAnUnsignedReply) {
  dns_tsigkey_t *key = makekey("stranger.", dns_tsig_hmacsha256_name, nullptr);
  std::vector<unsigned char> request = query(key);
  kel_result_t vresult;
  std::vector<unsigned char> reply = serve(request, &vresult);
  EXPECT_EQ(vresult, DNS_R_TSIGVERIFYFAILURE);
  dns_rcode_t status;
  // TSIGERRORSET means the peer reported an error in a TSIG without a usable MAC. It differs from
  // TSIGVERIFYFAILURE, where a MAC was checked and found wrong.
  EXPECT_EQ(check_reply(reply, key, &status), DNS_R_TSIGERRORSET);
  EXPECT_EQ(status, dns_tsigerror_badkey);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// A key TKEY negotiated verifies like any other, but the request it signs
// names no signer: it must not pass for its creator in access decisions.
TEST_F(TsigTest, NegotiatedKeyVerifiesButNamesNoSigner) {
  dns_fixedname_t f, c;
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  const unsigned char secret[32] = {5};
  dns_tsigkey_t *key = nullptr;
  // The flag true marks the key as negotiated, with creator.example. as its creator, and the
  // window includes now so that expiry plays no part.
  ASSERT_EQ(dns_tsigkey_create(name(&f, "agreed.example."), dns_tsig_hmacsha256_name, secret,
                               32, true, name(&c, "creator.example."), now - 10, now + 3600,
                               mctx, ring, &key),
            KEL_R_SUCCESS);
  std::vector<unsigned char> wire = query(key);
  dns_message_t *m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), KEL_R_SUCCESS);
  dns_fixedname_t g;
  // The check above succeeded, so NOIDENTITY comes from the key being negotiated, not from a bad
  // signature.
  EXPECT_EQ(dns_message_signer(m, dns_fixedname_initname(&g)), DNS_R_NOIDENTITY);
  dns_message_destroy(&m);
  dns_tsigkey_detach(&key);
  if (querytsig != nullptr) kel_buffer_free(&querytsig);
}

// The full round trip: the reply is signed with the key of the request and chained to the
// request's MAC.
TEST_F(TsigTest, SignedReplyVerifiesAgainstTheRequest) {
  dns_tsigkey_t *key = makekey("key.example.", dns_tsig_hmacsha256_name, ring);
  std::vector<unsigned char> request = query(key);
  kel_result_t vresult;
  std::vector<unsigned char> reply = serve(request, &vresult);
  EXPECT_EQ(vresult, KEL_R_SUCCESS);
  dns_rcode_t status;
  EXPECT_EQ(check_reply(reply, key, &status), KEL_R_SUCCESS);
  EXPECT_EQ(status, 0);

  // The same reply does not verify against another request's MAC.
  std::vector<unsigned char> other = query(key, 78);
  // The second query() call replaced querytsig, so the reply to id 77 is now checked against the
  // MAC of id 78. The key and the reply are unchanged, which leaves the chaining as the cause of
  // the failure.
  EXPECT_EQ(check_reply(reply, key, &status), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(status, dns_tsigerror_badsig);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// The client signs with a clock 1000 seconds behind while the server keeps the real time.
TEST_F(TsigTest, ClockSkewGivesBadtimeWithOurTime) {
  dns_tsigkey_t *key = makekey("key.example.", dns_tsig_hmacsha1_name, ring);
  std::vector<unsigned char> request = query(key, 77, -1000);
  kel_result_t vresult;
  std::vector<unsigned char> reply = serve(request, &vresult);
  EXPECT_EQ(vresult, DNS_R_CLOCKSKEW);
  // The BADTIME reply is signed; the client checks it and learns the error.
  dns_message_t *m = nullptr;
  // Done by hand instead of through check_reply(), because the client's clock must be shifted here
  // and the message is needed afterwards to read its TSIG.
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_setquerytsig(m, querytsig), KEL_R_SUCCESS);
  // The client still has its slow clock when the reply arrives, the same one it signed with.
  dns_message_settimeadjust(m, -1000);
  kel_buffer_t b;
  kel_buffer_init(&b, reply.data(), unsigned(reply.size()));
  kel_buffer_add(&b, unsigned(reply.size()));
  ASSERT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
  EXPECT_EQ(verify(m, reply, nullptr), DNS_R_CLOCKSKEW);
  EXPECT_EQ(m->tsigstatus, dns_tsigerror_badtime);
  // other data: six bytes of the server's clock
  dns_rdataset_t *t = dns_message_gettsig(m, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dns_rdataset_first(t), KEL_R_SUCCESS);
  dns_rdata_t r = DNS_RDATA_INIT;
  dns_rdataset_current(t, &r);
  // Other data is the last field of a TSIG record, so the server's time is in the final six bytes.
  ASSERT_GE(r.length, 6u);
  std::uint64_t other = 0;
  // Assembles the 48-bit time, high byte first.
  for (unsigned i = r.length - 6; i < r.length; i++) other = (other << 8) | r.data[i];
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // Subtracts the smaller from the larger because the values are unsigned. Five seconds allow for
  // the time the test takes, while the client's shifted clock would be about 1000 off.
  EXPECT_LE(other > now ? other - now : now - other, 5u);
  dns_message_destroy(&m);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

TEST_F(TsigTest, ShortMacsGiveBadtrunc) {
  // The signer truncates HMAC-MD5 to 80 bits (10 bytes, the least allowed);
  // a verifier whose key says 96 bits refuses it, a full-length one takes it.
  dns_tsigkey_t *signer = makekey("trunc.example.", dns_tsig_hmacmd5_name, nullptr);
  // The full HMAC-MD5 MAC is 16 bytes; 80 bits leave 10 of them. 72 bits would be 9 bytes, below
  // the minimum, and is refused with a range error.
  ASSERT_EQ(dns_tsigkey_setdigestbits(signer, 80), KEL_R_SUCCESS);
  EXPECT_EQ(dns_tsigkey_setdigestbits(signer, 72), KEL_R_RANGE);
  std::vector<unsigned char> wire = query(signer);

  // Same name and default secret as signer, but this one is in the server's ring. The two keys
  // differ just in how many MAC bits they ask for.
  dns_tsigkey_t *strict = makekey("trunc.example.", dns_tsig_hmacmd5_name, ring);
  dns_message_t *m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), KEL_R_SUCCESS);
  dns_message_destroy(&m);

  // 96 bits ask for 12 bytes and the message carries 10. The bytes are right but too few, hence
  // BADTRUNC and not BADSIG.
  ASSERT_EQ(dns_tsigkey_setdigestbits(strict, 96), KEL_R_SUCCESS);
  m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(m->tsigstatus, dns_tsigerror_badtrunc);
  dns_message_destroy(&m);
  dns_tsigkey_detach(&strict);
  dns_tsigkey_detach(&signer);
  kel_buffer_free(&querytsig);
}

// A signed request whose HMAC-SHA256 MAC is cut to its first `keep`
// bytes, the last of them flipped when `spoil`.
std::vector<unsigned char> cut_mac(std::vector<unsigned char> wire, unsigned keep, bool spoil) {
  // Offsets are counted back from the end of the message, so the TSIG must be the last record,
  // with its full MAC and no other data. The name takes 13 bytes: a length byte, 11 characters and
  // the closing zero.
  const std::size_t maclen = 32, alglen = 13;  // "hmac-sha256." in wire form
  // Offset of the two-byte MAC size field. In a message of 140 bytes it is 140 - 6 - 32 - 2 = 100.
  const std::size_t macsize = wire.size() - 6 - maclen - 2;  // origid, error, other length follow
  // Offset of the record's length field, found by stepping back over time and fudge (8 bytes), the
  // algorithm name and the length itself: 100 - 8 - 13 - 2 = 77.
  const std::size_t rdlen = macsize - 8 - alglen - 2;
  // Removes the MAC bytes from keep up to 32; with keep 8 that is 24 bytes.
  wire.erase(wire.begin() + std::ptrdiff_t(macsize + 2 + keep),
             wire.begin() + std::ptrdiff_t(macsize + 2 + maclen));
  wire[macsize] = 0;
  wire[macsize + 1] = std::uint8_t(keep);
  // Flips a bit in the last byte kept, so keep must be at least 1 when spoiling.
  if (spoil) wire[macsize + 2 + keep - 1] ^= 0x01;
  // The record length has to shrink by the same amount, or the record would run past the end of
  // the message. With keep 8 it goes from 61 to 37.
  const unsigned len = unsigned(wire[rdlen] << 8 | wire[rdlen + 1]) - unsigned(maclen - keep);
  wire[rdlen] = std::uint8_t(len >> 8);
  wire[rdlen + 1] = std::uint8_t(len);
  return wire;
}

// A MAC shorter than any may be (16 bytes for SHA-256) is refused alike
// whether its bytes are right or not, and the refusal is not signed:
// otherwise the answers would show a MAC a byte at a time.
TEST_F(TsigTest, TooShortMacsTellNothingOfTheirBytes) {
  dns_tsigkey_t *key = makekey("short.example.", dns_tsig_hmacsha256_name, ring);
  std::vector<unsigned char> request = query(key);
  // All three lengths are below the minimum of 16, half of the 32-byte MAC; 15 is the nearest
  // miss.
  for (unsigned keep : {1u, 8u, 15u}) {
    // Both variants must give the same result, status and unsigned reply, so that nothing in the
    // answer depends on the MAC bytes.
    for (bool spoil : {false, true}) {
      std::vector<unsigned char> wire = cut_mac(request, keep, spoil);
      kel_result_t vresult;
      std::vector<unsigned char> reply = serve(wire, &vresult);
      EXPECT_EQ(vresult, DNS_R_TSIGVERIFYFAILURE) << keep << spoil;
      dns_rcode_t status;
      EXPECT_EQ(check_reply(reply, key, &status), DNS_R_TSIGERRORSET) << keep << spoil;
      EXPECT_EQ(status, dns_tsigerror_badtrunc) << keep << spoil;
      // The reply's MAC size (before original id, error and other length) is 0.
      ASSERT_GE(reply.size(), 8u);
      // With an empty MAC the size field is followed by six bytes, so it starts eight bytes from
      // the end. Both of its bytes must be zero.
      EXPECT_EQ(reply[reply.size() - 8] | reply[reply.size() - 7], 0) << keep << spoil;
    }
  }
  // Cut to the least allowed, the MAC is still checked.
  std::vector<unsigned char> wire = cut_mac(request, 16, false);
  dns_message_t *m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), KEL_R_SUCCESS);
  dns_message_destroy(&m);
  // The same length with one wrong bit gives BADSIG, not BADTRUNC, which shows that the bytes were
  // compared.
  wire = cut_mac(request, 16, true);
  m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(m->tsigstatus, dns_tsigerror_badsig);
  dns_message_destroy(&m);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// A MAC length can come from the bits set on the DST key, whether the TSIG key was made from that
// DST key or from a secret.
TEST_F(TsigTest, KeysFromDstKeysAndTheirBits) {
  dns_fixedname_t f;
  dns_name_t *n = name(&f, "dst.example.");
  unsigned char secret[32] = {1, 2, 3};
  kel_buffer_t b;
  kel_buffer_init(&b, secret, sizeof(secret));
  // Marks the 32 secret bytes as present, since a fresh buffer counts as empty.
  kel_buffer_add(&b, sizeof(secret));
  dst_key_t *dk = nullptr;
  ASSERT_EQ(dst_key_frombuffer(n, DST_ALG_HMACSHA256, 0, 3, 1, &b, mctx, &dk), KEL_R_SUCCESS);
  // Set before the TSIG key is made from it; 128 bits give the 16-byte MAC expected below instead
  // of the full 32.
  dst_key_setbits(dk, 128);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_tsigkey_t *key = nullptr;
  // The DST key is for SHA-256, so offering it under the SHA-1 name must fail.
  EXPECT_EQ(dns_tsigkey_createfromkey(n, dns_tsig_hmacsha1_name, dk, false, nullptr, now, now,
                                      mctx, nullptr, &key),
            DNS_R_BADALG);
  ASSERT_EQ(dns_tsigkey_createfromkey(n, dns_tsig_hmacsha256_name, dk, false, nullptr, now, now,
                                      mctx, ring, &key),
            KEL_R_SUCCESS);
  // Gives up the test's own reference. The TSIG key must go on working without it, as the signing
  // below shows.
  dst_key_free(&dk);
  EXPECT_EQ(dns_tsigkey_maclength(key), 16u);
  // The shortened MAC also passes verification, since the server finds the same key, with the same
  // bits, in ring.
  std::vector<unsigned char> wire = query(key);
  dns_message_t *m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), KEL_R_SUCCESS);
  dns_message_destroy(&m);

  // Keys made from a secret carry a DST key whose bits count as well.
  dns_tsigkey_t *plain = makekey("plain.example.", dns_tsig_hmacsha512_name, nullptr);
  ASSERT_NE(plain->key, nullptr);
  dst_key_setbits(plain->key, 256);
  // 256 bits are 32 bytes, half of the 64 a full SHA-512 MAC has.
  EXPECT_EQ(dns_tsigkey_maclength(plain), 32u);
  dns_tsigkey_detach(&plain);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// SIG(0) signs with a public-key pair, so no TSIG key or ring takes part; the verifier is handed
// the key directly.
TEST_F(TsigTest, Sig0SignsAndVerifiesWithADstKey) {
  dns_fixedname_t f;
  dns_name_t *n = name(&f, "signer.example.");
  dst_key_t *dk = nullptr;
  ASSERT_EQ(dst_key_generate(n, DST_ALG_ECDSA256, 256, 0, 0x0200, 3, 1, mctx, &dk),
            KEL_R_SUCCESS);
  dns_message_t *m = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), KEL_R_SUCCESS);
  m->id = 9;
  m->opcode = dns_opcode_update;
  // Like a TSIG key, the SIG(0) key has to be set before rendering, which adds the signature.
  ASSERT_EQ(dns_message_setsig0key(m, dk), KEL_R_SUCCESS);
  std::vector<unsigned char> wire = render(m);
  dns_message_destroy(&m);

  m = parse(wire);
  ASSERT_NE(dns_message_getsig0(m, nullptr), nullptr);
  kel_buffer_t b;
  kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
  kel_buffer_add(&b, unsigned(wire.size()));
  // Records a good result in the message, which is why the signer can be read just below.
  EXPECT_EQ(dns_sig0_verify(&b, m, dk), KEL_R_SUCCESS);
  dns_fixedname_t g;
  dns_name_t *signer = dns_fixedname_initname(&g);
  EXPECT_EQ(dns_message_signer(m, signer), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(signer, n));
  // Without a key to check against (no view), the signer is unknown.
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), DNS_R_NOIDENTITY);
  // The failed lookup replaced the earlier good result, so the same message no longer names its
  // signer.
  EXPECT_EQ(dns_message_signer(m, signer), DNS_R_NOIDENTITY);
  dns_message_destroy(&m);

  // Changes the lowest bit of the response code in the header. The message still parses, but the
  // signature covers that byte.
  wire[3] ^= 0x01;
  m = parse(wire);
  // wire is the same storage as before, but the buffer is set up again so that reading starts at
  // the beginning.
  kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
  kel_buffer_add(&b, unsigned(wire.size()));
  EXPECT_EQ(dns_sig0_verify(&b, m, dk), DNS_R_SIGINVALID);
  EXPECT_EQ(dns_message_signer(m, signer), DNS_R_SIGINVALID);
  dns_message_destroy(&m);
  dst_key_free(&dk);
}

// After a failed lookup the message still gets a key object carrying the name from the TSIG
// record, so the unknown key can be named.
TEST_F(TsigTest, VerifyWithoutRingsLeavesANameOnlyKey) {
  dns_tsigkey_t *key = makekey("key.example.", dns_tsig_hmacsha256_name, ring);
  std::vector<unsigned char> wire = query(key);
  dns_message_t *m = parse(wire);
  EXPECT_EQ(dns_message_checksig(m, ring, nullptr), KEL_R_SUCCESS);
  // Clears the outcome of the first check, including the key found in the ring, so that the second
  // check starts without one.
  dns_message_resetsig(m);
  EXPECT_EQ(m->tsigkey, nullptr);
  // With neither a ring nor a key on the message there is nothing to verify with, although the
  // signature itself is good.
  EXPECT_EQ(verify(m, wire, nullptr), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(m->tsigstatus, dns_tsigerror_badkey);
  ASSERT_NE(m->tsigkey, nullptr);
  dns_fixedname_t f;
  EXPECT_TRUE(dns_name_equal(&m->tsigkey->name, name(&f, "key.example.")));
  dns_message_destroy(&m);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// Builds a signed four-message stream as the server, then replays it as the client in four ways:
// intact, with an unsigned message put in, with too many unsigned ones, and with the wrong
// starting MAC.
TEST_F(TsigTest, TcpStreamChainsMacsAndAbsorbsUnsignedMessages) {
  dns_tsigkey_t *key = makekey("xfr.example.", dns_tsig_hmacsha512_name, ring);
  std::vector<unsigned char> request = query(key);
  // Server: first message answers the request, later ones continue.
  dns_message_t *req = parse(request);
  ASSERT_EQ(dns_message_checksig(req, ring, nullptr), KEL_R_SUCCESS);
  kel_buffer_t *last = nullptr;
  // The request's TSIG starts the chain; after that, last holds the TSIG of the message sent
  // before.
  ASSERT_EQ(dns_message_getquerytsig(req, mctx, &last), KEL_R_SUCCESS);
  ASSERT_NE(last, nullptr);
  std::vector<std::vector<unsigned char>> stream;
  for (int i = 0; i < 4; i++) {
    dns_message_t *m = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), KEL_R_SUCCESS);
    m->id = req->id;
    m->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
    ASSERT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_setquerytsig(m, last), KEL_R_SUCCESS);
    kel_buffer_free(&last);
    // The first message is an ordinary reply to the request; the later ones are signed as
    // continuations. The client must set the flag the same way or the MACs will not match.
    m->tcp_continuation = i > 0;
    stream.push_back(render(m));
    // Takes the TSIG just made, so that the next message is signed over it. Skipping this would
    // break the chain.
    ASSERT_EQ(dns_message_getquerytsig(m, mctx, &last), KEL_R_SUCCESS);
    dns_message_destroy(&m);
  }
  kel_buffer_free(&last);
  dns_message_destroy(&req);

  // Client: each message with the previous TSIG and the carried context.
  std::vector<unsigned char> reqmac(static_cast<unsigned char *>(querytsig->base),
                                    static_cast<unsigned char *>(querytsig->base) +
                                        kel_buffer_usedlength(querytsig));
  kel_buffer_t reqbuf;
  // reqbuf is laid over the copied bytes in reqmac. receive() uses it whenever prev is null, that
  // is at the start of a stream, and does not free it.
  kel_buffer_init(&reqbuf, reqmac.data(), unsigned(reqmac.size()));
  kel_buffer_add(&reqbuf, unsigned(reqmac.size()));
  dns_tsigctx_t *ctx = nullptr;
  kel_buffer_t *prev = nullptr;
  // Receives one message. The state between calls is prev, the TSIG of the message before, and
  // ctx, the running MAC, both captured by reference.
  auto receive = [&](std::vector<unsigned char> &wire, bool continuation, bool *verified) {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_setquerytsig(m, prev != nullptr ? prev : &reqbuf), KEL_R_SUCCESS);
    // Hands the running context to the message and clears ctx, so that it has a single owner
    // during verification.
    m->tsigctx = ctx;
    ctx = nullptr;
    m->tcp_continuation = continuation;
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    kel_buffer_add(&b, unsigned(wire.size()));
    EXPECT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
    kel_result_t result = verify(m, wire, nullptr);
    *verified = m->verified_sig;
    // Takes the context back before the message is destroyed, because an unsigned message leaves
    // it open for the next one.
    ctx = m->tsigctx;
    m->tsigctx = nullptr;
    if (prev != nullptr) kel_buffer_free(&prev);
    EXPECT_EQ(dns_message_getquerytsig(m, mctx, &prev), KEL_R_SUCCESS);
    dns_message_destroy(&m);
    return result;
  };
  bool verified = false;
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(receive(stream[i], i > 0, &verified), KEL_R_SUCCESS);
    EXPECT_TRUE(verified);
  }
  // The last message was signed, so no running MAC is left open.
  EXPECT_EQ(ctx, nullptr);

  // An unsigned message in a stream goes into the running MAC: it passes
  // without a signature of its own, and the next signed message, made
  // without it, then fails.
  if (prev != nullptr) kel_buffer_free(&prev);
  // With prev cleared, the first message is checked against the request again, which restarts the
  // stream.
  EXPECT_EQ(receive(stream[0], false, &verified), KEL_R_SUCCESS);
  // The first 12 bytes are the DNS header. The message has no question or answer, so cutting here
  // removes nothing but the TSIG record.
  std::vector<unsigned char> plain(stream[1].begin(), stream[1].begin() + 12);
  plain[11] = 0;  // no additional records: the TSIG is gone
  EXPECT_EQ(receive(plain, true, &verified), KEL_R_SUCCESS);
  // Success here does not mean authenticated: verified stays false until a later signed message
  // confirms the running MAC.
  EXPECT_FALSE(verified);
  EXPECT_NE(ctx, nullptr);
  // stream[1] is unchanged, but the client's MAC now also covers the plain message, which the
  // server did not sign.
  EXPECT_EQ(receive(stream[1], true, &verified), DNS_R_TSIGVERIFYFAILURE);
  EXPECT_EQ(ctx, nullptr);

  // More than 99 unsigned messages in a row end the stream.
  if (prev != nullptr) kel_buffer_free(&prev);
  EXPECT_EQ(receive(stream[0], false, &verified), KEL_R_SUCCESS);
  kel_result_t result = KEL_R_SUCCESS;
  int n = 0;
  // The bound of 200 ends the loop even if the limit is not enforced.
  while (result == KEL_R_SUCCESS && n < 200) {
    result = receive(plain, true, &verified);
    n++;
  }
  EXPECT_EQ(result, DNS_R_EXPECTEDTSIG);
  // 99 unsigned messages pass and the 100th is refused; n also counts the refused one.
  EXPECT_EQ(n, 100);
  // The test owns whatever context the refused call left behind.
  if (ctx != nullptr) dns_tsigctx_destroy(&ctx);
  if (prev != nullptr) kel_buffer_free(&prev);

  // A continuation whose MAC was made over a different stream fails.
  dns_message_t *m = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
  std::vector<unsigned char> again = query(key);
  // stream[3] was signed over the TSIG of stream[2], but here it is given the TSIG of a new
  // request, and no running context.
  ASSERT_EQ(dns_message_setquerytsig(m, querytsig), KEL_R_SUCCESS);
  m->tcp_continuation = true;
  kel_buffer_t b;
  kel_buffer_init(&b, stream[3].data(), unsigned(stream[3].size()));
  kel_buffer_add(&b, unsigned(stream[3].size()));
  ASSERT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
  EXPECT_EQ(verify(m, stream[3], nullptr), DNS_R_TSIGVERIFYFAILURE);
  dns_message_destroy(&m);
  dns_tsigkey_detach(&key);
  kel_buffer_free(&querytsig);
}

// The names are crossed on purpose: a holds b.example. and b holds a.example., so the walk below
// can tell name order from the order of insertion.
TEST_F(TsigTest, KeyRingRules) {
  dns_tsigkey_t *a = makekey("b.example.", dns_tsig_hmacsha256_name, ring);
  dns_tsigkey_t *b = makekey("a.example.", dns_tsig_hmacsha1_name, ring);
  dns_fixedname_t f;
  dns_tsigkey_t *dup = nullptr;
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // Names compare without regard to case, so this collides with b.example. even though the secret
  // differs.
  EXPECT_EQ(dns_tsigkey_create(name(&f, "B.EXAMPLE."), dns_tsig_hmacsha256_name,
                               reinterpret_cast<const unsigned char *>("x"), 1, false, nullptr,
                               now, now, mctx, ring, &dup),
            KEL_R_EXISTS);

  dns_tsigkey_t *found = nullptr;
  EXPECT_EQ(dns_tsigkeyring_find(ring, name(&f, "B.example."), dns_tsig_hmacsha256_name, &found),
            KEL_R_SUCCESS);
  // The ring returns the same key object, not a copy. The find also takes a reference, which has
  // to be detached.
  EXPECT_EQ(found, a);
  dns_tsigkey_detach(&found);
  // The name matches, but a given algorithm must match as well; a null algorithm accepts whatever
  // the key has.
  EXPECT_EQ(dns_tsigkeyring_find(ring, name(&f, "b.example."), dns_tsig_hmacmd5_name, &found),
            KEL_R_NOTFOUND);

  // Walk in canonical order.
  std::vector<std::string> names;
  // Returning success lets the walk go on to the next key.
  auto walk = [](void *arg, dns_tsigkey_t *k) -> kel_result_t {
    char t[DNS_NAME_FORMATSIZE];
    dns_name_format(&k->name, t, sizeof(t));
    static_cast<std::vector<std::string> *>(arg)->push_back(t);
    return KEL_R_SUCCESS;
  };
  EXPECT_EQ(dns_tsigkeyring_walk(ring, walk, &names), KEL_R_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example"}));

  // A negotiated key speaks for its creator and expires.
  dns_fixedname_t c;
  dns_tsigkey_t *gen = nullptr;
  // The window ended ten seconds ago. Creating the key still succeeds, and the caller can use it
  // through gen.
  EXPECT_EQ(dns_tsigkey_create(name(&f, "tkey.example."), dns_tsig_hmacsha256_name,
                               reinterpret_cast<const unsigned char *>("s3cret"), 6, true,
                               name(&c, "client.example."), now - 100, now - 10, mctx, ring,
                               &gen),
            KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(dns_tsigkey_identity(gen), name(&c, "client.example.")));
  // A configured key is its own identity, where a negotiated one answers with its creator.
  EXPECT_TRUE(dns_name_equal(dns_tsigkey_identity(a), name(&c, "b.example.")));
  // The null algorithm rules out a mismatch there, so the key is not found because it has expired.
  EXPECT_EQ(dns_tsigkeyring_find(ring, name(&f, "tkey.example."), nullptr, &found),
            KEL_R_NOTFOUND);
  dns_tsigkey_detach(&gen);

  // One key in two rings (a session key in every view's ring).
  dns_tsig_keyring_t *other = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &other), KEL_R_SUCCESS);
  // The key is shared, not copied: dropping the second ring below leaves b in the first one, from
  // which it is then deleted.
  EXPECT_EQ(dns_tsigkeyring_add(other, &b->name, b), KEL_R_SUCCESS);
  EXPECT_EQ(dns_tsigkeyring_find(other, name(&f, "a.example."), nullptr, &found), KEL_R_SUCCESS);
  dns_tsigkey_detach(&found);
  dns_tsigkeyring_detach(&other);

  EXPECT_EQ(dns_tsigkeyring_delete(ring, name(&f, "a.example.")), KEL_R_SUCCESS);
  EXPECT_EQ(dns_tsigkeyring_find(ring, name(&f, "a.example."), nullptr, &found), KEL_R_NOTFOUND);
  // Marks the key itself as deleted, without naming a ring, and a lookup must then pass over it.
  // The test's own references still have to be detached.
  dns_tsigkey_setdeleted(a);
  EXPECT_EQ(dns_tsigkeyring_find(ring, name(&f, "b.example."), nullptr, &found), KEL_R_NOTFOUND);
  dns_tsigkey_detach(&a);
  dns_tsigkey_detach(&b);

  // Keys of algorithms we do not know exist only to be named.
  dns_tsigkey_t *odd = nullptr;
  // A secret for an unknown algorithm could not be used, so it is refused; the same call with no
  // secret and length 0 succeeds.
  EXPECT_EQ(dns_tsigkey_create(name(&f, "odd."), name(&c, "hmac-foo."),
                               reinterpret_cast<const unsigned char *>("x"), 1, false, nullptr,
                               now, now, mctx, nullptr, &odd),
            DNS_R_BADALG);
  EXPECT_EQ(dns_tsigkey_create(name(&f, "odd."), name(&c, "hmac-foo."), nullptr, 0, false,
                               nullptr, now, now, mctx, nullptr, &odd),
            KEL_R_SUCCESS);
  dns_tsigkey_detach(&odd);
}

}  // namespace
