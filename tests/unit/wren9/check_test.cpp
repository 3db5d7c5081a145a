// The rules of the configuration check: one case per rule and fault, each
// a small configuration that parses, with the line the message must name.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <wren9/check.h>
#include <wren9/getaddresses.h>

namespace {

// Feeds small configuration texts to the parser and the configuration check, then compares the
// result code and the captured stderr with what each test expects. The fixture holds the memory
// context, the parser and the parsed trees; tables of cases drive the parameterized tests, and
// googletest builds a new fixture for every case, so no tree passes from one case to the next.
// Later tests cover a zone added at run time, a reload against an older tree, the spelling of zone
// paths and address lookup. Stderr captures cannot nest, so a text must be parsed before the
// capture around a check begins.
class CheckTest : public ::testing::Test {
 protected:
  // The context comes first because the parser is created from it. A fatal failure here makes
  // googletest skip the test body, so the bodies can use mctx_ and parser_ without testing them
  // for null.
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
  }
  // Undoes SetUp in reverse: the trees are destroyed through the parser, and the parser was
  // created from the memory context, so neither may go before what depends on it. googletest runs
  // this after a failed ASSERT in the body too, which is why the tests can return early without
  // cleaning up.
  void TearDown() override {
    // The destroy call gets the address of the loop's copy, so the pointers inside objs_ are not
    // reset and dangle from here on. That is harmless because this fixture object is not used for
    // another test.
    for (auto *o : objs_) cfg_obj_destroy(parser_, &o);
    cfg_parser_destroy(&parser_);
    kel_mem_destroy(&mctx_);
  }
  // Parses one text under the file name "test.conf", the name that the expected messages carry.
  // The returned tree belongs to the fixture and stays valid until TearDown, so callers must not
  // destroy it. A text that does not parse marks the test as failed and may give null; callers
  // still have to test for that before they use the tree.
  cfg_obj_t *parse(const std::string &text, const cfg_type_t *type = &cfg_type_kestrelconf) {
    kel_buffer_t b;
    // The buffer works on the string's own bytes, hence the cast away from const, and text must
    // stay alive until the parse returns. The size is given twice, as the extent of the buffer and
    // then as the amount of it that is filled; the terminating NUL is not counted in either.
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    cfg_obj_t *obj = nullptr;
    // What the parser prints is held back and shown only beside a failed expectation. googletest
    // allows one stderr capture at a time, so calling parse while a test has its own capture open
    // would abort the program.
    testing::internal::CaptureStderr();
    kel_result_t r = cfg_parse_buffer2(parser_, &b, "test.conf", type, &obj);
    std::string errors = testing::internal::GetCapturedStderr();
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a pointer. The text itself is printed too, since many cases share this line.
    EXPECT_EQ(r, KEL_R_SUCCESS) << errors << text;
    // Registered even when the result above was not a success, so that a tree handed out in spite
    // of an error is still released.
    if (obj != nullptr) objs_.push_back(obj);
    return obj;
  }
  // Runs the whole check; returns its result and what it logged.
  std::pair<kel_result_t, std::string> check(const std::string &text) {
    // Parsing comes before the capture below, because parse opens and closes a capture of its own.
    // It also keeps parser output out of the returned log, which some tests require to be empty.
    cfg_obj_t *config = parse(text);
    // KEL_R_UNEXPECTED is neither the KEL_R_FAILURE nor the KEL_R_SUCCESS that callers expect, so
    // a text that does not parse cannot pass for one that the check refused.
    if (config == nullptr) return {KEL_R_UNEXPECTED, ""};
    testing::internal::CaptureStderr();
    // The null second argument stands where a log context would go; the messages are then read
    // from stderr, which is what the capture relies on.
    kel_result_t r = wren9_check_kestrelconf(config, nullptr, mctx_);
    return {r, testing::internal::GetCapturedStderr()};
  }
  kel_mem_t *mctx_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  // Owns every tree the tests parse, whether through parse or pushed by hand as ZoneCheck does.
  // Trees live side by side until TearDown, which the reload tests need because they compare two
  // of them.
  std::vector<cfg_obj_t *> objs_;
};

// The check's result as expected, and its log empty ("" expected) or
// holding the message.
void expect_outcome(const char *what, kel_result_t result, const std::string &log,
                    kel_result_t expected, const char *message) {
  // Non-fatal, so that a wrong result code does not hide a wrong message: both are reported for
  // the same case, along with the log.
  EXPECT_EQ(result, expected) << what << "\nlogged:\n" << log;
  // An empty expected message is the strict case: a single stray warning fails the test. A message
  // that is given need only occur somewhere in the log, so further lines beside it are accepted.
  if (message[0] == '\0') {
    EXPECT_EQ(log, "") << what;
  } else {
    EXPECT_NE(log.find(message), std::string::npos) << what << "\nlogged:\n" << log;
  }
}

// One row of the failing or passing table. The members point at string literals, which live as
// long as the program, so the copies that ValuesIn makes of a row stay valid.
struct Case {
  const char *what;
  const char *text;
  const char *message;  // with "test.conf:LINE: " of the offending object
};

