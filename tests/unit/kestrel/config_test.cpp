// The daemon's configuration module and listen-on lists over parsed text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <dns/acl.h>
#include <dns/name.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kestrel/config.h>
#include <kestrel/listenlist.h>

namespace {

// Parses the built-in defaults once per test and publishes their options map as ns_g_defaults, the
// last stop of the lookup chains. parse() keeps the tree of the latest test text in conf_. Objects
// returned by get() and the lookups belong to one of these two trees and are never freed by a
// test, whereas address lists, listen lists and ACL contexts must be given back before TearDown
// checks for leaks.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser_, &defaults_), KEL_R_SUCCESS);
    // The global borrows a map inside defaults_, so it must be cleared before that tree is
    // destroyed.
    ASSERT_EQ(cfg_map_get(defaults_, "options", &ns_g_defaults), KEL_R_SUCCESS);
    // Zero means that no port was given on the command line; any other value would override the
    // ports that these tests configure.
    ns_g_port = 0;
  }
  void TearDown() override {
    // Both trees are destroyed through the parser, so they must go before it. The memory check
    // comes after all three, when anything still in use is a leak of the test or of the code it
    // called.
    if (conf_ != nullptr) cfg_obj_destroy(parser_, &conf_);
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser_, &defaults_);
    cfg_parser_destroy(&parser_);
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);  // address arrays, key names, lists all returned
    kel_mem_destroy(&mctx_);
  }
  // Replaces the tree of the previous call, so every object taken from that tree is invalid
  // afterwards. This is why tests that parse again also fetch zopts again.
  const cfg_obj_t *parse(const std::string &text) {
    if (conf_ != nullptr) cfg_obj_destroy(parser_, &conf_);
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    // Marks the whole text as present in the buffer; after init alone the buffer has its memory
    // but no content to read.
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    EXPECT_EQ(cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &conf_), KEL_R_SUCCESS);
    return conf_;
  }
  // For clauses that must be present: a missing one fails the test and gives nullptr. Absent
  // clauses are tested by calling the lookup directly.
  const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    EXPECT_EQ(cfg_map_get(map, name, &obj), KEL_R_SUCCESS) << name;
    return obj;
  }
  static std::string addr(const kel_sockaddr_t *sa) {
    char buf[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(sa, buf, sizeof(buf));
    return buf;
  }
  kel_mem_t *mctx_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  cfg_obj_t *defaults_ = nullptr;
  cfg_obj_t *conf_ = nullptr;
};

TEST_F(ConfigTest, DefaultsHaveTheirLengthAndValues) {
  std::size_t len = 0;
  ns_config_defaulttext(&len);
  // Pins the size of the default text, so an edit that changes its length needs this number
  // changed too.
  EXPECT_EQ(len, 6872u);
  // Lookups search the maps in order and stop at the null entry, which must be there to end the
  // array.
  const cfg_obj_t *maps[] = {ns_g_defaults, nullptr};
  struct {
    const char *name;
    std::uint32_t value;
  } numbers[] = {{"port", 53}, {"recursive-clients", 1000}, {"tcp-clients", 100},
                 {"transfers-out", 10}, {"edns-udp-size", 4096}, {"max-cache-ttl", 604800},
                 {"sig-signing-type", 65534}, {"notify-delay", 5}};
  for (const auto &n : numbers) {
    const cfg_obj_t *obj = nullptr;
    ASSERT_EQ(ns_config_get(maps, n.name, &obj), KEL_R_SUCCESS) << n.name;
    EXPECT_EQ(cfg_obj_asuint32(obj), n.value) << n.name;
  }
  const cfg_obj_t *obj = nullptr;
  // An option can lack a default. Callers have to handle NOTFOUND even though the defaults are in
  // the chain.
  EXPECT_EQ(ns_config_get(maps, "directory", &obj), KEL_R_NOTFOUND);
  ASSERT_EQ(ns_config_get(maps, "session-keyalg", &obj), KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "hmac-sha256");
  // The defaults hold one check-names entry per kind, so the lookup has to pick by kind and not
  // take the first entry.
  for (const char *which : {"master", "slave", "response"}) {
    obj = nullptr;
    EXPECT_EQ(ns_checknames_get(maps, which, &obj), KEL_R_SUCCESS) << which;
  }
  obj = nullptr;
  ASSERT_EQ(ns_checknames_get(maps, "slave", &obj), KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "warn");
  const cfg_obj_t *views = get(defaults_, "view");
  EXPECT_EQ(ns_config_listcount(views), 1);
}

