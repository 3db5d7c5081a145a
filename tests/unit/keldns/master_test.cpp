// The master-file reader: directives, inheritance, TTL rules, errors
// with file and line, $GENERATE, $INCLUDE, raw round trips and damaged raw
// input, incremental loads, large files read on two threads.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns the storage of one name made from text; what get() returns is good as long as the object
// lives.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const std::string &text) {
    EXPECT_EQ(dns_name_fromstring(dns_fixedname_initname(&fn), text.c_str(), 0, nullptr),
              KEL_R_SUCCESS)
        << text;
  }
  const dns_name_t *get() const { return &fn.name; }
};

// The text comes without the final dot. So expected owners read "ns.example", while names inside
// rdata, written by another function, read "ns.example.".
std::string name_str(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  return buf;
}

// Callbacks that tell `self` of adds, errors and warnings.
void init_callbacks(dns_rdatacallbacks_t &cb, void *self, dns_addrdatasetfunc_t add,
                    dns_rdatacallback_msg_t error, dns_rdatacallback_msg_t warn) {
  // Must come before the assignments, which it would otherwise undo.
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.add_private = self;
  cb.error = error;
  cb.warn = warn;
  cb.error_private = self;
  cb.warn_private = self;
}

// Loads and records what the reader hands over: one line per record
// ("owner ttl TYPE rdata", absolute names), each add call, errors and
// warnings.
struct Collector {
  // Points back at this object once the constructor has run, so a Collector must not be copied or
  // moved while a load uses it.
  dns_rdatacallbacks_t cb;
  std::vector<std::string> records;
  std::vector<std::string> errors, warnings;
  // Counts calls, that is rdatasets, not records.
  unsigned int adds = 0;
  // Wire data of the rdatasets, for exact comparisons.
  struct Set {
    std::string owner;
    dns_rdatatype_t type;
    dns_ttl_t ttl;
    std::vector<std::string> rdata;
  };
  std::vector<Set> sets;

  Collector() { init_callbacks(cb, this, add, error, warn); }
  // Keeps each record twice: as text in records, to compare with what a test spells out, and as
  // bytes in a Set, to compare exactly or to build rdatasets from. All of it is copied, as the
  // rdataset belongs to the reader.
  static kel_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    auto *c = static_cast<Collector *>(arg);
    c->adds++;
    Set s{name_str(owner), rds->type, rds->ttl, {}};
    for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      char text[70000];
      kel_buffer_t b;
      kel_buffer_init(&b, text, sizeof(text));
      // The null origin leaves the names in the rdata absolute.
      EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), KEL_R_SUCCESS);
      char type[32];
      dns_rdatatype_format(rds->type, type, sizeof(type));
      c->records.push_back(name_str(owner) + " " + std::to_string(rds->ttl) + " " + type +
                           " " + std::string(text, kel_buffer_usedlength(&b)));
      s.rdata.emplace_back(reinterpret_cast<char *>(rdata.data), rdata.length);
    }
    c->sets.push_back(s);
    return KEL_R_SUCCESS;
  }
  static void msg(std::vector<std::string> &to, const char *fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    to.push_back(buf);
  }
  // The reader passes its callback struct here, not the Collector, which is why the object is
  // reached through error_private; add gets its pointer as an argument instead.
  static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    msg(static_cast<Collector *>(cb->error_private)->errors, fmt, ap);
    va_end(ap);
  }
  static void warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    msg(static_cast<Collector *>(cb->warn_private)->warnings, fmt, ap);
    va_end(ap);
  }
  // Looks for a part of the text in any warning, so tests can name the telling words and leave out
  // file and line.
  bool warned(const std::string &what) const {
    for (auto &w : warnings)
      if (w.find(what) != std::string::npos) return true;
    return false;
  }
};

class MasterTest : public ::testing::Test {
 protected:
  kel_mem_t *mctx = nullptr;
  fs::path dir;
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    dns_result_register();
    char tmpl[] = "/tmp/master_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir);
    kel_mem_detach(&mctx);
  }
  // Binary mode keeps raw files and missing final newlines as they are. The unnamed stream closes
  // at the end of the statement, so the file is complete when a load opens it.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  // Reads the text from memory through a copy, since the buffer wants writable bytes. The reader
  // calls such a source "buffer", hence the "buffer:LINE:" that tests expect in messages.
  kel_result_t load_text(const std::string &text, Collector &c, unsigned int options = 0,
                         const char *origin = "example.", const char *top = "example.") {
    std::string copy = text;
    kel_buffer_t b;
    kel_buffer_init(&b, copy.data(), unsigned(copy.size()));
    kel_buffer_add(&b, unsigned(copy.size()));
    Name o(origin), t(top);
    return dns_master_loadbuffer(&b, t.get(), o.get(), dns_rdataclass_in, options, &c.cb,
                                 mctx);
  }
  kel_result_t load_file(const std::string &name, Collector &c, unsigned int options = 0,
                         dns_masterformat_t format = dns_masterformat_text,
                         dns_masterrawheader_t *header = nullptr) {
    Name o("example.");
    return dns_master_loadfile5((dir / name).c_str(), o.get(), o.get(), dns_rdataclass_in,
                                options, 0, &c.cb, nullptr, nullptr, mctx, format, header);
  }
};

TEST_F(MasterTest, DirectivesAndInheritance) {
  Collector c;
  const char *zone =
      "$TTL 1h\n"
      "@ IN SOA ns hostmaster ( 2024010101 ; serial\n"
      "        3600 900 1w2d 300 )\n"
      "        NS ns\n"
      "        NS ns.other.net.\n"
      "ns      A 192.0.2.1\n"
      "        300 AAAA 2001:db8::1\n"
      "www 1d2h3m4s IN CNAME ns\n"
      "$ORIGIN sub\n"
      "host    IN 60 A 192.0.2.2   ; class before TTL\n"
      "@       TXT \"quoted; text\" plain\n"
      "$ORIGIN example.\n"
      "\\@weird A 192.0.2.3\n";
  ASSERT_EQ(load_text(zone, c), KEL_R_SUCCESS) << (c.errors.empty() ? "" : c.errors[0]);
  // 1w2d is 9 * 86400 = 777600 and 1d2h3m4s is 86400 + 7200 + 180 + 4 = 93784. Records that start
  // with a blank belong to the owner above them. "sub" in $ORIGIN has no final dot and so is taken
  // under example. The 300, 1d2h3m4s and 60 hold for their own records; the others get the 3600 of
  // $TTL.
  std::vector<std::string> want = {
      "example 3600 SOA ns.example. hostmaster.example. 2024010101 3600 900 777600 300",
      "example 3600 NS ns.example.",
      "example 3600 NS ns.other.net.",
      "ns.example 3600 A 192.0.2.1",
      "ns.example 300 AAAA 2001:db8::1",
      "www.example 93784 CNAME ns.example.",
      "host.sub.example 60 A 192.0.2.2",
      "sub.example 3600 TXT \"quoted; text\" \"plain\"",
      "\\@weird.example 3600 A 192.0.2.3",
  };
  EXPECT_EQ(c.records, want);
  EXPECT_TRUE(c.errors.empty());
  // One rdataset per owner and type: the two NS records arrive together.
  EXPECT_EQ(c.adds, want.size() - 1);
}

