// Name trees: a map from names to caller data, ordered in canonical DNSSEC
// order, with deepest-match lookup and ordered walks (node chains).  The
// key rings, name tables of the configuration and the databases' callers
// use them.  Not thread-safe: callers lock.
//
// Chains walk the tree in order.  Names from a chain are given as a name
// relative to an origin; this tree always gives the full name with the
// root as origin, so DNS_R_NEWORIGIN comes from first and last only.
// Both DNS_R_NEWORIGIN and success mean "positioned"; KEL_R_NOMORE ends a
// walk.
#pragma once

#include <cstdint>

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/types.h>

// A node: the caller's data lives in `data`.
struct dns_rbtnode {
  void *data;
  // Internal: the owned name and the tree position.
  void *internal;
};

using dns_rbtdeleter_t = void (*)(void *data, void *arg);
// Called by findnode on each superdomain node holding data, from the top,
// when the node is marked with callback (dns_rbt_setcallback); returning
// DNS_R_PARTIALMATCH stops the search there.
using dns_rbtfindcallback_t = kel_result_t (*)(dns_rbtnode_t *node, dns_name_t *name,
                                               void *arg);

enum : unsigned int {
  DNS_RBTFIND_NOOPTIONS = 0x00,
  DNS_RBTFIND_EMPTYDATA = 0x01,  // nodes without data count as found
  DNS_RBTFIND_NOEXACT = 0x02,    // only proper superdomains
  DNS_RBTFIND_NOPREDECESSOR = 0x04,
};

inline constexpr std::uint32_t DNS_RBTNODECHAIN_MAGIC = KEL_MAGIC('0', '-', '0', '-');

struct dns_rbtnodechain {
  std::uint32_t magic;
  kel_mem_t *mctx;
  dns_rbt_t *rbt;
  dns_rbtnode_t *end;  // current node (NULL: not positioned)
  unsigned int level_count;
};

kel_result_t dns_rbt_create(kel_mem_t *mctx, dns_rbtdeleter_t deleter, void *deleter_arg,
                            dns_rbt_t **rbtp);
// The deleter runs on every node's data.
void dns_rbt_destroy(dns_rbt_t **rbtp);
unsigned int dns_rbt_nodecount(dns_rbt_t *rbt);

// KEL_R_EXISTS when the name has a node with data already (the data is
// not replaced); a node without data takes it.
kel_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data);
// The node of name, created when missing: success or KEL_R_EXISTS, *nodep
// set either way.
kel_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name, dns_rbtnode_t **nodep);
// success (exact), DNS_R_PARTIALMATCH (the deepest superdomain with
// data) or KEL_R_NOTFOUND.  foundname (may be NULL) gets the name found.
kel_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name, unsigned int options,
                              dns_name_t *foundname, void **data);
// As findname, giving the node; chain (may be NULL) is positioned at the
// node found, or for KEL_R_NOTFOUND / a partial match at the greatest
// node before name (unless DNS_RBTFIND_NOPREDECESSOR).
kel_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                              dns_rbtnode_t **node, dns_rbtnodechain_t *chain,
                              unsigned int options, dns_rbtfindcallback_t callback,
                              void *callback_arg);
// Removes the name's node (its data through the deleter); with recurse,
// every name below too.  KEL_R_NOTFOUND when absent.
kel_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name, bool recurse);
kel_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, bool recurse);
// The full name of a node, copied into name (a name with a buffer).
kel_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name);
// Marks a node for the findnode callback.
void dns_rbt_setcallback(dns_rbtnode_t *node, bool callback);

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, kel_mem_t *mctx);
void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain);
void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain);
// name and origin (either may be NULL) are copied into names with buffers.
kel_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                    dns_name_t *name, dns_name_t *origin);
kel_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                   dns_name_t *name, dns_name_t *origin);
kel_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin);
kel_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin);
// KEL_R_NOTFOUND when not positioned.
kel_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name,
                                      dns_name_t *origin, dns_rbtnode_t **node);
