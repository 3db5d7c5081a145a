// Response policy zone configuration (see kestrel/rpzconf.h).
#include <kestrel/rpzconf.h>

#include <cstdint>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/name.h>
#include <dns/result.h>
#include <dns/rpz.h>
#include <dns/view.h>

#include <kestrel/globals.h>

namespace {

// text as an absolute (or, with origin, relative to it) lower-cased name.
kel_result_t rpz_name(const cfg_obj_t *obj, dns_name_t *name, const char *text,
                      const dns_name_t *origin, const char *what) {
  // Without an origin the text is completed at the root, so "rpz-ip" under the origin example.com
  // becomes rpz-ip.example.com, and with no origin just rpz-ip. Downcasing is done in place, and a
  // failure of either step is logged here, so callers only pass the result on.
  kel_result_t result =
      dns_name_fromstring2(name, text, origin != nullptr ? origin : dns_rootname, 0, nullptr);
  if (result == KEL_R_SUCCESS) result = dns_name_downcase(name, name, nullptr);
  if (result != KEL_R_SUCCESS) {
    if (origin != nullptr)
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_WARNING, "invalid zone '%s'", text);
    else
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_WARNING, "invalid %s '%s'", what, text);
  }
  return result;
}

// Treats an absent tuple field and one present but void alike, so callers can test for null and
// apply their default.
const cfg_obj_t *field(const cfg_obj_t *tuple, const char *name) {
  const cfg_obj_t *obj = cfg_tuple_get(tuple, name);
  return obj == nullptr || cfg_obj_isvoid(obj) ? nullptr : obj;
}

}  // namespace

