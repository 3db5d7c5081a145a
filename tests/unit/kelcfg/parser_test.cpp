// Parser, printer and grammar: round trips, errors with file and line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kelcfg/log.h>
#include <kel/log.h>

namespace {

using namespace std::string_view_literals;

void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

// Outcome of one parse. obj stays null when the parse gave no object; the fixture keeps the
// pointer too and destroys the object, so a test that destroys it itself must first take it out of
// objs_.
struct Parsed {
  kel_result_t result = 0;
  cfg_obj_t *obj = nullptr;
  std::string errors;
};

// Gives each test a memory context, a parser without a log context and a list of the objects
// parsed so far. With no log context the parser's messages go to stderr, which is where parse
// picks them up.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
  }
  // Objects go first, then the parser they are handed to, and the memory context last.
  void TearDown() override {
    for (auto *o : objs_) cfg_obj_destroy(parser_, &o);
    cfg_parser_destroy(&parser_);
    kel_mem_destroy(&mctx_);
  }
  // Parses text under the name "test.conf" with the given grammar, and returns result, object and
  // messages together. Nothing is asserted here, so the caller has to check result before it uses
  // obj.
  Parsed parse(const std::string &text, const cfg_type_t *type = &cfg_type_kestrelconf) {
    Parsed p;
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    // gtest allows one stderr capture at a time, so parse must not be called while a test holds a
    // capture of its own.
    testing::internal::CaptureStderr();
    p.result = cfg_parse_buffer2(parser_, &b, "test.conf", type, &p.obj);
    p.errors = testing::internal::GetCapturedStderr();
    if (p.obj != nullptr) objs_.push_back(p.obj);
    return p;
  }
  // Prints an object to a string; flags are passed on to cfg_printx, where 0 gives the plain form
  // that can be parsed again.
  static std::string print(const cfg_obj_t *obj, unsigned int flags = 0) {
    std::string s;
    cfg_printx(obj, flags, append, &s);
    return s;
  }
  // The lookups of MapLookupIgnoresCaseAndTellsNeighboursApart in the
  // options block of text.
  void check_lookups(const std::string &text);
  kel_mem_t *mctx_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  std::vector<cfg_obj_t *> objs_;
};

// Prints the parsed text, parses the print and prints again. The two prints are compared with each
// other, not with the text, because spacing and layout of the input need not be kept.
TEST_F(ParserTest, ValidStatementsRoundTrip) {
  const char *text = R"(
options {
  directory "/tmp";
  listen-on port 5300 { 127.0.0.1; !10/8; { key "k1"; }; any; };
  listen-on-v6 { none; };
  query-source address * port 53;
  max-cache-size 16M; coresize default; files unlimited;
  check-names master fail; check-names response ignore;
  rrset-order { class IN type A name "example." order cyclic; order random; };
  dnssec-lookaside "." trust-anchor "dlv.example.";
  forwarders port 53 { 192.0.2.1; 2001:db8::1 port 5353; };
  version none; server-id hostname; pid-file "x.pid";
  use-v4-udp-ports { range 1024 65535; 5353; };
  response-policy { zone "rpz" policy cname "a.example."; zone "rpz2"; } recursive-only no;
  dns64 64:ff9b::/96 { clients { any; }; break-dnssec yes; };
  rate-limit { responses-per-second 5; exempt-clients { 127/8; }; };
  sig-validity-interval 30 7;
  deny-answer-addresses { 10/8; } except-from { "example.net"; };
};
acl "trusted" { 192.168.0.0/16; localhost; };
key "k1" { algorithm hmac-sha256; secret "c2VjcmV0"; };
masters "m1" port 5300 { 192.0.2.7 key "k1"; m2; };
server 192.0.2.0/24 { bogus no; keys { "k1"; }; transfers 3; };
controls { inet 127.0.0.1 port 953 allow { localhost; } keys { "k1"; };
           unix "/tmp/ctl" perm 0600 owner 0 group 0; };
statistics-channels { inet * port 8053 allow { any; }; };
logging {
  channel "c1" { file "log.txt" versions unlimited size 10M; severity debug 3; print-time yes; };
  channel "c2" { syslog daemon; severity info; };
  category "default" { "c1"; "c2"; };
};
trusted-keys { "example." 257 3 8 "AwEAAQ=="; };
managed-keys { "." initial-key 257 3 8 "AwEAAQ=="; };
pebble { view "_default" in; search { "example."; }; ndots 2; listen-on { 127.0.0.1 port 921; }; };
dlz "d1" { database "dlopen x.so"; };
view "v1" in {
  match-clients { "trusted"; };
  zone "example." in {
    type slave; file "ex.db"; masters { "m1"; 192.0.2.9 port 54; };
    check-names warn; notify explicit; also-notify { 192.0.2.10; };
    update-policy { grant "k1" zonesub TXT; grant * self * A AAAA; };
  };
  zone "local." { type master; file "l.db"; update-policy local; };
};
)";
  Parsed p = parse(text);
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  std::string once = print(p.obj);
  Parsed q = parse(once);
  ASSERT_EQ(q.result, KEL_R_SUCCESS) << q.errors << once;
  EXPECT_EQ(print(q.obj), once);
}

