// Simple-database drivers and their database adaptor.
//
// Each lookup asks the driver for the apex records (authority) and the
// records of the looked-up name, puts them into a small zone database of
// its own and answers from that, so zone cuts, CNAME and no-data come
// out exactly as from a loaded zone.  The database built for a find lives
// as long as the node and rdatasets handed out from it.
#include <dns/sdb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/lex.h>
#include <kel/log.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {
constexpr std::uint32_t SDB_MAGIC = KEL_MAGIC('S', 'D', 'B', '-');
constexpr std::uint32_t SDBNODE_MAGIC = KEL_MAGIC('S', 'D', 'B', 'N');

struct Record {
  dns_fixedname_t owner;
  dns_rdatatype_t type = 0;
  dns_ttl_t ttl = 0;
  std::vector<unsigned char> wire;
};

// The dummy version every reader gets: the data never changes.
char version_token;
}  // namespace

struct dns_sdbimplementation {
  std::string name;
  dns_sdbmethods_t methods{};
  void *driverdata = nullptr;
  unsigned int flags = 0;
  kel_mem_t *mctx = nullptr;
  dns_dbimplementation_t *dbimp = nullptr;
};

namespace {

struct SdbDb {
  dns_db_t common;  // first: the database is this object
  std::atomic<unsigned int> references{1};
  dns_sdbimplementation_t *imp = nullptr;
  void *dbdata = nullptr;
  std::string zonetext;
  dns_fixedname_t origin;
};

// A node: the database built for it and the node there (or none).
struct SdbNode {
  std::uint32_t magic = SDBNODE_MAGIC;
  std::atomic<unsigned int> references{1};
  dns_db_t *inner = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_fixedname_t name;
};

}  // namespace

struct dns_sdblookup {
  SdbDb *sdb;
  const dns_name_t *owner;
  std::vector<std::unique_ptr<Record>> *records;
};

namespace {

SdbDb *sdb_of(dns_db_t *db) {
  REQUIRE(db != nullptr && db->impmagic == SDB_MAGIC);
  return reinterpret_cast<SdbDb *>(db);
}

void logfail(SdbDb *sdb, const char *what, kel_result_t r) {
  if (dns_lctx == nullptr) return;
  kel_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DB, KEL_LOG_ERROR,
                "sdb driver '%s', zone '%s': %s failed: %s", sdb->imp->name.c_str(),
                sdb->zonetext.c_str(), what, kel_result_totext(r));
}

kel_result_t addrecord(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                       const unsigned char *data, unsigned int len) {
  auto rec = std::make_unique<Record>();
  dns_fixedname_init(&rec->owner);
  kel_result_t r = dns_name_copy(lookup->owner, dns_fixedname_name(&rec->owner), nullptr);
  if (r != KEL_R_SUCCESS) return r;
  rec->type = type;
  rec->ttl = ttl;
  rec->wire.assign(data, data + len);
  lookup->records->push_back(std::move(rec));
  return KEL_R_SUCCESS;
}

