// The server object: creation, the start of the application loop (first
// configuration load and zone loading), reloads, the server task's
// shutdown and destruction, and the configuration load itself.
//
// Loads run only on the server task, which is the task manager's
// exclusive task, so two loads never overlap; everything a load changes
// that other tasks read is changed inside exclusive mode.
#include <kestrel/server.h>
#include <kestrel/zonestats.h>
#include <kestrel/sessionkey.h>
#include <kestrel/tkeyconf.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <dns/acl.h>
#include <dns/iptable.h>
#include <dns/dispatch.h>
#include <dns/result.h>
#include <dns/db.h>
#include <dns/rootns.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <kel/app.h>
#include <kel/assertions.h>
#include <kel/dir.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/file.h>
#include <kel/hash.h>
#include <kel/interval.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/net.h>
#include <kel/portset.h>
#include <kel/quota.h>
#include <kel/refcount.h>
#include <kel/resource.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/stats.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/grammar.h>
#include <kestrel/client.h>
#include <kestrel/config.h>
#include <kestrel/control.h>
#include <kestrel/globals.h>
#include <kestrel/interfacemgr.h>
#include <kestrel/listenlist.h>
#include <kestrel/loadpause.h>
#include <kestrel/loadwatch.h>
#include <kestrel/log.h>
#include <kestrel/logconf.h>
#include <kestrel/main.h>
#include <kestrel/keyzones.h>
#include <kestrel/os.h>
#include <kestrel/pebbled.h>
#include <kestrel/statschannel.h>
#include <kestrel/viewconf.h>
#include <kestrel/zonekeep.h>
#include <wren9/check.h>

namespace {

// The whole configuration is checked here, before anything of it is
// applied: the checker logs every problem it finds with file and line.
// Zone statements that are as they were in the configuration in service
// (which passed this check) in an equal context are not checked again;
// everything else is, and so is what crosses zones.  Those the check
// passed over are the zones the load need not compare again.
kel_result_t check_configuration(const cfg_obj_t *config, wren9_unchanged_t *unchanged) {
  return wren9_check_kestrelconf_since(config, ns_zonekeep_inservice(), ns_g_lctx, ns_g_mctx,
                                       unchanged);
}

void slog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void slog(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, format,
                 args);
  va_end(args);
}

bool server_valid(const ns_server_t *s) { return s != nullptr && s->magic == NS_SERVER_MAGIC; }

[[noreturn]] void fatal(const char *msg, kel_result_t result) {
  slog(KEL_LOG_CRITICAL, "%s: %s", msg, kel_result_totext(result));
  slog(KEL_LOG_CRITICAL, "exiting (due to fatal error)");
  // No teardown: worker threads still run, so nothing may be destroyed
  // under them (exit() would run static destructors).
  std::fflush(nullptr);
  _exit(1);
}

void check_fatal(kel_result_t result, const char *msg) {
  if (result != KEL_R_SUCCESS) {
    fatal(msg, result);
  }
}

// Optional strings of the server object, in its own memory context.
kel_result_t setstring(ns_server_t *server, char **field, const char *value) {
  char *copy = nullptr;
  if (value != nullptr) {
    copy = kel_mem_strdup(server->mctx, value);
    if (copy == nullptr) {
      return KEL_R_NOMEMORY;
    }
  }
  if (*field != nullptr) {
    kel_mem_free(server->mctx, *field);
  }
  *field = copy;
  return KEL_R_SUCCESS;
}

kel_result_t setoptstring(ns_server_t *server, char **field, const cfg_obj_t *obj) {
  if (cfg_obj_isvoid(obj)) {
    return setstring(server, field, nullptr);
  }
  return setstring(server, field, cfg_obj_asstring(obj));
}

void configure_server_quota(const cfg_obj_t **maps, const char *name, kel_quota_t *quota) {
  const cfg_obj_t *obj = nullptr;
  kel_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == KEL_R_SUCCESS);
  kel_quota_max(quota, cfg_obj_asuint32(obj));
}

kel_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
  (void)arg;
  REQUIRE(strcasecmp("directory", clausename) == 0);
  const char *directory = cfg_obj_asstring(obj);
  if (!kel_file_ischdiridempotent(directory)) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_WARNING, "option 'directory' contains relative path '%s'",
                directory);
  }
  kel_result_t result = kel_dir_chdir(directory);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "change directory to '%s' failed: %s",
                directory, kel_result_totext(result));
  }
  return result;
}

void set_limit(const cfg_obj_t **maps, const char *configname, const char *description,
               kel_resource_t resourceid, kel_resourcevalue_t defaultvalue) {
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, configname, &obj) != KEL_R_SUCCESS) {
    return;
  }
  kel_resourcevalue_t value;
  if (cfg_obj_isstring(obj)) {
    value = strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0 ? KEL_RESOURCE_UNLIMITED
                                                                 : defaultvalue;
  } else {
    value = cfg_obj_asuint64(obj);
  }
  kel_result_t result = kel_resource_setlimit(resourceid, value);
  slog(result == KEL_R_SUCCESS ? KEL_LOG_DEBUG(3) : KEL_LOG_WARNING,
       "set maximum %s to %llu: %s", description, static_cast<unsigned long long>(value),
       kel_result_totext(result));
}

void set_limits(const cfg_obj_t **maps) {
  set_limit(maps, "stacksize", "stack size", kel_resource_stacksize, ns_g_initstacksize);
  set_limit(maps, "datasize", "data size", kel_resource_datasize, ns_g_initdatasize);
  set_limit(maps, "coresize", "core size", kel_resource_coresize, ns_g_initcoresize);
  set_limit(maps, "files", "open files", kel_resource_openfiles, ns_g_initopenfiles);
}

// The UDP ports of one address family as the configuration and the
// system give them: ranges added and taken away, in order.
struct portstep {
  bool add;
  in_port_t lo;
  in_port_t hi;
  bool operator==(const portstep &) const = default;
};
using portsteps = std::vector<portstep>;

// What the dispatch manager was last given (IPv4, IPv6), so that a load
// with the same ports leaves its lists alone: building them walks every
// port number.
struct portsinservice {
  bool set = false;
  portsteps family[2];
};
portsinservice ports_in_service;

void steps_fromconf(portsteps *steps, const cfg_obj_t *ports, bool add) {
  for (const cfg_listelt_t *e = cfg_list_first(ports); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    if (cfg_obj_isuint32(obj)) {
      auto port = static_cast<in_port_t>(cfg_obj_asuint32(obj));
      steps->push_back({add, port, port});
    } else {
      auto lo = static_cast<in_port_t>(cfg_obj_asuint32(cfg_tuple_get(obj, "loport")));
      auto hi = static_cast<in_port_t>(cfg_obj_asuint32(cfg_tuple_get(obj, "hiport")));
      steps->push_back({add, lo, hi});
    }
  }
}

kel_result_t port_steps(portsteps *steps, const cfg_obj_t **maps, int af, const char *useopt,
                        const char *avoidopt, const char *what, const char *family) {
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, useopt, &obj) == KEL_R_SUCCESS) {
    steps_fromconf(steps, obj, true);
  } else {
    in_port_t lo = 0;
    in_port_t hi = 0;
    kel_result_t result = kel_net_getudpportrange(af, &lo, &hi);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", what, kel_result_totext(result));
      return result;
    }
    steps->push_back({true, lo, hi});
    slog(KEL_LOG_INFO, "using default UDP/%s port range: [%d, %d]", family, lo, hi);
  }
  obj = nullptr;
  if (ns_config_get(maps, avoidopt, &obj) == KEL_R_SUCCESS) {
    steps_fromconf(steps, obj, false);
  }
  return KEL_R_SUCCESS;
}

void fill_portset(kel_portset_t *set, const portsteps &steps) {
  for (const portstep &st : steps) {
    if (st.lo == st.hi) {
      if (st.add) {
        kel_portset_add(set, st.lo);
      } else {
        kel_portset_remove(set, st.lo);
      }
    } else if (st.add) {
      kel_portset_addrange(set, st.lo, st.hi);
    } else {
      kel_portset_removerange(set, st.lo, st.hi);
    }
  }
}

// Interval timers: 0 stops, a changed value restarts, the same value
// leaves the timer running undisturbed.
kel_result_t set_interval_timer(kel_timer_t *timer, std::uint32_t *current,
                                std::uint32_t seconds) {
  kel_result_t result = KEL_R_SUCCESS;
  if (seconds == 0) {
    result = kel__timer_reset(timer, kel_timertype_inactive, nullptr, nullptr, true);
  } else if (seconds != *current) {
    kel_interval_t interval;
    kel_interval_set(&interval, seconds, 0);
    result = kel__timer_reset(timer, kel_timertype_ticker, nullptr, &interval, false);
  }
  if (result == KEL_R_SUCCESS) {
    *current = seconds;
  }
  return result;
}

