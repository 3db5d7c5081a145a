// The additional-data cache's entries as the zone database keeps them:
// per rdataset, target and version, never past the cache's size, gone
// with their version; for a delegation from the cache, per target name
// at the zone's version.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/acache.h>
#include <dns/db.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::Records;
using dbtest::totext;

namespace {

// Each apex NS target has a different outcome: ns1 has both address types with a signature over A
// alone, ns2 has only AAAA, host.wild exists only through the wildcard, and nowhere does not
// exist. The delegation sub mixes a target below its own cut (ns.sub) with one in the zone proper
// (ns1), so the same rrset gives different answers for glue and for zone lookups. The expected
// strings in the tests are written against these records.
const char *kZone = R"(
$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 1 3600 600 86400 300
@        NS    ns1
@        NS    ns2
@        NS    host.wild
@        NS    nowhere
ns1      A     192.0.2.1
ns1      AAAA  2001:db8::1
ns1      RRSIG A 8 2 300 20300101000000 20200101000000 12345 example. AQAB
ns2      AAAA  2001:db8::2
*.wild   A     192.0.2.9
mail     MX    10 ns1
sub      NS    ns.sub
sub      NS    ns1
ns.sub   A     192.0.2.50
)";

// Holds one zone, one additional-data cache, an open version and the apex NS rrset bound at that
// version. A test usually calls bind_ns first, then walks the targets with each_target, and inside
// the walk stores with record, reads back with get and turns entries into text with describe. A
// version must be open before record or get is used.
class AdditionalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    // Done before the zone and the cache are made, because TearDown runs even after a fatal
    // failure in SetUp and asks ns whether it is associated.
    dns_rdataset_init(&ns);
    db = dbtest::makezone(mctx, "example.", kZone);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dns_acache_create(&acache, mctx, nullptr, nullptr), KEL_R_SUCCESS);
  }
  // Users go before what they use: the rdataset, then its version, then the database, then the
  // cache, and the memory context last. The count is checked after the database has gone but
  // before the cache is detached, so every test also proves that no entry outlives its zone.
  void TearDown() override {
    if (dns_rdataset_isassociated(&ns)) dns_rdataset_disassociate(&ns);
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    dns_db_detach(&db);
    if (acache != nullptr) {
      EXPECT_EQ(dns_acache_inuse(acache), 0u);
      dns_acache_detach(&acache);
    }
    kel_mem_detach(&mctx);
  }

  // The apex NS rrset at the current version.
  void bind_ns() {
    // The old binding and the old version are released before the current version is opened. After
    // an update this leaves the fixture with no hold on the previous version, which the checks for
    // zero memory in use depend on. The version is closed with false since the fixture only reads
    // through it.
    if (dns_rdataset_isassociated(&ns)) dns_rdataset_disassociate(&ns);
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    dns_db_currentversion(db, &version);
    dns_dbnode_t *node = nullptr;
    Name apex("example.");
    ASSERT_EQ(dns_db_findnode(db, apex, false, &node), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &ns, nullptr),
              KEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
  }

  // Runs f on each target of rds (the apex NS by default), as additional
  // processing sees them (the name's octets inside the rrset's records).
  void each_target(const std::function<void(const dns_name_t *)> &f,
                   dns_rdataset_t *rds = nullptr) {
    // The lambda captures nothing, so it can be passed as a plain callback, and f travels through
    // the void pointer. It reports success whatever f did: an ASSERT inside f ends only that one
    // call, and the walk goes on to the next target.
    auto cb = [](void *arg, const dns_name_t *name, dns_rdatatype_t) -> kel_result_t {
      (*static_cast<const std::function<void(const dns_name_t *)> *>(arg))(name);
      return KEL_R_SUCCESS;
    };
    ASSERT_EQ(dns_rdataset_additionaldata(rds != nullptr ? rds : &ns, cb,
                                          const_cast<void *>(static_cast<const void *>(&f))),
              KEL_R_SUCCESS);
  }

  // Looks target up as additional processing does and records the result:
  // in the zone, or (GLUE) as a referral's glue, which may lie below a cut.
  kel_result_t record(const dns_name_t *target, const dns_acacheentry_t **entryp,
                      unsigned int options = 0, dns_rdataset_t *rds = nullptr,
                      unsigned int source = DNS_ACACHE_ZONE) {
    // The flag goes into the lookup and also into the options the entry is stored under. A reader
    // of a glue entry therefore has to pass DNS_DBFIND_GLUEOK too, or it asks for another lookup
    // and misses.
    if (source == DNS_ACACHE_GLUE) options |= DNS_DBFIND_GLUEOK;
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    dns_dbnode_t *node = nullptr;
    // Asking for any type gives one node for the name, from which both the A and the AAAA rrsets
    // can later be read.
    kel_result_t r = dns_db_find(db, target, version, dns_rdatatype_any, options, 0, &node,
                                 &fn.name, nullptr, nullptr);
    // Results other than these are stored as a negative entry, by passing no node. For example,
    // ns.sub.example is found as glue, but as a zone lookup it lies below the cut of sub and is
    // recorded as absent.
    const bool found = r == KEL_R_SUCCESS || (source == DNS_ACACHE_GLUE &&
                                              (r == DNS_R_GLUE || r == DNS_R_ZONECUT));
    // From here r says whether the cache took the entry, no longer what the lookup found: a
    // negative answer that was stored also returns KEL_R_SUCCESS. The entry is filed under type A
    // even though it serves AAAA as well.
    r = dns_rdataset_setadditional(rds != nullptr ? rds : &ns, target, source, dns_rdatatype_a,
                                   acache, db, version, options, found ? node : nullptr,
                                   &fn.name, entryp);
    // Tests the pointer and not found, so a node handed out along with a result that is recorded
    // as negative is released too.
    if (node != nullptr) dns_db_detachnode(db, &node);
    return r;
  }

  // Reads only from ns, with the zone source and type A, so it finds what record stored with its
  // default rdataset and source, and only under the same options.
  kel_result_t get(const dns_name_t *target, const dns_acacheentry_t **entryp,
                   unsigned int options = 0) {
    return dns_rdataset_getadditional(&ns, target, DNS_ACACHE_ZONE, dns_rdatatype_a, acache, db,
                                      version, options, entryp);
  }

  // "A=...,sigA,AAAA=..." of an entry; "-" for a negative one.
  static std::string describe(const dns_acacheentry_t *e, const dns_name_t *target) {
    if (!dns_acacheentry_found(e)) return "-";
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    // The name comes from the entry and the target together, so the target passed here has to be
    // the one the entry was read for.
    EXPECT_EQ(dns_acacheentry_name(e, target, &fn.name), KEL_R_SUCCESS);
    std::string out = totext(&fn.name);
    for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
      dns_rdataset_t rds, sig;
      dns_rdataset_init(&rds);
      dns_rdataset_init(&sig);
      if (dns_acacheentry_findrdataset(e, t, &rds, &sig) != KEL_R_SUCCESS) continue;
      out += t == dns_rdatatype_a ? " A=" : " AAAA=";
      out += dbtest::rdstext(&rds);
      // Only the presence of a signature is shown, not its content. Both rdatasets are released in
      // each round because they go out of scope with it.
      if (dns_rdataset_isassociated(&sig)) {
        out += "+sig";
        dns_rdataset_disassociate(&sig);
      }
      dns_rdataset_disassociate(&rds);
    }
    return out;
  }

  kel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_acache_t *acache = nullptr;
  // Null until bind_ns or the test itself opens a version. A test may close it early and open a
  // newer one; TearDown closes whatever is left.
  dns_dbversion_t *version = nullptr;
  dns_rdataset_t ns{};
};

