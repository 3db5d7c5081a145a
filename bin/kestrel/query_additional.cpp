// Additional-section processing: the addresses of names that the records
// of a response point at (NS, MX, SRV targets ...), taken from the
// authoritative zone, the cache or the glue of the referral being built.
#include <algorithm>
#include <iterator>

#include <dns/acache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/order.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "query_p.h"

namespace {

void name_append(dns_name_t *name, dns_rdataset_t *rdataset) {
  rdataset->link.prev = name->list.tail;
  rdataset->link.next = nullptr;
  if (name->list.tail != nullptr)
    name->list.tail->link.next = rdataset;
  else
    name->list.head = rdataset;
  name->list.tail = rdataset;
}

kel_result_t query_addadditional(void *arg, const dns_name_t *name, dns_rdatatype_t qtype);

// Whether the zone table would give the answer's own zone for name.  When
// no other zone lies below that zone, being at or below its origin is
// enough.  That is asked of the table once per request at most, and only
// for a zone the client's last requests did not already ask about at the
// table's present stamp.
bool in_authzone(ns_client_t *client, const dns_name_t *name) {
  ns_query_t *q = &client->query;
  dns_zt_t *zt = client->view->zonetable;
  if (!q->authleafknown) {
    const std::uint64_t stamp = dns_zt_stamp(zt);
    auto *known = std::find_if(std::begin(q->leafknown), std::end(q->leafknown),
                               [&](const auto &k) { return k.zone == q->authzone; });
    if (known == std::end(q->leafknown) || known->stamp != stamp) {
      if (known == std::end(q->leafknown))
        known = &q->leafknown[q->leafnext++ % std::size(q->leafknown)];
      *known = {q->authzone, stamp, dns_zt_isleaf(zt, q->authzone)};
    }
    q->authleaf = known->leaf;
    q->authleafknown = true;
  }
  if (q->authleaf) return dns_name_issubdomain(name, dns_zone_getorigin(q->authzone));
  return dns_zt_findis(zt, name, 0, q->authzone, nullptr);
}

// The zone database for an additional name (lent, as all databases of the
// request).  Most targets lie in the answer's own zone: then that zone and
// database serve without a second zone-table search; the table still
// decides, so a closer zone below the answer's is never passed over.
kel_result_t additional_zonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                               dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp) {
  ns_query_t *q = &client->query;
  if (q->authzone == nullptr && query_authdlzdb(client, name)) {
    kel_result_t result =
        query_validatezonedb(client, name, qtype, DNS_GETDB_NOLOG, nullptr, q->authdb, versionp);
    if (result == KEL_R_SUCCESS) *dbp = q->authdb;
    return result;
  }
  if (q->authzone == nullptr || q->authdb == nullptr || !in_authzone(client, name))
    return query_getzonedb(client, name, qtype, DNS_GETDB_NOLOG, zonep, dbp, versionp);
  kel_result_t result =
      query_validatezonedb(client, name, qtype, DNS_GETDB_NOLOG, q->authzone, q->authdb, versionp);
  if (result != KEL_R_SUCCESS) return result;
  *zonep = q->authzone;
  *dbp = q->authdb;
  return KEL_R_SUCCESS;
}

struct addctx {
  ns_client_t *client;
  dns_rdataset_t *rdataset;
};

kel_result_t add_additional(addctx *actx, const dns_name_t *name, dns_rdatatype_t qtype,
                            dns_acache_t *acache);

// Addresses through the view's additional-data cache, when it has one:
// it remembers, per rdataset of the answer and target name, what the
// zone lookup found, so a repeated answer skips the search.
kel_result_t query_addadditional2(void *arg, const dns_name_t *name, dns_rdatatype_t qtype) {
  auto *actx = static_cast<addctx *>(arg);
  dns_acache_t *acache = qtype == dns_rdatatype_a ? actx->client->view->acache : nullptr;
  return add_additional(actx, name, qtype, acache);
}

kel_result_t query_addadditional(void *arg, const dns_name_t *name, dns_rdatatype_t qtype) {
  return add_additional(static_cast<addctx *>(arg), name, qtype, nullptr);
}

