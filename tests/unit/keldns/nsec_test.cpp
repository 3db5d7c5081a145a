/*
 * Checks NSEC type bitmaps and record building, first on plain arrays and then against zones
 * loaded from text. The database tests share a fixture that sets up memory and crypto, loads a
 * zone through a temporary file, and keeps the names it parses alive until the test ends. Nodes,
 * rdatasets and versions obtained from the database have to be released before the fixture
 * detaches it. The same zones also serve the NSEC3 calls that read the apex to find active chains
 * and iteration limits.
 */
#include <dns/nsec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/mem.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

TEST(Nsec, BitsAndWindows) {
  unsigned char raw[DNS_NSEC_RAWMAPSIZE] = {};
  // The raw map holds one bit per type number with no windows, so types far apart, up to the
  // largest 16-bit value, can be set in any order before compression.
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u, 65535u}) dns_nsec_setbit(raw, t, 1);
  EXPECT_TRUE(dns_nsec_isset(raw, 46));
  EXPECT_FALSE(dns_nsec_isset(raw, 2));
  dns_nsec_setbit(raw, 65535, 0);
  EXPECT_FALSE(dns_nsec_isset(raw, 65535));
  unsigned char map[DNS_NSEC_MAXBITMAPSIZE];
  unsigned int len = dns_nsec_compressbitmap(map, raw, 1234);
  // Window 0 up to type 47 (6 bytes), window 4 up to 1234 % 256 = 210 (27 bytes).
  const unsigned char expect0[] = {0, 6, 0x40, 0x01, 0, 0, 0, 0x03};
  // Within a byte the highest bit is the lowest type: 0x40 in byte 0 is type 1, 0x01 in byte 1 is
  // type 15, and 0x03 in byte 5 is types 46 and 47. Window 4 starts at 1024; bit 210 falls in byte
  // 210 / 8 = 26, so 27 bytes are needed, plus two for the window number and length.
  ASSERT_EQ(len, 8u + 2u + 27u);
  EXPECT_EQ(std::memcmp(map, expect0, sizeof(expect0)), 0);
  EXPECT_EQ(map[8], 4);
  EXPECT_EQ(map[9], 27);
  EXPECT_EQ(dns_nsec_checkbitmap(map, len), KEL_R_SUCCESS);
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u}) EXPECT_TRUE(dns_nsec_bitmaphastype(map, len, t));
  // These probe the edges: 48 lies just past the six bytes of window 0, 1233 and 1235 sit beside a
  // set bit, and 300 belongs to window 1, which is not in the map at all.
  for (unsigned int t : {0u, 2u, 48u, 1233u, 1235u, 300u})
    EXPECT_FALSE(dns_nsec_bitmaphastype(map, len, t));
  // max_type cuts later windows off.
  EXPECT_EQ(dns_nsec_compressbitmap(map, raw, 255), 8u);
  unsigned char empty[DNS_NSEC_RAWMAPSIZE] = {};
  EXPECT_EQ(dns_nsec_compressbitmap(map, empty, 65535), 0u);

  // Malformed maps: windows out of order, zero length, trailing zero, short.
  const std::vector<std::vector<unsigned char>> bad = {
      {4, 1, 0x80, 0, 1, 0x40}, {0, 0}, {0, 2, 0x40, 0}, {0, 3, 0x40}, {0}, {0, 33}};
  // Of the last two maps, one ends before its length byte and the other claims 33 bytes where a
  // window holds at most 32.
  for (const auto &m : bad) {
    EXPECT_EQ(dns_nsec_checkbitmap(m.data(), unsigned(m.size())), DNS_R_FORMERR);
    // Several of these maps do contain the bit for type 1 (0x40 in window 0), so the lookup must
    // reject a malformed map and not answer from the part it can read.
    EXPECT_FALSE(dns_nsec_bitmaphastype(m.data(), unsigned(m.size()), 1));
  }
}

