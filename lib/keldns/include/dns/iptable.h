// Address tables: a binary prefix tree per address family.  Each prefix
// carries a position (its 1-based place among the entries of the owning
// ACL, counted in insertion order) and a sense (positive or negative).  A
// search returns the matching prefix with the lowest position, so a table
// answers "the first listed prefix containing this address".
//
// Entries added straight through dns_iptable_addprefix take the next
// position; adding a prefix already present keeps the first one.  A table
// belongs to one ACL; tables are built before they are shared and then
// only read, so searches take no lock.
//
// A small table also keeps its entries in an array in search order (by
// position): a search then compares a few masked words per entry instead
// of walking the tree a bit at a time.  The tree stays the reference; the
// array is made again from it after each change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <kel/netaddr.h>
#include <kel/types.h>
#include <dns/types.h>

struct dns_iptable_node;   // opaque tree node
struct dns_iptable_entry;  // opaque entry of the small-table array

struct dns_iptable {
  std::uint32_t magic;
  kel_mem_t *mctx;
  std::atomic<int> references;
  // Positions handed out so far (shared with the owning ACL's elements).
  unsigned int node_count;
  // Roots of the IPv4 and IPv6 trees (NULL when empty).
  dns_iptable_node *root[2];
  // Prefixes held.
  unsigned int entries;
  // Bumped by every change of the entries, so what an ACL concluded from
  // its table can be checked to still hold.
  std::uint32_t generation;
  // Every entry in search order while there are few; NULL otherwise.
  dns_iptable_entry *list;
};

kel_result_t dns_iptable_create(kel_mem_t *mctx, dns_iptable_t **target);
void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target);
void dns_iptable_detach(dns_iptable_t **tabp);

// Adds addr/bitlen (IPv4 0..32, IPv6 0..128; other families and longer
// prefixes give KEL_R_RANGE / KEL_R_FAMILYNOSUPPORT) with the next
// position.  Host bits beyond the prefix are ignored.
kel_result_t dns_iptable_addprefix(dns_iptable_t *tab, const kel_netaddr_t *addr,
                                   std::uint16_t bitlen, bool pos);
// The same with an explicit position (the ACL builder numbers elements
// itself).  A lower position than the one present replaces it.
kel_result_t dns_iptable_addprefix2(dns_iptable_t *tab, const kel_netaddr_t *addr,
                                    std::uint16_t bitlen, bool pos,
                                    unsigned int position);
// Appends every entry of source after the entries of tab (positions are
// shifted by tab's count).  When pos is false, positive entries become
// negative; negative ones stay negative.
kel_result_t dns_iptable_merge(dns_iptable_t *tab, dns_iptable_t *source, bool pos);
// Lowest-position prefix that contains addr: true with its position and
// sense, false when none does.
bool dns_iptable_search(const dns_iptable_t *tab, const kel_netaddr_t *addr,
                        unsigned int *position, bool *pos);
// Number of prefixes in the table.
unsigned int dns_iptable_count(const dns_iptable_t *tab);
