// Internal: the additional data a zone database keeps for the rrsets of
// other databases, such as a delegation from the cache whose targets lie
// in the zone.  Entries are kept at the zone version the lookup read and
// go with it, keyed by the target's name; as dns_rdataset_getadditional
// and setadditional, for type A, lookups in the zone or its glue only.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// KEL_R_NOTFOUND unless db is a zone database holding an entry for
// target at version.
kel_result_t kel_dns_zoneaddl_get(dns_db_t *db, dns_dbversion_t *version,
                                  const dns_name_t *target, unsigned int source,
                                  dns_rdatatype_t type, dns_acache_t *acache,
                                  unsigned int options, const dns_acacheentry_t **entryp);
// Records what the lookup of target in db at version found (node NULL:
// nothing); KEL_R_NOSPACE past the cache's size.
kel_result_t kel_dns_zoneaddl_set(dns_db_t *db, dns_dbversion_t *version,
                                  const dns_name_t *target, unsigned int source,
                                  dns_rdatatype_t type, dns_acache_t *acache,
                                  unsigned int options, dns_dbnode_t *node,
                                  const dns_name_t *foundname,
                                  const dns_acacheentry_t **entryp);
