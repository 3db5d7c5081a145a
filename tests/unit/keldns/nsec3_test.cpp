/*
 * Checks the NSEC3 side of the DNS library without a database: hashed owner names, record data
 * built from a type list, the private-type form of NSEC3PARAM, and iteration limits. The tests
 * share no state; each keeps its buffers on the stack and hands them to the library, so a buffer
 * must outlive the rdata made over it. Type and algorithm numbers are often written as plain
 * integers, such as 1 for A, 46 for RRSIG and 47 for NSEC.
 */
#include <dns/nsec3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/result.h>

namespace {

// The formatted name carries no final dot, which is why the hash test compares with ".example" and
// not ".example.". Returning a std::string copies the text out of the local buffer.
std::string text(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  return buf;
}

// RFC 5155 Appendix A: salt aabbccdd, 12 iterations.
TEST(Nsec3, HashesOfRfc5155) {
  // The last two rows differ only in letter case yet share one hash, so the name must be folded to
  // lower case before it is hashed.
  const struct {
    const char *name, *hash;
  } cases[] = {
      {"example.", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
      {"a.example.", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
      {"ai.example.", "gjeqe526plbf1g8mklp59enfd789njgi"},
      {"ns1.example.", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
      {"ns2.example.", "q04jkcevqvmu85r014c7dkba38o0ji5r"},
      {"w.example.", "k8udemvp1j2f7eg6jebps17vp3n8i58h"},
      {"*.w.example.", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"},
      {"x.w.example.", "b4um86eghhds6nea196smvmlo4ors995"},
      {"y.w.example.", "ji6neoaepv8b5o6k4ev33abha8ht9fgc"},
      {"x.y.w.example.", "2vptu5timamqttgl4luu9kg21e0aor3s"},
      {"xx.example.", "t644ebqk9bibcna874givr6joj62mlhv"},
      {"XX.Example.", "t644ebqk9bibcna874givr6joj62mlhv"},
  };
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  dns_fixedname_t fo;
  dns_name_t *origin = dns_fixedname_initname(&fo);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  for (const auto &c : cases) {
    dns_fixedname_t fn, fh;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(n, c.name, 0, nullptr), KEL_R_SUCCESS);
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    std::size_t len = 0;
    // Algorithm 1 is SHA-1. Its 20 bytes are 160 bits, and base32hex takes 5 bits a character, so
    // the first label of the result has 32 characters, with the origin appended after it.
    ASSERT_EQ(dns_nsec3_hashname(&fh, raw, &len, n, origin, 1, 12, salt, sizeof(salt)),
              KEL_R_SUCCESS);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(text(dns_fixedname_name(&fh)), std::string(c.hash) + ".example") << c.name;
  }
  dns_fixedname_t fh;
  std::size_t len;
  unsigned char raw[NSEC3_MAX_HASH_LENGTH];
  // Algorithm 2 has no hash defined, so the call fails; dns_nsec3_hashlength reports the same
  // condition below as length 0.
  EXPECT_EQ(dns_nsec3_hashname(&fh, raw, &len, origin, origin, 2, 1, nullptr, 0), DNS_R_BADALG);
  // The iteration count is a 16-bit field in the record, so 65536 is the first value that cannot
  // be stored.
  EXPECT_EQ(dns_nsec3_hashname(&fh, raw, &len, origin, origin, 1, 65536, nullptr, 0), KEL_R_RANGE);
  EXPECT_EQ(dns_nsec3_hashlength(1), 20u);
  EXPECT_EQ(dns_nsec3_hashlength(2), 0u);
  EXPECT_TRUE(dns_nsec3_supportedhash(1));
  EXPECT_FALSE(dns_nsec3_supportedhash(0));
}

TEST(Nsec3, BuildRdataBitMapRule) {
  unsigned char next[20];
  for (int i = 0; i < 20; i++) next[i] = static_cast<unsigned char>(i);
  const unsigned char salt[] = {0xaa, 0xbb};
  // The inputs are the types found at a name and whether it is a zone cut; RRSIG is never passed
  // in, so where 46 is expected the builder has added it. NSEC (47) and NSEC3 (50) stay out of the
  // first map, because an NSEC3 record lives at the hashed name and not at the name it describes.
  struct {
    std::vector<dns_rdatatype_t> types;
    bool zonecut;
    std::vector<dns_rdatatype_t> present, absent;
  } cases[] = {
      // Authoritative data gets RRSIG.
      {{dns_rdatatype_a, dns_rdatatype_mx}, false, {1, 15, 46}, {47, 50}},
      // A delegation with DS: NS, DS, RRSIG; glue is not listed.
      {{dns_rdatatype_ns, dns_rdatatype_ds, dns_rdatatype_a}, true, {2, 43, 46}, {1}},
      // An unsigned delegation: NS only.
      {{dns_rdatatype_ns, dns_rdatatype_a}, true, {2}, {1, 46}},
      // An empty non-terminal: an empty map.
      {{}, false, {}, {1, 2, 46}},
  };
  for (const auto &c : cases) {
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_nsec3_buildrdatafromtypes(1, 1, 10, salt, 2, next, 20, c.types.data(),
                                            unsigned(c.types.size()), c.zonecut, buf, &rd),
              KEL_R_SUCCESS);
    EXPECT_EQ(rd.type, dns_rdatatype_nsec3);
    EXPECT_EQ(rd.data[0], 1);
    EXPECT_EQ(rd.data[1], 1);
    // Wire layout: algorithm, flags, two bytes of iterations with the high byte first, salt length
    // at 4, salt at 5 and 6, then the hash length at 7. A longer salt would move that last offset.
    EXPECT_EQ((rd.data[2] << 8) | rd.data[3], 10);
    EXPECT_EQ(rd.data[4], 2);
    EXPECT_EQ(rd.data[7], 20);
    for (auto t : c.present) EXPECT_TRUE(dns_nsec3_typepresent(&rd, t)) << t;
    for (auto t : c.absent) EXPECT_FALSE(dns_nsec3_typepresent(&rd, t)) << t;
    if (c.types.empty()) {
      // Five fixed bytes, two of salt, one hash length and twenty of hash make 28. An empty map
      // adds nothing, not even a window header.
      EXPECT_EQ(rd.length, 5u + 2u + 1u + 20u);
    }
  }
}

TEST(Nsec3, PrivateForm) {
  // NSEC3PARAM 1 0 10 aabbccdd with create flag.
  unsigned char param[] = {1, 0x80, 0, 10, 4, 0xaa, 0xbb, 0xcc, 0xdd};
  dns_rdata_t prd = DNS_RDATA_INIT;
  kel_region_t pr{param, sizeof(param)};
  dns_rdata_fromregion(&prd, 1, dns_rdatatype_nsec3param, &pr);
  // One byte more than a plain NSEC3PARAM needs, for the zero that the private form puts in front.
  unsigned char pbuf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
  dns_rdata_t priv = DNS_RDATA_INIT;
  dns_nsec3param_toprivate(&prd, &priv, 65534, pbuf, sizeof(pbuf));
  EXPECT_EQ(priv.type, 65534);
  EXPECT_EQ(priv.length, sizeof(param) + 1);
  EXPECT_EQ(priv.data[0], 0);
  EXPECT_EQ(priv.data[1], 1);     // hash algorithm at offset 1
  EXPECT_EQ(priv.data[2], 0x80);  // flags at offset 2
  unsigned char back[DNS_NSEC3PARAM_BUFFERSIZE];
  dns_rdata_t out = DNS_RDATA_INIT;
  ASSERT_TRUE(dns_nsec3param_fromprivate(&priv, &out, back, sizeof(back)));
  EXPECT_EQ(out.type, dns_rdatatype_nsec3param);
  // Equality here also covers the 0x80 flag, so the round trip must not strip it.
  EXPECT_EQ(dns_rdata_compare(&out, &prd), 0);

  char tbuf[1024];
  kel_buffer_t tb;
  kel_buffer_init(&tb, tbuf, sizeof(tbuf));
  ASSERT_EQ(dns_private_totext(&priv, &tb), KEL_R_SUCCESS);
  // The create flag is shown as the word "Creating" and the flags number prints as 0, although the
  // stored byte is 0x80. The comparison also relies on the text being NUL-terminated, since tbuf
  // is not cleared.
  EXPECT_STREQ(tbuf, "Creating NSEC3 chain 1 0 10 AABBCCDD");

  // The longest salt is shown whole.
  unsigned char longparam[5 + 255] = {1, 0x80, 0, 10, 255};
  std::memset(longparam + 5, 0xab, 255);
  dns_rdata_t lrd = DNS_RDATA_INIT;
  kel_region_t lr{longparam, sizeof(longparam)};
  dns_rdata_fromregion(&lrd, 1, dns_rdatatype_nsec3param, &lr);
  dns_rdata_t lpriv = DNS_RDATA_INIT;
  dns_nsec3param_toprivate(&lrd, &lpriv, 65534, pbuf, sizeof(pbuf));
  kel_buffer_init(&tb, tbuf, sizeof(tbuf));
  ASSERT_EQ(dns_private_totext(&lpriv, &tb), KEL_R_SUCCESS);
  std::string longsalt;
  for (int i = 0; i < 255; i++) longsalt += "AB";
  EXPECT_EQ(std::string(tbuf), "Creating NSEC3 chain 1 0 10 " + longsalt);

  // A signing request is not an NSEC3PARAM; its text names the key.
  unsigned char sreq[] = {8, 0x30, 0x39, 0, 1};
  dns_rdata_t srd = DNS_RDATA_INIT;
  kel_region_t sr{sreq, sizeof(sreq)};
  // The bytes are algorithm 8, key tag 0x3039 = 12345, a removal byte and a completion byte. The
  // nonzero first byte tells this form from a wrapped NSEC3PARAM, which starts with 0.
  dns_rdata_fromregion(&srd, 1, 65534, &sr);
  EXPECT_FALSE(dns_nsec3param_fromprivate(&srd, &out, back, sizeof(back)));
  kel_buffer_init(&tb, tbuf, sizeof(tbuf));
  ASSERT_EQ(dns_private_totext(&srd, &tb), KEL_R_SUCCESS);
  EXPECT_STREQ(tbuf, "Done signing with key 12345/RSASHA256");
  // srd still refers to sreq, so editing the array changes the record without building it again:
  // removal is now set and completion cleared.
  sreq[3] = 1;
  sreq[4] = 0;
  kel_buffer_init(&tb, tbuf, sizeof(tbuf));
  ASSERT_EQ(dns_private_totext(&srd, &tb), KEL_R_SUCCESS);
  EXPECT_STREQ(tbuf, "Removing signatures for key 12345/RSASHA256");

  // Malformed records and small buffers give results.
  unsigned char junk[] = {0, 1, 0, 0, 0, 9};  // salt length beyond the data
  dns_rdata_t jrd = DNS_RDATA_INIT;
  kel_region_t jr{junk, sizeof(junk)};
  dns_rdata_fromregion(&jrd, 1, 65534, &jr);
  EXPECT_FALSE(dns_nsec3param_fromprivate(&jrd, &out, back, sizeof(back)));
  kel_buffer_init(&tb, tbuf, sizeof(tbuf));
  EXPECT_EQ(dns_private_totext(&jrd, &tb), DNS_R_FORMERR);
  // Ten bytes cannot hold the "Removing signatures" text, so the call has to report lack of space
  // instead of writing past the end.
  kel_buffer_init(&tb, tbuf, 10);
  EXPECT_EQ(dns_private_totext(&srd, &tb), KEL_R_NOSPACE);
}

// Limits grow with key size, but the scale depends on the algorithm: 256 bits under algorithm 13
// allows 500, the same as 2048 bits of RSA, while 1024 bits of RSA allows 150.
TEST(Nsec3, IterationLimits) {
  EXPECT_EQ(dns_nsec3_iterationlimit(8, 1024), 150u);
  EXPECT_EQ(dns_nsec3_iterationlimit(8, 2048), 500u);
  EXPECT_EQ(dns_nsec3_iterationlimit(8, 4096), 2500u);
  EXPECT_EQ(dns_nsec3_iterationlimit(13, 256), 500u);
  EXPECT_EQ(dns_nsec3_iterationlimit(14, 384), 2500u);
}

}  // namespace