TEST_F(AdditionalCacheTest, EntriesHoldWhatTheLookupFound) {
  bind_ns();
  std::vector<std::string> recorded, read;
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    // The miss before recording shows that the hits below come from record and not from the lookup
    // itself.
    EXPECT_EQ(get(target, &e), KEL_R_NOTFOUND);
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
    recorded.push_back(describe(e, target));
    const dns_acacheentry_t *again = nullptr;
    ASSERT_EQ(get(target, &again), KEL_R_SUCCESS);
    // The same pointer, not just equal content: reading hands out the stored entry.
    EXPECT_EQ(again, e);
    // Other find options are another lookup.
    EXPECT_EQ(get(target, &again, DNS_DBFIND_NOWILD), KEL_R_NOTFOUND);
    read.push_back(describe(again, target));
  });
  // In the order in which the walk visits the targets. The last one is nowhere, whose absence is
  // itself an entry: get succeeds on it and describe gives "-".
  const std::vector<std::string> want = {
      "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1",
      "ns2.example AAAA=2001:db8::2",
      "host.wild.example A=192.0.2.9",  // the target's name, not the wildcard's
      "-",
  };
  EXPECT_EQ(recorded, want);
  EXPECT_EQ(read, want);
  EXPECT_GT(dns_acache_inuse(acache), 0u);
}

