// The DNSSEC steps of an update on its new version (see update_dnssec.cpp).
// REFUSED refuses the update; other failures roll it back.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

#include <kestrel/client.h>

// Keys of NSEC-only algorithms and NSEC3 chains exclude each other, and
// no chain may iterate more than the weakest key allows.
kel_result_t update_check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                 dns_dbversion_t *ver, dns_diff_t *diff);
// The most NSEC3 iterations in use or requested (removals not counted).
unsigned int update_get_iterations(dns_db_t *db, dns_dbversion_t *ver,
                                   dns_rdatatype_t privatetype);
// Each zone key added or removed leaves a pending signing request.
kel_result_t update_add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype,
                                        dns_dbversion_t *ver, dns_diff_t *diff);
// NSEC3PARAM additions and removals become chain requests; the NSEC3PARAM
// set itself changes only for TTL changes.
kel_result_t update_add_nsec3param_records(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                           dns_dbversion_t *ver, dns_diff_t *diff);
// Whether the version's signatures are to be maintained.
bool update_isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype);
// After the commit: the key and chain requests handed to the zone.
void update_signing_requests(ns_client_t *client, dns_zone_t *zone, dns_diff_t *diff);
// dns_update_signatures' log lines, against the update's client.
void update_log_cb(void *arg, dns_zone_t *zone, int level, const char *message);
