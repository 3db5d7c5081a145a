// Internal: the text form of a cache database (dns_cache_dump).
#pragma once

#include <cstdio>

#include <kel/types.h>

#include <dns/types.h>

// Every live rrset as master-file lines with its remaining TTL, loadable
// again; negative entries as comment lines (";-NXDOMAIN" / ";-NODATA
// type") followed by the records that proved them, commented too.
kel_result_t kel_dns_cache_dumpdb(dns_db_t *db, std::FILE *fp);