TEST_F(MasterTest, TtlRules) {
  struct Case {
    const char *text;
    // Compared only when the load is to succeed.
    std::vector<std::string> records;
    const char *warning;  // expected warning or nullptr
    kel_result_t result;
    unsigned int options;
  } cases[] = {
      // RFC 2308: without $TTL or TTLs, the SOA gives its minimum.
      {"@ SOA ns h 1 2 3 4 55\nns A 192.0.2.1\n",
       {"example 55 SOA ns.example. h.example. 1 2 3 4 55", "ns.example 55 A 192.0.2.1"},
       "no TTL specified; using SOA MINTTL instead", KEL_R_SUCCESS, 0},
      // RFC 1035: the last explicit TTL goes on.
      {"a 100 A 192.0.2.1\nb A 192.0.2.2\n",
       {"a.example 100 A 192.0.2.1", "b.example 100 A 192.0.2.2"},
       "using RFC1035 TTL semantics", KEL_R_SUCCESS, 0},
      // $TTL wins over the last explicit one.
      {"$TTL 20\na 100 A 192.0.2.1\nb A 192.0.2.2\n",
       {"a.example 100 A 192.0.2.1", "b.example 20 A 192.0.2.2"}, nullptr, KEL_R_SUCCESS, 0},
      // RFC 2181 §8: above 2^31-1 means 0.
      {"a 2147483648 A 192.0.2.1\n", {"a.example 0 A 192.0.2.1"}, "MAXTTL", KEL_R_SUCCESS, 0},
      // Different TTLs in one rdataset: the first one holds.
      {"a 10 A 192.0.2.1\na 20 A 192.0.2.2\n",
       {"a.example 10 A 192.0.2.1", "a.example 10 A 192.0.2.2"}, "TTL set to prior TTL (10)",
       KEL_R_SUCCESS, 0},
      {"a A 192.0.2.1\n", {}, nullptr, DNS_R_NOTTL, 0},
      // 0x8000: records without any TTL load with 0.
      {"a A 192.0.2.1\n", {"a.example 0 A 192.0.2.1"}, nullptr, KEL_R_SUCCESS, 0x8000},
  };
  for (const auto &tc : cases) {
    Collector c;
    EXPECT_EQ(load_text(tc.text, c, tc.options), tc.result) << tc.text;
    if (tc.result == KEL_R_SUCCESS) {
      EXPECT_EQ(c.records, tc.records) << tc.text;
    }
    // A null warning means that nothing is checked, not that no warning may come.
    if (tc.warning != nullptr) {
      EXPECT_TRUE(c.warned(tc.warning)) << tc.text;
    }
  }
}

TEST_F(MasterTest, ErrorsNameFileAndLine) {
  struct Case {
    // Line numbers count empty lines too: in the CH row the record follows $TTL and an empty line,
    // so it is reported at 3.
    const char *text;
    kel_result_t result;
    const char *message;  // "buffer:LINE: ..." prefix and text
    // The last four rows need the options given here to end in the result they expect; the rows
    // before them load with none.
    unsigned int options;
  } cases[] = {
      {"$TTL 1\na A 192.0.2.1\nb BOGUS x\n", DNS_R_UNKNOWN, "buffer:3: unknown RR type 'BOGUS'", 0},
      {"$TTL 1\n  A 192.0.2.1\n", DNS_R_NOOWNER, "buffer:2: no current owner name", 0},
      {"$TTL 1\n\na CH A 192.0.2.1\n", DNS_R_BADCLASS, "buffer:3: class 'CH' != 'IN'", 0},
      {"$TTL 1x\n", DNS_R_BADTTL, "buffer:1: bad TTL '1x'", 0},
      {"a 1q A 192.0.2.1\n", DNS_R_BADTTL, "buffer:1: bad TTL", 0},
      {"$TTL 1\na A 192.0.2.300\n", DNS_R_BADDOTTEDQUAD, "buffer:2: a.example/A:", 0},
      {"$FOO bar\n", DNS_R_SYNTAX, "buffer:1: unknown $ directive '$FOO'", 0},
      {"$TTL 1\na\n", KEL_R_UNEXPECTEDEND, "buffer:2: unexpected end of input", 0},
      {"$TTL 1\na AXFR\n", DNS_R_METATYPE, "buffer:2: meta RR type", 0},
      {"$TTL 1\nsub SOA ns h 1 2 3 4 5\n", DNS_R_NOTZONETOP,
       "buffer:2: SOA record not at top of zone (sub.example)", DNS_MASTER_ZONE},
      {"$TTL 1\n$INCLUDE x\n", DNS_R_REFUSED, "buffer:2: $INCLUDE not allowed",
       DNS_MASTER_NOINCLUDE},
      {"$TTL 1\n_bad A 192.0.2.1\n", DNS_R_BADOWNERNAME, "buffer:2: _bad.example/A: bad owner",
       DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL},
      {"$TTL 1\n@ MX 10 192.0.2.1\n", DNS_R_MXISADDRESS, "buffer:2: example/MX '192.0.2.1",
       DNS_MASTER_CHECKMX | DNS_MASTER_CHECKMXFAIL},
  };
  for (const auto &tc : cases) {
    Collector c;
    EXPECT_EQ(load_text(tc.text, c, tc.options), tc.result) << tc.text;
    ASSERT_FALSE(c.errors.empty()) << tc.text;
    // rfind from position 0 can match at the start only, so this means "begins with": 0 when it
    // does, npos when not. The rows can therefore stop before the end of a message.
    EXPECT_EQ(c.errors[0].rfind(tc.message, 0), 0u) << c.errors[0];
  }
}

TEST_F(MasterTest, WarningsOnly) {
  struct Case {
    const char *text;
    unsigned int options;
    const char *warning;
    // Records that still arrive: 0 for the name outside the zone, which is dropped, and 1 where
    // the warning leaves the record in.
    std::size_t records;
  } cases[] = {
      {"$TTL 1\nwww.other. A 192.0.2.1\n", 0, "buffer:2: ignoring out-of-zone data (www.other)",
       0},
      {"$TTL 1\n_bad A 192.0.2.1\n", DNS_MASTER_CHECKNAMES, "bad owner name (check-names)", 1},
      // Data from a master only warns, even with failures asked for.
      {"$TTL 1\n_bad A 192.0.2.1\n",
       DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL | DNS_MASTER_SLAVE,
       "bad owner name (check-names)", 1},
      {"$TTL 1\na.*.b A 192.0.2.1\n", DNS_MASTER_CHECKWILDCARD, "non-terminal wildcard", 1},
      {"$TTL 1\n@ MX 10 192.0.2.1\n", DNS_MASTER_CHECKMX, "is an address", 1},
      {"$TTL 1\n@ NS 192.0.2.1\n", DNS_MASTER_CHECKNS, "NS '192.0.2.1", 1},
  };
  for (const auto &tc : cases) {
    Collector c;
    EXPECT_EQ(load_text(tc.text, c, tc.options), KEL_R_SUCCESS) << tc.text;
    EXPECT_TRUE(c.warned(tc.warning)) << tc.text << (c.warnings.empty() ? "" : c.warnings[0]);
    EXPECT_EQ(c.records.size(), tc.records) << tc.text;
  }
}

