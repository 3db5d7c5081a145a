// The zone database ("rbt").
#include <kel/result.h>

#include <dns/dbtable.h>
#include <dns/rbt.h>
#include <dns/rriterator.h>

#include "dbimpl.h"

kel_result_t kel_dns_rbtdb_create(kel_mem_t *mctx, const dns_name_t *origin,
                                  dns_dbtype_t type, dns_rdataclass_t rdclass,
                                  unsigned int argc, char *argv[], void *driverarg,
                                  dns_db_t **dbp) {
  return KEL_R_NOTIMPLEMENTED;
}
