// Zone configuration over parsed configuration text: settings read back
// from the zone, ACL fallbacks, option bits, the reuse decision.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kestrel/config.h>
#include <kestrel/zoneconf.h>

namespace {

// Runs zone statements from configuration text through ns_zone_configure and reads the result back
// from the zone objects. A typical test calls parse to fill conf_, makes a zone with newzone, then
// calls configure, which looks the statement up by name and applies it. Built-in defaults stand
// behind the text through the global ns_g_defaults, so settings the text leaves out still have
// expected values. The fixture owns the zones, the parsed trees and the shared ACL context.
// TearDown releases them in dependency order and then requires the memory context to be empty, so
// a leak in the configuration code fails the test too.
class ZoneConfTest : public ::testing::Test {
 protected:
  // The memory context comes first because the parser and ACL context are created from it, and the
  // defaults need the parser. The ASSERTs stop at the first failure, and gtest then skips the test
  // body.
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser_, &defaults_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_map_get(defaults_, "options", &ns_g_defaults), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_aclconfctx_create(mctx_, &actx_), KEL_R_SUCCESS);
  }
  // Users go before what they use: zones before the view and ACL context, parsed trees before the
  // parser, since cfg_obj_destroy takes parser_. The in-use check has to sit between the last
  // release and the destruction of the memory context.
  void TearDown() override {
    // Iterating by reference hands dns_zone_detach the address of the pointer stored in the
    // vector, not of a copy.
    for (dns_zone_t *&z : zones_)
      if (z != nullptr) dns_zone_detach(&z);
    if (view_ != nullptr) dns_view_detach(&view_);
    cfg_aclconfctx_detach(&actx_);
    if (conf_ != nullptr) cfg_obj_destroy(parser_, &conf_);
    // The global refers to the options map found in defaults_, so it is cleared before that tree
    // is destroyed and cannot dangle into the next test.
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser_, &defaults_);
    cfg_parser_destroy(&parser_);
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);  // word arrays, lists, ACLs, counters returned
    kel_mem_destroy(&mctx_);
  }
  // May be called repeatedly in one test. Each call destroys the previous tree, so a statement
  // pointer obtained from zstmt must not be kept across it.
  void parse(const std::string &text) {
    if (conf_ != nullptr) cfg_obj_destroy(parser_, &conf_);
    kel_buffer_t b;
    // The cast is needed because the text is const while the buffer takes a plain char pointer.
    // Lengths come from size(), so the terminating null is not part of the input.
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    ASSERT_EQ(cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &conf_), KEL_R_SUCCESS);
  }
  // The top-level zone statement named name.
  const cfg_obj_t *zstmt(const char *name) {
    // Walks the list in order and returns the first exact, case-sensitive match. The result
    // belongs to conf_ and must not be freed by the caller.
    const cfg_obj_t *list = nullptr;
    EXPECT_EQ(cfg_map_get(conf_, "zone", &list), KEL_R_SUCCESS);
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *z = cfg_listelt_value(e);
      if (std::strcmp(cfg_obj_asstring(cfg_tuple_get(z, "name")), name) == 0) return z;
    }
    // ASSERT macros only work in functions returning void, so a missing name is recorded as a
    // non-fatal failure and the caller gets null.
    ADD_FAILURE() << name;
    return nullptr;
  }
  // The zone is recorded in zones_ and detached by TearDown, so tests must not detach it
  // themselves. Zones made inside a loop all live until the test ends.
  dns_zone_t *newzone() {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zone_create(&z, mctx_), KEL_R_SUCCESS);
    zones_.push_back(z);
    return z;
  }
  // Returns the result unchecked so that tests can expect errors as well as success. The statement
  // is looked up on every call, so after a new parse the same zone is configured from the new
  // tree. A non-null raw is passed only for inline signing.
  kel_result_t configure(const char *name, dns_zone_t *zone, dns_zone_t *raw = nullptr) {
    return ns_zone_configure(conf_, nullptr, zstmt(name), actx_, zone, raw);
  }
  static std::string addr(const kel_sockaddr_t *sa) {
    char buf[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(sa, buf, sizeof(buf));
    return buf;
  }
  kel_mem_t *mctx_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  cfg_obj_t *defaults_ = nullptr;
  // Null until the first parse, which is why both parse and TearDown test it before destroying.
  cfg_obj_t *conf_ = nullptr;
  // One context serves every configure call in a test, across reparses as well.
  cfg_aclconfctx_t *actx_ = nullptr;
  // Set only by tests that store their view here. TearDown then detaches it even if an ASSERT
  // leaves the test early.
  dns_view_t *view_ = nullptr;
  std::vector<dns_zone_t *> zones_;
};

