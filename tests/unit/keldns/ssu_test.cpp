// Update policy tables: each match type against signers, names, types
// and addresses; the first matching rule decides, no match denies; an
// unsigned request matches only the address rules, which need TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/ssu.h>

#include "../support/netaddr_helpers.h"

namespace {

// Keeps the storage and a pointer to the name inside it. A copied Name would still point into the
// original's storage, so it is used where it was built and not copied.
struct Name {
  dns_fixedname_t f;
  dns_name_t *n;
  explicit Name(const char *text) {
    n = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS) << text;
  }
};

using unit_support::addr;

struct Rule {
  bool grant;
  // May be a wildcard: "*.keys." covers the signer host.keys. The address rules in the table use
  // "." here, as they are tried without a signer.
  const char *identity;
  unsigned int match;
  // The self and address rules in the table pass "." here, because the name they allow comes from
  // the signer or from the client's address.
  const char *name;
  // An empty list leaves out SOA, NS and NSEC3PARAM, which must be granted expressly; ANY in the
  // list takes in SOA and NS as well.
  std::vector<dns_rdatatype_t> types;
};

struct Case {
  // Also becomes the test's name, so it must stay unique once everything but letters and digits
  // has been turned into underscores.
  const char *what;
  std::vector<Rule> rules;
  const char *signer;  // nullptr: unsigned
  const char *name;
  const char *address;  // nullptr: over UDP
  dns_rdatatype_t type;
  bool allowed;
};

constexpr dns_rdatatype_t A = dns_rdatatype_a, TXT = dns_rdatatype_txt,
                          SOA = dns_rdatatype_soa, NS = dns_rdatatype_ns,
                          ANY = dns_rdatatype_any, PTR = dns_rdatatype_ptr,
                          NSEC3PARAM = dns_rdatatype_nsec3param;

const Rule name_rule{true, "k.", dns_ssumatchtype_name, "www.z.", {}};
const Rule subdomain_rule{true, "k.", dns_ssumatchtype_subdomain, "z.", {}};

