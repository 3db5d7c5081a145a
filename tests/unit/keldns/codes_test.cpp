/*
 * Checks the conversions between DNS code numbers and their text: record types, classes, response
 * codes, TSIG errors, opcodes, security algorithms, digests, protocols and certificate types. Two
 * small templates adapt the library's region and buffer interfaces to plain C strings and
 * std::string, and the tests pass the conversion function under test to them. Most tables run text
 * to number and back to text, so they also pin which spelling is printed when several are
 * accepted. Types and classes are also run over all 65536 values, and the type and class
 * formatters are tried at exact buffer sizes. The tests share no state and can run in any order.
 */
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/tsigrcode.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs a fromtext function on a C string and hands back its result code untouched, so callers can
// test failures too. The region carries a pointer and a length, without the terminator, so ""
// becomes a region of length 0. The const_cast is there because the region's pointer is not const.
template <typename T, typename F>
kel_result_t from(const char *text, T *out, F fn) {
  kel_textregion_t r{const_cast<char *>(text), unsigned(std::strlen(text))};
  return fn(out, &r);
}

// Runs a totext function into a 64-byte buffer and returns the bytes it used. The string is built
// from the used length, so no terminator is needed in tmp. A failed conversion comes back as
// "<fail>", which equals no expected text, so the comparison in the caller fails and shows it.
template <typename T, typename F>
std::string to(T value, F fn) {
  char tmp[64];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  kel_result_t result = fn(value, &b);
  if (result != KEL_R_SUCCESS) return "<fail>";
  return std::string(tmp, kel_buffer_usedlength(&b));
}

