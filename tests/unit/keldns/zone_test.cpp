// Zones: settings read back, loading with the checks each option selects
// (result and logged findings), journal roll-forward, callbacks, raw
// files, dumps that never destroy the existing file.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kel/log.h>

#include <dns/db.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/result.h>
#include <dns/update.h>
#include <dns/zone.h>

#include <kel/serial.h>
#include <kel/stdtime.h>

#include "db_testutil.h"
#include "diff_testutil.h"

namespace fs = std::filesystem;

namespace {

const char *kBase =
    "$TTL 300\n"
    "@\tSOA\tns hostmaster 5 3600 900 604800 300\n"
    "\tNS\tns\n"
    "ns\tA\t192.0.2.1\n";

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    dns_result_register();
    char templ[] = "/tmp/zonetest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    file = (dir / "zone.db").string();
    // Log lines to a memory stream, one channel for everything.
    logstream = open_memstream(&logbuf, &loglen);
    kel_logconfig_t *cfg = nullptr;
    ASSERT_EQ(kel_log_create(mctx, &lctx, &cfg), KEL_R_SUCCESS);
    dns_log_init(lctx);
    dns_log_setcontext(lctx);
    kel_logdestination_t d{};
    d.file.stream = logstream;
    d.file.versions = KEL_LOG_ROLLNEVER;
    ASSERT_EQ(kel_log_createchannel(cfg, "mem", KEL_LOG_TOFILEDESC, KEL_LOG_DYNAMIC, &d, 0),
              KEL_R_SUCCESS);
    ASSERT_EQ(kel_log_usechannel(cfg, "mem", nullptr, nullptr), KEL_R_SUCCESS);
  }
  void TearDown() override {
    if (zone != nullptr) dns_zone_detach(&zone);
    dns_log_setcontext(nullptr);
    kel_log_destroy(&lctx);
    std::fclose(logstream);
    std::free(logbuf);
    fs::remove_all(dir);
    kel_mem_destroy(&mctx);
  }
  std::string log() {
    std::fflush(logstream);
    std::string s(logbuf, loglen);
    return s;
  }
  void clearlog() {
    std::fflush(logstream);
    std::fseek(logstream, 0, SEEK_SET);
    std::fflush(logstream);
    loglen = 0;
  }
  void write(const std::string &text, const std::string &name = "zone.db") {
    std::ofstream(dir / name) << text;
  }
  // The zone's journal: one transaction from kBase's serial 5 to 6 that
  // adds one record.
  void journal_serial6(const char *owner, const char *type, const char *rdata) {
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, (file + ".jnl").c_str(), DNS_JOURNAL_CREATE, &j),
              KEL_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    difftest::add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA",
                  "ns.example. hostmaster.example. 5 3600 900 604800 300");
    difftest::add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA",
                  "ns.example. hostmaster.example. 6 3600 900 604800 300");
    difftest::add(&diff, DNS_DIFFOP_ADD, owner, 300, type, rdata);
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
  }
  void makezone(unsigned int options) {
    if (zone != nullptr) dns_zone_detach(&zone);
    ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
    dns_zone_settype(zone, dns_zone_master);
    dbtest::Name origin("example.");
    ASSERT_EQ(dns_zone_setorigin(zone, origin), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setfile(zone, file.c_str()), KEL_R_SUCCESS);
    dns_zone_setoption(zone, options, true);
  }

  kel_mem_t *mctx = nullptr;
  kel_log_t *lctx = nullptr;
  FILE *logstream = nullptr;
  char *logbuf = nullptr;
  std::size_t loglen = 0;
  fs::path dir;
  std::string file;
  dns_zone_t *zone = nullptr;
};

