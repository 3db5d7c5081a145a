// The transfer writer: records written straight into a rendering message
// read back as written (owner spelling included), repeated owners
// compress wherever in the message they fall, rdata without compressed
// names are their own octets whatever their length, a record that does
// not fit leaves the message as it was, and the signature's space stays
// free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>

#include <kestrel/xfrwriter.h>

#include "../keldns/db_testutil.h"

namespace {

struct Rec {
  std::string owner;
  const char *type;
  std::string data;
};

// One record as the writer takes it, owning its name and rdata.
struct Prepared {
  dbtest::Name owner;
  dbtest::Records records;
  Prepared(kel_mem_t *mctx, const Rec &r)
      : owner(r.owner.c_str()), records(mctx, r.type, {r.data}, 300) {}
};

// "owner TYPE data" of every answer record, in wire order, owners in the
// spelling the message carries.
std::vector<std::string> answers(const std::vector<unsigned char> &wire) {
  std::vector<std::string> out;
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<unsigned char *>(wire.data()),
                  static_cast<unsigned int>(wire.size()));
  kel_buffer_add(&src, static_cast<unsigned int>(wire.size()));
  kel_buffer_setactive(&src, static_cast<unsigned int>(wire.size()));
  kel_buffer_forward(&src, 12);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  const unsigned int qd = (wire[4] << 8) | wire[5], an = (wire[6] << 8) | wire[7];
  for (unsigned int i = 0; i < qd + an; i++) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    kel_result_t r = dns_name_fromwire(name, &src, &dctx, 0, nullptr);
    if (r != KEL_R_SUCCESS || kel_buffer_remaininglength(&src) < (i < qd ? 4u : 10u)) {
      ADD_FAILURE() << "record " << i << ": " << kel_result_totext(r);
      return out;
    }
    if (i < qd) {
      kel_buffer_forward(&src, 4);
      continue;
    }
    const dns_rdatatype_t type = kel_buffer_getuint16(&src);
    kel_buffer_getuint16(&src);
    kel_buffer_getuint32(&src);
    const unsigned int rdlen = kel_buffer_getuint16(&src);
    if (rdlen > kel_buffer_remaininglength(&src)) {
      ADD_FAILURE() << "record " << i << " runs past the message";
      return out;
    }
    kel_buffer_t rdsrc = src;
    kel_buffer_setactive(&rdsrc, rdlen);
    unsigned char mem[1024];
    kel_buffer_t target;
    kel_buffer_init(&target, mem, sizeof(mem));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromwire(&rdata, dns_rdataclass_in, type, &rdsrc, &dctx, 0, &target),
              KEL_R_SUCCESS);
    kel_buffer_forward(&src, rdlen);
    char text[1024];
    kel_buffer_t tb;
    kel_buffer_init(&tb, text, sizeof(text) - 1);
    EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &tb), KEL_R_SUCCESS);
    text[kel_buffer_usedlength(&tb)] = 0;
    char tname[32];
    kel_buffer_t nb;
    kel_buffer_init(&nb, tname, sizeof(tname) - 1);
    EXPECT_EQ(dns_rdatatype_totext(type, &nb), KEL_R_SUCCESS);
    tname[kel_buffer_usedlength(&nb)] = 0;
    out.push_back(dbtest::totext(name) + " " + tname + " " + text);
  }
  return out;
}

std::vector<std::string> expected(const std::vector<Rec> &recs) {
  std::vector<std::string> out;
  // Owners print without their final dot.
  for (const Rec &r : recs)
    out.push_back(r.owner.substr(0, r.owner.size() - 1) + " " + r.type + " " + r.data);
  return out;
}

class XfrWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override {
    if (key != nullptr) dns_tsigkey_detach(&key);
    kel_mem_destroy(&mctx);
  }

  // Renders the records into a message of `size` bytes (with a question
  // for example. when asked): the wire, and each record's result in
  // *results.
  std::vector<unsigned char> render(const std::vector<Rec> &recs, unsigned int size,
                                    std::vector<kel_result_t> *results = nullptr,
                                    bool question = false) {
    std::vector<std::unique_ptr<Prepared>> prepared;
    for (const Rec &r : recs) prepared.push_back(std::make_unique<Prepared>(mctx, r));
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), KEL_R_SUCCESS);
    m->id = 1;
    m->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
    if (key != nullptr) {
      EXPECT_EQ(dns_message_settsigkey(m, key), KEL_R_SUCCESS);
    }
    dbtest::Name qname("example.");
    if (question) {
      dns_name_t *qn = nullptr;
      EXPECT_EQ(dns_message_gettempname(m, &qn), KEL_R_SUCCESS);
      dns_name_clone(qname, qn);
      dns_rdataset_t *q = nullptr;
      EXPECT_EQ(dns_message_gettemprdataset(m, &q), KEL_R_SUCCESS);
      dns_rdataset_makequestion(q, dns_rdataclass_in, dns_rdatatype_axfr);
      qn->list.head = qn->list.tail = q;
      dns_message_addname(m, qn, DNS_SECTION_QUESTION);
    }
    std::vector<unsigned char> out(size);
    kel_buffer_t b;
    kel_buffer_init(&b, out.data(), size);
    dns_compress_t c;
    EXPECT_EQ(dns_compress_init(&c, -1, mctx), KEL_R_SUCCESS);
    dns_compress_setsensitive(&c, true);
    EXPECT_EQ(dns_message_renderbegin(m, &c, &b), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_rendersection(m, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
    xfrwriter_t w;
    xfrwriter_init(&w, m);
    for (auto &p : prepared) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      EXPECT_EQ(dns_rdataset_first(&p->records.rds), KEL_R_SUCCESS);
      dns_rdataset_current(&p->records.rds, &rdata);
      const unsigned int used = kel_buffer_usedlength(&b), count = m->counts[DNS_SECTION_ANSWER];
      kel_result_t r = xfrwriter_add(&w, p->owner, 300, &rdata);
      if (results != nullptr) results->push_back(r);
      if (r != KEL_R_SUCCESS) {
        // Nothing of the record stays.
        EXPECT_EQ(kel_buffer_usedlength(&b), used);
        EXPECT_EQ(m->counts[DNS_SECTION_ANSWER], count);
      }
    }
    EXPECT_EQ(dns_message_renderend(m), KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
    out.resize(kel_buffer_usedlength(&b));
    dns_message_destroy(&m);
    return out;
  }

  kel_mem_t *mctx = nullptr;
  dns_tsigkey_t *key = nullptr;
};

