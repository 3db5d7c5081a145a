// The database interface: implementation registry and dispatch.
#include <dns/db.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/dbiterator.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "dbimpl.h"

// One registered database type; its address is the handle the registrant gets back. The name is
// held as a string of its own, so the caller's buffer need not outlive the registration, while the
// driver argument is only a pointer handed back on each create.
struct dns_dbimplementation {
  std::string name;
  dns_dbcreatefunc_t create;
  void *driverarg;
};

namespace {

// The lock guards the vector and the entries it points to. Names in it are unique, because
// registration looks for a duplicate and appends under one hold of the lock.
struct Registry {
  std::mutex lock;
  std::vector<dns_dbimplementation *> impls;
};

// Built on first use, and only once even when threads race, as a function-local static. The
// registry is allocated and never deleted, so it still works while other static objects are being
// destroyed at exit.
Registry &registry() {
  static Registry *r = [] {
    auto *reg = new Registry;
    // The built-in entry is static storage, not from new. No handle to it is ever given out, so
    // dns_db_unregister cannot be asked to delete it.
    static dns_dbimplementation rbt{"rbt", kel_dns_rbtdb_create, nullptr};
    reg->impls.push_back(&rbt);
    return reg;
  }();
  return *r;
}

}  // namespace

// Adds a type and hands back the handle that dns_db_unregister later needs. On a taken name it
// returns KEL_R_EXISTS and leaves the caller's handle null.
kel_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                             kel_mem_t *mctx, dns_dbimplementation_t **dbimp) {
  REQUIRE(name != nullptr && create != nullptr);
  REQUIRE(dbimp != nullptr && *dbimp == nullptr);
  (void)mctx;
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto *i : r.impls) {
    // An exact, case-sensitive comparison: "RBT" would register beside "rbt", and only the exact
    // spelling finds either one.
    if (i->name == name) return KEL_R_EXISTS;
  }
  auto *imp = new dns_dbimplementation{name, create, driverarg};
  r.impls.push_back(imp);
  *dbimp = imp;
  return KEL_R_SUCCESS;
}

// Removes the entry by identity and frees it. The driver argument is not freed here and stays the
// registrant's concern.
void dns_db_unregister(dns_dbimplementation_t **dbimp) {
  REQUIRE(dbimp != nullptr && *dbimp != nullptr);
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.impls.begin(); it != r.impls.end(); ++it) {
      if (*it == *dbimp) {
        r.impls.erase(it);
        break;
      }
    }
  }
  // Deleting after the lock is released is enough: the entry is out of the list by now, and
  // dns_db_create copies what it needs while holding the lock, so it keeps no pointer to the
  // entry.
  delete *dbimp;
  *dbimp = nullptr;
}

// Looks the type up by name and lets its create function build the database; that function's
// result is returned unchanged.
kel_result_t dns_db_create(kel_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                           dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                           char *argv[], dns_db_t **dbp) {
  REQUIRE(mctx != nullptr && db_type != nullptr && origin != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_dbcreatefunc_t create = nullptr;
  void *arg = nullptr;
  {
    // Only the lookup runs under the lock. The create function is called after it is released, so
    // a driver that itself creates a database or registers a type does not deadlock on this
    // non-recursive mutex.
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto *i : r.impls) {
      if (i->name == db_type) {
        create = i->create;
        arg = i->driverarg;
        break;
      }
    }
  }
  // Null can only mean that no entry matched, since registration refuses a null create function.
  if (create == nullptr) return KEL_R_NOTFOUND;
  return create(mctx, origin, type, rdclass, argc, argv, arg, dbp);
}

