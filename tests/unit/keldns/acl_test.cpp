// ACLs and address tables: first-match positions, negation, nesting, the
// environment's localhost/localnets and mapped addresses, key names; the
// shortcuts (fixed answers, small-table arrays) against the plain walk.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/iptable.h>
#include <dns/name.h>

#include "../../../lib/keldns/acl/acl_p.h"

#include "../support/netaddr_helpers.h"

namespace {

using unit_support::addr;

// Fixture that owns the memory context, the environment and one reference to each list in acls_. A
// list obtained other than through make() has to be pushed onto acls_ by the test, or nothing
// releases it.
class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_aclenv_init(mctx_, &env_), KEL_R_SUCCESS);
  }
  // Lists and environment were allocated from mctx_, so the context goes last. The detach calls
  // clear only the loop's copy of each pointer, so acls_ holds stale pointers afterwards and must
  // not be read again.
  void TearDown() override {
    for (auto *a : acls_) dns_acl_detach(&a);
    dns_aclenv_destroy(&env_);
    kel_mem_destroy(&mctx_);
  }
  // The returned pointer is borrowed: acls_ keeps the reference and TearDown drops it, so callers
  // must not detach it. EXPECT is used because ASSERT needs a function returning void.
  dns_acl_t *make() {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx_, 0, &acl), KEL_R_SUCCESS);
    acls_.push_back(acl);
    return acl;
  }
  // Appends one element, so the order of calls in a test fixes the positions that match() reports.
  // A failing ASSERT leaves only this helper; the calling test runs on.
  void prefix(dns_acl_t *acl, const char *a, unsigned int len, bool neg = false) {
    kel_netaddr_t na = addr(a);
    ASSERT_EQ(dns_acl_addprefix(acl, &na, len, neg), KEL_R_SUCCESS);
  }
  // Gives the signed result of the walk: +n when element n allows, -n when element n is negated
  // and so denies, and 0 when no element matches. By default there is neither a signer nor an
  // environment.
  int match(const dns_acl_t *acl, const char *a, const dns_name_t *signer = nullptr,
            const dns_aclenv_t *env = nullptr) {
    kel_netaddr_t na = addr(a);
    // An absurd start value, so that a call which never stores a result fails the comparison
    // instead of passing for "no match".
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
  // An empty list counts as none too, although matching against it gives 0 rather than a negative
  // number.
  EXPECT_TRUE(dns_acl_isnone(make()));
  EXPECT_EQ(match(any, "192.0.2.1"), 1);
  EXPECT_EQ(match(any, "2001:db8::1"), 1);
  EXPECT_LE(match(none, "192.0.2.1"), 0);
  EXPECT_EQ(match(make(), "192.0.2.1"), 0);
  dns_acl_t *acl = make();
  // This covers every IPv4 address but no IPv6 address, so it cannot stand in for the "any"
  // element.
  prefix(acl, "0.0.0.0", 0);
  EXPECT_FALSE(dns_acl_isany(acl));  // only the "any" element is any
}

TEST_F(AclTest, NestedListsNeverAllowByDoubleNegation) {
  dns_acl_t *inner = make();
  prefix(inner, "10.1.0.0", 16, true);
  prefix(inner, "10.0.0.0", 8);
  dns_acl_t *outer = make();
  // A nested list takes up one position in the outer list, whatever its own length, so the next
  // prefix gets number 2.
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
  // The last argument of the table call is "positive", the reverse of the "negative" flag that
  // dns_acl_addprefix takes, so true here means the address is allowed.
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
  // The copy shares the list instead of duplicating it, which the pointer comparison below shows.
  // The copy still needs its own destroy, since TearDown only knows env_.
  dns_aclenv_copy(&copy, &env_);
  EXPECT_EQ(copy.localhost, env_.localhost);
  EXPECT_TRUE(copy.match_mapped);
  dns_aclenv_destroy(&copy);
}

