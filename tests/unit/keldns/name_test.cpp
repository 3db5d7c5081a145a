/*
 * These unit tests check the dns_name functions: parsing text to wire form and back, ordering,
 * equality, hashing, building names from parts, property checks and memory ownership. Most tests
 * parse text through the Name fixture, call one library function on the result, and compare what
 * comes back as text, through totext(), or as raw octets and label counts. Many are table driven,
 * with SCOPED_TRACE naming the failing row. Failure cases also check that buffers keep their
 * earlier contents. The text filter is the one setting that outlives a call, so the test that
 * installs it must also remove it.
 */
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kel/mem.h>

namespace {

// A name parsed from text, owning its storage.
struct Name {
  dns_fixedname_t fn;
  // The parse status is kept instead of asserted, so tests can build names that are meant to fail.
  // Check it before relying on fn.name.
  kel_result_t result;
  explicit Name(const std::string &text, const dns_name_t *origin = dns_rootname,
                unsigned int options = 0) {
    dns_fixedname_init(&fn);
    kel_buffer_t b;
    // Initialising the buffer marks none of it as used, so the add call is what makes the text
    // readable by the parser. The const_cast is there because the buffer takes a non-const
    // pointer.
    kel_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
    kel_buffer_add(&b, unsigned(text.size()));
    result = dns_name_fromtext(&fn.name, &b, origin, options, nullptr);
  }
  // Taking the address of a Name yields the inner dns_name_t, so &n goes straight into library
  // calls. For a pointer to the Name itself, use new or std::addressof.
  dns_name_t *operator&() { return &fn.name; }
  dns_name_t *get() { return &fn.name; }
};

// Renders a name for comparison. With omit set, the final dot is dropped. A failed conversion
// comes back as its result text in angle brackets, so a comparison fails with a readable reason.
std::string totext(const dns_name_t *name, bool omit = false) {
  char tmp[2048];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  kel_result_t result = dns_name_totext(name, omit, &b);
  if (result != KEL_R_SUCCESS) return std::string("<") + dns_result_totext(result) + ">";
  return std::string(tmp, kel_buffer_usedlength(&b));
}

// Copies by length, not up to a terminator, because an absolute name ends in a zero octet and
// labels may hold zeros too.
std::string wire(const dns_name_t *name) {
  return std::string(reinterpret_cast<const char *>(name->ndata), name->length);
}

std::string label(unsigned int n, char c = 'a') { return std::string(n, c); }

TEST(NameText, RoundTrips) {
  struct Case {
    const char *in;
    const char *origin;  // nullptr: no origin
    const char *out;
    bool absolute;
  } cases[] = {
      {"www.example.com.", nullptr, "www.example.com.", true},
      {"www.example.com", nullptr, "www.example.com", false},
      {"www", "example.com.", "www.example.com.", true},
      {"www.", "example.com.", "www.", true},
      {"www", "sub", "www.sub", false},
      {".", nullptr, ".", true},
      {".", "example.", ".", true},
      {"\\065bc.", nullptr, "Abc.", true},
      {"a\\.b.c.", nullptr, "a\\.b.c.", true},
      {"\\(x\\).", nullptr, "\\(x\\).", true},
      {"\\@.\\$.", nullptr, "\\@.\\$.", true},
      {"a\\;b\\\"c\\\\d.", nullptr, "a\\;b\\\"c\\\\d.", true},
      {"\\000\\255\\032\\127.", nullptr, "\\000\\255\\032\\127.", true},
      {"A\\ B.", nullptr, "A\\032B.", true},
      {"~!#%^&*-_=+[]{}|<>,/?.", nullptr, "~!#%^&*-_=+[]{}|<>,/?.", true},
      {"\\a\\b.", nullptr, "ab.", true},
      {"MiXeD.CaSe.", nullptr, "MiXeD.CaSe.", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    // A Name is built even for rows without an origin, but then nullptr is passed on in its place,
    // which keeps "no origin" distinct from "origin is the root".
    Name origin(c.origin ? c.origin : ".", nullptr);
    Name n(c.in, c.origin ? origin.get() : nullptr);
    ASSERT_EQ(n.result, KEL_R_SUCCESS) << dns_result_totext(n.result);
    EXPECT_EQ(totext(&n), c.out);
    EXPECT_EQ(dns_name_isabsolute(&n), c.absolute);
    EXPECT_TRUE(dns_name_isvalid(&n));
    // The text form parses back to the same name.
    Name again(totext(&n), nullptr);
    ASSERT_EQ(again.result, KEL_R_SUCCESS);
    EXPECT_TRUE(dns_name_caseequal(&n, &again));
  }
}

TEST(NameText, WireFormAndLabels) {
  Name n("www.Example.com.");
  ASSERT_EQ(n.result, KEL_R_SUCCESS);
  // The explicit length keeps the closing zero octet in the string: 4 + 8 + 4 + 1 = 17. The root
  // counts as a label, which gives four labels below.
  EXPECT_EQ(wire(&n), std::string("\3www\7Example\3com\0", 17));
  EXPECT_EQ(dns_name_countlabels(&n), 4u);
  kel_region_t r;
  // Labels are numbered from the left, and the region includes the length octet. Label 3 is
  // therefore the root, a single zero octet.
  dns_name_getlabel(&n, 1, &r);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.base), r.length), "\7Example");
  dns_name_getlabel(&n, 3, &r);
  EXPECT_EQ(r.length, 1u);
  EXPECT_EQ(dns_name_countlabels(dns_rootname), 1u);
  EXPECT_EQ(totext(dns_wildcardname), "*");
  EXPECT_FALSE(dns_name_isabsolute(dns_wildcardname));
}

