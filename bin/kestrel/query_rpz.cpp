// Response policy: after its own lookup, a pass asks the view's policy
// zones, in their order, whether the query name is a trigger, and when one
// is, answers what the policy says instead (NXDOMAIN, no data, local
// records, a CNAME) or lets the answer through.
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
  if (ns_g_lctx == nullptr || !kel_log_wouldlog(ns_g_lctx, KEL_LOG_INFO)) return;
  char qbuf[DNS_NAME_FORMATSIZE], pbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(owner, pbuf, sizeof(pbuf));
  ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, KEL_LOG_INFO,
                "%srpz %s %s rewrite %s via %s", disabled ? "disabled " : "",
                dns_rpz_type2str(type), dns_rpz_policy2str(policy), qbuf, pbuf);
}

void log_fail(ns_client_t *client, int level, const dns_name_t *name, const char *label,
              kel_result_t result) {
  if (ns_g_lctx == nullptr || !kel_log_wouldlog(ns_g_lctx, level)) return;
  char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE];
  dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
  dns_name_format(name, nbuf, sizeof(nbuf));
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                "rpz QNAME rewrite %s via %s %sfailed: %s", qbuf, nbuf, label,
                kel_result_totext(result));
}

// The match of one check, with the policy zone's lookup it came from.
struct rpz_match {
  dns_rpz_zone_t *rpz = nullptr;
  dns_rpz_policy_t policy = DNS_RPZ_POLICY_MISS;
  kel_result_t result = KEL_R_SUCCESS;
  std::uint32_t ttl = UINT32_MAX;
  dns_zone_t *zone = nullptr;  // lent for the request, like the database
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t *rdataset = nullptr;
};

