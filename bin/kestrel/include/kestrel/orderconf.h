// rrset-order: the order the records of an rrset are given in, chosen by
// class, type and owner name (fixed, random or cyclic).
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

// One rrset-order element as rules of the table.  Without a name (or
// with "*") the element covers every name, the root included.
kel_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent);
// The view's table from rrset-order in maps (view, options, built-in
// defaults: always found); replaces the view's table.
kel_result_t configure_view_order(dns_view_t *view, const cfg_obj_t **maps, kel_mem_t *mctx);
