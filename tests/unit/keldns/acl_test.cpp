// ACLs and address tables: first-match positions, negation, nesting, the
// environment's localhost/localnets and mapped addresses, key names.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/iptable.h>
#include <dns/name.h>

namespace {

kel_netaddr_t addr(const char *text) {
  kel_netaddr_t na;
  struct in_addr in4;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in4) == 1) {
    kel_netaddr_fromin(&na, &in4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
    kel_netaddr_fromin6(&na, &in6);
  }
  return na;
}

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_aclenv_init(mctx_, &env_), KEL_R_SUCCESS);
  }
  void TearDown() override {
    for (auto *a : acls_) dns_acl_detach(&a);
    dns_aclenv_destroy(&env_);
    kel_mem_destroy(&mctx_);
  }
  dns_acl_t *make() {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx_, 0, &acl), KEL_R_SUCCESS);
    acls_.push_back(acl);
    return acl;
  }
  void prefix(dns_acl_t *acl, const char *a, unsigned int len, bool neg = false) {
    kel_netaddr_t na = addr(a);
    ASSERT_EQ(dns_acl_addprefix(acl, &na, len, neg), KEL_R_SUCCESS);
  }
  int match(const dns_acl_t *acl, const char *a, const dns_name_t *signer = nullptr,
            const dns_aclenv_t *env = nullptr) {
    kel_netaddr_t na = addr(a);
    int m = 12345;
    EXPECT_EQ(dns_acl_match(&na, signer, acl, env, &m, nullptr), KEL_R_SUCCESS);
    return m;
  }
  kel_mem_t *mctx_ = nullptr;
  dns_aclenv_t env_{};
  std::vector<dns_acl_t *> acls_;
};

TEST_F(AclTest, FirstMatchingElementWinsWithItsPosition) {
  dns_acl_t *acl = make();
  prefix(acl, "10.1.0.0", 16, true);   // 1: !10.1/16
  prefix(acl, "10.0.0.0", 8);          // 2: 10/8
  prefix(acl, "10.1.2.3", 32);         // 3: shadowed by 1
  prefix(acl, "2001:db8::", 32);       // 4
  ASSERT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_any, true), KEL_R_SUCCESS);  // 5: none
  struct {
    const char *a;
    int m;
  } cases[] = {{"10.1.2.3", -1}, {"10.1.255.255", -1}, {"10.2.0.1", 2},
               {"2001:db8:1::5", 4}, {"192.0.2.1", -5}, {"::1", -5}};
  for (const auto &c : cases) EXPECT_EQ(match(acl, c.a), c.m) << c.a;
}

TEST_F(AclTest, AnyNoneAndEmpty) {
  dns_acl_t *any = nullptr, *none = nullptr;
  ASSERT_EQ(dns_acl_any(mctx_, &any), KEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_none(mctx_, &none), KEL_R_SUCCESS);
  acls_.push_back(any);
  acls_.push_back(none);
  EXPECT_TRUE(dns_acl_isany(any));
  EXPECT_FALSE(dns_acl_isnone(any));
  EXPECT_TRUE(dns_acl_isnone(none));
  EXPECT_TRUE(dns_acl_isnone(make()));
  EXPECT_EQ(match(any, "192.0.2.1"), 1);
  EXPECT_EQ(match(any, "2001:db8::1"), 1);
  EXPECT_LE(match(none, "192.0.2.1"), 0);
  EXPECT_EQ(match(make(), "192.0.2.1"), 0);
  dns_acl_t *acl = make();
  prefix(acl, "0.0.0.0", 0);
  EXPECT_FALSE(dns_acl_isany(acl));  // only the "any" element is any
}

TEST_F(AclTest, NestedListsNeverAllowByDoubleNegation) {
  dns_acl_t *inner = make();
  prefix(inner, "10.1.0.0", 16, true);
  prefix(inner, "10.0.0.0", 8);
  dns_acl_t *outer = make();
  ASSERT_EQ(dns_acl_addnested(outer, inner, true), KEL_R_SUCCESS);  // 1: !{!10.1/16; 10/8;}
  prefix(outer, "0.0.0.0", 0);                                       // 2: everything else
  EXPECT_EQ(match(outer, "10.2.0.1"), -1);  // inner allows: negated
  EXPECT_EQ(match(outer, "10.1.0.1"), 2);   // inner denies: no match, go on
  EXPECT_EQ(match(outer, "192.0.2.1"), 2);
  EXPECT_EQ(outer->elements[0].type, dns_aclelementtype_nestedacl);
  EXPECT_TRUE(outer->elements[0].negative);
}