TEST_F(AdditionalCacheTest, AWildcardEntryNamesTheTargetAsAWildcardMatch) {
  bind_ns();
  each_target([&](const dns_name_t *target) {
    if (totext(target) != "host.wild.example") return;
    const dns_acacheentry_t *e = nullptr;
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
    dns_fixedname_t fn;
    dns_fixedname_init(&fn);
    ASSERT_EQ(dns_acacheentry_name(e, target, &fn.name), KEL_R_SUCCESS);
    // The attribute has to survive being stored, so that an answer built from the entry can still
    // tell that the name matched through a wildcard.
    EXPECT_NE(fn.name.attributes & DNS_NAMEATTR_WILDCARD, 0u);
  });
}

TEST_F(AdditionalCacheTest, ANewVersionStartsEmptyAndSeesItsOwnData) {
  bind_ns();
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    EXPECT_EQ(record(target, &e), KEL_R_SUCCESS);
  });
  // An update changes ns1's address.
  dns_dbversion_t *w = nullptr;
  // The update is made while the fixture still holds the old version with its four entries.
  // Closing w with true commits it, but the old version lives on until bind_ns lets go of it.
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  Name ns1("ns1.example.");
  ASSERT_EQ(dns_db_findnode(db, ns1, false, &node), KEL_R_SUCCESS);
  Records a(mctx, "A", {"192.0.2.100"});
  ASSERT_EQ(dns_db_addrdataset(db, node, w, 0, &a.rds, 0, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &w, true);

  bind_ns();
  // Nobody holds the old version now: its entries and their memory went.
  EXPECT_EQ(dns_acache_inuse(acache), 0u);
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    EXPECT_EQ(get(target, &e), KEL_R_NOTFOUND) << totext(target);
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
    if (totext(target) == "ns1.example") {
      // The signature is a record of its own that the update did not touch, hence "+sig" next to
      // the new address. The AAAA record is likewise carried over from the old version.
      EXPECT_EQ(describe(e, target), "ns1.example A=192.0.2.100+sig AAAA=2001:db8::1");
    }
  });
  EXPECT_GT(dns_acache_inuse(acache), 0u);
}