TEST_F(ZoneTest, SettingsReadBack) {
  ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_none);
  EXPECT_EQ(dns_zone_getclass(zone), dns_rdataclass_in);
  EXPECT_EQ(dns_zone_getfile(zone), nullptr);
  EXPECT_EQ(dns_zone_getjournal(zone), nullptr);
  dbtest::Name origin("Example.COM.");
  ASSERT_EQ(dns_zone_setorigin(zone, origin), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(dns_zone_getorigin(zone), origin));
  dns_zone_setclass(zone, dns_rdataclass_ch);
  char name[64];
  dns_zone_name(zone, name, sizeof(name));
  EXPECT_STREQ(name, "Example.COM/CH");
  dns_zone_name(zone, name, 8);
  EXPECT_STREQ(name, "Example");
  // The name follows every change of class and origin, also back again.
  for (auto [cls, want] : {std::pair{dns_rdataclass_in, "Example.COM/IN"},
                           std::pair{dns_rdataclass_in, "Example.COM/IN"},
                           std::pair{dns_rdataclass_ch, "Example.COM/CH"}}) {
    dns_zone_setclass(zone, cls);
    dns_zone_name(zone, name, sizeof(name));
    EXPECT_STREQ(name, want);
  }
  dbtest::Name elsewhere("other.example.");
  ASSERT_EQ(dns_zone_setorigin(zone, elsewhere), KEL_R_SUCCESS);
  dns_zone_name(zone, name, sizeof(name));
  EXPECT_STREQ(name, "other.example/CH");
  ASSERT_EQ(dns_zone_setorigin(zone, origin), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile2(zone, "z.raw", dns_masterformat_raw), KEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getfile(zone), "z.raw");
  EXPECT_EQ(dns_zone_getfileformat(zone), dns_masterformat_raw);
  EXPECT_STREQ(dns_zone_getjournal(zone), "z.raw.jnl");
  ASSERT_EQ(dns_zone_setjournal(zone, "other.jnl"), KEL_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getjournal(zone), "other.jnl");
  dns_zone_setoption(zone, 0x2b6890, true);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, true);
  dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNS, false);
  EXPECT_EQ(dns_zone_getoptions(zone), (0x2b6890u | 0x40u) & ~0x80u);
  dns_zone_setserialupdatemethod(zone, dns_updatemethod_unixtime);
  EXPECT_EQ(dns_zone_getserialupdatemethod(zone), dns_updatemethod_unixtime);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
  std::uint32_t serial = 0;
  EXPECT_EQ(dns_zone_getserial2(zone, &serial), DNS_R_NOTLOADED);
  EXPECT_EQ(dns_zone_getserial(zone), 0u);
  dns_zone_t *other = nullptr;
  dns_zone_attach(zone, &other);
  dns_zone_detach(&other);
  EXPECT_EQ(other, nullptr);
}

