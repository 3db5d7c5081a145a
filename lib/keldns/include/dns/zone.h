// Zones: a zone's settings, its database and its journal.  This module
// holds what loading, checking and dumping need; the daemon's maintenance
// (transfers, notify, timers, signing) extends the same object in further
// modules of lib/keldns/zone/.
//
// Loading (dns_zone_load) reads the master file (text or raw) into a new
// database, applies the journal unless DNS_ZONEOPT_NOMERGE, runs the
// checks the option bits select and, when all pass, makes the database
// the zone's.  Every finding is logged through dns_zone_log ("zone
// <name>/<class>: ..."); the texts are kept together in
// lib/keldns/zone/messages.h.  A failed load leaves the zone as it was.
//
// The checks, by option bit:
//   - the master-file reader: check-names (0x800/0x1000), non-terminal
//     wildcards (0x2000), MX and NS targets that look like addresses
//     (0x4000/0x8000, 0x80/0x100);
//   - while loading: a second CNAME or DNAME at a name, CNAME beside other
//     data (always fatal); records repeated apart in the file (0x20000000
//     warn, 0x40000000 fail; repeats on consecutive lines are merged by
//     the reader before the zone sees them);
//   - master, slave and redirect zones (and any with 0x10): exactly one
//     SOA and, unless 0x40000, NS records at the apex;
//   - master zones with 0x10000, for NS, MX and SRV targets inside the
//     zone: a CNAME or a DNAME above fails (MX: 0x80000 warn, 0x100000
//     ignore; SRV: 0x200000, 0x400000); no address records warns or fails
//     as 0x80/0x100 (NS) and 0x4000/0x8000 (MX) say, SRV warns; a
//     delegation's own glue (or the apex servers' glue below a delegation)
//     missing always fails; glue under a sibling delegation only with
//     0x20000.  Targets outside the zone go to the check callbacks;
//   - master zones with 0x80000000: SPF records without an SPF TXT record
//     warn.
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/types.h>

#include <dns/master.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/update.h>

// Option bits (the numbers callers pass are fixed).
enum : unsigned int {
  DNS_ZONEOPT_CHECKAPEX = 0x00000010,       // apex has SOA and NS (checkers)
  DNS_ZONEOPT_IXFRFROMDIFFS = 0x00000020,
  DNS_ZONEOPT_NOMERGE = 0x00000040,         // journal not applied at load
  DNS_ZONEOPT_CHECKNS = 0x00000080,         // NS targets need addresses: warn
  DNS_ZONEOPT_FATALNS = 0x00000100,         // ... fail
  DNS_ZONEOPT_MULTIMASTER = 0x00000200,
  DNS_ZONEOPT_USEALTXFRSRC = 0x00000400,
  DNS_ZONEOPT_CHECKNAMES = 0x00000800,      // check-names: warn
  DNS_ZONEOPT_CHECKNAMESFAIL = 0x00001000,  // ... fail
  DNS_ZONEOPT_CHECKWILDCARD = 0x00002000,
  DNS_ZONEOPT_CHECKMX = 0x00004000,         // MX target looks like an address: warn
  DNS_ZONEOPT_CHECKMXFAIL = 0x00008000,     // ... fail
  DNS_ZONEOPT_CHECKINTEGRITY = 0x00010000,
  DNS_ZONEOPT_CHECKSIBLING = 0x00020000,
  DNS_ZONEOPT_NOCHECKNS = 0x00040000,       // key and empty zones: no NS checks
  DNS_ZONEOPT_WARNMXCNAME = 0x00080000,
  DNS_ZONEOPT_IGNOREMXCNAME = 0x00100000,
  DNS_ZONEOPT_WARNSRVCNAME = 0x00200000,
  DNS_ZONEOPT_IGNORESRVCNAME = 0x00400000,
  DNS_ZONEOPT_UPDATECHECKKSK = 0x00800000,
  DNS_ZONEOPT_TRYTCPREFRESH = 0x01000000,
  DNS_ZONEOPT_NOTIFYTOSOA = 0x02000000,
  DNS_ZONEOPT_NSEC3TESTZONE = 0x04000000,
  DNS_ZONEOPT_SECURETOINSECURE = 0x08000000,
  DNS_ZONEOPT_DNSKEYKSKONLY = 0x10000000,
  DNS_ZONEOPT_CHECKDUPRR = 0x20000000,
  DNS_ZONEOPT_CHECKDUPRRFAIL = 0x40000000,
  DNS_ZONEOPT_CHECKSPF = 0x80000000,
};