TEST(NameText, Errors) {
  std::string l61 = label(61), l63 = label(63), l64 = label(64);
  // 3 * 64 + 62 + root = 255 octets.
  std::string max255 = l63 + "." + l63 + "." + l63 + "." + l61 + ".";
  // One octet more than max255: 3 * 64 + 63 + 1 = 256.
  std::string over = l63 + "." + l63 + "." + l63 + "." + label(62) + ".";
  struct Case {
    std::string in;
    const char *origin;
    kel_result_t result;
  } cases[] = {
      {"", nullptr, KEL_R_UNEXPECTEDEND},
      {"a..b.", nullptr, DNS_R_EMPTYLABEL},
      {".a.", nullptr, DNS_R_EMPTYLABEL},
      {"..", nullptr, DNS_R_EMPTYLABEL},
      {"a.b..", nullptr, DNS_R_EMPTYLABEL},
      {"a\\", nullptr, DNS_R_BADESCAPE},
      {"a\\25", nullptr, DNS_R_BADESCAPE},
      {"a\\2x5.", nullptr, DNS_R_BADESCAPE},
      {"a\\256.", nullptr, DNS_R_BADESCAPE},
      {"a\\999", nullptr, DNS_R_BADESCAPE},
      {l63 + ".", nullptr, KEL_R_SUCCESS},
      {l64 + ".", nullptr, DNS_R_LABELTOOLONG},
      {l63 + "\\097.", nullptr, DNS_R_LABELTOOLONG},
      {max255, nullptr, KEL_R_SUCCESS},
      {over, nullptr, DNS_R_NAMETOOLONG},
      // Relative part fits, but not with the origin.
      {l63 + "." + l63 + "." + l63, "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz.",
       DNS_R_NAMETOOLONG},
      {l63 + "." + l63 + "." + l63, "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy.",
       KEL_R_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    Name origin(c.origin ? c.origin : ".", nullptr);
    Name n(c.in, c.origin ? origin.get() : nullptr);
    EXPECT_EQ(n.result, c.result) << dns_result_totext(n.result);
    if (c.result == KEL_R_SUCCESS) {
      EXPECT_LE(n.get()->length, 255u);
    }
  }
  Name m(max255);
  EXPECT_EQ(m.get()->length, 255u);
}

TEST(NameText, DowncaseAndTargets) {
  Name origin("Example.COM.", nullptr);
  // The option folds the appended origin as well as the parsed text, so "Example.COM." comes out
  // in lower case too.
  Name n("WwW", origin.get(), DNS_NAME_DOWNCASE);
  ASSERT_EQ(n.result, KEL_R_SUCCESS);
  EXPECT_EQ(totext(&n), "www.example.com.");

  // A separate target too small: no space, name untouched.
  unsigned char small[5];
  kel_buffer_t t;
  kel_buffer_init(&t, small, sizeof(small));
  dns_name_t plain;
  dns_name_init(&plain, nullptr);
  const char *text = "example.com.";
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<char *>(text), unsigned(strlen(text)));
  kel_buffer_add(&src, unsigned(strlen(text)));
  // The wire form needs 13 octets and the target has 5. The failure must neither consume the
  // source nor mark any target space as used, so a caller can retry with a larger buffer.
  EXPECT_EQ(dns_name_fromtext(&plain, &src, nullptr, 0, &t), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&t), 0u);
  EXPECT_EQ(kel_buffer_remaininglength(&src), unsigned(strlen(text)));

  // Reusing a fixed name's buffer replaces the old name.
  dns_fixedname_t fn;
  dns_name_t *f = dns_fixedname_initname(&fn);
  // These names take 125 or 126 octets apiece, so if parses were appended to the buffer instead of
  // restarting it, the loop would need over 12,000 octets.
  for (int i = 0; i < 100; i++) {
    std::string s = label(60) + "." + label(60) + "." + std::to_string(i) + ".";
    kel_buffer_t b;
    kel_buffer_init(&b, s.data(), unsigned(s.size()));
    kel_buffer_add(&b, unsigned(s.size()));
    ASSERT_EQ(dns_name_fromtext(f, &b, nullptr, 0, nullptr), KEL_R_SUCCESS);
  }
  EXPECT_EQ(totext(f), label(60) + "." + label(60) + ".99.");
}

