// The lightweight resolver service: settings of each "pebble" statement
// and the listeners that serve its addresses.  Listeners outlive a reload
// that keeps their address: the socket moves to the new listener, which
// gets fresh client managers with the new settings.
#include <kestrel/pebbled.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/view.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

#include <kelcfg/grammar.h>

#include "pebbled_p.h"

namespace {

// Turns the configured statements into running listeners and replaces them on each reload.
// ns_pebbled_configure() builds shared settings per statement, then a listener per address with
// its client managers, and finally retires listeners that the new configuration no longer names.
// Settings, search lists and listeners are reference counted, and the last detach frees them.
// listeners_lock guards the list over a whole reload or shutdown, each listener's own lock guards
// its managers and count, and own_lock guards the address copy that clients read.
// ns_pebbled_parseeresolvconf() produces a configuration from resolver settings text instead.
constexpr in_port_t kDefaultPort = 921;
constexpr unsigned int kManagersPerListener = 2;
constexpr unsigned int kClientsPerManager = 2;

// find_listener(), retire() and publish_addresses() use the list without taking this lock, so
// their callers must hold it. Where both are needed it is taken before own_lock.
std::mutex listeners_lock;
std::vector<ns_pebblelistener_t *> listeners;  // in service, in configured order

// The addresses of the listeners in service, read by the clients (which
// must never answer one of them) without the lock held across a load.
std::mutex own_lock;
std::vector<kel_sockaddr_t> own_addresses;

void plog(int level, const char *fmt, const char *a, const char *b = nullptr) {
  if (ns_g_lctx == nullptr) return;
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_PEBBLED, level, fmt, a, b);
}

in_port_t listen_port() { return pebbled_g_listenport != 0 ? pebbled_g_listenport : kDefaultPort; }

void format(const kel_sockaddr_t *sa, char *text) { kel_sockaddr_format(sa, text, 64); }

void searchlist_detach(ns_pbsearchlist_t **listp) {
  ns_pbsearchlist_t *list = *listp;
  *listp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (list->refs.fetch_sub(1) == 1) delete list;
}

// Builds the settings of one statement: view, ndots and search list. An unknown view or class
// fails the whole statement, and the half-built object goes through ns_pbdmanager_detach(), which
// copes with a view or list not yet set.
kel_result_t pbdmanager_create(kel_mem_t *mctx, const cfg_obj_t *statement,
                               ns_pebbled_t **settingsp) {
  auto *s = new ns_pebbled_t;
  kel_mem_attach(mctx, &s->mctx);
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(statement, "ndots", &obj) == KEL_R_SUCCESS) s->ndots = cfg_obj_asuint32(obj);

  const char *viewname = "_default";
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  obj = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  if (cfg_map_get(statement, "view", &obj) == KEL_R_SUCCESS) {
    viewname = cfg_obj_asstring(cfg_tuple_get(obj, "name"));
    result = ns_config_getclass(cfg_tuple_get(obj, "class"), dns_rdataclass_in, &rdclass);
  }
  if (result == KEL_R_SUCCESS) {
    result = dns_viewlist_find(&ns_g_server->viewlist, viewname, rdclass, &s->view);
    if (result != KEL_R_SUCCESS) plog(KEL_LOG_WARNING, "couldn't find view %s", viewname);
  }
  obj = nullptr;
  // Without a search clause the pointer stays null, and ns_pbsearchctx_init() then makes each name
  // stand only for itself.
  if (result == KEL_R_SUCCESS && cfg_map_get(statement, "search", &obj) == KEL_R_SUCCESS) {
    s->search = new ns_pbsearchlist_t;
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
      const char *text = cfg_obj_asstring(cfg_listelt_value(e));
      auto fn = std::make_unique<dns_fixedname_t>();
      dns_name_t *name = dns_fixedname_initname(fn.get());
      // The root as origin makes each domain absolute: example.com becomes example.com. with the
      // final dot. A bad entry is skipped, so the rest of the list still counts.
      if (dns_name_fromstring2(name, text, dns_rootname, 0, nullptr) != KEL_R_SUCCESS) {
        plog(KEL_LOG_WARNING, "invalid name %s in searchlist", text);
        continue;
      }
      s->search->names.push_back(std::move(fn));
    }
  }
  if (result != KEL_R_SUCCESS) {
    ns_pbdmanager_detach(&s);
    return result;
  }
  *settingsp = s;
  return KEL_R_SUCCESS;
}

