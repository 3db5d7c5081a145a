// The NSEC3 chain: its parameters settled against the chain the zone
// already has, then rebuilt whole: every name that needs a record hashed
// (empty non-terminals and denied wildcards too), collisions refused, the
// apex NSEC3PARAM replaced, other chains' records removed, and one record
// per name pointing at the next hash.
#include <cstring>

#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "heron.h"
#include "verify.h"

namespace heron {
namespace {

constexpr unsigned int NSEC3_HASH_SHA1 = 1;

// With unknownalg set the records carry 245 in their hash field, though the hashes are still made
// with the algorithm nsec3ify was given. The NSEC3PARAM and the NSEC3 records both take the number
// from here, so they agree.
unsigned int record_hashalg() { return unknownalg ? 245 : NSEC3_HASH_SHA1; }

// Wraps one rdata as an rdataset, the form the database calls take. The set is built over the
// caller's list and the list over the caller's rdata, so all of them must stay in scope until the
// caller has disassociated the set.
void one_record_set(dns_rdata_t *rdata, std::uint32_t ttl, dns_rdatalist_t *list,
                    dns_rdataset_t *set) {
  dns_rdatalist_init(list);
  list->rdclass = rdata->rdclass;
  list->type = rdata->type;
  list->ttl = ttl;
  dns_rdatalist_append(list, rdata);
  dns_rdataset_init(set);
  check_result(dns_rdatalist_tordataset(list, set), "dns_rdatalist_tordataset()");
}

// Puts the chain's parameters at the apex in place of older ones. Iterations and salt length are
// narrowed to 16 and 8 bits, so the caller must keep them within 65535 and 255; 65536 iterations
// would be stored as 0.
void addnsec3param(const unsigned char *salt, std::size_t salt_len, unsigned int iterations) {
  dns_rdata_nsec3param_t param{};
  param.common.rdclass = gclass;
  param.common.rdtype = dns_rdatatype_nsec3param;
  param.hash = static_cast<std::uint8_t>(record_hashalg());
  // The opt-out bit travels in the NSEC3 records, which take nsec3flags; the NSEC3PARAM has 0 here
  // even for an opt-out chain.
  param.flags = 0;
  param.iterations = static_cast<std::uint16_t>(iterations);
  param.salt_length = static_cast<std::uint8_t>(salt_len);
  param.salt = const_cast<unsigned char *>(salt);
  // Room for the largest rdata: 1 byte of hash number, 1 of flags, 2 of iterations, 1 of salt
  // length and at most 255 of salt make 260.
  unsigned char buf[260];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  check_result(dns_rdata_fromstruct(&rdata, gclass, dns_rdatatype_nsec3param, &param, &b),
               "dns_rdata_fromstruct()");
  dns_rdatalist_t list;
  dns_rdataset_t set;
  one_record_set(&rdata, 0, &list, &set);

  dns_dbnode_t *node = nullptr;
  check_result(dns_db_findnode(gdb, gorigin, true, &node), "dns_db_find(gorigin)");
  // The add below merges, so without this delete the parameters of an older chain would stay
  // beside the new ones. DNS_R_UNCHANGED only means that there were none.
  kel_result_t result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_nsec3param, 0);
  if (result != DNS_R_UNCHANGED) check_result(result, "dddnsec3param: dns_db_deleterdataset()");
  result = dns_db_addrdataset(gdb, node, gversion, 0, &set, DNS_DBADD_MERGE, nullptr);
  if (result != DNS_R_UNCHANGED) check_result(result, "addnsec3param: dns_db_addrdataset()");
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(gdb, &node);
}

// Removes from one NSEC3 node every record not of the new chain.
void nsec3clean(dns_name_t *name, dns_dbnode_t *node, unsigned int hashalg,
                unsigned int iterations, const unsigned char *salt, std::size_t salt_len,
                hashlist_t *hashlist) {
  kel_region_t label;
  dns_name_getlabel(name, 0, &label);
  if (label.length < 2) return;
  // The label opens with its length byte; what follows it is the base32hex text of the hash. A
  // first label that does not decode is no hashed name, and its node is left alone.
  kel_region_consume(&label, 1);
  unsigned char hash[NSEC3_MAX_HASH_LENGTH + 1];
  kel_buffer_t b;
  kel_buffer_init(&b, hash, sizeof(hash) - 1);
  if (kel_base32hex_decoderegion(&label, &b) != KEL_R_SUCCESS) return;
  // Entries of the hash list are one byte longer than the hash, and addnsec3chain takes a zero
  // there as the mark of a name that gets a record. The zero gives the looked-up hash the same
  // layout.
  hash[kel_buffer_usedlength(&b)] = 0;
  // The lengths are compared first because the lookup takes no length: with 20-byte hashes an
  // entry has 21 bytes, so a label that decodes to 19 bytes cannot be in the chain.
  bool exists = kel_buffer_usedlength(&b) + 1 == hashlist->length &&
                hashlist_exists(hashlist, hash);

  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  if (dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr) !=
      KEL_R_SUCCESS) {
    return;
  }
  // The unwanted records are copied out during the walk, because the set they are read from is
  // released before the subtracting starts.
  std::vector<std::vector<unsigned char>> stale;
  kel_result_t result;
  for (result = dns_rdataset_first(&rdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(&rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
    // A record stays only if its owner is still in the chain and hash number, iterations and salt
    // all agree: the same salt with 10 iterations instead of 0 still goes. The flags and the next
    // hash play no part in the choice.
    if (exists && nsec3.hash == hashalg && nsec3.iterations == iterations &&
        nsec3.salt_length == salt_len &&
        (salt_len == 0 || std::memcmp(nsec3.salt, salt, salt_len) == 0)) {
      continue;
    }
    kel_region_t r;
    dns_rdata_toregion(&rdata, &r);
    stale.emplace_back(r.base, r.base + r.length);
  }
  if (result != KEL_R_NOMORE) check_result(result, "dns_rdataset_first/next");
  std::uint32_t ttl = rdataset.ttl;
  dns_rdataset_disassociate(&rdataset);
  for (auto &bytes : stale) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{bytes.data(), static_cast<unsigned int>(bytes.size())};
    dns_rdata_fromregion(&rdata, gclass, dns_rdatatype_nsec3, &r);
    dns_rdatalist_t list;
    dns_rdataset_t set;
    one_record_set(&rdata, ttl, &list, &set);
    result = dns_db_subtractrdataset(gdb, node, gversion, &set, 0, nullptr);
    // DNS_R_NXRRSET tells that the last record of the set went, which is the normal end for a node
    // of an old chain.
    if (result != DNS_R_NXRRSET && result != DNS_R_UNCHANGED) {
      check_result(result, "dns_db_subtractrdataset(NSEC3)");
    }
    dns_rdataset_disassociate(&set);
  }
  if (!stale.empty()) {
    // A signature covers the set as a whole, so once one record has been taken out the old RRSIG
    // no longer fits what remains.
    result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, dns_rdatatype_nsec3);
    if (result != DNS_R_UNCHANGED) check_result(result, "dns_db_deleterdataset(RRSIG(NSEC3))");
  }
}

