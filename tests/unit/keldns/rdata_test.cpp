/*
 * Checks how record data moves between master-file text, stored octets, message wire form and C
 * structs, for good and for damaged input. The usual path is text through the fixture's fromtext
 * into a Bytes, then dns_rdata_fromregion to attach a dns_rdata_t to those octets, then the call
 * under test. An attached rdata points into its Bytes, so that vector must stay alive, and the
 * region must be built again after the vector is refilled. The fixture's helpers copy their
 * results out, so nothing they return depends on their local buffers. Wide coverage comes from
 * tables of rows, with SCOPED_TRACE naming the row that fails.
 */
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <kel/hex.h>
#include <kel/lex.h>
#include <kel/mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An absolute name with its own storage. Text without a final dot is completed with the root. The
// pointer from get() is good for as long as the object lives, and a parse failure is recorded
// without stopping the test.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const std::string &text) {
    dns_fixedname_init(&fn);
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
    // Initialising the buffer sets its room but leaves it empty. Adding the length marks the
    // characters as present, and without that the parser would see no text.
    kel_buffer_add(&b, unsigned(text.size()));
    EXPECT_EQ(dns_name_fromtext(&fn.name, &b, dns_rootname, 0, nullptr), KEL_R_SUCCESS);
  }
  dns_name_t *get() { return &fn.name; }
};

dns_rdatatype_t type_of(const std::string &s) {
  dns_rdatatype_t t = 0;
  // The text region takes a writable pointer, so the lookup works on a copy and the caller's
  // string stays untouched.
  std::string z = s;
  kel_textregion_t r{z.data(), unsigned(z.size())};
  EXPECT_EQ(dns_rdatatype_fromtext(&t, &r), KEL_R_SUCCESS) << s;
  return t;
}

std::string hex(const Bytes &b) {
  std::string s;
  // Two digits and the closing NUL need three characters. The digits are lower case, so expected
  // strings compared with this result directly must be lower case too.
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    s += buf;
  }
  return s;
}

Bytes unhex(const std::string &s) {
  Bytes b;
  // Testing i + 1 against the size keeps the loop from running on an empty string, where size() -
  // 1 would wrap round. Digits are taken in pairs, so "c00002" gives three octets and a lone last
  // digit is ignored.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A lexer set up as the master-file reader sets it up.
// Renders stored rdata of type t after "example." at offset 12 of a
// message: the result and the octets the rdata took (hex).
std::pair<kel_result_t, std::string> render_after_example(dns_rdatatype_t t, const Bytes &wire) {
  dns_compress_t cctx;
  // The same context serves the leading name and the rdata. That is how the rdata's names can find
  // "example." and point back to it.
  dns_compress_init(&cctx, -1, nullptr);
  unsigned char buf[512] = {};
  kel_buffer_t target;
  kel_buffer_init(&target, buf, sizeof(buf));
  // Skips the length of a DNS message header, so "example." lands at offset 12. A compression
  // pointer is 0xc000 plus the offset, which is why the expected strings contain c00c.
  kel_buffer_add(&target, 12);
  Name first("example.");
  EXPECT_EQ(dns_name_towire(first.get(), &cctx, &target), KEL_R_SUCCESS);
  // "example." takes 9 octets (a length, seven letters and the root), so the rdata starts at 12 +
  // 9 = 21.
  unsigned int start = target.used;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{const_cast<unsigned char *>(wire.data()), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, t, &r);
  kel_result_t result = dns_rdata_towire(&rdata, &cctx, &target);
  dns_compress_invalidate(&cctx);
  // Cuts out what was written after start. When a failed rendering puts target.used back to start,
  // the range is empty and the string is "", which the callers' tables count on.
  return {result, hex(Bytes(buf + start, buf + target.used))};
}

// Holds a memory context and one lexer for each test, with helpers for the four conversions
// between text, stored octets and wire. The helpers use EXPECT, so a broken side condition is
// reported while the conversion's own result still reaches the caller.
class RdataTest : public ::testing::Test {
 protected:
  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_lex_create(mctx, 65535, &lex), KEL_R_SUCCESS);
    // Makes the lexer treat ";" as the start of a comment, as in zone files. The multi-line output
    // carries such comments, and reading it back depends on this.
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  }
  void TearDown() override {
    // The lexer was created from mctx, so it has to be given back before the context goes.
    kel_lex_destroy(&lex);
    kel_mem_destroy(&mctx);
  }

  // Parses one record's text with the shared lexer. The buffer is opened and closed within the
  // call, so one lexer serves a whole table, rejected rows included. On failure out keeps its
  // earlier contents, so callers check the result before using it.
  kel_result_t fromtext(dns_rdataclass_t c, dns_rdatatype_t t, const std::string &text,
                        Bytes &out, const dns_name_t *origin = nullptr,
                        unsigned int options = 0) {
    // Rdata text ends at the end of a line, so the newline gives the parser its terminator even
    // when the text itself is empty, as in the APL row.
    std::string src = text + "\n";
    kel_buffer_t in;
    kel_buffer_init(&in, src.data(), unsigned(src.size()));
    kel_buffer_add(&in, unsigned(src.size()));
    EXPECT_EQ(kel_lex_openbuffer(lex, &in), KEL_R_SUCCESS);
    // Rdata length is a 16-bit number, at most 65535, so 70000 octets leave room for the largest
    // record.
    std::vector<unsigned char> buf(70000);
    kel_buffer_t target;
    kel_buffer_init(&target, buf.data(), unsigned(buf.size()));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_result_t r = dns_rdata_fromtext(&rdata, c, t, lex, origin, options, &target, nullptr);
    (void)kel_lex_close(lex);
    if (r == KEL_R_SUCCESS) {
      // The parsed rdata points into buf, which is gone when the helper returns, so the octets are
      // copied out here.
      out.assign(rdata.data, rdata.data + rdata.length);
      EXPECT_EQ(rdata.type, t);
      EXPECT_EQ(rdata.rdclass, c);
    }
    return r;
  }

  // Renders stored octets as text. The octets come by value because the region needs a writable
  // pointer, and the copy lives until the text is built. Flags of zero give the plain one-line
  // form; other values go through the formatting call with a width of 40, no split width and
  // newline plus tab as the break.
  static std::string totext(dns_rdataclass_t c, dns_rdatatype_t t, Bytes wire,
                            unsigned int flags = 0, const dns_name_t *origin = nullptr,
                            kel_result_t *rp = nullptr) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, c, t, &r);
    char buf[70000];
    kel_buffer_t target;
    kel_buffer_init(&target, buf, sizeof(buf));
    kel_result_t res = flags == 0 ? dns_rdata_totext(&rdata, origin, &target)
                                  : dns_rdata_tofmttext(&rdata, origin, flags, 40, 0,
                                                        "\n\t", &target);
    if (rp != nullptr) *rp = res;
    EXPECT_EQ(res, KEL_R_SUCCESS);
    // The text is taken by length, since the buffer counts characters and is not read as a
    // NUL-terminated string.
    return std::string(buf, kel_buffer_usedlength(&target));
  }

  // Parses wire octets as a message that holds nothing but this rdata. Besides returning the
  // result it checks the buffers: success must use up the whole input, and failure must leave both
  // source and target as they were.
  static kel_result_t fromwire(dns_rdataclass_t c, dns_rdatatype_t t, const Bytes &wire,
                               Bytes &out) {
    Bytes src = wire;
    kel_buffer_t source;
    kel_buffer_init(&source, src.data(), unsigned(src.size()));
    kel_buffer_add(&source, unsigned(src.size()));
    // The active region marks where the rdata ends. The parser measures short and surplus input
    // against it, which gives KEL_R_UNEXPECTEDEND or DNS_R_EXTRADATA in the tables.
    kel_buffer_setactive(&source, unsigned(src.size()));
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
    unsigned char buf[70000];
    kel_buffer_t target;
    kel_buffer_init(&target, buf, sizeof(buf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_result_t r = dns_rdata_fromwire(&rdata, c, t, &source, &dctx, 0, &target);
    if (r == KEL_R_SUCCESS) {
      out.assign(rdata.data, rdata.data + rdata.length);
      // On success the read position must have reached the end of the active region, so no octet
      // may be left over without an error.
      EXPECT_EQ(source.current, source.active);
    } else {
      EXPECT_EQ(target.used, 0u) << "failed parse must leave the target alone";
      EXPECT_EQ(source.current, 0u);
    }
    return r;
  }

  // Renders with a fresh compression context into an empty buffer. Names can therefore be
  // shortened only against earlier names of the same rdata, and pointers count from the start of
  // the returned octets.
  static Bytes towire(dns_rdataclass_t c, dns_rdatatype_t t, Bytes wire) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, c, t, &r);
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, nullptr);
    unsigned char buf[70000];
    kel_buffer_t target;
    kel_buffer_init(&target, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_towire(&rdata, &cctx, &target), KEL_R_SUCCESS);
    dns_compress_invalidate(&cctx);
    return Bytes(buf, buf + target.used);
  }
};

// One row of the round-trip table. The text is parsed under the given type and class, and the two
// optional columns say how strictly the outcome is pinned down.
struct Case {
  const char *type;
  const char *text;
  // Set when the accepted text differs from the printed one. The SOA times "1h 15m 1w 1d" come
  // back as 3600 900 604800 86400, and SVCB parameters come back sorted, with key3 printed as
  // port.
  const char *canonical;  // nullptr: same as text
  // The WKS row shows how the octets arise: after the address and protocol 6 comes a bit map of
  // ports, high bit first. Port 25 is octet 3, bit 1, giving 40, and port 80 is octet 10, bit 0,
  // giving 80.
  const char *wire;       // hex, nullptr: not checked
  // The class matters because one type can have several layouts. A in class CH is a name and an
  // octal number, so 1234 is stored as 029c, while A in class IN is four octets.
  dns_rdataclass_t rdclass = dns_rdataclass_in;
};

