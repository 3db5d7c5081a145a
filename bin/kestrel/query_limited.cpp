// A worker's last limited question, answered before the lookup.
//
// A flood repeats one question, and almost every answer to it is dropped
// or slipped.  A memo hit that the limiter held back keeps here (one per
// worker thread) what it was about: the request as the memo keys it, the
// zone, database and version that answered it, and what the limiter was
// asked.  When the next request is the same question of the same state
// (the zone table, no database replaced, the same version, the query ACLs
// passing now), the limiter is asked at once: a drop or a slip ends the
// request as the memo hit would have, with the same counters, without the
// zone lookup, the memo lookup and the reply set-up.  An answer that may
// go out takes the ordinary path, told that the limiter has spoken.
//
// Nothing here holds a reference.  The view is the request's (the client
// holds it) and the zone table's stamp names one table of one view: while
// it is unchanged the table still holds the zone, which is then used as a
// lookup uses the zone the table lends it.  The database is read only
// through a reference (the client's kept record of it, or the zone's).
#include <cstring>

#include <kel/log.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

#include <kestrel/answermemo.h>
#include <kestrel/globals.h>

#include "query_p.h"

namespace {

struct LimitedQuestion {
  bool kept = false;
  // The request, as the memo keys it.
  const void *view = nullptr;
  std::uint64_t bits = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::uint16_t udpsize = 0;
  std::uint16_t ednssize = 0;
  std::uint32_t ednsttl = 0;
  unsigned int namelen = 0;
  unsigned char name[DNS_NAME_MAXWIRE] = {};
  // What answered it.
  std::uint64_t ztstamp = 0;
  std::uint64_t epoch = 0;
  dns_zone_t *zone = nullptr;
  const void *db = nullptr;
  std::uint32_t serial = 0;
  // What the limiter is asked: the question's labels from rrlfirst on.
  std::uint8_t rrlfirst = 0;
  std::uint32_t rrlkind = 0;
  // The slip the memo kept, and its counters.
  std::int16_t slipauthcounter = 0;
  std::int16_t slipcounter = 0;
  unsigned int sliplength = 0;
  unsigned char slip[ns_memo::kMaxWire] = {};
};

constinit thread_local LimitedQuestion last;

bool same_request(const LimitedQuestion &l, const ns_memo::Key &k) {
  return l.view == k.view && l.bits == k.bits && l.qtype == k.qtype && l.qclass == k.qclass &&
         l.udpsize == k.udpsize && l.ednssize == k.ednssize && l.ednsttl == k.ednsttl &&
         l.namelen == k.namelen && std::memcmp(l.name, k.name, k.namelen) == 0;
}

// Whether the zone still serves the database and version kept.  No
// database was replaced since (read while a reference is held: a
// replacement counts before the zone lets go of its old database), so the
// address names the one kept.
bool same_data(const ns_client_t *client, const LimitedQuestion &l) {
  // The record this client keeps of the zone's database from its last
  // request there (see query_reset) holds a reference and its version.
  for (const ns_dbversion_t *dbv = client->query.freeversions.head; dbv != nullptr;
       dbv = dbv->link.next) {
    if (dbv->db != l.db || dbv->version == nullptr) continue;
    return dns_zone_dbswaps() == l.epoch && dns_db_iscurrentversion(dbv->db, dbv->version) &&
           dns_db_versionserial(dbv->db, dbv->version) == l.serial;
  }
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(l.zone, &db) != KEL_R_SUCCESS) return false;
  bool same = db == l.db && dns_zone_dbswaps() == l.epoch;
  if (same) {
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    same = dns_db_versionserial(db, version) == l.serial;
    dns_db_closeversion(db, &version, false);
  }
  dns_db_detach(&db);
  return same;
}