TEST(Nsec, BuildRdata) {
  dns_fixedname_t f;
  dns_name_t *next = dns_fixedname_initname(&f);
  ASSERT_EQ(dns_name_fromstring(next, "b.example.", 0, nullptr), KEL_R_SUCCESS);
  // Unlike NSEC3, an NSEC record always lists RRSIG and itself, so 46 and 47 are expected even for
  // the empty type list. At the zone cut the A record is glue and is left out; the apex row has NS
  // too but is not a cut, so its other types stay.
  struct {
    std::vector<dns_rdatatype_t> types;
    bool zonecut;
    std::vector<dns_rdatatype_t> present, absent;
  } cases[] = {
      {{dns_rdatatype_a, dns_rdatatype_rrsig}, false, {1, 46, 47}, {2, 43}},
      {{dns_rdatatype_ns, dns_rdatatype_a, dns_rdatatype_ds}, true, {2, 43, 46, 47}, {1}},
      {{dns_rdatatype_ns, dns_rdatatype_soa, dns_rdatatype_dnskey}, false, {2, 6, 48, 46, 47}, {43}},
      {{}, false, {46, 47}, {1}},
  };
  for (const auto &c : cases) {
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_nsec_buildrdatafromtypes(next, c.types.data(), unsigned(c.types.size()),
                                           c.zonecut, buf, &rd),
              KEL_R_SUCCESS);
    EXPECT_EQ(rd.type, dns_rdatatype_nsec);
    // The next name comes first in uncompressed wire form: 2 bytes for "b", 8 for "example" and 1
    // for the root make 11. The literal is split because a hex escape would otherwise take in the
    // following "b" or "e" as more digits.
    EXPECT_EQ(std::memcmp(rd.data, "\x01" "b\x07" "example\x00", 11), 0);
    for (auto t : c.present) EXPECT_TRUE(dns_nsec_typepresent(&rd, t)) << t;
    for (auto t : c.absent) EXPECT_FALSE(dns_nsec_typepresent(&rd, t)) << t;
  }
}

TEST(Nsec, NsecOnlyAlgorithms) {
  for (unsigned int a : {1u, 3u, 4u, 5u}) EXPECT_TRUE(dns_nsec_isnseconlyalg(a)) << a;
  // Algorithms 6 and 7 are the NSEC3-capable aliases of 3 (DSA) and 5 (RSASHA1), so they must give
  // false although the signing method is the same.
  for (unsigned int a : {0u, 2u, 6u, 7u, 8u, 10u, 13u, 14u}) EXPECT_FALSE(dns_nsec_isnseconlyalg(a)) << a;
}

}  // namespace

// The database forms over a zone database loaded from text.
namespace {

// Owns the memory context, the crypto library state and at most one loaded database. A test calls
// load() once, before node(), and detaches each node it gets.
class NsecDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
  }
  void TearDown() override {
    // The database goes first because it was created from mctx and needs it to free its memory; db
    // is still null if load() never got that far.
    if (db != nullptr) dns_db_detach(&db);
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }
  void load(const std::string &text) {
    char path[] = "/tmp/nsecdb-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // dns_db_load opens the file by its path.
    std::ofstream(path) << text;
    dns_name_t *origin = name("example.");
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_load(db, path), KEL_R_SUCCESS);
    unlink(path);
  }
  // Each name is allocated separately, so the returned pointer stays valid when the vector grows.
  // Callers never free it.
  dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }
  // The false argument means the node must already exist in the zone; a mistyped owner fails here
  // and is not created. The caller owns the reference.
  dns_dbnode_t *node(const char *text) {
    dns_dbnode_t *n = nullptr;
    EXPECT_EQ(dns_db_findnode(db, name(text), false, &n), KEL_R_SUCCESS) << text;
    return n;
  }

  kel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

