// View configuration (see kestrel/viewconf.h).
#include <kestrel/viewconf.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>

#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/fixedname.h>
#include <dns/fwdtable.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/stats.h>
#include <dns/adb.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <kestrel/config.h>
#include <kestrel/dlzconf.h>
#include <kestrel/emptyzones.h>
#include <kestrel/globals.h>
#include <kestrel/loadpause.h>
#include <kestrel/log.h>
#include <kestrel/orderconf.h>
#include <kestrel/peerconf.h>
#include <kestrel/rpzconf.h>
#include <kestrel/rrlconf.h>
#include <kestrel/trustanchors.h>
#include <kestrel/viewkeys.h>
#include <kestrel/viewsettings.h>
#include <kestrel/zoneconf.h>
#include <kestrel/zonekeep.h>

#include "resolverconf.h"

namespace {

// Gives the option map of a view statement. A null vconfig stands for the default view, which has
// no statement, so callers get null and fall back on the top level of the configuration.
const cfg_obj_t *voptions_of(const cfg_obj_t *vconfig) {
  return vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
}

// Zone statements live in the view statement, else at the top level.
const cfg_obj_t *statement_list(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                const char *name) {
  // The choice is exclusive: once the view statement has an option map, the top-level list is not
  // consulted, even when the view holds no statement of that name. The result stays null when
  // nothing is found.
  const cfg_obj_t *list = nullptr;
  const cfg_obj_t *voptions = voptions_of(vconfig);
  if (voptions != nullptr) {
    (void)cfg_map_get(voptions, name, &list);
  } else if (config != nullptr) {
    (void)cfg_map_get(config, name, &list);
  }
  return list;
}

// View options, the options block and (with defaults) the built-in
// defaults.
void build_maps(const cfg_obj_t *config, const cfg_obj_t *vconfig, bool defaults,
                const cfg_obj_t **maps) {
  // Slots are filled without gaps, because lookups walk the array in order until the first null: a
  // view's own value hides the one in the options block, which in turn hides the built-in one. The
  // caller's array needs four entries with defaults and three without, the terminator included.
  // For the default view without defaults, the result is just the options block and null.
  int i = 0;
  const cfg_obj_t *voptions = voptions_of(vconfig);
  if (voptions != nullptr) maps[i++] = voptions;
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) == KEL_R_SUCCESS) {
    maps[i++] = options;
  }
  if (defaults) maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
}

// For options that the built-in defaults are expected to supply, so maps has to come from
// build_maps with defaults set. An option found in none of the maps stops the program at the
// INSIST instead of returning null.
const cfg_obj_t *must_get(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  kel_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == KEL_R_SUCCESS);
  return obj;
}

// The view of the same name and class in service, or none.
kel_result_t previous_view(dns_view_t *view, dns_view_t **pviewp) {
  // Finding no predecessor counts as success and leaves *pviewp null, so callers test the result
  // and the pointer separately. That is the normal case on the first load and for a newly added
  // view. When a view is found the caller holds a reference and has to detach it.
  if (ns_g_server == nullptr) return KEL_R_SUCCESS;
  kel_result_t result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass,
                                          pviewp);
  return result == KEL_R_NOTFOUND ? KEL_R_SUCCESS : result;
}

// A name's text parsed as an absolute name.
kel_result_t parse_name(const char *text, dns_fixedname_t *fixed) {
  // The parsed name lives inside the caller's dns_fixedname_t, so the pointer from
  // dns_fixedname_name is good only as long as that variable is.
  dns_fixedname_init(fixed);
  return dns_name_fromstring(dns_fixedname_name(fixed), text, 0, nullptr);
}

kel_result_t view_acl_from_defaults(const char *aclname, cfg_aclconfctx_t *actx,
                                    kel_mem_t *mctx, dns_acl_t **aclp) {
  // Passing no view statement and ns_g_config as the configuration makes the lookup see the
  // options block of the built-in configuration instead of the user's. As with configure_view_acl,
  // an ACL already in *aclp is released first, so callers check that the slot is empty before they
  // ask for the default.
  return configure_view_acl(nullptr, ns_g_config, aclname, nullptr, actx, mctx, aclp);
}

dns_zonemgr_t *zone_manager() {
  return ns_g_server != nullptr ? ns_g_server->zone_manager : nullptr;
}

// Null means that no counters are kept, either because there is no server object or because it has
// no zone statistics; new zones are then given a null counter set.
kel_stats_t *zone_counters() {
  if (ns_g_server == nullptr || ns_g_server->zone_stats == nullptr) return nullptr;
  return dns_stats_getcounters(ns_g_server->zone_stats);
}

// A new zone of the zone manager (or of mctx without one), with the
// server's zone counters.
kel_result_t new_managed_zone(kel_mem_t *mctx, dns_zone_t **zonep) {
  dns_zonemgr_t *zmgr = zone_manager();
  kel_result_t result = zmgr != nullptr ? dns_zonemgr_createzone(zmgr, zonep)
                                        : dns_zone_create(zonep, mctx);
  if (result != KEL_R_SUCCESS) return result;
  if (zmgr != nullptr) {
    // Creating a zone through the manager and putting it under management are separate steps. If
    // the second fails, the zone is detached here, so the caller has nothing to release after an
    // error.
    result = dns_zonemgr_managezone(zmgr, *zonep);
    if (result != KEL_R_SUCCESS) {
      dns_zone_detach(zonep);
      return result;
    }
  }
  dns_zone_setstats(*zonep, zone_counters());
  return KEL_R_SUCCESS;
}

kel_result_t configure_hints(dns_view_t *view, const char *filename) {
  dns_db_t *db = nullptr;
  kel_result_t result = dns_rootns_create(ns_g_mctx, view->rdclass, filename, &db);
  if (result == KEL_R_SUCCESS) {
    // The view gets the hints first and the local reference is dropped afterwards; on failure the
    // view's hints are left as they were.
    dns_view_sethints(view, db);
    dns_db_detach(&db);
  }
  return result;
}

const char *viewname_for_log(const cfg_obj_t *vconfig) {
  if (vconfig == nullptr) return "<default view>";
  return cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
}

kel_result_t configure_redirect(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                                const cfg_obj_t *vconfig, dns_view_t *view,
                                cfg_aclconfctx_t *actx, kel_mem_t *mctx) {
  // A view has a single redirect slot, so a second redirect zone statement in the same view is an
  // error. The slot is filled only at the end, once the zone has been configured.
  if (view->redirect != nullptr) {
    cfg_obj_log(zconfig, ns_g_lctx, KEL_LOG_ERROR, "redirect zone already exists");
    return KEL_R_EXISTS;
  }
  dns_view_t *pview = nullptr;
  kel_result_t result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS) return result;
  dns_zone_t *zone = nullptr;
  // When the view in service has a redirect zone, that same object is taken over and given the new
  // settings, so it needs no new origin and no new entry in the zone manager. Otherwise a zone is
  // made and takes its origin from the statement.
  if (pview != nullptr && pview->redirect != nullptr) {
    ns_loadpause_hold();  // the zone in service is configured again
    dns_zone_attach(pview->redirect, &zone);
    dns_zone_setview(zone, view);
  } else {
    result = new_managed_zone(mctx, &zone);
    if (result == KEL_R_SUCCESS) {
      dns_fixedname_t origin;
      result = parse_name(cfg_obj_asstring(cfg_tuple_get(zconfig, "name")), &origin);
      if (result == KEL_R_SUCCESS) result = dns_zone_setorigin(zone, dns_fixedname_name(&origin));
      if (result == KEL_R_SUCCESS) dns_zone_setview(zone, view);
    }
  }
  if (result == KEL_R_SUCCESS) result = ns_zone_configure(config, vconfig, zconfig, actx, zone, nullptr);
  if (result == KEL_R_SUCCESS) {
    dns_zone_attach(zone, &view->redirect);
  } else if (zone != nullptr && (pview == nullptr || pview->redirect != zone) &&
             zone_manager() != nullptr) {
    dns_zonemgr_releasezone(zone_manager(), zone);  // made for nothing
  }
  if (zone != nullptr) dns_zone_detach(&zone);
  if (pview != nullptr) dns_view_detach(&pview);
  return result;
}

// Statistics level of zone-statistics: a boolean is full or terse.
dns_zonestat_level_t statlevel_of(const cfg_obj_t *obj) {
  if (cfg_obj_isboolean(obj)) {
    return cfg_obj_asboolean(obj) ? dns_zonestat_full : dns_zonestat_terse;
  }
  // Words are compared without regard to case, and a word other than "full" or "terse" gives the
  // level none. So "no" as a boolean still yields terse counters, while the word "none" yields no
  // counters.
  const char *levelstr = cfg_obj_asstring(obj);
  if (strcasecmp(levelstr, "full") == 0) return dns_zonestat_full;
  if (strcasecmp(levelstr, "terse") == 0) return dns_zonestat_terse;
  return dns_zonestat_none;
}

// A name option as text with its final dot, or the fallback.
kel_result_t name_option_text(const cfg_obj_t **maps, const char *option,
                              const char *fallback, std::string *out) {
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, option, &obj) != KEL_R_SUCCESS) {
    *out = fallback;
    return KEL_R_SUCCESS;
  }
  dns_fixedname_t fixed;
  kel_result_t result = parse_name(cfg_obj_asstring(obj), &fixed);
  if (result != KEL_R_SUCCESS) return result;
  char text[1024];
  kel_buffer_t buffer;
  // The buffer is given one byte less than the array because the name is written without a
  // terminating zero; the last byte is reserved for the one stored below. A name whose text
  // doesn't fit makes the conversion fail and that result goes to the caller.
  kel_buffer_init(&buffer, text, sizeof(text) - 1);
  result = dns_name_totext(dns_fixedname_name(&fixed), false, &buffer);
  if (result != KEL_R_SUCCESS) return result;
  text[kel_buffer_usedlength(&buffer)] = '\0';
  *out = text;
  return KEL_R_SUCCESS;
}

