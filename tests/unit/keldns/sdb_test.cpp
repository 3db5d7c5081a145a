// Simple-database drivers: a test driver's zone answers dns_db_find as a
// zone would (data, no data, no such name, alias, apex), driver failures
// become SERVFAIL, names reach the driver in the form its flags ask for,
// and bad driver output is refused.
#include <gtest/gtest.h>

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
#include <dns/sdb.h>

#include "db_testutil.h"

namespace {

using dbtest::Name;

// What the driver's functions record for the tests to check. SetUp replaces it with a fresh one,
// so nothing carries over from one test to the next.
struct Seen {
  // One entry for each lookup: "zone|name" from t_lookup, and "zone|label count|name" from
  // t_lookup2.
  std::vector<std::string> names;
  std::vector<std::string> created;
  int destroyed = 0;
  // This and metaput start as success, so a refusal shows up as a change.
  kel_result_t lastput = KEL_R_SUCCESS;
  kel_result_t metaput = KEL_R_SUCCESS;
  std::vector<bool> puts;  // each record of "mixed": taken
};
// The driver's functions are free functions without access to the fixture, so they and the tests
// meet in this object.
Seen seen;

// Good and bad record texts in turn: what a bad one leaves behind in the
// parser must not change how the next one reads.
struct MixedText {
  const char *type, *data;
  bool good;
};
// The order matters: each unreadable text comes right before a good one, which would suffer from a
// bracket or quote left open. The good TXT spans two lines, which its brackets allow.
const MixedText kMixed[] = {
    {"A", "192.0.2.1", true},
    {"A", "( 192.0.2.2", false},  // never closed
    {"A", "192.0.2.3", true},
    {"TXT", "\"never closed", false},
    {"A", "192.0.2.4", true},
    {"A", "192.0.2.5 192.0.2.9", false},  // a word too many
    {"A", "192.0.2.6", true},
    {"TXT", "( \"two\"\n \"lines\" )", true},
    {"A", "192.0.2.7", true},
    {"ANY", "\\# 0", false},  // meta types are no zone data
    {"OPT", "\\# 0", false},
    {"TYPE0", "\\# 0", false},
};

// The name picks the behaviour. It arrives relative to the zone because the driver is registered
// with DNS_SDBFLAG_RELATIVEOWNER.
kel_result_t t_lookup(const char *zone, const char *name, void *dbdata, dns_sdblookup_t *lk,
                      dns_clientinfomethods_t *, dns_clientinfo_t *) {
  // The pointer that t_create stored must come back with every lookup.
  EXPECT_STREQ(static_cast<const char *>(dbdata), "data");
  seen.names.push_back(std::string(zone) + "|" + name);
  std::string n = name;
  if (n == "@") return dns_sdb_putrr(lk, "TXT", 0, "\"hello\"");
  if (n == "www") {
    kel_result_t r = dns_sdb_putrr(lk, "A", 300, "192.0.2.1");
    // The TTL differs from the first record's on purpose: the rrset must end up with 60, the
    // smaller one.
    if (r == KEL_R_SUCCESS) r = dns_sdb_putrr(lk, "A", 60, "192.0.2.2");
    return r;
  }
  if (n == "alias") return dns_sdb_putrr(lk, "CNAME", 300, "www");
  if (n == "sub") return dns_sdb_putrr(lk, "NS", 300, "ns.elsewhere.");
  // Success without a record means that the name exists but is empty, which find reports as
  // DNS_R_NXRRSET. A name that is not there returns KEL_R_NOTFOUND below and becomes
  // DNS_R_NXDOMAIN.
  if (n == "empty") return KEL_R_SUCCESS;
  if (n == "fail") return KEL_R_FAILURE;
  // The failed put is recorded but not returned, so the lookup itself succeeds and the name is
  // left without data.
  if (n == "badtext") {
    seen.lastput = dns_sdb_putrr(lk, "A", 300, "not-an-address");
    return KEL_R_SUCCESS;
  }
  if (n == "mixed") {
    // Goes on after a refused record, as the point is how the next one is read.
    for (const MixedText &m : kMixed)
      seen.puts.push_back(dns_sdb_putrr(lk, m.type, 300, m.data) == KEL_R_SUCCESS);
    return KEL_R_SUCCESS;
  }
  if (n == "badwire") {
    // An A record holds exactly four bytes, so three must be refused.
    const unsigned char three[] = {192, 0, 2};
    seen.lastput = dns_sdb_putrdata(lk, dns_rdatatype_a, 300, three, sizeof(three));
    seen.metaput = dns_sdb_putrdata(lk, dns_rdatatype_opt, 300, nullptr, 0);
    return KEL_R_SUCCESS;
  }
  if (n == "wire") {
    const unsigned char addr[] = {198, 51, 100, 7};
    return dns_sdb_putrdata(lk, dns_rdatatype_a, 300, addr, sizeof(addr));
  }
  return KEL_R_NOTFOUND;
}

// Gives the records of the apex. The names are relative and are completed with the zone's name, so
// "hostmaster" is read back as hostmaster.test.example. and "ns" as ns.test.example.
kel_result_t t_authority(const char *, void *, dns_sdblookup_t *lk) {
  kel_result_t r = dns_sdb_putsoa(lk, "@", "hostmaster", 0);
  if (r == KEL_R_SUCCESS) r = dns_sdb_putrr(lk, "NS", 0, "ns");
  return r;
}

// Records the zone and its arguments joined by spaces, "test.example one two" for the fixture's
// database.
kel_result_t t_create(const char *zone, int argc, char **argv, void *, void **dbdata) {
  std::string s = zone;
  for (int i = 0; i < argc; i++) s += std::string(" ") + argv[i];
  seen.created.push_back(s);
  // Static, because the pointer is used by later lookups, long after this call; t_destroy
  // therefore has nothing to free.
  static char data[] = "data";
  *dbdata = data;
  return KEL_R_SUCCESS;
}

void t_destroy(const char *, void *, void **dbdata) {
  seen.destroyed++;
  *dbdata = nullptr;
}

// Receives names in place of text. The label count decides: none is the apex, which exists without
// data, one gives an alias, and more are not found.
kel_result_t t_lookup2(const dns_name_t *zone, const dns_name_t *name, void *,
                       dns_sdblookup_t *lk, dns_clientinfomethods_t *, dns_clientinfo_t *) {
  seen.names.push_back(dbtest::totext(zone) + "|" + std::to_string(dns_name_countlabels(name)) +
                       "|" + (dns_name_countlabels(name) > 0 ? dbtest::totext(name) : ""));
  if (dns_name_countlabels(name) == 1) return dns_sdb_putrr(lk, "CNAME", 600, "target.");
  return dns_name_countlabels(name) == 0 ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}

class SdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    // Must come before dns_db_create, which leads to t_create and its entry in seen.created.
    seen = Seen{};
    dns_sdbmethods_t m{t_lookup, t_authority, nullptr, t_create, t_destroy, nullptr};
    ASSERT_EQ(dns_sdb_register("_testdrv", &m, nullptr,
                               DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA, mctx, &imp),
              KEL_R_SUCCESS);
    Name origin("test.example.");
    // Arrays rather than literals, since argv takes pointers to writable characters.
    char a0[] = "one", a1[] = "two";
    char *argv[] = {a0, a1};
    ASSERT_EQ(dns_db_create(mctx, "_testdrv", origin, dns_dbtype_zone, dns_rdataclass_in, 2,
                            argv, &db),
              KEL_R_SUCCESS);
  }
  // The database goes before the driver that serves it, and the memory context last. Some tests
  // detach the database or unregister the driver themselves, which leaves null pointers to skip.
  void TearDown() override {
    if (db != nullptr) dns_db_detach(&db);
    if (imp != nullptr) dns_sdb_unregister(&imp);
    kel_mem_detach(&mctx);
  }

  struct Answer {
    kel_result_t result;
    std::string rdata;
    dns_ttl_t ttl = 0;
    bool node = false;
  };
  // Runs one dns_db_find on the member db and copies what it needs into an Answer. The rdataset
  // and node are released before returning, so a test holds no reference that would keep the
  // database alive.
  Answer find(const char *name, dns_rdatatype_t type) {
    Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds, sig;
    dns_rdataset_init(&rds);
    dns_rdataset_init(&sig);
    dns_dbnode_t *node = nullptr;
    Answer a;
    a.result = dns_db_find(db, n, nullptr, type, 0, 0, &node, dns_fixedname_name(&found), &rds,
                           &sig);
    // The driver supplies no signatures, so none may appear, whatever the result.
    EXPECT_FALSE(dns_rdataset_isassociated(&sig)) << name;
    // Results such as DNS_R_NXDOMAIN bring no rdataset; rdata then stays empty, which is what the
    // tables expect.
    if (dns_rdataset_isassociated(&rds)) {
      a.rdata = dbtest::rdstext(&rds);
      a.ttl = rds.ttl;
      dns_rdataset_disassociate(&rds);
    }
    if (node != nullptr) {
      a.node = true;
      dns_db_detachnode(db, &node);
    }
    return a;
  }

  kel_mem_t *mctx = nullptr;
  dns_sdbimplementation_t *imp = nullptr;
  dns_db_t *db = nullptr;
};