TEST_F(AclTest, KeyNamesMatchTheSigner) {
  dns_fixedname_t fk, fo;
  dns_name_t *key = dns_fixedname_initname(&fk);
  dns_name_t *other = dns_fixedname_initname(&fo);
  // Written in mixed case on purpose: the lookup below uses an all-lowercase name and must still
  // match, as DNS names compare without regard to case.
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
  // A negated prefix grants nothing, so even a wide network such as 10/8 leaves the list
  // restricted to loopback.
  prefix(loop, "10.0.0.0", 8, true);
  EXPECT_FALSE(dns_acl_isinsecure(loop));
  dns_acl_t *net = make();
  prefix(net, "10.0.0.0", 8);
  EXPECT_TRUE(dns_acl_isinsecure(net));
  dns_acl_t *nested = make();
  // The nested list is the only element, so a true result has to come from looking inside it.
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
  // Passing false turns the allowing elements of src into denying ones. They are numbered after
  // those already in dst, so 10/8, which is 1 in src, becomes !10/8 at position 2, and the total
  // is 1 + 2 = 3.
  ASSERT_EQ(dns_acl_merge(dst, src, false), KEL_R_SUCCESS);
  EXPECT_EQ(dst->length, 3u);
  EXPECT_EQ(match(dst, "192.0.2.1"), 1);
  EXPECT_EQ(match(dst, "10.2.0.1"), -2);
  EXPECT_EQ(match(dst, "10.1.0.1"), -2);  // 10/8 comes first
}

// Works on a bare table without the fixture, so the table must be detached before its memory
// context is destroyed at the end.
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
  // An IPv4 prefix has at most 32 bits. The refused call must also leave the table as it was,
  // which the count of 2 at the end confirms.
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

// Lists as configurations write them, one element a word: "10.0.0.0/8",
// "!::1/128", "any", "none" (a negated any, as the parser makes it),
// "key:NAME", "localhost", "localnets", "{inner}" (the nested list
// {!10.1.0.0/16; 10.0.0.0/8;}), each negatable with a leading "!".
class AclShapeTest : public AclTest {
 protected:
  // The base SetUp must run first, because the code below fills the environment it creates. The
  // environment then has three localhost addresses, two IPv4 and one IPv6, and one IPv4 local
  // network.
  void SetUp() override {
    AclTest::SetUp();
    for (const char *h : {"127.0.0.1", "192.0.2.7", "::1"}) {
      kel_netaddr_t na = addr(h);
      // A full-length prefix, 32 or 128 bits by family, so that each entry covers exactly one
      // address.
      ASSERT_EQ(dns_iptable_addprefix(env_.localhost->iptable, &na,
                                      na.family == AF_INET ? 32 : 128, true),
                KEL_R_SUCCESS);
    }
    kel_netaddr_t net = addr("192.0.2.0");
    ASSERT_EQ(dns_iptable_addprefix(env_.localnets->iptable, &net, 24, true), KEL_R_SUCCESS);
    inner_ = make();
    prefix(inner_, "10.1.0.0", 16, true);
    prefix(inner_, "10.0.0.0", 8);
    ASSERT_EQ(dns_name_fromstring(dns_fixedname_initname(&key_), "k1.example.", 0, nullptr),
              KEL_R_SUCCESS);
  }
  // Each word becomes one element in the order given, so the position a test expects is the word's
  // index plus one. The loop copies the word because stripping the "!" changes it.
  dns_acl_t *build(const std::vector<std::string> &words) {
    dns_acl_t *acl = make();
    for (std::string w : words) {
      bool neg = !w.empty() && w[0] == '!';
      if (neg) w.erase(0, 1);
      if (w == "any" || w == "none") {
        // "none" is already a negated any, so the two negations cancel: "any" and "!none" pass
        // false, while "none" and "!any" pass true.
        EXPECT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_any, neg != (w == "none")),
                  KEL_R_SUCCESS);
      } else if (w == "localhost") {
        EXPECT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_localhost, neg), KEL_R_SUCCESS);
      } else if (w == "localnets") {
        EXPECT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_localnets, neg), KEL_R_SUCCESS);
      } else if (w == "{inner}") {
        EXPECT_EQ(dns_acl_addnested(acl, inner_, neg), KEL_R_SUCCESS);
      } else if (w.rfind("key:", 0) == 0) {
        // This name's storage ends with the branch, while the list goes on being matched later, so
        // the element cannot depend on the buffer.
        dns_fixedname_t fk;
        dns_name_t *k = dns_fixedname_initname(&fk);
        EXPECT_EQ(dns_name_fromstring(k, w.c_str() + 4, 0, nullptr), KEL_R_SUCCESS);
        EXPECT_EQ(dns_acl_addkeyname(acl, k, neg), KEL_R_SUCCESS);
      } else {
        std::size_t slash = w.find('/');
        prefix(acl, w.substr(0, slash).c_str(), std::stoul(w.substr(slash + 1)), neg);
      }
    }
    return acl;
  }
  // The match with the shortcuts, after checking the plain walk agrees on
  // the number and the element.
  int both(const dns_acl_t *acl, const char *a, const dns_name_t *signer,
           const dns_aclenv_t *env) {
    kel_netaddr_t na = addr(a);
    // The two start values differ, so the comparison fails even if neither call stores a result.
    int fast = 12345, slow = 54321;
    const dns_aclelement_t *fastelt = nullptr, *slowelt = nullptr;
    EXPECT_EQ(dns_acl_match(&na, signer, acl, env, &fast, &fastelt), KEL_R_SUCCESS);
    EXPECT_EQ(dns_acl_matchslow(&na, signer, acl, env, &slow, &slowelt), KEL_R_SUCCESS);
    EXPECT_EQ(fast, slow) << a;
    // Comparing the element pointers catches a shortcut that gets the number right but reports
    // another element, or reports one where the plain walk reports none.
    EXPECT_EQ(fastelt, slowelt) << a;
    return fast;
  }
  // Borrowed from acls_, and nested into any number of lists by build(), so it must not be changed
  // once SetUp is done.
  dns_acl_t *inner_ = nullptr;
  dns_fixedname_t key_;
};

