// Reverse mapping of addresses: the names d.c.b.a.in-addr.arpa. for IPv4
// and nibbles under ip6.arpa. (or ip6.int. with DNS_BYADDROPT_IPV6INT)
// for IPv6, and the asynchronous lookup of an address's PTR names in a
// view (dns_byaddr_create, over the view's lookup: zones, cache, then
// the resolver).
#pragma once

#include <kel/event.h>
#include <kel/types.h>

#include <dns/message.h>
#include <dns/types.h>

enum : unsigned int {
  DNS_BYADDROPT_IPV6NIBBLE = 0x0001,  // the only IPv6 form made; accepted
  DNS_BYADDROPT_IPV6INT = 0x0002,     // ip6.int. instead of ip6.arpa.
  DNS_BYADDROPT_NORECURSE = 0x0004,   // the view's zones only (no cache, no resolver)
};

inline constexpr kel_eventtype_t DNS_EVENT_BYADDRDONE = KEL_EVENTTYPE(4, 0x23);

// The done event (sender: the lookup).  result as dns_lookup gives it
// (success, DNS_R_NXDOMAIN, DNS_R_NXRRSET, DNS_R_REFUSED, KEL_R_CANCELED
// or a failure); on success names holds the PTR targets in record order
// (linked through each name's link.next), valid until dns_byaddr_destroy.
struct dns_byaddrevent : kel_event {
  kel_result_t result;
  dns_namelist_t names;
};
using dns_byaddrevent_t = dns_byaddrevent;

struct dns_byaddr;
using dns_byaddr_t = dns_byaddr;

// Starts the lookup of address's names in view; the done event always
// comes to task, never inline.  *byaddrp (NULL before) is set before the
// lookup can end.
kel_result_t dns_byaddr_create(kel_mem_t *mctx, const kel_netaddr_t *address, dns_view_t *view,
                               unsigned int options, kel_task_t *task, kel_taskaction_t action,
                               void *arg, dns_byaddr_t **byaddrp);
// From the lookup's task; a running lookup ends with KEL_R_CANCELED.
void dns_byaddr_cancel(dns_byaddr_t *byaddr);
// After the done event.
void dns_byaddr_destroy(dns_byaddr_t **byaddrp);

// name must have a buffer (a fixed name) of at least 255 bytes.
// KEL_R_NOTIMPLEMENTED for other families.
kel_result_t dns_byaddr_createptrname2(const kel_netaddr_t *address, unsigned int options,
                                       dns_name_t *name);
// IPv4 only, or IPv6 with nibble_style (the ip6.arpa form).
kel_result_t dns_byaddr_createptrname(const kel_netaddr_t *address, bool nibble_style,
                                      dns_name_t *name);
