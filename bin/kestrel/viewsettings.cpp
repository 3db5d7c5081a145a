// A view's answer, transfer and DNSSEC settings, read from its options,
// the options block and the built-in defaults.
#include <kestrel/viewsettings.h>

#include <strings.h>

#include <kel/log.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/view.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>

namespace {

// Folds every failure of the lookup into null, so the readers below have a single "not set" case
// to handle.
const cfg_obj_t *find(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  return ns_config_get(maps, name, &obj) == KEL_R_SUCCESS ? obj : nullptr;
}

// Options with a built-in default are always found.
bool flag(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = find(maps, name);
  // An option that is not found reads as false.
  return obj != nullptr && cfg_obj_asboolean(obj);
}

// An option that is not found reads as 0, which the caller then puts through its own limits.
std::uint32_t number(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = find(maps, name);
  return obj != nullptr ? cfg_obj_asuint32(obj) : 0;
}

// Additional data from authoritative data or the cache may be refused
// only by a view that does not recurse.
bool additional_from(dns_view_t *view, const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = find(maps, name);
  // Not set counts as yes, so obj is known to be non-null wherever value is false, and the warning
  // below can use it.
  bool value = obj == nullptr || cfg_obj_asboolean(obj);
  if (!value && view->recursion) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_WARNING, "'%s no' is only supported with 'recursion no'",
                name);
    value = true;
  }
  return value;
}

dns_v4_aaaa_t aaaa_filter(const cfg_obj_t **maps) {
  const cfg_obj_t *obj = find(maps, "filter-aaaa-on-v4");
  if (obj == nullptr) return dns_v4_aaaa_ok;
  // The option is either a boolean or a word. The boolean form has to be ruled out before the
  // value is read as a string.
  if (cfg_obj_isboolean(obj)) return cfg_obj_asboolean(obj) ? dns_v4_aaaa_filter : dns_v4_aaaa_ok;
  return strcasecmp(cfg_obj_asstring(obj), "break-dnssec") == 0 ? dns_v4_aaaa_break_dnssec
                                                                : dns_v4_aaaa_ok;
}

// Returns 0, which is neither address type, when the option is absent or holds some other word.
dns_rdatatype_t preferred_glue(const cfg_obj_t **maps) {
  const cfg_obj_t *obj = find(maps, "preferred-glue");
  if (obj == nullptr) return 0;
  const char *text = cfg_obj_asstring(obj);
  if (strcasecmp(text, "a") == 0) return dns_rdatatype_a;
  if (strcasecmp(text, "aaaa") == 0) return dns_rdatatype_aaaa;
  return 0;
}

// Absent switches the setting off, present without a list switches it on, and a list switches it
// on with each listed name excluded.
kel_result_t root_delegation_only(dns_view_t *view, const cfg_obj_t **maps) {
  const cfg_obj_t *obj = find(maps, "root-delegation-only");
  if (obj == nullptr) {
    dns_view_setrootdelonly(view, false);
    return KEL_R_SUCCESS;
  }
  dns_view_setrootdelonly(view, true);
  if (cfg_obj_isvoid(obj)) return KEL_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    dns_fixedname_t fixed;
    dns_fixedname_init(&fixed);
    dns_name_t *name = dns_fixedname_name(&fixed);
    kel_result_t result =
        dns_name_fromstring(name, cfg_obj_asstring(cfg_listelt_value(e)), 0, nullptr);
    // Stops at the first bad name; the setting and the names before it stay on the view.
    if (result != KEL_R_SUCCESS) return result;
    result = dns_view_excludedelegationonly(view, name);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t configure_view_settings(dns_view_t *view, const cfg_obj_t **maps) {
  // Limits, kept within what a datagram and a sane key allow.
  std::uint32_t udp = number(maps, "max-udp-size");
  // Clamped before the cast to 16 bits: 100 gives 512, 1232 stays, and 66000 gives 4096, where
  // casting first would have wrapped it to 464.
  view->maxudp = static_cast<std::uint16_t>(udp < 512 ? 512 : udp > 4096 ? 4096 : udp);
  std::uint32_t bits = number(maps, "max-rsa-exponent-size");
  // Zero passes through unchanged; otherwise 1 to 34 become 35 and anything above 4096 becomes
  // 4096.
  view->maxbits = bits == 0 ? 0 : bits < 35 ? 35 : bits > 4096 ? 4096 : bits;

  view->matchrecursiveonly = flag(maps, "match-recursive-only");

  // Answer flags.
  view->recursion = flag(maps, "recursion");
  view->auth_nxdomain = flag(maps, "auth-nxdomain");
  view->minimalresponses = flag(maps, "minimal-responses");
  const cfg_obj_t *format = find(maps, "transfer-format");
  // Any word but "one-answer", or no setting, selects many answers.
  view->transfer_format = format != nullptr &&
                                  strcasecmp(cfg_obj_asstring(format), "one-answer") == 0
                              ? dns_one_answer
                              : dns_many_answers;
  // Both calls read view->recursion, so they must come after it is set above.
  view->additionalfromauth = additional_from(view, maps, "additional-from-auth");
  view->additionalfromcache = additional_from(view, maps, "additional-from-cache");

  view->provideixfr = flag(maps, "provide-ixfr");
  view->requestnsid = flag(maps, "request-nsid");
  view->v4_aaaa = aaaa_filter(maps);

  view->enablednssec = flag(maps, "dnssec-enable");

  view->preferred_glue = preferred_glue(maps);
  // Of all the settings, this is the one step whose failure reaches the caller.
  return root_delegation_only(view, maps);
}