// Only type and file are given, so the other expected values come from the defaults or from the
// zone's own initial state.
TEST_F(ZoneConfTest, MasterDefaultsAndBits) {
  parse("zone \"example\" { type master; file \"db.example\"; };");
  dns_zone_t *z = newzone();
  ASSERT_EQ(configure("example", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(z), dns_zone_master);
  EXPECT_STREQ(dns_zone_getfile(z), "db.example");
  EXPECT_EQ(dns_zone_getfileformat(z), dns_masterformat_text);
  EXPECT_EQ(dns_zone_getnotifytype(z), dns_notifytype_yes);
  EXPECT_EQ(dns_zone_getdialup(z), dns_dialuptype_no);
  EXPECT_EQ(dns_zone_getstatlevel(z), dns_zonestat_terse);
  EXPECT_EQ(dns_zone_getrequeststats(z), nullptr);
  EXPECT_EQ(dns_zone_getjournalsize(z), 0x7fffffff);
  // Transfer limits are configured in minutes but held in seconds: 120 minutes become 7200, and 60
  // minutes of idle time become 3600.
  EXPECT_EQ(dns_zone_getmaxxfrout(z), 120u * 60);
  EXPECT_EQ(dns_zone_getidleout(z), 60u * 60);
  EXPECT_EQ(dns_zone_getnotifydelay(z), 5u);
  // Validity is configured in days: 30 days are 2592000 seconds. With no second number the
  // re-signing interval is a quarter of that, 648000 seconds.
  EXPECT_EQ(dns_zone_getsigvalidityinterval(z), 30u * 86400);
  EXPECT_EQ(dns_zone_getsigresigninginterval(z), 30u * 86400 / 4);
  EXPECT_EQ(dns_zone_getsignatures(z), 10u);
  EXPECT_EQ(dns_zone_getnodes(z), 100u);
  EXPECT_EQ(dns_zone_getprivatetype(z), 65534);
  EXPECT_EQ(dns_zone_getrefreshkeyinterval(z), 60u * 60);
  EXPECT_TRUE(dns_zone_getzeronosoattl(z));
  EXPECT_EQ(dns_zone_getalsonotifycount(z), 0u);
  EXPECT_NE(dns_zone_getqueryacl(z), nullptr);  // defaults: any
  EXPECT_NE(dns_zone_getxfracl(z), nullptr);
  EXPECT_EQ(dns_zone_getupdateacl(z), nullptr);  // none anywhere: cleared
  unsigned int opts = dns_zone_getoptions(z);
  // check-names master fail; check-mx, check-dup-records, check-*-cname warn.
  for (unsigned int bit : {DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL,
                           DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKDUPRR,
                           DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_WARNSRVCNAME,
                           DNS_ZONEOPT_CHECKINTEGRITY, DNS_ZONEOPT_CHECKSIBLING,
                           DNS_ZONEOPT_UPDATECHECKKSK, DNS_ZONEOPT_CHECKSPF,
                           DNS_ZONEOPT_CHECKWILDCARD})
    EXPECT_NE(opts & bit, 0u) << std::hex << bit;
  // The warn level sets a check's own bit and leaves its fail bit clear, so the fail bits for
  // check-mx and check-dup-records belong in this list.
  for (unsigned int bit : {DNS_ZONEOPT_CHECKMXFAIL, DNS_ZONEOPT_CHECKDUPRRFAIL,
                           DNS_ZONEOPT_IGNOREMXCNAME, DNS_ZONEOPT_IGNORESRVCNAME,
                           DNS_ZONEOPT_IXFRFROMDIFFS, DNS_ZONEOPT_NOTIFYTOSOA,
                           DNS_ZONEOPT_MULTIMASTER})
    EXPECT_EQ(opts & bit, 0u) << std::hex << bit;
}

// A master needs a file or a database: "a" has neither and fails, while "b" passes on its database
// alone. Zone "c" checks that the database string is split at runs of spaces and tabs, with
// leading and trailing blanks ignored.
TEST_F(ZoneConfTest, MasterWithoutFileIsRefusedUnlessADatabaseIsGiven) {
  parse("zone \"a\" { type master; };"
        "zone \"b\" { type master; database \"rbt\"; };"
        "zone \"c\" { type master; database \" drv\t /p  x \t y \"; file \"f\"; };");
  EXPECT_EQ(configure("a", newzone()), KEL_R_FAILURE);
  EXPECT_EQ(configure("b", newzone()), KEL_R_SUCCESS);
  dns_zone_t *c = newzone();
  ASSERT_EQ(configure("c", c), KEL_R_SUCCESS);
  // The returned array ends with a null pointer, which is what stops the copy loop. One
  // kel_mem_free releases the result, so the words are copied into strings before it.
  char **argv = nullptr;
  ASSERT_EQ(dns_zone_getdbtype(c, &argv, mctx_), KEL_R_SUCCESS);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> words;
  for (char **p = argv; *p != nullptr; p++) words.emplace_back(*p);
  kel_mem_free(mctx_, argv);
  EXPECT_EQ(words, (std::vector<std::string>{"drv", "/p", "x", "y"}));
}

TEST_F(ZoneConfTest, SlaveWithMastersAndKeys) {
  parse("options { request-ixfr no; };"
        "key \"k1\" { algorithm hmac-sha256; secret \"aaaa\"; };"
        "zone \"s\" { type slave; file \"db.s\";"
        "  masters { 192.0.2.1 key k1; 192.0.2.2 port 5300; };"
        "  also-notify { 198.51.100.7; }; notify explicit; multi-master yes;"
        "  transfer-source 10.53.0.1; max-transfer-time-in 10; min-retry-time 600;"
        "  dialup notify-passive; zone-statistics full; ixfr-from-differences master;"
        "  max-journal-size 2147483647; };"
        "zone \"one\" { type slave; masters { 192.0.2.1; }; multi-master yes; };");
  dns_zone_t *z = newzone();
  ASSERT_EQ(configure("s", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(z), dns_zone_slave);
  // No file format is configured: a slave then defaults to raw, where a master defaults to text.
  EXPECT_EQ(dns_zone_getfileformat(z), dns_masterformat_raw);
  ASSERT_EQ(dns_zone_getmasterscount(z), 2u);
  kel_sockaddr_t sa;
  dns_fixedname_t fk;
  dns_name_t *key = nullptr;
  // The first master names a key but no port, so port 53 is filled in. The key name is formatted
  // before the next call reuses fk as its storage.
  dns_zone_getmaster(z, 0, &sa, dns_fixedname_initname(&fk), &key);
  EXPECT_EQ(addr(&sa), "192.0.2.1#53");
  ASSERT_NE(key, nullptr);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(key, buf, sizeof(buf));
  EXPECT_STREQ(buf, "k1");
  // Here key still holds the first master's name on entry, so the null check below proves that the
  // call resets it for a master without a key.
  dns_zone_getmaster(z, 1, &sa, dns_fixedname_initname(&fk), &key);
  EXPECT_EQ(addr(&sa), "192.0.2.2#5300");
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(dns_zone_getalsonotifycount(z), 1u);
  dns_zone_getalsonotify(z, 0, &sa, nullptr, nullptr);
  EXPECT_EQ(addr(&sa), "198.51.100.7#53");
  EXPECT_EQ(dns_zone_getnotifytype(z), dns_notifytype_explicit);
  EXPECT_EQ(dns_zone_getdialup(z), dns_dialuptype_notifypassive);
  EXPECT_EQ(dns_zone_getstatlevel(z), dns_zonestat_full);
  EXPECT_NE(dns_zone_getrequeststats(z), nullptr);
  // A transfer source without a port keeps port 0, unlike master and also-notify addresses, which
  // receive 53.
  EXPECT_EQ(addr(dns_zone_getxfrsource4(z)), "10.53.0.1#0");
  // The two 600s come from different units: max-transfer-time-in is 10 minutes, converted to
  // seconds, while min-retry-time is already given in seconds.
  EXPECT_EQ(dns_zone_getmaxxfrin(z), 600u);
  EXPECT_EQ(dns_zone_getminretrytime(z), 600u);
  EXPECT_EQ(dns_zone_getmaxrefreshtime(z), 2419200u);
  // The zone statement does not mention request-ixfr, so this value is inherited from the options
  // block.
  EXPECT_FALSE(dns_zone_getrequestixfr(z));
  EXPECT_EQ(dns_zone_getjournalsize(z), 2147483647);
  unsigned int opts = dns_zone_getoptions(z);
  // The bit is granted because this zone lists two masters. Zone "one" below also says
  // multi-master yes, but with a single master the bit stays clear.
  EXPECT_NE(opts & DNS_ZONEOPT_MULTIMASTER, 0u);
  EXPECT_EQ(opts & DNS_ZONEOPT_IXFRFROMDIFFS, 0u);  // "master" on a slave zone
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKNAMES, 0u);     // slave: warn
  EXPECT_EQ(opts & DNS_ZONEOPT_CHECKNAMESFAIL, 0u);
  EXPECT_EQ(opts & DNS_ZONEOPT_USEALTXFRSRC, 0u);   // no view "_default"
  EXPECT_NE(opts & DNS_ZONEOPT_TRYTCPREFRESH, 0u);
  ASSERT_NE(dns_zone_getnotifyacl(z), nullptr);  // the defaults' "none"
  EXPECT_TRUE(dns_acl_isnone(dns_zone_getnotifyacl(z)));
  EXPECT_TRUE(dns_acl_isnone(dns_zone_getforwardacl(z)));

  dns_zone_t *one = newzone();
  ASSERT_EQ(configure("one", one), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getoptions(one) & DNS_ZONEOPT_MULTIMASTER, 0u);  // a single master
}

// A stub must not have its notify settings touched. The delay of 77 is planted before configuring
// so that a write of the default 5 would show, and notify no would change the type if it were
// applied.
TEST_F(ZoneConfTest, StubSkipsNotifyAndTransferOutSettings) {
  parse("zone \"st\" { type stub; masters { 192.0.2.9; }; notify no; };");
  dns_zone_t *z = newzone();
  dns_zone_setnotifydelay(z, 77);
  ASSERT_EQ(configure("st", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(z), dns_zone_stub);
  EXPECT_EQ(dns_zone_getmasterscount(z), 1u);
  EXPECT_EQ(dns_zone_getnotifytype(z), dns_notifytype_yes);  // untouched
  EXPECT_EQ(dns_zone_getnotifydelay(z), 77u);
  EXPECT_EQ(dns_zone_getxfracl(z), nullptr);
}

// The value is 2 to the power 31, one more than the largest signed 32-bit number, which the slave
// test accepts. It is refused outright: the size reads -1, neither clamped to 2147483647 nor
// wrapped.
TEST_F(ZoneConfTest, JournalSizeTooLargeIsARangeError) {
  parse("zone \"j\" { type master; file \"f\"; max-journal-size 2147483648; };");
  dns_zone_t *z = newzone();
  EXPECT_EQ(configure("j", z), KEL_R_RANGE);
  EXPECT_EQ(dns_zone_getjournalsize(z), -1);
}

// Minutes whose seconds pass 32 bits stay the longest time, never wrap
// round to a short one (71582789 minutes would be 44 seconds).
TEST_F(ZoneConfTest, TransferTimesInMinutesSaturate) {
  // The second and third rows straddle the limit: 71582788 * 60 is 4294967280, which still fits in
  // 32 bits, while one more minute gives 4294967340, past the maximum of 4294967295. Zero must
  // stay zero and not be taken as unlimited.
  const struct {
    const char *minutes;
    std::uint32_t seconds;
  } cases[] = {
      {"0", 0}, {"71582788", 4294967280u}, {"71582789", UINT32_MAX}, {"4294967295", UINT32_MAX}};
  // All four limits get the same minutes and are checked separately, so a conversion that fails to
  // saturate in just one of them is caught.
  for (const auto &c : cases) {
    const std::string m = c.minutes;
    parse("zone \"s\" { type slave; masters { 192.0.2.1; }; max-transfer-time-in " + m +
          "; max-transfer-idle-in " + m + "; max-transfer-time-out " + m +
          "; max-transfer-idle-out " + m + "; };");
    dns_zone_t *z = newzone();
    ASSERT_EQ(configure("s", z), KEL_R_SUCCESS) << m;
    EXPECT_EQ(dns_zone_getmaxxfrin(z), c.seconds) << m;
    EXPECT_EQ(dns_zone_getidlein(z), c.seconds) << m;
    EXPECT_EQ(dns_zone_getmaxxfrout(z), c.seconds) << m;
    EXPECT_EQ(dns_zone_getidleout(z), c.seconds) << m;
  }
}

// The unit of the second number depends on the first. At 7 days of validity, a 2 means hours and
// gives 7200 seconds; at 8 days the same 2 means days and gives 172800. Without it a quarter of
// the validity is used.
TEST_F(ZoneConfTest, ResigningInterval) {
  struct {
    const char *value;
    std::uint32_t validity, resign;
  } cases[] = {
      {"7 2", 7 * 86400, 2 * 3600},
      {"8 2", 8 * 86400, 2 * 86400},
      {"30", 30 * 86400, 30 * 86400 / 4},
  };
  for (const auto &c : cases) {
    parse(std::string("zone \"z\" { type master; file \"f\"; sig-validity-interval ") +
          c.value + "; };");
    dns_zone_t *z = newzone();
    ASSERT_EQ(configure("z", z), KEL_R_SUCCESS) << c.value;
    EXPECT_EQ(dns_zone_getsigvalidityinterval(z), c.validity) << c.value;
    EXPECT_EQ(dns_zone_getsigresigninginterval(z), c.resign) << c.value;
  }
}

TEST_F(ZoneConfTest, InlineSigningSplitsSettingsBetweenZones) {
  parse("zone \"i\" { type master; file \"db.i\"; inline-signing yes;"
        " ixfr-from-differences no; auto-dnssec maintain; };");
  dns_zone_t *z = newzone(), *raw = newzone();
  // With a raw zone supplied, one statement configures both objects: the raw zone takes the
  // configured file, and the signed zone takes the same name with ".signed" added and the raw
  // format.
  ASSERT_EQ(configure("i", z, raw), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(raw), dns_zone_master);
  EXPECT_STREQ(dns_zone_getfile(raw), "db.i");
  EXPECT_STREQ(dns_zone_getfile(z), "db.i.signed");
  EXPECT_EQ(dns_zone_getfileformat(z), dns_masterformat_raw);
  // Both zones get this bit although the statement says no, so inline signing overrides the
  // option.
  EXPECT_NE(dns_zone_getoptions(z) & DNS_ZONEOPT_IXFRFROMDIFFS, 0u);
  EXPECT_NE(dns_zone_getoptions(raw) & DNS_ZONEOPT_IXFRFROMDIFFS, 0u);
  EXPECT_NE(dns_zone_getoptions(raw) & DNS_ZONEOPT_CHECKNAMESFAIL, 0u);
  // Name checking is applied to the raw zone only, as the line above shows its fail bit set there.
  EXPECT_EQ(dns_zone_getoptions(z) & (DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL), 0u);
  // Only the signed zone sends notifies; the raw zone's are switched off.
  EXPECT_EQ(dns_zone_getnotifytype(raw), dns_notifytype_no);
  EXPECT_EQ(dns_zone_getnotifytype(z), dns_notifytype_yes);
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN);
}

// The same zone object is configured twice, the second time from a statement without the optional
// settings. The notify list and option bit must fall back to the defaults, whereas key options
// change only when auto-dnssec is present.
TEST_F(ZoneConfTest, ReloadClearsRemovedSettingsButKeepsKeyOptions) {
  parse("zone \"r\" { type master; file \"f\"; also-notify { 192.0.2.5; };"
        " auto-dnssec allow; notify-to-soa yes; };");
  dns_zone_t *z = newzone();
  ASSERT_EQ(configure("r", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getalsonotifycount(z), 1u);
  parse("zone \"r\" { type master; file \"f\"; };");
  ASSERT_EQ(configure("r", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getalsonotifycount(z), 0u);
  EXPECT_EQ(dns_zone_getoptions(z) & DNS_ZONEOPT_NOTIFYTOSOA, 0u);
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_ALLOW);  // absent: left as it was
}

TEST_F(ZoneConfTest, AclFallbacksAndSharing) {
  parse("options { allow-transfer { 192.0.2.0/24; }; };"
        "zone \"a\" { type master; file \"a\"; allow-transfer { none; }; };"
        "zone \"b\" { type master; file \"b\"; };"
        "zone \"c\" { type master; file \"c\"; };");
  ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "_default", &view_), KEL_R_SUCCESS);
  dns_zone_t *a = newzone(), *b = newzone(), *c = newzone();
  // The view is attached before configuring because an ACL inherited from the options block is
  // stored in the view for later zones to reuse.
  for (dns_zone_t *z : {a, b, c}) dns_zone_setview(z, view_);
  // Zone "a" has to be configured first: "b" fills view_->transferacl, after which the null check
  // would no longer show that a zone's own ACL stays out of the view.
  ASSERT_EQ(configure("a", a), KEL_R_SUCCESS);
  EXPECT_EQ(view_->transferacl, nullptr);  // a zone's own ACL is not shared
  ASSERT_EQ(configure("b", b), KEL_R_SUCCESS);
  ASSERT_EQ(configure("c", c), KEL_R_SUCCESS);
  ASSERT_NE(dns_zone_getxfracl(b), nullptr);
  // Comparing pointers, not contents, is what shows that "c" reused the ACL made for "b".
  EXPECT_EQ(dns_zone_getxfracl(b), dns_zone_getxfracl(c));  // compiled once
  EXPECT_EQ(dns_zone_getxfracl(b), view_->transferacl);
  EXPECT_NE(dns_zone_getxfracl(a), dns_zone_getxfracl(b));
  EXPECT_TRUE(dns_acl_isnone(dns_zone_getxfracl(a)));
  for (dns_zone_t *z : {a, b, c}) dns_zone_setview(z, nullptr);
}