TEST_F(SdbTest, FindAnswersFromTheDriverLikeAZone) {
  struct Case {
    const char *name;
    dns_rdatatype_t type;
    kel_result_t result;
    // The records of the rrset in text form, joined by "|".
    const char *rdata;
  } cases[] = {
      {"www.test.example.", dns_rdatatype_a, KEL_R_SUCCESS, "192.0.2.1|192.0.2.2"},
      {"WWW.test.example.", dns_rdatatype_a, KEL_R_SUCCESS, "192.0.2.1|192.0.2.2"},
      {"www.test.example.", dns_rdatatype_aaaa, DNS_R_NXRRSET, ""},
      {"empty.test.example.", dns_rdatatype_a, DNS_R_NXRRSET, ""},
      {"nothere.test.example.", dns_rdatatype_a, DNS_R_NXDOMAIN, ""},
      {"alias.test.example.", dns_rdatatype_a, DNS_R_CNAME, "www.test.example."},
      {"sub.test.example.", dns_rdatatype_a, DNS_R_DELEGATION, "ns.elsewhere."},
      {"test.example.", dns_rdatatype_txt, KEL_R_SUCCESS, "\"hello\""},
      {"test.example.", dns_rdatatype_ns, KEL_R_SUCCESS, "ns.test.example."},
      {"test.example.", dns_rdatatype_soa, KEL_R_SUCCESS,
       "test.example. hostmaster.test.example. 0 28800 7200 604800 86400"},
      {"test.example.", dns_rdatatype_mx, DNS_R_NXRRSET, ""},
      {"wire.test.example.", dns_rdatatype_a, KEL_R_SUCCESS, "198.51.100.7"},
      {"fail.test.example.", dns_rdatatype_a, DNS_R_SERVFAIL, ""},
      {"elsewhere.", dns_rdatatype_a, DNS_R_NXDOMAIN, ""},
  };
  for (const Case &c : cases) {
    Answer a = find(c.name, c.type);
    EXPECT_EQ(a.result, c.result) << c.name << ": " << kel_result_totext(a.result);
    // The driver's own code for a missing name must be turned into a DNS result and never reach
    // the caller as it is.
    EXPECT_NE(a.result, KEL_R_NOTFOUND) << c.name;
    EXPECT_EQ(a.rdata, c.rdata) << c.name;
  }
  EXPECT_FALSE(dns_db_issecure(db));
  // One rrset from records of different TTLs takes the smallest.
  EXPECT_EQ(find("www.test.example.", dns_rdatatype_a).ttl, 60u);
  // The driver saw relative owner names ("@" at the apex).
  EXPECT_EQ(seen.names.front(), "test.example|www");
  EXPECT_EQ(seen.created, (std::vector<std::string>{"test.example one two"}));
}

