/*
 * Checks the table of trust anchors on its own: keys go in under an owner name and are found by
 * owner, algorithm and tag, by the name that covers a query, or as a list. A fixture gives each
 * test a fresh memory context, key library and empty table, with helpers that make names and keys
 * and read a key back with other flags. Adding hands the caller's reference to the table, so a
 * test that needs the key later takes a second reference or a copy first. The last test runs a
 * writer thread against a reader.
 */
#include <dns/keytable.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

class KeytableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    ASSERT_EQ(dns_keytable_create(mctx, &kt), KEL_R_SUCCESS);
  }
  // The table goes first because it holds keys of the dst library, and the memory context last
  // because both were built on it.
  void TearDown() override {
    dns_keytable_detach(&kt);
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }

  // Each name gets a heap object of its own, so the pointers handed out stay good when the vector
  // grows.
  dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }

  // A new P-256 zone key of owner (flags 257 unless given).
  dst_key_t *newkey(const char *owner, unsigned int flags = 257) {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), DST_ALG_ECDSA256, 256, 0, flags, 3,
                               dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    return key;
  }

  // The same public key read back from its DNSKEY form, with flags.
  dst_key_t *copyof(dst_key_t *key, unsigned int flags) {
    unsigned char data[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, data, sizeof(data));
    EXPECT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
    // DNSKEY rdata starts with the flags, high octet first: 257 | 0x80 is 385 and is written as 1
    // and 129. The public key after them stays, but the key tag, a sum over the whole rdata,
    // changes.
    data[0] = static_cast<unsigned char>(flags >> 8);
    data[1] = static_cast<unsigned char>(flags);
    dst_key_t *copy = nullptr;
    EXPECT_EQ(dst_key_fromdns(dst_key_name(key), dns_rdataclass_in, &b, mctx, &copy),
              KEL_R_SUCCESS);
    return copy;
  }

  std::string dump() {
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(dns_keytable_dump(kt, fp), KEL_R_SUCCESS);
    // Closing flushes the stream, so buf and len describe the whole text from here on; the memory
    // is then the caller's to free.
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return out;
  }

  kel_mem_t *mctx = nullptr;
  dns_keytable_t *kt = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

TEST_F(KeytableTest, KeysAreFoundByOwnerAlgorithmAndTag) {
  dst_key_t *key = newkey("example.");
  unsigned int tag = dst_key_id(key);
  dst_key_t *held = nullptr;
  // A second reference, as the add below takes the first one and nulls key.
  dst_key_attach(key, &held);
  ASSERT_EQ(dns_keytable_add(kt, false, &key), KEL_R_SUCCESS);
  EXPECT_EQ(key, nullptr);  // taken

  dst_key_t *found = nullptr;
  ASSERT_EQ(dns_keytable_find(kt, name("EXAMPLE."), DST_ALG_ECDSA256, tag, &found),
            KEL_R_SUCCESS);
  EXPECT_TRUE(dst_key_compare(found, held));
  dst_key_free(&found);
  // Each row differs in one part from the lookup that just succeeded. The mask keeps the tag
  // within 16 bits, so 65535 + 1 becomes 0. The last two rows show that a find wants the exact
  // owner, not a name above or below it.
  struct {
    const char *owner;
    unsigned int alg;
    unsigned int tag;
  } misses[] = {{"example.", DST_ALG_ECDSA256, (tag + 1) & 0xffff},
                {"example.", 8, tag},
                {"sub.example.", DST_ALG_ECDSA256, tag},
                {".", DST_ALG_ECDSA256, tag}};
  for (const auto &m : misses) {
    EXPECT_EQ(dns_keytable_find(kt, name(m.owner), m.alg, static_cast<std::uint16_t>(m.tag),
                                &found),
              KEL_R_NOTFOUND)
        << m.owner << " " << m.alg << " " << m.tag;
  }
  dst_key_free(&held);
}

TEST_F(KeytableTest, SecureDomainIsTheDeepestAnchorAbove) {
  dst_key_t *root = newkey(".");
  dst_key_t *sub = newkey("sub.example.");
  ASSERT_EQ(dns_keytable_add(kt, true, &root), KEL_R_SUCCESS);
  ASSERT_EQ(dns_keytable_add(kt, false, &sub), KEL_R_SUCCESS);
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  // A name is covered by its own anchor too. other.example. has nothing at example., so the search
  // ends at the root.
  struct {
    const char *qname;
    const char *anchor;
  } cases[] = {{"a.b.sub.example.", "sub.example."},
               {"sub.example.", "sub.example."},
               {"other.example.", "."},
               {".", "."}};
  for (const auto &c : cases) {
    ASSERT_TRUE(dns_keytable_issecuredomain(kt, name(c.qname), found)) << c.qname;
    EXPECT_TRUE(dns_name_equal(found, name(c.anchor))) << c.qname;
  }
  EXPECT_EQ(dns_keytable_count(kt), 2u);
}

