// The dumper: style layouts, no-space behaviour, text -> text and
// text -> raw -> text round trips, file dumps that never destroy the old
// file, incremental dumps, and message text.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/message.h>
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
#include <cstdarg>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as they are on disk. A file that cannot be opened gives an
// empty string, so comparing against non-empty expected text also catches a missing file.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rdatasets loaded from text and kept alive, with a list source over them.
struct Zone {
  // The members form a chain: each rdata is built over a string in bytes, list links the elements
  // of rdatas, and rds is a view of list. None of them may move once linked, which is why sets
  // holds Held objects by unique_ptr: growing the vector moves only the pointers.
  struct Held {
    dns_fixedname_t owner;
    dns_rdatalist_t list;
    std::vector<std::string> bytes;
    std::vector<dns_rdata_t> rdatas;
    dns_rdataset_t rds;
  };
  kel_mem_t *mctx;
  dns_fixedname_t origin;
  std::vector<std::unique_ptr<Held>> sets;
  // Messages from the loader in the order reported. Tests print the first one when a load fails.
  std::vector<std::string> errors;
  dns_dumpsource_t *source = nullptr;

  // The source starts empty and is filled by add() while load() runs, so a Zone can be dumped as
  // soon as load() returns.
  Zone(kel_mem_t *m, const char *o) : mctx(m) {
    dns_name_fromstring(dns_fixedname_initname(&origin), o, 0, nullptr);
    dns_dumpsource_createlist(mctx, dns_fixedname_name(&origin), dns_rdataclass_in, &source);
  }
  // The source goes first because it was given the held rdatasets. They are disassociated next,
  // and only then does member destruction free the lists, rdatas and bytes below them.
  ~Zone() {
    dns_dumpsource_destroy(&source);
    for (auto &h : sets) dns_rdataset_disassociate(&h->rds);
  }
  // The loader calls this for each rdataset it has read. The contents are copied into a new Held,
  // so nothing here relies on the loader's rdataset after the call. It returns success in every
  // case and so never stops a load.
  static kel_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    auto *z = static_cast<Zone *>(arg);
    auto h = std::make_unique<Held>();
    dns_name_copy(owner, dns_fixedname_initname(&h->owner), nullptr);
    dns_rdatalist_init(&h->list);
    h->list.rdclass = rds->rdclass;
    h->list.type = rds->type;
    h->list.covers = rds->covers;
    h->list.ttl = rds->ttl;
    // An empty rdataset makes first() return something other than success, and the loop body is
    // skipped.
    for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(rds)) {
      // Declared inside the loop so that each pass hands current() a freshly initialised rdata.
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      h->bytes.emplace_back(reinterpret_cast<char *>(rd.data), rd.length);
    }
    // A second pass starts only when bytes is complete, because growing that vector can move short
    // strings along with their characters and leave earlier pointers stale. Sizing rdatas once has
    // the same purpose: the list links its elements by address.
    h->rdatas.resize(h->bytes.size());
    for (std::size_t i = 0; i < h->bytes.size(); i++) {
      kel_region_t reg{reinterpret_cast<unsigned char *>(h->bytes[i].data()),
                       unsigned(h->bytes[i].size())};
      dns_rdata_init(&h->rdatas[i]);
      dns_rdata_fromregion(&h->rdatas[i], rds->rdclass, rds->type, &reg);
      dns_rdatalist_append(&h->list, &h->rdatas[i]);
    }
    dns_rdataset_init(&h->rds);
    dns_rdatalist_tordataset(&h->list, &h->rds);
    // This has to come before the move into sets, which leaves h null. The addresses passed here
    // stay good afterwards because the Held itself does not move.
    dns_dumpsource_listadd(z->source, dns_fixedname_name(&h->owner), &h->rds);
    z->sets.push_back(std::move(h));
    return KEL_R_SUCCESS;
  }
  // A plain C callback with no object of its own, so it finds its Zone through error_private.
  // Messages longer than 2047 characters are cut off by vsnprintf.
  static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static_cast<Zone *>(cb->error_private)->errors.push_back(buf);
  }
  // Reads from one of two places. With a file name, text is ignored and format tells how to read
  // the file; without one, text is parsed as master text and format has no effect. Records arrive
  // through add() either way, and a second load on the same Zone would append to sets rather than
  // replace it.
  kel_result_t load(const std::string &text, dns_masterformat_t format = dns_masterformat_text,
                    const char *file = nullptr) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = add;
    cb.add_private = this;
    cb.error = error;
    cb.error_private = this;
    cb.warn = nullptr;
    if (file != nullptr)
      return dns_master_loadfile2(file, dns_fixedname_name(&origin), dns_fixedname_name(&origin),
                                  dns_rdataclass_in, 0, &cb, mctx, format);
    // The buffer wants writable memory and text is const, so it works on a copy that lives until
    // the load returns.
    std::string copy = text;
    kel_buffer_t b;
    kel_buffer_init(&b, copy.data(), unsigned(copy.size()));
    // Initialising only sets the capacity. The bytes must also be marked as used, or the loader
    // would see an empty buffer.
    kel_buffer_add(&b, unsigned(copy.size()));
    return dns_master_loadbuffer(&b, dns_fixedname_name(&origin), dns_fixedname_name(&origin),
                                 dns_rdataclass_in, 0, &cb, mctx);
  }
  // Every record as "owner type ttl hex-of-wire", for exact comparison.
  std::vector<std::string> wire() const {
    // The order follows sets and then the records within each set, so comparing two results also
    // compares record order. The class is not part of the line.
    std::vector<std::string> out;
    for (auto &h : sets) {
      char name[DNS_NAME_FORMATSIZE];
      dns_name_format(dns_fixedname_name(&h->owner), name, sizeof(name));
      for (auto &b : h->bytes) {
        std::string hex;
        char x[3];
        for (unsigned char c : b) {
          std::snprintf(x, sizeof(x), "%02x", c);
          hex += x;
        }
        out.push_back(std::string(name) + " " + std::to_string(h->list.type) + " " +
                      std::to_string(h->list.ttl) + " " + hex);
      }
    }
    return out;
  }
};

