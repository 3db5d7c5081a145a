// Databases: one interface (a table of methods) over zone, cache and
// adaptor implementations, registered by name.  "rbt" is the zone
// database of this library (dns/rbt.h has the name trees it is named
// after); "cache" is reserved for the cache database.
//
// Versions.  A zone database keeps a chain of versions.  newversion gives
// the one writable version (a second writer gets KEL_R_LOCKBUSY until the
// first closes); currentversion / attachversion give read snapshots that
// stay consistent across later commits.  Closing the writable version's
// last handle with commit true makes it current atomically; false
// discards it whole (a discarded version's serial is never reused).  Data
// no open version can see is freed when the last version seeing it
// closes.  Readers take no lock that the writer waits on; several threads
// may write different nodes of the open version at once.
//
// Nodes are owned by the database (they live as long as it does); callers
// attach and detach them as handles.  Rdatasets returned by the database
// read its memory directly and keep their version (and so their data and
// the database's memory) alive until disassociated, also after the last
// dns_db_detach.
//
// Results follow LIBRARY-NOTES 2.9 / 2.10.  Out parameters are written on
// success, and node / foundname / rdataset also on the negative results of
// find (NXRRSET, NXDOMAIN, EMPTYNAME, EMPTYWILD, DELEGATION, ...).
#pragma once

#include <cstdint>

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/clientinfo.h>
#include <dns/types.h>

struct dns_dumpsource;

// Kinds (zone 0, stub 3 fixed; cache 1 ours).
enum dns_dbtype_t : unsigned int {
  dns_dbtype_zone = 0,
  dns_dbtype_cache = 1,
  dns_dbtype_stub = 3,
};

// Find options (0x1, 0x4, 0x8, 0x80, 0x100 fixed).
enum : unsigned int {
  DNS_DBFIND_GLUEOK = 0x0001,
  DNS_DBFIND_VALIDATEGLUE = 0x0002,
  DNS_DBFIND_NOWILD = 0x0004,
  DNS_DBFIND_PENDINGOK = 0x0008,
  DNS_DBFIND_NOEXACT = 0x0010,
  DNS_DBFIND_FORCENSEC = 0x0020,
  DNS_DBFIND_COVERINGNSEC = 0x0040,
  DNS_DBFIND_FORCENSEC3 = 0x0080,
  DNS_DBFIND_ADDITIONALOK = 0x0100,
};

// addrdataset options: 0 replaces the rrset, 1 merges into it.
enum : unsigned int {
  DNS_DBADD_MERGE = 0x01,
  DNS_DBADD_FORCE = 0x02,
  DNS_DBADD_EXACT = 0x04,
  DNS_DBADD_EXACTTTL = 0x08,
};

// subtractrdataset options.
enum : unsigned int {
  DNS_DBSUB_EXACT = 0x01,
};

// createiterator options (0 all, 2 NSEC3 only, 4 non-NSEC3 fixed).
enum : unsigned int {
  DNS_DB_RELATIVENAMES = 0x1,
  DNS_DB_NSEC3ONLY = 0x2,
  DNS_DB_NONSEC3 = 0x4,
};

// Database attributes.
enum : unsigned int {
  DNS_DBATTR_CACHE = 0x01,
  DNS_DBATTR_STUB = 0x02,
};

// A load in progress (beginload / endload).
struct dns_dbload;
using dns_dbload_t = dns_dbload;

// What a prefetch of a name worked out, for the find of that name that
// follows (dns_db_prefetch).  db NULL: nothing.  The zone database keeps
// the hash of the name's suffix of `labels` labels, its first probe.
struct dns_dbhint {
  const dns_db_t *db;
  const dns_name_t *name;
  unsigned int labels;
  std::uint32_t hash;
};
using dns_dbhint_t = dns_dbhint;

