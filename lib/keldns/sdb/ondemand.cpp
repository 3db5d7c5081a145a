// The on-demand database adaptor: see ondemand.h.  The database built for
// a find lives as long as the node and rdatasets handed out from it.
#include "ondemand.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/log.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace dns_ondemand {
namespace {

constexpr std::uint32_t ONDEMAND_MAGIC = KEL_MAGIC('S', 'D', 'B', '-');
constexpr std::uint32_t ONDEMANDNODE_MAGIC = KEL_MAGIC('S', 'D', 'B', 'N');
constexpr unsigned int kMaxRdata = 65535;
// The longest word of a record's text, as a zone file may have it: a TXT
// string of 255 bytes is up to 1,022 characters, key data in one word more.
constexpr std::size_t kMaxToken = 65535;

// What a thread reuses from one record it parses to the next: a lexer and
// the rdata buffer (made afresh for each record, they were a sixth of the
// time of a module zone's answers).
class Scratch {
 public:
  ~Scratch() {
    droplexer();
    if (mctx_ != nullptr) kel_mem_detach(&mctx_);
  }
  kel_lex_t *lexer() {
    if (lex_ != nullptr) return lex_;
    if (mctx_ == nullptr && kel_mem_create(&mctx_) != KEL_R_SUCCESS) return nullptr;
    return kel_lex_create(mctx_, kMaxToken, &lex_) == KEL_R_SUCCESS ? lex_ : nullptr;
  }
  void droplexer() {
    if (lex_ != nullptr) kel_lex_destroy(&lex_);
  }
  // Not cleared: the parsers write what they report in it.
  unsigned char *rdata() {
    if (rdata_ == nullptr) rdata_ = std::make_unique_for_overwrite<unsigned char[]>(kMaxRdata);
    return rdata_.get();
  }