// Output callback for cfg_printx: closure is the string to extend, and each piece comes with its
// length, so no terminator is relied on.
void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

TEST_F(ConfigTest, DefaultsPrintAndParseBack) {
  std::string once;
  cfg_printx(defaults_, 0, append, &once);
  testing::internal::CaptureStderr();  // the obsolete options warn now
  // The second tree goes to conf_ and leaves defaults_ alone. Comparing the two printed texts
  // shows that nothing is lost or altered on the way through print and parse.
  const cfg_obj_t *again = parse(once);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(again, nullptr);
  std::string twice;
  cfg_printx(again, 0, append, &twice);
  EXPECT_EQ(once, twice);
  // The built-in view and its four zones, and both trust anchors.
  const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(get(defaults_, "view")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "name")), "_wren");
  dns_rdataclass_t rdclass = 0;
  // The 1 is the class used when none is written. Getting 3, the CHAOS class, shows that the view
  // names its class itself.
  ASSERT_EQ(ns_config_getclass(cfg_tuple_get(view, "class"), 1, &rdclass), KEL_R_SUCCESS);
  EXPECT_EQ(rdclass, 3);
  EXPECT_EQ(ns_config_listcount(get(cfg_tuple_get(view, "options"), "zone")), 4);
  // The clause is a list of statements, each of which is a list of keys. The first statement is
  // unwrapped here so that the count below is of keys.
  const cfg_obj_t *mk = cfg_listelt_value(cfg_list_first(get(defaults_, "managed-keys")));
  EXPECT_EQ(ns_config_listcount(mk), 2);
}

TEST_F(ConfigTest, LookupChainAndZoneCheckNames) {
  const cfg_obj_t *c = parse(
      "options { port 5300; };\n"
      "zone \"z\" { type master; file \"z\"; check-names ignore; notify no; };");
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(c, "zone")));
  const cfg_obj_t *zopts = cfg_tuple_get(zone, "options");
  // From the most specific to the least: zone, options, defaults. So notify comes from the zone,
  // and port is 5300 from the options although the defaults say 53.
  const cfg_obj_t *maps[] = {zopts, get(c, "options"), ns_g_defaults, nullptr};
  const cfg_obj_t *obj = nullptr;
  // In a zone, check-names has a value but no kind, and it applies to whichever kind is asked for.
  // In the defaults the entry is chosen by kind.
  ASSERT_EQ(ns_checknames_get(maps, "master", &obj), KEL_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "ignore");
  obj = nullptr;
  ASSERT_EQ(ns_config_get(maps, "notify", &obj), KEL_R_SUCCESS);
  EXPECT_FALSE(cfg_obj_asboolean(obj));
  obj = nullptr;
  ASSERT_EQ(ns_config_get(maps, "port", &obj), KEL_R_SUCCESS);
  EXPECT_EQ(cfg_obj_asuint32(obj), 5300u);
  in_port_t port = 0;
  ASSERT_EQ(ns_config_getport(c, &port), KEL_R_SUCCESS);
  EXPECT_EQ(port, 5300);
  EXPECT_EQ(ns_config_getzonetype(get(zopts, "type")), dns_zone_master);
  dns_rdataclass_t rdclass = 0;
  // The zone statement names no class, so the fallback passed here, 1 for IN, is returned.
  EXPECT_EQ(ns_config_getclass(cfg_tuple_get(zone, "class"), 1, &rdclass), KEL_R_SUCCESS);
  EXPECT_EQ(rdclass, 1);
}

TEST_F(ConfigTest, PortRanges) {
  in_port_t port = 0;
  testing::internal::CaptureStderr();
  // The text itself parses, since parse() expects success; the range is checked when the port is
  // read. 65535 is refused for the server-wide port, but the masters list below accepts it.
  EXPECT_EQ(ns_config_getport(parse("options { port 65535; };"), &port), KEL_R_RANGE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("port '65535' out of range"),
            std::string::npos);
  const cfg_obj_t *c = parse("zone \"z\" { type slave; masters port 65535 { 192.0.2.1; }; };");
  const cfg_obj_t *zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(c, "zone"))),
                                         "options");
  kel_sockaddr_t *addrs = nullptr;
  dns_name_t **keys = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(ns_config_getipandkeylist(c, get(zopts, "masters"), mctx_, &addrs, &keys, &count),
            KEL_R_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(kel_sockaddr_getport(&addrs[0]), 65535);
  // The count must be the one returned with the arrays, as both are given back by size; a wrong
  // one would upset the memory check in TearDown.
  ns_config_putipandkeylist(mctx_, &addrs, &keys, count);
}