void release_match(ns_client_t *client, rpz_match &m) {
  if (m.node != nullptr) dns_db_detachnode(m.db, &m.node);
  query_putrdataset(client, &m.rdataset);
  m.db = nullptr;
  m.zone = nullptr;
  m.version = nullptr;
  m.policy = DNS_RPZ_POLICY_MISS;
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

// The policy record of one zone for the query name: KEL_R_SUCCESS with m
// filled, DNS_R_NXDOMAIN when the zone holds no trigger for it, or
// DNS_R_SERVFAIL.
kel_result_t rpz_find(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *owner,
                      dns_rpz_zone_t *rpz, rpz_match &m) {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  kel_result_t result =
      query_getzonedb(client, owner, dns_rdatatype_any, DNS_GETDB_IGNOREACL | DNS_GETDB_NOLOG,
                      &zone, &db, &version);
  if (result != KEL_R_SUCCESS ||
      !dns_name_equal(dns_db_origin(db), dns_fixedname_name(&rpz->origin))) {
    log_fail(client, KEL_LOG_WARNING, owner, "query_getzonedb() ",
             result == KEL_R_SUCCESS ? KEL_R_NOTFOUND : result);
    return DNS_R_NXDOMAIN;
  }
  if (ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_DEBUG(2))) {
    char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(client->query.qname, qbuf, sizeof(qbuf));
    dns_name_format(owner, nbuf, sizeof(nbuf));
    ns_client_log(client, DNS_LOGCATEGORY_RPZ, NS_LOGMODULE_QUERY, KEL_LOG_DEBUG(2),
                  "try rpz QNAME rewrite %s via %s", qbuf, nbuf);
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
  result = dns_db_findext(db, owner, version, dns_rdatatype_any, 0, client->now, &node, found,
                          &cm, &ci, nullptr, nullptr);
  if (result == KEL_R_SUCCESS) {
    dns_rdatasetiter_t *it = nullptr;
    result = dns_db_allrdatasets(db, node, version, 0, &it);
    if (result != KEL_R_SUCCESS) {
      log_fail(client, KEL_LOG_WARNING, owner, "allrdatasets() ", result);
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
      log_fail(client, KEL_LOG_WARNING, owner, "rdatasetiter ", result);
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
        policy = dns_rpz_decode_cname(rpz, rdataset, client->query.qname);
        if ((policy == DNS_RPZ_POLICY_RECORD || policy == DNS_RPZ_POLICY_WILDCNAME) &&
            qtype != dns_rdatatype_cname && qtype != dns_rdatatype_any)
          result = DNS_R_CNAME;
      }
      break;
    case DNS_R_CNAME:
      // A type with no records of its own at a CNAME owner.
      policy = dns_rpz_decode_cname(rpz, rdataset, client->query.qname);
      break;
    case DNS_R_NXRRSET:
      policy = DNS_RPZ_POLICY_NODATA;
      break;
    case DNS_R_DNAME:
    case DNS_R_EMPTYNAME:
    case DNS_R_NXDOMAIN:
    case DNS_R_EMPTYWILD:
      if (node != nullptr) dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      return DNS_R_NXDOMAIN;
    default:
      if (node != nullptr) dns_db_detachnode(db, &node);
      query_putrdataset(client, &rdataset);
      log_fail(client, KEL_LOG_WARNING, owner, "", result);
      return DNS_R_SERVFAIL;
  }
  if (policy == DNS_RPZ_POLICY_ERROR) {
    if (node != nullptr) dns_db_detachnode(db, &node);
    query_putrdataset(client, &rdataset);
    log_fail(client, KEL_LOG_WARNING, owner, "", DNS_R_SERVFAIL);
    return DNS_R_SERVFAIL;
  }
  m.rpz = rpz;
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

// The query name's policy owner in a zone: the name without its root
// label under the origin, shortened from the left while too long.  False
// when nothing of the name fits.
bool policy_owner(ns_client_t *client, const dns_name_t *origin, dns_name_t *owner) {
  const dns_name_t *qname = client->query.qname;
  unsigned int labels = dns_name_countlabels(qname) - 1;
  dns_name_t prefix;
  dns_name_init(&prefix, nullptr);
  for (unsigned int first = 0; labels - first >= 1; first++) {
    dns_name_getlabelsequence(qname, first, labels - first, &prefix);
    kel_result_t result = dns_name_concatenate(&prefix, origin, owner, nullptr);
    if (result == KEL_R_SUCCESS) return true;
    if (first == 0) log_fail(client, KEL_LOG_DEBUG(1), qname, "concatentate() ", result);
    if (labels - first < 2) {
      log_fail(client, KEL_LOG_WARNING, qname, "concatentate() ", result);
      return false;
    }
  }
  return false;
}

// The first zone in the list whose trigger the query name is, and what it
// says; KEL_R_SUCCESS with no match when none is.
kel_result_t rpz_rewrite_qname(ns_client_t *client, dns_rdatatype_t qtype, rpz_match &m,
                               dns_name_t *policy_name) {
  for (const auto &rpz : client->view->rpzs->zones) {
    if (!recursion_ok(client) && rpz->recursive_only) continue;
    dns_fixedname_t fixed;
    dns_name_t *owner = dns_fixedname_initname(&fixed);
    if (!policy_owner(client, dns_fixedname_name(&rpz->origin), owner)) return KEL_R_SUCCESS;
    kel_result_t result = rpz_find(client, qtype, owner, rpz.get(), m);
    if (result == DNS_R_NXDOMAIN) continue;
    if (result != KEL_R_SUCCESS) return result;
    if (rpz->policy == DNS_RPZ_POLICY_DISABLED) {
      log_rewrite(client, true, m.policy, DNS_RPZ_TYPE_QNAME, owner);
      release_match(client, m);
      continue;
    }
    dns_name_copy(owner, policy_name, nullptr);
    return KEL_R_SUCCESS;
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
  log_rewrite(client, false, m.policy, DNS_RPZ_TYPE_QNAME, policy_name);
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

}  // namespace

rpz_outcome_t query_rpz(ns_client_t *client, dns_rdatatype_t qtype, kel_result_t *resultp,
                        const rpz_pass_t &pass) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  if (!recursion_ok(client) && view->rpzs->recursive_only) return rpz_outcome_t::none;
  if ((q->attributes & NS_QUERYATTR_RECURSING) != 0) return rpz_outcome_t::none;
  if (dns_name_countlabels(q->qname) <= 1) return rpz_outcome_t::none;
  switch (*resultp) {
    case KEL_R_SUCCESS:
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
    case DNS_R_DNAME:
    case DNS_R_CNAME:
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
    case DNS_R_NXDOMAIN:
    case DNS_R_NXRRSET:
      break;
    default:
      // Referrals are examined once recursion has an answer; failures are
      // answered as failures.
      return rpz_outcome_t::none;
  }
  if (q->rpz_st == nullptr) {
    q->rpz_st = new rpz_st_t;
    dns_fixedname_init(&q->rpz_st->policy_name);
  }
  rpz_st_t *st = q->rpz_st;
  if ((st->state & DNS_RPZ_REWRITTEN) != 0) return rpz_outcome_t::none;
  if (!rpz_ck_dnssec(client, *pass.rdataset, *pass.sigrdataset)) return rpz_outcome_t::none;

  rpz_match m;
  dns_name_t *policy_name = dns_fixedname_name(&st->policy_name);
  kel_result_t result = rpz_rewrite_qname(client, qtype, m, policy_name);
  if (result != KEL_R_SUCCESS) {
    release_match(client, m);
    return rpz_outcome_t::servfail;
  }
  if (m.policy == DNS_RPZ_POLICY_MISS) return rpz_outcome_t::none;
  // A zone's configured policy stands for every record of the zone.
  if (m.rpz->policy != DNS_RPZ_POLICY_GIVEN) m.policy = m.rpz->policy;
  st->state |= DNS_RPZ_REWRITTEN;
  if (m.policy == DNS_RPZ_POLICY_PASSTHRU) {
    log_rewrite(client, false, m.policy, DNS_RPZ_TYPE_QNAME, policy_name);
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
  log_rewrite(client, false, m.policy, DNS_RPZ_TYPE_QNAME, policy_name);
  return rpz_outcome_t::rewritten;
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
}
