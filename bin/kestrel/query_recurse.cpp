// Recursion: the fetch a question needs when neither a zone nor the cache
// answers it, with the recursive-clients quota it takes, and the
// resumption of the question when the fetch is done.
#include <atomic>

#include <kel/log.h>
#include <kel/quota.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/view.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

#include "query_p.h"

namespace {

// The last second each warning was logged: once a second at most.
std::atomic<kel_stdtime_t> last_soft_warning{0};
// Kept apart from the soft stamp, so that a soft-limit warning does not silence a hard-limit one
// in the same second.
std::atomic<kel_stdtime_t> last_hard_warning{0};

// Relaxed order is enough, as the stamp guards no other data. For example, the first call in
// second 100 finds an older stamp, stores 100 and returns true; a later call in that second finds
// 100 and returns false.
bool first_this_second(std::atomic<kel_stdtime_t> &last) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  kel_stdtime_t seen = last.load(std::memory_order_relaxed);
  if (seen == now) return false;
  last.store(now, std::memory_order_relaxed);
  return true;
}

// The recursive-clients share of the request, taken at its first fetch.
kel_result_t take_quota(ns_client_t *client) {
  kel_quota_t *quota = &ns_g_server->recursive_clients_quota;
  kel_result_t result = kel_quota_attach(quota, &client->recursionquota);
  // Over the soft limit the share is still granted: the oldest query is killed to make room, and
  // the result becomes success so that the steps below still run for this client.
  if (result == KEL_R_SOFTQUOTA) {
    if (first_this_second(last_soft_warning))
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                    "recursive-clients soft limit exceeded (%d/%d/%d), aborting oldest query",
                    kel_quota_getused(quota), kel_quota_getsoft(quota), kel_quota_getmax(quota));
    ns_client_killoldestquery(client);
    result = KEL_R_SUCCESS;
  } else if (result == KEL_R_QUOTA) {
    if (first_this_second(last_hard_warning))
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                    "no more recursive clients (%d/%d/%d): %s", kel_quota_getused(quota),
                    kel_quota_getsoft(quota), kel_quota_getmax(quota), kel_result_totext(result));
    // The oldest query is killed here too, which can only help later requests, as this one is
    // refused all the same.
    ns_client_killoldestquery(client);
    return result;
  }
  if (result != KEL_R_SUCCESS) return result;
  if (!client->mortal && (client->attributes & NS_CLIENTATTR_TCP) == 0) {
    result = ns_client_replace(client);
    if (result != KEL_R_SUCCESS) {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                    "ns_client_replace() failed: %s", kel_result_totext(result));
      // Gives the share back so that recursionquota is null again. Otherwise query_recurse would
      // take the client as admitted at its next fetch and skip both the replacement and
      // ns_client_recursing().
      kel_quota_detach(&client->recursionquota);
      return result;
    }
  }
  // Comes after every step that can fail, so a refused client is not marked as recursing.
  ns_client_recursing(client);
  return KEL_R_SUCCESS;
}

}  // namespace

