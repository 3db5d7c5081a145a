// Response policy: after its own lookup, a pass asks the view's policy
// zones, in their order, whether the query name, an address of the answer,
// or a name or address of a name server of the query name and its
// ancestors is a trigger, and when one is, answers what the policy says
// instead (NXDOMAIN, no data, local records, a CNAME) or lets the answer
// through.
//
// The earliest zone of the list wins whatever the trigger; within a zone
// the query name beats an answer address, which beats a name-server name,
// which beats a name-server address.
//
// A name-server name or address the cache does not know is fetched. The
// pass then ends; when the fetch is done the request starts its pass over
// and the check is made again from the start, this time finding what the
// fetch put into the cache (and, for what could not be kept there, the
// fetch's result, remembered for the request). So the check never holds
// references across a fetch, and each name and type is fetched at most
// once per request.
//
// A policy match lives only while the pass that made it applies it: the
// next pass of the request and the next request start from no match, so
// the TTL limit of one rewrite never caps an answer that was not
// rewritten.
#include <algorithm>

#include <kel/log.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/ncache.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rpz.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/log.h>

#include "query_p.h"

namespace {

bool recursion_ok(const ns_client_t *client) {
  return (client->query.attributes & NS_QUERYATTR_RECURSIONOK) != 0;
}

void log_rewrite(ns_client_t *client, bool disabled, dns_rpz_policy_t policy,
                 dns_rpz_type_t type, const dns_name_t *owner) {
  if (!disabled && policy != DNS_RPZ_POLICY_PASSTHRU)
    query_inc_stats(client, dns_nsstatscounter_rpz_rewrites);
  // One line per rewrite: formatted only when the category goes somewhere.
  if (!kel_log_mightlog(KEL_LOG_INFO) ||
      !kel_log_wouldlogcategory(ns_g_lctx, DNS_LOGCATEGORY_RPZ, KEL_LOG_INFO))
    return;
  char qbuf[DNS_NAME_FORMATSIZE], pbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(owner, pbuf, sizeof(pbuf));
  ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, KEL_LOG_INFO,
                "%srpz %s %s rewrite %s via %s", disabled ? "disabled " : "",
                dns_rpz_type2str(type), dns_rpz_policy2str(policy), qbuf, pbuf);
}

void log_fail(ns_client_t *client, int level, dns_rpz_type_t type, const dns_name_t *name,
              const char *label, kel_result_t result) {
  if (ns_g_lctx == nullptr || !kel_log_wouldlog(ns_g_lctx, level)) return;
  char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(name, nbuf, sizeof(nbuf));
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                "rpz %s rewrite %s via %s %sfailed: %s", dns_rpz_type2str(type), qbuf, nbuf,
                label, kel_result_totext(result));
}

// A match of one check, with the policy zone's lookup it came from.
struct rpz_match {
  dns_rpz_zone_t *rpz = nullptr;
  dns_rpz_type_t type = DNS_RPZ_TYPE_BAD;
  unsigned int prefix = 0;  // of an address trigger
  dns_rpz_policy_t policy = DNS_RPZ_POLICY_MISS;
  kel_result_t result = KEL_R_SUCCESS;
  std::uint32_t ttl = UINT32_MAX;
  dns_zone_t *zone = nullptr;  // lent for the request, like the database
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_fixedname_t owner;  // the policy record's owner (of the best match only)
  rpz_match() { dns_fixedname_init(&owner); }
  rpz_match(const rpz_match &) = delete;
  rpz_match &operator=(const rpz_match &) = delete;
  bool found() const { return policy != DNS_RPZ_POLICY_MISS; }
};

void release_match(ns_client_t *client, rpz_match &m) {
  if (m.node != nullptr) dns_db_detachnode(m.db, &m.node);
  query_putrdataset(client, &m.rdataset);
  m.db = nullptr;
  m.zone = nullptr;
  m.version = nullptr;
  m.policy = DNS_RPZ_POLICY_MISS;
  m.type = DNS_RPZ_TYPE_BAD;
  m.prefix = 0;
}

// The candidate, found at owner, becomes the best match.
void take(ns_client_t *client, rpz_match &best, rpz_match &cand, const dns_name_t *owner) {
  release_match(client, best);
  best.rpz = cand.rpz;
  best.type = cand.type;
  best.prefix = cand.prefix;
  best.policy = cand.policy;
  best.result = cand.result;
  best.ttl = cand.ttl;
  best.zone = cand.zone;
  best.db = cand.db;
  best.version = cand.version;
  best.node = cand.node;
  best.rdataset = cand.rdataset;
  if (owner != dns_fixedname_name(&best.owner))
    dns_name_copy(owner, dns_fixedname_name(&best.owner), nullptr);
  cand.node = nullptr;
  cand.rdataset = nullptr;
  cand.db = nullptr;
  cand.policy = DNS_RPZ_POLICY_MISS;
}

// Where a candidate's owner is built: without a match yet, in the match
// itself (a match then takes it without a copy); otherwise aside, as the
// best match's owner is compared with it.
dns_name_t *owner_buffer(rpz_match &best, dns_fixedname_t *aside) {
  return dns_fixedname_initname(best.found() ? aside : &best.owner);
}

// What a zone may still do against the best match for a trigger kind:
// nothing and no later zone either (stop), nothing (skip), or match.
enum class chance { stop, skip, look };

