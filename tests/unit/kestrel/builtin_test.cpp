// The built-in data sources: the CHAOS information zones answer from the
// server's settings, empty zones have only their SOA and NS, and DNS64
// reverse zones map ip6.arpa names of synthesised addresses to the
// in-addr.arpa name of the IPv4 address inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <kestrel/builtin.h>
#include <kestrel/globals.h>
#include <kestrel/server.h>

#include "../keldns/db_testutil.h"

namespace {
// The stub below reads this pointer at every call, so a test changes the host name by assigning
// it. SetUp puts the default back, which keeps a test that sets nullptr from affecting the next
// one.
const char *test_hostname = "host.test.example";
}  // namespace

// The operating-system layer's host name, which the tests set (NULL: the
// lookup fails).
kel_result_t ns_os_gethostname(char *buf, std::size_t len) {
  if (test_hostname == nullptr) return KEL_R_FAILURE;
  std::strncpy(buf, test_hostname, len);
  return KEL_R_SUCCESS;
}

namespace {

using dbtest::Name;

// What find() saw, copied out so that it stays valid after the rdataset is released. Without a
// bound rdataset rdata stays empty and ttl 0, which is why the negative cases can compare rdata
// with "".
struct Answer {
  kel_result_t result;
  std::string rdata;
  dns_ttl_t ttl = 0;
};

// Gives each test its own memory context, server object and driver registration, published through
// the ns_g_ globals before ns_builtin_init runs. Tests open databases with open() or open_ok() and
// query them with find(). They never detach a database themselves, because the fixture keeps the
// successful ones in dbs_ and releases them in TearDown.
class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ns_g_mctx = mctx_;
    server_ = new ns_server();
    ns_g_server = server_;
    // The "version by default" case expects exactly this text back as its TXT record.
    ns_g_version = "7.3.1-test";
    test_hostname = "host.test.example";
    ns_builtin_init();
  }
  void TearDown() override {
    // The databases go first, while the driver that made them is still registered and the server
    // object still exists. They were created from mctx_, so the context is let go last. The loop
    // variable is a reference because the detach call takes the address of the stored pointer.
    for (dns_db_t *&db : dbs_) dns_db_detach(&db);
    ns_builtin_deinit();
    ns_g_server = nullptr;
    delete server_;
    ns_g_mctx = nullptr;
    kel_mem_detach(&mctx_);
  }

  // A database of the words of text ("_builtin version" and so on).
  kel_result_t open(const char *origin, dns_rdataclass_t rdclass, const std::string &text,
                    dns_db_t **dbp) {
    std::vector<std::string> words;
    std::string word;
    // The space added at the end flushes the last word. Runs of spaces yield no empty words,
    // because a word is stored only when it has characters.
    for (char c : text + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    std::vector<char *> argv;
    // The pointers lead into the strings held by words, so they are taken in a second loop, once
    // words has stopped growing. A push_back after this point could move the strings and leave
    // argv dangling.
    for (std::string &w : words) argv.push_back(w.data());
    Name o(origin);
    // The first word names the driver and the rest are its arguments: "_builtin empty ns.test.
    // hostmaster.test." passes a count of 3, starting at "empty". The text must hold at least one
    // word, since argv[0] is read without a check; "_builtin" alone passes a count of 0.
    kel_result_t r = dns_db_create(mctx_, argv[0], o, dns_dbtype_zone, rdclass,
                                   static_cast<unsigned int>(argv.size() - 1), argv.data() + 1, dbp);
    // A failed create leaves nothing for TearDown to detach, so only successes are recorded.
    if (r == KEL_R_SUCCESS) dbs_.push_back(*dbp);
    return r;
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. Callers therefore check the pointer with ASSERT_NE before they query it.
  dns_db_t *open_ok(const char *origin, dns_rdataclass_t rdclass, const std::string &text) {
    dns_db_t *db = nullptr;
    kel_result_t r = open(origin, rdclass, text, &db);
    EXPECT_EQ(r, KEL_R_SUCCESS) << text << ": " << kel_result_totext(r);
    return db;
  }

  // Looks up one name and type and reduces the outcome to an Answer. The name is written with its
  // trailing dot by the callers, while open() is mostly given the origin without one.
  static Answer find(dns_db_t *db, const char *name, dns_rdatatype_t type) {
    Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    Answer a;
    a.result = dns_db_find(db, n, nullptr, type, 0, 0, nullptr, dns_fixedname_name(&found),
                           &rds, nullptr);
    // The test is for a bound rdataset, not for success: a DNS64 name answers DNS_R_CNAME and
    // still carries the record whose text and TTL are wanted. The rdataset must be disassociated
    // before it goes out of scope, or it would keep its hold on the database.
    if (dns_rdataset_isassociated(&rds)) {
      a.rdata = dbtest::rdstext(&rds);
      a.ttl = rds.ttl;
      dns_rdataset_disassociate(&rds);
    }
    return a;
  }

  kel_mem_t *mctx_ = nullptr;
  ns_server *server_ = nullptr;
  // One reference per successful open(), held until TearDown, so databases of earlier loop rounds
  // are still open while later ones are tested.
  std::vector<dns_db_t *> dbs_;
};

// Settings of the server as the configuration load leaves them.
struct Settings {
  // The flag tells "not configured" from "configured as none". With the flag clear the built-in
  // default answers; with it set and a null text the zone has no TXT record. The hostname pair
  // below works the same way.
  bool version_set = false;
  const char *version_text = nullptr;
  bool hostname_set = false;
  const char *hostname_text = nullptr;
  // Wins over id_text: the case with the text "ignored" still answers with the host name. The id
  // has no separate set flag, so a null text with this flag clear means no TXT record.
  bool id_uses_hostname = false;
  const char *id_text = nullptr;
};

TEST_F(BuiltinTest, InformationZonesAnswerFromTheServerSettings) {
  std::string authors_all;
  struct Case {
    const char *what;
    const char *zone;
    Settings settings;
    kel_result_t result;
    const char *rdata;  // nullptr: the whole authors list
  } cases[] = {
      {"version by default", "version.wren", {}, KEL_R_SUCCESS, "\"7.3.1-test\""},
      {"version configured", "version.wren", {true, "none of your business"}, KEL_R_SUCCESS,
       "\"none of your business\""},
      {"version none", "version.wren", {true, nullptr}, DNS_R_NXRRSET, ""},
      {"authors by default", "authors.wren", {}, KEL_R_SUCCESS, nullptr},
      {"authors hidden by a configured version", "authors.wren", {true, "x"}, DNS_R_NXRRSET, ""},
      {"authors hidden by version none", "authors.wren", {true, nullptr}, DNS_R_NXRRSET, ""},
      {"hostname of the host", "hostname.wren", {}, KEL_R_SUCCESS, "\"host.test.example\""},
      {"hostname configured", "hostname.wren", {false, nullptr, true, "ns1.test"},
       KEL_R_SUCCESS, "\"ns1.test\""},
      {"hostname none", "hostname.wren", {false, nullptr, true, nullptr}, DNS_R_NXRRSET, ""},
      {"id none", "id.server", {}, DNS_R_NXRRSET, ""},
      {"id configured", "id.server", {false, nullptr, false, nullptr, false, "box-17"},
       KEL_R_SUCCESS, "\"box-17\""},
      {"id from the host name", "id.server", {false, nullptr, false, nullptr, true, "ignored"},
       KEL_R_SUCCESS, "\"host.test.example\""},
  };
  // The cases share one server object, so every round writes all six settings; a field left out
  // would carry over from the case before.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    server_->version_set = c.settings.version_set;
    server_->version_text = const_cast<char *>(c.settings.version_text);
    server_->hostname_set = c.settings.hostname_set;
    server_->hostname_text = const_cast<char *>(c.settings.hostname_text);
    server_->server_id_uses_hostname = c.settings.id_uses_hostname;
    server_->server_id_text = const_cast<char *>(c.settings.id_text);
    std::string zone = c.zone;
    // The driver's kind is the first label of the zone: version.wren is opened as "_builtin
    // version" and id.server as "_builtin id".
    std::string kind = zone == "id.server" ? "id" : zone.substr(0, zone.find('.'));
    dns_db_t *db = open_ok(c.zone, dns_rdataclass_chaos, "_builtin " + kind);
    ASSERT_NE(db, nullptr);
    Answer a = find(db, (std::string(c.zone) + ".").c_str(), dns_rdatatype_txt);
    EXPECT_EQ(a.result, c.result) << kel_result_totext(a.result);
    if (c.rdata != nullptr) {
      EXPECT_EQ(a.rdata, c.rdata);
    } else {
      // Nineteen names, one record each, in the list's order.
      EXPECT_EQ(std::count(a.rdata.begin(), a.rdata.end(), '|'), 18) << a.rdata;
    }
    // A TTL of 0 tells resolvers not to keep the answer, so a changed setting shows at the next
    // query.
    if (a.result == KEL_R_SUCCESS) {
      EXPECT_EQ(a.ttl, 0u);
    }
  }
  // The text fields point at string literals that the server does not own, so they are cleared
  // before TearDown deletes it.
  server_->version_set = false;
  server_->version_text = nullptr;
  server_->hostname_set = false;
  server_->hostname_text = nullptr;
  server_->server_id_text = nullptr;
  server_->server_id_uses_hostname = false;
}

