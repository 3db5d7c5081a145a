// External databases of views: one per `dlz` statement, an instance of a
// database-zone driver (dns/sdlz.h).  The view holds it; databases made
// for its zones hold it too, so a request still reading one keeps the
// driver's instance alive after a reload.
#pragma once

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/types.h>

// Completes a zone the driver declares writeable (see dns_dlz_writeablezone).
using dns_dlzconfigure_callback_t = kel_result_t (*)(dns_view_t *view, dns_zone_t *zone);

// An instance of the driver `drivername` named `dlzname`, given the words
// of the database text (argv[0] the driver name).  KEL_R_NOTFOUND when no
// driver of that name is registered; otherwise the driver's result.
kel_result_t dns_dlzcreate(kel_mem_t *mctx, const char *dlzname, const char *drivername,
                           unsigned int argc, char *argv[], dns_dlzdb_t **dbp);
void dns_dlzdestroy(dns_dlzdb_t **dbp);

// Splits a database text into words at blanks; a word may be braced
// ("{two words}").  The array and its words are one allocation of mctx,
// freed with kel_mem_put of *argvp (size in *argvsize).
kel_result_t dns_dlzstrtoargv(kel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp);

// Lets the driver configure the view (it may declare writeable zones,
// which `callback` completes).
kel_result_t dns_dlzconfigure(dns_view_t *view, dns_dlzconfigure_callback_t callback);

// The best zone of the view's external database for `name` with more than
// `minlabels` labels: success with its database in *dbp (which must be
// NULL), KEL_R_NOTFOUND when the driver serves none.  The database is
// meant for one request: it remembers what the driver answered.
kel_result_t dns_dlzfindzone(dns_view_t *view, const dns_name_t *name, unsigned int minlabels,
                             dns_db_t **dbp);

// Whether an external database of the view serves `name` and lets
// `clientaddr` transfer it: success (with a database holding the zone as
// one snapshot in *dbp, which must be NULL), KEL_R_NOPERM when it serves
// the name but refuses the client, KEL_R_NOTFOUND when no database serves
// the name.
kel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name,
                                 const kel_sockaddr_t *clientaddr, dns_db_t **dbp);

// Called by a driver while it configures (dns_dlzconfigure): the zone
// `zone_name` of the view's external database takes updates.  The zone is
// made, added to the view and completed by the configure callback.
kel_result_t dns_dlz_writeablezone(dns_view_t *view, const char *zone_name);

// The database of the view's external database for the zone `name`, for
// a writeable zone's own use.
kel_result_t dns_sdlz_setdb(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass,
                            const dns_name_t *name, dns_db_t **dbp);

// Whether the driver of the database zone `db` allows this update by its
// update policy (false for databases of other kinds and drivers without
// the check).
bool dns_dlz_ssumatch(dns_db_t *db, const dns_name_t *signer, const dns_name_t *name,
                      const kel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key);

// Closes the update's version *versionp of `db`, committing it.  For a
// database zone the driver's result: on failure nothing of the update was
// stored.  Databases of other kinds commit without fail.
kel_result_t dns_dlz_commit(dns_db_t *db, dns_dbversion_t **versionp);

// Whether two databases are of the same zone of the same external
// database (so one request keeps reading one of them).
bool dns_dlz_samezone(dns_db_t *a, dns_db_t *b);
