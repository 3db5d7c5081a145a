// The zone statements of the configuration in service.  A reload keeps a
// zone as it is when its statement and everything it inherits (the
// configuration's statements other than zones and views, its view's
// statement other than its zones, the session key's name) are equal to
// those it was configured from: configuring it again would set every
// value it already has.  Such a zone gets only ns_zone_configure_shared.
//
// Used by the configuration load only (which runs on the server's
// exclusive task; loads never overlap).
#pragma once

#include <dns/types.h>
#include <kelcfg/cfg.h>
#include <wren9/check.h>

// A load with its parsed configuration begins, before any view is built;
// session_keyname is the session key's name of this load (may be NULL);
// unchanged, the configuration check's verdicts against the configuration
// in service (zone statement -> its equal namesake there: the map of
// wren9_check_kestrelconf_since), taken as found.
using ns_zonekeep_verdicts_t = wren9_unchanged_t;
void ns_zonekeep_begin(const cfg_obj_t *config, const dns_name_t *session_keyname,
                       ns_zonekeep_verdicts_t unchanged = {});

// Whether zone, in service in the view of the same name, was configured by
// the last load from a statement equal to zconfig in an equal context;
// vconfig is its view statement in the new configuration (NULL for the
// view of a configuration without views).  Zones added at run time never
// are.
bool ns_zonekeep_unchanged(dns_zone_t *zone, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig);

// The zone (a reference) the last load configured from the namesake of
// zconfig, when the configuration check found zconfig equal to it, or
// NULL.  It may have left its view since (the caller looks).
dns_zone_t *ns_zonekeep_namesake(const cfg_obj_t *zconfig);

// The configuration in service (it passed the configuration check), or
// NULL before the first load.
const cfg_obj_t *ns_zonekeep_inservice();

// Whether the view statement vconfig (NULL: the view of a configuration
// without views) and everything it inherits are as they were in service.
bool ns_zonekeep_viewunchanged(const cfg_obj_t *vconfig);

// The zone ACL slots of view (one bit per ns_zoneacl_kind) that its zones
// filled, before the rest got the defaults: recorded at the end of the
// view's zones, looked up for the view in service by the next load.
void ns_zonekeep_setzonefilled(const dns_view_t *view, unsigned int slots);
unsigned int ns_zonekeep_zonefilled(const dns_view_t *view);

// How many zones the load in progress kept and recorded so far.
unsigned int ns_zonekeep_keptcount();
unsigned int ns_zonekeep_recordcount();

// The load configured (or kept) zone from zconfig, a statement of the
// configuration it began with or of the built-in views; origin_as_written:
// the zone's origin is the statement's name parsed, case and all (only
// such a zone is a namesake: ns_zonekeep_namesake).
void ns_zonekeep_record(dns_zone_t *zone, const cfg_obj_t *zconfig, bool origin_as_written);

// A kept zone (and its raw twin, or NULL) goes on serving in the view in
// service while the load builds its new view: it joins view, where it is
// mounted already, when the load's views go into service.
void ns_zonekeep_joinlater(dns_zone_t *zone, dns_zone_t *raw, dns_view_t *view);

// The kept zones join their new views: with the workers paused, just
// before the new views go into service.
void ns_zonekeep_join();

// The load's views are in service: the configuration *configp (the
// caller's reference, taken; *configp becomes NULL) is the one in service,
// and the one it replaces is kept until ns_zonekeep_release_retired.
void ns_zonekeep_commit(cfg_obj_t **configp);

// Frees the configuration the last load replaced: after the loads of the
// zones have begun, so that they need not wait for it.  The next load, and
// shutdown, do it too.
void ns_zonekeep_release_retired();

// The load failed (or never began): the configuration in service stays,
// and the kept zones stay in their views.
void ns_zonekeep_abort();

// At shutdown: the configuration in service is released.
void ns_zonekeep_shutdown();