struct dns_dbmethods {
  void (*attach)(dns_db_t *source, dns_db_t **targetp);
  void (*detach)(dns_db_t **dbp);
  kel_result_t (*beginload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  kel_result_t (*endload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  kel_result_t (*dumpsource)(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                             const dns_name_t *name, dns_dumpsource **sourcep);
  void (*currentversion)(dns_db_t *db, dns_dbversion_t **versionp);
  kel_result_t (*newversion)(dns_db_t *db, dns_dbversion_t **versionp);
  void (*attachversion)(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
  void (*closeversion)(dns_db_t *db, dns_dbversion_t **versionp, bool commit);
  kel_result_t (*findnode)(dns_db_t *db, const dns_name_t *name, bool create,
                           dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                           dns_dbnode_t **nodep);
  kel_result_t (*find)(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
  kel_result_t (*findzonecut)(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              kel_stdtime_t now, dns_dbnode_t **nodep,
                              dns_name_t *foundname, dns_rdataset_t *rdataset,
                              dns_rdataset_t *sigrdataset);
  void (*attachnode)(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
  void (*detachnode)(dns_db_t *db, dns_dbnode_t **targetp);
  kel_result_t (*createiterator)(dns_db_t *db, unsigned int options,
                                 dns_dbiterator_t **iteratorp);
  kel_result_t (*findrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t covers,
                               kel_stdtime_t now, dns_rdataset_t *rdataset,
                               dns_rdataset_t *sigrdataset);
  kel_result_t (*allrdatasets)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               kel_stdtime_t now, dns_rdatasetiter_t **iteratorp);
  kel_result_t (*addrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              kel_stdtime_t now, dns_rdataset_t *rdataset,
                              unsigned int options, dns_rdataset_t *addedrdataset);
  kel_result_t (*subtractrdataset)(dns_db_t *db, dns_dbnode_t *node,
                                   dns_dbversion_t *version, dns_rdataset_t *rdataset,
                                   unsigned int options, dns_rdataset_t *newrdataset);
  kel_result_t (*deleterdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers);
  bool (*issecure)(dns_db_t *db);
  unsigned int (*nodecount)(dns_db_t *db);
  bool (*ispersistent)(dns_db_t *db);
  void (*settask)(dns_db_t *db, kel_task_t *task);
  kel_result_t (*getoriginnode)(dns_db_t *db, dns_dbnode_t **nodep);
  kel_result_t (*getnsec3parameters)(dns_db_t *db, dns_dbversion_t *version,
                                     std::uint8_t *hash, std::uint8_t *flags,
                                     std::uint16_t *iterations, unsigned char *salt,
                                     std::size_t *salt_length);
  kel_result_t (*findnsec3node)(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_dbnode_t **nodep);
  dns_stats_t *(*getrrsetstats)(dns_db_t *db);
  // The name of a node (absolute), copied into name.
  kel_result_t (*nodename)(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name);
  // A hint that name is about to be looked up (may be NULL); hint, when
  // not NULL, is cleared before.
  void (*prefetch)(dns_db_t *db, const dns_name_t *name, dns_dbhint_t *hint);
};
using dns_dbmethods_t = dns_dbmethods;

inline constexpr std::uint32_t DNS_DB_MAGIC = KEL_MAGIC('D', 'N', 'S', 'D');
#define DNS_DB_VALID(db) KEL_MAGIC_VALID(db, DNS_DB_MAGIC)

// The common head of every database object; implementations extend it.
struct dns_db {
  std::uint32_t magic;
  std::uint32_t impmagic;
  const dns_dbmethods_t *methods;
  std::uint16_t attributes;
  dns_rdataclass_t rdclass;
  // How many zones serve the database as their current one (see
  // dns_db_isserved; read and written atomically).
  std::uint32_t servingzones;
  dns_name_t *origin;  // points into the implementation's storage
  kel_mem_t *mctx;
};

// Implementation registry.
using dns_dbcreatefunc_t = kel_result_t (*)(kel_mem_t *mctx, const dns_name_t *origin,
                                            dns_dbtype_t type, dns_rdataclass_t rdclass,
                                            unsigned int argc, char *argv[],
                                            void *driverarg, dns_db_t **dbp);
// KEL_R_EXISTS when the name is taken.  The name is copied.
kel_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                             kel_mem_t *mctx, dns_dbimplementation_t **dbimp);
void dns_db_unregister(dns_dbimplementation_t **dbimp);

// KEL_R_NOTFOUND for an unknown implementation name.  "rbt" (zone, stub)
// is built in; its argument "small" suits a database of a few names that
// is made and dropped often (its memory comes in small blocks).
kel_result_t dns_db_create(kel_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                           dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                           char *argv[], dns_db_t **dbp);
void dns_db_attach(dns_db_t *source, dns_db_t **targetp);
void dns_db_detach(dns_db_t **dbp);

bool dns_db_iscache(dns_db_t *db);
bool dns_db_iszone(dns_db_t *db);
// A zone that makes the database its current one says so, and again when
// it lets it go (replaced, unloaded, or the zone gone).  Whoever holds the
// database can then tell that no zone serves it any more without going
// near a zone that may be gone; a hint only (another zone may take the
// database up a moment later).
void dns_db_beginserving(dns_db_t *db);
void dns_db_endserving(dns_db_t *db);
inline bool dns_db_isserved(const dns_db_t *db) {
  return __atomic_load_n(&db->servingzones, __ATOMIC_RELAXED) != 0;
}
bool dns_db_isstub(dns_db_t *db);
// DNSKEY at the apex plus an NSEC at the apex or an active NSEC3 chain,
// in the current version.
bool dns_db_issecure(dns_db_t *db);
bool dns_db_ispersistent(dns_db_t *db);
dns_name_t *dns_db_origin(dns_db_t *db);
dns_rdataclass_t dns_db_class(dns_db_t *db);
unsigned int dns_db_nodecount(dns_db_t *db);
void dns_db_settask(dns_db_t *db, kel_task_t *task);
dns_stats_t *dns_db_getrrsetstats(dns_db_t *db);

// Loading.  beginload sets callbacks->add / add_private so that the
// master-file reader adds into a new version; endload commits it (or, on a
// failed load, the caller still calls endload, which commits what was
// read; the zone decides whether to keep the database).  Records of an
// rdataset that arrives in pieces are merged.
kel_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
kel_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
// Text master file.  DNS_R_SEENINCLUDE counts as loaded.
kel_result_t dns_db_load(dns_db_t *db, const char *filename);
// format: a dns_masterformat_t (dns/master.h): text 1, raw 2.
kel_result_t dns_db_load2(dns_db_t *db, const char *filename, unsigned int format);
kel_result_t dns_db_load3(dns_db_t *db, const char *filename, unsigned int format,
                          unsigned int options);
// A dump source over the version (NULL: current) or one node (dns/masterdump.h).
kel_result_t dns_db_dumpsource(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                               const dns_name_t *name, dns_dumpsource **sourcep);

// Versions.
void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp);
// KEL_R_LOCKBUSY while another writable version is open;
// KEL_R_NOTIMPLEMENTED for databases without versions.
kel_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp);
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit);

