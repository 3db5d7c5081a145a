// Internal: the cache database's calls beyond the database interface,
// for the cache object (size limit, flushes, dumps).
#pragma once

#include <cstddef>

#include <kel/types.h>

#include <dns/types.h>

kel_result_t kel_dns_cachedb_create(kel_mem_t *mctx, const dns_name_t *origin,
                                    dns_rdataclass_t rdclass, dns_db_t **dbp);
bool kel_dns_cachedb_is(dns_db_t *db);
// 0: no limit.
void kel_dns_cachedb_setmaxsize(dns_db_t *db, std::size_t size);
// The owner's cleaner: called (from a writer, with the writer's shard
// locked: it may only hand the work on) once a shard passes its
// high-water mark, and not again until kel_dns_cachedb_clean has run.
// Cleared with NULL; once that returns the hook is not running.
using kel_dns_cachedb_hook_t = void (*)(void *arg);
void kel_dns_cachedb_sethook(dns_db_t *db, kel_dns_cachedb_hook_t hook, void *arg);
// The cleaner's round: every shard down to its low-water mark (least
// recently used first), and with `expired` every expired rrset dropped
// (names left empty with them).  One shard's lock at a time.
void kel_dns_cachedb_clean(dns_db_t *db, kel_stdtime_t now, bool expired);
// What the cached data costs, approximately, in bytes.
std::size_t kel_dns_cachedb_bytes(dns_db_t *db);
// Every node in turn (in no order), with the node attached for the call.
using kel_dns_cachedb_visit_t = void (*)(void *arg, dns_db_t *db, dns_dbnode_t *node,
                                         const dns_name_t *name, kel_stdtime_t now);
void kel_dns_cachedb_walk(dns_db_t *db, kel_stdtime_t now, kel_dns_cachedb_visit_t visit,
                          void *arg);
// Drops the name's data (tree: and everything below it).
kel_result_t kel_dns_cachedb_flushname(dns_db_t *db, const dns_name_t *name, bool tree);