// What a lookup of name in source (the zone, or the referral's glue)
// found, as the cache recorded it or as a search gives it (and then
// recorded): on a recorded answer KEL_R_SUCCESS with the found name and,
// through the entry, the address rrsets at the node, or KEL_R_NOTFOUND
// when the source has nothing for the name; else the search's result.
kel_result_t lookup_cached(addctx *actx, const dns_name_t *name, unsigned int source,
                           unsigned int options, dns_acache_t *acache, dns_db_t *db,
                           dns_dbversion_t *version, dns_clientinfomethods_t *cm,
                           dns_clientinfo_t *ci, dns_dbnode_t **nodep, dns_name_t *fname,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                           const dns_acacheentry_t **entryp) {
  ns_client_t *client = actx->client;
  const dns_acacheentry_t *entry = nullptr;
  if (dns_rdataset_getadditional(actx->rdataset, name, source, dns_rdatatype_a, acache, db,
                                 version, options, &entry) == KEL_R_SUCCESS) {
    if (!dns_acacheentry_found(entry)) return KEL_R_NOTFOUND;
    if (dns_acacheentry_name(entry, name, fname) != KEL_R_SUCCESS) return KEL_R_NOTFOUND;
    *entryp = entry;
    return KEL_R_SUCCESS;
  }
  kel_result_t result = dns_db_findext(db, name, version, dns_rdatatype_any, options, client->now,
                                       nodep, fname, cm, ci, rdataset, sigrdataset);
  // Glue is what a search that may look below a cut finds there.
  const bool found = result == KEL_R_SUCCESS ||
                     (source == DNS_ACACHE_GLUE &&
                      (result == DNS_R_ZONECUT || result == DNS_R_GLUE));
  if (dns_rdataset_setadditional(actx->rdataset, name, source, dns_rdatatype_a, acache, db,
                                 version, options, found ? *nodep : nullptr, fname,
                                 &entry) == KEL_R_SUCCESS &&
      dns_acacheentry_found(entry)) {
    *entryp = entry;
  }
  return result;
}

