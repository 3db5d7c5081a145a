/*
 * Tests how a set of resource records is iterated, turned into text, rendered to wire format,
 * ordered, walked for additional names and given a trimmed TTL. Small fixtures build the input:
 * one parses an owner name, the other owns a list of A records with the rdataset bound to it.
 * Since the records differ in their last octet, the ordering tests render a set and read those
 * octets back to learn the order. Rendering tests pair a buffer with a compression context,
 * because the context remembers name offsets within that buffer and has to be invalidated after
 * use.
 */
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Parses a textual name into storage held by the object itself, so the pointer from get() is good
// only while the object lives. The buffer wraps the string's own bytes without copying, and
// kel_buffer_add marks them as used so that the parser sees them as input. The root is passed as
// origin, which makes a name without a final dot absolute as well.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const std::string &text) {
    dns_fixedname_init(&fn);
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
    kel_buffer_add(&b, unsigned(text.size()));
    // EXPECT rather than ASSERT, since a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(dns_name_fromtext(&fn.name, &b, dns_rootname, 0, nullptr), KEL_R_SUCCESS);
  }
  dns_name_t *get() { return &fn.name; }
};

// An rdata list of A records 10.0.0.1 .. 10.0.0.n.
struct AList {
  // Backing bytes of the rdata. Both vectors get their full size before any address is taken, and
  // must not be resized later: the rdatas point into addrs, and the list links the elements of
  // rdatas.
  std::vector<std::array<unsigned char, 4>> addrs;
  std::vector<dns_rdata_t> rdatas;
  dns_rdatalist_t list;
  // A view of the list above, not a snapshot: unlinking a record from the list changes the count
  // reported here.
  dns_rdataset_t rds;
  explicit AList(unsigned int n, dns_ttl_t ttl = 300) {
    addrs.resize(n);
    rdatas.resize(n);
    dns_rdatalist_init(&list);
    list.rdclass = dns_rdataclass_in;
    list.type = dns_rdatatype_a;
    list.ttl = ttl;
    for (unsigned int i = 0; i < n; i++) {
      // The last octet is the position counted from 1, so it stays distinct and nonzero for up to
      // 255 records.
      addrs[i] = {10, 0, 0, static_cast<unsigned char>(i + 1)};
      kel_region_t r{addrs[i].data(), 4};
      dns_rdata_init(&rdatas[i]);
      dns_rdata_fromregion(&rdatas[i], dns_rdataclass_in, dns_rdatatype_a, &r);
      dns_rdatalist_append(&list, &rdatas[i]);
    }
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), KEL_R_SUCCESS);
  }
  ~AList() {
    // Runs before the members are destroyed, so the set lets go of the list while the list and its
    // records still exist.
    dns_rdataset_disassociate(&rds);
    dns_rdataset_invalidate(&rds);
  }
};

// The last octets of the A records in a rendered message section.
std::vector<int> last_octets(const unsigned char *p, unsigned int len, unsigned int count) {
  std::vector<int> out;
  unsigned int i = 0;
  for (unsigned int k = 0; k < count && i < len; k++) {
    // owner: a name or a pointer
    while (i < len && p[i] != 0 && (p[i] & 0xc0) != 0xc0) i += p[i] + 1u;
    // A pointer takes two bytes and ends the name; otherwise the loop stopped on the one-byte root
    // label.
    i += (p[i] & 0xc0) == 0xc0 ? 2 : 1;
    i += 10;  // type, class, ttl, rdlength
    out.push_back(p[i + 3]);
    i += 4;
  }
  return out;
}

