// Reverse-mapping names of IPv4 and IPv6 addresses.
#include <dns/byaddr.h>

#include <cstdio>
#include <string>

#include <sys/socket.h>

#include <kel/assertions.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/name.h>

// Builds the reverse-mapping name of an address as text, its parts last to first under the reverse
// domain, and parses that text into the caller's name; families other than IPv4 and IPv6 are
// turned down.
kel_result_t dns_byaddr_createptrname2(const kel_netaddr_t *address, unsigned int options,
                                       dns_name_t *name) {
  REQUIRE(address != nullptr && name != nullptr);
  std::string text;
  char piece[8];
  if (address->family == AF_INET) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address->type.in.s_addr);
    // The bytes are in network order, so b[3] is the last part of the address: bytes 10, 20, 30,
    // 40 give 40.30.20.10.in-addr.arpa.
    for (int i = 3; i >= 0; i--) {
      std::snprintf(piece, sizeof(piece), "%u.", b[i]);
      text += piece;
    }
    text += "in-addr.arpa.";
  } else if (address->family == AF_INET6) {
    const unsigned char *b = address->type.in6.s6_addr;
    static const char hex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--) {
      // The low half of a byte goes first, since the whole address runs backwards: 0xb8 becomes
      // 8.b., and 16 bytes make 32 labels.
      text += hex[b[i] & 0x0f];
      text += '.';
      text += hex[(b[i] >> 4) & 0x0f];
      text += '.';
    }
    text += (options & DNS_BYADDROPT_IPV6INT) != 0 ? "ip6.int." : "ip6.arpa.";
  } else {
    return KEL_R_NOTIMPLEMENTED;
  }
  return dns_name_fromstring(name, text.c_str(), 0, nullptr);
}

kel_result_t dns_byaddr_createptrname(const kel_netaddr_t *address, bool nibble_style,
                                      dns_name_t *name) {
  (void)nibble_style;  // the nibble form is the only IPv6 form made
  return dns_byaddr_createptrname2(address, DNS_BYADDROPT_IPV6NIBBLE, name);
}