TEST_F(BuiltinTest, OnlyTheApexOfAnInformationZoneExists) {
  dns_db_t *db = open_ok("version.wren", dns_rdataclass_chaos, "_builtin version");
  ASSERT_NE(db, nullptr);
  // One label below the apex and, on the next line, two labels with type ANY: neither the depth
  // nor the query type makes a name exist.
  EXPECT_EQ(find(db, "www.version.wren.", dns_rdatatype_txt).result, DNS_R_NXDOMAIN);
  EXPECT_EQ(find(db, "a.b.version.wren.", dns_rdatatype_any).result, DNS_R_NXDOMAIN);
  // The apex has the SOA and NS of the driver's authority.
  Answer soa = find(db, "version.wren.", dns_rdatatype_soa);
  EXPECT_EQ(soa.result, KEL_R_SUCCESS);
  // After the server and contact names come serial 0, refresh 28800, retry 7200, expire 604800 and
  // minimum 86400, in seconds. With no arguments given, the server is the zone itself and the
  // contact is hostmaster below it.
  EXPECT_EQ(soa.rdata, "version.wren. hostmaster.version.wren. 0 28800 7200 604800 86400");
  Answer ns = find(db, "version.wren.", dns_rdatatype_ns);
  EXPECT_EQ(ns.rdata, "version.wren.");
}

