// The transaction of one dynamic update, on the zone's task: the
// prerequisites, the requestor's permission, the form of every update
// record, the records applied one by one in a new version, the journal
// written and synced, and only then the commit.  Any failure discards
// the new version whole, so readers never see half an update.
#include <cstdarg>
#include <cstdio>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/update.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/zonestats.h>

#include "update_dnssec.h"
#include "update_p.h"
#include "update_records.h"

namespace {

// One record of the prerequisite or update section.
struct update_rr {
  // Points into the request message; nothing here owns or frees it.
  dns_name_t *name = nullptr;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdatatype_t covers = 0;
  dns_ttl_t ttl = 0;
  // Class as sent: the zone's class adds, or asks for exact values; ANY and NONE ask about or
  // delete records. rdata.rdclass no longer tells these apart.
  dns_rdataclass_t update_class = 0;
};

// The parser gives every record of these sections its own name entry and
// one-record rdataset; anything else is a malformed request, never an
// assertion.
kel_result_t get_current_rr(dns_message_t *msg, dns_section_t section,
                            dns_rdataclass_t zoneclass, update_rr *rr) {
  // Precondition: the section's cursor stands on a name, as it does after dns_message_firstname()
  // or dns_message_nextname() has succeeded.
  dns_message_currentname(msg, section, &rr->name);
  dns_rdataset_t *rds = rr->name->list.head;
  // Exactly one rdataset with exactly one record may hang off the name. The null test comes first
  // because the other two read through rds.
  if (rds == nullptr || rds->link.next != nullptr || dns_rdataset_count(rds) != 1)
    return DNS_R_FORMERR;
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  dns_rdata_init(&rr->rdata);
  dns_rdataset_current(rds, &rr->rdata);
  rr->covers = rds->covers;
  rr->ttl = rds->ttl;
  rr->update_class = rds->rdclass;
  // A record sent with class NONE or ANY gets the zone's class here, so that its rdata can be
  // handled as zone data by the deletion and prerequisite calls. The class that was sent survives
  // in update_class.
  rr->rdata.rdclass = zoneclass;
  return KEL_R_SUCCESS;
}

// The failure of one protocol check of the transaction, logged in the
// update's forms.
struct failure_log {
  ns_client_t *client;
  dns_zone_t *zone;

  // Four results mean that a prerequisite did not hold, a normal outcome of a well-formed request,
  // and are worded "unsuccessful". Whatever else comes in, such as FORMERR or REFUSED, is
  // "failed".
  static const char *verb(kel_result_t result) {
    switch (result) {
      case DNS_R_NXDOMAIN:
      case DNS_R_YXDOMAIN:
      case DNS_R_YXRRSET:
      case DNS_R_NXRRSET:
        return "unsuccessful";
      default:
        return "failed";
    }
  }
  // Hands its result back, so that a check can log and leave in one statement: return
  // log_(DNS_R_FORMERR, "..."). The overloads add the name, or the name and type, to the line.
  kel_result_t operator()(kel_result_t result, const char *msg) const {
    update_log(client, zone, KEL_LOG_INFO, "update %s: %s (%s)", verb(result), msg,
               kel_result_totext(result));
    return result;
  }
  kel_result_t operator()(kel_result_t result, const dns_name_t *name, const char *msg) const {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    update_log(client, zone, KEL_LOG_INFO, "update %s: %s: %s (%s)", verb(result), namebuf, msg,
               kel_result_totext(result));
    return result;
  }
  kel_result_t operator()(kel_result_t result, const dns_name_t *name, dns_rdatatype_t type,
                          const char *msg) const {
    char namebuf[DNS_NAME_FORMATSIZE];
    char typebuf[64];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    update_log(client, zone, KEL_LOG_INFO, "update %s: %s/%s: %s (%s)", verb(result), namebuf,
               typebuf, msg, kel_result_totext(result));
    return result;
  }
};

// Passing needs two things: the query ACL lets the client in, and the zone has an update ACL or a
// policy table at all. Whether that ACL or table grants this update is decided later, in
// check_permission() and prescan().
kel_result_t checkqueryacl(ns_client_t *client, dns_acl_t *queryacl, const dns_name_t *zonename,
                           dns_acl_t *updateacl, dns_ssutable_t *ssutable) {
  char namebuf[DNS_NAME_FORMATSIZE];
  char classbuf[64];
  kel_result_t result = ns_client_checkaclsilent(client, nullptr, queryacl, true);
  // With neither an update ACL nor a policy table the zone takes no updates from anybody, so a
  // denial is logged at INFO; a query-ACL denial on a zone that does take updates is logged at
  // ERROR.
  bool nothing_allows = updateacl == nullptr && ssutable == nullptr;
  if (result != KEL_R_SUCCESS) {
    dns_name_format(zonename, namebuf, sizeof(namebuf));
    dns_rdataclass_format(client->view->rdclass, classbuf, sizeof(classbuf));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE,
                  nothing_allows ? KEL_LOG_INFO : KEL_LOG_ERROR,
                  "update '%s/%s' denied due to allow-query", namebuf, classbuf);
    return DNS_R_REFUSED;
  }
  if (nothing_allows) {
    dns_name_format(zonename, namebuf, sizeof(namebuf));
    dns_rdataclass_format(client->view->rdclass, classbuf, sizeof(classbuf));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, KEL_LOG_INFO,
                  "update '%s/%s' denied", namebuf, classbuf);
    return DNS_R_REFUSED;
  }
  return KEL_R_SUCCESS;
}

