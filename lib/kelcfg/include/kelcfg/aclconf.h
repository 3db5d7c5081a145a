// ACLs from configuration: compiles an address-match list object into a
// DNS library ACL.
//
// Elements: addresses and prefixes, "key name", nested lists, the names
// "any", "none", "localhost", "localnets", and names of `acl` statements
// of the configuration (compiled once per context and reused), each
// optionally negated with "!".  A reference to an undefined acl, or acl
// statements that refer to each other in a loop, fail with a message on
// the element.
#pragma once

#include <kel/types.h>
#include <dns/types.h>
#include <kelcfg/cfg.h>

kel_result_t cfg_aclconfctx_create(kel_mem_t *mctx, cfg_aclconfctx_t **ret);
void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest);
void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp);

// caml: the address-match list; cctx: the whole configuration (for acl
// statements; may be NULL); nest_level 0, or the depth to which nested
// lists must keep two-element shape (3 for the sort list; nested lists
// are always kept as nested elements).  target must point to NULL.
kel_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx,
                                kel_log_t *lctx, cfg_aclconfctx_t *ctx,
                                kel_mem_t *mctx, unsigned int nest_level,
                                dns_acl_t **target);
