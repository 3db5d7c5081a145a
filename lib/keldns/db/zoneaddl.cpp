// The additional-data cache's entries for rdatasets of the zone database.
//
// An entry is kept with the version its rdataset was bound at, keyed by
// where the target name sits in the rdataset's records: a header lives
// as long as any version that sees it, so within one version that place
// names one target of one rrset.  Data of the same version is all an
// entry may point at (the target's node and the headers of its address
// rrsets), so an entry is exactly what a lookup at that version gives,
// for as long as anyone can ask; a reload or an update makes a new
// version, whose table starts empty.  Readers hold a reference on the
// version (through the rdataset) and probe without a lock; writers add
// under the version's lock; everything goes when the version is dropped.
//
// The rrsets of other databases (a delegation from the cache whose glue
// lies in this zone) have their entries here too, at the version their
// lookup read, keyed by the target's name instead (zoneaddl_p.h): the
// holder's records may go, and their octets' place be used again, while
// the version lives.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/acache.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>

#include "zoneaddl_p.h"
#include "zoneimpl.h"

namespace {
// The address rrsets an entry for type A holds, in this order.
constexpr unsigned int NADDR = 4;
const dns_rdatatype_t addr_type[NADDR] = {dns_rdatatype_a, dns_rdatatype_rrsig,
                                          dns_rdatatype_aaaa, dns_rdatatype_rrsig};
const dns_rdatatype_t addr_covers[NADDR] = {0, dns_rdatatype_a, 0, dns_rdatatype_aaaa};
constexpr std::uint32_t FIRST_SLOTS = 16;
}  // namespace

struct dns_acacheentry {
  // The target's octets inside the base header; for a named entry, the
  // entry's own copy of the target's name.
  const unsigned char *key;
  std::uint64_t generation;
  unsigned int options;
  unsigned int source;
  bool wild;  // found by a wildcard: the name is the target's own spelling
  bool named;  // keyed by the name (the holder is another database's rrset)
  unsigned int keylen;  // named: the name's length
  std::uint32_t hash;   // named: its hash (namehash: case does not count)
  std::atomic<bool> dead;  // forgotten (putadditional)
  kel_zdb::ZoneDB *db;
  kel_zdb::Version *version;
  kel_zdb::Node *node;  // NULL: the source has nothing for the target
  kel_zdb::Header *h[NADDR];
};