// The automatic empty zones of a recursive IN view.  zonelists (ending
// with NULL) are the lists of zone statements searched for delegations
// below each zone.
kel_result_t configure_empty_zones(dns_view_t *view, const cfg_obj_t **maps,
                                   const cfg_obj_t *const *zonelists) {
  const cfg_obj_t *obj = nullptr;
  bool enabled = false;
  if (view->rdclass == dns_rdataclass_in) {
    // An explicit empty-zones-enable decides; without it the empty zones follow the view's
    // recursion setting. Views of a class other than IN get none, whatever the option says.
    enabled = ns_config_get(maps, "empty-zones-enable", &obj) == KEL_R_SUCCESS
                  ? cfg_obj_asboolean(obj)
                  : view->recursion;
  }
  if (pebbled_g_useresolvconf) enabled = false;
  if (!enabled) return KEL_R_SUCCESS;

  std::string server, contact;
  kel_result_t result = name_option_text(maps, "empty-server", "@", &server);
  if (result != KEL_R_SUCCESS) return result;
  result = name_option_text(maps, "empty-contact", ".", &contact);
  if (result != KEL_R_SUCCESS) return result;
  // These are the arguments of the built-in "empty" database, in the order database type, variant,
  // server, contact. The pointers lead into the two strings above, which therefore have to stay
  // unchanged until the loop is done.
  const char *argv[4] = {"_builtin", "empty", server.c_str(), contact.c_str()};

  dns_zonestat_level_t statlevel = statlevel_of(must_get(maps, "zone-statistics"));

  const cfg_obj_t *disablelist = nullptr;
  (void)ns_config_get(maps, "disable-empty-zone", &disablelist);

  for (const char *const *empty = empty_zones; *empty != nullptr; empty++) {
    dns_fixedname_t fixed;
    result = parse_name(*empty, &fixed);
    if (result != KEL_R_SUCCESS) return result;
    const dns_name_t *name = dns_fixedname_name(&fixed);
    if (disablelist != nullptr && on_disable_list(disablelist, name)) continue;

    dns_zone_t *zone = nullptr;
    // A zone already in the view under exactly this name wins over the automatic one. This is why
    // the function has to run after the configured zones and the zones added at run time are in
    // the table.
    if (dns_view_findzone(view, name, &zone) == KEL_R_SUCCESS) {
      dns_zone_detach(&zone);
      continue;
    }
    dns_forwarders_t *forwarders = nullptr;
    // Where the name is covered by a forward-only entry, an empty zone would answer locally for
    // names that the configuration sends to the forwarders. With the policy "first" or with
    // forwarding switched off the empty zone is still made.
    if (view->fwdtable != nullptr &&
        dns_fwdtable_find(view->fwdtable, name, nullptr, &forwarders) == KEL_R_SUCCESS &&
        forwarders->fwdpolicy == dns_fwdpolicy_only) {
      continue;
    }

    dns_view_t *pview = nullptr;
    result = previous_view(view, &pview);
    if (result != KEL_R_SUCCESS) return result;
    // The zone of this name in the view in service, if there is one, is offered to
    // create_empty_zone as a candidate for reuse. zone stays null when there is no such view or no
    // such zone.
    if (pview != nullptr) {
      (void)dns_view_findzone(pview, name, &zone);
      dns_view_detach(&pview);
    }
    result = create_empty_zone(zone, name, view, zonelists, argv, 4, statlevel);
    // The reference from the lookup in the old view belongs to this loop, so it is dropped before
    // the result is looked at and an error does not leak it.
    if (zone != nullptr) dns_zone_detach(&zone);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// The reverse zones of the view's DNS64 prefixes.
kel_result_t configure_dns64(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t **maps,
                             kel_mem_t *mctx, cfg_aclconfctx_t *actx) {
  const cfg_obj_t *dns64 = nullptr;
  if (ns_config_get(maps, "dns64", &dns64) != KEL_R_SUCCESS) return KEL_R_SUCCESS;
  // These two views are left without DNS64 even when the options block, which they would inherit
  // from, has dns64 statements.
  if (std::strcmp(view->name, "_wren") == 0 || std::strcmp(view->name, "_meta") == 0) {
    return KEL_R_SUCCESS;
  }
  const cfg_obj_t *obj = nullptr;
  // Both stay null when their option is absent and are handed to dns64_reverse like that for each
  // prefix.
  const char *server = nullptr;
  const char *contact = nullptr;
  if (ns_config_get(maps, "dns64-server", &obj) == KEL_R_SUCCESS) server = cfg_obj_asstring(obj);
  obj = nullptr;
  if (ns_config_get(maps, "dns64-contact", &obj) == KEL_R_SUCCESS) {
    contact = cfg_obj_asstring(obj);
  }
  for (const cfg_listelt_t *e = cfg_list_first(dns64); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *map = cfg_listelt_value(e);
    kel_netaddr_t na;
    unsigned int prefixlen = 0;
    // The name of each dns64 map is the prefix itself: "dns64 64:ff9b::/96 { ... }" gives the
    // address 64:ff9b:: in na and 96 in prefixlen.
    cfg_obj_asnetprefix(cfg_map_getname(map), &na, &prefixlen);

    kel_netaddr_t suffix;
    // sp is what tells dns_dns64_create whether there is a suffix: it points to suffix only after
    // the option was found and converted, and is null otherwise.
    kel_netaddr_t *sp = nullptr;
    obj = nullptr;
    (void)cfg_map_get(map, "suffix", &obj);
    if (obj != nullptr) {
      if (kel_netaddr_fromsockaddr(&suffix, cfg_obj_assockaddr(obj)) == KEL_R_SUCCESS) {
        sp = &suffix;
      }
    }
    // The order of the names matches the order in which the lists are passed to dns_dns64_create
    // below: clients, mapped, exclude. An option that is absent leaves its entry null.
    dns_acl_t *acls[3] = {nullptr, nullptr, nullptr};
    const char *aclnames[3] = {"clients", "mapped", "exclude"};
    kel_result_t result = KEL_R_SUCCESS;
    // The loop ends at the first list that does not compile, and the later steps are guarded by
    // the same result, so control still reaches the code that releases the lists compiled before
    // the failure.
    for (int i = 0; i < 3 && result == KEL_R_SUCCESS; i++) {
      obj = nullptr;
      (void)cfg_map_get(map, aclnames[i], &obj);
      if (obj != nullptr) {
        result = cfg_acl_fromconfig(obj, config, ns_g_lctx, actx, mctx, 0, &acls[i]);
      }
    }
    unsigned int flags = 0;
    obj = nullptr;
    if (cfg_map_get(map, "recursive-only", &obj) == KEL_R_SUCCESS && cfg_obj_asboolean(obj)) {
      flags |= DNS_DNS64_RECURSIVE_ONLY;
    }
    obj = nullptr;
    if (cfg_map_get(map, "break-dnssec", &obj) == KEL_R_SUCCESS && cfg_obj_asboolean(obj)) {
      flags |= DNS_DNS64_BREAK_DNSSEC;
    }
    dns_dns64_t *entry = nullptr;
    if (result == KEL_R_SUCCESS) {
      result = dns_dns64_create(mctx, &na, prefixlen, sp, acls[0], acls[1], acls[2], flags,
                                &entry);
    }
    if (result == KEL_R_SUCCESS) {
      // Entries are appended in the order of the statements, and dns64cnt is raised together with
      // the list so that the two agree.
      dns_dns64_append(&view->dns64, entry);
      view->dns64cnt++;
      result = dns64_reverse(view, mctx, &na, prefixlen, server, contact);
    }
    // Releases the references held by this loop on success and failure alike. The loop variable is
    // a reference to the array's pointer because dns_acl_detach works on the pointer it is given.
    for (dns_acl_t *&acl : acls) {
      if (acl != nullptr) dns_acl_detach(&acl);
    }
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Copies a whole cfg object reference for the new-zone context.
kel_result_t parse_newzone_file(newzone_cfgctx_t *nzcfg, dns_view_t *view) {
  const char *file = dns_view_getnewzonefile(view);
  if (file == nullptr) return KEL_R_SUCCESS;
  cfg_parser_t *parser = nullptr;
  kel_result_t result = cfg_parser_create(view->mctx, ns_g_lctx, &parser);
  if (result != KEL_R_SUCCESS) return KEL_R_SUCCESS;
  cfg_obj_t *nzconfig = nullptr;
  result = cfg_parse_file(parser, file, &cfg_type_newzones, &nzconfig);
  if (result == KEL_R_SUCCESS) {
    // The context takes over both the parser and the parsed objects, since newzone_cfgctx_destroy
    // needs the parser to destroy nzconfig. Until this point the context's fields are null, and
    // they stay so when the file is absent or does not parse.
    nzcfg->nzparser = parser;
    nzcfg->nzconfig = nzconfig;
  } else {
    cfg_parser_destroy(&parser);
    // The view loads without its added zones; saying so is what lets the
    // operator find them again.
    if (result != KEL_R_FILENOTFOUND) {
      ns_log_server(KEL_LOG_ERROR, "new zone file '%s' of view '%s' does not parse: %s; "
                    "the zones it adds are not loaded", file, view->name,
                    kel_result_totext(result));
    }
  }
  return KEL_R_SUCCESS;
}

}  // namespace

// --- new zones ---------------------------------------------------------------

void newzone_cfgctx_destroy(void **cfgp) {
  // Called through the pointer that setup_newzones registered with the view. It owns everything
  // the context refers to and clears the caller's pointer before it starts to release things.
  REQUIRE(cfgp != nullptr && *cfgp != nullptr);
  auto *cfg = static_cast<newzone_cfgctx_t *>(*cfgp);
  *cfgp = nullptr;
  // nzconfig goes before nzparser because the parser is an argument of its destruction. The main
  // configuration is destroyed without a parser: the context holds a counted reference to it and
  // no parser of its own.
  if (cfg->nzconfig != nullptr) cfg_obj_destroy(cfg->nzparser, &cfg->nzconfig);
  if (cfg->nzparser != nullptr) cfg_parser_destroy(&cfg->nzparser);
  if (cfg->config != nullptr) cfg_obj_destroy(nullptr, &cfg->config);
  if (cfg->actx != nullptr) cfg_aclconfctx_detach(&cfg->actx);
  // The memory context pointer is copied out before the destructor runs, because the block that
  // holds it is about to be returned to that very context. The reference to the context is dropped
  // last.
  kel_mem_t *mctx = cfg->mctx;
  cfg->~newzone_cfgctx();
  kel_mem_put(mctx, cfg, sizeof(*cfg));
  kel_mem_detach(&mctx);
}

kel_result_t setup_newzones(dns_view_t *view, cfg_obj_t *config, const cfg_obj_t *vconfig,
                            cfg_parser_t *parser, cfg_aclconfctx_t *actx) {
  REQUIRE(config != nullptr);
  const cfg_obj_t *maps[4];
  // With defaults included, since must_get below relies on allow-new-zones being found in one of
  // the maps.
  build_maps(config, vconfig, true, maps);
  bool allow = cfg_obj_asboolean(must_get(maps, "allow-new-zones"));
  // Without new zones the view gets neither a context nor a destroy function, so configure_view
  // later finds no context and skips the added zones.
  if (!allow) {
    dns_view_setnewzones(view, false, nullptr, nullptr);
    return KEL_R_SUCCESS;
  }
  auto *nzcfg = static_cast<newzone_cfgctx_t *>(kel_mem_get(view->mctx, sizeof(newzone_cfgctx_t)));
  if (nzcfg == nullptr) {
    dns_view_setnewzones(view, false, nullptr, nullptr);
    return KEL_R_NOMEMORY;
  }
  new (nzcfg) newzone_cfgctx_t();
  kel_mem_attach(view->mctx, &nzcfg->mctx);
  // The configuration outlives its parser (objects are counted), so the
  // context keeps the parsed configuration only.
  (void)parser;
  nzcfg->conf_parser = nullptr;
  // The context takes its own references to the configuration and the ACL context, because zones
  // may be added long after the load that created both. They are released in
  // newzone_cfgctx_destroy.
  cfg_obj_attach(config, &nzcfg->config);
  cfg_aclconfctx_attach(actx, &nzcfg->actx);
  // From here on the view owns the context, together with its destroy function, so a later failure
  // needs no cleanup in this function. The added zones are only parsed here; configure_view puts
  // them into the view, so this has to run before it.
  dns_view_setnewzones(view, true, nzcfg, newzone_cfgctx_destroy);
  return parse_newzone_file(nzcfg, view);
}

int count_zones(const cfg_obj_t *conf) {
  REQUIRE(conf != nullptr);
  // Only zone statements directly in conf are counted. Those inside view statements are not, so
  // callers pass the map whose own list they want.
  const cfg_obj_t *zonelist = nullptr;
  (void)cfg_map_get(conf, "zone", &zonelist);
  int n = 0;
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    n++;
  }
  return n;
}

// --- views -------------------------------------------------------------------

kel_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep,
                          dns_rdataclass_t *classp) {
  // *namep has to be null on entry and afterwards points to text inside the configuration object,
  // or to a literal for the default view; the caller doesn't free it.
  REQUIRE(namep != nullptr && *namep == nullptr && classp != nullptr);
  if (vconfig == nullptr) {
    *namep = "_default";
    *classp = dns_rdataclass_in;
    return KEL_R_SUCCESS;
  }
  *namep = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
  // A view statement without a class gets IN.
  return ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, classp);
}