// A transfer or dump on another thread holds the names getfile and
// getjournal gave while a reload may set the zone's file anew: what it
// holds must stay the name it was given.
TEST_F(ZoneTest, GivenFileNamesStayReadableWhenTheFileChanges) {
  ASSERT_EQ(dns_zone_create(&zone, mctx), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile(zone, "z.db"), KEL_R_SUCCESS);
  const char *file = dns_zone_getfile(zone);
  const char *journal = dns_zone_getjournal(zone);
  // The same name again gives the same text.
  ASSERT_EQ(dns_zone_setfile(zone, "z.db"), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getfile(zone), file);
  EXPECT_EQ(dns_zone_getjournal(zone), journal);
  const std::string longer(200, 'x');
  ASSERT_EQ(dns_zone_setfile(zone, (longer + ".db").c_str()), KEL_R_SUCCESS);
  EXPECT_STREQ(file, "z.db");
  EXPECT_STREQ(journal, "z.db.jnl");
  EXPECT_EQ(dns_zone_getfile(zone), longer + ".db");
  EXPECT_EQ(dns_zone_getjournal(zone), longer + ".db.jnl");
  const char *longjournal = dns_zone_getjournal(zone);
  ASSERT_EQ(dns_zone_setjournal(zone, "elsewhere.jnl"), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getjournal(zone), std::string("elsewhere.jnl"));
  EXPECT_EQ(longjournal, longer + ".db.jnl");
  ASSERT_EQ(dns_zone_setfile(zone, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getfile(zone), nullptr);
  EXPECT_STREQ(file, "z.db");
}

// Each case loads kBase plus extra text with the given options and
// checks the result and the findings logged (all lines given must be
// there, none of `absent`).
TEST_F(ZoneTest, ChecksFollowTheOptionBits) {
  const unsigned int integrity = DNS_ZONEOPT_CHECKINTEGRITY;
  struct Case {
    const char *what;
    std::string text;
    unsigned int options;
    kel_result_t result;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const std::string glue = "child\tNS\tns.child\n";
  const Case cases[] = {
      {"clean", "www A 192.0.2.2\n", integrity, KEL_R_SUCCESS, {"loaded serial 5"}, {}},
      {"MX to CNAME fails by default", "@ MX 10 alias\nalias CNAME ns\n", integrity,
       DNS_R_BADZONE, {"example/MX 'alias.example' is a CNAME (illegal)",
                       "not loaded due to errors."}, {}},
      {"MX to CNAME warned", "@ MX 10 alias\nalias CNAME ns\n",
       integrity | DNS_ZONEOPT_WARNMXCNAME, KEL_R_SUCCESS, {"is a CNAME (illegal)"}, {}},
      {"MX to CNAME ignored", "@ MX 10 alias\nalias CNAME ns\n",
       integrity | DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, KEL_R_SUCCESS, {},
       {"CNAME"}},
      {"SRV to CNAME fails", "_x._tcp SRV 0 0 1 alias\nalias CNAME ns\n", integrity,
       DNS_R_BADZONE, {"_x._tcp.example/SRV 'alias.example' is a CNAME (illegal)"}, {}},
      {"MX below a DNAME", "@ MX 10 a.d\nd DNAME example.net.\n",
       integrity | DNS_ZONEOPT_WARNMXCNAME, KEL_R_SUCCESS,
       {"example/MX 'a.d.example' is below a DNAME 'd.example' (illegal)"}, {}},
      {"no integrity, no target checks", "@ MX 10 alias\nalias CNAME ns\n", 0,
       KEL_R_SUCCESS, {"loaded serial 5"}, {"CNAME"}},
      {"MX without address warned", "@ MX 10 nomail\n", integrity | DNS_ZONEOPT_CHECKMX,
       KEL_R_SUCCESS, {"example/MX 'nomail.example' has no address records (A or AAAA)"}, {}},
      {"MX without address fatal", "@ MX 10 nomail\n",
       integrity | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, DNS_R_BADZONE,
       {"has no address records"}, {}},
      {"null MX and SRV", "@ MX 0 .\n_x._tcp SRV 0 0 0 .\n", integrity, KEL_R_SUCCESS, {},
       {"address"}},
      {"NS without address warned", "@ NS ns2\n", integrity | DNS_ZONEOPT_CHECKNS,
       KEL_R_SUCCESS, {"example/NS 'ns2.example' has no address records (A or AAAA)"}, {}},
      {"NS without address fatal", "@ NS ns2\n",
       integrity | DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_FATALNS, DNS_R_BADZONE,
       {"has no address records"}, {}},
      {"NS ignored", "@ NS ns2\n", integrity, KEL_R_SUCCESS, {}, {"ns2"}},
      {"NS is a CNAME", "@ NS alias\nalias CNAME ns\n", integrity, DNS_R_BADZONE,
       {"example/NS 'alias.example' is a CNAME (illegal)"}, {}},
      {"glue present", glue + "ns.child A 192.0.2.9\n", integrity, KEL_R_SUCCESS, {},
       {"glue"}},
      {"required glue missing", glue, integrity, DNS_R_BADZONE,
       {"child.example/NS 'ns.child.example' is below a delegation and has no glue"}, {}},
      {"sibling glue missing, sibling check on",
       "a NS ns.b\nb NS ns.b\nns.b AAAA 2001:db8::1\nc NS ns.d\nd NS x.example.net.\n",
       integrity | DNS_ZONEOPT_CHECKSIBLING | DNS_ZONEOPT_CHECKNS, KEL_R_SUCCESS,
       {"c.example/NS 'ns.d.example' has no address records"}, {"ns.b"}},
      {"sibling glue missing, sibling check off",
       "c NS ns.d\nd NS x.example.net.\n", integrity | DNS_ZONEOPT_CHECKNS, KEL_R_SUCCESS,
       {}, {"ns.d"}},
      {"no NS checks for key zones", "", integrity | DNS_ZONEOPT_NOCHECKNS, KEL_R_SUCCESS,
       {}, {}},
      {"SPF without TXT", "@ SPF \"v=spf1 -all\"\n", DNS_ZONEOPT_CHECKSPF, KEL_R_SUCCESS,
       {"'example' has an SPF record but no TXT record with an SPF policy"}, {}},
      {"SPF with TXT", "@ SPF \"v=spf1 -all\"\n@ TXT \"v=spf1 -all\"\n",
       DNS_ZONEOPT_CHECKSPF, KEL_R_SUCCESS, {}, {"SPF record"}},
      {"SPF not checked", "@ SPF \"v=spf1 -all\"\n", 0, KEL_R_SUCCESS, {}, {"SPF"}},
      {"duplicate warned", "www A 192.0.2.2\nns AAAA 2001:db8::1\nwww A 192.0.2.2\n",
       DNS_ZONEOPT_CHECKDUPRR, KEL_R_SUCCESS,
       {file + ":7: www.example/A: duplicate record www.example. 300 IN A 192.0.2.2"}, {}},
      // Repeats the reader merges itself still reach the check, with their line.
      {"duplicate on the next line warned", "www A 192.0.2.2\nwww A 192.0.2.2\n",
       DNS_ZONEOPT_CHECKDUPRR, KEL_R_SUCCESS,
       {file + ":6: www.example/A: duplicate record www.example. 300 IN A 192.0.2.2",
        "loaded serial 5"}, {}},
      {"duplicate in a set warned once per repeat",
       "www A 192.0.2.1\nwww A 192.0.2.2\nwww A 192.0.2.1\nwww A 192.0.2.1\n",
       DNS_ZONEOPT_CHECKDUPRR, KEL_R_SUCCESS,
       {file + ":7: www.example/A: duplicate record www.example. 300 IN A 192.0.2.1",
        file + ":8: www.example/A: duplicate record www.example. 300 IN A 192.0.2.1"},
       {":5: www", ":6: www"}},
      {"duplicate on the next line fatal", "www A 192.0.2.2\nwww A 192.0.2.2\n",
       DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, DNS_R_DUPLICATE,
       {file + ":6: www.example/A: duplicate record", "not loaded due to errors."}, {}},
      {"duplicate on the next line not checked", "www A 192.0.2.2\nwww A 192.0.2.2\n", 0,
       KEL_R_SUCCESS, {"loaded serial 5"}, {"duplicate"}},
      {"duplicate fatal", "www A 192.0.2.2\nns AAAA 2001:db8::1\nwww A 192.0.2.2\n",
       DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, DNS_R_DUPLICATE,
       {"duplicate record", "not loaded due to errors."}, {}},
      {"duplicate not checked", "www A 192.0.2.2\nns AAAA 2001:db8::1\nwww A 192.0.2.2\n",
       0, KEL_R_SUCCESS, {}, {"duplicate"}},
      // The same record in other case in a name inside its data is the
      // same record (the zone keeps one), apart as next to each other.
      {"duplicate in other case apart warned",
       "@ MX 10 Mail\nns AAAA 2001:db8::1\n@ MX 10 mail\n", DNS_ZONEOPT_CHECKDUPRR,
       KEL_R_SUCCESS, {file + ":7: example/MX: duplicate record example. 300 IN MX 10 mail.example."},
       {}},
      {"several repeats apart warned in file order",
       "www A 192.0.2.9\nwww A 192.0.2.1\nns AAAA 2001:db8::1\n"
       "www A 192.0.2.9\nwww A 192.0.2.3\nwww A 192.0.2.1\n",
       DNS_ZONEOPT_CHECKDUPRR, KEL_R_SUCCESS,
       {file + ":8: www.example/A: duplicate record www.example. 300 IN A 192.0.2.9",
        file + ":8: www.example/A: duplicate record www.example. 300 IN A 192.0.2.1"},
       {"192.0.2.3"}},
      {"repeat apart fatal, the rest of its set not needed",
       "www A 192.0.2.1\nns AAAA 2001:db8::1\nwww A 192.0.2.2\nwww A 192.0.2.1\n",
       DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, DNS_R_DUPLICATE,
       {"duplicate record www.example. 300 IN A 192.0.2.1", "not loaded due to errors."},
       {"192.0.2.2"}},
      {"CNAME and other data", "www CNAME ns\nwww TXT \"x\"\n", 0, DNS_R_CNAMEANDOTHER,
       {file + ":6: www.example: CNAME and other data",
        "loading from master file " + file + " failed: CNAME and other data"}, {}},
      {"two CNAMEs", "www CNAME ns\nwww CNAME @\n", 0, DNS_R_SINGLETON,
       {"www.example: more than one CNAME record"}, {}},
      {"two CNAMEs apart", "www CNAME ns\nx A 192.0.2.5\nwww CNAME @\n", 0,
       DNS_R_SINGLETON, {file + ":7: www.example: more than one CNAME record"}, {}},
      {"CNAME and other data apart", "www CNAME ns\nx A 192.0.2.5\nwww TXT \"x\"\n", 0,
       DNS_R_CNAMEANDOTHER, {file + ":7: www.example: CNAME and other data"}, {}},
      {"one CNAME twice", "www CNAME ns\nx A 192.0.2.5\nwww CNAME ns\n", 0,
       KEL_R_SUCCESS, {}, {"CNAME"}},
      {"two DNAMEs apart", "d DNAME a.test.\nx A 192.0.2.5\nd DNAME b.test.\n", 0,
       DNS_R_SINGLETON, {"d.example: more than one DNAME record"}, {}},
      {"check-names warned", "bad_name A 192.0.2.3\n", DNS_ZONEOPT_CHECKNAMES,
       KEL_R_SUCCESS, {file + ":5: bad_name.example/A: bad owner name (check-names)"}, {}},
      {"check-names fatal", "bad_name A 192.0.2.3\n",
       DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, DNS_R_BADOWNERNAME,
       {"bad owner name"}, {}},
      {"wildcard", "a.*.b A 192.0.2.3\n", DNS_ZONEOPT_CHECKWILDCARD, KEL_R_SUCCESS,
       {"non-terminal wildcard"}, {}},
      {"syntax error with file and line", "x A 1.2.3\n", 0, DNS_R_BADDOTTEDQUAD,
       {file + ":5: "}, {}},
  };
  for (const Case &c : cases) {
    write(kBase + c.text);
    makezone(c.options);
    clearlog();
    EXPECT_EQ(dns_zone_load(zone), c.result)
        << c.what << ": " << kel_result_totext(dns_zone_load(zone)) << "\n" << log();
    const std::string out = log();
    if (!c.lines.empty()) {
      EXPECT_NE(out.find("zone example/IN: "), std::string::npos) << c.what;
    }
    for (const std::string &l : c.lines)
      EXPECT_NE(out.find(l), std::string::npos) << c.what << ": want " << l << "\n" << out;
    for (const std::string &l : c.absent)
      EXPECT_EQ(out.find(l), std::string::npos) << c.what << ": unwanted " << l << "\n" << out;
  }
}

// The target checks read only the nodes that hold targets when those are
// few (here with a hundred other names; without them every node): every
// such owner is seen (also one whose records are apart in the file), in
// name order whatever the file's order, nothing below a delegation; with
// a journal applied, what it added is seen too.
TEST_F(ZoneTest, TargetChecksVisitOwnersInNameOrder) {
  const std::string targets =
      "z MX 10 nomail1\n"
      "a MX 10 nomail2\n"
      "child NS x.example.net.\n"
      "sub.child MX 10 occluded\n"
      "b A 192.0.2.7\n"
      "a MX 20 nomail3\n"
      "b MX 10 NoMail4\n";
  std::string others;
  for (int i = 0; i < 100; i++) others += "f" + std::to_string(i) + " A 192.0.2.8\n";
  const unsigned int options = DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX;
  const auto finding = [](const std::string &owner, const std::string &target) {
    return owner + ".example/MX '" + target + ".example' has no address records";
  };
  std::string out;
  for (const std::string &filler : {std::string(), others}) {
    write(std::string(kBase) + targets + filler);
    makezone(options);
    clearlog();
    ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS) << log();
    out = log();
    const std::vector<std::string> order = {finding("a", "nomail2"), finding("a", "nomail3"),
                                            finding("b", "NoMail4"), finding("z", "nomail1")};
    std::size_t at = 0;
    for (const std::string &l : order) {
      const std::size_t pos = out.find(l);
      ASSERT_NE(pos, std::string::npos) << l << "\n" << out;
      EXPECT_GE(pos, at) << l << " out of order\n" << out;
      at = pos;
    }
    EXPECT_EQ(out.find("occluded"), std::string::npos) << out;
  }

  journal_serial6("new.example.", "MX", "10 nomail5.example.");
  makezone(options);
  clearlog();
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS) << log();
  out = log();
  EXPECT_NE(out.find(finding("new", "nomail5")), std::string::npos) << out;
  EXPECT_NE(out.find(finding("z", "nomail1")), std::string::npos) << out;
}

