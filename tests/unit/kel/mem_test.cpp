/*
 * Exercises memory contexts and the pools built on them through their public calls, checking what
 * they report as well as what they hand out. Most tests take a fresh context from a fixture, get
 * and put blocks, and compare the in-use count, which the fixture expects to be zero at the end.
 * Tests that need debugging flags set the process-wide variable first and then create their own
 * context, because the flags take effect at creation. Misuse that ends the process runs in death
 * tests. Statistics and XML go into memory buffers and are searched for expected fragments.
 */
#include <gtest/gtest.h>

#include <libxml/xmlwriter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

// Restores the global debugging flags, which contexts copy at creation.
struct DebugFlags {
  // The default initializer runs before the constructor body, so this holds the old flags by the
  // time they are overwritten.
  unsigned int saved = kel_mem_debugging;
  explicit DebugFlags(unsigned int flags) { kel_mem_debugging = flags; }
  ~DebugFlags() { kel_mem_debugging = saved; }
};

// Gives each test its own context. A test must put back whatever it got, since the teardown
// expects nothing in use before it drops the context.
class Mem : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  void TearDown() override {
    // GoogleTest still runs the teardown after a fatal failure in SetUp, so the context may never
    // have been created.
    if (mctx != nullptr) {
      EXPECT_EQ(kel_mem_inuse(mctx), 0u);
      kel_mem_destroy(&mctx);
    }
  }
  kel_mem_t *mctx = nullptr;
};

// What a FILE* received, through a memory stream.
struct Capture {
  // buf and len must stay declared ahead of f. Members are initialized in declaration order, and
  // open_memstream is given the addresses of both; declared later, their initializers would
  // overwrite what the stream had set.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  std::string text() {
    // The stream brings buf and len up to date only on a flush or close, and buf may move as it
    // grows, so the text is copied out after each flush.
    std::fflush(f);
    return std::string(buf, len);
  }
  ~Capture() {
    // The stream uses the buffer until it is closed, and afterwards the caller has to free it. The
    // reverse order would let the close write to freed memory.
    std::fclose(f);
    std::free(buf);
  }
};

}  // namespace

TEST_F(Mem, AccountsEveryKindOfBlock) {
  void *a = kel_mem_get(mctx, 100);
  EXPECT_EQ(kel_mem_inuse(mctx), 100u);
  char *s = kel_mem_strdup(mctx, "hello");
  EXPECT_STREQ(s, "hello");
  void *v = kel_mem_allocate(mctx, 1000);
  std::memset(v, 'x', 1000);
  std::size_t peak = kel_mem_inuse(mctx);
  // 100 for the get, 6 for "hello" with its terminator and 1000 for the allocation make 1106. The
  // check is a lower bound, so blocks that are freed without a size may be charged for more than
  // was asked.
  EXPECT_GE(peak, 1106u);

  // Reallocation keeps the contents and accounts for the new size.
  v = kel_mem_reallocate(mctx, v, 5000);
  EXPECT_EQ(static_cast<char *>(v)[999], 'x');
  // Growing from 1000 to 5000 bytes must add at least the difference of 4000.
  EXPECT_GE(kel_mem_inuse(mctx), peak + 4000);
  v = kel_mem_reallocate(mctx, v, 10);
  // Shrinking keeps the leading bytes, so index 9, the last one left, still holds the fill.
  EXPECT_EQ(static_cast<char *>(v)[9], 'x');

  // A block from get goes back with its size, while strdup and allocate blocks go back through
  // free, which takes none.
  kel_mem_put(mctx, a, 100);
  kel_mem_free(mctx, s);
  kel_mem_free(mctx, v);
  kel_mem_free(mctx, nullptr);  // harmless, like free()
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  // The maximum is not lowered by the frees: it still shows the time when the 5000-byte block was
  // out.
  EXPECT_GE(kel_mem_maxinuse(mctx), peak + 4000);
}

