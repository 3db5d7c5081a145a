// The lookup flow of one question: database choice, lookup, and the
// answer, referral, negative answer or alias restart that follows.
//
// With recursion allowed, a delegation (from a zone, the cache or the root
// hints) becomes a fetch, and the pass ends until the fetch is done; the
// resumed pass starts from what the fetch left in the cache.
#include <cstring>

#include <kel/log.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdataclass.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>

#include "query_p.h"

void query_clientinfo(ns_client_t *client, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci) {
  dns_clientinfomethods_init(cm, ns_client_sourceip);
  dns_clientinfo_init(ci, client);
}

namespace {

// Working state of one pass.
struct qctx {
  ns_client_t *client = nullptr;
  dns_rdatatype_t qtype = 0;
  dns_rdatatype_t type = 0;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_zone_t *zone = nullptr;
  bool is_zone = false;
  bool authoritative = false;
  bool is_staticstub = false;
  dns_name_t *fname = nullptr;
  kel_buffer_t *dbuf = nullptr;
  kel_buffer_t b;
  dns_rdataset_t *rdataset = nullptr;
  dns_rdataset_t *sigrdataset = nullptr;
  dns_rdataset_t *noqname = nullptr;
  unsigned int options = 0;
  bool want_restart = false;
  bool need_wildcardproof = false;
  dns_fixedname_t wildcardname;
  kel_result_t eresult = KEL_R_SUCCESS;
  int line = 0;
  bool resuming = false;
  // The resumed pass's cache database (a reference, from the event).
  dns_db_t *eventdb = nullptr;
  // A delegation found in a zone, kept while the cache is searched for a
  // deeper one.
  dns_name_t *zfname = nullptr;
  dns_rdataset_t *zrdataset = nullptr;
  dns_rdataset_t *zsigrdataset = nullptr;
  dns_db_t *zdb = nullptr;
  dns_dbversion_t *zversion = nullptr;
};

#define QUERY_ERROR(r)     \
  do {                     \
    ctx.eresult = (r);     \
    ctx.line = __LINE__;   \
  } while (0)

bool is_root(const dns_name_t *name) { return dns_name_countlabels(name) == 1; }

// The rate limiter's verdict on the answer this lookup result makes, once
// per request; in log-only mode every answer goes out.
dns_rrl_result_t rate_limit(qctx &ctx, kel_result_t result) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  const bool recursionok = (q->attributes & NS_QUERYATTR_RECURSIONOK) != 0;
  if ((q->attributes & NS_QUERYATTR_RRL_CHECKED) != 0) {
    // Given before the lookup (query_limited_repeat), which noted it for
    // the memo; else no entry may say what the limiter is asked.
    if (q->memo.rrl == 0) q->memo.rrl = 2;
    return DNS_RRL_RESULT_OK;
  }
  const bool found = ctx.fname != nullptr && dns_name_isabsolute(ctx.fname);
  if (!found && !(result == KEL_R_NOTFOUND && !recursionok))
    return DNS_RRL_RESULT_OK;
  // A delegation from the cache that recursion follows is no answer yet.
  if (result == DNS_R_DELEGATION && !ctx.is_zone && recursionok) return DNS_RRL_RESULT_OK;
  q->attributes |= NS_QUERYATTR_RRL_CHECKED;

  const dns_name_t *name = ctx.fname;
  kel_result_t kind = KEL_R_SUCCESS;
  switch (result) {
    case DNS_R_NXDOMAIN:
      // Every missing name of a zone counts as one answer of the zone's.
      name = dns_db_origin(ctx.db);
      kind = DNS_R_NXDOMAIN;
      break;
    case DNS_R_NCACHENXDOMAIN:
      kind = DNS_R_NXDOMAIN;
      break;
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
      kind = DNS_R_NXRRSET;
      break;
    case DNS_R_DELEGATION:
      kind = DNS_R_DELEGATION;
      break;
    case KEL_R_NOTFOUND:
      name = dns_rootname;
      kind = DNS_R_DELEGATION;
      break;
    default:
      break;
  }
  if (name == nullptr || !dns_name_isabsolute(name)) name = dns_rootname;
  query_memo_noterrl(client, name, kind);
  dns_message_t *m = client->message;
  // A memo hit slipped this answer already (logged and counted): this
  // pass only builds the slip.
  dns_rrl_result_t verdict = q->memo.slipfill ? DNS_RRL_RESULT_SLIP
                                              : query_rrl_verdict(client, ctx.qtype, name, kind);
  if (verdict == DNS_RRL_RESULT_SLIP) {
    m->flags |= DNS_MESSAGEFLAG_TC;
    if (kind == DNS_R_NXDOMAIN) m->rcode = dns_rcode_nxdomain;
  }
  return verdict;
}

}  // namespace

dns_rrl_result_t query_rrl_verdict(ns_client_t *client, dns_rdatatype_t qtype,
                                   const dns_name_t *name, kel_result_t kind) {
  dns_view_t *view = client->view;
  // A line comes only when limiting begins: whether it would be logged is
  // asked then, not for every answer of a flood.
  char logbuf[DNS_RRL_LOG_BUF_LEN];
  dns_rrl_result_t verdict =
      dns_rrl(view, &client->peeraddr, (client->attributes & NS_CLIENTATTR_TCP) != 0,
              client->message->rdclass, qtype, name, kind, client->now, ns_g_lctx != nullptr,
              logbuf, sizeof(logbuf));
  if (verdict == DNS_RRL_RESULT_OK) return verdict;
  if (logbuf[0] != '\0' && kel_log_wouldlog(ns_g_lctx, KEL_LOG_INFO))
    ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, KEL_LOG_INFO, "%s",
                  logbuf);
  if (view->rrl->log_only) return DNS_RRL_RESULT_OK;
  query_count_stat(client, verdict == DNS_RRL_RESULT_DROP ? dns_nsstatscounter_ratedropped
                                                          : dns_nsstatscounter_rateslipped);
  return verdict;
}