// The statement does not set use-alt-transfer-source, so the view's name decides: the bit is set
// for "_default" and clear for "internal". The slave test covers a zone with no view, where it is
// also clear.
TEST_F(ZoneConfTest, UseAltTransferSourceFollowsTheDefaultView) {
  parse("zone \"s\" { type slave; masters { 192.0.2.1; }; };");
  for (const char *vname : {"_default", "internal"}) {
    dns_view_t *v = nullptr;
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, vname, &v), KEL_R_SUCCESS);
    dns_zone_t *z = newzone();
    dns_zone_setview(z, v);
    ASSERT_EQ(configure("s", z), KEL_R_SUCCESS);
    EXPECT_EQ((dns_zone_getoptions(z) & DNS_ZONEOPT_USEALTXFRSRC) != 0,
              std::strcmp(vname, "_default") == 0)
        << vname;
    // The zone stays in zones_ until TearDown, so its link to the view is cut here before the
    // local reference is dropped.
    dns_zone_setview(z, nullptr);
    dns_view_detach(&v);
  }
}

// Option words to the values and bits the zone receives.
TEST_F(ZoneConfTest, OptionWordsToZoneValues) {
  // For most checks, warn is the check bit alone, fail adds the fail bit and ignore clears both.
  // Enum values are held as int so that -1 can mark a column as not checked.
  struct {
    const char *option;
    unsigned int on, off;  // option bits that must be set / clear
    int dialup, notify, statlevel;  // -1: not checked
  } cases[] = {
      {"dialup yes;", 0, 0, dns_dialuptype_yes, -1, -1},
      {"dialup refresh;", 0, 0, dns_dialuptype_refresh, -1, -1},
      {"dialup passive;", 0, 0, dns_dialuptype_passive, -1, -1},
      {"notify master-only;", 0, 0, -1, dns_notifytype_masteronly, -1},
      {"notify no;", 0, 0, -1, dns_notifytype_no, -1},
      {"zone-statistics yes;", 0, 0, -1, -1, dns_zonestat_full},
      {"zone-statistics no;", 0, 0, -1, -1, dns_zonestat_terse},
      {"zone-statistics none;", 0, 0, -1, -1, dns_zonestat_none},
      {"check-names ignore;", 0, DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, -1, -1,
       -1},
      {"check-names warn;", DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL, -1, -1, -1},
      {"check-mx fail;", DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, 0, -1, -1, -1},
      {"check-mx ignore;", 0, DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, -1, -1, -1},
      {"check-dup-records fail;", DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, 0, -1,
       -1, -1},
      // The CNAME checks run the other way: fail is both bits clear.
      {"check-mx-cname fail;", 0, DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, -1, -1,
       -1},
      {"check-mx-cname ignore;", DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, 0, -1,
       -1, -1},
      {"check-srv-cname fail;", 0, DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_IGNORESRVCNAME, -1,
       -1, -1},
      {"check-spf ignore;", 0, DNS_ZONEOPT_CHECKSPF, -1, -1, -1},
      {"check-wildcard no;", 0, DNS_ZONEOPT_CHECKWILDCARD, -1, -1, -1},
      {"check-integrity no;", 0, DNS_ZONEOPT_CHECKINTEGRITY, -1, -1, -1},
      {"ixfr-from-differences master;", DNS_ZONEOPT_IXFRFROMDIFFS, 0, -1, -1, -1},
      {"ixfr-from-differences slave;", 0, DNS_ZONEOPT_IXFRFROMDIFFS, -1, -1, -1},
      {"notify-to-soa yes;", DNS_ZONEOPT_NOTIFYTOSOA, 0, -1, -1, -1},
      {"dnssec-secure-to-insecure yes;", DNS_ZONEOPT_SECURETOINSECURE, 0, -1, -1, -1},
      {"dnssec-dnskey-kskonly yes;", DNS_ZONEOPT_DNSKEYKSKONLY, 0, -1, -1, -1},
      {"update-check-ksk no;", 0, DNS_ZONEOPT_UPDATECHECKKSK, -1, -1, -1},
      {"check-sibling no;", 0, DNS_ZONEOPT_CHECKSIBLING, -1, -1, -1},
  };
  // Every row uses a fresh zone, so bits left by an earlier row cannot satisfy a later one. Rows
  // that say no or ignore mostly target bits the defaults switch on, so they show the option
  // really clearing something.
  for (const auto &c : cases) {
    parse(std::string("zone \"z\" { type master; file \"f\"; ") + c.option + " };");
    dns_zone_t *z = newzone();
    ASSERT_EQ(configure("z", z), KEL_R_SUCCESS) << c.option;
    unsigned int opts = dns_zone_getoptions(z);
    // Comparing with c.on demands every listed bit, not just one of them. A row with 0 in either
    // column passes that check trivially.
    EXPECT_EQ(opts & c.on, c.on) << c.option;
    EXPECT_EQ(opts & c.off, 0u) << c.option;
    if (c.dialup >= 0) {
      EXPECT_EQ(int(dns_zone_getdialup(z)), c.dialup) << c.option;
    }
    if (c.notify >= 0) {
      EXPECT_EQ(int(dns_zone_getnotifytype(z)), c.notify) << c.option;
    }
    if (c.statlevel >= 0) {
      EXPECT_EQ(int(dns_zone_getstatlevel(z)), c.statlevel) << c.option;
      // Request counters must exist exactly when the level is full, so both yes and the absence of
      // counters under no and none are covered.
      EXPECT_EQ(dns_zone_getrequeststats(z) != nullptr, c.statlevel == dns_zonestat_full)
          << c.option;
    }
  }
}

