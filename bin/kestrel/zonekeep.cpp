// The zone statements of the configuration in service (see
// kestrel/zonekeep.h).
#include <kestrel/zonekeep.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dns/name.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <wren9/pointermap.h>

namespace {

template <class K, class V> using pointer_map = wren9_pointer_map<K, V>;

// What one load configured its zones from.
struct generation {
  cfg_obj_t *config = nullptr;  // referenced once in service
  // Zone -> its statement.  A zone is only looked up while it is in a view
  // in service and not added at run time, so it is the zone this load
  // configured (zones freed since are out of every view).
  pointer_map<dns_zone_t, const cfg_obj_t *> statements;
  // Statement -> its zone, a reference each (drop releases them): found
  // through the configuration check's verdicts without the zone's name.
  pointer_map<cfg_obj_t, dns_zone_t *> zones;
  std::string session_key;
  // View -> its zone ACL slots that zones filled (ns_zonekeep_setzonefilled).
  std::unordered_map<const dns_view_t *, unsigned int> zonefilled;
};

generation in_service;
cfg_obj_t *retired = nullptr;  // the configuration the last load replaced
generation retired_zones;      // and what it had recorded
generation loading;
// The load's zone statements the configuration check found equal to
// their namesakes in in_service.config (ns_zonekeep_begin).
ns_zonekeep_verdicts_t unchanged_statements;
bool loading_active = false;
// Kept zones that join their new view at the swap: a reference each.
struct pending_join {
  dns_zone_t *zone;
  dns_zone_t *raw;
  dns_view_t *view;
};
std::vector<pending_join> joins;
unsigned int kept_count = 0;
bool top_unchanged = false;
// New view statement -> whether it equals its namesake in service (without
// its zones): 1 it does, 2 it does not.
pointer_map<cfg_obj_t, int> view_unchanged;

const char *const kTopExcept[] = {"zone", "view", nullptr};
const char *const kViewExcept[] = {"zone", nullptr};

std::string name_text(const dns_name_t *name) {
  if (name == nullptr) return {};
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(name, text, sizeof(text));
  return text;
}

const cfg_obj_t *view_named(const cfg_obj_t *config, const char *name) {
  const cfg_obj_t *views = nullptr;
  (void)cfg_map_get(config, "view", &views);
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    if (std::strcmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), name) == 0) return v;
  }
  return nullptr;
}

bool views_equal(const cfg_obj_t *a, const cfg_obj_t *b) {
  return cfg_obj_equal(cfg_tuple_get(a, "name"), cfg_tuple_get(b, "name")) &&
         cfg_obj_equal(cfg_tuple_get(a, "class"), cfg_tuple_get(b, "class")) &&
         cfg_map_equal_except(cfg_tuple_get(a, "options"), cfg_tuple_get(b, "options"),
                              kViewExcept);
}

bool context_unchanged(const cfg_obj_t *vconfig) {
  if (!top_unchanged) return false;
  if (vconfig == nullptr) return true;
  if (const int *known = view_unchanged.find(vconfig)) return *known == 1;
  const char *name = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
  const cfg_obj_t *old = view_named(in_service.config, name);
  bool same;
  if (old != nullptr) {
    same = views_equal(old, vconfig);
  } else {
    // Not a view of either configuration: one of the built-in views, whose
    // statements never change.
    same = view_named(loading.config, name) != vconfig;
  }
  view_unchanged[vconfig] = same ? 1 : 2;
  return same;
}

void drop_joins() {
  for (pending_join &j : joins) {
    dns_zone_detach(&j.zone);
    if (j.raw != nullptr) dns_zone_detach(&j.raw);
  }
  joins.clear();
}

// Empties g, releasing its zone references.
void drop(generation &g) {
  g.zones.each([](const cfg_obj_t *, dns_zone_t *&zone) { dns_zone_detach(&zone); });
  g = generation{};
}

}  // namespace

void ns_zonekeep_begin(const cfg_obj_t *config, const dns_name_t *session_keyname,
                       ns_zonekeep_verdicts_t unchanged) {
  ns_zonekeep_release_retired();
  drop(loading);
  drop_joins();
  joins.reserve(in_service.zones.size());
  unchanged_statements = std::move(unchanged);
  // Mostly the zones of the last load again.
  loading.statements.reserve(in_service.statements.size());
  loading.zones.reserve(in_service.zones.size());
  loading.config = const_cast<cfg_obj_t *>(config);
  loading.session_key = name_text(session_keyname);
  loading_active = true;
  kept_count = 0;
  view_unchanged.clear();
  top_unchanged = in_service.config != nullptr &&
                  in_service.session_key == loading.session_key &&
                  cfg_map_equal_except(in_service.config, config, kTopExcept);
}

