// Root hints: the names and addresses of the root name servers, as a
// zone database of the origin "." (kind zone, implementation "rbt").
//
// A hints file is master-file text read leniently (DNS_MASTER_HINT): no
// SOA is needed; the root's NS records and the addresses of the servers
// they name are what matters (server names below "." are in the zone).
// The result answers dns_db_find(db, ".", NS) with success.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// The built-in hints (class IN), used when no file is given.  A build
// setting: operators replace it with KEL_ROOTNS_BUILTIN_HINTS (a string of
// master-file text) to ship other root servers.
extern const char *const dns_rootns_builtin;

// Reads the hints of rdclass from filename, or from the built-in text when
// filename is NULL (IN only: other classes give KEL_R_NOTFOUND).  Results:
// success (*dbp set); the reader's error (KEL_R_FILENOTFOUND for a missing
// file, syntax errors ...); DNS_R_BADROOT when the data has no NS record at
// the root.  *dbp is written only on success.
kel_result_t dns_rootns_create(kel_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                               dns_db_t **dbp);
