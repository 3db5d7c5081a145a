// The views' managed-keys zones (see kestrel/keyzones.h).
#include <kestrel/keyzones.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/digest.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/time.h>
#include <kel/timer.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/keyzone.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/log.h>
#include <dns/rdataclass.h>
#include <dns/view.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/trustanchors.h>

// Keeps managed-keys zones for views and refreshes their keys with DNSKEY fetches. Prepare puts a
// zone for a view on `prepared`; commit then moves that list to `inservice`, syncs each zone with
// its view's key table and starts the ticker, while abort drops the list and leaves `inservice`
// alone. Each tick asks the in-service zones which names are due and starts a fetch for each one
// not already in flight. The completion looks view and zone up again by name and class before it
// hands over the answer.
unsigned int ns_g_mkeytimers = 0;

namespace {

// Names its view by text and class, not by pointer, so an entry never refers to a view that has
// gone. `zone` is a counted reference owned by the list and dropped by release().
struct Held {
  std::string view;
  dns_rdataclass_t rdclass;
  dns_keyzone_t *zone;
};

// The same zone may be on both lists during a load, each entry with its own reference.
std::vector<Held> inservice, prepared;
kel_timer_t *ticker = nullptr;

// One refresh fetch in flight.
struct Refresh {
  // Looked up again on completion, since the view may be gone by then.
  std::string view;
  dns_rdataclass_t rdclass;
  dns_fixedname_t name;
  // The fetch is given the addresses of these sets and of `fetch`, so the object stays on the
  // heap, unmoved, until refresh_done deletes it.
  dns_rdataset_t keyset, sigs;
  dns_fetch_t *fetch = nullptr;
};
// Used to spot a name already being fetched and to cancel what is left at shutdown; refresh_done
// removes and frees the entries.
std::vector<Refresh *> running;
// Set at shutdown: fetches that come back after it only free themselves.
bool stopped = false;

void info(int level, const char *fmt, const char *a, const char *b) {
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, fmt, a, b);
}

void release(std::vector<Held> *list) {
  for (Held &h : *list) dns_keyzone_detach(&h.zone);
  list->clear();
}

// The result is borrowed from the list: attach to it to keep it beyond the next release().
dns_keyzone_t *find(std::vector<Held> &list, const char *view, dns_rdataclass_t rdclass) {
  for (Held &h : list)
    if (h.view == view && h.rdclass == rdclass) return h.zone;
  return nullptr;
}

// Zero leaves the defaults of dns_keyzone_timing. A value of 5 gives hold-downs of 5 and a refresh
// between 1 and 2.
dns_keyzone_timing timing() {
  dns_keyzone_timing t;
  if (ns_g_mkeytimers != 0) {
    t.addholddown = t.removeholddown = ns_g_mkeytimers;
    t.minrefresh = 1;
    t.maxrefresh = 2;
  }
  return t;
}

// With directory "/var/k", view "_default" gives "/var/k/managed-keys.wren". Other views use the
// SHA-256 digest of their name, so a slash or a very long view name cannot disturb the path. The
// longest path accepted has 1023 characters.
kel_result_t file_name(const dns_view_t *view, const char *directory, std::string *out) {
  std::string base;
  if (std::strcmp(view->name, "_default") == 0) {
    base = "managed-keys.wren";
  } else {
    char digest[KEL_SHA256_DIGESTSTRINGLENGTH];
    kel_sha256_data(reinterpret_cast<const unsigned char *>(view->name), std::strlen(view->name),
                    digest);
    base = std::string(digest) + ".mkeys";
  }
  *out = directory != nullptr ? std::string(directory) + "/" + base : base;
  return out->size() >= 1024 ? KEL_R_NOSPACE : KEL_R_SUCCESS;
}

dns_view_t *view_named(ns_server *server, const std::string &name, dns_rdataclass_t rdclass) {
  for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next)
    if (name == v->name && v->rdclass == rdclass) return v;
  return nullptr;
}