TEST_F(ConfigTest, MastersExpansionDepthFirstOnceEach) {
  // The lists refer to each other: L names self, and self names L. The walk gives .1, enters L for
  // .2 and .3, enters self, skips L as already used, takes .9, returns for .4 and skips the second
  // L. Without the once-only rule it would never end.
  const cfg_obj_t *c = parse(
      "masters \"L\" { 192.0.2.2; 192.0.2.3 key \"k.example\"; self; };\n"
      "masters \"self\" { L; 192.0.2.9; };\n"
      "zone \"z\" { type slave; masters port 5300 { 192.0.2.1; L; 192.0.2.4; L; }; };");
  const cfg_obj_t *zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(c, "zone"))),
                                         "options");
  kel_sockaddr_t *addrs = nullptr;
  dns_name_t **keys = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(ns_config_getipandkeylist(c, get(zopts, "masters"), mctx_, &addrs, &keys, &count),
            KEL_R_SUCCESS);
  std::vector<std::string> got;
  for (std::uint32_t i = 0; i < count; i++) got.push_back(addr(&addrs[i]));
  // L and self take their places once; lists reached by name use the
  // server-wide port, the outer list its own again afterwards.
  std::vector<std::string> want = {"192.0.2.1#5300", "192.0.2.2#53", "192.0.2.3#53",
                                   "192.0.2.9#53", "192.0.2.4#5300"};
  EXPECT_EQ(got, want);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(keys[0], nullptr);
  ASSERT_NE(keys[2], nullptr);
  char name[DNS_NAME_FORMATSIZE];
  dns_name_format(keys[2], name, sizeof(name));
  EXPECT_STREQ(name, "k.example");
  ns_config_putipandkeylist(mctx_, &addrs, &keys, count);
  EXPECT_EQ(addrs, nullptr);

  c = parse("zone \"z\" { type slave; masters { nowhere; }; };");
  zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(c, "zone"))), "options");
  testing::internal::CaptureStderr();
  // addrs is null again after the put above, and the failed call must leave it so: there is
  // nothing to give back, and the test makes no put call.
  EXPECT_EQ(ns_config_getipandkeylist(c, get(zopts, "masters"), mctx_, &addrs, &keys, &count),
            KEL_R_NOTFOUND);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("masters \"nowhere\" not found"),
            std::string::npos);
  EXPECT_EQ(addrs, nullptr);

  // A key name that is no name fails and frees what was built.
  c = parse("zone \"z\" { type slave; masters { 192.0.2.1 key \"k\"; 192.0.2.2 key \"a..b\"; }; };");
  zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(c, "zone"))), "options");
  // The first entry and its key "k" are already built when "a..b" fails on its empty label. A key
  // left behind would show in TearDown's memory check.
  EXPECT_NE(ns_config_getipandkeylist(c, get(zopts, "masters"), mctx_, &addrs, &keys, &count),
            KEL_R_SUCCESS);
  EXPECT_EQ(addrs, nullptr);

  c = parse("zone \"z\" { type slave; masters { }; };");
  zopts = cfg_tuple_get(cfg_listelt_value(cfg_list_first(get(c, "zone"))), "options");
  // A value that cannot be right, so the check below proves that the call writes 0 for an empty
  // list. That case is a success with no array, and needs no put.
  count = 7;
  ASSERT_EQ(ns_config_getipandkeylist(c, get(zopts, "masters"), mctx_, &addrs, &keys, &count),
            KEL_R_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(addrs, nullptr);
}

