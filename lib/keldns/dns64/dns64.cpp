// DNS64 entries (see dns/dns64.h).
#include <dns/dns64.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/acl.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>

// One DNS64 rule, chained to others through next. It holds references to its ACLs and memory
// context until dns_dns64_destroy. A null ACL means something different in each field: without
// clients every client is served, without mapped every IPv4 address is translated, without exclude
// the IPv4-mapped addresses are the excluded ones.
struct dns_dns64 {
  std::uint32_t magic = 0x44363434u;  // "D644"
  kel_mem_t *mctx = nullptr;
  unsigned char prefix[16] = {};
  unsigned int prefixlen = 0;
  // Stored whole, but only the bytes behind the prefix and the embedded IPv4 address are used;
  // zero when none is given.
  unsigned char suffix[16] = {};
  dns_acl_t *clients = nullptr;
  dns_acl_t *mapped = nullptr;
  dns_acl_t *exclude = nullptr;
  unsigned int flags = 0;
  dns_dns64_t *next = nullptr;
};

static bool valid(const dns_dns64_t *d) { return d != nullptr && d->magic == 0x44363434u; }

kel_result_t dns_dns64_create(kel_mem_t *mctx, const kel_netaddr_t *prefix,
                              unsigned int prefixlen, const kel_netaddr_t *suffix,
                              dns_acl_t *clients, dns_acl_t *mapped, dns_acl_t *exclude,
                              unsigned int flags, dns_dns64_t **dns64p) {
  REQUIRE(mctx != nullptr && prefix != nullptr && prefix->family == AF_INET6);
  // All of these are whole bytes, so prefixlen / 8 is exact (4, 5, 6, 7, 8 or 12), and even 96
  // leaves the four bytes an IPv4 address needs.
  REQUIRE(prefixlen == 32 || prefixlen == 40 || prefixlen == 48 || prefixlen == 56 ||
          prefixlen == 64 || prefixlen == 96);
  REQUIRE(suffix == nullptr || suffix->family == AF_INET6);
  REQUIRE(dns64p != nullptr && *dns64p == nullptr);
  auto *d = new dns_dns64;
  kel_mem_attach(mctx, &d->mctx);
  std::memcpy(d->prefix, &prefix->type.in6, 16);
  // Only the prefix bits count.
  for (unsigned int i = prefixlen / 8; i < 16; i++) d->prefix[i] = 0;
  d->prefixlen = prefixlen;
  if (suffix != nullptr) std::memcpy(d->suffix, &suffix->type.in6, 16);
  if (clients != nullptr) dns_acl_attach(clients, &d->clients);
  if (mapped != nullptr) dns_acl_attach(mapped, &d->mapped);
  if (exclude != nullptr) dns_acl_attach(exclude, &d->exclude);
  d->flags = flags;
  *dns64p = d;
  return KEL_R_SUCCESS;
}

// Frees this entry alone and does not follow next, so whoever tears down a list must fetch the
// next entry first.
void dns_dns64_destroy(dns_dns64_t **dns64p) {
  REQUIRE(dns64p != nullptr && valid(*dns64p));
  dns_dns64_t *d = *dns64p;
  *dns64p = nullptr;
  if (d->clients != nullptr) dns_acl_detach(&d->clients);
  if (d->mapped != nullptr) dns_acl_detach(&d->mapped);
  if (d->exclude != nullptr) dns_acl_detach(&d->exclude);
  d->magic = 0;
  kel_mem_t *mctx = d->mctx;
  delete d;
  kel_mem_detach(&mctx);
}

void dns_dns64_append(dns_dns64_t **listp, dns_dns64_t *dns64) {
  // The entry must not have a successor, or a whole tail would be joined in with it. Walking the
  // address of each next pointer makes an empty list need no case of its own.
  REQUIRE(listp != nullptr && valid(dns64) && dns64->next == nullptr);
  while (*listp != nullptr) listp = &(*listp)->next;
  *listp = dns64;
}

dns_dns64_t *dns_dns64_next(dns_dns64_t *dns64) {
  REQUIRE(valid(dns64));
  return dns64->next;
}