// Every type, text -> wire -> text gives the canonical text and
// wire -> text -> wire the same bytes.
const Case cases[] = {
    {"A", "192.0.2.1", nullptr, "c0000201"},
    {"A", "ns.example. 1234", nullptr, "026e73076578616d706c6500029c", dns_rdataclass_ch},
    {"A", "10.1.2.3", nullptr, "0a010203", dns_rdataclass_hs},
    {"NS", "ns1.example.", nullptr, "036e7331076578616d706c6500"},
    {"MD", "md.example.", nullptr, nullptr},
    {"MF", "mf.example.", nullptr, nullptr},
    {"CNAME", "Target.Example.", nullptr, "065461726765740745" "78616d706c6500"},
    {"SOA", "ns.example. admin.example. 2024010101 3600 900 604800 86400", nullptr,
     "026e73076578616d706c65000561646d696e076578616d706c650078a3f17500000e1000000384"
     "00093a8000015180"},
    {"SOA", "ns.example. admin.example. 1 1h 15m 1w 1d",
     "ns.example. admin.example. 1 3600 900 604800 86400", nullptr},
    {"MB", "mb.example.", nullptr, nullptr},
    {"MG", "mg.example.", nullptr, nullptr},
    {"MR", "mr.example.", nullptr, nullptr},
    {"NULL", "\\# 3 010203", nullptr, "010203"},
    {"WKS", "192.0.2.1 6 25 80", nullptr, "c0000201060000004000000000000080"},
    {"WKS", "192.0.2.1 tcp smtp", "192.0.2.1 6 25", nullptr},
    {"PTR", "host.example.", nullptr, nullptr},
    {"HINFO", "\"Generic PC\" \"Linux\"", nullptr, "0a47656e65726963205043054c696e7578"},
    {"HINFO", "PC Linux", "\"PC\" \"Linux\"", nullptr},
    {"MINFO", "rmail.example. email.example.", nullptr, nullptr},
    {"MX", "10 mail.example.", nullptr, "000a046d61696c076578616d706c6500"},
    {"TXT", "\"hello world\" \"a\\\"b\\\\c\" \"\\255\\009\"", nullptr,
     "0b68656c6c6f20776f726c6405612262" "5c6302ff09"},
    {"TXT", "unquoted", "\"unquoted\"", "08756e71756f746564"},
    {"TXT", "\"\"", nullptr, "00"},
    {"RP", "admin.example. txt.example.", nullptr, nullptr},
    {"AFSDB", "1 afs.example.", nullptr, nullptr},
    {"X25", "\"311061700956\"", nullptr, "0c333131303631373030393536"},
    {"ISDN", "\"150862028003217\" \"004\"", nullptr, nullptr},
    {"ISDN", "\"150862028003217\"", nullptr, nullptr},
    {"RT", "10 relay.example.", nullptr, nullptr},
    {"NSAP", "0x47.0005.80.005a00.0000.0001.e133.ffffff000162.00",
     "0x47000580005A0000000001E133FFFFFF00016200", nullptr},
    {"NSAP-PTR", "nsap.example.", nullptr, nullptr},
    {"SIG", "A 8 2 3600 20300101000000 20250101000000 12345 example. AQIDBA==", nullptr,
     nullptr},
    {"KEY", "256 3 8 AwEAAQ==", nullptr, "0100030803010001"},
    {"KEY", "49408 3 8", nullptr, "c1000308"},
    {"PX", "10 map822.example. mapx400.example.", nullptr, nullptr},
    {"GPOS", "\"-32.6882\" \"116.8652\" \"10.0\"", nullptr, nullptr},
    {"AAAA", "2001:db8::1", nullptr, "20010db8000000000000000000000001"},
    {"LOC", "52 22 23.000 N 4 53 32.000 E -2m 1m 10000m 10m", nullptr,
     "001216138b3cf018810cbce0009895b8"},
    {"LOC", "42 21 54 N 71 06 18 W -24m 30m", "42 21 54.000 N 71 6 18.000 W -24m 30m 10000m 10m",
     nullptr},
    {"LOC", "60 9 N 24 39 E 10.50m", "60 9 0.000 N 24 39 0.000 E 10.50m 1m 10000m 10m", nullptr},
    {"NXT", "next.example. A NS SIG NXT", nullptr, nullptr},
    {"SRV", "0 5 5060 sip.example.", nullptr, "0000000513c4037369" "70076578616d706c6500"},
    {"NAPTR", "100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.", nullptr, nullptr},
    {"NAPTR", "100 50 \"a\" \"z3950+N2L+N2C\" \"!^.*$!\\\\1!\" .", nullptr, nullptr},
    {"KX", "10 kx.example.", nullptr, nullptr},
    {"CERT", "PKIX 65535 8 AQIDBA==", nullptr, "0001ffff0801020304"},
    {"CERT", "1 1 RSASHA256 AQIDBA==", "PKIX 1 8 AQIDBA==", nullptr},
    {"A6", "0 2001:db8::1", nullptr, "0020010db8000000000000000000000001"},
    {"A6", "64 ::1:2:3:4 prefix.example.", "64 ::1:2:3:4 prefix.example.", nullptr},
    {"A6", "128 prefix.example.", nullptr, nullptr},
    {"DNAME", "target.example.", nullptr, nullptr},
    {"APL", "1:192.168.32.0/21 !1:192.168.38.0/28 2:2001:db8::/32", nullptr,
     "00011503c0a82000011c83c0a82600022004" "20010db8"},
    {"APL", "", nullptr, ""},
    {"DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", nullptr,
     "ec4505012bb183af5f22588179a53b0a98631fad1a292118"},
    {"DS", "60485 RSASHA1 1 2bb183af5f22588179a53b0a98631fad1a292118",
     "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", nullptr},
    {"SSHFP", "2 1 123456789ABCDEF67890123456789ABCDEF67890", nullptr, nullptr},
    {"IPSECKEY", "10 1 2 192.0.2.38 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==", nullptr,
     nullptr},
    {"IPSECKEY", "10 0 2 . AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==", nullptr, nullptr},
    {"IPSECKEY", "10 3 2 mygateway.example.com. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==",
     nullptr, nullptr},
    {"IPSECKEY", "10 2 2 2001:db8::1 AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ==", nullptr,
     nullptr},
    {"RRSIG", "SOA 8 1 86400 20300101000000 20250101000000 54321 Example. AQIDBAUGBwg=",
     nullptr,
     "000608010001518070dbd88067748580d431074578616d706c65000102030405060708"},
    {"NSEC", "host.example. A MX RRSIG NSEC TYPE1234", nullptr,
     "04686f7374076578616d706c65000006400100000003041b"
     "000000000000000000000000000000000000000000000000000020"},
    {"NSEC", "host.example.", nullptr, nullptr},
    {"DNSKEY", "257 3 8 AwEAAc2fXgPw5Qz6", nullptr, "0101030803010001cd9f5e03f0e50cfa"},
    {"DHCID", "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA=", nullptr, nullptr},
    {"NSEC3", "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG", nullptr,
     "0101000c04aabbccdd14174eb2409fe28bcb4887a1836f957f0a8425e27b0006400000000002"},
    {"NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR", nullptr, nullptr},
    {"NSEC3PARAM", "1 0 10 AABB", nullptr, "0100000a02aabb"},
    {"NSEC3PARAM", "1 0 0 -", nullptr, "0100000000"},
    {"TLSA", "3 1 1 0123456789ABCDEF", nullptr, "0301010123456789abcdef"},
    {"HIP",
     "2 200100107B1A74DF365639CC39F1D578 "
     "AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTwkUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D "
     "rvs.example.com.",
     "2 200100107B1A74DF365639CC39F1D578 "
     "AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTwkUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4BcelrTI3rMXdXF5D "
     "rvs.example.com.",
     nullptr},
    {"SPF", "\"v=spf1 -all\"", nullptr, nullptr},
    {"TKEY", "gss-tsig. 1700000000 1700003600 3 NOERROR 4 AQIDBA== 0", nullptr, nullptr,
     dns_rdataclass_any},
    {"TSIG", "hmac-sha256. 1700000000 300 4 AQIDBA== 4321 BADTIME 6 AAAAAAAA", nullptr,
     "0b686d61632d7368613235360000006553f100012c00040102030410e100120006000000000000",
     dns_rdataclass_any},
    {"TSIG", "hmac-sha256. 1700000000 300 0 4321 NOERROR 0", nullptr, nullptr,
     dns_rdataclass_any},
    {"DLV", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", nullptr, nullptr},
    {"URI", "10 1 \"ftp://ftp1.example.com/public\"", nullptr,
     "000a0001" "6674703a2f2f667470312e6578616d706c652e636f6d2f7075626c6963"},
    {"CAA", "0 issue \"ca.example.net; account=230123\"", nullptr, nullptr},
    {"CAA", "128 tbs \"\"", nullptr, "8003746273"},
    {"EUI48", "00-00-5e-00-53-2a", nullptr, "00005e00532a"},
    {"EUI64", "00-00-5e-ef-10-00-00-2a", nullptr, "00005eef1000002a"},
    {"KEYDATA",
     "20250101000000 20250201000000 19700101000000 257 3 8 AwEAAc2fXgPw5Qz6", nullptr,
     nullptr},
    {"SMIMEA", "3 1 1 0123456789ABCDEF", nullptr, "0301010123456789abcdef"},
    {"CDS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", nullptr,
     "ec4505012bb183af5f22588179a53b0a98631fad1a292118"},
    {"CDS", "0 0 0 00", nullptr, "0000000000"},
    {"CDNSKEY", "257 3 8 AwEAAc2fXgPw5Qz6", nullptr, "0101030803010001cd9f5e03f0e50cfa"},
    {"CDNSKEY", "0 3 0 AA==", nullptr, "0000030000"},
    {"OPENPGPKEY", "AQIDBA==", nullptr, "01020304"},
    {"CSYNC", "66 3 A NS AAAA", nullptr, "000000420003000460000008"},
    {"CSYNC", "1 0", nullptr, "000000010000"},
    {"ZONEMD", "2018031900 1 1 00112233445566778899AABB", nullptr,
     "7848b91c010100112233445566778899aabb"},
    {"SVCB", "0 svc.example.", nullptr, "000003737663076578616d706c6500"},
    {"SVCB", "1 .", nullptr, "000100"},
    // Parameters in any order, sorted; keyNNNNN of a known key is that key.
    {"SVCB", "16 foo.example. ipv4hint=192.0.2.1,192.0.2.2 key3=53 mandatory=ipv4hint,alpn alpn=h2",
     "16 foo.example. mandatory=alpn,ipv4hint alpn=\"h2\" port=53 ipv4hint=192.0.2.1,192.0.2.2",
     "001003666f6f076578616d706c6500"
     "0000000400010004000100030268320003000200350004000"
     "8c0000201c0000202"},
    {"SVCB", "1 . alpn=\"f\\\\\\\\oo\\\\,bar,h2\"", nullptr,
     "0001000001000c08665c6f6f2c626172026832"},
    {"SVCB", "1 . key667=\"hello\\210qoo\" key65534", nullptr,
     "000100029b000968656c6c6fd2716f6ffffe0000"},
    // Blanks and the lexer's specials inside a value are escaped when printed.
    {"SVCB", "1 . key9=\"two words\"", "1 . key9=\"two\\032words\"", nullptr},
    {"SVCB", "1 . key9=a\\)b\\;c\\(", "1 . key9=\"a\\)b\\;c\\(\"", "000100000900066129623b6328"},
    {"SVCB", "1 . ech=\"\"", nullptr, "00010000050000"},
    {"HTTPS", "1 . alpn=h3 no-default-alpn ipv6hint=2001:db8::1,::1 ech=AQID",
     "1 . alpn=\"h3\" no-default-alpn ech=AQID ipv6hint=2001:db8::1,::1", nullptr},
    {"TYPE65280", "\\# 4 0A000001", nullptr, "0a000001"},
    {"TYPE65280", "\\# 0", nullptr, ""},
};

// Takes each row from text to octets and then through the other forms, comparing with the first
// octets at every step. The ASSERTs guard values that later steps use, so a failed conversion ends
// the test at that row, while a mere mismatch lets it go on.
TEST_F(RdataTest, EveryTypeRoundTrips) {
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    dns_rdatatype_t t = type_of(c.type);
    Bytes wire;
    ASSERT_EQ(fromtext(c.rdclass, t, c.text, wire), KEL_R_SUCCESS);
    if (c.wire != nullptr) {
      // The expected digits pass through unhex and hex, so both sides have the same letter case
      // and a mismatch is printed as readable hex.
      Bytes expect = unhex(c.wire);
      EXPECT_EQ(hex(wire), hex(expect));
    }
    std::string text = totext(c.rdclass, t, wire);
    // A null canonical means the printed text must equal the input character for character,
    // including quotes and the letter case of names and hex digits.
    EXPECT_EQ(text, c.canonical != nullptr ? c.canonical : c.text);
    // The printed text reads back to the same bytes.
    Bytes again;
    ASSERT_EQ(fromtext(c.rdclass, t, text, again), KEL_R_SUCCESS) << text;
    EXPECT_EQ(hex(again), hex(wire));
    // Wire in, wire out.
    Bytes parsed;
    // Uses the stored octets directly as wire input, which works because their names are written
    // out in full.
    ASSERT_EQ(fromwire(c.rdclass, t, wire, parsed), KEL_R_SUCCESS);
    EXPECT_EQ(hex(parsed), hex(wire));
    // Rendered (perhaps compressed within itself), it parses back the same.
    Bytes rendered = towire(c.rdclass, t, parsed), reparsed;
    // Any pointer made by towire counts from offset 0, and fromwire also starts its message at
    // offset 0, so the pointers still lead to the right place. In a SOA starting with ns.example.,
    // the label "example" sits at offset 3, and a second name may point there.
    ASSERT_EQ(fromwire(c.rdclass, t, rendered, reparsed), KEL_R_SUCCESS);
    EXPECT_EQ(hex(reparsed), hex(wire));
    // The generic form of a known type gives the same bytes.
    Bytes generic;
    // Builds the generic form, for example \# 4 c0000201 for 192.0.2.1. Empty rdata gives a count
    // of 0 and no digits, which must be accepted as well.
    ASSERT_EQ(fromtext(c.rdclass, t, "\\# " + std::to_string(wire.size()) + " " + hex(wire),
                       generic),
              KEL_R_SUCCESS);
    EXPECT_EQ(hex(generic), hex(wire));
    // Multi-line form reads back the same.
    std::string ml = totext(c.rdclass, t, wire,
                            DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT);
    Bytes fromml;
    // The multi-line text has parentheses, line breaks and ";" comments. The lexer has to join the
    // lines and drop the comments for the octets to match.
    ASSERT_EQ(fromtext(c.rdclass, t, ml, fromml), KEL_R_SUCCESS) << ml;
    EXPECT_EQ(hex(fromml), hex(wire)) << ml;
  }
}

