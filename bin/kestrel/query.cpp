// Query answering: the per-query state of a client, the choice of the
// database that answers, query start and the query log lines, and the
// helpers that put records into the response.
#include <cstdio>
#include <cstring>

#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/netaddr.h>

#include <dns/acl.h>
#include <dns/resolver.h>
#include <dns/log.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

#include "query_p.h"

#define QUERY_FILE "query.cpp"

void query_find_start(ns_client_t *client, dns_rdatatype_t qtype);

namespace {

template <typename L, typename T>
void list_append(L &list, T *item) {
  item->link.prev = list.tail;
  item->link.next = nullptr;
  if (list.tail != nullptr)
    list.tail->link.next = item;
  else
    list.head = item;
  list.tail = item;
}

template <typename L, typename T>
void list_prepend(L &list, T *item) {
  item->link.prev = nullptr;
  item->link.next = list.head;
  if (list.head != nullptr)
    list.head->link.prev = item;
  else
    list.tail = item;
  list.head = item;
}

template <typename L, typename T>
void list_unlink(L &list, T *item) {
  if (item->link.prev != nullptr)
    item->link.prev->link.next = item->link.next;
  else
    list.head = item->link.next;
  if (item->link.next != nullptr)
    item->link.next->link.prev = item->link.prev;
  else
    list.tail = item->link.prev;
  item->link.prev = item->link.next = nullptr;
}

// Name buffers link through the buffer's own list pointers.
void buflist_append(ns_namebuflist &list, kel_buffer_t *b) {
  b->link_prev = list.tail;
  b->link_next = nullptr;
  if (list.tail != nullptr)
    list.tail->link_next = b;
  else
    list.head = b;
  list.tail = b;
}

void buflist_unlink(ns_namebuflist &list, kel_buffer_t *b) {
  if (b->link_prev != nullptr)
    b->link_prev->link_next = b->link_next;
  else
    list.head = b->link_next;
  if (b->link_next != nullptr)
    b->link_next->link_prev = b->link_prev;
  else
    list.tail = b->link_prev;
  b->link_prev = b->link_next = nullptr;
}

// A free record lets go of its kept version and database.
void query_emptyrecord(ns_dbversion_t *dbv) {
  if (dbv->version != nullptr) dns_db_closeversion(dbv->db, &dbv->version, false);
  if (dbv->db != nullptr) dns_db_detach(&dbv->db);
}

void query_freefreeversions(ns_client_t *client, bool everything) {
  unsigned int i = 0;
  ns_dbversion_t *dbv = client->query.freeversions.head;
  while (dbv != nullptr) {
    ns_dbversion_t *next = dbv->link.next;
    if (i >= 4 || everything) {
      list_unlink(client->query.freeversions, dbv);
      query_emptyrecord(dbv);
      kel_mem_put(client->mctx, dbv, sizeof(*dbv));
    }
    dbv = next;
    i++;
  }
}

void query_reset(ns_client_t *client, bool everything) {
  ns_query_t *q = &client->query;

  // Only this client's task ever sets a fetch, so a request that started
  // none skips the lock.
  if (q->fetch != nullptr) ns_query_cancel(client);

  // Each database stays with its record, this request's in front (its
  // first database first), so that the records kept are the ones the
  // next requests are likely to want again.  A zone database keeps its
  // version too: the next request takes it up again while it is still
  // the current one (a commit, and the idle sweep after it, let go of
  // it).  A database no zone serves any more (reloaded, or its zone
  // deleted) goes at once.  The database says so: the zone itself may be
  // gone by now (deleted while the response was on its way).
  for (ns_dbversion_t *dbv = q->activeversions.tail; dbv != nullptr;
       dbv = q->activeversions.tail) {
    list_unlink(q->activeversions, dbv);
    if (everything || dns_db_versionserial(dbv->db, dbv->version) == 0)
      dns_db_closeversion(dbv->db, &dbv->version, false);
    // A zone the request held may go here, with its database.
    if (dbv->heldzone != nullptr) dns_zone_detach(&dbv->heldzone);
    bool stale = dbv->zone != nullptr && !everything && !dns_db_isserved(dbv->db);
    dbv->zone = nullptr;
    if (stale) {
      query_emptyrecord(dbv);
      list_append(q->freeversions, dbv);  // empty records at the tail
    } else {
      list_prepend(q->freeversions, dbv);
    }
  }

  // Lent for the request only.
  q->authdb = nullptr;
  q->authzone = nullptr;
  q->authleafknown = false;
  q->authleaf = false;

  // Temporary names and rdatasets are the message's: the client resets it
  // before this runs, which takes every one of them back (and unbinds the
  // rdatasets), so the query only forgets its pointers.
  query_rpz_reset(client, everything);
  q->dns64_aaaa = nullptr;
  q->dns64_sigaaaa = nullptr;
  if (q->dns64_aaaaok != nullptr) {
    kel_mem_put(client->mctx, q->dns64_aaaaok, q->dns64_aaaaoklen * sizeof(bool));
    q->dns64_aaaaok = nullptr;
    q->dns64_aaaaoklen = 0;
  }

  query_freefreeversions(client, everything);

  for (kel_buffer_t *b = q->namebufs.head; b != nullptr;) {
    kel_buffer_t *next = b->link_next;
    if (next != nullptr || everything) {
      buflist_unlink(q->namebufs, b);
      kel_buffer_free(&b);
    } else {
      // The names of the request just ended are no longer used: the kept
      // buffer starts empty, else it would fill up and a new one be made
      // every few requests.
      kel_buffer_clear(b);
    }
    b = next;
  }

  q->qname = nullptr;
  q->attributes = NS_QUERYATTR_RECURSIONOK | NS_QUERYATTR_CACHEOK | NS_QUERYATTR_SECURE;
  q->restarts = 0;

  // Response policy is not built yet: the state is never allocated.
  q->origqname = nullptr;
  q->dboptions = 0;
  q->fetchoptions = 0;
  q->gluedb = nullptr;
  q->authdbset = false;
  q->isreferral = false;
  q->prefetched.db = nullptr;
  q->dns64_options = 0;
  q->dns64_ttl = UINT32_MAX;
  q->memo.eligible = false;
  q->memo.pending = false;
  q->memo.capture = false;
  q->memo.slipfill = false;
  q->memo.rrl = 0;
}

void query_next_callback(ns_client_t *client) { query_reset(client, false); }

}  // namespace