TEST(NameText, TotextForms) {
  Name n("www.example.com.");
  // Omitting the final dot leaves the root as ".", since dropping it would give empty text. A name
  // with no labels at all prints as "@".
  EXPECT_EQ(totext(&n, true), "www.example.com");
  EXPECT_EQ(totext(dns_rootname, true), ".");
  dns_name_t empty;
  dns_name_init(&empty, nullptr);
  EXPECT_EQ(totext(&empty), "@");

  // No space: the target is left as it was.
  char tmp[8];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  kel_buffer_putstr(&b, "ab");
  EXPECT_EQ(dns_name_totext(&n, false, &b), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&b), 2u);
}

TEST(NameText, FileNameText) {
  Name n("Ab/c.ex_am-ple.");
  char tmp[64];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  // The file name form is lower case, and '/' becomes %2f so that a name cannot add a path
  // separator. A dot inside a label becomes %2e below, which keeps it distinct from the dots
  // between labels.
  ASSERT_EQ(dns_name_tofilenametext(&n, false, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(tmp, kel_buffer_usedlength(&b)), "ab%2fc.ex_am-ple.");
  Name dot("a\\.b.");
  kel_buffer_init(&b, tmp, sizeof(tmp));
  ASSERT_EQ(dns_name_tofilenametext(&dot, true, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(tmp, kel_buffer_usedlength(&b)), "a%2eb");
}

TEST(NameFormat, TruncatesSafely) {
  Name n("www.example.com.");
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(&n, buf, sizeof(buf));
  EXPECT_STREQ(buf, "www.example.com");
  dns_name_format(dns_rootname, buf, sizeof(buf));
  EXPECT_STREQ(buf, ".");
  char small[5];
  std::memset(small, 'x', sizeof(small));
  dns_name_format(&n, small, sizeof(small));
  EXPECT_STREQ(small, "www.");
  char one[1] = {'x'};
  dns_name_format(&n, one, 1);
  EXPECT_EQ(one[0], '\0');
  dns_name_format(&n, nullptr, 0);

  // The longest text form (every octet escaped) fits the usual buffer.
  std::string esc;
  // Labels of 63, 63, 63 and 61 octets make a 255-octet name. Its text is 250 * 4 characters plus
  // 4 dots, or 1004; format drops the last dot, leaving 1003.
  for (int l = 0; l < 4; l++) {
    for (int i = 0; i < (l < 3 ? 63 : 61); i++) esc += "\\000";
    esc += ".";
  }
  Name big(esc);
  ASSERT_EQ(big.result, KEL_R_SUCCESS);
  dns_name_format(&big, buf, sizeof(buf));
  EXPECT_EQ(std::strlen(buf), esc.size() - 1);
}

// A test filter with two visible effects: it upper-cases from start on, leaving earlier buffer
// contents alone, and adds '!' for an absolute name. Adding a character gives it a way to run out
// of space after the name itself has fitted.
kel_result_t upper_filter(kel_buffer_t *target, unsigned int start, bool absolute) {
  unsigned char *p = static_cast<unsigned char *>(target->base);
  for (unsigned int i = start; i < target->used; i++)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<unsigned char>(p[i] - 32);
  if (absolute) {
    if (kel_buffer_availablelength(target) < 1) return KEL_R_NOSPACE;
    kel_buffer_putuint8(target, '!');
  }
  return KEL_R_SUCCESS;
}

TEST(NameText, FilterRunsAfterEveryConversion) {
  Name n("ab.cd.");
  // The filter is not tied to a name: once set, it applies to later conversions, including those
  // made by dns_name_format.
  ASSERT_EQ(dns_name_settotextfilter(upper_filter), KEL_R_SUCCESS);
  char tmp[64];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp));
  kel_buffer_putstr(&b, "x ");
  ASSERT_EQ(dns_name_totext(&n, false, &b), KEL_R_SUCCESS);
  // "x " was in the buffer before the conversion and stays lower case, which shows that start
  // marks where this name's text begins.
  EXPECT_EQ(std::string(tmp, kel_buffer_usedlength(&b)), "x AB.CD.!");
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(&n, buf, sizeof(buf));
  // The '!' appears although format drops the final dot, so the flag given to the filter describes
  // the name, not the printed text.
  EXPECT_STREQ(buf, "AB.CD!");
  // A failing filter leaves the target as it was.
  kel_buffer_init(&b, tmp, 6);
  EXPECT_EQ(dns_name_totext(&n, false, &b), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
  // Without this reset, later tests would get upper-case text with a '!' added.
  ASSERT_EQ(dns_name_settotextfilter(nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(&n), "ab.cd.");
}

TEST(NameCompare, CanonicalOrderOfTheDnssecExample) {
  // The ordered list from the DNSSEC record format's canonical ordering.
  const char *ordered[] = {
      "example.",       "a.example.",    "yljkjljk.a.example.", "Z.a.example.",
      "zABC.a.EXAMPLE.", "z.example.",   "\\001.z.example.",    "*.z.example.",
      "\\200.z.example.",
  };
  std::vector<Name *> names;
  for (const char *t : ordered) {
    names.push_back(new Name(t));
    ASSERT_EQ(names.back()->result, KEL_R_SUCCESS) << t;
  }
  for (size_t i = 0; i < names.size(); i++) {
    for (size_t j = 0; j < names.size(); j++) {
      int order = dns_name_compare(names[i]->get(), names[j]->get());
      // Gives the sign of i - j without unsigned wraparound: i = 2, j = 5 gives 0 - 1 = -1. Only
      // the sign of the library's result is compared, as its size carries no meaning here.
      int want = (i > j) - (i < j);
      EXPECT_EQ((order > 0) - (order < 0), want) << ordered[i] << " vs " << ordered[j];
    }
  }
  std::vector<Name *> shuffled = names;
  // The seed is fixed so that a failure can be repeated.
  std::mt19937 rng(42);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end(), [](Name *a, Name *b) {
    return dns_name_compare(a->get(), b->get()) < 0;
  });
  // This compares pointers, which works because no two names in the list are equal, so the sorted
  // order is unique.
  EXPECT_EQ(shuffled, names);
  for (Name *n : names) delete n;
}

TEST(NameCompare, FullcompareRelations) {
  struct Case {
    const char *a, *b;
    bool absolute;
    dns_namereln_t reln;
    int order;  // sign
    // Number of labels shared, counted from the right and including the root. "com." and "net."
    // share 1, while the relative names "a" and "b" share 0 and so have no relation.
    unsigned int nlabels;
  } cases[] = {
      {"example.com.", "www.example.com.", true, dns_namereln_contains, -1, 3},
      {"www.example.com.", "example.com.", true, dns_namereln_subdomain, 1, 3},
      {"WWW.example.com.", "www.EXAMPLE.com.", true, dns_namereln_equal, 0, 4},
      {"a.example.com.", "b.example.com.", true, dns_namereln_commonancestor, -1, 3},
      {"x.b.example.com.", "a.example.com.", true, dns_namereln_commonancestor, 1, 3},
      {"com.", "net.", true, dns_namereln_commonancestor, -1, 1},
      {".", "com.", true, dns_namereln_contains, -1, 1},
      {".", ".", true, dns_namereln_equal, 0, 1},
      {"ab.", "abc.", true, dns_namereln_commonancestor, -1, 1},
      // The octets of "example.com." end this name, but not at a label.
      {"a\\007example.com.", "example.com.", true, dns_namereln_commonancestor, -1, 2},
      {"x.a\\007example.com.", "EXAMPLE.com.", true, dns_namereln_commonancestor, -1, 2},
      {"a", "b", false, dns_namereln_none, -1, 0},
      {"a.b", "b", false, dns_namereln_subdomain, 1, 1},
      {"b", "a.b", false, dns_namereln_contains, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Name a(c.a, nullptr), b(c.b, nullptr);
    ASSERT_EQ(dns_name_isabsolute(&a), c.absolute);
    // Starting values that no row expects, so an output left unwritten fails the checks.
    int order = 99;
    unsigned int nlabels = 99;
    EXPECT_EQ(dns_name_fullcompare(&a, &b, &order, &nlabels), c.reln);
    EXPECT_EQ((order > 0) - (order < 0), c.order);
    EXPECT_EQ(nlabels, c.nlabels);
    bool sub = c.reln == dns_namereln_subdomain || c.reln == dns_namereln_equal;
    EXPECT_EQ(dns_name_issubdomain(&a, &b), sub);
    EXPECT_EQ(dns_name_equal(&a, &b), c.reln == dns_namereln_equal);
  }
  // Without offset tables the same answers come out.
  Name a("www.example.com."), b("example.com.");
  dns_name_t x, y;
  // With no offset table attached, the comparison has to find the label boundaries by walking the
  // length octets.
  dns_name_init(&x, nullptr);
  dns_name_init(&y, nullptr);
  dns_name_clone(a.get(), &x);
  dns_name_clone(b.get(), &y);
  int order;
  unsigned int nlabels;
  EXPECT_EQ(dns_name_fullcompare(&x, &y, &order, &nlabels), dns_namereln_subdomain);
  EXPECT_EQ(nlabels, 3u);
}

TEST(NameCompare, EqualityFoldsCaseAnywhereInLongNames) {
  // Case and content differences in the first, a middle and the last
  // eight octets, and in a tail shorter than eight, of names up to 255
  // octets.
  std::string big;
  for (int i = 0; i < 3; i++) big += std::string(63, char('a' + i)) + ".";
  big += std::string(61, 'd') + ".";
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"mail.example.com.", "MAIL.example.com.", true},
      {"mail.example.com.", "mail.examplE.com.", true},
      {"mail.example.com.", "mail.example.coM.", true},
      {"mail.example.com.", "mail.example.con.", false},
      {"mail.example.com.", "nail.example.com.", false},
      {"mail.example.com.", "mail.exbmple.com.", false},
      {"a-b.example.", "a-B.example.", true},
      {"a@b.example.", "a`b.example.", false},  // '@' and '`' differ by 0x20 too
      // Names shorter than a word: three to seven octets.
      {"a.", "A.", true},
      {"a.", "b.", false},
      {"ab.", "aB.", true},
      {"ab.", "ac.", false},
      {"abcde.", "ABCDE.", true},
      {"abcde.", "abcdf.", false},
      {"abcde.", "bbcde.", false},
      {"a.bc.", "A.BC.", true},
      {"a.bc.", "a.bd.", false},
      {big, big, true},
      {big, big.substr(0, 200) + "D" + big.substr(201), true},
      {big, big.substr(0, 250) + "e" + big.substr(251), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Name a(c.a.c_str()), b(c.b.c_str());
    EXPECT_EQ(dns_name_equal(&a, &b), c.equal);
    // Equality must not depend on which name comes first.
    EXPECT_EQ(dns_name_equal(&b, &a), c.equal);
  }
}

TEST(NameCompare, EqualityAndRdataOrder) {
  Name a("Example.COM."), b("example.com."), c("example.net.");
  EXPECT_TRUE(dns_name_equal(&a, &b));
  EXPECT_FALSE(dns_name_caseequal(&a, &b));
  EXPECT_TRUE(dns_name_caseequal(&b, &b));
  EXPECT_EQ(dns_name_rdatacompare(&a, &b), 0);
  EXPECT_LT(dns_name_rdatacompare(&b, &c), 0);
  // Rdata order is left to right on the wire: the length octet first.
  Name z("b.z.", nullptr), aa("aa.a.", nullptr);
  EXPECT_LT(dns_name_rdatacompare(&z, &aa), 0);
  EXPECT_GT(dns_name_compare(&z, &aa), 0);
  // Without an origin this name lacks the root label, so it differs from "example.com." even
  // though the visible labels match.
  Name rel("example.com", nullptr);
  EXPECT_FALSE(dns_name_equal(&rel, &b));
  EXPECT_FALSE(dns_name_issubdomain(&rel, &b));
}

TEST(NameHash, CaseInsensitive) {
  Name a("WWW.Example.Com."), b("www.example.com."), c("www.example.net.");
  EXPECT_EQ(dns_name_hash(&a, false), dns_name_hash(&b, false));
  EXPECT_EQ(dns_name_fullhash(&a, false), dns_name_fullhash(&b, false));
  // The inequality checks rely on these particular inputs not colliding, so a change of hash
  // function could fail them without being wrong.
  EXPECT_NE(dns_name_fullhash(&b, false), dns_name_fullhash(&c, false));
  EXPECT_NE(dns_name_fullhash(&a, true), dns_name_fullhash(&b, true));
  // The second argument selects case sensitivity. A lower-case name hashes the same either way, so
  // folding must go to lower case.
  EXPECT_EQ(dns_name_fullhash(&b, true), dns_name_fullhash(&b, false));
}

TEST(NameBuild, ConcatenateSplitLabelsequence) {
  Name www("www", nullptr), suffix("example.com.");
  dns_fixedname_t fn;
  dns_name_t *out = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_concatenate(&www, &suffix, out, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(out), "www.example.com.");
  EXPECT_TRUE(dns_name_isabsolute(out));
  EXPECT_EQ(dns_name_countlabels(out), 4u);

  // Wildcard in front of the name, in place in the name's own buffer.
  ASSERT_EQ(dns_name_concatenate(dns_wildcardname, out, out, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(out), "*.www.example.com.");
  EXPECT_TRUE(dns_name_iswildcard(out));

  // Relative + relative stays relative; NULL parts are empty.
  Name a("a", nullptr), b("b.c", nullptr);
  ASSERT_EQ(dns_name_concatenate(&a, &b, out, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(out), "a.b.c");
  EXPECT_FALSE(dns_name_isabsolute(out));
  ASSERT_EQ(dns_name_concatenate(nullptr, &suffix, out, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(out), "example.com.");

  // Too long, and no space.
  std::string l63 = label(63);
  Name longrel(l63 + "." + l63, nullptr), longabs(l63 + "." + l63 + ".");
  // 128 octets of relative prefix plus 129 of absolute suffix give 257, over the 255 limit.
  EXPECT_EQ(dns_name_concatenate(&longrel, &longabs, out, nullptr), DNS_R_NAMETOOLONG);
  unsigned char tiny[4];
  kel_buffer_t t;
  kel_buffer_init(&t, tiny, sizeof(tiny));
  dns_name_t n;
  dns_name_init(&n, nullptr);
  EXPECT_EQ(dns_name_concatenate(&www, &suffix, &n, &t), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&t), 0u);

  // Split and label sequences share the data.
  Name full("a.b.example.com.");
  dns_fixedname_t pf, sf;
  dns_name_t *prefix = dns_fixedname_initname(&pf);
  dns_name_t *suf = dns_fixedname_initname(&sf);
  // The count is the number of labels in the suffix, with the root included: 3 of the 5 labels
  // give "example.com.". Passing the full count leaves the prefix empty.
  dns_name_split(&full, 3, prefix, suf);
  EXPECT_EQ(totext(prefix), "a.b");
  EXPECT_FALSE(dns_name_isabsolute(prefix));
  EXPECT_EQ(totext(suf), "example.com.");
  EXPECT_TRUE(dns_name_isabsolute(suf));
  dns_name_split(&full, dns_name_countlabels(&full), prefix, suf);
  EXPECT_EQ(dns_name_countlabels(prefix), 0u);
  EXPECT_EQ(totext(suf), "a.b.example.com.");

  dns_name_t seq;
  // 128 entries cover the worst case: 127 one-character labels of two octets plus the root make
  // 255 octets.
  unsigned char offsets[128];
  dns_name_init(&seq, offsets);
  dns_name_getlabelsequence(&full, 1, 2, &seq);
  EXPECT_EQ(totext(&seq), "b.example");
  // Skipping "a" moves the start by two octets, its length octet and one letter, and no data is
  // copied.
  EXPECT_EQ(seq.ndata, full.get()->ndata + 2);
  dns_name_getlabelsequence(&full, 2, 3, &seq);
  EXPECT_EQ(totext(&seq), "example.com.");
  // Offsets count from the start of the sequence: "com" follows the 8 octets of "example" there,
  // though it sits at octet 12 in the full name.
  EXPECT_EQ(offsets[1], 8);

  // Rebuilding from the split gives the name back.
  dns_name_split(&full, 3, prefix, suf);
  ASSERT_EQ(dns_name_concatenate(prefix, suf, out, nullptr), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_caseequal(out, &full));
}

TEST(NameBuild, RegionCopyDowncaseClone) {
  Name src("Mixed.Case.Example.");
  kel_region_t r;
  dns_name_toregion(&src, &r);
  dns_name_t view;
  dns_name_init(&view, nullptr);
  dns_name_fromregion(&view, &r);
  EXPECT_EQ(view.ndata, src.get()->ndata);
  EXPECT_TRUE(dns_name_caseequal(&view, &src));

  // With a buffer the data is copied; a region longer than the name is
  // fine.
  unsigned char longer[64];
  std::memcpy(longer, r.base, r.length);
  // The filler after the 20 octets of the name must be ignored, so the length has to come from
  // finding the root label, not from the region size.
  std::memset(longer + r.length, 0xee, sizeof(longer) - r.length);
  kel_region_t lr{longer, sizeof(longer)};
  dns_fixedname_t fn;
  dns_name_t *copy = dns_fixedname_initname(&fn);
  dns_name_fromregion(copy, &lr);
  EXPECT_NE(copy->ndata, longer);
  EXPECT_TRUE(dns_name_caseequal(copy, &src));

  // Source and target are the same name here, so folding must work in place. The check on src then
  // shows that copy holds its own octets.
  ASSERT_EQ(dns_name_downcase(copy, copy, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(totext(copy), "mixed.case.example.");
  EXPECT_EQ(totext(&src), "Mixed.Case.Example.");

  dns_fixedname_t fn2;
  dns_name_t *lc = dns_fixedname_initname(&fn2);
  ASSERT_EQ(dns_name_downcase(&src, lc, nullptr), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_caseequal(lc, copy));

  ASSERT_EQ(dns_name_copy(&src, lc, nullptr), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_caseequal(lc, &src));
}

TEST(NameProperties, Table) {
  struct Case {
    const char *name;
    // host is the hostname check without wildcards and hostwild the same check allowing a leading
    // "*". The mailbox check is looser on the first label, accepting "john\.doe" and "under_score"
    // but not a space, and still refuses "*" further in. The root passes all three.
    bool wildcard, internal, host, hostwild, mailbox;
  } cases[] = {
      {"www.example.com.", false, false, true, true, true},
      {"*.example.com.", true, false, false, true, true},
      {"a.*.example.com.", false, true, false, false, false},
      {"-bad.example.", false, false, false, false, true},
      {"bad-.example.", false, false, false, false, true},
      {"good-1.example.", false, false, true, true, true},
      {"under_score.example.", false, false, false, false, true},
      {"john\\.doe.example.com.", false, false, false, false, true},
      {"a\\032b.example.com.", false, false, false, false, false},
      {".", false, false, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Name n(c.name);
    ASSERT_EQ(n.result, KEL_R_SUCCESS);
    EXPECT_EQ(dns_name_iswildcard(&n), c.wildcard);
    EXPECT_EQ(dns_name_internalwildcard(&n), c.internal);
    EXPECT_EQ(dns_name_ishostname(&n, false), c.host);
    EXPECT_EQ(dns_name_ishostname(&n, true), c.hostwild);
    EXPECT_EQ(dns_name_ismailbox(&n), c.mailbox);
  }
  Name w("*.example.com."), below("a.b.example.com."), apex("example.com."),
      other("a.example.net.");
  // A wildcard matches names any depth below its parent, here two labels down, but not the parent
  // itself.
  EXPECT_TRUE(dns_name_matcheswildcard(&below, &w));
  EXPECT_FALSE(dns_name_matcheswildcard(&apex, &w));
  EXPECT_FALSE(dns_name_matcheswildcard(&other, &w));
}

TEST(NameMemory, DupAndFree) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  Name src("www.example.com.");
  dns_name_t d;
  dns_name_init(&d, nullptr);
  ASSERT_EQ(dns_name_dupwithoffsets(&src, mctx, &d), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_caseequal(&d, &src));
  // The offset table is allocated along with the copy; free releases it and clears the pointer, so
  // d can be initialised again.
  EXPECT_NE(d.offsets, nullptr);
  dns_name_free(&d, mctx);
  EXPECT_EQ(d.offsets, nullptr);

  unsigned char offsets[128];
  // Here the table belongs to the caller and lives on the stack, so the copy allocates without it
  // and free must not release it.
  dns_name_init(&d, offsets);
  ASSERT_EQ(dns_name_dup(&src, mctx, &d), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(&d, &src));
  dns_name_free(&d, mctx);

  dns_name_t s;
  dns_name_init(&s, nullptr);
  ASSERT_EQ(dns_name_fromstring(&s, "Host.Example", 0, mctx), KEL_R_SUCCESS);
  // The string has no final dot but is completed with the root, and options of 0 leave its case
  // alone.
  EXPECT_EQ(totext(&s), "Host.Example.");
  dns_name_free(&s, mctx);
  // Each of the three names above must be freed to the context it came from; a count of 0 shows
  // nothing was left behind. Read it before the context is destroyed.
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  kel_mem_destroy(&mctx);
}

}  // namespace

TEST(NameCopy, EmptyNameCopiesToEmpty) {
  dns_name_t empty;
  dns_name_init(&empty, nullptr);
  dns_fixedname_t fn;
  dns_name_t *dest = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_copy(&empty, dest, nullptr), KEL_R_SUCCESS);
  // An empty name has no labels and no octets, unlike the root, which has one label and one octet.
  EXPECT_EQ(dest->length, 0u);
  EXPECT_EQ(dns_name_countlabels(dest), 0u);
}
