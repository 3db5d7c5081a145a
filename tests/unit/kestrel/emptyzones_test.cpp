// Zones the server makes by itself: DNS64 reverse zones named from the
// prefix, automatic empty zones served by the built-in source or, with
// zones of the configuration below them, by a database holding the
// delegations; reuse of the previous load's empty zones; the database-type
// comparison and statistics level helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/taskmgr.h>

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <kestrel/builtin.h>
#include <kestrel/globals.h>
#include <kestrel/config.h>
#include <kestrel/emptyzones.h>
#include <kestrel/server.h>

#include "../keldns/db_testutil.h"

namespace {

using dbtest::Name;

// The entry with a null name ends the table. SetUp registers this same array with the log context
// and then points ns_g_modules at it, so both see the same entries.
kel_logmodule_t test_modules[] = {{"main", 0}, {"client", 0}, {"server", 0}, {nullptr, 0}};

// Each test gets its own memory context, server, parser, log and default view. The helpers borrow
// what they return: views, parsed configurations and the zones inside the views stay alive until
// TearDown, so a test can hold plain pointers to them without releasing anything.
class EmptyZonesTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, since each piece is made from earlier ones: the memory context
  // first, then the tasks, the zone manager and statistics on the server, the built-in drivers,
  // the parser and the log. The view comes last.
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ns_g_mctx = mctx_;
    ASSERT_EQ(kel__taskmgr_create(mctx_, 2, 0, &taskmgr_), KEL_R_SUCCESS);
    server_ = new ns_server();
    ASSERT_EQ(dns_zonemgr_create(mctx_, taskmgr_, nullptr, nullptr, &server_->zone_manager),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_generalstats_create(mctx_, &server_->zone_stats, 13), KEL_R_SUCCESS);
    // create_empty_zone and dns64_reverse take no server argument, so the server is published
    // through the global, already holding its zone manager and statistics, before a test calls
    // them.
    ns_g_server = server_;
    ns_builtin_init();
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);

    // The "general"/"server" lines into a memory stream.
    logstream_ = open_memstream(&logbuf_, &logsize_);
    ASSERT_NE(logstream_, nullptr);
    kel_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(kel_log_create(mctx_, &lctx_, &lcfg), KEL_R_SUCCESS);
    kel_log_registermodules(lctx_, test_modules);
    kel_logdestination_t dest{};
    // The channel writes to the memory stream that log() reads back. The stream therefore has to
    // outlive the log context, which is why TearDown destroys the context before closing it.
    dest.file.stream = logstream_;
    ASSERT_EQ(kel_log_createchannel(lcfg, "test", KEL_LOG_TOFILEDESC, KEL_LOG_INFO, &dest, 0),
              KEL_R_SUCCESS);
    // The channel is attached without naming a category or a module, so the tests need not know
    // under which of them a zone message is logged.
    ASSERT_EQ(kel_log_usechannel(lcfg, "test", nullptr, nullptr), KEL_R_SUCCESS);
    ns_g_lctx = lctx_;
    ns_g_modules = test_modules;

    view_ = makeview("_default");
  }
  // Releases in dependency order. Views go first because they hold the zones, and the parser goes
  // after the objects it has to destroy. The memory context goes last because everything else was
  // allocated from it.
  void TearDown() override {
    for (dns_view_t *&v : views_) dns_view_detach(&v);
    for (cfg_obj_t *&c : configs_) cfg_obj_destroy(parser_, &c);
    cfg_parser_destroy(&parser_);
    dns_zonemgr_shutdown(server_->zone_manager);
    dns_zonemgr_detach(&server_->zone_manager);
    // After the zones: their databases still use the drivers.
    ns_builtin_deinit();
    dns_stats_detach(&server_->zone_stats);
    delete server_;
    ns_g_server = nullptr;
    ns_g_lctx = nullptr;
    ns_g_modules = nullptr;
    kel_log_destroy(&lctx_);
    std::fclose(logstream_);
    // A buffer made by open_memstream belongs to the caller and may be freed only once the stream
    // is closed, because closing can still write to it or move it.
    std::free(logbuf_);
    kel__taskmgr_destroy(&taskmgr_);
    ns_g_mctx = nullptr;
    kel_mem_detach(&mctx_);
  }

  // The view is recorded in views_, which owns the reference, so callers must not detach it. Two
  // views may carry the same name, as the tests of zone reuse need for a before and an after.
  dns_view_t *makeview(const char *name) {
    dns_view_t *view = nullptr;
    EXPECT_EQ(dns_view_create(mctx_, dns_rdataclass_in, name, &view), KEL_R_SUCCESS);
    views_.push_back(view);
    return view;
  }

  // The flush is required: logbuf_ and logsize_ are brought up to date only by a flush or a close,
  // and the buffer can move as it grows. Returning a copy keeps the text valid when more is logged
  // later.
  std::string log() {
    std::fflush(logstream_);
    return std::string(logbuf_, logsize_);
  }

  // The list of zone statements of a configuration text.
  const cfg_obj_t *zonelist(const std::string &text) {
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    // Initialising the buffer only gives it its memory; this marks the whole text as filled in, so
    // that the parser has something to read.
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    cfg_obj_t *conf = nullptr;
    EXPECT_EQ(cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &conf), KEL_R_SUCCESS)
        << text;
    if (conf == nullptr) return nullptr;
    // The list returned below is part of this object, so the object is kept until TearDown rather
    // than destroyed here. A text that fails to parse has already failed the test and gives null.
    configs_.push_back(conf);
    const cfg_obj_t *list = nullptr;
    EXPECT_EQ(cfg_map_get(conf, "zone", &list), KEL_R_SUCCESS);
    return list;
  }

  // Calls create_empty_zone with the contact fixed to the root name. The defaults describe the
  // plain case: no zone from a previous load, the server written as "@" and no statistics.
  kel_result_t empty(dns_view_t *view, const char *name, std::vector<const cfg_obj_t *> lists,
                     dns_zone_t *candidate = nullptr, const char *server = "@",
                     dns_zonestat_level_t level = dns_zonestat_none) {
    // The array of lists is ended by a null pointer. The vector is passed by value, so adding the
    // terminator leaves the caller's lists alone.
    lists.push_back(nullptr);
    const char *argv[] = {"_builtin", "empty", server, "."};
    Name n(name);
    return create_empty_zone(candidate, n, view, lists.data(), argv, 4, level);
  }

  // Gives null when the lookup does not succeed. The pointer returned is good only while the view
  // still holds the zone.
  static dns_zone_t *findzone(dns_view_t *view, const char *name) {
    Name n(name);
    dns_zone_t *zone = nullptr;
    if (dns_view_findzone(view, n, &zone) != KEL_R_SUCCESS) return nullptr;
    // The view keeps its reference; the tests look without keeping one.
    dns_zone_t *z = zone;
    dns_zone_detach(&zone);
    return z;
  }

  // Joins the words of the zone's database type with single spaces, so four words such as
  // _builtin, empty, @ and . compare as "_builtin empty @ .".
  static std::string dbtype(dns_zone_t *zone) {
    char **argv = nullptr;
    kel_mem_t *mctx = dns_zone_getmctx(zone);
    EXPECT_EQ(dns_zone_getdbtype(zone, &argv, mctx), KEL_R_SUCCESS);
    std::string out;
    for (char **a = argv; a != nullptr && *a != nullptr; a++) {
      if (!out.empty()) out += " ";
      out += *a;
    }
    // One free releases the array together with its words. It has to use the context that was
    // handed to dns_zone_getdbtype.
    kel_mem_free(mctx, argv);
    return out;
  }

  // The records of type at name in the zone's database, after a load.
  static std::string records(dns_zone_t *zone, const char *name, dns_rdatatype_t type,
                             kel_result_t *resultp = nullptr) {
    dns_db_t *db = nullptr;
    // A zone that was neither loaded nor given a database directly ends here, with resultp left
    // unwritten. The text "no database" cannot be mistaken for an empty answer.
    if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return "no database";
    Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db, n, nullptr, type, 0, 0, nullptr,
                                 dns_fixedname_name(&found), &rds, nullptr);
    if (resultp != nullptr) *resultp = r;
    std::string out;
    // The test is whether records came back, not whether the result was success: a delegation
    // returns the NS set at the cut and an alias returns the CNAME. With no records the text stays
    // empty. The record set has to be released before the database it points into.
    if (dns_rdataset_isassociated(&rds)) {
      out = std::to_string(rds.ttl) + " " + dbtest::rdstext(&rds);
      dns_rdataset_disassociate(&rds);
    }
    dns_db_detach(&db);
    return out;
  }

  kel_mem_t *mctx_ = nullptr;
  kel_taskmgr_t *taskmgr_ = nullptr;
  ns_server *server_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  kel_log_t *lctx_ = nullptr;
  FILE *logstream_ = nullptr;
  char *logbuf_ = nullptr;
  std::size_t logsize_ = 0;
  dns_view_t *view_ = nullptr;
  std::vector<dns_view_t *> views_;
  std::vector<cfg_obj_t *> configs_;
};