TEST_F(Mem, ZeroSizedGetIsAValidBlock) {
  void *p = kel_mem_get(mctx, 0);
  // Null is not an acceptable answer for size 0, and the block still has to be put back, with the
  // same size 0.
  ASSERT_NE(p, nullptr);
  kel_mem_put(mctx, p, 0);
}

TEST_F(Mem, AllocateKeepsMaxAlignment) {
  // None of these sizes except 1 divides a usual alignment, so blocks packed by their bare size
  // would soon be misaligned.
  for (std::size_t size : {1, 3, 17, 100}) {
    void *p = kel_mem_allocate(mctx, size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    kel_mem_free(mctx, p);
  }
}

// Large blocks: aligned to a large page, zeroed, writable to their last
// octet, accounted in whole large pages, and put back with the size got.
TEST_F(Mem, LargeBlocksAreAlignedZeroedAndAccountedInWholePages) {
  // Pairs the size asked for with the size charged, which is rounded up to whole large pages: 1
  // byte costs one page, one byte over a page costs two, and 100 bytes short of five pages costs
  // five.
  struct Case {
    std::size_t size, accounted;
  } cases[] = {
      {1, KEL_MEM_LARGEPAGE},
      {KEL_MEM_LARGEPAGE, KEL_MEM_LARGEPAGE},
      {KEL_MEM_LARGEPAGE + 1, 2 * KEL_MEM_LARGEPAGE},
      {5 * KEL_MEM_LARGEPAGE - 100, 5 * KEL_MEM_LARGEPAGE},
  };
  std::vector<void *> blocks;
  std::size_t total = 0;
  for (const Case &c : cases) {
    auto *p = static_cast<unsigned char *>(kel_mem_getlarge(mctx, c.size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % KEL_MEM_LARGEPAGE, 0u) << c.size;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.size - 1], 0);
    // Written only after the zero checks, and over the full size asked for, so a block that is too
    // short or overlaps another has a chance to show.
    std::memset(p, 0xa5, c.size);
    total += c.accounted;
    // Blocks stay out while the loop runs, so the count climbs through 1, 2, 4 and 9 pages.
    EXPECT_EQ(kel_mem_inuse(mctx), total) << c.size;
    blocks.push_back(p);
  }
  // The size handed back is the one asked for, not the rounded one; the count must still return to
  // zero.
  for (std::size_t i = 0; i < blocks.size(); i++) kel_mem_putlarge(mctx, blocks[i], cases[i].size);
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
}

TEST(MemRecord, LargeBlocksAreRecordedLikeOthers) {
  DebugFlags flags(KEL_MEM_DEBUGRECORD);
  kel_mem_t *m = nullptr;
  ASSERT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  // __LINE__ shares the line with the call so that both name the same one. Splitting them would
  // make the search below fail. The size is one and a half large pages.
  void *p = kel_mem_getlarge(m, 3 * KEL_MEM_LARGEPAGE / 2); unsigned int line = __LINE__;
  Capture out;
  kel_mem_stats(m, out.f);
  std::string where = std::string("mem_test.cpp line ") + std::to_string(line);
  EXPECT_NE(out.text().find(where), std::string::npos) << out.text();
  kel_mem_putlarge(m, p, 3 * KEL_MEM_LARGEPAGE / 2);
  EXPECT_EQ(kel_mem_inuse(m), 0u);
  kel_mem_destroy(&m);
}