TEST_F(BuiltinTest, LongTextsAreCutToOneCharacterString) {
  // A DNS character string has a one-byte length, so it holds at most 255 bytes. Of these 300 the
  // first 255 are returned, and the other 45 are dropped rather than put in a second string.
  std::string longtext(300, 'v');
  server_->version_set = true;
  server_->version_text = longtext.data();
  dns_db_t *db = open_ok("version.wren", dns_rdataclass_chaos, "_builtin version");
  ASSERT_NE(db, nullptr);
  Answer a = find(db, "version.wren.", dns_rdatatype_txt);
  EXPECT_EQ(a.rdata, "\"" + std::string(255, 'v') + "\"");
  // The setting points into the local string, so it is cleared before that string goes away.
  server_->version_set = false;
  server_->version_text = nullptr;
}

TEST_F(BuiltinTest, AFailingHostNameLookupFailsTheQuery) {
  // hostname_set is clear here, so the answer depends on the lookup. Opening the zone still
  // succeeds and the failure appears at the query, as SERVFAIL and not as an empty answer.
  test_hostname = nullptr;
  dns_db_t *db = open_ok("hostname.wren", dns_rdataclass_chaos, "_builtin hostname");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(find(db, "hostname.wren.", dns_rdatatype_txt).result, DNS_R_SERVFAIL);
}

