// The host's network interfaces, one address each entry: name, address
// (IPv6 with its scope zone), netmask and flags.
#pragma once

#include <vector>

#include <kel/netaddr.h>
#include <kel/types.h>

enum : unsigned int {
  KEL_INTERFACE_F_UP = 0x01,
  KEL_INTERFACE_F_POINTTOPOINT = 0x02,
  KEL_INTERFACE_F_LOOPBACK = 0x04,
};

struct kel_interface {
  char name[32];
  unsigned int af;          // AF_INET or AF_INET6
  kel_netaddr_t address;
  kel_netaddr_t netmask;
  kel_netaddr_t dstaddress;  // point-to-point peer, if any
  unsigned int flags;
};
using kel_interface_t = kel_interface;

// Creates an iterator over a snapshot of the interfaces taken now.
kel_result_t kel_interfaceiter_create(kel_mem_t *mctx, kel_interfaceiter_t **iterp);
// Success, or KEL_R_NOMORE when there is no entry.
kel_result_t kel_interfaceiter_first(kel_interfaceiter_t *iter);
kel_result_t kel_interfaceiter_next(kel_interfaceiter_t *iter);
kel_result_t kel_interfaceiter_current(kel_interfaceiter_t *iter, kel_interface_t *ifdata);
void kel_interfaceiter_destroy(kel_interfaceiter_t **iterp);

// Where the snapshot comes from; the default reads the system's list.
// Tests install their own (NULL restores the default).  The provider
// appends entries and returns success or a failure that create passes on.
using kel_interfaceiter_provider_t = kel_result_t (*)(void *arg,
                                                      std::vector<kel_interface_t> *out);
void kel_interfaceiter_setprovider(kel_interfaceiter_provider_t provider, void *arg);