// Lookup by clause name ignores case, first letter too; clauses that
// share their first letters are told apart.  A small block is scanned, a
// large one (as the built-in defaults) is looked up through its index:
// both must answer alike.
TEST_F(ParserTest, MapLookupIgnoresCaseAndTellsNeighboursApart) {
  // Three clauses that all begin with p, so a lookup has to look past the first letter. The large
  // body adds 23 boolean clauses to them, which makes 26, and none is "directory", so that name is
  // missing from both.
  const std::string small = "port 5353; pid-file \"p\"; provide-ixfr no; ";
  std::string large = small;
  for (const char *b : {"fake-iquery", "flush-zones-on-shutdown", "has-old-clients",
                        "host-statistics", "match-mapped-addresses", "memstatistics",
                        "multiple-cnames", "querylog", "treat-cr-as-space", "use-id-pool",
                        "acache-enable", "additional-from-auth", "additional-from-cache",
                        "allow-new-zones", "auth-nxdomain", "dnssec-accept-expired",
                        "dnssec-enable", "empty-zones-enable", "fetch-glue",
                        "minimal-responses", "recursion", "request-ixfr", "request-nsid"})
    large += std::string(b) + " yes; ";
  for (const std::string &body : {small, large}) {
    SCOPED_TRACE(body.size() > small.size() ? "large" : "small");
    check_lookups("options { " + body + "};");
  }
}

// A field or clause asked for by a name made at run time (not the
// grammar's own literal) is the one the literal finds.
TEST_F(ParserTest, FieldsAndClausesByNamesMadeAtRunTime) {
  Parsed p = parse("zone \"f.example\" in { type master; file \"f.db\"; };");
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *zones = nullptr;
  // The temporary string lives until the end of the full expression, long enough for the call, and
  // its address differs from that of a literal. A lookup that compared only pointers would fail
  // here.
  ASSERT_EQ(cfg_map_get(p.obj, std::string("zone").c_str(), &zones), KEL_R_SUCCESS);
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(zones));
  for (const char *field : {"name", "class", "options"}) {
    const std::string made(field);
    // Compares the pointers: both names must lead to the same object, not to equal ones.
    EXPECT_EQ(cfg_tuple_get(zone, made.c_str()), cfg_tuple_get(zone, field)) << field;
  }
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(zone, std::string("class").c_str())), "in");
  const cfg_obj_t *file = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(zone, "options"), std::string("FILE").c_str(), &file),
            KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(file), "f.db");
}

// One key serves a name at every level it may be written at, and tells
// names that are no clause (key 0) from clauses the map lacks.
TEST_F(ParserTest, ClauseKeysServeEveryLevel) {
  Parsed p = parse("options { notify explicit; port 53; };\n"
                   "zone \"k.example\" { type master; file \"k.db\"; notify no; };");
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *options = nullptr, *zones = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "options", &options), KEL_R_SUCCESS);
  ASSERT_EQ(cfg_map_get(p.obj, "zone", &zones), KEL_R_SUCCESS);
  // A zone is a tuple, and the map with its clauses is the tuple's field "options".
  const cfg_obj_t *zoptions = cfg_tuple_get(cfg_listelt_value(cfg_list_first(zones)), "options");
  // Made once, from a name with a capital letter, and then used on two maps. In options the value
  // is the word explicit, in the zone the boolean no, so an answer from the wrong map shows up.
  const cfg_clausekey_t notify = cfg_clausekey("Notify");
  ASSERT_NE(notify.id, 0u);
  const cfg_obj_t *v = nullptr;
  ASSERT_EQ(cfg_map_getkey(options, notify, &v), KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(v), "explicit");
  v = nullptr;
  ASSERT_EQ(cfg_map_getkey(zoptions, notify, &v), KEL_R_SUCCESS);
  EXPECT_FALSE(cfg_obj_asboolean(v));
  v = nullptr;
  // port is written in options but not in this zone, so the lookup in the zone's map finds
  // nothing.
  EXPECT_EQ(cfg_map_getkey(zoptions, cfg_clausekey("port"), &v), KEL_R_NOTFOUND);
  EXPECT_EQ(cfg_clausekey("no-such-clause").id, 0u);
  // The key 0 of an unknown name may be used in a lookup too and is answered with not found.
  EXPECT_EQ(cfg_map_getkey(options, cfg_clausekey("no-such-clause"), &v), KEL_R_NOTFOUND);
  EXPECT_EQ(cfg_clausekey("file").id, cfg_clausekey("FILE").id);
  EXPECT_NE(cfg_clausekey("file").id, cfg_clausekey("files").id);
}