// The implementation does the actual reference keeping. The target must start out null so that a
// reference already held there is not overwritten and lost.
void dns_db_attach(dns_db_t *source, dns_db_t **targetp) {
  REQUIRE(DNS_DB_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->methods->attach(source, targetp);
}

void dns_db_detach(dns_db_t **dbp) {
  REQUIRE(dbp != nullptr && DNS_DB_VALID(*dbp));
  (*dbp)->methods->detach(dbp);
  // Looks only at the caller's pointer, which the implementation must have cleared. The database
  // itself may be gone by now and must not be touched.
  ENSURE(*dbp == nullptr);
}

bool dns_db_iscache(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return (db->attributes & DNS_DBATTR_CACHE) != 0;
}
// A zone is what is neither cache nor stub. With only the stub bit set, this and dns_db_iscache
// both return false and dns_db_isstub returns true.
bool dns_db_iszone(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return (db->attributes & (DNS_DBATTR_CACHE | DNS_DBATTR_STUB)) == 0;
}
// Relaxed order suffices for a plain count: the increments are not lost, but they order no other
// memory, so nothing else may be inferred from seeing a new value.
void dns_db_beginserving(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  __atomic_fetch_add(&db->servingzones, 1, __ATOMIC_RELAXED);
}
void dns_db_endserving(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  // The fetch returns the value before the subtraction, so an old value of 1 passes and leaves 0,
  // while an old value of 0 means an end without a matching begin and fails the check.
  INSIST(__atomic_fetch_sub(&db->servingzones, 1, __ATOMIC_RELAXED) > 0);
}
bool dns_db_isstub(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return (db->attributes & DNS_DBATTR_STUB) != 0;
}
// The method is optional, and a database without it counts as not secure. The null test has to
// come first, as it guards the call.
bool dns_db_issecure(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->methods->issecure != nullptr && db->methods->issecure(db);
}
bool dns_db_ispersistent(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->methods->ispersistent != nullptr && db->methods->ispersistent(db);
}
// Returns the database's own pointer, not a copy.
dns_name_t *dns_db_origin(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->origin;
}
dns_rdataclass_t dns_db_class(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->rdclass;
}
// A result of 0 may also mean that the implementation does not count its nodes, so it does not
// prove the database empty.
unsigned int dns_db_nodecount(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->methods->nodecount != nullptr ? db->methods->nodecount(db) : 0;
}
// Without the method the task is silently ignored; the caller gets no sign of it.
void dns_db_settask(dns_db_t *db, kel_task_t *task) {
  REQUIRE(DNS_DB_VALID(db));
  if (db->methods->settask != nullptr) db->methods->settask(db, task);
}
dns_stats_t *dns_db_getrrsetstats(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db));
  return db->methods->getrrsetstats != nullptr ? db->methods->getrrsetstats(db) : nullptr;
}

// Loading is optional for an implementation. KEL_R_NOTIMPLEMENTED comes from here before anything
// has been started, so there is then no load to end.
kel_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  REQUIRE(DNS_DB_VALID(db) && callbacks != nullptr);
  if (db->methods->beginload == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->beginload(db, callbacks);
}
kel_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  REQUIRE(DNS_DB_VALID(db) && callbacks != nullptr);
  if (db->methods->endload == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->endload(db, callbacks);
}

// Only the database and the output pointer are checked here; version, node and name go to the
// implementation as given, null included.
kel_result_t dns_db_dumpsource(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                               const dns_name_t *name, dns_dumpsource **sourcep) {
  REQUIRE(DNS_DB_VALID(db) && sourcep != nullptr && *sourcep == nullptr);
  if (db->methods->dumpsource == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->dumpsource(db, version, node, name, sourcep);
}

// Called without a null test, unlike dns_db_newversion: every implementation has to supply this
// method, attachversion and closeversion, even one that cannot open new versions.
void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(DNS_DB_VALID(db) && versionp != nullptr && *versionp == nullptr);
  db->methods->currentversion(db, versionp);
}
kel_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(DNS_DB_VALID(db) && versionp != nullptr && *versionp == nullptr);
  if (db->methods->newversion == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->newversion(db, versionp);
}
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  REQUIRE(DNS_DB_VALID(db) && source != nullptr);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  db->methods->attachversion(db, source, targetp);
}
// Gives up the caller's version whether or not it commits, and the implementation must clear the
// pointer in both cases.
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  REQUIRE(DNS_DB_VALID(db) && versionp != nullptr && *versionp != nullptr);
  db->methods->closeversion(db, versionp, commit);
  ENSURE(*versionp == nullptr);
}