// Each of these parses and must fail the check with the message shown.
const Case failing[] = {
    {"dns64 prefix length",
     "options {\n dns64 64:ff9b::/80 { };\n};\n",
     "test.conf:2: dns64 requires an IPv6 prefix of length 32, 40, 48, 56, 64 or 96"},
    {"dns64 IPv4 prefix",
     "options {\n dns64 10.0.0.0/32 { };\n};\n",
     "test.conf:2: dns64 requires an IPv6 prefix"},
    {"disable-empty-zone not a name",
     "options {\n disable-empty-zone \"a..b\";\n};\n",
     "test.conf:2: 'a..b' is not a valid name"},
    {"zone name not a name",
     "zone \"bad..example\" {\n type master;\n file \"x\";\n};\n",
     "test.conf:1: 'bad..example' is not a valid name"},
    {"lookaside without anchor",
     "options {\n dnssec-lookaside \"dlv.example\";\n};\n",
     "test.conf:2: dnssec-lookaside 'dlv.example': missing 'trust-anchor'"},
    {"key without secret",
     "key \"k\" {\n algorithm hmac-md5;\n};\n",
     "test.conf:1: key 'k' must have both 'secret' and 'algorithm' defined"},
    {"key without algorithm",
     "key \"k\" {\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:1: key 'k' must have both 'secret' and 'algorithm' defined"},
    {"unknown key algorithm",
     "key \"k\" {\n algorithm hmac-sha3;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:2: key 'k': unknown algorithm 'hmac-sha3'"},
    {"algorithm with a longer prefix",
     "key \"k\" {\n algorithm hmac-sha2560;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:2: key 'k': unknown algorithm 'hmac-sha2560'"},
    {"secret not base64",
     "key \"k\" {\n algorithm hmac-sha256;\n secret \"not*base64\";\n};\n",
     "test.conf:3: key 'k': bad secret"},
    {"truncation below half the digest",
     "key \"k\" {\n algorithm hmac-sha256-120;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:2: key 'k': hmac-sha256 truncation must be from 128 to 256 bits"},
    {"truncation below 80",
     "key \"k\" {\n algorithm hmac-md5-72;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:2: key 'k': hmac-md5 truncation must be from 80 to 128 bits"},
    {"truncation above the digest",
     "key \"k\" {\n algorithm hmac-sha1-168;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:2: key 'k': hmac-sha1 truncation must be from 80 to 160 bits"},
    {"duplicate key",
     "key \"k\" {\n algorithm hmac-md5;\n secret \"c2VjcmV0\";\n};\n"
     "key \"K.\" {\n algorithm hmac-md5;\n secret \"c2VjcmV0\";\n};\n",
     "test.conf:5: key 'K.': already exists; previous definition: test.conf:1"},
    {"zone without type",
     "zone \"example\" {\n file \"x\";\n};\n",
     "test.conf:1: zone 'example': type not present"},
    {"master without file",
     "zone \"example\" {\n type master;\n};\n",
     "test.conf:1: zone 'example': missing 'file' entry"},
    {"slave without masters",
     "zone \"example\" {\n type slave;\n file \"x\";\n};\n",
     "test.conf:1: zone 'example': missing 'masters' entry"},
    {"stub without masters",
     "zone \"example\" {\n type stub;\n};\n",
     "test.conf:1: zone 'example': missing 'masters' entry"},
    {"duplicate zone, names compared as names",
     "zone \"Example.\" {\n type master;\n file \"a\";\n};\n"
     "zone \"example\" {\n type master;\n file \"b\";\n};\n",
     "test.conf:5: zone 'example': already exists; previous definition: test.conf:1"},
    {"duplicate view",
     "view \"v\" {\n};\nview \"v\" IN {\n};\n",
     "test.conf:3: view 'v': already exists; previous definition: test.conf:1"},
    {"top-level zone beside views",
     "view \"v\" {\n};\nzone \"example\" {\n type master;\n file \"a\";\n};\n",
     "test.conf:3: zone 'example': when using 'view' statements, all zones must be in views"},
    {"zone class differs from the view",
     "view \"v\" CH {\n zone \"example\" IN {\n  type master;\n  file \"a\";\n };\n};\n",
     "test.conf:2: zone 'example': wrong class for view 'v'"},
    {"top-level zone of another class than the default view",
     "zone \"example\" CH {\n type master;\n file \"a\";\n};\n",
     "test.conf:1: zone 'example': wrong class for view '_default'"},
    {"attach-cache naming a later view with other settings",
     "view \"a\" {\n attach-cache \"b\";\n max-ncache-ttl 60;\n};\nview \"b\" {\n};\n",
     "test.conf:5: views a and b can't share the cache"},
    {"unknown view class",
     "view \"v\" BOGUS {\n};\n",
     "test.conf:1: 'BOGUS' is not a valid value for 'class'"},
    {"undefined acl",
     "options {\n allow-query { trusted; };\n};\n",
     "test.conf:2: undefined ACL 'trusted'"},
    {"undefined acl, negated in a nested list",
     "options {\n allow-transfer { { !nope; }; };\n};\n",
     "test.conf:2: undefined ACL 'nope'"},
    {"undefined acl in listen-on",
     "options {\n listen-on port 53 { mine; };\n};\n",
     "test.conf:2: undefined ACL 'mine'"},
    {"undefined acl in a zone inside a view",
     "view \"v\" {\n zone \"example\" {\n  type master;\n  file \"a\";\n"
     "  allow-update { other; };\n };\n};\n",
     "test.conf:5: undefined ACL 'other'"},
    {"acl loop",
     "acl \"a\" { b; };\nacl \"b\" { a; };\n",
     "test.conf:1: acl 'a': refers to itself"},
    {"undefined key in an address match list",
     "options {\n allow-update { key \"nokey\"; };\n};\n",
     "test.conf:2: undefined key 'nokey'"},
    {"key of another view",
     "view \"a\" {\n key \"ka\" {\n  algorithm hmac-md5;\n  secret \"c2VjcmV0\";\n };\n};\n"
     "view \"b\" {\n match-clients { key \"ka\"; };\n};\n",
     "test.conf:8: undefined key 'ka'"},
    {"undefined masters list",
     "zone \"example\" {\n type slave;\n masters { primaries; };\n};\n",
     "test.conf:3: masters list 'primaries' not defined"},
    {"undefined masters key",
     "zone \"example\" {\n type slave;\n masters { 192.0.2.1 key \"mk\"; };\n};\n",
     "test.conf:3: undefined key 'mk'"},
    {"masters list naming itself",
     "masters \"m\" { m; };\n",
     "test.conf:1: masters list 'm' refers to itself"},
    {"undefined server key",
     "server 192.0.2.1 {\n keys \"sk\";\n};\n",
     "test.conf:2: undefined key 'sk'"},
    {"undefined control key",
     "controls {\n inet 127.0.0.1 allow { any; } keys { \"ck\"; };\n};\n",
     "test.conf:2: undefined key 'ck'"},
    {"port out of range",
     "options {\n port 70000;\n};\n",
     "test.conf:2: port 70000 out of range"},
    {"server port 65535",
     "options {\n port 65535;\n};\n",
     "test.conf:2: port 65535 out of range"},
    {"listen-on port 65535",
     "options {\n listen-on port 65535 { any; };\n};\n",
     "test.conf:2: port 65535 out of range"},
    {"forwarders port",
     "options {\n forwarders port 65536 { 192.0.2.1; };\n};\n",
     "test.conf:2: port 65536 out of range"},
    {"reversed port range",
     "options {\n use-v4-udp-ports { range 2000 1000; };\n};\n",
     "test.conf:2: port range 2000 1000 is reversed"},
    {"rate-limit slip",
     "options {\n rate-limit {\n  slip 11;\n };\n};\n",
     "test.conf:3: rate-limit: 'slip 11' out of range 0 to 10"},
    {"rate-limit window 0",
     "options {\n rate-limit {\n  window 0;\n };\n};\n",
     "test.conf:3: rate-limit: 'window 0' out of range 1 to 3600"},
    {"rate-limit responses",
     "options {\n rate-limit {\n  responses-per-second 1001;\n };\n};\n",
     "test.conf:3: rate-limit: 'responses-per-second 1001' out of range 0 to 1000"},
    {"rate-limit ipv6 prefix",
     "options {\n rate-limit {\n  ipv6-prefix-length 65;\n };\n};\n",
     "test.conf:3: rate-limit: 'ipv6-prefix-length 65' out of range 16 to 64"},
    {"rate-limit table sizes",
     "options {\n rate-limit {\n  min-table-size 1000;\n  max-table-size 999;\n };\n};\n",
     "test.conf:4: rate-limit: 'max-table-size 999' out of range 1000"},
    {"attach-cache with different settings",
     "view \"a\" {\n attach-cache \"c\";\n max-cache-ttl 60;\n};\n"
     "view \"b\" {\n attach-cache \"c\";\n max-cache-ttl 120;\n};\n",
     "test.conf:5: views a and b can't share the cache due to configuration parameter mismatch"},
    {"allow-new-zones in two views of one name",
     "view \"v\" IN {\n allow-new-zones yes;\n};\nview \"v\" CH {\n allow-new-zones yes;\n};\n",
     "test.conf:4: view 'v': allow-new-zones needs a view name unique across classes"},
    {"update-policy local without a session key file",
     "options {\n session-keyfile none;\n};\n"
     "zone \"example\" {\n type master;\n file \"a\";\n update-policy local;\n};\n",
     "test.conf:7: update-policy local requires a session key file"},
    {"search domain with a quote character",
     "pebble {\n search { \"exa\\\"mple\"; };\n};\n",
     "test.conf:2: bad search domain"},
    {"search domain with a brace",
     "pebble {\n search { \"a}b\"; };\n};\n",
     "test.conf:2: bad search domain"},
    {"rrset-order type",
     "options {\n rrset-order { type BOGUS order fixed; };\n};\n",
     "test.conf:2: 'BOGUS' is not a valid value for 'type'"},
    {"update-policy type",
     "zone \"example\" {\n type master;\n file \"a\";\n"
     " update-policy { grant k. zonesub NOSUCHTYPE; };\n};\n",
     "test.conf:4: 'NOSUCHTYPE' is not a valid value for 'type'"},
    {"session-keyalg",
     "options {\n session-keyalg \"hmac-sha3\";\n};\n",
     "test.conf:2: 'hmac-sha3' is not a valid value for 'session-keyalg'"},
    {"session-keyalg cut below half the digest",
     "options {\n session-keyalg hmac-sha256-8;\n};\n",
     "test.conf:2: session-keyalg: hmac-sha256 truncation must be from 128 to 256 bits"},
    {"session-keyalg cut above the digest",
     "options {\n session-keyalg hmac-sha1-200;\n};\n",
     "test.conf:2: session-keyalg: hmac-sha1 truncation must be from 80 to 160 bits"},
    {"session-keyalg cut without bits",
     "options {\n session-keyalg hmac-md5-;\n};\n",
     "test.conf:2: session-keyalg: hmac-md5 truncation must be from 80 to 128 bits"},
    {"preferred-glue",
     "options {\n preferred-glue MX;\n};\n",
     "test.conf:2: 'MX' is not a valid value for 'preferred-glue'"},
    {"two slave zones with one file",
     "masters \"m\" { 192.0.2.1; };\n"
     "zone \"a.example\" {\n type slave;\n masters { m; };\n file \"s.db\";\n};\n"
     "zone \"b.example\" {\n type slave;\n masters { m; };\n file \"s.db\";\n};\n",
     "test.conf:7: zone 'b.example': file 's.db' is also the file of zone 'a.example' "
     "(test.conf:2), and each writes it"},
    {"a read-only master with the file of a slave",
     "zone \"a.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s.db\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"s.db\";\n};\n",
     "test.conf:6: zone 'b.example': file 's.db' is also the file of zone 'a.example' "
     "(test.conf:1), and that zone writes it"},
    {"a master taking updates (allowed in options) with a read-only master's file",
     "options {\n allow-update { 10.0.0.1; };\n};\n"
     "view \"v\" {\n allow-update { none; };\n"
     " zone \"a.example\" {\n  type master;\n  file \"m.db\";\n };\n};\n"
     "view \"w\" {\n zone \"a.example\" {\n  type master;\n  file \"m.db\";\n };\n};\n",
     "test.conf:12: zone 'a.example': file 'm.db' is also the file of zone 'a.example' "
     "(test.conf:6), and this zone writes it"},
    {"a master with update-policy and a third zone after it",
     "zone \"a.example\" {\n type master;\n file \"m.db\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"m.db\";\n update-policy local;\n};\n"
     "zone \"c.example\" {\n type master;\n file \"m.db\";\n};\n",
     "test.conf:10: zone 'c.example': file 'm.db' is also the file of zone 'b.example' "
     "(test.conf:5), and that zone writes it"},
    {"a master signed in place with a read-only master's file",
     "zone \"a.example\" {\n type master;\n file \"m.db\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"m.db\";\n auto-dnssec maintain;\n};\n",
     "test.conf:5: zone 'b.example': file 'm.db' is also the file of zone 'a.example' "
     "(test.conf:1), and this zone writes it"},
    // One file under two names: as the server opens it, relative names
    // are under the directory.
    {"a slave's file named from the directory and from the root",
     "options {\n directory \"/srv/kestrel\";\n};\n"
     "zone \"a.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s.db\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"/srv/kestrel/s.db\";\n};\n",
     "test.conf:9: zone 'b.example': file '/srv/kestrel/s.db' is also the file of zone "
     "'a.example' (test.conf:4), and that zone writes it"},
    {"a file named with ./ and with a repeated slash",
     "zone \"a.example\" {\n type master;\n file \"./zones//m.db\";\n update-policy local;\n};\n"
     "zone \"b.example\" {\n type master;\n file \"zones/m.db\";\n};\n",
     "test.conf:6: zone 'b.example': file 'zones/m.db' is also the file of zone 'a.example' "
     "(test.conf:1), and that zone writes it"},
    {"a relative directory",
     "options {\n directory \"zones/./\";\n};\n"
     "zone \"a.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s.db\";\n};\n"
     "zone \"b.example\" {\n type slave;\n masters { 192.0.2.1; };\n"
     " file \"./s.db\";\n};\n",
     "test.conf:9: zone 'b.example': file './s.db' is also the file of zone 'a.example' "
     "(test.conf:4), and each writes it"},
};