// Dumps as text into memory, giving tests the expected contents to hold against files. A failed
// dump is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value,
// and whatever was written is still returned.
std::string dump_to_string(kel_mem_t *mctx, dns_dumpsource_t *src,
                           const dns_master_style_t *style) {
  char *data = nullptr;
  std::size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  EXPECT_EQ(dns_master_dumpsourcetostream(mctx, src, style, dns_masterformat_text, nullptr, f),
            KEL_R_SUCCESS);
  // Closing flushes the stream and sets data and size to their final values, so it must come
  // before they are read. The memory then belongs to the caller, hence the free below.
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

// One zone with the cases that are easy to get wrong in text: names inside and outside the origin,
// a record with its own TTL (mail, 300 against the default 3600), quotes and semicolons in
// strings, a wildcard, escaped characters in an owner, an unknown type, and a delegation with its
// address record. Lines that begin with a space take the owner of the line before.
const char *const kZone =
    "$TTL 3600\n"
    "@ SOA ns1 hostmaster 2024010101 7200 900 1209600 300\n"
    "  NS ns1\n  NS ns2.other.net.\n  MX 10 mail\n"
    "ns1 A 192.0.2.1\n  AAAA 2001:db8::1\n"
    "mail 300 A 192.0.2.2\n"
    "www CNAME ns1\n"
    "txt TXT \"hello world\" \"x\\\"y\" \"semi;colon\"\n"
    "k DNSKEY 257 3 8 AwEAAcw5QLr0AwEAAcw5QLr0AwEAAcw5QLr0AwEAAcw5QLr0AwEAAcw5QLr0AwEA\n"
    "ds DS 60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118\n"
    "_sip._tcp SRV 0 5 5060 sip\n"
    "* TXT \"wild\"\n"
    "\\@odd\\.name A 192.0.2.7\n"
    "u TYPE65000 \\# 3 010203\n"
    "sub NS ns.sub\nns.sub A 192.0.2.9\n";

// Gives each test its own memory context and its own empty directory, so tests that count
// directory entries see only what they made.
class DumpTest : public ::testing::Test {
 protected:
  kel_mem_t *mctx = nullptr;
  fs::path dir;
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    dns_result_register();
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/masterdump_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Runs after the test body has returned, so any Zone declared there has already been destroyed
  // while the memory context was still attached.
  void TearDown() override {
    fs::remove_all(dir);
    kel_mem_detach(&mctx);
  }
};

TEST_F(DumpTest, StyleLayouts) {
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load("$TTL 300\nwww A 192.0.2.1\n A 192.0.2.2\n"), KEL_R_SUCCESS);
  // Both A records share owner, type and TTL and arrive as one rdataset, so sets[0] holds the two
  // of them.
  dns_rdataset_t *rds = &z.sets[0]->rds;
  const dns_name_t *owner = dns_fixedname_name(&z.sets[0]->owner);
  // The four numbers after flags are the columns where TTL, class, type and rdata start. In the
  // first case the owner fills 12 columns, so two tabs reach 24; "300" ends at 27 and one tab
  // reaches 32; "IN" ends at 34 and one tab reaches 40; "A" ends at 41 and one tab reaches 48.
  // Where the text is already past the wanted column, as in "5M IN A" of the last case, a single
  // space separates the fields.
  struct Case {
    unsigned int flags, ttl, cls, type, rdata;
    const char *want;
  } cases[] = {
      {0x100000, 24, 32, 40, 48,
       "www.example.\t\t300\tIN\tA\t192.0.2.1\nwww.example.\t\t300\tIN\tA\t192.0.2.2\n"},
      // no TTL and no class (0x1000000, 0x2000000)
      {0x3100000, 24, 24, 24, 32, "www.example.\t\tA\t192.0.2.1\nwww.example.\t\tA\t192.0.2.2\n"},
      {0x1100000, 24, 24, 32, 40,
       "www.example.\t\tIN\tA\t192.0.2.1\nwww.example.\t\tIN\tA\t192.0.2.2\n"},
      // the lookup tool's multi-line layout: repeated owner, TTL and class left out
      {0x2f0005 | 0x100000 | 0x2, 24, 24, 24, 32, "www.example.\t\t5M IN A\t192.0.2.1\n\t\t\tA\t192.0.2.2\n"},
  };
  for (const auto &tc : cases) {
    dns_master_style_t *style = nullptr;
    ASSERT_EQ(dns_master_stylecreate(&style, tc.flags, tc.ttl, tc.cls, tc.type, tc.rdata, 80, 8,
                                     mctx),
              KEL_R_SUCCESS);
    EXPECT_EQ(dns_master_styleflags(style), tc.flags);
    char buf[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_master_rdatasettotext(owner, rds, style, &b), KEL_R_SUCCESS);
    EXPECT_EQ(std::string(buf, kel_buffer_usedlength(&b)), tc.want) << std::hex << tc.flags;
    // Too small a buffer: no space, and nothing left behind.
    for (unsigned int size = 0; size < kel_buffer_usedlength(&b); size += 7) {
      char small[1024];
      kel_buffer_t sb;
      // The full text of the first case is 66 bytes, 33 for each record, so the sizes tried run 0,
      // 7, 14 up to 63. From 35 on the first record fits completely, and it must still be taken
      // back when the second one does not.
      kel_buffer_init(&sb, small, size);
      EXPECT_EQ(dns_master_rdatasettotext(owner, rds, style, &sb), KEL_R_NOSPACE);
      EXPECT_EQ(kel_buffer_usedlength(&sb), 0u);
    }
    dns_master_styledestroy(&style, mctx);
    EXPECT_EQ(style, nullptr);
  }
  // A question line: ";owner", class and type, no TTL.
  dns_rdataset_t q;
  // A question has a class and a type but no records, so its line ends after the type.
  dns_rdataset_init(&q);
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_a);
  char buf[256];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_master_questiontotext(owner, &q, &dns_master_style_debug, &b), KEL_R_SUCCESS);
  // The semicolon makes the owner 13 characters wide; three tabs take it to column 32 and leave
  // the TTL column blank.
  EXPECT_EQ(std::string(buf, kel_buffer_usedlength(&b)), ";www.example.\t\t\tIN\tA\n");
  dns_rdataset_disassociate(&q);
}