// Runs each name through both kinds of lookup, by the name and by the name's key. For names that
// are found it also looks up the exact lower-case clause and demands the same object. A fatal
// assertion ends only this function, so the test still goes on with the next body.
void ParserTest::check_lookups(const std::string &text) {
  Parsed p = parse(text);
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *options = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "options", &options), KEL_R_SUCCESS);
  const std::string too_long(80, 'p');
  // clause is the lower-case name to compare with, or null where nothing may be found. Several
  // misses are near ones: "por" and "p" are prefixes of port, "ports" is one letter longer, and
  // "pid-filf" has the length of pid-file but another last letter.
  struct Case {
    const char *name;
    kel_result_t want;
    const char *clause;
  } cases[] = {
      {"port", KEL_R_SUCCESS, "port"},
      {"PORT", KEL_R_SUCCESS, "port"},
      {"Pid-File", KEL_R_SUCCESS, "pid-file"},
      {"provide-IXFR", KEL_R_SUCCESS, "provide-ixfr"},
      {"pid", KEL_R_NOTFOUND, nullptr},
      {"ports", KEL_R_NOTFOUND, nullptr},
      {"por", KEL_R_NOTFOUND, nullptr},
      {"p", KEL_R_NOTFOUND, nullptr},
      {"pid-filf", KEL_R_NOTFOUND, nullptr},
      {"directory", KEL_R_NOTFOUND, nullptr},
      {"", KEL_R_NOTFOUND, nullptr},
      {too_long.c_str(), KEL_R_NOTFOUND, nullptr},
  };
  for (const Case &c : cases) {
    const cfg_obj_t *v = nullptr;
    EXPECT_EQ(cfg_map_get(options, c.name, &v), c.want) << c.name;
    // By the name's key: the same answer.
    const cfg_obj_t *bykey = nullptr;
    EXPECT_EQ(cfg_map_getkey(options, cfg_clausekey(c.name), &bykey), c.want) << c.name;
    // The pointers must agree, also where nothing is found.
    EXPECT_EQ(bykey, v) << c.name;
    if (c.clause == nullptr) continue;
    const cfg_obj_t *exact = nullptr;
    ASSERT_EQ(cfg_map_get(options, c.clause, &exact), KEL_R_SUCCESS);
    EXPECT_EQ(v, exact) << c.name;
  }
}

TEST_F(ParserTest, ValuesAreReadable) {
  Parsed p = parse(
      "options { port 5353; max-cache-size 2K; listen-on port 99 { any; }; "
      "query-source address 192.0.2.1; };\nkey k { algorithm a; secret \"s\"; };");
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *options = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "options", &options), KEL_R_SUCCESS);
  const cfg_obj_t *v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "port", &v), KEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint32(v), 5353u);
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "max-cache-size", &v), KEL_R_SUCCESS);
  // The suffix K multiplies by 1024: 2K is 2 * 1024 = 2048. The size is read as 64 bits, the port
  // above as 32.
  EXPECT_EQ(cfg_obj_asuint64(v), 2048u);
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "listen-on", &v), KEL_R_SUCCESS);
  ASSERT_TRUE(cfg_obj_islist(v));
  // The value of listen-on is a list even when it is written once, and each element is a tuple
  // with the port in it.
  const cfg_obj_t *listener = cfg_listelt_value(cfg_list_first(v));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(listener, "port")), 99u);
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "query-source", &v), KEL_R_SUCCESS);
  // No port was written, and that is read as port 0.
  EXPECT_EQ(kel_sockaddr_getport(cfg_obj_assockaddr(v)), 0);
  EXPECT_EQ(cfg_obj_line(v), 1u);
  const cfg_obj_t *keys = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "key", &keys), KEL_R_SUCCESS);
  const cfg_obj_t *key = cfg_listelt_value(cfg_list_first(keys));
  EXPECT_STREQ(cfg_obj_asstring(cfg_map_getname(key)), "k");
  EXPECT_EQ(cfg_obj_line(key), 2u);
  EXPECT_STREQ(cfg_obj_file(key), "test.conf");
}

// The object shapes the daemon's readers take apart.
TEST_F(ParserTest, ShapesReadersRelyOn) {
  Parsed p = parse(
      "server 192.0.2.1 { keys { \"k\"; }; };\n"
      "server 192.0.2.2 { keys \"k2\"; };\n"
      "view a { root-delegation-only; dns64 64:ff9b::/96 { suffix ::1; }; };\n"
      "view b { root-delegation-only exclude { \"de\"; }; dlz x { database \"d\"; }; };\n"
      "options { version none; server-id hostname; pid-file \"p\"; };");
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *servers = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "server", &servers), KEL_R_SUCCESS);
  for (const cfg_listelt_t *e = cfg_list_first(servers); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *keys = nullptr;
    // The first server writes its key in braces and the second without; both must come out as a
    // plain string, not a list.
    ASSERT_EQ(cfg_map_get(cfg_listelt_value(e), "keys", &keys), KEL_R_SUCCESS);
    EXPECT_TRUE(cfg_obj_isstring(keys));
    // The server's name is a network prefix even though neither address has a written length.
    EXPECT_TRUE(cfg_obj_isnetprefix(cfg_map_getname(cfg_listelt_value(e))));
  }
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "view", &views), KEL_R_SUCCESS);
  const cfg_obj_t *a = cfg_tuple_get(cfg_listelt_value(cfg_list_first(views)), "options");
  const cfg_obj_t *b =
      cfg_tuple_get(cfg_listelt_value(cfg_list_next(cfg_list_first(views))), "options");
  const cfg_obj_t *v = nullptr;
  ASSERT_EQ(cfg_map_get(a, "root-delegation-only", &v), KEL_R_SUCCESS);
  // Without exclude the value is void, with exclude a list of the names left out, here one; a
  // reader has to tell the two apart before it asks for the length.
  EXPECT_TRUE(cfg_obj_isvoid(v));
  v = nullptr;
  ASSERT_EQ(cfg_map_get(b, "root-delegation-only", &v), KEL_R_SUCCESS);
  EXPECT_EQ(cfg_list_length(v, false), 1u);
  v = nullptr;
  ASSERT_EQ(cfg_map_get(a, "dns64", &v), KEL_R_SUCCESS);
  const cfg_obj_t *dns64 = cfg_listelt_value(cfg_list_first(v));
  kel_netaddr_t na;
  unsigned int len = 0;
  cfg_obj_asnetprefix(cfg_map_getname(dns64), &na, &len);
  EXPECT_EQ(len, 96u);
  v = nullptr;
  EXPECT_EQ(cfg_map_get(dns64, "suffix", &v), KEL_R_SUCCESS);
  EXPECT_TRUE(cfg_obj_issockaddr(v));
  v = nullptr;
  ASSERT_EQ(cfg_map_get(b, "dlz", &v), KEL_R_SUCCESS);
  // dlz gives the map itself, not a list as dns64 does.
  EXPECT_TRUE(cfg_obj_ismap(v));
  const cfg_obj_t *options = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "options", &options), KEL_R_SUCCESS);
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "version", &v), KEL_R_SUCCESS);
  // version none is void, and server-id hostname is the boolean true: these words are not stored
  // as strings, while the value of pid-file is.
  EXPECT_TRUE(cfg_obj_isvoid(v));
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "server-id", &v), KEL_R_SUCCESS);
  EXPECT_TRUE(cfg_obj_isboolean(v) && cfg_obj_asboolean(v));
  v = nullptr;
  ASSERT_EQ(cfg_map_get(options, "pid-file", &v), KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(v), "p");
}