// Rescans the host's interfaces and takes the new localhost and localnets
// ACLs; the configured match-mapped-addresses setting survives.
void scan_interfaces(ns_server_t *server, bool verbose) {
  bool match_mapped = server->acl_environment.match_mapped;
  ns_interfacemgr_scan(server->interface_manager, verbose);
  dns_aclenv_copy(&server->acl_environment, ns_interfacemgr_getaclenv(server->interface_manager));
  server->acl_environment.match_mapped = match_mapped;
}

// Appends an element for one IPv6 address (and its port) to the list.
kel_result_t add_listenelt(kel_mem_t *mctx, ns_listenlist_t *list, const kel_sockaddr_t *addr,
                           bool wildcard_port_ok) {
  REQUIRE(kel_sockaddr_pf(addr) == AF_INET6);
  in_port_t port = kel_sockaddr_getport(addr);
  if (port == 0) {
    // Every zone's sources come here, mostly the wildcard.
    static const kel_sockaddr_t any6 = [] {
      kel_sockaddr_t sa;
      kel_sockaddr_any6(&sa);
      return sa;
    }();
    if (!wildcard_port_ok || kel_sockaddr_eqaddr(&any6, addr)) {
      return KEL_R_SUCCESS;
    }
  }
  kel_netaddr_t na;
  kel_result_t result = kel_netaddr_fromsockaddr(&na, addr);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  dns_acl_t *acl = nullptr;
  result = dns_acl_create(mctx, 0, &acl);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  result = dns_iptable_addprefix(acl->iptable, &na, 128, true);
  if (result != KEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  ns_listenelt_t *elt = nullptr;
  result = ns_listenelt_create(mctx, port, acl, &elt);
  if (result != KEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  ns_listenlist_append(list, elt);
  return KEL_R_SUCCESS;
}

struct adjust_walk {
  kel_mem_t *mctx;
  ns_listenlist_t *list;
};

kel_result_t adjust_zone(dns_zone_t *zone, void *arg) {
  auto *walk = static_cast<adjust_walk *>(arg);
  kel_result_t result = add_listenelt(walk->mctx, walk->list, dns_zone_getnotifysrc6(zone), false);
  if (result == KEL_R_SUCCESS) {
    result = add_listenelt(walk->mctx, walk->list, dns_zone_getxfrsource6(zone), false);
  }
  return result;
}

// The IPv6 source addresses the zones of views send from, as listeners
// (see adjust_interfaces); NULL, with a warning, when the walk failed.
// It reads the zones only.
ns_listenlist_t *source_listeners(const dns_viewlist_t *views, kel_mem_t *mctx) {
  ns_listenlist_t *list = nullptr;
  if (ns_listenlist_create(mctx, &list) != KEL_R_SUCCESS) {
    return nullptr;
  }
  kel_result_t result = KEL_R_SUCCESS;
  adjust_walk walk{mctx, list};
  // The resolvers' IPv6 dispatches are added here once views have
  // resolvers.  Zones of the views, each walked through its view.
  for (dns_view_t *view = views->head; view != nullptr && result == KEL_R_SUCCESS;
       view = view->link_next) {
    if (view->zonetable != nullptr) {
      result = dns_zt_apply(view->zonetable, true, adjust_zone, &walk);
    }
  }
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_WARNING, "could not adjust the listen-on list; some interfaces may not work");
    ns_listenlist_detach(&list);
  }
  return list;
}

// Extra UDP listeners on the IPv6 source addresses the server sends from,
// so that the replies to what it sends from them come back to it: *listp
// from source_listeners over the views in service (taken; NULL adjusts
// nothing).
void adjust_interfaces(ns_server_t *server, ns_listenlist_t **listp) {
  if (*listp != nullptr) {
    ns_interfacemgr_adjust(server->interface_manager, *listp, true);
    ns_listenlist_detach(listp);
  }
}

void interface_timer_tick(kel_task_t *task, kel_event_t *event) {
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  INSIST(task == server->task);
  kel_event_free(&event);
  kel_result_t result = kel__task_beginexclusive(server->task);
  RUNTIME_CHECK(result == KEL_R_SUCCESS);
  scan_interfaces(server, false);
  kel__task_endexclusive(server->task);
}

void heartbeat_timer_tick(kel_task_t *task, kel_event_t *event) {
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  INSIST(task == server->task);
  kel_event_free(&event);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    dns_view_dialup(view);
  }
}

std::uint32_t pps_previous = 0;

void pps_timer_tick(kel_task_t *task, kel_event_t *event) {
  (void)task;
  std::uint32_t requests = ns_client_requests.load();
  kel_event_free(&event);
  // Unsigned difference: right across a wrapped counter too.
  std::uint32_t pps = (requests - pps_previous) / 1200;
  dns_pps.store(pps, std::memory_order_relaxed);
  pps_previous = requests;
}

// A zone-loading pass: one reference for the walk, one per view.  A
// pass whose walk failed never completes (its tracker is only freed).
struct ns_zoneload {
  ns_server_t *server;
  kel_refcount_t refs;
  std::atomic<bool> failed;
};

void zones_loaded(ns_server_t *server) {
  slog(KEL_LOG_NOTICE, "all zones loaded");
  // A zone loaded anew leaves its old database with the clients that
  // answered from it, until their next request.
  if (server->interface_manager != nullptr) ns_interfacemgr_sweepidle(server->interface_manager);
  check_fatal(dns_zonemgr_forcemaint(server->zone_manager), "forcing zone maintenance");
  ns_os_started();
  slog(KEL_LOG_NOTICE, "running");
}

// Drops one reference of the pass; the last one frees the tracker and,
// unless the walk failed, completes the pass.  True for the last.
bool zoneload_detach(ns_zoneload *zl) {
  if (kel_refcount_decrement(&zl->refs) > 0) {
    return false;
  }
  ns_server_t *server = zl->server;
  bool failed = zl->failed.load();
  kel_refcount_destroy(&zl->refs);
  zl->failed.~atomic<bool>();
  kel_mem_put(server->mctx, zl, sizeof(*zl));
  if (!failed) {
    zones_loaded(server);
  }
  return true;
}

kel_result_t view_loaded(void *arg) {
  (void)zoneload_detach(static_cast<ns_zoneload *>(arg));
  return KEL_R_SUCCESS;
}

// A zone loaded in place: up to date and loading on are fine too.
kel_result_t load_zone_now(dns_zone_t *zone) {
  kel_result_t result = dns_zone_load(zone);
  if (result == DNS_R_UPTODATE || result == DNS_R_CONTINUE) {
    result = KEL_R_SUCCESS;
  }
  return result;
}

kel_result_t load_zones(ns_server_t *server, bool first_time) {
  auto *zl = static_cast<ns_zoneload *>(kel_mem_get(server->mctx, sizeof(ns_zoneload)));
  if (zl == nullptr) {
    return KEL_R_NOMEMORY;
  }
  zl->server = server;
  new (&zl->failed) std::atomic<bool>(false);
  // The first load's zones start loading before the workers run anything
  // else (the task manager turns privileged below).  A reload's start
  // while the workers answer: each zone loads on its own task either way.
  if (first_time) {
    (void)kel__task_beginexclusive(server->task);
  }
  kel_refcount_init(&zl->refs, 1);
  kel_result_t result = KEL_R_SUCCESS;
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    if (view->managed_keys != nullptr) {
      result = load_zone_now(view->managed_keys);
      if (result != KEL_R_SUCCESS) {
        break;
      }
    }
    if (view->redirect != nullptr) {
      result = load_zone_now(view->redirect);
      if (result != KEL_R_SUCCESS) {
        break;
      }
    }
    kel_refcount_increment(&zl->refs);
    result = dns_view_asyncload(view, view_loaded, zl);
    if (result != KEL_R_SUCCESS) {
      // No callback comes for this view.
      (void)kel_refcount_decrement(&zl->refs);
      break;
    }
  }
  if (result != KEL_R_SUCCESS) {
    zl->failed.store(true);
  }
  if (result == KEL_R_SHUTTINGDOWN) {
    // A stop arrived while the loads were being started: the server is
    // going away, which is no failure of the load.
    slog(KEL_LOG_DEBUG(1), "load_zones: shutting down");
    result = KEL_R_SUCCESS;
  }
  if (!zoneload_detach(zl) && first_time) {
    kel__taskmgr_setmode(ns_g_taskmgr, kel_taskmgrmode_privileged);
  }
  if (first_time) {
    kel__task_endexclusive(server->task);
  }
  return result;
}

