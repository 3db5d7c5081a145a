// Messages: parsing (good and malformed wire data), sections and lookups,
// replies, rendering with compression and the truncation rules, EDNS and
// the reuse of memory across resets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <set>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

// Builds wire messages by hand.
struct Wire {
  // Bytes are only appended, so b.size() is also the offset at which the next field will land,
  // which is what the hand-computed compression pointers in the tests rely on.
  std::vector<unsigned char> b;
  void u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); }
  // Network byte order, high octet first. u8 keeps just the low eight bits, so a value above
  // 0xffff loses its upper part silently.
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xff);
  }
  void u32(unsigned v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  // "www.example.com." as labels (no compression).
  void name(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t dot = text.find('.', start);
      if (dot == std::string::npos) dot = text.size();
      u8(unsigned(dot - start));
      for (std::size_t i = start; i < dot; i++) u8(static_cast<unsigned char>(text[i]));
      start = dot + 1;
    }
    u8(0);
  }
  // The two top bits mark a pointer and the lower 14 hold the offset, so off must stay below
  // 0x4000. ptr(12) writes c0 0c, the first name after the 12-byte header.
  void ptr(unsigned off) { u16(0xc000 | off); }
  // The four counts are written as given and are not tied to what is appended afterwards, which
  // lets a test announce more records than it supplies.
  void header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    u16(id);
    u16(flags);
    u16(qd);
    u16(an);
    u16(ns);
    u16(ar);
  }
  void question(const std::string &n, unsigned type, unsigned cls = 1) {
    name(n);
    u16(type);
    u16(cls);
  }
  // The ten fixed octets between a record's owner and its rdata. The caller writes the owner
  // before and the rdata after; rdlen may disagree with the real length on purpose.
  void rr_head(unsigned type, unsigned cls, unsigned ttl, unsigned rdlen) {
    u16(type);
    u16(cls);
    u32(ttl);
    u16(rdlen);
  }
  // One complete class IN address record for 192.0.2.last, with a correct RDLENGTH.
  void a(const std::string &n, unsigned ttl, unsigned char last) {
    name(n);
    rr_head(1, 1, ttl, 4);
    u8(192);
    u8(0);
    u8(2);
    u8(last);
  }
  // An OPT reuses ordinary fields: the class carries the UDP size, and the TTL carries the
  // extended rcode (top 8 bits), version (next 8) and flags (low 16). With the root owner and no
  // options it takes 11 octets.
  void opt(unsigned udp, unsigned ttl) {
    u8(0);
    rr_head(41, udp, ttl, 0);
  }
};

// Shared setup for the parsing tests. One message object lives through a whole test and is reset
// between parses, so a test that parses repeatedly also checks that nothing leaks from one message
// into the next.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  }
  // A test that never parsed leaves msg null. The message was created from mctx, so it has to go
  // before the context does.
  void TearDown() override {
    if (msg != nullptr) dns_message_destroy(&msg);
    kel_mem_destroy(&mctx);
  }
  // The first call creates the message and later calls reset it. After it returns, successfully or
  // not, the tests inspect msg for contents and buf for the read position.
  kel_result_t parse(const std::vector<unsigned char> &bytes, unsigned int options = 0) {
    if (msg == nullptr)
      EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), KEL_R_SUCCESS);
    else
      dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    // Callers often pass a temporary. The copy in data outlives this call, so names and rdata can
    // still be inspected afterwards; it is replaced only after the reset above has dropped the
    // previous message.
    data = bytes;
    kel_buffer_init(&buf, data.data(), unsigned(data.size()));
    // The whole array is marked as used, since a freshly initialised buffer counts as empty and
    // the parser would find nothing to read.
    kel_buffer_add(&buf, unsigned(data.size()));
    return dns_message_parse(msg, &buf, options);
  }
  // The returned name lives inside *fn, so the caller's fixed name must stay in scope for as long
  // as the result is used.
  dns_name_t *fromtext(dns_fixedname_t *fn, const char *text) {
    dns_name_t *n = dns_fixedname_initname(fn);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    return n;
  }
  // Counts records rather than rdatasets. A question rdataset has a name, type and class but no
  // rdata to count, so it is taken as one.
  unsigned int records(dns_section_t s) {
    unsigned int n = 0;
    for (dns_name_t *name = msg->sections[s].head; name != nullptr; name = name->link.next)
      for (dns_rdataset_t *r = name->list.head; r != nullptr; r = r->link.next)
        n += (r->attributes & DNS_RDATASETATTR_QUESTION) ? 1 : dns_rdataset_count(r);
    return n;
  }
  // Compared with records(), this shows merging: two A records of one owner give one rdataset if
  // merged and two if kept apart.
  unsigned int rdatasets(dns_section_t s) {
    unsigned int n = 0;
    for (dns_name_t *name = msg->sections[s].head; name != nullptr; name = name->link.next)
      for (dns_rdataset_t *r = name->list.head; r != nullptr; r = r->link.next) n++;
    return n;
  }

  kel_mem_t *mctx = nullptr;
  dns_message_t *msg = nullptr;
  // Backing store for buf; it must not be changed while msg is still being examined.
  std::vector<unsigned char> data;
  kel_buffer_t buf;
};

// --- parsing ---------------------------------------------------------------------------

struct BadCase {
  const char *what;
  // A plain function pointer, so the table below can name a builder and the bytes are made only
  // when the case runs.
  std::vector<unsigned char> (*make)();
  kel_result_t result;
};