// The name as the driver wants it: relative to the zone ("@" at the apex)
// or absolute, without the final dot, in lower case so that drivers
// comparing texts match names in any case.
std::string nametext(SdbDb *sdb, const dns_name_t *qname) {
  const dns_name_t *origin = dns_fixedname_name(&sdb->origin);
  dns_fixedname_t lower;
  dns_name_t *name = dns_fixedname_initname(&lower);
  if (dns_name_downcase(qname, name, nullptr) != KEL_R_SUCCESS) return "";
  dns_name_t rel;
  dns_name_init(&rel, nullptr);
  const dns_name_t *n = name;
  if ((sdb->imp->flags & DNS_SDBFLAG_RELATIVEOWNER) != 0) {
    if (dns_name_equal(name, origin)) return "@";
    dns_name_getlabelsequence(name, 0,
                              dns_name_countlabels(name) - dns_name_countlabels(origin), &rel);
    n = &rel;
  }
  char buf[DNS_NAME_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  if (dns_name_totext(n, true, &b) != KEL_R_SUCCESS) return "";
  return std::string(buf, kel_buffer_usedlength(&b));
}

// Asks the driver about `name` (and the apex).  found: the driver knows
// the name.  The records go into a new zone database.
kel_result_t build(SdbDb *sdb, const dns_name_t *name, dns_clientinfomethods_t *methods,
                   dns_clientinfo_t *clientinfo, bool *found, dns_db_t **innerp) {
  const dns_name_t *origin = dns_fixedname_name(&sdb->origin);
  const dns_sdbmethods_t &m = sdb->imp->methods;
  std::vector<std::unique_ptr<Record>> records;
  kel_result_t r;
  if (m.authority != nullptr) {
    dns_sdblookup_t lk{sdb, origin, &records};
    r = m.authority(sdb->zonetext.c_str(), sdb->dbdata, &lk);
    if (r != KEL_R_SUCCESS) {
      logfail(sdb, "authority", r);
      return DNS_R_SERVFAIL;
    }
  }
  dns_sdblookup_t lk{sdb, name, &records};
  if ((sdb->imp->flags & DNS_SDBFLAG_DNS64) != 0 && m.lookup2 != nullptr) {
    dns_name_t rel;
    dns_name_init(&rel, nullptr);
    dns_name_getlabelsequence(name, 0, dns_name_countlabels(name) - dns_name_countlabels(origin),
                              &rel);
    r = m.lookup2(origin, &rel, sdb->dbdata, &lk, methods, clientinfo);
  } else if (m.lookup != nullptr) {
    std::string text = nametext(sdb, name);
    r = m.lookup(sdb->zonetext.c_str(), text.c_str(), sdb->dbdata, &lk, methods, clientinfo);
  } else {
    r = KEL_R_NOTFOUND;
  }
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) {
    logfail(sdb, "lookup", r);
    return DNS_R_SERVFAIL;
  }
  *found = r == KEL_R_SUCCESS || dns_name_equal(name, origin);

  dns_db_t *inner = nullptr;
  r = dns_db_create(sdb->common.mctx, "rbt", origin, dns_dbtype_zone, sdb->common.rdclass, 0,
                    nullptr, &inner);
  if (r != KEL_R_SUCCESS) return r;
  dns_dbversion_t *ver = nullptr;
  r = dns_db_newversion(inner, &ver);
  if (r != KEL_R_SUCCESS) {
    dns_db_detach(&inner);
    return r;
  }
  // One rdataset per owner and type, with the smallest TTL given.
  std::vector<bool> done(records.size(), false);
  for (std::size_t i = 0; i < records.size() && r == KEL_R_SUCCESS; i++) {
    if (done[i]) continue;
    const dns_name_t *owner = dns_fixedname_name(&records[i]->owner);
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = sdb->common.rdclass;
    list.type = records[i]->type;
    list.ttl = records[i]->ttl;
    std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
    for (std::size_t j = i; j < records.size(); j++) {
      if (done[j] || records[j]->type != list.type ||
          !dns_name_equal(dns_fixedname_name(&records[j]->owner), owner)) {
        continue;
      }
      done[j] = true;
      if (records[j]->ttl < list.ttl) list.ttl = records[j]->ttl;
      auto rd = std::make_unique<dns_rdata_t>();
      dns_rdata_init(rd.get());
      kel_region_t region{records[j]->wire.data(),
                          static_cast<unsigned int>(records[j]->wire.size())};
      dns_rdata_fromregion(rd.get(), list.rdclass, list.type, &region);
      dns_rdatalist_append(&list, rd.get());
      rdatas.push_back(std::move(rd));
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatalist_tordataset(&list, &rds);
    dns_dbnode_t *node = nullptr;
    r = dns_db_findnode(inner, owner, true, &node);
    if (r == KEL_R_SUCCESS) {
      r = dns_db_addrdataset(inner, node, ver, 0, &rds, DNS_DBADD_MERGE, nullptr);
      if (r == DNS_R_UNCHANGED) r = KEL_R_SUCCESS;
      dns_db_detachnode(inner, &node);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_closeversion(inner, &ver, r == KEL_R_SUCCESS);
  if (r != KEL_R_SUCCESS) {
    logfail(sdb, "storing records", r);
    dns_db_detach(&inner);
    return DNS_R_SERVFAIL;
  }
  *innerp = inner;
  return KEL_R_SUCCESS;
}

SdbNode *newnode(dns_db_t *inner, dns_dbnode_t *node, const dns_name_t *name) {
  auto *n = new SdbNode;
  dns_db_attach(inner, &n->inner);
  n->node = node;
  dns_fixedname_init(&n->name);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&n->name), nullptr) == KEL_R_SUCCESS);
  return n;
}

SdbNode *node_of(dns_dbnode_t *node) {
  auto *n = static_cast<SdbNode *>(node);
  REQUIRE(n != nullptr && n->magic == SDBNODE_MAGIC);
  return n;
}

// --- methods ---------------------------------------------------------------