// Adding the parameter interface to CheckTest gives the table tests the same parse and check
// helpers as the plain TEST_F tests.
class FailingCase : public CheckTest, public ::testing::WithParamInterface<Case> {};

// Runs one row of the failing table. The truncation rows show how a range comes about: the lower
// bound is half the digest but at least 80 bits. For hmac-sha256 half is 128, so 120 is refused;
// for hmac-md5 half is 64, so 80 applies and 72 is refused; hmac-sha1 allows 80 to 160, so 168 is
// too long.
TEST_P(FailingCase, FailsWithMessageAtTheLine) {
  const Case &c = GetParam();
  auto [result, log] = check(c.text);
  // The exact code matters. Testing merely for "not success" would also accept the
  // KEL_R_UNEXPECTED that check returns for a text that did not parse.
  EXPECT_EQ(result, KEL_R_FAILURE) << c.what;
  // The position is part of the searched text, so the right message at the wrong line fails as
  // well. Adding or removing a newline in a row's text therefore means changing its expected line
  // number.
  EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\nlogged:\n" << log;
}

// googletest names these tests by their index in the table, as in
// Rules/FailingCase.FailsWithMessageAtTheLine/0. A row inserted in the middle renumbers those
// after it, which matters to filters that select by number; the "what" text in the output
// identifies the row.
INSTANTIATE_TEST_SUITE_P(Rules, FailingCase, ::testing::ValuesIn(failing));

// Each of these is right and must pass (some log warnings).
const Case passing[] = {
    {"every dns64 length", "options {\n dns64 64:ff9b::/96 { };\n dns64 2001:db8::/32 { };\n"
                           " dns64 2001:db8:1::/48 { suffix ::; };\n};\n", ""},
    {"master with a database", "zone \"example\" {\n type master;\n database \"rbt\";\n};\n", ""},
    {"slave with a masters list",
     "masters \"m\" port 5300 { 192.0.2.1 key \"k\"; 2001:db8::1 port 53; };\n"
     "masters \"all\" { m; 192.0.2.9; };\n"
     "key \"k\" {\n algorithm hmac-sha256;\n secret \"c2VjcmV0\";\n};\n"
     "zone \"example\" {\n type slave;\n masters { all; };\n};\n", ""},
    {"keys, truncations at the bounds",
     "key \"a\" {\n algorithm HMAC-MD5-80;\n secret \"c2VjcmV0\";\n};\n"
     "key \"b\" {\n algorithm hmac-sha512-256;\n secret \"c2VjcmV0\";\n};\n"
     "key \"c\" {\n algorithm hmac-md5.sig-alg.reg.int;\n secret \"c2VjcmV0\";\n};\n", ""},
    {"acls by name, nested and negated, keys per view",
     "acl \"a\" { 10.0.0.0/8; };\nacl \"b\" { !a; { a; }; localhost; };\n"
     "view \"v\" {\n key \"vk\" {\n  algorithm hmac-sha1;\n  secret \"c2VjcmV0\";\n };\n"
     " match-clients { b; key \"vk\"; };\n};\n", ""},
    {"files of one last name in other directories, and .. kept as written",
     "options {\n directory \"/srv/kestrel\";\n};\n"
     "zone \"a.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s.db\";\n};\n"
     "zone \"b.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"sub/s.db\";\n};\n"
     "zone \"c.example\" {\n type slave;\n masters { 192.0.2.1; };\n"
     " file \"/srv/s.db\";\n};\n"
     "zone \"d.example\" {\n type slave;\n masters { 192.0.2.1; };\n"
     " file \"sub/../s.db\";\n};\n", ""},
    {"read-only masters share a file under two names",
     "options {\n directory \"/srv/kestrel\";\n};\n"
     "zone \"a.example\" {\n type master;\n file \"m.db\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"/srv/kestrel/./m.db\";\n};\n", ""},
    {"the same zone name in two views",
     "view \"a\" {\n zone \"example\" {\n  type master;\n  file \"a\";\n };\n};\n"
     "view \"b\" {\n zone \"example\" {\n  type master;\n  file \"b\";\n };\n};\n", ""},
    {"views of one name in two classes keep their caches",
     "view \"v\" IN {\n max-cache-ttl 60;\n};\nview \"v\" CH {\n max-cache-ttl 120;\n};\n", ""},
    {"ports at their limits",
     "options {\n port 65534;\n listen-on port 65534 { any; };\n"
     " use-v4-udp-ports { range 1024 65535; };\n also-notify port 65535 { 192.0.2.1; };\n};\n",
     ""},
    {"attach-cache with equal settings",
     "view \"a\" {\n attach-cache \"c\";\n max-cache-ttl 60;\n};\n"
     "view \"b\" {\n attach-cache \"c\";\n max-cache-ttl 60;\n};\n", ""},
    {"rate-limit inside its bounds",
     "options {\n rate-limit {\n  responses-per-second 1000;\n  slip 10;\n  window 3600;\n"
     "  ipv4-prefix-length 8;\n  ipv6-prefix-length 64;\n  min-table-size 10;\n"
     "  max-table-size 10;\n };\n};\n", ""},
    {"session-keyalg cut to half the digest",
     "options {\n session-keyalg hmac-sha256-128;\n};\n", ""},
    {"session-keyalg in capitals",
     "options {\n session-keyalg HMAC-SHA512;\n};\n", ""},
    {"update-policy local with the default session key file",
     "zone \"example\" {\n type master;\n file \"a\";\n update-policy local;\n};\n", ""},
    {"lookaside forms",
     "options {\n dnssec-lookaside auto;\n dnssec-lookaside \".\" trust-anchor \"dlv.example\";\n};\n",
     ""},
    {"statistics channel without allow warns only",
     "statistics-channels {\n inet 127.0.0.1 port 8053;\n};\n",
     "test.conf:2: statistics channel without 'allow' is open to every address"},
    {"read-only masters share a file, in one view and across views",
     "view \"v\" {\n zone \"a.example\" {\n  type master;\n  file \"m.db\";\n };\n"
     " zone \"b.example\" {\n  type master;\n  file \"m.db\";\n"
     "  allow-update { none; };\n };\n};\n"
     "view \"w\" {\n zone \"a.example\" {\n  type master;\n  file \"m.db\";\n"
     "  inline-signing yes;\n  auto-dnssec maintain;\n };\n};\n", ""},
    {"allow-update by address warns only",
     "zone \"example\" {\n type master;\n file \"a\";\n allow-update { 192.0.2.1; };\n};\n",
     "test.conf:4: allow-update by address can be spoofed"},
    {"lightweight resolver on a public address warns only",
     "pebble {\n listen-on { 192.0.2.1; };\n};\n",
     "test.conf:2: lightweight resolver listening on a non-loopback address"},
};