// Stops after three of the six 16-bit header fields, 6 bytes in.
std::vector<unsigned char> short_header() {
  Wire w;
  w.u16(1);
  w.u16(0);
  w.u16(1);
  return w.b;
}
// The answer count says three records but one follows, so the parser meets the end of the data
// when it looks for the second.
std::vector<unsigned char> counts_beyond_data() {
  Wire w;
  w.header(1, 0x8000, 1, 3, 0, 0);
  w.question("example.com", 1);
  w.a("example.com", 60, 1);
  return w.b;
}
// With nothing before it but the header, the question name starts at offset 12, so following c0 0c
// would return to the same two octets for ever.
std::vector<unsigned char> pointer_loop() {
  Wire w;
  w.header(1, 0, 1, 0, 0, 0);
  w.ptr(12);  // points at itself
  w.u16(1);
  w.u16(1);
  return w.b;
}
// The pointer sits at 12, type at 14, class at 16 and "x" at 18, so offset 20 is the root octet
// ending "x". The target is a valid name; pointing ahead instead of back is the single thing
// wrong.
std::vector<unsigned char> forward_pointer() {
  Wire w;
  w.header(1, 0, 1, 0, 0, 0);
  w.ptr(20);
  w.u16(1);
  w.u16(1);
  w.name("x");
  return w.b;
}
// Written by hand because opt() supplies the root owner, which is exactly what this case must not
// have.
std::vector<unsigned char> opt_not_root() {
  Wire w;
  w.header(1, 0, 1, 0, 0, 1);
  w.question("example.com", 1);
  w.name("example.com");
  w.rr_head(41, 4096, 0, 0);
  return w.b;
}
// Either record would be accepted alone; the second one is the error.
std::vector<unsigned char> two_opts() {
  Wire w;
  w.header(1, 0, 1, 0, 0, 2);
  w.question("example.com", 1);
  w.opt(4096, 0);
  w.opt(4096, 0);
  return w.b;
}
// A well-formed OPT counted in the answer section instead of the additional section, where it
// belongs.
std::vector<unsigned char> opt_in_answer() {
  Wire w;
  w.header(1, 0x8000, 1, 1, 0, 0);
  w.question("example.com", 1);
  w.opt(4096, 0);
  return w.b;
}
// A well-formed TSIG record followed by an address record. The position has to be the only defect,
// otherwise the same FORMERR could come from a faulty rdata.
std::vector<unsigned char> tsig_not_last() {
  Wire w;
  w.header(1, 0, 1, 0, 0, 2);
  w.question("example.com", 1);
  w.name("key");
  // algorithm hmac-sha256., time, fudge, mac size 0, id, error, other 0
  Wire rd;
  rd.name("hmac-sha256");
  rd.u16(0);
  rd.u32(1);
  rd.u16(300);
  rd.u16(0);
  rd.u16(1);
  rd.u16(0);
  rd.u16(0);
  // Building the rdata apart gives its true length: 13 for the algorithm name, 6 for the time and
  // five 2-octet fields, 29 in all. TSIG uses class ANY (255) and TTL 0.
  w.rr_head(250, 255, 0, unsigned(rd.b.size()));
  w.b.insert(w.b.end(), rd.b.begin(), rd.b.end());
  w.a("example.com", 60, 1);
  return w.b;
}
// The question is class 1 and the answer class 3. The rdata is a full four bytes, so its length
// cannot be what fails.
std::vector<unsigned char> class_mismatch() {
  Wire w;
  w.header(1, 0x8000, 1, 1, 0, 0);
  w.question("example.com", 1, 1);
  w.name("example.com");
  w.rr_head(1, 3, 60, 4);
  w.u32(0x7f000001);
  return w.b;
}
// The second name differs in letter case alone. DNS names compare without regard to case, so it
// counts as the same question.
std::vector<unsigned char> duplicate_question() {
  Wire w;
  w.header(1, 0, 2, 0, 0, 0);
  w.question("example.com", 1);
  w.question("EXAMPLE.com", 1);
  return w.b;
}
// RDLENGTH agrees with the three bytes present, so nothing is cut off; the failure is that an A
// record needs four. Compare the next builder, where the data itself runs out and the result
// differs.
std::vector<unsigned char> bad_rdlength() {
  Wire w;
  w.header(1, 0x8000, 1, 1, 0, 0);
  w.question("example.com", 1);
  w.name("example.com");
  w.rr_head(1, 1, 60, 3);
  w.u8(1);
  w.u8(2);
  w.u8(3);
  return w.b;
}
// RDLENGTH claims 40 bytes and 4 follow.
std::vector<unsigned char> rdlength_past_end() {
  Wire w;
  w.header(1, 0x8000, 1, 1, 0, 0);
  w.question("example.com", 1);
  w.name("example.com");
  w.rr_head(1, 1, 60, 40);
  w.u32(1);
  return w.b;
}

// The cases run through one message object, so from the second on each starts by resetting a
// message whose parse failed part way.
TEST_F(MessageTest, MalformedMessagesGiveFormerrClassResults) {
  const BadCase cases[] = {
      {"header below 12 bytes", short_header, KEL_R_UNEXPECTEDEND},
      {"counts larger than the data", counts_beyond_data, KEL_R_UNEXPECTEDEND},
      {"compression pointer to itself", pointer_loop, DNS_R_BADPOINTER},
      {"forward compression pointer", forward_pointer, DNS_R_BADPOINTER},
      {"OPT not owned by the root", opt_not_root, DNS_R_FORMERR},
      {"two OPT records", two_opts, DNS_R_FORMERR},
      {"OPT in the answer", opt_in_answer, DNS_R_FORMERR},
      {"TSIG not the last record", tsig_not_last, DNS_R_FORMERR},
      {"record class differs from the question", class_mismatch, DNS_R_FORMERR},
      {"the same question twice", duplicate_question, DNS_R_FORMERR},
      {"A record of 3 bytes", bad_rdlength, DNS_R_FORMERR},
      {"RDLENGTH past the end", rdlength_past_end, KEL_R_UNEXPECTEDEND},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.what);
    kel_result_t result = parse(c.make());
    EXPECT_EQ(result, c.result) << dns_result_totext(result);
    // Both families of result, the DNS ones and the buffer's "unexpected end", have to map to the
    // rcode FORMERR, since that is what a client would be sent.
    EXPECT_EQ(dns_result_torcode(result), dns_rcode_formerr);
  }
}

TEST_F(MessageTest, ParsesHeaderSectionsAndClass) {
  Wire w;
  // Adds up to 0x85a3: QR, AA, RD, RA and AD, with rcode 3 in the lowest four bits. The parser
  // splits the word, so rcode and opcode are checked apart from flags.
  w.header(0xbeef, 0x8000 | 0x0400 | 0x0100 | 0x0080 | 0x0020 | 3, 1, 2, 0, 1);
  w.question("www.example.com", 1);
  w.ptr(12);
  w.rr_head(1, 1, 300, 4);
  w.u32(0xc0000201);
  w.ptr(12);
  w.rr_head(1, 1, 200, 4);
  w.u32(0xc0000202);
  // 0x8000 in the low half of the OPT's TTL is the DO flag.
  w.opt(1232, 0x8000);
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  EXPECT_EQ(msg->id, 0xbeef);
  EXPECT_EQ(msg->flags, 0x8000u | 0x0400 | 0x0100 | 0x0080 | 0x0020);
  EXPECT_EQ(msg->rcode, 3);
  EXPECT_EQ(msg->opcode, 0);
  // The class comes from the question, not from the OPT, whose class field holds a UDP size.
  EXPECT_EQ(msg->rdclass, 1);
  EXPECT_EQ(msg->counts[DNS_SECTION_ANSWER], 2u);
  // The two A records are one rrset with the smaller TTL.
  EXPECT_EQ(rdatasets(DNS_SECTION_ANSWER), 1u);
  // counts and records() are in records, while rdatasets() shows that the two share one set.
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 2u);
  EXPECT_EQ(msg->sections[DNS_SECTION_ANSWER].head->list.head->ttl, 200u);
  ASSERT_NE(dns_message_getopt(msg), nullptr);
  EXPECT_EQ(dns_message_getopt(msg)->rdclass, 1232);
  EXPECT_EQ(records(DNS_SECTION_ADDITIONAL), 0u);  // the OPT is kept aside
  kel_region_t *raw = dns_message_getrawmessage(msg);
  ASSERT_NE(raw, nullptr);
  // The raw message spans everything that was given to the parser, header included.
  EXPECT_EQ(raw->length, w.b.size());
}

// Two questions are accepted here because name and type differ, unlike the duplicate case above.
// The a.example records are separated by b.example on the wire, so merging has to search the
// section and not just look at the previous record.
TEST_F(MessageTest, SeveralQuestionsAndMergedOrPreservedRrsets) {
  Wire w;
  w.header(1, 0x8000, 2, 3, 0, 0);
  w.question("a.example", 1);
  w.question("b.example", 28);
  w.a("a.example", 60, 1);
  w.a("b.example", 60, 2);
  w.a("a.example", 60, 3);
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  EXPECT_EQ(records(DNS_SECTION_QUESTION), 2u);
  EXPECT_EQ(rdatasets(DNS_SECTION_ANSWER), 2u);  // a.example's two records merged
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 3u);

  // The same bytes parsed again into the same message, so the merged sets of the first parse must
  // be gone.
  ASSERT_EQ(parse(w.b, DNS_MESSAGEPARSE_PRESERVEORDER), KEL_R_SUCCESS);
  EXPECT_EQ(rdatasets(DNS_SECTION_ANSWER), 3u);  // wire order kept
}