void sdb_attach(dns_db_t *source, dns_db_t **targetp) {
  sdb_of(source)->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void sdb_detach(dns_db_t **dbp) {
  SdbDb *sdb = sdb_of(*dbp);
  *dbp = nullptr;
  if (sdb->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (sdb->imp->methods.destroy != nullptr) {
    sdb->imp->methods.destroy(sdb->zonetext.c_str(), sdb->imp->driverdata, &sdb->dbdata);
  }
  sdb->common.magic = 0;
  sdb->common.impmagic = 0;
  kel_mem_t *mctx = sdb->common.mctx;
  delete sdb;
  kel_mem_detach(&mctx);
}

void sdb_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  (void)sdb_of(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  *versionp = &version_token;
}

kel_result_t sdb_newversion(dns_db_t *db, dns_dbversion_t **) {
  (void)sdb_of(db);
  return KEL_R_NOTIMPLEMENTED;
}

void sdb_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  (void)sdb_of(db);
  REQUIRE(source == &version_token);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  *targetp = source;
}

void sdb_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  (void)sdb_of(db);
  REQUIRE(versionp != nullptr && *versionp == &version_token);
  REQUIRE(!commit);
  *versionp = nullptr;
}

kel_result_t sdb_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                          dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                          dns_dbnode_t **nodep) {
  SdbDb *sdb = sdb_of(db);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  if (!dns_name_issubdomain(name, dns_fixedname_name(&sdb->origin))) return KEL_R_NOTFOUND;
  bool found = false;
  dns_db_t *inner = nullptr;
  kel_result_t r = build(sdb, name, methods, clientinfo, &found, &inner);
  if (r != KEL_R_SUCCESS) return r;
  if (!found && !create) {
    dns_db_detach(&inner);
    return KEL_R_NOTFOUND;
  }
  // A name the driver knows without records still gets a node.
  dns_dbnode_t *in = nullptr;
  r = dns_db_findnode(inner, name, true, &in);
  if (r != KEL_R_SUCCESS) {
    dns_db_detach(&inner);
    return r;
  }
  *nodep = newnode(inner, in, name);
  dns_db_detach(&inner);
  return KEL_R_SUCCESS;
}

kel_result_t sdb_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                      dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                      dns_dbnode_t **nodep, dns_name_t *foundname,
                      dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  SdbDb *sdb = sdb_of(db);
  REQUIRE(version == nullptr || version == &version_token);
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  if (!dns_name_issubdomain(name, dns_fixedname_name(&sdb->origin))) return DNS_R_NXDOMAIN;
  bool found = false;
  dns_db_t *inner = nullptr;
  kel_result_t r = build(sdb, name, methods, clientinfo, &found, &inner);
  if (r != KEL_R_SUCCESS) return r;
  if (!found) {
    dns_db_detach(&inner);
    return DNS_R_NXDOMAIN;
  }
  // No NSEC proofs: nothing here is signed.
  options &= ~(DNS_DBFIND_FORCENSEC | DNS_DBFIND_FORCENSEC3 | DNS_DBFIND_COVERINGNSEC);
  dns_fixedname_t ffound;
  if (foundname == nullptr) foundname = dns_fixedname_initname(&ffound);
  dns_dbnode_t *in = nullptr;
  r = dns_db_find(inner, name, nullptr, type, options, now, &in, foundname, rdataset,
                  sigrdataset);
  if (r == DNS_R_NXDOMAIN || r == DNS_R_EMPTYNAME || r == KEL_R_NOTFOUND) {
    // The driver said the name exists: no data of that type.
    if (in != nullptr) dns_db_detachnode(inner, &in);
    if (rdataset != nullptr && dns_rdataset_isassociated(rdataset)) {
      dns_rdataset_disassociate(rdataset);
    }
    (void)dns_name_copy(name, foundname, nullptr);
    r = dns_db_findnode(inner, name, true, &in);
    if (r != KEL_R_SUCCESS) {
      dns_db_detach(&inner);
      return DNS_R_SERVFAIL;
    }
    r = DNS_R_NXRRSET;
  }
  if (in != nullptr) {
    if (nodep != nullptr) {
      dns_fixedname_t fn;
      dns_fixedname_init(&fn);
      if (dns_db_nodename(inner, in, dns_fixedname_name(&fn)) != KEL_R_SUCCESS) {
        (void)dns_name_copy(name, dns_fixedname_name(&fn), nullptr);
      }
      *nodep = newnode(inner, in, dns_fixedname_name(&fn));
    } else {
      dns_db_detachnode(inner, &in);
    }
  }
  dns_db_detach(&inner);
  return r;
}