// Signature times are printed from a small per-thread memory of recent
// texts: a run of signatures whose times keep changing must never reuse
// the text of another time.
TEST_F(RdataTest, SignatureTimesFollowEachRecord) {
  // Pairs in the order the text uses, expiration before inception. The rows differ by one second,
  // swap the two times, or repeat an earlier pair. The last row sits on the edges of 32-bit time:
  // 21060207062815 is 2^32 - 1 seconds and 20380119031408 is 2^31.
  const char *times[][2] = {
      {"20300101000000", "20250101000000"}, {"20300101000001", "20250101000000"},
      {"20250101000000", "20300101000000"}, {"20991231235959", "19700101000000"},
      {"20300101000000", "20250101000000"}, {"21060207062815", "20380119031408"},
  };
  // The second round prints the same times again when the remembered texts come from the end of
  // the first round, so hits and replacements are both exercised.
  for (int round = 0; round < 2; round++) {
    for (const auto &t : times) {
      std::string text = std::string("A 13 2 300 ") + t[0] + " " + t[1] + " 1 example. AQID";
      SCOPED_TRACE(text);
      Bytes wire;
      ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_rrsig, text, wire), KEL_R_SUCCESS);
      // The input is already in printed form, so it serves as the expected text. A time taken from
      // another record would show up as a difference here.
      EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_rrsig, wire), text);
    }
  }
}

// The origin is used in both directions: it completes relative names while parsing and shortens
// names while printing. The stored octets hold the full name in either case.
TEST_F(RdataTest, RelativeNamesUseTheOrigin) {
  Name origin("example.com.");
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_mx, "10 mail", wire, origin.get()),
            KEL_R_SUCCESS);
  // Printed without an origin, the same octets show the full name, which proves that the origin
  // was added at parse time.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_mx, wire), "10 mail.example.com.");
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_mx, wire, 0, origin.get()), "10 mail");
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_ns, "@", wire, origin.get()),
            KEL_R_SUCCESS);
  // A name equal to the origin has no labels left once the origin is taken off, so it is printed
  // as "@".
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_ns, wire, 0, origin.get()), "@");
  // Without an origin relative names are completed with the root.
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_ns, "ns1", wire), KEL_R_SUCCESS);
  // "ns1" was completed with the root and is stored as a single label, hence the final dot.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_ns, wire), "ns1.");
}

// Fixes the exact line breaks, padding and comments of the multi-line form. Since whole strings
// are compared, a change of one space in the printer shows here, even though the round-trip test
// would still accept it.
TEST_F(RdataTest, MultiLineLayouts) {
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_soa,
                     "ns.example. admin.example. 2024010101 3600 900 604800 86400", wire),
            KEL_R_SUCCESS);
  // The numbers are padded to ten characters, the most a 32-bit value needs, so the comments line
  // up. The time fields also get a spelled-out form: 604800 is 7 times 86400, so 1 week.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_soa, wire,
                   DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT),
            "ns.example. admin.example. (\n"
            "\t2024010101 ; serial\n"
            "\t3600       ; refresh (1 hour)\n"
            "\t900        ; retry (15 minutes)\n"
            "\t604800     ; expire (1 week)\n"
            "\t86400      ; minimum (1 day)\n"
            "\t)");
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_dnskey, "257 3 8 AwEAAc2fXgPw5Qz6", wire),
            KEL_R_SUCCESS);
  // The key id is the sum of the rdata's 16-bit words with the carry folded in. The eight words
  // add up to 143500, which is 2 * 65536 + 12428, and 12428 + 2 = 12430. The KSK mark follows from
  // flags 257, which is 256 plus the low bit.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_dnskey, wire,
                   DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT),
            "257 3 8 (\n\tAwEAAc2fXgPw5Qz6 ) ; KSK; alg = RSASHA256; key id = 12430");
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_rrsig,
                     "A 8 2 3600 20300101000000 20250101000000 12345 example. AQIDBA==", wire),
            KEL_R_SUCCESS);
  // The comment flag is left out here, so the text breaks over lines without any ";" part.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_rrsig, wire, DNS_RDATA_STYLE_MULTILINE),
            "A 8 2 3600 (\n\t20300101000000 20250101000000 12345 example.\n\tAQIDBA== )");
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_nsec3,
                     "1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG", wire),
            KEL_R_SUCCESS);
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_nsec3, wire, DNS_RDATA_STYLE_MULTILINE),
            "1 1 12 AABBCCDD (\n\t2T7B4G4VSA5SMI47K61MV5BV1A22BOJR\n\tA RRSIG )");
}