TEST_F(ZoneConfTest, KeyOptionsAndSigningSettings) {
  parse("zone \"k\" { type master; file \"f\"; auto-dnssec maintain;"
        " dnssec-update-mode no-resign; key-directory \"/keys\";"
        " sig-signing-signatures 3; sig-signing-nodes 7; sig-signing-type 65281;"
        " dnssec-loadkeys-interval 5; serial-update-method unixtime; };"
        "zone \"off\" { type master; file \"f\"; auto-dnssec off; };");
  dns_zone_t *z = newzone();
  ASSERT_EQ(configure("k", z), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getkeyopts(z),
            DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_NORESIGN);
  EXPECT_STREQ(dns_zone_getkeydirectory(z), "/keys");
  EXPECT_EQ(dns_zone_getsignatures(z), 3u);
  EXPECT_EQ(dns_zone_getnodes(z), 7u);
  EXPECT_EQ(dns_zone_getprivatetype(z), 65281);
  // The key reload interval is configured in minutes: 5 becomes 300 seconds.
  EXPECT_EQ(dns_zone_getrefreshkeyinterval(z), 300u);
  EXPECT_EQ(dns_zone_getserialupdatemethod(z), dns_updatemethod_unixtime);
  // The same object configured as "off": allow and maintain go, no-resign stays.
  ASSERT_EQ(ns_zone_configure(conf_, nullptr, zstmt("off"), actx_, z, nullptr), KEL_R_SUCCESS);
  // An explicit off clears bits, unlike a missing auto-dnssec, which leaves them alone. No-resign
  // survives because the "off" statement has no dnssec-update-mode.
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_NORESIGN);
}

