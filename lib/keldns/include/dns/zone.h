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
//     data (always fatal); repeated records (0x20000000 warn, 0x40000000
//     fail), wherever they are in the file.  These findings carry the file
//     and line of the record;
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

#include <kel/event.h>
#include <kel/sockaddr.h>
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

// Dial-up, notify and statistics enumerations (the numbers are fixed).
enum dns_dialuptype_t : unsigned int {
  dns_dialuptype_no = 0,
  dns_dialuptype_yes = 1,
  dns_dialuptype_notify = 2,
  dns_dialuptype_notifypassive = 3,
  dns_dialuptype_refresh = 4,
  dns_dialuptype_passive = 5,
};
enum dns_notifytype_t : unsigned int {
  dns_notifytype_no = 0,
  dns_notifytype_yes = 1,
  dns_notifytype_explicit = 2,
  dns_notifytype_masteronly = 3,
};
enum dns_zonestat_level_t : unsigned int {
  dns_zonestat_none = 0,
  dns_zonestat_terse = 1,
  dns_zonestat_full = 2,
};

// Key options (setkeyopt, getkeyopts; fixed).
enum : unsigned int {
  DNS_ZONEKEY_ALLOW = 0x00000001,     // keys may be managed by updates
  DNS_ZONEKEY_MAINTAIN = 0x00000002,  // keys are read and used on a schedule
  DNS_ZONEKEY_NORESIGN = 0x00000010,  // no re-signing by the zone itself
};

// Whether a message from src to dst signed with key (or none) would be
// served by view; registered by the daemon (setisself).
using dns_isselffunc_t = bool (*)(dns_view_t *view, dns_tsigkey_t *key,
                                  const kel_sockaddr_t *srcaddr,
                                  const kel_sockaddr_t *dstaddr,
                                  dns_rdataclass_t rdclass, void *arg);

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
// The database arguments as a NULL-terminated vector in one block from
// mctx (free it with kel_mem_free(mctx, argv)).
kel_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argvp, kel_mem_t *mctx);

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

// Loading, synchronous.  A zone loaded from its file before gets
// DNS_R_UPTODATE, reading nothing, while the file, its format, the
// journal and the option bits are as that load found them (neither file
// touched since); any change reads the file again.  Success, or the
// failure: the master file's error, DNS_R_BADZONE when a check
// failed, or the journal's error.  A zone whose database type (setdbtype)
// is a persistent implementation other than "rbt" (a simple-database
// driver, say) needs no file: its database is created and used as it is,
// and a second load of the same type gives DNS_R_UPTODATE.
kel_result_t dns_zone_load(dns_zone_t *zone);
// Loads a zone that has never been loaded; success, doing nothing, for a
// loaded one.  Otherwise what dns_zone_load returns.
kel_result_t dns_zone_loadnew(dns_zone_t *zone);
// Loads the zone (as dns_zone_load) and, when the load succeeds or finds
// the zone up to date, lets updates in again.  A failed load leaves the
// zone frozen: its file is what the operator must mend first.
kel_result_t dns_zone_loadandthaw(dns_zone_t *zone);
// Makes db (a reference is taken) the zone's database, as a load would;
// with dump, a zone with a file writes it out.  A zone without a file
// whose database was given this way loads as DNS_R_UPTODATE.
kel_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump);
// Writes a loaded dynamic zone's data to its file (dns_zone_dump) when
// they differ from what the file holds; success, writing nothing, for a
// static, unloaded or unchanged zone and for a persistent database.
kel_result_t dns_zone_flush(dns_zone_t *zone);
// dns_zone_flush, then, when it succeeded, removes the zone's journal;
// both under the zone's journal lock, so no journal write can fall
// between them.  While an incoming transfer has the journal open the
// removal is made when the transfer ends (after a flush of its data).
// Returns the flush's result.
kel_result_t dns_zone_flushandremovejournal(dns_zone_t *zone);
// The zone's journal lock, for a writer of the journal outside this
// library: held over the journal write and the commit of its version.
void dns_zone_lockjournal(dns_zone_t *zone);
void dns_zone_unlockjournal(dns_zone_t *zone);
// Dial-up maintenance: refresh and notify happen on the zone task's
// timers, which this module does not run yet, so this does nothing.
void dns_zone_dialup(dns_zone_t *zone);
// The loaded database (a reference): DNS_R_NOTLOADED before a load.
kel_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp);
// Whether db (to which the caller holds a reference) is the zone's current
// database; takes no lock, for readers that keep a database between
// requests.
bool dns_zone_dbis(dns_zone_t *zone, const dns_db_t *db);
// The serial of the loaded zone: getserial2 gives DNS_R_NOTLOADED before
// a load; getserial gives 0 then.
kel_result_t dns_zone_getserial2(dns_zone_t *zone, std::uint32_t *serialp);
std::uint32_t dns_zone_getserial(dns_zone_t *zone);