void sdb_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  (void)sdb_of(db);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  node_of(source)->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void sdb_detachnode(dns_db_t *db, dns_dbnode_t **targetp) {
  (void)sdb_of(db);
  REQUIRE(targetp != nullptr);
  SdbNode *n = node_of(*targetp);
  *targetp = nullptr;
  if (n->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (n->node != nullptr) dns_db_detachnode(n->inner, &n->node);
  dns_db_detach(&n->inner);
  n->magic = 0;
  delete n;
}

kel_result_t sdb_createiterator(dns_db_t *db, unsigned int, dns_dbiterator_t **) {
  (void)sdb_of(db);
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t sdb_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              dns_rdatatype_t type, dns_rdatatype_t covers, kel_stdtime_t now,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  (void)sdb_of(db);
  REQUIRE(version == nullptr || version == &version_token);
  SdbNode *n = node_of(node);
  return dns_db_findrdataset(n->inner, n->node, nullptr, type, covers, now, rdataset,
                             sigrdataset);
}

kel_result_t sdb_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              kel_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  (void)sdb_of(db);
  REQUIRE(version == nullptr || version == &version_token);
  SdbNode *n = node_of(node);
  return dns_db_allrdatasets(n->inner, n->node, nullptr, now, iteratorp);
}

kel_result_t sdb_addrdataset(dns_db_t *db, dns_dbnode_t *, dns_dbversion_t *, kel_stdtime_t,
                             dns_rdataset_t *, unsigned int, dns_rdataset_t *) {
  (void)sdb_of(db);
  return KEL_R_NOTIMPLEMENTED;
}

bool sdb_issecure(dns_db_t *) { return false; }
unsigned int sdb_nodecount(dns_db_t *) { return 0; }
// The data comes from the driver: there is nothing to load.
bool sdb_ispersistent(dns_db_t *) { return true; }

kel_result_t sdb_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  SdbDb *sdb = sdb_of(db);
  return sdb_findnode(db, dns_fixedname_name(&sdb->origin), false, nullptr, nullptr, nodep);
}

kel_result_t sdb_nodename(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name) {
  (void)sdb_of(db);
  return dns_name_copy(dns_fixedname_name(&node_of(node)->name), name, nullptr);
}

const dns_dbmethods_t sdb_methods = {
    sdb_attach,
    sdb_detach,
    nullptr,  // beginload
    nullptr,  // endload
    nullptr,  // dumpsource
    sdb_currentversion,
    sdb_newversion,
    sdb_attachversion,
    sdb_closeversion,
    sdb_findnode,
    sdb_find,
    nullptr,  // findzonecut
    sdb_attachnode,
    sdb_detachnode,
    sdb_createiterator,
    sdb_findrdataset,
    sdb_allrdatasets,
    sdb_addrdataset,
    nullptr,  // subtractrdataset
    nullptr,  // deleterdataset
    sdb_issecure,
    sdb_nodecount,
    sdb_ispersistent,
    nullptr,  // settask
    sdb_getoriginnode,
    nullptr,  // getnsec3parameters
    nullptr,  // findnsec3node
    nullptr,  // getrrsetstats
    sdb_nodename,
    nullptr,  // prefetch
};

kel_result_t sdb_create(kel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                        dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                        void *driverarg, dns_db_t **dbp) {
  auto *imp = static_cast<dns_sdbimplementation_t *>(driverarg);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  if (type != dns_dbtype_zone) return KEL_R_NOTIMPLEMENTED;
  auto *sdb = new SdbDb;
  std::memset(&sdb->common, 0, sizeof(sdb->common));
  sdb->imp = imp;
  dns_fixedname_init(&sdb->origin);
  kel_result_t r = dns_name_copy(origin, dns_fixedname_name(&sdb->origin), nullptr);
  if (r != KEL_R_SUCCESS) {
    delete sdb;
    return r;
  }
  char buf[DNS_NAME_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  r = dns_name_totext(origin, true, &b);
  if (r != KEL_R_SUCCESS) {
    delete sdb;
    return r;
  }
  sdb->zonetext.assign(buf, kel_buffer_usedlength(&b));
  if (imp->methods.create != nullptr) {
    r = imp->methods.create(sdb->zonetext.c_str(), static_cast<int>(argc), argv,
                            imp->driverdata, &sdb->dbdata);
    if (r != KEL_R_SUCCESS) {
      delete sdb;
      return r;
    }
  }
  sdb->common.magic = DNS_DB_MAGIC;
  sdb->common.impmagic = SDB_MAGIC;
  sdb->common.methods = &sdb_methods;
  sdb->common.attributes = 0;
  sdb->common.rdclass = rdclass;
  sdb->common.origin = dns_fixedname_name(&sdb->origin);
  kel_mem_attach(mctx, &sdb->common.mctx);
  *dbp = &sdb->common;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                              void *driverdata, unsigned int flags, kel_mem_t *mctx,
                              dns_sdbimplementation_t **sdbimp) {
  REQUIRE(drivername != nullptr && methods != nullptr && mctx != nullptr);
  REQUIRE(sdbimp != nullptr && *sdbimp == nullptr);
  REQUIRE(methods->lookup != nullptr || methods->lookup2 != nullptr);
  REQUIRE((flags & DNS_SDBFLAG_DNS64) == 0 || methods->lookup2 != nullptr);
  auto *imp = new dns_sdbimplementation;
  imp->name = drivername;
  imp->methods = *methods;
  imp->driverdata = driverdata;
  imp->flags = flags;
  kel_mem_attach(mctx, &imp->mctx);
  kel_result_t r = dns_db_register(drivername, sdb_create, imp, mctx, &imp->dbimp);
  if (r != KEL_R_SUCCESS) {
    kel_mem_detach(&imp->mctx);
    delete imp;
    return r;
  }
  *sdbimp = imp;
  return KEL_R_SUCCESS;
}

void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
  REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
  dns_sdbimplementation_t *imp = *sdbimp;
  *sdbimp = nullptr;
  dns_db_unregister(&imp->dbimp);
  kel_mem_t *mctx = imp->mctx;
  delete imp;
  kel_mem_detach(&mctx);
}

