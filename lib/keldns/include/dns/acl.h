// Address match lists (ACLs).
//
// An ACL is an ordered array of elements.  Address prefixes are also kept
// in the ACL's address table (dns/iptable.h) so a long list is matched by
// one tree search; the other kinds (key names, nested ACLs, localhost,
// localnets) are tried in order.  Every element has a 1-based position;
// dns_acl_match reports the first element that matches, as
// +position, or -position when that element is negated, or 0 when
// nothing matched.  A sort list ranks by that number.
//
// A nested ACL element matches when the nested list matches positively; a
// negative match inside a nested list counts as no match (so a negated
// nested list never turns into an allow by double negation).
//
// The ACL environment supplies the localhost and localnets lists (rebuilt
// by each interface scan) and the match-mapped-addresses flag: with it an
// IPv4-mapped IPv6 address is matched as the IPv4 address.
//
// A list whose first element is "any" or "none" answers every request
// alike; the builders note it, so such a match costs a few loads.
//
// Threads: ACLs and environments are built under exclusive mode and read
// without locks afterwards; reference counts are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include <kel/netaddr.h>
#include <kel/types.h>
#include <dns/fixedname.h>
#include <dns/iptable.h>
#include <dns/name.h>
#include <dns/types.h>

// Element kinds (2, 3 and 4 are fixed: the sort list reads them).
enum dns_aclelementtype_t : unsigned int {
  dns_aclelementtype_ipprefix = 0,
  dns_aclelementtype_keyname = 1,
  dns_aclelementtype_nestedacl = 2,
  dns_aclelementtype_localhost = 3,
  dns_aclelementtype_localnets = 4,
  dns_aclelementtype_any = 5,  // every address of every family
};

struct dns_aclelement {
  dns_aclelementtype_t type;
  bool negative;
  unsigned int node_num;        // 1-based position in the ACL
  // ipprefix
  kel_netaddr_t address;
  unsigned int prefixlen;
  // keyname (owned storage)
  dns_fixedname_t keyname;
  // nestedacl (one reference)
  dns_acl_t *nestedacl;
};
using dns_aclelement_t = dns_aclelement;

struct dns_acl {
  std::uint32_t magic;
  kel_mem_t *mctx;
  std::atomic<int> references;
  dns_aclelement_t *elements;   // in position order
  unsigned int length;          // elements in use
  unsigned int alloc;           // elements allocated
  dns_iptable_t *iptable;       // the prefixes, by position
  // Set by the builders: +1 or -1 when the first element is "any" or
  // "none", else 0.  Trusted while the table is still at generation
  // fixedgen; once the table was changed by other hands than the builders'
  // (tainted), never again.
  int fixed;
  std::uint32_t fixedgen;
  bool tainted;
};

struct dns_aclenv {
  dns_acl_t *localhost;
  dns_acl_t *localnets;
  bool match_mapped;
};

// An empty ACL (matches nothing); n is a capacity hint (0 is fine).
kel_result_t dns_acl_create(kel_mem_t *mctx, int n, dns_acl_t **target);
// One element, "any" (matches every address) or its negation "none".
kel_result_t dns_acl_any(kel_mem_t *mctx, dns_acl_t **target);
kel_result_t dns_acl_none(kel_mem_t *mctx, dns_acl_t **target);
void dns_acl_attach(dns_acl_t *source, dns_acl_t **target);
void dns_acl_detach(dns_acl_t **aclp);

// Whether the ACL is exactly "any" / "none" (or empty).
bool dns_acl_isany(const dns_acl_t *acl);
bool dns_acl_isnone(const dns_acl_t *acl);
// True when the ACL admits clients by address other than the host's own
// loopback addresses (for warnings, not for access decisions).
bool dns_acl_isinsecure(const dns_acl_t *acl);

// Builders: append one element with the next position.
kel_result_t dns_acl_addprefix(dns_acl_t *acl, const kel_netaddr_t *addr,
                               unsigned int prefixlen, bool negative);
kel_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname,
                                bool negative);
// Takes a new reference to nested.
kel_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, bool negative);
kel_result_t dns_acl_addspecial(dns_acl_t *acl, dns_aclelementtype_t type,
                                bool negative);
// Appends the elements of source after those of dest.  With pos false
// every positive element becomes negative.
kel_result_t dns_acl_merge(dns_acl_t *dest, dns_acl_t *source, bool pos);

// match: ±position of the first matching element, 0 for none.  matchelt
// (may be NULL) receives that element when it is in the element array,
// else NULL.  reqsigner and env may be NULL (then key, localhost and
// localnets elements never match).  Always succeeds.
kel_result_t dns_acl_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env,
                           int *match, const dns_aclelement_t **matchelt);
// True when the ACL gives every address, signer and environment the same
// match (it is empty, or starts with "any" or "none"), with that match in
// *match; then callers need not even make the address.
inline bool dns_acl_fixedmatch(const dns_acl_t *acl, int *match) {
  if (acl->fixed != 0 && acl->fixedgen == acl->iptable->generation) {
    *match = acl->fixed;
    return true;
  }
  if (acl->length == 0 && acl->iptable->entries == 0) {
    *match = 0;
    return true;
  }
  return false;
}
// Whether one element matches, ignoring its negation flag (the caller
// applies it).  For a nested ACL, matchelt gets the element when the
// nested list matched positively.
bool dns_aclelement_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                          const dns_aclelement_t *e, const dns_aclenv_t *env,
                          const dns_aclelement_t **matchelt);

// Environments: init makes empty localhost and localnets ACLs.
kel_result_t dns_aclenv_init(kel_mem_t *mctx, dns_aclenv_t *env);
// t takes references to s's ACLs (dropping its own) and s's flag.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s);
void dns_aclenv_destroy(dns_aclenv_t *env);