// Checks of a dynamic update.  checknames applies check-names to one
// record (DNS_R_BADNAME when the zone fails on bad names, success with a
// warning when it only warns); nscheck counts the apex NS problems of a
// version (no NS rrset, a server inside the zone without an address);
// delegationcheck counts what the load's integrity checks would refuse at
// the delegations (or names) a diff changed: glue missing below a cut,
// a server that is an alias;
// markdirty notes that the zone's file no longer holds its data, so the
// next flush writes it.
kel_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *name,
                                 const dns_rdata_t *rdata);
unsigned int dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version);
unsigned int dns_zone_delegationcheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_diff_t *diff);
void dns_zone_markdirty(dns_zone_t *zone);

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

// ---------------------------------------------------------------------
// Settings the daemon's zone configuration applies at every load.  They
// are kept and read back; the modules that act on them (notify,
// transfers, updates, signing) read them from the zone.  Every setter
// replaces the previous value, so a setting removed from the
// configuration is cleared at the next load.

// Tasks, counters, the view.  settask replaces the zone's task (a
// reference); gettask gives a new reference (KEL_R_NOTFOUND without one).
// The view is held weakly: the view owns its zones.
void dns_zone_settask(dns_zone_t *zone, kel_task_t *task);
kel_result_t dns_zone_gettask(dns_zone_t *zone, kel_task_t **taskp);
void dns_zone_setview(dns_zone_t *zone, dns_view_t *view);
dns_view_t *dns_zone_getview(dns_zone_t *zone);
// The view's additional-data cache (a reference, or NULL for none).
void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache);
dns_acache_t *dns_zone_getacache(dns_zone_t *zone);
// The server's zone counters (a reference, or NULL).
void dns_zone_setstats(dns_zone_t *zone, kel_stats_t *stats);
kel_stats_t *dns_zone_getstats(dns_zone_t *zone);
void dns_zone_setstatlevel(dns_zone_t *zone, dns_zonestat_level_t level);
dns_zonestat_level_t dns_zone_getstatlevel(dns_zone_t *zone);
// Per-zone request counters (a reference, or NULL for none).
void dns_zone_setrequeststats(dns_zone_t *zone, kel_stats_t *stats);
kel_stats_t *dns_zone_getrequeststats(dns_zone_t *zone);
// Zones added at run time (the new-zone file).
void dns_zone_setadded(dns_zone_t *zone, bool added);
bool dns_zone_getadded(dns_zone_t *zone);

// ACLs.  set attaches a reference (replacing any), clear drops it, get
// returns the zone's ACL without a reference (NULL: none), valid while
// the zone keeps it.
void dns_zone_setnotifyacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setqueryacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setqueryonacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setxfracl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setupdateacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setforwardacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearnotifyacl(dns_zone_t *zone);
void dns_zone_clearqueryacl(dns_zone_t *zone);
void dns_zone_clearqueryonacl(dns_zone_t *zone);
void dns_zone_clearxfracl(dns_zone_t *zone);
void dns_zone_clearupdateacl(dns_zone_t *zone);
void dns_zone_clearforwardacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getnotifyacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryonacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getxfracl(dns_zone_t *zone);
dns_acl_t *dns_zone_getupdateacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getforwardacl(dns_zone_t *zone);
// The update policy, kept as given (the caller's object outlives the
// zone's use of it: the configuration replaces it at every load).
void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table);
dns_ssutable_t *dns_zone_getssutable(dns_zone_t *zone);
// Updates refused while frozen; dynamic: a master zone that takes
// updates (update ACL or policy) or a zone filled by transfers.
void dns_zone_setupdatedisabled(dns_zone_t *zone, bool state);
bool dns_zone_getupdatedisabled(dns_zone_t *zone);
bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze);