kel_result_t find_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                       dns_view_t **viewp) {
  REQUIRE(viewlist != nullptr && viewp != nullptr && *viewp == nullptr);
  const char *name = nullptr;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  // The key is name and class together, so views of the same name in different classes are
  // different views. Not finding one is reported as KEL_R_NOTFOUND, unlike in previous_view.
  kel_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != KEL_R_SUCCESS) return result;
  return dns_viewlist_find(viewlist, name, rdclass, viewp);
}

kel_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                         dns_view_t **viewp) {
  REQUIRE(viewlist != nullptr && viewp != nullptr && *viewp == nullptr);
  const char *name = nullptr;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  kel_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != KEL_R_SUCCESS) return result;
  dns_view_t *view = nullptr;
  result = dns_viewlist_find(viewlist, name, rdclass, &view);
  // Here success of the lookup is the error: the name and class are taken. The reference it
  // returned is dropped before reporting it.
  if (result == KEL_R_SUCCESS) {
    dns_view_detach(&view);
    return KEL_R_EXISTS;
  }
  if (result != KEL_R_NOTFOUND) return result;
  result = dns_view_create(ns_g_mctx, rdclass, name, &view);
  if (result != KEL_R_SUCCESS) return result;
  // The reference from dns_view_create stays with the list, and the attach on the next line gives
  // the caller a second one of its own. So a view is held twice on return, and the caller detaches
  // its reference when done.
  dns_viewlist_append(viewlist, view);
  dns_view_attach(view, viewp);
  return KEL_R_SUCCESS;
}

// --- access lists and name tables ------------------------------------------------

kel_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                const char *aclname, const char *acltuplename,
                                cfg_aclconfctx_t *actx, kel_mem_t *mctx, dns_acl_t **aclp) {
  // The slot is emptied first, so that on return it holds the new list or null, not a stale one.
  // An option that is set nowhere is success with a null slot; callers that need a list have to
  // supply their own fallback.
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *maps[3];
  // Built-in defaults are left out on purpose of the lookup: a null result then tells the caller
  // that the user set nothing, which is what the fallback chains in configure_view depend on.
  build_maps(config, vconfig, false, maps);
  const cfg_obj_t *aclobj = nullptr;
  if (ns_config_get(maps, aclname, &aclobj) != KEL_R_SUCCESS) return KEL_R_SUCCESS;
  // Some options hold their ACL as one field of a tuple, such as "acl" in deny-answer-addresses;
  // for plain options acltuplename is null and the value itself is the list.
  if (acltuplename != nullptr) aclobj = cfg_tuple_get(aclobj, acltuplename);
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

kel_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                     dns_acl_t **aclp) {
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *maps[3];
  build_maps(config, vconfig, false, maps);
  const cfg_obj_t *aclobj = nullptr;
  if (ns_config_get(maps, "sortlist", &aclobj) != KEL_R_SUCCESS) return KEL_R_SUCCESS;
  // Sort lists nest up to three levels deep.
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 3, aclp);
}

kel_result_t configure_view_nametable(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                      const char *confname, const char *conftuplename,
                                      kel_mem_t *mctx, dns_rbt_t **rbtp) {
  // An old table is destroyed first, so on return *rbtp is null either because the option or its
  // tuple field is absent or because of an error. A table that exists but has no names comes from
  // an empty list.
  if (*rbtp != nullptr) dns_rbt_destroy(rbtp);
  const cfg_obj_t *maps[3];
  build_maps(config, vconfig, false, maps);
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, confname, &obj) != KEL_R_SUCCESS) return KEL_R_SUCCESS;
  if (conftuplename != nullptr) {
    obj = cfg_tuple_get(obj, conftuplename);
    // An optional tuple field that was not written, such as except-from, is present as a void
    // object and means that there is no table.
    if (obj == nullptr || cfg_obj_isvoid(obj)) return KEL_R_SUCCESS;
  }
  kel_result_t result = dns_rbt_create(mctx, nullptr, nullptr, rbtp);
  if (result != KEL_R_SUCCESS) return result;
  // Only names added here carry data; a name in the table means present.
  static int present = 1;
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *nameobj = cfg_listelt_value(e);
    const char *str = cfg_obj_asstring(nameobj);
    dns_fixedname_t fixed;
    result = parse_name(str, &fixed);
    if (result == KEL_R_SUCCESS) {
      result = dns_rbt_addname(*rbtp, dns_fixedname_name(&fixed), &present);
      if (result != KEL_R_SUCCESS) {
        cfg_obj_log(nameobj, ns_g_lctx, KEL_LOG_ERROR, "failed to add %s for %s: %s", str,
                    confname, kel_result_totext(result));
      }
    }
    if (result != KEL_R_SUCCESS) {
      // A table with part of its names would apply only part of the configured rule, so the first
      // bad name discards the whole table and the error is passed on.
      dns_rbt_destroy(rbtp);
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

bool on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *zonename) {
  for (const cfg_listelt_t *e = cfg_list_first(disablelist); e != nullptr;
       e = cfg_list_next(e)) {
    dns_fixedname_t fixed;
    // The check of the configuration admits names only.
    if (parse_name(cfg_obj_asstring(cfg_listelt_value(e)), &fixed) != KEL_R_SUCCESS) continue;
    // Compares whole names: disabling a name does not disable the empty zones below it.
    if (dns_name_equal(dns_fixedname_name(&fixed), zonename)) return true;
  }
  return false;
}

// --- caches ------------------------------------------------------------------