 private:
  kel_mem_t *mctx_ = nullptr;
  kel_lex_t *lex_ = nullptr;
  std::unique_ptr<unsigned char[]> rdata_;
};
thread_local Scratch scratch;

// The version every reader gets: reads always see the source's present data.
char version_token;

struct Db {
  dns_db_t common;  // first: the database is this object
  std::atomic<unsigned int> references{1};
  std::unique_ptr<Source> source;
  dns_fixedname_t origin;
  // For a single request's source: the zone database its lookups share
  // (each new one costs the memory of a whole zone's arenas), and the
  // owners already in it.
  std::mutex shared_lock;
  dns_db_t *shared = nullptr;
  std::unordered_set<std::string> held;
};

// A node: the database built for it and the node there (or none).
struct Node {
  std::uint32_t magic = ONDEMANDNODE_MAGIC;
  std::atomic<unsigned int> references{1};
  dns_db_t *inner = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_fixedname_t name;
};

Db *db_of(dns_db_t *db) {
  REQUIRE(db != nullptr && db->impmagic == ONDEMAND_MAGIC);
  return reinterpret_cast<Db *>(db);
}

Node *node_of(dns_dbnode_t *node) {
  auto *n = static_cast<Node *>(node);
  REQUIRE(n != nullptr && n->magic == ONDEMANDNODE_MAGIC);
  return n;
}

// The owner as the shared database tells names apart (case aside).
std::string ownerkey(const dns_name_t *owner) {
  dns_fixedname_t fn;
  dns_name_t *lower = dns_fixedname_initname(&fn);
  if (dns_name_downcase(owner, lower, nullptr) != KEL_R_SUCCESS) return {};
  return std::string(reinterpret_cast<const char *>(lower->ndata), lower->length);
}

// A lookup hands over a few records; a transfer a whole zone, whose
// records are grouped by hash rather than each compared with every rrset.
constexpr std::size_t kFewRecords = 16;

// Calls add(members) for each rrset of the records not marked in `done`:
// the indexes of one owner and type's records in the order given, the
// rrsets in the order of their first records.
template <typename Add>
kel_result_t each_rrset(const Records &records, const std::vector<bool> &done, Add &&add) {
  if (records.size() <= kFewRecords) {
    std::array<std::size_t, kFewRecords> firsts, members;
    std::array<std::size_t, kFewRecords> setof;
    std::size_t nsets = 0;
    for (std::size_t i = 0; i < records.size(); i++) {
      if (done[i]) continue;
      Record &rec = *records[i];
      std::size_t k = 0;
      for (; k < nsets; k++) {
        Record &first = *records[firsts[k]];
        if (first.type == rec.type &&
            dns_name_equal(dns_fixedname_name(&first.owner), dns_fixedname_name(&rec.owner)))
          break;
      }
      if (k == nsets) firsts[nsets++] = i;
      setof[i] = k;
    }
    for (std::size_t k = 0; k < nsets; k++) {
      std::size_t count = 0;
      for (std::size_t i = firsts[k]; i < records.size(); i++)
        if (!done[i] && setof[i] == k) members[count++] = i;
      kel_result_t r = add(std::span<const std::size_t>(members.data(), count));
      if (r != KEL_R_SUCCESS) return r;
    }
    return KEL_R_SUCCESS;
  }
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<std::size_t>> sets;
  for (std::size_t i = 0; i < records.size(); i++) {
    if (done[i]) continue;
    std::string key = ownerkey(dns_fixedname_name(&records[i]->owner));
    key.push_back(static_cast<char>(records[i]->type >> 8));
    key.push_back(static_cast<char>(records[i]->type & 0xff));
    auto [at, added] = index.try_emplace(std::move(key), sets.size());
    if (added) sets.emplace_back();
    sets[at->second].push_back(i);
  }
  for (const auto &set : sets) {
    kel_result_t r = add(std::span<const std::size_t>(set));
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

std::string_view wire_of(const Record &rec) {
  return {reinterpret_cast<const char *>(rec.wire.data()), rec.wire.size()};
}

// Adds one rrset to `inner`: the smallest TTL given, and the same record
// given twice is one record.
kel_result_t addrrset(dns_db_t *inner, dns_dbversion_t *ver, dns_rdataclass_t rdclass,
                      const Records &records, std::span<const std::size_t> members) {
  Record &first = *records[members[0]];
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rdclass;
  list.type = first.type;
  list.ttl = first.ttl;
  std::array<dns_rdata_t, kFewRecords> few;
  std::vector<dns_rdata_t> many;
  std::unordered_set<std::string_view> seen;
  if (members.size() > kFewRecords) many.resize(members.size());
  dns_rdata_t *rdatas = members.size() > kFewRecords ? many.data() : few.data();
  std::size_t used = 0;
  for (std::size_t m : members) {
    const Record &rec = *records[m];
    list.ttl = std::min(list.ttl, rec.ttl);
    bool repeat = false;
    if (members.size() <= kFewRecords) {
      for (std::size_t j = 0; j < used && !repeat; j++)
        repeat = wire_of(*records[members[j]]) == wire_of(rec);
    } else {
      repeat = !seen.insert(wire_of(rec)).second;
    }
    if (repeat) continue;
    dns_rdata_t *rd = &rdatas[used++];
    dns_rdata_init(rd);
    kel_region_t region{const_cast<unsigned char *>(rec.wire.data()),
                        static_cast<unsigned int>(rec.wire.size())};
    dns_rdata_fromregion(rd, list.rdclass, list.type, &region);
    dns_rdatalist_append(&list, rd);
  }
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  dns_rdatalist_tordataset(&list, &rds);
  dns_dbnode_t *node = nullptr;
  kel_result_t r = dns_db_findnode(inner, dns_fixedname_name(&first.owner), true, &node);
  if (r == KEL_R_SUCCESS) {
    r = dns_db_addrdataset(inner, node, ver, 0, &rds, DNS_DBADD_MERGE, nullptr);
    if (r == DNS_R_UNCHANGED) r = KEL_R_SUCCESS;
    dns_db_detachnode(inner, &node);
  }
  dns_rdataset_disassociate(&rds);
  return r;
}

// Adds `records` but those marked in `done` to `inner` in one version: one
// rdataset per owner and type.
kel_result_t addrecords(dns_db_t *inner, dns_rdataclass_t rdclass, const Records &records,
                        const std::vector<bool> &done) {
  dns_dbversion_t *ver = nullptr;
  kel_result_t r = dns_db_newversion(inner, &ver);
  if (r != KEL_R_SUCCESS) return r;
  r = each_rrset(records, done, [&](std::span<const std::size_t> members) {
    return addrrset(inner, ver, rdclass, records, members);
  });
  dns_db_closeversion(inner, &ver, r == KEL_R_SUCCESS);
  return r;
}

// Records each fine on its own that a zone cannot hold together (a CNAME
// beside other data): the lookup fails, and the log says why.
void unusable(const dns_name_t *origin, const dns_name_t *name, kel_result_t r) {
  if (dns_lctx == nullptr) return;
  char zone[DNS_NAME_FORMATSIZE], owner[DNS_NAME_FORMATSIZE];
  dns_name_format(origin, zone, sizeof(zone));
  dns_name_format(name, owner, sizeof(owner));
  kel_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DB, KEL_LOG_ERROR,
                "zone '%s': the records given for '%s' cannot be served: %s", zone, owner,
                kel_result_totext(r));
}

// The database answering a lookup of `name`.  A single request's lookups
// add the owners they fetched first to the database they share; every
// record there is the source's answer of this request, so the names one
// lookup added answer the next as that one's own fetch would.  `privately`:
// a database of its own all the same (a node made for a name the source
// does not know must not appear in the others' answers).
kel_result_t build(Db *db, const dns_name_t *name, dns_clientinfomethods_t *methods,
                   dns_clientinfo_t *clientinfo, bool privately, bool *found,
                   dns_db_t **innerp) {
  const dns_name_t *origin = dns_fixedname_name(&db->origin);
  Records records;
  if (privately || !db->source->single_request()) {
    kel_result_t r = db->source->fetch(name, methods, clientinfo, &records, found);
    if (r != KEL_R_SUCCESS) return r;
    r = todb(db->common.mctx, origin, db->common.rdclass, records, innerp);
    if (r == KEL_R_SUCCESS) return r;
    unusable(origin, name, r);
    return DNS_R_SERVFAIL;
  }
  std::lock_guard<std::mutex> guard(db->shared_lock);
  kel_result_t r = db->source->fetch(name, methods, clientinfo, &records, found);
  if (r != KEL_R_SUCCESS) return r;
  if (db->shared == nullptr) {
    r = todb(db->common.mctx, origin, db->common.rdclass, {}, &db->shared);
    if (r != KEL_R_SUCCESS) return DNS_R_SERVFAIL;
  }
  std::vector<bool> skip(records.size(), false);
  std::vector<std::string> added;
  for (std::size_t i = 0; i < records.size(); i++) {
    std::string key = ownerkey(dns_fixedname_name(&records[i]->owner));
    if (db->held.count(key) != 0) {
      skip[i] = true;
    } else if (std::find(added.begin(), added.end(), key) == added.end()) {
      added.push_back(std::move(key));
    }
  }
  if (!added.empty()) {
    r = addrecords(db->shared, db->common.rdclass, records, skip);
    if (r != KEL_R_SUCCESS) {
      unusable(origin, name, r);
      return DNS_R_SERVFAIL;
    }
    for (auto &key : added) db->held.insert(std::move(key));
  }
  dns_db_attach(db->shared, innerp);
  return KEL_R_SUCCESS;
}

Node *newnode(dns_db_t *inner, dns_dbnode_t *node, const dns_name_t *name) {
  auto *n = new Node;
  dns_db_attach(inner, &n->inner);
  n->node = node;
  dns_fixedname_init(&n->name);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&n->name), nullptr) == KEL_R_SUCCESS);
  return n;
}