// Notify.
void dns_zone_setnotifytype(dns_zone_t *zone, dns_notifytype_t notifytype);
dns_notifytype_t dns_zone_getnotifytype(dns_zone_t *zone);
void dns_zone_setdialup(dns_zone_t *zone, dns_dialuptype_t dialup);
dns_dialuptype_t dns_zone_getdialup(dns_zone_t *zone);
void dns_zone_setnotifydelay(dns_zone_t *zone, std::uint32_t delay);  // seconds
std::uint32_t dns_zone_getnotifydelay(dns_zone_t *zone);
// Address lists are copied; keynames[i] (keynames itself may be NULL)
// names the TSIG key for address i, or NULL for none.  count 0 clears.
kel_result_t dns_zone_setalsonotify(dns_zone_t *zone, const kel_sockaddr_t *notify,
                                    std::uint32_t count);
kel_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const kel_sockaddr_t *notify,
                                            dns_name_t **keynames, std::uint32_t count);
std::uint32_t dns_zone_getalsonotifycount(dns_zone_t *zone);
// Entry i (below the count) copied out; *keyp (when keyp is not NULL)
// gets the key name, copied into key, or NULL.
void dns_zone_getalsonotify(dns_zone_t *zone, std::uint32_t i, kel_sockaddr_t *addr,
                            dns_name_t *key, dns_name_t **keyp);
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg);
dns_isselffunc_t dns_zone_getisself(dns_zone_t *zone, void **argp);

// Masters, as also-notify.
kel_result_t dns_zone_setmasters(dns_zone_t *zone, const kel_sockaddr_t *masters,
                                 std::uint32_t count);
kel_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const kel_sockaddr_t *masters,
                                         dns_name_t **keynames, std::uint32_t count);
std::uint32_t dns_zone_getmasterscount(dns_zone_t *zone);
void dns_zone_getmaster(dns_zone_t *zone, std::uint32_t i, kel_sockaddr_t *addr,
                        dns_name_t *key, dns_name_t **keyp);

// Source addresses.  A source must be of its family (IPv4 for the 4
// setters, IPv6 for the 6 ones); new zones have the wildcard address.
kel_result_t dns_zone_setnotifysrc4(dns_zone_t *zone, const kel_sockaddr_t *src);
kel_result_t dns_zone_setnotifysrc6(dns_zone_t *zone, const kel_sockaddr_t *src);
kel_result_t dns_zone_setxfrsource4(dns_zone_t *zone, const kel_sockaddr_t *src);
kel_result_t dns_zone_setxfrsource6(dns_zone_t *zone, const kel_sockaddr_t *src);
kel_result_t dns_zone_setaltxfrsource4(dns_zone_t *zone, const kel_sockaddr_t *src);
kel_result_t dns_zone_setaltxfrsource6(dns_zone_t *zone, const kel_sockaddr_t *src);
const kel_sockaddr_t *dns_zone_getnotifysrc4(dns_zone_t *zone);
const kel_sockaddr_t *dns_zone_getnotifysrc6(dns_zone_t *zone);
const kel_sockaddr_t *dns_zone_getxfrsource4(dns_zone_t *zone);
const kel_sockaddr_t *dns_zone_getxfrsource6(dns_zone_t *zone);
const kel_sockaddr_t *dns_zone_getaltxfrsource4(dns_zone_t *zone);
const kel_sockaddr_t *dns_zone_getaltxfrsource6(dns_zone_t *zone);

