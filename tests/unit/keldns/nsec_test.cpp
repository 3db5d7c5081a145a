#include <dns/nsec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

namespace {

TEST(Nsec, BitsAndWindows) {
  unsigned char raw[DNS_NSEC_RAWMAPSIZE] = {};
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u, 65535u}) dns_nsec_setbit(raw, t, 1);
  EXPECT_TRUE(dns_nsec_isset(raw, 46));
  EXPECT_FALSE(dns_nsec_isset(raw, 2));
  dns_nsec_setbit(raw, 65535, 0);
  EXPECT_FALSE(dns_nsec_isset(raw, 65535));
  unsigned char map[DNS_NSEC_MAXBITMAPSIZE];
  unsigned int len = dns_nsec_compressbitmap(map, raw, 1234);
  // Window 0 up to type 47 (6 bytes), window 4 up to 1234 % 256 = 210 (27 bytes).
  const unsigned char expect0[] = {0, 6, 0x40, 0x01, 0, 0, 0, 0x03};
  ASSERT_EQ(len, 8u + 2u + 27u);
  EXPECT_EQ(std::memcmp(map, expect0, sizeof(expect0)), 0);
  EXPECT_EQ(map[8], 4);
  EXPECT_EQ(map[9], 27);
  EXPECT_EQ(dns_nsec_checkbitmap(map, len), KEL_R_SUCCESS);
  for (unsigned int t : {1u, 15u, 46u, 47u, 1234u}) EXPECT_TRUE(dns_nsec_bitmaphastype(map, len, t));
  for (unsigned int t : {0u, 2u, 48u, 1233u, 1235u, 300u})
    EXPECT_FALSE(dns_nsec_bitmaphastype(map, len, t));
  // max_type cuts later windows off.
  EXPECT_EQ(dns_nsec_compressbitmap(map, raw, 255), 8u);
  unsigned char empty[DNS_NSEC_RAWMAPSIZE] = {};
  EXPECT_EQ(dns_nsec_compressbitmap(map, empty, 65535), 0u);

  // Malformed maps: windows out of order, zero length, trailing zero, short.
  const std::vector<std::vector<unsigned char>> bad = {
      {4, 1, 0x80, 0, 1, 0x40}, {0, 0}, {0, 2, 0x40, 0}, {0, 3, 0x40}, {0}, {0, 33}};
  for (const auto &m : bad) {
    EXPECT_EQ(dns_nsec_checkbitmap(m.data(), unsigned(m.size())), DNS_R_FORMERR);
    EXPECT_FALSE(dns_nsec_bitmaphastype(m.data(), unsigned(m.size()), 1));
  }
}

TEST(Nsec, BuildRdata) {
  dns_fixedname_t f;
  dns_name_t *next = dns_fixedname_initname(&f);
  ASSERT_EQ(dns_name_fromstring(next, "b.example.", 0, nullptr), KEL_R_SUCCESS);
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
    EXPECT_EQ(std::memcmp(rd.data, "\x01" "b\x07" "example\x00", 11), 0);
    for (auto t : c.present) EXPECT_TRUE(dns_nsec_typepresent(&rd, t)) << t;
    for (auto t : c.absent) EXPECT_FALSE(dns_nsec_typepresent(&rd, t)) << t;
  }
}

TEST(Nsec, NsecOnlyAlgorithms) {
  for (unsigned int a : {1u, 3u, 4u, 5u}) EXPECT_TRUE(dns_nsec_isnseconlyalg(a)) << a;
  for (unsigned int a : {0u, 2u, 6u, 7u, 8u, 10u, 13u, 14u}) EXPECT_FALSE(dns_nsec_isnseconlyalg(a)) << a;
}

}  // namespace