TEST_F(AclShapeTest, ShortcutsAnswerAsThePlainWalk) {
  const dns_name_t *key = dns_fixedname_name(&key_);
  // The odd prefix lengths probe single bits. With 2001:db8::/33 the 33rd bit is the top bit of
  // the third group: 7fff has it clear and matches, 8000 has it set and does not. The /65 rows do
  // the same at the top of the fifth group, just past the first 64 bits.
  struct Row {
    std::vector<std::string> acl;
    const char *addr;
    bool signed_;   // signed with k1.example.
    bool mapped;    // environment matches mapped addresses as IPv4
    int want;
  } rows[] = {
      // any / none / empty, any address or family, mapped or not
      {{"any"}, "192.0.2.1", false, false, 1},
      {{"any"}, "2001:db8::1", true, true, 1},
      {{"none"}, "192.0.2.1", false, false, -1},
      {{"none"}, "::ffff:10.0.0.1", false, true, -1},
      {{"!none"}, "10.0.0.1", false, false, 1},
      {{}, "192.0.2.1", false, false, 0},
      {{"any", "!10.0.0.0/8"}, "10.0.0.1", false, false, 1},
      {{"none", "10.0.0.0/8"}, "10.0.0.1", false, false, -1},
      {{"10.0.0.0/8", "none"}, "10.0.0.1", false, false, 1},
      {{"10.0.0.0/8", "none"}, "11.0.0.1", false, false, -2},
      // one prefix: inside, outside, other family, host bits, edges
      {{"192.0.2.0/24"}, "192.0.2.255", false, false, 1},
      {{"192.0.2.0/24"}, "192.0.3.0", false, false, 0},
      {{"192.0.2.0/24"}, "::ffff:192.0.2.1", false, false, 0},
      {{"192.0.2.0/24"}, "::ffff:192.0.2.1", false, true, 1},
      {{"192.0.2.99/24"}, "192.0.2.1", false, false, 1},
      {{"192.0.2.1/32"}, "192.0.2.1", false, false, 1},
      {{"192.0.2.1/32"}, "192.0.2.0", false, false, 0},
      {{"128.0.0.0/1"}, "127.255.255.255", false, false, 0},
      {{"0.0.0.0/0"}, "203.0.113.1", false, false, 1},
      {{"0.0.0.0/0"}, "2001:db8::1", false, false, 0},
      {{"::/0"}, "2001:db8::1", false, false, 1},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", false, false, 1},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false, false, 0},
      {{"2001:db8::1/128"}, "2001:db8::1", false, false, 1},
      {{"2001:db8::1/128"}, "2001:db8::2", false, false, 0},
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::8000:0:0:1", false, false, 1},
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::7fff:0:0:1", false, false, 0},
      {{"::ffff:0:0/96"}, "::ffff:192.0.2.1", false, false, 1},
      {{"::ffff:0:0/96"}, "::ffff:192.0.2.1", false, true, 0},  // matched as IPv4
      // short lists: first match wins, negation, duplicates
      {{"!10.1.0.0/16", "10.0.0.0/8", "10.1.2.3/32"}, "10.1.2.3", false, false, -1},
      {{"!10.1.0.0/16", "10.0.0.0/8", "10.1.2.3/32"}, "10.2.0.1", false, false, 2},
      {{"10.0.0.0/8", "!10.0.0.0/8"}, "10.0.0.1", false, false, 1},
      {{"!10.0.0.0/8", "10.0.0.0/8"}, "10.0.0.1", false, false, -1},
      {{"10.0.0.0/8", "2001:db8::/32", "!any"}, "2001:db8::5", false, false, 2},
      {{"10.0.0.0/8", "2001:db8::/32", "!any"}, "192.0.2.1", false, false, -3},
      // keys before and after prefixes
      {{"key:k1.example.", "10.0.0.0/8"}, "10.0.0.1", true, false, 1},
      {{"key:k1.example.", "10.0.0.0/8"}, "10.0.0.1", false, false, 2},
      {{"!key:k1.example.", "any"}, "10.0.0.1", true, false, -1},
      {{"10.0.0.0/8", "key:K1.Example."}, "192.0.2.1", true, false, 2},
      // nested lists, no double negation
      {{"{inner}"}, "10.2.0.1", false, false, 1},
      {{"{inner}"}, "10.1.0.1", false, false, 0},
      {{"!{inner}", "any"}, "10.2.0.1", false, false, -1},
      {{"!{inner}", "any"}, "10.1.0.1", false, false, 2},
      {{"192.0.2.0/24", "{inner}"}, "10.3.0.1", false, false, 2},
      // localhost / localnets from the environment, and mapped clients
      {{"localhost", "!localnets", "any"}, "192.0.2.7", false, false, 1},
      {{"localhost", "!localnets", "any"}, "192.0.2.8", false, false, -2},
      {{"localhost", "!localnets", "any"}, "::1", false, false, 1},
      {{"localhost", "!localnets", "any"}, "::ffff:192.0.2.8", false, false, 3},
      {{"localhost", "!localnets", "any"}, "::ffff:192.0.2.8", false, true, -2},
      {{"!localhost", "127.0.0.0/8"}, "127.0.0.2", false, false, 2},
  };
  for (const auto &r : rows) {
    std::string what;
    for (const auto &w : r.acl) what += w + "; ";
    SCOPED_TRACE(what + "from " + r.addr);
    dns_acl_t *acl = build(r.acl);
    // Set for each row, because env_ is shared and the value from the row before would otherwise
    // carry over.
    env_.match_mapped = r.mapped;
    EXPECT_EQ(both(acl, r.addr, r.signed_ ? key : nullptr, &env_), r.want);
  }
}