TEST(Rdataset, ListIteration) {
  AList a(3);
  EXPECT_TRUE(dns_rdataset_isassociated(&a.rds));
  EXPECT_EQ(dns_rdataset_count(&a.rds), 3u);
  std::vector<int> seen;
  for (kel_result_t r = dns_rdataset_first(&a.rds); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(&a.rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&a.rds, &rdata);
    seen.push_back(rdata.data[3]);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // The clone is bound to the same list, as the pointer comparison below shows, and has its own
  // association: ending it leaves the original set usable.
  dns_rdataset_t clone;
  dns_rdataset_init(&clone);
  dns_rdataset_clone(&a.rds, &clone);
  EXPECT_EQ(dns_rdataset_count(&clone), 3u);
  dns_rdatalist_t *back = nullptr;
  EXPECT_EQ(dns_rdatalist_fromrdataset(&clone, &back), KEL_R_SUCCESS);
  EXPECT_EQ(back, &a.list);
  dns_rdataset_disassociate(&clone);
  EXPECT_FALSE(dns_rdataset_isassociated(&clone));

  // With no records the first step already reports KEL_R_NOMORE, so the usual first/next loop runs
  // zero times.
  AList empty(0);
  EXPECT_EQ(dns_rdataset_first(&empty.rds), KEL_R_NOMORE);
  dns_rdatalist_unlink(&a.list, &a.rdatas[1]);
  EXPECT_EQ(dns_rdataset_count(&a.rds), 2u);
}

TEST(Rdataset, TotextLines) {
  AList a(2);
  Name owner("www.example.");
  char buf[256];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_rdataset_totext(&a.rds, owner.get(), false, false, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(buf, b.used),
            "www.example.\t300\tIN\tA\t10.0.0.1\nwww.example.\t300\tIN\tA\t10.0.0.2\n");
  // Too small: nothing written, NOSPACE for the caller to grow the buffer.
  kel_buffer_init(&b, buf, 40);
  EXPECT_EQ(dns_rdataset_totext(&a.rds, owner.get(), false, false, &b), KEL_R_NOSPACE);
  EXPECT_EQ(b.used, 0u);

  // A question has no TTL, hence the two adjacent tabs in the expected text. The two true flags
  // give the owner without its final dot and the leading semicolon.
  dns_rdataset_t q;
  dns_rdataset_init(&q);
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_aaaa);
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_rdataset_totext(&q, owner.get(), true, true, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(buf, b.used), ";www.example\t\tIN\tAAAA\n");
  dns_rdataset_disassociate(&q);
}

