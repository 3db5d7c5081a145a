// Key tables: the trust anchors of a view (secure roots), by owner name.
//
// Each anchor is a DNSKEY made into a key object, static (trusted-keys)
// or managed (kept up to date by the managed-keys zone).  A name may also
// be recorded without a key: it then counts as covered, but no key of it
// validates anything.
//
// The managed-keys zone changes a table while validators read it, so a
// table has a reader-writer lock of its own; every call here takes it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include <kel/types.h>

#include <dns/types.h>

#include <dst/dst.h>

kel_result_t dns_keytable_create(kel_mem_t *mctx, dns_keytable_t **ktp);
void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp);
void dns_keytable_detach(dns_keytable_t **ktp);

// Adds the key (taken: *keyp becomes NULL, also on failure) under its
// owner.  An equal key that is there already is replaced by this one,
// which then decides whether it is managed.
kel_result_t dns_keytable_add(dns_keytable_t *kt, bool managed, dst_key_t **keyp);
// Removes the anchor of the same owner and public key (the revoke flag
// aside); KEL_R_NOTFOUND when there is none.
kel_result_t dns_keytable_deletekey(dns_keytable_t *kt, const dst_key_t *key);
// Records that name holds a trust anchor without a key of its own.
// KEL_R_EXISTS when the name is there already.
kel_result_t dns_keytable_addname(dns_keytable_t *kt, const dns_name_t *name, bool managed);

// The key of name with that algorithm and key tag (attached to *keyp);
// KEL_R_NOTFOUND when there is none.
kel_result_t dns_keytable_find(dns_keytable_t *kt, const dns_name_t *name, unsigned int alg,
                               std::uint16_t tag, dst_key_t **keyp);
// Every key held at exactly name, attached into keys (the caller frees
// them); false when the name holds no anchor at all.
bool dns_keytable_findkeys(dns_keytable_t *kt, const dns_name_t *name,
                           std::vector<dst_key_t *> *keys);
// Whether the name, or one above it, holds an anchor (the deepest such
// name goes to foundname when it is given).
bool dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name,
                                 dns_name_t *foundname);
std::size_t dns_keytable_count(dns_keytable_t *kt);
// Every managed key, attached into keys in the order added (the caller
// frees them): the initial keys the managed-keys zone starts from.
void dns_keytable_managedkeys(dns_keytable_t *kt, std::vector<dst_key_t *> *keys);

// One line per anchor, "name/ALGORITHM/id ; managed|trusted", in the
// order they were added.
kel_result_t dns_keytable_dump(dns_keytable_t *kt, FILE *fp);