TEST_F(AclShapeTest, FixedAnswerOnlyForListsStartingWithAnyOrNone) {
  // The match column is compared only where fixed is true; the zeros in the other rows are
  // fillers.
  struct Row {
    std::vector<std::string> acl;
    bool fixed;
    int match;
  } rows[] = {
      {{"any"}, true, 1},
      {{"none"}, true, -1},
      {{"!none"}, true, 1},
      {{}, true, 0},
      {{"any", "10.0.0.0/8"}, true, 1},
      {{"none", "{inner}"}, true, -1},
      {{"10.0.0.0/8"}, false, 0},
      {{"0.0.0.0/0", "::/0"}, false, 0},
      {{"{inner}", "any"}, false, 0},
      {{"localhost"}, false, 0},
      {{"key:k1.example.", "any"}, false, 0},
  };
  for (const auto &r : rows) {
    dns_acl_t *acl = build(r.acl);
    // No row expects 777, so a fixed answer that is announced but not stored is noticed.
    int m = 777;
    EXPECT_EQ(dns_acl_fixedmatch(acl, &m), r.fixed) << r.acl.size();
    if (r.fixed) {
      EXPECT_EQ(m, r.match);
    }
  }
  // The lists the environment keeps (addresses straight in the table) are
  // never fixed, however they started.
  int m = 0;
  EXPECT_FALSE(dns_acl_fixedmatch(env_.localhost, &m));
  // Merged into an empty list, "any" still comes first; negated, it is "none".
  dns_acl_t *any = build({"any"});
  dns_acl_t *m1 = make();
  ASSERT_EQ(dns_acl_merge(m1, any, true), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_acl_fixedmatch(m1, &m));
  EXPECT_EQ(m, 1);
  dns_acl_t *m2 = make();
  ASSERT_EQ(dns_acl_merge(m2, any, false), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_acl_fixedmatch(m2, &m));
  EXPECT_EQ(m, -1);
  dns_acl_t *m3 = build({"10.0.0.0/8"});
  ASSERT_EQ(dns_acl_merge(m3, any, true), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_acl_fixedmatch(m3, &m));
  EXPECT_EQ(both(m3, "192.0.2.1", nullptr, &env_), 2);
}

