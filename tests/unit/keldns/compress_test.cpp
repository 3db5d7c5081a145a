#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Name {
  dns_fixedname_t fn;
  explicit Name(const std::string &text) {
    dns_fixedname_init(&fn);
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
    kel_buffer_add(&b, unsigned(text.size()));
    EXPECT_EQ(dns_name_fromtext(&fn.name, &b, dns_rootname, 0, nullptr), KEL_R_SUCCESS);
  }
  dns_name_t *operator&() { return &fn.name; }
};

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A message being rendered: a 12-byte header and the names after it.
struct Renderer {
  unsigned char data[0x6000];
  kel_buffer_t b;
  dns_compress_t cctx;
  Renderer() {
    kel_buffer_init(&b, data, sizeof(data));
    std::memset(data, 0, 12);
    kel_buffer_add(&b, 12);
    dns_compress_init(&cctx, -1, nullptr);
  }
  ~Renderer() { dns_compress_invalidate(&cctx); }
  bool sibling = false;  // through dns_name_towiresibling
  Bytes put(const char *text) {
    Name n(text);
    unsigned int start = kel_buffer_usedlength(&b);
    EXPECT_EQ(sibling ? dns_name_towiresibling(&n, &cctx, &b) : dns_name_towire(&n, &cctx, &b),
              KEL_R_SUCCESS);
    return Bytes(data + start, data + kel_buffer_usedlength(&b));
  }
};

TEST(Compress, RepeatedSuffixesBecomePointers) {
  Renderer r;
  EXPECT_EQ(r.put("www.example.com."), bytes(std::string("\3www\7example\3com\0", 17)));
  // "example.com." starts at 16 (0x10), the whole first name at 12.
  EXPECT_EQ(r.put("mail.example.com."), bytes(std::string("\4mail\xc0\x10", 7)));
  EXPECT_EQ(r.put("example.com."), bytes("\xc0\x10"));
  EXPECT_EQ(r.put("WWW.EXAMPLE.COM."), bytes("\xc0\x0c"));
  // The second name's own prefix is a target too: "x.mail.example.com."
  // points at "mail.example.com." (offset 29 = 0x1d).
  EXPECT_EQ(r.put("x.mail.example.com."), bytes(std::string("\1x\xc0\x1d", 4)));
  EXPECT_EQ(r.put("org."), bytes(std::string("\3org\0", 5)));
  EXPECT_EQ(r.put("."), bytes(std::string("\0", 1)));

  // Everything parses back to the names that went in.
  const char *names[] = {"www.example.com.", "mail.example.com.", "example.com.",
                         "www.example.com.", "x.mail.example.com.", "org.", "."};
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  kel_buffer_t src;
  kel_buffer_init(&src, r.data, kel_buffer_usedlength(&r.b));
  kel_buffer_add(&src, kel_buffer_usedlength(&r.b));
  kel_buffer_forward(&src, 12);
  kel_buffer_setactive(&src, kel_buffer_remaininglength(&src));
  for (const char *t : names) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), KEL_R_SUCCESS) << t;
    Name want(t);
    EXPECT_TRUE(dns_name_equal(n, &want)) << t;
  }
  EXPECT_EQ(kel_buffer_remaininglength(&src), 0u);
}

TEST(Compress, SensitiveNeedsTheSameSpelling) {
  Renderer r;
  dns_compress_setsensitive(&r.cctx, true);
  r.put("www.example.com.");
  EXPECT_EQ(r.put("WWW.EXAMPLE.com."), bytes(std::string("\3WWW\7EXAMPLE\xc0\x18", 14)));
  EXPECT_EQ(r.put("www.example.com."), bytes("\xc0\x0c"));

  // Labels of every size around a word differ in the case of one octet:
  // only the exact spelling is a target.
  for (std::string label : {"ab", "abc", "abcdefg", "abcdefgh", "abcdefghijklmnop"}) {
    SCOPED_TRACE(label);
    Renderer s;
    dns_compress_setsensitive(&s.cctx, true);
    s.put((label + ".x.").c_str());
    std::string upper = label;
    upper.back() = char(upper.back() - 'a' + 'A');
    Bytes want{static_cast<unsigned char>(upper.size())};
    want.insert(want.end(), upper.begin(), upper.end());
    unsigned int x = 12 + 1 + unsigned(label.size());  // where "x." starts
    want.push_back(0xc0);
    want.push_back(static_cast<unsigned char>(x));
    EXPECT_EQ(s.put((upper + ".x.").c_str()), want);
    EXPECT_EQ(s.put((label + ".x.").c_str()), bytes("\xc0\x0c"));
  }
}

