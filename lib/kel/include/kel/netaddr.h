// Network addresses: an IPv4 or IPv6 address (with its IPv6 zone) or a
// Unix-domain path, without a port.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>

#include <kel/types.h>

struct kel_sockaddr;

struct kel_netaddr {
  unsigned int family;  // AF_INET, AF_INET6 or AF_UNIX
  union {
    struct in_addr in;
    struct in6_addr in6;
    char un[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
  } type;
  std::uint32_t zone;  // IPv6 scope (interface index); 0 = none
};

inline constexpr unsigned int KEL_NETADDR_FORMATSIZE = 64;

void kel_netaddr_fromin(kel_netaddr_t *na, const struct in_addr *ina);
void kel_netaddr_fromin6(kel_netaddr_t *na, const struct in6_addr *ina6);
// KEL_R_NOSPACE when the path does not fit.
kel_result_t kel_netaddr_frompath(kel_netaddr_t *na, const char *path);
// The address part; an IPv6 address keeps its scope id as zone.
// KEL_R_FAMILYNOSUPPORT for other families.
kel_result_t kel_netaddr_fromsockaddr(kel_netaddr_t *na, const kel_sockaddr *sa);
void kel_netaddr_any(kel_netaddr_t *na);
void kel_netaddr_any6(kel_netaddr_t *na);

// Zones only apply to IPv6; setting one on another family is ignored.
void kel_netaddr_setzone(kel_netaddr_t *na, std::uint32_t zone);
std::uint32_t kel_netaddr_getzone(const kel_netaddr_t *na);

// Family, address and zone.
bool kel_netaddr_equal(const kel_netaddr_t *a, const kel_netaddr_t *b);
// True when the families agree and so do the first `prefixlen` bits (the
// zones too when both have one).
bool kel_netaddr_eqprefix(const kel_netaddr_t *a, const kel_netaddr_t *b,
                          unsigned int prefixlen);
// The length of a contiguous netmask; KEL_R_MASKNONCONTIG when a one bit
// follows a zero bit, KEL_R_FAILURE for a family without masks.
kel_result_t kel_netaddr_masktoprefixlen(const kel_netaddr_t *mask, unsigned int *lenp);
// A netmask of `prefixlen` ones; KEL_R_RANGE when it is too long.
kel_result_t kel_netaddr_prefixtomask(kel_netaddr_t *mask, unsigned int family,
                                      unsigned int prefixlen);
// Success when no bit past the prefix is set; KEL_R_RANGE for a prefix
// longer than the address, KEL_R_FAILURE when host bits are set.
kel_result_t kel_netaddr_prefixok(const kel_netaddr_t *na, unsigned int prefixlen);

bool kel_netaddr_ismulticast(const kel_netaddr_t *na);
// fe80::/10
bool kel_netaddr_islinklocal(const kel_netaddr_t *na);

// Appends the address text ("addr%zone" for a zoned IPv6 address) to the
// buffer; KEL_R_NOSPACE when it does not fit (nothing written).
kel_result_t kel_netaddr_totext(const kel_netaddr_t *na, kel_buffer_t *target);
// Always NUL-terminated, cut to size - 1.
void kel_netaddr_format(const kel_netaddr_t *na, char *array, unsigned int size);