// Every rrset a type-ANY deletion would touch must be allowed.
bool ssu_checkall(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                  dns_ssutable_t *ssutable, const dns_name_t *signer,
                  const kel_netaddr_t *addr, const dns_tsigkey_t *key) {
  kel_result_t result = update_foreach_rrset(db, ver, name, [&](dns_rdataset_t *rds) -> kel_result_t {
    // Signatures and NSEC records are not put to the rules. A policy that grants just A and TXT
    // therefore still allows a type-ANY deletion at a signed name holding A, TXT, RRSIG and NSEC.
    if (rds->type == dns_rdatatype_rrsig || rds->type == dns_rdatatype_nsec)
      return KEL_R_SUCCESS;
    if (dns_ssutable_checkrules(ssutable, signer, name, addr, rds->type, key))
      return KEL_R_SUCCESS;
    return DNS_R_REFUSED;
  });
  // A walk that fails for some other reason counts as a denial too.
  return result == KEL_R_SUCCESS;
}

// The secondaries learn of the new serial by NOTIFY (paced by the zone).
void notify_secondaries(dns_zone_t *zone) { dns_zone_notify(zone); }

// The whole transaction; the result is what the client is answered.
class transaction {
 public:
  transaction(ns_client_t *client, dns_zone_t *zone)
      : client_(client), zone_(zone), request_(client->message), log_{client, zone} {
    dns_diff_init(client->mctx, &diff_);
    dns_diff_init(client->mctx, &prereqs_);
  }
  // Versions are closed before the database they belong to is detached.
  ~transaction() {
    dns_diff_clear(&prereqs_);
    dns_diff_clear(&diff_);
    // A version still open here was not committed, so it is closed with false and its changes are
    // dropped. The commit and the empty-diff path of finish() take newver_ by address and are
    // expected to leave it null.
    if (newver_ != nullptr) {
      update_log(client_, zone_, KEL_LOG_DEBUG(8), "rolling back");
      dns_db_closeversion(db_, &newver_, false);
    }
    if (oldver_ != nullptr) dns_db_closeversion(db_, &oldver_, false);
    if (db_ != nullptr) dns_db_detach(&db_);
    if (ssutable_ != nullptr) dns_ssutable_detach(&ssutable_);
  }