ns_pebblelistener_t *listener_create(kel_mem_t *mctx, ns_pebbled_t *settings) {
  auto *l = new ns_pebblelistener_t;
  kel_mem_attach(mctx, &l->mctx);
  // The listener holds its own reference, so configure_statement() can let go of the settings when
  // it is done.
  ns_pbdmanager_attach(settings, &l->manager);
  return l;
}

kel_result_t listener_bind(ns_pebblelistener_t *l, const kel_sockaddr_t *address) {
  int pf = kel_sockaddr_pf(address);
  if ((pf == AF_INET && kel_net_probeipv4() != KEL_R_SUCCESS) ||
      (pf == AF_INET6 && kel_net_probeipv6() != KEL_R_SUCCESS))
    return KEL_R_FAMILYNOSUPPORT;
  l->address = *address;
  if (kel_sockaddr_getport(&l->address) == 0) kel_sockaddr_setport(&l->address, listen_port());
  kel_result_t result = kel__socket_create(ns_g_socketmgr, pf, kel_sockettype_udp, &l->sock);
  if (result != KEL_R_SUCCESS) {
    plog(KEL_LOG_WARNING, "failed to create pebble socket: %s", kel_result_totext(result));
    return result;
  }
  kel__socket_setname(l->sock, "pebble", nullptr);
  // Keeps an IPv6 wildcard socket from also claiming IPv4 traffic on the port, so both families
  // can have their own listener.
  if (pf == AF_INET6) kel__socket_ipv6only(l->sock, true);
  result = kel__socket_bind(l->sock, &l->address, KEL_SOCKET_REUSEADDRESS);
  if (result != KEL_R_SUCCESS) {
    char text[64];
    format(&l->address, text);
    kel__socket_detach(&l->sock);
    plog(KEL_LOG_WARNING, "failed to add pebble socket: %s: %s", text, kel_result_totext(result));
  }
  return result;
}

// Succeeds as long as at least one manager exists. If the first is created and the second fails,
// the listener runs with that one; an error is returned only when there is none.
kel_result_t listener_startclients(ns_pebblelistener_t *l) {
  kel_result_t result = KEL_R_SUCCESS;
  for (unsigned int i = 0; i < kManagersPerListener; ++i) {
    result = ns_pbdclientmgr_create(l, kClientsPerManager, ns_g_taskmgr);
    if (result != KEL_R_SUCCESS) break;
  }
  // Managers are entered by ns_pebblelistener_linkcm(), which takes this same lock, so it must not
  // be held while they are created.
  std::lock_guard<std::mutex> guard(l->lock);
  if (l->cmgrs.empty()) return result;
  for (ns_pbdclientmgr_t *cm : l->cmgrs) {
    kel_result_t r = ns_pbdclient_startrecv(cm);
    if (r != KEL_R_SUCCESS)
      plog(KEL_LOG_ERROR, "could not start pebble client handler: %s", kel_result_totext(r));
  }
  return KEL_R_SUCCESS;
}

void listener_shutdown(ns_pebblelistener_t *l) {
  std::lock_guard<std::mutex> guard(l->lock);
  for (ns_pbdclientmgr_t *cm : l->cmgrs) ns_pbdclient_shutdownmgr(cm);
}

ns_pebblelistener_t *find_listener(const kel_sockaddr_t *address) {
  for (ns_pebblelistener_t *l : listeners)
    if (kel_sockaddr_equal(&l->address, address)) return l;
  return nullptr;
}

// The listener must be in the list, since erasing the end iterator is undefined. The detach clears
// only the local copy of the pointer and may free the listener, so callers must not use theirs
// afterwards.
void retire(ns_pebblelistener_t *l) {
  listeners.erase(std::find(listeners.begin(), listeners.end(), l));
  listener_shutdown(l);
  ns_pebblelistener_detach(&l);
}