TEST_F(BuiltinTest, CreateChecksTheKindAndItsArguments) {
  struct Case {
    const char *text;
    kel_result_t result;
  } cases[] = {
      {"_builtin version", KEL_R_SUCCESS},
      {"_builtin empty ns.test. hostmaster.test.", KEL_R_SUCCESS},
      {"_dns64 dns64 . .", KEL_R_SUCCESS},
      {"_builtin empty ns.test.", DNS_R_SYNTAX},
      {"_builtin empty", DNS_R_SYNTAX},
      {"_builtin version extra", DNS_R_SYNTAX},
      {"_builtin dns64 a b c", DNS_R_SYNTAX},
      {"_builtin uptime", KEL_R_NOTIMPLEMENTED},
      // The driver name alone is refused, not a crash.
      {"_builtin", KEL_R_UNEXPECTED},
  };
  for (const Case &c : cases) {
    dns_db_t *db = nullptr;
    // The same origin and class IN serve all the rows, so create ties a kind neither to its usual
    // zone name nor to CHAOS. Wrong argument counts are refused here, before any query: "version"
    // takes none, "empty" and "dns64" take two.
    EXPECT_EQ(open("10.in-addr.arpa", dns_rdataclass_in, c.text, &db), c.result) << c.text;
  }
}

