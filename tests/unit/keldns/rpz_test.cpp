// Response policy zones: what a CNAME policy record stands for, the words
// and texts of policies, and the list's numbering.
#include <gtest/gtest.h>

#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/rpz.h>

#include <arpa/inet.h>

#include "db_testutil.h"

namespace {

// Builds a list with one policy zone, rpz., and its passthru name. zone belongs to rpzs, so
// TearDown releases the list alone; the memory context goes last because the list was made from
// it.
class RpzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_rpz_new_zones(mctx, &rpzs), KEL_R_SUCCESS);
    zone = dns_rpz_add_zone(rpzs);
    ASSERT_EQ(dns_name_fromstring(dns_fixedname_name(&zone->origin), "rpz.", 0, nullptr),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_name_fromstring(dns_fixedname_name(&zone->passthru), "rpz-passthru.", 0,
                                  nullptr),
              KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    dns_rpz_detach_rpzs(&rpzs);
    kel_mem_detach(&mctx);
  }
  // A CNAME rdataset of one record with the target.
  dns_rdataset_t *cname(const char *target) {
    // One set at a time: the last one is let go before the members it was built from are
    // overwritten.
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    dns_name_t *t = dns_fixedname_initname(&tfixed);
    EXPECT_EQ(dns_name_fromstring(t, target, 0, nullptr), KEL_R_SUCCESS) << target;
    kel_region_t r;
    dns_name_toregion(t, &r);
    dns_rdata_init(&rdata);
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_cname, &r);
    dns_rdatalist_init(&rdl);
    rdl.rdclass = dns_rdataclass_in;
    rdl.type = dns_rdatatype_cname;
    rdl.ttl = 300;
    dns_rdatalist_append(&rdl, &rdata);
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&rdl, &rds), KEL_R_SUCCESS);
    return &rds;
  }

  kel_mem_t *mctx = nullptr;
  dns_rpz_zones_t *rpzs = nullptr;
  dns_rpz_zone_t *zone = nullptr;
  // Backing for the set that cname() returns. The set refers to the list, the list to the record
  // and the record to the name, so they are members and outlive the call.
  dns_fixedname_t tfixed;
  dns_rdata_t rdata;
  dns_rdatalist_t rdl;
  dns_rdataset_t rds;
};

