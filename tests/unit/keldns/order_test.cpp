// rrset-order rules: first match wins, wildcard owners, ANY type and
// class, no match gives cyclic.
#include <gtest/gtest.h>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/order.h>

#include "db_testutil.h"

namespace {

using dbtest::Name;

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
  dns_order_attach(order, &ref);
  dns_order_detach(&order);
  Name w("www.example.");
  EXPECT_EQ(dns_order_find(ref, w, dns_rdatatype_a, dns_rdataclass_in),
            DNS_RDATASETATTR_FIXEDORDER);
  dns_order_detach(&ref);
  kel_mem_detach(&mctx);
}

}  // namespace