// Every predefined style reads back to the same records, and dumping what
// was read gives the same text again.
TEST_F(DumpTest, TextRoundTripsInEveryStyle) {
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load(kZone), KEL_R_SUCCESS) << (z.errors.empty() ? "" : z.errors[0]);
  const dns_master_style_t *styles[] = {&dns_master_style_default, &dns_master_style_full,
                                        &dns_master_style_explicitttl, &dns_master_style_simple,
                                        &dns_master_style_cache};
  for (const dns_master_style_t *style : styles) {
    std::string text = dump_to_string(mctx, z.source, style);
    // Each style gets a new Zone, since load() appends and records from the last style would
    // otherwise remain.
    Zone back(mctx, "example.");
    ASSERT_EQ(back.load(text), KEL_R_SUCCESS)
        << text << (back.errors.empty() ? "" : back.errors[0]);
    // The two checks catch different errors: this one a record that changed or moved, the next one
    // text that names the same records but is not stable when dumped again.
    EXPECT_EQ(back.wire(), z.wire()) << text;
    EXPECT_EQ(dump_to_string(mctx, back.source, style), text);
  }
  // The default style writes relative names under one $ORIGIN and $TTL
  // lines where the TTL changes.
  std::string text = dump_to_string(mctx, z.source, &dns_master_style_default);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means that
  // text has this prefix. The same idiom is used in the later tests.
  EXPECT_EQ(text.rfind("$ORIGIN example.\n$TTL 3600", 0), 0u) << text;
  // This line comes from the mail record, whose TTL of 300 differs from the zone's 3600.
  EXPECT_NE(text.find("\n$TTL 300"), std::string::npos);
  EXPECT_NE(text.find("\nmail\t"), std::string::npos);
}

