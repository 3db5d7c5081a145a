// Loopback UDP request/response: the echo service on kel sockets and
// tasks against a plain recvmmsg/sendmmsg loop, same load, same run.
//
//   bench_echo [--seconds S] [--workers 1,4,8] [--clients N] [--sockets N]
//              [--window N] [--rounds N] [--only kel|plain]
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/taskmgr.h>

#include "echo_service.h"
#include "load.h"

namespace {

// The values here are both the defaults and what parse() falls back to when a number is out of
// range.
struct Options {
  double seconds = 2.0;
  std::vector<unsigned int> workers{1, 4, 8};
  unsigned int clients = 0;  // 0: by worker count
  unsigned int sockets = 8;
  unsigned int window = 16;
  unsigned int rounds = 3;
  std::string only;  // "kel" or "plain": run just that side (for profiling)
};

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so call it once per option. Ends
    // the program when nothing follows.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_echo: %s needs a value\n", a.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(value());
      // atof gives 0 for text that is no number, so that lands on the default too.
      if (o.seconds <= 0 || o.seconds > 60) o.seconds = 2.0;
    } else if (a == "--workers") {
      // The given list replaces the default one. For "1,4,8" p goes 0, 2, 4 and ends at 6, past
      // the string. Entries outside 1 to 64 are dropped; if none is left, the table has no rows.
      o.workers.clear();
      std::string list = value();
      for (std::size_t p = 0; p < list.size();) {
        std::size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        unsigned int n = static_cast<unsigned int>(std::atoi(list.substr(p, q - p).c_str()));
        if (n >= 1 && n <= 64) o.workers.push_back(n);
        p = q + 1;
      }
    } else if (a == "--clients") {
      o.clients = static_cast<unsigned int>(std::atoi(value()));
    } else if (a == "--sockets") {
      o.sockets = static_cast<unsigned int>(std::atoi(value()));
    } else if (a == "--rounds") {
      o.rounds = static_cast<unsigned int>(std::atoi(value()));
    } else if (a == "--only") {
      o.only = value();
    } else if (a == "--window") {
      o.window = static_cast<unsigned int>(std::atoi(value()));
    } else {
      std::fprintf(stderr, "usage: bench_echo [--seconds S] [--workers 1,4,8] "
                           "[--clients N] [--sockets N] [--window N] [--rounds N] "
                           "[--only kel|plain]\n");
      std::exit(1);
    }
  }
  // Checked after the loop, so defaults and given values pass the same limits.
  if (o.sockets < 1 || o.sockets > 256) o.sockets = 8;
  if (o.window < 1 || o.window > 256) o.window = 16;
  if (o.rounds < 1 || o.rounds > 20) o.rounds = 3;
  return o;
}

// One client thread more than workers, but no more than the CPUs the workers leave free, and at
// least 2. With 8 CPUs, 4 workers get min(5, 4) = 4 clients, and 8 workers get 2. An unknown CPU
// count reads as 0 and also gives 2.
unsigned int clients_for(const Options &o, unsigned int workers) {
  if (o.clients != 0) return o.clients;
  unsigned int cpus = std::thread::hardware_concurrency();
  unsigned int spare = cpus > workers + 1 ? cpus - workers : 2;
  unsigned int c = workers + 1;
  if (c > spare) c = spare;
  return c < 2 ? 2 : c;
}

double run_plain(const Options &o, unsigned int workers, unsigned int clients) {
  // Port 0 lets the kernel choose; plain_start writes the chosen port back for the load.
  in_port_t port = 0;
  PlainEcho *p = plain_start(&port, workers);
  LoadResult r = run_load(port, clients, o.sockets, o.window, o.seconds);
  plain_stop(p);
  return r.rate();
}

// Builds and tears down its own managers for each run, so nothing carries over from one round to
// the next. Any set-up failure ends the program with status 2, since a partial table would
// mislead.
double run_kel(const Options &o, unsigned int workers, unsigned int clients) {
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS ||
      kel_taskmgr_create(mctx, workers, 0, &tm) != KEL_R_SUCCESS ||
      kel_socketmgr_create(mctx, &sm) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "bench_echo: cannot set up the kel managers\n");
    std::exit(2);
  }
  kel_sockaddr_t addr;
  struct in_addr lo;
  lo.s_addr = htonl(INADDR_LOOPBACK);
  kel_sockaddr_fromin(&addr, &lo, 0);
  EchoService *svc = nullptr;
  kel_result_t res = echo_start(mctx, tm, sm, &addr, workers, &svc);
  if (res != KEL_R_SUCCESS) {
    std::fprintf(stderr, "bench_echo: echo_start: %s\n", kel_result_totext(res));
    std::exit(2);
  }
  // The port can be read from addr only after echo_start, which replaced the 0 with the bound one.
  LoadResult r = run_load(kel_sockaddr_getport(&addr), clients, o.sockets, o.window, o.seconds);
  // The reverse of the set-up. The service goes first because echo_stop waits for events that the
  // two managers still have to deliver.
  echo_stop(&svc);
  kel_socketmgr_destroy(&sm);
  kel_taskmgr_destroy(&tm);
  kel_mem_destroy(&mctx);
  return r.rate();
}

// Takes a copy because it sorts. An even count averages the middle pair, so 1, 2, 3, 4 gives 2.5.
// Empty input, the side left out by --only, gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  std::printf("echo: loopback UDP request/response (127.0.0.1), 40-byte datagrams, "
              "%u sockets x %u in flight per client thread, median of %u runs of %.1f s\n",
              o.sockets, o.window, o.rounds, o.seconds);
  std::printf("%-8s %-8s %14s %14s %10s\n", "workers", "clients", "plain/s", "kel/s",
              "kel/plain");
  for (unsigned int w : o.workers) {
    unsigned int c = clients_for(o, w);
    // Alternating rounds, median of each side: the machine may be shared.
    std::vector<double> plains, kels;
    for (unsigned int i = 0; i < o.rounds; i++) {
      // Each side is skipped only when the other is named, so an empty or unknown value runs both.
      if (o.only != "kel") plains.push_back(run_plain(o, w, c));
      if (o.only != "plain") kels.push_back(run_kel(o, w, c));
    }
    double plain = median(plains);
    double kel = median(kels);
    // The ratio is kel over plain: 300000 against 400000 prints 75.0%. Without a plain figure it
    // prints 0.0 rather than dividing by zero.
    std::printf("%-8u %-8u %14.0f %14.0f %9.1f%%\n", w, c, plain, kel,
                plain > 0 ? 100.0 * kel / plain : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
