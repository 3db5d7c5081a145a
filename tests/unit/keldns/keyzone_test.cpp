/*
 * Takes managed trust anchors through their life: initial keys come from a key table, new ones are
 * held down, trusted, revoked and removed, and the state is kept in a file. The tests build DNSKEY
 * sets signed by generated keys, hand them to refresh with an explicit time, and look at the
 * zone's dump, the key table and the file. Times are offsets from one clock reading, so hold-downs
 * pass without waiting. In the tests that refresh, sync comes first, as it brings the table's
 * managed keys into the zone.
 */
#include <dns/keyzone.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned int kAlg = 13;  // P-256: quick to make
// Seconds for both hold-downs. It must stay well below the 30 days the signatures are valid, since
// sets signed at one time are used again after it has passed.
constexpr std::uint32_t kHold = 1000;

// A DNSKEY rrset of some keys, and its signatures by others.
struct Signed {
  // Each layer is built on the one before: wire bytes, rdatas over them, lists linking the rdatas,
  // rdatasets reading the lists. So nothing here may move or be resized once it is linked.
  std::vector<Bytes> keywires, sigwires;
  std::vector<dns_rdata_t> keyrdatas, sigrdatas;
  dns_rdatalist_t keylist, siglist;
  dns_rdataset_t keyset, sigset;
};

class KeyzoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    char tmpl[] = "/tmp/kztestXXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array and holds the
    // directory's name afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/managed-keys.wren";
    dns_name_init(&root, nullptr);
    dns_name_clone(dns_rootname, &root);
    kel_stdtime_get(&t0);
  }
  void TearDown() override {
    // The rdatasets are let go before the lists behind them are destroyed. The checks are for a
    // set whose conversion failed and that was not associated.
    for (auto &s : sets) {
      if (dns_rdataset_isassociated(&s->keyset)) dns_rdataset_disassociate(&s->keyset);
      if (dns_rdataset_isassociated(&s->sigset)) dns_rdataset_disassociate(&s->sigset);
    }
    sets.clear();
    for (dst_key_t *&k : keys) dst_key_free(&k);
    std::remove(file.c_str());
    rmdir(dir.c_str());
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }

  // Flags 257 are the zone key bit, 256, and the secure entry point bit, 1. The fixture owns the
  // key and frees it in TearDown, so callers must not.
  dst_key_t *ksk() {
    dst_key_t *key = nullptr;
    EXPECT_EQ(dst_key_generate(dns_rootname, kAlg, 256, 0, 257, 3, dns_rdataclass_in, mctx, &key),
              KEL_R_SUCCESS);
    keys.push_back(key);
    return key;
  }

  // The key revokes itself: the object (which signs) gets the REVOKE
  // bit; tables hold copies made from its wire form before.
  static dst_key_t *revoke(dst_key_t *key) {
    // 257 becomes 385, and the key tag changes with it. A test that wants to look under the old
    // tag has to read it before this call.
    dst_key_setflags(key, dst_key_flags(key) | 0x0080);
    return key;
  }

  // Encodes the key as it is at the moment of the call: a set built after revoke carries the
  // revoked form, one built before does not change.
  Bytes wire_of(dst_key_t *key) {
    unsigned char buf[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(key, &b), KEL_R_SUCCESS);
    return Bytes(buf, buf + kel_buffer_usedlength(&b));
  }

  // Works in two passes, since a signature covers the whole key set: first the finished DNSKEY
  // rdataset, then one RRSIG over it for each signer. Signatures run from an hour before at to 30
  // days after it. The fixture owns the result.
  Signed *dnskeys(const std::vector<dst_key_t *> &in, const std::vector<dst_key_t *> &signers,
                  kel_stdtime_t at, dns_ttl_t ttl = 3600) {
    auto s = std::make_unique<Signed>();
    for (dst_key_t *k : in) s->keywires.push_back(wire_of(k));
    // Sized once, before the loop: the list links to these elements, and growth would move them.
    s->keyrdatas.resize(s->keywires.size());
    dns_rdatalist_init(&s->keylist);
    s->keylist.rdclass = dns_rdataclass_in;
    s->keylist.type = dns_rdatatype_dnskey;
    s->keylist.ttl = ttl;
    for (std::size_t i = 0; i < s->keywires.size(); i++) {
      dns_rdata_init(&s->keyrdatas[i]);
      kel_region_t r{s->keywires[i].data(), unsigned(s->keywires[i].size())};
      dns_rdata_fromregion(&s->keyrdatas[i], dns_rdataclass_in, dns_rdatatype_dnskey, &r);
      dns_rdatalist_append(&s->keylist, &s->keyrdatas[i]);
    }
    dns_rdataset_init(&s->keyset);
    EXPECT_EQ(dns_rdatalist_tordataset(&s->keylist, &s->keyset), KEL_R_SUCCESS);
    for (dst_key_t *k : signers) {
      Bytes sig(DNS_DNSSEC_SIGBUFFERSIZE);
      kel_buffer_t b;
      kel_buffer_init(&b, sig.data(), unsigned(sig.size()));
      dns_rdata_t rd = DNS_RDATA_INIT;
      kel_stdtime_t from = at - 3600, to = at + 30 * 86400;
      EXPECT_EQ(dns_dnssec_sign(dns_rootname, &s->keyset, k, &from, &to, mctx, &b, &rd),
                KEL_R_SUCCESS);
      // The signature was written into sig, which ends with this pass, so its bytes are copied
      // out.
      s->sigwires.emplace_back(rd.data, rd.data + rd.length);
    }
    s->sigrdatas.resize(s->sigwires.size());
    dns_rdatalist_init(&s->siglist);
    s->siglist.rdclass = dns_rdataclass_in;
    s->siglist.type = dns_rdatatype_rrsig;
    s->siglist.covers = dns_rdatatype_dnskey;
    s->siglist.ttl = ttl;
    for (std::size_t i = 0; i < s->sigwires.size(); i++) {
      dns_rdata_init(&s->sigrdatas[i]);
      kel_region_t r{s->sigwires[i].data(), unsigned(s->sigwires[i].size())};
      dns_rdata_fromregion(&s->sigrdatas[i], dns_rdataclass_in, dns_rdatatype_rrsig, &r);
      dns_rdatalist_append(&s->siglist, &s->sigrdatas[i]);
    }
    dns_rdataset_init(&s->sigset);
    EXPECT_EQ(dns_rdatalist_tordataset(&s->siglist, &s->sigset), KEL_R_SUCCESS);
    // This moves the pointer, not the Signed itself, so the links inside it stay good.
    sets.push_back(std::move(s));
    return sets.back().get();
  }

  // Makes a zone object on the fixture's one file without loading it, so that a second object in
  // the same test can stand for a server started again. The caller detaches it.
  dns_keyzone_t *zone() {
    dns_keyzone_t *kz = nullptr;
    EXPECT_EQ(dns_keyzone_create(mctx, file.c_str(), &kz), KEL_R_SUCCESS);
    dns_keyzone_timing t;
    t.addholddown = kHold;
    t.removeholddown = kHold;
    t.minrefresh = 1;
    t.maxrefresh = 10;
    dns_keyzone_settiming(kz, t);
    return kz;
  }

  // A table holding the given configured keys as managed initial keys.
  dns_keytable_t *table(const std::vector<dst_key_t *> &initial) {
    dns_keytable_t *kt = nullptr;
    EXPECT_EQ(dns_keytable_create(mctx, &kt), KEL_R_SUCCESS);
    for (dst_key_t *k : initial) {
      Bytes w = wire_of(k);
      kel_buffer_t b;
      kel_buffer_init(&b, w.data(), unsigned(w.size()));
      // init only gives the buffer its room; without this the parser would see no bytes in it.
      kel_buffer_add(&b, unsigned(w.size()));
      dst_key_t *copy = nullptr;
      EXPECT_EQ(dst_key_fromdns(dns_rootname, dns_rdataclass_in, &b, mctx, &copy), KEL_R_SUCCESS);
      EXPECT_EQ(dns_keytable_add(kt, true, &copy), KEL_R_SUCCESS);
    }
    return kt;
  }

  static std::string dump(dns_keyzone_t *kz) {
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(dns_keyzone_dump(kz, fp), KEL_R_SUCCESS);
    std::fclose(fp);
    std::string out(buf, len);
    std::free(buf);
    return out;
  }

  // Finds the key's line in the dump by its tag and returns the rest of that line: "/12345 ;
  // pending" gives "pending". The slash keeps tag 345 from matching 12345. The tag comes from the
  // key's present flags, so after revoke the key is looked for under its new tag.
  std::string state(dns_keyzone_t *kz, dst_key_t *key) {
    std::string d = dump(kz);
    std::string tag = "/" + std::to_string(dst_key_id(key)) + " ; ";
    std::size_t at = d.find(tag);
    if (at == std::string::npos) return "absent";
    std::size_t end = d.find('\n', at);
    return d.substr(at + tag.size(), end - at - tag.size());
  }

  // Asks by the key's algorithm and present tag, and drops the reference found at once, as the
  // answer is all that is wanted.
  static bool anchored(dns_keytable_t *kt, dst_key_t *key) {
    dst_key_t *found = nullptr;
    if (dns_keytable_find(kt, dns_rootname, dst_key_alg(key), dst_key_id(key), &found) !=
        KEL_R_SUCCESS)
      return false;
    dst_key_free(&found);
    return true;
  }

  std::string filetext() {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  kel_mem_t *mctx = nullptr;
  std::string dir, file;
  dns_name_t root;
  kel_stdtime_t t0 = 0;
  std::vector<dst_key_t *> keys;
  std::vector<std::unique_ptr<Signed>> sets;
};

