// Host name or address text to socket addresses.
#pragma once

#include <netinet/in.h>

#include <kel/sockaddr.h>
#include <kel/types.h>

// `hostname` is an IPv4 literal, an IPv6 literal (optionally with
// "%scope", a number or an interface name), or a name resolved with
// getaddrinfo.  Families disabled with kel_net_disableipv4/6 (or absent
// from the host) are skipped.  Every address gets `port`.  At most
// `addrsize` addresses are written to addrs; *addrcount is their number.
// Results: KEL_R_SUCCESS; KEL_R_BADADDRESSFORM for a literal of a disabled
// family or a bad scope; KEL_R_NOTFOUND when the name has no address (of
// an enabled family); KEL_R_FAILURE for other resolver failures.  Nothing
// is written on failure.
kel_result_t wren9_getaddresses(const char *hostname, in_port_t port,
                                kel_sockaddr_t *addrs, int addrsize, int *addrcount);
