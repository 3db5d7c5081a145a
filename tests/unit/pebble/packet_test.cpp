// Lightweight resolver packet codec: the bounded cursor, the header, and
// the four operations' requests and replies, against packets built and
// read here byte by byte as an outside client would.
#include <gtest/gtest.h>
#include <pebble/buffer.h>
#include <pebble/context.h>
#include <pebble/gabn.h>
#include <pebble/gnba.h>
#include <pebble/grbn.h>
#include <pebble/noop.h>
#include <pebble/packet.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Every allocation is remembered with its length, so a free of the wrong
// length or a leak shows.
struct Ledger {
  // Holds the length the caller asked for, which is what the matching free has to pass back.
  std::map<void *, std::size_t> live;
  bool bad_free = false;
};

void *ledger_alloc(void *arg, std::size_t len) {
  // A zero-length request still gets one real byte, so it has an address of its own in the map. It
  // is recorded as 0, and must be freed as 0.
  void *p = std::malloc(len == 0 ? 1 : len);
  static_cast<Ledger *>(arg)->live[p] = len;
  return p;
}

void ledger_free(void *arg, void *p, std::size_t len) {
  auto *l = static_cast<Ledger *>(arg);
  auto it = l->live.find(p);
  // An unknown pointer, a second free and a wrong length all end here. With a wrong length the
  // block stays in the map, so TearDown reports it as a leftover allocation as well.
  if (it == l->live.end() || it->second != len) {
    l->bad_free = true;
    return;
  }
  l->live.erase(it);
  std::free(p);
}