TEST_F(ParserTest, SecretHiddenWithFlag) {
  Parsed p = parse("key \"k\" { algorithm hmac-md5; secret \"dGVzdA==\"; };");
  ASSERT_EQ(p.result, KEL_R_SUCCESS);
  // Without the flag the secret is printed in full, which a round trip needs; with
  // CFG_PRINTER_XKEY it is replaced by five stars, which do not give away its length of eight.
  EXPECT_NE(print(p.obj).find("dGVzdA=="), std::string::npos);
  std::string hidden = print(p.obj, CFG_PRINTER_XKEY);
  EXPECT_EQ(hidden.find("dGVzdA=="), std::string::npos);
  EXPECT_NE(hidden.find("\"*****\""), std::string::npos);
}

struct BadCase {
  // A view, not a C string, because some texts hold a NUL byte; the sv literals carry their full
  // length.
  std::string_view text;
  const char *message;  // part of the message
  unsigned int line;
};

TEST_F(ParserTest, InvalidInputNamesFileAndLine) {
  const BadCase cases[] = {
      {"options {\n bogus-option yes;\n};", "unknown option 'bogus-option'", 2},
      {"options {\n type master;\n};", "not allowed in 'options'", 2},
      {"zone \"x\" {\n listen-on { any; };\n};", "not allowed in 'zone'", 2},
      {"options {\n port 5x;\n};", "expected integer", 2},
      {"options {\n port 99999999999;\n};", "out of range", 2},
      {"options {\n recursion maybe;\n};", "boolean expected", 2},
      {"options {\n notify sometimes;\n};", "expected one of", 2},
      {"options {\n max-cache-size 12Q;\n};", "expected size", 2},
      {"options {\n dump-file bare;\n};", "expected quoted string", 2},
      {"options {\n blackhole { 300.1.2.3/8; };\n};", "invalid IP address", 2},
      {"options {\n blackhole { 10.0.0.0/33; };\n};", "invalid prefix length", 2},
      {"options {\n notify-source 2001:db8::1;\n};", "expected IPv4 address", 2},
      {"options {\n port 53\n};", "missing ';'", 2},
      {"options {\n port 53;\n", "unbalanced braces", 3},
      {"options {\n port 53;\n};\n};", "unbalanced braces", 4},
      {"options {\n port 53;\n port 54;\n};", "'port' redefined", 3},
      {"include \"/nonexistent/x.conf\";", "could not open include file", 1},
      {"controls {\n inet 127.0.0.1;\n};", "missing 'allow'", 2},
      {"options {\n version \"x;\n};", "unbalanced quotes", 3},
      // A NUL would cut the text where it goes on as a C string.
      {"zone \"x\" {\n type master;\n file \"x.db\0/../../y\";\n};"sv, "NUL byte", 3},
      {"options {\n recursion yes\0no;\n};"sv, "NUL byte", 2},
      {"options {\n\0 port 53;\n};"sv, "NUL byte", 2},
      {"options {\n version \"a\\\0\";\n};"sv, "NUL byte", 2},
      {"key \"k\" { algorithm hmac-sha256;\n secret \"c2VjcmV0\0AAAA\"; };"sv, "NUL byte", 2},
      {"# note\0\noptions { };"sv, "NUL byte", 1},
      {"/* a\n\0 */ options { };"sv, "NUL byte", 2},
  };
  for (const auto &c : cases) {
    Parsed p = parse(std::string(c.text));
    EXPECT_NE(p.result, KEL_R_SUCCESS) << c.text;
    // On failure no object is handed out, so nothing is left to destroy.
    EXPECT_EQ(p.obj, nullptr);
    EXPECT_NE(p.errors.find(c.message), std::string::npos) << c.text << "\n" << p.errors;
    std::string where = "test.conf:" + std::to_string(c.line) + ":";
    EXPECT_NE(p.errors.find(where), std::string::npos) << c.text << "\n" << p.errors;
  }
}