TEST_F(AdditionalCacheTest, OnlyTheRdatasetsOwnDatabaseVersionAndTypeAreKept) {
  bind_ns();
  // Built from the same text under the same origin, so nothing but the identity of the database
  // differs from db.
  dns_db_t *other = dbtest::makezone(mctx, "example.", kZone);
  ASSERT_NE(other, nullptr);
  dns_dbversion_t *ov = nullptr;
  dns_db_currentversion(other, &ov);
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    EXPECT_EQ(dns_rdataset_setadditional(&ns, target, DNS_ACACHE_ZONE, dns_rdatatype_a, acache,
                                         other, ov, 0, nullptr, nullptr, &e),
              KEL_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_rdataset_setadditional(&ns, target, DNS_ACACHE_ZONE, dns_rdatatype_srv, acache,
                                         db, version, 0, nullptr, nullptr, &e),
              KEL_R_NOTIMPLEMENTED);
    // Answers from the view's cache are never recorded.
    EXPECT_EQ(dns_rdataset_setadditional(&ns, target, DNS_ACACHE_CACHE, dns_rdatatype_a, acache,
                                         db, version, 0, nullptr, nullptr, &e),
              KEL_R_NOTIMPLEMENTED);
    // A real entry is stored before the lookups below. Their misses then come from the wrong
    // database or the wrong source, not from an empty cache.
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_getadditional(&ns, target, DNS_ACACHE_ZONE, dns_rdatatype_a, acache,
                                         other, ov, 0, &e),
              KEL_R_NOTFOUND);
    EXPECT_EQ(dns_rdataset_getadditional(&ns, target, DNS_ACACHE_GLUE, dns_rdatatype_a, acache,
                                         db, version, 0, &e),
              KEL_R_NOTFOUND);
  });
  dns_db_closeversion(other, &ov, false);
  dns_db_detach(&other);

  // Rdatasets of other holders keep nothing.
  Records list(mctx, "NS", {"ns1.example."});
  Name target("ns1.example.");
  const dns_acacheentry_t *e = nullptr;
  // The list is built from text and belongs to no database, so it is refused even though db,
  // version, source and type are the ones that work for ns.
  EXPECT_EQ(dns_rdataset_setadditional(&list.rds, target, DNS_ACACHE_ZONE, dns_rdatatype_a,
                                       acache, db, version, 0, nullptr, nullptr, &e),
            KEL_R_NOTIMPLEMENTED);
  EXPECT_EQ(dns_rdataset_getadditional(&list.rds, target, DNS_ACACHE_ZONE, dns_rdatatype_a,
                                       acache, db, version, 0, &e),
            KEL_R_NOTFOUND);
}

TEST_F(AdditionalCacheTest, TheApexAndTheDelegationsKeepEntriesOtherRrsetsNone) {
  // The apex NS keeps entries (the other tests); so does a delegation's NS,
  // for its glue and for lookups in the zone; an rrset further down does
  // not (explicit: an rrset without targets of its own).
  struct {
    const char *owner;
    dns_rdatatype_t type;
    unsigned int source;
    const char *target;  // NULL: each target of the rrset
    // An empty list asks for two things: storing is refused with KEL_R_NOTIMPLEMENTED, and the
    // read that follows finds nothing. A kept negative entry is something else and appears as "-".
    std::vector<std::string> want;  // empty: nothing kept
  } cases[] = {
      {"sub.example.", dns_rdatatype_ns, DNS_ACACHE_GLUE, nullptr,
       {"ns.sub.example A=192.0.2.50", "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1"}},
      // In the zone the glue is below the cut: nothing there.
      {"sub.example.", dns_rdatatype_ns, DNS_ACACHE_ZONE, nullptr,
       {"-", "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1"}},
      {"mail.example.", dns_rdatatype_mx, DNS_ACACHE_ZONE, nullptr, {}},
      {"ns1.example.", dns_rdatatype_a, DNS_ACACHE_ZONE, "ns1.example.", {}},
  };
  // Opened directly, without bind_ns, because each case binds an rrset of its own.
  dns_db_currentversion(db, &version);
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.owner) + (tc.source == DNS_ACACHE_GLUE ? " glue" : " zone"));
    dns_dbnode_t *node = nullptr;
    Name owner(tc.owner);
    ASSERT_EQ(dns_db_findnode(db, owner, false, &node), KEL_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(db, node, version, tc.type, 0, 0, &rds, nullptr),
              KEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    std::vector<std::string> kept;
    // Stores and reads back one target. The read is tried even after a refusal, so a case that
    // expects nothing also proves that nothing was left behind.
    auto one = [&](const dns_name_t *target) {
      const dns_acacheentry_t *e = nullptr;
      kel_result_t r = record(target, &e, 0, &rds, tc.source);
      if (tc.want.empty()) {
        EXPECT_EQ(r, KEL_R_NOTIMPLEMENTED);
      } else {
        ASSERT_EQ(r, KEL_R_SUCCESS);
      }
      const dns_acacheentry_t *again = nullptr;
      // Mirrors the flag that record adds for the glue source; without it the glue entries would
      // not be found.
      const unsigned int options = tc.source == DNS_ACACHE_GLUE ? +DNS_DBFIND_GLUEOK : 0U;
      r = dns_rdataset_getadditional(&rds, target, tc.source, dns_rdatatype_a, acache, db,
                                     version, options, &again);
      if (r == KEL_R_SUCCESS) kept.push_back(describe(again, target));
    };
    if (tc.target != nullptr) {
      // An A rrset names no targets to walk, so this case supplies one by hand.
      Name target(tc.target);
      one(target);
    } else {
      each_target(one, &rds);
    }
    EXPECT_EQ(kept, tc.want);
    dns_rdataset_disassociate(&rds);
  }
}

