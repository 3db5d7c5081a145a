// Rdata lists: a type, class, TTL and a list of rdata the caller owns,
// the simplest source of an rdataset (messages, diffs, tools).
#pragma once

#include <kel/types.h>

#include <dns/rdata.h>
#include <dns/types.h>

struct dns_rdatalist {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  dns_ttl_t ttl;
  struct {
    dns_rdata_t *head;
    dns_rdata_t *tail;
  } rdata;
  struct {
    dns_rdatalist *prev;
    dns_rdatalist *next;
  } link;
};

// Empty list, class/type/covers/ttl 0.
void dns_rdatalist_init(dns_rdatalist_t *rdatalist);

// List operations on rdatalist->rdata through the rdata's link.
void dns_rdatalist_append(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata);
void dns_rdatalist_unlink(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata);
unsigned int dns_rdatalist_count(const dns_rdatalist_t *rdatalist);

// Associates the (disassociated) rdataset with the list; the list and its
// rdata must outlive the association.  Always succeeds.
kel_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset);
// The list behind an rdataset made by tordataset (KEL_R_NOTFOUND otherwise).
kel_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist);
