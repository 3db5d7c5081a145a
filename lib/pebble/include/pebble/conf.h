// Resolver-file reader ("nameserver", "domain"/"search", "sortlist",
// "options ndots:N", "lwserver"); '#' and ';' start comments, unknown
// directives are skipped.  Limits: 3 name servers (adding a fourth
// fails), 8 search domains, 10 sort pairs, 4 lwservers; extras ignored.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/result.h>

inline constexpr unsigned int PEBBLE_ADDRTYPE_V4 = 1;
inline constexpr unsigned int PEBBLE_ADDRTYPE_V6 = 2;
inline constexpr unsigned int PEBBLE_CONFMAXNAMESERVERS = 3;
inline constexpr unsigned int PEBBLE_CONFMAXSEARCH = 8;
inline constexpr unsigned int PEBBLE_CONFMAXSORTLIST = 10;
inline constexpr unsigned int PEBBLE_CONFMAXLWSERVERS = 4;

struct pebble_addr {
  std::uint32_t family;  // PEBBLE_ADDRTYPE_V4 / _V6
  std::uint16_t length;  // 4 / 16
  unsigned char address[16];
};
using pebble_addr_t = pebble_addr;

struct pebble_sortpair {
  pebble_addr_t addr;
  pebble_addr_t mask;
};

struct pebble_conf {
  pebble_addr_t nameservers[PEBBLE_CONFMAXNAMESERVERS];
  std::uint8_t nsnext;  // name servers in use
  pebble_addr_t lwservers[PEBBLE_CONFMAXLWSERVERS];
  std::uint8_t lwnext;
  char *domainname;  // NULL when none
  char *search[PEBBLE_CONFMAXSEARCH];
  std::uint8_t searchnxt;
  pebble_sortpair sortlist[PEBBLE_CONFMAXSORTLIST];
  std::uint8_t sortlistnxt;
  std::uint8_t resdebug;
  std::uint8_t ndots;  // default 1
  std::uint8_t no_tld_query;
};
using pebble_conf_t = pebble_conf;

struct pebble_context;

// Reads `path` into the context's conf (cleared first).  KEL_R_NOTFOUND for
// a missing file; an empty file is success with nothing in it;
// KEL_R_FAILURE for a line that cannot be read (the lines before it are kept).
kel_result_t pebble_conf_parse(pebble_context *ctx, const char *path);
// The context's parsed contents (never NULL).
pebble_conf_t *pebble_conf_get(pebble_context *ctx);
// Frees the texts and resets to the empty state (ndots 1).
void pebble_conf_clear(pebble_context *ctx);
// Appends one name server given as text; KEL_R_NOSPACE when 3 are held,
// KEL_R_FAILURE for a text that is no address of `family`
// (PEBBLE_ADDRTYPE_V4 / _V6) or for another family.
kel_result_t pebble_conf_addnameserver(pebble_context *ctx, const char *text,
                                       unsigned int family);

// Address texts (AF_INET / AF_INET6): 1 on success, 0 for a bad text,
// -1 for an unknown family (errno EAFNOSUPPORT).
int pebble_net_pton(int af, const char *src, void *dst);
// NULL when the family is unknown or the text does not fit.
const char *pebble_net_ntop(int af, const void *src, char *dst, std::size_t size);