namespace {

void release_pass(qctx &ctx) {
  ns_client_t *client = ctx.client;
  query_putrdataset(client, &ctx.rdataset);
  query_putrdataset(client, &ctx.sigrdataset);
  if (ctx.fname != nullptr) query_releasename(client, &ctx.fname);
  if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
  // Zone and database are lent (see query_getzonedb), except the resumed
  // pass's cache database.
  if (ctx.eventdb != nullptr) dns_db_detach(&ctx.eventdb);
  ctx.db = nullptr;
  ctx.zone = nullptr;
  ctx.version = nullptr;
  ctx.noqname = nullptr;
}

// Takes a name buffer, a found name and rdatasets for a lookup.
kel_result_t prepare_lookup(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ctx.dbuf = query_getnamebuf(client);
  if (ctx.dbuf == nullptr) return DNS_R_SERVFAIL;
  ctx.fname = query_newname(client, ctx.dbuf, &ctx.b);
  ctx.rdataset = query_newrdataset(client);
  if (ctx.fname == nullptr || ctx.rdataset == nullptr) return DNS_R_SERVFAIL;
  if (query_wantdnssec(client) && (!ctx.is_zone || dns_db_issecure(ctx.db))) {
    ctx.sigrdataset = query_newrdataset(client);
    if (ctx.sigrdataset == nullptr) return DNS_R_SERVFAIL;
  }
  return KEL_R_SUCCESS;
}

// The referral: the NS rrset of the cut in the authority section, its glue
// in the additional section and, for a DNSSEC client, the DS or its proof.
void add_referral(qctx &ctx, dns_db_t *gluedb, bool cacheglue) {
  ns_client_t *client = ctx.client;
  dns_fixedname_t fixed;
  dns_name_t *dsname = dns_fixedname_initname(&fixed);
  dns_name_copy(ctx.fname, dsname, nullptr);
  client->query.gluedb = gluedb;
  client->query.isreferral = true;
  client->query.attributes &= ~NS_QUERYATTR_NOADDITIONAL;
  if (cacheglue) client->query.attributes |= NS_QUERYATTR_CACHEGLUEOK;
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                 DNS_SECTION_AUTHORITY);
  client->query.attributes &= ~NS_QUERYATTR_CACHEGLUEOK;
  client->query.gluedb = nullptr;
  if (query_wantdnssec(client)) query_addds(client, ctx.db, ctx.node, ctx.version, dsname);
}

void note_noqname(qctx &ctx, dns_rdataset_t *rdataset) {
  if (query_wantdnssec(ctx.client) && (rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0)
    ctx.noqname = rdataset;
}

void note_wildcard(qctx &ctx) {
  if (query_wantdnssec(ctx.client) && (ctx.fname->attributes & DNS_NAMEATTR_WILDCARD) != 0) {
    dns_name_copy(ctx.fname, dns_fixedname_initname(&ctx.wildcardname), nullptr);
    ctx.need_wildcardproof = true;
  }
}

// Copies the first record's target (CNAME or DNAME) into *target, a name
// backed by *rdataset's rdata.
kel_result_t alias_target(dns_rdataset_t *rdataset, dns_name_t *target) {
  kel_result_t result = dns_rdataset_first(rdataset);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rdataset, &rdata);
  if (rdataset->type == dns_rdatatype_cname) {
    dns_rdata_cname_t cname;
    result = dns_rdata_tostruct(&rdata, &cname, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    dns_name_clone(&cname.cname, target);
    dns_rdata_freestruct(&cname);
  } else {
    dns_rdata_dname_t dname;
    result = dns_rdata_tostruct(&rdata, &dname, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    dns_name_clone(&dname.dname, target);
    dns_rdata_freestruct(&dname);
  }
  return KEL_R_SUCCESS;
}

// A kept name in a name buffer, copied from src.
dns_name_t *kept_copy(ns_client_t *client, const dns_name_t *src) {
  kel_buffer_t *dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) return nullptr;
  kel_buffer_t b;
  dns_name_t *name = query_newname(client, dbuf, &b);
  if (name == nullptr) return nullptr;
  if (dns_name_copy(src, name, nullptr) != KEL_R_SUCCESS) {
    query_releasename(client, &name);
    return nullptr;
  }
  query_keepname(client, name, dbuf);
  return name;
}

// Moves the question's own A/AAAA rrset to the front of the additional
// section and marks it required, so a truncated referral keeps it.
void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype) {
  dns_message_t *m = client->message;
  dns_namelist_t &section = m->sections[DNS_SECTION_ADDITIONAL];
  for (dns_name_t *name = section.head; name != nullptr; name = name->link.next) {
    if (!dns_name_equal(name, client->query.qname)) continue;
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      if (rds->type != qtype) continue;
      // Name to the head of the section.
      if (section.head != name) {
        name->link.prev->link.next = name->link.next;
        if (name->link.next != nullptr)
          name->link.next->link.prev = name->link.prev;
        else
          section.tail = name->link.prev;
        name->link.prev = nullptr;
        name->link.next = section.head;
        section.head->link.prev = name;
        section.head = name;
      }
      // Rrset to the head of the name's list.
      if (name->list.head != rds) {
        rds->link.prev->link.next = rds->link.next;
        if (rds->link.next != nullptr)
          rds->link.next->link.prev = rds->link.prev;
        else
          name->list.tail = rds->link.prev;
        rds->link.prev = nullptr;
        rds->link.next = name->list.head;
        name->list.head->link.prev = rds;
        name->list.head = rds;
      }
      rds->attributes |= DNS_RDATASETATTR_REQUIRED;
      return;
    }
    return;
  }
}

// NSEC3 proof of a no-data answer from a zone without NSEC records.
void nodata_nsec3(qctx &ctx) {
  ns_client_t *client = ctx.client;
  dns_name_t *qname = client->query.qname;
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  query_findclosestnsec3(qname, ctx.db, ctx.version, client, ctx.rdataset, ctx.sigrdataset,
                         ctx.fname, true, found);
  if (!dns_rdataset_isassociated(ctx.rdataset)) return;
  unsigned int count = dns_name_countlabels(found);
  bool more = !dns_name_equal(qname, found) && !(ns_g_nonearest && ctx.qtype != dns_rdatatype_ds);
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                 DNS_SECTION_AUTHORITY);
  if (!more) return;
  // The next closer name: one label more than the closest encloser.
  dns_fixedname_t nextfixed;
  dns_name_t *next = dns_fixedname_initname(&nextfixed);
  unsigned int qcount = dns_name_countlabels(qname);
  dns_name_getlabelsequence(qname, qcount - count - 1, count + 1, next);
  if (fixfname(client, &ctx.fname, &ctx.dbuf, &ctx.b) != KEL_R_SUCCESS ||
      fixrdataset(client, &ctx.rdataset) != KEL_R_SUCCESS ||
      fixrdataset(client, &ctx.sigrdataset) != KEL_R_SUCCESS)
    return;
  query_findclosestnsec3(next, ctx.db, ctx.version, client, ctx.rdataset, ctx.sigrdataset,
                         ctx.fname, false, nullptr);
  if (dns_rdataset_isassociated(ctx.rdataset))
    query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                   DNS_SECTION_AUTHORITY);
}