namespace {

bool acl_admits(const dns_acl_t *acl, const kel_netaddr_t *addr, const dns_name_t *signer,
                const dns_aclenv_t *env) {
  // The call's result is ignored: match starts at 0 and only a positive value admits, so no match
  // counts as a refusal.
  int match = 0;
  (void)dns_acl_match(addr, signer, acl, env, &match, nullptr);
  return match > 0;
}

// Whether the entry serves this client and query at all.
bool applies(const dns_dns64_t *d, const kel_netaddr_t *reqaddr, const dns_name_t *signer,
             const dns_aclenv_t *env, unsigned int flags) {
  if ((d->flags & DNS_DNS64_RECURSIVE_ONLY) != 0 && (flags & DNS_DNS64_RECURSIVE) == 0) {
    return false;
  }
  // A synthesized AAAA has no valid signature from the zone, so a DNSSEC request is served only by
  // an entry that accepts breaking validation.
  if ((d->flags & DNS_DNS64_BREAK_DNSSEC) == 0 && (flags & DNS_DNS64_DNSSEC) != 0) {
    return false;
  }
  return d->clients == nullptr || acl_admits(d->clients, reqaddr, signer, env);
}

// Excluded AAAA addresses: the entry's list, else the IPv4-mapped ones.
bool excluded(const dns_dns64_t *d, const unsigned char *aaaa, const dns_name_t *signer,
              const dns_aclenv_t *env) {
  kel_netaddr_t na;
  struct in6_addr in6;
  std::memcpy(&in6, aaaa, 16);
  kel_netaddr_fromin6(&na, &in6);
  // A configured list replaces the default rather than adding to it: IPv4-mapped addresses then
  // pass unless the list matches them.
  if (d->exclude != nullptr) return acl_admits(d->exclude, &na, signer, env);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(aaaa, mapped, 12) == 0;
}

}  // namespace

kel_result_t dns_dns64_aaaafroma(const dns_dns64_t *dns64, const kel_netaddr_t *reqaddr,
                                 const dns_name_t *reqsigner, const dns_aclenv_t *env,
                                 unsigned int flags, const unsigned char *a,
                                 unsigned char *aaaa) {
  REQUIRE(valid(dns64) && a != nullptr && aaaa != nullptr);
  if (!applies(dns64, reqaddr, reqsigner, env, flags)) return KEL_R_NOTFOUND;
  if (dns64->mapped != nullptr) {
    kel_netaddr_t na;
    struct in_addr in;
    std::memcpy(&in, a, 4);
    kel_netaddr_fromin(&na, &in);
    if (!acl_admits(dns64->mapped, &na, reqsigner, env)) return KEL_R_NOTFOUND;
  }
  // Prefix, then the four bytes (jumping the octet of bits 64-71), then
  // the suffix.
  unsigned int pos = dns64->prefixlen / 8;
  // With prefixlen 40, pos starts at 5: a[0] to a[2] go to bytes 5-7, byte 8 becomes 0, a[3] goes
  // to byte 9 and the suffix fills bytes 10-15.
  std::memcpy(aaaa, dns64->prefix, pos);
  for (unsigned int i = 0; i < 4; i++) {
    if (pos == 8) aaaa[pos++] = 0;
    aaaa[pos++] = a[i];
  }
  // Reached with pos 8 only for prefixlen 32, where the IPv4 address ends at byte 7 and the loop
  // never had to jump the octet.
  if (pos == 8) aaaa[pos++] = 0;
  for (; pos < 16; pos++) aaaa[pos] = pos == 8 ? 0 : dns64->suffix[pos];
  return KEL_R_SUCCESS;
}

bool dns_dns64_aaaaok(const dns_dns64_t *first, const kel_netaddr_t *reqaddr,
                      const dns_name_t *reqsigner, const dns_aclenv_t *env,
                      unsigned int flags, dns_rdataset_t *rdataset, bool *aaaaok,
                      std::size_t count) {
  REQUIRE(rdataset != nullptr);
  // Cleared up front because the entries below only ever set a flag to true.
  if (aaaaok != nullptr) {
    for (std::size_t i = 0; i < count; i++) aaaaok[i] = false;
  }
  bool anyapplies = false;
  bool anyok = false;
  for (const dns_dns64_t *d = first; d != nullptr; d = d->next) {
    if (!applies(d, reqaddr, reqsigner, env, flags)) continue;
    anyapplies = true;
    std::size_t i = 0;
    // i advances for skipped records too, so aaaaok[i] stays in step with the rdataset's order.
    for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(rdataset), i++) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rdataset, &rdata);
      if (rdata.length != 16) continue;
      // One applying entry that does not exclude the address is enough, even if another does.
      // Records beyond count get no flag but still count for the return value.
      if (!excluded(d, rdata.data, reqsigner, env)) {
        anyok = true;
        if (aaaaok != nullptr && i < count) aaaaok[i] = true;
      }
    }
  }
  // When no entry applies, nothing is filtered and the answer is true even for an empty rdataset;
  // with an applying entry an empty rdataset gives false.
  if (!anyapplies) {
    if (aaaaok != nullptr) {
      for (std::size_t i = 0; i < count; i++) aaaaok[i] = true;
    }
    return true;
  }
  return anyok;
}