// Calls the formatting function directly because the fixture's totext fixes the widths. It covers
// the split width, the record comment on a single line, and a target that is too small.
TEST_F(RdataTest, SplitWidthAndRecordComments) {
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_dnskey, "257 3 8 AwEAAc2fXgPw5Qz6", wire),
            KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
  char buf[256];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  // A split width of 8 with a blank as the break cuts the 16 base64 characters into two words of
  // 8. The record comment flag adds the trailing comment without switching to the multi-line
  // layout.
  ASSERT_EQ(dns_rdata_tofmttext(&rdata, nullptr, DNS_RDATA_STYLE_RRCOMMENT, 0, 8, " ", &b),
            KEL_R_SUCCESS);
  EXPECT_EQ(std::string(buf, b.used),
            "257 3 8 AwEAAc2f XgPw5Qz6 ; KSK; alg = RSASHA256; key id = 12430");
  // Text that does not fit: no space, nothing written.
  kel_buffer_init(&b, buf, 10);
  // The text needs 24 characters, 8 for "257 3 8 " and 16 of base64, and has room for 10. The
  // leading fields would fit, so a count of zero shows that a partial result is taken back.
  EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), KEL_R_NOSPACE);
  EXPECT_EQ(b.used, 0u);
}

TEST_F(RdataTest, LongBase64IsSplitIntoWords) {
  // 400 base64 characters decode to exactly 300 octets, so there is no "=" padding and the printed
  // key can be compared with the input as it is.
  std::string key(400, 'A');
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_dnskey, "256 3 8 " + key, wire),
            KEL_R_SUCCESS);
  std::string ml = totext(dns_rdataclass_in, dns_rdatatype_dnskey, wire,
                          DNS_RDATA_STYLE_MULTILINE);
  EXPECT_GT(std::count(ml.begin(), ml.end(), '\n'), 5);
  // Measures from one newline to the next, so the leading tab counts as part of the length. The
  // limit of 48 leaves a little room above the width of 40 that totext passes. The search starts
  // at pos + 1, otherwise it would find the same newline again.
  for (std::size_t pos = 0, next; (next = ml.find('\n', pos + 1)) != std::string::npos; pos = next)
    EXPECT_LE(next - pos, 48u);
  // One-line form: one word.
  std::string one = totext(dns_rdataclass_in, dns_rdatatype_dnskey, wire);
  // Without formatting flags the key must stay in one piece, however long it is.
  EXPECT_EQ(one, "256 3 8 " + key);
}

// A text that must fail, with the exact result code. The codes matter because they separate kinds
// of error: MX preference 65536 is out of range, while "ten" is not a number.
struct BadText {
  const char *type;
  const char *text;
  kel_result_t result;
};

TEST_F(RdataTest, BadTextIsRejected) {
  // A character-string has a one-octet length, so 255 is the most it can hold and 300 is too long.
  // The table keeps only the c_str() pointer, so the string must outlive the table.
  static const std::string longtxt(300, 'x');
  // The rows come close to valid input, so that one rule at a time is hit: month 13 in a signature
  // time, latitude 91, an escape of 256, an odd number of hex digits, a generic length that does
  // not match its data, or SVCB parameters that break the rules on mandatory keys.
  const BadText bad[] = {
      {"A", "192.0.2", DNS_R_BADDOTTEDQUAD},
      {"A", "", KEL_R_UNEXPECTEDEND},
      {"A", "192.0.2.1 extra", DNS_R_EXTRATOKEN},
      {"AAAA", "2001:db8::g", DNS_R_BADAAAA},
      {"MX", "65536 mail.example.", KEL_R_RANGE},
      {"MX", "ten mail.example.", KEL_R_BADNUMBER},
      {"MX", "10", KEL_R_UNEXPECTEDEND},
      {"TXT", longtxt.c_str(), DNS_R_TEXTTOOLONG},
      {"TXT", "\"\\256\"", DNS_R_BADESCAPE},
      {"DS", "1 8 2 ABC", KEL_R_BADHEX},
      {"DS", "1 8 2", KEL_R_UNEXPECTEDEND},
      {"DNSKEY", "256 3 8 !!!!", KEL_R_BADBASE64},
      {"DNSKEY", "256 3 BOGUS AwEAAQ==", DNS_R_BADALG},
      {"RRSIG", "A 8 2 3600 20301301000000 20250101000000 1 example. AQID", DNS_R_SYNTAX},
      {"RRSIG", "BOGUS 8 2 3600 20300101000000 20250101000000 1 example. AQID", DNS_R_UNKNOWN},
      {"NSEC", "next.example. A BOGUS", DNS_R_UNKNOWN},
      {"NSEC3", "1 0 0 - 0", KEL_R_BADBASE32},
      {"NSEC3", "1 0 0 - AB!", KEL_R_BADBASE32},
      {"SOA", "ns. admin. 1 2 3 4 5x", DNS_R_BADTTL},
      {"LOC", "91 0 0 N 0 0 0 E 0m", KEL_R_RANGE},
      {"LOC", "52 22 23 X 4 53 32 E -2m", DNS_R_SYNTAX},
      {"CAA", "0 is-sue \"x\"", DNS_R_SYNTAX},
      {"EUI48", "00-00-5e-00-53", DNS_R_SYNTAX},
      {"TYPE65280", "0A000001", DNS_R_SYNTAX},
      {"NULL", "abc", DNS_R_SYNTAX},
      {"A", "\\# 5 0A000001", DNS_R_SYNTAX},
      {"A", "\\# 4 0A0000", DNS_R_SYNTAX},
      // The generic form of a known type must be valid data of the type.
      {"WKS", "\\# 2 ABCD", DNS_R_SYNTAX},
      {"NS", "\\# 3 C00C00", DNS_R_SYNTAX},
      // A token the base64 decoder skips entirely is no key at all.
      {"DHCID", "\x0c", DNS_R_SYNTAX},
      {"NSAP", "0x\x0c\x0c", DNS_R_SYNTAX},
      {"APL", "3:1.2.3.4/8", DNS_R_SYNTAX},
      {"URI", "10 1 unquoted", DNS_R_SYNTAX},
      {"NS", "a..example.", DNS_R_EMPTYLABEL},
      {"ZONEMD", "1 1 1 00112233445566778899AA", DNS_R_SYNTAX},  // digest under 12 octets
      {"SVCB", "1 . port=1 port=2", DNS_R_SYNTAX},
      {"SVCB", "1 . port=65536", KEL_R_RANGE},
      {"SVCB", "1 . port", DNS_R_SYNTAX},
      {"SVCB", "1 . port=", DNS_R_SYNTAX},
      {"SVCB", "1 . no-default-alpn", DNS_R_SYNTAX},  // without alpn
      {"SVCB", "1 . alpn=h2 no-default-alpn=x", DNS_R_SYNTAX},
      {"SVCB", "1 . mandatory=port", DNS_R_SYNTAX},  // a mandatory key absent
      {"SVCB", "1 . mandatory=mandatory", DNS_R_SYNTAX},
      {"SVCB", "1 . mandatory=port,port port=1", DNS_R_SYNTAX},
      {"SVCB", "1 . alpn=h2,,h3", DNS_R_SYNTAX},
      {"SVCB", "1 . alpn=h2\\\\", DNS_R_SYNTAX},  // a list escape cut off
      {"SVCB", "1 . ipv4hint=192.0.2.1,", DNS_R_BADDOTTEDQUAD},
      {"SVCB", "1 . ipv6hint=192.0.2.1", DNS_R_BADAAAA},
      {"SVCB", "1 . ech=!!!!", KEL_R_BADBASE64},
      {"SVCB", "1 . key65535", DNS_R_SYNTAX},
      {"SVCB", "1 . key01=x", DNS_R_SYNTAX},
      {"SVCB", "1 . bogus=1", DNS_R_SYNTAX},
      {"SVCB", "1 . key9=\"open", KEL_R_UNBALANCEDQUOTES},
      {"HTTPS", "1", KEL_R_UNEXPECTEDEND},
  };
  // All rows share the fixture's lexer, so a rejected row must also leave it fit for the next one.
  for (const BadText &b : bad) {
    SCOPED_TRACE(std::string(b.type) + " " + b.text);
    Bytes wire;
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(fromtext(dns_rdataclass_in, type_of(b.type), b.text, wire), b.result);
  }
}

// A zone reader can carry on after a bad record only if the failed parse also skips the rest of
// that line. Here two calls read from one open buffer with no repositioning between them.
TEST_F(RdataTest, FailedTextConsumesItsLine) {
  // Two more tokens follow the bad address. If the first call stopped right at the error, the
  // second would read "junk" instead of 192.0.2.7.
  std::string src = "192.0.2 junk junk\n192.0.2.7\n";
  kel_buffer_t in;
  kel_buffer_init(&in, src.data(), unsigned(src.size()));
  kel_buffer_add(&in, unsigned(src.size()));
  ASSERT_EQ(kel_lex_openbuffer(lex, &in), KEL_R_SUCCESS);
  unsigned char buf[64];
  kel_buffer_t target;
  kel_buffer_init(&target, buf, sizeof(buf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  EXPECT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, dns_rdatatype_a, lex, nullptr, 0,
                               &target, nullptr),
            DNS_R_BADDOTTEDQUAD);
  // The failed call must not leave octets behind, because the second call appends to the same
  // target.
  EXPECT_EQ(target.used, 0u);
  ASSERT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, dns_rdatatype_a, lex, nullptr, 0,
                               &target, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(hex(Bytes(rdata.data, rdata.data + rdata.length)), "c0000207");
}

// Wire octets in hex with the result expected from the parser. Most rows are damaged, but a row
// may also expect success, to mark where the accepted range begins.
struct BadWire {
  const char *type;
  const char *wire;
  kel_result_t result;
};