// Records at the rdata size limit: every style writes what the loader
// reads back, the longest hex token of unknown-type data included.
TEST_F(DumpTest, LargestRdataRoundTripsInEveryStyle) {
  std::string text = "$TTL 60\n@ SOA ns1 hostmaster 1 2 3 4 5\n  NS ns1\nns1 A 192.0.2.1\n";
  text += "u TYPE65000 \\# 65535 (";
  // Writes 65535 bytes as hex tokens of at most 1000 bytes each: 65 tokens of 2000 digits, then
  // one for the remaining 535 bytes with 1070 digits. The parentheses let the record run on.
  for (int i = 0; i < 65535; i += 1000) text += " " + std::string(2 * std::min(1000, 65535 - i), 'c');
  text += " )\nt TXT (";
  // Each string takes one length byte and 254 characters, and 257 times 255 is exactly 65535, the
  // largest length a 16-bit rdata length can hold.
  for (int i = 0; i < 257; i++) text += " \"" + std::string(254, 'z') + "\"";
  text += " )\n";
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load(text), KEL_R_SUCCESS) << (z.errors.empty() ? "" : z.errors[0]);
  const dns_master_style_t *styles[] = {&dns_master_style_default, &dns_master_style_full,
                                        &dns_master_style_explicitttl, &dns_master_style_simple};
  for (const dns_master_style_t *style : styles) {
    std::string dumped = dump_to_string(mctx, z.source, style);
    Zone back(mctx, "example.");
    ASSERT_EQ(back.load(dumped), KEL_R_SUCCESS) << (back.errors.empty() ? "" : back.errors[0]);
    EXPECT_EQ(back.wire(), z.wire());
  }
}

// The $ORIGIN line keeps its final dot when the zone's last label ends
// in an escaped dot; without it the names read back one level deeper.
TEST_F(DumpTest, OriginEndingInEscapedDotRoundTrips) {
  // The C++ literal stands for odd\. in master text, a single label whose last character is a dot.
  // That dot does not end the name.
  Zone z(mctx, "odd\\.");
  ASSERT_EQ(z.load("$TTL 60\n@ SOA ns1 hostmaster 1 2 3 4 5\n  NS ns1\nns1 A 192.0.2.1\n"),
            KEL_R_SUCCESS);
  std::string text = dump_to_string(mctx, z.source, &dns_master_style_default);
  // Of the two dots expected here, the escaped one belongs to the label and the second one ends
  // the name.
  EXPECT_EQ(text.rfind("$ORIGIN odd\\..\n", 0), 0u) << text;
  Zone back(mctx, "odd\\.");
  ASSERT_EQ(back.load(text), KEL_R_SUCCESS) << (back.errors.empty() ? "" : back.errors[0]);
  EXPECT_EQ(back.wire(), z.wire());
}

