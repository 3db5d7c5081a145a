// A view's trust anchors: the trusted-keys and managed-keys statements of
// the view and the top level (and the built-in root and lookaside keys
// when the view asks for them) made into the view's key table at every
// load.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <dst/dst.h>
#include <kelcfg/cfg.h>

// The view's managed-keys-directory, or NULL when none is set.
const char *managed_keys_directory(const cfg_obj_t *vconfig, const cfg_obj_t *config);

// dnssec-lookaside from the view's options and the options block (never
// the built-in defaults on their own): sets the view's lookaside name, or
// none for "no" or no statement; "auto" takes the built-in default's list
// and sets *auto_dlv, so that the built-in lookaside key is loaded.
kel_result_t configure_view_lookaside(dns_view_t *view, const cfg_obj_t *vconfig,
                                      const cfg_obj_t *config, bool *auto_dlv);

// wrenkeys: the parsed trust-anchor file when it was read at this load,
// else NULL (the built-in defaults stand in for it).
kel_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                       const cfg_obj_t *config, const cfg_obj_t *wrenkeys,
                                       bool auto_dlv, bool auto_root, kel_mem_t *mctx);

// Adds the keys of the key lists (NULL-terminated) to the view's table;
// onlyname: only keys of that owner.  A key the cryptography cannot use
// is skipped with a log line; other key errors stop with their result.
kel_result_t load_view_keys(const cfg_obj_t **keylists, const cfg_obj_t *vconfig,
                            dns_view_t *view, bool managed, const dns_name_t *onlyname,
                            kel_mem_t *mctx);

// One key statement as a key object (*keyp must be NULL).
kel_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key, bool managed,
                               dst_key_t **keyp, kel_mem_t *mctx);


// dnssec-must-be-secure: each (name, value) into the resolver; the first
// failure is returned.
kel_result_t mustbesecure(const cfg_obj_t *list, dns_resolver_t *resolver);