// Transfers and refresh, in seconds.
void dns_zone_setmaxxfrin(dns_zone_t *zone, std::uint32_t maxxfrin);
std::uint32_t dns_zone_getmaxxfrin(dns_zone_t *zone);
void dns_zone_setmaxxfrout(dns_zone_t *zone, std::uint32_t maxxfrout);
std::uint32_t dns_zone_getmaxxfrout(dns_zone_t *zone);
void dns_zone_setidlein(dns_zone_t *zone, std::uint32_t idlein);
std::uint32_t dns_zone_getidlein(dns_zone_t *zone);
void dns_zone_setidleout(dns_zone_t *zone, std::uint32_t idleout);
std::uint32_t dns_zone_getidleout(dns_zone_t *zone);
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, std::uint32_t val);
std::uint32_t dns_zone_getmaxrefreshtime(dns_zone_t *zone);
void dns_zone_setminrefreshtime(dns_zone_t *zone, std::uint32_t val);
std::uint32_t dns_zone_getminrefreshtime(dns_zone_t *zone);
void dns_zone_setmaxretrytime(dns_zone_t *zone, std::uint32_t val);
std::uint32_t dns_zone_getmaxretrytime(dns_zone_t *zone);
void dns_zone_setminretrytime(dns_zone_t *zone, std::uint32_t val);
std::uint32_t dns_zone_getminretrytime(dns_zone_t *zone);
void dns_zone_setrequestixfr(dns_zone_t *zone, bool flag);
bool dns_zone_getrequestixfr(dns_zone_t *zone);
// Journal size in bytes; -1 is no limit (the default).
void dns_zone_setjournalsize(dns_zone_t *zone, std::int32_t size);
std::int32_t dns_zone_getjournalsize(dns_zone_t *zone);
// Negative answers keep the SOA TTL as is (false) or get TTL 0 (true).
void dns_zone_setzeronosoattl(dns_zone_t *zone, bool state);
bool dns_zone_getzeronosoattl(dns_zone_t *zone);

// DNSSEC signing, in seconds unless said otherwise.
void dns_zone_setsigvalidityinterval(dns_zone_t *zone, std::uint32_t interval);
std::uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone);
void dns_zone_setsigresigninginterval(dns_zone_t *zone, std::uint32_t interval);
std::uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone);
// NULL: the working directory.
kel_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory);
const char *dns_zone_getkeydirectory(dns_zone_t *zone);
void dns_zone_setsignatures(dns_zone_t *zone, std::uint32_t signatures);  // per pass
std::uint32_t dns_zone_getsignatures(dns_zone_t *zone);
void dns_zone_setnodes(dns_zone_t *zone, std::uint32_t nodes);  // per pass
std::uint32_t dns_zone_getnodes(dns_zone_t *zone);
// The private record type of signing state (0: none).
void dns_zone_setprivatetype(dns_zone_t *zone, dns_rdatatype_t type);
dns_rdatatype_t dns_zone_getprivatetype(dns_zone_t *zone);
// Minutes between key rereads; more than 1440 is taken as 1440 and 0 as
// 60.  The getter gives seconds.
kel_result_t dns_zone_setrefreshkeyinterval(dns_zone_t *zone, std::uint32_t interval);
std::uint32_t dns_zone_getrefreshkeyinterval(dns_zone_t *zone);  // seconds
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value);
unsigned int dns_zone_getkeyopts(dns_zone_t *zone);
// Background signing work asked for by an update: sign with (or, with
// delete, unsign with) the key alg/tag, or build or remove the NSEC3
// chain of an NSEC3PARAM (its flags as in the chain requests).  The
// pending private-type request at the apex stays until the work is done.
kel_result_t dns_zone_signwithkey(dns_zone_t *zone, unsigned int algorithm, std::uint16_t keyid,
                                  bool deleteit);
kel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, const dns_rdata_t *nsec3param);
// A master zone reads its keys from its key directory again now (the
// signing pass on its timer, as at a key reread), and with fullsign signs
// every RRset again; also a zone whose keys the daemon does not maintain
// (auto-dnssec allow).  Nothing for a zone without a timer yet (not
// loaded).
void dns_zone_rekey(dns_zone_t *zone, bool fullsign);
// Takes the signing state records of finished work away from the apex,
// on the zone's task, in one journaled change: those of the key
// "keyid/algorithm" (a number or a mnemonic), or with "all" every finished
// one.  DNS_R_SYNTAX for any other text; success once the work is queued.
kel_result_t dns_zone_keydone(dns_zone_t *zone, const char *keytext);
// Asks a master zone for the NSEC3 chain hash/flags/iterations/salt (hash
// 0: for none, so NSEC), with replace every other chain removed: the
// chain requests are written on the zone's task in one journaled change
// and the background chain work builds and removes the chains.  flags
// may carry only opt-out (else KEL_R_RANGE); an unknown hash is
// DNS_R_BADALG; a zone without DNSKEY DNS_R_NOVALIDKEY; NSEC-only keys or
// more iterations than the weakest key allows DNS_R_REFUSED; not loaded
// DNS_R_NOTLOADED.  Success once the change is queued.
kel_result_t dns_zone_setnsec3param(dns_zone_t *zone, std::uint8_t hash, std::uint8_t flags,
                                    std::uint16_t iterations, std::uint8_t saltlen,
                                    const unsigned char *salt, bool replace);