kel_result_t load_new_zones(ns_server_t *server, bool stop) {
  kel_result_t result = kel__task_beginexclusive(server->task);
  (void)result;
  result = KEL_R_SUCCESS;
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    result = dns_view_loadnew(view, stop);
    if (result == KEL_R_SUCCESS && view->managed_keys != nullptr) {
      result = dns_zone_loadnew(view->managed_keys);
    }
    if (result == KEL_R_SUCCESS && view->redirect != nullptr) {
      result = dns_zone_loadnew(view->redirect);
    }
    if (result != KEL_R_SUCCESS) {
      break;
    }
  }
  if (result == KEL_R_SUCCESS) {
    dns_zonemgr_resumexfrs(server->zone_manager);
  }
  kel__task_endexclusive(server->task);
  return result;
}

const char *zonetype_word(dns_zone_t *zone) {
  switch (dns_zone_gettype(zone)) {
  case dns_zone_master:
    return "master";
  case dns_zone_slave:
    return "slave";
  case dns_zone_stub:
    return "stub";
  case dns_zone_redirect:
    return "redirect";
  default:
    return "other";
  }
}

struct zonewalk {
  ns_server_t *server;
  dns_view_t *view;
  bool log;
};

// A zone still with the view being released was not taken over by the
// new configuration: it leaves the zone manager too.
kel_result_t release_zone(dns_zone_t *zone, void *arg) {
  auto *walk = static_cast<zonewalk *>(arg);
  if (dns_zone_getview(zone) != walk->view) {
    return KEL_R_SUCCESS;
  }
  if (walk->log) {
    dns_zone_log(zone, KEL_LOG_INFO, "(%s) removed", zonetype_word(zone));
  }
  dns_zonemgr_releasezone(walk->server->zone_manager, zone);
  return KEL_R_SUCCESS;
}

// After a successful load: the previous views go, and with them the
// zones the new views did not take over.
void release_old_views(ns_server_t *server, dns_viewlist_t *old) {
  while (old->head != nullptr) {
    dns_view_t *v = old->head;
    dns_viewlist_unlink(old, v);
    zonewalk walk{server, v, std::strcmp(v->name, "_wren") != 0};
    if (v->zonetable != nullptr) {
      (void)dns_zt_apply(v->zonetable, false, release_zone, &walk);
    }
    if (v->redirect != nullptr) {
      (void)release_zone(v->redirect, &walk);
    }
    dns_view_detach(&v);
  }
}

// The view in service a zone of a failed load was taken from gets it
// back: the zone keeps serving in the view it is listed in.
kel_result_t restore_zone(dns_zone_t *zone, void *arg) {
  auto *walk = static_cast<zonewalk *>(arg);
  if (dns_zone_getview(zone) != walk->view) {
    dns_zone_setview(zone, walk->view);
    dns_zone_t *raw = nullptr;
    dns_zone_getraw(zone, &raw);
    if (raw != nullptr) {
      dns_zone_setview(raw, walk->view);
      dns_zone_detach(&raw);
    }
  }
  return KEL_R_SUCCESS;
}

// After a failed load: the views in service keep their zones; the new
// views go with the zones made for them.
void release_unused_views(ns_server_t *server, dns_viewlist_t *unused) {
  for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
    zonewalk walk{server, v, false};
    if (v->zonetable != nullptr) {
      (void)dns_zt_apply(v->zonetable, false, restore_zone, &walk);
    }
    if (v->redirect != nullptr) {
      (void)restore_zone(v->redirect, &walk);
    }
  }
  while (unused->head != nullptr) {
    dns_view_t *v = unused->head;
    dns_viewlist_unlink(unused, v);
    zonewalk walk{server, v, false};
    if (v->zonetable != nullptr) {
      (void)dns_zt_apply(v->zonetable, false, release_zone, &walk);
    }
    if (v->redirect != nullptr) {
      (void)release_zone(v->redirect, &walk);
    }
    dns_view_detach(&v);
  }
}

