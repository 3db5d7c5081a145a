// pebbled's configuration from resolver files (the printed text, which
// must parse) and the search order of the lightweight resolver service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kestrel/pebbled.h>

#include "../../../bin/kestrel/pebbled_p.h"

namespace {

// Turns resolver files into configuration text and walks the search order of the lightweight
// resolver. A resolver test writes its input into a private temporary directory, has
// ns_pebbled_resolvconftext build the text, then compares it with the expected bytes or hands it
// to the daemon's own parser, so a text that reads well but does not parse still fails. The search
// tests need no fixture: candidates() fills a list, steps through first, current and next, and
// returns the names in the order they came.
class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pebbled-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The file goes before its directory because rmdir removes only an empty one. The check of
    // memory in use comes before the context is destroyed, so whatever a build left allocated
    // fails the test.
    std::remove((dir_ + "/resolv.conf").c_str());
    rmdir(dir_.c_str());
    EXPECT_EQ(kel_mem_inuse(mctx_), 0u);
    kel_mem_destroy(&mctx_);
  }
  kel_result_t build(const std::string &file, std::string *text) {
    std::string path = dir_ + "/resolv.conf";
    // The unnamed stream closes at the end of this statement, which puts the bytes on disk before
    // the builder opens the path. It also truncates, so one test can build many files in turn.
    std::ofstream(path) << file;
    return ns_pebbled_resolvconftext(mctx_, path.c_str(), text);
  }
  // The daemon's grammar takes the text.
  void parses(const std::string &text) {
    cfg_parser_t *parser = nullptr;
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser), KEL_R_SUCCESS);
    cfg_obj_t *conf = nullptr;
    kel_buffer_t b;
    std::string copy = text;
    kel_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
    kel_buffer_add(&b, static_cast<unsigned int>(copy.size()));
    EXPECT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_kestrelconf, &conf), KEL_R_SUCCESS) << text;
    // A failed parse is only recorded by the EXPECT above, so conf may still be null here. The
    // tree is destroyed through its parser and therefore has to go first.
    if (conf != nullptr) cfg_obj_destroy(parser, &conf);
    cfg_parser_destroy(&parser);
  }
  kel_mem_t *mctx_ = nullptr;
  std::string dir_;
};

struct Golden {
  const char *what;
  const char *file;
  const char *text;
};

const Golden kGolden[] = {
    {"empty file", "", "options {\n};\n\npebble {\n};\n"},
    {"two name servers and one domain",
     "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch example.test\n",
     "options {\n\tforwarders {\n\t\t192.0.2.53;\n\t\t2001:db8::53;\n\t};\n};\n\n"
     "pebble {\n\tsearch {\n\t\t\"example.test\";\n\t};\n};\n"},
    {"domain alone searches it", "domain corp.example\n",
     "options {\n};\n\npebble {\n\tsearch {\n\t\t\"corp.example\";\n\t};\n};\n"},
    {"ndots 1 writes nothing, 3 writes it", "options ndots:3\n",
     "options {\n};\n\npebble {\n\tndots 3;\n};\n"},
    {"default ndots", "options ndots:1\n", "options {\n};\n\npebble {\n};\n"},
    {"sort list with a mask", "sortlist 192.0.2.0/255.255.0.0\n",
     "options {\n\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n\t\t\t\t192.0.2.0/16;\n"
     "\t\t\t};\n\t\t};\n\t};\n};\n\npebble {\n};\n"},
    {"lightweight servers", "lwserver 127.0.0.1\n",
     "options {\n};\n\npebble {\n\tlisten-on {\n\t\t127.0.0.1;\n\t};\n};\n"},
    // Words that are not plain domain names add nothing: neither the
    // quote and braces that would end the string and the statement, nor
    // the comment start that would hide the rest.
    {"injection", "search ok.example x\"};options{directory\"/tmp\" a/*b c\\\"d e{f} .good.\n",
     "options {\n};\n\npebble {\n\tsearch {\n\t\t\"ok.example\";\n\t};\n};\n"},
    {"nothing valid leaves no search clause", "search a\"b {x}\n",
     "options {\n};\n\npebble {\n};\n"},
};

TEST_F(ResolvConfTest, GoldenTexts) {
  for (const Golden &g : kGolden) {
    std::string text;
    ASSERT_EQ(build(g.file, &text), KEL_R_SUCCESS) << g.what;
    EXPECT_EQ(text, g.text) << g.what;
    parses(text);
  }
}