// The plain form of dns_db_findnodeext, with no client information; its argument checks are made
// there.
kel_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                             dns_dbnode_t **nodep) {
  return dns_db_findnodeext(db, name, create, nullptr, nullptr, nodep);
}
kel_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_clientinfomethods_t *methods,
                                dns_clientinfo_t *clientinfo, dns_dbnode_t **nodep) {
  REQUIRE(DNS_DB_VALID(db) && name != nullptr);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  return db->methods->findnode(db, name, create, methods, clientinfo, nodep);
}
kel_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                  dns_dbnode_t **nodep) {
  REQUIRE(DNS_DB_VALID(db) && name != nullptr);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  if (db->methods->findnsec3node == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->findnsec3node(db, name, create, nodep);
}
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  REQUIRE(DNS_DB_VALID(db) && source != nullptr);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  db->methods->attachnode(db, source, targetp);
}
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  REQUIRE(DNS_DB_VALID(db) && nodep != nullptr && *nodep != nullptr);
  db->methods->detachnode(db, nodep);
  ENSURE(*nodep == nullptr);
}
// A missing method reads as KEL_R_NOTFOUND, not KEL_R_NOTIMPLEMENTED, so callers can treat it like
// a database that has no origin node.
kel_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  REQUIRE(DNS_DB_VALID(db) && nodep != nullptr && *nodep == nullptr);
  if (db->methods->getoriginnode == nullptr) return KEL_R_NOTFOUND;
  return db->methods->getoriginnode(db, nodep);
}
kel_result_t dns_db_nodename(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && name != nullptr);
  if (db->methods->nodename == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->nodename(db, node, name);
}

void dns_db_prefetch(dns_db_t *db, const dns_name_t *name, dns_dbhint_t *hint) {
  REQUIRE(DNS_DB_VALID(db) && name != nullptr);
  // Cleared before the dispatch, so that a hint reused from an earlier call does not keep naming
  // an old database when there is no prefetch method to fill it in.
  if (hint != nullptr) hint->db = nullptr;
  if (db->methods->prefetch != nullptr) db->methods->prefetch(db, name, hint);
}

kel_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname,
                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  return dns_db_findext(db, name, version, type, options, now, nodep, foundname, nullptr,
                        nullptr, rdataset, sigrdataset);
}
// Node and both rdatasets are optional outputs, but any that is passed must be empty: a node
// pointer null, an rdataset initialised and not associated. Otherwise the result would overwrite
// something still held. The found name is required.
kel_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                            dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                            dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  REQUIRE(DNS_DB_VALID(db) && name != nullptr && foundname != nullptr);
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  REQUIRE(rdataset == nullptr || !dns_rdataset_isassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
  return db->methods->find(db, name, version, type, options, now, nodep, foundname, methods,
                           clientinfo, rdataset, sigrdataset);
}
kel_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                kel_stdtime_t now, dns_dbnode_t **nodep,
                                dns_name_t *foundname, dns_rdataset_t *rdataset,
                                dns_rdataset_t *sigrdataset) {
  REQUIRE(DNS_DB_VALID(db) && name != nullptr && foundname != nullptr);
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  REQUIRE(rdataset == nullptr || !dns_rdataset_isassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
  if (db->methods->findzonecut == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->findzonecut(db, name, options, now, nodep, foundname, rdataset,
                                  sigrdataset);
}

// Works on a node the caller already holds. Here the rdataset is mandatory, unlike in
// dns_db_findext; only the signature set may be left out.
kel_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers,
                                 kel_stdtime_t now, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && rdataset != nullptr);
  REQUIRE(!dns_rdataset_isassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
  return db->methods->findrdataset(db, node, version, type, covers, now, rdataset,
                                   sigrdataset);
}
kel_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 kel_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr);
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  return db->methods->allrdatasets(db, node, version, now, iteratorp);
}
// The input rdataset must be associated, as it supplies the data, while the optional output must
// not be, as it receives a new association. dns_db_subtractrdataset keeps the same rule.
kel_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                kel_stdtime_t now, dns_rdataset_t *rdataset,
                                unsigned int options, dns_rdataset_t *addedrdataset) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && DNS_RDATASET_VALID(rdataset));
  REQUIRE(dns_rdataset_isassociated(rdataset));
  REQUIRE(addedrdataset == nullptr || !dns_rdataset_isassociated(addedrdataset));
  return db->methods->addrdataset(db, node, version, now, rdataset, options, addedrdataset);
}
kel_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node,
                                     dns_dbversion_t *version, dns_rdataset_t *rdataset,
                                     unsigned int options, dns_rdataset_t *newrdataset) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && DNS_RDATASET_VALID(rdataset));
  REQUIRE(dns_rdataset_isassociated(rdataset));
  REQUIRE(newrdataset == nullptr || !dns_rdataset_isassociated(newrdataset));
  if (db->methods->subtractrdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->subtractrdataset(db, node, version, rdataset, options, newrdataset);
}
kel_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr);
  if (db->methods->deleterdataset == nullptr) return KEL_R_NOTIMPLEMENTED;
  return db->methods->deleterdataset(db, node, version, type, covers);
}

