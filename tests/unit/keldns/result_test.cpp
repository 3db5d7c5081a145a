/*
 * Checks the numbers, the texts and the response-code mapping of the DNS result codes. The tests
 * share no state. The one on texts registers the DNS messages first, because it also looks them up
 * through the general kel_result_totext(). The mapping is tested from result to response code with
 * a table, and there and back over a range of codes.
 */
#include <dns/result.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The numbers are written out so that a checked code that moves in the list fails here. 0x10063
// and 65635 are the same value, 65536 + 99.
TEST(DnsResult, FixedNumbers) {
  EXPECT_EQ(DNS_R_SYNTAX, 0x10010u);
  EXPECT_EQ(DNS_R_SIGEXPIRED, 0x10029u);
  EXPECT_EQ(DNS_R_NCACHENXDOMAIN, 0x10033u);
  EXPECT_EQ(DNS_R_NCACHENXRRSET, 0x10034u);
  EXPECT_EQ(DNS_R_BADJOURNAL, 0x10038u);
  EXPECT_EQ(DNS_R_ALIAS, 0x10039u);
  EXPECT_EQ(DNS_R_FROMWILDCARD, 0x1005fu);
  EXPECT_EQ(DNS_R_UNKNOWNCOMMAND, 0x10063u);
  EXPECT_EQ(DNS_R_UNKNOWNCOMMAND, 65635u);
  EXPECT_EQ(DNS_R_NOERROR, 0x30000u);
  EXPECT_EQ(DNS_R_FORMERR, 0x30001u);
  EXPECT_EQ(DNS_R_SERVFAIL, 0x30002u);
  EXPECT_EQ(DNS_R_NXDOMAIN, 0x30003u);
  EXPECT_EQ(DNS_R_NOTIMP, 0x30004u);
  EXPECT_EQ(DNS_R_REFUSED, 0x30005u);
  EXPECT_EQ(DNS_R_YXDOMAIN, 0x30006u);
  EXPECT_EQ(DNS_R_YXRRSET, 0x30007u);
  EXPECT_EQ(DNS_R_NXRRSET, 0x30008u);
  EXPECT_EQ(DNS_R_NOTAUTH, 0x30009u);
  EXPECT_EQ(DNS_R_NOTZONE, 0x3000au);
  EXPECT_EQ(DNS_R_BADVERS, 0x30010u);
}

TEST(DnsResult, EveryCodeHasItsOwnText) {
  dns_result_register();
  dns_result_register();  // again: harmless
  // The text given for a number without a message; a code missing from the table would come back
  // with it.
  std::string unknown = kel_result_totext(0x1ffffu);
  std::set<std::string> seen;
  // Walks the numbers without a gap from the class base up to, but not including, DNS_R_NRESULTS,
  // so a hole in the range would fail too.
  for (kel_result_t r = KEL_RESULTCLASS_DNS; r < DNS_R_NRESULTS; r++) {
    std::string t = dns_result_totext(r);
    EXPECT_NE(t, unknown) << std::hex << r;
    EXPECT_FALSE(t.empty());
    EXPECT_TRUE(seen.insert(t).second) << "duplicate text " << t;
  }
  EXPECT_STREQ(kel_result_totext(DNS_R_NXDOMAIN), "NXDOMAIN");
  EXPECT_STREQ(kel_result_totext(DNS_R_BADVERS), "BADVERS");
  EXPECT_STREQ(kel_result_totext(DNS_R_SYNTAX), "syntax error");
  EXPECT_STREQ(kel_result_totext(DNS_R_UNKNOWNCOMMAND), "unknown command");
  EXPECT_STREQ(kel_result_totext(DNS_R_BADJOURNAL), "journal format not recognized");
}

// Several results share one response code: parse errors become formerr, signature failures
// notauth. A result with no counterpart ends as servfail, even DNS_R_NCACHENXDOMAIN.
TEST(DnsResult, ToRcode) {
  struct Case {
    kel_result_t result;
    dns_rcode_t rcode;
  } cases[] = {
      {KEL_R_SUCCESS, dns_rcode_noerror},
      {DNS_R_NOERROR, dns_rcode_noerror},
      {DNS_R_FORMERR, dns_rcode_formerr},
      {KEL_R_UNEXPECTEDEND, dns_rcode_formerr},
      {DNS_R_BADLABELTYPE, dns_rcode_formerr},
      {DNS_R_BADPOINTER, dns_rcode_formerr},
      {DNS_R_SYNTAX, dns_rcode_formerr},
      {DNS_R_EXTRADATA, dns_rcode_formerr},
      {DNS_R_SERVFAIL, dns_rcode_servfail},
      {DNS_R_NXDOMAIN, dns_rcode_nxdomain},
      {DNS_R_NOTIMP, dns_rcode_notimp},
      {DNS_R_REFUSED, dns_rcode_refused},
      {DNS_R_YXDOMAIN, dns_rcode_yxdomain},
      {DNS_R_YXRRSET, dns_rcode_yxrrset},
      {DNS_R_NXRRSET, dns_rcode_nxrrset},
      {DNS_R_NOTAUTH, dns_rcode_notauth},
      {DNS_R_NOTZONE, dns_rcode_notzone},
      {DNS_R_BADVERS, dns_rcode_badvers},
      {DNS_R_TSIGVERIFYFAILURE, dns_rcode_notauth},
      {DNS_R_TSIGERRORSET, dns_rcode_notauth},
      {DNS_R_SIGINVALID, dns_rcode_notauth},
      {DNS_R_CLOCKSKEW, dns_rcode_notauth},
      {KEL_R_NOMEMORY, dns_rcode_servfail},
      {KEL_R_FAILURE, dns_rcode_servfail},
      {DNS_R_NCACHENXDOMAIN, dns_rcode_servfail},
      {0x20001u, dns_rcode_servfail},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dns_result_torcode(c.result), c.rcode) << std::hex << c.result;
  // Codes 0 to 16 sit at their own offset from the class base and survive the trip there and back;
  // 17 is past the end and becomes DNS_R_SERVFAIL.
  for (dns_rcode_t r = 0; r <= 16; r++) {
    EXPECT_EQ(dns_result_fromrcode(r), KEL_RESULTCLASS_DNSRCODE + r);
    EXPECT_EQ(dns_result_torcode(dns_result_fromrcode(r)), r);
  }
  EXPECT_EQ(dns_result_fromrcode(17), DNS_R_SERVFAIL);
}

}  // namespace