TEST_F(MasterTest, ManyErrorsReportsAllAndReturnsTheFirst) {
  Collector c;
  const char *zone =
      "$TTL 1\n"
      "a A 192.0.2.1\n"
      "b BOGUS 1\n"
      "c A 1.2.3\n"
      "d ( A\n"
      "  192.0.2.4 )\n"
      "e 1q A 192.0.2.5\n"
      "f A 192.0.2.6\n";
  // The result is that of "b BOGUS 1", though two more errors follow it.
  EXPECT_EQ(load_text(zone, c, DNS_MASTER_MANYERRORS), DNS_R_UNKNOWN);
  ASSERT_EQ(c.errors.size(), 3u);
  EXPECT_EQ(c.errors[0].rfind("buffer:3:", 0), 0u);
  EXPECT_EQ(c.errors[1].rfind("buffer:4:", 0), 0u);
  EXPECT_EQ(c.errors[2].rfind("buffer:7:", 0), 0u);
  // Good records between the bad ones still arrive, the one in parentheses among them.
  std::vector<std::string> want = {"a.example 1 A 192.0.2.1", "d.example 1 A 192.0.2.4",
                                   "f.example 1 A 192.0.2.6"};
  EXPECT_EQ(c.records, want);
  // Without the option the first error stops the load.
  Collector c2;
  EXPECT_EQ(load_text(zone, c2), DNS_R_UNKNOWN);
  EXPECT_EQ(c2.errors.size(), 1u);
}

TEST_F(MasterTest, Generate) {
  struct Case {
    // ${offset,width,base} gives the counter plus the offset, filled with zeros to the width.
    // h${10,3} with 0, 2 and 4 makes h010, h012 and h014; ${0,4,x} turns 10 into 000a; ${-10,2,o}
    // turns 10 and 11 into 00 and 01. Base n writes hex digits from the last to the first with
    // dots between: 255 in width 4 is f.f.0.0. An escaped $ stays a dollar sign.
    const char *text;
    std::vector<std::string> records;
  } cases[] = {
      {"$GENERATE 1-3 host$ A 192.0.2.$\n",
       {"host1.example 60 A 192.0.2.1", "host2.example 60 A 192.0.2.2",
        "host3.example 60 A 192.0.2.3"}},
      {"$GENERATE 0-4/2 $ PTR h${10,3}.example.\n",
       {"0.example 60 PTR h010.example.", "2.example 60 PTR h012.example.",
        "4.example 60 PTR h014.example."}},
      {"$GENERATE 10-11 x${0,4,x} 300 IN CNAME y${-10,2,o}\n",
       {"x000a.example 300 CNAME y00.example.", "x000b.example 300 CNAME y01.example."}},
      {"$GENERATE 255-255 ${0,4,n} AAAA ::${0,0,X}\n", {"f.f.0.0.example 60 AAAA ::ff"}},
      {"$GENERATE 1-1 a\\$$ TXT \"\\$ is $\"\n", {"a\\$1.example 60 TXT \"$ is 1\""}},
  };
  for (const auto &tc : cases) {
    Collector c;
    std::string text = std::string("$TTL 60\n") + tc.text;
    EXPECT_EQ(load_text(text, c), KEL_R_SUCCESS) << tc.text
                                                 << (c.errors.empty() ? "" : c.errors[0]);
    EXPECT_EQ(c.records, tc.records) << tc.text;
  }
  // In turn: a range that runs backwards, a step of 0, a range that is no number, an unknown base,
  // an address octet of 301 and more, and no rdata.
  const char *bad[] = {"$GENERATE 3-1 a$ A 192.0.2.$\n", "$GENERATE 1-2/0 a$ A 192.0.2.$\n",
                       "$GENERATE x a$ A 192.0.2.$\n", "$GENERATE 1-2 a${1,2,q} A 1.2.3.4\n",
                       "$GENERATE 1-2 a$ A 192.0.2.${300}\n", "$GENERATE 1-2 a$ A\n"};
  for (const char *text : bad) {
    Collector c;
    std::string t = std::string("$TTL 60\n") + text;
    EXPECT_NE(load_text(t, c), KEL_R_SUCCESS) << text;
    ASSERT_FALSE(c.errors.empty()) << text;
    EXPECT_EQ(c.errors[0].rfind("buffer:2:", 0), 0u) << c.errors[0];
  }
  // A bad record stops its $GENERATE with one report, and the load goes on.
  Collector c;
  // a..$ has an empty label, so the first of the 100000 steps already fails; without the stop
  // there would be an error for each step.
  EXPECT_NE(load_text("$TTL 60\n$GENERATE 1-100000 a..$ A 192.0.2.1\nz A 192.0.2.2\n", c,
                      DNS_MASTER_MANYERRORS),
            KEL_R_SUCCESS);
  EXPECT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.records, std::vector<std::string>{"z.example 60 A 192.0.2.2"});
}

TEST_F(MasterTest, IncludeNestingOriginsAndErrors) {
  write("inner.db", "deep A 192.0.2.3\n  TXT \"inherits deep\"");  // no final newline
  // The origin given with $INCLUDE holds inside the included file, so deep lands in in.example.
  // Afterwards m.example is in force again, which the owner "after" shows.
  write("middle.db", "$ORIGIN m.example.\nmid A 192.0.2.2\n$INCLUDE " +
                         (dir / "inner.db").string() + " in.example.\nafter A 192.0.2.4\n");
  // middle.db sets its own $ORIGIN, yet back must land in example: a change of origin ends with
  // the file that made it. The TTL goes the other way, as the 5 set here serves the included files
  // too.
  write("top.db", "$TTL 5\nfirst A 192.0.2.1\n$INCLUDE " + (dir / "middle.db").string() +
                      "\nback A 192.0.2.5\n  AAAA ::1\n");
  Collector c;
  std::vector<std::string> files;
  Name o("example.");
  // Without captures the lambda converts to a plain function pointer; the vector reaches it
  // through arg.
  auto include_cb = [](const char *file, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(file);
  };
  // DNS_R_SEENINCLUDE is the good result here. It tells the caller that the zone came from more
  // than the file it named.
  EXPECT_EQ(dns_master_loadfile4((dir / "top.db").c_str(), o.get(), o.get(), dns_rdataclass_in,
                                 0, 0, &c.cb, include_cb, &files, mctx, dns_masterformat_text),
            DNS_R_SEENINCLUDE);
  std::vector<std::string> want = {
      "first.example 5 A 192.0.2.1",  "mid.m.example 5 A 192.0.2.2",
      "deep.in.example 5 A 192.0.2.3", "deep.in.example 5 TXT \"inherits deep\"",
      "after.m.example 5 A 192.0.2.4", "back.example 5 A 192.0.2.5",
      "back.example 5 AAAA ::1"};
  EXPECT_EQ(c.records, want);
  // Two $INCLUDE lines were read, the nested one among them; top.db itself is not told.
  EXPECT_EQ(files.size(), 2u);

  // A missing file names the including file and line.
  write("missing.db", "$TTL 5\n\n$INCLUDE " + (dir / "nothere.db").string() + "\n");
  Collector c2;
  EXPECT_EQ(load_file("missing.db", c2), KEL_R_FILENOTFOUND);
  ASSERT_EQ(c2.errors.size(), 1u);
  EXPECT_EQ(c2.errors[0].rfind((dir / "missing.db").string() + ":3: $INCLUDE", 0), 0u);

  // Errors inside an included file carry that file's name.
  write("broken.db", "ok A 192.0.2.1\nbad A x\n");
  write("outer.db", "$TTL 5\n$INCLUDE " + (dir / "broken.db").string() + "\n");
  Collector c3;
  EXPECT_NE(load_file("outer.db", c3), KEL_R_SUCCESS);
  ASSERT_FALSE(c3.errors.empty());
  EXPECT_EQ(c3.errors[0].rfind((dir / "broken.db").string() + ":2:", 0), 0u);

  // A NUL in the file name is refused, not cut at: the file before it
  // exists and would be read in its place.
  write("nul.db", "$TTL 5\n$INCLUDE " + (dir / "inner.db").string() + std::string(1, '\0') +
                      "x\n");
  Collector c5;
  EXPECT_EQ(load_file("nul.db", c5), DNS_R_SYNTAX);
  EXPECT_TRUE(c5.records.empty());

  // A file including itself stops at the nesting limit.
  write("loop.db", "$TTL 5\n$INCLUDE " + (dir / "loop.db").string() + "\n");
  Collector c4;
  EXPECT_EQ(load_file("loop.db", c4), KEL_R_RANGE);
}

