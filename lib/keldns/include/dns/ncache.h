// Negative cache entries: the denial of a name (NXDOMAIN) or of one type
// at a name (no data), kept in the cache as an rdataset of type 0 with
// the NEGATIVE attribute (and NXDOMAIN for a denied name; covers names the
// denied type).  Its records are the authority rrsets that proved the
// denial (the SOA, and NSEC/NSEC3 with their signatures), each kept under
// its own owner; rendered, the entry emits them as they came, with the
// entry's remaining TTL.
//
// Each record of the entry is one of those rrsets: its owner in wire form,
// type (2 octets), record count (2), then each record's length (2) and
// data.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// Caches the denial the message's authority section carries for the
// node's name: covers 0 denies the name, any other type only that type.
// Only authority rrsets at or below `bailiwick` are used; the TTL is the
// lowest of the SOA's TTL and its minimum field, at most maxttl.  A reply
// without an SOA proves nothing: KEL_R_NOTFOUND, nothing cached.  added,
// when given, gets the entry the cache holds afterwards (also on
// DNS_R_UNCHANGED when a better one stays).
kel_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                            dns_rdatatype_t covers, kel_stdtime_t now, dns_ttl_t maxttl,
                            dns_trust_t trust, const dns_name_t *bailiwick,
                            dns_rdataset_t *added);

// The rendering method of negative entries (an rdataset methods slot).
kel_result_t dns_ncache_towire(dns_rdataset_t *rdataset, const dns_name_t *owner,
                               dns_compress_t *cctx, kel_buffer_t *target,
                               unsigned int options, unsigned int *countp);

// Calls visit for each rrset of the entry, as an rdataset valid during the
// call, with its owner.
using dns_ncache_visit_t = kel_result_t (*)(void *arg, const dns_name_t *owner,
                                            dns_rdataset_t *rdataset);
kel_result_t dns_ncache_foreach(dns_rdataset_t *ncacherdataset, dns_ncache_visit_t visit,
                                void *arg);
