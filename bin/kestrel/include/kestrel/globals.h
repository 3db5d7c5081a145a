// Process-wide settings of the daemon.  Defined by the main module; the
// command line and start-up write them, the configuration load writes the
// few that change at run time (kept atomic so that readers on other
// threads see the old or the new value, never a torn one).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include <dns/types.h>
#include <kel/time.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>
#include <kestrel/config.h>  // ns_g_config, ns_g_defaults, ns_g_lctx, ns_g_port

struct ns_server;

// From the command line.
extern const char *ns_g_conffile;  // "/usr/local/etc/kestrel.conf"
extern bool ns_g_conffileset;
extern std::atomic<unsigned int> ns_g_debuglevel;
extern const char *ns_g_engine;  // NULL: none
extern bool ns_g_foreground;
extern bool ns_g_logstderr;
extern unsigned int ns_g_cpus;  // 0 until set-up counts the CPUs
extern unsigned int ns_g_cpus_detected;
extern unsigned int ns_g_udpdisp;
extern const char *ns_g_chrootdir;
extern const char *ns_g_username;
extern bool ns_g_pebbledonly;

// Test switches (-T).
extern bool ns_g_clienttest;
extern bool ns_g_nosoa;
extern bool ns_g_noaa;
extern bool ns_g_nosyslog;
extern bool ns_g_nonearest;

// Lightweight-resolver-only mode.
extern const char *pebbled_g_conffile;        // "/usr/local/etc/pebbled.conf"
extern const char *pebbled_g_resolvconffile;  // "/etc/resolv.conf"
extern bool pebbled_g_useresolvconf;
extern const char *pebbled_g_defaultpidfile;  // "/usr/local/var/run/pebbled/pebbled.pid"
extern in_port_t pebbled_g_listenport;        // 0: the service's default

// Managers and contexts.
extern kel_mem_t *ns_g_mctx;
extern kel_taskmgr_t *ns_g_taskmgr;
extern kel_timermgr_t *ns_g_timermgr;
extern kel_socketmgr_t *ns_g_socketmgr;
extern dns_dispatchmgr_t *ns_g_dispatchmgr;
extern kel_entropy_t *ns_g_entropy;
extern kel_logcategory_t *ns_g_categories;
extern kel_logmodule_t *ns_g_modules;
extern ns_server *ns_g_server;

// Configuration.
extern cfg_parser_t *ns_g_parser;
extern cfg_aclconfctx_t *ns_g_aclconfctx;

// Set by every configuration load.
extern std::atomic<std::uint16_t> ns_g_udpsize;  // 512..4096, initially 4096
extern std::atomic<int> ns_g_listen;             // TCP listen backlog, initially 3
extern std::atomic<bool> ns_g_memstatistics;

// File defaults.
extern const char *ns_g_defaultpidfile;         // "/usr/local/var/run/kestrel/kestrel.pid"
extern const char *ns_g_keyfile;                // "/usr/local/etc/kctl.key"
extern const char *ns_g_defaultsessionkeyfile;  // "/usr/local/var/run/kestrel/session.key"

// Identity texts.
extern const char *ns_g_product;  // "WREN"
extern const char *ns_g_version;
extern const char *ns_g_description;  // may be empty
extern const char *ns_g_srcid;
extern const char *ns_g_builder;
extern const char *ns_g_configargs;

// Recorded at start.
extern kel_time_t ns_g_boottime;
// Set once the application loop has ended for good: from then on the
// managers are being torn down, and start-up work that fails is a stop.
extern std::atomic<bool> ns_g_exiting;
extern std::uint64_t ns_g_initstacksize;
extern std::uint64_t ns_g_initdatasize;
extern std::uint64_t ns_g_initcoresize;
extern std::uint64_t ns_g_initopenfiles;
extern bool ns_g_coreok;  // fatal paths abort

// Requests received (counted by the client code, read by the pps tick).
// Every worker counts each of its requests, so the count lives in
// per-thread shards on cache lines of their own, summed when read: one
// shared word would bounce between the workers' caches on every request.
// The first threads to count each own a shard and add to it without a
// locked instruction (no other thread writes it); the threads after them
// share the last one atomically.
class ns_requestcounter {
 public:
  void increment() {
    const unsigned int s = slot();
    std::atomic<std::uint32_t> &n = shard_[s].n;
    if (s + 1 < nshards)
      n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    else
      n.fetch_add(1, std::memory_order_relaxed);
  }
  // Wraps like the single word it replaces: readers take differences.
  std::uint32_t load() const {
    std::uint32_t sum = 0;
    for (const shard &s : shard_) sum += s.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr unsigned int nshards = 64;
  struct alignas(64) shard {
    std::atomic<std::uint32_t> n{0};
  };
  // A thread's shard for its life; numbers are never given again, so an
  // owned shard has one writer.
  static unsigned int slot() {
    static std::atomic<unsigned int> next{0};
    thread_local const unsigned int mine = [] {
      unsigned int n = next.fetch_add(1, std::memory_order_relaxed);
      return n < nshards - 1 ? n : nshards - 1;
    }();
    return mine;
  }
  shard shard_[nshards];
};
extern ns_requestcounter ns_client_requests;