// Goes through a raw file and compares twice: the records byte for byte, then the text of both
// sources in one style.
TEST_F(DumpTest, TextRawTextRoundTrip) {
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load(kZone), KEL_R_SUCCESS);
  std::string raw = (dir / "zone.raw").string();
  // Raw output has no layout, so no style is passed.
  ASSERT_EQ(dns_master_dumpsource(mctx, z.source, nullptr, raw.c_str(), dns_masterformat_raw,
                                  nullptr),
            KEL_R_SUCCESS);
  Zone back(mctx, "example.");
  // The empty text is not used, because a file name is given.
  ASSERT_EQ(back.load("", dns_masterformat_raw, raw.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(back.wire(), z.wire());
  EXPECT_EQ(dump_to_string(mctx, back.source, &dns_master_style_full),
            dump_to_string(mctx, z.source, &dns_master_style_full));
}

// A source that fails on its second node.
struct Failing {
  dns_dumpsource_t src;
  // Index of the current node, from 0. The static hooks reach it through private1, which must
  // therefore point back at this object.
  int pos = 0;
  static kel_result_t first(dns_dumpsource_t *s) {
    static_cast<Failing *>(s->private1)->pos = 0;
    return KEL_R_SUCCESS;
  }
  static kel_result_t next(dns_dumpsource_t *s) {
    // The step gives success for positions 1 and 2 and ends at 3, which makes three nodes in all.
    return ++static_cast<Failing *>(s->private1)->pos < 3 ? KEL_R_SUCCESS : KEL_R_NOMORE;
  }
  static kel_result_t current(dns_dumpsource_t *s, dns_name_t *name) {
    // Each node is named as the root; the name plays no part in this test.
    return dns_name_copy(dns_rootname, name, nullptr);
  }
  static kel_result_t rdatasets(dns_dumpsource_t *s, dns_dumprdatasetfunc_t, void *) {
    // Position 0 succeeds without handing over any rdataset, and position 1 fails. The error thus
    // comes when the dump is already under way, not at its start.
    return static_cast<Failing *>(s->private1)->pos == 1 ? KEL_R_IOERROR : KEL_R_SUCCESS;
  }
  // There is nothing to release: the source is a member of an object owned by the test.
  static void destroy(dns_dumpsource_t *) {}
};
// The hooks are matched by position, so their order must follow the fields of
// dns_dumpsourcemethods_t.
const dns_dumpsourcemethods_t failing_methods = {Failing::first, Failing::next,
                                                 Failing::current, Failing::rdatasets,
                                                 Failing::destroy};

TEST_F(DumpTest, FileDumpReplacesOnlyOnSuccess) {
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load(kZone), KEL_R_SUCCESS);
  fs::path file = dir / "zone.db";
  // The unnamed stream is destroyed at the end of the statement, so the contents are on file
  // before the dump starts.
  std::ofstream(file) << "old contents\n";
  Failing failing;
  // Set after failing exists, because the source stores the address of the object that contains
  // it.
  failing.src = dns_dumpsource_t{&failing_methods, nullptr, dns_rdataclass_in, false, &failing,
                                 nullptr};
  EXPECT_EQ(dns_master_dumpsource(mctx, &failing.src, &dns_master_style_default, file.c_str(),
                                  dns_masterformat_text, nullptr),
            KEL_R_IOERROR);
  // A dump that wrote straight into the target would have truncated or changed it by now.
  EXPECT_EQ(slurp(file), "old contents\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // An unwritable place: an error, nothing created.
  EXPECT_NE(dns_master_dumpsource(mctx, z.source, &dns_master_style_default,
                                  (dir / "nodir" / "zone.db").c_str(), dns_masterformat_text,
                                  nullptr),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_master_dumpsource(mctx, z.source, &dns_master_style_default, file.c_str(),
                                  dns_masterformat_text, nullptr),
            KEL_R_SUCCESS);
  EXPECT_EQ(slurp(file), dump_to_string(mctx, z.source, &dns_master_style_default));
  // The directory again holds just zone.db, so a successful dump leaves no extra file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Runs the same dump twice on a task, first to completion and then cancelled, and checks that the
// callback comes exactly once with the right result and that the file is replaced only in the
// first run.
TEST_F(DumpTest, IncrementalDumpCompletesOnceOnTheTask) {
  std::string text = "$TTL 60\n@ SOA ns h 1 2 3 4 5\n";
  for (int i = 0; i < 450; i++) text += "h" + std::to_string(i) + " A 192.0.2.1\n";
  Zone z(mctx, "example.");
  ASSERT_EQ(z.load(text), KEL_R_SUCCESS);
  kel_taskmgr_t *tm = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel_task_create(tm, 0, &task), KEL_R_SUCCESS);
  // The callback runs on a task manager thread while the test thread polls, so both fields are
  // atomic.
  struct Done {
    std::atomic<int> calls{0};
    std::atomic<kel_result_t> result{KEL_R_SUCCESS};
  };
  auto done_cb = [](void *arg, kel_result_t r) {
    auto *d = static_cast<Done *>(arg);
    // The result is stored before the count goes up. The test waits on calls, so once it sees a
    // nonzero count the result is already there.
    d->result = r;
    d->calls++;
  };
  fs::path file = dir / "inc.db";
  for (bool cancel : {false, true}) {
    // Known contents are put back for each run, so an untouched file can be told from a replaced
    // one.
    std::ofstream(file) << "before\n";
    // The dump takes over its source: give it a list of its own.
    dns_dumpsource_t *src = nullptr;
    ASSERT_EQ(dns_dumpsource_createlist(mctx, dns_fixedname_name(&z.origin), dns_rdataclass_in,
                                        &src),
              KEL_R_SUCCESS);
    // The list is new but the rdatasets are still those held by z, which outlives both runs.
    for (auto &h : z.sets) dns_dumpsource_listadd(src, dns_fixedname_name(&h->owner), &h->rds);
    Done d;
    // Hold the task until the cancel has been made, so the dump cannot
    // finish first however the threads are scheduled.
    std::atomic<bool> gate{cancel};
    // This event is sent ahead of the dump, and a task runs its events one at a time in order, so
    // it blocks the dump while gate is true. In the first run gate starts false and the handler
    // returns at once. The lambda captures nothing, as a C callback requires, and gets the gate
    // through ev_arg.
    kel_event_t *hold = kel_event_allocate(
        mctx, nullptr, 1, [](kel_task_t *, kel_event_t *ev) {
          auto *g = static_cast<std::atomic<bool> *>(ev->ev_arg);
          while (g->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          kel_event_free(&ev);
        },
        &gate, sizeof(kel_event_t));
    kel_task_send(task, &hold);
    dns_dumpctx_t *dctx = nullptr;
    // DNS_R_CONTINUE means that the dump has been started and its outcome will come through
    // done_cb. Plain success is not expected here.
    ASSERT_EQ(dns_master_dumpsourceinc(mctx, src, &dns_master_style_default,
                                       dns_masterformat_text, nullptr, nullptr, file.c_str(),
                                       task, done_cb, &d, &dctx),
              DNS_R_CONTINUE);
    if (cancel) dns_dumpctx_cancel(dctx);
    // Opened only after the cancel; the other order would let the dump finish first. The gate is a
    // local of this loop pass, so the handler has to be done with it before the pass ends.
    gate = false;
    // Waits for the callback in steps of 10 ms, at most 500 of them, so a dump that never reports
    // fails the count check after about five seconds instead of hanging.
    for (int i = 0; i < 500 && d.calls == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dns_dumpctx_detach(&dctx);
    // A short extra wait after the first callback, so that a second call would show up in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d.calls.load(), 1);
    if (cancel) {
      EXPECT_EQ(d.result.load(), KEL_R_CANCELED);
      EXPECT_EQ(slurp(file), "before\n");
    } else {
      EXPECT_EQ(d.result.load(), KEL_R_SUCCESS);
      EXPECT_EQ(slurp(file), dump_to_string(mctx, z.source, &dns_master_style_default));
    }
  }
  // The task reference is given up before its manager is destroyed.
  kel_task_detach(&task);
  kel__taskmgr_destroy(&tm);
}

// Through a zone database: dumps to a file (text and raw) read back to
// the same text, and a single node written self-contained.
TEST_F(DumpTest, DatabaseDumps) {
  fs::path src = dir / "src.db";
  std::ofstream(src) << kZone;
  dns_fixedname_t fo;
  dns_name_t *origin = dns_fixedname_initname(&fo);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  // Creates an empty zone database and fills it from the file. The caller owns the reference
  // stored in *db and must detach it.
  auto load = [&](const fs::path &file, unsigned int format, dns_db_t **db) {
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0,
                            nullptr, db),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_load2(*db, file.c_str(), format), KEL_R_SUCCESS);
  };
  dns_db_t *db = nullptr;
  load(src, dns_masterformat_text, &db);
  fs::path text = dir / "dump.db", raw = dir / "dump.raw";
  ASSERT_EQ(dns_master_dump(mctx, db, nullptr, &dns_master_style_default, text.c_str()),
            KEL_R_SUCCESS);
  dns_masterrawheader_t hdr;
  // The header has to be initialised before it is passed to the raw dump.
  dns_master_initrawheader(&hdr);
  FILE *f = std::fopen(raw.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dns_master_dumptostream3(mctx, db, nullptr, &dns_master_style_full,
                                     dns_masterformat_raw, &hdr, f),
            KEL_R_SUCCESS);
  // The stream belongs to the caller. Closing it also writes out buffered data, which must happen
  // before the raw file is loaded.
  std::fclose(f);
  dns_db_t *fromtext = nullptr, *fromraw = nullptr;
  load(text, dns_masterformat_text, &fromtext);
  load(raw, dns_masterformat_raw, &fromraw);
  fs::path again1 = dir / "again1.db", again2 = dir / "again2.db";
  // Both reloaded databases are dumped in the style used for the first text file, so all three
  // files can be compared byte for byte, the raw one included.
  ASSERT_EQ(dns_master_dump(mctx, fromtext, nullptr, &dns_master_style_default,
                            again1.c_str()),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_master_dump(mctx, fromraw, nullptr, &dns_master_style_default, again2.c_str()),
            KEL_R_SUCCESS);
  EXPECT_EQ(slurp(again1), slurp(text));
  EXPECT_EQ(slurp(again2), slurp(text));

  // One node: absolute owner, no $ORIGIN, loadable on its own.
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(name, "ns1.example.", 0, nullptr), KEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, name, false, &node), KEL_R_SUCCESS);
  char *data = nullptr;
  std::size_t size = 0;
  f = open_memstream(&data, &size);
  ASSERT_EQ(dns_master_dumpnodetostream(mctx, db, nullptr, node, name,
                                        &dns_master_style_explicitttl, f),
            KEL_R_SUCCESS);
  std::fclose(f);
  std::string nodetext(data, size);
  std::free(data);
  EXPECT_EQ(nodetext.find("$ORIGIN"), std::string::npos) << nodetext;
  EXPECT_EQ(nodetext.rfind("ns1.example.", 0), 0u) << nodetext;
  // The node's owner is written in full, so the root works as the origin: a relative name would
  // have turned into ns1. and not ns1.example.
  Zone z(mctx, ".");  // any origin will do
  EXPECT_EQ(z.load(nodetext), KEL_R_SUCCESS) << nodetext;
  // The node ns1 has one A and one AAAA record, and wire() gives one entry for each.
  EXPECT_EQ(z.wire().size(), 2u);
  // The node is released while its database is still attached.
  dns_db_detachnode(db, &node);
  dns_db_detach(&fromraw);
  dns_db_detach(&fromtext);
  dns_db_detach(&db);
}