ns_cache_t *cachelist_find(ns_cachelist_t *cachelist, const char *cachename) {
  // The key is the name the cache was created with, which is the attach-cache name or the name of
  // the first view that used it. This is how a later view of the same load finds a cache to share.
  for (ns_cache_t *nsc = cachelist->head; nsc != nullptr; nsc = nsc->next) {
    if (std::strcmp(dns_cache_getname(nsc->cache), cachename) == 0) return nsc;
  }
  return nullptr;
}

bool cache_reusable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl) {
  // These are settings that affect what gets stored in a cache; contents gathered under other
  // values would not suit the new view. new_zero_no_soattl is a separate argument because
  // configure_view stores it in the view only after the cache has been chosen.
  return originview->checknames == view->checknames &&
         originview->acceptexpired == view->acceptexpired &&
         originview->enablevalidation == view->enablevalidation &&
         originview->maxcachettl == view->maxcachettl &&
         originview->maxncachettl == view->maxncachettl &&
         originview->zeronosoattl_cache == new_zero_no_soattl;
}

bool cache_sharable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl,
                    unsigned int new_cleaning_interval, std::uint64_t new_max_cache_size) {
  // Sharing asks for more than reuse. Two views in service at the same time have one cleaning
  // interval and one size limit between them, so both have to agree, whereas a cache taken over
  // from a predecessor simply gets the new values afterwards.
  if (!cache_reusable(originview, view, new_zero_no_soattl)) return false;
  return dns_cache_getcleaninginterval(originview->cache) == new_cleaning_interval &&
         dns_cache_getcachesize(originview->cache) == new_max_cache_size;
}

void cachelist_clear(ns_cachelist_t *cachelist) {
  while (cachelist->head != nullptr) {
    ns_cache_t *nsc = cachelist->head;
    // The next pointer is saved in head before the node is freed. primary_view needs no release,
    // since the nodes hold it without a reference; the cache itself lives on while views are
    // attached to it.
    cachelist->head = nsc->next;
    dns_cache_detach(&nsc->cache);
    kel_mem_put(ns_g_mctx, nsc, sizeof(*nsc));
  }
  // head is null already at this point. tail has to follow, or the next append would write through
  // a pointer to a freed node.
  cachelist->tail = nullptr;
}

namespace {

void cachelist_append(ns_cachelist_t *cachelist, ns_cache_t *nsc) {
  // Keeps the list in the order in which the caches were set up. An empty list is recognised by a
  // null tail, and then head has to be set as well.
  nsc->prev = cachelist->tail;
  nsc->next = nullptr;
  if (cachelist->tail != nullptr) {
    cachelist->tail->next = nsc;
  } else {
    cachelist->head = nsc;
  }
  cachelist->tail = nsc;
}

// Chooses the view's cache: one shared in this load, the predecessor's,
// or a new one; then the cache file and the limits.
kel_result_t configure_cache(dns_view_t *view, const cfg_obj_t **maps,
                             ns_cachelist_t *cachelist, bool zero_no_soattl,
                             unsigned int cleaning_interval, std::uint64_t max_cache_size) {
  const cfg_obj_t *obj = nullptr;
  // A view's cache is named after the view unless attach-cache names another one. Views that give
  // the same attach-cache name therefore meet at the same list entry.
  const char *cachename = view->name;
  if (ns_config_get(maps, "attach-cache", &obj) == KEL_R_SUCCESS) {
    cachename = cfg_obj_asstring(obj);
  }
  dns_cache_t *cache = nullptr;
  bool shared = false;
  bool reused = false;
  kel_result_t result = KEL_R_SUCCESS;

  ns_cache_t *nsc = cachelist_find(cachelist, cachename);
  if (nsc != nullptr) {
    // A mismatch fails the load. The view does not quietly get a cache of its own, since the
    // configuration asked for a shared one. Example: with a limit of 100 MiB in the first view and
    // 200 MiB in the second, the second view is refused.
    if (!cache_sharable(nsc->primary_view, view, zero_no_soattl, cleaning_interval,
                        max_cache_size)) {
      ns_log_server(KEL_LOG_ERROR,
           "views %s and %s can't share the cache due to configuration parameter mismatch",
           nsc->primary_view->name, view->name);
      return KEL_R_FAILURE;
    }
    dns_cache_attach(nsc->cache, &cache);
    shared = true;
  } else {
    // The predecessor's cache is considered only when the view uses a cache under its own name.
    // With a different attach-cache name the first view of the load starts a new cache.
    if (std::strcmp(cachename, view->name) == 0) {
      dns_view_t *pview = nullptr;
      result = previous_view(view, &pview);
      if (result != KEL_R_SUCCESS) return result;
      if (pview != nullptr) {
        // If the settings differ, cache stays null and a new one is made further down, so the old
        // contents are dropped. The statistics below are carried over in both cases.
        if (cache_reusable(pview, view, zero_no_soattl)) {
          INSIST(pview->cache != nullptr);
          ns_log_server(KEL_LOG_DEBUG(3), "reusing existing cache");
          reused = true;
          dns_cache_attach(pview->cache, &cache);
        } else {
          ns_log_server(KEL_LOG_DEBUG(1),
               "cache cannot be reused for view %s due to configuration parameter mismatch",
               view->name);
        }
        // The resolver's counters carry on in the new view.
        kel_stats_t *resstats = nullptr;
        dns_view_getresstats(pview, &resstats);
        if (resstats != nullptr) {
          // The new view gets the counter set before the reference obtained from the old view is
          // dropped. The query statistics below follow the same pattern.
          dns_view_setresstats(view, resstats);
          kel_stats_detach(&resstats);
        }
        dns_stats_t *resquerystats = nullptr;
        dns_view_getresquerystats(pview, &resquerystats);
        if (resquerystats != nullptr) {
          dns_view_setresquerystats(view, resquerystats);
          dns_stats_detach(&resquerystats);
        }
        dns_view_detach(&pview);
      }
    }
    if (cache == nullptr) {
      kel_mem_t *cmctx = nullptr;
      kel_mem_t *hmctx = nullptr;
      // The cache data and its heap get separate memory contexts. Both local references are
      // dropped right after dns_cache_create3, whether or not it succeeded.
      result = kel_mem_create(&cmctx);
      if (result != KEL_R_SUCCESS) return result;
      result = kel_mem_create(&hmctx);
      if (result != KEL_R_SUCCESS) {
        kel_mem_detach(&cmctx);
        return result;
      }
      kel_mem_setname(cmctx, "cache", nullptr);
      kel_mem_setname(hmctx, "cache_heap", nullptr);
      result = dns_cache_create3(cmctx, hmctx, ns_g_taskmgr, ns_g_timermgr, view->rdclass,
                                 cachename, "rbt", 0, nullptr, &cache);
      kel_mem_detach(&hmctx);
      kel_mem_detach(&cmctx);
      if (result != KEL_R_SUCCESS) return result;
    }
    nsc = static_cast<ns_cache_t *>(kel_mem_get(ns_g_mctx, sizeof(ns_cache_t)));
    if (nsc == nullptr) {
      dns_cache_detach(&cache);
      return KEL_R_NOMEMORY;
    }
    new (nsc) ns_cache_t();
    // The list entry takes its own reference to the cache, so the cache stays available to later
    // views of this load until cachelist_clear. This view becomes the one that later views are
    // compared with, stored as a plain pointer without a reference.
    dns_cache_attach(cache, &nsc->cache);
    nsc->primary_view = view;
    cachelist_append(cachelist, nsc);
  }
  dns_view_setcache2(view, cache, shared);

  obj = nullptr;
  if (std::strcmp(view->name, "_wren") != 0 &&
      ns_config_get(maps, "cache-file", &obj) == KEL_R_SUCCESS) {
    result = dns_cache_setfilename(cache, cfg_obj_asstring(obj));
    // The file is read only into a cache made just now. A shared or reused cache already has live
    // contents, so for those only the file name is set.
    if (result == KEL_R_SUCCESS && !shared && !reused) result = dns_cache_load(cache);
  }
  if (result == KEL_R_SUCCESS) {
    // Applied to a reused cache as well, which is how a changed interval or limit takes effect
    // without losing the contents. For a shared cache the values equal those already set, as
    // cache_sharable has checked.
    dns_cache_setcleaninginterval(cache, cleaning_interval);
    dns_cache_setcachesize(cache, static_cast<std::size_t>(max_cache_size));
  }
  dns_cache_detach(&cache);
  return result;
}

}  // namespace

// The address database takes an eighth of the cache's limit.  Views
// sharing a cache share its limit too: none of their databases takes more
// than 8 MiB, the first view's included.
void configure_adbsize(dns_view_t *view, ns_cachelist_t *cachelist, std::uint64_t max_cache_size) {
  // Runs after configure_cache and configure_resolver: it compares view->cache with the list and
  // does nothing for a view without an address database.
  if (view->adb == nullptr) return;
  constexpr std::uint64_t kSharedMax = 8 * 1024 * 1024;
  std::uint64_t size = 0;
  if (max_cache_size != 0) {
    // At least 1, because a tiny cache limit would round down to 0, the value that is passed on
    // when max_cache_size itself is 0. Example: a limit of 7 gives 7 / 8 = 0, raised to 1; a limit
    // of 64 MiB gives 8 MiB.
    size = std::max<std::uint64_t>(max_cache_size / 8, 1);
    ns_cache_t *nsc = nullptr;
    for (ns_cache_t *c = cachelist->head; c != nullptr; c = c->next)
      if (c->cache == view->cache) nsc = c;
    // Holds only for a second or later view on the cache whose share exceeds the cap. With 100 MiB
    // the share is 12.5 MiB: the first view gets that in its own call, and when the second view
    // arrives both are set to 8 MiB. With 64 MiB the share is exactly 8 MiB and nothing is
    // adjusted.
    if (nsc != nullptr && nsc->primary_view != view && size > kSharedMax) {
      size = kSharedMax;
      if (!nsc->adb_size_adjusted) {
        if (nsc->primary_view->adb != nullptr)
          dns_adb_setadbsize(nsc->primary_view->adb, kSharedMax);
        // The first view's database is cut down once per cache; further views on it then set only
        // their own size.
        nsc->adb_size_adjusted = true;
      }
    }
  }
  dns_adb_setadbsize(view->adb, static_cast<std::size_t>(size));
}