// The working directory as it was before a load, so that a load that
// fails before its views are in service does not leave us in the
// directory of a configuration we did not apply.
struct saved_directory {
  int fd = -1;
  void save() { fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void restore() {
    if (fd >= 0 && fchdir(fd) != 0) {
      slog(KEL_LOG_ERROR, "could not return to the previous working directory");
    }
  }
  ~saved_directory() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// The logging configuration of the file (with -g only checked): its file
// channels are opened here, so that one that cannot be written is found
// before anything changes.
kel_result_t make_logconfig(const cfg_obj_t *logobj, kel_logconfig_t **logcp) {
  kel_result_t result;
  if (ns_g_logstderr) {
    slog(KEL_LOG_INFO, "not using config file logging statement for logging due to -g option");
    if (logobj != nullptr) {
      result = ns_log_configure(nullptr, logobj);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "checking logging configuration failed: %s",
             kel_result_totext(result));
        return result;
      }
    }
  } else {
    result = kel_logconfig_create(ns_g_lctx, logcp);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "creating new logging configuration",
           kel_result_totext(result));
      return result;
    }
    if (logobj != nullptr) {
      result = ns_log_configure(*logcp, logobj);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "configuring logging", kel_result_totext(result));
        return result;
      }
    } else {
      result = ns_log_setdefaultchannels(*logcp);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "setting up default logging channels",
             kel_result_totext(result));
        return result;
      }
      result = ns_log_setunmatchedcategory(*logcp);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "setting up default 'category unmatched'",
             kel_result_totext(result));
        return result;
      }
      result = ns_log_setdefaultcategory(*logcp);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "setting up default 'category default'",
             kel_result_totext(result));
        return result;
      }
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t load_configuration(const char *filename, ns_server_t *server, bool first_time) {
  cfg_parser_t *conf_parser = nullptr;
  cfg_obj_t *config = nullptr;
  cfg_parser_t *wrenkeys_parser = nullptr;
  cfg_obj_t *wrenkeys = nullptr;
  kel_portset_t *v4portset = nullptr;
  kel_portset_t *v6portset = nullptr;
  wren9_unchanged_t unchanged_zones;
  kel_logconfig_t *logc = nullptr;
  const cfg_obj_t *options = nullptr;
  const cfg_obj_t *logobj = nullptr;
  const cfg_obj_t *obj = nullptr;
  const cfg_obj_t *maps[3];
  bool swapped = false;
  ns_listenlist_t *sources = nullptr;
  bool sources_walked = false;
  dns_tkeyctx_t *tkey_context = nullptr;
  ns_listenlist_t *served4 = nullptr;
  ns_listenlist_t *served6 = nullptr;
  bool rescanned = false;
  saved_directory olddir;
  dns_viewlist_t viewlist;
  dns_viewlist_t builtin_viewlist;
  ns_cachelist_t cachelist;
  dns_view_t *view = nullptr;
  const cfg_obj_t *views = nullptr;
  const cfg_obj_t *builtin_views = nullptr;
  kel_result_t result;

  // 1. A fresh ACL context for this configuration.
  if (ns_g_aclconfctx != nullptr) {
    cfg_aclconfctx_detach(&ns_g_aclconfctx);
  }
  result = cfg_aclconfctx_create(ns_g_mctx, &ns_g_aclconfctx);
  if (result != KEL_R_SUCCESS) {
    goto cleanup;
  }

  // 2. The built-in defaults, once.
  if (first_time) {
    result = ns_config_parsedefaults(ns_g_parser, &ns_g_config);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    result = cfg_map_get(ns_g_config, "options", &ns_g_defaults);
    INSIST(result == KEL_R_SUCCESS);
  }

  // 3, 4. The file, or in the lightweight-resolver-only mode the host's
  // resolver file.
  olddir.save();
  if (!(ns_g_pebbledonly && pebbled_g_useresolvconf)) {
    slog(KEL_LOG_INFO, "loading configuration from '%s'", filename);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    cfg_parser_setcallback(conf_parser, directory_callback, nullptr);
    result = cfg_parse_file(conf_parser, filename, &cfg_type_kestrelconf, &config);
  }
  if (ns_g_pebbledonly && (pebbled_g_useresolvconf ||
                           (result == KEL_R_FILENOTFOUND && !ns_g_conffileset))) {
    slog(KEL_LOG_INFO, "loading configuration from '%s'", pebbled_g_resolvconffile);
    if (conf_parser != nullptr) {
      cfg_parser_destroy(&conf_parser);
    }
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    result = ns_pebbled_parseeresolvconf(ns_g_mctx, conf_parser, &config);
  }
  if (result != KEL_R_SUCCESS) {
    goto cleanup;
  }

  // 5. Nothing is applied unless the whole configuration passes.
  result = check_configuration(config, &unchanged_zones);
  if (result != KEL_R_SUCCESS) {
    goto cleanup;
  }

  // 6.
  {
    int i = 0;
    if (cfg_map_get(config, "options", &options) == KEL_R_SUCCESS) {
      maps[i++] = options;
    }
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
  }

  // 7. Trust anchors of the built-in file, when it can be read.
  obj = nullptr;
  result = ns_config_get(maps, "wrenkeys-file", &obj);
  INSIST(result == KEL_R_SUCCESS);
  result = setstring(server, &server->wrenkeys_file, cfg_obj_asstring(obj));
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "%s: %s", "strdup", kel_result_totext(result));
    goto cleanup;
  }
  if (access(server->wrenkeys_file, R_OK) == 0) {
    slog(KEL_LOG_INFO, "reading built-in trusted keys from file '%s'", server->wrenkeys_file);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &wrenkeys_parser);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    result = cfg_parse_file(wrenkeys_parser, server->wrenkeys_file, &cfg_type_wrenkeys,
                            &wrenkeys);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }

  // 8. From here on no other task runs, but while a reload builds the
  // views' zones (see kestrel/loadpause.h).
  ns_loadpause_begin(server->task, !first_time);

  // 9. Server-wide options, before the views.
  set_limits(maps);
  {
    unsigned int maxsocks = 0;
    if (kel__socketmgr_getmaxsockets(ns_g_socketmgr, &maxsocks) != KEL_R_SUCCESS) {
      maxsocks = 0;
    }
    kel_resourcevalue_t nfiles = 0;
    if (kel_resource_getcurlimit(kel_resource_openfiles, &nfiles) == KEL_R_SUCCESS &&
        nfiles < maxsocks) {
      slog(KEL_LOG_WARNING, "max open files (%llu) is smaller than max sockets (%u)",
           static_cast<unsigned long long>(nfiles), maxsocks);
    }
    obj = nullptr;
    result = ns_config_get(maps, "reserved-sockets", &obj);
    INSIST(result == KEL_R_SUCCESS);
    std::uint32_t reserved = cfg_obj_asuint32(obj);
    if (maxsocks != 0) {
      if (maxsocks < 128U) {
        reserved = 0;
      } else if (reserved > maxsocks - 128U) {
        reserved = maxsocks - 128;
      }
    }
    if (reserved < 128U) {
      reserved = 128;
    }
    if (maxsocks != 0 && maxsocks < reserved + 128U) {
      slog(KEL_LOG_WARNING,
           "less than 128 UDP sockets available after applying 'reserved-sockets' and "
           "'maxsockets'");
    }
    kel__socketmgr_setreserved(ns_g_socketmgr, reserved);
  }

  configure_server_quota(maps, "transfers-out", &server->transfers_out_quota);
  configure_server_quota(maps, "tcp-clients", &server->tcp_clients_quota);
  configure_server_quota(maps, "recursive-clients", &server->recursive_clients_quota);
  {
    unsigned int max = kel_quota_getmax(&server->recursive_clients_quota);
    kel_quota_soft(&server->recursive_clients_quota, max > 1000 ? max - 100 : 0);
  }

  obj = nullptr;
  if (ns_config_get(maps, "blackhole", &obj) == KEL_R_SUCCESS) {
    dns_acl_t *acl = nullptr;
    result = cfg_acl_fromconfig(obj, config, ns_g_lctx, ns_g_aclconfctx, ns_g_mctx, 0, &acl);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    if (server->blackhole_acl != nullptr) {
      dns_acl_detach(&server->blackhole_acl);
    }
    server->blackhole_acl = acl;
    dns_dispatchmgr_setblackhole(ns_g_dispatchmgr, acl);
  }

  obj = nullptr;
  result = ns_config_get(maps, "match-mapped-addresses", &obj);
  INSIST(result == KEL_R_SUCCESS);
  server->acl_environment.match_mapped = cfg_obj_asboolean(obj);

  result = ns_statschannels_configure(server, config, ns_g_aclconfctx);
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "%s: %s", "configuring statistics server(s)",
         kel_result_totext(result));
    goto cleanup;
  }

  {
    portsteps v4steps;
    portsteps v6steps;
    result = port_steps(&v4steps, maps, AF_INET, "use-v4-udp-ports", "avoid-v4-udp-ports",
                        "get the default UDP/IPv4 port range", "IPv4");
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    result = port_steps(&v6steps, maps, AF_INET6, "use-v6-udp-ports", "avoid-v6-udp-ports",
                        "get the default UDP/IPv6 port range", "IPv6");
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    if (!ports_in_service.set || ports_in_service.family[0] != v4steps ||
        ports_in_service.family[1] != v6steps) {
      result = kel_portset_create(ns_g_mctx, &v4portset);
      if (result == KEL_R_SUCCESS) {
        result = kel_portset_create(ns_g_mctx, &v6portset);
      }
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "creating UDP port set", kel_result_totext(result));
        goto cleanup;
      }
      fill_portset(v4portset, v4steps);
      fill_portset(v6portset, v6steps);
      result = dns_dispatchmgr_setavailports(ns_g_dispatchmgr, v4portset, v6portset);
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "setting the available UDP ports",
             kel_result_totext(result));
        goto cleanup;
      }
      ports_in_service.set = true;
      ports_in_service.family[0] = std::move(v4steps);
      ports_in_service.family[1] = std::move(v6steps);
    }
  }

  {
    obj = nullptr;
    result = ns_config_get(maps, "edns-udp-size", &obj);
    INSIST(result == KEL_R_SUCCESS);
    std::uint32_t udpsize = cfg_obj_asuint32(obj);
    if (udpsize < 512) {
      udpsize = 512;
    }
    if (udpsize > 4096) {
      udpsize = 4096;
    }
    ns_g_udpsize = static_cast<std::uint16_t>(udpsize);
  }

  obj = nullptr;
  result = ns_config_get(maps, "transfers-in", &obj);
  INSIST(result == KEL_R_SUCCESS);
  dns_zonemgr_settransfersin(server->zone_manager, cfg_obj_asuint32(obj));
  obj = nullptr;
  result = ns_config_get(maps, "transfers-per-ns", &obj);
  INSIST(result == KEL_R_SUCCESS);
  dns_zonemgr_settransfersperns(server->zone_manager, cfg_obj_asuint32(obj));
  obj = nullptr;
  result = ns_config_get(maps, "serial-query-rate", &obj);
  INSIST(result == KEL_R_SUCCESS);
  dns_zonemgr_setserialqueryrate(server->zone_manager, cfg_obj_asuint32(obj));

  in_port_t listen_port;
  if (ns_g_port != 0) {
    listen_port = ns_g_port;
  } else {
    result = ns_config_getport(config, &listen_port);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "port", kel_result_totext(result));
      goto cleanup;
    }
  }

  {
    obj = nullptr;
    result = ns_config_get(maps, "tcp-listen-queue", &obj);
    INSIST(result == KEL_R_SUCCESS);
    int backlog = static_cast<int>(cfg_obj_asuint32(obj));
    if (backlog > 0 && backlog < 10) {
      backlog = 10;
    }
    ns_g_listen = backlog;
  }

  // Listen-on lists: a list that cannot be built leaves the previous one.
  // Those in service are kept until the reload is taken.
  if (server->interface_manager->listenon4 != nullptr) {
    ns_listenlist_attach(server->interface_manager->listenon4, &served4);
  }
  if (server->interface_manager->listenon6 != nullptr) {
    ns_listenlist_attach(server->interface_manager->listenon6, &served6);
  }
  for (int v6 = 0; v6 <= 1; v6++) {
    const char *optname = v6 ? "listen-on-v6" : "listen-on";
    ns_listenlist_t *listenon = nullptr;
    const cfg_obj_t *clistenon = nullptr;
    if (options != nullptr && cfg_map_get(options, optname, &clistenon) == KEL_R_SUCCESS) {
      (void)ns_listenlist_fromconfig(clistenon, config, ns_g_aclconfctx, ns_g_mctx,
                                     &listenon);
    } else if (!ns_g_pebbledonly) {
      bool enabled = !v6 || kel_net_probeipv4() != KEL_R_SUCCESS;
      result = ns_listenlist_default(ns_g_mctx, listen_port, enabled, &listenon);
      if (result != KEL_R_SUCCESS) {
        goto cleanup;
      }
    }
    if (listenon != nullptr) {
      if (v6) {
        ns_interfacemgr_setlistenon6(server->interface_manager, listenon);
      } else {
        ns_interfacemgr_setlistenon4(server->interface_manager, listenon);
      }
      ns_listenlist_detach(&listenon);
    }
  }
  scan_interfaces(server, true);
  rescanned = true;

  {
    obj = nullptr;
    result = ns_config_get(maps, "interface-interval", &obj);
    INSIST(result == KEL_R_SUCCESS);
    result = set_interval_timer(server->interface_timer, &server->interface_interval,
                                ns_config_minutes(obj));
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    obj = nullptr;
    result = ns_config_get(maps, "heartbeat-interval", &obj);
    INSIST(result == KEL_R_SUCCESS);
    result = set_interval_timer(server->heartbeat_timer, &server->heartbeat_interval,
                                ns_config_minutes(obj));
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    kel_interval_t interval;
    kel_interval_set(&interval, 1200, 0);
    result = kel__timer_reset(server->pps_timer, kel_timertype_ticker, nullptr, &interval,
                              false);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }

  {
    const char *pidfilename;
    obj = nullptr;
    if (ns_config_get(maps, "pid-file", &obj) == KEL_R_SUCCESS) {
      pidfilename = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);
    } else {
      pidfilename = ns_g_pebbledonly ? pebbled_g_defaultpidfile : ns_g_defaultpidfile;
    }
    ns_os_writepidfile(pidfilename, first_time);
  }

  // The session key, before the views that put it in their key rings.
  // A failure only means the load goes on without one.
  (void)configure_session_key(maps, server, server->mctx);
  ns_zonekeep_begin(config, server->session_keyname, std::move(unchanged_zones));

  // 10. Every view is created first (so that a view may name the cache
  // of one defined after it), and its zones counted.
  {
    int num_zones = 0;
    std::vector<wren9_addedzones> added;
    (void)cfg_map_get(config, "view", &views);
    const cfg_listelt_t *element = cfg_list_first(views);
    do {
      const cfg_obj_t *vconfig = element != nullptr ? cfg_listelt_value(element) : nullptr;
      result = create_view(vconfig, &viewlist, &view);
      if (result != KEL_R_SUCCESS) {
        goto cleanup;
      }
      num_zones += count_zones(vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : config);
      result = setup_newzones(view, config, vconfig, conf_parser, ns_g_aclconfctx);
      if (result != KEL_R_SUCCESS) {
        dns_view_detach(&view);
        goto cleanup;
      }
      auto *nzcfg = static_cast<newzone_cfgctx_t *>(dns_view_getnewzonectx(view));
      if (nzcfg != nullptr && nzcfg->nzconfig != nullptr) {
        num_zones += count_zones(nzcfg->nzconfig);
        const cfg_obj_t *nzlist = nullptr;
        if (cfg_map_get(nzcfg->nzconfig, "zone", &nzlist) == KEL_R_SUCCESS) {
          added.push_back({vconfig, nzlist});
        }
      }
      dns_view_detach(&view);
      element = element != nullptr ? cfg_list_next(element) : nullptr;
    } while (element != nullptr);

    // The zones added at run time share no file that one of them, or a
    // zone of the configuration, writes (the check above saw the
    // configuration's zones only).
    if (!added.empty()) {
      result = wren9_check_addedzones(config, added, ns_g_lctx, ns_g_mctx);
      if (result != KEL_R_SUCCESS) {
        goto cleanup;
      }
    }

    // 11.
    slog(KEL_LOG_INFO, "sizing zone task pool based on %d zones", num_zones);
    result = dns_zonemgr_setsize(server->zone_manager, num_zones);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }

  // 12. Configure each view, in order.
  {
    const cfg_listelt_t *element = cfg_list_first(views);
    do {
      const cfg_obj_t *vconfig = element != nullptr ? cfg_listelt_value(element) : nullptr;
      result = find_view(vconfig, &viewlist, &view);
      if (result != KEL_R_SUCCESS) {
        goto cleanup;
      }
      result = configure_view(view, config, vconfig, &cachelist, wrenkeys, ns_g_mctx,
                              ns_g_aclconfctx, true);
      if (result == KEL_R_SUCCESS) {
        result = ns_keyzones_prepare(view, vconfig, config);
      }
      if (result != KEL_R_SUCCESS) {
        goto cleanup;
      }
      dns_view_freeze(view);
      dns_view_detach(&view);
      element = element != nullptr ? cfg_list_next(element) : nullptr;
    } while (element != nullptr);
  }

  // 13, 14. The built-in views, with the user's configuration so that
  // its options block applies to them too.
  result = cfg_map_get(ns_g_config, "view", &builtin_views);
  INSIST(result == KEL_R_SUCCESS);
  for (const cfg_listelt_t *element = cfg_list_first(builtin_views); element != nullptr;
       element = cfg_list_next(element)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(element);
    result = create_view(vconfig, &builtin_viewlist, &view);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    result = configure_view(view, config, vconfig, &cachelist, wrenkeys, ns_g_mctx,
                            ns_g_aclconfctx, false);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
    dns_view_freeze(view);
    dns_view_detach(&view);
  }
  while (builtin_viewlist.head != nullptr) {
    dns_view_t *v = builtin_viewlist.head;
    dns_viewlist_unlink(&builtin_viewlist, v);
    dns_viewlist_append(&viewlist, v);
  }

  // The listeners their zones' sources need, read while the workers go on.
  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    std::size_t zones = 0;
    for (dns_view_t *v = viewlist.head; v != nullptr; v = v->link_next) {
      if (v->zonetable != nullptr) zones += dns_zt_count(v->zonetable);
    }
    ns_loadpause_section walking(zones);
    sources = source_listeners(&viewlist, ns_g_mctx);
    sources_walked = true;
  }

  // The logging configuration opens its files: on a reload it is made
  // before the new views go into service, and put in use after them. (The
  // first load makes it once the user has been changed, as its files are
  // then written.)
  (void)cfg_map_get(config, "logging", &logobj);
  if (!first_time) {
    result = make_logconfig(logobj, &logc);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }

  // The TKEY context reads key files: made before the new views go into
  // service, so that a missing or unreadable one refuses the reload whole.
  if (options != nullptr) {
    result = ns_tkeyctx_fromconfig(options, ns_g_mctx, ns_g_entropy, &tkey_context);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "configuring TKEY", kel_result_totext(result));
      goto cleanup;
    }
  }

  // 15, 16. The new views and caches go into service as a whole, with the
  // zones they kept.
  ns_zonekeep_join();
  dns_viewlist_swap(&server->viewlist, &viewlist);
  std::swap(server->cachelist, cachelist);
  swapped = true;
  // Only now may the managed-keys zones follow the new configuration.
  ns_keyzones_commit(server);

  // 17. The TKEY context of the options block takes over from the one in
  // service.
  if (tkey_context != nullptr) {
    if (server->tkey_context != nullptr) dns_tkeyctx_destroy(&server->tkey_context);
    server->tkey_context = tkey_context;
    tkey_context = nullptr;
  }

  result = ns_controls_configure(server->controls, config, ns_g_aclconfctx);
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "%s: %s", "binding control channel(s)", kel_result_totext(result));
    goto cleanup;
  }

  result = ns_pebbled_configure(ns_g_mctx, config);
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "%s: %s", "binding lightweight resolver ports",
         kel_result_totext(result));
    goto cleanup;
  }

  if (first_time) {
    obj = nullptr;
    if (ns_config_get(maps, "random-device", &obj) != KEL_R_SUCCESS) {
      slog(KEL_LOG_INFO, "no source of entropy found");
    } else {
      const char *randomdev = cfg_obj_asstring(obj);
      kel_result_t r = kel_entropy_createfilesource(ns_g_entropy, randomdev);
      if (r != KEL_R_SUCCESS) {
        slog(KEL_LOG_INFO, "could not open entropy source %s: %s", randomdev,
             kel_result_totext(r));
      }
    }
    // Every listener and the pid file exist now.
    ns_os_changeuser();
  }

  if (access(".", W_OK) != 0) {
    slog(KEL_LOG_ERROR, "the working directory is not writable");
  }

  if (first_time) {
    result = make_logconfig(logobj, &logc);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }
  if (logc != nullptr) {
    result = kel_logconfig_use(ns_g_lctx, logc);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "installing logging configuration",
           kel_result_totext(result));
      goto cleanup;
    }
    logc = nullptr;
    slog(KEL_LOG_DEBUG(1), "now using logging configuration from config file");
  }

  if (first_time) {
    obj = nullptr;
    if (ns_config_get(maps, "querylog", &obj) == KEL_R_SUCCESS) {
      server->log_queries = cfg_obj_asboolean(obj);
    } else if (logobj != nullptr) {
      const cfg_obj_t *categories = nullptr;
      (void)cfg_map_get(logobj, "category", &categories);
      for (const cfg_listelt_t *e = cfg_list_first(categories); e != nullptr;
           e = cfg_list_next(e)) {
        const char *name = cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(e), "name"));
        if (strcasecmp(name, "queries") == 0) {
          server->log_queries = true;
        }
      }
    }
  }

  obj = nullptr;
  if (options != nullptr && cfg_map_get(options, "memstatistics", &obj) == KEL_R_SUCCESS) {
    ns_g_memstatistics = cfg_obj_asboolean(obj);
  } else {
    ns_g_memstatistics = (kel_mem_debugging & KEL_MEM_DEBUGRECORD) != 0;
  }
  obj = nullptr;
  result = ns_config_get(maps, "memstatistics-file", &obj);
  INSIST(result == KEL_R_SUCCESS);
  ns_main_setmemstats(cfg_obj_asstring(obj));

  {
    struct {
      const char *option;
      char **field;
    } files[] = {{"statistics-file", &server->statistics_file},
                 {"dump-file", &server->dump_file},
                 {"secroots-file", &server->secroots_file},
                 {"recursing-file", &server->recursing_file}};
    for (const auto &f : files) {
      obj = nullptr;
      result = ns_config_get(maps, f.option, &obj);
      INSIST(result == KEL_R_SUCCESS);
      result = setstring(server, f.field, cfg_obj_asstring(obj));
      if (result != KEL_R_SUCCESS) {
        slog(KEL_LOG_ERROR, "%s: %s", "strdup", kel_result_totext(result));
        goto cleanup;
      }
    }
  }

  obj = nullptr;
  if (ns_config_get(maps, "version", &obj) == KEL_R_SUCCESS) {
    server->version_set = true;
    result = setoptstring(server, &server->version_text, obj);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "strdup", kel_result_totext(result));
      goto cleanup;
    }
  } else {
    server->version_set = false;
  }
  obj = nullptr;
  if (ns_config_get(maps, "hostname", &obj) == KEL_R_SUCCESS) {
    server->hostname_set = true;
    result = setoptstring(server, &server->hostname_text, obj);
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "strdup", kel_result_totext(result));
      goto cleanup;
    }
  } else {
    server->hostname_set = false;
  }
  server->server_id_uses_hostname = false;
  obj = nullptr;
  if (ns_config_get(maps, "server-id", &obj) == KEL_R_SUCCESS) {
    if (cfg_obj_isboolean(obj)) {
      server->server_id_uses_hostname = cfg_obj_asboolean(obj);
      result = setstring(server, &server->server_id_text, nullptr);
    } else {
      result = setoptstring(server, &server->server_id_text, obj);
    }
    if (result != KEL_R_SUCCESS) {
      slog(KEL_LOG_ERROR, "%s: %s", "strdup", kel_result_totext(result));
      goto cleanup;
    }
  } else {
    result = setstring(server, &server->server_id_text, nullptr);
    if (result != KEL_R_SUCCESS) {
      goto cleanup;
    }
  }

  obj = nullptr;
  if (ns_config_get(maps, "flush-zones-on-shutdown", &obj) == KEL_R_SUCCESS) {
    server->flush_on_shutdown = cfg_obj_asboolean(obj);
  } else {
    server->flush_on_shutdown = false;
  }

  result = KEL_R_SUCCESS;