// Where the owner's first rendering lies decides how a repeat is
// written (a pointer to it, the same octets again, or the same pointer).
TEST_F(XfrWriterTest, RecordsReadBackAsWritten) {
  struct Case {
    const char *what;
    bool question;
    std::vector<Rec> recs;
  } cases[] = {
      {"one owner, three records",
       false,
       {{"h1.example.", "A", "192.0.2.1"},
        {"h1.example.", "AAAA", "2001:db8::1"},
        {"h1.example.", "MX", "10 h1.example."}}},
      {"the apex after the question: its whole name is a pointer",
       true,
       {{"example.", "NS", "ns.example."},
        {"example.", "NS", "ns2.example."},
        {"ns.example.", "A", "192.0.2.53"}}},
      {"spellings that differ in case only stay apart",
       false,
       {{"Host.example.", "A", "192.0.2.1"},
        {"host.example.", "A", "192.0.2.2"},
        {"HOST.example.", "TXT", "\"x\""},
        {"Host.example.", "A", "192.0.2.3"}}},
      {"owners alternating",
       false,
       {{"a.example.", "A", "192.0.2.1"},
        {"b.example.", "A", "192.0.2.2"},
        {"a.example.", "A", "192.0.2.3"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> wire = render(c.recs, 4096, nullptr, c.question);
    EXPECT_EQ(answers(wire), expected(c.recs));
  }
}

TEST_F(XfrWriterTest, RepeatedOwnerIsAPointerWithinReach) {
  std::vector<unsigned char> one = render({{"h1.example.", "A", "192.0.2.1"}}, 4096);
  std::vector<unsigned char> two = render(
      {{"h1.example.", "A", "192.0.2.1"}, {"h1.example.", "A", "192.0.2.2"}}, 4096);
  // Pointer, fixed fields, four octets of address.
  EXPECT_EQ(two.size() - one.size(), 2u + 10u + 4u);
}

// Past 16 KiB nothing can be pointed at: a repeated owner is written as
// it was the first time, and still reads back as the same name.
TEST_F(XfrWriterTest, RepeatedOwnersPastPointerReach) {
  std::vector<Rec> recs;
  const std::string filler(200, 'x');
  for (int i = 0; i < 100; i++)
    recs.push_back({"f" + std::to_string(i) + ".example.", "TXT", "\"" + filler + "\""});
  const std::size_t fill = recs.size();
  recs.push_back({"Late.Sub.example.", "A", "192.0.2.1"});
  recs.push_back({"Late.Sub.example.", "A", "192.0.2.2"});
  recs.push_back({"Late.Sub.example.", "MX", "5 Late.Sub.example."});
  recs.push_back({"other.Sub.example.", "A", "192.0.2.3"});
  recs.push_back({"other.Sub.example.", "A", "192.0.2.4"});
  // Siblings (the late f's above too) share their parent's pointer; a
  // parent spelled otherwise is another name.
  recs.push_back({"s1.example.", "A", "192.0.2.5"});
  recs.push_back({"s2.example.", "A", "192.0.2.6"});
  recs.push_back({"s3.Example.", "A", "192.0.2.7"});
  recs.push_back({"s4.Example.", "A", "192.0.2.8"});
  recs.push_back({"s5.example.", "A", "192.0.2.9"});
  std::vector<unsigned char> wire = render(recs, 65535);
  ASSERT_GT(wire.size(), 0x4000u + 200);
  std::vector<std::string> got = answers(wire);
  EXPECT_EQ(got, expected(recs));
  EXPECT_EQ(got.size(), fill + 10);
}

// Another record of the owner written last repeats the owner's
// rendering (a pointer to it within reach, its octets again past reach),
// and so does an MX naming that owner, as the table would give them.
TEST_F(XfrWriterTest, AnotherRecordOfTheOwnerRepeatsItsRendering) {
  using Bytes = std::vector<unsigned char>;
  auto bytes = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
  // Within reach: "h1.example." whole at 12, then pointers to it.
  std::vector<Rec> near = {{"h1.example.", "A", "192.0.2.1"},
                           {"h1.example.", "MX", "10 h1.example."},
                           {"h1.example.", "TXT", "\"t\""}};
  Bytes wire = render(near, 4096);
  EXPECT_EQ(answers(wire), expected(near));
  const std::size_t second = 12 + 12 + 10 + 4;
  ASSERT_EQ(wire.size(), second + 16 + 14);
  EXPECT_EQ(Bytes(wire.begin() + second, wire.end()),
            bytes(std::string("\xc0\x0c\0\x0f\0\x01\0\0\x01\x2c\0\x04\0\x0a\xc0\x0c"
                              "\xc0\x0c\0\x10\0\x01\0\0\x01\x2c\0\x02\x01t",
                              30)));
  // Past reach: "Late.example." is its first label and a pointer to
  // "example." (at 15, under the first filler's label), every time.
  std::vector<Rec> far;
  const std::string filler(200, 'x');
  for (int i = 0; i < 100; i++)
    far.push_back({"f" + std::to_string(i) + ".example.", "TXT", "\"" + filler + "\""});
  far.push_back({"Late.example.", "A", "192.0.2.1"});
  far.push_back({"Late.example.", "MX", "5 Late.example."});
  wire = render(far, 65535);
  ASSERT_GT(wire.size(), 0x4000u + 40);
  EXPECT_EQ(answers(wire), expected(far));
  const std::string late("\x04Late\xc0\x0f", 7);
  EXPECT_EQ(Bytes(wire.end() - 26, wire.end()),
            bytes(late + std::string("\0\x0f\0\x01\0\0\x01\x2c\0\x09\0\x05", 12) + late));
  // Repeats up to the last octet: 38 octets for the first record, 16 for
  // each after it, then one that does not fit (and leaves nothing).
  std::vector<kel_result_t> results;
  wire = render(std::vector<Rec>(13, {"h1.example.", "A", "192.0.2.1"}), 12 + 26 + 16 * 10 + 15,
                &results);
  std::vector<kel_result_t> want(13, KEL_R_NOSPACE);
  std::fill_n(want.begin(), 11, KEL_R_SUCCESS);
  EXPECT_EQ(results, want);
}

TEST_F(XfrWriterTest, RecordThatDoesNotFitLeavesTheMessageAsItWas) {
  const std::string big(150, 'y');
  std::vector<Rec> recs = {{"a.example.", "A", "192.0.2.1"},
                           {"b.example.", "TXT", "\"" + big + "\""},  // does not fit
                           {"a.example.", "A", "192.0.2.2"},          // still the same owner
                           {"c.example.", "A", "192.0.2.3"}};
  std::vector<kel_result_t> results;
  std::vector<unsigned char> wire = render(recs, 120, &results);
  EXPECT_EQ(results, (std::vector<kel_result_t>{KEL_R_SUCCESS, KEL_R_NOSPACE, KEL_R_SUCCESS,
                                                KEL_R_SUCCESS}));
  EXPECT_EQ(answers(wire), expected({recs[0], recs[2], recs[3]}));
}

// The message's signature always fits after the writer filled it.
TEST_F(XfrWriterTest, SignatureSpaceStaysFree) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dbtest::Name keyname("xfr-key.");
  const char *secret = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(dns_tsigkey_create(keyname, dns_tsig_hmacsha256_name,
                               reinterpret_cast<const unsigned char *>(secret),
                               static_cast<int>(std::strlen(secret)), false, nullptr, now, now,
                               mctx, nullptr, &key),
            KEL_R_SUCCESS);
  std::vector<Rec> recs;
  for (int i = 0; i < 40; i++)
    recs.push_back({"h" + std::to_string(i) + ".example.", "A", "192.0.2.1"});
  std::vector<kel_result_t> results;
  const unsigned int size = 600;
  std::vector<unsigned char> wire = render(recs, size, &results);
  ASSERT_EQ(results.back(), KEL_R_NOSPACE);  // filled to the reserve
  EXPECT_LE(wire.size(), size);
  const unsigned int arcount = (wire[10] << 8) | wire[11];
  EXPECT_EQ(arcount, 1u);  // the TSIG
}

// Rdata of the types the writer copies itself: the octets the rdata's
// own writing gives (names in them keep their case and stay whole),
// across the lengths the copy handles apart.
TEST_F(XfrWriterTest, RdataWithoutCompressedNamesAreTheirOwnOctets) {
  const std::vector<Rec> recs = {
      {"h.example.", "A", "192.0.2.1"},
      {"h.example.", "AAAA", "2001:db8::1"},
      {"h.example.", "TXT", "\"ab\""},
      {"h.example.", "TXT", "\"" + std::string(30, 't') + "\""},
      {"h.example.", "TXT", "\"" + std::string(50, 't') + "\""},
      {"h.example.", "TXT", "\"" + std::string(200, 't') + "\""},
      {"example.", "DS", "12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE8D6B5D0DA3F0B1E2C9E3A3B2"},
      {"example.", "DNSKEY", "257 3 8 AwEAAcMnWBKLuvG/LwnPVykcmpvnntwxfshHlHRhlY0F3oz8AMcuF8gw"},
      {"h.example.", "RRSIG",
       "A 8 2 300 20270101000000 20261201000000 12345 Example. AwEAAcMnWBKLuvG/LwnP"},
      {"h.example.", "NSEC", "Next.EXAMPLE. A RRSIG NSEC"},
      {"example.", "NSEC3PARAM", "1 0 10 AABBCCDD"},
      {"example.", "NSEC3", "1 0 10 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG"},
  };
  for (const Rec &rec : recs) {
    SCOPED_TRACE(std::string(rec.type) + " " + rec.data.substr(0, 40));
    Prepared p(mctx, rec);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdataset_first(&p.records.rds), KEL_R_SUCCESS);
    dns_rdataset_current(&p.records.rds, &rdata);
    // What the rdata's own writing gives, in a context like the writer's.
    unsigned char ref[1024];
    kel_buffer_t rb;
    kel_buffer_init(&rb, ref, sizeof(ref));
    dns_compress_t c;
    ASSERT_EQ(dns_compress_init(&c, -1, mctx), KEL_R_SUCCESS);
    dns_compress_setsensitive(&c, true);
    ASSERT_EQ(dns_rdata_towire(&rdata, &c, &rb), KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
    const std::vector<unsigned char> own(ref, ref + kel_buffer_usedlength(&rb));
    // One record without a question: header, the whole owner, the fixed
    // fields, then the rdata to the end.
    std::vector<unsigned char> wire = render({rec}, 4096);
    const std::size_t at = 12 + p.owner.get()->length + 10;
    ASSERT_GE(wire.size(), at);
    EXPECT_EQ(std::vector<unsigned char>(wire.begin() + at, wire.end()), own);
  }
}

}  // namespace
