// Record streams of outgoing transfers: SOA framing of the whole zone,
// journal differences between serials, and the compound's hand-over from
// an empty component.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <dns/db.h>
#include <dns/journal.h>
#include <dns/rdataset.h>
#include <dns/soa.h>

#include <kestrel/xfrstream.h>

#include "../keldns/db_testutil.h"
#include "../keldns/diff_testutil.h"

namespace fs = std::filesystem;

namespace {

// One streamed record reduced to the fields the tests compare. The defaulted equality lets whole
// vectors be checked in one EXPECT_EQ, so order and count matter as much as content.
struct Rec {
  std::string owner;
  dns_rdatatype_t type;
  std::uint32_t serial;  // SOA only
  bool operator==(const Rec &) const = default;
};

// Walks the stream from its first record until a call returns something other than KEL_R_SUCCESS.
// It begins with rrstream_first, so draining the same stream twice gives the full list twice. The
// stream stays with the caller, who must destroy it.
std::vector<Rec> drain(rrstream_t *s) {
  std::vector<Rec> out;
  for (kel_result_t r = rrstream_first(s); r == KEL_R_SUCCESS; r = rrstream_next(s)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    rrstream_current(s, &name, &ttl, &rdata);
    // The owner and serial go into the Rec before the pause below, so the list doesn't depend on
    // the stream's pointers afterwards. Types other than SOA get serial 0, which expected lists
    // must spell out.
    out.push_back({dbtest::totext(name), rdata->type,
                   rdata->type == dns_rdatatype_soa ? dns_soa_getserial(rdata) : 0});
    // Pausing between records must keep the position.
    rrstream_pause(s);
  }
  return out;
}

class XfrStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char templ[] = "/tmp/xfrstreamtest-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // Teardown runs from the inside out: the version goes before its database, and the memory
    // context last because the database was made from it. Both pointers stay null if load() was
    // not reached, hence the checks.
    if (ver != nullptr) dns_db_closeversion(db, &ver, false);
    if (db != nullptr) dns_db_detach(&db);
    fs::remove_all(dir);
    kel_mem_destroy(&mctx);
  }
  void load(const std::string &text) {
    db = dbtest::makezone(mctx, "example.", text);
    ASSERT_NE(db, nullptr);
    dns_db_currentversion(db, &ver);
  }
  // Puts the zone's SOA before and after the records of data. The compound takes over both
  // component streams, as the nulled pointers show. Since data is passed by value, the caller's
  // own copy is not cleared and must not be used or destroyed again; destroying the returned
  // stream is enough.
  rrstream_t *framed(rrstream_t *data) {
    rrstream_t *soa = nullptr, *out = nullptr;
    EXPECT_EQ(soa_rrstream_create(mctx, db, ver, &soa), KEL_R_SUCCESS);
    EXPECT_EQ(compound_rrstream_create(mctx, &soa, &data, &out), KEL_R_SUCCESS);
    EXPECT_EQ(soa, nullptr);
    EXPECT_EQ(data, nullptr);
    return out;
  }
  rrstream_t *axfr() {
    rrstream_t *data = nullptr;
    EXPECT_EQ(axfr_rrstream_create(mctx, db, ver, &data), KEL_R_SUCCESS);
    return framed(data);
  }
  // The framed whole zone in one, over the database's record walk.
  rrstream_t *zone() {
    rrstream_t *s = nullptr;
    EXPECT_EQ(zone_rrstream_create(mctx, db, ver, &s), KEL_R_SUCCESS);
    return s;
  }
  // Both ways of streaming the whole zone.
  std::vector<rrstream_t *> whole_zone_streams() { return {axfr(), zone()}; }

  kel_mem_t *mctx = nullptr;
  fs::path dir;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
};

const std::string kSoa = "example. 300 IN SOA " + difftest::soa(7) + "\n";

TEST_F(XfrStreamTest, ZoneOfOnlyItsSoaIsSoaSoa) {
  load(kSoa);
  for (rrstream_t *s : whole_zone_streams()) {
    EXPECT_EQ(drain(s), (std::vector<Rec>{{"example", dns_rdatatype_soa, 7},
                                          {"example", dns_rdatatype_soa, 7}}));
    // Again from the start.
    EXPECT_EQ(drain(s).size(), 2u);
    // This clears only the loop's copy; the vector still holds the old pointer value, so an entry
    // must not be touched after its turn.
    rrstream_destroy(&s);
    EXPECT_EQ(s, nullptr);
  }
}