bool refuse(dns_zone_t *, const dns_name_t *name, const dns_name_t *);

// Many owners with targets are checked in parts on several threads; the
// findings must be those of the whole walk on one thread (which a load
// with a journal takes), in the same order: here a delegation's subtree
// crosses from one part into the next (nothing below it is checked), and
// targets outside the zone go to the zone's callback.
TEST_F(ZoneTest, TargetChecksInPartsFindWhatTheWholeWalkFinds) {
  std::string text = kBase;
  for (int i = 0; i < 5000; i++)
    text += "a" + std::to_string(i) + " MX 10 " + (i % 1000 == 7 ? "nomail" : "ns") + "\n";
  text += "deleg NS ns.deleg\nns.deleg A 192.0.2.3\n";
  for (int i = 0; i < 20000; i++) text += "h" + std::to_string(i) + ".deleg MX 10 occluded\n";
  for (int i = 0; i < 10000; i++) {
    std::string t = "ns";
    if (i % 2500 == 11) t = "nomail";
    if (i == 6000) t = "alias";
    if (i == 9000) t = "mail.example.net.";
    text += "z" + std::to_string(i) + " MX 10 " + t + "\n";
  }
  text += "alias CNAME ns\n";
  write(text);
  const auto findings = [](const std::string &log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find("/MX '") != std::string::npos) out.push_back(line.substr(line.find("zone ")));
    return out;
  };
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "a refusing callback" : "no callback");
    fs::remove(file + ".jnl");
    makezone(DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_WARNMXCNAME);
    if (refusing) dns_zone_setcheckmx(zone, refuse);
    clearlog();
    const kel_result_t parts = dns_zone_load(zone);
    const std::vector<std::string> inparts = findings(log());
    journal_serial6("extra.example.", "A", "192.0.2.6");
    makezone(DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_WARNMXCNAME);
    if (refusing) dns_zone_setcheckmx(zone, refuse);
    clearlog();
    EXPECT_EQ(dns_zone_load(zone), parts);
    const std::vector<std::string> whole = findings(log());
    EXPECT_EQ(parts, refusing ? kel_result_t(DNS_R_BADZONE) : kel_result_t(KEL_R_SUCCESS));
    EXPECT_EQ(inparts, whole);
    // a7, a1007, ..., z11, z2511, ..., the alias and (refused) the outside one.
    EXPECT_EQ(whole.size(), refusing ? 11u : 10u);
    for (const std::string &l : whole) EXPECT_EQ(l.find("occluded"), std::string::npos) << l;
  }
}