TEST_F(AclShapeTest, TableChangedByOtherHandsVoidsTheFixedAnswer) {
  // An entry placed at the first position behind the builders' back takes
  // the first element's sense in the plain walk; the shortcut must follow.
  dns_acl_t *acl = build({"any"});
  kel_netaddr_t na = addr("192.0.2.1");
  ASSERT_EQ(dns_iptable_addprefix2(acl->iptable, &na, 32, false, 1), KEL_R_SUCCESS);
  int m = 0;
  EXPECT_FALSE(dns_acl_fixedmatch(acl, &m));
  EXPECT_EQ(both(acl, "192.0.2.1", nullptr, &env_), -1);
  EXPECT_EQ(both(acl, "192.0.2.2", nullptr, &env_), 1);
  // A later builder does not make it trusted again.
  prefix(acl, "10.0.0.0", 8);
  EXPECT_FALSE(dns_acl_fixedmatch(acl, &m));
  EXPECT_EQ(both(acl, "192.0.2.1", nullptr, &env_), -1);
  // Nor does merging such a list into an empty one.
  dns_acl_t *merged = make();
  ASSERT_EQ(dns_acl_merge(merged, acl, true), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_acl_fixedmatch(merged, &m));
  EXPECT_EQ(both(merged, "192.0.2.1", nullptr, &env_), -1);
  // An empty list given a prefix straight in its table matches by it.
  dns_acl_t *empty = make();
  ASSERT_EQ(dns_iptable_addprefix(empty->iptable, &na, 24, true), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_acl_fixedmatch(empty, &m));
  EXPECT_EQ(both(empty, "192.0.2.9", nullptr, &env_), 1);
}