TEST_F(KeyzoneTest, InitialKeyTrustedAndKeptInTheFile) {
  dst_key_t *k1 = ksk();
  dns_keyzone_t *kz = zone();
  ASSERT_EQ(dns_keyzone_load(kz), KEL_R_SUCCESS);  // no file yet: empty
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k1), "trusted");
  EXPECT_TRUE(anchored(kt, k1));
  // A name just taken in is due at once, not after a refresh interval, so its keys are checked
  // right after the start.
  EXPECT_EQ(dns_keyzone_due(kz, t0), std::vector<std::string>{"."});
  EXPECT_NE(filetext().find(" KEYDATA "), std::string::npos);

  // A server started again reads the same state.
  dns_keyzone_t *again = zone();
  ASSERT_EQ(dns_keyzone_load(again), KEL_R_SUCCESS);
  EXPECT_EQ(dump(again), dump(kz));
  dns_keyzone_detach(&again);
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

// With t0 as 0, the new key is pending at 0 and at 999 and trusted at 1000; the old one is revoked
// at 1010 and gone at 2010.
TEST_F(KeyzoneTest, RolloverThroughHoldDownAndRevocation) {
  dst_key_t *k1 = ksk();
  dst_key_t *k2 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);

  // The new key appears, signed by the trusted one: held down.
  Signed *s = dnskeys({k1, k2}, {k1}, t0);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0), KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k2), "pending");
  EXPECT_FALSE(anchored(kt, k2));
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0 + kHold - 1),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k2), "pending");

  // Still there once the hold-down has passed: trusted.
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0 + kHold),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k2), "trusted");
  EXPECT_TRUE(anchored(kt, k2));
  EXPECT_TRUE(anchored(kt, k1));

  // The old key revokes itself.
  kel_stdtime_t t1 = t0 + kHold + 10;
  // Read before revoke changes the tag; the table's entry stands under this one.
  std::uint16_t oldid = dst_key_id(k1);
  dst_key_t *r1 = revoke(k1);
  // r1's own signature is what makes its revocation count.
  Signed *rev = dnskeys({r1, k2}, {r1, k2}, t1);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &rev->keyset, &rev->sigset, t1),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, r1), "revoked");
  dst_key_t *found = nullptr;
  EXPECT_EQ(dns_keytable_find(kt, dns_rootname, kAlg, oldid, &found), KEL_R_NOTFOUND);
  EXPECT_TRUE(anchored(kt, k2));

  // Gone from the zone once the remove hold-down has passed.
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &rev->keyset, &rev->sigset, t1 + kHold),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, r1), "absent");
  EXPECT_EQ(state(kz, k2), "trusted");
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

