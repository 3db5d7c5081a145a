// Caches: a named cache database with its file, cleaning interval and
// size limit.  Several views may share one cache (dns_view_setcache2).
//
// Filling the cache comes with recursion; until the cache database kind
// exists (db helper), the cache's database is an empty zone-kind
// database of the cache's class at the root, replaced on every flush.
#pragma once

#include <cstddef>

#include <kel/types.h>

#include <dns/types.h>

kel_result_t dns_cache_create(kel_mem_t *cmctx, kel_taskmgr_t *taskmgr,
                              kel_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                              const char *db_type, unsigned int db_argc,
                              const char *const *db_argv, dns_cache_t **cachep);
// As create, with a name (copied) and a separate heap context (kept).
kel_result_t dns_cache_create3(kel_mem_t *cmctx, kel_mem_t *hmctx, kel_taskmgr_t *taskmgr,
                               kel_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                               const char *cachename, const char *db_type,
                               unsigned int db_argc, const char *const *db_argv,
                               dns_cache_t **cachep);
void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp);
void dns_cache_detach(dns_cache_t **cachep);

const char *dns_cache_getname(dns_cache_t *cache);
dns_rdataclass_t dns_cache_getclass(dns_cache_t *cache);
kel_taskmgr_t *dns_cache_gettaskmgr(dns_cache_t *cache);
// The current database (a reference).
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp);
kel_result_t dns_cache_getdb(dns_cache_t *cache, dns_db_t **dbp);

kel_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename);
// Loads the cache file into the current database: success also when no
// file name is set; a missing file is success (nothing cached yet).
kel_result_t dns_cache_load(dns_cache_t *cache);
// Writes the current database to the cache file (temporary file, then
// rename); success when no file name is set.
kel_result_t dns_cache_dump(dns_cache_t *cache);

// Seconds between cleaning passes (0: no periodic cleaning).
void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval);
unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache);
// Size limit in bytes; 0 is unlimited, small limits are raised to 2 MB.
void dns_cache_setcachesize(dns_cache_t *cache, std::size_t size);
std::size_t dns_cache_getcachesize(dns_cache_t *cache);

// A new, empty database replaces the current one; holders of the old one
// keep it until they let go.
kel_result_t dns_cache_flush(dns_cache_t *cache);
// Removes the name (and with tree, everything below it).
kel_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name);
kel_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree);