// Loads a zone from text, dumps it raw through a list source, reads the
// raw file back: the same rdatasets in the same order.
TEST_F(MasterTest, RawRoundTripAndHeader) {
  // Types that differ in what their rdata holds: names, numbers, addresses, strings, key data, and
  // a type without a name of its own, written in the generic \# form.
  const char *zone =
      "$TTL 300\n"
      "@ SOA ns h 7 2 3 4 5\n  NS ns\n"
      "ns A 192.0.2.1\n  A 192.0.2.2\n"
      "txt TXT \"a\" \"b c\"\n"
      "k DNSKEY 257 3 8 AwEAAcw5QLr0\n"
      "u TYPE65000 \\# 3 010203\n";
  Collector text;
  ASSERT_EQ(load_text(zone, text), KEL_R_SUCCESS);

  // Rebuild rdatasets from what was collected and dump them raw.
  struct Held {
    // Keeps together what the dump source is given by pointer. The rdatas are built over bytes
    // that stay in text.sets, so text has to live as long. Each Held is on the heap, so growth of
    // the vector moves none of them.
    std::unique_ptr<Name> owner;
    dns_rdatalist_t list;
    std::vector<dns_rdata_t> rdatas;
    dns_rdataset_t rds;
  };
  std::vector<std::unique_ptr<Held>> held;
  dns_dumpsource_t *src = nullptr;
  Name origin("example.");
  ASSERT_EQ(dns_dumpsource_createlist(mctx, origin.get(), dns_rdataclass_in, &src),
            KEL_R_SUCCESS);
  for (auto &s : text.sets) {
    auto h = std::make_unique<Held>();
    // The collected owner lacks its final dot, which is put back here.
    h->owner = std::make_unique<Name>(s.owner + ".");
    dns_rdatalist_init(&h->list);
    h->list.rdclass = dns_rdataclass_in;
    h->list.type = s.type;
    h->list.ttl = s.ttl;
    // Full size before the first append, as the list links the elements where they are.
    h->rdatas.resize(s.rdata.size());
    for (std::size_t i = 0; i < s.rdata.size(); i++) {
      kel_region_t r{reinterpret_cast<unsigned char *>(s.rdata[i].data()),
                     unsigned(s.rdata[i].size())};
      dns_rdata_init(&h->rdatas[i]);
      dns_rdata_fromregion(&h->rdatas[i], dns_rdataclass_in, s.type, &r);
      dns_rdatalist_append(&h->list, &h->rdatas[i]);
    }
    dns_rdataset_init(&h->rds);
    dns_rdatalist_tordataset(&h->list, &h->rds);
    ASSERT_EQ(dns_dumpsource_listadd(src, h->owner->get(), &h->rds), KEL_R_SUCCESS);
    held.push_back(std::move(h));
  }
  struct Version {
    // flags and serial go into the header that is written, the want_ fields are what reading must
    // give back. The compatible form is version 0 and does not bring the serial back: 99 goes in,
    // 0 comes out.
    std::uint32_t flags, serial, want_version, want_flags, want_serial;
  } versions[] = {
      {0, 0, 1, 0, 0},
      {DNS_MASTERRAW_SOURCESERIALSET, 4711, 1, DNS_MASTERRAW_SOURCESERIALSET, 4711},
      {DNS_MASTERRAW_COMPAT, 99, 0, DNS_MASTERRAW_COMPAT, 0},
  };
  for (const auto &v : versions) {
    dns_masterrawheader_t hdr;
    dns_master_initrawheader(&hdr);
    hdr.flags = v.flags;
    hdr.sourceserial = v.serial;
    std::string file = (dir / "zone.raw").string();
    ASSERT_EQ(dns_master_dumpsource(mctx, src, nullptr, file.c_str(), dns_masterformat_raw,
                                    &hdr),
              KEL_R_SUCCESS);
    Collector raw;
    dns_masterrawheader_t back;
    ASSERT_EQ(load_file("zone.raw", raw, 0, dns_masterformat_raw, &back), KEL_R_SUCCESS)
        << (raw.errors.empty() ? "" : raw.errors[0]);
    EXPECT_EQ(raw.records, text.records);
    EXPECT_EQ(back.version, v.want_version);
    EXPECT_EQ(back.flags, v.want_flags);
    EXPECT_EQ(back.sourceserial, v.want_serial);
    // Not set by the test: the dump itself fills in the time.
    EXPECT_NE(back.dumptime, 0u);
  }

  // Damage: every truncation and a flipped bit at every offset gives an
  // error or other data, never a crash or a read out of bounds.
  std::ifstream in(dir / "zone.raw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 24u);
  for (std::size_t len = 0; len < bytes.size(); len++) {
    write("cut.raw", bytes.substr(0, len));
    Collector c;
    kel_result_t r = load_file("cut.raw", c, 0, dns_masterformat_raw);
    // A cut exactly between rdatasets is a shorter zone.
    if (r == KEL_R_SUCCESS) {
      // A success with the full count would mean that the cut went unnoticed.
      EXPECT_LT(c.records.size(), text.records.size());
    } else {
      EXPECT_FALSE(c.errors.empty());
    }
  }
  for (std::size_t at = 0; at < bytes.size(); at++) {
    std::string damaged = bytes;
    // 0x41 has bits 6 and 0 set, so a byte changes by a large and a small amount at once: 0
    // becomes 65.
    damaged[at] = char(damaged[at] ^ 0x41);
    write("bad.raw", damaged);
    // No result is asserted, since a change inside an address or a string still makes a readable
    // zone. The load has only to come back.
    Collector c;
    (void)load_file("bad.raw", c, 0, dns_masterformat_raw);
  }
  // The source goes before the rdatasets that were listed in it.
  dns_dumpsource_destroy(&src);
  for (auto &h : held) dns_rdataset_disassociate(&h->rds);
}

TEST_F(MasterTest, StreamAndMissingFile) {
  Collector c;
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("$TTL 2\nx A 192.0.2.9\n", f);
  // The writes left the position at the end, where a reader would find nothing.
  std::rewind(f);
  Name o("example.");
  EXPECT_EQ(dns_master_loadstream(f, o.get(), o.get(), dns_rdataclass_in, 0, &c.cb, mctx),
            KEL_R_SUCCESS);
  // The load leaves the stream open; closing it is the caller's part.
  std::fclose(f);
  EXPECT_EQ(c.records, std::vector<std::string>{"x.example 2 A 192.0.2.9"});
  Collector c2;
  EXPECT_EQ(load_file("absent.db", c2), KEL_R_FILENOTFOUND);
  EXPECT_EQ(load_file("absent.db", c2, 0, dns_masterformat_raw), KEL_R_FILENOTFOUND);
}

// Incremental loads complete once, later, on the task; a cancel gives
// KEL_R_CANCELED.
TEST_F(MasterTest, IncrementalLoadAndCancel) {
  std::string zone = "$TTL 1\n";
  for (int i = 0; i < 1000; i++) zone += "h" + std::to_string(i) + " A 192.0.2.1\n";
  write("big.db", zone);
  kel_taskmgr_t *tm = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel_task_create(tm, 0, &task), KEL_R_SUCCESS);
  struct Done {
    // Atomic, as the callback runs on the task while the test polls.
    std::atomic<int> calls{0};
    std::atomic<kel_result_t> result{KEL_R_SUCCESS};
  };
  auto done_cb = [](void *arg, kel_result_t r) {
    auto *d = static_cast<Done *>(arg);
    // The result is stored before the count goes up: the test waits for the count, and by the time
    // it sees 1 the result must be there.
    d->result = r;
    d->calls++;
  };
  Name o("example.");
  for (bool cancel : {false, true}) {
    // c and d are written to from the task, so this round must not end before done_cb has run; the
    // wait below is for that.
    Collector c;
    Done d;
    dns_loadctx_t *lctx = nullptr;
    kel_result_t r =
        dns_master_loadfileinc((dir / "big.db").c_str(), o.get(), o.get(), dns_rdataclass_in,
                               0, &c.cb, task, done_cb, &d, &lctx, mctx);
    // Nothing has failed and nothing is finished: the rest is read on the task, and the end is
    // told through done_cb.
    ASSERT_EQ(r, DNS_R_CONTINUE);
    if (cancel) dns_loadctx_cancel(lctx);
    // At most 500 times 10 ms, about 5 seconds, so a callback that does not come fails the count
    // below instead of hanging the test.
    for (int i = 0; i < 500 && d.calls == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dns_loadctx_detach(&lctx);
    ASSERT_EQ(d.calls.load(), 1);
    if (cancel) {
      EXPECT_EQ(d.result.load(), KEL_R_CANCELED);
    } else {
      EXPECT_EQ(d.result.load(), KEL_R_SUCCESS);
      EXPECT_EQ(c.records.size(), 1000u);
    }
  }
  kel_task_detach(&task);
  kel__taskmgr_destroy(&tm);
}

}  // namespace