TEST_F(KeyzoneTest, RefreshesThatChangeNothing) {
  struct Case {
    const char *what;
    // True selects the case in which the revoked key has not signed its own revocation; k2 alone
    // signs there.
    bool selfsign_revocation;  // else the new key is signed by itself only
  };
  const Case cases[] = {
      {"a new key that only signs the set itself", false},
      {"a revocation of the trusted key signed by another key", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dst_key_t *k1 = ksk();
    dst_key_t *k2 = ksk();
    dns_keyzone_t *kz = zone();
    dns_keytable_t *kt = table({k1});
    ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
    std::string before = dump(kz);
    if (!c.selfsign_revocation) {
      // k1 is in the set but did not sign it. The one signature is by a key nobody trusts yet, so
      // the whole set is turned down.
      Signed *s = dnskeys({k1, k2}, {k2}, t0);
      EXPECT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0),
                DNS_R_NOVALIDSIG);
      EXPECT_EQ(dump(kz), before);
    } else {
      // k2 is trusted by hold-down first, then a revoked k1 appears that
      // k1 itself did not sign.
      Signed *s = dnskeys({k1, k2}, {k1}, t0);
      ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0),
                KEL_R_SUCCESS);
      ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0 + kHold),
                KEL_R_SUCCESS);
      std::uint16_t oldid = dst_key_id(k1);
      dst_key_t *r1 = revoke(k1);
      Signed *rev = dnskeys({r1, k2}, {k2}, t0 + kHold);
      // The refresh as such succeeds, because k2 is trusted by now and signed the set. The
      // revocation alone is passed over, so k1 must still be found under its old tag.
      ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &rev->keyset, &rev->sigset, t0 + kHold),
                KEL_R_SUCCESS);
      dst_key_t *found = nullptr;
      ASSERT_EQ(dns_keytable_find(kt, dns_rootname, kAlg, oldid, &found), KEL_R_SUCCESS);
      dst_key_free(&found);
    }
    // In the second case k1 is the object that revoke changed, and its tag no longer fits the
    // table's entry; so k2 is asked for here, and k1 was by oldid.
    EXPECT_TRUE(anchored(kt, c.selfsign_revocation ? k2 : k1));
    EXPECT_FALSE(!c.selfsign_revocation && anchored(kt, k2));
    dns_keytable_detach(&kt);
    dns_keyzone_detach(&kz);
  }
}

TEST_F(KeyzoneTest, PendingKeyThatGoesAwayStartsOver) {
  dst_key_t *k1 = ksk();
  dst_key_t *k2 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  // Both sets are signed by the trusted key and so both count; they differ in k2 alone.
  Signed *with = dnskeys({k1, k2}, {k1}, t0);
  Signed *without = dnskeys({k1}, {k1}, t0);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &with->keyset, &with->sigset, t0),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &without->keyset, &without->sigset, t0 + 1),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k2), "absent");
  // Back again after the first hold-down would have ended: held down anew.
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &with->keyset, &with->sigset, t0 + kHold),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, k2), "pending");
  EXPECT_FALSE(anchored(kt, k2));
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

