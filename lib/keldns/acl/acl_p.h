// Inside the ACL code: the matchers without their shortcuts, which the
// shortcuts must always agree with (the unit tests hold them to it).
#pragma once

#include <dns/acl.h>
#include <dns/iptable.h>

// dns_iptable_search by the tree alone (no small-table array).
bool dns_iptable_searchtree(const dns_iptable_t *tab, const kel_netaddr_t *addr,
                            unsigned int *position, bool *pos);
// dns_acl_match with neither the fixed answer of a list that starts with
// "any" or "none" nor the small-table array, in nested lists too.
kel_result_t dns_acl_matchslow(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                               const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                               const dns_aclelement_t **matchelt);