chance zone_chance(const ns_client_t *client, const rpz_match &best, const dns_rpz_zone_t &rpz,
                   dns_rpz_type_t kind) {
  if (!recursion_ok(client) && rpz.recursive_only) return chance::skip;
  if (!best.found()) return chance::look;
  if (best.rpz->num < rpz.num) return chance::stop;
  if (best.rpz->num == rpz.num && best.type < kind) return chance::skip;
  return chance::look;
}

// Whether any zone may still beat the best match with a trigger of kind.
bool may_beat(const ns_client_t *client, const rpz_match &best, dns_rpz_type_t kind) {
  for (const auto &rpz : client->view->rpzs->zones) {
    chance c = zone_chance(client, best, *rpz, kind);
    if (c == chance::stop) return false;
    if (c == chance::look) return true;
  }
  return false;
}

// What a lookup result says of the name and type looked up.
enum class found_t { data, alias, empty, wait, other };

found_t classify(kel_result_t result) {
  switch (result) {
    case KEL_R_SUCCESS:
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      return found_t::data;
    case DNS_R_DNAME:
    case DNS_R_CNAME:
      return found_t::alias;
    case KEL_R_NOTFOUND:
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
    case DNS_R_NXDOMAIN:
    case DNS_R_NXRRSET:
      return found_t::empty;
    case DNS_R_DELEGATION:  // a policy-check fetch runs
    case DNS_R_DROP:
    case DNS_R_DUPLICATE:
      return found_t::wait;
    default:
      return found_t::other;
  }
}

bool nsec_type(dns_rdatatype_t type) {
  return type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec ||
         type == dns_rdatatype_nsec3;
}

kel_result_t visit_denial(void *arg, const dns_name_t *, dns_rdataset_t *rdataset) {
  if (nsec_type(rdataset->type)) *static_cast<bool *>(arg) = true;
  return KEL_R_SUCCESS;
}

// Whether the answer may be rewritten: never a signed answer, nor a DNSSEC
// proof, for a client that asked for DNSSEC (unless break-dnssec says so).
bool rpz_ck_dnssec(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  if (client->view->rpz_break_dnssec) return true;
  if (sigrdataset == nullptr) return true;
  if (dns_rdataset_isassociated(sigrdataset)) return false;
  if (rdataset == nullptr || !dns_rdataset_isassociated(rdataset)) return true;
  if (nsec_type(rdataset->type)) return false;
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) == 0) return true;
  bool proof = false;
  (void)dns_ncache_foreach(rdataset, visit_denial, &proof);
  return !proof;
}

// The zone that alone serves the entry's origin and every name below it,
// for this client: the zone table is asked again only once its set of
// zones has changed (a zone added or deleted at run time; a new
// configuration brings a new table).  nullptr when another zone lies
// below the origin, or none serves it.
dns_zone_t *served_zone(ns_client_t *client, dns_rpz_zone_t *rpz) {
  rpz_st_t *st = client->query.rpz_st;
  if (st == nullptr) return nullptr;
  if (st->served_by.size() <= rpz->num) st->served_by.resize(client->view->rpzs->zones.size());
  rpz_st_t::served &memo = st->served_by[rpz->num];
  dns_zt_t *zt = client->view->zonetable;
  // Read before asking: a change meanwhile moves the stamp on, and the
  // next check asks again.
  const std::uint64_t stamp = dns_zt_stamp(zt);
  if (memo.stamp == stamp) return memo.zone;
  dns_zone_t *zone = nullptr;
  if (dns_zt_findlent(zt, dns_fixedname_name(&rpz->origin), 0, &zone) != KEL_R_SUCCESS ||
      !dns_zt_isleaf(zt, zone))
    zone = nullptr;
  memo = {stamp, zone};
  return zone;
}

// The policy zone's database and version for a lookup of name in it,
// KEL_R_NOTFOUND when no zone of that origin serves the name.  The
// database is the one the zone serves now, so a reload or transfer is
// seen at once; the version is the request's (opened at its first look),
// so an update is seen by the next request.  A version record of the
// client keeps the database between requests, which spares the zone's
// lock and a reference on a database every worker reads.
kel_result_t rpz_getdb(ns_client_t *client, dns_rpz_zone_t *rpz, const dns_name_t *name,
                       dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp) {
  constexpr unsigned int options = DNS_GETDB_IGNOREACL | DNS_GETDB_NOLOG;
  dns_zone_t *zone = served_zone(client, rpz);
  if (zone == nullptr) {
    kel_result_t result =
        query_getzonedb(client, name, dns_rdatatype_any, options, zonep, dbp, versionp);
    if (result == KEL_R_SUCCESS &&
        !dns_name_equal(dns_db_origin(*dbp), dns_fixedname_name(&rpz->origin)))
      result = KEL_R_NOTFOUND;
    return result;
  }
  ns_query_t *q = &client->query;
  dns_db_t *db = nullptr;
  for (ns_dbversionlist *list : {&q->activeversions, &q->freeversions}) {
    for (ns_dbversion_t *dbv = list->head; dbv != nullptr && db == nullptr; dbv = dbv->link.next)
      if (dbv->db != nullptr && dns_zone_dbis(zone, dbv->db)) db = dbv->db;
  }
  dns_db_t *taken = nullptr;
  if (db == nullptr) {
    kel_result_t result = dns_zone_getdb(zone, &taken);
    if (result != KEL_R_SUCCESS) return result;
    db = taken;
  }
  // No prefetch: what it would load (the node of the origin's first
  // label below) is the same for every policy owner, and so always at hand.
  kel_result_t result =
      query_validatezonedb(client, name, dns_rdatatype_any, options, zone, db, versionp);
  // Once validated, the request's version record holds the database.
  if (taken != nullptr) dns_db_detach(&taken);
  if (result != KEL_R_SUCCESS) return result;
  *zonep = zone;
  *dbp = db;
  return KEL_R_SUCCESS;
}