// --- forwarding ----------------------------------------------------------------

namespace {

// The port of a server list: its own "port", else the configured one.
kel_result_t list_port(const cfg_obj_t *config, const cfg_obj_t *portobj, in_port_t *portp) {
  if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
    // The value is checked as 32 bits before it is narrowed to a port: 65536 would otherwise turn
    // into 0. A port object that is not a number means that none was written, and the configured
    // port is used.
    std::uint32_t p = cfg_obj_asuint32(portobj);
    if (p > 65535) {
      cfg_obj_log(portobj, ns_g_lctx, KEL_LOG_ERROR, "port '%u' out of range", p);
      return KEL_R_RANGE;
    }
    *portp = static_cast<in_port_t>(p);
    return KEL_R_SUCCESS;
  }
  return ns_config_getport(config, portp);
}

}  // namespace

kel_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view,
                               const dns_name_t *origin, const cfg_obj_t *forwarders,
                               const cfg_obj_t *forwardtype) {
  std::vector<kel_sockaddr_t> addrs;
  if (forwarders != nullptr) {
    in_port_t port = 0;
    kel_result_t result = list_port(config, cfg_tuple_get(forwarders, "port"), &port);
    if (result != KEL_R_SUCCESS) return result;
    const cfg_obj_t *list = cfg_tuple_get(forwarders, "addresses");
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
      kel_sockaddr_t sa = *cfg_obj_assockaddr(cfg_listelt_value(e));
      // Port 0 in an address means that none was given. With a list port of 5353, an address
      // written without a port is asked on 5353, while one written with port 54 keeps 54.
      if (kel_sockaddr_getport(&sa) == 0) kel_sockaddr_setport(&sa, port);
      addrs.push_back(sa);
    }
  }
  // "first" is the policy when the forward option is absent: forwarders are tried before ordinary
  // resolution. A word other than "only" is also treated as "first".
  dns_fwdpolicy_t policy = dns_fwdpolicy_first;
  if (addrs.empty()) {
    // An empty list switches forwarding off below the name.
    if (forwardtype != nullptr) {
      cfg_obj_log(forwardtype, ns_g_lctx, KEL_LOG_INFO,
                  "no forwarders seen; disabling forwarding");
    }
    policy = dns_fwdpolicy_none;
  } else if (forwardtype != nullptr) {
    const char *word = cfg_obj_asstring(forwardtype);
    policy = strcasecmp(word, "only") == 0 ? dns_fwdpolicy_only : dns_fwdpolicy_first;
  }
  // An entry is added for an empty list too. Its policy "none" is what stops a forwarder set for a
  // parent name, such as the root entry of the view, from applying to this name.
  kel_result_t result = dns_fwdtable_add(view->fwdtable, origin, addrs.data(),
                                         static_cast<std::uint32_t>(addrs.size()), policy);
  if (result != KEL_R_SUCCESS) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(origin, namebuf, sizeof(namebuf));
    cfg_obj_log(forwarders, ns_g_lctx, KEL_LOG_WARNING, "could not set up forwarding for domain '%s': %s",
                namebuf, kel_result_totext(result));
  }
  return result;
}

