// Set-up of the managers the exchange runs on, the default servers from the
// resolver file, the command cycle, and shutdown.
#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <kel/app.h>
#include <kel/entropy.h>
#include <kel/event.h>
#include <kel/hash.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/result.h>

#include <pebble/conf.h>
#include <pebble/context.h>

#include <wren9/getaddresses.h>

#include "amend.h"

// Holds the state the client shares and takes it from start to end. setup_system builds the
// managers, each after those it depends on; getinput then runs one command cycle per call,
// clearing the update message, reading commands, and either starting an update or ending the
// application loop. Shutdown has two stages: maybeshutdown stops the request manager and lets
// doshutdown release keys, message and dispatches once no request is outstanding, and cleanup
// destroys the managers that remain. mctx must be set before setup_system and is destroyed last,
// because the rest is allocated from it.
kel_mem_t *mctx = nullptr;
kel_log_t *lctx = nullptr;
kel_entropy_t *entropy = nullptr;
kel_taskmgr_t *taskmgr = nullptr;
kel_task_t *global_task = nullptr;
kel_event_t *global_event = nullptr;
dns_requestmgr_t *requestmgr = nullptr;

dns_message_t *updatemsg = nullptr;
dns_message_t *answer = nullptr;
dns_name_t *userzone = nullptr;
// This and localaddr are owned here and released with delete in doshutdown, so they must come from
// new.
kel_sockaddr_t *userserver = nullptr;
kel_sockaddr_t *localaddr = nullptr;
// Filled by default_servers, which leaves at least one entry.
std::vector<kel_sockaddr_t> servers;
int ns_inuse = 0;

dns_tsigkey_t *tsigkey = nullptr;
dst_key_t *sig0key = nullptr;
const char *keyfile = nullptr;
char *keystr = nullptr;

bool seenerror = false;
// While this is above zero, maybeshutdown puts off doshutdown.
int requests = 0;
bool shuttingdown = false;
std::uint16_t dnsport = 53;
std::uint32_t timeout = 300;
std::uint32_t udp_timeout = 3;
std::uint32_t udp_retries = 3;
bool usevc = false;
bool local_only = false;
bool debugging = false, ddebugging = false, memdebugging = false;
bool have_ipv4 = false, have_ipv6 = false;
bool interactive = false;
FILE *input = nullptr;
dns_ttl_t default_ttl = 0;
// Kept apart from the value because 0 is itself a valid ttl.
bool default_ttl_set = false;
dns_rdataclass_t defaultclass = 1;
dns_rdataclass_t zoneclass = 254;
unsigned int logdebuglevel = 0;

namespace {

constexpr const char *RESOLV_CONF = "/etc/resolv.conf";

kel_timermgr_t *timermgr = nullptr;
kel_socketmgr_t *socketmgr = nullptr;
dns_dispatchmgr_t *dispatchmgr = nullptr;
dns_dispatch_t *dispatchv4 = nullptr;
dns_dispatch_t *dispatchv6 = nullptr;
pebble_context_t *lwctx = nullptr;
// Lets doshutdown skip the crypto library if it was not brought up.
bool is_dst_up = false;
std::vector<kel_entropysource_t *> entropy_sources;

void *mem_alloc(void *arg, std::size_t size) {
  return kel_mem_allocate(static_cast<kel_mem_t *>(arg), size);
}

// The size is dropped because kel_mem_free needs only the context and the pointer.
void mem_free(void *arg, void *mem, std::size_t) {
  kel_mem_free(static_cast<kel_mem_t *>(arg), mem);
}

// Uses have_ipv4, have_ipv6 and dnsport, so the probes must have run and the port must be final; a
// later change of port does not reach these entries.
void default_servers() {
  unsigned int flags = 0;
  if (have_ipv4) flags |= PEBBLE_CONTEXT_USEIPV4;
  if (have_ipv6) flags |= PEBBLE_CONTEXT_USEIPV6;
  if (pebble_context_create(&lwctx, mctx, mem_alloc, mem_free, flags) != KEL_R_SUCCESS)
    fatal("pebble_context_create failed");
  // A file that is missing, unreadable or has a line that cannot be read
  // gives no servers of its own: half a file is not trusted to name them.
  const pebble_conf_t *conf = pebble_conf_get(lwctx);
  unsigned int count = pebble_conf_parse(lwctx, RESOLV_CONF) == KEL_R_SUCCESS ? conf->nsnext : 0;
  for (unsigned int i = 0; i < count; i++) {
    const pebble_addr_t &a = conf->nameservers[i];
    kel_sockaddr_t sa;
    if (a.family == PEBBLE_ADDRTYPE_V4) {
      struct in_addr in4;
      // An IPv4 address fills the first 4 bytes of the address field, an IPv6 one all 16.
      std::memcpy(&in4, a.address, 4);
      kel_sockaddr_fromin(&sa, &in4, dnsport);
    } else {
      struct in6_addr in6;
      std::memcpy(&in6, a.address, 16);
      kel_sockaddr_fromin6(&sa, &in6, dnsport);
    }
    servers.push_back(sa);
  }
  if (servers.empty()) {
    struct in_addr local;
    local.s_addr = htonl(INADDR_LOOPBACK);
    kel_sockaddr_t sa;
    kel_sockaddr_fromin(&sa, &local, dnsport);
    servers.push_back(sa);
  }
}

void get_dispatch(int pf, dns_dispatch_t **dispp) {
  kel_sockaddr_t any;
  kel_sockaddr_anyofpf(&any, pf);
  // Each query from a port of its own, drawn from the CSPRNG like the
  // query id: the SOA queries of discovery take unsigned answers.
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY |
                       DNS_DISPATCHATTR_EXCLUSIVE |
                       (pf == PF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4);
  check_result(dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &any, 65535, 4, 2, 3, 5,
                                   attrs, 0x1e, dispp),
               "dns_dispatch_getudp");
}

