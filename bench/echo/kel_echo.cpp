// kel-echo PORT [WORKERS]: the echo service on 127.0.0.1 and ::1 (when the
// host has IPv6) until SIGINT or SIGTERM.  Prints "ready" once listening.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include <kel/app.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/taskmgr.h>

#include "echo_service.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kel-echo PORT [WORKERS]\n");
    return 1;
  }
  char *end;
  long port = std::strtol(argv[1], &end, 10);
  // Trailing text as in "53x" leaves *end non-zero. An empty argument parses as 0 and fails the
  // range test.
  if (*end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "kel-echo: bad port '%s'\n", argv[1]);
    return 1;
  }
  long workers = 2;
  if (argc == 3) {
    workers = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || workers < 1 || workers > 64) {
      std::fprintf(stderr, "kel-echo: bad worker count '%s'\n", argv[2]);
      return 1;
    }
  }
  if (kel_app_start() != KEL_R_SUCCESS) return 1;
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_result_t r = kel_mem_create(&mctx);
  // Each step runs only if the one before succeeded, so r keeps the first failure.
  if (r == KEL_R_SUCCESS) r = kel_taskmgr_create(mctx, unsigned(workers), 0, &tm);
  if (r == KEL_R_SUCCESS) r = kel_socketmgr_create(mctx, &sm);
  if (r != KEL_R_SUCCESS) {
    std::fprintf(stderr, "kel-echo: set-up: %s\n", kel_result_totext(r));
    return 1;
  }
  // v6 stays null on a host without IPv6, and the shutdown below tests for that.
  EchoService *v4 = nullptr, *v6 = nullptr;
  kel_sockaddr_t addr;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  kel_sockaddr_fromin(&addr, &lo, in_port_t(port));
  r = echo_start(mctx, tm, sm, &addr, unsigned(workers), &v4);
  if (r == KEL_R_SUCCESS && kel_net_probeipv6() == KEL_R_SUCCESS) {
    kel_sockaddr_fromin6(&addr, &in6addr_loopback, in_port_t(port));
    // The same port works for both families because echo_start makes its IPv6 sockets IPv6-only.
    // Each family gets its own set, so 2 workers serve 4 sockets.
    r = echo_start(mctx, tm, sm, &addr, unsigned(workers), &v6);
  }
  if (r != KEL_R_SUCCESS) {
    std::fprintf(stderr, "kel-echo: listening on port %ld: %s\n", port, kel_result_totext(r));
    return 1;
  }
  std::printf("ready\n");
  // Into a pipe the line would otherwise stay buffered, and a script waiting for it would hang.
  std::fflush(stdout);
  r = kel_app_run();
  // Both services stop while the managers still run, since echo_stop waits for events they
  // deliver.
  if (v6 != nullptr) echo_stop(&v6);
  echo_stop(&v4);
  kel_socketmgr_destroy(&sm);
  kel_taskmgr_destroy(&tm);
  kel_app_finish();
  kel_mem_destroy(&mctx);
  return r == KEL_R_SUCCESS ? 0 : 1;
}