// --- Per-query resources ------------------------------------------------

kel_result_t query_newnamebuf(ns_client_t *client) {
  kel_buffer_t *b = nullptr;
  kel_result_t result = kel_buffer_allocate(client->mctx, &b, NS_QUERY_NAMEBUF_SIZE);
  if (result != KEL_R_SUCCESS) return result;
  buflist_append(client->query.namebufs, b);
  return KEL_R_SUCCESS;
}

kel_buffer_t *query_getnamebuf(ns_client_t *client) {
  if (client->query.namebufs.tail == nullptr) {
    if (query_newnamebuf(client) != KEL_R_SUCCESS) return nullptr;
  }
  kel_buffer_t *dbuf = client->query.namebufs.tail;
  kel_region_t r;
  kel_buffer_availableregion(dbuf, &r);
  if (r.length < 255) {
    if (query_newnamebuf(client) != KEL_R_SUCCESS) return nullptr;
    dbuf = client->query.namebufs.tail;
    kel_buffer_availableregion(dbuf, &r);
    INSIST(r.length >= 255);
  }
  return dbuf;
}

dns_name_t *query_newname(ns_client_t *client, kel_buffer_t *dbuf, kel_buffer_t *nbuf) {
  REQUIRE((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) == 0);
  dns_name_t *name = nullptr;
  if (dns_message_gettempname(client->message, &name) != KEL_R_SUCCESS) return nullptr;
  kel_region_t r;
  kel_buffer_availableregion(dbuf, &r);
  kel_buffer_init(nbuf, r.base, r.length);
  dns_name_init(name, nullptr);
  dns_name_setbuffer(name, nbuf);
  client->query.attributes |= NS_QUERYATTR_NAMEBUFUSED;
  return name;
}

void query_keepname(ns_client_t *client, dns_name_t *name, kel_buffer_t *dbuf) {
  REQUIRE((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) != 0);
  kel_region_t r;
  dns_name_toregion(name, &r);
  kel_buffer_add(dbuf, r.length);
  dns_name_setbuffer(name, nullptr);
  client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
}

void query_releasename(ns_client_t *client, dns_name_t **namep) {
  dns_name_t *name = *namep;
  if (dns_name_hasbuffer(name)) {
    INSIST((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) != 0);
    client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
    dns_name_setbuffer(name, nullptr);
  }
  dns_message_puttempname(client->message, namep);
}

dns_rdataset_t *query_newrdataset(ns_client_t *client) {
  dns_rdataset_t *rdataset = nullptr;
  if (dns_message_gettemprdataset(client->message, &rdataset) != KEL_R_SUCCESS) return nullptr;
  dns_rdataset_init(rdataset);
  return rdataset;
}

void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp) {
  dns_rdataset_t *rdataset = *rdatasetp;
  if (rdataset == nullptr) return;
  if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
  dns_message_puttemprdataset(client->message, rdatasetp);
  *rdatasetp = nullptr;
}

kel_result_t query_newdbversion(ns_client_t *client, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    auto *dbv = static_cast<ns_dbversion_t *>(kel_mem_get(client->mctx, sizeof(ns_dbversion_t)));
    if (dbv == nullptr) return i == 0 ? KEL_R_NOMEMORY : KEL_R_SUCCESS;
    *dbv = ns_dbversion_t{};
    list_append(client->query.freeversions, dbv);
  }
  return KEL_R_SUCCESS;
}

ns_dbversion_t *query_getdbversion(ns_client_t *client) {
  if (client->query.freeversions.head == nullptr) {
    if (query_newdbversion(client, 1) != KEL_R_SUCCESS) return nullptr;
  }
  // The tail: a record never used, else the one used longest ago, whose
  // kept database goes.
  ns_dbversion_t *dbv = client->query.freeversions.tail;
  list_unlink(client->query.freeversions, dbv);
  query_emptyrecord(dbv);
  return dbv;
}

namespace {

// Makes a record (kept, or new with its database attached) this
// request's: a kept version serves while no commit came after it.
ns_dbversion_t *activate(ns_client_t *client, ns_dbversion_t *dbv) {
  dns_db_t *db = dbv->db;
  if (dbv->version != nullptr && !dns_db_iscurrentversion(db, dbv->version))
    dns_db_closeversion(db, &dbv->version, false);
  dbv->zone = nullptr;
  if (dbv->version == nullptr) dns_db_currentversion(db, &dbv->version);
  dbv->acl_checked = false;
  dbv->queryok = false;
  list_append(client->query.activeversions, dbv);
  return dbv;
}

ns_dbversion_t *take_up(ns_client_t *client, ns_dbversion_t *kept) {
  list_unlink(client->query.freeversions, kept);
  return activate(client, kept);
}

}  // namespace