// A sink set on a thread gets the messages of that thread, errors,
// warnings and cfg_obj_log alike, besides the log; once cleared, none.
TEST_F(ParserTest, SinkKeepsTheThreadsMessages) {
  std::vector<std::pair<int, std::string>> kept;
  // A lambda without captures can serve as a plain function pointer; the vector reaches it through
  // arg.
  auto keep = [](void *arg, int level, const char *text) {
    static_cast<std::vector<std::pair<int, std::string>> *>(arg)->emplace_back(level, text);
  };
  cfg_log_setsink(keep, &kept);
  Parsed bad = parse("options {\n port 53;\n bogus-option yes;\n};");
  Parsed obsolete = parse("options {\n fetch-glue no;\n};");
  ASSERT_NE(obsolete.obj, nullptr) << obsolete.errors;
  testing::internal::CaptureStderr();
  cfg_obj_log(obsolete.obj, nullptr, KEL_LOG_ERROR, "checked: %d", 7);
  std::string logged = testing::internal::GetCapturedStderr();
  // Cleared before the last parse, and before kept goes out of scope, as the sink was given a
  // pointer to it.
  cfg_log_setsink(nullptr, nullptr);
  Parsed after = parse("options {\n bogus-option yes;\n};");

  EXPECT_NE(bad.errors.find("test.conf:3: unknown option 'bogus-option'"), std::string::npos)
      << bad.errors;
  ASSERT_GE(kept.size(), 3U);
  EXPECT_EQ(kept[0].first, KEL_LOG_ERROR);
  EXPECT_EQ(kept[0].second.rfind("test.conf:3: unknown option 'bogus-option'", 0), 0U)
      << kept[0].second;
  EXPECT_EQ(kept[1].first, KEL_LOG_WARNING);
  EXPECT_NE(kept[1].second.find("fetch-glue"), std::string::npos) << kept[1].second;
  EXPECT_EQ(kept.back(), std::make_pair(static_cast<int>(KEL_LOG_ERROR),
                                        std::string("test.conf:1: checked: 7")));
  EXPECT_EQ(logged, "test.conf:1: checked: 7\n");
  std::size_t before = kept.size();
  EXPECT_NE(after.errors.find("unknown option"), std::string::npos);
  EXPECT_EQ(kept.size(), before);
}

// Tries key grammars whose clauses are required: a key without its secret fails with a message
// that names what is missing, and an empty text fails as well.
TEST_F(ParserTest, KeyFilesRequireBothFields) {
  EXPECT_EQ(parse("key \"kctl-key\" { algorithm HMAC-SHA256; secret \"c2VjcmV0\"; };",
                  &cfg_type_kctlkey).result,
            KEL_R_SUCCESS);
  Parsed p = parse("key \"kctl-key\" { algorithm hmac-md5; };", &cfg_type_sessionkey);
  EXPECT_NE(p.result, KEL_R_SUCCESS);
  EXPECT_NE(p.errors.find("'secret' missing"), std::string::npos) << p.errors;
  EXPECT_NE(parse("", &cfg_type_kctlkey).result, KEL_R_SUCCESS);
}

// The same parser reads other files when another root type is passed; each type takes its own
// statements, such as addzone, which is followed by a name, a class and a view.
TEST_F(ParserTest, OtherGrammars) {
  EXPECT_EQ(parse("addzone \"ex.com\" in \"v\" { type master; file \"f\"; };",
                  &cfg_type_addzoneconf).result,
            KEL_R_SUCCESS);
  EXPECT_EQ(parse("zone \"a\" { type master; file \"a\"; };", &cfg_type_newzones).result,
            KEL_R_SUCCESS);
  EXPECT_EQ(parse("managed-keys { \".\" initial-key 257 3 8 \"AQ==\"; };",
                  &cfg_type_wrenkeys).result,
            KEL_R_SUCCESS);
  EXPECT_EQ(parse("options { default-server localhost; default-port 953; };\n"
                  "server \"localhost\" { key \"k\"; addresses { 127.0.0.1 port 953; "
                  "\"host\" port 1; }; };\nkey \"k\" { algorithm hmac-md5; secret \"AA==\"; };",
                  &cfg_type_kctlconf).result,
            KEL_R_SUCCESS);
  // The daemon's statements are not part of the control client's grammar.
  EXPECT_NE(parse("zone \"a\" { type master; };", &cfg_type_kctlconf).result, KEL_R_SUCCESS);
}

// An obsolete option must not fail the parse, or old configurations would stop loading; it only
// leaves a warning.
TEST_F(ParserTest, ObsoleteOptionsParseWithWarning) {
  Parsed p = parse("options { fetch-glue no; use-ixfr yes; };");
  EXPECT_EQ(p.result, KEL_R_SUCCESS);
  EXPECT_NE(p.errors.find("option 'fetch-glue' is obsolete"), std::string::npos);
}