// Strict parsing rejects the input first, then the option recovers from it with DNS_R_RECOVERABLE.
// Callers must treat that result as usable but incomplete, not as success.
TEST_F(MessageTest, BestEffortAndIgnoreTruncationRecover) {
  Wire w;
  w.header(1, 0x8000, 1, 2, 0, 0);
  w.question("example.com", 1);
  w.name("example.com");
  w.rr_head(1, 1, 60, 3);  // bad A
  w.u8(1);
  w.u8(2);
  w.u8(3);
  w.a("example.com", 60, 9);
  EXPECT_EQ(parse(w.b), DNS_R_FORMERR);
  ASSERT_EQ(parse(w.b, DNS_MESSAGEPARSE_BESTEFFORT), DNS_R_RECOVERABLE);
  // The bad record is dropped whole and parsing resumes after its rdata, so the good record behind
  // it is kept.
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 1u);

  Wire t;
  // Flags 0x8200 are QR and TC. The header announces three answers, of which two will be complete.
  t.header(1, 0x8200, 1, 3, 0, 0);
  t.question("example.com", 1);
  t.a("example.com", 60, 1);
  t.a("example.com", 60, 2);
  // Five zero octets read as a root owner, type 0 and class 0, and then end where the TTL should
  // begin.
  t.b.resize(t.b.size() + 5, 0);  // half a record
  EXPECT_EQ(parse(t.b), KEL_R_UNEXPECTEDEND);
  ASSERT_EQ(parse(t.b, DNS_MESSAGEPARSE_IGNORETRUNCATION), DNS_R_RECOVERABLE);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 2u);

  // Without a question the first kept record gives the class, not a
  // dropped one before it.
  Wire d;
  // A question count of 0 leaves the records as the only source of the message class.
  d.header(1, 0x8000, 0, 2, 0, 0);
  d.name("example.com");
  d.rr_head(1, 4, 60, 3);  // bad A, class HS
  d.u8(1);
  d.u8(2);
  d.u8(3);
  d.a("example.com", 60, 9);
  ASSERT_EQ(parse(d.b, DNS_MESSAGEPARSE_BESTEFFORT), DNS_R_RECOVERABLE);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 1u);
  EXPECT_EQ(msg->rdclass, 1u);
}

// The OPT holds the upper 8 bits of a 12-bit rcode and the header the lower 4: (1 << 4) | 0 = 16,
// which is BADVERS. The message has no question, so the OPT alone must be enough.
TEST_F(MessageTest, ExtendedRcodeFromTheOpt) {
  Wire w;
  w.header(1, 0x8000, 0, 0, 0, 1);
  w.opt(512, 1u << 24);  // extended rcode 1, header 0 = BADVERS
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  EXPECT_EQ(msg->rcode, dns_rcode_badvers);
}

// A query's OPT owned by the root octet and the same OPT owned by a
// pointer to the question's root octet come out alike: the same result,
// EDNS fields, options, extended rcode and read position, whatever the
// options, the damage or what follows.
TEST_F(MessageTest, AnOptParsesAlikeWhateverItsOwnerIsWrittenAs) {
  // udp and ttl go straight into the class and TTL fields. rdlen is separate from rdata so that a
  // record can claim more than it holds, as in the cases with two bytes and a claimed eight. In
  // the option cases, 0, 10, 0, 8 is option code 10 with length 8; changing the 8 to 9 while
  // supplying two bytes makes it overrun.
  struct Case {
    const char *what;
    unsigned opcode;
    unsigned udp, ttl;
    std::vector<unsigned char> rdata;
    unsigned rdlen;  // as the record says
    std::vector<unsigned char> tail;
    // Best effort does not rescue a malformed OPT, whereas ignoring truncation does turn missing
    // rdata into a recoverable result.
    unsigned int options;
    kel_result_t want;
  } cases[] = {
      {"plain", 0, 1232, 0, {}, 0, {}, 0, KEL_R_SUCCESS},
      {"DO and version 0", 0, 4096, 0x8000, {}, 0, {}, 0, KEL_R_SUCCESS},
      {"extended rcode", 0, 512, 1u << 24, {}, 0, {}, 0, KEL_R_SUCCESS},
      {"a cookie option", 0, 1232, 0, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 12, {}, 0,
       KEL_R_SUCCESS},
      {"an option running past its rdata", 0, 1232, 0, {0, 10, 0, 9, 1, 2}, 6, {}, 0,
       DNS_R_FORMERR},
      {"rdata past the end", 0, 1232, 0, {0, 10}, 8, {}, 0, KEL_R_UNEXPECTEDEND},
      {"rdata past the end, truncation ignored", 0, 1232, 0, {0, 10}, 8, {},
       DNS_MESSAGEPARSE_IGNORETRUNCATION, DNS_R_RECOVERABLE},
      {"bytes after the record", 0, 1232, 0, {}, 0, {0xde, 0xad}, 0, KEL_R_SUCCESS},
      {"best effort", 0, 1232, 0, {0, 10, 0, 9, 1, 2}, 6, {}, DNS_MESSAGEPARSE_BESTEFFORT,
       DNS_R_FORMERR},
      {"a notify", 4, 1232, 0, {}, 0, {}, 0, KEL_R_SUCCESS},
      {"an update of class NONE", 5, 254, 0, {}, 0, {}, 0, DNS_R_FORMERR},
  };
  // The defaults stay in place when no OPT was kept, so two failed parses still compare equal
  // field by field.
  struct Parsed {
    kel_result_t result;
    unsigned rdclass = 0, ttl = 0, rcode = 0, current = 0;
    std::vector<unsigned char> rdata;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Parsed got[2];
    // Two passes, 0 with the owner as a root octet and 1 with a pointer. All other octets are
    // identical.
    for (int pointed = 0; pointed < 2; pointed++) {
      Wire w;
      // The opcode occupies bits 11 to 14 of the flags word, so notify (4) becomes 0x2000 and
      // update (5) 0x2800.
      w.header(7, c.opcode << 11, 1, 0, 0, 1);
      w.question("www.example", 1);
      if (pointed)
        w.ptr(12 + 13 - 1);  // the question name's root octet
      else
        w.u8(0);
      w.rr_head(41, c.udp, c.ttl, c.rdlen);
      w.b.insert(w.b.end(), c.rdata.begin(), c.rdata.end());
      w.b.insert(w.b.end(), c.tail.begin(), c.tail.end());
      Parsed &g = got[pointed];
      g.result = parse(w.b, c.options);
      // Taken for failed parses as well: how far the parser read is part of what must agree.
      g.current = buf.current;
      g.rcode = msg->rcode;
      // A failed parse may leave no OPT. The stored rcode, by contrast, is read in every case.
      if (msg->opt != nullptr) {
        g.rdclass = msg->opt->rdclass;
        g.ttl = msg->opt->ttl;
        // Even an OPT without options must hold exactly one record, with empty rdata; the NOMORE
        // check below covers "exactly".
        ASSERT_EQ(dns_rdataset_first(msg->opt), KEL_R_SUCCESS);
        dns_rdata_t r = DNS_RDATA_INIT;
        dns_rdataset_current(msg->opt, &r);
        // Copied because the next pass resets the message and replaces the bytes it was parsed
        // from.
        g.rdata.assign(r.data, r.data + r.length);
        EXPECT_EQ(r.rdclass, c.udp);
        EXPECT_EQ(dns_rdataset_next(msg->opt), KEL_R_NOMORE);
      }
    }
    EXPECT_EQ(got[0].result, got[1].result) << dns_result_totext(got[0].result);
    EXPECT_EQ(got[0].result, c.want);
    EXPECT_EQ(got[0].rdclass, got[1].rdclass);
    EXPECT_EQ(got[0].ttl, got[1].ttl);
    EXPECT_EQ(got[0].rcode, got[1].rcode);
    EXPECT_EQ(got[0].rdata, got[1].rdata);
    EXPECT_EQ(got[0].current + 1, got[1].current);  // the pointer is one octet longer
  }
}

