// The built-in simple-database drivers.  "_builtin" serves the CHAOS
// information zones and the automatic empty zones with names and rdata
// relative to the zone; "_dns64" serves the reverse zones of DNS64
// prefixes and receives the names as DNS names, so the nibble labels can
// be read without text parsing.
#include <kestrel/builtin.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <kel/error.h>
#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/sdb.h>

#include <kestrel/server.h>

// Services of the daemon proper, which the configuration library the unit
// tests link does not hold: referenced weakly.
extern kel_mem_t *ns_g_mctx __attribute__((weak));
extern ns_server *ns_g_server __attribute__((weak));
extern const char *ns_g_version __attribute__((weak));
kel_result_t ns_os_gethostname(char *buf, std::size_t len) __attribute__((weak));

namespace {

struct builtin_t;
using builtin_lookupfn_t = kel_result_t (*)(dns_sdblookup_t *lookup);

struct builtin_t {
  builtin_lookupfn_t do_lookup;
  char *server;   // SOA primary and NS target, or none
  char *contact;  // SOA mailbox, or none
};

// The authors list of this build.
const char *const authors[] = {
    "Ada Brennick",   "Bram Castell",   "Cora Delacroix", "Dov Estergaard", "Edda Fairweather",
    "Finn Gallagher", "Greta Holm",     "Hugo Ingersoll", "Iris Jablonski", "Jonas Kettle",
    "Kira Lindqvist", "Lars Moreau",    "Mira Novak",     "Niko Oyelaran",  "Olga Pettersen",
    "Pavel Quist",    "Rhea Solberg",   "Soren Tamm",     "Tilde Undset",   nullptr,
};

constexpr unsigned int kMaxTxt = 255;  // one character-string

bool server_flag(bool ns_server::*field) {
  return &ns_g_server != nullptr && ns_g_server != nullptr && ns_g_server->*field;
}

const char *server_text(char *ns_server::*field) {
  return &ns_g_server != nullptr && ns_g_server != nullptr ? ns_g_server->*field : nullptr;
}

// One TXT record, TTL 0, of at most the first 255 bytes of text.
kel_result_t put_txt(dns_sdblookup_t *lookup, const char *text) {
  unsigned char buf[1 + kMaxTxt];
  std::size_t len = std::strlen(text);
  if (len > kMaxTxt) len = kMaxTxt;
  buf[0] = static_cast<unsigned char>(len);
  std::memcpy(buf + 1, text, len);
  return dns_sdb_putrdata(lookup, dns_rdatatype_txt, 0, buf,
                          static_cast<unsigned int>(len + 1));
}

kel_result_t put_hostname(dns_sdblookup_t *lookup) {
  char buf[256];
  if (&ns_os_gethostname == nullptr) return KEL_R_FAILURE;
  kel_result_t result = ns_os_gethostname(buf, sizeof(buf));
  if (result != KEL_R_SUCCESS) return result;
  buf[sizeof(buf) - 1] = '\0';
  return put_txt(lookup, buf);
}

kel_result_t do_version_lookup(dns_sdblookup_t *lookup) {
  if (server_flag(&ns_server::version_set)) {
    const char *text = server_text(&ns_server::version_text);
    return text == nullptr ? KEL_R_SUCCESS : put_txt(lookup, text);
  }
  return put_txt(lookup, &ns_g_version != nullptr && ns_g_version != nullptr ? ns_g_version : "");
}

kel_result_t do_hostname_lookup(dns_sdblookup_t *lookup) {
  if (server_flag(&ns_server::hostname_set)) {
    const char *text = server_text(&ns_server::hostname_text);
    return text == nullptr ? KEL_R_SUCCESS : put_txt(lookup, text);
  }
  return put_hostname(lookup);
}

// A configured version hides the authors too.
kel_result_t do_authors_lookup(dns_sdblookup_t *lookup) {
  if (server_flag(&ns_server::version_set)) return KEL_R_SUCCESS;
  for (const char *const *p = authors; *p != nullptr; p++) {
    kel_result_t result = put_txt(lookup, *p);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

kel_result_t do_id_lookup(dns_sdblookup_t *lookup) {
  if (server_flag(&ns_server::server_id_uses_hostname)) return put_hostname(lookup);
  const char *text = server_text(&ns_server::server_id_text);
  return text == nullptr ? KEL_R_SUCCESS : put_txt(lookup, text);
}

kel_result_t do_empty_lookup(dns_sdblookup_t *) { return KEL_R_SUCCESS; }

builtin_t version_builtin = {do_version_lookup, nullptr, nullptr};
builtin_t hostname_builtin = {do_hostname_lookup, nullptr, nullptr};
builtin_t authors_builtin = {do_authors_lookup, nullptr, nullptr};
builtin_t id_builtin = {do_id_lookup, nullptr, nullptr};
builtin_t empty_builtin = {do_empty_lookup, nullptr, nullptr};
builtin_t dns64_builtin = {do_empty_lookup, nullptr, nullptr};

bool is_static(const builtin_t *b) {
  return b == &version_builtin || b == &hostname_builtin || b == &authors_builtin ||
         b == &id_builtin || b == &empty_builtin || b == &dns64_builtin;
}

dns_sdbimplementation_t *builtin_impl = nullptr;
dns_sdbimplementation_t *dns64_impl = nullptr;

// The value of a one-character hexadecimal label, or -1.
int nibble_of(const kel_region_t &label) {
  if (label.length != 2 || label.base[0] != 1) return -1;
  unsigned char c = label.base[1];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The CNAME of an ip6.arpa name below a DNS64 prefix zone to the
// in-addr.arpa name of the IPv4 address embedded in it (RFC 6052 layout:
// the IPv4 address follows the prefix, skipping address byte 8, which
// must be zero).
kel_result_t dns64_cname(const dns_name_t *zone, const dns_name_t *name,
                         dns_sdblookup_t *lookup) {
  constexpr unsigned int kFullLength = 74;  // 32 nibbles, "ip6", "arpa", root
  unsigned int zlen = zone->length;
  unsigned int nlen = name->length;
  if (zlen + nlen > kFullLength || zlen < 10 || nlen % 2 != 0) return KEL_R_NOTFOUND;

  // v[0] is the deepest byte the name reaches, the byte at the zone's
  // edge is last.
  unsigned char v[16] = {};
  unsigned int nlabels = dns_name_countlabels(name);
  unsigned int i = nlabels % 2 != 0 ? 1 : 0;
  for (unsigned int l = 0; l < nlabels; l++, i++) {
    kel_region_t label;
    dns_name_getlabel(name, l, &label);
    int value = nibble_of(label);
    if (value < 0) return KEL_R_NOTFOUND;
    v[i / 2] = static_cast<unsigned char>((v[i / 2] >> 4) | (value << 4));
  }

  unsigned int prefixbytes;
  unsigned int start;  // index in v of the IPv4 address's last byte
  switch (zlen) {
    case 26: prefixbytes = 4; start = 8; break;
    case 30: prefixbytes = 5; start = 6; break;
    case 34: prefixbytes = 6; start = 5; break;
    case 38: prefixbytes = 7; start = 4; break;
    case 42: prefixbytes = 8; start = 3; break;
    case 58: prefixbytes = 12; start = 0; break;
    default: return KEL_R_NOTFOUND;
  }

  // Address byte 8, wherever it lies in v for a name of this depth.
  unsigned int nbytes = (nlabels + 1) / 2;
  if (prefixbytes < 12 && prefixbytes + nbytes > 8) {
    unsigned int at = prefixbytes + nbytes - 1 - 8;
    if (v[at] != 0) return KEL_R_NOTFOUND;
  }

  if (zlen + nlen < kFullLength) return KEL_R_SUCCESS;  // an inner node: no data

  unsigned int octets[4];
  for (unsigned int n = 0, j = start; n < 4; j++) {
    if (j == 7) continue;
    octets[n++] = v[j];
  }
  char text[sizeof("255.255.255.255.in-addr.arpa.")];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa.", octets[0], octets[1],
                octets[2], octets[3]);
  dns_fixedname_t fixed;
  dns_name_t *target = dns_fixedname_initname(&fixed);
  kel_result_t result = dns_name_fromstring(target, text, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  kel_region_t r;
  dns_name_toregion(target, &r);
  return dns_sdb_putrdata(lookup, dns_rdatatype_cname, 600, r.base, r.length);
}

kel_result_t builtin_lookup(const char *, const char *name, void *dbdata,
                            dns_sdblookup_t *lookup, dns_clientinfomethods_t *,
                            dns_clientinfo_t *) {
  auto *b = static_cast<builtin_t *>(dbdata);
  if (std::strcmp(name, "@") == 0) return b->do_lookup(lookup);
  return KEL_R_NOTFOUND;
}

kel_result_t dns64_lookup(const dns_name_t *zone, const dns_name_t *name, void *dbdata,
                          dns_sdblookup_t *lookup, dns_clientinfomethods_t *,
                          dns_clientinfo_t *) {
  auto *b = static_cast<builtin_t *>(dbdata);
  if (dns_name_countlabels(name) == 0) return b->do_lookup(lookup);
  return dns64_cname(zone, name, lookup);
}

kel_result_t builtin_authority(const char *, void *dbdata, dns_sdblookup_t *lookup) {
  auto *b = static_cast<builtin_t *>(dbdata);
  const char *server;
  const char *contact;
  if (b == &empty_builtin) {
    server = ".";
    contact = ".";
  } else {
    server = b->server != nullptr ? b->server : "@";
    contact = b->contact != nullptr ? b->contact : "hostmaster";
  }
  if (dns_sdb_putsoa(lookup, server, contact, 0) != KEL_R_SUCCESS) return KEL_R_FAILURE;
  if (dns_sdb_putrr(lookup, "NS", 0, server) != KEL_R_SUCCESS) return KEL_R_FAILURE;
  return KEL_R_SUCCESS;
}

char *copy_text(const char *text) { return kel_mem_strdup(ns_g_mctx, text); }

void free_text(char *text) {
  if (text != nullptr) kel_mem_free(ns_g_mctx, text);
}

// An allocated descriptor of the kind of base carrying server and contact;
// base itself when memory runs out, so the zone still serves.
builtin_t *copy_builtin(builtin_t *base, const char *server, const char *contact) {
  auto *b = static_cast<builtin_t *>(kel_mem_get(ns_g_mctx, sizeof(builtin_t)));
  char *s = copy_text(server);
  char *c = copy_text(contact);
  if (b == nullptr || s == nullptr || c == nullptr) {
    free_text(s);
    free_text(c);
    if (b != nullptr) kel_mem_put(ns_g_mctx, b, sizeof(builtin_t));
    return base;
  }
  *b = *base;
  b->server = s;
  b->contact = c;
  return b;
}

kel_result_t builtin_create(const char *, int argc, char **argv, void *, void **dbdata) {
  // A database text of the driver name alone.
  if (argc < 1) return KEL_R_UNEXPECTED;
  const char *kind = argv[0];
  bool withnames = std::strcmp(kind, "empty") == 0 || std::strcmp(kind, "dns64") == 0;
  if (argc != (withnames ? 3 : 1)) return DNS_R_SYNTAX;
  if (std::strcmp(kind, "version") == 0) {
    *dbdata = &version_builtin;
  } else if (std::strcmp(kind, "hostname") == 0) {
    *dbdata = &hostname_builtin;
  } else if (std::strcmp(kind, "authors") == 0) {
    *dbdata = &authors_builtin;
  } else if (std::strcmp(kind, "id") == 0) {
    *dbdata = &id_builtin;
  } else if (withnames) {
    builtin_t *base = std::strcmp(kind, "empty") == 0 ? &empty_builtin : &dns64_builtin;
    *dbdata = copy_builtin(base, argv[1], argv[2]);
  } else {
    return KEL_R_NOTIMPLEMENTED;
  }
  return KEL_R_SUCCESS;
}

void builtin_destroy(const char *, void *, void **dbdata) {
  auto *b = static_cast<builtin_t *>(*dbdata);
  if (b == nullptr || is_static(b)) return;
  free_text(b->server);
  free_text(b->contact);
  kel_mem_put(ns_g_mctx, b, sizeof(builtin_t));
  *dbdata = nullptr;
}

const dns_sdbmethods_t builtin_methods = {
    builtin_lookup, builtin_authority, nullptr, builtin_create, builtin_destroy, nullptr,
};

const dns_sdbmethods_t dns64_methods = {
    nullptr, builtin_authority, nullptr, builtin_create, builtin_destroy, dns64_lookup,
};

}  // namespace

void ns_builtin_init() {
  RUNTIME_CHECK(dns_sdb_register("_builtin", &builtin_methods, nullptr,
                                 DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA,
                                 ns_g_mctx, &builtin_impl) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_sdb_register("_dns64", &dns64_methods, nullptr,
                                 DNS_SDBFLAG_RELATIVEOWNER | DNS_SDBFLAG_RELATIVERDATA |
                                     DNS_SDBFLAG_DNS64,
                                 ns_g_mctx, &dns64_impl) == KEL_R_SUCCESS);
}

void ns_builtin_deinit() {
  if (dns64_impl != nullptr) dns_sdb_unregister(&dns64_impl);
  if (builtin_impl != nullptr) dns_sdb_unregister(&builtin_impl);
}
