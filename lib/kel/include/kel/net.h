// Address text conversion and what the host's network stack offers.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include <kel/types.h>

// inet_pton semantics: 1 parsed, 0 not an address of the family, -1 an
// unknown family.  IPv6 also takes an embedded dotted quad.
int kel_net_pton(int af, const char *src, void *dst);
// NULL when the text does not fit `size`.
const char *kel_net_ntop(int af, const void *src, char *dst, std::size_t size);
// Classic dotted forms (a, a.b, a.b.c, a.b.c.d; each part decimal, octal
// with 0 or hex with 0x), nothing after them.  1 parsed, 0 not.
int kel_net_aton(const char *cp, struct in_addr *addr);

// Success when the family can be used; KEL_R_NOTFOUND when the host has
// none of it, KEL_R_DISABLED when it was switched off (-4/-6).  Probed
// once, then cached.
kel_result_t kel_net_probeipv4(void);
kel_result_t kel_net_probeipv6(void);
kel_result_t kel_net_probeunix(void);
// IPV6_V6ONLY / IPV6_RECVPKTINFO usable on a UDP socket.
kel_result_t kel_net_probe_ipv6only(void);
kel_result_t kel_net_probe_ipv6pktinfo(void);

// Makes the probe for the family report it unusable from now on.
void kel_net_disableipv4(void);
void kel_net_disableipv6(void);

// The system's range of ephemeral UDP ports (from
// /proc/sys/net/ipv4/ip_local_port_range, the same for both families),
// or 1024-65535 when it cannot be read.
kel_result_t kel_net_getudpportrange(int af, in_port_t *low, in_port_t *high);
