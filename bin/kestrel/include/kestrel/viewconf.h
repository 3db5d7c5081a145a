// View configuration: the views of one configuration load, their caches
// (shared between views or kept across reloads), their access lists and
// name tables, the zones of their zone statements (kept across reloads
// when the zone object of the configuration in service still fits) and
// their automatic empty zones.
//
// Everything here runs on the server task while a load holds exclusive
// mode; "the configuration in service" is ns_g_server's view list, which
// the load swaps for the new one only after every view was configured.
#pragma once

#include <memory>

#include <dns/types.h>
#include <dns/view.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>
#include <kestrel/server.h>

using ns_cachelist_t = ns_list<ns_cache_t>;

// The entries of a view's new-zone file as addzone and delzone keep them
// (controlcmd_newzone.cpp).
struct newzone_entries;

// The per-view context of zones added at run time: what a later addzone
// needs, and the parsed new-zone file (or none) as the load read it.
// Once a command has run in the view, `entries` holds the file's entries
// as they are now and nzconfig is no longer changed.
struct newzone_cfgctx {
  kel_mem_t *mctx = nullptr;
  cfg_parser_t *conf_parser = nullptr;
  cfg_obj_t *config = nullptr;
  cfg_parser_t *nzparser = nullptr;
  cfg_obj_t *nzconfig = nullptr;
  cfg_aclconfctx_t *actx = nullptr;
  std::shared_ptr<newzone_entries> entries;
};
using newzone_cfgctx_t = newzone_cfgctx;
void newzone_cfgctx_destroy(void **cfgp);

// Name and class of a view statement ("_default" and IN for none).  *namep
// must be NULL; both outputs are always written.
kel_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep,
                          dns_rdataclass_t *classp);
kel_result_t find_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                       dns_view_t **viewp);
// Appends a new view to the list (which keeps the creation reference) and
// gives the caller a reference; KEL_R_EXISTS for a second view of the
// same name and class.
kel_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                         dns_view_t **viewp);

// Whether the view takes zones at run time; when it does, the context
// with the parsed new-zone file.  KEL_R_NOMEMORY only.
kel_result_t setup_newzones(dns_view_t *view, cfg_obj_t *config, const cfg_obj_t *vconfig,
                            cfg_parser_t *parser, cfg_aclconfctx_t *actx);
// The number of zone statements in the map.
int count_zones(const cfg_obj_t *conf);

kel_result_t configure_view(dns_view_t *view, cfg_obj_t *config, const cfg_obj_t *vconfig,
                            ns_cachelist_t *cachelist, const cfg_obj_t *wrenkeys,
                            kel_mem_t *mctx, cfg_aclconfctx_t *actx, bool need_hints);

// One zone statement of the view (added: it comes from the new-zone
// file).
kel_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                            const cfg_obj_t *vconfig, kel_mem_t *mctx, dns_view_t *view,
                            cfg_aclconfctx_t *actx, bool added);

// Forwarding below origin (the root for the view's own forwarders): an
// empty forwarders list switches forwarding off there.
kel_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view,
                               const dns_name_t *origin, const cfg_obj_t *forwarders,
                               const cfg_obj_t *forwardtype);

// The view-level builders: the view statement's options, then the
// configuration's options block (never the built-in defaults unless
// ns_g_config is passed as the configuration and no view statement).
kel_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                const char *aclname, const char *acltuplename,
                                cfg_aclconfctx_t *actx, kel_mem_t *mctx, dns_acl_t **aclp);
kel_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                     dns_acl_t **aclp);
kel_result_t configure_view_nametable(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                      const char *confname, const char *conftuplename,
                                      kel_mem_t *mctx, dns_rbt_t **rbtp);

// Cache sharing within a load and reuse across loads.
ns_cache_t *cachelist_find(ns_cachelist_t *cachelist, const char *cachename);
bool cache_reusable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl);
bool cache_sharable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl,
                    unsigned int new_cleaning_interval, std::uint64_t new_max_cache_size);
// Frees every entry of the list (and its cache reference).
void cachelist_clear(ns_cachelist_t *cachelist);

// Whether name is on the disable-empty-zone list.
bool on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *zonename);