// Threads that make the signatures when a zone is signed in large parts
// (at load, after a key change, an inline-signing pair's first copy),
// besides the zone's own thread, which reads and changes the version and
// signs too while it waits for them; process-wide, 1 by default.  The
// daemon gives its worker count.
void dns_zone_setsigningthreads(unsigned int n);
// For tests of re-signing: with seconds not 0 every zone's signatures are
// valid for that many seconds (not its sig-validity-interval), made again
// in their last half, and the signing timer looks as often as that needs;
// process-wide.
void dns_zone_setsigningtesttimers(std::uint32_t seconds);
// Inline signing: a committed change of a raw zone (the diff, its SOA
// included) is carried into its signed zone on that zone's task; nothing
// for a zone without a signed twin.
void dns_zone_rawchanged(dns_zone_t *raw, dns_diff_t *diff);
// Whether the zone is the raw zone of an inline-signing pair: its
// NSEC3PARAM records are data that ask its signed twin for chains.
bool dns_zone_israw(dns_zone_t *zone);

// ---------------------------------------------------------------------
// Maintenance.  A managed zone (dns_zonemgr_managezone) runs it on its
// task: a slave or stub zone asks its masters for the SOA every refresh
// time (retry time after a failure), transfers the zone in when a master
// is newer (IXFR when it has data and asks for it, AXFR otherwise or
// after an IXFR failed), expires after the expire time without an
// answer (it then answers SERVFAIL), and writes its file after a
// transfer; every zone with NOTIFY sends it after new data.

// The zone event of a shutdown (the DNS library's event class).
inline constexpr kel_eventtype_t DNS_EVENT_ZONESHUTDOWN = KEL_EVENTTYPE(4, 0x30);

// Starts (or after a reload re-arms) the zone's timers: a slave zone asks
// its masters now, a zone whose serial the peers have not been told of
// sends NOTIFY.  The zone manager calls it for every zone.
void dns_zone_maintenance(dns_zone_t *zone);
// Stops the timers and any transfer in; later maintenance does nothing.
void dns_zone_shutdown(dns_zone_t *zone);
// A refresh now (slave and stub zones); one asked for while a refresh
// runs follows it.
void dns_zone_refresh(dns_zone_t *zone);
// NOTIFY now, or at most one set per notify-delay.
void dns_zone_notify(dns_zone_t *zone);
// A master zone reads its file again; a slave transfers the whole zone.
kel_result_t dns_zone_forcereload(dns_zone_t *zone);
// Drops the data (an expired zone answers SERVFAIL).
void dns_zone_unload(dns_zone_t *zone);
// Makes db the zone's database (as replacedb, no dump).
kel_result_t dns_zone_setdb(dns_zone_t *zone, dns_db_t *db);
// A NOTIFY for this zone from `from`: accepted from a master's address
// or as allow-notify says (with the request's signer); refreshes unless
// the serial it carries is not newer than ours.  The result is what the
// NOTIFY is answered with (success, or DNS_R_REFUSED).
kel_result_t dns_zone_notifyreceive(dns_zone_t *zone, const kel_sockaddr_t *from,
                                    dns_message_t *msg);
// Update forwarding (a slave zone): msg's wire bytes, as received, go to
// each master in turn until one answers.  Success: callback(arg, result,
// answer) runs exactly once, later, on the zone's task: success with the
// master's answer (parsed, its wire bytes kept: dns_message_getrawmessage;
// the callback owns it), or the failure of the last master tried with no
// answer.  A failure returned here means the callback never runs.
using dns_updatecallback_t = void (*)(void *arg, kel_result_t result, dns_message_t *answer);
kel_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                    dns_updatecallback_t callback, void *callback_arg);
// The managed zones one after another (a reference each): KEL_R_NOMORE
// at the end.
kel_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first);
kel_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next);

// Inline signing: zone (the signed zone, in the view) holds raw (the
// unsigned data) until it goes.  getraw gives a reference or NULL.
void dns_zone_link(dns_zone_t *zone, dns_zone_t *raw);
void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **rawp);