// Random lists of every kind of element (and prefixes put straight in the
// table, and merges), matched against addresses near their prefixes: the
// shortcuts and the plain walk agree on every number and element.
TEST_F(AclShapeTest, RandomListsMatchAlikeWithAndWithoutShortcuts) {
  // A fixed seed repeats the same rounds on each run, so the round and query numbers in a failure
  // message can be found again. Adding or removing a pick() call shifts everything drawn after it.
  std::mt19937 rng(20261227);
  // Draws from 0 to n - 1. n must not be 0, which is why the draws from "made" are preceded by a
  // check that it is not empty.
  auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
  // A few networks so that prefixes nest, overlap and repeat.
  const char *bases4[] = {"10.0.0.0", "10.1.0.0", "10.1.2.0", "192.0.2.0", "0.0.0.0",
                          "127.0.0.1"};
  const char *bases6[] = {"2001:db8::", "2001:db8:1::", "::1", "::ffff:10.1.0.0", "::"};
  // Makes prefixes and client addresses alike, so that queries often land in or just beside a
  // listed network. About two thirds are IPv4, and lengths run from 0 up to the full width of the
  // family.
  auto random_prefix = [&](kel_netaddr_t *na, unsigned int *len) {
    if (pick(3) != 0) {
      *na = addr(bases4[pick(6)]);
      na->type.in.s_addr ^= htonl(pick(4) << pick(24));
      *len = pick(33);
    } else {
      *na = addr(bases6[pick(5)]);
      na->type.in6.s6_addr[pick(16)] ^= static_cast<unsigned char>(1u << pick(8));
      *len = pick(129);
    }
  };
  dns_fixedname_t fk2;
  dns_name_t *key2 = dns_fixedname_initname(&fk2);
  ASSERT_EQ(dns_name_fromstring(key2, "k2.example.", 0, nullptr), KEL_R_SUCCESS);
  // Finished lists that later rounds may nest or merge; acls_ still owns them. A list joins only
  // after it has been filled, so it can never contain itself and nesting cannot form a cycle.
  std::vector<dns_acl_t *> made;
  for (int round = 0; round < 300; round++) {
    dns_acl_t *acl = make();
    // One round in four draws 20 to 39 elements and the others 0 to 7, so tables both below and
    // above the small array's 16 entries turn up. It counts draws, not elements: some cases add
    // nothing, and a merge may add many.
    unsigned int n = pick(4) == 0 ? 20 + pick(20) : pick(8);
    for (unsigned int i = 0; i < n; i++) {
      bool neg = pick(3) == 0;
      kel_netaddr_t na;
      unsigned int len;
      // Six of the twelve outcomes take the default branch, so about half of the draws are
      // ordinary prefixes.
      switch (pick(12)) {
      case 0:
        ASSERT_EQ(dns_acl_addspecial(acl, dns_aclelementtype_any, neg), KEL_R_SUCCESS);
        break;
      case 1:
        ASSERT_EQ(dns_acl_addspecial(acl, pick(2) ? dns_aclelementtype_localhost
                                                  : dns_aclelementtype_localnets,
                                     neg),
                  KEL_R_SUCCESS);
        break;
      case 2:
        ASSERT_EQ(dns_acl_addkeyname(acl, pick(2) ? dns_fixedname_name(&key_) : key2, neg),
                  KEL_R_SUCCESS);
        break;
      case 3:
        if (!made.empty()) {
          ASSERT_EQ(dns_acl_addnested(acl, made[pick(unsigned(made.size()))], neg),
                    KEL_R_SUCCESS);
        }
        break;
      case 4:
        if (!made.empty() && pick(3) == 0) {
          dns_acl_t *src = made[pick(unsigned(made.size()))];
          if (src != acl) {
            ASSERT_EQ(dns_acl_merge(acl, src, !neg), KEL_R_SUCCESS);
          }
        }
        break;
      case 5:
        if (pick(4) == 0) {  // as the interface scan fills its lists
          random_prefix(&na, &len);
          ASSERT_EQ(dns_iptable_addprefix(acl->iptable, &na, static_cast<std::uint16_t>(len),
                                          !neg),
                    KEL_R_SUCCESS);
        }
        break;
      default:
        random_prefix(&na, &len);
        ASSERT_EQ(dns_acl_addprefix(acl, &na, len, neg), KEL_R_SUCCESS);
        break;
      }
    }
    made.push_back(acl);
    for (int q = 0; q < 60; q++) {
      kel_netaddr_t na;
      unsigned int len;
      // Only the address is used for a query; the length is drawn and ignored.
      random_prefix(&na, &len);
      if (pick(8) == 0) {  // the same IPv4 address as a mapped one
        // Builds ::ffff:a.b.c.d by hand: ten zero bytes, two of 0xff, then the four IPv4 bytes,
        // which are already in network order and can be copied as they stand.
        struct in6_addr m6 = {};
        m6.s6_addr[10] = m6.s6_addr[11] = 0xff;
        na = addr(bases4[pick(6)]);
        std::memcpy(&m6.s6_addr[12], &na.type.in, 4);
        kel_netaddr_fromin6(&na, &m6);
      }
      // Switched at random for each query, so the same list is asked with mapped addresses taken
      // both as IPv4 and as IPv6. One query in five runs without any environment.
      env_.match_mapped = pick(2) != 0;
      const dns_name_t *signer =
          pick(3) == 0 ? (pick(2) ? dns_fixedname_name(&key_) : key2) : nullptr;
      const dns_aclenv_t *env = pick(5) == 0 ? nullptr : &env_;
      // Far apart and outside any real position, so a call that fails without storing a result
      // shows up below, although the return codes are not checked.
      int fast = 1 << 30, slow = -(1 << 30);
      const dns_aclelement_t *fastelt = nullptr, *slowelt = nullptr;
      dns_acl_match(&na, signer, acl, env, &fast, &fastelt);
      dns_acl_matchslow(&na, signer, acl, env, &slow, &slowelt);
      ASSERT_EQ(fast, slow) << "round " << round << " query " << q;
      ASSERT_EQ(fastelt, slowelt) << "round " << round << " query " << q;
      unsigned int p1 = 0, p2 = 0;
      bool s1 = false, s2 = false;
      // The table is also compared on its own, search against tree walk, because a disagreement
      // there could be hidden when an earlier element decides the whole list.
      bool f1 = dns_iptable_search(acl->iptable, &na, &p1, &s1);
      bool f2 = dns_iptable_searchtree(acl->iptable, &na, &p2, &s2);
      ASSERT_EQ(f1, f2) << "round " << round << " query " << q;
      // Position and sense are compared only on a hit; whether there was a hit at all has been
      // compared just above.
      if (f1) {
        ASSERT_EQ(p1, p2);
        ASSERT_EQ(s1, s2);
      }
    }
  }
}

