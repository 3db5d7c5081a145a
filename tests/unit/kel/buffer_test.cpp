/*
 * Tests the buffer type, which lays used, consumed and active marks over a block of memory. Puts
 * advance the used mark, gets advance the read mark, and the regions between the marks are
 * compared as offsets from the base. Most tests share a fixture with a fresh 16-byte buffer, small
 * enough to fill exactly. The death tests then go past an edge and expect a failed REQUIRE, while
 * the last tests allocate buffers from a memory context and check that freeing gives everything
 * back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

// The buffer works directly on the fixture's array, so tests can look at the stored bytes through
// storage as well as through the buffer calls.
class Buffer : public ::testing::Test {
 protected:
  void SetUp() override { kel_buffer_init(&b, storage, sizeof(storage)); }
  unsigned char storage[16];
  kel_buffer_t b;
};

// Each region as (offset from base, length).
struct Span {
  // An offset instead of a pointer lets the expected values be written as constants.
  long offset;
  unsigned int length;
  bool operator==(const Span &) const = default;
};

// Takes the region call as a function pointer, so one helper serves all six kinds of region.
Span span(const kel_buffer_t &b, void (*fn)(const kel_buffer_t *, kel_region_t *)) {
  kel_region_t r;
  fn(&b, &r);
  return {r.base - static_cast<unsigned char *>(b.base), r.length};
}

}  // namespace

TEST_F(Buffer, RegionsFollowTheMarks) {
  // 10 used, 3 consumed, active up to 7, 16 long.
  kel_buffer_putmem(&b, "0123456789", 10);
  kel_buffer_forward(&b, 3);
  // The count starts at the read mark, so the active region ends at 3 + 4 = 7.
  kel_buffer_setactive(&b, 4);

  EXPECT_EQ(span(b, kel__buffer_region), (Span{0, 16}));
  EXPECT_EQ(span(b, kel__buffer_usedregion), (Span{0, 10}));
  EXPECT_EQ(span(b, kel__buffer_availableregion), (Span{10, 6}));
  EXPECT_EQ(span(b, kel__buffer_consumedregion), (Span{0, 3}));
  EXPECT_EQ(span(b, kel__buffer_remainingregion), (Span{3, 7}));
  EXPECT_EQ(span(b, kel__buffer_activeregion), (Span{3, 4}));
  EXPECT_EQ(kel_buffer_usedlength(&b), 10u);
  EXPECT_EQ(kel_buffer_availablelength(&b), 6u);
  EXPECT_EQ(kel_buffer_remaininglength(&b), 7u);
  EXPECT_EQ(kel_buffer_consumedlength(&b), 3u);
  EXPECT_EQ(*kel_buffer_current(&b), '3');

  // Subtracting below the marks pulls them back with it.
  kel_buffer_subtract(&b, 8);
  // The used mark falls from 10 to 2. The read mark was at 3 and the active end at 7, both now
  // beyond it, so they drop to 2 and their regions become empty.
  EXPECT_EQ(span(b, kel__buffer_usedregion), (Span{0, 2}));
  EXPECT_EQ(span(b, kel__buffer_remainingregion), (Span{2, 0}));
  EXPECT_EQ(span(b, kel__buffer_activeregion), (Span{2, 0}));

  kel_buffer_clear(&b);
  EXPECT_EQ(span(b, kel__buffer_usedregion), (Span{0, 0}));
  EXPECT_EQ(span(b, kel__buffer_availableregion), (Span{0, 16}));
}

TEST_F(Buffer, BigEndianRoundTrips) {
  // This single byte puts the wider values at offsets 1, 3 and 7, so they are stored and read back
  // unaligned.
  kel_buffer_putuint8(&b, 0xa1);
  kel_buffer_putuint16(&b, 0xb2c3);
  kel_buffer_putuint32(&b, 0xd4e5f607);
  kel_buffer_putuint48(&b, 0x0102030405a6ULL);
  kel_buffer_putuint8(&b, 0);
  ASSERT_EQ(kel_buffer_usedlength(&b), 14u);
  const unsigned char wire[] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07,
                                0x01, 0x02, 0x03, 0x04, 0x05, 0xa6, 0x00};
  EXPECT_EQ(std::memcmp(storage, wire, sizeof(wire)), 0);

  // The buffer records no types, so the gets must repeat the order and widths of the puts.
  EXPECT_EQ(kel_buffer_getuint8(&b), 0xa1);
  EXPECT_EQ(kel_buffer_getuint16(&b), 0xb2c3);
  EXPECT_EQ(kel_buffer_getuint32(&b), 0xd4e5f607u);
  EXPECT_EQ(kel_buffer_getuint48(&b), 0x0102030405a6ULL);
  EXPECT_EQ(kel_buffer_getuint8(&b), 0);
  EXPECT_EQ(kel_buffer_remaininglength(&b), 0u);

  // The extremes survive too.
  kel_buffer_clear(&b);
  // With all bits set, sign extension while the bytes are joined would change the result.
  kel_buffer_putuint16(&b, 0xffff);
  kel_buffer_putuint32(&b, 0xffffffffu);
  kel_buffer_putuint48(&b, 0xffffffffffffULL);
  EXPECT_EQ(kel_buffer_getuint16(&b), 0xffff);
  EXPECT_EQ(kel_buffer_getuint32(&b), 0xffffffffu);
  EXPECT_EQ(kel_buffer_getuint48(&b), 0xffffffffffffULL);
}

TEST_F(Buffer, PutsFillExactlyToTheEnd) {
  kel_buffer_putmem(&b, "0123456789", 10);
  kel_buffer_putuint48(&b, 1);  // 16: exactly full
  EXPECT_EQ(kel_buffer_availablelength(&b), 0u);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>("x")), 1};
  // Unlike the puts, kel_buffer_copyregion() reports lack of room as a result, and the used length
  // stays at 16.
  EXPECT_EQ(kel_buffer_copyregion(&b, &r), KEL_R_NOSPACE);
  EXPECT_EQ(kel_buffer_usedlength(&b), 16u);
  // An empty region is accepted even with a null base and a full buffer.
  kel_region_t none{nullptr, 0};
  EXPECT_EQ(kel_buffer_copyregion(&b, &none), KEL_R_SUCCESS);
}

TEST_F(Buffer, MovingTheReadMark) {
  kel_buffer_putstr(&b, "abcdef");
  kel_buffer_forward(&b, 4);
  // The read mark goes from 4 back to 2, the position of c.
  kel_buffer_back(&b, 2);
  EXPECT_EQ(*kel_buffer_current(&b), 'c');
  kel_buffer_first(&b);
  EXPECT_EQ(*kel_buffer_current(&b), 'a');
  kel_buffer_add(&b, 2);  // bytes written into the available region
  // Six letters plus two added bytes make 8, so kel_buffer_putstr() stored no terminator.
  EXPECT_EQ(kel_buffer_usedlength(&b), 8u);
}

TEST_F(Buffer, CompactMovesTheRemainingData) {
  kel_buffer_putstr(&b, "abcdefgh");
  kel_buffer_forward(&b, 5);
  kel_buffer_setactive(&b, 2);  // "fg"
  // Five of the eight bytes are consumed, so "fgh" moves to the base. The read mark becomes 0, the
  // active region keeps its length of 2, and 16 - 3 = 13 bytes are free.
  kel_buffer_compact(&b);
  EXPECT_EQ(kel_buffer_consumedlength(&b), 0u);
  EXPECT_EQ(kel_buffer_usedlength(&b), 3u);
  EXPECT_EQ(std::memcmp(storage, "fgh", 3), 0);
  EXPECT_EQ(span(b, kel__buffer_activeregion), (Span{0, 2}));
  EXPECT_EQ(kel_buffer_availablelength(&b), 13u);

  // Everything consumed: compacting empties it.
  kel_buffer_forward(&b, 3);
  kel_buffer_compact(&b);
  EXPECT_EQ(kel_buffer_usedlength(&b), 0u);
  EXPECT_EQ(kel_buffer_availablelength(&b), 16u);
}

TEST_F(Buffer, ReinitKeepsContentAndMarks) {
  kel_buffer_putstr(&b, "hello");
  kel_buffer_forward(&b, 1);
  unsigned char bigger[64];
  // The five used bytes are copied to the new memory and the read mark stays at 1, so the current
  // byte is e and 64 - 5 = 59 bytes are free.
  kel_buffer_reinit(&b, bigger, sizeof(bigger));
  EXPECT_EQ(std::memcmp(bigger, "hello", 5), 0);
  EXPECT_EQ(kel_buffer_usedlength(&b), 5u);
  EXPECT_EQ(kel_buffer_availablelength(&b), 59u);
  EXPECT_EQ(*kel_buffer_current(&b), 'e');
}

// No put or get may pass the region: each of these is a caller's bug and
// must stop at the assertion, before touching memory.
using BufferDeathTest = Buffer;
// EXPECT_DEATH matches this pattern against the child's error output, so a crash without the
// assertion message does not pass.
constexpr const char *kFailed = "REQUIRE\\(.*\\) failed";

TEST_F(BufferDeathTest, OverWritesAreCaught) {
  struct Case {
    const char *name;
    // Each prefill leaves one byte less than the put needs: for uint32, 16 - 13 = 3 bytes where 4
    // are wanted.
    unsigned int prefill;  // bytes already used
    void (*put)(kel_buffer_t *);
  } cases[] = {
      {"uint8 into full", 16, [](kel_buffer_t *x) { kel_buffer_putuint8(x, 1); }},
      {"uint16 into 1", 15, [](kel_buffer_t *x) { kel_buffer_putuint16(x, 1); }},
      {"uint32 into 3", 13, [](kel_buffer_t *x) { kel_buffer_putuint32(x, 1); }},
      {"uint48 into 5", 11, [](kel_buffer_t *x) { kel_buffer_putuint48(x, 1); }},
      {"mem of 7 into 6", 10, [](kel_buffer_t *x) { kel_buffer_putmem(x, "1234567", 7); }},
      {"str into 0", 16, [](kel_buffer_t *x) { kel_buffer_putstr(x, "a"); }},
      {"add past end", 16, [](kel_buffer_t *x) { kel_buffer_add(x, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kel_buffer_clear(&b);
    // Raises the used mark without writing any data; only the count matters here.
    kel_buffer_add(&b, c.prefill);
    EXPECT_DEATH(c.put(&b), kFailed);
    // The put ran in a child process, so this buffer still has its prefill.
    EXPECT_EQ(kel_buffer_usedlength(&b), c.prefill);
  }
}

TEST_F(BufferDeathTest, OverReadsAreCaught) {
  struct Case {
    const char *name;
    unsigned int remaining;
    void (*get)(kel_buffer_t *);
  } cases[] = {
      {"uint8 of 0", 0, [](kel_buffer_t *x) { (void)kel_buffer_getuint8(x); }},
      {"uint16 of 1", 1, [](kel_buffer_t *x) { (void)kel_buffer_getuint16(x); }},
      {"uint32 of 3", 3, [](kel_buffer_t *x) { (void)kel_buffer_getuint32(x); }},
      {"uint48 of 5", 5, [](kel_buffer_t *x) { (void)kel_buffer_getuint48(x); }},
      {"forward past used", 2, [](kel_buffer_t *x) { kel_buffer_forward(x, 3); }},
      {"back past start", 2, [](kel_buffer_t *x) { kel_buffer_back(x, 1); }},
      {"active past used", 2, [](kel_buffer_t *x) { kel_buffer_setactive(x, 3); }},
      {"active wrapping past used", 2, [](kel_buffer_t *x) {
         kel_buffer_forward(x, 1);
         // With the read mark at 1, adding UINT_MAX wraps round to 0 in 32-bit arithmetic. A check
         // on the plain sum would let it through, so the count has to be compared with the bytes
         // that remain.
         kel_buffer_setactive(x, UINT_MAX);
       }},
      {"subtract past start", 2, [](kel_buffer_t *x) {
         kel_buffer_subtract(x, kel_buffer_usedlength(x) + 1);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kel_buffer_clear(&b);
    kel_buffer_add(&b, c.remaining);
    EXPECT_DEATH(c.get(&b), kFailed);
  }
  // Reads near the end of a full buffer, after some were consumed.
  kel_buffer_clear(&b);
  kel_buffer_add(&b, 16);
  // Three bytes remain although 16 are used, so the check has to count from the read mark and not
  // from the base.
  kel_buffer_forward(&b, 13);
  EXPECT_DEATH((void)kel_buffer_getuint32(&b), kFailed);
}

TEST_F(BufferDeathTest, InvalidatedBufferIsRejected) {
  // Memory and room are still there; what must stop the calls below is the buffer no longer being
  // valid.
  kel_buffer_invalidate(&b);
  EXPECT_DEATH(kel_buffer_putuint8(&b, 1), kFailed);
  EXPECT_DEATH((void)kel_buffer_getuint8(&b), kFailed);
}

TEST(DynamicBuffer, AllocateUseAndFree) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  kel_buffer_t *b = nullptr;
  ASSERT_EQ(kel_buffer_allocate(mctx, &b, 4096), KEL_R_SUCCESS);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(KEL_BUFFER_VALID(b));
  EXPECT_EQ(b->length, 4096u);
  EXPECT_EQ(kel_buffer_usedlength(b), 0u);
  // At least, not exactly: the context may count more than the data bytes themselves.
  EXPECT_GE(kel_mem_inuse(mctx), 4096u);
  EXPECT_EQ(kel__mem_references(mctx), 2u);  // the buffer holds one

  // The whole length is usable.
  for (unsigned int i = 0; i < 4096 / 4; i++) kel_buffer_putuint32(b, i);
  EXPECT_EQ(kel_buffer_availablelength(b), 0u);
  for (unsigned int i = 0; i < 4096 / 4; i++) ASSERT_EQ(kel_buffer_getuint32(b), i);

  // Freeing clears the caller's pointer and drops the buffer's reference, which leaves the test
  // holding the last one when it destroys the context.
  kel_buffer_free(&b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  EXPECT_EQ(kel__mem_references(mctx), 1u);
  kel_mem_destroy(&mctx);
}

TEST(DynamicBuffer, ZeroLengthAndReinitElsewhere) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  kel_buffer_t *b = nullptr;
  // A length of zero is allowed and gives a valid buffer with no room.
  ASSERT_EQ(kel_buffer_allocate(mctx, &b, 0), KEL_R_SUCCESS);
  EXPECT_EQ(kel_buffer_availablelength(b), 0u);
  // Pointed at the caller's memory, freeing still returns the block it
  // came in.
  unsigned char other[8];
  kel_buffer_reinit(b, other, sizeof(other));
  kel_buffer_putuint16(b, 7);
  kel_buffer_free(&b);
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  kel_mem_destroy(&mctx);
}