namespace {

// dual-stack-servers: addresses without a port take the list's (or the
// configured) port; names their own, else the list's.
kel_result_t configure_alternates(const cfg_obj_t *config, dns_view_t *view,
                                  const cfg_obj_t *alternates) {
  in_port_t port = 0;
  // The list's port is settled before the loop because both kinds of entries fall back on it:
  // addresses when theirs is 0, names when they carry no number.
  kel_result_t result = list_port(config, cfg_tuple_get(alternates, "port"), &port);
  if (result != KEL_R_SUCCESS) return result;
  const cfg_obj_t *list = cfg_tuple_get(alternates, "addresses");
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *alt = cfg_listelt_value(e);
    if (cfg_obj_issockaddr(alt)) {
      kel_sockaddr_t sa = *cfg_obj_assockaddr(alt);
      if (kel_sockaddr_getport(&sa) == 0) kel_sockaddr_setport(&sa, port);
      result = dns_resolver_addalternate(view->resolver, &sa, nullptr, 0);
    } else {
      dns_fixedname_t fixed;
      result = parse_name(cfg_obj_asstring(cfg_tuple_get(alt, "name")), &fixed);
      // A separate copy, so that the port of one named server does not become the default of the
      // entries after it.
      in_port_t myport = port;
      const cfg_obj_t *portobj = cfg_tuple_get(alt, "port");
      if (result == KEL_R_SUCCESS && portobj != nullptr && cfg_obj_isuint32(portobj))
        result = list_port(config, portobj, &myport);
      if (result == KEL_R_SUCCESS)
        result = dns_resolver_addalternate(view->resolver, nullptr,
                                           dns_fixedname_name(&fixed), myport);
    }
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

// --- zones -------------------------------------------------------------------

namespace {

// A zone reference held to the end of a scope.
struct held_zone {
  dns_zone_t *zone = nullptr;
  // Takes over the reference it is given and doesn't attach another. Null is allowed and means
  // that there is nothing to hold.
  explicit held_zone(dns_zone_t *z) : zone(z) {}
  // Copying is forbidden because two holders of one reference would detach it twice.
  held_zone(const held_zone &) = delete;
  held_zone &operator=(const held_zone &) = delete;
  ~held_zone() {
    if (zone != nullptr) dns_zone_detach(&zone);
  }
};

}  // namespace

namespace {

const cfg_obj_t *zone_option(const cfg_obj_t *zoptions, cfg_clausekey_t key) {
  // Turns a missing option into null, so callers test one pointer. Only the zone's own statement
  // is searched; values inherited from the view or the options block do not appear here.
  const cfg_obj_t *obj = nullptr;
  return cfg_map_getkey(zoptions, key, &obj) == KEL_R_SUCCESS ? obj : nullptr;
}

// One zone statement of the view; pview is the view of the same name in
// service (or NULL), looked up once for all of the view's zones.
kel_result_t configure_zone_in(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                               const cfg_obj_t *vconfig, kel_mem_t *mctx, dns_view_t *view,
                               dns_view_t *pview, cfg_aclconfctx_t *actx, bool added) {
  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  // A statement the configuration check found equal to its namesake in
  // service names the zone configured from that one: its origin is the
  // name parsed (recorded so only when it is, case and all), and the
  // zone is the one to look for in the view in service.
  held_zone namesake{added ? nullptr : ns_zonekeep_namesake(zconfig)};
  dns_fixedname_t fixorigin;
  const dns_name_t *origin = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  if (namesake.zone != nullptr) {
    origin = dns_zone_getorigin(namesake.zone);
  } else {
    result = parse_name(zname, &fixorigin);
    if (result != KEL_R_SUCCESS) return result;
    // origin borrows its storage, either from the namesake zone or from fixorigin, and is used
    // until the end of the function. That is why fixorigin is declared outside this branch.
    origin = dns_fixedname_name(&fixorigin);
  }

  dns_rdataclass_t zclass = view->rdclass;
  result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), view->rdclass, &zclass);
  if (result != KEL_R_SUCCESS) return result;
  // A statement without a class takes the view's. One that names a different class is an error and
  // not skipped, so a CH zone inside an IN view fails the load.
  if (zclass != view->rdclass) {
    ns_log_server(KEL_LOG_ERROR, "zone '%s': wrong class for view '%s'", zname,
         viewname_for_log(vconfig));
    return KEL_R_FAILURE;
  }

  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *typeobj = zone_option(zoptions, CFG_CLAUSEKEY("type"));
  if (typeobj == nullptr) {
    cfg_obj_log(zconfig, ns_g_lctx, KEL_LOG_ERROR, "zone '%s' 'type' not specified", zname);
    return KEL_R_FAILURE;
  }
  const ns_zonekind kind = ns_config_zonekind(typeobj);

  // The kinds handled in this switch put nothing in the view's zone table and return from here:
  // they set the root hints, the forwarding table, the delegation-only names or the redirect slot.
  // The rest go on to get a zone object below.
  switch (kind) {
    case ns_zonekind::hint: {
      const cfg_obj_t *fileobj = zone_option(zoptions, CFG_CLAUSEKEY("file"));
      if (fileobj == nullptr) {
        ns_log_server(KEL_LOG_ERROR, "zone '%s': 'file' not specified", zname);
        return KEL_R_FAILURE;
      }
      // Hints make sense for the root alone. A hint zone of another name is reported and ignored,
      // and the load continues with success.
      if (dns_name_equal(origin, dns_rootname)) {
        const char *hintsfile = cfg_obj_asstring(fileobj);
        result = configure_hints(view, hintsfile);
        if (result != KEL_R_SUCCESS) {
          ns_log_server(KEL_LOG_ERROR, "could not configure root hints from '%s': %s",
                        hintsfile, kel_result_totext(result));
          return result;
        }
        const cfg_obj_t *obj = zone_option(zoptions, CFG_CLAUSEKEY("delegation-only"));
        if (obj != nullptr && cfg_obj_asboolean(obj)) {
          result = dns_view_adddelegationonly(view, origin);
        }
      } else {
        ns_log_server(KEL_LOG_WARNING, "ignoring non-root hint zone '%s'", zname);
      }
      return result;
    }
    case ns_zonekind::forward:
      return configure_forward(config, view, origin,
                               zone_option(zoptions, CFG_CLAUSEKEY("forwarders")),
                               zone_option(zoptions, CFG_CLAUSEKEY("forward")));
    case ns_zonekind::delegationonly:
      return dns_view_adddelegationonly(view, origin);
    case ns_zonekind::redirect:
      return configure_redirect(config, zconfig, vconfig, view, actx, mctx);
    default:
      break;
  }

  const bool has_data_of_its_own = kind == ns_zonekind::master || kind == ns_zonekind::slave;
  // Must come before the zone is configured: configure_rpz_statement has already listed the policy
  // zones, and rpz_check_defined looks after the loop for those that no master or slave zone
  // defined.
  if (has_data_of_its_own) (void)rpz_define_zone(view, origin);

  dns_zone_t *zone = nullptr;
  dns_zone_t *raw = nullptr;
  const cfg_obj_t *obj = nullptr;
  bool fresh = false;
  bool kept = false;
  bool mounted = false;
  // Both tables are asked about the origin: hashed once.
  const unsigned int hash = dns_zt_originhash(origin);

  // The zone object of the configuration in service, when it still
  // fits the statement.
  if (pview != nullptr && pview->zonetable != nullptr) {
    // The namesake is used directly if the table in service still holds that very object, which
    // saves a search by name. Otherwise the table is searched for the exact origin.
    if (namesake.zone != nullptr && dns_zt_holdshashed(pview->zonetable, namesake.zone, hash)) {
      zone = namesake.zone;
      // The reference moves from the holder to zone. Without clearing it, both the holder's
      // destructor and the cleanup below would detach it.
      namesake.zone = nullptr;
    } else {
      result = dns_zt_findexact(pview->zonetable, origin, &zone);
      if (result != KEL_R_SUCCESS && result != KEL_R_NOTFOUND) goto cleanup;
      // Not finding an old zone is normal for a new statement. The result has to be reset, since
      // the cleanup code treats anything but success as a failed zone.
      result = KEL_R_SUCCESS;
    }
  }
  // A zone whose statement and inherited settings are as they were keeps
  // what it was configured with; type, file and inline-signing came from
  // that statement, so it fits it (a static-stub zone's data is made
  // from its statement at each load: it is never kept).
  kept = zone != nullptr && !added && kind != ns_zonekind::staticstub &&
         ns_zonekeep_unchanged(zone, zconfig, vconfig);
  // Dropping the reference here sends control to the branch that makes a new zone. The old object
  // stays untouched in the view in service, for example when the zone's type has changed.
  if (zone != nullptr && !kept && !ns_zone_reusable(zone, zconfig)) dns_zone_detach(&zone);
  // A zone in service configured again changes while it serves.
  if (zone != nullptr && !kept) ns_loadpause_hold();

  if (zone == nullptr) {
    result = new_managed_zone(mctx, &zone);
    if (result != KEL_R_SUCCESS) goto cleanup;
    // Remembers that this call made the zone, because on failure such a zone must be withdrawn
    // from the zone manager while a reused one must not.
    fresh = true;
    result = dns_zone_setorigin(zone, origin);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }

  // Into the new table before anything of the zone changes: the table's
  // own check of the origin is the one that finds a name given twice.
  result = dns_zt_mounthashed(view->zonetable, zone, hash);
  if (result == KEL_R_EXISTS) {
    cfg_obj_log(zconfig, ns_g_lctx, KEL_LOG_ERROR, "zone '%s' already exists", zname);
    goto cleanup;
  }
  if (result != KEL_R_SUCCESS) goto cleanup;
  // Set only after this call has put the zone into the table. After KEL_R_EXISTS it stays false,
  // so the cleanup does not unmount on behalf of a statement that never got in and the zone of the
  // earlier statement remains.
  mounted = true;

  // A kept zone serves in the view in service until the new views take
  // over (ns_zonekeep_join), and its added flag is as it was.
  if (!kept) {
    dns_zone_setview(zone, view);
    dns_zone_setacache(zone, view->acache);
    dns_zone_setadded(zone, added);
  }

  // A zone with data may also carry forwarders, which then apply to names below its origin. A
  // "forward" option without "forwarders" has no effect at this point.
  if (const cfg_obj_t *forwarders = zone_option(zoptions, CFG_CLAUSEKEY("forwarders"));
      forwarders != nullptr) {
    result = configure_forward(config, view, origin, forwarders,
                               zone_option(zoptions, CFG_CLAUSEKEY("forward")));
    if (result != KEL_R_SUCCESS) goto cleanup;
  }
  obj = zone_option(zoptions, CFG_CLAUSEKEY("delegation-only"));
  if (obj != nullptr && cfg_obj_asboolean(obj)) {
    result = dns_view_adddelegationonly(view, origin);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }

  // Looked up for master and slave zones only. For other types raw stays null, and the
  // configuration calls below are given that null.
  obj = has_data_of_its_own ? zone_option(zoptions, CFG_CLAUSEKEY("inline-signing")) : nullptr;
  if (obj != nullptr && cfg_obj_asboolean(obj)) {
    dns_zone_getraw(zone, &raw);
    // With inline signing the zone is the signed half and raw the half with the unsigned data. A
    // reused zone brings its raw half along; a fresh one, or one that had none, gets a new one
    // with the same origin, view, cache and counters, linked to it.
    if (raw != nullptr) {
      if (!kept) dns_zone_setview(raw, view);  // a kept pair moves as a whole, later
    } else {
      result = dns_zone_create(&raw, mctx);
      if (result != KEL_R_SUCCESS) goto cleanup;
      result = dns_zone_setorigin(raw, origin);
      if (result != KEL_R_SUCCESS) goto cleanup;
      dns_zone_setview(raw, view);
      dns_zone_setacache(raw, view->acache);
      dns_zone_setstats(raw, zone_counters());
      dns_zone_link(zone, raw);
      // The raw zone has its own timer (a slave refreshes), on its
      // signed twin's task.
      if (zone_manager() != nullptr) {
        result = dns_zonemgr_managezone(zone_manager(), raw);
        if (result != KEL_R_SUCCESS) goto cleanup;
      }
    }
  }

  // A kept zone's view took the shared ACLs of the view the zone comes
  // from (its context is unchanged: see take_shared_acls), which the zone
  // holds already.
  if (kept) {
    // A kept zone skips the full configuration and gets just this step; its move to the new view
    // is queued with ns_zonekeep_joinlater, so it goes on serving undisturbed.
    ns_zone_configure_server(zconfig, zone, raw);
    ns_zonekeep_joinlater(zone, raw, view);
  } else {
    result = ns_zone_configure(config, vconfig, zconfig, actx, zone, raw);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }
  // Zones added at run time are not recorded. This matches the start of the function, where they
  // are not looked up either.
  if (!added) {
    // origin is the name as written (see namesake above).
    ns_zonekeep_record(zone, zconfig, dns_name_caseequal(dns_zone_getorigin(zone), origin));
  }

cleanup:
  // A zone that did not get into the view leaves its table, and one made
  // for this statement leaves the zone manager with it.
  if (result != KEL_R_SUCCESS && mounted) (void)dns_zt_unmount(view->zonetable, zone);
  // A reused zone still belongs to the view in service and stays managed even when this statement
  // fails. For a fresh zone the release takes place while the local reference still holds it.
  if (result != KEL_R_SUCCESS && fresh && zone != nullptr && zone_manager() != nullptr) {
    dns_zonemgr_releasezone(zone_manager(), zone);
  }
  if (zone != nullptr) dns_zone_detach(&zone);
  if (raw != nullptr) dns_zone_detach(&raw);
  return result;
}

}  // namespace

kel_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                            const cfg_obj_t *vconfig, kel_mem_t *mctx, dns_view_t *view,
                            cfg_aclconfctx_t *actx, bool added) {
  // Used for single zones, such as those added at run time: it looks up the predecessor for each
  // call. The loop over a view's statements calls configure_zone_in directly and shares one
  // lookup.
  dns_view_t *pview = nullptr;
  kel_result_t result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_zone_in(config, zconfig, vconfig, mctx, view, pview, actx, added);
  if (pview != nullptr) dns_view_detach(&pview);
  return result;
}

// --- the view ------------------------------------------------------------------

// The zone ACL slots of a view that its zones fill (those the defaults
// fill after the zones are the last four).
struct zoneaclslot {
  ns_zoneacl_kind kind;
  // A pointer to member, so that one table entry reaches the same slot in both the old and the new
  // view.
  dns_acl_t *dns_view::*slot;
};
constexpr zoneaclslot zoneaclslots[] = {
    {ns_zoneacl_queryon, &dns_view::queryonacl},
    {ns_zoneacl_notify, &dns_view::notifyacl},
    {ns_zoneacl_transfer, &dns_view::transferacl},
    {ns_zoneacl_update, &dns_view::updateacl},
    {ns_zoneacl_updateforwarding, &dns_view::upfwdacl},
};