bool ns_zonekeep_unchanged(dns_zone_t *zone, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig) {
  if (!loading_active || in_service.config == nullptr || dns_zone_getadded(zone)) return false;
  const cfg_obj_t *const *recorded = in_service.statements.find(zone);
  if (recorded == nullptr) return false;
  bool kept = false;
  if (context_unchanged(vconfig)) {
    // The check compared this statement with the zone's own already.
    const cfg_obj_t *const *verdict = unchanged_statements.find(zconfig);
    kept = (verdict != nullptr && *verdict == *recorded) ||
           cfg_obj_equal(*recorded, zconfig);
  }
  if (kept) ++kept_count;
  return kept;
}

dns_zone_t *ns_zonekeep_namesake(const cfg_obj_t *zconfig) {
  if (!loading_active) return nullptr;
  const cfg_obj_t *const *verdict = unchanged_statements.find(zconfig);
  if (verdict == nullptr) return nullptr;
  dns_zone_t **held = in_service.zones.find(*verdict);
  if (held == nullptr) return nullptr;
  dns_zone_t *zone = nullptr;
  dns_zone_attach(*held, &zone);
  return zone;
}

const cfg_obj_t *ns_zonekeep_inservice() { return in_service.config; }

bool ns_zonekeep_viewunchanged(const cfg_obj_t *vconfig) {
  return loading_active && in_service.config != nullptr && context_unchanged(vconfig);
}

void ns_zonekeep_setzonefilled(const dns_view_t *view, unsigned int slots) {
  if (loading_active) loading.zonefilled[view] = slots;
}

unsigned int ns_zonekeep_zonefilled(const dns_view_t *view) {
  auto it = in_service.zonefilled.find(view);
  return it != in_service.zonefilled.end() ? it->second : 0;
}

unsigned int ns_zonekeep_keptcount() { return kept_count; }
unsigned int ns_zonekeep_recordcount() {
  return static_cast<unsigned int>(loading.statements.size());
}

void ns_zonekeep_record(dns_zone_t *zone, const cfg_obj_t *zconfig, bool origin_as_written) {
  if (!loading_active) return;
  loading.statements[zone] = zconfig;
  if (!origin_as_written) return;
  dns_zone_t *&held = loading.zones[zconfig];
  if (held != nullptr) dns_zone_detach(&held);
  dns_zone_attach(zone, &held);
}

void ns_zonekeep_joinlater(dns_zone_t *zone, dns_zone_t *raw, dns_view_t *view) {
  pending_join j{nullptr, nullptr, view};
  dns_zone_attach(zone, &j.zone);
  if (raw != nullptr) dns_zone_attach(raw, &j.raw);
  joins.push_back(j);
}

void ns_zonekeep_join() {
  for (pending_join &j : joins) {
    dns_zone_setview(j.zone, j.view);
    dns_zone_setacache(j.zone, j.view->acache);
    if (j.raw != nullptr) dns_zone_setview(j.raw, j.view);
  }
  drop_joins();
}

void ns_zonekeep_commit(cfg_obj_t **configp) {
  ns_zonekeep_release_retired();
  retired = in_service.config;
  in_service.config = nullptr;
  retired_zones = std::move(in_service);
  in_service = std::move(loading);
  in_service.config = *configp;
  *configp = nullptr;
  loading = generation{};
  loading_active = false;
  view_unchanged.clear();
  unchanged_statements.clear();
}

void ns_zonekeep_abort() {
  drop(loading);
  drop_joins();
  loading_active = false;
  view_unchanged.clear();
  unchanged_statements.clear();
}

void ns_zonekeep_release_retired() {
  if (retired != nullptr) cfg_obj_destroy(nullptr, &retired);
  drop(retired_zones);
}

void ns_zonekeep_shutdown() {
  ns_zonekeep_abort();
  ns_zonekeep_release_retired();
  if (in_service.config != nullptr) cfg_obj_destroy(nullptr, &in_service.config);
  drop(in_service);
}