// The proper ancestors of `next` below the labels it shares with `name`,
// longest first: the empty non-terminals between the two.
template <typename F>
void each_ent(const dns_name_t *name, const dns_name_t *next, F f) {
  // For a.example. and x.y.b.example. the labels, root included, are 5 and the common ones 2, so n
  // runs 4, 3 and gives y.b.example. and b.example. When next is the apex, or lies directly below
  // the shared labels, f is not called.
  int order;
  unsigned int common;
  dns_name_fullcompare(name, next, &order, &common);
  unsigned int labels = dns_name_countlabels(next);
  for (unsigned int n = labels - 1; n > common; n--) {
    dns_fixedname_t fent;
    dns_name_t *ent = dns_fixedname_initname(&fent);
    dns_name_split(next, n, nullptr, ent);
    f(ent);
  }
}

// One NSEC3 record per name of the sorted list, each pointing at the next
// name's hash (the last at the first).  The records are made in hash
// order, which is the NSEC3 names' order: the database appends each new
// node to its order at no cost, where the walk's order (random in hash)
// would make it merge its order again and again, and every lookup of a
// hashed name would miss the cache.
void addnsec3chain(const hashlist_t *hashlist, std::uint32_t ttl) {
  // The entries lie packed in one array, each a hash and its mark byte: with 20-byte hashes entry
  // 2 starts at byte 42.
  std::size_t hash_len = hashlist->length - 1;
  std::size_t count = hashlist->entries_count;
  auto entry = [hashlist](std::size_t i) {
    return hashlist->entries.data() + i * hashlist->length;
  };
  auto named = [hashlist, hash_len, &entry](std::size_t i) { return entry(i)[hash_len] == 0; };
  // Denied wildcards are in the list for the collision check but get no record. The chain
  // therefore starts at the first named entry and steps over the others; with no named entry there
  // is nothing to write.
  std::size_t first = 0;
  while (first < count && !named(first)) first++;
  if (first == count) return;

  kel_region_t origin;
  dns_name_toregion(gorigin, &origin);
  for (std::size_t i = first; i < count;) {
    std::size_t next = i + 1;
    while (next < count && !named(next)) next++;
    // With named entries at 1, 3 and 6, entry 1 points at 3, 3 at 6, and 6 back at 1. A single
    // name points at itself.
    const unsigned char *nexthash = entry(next < count ? next : first);

    char label[NSEC3_MAX_HASH_LENGTH * 2];
    kel_buffer_t b;
    kel_buffer_init(&b, label, sizeof(label) - 1);
    kel_region_t r{const_cast<unsigned char *>(entry(i)), static_cast<unsigned int>(hash_len)};
    check_result(kel_base32hex_totext(&r, 1, "", &b), "kel_base32hex_totext()");
    unsigned char wire[DNS_NAME_MAXWIRE];
    unsigned int labellen = kel_buffer_usedlength(&b);
    if (1 + labellen + origin.length > sizeof(wire)) fatal("NSEC3 owner name too long");
    // The owner name is put together in wire form: a length byte, the base32hex label, then the
    // origin with its root label. A 20-byte hash gives a label of 32 characters. The name refers
    // to this buffer, so the buffer must outlive the node lookup.
    wire[0] = static_cast<unsigned char>(labellen);
    std::memcpy(wire + 1, label, labellen);
    std::memcpy(wire + 1 + labellen, origin.base, origin.length);
    kel_region_t wr{wire, 1 + labellen + origin.length};
    dns_name_t hashname;
    dns_name_init(&hashname, nullptr);
    dns_name_fromregion(&hashname, &wr);

    unsigned char buffer[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // The node supplies the types for the record's bitmap, so nodes must have kept step with
    // entries through the sort. Empty non-terminals were added with a null node.
    check_result(dns_nsec3_buildrdata(gdb, gversion, hashlist->nodes[i], record_hashalg(),
                                      nsec3flags, hashlist->iterations,
                                      hashlist->salt.data(), hashlist->salt.size(), nexthash,
                                      hash_len, buffer, &rdata),
                 "addnsec3: dns_nsec3_buildrdata()");
    dns_rdatalist_t list;
    dns_rdataset_t set;
    one_record_set(&rdata, ttl, &list, &set);
    dns_dbnode_t *nsec3node = nullptr;
    check_result(dns_db_findnsec3node(gdb, &hashname, true, &nsec3node),
                 "addnsec3: dns_db_findnode()");
    kel_result_t result = dns_db_addrdataset(gdb, nsec3node, gversion, 0, &set, 0, nullptr);
    if (result != DNS_R_UNCHANGED) check_result(result, "addnsec3: dns_db_addrdataset()");
    dns_rdataset_disassociate(&set);
    dns_db_detachnode(gdb, &nsec3node);
    i = next;
  }
}

}  // namespace

