// Checks an update runs against its zone before it commits, and the mark
// that the zone's file no longer holds its data.
#include <dns/zone.h>

#include <kel/log.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zonemgr.h>

#include "maint_p.h"
#include "zone_p.h"

kel_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *name,
                                 const dns_rdata_t *rdata) {
  REQUIRE(DNS_ZONE_VALID(zone));
  unsigned int options = dns_zone_getoptions(zone);
  if ((options & DNS_ZONEOPT_CHECKNAMES) == 0) return KEL_R_SUCCESS;
  bool fail = (options & DNS_ZONEOPT_CHECKNAMESFAIL) != 0;
  int level = fail ? KEL_LOG_ERROR : KEL_LOG_WARNING;
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[64];
  bool ok = true;
  if (!dns_rdata_checkowner(name, rdata->rdclass, rdata->type, true)) {
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
    dns_zone_log(zone, level, "%s/%s: bad owner name (check-names)", namebuf, typebuf);
    ok = false;
  }
  dns_fixedname_t fbad;
  dns_name_t *bad = dns_fixedname_initname(&fbad);
  if (!dns_rdata_checknames(rdata, name, bad)) {
    char badbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_name_format(bad, badbuf, sizeof(badbuf));
    dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
    dns_zone_log(zone, level, "%s/%s: %s: bad name (check-names)", namebuf, typebuf, badbuf);
    ok = false;
  }
  if (ok || !fail) return KEL_R_SUCCESS;
  return DNS_R_BADNAME;
}

namespace {

bool has_address(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *target) {
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_fixedname_t ffound;
    kel_result_t result = dns_db_find(db, target, ver, type, DNS_DBFIND_GLUEOK, 0, nullptr,
                                      dns_fixedname_initname(&ffound), nullptr, nullptr);
    if (result == KEL_R_SUCCESS || result == DNS_R_GLUE) return true;
  }
  return false;
}

}  // namespace

unsigned int dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version) {
  REQUIRE(DNS_ZONE_VALID(zone));
  const dns_name_t *origin = dns_db_origin(db);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, origin, false, &node) != KEL_R_SUCCESS) return 1;
  dns_rdataset_t ns;
  dns_rdataset_init(&ns);
  kel_result_t result = dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &ns, nullptr);
  dns_db_detachnode(db, &node);
  if (result != KEL_R_SUCCESS) {
    dns_zone_log(zone, KEL_LOG_ERROR, "has no NS records");
    return 1;
  }
  unsigned int errors = 0;
  for (result = dns_rdataset_first(&ns); result == KEL_R_SUCCESS; result = dns_rdataset_next(&ns)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&ns, &rdata);
    dns_name_t target;
    dns_name_init(&target, nullptr);
    kel_region_t r;
    dns_rdata_toregion(&rdata, &r);
    dns_name_fromregion(&target, &r);
    // Only servers inside the zone can be judged from its own data.
    if (!dns_name_issubdomain(&target, origin) || has_address(db, version, &target)) continue;
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(&target, namebuf, sizeof(namebuf));
    dns_zone_log(zone, KEL_LOG_ERROR, "NS '%s' has no address records (A or AAAA)", namebuf);
    errors++;
  }
  dns_rdataset_disassociate(&ns);
  return errors;
}

unsigned int dns_zone_delegationcheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_diff_t *diff) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return dns_internal::zone_delegation_checks(zone, db, version, diff);
}

void dns_zone_markdirty(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // The journal holds the change at once; the file follows a while after
  // the first change, so a stream of updates costs one dump (and a flush
  // at freeze, sync and shutdown writes it anyway).
  std::lock_guard<std::mutex> g(zone->lock);
  zone->file_stale = true;
  // The version before the change stays with the idle clients that read it.
  if (zone->zmgr != nullptr) dns_zonemgr_dbreplaced(zone->zmgr);
  if (kel_time_isepoch(&zone->dumptime)) {
    zone->dumptime = dns_internal::zone_due_in(dns_internal::kZoneDumpDelay);
    dns_internal::zone_settimer_locked(zone);
  }
}