// Names one after the other under the same suffix (a zone's hosts in
// order) through the renderer that takes the suffix found for the name
// before without looking it up again: each must still be what the table
// holds (what the plain renderer gives), in both case modes, and never a
// suffix that only looks alike.
TEST(Compress, NamesUnderTheSuffixOfTheNameBefore) {
  struct Step {
    const char *name;
    std::string want;
  };
  struct Case {
    const char *what;
    bool sensitive;
    std::vector<Step> steps;
  };
  // "a.example.com." is written whole at 12: "example.com." at 14 (0x0e),
  // "com." at 22 (0x16).
  const std::string a("\1a\7example\3com\0", 15);
  const Case cases[] = {
      {"siblings point at the suffix; a sibling met before, at itself", false,
       {{"a.example.com.", a},
        {"b.example.com.", std::string("\1b\xc0\x0e", 4)},
        {"c.example.com.", std::string("\1c\xc0\x0e", 4)},
        {"b.example.com.", std::string("\xc0\x1b", 2)},
        {"d.example.com.", std::string("\1d\xc0\x0e", 4)}}},
      {"a suffix of the same length that differs is not taken", false,
       {{"a.example.com.", a},
        {"b.example.net.", std::string("\1b\7example\3net\0", 15)},
        {"c.example.com.", std::string("\1c\xc0\x0e", 4)},
        {"d.example.net.", std::string("\1d\xc0\x1d", 4)}}},
      {"case-blind: another spelling of the suffix is the suffix", false,
       {{"a.example.com.", a},
        {"b.EXAMPLE.com.", std::string("\1b\xc0\x0e", 4)},
        {"c.Example.COM.", std::string("\1c\xc0\x0e", 4)}}},
      {"case-sensitive: another spelling is written out, then found itself", true,
       {{"a.example.com.", a},
        {"b.EXAMPLE.com.", std::string("\1b\7EXAMPLE\xc0\x16", 12)},
        {"c.example.com.", std::string("\1c\xc0\x0e", 4)},
        {"d.EXAMPLE.com.", std::string("\1d\xc0\x1d", 4)}}},
      {"a deeper name, then siblings under its suffix", false,
       {{"a.example.com.", a},
        {"x.y.example.com.", std::string("\1x\1y\xc0\x0e", 6)},
        {"z.y.example.com.", std::string("\1z\xc0\x1d", 4)},
        {"w.example.com.", std::string("\1w\xc0\x0e", 4)}}},
  };
  const std::size_t ncases = std::size(cases);
  for (std::size_t pass = 0; pass < 2 * ncases; pass++) {
    const Case &c = cases[pass % ncases];
    const bool sibling = pass < ncases;
    SCOPED_TRACE(c.what);
    Renderer r;
    r.sibling = sibling;
    dns_compress_setsensitive(&r.cctx, c.sensitive);
    for (const Step &step : c.steps) EXPECT_EQ(r.put(step.name), bytes(step.want)) << step.name;
  }
}

TEST(Compress, MethodsNoneAndNoSpace) {
  Renderer r;
  r.put("www.example.com.");
  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_NONE);
  EXPECT_EQ(dns_compress_getmethods(&r.cctx), unsigned(DNS_COMPRESS_NONE));
  EXPECT_EQ(r.put("example.com."), bytes(std::string("\7example\3com\0", 13)));
  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_ALL);

  unsigned char small[14];
  kel_buffer_t t;
  kel_buffer_init(&t, small, sizeof(small));
  kel_buffer_add(&t, 12);
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  Name n("a.example.");
  EXPECT_EQ(dns_name_towire(&n, &cctx, &t), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&t), 12u);
  EXPECT_EQ(cctx.count, 0u);
}

TEST(Compress, OnlyOffsetsBelow0x4000AreTargets) {
  Renderer r;
  kel_buffer_add(&r.b, 0x4000 - 12);  // the next name starts at 0x4000
  EXPECT_EQ(r.put("a.example."), bytes(std::string("\1a\7example\0", 11)));
  EXPECT_EQ(r.put("b.example."), bytes(std::string("\1b\7example\0", 11)));

  // A name that starts below 0x4000 but whose suffix lies above it: only
  // the suffixes below 0x4000 are remembered.
  Renderer s;
  kel_buffer_add(&s.b, 0x4000 - 12 - 2);
  s.put("a.example.");  // "a" at 0x3ffe, "example." at 0x4000
  EXPECT_EQ(s.put("a.example."), (Bytes{0xff, 0xfe}));
  EXPECT_EQ(s.put("b.example."), bytes(std::string("\1b\7example\0", 11)));
}

