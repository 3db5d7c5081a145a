// Checks run on the new version after an update's records are applied:
// MX targets, DS records left without a delegation, and the zone's own
// bookkeeping records, which clients may not change.
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <kel/log.h>
#include <kel/net.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "update_p.h"
#include "update_records.h"

namespace {

// The exchange field of MX rdata, uncompressed, after the preference.
void mx_target(const dns_rdata_t *rdata, dns_name_t *target) {
  kel_region_t r;
  dns_rdata_toregion(rdata, &r);
  // Steps over the two-byte preference. A length below 2 would make the subtraction wrap;
  // update_check_mx lets through only rdata of 3 bytes or more.
  r.base += 2;
  r.length -= 2;
  dns_name_fromregion(target, &r);
}

bool looks_like_address(const char *text) {
  // Room for the longest IPv6 text, 45 characters, plus a trailing dot and the null.
  char copy[47];
  std::size_t len = std::strlen(text);
  if (len >= sizeof(copy)) return false;
  std::memcpy(copy, text, len + 1);
  if (len > 0 && copy[len - 1] == '.') copy[len - 1] = '\0';
  struct in_addr a4;
  struct in6_addr a6;
  return kel_net_aton(copy, &a4) == 1 || kel_net_pton(AF_INET6, copy, &a6) == 1;
}

}  // namespace

// Examines the MX records the diff adds against the new version, so addresses added by the same
// update count. A bad record does not end the loop: later ones are still checked and logged before
// the update is refused.
kel_result_t update_check_mx(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                             dns_dbversion_t *ver, dns_diff_t *diff) {
  unsigned int options = dns_zone_getoptions(zone);
  bool ok = true;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    // Three bytes is the least an MX can have: two of preference and one for the root name.
    if (t->op != DNS_DIFFOP_ADD || t->rdata.type != dns_rdatatype_mx || t->rdata.length < 3)
      continue;
    dns_name_t target;
    dns_name_init(&target, nullptr);
    mx_target(&t->rdata, &target);
    char tmp[1024], ownerbuf[1024];
    dns_name_format(&target, tmp, sizeof(tmp));
    dns_name_format(&t->name, ownerbuf, sizeof(ownerbuf));
    if ((options & DNS_ZONEOPT_CHECKMX) != 0 && looks_like_address(tmp)) {
      // CHECKMXFAIL turns the same finding from a warning into a refusal.
      if ((options & DNS_ZONEOPT_CHECKMXFAIL) != 0) {
        update_log(client, zone, KEL_LOG_ERROR, "%s/MX: '%s': %s", ownerbuf, tmp,
                   kel_result_totext(DNS_R_MXISADDRESS));
        ok = false;
      } else {
        update_log(client, zone, KEL_LOG_WARNING, "%s/MX: warning: '%s': %s", ownerbuf, tmp,
                   kel_result_totext(DNS_R_MXISADDRESS));
      }
    }
    if ((options & DNS_ZONEOPT_CHECKINTEGRITY) == 0) continue;
    // A target outside the zone (a mail host elsewhere, the root of a
    // null MX) has no records here to check, as at load.
    if (!dns_name_issubdomain(&target, dns_db_origin(db))) continue;
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    kel_result_t result =
        dns_db_find(db, &target, ver, dns_rdatatype_a, 0, 0, nullptr, found, nullptr, nullptr);
    if (result == KEL_R_SUCCESS) continue;
    // The name exists without an A record, so AAAA gets its chance. For NXDOMAIN a second lookup
    // could find nothing.
    if (result == DNS_R_NXRRSET) {
      result = dns_db_find(db, &target, ver, dns_rdatatype_aaaa, 0, 0, nullptr, found, nullptr,
                           nullptr);
      if (result == KEL_R_SUCCESS) continue;
    }
    // Results not named in this chain, such as a delegation, leave ok alone and let the record
    // pass.
    if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN) {
      update_log(client, zone, KEL_LOG_ERROR, "%s/MX '%s' has no address records (A or AAAA)",
                 ownerbuf, tmp);
      ok = false;
    } else if (result == DNS_R_CNAME) {
      update_log(client, zone, KEL_LOG_ERROR, "%s/MX '%s' is a CNAME (illegal)", ownerbuf, tmp);
      ok = false;
    } else if (result == DNS_R_DNAME) {
      char foundbuf[1024];
      dns_name_format(found, foundbuf, sizeof(foundbuf));
      update_log(client, zone, KEL_LOG_ERROR, "%s/MX '%s' is below a DNAME '%s' (illegal)",
                 ownerbuf, tmp, foundbuf);
      ok = false;
    }
  }
  if (ok) return KEL_R_SUCCESS;
  return DNS_R_REFUSED;
}