// Every rrset of the node, for type ANY (or RRSIG/SIG: only signatures).
// Returns false when the pass must answer SERVFAIL.
bool answer_any(qctx &ctx, bool *nodata) {
  ns_client_t *client = ctx.client;
  *nodata = false;
  dns_rdatasetiter_t *it = nullptr;
  kel_result_t result = dns_db_allrdatasets(ctx.db, ctx.node, ctx.version, 0, &it);
  if (result != KEL_R_SUCCESS) return false;

  // The found name serves several rrsets: commit it first.
  dns_name_t *tname = ctx.fname;
  query_keepname(client, ctx.fname, ctx.dbuf);
  ctx.fname = nullptr;
  bool given = false;
  unsigned int n = 0;
  bool secure = ctx.is_zone && dns_db_issecure(ctx.db);
  // For AAAA filtering: data that is not the zone's may have an A the
  // cache does not hold.
  bool have_a = !ctx.is_zone, have_aaaa = false, have_dnssec = false;
  for (result = dns_rdatasetiter_first(it); result == KEL_R_SUCCESS;
       result = dns_rdatasetiter_next(it)) {
    dns_rdatasetiter_current(it, ctx.rdataset);
    dns_rdatatype_t t = ctx.rdataset->type;
    // A zone on its way to being signed hides its DNSSEC records from ANY.
    bool hide = ctx.is_zone && ctx.qtype == dns_rdatatype_any && !secure &&
                dns_rdatatype_isdnssec(t);
    if (!hide && (ctx.qtype == dns_rdatatype_any || ctx.qtype == t) && t != 0) {
      note_noqname(ctx, ctx.rdataset);
      query_rpz_capttl(client, ctx.rdataset);
      have_a = have_a || t == dns_rdatatype_a;
      have_aaaa = have_aaaa || t == dns_rdatatype_aaaa;
      have_dnssec = have_dnssec || dns_rdatatype_isdnssec(t);
      dns_rdataset_t *added = ctx.rdataset;
      dns_name_t *owner = tname;
      query_addrrset(client, &owner, &ctx.rdataset, nullptr, nullptr, DNS_SECTION_ANSWER);
      if (owner == nullptr) given = true;
      if (ctx.noqname == added) {
        query_addnoqnameproof(client, added);
        ctx.noqname = nullptr;
      }
      n++;
      if (ctx.rdataset != nullptr) dns_rdataset_disassociate(ctx.rdataset);
      else ctx.rdataset = query_newrdataset(client);
      if (ctx.rdataset == nullptr) break;
    } else {
      dns_rdataset_disassociate(ctx.rdataset);
    }
  }
  dns_rdatasetiter_destroy(&it);
  if (!given) dns_message_puttempname(client->message, &tname);
  if (ctx.qtype == dns_rdatatype_any &&
      (client->filter_aaaa == 2 ||
       (client->filter_aaaa == 1 && have_a && have_aaaa &&
        (!have_dnssec || !query_wantdnssec(client)))))
    client->attributes |= NS_CLIENTATTR_FILTER_AAAA;

  if (n == 0) {
    if ((ctx.qtype == dns_rdatatype_rrsig || ctx.qtype == dns_rdatatype_sig) &&
        result == KEL_R_NOMORE) {
      if (!ctx.is_zone) {
        ctx.authoritative = false;
        client->attributes &= ~NS_CLIENTATTR_RA;
        return true;
      }
      if (ctx.qtype == dns_rdatatype_rrsig && secure && ns_g_lctx != nullptr &&
          kel_log_wouldlog(ns_g_lctx, KEL_LOG_WARNING)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                      "missing signature for %s", namebuf);
      }
      *nodata = true;
      return fixfname(client, &ctx.fname, &ctx.dbuf, &ctx.b) == KEL_R_SUCCESS &&
             ctx.rdataset != nullptr;
    }
    return false;
  }
  return result == KEL_R_NOMORE || ctx.rdataset == nullptr;
}

// The root NS of the view's hints, when the cache has nothing at all.
kel_result_t find_hints(qctx &ctx, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci) {
  ns_client_t *client = ctx.client;
  release_pass(ctx);
  if (client->view->hints == nullptr) return KEL_R_FAILURE;
  ctx.db = client->view->hints;  // lent by the view
  ctx.is_zone = false;
  kel_result_t result = prepare_lookup(ctx);
  if (result != KEL_R_SUCCESS) return result;
  return dns_db_findext(ctx.db, dns_rootname, nullptr, dns_rdatatype_ns, 0, client->now,
                        &ctx.node, ctx.fname, cm, ci, ctx.rdataset, ctx.sigrdataset);
}

// NXDOMAIN redirection: the answer from the view's redirect zone, unless
// the client asked for DNSSEC and the non-existence is proven.
bool redirect(qctx &ctx, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci) {
  ns_client_t *client = ctx.client;
  dns_zone_t *rzone = client->view->redirect;
  if (rzone == nullptr) return false;
  if (query_wantdnssec(client)) {
    if (ctx.is_zone && dns_db_issecure(ctx.db)) return false;
    dns_rdataset_t *neg = ctx.rdataset;
    if (neg != nullptr && dns_rdataset_isassociated(neg)) {
      if (neg->trust == dns_trust_secure) return false;
      if ((neg->type == dns_rdatatype_nsec || neg->type == dns_rdatatype_nsec3) &&
          neg->trust == dns_trust_ultimate)
        return false;
      // A negative cache entry may carry its proof: never redirect it.
      if ((neg->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) return false;
    }
  }
  if (ns_client_checkaclsilent(client, nullptr, dns_zone_getqueryacl(rzone), true) !=
      KEL_R_SUCCESS)
    return false;
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(rzone, &db) != KEL_R_SUCCESS) return false;
  ns_dbversion_t *dbv = query_findversion(client, db);
  // The version record holds the database from here on, like any other
  // database of the request.
  dns_db_detach(&db);
  if (dbv == nullptr) return false;
  db = dbv->db;
  dns_rdataset_t *trdataset = query_newrdataset(client);
  if (trdataset == nullptr) return false;
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_findext(db, client->query.qname, dbv->version, ctx.qtype, 0,
                                       client->now, &node, found, cm, ci, trdataset, nullptr);
  if (result != KEL_R_SUCCESS || ctx.fname == nullptr ||
      dns_name_copy(found, ctx.fname, nullptr) != KEL_R_SUCCESS) {
    if (node != nullptr) dns_db_detachnode(db, &node);
    query_putrdataset(client, &trdataset);
    return false;
  }
  query_putrdataset(client, &ctx.rdataset);
  ctx.rdataset = trdataset;
  if (ctx.sigrdataset != nullptr && dns_rdataset_isassociated(ctx.sigrdataset))
    dns_rdataset_disassociate(ctx.sigrdataset);
  if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
  ctx.db = db;
  ctx.node = node;
  ctx.version = dbv->version;
  client->query.attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;
  return true;
}