void query_holdzones(ns_client_t *client) {
  for (ns_dbversion_t *dbv = client->query.activeversions.head; dbv != nullptr;
       dbv = dbv->link.next) {
    if (dbv->heldzone == dbv->zone) continue;
    if (dbv->heldzone != nullptr) dns_zone_detach(&dbv->heldzone);
    if (dbv->zone != nullptr) dns_zone_attach(dbv->zone, &dbv->heldzone);
  }
}

ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db) {
  ns_query_t *q = &client->query;
  for (ns_dbversion_t *dbv = q->activeversions.head; dbv != nullptr; dbv = dbv->link.next) {
    if (dbv->db == db) return dbv;
  }
  ns_dbversion_t *dbv = q->freeversions.head;
  while (dbv != nullptr && dbv->db != db) dbv = dbv->link.next;
  if (dbv != nullptr) return take_up(client, dbv);
  dbv = query_getdbversion(client);
  if (dbv == nullptr) return nullptr;
  dns_db_attach(db, &dbv->db);
  return activate(client, dbv);
}

kel_result_t ns_query_init(ns_client_t *client) {
  ns_query_t *q = &client->query;
  q->namebufs = {};
  q->activeversions = {};
  q->freeversions = {};
  q->restarts = 0;
  q->qname = nullptr;
  q->rpz_st = nullptr;
  kel_result_t result = kel_mutex_init(&q->fetchlock);
  if (result != KEL_R_SUCCESS) return result;
  q->fetch = nullptr;
  q->fetchcancelled = false;
  q->authdb = nullptr;
  q->authzone = nullptr;
  q->authleafknown = false;
  q->authleaf = false;
  for (auto &k : q->leafknown) k = {nullptr, 0, false};
  q->leafnext = 0;
  q->authdbset = false;
  q->isreferral = false;
  q->dns64_aaaa = nullptr;
  q->dns64_sigaaaa = nullptr;
  q->dns64_aaaaok = nullptr;
  q->dns64_aaaaoklen = 0;
  query_reset(client, false);
  result = query_newdbversion(client, 3);
  if (result != KEL_R_SUCCESS) {
    kel_mutex_destroy(&q->fetchlock);
    return result;
  }
  result = query_newnamebuf(client);
  if (result != KEL_R_SUCCESS) {
    query_freefreeversions(client, true);
    kel_mutex_destroy(&q->fetchlock);
  }
  return result;
}

void ns_query_free(ns_client_t *client) { query_reset(client, true); }

void ns_query_dropkept(ns_client_t *client) {
  // Every record left empty: the invariant of empty records at the tail
  // holds.
  for (ns_dbversion_t *dbv = client->query.freeversions.head; dbv != nullptr;
       dbv = dbv->link.next)
    query_emptyrecord(dbv);
}

void ns_query_cancel(ns_client_t *client) {
  RUNTIME_CHECK(kel_mutex_lock(&client->query.fetchlock) == KEL_R_SUCCESS);
  // Whatever comes first, this cancel or query_resume's claim, the fetch
  // is taken once; its done event follows either way.  A fetch still
  // being made is cancelled by its maker as soon as it is published.
  if (client->query.fetch != nullptr) {
    dns_resolver_cancelfetch(client->query.fetch);
    client->query.fetch = nullptr;
  } else if (client->state == NS_CLIENTSTATE_RECURSING) {
    client->query.fetchcancelled = true;
  }
  RUNTIME_CHECK(kel_mutex_unlock(&client->query.fetchlock) == KEL_R_SUCCESS);
}

// --- Counting, sending, errors -------------------------------------------

void query_inc_stats(ns_client_t *client, int counter) {
  if (ns_g_server != nullptr && ns_g_server->server_stats != nullptr)
    dns_stats_increment(ns_g_server->server_stats, counter);
  dns_zone_t *zone = client->query.authzone;
  if (zone != nullptr) {
    kel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) kel_stats_increment(zonestats, counter);
  }
}

void query_count_stat(ns_client_t *client, int counter) {
  ns_client_countstat(client, counter);
  dns_zone_t *zone = client->query.authzone;
  kel_stats_t *zonestats = zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr;
  if (zonestats != nullptr) kel_stats_increment(zonestats, counter);
}

void query_count_answer(ns_client_t *client, int authcounter, int counter) {
  // The server's two go with the request's other server counters, added
  // in one call with the response's; the zone's two in one call.
  ns_client_countstat(client, authcounter);
  ns_client_countstat(client, counter);
  kel_stats_t *zonestats =
      client->query.authzone != nullptr ? dns_zone_getrequeststats(client->query.authzone) : nullptr;
  if (zonestats != nullptr) {
    const kel_statscounter_t both[] = {authcounter, counter};
    kel_stats_incrementset(zonestats, both, 2);
  }
}

void query_send(ns_client_t *client) {
  dns_message_t *m = client->message;
  int authcounter = (m->flags & DNS_MESSAGEFLAG_AA) != 0
                        ? static_cast<int>(dns_nsstatscounter_authans)
                        : static_cast<int>(dns_nsstatscounter_nonauthans);
  int counter;
  if (m->rcode == dns_rcode_noerror) {
    if (m->sections[DNS_SECTION_ANSWER].head == nullptr)
      counter = client->query.isreferral ? dns_nsstatscounter_referral
                                         : dns_nsstatscounter_nxrrset;
    else
      counter = dns_nsstatscounter_success;
  } else if (m->rcode == dns_rcode_nxdomain) {
    counter = dns_nsstatscounter_nxdomain;
  } else {
    counter = dns_nsstatscounter_failure;
  }
  query_count_answer(client, authcounter, counter);
  client->query.memo.authcounter = static_cast<std::int16_t>(authcounter);
  client->query.memo.counter = static_cast<std::int16_t>(counter);
  // AD promises that every answer and authority rrset was validated; drop
  // it when one was not, whatever the request asked for.
  if ((client->query.attributes & NS_QUERYATTR_SECURE) == 0) m->flags &= ~DNS_MESSAGEFLAG_AD;
  ns_client_send(client);
}

namespace {

void log_queryerror(ns_client_t *client, kel_result_t result, const char *file, int line,
                    int level);

}  // namespace