// A suite of its own rather than a flag in Case, so that the two tables can share the row type
// while their expectations differ.
class PassingCase : public CheckTest, public ::testing::WithParamInterface<Case> {};

// Runs one row of the passing table. Many rows sit exactly on a bound that the failing table
// oversteps, such as port 65534 against 65535, slip 10 against 11 or hmac-sha256-128 against 120,
// so a limit that moves by one in either direction shows up in one of the tables.
TEST_P(PassingCase, Passes) {
  const Case &c = GetParam();
  auto [result, log] = check(c.text);
  EXPECT_EQ(result, KEL_R_SUCCESS) << c.what << "\nlogged:\n" << log;
  // Rows with a message are those that warn without failing: the warning must be there although
  // the result is a success. Without a message the log must be wholly empty, which catches a
  // warning raised for a correct configuration.
  if (c.message[0] != '\0') {
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\nlogged:\n" << log;
  } else {
    EXPECT_EQ(log, "") << c.what;
  }
}

// The prefix Rules is used again without a clash, because the suite name is part of the full test
// name.
INSTANTIATE_TEST_SUITE_P(Rules, PassingCase, ::testing::ValuesIn(passing));

// Every problem is reported, not only the first.
TEST_F(CheckTest, ReportsEveryProblem) {
  auto [result, log] = check(
      "zone \"a\" {\n type master;\n};\nzone \"b\" {\n type slave;\n};\n"
      "options {\n allow-query { x; };\n};\n");
  EXPECT_EQ(result, KEL_R_FAILURE);
  EXPECT_NE(log.find("test.conf:1: zone 'a': missing 'file' entry"), std::string::npos) << log;
  EXPECT_NE(log.find("test.conf:4: zone 'b': missing 'masters' entry"), std::string::npos) << log;
  EXPECT_NE(log.find("test.conf:8: undefined ACL 'x'"), std::string::npos) << log;
}

// The secret never appears in a message.
TEST_F(CheckTest, BadSecretIsNotShown) {
  // The exclamation marks are not base64 characters, so the secret is refused and the check has a
  // reason to complain about it.
  auto [result, log] = check("key \"k\" {\n algorithm hmac-md5;\n secret \"TopSecret!!\";\n};\n");
  EXPECT_EQ(result, KEL_R_FAILURE);
  // Here the text must be absent, so npos is the wanted value. Searching for the front part
  // without the exclamation marks also catches a message that quotes the secret in part.
  EXPECT_EQ(log.find("TopSecret"), std::string::npos) << log;
}

// wren9_check_key on the key files' grammar, as the daemon's control
// channel uses it.
TEST_F(CheckTest, CheckKeyOfAKeyFile) {
  // With the key file grammar the "key" entry is the key statement itself and goes straight to
  // wren9_check_key. In the main configuration further down, the same lookup gives a list.
  cfg_obj_t *file = parse("key \"kctl-key\" {\n algorithm hmac-md5;\n secret \"c2VjcmV0\";\n};\n",
                          &cfg_type_kctlkey);
  ASSERT_NE(file, nullptr);
  const cfg_obj_t *key = nullptr;
  ASSERT_EQ(cfg_map_get(file, "key", &key), KEL_R_SUCCESS);
  EXPECT_EQ(wren9_check_key(key, nullptr), KEL_R_SUCCESS);

  // hmac-sha384 has a digest of 384 bits, so the shortest truncation is half of that, 192. The 100
  // here is above the general floor of 80 but below 192, so it is the half-digest rule that
  // refuses it.
  cfg_obj_t *conf = parse("key \"k\" {\n algorithm hmac-sha384-100;\n secret \"c2VjcmV0\";\n};\n");
  ASSERT_NE(conf, nullptr);
  // Cleared so that the pointer into the key file cannot be taken for the result of the second
  // lookup.
  key = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "key", &key), KEL_R_SUCCESS);
  // The main configuration may hold many key statements, so the lookup returned a list.
  // wren9_check_key takes a single statement, here the first and only one.
  const cfg_obj_t *first = cfg_listelt_value(cfg_list_first(key));
  testing::internal::CaptureStderr();
  EXPECT_EQ(wren9_check_key(first, nullptr), KEL_R_FAILURE);
  std::string log = testing::internal::GetCapturedStderr();
  // The position is left out of the search, because this test is about the computed bounds and not
  // about the line.
  EXPECT_NE(log.find("truncation must be from 192 to 384 bits"), std::string::npos) << log;
}

// ------------------------------------------------------------ one zone

// The configuration a zone is added to at run time.  It has problems of
// its own (an undefined ACL in its options, a zone without its file):
// those were the load's to report, and checking one zone in its place
// must not repeat them.
const char zone_base[] =
    "key \"top\" {\n algorithm hmac-sha256;\n secret \"c2VjcmV0\";\n};\n"
    "acl \"trusted\" { 10.0.0.0/8; };\n"
    "masters \"m\" { 192.0.2.1; };\n"
    "options {\n allow-query { not-defined; };\n};\n"
    "view \"internal\" {\n"
    " key \"inner\" {\n  algorithm hmac-sha256;\n  secret \"c2VjcmV0\";\n };\n"
    " zone \"nofile.example\" {\n  type master;\n };\n"
    "};\n"
    "view \"chaos\" CH {\n};\n";

// One zone to be added to the configuration in zone_base. Its text is parsed under the name
// "addzone" and is a single line, so the messages begin with "addzone:1:" wherever in the command
// the fault lies.
struct ZoneCase {
  const char *what;
  // Null means that the check is given no view at all, as for a configuration without view
  // statements. A name must be one of the views in zone_base, or the test stops before the check.
  const char *view;     // the view statement it goes into
  const char *addzone;  // the command's text
  kel_result_t result;
  const char *message;  // "" when nothing may be logged
};