TEST_F(Mem, ReferencesCountAttachments) {
  EXPECT_EQ(kel__mem_references(mctx), 1u);
  kel_mem_t *a = nullptr, *b = nullptr;
  kel_mem_attach(mctx, &a);
  // Attaching through a copy of the pointer counts on the same context, which gives three
  // references: mctx, a and b.
  kel_mem_attach(a, &b);
  EXPECT_EQ(a, mctx);
  EXPECT_EQ(kel__mem_references(mctx), 3u);
  kel_mem_detach(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(kel__mem_references(mctx), 2u);

  // putanddetach drops the object's reference with its memory.
  void *obj = kel_mem_get(b, 64);
  // Puts the 64 bytes back and detaches b in one call, which suits an object that holds the
  // pointer to its own context. The count falls from 2 to 1.
  kel_mem_putanddetach(&b, obj, 64);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(kel__mem_references(mctx), 1u);
}

TEST_F(Mem, NamesAndStatistics) {
  // An unnamed context answers with an empty string rather than null.
  EXPECT_STREQ(kel_mem_getname(mctx), "");
  int tag;
  // The tag is only an address to be handed back, so the variable behind it needs no value.
  kel_mem_setname(mctx, "client", &tag);
  EXPECT_STREQ(kel_mem_getname(mctx), "client");
  EXPECT_EQ(kel_mem_gettag(mctx), &tag);
  // Longer names are cut, not overrun.
  std::string longname(200, 'n');
  kel_mem_setname(mctx, longname.c_str(), nullptr);
  // Checks that the name was shortened without fixing the limit itself, which may change.
  EXPECT_LT(std::strlen(kel_mem_getname(mctx)), 200u);
  kel_mem_setname(mctx, "cache_heap", nullptr);

  // A context with nothing out must still appear in the statistics under its name.
  Capture empty;
  kel_mem_stats(mctx, empty.f);
  EXPECT_NE(empty.text().find("cache_heap"), std::string::npos);

  // An unusual size, so that finding its digits in the output points to this block.
  void *p = kel_mem_get(mctx, 4321);
  Capture busy;
  kel_mem_stats(mctx, busy.f);
  EXPECT_NE(busy.text().find("4321"), std::string::npos) << busy.text();
  kel_mem_put(mctx, p, 4321);
}

TEST(MemRecord, StatisticsListOutstandingBlocksWithFileAndLine) {
  DebugFlags flags(KEL_MEM_DEBUGRECORD);
  kel_mem_t *m = nullptr;
  ASSERT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  // The call and __LINE__ have to stay on one line, as the recorded position is compared with it.
  void *p = kel_mem_get(m, 77); unsigned int line = __LINE__;
  Capture out;
  kel_mem_stats(m, out.f);
  std::string where = std::string("mem_test.cpp line ") + std::to_string(line);
  EXPECT_NE(out.text().find(where), std::string::npos) << out.text();
  kel_mem_put(m, p, 77);
  // A second stream is needed because the first one already contains the record. After the put,
  // that file and line must no longer be listed.
  Capture after;
  kel_mem_stats(m, after.f);
  EXPECT_EQ(after.text().find(where), std::string::npos);
  kel_mem_destroy(&m);
}

TEST(MemRecordDeathTest, LeakIsReportedAtDestroyAndExitCheckAborts) {
  // The child leaks a block, destroys its context and runs the exit check:
  // the leak is reported with file and line, and the check aborts.
  auto child = [] {
    // Set directly, without restoring it: the death test runs this in a child process, so the
    // parent's flags stay as they were.
    kel_mem_debugging = KEL_MEM_DEBUGRECORD;
    kel_mem_t *m = nullptr;
    RUNTIME_CHECK(kel_mem_create(&m) == KEL_R_SUCCESS);
    kel_mem_setname(m, "leaky", nullptr);
    (void)kel_mem_get(m, 55);
    kel_mem_destroy(&m);
    kel_mem_checkdestroyed(stderr);
  };
  unsigned int line = __LINE__ - 4;
  // The 4 subtracted above is the distance from the get to the statement reading __LINE__, so
  // adding even a comment between them breaks the match. The pattern allows any directory without
  // spaces before the file name.
  std::string pattern = "leaky.*size 55 file [^ ]*mem_test.cpp line " + std::to_string(line);
  EXPECT_DEATH(child(), pattern);
}

TEST(MemRecordDeathTest, PutWithWrongSizeIsFatal) {
  auto child = [] {
    // With size checking on, a put of 16 for a block got with 32 has to end the process, and the
    // message must give both sizes.
    kel_mem_debugging = KEL_MEM_DEBUGSIZE;
    kel_mem_t *m = nullptr;
    RUNTIME_CHECK(kel_mem_create(&m) == KEL_R_SUCCESS);
    void *p = kel_mem_get(m, 32);
    kel_mem_put(m, p, 16);
  };
  EXPECT_DEATH(child(), "size 16, got with 32");
}

TEST(MemRecordDeathTest, PutOfForeignBlockIsFatal) {
  auto child = [] {
    kel_mem_debugging = KEL_MEM_DEBUGRECORD;
    kel_mem_t *a = nullptr, *b = nullptr;
    RUNTIME_CHECK(kel_mem_create(&a) == KEL_R_SUCCESS);
    RUNTIME_CHECK(kel_mem_create(&b) == KEL_R_SUCCESS);
    // The size given to the put is right and only the context is wrong, so it takes the records of
    // the second context to notice.
    void *p = kel_mem_get(a, 32);
    kel_mem_put(b, p, 32);
  };
  EXPECT_DEATH(child(), "never gave out");
}

TEST(MemDeathTest, QuotaOverrunIsFatal) {
  auto child = [] {
    kel_mem_t *m = nullptr;
    RUNTIME_CHECK(kel_mem_create(&m) == KEL_R_SUCCESS);
    // 900 fits under the quota and is put back, so the last get would bring the use to 1001, just
    // one byte over. Going over ends the process instead of returning null.
    kel_mem_setquota(m, 1000);
    void *p = kel_mem_get(m, 900);
    kel_mem_put(m, p, 900);
    (void)kel_mem_get(m, 1001);
  };
  EXPECT_DEATH(child(), "over its quota");
}

TEST(MemTrace, TracePrintsGetsAndPuts) {
  DebugFlags flags(KEL_MEM_DEBUGTRACE);
  kel_mem_t *m = nullptr;
  ASSERT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  // Capture starts after the context is created, so the text holds only what the get and the put
  // print. Fetching it also ends the capture.
  testing::internal::CaptureStderr();
  void *p = kel_mem_get(m, 12);
  kel_mem_put(m, p, 12);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("get"), std::string::npos);
  EXPECT_NE(err.find("put"), std::string::npos);
  kel_mem_destroy(&m);
}