TEST_F(BuiltinTest, EmptyZonesHaveOnlyTheirSoaAndNs) {
  // The arguments are the server and the contact. "@" stands for the zone's own name, so "@ ."
  // gives 10.in-addr.arpa. as server and the root as contact; the server is also the NS record.
  struct Case {
    const char *text;
    const char *soa;
    const char *ns;
  } cases[] = {
      {"_builtin empty @ .", "10.in-addr.arpa. . 0 28800 7200 604800 86400", "10.in-addr.arpa."},
      {"_builtin empty ns.test. admin.test.", "ns.test. admin.test. 0 28800 7200 604800 86400",
       "ns.test."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dns_db_t *db = open_ok("10.in-addr.arpa", dns_rdataclass_in, c.text);
    ASSERT_NE(db, nullptr);
    Answer soa = find(db, "10.in-addr.arpa.", dns_rdatatype_soa);
    EXPECT_EQ(soa.result, KEL_R_SUCCESS);
    EXPECT_EQ(soa.rdata, c.soa);
    EXPECT_EQ(find(db, "10.in-addr.arpa.", dns_rdatatype_ns).rdata, c.ns);
    // The apex exists but lacks this type, hence NXRRSET; the name below it on the next line does
    // not exist, hence NXDOMAIN.
    EXPECT_EQ(find(db, "10.in-addr.arpa.", dns_rdatatype_txt).result, DNS_R_NXRRSET);
    EXPECT_EQ(find(db, "1.0.0.10.in-addr.arpa.", dns_rdatatype_ptr).result, DNS_R_NXDOMAIN);
  }
}

TEST_F(BuiltinTest, Dns64ReverseNamesPointToTheEmbeddedAddress) {
  // Each label is one hexadecimal digit, four bits, with the lowest digit first. This zone has 24
  // such labels, so it covers 96 bits and leaves 8 labels for the IPv4 address. The others have 8,
  // 16 and 10 labels, for /32, /64 and /40.
  const char *z96 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa.";
  const char *z32 = "b.9.f.f.4.6.0.0.ip6.arpa.";
  const char *z64 = "0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  const char *z40 = "0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
  struct Case {
    const char *zone;
    const char *below;  // labels below the zone
    kel_result_t result;
    const char *cname;
  } cases[] = {
      // 64:ff9b::c000:0201 (192.0.2.1)
      {z96, "1.0.2.0.0.0.0.c", KEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      {z96, "1.0.2.0.0.0.0.C", KEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      // Too long below a /96 zone.
      {z96, "0.1.0.2.0.0.0.0.c", DNS_R_NXDOMAIN, ""},
      // Inner names exist without data.
      {z96, "0.0.c", DNS_R_NXRRSET, ""},
      {z96, "c", DNS_R_NXRRSET, ""},
      // Labels that are not one hexadecimal digit.
      {z96, "g.0.0.c", DNS_R_NXDOMAIN, ""},
      {z96, "10.0.c", DNS_R_NXDOMAIN, ""},
      // 64:ff9b:c000:0201:: : 192.0.2.1 right after a /32 prefix,
      // address byte 8 zero.
      {z32, "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.2.0.0.0.0.c", KEL_R_SUCCESS,
       "1.2.0.192.in-addr.arpa."},
      // Address byte 8 not zero: no such name, whether the name is
      // complete or stops at that byte (or half of it).
      {z32, "0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.1.0.2.0.0.0.0.c", DNS_R_NXDOMAIN, ""},
      {z32, "1.0.1.0.2.0.0.0.0.c", DNS_R_NXDOMAIN, ""},
      {z32, "4.1.0.2.0.0.0.0.c", DNS_R_NXDOMAIN, ""},
      // ... and a zero there is an inner name.
      {z32, "0.0.1.0.2.0.0.0.0.c", DNS_R_NXRRSET, ""},
      {z32, "1.0.2.0.0.0.0.c", DNS_R_NXRRSET, ""},
      // /40: the IPv4 address is split around address byte 8.
      // 2001:db8:c0:2:1:: holds 192.0.2.1 (bytes 5, 6, 7, 9).
      {z40, "0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.2.0.0.0.0.c", KEL_R_SUCCESS,
       "1.2.0.192.in-addr.arpa."},
      {z40, "0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.1.2.0.0.0.0.c", DNS_R_NXDOMAIN, ""},
      // /64: byte 8 is at the zone's edge.
      {z64, "0.0.0.0.0.0.1.0.2.0.0.0.0.c.0.0", KEL_R_SUCCESS, "1.2.0.192.in-addr.arpa."},
      {z64, "0.0.0.0.0.0.1.0.2.0.0.0.0.c.0.1", DNS_R_NXDOMAIN, ""},
      {z64, "1", DNS_R_NXDOMAIN, ""},
      {z64, "0", DNS_R_NXRRSET, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.below) + "." + c.zone);
    dns_db_t *db = open_ok(c.zone, dns_rdataclass_in, "_dns64 dns64 . .");
    ASSERT_NE(db, nullptr);
    std::string name = std::string(c.below) + "." + c.zone;
    Answer a = find(db, name.c_str(), dns_rdatatype_ptr);
    if (c.result == KEL_R_SUCCESS) {
      // The query is for PTR, but the record found is a CNAME to the in-addr.arpa name, which a
      // resolver then follows to the real PTR.
      EXPECT_EQ(a.result, DNS_R_CNAME) << kel_result_totext(a.result);
      EXPECT_EQ(a.rdata, c.cname);
      EXPECT_EQ(a.ttl, 600u);
    } else {
      EXPECT_EQ(a.result, c.result) << kel_result_totext(a.result);
    }
  }
}

TEST_F(BuiltinTest, Dns64ZoneApexHasTheGivenServerAndContact) {
  const char *zone = "b.9.f.f.4.6.0.0.ip6.arpa";
  // Both rows open the same origin, and the first database is still held when the second is
  // created. The SOA must therefore come from each database's own arguments, not from state shared
  // per zone name.
  struct Case {
    const char *text;
    const char *soa;
  } cases[] = {
      {"_dns64 dns64 . .", ". . 0 28800 7200 604800 86400"},
      {"_dns64 dns64 ns.test. admin.test.", "ns.test. admin.test. 0 28800 7200 604800 86400"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dns_db_t *db = open_ok(zone, dns_rdataclass_in, c.text);
    ASSERT_NE(db, nullptr);
    Answer soa = find(db, "b.9.f.f.4.6.0.0.ip6.arpa.", dns_rdatatype_soa);
    EXPECT_EQ(soa.result, KEL_R_SUCCESS);
    EXPECT_EQ(soa.rdata, c.soa);
    // No TXT record comes with the apex, unlike in the information zones.
    EXPECT_EQ(find(db, "b.9.f.f.4.6.0.0.ip6.arpa.", dns_rdatatype_txt).result, DNS_R_NXRRSET);
  }
}

}  // namespace