  kel_result_t run() {
    kel_result_t result = dns_zone_getdb(zone_, &db_);
    if (result != KEL_R_SUCCESS) return result;
    // Borrowed from the database and not copied, so it may be used for as long as db_ stays
    // attached.
    zonename_ = dns_db_origin(db_);
    zoneclass_ = dns_db_class(db_);
    dns_ssutable_t *table = dns_zone_getssutable(zone_);
    if (table != nullptr) dns_ssutable_attach(table, &ssutable_);

    result = checkqueryacl(client_, dns_zone_getqueryacl(zone_), zonename_,
                           dns_zone_getupdateacl(zone_), ssutable_);
    if (result != KEL_R_SUCCESS) return result;

    // The old version is held open to the end because finish() compares against it: whether the
    // zone had a DNSKEY before, and what has to be signed again.
    dns_db_currentversion(db_, &oldver_);
    result = dns_db_newversion(db_, &newver_);
    if (result != KEL_R_SUCCESS) return result;

    // The new version has no changes yet, so the prerequisites are judged against the zone as it
    // stood before this update.
    if ((result = check_prerequisites()) != KEL_R_SUCCESS) return result;
    update_log(client_, zone_, KEL_LOG_DEBUG(8), "prerequisites are OK");
    if ((result = check_permission()) != KEL_R_SUCCESS) return result;
    // Comes after the permission check, so a requestor turned away there gets that refusal and not
    // the notice that the zone is frozen.
    if (dns_zone_getupdatedisabled(zone_))
      return log_(DNS_R_REFUSED,
                  "dynamic update temporarily disabled because the zone is frozen.  "
                  "Use 'kctl thaw' to re-enable updates.");
    // The whole update section is checked before its first record is applied. A bad third record
    // is thus refused without the first two having been worked through.
    if ((result = prescan()) != KEL_R_SUCCESS) return result;
    update_log(client_, zone_, KEL_LOG_DEBUG(8), "update section prescan OK");
    if ((result = apply()) != KEL_R_SUCCESS) return result;
    return finish();
  }

 private:
  // Counts the failure and passes the result through, so it can wrap log_() in a return statement.
  // Failures of update_temp_check() below do not go through it and are not counted here.
  kel_result_t bad_prereq(kel_result_t result) {
    ns_zonestats_increment(zone_, dns_nsstatscounter_updatebadprereq);
    return result;
  }

  kel_result_t check_prerequisites() {
    kel_result_t result;
    for (result = dns_message_firstname(request_, DNS_SECTION_PREREQUISITE);
         result == KEL_R_SUCCESS; result = dns_message_nextname(request_, DNS_SECTION_PREREQUISITE)) {
      update_rr rr;
      if (get_current_rr(request_, DNS_SECTION_PREREQUISITE, zoneclass_, &rr) != KEL_R_SUCCESS)
        return bad_prereq(log_(DNS_R_FORMERR, "malformed prerequisite"));
      if (rr.ttl != 0) return bad_prereq(log_(DNS_R_FORMERR, "prerequisite TTL is not zero"));
      if (!dns_name_issubdomain(rr.name, zonename_))
        return bad_prereq(log_(DNS_R_NOTZONE, rr.name, "prerequisite name is out of zone"));
      dns_rdatatype_t type = rr.rdata.type;
      // Class ANY asks that something exists: type ANY means the name has some record, another
      // type means that rrset is there, whatever its values. Rdata would have no meaning in such a
      // question and is a format error.
      if (rr.update_class == dns_rdataclass_any) {
        if (rr.rdata.length != 0)
          return bad_prereq(log_(DNS_R_FORMERR, "class ANY prerequisite RDATA is not empty"));
        if (type == dns_rdatatype_any) {
          if (!update_name_exists(db_, newver_, rr.name))
            return bad_prereq(log_(DNS_R_NXDOMAIN, rr.name,
                                   "'name in use' prerequisite not satisfied"));
        } else if (!update_rrset_exists(db_, newver_, rr.name, type, rr.covers)) {
          return bad_prereq(log_(DNS_R_NXRRSET, rr.name, type,
                                 "'rrset exists (value independent)' prerequisite not satisfied"));
        }
      } else if (rr.update_class == dns_rdataclass_none) {
        if (rr.rdata.length != 0)
          return bad_prereq(log_(DNS_R_FORMERR, "class NONE prerequisite RDATA is not empty"));
        if (type == dns_rdatatype_any) {
          if (update_name_exists(db_, newver_, rr.name))
            return bad_prereq(log_(DNS_R_YXDOMAIN, rr.name,
                                   "'name not in use' prerequisite not satisfied"));
        } else if (update_rrset_exists(db_, newver_, rr.name, type, rr.covers)) {
          return bad_prereq(log_(DNS_R_YXRRSET, rr.name, type,
                                 "'rrset does not exist' prerequisite not satisfied"));
        }
      } else if (rr.update_class == zoneclass_) {
        // The zone's class asks for exact values, which cannot be judged one record at a time. If
        // the zone holds two MX records at a name and the client lists both, each arrives as a
        // separate prerequisite, and only the full set matches. They are collected here and
        // compared after the loop.
        dns_difftuple_t *t = nullptr;
        result = dns_difftuple_create(client_->mctx, DNS_DIFFOP_EXISTS, rr.name, 0, &rr.rdata, &t);
        if (result != KEL_R_SUCCESS) {
          UNEXPECTED_ERROR("temp entry creation failed: %s",
                           kel_result_totext(result));
          return KEL_R_UNEXPECTED;
        }
        dns_diff_append(&prereqs_, &t);
      } else {
        return bad_prereq(log_(DNS_R_FORMERR, "malformed prerequisite"));
      }
    }
    // NOMORE is the normal end of the section, also for an empty one; another result is a real
    // failure of the walk.
    if (result != KEL_R_NOMORE) return result;
    if (!dns_diff_isempty(&prereqs_)) {
      dns_fixedname_t fname;
      dns_name_t *failed = dns_fixedname_initname(&fname);
      dns_rdatatype_t failed_type = 0;
      // On a mismatch the call fills in failed and failed_type, which the log line then names.
      result = update_temp_check(&prereqs_, db_, newver_, failed, &failed_type);
      if (result != KEL_R_SUCCESS)
        return log_(result, failed, failed_type,
                    "'RRset exists (value dependent)' prerequisite not satisfied");
    }
    return KEL_R_SUCCESS;
  }