TEST(Rdataset, TowireCompressesOwnersAndCounts) {
  AList a(3);
  Name owner("www.example.");
  unsigned char buf[512];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  unsigned int count = 0;
  ASSERT_EQ(dns_rdataset_towire(&a.rds, owner.get(), &cctx, &b, 0, &count), KEL_R_SUCCESS);
  EXPECT_EQ(count, 3u);
  // First record: full owner (13) + 10 + 4; the others use a pointer.
  EXPECT_EQ(b.used, 13u + 14u + 2 * (2u + 14u));
  // The second record starts at 13 + 10 + 4 = 27. Its owner is a pointer to offset 0, because this
  // buffer has no message header in front of the first owner.
  EXPECT_EQ(buf[27], 0xc0);
  EXPECT_EQ(buf[28], 0x00);
  EXPECT_EQ(last_octets(buf, b.used, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(a.rds.attributes & DNS_RDATASETATTR_RENDERED, 0u);
  dns_compress_invalidate(&cctx);
}

TEST(Rdataset, RepeatedOwnersRenderAsTheCompressionTableWould) {
  // The records of a set share their owner; whatever shortcut the set
  // takes, the bytes must be those of rendering every owner on its own:
  // at the start of a message, just below and at the 16K pointer limit
  // (owners beyond it cannot be pointed at), after an earlier spelling of
  // the owner that a case-sensitive table must not reuse, and with a
  // 255-octet owner.
  std::string longname;
  for (int i = 0; i < 3; i++) longname += std::string(63, char('a' + i)) + ".";
  // Wire length is 3 * 64 + 62 + 1 = 255, the longest a name can be.
  longname += std::string(61, 'd') + ".";
  struct Case {
    unsigned int at;
    const char *before;  // a name rendered first at 12, or NULL
    bool sensitive;
    std::string owner;
  } cases[] = {
      {12, nullptr, false, "www.example."},
      {0x3ff0, nullptr, false, "www.example."},
      {0x3fff, nullptr, false, "www.example."},
      {0x4000, nullptr, false, "www.example."},
      {0x4000, "www.example.", false, "www.example."},
      {40, "www.example.", true, "WwW.Example."},
      {40, "WwW.Example.", true, "WwW.Example."},
      {40, "www.example.", false, "WWW.EXAMPLE."},
      {0x3f00, nullptr, false, longname},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " " + c.owner);
    AList a(5);
    Name owner(c.owner);
    // Both buffers start zeroed, so the skipped header and gap compare equal and a mismatch can
    // only come from rendered bytes.
    std::vector<unsigned char> got(0x6000), want(0x6000);
    kel_buffer_t gb, wb;
    dns_compress_t gc, wc;
    // Gives both buffers the same history, each with its own compression table. The tuples hold
    // pointers, so the loop works on the variables above and not on copies.
    for (auto [buf, b, cctx] : {std::tuple{&got, &gb, &gc}, std::tuple{&want, &wb, &wc}}) {
      kel_buffer_init(b, buf->data(), unsigned(buf->size()));
      dns_compress_init(cctx, -1, nullptr);
      dns_compress_setsensitive(cctx, c.sensitive);
      // Leaves room for the 12-byte message header, so names get the offsets they would have in a
      // real message.
      kel_buffer_add(b, 12);
      if (c.before != nullptr) {
        Name before(c.before);
        ASSERT_EQ(dns_name_towire(before.get(), cctx, b), KEL_R_SUCCESS);
      }
      kel_buffer_add(b, c.at - b->used);
    }
    unsigned int count = 0;
    ASSERT_EQ(dns_rdataset_towire(&a.rds, owner.get(), &gc, &gb, 0, &count), KEL_R_SUCCESS);
    EXPECT_EQ(count, 5u);
    // The reference rendering: each owner goes through the compression table separately, followed
    // by the fixed fields written by hand. The 300 has to match the default TTL of AList.
    for (unsigned int i = 0; i < 5; i++) {
      ASSERT_EQ(dns_name_towire(owner.get(), &wc, &wb), KEL_R_SUCCESS);
      kel_buffer_putuint16(&wb, dns_rdatatype_a);
      kel_buffer_putuint16(&wb, dns_rdataclass_in);
      kel_buffer_putuint32(&wb, 300);
      kel_buffer_putuint16(&wb, 4);
      kel_buffer_putmem(&wb, a.addrs[i].data(), 4);
    }
    ASSERT_EQ(gb.used, wb.used);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + gb.used, want.begin()));
    dns_compress_invalidate(&gc);
    dns_compress_invalidate(&wc);
  }
}

TEST(Rdataset, NoSpaceRollsBackOrKeepsWhatFits) {
  AList a(3);
  Name owner("www.example.");
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    unsigned char buf[512];
    kel_buffer_t b;
    // Room for the first two records only.
    kel_buffer_init(&b, buf, 13 + 14 + 16 + 5);
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, nullptr);
    // A value neither outcome expects, so the checks below prove that the call stored a count even
    // when it failed.
    unsigned int count = 99;
    kel_result_t r = partial ? dns_rdataset_towirepartial(&a.rds, owner.get(), &cctx, &b, nullptr,
                                                          nullptr, 0, &count, nullptr)
                             : dns_rdataset_towire(&a.rds, owner.get(), &cctx, &b, 0, &count);
    EXPECT_EQ(r, KEL_R_NOSPACE);
    if (partial) {
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(b.used, 13u + 14u + 16u);
    } else {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(b.used, 0u);
      // The owner was forgotten by the compression table too: rendering it
      // again in a fresh buffer must not point at the rolled-back bytes.
      unsigned char buf2[64];
      kel_buffer_t b2;
      kel_buffer_init(&b2, buf2, sizeof(buf2));
      ASSERT_EQ(dns_name_towire(owner.get(), &cctx, &b2), KEL_R_SUCCESS);
      // 13 bytes is the full name; a stale table entry would have produced a 2-byte pointer
      // instead.
      EXPECT_EQ(b2.used, 13u);
    }
    dns_compress_invalidate(&cctx);
  }
}

// Gives even last octets rank 0 and odd ones rank 1; lower ranks are rendered first.
int rank_even_first(const dns_rdata_t *rdata, const void *) { return rdata->data[3] % 2; }