TEST_F(MessageTest, UpdateSectionsAndEmptyRdata) {
  Wire w;
  // Opcode 5 is update, where the four sections mean zone, prerequisite, update and additional.
  // The counts here are therefore one zone, one prerequisite and two updates.
  w.header(7, 5 << 11, 1, 1, 2, 0);
  w.question("example.com", 6);
  w.name("gone.example.com");  // prerequisite: name in use (ANY, ANY)
  w.rr_head(255, 255, 0, 0);
  w.name("old.example.com");  // delete an rrset
  // An A record with no rdata is accepted because class ANY (255) in an update means deletion. In
  // an ordinary answer a wrong A length is a format error.
  w.rr_head(1, 255, 0, 0);
  w.name("one.example.com");  // delete one record
  // Class NONE (254) deletes one particular record, so the address must be present.
  w.rr_head(1, 254, 0, 4);
  w.u32(0x7f000001);
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  EXPECT_EQ(msg->opcode, dns_opcode_update);
  EXPECT_EQ(msg->rdclass, 1);  // from the zone section
  EXPECT_EQ(records(DNS_SECTION_PREREQUISITE), 1u);
  EXPECT_EQ(records(DNS_SECTION_UPDATE), 2u);
  // The head of the update section is the rrset deletion. It still yields one record to iterate
  // over, with zero length and marked by DNS_RDATA_UPDATE so that code can tell it from real data.
  dns_rdataset_t *rds = msg->sections[DNS_SECTION_UPDATE].head->list.head;
  ASSERT_EQ(dns_rdataset_first(rds), KEL_R_SUCCESS);
  dns_rdata_t r = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &r);
  EXPECT_EQ(r.length, 0u);
  EXPECT_NE(r.flags & DNS_RDATA_UPDATE, 0u);
}

// Every prerequisite and update record is an instruction of its own: two
// additions at one owner (with different TTLs), a deletion between them
// and a record of another owner all keep their own entry, TTL and class,
// in wire order, where a query's answer would merge them.
TEST_F(MessageTest, UpdateRecordsAreNeverMerged) {
  struct Rec {
    const char *owner;
    unsigned cls, ttl;
    unsigned char last;  // of the A address; 0 = no rdata
  };
  // These two agree in owner, type, class and TTL, which makes them the plainest candidates for
  // merging.
  const Rec prereq[] = {{"www.example.com", 1, 0, 1}, {"www.example.com", 1, 0, 2}};
  // Order matters to the outcome: the last entry deletes the address that the first one adds, and
  // an rrset deletion stands between two additions.
  const Rec update[] = {{"www.example.com", 1, 300, 3},
                        {"www.example.com", 255, 0, 0},
                        {"mail.example.com", 1, 60, 4},
                        {"www.example.com", 1, 600, 5},
                        {"www.example.com", 254, 0, 3}};
  // In an update, preserving order is not optional, so both settings must give the same entries.
  for (bool preserve : {false, true}) {
    Wire w;
    w.header(7, 5 << 11, 1, 2, 5, 0);
    w.question("example.com", 6);
    auto put = [&](const Rec &r) {
      w.name(r.owner);
      w.rr_head(1, r.cls, r.ttl, r.last == 0 ? 0 : 4);
      if (r.last != 0) w.u32(0xc0000200u | r.last);
    };
    for (const Rec &r : prereq) put(r);
    for (const Rec &r : update) put(r);
    ASSERT_EQ(parse(w.b, preserve ? unsigned(DNS_MESSAGEPARSE_PRESERVEORDER) : 0u), KEL_R_SUCCESS);
    // Walks the section and the expected table in step. A fatal assertion leaves this lambda only,
    // not the test, but it does stop the loop before a null name is followed.
    auto check = [&](dns_section_t section, const Rec *want, std::size_t n) {
      dns_name_t *name = msg->sections[section].head;
      for (std::size_t i = 0; i < n; i++, name = name->link.next) {
        SCOPED_TRACE(i);
        ASSERT_NE(name, nullptr);
        dns_fixedname_t f;
        // The table's owners lack the final dot, which is added to make the text an absolute name.
        EXPECT_TRUE(dns_name_equal(name, fromtext(&f, (std::string(want[i].owner) + ".").c_str())));
        dns_rdataset_t *rds = name->list.head;
        ASSERT_NE(rds, nullptr);
        EXPECT_EQ(rds->link.next, nullptr);
        EXPECT_EQ(dns_rdataset_count(rds), 1u);
        EXPECT_EQ(rds->ttl, want[i].ttl);
        EXPECT_EQ(rds->rdclass, want[i].cls);
        ASSERT_EQ(dns_rdataset_first(rds), KEL_R_SUCCESS);
        dns_rdata_t r = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &r);
        if (want[i].last == 0)
          EXPECT_EQ(r.length, 0u);
        else
          EXPECT_EQ(r.data[3], want[i].last);
      }
      // After n entries the list must end, which catches extra ones.
      EXPECT_EQ(name, nullptr);
    };
    check(DNS_SECTION_PREREQUISITE, prereq, std::size(prereq));
    check(DNS_SECTION_UPDATE, update, std::size(update));
  }
}

// Success sets both outputs, NXRRSET sets the name alone and NXDOMAIN sets neither, so a caller
// can tell a missing type from a missing owner.
TEST_F(MessageTest, FindnameHasExactlyThreeResults) {
  Wire w;
  w.header(1, 0x8000, 1, 1, 0, 0);
  w.question("www.example.com", 1);
  w.a("www.example.com", 60, 1);
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  dns_fixedname_t f1, f2;
  // Upper case on purpose; the lookup must match the lower-case owner.
  dns_name_t *www = fromtext(&f1, "WWW.example.com.");
  dns_name_t *other = fromtext(&f2, "mail.example.com.");
  dns_name_t *found = nullptr;
  dns_rdataset_t *rds = nullptr;
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ANSWER, www, dns_rdatatype_a, 0, &found, &rds),
            KEL_R_SUCCESS);
  EXPECT_NE(found, nullptr);
  EXPECT_NE(rds, nullptr);
  // Cleared between calls so that a pointer from the previous lookup cannot satisfy the next
  // check.
  found = nullptr;
  rds = nullptr;
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ANSWER, www, dns_rdatatype_aaaa, 0, &found,
                                 &rds),
            DNS_R_NXRRSET);
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(rds, nullptr);
  found = nullptr;
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ANSWER, other, dns_rdatatype_a, 0, &found,
                                 nullptr),
            DNS_R_NXDOMAIN);
  EXPECT_EQ(found, nullptr);
  // Both outputs may be null when only the result matters. The name exists in the answer, so this
  // also shows that a lookup stays within the section it is given.
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_AUTHORITY, www, dns_rdatatype_a, 0, nullptr,
                                 nullptr),
            DNS_R_NXDOMAIN);
}

TEST_F(MessageTest, ReplyKeepsIdOpcodeRdCdAndQuestion) {
  Wire w;
  // A notify with RD, CD, AD and AA set. The reply keeps RD and CD, drops AD and AA, and adds QR.
  w.header(0x1234, (4 << 11) | 0x0100 | 0x0010 | 0x0020 | 0x0400, 1, 1, 0, 1);
  w.question("example.com", 6);
  w.a("example.com", 60, 1);
  w.opt(4096, 0);
  ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_reply(msg, true), KEL_R_SUCCESS);
  EXPECT_EQ(msg->intent, DNS_MESSAGE_INTENTRENDER);
  EXPECT_EQ(msg->id, 0x1234);
  EXPECT_EQ(msg->opcode, dns_opcode_notify);
  EXPECT_EQ(msg->flags, unsigned(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD));
  EXPECT_EQ(records(DNS_SECTION_QUESTION), 1u);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 0u);
  // The request's OPT describes the requester, so the reply starts without one.
  EXPECT_EQ(dns_message_getopt(msg), nullptr);

  // A question that did not parse cannot be kept; without it the reply works.
  ASSERT_EQ(parse(duplicate_question()), DNS_R_FORMERR);
  // The refusal leaves the message usable: the next call, on the same message, turns it into a
  // reply without a question.
  EXPECT_EQ(dns_message_reply(msg, true), DNS_R_FORMERR);
  EXPECT_EQ(dns_message_reply(msg, false), KEL_R_SUCCESS);
  EXPECT_EQ(records(DNS_SECTION_QUESTION), 0u);
}

