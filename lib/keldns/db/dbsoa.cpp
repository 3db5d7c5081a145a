// The version's SOA as a diff tuple (updates, transfers, signing).
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>

#include <kel/assertions.h>
#include <kel/result.h>

// Looks up the SOA at the database's origin in the given version and turns its first record into a
// diff tuple carrying op, the origin name and the rdataset's TTL.
kel_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *version, kel_mem_t *mctx,
                                   unsigned int op, dns_difftuple_t **tp) {
  REQUIRE(DNS_DB_VALID(db) && mctx != nullptr && tp != nullptr && *tp == nullptr);
  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_findnode(db, dns_db_origin(db), false, &node);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  result = dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rds, nullptr);
  // Done before the lookup's result is checked, so success and failure both give the node back.
  dns_db_detachnode(db, &node);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_rdataset_first(&rds);
  if (result == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    // The tuple copies the rdata.
    result = dns_difftuple_create(mctx, static_cast<dns_diffop_t>(op), dns_db_origin(db),
                                  rds.ttl, &rdata, tp);
  } else {
    // Any failure to reach a first record is reported to the caller as not found.
    result = KEL_R_NOTFOUND;
  }
  dns_rdataset_disassociate(&rds);
  return result;
}