kel_result_t add_additional(addctx *actx, const dns_name_t *name, dns_rdatatype_t qtype,
                            dns_acache_t *acache) {
  ns_client_t *client = actx->client;
  REQUIRE(qtype != dns_rdatatype_any);

  if (!query_wantdnssec(client) && dns_rdatatype_isdnssec(qtype)) return KEL_R_SUCCESS;
  dns_rdatatype_t type = qtype == dns_rdatatype_a ? dns_rdatatype_any : qtype;

  kel_result_t eresult = KEL_R_SUCCESS;
  dns_name_t *fname = nullptr, *mname = nullptr;
  dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
  dns_rdataset_t *trdataset = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_db_t *db = nullptr;
  dns_zone_t *zone = nullptr;
  dns_dbversion_t *version = nullptr;
  const dns_acacheentry_t *entry = nullptr;
  bool added_something = false, need_addname = false, added_a = false;
  // Addresses found in the cache that still wait for validation are given
  // only once their signatures prove them; with the additional-data cache
  // on, so is glue.
  bool from_cache = false;
  ns_presence_t present;
  kel_buffer_t b;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  kel_result_t result;

  kel_buffer_t *dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) goto cleanup;
  fname = query_newname(client, dbuf, &b);
  rdataset = query_newrdataset(client);
  if (fname == nullptr || rdataset == nullptr) goto cleanup;
  if (query_wantdnssec(client)) {
    sigrdataset = query_newrdataset(client);
    if (sigrdataset == nullptr) goto cleanup;
  }

  // Zone data.
  result = additional_zonedb(client, name, qtype, &zone, &db, &version);
  if (result == KEL_R_SUCCESS) {
    const unsigned int options = client->query.dboptions;
    result = acache != nullptr
                 ? lookup_cached(actx, name, DNS_ACACHE_ZONE, options, acache, db, version, &cm,
                                 &ci, &node, fname, rdataset, sigrdataset, &entry)
                 : dns_db_findext(db, name, version, type, options, client->now, &node, fname,
                                  &cm, &ci, rdataset, sigrdataset);
    if (result == KEL_R_SUCCESS) {
      if (sigrdataset != nullptr && !dns_db_issecure(db) && dns_rdataset_isassociated(sigrdataset))
        dns_rdataset_disassociate(sigrdataset);
      goto found;
    }
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
      dns_rdataset_disassociate(sigrdataset);
    if (node != nullptr) dns_db_detachnode(db, &node);
    version = nullptr;
    db = nullptr;
  }
  zone = nullptr;

  // Cache.
  result = query_getcachedb(client, name, qtype, &db, DNS_GETDB_NOLOG);
  if (result == KEL_R_SUCCESS) {
    if (sigrdataset == nullptr) sigrdataset = query_newrdataset(client);
    if (sigrdataset != nullptr) {
      // The search for the node also stops at data still to be proven:
      // each address read from it is proven (or left out) below.
      const unsigned int options = client->query.dboptions | DNS_DBFIND_GLUEOK |
                                   DNS_DBFIND_ADDITIONALOK |
                                   (type == dns_rdatatype_any ? DNS_DBFIND_PENDINGOK : 0u);
      result = dns_db_findext(db, name, version, type, options, client->now, &node, fname, &cm,
                              &ci, rdataset, sigrdataset);
      if (result == DNS_R_GLUE && validate(client, db, fname, rdataset, sigrdataset))
        result = KEL_R_SUCCESS;
      if (!query_wantdnssec(client)) query_putrdataset(client, &sigrdataset);
      if (result == KEL_R_SUCCESS) {
        from_cache = true;
        goto found;
      }
    }
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
      dns_rdataset_disassociate(sigrdataset);
    if (node != nullptr) dns_db_detachnode(db, &node);
    db = nullptr;
  }

  // Glue of the referral being built, only from inside its bailiwick, and
  // at the request's version of the referral's database: the snapshot the
  // referral itself came from, so an update committed meanwhile is not
  // seen half-way through the answer.
  if (client->query.gluedb == nullptr) goto cleanup;
  if (!dns_name_issubdomain(name, dns_db_origin(client->query.gluedb))) goto cleanup;
  db = client->query.gluedb;  // the referral's own database, lent
  if (ns_dbversion_t *dbv = query_findversion(client, db); dbv != nullptr)
    version = dbv->version;
  else
    goto cleanup;
  {
    const unsigned int options = client->query.dboptions | DNS_DBFIND_GLUEOK;
    result = acache != nullptr
                 ? lookup_cached(actx, name, DNS_ACACHE_GLUE, options, acache, db, version, &cm,
                                 &ci, &node, fname, rdataset, sigrdataset, &entry)
                 : dns_db_findext(db, name, version, type, options, client->now, &node, fname,
                                  &cm, &ci, rdataset, sigrdataset);
  }
  if (!(result == KEL_R_SUCCESS || result == DNS_R_ZONECUT || result == DNS_R_GLUE))
    goto cleanup;

