/*
 * Builds, compares, classifies, hashes and prints socket addresses held in one union of IPv4, IPv6
 * and Unix-domain forms. The family stored in the union selects which member is read, and the
 * builders zero the union before filling it and set length to the size of the member used. Ports
 * and IPv4 addresses are kept in network byte order and converted where they enter or leave.
 * Whole-address equality is a choice of flags over one comparison, while prefix matching goes
 * through netaddr. Both text functions share one formatter that prints into a local buffer first.
 */
#include <kel/sockaddr.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/netaddr.h>
#include <kel/result.h>

namespace {

// Zeroes the union so that fields a builder leaves alone, such as port and scope id, read as zero.
// The link pointers are nulled without telling any neighbours, so an address that sits in a list
// must be unlinked first. The length is left as it was; the builders set it themselves.
void clear(kel_sockaddr_t *sa) {
  std::memset(&sa->type, 0, sizeof(sa->type));
  sa->link_prev = sa->link_next = nullptr;
}

// 64-bit FNV-1a folded to 32 bits: fine for bucket spreading, not for
// anything an attacker must not predict.
std::uint64_t fnv(std::uint64_t h, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (std::size_t i = 0; i < n; i++) {
    // The byte is mixed in before the multiply, which is what makes this the 1a form. Since h
    // comes in as a parameter, the result of one call can seed the next.
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The text of the address; false for an unknown family.
bool text_of(const kel_sockaddr_t *sa, char *out, std::size_t size) {
  char addr[INET6_ADDRSTRLEN + 16];
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      inet_ntop(AF_INET, &sa->type.sin.sin_addr, addr, sizeof(addr));
      std::snprintf(out, size, "%s#%u", addr, unsigned(ntohs(sa->type.sin.sin_port)));
      return true;
    case AF_INET6:
      inet_ntop(AF_INET6, &sa->type.sin6.sin6_addr, addr, sizeof(addr));
      // A non-zero scope goes between address and port: fe80::1 with scope 2 and port 53 prints as
      // fe80::1%2#53.
      if (sa->type.sin6.sin6_scope_id != 0) {
        std::snprintf(out, size, "%s%%%u#%u", addr, unsigned(sa->type.sin6.sin6_scope_id),
                      unsigned(ntohs(sa->type.sin6.sin6_port)));
      } else {
        std::snprintf(out, size, "%s#%u", addr, unsigned(ntohs(sa->type.sin6.sin6_port)));
      }
      return true;
    case AF_UNIX: {
      // sun_path need not be terminated when it fills the field.
      std::size_t n = strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path));
      std::snprintf(out, size, "%.*s", int(n), sa->type.sunix.sun_path);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// The port stays 0 from the clear.
void kel_sockaddr_any(kel_sockaddr_t *sa) {
  clear(sa);
  sa->type.sin.sin_family = AF_INET;
  sa->type.sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sa->length = sizeof(sa->type.sin);
}

void kel_sockaddr_any6(kel_sockaddr_t *sa) {
  clear(sa);
  sa->type.sin6.sin6_family = AF_INET6;
  sa->type.sin6.sin6_addr = in6addr_any;
  sa->length = sizeof(sa->type.sin6);
}

void kel_sockaddr_anyofpf(kel_sockaddr_t *sa, int pf) {
  REQUIRE(pf == PF_INET || pf == PF_INET6);
  if (pf == PF_INET) {
    kel_sockaddr_any(sa);
  } else {
    kel_sockaddr_any6(sa);
  }
}

void kel_sockaddr_fromin(kel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  clear(sa);
  sa->type.sin.sin_family = AF_INET;
  sa->type.sin.sin_addr = *ina;
  sa->type.sin.sin_port = htons(port);
  sa->length = sizeof(sa->type.sin);
}

void kel_sockaddr_fromin6(kel_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port) {
  clear(sa);
  sa->type.sin6.sin6_family = AF_INET6;
  sa->type.sin6.sin6_addr = *ina6;
  sa->type.sin6.sin6_port = htons(port);
  sa->length = sizeof(sa->type.sin6);
}

void kel_sockaddr_v6fromin(kel_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  clear(sa);
  sa->type.sin6.sin6_family = AF_INET6;
  unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
  b[10] = b[11] = 0xff;
  std::memcpy(b + 12, ina, 4);
  sa->type.sin6.sin6_port = htons(port);
  sa->length = sizeof(sa->type.sin6);
}

void kel_sockaddr_fromnetaddr(kel_sockaddr_t *sa, const kel_netaddr_t *na, in_port_t port) {
  switch (na->family) {
    case AF_INET:
      kel_sockaddr_fromin(sa, &na->type.in, port);
      break;
    case AF_INET6:
      kel_sockaddr_fromin6(sa, &na->type.in6, port);
      // Has to follow the call above, which clears the whole union.
      sa->type.sin6.sin6_scope_id = na->zone;
      break;
    case AF_UNIX:
      clear(sa);
      sa->type.sunix.sun_family = AF_UNIX;
      std::memcpy(sa->type.sunix.sun_path, na->type.un, sizeof(sa->type.sunix.sun_path));
      // A path that fills the field loses its last byte here, so the stored path is always
      // terminated. The port argument has no use for this family.
      sa->type.sunix.sun_path[sizeof(sa->type.sunix.sun_path) - 1] = '\0';
      sa->length = sizeof(sa->type.sunix);
      break;
    default:
      INSIST(0 && "unknown address family");
  }
}

kel_result_t kel_sockaddr_frompath(kel_sockaddr_t *sa, const char *path) {
  REQUIRE(path != nullptr);
  // Tested before the clear, so a path that is too long leaves sa untouched. The terminator needs
  // a byte too: a 108-byte field takes a path of at most 107 characters.
  if (std::strlen(path) >= sizeof(sa->type.sunix.sun_path)) return KEL_R_NOSPACE;
  clear(sa);
  sa->type.sunix.sun_family = AF_UNIX;
  std::strcpy(sa->type.sunix.sun_path, path);
  sa->length = sizeof(sa->type.sunix);
  return KEL_R_SUCCESS;
}

bool kel_sockaddr_compare(const kel_sockaddr_t *a, const kel_sockaddr_t *b,
                          unsigned int flags) {
  REQUIRE(a != nullptr && b != nullptr);
  // Families must match whatever the flags say, so an IPv4-mapped IPv6 address does not equal its
  // IPv4 form here, although both hash alike.
  if (a->type.sa.sa_family != b->type.sa.sa_family) return false;
  switch (a->type.sa.sa_family) {
    case AF_INET:
      if ((flags & KEL_SOCKADDR_CMPADDR) &&
          a->type.sin.sin_addr.s_addr != b->type.sin.sin_addr.s_addr)
        return false;
      if ((flags & KEL_SOCKADDR_CMPPORT) && a->type.sin.sin_port != b->type.sin.sin_port)
        return false;
      return true;
    case AF_INET6:
      if ((flags & KEL_SOCKADDR_CMPADDR) &&
          std::memcmp(&a->type.sin6.sin6_addr, &b->type.sin6.sin6_addr, 16) != 0)
        return false;
      if (flags & KEL_SOCKADDR_CMPSCOPE) {
        std::uint32_t sa = a->type.sin6.sin6_scope_id, sb = b->type.sin6.sin6_scope_id;
        // With CMPSCOPEZERO a scope of 0 on either side matches the other: 0 and 3 agree, 2 and 3
        // still differ.
        if (sa != sb && !((flags & KEL_SOCKADDR_CMPSCOPEZERO) && (sa == 0 || sb == 0)))
          return false;
      }
      if ((flags & KEL_SOCKADDR_CMPPORT) && a->type.sin6.sin6_port != b->type.sin6.sin6_port)
        return false;
      return true;
    case AF_UNIX:
      // Port and scope flags mean nothing for a path; without CMPADDR two Unix addresses match
      // whatever their paths.
      if (flags & KEL_SOCKADDR_CMPADDR)
        return std::strncmp(a->type.sunix.sun_path, b->type.sunix.sun_path,
                            sizeof(a->type.sunix.sun_path)) == 0;
      return true;
    default:
      // For other families the flags are ignored and the raw bytes decide, after the lengths are
      // known to agree.
      return a->length == b->length && std::memcmp(&a->type, &b->type, a->length) == 0;
  }
}

bool kel_sockaddr_equal(const kel_sockaddr_t *a, const kel_sockaddr_t *b) {
  return kel_sockaddr_compare(a, b,
                              KEL_SOCKADDR_CMPADDR | KEL_SOCKADDR_CMPPORT | KEL_SOCKADDR_CMPSCOPE);
}

bool kel_sockaddr_eqaddr(const kel_sockaddr_t *a, const kel_sockaddr_t *b) {
  return kel_sockaddr_compare(a, b, KEL_SOCKADDR_CMPADDR | KEL_SOCKADDR_CMPSCOPE);
}

bool kel_sockaddr_eqaddrprefix(const kel_sockaddr_t *a, const kel_sockaddr_t *b,
                               unsigned int prefixlen) {
  kel_netaddr_t na, nb;
  // An address that netaddr cannot convert counts as no match rather than as an error.
  if (kel_netaddr_fromsockaddr(&na, a) != KEL_R_SUCCESS) return false;
  if (kel_netaddr_fromsockaddr(&nb, b) != KEL_R_SUCCESS) return false;
  return kel_netaddr_eqprefix(&na, &nb, prefixlen);
}

bool kel_sockaddr_ismulticast(const kel_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      return (ntohl(sa->type.sin.sin_addr.s_addr) & 0xf0000000U) == 0xe0000000U;
    case AF_INET6:
      return sa->type.sin6.sin6_addr.s6_addr[0] == 0xff;
    default:
      return false;
  }
}

bool kel_sockaddr_isexperimental(const kel_sockaddr_t *sa) {
  return sa->type.sa.sa_family == AF_INET &&
         (ntohl(sa->type.sin.sin_addr.s_addr) & 0xf0000000U) == 0xf0000000U;
}

bool kel_sockaddr_islinklocal(const kel_sockaddr_t *sa) {
  const unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
  // The mask keeps the two bits that complete the /10 prefix, so the second byte may run from 0x80
  // to 0xbf.
  return sa->type.sa.sa_family == AF_INET6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool kel_sockaddr_issitelocal(const kel_sockaddr_t *sa) {
  const unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
  // Same test for fec0::/10, where the second byte runs from 0xc0 to 0xff.
  return sa->type.sa.sa_family == AF_INET6 && b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;
}

in_port_t kel_sockaddr_getport(const kel_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      return ntohs(sa->type.sin.sin_port);
    case AF_INET6:
      return ntohs(sa->type.sin6.sin6_port);
    default:
      return 0;
  }
}

// Families without a port are silently left alone, as getport answers 0 for them.
void kel_sockaddr_setport(kel_sockaddr_t *sa, in_port_t port) {
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      sa->type.sin.sin_port = htons(port);
      break;
    case AF_INET6:
      sa->type.sin6.sin6_port = htons(port);
      break;
    default:
      break;
  }
}

int kel_sockaddr_pf(const kel_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      return PF_INET;
    case AF_INET6:
      return PF_INET6;
    case AF_UNIX:
      return PF_UNIX;
    default:
      INSIST(0 && "unknown address family");
      return -1;
  }
}