void query_error(ns_client_t *client, kel_result_t result, const char *file, int line) {
  int loglevel = KEL_LOG_DEBUG(3);
  switch (result) {
    case DNS_R_SERVFAIL:
      loglevel = KEL_LOG_DEBUG(1);
      query_inc_stats(client, dns_nsstatscounter_servfail);
      break;
    case DNS_R_FORMERR:
      query_inc_stats(client, dns_nsstatscounter_formerr);
      break;
    default:
      query_inc_stats(client, dns_nsstatscounter_failure);
      break;
  }
  log_queryerror(client, result, file, line, loglevel);
  ns_client_error(client, result);
}

void query_next(ns_client_t *client, kel_result_t result) {
  if (result == DNS_R_DUPLICATE)
    query_count_stat(client, dns_nsstatscounter_duplicate);
  else if (result == DNS_R_DROP)
    query_count_stat(client, dns_nsstatscounter_dropped);
  else
    query_count_stat(client, dns_nsstatscounter_failure);
  ns_client_next(client, result);
}

// --- Database choice and query ACLs --------------------------------------

namespace {

bool wouldlog(int level) { return ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, level); }

// Out of line: most requests log nothing, and the message's buffer makes
// a large frame.
[[gnu::noinline, gnu::cold]] void write_acl(ns_client_t *client, const char *op,
                                             const dns_name_t *name, dns_rdatatype_t qtype,
                                             bool allowed, int level) {
  char msg[1024];
  ns_client_aclmsg(op, name, qtype, client->view->rdclass, msg, sizeof(msg));
  ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, level,
                allowed ? "%s approved" : "%s denied", msg);
}

inline void log_acl(ns_client_t *client, const char *op, const dns_name_t *name,
                    dns_rdatatype_t qtype, bool allowed) {
  const int level = allowed ? KEL_LOG_DEBUG(3) : KEL_LOG_INFO;
  if (wouldlog(level)) write_acl(client, op, name, qtype, allowed, level);
}

}  // namespace

namespace {

// What rules db out before its ACLs are asked.
bool refused_first(ns_client_t *client, dns_zone_t *zone, dns_db_t *db) {
  ns_query_t *q = &client->query;
  // Alias chains and additional data stay inside the first lookup's zone.
  if (!client->view->additionalfromauth && q->authdbset && db != q->authdb) return true;
  return zone != nullptr && dns_zone_gettype(zone) == dns_zone_staticstub &&
         (q->attributes & NS_QUERYATTR_RECURSIONOK) == 0;
}

// The query ACLs of the zone (else the view) for the request's record of
// its database, asked once per request.
kel_result_t check_queryacls(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                             unsigned int options, dns_zone_t *zone, ns_dbversion_t *dbv,
                             dns_dbversion_t **versionp) {
  ns_query_t *q = &client->query;
  if (zone != nullptr) dbv->zone = zone;

  if ((options & DNS_GETDB_IGNOREACL) != 0) goto approved;
  if (dbv->acl_checked) {
    if (!dbv->queryok) return DNS_R_REFUSED;
    goto approved;
  }

  {
    dns_acl_t *queryacl = zone != nullptr ? dns_zone_getqueryacl(zone) : nullptr;
    bool viewacl = queryacl == nullptr;
    kel_result_t result;
    if (viewacl) {
      queryacl = client->view->queryacl;
      if ((q->attributes & NS_QUERYATTR_QUERYOKVALID) != 0) {
        dbv->acl_checked = true;
        dbv->queryok = (q->attributes & NS_QUERYATTR_QUERYOK) != 0;
        if (!dbv->queryok) return DNS_R_REFUSED;
        goto approved;
      }
    }
    result = ns_client_checkaclsilent(client, nullptr, queryacl, true);
    if ((options & DNS_GETDB_NOLOG) == 0) log_acl(client, "query", name, qtype, result == KEL_R_SUCCESS);
    if (viewacl) {
      if (result == KEL_R_SUCCESS) q->attributes |= NS_QUERYATTR_QUERYOK;
      q->attributes |= NS_QUERYATTR_QUERYOKVALID;
    }
    if (result == KEL_R_SUCCESS) {
      dns_acl_t *queryonacl = zone != nullptr ? dns_zone_getqueryonacl(zone) : nullptr;
      if (queryonacl == nullptr) queryonacl = client->view->queryonacl;
      result = ns_client_checkaclsilent(client, &client->destaddr, queryonacl, true);
      if (result != KEL_R_SUCCESS && (options & DNS_GETDB_NOLOG) == 0)
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, KEL_LOG_INFO,
                      "query-on denied");
    }
    dbv->acl_checked = true;
    dbv->queryok = result == KEL_R_SUCCESS;
    if (result != KEL_R_SUCCESS) return DNS_R_REFUSED;
  }

approved:
  if (versionp != nullptr) *versionp = dbv->version;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name,
                                  dns_rdatatype_t qtype, unsigned int options, dns_zone_t *zone,
                                  dns_db_t *db, dns_dbversion_t **versionp) {
  if (refused_first(client, zone, db)) return DNS_R_REFUSED;
  ns_dbversion_t *dbv = query_findversion(client, db);
  if (dbv == nullptr) return DNS_R_SERVFAIL;
  return check_queryacls(client, name, qtype, options, zone, dbv, versionp);
}