TEST_F(AclTest, EnvironmentSuppliesLocalhostLocalnetsAndMapped) {
  kel_netaddr_t host = addr("192.0.2.7");
  ASSERT_EQ(dns_iptable_addprefix(env_.localhost->iptable, &host, 32, true), KEL_R_SUCCESS);
  kel_netaddr_t net = addr("192.0.2.0");
  ASSERT_EQ(dns_iptable_addprefix(env_.localnets->iptable, &net, 24, true), KEL_R_SUCCESS);
  dns_acl_t *acl = make();
  ASSERT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_localhost, false), KEL_R_SUCCESS);
  ASSERT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_localnets, true), KEL_R_SUCCESS);
  prefix(acl, "192.0.0.0", 8);
  EXPECT_EQ(match(acl, "192.0.2.7", nullptr, &env_), 1);
  EXPECT_EQ(match(acl, "192.0.2.8", nullptr, &env_), -2);
  EXPECT_EQ(match(acl, "192.1.0.1", nullptr, &env_), 3);
  EXPECT_EQ(match(acl, "192.0.2.7"), 3);  // without an environment they never match
  EXPECT_EQ(match(acl, "::ffff:192.0.2.7", nullptr, &env_), 0);
  env_.match_mapped = true;
  EXPECT_EQ(match(acl, "::ffff:192.0.2.7", nullptr, &env_), 1);
  EXPECT_EQ(match(acl, "::ffff:192.1.0.1", nullptr, &env_), 3);

  dns_aclenv_t copy;
  ASSERT_EQ(dns_aclenv_init(mctx_, &copy), KEL_R_SUCCESS);
  dns_aclenv_copy(&copy, &env_);
  EXPECT_EQ(copy.localhost, env_.localhost);
  EXPECT_TRUE(copy.match_mapped);
  dns_aclenv_destroy(&copy);
}

TEST_F(AclTest, KeyNamesMatchTheSigner) {
  dns_fixedname_t fk, fo;
  dns_name_t *key = dns_fixedname_initname(&fk);
  dns_name_t *other = dns_fixedname_initname(&fo);
  ASSERT_EQ(dns_name_fromstring(key, "Key.Example.", 0, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(other, "other.example.", 0, nullptr), KEL_R_SUCCESS);
  dns_acl_t *acl = make();
  ASSERT_EQ(dns_acl_addkeyname(acl, key, false), KEL_R_SUCCESS);
  // Enough elements to move the array: the key name must survive it.
  for (int i = 0; i < 10; i++) prefix(acl, "198.51.100.0", 24);
  dns_fixedname_t fl;
  dns_name_t *lower = dns_fixedname_initname(&fl);
  ASSERT_EQ(dns_name_fromstring(lower, "key.example.", 0, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(match(acl, "192.0.2.1", lower), 1);
  EXPECT_EQ(match(acl, "192.0.2.1", other), 0);
  EXPECT_EQ(match(acl, "192.0.2.1"), 0);
  EXPECT_FALSE(dns_acl_isinsecure(make()));
}

TEST_F(AclTest, InsecureMeansAddressesBeyondLoopback) {
  dns_acl_t *loop = make();
  prefix(loop, "127.0.0.1", 32);
  prefix(loop, "::1", 128);
  prefix(loop, "10.0.0.0", 8, true);
  EXPECT_FALSE(dns_acl_isinsecure(loop));
  dns_acl_t *net = make();
  prefix(net, "10.0.0.0", 8);
  EXPECT_TRUE(dns_acl_isinsecure(net));
  dns_acl_t *nested = make();
  ASSERT_EQ(dns_acl_addnested(nested, net, false), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_acl_isinsecure(nested));
  dns_acl_t *any = nullptr;
  ASSERT_EQ(dns_acl_any(mctx_, &any), KEL_R_SUCCESS);
  acls_.push_back(any);
  EXPECT_TRUE(dns_acl_isinsecure(any));
}

TEST_F(AclTest, MergeAppendsAndNegates) {
  dns_acl_t *src = make();
  prefix(src, "10.0.0.0", 8);
  prefix(src, "10.1.0.0", 16, true);
  dns_acl_t *dst = make();
  prefix(dst, "192.0.2.0", 24);
  ASSERT_EQ(dns_acl_merge(dst, src, false), KEL_R_SUCCESS);
  EXPECT_EQ(dst->length, 3u);
  EXPECT_EQ(match(dst, "192.0.2.1"), 1);
  EXPECT_EQ(match(dst, "10.2.0.1"), -2);
  EXPECT_EQ(match(dst, "10.1.0.1"), -2);  // 10/8 comes first
}

TEST(IptableTest, LowestPositionAmongMatchingPrefixes) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_iptable_t *tab = nullptr;
  ASSERT_EQ(dns_iptable_create(mctx, &tab), KEL_R_SUCCESS);
  kel_netaddr_t a = addr("10.1.2.3");
  kel_netaddr_t b = addr("10.0.0.0");
  ASSERT_EQ(dns_iptable_addprefix(tab, &a, 32, false), KEL_R_SUCCESS);   // 1
  ASSERT_EQ(dns_iptable_addprefix(tab, &b, 8, true), KEL_R_SUCCESS);     // 2
  ASSERT_EQ(dns_iptable_addprefix(tab, &a, 32, true), KEL_R_SUCCESS);    // duplicate: 1 stays
  EXPECT_EQ(dns_iptable_addprefix(tab, &a, 33, true), KEL_R_RANGE);
  unsigned int pos = 0;
  bool positive = true;
  ASSERT_TRUE(dns_iptable_search(tab, &a, &pos, &positive));
  EXPECT_EQ(pos, 1u);
  EXPECT_FALSE(positive);
  kel_netaddr_t c = addr("10.9.9.9");
  ASSERT_TRUE(dns_iptable_search(tab, &c, &pos, &positive));
  EXPECT_EQ(pos, 2u);
  EXPECT_TRUE(positive);
  kel_netaddr_t d = addr("2001:db8::1");
  EXPECT_FALSE(dns_iptable_search(tab, &d, &pos, &positive));
  EXPECT_EQ(dns_iptable_count(tab), 2u);
  dns_iptable_detach(&tab);
  kel_mem_destroy(&mctx);
}

}  // namespace