// Tells whether a delegation has a DS set in the version being signed. The apex is answered with
// false, since a zone's own DS belongs in its parent. nsec3ify asks this after add_ds, so a DS
// from the child's files counts.
bool secure(const dns_name_t *name, dns_dbnode_t *node) {
  if (dns_name_equal(name, gorigin)) return false;
  dns_rdataset_t dsset;
  dns_rdataset_init(&dsset);
  bool found =
      dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ds, 0, 0, &dsset, nullptr) ==
      KEL_R_SUCCESS;
  if (dns_rdataset_isassociated(&dsset)) dns_rdataset_disassociate(&dsset);
  return found;
}

// Each set_ flag says that the matching value was given by the user. A given value must equal the
// old chain's unless update is set, in which case it wins; a value not given is taken from the
// chain. Without an existing chain all settings stay as they are.
void set_nsec3params(bool update, bool set_salt, bool set_optout, bool set_iter) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(gdb, &ver);
  std::uint8_t orig_hash, flags;
  std::uint16_t orig_iter;
  unsigned char orig_salt[255];
  // Goes in as the room in orig_salt and comes back as the length of the salt.
  std::size_t orig_saltlen = sizeof(orig_salt);
  if (dns_db_getnsec3parameters(gdb, ver, &orig_hash, &flags, &orig_iter, orig_salt,
                                &orig_saltlen) != KEL_R_SUCCESS) {
    dns_db_closeversion(gdb, &ver, false);
    return;
  }
  // An existing chain decides the kind of the new one, and active_node goes by this when it picks
  // the leftovers to delete.
  nsec_datatype = dns_rdatatype_nsec3;
  if (!update && set_salt) {
    if (salt_length != orig_saltlen || std::memcmp(saltbuf, orig_salt, salt_length) != 0) {
      fatal("An NSEC3 chain exists with a different salt. Use -u to update it.");
    }
  } else if (!set_salt) {
    salt_length = orig_saltlen;
    std::memcpy(saltbuf, orig_salt, orig_saltlen);
    salt = saltbuf;
  }
  if (!update && set_iter) {
    if (nsec3iter != orig_iter) {
      fatal("An NSEC3 chain exists with different iterations. Use -u to update it.");
    }
  } else if (!set_iter) {
    nsec3iter = orig_iter;
  }

  // The chain's opt-out flag, from the record at the hashed apex.
  dns_fixedname_t fhashed;
  dns_name_t *hashname = dns_fixedname_initname(&fhashed);
  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  std::size_t hash_len = 0;
  // The apex is hashed with the old chain's iterations and salt, not with the values settled
  // above, because the record looked for is one of the old chain's.
  check_result(dns_nsec3_hashname(&fhashed, hash, &hash_len, gorigin, gorigin, NSEC3_HASH_SHA1,
                                  orig_iter, orig_salt, orig_saltlen),
               "dns_nsec3_hashname");
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  if (dns_db_findnsec3node(gdb, hashname, false, &node) == KEL_R_SUCCESS &&
      dns_db_findrdataset(gdb, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr) ==
          KEL_R_SUCCESS) {
    check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
    if (!update && set_optout) {
      if (nsec3flags != nsec3.flags) {
        bool optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
        fatal("An NSEC3 chain exists with%s OPTOUT. Use -u -%s to %s it.", optout ? "" : "out",
              optout ? "AA" : "A", optout ? "clear" : "set");
      }
    } else if (!set_optout) {
      nsec3flags = nsec3.flags;
    }
    dns_rdataset_disassociate(&rdataset);
  }
  if (node != nullptr) dns_db_detachnode(gdb, &node);
  dns_db_closeversion(gdb, &ver, false);
}