// One zone gives the tests four kinds of owner: an apex with a key and NSEC3PARAM, a plain host, a
// delegation with DS, and one without. It has no RRSIG or NSEC records, so when those types appear
// in a map the builder put them there.
const char *ZONE =
    "$TTL 300\n"
    "example. IN SOA ns.example. h.example. 1 3600 600 86400 300\n"
    "example. IN NS ns.example.\n"
    "example. IN DNSKEY 256 3 13 "
    "kXKkvWU3vGYfTJGl3qBd4qhiWp5aRs7YtkCJxD2d+t7KXqwahww5IgJtxJT2yFItlggazyfXqJEVOmMJ3qT0tQ==\n"
    "example. IN NSEC3PARAM 1 0 5 AABB\n"
    "ns.example. IN A 192.0.2.1\n"
    "sub.example. IN NS ns.sub.example.\n"
    "sub.example. IN DS 12345 13 2 "
    "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789\n"
    "ns.sub.example. IN A 192.0.2.3\n"
    "bare.example. IN NS ns.example.\n";

TEST_F(NsecDbTest, NsecFromTheDatabase) {
  load(ZONE);
  struct {
    const char *owner;
    std::vector<dns_rdatatype_t> present, absent;
  } cases[] = {
      {"example.", {2, 6, 48, 51, 46, 47}, {1}},
      {"ns.example.", {1, 46, 47}, {2}},
      {"sub.example.", {2, 43, 46, 47}, {1}},  // delegation: no glue
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.owner);
    dns_dbnode_t *n = node(c.owner);
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    // A null version reads the current one. No zone cut flag is passed here, so the builder has to
    // work it out from the types at the node.
    ASSERT_EQ(dns_nsec_buildrdata(db, nullptr, n, name("z.example."), buf, &rd), KEL_R_SUCCESS);
    for (auto t : c.present) EXPECT_TRUE(dns_nsec_typepresent(&rd, t)) << t;
    for (auto t : c.absent) EXPECT_FALSE(dns_nsec_typepresent(&rd, t)) << t;
    dns_db_detachnode(db, &n);
  }

  // build writes the record into a new version; building again is no change.
  dns_dbversion_t *ver = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &ver), KEL_R_SUCCESS);
  dns_dbnode_t *n = node("ns.example.");
  ASSERT_EQ(dns_nsec_build(db, ver, n, name("sub.example."), 300), KEL_R_SUCCESS);
  ASSERT_EQ(dns_nsec_build(db, ver, n, name("sub.example."), 300), KEL_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  // The lookup names the open version, because the new record is not visible in the current one
  // until the commit below.
  ASSERT_EQ(dns_db_findrdataset(db, n, ver, dns_rdatatype_nsec, 0, 0, &rds, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&rds), 1u);
  EXPECT_EQ(rds.ttl, 300u);
  // The rdataset and the node are released before the version is closed; the final true commits
  // it.
  dns_rdataset_disassociate(&rds);
  dns_db_detachnode(db, &n);
  dns_db_closeversion(db, &ver, true);

  // Result variables in these tests start at the opposite of the expected answer, so a call that
  // succeeds without storing a result is caught.
  bool only = true;
  ASSERT_EQ(dns_nsec_nseconly(db, nullptr, &only), KEL_R_SUCCESS);
  EXPECT_FALSE(only);  // ECDSA is not NSEC-only
}