// Nodes.  findnode without create: KEL_R_NOTFOUND when the name has no
// node.  A zone database holds only names at or below its origin: others
// give KEL_R_NOTFOUND, or DNS_R_NOTZONE with create.
kel_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                             dns_dbnode_t **nodep);
kel_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_clientinfomethods_t *methods,
                                dns_clientinfo_t *clientinfo, dns_dbnode_t **nodep);
// The NSEC3 tree (hashed owners).
kel_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                  dns_dbnode_t **nodep);
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep);
// Fails for databases without an origin node (cache).
kel_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep);
// The absolute owner name of a node.
kel_result_t dns_db_nodename(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name);
// A hint that name is about to be looked up: a database that can start
// fetching what that lookup will read from memory does so, and the
// caller's work until the lookup overlaps the wait.  Changes nothing.
// With hint, what the database worked out for it goes there (or nothing):
// the find of that same name object in this database may take it up
// through dns_clientinfo's hint instead of working it out again.  The
// caller keeps the name unchanged while the hint is handed on.
void dns_db_prefetch(dns_db_t *db, const dns_name_t *name, dns_dbhint_t *hint = nullptr);

// Find (LIBRARY-NOTES 2.10).  version NULL: current.  nodep, foundname
// (required), rdataset and sigrdataset may be NULL where not wanted.
kel_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname,
                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
