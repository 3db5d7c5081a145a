// Socket addresses: an IPv4, IPv6 or Unix-domain address with its port (or
// path) and the length the system calls want.  Ports are in host order at
// this interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <kel/types.h>

struct kel_netaddr;

struct kel_sockaddr {
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_un sunix;
  } type;
  unsigned int length;  // bytes of `type` in use
  kel_sockaddr *link_prev, *link_next;  // for the callers' lists
};

// "addr#port" of any address fits, with its terminating NUL.
inline constexpr unsigned int KEL_SOCKADDR_FORMATSIZE = 64;

// What kel_sockaddr_compare looks at.
enum : unsigned int {
  KEL_SOCKADDR_CMPADDR = 0x01,       // address (or path)
  KEL_SOCKADDR_CMPPORT = 0x02,       // port
  KEL_SOCKADDR_CMPSCOPE = 0x04,      // IPv6 scope id
  KEL_SOCKADDR_CMPSCOPEZERO = 0x08,  // a zero scope id matches any scope
};

// The wildcard addresses, port 0.
void kel_sockaddr_any(kel_sockaddr_t *sa);
void kel_sockaddr_any6(kel_sockaddr_t *sa);
// Wildcard of the protocol family (PF_INET or PF_INET6).
void kel_sockaddr_anyofpf(kel_sockaddr_t *sa, int pf);

void kel_sockaddr_fromin(kel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
// Keeps the scope id 0; kel_sockaddr_fromnetaddr carries a zone over.
void kel_sockaddr_fromin6(kel_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
void kel_sockaddr_v6fromin(kel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
void kel_sockaddr_fromnetaddr(kel_sockaddr_t *sa, const kel_netaddr *na, in_port_t port);
// KEL_R_NOSPACE when the path does not fit sun_path with its NUL.
kel_result_t kel_sockaddr_frompath(kel_sockaddr_t *sa, const char *path);

// Address and port (and the scope id for IPv6).
bool kel_sockaddr_equal(const kel_sockaddr_t *a, const kel_sockaddr_t *b);
// Address (and scope) only.
bool kel_sockaddr_eqaddr(const kel_sockaddr_t *a, const kel_sockaddr_t *b);
// True when the parts selected by `flags` are the same.
bool kel_sockaddr_compare(const kel_sockaddr_t *a, const kel_sockaddr_t *b,
                          unsigned int flags);
// True when the first `prefixlen` bits of the addresses agree.
bool kel_sockaddr_eqaddrprefix(const kel_sockaddr_t *a, const kel_sockaddr_t *b,
                               unsigned int prefixlen);

bool kel_sockaddr_ismulticast(const kel_sockaddr_t *sa);
// IPv4 class E (240.0.0.0/4).
bool kel_sockaddr_isexperimental(const kel_sockaddr_t *sa);
bool kel_sockaddr_islinklocal(const kel_sockaddr_t *sa);
bool kel_sockaddr_issitelocal(const kel_sockaddr_t *sa);

in_port_t kel_sockaddr_getport(const kel_sockaddr_t *sa);
void kel_sockaddr_setport(kel_sockaddr_t *sa, in_port_t port);
// PF_INET, PF_INET6 or PF_UNIX.
int kel_sockaddr_pf(const kel_sockaddr_t *sa);

// Hash of address and port (address only when `address_only`), for tables.
unsigned int kel_sockaddr_hash(const kel_sockaddr_t *sa, bool address_only);

// Appends "addr#port" ("addr%zone#port" for a scoped IPv6 address, the path
// for a Unix-domain address) to the buffer.  KEL_R_NOSPACE when it does not
// fit (nothing is written then); KEL_R_FAILURE for an unknown family.
kel_result_t kel_sockaddr_totext(const kel_sockaddr_t *sa, kel_buffer_t *target);
// The same text, always NUL-terminated and cut to size - 1 bytes; an
// unknown family gives "<unknown address, family %u>".
void kel_sockaddr_format(const kel_sockaddr_t *sa, char *array, unsigned int size);
