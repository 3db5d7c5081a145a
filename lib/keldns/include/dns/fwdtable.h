// Forwarding tables: per view, the names below which queries are sent to
// forwarders instead of being resolved, with the policy of each.
#pragma once

#include <cstdint>
#include <vector>

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/types.h>

enum dns_fwdpolicy_t : unsigned int {
  dns_fwdpolicy_none = 0,   // forwarding switched off below the name
  dns_fwdpolicy_first = 1,  // forwarders first, then resolve
  dns_fwdpolicy_only = 2,   // forwarders only
};

struct dns_forwarders {
  std::vector<kel_sockaddr_t> addrs;
  dns_fwdpolicy_t fwdpolicy = dns_fwdpolicy_none;
};

kel_result_t dns_fwdtable_create(kel_mem_t *mctx, dns_fwdtable_t **fwdtablep);
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep);
// The addresses are copied.  KEL_R_EXISTS when the name has an entry.
kel_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                              const kel_sockaddr_t *addrs, std::uint32_t count,
                              dns_fwdpolicy_t policy);
// The entry of the name or of the deepest name above it: success (its
// name to foundname when given, the entry, valid while the table lives,
// to *forwardersp), KEL_R_NOTFOUND when no entry covers the name.
kel_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                               dns_name_t *foundname, dns_forwarders_t **forwardersp);