cleanup:
  if (tkey_context != nullptr) {
    dns_tkeyctx_destroy(&tkey_context);
  }
  if (logc != nullptr) {
    kel_logconfig_destroy(&logc);
  }
  if (v4portset != nullptr) {
    kel_portset_destroy(ns_g_mctx, &v4portset);
  }
  if (v6portset != nullptr) {
    kel_portset_destroy(ns_g_mctx, &v6portset);
  }
  if (wrenkeys != nullptr) {
    cfg_obj_destroy(wrenkeys_parser, &wrenkeys);
  }
  if (wrenkeys_parser != nullptr) {
    cfg_parser_destroy(&wrenkeys_parser);
  }
  if (view != nullptr) {
    dns_view_detach(&view);
  }
  if (result != KEL_R_SUCCESS) {
    release_unused_views(server, &viewlist);
    release_unused_views(server, &builtin_viewlist);
  }

  // A failure before the new views were in service leaves the old ones
  // serving: they must keep the working directory they were built for.
  if (!swapped) {
    ns_keyzones_abort();
    ns_zonekeep_abort();
  } else {
    // The zones in service now were configured from this configuration:
    // it stays for the next load to compare with (a step after the swap
    // that failed changes nothing of them); the one it replaces is freed
    // once the zones' loads have begun.
    slog(KEL_LOG_INFO, "%u of %u configured zones kept as they were", ns_zonekeep_keptcount(),
         ns_zonekeep_recordcount());
    ns_zonekeep_commit(&config);
  }
  if (result != KEL_R_SUCCESS && !swapped) {
    olddir.restore();
  }

  // A refused reload goes on listening where the configuration in service
  // says, and for the sources of the zones in service.
  if (result != KEL_R_SUCCESS && !swapped) {
    if (!first_time && rescanned && served4 != nullptr && served6 != nullptr) {
      ns_interfacemgr_setlistenon4(server->interface_manager, served4);
      ns_interfacemgr_setlistenon6(server->interface_manager, served6);
      scan_interfaces(server, true);
    }
    if (sources != nullptr) {
      ns_listenlist_detach(&sources);
    }
    sources_walked = false;
  }
  if (served4 != nullptr) {
    ns_listenlist_detach(&served4);
  }
  if (served6 != nullptr) {
    ns_listenlist_detach(&served6);
  }

  if (kel_net_probeipv6() == KEL_R_SUCCESS) {
    if (!sources_walked) {
      sources = source_listeners(&server->viewlist, ns_g_mctx);
    }
    adjust_interfaces(server, &sources);
  }
  if (sources != nullptr) {
    ns_listenlist_detach(&sources);
  }

  ns_loadpause_end();
  // The views out of service, and a configuration that did not go into
  // service, are freed without holding the workers.
  if (result == KEL_R_SUCCESS) {
    release_old_views(server, &viewlist);
  }
  cachelist_clear(&cachelist);
  if (config != nullptr) {
    cfg_obj_destroy(conf_parser, &config);
  }
  if (conf_parser != nullptr) {
    cfg_parser_destroy(&conf_parser);
  }
  slog(KEL_LOG_DEBUG(1), "load_configuration: %s", kel_result_totext(result));
  return result;
}

