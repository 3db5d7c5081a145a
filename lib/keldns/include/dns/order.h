// rrset-order rules: owner-name pattern, type, class and mode; the first
// matching rule (in the order added) gives the rdataset attribute bits
// that set the order of the records in an answer.
#pragma once

#include <kel/types.h>

#include <dns/rdataset.h>
#include <dns/types.h>

// Modes are the rdataset attribute bits (fixed): DNS_RDATASETATTR_FIXEDORDER
// 0x400, DNS_RDATASETATTR_RANDOMIZE 0x800, cyclic 0.
enum : unsigned int {
  DNS_ORDER_CYCLIC = 0,
};

kel_result_t dns_order_create(kel_mem_t *mctx, dns_order_t **orderp);
// `name` may be a wildcard ("*.example."), which matches names below
// "example." (and the root wildcard "*." every name); the type and class
// may be ANY (255).  The name is copied.
kel_result_t dns_order_add(dns_order_t *order, const dns_name_t *name,
                           dns_rdatatype_t rdtype, dns_rdataclass_t rdclass,
                           unsigned int mode);
// The mode of the first matching rule, or 0 (cyclic) when none matches.
unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name,
                            dns_rdatatype_t rdtype, dns_rdataclass_t rdclass);
void dns_order_attach(dns_order_t *source, dns_order_t **target);
void dns_order_detach(dns_order_t **orderp);