// A view whose statement and everything it inherits are as they were in
// service takes the ACLs its namesake shares among its zones: compiled
// again they would be the same lists, and the zones it keeps hold these
// already.  A slot the old view's zones left empty got the defaults after
// them and is not taken: a new zone may need the view's or the options'
// list there.
kel_result_t take_shared_acls(dns_view_t *view, const cfg_obj_t *vconfig) {
  if (!ns_zonekeep_viewunchanged(vconfig)) return KEL_R_SUCCESS;
  dns_view_t *pview = nullptr;
  kel_result_t result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS || pview == nullptr) return result;
  // Relies on view->queryacl being null still, so this has to run before configure_view compiles
  // the list. When it is taken here, the later steps find the slot filled and skip it.
  if (pview->queryacl != nullptr) dns_acl_attach(pview->queryacl, &view->queryacl);
  unsigned int filled = ns_zonekeep_zonefilled(pview);
  for (const zoneaclslot &s : zoneaclslots) {
    // A slot is taken when its bit was recorded for the old view, the old slot holds a list and
    // the new one is empty. Example: if only transfer and update were filled by zones, the bits 1
    // << ns_zoneacl_transfer and 1 << ns_zoneacl_update are set and the other slots remain null.
    if ((filled & (1U << s.kind)) != 0 && pview->*s.slot != nullptr && view->*s.slot == nullptr) {
      dns_acl_attach(pview->*s.slot, &(view->*s.slot));
    }
  }
  dns_view_detach(&pview);
  return KEL_R_SUCCESS;
}

// Which of those slots the view's zones filled.
unsigned int zone_filled_slots(const dns_view_t *view) {
  // Has to be taken after the zones and before the defaults are filled in; afterwards a default
  // could not be told from a list that a zone provided. The result is what take_shared_acls reads
  // from the old view at the next load.
  unsigned int filled = 0;
  for (const zoneaclslot &s : zoneaclslots) {
    if (view->*s.slot != nullptr) filled |= 1U << s.kind;
  }
  return filled;
}

namespace {

// A view's new zone table mostly takes the zones of its namesake in
// service: room for as many at once, and, once the zones are in, their
// order from the old table (the load walks the table several times).
kel_result_t size_zone_table(dns_view_t *view) {
  dns_view_t *pview = nullptr;
  kel_result_t result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS || pview == nullptr) return result;
  if (pview->zonetable != nullptr) {
    // A size hint taken from the old table. It changes nothing in the contents, and a view without
    // a predecessor goes without it.
    dns_zt_reserve(view->zonetable, dns_zt_count(pview->zonetable));
  }
  dns_view_detach(&pview);
  return KEL_R_SUCCESS;
}