namespace {

// The record of this client that holds the zone's database: this
// request's (which keeps its snapshot of the zone throughout), else a
// kept one while the zone still serves its database (*active false).
ns_dbversion_t *kept_record(ns_client_t *client, dns_zone_t *zone, bool *active) {
  ns_query_t *q = &client->query;
  for (ns_dbversion_t *dbv = q->activeversions.head; dbv != nullptr; dbv = dbv->link.next) {
    if (dbv->zone == zone || (dbv->db != nullptr && dns_zone_dbis(zone, dbv->db))) {
      *active = true;
      return dbv;
    }
  }
  for (ns_dbversion_t *dbv = q->freeversions.head; dbv != nullptr; dbv = dbv->link.next) {
    if (dbv->db != nullptr && dns_zone_dbis(zone, dbv->db)) {
      *active = false;
      return dbv;
    }
  }
  return nullptr;
}

// Lets go of the kept databases of a zone of that origin: a new database
// of the zone replaces them (a kept one is attached, so reading its
// origin is safe).
void drop_kept(ns_client_t *client, const dns_name_t *origin) {
  ns_query_t *q = &client->query;
  for (ns_dbversion_t *dbv = q->freeversions.head, *next; dbv != nullptr; dbv = next) {
    next = dbv->link.next;
    if (dbv->db == nullptr || !dns_name_equal(dns_db_origin(dbv->db), origin)) continue;
    query_emptyrecord(dbv);
    list_unlink(q->freeversions, dbv);
    list_append(q->freeversions, dbv);  // empty records at the tail
  }
}

}  // namespace

kel_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                             unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                             dns_dbversion_t **versionp) {
  REQUIRE(zonep != nullptr && *zonep == nullptr && dbp != nullptr && *dbp == nullptr);
  unsigned int ztoptions = (options & DNS_GETDB_NOEXACT) != 0 ? +DNS_ZTFIND_NOEXACT : 0U;
  dns_zone_t *zone = nullptr;
  bool partial = false;
  // The zone is lent: the view the client holds for the request keeps it.
  kel_result_t result = dns_zt_findlent(client->view->zonetable, name, ztoptions, &zone);
  if (result == DNS_R_PARTIALMATCH) partial = true;
  if (result != KEL_R_SUCCESS && result != DNS_R_PARTIALMATCH) return result;

  // A database a version record holds needs no zone lock and no new
  // reference, and the request keeps one snapshot of the zone throughout.
  bool active = false;
  ns_dbversion_t *kept = kept_record(client, zone, &active);
  dns_db_t *db = kept != nullptr ? kept->db : nullptr;
  dns_db_t *taken = nullptr;
  if (db == nullptr) {
    result = dns_zone_getdb(zone, &taken);
    if (result != KEL_R_SUCCESS) return result;
    db = taken;
    drop_kept(client, dns_zone_getorigin(zone));
  }
  // The lookup comes after the checks: its first memory wait overlaps them.
  // A question the memo is about to be asked for waits until the memo has
  // nothing (most repeated questions need no lookup).
  ns_query_t *q = &client->query;
  if (!(q->memo.eligible && !q->memo.pending && q->restarts == 0))
    dns_db_prefetch(db, name, &q->prefetched);
  if (kept == nullptr) {
    result = query_validatezonedb(client, name, qtype, options, zone, db, versionp);
  } else if (refused_first(client, zone, db)) {
    result = DNS_R_REFUSED;
  } else {
    ns_dbversion_t *dbv = active ? kept : take_up(client, kept);
    result = check_queryacls(client, name, qtype, options, zone, dbv, versionp);
  }
  // Once validated, the request's version record holds the database.
  if (taken != nullptr) dns_db_detach(&taken);
  if (result != KEL_R_SUCCESS) return result;
  *zonep = zone;
  *dbp = db;
  if (partial && (options & DNS_GETDB_PARTIAL) != 0) return DNS_R_PARTIALMATCH;
  return KEL_R_SUCCESS;
}

kel_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name,
                              dns_rdatatype_t qtype, dns_db_t **dbp, unsigned int options) {
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  ns_query_t *q = &client->query;
  if ((q->attributes & NS_QUERYATTR_CACHEOK) == 0 || client->view->cachedb == nullptr)
    return DNS_R_REFUSED;
  if ((q->attributes & NS_QUERYATTR_CACHEACLOKVALID) != 0) {
    if ((q->attributes & NS_QUERYATTR_CACHEACLOK) == 0) return DNS_R_REFUSED;
  } else {
    // Recursion available means the request passed this view's cache ACL.
    kel_result_t result =
        (client->attributes & NS_CLIENTATTR_RA) != 0
            ? KEL_R_SUCCESS
            : ns_client_checkaclsilent(client, nullptr, client->view->cacheacl, true);
    if (result == KEL_R_SUCCESS) q->attributes |= NS_QUERYATTR_CACHEACLOK;
    q->attributes |= NS_QUERYATTR_CACHEACLOKVALID;
    if ((options & DNS_GETDB_NOLOG) == 0)
      log_acl(client, "query (cache)", name, qtype, result == KEL_R_SUCCESS);
    if (result != KEL_R_SUCCESS) return DNS_R_REFUSED;
  }
  // Lent: the view the client holds keeps its cache.
  *dbp = client->view->cachedb;
  // What the cache holds changes without a zone version to key it by.
  q->memo.eligible = false;
  return KEL_R_SUCCESS;
}

kel_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                         unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                         dns_dbversion_t **versionp, bool *is_zonep) {
  kel_result_t result = query_getzonedb(client, name, qtype, options, zonep, dbp, versionp);
  if (client->view->dlzdatabase != nullptr)
    result = query_getdlzdb(client, name, qtype, options, result, zonep, dbp, versionp);
  if (result == KEL_R_SUCCESS) {
    *is_zonep = true;
    return result;
  }
  if (result == KEL_R_NOTFOUND) {
    *is_zonep = false;
    return query_getcachedb(client, name, qtype, dbp, options);
  }
  return result;
}

void query_presence(ns_client_t *client, const dns_name_t *name, ns_presence_t *p) {
  for (dns_section_t section = DNS_SECTION_ANSWER; section <= DNS_SECTION_ADDITIONAL; section++) {
    dns_name_t *found = nullptr;
    kel_result_t result = dns_message_findname(client->message, section, name,
                                               dns_rdatatype_any, 0, &found, nullptr);
    RUNTIME_CHECK(result == KEL_R_SUCCESS || result == DNS_R_NXDOMAIN);
    p->names[section - DNS_SECTION_ANSWER] = found;
  }
}