// Checks the boundaries of each run rather than all the names. The second octets 16 to 31 take
// indexes 1 to 16, and 64 to 127 take 18 to 81 (18 + 127 - 64 = 81), so an entry lost or added in
// between shifts the later checks.
TEST_F(EmptyZonesTest, TheTableHoldsTheRangesInOrder) {
  std::vector<std::string> names;
  for (const char *const *p = empty_zones; *p != nullptr; p++) names.push_back(*p);
  ASSERT_EQ(names.size(), 97u);
  EXPECT_EQ(names[0], "10.IN-ADDR.ARPA");
  EXPECT_EQ(names[1], "16.172.IN-ADDR.ARPA");
  EXPECT_EQ(names[16], "31.172.IN-ADDR.ARPA");
  EXPECT_EQ(names[17], "168.192.IN-ADDR.ARPA");
  EXPECT_EQ(names[18], "64.100.IN-ADDR.ARPA");
  EXPECT_EQ(names[81], "127.100.IN-ADDR.ARPA");
  EXPECT_EQ(names[82], "0.IN-ADDR.ARPA");
  EXPECT_EQ(names[88], "255.255.255.255.IN-ADDR.ARPA");
  EXPECT_EQ(names[89], "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA");
  EXPECT_EQ(names[90], "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA");
  EXPECT_EQ(names[96], "8.B.D.0.1.0.0.2.IP6.ARPA");
  // Every name parses and appears once.
  for (std::size_t i = 0; i < names.size(); i++) {
    Name n(names[i].c_str());
    for (std::size_t j = i + 1; j < names.size(); j++) EXPECT_NE(names[i], names[j]);
  }
}