// A name whose first labels became targets and whose last ones could not
// (they lie at 0x4000 or beyond, or the table filled up on the way) is
// still found whole, and under it, by the names after it; names under
// its last labels are not.
TEST(Compress, ANameHalfTakenIsFoundByTheNamesAfterIt) {
  struct Case {
    const char *what;
    unsigned int fill;  // single-label names written first
    unsigned int pad;   // octets after them
  } cases[] = {
      {"across 0x4000", 1, 0},
      {"the table full on the way", DNS_COMPRESS_TABLESIZE - 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Renderer r;
    for (unsigned int i = 0; i < c.fill; i++) r.put(("n" + std::to_string(1000 + i) + ".").c_str());
    unsigned int at = kel_buffer_usedlength(&r.b);
    if (c.fill == 1) {
      // "a" and "b" below 0x4000, "c." from 0x4000 on.
      kel_buffer_add(&r.b, 0x4000 - 4 - at);
      at = 0x4000 - 4;
    }
    ASSERT_EQ(r.put("a.b.c."), bytes(std::string("\1a\1b\1c\0", 7)));
    Bytes to_a{static_cast<unsigned char>(0xc0 | (at >> 8)), static_cast<unsigned char>(at)};
    Bytes to_b{static_cast<unsigned char>(0xc0 | ((at + 2) >> 8)),
               static_cast<unsigned char>(at + 2)};
    EXPECT_EQ(r.cctx.count, c.fill + 2);
    EXPECT_EQ(r.put("a.b.c."), to_a);
    EXPECT_EQ(r.put("B.C."), to_b);
    Bytes z = bytes("\1z");
    z.insert(z.end(), to_a.begin(), to_a.end());
    EXPECT_EQ(r.put("z.a.b.c."), z);
    EXPECT_EQ(r.put("c."), bytes(std::string("\1c\0", 3)));
    EXPECT_EQ(r.put("y.c."), bytes(std::string("\1y\1c\0", 5)));
  }
}

TEST(Compress, RollbackForgetsLaterNames) {
  Renderer r;
  r.put("www.example.com.");
  unsigned int mark = kel_buffer_usedlength(&r.b);
  r.put("host.example.net.");
  dns_compress_rollback(&r.cctx, static_cast<std::uint16_t>(mark));
  kel_buffer_subtract(&r.b, kel_buffer_usedlength(&r.b) - mark);
  // "example.net." was rolled back; "example.com." still counts.
  EXPECT_EQ(r.put("mail.example.net."), bytes(std::string("\4mail\7example\3net\0", 18)));
  EXPECT_EQ(r.put("mail.example.com."), bytes(std::string("\4mail\xc0\x10", 7)));
  EXPECT_EQ(r.put("host.example.net."), bytes(std::string("\4host\xc0\x22", 7)));

  // Taking back the very first name forgets it too: what is written there
  // next is what later names point at.
  Renderer s;
  s.put("www.example.com.");
  dns_compress_rollback(&s.cctx, 12);
  kel_buffer_subtract(&s.b, kel_buffer_usedlength(&s.b) - 12);
  EXPECT_EQ(s.put("abc.example.org."), bytes(std::string("\3abc\7example\3org\0", 17)));
  EXPECT_EQ(s.put("www.example.com."), bytes(std::string("\3www\7example\3com\0", 17)));
  EXPECT_EQ(s.put("abc.example.org."), bytes("\xc0\x0c"));
  EXPECT_EQ(s.put("www.example.com."), bytes("\xc0\x1d"));
}

TEST(Compress, ManyNamesFillTheTableSafely) {
  Renderer r;
  for (int i = 0; i < 3000; i++) {
    std::string t = "n" + std::to_string(i) + ".zone" + std::to_string(i % 7) + ".example.";
    Name n(t);
    ASSERT_EQ(dns_name_towire(&n, &r.cctx, &r.b), KEL_R_SUCCESS);
  }
  EXPECT_LE(r.cctx.count, DNS_COMPRESS_TABLESIZE);
  // Still parses back.
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  kel_buffer_t src;
  kel_buffer_init(&src, r.data, kel_buffer_usedlength(&r.b));
  kel_buffer_add(&src, kel_buffer_usedlength(&r.b));
  kel_buffer_forward(&src, 12);
  kel_buffer_setactive(&src, kel_buffer_remaininglength(&src));
  for (int i = 0; i < 3000; i++) {
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), KEL_R_SUCCESS) << i;
    Name want("n" + std::to_string(i) + ".zone" + std::to_string(i % 7) + ".example.");
    ASSERT_TRUE(dns_name_equal(n, &want)) << i;
  }
}