namespace {

// Owner names: whatever way the reader takes, it gives the name the full
// text parser gives (case kept), or the same error.
TEST_F(MasterTest, OwnerNamesAsTheTextParserReadsThem) {
  const std::string label63(63, 'q'), label64(64, 'q');
  // Labels of 63 that fill a name to the byte with "example." after them
  // (4 x 64 + 8 = 264 > 255: three fit, a fourth does not).
  const std::string three = label63 + "." + label63 + "." + label63;
  const std::string four = three + "." + label63;
  // Plain, wildcard, escaped and absolute names, names with empty labels, and names outside the
  // zone. xexample. ends in the letters of the origin without being below it, so a check of the
  // text's end alone would let it in.
  const char *owners[] = {
      "www",   "Www.Sub", "a-b_c.d", "*",        "*.w",     "x.example.", "X.EXAMPLE.",
      "a\\.b", "a\\065b", "\\@",     "o\\ k",    "a..b",    ".x",         "x..",
      "a\\06",  ".",       "other.",  "é.x",      "xexample.", "a.xexample.", "EXAMPLE."
  };
  // The long names are added to these: 63 octets is the longest label, so label64 fails with or
  // without the dot, four is too long as a whole, and three with a final dot is a good name
  // outside the zone.
  std::vector<std::string> texts(std::begin(owners), std::end(owners));
  texts.push_back(label63);
  texts.push_back(label64);
  texts.push_back(label64 + ".");
  texts.push_back(three);
  texts.push_back(four);
  texts.push_back(three + ".");
  Name origin("example.");
  // Each owner must end in one of three ways, as the full parser decides: the same error, a name
  // out of the zone and dropped with a warning, or one rdataset under that name.
  for (const std::string &owner : texts) {
    Collector c;
    kel_result_t r = load_text("$TTL 300\n" + owner + " A 192.0.2.1\n", c,
                               DNS_MASTER_MANYERRORS);
    // The oracle: the full parser on the same text.
    dns_fixedname_t fn;
    std::string copy = owner;
    kel_buffer_t b;
    kel_buffer_init(&b, copy.data(), unsigned(copy.size()));
    kel_buffer_add(&b, unsigned(copy.size()));
    kel_result_t want = dns_name_fromtext(dns_fixedname_initname(&fn), &b, origin.get(), 0,
                                          nullptr);
    if (want != KEL_R_SUCCESS) {
      EXPECT_EQ(r, want) << owner;
      // MANYERRORS lets the load go on after the error, so a second message about the same line
      // would show here.
      ASSERT_EQ(c.errors.size(), 1u) << owner;
      EXPECT_NE(c.errors[0].find(dns_result_totext(want)), std::string::npos)
          << owner << ": " << c.errors[0];
      EXPECT_TRUE(c.sets.empty()) << owner;
      continue;
    }
    const dns_name_t *name = dns_fixedname_name(&fn);
    if (!dns_name_issubdomain(name, origin.get())) {
      EXPECT_TRUE(c.sets.empty()) << owner;
      EXPECT_TRUE(c.warned("out-of-zone")) << owner;
      continue;
    }
    EXPECT_EQ(r, KEL_R_SUCCESS) << owner;
    ASSERT_EQ(c.sets.size(), 1u) << owner;
    // Compared as strings, because names compare without case and a lost capital letter would go
    // unseen.
    EXPECT_EQ(c.sets[0].owner, name_str(name)) << owner;
  }
}

// An owner written in other case stays one owner, and each record keeps
// the case it was first written in.
TEST_F(MasterTest, OwnerCaseIsKeptAndCompared) {
  Collector c;
  ASSERT_EQ(load_text("$TTL 300\nWWW A 192.0.2.1\nwww A 192.0.2.2\nMail.Sub MX 0 .\n", c),
            KEL_R_SUCCESS);
  ASSERT_EQ(c.sets.size(), 2u);
  EXPECT_EQ(c.sets[0].owner, "WWW.example");
  EXPECT_EQ(c.sets[0].rdata.size(), 2u);
  EXPECT_EQ(c.sets[1].owner, "Mail.Sub.example");
}

}  // namespace