// The query ACLs the lookup asks for the zone, passed as it asks them; an
// approval that would be logged is left to it.
bool queries_allowed(ns_client_t *client, dns_zone_t *zone) {
  if (ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_DEBUG(3))) return false;
  dns_acl_t *acl = dns_zone_getqueryacl(zone);
  if (acl == nullptr) acl = client->view->queryacl;
  if (ns_client_checkaclsilent(client, nullptr, acl, true) != KEL_R_SUCCESS) return false;
  acl = dns_zone_getqueryonacl(zone);
  if (acl == nullptr) acl = client->view->queryonacl;
  return ns_client_checkaclsilent(client, &client->destaddr, acl, true) == KEL_R_SUCCESS;
}

}  // namespace

void query_limited_keep(ns_client_t *client, const ns_memo::Answer &answer) {
  const ns_query_t *q = &client->query;
  const ns_memo::Key &k = q->memo.key;
  // A parent-side type may be answered by either of two zones.
  if (q->authzone == nullptr || dns_rdatatype_atparent(k.qtype)) return;
  LimitedQuestion &l = last;
  if (l.kept && same_request(l, k) && l.zone == q->authzone && l.db == k.db &&
      l.serial == k.serial && l.epoch == k.epoch && l.ztstamp == k.ztstamp)
    return;
  l.kept = false;
  // Without a slip kept, the next slip is built by a lookup.
  l.sliplength = ns_memo::slipwire(answer, k.namelen, l.slip);
  if (l.sliplength == 0) return;
  l.view = k.view;
  l.bits = k.bits;
  l.qtype = k.qtype;
  l.qclass = k.qclass;
  l.udpsize = k.udpsize;
  l.ednssize = k.ednssize;
  l.ednsttl = k.ednsttl;
  l.namelen = k.namelen;
  std::memcpy(l.name, k.name, k.namelen);
  l.ztstamp = k.ztstamp;
  l.epoch = k.epoch;
  l.zone = q->authzone;
  l.db = k.db;
  l.serial = k.serial;
  l.rrlfirst = answer.rrlfirst;
  l.rrlkind = answer.rrlkind;
  l.slipauthcounter = answer.slipauthcounter;
  l.slipcounter = answer.slipcounter;
  l.kept = true;
}

bool query_limited_repeat(ns_client_t *client) {
  const LimitedQuestion &l = last;
  ns_query_t *q = &client->query;
  if (!l.kept || !q->memo.eligible || !same_request(l, q->memo.key)) return false;
  dns_view_t *view = client->view;
  if (dns_zt_stamp(view->zonetable) != l.ztstamp || query_filter_mode(client) != 0 ||
      !same_data(client, l) || !queries_allowed(client, l.zone))
    return false;

  // As the lookup lends it: the zone's counters count the request.
  q->authzone = l.zone;
  const dns_name_t *asked = q->qname;
  dns_name_t name;
  if (l.rrlfirst != 0) {
    dns_name_init(&name, nullptr);
    dns_name_getlabelsequence(q->qname, l.rrlfirst, dns_name_countlabels(q->qname) - l.rrlfirst,
                              &name);
    asked = &name;
  }
  const dns_rrl_result_t verdict = query_rrl_verdict(client, l.qtype, asked, l.rrlkind);
  switch (verdict) {
    case DNS_RRL_RESULT_DROP:
      // A hit of the memo's, as it would have been.
      ns_memo::gate().asked(true);
      query_next(client, DNS_R_DROP);
      return true;
    case DNS_RRL_RESULT_SLIP:
      ns_memo::gate().asked(true);
      query_count_answer(client, l.slipauthcounter, l.slipcounter);
      ns_client_sendwire(client, l.slip, l.sliplength);
      return true;
    default:
      break;
  }
  // The answer goes out, from the memo or the lookup, neither of which
  // asks the limiter again; what it was asked is what the lookup would
  // note for the memo's entry.
  q->attributes |= NS_QUERYATTR_RRL_CHECKED;
  q->memo.rrl = 1;
  q->memo.rrlfirst = l.rrlfirst;
  q->memo.rrlkind = l.rrlkind;
  q->authzone = nullptr;
  return false;
}
