// The additional-data cache object (off by default).  Entries are kept
// per (rdataset, target name, source, type) by dns_rdataset_getadditional
// and friends, by the holder of the rdataset (a zone database keeps them
// with the version they were found in, and frees them with it); this
// module holds the object, the memory its entries may take, its cleaning
// interval and size limit, and its shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

kel_result_t dns_acache_create(dns_acache_t **acachep, kel_mem_t *mctx,
                               kel_taskmgr_t *taskmgr, kel_timermgr_t *timermgr);
void dns_acache_attach(dns_acache_t *source, dns_acache_t **targetp);
void dns_acache_detach(dns_acache_t **acachep);
// Seconds between cleaning passes (0: none).
void dns_acache_setcleaninginterval(dns_acache_t *acache, unsigned int t);
unsigned int dns_acache_getcleaninginterval(dns_acache_t *acache);
// Bytes; 0 is unlimited.
void dns_acache_setcachesize(dns_acache_t *acache, std::size_t size);
std::size_t dns_acache_getcachesize(dns_acache_t *acache);
// Drops every entry.
void dns_acache_flush(dns_acache_t *acache);
// No entries are kept after shutdown.
void dns_acache_shutdown(dns_acache_t *acache);
bool dns_acache_isshutdown(dns_acache_t *acache);

// Where an entry's data was looked up.
enum : unsigned int {
  DNS_ACACHE_ZONE = 0,   // authoritative zone data
  DNS_ACACHE_CACHE = 1,  // the view's cache (never recorded)
  DNS_ACACHE_GLUE = 2,   // the glue of a referral
};

// For holders of entries: takes bytes from what the cache may use; false
// (nothing taken) when they would take it past its size, or after
// shutdown.  Every byte taken is given back with dns_acache_release.
bool dns_acache_reserve(dns_acache_t *acache, std::size_t bytes);
void dns_acache_release(dns_acache_t *acache, std::size_t bytes);
std::size_t dns_acache_inuse(dns_acache_t *acache);
// Bumped by each flush: entries recorded before it are no longer used.
std::uint64_t dns_acache_generation(dns_acache_t *acache);

// An entry (dns_acacheentry_t): what a source held for a target name
// (opaque; lives as long as the data it was found in).

// Whether the source had data at the name (false: a negative entry).
bool dns_acacheentry_found(const dns_acacheentry_t *entry);
// The name the data was found under (target's spelling for a wildcard
// match, else the owner's), copied into name's own buffer.
kel_result_t dns_acacheentry_name(const dns_acacheentry_t *entry, const dns_name_t *target,
                                  dns_name_t *name);
// The recorded rrset of type with its signatures (sigrdataset may be
// NULL), as dns_db_findrdataset gives it: KEL_R_SUCCESS or KEL_R_NOTFOUND.
kel_result_t dns_acacheentry_findrdataset(const dns_acacheentry_t *entry, dns_rdatatype_t type,
                                          dns_rdataset_t *rdataset,
                                          dns_rdataset_t *sigrdataset);