namespace {

// A line whose owner is not a name is reported; the lines after it that
// start with blanks go on with the owner before it.
TEST_F(MasterTest, BadOwnerLeavesTheCurrentOwner) {
  Collector c;
  EXPECT_EQ(load_text("$TTL 300\nwww A 192.0.2.1\na..b A 192.0.2.2\n  A 192.0.2.3\n", c,
                      DNS_MASTER_MANYERRORS),
            DNS_R_EMPTYLABEL);
  EXPECT_EQ(c.records, (std::vector<std::string>{"www.example 300 A 192.0.2.1",
                                                 "www.example 300 A 192.0.2.3"}));
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].find("buffer:3: 'a..b'"), std::string::npos) << c.errors[0];
}

// Type names in any case and as TYPEnnn, more of them than the reader
// remembers, each time the same type; check-names judged per type.
TEST_F(MasterTest, TypeNamesInAnyCaseAndForm) {
  Collector c;
  ASSERT_EQ(load_text("$TTL 300\n"
                      "x a 192.0.2.1\nx A 192.0.2.2\nx TYPE1 192.0.2.3\nx aaaa ::1\n"
                      "x AaAa ::2\nx TYPE28 ::3\nx a 192.0.2.4\nx Txt t\nx TYPE1 192.0.2.5\n"
                      "b_c TXT ok\nb_c A 192.0.2.6\nb_c TXT fine\n",
                      c, DNS_MASTER_CHECKNAMES),
            KEL_R_SUCCESS);
  // TYPE1 is A and TYPE28 is AAAA, so x ends with five A and three AAAA records however the type
  // was written.
  std::vector<std::string> want = {
      "x.example 300 A 192.0.2.1",    "x.example 300 A 192.0.2.2",
      "x.example 300 A 192.0.2.3",    "x.example 300 A 192.0.2.4",
      "x.example 300 A 192.0.2.5",    "x.example 300 AAAA ::1",
      "x.example 300 AAAA ::2",       "x.example 300 AAAA ::3",
      "x.example 300 TXT \"t\"",      "b_c.example 300 TXT \"ok\"",
      "b_c.example 300 TXT \"fine\"", "b_c.example 300 A 192.0.2.6"};
  // Sorted on both sides, as the test is about which type each line got and not about the order in
  // which sets are handed over.
  std::vector<std::string> got = c.records;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Only the address record of an owner that is no host name is warned.
  int warned = 0;
  for (const std::string &w : c.warnings)
    if (w.find("bad owner name") != std::string::npos) {
      warned++;
      EXPECT_NE(w.find("b_c.example/A"), std::string::npos) << w;
    }
  // b_c has a TXT line before and after its A line, so a verdict kept for the owner instead of the
  // type would show in this count.
  EXPECT_EQ(warned, 1);
}

}  // namespace