TEST(MemLeak, ContextWithBlocksOutSurvivesItsLastReference) {
  kel_mem_t *m = nullptr;
  ASSERT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  kel_mem_setname(m, "survivor", nullptr);
  kel_mem_t *keep = m;  // the holder of the block still knows the context
  void *p = kel_mem_get(m, 40);
  // Drops the last reference while 40 bytes are still out. The caller's pointer is cleared, but
  // the context has to stay usable through keep.
  kel_mem_destroy(&m);
  EXPECT_EQ(m, nullptr);
  // The late put must not touch freed memory (ASan would catch it), and
  // the exit check still lists the context.
  kel_mem_put(keep, p, 40);
  // The block is back by now and the check returns after listing the context, unlike in the death
  // test above, where a block is still out.
  Capture out;
  kel_mem_checkdestroyed(out.f);
  EXPECT_NE(out.text().find("survivor"), std::string::npos);
}

namespace {

// Keeps the marks in the order they were reported, so tests can check both their number and their
// sequence.
struct WaterLog {
  std::vector<int> marks;
};

void water(void *arg, int mark) { static_cast<WaterLog *>(arg)->marks.push_back(mark); }

}  // namespace

TEST_F(Mem, WaterMarksAreToldOncePerCrossing) {
  WaterLog log;
  // The high mark is 1000 and the low mark 500. Between them nothing is reported, which keeps use
  // that hovers near one mark from causing a stream of calls.
  kel_mem_setwater(mctx, water, &log, 1000, 500);
  void *a = kel_mem_get(mctx, 600);
  EXPECT_TRUE(log.marks.empty());
  void *b = kel_mem_get(mctx, 600);  // 1200 > 1000
  // Use rises to 1210, still over the high mark, and must not be reported a second time.
  void *c = kel_mem_get(mctx, 10);
  ASSERT_EQ(log.marks, std::vector<int>({KEL_MEM_HIWATER}));
  kel_mem_put(mctx, b, 600);  // 610: not yet below 500
  EXPECT_EQ(log.marks.size(), 1u);
  kel_mem_put(mctx, c, 10);  // 600
  kel_mem_put(mctx, a, 600);  // 0
  // The drop from 600 to 0 passes the low mark and adds the second entry.
  EXPECT_EQ(log.marks, std::vector<int>({KEL_MEM_HIWATER, KEL_MEM_LOWATER}));

  // Switching off while over the mark gives the all-clear.
  void *d = kel_mem_get(mctx, 2000);
  // 2000 is over the high mark again. The all-clear in between has rearmed it, so a third entry
  // appears.
  EXPECT_EQ(log.marks.size(), 3u);
  kel_mem_setwater(mctx, nullptr, nullptr, 0, 0);
  EXPECT_EQ(log.marks.back(), KEL_MEM_LOWATER);
  EXPECT_EQ(log.marks.size(), 4u);
  // With the callback removed, falling to zero reports nothing further.
  kel_mem_put(mctx, d, 2000);
  EXPECT_EQ(log.marks.size(), 4u);
}

