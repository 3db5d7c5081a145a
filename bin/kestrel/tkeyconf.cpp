// The TKEY context from configuration (see kestrel/tkeyconf.h).
#include <kestrel/tkeyconf.h>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tkey.h>
#include <dst/dst.h>
#include <dst/gssapi.h>

namespace {

// Builds a TKEY context from the configured options. ns_tkeyctx_fromconfig creates the context,
// fill sets the members whose options are present, and option turns both a missing map and a
// missing entry into null, so that null options give a context with nothing filled in. Any failure
// in fill makes the caller destroy the half-filled context.
const cfg_obj_t *option(const cfg_obj_t *options, const char *name) {
  const cfg_obj_t *obj = nullptr;
  return options != nullptr && cfg_map_get(options, name, &obj) == KEL_R_SUCCESS ? obj : nullptr;
}

kel_result_t fill(const cfg_obj_t *options, kel_mem_t *mctx, dns_tkeyctx_t *tctx) {
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  kel_result_t result;
  if (const cfg_obj_t *obj = option(options, "tkey-dhkey"); obj != nullptr) {
    result = dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(obj, "name")), 0, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    std::uint32_t id = cfg_obj_asuint32(cfg_tuple_get(obj, "keyid"));
    // Checked before the narrowing cast, which would otherwise turn 65536 into key id 0.
    if (id > 0xffff) return KEL_R_RANGE;
    result = dst_key_fromfile(name, static_cast<std::uint16_t>(id), DST_ALG_DH,
                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, nullptr, mctx,
                              &tctx->dhkey);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (const cfg_obj_t *obj = option(options, "tkey-domain"); obj != nullptr) {
    result = dns_name_fromstring(name, cfg_obj_asstring(obj), 0, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    tctx->domain = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(tctx->domain, nullptr);
    // name is scratch space on this stack frame and is reused by the next option, so the context
    // needs a copy of its own.
    result = dns_name_dup(name, mctx, tctx->domain);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (const cfg_obj_t *obj = option(options, "tkey-gssapi-credential"); obj != nullptr) {
    result = dns_name_fromstring(name, cfg_obj_asstring(obj), 0, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    result = dst_gssapi_acquirecred(name, false, &tctx->gsscred);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (const cfg_obj_t *obj = option(options, "tkey-gssapi-keytab"); obj != nullptr) {
    tctx->gssapi_keytab = kel_mem_strdup(mctx, cfg_obj_asstring(obj));
    if (tctx->gssapi_keytab == nullptr) return KEL_R_NOMEMORY;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, kel_mem_t *mctx,
                                   kel_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
  // The caller's pointer must start out null, so an existing context cannot be overwritten and
  // lost; it is set only on success.
  REQUIRE(tctxp != nullptr && *tctxp == nullptr);
  dns_tkeyctx_t *tctx = nullptr;
  kel_result_t result = dns_tkeyctx_create(mctx, ectx, &tctx);
  if (result != KEL_R_SUCCESS) return result;
  result = fill(options, mctx, tctx);
  if (result != KEL_R_SUCCESS) {
    // Also releases whatever fill had stored before it failed.
    dns_tkeyctx_destroy(&tctx);
    return result;
  }
  *tctxp = tctx;
  return KEL_R_SUCCESS;
}