TEST_F(AdditionalCacheTest, ADelegationFromTheCacheKeepsEntriesInTheZoneByName) {
  // A referral built from the cache's NS for sub.example, its glue taken
  // from the zone: the zone keeps what each lookup found, at its version.
  dns_db_t *cache = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_cache, dns_rdataclass_in, 0,
                          nullptr, &cache),
            KEL_R_SUCCESS);
  constexpr kel_stdtime_t now = 1000000;
  // Stores an rrset in the cache database and binds out to the stored copy. A cache has no
  // versions, hence the null version and the explicit time.
  auto cached = [&](const char *owner, const char *type, std::vector<std::string> texts,
                    dns_rdataset_t *out) {
    Records r(mctx, type, std::move(texts), 300);
    r.rds.trust = dns_trust_authauthority;
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(cache, n, true, &node), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_addrdataset(cache, node, nullptr, now, &r.rds, 0, out), KEL_R_SUCCESS);
    dns_db_detachnode(cache, &node);
  };
  dns_rdataset_t cns, cmx;
  dns_rdataset_init(&cns);
  dns_rdataset_init(&cmx);
  cached("sub.example.", "NS", {"ns.sub.example.", "ns1.example."}, &cns);
  cached("host.example.", "MX", {"10 ns1.example."}, &cmx);
  dns_db_currentversion(db, &version);

  // Reads an entry back as text. "none" means that nothing is stored, while "-" means that the
  // name was looked up and stored as absent.
  auto get_for = [&](dns_rdataset_t *rds, const char *target, unsigned int source,
                     dns_db_t *in, dns_dbversion_t *at) -> std::string {
    Name t(target);
    const dns_acacheentry_t *e = nullptr;
    const unsigned int options = source == DNS_ACACHE_GLUE ? +DNS_DBFIND_GLUEOK : 0U;
    if (dns_rdataset_getadditional(rds, t, source, dns_rdatatype_a, acache, in, at, options,
                                   &e) != KEL_R_SUCCESS)
      return "none";
    return describe(e, t);
  };
  // What each source's lookups found, recorded and read back.
  struct {
    unsigned int source;
    std::vector<std::string> want;
  } cases[] = {
      {DNS_ACACHE_GLUE,
       {"ns.sub.example A=192.0.2.50", "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1"}},
      // In the zone the glue is below the cut: nothing there.
      {DNS_ACACHE_ZONE, {"-", "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1"}},
  };
  // Both sources are recorded for the same rrset, and the entries of the first round remain during
  // the second. They must not mix: ns.sub.example has its address under glue and "-" under zone.
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.source == DNS_ACACHE_GLUE ? "glue" : "zone");
    std::vector<std::string> kept;
    each_target(
        [&](const dns_name_t *target) {
          const dns_acacheentry_t *e = nullptr;
          ASSERT_EQ(record(target, &e, 0, &cns, tc.source), KEL_R_SUCCESS);
          // totext leaves out the final dot, so it is put back to make the name absolute again.
          kept.push_back(get_for(&cns, totext(target).append(".").c_str(), tc.source, db,
                                 version));
        },
        &cns);
    EXPECT_EQ(kept, tc.want);
  }
  // The name's case does not count; the cache's copy of the rrset does
  // not either (a refetched delegation finds the same entries).
  EXPECT_EQ(get_for(&cns, "NS1.Example.", DNS_ACACHE_GLUE, db, version),
            "ns1.example A=192.0.2.1+sig AAAA=2001:db8::1");
  dns_rdataset_t again;
  dns_rdataset_init(&again);
  // Stores the delegation anew with its targets in reverse order, while cns stays bound to the
  // earlier copy. An entry tied to the rrset or to a target's position in it would be missed
  // through again.
  cached("sub.example.", "NS", {"ns1.example.", "ns.sub.example."}, &again);
  EXPECT_EQ(get_for(&again, "ns.sub.example.", DNS_ACACHE_GLUE, db, version),
            "ns.sub.example A=192.0.2.50");
  dns_rdataset_disassociate(&again);

  // Other databases, sources, types and rrsets keep and find nothing.
  dns_db_t *other = dbtest::makezone(mctx, "example.", kZone);
  ASSERT_NE(other, nullptr);
  dns_dbversion_t *ov = nullptr;
  dns_db_currentversion(other, &ov);
  EXPECT_EQ(get_for(&cns, "ns1.example.", DNS_ACACHE_GLUE, other, ov), "none");
  dns_db_closeversion(other, &ov, false);
  dns_db_detach(&other);
  Name ns1("ns1.example.");
  const dns_acacheentry_t *e = nullptr;
  struct {
    unsigned int source;
    dns_rdatatype_t type;
    dns_db_t *in;
    dns_dbversion_t *at;
  } refused[] = {
      {DNS_ACACHE_CACHE, dns_rdatatype_a, cache, nullptr},  // the view's cache itself
      {DNS_ACACHE_CACHE, dns_rdatatype_a, db, version},
      {DNS_ACACHE_ZONE, dns_rdatatype_srv, db, version},
      {DNS_ACACHE_ZONE, dns_rdatatype_a, db, nullptr},
  };
  for (const auto &tc : refused) {
    EXPECT_EQ(dns_rdataset_setadditional(&cns, ns1, tc.source, tc.type, acache, tc.in, tc.at, 0,
                                         nullptr, nullptr, &e),
              KEL_R_NOTIMPLEMENTED)
        << tc.source << " " << tc.type;
  }
  // The zone already holds an entry for ns1.example from the zone round above. The MX rrset must
  // neither add one nor be given that one.
  EXPECT_EQ(record(ns1, &e, 0, &cmx, DNS_ACACHE_ZONE), KEL_R_NOTIMPLEMENTED);
  EXPECT_EQ(get_for(&cmx, "ns1.example.", DNS_ACACHE_ZONE, db, version), "none");

  // An update makes a version that starts empty; the old one's entries
  // and their memory go with it.
  EXPECT_GT(dns_acache_inuse(acache), 0u);
  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, ns1, false, &node), KEL_R_SUCCESS);
  Records a(mctx, "A", {"192.0.2.100"});
  ASSERT_EQ(dns_db_addrdataset(db, node, w, 0, &a.rds, 0, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &w, true);
  // cns is still bound here, yet the count has to drop to zero: the entries belong to the zone's
  // version, not to the cached rrset that led to them.
  dns_db_closeversion(db, &version, false);
  EXPECT_EQ(dns_acache_inuse(acache), 0u);
  dns_db_currentversion(db, &version);
  EXPECT_EQ(get_for(&cns, "ns1.example.", DNS_ACACHE_GLUE, db, version), "none");
  // The same cached rrset can store again at the new version, and the entry now carries the
  // updated address.
  ASSERT_EQ(record(ns1, &e, 0, &cns, DNS_ACACHE_GLUE), KEL_R_SUCCESS);
  EXPECT_EQ(describe(e, ns1), "ns1.example A=192.0.2.100+sig AAAA=2001:db8::1");

  // Never past the cache's size.
  dns_acache_setcachesize(acache, 1);
  Name glue("ns.sub.example.");
  EXPECT_EQ(record(glue, &e, 0, &cns, DNS_ACACHE_GLUE), KEL_R_NOSPACE);
  EXPECT_EQ(get_for(&cns, "ns.sub.example.", DNS_ACACHE_GLUE, db, version), "none");

  // Both are bound to data in the cache database, so they are released before it is detached.
  dns_rdataset_disassociate(&cns);
  dns_rdataset_disassociate(&cmx);
  dns_db_detach(&cache);
}