// A view whose file moved to another directory keeps its keys' state
// (a pending key stays pending there), unless a file is already there.
TEST_F(KeyzoneTest, AdoptedStateIsWrittenUnderTheNewFileName) {
  dst_key_t *k1 = ksk();
  dst_key_t *k2 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  Signed *s = dnskeys({k1, k2}, {k1}, t0);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0), KEL_R_SUCCESS);
  ASSERT_EQ(state(kz, k2), "pending");

  std::string moved = dir + "/moved.mkeys";
  dns_keyzone_t *there = nullptr;
  ASSERT_EQ(dns_keyzone_create(mctx, moved.c_str(), &there), KEL_R_SUCCESS);
  // No file stands under the new name, so the load leaves the zone empty and adopt has something
  // to fill.
  ASSERT_EQ(dns_keyzone_load(there), KEL_R_SUCCESS);
  dns_keyzone_adopt(there, kz);
  ASSERT_EQ(dns_keyzone_sync(there, kt, t0 + 1), KEL_R_SUCCESS);
  dns_keyzone_t *again = nullptr;
  ASSERT_EQ(dns_keyzone_create(mctx, moved.c_str(), &again), KEL_R_SUCCESS);
  // again shares nothing with there but the file name, so the state it shows has been through the
  // file.
  ASSERT_EQ(dns_keyzone_load(again), KEL_R_SUCCESS);
  EXPECT_EQ(state(again, k2), "pending");
  EXPECT_EQ(dump(again), dump(kz));

  // A zone that read keys of its own keeps them.
  dns_keytable_t *other = table({k2});
  dns_keyzone_t *own = nullptr;
  ASSERT_EQ(dns_keyzone_create(mctx, (dir + "/own.mkeys").c_str(), &own), KEL_R_SUCCESS);
  ASSERT_EQ(dns_keyzone_sync(own, other, t0), KEL_R_SUCCESS);
  std::string before = dump(own);
  // own trusts k2 as its initial key while kz has k2 pending and k1 trusted, so anything taken
  // over would show in the dump.
  dns_keyzone_adopt(own, kz);
  EXPECT_EQ(dump(own), before);

  dns_keyzone_detach(&own);
  dns_keytable_detach(&other);
  dns_keyzone_detach(&again);
  dns_keyzone_detach(&there);
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

TEST_F(KeyzoneTest, LastKeyRevokedLeavesTheNameCoveredWithoutKeys) {
  dst_key_t *k1 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  dst_key_t *r1 = revoke(k1);
  Signed *rev = dnskeys({r1}, {r1}, t0);
  // A trusted key's own signature over its revocation is enough.
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &rev->keyset, &rev->sigset, t0),
            KEL_R_SUCCESS);
  EXPECT_EQ(state(kz, r1), "revoked");
  std::vector<dst_key_t *> found;
  // Two answers in one call: the return value says that the name is an anchor point, the list says
  // with which keys. With the first true and the second empty, data below the name cannot be
  // validated, but does not count as unsigned territory either.
  bool covered = dns_keytable_findkeys(kt, dns_rootname, &found);
  EXPECT_TRUE(found.empty());
  for (dst_key_t *&k : found) dst_key_free(&k);
  EXPECT_TRUE(covered);
  EXPECT_TRUE(dns_keytable_issecuredomain(kt, dns_rootname, nullptr));
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