// Ends one refresh, whatever became of the fetch: frees the event and the fetch, passes the sets
// to the zone if view and zone still exist, then deletes the Refresh.
void refresh_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *r = static_cast<Refresh *>(ev->ev_arg);
  // The node goes first because detaching it needs the database, and both go before the event that
  // holds the pointers is freed.
  if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
  if (ev->db != nullptr) dns_db_detach(&ev->db);
  kel_event_free(&event);
  dns_resolver_destroyfetch(&r->fetch);
  // Off the list before anything else, so the name counts as idle again and shutdown cannot cancel
  // a destroyed fetch.
  std::erase(running, r);
  // After shutdown, or when a reload has dropped the view, this stays null and the answer is
  // discarded.
  dns_view_t *view = !stopped && ns_g_server != nullptr
                         ? view_named(ns_g_server, r->view, r->rdclass)
                         : nullptr;
  dns_keyzone_t *kz = find(inservice, r->view.c_str(), r->rdclass);
  dns_keytable_t *kt = nullptr;
  if (view != nullptr && kz != nullptr && dns_view_getsecroots(view, &kt) == KEL_R_SUCCESS) {
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    kel_result_t result =
        dns_keyzone_refresh(kz, kt, &r->name.name, &r->keyset, &r->sigs, now);
    if (result != KEL_R_SUCCESS) {
      char name[DNS_NAME_FORMATSIZE];
      dns_name_format(&r->name.name, name, sizeof(name));
      kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, KEL_LOG_WARNING,
                    "managed keys of '%s' in view %s not refreshed: %s", name, r->view.c_str(),
                    kel_result_totext(result));
    }
    dns_keytable_detach(&kt);
  }
  if (dns_rdataset_isassociated(&r->keyset)) dns_rdataset_disassociate(&r->keyset);
  if (dns_rdataset_isassociated(&r->sigs)) dns_rdataset_disassociate(&r->sigs);
  delete r;
}

bool refreshing(const std::string &view, dns_rdataclass_t rdclass, const dns_name_t *name) {
  for (Refresh *r : running)
    if (r->view == view && r->rdclass == rdclass && dns_name_equal(&r->name.name, name))
      return true;
  return false;
}

// Gives up quietly on a bad name, a duplicate or a fetch that cannot be created. Until the fetch
// exists nothing else knows of `r`, so deleting it is the whole cleanup.
void start_refresh(ns_server *server, dns_view_t *view, const std::string &nametext) {
  if (view->resolver == nullptr) return;
  auto *r = new Refresh;
  r->view = view->name;
  r->rdclass = view->rdclass;
  dns_fixedname_init(&r->name);
  dns_rdataset_init(&r->keyset);
  dns_rdataset_init(&r->sigs);
  if (dns_name_fromstring(&r->name.name, nametext.c_str(), 0, nullptr) != KEL_R_SUCCESS ||
      refreshing(r->view, r->rdclass, &r->name.name)) {
    delete r;
    return;
  }
  // Unvalidated: the zone checks the signatures against its own keys.
  kel_result_t result = dns_resolver_createfetch2(
      view->resolver, &r->name.name, dns_rdatatype_dnskey, nullptr, nullptr, nullptr, nullptr, 0,
      DNS_FETCHOPT_NOVALIDATE, server->task, refresh_done, r, &r->keyset, &r->sigs, &r->fetch);
  if (result != KEL_R_SUCCESS) {
    delete r;
    return;
  }
  running.push_back(r);
}

void tick(kel_task_t *task, kel_event_t *event) {
  (void)task;
  kel_event_free(&event);
  ns_server *server = ns_g_server;
  if (stopped || server == nullptr) return;
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  for (Held &h : inservice) {
    dns_view_t *view = view_named(server, h.view, h.rdclass);
    if (view == nullptr) continue;
    for (const std::string &name : dns_keyzone_due(h.zone, now)) start_refresh(server, view, name);
  }
}

// Runs on every commit, but the timer is created once and kept. Shortened key timers need the
// 1-second tick, as their longest refresh interval is only 2.
void start_ticker(ns_server *server) {
  if (ticker != nullptr || ns_g_timermgr == nullptr) return;
  kel_interval_t every;
  kel_interval_set(&every, ns_g_mkeytimers != 0 ? 1 : 60, 0);
  (void)kel__timer_create(ns_g_timermgr, kel_timertype_ticker, nullptr, &every, server->task,
                          tick, nullptr, &ticker);
}

}  // namespace

