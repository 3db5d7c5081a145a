// Zone find semantics, one table row per case of the zone table.
#include <gtest/gtest.h>

#include <string>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "db_testutil.h"

using dbtest::Name;
using dbtest::totext;

namespace {

// NSEC chain: example, a, cname, dname, b.ent, x.*.ew, ns1, sub, *.wc,
// *.wild (ns.sub and deep.ns.sub are glue, below the cut).
const char *kZone = R"(
$ORIGIN example.
$TTL 300
@        SOA   ns1 hostmaster 1 3600 600 86400 300
@        NS    ns1
@        DNSKEY 257 3 8 AwEAAQ==
@        NSEC  a.example. SOA NS DNSKEY NSEC RRSIG
a        A     192.0.2.2
a        RRSIG A 8 2 300 20300101000000 20200101000000 12345 example. AQAB
a        NSEC  cname.example. A NSEC RRSIG
cname    CNAME a
cname    NSEC  dname.example. CNAME NSEC
dname    DNAME target.example.
dname    NSEC  b.ent.example. DNAME NSEC
b.ent    A     192.0.2.3
b.ent    NSEC  x.*.ew.example. A NSEC
x.*.ew   A     192.0.2.10
x.*.ew   NSEC  ns1.example. A NSEC
ns1      A     192.0.2.1
ns1      NSEC  sub.example. A NSEC
sub      NS    ns.sub
sub      DS    12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE1D7C8E69A1BC1AB5BEF4FDDA
sub      NSEC  *.wc.example. NS DS NSEC
ns.sub   A     192.0.2.53
deep.ns.sub A  192.0.2.54
*.wc     CNAME a
*.wc     NSEC  *.wild.example. CNAME NSEC
*.wild   A     192.0.2.9
*.wild   NSEC  example. A NSEC
)";

// One query and all that find must answer; check() runs it and compares each output. The row holds
// bare pointers, so the strings must live until check() returns. An empty rdtype or node demands
// that the output stays unset, it does not skip the comparison.
struct Case {
  const char *qname;
  const char *type;
  // DNS_DBFIND_* bits, handed to dns_db_find as they are.
  unsigned int options;
  kel_result_t result;
  // For a missing name this is the owner of the covering NSEC or NSEC3 when find returns one,
  // otherwise the query name itself. Letter case counts here: "A.EXAMPLE." finds "a.example", the
  // spelling of the zone.
  const char *found;     // expected foundname (no final dot)
  // True when the answer is synthesized: found is then the query name and node the wildcard's
  // owner. Asking for "*.wild.example." itself is an ordinary match and gives false.
  bool wild;             // foundname carries the wildcard attribute
  const char *rdtype;    // expected rdataset type, "" for none
  const char *node;      // expected node owner, "" for none
};