TEST_F(Mem, WaterSetAboveCurrentUseFiresAtOnce) {
  WaterLog log;
  void *a = kel_mem_get(mctx, 3000);
  // Setting the marks compares them with the 3000 bytes already in use and calls back from within
  // this call, without waiting for another get.
  kel_mem_setwater(mctx, water, &log, 1000, 500);
  EXPECT_EQ(log.marks, std::vector<int>({KEL_MEM_HIWATER}));
  kel_mem_put(mctx, a, 3000);
  EXPECT_EQ(log.marks.back(), KEL_MEM_LOWATER);
  // The context outlives log, which is local to the test, so the callback must be removed before
  // log goes out of scope.
  kel_mem_setwater(mctx, nullptr, nullptr, 0, 0);
}

TEST_F(Mem, ConcurrentGetsAndPutsBalance) {
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      std::vector<std::pair<void *, std::size_t>> held;
      for (int i = 0; i < kRounds; i++) {
        // Sizes run from 16 to 215 and vary by round and thread. Thread 1 in round 29 gets 16 +
        // 204 % 200 = 20 bytes.
        std::size_t size = 16 + static_cast<std::size_t>((i * 7 + t) % 200);
        held.emplace_back(kel_mem_get(mctx, size), size);
        // Each thread holds up to eight blocks between rounds, nine for a moment, and puts the
        // oldest back first, so blocks do not return in the reverse order of the gets.
        if (held.size() > 8) {
          kel_mem_put(mctx, held.front().first, held.front().second);
          held.erase(held.begin());
        }
      }
      for (auto &[p, s] : held) kel_mem_put(mctx, p, s);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  EXPECT_GT(kel_mem_maxinuse(mctx), 0u);
  // Eight threads with nine blocks each, none larger than 215 bytes, stay under 8 * 9 * 216 =
  // 15552. A higher maximum would mean that the accounting lost an update.
  EXPECT_LE(kel_mem_maxinuse(mctx), std::size_t(kThreads) * 9 * 216);
}