TEST_F(RdataTest, BadWireIsRejected) {
  // Cut-off input and broken rules give different codes. The NS row 036e73 announces a label of 3
  // octets and has 2, so the input ends too soon, while NSEC 00000100 is complete but has a bit
  // map ending in a zero octet. The last HTTPS row is valid: its mandatory list names key 3, and
  // key 3 follows with port 01bb, which is 443.
  const BadWire bad[] = {
      {"A", "c00002", KEL_R_UNEXPECTEDEND},
      {"A", "c000020101", DNS_R_EXTRADATA},
      {"AAAA", "20010db8", KEL_R_UNEXPECTEDEND},
      {"NS", "036e73", KEL_R_UNEXPECTEDEND},
      {"NS", "036e733100ff", DNS_R_EXTRADATA},
      {"NS", "c000", DNS_R_FORMERR},  // pointer to itself / forward
      {"MX", "000a", KEL_R_UNEXPECTEDEND},
      {"TXT", "", KEL_R_UNEXPECTEDEND},
      {"TXT", "0568656c6c", KEL_R_UNEXPECTEDEND},
      {"SOA", "00000000000100", KEL_R_UNEXPECTEDEND},
      {"DS", "ec450501", KEL_R_UNEXPECTEDEND},
      {"NSEC", "000004", DNS_R_FORMERR},
      {"NSEC", "00000100", DNS_R_FORMERR},      // window with a zero last octet
      {"NSEC", "000000210000", DNS_R_FORMERR},  // window length 33
      {"NSEC", "0000000140000140", DNS_R_FORMERR},  // windows out of order
      {"NSEC", "00000003", DNS_R_FORMERR},      // window runs past the end
      {"NSEC3", "0100000000", KEL_R_UNEXPECTEDEND},
      {"NSEC3", "010000000000", DNS_R_FORMERR},  // empty next hash
      {"NSEC3PARAM", "0100000005aabb", KEL_R_UNEXPECTEDEND},
      {"RRSIG", "00010801000000000000000000000000000000", KEL_R_UNEXPECTEDEND},
      {"LOC", "01121613899bc7a8808ddf00009896b8", DNS_R_FORMERR},
      {"LOC", "00aa1613899bc7a8808ddf00009896b8", DNS_R_FORMERR},
      {"LOC", "00121613899bc7a8", KEL_R_UNEXPECTEDEND},
      {"OPT", "000a0008010203", DNS_R_FORMERR},
      {"OPT", "000a", DNS_R_FORMERR},
      {"TSIG", "0000000000000000000000", KEL_R_UNEXPECTEDEND},
      {"TSIG", "00000065535f1000012c0005010203", KEL_R_UNEXPECTEDEND},
      {"APL", "00011505c0a8200000", DNS_R_FORMERR},
      {"APL", "00012103c0a82000", DNS_R_FORMERR},
      {"CAA", "000561", KEL_R_UNEXPECTEDEND},
      {"CAA", "00022d2d", DNS_R_FORMERR},
      {"A6", "81", DNS_R_FORMERR},
      {"A6", "44ff0000000000000000", DNS_R_FORMERR},
      {"HIP", "0002000000", DNS_R_FORMERR},
      {"IPSECKEY", "0a0502", DNS_R_FORMERR},
      {"URI", "000a0001", KEL_R_UNEXPECTEDEND},
      {"EUI48", "00005e00532a00", DNS_R_EXTRADATA},
      {"WKS", "c000020106", KEL_R_SUCCESS},
      {"ZONEMD", "7848b91c010100112233445566778899aa", DNS_R_FORMERR},
      {"SVCB", "0001", KEL_R_UNEXPECTEDEND},
      {"SVCB", "000100000300", DNS_R_FORMERR},            // parameter head cut
      {"SVCB", "0001000003000300", DNS_R_FORMERR},        // value runs past the end
      {"SVCB", "00010000030001ff", DNS_R_FORMERR},        // port of one octet
      {"SVCB", "0001000003000200350003000200", DNS_R_FORMERR},  // key repeated
      {"SVCB", "000100000400040a000001000300020035", DNS_R_FORMERR},  // keys out of order
      {"SVCB", "0001000001000302683200", DNS_R_FORMERR},  // alpn item cut
      {"SVCB", "00010000000002000000", DNS_R_FORMERR},    // mandatory lists itself
      {"SVCB", "000100000200010000", DNS_R_FORMERR},      // no-default-alpn with a value
      {"SVCB", "00010000060004c0000201", DNS_R_FORMERR},  // ipv6hint of four octets
      {"SVCB", "0001c000", DNS_R_FORMERR},                // target never compressed
      // The author's rules hold on the wire too (what loads prints as text
      // that reads back).
      {"SVCB", "00010000020000", DNS_R_FORMERR},          // no-default-alpn alone
      {"SVCB", "000100000000020004000300020035", DNS_R_FORMERR},  // mandatory key absent
      {"SVCB", "000100ffff0000", DNS_R_FORMERR},          // the reserved key 65535
      {"HTTPS", "0001000000000200030003000201bb", KEL_R_SUCCESS},
  };
  for (const BadWire &b : bad) {
    SCOPED_TRACE(std::string(b.type) + " " + b.wire);
    Bytes out;
    // The fixture's fromwire also checks the buffers, so each rejected row proves that source and
    // target were left untouched.
    EXPECT_EQ(fromwire(dns_rdataclass_in, type_of(b.type), unhex(b.wire), out), b.result);
  }
}