// Notes the clause name it was called with in arg, a std::string, and refuses with KEL_R_NOPERM,
// so that the test can tell that the result of the parse came from here.
kel_result_t failing_callback(const char *name, const cfg_obj_t *, void *arg) {
  *static_cast<std::string *>(arg) = name;
  return KEL_R_NOPERM;
}

TEST_F(ParserTest, DirectoryCallbackRunsDuringParseAndCanFail) {
  std::string seen;
  cfg_parser_setcallback(parser_, failing_callback, &seen);
  Parsed p = parse("options { directory \"/x\"; port 53; };");
  EXPECT_EQ(p.result, KEL_R_NOPERM);
  EXPECT_EQ(seen, "directory");
}

TEST_F(ParserTest, IncludeNamesItsOwnFile) {
  // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array.
  char dir[] = "/tmp/kelcfgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string inc = std::string(dir) + "/inc.conf";
  FILE *f = std::fopen(inc.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("port 53;\n\nnonsuch yes;\n", f);
  std::fclose(f);
  Parsed p = parse("options {\n include \"" + inc + "\";\n};");
  EXPECT_NE(p.result, KEL_R_SUCCESS);
  EXPECT_NE(p.errors.find(inc + ":3: unknown option 'nonsuch'"), std::string::npos) << p.errors;
  f = std::fopen(inc.c_str(), "w");
  std::fputs("port 53;\n", f);
  std::fclose(f);
  // With the included file in order, the parse has to go on after the include statement and read
  // recursion.
  p = parse("options {\n include \"" + inc + "\";\n recursion no;\n};");
  EXPECT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  std::remove(inc.c_str());
  rmdir(dir);
}

// Equality of parsed statements is what lets a reload keep a zone as it
// is: every difference a zone can see must count, and nothing else.
TEST_F(ParserTest, EqualityCountsEveryValueAndNotWhereItWasWritten) {
  const std::string base =
      "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
      "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
      "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n";
  struct Case {
    const char *why;
    std::string other;
    // What is expected when the first zone of base and that of other are compared alone.
    bool zones_equal;
    bool rest_equal;  // the configuration without its zones
  };
  // Each case after the first changes one thing against base. Lines, spacing and the order of
  // clauses in a zone do not count; the order of a list does. A zone's name is compared as
  // written: "example" and "example." differ.
  const Case cases[] = {
      {"the same text", base, true, true},
      {"other lines and spacing",
       "\n\nacl a {10.0.0.0/8;};\nmasters m {192.0.2.1 key k;};\n"
       "options {notify yes;\n also-notify {192.0.2.9 port 5300;};};\n\n"
       "zone \"example\" {type slave;\n masters {192.0.2.1;};\n file \"z\";};\n",
       true, true},
      {"zone clauses in another order",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { file \"z\"; masters { 192.0.2.1; }; type slave; };\n",
       true, true},
      {"a zone's string value",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"y\"; };\n",
       false, true},
      {"a zone's address",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.2; }; file \"z\"; };\n",
       false, true},
      {"a zone's clause added",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; notify no; };\n",
       false, true},
      {"the zone's name",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example.\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       false, true},
      {"an option's port",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5301; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       true, false},
      {"an option's boolean",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify no; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       true, false},
      {"an acl's prefix length",
       "acl a { 10.0.0.0/9; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       true, false},
      {"a masters list's key",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key j; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       true, false},
      {"a list's order",
       "acl a { 10.0.0.0/8; }; masters m { 192.0.2.1 key k; };\n"
       "options { notify yes; also-notify { 192.0.2.9 port 5300; 192.0.2.8; }; };\n"
       "zone \"example\" { type slave; masters { 192.0.2.1; }; file \"z\"; };\n",
       true, false},
      {"a statement added",
       base + "key k { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\n", true, false},
  };
  static const char *const zones[] = {"zone", nullptr};
  Parsed a = parse(base);
  ASSERT_EQ(a.result, KEL_R_SUCCESS) << a.errors;
  const cfg_obj_t *azones = nullptr;
  ASSERT_EQ(cfg_map_get(a.obj, "zone", &azones), KEL_R_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Parsed b = parse(c.other);
    ASSERT_EQ(b.result, KEL_R_SUCCESS) << b.errors;
    const cfg_obj_t *bzones = nullptr;
    ASSERT_EQ(cfg_map_get(b.obj, "zone", &bzones), KEL_R_SUCCESS);
    const cfg_obj_t *az = cfg_listelt_value(cfg_list_first(azones));
    const cfg_obj_t *bz = cfg_listelt_value(cfg_list_first(bzones));
    EXPECT_EQ(cfg_obj_equal(az, bz), c.zones_equal);
    // Asked both ways, since a clause that only one side has must be noticed from either side.
    EXPECT_EQ(cfg_obj_equal(bz, az), c.zones_equal);
    EXPECT_EQ(cfg_map_equal_except(a.obj, b.obj, zones), c.rest_equal);
    EXPECT_EQ(cfg_map_equal_except(b.obj, a.obj, zones), c.rest_equal);
    // The whole is equal only when the zones and the rest both are.
    EXPECT_EQ(cfg_obj_equal(a.obj, b.obj), c.zones_equal && c.rest_equal);
  }
  // Two nulls are equal, and null differs from an object.
  EXPECT_TRUE(cfg_obj_equal(nullptr, nullptr));
  EXPECT_FALSE(cfg_obj_equal(a.obj, nullptr));
}

// Two statements written alike compare by their texts first; what else
// goes into a value must still count: a map's name written before its
// braces, an included file, bytes the caller reuses after the parse.
namespace {
// Value of the n-th statement of a clause, counted from 0; null if the clause is missing or has
// too few. With n = 1 the loop steps once and gives the second.
const cfg_obj_t *nth(const cfg_obj_t *config, const char *clause, unsigned int n) {
  const cfg_obj_t *list = nullptr;
  if (cfg_map_get(config, clause, &list) != KEL_R_SUCCESS) return nullptr;
  const cfg_listelt_t *e = cfg_list_first(list);
  for (; e != nullptr && n > 0; n--) e = cfg_list_next(e);
  return e != nullptr ? cfg_listelt_value(e) : nullptr;
}
}  // namespace

TEST_F(ParserTest, EqualTextsAreEqualValuesOnlyWhereTheTextIsAllOfTheValue) {
  // Same bodies under other names; one statement written twice alike.
  Parsed p = parse(
      "key \"a\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };\n"
      "key \"b\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };\n"
      "server 192.0.2.1 { keys { \"a\"; }; };\nserver 192.0.2.2 { keys { \"a\"; }; };\n"
      "view \"v\" { zone \"x\" { type master; file \"f\"; };\n"
      "  zone \"x\" { type master; file \"f\"; }; };\n");
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  // The two keys have the same text between their braces and differ only in the name before it;
  // the servers likewise in the address. Comparing just the text of the bodies would call them
  // equal.
  EXPECT_FALSE(cfg_obj_equal(nth(p.obj, "key", 0), nth(p.obj, "key", 1)));
  EXPECT_FALSE(cfg_obj_equal(nth(p.obj, "server", 0), nth(p.obj, "server", 1)));
  const cfg_obj_t *vopts = cfg_tuple_get(nth(p.obj, "view", 0), "options");
  EXPECT_TRUE(cfg_obj_equal(nth(vopts, "zone", 0), nth(vopts, "zone", 1)));

  // The caller's bytes, parsed again after a change in place: the first
  // configuration keeps what it read.
  std::string text = "zone \"z\" { type master; file \"one\"; };\n";
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned>(text.size()));
  cfg_obj_t *first = nullptr;
  ASSERT_EQ(cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &first), KEL_R_SUCCESS);
  objs_.push_back(first);
  // The + 1 skips the opening quote, and "two" is as long as "one", so the string's memory stays
  // where it is and the bytes the first parse read are really overwritten.
  text.replace(text.find("\"one\"") + 1, 3, "two");
  kel_buffer_init(&b, text.data(), static_cast<unsigned>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned>(text.size()));
  cfg_obj_t *second = nullptr;
  ASSERT_EQ(cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &second), KEL_R_SUCCESS);
  objs_.push_back(second);
  EXPECT_FALSE(cfg_obj_equal(nth(first, "zone", 0), nth(second, "zone", 0)));
  // Printing shows that the first zone still has file "one"; if its values pointed into text, it
  // would say "two".
  EXPECT_EQ(print(nth(first, "zone", 0)), "\"z\" {\n\ttype master;\n\tfile \"one\";\n}");
}