found:
  query_keepname(client, fname, dbuf);
  // One look at the response serves every duplicate check of this name.
  query_presence(client, fname, &present);

  if (dns_rdataset_isassociated(rdataset) && !query_presence_has(&present, type, &mname)) {
    if (mname != nullptr) {
      query_releasename(client, &fname);
      fname = mname;
    } else {
      need_addname = true;
    }
    trdataset = rdataset;
    query_addrdataset(client, fname, rdataset);
    rdataset = nullptr;
    added_something = true;
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
      name_append(fname, sigrdataset);
      sigrdataset = nullptr;
    }
    // The rrset's own additional data may have put names into the
    // response: look again.
    query_presence(client, fname, &present);
  }

  if (qtype == dns_rdatatype_a) {
    // A and AAAA together.
    if (rdataset == nullptr) rdataset = query_newrdataset(client);
    else if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    // The signatures are read also for a client that does not want them
    // when they may be needed to prove cached data.
    const bool wantsigs = query_wantdnssec(client) || from_cache;
    if (wantsigs) {
      if (sigrdataset == nullptr) sigrdataset = query_newrdataset(client);
      else if (dns_rdataset_isassociated(sigrdataset)) dns_rdataset_disassociate(sigrdataset);
    }
    if (rdataset == nullptr || (wantsigs && sigrdataset == nullptr)) goto addname;
    const dns_rdatatype_t types[2] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    for (dns_rdatatype_t t : types) {
      if (query_presence_has(&present, t, nullptr)) continue;
      result = entry != nullptr
                   ? dns_acacheentry_findrdataset(entry, t, rdataset, sigrdataset)
                   : dns_db_findrdataset(db, node, version, t, 0, client->now, rdataset,
                                         sigrdataset);
      if (result == DNS_R_NCACHENXDOMAIN) goto addname;
      if (result == DNS_R_NCACHENXRRSET) {
        dns_rdataset_disassociate(rdataset);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
          dns_rdataset_disassociate(sigrdataset);
        continue;
      }
      if (result != KEL_R_SUCCESS) continue;
      bool keep = true;
      if (from_cache &&
          (DNS_TRUST_PENDING(rdataset->trust) ||
           (acache != nullptr && DNS_TRUST_GLUE(rdataset->trust))) &&
          !validate(client, db, fname, rdataset, sigrdataset))
        keep = false;
      if (t == dns_rdatatype_aaaa && added_a) {
        bool signedaaaa = sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset);
        if (client->filter_aaaa == 2 ||
            (client->filter_aaaa == 1 && (!query_wantdnssec(client) || !signedaaaa)))
          keep = false;
      }
      if (!keep) {
        dns_rdataset_disassociate(rdataset);
        if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
          dns_rdataset_disassociate(sigrdataset);
        continue;
      }
      if (t == dns_rdatatype_a) added_a = true;
      if (!query_wantdnssec(client) && sigrdataset != nullptr &&
          dns_rdataset_isassociated(sigrdataset))
        dns_rdataset_disassociate(sigrdataset);
      if (!need_addname && !added_something && mname == nullptr) {
        // Not a duplicate (checked above): the name may still be in the
        // additional section with other rrsets.
        dns_name_t *existing = present.names[DNS_SECTION_ADDITIONAL - DNS_SECTION_ANSWER];
        if (existing != nullptr) {
          query_releasename(client, &fname);
          fname = existing;
          mname = existing;
        } else {
          need_addname = true;
        }
      }
      query_addrdataset(client, fname, rdataset);
      rdataset = nullptr;
      added_something = true;
      if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
        name_append(fname, sigrdataset);
        sigrdataset = nullptr;
      }
      rdataset = query_newrdataset(client);
      if (wantsigs && sigrdataset == nullptr) sigrdataset = query_newrdataset(client);
      if (rdataset == nullptr || (wantsigs && sigrdataset == nullptr)) break;
    }
  }

addname:
  if (added_something) {
    if (need_addname) {
      dns_message_addname(client->message, fname, DNS_SECTION_ADDITIONAL);
      fname = nullptr;
    }
    // SRV targets get their addresses too, one level only.
    if (type == dns_rdatatype_srv && trdataset != nullptr) {
      addctx second = {client, trdataset};
      eresult = dns_rdataset_additionaldata(trdataset, query_addadditional, &second);
    }
  }

cleanup:
  query_putrdataset(client, &rdataset);
  query_putrdataset(client, &sigrdataset);
  // A name that got nothing stays ours; one that got rdatasets is the
  // message's now.
  if (fname != nullptr && fname != mname) query_releasename(client, &fname);
  if (node != nullptr) dns_db_detachnode(db, &node);
  // db and zone are lent (query_getzonedb).
  return eresult;
}

// Records that name no host want no additional data: the walk over
// their records would find nothing (the additional section's own
// addresses are most of the rrsets added).
bool names_no_host(const dns_rdataset_t *rdataset) {
  switch (rdataset->type) {
    case dns_rdatatype_a:
    case dns_rdatatype_aaaa:
      return rdataset->rdclass == dns_rdataclass_in;
    case dns_rdatatype_txt:
      return true;
    default:
      return false;
  }
}

}  // namespace

void query_addrdataset(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset) {
  name_append(fname, rdataset);
  if (client->view->order != nullptr) {
    unsigned int mode =
        dns_order_find(client->view->order, fname, rdataset->type, rdataset->rdclass);
    rdataset->attributes |= mode;
    if (mode == DNS_ORDER_CYCLIC) rdataset->count = query_cyclic_turn;
  }
  rdataset->attributes |= DNS_RDATASETATTR_LOADORDER;
  if ((client->query.attributes & NS_QUERYATTR_NOADDITIONAL) != 0 || names_no_host(rdataset))
    return;
  addctx actx = {client, rdataset};
  (void)dns_rdataset_additionaldata(rdataset, query_addadditional2, &actx);
}