void release_zone_delegation(qctx &ctx) {
  ns_client_t *client = ctx.client;
  query_putrdataset(client, &ctx.zrdataset);
  query_putrdataset(client, &ctx.zsigrdataset);
  if (ctx.zfname != nullptr) dns_message_puttempname(client->message, &ctx.zfname);
  ctx.zdb = nullptr;
  ctx.zversion = nullptr;
}

// Starts the fetch for the question; false when the pass must end with
// ctx.eresult.
bool recurse(qctx &ctx, dns_name_t *qdomain, dns_rdataset_t *nameservers) {
  ns_client_t *client = ctx.client;
  kel_result_t result =
      query_recurse(client, ctx.qtype, client->query.qname, qdomain, nameservers, ctx.resuming);
  if (result == KEL_R_SUCCESS) {
    client->query.attributes |= NS_QUERYATTR_RECURSING;
    return true;
  }
  ctx.eresult = result == DNS_R_DUPLICATE || result == DNS_R_DROP ? result : DNS_R_SERVFAIL;
  ctx.line = __LINE__;
  return false;
}

// DNS64: the question becomes A at the same name, the AAAA answer in hand
// kept for when nothing can be synthesized.
bool dns64_divert(qctx &ctx, std::uint32_t ttl) {
  ns_client_t *client = ctx.client;
  dns64_save(client, &ctx.rdataset, &ctx.sigrdataset, ttl);
  // The A lookup starts over at the database choice: the A records may be
  // elsewhere than the AAAA answer (a zone's delegation, not the cache).
  release_pass(ctx);
  if (ctx.zfname != nullptr || ctx.zrdataset != nullptr) release_zone_delegation(ctx);
  ctx.qtype = ctx.type = dns_rdatatype_a;
  client->query.attributes |= NS_QUERYATTR_DNS64;
  // The A lookup is examined by the policy zones afresh.
  query_rpz_reset(client, false);
  return true;
}

// A no-data answer: for an AAAA question DNS64 looks for A; for the A
// lookup of DNS64 that found nothing either, the AAAA answer goes out as
// it was (true: go back to the lookup).
bool dns64_nodata(qctx &ctx, std::uint32_t ttl) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  if ((q->attributes & NS_QUERYATTR_DNS64) != 0 && ctx.qtype == dns_rdatatype_a) {
    ctx.qtype = ctx.type = dns_rdatatype_aaaa;
    q->attributes &= ~NS_QUERYATTR_DNS64;
    if ((q->attributes & NS_QUERYATTR_DNS64EXCLUDE) == 0) {
      dns64_restore(client, &ctx.rdataset, &ctx.sigrdataset);
    } else {
      // The excluded addresses are not given: the A lookup's no data is.
      query_putrdataset(client, &q->dns64_aaaa);
      query_putrdataset(client, &q->dns64_sigaaaa);
    }
    return false;
  }
  if (!query_dns64_applies(client, ctx.qtype)) return false;
  return dns64_divert(ctx, ttl);
}

enum class filter_verdict { shown, fetching };