kel_result_t ns_keyzones_prepare(dns_view_t *view, const cfg_obj_t *vconfig,
                                 const cfg_obj_t *config) {
  if (view->rdclass == dns_rdataclass_chaos && std::strcmp(view->name, "_wren") == 0)
    return KEL_R_SUCCESS;
  const char *directory = managed_keys_directory(vconfig, config);
  std::string file;
  kel_result_t result = file_name(view, directory, &file);
  if (result != KEL_R_SUCCESS) return result;
  dns_keyzone_t *kz = nullptr;
  dns_keyzone_t *old = find(inservice, view->name, view->rdclass);
  // Same file as before: share the zone in service, so its state carries on and no second zone
  // works on that file.
  if (old != nullptr && file == dns_keyzone_file(old)) {
    dns_keyzone_attach(old, &kz);
  } else {
    result = dns_keyzone_create(ns_g_mctx, file.c_str(), &kz);
    if (result != KEL_R_SUCCESS) return result;
    dns_keyzone_settiming(kz, timing());
    result = dns_keyzone_load(kz);
    if (result != KEL_R_SUCCESS) {
      info(KEL_LOG_ERROR, "loading managed keys zone '%s' of view %s failed", file.c_str(),
           view->name);
      dns_keyzone_detach(&kz);
      return result;
    }
    // A new directory: the state goes with it, unless a file is there.
    if (old != nullptr) dns_keyzone_adopt(kz, old);
    info(KEL_LOG_INFO, "set up managed keys zone for view %s, file '%s'", view->name,
         file.c_str());
  }
  dns_keytable_t *kt = nullptr;
  if (dns_view_getsecroots(view, &kt) == KEL_R_SUCCESS) {
    dns_keyzone_apply(kz, kt);
    dns_keytable_detach(&kt);
  }
  // The list takes over the reference in `kz`; commit or abort must follow to use or drop it.
  prepared.push_back(Held{view->name, view->rdclass, kz});
  return KEL_R_SUCCESS;
}

void ns_keyzones_commit(ns_server *server) {
  // A zone kept across the load survives this, because `prepared` has its own reference. The swap
  // then leaves `prepared` empty for the next load.
  release(&inservice);
  inservice.swap(prepared);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  for (Held &h : inservice) {
    dns_view_t *view = view_named(server, h.view, h.rdclass);
    dns_keytable_t *kt = nullptr;
    if (view == nullptr || dns_view_getsecroots(view, &kt) != KEL_R_SUCCESS) continue;
    kel_result_t result = dns_keyzone_sync(h.zone, kt, now);
    dns_keytable_detach(&kt);
    // Only logged: the new configuration is already in service, and the other zones still get
    // their turn.
    if (result != KEL_R_SUCCESS)
      kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                    "writing managed keys zone '%s': %s", dns_keyzone_file(h.zone),
                    kel_result_totext(result));
  }
  start_ticker(server);
}

kel_result_t ns_keyzones_dump(const dns_view_t *view, FILE *fp) {
  dns_keyzone_t *kz = find(inservice, view->name, view->rdclass);
  // No zone, or one with no refresh scheduled, prints nothing and counts as success.
  if (kz == nullptr || dns_keyzone_nextrefresh(kz) == 0) return KEL_R_SUCCESS;
  if (std::fprintf(fp, "\n Managed keys of view %s (%s)\n\n", view->name,
                   dns_keyzone_file(kz)) < 0)
    return KEL_R_FAILURE;
  return dns_keyzone_dump(kz, fp);
}

void ns_keyzones_abort() { release(&prepared); }

void ns_keyzones_shutdown() {
  // Set first, so that a tick or completion delivered later does no work. The Refresh objects are
  // not freed here but by refresh_done.
  stopped = true;
  if (ticker != nullptr) kel__timer_detach(&ticker);
  for (Refresh *r : running)
    if (r->fetch != nullptr) dns_resolver_cancelfetch(r->fetch);
  release(&prepared);
  release(&inservice);
}
