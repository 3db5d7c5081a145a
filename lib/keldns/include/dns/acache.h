// The additional-data cache object (off by default).  Entries are kept
// per (rdataset, source, type) by dns_rdataset_getadditional and friends
// once those arrive; this module holds the object, its cleaning interval
// and size limit, and its shutdown.
#pragma once

#include <cstddef>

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