// One message serves all cycles: created the first time, cleared afterwards. The opcode is set
// after both paths, so each cycle starts out as an update.
void reset_system() {
  ddebug("reset_system()");
  if (updatemsg != nullptr) {
    dns_message_reset(updatemsg, DNS_MESSAGE_INTENTRENDER);
  } else {
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &updatemsg),
                 "dns_message_create");
  }
  updatemsg->opcode = 5;  // UPDATE
}

// Users go before what they use: the SIG(0) key before the crypto library, that library before the
// entropy pool, and the request manager before the dispatches and their manager. Detaching
// requestmgr also leaves the null that maybeshutdown tests.
void doshutdown() {
  kel__task_detach(&global_task);
  delete userserver;
  userserver = nullptr;
  delete localaddr;
  localaddr = nullptr;
  if (tsigkey != nullptr) {
    ddebug("Freeing TSIG key");
    dns_tsigkey_detach(&tsigkey);
  }
  if (sig0key != nullptr) {
    ddebug("Freeing SIG(0) key");
    dst_key_free(&sig0key);
  }
  if (updatemsg != nullptr) dns_message_destroy(&updatemsg);
  if (is_dst_up) {
    ddebug("Destroy DST lib");
    dst_lib_destroy();
    is_dst_up = false;
  }
  // The loop variable is a reference because the destroy call takes the address of the stored
  // pointer.
  for (kel_entropysource_t *&source : entropy_sources) kel_entropy_destroysource(&source);
  entropy_sources.clear();
  if (entropy != nullptr) kel_entropy_detach(&entropy);
  pebble_conf_clear(lwctx);
  pebble_context_destroy(&lwctx);
  servers.clear();
  ddebug("Destroying request manager");
  dns_requestmgr_detach(&requestmgr);
  if (dispatchv4 != nullptr) dns_dispatch_detach(&dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_detach(&dispatchv6);
  dns_dispatchmgr_destroy(&dispatchmgr);
}

void shutdown_program(kel_task_t *task, kel_event_t *event) {
  REQUIRE(task == global_task);
  kel_event_free(&event);
  ddebug("shutdown_program()");
  // Set before maybeshutdown, so a getinput call that arrives while requests are still open goes
  // on with the shutdown instead of reading another command.
  shuttingdown = true;
  maybeshutdown();
}

}  // namespace

// May run before setup_system and more than once: the pool is created on the first call and each
// call can add a source. The word "keyboard" is not a file name but demands keyboard input.
void setup_entropy(const char *randomfile) {
  if (entropy == nullptr) check_result(kel_entropy_create(mctx, &entropy), "kel_entropy_create");
  int mode = KEL_ENTROPY_KEYBOARDMAYBE;
  if (randomfile != nullptr && std::strcmp(randomfile, "keyboard") == 0) {
    randomfile = nullptr;
    mode = KEL_ENTROPY_KEYBOARDYES;
  }
  kel_entropysource_t *source = nullptr;
  kel_result_t result = kel_entropy_usebestsource(entropy, &source, randomfile, mode);
  if (result != KEL_R_SUCCESS)
    fatal("could not initialize entropy source: %s", kel_result_totext(result));
  // Success can leave source null; only real sources are kept for doshutdown to destroy.
  if (source != nullptr) entropy_sources.push_back(source);
}