// A context kept from one message to the next is started afresh with
// dns_compress_restart, which clears only the buckets the last message
// used (or all of them after many names).  Whatever the last message
// left, the next one renders as in a new context, and the table is empty.
TEST(Compress, ARestartedContextRendersAsANewOne) {
  struct Case {
    const char *what;
    int names;      // names in the first message
    bool rollback;  // then take them all back
    bool sensitive;
  };
  const Case cases[] = {
      {"nothing written", 0, false, false},
      {"one name", 1, false, false},
      {"a few names", 5, false, true},
      // 32 nodes (three for the first name, two for each new zone, one for
      // each host after): the most whose buckets are cleared one by one.
      {"32 nodes", 26, false, false},
      {"33 nodes: all buckets cleared", 27, false, false},
      {"a full table", 3000, false, false},
      {"names taken back", 20, true, false},
  };
  auto name_of = [](int i) {
    return "h" + std::to_string(i) + ".z" + std::to_string(i % 5) + ".example.";
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Renderer kept;
    dns_compress_setsensitive(&kept.cctx, c.sensitive);
    for (int i = 0; i < c.names; i++) kept.put(name_of(i).c_str());
    if (c.rollback) {
      dns_compress_rollback(&kept.cctx, 12);
      kel_buffer_subtract(&kept.b, kel_buffer_usedlength(&kept.b) - 12);
    }
    if (c.names == 26 || c.names == 27) {
      EXPECT_EQ(kept.cctx.nodes, unsigned(c.names + 6));
    }
    dns_compress_restart(&kept.cctx, -1, nullptr);
    EXPECT_EQ(kept.cctx.nodes, 0u);
    EXPECT_EQ(kept.cctx.count, 0u);
    EXPECT_FALSE(dns_compress_getsensitive(&kept.cctx));
    EXPECT_EQ(dns_compress_getmethods(&kept.cctx), unsigned(DNS_COMPRESS_ALL));
    for (unsigned int b = 0; b < DNS_COMPRESS_BUCKETS; b++)
      ASSERT_EQ(kept.cctx.buckets[b], 0xffff) << "bucket " << b;

    // The next message, over the same bytes the last one wrote: the same
    // names again (shifted, so old offsets hold other octets), then some
    // new ones beside them.
    kel_buffer_subtract(&kept.b, kel_buffer_usedlength(&kept.b) - 12);
    Renderer fresh;
    for (Renderer *r : {&kept, &fresh}) r->put("x.example.");
    for (int i = 0; i < 60; i++) {
      std::string t = i % 2 == 0 ? name_of(i) : "n" + std::to_string(i) + ".z1.example.";
      ASSERT_EQ(kept.put(t.c_str()), fresh.put(t.c_str())) << t;
    }
    EXPECT_EQ(kept.cctx.nodes, fresh.cctx.nodes);
    EXPECT_EQ(kept.cctx.count, fresh.cctx.count);
  }
}

