/*
 * Runs the pointer heap of kel/heap.h against keys sorted independently with std::sort. The tests
 * own the Items and the heap keeps pointers to them, so an Item must not move while it is
 * inserted. lower_first puts the smallest key on top; set_index, where a test passes it, writes
 * the slot back into the Item so that it can later be deleted or moved by index. The fixture makes
 * a memory context per test and checks it for leaks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <kel/heap.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

struct Item {
  int key;
  // Slots count from 1, which leaves 0 to mean that the item is not in the heap.
  unsigned int index = 0;  // kept by the index callback
};

bool lower_first(void *a, void *b) {
  return static_cast<Item *>(a)->key < static_cast<Item *>(b)->key;
}

void set_index(void *e, unsigned int i) { static_cast<Item *>(e)->index = i; }

class Heap : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS); }
  // The heap goes first because its memory comes from mctx: the in-use count can reach 0 only
  // after that.
  void TearDown() override {
    if (heap != nullptr) kel_heap_destroy(&heap);
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  // Removes everything from the top and returns the keys in that order.
  std::vector<int> drain() {
    std::vector<int> out;
    // On an empty heap slot 1 is one past the end, for which kel_heap_element returns null, and
    // that ends the loop.
    while (void *top = kel_heap_element(heap, 1)) {
      out.push_back(static_cast<Item *>(top)->key);
      kel_heap_delete(heap, 1);
    }
    return out;
  }
  // Every element's recorded index points back at it.
  void check_indices() {
    for (unsigned int i = 1; i <= kel_heap_count(heap); i++)
      ASSERT_EQ(static_cast<Item *>(kel_heap_element(heap, i))->index, i);
  }
  kel_mem_t *mctx = nullptr;
  kel_heap_t *heap = nullptr;
};

}  // namespace

TEST_F(Heap, DrainsInOrderWithoutIndexCallback) {
  // Small growth step, so the array grows many times.
  ASSERT_EQ(kel_heap_create(mctx, lower_first, nullptr, 3, &heap), KEL_R_SUCCESS);
  EXPECT_EQ(kel_heap_element(heap, 1), nullptr);
  std::mt19937 rng(7);
  // Sized once, so the addresses given to the heap stay valid. 500 keys below 100 mean at least
  // 400 repeats.
  std::vector<Item> items(500);
  std::vector<int> keys;
  for (auto &it : items) {
    it.key = static_cast<int>(rng() % 100);  // many duplicates
    keys.push_back(it.key);
    ASSERT_EQ(kel_heap_insert(heap, &it), KEL_R_SUCCESS);
  }
  EXPECT_EQ(kel_heap_count(heap), 500u);
  EXPECT_EQ(kel_heap_element(heap, 501), nullptr);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(drain(), keys);
}

TEST_F(Heap, RandomDeletesAnywhereKeepOrder) {
  ASSERT_EQ(kel_heap_create(mctx, lower_first, set_index, 0, &heap), KEL_R_SUCCESS);
  std::mt19937 rng(42);
  std::vector<Item> items(2000);
  std::vector<Item *> live;
  for (auto &it : items) {
    it.key = static_cast<int>(rng() % 1000);
    ASSERT_EQ(kel_heap_insert(heap, &it), KEL_R_SUCCESS);
    live.push_back(&it);
    // Now and then remove a random element by its index.
    if (rng() % 3 == 0) {
      std::size_t pick = rng() % live.size();
      Item *gone = live[pick];
      // The recorded index is right only if set_index ran for the moves made by earlier inserts
      // and deletes.
      kel_heap_delete(heap, gone->index);
      EXPECT_EQ(gone->index, 0u);  // told it left
      live.erase(live.begin() + static_cast<long>(pick));
    }
  }
  check_indices();
  std::vector<int> keys;
  for (Item *it : live) keys.push_back(it->key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(drain(), keys);
}

TEST_F(Heap, DeleteLastAndOnly) {
  ASSERT_EQ(kel_heap_create(mctx, lower_first, set_index, 0, &heap), KEL_R_SUCCESS);
  Item a{1}, b{2};
  kel_heap_insert(heap, &a);
  kel_heap_delete(heap, 1);
  EXPECT_EQ(kel_heap_count(heap), 0u);
  kel_heap_insert(heap, &a);
  kel_heap_insert(heap, &b);
  // Key 2 sorts after key 1, so b sits in slot 2 and its removal leaves no gap to fill.
  kel_heap_delete(heap, b.index);  // the last slot
  EXPECT_EQ(kel_heap_element(heap, 1), &a);
  EXPECT_EQ(kel_heap_count(heap), 1u);
  kel_heap_delete(heap, 1);
}

TEST_F(Heap, IncreasedAndDecreasedRestoreOrder) {
  ASSERT_EQ(kel_heap_create(mctx, lower_first, set_index, 0, &heap), KEL_R_SUCCESS);
  std::vector<Item> items(100);
  for (int i = 0; i < 100; i++) {
    items[i].key = i * 10;
    kel_heap_insert(heap, &items[i]);
  }
  // Item 70 moves to the front, item 0 to the back.
  items[70].key = -1;
  // Increased means nearer the top: under lower_first a smaller key has the higher priority.
  kel_heap_increased(heap, items[70].index);
  items[0].key = 5000;
  kel_heap_decreased(heap, items[0].index);
  check_indices();
  EXPECT_EQ(kel_heap_element(heap, 1), &items[70]);
  std::vector<int> order = drain();
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), -1);
  EXPECT_EQ(order.back(), 5000);
}

TEST_F(Heap, ForeachVisitsEveryElement) {
  ASSERT_EQ(kel_heap_create(mctx, lower_first, nullptr, 0, &heap), KEL_R_SUCCESS);
  std::vector<Item> items(10);
  for (int i = 0; i < 10; i++) {
    items[i].key = 10 - i;
    kel_heap_insert(heap, &items[i]);
  }
  int sum = 0;
  kel_heap_foreach(
      heap, [](void *e, void *arg) { *static_cast<int *>(arg) += static_cast<Item *>(e)->key; },
      &sum);
  EXPECT_EQ(sum, 55);
}

TEST_F(Heap, BadIndexIsABug) {
  ASSERT_EQ(kel_heap_create(mctx, lower_first, nullptr, 0, &heap), KEL_R_SUCCESS);
  Item a{1};
  kel_heap_insert(heap, &a);
  // EXPECT_DEATH runs its statement in a child process, so this heap still holds a for the final
  // delete.
  EXPECT_DEATH(kel_heap_delete(heap, 0), "REQUIRE");
  // Slot 2 is one past the end here: delete refuses it, while kel_heap_element would return null.
  EXPECT_DEATH(kel_heap_delete(heap, 2), "REQUIRE");
  EXPECT_DEATH((void)kel_heap_element(heap, 0), "REQUIRE");
  kel_heap_delete(heap, 1);
}
