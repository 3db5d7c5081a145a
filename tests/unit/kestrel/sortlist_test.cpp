// Sort lists: which ordering a client gets and how addresses rank.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <kel/mem.h>
#include <kel/netaddr.h>

#include <dns/acl.h>

#include <kestrel/sortlist.h>

#include "../support/netaddr_helpers.h"

namespace {

using unit_support::addr;

// Builds access lists by hand and checks which ordering ns_sortlist_setup picks for a client and
// how the matching rank function then sorts addresses. The top list is searched entry by entry: a
// plain prefix selects the one-element ordering, a nested pair of client part and ordering list
// the two-element one. Setup hands back an argument that has to be passed to the rank function of
// the same kind. The fixture keeps a reference to each list it makes and drops them all before the
// memory context.
class SortlistTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS); }
  void TearDown() override {
    for (dns_acl_t *&a : acls_) dns_acl_detach(&a);
    kel_mem_detach(&mctx_);
  }
  dns_acl_t *acl() {
    dns_acl_t *a = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(dns_acl_create(mctx_, 0, &a), KEL_R_SUCCESS);
    acls_.push_back(a);
    return a;
  }
  void prefix(dns_acl_t *a, const char *text, unsigned int len, bool neg = false) {
    kel_netaddr_t na = addr(text);
    ASSERT_EQ(dns_acl_addprefix(a, &na, len, neg), KEL_R_SUCCESS);
  }
  // { client prefix ; { ordering prefixes } }
  dns_acl_t *two_element(const char *client, unsigned int clen, dns_acl_t *ordering) {
    // The order of the two additions is the meaning: the client part must be the first element and
    // the ordering list the second.
    dns_acl_t *inner = acl();
    prefix(inner, client, clen);
    EXPECT_EQ(dns_acl_addnested(inner, ordering, false), KEL_R_SUCCESS);
    return inner;
  }
  kel_mem_t *mctx_ = nullptr;
  std::vector<dns_acl_t *> acls_;
};

TEST_F(SortlistTest, NoListNoSorting) {
  // It starts out pointing at itself, so the null seen afterwards proves that setup cleared it.
  const void *arg = &arg;
  kel_netaddr_t c = addr("192.0.2.1");
  EXPECT_EQ(ns_sortlist_setup(nullptr, &c, &arg), NS_SORTLISTTYPE_NONE);
  EXPECT_EQ(arg, nullptr);
}

TEST_F(SortlistTest, TwoElementOrderingRanksByMatchPosition) {
  dns_acl_t *ordering = acl();
  prefix(ordering, "192.0.2.0", 24);
  prefix(ordering, "198.51.100.0", 24);
  dns_acl_t *top = acl();
  ASSERT_EQ(dns_acl_addnested(top, two_element("192.0.2.0", 24, ordering), false),
            KEL_R_SUCCESS);

  kel_netaddr_t inside = addr("192.0.2.77");
  const void *arg = nullptr;
  ASSERT_EQ(ns_sortlist_setup(top, &inside, &arg), NS_SORTLISTTYPE_2ELEMENT);
  // The argument is the inner ordering list itself, not the pair around it, so the ranks below
  // count positions in that list from 1.
  ASSERT_EQ(arg, ordering);

  struct {
    const char *address;
    int rank;
  } cases[] = {
      {"192.0.2.9", 1},
      {"198.51.100.4", 2},
      {"203.0.113.1", NS_SORTLIST_UNMENTIONED},
      {"2001:db8::1", NS_SORTLIST_UNMENTIONED},
  };
  for (const auto &tc : cases) {
    kel_netaddr_t a = addr(tc.address);
    EXPECT_EQ(ns_sortlist_addrorder2(&a, arg), tc.rank) << tc.address;
  }

  // A client outside the client part gets no sorting.
  kel_netaddr_t outside = addr("203.0.113.5");
  EXPECT_EQ(ns_sortlist_setup(top, &outside, &arg), NS_SORTLISTTYPE_NONE);

  dns_addressorderfunc_t order = nullptr;
  // The by-address form reports the choice as a function pointer: the two-element rank function
  // for the client inside, null for the one outside, which callers can take as "do not sort".
  ns_sortlist_byaddrsetup(top, &inside, &order, &arg);
  EXPECT_EQ(order, ns_sortlist_addrorder2);
  ns_sortlist_byaddrsetup(top, &outside, &order, &arg);
  EXPECT_EQ(order, nullptr);
}