// --- methods ---------------------------------------------------------------

void od_attach(dns_db_t *source, dns_db_t **targetp) {
  db_of(source)->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void od_detach(dns_db_t **dbp) {
  Db *db = db_of(*dbp);
  *dbp = nullptr;
  if (db->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (db->shared != nullptr) dns_db_detach(&db->shared);
  db->source.reset();
  db->common.magic = 0;
  db->common.impmagic = 0;
  kel_mem_t *mctx = db->common.mctx;
  delete db;
  kel_mem_detach(&mctx);
}

void od_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  (void)db_of(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  *versionp = &version_token;
}

kel_result_t od_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  return db_of(db)->source->newversion(versionp);
}

void od_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  (void)db_of(db);
  REQUIRE(source == &version_token);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  *targetp = source;
}

void od_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  Db *d = db_of(db);
  REQUIRE(versionp != nullptr && *versionp != nullptr);
  if (*versionp == &version_token) {
    *versionp = nullptr;
    return;
  }
  // The database interface has no result here; a writer that must know
  // whether its commit held asks the source itself (dns_dlz_commit).
  (void)d->source->closeversion(versionp, commit);
  *versionp = nullptr;
}

kel_result_t od_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                         dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                         dns_dbnode_t **nodep) {
  Db *d = db_of(db);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  if (!dns_name_issubdomain(name, dns_fixedname_name(&d->origin))) return KEL_R_NOTFOUND;
  bool found = false;
  dns_db_t *inner = nullptr;
  kel_result_t r = build(d, name, methods, clientinfo, create, &found, &inner);
  if (r != KEL_R_SUCCESS) return r;
  if (!found && !create) {
    dns_db_detach(&inner);
    return KEL_R_NOTFOUND;
  }
  // A name the source knows without records still gets a node.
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

kel_result_t od_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *,
                     dns_rdatatype_t type, unsigned int options, kel_stdtime_t now,
                     dns_dbnode_t **nodep, dns_name_t *foundname,
                     dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  Db *d = db_of(db);
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  if (!dns_name_issubdomain(name, dns_fixedname_name(&d->origin))) return DNS_R_NXDOMAIN;
  bool found = false;
  dns_db_t *inner = nullptr;
  kel_result_t r = build(d, name, methods, clientinfo, false, &found, &inner);
  if (r != KEL_R_SUCCESS) return r;
  // No NSEC proofs: nothing here is signed.
  options &= ~(DNS_DBFIND_FORCENSEC | DNS_DBFIND_FORCENSEC3 | DNS_DBFIND_COVERINGNSEC);
  dns_fixedname_t ffound;
  if (foundname == nullptr) foundname = dns_fixedname_initname(&ffound);
  dns_dbnode_t *in = nullptr;
  r = dns_db_find(inner, name, nullptr, type, options, now, &in, foundname, rdataset,
                  sigrdataset);
  if ((r == DNS_R_NXDOMAIN || r == DNS_R_EMPTYNAME || r == DNS_R_EMPTYWILD ||
       r == KEL_R_NOTFOUND) && found) {
    // The source said the name exists: no data of that type.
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
  } else if (r == KEL_R_NOTFOUND || r == DNS_R_EMPTYWILD) {
    r = DNS_R_NXDOMAIN;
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

void od_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  (void)db_of(db);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  node_of(source)->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void od_detachnode(dns_db_t *db, dns_dbnode_t **targetp) {
  (void)db_of(db);
  REQUIRE(targetp != nullptr);
  Node *n = node_of(*targetp);
  *targetp = nullptr;
  if (n->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (n->node != nullptr) dns_db_detachnode(n->inner, &n->node);
  dns_db_detach(&n->inner);
  n->magic = 0;
  delete n;
}

// Walks over every name are not offered here: transfers of such zones read
// a snapshot the source builds (see the database-zone framework).
kel_result_t od_createiterator(dns_db_t *db, unsigned int, dns_dbiterator_t **) {
  (void)db_of(db);
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t od_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *,
                             dns_rdatatype_t type, dns_rdatatype_t covers, kel_stdtime_t now,
                             dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  (void)db_of(db);
  Node *n = node_of(node);
  return dns_db_findrdataset(n->inner, n->node, nullptr, type, covers, now, rdataset,
                             sigrdataset);
}

kel_result_t od_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *,
                             kel_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  (void)db_of(db);
  Node *n = node_of(node);
  return dns_db_allrdatasets(n->inner, n->node, nullptr, now, iteratorp);
}

bool writable(dns_dbversion_t *version) { return version != nullptr && version != &version_token; }

kel_result_t od_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                            kel_stdtime_t, dns_rdataset_t *rdataset, unsigned int,
                            dns_rdataset_t *) {
  Db *d = db_of(db);
  if (!writable(version)) return KEL_R_NOTIMPLEMENTED;
  return d->source->addrdataset(dns_fixedname_name(&node_of(node)->name), version, rdataset);
}

kel_result_t od_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdataset_t *rdataset, unsigned int, dns_rdataset_t *) {
  Db *d = db_of(db);
  if (!writable(version)) return KEL_R_NOTIMPLEMENTED;
  return d->source->subtractrdataset(dns_fixedname_name(&node_of(node)->name), version,
                                     rdataset);
}