TEST_F(AdditionalCacheTest, TheSizeIsNeverExceeded) {
  // Each limit: what an entry and a table take is more than the smallest,
  // the largest takes them all.
  for (std::size_t limit : {std::size_t(1), std::size_t(400), std::size_t(0)}) {
    dns_acache_setcachesize(acache, limit);
    bind_ns();
    unsigned int kept = 0;
    each_target([&](const dns_name_t *target) {
      const dns_acacheentry_t *e = nullptr;
      kel_result_t r = record(target, &e);
      if (r == KEL_R_SUCCESS) {
        kept++;
        EXPECT_EQ(get(target, &e), KEL_R_SUCCESS);
      } else {
        EXPECT_EQ(r, KEL_R_NOSPACE);
        EXPECT_EQ(get(target, &e), KEL_R_NOTFOUND);
      }
      // Checked after each target, whether it was stored or refused, so going over the limit for a
      // while during the walk would show as well.
      if (limit != 0) {
        EXPECT_LE(dns_acache_inuse(acache), limit);
      }
    });
    if (limit == 1) {
      EXPECT_EQ(kept, 0u);
    }
    if (limit == 0) {
      // All four targets, the negative entry for nowhere included.
      EXPECT_EQ(kept, 4u);
    }
    // A fresh version for the next limit (this one's entries go with it).
    dns_dbversion_t *w = nullptr;
    // An empty update is enough to get a new version. The entries of this round go when bind_ns
    // closes the old version at the start of the next one, or in TearDown after the last.
    ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
    dns_db_closeversion(db, &w, true);
  }
}