TEST_F(KeytableTest, AnEqualKeyReplacesTheOldAndANamedPlaceGivesWay) {
  ASSERT_EQ(dns_keytable_addname(kt, name("example."), false), KEL_R_SUCCESS);
  std::vector<dst_key_t *> keys;
  EXPECT_TRUE(dns_keytable_findkeys(kt, name("example."), &keys));
  EXPECT_TRUE(keys.empty());  // covered, but nothing validates with it

  dst_key_t *key = newkey("example.");
  // Copied before the add, which leaves key null.
  dst_key_t *again = copyof(key, 257);
  ASSERT_EQ(dns_keytable_add(kt, false, &key), KEL_R_SUCCESS);
  ASSERT_EQ(dns_keytable_add(kt, true, &again), KEL_R_SUCCESS);
  // The second add brought the same public key, so there is still one anchor, now with the managed
  // mark of the later add.
  EXPECT_EQ(dns_keytable_count(kt), 1u);
  EXPECT_NE(dump().find(" ; managed\n"), std::string::npos) << dump();

  dst_key_t *other = newkey("example.");
  ASSERT_EQ(dns_keytable_add(kt, false, &other), KEL_R_SUCCESS);
  ASSERT_TRUE(dns_keytable_findkeys(kt, name("example."), &keys));
  EXPECT_EQ(keys.size(), 2u);
  for (dst_key_t *k : keys) dst_key_free(&k);
  // sub.example. lies under the anchors but has none itself: findkeys looks at the exact name,
  // unlike issecuredomain.
  EXPECT_FALSE(dns_keytable_findkeys(kt, name("sub.example."), &keys));
}

TEST_F(KeytableTest, DeleteMatchesThePublicKeyWhateverItsRevokeFlag) {
  dst_key_t *key = newkey(".");
  // With the REVOKE bit the copy has another tag than the stored key, so a delete that went by tag
  // would miss it.
  dst_key_t *revoked = copyof(key, 257 | 0x80);
  dst_key_t *stranger = newkey(".");
  ASSERT_EQ(dns_keytable_add(kt, true, &key), KEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_deletekey(kt, stranger), KEL_R_NOTFOUND);
  EXPECT_EQ(dns_keytable_deletekey(kt, revoked), KEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_count(kt), 0u);
  EXPECT_EQ(dns_keytable_deletekey(kt, revoked), KEL_R_NOTFOUND);
  dst_key_free(&revoked);
  dst_key_free(&stranger);
}

TEST_F(KeytableTest, DumpListsEveryAnchorWithItsKind) {
  dst_key_t *a = newkey("example.");
  dst_key_t *b = newkey(".");
  // Formatted before the adds, which null both pointers.
  char fa[DST_KEY_FORMATSIZE], fb[DST_KEY_FORMATSIZE];
  dst_key_format(a, fa, sizeof(fa));
  dst_key_format(b, fb, sizeof(fb));
  ASSERT_EQ(dns_keytable_add(kt, false, &a), KEL_R_SUCCESS);
  ASSERT_EQ(dns_keytable_add(kt, true, &b), KEL_R_SUCCESS);
  EXPECT_EQ(dump(), std::string(fa) + " ; trusted\n" + fb + " ; managed\n");
}

// Readers look keys up while the managed-keys zone adds and removes them.
TEST_F(KeytableTest, ReadersAndWritersShareTheTable) {
  dst_key_t *root = newkey(".");
  unsigned int tag = dst_key_id(root);
  ASSERT_EQ(dns_keytable_add(kt, true, &root), KEL_R_SUCCESS);
  // The writer adds and removes these, while the first root key stays in the table throughout, so
  // the reader's lookups by its tag must succeed.
  std::vector<dst_key_t *> spare;
  for (int i = 0; i < 8; i++) spare.push_back(newkey("."));
  std::thread writer([&] {
    for (int round = 0; round < 50; round++) {
      for (dst_key_t *k : spare) {
        // The add uses up the reference it is given; spare keeps its own for the delete and the
        // next round.
        dst_key_t *copy = nullptr;
        dst_key_attach(k, &copy);
        ASSERT_EQ(dns_keytable_add(kt, true, &copy), KEL_R_SUCCESS);
      }
      for (dst_key_t *k : spare) ASSERT_EQ(dns_keytable_deletekey(kt, k), KEL_R_SUCCESS);
    }
  });
  for (int i = 0; i < 2000; i++) {
    dst_key_t *found = nullptr;
    ASSERT_EQ(dns_keytable_find(kt, name("."), DST_ALG_ECDSA256, static_cast<std::uint16_t>(tag),
                                &found),
              KEL_R_SUCCESS);
    dst_key_free(&found);
  }
  // Until the join the writer still uses spare and the table, so the frees and the count have to
  // wait for it.
  writer.join();
  for (dst_key_t *k : spare) dst_key_free(&k);
  EXPECT_EQ(dns_keytable_count(kt), 1u);
}

}  // namespace