// The rows try references in both directions: "inner" is a key of the view "internal", so it is
// found from there and undefined from "chaos", while the top-level "top", "trusted" and "m" are
// found from within a view. The rows that succeed with an empty message also show that the faults
// in zone_base stay unreported.
const ZoneCase zone_cases[] = {
    {"master without its file", "internal", "addzone a.example { type master; };",
     KEL_R_FAILURE, "addzone:1: zone 'a.example': missing 'file' entry"},
    {"slave without masters", "internal", "addzone a.example { type slave; };", KEL_R_FAILURE,
     "addzone:1: zone 'a.example': missing 'masters' entry"},
    {"no type", "internal", "addzone a.example { file \"a\"; };", KEL_R_FAILURE,
     "addzone:1: zone 'a.example': type not present"},
    {"name that is no name", "internal", "addzone \"a..example\" { type master; file \"a\"; };",
     KEL_R_FAILURE, "addzone:1: 'a..example' is not a valid name"},
    {"undefined acl", "internal",
     "addzone a.example { type master; file \"a\"; allow-query { nosuch; }; };", KEL_R_FAILURE,
     "addzone:1: undefined ACL 'nosuch'"},
    {"undefined masters list", "internal", "addzone a.example { type slave; masters { nosuch; }; };",
     KEL_R_FAILURE, "addzone:1: masters list 'nosuch' not defined"},
    {"another view's key", "chaos",
     "addzone a.example CH chaos { type master; file \"a\"; allow-transfer { key inner; }; };",
     KEL_R_FAILURE, "addzone:1: undefined key 'inner'"},
    {"class of another view", "internal",
     "addzone a.example CH internal { type master; file \"a\"; };", KEL_R_FAILURE,
     "addzone:1: zone 'a.example': wrong class for view 'internal'"},
    {"port out of range", "internal",
     "addzone a.example { type master; file \"a\"; also-notify port 70000 { 192.0.2.1; }; };",
     KEL_R_FAILURE, "addzone:1: port 70000 out of range"},
    {"the view's own key, a top-level acl, key and masters", "internal",
     "addzone a.example { type slave; masters { m; 192.0.2.2 key top; };"
     " allow-transfer { key inner; trusted; }; allow-query { key top; }; };",
     KEL_R_SUCCESS, ""},
    {"the default view of a configuration without views", nullptr,
     "addzone a.example { type master; file \"a\"; };", KEL_R_SUCCESS, ""},
    {"allow-update by address warns only", "internal",
     "addzone a.example { type master; file \"a\"; allow-update { 192.0.2.1; }; };",
     KEL_R_SUCCESS, "addzone:1: allow-update by address can be spoofed"},
};

class ZoneCheck : public CheckTest, public ::testing::WithParamInterface<ZoneCase> {};

// Puts three things together before the check runs: the whole configuration, the view statement
// the zone goes into and the zone statement out of a separately parsed command. The zone is not
// inserted into the configuration tree; the check receives the three side by side.
TEST_P(ZoneCheck, ChecksTheZoneInItsPlaceOnly) {
  const ZoneCase &c = GetParam();
  cfg_obj_t *config = parse(zone_base);
  ASSERT_NE(config, nullptr);
  const cfg_obj_t *view = nullptr;
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(config, "view", &views), KEL_R_SUCCESS);
  // The loop does not stop at a match, so the last view of a name would win. The names in
  // zone_base differ, which makes the result clear.
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    // The null test must come first, because strcmp on a null pointer is undefined. For a row
    // without a view no statement matches and view stays null.
    if (c.view != nullptr && std::strcmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), c.view) == 0) {
      view = v;
    }
  }
  // True when both are null or neither is. Without it a misspelt view name in the table would
  // leave view null, and the row would silently be checked against the default view.
  ASSERT_EQ(view == nullptr, c.view == nullptr) << c.what;

  // A local copy gives the buffer writable bytes without a cast, and it lives until the end of the
  // test, well past the parse.
  std::string text = c.addzone;
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned>(text.size()));
  cfg_obj_t *command = nullptr;
  // Parsed here and not through parse, which would name the file "test.conf". The separate name is
  // what lets the last expectation of this test tell messages about the command from messages
  // about the configuration.
  ASSERT_EQ(cfg_parse_buffer2(parser_, &b, "addzone", &cfg_type_addzoneconf, &command),
            KEL_R_SUCCESS)
      << c.what;
  // Handed over at once, before the next ASSERT can leave the function, so that TearDown releases
  // the command in that case too.
  objs_.push_back(command);
  const cfg_obj_t *zone = nullptr;
  ASSERT_EQ(cfg_map_get(command, "addzone", &zone), KEL_R_SUCCESS);

  testing::internal::CaptureStderr();
  // Both parses lie before the capture, so the log holds what this call prints and nothing else.
  // The view is passed on as it is, null included.
  kel_result_t result = wren9_check_zone(config, view, zone, nullptr, mctx_);
  std::string log = testing::internal::GetCapturedStderr();
  expect_outcome(c.what, result, log, c.result, c.message);
  // Nothing about the configuration's own statements.
  EXPECT_EQ(log.find("test.conf"), std::string::npos) << c.what << "\nlogged:\n" << log;
}

// Same prefix as the two tables above; the suite name ZoneCheck keeps the full names apart.
INSTANTIATE_TEST_SUITE_P(Rules, ZoneCheck, ::testing::ValuesIn(zone_cases));

// ------------------------------------------------------------ against the configuration in service

// A reload checks against the configuration in service.  "before" here
// deliberately holds a zone the check refuses ("bad.example", no file): a
// check that passes it over shows that the zone counted as unchanged, one
// that reports it shows that it was checked again.
struct SinceCase {
  // A pair of configurations, as at a reload. Both are parsed under the name "test.conf", so the
  // file name in a message does not tell them apart; the line numbers expected in the table are
  // those of the newer text.
  const char *what;
  const char *before;
  const char *after;
  kel_result_t result;
  // For a failure this is a part of the log, with the line included where it tells two zones
  // apart. A silent pass is the proof that the refused zone was passed over, since checking it
  // would log its missing file.
  const char *message;  // "" for a silent pass
};

// Macros rather than constants, because the rows build their texts by placing string literals side
// by side, which the compiler joins; that does not work with variables.
#define SINCE_KEY "key \"k\" {\n algorithm hmac-sha256;\n secret \"c2VjcmV0\";\n};\n"
// Holds one zone that depends on something outside itself, the ACL "k1", and one that the check
// refuses. Removing the ACL thus changes the verdict on a.example although its own statement stays
// the same.
#define SINCE_ZONES                                                          \
  "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n" \
  "zone \"bad.example\" {\n type master;\n};\n"
#define SINCE_BASE "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY SINCE_ZONES