TEST_F(XfrStreamTest, WholeZoneHasTheSoaFirstAndLastOnly) {
  load(kSoa + "example. 300 IN NS ns.example.\nns.example. 300 IN A 192.0.2.1\n"
              "a.example. 300 IN TXT \"a\"\nz.example. 300 IN MX 10 ns.example.\n"
              "a.example. 300 IN RRSIG TXT 8 2 300 20300101000000 20200101000000 1 example. "
              "AAAA\n");
  std::vector<std::vector<Rec>> seen;
  for (rrstream_t *s : whole_zone_streams()) {
    seen.push_back(drain(s));
    rrstream_destroy(&s);
  }
  // Index 0 is the compound from axfr(), index 1 the stream from zone(). The zone has six records,
  // SOA included, and the closing SOA makes seven.
  const std::vector<Rec> &recs = seen[0];
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs.front(), (Rec{"example", dns_rdatatype_soa, 7}));
  EXPECT_EQ(recs.back(), recs.front());
  for (std::size_t i = 1; i + 1 < recs.size(); i++) EXPECT_NE(recs[i].type, dns_rdatatype_soa);
  // Both ways must agree on the order of the records too, not just on the set.
  EXPECT_EQ(seen[1], recs);
}

TEST_F(XfrStreamTest, JournalStreamsTheDifferencesBetweenSerials) {
  load(kSoa);
  const std::string path = (dir / "zone.jnl").string();
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), KEL_R_SUCCESS);
  // Writes three transactions, 7 to 8, 8 to 9 and 9 to 10, each adding one address named after the
  // serial it starts from: h7, h8 and h9.
  for (unsigned int n = 7; n < 10; n++) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    difftest::add(&diff, DNS_DIFFOP_DEL, "example.", 300, "SOA", difftest::soa(n));
    difftest::add(&diff, DNS_DIFFOP_ADD, "example.", 300, "SOA", difftest::soa(n + 1));
    difftest::add(&diff, DNS_DIFFOP_ADD, "h" + std::to_string(n) + ".example.", 300, "A",
                  "192.0.2.7");
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), KEL_R_SUCCESS);
    dns_diff_clear(&diff);
  }
  dns_journal_destroy(&j);

  rrstream_t *s = nullptr;
  ASSERT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 8, 10, &s), KEL_R_SUCCESS);
  // Starting at 8 skips the first transaction, so h7 is absent. Serial 9 appears twice: added by
  // the step from 8, then deleted by the step to 10.
  EXPECT_EQ(drain(s), (std::vector<Rec>{{"example", dns_rdatatype_soa, 8},
                                        {"example", dns_rdatatype_soa, 9},
                                        {"h8.example", dns_rdatatype_a, 0},
                                        {"example", dns_rdatatype_soa, 9},
                                        {"example", dns_rdatatype_soa, 10},
                                        {"h9.example", dns_rdatatype_a, 0}}));
  rrstream_destroy(&s);

  // Older than the first transaction, or past the last: not covered.
  EXPECT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 6, 10, &s), KEL_R_RANGE);
  EXPECT_EQ(ixfr_rrstream_create(mctx, path.c_str(), 8, 11, &s), KEL_R_RANGE);
  EXPECT_EQ(s, nullptr);
  // A journal file that doesn't exist is reported differently from one whose serials don't cover
  // the request.
  EXPECT_EQ(ixfr_rrstream_create(mctx, (dir / "none.jnl").c_str(), 8, 10, &s), KEL_R_NOTFOUND);
  EXPECT_EQ(s, nullptr);
}

TEST_F(XfrStreamTest, CompoundGoesFromTheFirstSoaStraightToTheSecondOverEmptyData) {
  load(kSoa);
  rrstream_t *data = nullptr;
  ASSERT_EQ(axfr_rrstream_create(mctx, db, ver, &data), KEL_R_SUCCESS);
  // With only an SOA in the zone the data stream has nothing to give, which shows that it leaves
  // the SOA out. It has already been run to its end when framed() takes it.
  EXPECT_EQ(rrstream_first(data), KEL_R_NOMORE);
  rrstream_t *s = framed(data);
  EXPECT_EQ(rrstream_first(s), KEL_R_SUCCESS);
  // The middle component's KEL_R_NOMORE must not surface here: this step already lands on the
  // closing SOA, and only the next one ends the stream.
  EXPECT_EQ(rrstream_next(s), KEL_R_SUCCESS);
  EXPECT_EQ(rrstream_next(s), KEL_R_NOMORE);
  rrstream_destroy(&s);
}

}  // namespace
