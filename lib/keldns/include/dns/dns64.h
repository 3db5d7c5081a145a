// DNS64 entries of a view: an IPv6 prefix into which IPv4 addresses are
// embedded (the layouts of RFC 6052, the octet after the first 64 bits
// kept zero), with an optional suffix, the clients it serves, the IPv4
// addresses it maps and the IPv6 addresses it does not accept as AAAA
// answers.  The view keeps its entries as a list in configuration order.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

enum : unsigned int {
  DNS_DNS64_RECURSIVE_ONLY = 0x1,  // entry flag: only for recursive queries
  DNS_DNS64_BREAK_DNSSEC = 0x2,    // entry flag: also for signed answers
};
enum : unsigned int {
  DNS_DNS64_RECURSIVE = 0x1,  // caller flag: the query may recurse
  DNS_DNS64_DNSSEC = 0x2,     // caller flag: the answer is signed
};

// prefixlen is one of 32, 40, 48, 56, 64 and 96; the prefix and suffix
// are IPv6.  The ACLs (each may be NULL) get a reference.  A missing
// exclude list excludes ::ffff:0:0/96 (IPv4-mapped addresses).
kel_result_t dns_dns64_create(kel_mem_t *mctx, const kel_netaddr_t *prefix,
                              unsigned int prefixlen, const kel_netaddr_t *suffix,
                              dns_acl_t *clients, dns_acl_t *mapped, dns_acl_t *exclude,
                              unsigned int flags, dns_dns64_t **dns64p);
void dns_dns64_destroy(dns_dns64_t **dns64p);
// Appends dns64 (the list takes it over) to the list starting at *listp.
void dns_dns64_append(dns_dns64_t **listp, dns_dns64_t *dns64);
dns_dns64_t *dns_dns64_next(dns_dns64_t *dns64);

// Synthesis: the AAAA of the four bytes of A data under this entry, for a
// client (address, signer or NULL) with the given caller flags.  Success
// when the entry applies; KEL_R_NOTFOUND otherwise.
kel_result_t dns_dns64_aaaafroma(const dns_dns64_t *dns64, const kel_netaddr_t *reqaddr,
                                 const dns_name_t *reqsigner, const dns_aclenv_t *env,
                                 unsigned int flags, const unsigned char *a,
                                 unsigned char *aaaa);
// Whether an AAAA answer may be given as it is: false when no record of
// it is acceptable under the entries (from first on) that apply to the
// client.  aaaaok (when not NULL, count entries, one per record) gets the
// verdict of each record.  With no entry applying, every record is fine.
bool dns_dns64_aaaaok(const dns_dns64_t *first, const kel_netaddr_t *reqaddr,
                      const dns_name_t *reqsigner, const dns_aclenv_t *env,
                      unsigned int flags, dns_rdataset_t *rdataset, bool *aaaaok,
                      std::size_t count);
