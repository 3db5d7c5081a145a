// The one server object and its life cycle: creation, the start event of
// the application loop (first configuration load), reloads, the server
// task's shutdown and destruction.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <dns/acl.h>
#include <dns/types.h>
#include <dns/view.h>
#include <kel/quota.h>
#include <kel/sockaddr.h>
#include <kel/types.h>
#include <kestrel/control.h>
#include <kestrel/statschannel.h>

struct ns_interfacemgr;
struct ns_cache;
struct ns_dispatch;

// The views in match order.
using ns_viewlist = dns_viewlist_t;

template <typename T>
struct ns_list {
  T *head = nullptr;
  T *tail = nullptr;
};

// One entry of a cache list: a cache, possibly shared between views.
struct ns_cache {
  dns_cache_t *cache = nullptr;
  dns_view_t *primary_view = nullptr;
  bool needs_flush = false;
  bool adb_size_adjusted = false;
  ns_cache *prev = nullptr;
  ns_cache *next = nullptr;
};
using ns_cache_t = ns_cache;

// A UDP dispatch kept for a configured source address on a reserved port.
struct ns_dispatch {
  kel_sockaddr_t addr;
  std::uint32_t dispatch_generation = 0;
  dns_dispatch_t *dispatch = nullptr;
  ns_dispatch *prev = nullptr;
  ns_dispatch *next = nullptr;
};
using ns_dispatch_t = ns_dispatch;

inline constexpr std::uint32_t NS_SERVER_MAGIC = 0x53564552;  // "SVER"
inline constexpr kel_eventtype_t NS_EVENT_RELOAD = (0x4E43u << 16) | 0;
inline constexpr kel_eventtype_t NS_EVENT_CLIENTSTART = (0x4E43u << 16) | 1;
inline constexpr kel_eventtype_t NS_EVENT_SWEEPIDLE = (0x4E43u << 16) | 3;

struct ns_tcpidle;
using ns_tcpidle_t = ns_tcpidle;

struct ns_server {
  std::uint32_t magic;
  kel_mem_t *mctx;
  kel_task_t *task;

  kel_quota_t transfers_out_quota;
  kel_quota_t tcp_clients_quota;
  ns_tcpidle_t *tcp_idle;  // the connections that quota's full state closes first
  kel_quota_t recursive_clients_quota;
  dns_acl_t *blackhole_acl;

  char *statistics_file;
  char *dump_file;
  char *secroots_file;
  char *wrenkeys_file;
  char *recursing_file;
  bool version_set;
  char *version_text;
  bool hostname_set;
  char *hostname_text;
  bool server_id_uses_hostname;
  char *server_id_text;

  dns_aclenv_t acl_environment;
  dns_zonemgr_t *zone_manager;
  ns_viewlist viewlist;
  ns_interfacemgr *interface_manager;
  dns_db_t *root_hints;
  dns_tkeyctx_t *tkey_context;

  kel_timer_t *interface_timer;
  kel_timer_t *heartbeat_timer;
  kel_timer_t *pps_timer;
  std::uint32_t interface_interval;
  std::uint32_t heartbeat_interval;

  pthread_mutex_t reload_event_lock;
  kel_event_t *reload_event;  // NULL while queued or being handled
  bool reload_running;        // guarded by reload_event_lock
  bool reload_pending;        // a request came while one was running
  bool shutting_down;         // the server task's shutdown has begun
  // The sweep of idle clients after a zone's database was replaced, also
  // guarded by reload_event_lock.
  kel_event_t *sweep_event;  // NULL while queued or being handled
  bool sweep_again;          // another database was replaced meanwhile

  bool flush_on_shutdown;
  std::atomic<bool> log_queries;

  ns_list<ns_cache_t> cachelist;

  dns_stats_t *server_stats;
  dns_stats_t *rcvquery_stats;
  dns_stats_t *opcode_stats;
  dns_stats_t *zone_stats;
  dns_stats_t *resolver_stats;
  kel_stats_t *socket_stats;

  ns_controls_t *controls;
  std::uint32_t dispatch_generation;
  ns_list<ns_dispatch_t> dispatches;
  ns_list<ns_statschannel_t> statschannels;

  dns_tsigkey_t *sessionkey;
  char *session_keyfile;
  dns_name_t *session_keyname;
  unsigned int session_keyalg;
  std::uint16_t session_keybits;
};
using ns_server_t = ns_server;

// Every failure is fatal.
void ns_server_create(kel_mem_t *mctx, ns_server_t **serverp);
void ns_server_destroy(ns_server_t **serverp);

// The reload signal: queues the reload event unless a reload is already
// queued; one arriving while a reload runs makes exactly one more follow.
void ns_server_reloadwanted(ns_server_t *server);
void ns_server_flushonshutdown(ns_server_t *server, bool flush);

// Reload the configuration and then all zones / only new zones (the
// "reload" and "reconfig" commands).
kel_result_t ns_server_reloadall(ns_server_t *server);
kel_result_t ns_server_reconfigure(ns_server_t *server);

void ns_add_reserved_dispatch(ns_server_t *server, const kel_sockaddr_t *addr);

// The server core's fatal report: "%s: %s", then "exiting (due to fatal
// error)", exit status 1.
[[noreturn]] void ns_server_fatal(const char *msg, kel_result_t result);