bool query_presence_has(const ns_presence_t *p, dns_rdatatype_t type, dns_name_t **mnamep) {
  for (dns_name_t *found : p->names) {
    if (found == nullptr) continue;
    // As a lookup of the name for ANY: the name itself is the rrset.
    if (type == dns_rdatatype_any || dns_message_findtype(found, type, 0, nullptr) == KEL_R_SUCCESS)
      return true;
  }
  if (mnamep != nullptr) *mnamep = p->names[DNS_SECTION_ADDITIONAL - DNS_SECTION_ANSWER];
  return false;
}

bool query_isduplicate(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type,
                       dns_name_t **mnamep) {
  ns_presence_t p;
  query_presence(client, name, &p);
  return query_presence_has(&p, type, mnamep);
}

// --- Answer-building helpers -----------------------------------------------

void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, kel_buffer_t *dbuf, dns_section_t section) {
  dns_name_t *name = *namep;
  dns_rdataset_t *rdataset = *rdatasetp;
  dns_rdataset_t *sigrdataset = sigrdatasetp != nullptr ? *sigrdatasetp : nullptr;
  dns_name_t *mname = nullptr;
  dns_rdataset_t *mrdataset = nullptr;

  kel_result_t result = dns_message_findname(client->message, section, name, rdataset->type,
                                             rdataset->covers, &mname, &mrdataset);
  if (result == KEL_R_SUCCESS) {
    // Already there: never add an rrset twice.
    if (dbuf != nullptr) query_releasename(client, namep);
    return;
  }
  if (result == DNS_R_NXDOMAIN) {
    if (dbuf != nullptr) query_keepname(client, name, dbuf);
    dns_message_addname(client->message, name, section);
    *namep = nullptr;
    mname = name;
  } else {
    RUNTIME_CHECK(result == DNS_R_NXRRSET);
    if (dbuf != nullptr) query_releasename(client, namep);
  }

  if (rdataset->trust != dns_trust_secure &&
      (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY))
    client->query.attributes &= ~NS_QUERYATTR_SECURE;

  query_addrdataset(client, mname, rdataset);
  *rdatasetp = nullptr;
  if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) {
    // Signatures come only with the rrset they cover: no duplicate check.
    sigrdataset->link.prev = mname->list.tail;
    sigrdataset->link.next = nullptr;
    if (mname->list.tail != nullptr)
      mname->list.tail->link.next = sigrdataset;
    else
      mname->list.head = sigrdataset;
    mname->list.tail = sigrdataset;
    *sigrdatasetp = nullptr;
  }
}

namespace {

// The rrset of `type` at the origin of db (SOA or NS) and its signatures.
kel_result_t find_apex(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                       dns_rdatatype_t type, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp) {
  dns_name_t *name = nullptr;
  if (dns_message_gettempname(client->message, &name) != KEL_R_SUCCESS) return DNS_R_SERVFAIL;
  dns_name_init(name, nullptr);
  dns_name_clone(dns_db_origin(db), name);
  dns_rdataset_t *rdataset = query_newrdataset(client);
  dns_rdataset_t *sigrdataset = nullptr;
  if (rdataset == nullptr) {
    dns_message_puttempname(client->message, &name);
    return DNS_R_SERVFAIL;
  }
  if (query_wantdnssec(client) && dns_db_issecure(db)) {
    sigrdataset = query_newrdataset(client);
    if (sigrdataset == nullptr) {
      query_putrdataset(client, &rdataset);
      dns_message_puttempname(client->message, &name);
      return DNS_R_SERVFAIL;
    }
  }
  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_getoriginnode(db, &node);
  if (result == KEL_R_SUCCESS) {
    result = dns_db_findrdataset(db, node, version, type, 0, client->now, rdataset, sigrdataset);
  } else {
    dns_fixedname_t foundname;
    dns_fixedname_init(&foundname);
    dns_clientinfomethods_t cm;
    dns_clientinfo_t ci;
    query_clientinfo(client, &cm, &ci);
    dns_dbversion_t *v = version;
    result = dns_db_findext(db, name, v, type, client->query.dboptions, client->now, &node,
                            dns_fixedname_name(&foundname), &cm, &ci, rdataset, sigrdataset);
  }
  if (node != nullptr) dns_db_detachnode(db, &node);
  if (result != KEL_R_SUCCESS) {
    query_putrdataset(client, &rdataset);
    query_putrdataset(client, &sigrdataset);
    dns_message_puttempname(client->message, &name);
    return DNS_R_SERVFAIL;
  }
  *namep = name;
  *rdatasetp = rdataset;
  *sigrdatasetp = sigrdataset;
  return KEL_R_SUCCESS;
}

void put_apex(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
              dns_rdataset_t **sigrdatasetp) {
  query_putrdataset(client, rdatasetp);
  query_putrdataset(client, sigrdatasetp);
  if (*namep != nullptr) dns_message_puttempname(client->message, namep);
}

}  // namespace