// --- rendering -------------------------------------------------------------------------

class RenderTest : public MessageTest {
 protected:
  // Rendering tests work with two messages: rmsg is filled and rendered, and the inherited msg
  // parses the bytes back. The base setup goes first because it creates mctx.
  void SetUp() override {
    MessageTest::SetUp();
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &rmsg), KEL_R_SUCCESS);
  }
  // rmsg goes before the base teardown, which destroys the memory context both messages use.
  void TearDown() override {
    dns_message_destroy(&rmsg);
    MessageTest::TearDown();
  }
  // Makes a name whose bytes stay valid until the message is reset or destroyed. The buffer holds
  // 255 octets, the longest a wire name can be. It is detached from the name once the text is
  // converted, and then handed to the message, which from then on owns it.
  dns_name_t *name(const char *text) {
    dns_name_t *n = nullptr;
    EXPECT_EQ(dns_message_gettempname(rmsg, &n), KEL_R_SUCCESS);
    kel_buffer_t *b = nullptr;
    EXPECT_EQ(kel_buffer_allocate(mctx, &b, 255), KEL_R_SUCCESS);
    dns_name_setbuffer(n, b);
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), KEL_R_SUCCESS);
    dns_name_setbuffer(n, nullptr);
    dns_message_takebuffer(rmsg, &b);
    return n;
  }
  // A name with an rrset of `count` records of `type` (A: 192.0.2.i; AAAA;
  // NS/others: i.ns.example.).
  dns_name_t *add(dns_section_t s, const char *owner, dns_rdatatype_t type, unsigned count,
                  unsigned ttl = 300, dns_rdatatype_t covers = 0) {
    // An owner already listed in the section is reused, so further types hang under the same name
    // instead of creating a second entry. Only a new name is linked into the section, at the end.
    dns_name_t *n = nullptr;
    for (dns_name_t *x = rmsg->sections[s].head; x != nullptr; x = x->link.next) {
      dns_fixedname_t f;
      if (dns_name_equal(x, fromtext(&f, owner))) n = x;
    }
    bool fresh = n == nullptr;
    if (fresh) n = name(owner);
    dns_rdatalist_t *l = nullptr;
    EXPECT_EQ(dns_message_gettemprdatalist(rmsg, &l), KEL_R_SUCCESS);
    l->type = type;
    l->rdclass = 1;
    l->ttl = ttl;
    l->covers = covers;
    for (unsigned i = 0; i < count; i++) {
      dns_rdata_t *r = nullptr;
      EXPECT_EQ(dns_message_gettemprdata(rmsg, &r), KEL_R_SUCCESS);
      kel_buffer_t *b = nullptr;
      // 300 bytes cover the largest rdata built here: a name of at most 255 octets, or a signature
      // of 18 + 1 + 20 = 39.
      EXPECT_EQ(kel_buffer_allocate(mctx, &b, 300), KEL_R_SUCCESS);
      if (type == dns_rdatatype_a) {
        unsigned char a[4] = {192, 0, 2, static_cast<unsigned char>(i + 1)};
        kel_buffer_putmem(b, a, 4);
      } else if (type == dns_rdatatype_aaaa) {
        // The remaining octets are zero-initialised, giving 2001:db8::1, ::2 and so on.
        unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8};
        a[15] = static_cast<unsigned char>(i + 1);
        kel_buffer_putmem(b, a, 16);
      } else if (type == dns_rdatatype_rrsig) {
        // covered type, algorithm, labels, TTL, times, tag, signer ".", signature
        unsigned char s0[18] = {0, static_cast<unsigned char>(covers), 8, 2, 0, 0, 1, 44,
                                0, 0, 0, 2, 0, 0, 0, 1, 0, 1};
        // The TTL bytes 0, 0, 1, 44 are 256 + 44 = 300, the helper's default. The covered type's
        // high octet is fixed at zero, so covers must be below 256.
        kel_buffer_putmem(b, s0, 18);
        kel_buffer_putuint8(b, 0);
        unsigned char sig[20] = {1, 2, 3};
        kel_buffer_putmem(b, sig, 20);
      } else {
        std::string t = std::to_string(i) + ".ns.example.";
        // The name object is temporary; only the wire bytes it writes into b are used afterwards.
        dns_name_t nn;
        dns_name_init(&nn, nullptr);
        dns_name_setbuffer(&nn, b);
        EXPECT_EQ(dns_name_fromstring(&nn, t.c_str(), 0, nullptr), KEL_R_SUCCESS);
      }
      kel_region_t reg;
      // The rdata will refer to this region instead of holding its own copy, so b must outlive it.
      // That is why b goes to the message below and is not freed here.
      kel_buffer_usedregion(b, &reg);
      dns_rdata_fromregion(r, 1, type, &reg);
      dns_message_takebuffer(rmsg, &b);
      dns_rdatalist_append(l, r);
    }
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(rmsg, &rds), KEL_R_SUCCESS);
    dns_rdatalist_tordataset(l, rds);
    // Appends by hand to the name's list, keeping prev, next, head and tail consistent. The order
    // in which a test calls add() is thus the order of the rdatasets.
    rds->link.prev = n->list.tail;
    if (n->list.tail != nullptr)
      n->list.tail->link.next = rds;
    else
      n->list.head = rds;
    n->list.tail = rds;
    if (fresh) dns_message_addname(rmsg, n, s);
    // Lets a test change attributes, such as DNS_RDATASETATTR_REQUIRED, on the rdataset it just
    // added. The next add() replaces it.
    last = rds;
    return n;
  }
  // The name is always new here, so the rdataset can be both head and tail of its list.
  void question(const char *owner, dns_rdatatype_t type) {
    dns_name_t *n = name(owner);
    dns_rdataset_t *rds = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(rmsg, &rds), KEL_R_SUCCESS);
    dns_rdataset_makequestion(rds, 1, type);
    n->list.head = n->list.tail = rds;
    dns_message_addname(rmsg, n, DNS_SECTION_QUESTION);
  }
  // obuf points into out, which must not be resized until rendering ends. The compression table
  // starts empty for each rendering, since its offsets are valid for one output only.
  void begin(unsigned size) {
    out.assign(size, 0);
    kel_buffer_init(&obuf, out.data(), size);
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_renderbegin(rmsg, &cctx, &obuf), KEL_R_SUCCESS);
  }
  // Renders the sections the way the server does; returns the wire bytes.
  std::vector<unsigned char> render_all(unsigned size, unsigned options = 0,
                                        unsigned addopts = 0) {
    begin(size);
    kel_result_t result = dns_message_rendersection(rmsg, DNS_SECTION_QUESTION, 0);
    if (result == KEL_R_SUCCESS) {
      for (dns_section_t s : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
        // Answer and authority may be cut in the middle of an rrset, because TC then tells the
        // client that the reply is incomplete.
        result = dns_message_rendersection(rmsg, s, DNS_MESSAGERENDER_PARTIAL | options);
        if (result == KEL_R_NOSPACE) {
          // Set before renderend, so the finished header carries it. Leaving the loop also skips
          // the later sections, which should not appear once an earlier one was cut.
          rmsg->flags |= DNS_MESSAGEFLAG_TC;
          break;
        }
        EXPECT_EQ(result, KEL_R_SUCCESS);
      }
      if (result == KEL_R_SUCCESS) {
        // Additional data is rendered without the partial option, and running out of room is
        // acceptable. TC is not touched here, so if it appears it was set by the renderer itself.
        // addopts reaches this section only.
        result = dns_message_rendersection(rmsg, DNS_SECTION_ADDITIONAL, options | addopts);
        EXPECT_TRUE(result == KEL_R_SUCCESS || result == KEL_R_NOSPACE);
      }
    } else {
      // If even the question does not fit, the reply is a truncated one without the other
      // sections.
      rmsg->flags |= DNS_MESSAGEFLAG_TC;
    }
    EXPECT_EQ(dns_message_renderend(rmsg), KEL_R_SUCCESS);
    dns_compress_invalidate(&cctx);
    kel_region_t r;
    kel_buffer_usedregion(&obuf, &r);
    // A copy, so that a test can render again into out and compare the two results.
    return std::vector<unsigned char>(r.base, r.base + r.length);
  }

  dns_message_t *rmsg = nullptr;
  dns_rdataset_t *last = nullptr;
  std::vector<unsigned char> out;
  // This buffer and the table below are passed to the message once, in begin(), and the later
  // render calls use them implicitly, so they have to be members and not locals of begin().
  kel_buffer_t obuf;
  dns_compress_t cctx;
};