TEST(Rdataset, Ordering) {
  Name owner("a.example.");
  // Renders the set and returns the order of its last octets. It uses EXPECT because a fatal
  // assertion cannot appear in a lambda that returns a value. Each call starts with a new buffer
  // and table, so one set can be rendered repeatedly. The largest case, 40 records, needs 11 + 14
  // + 39 * 16 = 649 of the 1024 bytes.
  auto render = [&](AList &a, dns_rdatasetorderfunc_t order) {
    unsigned char buf[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, nullptr);
    unsigned int count = 0;
    EXPECT_EQ(dns_rdataset_towiresorted(&a.rds, owner.get(), &cctx, &b, order, nullptr, 0, &count),
              KEL_R_SUCCESS);
    dns_compress_invalidate(&cctx);
    return last_octets(buf, b.used, count);
  };
  {
    AList a(5);
    a.rds.attributes |= DNS_RDATASETATTR_FIXEDORDER;
    // Without the fixed-order attribute this count would make rendering start at the third record,
    // as the cyclic case further down shows; here it must have no effect.
    a.rds.count = 2;
    EXPECT_EQ(render(a, nullptr), (std::vector<int>{1, 2, 3, 4, 5}));
    // Stable rank: even last octets first, each group in list order.
    EXPECT_EQ(render(a, rank_even_first), (std::vector<int>{2, 4, 1, 3, 5}));
  }
  {
    // More records than the renderer keeps on its stack.
    AList a(40);
    a.rds.attributes |= DNS_RDATASETATTR_FIXEDORDER;
    std::vector<int> want, even, odd;
    for (int i = 1; i <= 40; i++) (i % 2 == 0 ? even : odd).push_back(i);
    want = even;
    want.insert(want.end(), odd.begin(), odd.end());
    EXPECT_EQ(render(a, rank_even_first), want);
  }
  {
    AList a(5);
    a.rds.count = 2;  // cyclic: start at the third record
    EXPECT_EQ(render(a, nullptr), (std::vector<int>{3, 4, 5, 1, 2}));
  }
  {
    AList a(6);
    a.rds.attributes |= DNS_RDATASETATTR_RANDOMIZE;
    // Collects distinct orders. Six records have 720, so asking for more than 5 among 50
    // renderings is a loose bound that a working shuffle will practically always meet. Sorting a
    // copy checks that no record was lost or repeated.
    std::set<std::vector<int>> orders;
    for (int i = 0; i < 50; i++) {
      auto o = render(a, nullptr);
      std::vector<int> sorted = o;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6}));
      orders.insert(o);
    }
    EXPECT_GT(orders.size(), 5u);
  }
  // A given order: each count below n! names another of the n! orders.
  for (unsigned int n : {1u, 2u, 3u, 4u}) {
    AList a(n);
    a.rds.attributes |= DNS_RDATASETATTR_GIVENORDER;
    unsigned int orders = 1;
    for (unsigned int i = 2; i <= n; i++) orders *= i;
    std::set<std::vector<int>> seen;
    // Rendering twice with one count must give the same order, and the set must end up with n!
    // members. Together these show that each count picks its own order: four records need 24
    // different results from counts 0 to 23.
    for (unsigned int c = 0; c < orders; c++) {
      a.rds.count = c;
      auto o = render(a, nullptr);
      EXPECT_EQ(render(a, nullptr), o) << "count " << c;
      seen.insert(o);
    }
    EXPECT_EQ(seen.size(), orders) << n << " records";
  }
}

TEST(Rdataset, QuestionRendersOwnerTypeClass) {
  dns_rdataset_t q;
  dns_rdataset_init(&q);
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_mx);
  // The set holds no records, yet rendering it reports a count of 1 below, for the single question
  // entry.
  EXPECT_EQ(dns_rdataset_count(&q), 0u);
  Name owner("example.");
  unsigned char buf[64];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  unsigned int count = 0;
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  ASSERT_EQ(dns_rdataset_towire(&q, owner.get(), &cctx, &b, 0, &count), KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  EXPECT_EQ(count, 1u);
  // The owner takes 1 + 7 + 1 = 9 bytes, then two each for type (MX is 15) and class (IN is 1). A
  // question carries no TTL or rdata.
  ASSERT_EQ(b.used, 9u + 4u);
  EXPECT_EQ(std::memcmp(buf + 9, "\x00\x0f\x00\x01", 4), 0);
  dns_rdataset_disassociate(&q);
}