// Mnemonics match in any case, and TYPEn is accepted for 0 to 65535. Output prefers the mnemonic:
// "TYPE1" parses to 1 and prints as "A", while 65534 has no name and prints as "TYPE65534".
// "TYPE000001" is refused although its value would be 1, and a bare "1" is no type either.
TEST(RdataType, TextBothWays) {
  struct Case {
    const char *in;
    kel_result_t result;
    dns_rdatatype_t type;
    // Null in the failing rows; it is read only after a successful parse.
    const char *out;
  } cases[] = {
      {"A", KEL_R_SUCCESS, dns_rdatatype_a, "A"},
      {"aaaa", KEL_R_SUCCESS, dns_rdatatype_aaaa, "AAAA"},
      {"nsap-ptr", KEL_R_SUCCESS, dns_rdatatype_nsap_ptr, "NSAP-PTR"},
      {"Nsec3Param", KEL_R_SUCCESS, dns_rdatatype_nsec3param, "NSEC3PARAM"},
      {"TYPE65534", KEL_R_SUCCESS, 65534, "TYPE65534"},
      {"type65535", KEL_R_SUCCESS, 65535, "TYPE65535"},
      {"TYPE1", KEL_R_SUCCESS, dns_rdatatype_a, "A"},
      {"TYPE0", KEL_R_SUCCESS, 0, "TYPE0"},
      {"TYPE32769", KEL_R_SUCCESS, dns_rdatatype_dlv, "DLV"},
      {"KEYDATA", KEL_R_SUCCESS, 65533, "KEYDATA"},
      {"ANY", KEL_R_SUCCESS, 255, "ANY"},
      {"CAA", KEL_R_SUCCESS, 257, "CAA"},
      {"TYPE65536", DNS_R_UNKNOWN, 0, nullptr},
      {"TYPE", DNS_R_UNKNOWN, 0, nullptr},
      {"TYPE1x", DNS_R_UNKNOWN, 0, nullptr},
      {"TYPE-1", DNS_R_UNKNOWN, 0, nullptr},
      {"TYPE000001", DNS_R_UNKNOWN, 0, nullptr},
      {"", DNS_R_UNKNOWN, 0, nullptr},
      {"AA", DNS_R_UNKNOWN, 0, nullptr},
      {"1", DNS_R_UNKNOWN, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // A value that no row expects, so a parser that reports success without storing a type is
    // caught, as is one that writes before failing.
    dns_rdatatype_t t = 12345;
    EXPECT_EQ(from(c.in, &t, dns_rdatatype_fromtext), c.result);
    if (c.result == KEL_R_SUCCESS) {
      EXPECT_EQ(t, c.type);
      EXPECT_EQ(to(t, dns_rdatatype_totext), c.out);
    } else {
      EXPECT_EQ(t, 12345);  // not written on failure
    }
  }
}

TEST(RdataType, EveryNumberRoundTrips) {
  // The counter is wider than a type: a 16-bit one would wrap from 0xffff to 0 and the loop would
  // never end. The ASSERTs stop at the first bad number instead of reporting thousands.
  for (unsigned int v = 0; v <= 0xffff; v++) {
    std::string text = to(dns_rdatatype_t(v), dns_rdatatype_totext);
    dns_rdatatype_t back;
    ASSERT_EQ(from(text.c_str(), &back, dns_rdatatype_fromtext), KEL_R_SUCCESS) << text;
    ASSERT_EQ(back, v) << text;
    // Ties isknown to the printed form. rfind with position 0 tests only for a prefix: 65534
    // prints as "TYPE65534", giving 0, so it must be unknown; 1 prints as "A", giving npos, so it
    // must be known.
    ASSERT_EQ(dns_rdatatype_isknown(dns_rdatatype_t(v)), text.rfind("TYPE", 0) != 0) << text;
  }
  // Every named constant has a mnemonic.
  const dns_rdatatype_t named[] = {
      dns_rdatatype_a, dns_rdatatype_ns, dns_rdatatype_md, dns_rdatatype_mf,
      dns_rdatatype_cname, dns_rdatatype_soa, dns_rdatatype_mb, dns_rdatatype_mg,
      dns_rdatatype_mr, dns_rdatatype_null, dns_rdatatype_wks, dns_rdatatype_ptr,
      dns_rdatatype_hinfo, dns_rdatatype_minfo, dns_rdatatype_mx, dns_rdatatype_txt,
      dns_rdatatype_rp, dns_rdatatype_afsdb, dns_rdatatype_x25, dns_rdatatype_isdn,
      dns_rdatatype_rt, dns_rdatatype_nsap, dns_rdatatype_nsap_ptr, dns_rdatatype_sig,
      dns_rdatatype_key, dns_rdatatype_px, dns_rdatatype_gpos, dns_rdatatype_aaaa,
      dns_rdatatype_loc, dns_rdatatype_nxt, dns_rdatatype_srv, dns_rdatatype_naptr,
      dns_rdatatype_kx, dns_rdatatype_cert, dns_rdatatype_a6, dns_rdatatype_dname,
      dns_rdatatype_opt, dns_rdatatype_apl, dns_rdatatype_ds, dns_rdatatype_sshfp,
      dns_rdatatype_ipseckey, dns_rdatatype_rrsig, dns_rdatatype_nsec, dns_rdatatype_dnskey,
      dns_rdatatype_dhcid, dns_rdatatype_nsec3, dns_rdatatype_nsec3param, dns_rdatatype_tlsa,
      dns_rdatatype_hip, dns_rdatatype_spf, dns_rdatatype_tkey, dns_rdatatype_tsig,
      dns_rdatatype_dlv, dns_rdatatype_uri, dns_rdatatype_caa, dns_rdatatype_eui48,
      dns_rdatatype_eui64, dns_rdatatype_ixfr, dns_rdatatype_axfr, dns_rdatatype_mailb,
      dns_rdatatype_maila, dns_rdatatype_any, dns_rdatatype_keydata,
      dns_rdatatype_smimea, dns_rdatatype_cds, dns_rdatatype_cdnskey,
      dns_rdatatype_openpgpkey, dns_rdatatype_csync, dns_rdatatype_zonemd,
      dns_rdatatype_svcb, dns_rdatatype_https,
  };
  // The loop above only asks that isknown and totext agree, so a type dropped from both would
  // still pass there. This list catches that, and a new named constant should be added to it.
  for (dns_rdatatype_t t : named) EXPECT_TRUE(dns_rdatatype_isknown(t)) << t;
}

// The first four predicates are compared with explicit sets over the whole 16-bit range, so a type
// wrongly included fails as surely as one left out. The remaining predicates are sampled at single
// types.
TEST(RdataType, Attributes) {
  for (unsigned int v = 0; v <= 0xffff; v++) {
    auto t = dns_rdatatype_t(v);
    // Exactly these four count; DS, NSEC3PARAM and the older SIG, KEY and NXT must give false.
    bool dnssec = t == dns_rdatatype_rrsig || t == dns_rdatatype_nsec ||
                  t == dns_rdatatype_nsec3 || t == dns_rdatatype_dnskey;
    ASSERT_EQ(dns_rdatatype_isdnssec(t), dnssec) << v;
    ASSERT_EQ(dns_rdatatype_atparent(t), t == dns_rdatatype_ds) << v;
    bool qonly = t == dns_rdatatype_ixfr || t == dns_rdatatype_axfr ||
                 t == dns_rdatatype_mailb || t == dns_rdatatype_maila || t == dns_rdatatype_any;
    ASSERT_EQ(dns_rdatatype_questiononly(t), qonly) << v;
    // Meta types are the question-only ones plus OPT, TSIG and TKEY, so widening qonly widens this
    // set too.
    bool meta = qonly || t == dns_rdatatype_opt || t == dns_rdatatype_tsig ||
                t == dns_rdatatype_tkey;
    ASSERT_EQ(dns_rdatatype_ismeta(t), meta) << v;
  }
  EXPECT_TRUE(dns_rdatatype_notquestion(dns_rdatatype_opt));
  EXPECT_TRUE(dns_rdatatype_notquestion(dns_rdatatype_tsig));
  EXPECT_FALSE(dns_rdatatype_notquestion(dns_rdatatype_a));
  EXPECT_TRUE(dns_rdatatype_issingleton(dns_rdatatype_soa));
  EXPECT_TRUE(dns_rdatatype_issingleton(dns_rdatatype_cname));
  EXPECT_FALSE(dns_rdatatype_issingleton(dns_rdatatype_ns));
  EXPECT_TRUE(dns_rdatatype_isexclusive(dns_rdatatype_cname));
  EXPECT_TRUE(dns_rdatatype_iszonecutauth(dns_rdatatype_ds));
  EXPECT_FALSE(dns_rdatatype_iszonecutauth(dns_rdatatype_a));
}

TEST(RdataType, FormatIsBounded) {
  // Eleven bytes is an exact fit for "NSEC3PARAM", ten characters and the terminator; "TYPE65534"
  // leaves one byte over.
  char buf[11];
  dns_rdatatype_format(65534, buf, sizeof(buf));
  EXPECT_STREQ(buf, "TYPE65534");
  dns_rdatatype_format(dns_rdatatype_nsec3param, buf, sizeof(buf));
  EXPECT_STREQ(buf, "NSEC3PARAM");
  // The formatter cuts the text and still terminates it: three bytes hold "DN" of "DNSKEY" and the
  // final zero.
  char small[3];
  dns_rdatatype_format(dns_rdatatype_dnskey, small, sizeof(small));
  EXPECT_STREQ(small, "DN");
  // Room for the terminator alone. The 'x' makes sure that the zero seen afterwards was written by
  // the call.
  char tiny[1] = {'x'};
  dns_rdatatype_format(1, tiny, 1);
  EXPECT_EQ(tiny[0], '\0');

  // No space in a buffer: the buffer is unchanged.
  char tmp[3];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  // The same six-character name that the formatter cut to fit three bytes is refused here, with
  // nothing partial left behind.
  EXPECT_EQ(dns_rdatatype_totext(dns_rdatatype_dnskey, &b), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
}

// Same scheme as for types, with two long aliases: "chaos" and "HESIOD" parse but print as "CH"
// and "HS". Numbers with a name print as the name, so "CLASS255" comes back as "ANY".
TEST(RdataClass, TextBothWays) {
  struct Case {
    const char *in;
    kel_result_t result;
    dns_rdataclass_t rdclass;
    const char *out;
  } cases[] = {
      {"IN", KEL_R_SUCCESS, 1, "IN"},       {"in", KEL_R_SUCCESS, 1, "IN"},
      {"CH", KEL_R_SUCCESS, 3, "CH"},       {"chaos", KEL_R_SUCCESS, 3, "CH"},
      {"HS", KEL_R_SUCCESS, 4, "HS"},       {"HESIOD", KEL_R_SUCCESS, 4, "HS"},
      {"NONE", KEL_R_SUCCESS, 254, "NONE"}, {"ANY", KEL_R_SUCCESS, 255, "ANY"},
      {"CLASS255", KEL_R_SUCCESS, 255, "ANY"}, {"class1", KEL_R_SUCCESS, 1, "IN"},
      {"CLASS0", KEL_R_SUCCESS, 0, "CLASS0"}, {"CLASS65535", KEL_R_SUCCESS, 65535, "CLASS65535"},
      {"CLASS65536", DNS_R_UNKNOWN, 0, nullptr}, {"CLASS", DNS_R_UNKNOWN, 0, nullptr},
      {"INN", DNS_R_UNKNOWN, 0, nullptr},   {"", DNS_R_UNKNOWN, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 777, so it shows whether the parser wrote to its output.
    dns_rdataclass_t v = 777;
    EXPECT_EQ(from(c.in, &v, dns_rdataclass_fromtext), c.result);
    if (c.result == KEL_R_SUCCESS) {
      EXPECT_EQ(v, c.rdclass);
      EXPECT_EQ(to(v, dns_rdataclass_totext), c.out);
    } else {
      EXPECT_EQ(v, 777);
    }
  }
  for (unsigned int v = 0; v <= 0xffff; v++) {
    std::string text = to(dns_rdataclass_t(v), dns_rdataclass_totext);
    dns_rdataclass_t back;
    ASSERT_EQ(from(text.c_str(), &back, dns_rdataclass_fromtext), KEL_R_SUCCESS) << text;
    ASSERT_EQ(back, v);
  }
  // "CLASS65535" is ten characters, so with its terminator it fills the buffer exactly.
  char buf[11];
  dns_rdataclass_format(65535, buf, sizeof(buf));
  EXPECT_STREQ(buf, "CLASS65535");
}

TEST(Rcode, Texts) {
  // The position in the array is the code, so the order matters: names[3] must be "NXDOMAIN".
  const char *names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                         "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  for (dns_rcode_t r = 0; r <= 10; r++) {
    EXPECT_EQ(to(r, dns_rcode_totext), names[r]);
    dns_rcode_t back;
    ASSERT_EQ(from(names[r], &back, dns_rcode_fromtext), KEL_R_SUCCESS);
    EXPECT_EQ(back, r);
  }
  EXPECT_EQ(to(dns_rcode_t(16), dns_rcode_totext), "BADVERS");
  // Codes without a name print as plain decimal, with no prefix as types and classes have.
  EXPECT_EQ(to(dns_rcode_t(11), dns_rcode_totext), "11");
  EXPECT_EQ(to(dns_rcode_t(4095), dns_rcode_totext), "4095");
  dns_rcode_t r;
  EXPECT_EQ(from("nxdomain", &r, dns_rcode_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(from("4095", &r, dns_rcode_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(r, 4095);
  // Numbers are accepted up to 4095, the largest 12-bit value. "BADSIG" on the next line is a TSIG
  // name and is unknown to this parser.
  EXPECT_EQ(from("4096", &r, dns_rcode_fromtext), DNS_R_UNKNOWN);
  EXPECT_EQ(from("BADSIG", &r, dns_rcode_fromtext), DNS_R_UNKNOWN);
}

// TSIG errors have their own names for numbers shared with the plain codes: 16 is "BADSIG" here
// but "BADVERS" above. The range is also wider, up to 65535, and unnamed codes such as 23 go both
// ways as decimal.
TEST(TsigRcode, Texts) {
  struct Case {
    dns_rcode_t code;
    const char *text;
  } cases[] = {
      {0, "NOERROR"},  {9, "NOTAUTH"},  {16, "BADSIG"},  {17, "BADKEY"},  {18, "BADTIME"},
      {19, "BADMODE"}, {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"}, {23, "23"},
      {65535, "65535"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(to(c.code, dns_tsigrcode_totext), c.text);
    dns_rcode_t back;
    ASSERT_EQ(from(c.text, &back, dns_tsigrcode_fromtext), KEL_R_SUCCESS) << c.text;
    EXPECT_EQ(back, c.code);
  }
}

// Opcodes are checked in the printing direction only. Unassigned values that fit in four bits
// print as RESERVEDn, as 3 and 15 do; 16 no longer fits and prints as a bare number.
TEST(Opcode, Texts) {
  EXPECT_EQ(to(dns_opcode_query, dns_opcode_totext), "QUERY");
  EXPECT_EQ(to(dns_opcode_iquery, dns_opcode_totext), "IQUERY");
  EXPECT_EQ(to(dns_opcode_status, dns_opcode_totext), "STATUS");
  EXPECT_EQ(to(dns_opcode_t(3), dns_opcode_totext), "RESERVED3");
  EXPECT_EQ(to(dns_opcode_notify, dns_opcode_totext), "NOTIFY");
  EXPECT_EQ(to(dns_opcode_update, dns_opcode_totext), "UPDATE");
  EXPECT_EQ(to(dns_opcode_t(15), dns_opcode_totext), "RESERVED15");
  EXPECT_EQ(to(dns_opcode_t(16), dns_opcode_totext), "16");
}

// Names match in any case and numbers are accepted too. A number with a name prints as that name,
// so "8" becomes "RSASHA256", while "200" and "0" stay numbers.
TEST(Secalg, Texts) {
  struct Case {
    const char *in;
    dns_secalg_t alg;
    const char *out;
  } cases[] = {
      {"RSAMD5", 1, "RSAMD5"},
      {"dh", 2, "DH"},
      {"DSA", 3, "DSA"},
      {"rsasha1", 5, "RSASHA1"},
      {"NSEC3DSA", 6, "NSEC3DSA"},
      {"NSEC3RSASHA1", 7, "NSEC3RSASHA1"},
      {"RSASHA256", 8, "RSASHA256"},
      {"8", 8, "RSASHA256"},
      {"RSASHA512", 10, "RSASHA512"},
      {"ECCGOST", 12, "ECCGOST"},
      {"ECDSAP256SHA256", 13, "ECDSAP256SHA256"},
      {"ECDSAP384SHA384", 14, "ECDSAP384SHA384"},
      {"INDIRECT", 252, "INDIRECT"},
      {"PRIVATEDNS", 253, "PRIVATEDNS"},
      {"PRIVATEOID", 254, "PRIVATEOID"},
      {"200", 200, "200"},
      {"0", 0, "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    dns_secalg_t a = 99;
    ASSERT_EQ(from(c.in, &a, dns_secalg_fromtext), KEL_R_SUCCESS);
    EXPECT_EQ(a, c.alg);
    EXPECT_EQ(to(a, dns_secalg_totext), c.out);
  }
  // One variable serves all three refusals, so the single check for 99 at the end proves that none
  // of them wrote to it. 256 is one past an 8-bit value, and "RSA" is only the beginning of known
  // names.
  dns_secalg_t a = 99;
  EXPECT_EQ(from("256", &a, dns_secalg_fromtext), DNS_R_UNKNOWN);
  EXPECT_EQ(from("RSA", &a, dns_secalg_fromtext), DNS_R_UNKNOWN);
  EXPECT_EQ(from("HMAC-MD5", &a, dns_secalg_fromtext), DNS_R_UNKNOWN);
  EXPECT_EQ(a, 99);
  char buf[80];
  dns_secalg_format(dns_secalg_ecdsap384sha384, buf, sizeof(buf));
  EXPECT_STREQ(buf, "ECDSAP384SHA384");
}

// Each parse is an ASSERT because the output starts uninitialised and must not be read after a
// failure. "sha384" is accepted in lower case and without a hyphen, though digest 1 prints as
// "SHA-1". Unnamed values print as decimal: 9 for a digest, 1000 for a certificate type, which
// therefore needs more than a byte.
TEST(SmallCodes, DigestProtocolCert) {
  dns_dsdigest_t d;
  ASSERT_EQ(from("SHA-256", &d, dns_dsdigest_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(d, 2);
  ASSERT_EQ(from("sha384", &d, dns_dsdigest_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(to(dns_dsdigest_t(1), dns_dsdigest_totext), "SHA-1");
  EXPECT_EQ(to(dns_dsdigest_t(3), dns_dsdigest_totext), "GOST");
  EXPECT_EQ(to(dns_dsdigest_t(9), dns_dsdigest_totext), "9");
  dns_secproto_t p;
  ASSERT_EQ(from("dnssec", &p, dns_secproto_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(p, 3);
  EXPECT_EQ(to(dns_secproto_t(255), dns_secproto_totext), "ALL");
  dns_cert_t c;
  ASSERT_EQ(from("PGP", &c, dns_cert_fromtext), KEL_R_SUCCESS);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(to(dns_cert_t(254), dns_cert_totext), "OID");
  EXPECT_EQ(to(dns_cert_t(1000), dns_cert_totext), "1000");
}

}  // namespace
