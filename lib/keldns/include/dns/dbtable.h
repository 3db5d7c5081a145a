// A table of databases by origin name, with deepest-match lookup.
// Readers share a lock; adds and removes take it exclusively.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

struct dns_dbtable;
using dns_dbtable_t = dns_dbtable;

enum : unsigned int {
  DNS_DBTABLEFIND_NOEXACT = 0x01,  // only proper superdomains
};

kel_result_t dns_dbtable_create(kel_mem_t *mctx, dns_rdataclass_t rdclass,
                                dns_dbtable_t **dbtablep);
void dns_dbtable_attach(dns_dbtable_t *source, dns_dbtable_t **targetp);
void dns_dbtable_detach(dns_dbtable_t **dbtablep);
// The table attaches db under its origin; KEL_R_EXISTS when taken.
kel_result_t dns_dbtable_add(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_remove(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_adddefault(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_getdefault(dns_dbtable_t *dbtable, dns_db_t **db);
void dns_dbtable_removedefault(dns_dbtable_t *dbtable);
// success (exact), DNS_R_PARTIALMATCH (a superdomain's database) or
// KEL_R_NOTFOUND; *dbp is attached.
kel_result_t dns_dbtable_find(dns_dbtable_t *dbtable, const dns_name_t *name,
                              unsigned int options, dns_db_t **dbp);
