// What one denial record of DS says of a zone cut at a name (the
// validator's test for an unsigned child below a signed zone), and which
// records may deny names at and below a zone cut or a DNAME.
#include "../../../lib/keldns/validator/proofs_p.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

using kel_dns_proof::Cut;
using kel_dns_proof::Outcome;
using Bytes = std::vector<unsigned char>;

struct Record {
  Bytes wire;
  dns_rdata_t rdata;
  dns_rdatalist_t list;
  dns_rdataset_t set;
  dns_fixedname_t owner;
};

class CutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_lex_create(mctx, 1024, &lex), KEL_R_SUCCESS);
    dns_result_register();
    zone = name("zone.");
  }
  void TearDown() override {
    for (auto &r : records) dns_rdataset_disassociate(&r->set);
    records.clear();
    kel_lex_destroy(&lex);
    kel_mem_destroy(&mctx);
  }

  dns_name_t *name(const char *text) {
    names.push_back(std::make_unique<dns_fixedname_t>());
    dns_name_t *n = dns_fixedname_initname(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }

  // The NSEC3 owner of a name in the zone (SHA-1, no iterations, no salt).
  std::string hashed(const char *text) {
    dns_fixedname_t out;
    dns_fixedname_init(&out);
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    std::size_t len = 0;
    EXPECT_EQ(dns_nsec3_hashname(&out, raw, &len, name(text), zone, 1, 0, nullptr, 0),
              KEL_R_SUCCESS);
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(&out.name, buf, sizeof(buf));
    return buf;
  }

  kel_dns_proof::Denial record(const std::string &owner, dns_rdatatype_t type,
                               const std::string &text) {
    auto r = std::make_unique<Record>();
    std::string src = text + "\n";
    kel_buffer_t in;
    kel_buffer_init(&in, src.data(), unsigned(src.size()));
    kel_buffer_add(&in, unsigned(src.size()));
    EXPECT_EQ(kel_lex_openbuffer(lex, &in), KEL_R_SUCCESS);
    r->wire.resize(1024);
    kel_buffer_t target;
    kel_buffer_init(&target, r->wire.data(), unsigned(r->wire.size()));
    dns_rdata_init(&r->rdata);
    EXPECT_EQ(dns_rdata_fromtext(&r->rdata, dns_rdataclass_in, type, lex, zone, 0, &target,
                                 nullptr),
              KEL_R_SUCCESS)
        << text;
    (void)kel_lex_close(lex);
    dns_rdatalist_init(&r->list);
    r->list.rdclass = dns_rdataclass_in;
    r->list.type = type;
    dns_rdatalist_append(&r->list, &r->rdata);
    dns_rdataset_init(&r->set);
    EXPECT_EQ(dns_rdatalist_tordataset(&r->list, &r->set), KEL_R_SUCCESS);
    dns_name_t *o = dns_fixedname_initname(&r->owner);
    EXPECT_EQ(dns_name_fromstring(o, owner.c_str(), 0, nullptr), KEL_R_SUCCESS);
    records.push_back(std::move(r));
    return {o, &records.back()->set};
  }

  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  dns_name_t *zone = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::vector<std::unique_ptr<Record>> records;
};

TEST_F(CutTest, NsecAtOrAroundTheName) {
  struct Case {
    const char *owner, *nsec, *name;
    Cut want;
  } cases[] = {
      {"kid.zone.", "next.zone. NS RRSIG NSEC", "kid.zone.", Cut::unsigned_delegation},
      {"kid.zone.", "next.zone. NS DS RRSIG NSEC", "kid.zone.", Cut::silent},
      // The child's own apex record says nothing of the parent's DS.
      {"kid.zone.", "next.zone. NS SOA RRSIG NSEC DNSKEY", "kid.zone.", Cut::silent},
      {"www.zone.", "x.zone. A RRSIG NSEC", "www.zone.", Cut::none},
      // An empty non-terminal: covered, with the next name below it.
      {"a.zone.", "deep.b.zone. A RRSIG NSEC", "b.zone.", Cut::none},
      // Covered, nothing below: the name does not exist.
      {"a.zone.", "c.zone. A RRSIG NSEC", "b.zone.", Cut::silent},
      {"a.zone.", "b.zone. A RRSIG NSEC", "b.zone.", Cut::silent},
      {"other.zone.", "x.zone. NS RRSIG NSEC", "kid.zone.", Cut::silent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " " + c.nsec + " for " + c.name);
    auto d = record(c.owner, dns_rdatatype_nsec, c.nsec);
    EXPECT_EQ(kel_dns_proof::cut_at(d, zone, name(c.name)), c.want);
  }
}

