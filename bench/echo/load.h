// The load generator and the plain recvmmsg/sendmmsg echo loop of the
// benchmark, both on 127.0.0.1 only.
#pragma once

#include <netinet/in.h>

struct LoadResult {
  double seconds = 0;             // measured window
  unsigned long long answers = 0;  // responses received in it
  double rate() const { return seconds > 0 ? answers / seconds : 0; }
};

// `clients` threads, each with `sockets` connected sockets keeping `window`
// requests in flight, for `seconds` after a short warm-up.  Every loop is
// bounded by the deadline and by a request cap.
LoadResult run_load(in_port_t port, unsigned int clients, unsigned int sockets,
                    unsigned int window, double seconds);

struct PlainEcho;
// `workers` threads, each with its own SO_REUSEPORT socket on 127.0.0.1:port
// (0: picked, written back).
PlainEcho *plain_start(in_port_t *port, unsigned int workers);
void plain_stop(PlainEcho *p);
