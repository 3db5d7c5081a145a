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

namespace {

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
  EXPECT_EQ(zone->num, 0u);
  EXPECT_EQ(dns_rpz_add_zone(rpzs)->num, 1u);
  EXPECT_EQ(dns_rpz_add_zone(rpzs)->num, 2u);
  // Another holder keeps the list when the first lets go.
  dns_rpz_zones_t *other = nullptr;
  dns_rpz_attach_rpzs(rpzs, &other);
  dns_rpz_detach_rpzs(&other);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(rpzs->zones.size(), 3u);
}

}  // namespace
