// Simple databases: drivers that compute a zone's records on demand.  A
// driver registers under a name; a zone whose database type (first word
// of its "database" text) is that name gets a database of this adaptor,
// which asks the driver for the records of each looked-up name and
// answers dns_db_find from them.
//
// Results are those of a zone without DNSSEC: no NSEC records, issecure
// false, NXDOMAIN for a name the driver does not know (never
// KEL_R_NOTFOUND), NXRRSET for a known name without the type, CNAME
// when the name has one.  A driver failure other than KEL_R_NOTFOUND is
// answered with DNS_R_SERVFAIL and a log line.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/clientinfo.h>
#include <dns/types.h>

struct dns_sdblookup;    using dns_sdblookup_t = dns_sdblookup;
// All-nodes walks (zone transfers of driver zones) are not offered: the
// adaptor's iterator gives KEL_R_NOTIMPLEMENTED and allnodes is not called.
struct dns_sdballnodes;  using dns_sdballnodes_t = dns_sdballnodes;

// Text names relative to the zone when DNS_SDBFLAG_RELATIVEOWNER ("@" is
// the apex), absolute otherwise.
using dns_sdblookupfunc_t = kel_result_t (*)(const char *zone, const char *name,
                                             void *dbdata, dns_sdblookup_t *lookup,
                                             dns_clientinfomethods_t *methods,
                                             dns_clientinfo_t *clientinfo);
// DNS_SDBFLAG_DNS64: the zone and the name (relative to it; no labels at
// the apex) as DNS names.
using dns_sdblookup2func_t = kel_result_t (*)(const dns_name_t *zone,
                                              const dns_name_t *name, void *dbdata,
                                              dns_sdblookup_t *lookup,
                                              dns_clientinfomethods_t *methods,
                                              dns_clientinfo_t *clientinfo);
using dns_sdbauthorityfunc_t = kel_result_t (*)(const char *zone, void *dbdata,
                                                dns_sdblookup_t *lookup);
using dns_sdballnodesfunc_t = kel_result_t (*)(const char *zone, void *dbdata,
                                               dns_sdballnodes_t *allnodes);
using dns_sdbcreatefunc_t = kel_result_t (*)(const char *zone, int argc, char **argv,
                                             void *driverdata, void **dbdata);
using dns_sdbdestroyfunc_t = void (*)(const char *zone, void *driverdata, void **dbdata);

struct dns_sdbmethods {
  dns_sdblookupfunc_t lookup;
  dns_sdbauthorityfunc_t authority;
  dns_sdballnodesfunc_t allnodes;
  dns_sdbcreatefunc_t create;
  dns_sdbdestroyfunc_t destroy;
  dns_sdblookup2func_t lookup2;
};
using dns_sdbmethods_t = dns_sdbmethods;

enum : unsigned int {
  DNS_SDBFLAG_RELATIVEOWNER = 0x01,
  DNS_SDBFLAG_RELATIVERDATA = 0x02,
  DNS_SDBFLAG_THREADSAFE = 0x04,
  DNS_SDBFLAG_DNS64 = 0x08,
};

// KEL_R_EXISTS when a database implementation of that name exists.
kel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                              void *driverdata, unsigned int flags, kel_mem_t *mctx,
                              dns_sdbimplementation_t **sdbimp);
void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp);

// Record output of lookup and authority.  putrr: type mnemonic and rdata
// text (names relative to the zone with DNS_SDBFLAG_RELATIVERDATA);
// putrdata: wire-form rdata.  putsoa: primary name, mailbox and serial;
// refresh 28800, retry 7200, expire 604800, minimum 86400, TTL 86400.
// Bad text gives DNS_R_SYNTAX (or the parser's result).
kel_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                           const char *data);
kel_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                              const unsigned char *rdata, unsigned int rdlen);
kel_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname,
                            std::uint32_t serial);
