// GSS-API credentials for TKEY.  This build has no GSS-API: every call
// reports KEL_R_NOTIMPLEMENTED and touches nothing.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

using dst_gss_cred_id_t = void *;

kel_result_t dst_gssapi_acquirecred(const dns_name_t *name, bool initiate,
                                    dst_gss_cred_id_t *cred);
void dst_gssapi_releasecred(dst_gss_cred_id_t *cred);