  // Permission comes after the prerequisites, so a requestor learns
  // their answers whatever it may change (as the protocol has it).
  kel_result_t check_permission() {
    // Without a policy table the update ACL decides for the request as a whole, and the policy
    // test in prescan() is skipped.
    if (ssutable_ == nullptr)
      return update_checkacl(client_, dns_zone_getupdateacl(zone_), "update", zonename_, false,
                             false);
    // With a policy table, an unsigned request over UDP offers neither a signer nor a usable
    // address for a rule to match, so it is settled here with no ACL to grant it.
    if (client_->signer == nullptr && (client_->attributes & NS_CLIENTATTR_TCP) == 0)
      return update_checkacl(client_, nullptr, "update", zonename_, false, true);
    // Success here is not yet a grant: with a policy table, prescan() still puts every record's
    // name and type to the rules.
    return KEL_R_SUCCESS;
  }

  // Checks form, zone membership and policy without changing the new version. apply() relies on
  // it: by then a record's class is known to be one of three, and its type has been found fit for
  // that class.
  kel_result_t prescan() {
    kel_result_t result;
    for (result = dns_message_firstname(request_, DNS_SECTION_UPDATE); result == KEL_R_SUCCESS;
         result = dns_message_nextname(request_, DNS_SECTION_UPDATE)) {
      update_rr rr;
      if (get_current_rr(request_, DNS_SECTION_UPDATE, zoneclass_, &rr) != KEL_R_SUCCESS)
        return log_(DNS_R_FORMERR, "malformed update RR");
      dns_rdatatype_t type = rr.rdata.type;
      if (!dns_name_issubdomain(rr.name, zonename_))
        return log_(DNS_R_NOTZONE, "update RR is outside zone");
      // An addition. It must carry a real type, and its names must pass the zone's name check,
      // whose own result is replaced by REFUSED for the client.
      if (rr.update_class == zoneclass_) {
        if (dns_rdatatype_ismeta(type)) return log_(DNS_R_FORMERR, "meta-RR in update");
        result = dns_zone_checknames(zone_, rr.name, &rr.rdata);
        if (result != KEL_R_SUCCESS) return DNS_R_REFUSED;
      } else if (rr.update_class == dns_rdataclass_any) {
        if (rr.ttl != 0 || rr.rdata.length != 0 ||
            (dns_rdatatype_ismeta(type) && type != dns_rdatatype_any))
          return log_(DNS_R_FORMERR, "meta-RR in update");
      } else if (rr.update_class == dns_rdataclass_none) {
        if (rr.ttl != 0 || dns_rdatatype_ismeta(type))
          return log_(DNS_R_FORMERR, "meta-RR in update");
      } else {
        update_log(client_, zone_, KEL_LOG_WARNING, "update RR has incorrect class %d",
                   rr.update_class);
        return DNS_R_FORMERR;
      }
      // These tests stand outside the class branches, so they refuse deletions as well as
      // additions of NSEC and NSEC3, and of RRSIG away from the zone's apex.
      if (type == dns_rdatatype_nsec3)
        return log_(DNS_R_REFUSED, "explicit NSEC3 updates are not allowed in secure zones");
      if (type == dns_rdatatype_nsec)
        return log_(DNS_R_REFUSED, "explicit NSEC updates are not allowed in secure zones");
      if (type == dns_rdatatype_rrsig && !dns_name_equal(rr.name, zonename_))
        return log_(DNS_R_REFUSED,
                    "explicit RRSIG updates are currently not supported in secure zones "
                    "except at the apex");
      if (ssutable_ != nullptr && !policy_allows(rr.name, type))
        return log_(DNS_R_REFUSED, "rejected by secure update");
    }
    return result == KEL_R_NOMORE ? KEL_R_SUCCESS : result;
  }