// The zone name has one label for every four bits of the prefix, last digit first. A length of 56
// gives 14 digits: 2001:0db8:1a2b:3c is read backwards as c.3.b.2.a.1.8.b.d.0.1.0.0.2. With length
// 96 the zeros after 64:ff9b count too, giving sixteen 0 labels in front. A null server or contact
// becomes the root name.
TEST_F(EmptyZonesTest, Dns64ReverseZoneIsNamedFromThePrefix) {
  struct Case {
    const char *prefix;
    unsigned int length;
    const char *server;
    const char *contact;
    const char *zone;
    const char *dbtype;
  } cases[] = {
      {"64:ff9b::", 96, nullptr, nullptr,
       "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.", "_dns64 dns64 . ."},
      {"64:ff9b::", 32, "ns.test.", "admin.test.", "b.9.f.f.4.6.0.0.ip6.arpa.",
       "_dns64 dns64 ns.test. admin.test."},
      {"2001:db8:1a2b:3c00::", 56, nullptr, nullptr, "c.3.b.2.a.1.8.b.d.0.1.0.0.2.ip6.arpa.",
       "_dns64 dns64 . ."},
      // Names written without the final dot stay names of their own, not
      // names below the reverse zone.
      {"2001:db8::", 48, "ns.test", "admin.test", "0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.",
       "_dns64 dns64 ns.test. admin.test."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    kel_netaddr_t na{};
    na.family = AF_INET6;
    // inet_pton returns 1 only for a valid address. It returns 0 for malformed text and -1 for an
    // unknown family, so testing for nonzero would not be enough.
    ASSERT_EQ(inet_pton(AF_INET6, c.prefix, &na.type.in6), 1);
    ASSERT_EQ(dns64_reverse(view_, mctx_, &na, c.length, c.server, c.contact), KEL_R_SUCCESS);
    dns_zone_t *zone = findzone(view_, c.zone);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(dbtype(zone), c.dbtype);
    EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
    EXPECT_EQ(dns_zone_getnotifytype(zone), dns_notifytype_no);
    EXPECT_NE(dns_zone_getoptions(zone) & DNS_ZONEOPT_NOCHECKNS, 0u);
    EXPECT_EQ(dns_zone_getrequeststats(zone), nullptr);
    EXPECT_EQ(dns_zone_getview(zone), view_);
  }
  std::string lines = log();
  // For the default view the zone name follows the first colon directly. Other views have their
  // name put in between, which the next test checks.
  EXPECT_NE(lines.find("dns64 reverse zone: "
                       "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa."),
            std::string::npos)
      << lines;
}

TEST_F(EmptyZonesTest, Dns64ReverseZoneAnswersOnceLoaded) {
  kel_netaddr_t na{};
  na.family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "64:ff9b::", &na.type.in6), 1);
  dns_view_t *view = makeview("inside");
  ASSERT_EQ(dns64_reverse(view, mctx_, &na, 96, nullptr, nullptr), KEL_R_SUCCESS);
  const char *origin = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.";
  dns_zone_t *zone = findzone(view, origin);
  ASSERT_NE(zone, nullptr);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  // The eight labels are the low 32 bits of the address, again backwards: 1.0.2.0.0.0.0.c is
  // c0000201, which is 192.0.2.1. With the 24 labels of the origin they make up the full 128 bits.
  std::string name = std::string("1.0.2.0.0.0.0.c.") + origin;
  kel_result_t r;
  EXPECT_EQ(records(zone, name.c_str(), dns_rdatatype_ptr, &r), "600 1.2.0.192.in-addr.arpa.");
  // The zone holds no PTR of its own. It answers with an alias to the IPv4 reverse name, so the
  // lookup reports a CNAME although PTR was asked for.
  EXPECT_EQ(r, DNS_R_CNAME);
  EXPECT_NE(log().find(std::string("dns64 reverse zone: view inside: ") + origin),
            std::string::npos);
}

