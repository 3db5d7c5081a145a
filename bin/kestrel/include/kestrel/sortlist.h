// Sort lists: the order in which the addresses of an answer are given to a
// client, chosen by the first element of the view's "sortlist" whose client
// part matches the client's address.
#pragma once

#include <kel/netaddr.h>

#include <dns/acl.h>
#include <dns/types.h>

// Rank of an address under an ordering: lower ranks come first.
using dns_addressorderfunc_t = int (*)(const kel_netaddr_t *address, const void *arg);

enum ns_sortlisttype_t : int {
  NS_SORTLISTTYPE_NONE = 0,
  NS_SORTLISTTYPE_1ELEMENT = 1,
  NS_SORTLISTTYPE_2ELEMENT = 2,
};

inline constexpr int NS_SORTLIST_WORST = 2147483647;
inline constexpr int NS_SORTLIST_UNMENTIONED = 1073741823;

// The selection for client_addr; *argp is the element (1) or ACL (2).
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const kel_netaddr_t *clientaddr,
                                    const void **argp);

// 0 when the address matches the element, else the worst rank.
int ns_sortlist_addrorder1(const kel_netaddr_t *addr, const void *arg);

// Rank from the address's match position in the ordering ACL.
int ns_sortlist_addrorder2(const kel_netaddr_t *addr, const void *arg);

// ns_sortlist_setup with the rank function to use (NULL: keep the order).
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const kel_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp);