// Suffixes are hashed and matched eight octets at a time: labels of every
// length around a word, names shorter than a word, and letters that fold
// next to octets that must not ('@' '[' '`' '{' and octets above 0x7f).
TEST(Compress, MatchesAcrossWordsAndFoldsOnlyLetters) {
  struct Case {
    const char *first;
    const char *second;
    Bytes want;  // the second name as rendered after the first at 12
  } cases[] = {
      {"a.", "A.", {0xc0, 0x0c}},
      {"abcdefg.x.", "ABCDEFG.X.", {0xc0, 0x0c}},
      {"abcdefgh.x.", "abcdefgH.x.", {0xc0, 0x0c}},
      {"abcdefghijklmnopq.x.", "ABCDEFGHIJKLMNOPQ.x.", {0xc0, 0x0c}},
      {"abcdefghijklmnopqrstuvwxyz0123456789-abcdefghijklmnopqrstuvwxyz.x.",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ.X.",
       {0xc0, 0x0c}},
      // One octet apart at the end of a long label: only "x." is shared.
      {"abcdefghijklmnopq.x.", "abcdefghijklmnopr.x.",
       bytes(std::string("\21abcdefghijklmnopr\xc0\x1e", 20))},
      {"\\@x.y.", "\\`x.y.", bytes(std::string("\2`x\xc0\x0f", 5))},
      {"a\\[.y.", "a\\{.y.", bytes(std::string("\2a{\xc0\x0f", 5))},
      {"\\193bcdefghij.y.", "\\225bcdefghij.y.",
       bytes(std::string("\12\341bcdefghij\xc0\x17", 13))},
      {"zz.example.", "www.ZZ.EXAMPLE.", bytes(std::string("\3www\xc0\x0c", 6))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Renderer r;
    r.put(c.first);
    EXPECT_EQ(r.put(c.second), c.want);
  }
}

// Parses one name at `start` of `msg` (the active region runs to the end).
kel_result_t parse(const Bytes &msg, unsigned int start, dns_name_t *name,
                   unsigned int *after = nullptr,
                   dns_decompresstype_t type = DNS_DECOMPRESS_ANY, unsigned int options = 0) {
  static unsigned char store[70000];
  std::memcpy(store, msg.data(), msg.size());
  kel_buffer_t src;
  kel_buffer_init(&src, store, unsigned(msg.size()));
  kel_buffer_add(&src, unsigned(msg.size()));
  kel_buffer_forward(&src, start);
  kel_buffer_setactive(&src, kel_buffer_remaininglength(&src));
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, type);
  kel_result_t result = dns_name_fromwire(name, &src, &dctx, options, nullptr);
  if (after != nullptr) *after = src.current;
  return result;
}

Bytes label63(char c) {
  Bytes b{63};
  b.insert(b.end(), 63, static_cast<unsigned char>(c));
  return b;
}

