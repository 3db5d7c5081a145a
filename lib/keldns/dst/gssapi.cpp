/*
 * Answers credential requests without making any: acquiring returns KEL_R_NOTIMPLEMENTED with
 * *cred still null, and releasing only nulls the caller's pointer.
 */
#include <dst/gssapi.h>

#include <kel/assertions.h>
#include <kel/result.h>

// No GSS-API in this build.
kel_result_t dst_gssapi_acquirecred(const dns_name_t *name, bool initiate,
                                    dst_gss_cred_id_t *cred) {
  (void)name;
  (void)initiate;
  REQUIRE(cred != nullptr && *cred == nullptr);
  return KEL_R_NOTIMPLEMENTED;
}

void dst_gssapi_releasecred(dst_gss_cred_id_t *cred) {
  REQUIRE(cred != nullptr);
  *cred = nullptr;
}