// "*." in place of the name's first label.
bool wildcard_beside(const dns_name_t *name, dns_name_t *wild) {
  dns_name_t parent;
  dns_name_init(&parent, nullptr);
  dns_name_getlabelsequence(name, 1, dns_name_countlabels(name) - 1, &parent);
  return dns_name_concatenate(dns_wildcardname, &parent, wild, nullptr) == KEL_R_SUCCESS;
}

// The policy record of one zone at owner: KEL_R_SUCCESS with m filled,
// DNS_R_NXDOMAIN when the zone holds no trigger there (the state then
// learns which trigger kinds the zone holds), or DNS_R_SERVFAIL. selfname
// is the trigger name a CNAME to itself lets through.
kel_result_t rpz_find(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *owner,
                      const dns_name_t *selfname, dns_rpz_zone_t *rpz, dns_rpz_type_t kind,
                      rpz_match &m) {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  kel_result_t result = rpz_getdb(client, rpz, owner, &zone, &db, &version);
  if (result != KEL_R_SUCCESS) {
    log_fail(client, KEL_LOG_WARNING, kind, owner, "query_getzonedb() ", result);
    return DNS_R_NXDOMAIN;
  }
  if (ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_DEBUG(2))) {
    char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
    dns_name_format(owner, nbuf, sizeof(nbuf));
    ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, KEL_LOG_DEBUG(2),
                  "try rpz %s rewrite %s via %s", dns_rpz_type2str(kind), qbuf, nbuf);
  }
  dns_rdataset_t *rdataset = query_newrdataset(client);
  if (rdataset == nullptr) return DNS_R_SERVFAIL;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  dns_fixedname_t ffixed;
  dns_name_t *found = dns_fixedname_initname(&ffixed);
  dns_dbnode_t *node = nullptr;
  dns_rpz_policy_t policy = DNS_RPZ_POLICY_RECORD;

  // The owner's CNAME, when it has one, says the policy; otherwise the
  // records of the query type are the answer, and none of them no data.
  // For most types one find tells which (a CNAME owner answers any other
  // type with its CNAME); ANY and the signature types, which a find
  // answers differently, look at the owner's rdatasets one by one.
  const bool by_type = qtype != dns_rdatatype_any && qtype != dns_rdatatype_rrsig &&
                       qtype != dns_rdatatype_sig;
  result = dns_db_findext(db, owner, version, by_type ? qtype : dns_rdatatype_any, 0,
                          client->now, &node, found, &cm, &ci, by_type ? rdataset : nullptr,
                          nullptr);
  if (by_type && result == DNS_R_CNAME) {
    result = KEL_R_SUCCESS;  // the owner's CNAME, decoded below as when found by type
  } else if (result == KEL_R_SUCCESS && !by_type) {
    dns_rdatasetiter_t *it = nullptr;
    result = dns_db_allrdatasets(db, node, version, 0, &it);
    if (result != KEL_R_SUCCESS) {
      log_fail(client, KEL_LOG_WARNING, kind, owner, "allrdatasets() ", result);
      dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      return DNS_R_SERVFAIL;
    }
    bool have = false;
    for (result = dns_rdatasetiter_first(it); result == KEL_R_SUCCESS;
         result = dns_rdatasetiter_next(it)) {
      dns_rdatasetiter_current(it, rdataset);
      if (rdataset->type == dns_rdatatype_cname || rdataset->type == qtype) {
        have = true;
        break;
      }
      dns_rdataset_disassociate(rdataset);
    }
    dns_rdatasetiter_destroy(&it);
    if (result != KEL_R_SUCCESS && result != KEL_R_NOMORE) {
      log_fail(client, KEL_LOG_WARNING, kind, owner, "rdatasetiter ", result);
      dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      return DNS_R_SERVFAIL;
    }
    result = KEL_R_SUCCESS;
    if (!have) {
      dns_db_detachnode(db, &node);
      if (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig) {
        result = DNS_R_NXRRSET;
      } else {
        result = dns_db_findext(db, owner, version, qtype, 0, client->now, &node, found, &cm,
                                &ci, rdataset, nullptr);
      }
    }
  }
  switch (result) {
    case KEL_R_SUCCESS:
      if (dns_rdataset_isassociated(rdataset) && rdataset->type == dns_rdatatype_cname) {
        policy = dns_rpz_decode_cname(rpz, rdataset, selfname);
        if ((policy == DNS_RPZ_POLICY_RECORD || policy == DNS_RPZ_POLICY_WILDCNAME) &&
            qtype != dns_rdatatype_cname && qtype != dns_rdatatype_any)
          result = DNS_R_CNAME;
      }
      break;
    case DNS_R_CNAME:
      // A type with no records of its own at a CNAME owner.
      policy = dns_rpz_decode_cname(rpz, rdataset, selfname);
      break;
    case DNS_R_NXRRSET:
      policy = DNS_RPZ_POLICY_NODATA;
      break;
    case DNS_R_DNAME:
    case DNS_R_EMPTYNAME:
    case DNS_R_NXDOMAIN:
    case DNS_R_EMPTYWILD: {
      if (node != nullptr) dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      // A name that is only an empty non-terminal of the zone (deeper
      // triggers lie below it) is no trigger itself: the wildcard beside
      // it still covers it.
      dns_fixedname_t wfixed;
      dns_name_t *wild = dns_fixedname_initname(&wfixed);
      if (result == DNS_R_EMPTYNAME && !dns_name_iswildcard(owner) &&
          wildcard_beside(owner, wild))
        return rpz_find(client, qtype, wild, selfname, rpz, kind, m);
      if (client->query.rpz_st != nullptr)
        dns_db_rpz_enabled(rpz, db, version, client->query.rpz_st);
      return DNS_R_NXDOMAIN;
    }
    default:
      if (node != nullptr) dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      log_fail(client, KEL_LOG_WARNING, kind, owner, "", result);
      return DNS_R_SERVFAIL;
  }
  if (policy == DNS_RPZ_POLICY_ERROR) {
    if (node != nullptr) dns_db_detachnode(db, &node);
    query_putrdataset(client, &rdataset);
    log_fail(client, KEL_LOG_WARNING, kind, owner, "", DNS_R_SERVFAIL);
    return DNS_R_SERVFAIL;
  }
  m.rpz = rpz;
  m.type = kind;
  m.prefix = 0;
  m.policy = policy;
  m.result = result;
  m.ttl = dns_rdataset_isassociated(rdataset) ? std::min(rdataset->ttl, rpz->max_policy_ttl)
                                             : std::min<std::uint32_t>(rpz->max_policy_ttl, 5);
  m.zone = zone;
  m.db = db;
  m.version = version;
  m.node = node;
  m.rdataset = rdataset;
  return KEL_R_SUCCESS;
}