const char *config_file() { return ns_g_pebbledonly ? pebbled_g_conffile : ns_g_conffile; }

void end_reserved_dispatches(ns_server_t *server, bool all) {
  ns_dispatch_t *d = server->dispatches.head;
  while (d != nullptr) {
    ns_dispatch_t *next = d->next;
    if (all || d->dispatch_generation != server->dispatch_generation) {
      if (d->prev != nullptr) {
        d->prev->next = d->next;
      } else {
        server->dispatches.head = d->next;
      }
      if (d->next != nullptr) {
        d->next->prev = d->prev;
      } else {
        server->dispatches.tail = d->prev;
      }
      if (d->dispatch != nullptr) {
        dns_dispatch_detach(&d->dispatch);
      }
      kel_mem_put(server->mctx, d, sizeof(*d));
    }
    d = next;
  }
}

kel_result_t loadconfig(ns_server_t *server) {
  server->dispatch_generation++;
  kel_result_t result = load_configuration(config_file(), server, false);
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "reloading configuration failed: %s", kel_result_totext(result));
    return result;
  }
  end_reserved_dispatches(server, false);
  slog(KEL_LOG_INFO, "reloading configuration succeeded");
  return KEL_R_SUCCESS;
}

kel_result_t reload(ns_server_t *server) {
  ns_loadwatch watch(ns_g_taskmgr, server->task);
  kel_result_t result = loadconfig(server);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  result = load_zones(server, false);
  ns_zonekeep_release_retired();
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "reloading zones failed: %s", kel_result_totext(result));
  } else {
    slog(KEL_LOG_INFO, "reloading zones succeeded");
  }
  return result;
}

kel_result_t reconfig(ns_server_t *server) {
  ns_loadwatch watch(ns_g_taskmgr, server->task);
  kel_result_t result = loadconfig(server);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  result = load_new_zones(server, false);
  ns_zonekeep_release_retired();
  if (result != KEL_R_SUCCESS) {
    slog(KEL_LOG_ERROR, "loading new zones failed: %s", kel_result_totext(result));
  } else {
    slog(KEL_LOG_INFO, "any newly configured zones are now loaded");
  }
  return result;
}