TEST_F(NsecDbTest, Nsec3FromTheDatabase) {
  load(ZONE);
  unsigned char next[20] = {};
  const unsigned char salt[] = {0xaa, 0xbb};
  struct {
    const char *owner;
    std::vector<dns_rdatatype_t> present, absent;
  } cases[] = {
      {"example.", {2, 6, 48, 51, 46}, {47, 50}},
      {"sub.example.", {2, 43, 46}, {1}},
      {"bare.example.", {2}, {46}},  // unsigned delegation: no RRSIG
      {nullptr, {}, {2, 46}},         // empty non-terminal
  };
  for (const auto &c : cases) {
    // A null node stands for an empty non-terminal, which has no records to read and nothing to
    // detach afterwards.
    dns_dbnode_t *n = c.owner != nullptr ? node(c.owner) : nullptr;
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_nsec3_buildrdata(db, nullptr, n, 1, 0, 5, salt, 2, next, 20, buf, &rd),
              KEL_R_SUCCESS);
    for (auto t : c.present) EXPECT_TRUE(dns_nsec3_typepresent(&rd, t)) << t;
    for (auto t : c.absent) EXPECT_FALSE(dns_nsec3_typepresent(&rd, t)) << t;
    if (n != nullptr) dns_db_detachnode(db, &n);
  }
  bool active = false;
  // Private type 0 leaves the NSEC3PARAM at the apex as the only evidence of a chain, and that is
  // enough for a complete one.
  ASSERT_EQ(dns_nsec3_activex(db, nullptr, true, 0, &active), KEL_R_SUCCESS);
  EXPECT_TRUE(active);
  unsigned int max = 0;
  ASSERT_EQ(dns_nsec3_maxiterations(db, nullptr, mctx, &max), KEL_R_SUCCESS);
  EXPECT_EQ(max, 500u);  // P-256
  bool nsec = true, nsec3 = false;
  ASSERT_EQ(dns_private_chains(db, nullptr, 65534, &nsec, &nsec3), KEL_R_SUCCESS);
  EXPECT_FALSE(nsec);
  EXPECT_TRUE(nsec3);
}

TEST_F(NsecDbTest, ChainRequestsAndOldKeys) {
  load("$TTL 300\n"
       "example. IN SOA ns.example. h.example. 1 3600 600 86400 300\n"
       "example. IN NS ns.example.\n"
       "example. IN DNSKEY 256 3 5 AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4"
       "cAgtvd4Qs8PkxUdp6p/DlUmObdk=\n"
       // Creating an NSEC3 chain (private form of NSEC3PARAM 1 0x80 10 -).
       "example. IN TYPE65534 \\# 6 000180000a00\n"
       "ns.example. IN A 192.0.2.1\n");
  bool only = false;
  ASSERT_EQ(dns_nsec_nseconly(db, nullptr, &only), KEL_R_SUCCESS);
  EXPECT_TRUE(only);  // RSASHA1
  bool active = true;
  // With the third argument true only a finished chain counts, and this zone holds just the
  // request to create one. The next call passes false, which lets the pending request count.
  ASSERT_EQ(dns_nsec3_activex(db, nullptr, true, 65534, &active), KEL_R_SUCCESS);
  EXPECT_FALSE(active);
  ASSERT_EQ(dns_nsec3_activex(db, nullptr, false, 65534, &active), KEL_R_SUCCESS);
  EXPECT_TRUE(active);
  unsigned int max = 0;
  ASSERT_EQ(dns_nsec3_maxiterations(db, nullptr, mctx, &max), KEL_R_SUCCESS);
  EXPECT_EQ(max, 150u);  // 512-bit RSA
  bool nsec = true, nsec3 = false;
  // The pending request alone decides the answer: an NSEC3 chain is to be built, and no NSEC chain
  // is wanted beside it.
  ASSERT_EQ(dns_private_chains(db, nullptr, 65534, &nsec, &nsec3), KEL_R_SUCCESS);
  EXPECT_FALSE(nsec);
  EXPECT_TRUE(nsec3);
}

TEST_F(NsecDbTest, NoKeys) {
  load("$TTL 300\n"
       "example. IN SOA ns.example. h.example. 1 3600 600 86400 300\n"
       "example. IN NS ns.example.\n");
  bool only = false;
  // Without a DNSKEY set the question has no answer, so the caller gets NOTFOUND and must not read
  // that as false.
  EXPECT_EQ(dns_nsec_nseconly(db, nullptr, &only), KEL_R_NOTFOUND);
  unsigned int max = 7;
  ASSERT_EQ(dns_nsec3_maxiterations(db, nullptr, mctx, &max), KEL_R_SUCCESS);
  EXPECT_EQ(max, 2500u);  // no key limits the count
  bool active = true;
  // Even with pending chains counted, a zone with neither NSEC3PARAM nor private records has no
  // active chain.
  ASSERT_EQ(dns_nsec3_activex(db, nullptr, false, 65534, &active), KEL_R_SUCCESS);
  EXPECT_FALSE(active);
}

}  // namespace