kel_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                            dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                            dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The deepest NS at or above name: success or KEL_R_NOTFOUND.
kel_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                kel_stdtime_t now, dns_dbnode_t **nodep,
                                dns_name_t *foundname, dns_rdataset_t *rdataset,
                                dns_rdataset_t *sigrdataset);

// Rdatasets of a node.  findrdataset: success or KEL_R_NOTFOUND (type ANY
// finds nothing: callers use allrdatasets).  covers is the covered type
// for RRSIG, else 0.
kel_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers,
                                 kel_stdtime_t now, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset);
// Iterator in stable type order: data rrsets by type, then RRSIG rrsets
// by covered type.
kel_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 kel_stdtime_t now, dns_rdatasetiter_t **iteratorp);
// Writes need the open writable version.  Results: success (something
// changed), DNS_R_UNCHANGED (the rrset already held exactly that: same
// records and TTL), DNS_R_CNAMEANDOTHER (a CNAME would share the node with
// other data), DNS_R_NOTEXACT (DNS_DBADD_EXACT: a record was there
// already; DNS_DBADD_EXACTTTL: the TTL differs).  Merging takes the new
// TTL.  addedrdataset (may be NULL) gets the rrset as it is now.
kel_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                kel_stdtime_t now, dns_rdataset_t *rdataset,
                                unsigned int options, dns_rdataset_t *addedrdataset);
// Removes the records of rdataset from the rrset.  success: records were
// removed and some remain (newrdataset gets them); DNS_R_NXRRSET: the
// last records were removed, the rrset is gone; DNS_R_UNCHANGED: none of
// the records (or no such rrset) was there.  With DNS_DBSUB_EXACT every
// record must be there, else DNS_R_NOTEXACT and nothing changes.
kel_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node,
                                     dns_dbversion_t *version, dns_rdataset_t *rdataset,
                                     unsigned int options, dns_rdataset_t *newrdataset);
// success, or DNS_R_UNCHANGED when there was no such rrset.
kel_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers);

// Iterators over the nodes (dns/dbiterator.h).
kel_result_t dns_db_createiterator(dns_db_t *db, unsigned int options,
                                   dns_dbiterator_t **iteratorp);

// The serial of the version's SOA (KEL_R_NOTFOUND without one).
kel_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version,
                                 std::uint32_t *serialp);
// A tuple of op (add, delete, exists) for the version's SOA record.
kel_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *version, kel_mem_t *mctx,
                                   unsigned int op, dns_difftuple_t **tp);
// The parameters of the active NSEC3 chain (an NSEC3PARAM at the apex
// with flags 0); KEL_R_NOTFOUND without one.  salt has room for 255 bytes.
kel_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version,
                                       std::uint8_t *hash, std::uint8_t *flags,
                                       std::uint16_t *iterations, unsigned char *salt,
                                       std::size_t *salt_length);
// What tells a version of a zone database of this library from every
// other version of the same database (a serial never given twice); 0 for
// other databases.  The version is one the caller holds.
std::uint32_t dns_db_versionserial(dns_db_t *db, dns_dbversion_t *version);
// Whether the version (one the caller holds) is still the database's
// current one, without a lock: a zone database of this library only.
bool dns_db_iscurrentversion(dns_db_t *db, dns_dbversion_t *version);