// Walks the zone in order, looking at each name together with the next one that stays in the
// chain. Cleaning is done on the next name, before it becomes the current one and is added to the
// list. The settings must be final by now, nsec3flags included, since it decides which delegations
// are left out.
void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
              std::size_t salt_len) {
  bool optout = (nsec3flags & 1) != 0;
  dns_fixedname_t fname, fnext, fcut;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_name_t *nextname = dns_fixedname_initname(&fnext);
  dns_name_t *zonecut = nullptr;
  hashlist_t hashlist;
  hashlist_init(&hashlist, dns_db_nodecount(gdb) * 2, dns_nsec3_hashlength(hashalg), hashalg,
                iterations, salt, salt_len);

  // The walk: the names of the new chain, each with its node.
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &dbiter), "dns_db_createiterator()");
  kel_result_t result = dns_dbiterator_first(dbiter);
  if (result != DNS_R_NEWORIGIN) check_result(result, "dns_dbiterator_first()");
  for (bool done = false; !done;) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    if (!dns_name_issubdomain(name, gorigin)) {
      dns_db_detachnode(gdb, &node);
      if (!dbiter_next(dbiter)) break;
      continue;
    }
    // Pausing lets go of the iterator's hold on the database, which must happen before the node is
    // changed.
    dns_dbiterator_pause(dbiter);
    if (dns_name_equal(name, gorigin)) remove_records(node, dns_rdatatype_nsec, true);
    bool more;
    while ((more = dbiter_next(dbiter))) {
      dns_dbnode_t *nextnode = nullptr;
      dbiter_current(dbiter, &nextnode, nextname);
      dns_dbiterator_pause(dbiter);
      // Asked for its cleaning as much as for its answer: it also drops old NSEC records and
      // signatures without data, so it runs on nodes that are then skipped too.
      bool skip = !active_node(nextnode);
      if (!skip && (!dns_name_issubdomain(nextname, gorigin) ||
                    (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut)))) {
        remove_sigs(nextnode, 0);
        skip = true;
      }
      std::uint32_t nsttl = 0;
      // The cut stays set until the next delegation. Names below it follow it directly in the
      // walk, so after sub.example. the glue at ns1.sub.example. loses its signatures and gets no
      // entry.
      if (!skip && is_delegation(gdb, gversion, gorigin, nextname, nextnode, &nsttl)) {
        zonecut = dns_fixedname_initname(&fcut);
        dns_name_copy(nextname, zonecut, nullptr);
        remove_sigs(nextnode, 0);
        if (generateds) add_ds(nextname, nextnode, nsttl);
        // This must follow add_ds, which can turn an insecure delegation into a secure one. A
        // delegation left out here still remains the zone cut, so its glue is skipped as well.
        if (optout && !secure(nextname, nextnode)) skip = true;
      }
      dns_db_detachnode(gdb, &nextnode);
      if (!skip) break;
    }
    // The last name is paired with the apex, which has no empty non-terminals above it within the
    // zone, and the walk ends.
    if (!more) {
      dns_name_copy(gorigin, nextname, nullptr);
      done = true;
    }
    // NSEC3 hashes are defined over the lower-case name; a hash of the mixed-case form would not
    // be found by anyone looking the name up.
    dns_name_downcase(name, name, nullptr);
    hashlist_add_dns_name(&hashlist, name, false, node);
    dns_db_detachnode(gdb, &node);
    dns_name_downcase(nextname, nextname, nullptr);
    addnowildcardhash(&hashlist, name);
    // Only ancestors not shared with the current name are added, so each comes once: after
    // a.example., x.b.example. brings b.example., and y.b.example. next to it brings nothing more.
    each_ent(name, nextname, [&](dns_name_t *ent) {
      hashlist_add_dns_name(&hashlist, ent, false, nullptr);
      addnowildcardhash(&hashlist, ent);
    });
  }
  dns_dbiterator_destroy(&dbiter);
  hashlist_hash(&hashlist, ntasks);
  hashlist_sort(&hashlist);
  // Two names with one hash would need the same owner name. The check stands before the NSEC3PARAM
  // and the first NSEC3 record are written.
  if (hashlist_hasdup(&hashlist)) fatal("Duplicate hash detected. Pick a different salt.");

  addnsec3param(salt, salt_len, iterations);

  // Records of other chains go (before the new chain's nodes exist, so
  // that only the zone's old NSEC3 names are looked at).
  check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
  for (result = dns_dbiterator_first(dbiter);
       result == KEL_R_SUCCESS || result == DNS_R_NEWORIGIN; result = dns_dbiterator_next(dbiter)) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    dns_dbiterator_pause(dbiter);
    nsec3clean(name, node, hashalg, iterations, salt, salt_len, &hashlist);
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&dbiter);

  addnsec3chain(&hashlist, zone_soa_min_ttl);
  hashlist_clear(&hashlist);
}

}  // namespace heron
