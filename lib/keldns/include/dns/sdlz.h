// Database-zone drivers: a driver registers a table of methods under a
// name; a view's `dlz` statement whose database text begins with that
// name gets one instance of the driver, which then serves every zone it
// says it has (findzone).  Lookups of such zones go through dns_db_find as
// for any zone: each find asks the driver for the names from the apex down
// to the looked-up name (and the wildcard of the closest name that
// exists), so zone cuts, CNAME, wildcards and no-data come out as from a
// loaded zone.  Transfers read all-nodes; zones the driver declares
// writeable take updates through its version and record methods.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/clientinfo.h>
#include <dns/sdb.h>
#include <dns/types.h>

// A lookup's records are given as the simple-database drivers give them.
using dns_sdlzlookup_t = dns_sdblookup_t;
struct dns_sdlzallnodes;  using dns_sdlzallnodes_t = dns_sdlzallnodes;
struct dns_sdlzimplementation;  using dns_sdlzimplementation_t = dns_sdlzimplementation;

// Zone names are absolute texts without the final dot; owner names are
// relative to the zone ("@" at the apex) with DNS_SDLZFLAG_RELATIVEOWNER.
using dns_sdlzcreate_t = kel_result_t (*)(const char *dlzname, unsigned int argc, char *argv[],
                                          void *driverarg, void **dbdata);
using dns_sdlzdestroy_t = void (*)(void *driverarg, void *dbdata);
using dns_sdlzfindzone_t = kel_result_t (*)(void *driverarg, void *dbdata, const char *name);
using dns_sdlzlookupfunc_t = kel_result_t (*)(const char *zone, const char *name,
                                              void *driverarg, void *dbdata,
                                              dns_sdlzlookup_t *lookup,
                                              dns_clientinfomethods_t *methods,
                                              dns_clientinfo_t *clientinfo);
using dns_sdlzauthorityfunc_t = kel_result_t (*)(const char *zone, void *driverarg,
                                                 void *dbdata, dns_sdlzlookup_t *lookup);
using dns_sdlzallnodesfunc_t = kel_result_t (*)(const char *zone, void *driverarg,
                                                void *dbdata, dns_sdlzallnodes_t *allnodes);
using dns_sdlzallowzonexfr_t = kel_result_t (*)(void *driverarg, void *dbdata,
                                                const char *name, const char *client);
using dns_sdlznewversion_t = kel_result_t (*)(const char *zone, void *driverarg, void *dbdata,
                                              void **versionp);
// The result of a commit: anything but success means the update was not
// stored.  A rollback's result is not looked at.
using dns_sdlzcloseversion_t = kel_result_t (*)(const char *zone, bool commit, void *driverarg,
                                                void *dbdata, void **versionp);
using dns_sdlzconfigure_t = kel_result_t (*)(dns_view_t *view, void *driverarg, void *dbdata);
using dns_sdlzssumatch_t = bool (*)(const char *signer, const char *name, const char *tcpaddr,
                                    const char *type, const char *key, std::uint32_t keydatalen,
                                    unsigned char *keydata, void *driverarg, void *dbdata);
// Record texts are master-file lines: "name ttl class type rdata".
using dns_sdlzmodrdataset_t = kel_result_t (*)(const char *name, const char *rdatastr,
                                               void *driverarg, void *dbdata, void *version);
using dns_sdlzdelrdataset_t = kel_result_t (*)(const char *name, const char *type,
                                               void *driverarg, void *dbdata, void *version);

struct dns_sdlzmethods {
  dns_sdlzcreate_t create;
  dns_sdlzdestroy_t destroy;
  dns_sdlzfindzone_t findzone;
  dns_sdlzlookupfunc_t lookup;
  dns_sdlzauthorityfunc_t authority;
  dns_sdlzallnodesfunc_t allnodes;
  dns_sdlzallowzonexfr_t allowzonexfr;
  dns_sdlznewversion_t newversion;
  dns_sdlzcloseversion_t closeversion;
  dns_sdlzconfigure_t configure;
  dns_sdlzssumatch_t ssumatch;
  dns_sdlzmodrdataset_t addrdataset;
  dns_sdlzmodrdataset_t subtractrdataset;
  dns_sdlzdelrdataset_t delrdataset;
};
using dns_sdlzmethods_t = dns_sdlzmethods;

enum : unsigned int {
  // The driver may be called from several threads at once; without it the
  // framework calls it under a lock of the instance.
  DNS_SDLZFLAG_THREADSAFE = 0x01,
  DNS_SDLZFLAG_RELATIVEOWNER = 0x02,
  DNS_SDLZFLAG_RELATIVERDATA = 0x04,
};

// KEL_R_EXISTS when a driver of that name is registered.
kel_result_t dns_sdlzregister(const char *drivername, const dns_sdlzmethods_t *methods,
                              void *driverarg, unsigned int flags, kel_mem_t *mctx,
                              dns_sdlzimplementation_t **sdlzimp);
void dns_sdlzunregister(dns_sdlzimplementation_t **sdlzimp);

// A record of a lookup (owner: the looked-up name) or of an all-nodes walk
// (owner `name`, relative to the zone unless it ends in a dot; "@" is the
// apex).  Bad text gives DNS_R_SYNTAX or the parser's result.
kel_result_t dns_sdlz_putrr(dns_sdlzlookup_t *lookup, const char *type, dns_ttl_t ttl,
                            const char *data);
kel_result_t dns_sdlz_putnamedrr(dns_sdlzallnodes_t *allnodes, const char *name,
                                 const char *type, dns_ttl_t ttl, const char *data);