TEST_F(KeyzoneTest, ApplyLeavesTheZoneAndSyncFollowsTheConfiguration) {
  dst_key_t *k1 = ksk();
  dst_key_t *k2 = ksk();
  dst_key_t *other = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  Signed *s = dnskeys({k1, k2}, {k1}, t0);
  ASSERT_EQ(dns_keyzone_refresh(kz, kt, dns_rootname, &s->keyset, &s->sigset, t0), KEL_R_SUCCESS);
  std::string zonebefore = dump(kz), filebefore = filetext();

  // A new load names another initial key: the zone's state wins, and
  // applying it changes neither the zone nor its file.
  dns_keytable_t *next = table({other});
  dns_keyzone_apply(kz, next);
  // The table came with other alone. Since the zone already has state for the root, apply puts the
  // zone's trusted key in and takes other out; k2 is left out because it is still pending.
  EXPECT_TRUE(anchored(next, k1));
  EXPECT_FALSE(anchored(next, other));
  EXPECT_FALSE(anchored(next, k2));
  EXPECT_EQ(dump(kz), zonebefore);
  EXPECT_EQ(filetext(), filebefore);

  // A load without managed keys at all, once in service: the name leaves.
  dns_keytable_t *none = table({});
  ASSERT_EQ(dns_keyzone_sync(kz, none, t0 + 5), KEL_R_SUCCESS);
  EXPECT_EQ(dump(kz), "");
  // With no name left there is no next time, which is told as 0.
  EXPECT_EQ(dns_keyzone_nextrefresh(kz), 0u);
  dns_keytable_detach(&none);
  dns_keytable_detach(&next);
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

TEST_F(KeyzoneTest, FileThatDoesNotReadLeavesTheStateAsItWas) {
  dst_key_t *k1 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  std::string before = dump(kz);
  // Each line fails in its own way: key data that is not base64, a type other than KEYDATA, no
  // record at all, a directive, a parenthesis left open.
  const char *bad[] = {
      ". 0 IN KEYDATA 20270101000000 0 0 257 3 13 nonsense!!\n",
      ". 0 IN DNSKEY 257 3 13 AAAA\n",
      "just words\n",
      // The server writes the file: nothing for it to take in from elsewhere.
      "$INCLUDE other.keys\n",
      "( . 0 IN KEYDATA\n",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    std::string good = filetext();
    {
      // Appended, so the load meets a good record before the bad line and must still fail as a
      // whole.
      std::ofstream out(file, std::ios::app);
      out << text;
    }
    EXPECT_NE(dns_keyzone_load(kz), KEL_R_SUCCESS);
    EXPECT_EQ(dump(kz), before);
    // The stream closes at the end of this statement, so the good text is back before the next
    // round or the last load reads it.
    std::ofstream(file) << good;
  }
  EXPECT_EQ(dns_keyzone_load(kz), KEL_R_SUCCESS);
  EXPECT_EQ(dump(kz), before);
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

// The file is master-file text: what the server wrote reads back in any of
// the layouts that text allows (inherited TTL and class, "@", an rdata
// split over lines in parentheses, comments).
TEST_F(KeyzoneTest, FileReadsInEveryMasterFileLayout) {
  dst_key_t *k1 = ksk();
  dns_keyzone_t *kz = zone();
  dns_keytable_t *kt = table({k1});
  ASSERT_EQ(dns_keyzone_sync(kz, kt, t0), KEL_R_SUCCESS);
  std::string before = dump(kz);
  std::string written = filetext();
  std::size_t at = written.find(" KEYDATA ");
  ASSERT_NE(at, std::string::npos);
  // 9 is the length of " KEYDATA " with both blanks, so rdata runs from the first time to just
  // before the newline.
  std::string rdata = written.substr(at + 9, written.find('\n', at) - at - 9);
  // The three times, then the key.
  std::size_t cut = 0;
  // Finds the third blank: in "A B C 257 3 13" cut goes 1, 3, 5, which leaves "A B C" as the times
  // and "257 3 13" as the key.
  for (int i = 0; i < 3; i++) cut = rdata.find(' ', cut + 1);
  std::string times = rdata.substr(0, cut), key = rdata.substr(cut + 1);
  const std::string layouts[] = {
      "$TTL 0\n. IN KEYDATA " + rdata + "\n",
      "$ORIGIN .\n@ KEYDATA " + rdata + " ; no TTL, no class\n",
      "; a comment line\n\n. 0 IN KEYDATA ( " + times + " ; refresh and hold-downs\n\t" + key +
          " )\n",
  };
  for (const std::string &text : layouts) {
    SCOPED_TRACE(text);
    std::ofstream(file) << text;
    // A new object, so that its dump can come from nowhere but the file just written.
    dns_keyzone_t *again = zone();
    ASSERT_EQ(dns_keyzone_load(again), KEL_R_SUCCESS);
    EXPECT_EQ(dump(again), before);
    dns_keyzone_detach(&again);
  }
  dns_keytable_detach(&kt);
  dns_keyzone_detach(&kz);
}

}  // namespace