TEST_F(ZoneTest, ApexMustHaveOneSoaAndNs) {
  struct Case {
    std::string text;
    const char *line;
  };
  const Case cases[] = {
      {"$TTL 300\n@ NS ns\nns A 192.0.2.1\n", "zone example/IN: has no SOA record"},
      {"$TTL 300\n@ SOA ns h 1 2 3 4 5\nns A 192.0.2.1\n", "zone example/IN: has no NS records"},
      {"$TTL 300\n@ SOA ns h 1 2 3 4 5\n@ SOA ns h 2 2 3 4 5\n@ NS ns\n",
       "zone example/IN: has 2 SOA records"},
  };
  for (const Case &c : cases) {
    write(c.text);
    makezone(0);
    clearlog();
    EXPECT_EQ(dns_zone_load(zone), DNS_R_BADZONE) << c.line;
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
}

TEST_F(ZoneTest, FailedLoadKeepsTheLoadedZone) {
  write(kBase);
  makezone(0);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  write(std::string(kBase) + "www CNAME ns\nwww A 192.0.2.7\n");
  EXPECT_NE(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  fs::remove(file);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_FILENOTFOUND);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
  dns_db_detach(&db);
}

bool refuse(dns_zone_t *, const dns_name_t *name, const dns_name_t *) {
  return !dns_name_equal(name, dbtest::Name("mail.example.net."));
}

TEST_F(ZoneTest, CallbacksJudgeTargetsOutsideTheZone) {
  write(std::string(kBase) + "@ MX 10 mail.example.net.\n@ MX 20 ok.example.net.\n");
  makezone(DNS_ZONEOPT_CHECKINTEGRITY);
  EXPECT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);  // no callback: not judged
  dns_zone_setcheckmx(zone, refuse);
  clearlog();
  EXPECT_EQ(dns_zone_load(zone), DNS_R_BADZONE);
  EXPECT_NE(log().find("example/MX 'mail.example.net' was not accepted"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("ok.example.net"), std::string::npos);
}

TEST_F(ZoneTest, JournalIsAppliedUnlessNoMerge) {
  write(kBase);
  journal_serial6("new.example.", "A", "192.0.2.6");

  makezone(DNS_ZONEOPT_NOMERGE);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  makezone(0);
  clearlog();
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
  EXPECT_NE(log().find("zone example/IN: journal " + file + ".jnl applied: serial 6"),
            std::string::npos)
      << log();
  // A journal elsewhere is found through setjournal.
  fs::rename(file + ".jnl", dir / "elsewhere.jnl");
  makezone(0);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
  ASSERT_EQ(dns_zone_setjournal(zone, (dir / "elsewhere.jnl").c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 6u);
}

std::string dumped(dns_zone_t *zone, dns_masterformat_t format, std::uint32_t version) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(dns_zone_dumptostream3(zone, f, format, &dns_master_style_full, version),
            KEL_R_SUCCESS);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST_F(ZoneTest, RawFilesLoadToTheSameZone) {
  write(std::string(kBase) + "www A 192.0.2.2\nwww TXT \"text\"\n");
  makezone(0);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  const std::string text = dumped(zone, dns_masterformat_text, 1);
  for (std::uint32_t version : {0u, 1u}) {
    write(dumped(zone, dns_masterformat_raw, version), "zone.raw");
    dns_zone_t *raw = nullptr;
    ASSERT_EQ(dns_zone_create(&raw, mctx), KEL_R_SUCCESS);
    dns_zone_settype(raw, dns_zone_master);
    ASSERT_EQ(dns_zone_setorigin(raw, dbtest::Name("example.")), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setfile2(raw, (dir / "zone.raw").c_str(), dns_masterformat_raw),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(raw), KEL_R_SUCCESS) << version;
    EXPECT_EQ(dumped(raw, dns_masterformat_text, 1), text) << version;
    dns_zone_detach(&raw);
  }
}

TEST_F(ZoneTest, FailedDumpLeavesTheFileAlone) {
  std::string big = kBase;
  for (int i = 0; i < 200; i++) big += "h" + std::to_string(i) + " A 192.0.2.1\n";
  write(big);
  makezone(0);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  write("old contents\n");
  // Writes past 512 bytes fail: the dump cannot finish.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small {512, old.rlim_max};
  auto oldsig = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  kel_result_t r = dns_zone_dump(zone);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldsig);
  EXPECT_NE(r, KEL_R_SUCCESS);
  std::ifstream in(file);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, "old contents\n");
  unsigned int files = 0;
  for (auto &e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  // Without the limit the dump replaces the file.
  ASSERT_EQ(dns_zone_dump(zone), KEL_R_SUCCESS);
  makezone(0);
  ASSERT_EQ(dns_zone_load(zone), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zone_getserial(zone), 5u);
}

}  // namespace