// Starts one fetch whose completion event runs query_resume on the client's task. On failure no
// fetch is left running, and a caller such as rpz_rrset_find sets NS_QUERYATTR_RECURSING only
// after success, which query_resume requires.
kel_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype, dns_name_t *qname,
                           dns_name_t *qdomain, dns_rdataset_t *nameservers, bool resuming) {
  ns_query_t *q = &client->query;
  REQUIRE(nameservers == nullptr || nameservers->type == dns_rdatatype_ns);
  REQUIRE(q->fetch == nullptr);
  // Policy-check fetches pass resuming as true and so are not counted here.
  if (!resuming) query_inc_stats(client, dns_nsstatscounter_recursion);
  // A share taken by an earlier fetch is still held, so a request that fetches several times is
  // admitted once.
  if (client->recursionquota == nullptr) {
    kel_result_t result = take_quota(client);
    if (result != KEL_R_SUCCESS) return result;
  }
  dns_rdataset_t *rdataset = query_newrdataset(client);
  if (rdataset == nullptr) return KEL_R_NOMEMORY;
  dns_rdataset_t *sigrdataset = nullptr;
  if (query_wantdnssec(client)) {
    sigrdataset = query_newrdataset(client);
    if (sigrdataset == nullptr) {
      query_putrdataset(client, &rdataset);
      return KEL_R_NOMEMORY;
    }
  }
  ns_client_settimeout(client, 60);
  const kel_sockaddr_t *peer =
      (client->attributes & NS_CLIENTATTR_TCP) == 0 ? &client->peeraddr : nullptr;
  // Into a local first: the fetch is published under the lock, so that a
  // cancel from another task (the oldest query killed) either finds it or
  // is seen here and applied at once.
  dns_fetch_t *fetch = nullptr;
  kel_result_t result = dns_resolver_createfetch2(
      client->view->resolver, qname, qtype, qdomain, nameservers, nullptr, peer,
      client->message->id, q->fetchoptions, client->task, query_resume, client, rdataset,
      sigrdataset, &fetch);
  // No completion event will bring the rdatasets back, so they are returned here. The quota share
  // stays with the client.
  if (result != KEL_R_SUCCESS) {
    query_putrdataset(client, &rdataset);
    if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    return result;
  }
  kel_mutex_lock(&q->fetchlock);
  bool cancelled = q->fetchcancelled;
  // Stored even when already cancelled, because query_resume compares it with the fetch in the
  // event.
  q->fetch = fetch;
  if (cancelled) dns_resolver_cancelfetch(fetch);
  kel_mutex_unlock(&q->fetchlock);
  return KEL_R_SUCCESS;
}

void query_resume(kel_task_t *task, kel_event_t *event) {
  auto *fevent = static_cast<dns_fetchevent_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  ns_query_t *q = &client->query;
  REQUIRE((q->attributes & NS_QUERYATTR_RECURSING) != 0);

  bool fetch_cancelled;
  kel_mutex_lock(&q->fetchlock);
  // A null fetch here means that it was taken away before the event arrived, which counts as a
  // cancel whatever result the event carries.
  if (q->fetch != nullptr) {
    INSIST(q->fetch == fevent->fetch);
    q->fetch = nullptr;
    fetch_cancelled = fevent->result == KEL_R_CANCELED;
    kel_stdtime_get(&client->now);
  } else {
    fetch_cancelled = true;
  }
  // Cleared under the lock, so a cancel meant for this fetch does not stop the request's next one.
  q->fetchcancelled = false;
  kel_mutex_unlock(&q->fetchlock);
  INSIST(q->fetch == nullptr);

  q->attributes &= ~NS_QUERYATTR_RECURSING;
  // Taken out of the event, which is freed before the fetch is destroyed at the end.
  dns_fetch_t *fetch = fevent->fetch;
  fevent->fetch = nullptr;
  if (fetch_cancelled || ns_client_shuttingdown(client)) {
    // The node goes first, since detaching it needs the database.
    if (fevent->node != nullptr) dns_db_detachnode(fevent->db, &fevent->node);
    if (fevent->db != nullptr) dns_db_detach(&fevent->db);
    query_putrdataset(client, &fevent->rdataset);
    if (fevent->sigrdataset != nullptr) query_putrdataset(client, &fevent->sigrdataset);
    kel_event_free(&event);
    // When the fetch was cancelled and the client is also shutting down, the cancel decides and
    // SERVFAIL is used.
    if (fetch_cancelled)
      query_error(client, DNS_R_SERVFAIL, "query_recurse.cpp", __LINE__);
    else
      query_next(client, KEL_R_CANCELED);
    ns_client_detach(&client);
  } else {
    kel_result_t result = query_find_resume(client, fevent);
    // From here on only the local fetch and the global log context are used, not the client or the
    // event, which the resumed query has dealt with.
    if (result != KEL_R_SUCCESS && ns_g_lctx != nullptr) {
      int level = result == DNS_R_SERVFAIL ? KEL_LOG_DEBUG(2) : KEL_LOG_DEBUG(4);
      if (kel_log_wouldlog(ns_g_lctx, level))
        dns_resolver_logfetch(fetch, ns_g_lctx, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY,
                              level, false);
    }
  }
  // Last on both paths, since dns_resolver_logfetch() above still reads the fetch.
  dns_resolver_destroyfetch(&fetch);
}