TEST_F(ParserTest, IncludedTextCountsInTheValueItIsPartOf) {
  char dir[] = "/tmp/kelcfgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string inc = std::string(dir) + "/inc.conf";
  const std::string conf = std::string(dir) + "/main.conf";
  auto write = [](const std::string &file, const std::string &text) {
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  // Writes the included file, then parses the main one. The main file is not touched between the
  // two calls of a case, so a difference can only come from the included text.
  auto parse_conf = [&](const std::string &included) {
    write(inc, included);
    cfg_obj_t *obj = nullptr;
    testing::internal::CaptureStderr();
    kel_result_t r = cfg_parse_file(parser_, conf.c_str(), &cfg_type_kestrelconf, &obj);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, KEL_R_SUCCESS) << errors;
    if (obj != nullptr) objs_.push_back(obj);
    return obj;
  };
  struct Case {
    const char *why;
    // main is the main file; before and after are the two contents of the included one.
    std::string main, before, after;
    bool equal;
  };
  // In the last two cases a zone crosses the file boundary: its opening is in one file and its
  // closing brace in the other. The zone's text in a single file is then not all of it, and a
  // changed type or file in the other part has to count.
  const Case cases[] = {
      {"an include inside the zone",
       "zone \"z\" { type master; include \"" + inc + "\"; };\n", "file \"one\";\n",
       "file \"two\";\n", false},
      {"the same included text", "zone \"z\" { type master; include \"" + inc + "\"; };\n",
       "file \"one\";\n", "file \"one\";\n", true},
      {"a zone begun in the included file and ended after it",
       "include \"" + inc + "\";\n file \"one\"; };\n", "zone \"z\" { type master;",
       "zone \"z\" { type slave;", false},
      {"a zone begun before the include and ended in it",
       "zone \"z\" { type master; include \"" + inc + "\";", "file \"one\"; };\n",
       "file \"two\"; };\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    write(conf, c.main);
    const cfg_obj_t *a = parse_conf(c.before);
    const cfg_obj_t *b = parse_conf(c.after);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cfg_obj_equal(nth(a, "zone", 0), nth(b, "zone", 0)), c.equal);
  }
  std::remove(inc.c_str());
  std::remove(conf.c_str());
  rmdir(dir);
}