TEST_F(SortlistTest, NegatedOrderingElementRanksBehindUnmentioned) {
  dns_acl_t *ordering = acl();
  prefix(ordering, "198.51.100.0", 24, true);
  prefix(ordering, "192.0.2.0", 24);
  dns_acl_t *top = acl();
  ASSERT_EQ(dns_acl_addnested(top, two_element("192.0.2.0", 24, ordering), false),
            KEL_R_SUCCESS);
  kel_netaddr_t client = addr("192.0.2.1");
  const void *arg = nullptr;
  ASSERT_EQ(ns_sortlist_setup(top, &client, &arg), NS_SORTLISTTYPE_2ELEMENT);
  kel_netaddr_t denied = addr("198.51.100.1"), allowed = addr("192.0.2.8"),
                other = addr("203.0.113.1");
  // A negated match counts back from the worst rank: position 1 gives NS_SORTLIST_WORST - 1. The
  // negated element still takes up a position, so the allowed prefix behind it ranks 2 and not 1.
  EXPECT_EQ(ns_sortlist_addrorder2(&denied, arg), NS_SORTLIST_WORST - 1);
  EXPECT_EQ(ns_sortlist_addrorder2(&allowed, arg), 2);
  EXPECT_EQ(ns_sortlist_addrorder2(&other, arg), NS_SORTLIST_UNMENTIONED);
  EXPECT_LT(ns_sortlist_addrorder2(&other, arg), ns_sortlist_addrorder2(&denied, arg));
}

TEST_F(SortlistTest, PlainElementSelectsOneElementOrdering) {
  dns_acl_t *top = acl();
  prefix(top, "192.0.2.0", 24);
  kel_netaddr_t client = addr("192.0.2.200");
  const void *arg = nullptr;
  ASSERT_EQ(ns_sortlist_setup(top, &client, &arg), NS_SORTLISTTYPE_1ELEMENT);
  kel_netaddr_t near = addr("192.0.2.3"), far = addr("198.51.100.3");
  // With one element there are just two ranks: 0 for addresses the element matches, the worst for
  // the others.
  EXPECT_EQ(ns_sortlist_addrorder1(&near, arg), 0);
  EXPECT_EQ(ns_sortlist_addrorder1(&far, arg), NS_SORTLIST_WORST);
  dns_addressorderfunc_t order = nullptr;
  ns_sortlist_byaddrsetup(top, &client, &order, &arg);
  EXPECT_EQ(order, ns_sortlist_addrorder1);
}

TEST_F(SortlistTest, UnusableEntryStopsSortingEvenBeforeALaterMatch) {
  // Three elements in one entry, then an entry that would match.
  dns_acl_t *three = acl();
  prefix(three, "203.0.113.0", 24);
  prefix(three, "198.51.100.0", 24);
  prefix(three, "192.0.2.0", 24);
  dns_acl_t *negated = acl();
  prefix(negated, "203.0.113.0", 24, true);
  prefix(negated, "198.51.100.0", 24);

  struct {
    const char *name;
    dns_acl_t *entry;
  } cases[] = {{"three elements", three}, {"negated client part", negated}};
  for (const auto &tc : cases) {
    dns_acl_t *top = acl();
    ASSERT_EQ(dns_acl_addnested(top, tc.entry, false), KEL_R_SUCCESS);
    // On its own this entry would select the one-element ordering for the client, so getting none
    // shows that the search ended at the unusable entry before it.
    prefix(top, "192.0.2.0", 24);
    kel_netaddr_t client = addr("192.0.2.1");
    const void *arg = &arg;
    EXPECT_EQ(ns_sortlist_setup(top, &client, &arg), NS_SORTLISTTYPE_NONE) << tc.name;
  }
}

TEST_F(SortlistTest, LaterEntryMatchesWhenEarlierDoesNot) {
  dns_acl_t *ordering = acl();
  prefix(ordering, "198.51.100.0", 24);
  dns_acl_t *top = acl();
  ASSERT_EQ(dns_acl_addnested(top, two_element("203.0.113.0", 24, ordering), false),
            KEL_R_SUCCESS);
  prefix(top, "192.0.2.0", 24);
  kel_netaddr_t client = addr("192.0.2.1");
  const void *arg = nullptr;
  EXPECT_EQ(ns_sortlist_setup(top, &client, &arg), NS_SORTLISTTYPE_1ELEMENT);
  client = addr("203.0.113.9");
  EXPECT_EQ(ns_sortlist_setup(top, &client, &arg), NS_SORTLISTTYPE_2ELEMENT);
  EXPECT_EQ(arg, ordering);
}

}  // namespace