TEST(IptableTest, SmallAndLargeTablesSearchAlike) {
  // Entries in the order and at the positions given, through the 16 that
  // the array holds and beyond; equal positions go to the shorter prefix.
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_iptable_t *tab = nullptr;
  ASSERT_EQ(dns_iptable_create(mctx, &tab), KEL_R_SUCCESS);
  kel_netaddr_t a = addr("198.51.100.0");
  ASSERT_EQ(dns_iptable_addprefix2(tab, &a, 24, true, 5), KEL_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix2(tab, &a, 16, false, 5), KEL_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix2(tab, &a, 28, true, 9), KEL_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix2(tab, &a, 28, false, 3), KEL_R_SUCCESS);  // lower: replaces
  struct {
    const char *addr;
    bool found;
    unsigned int position;
    bool pos;
  } cases[] = {{"198.51.100.1", true, 3, false}, {"198.51.100.200", true, 5, false},
               {"198.51.7.1", true, 5, false}, {"198.52.0.1", false, 0, false},
               {"2001:db8::1", false, 0, false}};
  auto check = [&](const char *stage) {
    for (const auto &c : cases) {
      kel_netaddr_t na = addr(c.addr);
      unsigned int p1 = 0, p2 = 0;
      // Each hit expected in the table above has the sense false, so starting from true proves
      // that both searches write it.
      bool s1 = true, s2 = true;
      bool f1 = dns_iptable_search(tab, &na, &p1, &s1);
      EXPECT_EQ(f1, dns_iptable_searchtree(tab, &na, &p2, &s2)) << stage << " " << c.addr;
      EXPECT_EQ(f1, c.found) << stage << " " << c.addr;
      if (!c.found) continue;
      EXPECT_EQ(p1, c.position) << stage << " " << c.addr;
      EXPECT_EQ(s1, c.pos) << stage << " " << c.addr;
      EXPECT_EQ(p1, p2);
      EXPECT_EQ(s1, s2);
    }
  };
  check("small");
  // Four calls but three prefixes: the second /28 took the place of the first instead of adding an
  // entry.
  EXPECT_EQ(dns_iptable_count(tab), 3u);
  for (unsigned int i = 0; i < 40; i++) {  // later positions change nothing above
    kel_netaddr_t b = addr("203.0.113.0");
    b.type.in.s_addr = htonl(ntohl(b.type.in.s_addr) + (i << 8));
    ASSERT_EQ(dns_iptable_addprefix(tab, &b, 24, i % 2 == 0), KEL_R_SUCCESS);
    // At i == 12 thirteen networks have been added to the three entries above, which makes exactly
    // 16, the last size the array can hold.
    if (i == 12) check("16 entries");
  }
  check("large");
  EXPECT_EQ(dns_iptable_count(tab), 43u);
  dns_iptable_t *copy = nullptr;
  ASSERT_EQ(dns_iptable_create(mctx, &copy), KEL_R_SUCCESS);
  // Merging into an empty table with true must keep positions and senses, since the same expected
  // values are checked against the copy.
  ASSERT_EQ(dns_iptable_merge(copy, tab, true), KEL_R_SUCCESS);
  EXPECT_EQ(dns_iptable_count(copy), 43u);
  // The check lambda captured tab by reference, so swapping the pointers makes it search the
  // merged table. Both tables are still detached once each below.
  std::swap(copy, tab);
  check("merged");
  dns_iptable_detach(&copy);
  dns_iptable_detach(&tab);
  kel_mem_destroy(&mctx);
}

}  // namespace