// Names are ordered label by label from the right, which decides the NSEC expected. nx falls
// between ns1 and sub, so ns1's NSEC covers it; zzz comes after *.wild, the last owner, whose NSEC
// points back to the apex. ent sorts after dname and just before b.ent, so dname's NSEC covers it.
// y.ew has the closest encloser ew, and *.ew exists only because x.*.ew lies below it: that is
// EMPTYWILD, not a synthesized answer.
const Case kCases[] = {
    // Answers.
    {"a.example.", "A", 0, KEL_R_SUCCESS, "a.example", false, "A", "a.example"},
    {"A.EXAMPLE.", "A", 0, KEL_R_SUCCESS, "a.example", false, "A", "a.example"},
    {"a.example.", "ANY", 0, KEL_R_SUCCESS, "a.example", false, "", "a.example"},
    {"example.", "SOA", 0, KEL_R_SUCCESS, "example", false, "SOA", "example"},
    {"example.", "NS", 0, KEL_R_SUCCESS, "example", false, "NS", "example"},
    // No such type: the node's NSEC.
    {"a.example.", "MX", 0, DNS_R_NXRRSET, "a.example", false, "NSEC", "a.example"},
    // CNAME, except for the types that live beside it.
    {"cname.example.", "A", 0, DNS_R_CNAME, "cname.example", false, "CNAME", "cname.example"},
    {"cname.example.", "CNAME", 0, KEL_R_SUCCESS, "cname.example", false, "CNAME", "cname.example"},
    {"cname.example.", "NSEC", 0, KEL_R_SUCCESS, "cname.example", false, "NSEC", "cname.example"},
    {"cname.example.", "ANY", 0, KEL_R_SUCCESS, "cname.example", false, "", "cname.example"},
    // DNAME at a proper ancestor only.
    {"x.dname.example.", "A", 0, DNS_R_DNAME, "dname.example", false, "DNAME", "dname.example"},
    {"a.b.dname.example.", "AAAA", 0, DNS_R_DNAME, "dname.example", false, "DNAME", "dname.example"},
    {"dname.example.", "A", 0, DNS_R_NXRRSET, "dname.example", false, "NSEC", "dname.example"},
    {"dname.example.", "DNAME", 0, KEL_R_SUCCESS, "dname.example", false, "DNAME", "dname.example"},
    // Delegation: any type but DS/NSEC at the cut, and everything below.
    {"sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"sub.example.", "NS", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"sub.example.", "ANY", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"www.sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"ns.sub.example.", "A", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"sub.example.", "DS", 0, KEL_R_SUCCESS, "sub.example", false, "DS", "sub.example"},
    {"sub.example.", "NSEC", 0, KEL_R_SUCCESS, "sub.example", false, "NSEC", "sub.example"},
    {"sub.example.", "MX", DNS_DBFIND_GLUEOK, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    {"x.sub.example.", "DS", 0, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    // Glue.
    {"ns.sub.example.", "A", DNS_DBFIND_GLUEOK, DNS_R_GLUE, "ns.sub.example", false, "A", "ns.sub.example"},
    {"deep.ns.sub.example.", "A", DNS_DBFIND_GLUEOK, DNS_R_GLUE, "deep.ns.sub.example", false, "A", "deep.ns.sub.example"},
    {"ns.sub.example.", "AAAA", DNS_DBFIND_GLUEOK, DNS_R_DELEGATION, "sub.example", false, "NS", "sub.example"},
    // ANY below a cut gives the glue node, for its addresses.
    {"ns.sub.example.", "ANY", DNS_DBFIND_GLUEOK, DNS_R_GLUE, "ns.sub.example", false, "", "ns.sub.example"},
    {"sub.example.", "NS", DNS_DBFIND_GLUEOK, DNS_R_GLUE, "sub.example", false, "NS", "sub.example"},
    {"sub.example.", "ANY", DNS_DBFIND_GLUEOK, DNS_R_ZONECUT, "sub.example", false, "NS", "sub.example"},
    // Empty non-terminals: the covering NSEC, owned by the predecessor.
    {"ent.example.", "A", 0, DNS_R_EMPTYNAME, "dname.example", false, "NSEC", "dname.example"},
    {"ew.example.", "A", 0, DNS_R_EMPTYNAME, "b.ent.example", false, "NSEC", "b.ent.example"},
    // No such name.
    {"nx.example.", "A", 0, DNS_R_NXDOMAIN, "ns1.example", false, "NSEC", "ns1.example"},
    {"0.example.", "A", 0, DNS_R_NXDOMAIN, "example", false, "NSEC", "example"},
    {"zzz.example.", "A", 0, DNS_R_NXDOMAIN, "*.wild.example", false, "NSEC", "*.wild.example"},
    {"x.a.example.", "A", 0, DNS_R_NXDOMAIN, "a.example", false, "NSEC", "a.example"},
    {"nx.example.", "NSEC", DNS_DBFIND_NOWILD, DNS_R_NXDOMAIN, "ns1.example", false, "NSEC", "ns1.example"},
    // Wildcards at the closest encloser.
    {"host.wild.example.", "A", 0, KEL_R_SUCCESS, "host.wild.example", true, "A", "*.wild.example"},
    {"a.b.wild.example.", "A", 0, KEL_R_SUCCESS, "a.b.wild.example", true, "A", "*.wild.example"},
    {"host.wild.example.", "ANY", 0, KEL_R_SUCCESS, "host.wild.example", true, "", "*.wild.example"},
    {"host.wild.example.", "MX", 0, DNS_R_NXRRSET, "host.wild.example", true, "NSEC", "*.wild.example"},
    {"host.wc.example.", "A", 0, DNS_R_CNAME, "host.wc.example", true, "CNAME", "*.wc.example"},
    {"host.wild.example.", "A", DNS_DBFIND_NOWILD, DNS_R_NXDOMAIN, "*.wild.example", false, "NSEC", "*.wild.example"},
    {"host.wild.example.", "NSEC", DNS_DBFIND_NOWILD, DNS_R_NXDOMAIN, "*.wild.example", false, "NSEC", "*.wild.example"},
    {"*.wild.example.", "A", 0, KEL_R_SUCCESS, "*.wild.example", false, "A", "*.wild.example"},
    {"*.wild.example.", "NSEC", DNS_DBFIND_NOWILD, KEL_R_SUCCESS, "*.wild.example", false, "NSEC", "*.wild.example"},
    // A wildcard that is only an empty non-terminal.
    {"y.ew.example.", "A", 0, DNS_R_EMPTYWILD, "x.*.ew.example", false, "NSEC", "x.*.ew.example"},
    // The closest encloser of a name below an existing name has no
    // wildcard: no synthesis from a farther one.
    {"q.b.ent.example.", "A", 0, DNS_R_NXDOMAIN, "b.ent.example", false, "NSEC", "b.ent.example"},
};

// Each test gets a fresh memory context and its own copy of the kZone database. Tests that load a
// further zone take it from the same context and must detach it themselves, or the count in
// TearDown is not zero.
class DbFind : public ::testing::Test {
 protected:
  void SetUp() override {
    // check() compares results by their text, so the texts of the DNS_R_* codes have to be
    // registered first.
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    db_ = dbtest::makezone(mctx_, "example.", kZone);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown also after a fatal failure in SetUp, so db_ may still be null.
    if (db_ != nullptr) dns_db_detach(&db_);
    // Doubles as the leak check of every test here: a node, version or rdataset still held keeps
    // memory in use. It has to stand after the detach and before the context is destroyed.
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }
  kel_mem_t *mctx_ = nullptr;
  dns_db_t *db_ = nullptr;
};

// Lets the tables name types as text, "ANY" included, by using the library's own parser. Unknown
// text fails the test but does not stop it.
dns_rdatatype_t typeof_(const char *text) {
  dns_rdatatype_t t = 0;
  kel_textregion_t tr{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  EXPECT_EQ(dns_rdatatype_fromtext(&t, &tr), KEL_R_SUCCESS);
  return t;
}

// Runs one row through dns_db_find and releases whatever came back. A null version asks the
// current one, so changes in an open writer version show only when that version is passed. A
// failed ASSERT leaves just this function: a loop over a table goes on with the next row.
void check(dns_db_t *db, const Case &c, dns_dbversion_t *version = nullptr) {
  // All rows fail at the same lines, so the trace names the query in the failure message.
  SCOPED_TRACE(std::string(c.qname) + " " + c.type);
  Name q(c.qname);
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds, sig;
  // Both sets are initialised before the call because isassociated is asked of them afterwards,
  // whether or not find bound them.
  dns_rdataset_init(&rds);
  dns_rdataset_init(&sig);
  dns_dbnode_t *node = nullptr;
  kel_result_t r = dns_db_find(db, q, version, typeof_(c.type), c.options, 0, &node,
                               &found.name, &rds, &sig);
  // Comparing texts makes a failure readable. One side is a std::string so that the contents are
  // compared and not two pointers.
  EXPECT_EQ(kel_result_totext(r), std::string(kel_result_totext(c.result)));
  EXPECT_EQ(totext(&found.name), c.found);
  EXPECT_EQ((found.name.attributes & DNS_NAMEATTR_WILDCARD) != 0, c.wild);
  if (*c.rdtype == 0) {
    EXPECT_FALSE(dns_rdataset_isassociated(&rds));
  } else {
    // Fatal, since the type and count below can only be read from a bound set.
    ASSERT_TRUE(dns_rdataset_isassociated(&rds));
    EXPECT_EQ(rds.type, typeof_(c.rdtype));
    EXPECT_GT(dns_rdataset_count(&rds), 0u);
  }
  if (*c.node == 0) {
    EXPECT_EQ(node, nullptr);
  } else {
    ASSERT_NE(node, nullptr);
    dns_fixedname_t nn;
    dns_fixedname_init(&nn);
    // Asks the node for its own name, which differs from foundname for a wildcard:
    // host.wild.example is found at the node *.wild.example.
    ASSERT_EQ(dns_db_nodename(db, node, &nn.name), KEL_R_SUCCESS);
    EXPECT_EQ(totext(&nn.name), c.node);
    // find hands out a reference to the node; it has to be given back before the database can go
    // away.
    dns_db_detachnode(db, &node);
  }
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  // The signatures are not compared here, but some rows bind them, such as a.example A, and they
  // must be released too.
  if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
}

TEST_F(DbFind, ZoneTable) {
  for (const Case &c : kCases) check(db_, c);
}

// Runs the whole table twice: against the open version v, then with no version after the commit,
// when the current version is the one just written.
TEST_F(DbFind, ZoneTableInAWriterVersionAndAfterCommit) {
  // The same answers from the open version while it is being changed
  // elsewhere, and from the committed one.
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db_, &v), KEL_R_SUCCESS);
  dns_dbnode_t *n = nullptr;
  Name other("other.example.");
  // true creates the node when the name is new. The name has data only in v, through the add
  // below.
  ASSERT_EQ(dns_db_findnode(db_, other, true, &n), KEL_R_SUCCESS);
  // Declared outside the add call because txt.rds reads from the storage of txt while the database
  // takes the records in.
  dbtest::Records txt(mctx_, "TXT", {"\"x\""});
  EXPECT_EQ(dns_db_addrdataset(db_, n, v, 0, &txt.rds, 0, nullptr), KEL_R_SUCCESS);
  dns_db_detachnode(db_, &n);
  for (const Case &c : kCases) {
    // "nx" now falls before "other" but after ns1: unchanged; zzz and
    // the like are unaffected too.
    check(db_, c, v);
  }
  // true commits, so the loop after it reads the new data as the current version.
  dns_db_closeversion(db_, &v, true);
  for (const Case &c : kCases) check(db_, c);
}

// Compares a direct answer with a synthesized one. The first brings its RRSIG and no denial, as
// the name exists; the second must carry a proof that the query name does not exist.
TEST_F(DbFind, SignaturesAndWildcardProofs) {
  Name q("a.example.");
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds, sig;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&sig);
  // The null node pointer means no node reference is wanted, so there is none to detach.
  ASSERT_EQ(dns_db_find(db_, q, nullptr, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds, &sig),
            KEL_R_SUCCESS);
  ASSERT_TRUE(dns_rdataset_isassociated(&sig));
  EXPECT_EQ(sig.type, dns_rdatatype_rrsig);
  EXPECT_EQ(sig.covers, dns_rdatatype_a);
  EXPECT_EQ((rds.attributes & DNS_RDATASETATTR_NOQNAME), 0u);
  // Released here because the next find binds rds again.
  dns_rdataset_disassociate(&rds);
  dns_rdataset_disassociate(&sig);

  // A synthesized answer in a signed zone carries the NSEC that denies
  // the name itself.
  Name w("host.wild.example.");
  ASSERT_EQ(dns_db_find(db_, w, nullptr, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds,
                        nullptr),
            KEL_R_SUCCESS);
  EXPECT_NE(rds.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  // One NSEC is enough in this zone: the one at *.wild covers host.wild, because "*" sorts before
  // "host" and the next owner is the apex. The separate proof of the closest encloser is expected
  // only with NSEC3, in Nsec3ZoneTable.
  EXPECT_EQ(rds.attributes & DNS_RDATASETATTR_CLOSEST, 0u);
  dns_fixedname_t owner;
  dns_fixedname_init(&owner);
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  ASSERT_EQ(dns_rdataset_getnoqname(&rds, &owner.name, &neg, &negsig), KEL_R_SUCCESS);
  EXPECT_EQ(totext(&owner.name), "*.wild.example");
  EXPECT_EQ(neg.type, dns_rdatatype_nsec);
  // The next owner and the type list of the record at *.wild, printed as in kZone.
  EXPECT_EQ(dbtest::rdstext(&neg), "example. A NSEC");
  // The proofs outlive the answer: they hold the version themselves.
  dns_rdataset_t clone;
  dns_rdataset_init(&clone);
  // The clone holds the proofs as well. Releasing both it and the original shows that neg depends
  // on neither of them.
  dns_rdataset_clone(&rds, &clone);
  dns_rdataset_disassociate(&rds);
  dns_rdataset_disassociate(&clone);
  EXPECT_EQ(dbtest::rdstext(&neg), "example. A NSEC");
  dns_rdataset_disassociate(&neg);
  // kZone has a single RRSIG, over the A of a.example, so no signature goes with this NSEC and
  // negsig needs no release.
  EXPECT_FALSE(dns_rdataset_isassociated(&negsig));
}

// Looks for the deepest NS at or above a name, whether or not the name itself exists.
TEST_F(DbFind, ZoneCutLookup) {
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  Name deep("a.b.ns.sub.example.");
  // The search passes a.b, which does not exist, and ns.sub, which has only an address, and stops
  // at the NS of sub.
  ASSERT_EQ(dns_db_findzonecut(db_, deep, 0, 0, nullptr, &found.name, &rds, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(totext(&found.name), "sub.example");
  dns_rdataset_disassociate(&rds);
  Name inzone("x.a.example.");
  // a.example has no NS, so the answer is the zone's own NS at the apex.
  ASSERT_EQ(dns_db_findzonecut(db_, inzone, 0, 0, nullptr, &found.name, &rds, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(totext(&found.name), "example");
  dns_rdataset_disassociate(&rds);
  Name outside("example.org.");
  // No NS is found for a name outside the zone, so rds stays unbound and is not released after
  // this call.
  EXPECT_EQ(dns_db_findzonecut(db_, outside, 0, 0, nullptr, &found.name, &rds, nullptr),
            KEL_R_NOTFOUND);
}

// NSEC3: hashes (salt aabbccdd, 12 iterations) computed with an
// independent tool:
//   example3.       gdngvthsbq5ug4sehkc21c688pltte4p
//   a.example3.     de09mc81p8qu0n2pubh9lfogouu1a85c
//   w.example3.     lg5lkhntke56oio06f33v6mbnap67l14
//   *.w.example3.   lbft22qgdu3nla5q5a137d4crhmljd7l
//   x.w.example3.   p1eas3oefairjir2jhec35nmg9dkcadu
const char *kZone3 = R"(
$ORIGIN example3.
$TTL 300
@    SOA ns hostmaster 1 3600 600 86400 300
@    NS  ns.example.
@    DNSKEY 257 3 8 AwEAAQ==
@    NSEC3PARAM 1 0 12 aabbccdd
a    A   192.0.2.1
*.w  A   192.0.2.2
de09mc81p8qu0n2pubh9lfogouu1a85c NSEC3 1 0 12 aabbccdd gdngvthsbq5ug4sehkc21c688pltte4p A RRSIG
gdngvthsbq5ug4sehkc21c688pltte4p NSEC3 1 0 12 aabbccdd lbft22qgdu3nla5q5a137d4crhmljd7l SOA NS DNSKEY NSEC3PARAM RRSIG
gdngvthsbq5ug4sehkc21c688pltte4p RRSIG NSEC3 8 2 300 20300101000000 20200101000000 12345 example3. AQAB
lbft22qgdu3nla5q5a137d4crhmljd7l NSEC3 1 0 12 aabbccdd lg5lkhntke56oio06f33v6mbnap67l14 A RRSIG
lg5lkhntke56oio06f33v6mbnap67l14 NSEC3 1 0 12 aabbccdd de09mc81p8qu0n2pubh9lfogouu1a85c
)";

// Without FORCENSEC3, foundname for a missing name is the query itself and no rdataset comes back.
// With it, the first label is looked up among the hashed owners. p1eas... sorts after lg5lk...,
// the last hash, whose next field leads back to de09m..., so that record covers it. w exists only
// because *.w lies below it, hence EMPTYNAME.
const Case kCases3[] = {
    {"a.example3.", "A", 0, KEL_R_SUCCESS, "a.example3", false, "A", "a.example3"},
    // NSEC3 zones return no NSEC for missing types and names.
    {"a.example3.", "MX", 0, DNS_R_NXRRSET, "a.example3", false, "", "a.example3"},
    {"nx.example3.", "A", 0, DNS_R_NXDOMAIN, "nx.example3", false, "", ""},
    {"w.example3.", "A", 0, DNS_R_EMPTYNAME, "w.example3", false, "", ""},
    {"x.w.example3.", "A", 0, KEL_R_SUCCESS, "x.w.example3", true, "A", "*.w.example3"},
    // Hashed owners live in their own tree, found only with 0x80.
    {"lbft22qgdu3nla5q5a137d4crhmljd7l.example3.", "NSEC3", 0, DNS_R_NXDOMAIN,
     "lbft22qgdu3nla5q5a137d4crhmljd7l.example3", false, "", ""},
    {"lbft22qgdu3nla5q5a137d4crhmljd7l.example3.", "NSEC3", DNS_DBFIND_FORCENSEC3, KEL_R_SUCCESS,
     "lbft22qgdu3nla5q5a137d4crhmljd7l.example3", false, "NSEC3",
     "lbft22qgdu3nla5q5a137d4crhmljd7l.example3"},
    {"p1eas3oefairjir2jhec35nmg9dkcadu.example3.", "NSEC3", DNS_DBFIND_FORCENSEC3, DNS_R_NXDOMAIN,
     "lg5lkhntke56oio06f33v6mbnap67l14.example3", false, "NSEC3",
     "lg5lkhntke56oio06f33v6mbnap67l14.example3"},
    // Before the first hash: the last NSEC3 covers it.
    {"0000.example3.", "NSEC3", DNS_DBFIND_FORCENSEC3, DNS_R_NXDOMAIN,
     "lg5lkhntke56oio06f33v6mbnap67l14.example3", false, "NSEC3",
     "lg5lkhntke56oio06f33v6mbnap67l14.example3"},
};

TEST_F(DbFind, Nsec3ZoneTable) {
  dns_db_t *db = dbtest::makezone(mctx_, "example3.", kZone3);
  ASSERT_NE(db, nullptr);
  // The zone counts as secure although it has no NSEC: it has a DNSKEY and an NSEC3 chain.
  EXPECT_TRUE(dns_db_issecure(db));
  for (const Case &c : kCases3) check(db, c);

  // flags starts at 9 because 0 is expected: a call that left it alone would be noticed. hash and
  // iter start at 0 for the same reason, as 1 and 12 are expected.
  std::uint8_t hash = 0, flags = 9;
  std::uint16_t iter = 0;
  unsigned char salt[255];
  // Goes in as the room in salt and comes back as the length used: aabbccdd is 4 octets, the first
  // 0xaa.
  std::size_t saltlen = sizeof(salt);
  ASSERT_EQ(dns_db_getnsec3parameters(db, nullptr, &hash, &flags, &iter, salt, &saltlen),
            KEL_R_SUCCESS);
  EXPECT_EQ(hash, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(iter, 12);
  ASSERT_EQ(saltlen, 4u);
  EXPECT_EQ(salt[0], 0xaa);

  // The wildcard answer proves the next closer name absent and matches
  // the closest encloser, each with its signatures where there are some.
  Name q("x.w.example3.");
  dns_fixedname_t found;
  dns_fixedname_init(&found);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_db_find(db, q, nullptr, dns_rdatatype_a, 0, 0, nullptr, &found.name, &rds,
                        nullptr),
            KEL_R_SUCCESS);
  // Two proofs here, unlike the NSEC case: one that denies the next closer name and one that
  // matches the closest encloser.
  EXPECT_NE(rds.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  EXPECT_NE(rds.attributes & DNS_RDATASETATTR_CLOSEST, 0u);
  dns_fixedname_t owner;
  dns_fixedname_init(&owner);
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  // The next closer name is x.w itself. Its hash p1eas... lies after lg5lk... and before the wrap
  // to de09m..., so the record at lg5lk... denies it.
  ASSERT_EQ(dns_rdataset_getnoqname(&rds, &owner.name, &neg, &negsig), KEL_R_SUCCESS);
  EXPECT_EQ(totext(&owner.name), "lg5lkhntke56oio06f33v6mbnap67l14.example3");
  EXPECT_EQ(neg.type, dns_rdatatype_nsec3);
  // neg is bound again by getclosest below. negsig stays unbound, since the zone signs only the
  // NSEC3 at gdngv....
  dns_rdataset_disassociate(&neg);
  // The closest encloser is w, whose hash is exactly lg5lk.... The same record therefore serves
  // both proofs, once by covering and once by matching.
  ASSERT_EQ(dns_rdataset_getclosest(&rds, &owner.name, &neg, &negsig), KEL_R_SUCCESS);
  EXPECT_EQ(totext(&owner.name), "lg5lkhntke56oio06f33v6mbnap67l14.example3");
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&rds);
  dns_db_detach(&db);
}

// Asks one wildcard in three ways in a zone without DNSSEC records, where no answer can bring an
// NSEC along.
TEST_F(DbFind, UnsignedZoneIsNotSecureAndHasNoProofs) {
  dns_db_t *db = dbtest::makezone(mctx_, "plain.", R"(
$ORIGIN plain.
$TTL 60
@ SOA ns hm 1 2 3 4 5
@ NS ns
ns A 192.0.2.1
* TXT "any"
)");
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(dns_db_issecure(db));
  Case c{"foo.plain.", "TXT", 0, KEL_R_SUCCESS, "foo.plain", true, "TXT", "*.plain"};
  check(db, c);
  // The wildcard matches but has no A record. The result is still NXRRSET with the wildcard's node
  // and attribute, only without an rdataset.
  Case nx{"foo.plain.", "A", 0, DNS_R_NXRRSET, "foo.plain", true, "", "*.plain"};
  check(db, nx);
  // The same query with wildcards switched off: now the name simply does not exist, and foundname
  // is the plain query name.
  Case nowild{"foo.plain.", "A", DNS_DBFIND_NOWILD, DNS_R_NXDOMAIN, "foo.plain", false, "", ""};
  check(db, nowild);
  dns_db_detach(&db);
}

// An unsigned zone: what exists is told by the names themselves, with
// empty non-terminals several levels deep and wildcards that are only
// empty non-terminals.
const char *kPlain = R"(
$ORIGIN plain.
$TTL 300
@           SOA   ns1 hostmaster 1 3600 600 86400 300
@           NS    ns1
a           A     192.0.2.2
cname       CNAME a
dname       DNAME target.plain.
b.ent       A     192.0.2.3
x.*.ew      A     192.0.2.10
ns1         A     192.0.2.1
sub         NS    ns.sub
ns.sub      A     192.0.2.53
*.wc        CNAME a
*.wild      A     192.0.2.9
deep.a.b.c  A     192.0.2.4
gone        A     192.0.2.5
)";

// Without NSEC records foundname is the query name for anything missing, in the query's own
// spelling, as the row for A.B.C.PLAIN shows. c and b.c exist only through deep.a.b.c, so they are
// EMPTYNAME without a node. q.c has the encloser c, which has no wildcard below it, and so is
// NXDOMAIN. *.ew asked for directly is an empty name, while y.ew, which would match it, gives
// EMPTYWILD.
const Case kPlainCases[] = {
    {"a.plain.", "A", 0, KEL_R_SUCCESS, "a.plain", false, "A", "a.plain"},
    {"a.plain.", "MX", 0, DNS_R_NXRRSET, "a.plain", false, "", "a.plain"},
    {"x.dname.plain.", "A", 0, DNS_R_DNAME, "dname.plain", false, "DNAME", "dname.plain"},
    {"www.sub.plain.", "A", 0, DNS_R_DELEGATION, "sub.plain", false, "NS", "sub.plain"},
    // Empty non-terminals, one and several levels above their data.
    {"ent.plain.", "A", 0, DNS_R_EMPTYNAME, "ent.plain", false, "", ""},
    {"ew.plain.", "A", 0, DNS_R_EMPTYNAME, "ew.plain", false, "", ""},
    {"c.plain.", "A", 0, DNS_R_EMPTYNAME, "c.plain", false, "", ""},
    {"b.c.plain.", "A", 0, DNS_R_EMPTYNAME, "b.c.plain", false, "", ""},
    {"A.B.C.PLAIN.", "TXT", 0, DNS_R_EMPTYNAME, "A.B.C.PLAIN", false, "", ""},
    {"wild.plain.", "A", 0, DNS_R_EMPTYNAME, "wild.plain", false, "", ""},
    // No such name, with the closest encloser at the apex, at a name with
    // data and at an empty non-terminal.
    {"nx.plain.", "A", 0, DNS_R_NXDOMAIN, "nx.plain", false, "", ""},
    {"x.a.plain.", "A", 0, DNS_R_NXDOMAIN, "x.a.plain", false, "", ""},
    {"q.b.ent.plain.", "A", 0, DNS_R_NXDOMAIN, "q.b.ent.plain", false, "", ""},
    {"q.c.plain.", "A", 0, DNS_R_NXDOMAIN, "q.c.plain", false, "", ""},
    {"z.deep.a.b.c.plain.", "A", 0, DNS_R_NXDOMAIN, "z.deep.a.b.c.plain", false, "", ""},
    // Wildcards, also below an empty non-terminal encloser.
    {"host.wild.plain.", "A", 0, KEL_R_SUCCESS, "host.wild.plain", true, "A", "*.wild.plain"},
    {"a.b.wild.plain.", "A", 0, KEL_R_SUCCESS, "a.b.wild.plain", true, "A", "*.wild.plain"},
    {"host.wc.plain.", "A", 0, DNS_R_CNAME, "host.wc.plain", true, "CNAME", "*.wc.plain"},
    {"host.wild.plain.", "A", DNS_DBFIND_NOWILD, DNS_R_NXDOMAIN, "host.wild.plain", false, "", ""},
    {"y.ew.plain.", "A", 0, DNS_R_EMPTYWILD, "y.ew.plain", false, "", ""},
    {"*.ew.plain.", "A", 0, DNS_R_EMPTYNAME, "*.ew.plain", false, "", ""},
};

TEST_F(DbFind, UnsignedZoneTable) {
  dns_db_t *db = dbtest::makezone(mctx_, "plain.", kPlain);
  ASSERT_NE(db, nullptr);
  // Taken before the lookups, so the comparison further down shows that neither find nor findnode
  // adds nodes on the way.
  const unsigned int nodes = dns_db_nodecount(db);
  for (const Case &c : kPlainCases) check(db, c);
  // Names that only have names below them are no nodes of the zone.
  for (const char *ent : {"ent.plain.", "c.plain.", "b.c.plain.", "*.ew.plain."}) {
    dns_dbnode_t *n = nullptr;
    // false means look only. On NOTFOUND there is no node reference to give back.
    EXPECT_EQ(dns_db_findnode(db, Name(ent), false, &n), KEL_R_NOTFOUND) << ent;
  }
  EXPECT_EQ(dns_db_nodecount(db), nodes);

  // A name that lost all its data is gone; the rest answer as before.
  dns_dbversion_t *v = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &v), KEL_R_SUCCESS);
  dns_dbnode_t *n = nullptr;
  ASSERT_EQ(dns_db_findnode(db, Name("gone.plain."), false, &n), KEL_R_SUCCESS);
  // Removes the only data that gone has. The last argument, the covered type, matters for
  // signatures and is 0 for an A record.
  EXPECT_EQ(dns_db_deleterdataset(db, n, v, dns_rdatatype_a, 0), KEL_R_SUCCESS);
  dns_db_detachnode(db, &n);
  dns_db_closeversion(db, &v, true);
  // The table has no row for gone, so the rows must all answer as they did before the deletion.
  for (const Case &c : kPlainCases) check(db, c);
  check(db, Case{"gone.plain.", "A", 0, DNS_R_NXDOMAIN, "gone.plain", false, "", ""});
  dns_db_detach(&db);
}

// Enough empty non-terminals that the set of names with names below
// grows several times while loading.
TEST_F(DbFind, ManyEmptyNonTerminals) {
  std::string text = "$ORIGIN many.\n$TTL 60\n@ SOA ns hm 1 2 3 4 5\n@ NS ns\nns A 192.0.2.1\n";
  // Each line makes two empty non-terminals: x.y.e7 gives y.e7 and e7. That is 4000 of them from
  // 2000 names with data.
  for (int i = 0; i < 2000; i++) text += "x.y.e" + std::to_string(i) + " A 192.0.2.2\n";
  dns_db_t *db = dbtest::makezone(mctx_, "many.", text);
  ASSERT_NE(db, nullptr);
  // Every seventh name is tried, 286 in all, with four queries each: both empty names, a missing
  // sibling and a missing top name.
  for (int i = 0; i < 2000; i += 7) {
    const std::string e = "e" + std::to_string(i) + ".many.";
    // The substr drops the final dot, "e7.many." to "e7.many", as foundname is compared without
    // one. The temporary string lives until the end of the whole statement, so the pointer in the
    // row holds through check().
    check(db, Case{e.c_str(), "A", 0, DNS_R_EMPTYNAME, e.substr(0, e.size() - 1).c_str(), false,
                   "", ""});
    const std::string ye = "y." + e;
    check(db, Case{ye.c_str(), "A", 0, DNS_R_EMPTYNAME, ye.substr(0, ye.size() - 1).c_str(),
                   false, "", ""});
    const std::string ze = "z." + e;
    // The encloser e7 is itself empty and has no wildcard, so z.e7 does not exist although y.e7
    // does.
    check(db, Case{ze.c_str(), "A", 0, DNS_R_NXDOMAIN, ze.substr(0, ze.size() - 1).c_str(),
                   false, "", ""});
    // Loaded numbers end at 1999 and these start at 5000, so none of them is in the zone.
    const std::string nx = "e" + std::to_string(i + 5000) + ".many.";
    check(db, Case{nx.c_str(), "A", 0, DNS_R_NXDOMAIN, nx.substr(0, nx.size() - 1).c_str(),
                   false, "", ""});
  }
  dns_db_detach(&db);
}

// Names match without regard to the case of ASCII letters only: octets
// 0x20 apart that are not letters, and letters with the high bit set,
// stay distinct; at lengths around the eight-octet steps of the compare.
TEST_F(DbFind, NamesMatchIgnoringTheCaseOfLettersOnly) {
  // In this raw string \091 is the master file's decimal escape for an octet. 91 and 123 are 0x5b
  // and 0x7b, 64 and 96 are 0x40 and 0x60, 193 and 225 are 0xc1 and 0xe1: pairs that differ only
  // in the bit that separates upper and lower case letters. A compare that ignored this bit
  // everywhere would merge each pair into one name.
  dns_db_t *db = dbtest::makezone(mctx_, "plain.", R"(
$ORIGIN plain.
$TTL 300
@                    SOA ns hm 1 2 3 4 5
@                    NS  ns
ns                   A   192.0.2.1
abcd                 TXT "4"
ABCDEFGHIJKLMNOP     TXT "16"
abcdefghijklmnopq.R  TXT "17.1"
a\091b              TXT "bracket"
a\123b              TXT "brace"
a\064b              TXT "at"
a\096b              TXT "grave"
\193                TXT "c1"
\225                TXT "e1"
)");
  ASSERT_NE(db, nullptr);
  // text keeps its quotes because rdstext prints TXT strings with them. The label of 17 letters
  // reaches one octet past two steps of eight: "abcdefghijklmnopz" differs from the loaded name in
  // that last octet alone and must not match. Letters beside an escaped octet still fold, as in
  // "A\\064B.PLAIN.".
  const struct {
    const char *qname;
    const char *text;  // "" for no such name
  } cases[] = {
      {"ABCD.PLAIN.", "\"4\""},
      {"abcdefghijklmnop.plain.", "\"16\""},
      {"AbCdEfGhIjKlMnOp.PlAiN.", "\"16\""},
      {"ABCDEFGHIJKLMNOPQ.r.plain.", "\"17.1\""},
      {"abcdefghijklmnopq.r.plaiN.", "\"17.1\""},
      {"abcdefghijklmnopz.r.plain.", ""},
      {"a\\091b.plain.", "\"bracket\""},
      {"A\\123B.plain.", "\"brace\""},
      {"A\\064B.PLAIN.", "\"at\""},
      {"a\\096b.plain.", "\"grave\""},
      {"\\193.plain.", "\"c1\""},
      {"\\225.plain.", "\"e1\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.qname);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db, Name(c.qname), nullptr, dns_rdatatype_txt, 0, 0, nullptr,
                                 &found.name, &rds, nullptr);
    if (*c.text == 0) {
      EXPECT_EQ(r, DNS_R_NXDOMAIN);
      // An unsigned zone returns no NSEC with NXDOMAIN, so there is no rdataset to release.
      continue;
    }
    ASSERT_EQ(r, KEL_R_SUCCESS);
    EXPECT_EQ(dbtest::rdstext(&rds), c.text);
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detach(&db);
}

// Existence follows the version: names and the empty non-terminals above
// them appear in the version that adds them, and go with a version
// discarded or a deletion.
TEST_F(DbFind, UnsignedZoneNamesFollowTheVersion) {
  // One database goes through a commit, a discarded version, another commit and a deletion, while
  // a reader keeps the version from before them all.
  dns_db_t *db = dbtest::makezone(mctx_, "plain.", kPlain);
  ASSERT_NE(db, nullptr);
  dns_dbversion_t *before = nullptr;
  // Held open until the end of the test, so what was loaded has to stay readable beside the later
  // versions.
  dns_db_currentversion(db, &before);
  // The same three names as in present, as seen where neither p.q nor *.q has been added: even q
  // is missing.
  const Case absent[] = {
      {"q.plain.", "A", 0, DNS_R_NXDOMAIN, "q.plain", false, "", ""},
      {"p.q.plain.", "A", 0, DNS_R_NXDOMAIN, "p.q.plain", false, "", ""},
      {"r.q.plain.", "A", 0, DNS_R_NXDOMAIN, "r.q.plain", false, "", ""},
  };
  // Adding p.q and *.q changes all three answers: q becomes an empty non-terminal, p.q has its own
  // data, and r.q is answered from the wildcard.
  const Case present[] = {
      {"q.plain.", "A", 0, DNS_R_EMPTYNAME, "q.plain", false, "", ""},
      {"p.q.plain.", "A", 0, KEL_R_SUCCESS, "p.q.plain", false, "A", "p.q.plain"},
      {"r.q.plain.", "A", 0, KEL_R_SUCCESS, "r.q.plain", true, "A", "*.q.plain"},
  };
  // Adds one A record to owner within v, creating the node if needed. The records in a go away
  // when the call returns, while later checks still read the data from the database. A failed
  // ASSERT leaves only the lambda.
  auto add = [&](dns_dbversion_t *v, const char *owner) {
    dns_dbnode_t *n = nullptr;
    ASSERT_EQ(dns_db_findnode(db, Name(owner), true, &n), KEL_R_SUCCESS);
    dbtest::Records a(mctx_, "A", {"192.0.2.77"});
    EXPECT_EQ(dns_db_addrdataset(db, n, v, 0, &a.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(db, &n);
  };

  dns_dbversion_t *w = nullptr;
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  add(w, "p.q.plain.");
  add(w, "*.q.plain.");
  // The writer sees its own additions at once; the next line, without a version, must not see them
  // yet.
  for (const Case &c : present) check(db, c, w);
  for (const Case &c : absent) check(db, c);
  dns_db_closeversion(db, &w, true);
  for (const Case &c : present) check(db, c);
  // After the commit, the older reader still finds none of the new names.
  for (const Case &c : absent) check(db, c, before);

  // Discarded: nothing of it was ever there.
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  add(w, "t.s.plain.");
  // Within the open version the parent s appears as soon as t.s is added.
  check(db, Case{"s.plain.", "A", 0, DNS_R_EMPTYNAME, "s.plain", false, "", ""}, w);
  // false discards the version together with t.s and the empty name above it.
  dns_db_closeversion(db, &w, false);
  // Also once a later version (with a later serial) is current.
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  add(w, "u.plain.");
  // Moves the current version on past the discarded one. Data left behind and judged by its serial
  // alone would show up now, which the next two checks rule out.
  dns_db_closeversion(db, &w, true);
  check(db, Case{"s.plain.", "A", 0, DNS_R_NXDOMAIN, "s.plain", false, "", ""});
  check(db, Case{"t.s.plain.", "A", 0, DNS_R_NXDOMAIN, "t.s.plain", false, "", ""});
  for (const Case &c : present) check(db, c);

  // The last name below an empty non-terminal goes: so does it.
  ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
  dns_dbnode_t *n = nullptr;
  ASSERT_EQ(dns_db_findnode(db, Name("b.ent.plain."), false, &n), KEL_R_SUCCESS);
  // In kPlain b.ent is the only name below ent, and A its only data, so deleting this set empties
  // both names.
  EXPECT_EQ(dns_db_deleterdataset(db, n, w, dns_rdatatype_a, 0), KEL_R_SUCCESS);
  dns_db_detachnode(db, &n);
  dns_db_closeversion(db, &w, true);
  check(db, Case{"ent.plain.", "A", 0, DNS_R_NXDOMAIN, "ent.plain", false, "", ""});
  // The old version still has b.ent, so there ent is still an empty non-terminal and not a missing
  // name.
  check(db, Case{"ent.plain.", "A", 0, DNS_R_EMPTYNAME, "ent.plain", false, "", ""}, before);
  // The reader's version has to be closed before the database is detached.
  dns_db_closeversion(db, &before, false);
  dns_db_detach(&db);
}

}  // namespace