// AAAA filtering of an AAAA answer for an IPv4 client: hidden when the
// name also has A records; when the cache does not know, a fetch for A
// decides (the answer is sent when it is done, whatever it found).
filter_verdict filter_aaaa(qctx &ctx) {
  ns_client_t *client = ctx.client;
  int mode = client->filter_aaaa;
  if (mode == 0) return filter_verdict::shown;
  bool signed_aaaa = ctx.sigrdataset != nullptr && dns_rdataset_isassociated(ctx.sigrdataset);
  if (mode == 1 && query_wantdnssec(client) && signed_aaaa) return filter_verdict::shown;
  dns_rdataset_t a;
  dns_rdataset_init(&a);
  kel_result_t result = ctx.node == nullptr ? KEL_R_NOTFOUND
                                            : dns_db_findrdataset(ctx.db, ctx.node, ctx.version,
                                                                  dns_rdatatype_a, 0,
                                                                  client->now, &a, nullptr);
  bool negative = result == KEL_R_SUCCESS && (a.attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
  if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
  if (result == KEL_R_SUCCESS && !negative) {
    client->attributes |= NS_CLIENTATTR_FILTER_AAAA;
    return filter_verdict::shown;
  }
  if (!ctx.is_zone && result == KEL_R_NOTFOUND &&
      (client->query.attributes & NS_QUERYATTR_RECURSIONOK) != 0 &&
      query_recurse(client, dns_rdatatype_a, client->query.qname, nullptr, nullptr,
                    ctx.resuming) == KEL_R_SUCCESS) {
    client->attributes |= NS_CLIENTATTR_FILTER_AAAA_RC;
    client->query.attributes |= NS_QUERYATTR_RECURSING;
    return filter_verdict::fetching;
  }
  client->attributes &= ~NS_CLIENTATTR_FILTER_AAAA;
  return filter_verdict::shown;
}

kel_result_t query_find(ns_client_t *client, dns_fetchevent_t *event, dns_rdatatype_t qtype) {
  qctx ctx;
  ctx.client = client;
  kel_result_t result = KEL_R_SUCCESS;
  ns_query_t *q = &client->query;
  dns_message_t *m = client->message;
  dns_view_t *view = client->view;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  // The find of qname may take up what its prefetch worked out.
  ci.hint = &q->prefetched;

  // The AAAA filter mode of this client, also for the additional data of
  // answers of other types.
  client->filter_aaaa = query_filter_mode(client);
  if (event != nullptr && query_rpz_fetching(client)) {
    // A policy-check fetch is done: the question is looked up again, and
    // the check finds what the fetch learnt.
    qtype = query_rpz_fetched(client, event);
    event = nullptr;
    ctx.resuming = true;
  }
  if (event != nullptr) qtype = event->qtype;
  // What a fetch brought is no zone version's answer.
  if (event != nullptr || ctx.resuming) q->memo.eligible = false;
  ctx.qtype = qtype;
  ctx.type = (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig) ? dns_rdatatype_any
                                                                          : qtype;
  if (event != nullptr) {
    // What the fetch left: the cache's database, node and rrsets.
    ctx.resuming = true;
    ctx.eventdb = event->db;
    ctx.db = event->db;
    ctx.node = event->node;
    ctx.rdataset = event->rdataset;
    ctx.sigrdataset = event->sigrdataset;
    result = event->result;
    event->db = nullptr;
    event->node = nullptr;
    event->rdataset = event->sigrdataset = nullptr;
    ctx.is_zone = false;
    ctx.dbuf = query_getnamebuf(client);
    if (ctx.dbuf != nullptr) ctx.fname = query_newname(client, ctx.dbuf, &ctx.b);
    bool named = ctx.fname != nullptr &&
                 dns_name_copy(event->foundname, ctx.fname, nullptr) == KEL_R_SUCCESS;
    kel_event_t *ev = event;
    kel_event_free(&ev);
    if ((client->attributes & NS_CLIENTATTR_FILTER_AAAA_RC) != 0) {
      client->attributes &= ~NS_CLIENTATTR_FILTER_AAAA_RC;
      if (result == KEL_R_SUCCESS) client->attributes |= NS_CLIENTATTR_FILTER_AAAA;
      ctx.qtype = dns_rdatatype_aaaa;
      goto cleanup;
    }
    if (ctx.db == nullptr && dns64_a_pass(client, ctx.qtype)) {
      // DNS64's A fetch failed: the AAAA answer goes out as it was.
      ctx.qtype = ctx.type = dns_rdatatype_aaaa;
      result = DNS_R_NCACHENXRRSET;
      if (dns64_aaaa_instead(client, ctx.fname, &ctx.rdataset, &ctx.sigrdataset)) goto ncache;
      goto cleanup;
    }
    if (ctx.db == nullptr) {
      // The fetch failed: nothing to answer with.
      QUERY_ERROR(result == DNS_R_SERVFAIL ? result : kel_result_t(DNS_R_SERVFAIL));
      goto cleanup;
    }
    if (!named) {
      QUERY_ERROR(DNS_R_SERVFAIL);
      goto cleanup;
    }
    goto resume;
  }

restart:
  // A hint is for the pass whose prefetch made it (qname is its name).
  q->prefetched.db = nullptr;
  ctx.want_restart = false;
  ctx.authoritative = false;
  ctx.version = nullptr;
  ctx.need_wildcardproof = false;
  ctx.eresult = KEL_R_SUCCESS;
  ctx.is_staticstub = false;

  if (view->checknames && !dns_rdata_checkowner(q->qname, m->rdclass, ctx.qtype, false)) {
    if (ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_ERROR)) {
      char namebuf[DNS_NAME_FORMATSIZE], typebuf[64], classbuf[32];
      dns_name_format(q->qname, namebuf, sizeof(namebuf));
      dns_rdatatype_format(ctx.qtype, typebuf, sizeof(typebuf));
      dns_rdataclass_format(m->rdclass, classbuf, sizeof(classbuf));
      ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, KEL_LOG_ERROR,
                    "check-names failure %s/%s/%s", namebuf, typebuf, classbuf);
    }
    QUERY_ERROR(DNS_R_REFUSED);
    goto cleanup;
  }

  {
    ctx.options &= DNS_GETDB_NOLOG;
    if (dns_rdatatype_atparent(ctx.qtype) && !is_root(q->qname)) ctx.options |= DNS_GETDB_NOEXACT;
    kel_result_t result = query_getdb(client, q->qname, ctx.qtype, ctx.options, &ctx.zone,
                                      &ctx.db, &ctx.version, &ctx.is_zone);
    if ((result != KEL_R_SUCCESS || !ctx.is_zone) && (ctx.options & DNS_GETDB_NOEXACT) != 0 &&
        ctx.qtype == dns_rdatatype_ds) {
      // A DS question for the apex of a zone we also serve as parent-less:
      // the child zone answers it.
      dns_zone_t *tzone = nullptr;
      dns_db_t *tdb = nullptr;
      dns_dbversion_t *tversion = nullptr;
      kel_result_t tresult = query_getzonedb(client, q->qname, ctx.qtype, DNS_GETDB_PARTIAL,
                                             &tzone, &tdb, &tversion);
      if (tresult == KEL_R_SUCCESS) {
        ctx.options &= ~DNS_GETDB_NOEXACT;
        ctx.db = tdb;
        ctx.zone = tzone;
        ctx.version = tversion;
        ctx.is_zone = true;
        result = KEL_R_SUCCESS;
      }
    }
    if (result != KEL_R_SUCCESS) {
      if (result == DNS_R_REFUSED) {
        query_inc_stats(client, (q->attributes & NS_QUERYATTR_WANTRECURSION) != 0
                                    ? dns_nsstatscounter_recurserej
                                    : dns_nsstatscounter_authrej);
        if ((q->attributes & NS_QUERYATTR_PARTIALANSWER) == 0) QUERY_ERROR(DNS_R_REFUSED);
      } else {
        QUERY_ERROR(DNS_R_SERVFAIL);
      }
      goto cleanup;
    }
  }

  if (ctx.is_zone) {
    ctx.authoritative = true;
    if (ctx.zone != nullptr && dns_zone_gettype(ctx.zone) == dns_zone_staticstub)
      ctx.is_staticstub = true;
  }
  if (q->restarts == 0 && !q->authdbset) {
    if (ctx.is_zone) {
      q->authzone = ctx.zone;
      q->authdb = ctx.db;
    }
    q->authdbset = true;
  }
  // A repeated question of the same zone version: the response is the
  // one rendered before (the view, its ACLs and the zone's have passed).
  if (!ctx.is_zone || ctx.is_staticstub) {
    q->memo.eligible = false;
  } else if (q->restarts == 0 && q->memo.eligible && !q->memo.pending) {
    switch (query_memo_answer(client, ctx.db, ctx.version)) {
      case memo_outcome::sent:
        release_pass(ctx);
        ns_client_detach(&client);
        return KEL_R_SUCCESS;
      case memo_outcome::dropped:
        QUERY_ERROR(DNS_R_DROP);
        goto cleanup;
      case memo_outcome::lookup:
        break;
    }
  }