TEST_F(SdbTest, NodesOfDriverNamesServeRdatasetLookups) {
  Name www("www.test.example.");
  dns_dbnode_t *node = nullptr;
  // The false asks for an existing node only, so a name the driver does not know gives
  // KEL_R_NOTFOUND further down instead of a new node.
  ASSERT_EQ(dns_db_findnode(db, www, false, &node), KEL_R_SUCCESS);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_a, 0, 0, &rds, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(dbtest::rdstext(&rds), "192.0.2.1|192.0.2.2");
  dns_rdataset_disassociate(&rds);
  EXPECT_EQ(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_mx, 0, 0, &rds, nullptr),
            KEL_R_NOTFOUND);
  dns_dbnode_t *copy = nullptr;
  // Takes a second reference, so the node lives on through the first detach and is let go by the
  // second. Detaching also clears node, which is then used again for the next lookups.
  dns_db_attachnode(db, node, &copy);
  dns_db_detachnode(db, &node);
  dns_db_detachnode(db, &copy);
  Name nothere("nothere.test.example.");
  EXPECT_EQ(dns_db_findnode(db, nothere, false, &node), KEL_R_NOTFOUND);
  ASSERT_EQ(dns_db_getoriginnode(db, &node), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
}

TEST_F(SdbTest, RdatasetsOutliveTheirFind) {
  // The database built for one find stays while its rdataset is held.
  Name www("www.test.example.");
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_find(db, www, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        dns_fixedname_name(&found), &rds, nullptr),
            KEL_R_SUCCESS);
  // Drops the test's own reference and clears db, so TearDown skips it. The text read next can
  // come only from what the rdataset keeps alive.
  dns_db_detach(&db);
  EXPECT_EQ(dbtest::rdstext(&rds), "192.0.2.1|192.0.2.2");
  dns_rdataset_disassociate(&rds);
  // Checked once the rdataset is gone too: the driver's destroy function must have run exactly
  // once by then.
  EXPECT_EQ(seen.destroyed, 1);
}