TEST_F(ResolvConfTest, Failures) {
  std::string text;
  // A mask that is no prefix ends the build (and the load).
  EXPECT_NE(build("sortlist 192.0.2.0/255.0.255.0\n", &text), KEL_R_SUCCESS);
  // A missing file must give this very result; it may not pass for an empty file, which builds
  // without error in the first golden case.
  EXPECT_EQ(ns_pebbled_resolvconftext(mctx_, "/nonexistent/resolv.conf", &text),
            kel_result_t(0x10010));
}

TEST_F(ResolvConfTest, LongestSearchListStillFits) {
  // Eight search domains of 253 bytes, the most the reader keeps.
  std::string line = "search";
  for (int i = 0; i < 8; ++i) {
    std::string label(63, static_cast<char>('a' + i));
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, which is 255 bytes in wire form, the longest
    // a domain name can be.
    line += " " + label + "." + label + "." + label + "." + label.substr(0, 61);
  }
  std::string text;
  ASSERT_EQ(build(line + "\n", &text), KEL_R_SUCCESS);
  // Two quotes around each of the eight domains: a lower count means that one was dropped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 16);
  parses(text);
}

// Search order: the candidates of a name, in order.
std::vector<std::string> candidates(const char *name, std::vector<const char *> domains,
                                    unsigned int ndots, bool withlist = true) {
  ns_pbsearchlist_t list;
  for (const char *d : domains) {
    auto fn = std::make_unique<dns_fixedname_t>();
    dns_name_t *n = dns_fixedname_initname(fn.get());
    EXPECT_EQ(dns_name_fromstring(n, d, 0, nullptr), KEL_R_SUCCESS);
    list.names.push_back(std::move(fn));
  }
  dns_fixedname_t rel;
  dns_name_t *relname = dns_fixedname_initname(&rel);
  // The null origin keeps "host" relative, so that domains can be appended; only a final dot in
  // the text makes the name absolute.
  EXPECT_EQ(dns_name_fromstring2(relname, name, nullptr, 0, nullptr), KEL_R_SUCCESS);
  ns_pbsearchctx_t s;
  ns_pbsearchctx_init(&s, withlist ? &list : nullptr, relname, ndots);
  ns_pbsearchctx_first(&s);
  std::vector<std::string> out;
  do {
    dns_fixedname_t fn;
    dns_name_t *abs = dns_fixedname_initname(&fn);
    kel_result_t r = ns_pbsearchctx_current(&s, abs);
    if (r != KEL_R_SUCCESS) {
      out.push_back("(too long)");
      // In a do-while loop this jumps to the condition, so the iterator still moves on past the
      // candidate that did not fit. The bound of 10 there ends a walk that would never finish.
      continue;
    }
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(abs, text, sizeof(text));
    out.push_back(text);
  } while (ns_pbsearchctx_next(&s) == KEL_R_SUCCESS && out.size() < 10);
  return out;
}

using V = std::vector<std::string>;

// A name with at least ndots dots is tried as it stands first, otherwise last: "host.sub" has one
// dot, so it leads with ndots 1 and trails with ndots 2. A final dot, an empty list or no list
// leaves the name alone.
TEST(SearchOrder, Candidates) {
  EXPECT_EQ(candidates("host", {"d1.test", "d2.test"}, 1),
            (V{"host.d1.test", "host.d2.test", "host"}));
  EXPECT_EQ(candidates("host.sub", {"d1.test", "d2.test"}, 1),
            (V{"host.sub", "host.sub.d1.test", "host.sub.d2.test"}));
  EXPECT_EQ(candidates("host.sub", {"d1.test", "d2.test"}, 2),
            (V{"host.sub.d1.test", "host.sub.d2.test", "host.sub"}));
  EXPECT_EQ(candidates("host.sub.", {"d1.test", "d2.test"}, 1), (V{"host.sub"}));
  EXPECT_EQ(candidates("host", {}, 1), (V{"host"}));
  EXPECT_EQ(candidates("host", {"d1.test"}, 1, false), (V{"host"}));
  EXPECT_EQ(candidates("a.b.c", {"d1.test"}, 0), (V{"a.b.c", "a.b.c.d1.test"}));
}

TEST(SearchOrder, CandidateTooLongIsReportedAndTheNextStillComes) {
  std::string longname;
  for (int i = 0; i < 4; ++i) longname += std::string(60, 'x') + ".";
  longname.pop_back();  // 243 bytes of text, relative
  // 243 + 1 + 25 = 269 characters with the domain appended, past the limit for a name, while the
  // 243 alone fit. Three dots are fewer than ndots 5, so the long candidate comes first.
  std::string domain = std::string(20, 'd') + ".test";
  EXPECT_EQ(candidates(longname.c_str(), {domain.c_str()}, 5),
            (V{"(too long)", longname}));
}

}  // namespace