TEST_F(RenderTest, RoundTripWithCompression) {
  rmsg->id = 42;
  rmsg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
  question("www.example.com.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "www.example.com.", dns_rdatatype_a, 2);
  add(DNS_SECTION_AUTHORITY, "example.com.", dns_rdatatype_ns, 2);
  add(DNS_SECTION_ADDITIONAL, "0.ns.example.", dns_rdatatype_a, 1);
  // Written in full, the parts would take 12 for the header, 21 for the question, 2 × 31 for the
  // answers, 2 × 37 for the NS records and 28 for the additional record: 197 bytes.
  std::vector<unsigned char> wire = render_all(512);
  // Uncompressed this would be well over 150 bytes; with pointers the owners
  // after the first shrink to two bytes each.
  EXPECT_LT(wire.size(), 150u);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_EQ(msg->id, 42);
  EXPECT_EQ(msg->flags, unsigned(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA));
  EXPECT_EQ(records(DNS_SECTION_QUESTION), 1u);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 2u);
  EXPECT_EQ(records(DNS_SECTION_AUTHORITY), 2u);
  EXPECT_EQ(records(DNS_SECTION_ADDITIONAL), 1u);
  dns_fixedname_t f;
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ADDITIONAL, fromtext(&f, "0.ns.example."),
                                 dns_rdatatype_a, 0, nullptr, nullptr),
            KEL_R_SUCCESS);
}

// A name's later rdatasets point at where its first one put it: the same
// bytes as rendering every rdataset on its own through the table.
TEST_F(RenderTest, LaterRdatasetsOfANameMatchTheTablesPointers) {
  question("www.example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "www.example.", dns_rdatatype_a, 2);
  add(DNS_SECTION_ANSWER, "www.example.", dns_rdatatype_rrsig, 1, 300, dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "www.example.", dns_rdatatype_aaaa, 1);
  add(DNS_SECTION_AUTHORITY, "example.", dns_rdatatype_ns, 2);
  add(DNS_SECTION_ADDITIONAL, "0.ns.example.", dns_rdatatype_a, 1);
  add(DNS_SECTION_ADDITIONAL, "0.ns.example.", dns_rdatatype_aaaa, 2);
  add(DNS_SECTION_ADDITIONAL, "1.ns.example.", dns_rdatatype_aaaa, 1);
  add(DNS_SECTION_ADDITIONAL, "1.ns.example.", dns_rdatatype_a, 1);
  std::vector<unsigned char> wire = render_all(1024);

  // The reference copy walks the same sections with its own buffer and table, calling the rdataset
  // renderer directly for every set.
  std::vector<unsigned char> want(1024, 0);
  kel_buffer_t b;
  kel_buffer_init(&b, want.data(), unsigned(want.size()));
  // The header's place is skipped, not written. Without this each name would sit 12 bytes lower
  // and the pointers would differ.
  kel_buffer_add(&b, DNS_MESSAGE_HEADERLEN);
  dns_compress_t c;
  ASSERT_EQ(dns_compress_init(&c, -1, mctx), KEL_R_SUCCESS);
  unsigned int total = 0;
  for (int s = DNS_SECTION_QUESTION; s <= DNS_SECTION_ADDITIONAL; s++) {
    for (dns_name_t *n = rmsg->sections[s].head; n != nullptr; n = n->link.next) {
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
        unsigned int count = 0;
        ASSERT_EQ(dns_rdataset_towire(rds, n, &c, &b, 0, &count), KEL_R_SUCCESS);
        total += count;
      }
    }
  }
  dns_compress_invalidate(&c);
  // One question, 2 + 1 + 1 in the answer, 2 in the authority and 1 + 2 + 1 + 1 in the additional
  // section.
  EXPECT_EQ(total, 12u);
  ASSERT_EQ(wire.size(), kel_buffer_usedlength(&b));
  // The header is left out of the comparison because the reference never filled it in.
  EXPECT_TRUE(std::equal(wire.begin() + DNS_MESSAGE_HEADERLEN, wire.end(),
                         want.begin() + DNS_MESSAGE_HEADERLEN));
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 4u);
  EXPECT_EQ(records(DNS_SECTION_ADDITIONAL), 5u);
}

TEST_F(RenderTest, QuestionThatDoesNotFitFailsFirst) {
  question("a-rather-long-label-to-fill-the-buffer.example.com.", dns_rdatatype_a);
  // The header takes 12 of the 30 bytes, leaving 18 for a question of 56. A failed question must
  // not be counted either.
  begin(30);
  EXPECT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_QUESTION, 0), KEL_R_NOSPACE);
  EXPECT_EQ(rmsg->counts[DNS_SECTION_QUESTION], 0u);
}