// Covers both directions: which types may arrive with compression pointers, and which types are
// written with them. The parsing half builds its message by hand so that a pointer has something
// to lead to.
TEST_F(RdataTest, CompressionFollowsTheTypeRules) {
  // A message with "example." at offset 12, then an rdata to parse that
  // points back at it.
  Bytes msg(12, 0);
  Bytes ex = unhex("076578616d706c6500");
  msg.insert(msg.end(), ex.begin(), ex.end());
  // 12 filler octets and the 9 octets of "example." put the rdata at offset 21.
  unsigned int rdstart = unsigned(msg.size());
  Bytes rd = unhex("000a046d61696cc00c");  // 10 mail.<ptr to example.>
  msg.insert(msg.end(), rd.begin(), rd.end());
  // The skip lets the same octets stand for different types. With 2, the preference is stepped
  // over and the parse begins at the name, which is where NSEC rdata starts.
  auto parse = [&](dns_rdatatype_t t, unsigned int skip) {
    kel_buffer_t source;
    kel_buffer_init(&source, msg.data(), unsigned(msg.size()));
    kel_buffer_add(&source, unsigned(msg.size()));
    kel_buffer_forward(&source, rdstart + skip);
    // The buffer holds the whole message so that the pointer to offset 12 can be followed, but the
    // active region covers just the rdata. With a skip of 2 the position is 23, and 30 - 21 - 2 =
    // 7 octets are active.
    kel_buffer_setactive(&source, unsigned(msg.size()) - rdstart - skip);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
    unsigned char buf[512];
    kel_buffer_t target;
    kel_buffer_init(&target, buf, sizeof(buf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_result_t r = dns_rdata_fromwire(&rdata, dns_rdataclass_in, t, &source, &dctx, 0, &target);
    std::string text;
    // The target now holds the name written out in full, so printing it shows whether the pointer
    // was followed correctly.
    if (r == KEL_R_SUCCESS) text = totext(dns_rdataclass_in, t, Bytes(buf, buf + target.used));
    return std::make_pair(r, text);
  };
  EXPECT_EQ(parse(dns_rdatatype_mx, 0), std::make_pair(kel_result_t(KEL_R_SUCCESS),
                                                       std::string("10 mail.example.")));
  EXPECT_EQ(parse(dns_rdatatype_afsdb, 0).first, KEL_R_SUCCESS);  // RFC 3597 §4 receivers
  // The NSEC next name and RRSIG signer must arrive uncompressed.
  EXPECT_EQ(parse(dns_rdatatype_nsec, 2).first, DNS_R_FORMERR);
  // KX has the same layout as MX, a 16-bit number and a name, so the refusal comes from the type's
  // rule and not from the shape of the data.
  EXPECT_EQ(parse(dns_rdatatype_kx, 0).first, DNS_R_FORMERR);

  // Rendering: MX compresses its exchange against an earlier name, SRV,
  // DNAME and NSEC do not.
  auto render = [&](dns_rdatatype_t t, const char *text) {
    Bytes wire;
    EXPECT_EQ(fromtext(dns_rdataclass_in, t, text, wire), KEL_R_SUCCESS);
    // Renders after "example." at offset 12, so a type that compresses ends its name in c00c and
    // the others spell it out.
    auto [result, rendered] = render_after_example(t, wire);
    EXPECT_EQ(result, KEL_R_SUCCESS);
    return rendered;
  };
  EXPECT_EQ(render(dns_rdatatype_mx, "10 mail.example."), "000a046d61696cc00c");
  // The two adjacent literals join into one string: priority 0, weight 0, port 0035 (53), then the
  // name in full.
  EXPECT_EQ(render(dns_rdatatype_srv, "0 0 53 ns.example."), "0000000000350" "26e73076578616d706c6500");
  EXPECT_EQ(render(dns_rdatatype_dname, "x.example."), "0178076578616d706c6500");
  // MB is written in full, while PTR below, with the same text, ends in the pointer c00c.
  EXPECT_EQ(render(dns_rdatatype_mb, "x.example."), "0178076578616d706c6500");
  EXPECT_EQ(render(dns_rdatatype_ptr, "x.example."), "0178c00c");
  // After the uncompressed name comes window 0, a length of 1 and the octet 40: type A is number
  // 1, which is the second bit from the top.
  EXPECT_EQ(render(dns_rdatatype_nsec, "example. A"), "076578616d706c650000014" "0");
}

TEST_F(RdataTest, TowireRollsBackWhenFull) {
  // Two names (SOA) and fixed fields before one name (MX): every size
  // short of the whole takes back all it wrote, names included.
  struct {
    dns_rdatatype_t type;
    const char *text;
  } cases[] = {{dns_rdatatype_soa, "ns.example. a.example. 1 2 3 4 5"},
               {dns_rdatatype_mx, "10 mail.example."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Bytes wire;
    ASSERT_EQ(fromtext(dns_rdataclass_in, c.type, c.text, wire), KEL_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, c.type, &r);
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, nullptr);
    // The full size is measured with the fixture's towire, which uses a context of its own, so
    // cctx is still empty when the loop starts. Even without compression the longer record takes
    // 43 octets, so buf is large enough for every size tried.
    unsigned int needed = unsigned(towire(dns_rdataclass_in, c.type, wire).size());
    // Stopping before needed leaves just the sizes that must fail, from an empty buffer to one
    // octet short. The failure therefore falls once at each possible place in the record.
    for (unsigned int size = 0; size < needed; size++) {
      unsigned char buf[64];
      kel_buffer_t target;
      kel_buffer_init(&target, buf, size);
      EXPECT_EQ(dns_rdata_towire(&rdata, &cctx, &target), KEL_R_NOSPACE);
      EXPECT_EQ(target.used, 0u);
      // The context is shared by all the passes. A name left in it after a failure would make a
      // later rendering point to octets that were taken back.
      EXPECT_EQ(cctx.nodes, 0u);
    }
    dns_compress_invalidate(&cctx);
  }
}

// Checks the ordering used for DNSSEC: the sign of the result gives the order, and zero means
// equal in canonical form.
TEST_F(RdataTest, CompareIsCanonical) {
  // The caller supplies the store because the rdata just points into it. A local vector would
  // leave the rdata dangling once the lambda returns.
  auto make = [&](dns_rdatatype_t t, const char *text, Bytes &store, dns_rdata_t *rdata) {
    ASSERT_EQ(fromtext(dns_rdataclass_in, t, text, store), KEL_R_SUCCESS);
    kel_region_t r{store.data(), unsigned(store.size())};
    // The rdata variables are declared without an initialiser, so they have to be set up before a
    // region is attached.
    dns_rdata_init(rdata);
    dns_rdata_fromregion(rdata, dns_rdataclass_in, t, &r);
  };
  Bytes s1, s2, s3, s4;
  dns_rdata_t a, b, c, d;
  make(dns_rdatatype_ns, "NS1.Example.", s1, &a);
  make(dns_rdatatype_ns, "ns1.example.", s2, &b);
  // Names of the RFC 4034 §6.2 types compare lower-cased ...
  EXPECT_EQ(dns_rdata_compare(&a, &b), 0);
  // ... but the exact comparison sees the case.
  EXPECT_NE(dns_rdata_casecompare(&a, &b), 0);
  // NSEC's next name is not in that list (RFC 6840 §5.1).
  make(dns_rdatatype_nsec, "A.example. A", s3, &c);
  make(dns_rdatatype_nsec, "a.example. A", s4, &d);
  // The two NSEC records differ only in the case of one letter, so a nonzero result means that the
  // next name was compared as it stands.
  EXPECT_NE(dns_rdata_compare(&c, &d), 0);
  // Canonical order is by the wire bytes: a shorter rdata that is a
  // prefix comes first; 10.0.0.2 after 10.0.0.1.
  Bytes x1, x2, x3;
  dns_rdata_t r1, r2, r3;
  make(dns_rdatatype_a, "10.0.0.1", x1, &r1);
  make(dns_rdatatype_a, "10.0.0.2", x2, &r2);
  EXPECT_LT(dns_rdata_compare(&r1, &r2), 0);
  // Swapping the arguments must turn the sign round, which a sort relies on.
  EXPECT_GT(dns_rdata_compare(&r2, &r1), 0);
  make(dns_rdatatype_txt, "\"a\" \"b\"", x3, &r3);
  Bytes x4;
  dns_rdata_t r4;
  make(dns_rdatatype_txt, "\"a\"", x4, &r4);
  // The octets are 0161 against 01610162. They agree as far as the shorter one goes, so the length
  // decides.
  EXPECT_LT(dns_rdata_compare(&r4, &r3), 0);
}

// Digest callback that appends each piece it is given. How the rdata is cut into pieces does not
// matter to the tests, just the joined octets. It does not clear first, so callers empty the
// vector before a second digest.
kel_result_t collect(void *arg, kel_region_t *r) {
  static_cast<Bytes *>(arg)->insert(static_cast<Bytes *>(arg)->end(), r->base,
                                    r->base + r->length);
  return KEL_R_SUCCESS;
}

// A signature is computed over these octets, so the letter case of embedded names must come out
// the same for signer and validator. The test covers a type whose names are lowered and several
// whose names are kept.
TEST_F(RdataTest, DigestLowerCasesEmbeddedNames) {
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_rrsig,
                     "A 8 2 3600 20300101000000 20250101000000 1 EXAMPLE. AQID", wire),
            KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_rrsig, &r);
  Bytes digest;
  ASSERT_EQ(dns_rdata_digest(&rdata, collect, &digest), KEL_R_SUCCESS);
  // The record was parsed with "EXAMPLE." in capitals, so finding the lower-case octets proves
  // that the digest changed them on the way through.
  EXPECT_NE(hex(digest).find(hex(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e'})), std::string::npos);
  // Types outside the list keep their bytes: the NSEC next name.
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_nsec, "EXAMPLE. A", wire), KEL_R_SUCCESS);
  // Parsing again refilled wire, which may have moved its storage and changed its length, so the
  // old region can no longer be used.
  r = kel_region_t{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_nsec, &r);
  digest.clear();
  ASSERT_EQ(dns_rdata_digest(&rdata, collect, &digest), KEL_R_SUCCESS);
  EXPECT_EQ(digest, wire);
  // Nor do the types after that list: the SVCB/HTTPS target among them.
  for (const char *type : {"SVCB", "HTTPS"}) {
    // The mixed-case target makes any lowering visible when the digest is compared with the stored
    // octets.
    ASSERT_EQ(fromtext(dns_rdataclass_in, type_of(type), "1 Svc.EXAMPLE. port=53", wire),
              KEL_R_SUCCESS);
    r = kel_region_t{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, type_of(type), &r);
    digest.clear();
    ASSERT_EQ(dns_rdata_digest(&rdata, collect, &digest), KEL_R_SUCCESS);
    EXPECT_EQ(digest, wire) << type;
  }
}

// What the callback collected. The two vectors grow together, so names[i] belongs to types[i].
struct Added {
  std::vector<std::string> names;
  std::vector<dns_rdatatype_t> types;
};
// Called for each name that deserves additional data. It checks that the name is well formed and
// then stores its text, because the name object belongs to the caller and may not last beyond the
// call.
kel_result_t add_cb(void *arg, const dns_name_t *name, dns_rdatatype_t type) {
  // Its labels and offsets agree, and it is absolute.
  EXPECT_TRUE(dns_name_isvalid(name));
  EXPECT_TRUE(dns_name_isabsolute(name));
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  static_cast<Added *>(arg)->names.push_back(buf);
  static_cast<Added *>(arg)->types.push_back(type);
  return KEL_R_SUCCESS;
}

TEST_F(RdataTest, AdditionalDataNames) {
  struct {
    // A null want means that the type asks for no additional data. The expected names have no
    // final dot, because that is how dns_name_format writes them.
    const char *type, *text, *want;
    // The type to look up for the name. The hosts lead to address records, while a NAPTR with flag
    // "S" leads to an SRV lookup.
    dns_rdatatype_t wanttype;
  } table[] = {
      {"NS", "ns.example.", "ns.example", dns_rdatatype_a},
      {"MX", "10 mx.example.", "mx.example", dns_rdatatype_a},
      {"SRV", "0 0 1 srv.example.", "srv.example", dns_rdatatype_a},
      {"AFSDB", "1 afs.example.", "afs.example", dns_rdatatype_a},
      {"RT", "1 rt.example.", "rt.example", dns_rdatatype_a},
      {"KX", "1 kx.example.", "kx.example", dns_rdatatype_a},
      {"NAPTR", "1 1 \"S\" \"x\" \"\" _sip._udp.example.", "_sip._udp.example",
       dns_rdatatype_srv},
      {"CNAME", "c.example.", nullptr, 0},
      {"PTR", "p.example.", nullptr, 0},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.type);
    Bytes wire;
    ASSERT_EQ(fromtext(dns_rdataclass_in, type_of(c.type), c.text, wire), KEL_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, type_of(c.type), &r);
    Added added;
    ASSERT_EQ(dns_rdata_additionaldata(&rdata, add_cb, &added), KEL_R_SUCCESS);
    if (c.want == nullptr) {
      EXPECT_TRUE(added.names.empty());
    } else {
      // ASSERT is needed here because the next two lines read element 0.
      ASSERT_EQ(added.names.size(), 1u);
      EXPECT_EQ(added.names[0], c.want);
      EXPECT_EQ(added.types[0], c.wanttype);
    }
  }
}