TEST_F(SdbTest, BadDriverOutputIsRefused) {
  find("badtext.test.example.", dns_rdatatype_a);
  EXPECT_NE(seen.lastput, KEL_R_SUCCESS);
  // This find runs the driver again. The refused record leaves no trace, so the name looks like an
  // empty one.
  EXPECT_EQ(find("badtext.test.example.", dns_rdatatype_a).result, DNS_R_NXRRSET);
  // Reset, or the refusal left by "badtext" would satisfy the check for "badwire".
  seen.lastput = KEL_R_SUCCESS;
  find("badwire.test.example.", dns_rdatatype_a);
  EXPECT_NE(seen.lastput, KEL_R_SUCCESS);
  EXPECT_EQ(seen.metaput, DNS_R_METATYPE);
}

TEST_F(SdbTest, BadRecordTextsDoNotSpoilTheNextOnes) {
  seen.puts.clear();
  Answer a = find("mixed.test.example.", dns_rdatatype_a);
  // Stops the test on a mismatch, as the loop indexes both lists. It also shows that one find
  // asked the driver for this name just once.
  ASSERT_EQ(seen.puts.size(), std::size(kMixed));
  for (std::size_t i = 0; i < std::size(kMixed); i++)
    EXPECT_EQ(seen.puts[i], kMixed[i].good) << kMixed[i].data;
  EXPECT_EQ(a.result, KEL_R_SUCCESS);
  // The good addresses in the order the driver gave them, with no part of a refused text among
  // them.
  EXPECT_EQ(a.rdata, "192.0.2.1|192.0.2.3|192.0.2.4|192.0.2.6|192.0.2.7");
  EXPECT_EQ(find("mixed.test.example.", dns_rdatatype_txt).rdata, "\"two\" \"lines\"");
}