// Asked about a target outside the zone (or one the zone cannot judge):
// true accepts it.  name is the target, owner the record's owner.
using dns_checkmxfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name,
                                   const dns_name_t *owner);
using dns_checknsfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name,
                                   const dns_name_t *owner);
using dns_checksrvfunc_t = bool (*)(dns_zone_t *zone, const dns_name_t *name,
                                    const dns_name_t *owner);

// Life cycle.  A new zone has type none, class IN, no origin, no file,
// the database type "rbt" and no options.
kel_result_t dns_zone_create(dns_zone_t **zonep, kel_mem_t *mctx);
void dns_zone_attach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_detach(dns_zone_t **zonep);
kel_mem_t *dns_zone_getmctx(dns_zone_t *zone);

// Identity.
kel_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin);
dns_name_t *dns_zone_getorigin(dns_zone_t *zone);
void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass);
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone);
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type);
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone);
// "<origin>/<class>" (origin without its final dot, "." for the root),
// truncated to fit len.
void dns_zone_name(dns_zone_t *zone, char *buf, std::size_t len);

// Files.  setfile2 also sets the format (text 1, raw 2); setfile keeps
// text.  The journal defaults to the master file's name plus ".jnl".
kel_result_t dns_zone_setfile(dns_zone_t *zone, const char *file);
kel_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file,
                               dns_masterformat_t format);
const char *dns_zone_getfile(dns_zone_t *zone);
dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone);
kel_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal);
const char *dns_zone_getjournal(dns_zone_t *zone);
// The database implementation and its arguments (argv[0] is the name).
kel_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc,
                                const char *const *dbargv);

// Options.
void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value);
unsigned int dns_zone_getoptions(dns_zone_t *zone);
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx);
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns);
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv);
void dns_zone_setserialupdatemethod(dns_zone_t *zone, dns_updatemethod_t method);
dns_updatemethod_t dns_zone_getserialupdatemethod(dns_zone_t *zone);
// The raw-format header given to raw dumps (-L of the compiler).
void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header);

// Loading, synchronous: every call reads the file again.  Success, or
// the failure: the master file's error, DNS_R_BADZONE when a check
// failed, or the journal's error.
kel_result_t dns_zone_load(dns_zone_t *zone);
// The loaded database (a reference): DNS_R_NOTLOADED before a load.
kel_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp);
// The serial of the loaded zone: getserial2 gives DNS_R_NOTLOADED before
// a load; getserial gives 0 then.
kel_result_t dns_zone_getserial2(dns_zone_t *zone, std::uint32_t *serialp);
std::uint32_t dns_zone_getserial(dns_zone_t *zone);

// Dumping.  dumptostream3 writes the current version to an open stream
// (format text 1 or raw 2, raw version 0 or 1); dns_zone_dump writes the
// zone's file in its format through a temporary file and a rename, so a
// failed dump never destroys the existing file.
kel_result_t dns_zone_dumptostream3(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style,
                                    std::uint32_t rawversion);
kel_result_t dns_zone_dumptostream2(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style);
kel_result_t dns_zone_dump(dns_zone_t *zone);

// Logs "zone <name>: <message>" in the DNS library's "general" category,
// module "dns/zone" (nothing without dns_lctx).
void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dns_zone_logc(dns_zone_t *zone, kel_logcategory_t *category, int level,
                   const char *fmt, ...) __attribute__((format(printf, 4, 5)));
