// The lookup engine's records and its start-up, cancel and teardown.
#include <gtest/gtest.h>

#include <kel/app.h>

#include "sifthost.h"

namespace {

TEST(Engine, LookupsCancelAndTeardown) {
  ASSERT_EQ(kel__app_start(), KEL_R_SUCCESS);
  tries = 4;
  setup_libs();

  sift_lookup_t *l = make_empty_lookup();
  EXPECT_TRUE(l->pending && l->recurse && l->comments && l->stats && l->fail && l->besteffort);
  EXPECT_TRUE(l->question && l->answer && l->authority && l->additional);
  EXPECT_FALSE(l->tcp || l->trace || l->nssearch || l->is_transfer || l->fresh_search);
  EXPECT_EQ(l->qtype, 1);
  EXPECT_EQ(l->qclass, 1);
  EXPECT_EQ(l->edns, -1);
  EXPECT_EQ(l->udpsize, 0);
  EXPECT_EQ(l->retries, 4u);
  EXPECT_EQ(l->timer, nullptr);
  EXPECT_EQ(l->send_space, nullptr);

  // What belongs to one run of a lookup is not carried over to a clone.
  l->use_ip6int = true;
  l->fresh_search = true;
  l->tcp = true;
  l->qtype = 28;
  l->my_server_list.push_back(sift_server_t{"192.0.2.1", "ns"});
  sift_lookup_t *bare = clone_lookup(l, false);
  sift_lookup_t *full = clone_lookup(l, true);
  for (sift_lookup_t *c : {bare, full}) {
    EXPECT_FALSE(c->use_ip6int);
    EXPECT_FALSE(c->fresh_search);
    EXPECT_TRUE(c->tcp);
    EXPECT_EQ(c->qtype, 28);
  }
  EXPECT_TRUE(bare->my_server_list.empty());
  ASSERT_EQ(full->my_server_list.size(), 1u);
  EXPECT_STREQ(full->my_server_list.front().servername, "192.0.2.1");

  // Queued lookups that never ran are freed by cancel_all, which may be
  // called again; teardown then finds nothing left over.
  lookup_list.push_back(l);
  lookup_list.push_back(bare);
  lookup_list.push_back(full);
  cancel_all();
  EXPECT_TRUE(cancel_now);
  EXPECT_TRUE(lookup_list.empty());
  EXPECT_EQ(current_lookup, nullptr);
  cancel_all();
  EXPECT_TRUE(lookup_list.empty());
  // With cancel_now set no lookup starts any more.
  lookup_list.push_back(make_empty_lookup());
  LOCK_LOOKUP;
  start_lookup();
  UNLOCK_LOOKUP;
  EXPECT_EQ(current_lookup, nullptr);
  EXPECT_EQ(lookup_list.size(), 1u);
  cancel_all();
  EXPECT_TRUE(lookup_list.empty());

  destroy_libs();
  EXPECT_TRUE(free_now);
  EXPECT_EQ(sockcount + recvcount + sendcount, 0);
  // After teardown it does nothing.
  cancel_all();
  kel__app_finish();
}

}  // namespace