// Converts stored octets to the type's C struct and back. The SOA part looks at single fields and
// changes one; the table then covers the other types by comparing octets.
TEST_F(RdataTest, StructsRoundTrip) {
  Bytes wire;
  // SOA
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_soa,
                     "ns.example. admin.example. 7 3600 900 604800 86400", wire),
            KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_soa, &r);
  dns_rdata_soa_t soa;
  // With a memory context the struct owns copies of its names, so it must be released with
  // dns_rdata_freestruct.
  ASSERT_EQ(dns_rdata_tostruct(&rdata, &soa, mctx), KEL_R_SUCCESS);
  EXPECT_EQ(soa.serial, 7u);
  EXPECT_EQ(soa.minimum, 86400u);
  EXPECT_EQ(soa.common.rdtype, dns_rdatatype_soa);
  Name ns("ns.example.");
  EXPECT_TRUE(dns_name_equal(&soa.origin, ns.get()));
  // Changing a field before building proves that fromstruct reads the struct and does not pass the
  // old octets through.
  soa.serial = 8;
  unsigned char buf[512];
  kel_buffer_t target;
  kel_buffer_init(&target, buf, sizeof(buf));
  dns_rdata_t built = DNS_RDATA_INIT;
  ASSERT_EQ(dns_rdata_fromstruct(&built, dns_rdataclass_in, dns_rdatatype_soa, &soa, &target),
            KEL_R_SUCCESS);
  // The struct may go before built is used, since built points into buf, where fromstruct wrote
  // the octets.
  dns_rdata_freestruct(&soa);
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_soa, Bytes(built.data, built.data + built.length)),
            "ns.example. admin.example. 8 3600 900 604800 86400");

  // Each struct type: tostruct (copying and not), fromstruct gives the bytes back.
  struct {
    const char *type, *text;
    // The loop works on untyped storage, so the row has to say how large its struct is. A new row
    // needs the struct that tostruct fills in for that type.
    std::size_t size;
  } table[] = {
      {"NS", "ns.example.", sizeof(dns_rdata_ns_t)},
      {"CNAME", "c.example.", sizeof(dns_rdata_cname_t)},
      {"DNAME", "d.example.", sizeof(dns_rdata_dname_t)},
      {"PTR", "p.example.", sizeof(dns_rdata_ptr_t)},
      {"MX", "10 mx.example.", sizeof(dns_rdata_mx_t)},
      {"A", "192.0.2.1", sizeof(dns_rdata_in_a_t)},
      {"AAAA", "2001:db8::1", sizeof(dns_rdata_in_aaaa_t)},
      {"TXT", "\"a\" \"bc\"", sizeof(dns_rdata_txt_t)},
      {"SPF", "\"v=spf1\"", sizeof(dns_rdata_txt_t)},
      {"HINFO", "\"cpu\" \"os\"", sizeof(dns_rdata_hinfo_t)},
      {"SRV", "1 2 3 t.example.", sizeof(dns_rdata_in_srv_t)},
      {"NAPTR", "1 2 \"a\" \"b\" \"c\" r.example.", sizeof(dns_rdata_in_naptr_t)},
      {"DS", "1 8 2 AABB", sizeof(dns_rdata_ds_t)},
      {"DLV", "1 8 2 AABB", sizeof(dns_rdata_ds_t)},
      {"DNSKEY", "257 3 8 AwEAAQ==", sizeof(dns_rdata_dnskey_t)},
      {"KEY", "256 3 8 AwEAAQ==", sizeof(dns_rdata_key_t)},
      {"RRSIG", "A 8 2 3600 20300101000000 20250101000000 1 example. AQID",
       sizeof(dns_rdata_rrsig_t)},
      {"SIG", "TYPE0 8 0 0 20300101000000 20250101000000 1 example. AQID",
       sizeof(dns_rdata_sig_t)},
      {"NSEC", "n.example. A NSEC", sizeof(dns_rdata_nsec_t)},
      {"NSEC3", "1 1 5 AB 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A", sizeof(dns_rdata_nsec3_t)},
      {"NSEC3PARAM", "1 0 5 AB", sizeof(dns_rdata_nsec3param_t)},
      {"KEYDATA", "20250101000000 20250201000000 0 257 3 8 AwEAAQ==",
       sizeof(dns_rdata_keydata_t)},
      {"TSIG", "hmac-md5.sig-alg.reg.int. 1 300 2 AQI= 7 0 0", sizeof(dns_rdata_tsig_t)},
      {"TKEY", "alg. 1 2 3 0 1 AQ== 0", sizeof(dns_rdata_tkey_t)},
      {"CAA", "0 issue \"ca.example\"", sizeof(dns_rdata_caa_t)},
      {"TLSA", "3 1 1 AABB", sizeof(dns_rdata_tlsa_t)},
      {"SMIMEA", "3 1 1 AABB", sizeof(dns_rdata_smimea_t)},
      {"CDS", "1 8 2 AABB", sizeof(dns_rdata_cds_t)},
      {"CDNSKEY", "257 3 8 AwEAAQ==", sizeof(dns_rdata_cdnskey_t)},
      {"SSHFP", "1 1 AABB", sizeof(dns_rdata_sshfp_t)},
      {"URI", "1 2 \"http://x/\"", sizeof(dns_rdata_uri_t)},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.type);
    dns_rdatatype_t t = type_of(c.type);
    // TSIG and TKEY are defined for class ANY, and the other rows use IN.
    dns_rdataclass_t cl = (t == dns_rdatatype_tsig || t == dns_rdatatype_tkey) ? dns_rdataclass_any
                                                                              : dns_rdataclass_in;
    ASSERT_EQ(fromtext(cl, t, c.text, wire), KEL_R_SUCCESS);
    // The first pass borrows from the rdata and the second copies through mctx. Both have to
    // rebuild the same octets.
    for (kel_mem_t *m : {static_cast<kel_mem_t *>(nullptr), mctx}) {
      // Fresh zeroed storage for every pass, so a field that tostruct fails to set cannot be
      // hidden by a value from the previous pass.
      std::vector<unsigned char> st(c.size + 64, 0);
      dns_rdata_t rd = DNS_RDATA_INIT;
      kel_region_t rr{wire.data(), unsigned(wire.size())};
      dns_rdata_fromregion(&rd, cl, t, &rr);
      ASSERT_EQ(dns_rdata_tostruct(&rd, st.data(), m), KEL_R_SUCCESS);
      // Empties the shared target again. The output starts at the front of buf in each pass, and
      // the rows cannot use up the room between them.
      kel_buffer_init(&target, buf, sizeof(buf));
      dns_rdata_t out = DNS_RDATA_INIT;
      ASSERT_EQ(dns_rdata_fromstruct(&out, cl, t, st.data(), &target), KEL_R_SUCCESS);
      EXPECT_EQ(hex(Bytes(out.data, out.data + out.length)), hex(wire));
      // Without a context the struct owns nothing, so there is nothing to release in the first
      // pass.
      if (m != nullptr) dns_rdata_freestruct(st.data());
    }
  }
}

// Without a memory context a structure's names point into the rdata, so
// they stay usable after the call returns.
TEST_F(RdataTest, StructNamesWithoutContextPointIntoTheRdata) {
  struct Case {
    dns_rdatatype_t type;
    const char *text;
    const char *name;
  };
  const Case cases[] = {
      {dns_rdatatype_soa, "ns1.example. host.example. 1 2 3 4 5", "ns1.example"},
      {dns_rdatatype_rrsig,
       "A 8 2 3600 20270101000000 20260101000000 12345 signer.example. AAEC", "signer.example"},
      {dns_rdatatype_mx, "10 mail.example.", "mail.example"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Bytes wire;
    ASSERT_EQ(fromtext(dns_rdataclass_in, c.type, c.text, wire), KEL_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, c.type, &r);
    // A row fills just one of the structs, so they can share storage. The row's type decides which
    // member may be read.
    union {
      dns_rdata_soa_t soa;
      dns_rdata_rrsig_t rrsig;
      dns_rdata_mx_t mx;
    } st;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &st, nullptr), KEL_R_SUCCESS);
    // Picks the name to check: origin for SOA, signer for RRSIG, mx for MX. Reading a member other
    // than the one filled would interpret the wrong layout.
    const dns_name_t *n = c.type == dns_rdatatype_soa     ? &st.soa.origin
                          : c.type == dns_rdatatype_rrsig ? &st.rrsig.signer
                                                          : &st.mx.mx;
    kel_region_t nr;
    dns_name_toregion(n, &nr);
    // The name's octets must lie wholly inside wire. A name held in a local of the conversion
    // function might still print correctly by luck, so the address is checked as well as the text.
    EXPECT_TRUE(nr.base >= wire.data() && nr.base + nr.length <= wire.data() + wire.size());
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(n, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.name);
  }
}

// Walks the strings of a TXT and the options of an OPT with first, current and next. Each loop
// ends on the first result that is not success, and the collected list shows whether it ended at
// the right place.
TEST_F(RdataTest, TxtAndOptIteration) {
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_txt, "\"a\" \"\" \"xyz\"", wire),
            KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_txt, &r);
  dns_rdata_txt_t txt;
  ASSERT_EQ(dns_rdata_tostruct(&rdata, &txt, nullptr), KEL_R_SUCCESS);
  std::vector<std::string> got;
  for (kel_result_t res = dns_rdata_txt_first(&txt); res == KEL_R_SUCCESS;
       res = dns_rdata_txt_next(&txt)) {
    dns_rdata_txt_string_t s;
    ASSERT_EQ(dns_rdata_txt_current(&txt, &s), KEL_R_SUCCESS);
    // The strings carry a length and no NUL, so the length has to be passed. The empty string in
    // the middle must appear as an item and not end the walk.
    got.emplace_back(reinterpret_cast<char *>(s.data), s.length);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "xyz"}));

  // Two options, each with a 16-bit code and length: code 3 with the 4 octets 6e736964, then code
  // 10 with length 0, which ends exactly at the end of the data.
  Bytes opt = unhex("000300046e736964000a0000");
  Bytes parsed;
  ASSERT_EQ(fromwire(dns_rdataclass_in, dns_rdatatype_opt, opt, parsed), KEL_R_SUCCESS);
  r = kel_region_t{parsed.data(), unsigned(parsed.size())};
  // In an OPT record the class field holds the sender's UDP payload size, so 4096 is a size here
  // and not a real class.
  dns_rdata_fromregion(&rdata, 4096, dns_rdatatype_opt, &r);
  dns_rdata_opt_t o;
  ASSERT_EQ(dns_rdata_tostruct(&rdata, &o, nullptr), KEL_R_SUCCESS);
  std::vector<unsigned int> codes;
  for (kel_result_t res = dns_rdata_opt_first(&o); res == KEL_R_SUCCESS;
       res = dns_rdata_opt_next(&o)) {
    dns_rdata_opt_opcode_t op;
    ASSERT_EQ(dns_rdata_opt_current(&o, &op), KEL_R_SUCCESS);
    // Packs code and length into one number for comparison: 3 * 100 + 4 = 304 and 10 * 100 + 0 =
    // 1000.
    codes.push_back(op.opcode * 100 + op.length);
  }
  EXPECT_EQ(codes, (std::vector<unsigned int>{304, 1000}));
  // OPT has no text form of its own.
  EXPECT_EQ(totext(4096, dns_rdatatype_opt, parsed), "\\# 12 000300046E736964000A0000");
}