// Builds packet bytes in network order without using the code under test. Each call returns the
// writer, so a body can be written as one chain of fields.
struct Writer {
  Bytes out;
  Writer &u16(std::uint16_t v) {
    // High byte first: 0x1234 becomes 0x12, 0x34. u32 relies on the same order by sending its
    // upper half first.
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Writer &u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    return u16(static_cast<std::uint16_t>(v));
  }
  Writer &raw(const std::string &s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  // A string is a 16-bit length followed by its bytes, with no terminator. The cast would wrap
  // above 65535 bytes; the longest string passed here has 256.
  Writer &str(const std::string &s) { return u16(static_cast<std::uint16_t>(s.size())).raw(s); }
};

// The counterpart of Writer. It keeps a reference to the bytes, so they must outlive it, and once
// bad is set it stays set, so a single done() at the end covers the reads before it.
struct Reader {
  const Bytes &in;
  std::size_t at = 0;
  bool bad = false;
  // Builds the value from the high byte down: 0x12, 0x34 gives 0x12 and then 0x1234. More than
  // four bytes would push the first ones out of v. When the input runs out the result is 0, though
  // the bytes read so far stay consumed.
  std::uint32_t take(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (at >= in.size()) {
        bad = true;
        return 0;
      }
      v = (v << 8) | in[at++];
    }
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return take(4); }
  std::string bytes(std::size_t n) {
    // The cursor never moves past the end, so the subtraction cannot wrap, whereas at + n could
    // for a huge n.
    if (n > in.size() - at) {
      bad = true;
      return {};
    }
    std::string s(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    at += n;
    return s;
  }
  std::string str() { return bytes(u16()); }
  // True only when no read failed and no byte is left over, so extra bytes at the end of a reply
  // fail a test too.
  bool done() const { return !bad && at == in.size(); }
};

// A request datagram: header with the given fields, the length field
// counting the body unless `length` overrides it.
Bytes request(std::uint32_t opcode, const Bytes &body, std::uint16_t flags = 0,
              std::int64_t length = -1) {
  // The fixed fields take 4+2+2+4+4+4+4+2+2 = 28 bytes. A two-byte body therefore gives a length
  // of 30, unless the caller passes another value to make the header lie. The override is 64 bits
  // wide so that -1 can mean "not given" beside every 32-bit length.
  Writer w;
  w.u32(length >= 0 ? static_cast<std::uint32_t>(length)
                    : 28 + static_cast<std::uint32_t>(body.size()))
      .u16(0)
      .u16(flags)
      .u32(0xdeadbeef)
      .u32(opcode)
      .u32(0)
      .u32(4096)
      .u16(0)
      .u16(0);
  w.out.insert(w.out.end(), body.begin(), body.end());
  return w.out;
}

// The context allocates through ledger_, so every test on this fixture is also a check for leaks
// and wrong-length frees, whatever else it asserts.
class PebblePacket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pebble_context_create(&ctx_, &ledger_, ledger_alloc, ledger_free,
                                    PEBBLE_CONTEXT_SERVERMODE),
              KEL_R_SUCCESS);
  }
  void TearDown() override {
    // The context must go first, so that the memory it holds itself is back before the ledger is
    // checked.
    pebble_context_destroy(&ctx_);
    EXPECT_TRUE(ledger_.live.empty()) << ledger_.live.size() << " allocations left";
    EXPECT_FALSE(ledger_.bad_free);
  }
  // Header parsed into pkt_, cursor left after it, as the service does.
  kel_result_t open(Bytes &dgram) {
    pebble_buffer_init(&b_, dgram.data(), static_cast<std::uint32_t>(dgram.size()));
    // Initialising only sets the room; this call marks the bytes as present, and reads stop at
    // that mark.
    pebble_buffer_add(&b_, static_cast<std::uint32_t>(dgram.size()));
    return pebble_pbpacket_parseheader(&b_, &pkt_);
  }
  // The rendered reply's bytes, its memory given back.
  Bytes take_reply(pebble_buffer_t *out) {
    Bytes r(out->base, out->base + out->used);
    pebble_context_freemem(ctx_, out->base, out->size);
    return r;
  }
  // Starts from the request's parsed header, so serial and opcode carry over to the reply. The
  // response flag is not set here: parseheader refuses requests that have it, so the renderer has
  // to add it.
  pebble_pbpacket_t reply_header() {
    pebble_pbpacket_t h = pkt_;
    h.result = PEBBLE_RESULT_SUCCESS;
    h.recvlength = PEBBLE_RECVLENGTH;
    return h;
  }
  // Reads a reply's header fields and checks what every reply must carry.
  void expect_reply_header(Reader &r, std::uint32_t opcode) {
    // The length field counts the whole reply, header included.
    EXPECT_EQ(r.u32(), r.in.size());
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_EQ(r.u16() & PEBBLE_PKTFLAG_RESPONSE, PEBBLE_PKTFLAG_RESPONSE);
    EXPECT_EQ(r.u32(), 0xdeadbeefu);
    EXPECT_EQ(r.u32(), opcode);
    EXPECT_EQ(r.u32(), PEBBLE_RESULT_SUCCESS);
    EXPECT_EQ(r.u32(), PEBBLE_RECVLENGTH);
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_EQ(r.u16(), 0u);
  }

  Ledger ledger_;
  pebble_context_t *ctx_ = nullptr;
  pebble_buffer_t b_{};
  pebble_pbpacket_t pkt_{};
};

