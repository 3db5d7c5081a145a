// Host text to socket addresses: literals first, the resolver otherwise.
#include <wren9/getaddresses.h>

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kel/net.h>
#include <kel/result.h>

namespace {

// A scope is a decimal number or an interface name.
bool parse_scope(const char *text, std::uint32_t *zone) {
  if (*text == '\0') return false;
  char *end = nullptr;
  // strtoul reports overflow only through errno and never clears it, so an old error must not
  // linger here.
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // The first-digit test turns away the leading blanks and signs strtoul accepts: "-1" would
  // otherwise wrap to a huge value. Anything refused here, such as "4294967296" or "2x", is still
  // tried as an interface name.
  if (*end == '\0' && errno == 0 && v <= UINT32_MAX && text[0] >= '0' && text[0] <= '9') {
    *zone = static_cast<std::uint32_t>(v);
    return true;
  }
  unsigned int idx = if_nametoindex(text);
  if (idx == 0) return false;
  *zone = idx;
  return true;
}

}  // namespace

kel_result_t wren9_getaddresses(const char *hostname, in_port_t port, kel_sockaddr_t *addrs,
                                int addrsize, int *addrcount) {
  if (hostname == nullptr || addrs == nullptr || addrcount == nullptr || addrsize <= 0) {
    return KEL_R_FAILURE;
  }
  const bool have4 = kel_net_probeipv4() == KEL_R_SUCCESS;
  const bool have6 = kel_net_probeipv6() == KEL_R_SUCCESS;

  struct in_addr in4;
  if (kel_net_pton(AF_INET, hostname, &in4) == 1) {
    // A literal of a disabled family ends here and is never passed to the resolver as a name.
    if (!have4) return KEL_R_BADADDRESSFORM;
    kel_sockaddr_fromin(&addrs[0], &in4, port);
    *addrcount = 1;
    return KEL_R_SUCCESS;
  }

  // IPv6 literal, with an optional %scope.
  std::string text(hostname);
  std::string scope;
  // "fe80::1%eth0" becomes text "fe80::1" and scope "eth0".
  if (std::size_t pct = text.find('%'); pct != std::string::npos) {
    scope = text.substr(pct + 1);
    text.resize(pct);
  }
  struct in6_addr in6;
  if (kel_net_pton(AF_INET6, text.c_str(), &in6) == 1) {
    std::uint32_t zone = 0;
    if (!have6) return KEL_R_BADADDRESSFORM;
    // text.size() indexes either the '%' or the terminating NUL of hostname, so "fe80::1%" is seen
    // to have a scope, an empty one, which parse_scope refuses.
    if (hostname[text.size()] == '%' && !parse_scope(scope.c_str(), &zone)) {
      return KEL_R_BADADDRESSFORM;
    }
    kel_sockaddr_fromin6(&addrs[0], &in6, port);
    addrs[0].type.sin6.sin6_scope_id = zone;
    *addrcount = 1;
    return KEL_R_SUCCESS;
  }
  if (hostname[text.size()] == '%') return KEL_R_BADADDRESSFORM;  // scope on a name
  if (!have4 && !have6) return KEL_R_FAMILYNOSUPPORT;

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  // At least one family is enabled by now, so the last arm means IPv6 alone.
  hints.ai_family = have4 && have6 ? AF_UNSPEC : (have4 ? AF_INET : AF_INET6);
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
#ifdef AI_ADDRCONFIG
  hints.ai_flags = AI_ADDRCONFIG;
#endif
  struct addrinfo *res = nullptr;
  int gai = getaddrinfo(hostname, nullptr, &hints, &res);
#ifdef AI_ADDRCONFIG
  // A resolver that rejects the flag is asked once more without it.
  if (gai == EAI_BADFLAGS) {
    hints.ai_flags = 0;
    gai = getaddrinfo(hostname, nullptr, &hints, &res);
  }
#endif
  switch (gai) {
  case 0:
    break;
  case EAI_NONAME:
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
  // Where both codes share one value, a second case label would not compile.
  case EAI_NODATA:
#endif
#endif
    return KEL_R_NOTFOUND;
  default:
    return KEL_R_FAILURE;
  }

  int n = 0;
  for (const struct addrinfo *ai = res; ai != nullptr && n < addrsize; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && have4) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
      kel_sockaddr_fromin(&addrs[n++], &sin->sin_addr, port);
    } else if (ai->ai_family == AF_INET6 && have6) {
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
      // n advances only on the next line, because both statements fill the same slot.
      kel_sockaddr_fromin6(&addrs[n], &sin6->sin6_addr, port);
      addrs[n++].type.sin6.sin6_scope_id = sin6->sin6_scope_id;
    }
  }
  freeaddrinfo(res);
  // The resolver can succeed with no entry of an enabled family; *addrcount then stays untouched.
  if (n == 0) return KEL_R_NOTFOUND;
  *addrcount = n;
  return KEL_R_SUCCESS;
}