kel_result_t od_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t) {
  Db *d = db_of(db);
  if (!writable(version)) return KEL_R_NOTIMPLEMENTED;
  return d->source->deleterdataset(dns_fixedname_name(&node_of(node)->name), version, type);
}

bool od_issecure(dns_db_t *) { return false; }
unsigned int od_nodecount(dns_db_t *) { return 0; }
// The data comes from the source: there is nothing to load.
bool od_ispersistent(dns_db_t *) { return true; }

kel_result_t od_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  Db *d = db_of(db);
  return od_findnode(db, dns_fixedname_name(&d->origin), false, nullptr, nullptr, nodep);
}

kel_result_t od_nodename(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name) {
  (void)db_of(db);
  return dns_name_copy(dns_fixedname_name(&node_of(node)->name), name, nullptr);
}

const dns_dbmethods_t ondemand_methods = {
    od_attach,
    od_detach,
    nullptr,  // beginload
    nullptr,  // endload
    nullptr,  // dumpsource
    od_currentversion,
    od_newversion,
    od_attachversion,
    od_closeversion,
    od_findnode,
    od_find,
    nullptr,  // findzonecut
    od_attachnode,
    od_detachnode,
    od_createiterator,
    od_findrdataset,
    od_allrdatasets,
    od_addrdataset,
    od_subtractrdataset,
    od_deleterdataset,
    od_issecure,
    od_nodecount,
    od_ispersistent,
    nullptr,  // settask
    od_getoriginnode,
    nullptr,  // getnsec3parameters
    nullptr,  // findnsec3node
    nullptr,  // getrrsetstats
    od_nodename,
    nullptr,  // prefetch
};

