/*
 * Holds network addresses of three kinds, IPv4, IPv6 with a zone, and local socket paths, in one
 * tagged structure, and builds, compares and prints them. The family field decides which member of
 * the union is read, so the constructors zero the structure and set the family before filling in
 * the address. Prefix and mask functions work on the raw address bytes in network order, highest
 * bit first, and so cover only IPv4 and IPv6. Both text functions share one formatter and differ
 * in how they treat a lack of room.
 */
#include <kel/netaddr.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

namespace {

void clear(kel_netaddr_t *na, unsigned int family) {
  std::memset(na, 0, sizeof(*na));
  na->family = family;
}

// Gives the address bytes and their width in bits. Families without prefixes yield null and 0
// bits, which callers must test before reading.
const unsigned char *bytes_of(const kel_netaddr_t *na, unsigned int *bits) {
  switch (na->family) {
    case AF_INET:
      *bits = 32;
      return reinterpret_cast<const unsigned char *>(&na->type.in);
    case AF_INET6:
      *bits = 128;
      return na->type.in6.s6_addr;
    default:
      *bits = 0;
      return nullptr;
  }
}

bool text_of(const kel_netaddr_t *na, char *out, std::size_t size) {
  char addr[INET6_ADDRSTRLEN];
  switch (na->family) {
    case AF_INET:
      inet_ntop(AF_INET, &na->type.in, addr, sizeof(addr));
      std::snprintf(out, size, "%s", addr);
      return true;
    case AF_INET6:
      inet_ntop(AF_INET6, &na->type.in6, addr, sizeof(addr));
      if (na->zone != 0) {
        // The zone is added as a number after a percent sign, as in "fe80::1%2"; zone 0 means none
        // and is not shown.
        std::snprintf(out, size, "%s%%%u", addr, unsigned(na->zone));
      } else {
        std::snprintf(out, size, "%s", addr);
      }
      return true;
    case AF_UNIX:
      // The precision keeps the read inside the array even if the path has no terminator.
      std::snprintf(out, size, "%.*s", int(strnlen(na->type.un, sizeof(na->type.un))),
                    na->type.un);
      return true;
    default:
      return false;
  }
}

}  // namespace

void kel_netaddr_fromin(kel_netaddr_t *na, const struct in_addr *ina) {
  clear(na, AF_INET);
  na->type.in = *ina;
}

void kel_netaddr_fromin6(kel_netaddr_t *na, const struct in6_addr *ina6) {
  clear(na, AF_INET6);
  na->type.in6 = *ina6;
}

kel_result_t kel_netaddr_frompath(kel_netaddr_t *na, const char *path) {
  // The length must leave room for the terminator; a path that is too long leaves na untouched.
  if (std::strlen(path) >= sizeof(na->type.un)) return KEL_R_NOSPACE;
  clear(na, AF_UNIX);
  std::strcpy(na->type.un, path);
  return KEL_R_SUCCESS;
}

kel_result_t kel_netaddr_fromsockaddr(kel_netaddr_t *na, const kel_sockaddr_t *sa) {
  REQUIRE(na != nullptr && sa != nullptr);
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      kel_netaddr_fromin(na, &sa->type.sin.sin_addr);
      return KEL_R_SUCCESS;
    case AF_INET6:
      kel_netaddr_fromin6(na, &sa->type.sin6.sin6_addr);
      na->zone = sa->type.sin6.sin6_scope_id;
      return KEL_R_SUCCESS;
    case AF_UNIX:
      clear(na, AF_UNIX);
      std::memcpy(na->type.un, sa->type.sunix.sun_path, sizeof(na->type.un));
      // A socket path may fill sun_path without a terminator, so one is forced here, at the cost
      // of the last byte.
      na->type.un[sizeof(na->type.un) - 1] = '\0';
      return KEL_R_SUCCESS;
    default:
      return KEL_R_FAMILYNOSUPPORT;
  }
}

void kel_netaddr_any(kel_netaddr_t *na) { clear(na, AF_INET); }

void kel_netaddr_any6(kel_netaddr_t *na) { clear(na, AF_INET6); }

void kel_netaddr_setzone(kel_netaddr_t *na, std::uint32_t zone) {
  // Other families ignore the call, and their zone stays as it was.
  if (na->family == AF_INET6) na->zone = zone;
}

std::uint32_t kel_netaddr_getzone(const kel_netaddr_t *na) { return na->zone; }

bool kel_netaddr_equal(const kel_netaddr_t *a, const kel_netaddr_t *b) {
  if (a->family != b->family) return false;
  switch (a->family) {
    case AF_INET:
      return a->type.in.s_addr == b->type.in.s_addr;
    case AF_INET6:
      // Zones must match exactly here, unlike in kel_netaddr_eqprefix, where zone 0 matches any
      // zone.
      return a->zone == b->zone && std::memcmp(&a->type.in6, &b->type.in6, 16) == 0;
    case AF_UNIX:
      return std::strncmp(a->type.un, b->type.un, sizeof(a->type.un)) == 0;
    default:
      return false;
  }
}