void setup_system() {
  ddebug("setup_system()");
  // Registered first, so that failures further down can be reported with their text.
  dns_result_register();
  dst_result_register();
  have_ipv4 = kel_net_probeipv4() == KEL_R_SUCCESS;
  have_ipv6 = kel_net_probeipv6() == KEL_R_SUCCESS;
  if (!have_ipv4 && !have_ipv6) fatal("could not find either IPv4 or IPv6");

  kel_logconfig_t *logconfig = nullptr;
  check_result(kel_log_create(mctx, &lctx, &logconfig), "kel_log_create");
  kel_log_setcontext(lctx);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  check_result(kel_log_usechannel(logconfig, "default_debug", nullptr, nullptr),
               "kel_log_usechannel");
  kel_log_setdebuglevel(lctx, logdebuglevel);

  default_servers();

  // Needed before the hash, the dispatch manager and the crypto library, which all take the
  // entropy pool.
  setup_entropy(nullptr);
  check_result(kel_hash_create(mctx, entropy, 255), "kel_hash_create");
  kel_hash_init();

  check_result(dns_dispatchmgr_create(mctx, entropy, &dispatchmgr), "dns_dispatchmgr_create");
  check_result(kel__socketmgr_create(mctx, &socketmgr), "kel_socketmgr_create");
  check_result(kel__timermgr_create(mctx, &timermgr), "kel_timermgr_create");
  check_result(kel__taskmgr_create(mctx, 1, 0, &taskmgr), "kel_taskmgr_create");
  check_result(kel__task_create(taskmgr, 0, &global_task), "kel_task_create");
  kel__task_setname(global_task, "amend", nullptr);
  check_result(kel__task_onshutdown(global_task, shutdown_program, nullptr),
               "kel_task_onshutdown");
  check_result(dst_lib_init(mctx, entropy, 0), "dst_lib_init");
  is_dst_up = true;

  // A family the host lacks keeps a null dispatch, and the request manager is given that null.
  if (have_ipv6) get_dispatch(PF_INET6, &dispatchv6);
  if (have_ipv4) get_dispatch(PF_INET, &dispatchv4);
  check_result(dns_requestmgr_create(mctx, timermgr, socketmgr, taskmgr, dispatchmgr, dispatchv4,
                                     dispatchv6, &requestmgr),
               "dns_requestmgr_create");

  // Keys come last because they need the crypto library. Only one source is used: a key string
  // wins over the session key, and that wins over a key file.
  if (keystr != nullptr) {
    setup_keystr();
  } else if (local_only) {
    kel_result_t result = read_sessionkey();
    if (result != KEL_R_SUCCESS)
      fatal("can't read key from %s: %s\n", keyfile, kel_result_totext(result));
  } else if (keyfile != nullptr) {
    setup_keyfile();
  }
}

void get_address(const char *host, in_port_t port, kel_sockaddr_t *address) {
  int count = 0;
  kel__app_block();
  kel_result_t result = wren9_getaddresses(host, port, address, 1, &count);
  // Unblocked before the result is tested, so fatal does not run inside the blocked section.
  kel__app_unblock();
  if (result != KEL_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", host, kel_result_totext(result));
  INSIST(count == 1);
}

void getinput(kel_task_t *, kel_event_t *event) {
  if (shuttingdown) {
    maybeshutdown();
    return;
  }
  // The first event is kept, not freed, and stays in global_event until cleanup frees it.
  if (global_event == nullptr) global_event = event;
  reset_system();
  if (user_interaction()) {
    start_update();
  } else {
    kel__app_shutdown();
  }
}

// Can be called repeatedly. With requests open it only tells the manager to stop; a later call
// that finds requests at 0 completes the work, and calls after that return at once.
void maybeshutdown() {
  if (requestmgr == nullptr) return;  // already done
  ddebug("Shutting down request manager");
  dns_requestmgr_shutdown(requestmgr);
  if (requests == 0) doshutdown();
}

void cleanup() {
  ddebug("cleanup()");
  if (answer != nullptr) dns_message_destroy(&answer);
  ddebug("Shutting down task manager");
  // The task manager goes first, so no task can still use the event, sockets or timers destroyed
  // after it.
  kel__taskmgr_destroy(&taskmgr);
  if (global_event != nullptr) kel_event_free(&global_event);
  ddebug("Shutting down socket manager");
  kel__socketmgr_destroy(&socketmgr);
  ddebug("Shutting down timer manager");
  kel__timermgr_destroy(&timermgr);
  kel_hash_destroy();
  ddebug("Removing log context");
  kel_log_destroy(&lctx);
  dns_name_destroy();
  if (input != nullptr && input != stdin) std::fclose(input);
  // Printed just before the context goes, so what is still allocated at this point shows up.
  if (memdebugging) kel__mem_stats(mctx, stderr);
  kel__mem_destroy(&mctx);
}
