/*
 * Exercises DNSSEC signing, verification and key-list handling end to end, with keys generated on
 * the fly, published RFC examples and signatures exchanged with dnspython. A shared fixture owns
 * the memory context, the lexer, the reference time and the record sets and names that the tests
 * create. Tests build RRsets from text, sign them with a key, and hand the raw RRSIG bytes back
 * for verification at a chosen time. The later tests write key files to a temporary directory and
 * check which keys are picked up, published, revoked or removed. Keys are not tracked by the
 * fixture, so a test must free them itself before the memory context goes away.
 */
#include <dns/dnssec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/time.h>

namespace {

using Bytes = std::vector<unsigned char>;

// An RRset built from text records, owning its rdata.
struct RRset {
  // The list links elements of rdatas, and set is bound to the list, so the whole struct has to
  // stay at one address while set is in use. That is why instances live on the heap and are passed
  // by pointer.
  dns_rdatalist_t list;
  dns_rdataset_t set;
  // Holds the record bytes. The regions given to dns_rdata_fromregion point into these vectors, so
  // they must not be changed or resized once rdatas is filled.
  std::vector<Bytes> wires;
  // Sized once before filling, because the list keeps the addresses of the elements and growing
  // the vector would move them.
  std::vector<dns_rdata_t> rdatas;
};

// Wraps the library calls in helpers that report unexpected failures through gtest and return
// results the tests want to compare. RRsets and names made through the helpers live until the test
// ends; keys belong to the caller.
class DnssecTest : public ::testing::Test {
 protected:
  // The memory context comes first because the lexer and the dst library are both set up with it.
  // The clock is read once, so offsets such as now - 10 and now + 3600 within a test refer to the
  // same instant.
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_lex_create(mctx, 65535, &lex), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    kel_stdtime_get(&now);
  }
  // Undoes SetUp in dependency order: sets are disassociated before the storage behind them is
  // deleted, and the memory context goes last because the lexer and the dst library were created
  // from it.
  void TearDown() override {
    for (auto *s : sets) {
      dns_rdataset_disassociate(&s->set);
      delete s;
    }
    kel_lex_destroy(&lex);
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }

  // Parses one record's data from presentation format and returns its wire form. The shared lexer
  // is opened on the text and closed again afterwards, so calls can follow one another but not
  // overlap.
  Bytes fromtext(dns_rdatatype_t type, const std::string &text) {
    // The added newline gives the lexer an end of line to finish the record on.
    std::string src = text + "\n";
    kel_buffer_t in;
    kel_buffer_init(&in, src.data(), unsigned(src.size()));
    kel_buffer_add(&in, unsigned(src.size()));
    EXPECT_EQ(kel_lex_openbuffer(lex, &in), KEL_R_SUCCESS);
    // Rdata length is a 16-bit field, at most 65535 bytes, so 70000 bytes leave room for the
    // largest possible record.
    Bytes buf(70000);
    kel_buffer_t target;
    kel_buffer_init(&target, buf.data(), unsigned(buf.size()));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, type, lex, dns_rootname, 0, &target,
                                 nullptr),
              KEL_R_SUCCESS)
        << text;
    (void)kel_lex_close(lex);
    // Copies the bytes out, since the target buffer is local and ends with this call.
    return Bytes(rdata.data, rdata.data + rdata.length);
  }

  // Builds an RRset in two passes: first all texts become wire bytes, then the rdatas are created
  // over those bytes and linked. Texts are kept in the given order, duplicates included, which
  // lets tests check that signing does its own ordering.
  RRset *rrset(dns_rdatatype_t type, dns_ttl_t ttl, const std::vector<std::string> &texts) {
    auto *s = new RRset;
    // Registered before anything can go wrong, so TearDown takes care of the set from here on.
    sets.push_back(s);
    dns_rdatalist_init(&s->list);
    s->list.rdclass = dns_rdataclass_in;
    s->list.type = type;
    s->list.ttl = ttl;
    for (const auto &t : texts) s->wires.push_back(fromtext(type, t));
    // Must come before the loop below, which stores the address of each element in the list.
    s->rdatas.resize(s->wires.size());
    for (std::size_t i = 0; i < s->wires.size(); i++) {
      dns_rdata_init(&s->rdatas[i]);
      kel_region_t r{s->wires[i].data(), unsigned(s->wires[i].size())};
      dns_rdata_fromregion(&s->rdatas[i], dns_rdataclass_in, type, &r);
      dns_rdatalist_append(&s->list, &s->rdatas[i]);
    }
    dns_rdataset_init(&s->set);
    EXPECT_EQ(dns_rdatalist_tordataset(&s->list, &s->set), KEL_R_SUCCESS);
    return s;
  }

  // Returns a name that stays valid until the fixture is destroyed. The fixed name sits on the
  // heap, so growth of the names vector moves just the owning pointers and not the name itself.
  dns_name_t *name(const char *text) {
    auto *f = new dns_fixedname_t;
    names.emplace_back(f);
    dns_name_t *n = dns_fixedname_initname(f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }

  // Generates a key that the caller must release with dst_key_free or hand over to
  // dns_dnsseckey_create. The flags go into the DNSKEY record: the default 0x0100 gives an
  // ordinary zone key, 0x0101 one that is treated as a KSK, and the bit 0x0080 marks a revoked
  // key.
  dst_key_t *genkey(const dns_name_t *owner, unsigned int alg, unsigned int bits,
                    unsigned int flags = 0x0100) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(owner, alg, bits, 0, flags, 3, dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    return key;
  }

  // Signs the set and leaves the RRSIG rdata in sig. The result code is returned without a check
  // so that refusals can be tested; after a failure sig does not contain a usable signature.
  kel_result_t signit(const dns_name_t *owner, RRset *s, dst_key_t *key, kel_stdtime_t from,
                      kel_stdtime_t to, Bytes *sig) {
    sig->assign(DNS_DNSSEC_SIGBUFFERSIZE, 0);
    kel_buffer_t b;
    kel_buffer_init(&b, sig->data(), unsigned(sig->size()));
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_result_t r = dns_dnssec_sign(owner, &s->set, key, &from, &to, mctx, &b, &rd);
    if (r == KEL_R_SUCCESS) sig->assign(rd.data, rd.data + rd.length);
    return r;
  }

  // Verifies a raw RRSIG against the set with the given key. Passing 0 for at selects the time
  // read in SetUp, so time zero itself cannot be asked for. When wild is given, it receives the
  // wildcard name that a matching expansion came from.
  kel_result_t verifyit(const dns_name_t *owner, RRset *s, dst_key_t *key, const Bytes &sig,
                        bool ignoretime = false, dns_name_t *wild = nullptr,
                        kel_stdtime_t at = 0) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    // Works on a copy, so the caller's signature stays unchanged for further checks.
    Bytes copy = sig;
    kel_region_t r{copy.data(), unsigned(copy.size())};
    dns_rdata_fromregion(&rd, dns_rdataclass_in, dns_rdatatype_rrsig, &r);
    return dns_dnssec_verifyat(owner, &s->set, key, ignoretime, 0, at != 0 ? at : now, mctx, &rd,
                               wild);
  }

  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  // Reference time in seconds, and the default verification time in verifyit.
  kel_stdtime_t now = 0;
  // Owning raw pointers; TearDown disassociates and deletes them. Sets assembled by hand in a test
  // have to be pushed here too.
  std::vector<RRset *> sets;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

