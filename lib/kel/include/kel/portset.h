// Sets of UDP/TCP port numbers (0-65535).
#pragma once

#include <netinet/in.h>

#include <kel/types.h>

// Callers create a set, change and query it by port number, and hand in a memory context again to
// destroy it.
kel_result_t kel_portset_create(kel_mem_t *mctx, kel_portset_t **portsetp);
void kel_portset_destroy(kel_mem_t *mctx, kel_portset_t **portsetp);

bool kel_portset_isset(const kel_portset_t *portset, in_port_t port);
// A set of all ports 0-65535 counts 65536, one more than the 16-bit in_port_t can hold, hence the
// wider result.
unsigned int kel_portset_nports(const kel_portset_t *portset);
void kel_portset_add(kel_portset_t *portset, in_port_t port);
void kel_portset_remove(kel_portset_t *portset, in_port_t port);
// Inclusive ranges; low must not exceed high.
void kel_portset_addrange(kel_portset_t *portset, in_port_t low, in_port_t high);
void kel_portset_removerange(kel_portset_t *portset, in_port_t low, in_port_t high);