db_find : {
  // A find in the cache (a zone's delegation searched for a better one)
  // gives no zone version's answer.
  if (!ctx.is_zone) q->memo.eligible = false;
  if (prepare_lookup(ctx) != KEL_R_SUCCESS) {
    QUERY_ERROR(DNS_R_SERVFAIL);
    goto cleanup;
  }
  result = dns_db_findext(ctx.db, q->qname, ctx.version, ctx.type, q->dboptions, client->now,
                          &ctx.node, ctx.fname, &cm, &ci, ctx.rdataset, ctx.sigrdataset);
resume:

  if (!ctx.is_zone) {
    switch (result) {
      case DNS_R_GLUE:
      case DNS_R_ZONECUT:
      case DNS_R_EMPTYNAME:
      case DNS_R_NXRRSET:
      case DNS_R_EMPTYWILD:
      case DNS_R_NXDOMAIN:
        // Results only a zone gives: a cache standing in with a zone's
        // database holds nothing for the name.
        result = KEL_R_NOTFOUND;
        break;
      default:
        break;
    }
  } else if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET) {
    // Negative cache entries never come from a zone.
    QUERY_ERROR(DNS_R_SERVFAIL);
    goto cleanup;
  }

  if (view->rrl != nullptr) {
    switch (rate_limit(ctx, result)) {
      case DNS_RRL_RESULT_DROP:
        QUERY_ERROR(DNS_R_DROP);
        goto cleanup;
      case DNS_RRL_RESULT_SLIP:
        // What the message holds so far goes out once, from the end step.
        goto cleanup;
      default:
        break;
    }
  }

  if (view->rpzs != nullptr) {
    const rpz_pass_t pass{&ctx.zone,     &ctx.db,       &ctx.version, &ctx.node,
                          &ctx.rdataset, &ctx.sigrdataset, &ctx.fname, ctx.dbuf,
                          &ctx.is_zone,  &ctx.eventdb};
    switch (query_rpz(client, ctx.qtype, &result, pass)) {
      case rpz_outcome_t::servfail:
        QUERY_ERROR(DNS_R_SERVFAIL);
        goto cleanup;
      case rpz_outcome_t::answered:
      case rpz_outcome_t::fetching:
        goto cleanup;
      case rpz_outcome_t::dropped:
        QUERY_ERROR(result);
        goto cleanup;
      case rpz_outcome_t::restart:
        q->attributes |= NS_QUERYATTR_PARTIALANSWER;
        ctx.want_restart = true;
        goto cleanup;
      default:
        break;
    }
  }

  if (result == KEL_R_NOTFOUND && !ctx.is_zone) {
    result = find_hints(ctx, &cm, &ci);
    if (result != KEL_R_SUCCESS && result != DNS_R_DELEGATION &&
        result != KEL_R_FAILURE && (q->attributes & NS_QUERYATTR_RECURSIONOK) != 0) {
      // No root servers known at all: the fetch may still get an answer
      // (forwarders).
      release_pass(ctx);
      recurse(ctx, nullptr, nullptr);
      goto cleanup;
    }
    if (result == KEL_R_FAILURE || (result != KEL_R_SUCCESS && result != DNS_R_DELEGATION)) {
      QUERY_ERROR(DNS_R_SERVFAIL);
      goto cleanup;
    }
    result = DNS_R_DELEGATION;
  }

  switch (result) {
    case KEL_R_SUCCESS:
      break;
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      INSIST(ctx.is_zone);
      ctx.authoritative = false;
      break;
    case DNS_R_DELEGATION:
      ctx.authoritative = false;
      if (ctx.is_zone && (ctx.options & DNS_GETDB_NOEXACT) != 0 &&
          ctx.qtype == dns_rdatatype_ds) {
        dns_zone_t *tzone = nullptr;
        dns_db_t *tdb = nullptr;
        dns_dbversion_t *tversion = nullptr;
        kel_result_t tresult = query_getzonedb(client, q->qname, ctx.qtype, DNS_GETDB_PARTIAL,
                                               &tzone, &tdb, &tversion);
        if (tresult == KEL_R_SUCCESS) {
          ctx.options &= ~DNS_GETDB_NOEXACT;
          release_pass(ctx);
          ctx.db = tdb;
          ctx.zone = tzone;
          ctx.version = tversion;
          ctx.authoritative = true;
          goto db_find;
        }
      }
      if (ctx.is_zone) {
        if ((q->attributes & NS_QUERYATTR_RECURSIONOK) == 0 ||
            (q->attributes & NS_QUERYATTR_CACHEOK) == 0 || client->view->cachedb == nullptr) {
          // Without recursion the delegation is the answer.
          add_referral(ctx, ctx.db, false);
          goto cleanup;
        }
        // The cache may know better (a deeper cut, or the answer): keep
        // this delegation while it is searched.
        query_keepname(client, ctx.fname, ctx.dbuf);
        ctx.zfname = ctx.fname;
        ctx.fname = nullptr;
        ctx.zrdataset = ctx.rdataset;
        ctx.rdataset = nullptr;
        ctx.zsigrdataset = ctx.sigrdataset;
        ctx.sigrdataset = nullptr;
        ctx.zdb = ctx.db;
        ctx.zversion = ctx.version;
        if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
        ctx.db = client->view->cachedb;
        ctx.version = nullptr;
        ctx.is_zone = false;
        goto db_find;
      }
      if (ctx.zfname != nullptr &&
          (!dns_name_issubdomain(ctx.fname, ctx.zfname) ||
           (ctx.is_staticstub && dns_name_equal(ctx.fname, ctx.zfname)))) {
        // The zone's delegation is deeper (or is a static-stub zone's own):
        // it wins over the cache's.
        query_putrdataset(client, &ctx.rdataset);
        query_putrdataset(client, &ctx.sigrdataset);
        query_releasename(client, &ctx.fname);
        if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
        ctx.fname = ctx.zfname;
        ctx.zfname = nullptr;
        ctx.dbuf = nullptr;
        ctx.rdataset = ctx.zrdataset;
        ctx.zrdataset = nullptr;
        ctx.sigrdataset = ctx.zsigrdataset;
        ctx.zsigrdataset = nullptr;
        ctx.version = ctx.zversion;
        if (ctx.eventdb != nullptr) dns_db_detach(&ctx.eventdb);
        ctx.db = ctx.zdb;
      }
      if ((q->attributes & NS_QUERYATTR_RECURSIONOK) != 0) {
        // A zone's own delegation (a static-stub zone, or a zone served
        // here) is where the fetch must start.  One from the cache or the
        // hints the resolver finds again itself, after the forwarders
        // that may cover the name.
        if (dns_rdatatype_atparent(ctx.qtype) || ctx.db != ctx.zdb || ctx.zdb == nullptr)
          recurse(ctx, nullptr, nullptr);
        else
          recurse(ctx, ctx.fname, ctx.rdataset);
        goto cleanup;
      }
      // Without recursion the delegation is the answer.
      add_referral(ctx, ctx.zdb, true);
      goto cleanup;
    case DNS_R_EMPTYNAME:
    case DNS_R_NXRRSET:
      INSIST(ctx.is_zone);
      if (dns64_nodata(ctx, dns64_ttl(ctx.db, ctx.version))) goto restart;
      goto nxrrset;
    case DNS_R_EMPTYWILD:
    case DNS_R_NXDOMAIN: {
      INSIST(ctx.is_zone);
      if (result == DNS_R_NXDOMAIN && redirect(ctx, &cm, &ci)) goto positive;
      if (dns_rdataset_isassociated(ctx.rdataset))
        query_keepname(client, ctx.fname, ctx.dbuf);
      else
        query_releasename(client, &ctx.fname);
      unsigned int ttl = UINT32_MAX;
      if (ctx.qtype == dns_rdatatype_soa && ctx.zone != nullptr &&
          dns_zone_getzeronosoattl(ctx.zone))
        ttl = 0;
      kel_result_t sresult = query_addsoa(client, ctx.db, ctx.version, ttl,
                                          dns_rdataset_isassociated(ctx.rdataset));
      if (sresult != KEL_R_SUCCESS) {
        QUERY_ERROR(sresult);
        goto cleanup;
      }
      if (query_wantdnssec(client)) {
        if (dns_rdataset_isassociated(ctx.rdataset) && ctx.fname != nullptr)
          query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, nullptr,
                         DNS_SECTION_AUTHORITY);
        query_addwildcardproof(client, ctx.db, ctx.version, q->qname, false, false);
      }
      m->rcode = result == DNS_R_NXDOMAIN ? dns_rcode_nxdomain : dns_rcode_noerror;
      goto cleanup;
    }
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      INSIST(!ctx.is_zone);
      if (result == DNS_R_NCACHENXRRSET && dns64_nodata(ctx, ctx.rdataset->ttl)) goto restart;
      if (result == DNS_R_NCACHENXDOMAIN && dns64_a_pass(client, ctx.qtype)) {
        // No A is no reason for NXDOMAIN: the AAAA answer goes out as it was.
        ctx.qtype = ctx.type = dns_rdatatype_aaaa;
        result = DNS_R_NCACHENXRRSET;
        if (!dns64_aaaa_instead(client, ctx.fname, &ctx.rdataset, &ctx.sigrdataset))
          goto cleanup;
      }
      if (result == DNS_R_NCACHENXDOMAIN && redirect(ctx, &cm, &ci)) goto positive;
    ncache:
      ctx.authoritative = false;
      if (result == DNS_R_NCACHENXDOMAIN) m->rcode = dns_rcode_nxdomain;
      // The negative entry itself, unchanged, under the found name.
      query_keepname(client, ctx.fname, ctx.dbuf);
      dns_message_addname(m, ctx.fname, DNS_SECTION_AUTHORITY);
      {
        // The entry bypasses query_addrrset: AD only from a validated one.
        if (ctx.rdataset->trust != dns_trust_secure) q->attributes &= ~NS_QUERYATTR_SECURE;
        dns_name_t *owner = ctx.fname;
        ctx.fname = nullptr;
        ctx.rdataset->link.prev = owner->list.tail;
        ctx.rdataset->link.next = nullptr;
        if (owner->list.tail != nullptr)
          owner->list.tail->link.next = ctx.rdataset;
        else
          owner->list.head = ctx.rdataset;
        owner->list.tail = ctx.rdataset;
        ctx.rdataset = nullptr;
      }
      goto cleanup;
    case DNS_R_CNAME: {
      note_wildcard(ctx);
      note_noqname(ctx, ctx.rdataset);
      dns_rdataset_t *trdataset = ctx.rdataset;
      dns_rdataset_t *noqname = ctx.noqname;
      query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                     DNS_SECTION_ANSWER);
      if (noqname != nullptr) query_addnoqnameproof(client, noqname);
      ctx.noqname = nullptr;
      q->attributes |= NS_QUERYATTR_PARTIALANSWER;
      dns_name_t target;
      dns_name_init(&target, nullptr);
      if (alias_target(trdataset, &target) != KEL_R_SUCCESS) goto cleanup;
      dns_name_t *tname = kept_copy(client, &target);
      if (tname == nullptr) goto cleanup;
      ns_client_qnamereplace(client, tname);
      ctx.want_restart = true;
      if ((q->attributes & NS_QUERYATTR_WANTRECURSION) == 0) ctx.options |= DNS_GETDB_NOLOG;
      goto addauth;
    }
    case DNS_R_DNAME: {
      int order;
      unsigned int nlabels;
      dns_namereln_t reln = dns_name_fullcompare(q->qname, ctx.fname, &order, &nlabels);
      INSIST(reln == dns_namereln_subdomain);
      note_wildcard(ctx);
      dns_rdataset_t *trdataset = ctx.rdataset;
      query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                     DNS_SECTION_ANSWER);
      q->attributes |= NS_QUERYATTR_PARTIALANSWER;
      dns_name_t target;
      dns_name_init(&target, nullptr);
      if (alias_target(trdataset, &target) != KEL_R_SUCCESS) goto cleanup;
      dns_fixedname_t prefixfixed;
      dns_name_t *prefix = dns_fixedname_initname(&prefixfixed);
      dns_name_split(q->qname, nlabels, prefix, nullptr);
      ctx.dbuf = query_getnamebuf(client);
      if (ctx.dbuf == nullptr) goto cleanup;
      ctx.fname = query_newname(client, ctx.dbuf, &ctx.b);
      if (ctx.fname == nullptr) goto cleanup;
      kel_result_t cresult = dns_name_concatenate(prefix, &target, ctx.fname, nullptr);
      if (cresult != KEL_R_SUCCESS) {
        if (cresult == DNS_R_NAMETOOLONG) m->rcode = dns_rcode_yxdomain;
        goto cleanup;
      }
      query_keepname(client, ctx.fname, ctx.dbuf);
      dns_name_t *newname = ctx.fname;
      ctx.fname = nullptr;
      // The synthesized CNAME carries the DNAME's trust and TTL, unsigned.
      if (query_add_cname(client, q->qname, newname, trdataset->trust, trdataset->ttl) !=
          KEL_R_SUCCESS) {
        dns_message_puttempname(m, &newname);
        goto cleanup;
      }
      ns_client_qnamereplace(client, newname);
      ctx.want_restart = true;
      if ((q->attributes & NS_QUERYATTR_WANTRECURSION) == 0) ctx.options |= DNS_GETDB_NOLOG;
      goto addauth;
    }
    default:
      QUERY_ERROR(DNS_R_SERVFAIL);
      goto cleanup;
  }
}

  // Positive answer.