// Looks only at names where the diff deletes an NS or adds a DS, and removes the DS set there if
// the name is the zone's origin or has no NS in the new version. Deleting one of two NS records
// therefore leaves the DS alone.
kel_result_t update_remove_orphaned_ds(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
  dns_diff_t temp;
  dns_diff_init(diff->mctx, &temp);
  const dns_name_t *origin = dns_db_origin(db);
  kel_result_t result = KEL_R_SUCCESS;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr && result == KEL_R_SUCCESS;
       t = t->link.next) {
    bool ns_gone = t->op == DNS_DIFFOP_DEL && t->rdata.type == dns_rdatatype_ns;
    bool ds_added = t->op == DNS_DIFFOP_ADD && t->rdata.type == dns_rdatatype_ds;
    if (!ns_gone && !ds_added) continue;
    if (dns_name_equal(&t->name, origin) ||
        !update_rrset_exists(db, ver, &t->name, dns_rdatatype_ns, 0))
      result = update_delete_if(update_true_p, db, ver, &t->name, dns_rdatatype_ds, 0, nullptr,
                                &temp);
  }
  // The deletions were collected in temp so that the loop above did not walk a list it was
  // extending. They are merged even after an error, since those changes are already in the
  // version.
  while (dns_difftuple_t *t = temp.tuples.head) {
    dns_diff_unlink(&temp, t);
    dns_diff_appendminimal(diff, &t);
  }
  return result;
}

// Takes back an update's changes to private-type records at the zone's origin, in the database and
// the diff alike.
kel_result_t update_rollback_private(dns_db_t *db, dns_rdatatype_t privatetype,
                                     dns_dbversion_t *ver, dns_diff_t *diff) {
  if (privatetype == 0) return KEL_R_SUCCESS;
  const dns_name_t *origin = dns_db_origin(db);
  std::vector<dns_difftuple_t *> undo;
  for (dns_difftuple_t *t = diff->tuples.head, *next; t != nullptr; t = next) {
    next = t->link.next;
    if (t->rdata.type != privatetype || !dns_name_equal(&t->name, origin)) continue;
    // A completed signing request may be cleared away.
    if (t->op == DNS_DIFFOP_DEL && t->rdata.length == 5 && t->rdata.data[0] != 0 &&
        t->rdata.data[4] != 0)
      continue;
    dns_diff_unlink(diff, t);
    // Newest first: after "add A, delete B" the list holds B, A, so B is put back before A is
    // removed.
    undo.insert(undo.begin(), t);
  }
  dns_diff_t temp;
  dns_diff_init(diff->mctx, &temp);
  for (dns_difftuple_t *t : undo) dns_diff_append(&temp, &t);
  kel_result_t result = KEL_R_SUCCESS;
  // update_one_rr applies the opposite change and records it in temp, where it cancels the head
  // tuple; that is how the list shrinks. After a failure the rest is unlinked and freed without
  // being applied.
  while (dns_difftuple_t *t = temp.tuples.head) {
    if (result == KEL_R_SUCCESS) {
      dns_diffop_t op = t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
      // The pair cancels inside temp.
      result = update_one_rr(db, ver, &temp, op, &t->name, t->ttl, &t->rdata);
      if (result == KEL_R_SUCCESS) continue;
    }
    dns_diff_unlink(&temp, t);
    dns_difftuple_free(&t);
  }
  return result;
}
