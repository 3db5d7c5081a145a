// The server's TKEY context, from the tkey- options of the options block.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

// A new context (*tctxp must be NULL) with the Diffie-Hellman key of
// tkey-dhkey (read from the key files of the working directory), the
// domain of tkey-domain, the GSS-API credential of tkey-gssapi-credential
// and the keytab path of tkey-gssapi-keytab, each only when given.  The
// first failing step ends it: the partial context is destroyed and the
// failure returned (the caller logs it).
kel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, kel_mem_t *mctx,
                                   kel_entropy_t *ectx, dns_tkeyctx_t **tctxp);