// Appends one policy zone to the view's set, which is created by the first call. Options missing
// from the element take the statement-wide defaults passed in. The entry is added before its names
// are checked, so an error return leaves it in the set partly filled.
kel_result_t configure_rpz(dns_view_t *view, const cfg_obj_t *element, bool recursive_only_def,
                           std::uint32_t ttl_def) {
  if (view->rpzs == nullptr) {
    kel_result_t result = dns_rpz_new_zones(view->mctx, &view->rpzs);
    if (result != KEL_R_SUCCESS) return result;
  }
  dns_rpz_zones_t *rpzs = view->rpzs;
  dns_rpz_zone_t *zone = dns_rpz_add_zone(rpzs);

  const cfg_obj_t *obj = field(element, "recursive-only");
  zone->recursive_only = obj != nullptr ? cfg_obj_asboolean(obj) : recursive_only_def;
  // The flag of the whole set is only ever cleared here: a single zone that also applies to
  // non-recursive queries is enough, and later zones don't turn it back on.
  if (!zone->recursive_only) rpzs->recursive_only = false;
  obj = field(element, "max-policy-ttl");
  zone->max_policy_ttl = obj != nullptr ? cfg_obj_asuint32(obj) : ttl_def;

  const char *text = cfg_obj_asstring(cfg_tuple_get(element, "zone name"));
  dns_name_t *origin = dns_fixedname_name(&zone->origin);
  kel_result_t result = rpz_name(element, origin, text, nullptr, "zone");
  if (result != KEL_R_SUCCESS) return result;
  // One label means the name is just the root, which can't serve as a policy zone.
  if (dns_name_countlabels(origin) == 1) {
    cfg_obj_log(element, ns_g_lctx, KEL_LOG_WARNING, "invalid zone name '%s'", text);
    return DNS_R_EMPTYLABEL;
  }
  for (const auto &other : rpzs->zones) {
    // The new zone is already in the list, so the search stops on reaching it; otherwise it would
    // match itself and every zone would be reported as a duplicate.
    if (other.get() == zone) break;
    if (dns_name_equal(dns_fixedname_name(&other->origin), origin)) {
      cfg_obj_log(element, ns_g_lctx, KEL_LOG_WARNING, "duplicate '%s'", text);
      return DNS_R_DUPLICATE;
    }
  }
  result = rpz_name(element, dns_fixedname_name(&zone->nsdname), "rpz-nsdname", origin, "zone");
  if (result != KEL_R_SUCCESS) return result;
  result = rpz_name(element, dns_fixedname_name(&zone->ip), "rpz-ip", origin, "zone");
  if (result != KEL_R_SUCCESS) return result;
  result = rpz_name(element, dns_fixedname_name(&zone->nsip), "rpz-nsip", origin, "zone");
  if (result != KEL_R_SUCCESS) return result;
  // Unlike the three names above, this one takes no origin, so it is the same absolute name for
  // every policy zone.
  result = rpz_name(element, dns_fixedname_name(&zone->passthru), "rpz-passthru", nullptr, "zone");
  if (result != KEL_R_SUCCESS) return result;

  const cfg_obj_t *policy = field(element, "policy");
  zone->policy = DNS_RPZ_POLICY_GIVEN;
  if (policy != nullptr) {
    const char *word = cfg_obj_asstring(cfg_tuple_get(policy, "policy name"));
    zone->policy = dns_rpz_str2policy(word);
    // An unknown policy word stops the server, so the word must have been checked before it gets
    // here.
    INSIST(zone->policy != DNS_RPZ_POLICY_ERROR);
    // Only the CNAME policy carries a target, so the "cname" field is read in this case alone.
    if (zone->policy == DNS_RPZ_POLICY_CNAME) {
      const char *target = cfg_obj_asstring(cfg_tuple_get(policy, "cname"));
      result = rpz_name(element, dns_fixedname_name(&zone->cname), target, nullptr, "cname");
      if (result != KEL_R_SUCCESS) return result;
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t configure_rpz_statement(dns_view_t *view, const cfg_obj_t *statement) {
  const cfg_obj_t *obj = field(statement, "recursive-only");
  // Absent means true here, whereas break-dnssec below defaults to false.
  bool recursive_only = obj == nullptr || cfg_obj_asboolean(obj);
  obj = field(statement, "break-dnssec");
  view->rpz_break_dnssec = obj != nullptr && cfg_obj_asboolean(obj);
  obj = field(statement, "max-policy-ttl");
  std::uint32_t ttl = obj != nullptr ? cfg_obj_asuint32(obj) : 5;
  obj = field(statement, "min-ns-dots");
  // A name with n dots between its labels has n + 1 labels, so a setting of 2 is stored as 3. The
  // default of 2 equals a setting of 1.
  view->rpz_min_ns_labels = obj != nullptr ? cfg_obj_asuint32(obj) + 1 : 2;
  const cfg_obj_t *list = cfg_tuple_get(statement, "zone list");
  // Zones are added in the order they are listed, and the first failure ends the loop.
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    kel_result_t result = configure_rpz(view, cfg_listelt_value(e), recursive_only, ttl);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Marks the policy zone with this origin as defined and tells the caller whether there was one. It
// finds something only after configure_rpz_statement has filled the set, and has to run for the
// view's zones before rpz_check_defined. The first match suffices because configure_rpz refuses
// duplicate origins.
bool rpz_define_zone(dns_view_t *view, const dns_name_t *origin) {
  if (view->rpzs == nullptr) return false;
  for (const auto &zone : view->rpzs->zones) {
    if (dns_name_equal(dns_fixedname_name(&zone->origin), origin)) {
      zone->defined = true;
      return true;
    }
  }
  return false;
}

// Fails on the first policy zone that rpz_define_zone never marked, so one run names at most one
// such zone. A view without policy zones passes.
kel_result_t rpz_check_defined(dns_view_t *view, const cfg_obj_t *statement) {
  if (view->rpzs == nullptr) return KEL_R_SUCCESS;
  for (const auto &zone : view->rpzs->zones) {
    if (zone->defined) continue;
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&zone->origin), namebuf, sizeof(namebuf));
    cfg_obj_log(statement, ns_g_lctx, KEL_LOG_WARNING, "'%s' is not a master or slave zone",
                namebuf);
    return KEL_R_NOTFOUND;
  }
  return KEL_R_SUCCESS;
}