TEST_F(CutTest, Nsec3MatchingTheNameOnly) {
  const std::string next = "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV";  // any 20-byte hash
  struct Case {
    const char *hashof, *types, *name;
    Cut want;
  } cases[] = {
      {"kid.zone.", "NS", "kid.zone.", Cut::unsigned_delegation},
      {"kid.zone.", "NS DS RRSIG", "kid.zone.", Cut::silent},
      {"kid.zone.", "NS SOA RRSIG DNSKEY", "kid.zone.", Cut::silent},
      {"www.zone.", "A RRSIG", "www.zone.", Cut::none},
      {"b.zone.", "", "b.zone.", Cut::none},  // an empty non-terminal has its record
      {"other.zone.", "NS", "kid.zone.", Cut::silent},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.hashof) + " [" + c.types + "] for " + c.name);
    auto d = record(hashed(c.hashof), dns_rdatatype_nsec3,
                    "1 0 0 - " + next + " " + c.types);
    EXPECT_EQ(kel_dns_proof::cut_at(d, zone, name(c.name)), c.want);
  }
}

// A parent's record at a delegation (NS, no SOA) or a record with DNAME
// speaks for nothing below its owner, and at a delegation for nothing
// but the DS: a replayed one must not deny the child's names.
class DenialTest : public CutTest {
 protected:
  struct Rec {
    const char *owner;  // for NSEC3: the name hashed
    const char *text;
  };
  std::vector<kel_dns_proof::Denial> nsecs(std::initializer_list<Rec> recs) {
    std::vector<kel_dns_proof::Denial> out;
    for (const Rec &r : recs) out.push_back(record(r.owner, dns_rdatatype_nsec, r.text));
    return out;
  }
  // Each record spans from the hash of its name to the largest hash, so
  // it covers every hash after its own.
  std::vector<kel_dns_proof::Denial> nsec3s(std::initializer_list<Rec> recs) {
    std::vector<kel_dns_proof::Denial> out;
    for (const Rec &r : recs)
      out.push_back(record(hashed(r.owner), dns_rdatatype_nsec3,
                           std::string("1 0 0 - VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV ") + r.text));
    return out;
  }
};

TEST_F(DenialTest, NsecAtACutOrADnameDeniesNothingBelowIt) {
  const auto apex = Rec{"zone.", "a.zone. NS SOA RRSIG NSEC DNSKEY"};
  const auto cut = Rec{"kid.zone.", "z.zone. NS DS RRSIG NSEC"};
  const auto unsigned_cut = Rec{"kid.zone.", "z.zone. NS RRSIG NSEC"};
  const auto dname = Rec{"kid.zone.", "z.zone. DNAME RRSIG NSEC"};
  EXPECT_EQ(kel_dns_proof::nxdomain(nsecs({apex, cut}), {}, zone, name("www.kid.zone."), 0),
            Outcome::missing);
  EXPECT_EQ(kel_dns_proof::nxdomain(nsecs({apex, dname}), {}, zone, name("www.kid.zone."), 0),
            Outcome::missing);
  EXPECT_EQ(kel_dns_proof::nodata(nsecs({cut}), {}, zone, name("kid.zone."), dns_rdatatype_a, 0),
            Outcome::missing);
  EXPECT_EQ(kel_dns_proof::noclosermatch(nsecs({cut}), {}, zone, name("www.kid.zone."), 2, 0),
            Outcome::missing);
  // What such records do prove: no DS at the cut, data at the DNAME's own name.
  EXPECT_EQ(kel_dns_proof::nodata(nsecs({unsigned_cut}), {}, zone, name("kid.zone."),
                                  dns_rdatatype_ds, 0),
            Outcome::proven);
  EXPECT_EQ(kel_dns_proof::nodata(nsecs({dname}), {}, zone, name("kid.zone."), dns_rdatatype_a,
                                  0),
            Outcome::proven);
  // Names after the cut that are not below it are still denied by it.
  EXPECT_EQ(kel_dns_proof::nxdomain(nsecs({apex, cut}), {}, zone, name("kiwi.zone."), 0),
            Outcome::proven);
}

TEST_F(DenialTest, Nsec3AtACutOrADnameIsNoClosestEncloser) {
  for (const char *types : {"NS DS RRSIG", "DNAME RRSIG"}) {
    SCOPED_TRACE(types);
    // The record matching kid.zone., and one covering every other hash.
    auto proof = nsec3s({{"kid.zone.", types}});
    proof.push_back(record("00000000000000000000000000000000.zone.", dns_rdatatype_nsec3,
                           "1 0 0 - VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV NS SOA RRSIG DNSKEY"));
    EXPECT_EQ(kel_dns_proof::nxdomain({}, proof, zone, name("www.kid.zone."), 0),
              Outcome::missing);
  }
  EXPECT_EQ(kel_dns_proof::nodata({}, nsec3s({{"kid.zone.", "NS DS RRSIG"}}), zone,
                                  name("kid.zone."), dns_rdatatype_a, 0),
            Outcome::missing);
  EXPECT_EQ(kel_dns_proof::nodata({}, nsec3s({{"kid.zone.", "NS"}}), zone, name("kid.zone."),
                                  dns_rdatatype_ds, 0),
            Outcome::proven);
}

TEST_F(CutTest, OtherRecordsSayNothing) {
  auto d = record("kid.zone.", dns_rdatatype_ns, "ns.kid.zone.");
  EXPECT_EQ(kel_dns_proof::cut_at(d, zone, name("kid.zone.")), Cut::silent);
}

}  // namespace
