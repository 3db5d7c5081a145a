// A tiny UDP echo service on kel sockets and tasks: per worker one
// SO_REUSEPORT socket on the address, served by a task bound to that
// worker, answering each datagram from the address it came to.
#pragma once

#include <vector>

#include <kel/sockaddr.h>
#include <kel/types.h>

struct EchoService;

// Starts `nworkers` sockets on `addr` (port 0: one is picked, then shared).
// Writes the bound address back into *addr.
kel_result_t echo_start(kel_mem_t *mctx, kel_taskmgr_t *tm, kel_socketmgr_t *sm,
                        kel_sockaddr_t *addr, unsigned int nworkers, EchoService **servicep);
// Cancels the receives, waits for them to end and frees everything.
void echo_stop(EchoService **servicep);
// Datagrams answered so far.
unsigned long long echo_answered(EchoService *service);