namespace kel_zdb {

struct AddTable {
  std::uint32_t mask;
  std::atomic<dns_acacheentry_t *> *slots;
};

// What a version's entries hold, with the bytes taken from the cache.
struct AddState {
  dns_acache_t *acache = nullptr;
  std::uint32_t count = 0;
  std::size_t bytes = 0;
  std::vector<AddTable *> tables;         // every table made; the last is published
  std::vector<dns_acacheentry_t *> entries;  // every entry made
};

namespace {

std::uint32_t slot_of(const unsigned char *key, std::uint32_t mask) {
  auto k = reinterpret_cast<std::uintptr_t>(key);
  return std::uint32_t((std::uint64_t(k) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
}

// Where an entry's probe starts: both kinds share a table (a probe stops
// only at an empty slot, so each finds its own whatever lies between).
std::uint32_t slot_of(const dns_acacheentry_t *e, std::uint32_t mask) {
  return e->named ? e->hash & mask : slot_of(e->key, mask);
}

std::size_t table_bytes(std::uint32_t slots) {
  return sizeof(AddTable) + slots * sizeof(std::atomic<dns_acacheentry_t *>);
}

AddTable *new_table(std::uint32_t slots) {
  auto *t = new AddTable;
  t->mask = slots - 1;
  t->slots = new std::atomic<dns_acacheentry_t *>[slots];
  for (std::uint32_t i = 0; i < slots; i++) t->slots[i].store(nullptr, std::memory_order_relaxed);
  return t;
}

void delete_table(AddTable *t) {
  delete[] t->slots;
  delete t;
}

// The entry of key recorded since the last flush of the cache; entries of
// older generations are passed over (a rebuilt table leaves them out).
dns_acacheentry_t *probe(const AddTable *t, const unsigned char *key, unsigned int source,
                         unsigned int options, std::uint64_t generation) {
  for (std::uint32_t i = slot_of(key, t->mask);; i = (i + 1) & t->mask) {
    dns_acacheentry_t *e = t->slots[i].load(std::memory_order_acquire);
    if (e == nullptr) return nullptr;
    if (!e->named && e->key == key && e->source == source && e->options == options &&
        e->generation == generation && !e->dead.load(std::memory_order_acquire))
      return e;
  }
}

// The same for a named entry of target.
dns_acacheentry_t *probe_named(const AddTable *t, const dns_name_t *target, std::uint32_t hash,
                               unsigned int source, unsigned int options,
                               std::uint64_t generation) {
  for (std::uint32_t i = hash & t->mask;; i = (i + 1) & t->mask) {
    dns_acacheentry_t *e = t->slots[i].load(std::memory_order_acquire);
    if (e == nullptr) return nullptr;
    if (e->named && e->hash == hash && e->keylen == target->length && e->source == source &&
        e->options == options && e->generation == generation &&
        nameeq(e->key, target->ndata, target->length) &&
        !e->dead.load(std::memory_order_acquire))
      return e;
  }
}

void place(AddTable *t, dns_acacheentry_t *e) {
  std::uint32_t i = slot_of(e, t->mask);
  while (t->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t->mask;
  t->slots[i].store(e, std::memory_order_release);
}

// A copy of t with room for `slots`, holding the live entries of the
// current generation; count gets their number.  Published by
// the caller; the old table and the entries left out go with the version.
AddTable *rebuild(AddState *st, const AddTable *t, std::uint32_t slots, std::uint64_t generation) {
  if (!dns_acache_reserve(st->acache, table_bytes(slots))) return nullptr;
  st->bytes += table_bytes(slots);
  AddTable *n = new_table(slots);
  st->tables.push_back(n);
  st->count = 0;
  if (t == nullptr) return n;
  for (std::uint32_t i = 0; i <= t->mask; i++) {
    dns_acacheentry_t *o = t->slots[i].load(std::memory_order_relaxed);
    if (o == nullptr || o->generation != generation || o->dead.load(std::memory_order_relaxed))
      continue;
    place(n, o);
    st->count++;
  }
  return n;
}

// The base rdataset may keep entries for lookups in db at version only
// when they are its own database and version.
Version *own_version(dns_rdataset_t *rds, dns_rdatatype_t type, dns_db_t *db,
                     dns_dbversion_t *version) {
  if (type != dns_rdatatype_a) return nullptr;
  if (db != static_cast<dns_db_t *>(rds->private1)) return nullptr;
  auto *v = static_cast<Version *>(rds->private5);
  return version == static_cast<dns_dbversion_t *>(v) ? v : nullptr;
}

// Inserts e (lock held), making a larger table at half full.  False when
// the cache has no room for it.
bool insert_locked(Version *v, dns_acacheentry_t *e) {
  AddState *st = v->addl_state;
  AddTable *t = v->addl.load(std::memory_order_relaxed);
  if (t == nullptr || (st->count + 1) * 2 > t->mask + 1) {
    const std::uint32_t slots = t == nullptr ? FIRST_SLOTS : (t->mask + 1) * 2;
    AddTable *n = rebuild(st, t, slots, e->generation);
    if (n == nullptr) return false;
    v->addl.store(n, std::memory_order_release);
    t = n;
  }
  place(t, e);
  st->count++;
  return true;
}

}  // namespace

void free_additional(Version *v) {
  AddState *st = v->addl_state;
  if (st == nullptr) return;
  for (AddTable *t : st->tables) delete_table(t);
  for (dns_acacheentry_t *e : st->entries) {
    if (e->named) delete[] e->key;
    delete e;
  }
  dns_acache_release(st->acache, st->bytes);
  dns_acache_detach(&st->acache);
  delete st;
  v->addl_state = nullptr;
  v->addl.store(nullptr, std::memory_order_relaxed);
}

kel_result_t rds_getadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options,
                               const dns_acacheentry_t **entryp) {
  Version *v = own_version(rds, type, db, version);
  if (v == nullptr) return KEL_R_NOTFOUND;
  const AddTable *t = v->addl.load(std::memory_order_acquire);
  // The state is set before the first table is published.
  if (t == nullptr || v->addl_state->acache != acache) return KEL_R_NOTFOUND;
  const dns_acacheentry_t *e =
      probe(t, target->ndata, source, options, dns_acache_generation(acache));
  if (e == nullptr) return KEL_R_NOTFOUND;
  *entryp = e;
  return KEL_R_SUCCESS;
}

namespace {

// The state of v's entries for acache, made at the first store (lock
// held); NULL when v keeps entries for another cache.
AddState *state_locked(Version *v, dns_acache_t *acache) {
  if (v->addl_state == nullptr) {
    v->addl_state = new AddState;
    dns_acache_attach(acache, &v->addl_state->acache);
  }
  return v->addl_state->acache == acache ? v->addl_state : nullptr;
}

// Records at v (lock held) what a lookup of the target found: node (NULL:
// nothing) and, there, the address rrsets at v.  The key is in e already.
kel_result_t store_locked(ZoneDB *db, Version *v, AddState *st, dns_acacheentry_t *e,
                          std::size_t bytes, dns_dbnode_t *node, const dns_name_t *foundname,
                          const dns_acacheentry_t **entryp) {
  e->db = db;
  e->version = v;
  e->node = static_cast<Node *>(node);
  e->wild = foundname != nullptr && (foundname->attributes & DNS_NAMEATTR_WILDCARD) != 0;
  if (e->node != nullptr) {
    for (unsigned int i = 0; i < NADDR; i++)
      e->h[i] = visible(e->node, v->serial, addr_type[i], addr_covers[i]);
  }
  if (!insert_locked(v, e)) return KEL_R_NOSPACE;
  st->bytes += bytes;
  st->entries.push_back(e);
  *entryp = e;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t rds_setadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                               dns_rdatatype_t type, dns_acache_t *acache, dns_db_t *db,
                               dns_dbversion_t *version, unsigned int options, dns_dbnode_t *node,
                               const dns_name_t *foundname, const dns_acacheentry_t **entryp) {
  Version *v = own_version(rds, type, db, version);
  if (v == nullptr || source == DNS_ACACHE_CACHE) return KEL_R_NOTIMPLEMENTED;
  // Only the apex's rrsets and the delegations' NS: the NS (and MX) at the
  // apex go into a great share of all answers, and every referral to a cut
  // repeats its NS's targets and glue, while a host's MX or SRV further
  // down is seldom asked twice in a large zone and would only cost an
  // entry.  (An NS rrset below the apex is a cut.)
  if (static_cast<Node *>(rds->private2) != static_cast<ZoneDB *>(rds->private1)->origin_node &&
      rds->type != dns_rdatatype_ns)
    return KEL_R_NOTIMPLEMENTED;
  std::lock_guard<std::mutex> g(v->addl_lock);
  AddState *st = state_locked(v, acache);
  if (st == nullptr) return KEL_R_NOTIMPLEMENTED;
  const std::uint64_t generation = dns_acache_generation(acache);
  if (const AddTable *t = v->addl.load(std::memory_order_relaxed)) {
    dns_acacheentry_t *e = probe(t, target->ndata, source, options, generation);
    if (e != nullptr) {
      *entryp = e;
      return KEL_R_SUCCESS;
    }
  }
  if (!dns_acache_reserve(acache, sizeof(dns_acacheentry_t))) return KEL_R_NOSPACE;
  auto *e = new dns_acacheentry_t{};
  e->key = target->ndata;
  e->generation = generation;
  e->options = options;
  e->source = source;
  kel_result_t r = store_locked(static_cast<ZoneDB *>(rds->private1), v, st, e,
                                sizeof(dns_acacheentry_t), node, foundname, entryp);
  if (r != KEL_R_SUCCESS) {
    delete e;
    dns_acache_release(acache, sizeof(dns_acacheentry_t));
  }
  return r;
}

// Readers may be probing the table: the entries of target are marked, and
// go with the version.
void rds_putadditional(dns_rdataset_t *rds, const dns_name_t *target, unsigned int source,
                       dns_rdatatype_t type, dns_acache_t *acache) {
  if (type != dns_rdatatype_a) return;
  auto *v = static_cast<Version *>(rds->private5);
  std::lock_guard<std::mutex> g(v->addl_lock);
  AddState *st = v->addl_state;
  AddTable *t = v->addl.load(std::memory_order_relaxed);
  if (t == nullptr || st->acache != acache) return;
  for (std::uint32_t i = 0; i <= t->mask; i++) {
    dns_acacheentry_t *e = t->slots[i].load(std::memory_order_relaxed);
    if (e != nullptr && !e->named && e->key == target->ndata && e->source == source)
      e->dead.store(true, std::memory_order_release);
  }
}

// The version of a zone database that a named entry may be kept at: a
// lookup of an address there, for the zone or its glue.
Version *named_version(dns_db_t *db, dns_dbversion_t *version, unsigned int source,
                       dns_rdatatype_t type) {
  if (type != dns_rdatatype_a || source == DNS_ACACHE_CACHE) return nullptr;
  if (db == nullptr || version == nullptr || db->impmagic != ZDB_MAGIC) return nullptr;
  return ver(version);
}

}  // namespace kel_zdb

using namespace kel_zdb;

kel_result_t kel_dns_zoneaddl_get(dns_db_t *db, dns_dbversion_t *version,
                                  const dns_name_t *target, unsigned int source,
                                  dns_rdatatype_t type, dns_acache_t *acache,
                                  unsigned int options, const dns_acacheentry_t **entryp) {
  Version *v = named_version(db, version, source, type);
  if (v == nullptr) return KEL_R_NOTFOUND;
  const AddTable *t = v->addl.load(std::memory_order_acquire);
  if (t == nullptr || v->addl_state->acache != acache) return KEL_R_NOTFOUND;
  const dns_acacheentry_t *e = probe_named(t, target, namehash(target->ndata, target->length),
                                           source, options, dns_acache_generation(acache));
  if (e == nullptr) return KEL_R_NOTFOUND;
  *entryp = e;
  return KEL_R_SUCCESS;
}

kel_result_t kel_dns_zoneaddl_set(dns_db_t *db, dns_dbversion_t *version,
                                  const dns_name_t *target, unsigned int source,
                                  dns_rdatatype_t type, dns_acache_t *acache,
                                  unsigned int options, dns_dbnode_t *node,
                                  const dns_name_t *foundname,
                                  const dns_acacheentry_t **entryp) {
  Version *v = named_version(db, version, source, type);
  if (v == nullptr || !dns_name_isabsolute(target)) return KEL_R_NOTIMPLEMENTED;
  std::lock_guard<std::mutex> g(v->addl_lock);
  AddState *st = state_locked(v, acache);
  if (st == nullptr) return KEL_R_NOTIMPLEMENTED;
  const std::uint64_t generation = dns_acache_generation(acache);
  const std::uint32_t hash = namehash(target->ndata, target->length);
  if (const AddTable *t = v->addl.load(std::memory_order_relaxed)) {
    dns_acacheentry_t *e = probe_named(t, target, hash, source, options, generation);
    if (e != nullptr) {
      *entryp = e;
      return KEL_R_SUCCESS;
    }
  }
  const std::size_t bytes = sizeof(dns_acacheentry_t) + target->length;
  if (!dns_acache_reserve(acache, bytes)) return KEL_R_NOSPACE;
  auto *copy = new unsigned char[target->length];
  std::memcpy(copy, target->ndata, target->length);
  auto *e = new dns_acacheentry_t{};
  e->key = copy;
  e->named = true;
  e->keylen = target->length;
  e->hash = hash;
  e->generation = generation;
  e->options = options;
  e->source = source;
  kel_result_t r = store_locked(zdb(db), v, st, e, bytes, node, foundname, entryp);
  if (r != KEL_R_SUCCESS) {
    delete[] copy;
    delete e;
    dns_acache_release(acache, bytes);
  }
  return r;
}

bool dns_acacheentry_found(const dns_acacheentry_t *entry) {
  REQUIRE(entry != nullptr);
  return entry->node != nullptr;
}

kel_result_t dns_acacheentry_name(const dns_acacheentry_t *entry, const dns_name_t *target,
                                  dns_name_t *name) {
  REQUIRE(entry != nullptr && entry->node != nullptr);
  if (entry->wild) {
    kel_result_t r = dns_name_copy(target, name, nullptr);
    if (r == KEL_R_SUCCESS) name->attributes |= DNS_NAMEATTR_WILDCARD;
    return r;
  }
  dns_name_t owner;
  dns_name_init(&owner, nullptr);
  nodename(entry->node, &owner);
  return dns_name_copy(&owner, name, nullptr);
}

kel_result_t dns_acacheentry_findrdataset(const dns_acacheentry_t *entry, dns_rdatatype_t type,
                                          dns_rdataset_t *rdataset,
                                          dns_rdataset_t *sigrdataset) {
  REQUIRE(entry != nullptr && entry->node != nullptr);
  for (unsigned int i = 0; i < NADDR; i += 2) {
    if (addr_type[i] != type) continue;
    if (entry->h[i] == nullptr) return KEL_R_NOTFOUND;
    bindrdataset(entry->db, entry->node, entry->h[i], entry->version, rdataset);
    if (sigrdataset != nullptr && entry->h[i + 1] != nullptr)
      bindrdataset(entry->db, entry->node, entry->h[i + 1], entry->version, sigrdataset);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTFOUND;
}
