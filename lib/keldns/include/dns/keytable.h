// Key tables: the trust anchors of a view (secure roots), by owner name.
//
// A view gets an empty table at configuration; the trust-anchor set-up
// fills it.  Until then the table only records which names carry keys
// (and whether those keys are managed), which is what the daemon asks of
// it: whether a name is covered and the names it holds.
#pragma once

#include <cstddef>

#include <kel/types.h>

#include <dns/types.h>

kel_result_t dns_keytable_create(kel_mem_t *mctx, dns_keytable_t **ktp);
void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp);
void dns_keytable_detach(dns_keytable_t **ktp);

// Records that name holds a trust anchor (managed: kept up to date by the
// managed-keys zone).  KEL_R_EXISTS when it is there already.
kel_result_t dns_keytable_addname(dns_keytable_t *kt, const dns_name_t *name, bool managed);
// Whether the name, or one above it, holds an anchor (the deepest such
// name goes to foundname when it is given).
bool dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name,
                                 dns_name_t *foundname);
std::size_t dns_keytable_count(dns_keytable_t *kt);