namespace {

TEST(UpdateSerial, IncrementAndUnixtime) {
  struct Case {
    std::uint32_t old;
    std::uint32_t want;
  };
  const Case increment[] = {{0, 1}, {1, 2}, {0x7fffffffu, 0x80000000u}, {0xffffffffu, 1}};
  for (const Case &c : increment)
    EXPECT_EQ(dns_update_soaserial(c.old, dns_updatemethod_increment), c.want) << c.old;

  kel_stdtime_t now = 0;
  kel_stdtime_get(&now);
  const std::uint32_t before = dns_update_soaserial(2026010100u, dns_updatemethod_unixtime);
  kel_stdtime_t after = 0;
  kel_stdtime_get(&after);
  // A date-style serial is ahead of the clock in RFC 1982 terms until
  // 2^31 seconds pass: it is incremented.
  if (kel_serial_gt(2026010100u, after)) {
    EXPECT_EQ(before, 2026010101u);
  }
  // Behind the clock: the clock.
  const std::uint32_t behind = now - 1000;
  const std::uint32_t got = dns_update_soaserial(behind, dns_updatemethod_unixtime);
  EXPECT_GE(got, now);
  EXPECT_LE(got, after + 1);
  // Ahead of the clock, or equal to it: one more.
  EXPECT_EQ(dns_update_soaserial(after + 5000, dns_updatemethod_unixtime), after + 5001);
  // Half the serial space away counts as ahead (RFC 1982 leaves it open;
  // never move the serial backwards).
  const std::uint32_t far = after + 0x80000000u;
  EXPECT_EQ(dns_update_soaserial(far, dns_updatemethod_unixtime), far + 1);
}

}  // namespace