// Puts a listener for the address into newlist, reusing the socket if the address is already
// served. Failing to bind or start still returns success, so one bad address does not stop the
// others.
kel_result_t configure_listener(const kel_sockaddr_t *address, ns_pebbled_t *settings,
                                kel_mem_t *mctx, std::vector<ns_pebblelistener_t *> *newlist) {
  ns_pebblelistener_t *old = find_listener(address);
  ns_pebblelistener_t *l = listener_create(mctx, settings);
  if (old != nullptr) {
    l->address = old->address;
    kel__socket_attach(old->sock, &l->sock);
  } else if (listener_bind(l, address) != KEL_R_SUCCESS) {
    ns_pebblelistener_detach(&l);
    return KEL_R_SUCCESS;
  }
  char text[64];
  format(&l->address, text);
  kel_result_t result = listener_startclients(l);
  if (result != KEL_R_SUCCESS) {
    plog(KEL_LOG_WARNING, "pebble: failed to start %s: %s", text, kel_result_totext(result));
    ns_pebblelistener_detach(&l);
    return KEL_R_SUCCESS;
  }
  // The old listener goes only after its replacement has started; the new one's own reference
  // keeps the shared socket open.
  if (old != nullptr)
    retire(old);
  else
    plog(KEL_LOG_NOTICE, "pebble listening on %s", text);
  // Not put into listeners yet, or the final sweep in ns_pebbled_configure() would retire it.
  newlist->push_back(l);
  return KEL_R_SUCCESS;
}

kel_result_t configure_statement(kel_mem_t *mctx, const cfg_obj_t *config,
                                 const cfg_obj_t *statement,
                                 std::vector<ns_pebblelistener_t *> *newlist) {
  ns_pebbled_t *settings = nullptr;
  kel_result_t result = pbdmanager_create(mctx, statement, &settings);
  if (result != KEL_R_SUCCESS) return result;
  const cfg_obj_t *listenon = nullptr;
  if (cfg_map_get(statement, "listen-on", &listenon) != KEL_R_SUCCESS) {
    kel_sockaddr_t any;
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    kel_sockaddr_fromin(&any, &lo, listen_port());
    result = configure_listener(&any, settings, mctx, newlist);
  } else {
    kel_sockaddr_t *addrs = nullptr;
    std::uint32_t count = 0;
    result = ns_config_getiplist(config, listenon, listen_port(), mctx, &addrs, &count);
    for (std::uint32_t i = 0; result == KEL_R_SUCCESS && i < count; ++i)
      result = configure_listener(&addrs[i], settings, mctx, newlist);
    if (addrs != nullptr) ns_config_putiplist(mctx, &addrs, count);
  }
  ns_pbdmanager_detach(&settings);
  return result;
}

// Rebuilds the copy in full after a change to listeners; until then clients judge by the old
// addresses.
void publish_addresses() {
  std::lock_guard<std::mutex> guard(own_lock);
  own_addresses.clear();
  for (ns_pebblelistener_t *l : listeners) own_addresses.push_back(l->address);
}

}  // namespace