TEST(Decompress, RejectsBadInput) {
  Bytes pad(12, 0);
  auto msg = [&](Bytes tail) {
    Bytes m = pad;
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  // A 257-octet name made of two halves joined by a pointer.
  Bytes longname;
  for (char c : {'a', 'b'}) {
    Bytes l = label63(c);
    longname.insert(longname.end(), l.begin(), l.end());
  }
  longname.push_back(0);  // 129 octets at 0
  for (char c : {'c', 'd'}) {
    Bytes l = label63(c);
    longname.insert(longname.end(), l.begin(), l.end());
  }
  longname.push_back(0xc0);
  longname.push_back(0x00);
  // The same with 61 octets in the last label: exactly 255.
  Bytes maxname;
  for (char c : {'a', 'b'}) {
    Bytes l = label63(c);
    maxname.insert(maxname.end(), l.begin(), l.end());
  }
  maxname.push_back(0);
  Bytes l = label63('c');
  maxname.insert(maxname.end(), l.begin(), l.end());
  maxname.push_back(61);
  maxname.insert(maxname.end(), 61, 'd');
  maxname.push_back(0xc0);
  maxname.push_back(0x00);

  Bytes flat;  // four 63-octet labels without pointers: 257 octets
  for (char c : {'a', 'b', 'c', 'd'}) {
    Bytes x = label63(c);
    flat.insert(flat.end(), x.begin(), x.end());
  }
  flat.push_back(0);

  struct Case {
    const char *what;
    Bytes msg;
    unsigned int start;
    kel_result_t result;
  } cases[] = {
      {"forward pointer", msg({0xc0, 14, 1, 'a', 0}), 12, DNS_R_BADPOINTER},
      {"self pointer", msg({0xc0, 12}), 12, DNS_R_BADPOINTER},
      {"pointer into itself", msg({1, 'a', 0xc0, 12}), 12, DNS_R_BADPOINTER},
      {"two-pointer loop", Bytes{0xc0, 2, 0xc0, 0, 0xc0, 2}, 4, DNS_R_BADPOINTER},
      {"pointer past the end", msg({0xc0, 0xff}), 12, DNS_R_BADPOINTER},
      {"truncated label", msg({3, 'w', 'w'}), 12, KEL_R_UNEXPECTEDEND},
      {"truncated pointer", msg({1, 'a', 0xc0}), 12, KEL_R_UNEXPECTEDEND},
      {"no root label", msg({1, 'a'}), 12, KEL_R_UNEXPECTEDEND},
      {"empty input", msg({}), 12, KEL_R_UNEXPECTEDEND},
      {"extended label type", msg({0x41, 0}), 12, DNS_R_BADLABELTYPE},
      {"reserved label type", msg({0x80, 0}), 12, DNS_R_BADLABELTYPE},
      {"too long flat", flat, 0, DNS_R_FORMERR},
      {"too long through a pointer", longname, 129, DNS_R_FORMERR},
      {"255 octets through a pointer", maxname, 129, KEL_R_SUCCESS},
      {"backward pointer", Bytes{1, 'x', 0, 1, 'a', 0xc0, 0}, 3, KEL_R_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    kel_result_t result = parse(c.msg, c.start, n);
    EXPECT_EQ(result, c.result) << dns_result_totext(result);
    if (result == KEL_R_SUCCESS) {
      EXPECT_TRUE(dns_name_isvalid(n));
      EXPECT_TRUE(dns_name_isabsolute(n));
    }
  }
}

// The labels come out as the message spells them, however the pointers
// split them into runs, and folded to lower case throughout with
// DOWNCASE (label lengths left alone).
TEST(Decompress, NamesSplitByPointersComeOutWhole) {
  // At 0: "Ab.C." (2 A b 1 C 0); at 6: "X." then a pointer to 3 ("C.");
  // at 10: a pointer to 6; at 12: a pointer to 10 (two hops).
  Bytes m{2, 'A', 'b', 1, 'C', 0, 1, 'X', 0xc0, 3, 0xc0, 6, 0xc0, 10,
          3, 'W', 'w', 'W', 0xc0, 12, 0x3f};
  struct Case {
    unsigned int start;
    unsigned int options;
    const char *want;  // the name, case as it must be
    unsigned int after;
  } cases[] = {
      {0, 0, "Ab.C.", 6},
      {0, DNS_NAME_DOWNCASE, "ab.c.", 6},
      {6, 0, "X.C.", 10},
      {10, 0, "X.C.", 12},
      {12, 0, "X.C.", 14},
      {14, 0, "WwW.X.C.", 20},
      {14, DNS_NAME_DOWNCASE, "www.x.c.", 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.want) + " from " + std::to_string(c.start));
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    unsigned int after = 0;
    ASSERT_EQ(parse(m, c.start, n, &after, DNS_DECOMPRESS_ANY, c.options), KEL_R_SUCCESS);
    Name want(c.want);
    dns_name_t *w = &want;
    EXPECT_TRUE(dns_name_caseequal(n, w));
    EXPECT_EQ(n->length, w->length);
    EXPECT_EQ(n->labels, w->labels);
    EXPECT_EQ(after, c.after);
    EXPECT_TRUE(dns_name_isvalid(n));
  }
}

TEST(Decompress, PositionMethodsAndOptions) {
  Bytes m{1, 'x', 0, 1, 'A', 0xc0, 0, 0xee};
  dns_fixedname_t fn;
  dns_name_t *n = dns_fixedname_initname(&fn);
  unsigned int after = 0;
  ASSERT_EQ(parse(m, 3, n, &after, DNS_DECOMPRESS_ANY, DNS_NAME_DOWNCASE), KEL_R_SUCCESS);
  EXPECT_EQ(after, 7u);  // just past the pointer
  Name want("a.x.");
  EXPECT_TRUE(dns_name_caseequal(n, &want));

  EXPECT_EQ(parse(m, 3, n, nullptr, DNS_DECOMPRESS_NONE), DNS_R_DISALLOWED);
  EXPECT_EQ(parse(m, 3, n, nullptr, DNS_DECOMPRESS_STRICT), DNS_R_DISALLOWED);
  EXPECT_EQ(parse(m, 0, n, &after, DNS_DECOMPRESS_NONE), KEL_R_SUCCESS);
  EXPECT_EQ(after, 3u);

  // The name may not run past the active region (e.g. an rdata's end).
  unsigned char store[] = {3, 'w', 'w', 'w', 0};
  kel_buffer_t src;
  kel_buffer_init(&src, store, sizeof(store));
  kel_buffer_add(&src, sizeof(store));
  kel_buffer_setactive(&src, 3);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  EXPECT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), KEL_R_UNEXPECTEDEND);
  EXPECT_EQ(src.current, 0u);

  // A target without room: no space, source not advanced.
  kel_buffer_setactive(&src, 5);
  unsigned char tiny[3];
  kel_buffer_t t;
  kel_buffer_init(&t, tiny, sizeof(tiny));
  dns_name_t plain;
  dns_name_init(&plain, nullptr);
  EXPECT_EQ(dns_name_fromwire(&plain, &src, &dctx, 0, &t), KEL_R_NOSPACE);
  EXPECT_EQ(src.current, 0u);
}