// --- message text -------------------------------------------------------------

std::vector<unsigned char> reply_wire() {
  // Header of 12 bytes: id 0x1234, flags 0x8400 (response, authoritative answer), then the counts
  // 1 question, 2 answers, 1 authority and 1 additional record. The counts must agree with what is
  // appended below.
  std::vector<unsigned char> w = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 2, 0, 1, 0, 1};
  // Wire form of a name: each label after its length byte, then a zero byte for the root.
  auto name = [&w](std::initializer_list<const char *> labels) {
    for (const char *l : labels) {
      w.push_back((unsigned char)std::strlen(l));
      w.insert(w.end(), l, l + std::strlen(l));
    }
    w.push_back(0);
  };
  // Numbers go out high byte first, as DNS requires; u32 is built from two of these.
  auto u16 = [&w](unsigned v) {
    w.push_back((unsigned char)(v >> 8));
    w.push_back((unsigned char)v);
  };
  auto u32 = [&](unsigned v) {
    u16(v >> 16);
    u16(v & 0xffff);
  };
  name({"www", "example"});
  u16(1), u16(1);
  for (int i = 1; i <= 2; i++) {
    // A compression pointer to offset 12, the question name that directly follows the header. Then
    // come type A, class IN, TTL 300 and the data length 4.
    w.push_back(0xc0), w.push_back(12);
    u16(1), u16(1), u32(300), u16(4);
    w.insert(w.end(), {192, 0, 2, (unsigned char)i});
  }
  name({"example"});
  u16(6), u16(1), u32(600);
  // The pointers lead to offset 16: 12 header bytes plus 4 for the www label, which is where
  // example starts. Offsets count from the start of the message, so they hold although this part
  // is built in its own vector. Doing so gives the length, 29 bytes, which has to be written
  // before the data.
  std::vector<unsigned char> soa = {2, 'n', 's', 0xc0, 16, 1, 'h', 0xc0, 16};
  for (unsigned v : {1u, 2u, 3u, 4u, 5u})
    soa.insert(soa.end(), {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                           (unsigned char)(v >> 8), (unsigned char)v});
  u16(unsigned(soa.size()));
  w.insert(w.end(), soa.begin(), soa.end());
  // OPT: udp 4096, DO, NSID "ns1"
  w.push_back(0);
  // OPT uses the class field for the UDP size and the TTL field for the flags, where 0x8000 is DO.
  // The data is 7 bytes: option code 3, option length 3, and the three characters.
  u16(41), u16(4096), u32(0x8000), u16(7), u16(3), u16(3);
  w.insert(w.end(), {'n', 's', '1'});
  return w;
}