kel_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          unsigned int override_ttl, bool isassociated) {
  if (ns_g_nosoa && (!query_wantdnssec(client) || !isassociated)) return KEL_R_SUCCESS;
  dns_name_t *name = nullptr;
  dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
  kel_result_t result =
      find_apex(client, db, version, dns_rdatatype_soa, &name, &rdataset, &sigrdataset);
  if (result != KEL_R_SUCCESS) return result;

  dns_rdata_t rdata = DNS_RDATA_INIT;
  if (dns_rdataset_first(rdataset) != KEL_R_SUCCESS) {
    put_apex(client, &name, &rdataset, &sigrdataset);
    return DNS_R_SERVFAIL;
  }
  dns_rdataset_current(rdataset, &rdata);
  // Only the minimum is wanted: read where it lies (the last field), not
  // through a structure of the whole record.  Two root names and the
  // timers at least, or it is no SOA.
  if (rdata.length < 22) {
    put_apex(client, &name, &rdataset, &sigrdataset);
    return KEL_R_SUCCESS;
  }
  const std::uint32_t minimum = dns_soa_getminimum(&rdata);
  // Negative-caching TTL rules (RFC 2308, section 3).
  if (override_ttl != UINT32_MAX && override_ttl < rdataset->ttl) {
    rdataset->ttl = override_ttl;
    if (sigrdataset != nullptr) sigrdataset->ttl = override_ttl;
  }
  if (minimum < rdataset->ttl) rdataset->ttl = minimum;
  if (sigrdataset != nullptr && minimum < sigrdataset->ttl) sigrdataset->ttl = minimum;

  query_addrrset(client, &name, &rdataset, &sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
  put_apex(client, &name, &rdataset, &sigrdataset);
  return KEL_R_SUCCESS;
}

kel_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  dns_name_t *name = nullptr;
  dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
  kel_result_t result =
      find_apex(client, db, version, dns_rdatatype_ns, &name, &rdataset, &sigrdataset);
  if (result != KEL_R_SUCCESS) return result;
  query_addrrset(client, &name, &rdataset, &sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
  put_apex(client, &name, &rdataset, &sigrdataset);
  return KEL_R_SUCCESS;
}

kel_result_t query_add_cname(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                             dns_trust_t trust, dns_ttl_t ttl) {
  dns_message_t *m = client->message;
  dns_name_t *aname = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  kel_result_t result = dns_message_gettempname(m, &aname);
  if (result != KEL_R_SUCCESS) return result;
  // The owner is the current question name, which lives as long as the
  // response (message or name buffer): no copy is needed.
  dns_name_init(aname, nullptr);
  dns_name_clone(qname, aname);
  result = dns_message_gettemprdatalist(m, &rdatalist);
  if (result != KEL_R_SUCCESS) {
    dns_message_puttempname(m, &aname);
    return result;
  }
  result = dns_message_gettemprdata(m, &rdata);
  if (result != KEL_R_SUCCESS) {
    dns_message_puttemprdatalist(m, &rdatalist);
    dns_message_puttempname(m, &aname);
    return result;
  }
  result = dns_message_gettemprdataset(m, &rdataset);
  if (result != KEL_R_SUCCESS) {
    dns_message_puttemprdata(m, &rdata);
    dns_message_puttemprdatalist(m, &rdatalist);
    dns_message_puttempname(m, &aname);
    return result;
  }
  dns_rdataset_init(rdataset);
  dns_rdatalist_init(rdatalist);
  rdatalist->type = dns_rdatatype_cname;
  rdatalist->covers = 0;
  rdatalist->rdclass = m->rdclass;
  rdatalist->ttl = ttl;
  kel_region_t r;
  dns_name_toregion(tname, &r);
  dns_rdata_init(rdata);
  dns_rdata_fromregion(rdata, m->rdclass, dns_rdatatype_cname, &r);
  dns_rdatalist_append(rdatalist, rdata);
  RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, rdataset) == KEL_R_SUCCESS);
  rdataset->trust = trust;
  query_addrrset(client, &aname, &rdataset, nullptr, nullptr, DNS_SECTION_ANSWER);
  if (rdataset != nullptr) query_putrdataset(client, &rdataset);
  if (aname != nullptr) dns_message_puttempname(m, &aname);
  return KEL_R_SUCCESS;
}

// --- Query start and logging ---------------------------------------------

namespace {

void log_query(ns_client_t *client, unsigned int flags, unsigned int extflags) {
  if (!wouldlog(KEL_LOG_INFO)) return;
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[64];
  char classbuf[32];
  char onbuf[KEL_NETADDR_FORMATSIZE];
  dns_rdataset_t *rdataset = client->query.qname->list.head;
  dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
  // A question without its rrset is answered FORMERR right after this
  // line; it is still logged.
  classbuf[0] = typebuf[0] = '\0';
  if (rdataset != nullptr) {
    dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
    dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
  }
  kel_netaddr_format(&client->destaddr, onbuf, sizeof(onbuf));
  ns_client_log(client, NS_LOGCATEGORY_QUERIES, NS_LOGMODULE_QUERY, KEL_LOG_INFO,
                "query: %s %s %s %s%s%s%s%s%s (%s)", namebuf, classbuf, typebuf,
                (client->query.attributes & NS_QUERYATTR_WANTRECURSION) != 0 ? "+" : "-",
                client->signer != nullptr ? "S" : "", ns_client_hasedns(client) ? "E" : "",
                (client->attributes & NS_CLIENTATTR_TCP) != 0 ? "T" : "",
                (extflags & DNS_MESSAGEEXTFLAG_DO) != 0 ? "D" : "",
                (flags & DNS_MESSAGEFLAG_CD) != 0 ? "C" : "", onbuf);
}

void log_queryerror(ns_client_t *client, kel_result_t result, const char *file, int line,
                    int level) {
  if (!wouldlog(level)) return;
  char namebuf[DNS_NAME_FORMATSIZE] = "";
  char typebuf[64] = "";
  char classbuf[32] = "";
  const char *sep1 = "", *sep2 = "";
  if (client->query.origqname != nullptr) {
    dns_name_format(client->query.origqname, namebuf, sizeof(namebuf));
    sep1 = " for ";
    dns_rdataset_t *rdataset = client->query.origqname->list.head;
    if (rdataset != nullptr) {
      dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
      dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
      sep2 = "/";
    }
  }
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                "query failed (%s)%s%s%s%s%s%s at %s:%d", kel_result_totext(result), sep1,
                namebuf, sep2, classbuf, sep2, typebuf, file, line);
}

}  // namespace