void run_server(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  kel_event_free(&event);

  ports_in_service = portsinservice{};
  check_fatal(dns_dispatchmgr_create(ns_g_mctx, ns_g_entropy, &ns_g_dispatchmgr),
              "creating dispatch manager");
  dns_dispatchmgr_setstats(ns_g_dispatchmgr, dns_stats_getcounters(server->resolver_stats));
  check_fatal(dns_zonemgr_setdispatchmgr(server->zone_manager, ns_g_dispatchmgr),
              "setting the zone manager's dispatch manager");
  check_fatal(ns_interfacemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr,
                                     &server->interface_manager),
              "creating interface manager");

  check_fatal(kel__timer_create(ns_g_timermgr, kel_timertype_inactive, nullptr, nullptr,
                                server->task, interface_timer_tick, server,
                                &server->interface_timer),
              "creating interface timer");
  check_fatal(kel__timer_create(ns_g_timermgr, kel_timertype_inactive, nullptr, nullptr,
                                server->task, heartbeat_timer_tick, server,
                                &server->heartbeat_timer),
              "creating heartbeat timer");
  check_fatal(kel__timer_create(ns_g_timermgr, kel_timertype_inactive, nullptr, nullptr,
                                server->task, pps_timer_tick, server, &server->pps_timer),
              "creating pps timer");

  check_fatal(cfg_parser_create(ns_g_mctx, nullptr, &ns_g_parser),
              "creating default configuration parser");

  kel_result_t result = load_configuration(config_file(), server, true);
  if (result != KEL_R_SUCCESS && (result == KEL_R_SHUTTINGDOWN || ns_g_exiting)) {
    // A stop came while the first configuration was being applied, and
    // its teardown made the load fail (tasks and dispatches cannot be made
    // any more): the daemon goes away as asked, which is no fatal error.
    slog(KEL_LOG_INFO, "stopped while loading the configuration");
    return;
  }
  check_fatal(result, "loading configuration");

  kel_hash_init();

  check_fatal(load_zones(server, true), "loading zones");
}

void shutdown_server(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  REQUIRE(server_valid(server));

  kel_result_t result = kel__task_beginexclusive(server->task);
  (void)result;
  {
    kel_mutex_lock(&server->reload_event_lock);
    server->shutting_down = true;
    kel_mutex_unlock(&server->reload_event_lock);
  }
  dns_zonemgr_setdbreplaced(server->zone_manager, nullptr, nullptr);

  slog(KEL_LOG_INFO, "shutting down%s", server->flush_on_shutdown ? ": flushing changes" : "");

  slog(KEL_LOG_DEBUG(1), "shutdown: closing statistics and control channels");
  ns_statschannels_shutdown(server);
  ns_controls_shutdown(server->controls);

  slog(KEL_LOG_DEBUG(1), "shutdown: releasing reserved dispatches");
  end_reserved_dispatches(server, true);

  slog(KEL_LOG_DEBUG(1), "shutdown: removing the session key");
  cleanup_session_key(server, server->mctx);

  slog(KEL_LOG_DEBUG(1), "shutdown: releasing the configuration");
  ns_zonekeep_shutdown();
  if (ns_g_aclconfctx != nullptr) {
    cfg_aclconfctx_detach(&ns_g_aclconfctx);
  }
  if (ns_g_config != nullptr) {
    cfg_obj_destroy(ns_g_parser, &ns_g_config);
    ns_g_defaults = nullptr;
  }
  if (ns_g_parser != nullptr) {
    cfg_parser_destroy(&ns_g_parser);
  }

  ns_keyzones_shutdown();
  slog(KEL_LOG_DEBUG(1), "shutdown: releasing views and caches");
  while (server->viewlist.head != nullptr) {
    dns_view_t *v = server->viewlist.head;
    dns_viewlist_unlink(&server->viewlist, v);
    if (server->flush_on_shutdown) {
      dns_view_flushanddetach(&v);
    } else {
      dns_view_detach(&v);
    }
  }
  cachelist_clear(&server->cachelist);

  slog(KEL_LOG_DEBUG(1), "shutdown: stopping timers and managers");
  if (server->interface_timer != nullptr) {
    kel__timer_detach(&server->interface_timer);
  }
  if (server->heartbeat_timer != nullptr) {
    kel__timer_detach(&server->heartbeat_timer);
  }
  if (server->pps_timer != nullptr) {
    kel__timer_detach(&server->pps_timer);
  }
  if (server->interface_manager != nullptr) {
    ns_interfacemgr_shutdown(server->interface_manager);
    ns_interfacemgr_detach(&server->interface_manager);
  }
  // Zone maintenance lets go of its requests' dispatches first.
  dns_zonemgr_shutdown(server->zone_manager);
  // The dispatch manager goes once its last dispatch has let go.
  if (ns_g_dispatchmgr != nullptr) {
    dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
  }

  if (server->blackhole_acl != nullptr) {
    dns_acl_detach(&server->blackhole_acl);
  }
  if (server->root_hints != nullptr) {
    dns_db_detach(&server->root_hints);
  }

  kel__task_endexclusive(server->task);
  kel__task_detach(&server->task);
  kel_event_free(&event);
}

// A zone's database was replaced (a reload of all zones or of that one
// alone, a transfer, an expiry): the clients between requests that keep
// the old one let go of it, so its memory is given back without waiting
// for their next requests.  Many replacements make one sweep at a time,
// and one more after it if any came while it ran.
void sweep_idle_clients(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  kel_mutex_lock(&server->reload_event_lock);
  server->sweep_again = false;
  bool stopping = server->shutting_down;
  kel_mutex_unlock(&server->reload_event_lock);
  if (!stopping && server->interface_manager != nullptr)
    ns_interfacemgr_sweepidle(server->interface_manager);
  kel_mutex_lock(&server->reload_event_lock);
  if (server->sweep_again && !server->shutting_down) {
    server->sweep_again = false;
    kel__task_send(server->task, &event);
  } else {
    server->sweep_event = event;
  }
  kel_mutex_unlock(&server->reload_event_lock);
}

// Called with the zone locked: only queues the sweep.
void zone_db_replaced(void *arg) {
  auto *server = static_cast<ns_server_t *>(arg);
  kel_mutex_lock(&server->reload_event_lock);
  if (!server->shutting_down) {
    if (server->sweep_event != nullptr)
      kel__task_send(server->task, &server->sweep_event);
    else
      server->sweep_again = true;
  }
  kel_mutex_unlock(&server->reload_event_lock);
}

void ns_server_reload(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *server = static_cast<ns_server_t *>(event->ev_arg);
  REQUIRE(server_valid(server));

  kel_mutex_lock(&server->reload_event_lock);
  INSIST(server->reload_event == nullptr);
  bool stopping = server->shutting_down;
  server->reload_running = !stopping;
  kel_mutex_unlock(&server->reload_event_lock);

  if (!stopping) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_INFO,
                  "received SIGHUP signal to reload zones");
    (void)reload(server);
  }

  kel_mutex_lock(&server->reload_event_lock);
  server->reload_running = false;
  if (server->reload_pending && !server->shutting_down) {
    // A request came after this reload had read the file: the user's
    // newer edit must not wait for yet another signal.
    server->reload_pending = false;
    kel__task_send(server->task, &event);
  } else {
    server->reload_pending = false;
    server->reload_event = event;
  }
  kel_mutex_unlock(&server->reload_event_lock);
}

}  // namespace

void ns_server_fatal(const char *msg, kel_result_t result) { fatal(msg, result); }