namespace {

// What a load gave: result, records with their wire data, messages.
struct Outcome {
  kel_result_t result;
  std::vector<std::string> records, errors, warnings;
  // One inner vector for each rdataset, so a comparison sees the grouping as well as the bytes.
  std::vector<std::vector<std::string>> wire;
};

// Callers write the load as the first argument and the Collector it fills as the second. That
// works because c is a reference and both arguments are evaluated before the body copies from it.
Outcome outcome(kel_result_t r, const Collector &c) {
  Outcome o{r, c.records, c.errors, c.warnings, {}};
  for (const auto &s : c.sets) o.wire.push_back(s.rdata);
  return o;
}

// Every line with a comment after it: the reader then reads each token
// by the lexer's rules, the general way.
std::string commented(const std::string &text) {
  // Puts " ;c" before each newline and keeps what follows the last one: "a A 1\nb" becomes "a A 1
  // ;c\nb". The number of lines stays the same, so messages from both forms name the same line.
  std::string out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out += text.substr(start, nl - start) + " ;c\n";
  return out + text.substr(start);
}

void expect_same(const Outcome &plain, const Outcome &general, const std::string &what) {
  EXPECT_EQ(plain.result, general.result) << what;
  EXPECT_EQ(plain.records, general.records) << what;
  EXPECT_EQ(plain.wire, general.wire) << what;
  EXPECT_EQ(plain.errors, general.errors) << what;
  EXPECT_EQ(plain.warnings, general.warnings) << what;
}

// Lines the reader may take whole read exactly as token by token: the
// same records, results and messages, for good and bad data of each kind
// of field, under the options that add checks.
TEST_F(MasterTest, PlainLinesReadAsTokenByToken) {
  // 255 octets is the most one string of a TXT record can hold, so one more "t" makes the bad
  // neighbour of a good line.
  const std::string longtext(255, 't');
  // Good forms stand beside ones that are off by one thing, such as an octet of 256, a preference
  // of 65536 or a ninth group in an address. What each should give is not written down: the test
  // asks only that both ways agree, so a new line can be added without working out its result.
  const char *lines[] = {
      "a A 192.0.2.1", "a A 0.0.0.0", "a A 01.2.3.4", "a A 1.2.3", "a A 1.2.3.4.5",
      "a A 256.1.1.1", "a A 1..2.3", "a A 1.2.3.4 extra", "a A", "a A \"192.0.2.1\"",
      "a AAAA ::1", "a AAAA 2001:db8::1:2", "a AAAA ::ffff:1.2.3.4", "a AAAA 1::2::3",
      "a AAAA g::1", "a AAAA ::", "a AAAA 1::", "a AAAA 1:2:3:4:5:6:7:8",
      "a AAAA 1:2:3:4:5:6:7::", "a AAAA ::2:3:4:5:6:7:8", "a AAAA 1::2:3:4:5:6:7:8",
      "a AAAA 1:2:3:4:5:6:7:8:9", "a AAAA 1:2:3:4:5:6:7", "a AAAA 12345::1", "a AAAA 1:",
      "a AAAA :1::", "a AAAA 1:::2", "a AAAA ABCD:ef01::", "a AAAA 0000:0:0::0",
      "a AAAA ::1:", "a AAAA 1::2::3", "a AAAA :::", "a 60 IN NS ns", "a IN 60 NS ns.other.", "a NS @", "a NS bad_host",
      "a NS a..b", "a NS 192.0.2.1", "a NS .", "a NS x.", "a MX 10 mail", "a MX 65536 mail",
      "a MX x mail", "a MX 10", "a MX 10 m extra", "a MX 010 Mail.Example.",
      "a MX 10 192.0.2.1", "a MX 10 _mail", "a CNAME b", "a PTR x.y.", "a DNAME @",
      "a TXT \"hello world\"", "a TXT one two", "a TXT \"\"", "a TXT \"a\"b",
      "a TXT \"unterminated", "a TXT \"(x)\"", "a TXT \"x;y\"", "a TXT é",
      "a DS 12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE1D7C8E69A1BC1AB5BEF4FDDA",
      "a DS 1 RSASHA256 2 ABCD EF01", "a DS 1 8 2 XYZ", "a DS 1 8 2", "a DS 1 BOGUS 2 AB",
      "a SRV 0 5 80 host", "a SRV 0 5 70000 host", "a HINFO cpu os", "a HINFO \"cpu x\" os",
      "a RRSIG A 8 2 300 20300101000000 20200101000000 1 example. AAAA",
      "a RRSIG A 8 2 300 20301301000000 20200101000000 1 example. AAAA",
      "a NSEC b A NS", "a SOA ns h 1 2 3 4 5", "a 1h30m A 192.0.2.1", "a 1x A 192.0.2.1",
      "a 2147483648 A 192.0.2.1", "a 10 20 A 192.0.2.1", "a IN IN A 192.0.2.1",
      "a CH A 192.0.2.1", "a ANY 192.0.2.1", "a TYPE1 192.0.2.1", "a BOGUS x",
      "  A 192.0.2.9", "\tTXT x", "@ A 192.0.2.1", "x.other. A 192.0.2.1",
      "_bad A 192.0.2.1", "a.*.b A 192.0.2.1", "*.w A 192.0.2.1", "a\tA\t192.0.2.1\r",
      "a$ A 192.0.2.1", "a..b A 192.0.2.1", "\"q\" A 192.0.2.1", "a \"A\" 192.0.2.1",
      "a A 192.0.2.1 ( x )", "a A 192\\.0.2.1", "$ORIGIN sub", "a AAAA ::1 ::2",
  };
  std::vector<std::string> texts(std::begin(lines), std::end(lines));
  texts.push_back("a TXT " + longtext);
  texts.push_back("a TXT " + longtext + "t");
  texts.push_back("a TXT \"" + longtext + "\"");
  const unsigned int optionsets[] = {
      0, DNS_MASTER_CHECKNAMES, DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL,
      DNS_MASTER_CHECKMX | DNS_MASTER_CHECKNS | DNS_MASTER_CHECKWILDCARD | DNS_MASTER_ZONE,
      DNS_MASTER_CHECKMX | DNS_MASTER_CHECKMXFAIL | DNS_MASTER_CHECKNS | DNS_MASTER_FATALNS};
  for (unsigned int options : optionsets) {
    // Each line after a good one (the owner of lines that start blank),
    // and all of them as one zone, reporting every error.
    std::string all = "$TTL 300\n";
    for (const std::string &line : texts) {
      // The last record shows whether both ways agree on what the line leaves behind: after
      // "$ORIGIN sub" it belongs to last.sub.example.
      const std::string text = "$TTL 300\nfirst A 192.0.2.100\n" + line + "\nlast A 192.0.2.1\n";
      Collector plain, general;
      const Outcome p = outcome(load_text(text, plain, options), plain);
      const Outcome g = outcome(load_text(commented(text), general, options), general);
      expect_same(p, g, line + " (options " + std::to_string(options) + ")");
      all += line + "\n";
    }
    Collector plain, general;
    // Going on after errors lets owner, origin and TTL carry over from line to line, which the
    // short texts above hardly test.
    const unsigned int many = options | DNS_MASTER_MANYERRORS;
    const Outcome p = outcome(load_text(all, plain, many), plain);
    const Outcome g = outcome(load_text(commented(all), general, many), general);
    expect_same(p, g, "all lines (options " + std::to_string(options) + ")");
  }
}

// A file larger than the reader's chunks: lines across a chunk's end
// read as the others.
TEST_F(MasterTest, PlainLinesAcrossChunks) {
  std::string text = "$TTL 300\n";
  // i / 256 % 256 and i % 256 split the number into two octets: h29999 gets 10.0.117.47. With the
  // TXT line that makes two records for each host, 60000 in all.
  for (int i = 0; i < 30000; i++)
    text += "h" + std::to_string(i) + " A 10.0." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "\n\tTXT \"record " + std::to_string(i) + "\"\n";
  write("plain.db", text);
  // Three bytes more in each line, so the chunks end at other places than in plain.db.
  write("general.db", commented(text));
  Collector plain, general;
  const Outcome p = outcome(load_file("plain.db", plain), plain);
  const Outcome g = outcome(load_file("general.db", general), general);
  EXPECT_EQ(p.result, KEL_R_SUCCESS);
  EXPECT_EQ(p.records.size(), 60000u);
  expect_same(p, g, "chunked file");
}

// Every call, in the order it came, as one line of text; the file's path
// is written "SOURCE" so that both loads read alike.
struct Recorder {
  dns_rdatacallbacks_t cb;
  std::string path;
  std::string fail_at;  // the add of this owner fails
  std::vector<std::string> events;
  bool add_elsewhere = false;  // an add ran off the loading thread
  // Taken when the Recorder is built, so it has to be built on the thread that then calls the
  // loader.
  std::thread::id loader = std::this_thread::get_id();

  explicit Recorder(std::string p, std::string fail = {}) : path(std::move(p)), fail_at(std::move(fail)) {
    init_callbacks(cb, this, add, error, warn);
    cb.dup = dup;
    cb.dup_private = this;
  }
  // Messages name the path in one load and "stream" in the other, and both become SOURCE. Each
  // search starts again from the front, which ends because SOURCE contains neither text. path must
  // not be empty, as an empty text is found everywhere.
  std::string clean(std::string s) const {
    for (const std::string &from : {path, std::string("stream")}) {
      for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), "SOURCE");
    }
    return s;
  }
  // Reads the source and line the callbacks struct shows during the call. They belong to the
  // event, so they must fit the rdataset being added even when the reading thread is already
  // further on.
  std::string where() const {
    return clean(cb.source != nullptr ? cb.source : "-") + ":" + std::to_string(cb.line);
  }
  static kel_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    auto *r = static_cast<Recorder *>(arg);
    // A flag rather than a check on the spot, because whether adds belong on another thread
    // depends on the load; the test reads it after the load has returned.
    if (std::this_thread::get_id() != r->loader) r->add_elsewhere = true;
    char type[32];
    dns_rdatatype_format(rds->type, type, sizeof(type));
    std::string e = "add " + name_str(owner) + " " + type + " " + std::to_string(rds->ttl) + " " +
                    std::to_string(dns_rdataset_count(rds)) + " " + r->where();
    for (kel_result_t x = dns_rdataset_first(rds); x == KEL_R_SUCCESS; x = dns_rdataset_next(rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      e += ' ';
      for (unsigned int i = 0; i < rd.length; i++) {
        static const char hex[] = "0123456789abcdef";
        e += hex[rd.data[i] >> 4];
        e += hex[rd.data[i] & 15];
      }
    }
    // Recorded before a failure is returned, so the failing add is itself in the list and must be
    // its last entry.
    r->events.push_back(e);
    return name_str(owner) == r->fail_at ? kel_result_t(DNS_R_CNAMEANDOTHER) : kel_result_t(KEL_R_SUCCESS);
  }
  static kel_result_t dup(dns_rdatacallbacks_t *cb, const dns_name_t *owner, dns_ttl_t,
                          const dns_rdata_t *) {
    auto *r = static_cast<Recorder *>(cb->dup_private);
    r->events.push_back("dup " + name_str(owner) + " " + r->where());
    return KEL_R_SUCCESS;
  }
  static void msg(Recorder *r, const char *kind, const char *fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    r->events.push_back(std::string(kind) + " " + r->clean(buf));
  }
  static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    msg(static_cast<Recorder *>(cb->error_private), "error", fmt, ap);
    va_end(ap);
  }
  static void warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    msg(static_cast<Recorder *>(cb->warn_private), "warn", fmt, ap);
    va_end(ap);
  }
};