// With the owner as a pointer each A record takes 16 bytes, so 60 need 960. After 12 + 17 bytes of
// header and question, 483 remain, room for 30 records.
TEST_F(RenderTest, PartialAnswerSetsTcAndCountsMatch) {
  question("big.example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "big.example.", dns_rdatatype_a, 60);
  add(DNS_SECTION_AUTHORITY, "example.", dns_rdatatype_ns, 2);
  std::vector<unsigned char> wire = render_all(512);
  EXPECT_LE(wire.size(), 512u);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_NE(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
  unsigned int n = records(DNS_SECTION_ANSWER);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 60u);
  // The header must state what was written, not what was queued; a count of 60 would also have
  // made the parse above run off the end.
  EXPECT_EQ(msg->counts[DNS_SECTION_ANSWER], n);
  EXPECT_EQ(msg->counts[DNS_SECTION_AUTHORITY], 0u);  // later sections not rendered
}

TEST_F(RenderTest, WithoutPartialTheRrsetIsRolledBack) {
  question("big.example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "small.example.", dns_rdatatype_a, 1);
  add(DNS_SECTION_ANSWER, "big.example.", dns_rdatatype_a, 60);
  begin(512);
  ASSERT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
  unsigned int before = kel_buffer_usedlength(&obuf);
  // The result is NOSPACE although the first rrset went in. The length check below also proves
  // that whatever was written of the large rrset has been taken back.
  EXPECT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_ANSWER, 0), KEL_R_NOSPACE);
  EXPECT_EQ(rmsg->counts[DNS_SECTION_ANSWER], 1u);  // the small rrset stays
  // "small" and a pointer to "example.", the fixed fields, the address.
  EXPECT_EQ(kel_buffer_usedlength(&obuf), before + 8 + 10 + 4);
  ASSERT_EQ(dns_message_renderend(rmsg), KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
}

// The same oversized additional rrset twice. Optional data is left out without a mark, but glue
// the client cannot do without has to set TC so that it retries.
TEST_F(RenderTest, AdditionalMisfitEndsSilentlyButRequiredGlueSetsTc) {
  question("example.", dns_rdatatype_ns);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_ns, 1);
  add(DNS_SECTION_ADDITIONAL, "0.ns.example.", dns_rdatatype_a, 60);
  std::vector<unsigned char> wire = render_all(512);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_EQ(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
  EXPECT_EQ(records(DNS_SECTION_ADDITIONAL), 0u);

  // Reset empties sections and flags, so the message is built again from nothing.
  dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
  question("example.", dns_rdatatype_ns);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_ns, 1);
  add(DNS_SECTION_ADDITIONAL, "0.ns.example.", dns_rdatatype_a, 60);
  // last is the additional rrset, because that was the latest call to add().
  last->attributes |= DNS_RDATASETATTR_REQUIRED;
  wire = render_all(512);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_NE(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
}

TEST_F(RenderTest, RequiredGlueAndPreferredTypeComeFirst) {
  question("example.", dns_rdatatype_ns);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_ns, 1);
  add(DNS_SECTION_ADDITIONAL, "x.example.", dns_rdatatype_a, 1);
  add(DNS_SECTION_ADDITIONAL, "y.example.", dns_rdatatype_aaaa, 1);
  add(DNS_SECTION_ADDITIONAL, "z.example.", dns_rdatatype_a, 1);
  // The wanted order is the reverse of insertion: the required z first, then y as the preferred
  // AAAA, then x.
  last->attributes |= DNS_RDATASETATTR_REQUIRED;
  std::vector<unsigned char> wire = render_all(512, 0, DNS_MESSAGERENDER_PREFER_AAAA);
  ASSERT_EQ(parse(wire, DNS_MESSAGEPARSE_PRESERVEORDER), KEL_R_SUCCESS);
  std::vector<std::string> order;
  for (dns_name_t *n = msg->sections[DNS_SECTION_ADDITIONAL].head; n != nullptr;
       n = n->link.next) {
    // The formatted text has no final dot, which is why the expected names below lack it.
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(n, text, sizeof(text));
    order.push_back(text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z.example", "y.example", "x.example"}));
}

// Of the two answer signatures only the one covering the question's type A stays. The one in the
// authority section covers A as well and is still dropped, so the exception applies to the answer
// alone.
TEST_F(RenderTest, OmitDnssecKeepsTheQuestionTypesSignatures) {
  question("example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_a, 1);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_rrsig, 1, 300, dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_rrsig, 1, 300, dns_rdatatype_ns);
  add(DNS_SECTION_AUTHORITY, "example.", dns_rdatatype_rrsig, 1, 300, dns_rdatatype_a);
  std::vector<unsigned char> wire = render_all(512, DNS_MESSAGERENDER_OMITDNSSEC);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 2u);  // A and RRSIG(A)
  EXPECT_EQ(records(DNS_SECTION_AUTHORITY), 0u);
}

// Removing the AAAA set takes its signature along, leaving one A record. The reply is then no
// longer the complete validated data, so AD must not be claimed.
TEST_F(RenderTest, FilterAaaaClearsAd) {
  rmsg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AD;
  question("example.", dns_rdatatype_any);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_a, 1);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_aaaa, 1);
  add(DNS_SECTION_ANSWER, "example.", dns_rdatatype_rrsig, 1, 300, dns_rdatatype_aaaa);
  std::vector<unsigned char> wire = render_all(512, DNS_MESSAGERENDER_FILTER_AAAA);
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_EQ(records(DNS_SECTION_ANSWER), 1u);
  EXPECT_EQ(msg->flags & DNS_MESSAGEFLAG_AD, 0u);
}

TEST_F(RenderTest, OptAlwaysFitsAndCarriesTheExtendedRcode) {
  rmsg->flags = DNS_MESSAGEFLAG_QR;
  rmsg->rcode = dns_rcode_badvers;
  question("big.example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "big.example.", dns_rdatatype_a, 60);
  dns_rdataset_t *opt = nullptr;
  unsigned char nsid[] = {'k', 'e', 'l'};
  // Option code 3 (NSID), length 3, then the data.
  dns_ednsopt_t o = {3, 3, nsid};
  ASSERT_EQ(dns_message_buildopt(rmsg, &opt, 0, 1232, DNS_MESSAGEEXTFLAG_DO, &o, 1),
            KEL_R_SUCCESS);
  // The OPT is attached before rendering starts, so its space is held back while 60 address
  // records overflow the buffer.
  ASSERT_EQ(dns_message_setopt(rmsg, opt), KEL_R_SUCCESS);
  std::vector<unsigned char> wire = render_all(512);
  EXPECT_LE(wire.size(), 512u);
  // BADVERS is 16: the low four bits, 0, go into the header and the rest, 1, into the top octet of
  // the OPT's TTL.
  EXPECT_EQ(wire[3] & 0x0f, 0);  // header rcode 0
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  EXPECT_NE(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
  ASSERT_NE(dns_message_getopt(msg), nullptr);
  EXPECT_EQ(dns_message_getopt(msg)->ttl >> 24, 1u);
  EXPECT_EQ(dns_message_getopt(msg)->ttl & 0xffff, DNS_MESSAGEEXTFLAG_DO);
  EXPECT_EQ(dns_message_getopt(msg)->rdclass, 1232);
  EXPECT_EQ(msg->rcode, dns_rcode_badvers);
}

TEST_F(RenderTest, ExtendedRcodeWithoutOptIsRefused) {
  rmsg->rcode = dns_rcode_badvers;
  begin(512);
  // Without an OPT there is nowhere to put the upper bits, and sending just the lower four would
  // turn 16 into 0, which means success.
  EXPECT_EQ(dns_message_renderend(rmsg), DNS_R_FORMERR);
}

TEST_F(RenderTest, SetoptFailsWhenTheBufferCannotHoldIt) {
  // The header leaves 8 bytes and the smallest OPT needs 11. Rendering has already begun, so
  // setopt can report this at once.
  begin(20);
  dns_rdataset_t *opt = nullptr;
  ASSERT_EQ(dns_message_buildopt(rmsg, &opt, 0, 512, 0, nullptr, 0), KEL_R_SUCCESS);
  EXPECT_EQ(dns_message_setopt(rmsg, opt), KEL_R_NOSPACE);
  EXPECT_EQ(dns_message_getopt(rmsg), nullptr);
}

TEST_F(RenderTest, RenderresetRendersTheSameAgain) {
  question("www.example.com.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "www.example.com.", dns_rdatatype_a, 3);
  std::vector<unsigned char> first = render_all(512);
  // Undoes the rendering state but keeps the sections. render_all() then starts with a new buffer
  // and an empty compression table, so the bytes must be identical.
  dns_message_renderreset(rmsg);
  std::vector<unsigned char> second = render_all(512);
  EXPECT_EQ(first, second);
}

TEST_F(RenderTest, ReserveHoldsSpaceBackAndChangebufferMovesTheBytes) {
  question("r.example.", dns_rdatatype_a);
  add(DNS_SECTION_ANSWER, "r.example.", dns_rdatatype_a, 10);
  // 200 bytes less the 120 reserved leave 80. Header and question use 27, and three records of 16
  // bring it to 75, so the fourth is refused.
  begin(200);
  ASSERT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_renderreserve(rmsg, 120), KEL_R_SUCCESS);
  // 27 used + 120 + 100 exceeds 200. The refused request reserves nothing, so only the 120 are
  // released later.
  EXPECT_EQ(dns_message_renderreserve(rmsg, 100), KEL_R_NOSPACE);
  EXPECT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL),
            KEL_R_NOSPACE);
  unsigned int fitted = rmsg->counts[DNS_SECTION_ANSWER];
  EXPECT_LE(kel_buffer_usedlength(&obuf), 200u - 120u);
  EXPECT_GT(fitted, 0u);
  dns_message_renderrelease(rmsg, 120);

  // A bigger buffer takes what was rendered and more follows (a partly
  // rendered rrset counts as rendered: its rest is not sent).
  add(DNS_SECTION_ANSWER, "s.example.", dns_rdatatype_a, 2);
  std::vector<unsigned char> big(1024);
  kel_buffer_t b2;
  kel_buffer_init(&b2, big.data(), unsigned(big.size()));
  // b2 becomes the output from here on, and the compression table stays in use because the bytes
  // keep their offsets.
  ASSERT_EQ(dns_message_renderchangebuffer(rmsg, &b2), KEL_R_SUCCESS);
  EXPECT_EQ(std::memcmp(big.data(), out.data(), kel_buffer_usedlength(&obuf)), 0);
  ASSERT_EQ(dns_message_rendersection(rmsg, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_renderend(rmsg), KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  std::vector<unsigned char> wire(big.begin(), big.begin() + kel_buffer_usedlength(&b2));
  ASSERT_EQ(parse(wire), KEL_R_SUCCESS);
  // The three records from the first pass are not repeated, and just the two of s.example. are
  // added.
  EXPECT_EQ(records(DNS_SECTION_ANSWER), fitted + 2);
}

// --- memory -----------------------------------------------------------------------------

TEST_F(RenderTest, PuttempnameNeverReadsTheNamesBytes) {
  // The bytes go first (a client frees its name buffer), then the name:
  // AddressSanitizer would catch any read of the freed bytes.
  dns_name_t *n = nullptr;
  ASSERT_EQ(dns_message_gettempname(rmsg, &n), KEL_R_SUCCESS);
  kel_buffer_t *b = nullptr;
  ASSERT_EQ(kel_buffer_allocate(mctx, &b, 255), KEL_R_SUCCESS);
  dns_name_setbuffer(n, b);
  ASSERT_EQ(dns_name_fromstring(n, "gone.example.", 0, nullptr), KEL_R_SUCCESS);
  kel_buffer_free(&b);
  dns_message_puttempname(rmsg, &n);
  EXPECT_EQ(n, nullptr);
  // Taken names that were never put back are reclaimed by reset.
  for (int i = 0; i < 100; i++) {
    dns_name_t *t = nullptr;
    ASSERT_EQ(dns_message_gettempname(rmsg, &t), KEL_R_SUCCESS);
    dns_rdataset_t *r = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(rmsg, &r), KEL_R_SUCCESS);
  }
  dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
  // Measured after the reset has taken back the names and rdatasets above. Taking the same number
  // again must then be served from the pools without growing usage.
  std::size_t inuse = kel_mem_inuse(mctx);
  for (int i = 0; i < 100; i++) {
    dns_name_t *t = nullptr;
    ASSERT_EQ(dns_message_gettempname(rmsg, &t), KEL_R_SUCCESS);
    dns_rdataset_t *r = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(rmsg, &r), KEL_R_SUCCESS);
  }
  EXPECT_EQ(kel_mem_inuse(mctx), inuse);
}

