// Every record of one database version, node by node in canonical order
// (NSEC3 tree included), SOA included: the body of an AXFR.
#pragma once

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>

inline constexpr std::uint32_t DNS_RRITERATOR_MAGIC = KEL_MAGIC('R', 'R', 'I', 't');
#define DNS_RRITERATOR_VALID(i) KEL_MAGIC_VALID(i, DNS_RRITERATOR_MAGIC)

struct dns_rriterator {
  std::uint32_t magic;
  kel_result_t result;
  dns_db_t *db;
  dns_dbiterator_t *dbit;
  dns_dbversion_t *ver;
  kel_stdtime_t now;
  dns_dbnode_t *node;
  dns_fixedname_t fixedname;
  dns_rdatasetiter_t *rdatasetit;
  dns_rdataset_t rdataset;
  dns_rdata_t rdata;
};

// version: a version the caller keeps open for the iterator's life.
kel_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                 kel_stdtime_t now);
// success or KEL_R_NOMORE.
kel_result_t dns_rriterator_first(dns_rriterator_t *it);
kel_result_t dns_rriterator_next(dns_rriterator_t *it);
// The next rdataset / node, skipping the rest of the current one.
kel_result_t dns_rriterator_nextrrset(dns_rriterator_t *it);
// Pointers into the iterator, valid until it moves; ttl and rdata may be
// NULL.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata);
void dns_rriterator_pause(dns_rriterator_t *it);
void dns_rriterator_destroy(dns_rriterator_t *it);