kel_result_t order_zone_table(dns_view_t *view) {
  dns_view_t *pview = nullptr;
  kel_result_t result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS || pview == nullptr) return result;
  // The result is ignored: the order only makes later walks quicker, and a table left in its own
  // order is still complete.
  if (pview->zonetable != nullptr) (void)dns_zt_takeorder(view->zonetable, pview->zonetable);
  dns_view_detach(&pview);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t configure_view(dns_view_t *view, cfg_obj_t *config, const cfg_obj_t *vconfig,
                            ns_cachelist_t *cachelist, const cfg_obj_t *wrenkeys,
                            kel_mem_t *mctx, cfg_aclconfctx_t *actx, bool need_hints) {
  // Fills a view made by create_view. The order of the steps matters throughout, as later ones
  // read what earlier ones stored. On an error it returns at once and leaves the view partly
  // configured, so the caller must not put it into service.
  REQUIRE(view != nullptr && view->magic == DNS_VIEW_MAGIC);
  (void)need_hints;
  const cfg_obj_t *maps[4];
  build_maps(config, vconfig, true, maps);
  const cfg_obj_t *obj = nullptr;
  kel_result_t result;
  const bool wren = std::strcmp(view->name, "_wren") == 0;

  // Outgoing port.
  in_port_t port = 53;
  result = ns_config_getport(config, &port);
  if (result != KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_ERROR, "%s: %s", "port", kel_result_totext(result));
    return result;
  }
  dns_view_setdstport(view, port);

  // Additional-data cache.
  if (cfg_obj_asboolean(must_get(maps, "acache-enable"))) {
    // The local memory context reference is dropped after the create call and before its result is
    // checked, so it is released on both paths.
    kel_mem_t *amctx = nullptr;
    result = kel_mem_create(&amctx);
    if (result != KEL_R_SUCCESS) return result;
    kel_mem_setname(amctx, "acache", nullptr);
    result = dns_acache_create(&view->acache, amctx, ns_g_taskmgr, ns_g_timermgr);
    kel_mem_detach(&amctx);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (view->acache != nullptr) {
    dns_acache_setcleaninginterval(view->acache,
                                   ns_config_minutes(must_get(maps, "acache-cleaning-interval")));
    obj = must_get(maps, "max-acache-size");
    // The size is either a number or a word; a word is taken as the largest 32-bit value,
    // 4294967295. max-cache-size below is read in the same way.
    std::uint64_t size = cfg_obj_isstring(obj) ? 4294967295ULL : cfg_obj_asuint64(obj);
    dns_acache_setcachesize(view->acache, static_cast<std::size_t>(size));
  }

  // Keys before the zones, whose update and transfer rules name them.
  result = configure_view_keys(view, config, vconfig, mctx);
  if (result != KEL_R_SUCCESS) return result;

  result = take_shared_acls(view, vconfig);
  if (result != KEL_R_SUCCESS) return result;

  // The query ACL first, so that the zones can share it.
  if (view->queryacl == nullptr) {
    result = configure_view_acl(vconfig, config, "allow-query", nullptr, actx, mctx,
                                &view->queryacl);
    if (result != KEL_R_SUCCESS) return result;
  }
  // Two steps, because configure_view_acl succeeds with an empty slot when neither the view nor
  // the options block sets allow-query; only then does the built-in list apply.
  if (view->queryacl == nullptr) {
    result = view_acl_from_defaults("allow-query", actx, mctx, &view->queryacl);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Forwarders of the view itself cover the root (the empty zones below
  // consult them).
  {
    const cfg_obj_t *forwarders = nullptr;
    const cfg_obj_t *forwardtype = nullptr;
    (void)ns_config_get(maps, "forward", &forwardtype);
    // "forward" alone does nothing at this level. With "forwarders" present, even an empty list
    // makes a root entry, which switches forwarding off for the view.
    if (ns_config_get(maps, "forwarders", &forwarders) == KEL_R_SUCCESS) {
      result = configure_forward(config, view, dns_rootname, forwarders, forwardtype);
      if (result != KEL_R_SUCCESS) return result;
    }
  }

  // Policy zones before the zones, which mark the ones they serve.
  const cfg_obj_t *rpzobj = nullptr;
  if (view->rdclass == dns_rdataclass_in &&
      ns_config_get(maps, "response-policy", &rpzobj) == KEL_R_SUCCESS) {
    result = configure_rpz_statement(view, rpzobj);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Zones.
  result = size_zone_table(view);
  if (result != KEL_R_SUCCESS) return result;
  const cfg_obj_t *zonelist = statement_list(config, vconfig, "zone");
  dns_view_t *pview = nullptr;
  // Looked up once and held for the whole loop, so that each zone can search the old table without
  // a lookup of its own.
  result = previous_view(view, &pview);
  if (result != KEL_R_SUCCESS) return result;
  {
    // The zones go into the new view: the workers go on answering from
    // the view in service meanwhile.
    ns_loadpause_section building(cfg_list_length(zonelist, false));
    for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr;
         e = cfg_list_next(e)) {
      result = configure_zone_in(config, cfg_listelt_value(e), vconfig, mctx, view, pview,
                                 actx, false);
      // Leaves the loop and does not return, so that the reference to the old view is released
      // below before the error is passed on.
      if (result != KEL_R_SUCCESS) break;
    }
  }
  if (pview != nullptr) dns_view_detach(&pview);
  if (result != KEL_R_SUCCESS) return result;
  // Only now can it be known whether each policy zone named by response-policy has a zone
  // statement, since those were handled in the loop above.
  if (rpzobj != nullptr) {
    result = rpz_check_defined(view, rpzobj);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Zones added at run time.  The empty zones below look for delegations
  // in both lists (the array ends at its first NULL, so absent lists are
  // left out).
  std::vector<const cfg_obj_t *> zonelists;
  if (zonelist != nullptr) zonelists.push_back(zonelist);
  // The context that setup_newzones gave the view, null when new zones are not allowed. nzconfig
  // is null as well when there was no file or it didn't parse, and then there is nothing to load.
  auto *nzcfg = static_cast<newzone_cfgctx_t *>(dns_view_getnewzonectx(view));
  if (nzcfg != nullptr && nzcfg->nzconfig != nullptr) {
    ns_log_server(KEL_LOG_INFO, "loading additional zones for view '%s'", view->name);
    const cfg_obj_t *nzlist = nullptr;
    (void)cfg_map_get(nzcfg->nzconfig, "zone", &nzlist);
    for (const cfg_listelt_t *e = cfg_list_first(nzlist); e != nullptr; e = cfg_list_next(e)) {
      // The last argument marks the zone as added, which rules out keeping it unchanged from the
      // view in service. A name that is already in the table from the configuration fails as a
      // duplicate.
      result = configure_zone(config, cfg_listelt_value(e), vconfig, mctx, view, actx, true);
      if (result != KEL_R_SUCCESS) return result;
    }
    if (nzlist != nullptr) zonelists.push_back(nzlist);
  }

  // The external database, after the zones it may stand beside.
  result = configure_dlz(view, config, vconfig, mctx);
  if (result != KEL_R_SUCCESS) return result;

  // Cache settings.
  unsigned int cleaning_interval = ns_config_minutes(must_get(maps, "cleaning-interval"));
  obj = must_get(maps, "max-cache-size");
  std::uint64_t max_cache_size =
      cfg_obj_isstring(obj) ? 4294967295ULL : cfg_obj_asuint64(obj);
  obj = nullptr;
  result = ns_checknames_get(maps, "response", &obj);
  INSIST(result == KEL_R_SUCCESS);
  // Only "fail" turns the check on for responses; with another word the flag is false. It is set
  // here because the choice of the cache compares it.
  view->checknames = strcasecmp(cfg_obj_asstring(obj), "fail") == 0;
  bool zero_no_soattl = cfg_obj_asboolean(must_get(maps, "zero-no-soa-ttl-cache"));

  result = configure_dns64(view, config, maps, mctx, actx);
  if (result != KEL_R_SUCCESS) return result;

  view->acceptexpired = cfg_obj_asboolean(must_get(maps, "dnssec-accept-expired"));
  obj = must_get(maps, "dnssec-validation");
  // The option is a boolean or a word. A word turns validation on, and further down it also asks
  // for the built-in root key.
  view->enablevalidation = cfg_obj_isboolean(obj) ? cfg_obj_asboolean(obj) : true;
  view->maxcachettl = cfg_obj_asuint32(must_get(maps, "max-cache-ttl"));
  std::uint32_t maxncachettl = cfg_obj_asuint32(must_get(maps, "max-ncache-ttl"));
  // Negative answers are kept for at most seven days, 604800 seconds. A configured 1000000 is cut
  // to 604800, while 10800 stays as it is. The capped value is the one compared when a cache is to
  // be reused.
  view->maxncachettl = maxncachettl > 7 * 24 * 3600 ? 7 * 24 * 3600 : maxncachettl;

  // Needs checknames, acceptexpired, enablevalidation and both TTL limits in the view already,
  // because cache_reusable compares them with those of the other view.
  result = configure_cache(view, maps, cachelist, zero_no_soattl, cleaning_interval,
                           max_cache_size);
  if (result != KEL_R_SUCCESS) return result;
  // Stored for the comparisons made later: by further views of this load that want to share the
  // cache, and by the next load when it looks at this view as the predecessor.
  view->zeronosoattl_cache = zero_no_soattl;

  result = configure_resolver(view, maps, max_cache_size, need_hints);
  if (result != KEL_R_SUCCESS) return result;
  configure_adbsize(view, cachelist, max_cache_size);
  obj = nullptr;
  if (view->resolver != nullptr &&
      ns_config_get(maps, "dual-stack-servers", &obj) == KEL_R_SUCCESS) {
    result = configure_alternates(config, view, obj);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Which clients and destinations select the view.
  dns_aclenv_copy(&view->aclenv, &ns_g_server->acl_environment);
  result = configure_view_acl(vconfig, config, "match-clients", nullptr, actx, mctx,
                              &view->matchclients);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_view_acl(vconfig, config, "match-destinations", nullptr, actx, mctx,
                              &view->matchdestinations);
  if (result != KEL_R_SUCCESS) return result;

  result = configure_view_settings(view, maps);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_view_peers(view, config, vconfig, mctx);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_view_order(view, maps, mctx);
  if (result != KEL_R_SUCCESS) return result;

  // Cache and recursion ACLs, each falling back on the others and then
  // on the built-in defaults.
  result = configure_view_acl(vconfig, config, "allow-query-cache", nullptr, actx, mctx,
                              &view->cacheacl);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_view_acl(vconfig, config, "allow-query-cache-on", nullptr, actx, mctx,
                              &view->cacheonacl);
  if (result == KEL_R_SUCCESS && view->cacheonacl == nullptr) {
    result = view_acl_from_defaults("allow-query-cache-on", actx, mctx, &view->cacheonacl);
  }
  if (result != KEL_R_SUCCESS) return result;
  if (!wren) {
    result = configure_view_acl(vconfig, config, "allow-recursion", nullptr, actx, mctx,
                                &view->recursionacl);
    if (result != KEL_R_SUCCESS) return result;
    result = configure_view_acl(vconfig, config, "allow-recursion-on", nullptr, actx, mctx,
                                &view->recursiononacl);
    if (result != KEL_R_SUCCESS) return result;
  }
  // The fallbacks run in a fixed order. If only allow-recursion is set, it also governs the cache.
  // If neither is set and the view recurses, allow-query is tried for the cache, and the recursion
  // list then follows the cache list. Example: with just allow-query set, both slots end up with
  // the allow-query list.
  if (view->cacheacl == nullptr && view->recursionacl != nullptr) {
    dns_acl_attach(view->recursionacl, &view->cacheacl);
  }
  if (view->cacheacl == nullptr && view->recursion) {
    result = configure_view_acl(vconfig, config, "allow-query", nullptr, actx, mctx,
                                &view->cacheacl);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (view->recursion && view->recursionacl == nullptr && view->cacheacl != nullptr) {
    dns_acl_attach(view->cacheacl, &view->recursionacl);
  }
  // A recursing view must not end up with an empty recursion slot, so what the user's options left
  // open is taken from the built-in configuration. This also covers the "_wren" view, for which
  // the options were not read above.
  if (view->recursion) {
    if (view->recursionacl == nullptr) {
      result = view_acl_from_defaults("allow-recursion", actx, mctx, &view->recursionacl);
      if (result != KEL_R_SUCCESS) return result;
    }
    if (view->recursiononacl == nullptr) {
      result = view_acl_from_defaults("allow-recursion-on", actx, mctx, &view->recursiononacl);
      if (result != KEL_R_SUCCESS) return result;
    }
  }
  // Reached with nothing set by the user. A view without recursion refuses access to its cache
  // altogether, where a recursing one gets the built-in list.
  if (view->cacheacl == nullptr) {
    result = view->recursion ? view_acl_from_defaults("allow-query-cache", actx, mctx,
                                                      &view->cacheacl)
                             : dns_acl_none(mctx, &view->cacheacl);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Answers refused, and the sort list.
  result = configure_view_acl(vconfig, config, "deny-answer-addresses", "acl", actx, mctx,
                              &view->denyansweracl);
  // Each step runs only if the one before succeeded, and the shared check at the end returns the
  // first error. except-from is optional, and its table stays null when it is absent.
  if (result == KEL_R_SUCCESS) {
    result = configure_view_nametable(vconfig, config, "deny-answer-addresses", "except-from",
                                      mctx, &view->answeracl_exclude);
  }
  if (result == KEL_R_SUCCESS) {
    result = configure_view_nametable(vconfig, config, "deny-answer-aliases", "name", mctx,
                                      &view->denyanswernames);
  }
  if (result == KEL_R_SUCCESS) {
    result = configure_view_nametable(vconfig, config, "deny-answer-aliases", "except-from",
                                      mctx, &view->answernames_exclude);
  }
  if (result == KEL_R_SUCCESS) {
    result = configure_view_sortlist(vconfig, config, actx, mctx, &view->sortlist);
  }
  if (result != KEL_R_SUCCESS) return result;

  // Zone ACL defaults, after the zones (which may have filled them).
  ns_zonekeep_setzonefilled(view, zone_filled_slots(view));
  struct {
    const char *option;
    dns_acl_t **slot;
  } zoneacls[] = {{"allow-notify", &view->notifyacl},
                  {"allow-transfer", &view->transferacl},
                  {"allow-update", &view->updateacl},
                  {"allow-update-forwarding", &view->upfwdacl}};
  for (const auto &za : zoneacls) {
    // A slot that a zone has filled, or that take_shared_acls has taken from the old view, keeps
    // its list. Only empty ones get the built-in default.
    if (*za.slot != nullptr) continue;
    result = view_acl_from_defaults(za.option, actx, mctx, za.slot);
    if (result != KEL_R_SUCCESS) return result;
  }

  result = configure_view_acl(vconfig, config, "filter-aaaa", nullptr, actx, mctx,
                              &view->v4_aaaa_acl);
  if (result != KEL_R_SUCCESS) return result;

  // "dnssec-validation auto" trusts the built-in root key.
  obj = must_get(maps, "dnssec-validation");
  // The opposite of the boolean test: "yes" and "no" rely on the configured trust anchors, a word
  // such as "auto" brings in the built-in root key.
  bool auto_root = !cfg_obj_isboolean(obj);
  bool auto_dlv = false;
  // Runs before the keys are set up because it decides auto_dlv, which the next call takes as an
  // argument.
  result = configure_view_lookaside(view, vconfig, config, &auto_dlv);
  if (result != KEL_R_SUCCESS) return result;
  result = configure_view_dnsseckeys(view, vconfig, config, wrenkeys, auto_dlv, auto_root, mctx);
  if (result != KEL_R_SUCCESS) return result;
  if (view->resolver != nullptr) {
    // Cleared before the option is read, so that the names in force are exactly those of this
    // configuration, including none when the option is absent.
    dns_resolver_resetmustbesecure(view->resolver);
    obj = nullptr;
    if (ns_config_get(maps, "dnssec-must-be-secure", &obj) == KEL_R_SUCCESS) {
      result = mustbesecure(obj, view->resolver);
      if (result != KEL_R_SUCCESS) return result;
    }
  }

  configure_clientsperquery(view, maps);

  obj = nullptr;
  if (ns_config_get(maps, "rate-limit", &obj) == KEL_R_SUCCESS) {
    result = configure_rrl(view, config, obj, actx);
    if (result != KEL_R_SUCCESS) return result;
  }

  // Automatic empty zones: delegations below them are looked for in the
  // view's zone statements and in the zones added at run time alike.
  zonelists.push_back(nullptr);
  result = configure_empty_zones(view, maps, zonelists.data());
  if (result != KEL_R_SUCCESS) return result;
  // The new table only: the workers go on meanwhile.
  ns_loadpause_section ordering(dns_zt_count(view->zonetable));
  // Done at the very end because configure_empty_zones still adds zones to the table. The section
  // declared above lasts until the function returns and so covers this call.
  return order_zone_table(view);
}