// Read the rows by what must cause a new check: a change in the zone's own statement, in the name
// as spelt, in the view, its class or its options, in the options block or in an ACL. The order of
// the zones must not. Rules that span zones, such as duplicate names and shared files, must still
// see the kept zones once the set of zones has changed.
const SinceCase since_cases[] = {
    {"nothing changed: the kept zones are not checked again", SINCE_BASE, SINCE_BASE,
     KEL_R_SUCCESS, ""},
    {"zones in another order are still found", SINCE_BASE,
     "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY
     "zone \"bad.example\" {\n type master;\n};\n"
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n",
     KEL_R_SUCCESS, ""},
    {"a name written another way (capitals, a final dot) is checked again", SINCE_BASE,
     "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n"
     "zone \"BAD.example.\" {\n type master;\n};\n",
     KEL_R_FAILURE, "test.conf:11: zone 'BAD.example.': missing 'file' entry"},
    {"the zone's own statement changed", SINCE_BASE,
     "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n"
     "zone \"bad.example\" {\n type master;\n notify no;\n};\n",
     KEL_R_FAILURE, "test.conf:11: zone 'bad.example': missing 'file' entry"},
    {"a changed zone with a bad option beside a kept bad one", SINCE_BASE,
     "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { nosuch; };\n};\n"
     "zone \"bad.example\" {\n type master;\n};\n",
     KEL_R_FAILURE, "test.conf:9: undefined ACL 'nosuch'"},
    {"a new zone with a kept zone's name", SINCE_BASE,
     SINCE_BASE "zone \"a.example\" {\n type master;\n file \"b\";\n};\n", KEL_R_FAILURE,
     "test.conf:14: zone 'a.example': already exists; previous definition: test.conf:6"},
    {"a copy of a kept zone is still a second zone of that name", SINCE_BASE,
     SINCE_BASE "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n",
     KEL_R_FAILURE, "zone 'a.example': already exists"},
    {"a zone removed and a copy of a kept one in its place", SINCE_BASE,
     "acl \"k1\" { 10.0.0.0/8; };\n" SINCE_KEY
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n"
     "zone \"a.example\" {\n type master;\n file \"a\";\n allow-query { k1; };\n};\n",
     KEL_R_FAILURE, "test.conf:11: zone 'a.example': already exists; previous definition: test.conf:6"},
    {"the very same zones: the rules across zones are not run again",
     SINCE_BASE "zone \"bad.example\" {\n type master;\n};\n",
     SINCE_BASE "zone \"bad.example\" {\n type master;\n};\n", KEL_R_SUCCESS, ""},
    {"a zone replaced by one reading a kept slave's file",
     "zone \"s.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s\";\n};\n"
     "zone \"b.example\" {\n type master;\n file \"b\";\n};\n",
     "zone \"s.example\" {\n type slave;\n masters { 192.0.2.1; };\n file \"s\";\n};\n"
     "zone \"c.example\" {\n type master;\n file \"s\";\n};\n",
     KEL_R_FAILURE, "zone 'c.example': file 's' is also the file of zone 's.example'"},
    {"a view renamed to a kept view's name",
     "view \"v\" {\n zone \"a.example\" {\n  type master;\n  file \"a\";\n };\n};\n"
     "view \"w\" {\n zone \"a.example\" {\n  type master;\n  file \"a\";\n };\n};\n",
     "view \"v\" {\n zone \"a.example\" {\n  type master;\n  file \"a\";\n };\n};\n"
     "view \"v\" {\n zone \"a.example\" {\n  type master;\n  file \"a\";\n };\n};\n",
     KEL_R_FAILURE, "view 'v': already exists"},
    {"an acl the kept zones use removed", SINCE_BASE, SINCE_KEY SINCE_ZONES, KEL_R_FAILURE,
     "test.conf:8: undefined ACL 'k1'"},
    {"an option of the options block changed", SINCE_BASE,
     "options {\n notify no;\n};\n" SINCE_BASE, KEL_R_FAILURE,
     "zone 'bad.example': missing 'file' entry"},
    {"a top-level zone beside views", "view \"v\" {\n zone \"a.example\" {\n  type master;\n"
     "  file \"a\";\n };\n};\n",
     "view \"v\" {\n zone \"a.example\" {\n  type master;\n  file \"a\";\n };\n};\n"
     "zone \"b.example\" {\n type master;\n file \"b\";\n};\n",
     KEL_R_FAILURE, "zone 'b.example': when using 'view' statements, all zones must be in views"},
    {"views unchanged: their kept zones pass",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n"
     "view \"w\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n"
     "view \"w\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     KEL_R_SUCCESS, ""},
    {"a view's option changed: its zones are checked again, the other view's not",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n"
     "view \"w\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n"
     "view \"w\" {\n notify no;\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     KEL_R_FAILURE, "test.conf:8: zone 'bad.example': missing 'file' entry"},
    {"a zone moved into another view is checked there",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\nview \"w\" {\n};\n",
     "view \"v\" {\n};\nview \"w\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     KEL_R_FAILURE, "test.conf:4: zone 'bad.example': missing 'file' entry"},
    {"a view of the same name in another class is another view",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n",
     "view \"v\" CH {\n zone \"bad.example\" CH {\n  type master;\n };\n};\n",
     KEL_R_FAILURE, "test.conf:2: zone 'bad.example': missing 'file' entry"},
    {"a second view of a kept view's name", "view \"v\" {\n};\n",
     "view \"v\" {\n};\nview \"v\" {\n};\n", KEL_R_FAILURE,
     "test.conf:3: view 'v': already exists; previous definition: test.conf:1"},
    {"views where there were none", "zone \"bad.example\" {\n type master;\n};\n",
     "view \"v\" {\n zone \"bad.example\" {\n  type master;\n };\n};\n", KEL_R_FAILURE,
     "test.conf:2: zone 'bad.example': missing 'file' entry"},
};

// Needs the fixture for two trees at once, both of which stay alive through the check.
class SinceCheck : public CheckTest, public ::testing::WithParamInterface<SinceCase> {};

// One test body serves both kinds of row: where the zone counts as unchanged the log must be
// empty, and where it does not the row names the message that shows it was checked again.
TEST_P(SinceCheck, ChecksWhatChangedAndWhatCrossesZones) {
  const SinceCase &c = GetParam();
  cfg_obj_t *before = parse(c.before);
  cfg_obj_t *after = parse(c.after);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  testing::internal::CaptureStderr();
  // The newer configuration comes first and the one in service second. Swapped, rows whose newer
  // text has the fault would be judged on the older one.
  kel_result_t result = wren9_check_kestrelconf_since(after, before, nullptr, mctx_);
  std::string log = testing::internal::GetCapturedStderr();
  expect_outcome(c.what, result, log, c.result, c.message);
}

// Instantiated under Reload, so a filter on that prefix runs the reload cases without the rule
// tables.
INSTANTIATE_TEST_SUITE_P(Reload, SinceCheck, ::testing::ValuesIn(since_cases));

// Without a configuration in service, and for kestrel-checkconf, every
// zone is checked.
TEST_F(CheckTest, WithoutAConfigurationInServiceEverythingIsChecked) {
  // The same text that passes silently when compared with itself in the table above must fail
  // here, because there is nothing to compare it with.
  cfg_obj_t *config = parse(SINCE_BASE);
  ASSERT_NE(config, nullptr);
  // Both entry points go through the same expectations: the reload check with a null older
  // configuration, and the plain check.
  for (bool since : {true, false}) {
    testing::internal::CaptureStderr();
    kel_result_t result = since ? wren9_check_kestrelconf_since(config, nullptr, nullptr, mctx_)
                                : wren9_check_kestrelconf(config, nullptr, mctx_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, KEL_R_FAILURE);
    EXPECT_NE(log.find("zone 'bad.example': missing 'file' entry"), std::string::npos) << log;
  }
}

// The zone statements passed over come back, each with its namesake in
// the configuration in service (the load takes them as unchanged); a
// failed check hands back none, whatever the map held.
TEST_F(CheckTest, ThePassedOverZonesComeBackWithTheirNamesakes) {
  // The two texts are built so that two zones stay unchanged. In view "v" a.example moves to
  // second place but reads the same, while b.example gets another file; in view "w" a.example
  // stays and c.example is new. The name a.example occurs in both views with different files, so a
  // match by name alone would pair the wrong statements.
  const char *before =
      "view \"v\" {\n zone \"a.example\" { type master; file \"a\"; };\n"
      " zone \"b.example\" { type master; file \"b\"; };\n};\n"
      "view \"w\" {\n zone \"a.example\" { type master; file \"wa\"; };\n};\n";
  const char *after =
      "view \"v\" {\n zone \"b.example\" { type master; file \"b2\"; };\n"
      " zone \"a.example\" { type master; file \"a\"; };\n};\n"
      "view \"w\" {\n zone \"a.example\" { type master; file \"wa\"; };\n"
      " zone \"c.example\" { type master; file \"c\"; };\n};\n";
  cfg_obj_t *old = parse(before);
  cfg_obj_t *now = parse(after);
  ASSERT_NE(old, nullptr);
  ASSERT_NE(now, nullptr);
  // (view, zone) -> the statement.
  auto zone_of = [](const cfg_obj_t *config, const char *view, const char *zone) {
    // Walks the views by name and then the zones inside the matching one, and returns the
    // statement in the tree itself, not a copy. The test depends on that, because it compares
    // addresses.
    const cfg_obj_t *views = nullptr;
    (void)cfg_map_get(config, "view", &views);
    for (const cfg_listelt_t *v = cfg_list_first(views); v != nullptr; v = cfg_list_next(v)) {
      const cfg_obj_t *vo = cfg_listelt_value(v);
      // Turned into a string so that the comparison is of the characters; two char pointers
      // compared directly would compare addresses.
      if (std::string(cfg_obj_asstring(cfg_tuple_get(vo, "name"))) != view) continue;
      // The zones of a view lie in the "options" part of its statement, not beside its name. Both
      // texts give each of their views at least one zone.
      const cfg_obj_t *zones = nullptr;
      (void)cfg_map_get(cfg_tuple_get(vo, "options"), "zone", &zones);
      for (const cfg_listelt_t *z = cfg_list_first(zones); z != nullptr; z = cfg_list_next(z)) {
        const cfg_obj_t *zo = cfg_listelt_value(z);
        if (std::string(cfg_obj_asstring(cfg_tuple_get(zo, "name"))) == zone) return zo;
      }
    }
    // The cast is needed for the lambda's deduced return type: a bare nullptr has a type of its
    // own and would disagree with the return inside the loop.
    return static_cast<const cfg_obj_t *>(nullptr);
  };
  // Maps a zone statement of the newer tree to its namesake in the older one. It holds pointers
  // into both trees, so it must not be used after TearDown has destroyed them.
  wren9_unchanged_t unchanged;
  testing::internal::CaptureStderr();
  EXPECT_EQ(wren9_check_kestrelconf_since(now, old, nullptr, mctx_, &unchanged), KEL_R_SUCCESS);
  std::string log = testing::internal::GetCapturedStderr();
  // The count rules out extra entries, such as the changed b.example or the new c.example. The
  // loop below then establishes which two are there.
  EXPECT_EQ(unchanged.size(), 2u) << log;
  for (const char *view : {"v", "w"}) {
    // find gives the address of the stored pointer, or null when the statement is not in the map.
    // Hence the null test before the dereference.
    const cfg_obj_t *const *namesake = unchanged.find(zone_of(now, view, "a.example"));
    ASSERT_NE(namesake, nullptr) << view;
    // Compares addresses, so the entry has to be the statement in the older tree and from the same
    // view; one with equal text would not do.
    EXPECT_EQ(*namesake, zone_of(old, view, "a.example")) << view;
  }
  // The newer text with a second view "v" added, which the check refuses as a duplicate.
  cfg_obj_t *bad = parse(std::string(after) + "view \"v\" { };\n");
  ASSERT_NE(bad, nullptr);
  testing::internal::CaptureStderr();
  // Gets the map that still holds the two entries of the successful call. It has to come back
  // empty, since a caller that used old entries after a failed check would take zones as unchanged
  // that nobody has confirmed.
  EXPECT_EQ(wren9_check_kestrelconf_since(bad, old, nullptr, mctx_, &unchanged), KEL_R_FAILURE);
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unchanged.empty());
}

// ------------------------------------------------------------ zone files

TEST(ZonePath, SpeltAsTheServerOpensIt) {
  // Each row is a directory, a file name and the path that results. An absolute file ignores the
  // directory; otherwise the two are joined, repeated slashes become one and "." parts go, so
  // "/srv//k" with "a/./b//z.db" gives "/srv/k/a/b/z.db". A ".." stays, because with symbolic
  // links dropping it could name another file. With nothing else left, "." remains, so the path
  // does not end up empty.
  struct {
    const char *directory, *file, *path;
  } cases[] = {
      {"/srv/k", "z.db", "/srv/k/z.db"},
      {"/srv/k/", "./z.db", "/srv/k/z.db"},
      {"/srv/k", "/var/z.db", "/var/z.db"},
      {"/srv//k", "a/./b//z.db", "/srv/k/a/b/z.db"},
      {"", "z.db", "z.db"},
      {"", "./z.db", "z.db"},
      {"zones", "z.db", "zones/z.db"},
      {".", "z.db", "z.db"},
      {"/", "z.db", "/z.db"},
      {"/srv/k", "../z.db", "/srv/k/../z.db"},
      {"", ".", "."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(wren9_zone_path(c.directory, c.file), c.path) << c.directory << " " << c.file;
  }
}

// The zones added at run time count with the configuration's own: a
// configured zone may not take the file an added zone writes (however it
// is spelt), nor an added zone one a zone in another view writes.
TEST_F(CheckTest, ZonesAddedAtRunTimeShareNoFileAWriterHas) {
  const std::string views =
      "options {\n directory \"/srv/kestrel\";\n};\n"
      "view \"one\" {\n zone \"conf.example\" {\n  type master;\n"
      "  file \"/srv/kestrel/added.db\";\n };\n};\n"
      "view \"two\" {\n zone \"other.example\" {\n  type master;\n  file \"other.db\";\n"
      " };\n};\n";
  cfg_obj_t *config = parse(views);
  ASSERT_NE(config, nullptr);
  const cfg_obj_t *vlist = nullptr;
  ASSERT_EQ(cfg_map_get(config, "view", &vlist), KEL_R_SUCCESS);
  // The views are taken by position, so "one" must stay the first view in the text and "two" the
  // second.
  const cfg_obj_t *one = cfg_listelt_value(cfg_list_first(vlist));
  const cfg_obj_t *two = cfg_listelt_value(cfg_list_next(cfg_list_first(vlist)));
  // Turns the text of a new-zone file into its list of zone statements, with null to start from so
  // that an empty text can stand for a view without added zones. As parse names every text
  // "test.conf", the added zones are reported under that name too, with lines counted in their own
  // text.
  auto zones = [&](const std::string &text) {
    cfg_obj_t *nz = parse(text, &cfg_type_newzones);
    const cfg_obj_t *list = nullptr;
    if (nz != nullptr) (void)cfg_map_get(nz, "zone", &list);
    return list;
  };
  struct {
    const char *what;
    // An empty text means that the view has no added zones, which lets a case place its only added
    // zone in either view.
    const char *one, *two;  // the new-zone files of the views
    kel_result_t result;
    const char *message;
  } cases[] = {
      {"an added writer with a configured zone's file",
       "zone \"a.example\" { type master; file \"added.db\"; allow-update { any; }; };\n", "",
       KEL_R_FAILURE,
       "test.conf:1: zone 'a.example': file 'added.db' is also the file of zone "
       "'conf.example' (test.conf:5), and this zone writes it"},
      {"an added zone in another view with a configured writer's file",
       "", "zone \"b.example\" { type slave; masters { 192.0.2.1; }; file \"./added.db\"; };\n",
       KEL_R_FAILURE,
       "zone 'b.example': file './added.db' is also the file of zone 'conf.example'"},
      {"added zones in two views, one writing",
       "zone \"a.example\" { type master; file \"new.db\"; };\n",
       "zone \"b.example\" { type master; file \"new.db\"; update-policy local; };\n",
       KEL_R_FAILURE,
       "zone 'b.example': file 'new.db' is also the file of zone 'a.example'"},
      {"read-only added zones with configured files", "zone \"a.example\" { type master; file "
       "\"added.db\"; };\n", "zone \"b.example\" { type master; file \"other.db\"; };\n",
       KEL_R_SUCCESS, ""},
      {"added zones with files of their own",
       "zone \"a.example\" { type master; file \"a.db\"; allow-update { any; }; };\n",
       "zone \"b.example\" { type slave; masters { 192.0.2.1; }; file \"b.db\"; };\n",
       KEL_R_SUCCESS, ""},
  };
  for (const auto &c : cases) {
    // Pairs each view statement with the zones added to it. This has to happen before the capture
    // starts, because the lambda calls parse, which opens a capture itself.
    std::vector<wren9_addedzones> added{{one, zones(c.one)}, {two, zones(c.two)}};
    testing::internal::CaptureStderr();
    kel_result_t result = wren9_check_addedzones(config, added, nullptr, mctx_);
    std::string log = testing::internal::GetCapturedStderr();
    expect_outcome(c.what, result, log, c.result, c.message);
  }
}

// ------------------------------------------------------------ addresses

TEST(GetAddresses, Literals) {
  // Four places are more than a literal needs: an address in text form must give exactly one
  // entry, whatever room there is.
  kel_sockaddr_t sa[4];
  int n = 0;
  ASSERT_EQ(wren9_getaddresses("192.0.2.7", 5300, sa, 4, &n), KEL_R_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(sa[0].type.sa.sa_family, AF_INET);
  EXPECT_EQ(kel_sockaddr_getport(&sa[0]), 5300);

  // On a host without IPv6 the whole block is left out, and the IPv4 literal above is then what
  // this test covers.
  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    // The part after the percent sign is the scope. A number is taken as it is, so "%7" must
    // arrive as scope id 7, whether or not the host has an interface of that number.
    ASSERT_EQ(wren9_getaddresses("fe80::1%7", 53, sa, 4, &n), KEL_R_SUCCESS);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(sa[0].type.sa.sa_family, AF_INET6);
    EXPECT_EQ(sa[0].type.sin6.sin6_scope_id, 7u);
    EXPECT_EQ(kel_sockaddr_getport(&sa[0]), 53);
    ASSERT_EQ(wren9_getaddresses("::1%lo", 53, sa, 4, &n), KEL_R_SUCCESS);
    // "lo" is the name of the loopback interface on Linux. Its index is up to the host, so the
    // test asks for any number but 0, which would mean no scope.
    EXPECT_NE(sa[0].type.sin6.sin6_scope_id, 0u);
    // An unknown interface name and, on the next line, an empty scope are both errors. Neither may
    // fall back to the address without a scope.
    EXPECT_EQ(wren9_getaddresses("::1%nosuchif0", 53, sa, 4, &n), KEL_R_BADADDRESSFORM);
    EXPECT_EQ(wren9_getaddresses("::1%", 53, sa, 4, &n), KEL_R_BADADDRESSFORM);
  }
}

TEST(GetAddresses, NamesAndLimits) {
  kel_sockaddr_t sa[20];
  // Starts at a value that no count can have, so that a call which reports success without setting
  // n fails the next assertion.
  int n = -1;
  // "localhost" resolves from the hosts file, without the network.
  ASSERT_EQ(wren9_getaddresses("localhost", 953, sa, 20, &n), KEL_R_SUCCESS);
  // The hosts file may list localhost for IPv4, IPv6 or both, so the count is left open and each
  // entry is tested for its port.
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; i++) EXPECT_EQ(kel_sockaddr_getport(&sa[i]), 953);
  // A maximum of one gives one.
  ASSERT_EQ(wren9_getaddresses("localhost", 1, sa, 1, &n), KEL_R_SUCCESS);
  // The name may have several addresses, but the array was declared to the call as one long. More
  // than one would mean a write past that limit.
  EXPECT_EQ(n, 1);
  // Set back because the call before left 1 here; otherwise the test could not tell an untouched n
  // from an old result.
  n = -1;
  // The top-level name "invalid" is reserved and does not exist. The exact code is left open, as a
  // host without a network may report another failure than one whose resolver answers.
  EXPECT_NE(wren9_getaddresses("no-such-host.invalid", 53, sa, 20, &n), KEL_R_SUCCESS);
  EXPECT_EQ(n, -1);  // untouched on failure
  // A percent sign after something that is no IPv6 address makes the text malformed, and it is
  // refused as such rather than reported as a name that was not found.
  EXPECT_EQ(wren9_getaddresses("bad%scope.example", 53, sa, 20, &n), KEL_R_BADADDRESSFORM);
}

}  // namespace

namespace {

// What the key generators print, with a sample secret, read back with the
// grammar of the file it is meant for (the texts are the programs' own;
// the system tests hold the programs to them character by character).
TEST_F(CheckTest, GeneratorTextsParseWithTheirGrammars) {
  // The layout with its tabs and line breaks is copied as printed. parse reports the error text
  // itself if the grammar refuses it, so the expectation below adds the test for a tree.
  const std::string kctl_conf =
      "key \"kctl-key\" {\n\talgorithm hmac-md5;\n\tsecret \"bPw34WtVCWk7KKDo0Z0hfw==\";\n};\n"
      "\noptions {\n\tdefault-key \"kctl-key\";\n\tdefault-server ::1;\n"
      "\tdefault-port 953;\n};\n";
  EXPECT_NE(parse(kctl_conf, &cfg_type_kctlconf), nullptr);

  const std::string clause =
      "key \"ddns-key.example\" {\n\talgorithm hmac-sha256;\n"
      "\tsecret \"Ft8VQ/OfQP5OhoIEgpTSZrc4Ev3M+MvWehAJQGgvMrM=\";\n};\n";
  // The same clause has to be acceptable to both grammars, that of the control key file and that
  // of the session key file. In both the lookup gives the key statement itself, so it can be
  // passed on without taking it from a list.
  for (const cfg_type_t *type : {&cfg_type_kctlkey, &cfg_type_sessionkey}) {
    cfg_obj_t *file = parse(clause, type);
    ASSERT_NE(file, nullptr);
    const cfg_obj_t *key = nullptr;
    ASSERT_EQ(cfg_map_get(file, "key", &key), KEL_R_SUCCESS);
    EXPECT_EQ(wren9_check_key(key, nullptr), KEL_R_SUCCESS);
  }

  // The daemon side: the key with the controls statement kctl-confgen
  // suggests, and a zone with the update-policy gannet suggests.
  auto [result, log] = check(
      clause + "key \"kctl-key\" {\n\talgorithm hmac-md5;\n\tsecret \"bPw34WtVCWk7KKDo0Z0hfw==\";\n};\n"
               "controls {\n\tinet ::1 port 953\n\t\tallow { ::1; } keys { \"kctl-key\"; };\n};\n"
               "zone \"example\" {\n\ttype master;\n\tfile \"example.db\";\n"
               "update-policy {\n\t  grant ddns-key.example zonesub ANY;\n};\n};\n");
  // The key statement has to be part of the text: without it the controls statement would name an
  // undefined key and the check would fail. The log is printed on failure but not required to be
  // empty.
  EXPECT_EQ(result, KEL_R_SUCCESS) << log;
}

}  // namespace

namespace {

// Last in the file: switching IPv4 off lasts for the process.
TEST(GetAddresses, DisabledFamilyIsSkipped) {
  // googletest runs the tests of one suite together in the order they are defined, so this one
  // comes after Literals, which needs an IPv4 answer. Shuffling the tests could break that, as the
  // call holds for the rest of the process.
  kel_net_disableipv4();
  kel_sockaddr_t sa[20];
  int n = -1;
  // The literal that succeeded in Literals is now refused outright, and the -1 that n keeps shows
  // that no entry was counted.
  EXPECT_EQ(wren9_getaddresses("192.0.2.7", 53, sa, 20, &n), KEL_R_BADADDRESSFORM);
  EXPECT_EQ(n, -1);
  // Both outcomes are right, depending on the hosts file: with an IPv6 entry for localhost there
  // must be IPv6 addresses and no others, and with IPv4 alone nothing is left to return, so the
  // call fails and n stays as it was.
  kel_result_t r = wren9_getaddresses("localhost", 53, sa, 20, &n);
  if (r == KEL_R_SUCCESS) {
    for (int i = 0; i < n; i++) EXPECT_EQ(sa[i].type.sa.sa_family, AF_INET6);
  } else {
    EXPECT_EQ(n, -1);
  }
}

}  // namespace