// The policy record at owner, when the zone has one, as the best match
// (of a zone disabled by its configured policy only logged).
kel_result_t consider(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *owner,
                      const dns_name_t *selfname, dns_rpz_zone_t *rpz, dns_rpz_type_t kind,
                      unsigned int prefix, rpz_match &best) {
  rpz_match cand;
  kel_result_t result = rpz_find(client, qtype, owner, selfname, rpz, kind, cand);
  if (result == DNS_R_NXDOMAIN) return KEL_R_SUCCESS;
  if (result == KEL_R_SUCCESS && rpz->policy == DNS_RPZ_POLICY_DISABLED)
    log_rewrite(client, true, cand.policy, kind, owner);
  if (result != KEL_R_SUCCESS || rpz->policy == DNS_RPZ_POLICY_DISABLED) {
    release_match(client, cand);
    return result;
  }
  cand.prefix = prefix;
  take(client, best, cand, owner);
  return KEL_R_SUCCESS;
}

// A trigger name's policy owner in a zone: the name without its root
// label under the suffix, shortened from the left while too long.  False
// when nothing of the name fits.
bool policy_owner(ns_client_t *client, dns_rpz_type_t kind, const dns_name_t *trigger,
                  const dns_name_t *suffix, dns_name_t *owner) {
  unsigned int labels = dns_name_countlabels(trigger) - 1;
  dns_name_t prefix;
  dns_name_init(&prefix, nullptr);
  for (unsigned int first = 0; labels - first >= 1; first++) {
    dns_name_getlabelsequence(trigger, first, labels - first, &prefix);
    kel_result_t result = dns_name_concatenate(&prefix, suffix, owner, nullptr);
    if (result == KEL_R_SUCCESS) return true;
    if (first == 0) log_fail(client, KEL_LOG_DEBUG(1), kind, trigger, "concatentate() ", result);
    if (labels - first < 2) {
      log_fail(client, KEL_LOG_WARNING, kind, trigger, "concatentate() ", result);
      return false;
    }
  }
  return false;
}