TEST_F(ConfigTest, IpList) {
  const cfg_obj_t *c = parse("options { port 5300; also-notify { 192.0.2.1; 192.0.2.2 port 7; }; };");
  kel_sockaddr_t *addrs = nullptr;
  std::uint32_t count = 0;
  // With 0 passed as the port, an entry without its own takes 5300 from the options, while the
  // second entry keeps its port 7.
  ASSERT_EQ(ns_config_getiplist(c, get(get(c, "options"), "also-notify"), 0, mctx_, &addrs,
                                &count),
            KEL_R_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(addr(&addrs[0]), "192.0.2.1#5300");
  EXPECT_EQ(addr(&addrs[1]), "192.0.2.2#7");
  ns_config_putiplist(mctx_, &addrs, count);
}

TEST_F(ConfigTest, KeyAlgorithms) {
  // bits and type count only in the rows that succeed. Names match without regard to case, and a
  // plain name gives the full digest length. The long hmac-md5 name takes no length suffix, so
  // adding one makes it unknown, while "hmac-sha384-" is known but has an empty number.
  struct {
    const char *text;
    kel_result_t result;
    std::uint16_t bits;
    unsigned int type;
  } cases[] = {
      {"hmac-md5", KEL_R_SUCCESS, 128, 157},
      {"HMAC-SHA256", KEL_R_SUCCESS, 256, 163},
      {"hmac-sha256-128", KEL_R_SUCCESS, 128, 163},
      {"hmac-sha256-300", KEL_R_RANGE, 0, 0},
      // A suffix cuts the MAC no shorter than max(80 bits, half the digest).
      {"hmac-sha256-8", KEL_R_RANGE, 0, 0},
      {"hmac-sha256-127", KEL_R_RANGE, 0, 0},
      {"hmac-md5-80", KEL_R_SUCCESS, 80, 157},
      {"hmac-md5-79", KEL_R_RANGE, 0, 0},
      {"hmac-sha1-80", KEL_R_SUCCESS, 80, 161},
      {"hmac-sha512-256", KEL_R_SUCCESS, 256, 165},
      {"hmac-sha512-255", KEL_R_RANGE, 0, 0},
      {"hmac-sha384-", KEL_R_BADNUMBER, 0, 0},
      {"hmac-md5.sig-alg.reg.int", KEL_R_SUCCESS, 128, 157},
      {"hmac-md5.sig-alg.reg.int-64", KEL_R_NOTFOUND, 0, 0},
      {"hmac-md5x", KEL_R_NOTFOUND, 0, 0},
      {"hmac-sha512", KEL_R_SUCCESS, 512, 165},
  };
  for (const auto &c : cases) {
    const dns_name_t *name = nullptr;
    std::uint16_t bits = 0;
    unsigned int type = 0;
    // Half of MD5's 128 bits is 64, so the floor of 80 decides: 80 passes and 79 fails. For
    // SHA-512 half is 256, so 255 fails. Above the digest length, as with 300 for SHA-256, the
    // range error is the same.
    EXPECT_EQ(ns_config_getkeyalgorithm2(c.text, &name, &type, &bits), c.result) << c.text;
    if (c.result == KEL_R_SUCCESS) {
      EXPECT_EQ(bits, c.bits) << c.text;
      EXPECT_EQ(type, c.type) << c.text;
      EXPECT_NE(name, nullptr);
    }
  }
}

// Wraps a dotted IPv4 address for the ACL match calls; the text must be valid, as inet_pton fills
// in nothing otherwise.
kel_netaddr_t v4(const char *text) {
  struct in_addr in;
  inet_pton(AF_INET, text, &in);
  kel_netaddr_t na;
  kel_netaddr_fromin(&na, &in);
  return na;
}

TEST_F(ConfigTest, ListenOnLists) {
  const cfg_obj_t *c = parse(
      "acl \"inner\" { 10.1.0.0/16; };\n"
      "options { port 5300; listen-on { !10.1.2.3; inner; }; listen-on port 65534 { any; };"
      " listen-on port 0 { none; }; };");
  cfg_aclconfctx_t *actx = nullptr;
  // One context serves the ACL lookups of all the configurations in this test, and it holds memory
  // from mctx_ until it is detached at the end.
  ASSERT_EQ(cfg_aclconfctx_create(mctx_, &actx), KEL_R_SUCCESS);
  ns_listenlist_t *list = nullptr;
  ASSERT_EQ(ns_listenlist_fromconfig(get(get(c, "options"), "listen-on"), c, actx, mctx_, &list),
            KEL_R_SUCCESS);
  ns_listenelt_t *e = list->head;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->port, 5300);
  int match = 0;
  kel_netaddr_t a = v4("10.1.2.3");
  dns_acl_match(&a, nullptr, e->acl, nullptr, &match, nullptr);
  EXPECT_EQ(match, -1);
  a = v4("10.1.9.9");
  dns_acl_match(&a, nullptr, e->acl, nullptr, &match, nullptr);
  EXPECT_EQ(match, 2);
  a = v4("192.0.2.1");
  dns_acl_match(&a, nullptr, e->acl, nullptr, &match, nullptr);
  EXPECT_EQ(match, 0);
  ASSERT_NE(e->next, nullptr);
  // Each listen-on statement becomes one element, in the order written. 65534 is accepted here,
  // while 65535 is refused further down.
  EXPECT_EQ(e->next->port, 65534);
  EXPECT_TRUE(dns_acl_isany(e->next->acl));
  ASSERT_NE(e->next->next, nullptr);
  EXPECT_EQ(e->next->next->port, 0);
  EXPECT_TRUE(dns_acl_isnone(e->next->next->acl));
  ns_listenlist_t *other = nullptr;
  // Takes a second reference, so the first detach clears only the caller's pointer and the list
  // lives on until other is detached.
  ns_listenlist_attach(list, &other);
  ns_listenlist_detach(&list);
  EXPECT_EQ(list, nullptr);
  ns_listenlist_detach(&other);

  // The -p port wins over the options port.
  ns_g_port = 7777;
  c = parse("options { port 5300; listen-on { any; }; };");
  ASSERT_EQ(ns_listenlist_fromconfig(get(get(c, "options"), "listen-on"), c, actx, mctx_, &list),
            KEL_R_SUCCESS);
  EXPECT_EQ(list->head->port, 7777);
  ns_listenlist_detach(&list);
  ns_g_port = 0;

  // A bad port or a bad ACL gives no list at all.
  c = parse("options { listen-on port 65535 { any; }; };");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ns_listenlist_fromconfig(get(get(c, "options"), "listen-on"), c, actx, mctx_, &list),
            KEL_R_RANGE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("port value '65535' is out of range"),
            std::string::npos);
  // The pointer was cleared by the last detach and must still be null, since a caller takes a
  // non-null list as one it has to release.
  EXPECT_EQ(list, nullptr);
  // The bad ACL stands between two good statements: the element already built must be freed, and
  // the good one after it must not hide the error.
  c = parse("options { listen-on { any; }; listen-on { undefined-acl; }; listen-on { any; }; };");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ns_listenlist_fromconfig(get(get(c, "options"), "listen-on"), c, actx, mctx_, &list),
            KEL_R_NOTFOUND);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("undefined ACL 'undefined-acl'"),
            std::string::npos);
  EXPECT_EQ(list, nullptr);
  // The context's memory counts as in use, so it has to go before TearDown checks.
  cfg_aclconfctx_detach(&actx);
}

