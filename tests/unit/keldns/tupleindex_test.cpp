// The flat index a signing pass keeps of its own diff tuples: every tuple
// put in is found once under its key, whatever was taken out before it,
// and the table's growth loses none.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../../lib/keldns/zone/signing_p.h"

using dns_signing::TupleIndex;

namespace {

// The index only hands the pointers back; they stand for tuples here.
std::vector<int> storage(4096);
dns_difftuple_t *tuple(std::size_t i) { return reinterpret_cast<dns_difftuple_t *>(&storage[i]); }
auto is(dns_difftuple_t *want) {
  return [want](const dns_difftuple_t *t) { return t == want; };
}

}  // namespace

TEST(TupleIndexTest, EmptyIndexFindsNothing) {
  TupleIndex index;
  EXPECT_EQ(index.take(7, [](const dns_difftuple_t *) { return true; }), nullptr);
}

TEST(TupleIndexTest, EachTupleIsTakenOnceThroughGrowth) {
  TupleIndex index;
  // Keys that share their low bits collide in every table size.
  auto key = [](std::size_t i) { return std::uint64_t(i % 5) << 40 | (i % 3); };
  for (std::size_t i = 0; i < storage.size(); i++) index.insert(key(i), tuple(i));
  for (std::size_t i = 0; i < storage.size(); i += 2) {
    EXPECT_EQ(index.take(key(i), is(tuple(i))), tuple(i)) << i;
    EXPECT_EQ(index.take(key(i), is(tuple(i))), nullptr) << i;
  }
  // What is left is still found past the slots taken before it.
  for (std::size_t i = 1; i < storage.size(); i += 2)
    EXPECT_EQ(index.take(key(i), is(tuple(i))), tuple(i)) << i;
}

TEST(TupleIndexTest, MatchChoosesAmongEqualKeys) {
  TupleIndex index;
  for (std::size_t i = 0; i < 3; i++) index.insert(42, tuple(i));
  EXPECT_EQ(index.take(42, is(tuple(2))), tuple(2));
  EXPECT_EQ(index.take(42, is(tuple(2))), nullptr);
  EXPECT_EQ(index.take(43, is(tuple(0))), nullptr);
  EXPECT_EQ(index.take(42, [](const dns_difftuple_t *) { return true; }), tuple(0));
  EXPECT_EQ(index.take(42, [](const dns_difftuple_t *) { return true; }), tuple(1));
  EXPECT_EQ(index.take(42, [](const dns_difftuple_t *) { return true; }), nullptr);
}

TEST(TupleIndexTest, RemovedSlotsAreUsedAgain) {
  // Inserting and taking many times over never fills the table with
  // tombstones (a probe would then never end).
  TupleIndex index;
  for (int round = 0; round < 20000; round++) {
    index.insert(std::uint64_t(round) * 2654435761u, tuple(round % 8));
    ASSERT_EQ(index.take(std::uint64_t(round) * 2654435761u, is(tuple(round % 8))),
              tuple(round % 8));
  }
  EXPECT_EQ(index.take(0, [](const dns_difftuple_t *) { return true; }), nullptr);
}