bool kel_netaddr_eqprefix(const kel_netaddr_t *a, const kel_netaddr_t *b,
                          unsigned int prefixlen) {
  if (a->family != b->family) return false;
  // Zones conflict only if both are set and differ; an address without a zone matches in every
  // zone.
  if (a->zone != 0 && b->zone != 0 && a->zone != b->zone) return false;
  unsigned int bits;
  const unsigned char *pa = bytes_of(a, &bits);
  const unsigned char *pb = bytes_of(b, &bits);
  // Both families are equal by now, so testing one pointer covers both, and bits is the same for
  // the two.
  if (pa == nullptr) return false;
  // An overlong prefix means the full address, not an error.
  if (prefixlen > bits) prefixlen = bits;
  unsigned int whole = prefixlen / 8;
  if (whole > 0 && std::memcmp(pa, pb, whole) != 0) return false;
  unsigned int rest = prefixlen % 8;
  // Needed for full-length prefixes as well: with 32 bits whole is 4, and reading pa[4] would pass
  // the end of the address.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (pa[whole] & mask) == (pb[whole] & mask);
}

kel_result_t kel_netaddr_masktoprefixlen(const kel_netaddr_t *mask, unsigned int *lenp) {
  REQUIRE(mask != nullptr && lenp != nullptr);
  unsigned int bits;
  const unsigned char *p = bytes_of(mask, &bits);
  if (p == nullptr) return KEL_R_FAILURE;
  unsigned int len = 0;
  bool zero_seen = false;
  for (unsigned int i = 0; i < bits; i++) {
    bool one = (p[i / 8] & (0x80 >> (i % 8))) != 0;
    if (one) {
      if (zero_seen) return KEL_R_MASKNONCONTIG;
      len++;
    } else {
      zero_seen = true;
    }
  }
  *lenp = len;
  return KEL_R_SUCCESS;
}

kel_result_t kel_netaddr_prefixtomask(kel_netaddr_t *mask, unsigned int family,
                                      unsigned int prefixlen) {
  unsigned int bits = family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
  if (bits == 0) return KEL_R_NOTIMPLEMENTED;
  if (prefixlen > bits) return KEL_R_RANGE;
  clear(mask, family);
  auto *p = family == AF_INET ? reinterpret_cast<unsigned char *>(&mask->type.in)
                              : mask->type.in6.s6_addr;
  for (unsigned int i = 0; i < prefixlen; i++) p[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return KEL_R_SUCCESS;
}

kel_result_t kel_netaddr_prefixok(const kel_netaddr_t *na, unsigned int prefixlen) {
  unsigned int bits;
  const unsigned char *p = bytes_of(na, &bits);
  if (p == nullptr) return KEL_R_FAILURE;
  if (prefixlen > bits) return KEL_R_RANGE;
  for (unsigned int i = prefixlen; i < bits; i++) {
    if (p[i / 8] & (0x80 >> (i % 8))) return KEL_R_FAILURE;
  }
  return KEL_R_SUCCESS;
}

bool kel_netaddr_ismulticast(const kel_netaddr_t *na) {
  switch (na->family) {
    case AF_INET:
      return (ntohl(na->type.in.s_addr) & 0xf0000000U) == 0xe0000000U;
    case AF_INET6:
      return na->type.in6.s6_addr[0] == 0xff;
    default:
      return false;
  }
}

bool kel_netaddr_islinklocal(const kel_netaddr_t *na) {
  return na->family == AF_INET6 && na->type.in6.s6_addr[0] == 0xfe &&
         (na->type.in6.s6_addr[1] & 0xc0) == 0x80;
}

kel_result_t kel_netaddr_totext(const kel_netaddr_t *na, kel_buffer_t *target) {
  REQUIRE(na != nullptr && KEL_BUFFER_VALID(target));
  char text[256];
  if (!text_of(na, text, sizeof(text))) return KEL_R_FAILURE;
  std::size_t n = std::strlen(text);
  // All or nothing: if the text does not fit, the target is left as it was. No terminator is added
  // on success.
  if (n > kel_buffer_availablelength(target)) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, text, static_cast<unsigned int>(n));
  return KEL_R_SUCCESS;
}

void kel_netaddr_format(const kel_netaddr_t *na, char *array, unsigned int size) {
  REQUIRE(array != nullptr && size > 0);
  char text[256];
  if (!text_of(na, text, sizeof(text))) {
    std::snprintf(text, sizeof(text), "<unknown address, family %u>", na->family);
  }
  // Unlike kel_netaddr_totext, this cuts the text to fit and always terminates it, so it suits log
  // messages, where a result is wanted for every family.
  std::snprintf(array, size, "%s", text);
}