positive:
  note_wildcard(ctx);
  if ((q->attributes & NS_QUERYATTR_DNS64) != 0 && ctx.qtype == dns_rdatatype_a) {
    // The A records of a DNS64 pass become the AAAA answer.
    ctx.qtype = ctx.type = dns_rdatatype_aaaa;
    kel_result_t sresult =
        query_dns64(client, &ctx.fname, ctx.rdataset, ctx.sigrdataset, ctx.dbuf);
    q->attributes &= ~NS_QUERYATTR_DNS64;
    if (sresult == KEL_R_SUCCESS) goto addauth;
    if (sresult != KEL_R_NOMORE) {
      QUERY_ERROR(sresult);
      goto cleanup;
    }
    if ((q->attributes & NS_QUERYATTR_DNS64EXCLUDE) != 0) {
      // Every AAAA was excluded and nothing could be made: no data.
      if (ctx.is_zone) (void)query_addsoa(client, ctx.db, ctx.version, 600, false);
      goto cleanup;
    }
    dns64_restore(client, &ctx.rdataset, &ctx.sigrdataset);
    if (ctx.is_zone) goto nxrrset;
    goto ncache;
  }
  if (ctx.qtype == dns_rdatatype_aaaa && query_dns64_applies(client, ctx.qtype) &&
      (q->attributes & NS_QUERYATTR_DNS64EXCLUDE) == 0 &&
      !dns64_aaaaok(client, ctx.rdataset, ctx.sigrdataset)) {
    // Every address is excluded: synthesize from the A records instead.
    q->attributes |= NS_QUERYATTR_DNS64EXCLUDE;
    if (dns64_divert(ctx, ctx.rdataset->ttl)) goto restart;
  }
  if (ctx.qtype == dns_rdatatype_aaaa) {
    switch (filter_aaaa(ctx)) {
      case filter_verdict::fetching:
        // The answer is built; the A fetch decides whether it is shown.
        query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                       DNS_SECTION_ANSWER);
        goto cleanup;
      default:
        break;
    }
    if (client->query.dns64_aaaaok != nullptr) {
      query_filter64(client, &ctx.fname, ctx.rdataset, ctx.dbuf);
      goto addauth;
    }
  }
  if (ctx.type == dns_rdatatype_any) {
    bool nodata = false;
    if (!answer_any(ctx, &nodata)) {
      QUERY_ERROR(DNS_R_SERVFAIL);
      goto cleanup;
    }
    if (nodata) goto nxrrset;
    goto addauth;
  }
  note_noqname(ctx, ctx.rdataset);
  if (ctx.is_zone && ctx.qtype == dns_rdatatype_ns && is_root(q->qname))
    q->attributes &= ~NS_QUERYATTR_NOADDITIONAL;
  {
    dns_rdataset_t *noqname = ctx.noqname;
    query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, ctx.dbuf,
                   DNS_SECTION_ANSWER);
    if (noqname != nullptr) query_addnoqnameproof(client, noqname);
    ctx.noqname = nullptr;
  }
  goto addauth;