// A name trigger (the query name, or a name-server name) in every zone
// that may still beat the best match.  False when the check must end
// without a match (the name cannot be made a policy owner).
kel_result_t rpz_rewrite_name(ns_client_t *client, dns_rdatatype_t qtype,
                              const dns_name_t *trigger, dns_rpz_type_t kind, rpz_match &best,
                              bool *give_up) {
  for (const auto &rpz : client->view->rpzs->zones) {
    chance c = zone_chance(client, best, *rpz, kind);
    if (c == chance::stop) break;
    if (c == chance::skip) continue;
    dns_fixedname_t fixed;
    dns_name_t *owner = owner_buffer(best, &fixed);
    const dns_name_t *suffix = dns_fixedname_name(kind == DNS_RPZ_TYPE_QNAME ? &rpz->origin
                                                                            : &rpz->nsdname);
    if (!policy_owner(client, kind, trigger, suffix, owner)) {
      *give_up = true;
      return KEL_R_SUCCESS;
    }
    // Within a zone and a kind the greater owner wins.
    if (best.found() && best.rpz == rpz.get() && best.type == kind &&
        dns_name_compare(owner, dns_fixedname_name(&best.owner)) <= 0)
      continue;
    kel_result_t result = consider(client, qtype, owner, trigger, rpz.get(), kind, 0, best);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// The address triggers of every zone that may still beat the best match
// for the addresses of an A or AAAA rdataset.
kel_result_t rpz_rewrite_ip(ns_client_t *client, dns_rdatatype_t qtype, dns_rpz_type_t kind,
                            dns_rdataset_t *addresses, rpz_match &best) {
  for (const auto &rpz : client->view->rpzs->zones) {
    chance c = zone_chance(client, best, *rpz, kind);
    if (c == chance::stop) break;
    if (c == chance::skip) continue;
    // A zone disabled by its configured policy never gives an address
    // match (nothing would apply it).
    if (rpz->policy == DNS_RPZ_POLICY_DISABLED) continue;
    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    if (rpz_getdb(client, rpz.get(), dns_fixedname_name(&rpz->origin), &zone, &db, &version) !=
        KEL_R_SUCCESS)
      continue;
    // In the zone of the best match only a longer prefix beats it.
    unsigned int prefix = best.found() && best.rpz == rpz.get() && best.type == kind ? best.prefix
                                                                                    : 0;
    dns_fixedname_t fixed;
    dns_name_t *owner = owner_buffer(best, &fixed);
    if (dns_db_rpz_findips(rpz.get(), kind, db, version, addresses, &prefix, owner) !=
        KEL_R_SUCCESS)
      continue;
    kel_result_t result = consider(client, qtype, owner, nullptr, rpz.get(), kind, prefix, best);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// The records of name and type where query answering would find them (a
// zone, or the cache below a zone's delegation).  When only a delegation
// is known, a policy-check fetch starts for them (DNS_R_DELEGATION), except
// for the query name's own addresses, which are never fetched.
kel_result_t rpz_rrset_find(ns_client_t *client, dns_rpz_type_t kind, const dns_name_t *name,
                            dns_rdatatype_t type, dns_rdataset_t *rdataset) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  rpz_st_t *st = q->rpz_st;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  bool is_zone = false;
  kel_result_t result =
      query_getdb(client, name, type, DNS_GETDB_NOLOG, &zone, &db, &version, &is_zone);
  if (result == DNS_R_REFUSED) return KEL_R_NOTFOUND;  // no data this client may see
  if (result != KEL_R_SUCCESS) {
    log_fail(client, KEL_LOG_WARNING, kind, name, "rpz_rrset_find(2) ", result);
    return DNS_R_SERVFAIL;
  }
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  dns_fixedname_t ffixed;
  dns_name_t *found = dns_fixedname_initname(&ffixed);
  dns_dbnode_t *node = nullptr;
  result = dns_db_findext(db, name, version, type, DNS_DBFIND_GLUEOK, client->now, &node, found,
                          &cm, &ci, rdataset, nullptr);
  if (result == DNS_R_DELEGATION && is_zone && (q->attributes & NS_QUERYATTR_CACHEOK) != 0 &&
      view->cachedb != nullptr) {
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    db = view->cachedb;
    is_zone = false;
    result = dns_db_findext(db, name, nullptr, type, 0, client->now, &node, found, &cm, &ci,
                            rdataset, nullptr);
  }
  if (node != nullptr) dns_db_detachnode(db, &node);
  // The cache's delegation at the name itself is the NS rrset asked for.
  if (result == DNS_R_DELEGATION && type == dns_rdatatype_ns && dns_name_equal(found, name))
    result = KEL_R_SUCCESS;
  bool unknown = result == DNS_R_DELEGATION || (!is_zone && result == KEL_R_NOTFOUND);
  if (result != KEL_R_SUCCESS && result != DNS_R_GLUE && result != DNS_R_ZONECUT &&
      dns_rdataset_isassociated(rdataset))
    dns_rdataset_disassociate(rdataset);
  if (!unknown) return result;

  if (kind == DNS_RPZ_TYPE_IP) return DNS_R_NXRRSET;
  for (auto &f : st->done)
    if (f.type == type && dns_name_equal(dns_fixedname_name(&f.name), name))
      // An answer the cache did not keep is no data now; a fetch that
      // failed is a failure, not the policy error DNS_R_SERVFAIL stands for.
      return f.result == KEL_R_SUCCESS    ? kel_result_t(DNS_R_NXRRSET)
             : f.result == DNS_R_SERVFAIL ? kel_result_t(KEL_R_FAILURE)
                                          : f.result;
  if (!recursion_ok(client) || view->resolver == nullptr) return DNS_R_NXRRSET;
  dns_name_t *r_name = dns_fixedname_initname(&st->r_name);
  dns_name_copy(name, r_name, nullptr);
  st->r_type = type;
  result = query_recurse(client, type, r_name, nullptr, nullptr, true);
  if (result != KEL_R_SUCCESS) return result;
  st->state |= DNS_RPZ_RECURSING;
  q->attributes |= NS_QUERYATTR_RECURSING;
  return DNS_R_DELEGATION;
}

// The address triggers for the A and AAAA records of a name-server name.
kel_result_t rpz_rewrite_nsip(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *name,
                              rpz_match &best) {
  rpz_st_t *st = client->query.rpz_st;
  static constexpr struct {
    dns_rdatatype_t type;
    std::uint32_t bit;
  } families[] = {{dns_rdatatype_a, DNS_RPZ_HAVE_NSIPv4}, {dns_rdatatype_aaaa, DNS_RPZ_HAVE_NSIPv6}};
  for (const auto &f : families) {
    if ((st->state & f.bit) == 0 || !may_beat(client, best, DNS_RPZ_TYPE_NSIP)) continue;
    dns_rdataset_t *rdataset = query_newrdataset(client);
    if (rdataset == nullptr) return DNS_R_SERVFAIL;
    kel_result_t result = rpz_rrset_find(client, DNS_RPZ_TYPE_NSIP, name, f.type, rdataset);
    switch (classify(result)) {
      case found_t::data:
        result = rpz_rewrite_ip(client, qtype, DNS_RPZ_TYPE_NSIP, rdataset, best);
        break;
      case found_t::wait:
        break;
      case found_t::alias:
        log_fail(client, KEL_LOG_DEBUG(1), DNS_RPZ_TYPE_NSIP, name, "NS address rewrite rrset ",
                 result);
        result = KEL_R_SUCCESS;
        break;
      case found_t::empty:
        result = KEL_R_SUCCESS;
        break;
      case found_t::other:
        log_fail(client, KEL_LOG_WARNING, DNS_RPZ_TYPE_NSIP, name, "NS address rewrite rrset ",
                 result);
        result = DNS_R_SERVFAIL;
        break;
    }
    query_putrdataset(client, &rdataset);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// The name servers of the query name and of its ancestors down to the
// view's label minimum: their names and addresses.
kel_result_t rpz_rewrite_ns(ns_client_t *client, dns_rdatatype_t qtype, rpz_match &best,
                            bool *give_up) {
  rpz_st_t *st = client->query.rpz_st;
  const dns_name_t *qname = client->query.qname;
  const unsigned int labels = dns_name_countlabels(qname);
  for (unsigned int level = labels; level > client->view->rpz_min_ns_labels; level--) {
    if (!may_beat(client, best, DNS_RPZ_TYPE_NSDNAME) &&
        !may_beat(client, best, DNS_RPZ_TYPE_NSIP))
      return KEL_R_SUCCESS;
    dns_name_t walk;
    dns_name_init(&walk, nullptr);
    dns_name_getlabelsequence(qname, labels - level, level, &walk);
    dns_rdataset_t *ns = query_newrdataset(client);
    if (ns == nullptr) return DNS_R_SERVFAIL;
    kel_result_t result = rpz_rrset_find(client, DNS_RPZ_TYPE_NSDNAME, &walk, dns_rdatatype_ns, ns);
    found_t found = classify(result);
    if (found != found_t::data) {
      query_putrdataset(client, &ns);
      if (found == found_t::wait || result == DNS_R_SERVFAIL) return result;
      // This level is passed over.
      if (result == KEL_R_TIMEDOUT || result == KEL_R_FAILURE || result == DNS_R_BROKENCHAIN)
        log_fail(client, KEL_LOG_DEBUG(3), DNS_RPZ_TYPE_NSIP, &walk, "NS db_find() ", result);
      else if (found == found_t::other)
        log_fail(client, KEL_LOG_INFO, DNS_RPZ_TYPE_NSIP, &walk, "unrecognized NS db_find() ",
                 result);
      continue;
    }
    for (result = dns_rdataset_first(ns); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(ns)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(ns, &rdata);
      dns_rdata_ns_t nsrec;
      if (dns_rdata_tostruct(&rdata, &nsrec, nullptr) != KEL_R_SUCCESS) {
        log_fail(client, KEL_LOG_WARNING, DNS_RPZ_TYPE_NSIP, &walk, "rdata_tostruct() ",
                 DNS_R_FORMERR);
        query_putrdataset(client, &ns);
        return DNS_R_SERVFAIL;
      }
      dns_fixedname_t nfixed;
      dns_name_t *nsname = dns_fixedname_initname(&nfixed);
      dns_name_copy(&nsrec.name, nsname, nullptr);
      dns_rdata_freestruct(&nsrec);
      if (dns_name_countlabels(nsname) <= 1) continue;  // a server named "." is none
      kel_result_t r = KEL_R_SUCCESS;
      if ((st->state & DNS_RPZ_HAVE_NSDNAME) != 0)
        r = rpz_rewrite_name(client, qtype, nsname, DNS_RPZ_TYPE_NSDNAME, best, give_up);
      if (r == KEL_R_SUCCESS && !*give_up) r = rpz_rewrite_nsip(client, qtype, nsname, best);
      if (r != KEL_R_SUCCESS || *give_up) {
        query_putrdataset(client, &ns);
        return r;
      }
    }
    query_putrdataset(client, &ns);
  }
  return KEL_R_SUCCESS;
}

// The addresses of the pass's own answer.
kel_result_t rpz_rewrite_answer_ip(ns_client_t *client, dns_rdatatype_t qtype,
                                   const rpz_pass_t &pass, rpz_match &best) {
  if (qtype != dns_rdatatype_a && qtype != dns_rdatatype_aaaa && qtype != dns_rdatatype_any)
    return KEL_R_SUCCESS;
  if (qtype != dns_rdatatype_any) {
    dns_rdataset_t *rdataset = *pass.rdataset;
    if (rdataset == nullptr || !dns_rdataset_isassociated(rdataset) || rdataset->type != qtype)
      return KEL_R_SUCCESS;
    return rpz_rewrite_ip(client, qtype, DNS_RPZ_TYPE_IP, rdataset, best);
  }
  if (*pass.node == nullptr) return KEL_R_SUCCESS;
  for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    kel_result_t result = dns_db_findrdataset(*pass.db, *pass.node, *pass.version, type, 0,
                                              client->now, &rdataset, nullptr);
    if (result == KEL_R_SUCCESS && (rdataset.attributes & DNS_RDATASETATTR_NEGATIVE) == 0)
      result = rpz_rewrite_ip(client, qtype, DNS_RPZ_TYPE_IP, &rdataset, best);
    else
      result = KEL_R_SUCCESS;
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// The CNAME of a cname or wildcard cname policy in the answer, and the
// query name replaced by its target.
kel_result_t rpz_add_cname(ns_client_t *client, const rpz_match &m, const dns_name_t *cname,
                           const dns_name_t *policy_name, const rpz_pass_t &pass) {
  dns_message_t *msg = client->message;
  dns_fixedname_t fixed;
  dns_name_t *target = dns_fixedname_initname(&fixed);
  const dns_name_t *qname = client->query.qname;
  if (dns_name_countlabels(cname) > 2 && dns_name_iswildcard(cname)) {
    dns_name_t prefix, suffix;
    dns_name_init(&prefix, nullptr);
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(qname, 0, dns_name_countlabels(qname) - 1, &prefix);
    dns_name_getlabelsequence(cname, 1, dns_name_countlabels(cname) - 1, &suffix);
    kel_result_t result = dns_name_concatenate(&prefix, &suffix, target, nullptr);
    if (result == DNS_R_NAMETOOLONG) {
      msg->rcode = dns_rcode_yxdomain;
      return result;
    }
    if (result != KEL_R_SUCCESS) return result;
  } else {
    dns_name_copy(cname, target, nullptr);
  }
  // The pass's found name (its name buffer) becomes the new query name.
  dns_name_t *newname = *pass.fname;
  if (newname == nullptr || dns_name_copy(target, newname, nullptr) != KEL_R_SUCCESS)
    return DNS_R_SERVFAIL;
  query_keepname(client, newname, pass.dbuf);
  *pass.fname = nullptr;
  kel_result_t result =
      query_add_cname(client, client->query.qname, newname, dns_trust_authanswer, m.ttl);
  if (result != KEL_R_SUCCESS) {
    dns_message_puttempname(msg, &newname);
    return result;
  }
  log_rewrite(client, false, m.policy, m.type, policy_name);
  ns_client_qnamereplace(client, newname);
  client->attributes &= ~(NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTNSID);
  return KEL_R_SUCCESS;
}

// The first record's CNAME target of the policy record.
bool cname_target(dns_rdataset_t *rdataset, dns_fixedname_t *fixed) {
  if (dns_rdataset_first(rdataset) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rdataset, &rdata);
  dns_rdata_cname_t cname;
  if (dns_rdata_tostruct(&rdata, &cname, nullptr) != KEL_R_SUCCESS) return false;
  dns_name_copy(&cname.cname, dns_fixedname_initname(fixed), nullptr);
  dns_rdata_freestruct(&cname);
  return true;
}

// The whole check: query name, the answer's addresses, the name servers.
// KEL_R_SUCCESS with best holding the outcome (or no match),
// DNS_R_DELEGATION while a policy-check fetch runs, or a failure.
kel_result_t rpz_rewrite(ns_client_t *client, dns_rdatatype_t qtype, kel_result_t qresult,
                         const rpz_pass_t &pass, rpz_match &best) {
  rpz_st_t *st = client->query.rpz_st;
  bool addresses = qresult == KEL_R_SUCCESS || qresult == DNS_R_GLUE || qresult == DNS_R_ZONECUT;
  bool give_up = false;
  kel_result_t result =
      rpz_rewrite_name(client, qtype, client->query.qname, DNS_RPZ_TYPE_QNAME, best, &give_up);
  if (result != KEL_R_SUCCESS || give_up) return result;
  if (addresses && (st->state & DNS_RPZ_HAVE_IP) != 0 &&
      may_beat(client, best, DNS_RPZ_TYPE_IP)) {
    result = rpz_rewrite_answer_ip(client, qtype, pass, best);
    if (result != KEL_R_SUCCESS) return result;
  }
  if ((st->state & (DNS_RPZ_HAVE_NSDNAME | DNS_RPZ_HAVE_NSIPv4 | DNS_RPZ_HAVE_NSIPv6)) != 0)
    result = rpz_rewrite_ns(client, qtype, best, &give_up);
  return result;
}

}  // namespace

rpz_outcome_t query_rpz(ns_client_t *client, dns_rdatatype_t qtype, kel_result_t *resultp,
                        const rpz_pass_t &pass) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  if (!recursion_ok(client) && view->rpzs->recursive_only) return rpz_outcome_t::none;
  if ((q->attributes & NS_QUERYATTR_RECURSING) != 0) return rpz_outcome_t::none;
  if (dns_name_countlabels(q->qname) <= 1) return rpz_outcome_t::none;
  // Referrals are examined once recursion has an answer; failures are
  // answered as failures.
  found_t found = classify(*resultp);
  if ((found != found_t::data && found != found_t::alias && found != found_t::empty) ||
      *resultp == KEL_R_NOTFOUND)
    return rpz_outcome_t::none;
  if (q->rpz_st == nullptr) q->rpz_st = new rpz_st_t;
  rpz_st_t *st = q->rpz_st;
  if ((st->state & DNS_RPZ_REWRITTEN) != 0) return rpz_outcome_t::none;
  if (!rpz_ck_dnssec(client, *pass.rdataset, *pass.sigrdataset)) return rpz_outcome_t::none;
  st->qtype = qtype;

  rpz_match m;
  kel_result_t result = rpz_rewrite(client, qtype, *resultp, pass, m);
  if (result == DNS_R_DELEGATION) {
    // The request goes on when the policy-check fetch is done.
    release_match(client, m);
    return rpz_outcome_t::fetching;
  }
  if (result != KEL_R_SUCCESS) {
    release_match(client, m);
    if (result == DNS_R_DROP || result == DNS_R_DUPLICATE) {
      *resultp = result;
      return rpz_outcome_t::dropped;
    }
    return rpz_outcome_t::servfail;
  }
  if (!m.found()) return rpz_outcome_t::none;
  const dns_name_t *policy_name = dns_fixedname_name(&m.owner);
  // A zone's configured policy stands for every record of the zone.
  if (m.rpz->policy != DNS_RPZ_POLICY_GIVEN) m.policy = m.rpz->policy;
  st->state |= DNS_RPZ_REWRITTEN;
  if (m.policy == DNS_RPZ_POLICY_PASSTHRU) {
    log_rewrite(client, false, m.policy, m.type, policy_name);
    release_match(client, m);
    return rpz_outcome_t::none;
  }

  if (m.policy == DNS_RPZ_POLICY_CNAME || m.policy == DNS_RPZ_POLICY_WILDCNAME) {
    dns_fixedname_t fixed;
    const dns_name_t *target = dns_fixedname_name(&m.rpz->cname);
    if (m.policy == DNS_RPZ_POLICY_WILDCNAME) {
      if (!cname_target(m.rdataset, &fixed)) {
        release_match(client, m);
        return rpz_outcome_t::servfail;
      }
      target = dns_fixedname_name(&fixed);
    }
    result = rpz_add_cname(client, m, target, policy_name, pass);
    release_match(client, m);
    if (result == DNS_R_NAMETOOLONG) return rpz_outcome_t::answered;
    return result == KEL_R_SUCCESS ? rpz_outcome_t::restart : rpz_outcome_t::servfail;
  }

  // The answer becomes the policy zone's data for the query name.
  if (*pass.fname == nullptr ||
      dns_name_copy(q->qname, *pass.fname, nullptr) != KEL_R_SUCCESS) {
    release_match(client, m);
    return rpz_outcome_t::servfail;
  }
  if (*pass.node != nullptr) dns_db_detachnode(*pass.db, pass.node);
  if (*pass.eventdb != nullptr) dns_db_detach(pass.eventdb);
  query_putrdataset(client, pass.rdataset);
  query_putrdataset(client, pass.sigrdataset);
  *pass.db = m.db;
  *pass.version = m.version;
  *pass.zone = m.zone;
  *pass.node = m.node;
  *pass.rdataset = m.rdataset;
  *pass.is_zone = true;
  m.node = nullptr;
  m.rdataset = nullptr;
  switch (m.policy) {
    case DNS_RPZ_POLICY_NXDOMAIN:
      *resultp = DNS_R_NXDOMAIN;
      break;
    case DNS_RPZ_POLICY_NODATA:
      *resultp = DNS_R_NXRRSET;
      break;
    default:
      *resultp = m.result;
      if (qtype == dns_rdatatype_any && m.result != DNS_R_CNAME) {
        // Every rdataset of the policy node is the answer.
        if (dns_rdataset_isassociated(*pass.rdataset)) dns_rdataset_disassociate(*pass.rdataset);
      } else if (dns_rdataset_isassociated(*pass.rdataset)) {
        (*pass.rdataset)->ttl = std::min((*pass.rdataset)->ttl, m.ttl);
      }
      break;
  }
  st->ttl = m.ttl;
  client->attributes &= ~(NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTNSID);
  log_rewrite(client, false, m.policy, m.type, policy_name);
  return rpz_outcome_t::rewritten;
}

bool query_rpz_fetching(const ns_client_t *client) {
  const rpz_st_t *st = client->query.rpz_st;
  return st != nullptr && (st->state & DNS_RPZ_RECURSING) != 0;
}

dns_rdatatype_t query_rpz_fetched(ns_client_t *client, dns_fetchevent_t *event) {
  rpz_st_t *st = client->query.rpz_st;
  st->state &= ~DNS_RPZ_RECURSING;
  auto &f = st->done.emplace_back();
  dns_name_copy(dns_fixedname_name(&st->r_name), dns_fixedname_initname(&f.name), nullptr);
  f.type = st->r_type;
  f.result = event->result;
  if (event->node != nullptr) dns_db_detachnode(event->db, &event->node);
  if (event->db != nullptr) dns_db_detach(&event->db);
  query_putrdataset(client, &event->rdataset);
  if (event->sigrdataset != nullptr) query_putrdataset(client, &event->sigrdataset);
  kel_event_t *ev = event;
  kel_event_free(&ev);
  return st->qtype;
}

void query_rpz_capttl(ns_client_t *client, dns_rdataset_t *rdataset) {
  rpz_st_t *st = client->query.rpz_st;
  if (st == nullptr || (st->state & DNS_RPZ_REWRITTEN) == 0) return;
  rdataset->ttl = std::min(rdataset->ttl, st->ttl);
}

void query_rpz_reset(ns_client_t *client, bool everything) {
  ns_query_t *q = &client->query;
  if (q->rpz_st == nullptr) return;
  if (everything) {
    delete q->rpz_st;
    q->rpz_st = nullptr;
    return;
  }
  q->rpz_st->state = 0;
  q->rpz_st->ttl = UINT32_MAX;
  q->rpz_st->done.clear();
}