kel_result_t dns_db_createiterator(dns_db_t *db, unsigned int options,
                                   dns_dbiterator_t **iteratorp) {
  REQUIRE(DNS_DB_VALID(db) && iteratorp != nullptr && *iteratorp == nullptr);
  // The two options exclude each other. Either one alone passes, and so does neither, but both
  // together would leave nothing to iterate over.
  REQUIRE((options & (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3)) !=
          (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3));
  return db->methods->createiterator(db, options, iteratorp);
}

// The output pointers are not checked here, and a missing method reads as KEL_R_NOTFOUND, in which
// case none of them has been written.
kel_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version,
                                       std::uint8_t *hash, std::uint8_t *flags,
                                       std::uint16_t *iterations, unsigned char *salt,
                                       std::size_t *salt_length) {
  REQUIRE(DNS_DB_VALID(db));
  if (db->methods->getnsec3parameters == nullptr) return KEL_R_NOTFOUND;
  return db->methods->getnsec3parameters(db, version, hash, flags, iterations, salt,
                                         salt_length);
}

// Reads the serial straight from the SOA record at the origin, through the same dispatch functions
// callers use. The output is written only on success.
kel_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version,
                                 std::uint32_t *serialp) {
  REQUIRE(DNS_DB_VALID(db) && serialp != nullptr);
  dns_dbnode_t *node = nullptr;
  // With create false, asking for the serial never adds an origin node to a database that lacks
  // one.
  kel_result_t result = dns_db_findnode(db, db->origin, false, &node);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  result = dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rds, nullptr);
  // Released before the result is examined, so the failure return below does not leak the node.
  dns_db_detachnode(db, &node);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_rdataset_first(&rds);
  if (result == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    // MNAME and RNAME (uncompressed), then the serial.
    unsigned int off = 0;
    // Each pass steps over one name by its length octets. For ns.a. and h.a. the offset goes 0, 3,
    // 5 and, past the root octet, 6, then 8, 10 and 11, where the serial starts.
    for (int names = 0; names < 2 && result == KEL_R_SUCCESS; names++) {
      while (off < rdata.length && rdata.data[off] != 0) off += rdata.data[off] + 1u;
      // Steps over the root octet. If the data ran out before one was found, this pushes the
      // offset past the length and the next test reports it; a root octet that is the very last
      // one leaves the two equal and passes.
      off++;
      if (off > rdata.length) result = DNS_R_FORMERR;
    }
    // All four octets must be present: with the serial at offset 11, a length of 15 is enough and
    // 14 is a format error.
    if (result == KEL_R_SUCCESS && off + 4 > rdata.length) result = DNS_R_FORMERR;
    if (result == KEL_R_SUCCESS) {
      // The serial is in network order, so octets 0, 0, 1, 2 give 258. Widening before the shift
      // keeps a high first octet from overflowing a signed int.
      const unsigned char *p = rdata.data + off;
      *serialp = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                 (std::uint32_t(p[2]) << 8) | p[3];
    }
  } else {
    // An rdataset without a first record is reported as not found, whatever code the iteration
    // returned.
    result = KEL_R_NOTFOUND;
  }
  // Every path after a successful find comes through here, format errors included, so the
  // association is always dropped.
  dns_rdataset_disassociate(&rds);
  return result;
}
