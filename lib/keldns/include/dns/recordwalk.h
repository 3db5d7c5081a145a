// Every record of one version of a zone database, read straight from the
// database's nodes: the body of a whole-zone transfer of a large zone.
//
// The order is dns_rriterator's (nodes in canonical order, the NSEC3 tree
// after the main one; per node the data types, then the RRSIGs by covered
// type; the records of an rrset in its own order), SOA included.  Unlike
// the record iterator, the walk takes one version reference for its whole
// life and binds no rdataset per rrset: a million-record zone paid for a
// reference, an rdataset iterator and a name copy per node otherwise.
// It holds no lock between calls.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

struct dns_recordwalk;
using dns_recordwalk_t = dns_recordwalk;

// version NULL: the current one.  omit: a type whose rrsets the walk
// leaves out (0: none), as a transfer leaves the SOA to its framing.
// KEL_R_NOTIMPLEMENTED for a database that is not of the built-in zone
// kind (dns_rriterator walks those).
kel_result_t dns_recordwalk_create(dns_db_t *db, dns_dbversion_t *version,
                                   dns_rdatatype_t omit, dns_recordwalk_t **walkp);
// success or KEL_R_NOMORE.
kel_result_t dns_recordwalk_first(dns_recordwalk_t *walk);
kel_result_t dns_recordwalk_next(dns_recordwalk_t *walk);
// Pointers into the walk and the database, valid until the walk moves.
void dns_recordwalk_current(dns_recordwalk_t *walk, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdata_t **rdata);
// The type of the rrset the walk is on (RRSIG for signatures).
dns_rdatatype_t dns_recordwalk_type(const dns_recordwalk_t *walk);
void dns_recordwalk_destroy(dns_recordwalk_t **walkp);
