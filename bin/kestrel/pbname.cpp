// Before the address database is asked for a name's addresses: is the
// name an alias, or does it not exist?  The database tells aliases only
// from the cache and never tells a name that does not exist from one
// without addresses, so the service looks at the view's zones (and, for a
// requester the view recurses for, its cache) itself.
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "pebbled_p.h"

namespace {

// KEL_R_NOTFOUND: the database says nothing about the name.
kel_result_t classify_in(dns_db_t *db, bool authoritative, const dns_name_t *name,
                         dns_name_t *target, ns_pbname_kind *kind) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  kel_result_t result =
      dns_db_find(db, name, nullptr, dns_rdatatype_a, 0, now, nullptr, found, &rds, nullptr);
  kel_result_t answer = KEL_R_SUCCESS;
  switch (result) {
    case DNS_R_CNAME:
    case DNS_R_DNAME: {
      // An alias that cannot be followed leads nowhere.
      bool followed = dns_rdataset_isassociated(&rds) &&
                      dns_lookup_aliastarget(name, found, &rds, result == DNS_R_DNAME, target);
      *kind = followed ? ns_pbname_kind::alias : ns_pbname_kind::nxdomain;
      break;
    }
    case DNS_R_NXDOMAIN:
    case DNS_R_NCACHENXDOMAIN:
      *kind = ns_pbname_kind::nxdomain;
      break;
    case KEL_R_NOTFOUND:
      answer = KEL_R_NOTFOUND;
      break;
    case KEL_R_SUCCESS:
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
      *kind = authoritative ? ns_pbname_kind::zone_addresses : ns_pbname_kind::addresses;
      break;
    default:  // below a delegation, a cache without the name, ...
      *kind = ns_pbname_kind::addresses;
      break;
  }
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return answer;
}

}  // namespace

ns_pbname_kind ns_pbname_classify(dns_view_t *view, const dns_name_t *name, bool recursion_ok,
                                  dns_name_t *target) {
  ns_pbname_kind kind = ns_pbname_kind::addresses;
  dns_zone_t *zone = nullptr;
  kel_result_t zr = view->zonetable != nullptr
                        ? dns_zt_find(view->zonetable, name, 0, nullptr, &zone)
                        : KEL_R_NOTFOUND;
  if (zr == KEL_R_SUCCESS || zr == DNS_R_PARTIALMATCH) {
    dns_db_t *zdb = nullptr;
    kel_result_t result = KEL_R_NOTFOUND;
    if (dns_zone_getdb(zone, &zdb) == KEL_R_SUCCESS) {
      result = classify_in(zdb, true, name, target, &kind);
      dns_db_detach(&zdb);
    }
    dns_zone_detach(&zone);
    if (result == KEL_R_SUCCESS) return kind;
  }
  // Beyond the zones: only what the view would resolve for the requester.
  if (!recursion_ok) return ns_pbname_kind::nxdomain;
  if (view->cachedb != nullptr &&
      classify_in(view->cachedb, false, name, target, &kind) == KEL_R_SUCCESS)
    return kind;
  return ns_pbname_kind::addresses;
}
