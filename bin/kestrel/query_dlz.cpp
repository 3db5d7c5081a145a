// Zones of the view's external database in the database choice of query
// answering.  The view's allow-query (and allow-query-on) apply to them
// as to every configured zone: an operator's ACL protects the module's
// data too.  Transfers stay the module's own decision.
#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>

#include "query_p.h"

namespace {

// A database of the same module zone that the request already holds: a
// request keeps reading one database per zone, so alias chains and
// additional data stay in the zone of the first lookup.
dns_db_t *held_dlzdb(ns_client_t *client, dns_db_t *db) {
  ns_query_t *q = &client->query;
  if (q->authdb != nullptr && dns_dlz_samezone(q->authdb, db)) return q->authdb;
  for (ns_dbversion_t *dbv = q->activeversions.head; dbv != nullptr; dbv = dbv->link.next) {
    if (dbv->db != nullptr && dns_dlz_samezone(dbv->db, db)) return dbv->db;
  }
  return nullptr;
}

}  // namespace

kel_result_t query_getdlzdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                            unsigned int options, kel_result_t zoneresult, dns_zone_t **zonep,
                            dns_db_t **dbp, dns_dbversion_t **versionp) {
  unsigned int zonelabels = 0;
  if ((zoneresult == KEL_R_SUCCESS || zoneresult == DNS_R_PARTIALMATCH) && *zonep != nullptr)
    zonelabels = dns_name_countlabels(dns_zone_getorigin(*zonep));
  if (zonelabels >= dns_name_countlabels(name)) return zoneresult;
  dns_db_t *found = nullptr;
  if (dns_dlzfindzone(client->view, name, zonelabels, &found) != KEL_R_SUCCESS)
    return zoneresult;
  // The module's zone is closer than any configured one and replaces it
  // (the configured zone and its database are lent: nothing to release).
  *zonep = nullptr;
  *dbp = nullptr;
  dns_db_t *held = held_dlzdb(client, found);
  dns_db_t *db = held != nullptr ? held : found;
  // Once validated, the request's version record holds the database.
  kel_result_t result = query_validatezonedb(client, name, qtype, options, nullptr, db, versionp);
  dns_db_detach(&found);
  if (result != KEL_R_SUCCESS) return result;
  *dbp = db;
  return KEL_R_SUCCESS;
}

bool query_authdlzdb(ns_client_t *client, const dns_name_t *name) {
  ns_query_t *q = &client->query;
  return q->authzone == nullptr && q->authdb != nullptr && client->view->dlzdatabase != nullptr &&
         dns_name_issubdomain(name, dns_db_origin(q->authdb)) &&
         dns_dlz_samezone(q->authdb, q->authdb);  // a module zone's database at all
}