TEST_F(ConfigTest, DefaultListenList) {
  ns_listenlist_t *list = nullptr;
  ASSERT_EQ(ns_listenlist_default(mctx_, 53, false, &list), KEL_R_SUCCESS);
  kel_netaddr_t a = v4("127.0.0.1");
  int match = 0;
  dns_acl_match(&a, nullptr, list->head->acl, nullptr, &match, nullptr);
  // Either no match or a negated match means that the address is not listened on, so both 0 and
  // negative values pass.
  EXPECT_LE(match, 0);
  EXPECT_EQ(list->head->next, nullptr);
  ns_listenlist_detach(&list);
  // With true in place of false the single element accepts the same address, as its first ACL
  // entry.
  ASSERT_EQ(ns_listenlist_default(mctx_, 53, true, &list), KEL_R_SUCCESS);
  dns_acl_match(&a, nullptr, list->head->acl, nullptr, &match, nullptr);
  EXPECT_EQ(match, 1);
  ns_listenlist_detach(&list);
}

TEST_F(ConfigTest, AclLoopIsRefused) {
  // a leads to b and b back to a; the negation does not break the loop. The text still parses,
  // because the names are resolved when the ACL is built, so the error comes from the call below.
  const cfg_obj_t *c = parse(
      "acl a { b; };\nacl b { !a; };\noptions { allow-query { a; }; };");
  cfg_aclconfctx_t *actx = nullptr;
  ASSERT_EQ(cfg_aclconfctx_create(mctx_, &actx), KEL_R_SUCCESS);
  dns_acl_t *acl = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_NE(cfg_acl_fromconfig(get(get(c, "options"), "allow-query"), c, nullptr, actx, mctx_,
                               0, &acl),
            KEL_R_SUCCESS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("acl loop detected"), std::string::npos);
  // A refused ACL leaves nothing to detach. What was built of a and b before the loop was found
  // must be released too, or TearDown reports it.
  EXPECT_EQ(acl, nullptr);
  cfg_aclconfctx_detach(&actx);
}

}  // namespace