TEST_F(RpzTest, CnameTargetsStandForPolicies) {
  dns_fixedname_t sfixed;
  dns_name_t *self = dns_fixedname_initname(&sfixed);
  ASSERT_EQ(dns_name_fromstring(self, "www.example.", 0, nullptr), KEL_R_SUCCESS);
  struct Case {
    const char *target;
    dns_rpz_policy_t policy;
  } cases[] = {
      {".", DNS_RPZ_POLICY_NXDOMAIN},
      {"*.", DNS_RPZ_POLICY_NODATA},
      {"rpz-passthru.", DNS_RPZ_POLICY_PASSTHRU},
      {"RPZ-PASSTHRU.", DNS_RPZ_POLICY_PASSTHRU},
      {"www.example.", DNS_RPZ_POLICY_PASSTHRU},  // the trigger itself, the old form
      {"*.garden.example.", DNS_RPZ_POLICY_WILDCNAME},
      {"walled.example.", DNS_RPZ_POLICY_RECORD},
      {"a.*.example.", DNS_RPZ_POLICY_RECORD},  // only a leading "*" is a wildcard
      {"rpz-passthru.example.", DNS_RPZ_POLICY_RECORD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(dns_rpz_decode_cname(zone, cname(c.target), self), c.policy);
  }
}

// An unknown word, the empty string and null give DNS_RPZ_POLICY_ERROR, so a caller has one value
// to test for. The word no-op gives DNS_RPZ_POLICY_RECORD.
TEST_F(RpzTest, PolicyWordsAndTexts) {
  struct Case {
    const char *word;
    dns_rpz_policy_t policy;
  } cases[] = {
      {"given", DNS_RPZ_POLICY_GIVEN},      {"disabled", DNS_RPZ_POLICY_DISABLED},
      {"passthru", DNS_RPZ_POLICY_PASSTHRU}, {"NXDOMAIN", DNS_RPZ_POLICY_NXDOMAIN},
      {"nodata", DNS_RPZ_POLICY_NODATA},    {"cname", DNS_RPZ_POLICY_CNAME},
      {"no-op", DNS_RPZ_POLICY_RECORD},     {"drop", DNS_RPZ_POLICY_ERROR},
      {"", DNS_RPZ_POLICY_ERROR},
  };
  for (const auto &c : cases) EXPECT_EQ(dns_rpz_str2policy(c.word), c.policy) << c.word;
  EXPECT_EQ(dns_rpz_str2policy(nullptr), DNS_RPZ_POLICY_ERROR);
  EXPECT_STREQ(dns_rpz_policy2str(DNS_RPZ_POLICY_NXDOMAIN), "NXDOMAIN");
  EXPECT_STREQ(dns_rpz_policy2str(DNS_RPZ_POLICY_ERROR), "ERROR");
  EXPECT_STREQ(dns_rpz_type2str(DNS_RPZ_TYPE_QNAME), "QNAME");
  EXPECT_STREQ(dns_rpz_type2str(DNS_RPZ_TYPE_NSIP), "NSIP");
}

TEST_F(RpzTest, EntriesAreNumberedInOrder) {
  // SetUp already added one entry, so that one has number 0 and the two added here get 1 and 2,
  // three in all.
  EXPECT_EQ(zone->num, 0u);
  EXPECT_EQ(dns_rpz_add_zone(rpzs)->num, 1u);
  EXPECT_EQ(dns_rpz_add_zone(rpzs)->num, 2u);
  // Another holder keeps the list when the first lets go.
  dns_rpz_zones_t *other = nullptr;
  dns_rpz_attach_rpzs(rpzs, &other);
  dns_rpz_detach_rpzs(&other);
  EXPECT_EQ(other, nullptr);
  // Read through rpzs after the second reference is gone: the detach must have dropped one holder
  // and not the list.
  EXPECT_EQ(rpzs->zones.size(), 3u);
}

TEST(RpzAddressNames, OwnersOfAddressesUnderPrefixes) {
  struct Case {
    const char *addr;
    unsigned int prefix;
    const char *owner;
  } cases[] = {
      {"192.0.2.1", 32, "32.1.2.0.192.rpz-ip"},
      {"192.0.2.77", 24, "24.0.2.0.192.rpz-ip"},  // host bits masked off
      {"10.200.3.4", 9, "9.0.0.128.10.rpz-ip"},
      {"10.1.2.3", 0, "0.0.0.0.0.rpz-ip"},
      {"2001:db8::1", 128, "128.1.zz.db8.2001.rpz-ip"},
      {"2001:db8:ffff::", 32, "32.zz.db8.2001.rpz-ip"},
      {"::1", 128, "128.1.zz.rpz-ip"},
      {"2001:db8:0:1::1", 128, "128.1.zz.1.0.db8.2001.rpz-ip"},  // the longest run only
      {"2001:0:0:1:0:0:1:1", 128, "128.1.1.0.0.1.zz.2001.rpz-ip"},  // of two, the first
      {"2001:db8:0:1:1:1:1:1", 128, "128.1.1.1.1.1.0.db8.2001.rpz-ip"},  // one zero word stays
      {"ABCD::", 16, "16.zz.abcd.rpz-ip"},
  };
  dbtest::Name suffix("rpz-ip");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    unsigned char bytes[16];
    // The colon tells the families apart and so decides the byte count, 16 or 4, handed on below.
    bool v6 = strchr(c.addr, ':') != nullptr;
    ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, c.addr, bytes), 1);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    ASSERT_EQ(dns_rpz_ip2name(bytes, v6 ? 16 : 4, c.prefix, suffix, name), KEL_R_SUCCESS);
    EXPECT_EQ(dbtest::totext(name), c.owner);
  }
}