TEST_F(ZoneConfTest, ReuseDecision) {
  parse("zone \"m\" { type master; file \"m\"; };"
        "zone \"m2\" { type master; file \"other\"; };"
        "zone \"s\" { type slave; file \"m\"; masters { 192.0.2.1; }; };"
        "zone \"nofile\" { type master; database \"rbt\"; };"
        "zone \"inl\" { type master; file \"m\"; inline-signing yes; };"
        "zone \"ss\" { type static-stub; server-addresses { 192.0.2.1; }; };");
  // Type and file are set directly, without configure, so the decision rests on just those two
  // properties. Each statement then differs from the zone in one respect, apart from "m", which
  // matches, and "ss", whose type is refused in any case.
  dns_zone_t *old = newzone();
  dns_zone_settype(old, dns_zone_master);
  ASSERT_EQ(dns_zone_setfile(old, "m"), KEL_R_SUCCESS);
  EXPECT_TRUE(ns_zone_reusable(old, zstmt("m")));
  EXPECT_FALSE(ns_zone_reusable(old, zstmt("m2")));     // file changed
  EXPECT_FALSE(ns_zone_reusable(old, zstmt("s")));      // type changed
  EXPECT_FALSE(ns_zone_reusable(old, zstmt("nofile")));  // file removed
  EXPECT_FALSE(ns_zone_reusable(old, zstmt("inl")));    // inline-signing turned on
  EXPECT_FALSE(ns_zone_reusable(old, zstmt("ss")));     // static-stub: always new

  dns_zone_t *nofile = newzone();
  dns_zone_settype(nofile, dns_zone_master);
  // Having no file on either side counts as a match, so a database-only zone can be reused.
  EXPECT_TRUE(ns_zone_reusable(nofile, zstmt("nofile")));

  // An inline-signing zone is compared through its raw zone.
  dns_zone_t *signedz = newzone(), *raw = newzone();
  dns_zone_settype(signedz, dns_zone_master);
  ASSERT_EQ(dns_zone_setfile(signedz, "m.signed"), KEL_R_SUCCESS);
  dns_zone_settype(raw, dns_zone_master);
  ASSERT_EQ(dns_zone_setfile(raw, "m"), KEL_R_SUCCESS);
  // Once linked, the raw zone's file "m" is compared with the statement. The signed zone's own
  // "m.signed" would never match it.
  dns_zone_link(signedz, raw);
  EXPECT_TRUE(ns_zone_reusable(signedz, zstmt("inl")));
  EXPECT_FALSE(ns_zone_reusable(signedz, zstmt("m")));  // inline-signing turned off
}

// Empty and all-blank text is valid and yields zero words, not an error.
TEST_F(ZoneConfTest, StrToArgv) {
  struct {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}}, {" \t ", {}}, {"rbt", {"rbt"}}, {"\ta  b\t\tc ", {"a", "b", "c"}}};
  for (const auto &c : cases) {
    // The function takes a writable char pointer, so it gets a copy instead of the string literal.
    std::string text = c.text;
    // Starting at 99 makes sure a count of zero was written by the call and was not simply left
    // over.
    unsigned int argc = 99;
    char **argv = nullptr;
    ASSERT_EQ(ns_zone_strtoargv(mctx_, text.data(), &argc, &argv), KEL_R_SUCCESS);
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, c.words) << '"' << c.text << '"';
    // The release size must equal the allocation: exactly argc pointers, with no terminating null
    // entry as in the array from dns_zone_getdbtype. The words are not released separately.
    if (argv != nullptr) kel_mem_put(mctx_, argv, argc * sizeof(char *));
  }
}

}  // namespace