TEST(PebbleBuffer, ReadsPastTheEndFailAndStayFailed) {
  unsigned char mem[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  pebble_buffer_t b;
  pebble_buffer_init(&b, mem, sizeof(mem));
  // Only five of the six bytes are marked as present. After the 32-bit read one is left, too few
  // for a 16-bit read although the memory has room for it.
  pebble_buffer_add(&b, 5);
  EXPECT_EQ(pebble_buffer_getuint32(&b), 0x12345678u);
  EXPECT_EQ(pebble_buffer_getuint16(&b), 0u);  // only one byte is used
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(pebble_buffer_getuint8(&b), 0u);  // sticky, though a byte remains
  // Even a request for zero bytes is refused once the buffer has failed.
  EXPECT_EQ(pebble_buffer_getmem(&b, 0), nullptr);
}

TEST(PebbleBuffer, AddAndPutStopAtTheRoom) {
  unsigned char mem[6];
  pebble_buffer_t b;
  pebble_buffer_init(&b, mem, sizeof(mem));
  // One more than the room: the buffer fails and used stays at 0, so nothing is added in part.
  pebble_buffer_add(&b, 7);
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(b.used, 0u);

  // Initialising again also clears the failed flag, which the check after the two puts depends on.
  pebble_buffer_init(&b, mem, sizeof(mem));
  pebble_buffer_putuint32(&b, 0x01020304);
  pebble_buffer_putuint16(&b, 0x0506);
  EXPECT_FALSE(b.failed);
  EXPECT_EQ(Bytes(mem, mem + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  // The six bytes are full, so this put must fail without moving used or writing past mem.
  pebble_buffer_putuint8(&b, 7);
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(b.used, 6u);
}

TEST_F(PebblePacket, HeaderRoundTripsInFieldOrder) {
  // The fields are length, version, flags, serial, opcode, result, recvlength, authtype and
  // authlength. The four in the middle have distinct byte patterns, so a swapped field or a wrong
  // byte order shows in the comparison below.
  const pebble_pbpacket_t in = {28, 0, 0, 0x01020304, 0x00010002, 0x05060708, 0x090a0b0c, 0, 0};
  unsigned char mem[28];
  pebble_buffer_t b;
  pebble_buffer_init(&b, mem, sizeof(mem));
  ASSERT_EQ(pebble_pbpacket_renderheader(&b, &in), KEL_R_SUCCESS);
  EXPECT_EQ(Bytes(mem, mem + 28), (Bytes{0, 0, 0, 28, 0, 0, 0, 0,  1,  2,  3, 4, 0, 1,
                                         0, 2, 5, 6,  7, 8, 9, 10, 11, 12, 0, 0, 0, 0}));
  Bytes dgram(mem, mem + 28);
  // The header alone is a complete datagram here: its length field says 28 and 28 bytes are given.
  // Nothing may remain for a body.
  ASSERT_EQ(open(dgram), KEL_R_SUCCESS);
  EXPECT_EQ(pkt_.serial, in.serial);
  EXPECT_EQ(pkt_.opcode, in.opcode);
  EXPECT_EQ(pkt_.result, in.result);
  EXPECT_EQ(pkt_.recvlength, in.recvlength);
  EXPECT_EQ(pebble_buffer_remaining(&b_), 0u);

  // One byte less than a header needs, so rendering has to report the lack of room.
  unsigned char small[27];
  pebble_buffer_init(&b, small, sizeof(small));
  EXPECT_EQ(pebble_pbpacket_renderheader(&b, &in), KEL_R_NOSPACE);
}

TEST_F(PebblePacket, RefusedHeaders) {
  struct Case {
    const char *what;
    Bytes dgram;
    kel_result_t want;
  };
  // Changes one byte of an otherwise good request. Version is at bytes 4-5, authtype at 24-25 and
  // authlength at 26-27, so offsets 5, 25 and 27 are their low bytes, and the value passed becomes
  // the value of the field.
  auto with = [](std::size_t at, unsigned char v) {
    Bytes d = request(PEBBLE_OPCODE_NOOP, {0, 0});
    d[at] = v;
    return d;
  };
  Bytes empty;
  Bytes short_one = request(PEBBLE_OPCODE_NOOP, {});
  // The length field still says 28 while 27 bytes remain. The expected KEL_R_UNEXPECTEDEND shows
  // that a short header is reported as such and not as a length mismatch.
  short_one.pop_back();
  const Case cases[] = {
      {"empty datagram", empty, KEL_R_UNEXPECTEDEND},
      {"27 bytes", short_one, KEL_R_UNEXPECTEDEND},
      {"length beyond the datagram", request(PEBBLE_OPCODE_NOOP, {0, 0}, 0, 31), KEL_R_FAILURE},
      {"length short of the datagram", request(PEBBLE_OPCODE_NOOP, {0, 0}, 0, 28), KEL_R_FAILURE},
      {"length field of 0", request(PEBBLE_OPCODE_NOOP, {}, 0, 0), KEL_R_FAILURE},
      {"version 1", with(5, 1), KEL_R_FAILURE},
      {"response flag", request(PEBBLE_OPCODE_NOOP, {0, 0}, PEBBLE_PKTFLAG_RESPONSE),
       KEL_R_FAILURE},
      {"response flag among others", request(PEBBLE_OPCODE_NOOP, {0, 0}, 0x8001), KEL_R_FAILURE},
      {"authtype", with(25, 1), KEL_R_FAILURE},
      {"authlength", with(27, 4), KEL_R_FAILURE},
  };
  for (const Case &c : cases) {
    // open() needs bytes it can take by non-const reference, and the cases are const.
    Bytes d = c.dgram;
    pkt_ = pebble_pbpacket_t{};
    // A marker that differs from the 0xdeadbeef in the requests: if it is still 77 afterwards, the
    // refused header was not copied out.
    pkt_.serial = 77;
    EXPECT_EQ(open(d), c.want) << c.what;
    EXPECT_EQ(pkt_.serial, 77u) << c.what << ": header written on failure";
  }
  // Flags other than the response flag are no reason to refuse.
  Bytes d = request(PEBBLE_OPCODE_NOOP, {0, 0}, 0x0100);
  EXPECT_EQ(open(d), KEL_R_SUCCESS);
}

// Parses the body of `dgram` with the parser of its opcode and frees it.
kel_result_t parse_any(pebble_context_t *ctx, pebble_buffer_t *b, const pebble_pbpacket_t *pkt) {
  // This value remains for an opcode without a case below, so such a request counts as failed.
  kel_result_t r = KEL_R_NOTIMPLEMENTED;
  switch (pkt->opcode) {
    case PEBBLE_OPCODE_NOOP: {
      // The pointer must start out null, as a parser may refuse one that is already set;
      // RequestFieldsAsSent checks this for grbn.
      pebble_nooprequest_t *q = nullptr;
      r = pebble_nooprequest_parse(ctx, b, pkt, &q);
      // Called whatever the parse returned, here and in the other cases, so it must cope with a
      // request that was never made. The fixture's ledger then shows whether a failed parse kept
      // memory.
      pebble_nooprequest_free(ctx, &q);
      break;
    }
    case PEBBLE_OPCODE_GETADDRSBYNAME: {
      pebble_gabnrequest_t *q = nullptr;
      r = pebble_gabnrequest_parse(ctx, b, pkt, &q);
      pebble_gabnrequest_free(ctx, &q);
      break;
    }
    case PEBBLE_OPCODE_GETNAMEBYADDR: {
      pebble_gnbarequest_t *q = nullptr;
      r = pebble_gnbarequest_parse(ctx, b, pkt, &q);
      pebble_gnbarequest_free(ctx, &q);
      break;
    }
    case PEBBLE_OPCODE_GETRDATABYNAME: {
      pebble_grbnrequest_t *q = nullptr;
      r = pebble_grbnrequest_parse(ctx, b, pkt, &q);
      pebble_grbnrequest_free(ctx, &q);
      break;
    }
  }
  return r;
}

// A body with the opcode it is sent under. When parses is false, any result other than success
// will do; the exact code is not compared.
struct BodyCase {
  const char *what;
  std::uint32_t opcode;
  Bytes body;
  bool parses;
};

std::vector<BodyCase> body_cases() {
  // 255 bytes is the longest name accepted; the cases with one more "a" test the other side of
  // that limit.
  const std::string n255(255, 'a');
  // Raw strings with zero bytes inside are given with an explicit length, because std::string
  // would otherwise stop at the first zero and the case would test something else. The bad cases
  // differ in a single respect, such as an 11 before ten bytes of data.
  return {
      {"noop with data", PEBBLE_OPCODE_NOOP, Writer().str("0123456789").out, true},
      {"noop empty", PEBBLE_OPCODE_NOOP, Writer().u16(0).out, true},
      {"noop length lies", PEBBLE_OPCODE_NOOP, Writer().u16(11).raw("0123456789").out, false},
      {"noop trailing byte", PEBBLE_OPCODE_NOOP, Writer().str("ab").raw("x").out, false},
      {"noop no body", PEBBLE_OPCODE_NOOP, {}, false},
      {"gabn", PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(3).str("www.example.").out, true},
      {"gabn empty name", PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(1).u16(0).out, true},
      {"gabn 255-byte name", PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(1).str(n255).out, true},
      {"gabn 256-byte name", PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(1).str(n255 + "a").out,
       false},
      {"gabn NUL in name", PEBBLE_OPCODE_GETADDRSBYNAME,
       Writer().u32(1).str(std::string("www\0evil", 8)).out, false},
      {"gabn name length lies", PEBBLE_OPCODE_GETADDRSBYNAME,
       Writer().u32(1).u16(0xffff).raw("www").out, false},
      {"gabn trailing byte", PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(1).str("a").raw("b").out,
       false},
      {"gnba v4", PEBBLE_OPCODE_GETNAMEBYADDR,
       Writer().u32(1).u16(4).raw(std::string("\x7f\0\0\1", 4)).out, true},
      {"gnba v6", PEBBLE_OPCODE_GETNAMEBYADDR,
       Writer().u32(2).u16(16).raw(std::string(16, '\1')).out, true},
      {"gnba address of 17 bytes", PEBBLE_OPCODE_GETNAMEBYADDR,
       Writer().u32(2).u16(17).raw(std::string(17, '\1')).out, false},
      {"gnba length lies", PEBBLE_OPCODE_GETNAMEBYADDR, Writer().u32(1).u16(16).raw("abcd").out,
       false},
      {"gnba trailing byte", PEBBLE_OPCODE_GETNAMEBYADDR, Writer().u32(1).u16(4).raw("abcde").out,
       false},
      {"grbn", PEBBLE_OPCODE_GETRDATABYNAME, Writer().u16(1).u16(28).str("example.net").out, true},
      {"grbn 256-byte name", PEBBLE_OPCODE_GETRDATABYNAME,
       Writer().u16(1).u16(1).str(n255 + "a").out, false},
      {"grbn name length lies", PEBBLE_OPCODE_GETRDATABYNAME,
       Writer().u16(1).u16(1).u16(20).raw("example").out, false},
      {"grbn trailing byte", PEBBLE_OPCODE_GETRDATABYNAME,
       Writer().u16(1).u16(1).str("a").raw("b").out, false},
  };
}

TEST_F(PebblePacket, RequestBodies) {
  for (const BodyCase &c : body_cases()) {
    // request() computes the true length of the datagram, so the header always parses and a wrong
    // length inside the body is left for the body parser to catch.
    Bytes d = request(c.opcode, c.body);
    ASSERT_EQ(open(d), KEL_R_SUCCESS) << c.what;
    EXPECT_EQ(parse_any(ctx_, &b_, &pkt_) == KEL_R_SUCCESS, c.parses) << c.what;
  }
}

// Every body that parses whole must fail cut short at any byte, with the
// header's length telling the truth about the shorter datagram.
TEST_F(PebblePacket, EveryTruncationOfAGoodBodyFails) {
  for (const BodyCase &c : body_cases()) {
    if (!c.parses) continue;
    // The cut stops short of the full size, which would be the good body again. For an empty name
    // after a 32-bit field, six bytes in all, it runs from 0 to 5.
    for (std::size_t cut = 0; cut < c.body.size(); ++cut) {
      Bytes d = request(c.opcode, Bytes(c.body.begin(), c.body.begin() + static_cast<long>(cut)));
      ASSERT_EQ(open(d), KEL_R_SUCCESS);
      EXPECT_NE(parse_any(ctx_, &b_, &pkt_), KEL_R_SUCCESS) << c.what << " cut at " << cut;
    }
  }
}

TEST_F(PebblePacket, RequestFieldsAsSent) {
  Bytes d = request(PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(2).str("host.example").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  pebble_gabnrequest_t *gabn = nullptr;
  ASSERT_EQ(pebble_gabnrequest_parse(ctx_, &b_, &pkt_, &gabn), KEL_R_SUCCESS);
  // Wipes the datagram before the fields are read, so a name that still pointed into it would no
  // longer compare equal.
  d.assign(d.size(), 0);  // the request keeps its own copy
  EXPECT_EQ(gabn->addrtypes, PEBBLE_ADDRTYPE_WANT_V6);
  EXPECT_EQ(std::string(gabn->name), "host.example");
  EXPECT_EQ(gabn->namelen, 12u);
  pebble_gabnrequest_free(ctx_, &gabn);
  // The free function also nulls the caller's pointer.
  EXPECT_EQ(gabn, nullptr);

  d = request(PEBBLE_OPCODE_GETNAMEBYADDR,
              Writer().u32(1).u16(4).raw(std::string("\xc0\x00\x02\x01", 4)).out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  pebble_gnbarequest_t *gnba = nullptr;
  ASSERT_EQ(pebble_gnbarequest_parse(ctx_, &b_, &pkt_, &gnba), KEL_R_SUCCESS);
  EXPECT_EQ(gnba->addr.family, PEBBLE_ADDRTYPE_V4);
  EXPECT_EQ(gnba->addr.length, 4u);
  // All 16 bytes are compared, so the 12 that an IPv4 address does not use must be zero.
  EXPECT_EQ(Bytes(gnba->addr.address, gnba->addr.address + 16),
            (Bytes{192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  pebble_gnbarequest_free(ctx_, &gnba);

  d = request(PEBBLE_OPCODE_GETRDATABYNAME, Writer().u16(3).u16(0x1234).str("x.").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  pebble_grbnrequest_t *grbn = nullptr;
  ASSERT_EQ(pebble_grbnrequest_parse(ctx_, &b_, &pkt_, &grbn), KEL_R_SUCCESS);
  EXPECT_EQ(grbn->rdclass, 3u);
  EXPECT_EQ(grbn->rdtype, 0x1234u);
  EXPECT_EQ(std::string(grbn->name), "x.");
  // A second pointer to the same request, so the parser sees an out pointer that is not null. The
  // datagram d2 is good in itself, which leaves that pointer as the only cause of the refusal. The
  // request still belongs to grbn and is freed once, through it.
  pebble_grbnrequest_t *again = grbn;
  Bytes d2 = request(PEBBLE_OPCODE_GETRDATABYNAME, Writer().u16(1).u16(1).str("y").out);
  ASSERT_EQ(open(d2), KEL_R_SUCCESS);
  EXPECT_EQ(pebble_grbnrequest_parse(ctx_, &b_, &pkt_, &again), KEL_R_FAILURE)
      << "an out pointer already set is refused";
  pebble_grbnrequest_free(ctx_, &grbn);
}

TEST_F(PebblePacket, NoopEchoesItsData) {
  Bytes d = request(PEBBLE_OPCODE_NOOP, Writer().str("0123456789").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  pebble_nooprequest_t *req = nullptr;
  ASSERT_EQ(pebble_nooprequest_parse(ctx_, &b_, &pkt_, &req), KEL_R_SUCCESS);
  // The response borrows the request's data instead of copying it, so the request may only be
  // freed after the render.
  pebble_noopresponse_t resp = {req->datalength, req->data};
  pebble_pbpacket_t h = reply_header();
  pebble_buffer_t out;
  ASSERT_EQ(pebble_noopresponse_render(ctx_, &resp, &h, &out), KEL_R_SUCCESS);
  // The request goes before the reply is read, so the reply must hold its own copy of the data.
  pebble_nooprequest_free(ctx_, &req);
  Bytes reply = take_reply(&out);
  Reader r{reply};
  expect_reply_header(r, PEBBLE_OPCODE_NOOP);
  EXPECT_EQ(r.str(), "0123456789");
  EXPECT_TRUE(r.done());
  // 28 of header, 2 of length and 10 of data make 40 bytes.
  EXPECT_EQ(reply.size(), 28u + 2 + 10);
}

TEST_F(PebblePacket, AddressesByNameReply) {
  Bytes d = request(PEBBLE_OPCODE_GETADDRSBYNAME, Writer().u32(3).str("www").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  // Writable arrays, because the response takes its aliases as plain char pointers. Their lengths,
  // 11 each, are passed separately and leave out the terminator.
  char a0[] = "www.example";
  char a1[] = "web.example";
  char *aliases[] = {a0, a1};
  std::uint16_t aliaslen[] = {11, 11};
  pebble_addr_t addrs[2] = {
      {PEBBLE_ADDRTYPE_V4, 4, {192, 0, 2, 7}},
      {PEBBLE_ADDRTYPE_V6, 16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}};
  // After the leading flags come the alias count and the address count, then the real name with
  // its length, and last the three arrays those counts refer to.
  pebble_gabnresponse_t resp = {0, 2, 2, "real.example", 12, aliases, aliaslen, addrs};
  pebble_pbpacket_t h = reply_header();
  pebble_buffer_t out;
  ASSERT_EQ(pebble_gabnresponse_render(ctx_, &resp, &h, &out), KEL_R_SUCCESS);
  // The renderer writes the final length into the caller's header. Here it is 28 for the header, 8
  // for flags and counts, 14 for the real name, 13 for each alias, and 10 and 22 for the
  // addresses: 108 in all.
  EXPECT_EQ(h.length, out.used);
  Bytes reply = take_reply(&out);
  Reader r{reply};
  expect_reply_header(r, PEBBLE_OPCODE_GETADDRSBYNAME);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u16(), 2u);
  EXPECT_EQ(r.u16(), 2u);
  EXPECT_EQ(r.str(), "real.example");
  EXPECT_EQ(r.str(), "www.example");
  EXPECT_EQ(r.str(), "web.example");
  // An address goes out as a 32-bit family, a 16-bit length and just that many bytes, not the full
  // 16-byte field; IPv4 therefore takes 10 bytes.
  EXPECT_EQ(r.u32(), PEBBLE_ADDRTYPE_V4);
  EXPECT_EQ(r.u16(), 4u);
  EXPECT_EQ(r.bytes(4), std::string("\xc0\x00\x02\x07", 4));
  EXPECT_EQ(r.u32(), PEBBLE_ADDRTYPE_V6);
  EXPECT_EQ(r.u16(), 16u);
  EXPECT_EQ(r.bytes(16), std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x09", 16));
  EXPECT_TRUE(r.done());

  // Not found: no realname, no addresses.
  pebble_gabnresponse_t none = {0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr};
  // Taken afresh, since the previous render changed h.
  h = reply_header();
  h.result = PEBBLE_RESULT_NOTFOUND;
  ASSERT_EQ(pebble_gabnresponse_render(ctx_, &none, &h, &out), KEL_R_SUCCESS);
  reply = take_reply(&out);
  // The 10 bytes are 4 of flags, 2 for each of the two counts and 2 for a name length of zero: a
  // null name is still sent, as an empty string.
  EXPECT_EQ(reply.size(), 28u + 10);
}

TEST_F(PebblePacket, NameByAddressReply) {
  // The body is never parsed in this test. The request is opened only to fill pkt_, from which
  // reply_header() takes the serial and opcode.
  Bytes d = request(PEBBLE_OPCODE_GETNAMEBYADDR, Writer().u32(1).u16(4).raw("abcd").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  char a0[] = "two.example";
  char *aliases[] = {a0};
  std::uint16_t aliaslen[] = {11};
  // Unlike the reply by name, this one has a single count, that of the aliases, and no addresses
  // after them.
  pebble_gnbaresponse_t resp = {0, 1, "one.example", 11, aliases, aliaslen};
  pebble_pbpacket_t h = reply_header();
  pebble_buffer_t out;
  ASSERT_EQ(pebble_gnbaresponse_render(ctx_, &resp, &h, &out), KEL_R_SUCCESS);
  Bytes reply = take_reply(&out);
  Reader r{reply};
  expect_reply_header(r, PEBBLE_OPCODE_GETNAMEBYADDR);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u16(), 1u);
  EXPECT_EQ(r.str(), "one.example");
  EXPECT_EQ(r.str(), "two.example");
  EXPECT_TRUE(r.done());
}

TEST_F(PebblePacket, RdataByNameReply) {
  Bytes d = request(PEBBLE_OPCODE_GETRDATABYNAME, Writer().u16(1).u16(1).str("n").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  unsigned char rd0[] = {192, 0, 2, 1};
  unsigned char rd1[] = {192, 0, 2, 2};
  unsigned char sig[] = {0, 1, 8, 2, 9, 9};
  unsigned char *rdatas[] = {rd0, rd1};
  std::uint16_t rdatalen[] = {4, 4};
  unsigned char *sigs[] = {sig};
  std::uint16_t siglen[] = {6};
  // The two counts, 2 records and 1 signature, stand before the name, while the arrays they
  // describe come after it, each with its own array of lengths.
  pebble_grbnresponse_t resp = {PEBBLE_RDATA_SECURE, 1, 1,      3600,     2,    1,
                                "n.example",         9, rdatas, rdatalen, sigs, siglen};
  pebble_pbpacket_t h = reply_header();
  pebble_buffer_t out;
  ASSERT_EQ(pebble_grbnresponse_render(ctx_, &resp, &h, &out), KEL_R_SUCCESS);
  Bytes reply = take_reply(&out);
  Reader r{reply};
  expect_reply_header(r, PEBBLE_OPCODE_GETRDATABYNAME);
  EXPECT_EQ(r.u32(), PEBBLE_RDATA_SECURE);
  EXPECT_EQ(r.u16(), 1u);
  EXPECT_EQ(r.u16(), 1u);
  EXPECT_EQ(r.u32(), 3600u);
  EXPECT_EQ(r.u16(), 2u);
  EXPECT_EQ(r.u16(), 1u);
  EXPECT_EQ(r.str(), "n.example");
  // Records come before signatures, each with a 16-bit length in front. The expected values carry
  // explicit lengths because they contain zero bytes.
  EXPECT_EQ(r.str(), std::string("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(r.str(), std::string("\xc0\x00\x02\x02", 4));
  EXPECT_EQ(r.str(), std::string("\x00\x01\x08\x02\x09\x09", 6));
  EXPECT_TRUE(r.done());
}

TEST_F(PebblePacket, RepliesThatCannotBeRenderedLeaveNothingBehind) {
  Bytes d = request(PEBBLE_OPCODE_GETRDATABYNAME, Writer().u16(1).u16(1).str("n").out);
  ASSERT_EQ(open(d), KEL_R_SUCCESS);
  pebble_buffer_t out;

  // Records that fit a u16 each but not one datagram together.
  std::vector<unsigned char> big(40000, 0xab);
  // Both records can share one block, since only their lengths matter: together they make 80000
  // bytes, more than the 65535 a datagram's size can reach.
  unsigned char *rdatas[] = {big.data(), big.data()};
  std::uint16_t rdatalen[] = {40000, 40000};
  pebble_grbnresponse_t grbn = {0, 1, 1, 0, 2, 0, "n", 1, rdatas, rdatalen, nullptr, nullptr};
  pebble_pbpacket_t h = reply_header();
  EXPECT_EQ(pebble_grbnresponse_render(ctx_, &grbn, &h, &out), KEL_R_NOSPACE);
  // With one record the reply is 28 + 16 + 3 + 40002 = 40049 bytes: header, fixed fields, name,
  // and the record with its length.
  grbn.nrdatas = 1;  // one alone fits
  EXPECT_EQ(pebble_grbnresponse_render(ctx_, &grbn, &h, &out), KEL_R_SUCCESS);
  // The bytes are not needed, but a successful render hands its memory to the caller, and TearDown
  // would count it as left over.
  take_reply(&out);

  // Counts with no arrays behind them.
  grbn.nsigs = 1;
  // The record count is still 1 with a valid array, so only the signature count without an array
  // can cause this failure.
  EXPECT_EQ(pebble_grbnresponse_render(ctx_, &grbn, &h, &out), KEL_R_FAILURE);
  // Claims one alias with no arrays; the next response claims two.
  pebble_gabnresponse_t gabn = {0, 1, 0, "r", 1, nullptr, nullptr, nullptr};
  EXPECT_EQ(pebble_gabnresponse_render(ctx_, &gabn, &h, &out), KEL_R_FAILURE);
  pebble_gnbaresponse_t gnba = {0, 2, "r", 1, nullptr, nullptr};
  EXPECT_EQ(pebble_gnbaresponse_render(ctx_, &gnba, &h, &out), KEL_R_FAILURE);

  // A length with no text, and an address record longer than its 16 bytes.
  pebble_gnbaresponse_t notext = {0, 0, nullptr, 5, nullptr, nullptr};
  EXPECT_EQ(pebble_gnbaresponse_render(ctx_, &notext, &h, &out), KEL_R_FAILURE);
  // One more than the 16 bytes the address field holds, so a renderer that trusted the length
  // would read beyond it.
  pebble_addr_t wide = {PEBBLE_ADDRTYPE_V6, 17, {}};
  pebble_gabnresponse_t gabn_wide = {0, 0, 1, "r", 1, nullptr, nullptr, &wide};
  EXPECT_EQ(pebble_gabnresponse_render(ctx_, &gabn_wide, &h, &out), KEL_R_FAILURE);
  // TearDown finds every failed render's memory given back.
}

}  // namespace