TEST_F(AdditionalCacheTest, AFlushOrAPutForgetsEntries) {
  bind_ns();
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
  });
  // The version stays open throughout, so here it is the flush itself that drops the entries. The
  // cache remains usable, as recording again below shows.
  dns_acache_flush(acache);
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    EXPECT_EQ(get(target, &e), KEL_R_NOTFOUND);
    ASSERT_EQ(record(target, &e), KEL_R_SUCCESS);
    EXPECT_EQ(get(target, &e), KEL_R_SUCCESS);
  });
  // put forgets the one target only.
  each_target([&](const dns_name_t *target) {
    if (totext(target) == "ns2.example") {
      // No database or version is passed: the rrset, the target, the source and the type name the
      // entry to forget.
      dns_rdataset_putadditional(acache, &ns, target, DNS_ACACHE_ZONE, dns_rdatatype_a);
    }
  });
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    // Compares two truth values: ns2 has to miss, and the other three targets have to hit.
    EXPECT_EQ(get(target, &e) == KEL_R_SUCCESS, totext(target) != "ns2.example")
        << totext(target);
  });
}

TEST_F(AdditionalCacheTest, NothingIsKeptAfterShutdown) {
  // Shut down before anything is bound, so even the first entry is turned away, with the same
  // KEL_R_NOSPACE that a full cache gives. The fixture's reference is still detached in TearDown.
  dns_acache_shutdown(acache);
  bind_ns();
  each_target([&](const dns_name_t *target) {
    const dns_acacheentry_t *e = nullptr;
    EXPECT_EQ(record(target, &e), KEL_R_NOSPACE);
  });
}

}  // namespace
