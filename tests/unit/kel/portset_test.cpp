/*
 * Exercises a set of port numbers through its C interface: single ports, inclusive ranges,
 * membership and the count of ports held. The fixture gives each test a fresh memory context and
 * an empty set made from it, and takes both down again, so a set that keeps memory after its
 * destroy fails whichever test used it.
 */
#include <gtest/gtest.h>

#include <kel/mem.h>
#include <kel/portset.h>
#include <kel/result.h>

namespace {

class Portset : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_portset_create(mctx, &ps), KEL_R_SUCCESS);
  }
  void TearDown() override {
    kel_portset_destroy(mctx, &ps);
    EXPECT_EQ(ps, nullptr);
    // Asked between the two destroys: the set must have returned all its memory while the context
    // still exists to be asked.
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  kel_mem_t *mctx = nullptr;
  kel_portset_t *ps = nullptr;
};

}  // namespace

TEST_F(Portset, AddRemoveCountsOnce) {
  EXPECT_EQ(kel_portset_nports(ps), 0u);
  kel_portset_add(ps, 53);
  kel_portset_add(ps, 53);
  EXPECT_EQ(kel_portset_nports(ps), 1u);
  EXPECT_TRUE(kel_portset_isset(ps, 53));
  EXPECT_FALSE(kel_portset_isset(ps, 54));
  kel_portset_remove(ps, 54);  // absent: no change
  EXPECT_EQ(kel_portset_nports(ps), 1u);
  kel_portset_remove(ps, 53);
  kel_portset_remove(ps, 53);
  EXPECT_EQ(kel_portset_nports(ps), 0u);
}

TEST_F(Portset, RangesIncludeBothEndsAndTheExtremes) {
  kel_portset_addrange(ps, 0, 65535);  // must not wrap around
  EXPECT_EQ(kel_portset_nports(ps), 65536u);
  kel_portset_removerange(ps, 1024, 65535);
  EXPECT_EQ(kel_portset_nports(ps), 1024u);
  EXPECT_TRUE(kel_portset_isset(ps, 0));
  EXPECT_TRUE(kel_portset_isset(ps, 1023));
  EXPECT_FALSE(kel_portset_isset(ps, 1024));
  EXPECT_FALSE(kel_portset_isset(ps, 65535));
  // Overlapping additions count each port once.
  kel_portset_addrange(ps, 1000, 1100);
  // Ports 1000 to 1023 are in the set already, so of the 101 added only 1024 to 1100 are new,
  // which is 77.
  EXPECT_EQ(kel_portset_nports(ps), 1024u + 77u);
  kel_portset_addrange(ps, 65535, 65535);
  EXPECT_TRUE(kel_portset_isset(ps, 65535));
  kel_portset_removerange(ps, 5, 5);
  EXPECT_FALSE(kel_portset_isset(ps, 5));
  // One port (65535) came and one (5) went since the last count, so the total is the same.
  EXPECT_EQ(kel_portset_nports(ps), 1024u + 77u);
}
