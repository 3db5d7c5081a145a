// The TSIG key ring of a view, from the `key` statements of the
// configuration and of the view statement.
#pragma once

#include <dns/types.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>

// A new ring (*ringp must be NULL) holding the top-level keys, then the
// view's own (vconfig may be NULL, and so may config).  Key names are
// kept lower-cased; a key with a truncation suffix signs and expects
// MACs of that many bits.  The first failing statement is logged on the
// statement and its result returned; the ring is released then.
kel_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                       kel_mem_t *mctx, dns_tsig_keyring_t **ringp);