  bool policy_allows(const dns_name_t *name, dns_rdatatype_t type) {
    // Over UDP the source address can be forged, so address rules get
    // none to match.
    kel_netaddr_t tcpaddr;
    const kel_netaddr_t *addr = nullptr;
    if ((client_->attributes & NS_CLIENTATTR_TCP) != 0) {
      kel_netaddr_fromsockaddr(&tcpaddr, &client_->peeraddr);
      addr = &tcpaddr;
    }
    const dns_tsigkey_t *key = request_->tsigkey;
    // Type ANY is not a type that a rule can be checked against, so the rrsets actually present at
    // the name are checked instead.
    if (type == dns_rdatatype_any)
      return ssu_checkall(db_, newver_, name, ssutable_, client_->signer, addr, key);
    return dns_ssutable_checkrules(ssutable_, client_->signer, name, addr, type, key);
  }

  // For records that are skipped without failing the update: the caller logs through this, returns
  // success, and apply() goes on with the next one. The format attribute counts the implicit this
  // as argument 1, hence 2 and 3.
  void ignored(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument and not as the format, so a percent sign in it is
    // not interpreted.
    update_log(client_, zone_, KEL_LOG_INFO, "%s", msg);
  }

  // Applies the records in message order, each one seeing the effect of those before it. The order
  // matters: deleting the A rrset and then adding a CNAME at that name works, but with the CNAME
  // first it is ignored because the A is still there, and the deletion then leaves the name
  // without either.
  kel_result_t apply() {
    unsigned int options = dns_zone_getoptions(zone_);
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone_);
    kel_result_t result;
    for (result = dns_message_firstname(request_, DNS_SECTION_UPDATE); result == KEL_R_SUCCESS;
         result = dns_message_nextname(request_, DNS_SECTION_UPDATE)) {
      update_rr rr;
      if (get_current_rr(request_, DNS_SECTION_UPDATE, zoneclass_, &rr) != KEL_R_SUCCESS)
        return DNS_R_FORMERR;
      kel_result_t r;
      // prescan() has let through three classes, so the last branch can only be NONE.
      if (rr.update_class == zoneclass_)
        r = apply_addition(rr, options, privatetype);
      else if (rr.update_class == dns_rdataclass_any)
        r = apply_rrset_deletion(rr);
      else
        r = apply_rr_deletion(rr);
      if (r != KEL_R_SUCCESS) return r;
    }
    return result == KEL_R_NOMORE ? KEL_R_SUCCESS : result;
  }

  // Additions that the zone cannot take are logged and skipped, not refused, so the rest of the
  // update still counts. Every test looks at the new version, including what earlier records of
  // this update did to it.
  kel_result_t apply_addition(const update_rr &rr, unsigned int options,
                              dns_rdatatype_t privatetype) {
    dns_rdatatype_t type = rr.rdata.type;
    char typebuf[64];
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    dns_name_format(rr.name, namebuf, sizeof(namebuf));
    if (type == dns_rdatatype_md || type == dns_rdatatype_mf) {
      ignored("attempt to add %s ignored", typebuf);
      return KEL_R_SUCCESS;
    }
    if ((type == dns_rdatatype_ns || type == dns_rdatatype_dname) &&
        dns_name_iswildcard(rr.name)) {
      ignored("attempt to add wildcard %s record ignored", typebuf);
      return KEL_R_SUCCESS;
    }
    // A CNAME may not share a name with other data. The test runs both ways, and DNSSEC types are
    // exempt because they may stand beside a CNAME.
    if (type == dns_rdatatype_cname) {
      if (update_cname_incompatible_exists(db_, newver_, rr.name)) {
        ignored("attempt to add CNAME alongside non-CNAME ignored");
        return KEL_R_SUCCESS;
      }
    } else if (!dns_rdatatype_isdnssec(type) &&
               update_rrset_exists(db_, newver_, rr.name, dns_rdatatype_cname, 0)) {
      ignored("attempt to add non-CNAME alongside CNAME ignored");
      return KEL_R_SUCCESS;
    }
    if (type == dns_rdatatype_soa) {
      // An SOA can only replace one already at that name, so an SOA for any name without one is
      // dropped here.
      if (!update_rrset_exists(db_, newver_, rr.name, dns_rdatatype_soa, 0)) {
        ignored("attempt to create 2nd SOA ignored");
        return KEL_R_SUCCESS;
      }
      bool ok = false;
      // The comparison is with the serial in the new version. From serial 10, an update with SOA
      // 12 and then SOA 11 applies the first and ignores the second, since 11 is not ahead of 12.
      kel_result_t result = update_check_soa_increment(db_, newver_, &rr.rdata, &ok);
      if (result != KEL_R_SUCCESS) return result;
      if (!ok) {
        ignored("SOA update failed to increment serial, ignoring it");
        return KEL_R_SUCCESS;
      }
      // The client has set the serial itself, so finish() must not raise it again.
      soa_serial_changed_ = true;
    }
    if (privatetype != 0 && type == privatetype) {
      ignored("attempt to add a private type (%u) record rejected internal use only",
              privatetype);
      return KEL_R_SUCCESS;
    }
    // The second byte of NSEC3PARAM rdata holds the flags, and the length is tested before it is
    // read. Flags 0x00 and 0x01 pass; 0x80 leaves a bit outside the mask and the record is
    // ignored.
    if (type == dns_rdatatype_nsec3param &&
        (rr.rdata.length < 2 || (rr.rdata.data[1] & ~0x01U) != 0)) {
      ignored("attempt to add NSEC3PARAM record with non OPTOUT flag");
      return KEL_R_SUCCESS;
    }
    if ((options & DNS_ZONEOPT_CHECKWILDCARD) != 0 && dns_name_internalwildcard(rr.name))
      update_log(client_, zone_, KEL_LOG_INFO,
                 "warning: ownername '%s' contains a non-terminal wildcard", namebuf);
    update_log(client_, zone_, KEL_LOG_INFO, "adding an RR at '%s' %s", namebuf, typebuf);
    return update_add_rr(db_, newver_, &diff_, rr.name, rr.ttl, &rr.rdata, rr.covers);
  }

  kel_result_t apply_rrset_deletion(const update_rr &rr) {
    dns_rdatatype_t type = rr.rdata.type;
    char typebuf[64];
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    dns_name_format(rr.name, namebuf, sizeof(namebuf));
    // The apex needs its own treatment because a zone cannot do without its SOA and NS records.
    bool apex = dns_name_equal(rr.name, zonename_);
    if (type == dns_rdatatype_any) {
      update_log(client_, zone_, KEL_LOG_INFO, "delete all rrsets from name '%s'", namebuf);
      // The type-ANY deletion picks its predicate by place, so the guard for typed SOA and NS
      // deletions below is not what protects the apex in this case.
      return update_delete_if(apex ? update_type_not_soa_nor_ns_p : update_type_not_dnssec_p,
                              db_, newver_, rr.name, dns_rdatatype_any, 0, nullptr, &diff_);
    }
    if (apex && (type == dns_rdatatype_soa || type == dns_rdatatype_ns)) {
      ignored("attempt to delete all SOA or NS records ignored");
      return KEL_R_SUCCESS;
    }
    update_log(client_, zone_, KEL_LOG_INFO, "deleting rrset at '%s' %s", namebuf, typebuf);
    return update_delete_if(update_true_p, db_, newver_, rr.name, type, rr.covers, nullptr,
                            &diff_);
  }

  kel_result_t apply_rr_deletion(const update_rr &rr) {
    dns_rdatatype_t type = rr.rdata.type;
    if (dns_name_equal(rr.name, zonename_)) {
      if (type == dns_rdatatype_soa) {
        ignored("attempt to delete SOA ignored");
        return KEL_R_SUCCESS;
      }
      // Counted afresh for each record. With NS a and b in the zone, an update that deletes a,
      // deletes b and adds c removes a (count 2), keeps b (count 1) and adds c, leaving b and c.
      // Adding c first would let both go.
      if (type == dns_rdatatype_ns &&
          update_rr_count(db_, newver_, rr.name, dns_rdatatype_ns, 0) == 1) {
        ignored("attempt to delete last NS ignored");
        return KEL_R_SUCCESS;
      }
    }
    char typebuf[64];
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    dns_name_format(rr.name, namebuf, sizeof(namebuf));
    update_log(client_, zone_, KEL_LOG_INFO, "deleting an RR at %s %s", namebuf, typebuf);
    return update_delete_if(update_rr_equal_p, db_, newver_, rr.name, type, rr.covers,
                            &rr.rdata, &diff_);
  }

  // Everything after the last record: checks on the resulting zone, then serial, signing data and
  // signatures, then journal and commit. The order is needed because the later steps add their own
  // changes to diff_, and the journal must hold all of them.
  kel_result_t finish() {
    kel_result_t result;
    if (!dns_diff_isempty(&diff_) &&
        (result = update_check_dnssec(client_, zone_, db_, newver_, &diff_)) != KEL_R_SUCCESS)
      return result;
    // No update may leave what the zone's next load refuses.
    if (!dns_diff_isempty(&diff_) && (dns_zone_nscheck(zone_, db_, newver_) != 0 ||
                                      dns_zone_delegationcheck(zone_, db_, newver_, &diff_) != 0))
      return log_(DNS_R_REFUSED, "update rejected: post update name server sanity check failed");
    // Nothing changed in the end, for example when the one record added was already there with the
    // same TTL. The client gets success, but the serial stays, no journal entry is written and no
    // NOTIFY goes out.
    if (dns_diff_isempty(&diff_)) {
      update_log(client_, zone_, KEL_LOG_DEBUG(8), "redundant request");
      dns_db_closeversion(db_, &newver_, true);
      return KEL_R_SUCCESS;
    }
    // Done before the signing below, so that the new SOA is part of the diff when signatures are
    // made.
    if (!soa_serial_changed_) {
      result = update_soa_serial(db_, newver_, &diff_, client_->mctx,
                                 dns_zone_getserialupdatemethod(zone_));
      if (result != KEL_R_SUCCESS) return result;
    }
    if ((result = update_check_mx(client_, zone_, db_, newver_, &diff_)) != KEL_R_SUCCESS)
      return result;
    if ((result = update_remove_orphaned_ds(db_, newver_, &diff_)) != KEL_R_SUCCESS)
      return result;
    // Old and new version together tell the DNSSEC transition: a DNSKEY before and none now means
    // the zone turns insecure, which needs the zone option; one present now means it is, or may
    // become, signed.
    bool had_dnskey = update_rrset_exists(db_, oldver_, zonename_, dns_rdatatype_dnskey, 0);
    bool has_dnskey = update_rrset_exists(db_, newver_, zonename_, dns_rdatatype_dnskey, 0);
    if ((dns_zone_getoptions(zone_) & DNS_ZONEOPT_SECURETOINSECURE) == 0 && had_dnskey &&
        !has_dnskey)
      return log_(DNS_R_REFUSED,
                  "update rejected: all DNSKEY records removed and "
                  "'dnssec-secure-to-insecure' not set");
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone_);
    result = update_rollback_private(db_, privatetype, newver_, &diff_);
    if (result != KEL_R_SUCCESS) return result;
    if ((result = update_add_signing_records(db_, privatetype, newver_, &diff_)) != KEL_R_SUCCESS)
      return result;
    // A raw zone's NSEC3PARAM records are data: its signed twin turns
    // their changes into chain work of its own.
    if (!dns_zone_israw(zone_)) {
      result = update_add_nsec3param_records(client_, zone_, db_, newver_, &diff_);
      if (result != KEL_R_SUCCESS) return result;
    }
    // Once the last key has gone there is nothing to sign with, so the NSEC3 chains are taken
    // down. With keys present, the changed data is signed again. A zone that had no key and has
    // none now needs neither.
    if (had_dnskey && !has_dnskey) {
      result = dns_nsec3param_deletechains(db_, newver_, zone_, true, &diff_);
      if (result != KEL_R_SUCCESS) return result;
    } else if (has_dnskey && update_isdnssec(db_, newver_, privatetype)) {
      result = dns_update_signatures(update_log_cb, client_, db_, zone_, oldver_, newver_,
                                     &diff_, dns_zone_getsigvalidityinterval(zone_));
      if (result != KEL_R_SUCCESS) {
        update_log(client_, zone_, KEL_LOG_ERROR, "RRSIG/NSEC/NSEC3 update failed: %s",
                   kel_result_totext(result));
        return result;
      }
    }

    {
      // The journal may not be removed between the write and the commit:
      // a sync -clean's flush then writes the committed change to the file.
      dns_zone_lockjournal(zone_);
      // There is no return between lock and unlock: the result is carried past the unlock and
      // tested after it, so a failed write or commit does not leave the journal locked.
      result = write_journal();
      if (result == KEL_R_SUCCESS) {
        update_log(client_, zone_, KEL_LOG_DEBUG(8), "committing update transaction");
        result = dns_dlz_commit(db_, &newver_);
      }
      dns_zone_unlockjournal(zone_);
      if (result != KEL_R_SUCCESS) return result;
    }
    // From here the change is committed, and the steps below return nothing that could fail the
    // update. They still read diff_, which lives until the destructor.
    dns_zone_markdirty(zone_);
    notify_secondaries(zone_);
    dns_zone_rawchanged(zone_, &diff_);
    update_signing_requests(client_, zone_, &diff_);
    return KEL_R_SUCCESS;
  }

  // Written and synced before the commit: an update that is answered is
  // never lost, and one whose journal fails is not applied.
  kel_result_t write_journal() {
    const char *journalfile = dns_zone_getjournal(zone_);
    // A zone without a journal file commits without one; this is not an error.
    if (journalfile == nullptr) return KEL_R_SUCCESS;
    update_log(client_, zone_, KEL_LOG_DEBUG(8), "writing journal %s", journalfile);
    dns_journal_t *journal = nullptr;
    kel_result_t result = dns_journal_open(client_->mctx, journalfile, DNS_JOURNAL_CREATE, &journal);
    if (result != KEL_R_SUCCESS) {
      update_log(client_, zone_, KEL_LOG_INFO, "error: %s: %s", "journal open failed",
                 kel_result_totext(result));
      return result;
    }
    result = dns_journal_write_transaction(journal, &diff_);
    // The journal is closed whether or not the write worked, and the write's result is reported
    // afterwards.
    dns_journal_destroy(&journal);
    if (result != KEL_R_SUCCESS)
      update_log(client_, zone_, KEL_LOG_INFO, "error: %s: %s", "journal write failed",
                 kel_result_totext(result));
    return result;
  }

  ns_client_t *client_;
  dns_zone_t *zone_;
  dns_message_t *request_;
  // Called like a function at the points where a check fails.
  failure_log log_;
  dns_db_t *db_ = nullptr;
  const dns_name_t *zonename_ = nullptr;
  dns_rdataclass_t zoneclass_ = 0;
  dns_ssutable_t *ssutable_ = nullptr;
  dns_dbversion_t *oldver_ = nullptr;
  dns_dbversion_t *newver_ = nullptr;
  // Net change of this update, applied records and follow-up changes alike. An empty diff means
  // there is nothing to commit.
  dns_diff_t diff_;
  // Exact-value prerequisites, gathered for one comparison; never applied to the zone.
  dns_diff_t prereqs_;
  bool soa_serial_changed_ = false;
};

}  // namespace

// Runs on the zone's task and reuses the incoming event for the answer: it gets a new type, action
// and sender and goes to the client's task, where updatedone_action takes over.
void update_action(kel_task_t *task, kel_event_t *event) {
  auto *uev = reinterpret_cast<update_event_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  INSIST(event->ev_type == NS_EVENT_UPDATE);
  (void)task;
  {
    // The inner scope ends the transaction before the event is sent, so versions are closed and
    // references dropped by the time the client's task handles the result.
    transaction txn(client, uev->zone);
    uev->result = txn.run();
  }
  event->ev_type = NS_EVENT_UPDATEDONE;
  event->ev_action = updatedone_action;
  event->ev_sender = task;
  // The event is passed on with this call and must not be touched afterwards.
  kel_task_send(client->task, &event);
}