void ns_pbdmanager_attach(ns_pebbled_t *source, ns_pebbled_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void ns_pbdmanager_detach(ns_pebbled_t **settingsp) {
  REQUIRE(settingsp != nullptr && *settingsp != nullptr);
  ns_pebbled_t *s = *settingsp;
  *settingsp = nullptr;
  if (s->refs.fetch_sub(1) != 1) return;
  if (s->view != nullptr) dns_view_detach(&s->view);
  if (s->search != nullptr) searchlist_detach(&s->search);
  // Saved because s is deleted before its reference to the memory context is given up.
  kel_mem_t *mctx = s->mctx;
  delete s;
  kel_mem_detach(&mctx);
}

void ns_pebblelistener_attach(ns_pebblelistener_t *source, ns_pebblelistener_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  std::lock_guard<std::mutex> guard(source->lock);
  ++source->refs;
  *targetp = source;
}

void ns_pebblelistener_detach(ns_pebblelistener_t **listenerp) {
  REQUIRE(listenerp != nullptr && *listenerp != nullptr);
  ns_pebblelistener_t *l = *listenerp;
  *listenerp = nullptr;
  {
    // The block ends the guard before the delete below, since the mutex is a member of the
    // listener being freed.
    std::lock_guard<std::mutex> guard(l->lock);
    if (--l->refs != 0) return;
  }
  if (l->manager != nullptr) ns_pbdmanager_detach(&l->manager);
  if (l->sock != nullptr) kel__socket_detach(&l->sock);
  kel_mem_t *mctx = l->mctx;
  delete l;
  kel_mem_detach(&mctx);
}

void ns_pebblelistener_linkcm(ns_pebblelistener_t *listener, ns_pbdclientmgr_t *cm) {
  std::lock_guard<std::mutex> guard(listener->lock);
  listener->cmgrs.push_back(cm);
}

void ns_pebblelistener_unlinkcm(ns_pebblelistener_t *listener, ns_pbdclientmgr_t *cm) {
  std::lock_guard<std::mutex> guard(listener->lock);
  auto it = std::find(listener->cmgrs.begin(), listener->cmgrs.end(), cm);
  if (it != listener->cmgrs.end()) listener->cmgrs.erase(it);
}

// Takes only own_lock, so a client asking this does not wait for a whole reload, which holds
// listeners_lock throughout.
bool ns_pebbled_islisteneraddress(const kel_sockaddr_t *sa) {
  std::lock_guard<std::mutex> guard(own_lock);
  for (const kel_sockaddr_t &own : own_addresses)
    if (kel_sockaddr_equal(&own, sa)) return true;
  return false;
}

kel_result_t ns_pebbled_configure(kel_mem_t *mctx, const cfg_obj_t *config) {
  REQUIRE(mctx != nullptr && config != nullptr);
  std::lock_guard<std::mutex> guard(listeners_lock);
  const cfg_obj_t *statements = nullptr;
  (void)cfg_map_get(config, "pebble", &statements);

  // Without a statement the service is off: listeners left running would
  // keep answering from a view the operator no longer configures.
  std::vector<ns_pebblelistener_t *> newlist;
  kel_result_t result = KEL_R_SUCCESS;
  if (statements != nullptr) {
    for (const cfg_listelt_t *e = cfg_list_first(statements);
         e != nullptr && result == KEL_R_SUCCESS; e = cfg_list_next(e))
      result = configure_statement(mctx, config, cfg_listelt_value(e), &newlist);
  }
  // Kept addresses were already swapped by configure_listener(), so what remains is no longer
  // wanted. With A and B in service and A and C configured, A is replaced, C is added and B is
  // retired here. After an error the sweep is skipped: the old listeners still in the list stay in
  // service next to the new ones.
  if (result == KEL_R_SUCCESS) {
    while (!listeners.empty()) {
      ns_pebblelistener_t *l = listeners.front();
      char text[64];
      // Formatted first, as retire() may free the listener.
      format(&l->address, text);
      retire(l);
      plog(KEL_LOG_NOTICE, "pebble no longer listening on %s", text);
    }
  }
  listeners.insert(listeners.end(), newlist.begin(), newlist.end());
  publish_addresses();
  return result;
}

void ns_pebbled_shutdown() {
  std::lock_guard<std::mutex> guard(listeners_lock);
  while (!listeners.empty()) {
    ns_pebblelistener_t *l = listeners.front();
    listeners.erase(listeners.begin());
    ns_pebblelistener_detach(&l);
  }
  publish_addresses();
}

kel_result_t ns_pebbled_parseeresolvconf(kel_mem_t *mctx, cfg_parser_t *parser,
                                         cfg_obj_t **configp) {
  REQUIRE(mctx != nullptr && parser != nullptr && configp != nullptr && *configp == nullptr);
  std::string text;
  kel_result_t result = ns_pebbled_resolvconftext(mctx, pebbled_g_resolvconffile, &text);
  if (result != KEL_R_SUCCESS) return result;
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
  // The text is already in place; this only marks it as used, so that the parser finds something
  // to read. The string has to live until the parse is over.
  kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
  return cfg_parse_buffer(parser, &b, &cfg_type_kestrelconf, configp);
}