// A parse's objects share their memory: a part kept (attached) outlives
// the whole it came from, the parser, and the next parses of the parser;
// each object still reads its own value, file and line.  (Under the
// sanitizers, a part freed too early or memory never freed shows here.)
TEST_F(ParserTest, PartsKeptOutliveTheirConfigurationAndTheParser) {
  std::string text = "options { directory \"/tmp\"; };\n";
  for (int i = 0; i < 3000; i++) {
    text += "zone \"z" + std::to_string(i) + ".example\" {\n type master;\n file \"" +
            std::string(40, 'f') + std::to_string(i) + "\";\n};\n";
  }
  Parsed p = parse(text);
  ASSERT_EQ(p.result, KEL_R_SUCCESS) << p.errors;
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(p.obj, "zone", &zones), KEL_R_SUCCESS);
  std::vector<cfg_obj_t *> kept;
  for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e)) {
    if (kept.size() % 1000 == 0) {
      cfg_obj_t *zone = nullptr;
      // Attaching takes a reference of the test's own, which has to be given back with
      // cfg_obj_destroy.
      cfg_obj_attach(cfg_listelt_value(e), &zone);
      kept.push_back(zone);
    }
  }
  // The configuration goes, the parser parses other text and goes too.
  objs_.clear();
  cfg_obj_destroy(parser_, &p.obj);
  Parsed other = parse("options { recursion no; };");
  ASSERT_EQ(other.result, KEL_R_SUCCESS);
  // A parse that fails after a whole zone has been read must not disturb what was kept either.
  Parsed bad = parse("zone \"x\" { type master; file \"y\"; }; zone {");
  ASSERT_NE(bad.result, KEL_R_SUCCESS);
  cfg_parser_destroy(&parser_);
  // TearDown needs a parser to destroy the objects still in objs_, and then destroys it too.
  ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
  for (std::size_t k = 0; k < kept.size(); k++) {
    const std::string n = std::to_string(k * 1000);
    const cfg_obj_t *zone = kept[k];
    EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(zone, "name")), ("z" + n + ".example").c_str());
    const cfg_obj_t *file = nullptr;
    ASSERT_EQ(cfg_map_get(cfg_tuple_get(zone, "options"), "file", &file), KEL_R_SUCCESS);
    EXPECT_EQ(cfg_obj_asstring(file), std::string(40, 'f') + n);
    EXPECT_STREQ(cfg_obj_file(file), "test.conf");
    EXPECT_EQ(cfg_obj_line(file), 2 + k * 1000 * 4 + 2);
  }
  // The parser that made these objects is gone, so null is passed in its place.
  for (cfg_obj_t *zone : kept) cfg_obj_destroy(nullptr, &zone);
}

}  // namespace

namespace {

// With a log context, messages go through it in category "config".
TEST(ParserLogTest, ErrorsGoToTheLogContext) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  kel_log_t *lctx = nullptr;
  kel_logconfig_t *lcfg = nullptr;
  ASSERT_EQ(kel_log_create(mctx, &lctx, &lcfg), KEL_R_SUCCESS);
  cfg_log_init(lctx);
  FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  kel_logdestination_t dest{};
  dest.file.stream = out;
  // KEL_LOG_PRINTCATEGORY puts the category before the message; no time is asked for, so the line
  // can be compared whole.
  ASSERT_EQ(kel_log_createchannel(lcfg, "capture", KEL_LOG_TOFILEDESC, KEL_LOG_INFO, &dest,
                                  KEL_LOG_PRINTCATEGORY),
            KEL_R_SUCCESS);
  // Ties the channel to the configuration category; this has to happen before the parse, or its
  // messages would not reach the file.
  ASSERT_EQ(kel_log_usechannel(lcfg, "capture", CFG_LOGCATEGORY_CONFIG, nullptr),
            KEL_R_SUCCESS);
  cfg_parser_t *parser = nullptr;
  ASSERT_EQ(cfg_parser_create(mctx, lctx, &parser), KEL_R_SUCCESS);
  std::string text = "options {\n\tport 53;\n\tfrobnicate yes;\n};\n";
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned>(text.size()));
  cfg_obj_t *obj = nullptr;
  EXPECT_EQ(cfg_parse_buffer2(parser, &b, "logged.conf", &cfg_type_kestrelconf, &obj),
            KEL_R_FAILURE);
  // C asks for a flush or a reposition between writing and reading one stream, and the rewind goes
  // back to the first message.
  std::fflush(out);
  std::rewind(out);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
  EXPECT_STREQ(line, "config: logged.conf:3: unknown option 'frobnicate'\n");
  // The parser goes before the log it writes to, the log before the file, and the memory context
  // last.
  cfg_parser_destroy(&parser);
  kel_log_destroy(&lctx);
  std::fclose(out);
  kel_mem_destroy(&mctx);
}

}  // namespace