TEST_F(RenderTest, SlotsPutBackInAnyOrderAreHandedOutOnce) {
  // Names and rdatasets taken, some put back (first, middle, last, in
  // reverse), the rest left to reset: afterwards every slot is handed out
  // exactly once again and nothing new is allocated.
  auto take = [&](std::vector<dns_name_t *> &names, std::vector<dns_rdataset_t *> &sets) {
    // 100 of each, enough to make a mix-up between slots visible. A failed assertion leaves the
    // lambda only.
    for (int i = 0; i < 100; i++) {
      dns_name_t *n = nullptr;
      ASSERT_EQ(dns_message_gettempname(rmsg, &n), KEL_R_SUCCESS);
      dns_rdataset_t *r = nullptr;
      ASSERT_EQ(dns_message_gettemprdataset(rmsg, &r), KEL_R_SUCCESS);
      names.push_back(n);
      sets.push_back(r);
    }
  };
  std::vector<dns_name_t *> names;
  std::vector<dns_rdataset_t *> sets;
  take(names, sets);
  for (int i : {99, 0, 50, 97, 3, 1}) {
    // The vector's own entry is passed, so it is nulled and no stale pointer remains in the list.
    dns_message_puttempname(rmsg, &names[i]);
    dns_message_puttemprdataset(rmsg, &sets[i]);
  }
  // Reclaims the 94 names and 94 rdatasets that were not put back, without handling the other six
  // a second time.
  dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
  std::size_t inuse = kel_mem_inuse(mctx);
  for (int round = 0; round < 3; round++) {
    names.clear();
    sets.clear();
    take(names, sets);
    // A set drops duplicates, so equal sizes mean that no slot was handed out twice.
    EXPECT_EQ(std::set<dns_name_t *>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(std::set<dns_rdataset_t *>(sets.begin(), sets.end()).size(), sets.size());
    EXPECT_EQ(kel_mem_inuse(mctx), inuse);
    // One name goes back by hand before the reset, so every round ends with a mixture of returned
    // and outstanding slots.
    dns_message_puttempname(rmsg, &names[42]);
    dns_message_reset(rmsg, DNS_MESSAGE_INTENTRENDER);
  }
}

TEST_F(RenderTest, ResetKeepsThePoolsSoReuseAllocatesNothing) {
  Wire w;
  w.header(1, 0x8000, 1, 20, 2, 3);
  w.question("example.com", 1);
  for (unsigned i = 0; i < 20; i++) w.a("example.com", 60, static_cast<unsigned char>(i));
  w.name("example.com");
  // RDLENGTH 6 is the label "ns1" (4 octets) plus a two-octet pointer to example.com at offset 12.
  w.rr_head(2, 1, 60, 6);
  w.name("ns1");
  // Removes the root octet that name() appended, so the pointer written next continues the name.
  w.b.pop_back();
  w.ptr(12);
  w.name("example.com");
  w.rr_head(2, 1, 60, 6);
  w.name("ns2");
  w.b.pop_back();
  w.ptr(12);
  w.a("ns1.example.com", 60, 1);
  w.a("ns2.example.com", 60, 2);
  w.opt(4096, 0);

  std::vector<unsigned char> wire(4096);
  // One server-like round on a single message: parse, turn it into a reply, borrow a name and
  // return it, render. The table is invalidated at the end so that any memory it took from mctx is
  // given back.
  auto cycle = [&]() {
    ASSERT_EQ(parse(w.b), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_reply(msg, true), KEL_R_SUCCESS);
    dns_name_t *n = nullptr;
    ASSERT_EQ(dns_message_gettempname(msg, &n), KEL_R_SUCCESS);
    dns_message_puttempname(msg, &n);
    kel_buffer_t b;
    kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
    dns_compress_t c;
    ASSERT_EQ(dns_compress_init(&c, -1, mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_renderbegin(msg, &c, &b), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
    ASSERT_EQ(dns_message_renderend(msg), KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
  };
  // The first round fills the pools; usage is measured only after it, since that growth is
  // expected.
  cycle();
  std::size_t inuse = kel_mem_inuse(mctx);
  // The peak is checked as well as current usage, because memory taken and released within a round
  // would not show in the latter. It catches such use once it rises above the first round's peak.
  std::size_t max = kel_mem_maxinuse(mctx);
  for (int i = 0; i < 5; i++) cycle();
  EXPECT_EQ(kel_mem_inuse(mctx), inuse);
  EXPECT_EQ(kel_mem_maxinuse(mctx), max);
}

}  // namespace