void ns_server_create(kel_mem_t *mctx, ns_server_t **serverp) {
  REQUIRE(serverp != nullptr && *serverp == nullptr);
  auto *server = static_cast<ns_server_t *>(kel_mem_get(mctx, sizeof(ns_server_t)));
  if (server == nullptr) {
    fatal("allocating server object", KEL_R_NOMEMORY);
  }
  std::memset(static_cast<void *>(server), 0, sizeof(*server));
  new (&server->log_queries) std::atomic<bool>(false);
  server->mctx = mctx;
  server->task = nullptr;

  RUNTIME_CHECK(kel_quota_init(&server->transfers_out_quota, 10) == KEL_R_SUCCESS);
  RUNTIME_CHECK(kel_quota_init(&server->tcp_clients_quota, 10) == KEL_R_SUCCESS);
  check_fatal(ns_tcpidle_create(mctx, &server->tcp_idle), "creating the idle TCP list");
  RUNTIME_CHECK(kel_quota_init(&server->recursive_clients_quota, 100) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_aclenv_init(mctx, &server->acl_environment) == KEL_R_SUCCESS);

  check_fatal(dns_rootns_create(mctx, dns_rdataclass_in, nullptr, &server->root_hints),
              "setting up root hints");

  check_fatal(kel__mutex_init(&server->reload_event_lock), "initializing reload event lock");
  server->reload_event = kel_event_allocate(ns_g_mctx, server, NS_EVENT_RELOAD,
                                            ns_server_reload, server, sizeof(kel_event_t));
  if (server->reload_event == nullptr) {
    fatal("allocating reload event", KEL_R_NOMEMORY);
  }
  server->sweep_event = kel_event_allocate(ns_g_mctx, server, NS_EVENT_SWEEPIDLE,
                                           sweep_idle_clients, server, sizeof(kel_event_t));
  if (server->sweep_event == nullptr) {
    fatal("allocating sweep event", KEL_R_NOMEMORY);
  }

  check_fatal(dst_lib_init2(ns_g_mctx, ns_g_entropy, ns_g_engine, 1), "initializing DST");

  check_fatal(dns_tkeyctx_create(ns_g_mctx, ns_g_entropy, &server->tkey_context),
              "creating TKEY context");

  check_fatal(kel__task_create(ns_g_taskmgr, 0, &server->task), "creating server task");
  kel__task_setname(server->task, "server", server);
  kel__taskmgr_setexcltask(ns_g_taskmgr, server->task);
  check_fatal(kel__task_onshutdown(server->task, shutdown_server, server),
              "kel_task_onshutdown");
  check_fatal(kel__app_onrun(ns_g_mctx, server->task, run_server, server), "kel_app_onrun");

  check_fatal(dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr,
                                 &server->zone_manager),
              "dns_zonemgr_create");
  check_fatal(dns_zonemgr_setsize(server->zone_manager, 1000), "dns_zonemgr_setsize");
  dns_zonemgr_setdbreplaced(server->zone_manager, zone_db_replaced, server);
  // Signing a zone whole is spread over as many threads as serve queries.
  dns_zone_setsigningthreads(ns_g_cpus);

  server->statistics_file = kel_mem_strdup(server->mctx, "kestrel.stats");
  if (server->statistics_file == nullptr) {
    fatal("kel_mem_strdup", KEL_R_NOMEMORY);
  }
  check_fatal(kel_stats_create(server->mctx, &server->socket_stats,
                               kel_sockstatscounter_max),
              "kel_stats_create");
  kel__socketmgr_setstats(ns_g_socketmgr, server->socket_stats);

  char **names[] = {&server->wrenkeys_file, &server->dump_file, &server->secroots_file,
                    &server->recursing_file};
  const char *values[] = {"wren.keys", "kestrel_dump.db", "kestrel.secroots",
                          "kestrel.recursing"};
  for (int i = 0; i < 4; i++) {
    *names[i] = kel_mem_strdup(server->mctx, values[i]);
    if (*names[i] == nullptr) {
      fatal("kel_mem_strdup", KEL_R_NOMEMORY);
    }
  }

  check_fatal(dns_generalstats_create(server->mctx, &server->server_stats, 39),
              "dns_stats_create (server)");
  check_fatal(dns_rdatatypestats_create(server->mctx, &server->rcvquery_stats),
              "dns_stats_create (rcvquery)");
  check_fatal(dns_opcodestats_create(server->mctx, &server->opcode_stats),
              "dns_stats_create (opcode)");
  ns_zonestats_keephot(server->server_stats, server->opcode_stats, server->rcvquery_stats);
  check_fatal(dns_generalstats_create(server->mctx, &server->zone_stats, 13),
              "dns_stats_create (zone)");
  check_fatal(dns_generalstats_create(server->mctx, &server->resolver_stats, 30),
              "dns_stats_create (resolver)");

  check_fatal(ns_controls_create(server, &server->controls), "ns_controls_create");

  server->magic = NS_SERVER_MAGIC;
  *serverp = server;
}

void ns_server_destroy(ns_server_t **serverp) {
  REQUIRE(serverp != nullptr && server_valid(*serverp));
  ns_server_t *server = *serverp;

  ns_controls_destroy(&server->controls);
  for (dns_stats_t **stats : {&server->server_stats, &server->rcvquery_stats,
                              &server->opcode_stats, &server->zone_stats,
                              &server->resolver_stats}) {
    if (*stats != nullptr) {
      dns_stats_detach(stats);
    }
  }
  if (server->socket_stats != nullptr) {
    kel_stats_detach(&server->socket_stats);
  }
  for (char **s : {&server->statistics_file, &server->dump_file, &server->secroots_file,
                   &server->wrenkeys_file, &server->recursing_file, &server->version_text,
                   &server->hostname_text, &server->server_id_text}) {
    if (*s != nullptr) {
      kel_mem_free(server->mctx, *s);
      *s = nullptr;
    }
  }
  if (server->zone_manager != nullptr) {
    dns_zonemgr_detach(&server->zone_manager);
  }
  // Its Diffie-Hellman key belongs to the key library: before it goes.
  if (server->tkey_context != nullptr) dns_tkeyctx_destroy(&server->tkey_context);
  dst_lib_destroy();
  if (server->sweep_event != nullptr) {
    kel_event_free(&server->sweep_event);
  }
  if (server->reload_event != nullptr) {
    kel_event_free(&server->reload_event);
  }
  (void)kel_mutex_destroy(&server->reload_event_lock);

  INSIST(server->viewlist.head == nullptr);
  INSIST(server->cachelist.head == nullptr);
  dns_aclenv_destroy(&server->acl_environment);
  kel_quota_destroy(&server->recursive_clients_quota);
  kel_quota_destroy(&server->tcp_clients_quota);
  ns_tcpidle_destroy(server->mctx, &server->tcp_idle);
  kel_quota_destroy(&server->transfers_out_quota);

  server->magic = 0;
  server->log_queries.~atomic<bool>();
  kel_mem_put(server->mctx, server, sizeof(*server));
  *serverp = nullptr;
}

void ns_server_reloadwanted(ns_server_t *server) {
  REQUIRE(server_valid(server));
  kel_mutex_lock(&server->reload_event_lock);
  if (server->shutting_down) {
    // The server task is going away; there is nothing left to reload.
  } else if (server->reload_event != nullptr) {
    kel__task_send(server->task, &server->reload_event);
  } else if (server->reload_running) {
    server->reload_pending = true;
  }
  // Otherwise one is queued and has not read the file yet: it will see
  // the change this request is about.
  kel_mutex_unlock(&server->reload_event_lock);
}

void ns_server_flushonshutdown(ns_server_t *server, bool flush) {
  REQUIRE(server_valid(server));
  server->flush_on_shutdown = flush;
}

kel_result_t ns_server_reloadall(ns_server_t *server) {
  REQUIRE(server_valid(server));
  return reload(server);
}

kel_result_t ns_server_reconfigure(ns_server_t *server) {
  REQUIRE(server_valid(server));
  return reconfig(server);
}

void ns_add_reserved_dispatch(ns_server_t *server, const kel_sockaddr_t *addr) {
  REQUIRE(server_valid(server) && addr != nullptr);
  in_port_t port = kel_sockaddr_getport(addr);
  if (port == 0 || port >= 1024) {
    return;
  }
  for (ns_dispatch_t *d = server->dispatches.head; d != nullptr; d = d->next) {
    if (kel_sockaddr_equal(&d->addr, addr)) {
      d->dispatch_generation = server->dispatch_generation;
      return;
    }
  }
  kel_result_t result;
  auto *d = static_cast<ns_dispatch_t *>(kel_mem_get(server->mctx, sizeof(ns_dispatch_t)));
  if (d == nullptr) {
    result = KEL_R_NOMEMORY;
  } else {
    new (d) ns_dispatch_t();
    d->addr = *addr;
    d->dispatch_generation = server->dispatch_generation;
    unsigned int attrs = DNS_DISPATCHATTR_UDP;
    switch (kel_sockaddr_pf(addr)) {
      case PF_INET:
        attrs |= DNS_DISPATCHATTR_IPV4;
        result = KEL_R_SUCCESS;
        break;
      case PF_INET6:
        attrs |= DNS_DISPATCHATTR_IPV6;
        result = KEL_R_SUCCESS;
        break;
      default:
        result = KEL_R_NOTIMPLEMENTED;
        break;
    }
    if (result == KEL_R_SUCCESS) {
      result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &d->addr,
                                   4096, 1000, 32768, 16411, 16433, attrs,
                                   DNS_DISPATCHATTR_MATCHMASK, &d->dispatch);
    }
    if (result == KEL_R_SUCCESS) {
      d->prev = nullptr;
      d->next = server->dispatches.head;
      if (server->dispatches.head != nullptr) {
        server->dispatches.head->prev = d;
      } else {
        server->dispatches.tail = d;
      }
      server->dispatches.head = d;
      return;
    }
    kel_mem_put(server->mctx, d, sizeof(*d));
  }
  char text[128];
  kel_sockaddr_format(addr, text, sizeof(text));
  slog(KEL_LOG_WARNING, "unable to create dispatch for reserved port %s: %s", text,
       kel_result_totext(result));
}