// Dynamic update uses records that have a type and class but no data. An A record would normally
// need 4 octets, so the flag must make both conversions succeed and write nothing.
TEST_F(RdataTest, UpdateRdataIsEmpty) {
  dns_rdata_t rdata = DNS_RDATA_INIT;
  rdata.type = dns_rdatatype_a;
  rdata.rdclass = dns_rdataclass_any;
  rdata.flags = DNS_RDATA_UPDATE;
  unsigned char buf[16];
  kel_buffer_t target;
  kel_buffer_init(&target, buf, sizeof(buf));
  // No compression context is passed, which is acceptable here because there is no name to render.
  EXPECT_EQ(dns_rdata_towire(&rdata, nullptr, &target), KEL_R_SUCCESS);
  EXPECT_EQ(target.used, 0u);
  EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &target), KEL_R_SUCCESS);
  EXPECT_EQ(target.used, 0u);
}

// Names and fixed fields only (NS, MX, SRV, SOA): the names are found
// without the field walk, and damaged stored forms still give what the
// walk gives.
TEST_F(RdataTest, NameAndFixedFieldTypesRenderAndNameTheirHost) {
  // Stored form in hex: ns.example., a.example. and the five 32-bit numbers 1 to 5. Kept in a
  // variable because two rows are made from it by adding or removing an octet.
  const std::string soa = "026e73076578616d706c6500" "0161076578616d706c6500"
                          "0000000100000002000000030000000400000005";
  // SOA names no host for additional data: that side always succeeds.
  struct {
    const char *type;
    std::string rdata;  // hex
    // Result expected from rendering, and for types other than SOA from the additional-data call
    // too.
    kel_result_t result;
    // Shows where compression applies. In the SOA both names end in c00c, since both share
    // "example." with the name at offset 12. The SRV target stays in full. Null means that the
    // rendering fails.
    const char *rendered;  // hex, after "example." at 12
    const char *additional;
  } table[] = {
      {"SOA", soa, KEL_R_SUCCESS,
       "026e73c00c0161c00c0000000100000002000000030000000400000005", nullptr},
      {"SOA", soa + "ff", KEL_R_SUCCESS,  // junk after the fields
       "026e73c00c0161c00c0000000100000002000000030000000400000005ff", nullptr},
      {"SOA", soa.substr(0, soa.size() - 2), DNS_R_FORMERR, nullptr, nullptr},  // a serial short
      {"SOA", "026e730000", DNS_R_FORMERR, nullptr, nullptr},  // names and no numbers

      {"NS", "026e73076578616d706c6500", KEL_R_SUCCESS, "026e73c00c", "ns.example"},
      {"MX", "000a026d78076578616d706c6500", KEL_R_SUCCESS, "000a026d78c00c", "mx.example"},
      {"SRV", "0001000200350373727600", KEL_R_SUCCESS, "0001000200350373727600", "srv"},
      {"NS", "01780000ff", KEL_R_SUCCESS, "01780000ff", "x"},  // junk after the name
      {"MX", "000a05616263", DNS_R_FORMERR, nullptr, nullptr},  // name runs off the end
      {"MX", "000a", DNS_R_FORMERR, nullptr, nullptr},          // no name at all
      {"MX", "00", DNS_R_FORMERR, nullptr, nullptr},            // short preference
      {"NS", "c00c", DNS_R_FORMERR, nullptr, nullptr},          // a pointer in stored form
  };
  for (const auto &c : table) {
    SCOPED_TRACE(std::string(c.type) + " " + c.rdata);
    Bytes wire = unhex(c.rdata);
    auto [result, rendered] = render_after_example(type_of(c.type), wire);
    EXPECT_EQ(result, c.result);
    // On failure the rendered part must be empty, so octets written before the damage was found
    // have to be taken back.
    EXPECT_EQ(rendered, c.rendered != nullptr ? c.rendered : "");

    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{wire.data(), unsigned(wire.size())};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, type_of(c.type), &r);
    Added added;
    // SOA is set apart because its additional-data call succeeds without reading the names, even
    // when the same octets cannot be rendered.
    bool soa_type = type_of(c.type) == dns_rdatatype_soa;
    EXPECT_EQ(dns_rdata_additionaldata(&rdata, add_cb, &added),
              soa_type ? kel_result_t(KEL_R_SUCCESS) : c.result);
    if (c.additional != nullptr) {
      ASSERT_EQ(added.names.size(), 1u);
      EXPECT_EQ(added.names[0], c.additional);
    } else {
      // Covers the damaged rows as well: no name may be reported from data that turns out to be
      // broken.
      EXPECT_TRUE(added.names.empty());
    }
  }
}

// Stored octets may be damaged or have no text form. Printing must still succeed, using the
// generic \# form, so that the record can be shown and read back.
TEST_F(RdataTest, DamagedStoredRdataPrintsGenerically) {
  // An MX whose name runs off the end (e.g. from a damaged raw file).
  Bytes bad = unhex("000a05616263");
  // The label claims 5 octets and 3 are left, so the MX printer cannot finish. All 6 octets,
  // preference included, appear in the generic form.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_mx, bad), "\\# 6 000A05616263");
  // An APL item of another address family with a long address part is
  // valid wire but has no text form: generic, never a copy past 16 bytes.
  Bytes apl = unhex("000300140102030405060708090a0b0c0d0e0f1011121314");
  Bytes parsed;
  ASSERT_EQ(fromwire(dns_rdataclass_in, dns_rdatatype_apl, apl, parsed), KEL_R_SUCCESS);
  // The item is family 3, prefix 0 and a length of hex 14, which is 20. With the 4 octets in front
  // that makes 24, so just the start of the text needs checking.
  EXPECT_EQ(totext(dns_rdataclass_in, dns_rdatatype_apl, parsed).substr(0, 6), "\\# 24 ");
  // Non-canonical maps are refused: trailing zero octets of an APL
  // address or an NXT bitmap.
  EXPECT_EQ(fromwire(dns_rdataclass_in, dns_rdatatype_apl, unhex("000120020a00"), parsed),
            DNS_R_FORMERR);
  // The next name is the root, then comes the bit map 40 00 00. The zero octets at the end add no
  // types, and accepting them would allow several encodings of one set.
  EXPECT_EQ(fromwire(dns_rdataclass_in, dns_rdatatype_nxt, unhex("00400000"), parsed),
            DNS_R_FORMERR);
}

// Groups the small queries on an rdata: the type a signature covers, the host name check on
// embedded names, and the check on owner names.
TEST_F(RdataTest, CoversKeytagAndChecks) {
  Bytes wire;
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_rrsig,
                     "NSEC3 8 2 3600 20300101000000 20250101000000 1 example. AQID", wire),
            KEL_R_SUCCESS);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_rrsig, &r);
  EXPECT_EQ(dns_rdata_covers(&rdata), dns_rdatatype_nsec3);

  // Parsed without options, so the underscore is accepted. The name check below is a separate
  // step.
  ASSERT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_mx, "10 bad_host.example.", wire),
            KEL_R_SUCCESS);
  r = kel_region_t{wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_mx, &r);
  dns_fixedname_t fn;
  dns_name_t *bad = dns_fixedname_initname(&fn);
  // Besides returning false, the call stores the offending name in bad, so a caller can report it.
  EXPECT_FALSE(dns_rdata_checknames(&rdata, nullptr, bad));
  char b[DNS_NAME_FORMATSIZE];
  dns_name_format(bad, b, sizeof(b));
  EXPECT_STREQ(b, "bad_host.example");
  // The same text as above now fails, because the two options turn the check on and make it an
  // error.
  EXPECT_EQ(fromtext(dns_rdataclass_in, dns_rdatatype_mx, "10 bad_host.example.", wire, nullptr,
                     DNS_RDATA_CHECKNAMES | DNS_RDATA_CHECKNAMESFAIL),
            DNS_R_BADNAME);

  // One name for each case: a plain host name, a name with underscore labels and a wildcard.
  Name host("www.example."), under("_sip._udp.example."), wild("*.example.");
  EXPECT_TRUE(dns_rdata_checkowner(host.get(), dns_rdataclass_in, dns_rdatatype_a, false));
  EXPECT_FALSE(dns_rdata_checkowner(under.get(), dns_rdataclass_in, dns_rdatatype_a, false));
  // The underscore name is refused as the owner of an A record but allowed for SRV, whose owners
  // are service names and not hosts.
  EXPECT_TRUE(dns_rdata_checkowner(under.get(), dns_rdataclass_in, dns_rdatatype_srv, false));
  EXPECT_TRUE(dns_rdata_checkowner(wild.get(), dns_rdataclass_in, dns_rdatatype_a, true));
  // The last argument says whether a wildcard owner is allowed, so the same name passes with true
  // and fails with false.
  EXPECT_FALSE(dns_rdata_checkowner(wild.get(), dns_rdataclass_in, dns_rdatatype_a, false));
}

}  // namespace