// Meta types (OPT, TSIG, ANY...) and type 0 are no zone data: the zone
// database refuses them, which would fail the lookup's every record.
bool storable(dns_rdatatype_t type) { return type != 0 && !dns_rdatatype_ismeta(type); }

std::unique_ptr<Record> newrecord(const dns_name_t *owner, dns_rdatatype_t type, dns_ttl_t ttl,
                                  const unsigned char *data, unsigned int len) {
  auto rec = std::make_unique<Record>();
  dns_fixedname_init(&rec->owner);
  if (dns_name_copy(owner, dns_fixedname_name(&rec->owner), nullptr) != KEL_R_SUCCESS)
    return nullptr;
  rec->type = type;
  rec->ttl = ttl;
  rec->wire.assign(data, data + len);
  return rec;
}

}  // namespace

std::unique_ptr<Record> clone(const Record &record) {
  auto rec = newrecord(dns_fixedname_name(const_cast<dns_fixedname_t *>(&record.owner)),
                       record.type, record.ttl, record.wire.data(),
                       static_cast<unsigned int>(record.wire.size()));
  RUNTIME_CHECK(rec != nullptr);
  return rec;
}

kel_result_t db_create(kel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass,
                       std::unique_ptr<Source> source, dns_db_t **dbp) {
  REQUIRE(dbp != nullptr && *dbp == nullptr && source != nullptr);
  auto *db = new Db;
  std::memset(&db->common, 0, sizeof(db->common));
  dns_fixedname_init(&db->origin);
  kel_result_t r = dns_name_copy(origin, dns_fixedname_name(&db->origin), nullptr);
  if (r != KEL_R_SUCCESS) {
    delete db;
    return r;
  }
  db->source = std::move(source);
  db->common.magic = DNS_DB_MAGIC;
  db->common.impmagic = ONDEMAND_MAGIC;
  db->common.methods = &ondemand_methods;
  db->common.attributes = 0;
  db->common.rdclass = rdclass;
  db->common.origin = dns_fixedname_name(&db->origin);
  kel_mem_attach(mctx, &db->common.mctx);
  *dbp = &db->common;
  return KEL_R_SUCCESS;
}

Source *source_of(dns_db_t *db) {
  if (db == nullptr || db->impmagic != ONDEMAND_MAGIC) return nullptr;
  return reinterpret_cast<Db *>(db)->source.get();
}

