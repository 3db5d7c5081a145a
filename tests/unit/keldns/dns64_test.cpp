// DNS64 entries: the address layouts of each prefix length, and which
// AAAA answers an entry accepts for which client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/acl.h>
#include <dns/dns64.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

kel_netaddr_t v6(const char *text) {
  kel_netaddr_t na;
  struct in6_addr in6;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The text is printed to identify the bad literal.
  EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
  kel_netaddr_fromin6(&na, &in6);
  return na;
}

kel_netaddr_t v4(const char *text) {
  kel_netaddr_t na;
  struct in_addr in;
  EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
  kel_netaddr_fromin(&na, &in);
  return na;
}

// Expected strings must match inet_ntop()'s spelling: the longest run of zero groups becomes "::",
// while a lone zero group stays, as in "2001:db8:122:344:c0:2:2100:0".
std::string text6(const unsigned char *aaaa) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, aaaa, buf, sizeof(buf));
}

// Entries and ACLs pile up during a test and are released together in TearDown(), so the tests
// free nothing themselves.
class Dns64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  }
  void TearDown() override {
    while (list != nullptr) {
      // The successor is fetched first, since the entry holding the link is gone after the
      // destroy.
      dns_dns64_t *next = dns_dns64_next(list);
      dns_dns64_destroy(&list);
      list = next;
    }
    // The ACLs are released after the entries that were given them and before the memory context
    // they came from.
    for (dns_acl_t *&a : acls) dns_acl_detach(&a);
    kel_mem_detach(&mctx);
  }
  dns_dns64_t *add(const char *prefix, unsigned int len, unsigned int flags = 0,
                   dns_acl_t *clients = nullptr, dns_acl_t *exclude = nullptr,
                   const char *suffix = nullptr) {
    kel_netaddr_t p = v6(prefix);
    kel_netaddr_t s;
    // `s` is set only when a suffix is given; otherwise the create call gets a null pointer and
    // `s` is never read.
    if (suffix != nullptr) s = v6(suffix);
    dns_dns64_t *d = nullptr;
    EXPECT_EQ(dns_dns64_create(mctx, &p, len, suffix != nullptr ? &s : nullptr, clients,
                               nullptr, exclude, flags, &d),
              KEL_R_SUCCESS);
    // The entry joins all those added earlier in the same test. That matters to
    // dns_dns64_aaaaok(), which is handed the list, but not to dns_dns64_aaaafroma(), which is
    // handed one entry.
    dns_dns64_append(&list, d);
    return d;
  }
  dns_acl_t *acl(const kel_netaddr_t &addr, unsigned int bits) {
    dns_acl_t *a = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &a), KEL_R_SUCCESS);
    EXPECT_EQ(dns_acl_addprefix(a, &addr, bits, false), KEL_R_SUCCESS);
    // `acls` keeps this reference for TearDown() to detach, so callers must not detach the
    // returned ACL.
    acls.push_back(a);
    return a;
  }
  // An AAAA rdataset of the addresses.
  dns_rdataset_t *aaaa(const std::vector<const char *> &addrs) {
    // Both vectors get their full size before the loop, because it passes out pointers to their
    // elements. Growing them with push_back could move the elements and leave those pointers
    // dangling.
    wires.assign(addrs.size(), {});
    rdatas.assign(addrs.size(), {});
    dns_rdatalist_init(&rdl);
    rdl.rdclass = dns_rdataclass_in;
    rdl.type = dns_rdatatype_aaaa;
    rdl.ttl = 300;
    for (std::size_t i = 0; i < addrs.size(); i++) {
      EXPECT_EQ(inet_pton(AF_INET6, addrs[i], wires[i].data()), 1);
      dns_rdata_init(&rdatas[i]);
      kel_region_t r{wires[i].data(), 16};
      dns_rdata_fromregion(&rdatas[i], dns_rdataclass_in, dns_rdatatype_aaaa, &r);
      dns_rdatalist_append(&rdl, &rdatas[i]);
    }
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&rdl, &rds), KEL_R_SUCCESS);
    // The result is the fixture's single `rds`, rebuilt on each call together with its storage.
    // Finish with one rdataset before asking for the next.
    return &rds;
  }

  kel_mem_t *mctx = nullptr;
  dns_dns64_t *list = nullptr;
  std::vector<dns_acl_t *> acls;
  // Address octets behind the latest aaaa() result; they have to stay in place while `rds` is in
  // use.
  std::vector<std::array<unsigned char, 16>> wires;
  std::vector<dns_rdata_t> rdatas;
  dns_rdatalist_t rdl;
  dns_rdataset_t rds;
};