// A name sent whole is written where the target's free space starts, in
// the name's own buffer from its start, and right even when it lands on
// its own wire form; flat names of 255 octets and one more.
TEST(Decompress, WholeNamesLandWhereTheTargetSays) {
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  auto source_over = [](unsigned char *data, unsigned int len, kel_buffer_t *src) {
    kel_buffer_init(src, data, len);
    kel_buffer_add(src, len);
    kel_buffer_setactive(src, len);
  };

  // After what the target holds already.
  unsigned char wire[] = {3, 'W', 'w', 'w', 1, 'x', 0, 0xee};
  kel_buffer_t src;
  source_over(wire, sizeof(wire), &src);
  unsigned char out[64];
  kel_buffer_t t;
  kel_buffer_init(&t, out, sizeof(out));
  kel_buffer_putmem(&t, reinterpret_cast<const unsigned char *>("head"), 4);
  unsigned char offsets[DNS_NAME_MAXLABELS];
  dns_name_t n;
  dns_name_init(&n, offsets);
  ASSERT_EQ(dns_name_fromwire(&n, &src, &dctx, 0, &t), KEL_R_SUCCESS);
  EXPECT_EQ(n.ndata, out + 4);
  EXPECT_EQ(t.used, 11u);
  EXPECT_EQ(src.current, 7u);
  Name want("Www.x.");
  EXPECT_TRUE(dns_name_caseequal(&n, &want));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "head");
  EXPECT_EQ(offsets[0], 0u);
  EXPECT_EQ(offsets[1], 4u);
  EXPECT_EQ(offsets[2], 6u);

  // Into the name's own buffer, which held another name before.
  dns_fixedname_t fn;
  dns_name_t *own = dns_fixedname_initname(&fn);
  Name other("a.much.longer.name.than.the.next.");
  ASSERT_EQ(dns_name_copy(&other, own, nullptr), KEL_R_SUCCESS);
  source_over(wire, sizeof(wire), &src);
  ASSERT_EQ(dns_name_fromwire(own, &src, &dctx, DNS_NAME_DOWNCASE, nullptr), KEL_R_SUCCESS);
  Name lower("www.x.");
  EXPECT_TRUE(dns_name_caseequal(own, &lower));
  EXPECT_EQ(own->buffer->used, 7u);

  // Onto its own wire form, one octet further on.
  unsigned char shared[16] = {0, 3, 'a', 'b', 'c', 1, 'd', 0};
  source_over(shared + 1, 7, &src);
  kel_buffer_init(&t, shared + 2, 14);
  dns_name_init(&n, offsets);
  ASSERT_EQ(dns_name_fromwire(&n, &src, &dctx, 0, &t), KEL_R_SUCCESS);
  Name abc("abc.d.");
  EXPECT_TRUE(dns_name_caseequal(&n, &abc));
  EXPECT_TRUE(dns_name_isvalid(&n));

  struct Case {
    unsigned int length;
    kel_result_t result;
  } cases[] = {{255, KEL_R_SUCCESS}, {256, DNS_R_FORMERR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // 63-octet labels, then whatever makes up the length, then the root.
    Bytes flat;
    while (flat.size() + 1 < c.length) {
      unsigned int left = c.length - 1 - unsigned(flat.size());
      unsigned int k = left >= 64 ? 63 : left - 1;
      flat.push_back(static_cast<unsigned char>(k));
      flat.insert(flat.end(), k, 'q');
    }
    flat.push_back(0);
    ASSERT_EQ(flat.size(), c.length);
    source_over(flat.data(), unsigned(flat.size()), &src);
    dns_name_t *name = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromwire(name, &src, &dctx, 0, nullptr), c.result);
    if (c.result == KEL_R_SUCCESS) {
      EXPECT_EQ(name->length, c.length);
      EXPECT_TRUE(dns_name_isvalid(name));
    }
  }
}

}  // namespace
