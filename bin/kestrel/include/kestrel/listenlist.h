// Listen-on lists: ordered (ACL, port) elements telling the interface
// manager which local addresses to serve.  Lists never change once
// installed; the reference count is changed only on the server task or
// under the interface manager's lock, so it needs no lock of its own.
#pragma once

#include <netinet/in.h>

#include <kel/types.h>
#include <dns/types.h>
#include <kelcfg/cfg.h>

struct ns_listenelt {
  kel_mem_t *mctx;
  in_port_t port;
  dns_acl_t *acl;  // owned reference, or NULL
  ns_listenelt *prev;
  ns_listenelt *next;
};
using ns_listenelt_t = ns_listenelt;

struct ns_listenlist {
  kel_mem_t *mctx;
  int refcount;
  ns_listenelt_t *head;  // in configuration order
  ns_listenelt_t *tail;
};
using ns_listenlist_t = ns_listenlist;

// Takes over the caller's reference to acl (may be NULL).
kel_result_t ns_listenelt_create(kel_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                 ns_listenelt_t **target);
void ns_listenelt_destroy(ns_listenelt_t *elt);
// Appends an unlinked element; the list owns it afterwards.
void ns_listenlist_append(ns_listenlist_t *list, ns_listenelt_t *elt);

kel_result_t ns_listenlist_create(kel_mem_t *mctx, ns_listenlist_t **target);
void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target);
void ns_listenlist_detach(ns_listenlist_t **listp);
// One element: port with "any" (enabled) or "none".
kel_result_t ns_listenlist_default(kel_mem_t *mctx, in_port_t port, bool enabled,
                                   ns_listenlist_t **target);

// From a parsed listen-on / listen-on-v6 value (a list of listeners):
// complete or not at all.
kel_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                      cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                      ns_listenlist_t **target);
kel_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                     ns_listenelt_t **target);