kel_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                              const unsigned char *rdata, unsigned int rdlen) {
  REQUIRE(lookup != nullptr && (rdata != nullptr || rdlen == 0));
  // The driver's bytes are checked as if they came off the wire.
  kel_buffer_t source;
  kel_buffer_init(&source, const_cast<unsigned char *>(rdata), rdlen);
  kel_buffer_add(&source, rdlen);
  kel_buffer_setactive(&source, rdlen);
  std::vector<unsigned char> out(65535);
  kel_buffer_t target;
  kel_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  dns_rdata_t rd;
  dns_rdata_init(&rd);
  kel_result_t r = dns_rdata_fromwire(&rd, lookup->sdb->common.rdclass, type, &source, &dctx, 0,
                                      &target);
  dns_decompress_invalidate(&dctx);
  if (r != KEL_R_SUCCESS) return r;
  if (kel_buffer_remaininglength(&source) != 0) return DNS_R_FORMERR;
  return addrecord(lookup, type, ttl, out.data(), kel_buffer_usedlength(&target));
}

kel_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                           const char *data) {
  REQUIRE(lookup != nullptr && type != nullptr && data != nullptr);
  SdbDb *sdb = lookup->sdb;
  dns_rdatatype_t t = 0;
  kel_textregion_t tr{const_cast<char *>(type), static_cast<unsigned int>(std::strlen(type))};
  kel_result_t r = dns_rdatatype_fromtext(&t, &tr);
  if (r != KEL_R_SUCCESS) return r;
  kel_lex_t *lex = nullptr;
  r = kel_lex_create(sdb->common.mctx, 64, &lex);
  if (r != KEL_R_SUCCESS) return r;
  std::string text(data);
  kel_buffer_t src;
  kel_buffer_init(&src, text.data(), static_cast<unsigned int>(text.size()));
  kel_buffer_add(&src, static_cast<unsigned int>(text.size()));
  r = kel_lex_openbuffer(lex, &src);
  std::vector<unsigned char> out(65535);
  kel_buffer_t target;
  kel_buffer_init(&target, out.data(), static_cast<unsigned int>(out.size()));
  if (r == KEL_R_SUCCESS) {
    const dns_name_t *origin = (sdb->imp->flags & DNS_SDBFLAG_RELATIVERDATA) != 0
                                   ? dns_fixedname_name(&sdb->origin)
                                   : dns_rootname;
    dns_rdata_t rd;
    dns_rdata_init(&rd);
    r = dns_rdata_fromtext(&rd, sdb->common.rdclass, t, lex, origin, 0, &target, nullptr);
  }
  kel_lex_destroy(&lex);
  if (r != KEL_R_SUCCESS) return r;
  return addrecord(lookup, t, ttl, out.data(), kel_buffer_usedlength(&target));
}

kel_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname,
                            std::uint32_t serial) {
  REQUIRE(lookup != nullptr && mname != nullptr && rname != nullptr);
  std::string text = std::string(mname) + " " + rname + " " + std::to_string(serial) +
                     " 28800 7200 604800 86400";
  return dns_sdb_putrr(lookup, "SOA", 86400, text.c_str());
}