struct Seen {
  std::vector<std::string> names;
};
// Callback for the additional-data walk: arg is the Seen to append to. The name is copied out as
// text, and returning success lets the walk go on to the next record.
kel_result_t add(void *arg, const dns_name_t *name, dns_rdatatype_t) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  static_cast<Seen *>(arg)->names.push_back(buf);
  return KEL_R_SUCCESS;
}

TEST(Rdataset, AdditionalDataForEveryRecord) {
  // MX rdata: a two-byte preference (10), then the labels of the exchange. The literal is split
  // because e is a hex digit and would be swallowed by the \x07 escape. The string's terminating
  // zero serves as the root label, so sizeof must include it.
  unsigned char mx1[] = "\x00\x0a\x02mx\x07" "example";
  unsigned char mx2[] = "\x00\x14\x03mx2\x07" "example";
  dns_rdata_t r1 = DNS_RDATA_INIT, r2 = DNS_RDATA_INIT;
  kel_region_t g1{mx1, sizeof(mx1)}, g2{mx2, sizeof(mx2)};
  dns_rdata_fromregion(&r1, dns_rdataclass_in, dns_rdatatype_mx, &g1);
  dns_rdata_fromregion(&r2, dns_rdataclass_in, dns_rdatatype_mx, &g2);
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = dns_rdataclass_in;
  list.type = dns_rdatatype_mx;
  dns_rdatalist_append(&list, &r1);
  dns_rdatalist_append(&list, &r2);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  ASSERT_EQ(dns_rdataset_fromrdatalist(&list, &rds), KEL_R_SUCCESS);
  Seen seen;
  ASSERT_EQ(dns_rdataset_additionaldata(&rds, add, &seen), KEL_R_SUCCESS);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"mx.example", "mx2.example"}));
  dns_rdataset_disassociate(&rds);
}

TEST(Rdataset, TrimTtl) {
  AList a(1, 3600), s(1, 7200);
  dns_rdata_rrsig_t sig{};
  sig.originalttl = 1800;
  // At time 1000 the signature has 600 seconds left, less than the original TTL of 1800 and both
  // current TTLs, so 600 is the limit that applies to both sets.
  sig.timeexpire = 1000 + 600;
  dns_rdataset_trimttl(&a.rds, &s.rds, &sig, 1000, false);
  EXPECT_EQ(a.rds.ttl, 600u);
  EXPECT_EQ(s.rds.ttl, 600u);
  // Expired: 0, or at most 120 seconds when expired data is accepted.
  sig.timeexpire = 900;
  // The call lowers the TTLs in place, so they are raised again before each case; otherwise an
  // earlier, smaller value would hide the result.
  a.rds.ttl = s.rds.ttl = 3600;
  dns_rdataset_trimttl(&a.rds, &s.rds, &sig, 1000, false);
  EXPECT_EQ(a.rds.ttl, 0u);
  a.rds.ttl = s.rds.ttl = 3600;
  dns_rdataset_trimttl(&a.rds, &s.rds, &sig, 1000, true);
  EXPECT_EQ(a.rds.ttl, 120u);
  // Serial arithmetic across the 32-bit wrap.
  sig.timeexpire = 100;
  a.rds.ttl = s.rds.ttl = 3600;
  dns_rdataset_trimttl(&a.rds, &s.rds, &sig, 0xffffff00U, false);
  EXPECT_EQ(a.rds.ttl, 356u);
}

TEST(Rdataset, TrustTexts) {
  dns_rdataset_t rds;
  AList a(1);
  dns_rdataset_settrust(&a.rds, dns_trust_secure);
  EXPECT_EQ(a.rds.trust, dns_trust_secure);
  EXPECT_STREQ(dns_trust_totext(dns_trust_glue), "glue");
  // A value outside the known trust levels still yields a printable string.
  EXPECT_STREQ(dns_trust_totext(200), "bad");
  (void)rds;
}

}  // namespace
