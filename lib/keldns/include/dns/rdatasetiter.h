// Iterators over the rdatasets of one node in one version
// (dns_db_allrdatasets): data rrsets in type order, then RRSIG rrsets by
// covered type (caches: negative entries, type 0, last).
#pragma once

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/types.h>

struct dns_rdatasetitermethods {
  void (*destroy)(dns_rdatasetiter_t **iteratorp);
  kel_result_t (*first)(dns_rdatasetiter_t *iterator);
  kel_result_t (*next)(dns_rdatasetiter_t *iterator);
  void (*current)(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
};
using dns_rdatasetitermethods_t = dns_rdatasetitermethods;

inline constexpr std::uint32_t DNS_RDATASETITER_MAGIC = KEL_MAGIC('D', 'N', 'S', 'i');
#define DNS_RDATASETITER_VALID(i) KEL_MAGIC_VALID(i, DNS_RDATASETITER_MAGIC)

struct dns_rdatasetiter {
  std::uint32_t magic;
  const dns_rdatasetitermethods_t *methods;
  dns_db_t *db;
  dns_dbnode_t *node;
  dns_dbversion_t *version;
  kel_stdtime_t now;
};

void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp);
// KEL_R_NOMORE when there is none (left).
kel_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator);
kel_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator);
// rdataset must be disassociated; it is associated with the current one.
void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