TEST_F(SdbTest, RegistrationNamesAreUnique) {
  dns_sdbmethods_t m{t_lookup, nullptr, nullptr, nullptr, nullptr, nullptr};
  dns_sdbimplementation_t *other = nullptr;
  // The fixture's driver already holds this name. The refusal must also leave the caller's pointer
  // null.
  EXPECT_EQ(dns_sdb_register("_testdrv", &m, nullptr, 0, mctx, &other), KEL_R_EXISTS);
  EXPECT_EQ(other, nullptr);
  // After unregistering, the name is free and new zones cannot use it.
  dns_db_detach(&db);
  dns_sdb_unregister(&imp);
  Name origin("test.example.");
  dns_db_t *db2 = nullptr;
  EXPECT_EQ(dns_db_create(mctx, "_testdrv", origin, dns_dbtype_zone, dns_rdataclass_in, 0,
                          nullptr, &db2),
            KEL_R_NOTFOUND);
  // Stored in the fixture's imp, so TearDown unregisters it.
  ASSERT_EQ(dns_sdb_register("_testdrv", &m, nullptr, 0, mctx, &imp), KEL_R_SUCCESS);
}

TEST_F(SdbTest, DnsNameLookupsGetTheRelativeName) {
  // Only the variant taking dns_name_t is given here; the lookup by text is null.
  dns_sdbmethods_t m{nullptr, t_authority, nullptr, nullptr, nullptr, t_lookup2};
  dns_sdbimplementation_t *imp64 = nullptr;
  ASSERT_EQ(dns_sdb_register("_test64", &m, nullptr,
                             DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA |
                                 DNS_SDBFLAG_DNS64,
                             mctx, &imp64),
            KEL_R_SUCCESS);
  Name origin("8.b.d.0.1.0.0.2.ip6.arpa.");
  dns_db_t *db64 = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "_test64", origin, dns_dbtype_zone, dns_rdataclass_in, 0,
                          nullptr, &db64),
            KEL_R_SUCCESS);
  seen.names.clear();
  // find works on the member db, so the new database is swapped in for these lookups. It is
  // swapped back before the detach below, so that TearDown finds the fixture's own.
  std::swap(db, db64);
  Answer a = find("c.8.b.d.0.1.0.0.2.ip6.arpa.", dns_rdatatype_ptr);
  EXPECT_EQ(a.result, DNS_R_CNAME);
  EXPECT_EQ(a.rdata, "target.");
  EXPECT_EQ(a.ttl, 600u);
  EXPECT_EQ(find("8.b.d.0.1.0.0.2.ip6.arpa.", dns_rdatatype_ptr).result, DNS_R_NXRRSET);
  EXPECT_EQ(find("1.c.8.b.d.0.1.0.0.2.ip6.arpa.", dns_rdatatype_ptr).result, DNS_R_NXDOMAIN);
  std::swap(db, db64);
  // Each find asks once, with the whole relative name. For "1.c" the driver is not first asked
  // about "c", so the alias there does not affect the name below it.
  EXPECT_EQ(seen.names, (std::vector<std::string>{"8.b.d.0.1.0.0.2.ip6.arpa|1|c",
                                                  "8.b.d.0.1.0.0.2.ip6.arpa|0|",
                                                  "8.b.d.0.1.0.0.2.ip6.arpa|2|1.c"}));
  dns_db_detach(&db64);
  dns_sdb_unregister(&imp64);
}

}  // namespace