kel_result_t todb(kel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass,
                  const Records &records, dns_db_t **dbp, bool whole_zone) {
  dns_db_t *inner = nullptr;
  char small[] = "small";
  char *argv[] = {small, nullptr};
  kel_result_t r = dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, rdclass,
                                 whole_zone ? 0 : 1, whole_zone ? nullptr : argv, &inner);
  if (r != KEL_R_SUCCESS) return r;
  r = addrecords(inner, rdclass, records, std::vector<bool>(records.size(), false));
  if (r != KEL_R_SUCCESS) {
    dns_db_detach(&inner);
    return r;
  }
  *dbp = inner;
  return KEL_R_SUCCESS;
}

std::string nametext(const dns_name_t *qname, const dns_name_t *origin) {
  dns_fixedname_t lower;
  dns_name_t *name = dns_fixedname_initname(&lower);
  if (dns_name_downcase(qname, name, nullptr) != KEL_R_SUCCESS) return "";
  dns_name_t rel;
  dns_name_init(&rel, nullptr);
  const dns_name_t *n = name;
  if (origin != nullptr) {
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

kel_result_t add_wire(dns_rdataclass_t rdclass, const dns_name_t *owner, dns_rdatatype_t type,
                      dns_ttl_t ttl, const unsigned char *rdata, unsigned int rdlen,
                      Records *records) {
  if (!storable(type)) return DNS_R_METATYPE;
  kel_buffer_t source;
  kel_buffer_init(&source, const_cast<unsigned char *>(rdata), rdlen);
  kel_buffer_add(&source, rdlen);
  kel_buffer_setactive(&source, rdlen);
  unsigned char *out = scratch.rdata();
  kel_buffer_t target;
  kel_buffer_init(&target, out, kMaxRdata);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  dns_rdata_t rd;
  dns_rdata_init(&rd);
  kel_result_t r = dns_rdata_fromwire(&rd, rdclass, type, &source, &dctx, 0, &target);
  dns_decompress_invalidate(&dctx);
  if (r != KEL_R_SUCCESS) return r;
  if (kel_buffer_remaininglength(&source) != 0) return DNS_R_FORMERR;
  auto rec = newrecord(owner, type, ttl, out, kel_buffer_usedlength(&target));
  if (rec == nullptr) return KEL_R_NOSPACE;
  records->push_back(std::move(rec));
  return KEL_R_SUCCESS;
}

kel_result_t add_text(kel_mem_t *, dns_rdataclass_t rdclass, const dns_name_t *owner,
                      const dns_name_t *rdataorigin, const char *type, dns_ttl_t ttl,
                      const char *data, Records *records) {
  dns_rdatatype_t t = 0;
  kel_textregion_t tr{const_cast<char *>(type), static_cast<unsigned int>(std::strlen(type))};
  kel_result_t r = dns_rdatatype_fromtext(&t, &tr);
  if (r != KEL_R_SUCCESS) return r;
  if (!storable(t)) return DNS_R_METATYPE;
  kel_lex_t *lex = scratch.lexer();
  if (lex == nullptr) return KEL_R_NOMEMORY;
  // The lexer only reads its buffer.
  const auto len = static_cast<unsigned int>(std::strlen(data));
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<char *>(data), len);
  kel_buffer_add(&src, len);
  r = kel_lex_openbuffer(lex, &src);
  if (r != KEL_R_SUCCESS) return r;
  unsigned char *out = scratch.rdata();
  kel_buffer_t target;
  kel_buffer_init(&target, out, kMaxRdata);
  dns_rdata_t rd;
  dns_rdata_init(&rd);
  r = dns_rdata_fromtext(&rd, rdclass, t, lex, rdataorigin, 0, &target, nullptr);
  if (r != KEL_R_SUCCESS) {
    // Whatever bad text left in it goes with it.
    scratch.droplexer();
    return r;
  }
  (void)kel_lex_close(lex);
  auto rec = newrecord(owner, t, ttl, out, kel_buffer_usedlength(&target));
  if (rec == nullptr) return KEL_R_NOSPACE;
  records->push_back(std::move(rec));
  return KEL_R_SUCCESS;
}

}  // namespace dns_ondemand