// Takes a key of each listed algorithm through sign, decode and verify, then changes one input at
// a time to see which changes break the signature.
TEST_F(DnssecTest, SignAndVerifyEveryAlgorithm) {
  // Algorithms 13 and 14 have their key size fixed by the curve, so their bits value is 0.
  const struct {
    unsigned int alg, bits;
  } algs[] = {{1, 1024}, {5, 1024}, {7, 1024}, {8, 1024}, {10, 1024},
              {3, 1024}, {6, 1024}, {13, 0},   {14, 0}};
  dns_name_t *zone = name("example.");
  dns_name_t *owner = name("www.Example.");
  RRset *a = rrset(dns_rdatatype_a, 300, {"192.0.2.2", "192.0.2.1", "192.0.2.1"});
  for (const auto &c : algs) {
    SCOPED_TRACE(c.alg);
    dst_key_t *key = genkey(zone, c.alg, c.bits);
    Bytes sig;
    ASSERT_EQ(signit(owner, a, key, now - 10, now + 3600, &sig), KEL_R_SUCCESS);
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t r{sig.data(), unsigned(sig.size())};
    dns_rdata_fromregion(&rd, dns_rdataclass_in, dns_rdatatype_rrsig, &r);
    dns_rdata_rrsig_t st;
    ASSERT_EQ(dns_rdata_tostruct(&rd, &st, mctx), KEL_R_SUCCESS);
    EXPECT_EQ(st.covered, dns_rdatatype_a);
    // Counts www and example; the root label is not included.
    EXPECT_EQ(st.labels, 2);
    // The TTL of the RRset is stored in the signature, so a verifier can rebuild the signed data
    // even after caches have counted the TTL down.
    EXPECT_EQ(st.originalttl, 300u);
    EXPECT_EQ(st.keyid, dst_key_id(key));
    EXPECT_TRUE(dns_name_equal(&st.signer, zone));
    dns_rdata_freestruct(&st);
    EXPECT_EQ(verifyit(owner, a, key, sig), KEL_R_SUCCESS);
    // Record order and owner case do not matter; data does.
    RRset *b = rrset(dns_rdatatype_a, 300, {"192.0.2.1", "192.0.2.2"});
    EXPECT_EQ(verifyit(name("WWW.example."), b, key, sig), KEL_R_SUCCESS);
    // Differs from the signed set in a single address, .3 instead of .2.
    RRset *c2 = rrset(dns_rdatatype_a, 300, {"192.0.2.1", "192.0.2.3"});
    EXPECT_EQ(verifyit(owner, c2, key, sig), DNS_R_SIGINVALID);
    // The owner name is part of the signed data. Both names have two labels, so wildcard expansion
    // does not come into play and the mismatch shows as an invalid signature.
    EXPECT_EQ(verifyit(name("ftp.example."), a, key, sig), DNS_R_SIGINVALID);
    dst_key_free(&key);
  }
}