// Neither configured zone lies below 10.IN-ADDR.ARPA: one is an ordinary name and the other
// belongs to a different private range. Having zones in the list is therefore not enough to change
// the kind of database.
TEST_F(EmptyZonesTest, WithoutZonesBelowTheEmptyZoneUsesTheBuiltinSource) {
  const cfg_obj_t *list = zonelist(
      "zone \"example.test\" { type master; file \"x.db\"; };\n"
      "zone \"16.172.in-addr.arpa\" { type master; file \"y.db\"; };\n");
  ASSERT_EQ(empty(view_, "10.IN-ADDR.ARPA", {list}), KEL_R_SUCCESS);
  dns_zone_t *zone = findzone(view_, "10.in-addr.arpa.");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(dbtype(zone), "_builtin empty @ .");
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
  // Compared for equality, unlike the single-bit test for the DNS64 zones, so an extra option on
  // the zone fails here.
  EXPECT_EQ(dns_zone_getoptions(zone), static_cast<unsigned int>(DNS_ZONEOPT_NOCHECKNS));
  EXPECT_EQ(dns_zone_getnotifytype(zone), dns_notifytype_no);
  EXPECT_EQ(dns_zone_getdialup(zone), dns_dialuptype_no);
  EXPECT_EQ(dns_zone_getupdateacl(zone), nullptr);
  EXPECT_EQ(dns_zone_getxfracl(zone), nullptr);
  EXPECT_EQ(dns_zone_getview(zone), view_);
  EXPECT_NE(log().find("automatic empty zone: 10.IN-ADDR.ARPA"), std::string::npos) << log();

  // Loaded, it answers NXDOMAIN below the apex with its SOA there.
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  kel_result_t r;
  records(zone, "1.2.3.10.in-addr.arpa.", dns_rdatatype_ptr, &r);
  EXPECT_EQ(r, DNS_R_NXDOMAIN);
  // The server "@" stands for the zone itself, so the first SOA field is the zone's own name. It
  // keeps the upper case it was created with, although the lookups use lower case.
  EXPECT_EQ(records(zone, "10.in-addr.arpa.", dns_rdatatype_soa),
            "86400 10.IN-ADDR.ARPA. . 0 28800 7200 604800 86400");
}