TEST_F(DumpTest, MessageText) {
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), KEL_R_SUCCESS);
  std::vector<unsigned char> wire = reply_wire();
  kel_buffer_t src;
  kel_buffer_init(&src, wire.data(), unsigned(wire.size()));
  kel_buffer_add(&src, unsigned(wire.size()));
  // The parser reads the active region, so the used bytes must be made active as well.
  kel_buffer_setactive(&src, unsigned(wire.size()));
  ASSERT_EQ(dns_message_parse(msg, &src, 0), KEL_R_SUCCESS);

  dns_master_style_t *style = nullptr;
  ASSERT_EQ(dns_master_stylecreate2(&style, 0x100002, 24, 32, 40, 48, 80, 8, 0, mctx),
            KEL_R_SUCCESS);
  // Starts with 16 bytes and doubles until the text fits, so most sections are rendered several
  // times from the same message. Each attempt that runs out of space must leave the buffer empty.
  // Any other error is recorded and ends the loop.
  auto render = [&](auto fn) {
    std::vector<char> buf(16);
    for (;;) {
      kel_buffer_t b;
      kel_buffer_init(&b, buf.data(), unsigned(buf.size()));
      kel_result_t r = fn(&b);
      if (r == KEL_R_NOSPACE) {
        EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
        buf.resize(buf.size() * 2);
        continue;
      }
      EXPECT_EQ(r, KEL_R_SUCCESS);
      return std::string(buf.data(), kel_buffer_usedlength(&b));
    }
  };
  EXPECT_EQ(render([&](kel_buffer_t *b) {
              return dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, 0, b);
            }),
            ";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags: do; udp: 4096\n"
            "; NSID: 6e 73 31 (\"ns1\")\n\n");
  EXPECT_EQ(render([&](kel_buffer_t *b) {
              return dns_message_sectiontotext(msg, DNS_SECTION_QUESTION, style, 0, b);
            }),
            ";; QUESTION SECTION:\n;www.example.\t\t\tIN\tA\n\n");
  EXPECT_EQ(render([&](kel_buffer_t *b) {
              return dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, style, 0, b);
            }),
            ";; ANSWER SECTION:\nwww.example.\t\t300\tIN\tA\t192.0.2.1\n"
            "www.example.\t\t300\tIN\tA\t192.0.2.2\n\n");
  // Flag 0x1: no section headers and no empty lines.
  EXPECT_EQ(render([&](kel_buffer_t *b) {
              return dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, style, 0x1, b);
            }),
            "www.example.\t\t300\tIN\tA\t192.0.2.1\nwww.example.\t\t300\tIN\tA\t192.0.2.2\n");
  // Flag 0x8 leaves SOA records out.
  EXPECT_EQ(render([&](kel_buffer_t *b) {
              // The value 0x9 joins 0x1 and 0x8. The authority section holds just the SOA, so with
              // headers left out too the result is empty.
              return dns_message_sectiontotext(msg, DNS_SECTION_AUTHORITY, style, 0x9, b);
            }),
            "");
  std::string all = render([&](kel_buffer_t *b) {
    return dns_message_totext(msg, &dns_master_style_debug, 0, b);
  });
  // The id 4660 is 0x1234 in decimal, and the additional count of 1 is the OPT record.
  EXPECT_EQ(all.rfind(";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4660\n"
                      ";; flags: qr aa; QUERY: 1, ANSWER: 2, AUTHORITY: 1, ADDITIONAL: 1\n",
                      0),
            0u)
      << all;
  // The compressed names in the SOA data are printed in full.
  EXPECT_NE(all.find(";; AUTHORITY SECTION:\nexample.\t\t600\tIN\tSOA\tns.example. "
                     "h.example. 1 2 3 4 5\n"),
            std::string::npos)
      << all;
  dns_master_styledestroy(&style, mctx);
  dns_message_destroy(&msg);
}