void ns_query_start(ns_client_t *client) {
  dns_message_t *message = client->message;
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;

  // As they arrived, for the query log line.
  unsigned int saved_flags = message->flags;
  unsigned int saved_extflags = client->ednsflags;

  if (ns_g_clienttest && (client->attributes & NS_CLIENTATTR_TCP) == 0) {
    // Without a replacement the slot would stay held: drop the request.
    kel_result_t result = ns_client_replace(client);
    if (result != KEL_R_SUCCESS) {
      query_next(client, result);
      return;
    }
  }

  client->next = query_next_callback;
  query_cyclic_turn++;

  if (!view->enablednssec) {
    message->flags &= ~DNS_MESSAGEFLAG_CD;
    client->ednsflags &= ~DNS_MESSAGEEXTFLAG_DO;
    if (client->opt != nullptr) client->opt->ttl &= ~DNS_MESSAGEEXTFLAG_DO;
  }

  if ((message->flags & DNS_MESSAGEFLAG_RD) != 0) q->attributes |= NS_QUERYATTR_WANTRECURSION;
  if ((client->ednsflags & DNS_MESSAGEEXTFLAG_DO) != 0)
    client->attributes |= NS_CLIENTATTR_WANTDNSSEC;
  if (view->minimalresponses)
    q->attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;

  if (view->cachedb == nullptr || !view->additionalfromcache) {
    q->attributes &= ~(NS_QUERYATTR_RECURSIONOK | NS_QUERYATTR_CACHEOK);
  } else if ((client->attributes & NS_CLIENTATTR_RA) == 0 ||
             (message->flags & DNS_MESSAGEFLAG_RD) == 0) {
    q->attributes &= ~NS_QUERYATTR_RECURSIONOK;
  }

  kel_result_t result = dns_message_firstname(message, DNS_SECTION_QUESTION);
  if (result != KEL_R_SUCCESS) {
    // A query without a question is malformed.
    query_error(client, result == KEL_R_NOMORE ? DNS_R_FORMERR : result, QUERY_FILE, __LINE__);
    return;
  }
  dns_message_currentname(message, DNS_SECTION_QUESTION, &q->qname);
  q->origqname = q->qname;
  result = dns_message_nextname(message, DNS_SECTION_QUESTION);
  if (result != KEL_R_NOMORE) {
    query_error(client, result == KEL_R_SUCCESS ? DNS_R_FORMERR : result, QUERY_FILE, __LINE__);
    return;
  }

  if (ns_g_server != nullptr && ns_g_server->log_queries) log_query(client, saved_flags, saved_extflags);

  if (message->counts[DNS_SECTION_QUESTION] > 1) {
    query_error(client, DNS_R_FORMERR, QUERY_FILE, __LINE__);
    return;
  }

  dns_rdataset_t *rdataset = q->qname->list.head;
  if (rdataset == nullptr) {
    query_error(client, DNS_R_FORMERR, QUERY_FILE, __LINE__);
    return;
  }
  dns_rdatatype_t qtype = rdataset->type;
  if (ns_g_server != nullptr && ns_g_server->rcvquery_stats != nullptr)
    dns_rdatatypestats_increment(ns_g_server->rcvquery_stats, qtype);

  const bool meta = dns_rdatatype_ismeta(qtype);
  if (meta) {
    switch (qtype) {
      case dns_rdatatype_any:
        break;
      case dns_rdatatype_ixfr:
      case dns_rdatatype_axfr:
        ns_xfr_start(client, qtype);
        return;
      case dns_rdatatype_tkey: {
        // Keys agreed here go into the view's dynamic ring and may take
        // no name of its static one.
        kel_result_t result =
            ns_g_server != nullptr && ns_g_server->tkey_context != nullptr
                ? dns_tkey_processquery(message, ns_g_server->tkey_context, view->dynamickeys,
                                        view->statickeys)
                : DNS_R_NOTIMP;
        if (result == KEL_R_SUCCESS)
          query_send(client);
        else
          query_error(client, result, QUERY_FILE, __LINE__);
        return;
      }
      case dns_rdatatype_maila:
      case dns_rdatatype_mailb:
        query_error(client, DNS_R_NOTIMP, QUERY_FILE, __LINE__);
        return;
      default:
        query_error(client, DNS_R_FORMERR, QUERY_FILE, __LINE__);
        return;
    }
  }

  if (qtype == dns_rdatatype_dnskey || qtype == dns_rdatatype_ds)
    q->attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;
  if (ns_client_hasedns(client) && client->udpsize <= 512U &&
      (client->attributes & NS_CLIENTATTR_TCP) == 0)
    q->attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;

  if ((message->flags & DNS_MESSAGEFLAG_CD) != 0 || qtype == dns_rdatatype_rrsig) {
    q->dboptions |= DNS_DBFIND_PENDINGOK;
    q->fetchoptions |= 0x20;
  } else if (!view->enablevalidation) {
    q->fetchoptions |= 0x20;
  }

  if ((message->flags & DNS_MESSAGEFLAG_CD) != 0) q->attributes &= ~NS_QUERYATTR_SECURE;
  if ((message->flags & DNS_MESSAGEFLAG_AD) != 0) client->attributes |= NS_CLIENTATTR_WANTAD;

  result = dns_message_reply(message, true);
  if (result != KEL_R_SUCCESS) {
    query_next(client, result);
    return;
  }
  if (!ns_g_noaa) message->flags |= DNS_MESSAGEFLAG_AA;
  if ((client->attributes & (NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTAD)) != 0)
    message->flags |= DNS_MESSAGEFLAG_AD;

  query_memo_arm(client, saved_flags, saved_extflags, qtype, meta);
  if (view->rrl != nullptr && query_limited_repeat(client)) return;
  query_find_start(client, qtype);
}