TEST_F(EmptyZonesTest, ZonesBelowTheEmptyZoneBecomeDelegations) {
  const cfg_obj_t *list = zonelist(
      "zone \"1.10.in-addr.arpa\" { type slave; masters { 192.0.2.1; }; file \"s.db\"; };\n"
      "zone \"2.10.in-addr.arpa\" { type forward; forward first; forwarders { 192.0.2.2; }; };\n"
      "zone \"3.10.in-addr.arpa\" { type forward; forward only; forwarders { 192.0.2.3; }; };\n"
      "zone \"4.10.in-addr.arpa\" { type forward; forwarders { 192.0.2.4; }; };\n"
      "zone \"5.10.in-addr.arpa\" { type stub; masters { 192.0.2.5; }; };\n"
      "zone \"10.in-addr.arpa\" { type forward; forward only; forwarders { 192.0.2.6; }; };\n"
      "zone \"1.16.172.in-addr.arpa\" { type master; file \"m.db\"; };\n");
  ASSERT_EQ(empty(view_, "10.IN-ADDR.ARPA", {list}), KEL_R_SUCCESS);
  dns_zone_t *zone = findzone(view_, "10.in-addr.arpa.");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(dbtype(zone), "rbt");
  // The database is in place without a load.
  EXPECT_EQ(records(zone, "10.in-addr.arpa.", dns_rdatatype_soa),
            "86400 10.IN-ADDR.ARPA. . 0 28800 7200 604800 86400");
  // One NS record at the apex shows that the forward zone of the same name added nothing there,
  // although it is forward only.
  EXPECT_EQ(records(zone, "10.in-addr.arpa.", dns_rdatatype_ns), "86400 10.IN-ADDR.ARPA.");
  struct Case {
    const char *name;
    kel_result_t result;
  } cases[] = {
      {"x.1.10.in-addr.arpa.", DNS_R_DELEGATION},   // slave
      {"x.2.10.in-addr.arpa.", DNS_R_NXDOMAIN},     // forward first
      {"x.3.10.in-addr.arpa.", DNS_R_DELEGATION},   // forward only
      {"x.4.10.in-addr.arpa.", DNS_R_NXDOMAIN},     // forward, default first
      {"x.5.10.in-addr.arpa.", DNS_R_DELEGATION},   // stub
      {"x.6.10.in-addr.arpa.", DNS_R_NXDOMAIN},
  };
  for (const Case &c : cases) {
    kel_result_t r;
    std::string rr = records(zone, c.name, dns_rdatatype_ptr, &r);
    EXPECT_EQ(r, c.result) << c.name << ": " << kel_result_totext(r);
    if (c.result == DNS_R_DELEGATION) {
      // The delegation's NS record names the root. It marks the cut without pointing to a real
      // server.
      EXPECT_EQ(rr, "86400 .") << c.name;
    }
  }
}