TEST_F(Mem, RenderXmlListsContextsAndSummary) {
  kel_mem_setname(mctx, "xmltest", nullptr);
  void *p = kel_mem_get(mctx, 333);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_GE(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr), 0);
  ASSERT_GE(xmlTextWriterStartElement(w, BAD_CAST "memory"), 0);
  // The rendering goes inside the element the caller has opened and returns 0 on success.
  EXPECT_EQ(kel_mem_renderxml(w), 0);
  ASSERT_GE(xmlTextWriterEndElement(w), 0);
  ASSERT_GE(xmlTextWriterEndDocument(w), 0);
  // Freeing the writer flushes what it still holds into buf, so this must come before the content
  // is read. The buffer is separate and is freed by itself.
  xmlFreeTextWriter(w);
  std::string xml(reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlBufferFree(buf);
  kel_mem_put(mctx, p, 333);

  // Fragments with several tags also fix the order of the elements and that no white space stands
  // between them.
  for (const char *want :
       {"<memory><contexts><context><id>", "<name>xmltest</name><references>1</references>",
        "<inuse>333</inuse>", "<maxinuse>", "<blocksize>", "<pools>0</pools>",
        "<hiwater>", "<lowater>", "<summary><TotalUse>", "<InUse>", "<BlockSize>",
        "<ContextSize>", "<Lost>"}) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << " in " << xml;
  }
}

TEST(MemWipe, ZeroesTheBytes) {
  unsigned char key[32];
  // Filled with a nonzero value first, as otherwise the zeros found below would prove nothing.
  std::memset(key, 0xa5, sizeof(key));
  kel_safe_memwipe(key, sizeof(key));
  for (unsigned char c : key) EXPECT_EQ(c, 0);
  kel_safe_memwipe(nullptr, 10);  // harmless
}

// Pools.

class MemPool : public Mem {};

TEST_F(MemPool, FreeMaxAndFillCountAreHonoured) {
  constexpr std::size_t kSize = 65535;
  kel_mempool_t *mp = nullptr;
  ASSERT_EQ(kel_mempool_create(mctx, kSize, &mp), KEL_R_SUCCESS);
  kel_mempool_setname(mp, "COMMPOOL");
  kel_mempool_setfreemax(mp, 6);
  kel_mempool_setfillcount(mp, 2);

  // An empty pool draws two: one for the caller, one kept.
  void *first = kel_mempool_get(mp);
  EXPECT_EQ(kel_mempool_getallocated(mp), 1u);
  EXPECT_EQ(kel_mempool_getfreecount(mp), 1u);
  // Items are charged to the context as soon as the pool draws them, whether handed out or kept: 2
  // * 65535 bytes.
  EXPECT_EQ(kel_mem_inuse(mctx), 2 * kSize);

  std::vector<void *> items{first};
  for (int i = 0; i < 9; i++) items.push_back(kel_mempool_get(mp));
  // The first item and nine more. Five fills of two supply exactly ten, which leaves no free items
  // when the puts begin.
  EXPECT_EQ(kel_mempool_getallocated(mp), 10u);
  for (void *p : items) {
    std::memset(p, 0, kSize);  // the whole item is the caller's
    kel_mempool_put(mp, p);
  }
  // At most six stay free; the rest went back to the context.
  EXPECT_EQ(kel_mempool_getallocated(mp), 0u);
  // The first six of the ten puts fill the free list, and the other four items go straight back to
  // the context.
  EXPECT_EQ(kel_mempool_getfreecount(mp), 6u);
  EXPECT_EQ(kel_mem_inuse(mctx), 6 * kSize);

  Capture out;
  kel_mem_stats(mctx, out.f);
  EXPECT_NE(out.text().find("COMMPOOL"), std::string::npos);

  // Lowering freemax gives the surplus back at once.
  kel_mempool_setfreemax(mp, 2);
  EXPECT_EQ(kel_mempool_getfreecount(mp), 2u);
  EXPECT_EQ(kel_mem_inuse(mctx), 2 * kSize);

  // Returns the two free items as well; the fixture's check for zero use would catch any left
  // behind.
  kel_mempool_destroy(&mp);
  EXPECT_EQ(mp, nullptr);
}