// The scope id is left out of the hash, so addresses that differ only in scope share a bucket, and
// a comparison that ignores scope still finds them. With address_only the port is left out too,
// which suits lookups by eqaddr.
unsigned int kel_sockaddr_hash(const kel_sockaddr_t *sa, bool address_only) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  in_port_t port = kel_sockaddr_getport(sa);
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      h = fnv(h, &sa->type.sin.sin_addr, 4);
      break;
    case AF_INET6: {
      // An IPv4-mapped address hashes like the IPv4 one.
      const unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&sa->type.sin6.sin6_addr)) {
        h = fnv(h, b + 12, 4);
      } else {
        h = fnv(h, b, 16);
      }
      break;
    }
    case AF_UNIX:
      h = fnv(h, sa->type.sunix.sun_path,
              strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path)));
      break;
    default:
      h = fnv(h, &sa->type, sa->length);
      break;
  }
  if (!address_only) h = fnv(h, &port, sizeof(port));
  // Folds the upper half into the lower one, so the cut to 32 bits does not simply drop it.
  return static_cast<unsigned int>(h ^ (h >> 32));
}

kel_result_t kel_sockaddr_totext(const kel_sockaddr_t *sa, kel_buffer_t *target) {
  REQUIRE(sa != nullptr && KEL_BUFFER_VALID(target));
  char text[256];
  if (!text_of(sa, text, sizeof(text))) return KEL_R_FAILURE;
  std::size_t n = std::strlen(text);
  // The text goes in whole or not at all, and no terminating zero is added to the buffer.
  if (n > kel_buffer_availablelength(target)) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, text, static_cast<unsigned int>(n));
  return KEL_R_SUCCESS;
}

void kel_sockaddr_format(const kel_sockaddr_t *sa, char *array, unsigned int size) {
  REQUIRE(array != nullptr && size > 0);
  char text[256];
  // Unlike totext, an unknown family still yields text. The last snprintf cuts the result to size
  // - 1 characters and terminates it.
  if (!text_of(sa, text, sizeof(text))) {
    std::snprintf(text, sizeof(text), "<unknown address, family %u>",
                  unsigned(sa->type.sa.sa_family));
  }
  std::snprintf(array, size, "%s", text);
}