// The layouts of RFC 6052 (section 2.4 examples): the octet of bits 64-71
// stays zero.
TEST_F(Dns64Test, EachPrefixLengthEmbedsTheAddressItsOwnWay) {
  struct {
    const char *prefix;
    unsigned int len;
    const char *want;
  } cases[] = {
      {"2001:db8::", 32, "2001:db8:c000:221::"},
      {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
      {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
      {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
      {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
      {"2001:db8:122:344::", 96, "2001:db8:122:344::c000:221"},
      {"64:ff9b::", 96, "64:ff9b::c000:221"},
      // Bits of the prefix beyond its length are not used.
      {"64:ff9b::ffff:ffff", 96, "64:ff9b::c000:221"},
  };
  // In hex this is c0 00 02 21. With a /40 prefix, three octets fit before bit 64, then comes the
  // zero octet, then 21, which gives the groups 01c0:0002:0021. With /96 the address lies wholly
  // after the zero octet and stays in one piece as c000:221.
  const unsigned char a[4] = {192, 0, 2, 33};
  kel_netaddr_t client = v4("198.51.100.1");
  for (const auto &c : cases) {
    dns_dns64_t *d = add(c.prefix, c.len);
    unsigned char out[16];
    ASSERT_EQ(dns_dns64_aaaafroma(d, &client, nullptr, nullptr, 0, a, out), KEL_R_SUCCESS);
    EXPECT_EQ(text6(out), c.want) << c.prefix << "/" << c.len;
  }
  // A suffix fills what follows the address (the u-octet stays zero).
  dns_dns64_t *d = add("2001:db8::", 32, 0, nullptr, nullptr, "::ff:ffff:ffff:ffff");
  // Prefix and address fill octets 0-7 and octet 8 is zero. Octets 9-15 are the suffix's seven
  // 0xff, so the fifth group is 00ff, printed as "ff".
  unsigned char out[16];
  ASSERT_EQ(dns_dns64_aaaafroma(d, &client, nullptr, nullptr, 0, a, out), KEL_R_SUCCESS);
  EXPECT_EQ(text6(out), "2001:db8:c000:221:ff:ffff:ffff:ffff");
}

TEST_F(Dns64Test, EntriesApplyByClientRecursionAndSignatures) {
  kel_netaddr_t inside = v4("192.0.2.7");
  kel_netaddr_t outside = v4("198.51.100.7");
  // The four entries share one prefix and differ only in flags or client ACL, so a different
  // outcome can come only from those.
  dns_dns64_t *plain = add("64:ff9b::", 96);
  dns_dns64_t *recursive = add("64:ff9b::", 96, DNS_DNS64_RECURSIVE_ONLY);
  dns_dns64_t *broken = add("64:ff9b::", 96, DNS_DNS64_BREAK_DNSSEC);
  dns_dns64_t *limited = add("64:ff9b::", 96, 0, acl(v4("192.0.2.0"), 24));
  const unsigned char a[4] = {10, 0, 0, 1};
  struct {
    const char *what;
    dns_dns64_t *entry;
    const kel_netaddr_t *client;
    // These flags describe the query and its answer, while the flags given to add() belong to the
    // entry. RECURSIVE_ONLY on the entry is met by RECURSIVE here, and BREAK_DNSSEC lets the entry
    // apply despite DNSSEC.
    unsigned int flags;
    bool applies;
  } cases[] = {
      {"plain", plain, &outside, 0, true},
      {"plain, signed answer", plain, &outside, DNS_DNS64_DNSSEC, false},
      {"recursive-only, no recursion", recursive, &outside, 0, false},
      {"recursive-only, recursion", recursive, &outside, DNS_DNS64_RECURSIVE, true},
      {"break-dnssec, signed", broken, &outside, DNS_DNS64_DNSSEC, true},
      {"clients, inside", limited, &inside, 0, true},
      {"clients, outside", limited, &outside, 0, false},
  };
  for (const auto &c : cases) {
    unsigned char out[16];
    // Only success or failure counts: any failure code reads as "does not apply", and the address
    // in `out` is not checked.
    EXPECT_EQ(dns_dns64_aaaafroma(c.entry, c.client, nullptr, nullptr, c.flags, a, out) ==
                  KEL_R_SUCCESS,
              c.applies)
        << c.what;
  }
}

TEST_F(Dns64Test, AaaaAnswersAreJudgedRecordByRecord) {
  kel_netaddr_t client = v4("198.51.100.7");
  // Without an exclude list the IPv4-mapped addresses are excluded.
  add("64:ff9b::", 96, DNS_DNS64_RECURSIVE_ONLY);
  // One verdict per record, in the order the addresses are given to aaaa().
  bool verdicts[3];
  dns_rdataset_t *rds = aaaa({"::ffff:192.0.2.1", "2001:db8::1", "::ffff:192.0.2.2"});
  // The only entry does not apply without recursion: every record is fine.
  EXPECT_TRUE(dns_dns64_aaaaok(list, &client, nullptr, nullptr, 0, rds, verdicts, 3));
  EXPECT_TRUE(verdicts[0] && verdicts[1] && verdicts[2]);
  EXPECT_TRUE(
      dns_dns64_aaaaok(list, &client, nullptr, nullptr, DNS_DNS64_RECURSIVE, rds, verdicts, 3));
  // The call above returned true although two of the three records are refused: one acceptable
  // record is enough.
  EXPECT_FALSE(verdicts[0]);
  EXPECT_TRUE(verdicts[1]);
  EXPECT_FALSE(verdicts[2]);
  // With a mapped address as the sole record, nothing acceptable is left and the result is false.
  // The call also shows that the verdict array may be omitted by passing null and 0.
  rds = aaaa({"::ffff:192.0.2.1"});
  EXPECT_FALSE(
      dns_dns64_aaaaok(list, &client, nullptr, nullptr, DNS_DNS64_RECURSIVE, rds, nullptr, 0));

  // An exclude list of its own replaces the mapped range.
  add("2001:db8:64::", 96, 0, nullptr, acl(v6("2001:db8::"), 32));
  // The queries below pass no recursion flag, so the first entry stays out and the new one alone
  // decides. 2001:db8::1 falls in its excluded 2001:db8::/32 and 2001:db9::1 lies just outside.
  // The mapped address, refused earlier, now passes.
  rds = aaaa({"2001:db8::1", "::ffff:192.0.2.1", "2001:db9::1"});
  bool v[3];
  EXPECT_TRUE(dns_dns64_aaaaok(list, &client, nullptr, nullptr, 0, rds, v, 3));
  EXPECT_FALSE(v[0]);
  EXPECT_TRUE(v[1]);
  EXPECT_TRUE(v[2]);
}

}  // namespace