// Prefixes come back as lengths within 128 bits, so an IPv4 prefix has 96 added: 24 becomes 120,
// 32 becomes 128 and 8 becomes 104, while the IPv6 prefix stays 64.
TEST_F(RpzTest, AddressTriggersLongestPrefixWins) {
  // Each kind of trigger has its own subtree in the zone. SetUp leaves these names unset, so they
  // are given here before the zone is searched.
  ASSERT_EQ(dns_name_fromstring(dns_fixedname_name(&zone->ip), "rpz-ip.rpz", 0, nullptr),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(dns_fixedname_name(&zone->nsip), "rpz-nsip.rpz", 0, nullptr),
            KEL_R_SUCCESS);
  ASSERT_EQ(
      dns_name_fromstring(dns_fixedname_name(&zone->nsdname), "rpz-nsdname.rpz", 0, nullptr),
      KEL_R_SUCCESS);
  dns_db_t *db = dbtest::makezone(mctx, "rpz.",
                                  "@ 300 SOA ns hm 1 2 3 4 5\n"
                                  "@ 300 NS ns\n"
                                  "24.0.2.0.192.rpz-ip 300 CNAME .\n"
                                  "32.7.2.0.192.rpz-ip 300 CNAME *.\n"
                                  "8.0.0.0.10.rpz-nsip 300 CNAME .\n"
                                  "64.zz.db8.2001.rpz-ip 300 A 192.0.2.1\n");
  ASSERT_NE(db, nullptr);
  struct Case {
    dns_rdatatype_t type;
    std::vector<const char *> addrs;
    dns_rpz_type_t kind;
    unsigned int prefix;  // 0: no trigger
    const char *owner;
  } cases[] = {
      {dns_rdatatype_a, {"192.0.2.9"}, DNS_RPZ_TYPE_IP, 120, "24.0.2.0.192.rpz-ip.rpz"},
      {dns_rdatatype_a, {"192.0.2.9", "192.0.2.7"}, DNS_RPZ_TYPE_IP, 128,
       "32.7.2.0.192.rpz-ip.rpz"},
      {dns_rdatatype_a, {"192.0.3.7"}, DNS_RPZ_TYPE_IP, 0, nullptr},
      {dns_rdatatype_a, {"10.9.9.9"}, DNS_RPZ_TYPE_IP, 0, nullptr},  // an NSIP trigger only
      {dns_rdatatype_a, {"10.9.9.9"}, DNS_RPZ_TYPE_NSIP, 104, "8.0.0.0.10.rpz-nsip.rpz"},
      {dns_rdatatype_aaaa, {"2001:db8::53"}, DNS_RPZ_TYPE_IP, 64, "64.zz.db8.2001.rpz-ip.rpz"},
      {dns_rdatatype_aaaa, {"2001:db9::53"}, DNS_RPZ_TYPE_IP, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addrs[0]);
    std::vector<std::string> texts(c.addrs.begin(), c.addrs.end());
    dbtest::Records addrs(mctx, c.type == dns_rdatatype_a ? "A" : "AAAA", texts);
    // A reference into addrs, not a copy, so it is good for this round of the loop.
    dns_rdataset_t &set = addrs.rds;
    // Goes in and out: 0 lets a match of whatever length count, and the length found is written
    // back, which the second call below then has to beat.
    unsigned int prefix = 0;
    dns_fixedname_t fixed;
    dns_name_t *owner = dns_fixedname_initname(&fixed);
    kel_result_t r = dns_db_rpz_findips(zone, c.kind, db, nullptr, &set, &prefix, owner);
    if (c.owner == nullptr) {
      EXPECT_EQ(r, KEL_R_NOTFOUND);
    } else {
      ASSERT_EQ(r, KEL_R_SUCCESS);
      EXPECT_EQ(prefix, c.prefix);
      EXPECT_EQ(dbtest::totext(owner), c.owner);
      // Only a longer prefix than one already matched is looked for.
      EXPECT_EQ(dns_db_rpz_findips(zone, c.kind, db, nullptr, &set, &prefix, owner),
                KEL_R_NOTFOUND);
    }
  }
  // The zone holds address and server-address triggers, no server names.
  rpz_st_t st;
  dns_db_rpz_enabled(zone, db, nullptr, &st);
  // The one rpz-nsip name is for IPv4, yet the bits of both families are expected. No name stands
  // under rpz-nsdname, so nothing is reported for it although the subtree was set above.
  EXPECT_EQ(st.state, DNS_RPZ_HAVE_IP | DNS_RPZ_HAVE_NSIPv4 | DNS_RPZ_HAVE_NSIPv6);
  // Detached here, before TearDown lets go of the memory context it was made from.
  dns_db_detach(&db);
}

}  // namespace