// Gets the Recorder as its own argument and writes to the same list as the other callbacks, so an
// include has its place in the order.
void included(const char *file, void *arg) {
  auto *r = static_cast<Recorder *>(arg);
  r->events.push_back(std::string("include ") + file);
}

// Hosts enough for a file past the size that takes the second thread
// (about 1.6 MB), with `extra` lines put in after the given host.
std::string big_zone(const std::vector<std::pair<int, std::string>> &extra) {
  std::string z = "$TTL 300\n@ SOA ns1 hostmaster 1 7200 900 1209600 300\n@ NS ns1\nns1 A 192.0.2.1\n";
  for (int i = 0; i < 40000; i++) {
    const std::string h = "h" + std::to_string(i);
    z += h + " A 10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
    z += h + " MX 10 " + h + "\n";
    for (const auto &[at, text] : extra)
      if (at == i) z += text;
  }
  return z;
}

// A large file is read on one thread while its rdatasets are added on
// another.  What the callbacks see must be what a reader on one thread
// shows them: the same calls in the same order (adds, messages, repeats,
// includes), the same result, and nothing after an add that failed.
// Each case loads one file twice: from the file (large: the second
// thread) and from a stream of it (one thread).
TEST_F(MasterTest, LargeFileCallsAndResultAsOnOneThread) {
  Name origin("example.");
  const auto o = [&] { return origin.get(); };
  struct Case {
    const char *what;
    std::vector<std::pair<int, std::string>> extra;
    unsigned int options;
    // An owner as name_str writes it, without the final dot; the empty text matches no owner, so
    // no add fails.
    const char *fail_at;
    kel_result_t result;
  } cases[] = {
      {"clean", {}, DNS_MASTER_ZONE, "", KEL_R_SUCCESS},
      {"warnings and repeats among the adds",
       {{10, "h10 600 TXT \"a\"\nh10 700 TXT \"b\"\n"},
        {5000, "h5000 A 10.0.19.136\n"},
        {20000, "other.test. A 192.0.2.9\n"},
        {39999, "h39999 MX 10 h39999\n"}},
       DNS_MASTER_ZONE, "", KEL_R_SUCCESS},
      {"many errors",
       {{100, "bad BOGUS 1\n"}, {25000, "c A 1.2.3\n"}, {39990, "d 1q A 192.0.2.5\n"}},
       DNS_MASTER_ZONE | DNS_MASTER_MANYERRORS, "", DNS_R_UNKNOWN},
      {"an add fails; a later error is never read",
       {{30000, "bad BOGUS 1\n"}}, DNS_MASTER_ZONE, "h20000.example", DNS_R_CNAMEANDOTHER},
      {"an add fails; later warnings and errors are never read",
       {{20001, "h20001 900 MX 20 h1\n"}, {30000, "bad BOGUS 1\n"}},
       DNS_MASTER_ZONE | DNS_MASTER_MANYERRORS, "h20000.example", DNS_R_CNAMEANDOTHER},
      {"an add fails after an error", {{5, "bad BOGUS 1\n"}},
       DNS_MASTER_ZONE | DNS_MASTER_MANYERRORS, "h39000.example", DNS_R_CNAMEANDOTHER},
      {"the last add fails", {}, DNS_MASTER_ZONE, "h39999.example", DNS_R_CNAMEANDOTHER},
      {"an include", {{12345, "$INCLUDE @INC@\nh12345 TXT \"after\"\n"}},
       DNS_MASTER_ZONE, "", DNS_R_SEENINCLUDE},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::pair<int, std::string>> extra = tc.extra;
    const fs::path inc = dir / "inc.db";
    std::ofstream(inc) << "inc1 A 192.0.2.77\ninc1 A 192.0.2.77\n";
    // The directory is known only at run time, so the table holds the five characters @INC@ in
    // place of the path.
    for (auto &e : extra)
      for (std::size_t at; (at = e.second.find("@INC@")) != std::string::npos;)
        e.second.replace(at, 5, inc.string());
    const fs::path file = dir / "zone.db";
    std::ofstream(file) << big_zone(extra);
    // 1 << 20 is 1048576 bytes. A file that shrank below this might be read on one thread, and the
    // comparison would then prove nothing.
    ASSERT_GE(fs::file_size(file), std::uintmax_t(1) << 20);

    // two and one are named for the threads their loads use.
    Recorder two(file.string(), tc.fail_at);
    EXPECT_EQ(dns_master_loadfile5(file.c_str(), o(), o(), dns_rdataclass_in, tc.options, 0, &two.cb,
                                   included, &two, mctx, dns_masterformat_text, nullptr),
              tc.result);
    Recorder one(file.string(), tc.fail_at);
    FILE *f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // A stream has no include callback: the line is added by hand where
    // the other load told of it.
    EXPECT_EQ(dns_master_loadstream(f, o(), o(), dns_rdataclass_in, tc.options, &one.cb, mctx),
              tc.result);
    std::fclose(f);
    std::vector<std::string> want = one.events;
    // Puts each include event into want at the index it has in the other list. Going upwards,
    // earlier includes are already in place, so index i means the same position in both; the size
    // check keeps the insertion point inside want.
    for (std::size_t i = 0; i < two.events.size(); i++) {
      if (two.events[i].rfind("include ", 0) == 0 && i <= want.size())
        want.insert(want.begin() + static_cast<long>(i), two.events[i]);
    }
    EXPECT_TRUE(two.add_elsewhere);  // the large file did take the second thread
    EXPECT_FALSE(one.add_elsewhere);
    // The sizes must agree before the loop, which uses one index for both lists. The loop then
    // stops at the first difference, as one shift would make thousands of later events differ too.
    ASSERT_EQ(two.events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++) ASSERT_EQ(two.events[i], want[i]) << i;
    if (*tc.fail_at != '\0') {
      // Nothing was told after the failed add.
      EXPECT_EQ(two.events.back().rfind("add " + std::string(tc.fail_at) + " ", 0), 0u);
    }
  }
}

}  // namespace