TEST_F(DumpTest, TsigPseudoSection) {
  // A query for example./SOA signed with key "k." (hmac-sha256).
  std::vector<unsigned char> w = {0xab, 0xcd, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,
                                  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 0, 1,
                                  1, 'k', 0, 0, 250, 0, 255, 0, 0, 0, 0};
  // TSIG data in wire order: algorithm name, 48-bit time, fudge (1, 44 is 300 seconds), MAC length
  // 4 and the MAC itself, the original id, which repeats 0xabcd from the header, then error and
  // other length, both zero. The MAC is made up, as the test needs the record only to parse and
  // print.
  std::vector<unsigned char> rd = {11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0,
                                   0, 0, 0x5f, 0x5e, 0x10, 0x00, 1, 44, 0, 4, 1, 2, 3, 4,
                                   0xab, 0xcd, 0, 0, 0, 0};
  // Completes the record whose fixed fields end the first vector: the data length of 33, high byte
  // first, followed by the data.
  w.push_back((unsigned char)(rd.size() >> 8));
  w.push_back((unsigned char)rd.size());
  w.insert(w.end(), rd.begin(), rd.end());
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), KEL_R_SUCCESS);
  kel_buffer_t src;
  kel_buffer_init(&src, w.data(), unsigned(w.size()));
  kel_buffer_add(&src, unsigned(w.size()));
  kel_buffer_setactive(&src, unsigned(w.size()));
  ASSERT_EQ(dns_message_parse(msg, &src, 0), KEL_R_SUCCESS);
  char buf[2048];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG,
                                            &dns_master_style_debug, 0, &b),
            KEL_R_SUCCESS);
  std::string text(buf, kel_buffer_usedlength(&b));
  EXPECT_EQ(text.rfind(";; TSIG PSEUDOSECTION:\nk.\t\t\t0\tANY\tTSIG\thmac-sha256. ", 0), 0u)
      << text;
  // Starting the buffer again sets its used length to zero, so the last check covers both calls
  // below. A missing pseudo-section counts as success with no output.
  kel_buffer_init(&b, buf, sizeof(buf));
  // No SIG(0) and no OPT here: nothing at all.
  EXPECT_EQ(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0,
                                            &dns_master_style_debug, 0, &b),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT,
                                            &dns_master_style_debug, 0, &b),
            KEL_R_SUCCESS);
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
  dns_message_destroy(&msg);
}

}  // namespace
