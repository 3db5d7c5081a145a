// Zone configuration: applies one "zone" statement to a zone object.
//
// Option lookups go zone options, the view's options, the global
// options, then the built-in defaults.  Because a kept zone object is
// configured again at every load, every setting is set each time,
// including "off" values and empty lists, so a setting removed from the
// configuration is cleared at the next load (auto-dnssec and
// dnssec-update-mode excepted: they only ever change the key options
// when given).
#pragma once

#include <kel/types.h>
#include <dns/types.h>
#include <kelcfg/cfg.h>

// The ACL kinds of configure_zone_acl.
enum ns_zoneacl_kind : unsigned int {
  ns_zoneacl_notify = 0,
  ns_zoneacl_query = 1,
  ns_zoneacl_queryon = 2,
  ns_zoneacl_transfer = 3,
  ns_zoneacl_update = 4,
  ns_zoneacl_updateforwarding = 5,
};

using ns_zone_aclsetter_t = void (*)(dns_zone_t *zone, dns_acl_t *acl);
using ns_zone_aclclearer_t = void (*)(dns_zone_t *zone);

// Configures zone (and raw, the unsigned companion of an inline-signing
// zone, or NULL) from the statement zconfig of view vconfig (NULL without
// views) of config (may be NULL).  On failure the settings made before
// the failing step stay; the caller drops the zone.
kel_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                               const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                               dns_zone_t *zone, dns_zone_t *raw);

// The part of zone's configuration that lives in its view and the server:
// the ACLs it takes from the view, options or defaults (shared through
// the view it is in now) and its own ACLs, and the reservations of the
// ports of its notify and transfer sources (which it must have already).
// ns_zone_configure ends with it; a zone kept through a reload exactly as
// it was configured gets only this, so that it ends up as a zone
// configured again would.
kel_result_t ns_zone_configure_shared(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                      const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                                      dns_zone_t *zone, dns_zone_t *raw);

// The part of ns_zone_configure_shared that lives in the server: the
// reservations of the zone's notify and transfer source ports and the
// warning about updates allowed by address.  A zone kept through a reload
// in a view that took its namesake's shared ACLs gets only this: it holds
// those ACLs already.
void ns_zone_configure_server(const cfg_obj_t *zconfig, dns_zone_t *zone, dns_zone_t *raw);

// Whether the zone object of the configuration in service can serve the
// statement zconfig: same type, same file, same inline-signing, and not
// static-stub.  Each refusal is logged at debug level 1.
bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig);

// The ACL of kind for zone: the zone statement's own, else the view's
// shared one, else the view options, the global options or the
// defaults (compiled once and shared through the view); none found
// clears it.  Any of zconfig, vconfig and config may be NULL.
kel_result_t ns_zone_configureacl(const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                  const cfg_obj_t *config, ns_zoneacl_kind kind,
                                  cfg_aclconfctx_t *actx, dns_zone_t *zone,
                                  ns_zone_aclsetter_t setzacl,
                                  ns_zone_aclclearer_t clearzacl);

// The zone type of the zone options' "type" word (which must be there).
dns_zonetype_t ns_zone_typefromconfig(const cfg_obj_t *zoptions);

// Splits text in place into blank- or tab-separated words: *argvp gets an
// array of exactly *argcp pointers from mctx (free with kel_mem_put of
// *argcp pointers; none with 0 words).  KEL_R_NOMEMORY.
kel_result_t ns_zone_strtoargv(kel_mem_t *mctx, char *text, unsigned int *argcp,
                               char ***argvp);