// Covers the validity window first, then keys that may not sign or do not match, and last a
// public-only key and a damaged signature. The buffer sig is reused, so each check depends on the
// latest successful signit before it.
TEST_F(DnssecTest, TimesAndRefusals) {
  dns_name_t *zone = name("example.");
  dst_key_t *key = genkey(zone, 13, 0);
  RRset *a = rrset(dns_rdatatype_a, 60, {"192.0.2.1"});
  Bytes sig;
  // The expiration must be strictly later than the inception: an empty window is refused just like
  // a reversed one on the next line.
  EXPECT_EQ(signit(zone, a, key, now, now, &sig), DNS_R_INVALIDTIME);
  EXPECT_EQ(signit(zone, a, key, now, now - 1, &sig), DNS_R_INVALIDTIME);
  // The window runs from now + 100 to now + 200. It is probed at now (too early), at now + 300
  // (too late), with times ignored, and at now + 150 (inside).
  ASSERT_EQ(signit(zone, a, key, now + 100, now + 200, &sig), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, key, sig), DNS_R_SIGFUTURE);
  EXPECT_EQ(verifyit(zone, a, key, sig, false, nullptr, now + 300), DNS_R_SIGEXPIRED);
  EXPECT_EQ(verifyit(zone, a, key, sig, true), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, key, sig, false, nullptr, now + 150), KEL_R_SUCCESS);
  // Serial arithmetic across the 32-bit wrap.
  ASSERT_EQ(signit(zone, a, key, 0xfffffff0u, 0x10u, &sig), KEL_R_SUCCESS);
  // The window is 32 seconds long and crosses zero. Time 0x5 is 21 seconds after the inception
  // 0xfffffff0 and 11 before the expiration 0x10, although a plain unsigned comparison would put
  // it before the inception. Time 0x20 is 16 seconds past the end.
  EXPECT_EQ(verifyit(zone, a, key, sig, false, nullptr, 0x5u), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, key, sig, false, nullptr, 0x20u), DNS_R_SIGEXPIRED);

  // Keys that may not sign, and keys that do not match.
  dst_key_t *host = genkey(zone, 13, 0, 0x0200);
  // Signing with such a key succeeds; it is verification that looks at the flags and refuses. The
  // same holds for the revoked key below.
  ASSERT_EQ(signit(zone, a, host, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, host, sig), DNS_R_KEYUNAUTHORIZED);
  // 0x0181 is 0x0100 | 0x0080 | 0x0001, a KSK with the revoke bit set.
  dst_key_t *revoked = genkey(zone, 13, 0, 0x0181);
  ASSERT_EQ(signit(zone, a, revoked, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, revoked, sig), DNS_R_KEYUNAUTHORIZED);
  ASSERT_EQ(signit(zone, a, key, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  // Same owner, algorithm and flags as key, so the key material is what makes the check fail.
  dst_key_t *other = genkey(zone, 13, 0);
  EXPECT_EQ(verifyit(zone, a, other, sig), DNS_R_SIGINVALID);
  // A signer that is not an ancestor of the owner.
  dst_key_t *elsewhere = genkey(name("example.net."), 13, 0);
  // Signing does not compare the key's name with the owner. The refusal comes in verification,
  // because example.net. is not at or above example.
  ASSERT_EQ(signit(zone, a, elsewhere, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  EXPECT_EQ(verifyit(zone, a, elsewhere, sig), DNS_R_SIGINVALID);
  // A public key cannot sign.
  unsigned char wire[DST_KEY_MAXSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  // Passing the key through its DNSKEY wire form drops the private part, which leaves pub as the
  // public half of key.
  ASSERT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
  dst_key_t *pub = nullptr;
  ASSERT_EQ(dst_key_fromdns(zone, 1, &b, mctx, &pub), KEL_R_SUCCESS);
  EXPECT_EQ(signit(zone, a, pub, now, now + 1, &sig), DST_R_NOTPRIVATEKEY);
  // A truncated signature is malformed, not a crash.
  ASSERT_EQ(signit(zone, a, key, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  // The fixed fields of an RRSIG take 18 bytes before the signer name. Ten bytes end in the middle
  // of the expiration time, so parsing fails before any cryptography is needed.
  Bytes cut(sig.begin(), sig.begin() + 10);
  EXPECT_EQ(verifyit(zone, a, pub, cut), DNS_R_FORMERR);
  for (dst_key_t *k : {key, host, revoked, other, elsewhere, pub}) dst_key_free(&k);
}

// One signature made at *.w.example. is checked against owners with more, as many and fewer labels
// than its label count of 2. That count tells the verifier whether a name was expanded from a
// wildcard.
TEST_F(DnssecTest, Wildcards) {
  dns_name_t *zone = name("example.");
  dst_key_t *key = genkey(zone, 8, 1024);
  RRset *txt = rrset(dns_rdatatype_txt, 60, {"\"hello\""});
  Bytes sig;
  ASSERT_EQ(signit(name("*.w.example."), txt, key, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  dns_rdata_t rd = DNS_RDATA_INIT;
  kel_region_t r{sig.data(), unsigned(sig.size())};
  dns_rdata_fromregion(&rd, 1, dns_rdatatype_rrsig, &r);
  dns_rdata_rrsig_t st;
  ASSERT_EQ(dns_rdata_tostruct(&rd, &st, mctx), KEL_R_SUCCESS);
  EXPECT_EQ(st.labels, 2);  // the "*" does not count
  dns_rdata_freestruct(&st);
  // Queried under the literal wildcard name nothing is expanded, so the result is plain success
  // and not DNS_R_FROMWILDCARD.
  EXPECT_EQ(verifyit(name("*.w.example."), txt, key, sig), KEL_R_SUCCESS);
  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_initname(&fw);
  // The owner has four labels and the signature says 2, so the last two, w.example., are kept and
  // "*" is put in front. That gives back the signed name, which is also returned through wild.
  EXPECT_EQ(verifyit(name("a.b.w.example."), txt, key, sig, false, wild), DNS_R_FROMWILDCARD);
  EXPECT_TRUE(dns_name_equal(wild, name("*.w.example.")));
  // Two labels match the count of 2, so the name is used as it stands and the signed data differs.
  EXPECT_EQ(verifyit(name("x.example."), txt, key, sig), DNS_R_SIGINVALID);
  // With one label the owner is shorter than the label count, which no wildcard expansion can
  // produce.
  EXPECT_EQ(verifyit(name("example."), txt, key, sig), DNS_R_SIGINVALID);
  // The plain verify call reports a valid expansion as success.
  dns_rdata_t rd2 = DNS_RDATA_INIT;
  dns_rdata_fromregion(&rd2, 1, dns_rdatatype_rrsig, &r);
  EXPECT_EQ(dns_dnssec_verify(name("q.w.example."), &txt->set, key, true, mctx, &rd2),
            KEL_R_SUCCESS);
  dst_key_free(&key);
}

// Checks which key signed the DNSKEY set, then builds key lists from the zone apex and from a key
// directory. The KSK is at index 0 and the ZSK at index 1 of the set, and the later checks rely on
// that order.
TEST_F(DnssecTest, SignsSelfsignsAndKeylist) {
  dns_name_t *zone = name("example.");
  dst_key_t *ksk = genkey(zone, 13, 0, 0x0101);
  dst_key_t *zsk = genkey(zone, 13, 0, 0x0100);
  unsigned char w1[DST_KEY_MAXSIZE], w2[DST_KEY_MAXSIZE];
  kel_buffer_t b1, b2;
  kel_buffer_init(&b1, w1, sizeof(w1));
  kel_buffer_init(&b2, w2, sizeof(w2));
  ASSERT_EQ(dst_key_todns(ksk, &b1), KEL_R_SUCCESS);
  ASSERT_EQ(dst_key_todns(zsk, &b2), KEL_R_SUCCESS);
  // Assembled by hand and not through rrset, because the records come from dst_key_todns as wire
  // bytes. The order is the same: fill wires, size rdatas, link the elements, then bind the set.
  auto *keys = new RRset;
  sets.push_back(keys);
  dns_rdatalist_init(&keys->list);
  keys->list.rdclass = 1;
  keys->list.type = dns_rdatatype_dnskey;
  keys->list.ttl = 3600;
  keys->wires = {Bytes(w1, w1 + kel_buffer_usedlength(&b1)), Bytes(w2, w2 + kel_buffer_usedlength(&b2))};
  keys->rdatas.resize(2);
  for (int i = 0; i < 2; i++) {
    dns_rdata_init(&keys->rdatas[i]);
    kel_region_t r{keys->wires[i].data(), unsigned(keys->wires[i].size())};
    dns_rdata_fromregion(&keys->rdatas[i], 1, dns_rdatatype_dnskey, &r);
    dns_rdatalist_append(&keys->list, &keys->rdatas[i]);
  }
  dns_rdataset_init(&keys->set);
  ASSERT_EQ(dns_rdatalist_tordataset(&keys->list, &keys->set), KEL_R_SUCCESS);

  Bytes sig;
  // The KSK alone signs the set; the ZSK has no signature in it, which the selfsigns checks below
  // tell apart.
  ASSERT_EQ(signit(zone, keys, ksk, now - 1, now + 100, &sig), KEL_R_SUCCESS);
  auto *sigs = new RRset;
  sets.push_back(sigs);
  dns_rdatalist_init(&sigs->list);
  sigs->list.rdclass = 1;
  sigs->list.type = dns_rdatatype_rrsig;
  // Records that these signatures belong to the DNSKEY set, as an RRSIG set is identified by the
  // type it covers as well as its own.
  sigs->list.covers = dns_rdatatype_dnskey;
  sigs->wires = {sig};
  sigs->rdatas.resize(1);
  dns_rdata_init(&sigs->rdatas[0]);
  kel_region_t sr{sigs->wires[0].data(), unsigned(sigs->wires[0].size())};
  dns_rdata_fromregion(&sigs->rdatas[0], 1, dns_rdatatype_rrsig, &sr);
  dns_rdatalist_append(&sigs->list, &sigs->rdatas[0]);
  dns_rdataset_init(&sigs->set);
  ASSERT_EQ(dns_rdatalist_tordataset(&sigs->list, &sigs->set), KEL_R_SUCCESS);

  EXPECT_TRUE(dns_dnssec_selfsigns(&keys->rdatas[0], zone, &keys->set, &sigs->set, false, mctx));
  EXPECT_FALSE(dns_dnssec_selfsigns(&keys->rdatas[1], zone, &keys->set, &sigs->set, false, mctx));
  EXPECT_TRUE(dns_dnssec_signs(&keys->rdatas[0], zone, &keys->set, &sigs->set, false, mctx));

  // The key list from the apex: private files are found in the directory.
  char tmpl[] = "/tmp/dnssectest-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Writes files for the KSK alone, so the ZSK is known from the zone's DNSKEY record but has no
  // private half on disk.
  ASSERT_EQ(dst_key_tofile(ksk, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  dns_dnsseckeylist_t list;
  dns_dnsseckeylist_init(&list);
  // With the last flag false, keys without a private file are left out: two DNSKEY records give a
  // list with one entry.
  ASSERT_EQ(dns_dnssec_keylistfromrdataset(zone, dir.c_str(), mctx, &keys->set, &sigs->set,
                                           nullptr, true, false, &list),
            KEL_R_SUCCESS);
  ASSERT_NE(list.head, nullptr);
  EXPECT_EQ(list.head, list.tail);  // the ZSK has no private file
  EXPECT_TRUE(dst_key_isprivate(list.head->key));
  EXPECT_TRUE(list.head->is_ksk);
  EXPECT_TRUE(list.head->sign_forced);
  EXPECT_EQ(list.head->key_source, dns_keysource_zoneapex);
  // Taking public keys too adds the ZSK once, and only appends.
  ASSERT_EQ(dns_dnssec_keylistfromrdataset(zone, dir.c_str(), mctx, &keys->set, &sigs->set,
                                           nullptr, true, true, &list),
            KEL_R_SUCCESS);
  // The second call ran on the list that already held the KSK. It was not added again, so the ZSK
  // directly follows it as the tail.
  ASSERT_NE(list.head->link.next, nullptr);
  EXPECT_EQ(list.head->link.next, list.tail);
  EXPECT_FALSE(dst_key_isprivate(list.tail->key));
  dns_dnsseckeylist_clear(&list, mctx);

  // The repository: key pairs of the zone only.
  dns_dnsseckeylist_init(&list);
  dst_key_t *foreign = genkey(name("example.org."), 13, 0);
  ASSERT_EQ(dst_key_tofile(foreign, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()),
            KEL_R_SUCCESS);
  // Gives the directory a public file without its private partner; the scan must pass over it.
  ASSERT_EQ(dst_key_tofile(zsk, DST_TYPE_PUBLIC, dir.c_str()), KEL_R_SUCCESS);
  // The name follows the key file pattern for this zone, but the content cannot be parsed. One
  // such file must not make the whole scan fail.
  std::ofstream(dir + "/Kexample.+013+00001.private") << "garbage\n";
  // Out of the KSK pair, the example.org. pair, the public-only ZSK and the unreadable file, just
  // the KSK qualifies.
  ASSERT_EQ(dns_dnssec_findmatchingkeys(zone, dir.c_str(), mctx, &list), KEL_R_SUCCESS);
  ASSERT_NE(list.head, nullptr);
  EXPECT_EQ(list.head, list.tail);
  EXPECT_EQ(dst_key_id(list.head->key), dst_key_id(ksk));
  EXPECT_EQ(list.head->key_source, dns_keysource_repository);
  dns_dnsseckeylist_clear(&list, mctx);
  // A directory without a usable key for the zone is reported as not found, and the list stays
  // empty.
  EXPECT_EQ(dns_dnssec_findmatchingkeys(name("none."), dir.c_str(), mctx, &list), KEL_R_NOTFOUND);
  EXPECT_EQ(list.head, nullptr);

  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (dst_key_t *k : {ksk, zsk, foreign}) dst_key_free(&k);
}

// Runs a table of key timings against the decisions derived from them. Each row is tested on a
// fresh key, and time is the fixed now, so the outcome does not depend on how long the test takes.
TEST_F(DnssecTest, TimingDecisions) {
  dns_name_t *zone = name("example.");
  // In the third row the key was published 10 seconds ago and becomes active in 5, so it is in the
  // zone but does not sign. In the sixth the deletion time passed 5 seconds ago, so it is no
  // longer published and is marked for removal.
  struct {
    int publish, activate, revoke, inactive, del;  // offsets from now, 0 = unset
    // The values published, signing and removed are compared with the *_by_timing fields; active
    // is compared with dns_dnssec_keyactive.
    bool ksk, published, signing, removed, active;
  } cases[] = {
      {0, 0, 0, 0, 0, false, true, true, false, true},        // no metadata: in use
      {-10, -5, 0, 0, 0, false, true, true, false, true},
      {-10, 5, 0, 0, 0, false, true, false, false, false},     // prepublished
      {10, 20, 0, 0, 0, false, false, false, false, false},
      {-30, -20, 0, -10, 0, false, true, false, false, false},  // retired
      {-30, -20, 0, -10, -5, false, false, false, true, false}, // deleted
      {-30, -20, -10, 0, 0, true, true, true, false, true},     // revoked KSK signs
      {-30, -20, -10, 0, 0, false, true, false, false, false},  // revoked ZSK does not
  };
  for (const auto &c : cases) {
    dst_key_t *key = genkey(zone, 13, 0, c.ksk ? 0x0101 : 0x0100);
    // Entry i is stored as timing type i + 1, so this order has to match the numbering of the
    // timing types. The sum is formed in 64 bits so that negative offsets work before the result
    // is narrowed.
    int offs[] = {c.publish, c.activate, c.revoke, c.inactive, c.del};
    for (int i = 0; i < 5; i++)
      if (offs[i] != 0) dst_key_settime(key, i + 1, kel_stdtime_t(int64_t(now) + offs[i]));
    SCOPED_TRACE(std::to_string(c.publish) + " " + std::to_string(c.activate));
    // Has to run before the key is wrapped, because dns_dnsseckey_create takes the key over and
    // clears the pointer.
    EXPECT_EQ(dns_dnssec_keyactive(key, now), c.active);
    dns_dnsseckey_t *dk = nullptr;
    ASSERT_EQ(dns_dnsseckey_create(mctx, &key, &dk), KEL_R_SUCCESS);
    EXPECT_EQ(key, nullptr);
    // Turns the stored times into the flags checked below, judged at now.
    dns_dnsseckey_settiming(dk, now);
    EXPECT_EQ(dk->published_by_timing, c.published);
    EXPECT_EQ(dk->sign_by_timing, c.signing);
    EXPECT_EQ(dk->remove_by_timing, c.removed);
    EXPECT_EQ(dk->is_ksk, c.ksk);
    // Also releases the key it took over, so no dst_key_free is needed here.
    dns_dnsseckey_destroy(mctx, &dk);
  }
}

// dnspython checks our signatures (every algorithm it knows) and we
// check its signatures.
TEST_F(DnssecTest, InteropWithDnspython) {
  // The interpreter is looked for first, and the import is tried just when it exists. Either
  // failure skips the test instead of failing it.
  if (access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import dns.dnssec, cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "dnspython with cryptography is not installed";
  char tmpl[] = "/tmp/dnssecpy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  dns_name_t *zone = name("example.");
  dns_name_t *owner = name("host.example.");
  // Listed in the opposite order from the script's own RRset, so agreement depends on both sides
  // sorting the records the same way.
  RRset *a = rrset(dns_rdatatype_a, 300, {"192.0.2.7", "192.0.2.1"});
  std::ofstream zf(dir + "/signed.txt");
  // Algorithm 3 is still signed and written out here, but the script skips its line.
  const unsigned int algs[][2] = {{5, 1024}, {7, 1024}, {8, 2048}, {10, 1024}, {13, 0}, {14, 0}, {3, 1024}};
  for (const auto &c : algs) {
    dst_key_t *key = genkey(zone, c[0], c[1]);
    unsigned char wire[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, wire, sizeof(wire));
    ASSERT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
    dns_rdata_t krd = DNS_RDATA_INIT;
    kel_region_t kr{wire, kel_buffer_usedlength(&b)};
    dns_rdata_fromregion(&krd, 1, dns_rdatatype_dnskey, &kr);
    Bytes sig;
    ASSERT_EQ(signit(owner, a, key, now - 60, now + 3600, &sig), KEL_R_SUCCESS);
    dns_rdata_t srd = DNS_RDATA_INIT;
    kel_region_t sr{sig.data(), unsigned(sig.size())};
    dns_rdata_fromregion(&srd, 1, dns_rdatatype_rrsig, &sr);
    char kt[4096], st[4096];
    kel_buffer_t kb, sb;
    // The text is taken by its used length and not as a terminated string.
    kel_buffer_init(&kb, kt, sizeof(kt) - 1);
    kel_buffer_init(&sb, st, sizeof(st) - 1);
    ASSERT_EQ(dns_rdata_totext(&krd, nullptr, &kb), KEL_R_SUCCESS);
    ASSERT_EQ(dns_rdata_totext(&srd, nullptr, &sb), KEL_R_SUCCESS);
    // One line per algorithm with three tab-separated fields: number, DNSKEY text and RRSIG text.
    // The script splits on tabs, so the format must stay in step with it.
    zf << c[0] << "\t" << std::string(kt, kel_buffer_usedlength(&kb)) << "\t"
       << std::string(st, kel_buffer_usedlength(&sb)) << "\n";
    dst_key_free(&key);
  }
  // Closing flushes the file; the script reads it as a separate process.
  zf.close();
  std::ofstream py(dir + "/check.py");
  // The PY delimiter lets the script contain quotes and closing parentheses without ending the raw
  // string. The script counts failures instead of stopping, and writes its own signature before
  // exiting with 1 if there were any.
  py << R"PY(
import sys, time
import dns.dnssec, dns.name, dns.rrset, dns.rdata, dns.rdataclass, dns.rdatatype
from cryptography.hazmat.primitives.asymmetric import ec
origin = dns.name.from_text("example.")
owner = dns.name.from_text("host.example.")
rrset = dns.rrset.from_text(owner, 300, "IN", "A", "192.0.2.1", "192.0.2.7")
failed = 0
for line in open(sys.argv[1] + "/signed.txt"):
    alg, key, sig = line.rstrip("\n").split("\t")
    if int(alg) == 3:
        continue  # dnspython's DSA needs keys it made itself on some versions
    k = dns.rrset.from_text(origin, 3600, "IN", "DNSKEY", key)
    s = dns.rrset.from_text(owner, 300, "IN", "RRSIG", sig)
    try:
        dns.dnssec.validate(rrset, s, {origin: k})
    except Exception as e:
        print("alg", alg, "failed:", e)
        failed += 1
# Signatures made by dnspython for us to check.
now = int(time.time())
priv = ec.generate_private_key(ec.SECP256R1())
dnskey = dns.dnssec.make_dnskey(priv.public_key(), 13, flags=256)
rrsig = dns.dnssec.sign(rrset, priv, origin, dnskey, inception=now - 60, expiration=now + 3600)
with open(sys.argv[1] + "/theirs.txt", "w") as f:
    f.write(dnskey.to_text() + "\t" + rrsig.to_text() + "\n")
sys.exit(1 if failed else 0)
)PY";
  py.close();
  std::string cmd = "/usr/bin/python3 " + dir + "/check.py " + dir;
  // Not a fatal check, so the signature from dnspython is still examined when some of ours were
  // rejected.
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  std::ifstream theirs(dir + "/theirs.txt");
  std::string line;
  if (std::getline(theirs, line)) {
    // Splits at the tab between the DNSKEY text and the RRSIG text.
    std::string kt = line.substr(0, line.find('\t')), st = line.substr(line.find('\t') + 1);
    Bytes kw = fromtext(dns_rdatatype_dnskey, kt);
    Bytes sw = fromtext(dns_rdatatype_rrsig, st);
    dns_rdata_t krd = DNS_RDATA_INIT;
    kel_region_t kr{kw.data(), unsigned(kw.size())};
    dns_rdata_fromregion(&krd, 1, dns_rdatatype_dnskey, &kr);
    dst_key_t *key = nullptr;
    ASSERT_EQ(dns_dnssec_keyfromrdata(zone, &krd, mctx, &key), KEL_R_SUCCESS);
    // Checked at the time read in SetUp, which is earlier than the script's clock. The script
    // dates its inception 60 seconds back, and that margin has to cover the time spent in between.
    EXPECT_EQ(verifyit(owner, a, key, sw), KEL_R_SUCCESS);
    // The signature value is the last field of an RRSIG, so flipping one bit here leaves the other
    // fields intact and must fail in the cryptographic check.
    sw[sw.size() - 1] ^= 0x40;
    EXPECT_EQ(verifyit(owner, a, key, sw), DNS_R_SIGINVALID);
    dst_key_free(&key);
  } else {
    ADD_FAILURE() << "dnspython wrote no signature";
  }
  cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// RFC 5702 §6.1: the RSASHA256 example key and signature.
TEST_F(DnssecTest, Rfc5702Rsasha256Example) {
  char tmpl[] = "/tmp/rfc5702-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the key is loaded. The file name carries the owner, algorithm 8 and key tag 09033 that
  // dst_key_fromfile is asked for.
  std::ofstream(dir + "/Kexample.net.+008+09033.key")
      << "example.net. 3600 IN DNSKEY 256 3 8 AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36"
         "BponcwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=\n";
  std::ofstream(dir + "/Kexample.net.+008+09033.private")
      << "Private-key-format: v1.2\n"
         "Algorithm: 8 (RSASHA256)\n"
         "Modulus: wVwaxrHF2CK64aYKRUibLiH30KpPuPBjel7E8ZydQW1HYWHfoGmidzC2RnhwCC293hCzw+TFR2nqn8OVSY5t2Q==\n"
         "PublicExponent: AQAB\n"
         "PrivateExponent: UR44xX6zB3eaeyvTRzmskHADrPCmPWnr8dxsNwiDGHzrMKLN+i/HAam+97HxIKVWNDH2ba9Mf1SA8xu9dcHZAQ==\n"
         "Prime1: 4c8IvFu1AVXGWeFLLFh5vs7fbdzdC6U82fduE6KkSWk=\n"
         "Prime2: 2zZpBE8ZXVnL74QjG4zINlDfH+EOEtjJJ3RtaYDugvE=\n"
         "Exponent1: G2xAPFfK0KGxGANDVNxd1K1c9wOmmJ51mGbzKFFNMFk=\n"
         "Exponent2: GYxP1Pa7CAwtHm8SAGX594qZVofOMhgd6YFCNyeVpKE=\n"
         "Coefficient: icQdNRjlZGPmuJm2TIadubcO8X7V4y07aVhX464tx8Q=\n";
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_fromfile(name("example.net."), 9033, 8, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                             dir.c_str(), mctx, &key),
            KEL_R_SUCCESS);
  // The modulus decodes to 64 bytes, which is 512 bits.
  EXPECT_EQ(dst_key_size(key), 512u);
  RRset *a = rrset(dns_rdatatype_a, 3600, {"192.0.2.91"});
  // In this text form the expiration (2030) comes before the inception (2000), the reverse of
  // signit's argument order. The label count 3 and the TTL 3600 match the owner and the set used
  // here.
  Bytes expect = fromtext(dns_rdatatype_rrsig,
                          "A 8 3 3600 20300101000000 20000101000000 9033 example.net. "
                          "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEa"
                          "cFYK/lPtPiVYP4bwg==");
  // Times are ignored so that the result does not depend on the current date.
  EXPECT_EQ(verifyit(name("www.example.net."), a, key, expect, true), KEL_R_SUCCESS);
  std::int64_t from, to;
  ASSERT_EQ(dns_time64_fromtext("20000101000000", &from), KEL_R_SUCCESS);
  ASSERT_EQ(dns_time64_fromtext("20300101000000", &to), KEL_R_SUCCESS);
  Bytes sig;
  // To reproduce the example, the owner, TTL, address and both times must all equal those in the
  // expected record, since they are part of the signed data.
  ASSERT_EQ(signit(name("www.example.net."), a, key, kel_stdtime_t(from), kel_stdtime_t(to), &sig),
            KEL_R_SUCCESS);
  EXPECT_EQ(sig, expect);  // PKCS#1 v1.5 is deterministic: byte for byte
  dst_key_free(&key);
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// RFC 5702 §6.2: the RSASHA512 example signature checks with its key.
TEST_F(DnssecTest, Rfc5702Rsasha512Example) {
  Bytes kw = fromtext(dns_rdatatype_dnskey,
                      "256 3 10 AwEAAdHoNTOW+et86KuJOWRDp1pndvwb6Y83nSVXXyLA3DLroROUkN6X0O6pnWnj"
                      "JQujX/AyhqFDxj13tOnD9u/1kTg7cV6rklMrZDtJCQ5PCl/D7QNPsgVsMu1J2Q8gpMpztNFL"
                      "pPBz1bWXjDtaR7ZQBlZ3PFY12ZTSncorffcGmhOL");
  dns_rdata_t krd = DNS_RDATA_INIT;
  kel_region_t kr{kw.data(), unsigned(kw.size())};
  dns_rdata_fromregion(&krd, 1, dns_rdatatype_dnskey, &kr);
  dst_key_t *key = nullptr;
  // Builds a key from the public DNSKEY data alone, which is enough for verification.
  ASSERT_EQ(dns_dnssec_keyfromrdata(name("example.net."), &krd, mctx, &key), KEL_R_SUCCESS);
  // The tag is computed from the record data and has to equal the 3740 in the signature below.
  EXPECT_EQ(dst_key_id(key), 3740);
  RRset *a = rrset(dns_rdatatype_a, 3600, {"192.0.2.91"});
  Bytes sig = fromtext(dns_rdatatype_rrsig,
                       "A 10 3 3600 20300101000000 20000101000000 3740 example.net. "
                       "tsb4wnjRUDnB1BUi+t6TMTXThjVnG+eCkWqjvvjhzQL1d0YRoOe0CbxrVDYd0xDtsuJRaeUw1e"
                       "p94PzEWzr0iGYgZBWm/zpq+9fOuagYJRfDqfReKBzMweOLDiNa8iP5g9vMhpuv6OPlvpXwm9Sa"
                       "9ZXIbNl1MBGk0fthPgxdDLw=");
  EXPECT_EQ(verifyit(name("www.example.net."), a, key, sig, true), KEL_R_SUCCESS);
  // 946684799 is one second before 2000-01-01 00:00:00 UTC, the inception of the signature.
  EXPECT_EQ(verifyit(name("www.example.net."), a, key, sig, false, nullptr, 946684799),
            DNS_R_SIGFUTURE);
  RRset *other = rrset(dns_rdatatype_a, 3600, {"192.0.2.92"});
  EXPECT_EQ(verifyit(name("www.example.net."), other, key, sig, true), DNS_R_SIGINVALID);
  dst_key_free(&key);
}

}  // namespace

namespace {

// Brings a zone's DNSKEY list in line with a key directory and checks three results: the diff, the
// updated zone list, and what is left in the repository list.
TEST_F(DnssecTest, UpdateKeysFromRepository) {
  dns_name_t *zone = name("example.");
  char tmpl[] = "/tmp/updatekeys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // In the repository: a key due now, a key for later, a key to delete
  // (also in the zone), a key revoked since it went into the zone.
  dst_key_t *due = genkey(zone, 13, 0);
  dst_key_settime(due, DST_TIME_PUBLISH, now - 10);
  dst_key_settime(due, DST_TIME_ACTIVATE, now - 5);
  dst_key_t *later = genkey(zone, 13, 0);
  // Published a day from now, so it must not enter the zone yet.
  dst_key_settime(later, DST_TIME_PUBLISH, now + 86400);
  dst_key_t *old = genkey(zone, 13, 0);
  dst_key_settime(old, DST_TIME_PUBLISH, now - 100);
  dst_key_settime(old, DST_TIME_DELETE, now - 1);
  dst_key_t *ksk = genkey(zone, 13, 0, 0x0101);
  dst_key_settime(ksk, DST_TIME_PUBLISH, now - 100);
  for (dst_key_t *k : {due, later, old, ksk})
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  // The zone has old and ksk (unrevoked, public only).
  dns_dnsseckeylist_t keys, found;
  dns_dnsseckeylist_init(&keys);
  dns_dnsseckeylist_init(&found);
  // The zone's copies go through wire form, so they carry neither private parts nor timing data.
  // What the update learns about their times has to come from the repository.
  for (dst_key_t *k : {old, ksk}) {
    unsigned char wire[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, wire, sizeof(wire));
    ASSERT_EQ(dst_key_todns(k, &b), KEL_R_SUCCESS);
    dst_key_t *pub = nullptr;
    ASSERT_EQ(dst_key_fromdns(zone, 1, &b, mctx, &pub), KEL_R_SUCCESS);
    dns_dnsseckey_t *dk = nullptr;
    ASSERT_EQ(dns_dnsseckey_create(mctx, &pub, &dk), KEL_R_SUCCESS);
    dk->key_source = dns_keysource_zoneapex;
    dns_dnsseckeylist_append(&keys, dk);
  }
  // Revoke the KSK in the repository.
  std::uint16_t ksk_id = dst_key_id(ksk);
  // The flags belong to the data the key tag is computed from, so setting the revoke bit changes
  // the tag. The old value was saved in ksk_id beforehand for the file name and the diff checks.
  dst_key_setflags(ksk, dst_key_flags(ksk) | 0x0080);
  dst_key_settime(ksk, DST_TIME_REVOKE, now - 1);
  // Stored under the new tag, next to the files written before the revocation.
  ASSERT_EQ(dst_key_tofile(ksk, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  char oldname[128];
  std::snprintf(oldname, sizeof(oldname), "%s/Kexample.+013+%05u.private", dir.c_str(), ksk_id);
  // Without the private file under the old tag, the scan can pick up the KSK in its revoked form
  // only.
  ASSERT_EQ(unlink(oldname), 0);

  ASSERT_EQ(dns_dnssec_findmatchingkeys(zone, dir.c_str(), mctx, &found), KEL_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  ASSERT_EQ(dns_dnssec_updatekeys(&keys, &found, nullptr, zone, 3600, &diff, false, mctx, nullptr),
            KEL_R_SUCCESS);
  // Changes: add due, delete old, delete the unrevoked KSK, add the revoked one.
  int adds = 0, dels = 0;
  // The tuples are matched by key tag and not by position, so their order in the diff does not
  // matter.
  for (dns_difftuple_t *t = diff.tuples.head; t != nullptr; t = t->link.next) {
    EXPECT_TRUE(dns_name_equal(&t->name, zone));
    EXPECT_EQ(t->ttl, 3600u);
    EXPECT_EQ(t->rdata.type, dns_rdatatype_dnskey);
    std::uint16_t tag = dns_rdata_keytag(&t->rdata);
    if (t->op == DNS_DIFFOP_ADD) {
      adds++;
      EXPECT_TRUE(tag == dst_key_id(due) || tag == dst_key_id(ksk)) << tag;
    } else {
      dels++;
      EXPECT_TRUE(tag == dst_key_id(old) || tag == ksk_id) << tag;
    }
  }
  // Revocation changes the record's flags and so its data, which is why the KSK counts once as an
  // addition and once as a deletion.
  EXPECT_EQ(adds, 2);
  EXPECT_EQ(dels, 2);
  // The list: old (removed), the revoked KSK with its private key, due appended.
  dns_dnsseckey_t *k = keys.head;
  ASSERT_NE(k, nullptr);
  // The deleted key is still in the list, flagged for removal; the diff is what takes it out of
  // the zone.
  EXPECT_TRUE(k->remove_by_timing);
  k = k->link.next;
  ASSERT_NE(k, nullptr);
  // The revoked version took the place of the unrevoked one, and brought along the private key
  // that the zone's copy lacked.
  EXPECT_EQ(dst_key_id(k->key), dst_key_id(ksk));
  EXPECT_TRUE(dst_key_isprivate(k->key));
  EXPECT_TRUE(k->is_ksk);
  k = k->link.next;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(dst_key_id(k->key), dst_key_id(due));
  EXPECT_TRUE(k->sign_by_timing);
  EXPECT_EQ(k->key_source, dns_keysource_repository);
  EXPECT_EQ(k->link.next, nullptr);
  // The later key stays behind in the repository list.
  ASSERT_NE(found.head, nullptr);
  // Searched by tag, because the list may hold other keys that were not moved either.
  bool later_left = false;
  for (dns_dnsseckey_t *f = found.head; f != nullptr; f = f->link.next)
    if (dst_key_id(f->key) == dst_key_id(later)) later_left = true;
  EXPECT_TRUE(later_left);

  dns_diff_clear(&diff);
  dns_dnsseckeylist_clear(&keys, mctx);
  dns_dnsseckeylist_clear(&found, mctx);
  // These are the test's own key objects, separate from those released with the two lists.
  for (dst_key_t *x : {due, later, old, ksk}) dst_key_free(&x);
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A zone key read together with its private file knows its Delete time
// from the start; it must still leave the DNSKEY set when that comes.
TEST_F(DnssecTest, UpdateKeysDeletesAZoneKeyReadWithItsMetadata) {
  dns_name_t *zone = name("example.");
  char tmpl[] = "/tmp/updatekeys-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Hides the fixture member of the same name; the key times below are relative to this reading.
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dst_key_t *old = genkey(zone, 13, 0);
  dst_key_settime(old, DST_TIME_PUBLISH, now - 100);
  dst_key_settime(old, DST_TIME_DELETE, now - 1);
  ASSERT_EQ(dst_key_tofile(old, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  dst_key_t *inzone = nullptr;
  // Loads the zone's copy from the files and not from wire form, so it has its Delete time before
  // the repository is consulted.
  ASSERT_EQ(dst_key_fromfile(zone, dst_key_id(old), 13, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                             dir.c_str(), mctx, &inzone),
            KEL_R_SUCCESS);
  dns_dnsseckeylist_t keys, found;
  dns_dnsseckeylist_init(&keys);
  dns_dnsseckeylist_init(&found);
  dns_dnsseckey_t *dk = nullptr;
  ASSERT_EQ(dns_dnsseckey_create(mctx, &inzone, &dk), KEL_R_SUCCESS);
  dk->key_source = dns_keysource_zoneapex;
  dns_dnsseckeylist_append(&keys, dk);
  ASSERT_EQ(dns_dnssec_findmatchingkeys(zone, dir.c_str(), mctx, &found), KEL_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  ASSERT_EQ(dns_dnssec_updatekeys(&keys, &found, nullptr, zone, 3600, &diff, false, mctx, nullptr),
            KEL_R_SUCCESS);
  // Exactly one change is expected: the deletion, with no matching addition from the repository's
  // copy of the same key.
  ASSERT_EQ(dns_diff_count(&diff), 1u);
  EXPECT_EQ(diff.tuples.head->op, DNS_DIFFOP_DEL);
  EXPECT_EQ(dns_rdata_keytag(&diff.tuples.head->rdata), dst_key_id(old));
  dns_diff_clear(&diff);
  dns_dnsseckeylist_clear(&keys, mctx);
  dns_dnsseckeylist_clear(&found, mctx);
  dst_key_free(&old);
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