TEST_F(EmptyZonesTest, EveryListGivenIsSearched) {
  // The view's own zones and the new-zone file's: a delegation found in
  // either keeps the empty zone from answering for the delegated zone.
  const cfg_obj_t *own =
      zonelist("zone \"1.168.192.in-addr.arpa\" { type master; file \"own.db\"; };\n");
  const cfg_obj_t *added =
      zonelist("zone \"2.168.192.in-addr.arpa\" { type master; file \"added.db\"; };\n");
  ASSERT_EQ(empty(view_, "168.192.IN-ADDR.ARPA", {own, added}), KEL_R_SUCCESS);
  dns_zone_t *zone = findzone(view_, "168.192.in-addr.arpa.");
  ASSERT_NE(zone, nullptr);
  for (const char *name : {"x.1.168.192.in-addr.arpa.", "x.2.168.192.in-addr.arpa."}) {
    kel_result_t r;
    records(zone, name, dns_rdatatype_ptr, &r);
    EXPECT_EQ(r, DNS_R_DELEGATION) << name;
  }
  // The same zone in both lists is one delegation.
  dns_view_t *view2 = makeview("twice");
  // This uses a view of its own because view_ already holds a zone of this name. Passing the same
  // list twice makes the second pass meet a delegation that is already there, and the call must
  // still succeed.
  ASSERT_EQ(empty(view2, "168.192.IN-ADDR.ARPA", {own, own}), KEL_R_SUCCESS);
}

// Calls create_empty_zone directly because the helper fixes the contact. The zone below forces the
// variant with its own database, where the third word has to reach both the SOA and the NS record
// and the fourth the SOA contact.
TEST_F(EmptyZonesTest, ConfiguredServerAndContactGoIntoTheDatabase) {
  const cfg_obj_t *list =
      zonelist("zone \"1.10.in-addr.arpa\" { type master; file \"m.db\"; };\n");
  Name n("10.IN-ADDR.ARPA");
  const char *argv[] = {"_builtin", "empty", "ns.test.", "admin.test."};
  const cfg_obj_t *lists[] = {list, nullptr};
  dns_view_t *view = makeview("named");
  ASSERT_EQ(create_empty_zone(nullptr, n, view, lists, argv, 4, dns_zonestat_full),
            KEL_R_SUCCESS);
  dns_zone_t *zone = findzone(view, "10.in-addr.arpa.");
  ASSERT_NE(zone, nullptr);
  EXPECT_EQ(records(zone, "10.in-addr.arpa.", dns_rdatatype_soa),
            "86400 ns.test. admin.test. 0 28800 7200 604800 86400");
  EXPECT_EQ(records(zone, "10.in-addr.arpa.", dns_rdatatype_ns), "86400 ns.test.");
  // Full statistics were asked for in this call, so the zone has request counters, which the level
  // none used by the helper would not give it.
  EXPECT_NE(dns_zone_getrequeststats(zone), nullptr);
  EXPECT_NE(log().find("automatic empty zone: view named: 10.IN-ADDR.ARPA"), std::string::npos);
}