nxrrset:
  if (!dns_rdataset_isassociated(ctx.rdataset) && query_wantdnssec(client)) {
    if ((ctx.fname->attributes & DNS_NAMEATTR_WILDCARD) == 0) {
      nodata_nsec3(ctx);
    } else {
      query_releasename(client, &ctx.fname);
      query_addwildcardproof(client, ctx.db, ctx.version, q->qname, false, true);
    }
  }
  if (ctx.fname != nullptr) {
    if (ctx.rdataset != nullptr && dns_rdataset_isassociated(ctx.rdataset))
      query_keepname(client, ctx.fname, ctx.dbuf);
    else
      query_releasename(client, &ctx.fname);
  }
  {
    bool associated = ctx.rdataset != nullptr && dns_rdataset_isassociated(ctx.rdataset);
    kel_result_t sresult = query_addsoa(client, ctx.db, ctx.version, UINT32_MAX, associated);
    if (sresult != KEL_R_SUCCESS) {
      QUERY_ERROR(sresult);
      goto cleanup;
    }
    if (query_wantdnssec(client) && associated)
      query_addnxrrsetnsec(client, ctx.db, ctx.version, &ctx.fname, &ctx.rdataset,
                           &ctx.sigrdataset);
  }
  goto cleanup;

addauth:
  if (!ctx.want_restart && (q->attributes & NS_QUERYATTR_NOAUTHORITY) == 0) {
    if (ctx.is_zone) {
      if (!((ctx.qtype == dns_rdatatype_ns || ctx.qtype == dns_rdatatype_any) &&
            dns_name_equal(q->qname, dns_db_origin(ctx.db))))
        (void)query_addns(client, ctx.db, ctx.version);
    } else if (ctx.qtype != dns_rdatatype_ns) {
      if (ctx.fname != nullptr) query_releasename(client, &ctx.fname);
      query_addbestns(client);
    }
  }
  if (ctx.need_wildcardproof && dns_db_issecure(ctx.db))
    query_addwildcardproof(client, ctx.db, ctx.version, dns_fixedname_name(&ctx.wildcardname),
                           true, false);

cleanup:
  release_pass(ctx);
  if (ctx.zfname != nullptr || ctx.zrdataset != nullptr) release_zone_delegation(ctx);
  if ((q->attributes & NS_QUERYATTR_RECURSING) != 0) {
    // The fetch resumes this request; its client reference stays, and so
    // do its zones, whatever happens to the view meanwhile.
    query_holdzones(client);
    return ctx.eresult;
  }
  if (q->restarts == 0 && !ctx.authoritative) m->flags &= ~DNS_MESSAGEFLAG_AA;

  if (ctx.want_restart && q->restarts < NS_QUERY_MAX_RESTARTS) {
    q->restarts++;
    goto restart;
  }
  kel_result_t outcome = ctx.eresult;

  if (ctx.eresult != KEL_R_SUCCESS &&
      ((q->attributes & NS_QUERYATTR_PARTIALANSWER) == 0 ||
       (q->attributes & NS_QUERYATTR_WANTRECURSION) != 0 || ctx.eresult == DNS_R_DROP)) {
    if (ctx.eresult == DNS_R_DUPLICATE || ctx.eresult == DNS_R_DROP)
      query_next(client, ctx.eresult);
    else
      query_error(client, ctx.eresult, "query_find.cpp", ctx.line);
  } else {
    setup_query_sortlist(client);
    if (m->sections[DNS_SECTION_ANSWER].head == nullptr && m->rcode == dns_rcode_noerror &&
        (ctx.qtype == dns_rdatatype_a || ctx.qtype == dns_rdatatype_aaaa))
      answer_in_glue(client, ctx.qtype);
    if (m->rcode == dns_rcode_nxdomain && view->auth_nxdomain) m->flags |= DNS_MESSAGEFLAG_AA;
    if (ctx.resuming &&
        (m->sections[DNS_SECTION_ANSWER].head == nullptr || m->rcode != dns_rcode_noerror))
      outcome = KEL_R_FAILURE;
    query_memo_decide(client);
    query_send(client);
  }
  ns_client_detach(&client);
  return outcome;
}

}  // namespace

void query_find_start(ns_client_t *client, dns_rdatatype_t qtype) {
  ns_client_t *qclient = nullptr;
  ns_client_attach(client, &qclient);
  (void)query_find(qclient, nullptr, qtype);
}

kel_result_t query_find_resume(ns_client_t *client, dns_fetchevent_t *event) {
  return query_find(client, event, 0);
}
