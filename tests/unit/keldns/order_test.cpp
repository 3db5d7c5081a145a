// rrset-order rules: first match wins, wildcard owners, ANY type and
// class, no match gives cyclic.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/order.h>

#include "db_testutil.h"

namespace {

using dbtest::Name;

// Builds one table, checks a list of lookups against it, then checks that the table lives as long
// as one reference to it does.
TEST(OrderTest, FirstMatchingRuleGivesTheMode) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  dns_order_t *order = nullptr;
  ASSERT_EQ(dns_order_create(mctx, &order), KEL_R_SUCCESS);
  struct Rule {
    const char *name;
    dns_rdatatype_t type;
    dns_rdataclass_t rdclass;
    unsigned int mode;
  } rules[] = {
      {"www.example.", dns_rdatatype_a, dns_rdataclass_in, DNS_RDATASETATTR_FIXEDORDER},
      {"*.example.", dns_rdatatype_any, dns_rdataclass_in, DNS_RDATASETATTR_RANDOMIZE},
      // Never reached for www.example./A: the first rule matches first.
      {"www.example.", dns_rdatatype_a, dns_rdataclass_any, DNS_ORDER_CYCLIC},
      {"mx.test.", dns_rdatatype_mx, dns_rdataclass_any, DNS_RDATASETATTR_FIXEDORDER},
      // "*" in the configuration: the root itself and everything below.
      {".", dns_rdatatype_txt, dns_rdataclass_any, DNS_RDATASETATTR_RANDOMIZE},
      {"*.", dns_rdatatype_txt, dns_rdataclass_any, DNS_RDATASETATTR_RANDOMIZE},
  };
  // Rules are tried in the order they are added here, so reordering the table above changes the
  // expected answers.
  for (const Rule &r : rules) {
    Name n(r.name);
    ASSERT_EQ(dns_order_add(order, n, r.type, r.rdclass, r.mode), KEL_R_SUCCESS);
  }
  struct Case {
    const char *name;
    dns_rdatatype_t type;
    dns_rdataclass_t rdclass;
    unsigned int mode;
  } cases[] = {
      {"www.example.", dns_rdatatype_a, dns_rdataclass_in, DNS_RDATASETATTR_FIXEDORDER},
      {"WWW.Example.", dns_rdatatype_a, dns_rdataclass_in, DNS_RDATASETATTR_FIXEDORDER},
      {"www.example.", dns_rdatatype_aaaa, dns_rdataclass_in, DNS_RDATASETATTR_RANDOMIZE},
      {"a.b.example.", dns_rdatatype_mx, dns_rdataclass_in, DNS_RDATASETATTR_RANDOMIZE},
      // The wildcard matches below example., not example. itself.
      {"example.", dns_rdatatype_a, dns_rdataclass_in, DNS_ORDER_CYCLIC},
      {"www.example.", dns_rdatatype_a, dns_rdataclass_chaos, DNS_ORDER_CYCLIC},
      {"mx.test.", dns_rdatatype_mx, dns_rdataclass_chaos, DNS_RDATASETATTR_FIXEDORDER},
      {"mx.test.", dns_rdatatype_a, dns_rdataclass_in, DNS_ORDER_CYCLIC},
      {".", dns_rdatatype_txt, dns_rdataclass_in, DNS_RDATASETATTR_RANDOMIZE},
      {"any.where.", dns_rdatatype_txt, dns_rdataclass_in, DNS_RDATASETATTR_RANDOMIZE},
      {"any.where.", dns_rdatatype_a, dns_rdataclass_in, DNS_ORDER_CYCLIC},
  };
  for (const Case &c : cases) {
    Name n(c.name);
    EXPECT_EQ(dns_order_find(order, n, c.type, c.rdclass), c.mode)
        << c.name << " " << c.type << " " << c.rdclass;
  }
  dns_order_t *ref = nullptr;
  // The second reference has to keep the rules alive after the creator's is dropped, so the lookup
  // through ref must still give the first rule's mode.
  dns_order_attach(order, &ref);
  dns_order_detach(&order);
  Name w("www.example.");
  EXPECT_EQ(dns_order_find(ref, w, dns_rdatatype_a, dns_rdataclass_in),
            DNS_RDATASETATTR_FIXEDORDER);
  // This drops the last reference and so frees the table, which has to happen while the memory
  // context it came from still exists.
  dns_order_detach(&ref);
  kel_mem_detach(&mctx);
}

// A table that starts with rules for the root and for every other name
// (what "*" and the built-in default give) answers from those two alone,
// whatever follows; a narrower rule in front of them keeps the walk.
TEST(OrderTest, LeadingCatchAllRulesDecideEveryName) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  // rules are added in the order listed and finds are then looked up in that table; the number in
  // each pair is the mode set or expected.
  struct Table {
    const char *what;
    std::vector<std::pair<const char *, unsigned int>> rules;  // ANY type and class
    std::vector<std::pair<const char *, unsigned int>> finds;
  } tables[] = {
      {"root and every name, then a shadowed rule",
       {{".", DNS_RDATASETATTR_FIXEDORDER},
        {"*.", DNS_RDATASETATTR_RANDOMIZE},
        {"www.example.", DNS_ORDER_CYCLIC}},
       {{".", DNS_RDATASETATTR_FIXEDORDER},
        {"www.example.", DNS_RDATASETATTR_RANDOMIZE},
        {"a.b.c.d.", DNS_RDATASETATTR_RANDOMIZE}}},
      {"every name first, then the root",
       {{"*.", DNS_RDATASETATTR_FIXEDORDER}, {".", DNS_RDATASETATTR_RANDOMIZE}},
       {{".", DNS_RDATASETATTR_RANDOMIZE}, {"x.", DNS_RDATASETATTR_FIXEDORDER}}},
      {"a name before the catch-all",
       {{"www.example.", DNS_RDATASETATTR_FIXEDORDER},
        {".", DNS_RDATASETATTR_RANDOMIZE},
        {"*.", DNS_RDATASETATTR_RANDOMIZE}},
       {{"www.example.", DNS_RDATASETATTR_FIXEDORDER},
        {"ftp.example.", DNS_RDATASETATTR_RANDOMIZE},
        {".", DNS_RDATASETATTR_RANDOMIZE}}},
      {"only every name", {{"*.", DNS_RDATASETATTR_FIXEDORDER}},
       {{"x.", DNS_RDATASETATTR_FIXEDORDER}, {".", DNS_ORDER_CYCLIC}}},
  };
  for (const Table &t : tables) {
    // A fresh table for each case keeps the rules of one from answering the lookups of the next.
    dns_order_t *order = nullptr;
    ASSERT_EQ(dns_order_create(mctx, &order), KEL_R_SUCCESS);
    for (const auto &[name, mode] : t.rules) {
      Name n(name);
      ASSERT_EQ(dns_order_add(order, n, dns_rdatatype_any, dns_rdataclass_any, mode),
                KEL_R_SUCCESS);
    }
    for (const auto &[name, mode] : t.finds) {
      Name n(name);
      // The lookup uses a concrete type and class, so it also shows that rules of type and class
      // ANY match them.
      EXPECT_EQ(dns_order_find(order, n, dns_rdatatype_a, dns_rdataclass_in), mode)
          << t.what << ": " << name;
    }
    dns_order_detach(&order);
  }
  kel_mem_detach(&mctx);
}

}  // namespace