// Each case makes a zone in one view, then offers it as the candidate for a second view. With
// "unchanged" the same zone must turn up in both. With "a delegation added" the old zone is
// "_builtin empty @ ." while the new one needs a database with a cut, so a new zone is made.
TEST_F(EmptyZonesTest, ThePreviousZoneIsKeptWhileItStillFits) {
  const cfg_obj_t *none = zonelist("zone \"example.test\" { type master; file \"x.db\"; };\n");
  const cfg_obj_t *below =
      zonelist("zone \"1.10.in-addr.arpa\" { type master; file \"m.db\"; };\n");

  // A zone of the previous load as each case leaves it.
  struct Case {
    const char *what;
    const cfg_obj_t *before;  // the list the previous zone was made from
    const char *server_before;
    const cfg_obj_t *now;
    const char *server_now;
    bool kept;
  } cases[] = {
      {"unchanged", none, "@", none, "@", true},
      {"unchanged with a delegation", below, "@", below, "@", true},
      {"a delegation added", none, "@", below, "@", false},
      {"the delegation removed", below, "@", none, "@", false},
      {"another server", none, "@", none, "ns.test.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dns_view_t *before = makeview("v");
    ASSERT_EQ(empty(before, "10.IN-ADDR.ARPA", {c.before}, nullptr, c.server_before),
              KEL_R_SUCCESS);
    dns_zone_t *previous = findzone(before, "10.in-addr.arpa.");
    ASSERT_NE(previous, nullptr);
    dns_view_t *after = makeview("v");
    ASSERT_EQ(empty(after, "10.IN-ADDR.ARPA", {c.now}, previous, c.server_now), KEL_R_SUCCESS);
    dns_zone_t *zone = findzone(after, "10.in-addr.arpa.");
    ASSERT_NE(zone, nullptr);
    // Comparing addresses is reliable because the earlier view still holds the previous zone: it
    // cannot be freed, so a new zone cannot be given its address.
    EXPECT_EQ(zone == previous, c.kept);
  }

  // A previous zone of another kind is never taken over.
  struct Other {
    const char *what;
    // The lambdas capture nothing, so they convert to plain function pointers. An ASSERT inside
    // one leaves only the lambda, not the test, though the failure is still recorded.
    void (*change)(dns_zone_t *zone);
  } others[] = {
      {"slave", [](dns_zone_t *z) { dns_zone_settype(z, dns_zone_slave); }},
      {"with a file", [](dns_zone_t *z) { ASSERT_EQ(dns_zone_setfile(z, "10.db"), KEL_R_SUCCESS); }},
  };
  for (const Other &o : others) {
    SCOPED_TRACE(o.what);
    dns_view_t *before = makeview("v");
    ASSERT_EQ(empty(before, "10.IN-ADDR.ARPA", {none}), KEL_R_SUCCESS);
    dns_zone_t *previous = findzone(before, "10.in-addr.arpa.");
    ASSERT_NE(previous, nullptr);
    o.change(previous);
    dns_view_t *after = makeview("v");
    // The list and the server are the same as before, so only the change just made to the previous
    // zone can be the reason for not taking it over.
    ASSERT_EQ(empty(after, "10.IN-ADDR.ARPA", {none}, previous), KEL_R_SUCCESS);
    EXPECT_NE(findzone(after, "10.in-addr.arpa."), previous);
  }
}

// The wrong lists each differ in one way: a word missing, a word too many, another last word,
// another case. Three words that all match are still a mismatch against four, so the counts have
// to agree as well as the words.
TEST_F(EmptyZonesTest, CheckDbtypeWantsExactlyTheSameWords) {
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zone_create(&zone, mctx_), KEL_R_SUCCESS);
  const char *have[] = {"_builtin", "empty", "@", "."};
  ASSERT_EQ(dns_zone_setdbtype(zone, 4, have), KEL_R_SUCCESS);
  struct Case {
    std::vector<const char *> words;
    kel_result_t result;
  } cases[] = {
      {{"_builtin", "empty", "@", "."}, KEL_R_SUCCESS},
      {{"_builtin", "empty", "@"}, KEL_R_FAILURE},
      {{"_builtin", "empty", "@", ".", "extra"}, KEL_R_FAILURE},
      {{"_builtin", "empty", "@", "hostmaster."}, KEL_R_FAILURE},
      {{"_builtin", "EMPTY", "@", "."}, KEL_R_FAILURE},
      {{"rbt"}, KEL_R_FAILURE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(check_dbtype(zone, static_cast<unsigned int>(c.words.size()), c.words.data(), mctx_),
              c.result)
        << c.words.size() << " words";
  }
  // This zone was never put into a view, so the test holds its own reference and has to drop it.
  dns_zone_detach(&zone);
}

// The same zone goes through all the levels in turn. Full appears a second time after terse to
// show that counters taken away come back, and the change from full to none shows that they are
// dropped again.
TEST_F(EmptyZonesTest, OnlyFullStatisticsGiveRequestCounters) {
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zone_create(&zone, mctx_), KEL_R_SUCCESS);
  struct Case {
    dns_zonestat_level_t level;
    bool counters;
  } cases[] = {
      {dns_zonestat_full, true},
      {dns_zonestat_terse, false},
      {dns_zonestat_full, true},
      {dns_zonestat_none, false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(setquerystats(zone, mctx_, c.level), KEL_R_SUCCESS);
    // The level is stored even when it brings no counters, so terse and none can still be told
    // apart.
    EXPECT_EQ(dns_zone_getstatlevel(zone), c.level);
    EXPECT_EQ(dns_zone_getrequeststats(zone) != nullptr, c.counters);
  }
  dns_zone_detach(&zone);
}

}  // namespace