TEST_F(MemPool, MaxAllocLimitsItemsOut) {
  kel_mempool_t *mp = nullptr;
  ASSERT_EQ(kel_mempool_create(mctx, 24, &mp), KEL_R_SUCCESS);
  // The limit counts items out with callers. A third get returns null instead of ending the
  // process, and putting one item back makes room for another.
  kel_mempool_setmaxalloc(mp, 2);
  void *a = kel_mempool_get(mp);
  void *b = kel_mempool_get(mp);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(kel_mempool_get(mp), nullptr);
  kel_mempool_put(mp, a);
  a = kel_mempool_get(mp);
  EXPECT_NE(a, nullptr);
  kel_mempool_put(mp, a);
  kel_mempool_put(mp, b);
  kel_mempool_destroy(&mp);
}

TEST_F(MemPool, ItemsSmallerThanAPointerWork) {
  kel_mempool_t *mp = nullptr;
  // A one-byte item has no room for a pointer, yet two freed items must both be kept and counted.
  ASSERT_EQ(kel_mempool_create(mctx, 1, &mp), KEL_R_SUCCESS);
  kel_mempool_setfreemax(mp, 4);
  void *a = kel_mempool_get(mp);
  void *b = kel_mempool_get(mp);
  kel_mempool_put(mp, a);
  kel_mempool_put(mp, b);
  EXPECT_EQ(kel_mempool_getfreecount(mp), 2u);
  kel_mempool_destroy(&mp);
}

TEST_F(MemPool, SharedBetweenThreads) {
  kel_mempool_t *mp = nullptr;
  ASSERT_EQ(kel_mempool_create(mctx, 128, &mp), KEL_R_SUCCESS);
  kel_mempool_setfreemax(mp, 16);
  kel_mempool_setfillcount(mp, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([mp, t] {
      for (int i = 0; i < 5000; i++) {
        auto *p = static_cast<unsigned char *>(kel_mempool_get(mp));
        std::memset(p, t, 128);
        // Each thread fills its item with its own number, so an item handed to two threads at once
        // would show foreign bytes. A failed assertion leaves only this thread's lambda.
        for (int k = 0; k < 128; k++) ASSERT_EQ(p[k], t);
        kel_mempool_put(mp, p);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(kel_mempool_getallocated(mp), 0u);
  EXPECT_LE(kel_mempool_getfreecount(mp), 16u);
  kel_mempool_destroy(&mp);
}

TEST_F(MemPool, PoolsShowInTheContextList) {
  kel_mempool_t *mp = nullptr;
  ASSERT_EQ(kel_mempool_create(mctx, 64, &mp), KEL_R_SUCCESS);
  kel_mem_setname(mctx, "pooled", nullptr);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_EQ(kel_mem_renderxml(w), 0);
  // The writer is still alive here, so its output has to be flushed before the buffer is read.
  xmlTextWriterFlush(w);
  std::string xml(reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlFreeTextWriter(w);
  xmlBufferFree(buf);
  // One reference is the fixture's and the other belongs to the pool, which holds its context
  // until it is destroyed.
  EXPECT_NE(xml.find("<name>pooled</name><references>2</references>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<pools>1</pools>"), std::string::npos);
  kel_mempool_destroy(&mp);
  EXPECT_EQ(kel__mem_references(mctx), 1u);
}

TEST_F(MemPool, DestroyWithItemsOutIsABug) {
  kel_mempool_t *mp = nullptr;
  ASSERT_EQ(kel_mempool_create(mctx, 64, &mp), KEL_R_SUCCESS);
  void *p = kel_mempool_get(mp);
  // Only the child process dies. In the parent the pool still has its item out, so the item can be
  // put back and the pool destroyed normally.
  EXPECT_DEATH(kel_mempool_destroy(&mp), "allocated == 0");
  kel_mempool_put(mp, p);
  kel_mempool_destroy(&mp);
}
