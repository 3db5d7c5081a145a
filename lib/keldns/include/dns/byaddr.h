// Reverse-mapping names of addresses: d.c.b.a.in-addr.arpa. for IPv4,
// nibbles under ip6.arpa. (or ip6.int. with DNS_BYADDROPT_IPV6INT) for
// IPv6.  The asynchronous lookup (dns_byaddr_create) belongs with the
// resolver and is declared beside it.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

enum : unsigned int {
  DNS_BYADDROPT_IPV6NIBBLE = 0x0001,  // the only IPv6 form made; accepted
  DNS_BYADDROPT_IPV6INT = 0x0002,     // ip6.int. instead of ip6.arpa.
};

// name must have a buffer (a fixed name) of at least 255 bytes.
// KEL_R_NOTIMPLEMENTED for other families.
kel_result_t dns_byaddr_createptrname2(const kel_netaddr_t *address, unsigned int options,
                                       dns_name_t *name);
// IPv4 only, or IPv6 with nibble_style (the ip6.arpa form).
kel_result_t dns_byaddr_createptrname(const kel_netaddr_t *address, bool nibble_style,
                                      dns_name_t *name);