const std::vector<Case> cases = {
    {"name: the name itself", {name_rule}, "k.", "www.z.", nullptr, A, true},
    {"name: not below it", {name_rule}, "k.", "a.www.z.", nullptr, A, false},
    {"name: another signer", {name_rule}, "j.", "www.z.", nullptr, A, false},
    {"name: unsigned", {name_rule}, nullptr, "www.z.", "192.0.2.1", A, false},
    {"subdomain: the apex", {subdomain_rule}, "k.", "z.", nullptr, TXT, true},
    {"subdomain: below", {subdomain_rule}, "k.", "a.b.z.", nullptr, A, true},
    {"subdomain: outside", {subdomain_rule}, "k.", "y.", nullptr, A, false},
    {"no types: not SOA", {subdomain_rule}, "k.", "z.", nullptr, SOA, false},
    {"no types: not NS", {subdomain_rule}, "k.", "z.", nullptr, NS, false},
    {"no types: not NSEC3PARAM", {subdomain_rule}, "k.", "z.", nullptr, NSEC3PARAM, false},
    {"type list", {{true, "k.", dns_ssumatchtype_subdomain, "z.", {TXT}}}, "k.", "z.", nullptr,
     A, false},
    {"type list ANY takes SOA", {{true, "k.", dns_ssumatchtype_subdomain, "z.", {ANY}}}, "k.",
     "z.", nullptr, SOA, true},
    {"wildcard: below", {{true, "k.", dns_ssumatchtype_wildcard, "*.z.", {}}}, "k.", "a.z.",
     nullptr, A, true},
    {"wildcard: not the suffix", {{true, "k.", dns_ssumatchtype_wildcard, "*.z.", {}}}, "k.",
     "z.", nullptr, A, false},
    {"identity wildcard", {{true, "*.keys.", dns_ssumatchtype_subdomain, "z.", {}}},
     "host.keys.", "z.", nullptr, A, true},
    {"self", {{true, "*.z.", dns_ssumatchtype_self, ".", {}}}, "h.z.", "h.z.", nullptr, A,
     true},
    {"self: another name", {{true, "*.z.", dns_ssumatchtype_self, ".", {}}}, "h.z.", "g.z.",
     nullptr, A, false},
    {"selfsub: below", {{true, "*.z.", dns_ssumatchtype_selfsub, ".", {}}}, "h.z.", "a.h.z.",
     nullptr, A, true},
    {"selfsub: itself", {{true, "*.z.", dns_ssumatchtype_selfsub, ".", {}}}, "h.z.", "h.z.",
     nullptr, A, true},
    {"selfwild: itself", {{true, "*.z.", dns_ssumatchtype_selfwild, ".", {}}}, "h.z.", "h.z.",
     nullptr, A, false},
    {"selfwild: below", {{true, "*.z.", dns_ssumatchtype_selfwild, ".", {}}}, "h.z.",
     "a.h.z.", nullptr, A, true},
    {"tcp-self over TCP", {{true, ".", dns_ssumatchtype_tcpself, ".", {}}}, nullptr,
     "1.2.0.192.in-addr.arpa.", "192.0.2.1", PTR, true},
    {"tcp-self over UDP", {{true, ".", dns_ssumatchtype_tcpself, ".", {}}}, nullptr,
     "1.2.0.192.in-addr.arpa.", nullptr, PTR, false},
    {"tcp-self: another address", {{true, ".", dns_ssumatchtype_tcpself, ".", {}}}, nullptr,
     "1.2.0.192.in-addr.arpa.", "192.0.2.2", PTR, false},
    {"6to4-self from IPv4", {{true, ".", dns_ssumatchtype_6to4self, ".", {}}}, nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.", "192.0.2.1", NS, false},
    {"6to4-self below the prefix", {{true, ".", dns_ssumatchtype_6to4self, ".", {ANY}}},
     nullptr, "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.", "192.0.2.1", NS, true},
    {"6to4-self from 2002::/16", {{true, ".", dns_ssumatchtype_6to4self, ".", {ANY}}}, nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.", "2002:c000:201::5", NS, true},
    {"6to4-self over UDP", {{true, ".", dns_ssumatchtype_6to4self, ".", {ANY}}}, nullptr,
     "1.0.2.0.0.0.0.c.2.0.0.2.ip6.arpa.", nullptr, NS, false},
    {"first match decides: deny",
     {{false, "k.", dns_ssumatchtype_name, "secret.z.", {}}, subdomain_rule}, "k.",
     "secret.z.", nullptr, A, false},
    {"first match decides: grant after a rule of another name",
     {{false, "k.", dns_ssumatchtype_name, "secret.z.", {}}, subdomain_rule}, "k.", "open.z.",
     nullptr, A, true},
    {"no rules", {}, "k.", "z.", nullptr, A, false},
    {"kerberos rules match nothing", {{true, "k.", dns_ssumatchtype_selfkrb5, ".", {}}}, "k.",
     "k.", nullptr, A, false},
};

class SsuTest : public ::testing::TestWithParam<Case> {};

// Rules are added in the order they are listed, which matters because the first match decides.
TEST_P(SsuTest, CheckRules) {
  const Case &c = GetParam();
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_ssutable_t *table = nullptr;
  ASSERT_EQ(dns_ssutable_create(mctx, &table), KEL_R_SUCCESS);
  for (const Rule &r : c.rules) {
    // Both names are gone at the end of the pass while the table is used afterwards, so the table
    // must hold copies and not these pointers.
    Name identity(r.identity), name(r.name);
    ASSERT_EQ(dns_ssutable_addrule(table, r.grant, identity.n, r.match, name.n,
                                   static_cast<unsigned int>(r.types.size()), r.types.data()),
              KEL_R_SUCCESS);
  }
  EXPECT_EQ(dns_ssutable_rulecount(table), c.rules.size());
  Name name(c.name);
  // Declared outside the if because ap may point to it until the check is done. A null ap stands
  // for a request over UDP.
  kel_netaddr_t na;
  const kel_netaddr_t *ap = nullptr;
  if (c.address != nullptr) {
    na = addr(c.address);
    ap = &na;
  }
  if (c.signer != nullptr) {
    Name signer(c.signer);
    EXPECT_EQ(dns_ssutable_checkrules(table, signer.n, name.n, ap, c.type, nullptr), c.allowed);
  } else {
    EXPECT_EQ(dns_ssutable_checkrules(table, nullptr, name.n, ap, c.type, nullptr), c.allowed);
  }
  // A second holder keeps the table past the first one's detach.
  dns_ssutable_t *other = nullptr;
  dns_ssutable_attach(table, &other);
  dns_ssutable_detach(&table);
  EXPECT_EQ(dns_ssutable_rulecount(other), c.rules.size());
  dns_ssutable_detach(&other);
  kel_mem_destroy(&mctx);
}

INSTANTIATE_TEST_SUITE_P(Rules, SsuTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // Test names may hold only letters, digits and underscores, so "no
                           // types: not SOA" becomes "no_types__not_SOA".
                           std::string s;
                           for (const char *p = info.param.what; *p; p++)
                             s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

// A refused rule must not be half added: after KEL_R_RANGE the table still counts 0 rules.
TEST(SsuTableTest, MatchTypeOutOfRangeIsRefused) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_ssutable_t *table = nullptr;
  ASSERT_EQ(dns_ssutable_create(mctx, &table), KEL_R_SUCCESS);
  Name n("z.");
  EXPECT_EQ(dns_ssutable_addrule(table, true, n.n, 13, n.n, 0, nullptr), KEL_R_RANGE);
  EXPECT_EQ(dns_ssutable_rulecount(table), 0u);
  dns_ssutable_detach(&table);
  kel_mem_destroy(&mctx);
}

}  // namespace
