// The database forms of the NSEC, NSEC3 and private-record calls: they
// collect a node's types or the apex records and use the type-list forms,
// so records built here and from explicit types match.
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

namespace {

// The types present at node and whether it is a delegation (NS below
// the apex).
kel_result_t nodetypes(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                       std::vector<dns_rdatatype_t> *types, bool *zonecut) {
  dns_rdatasetiter_t *iter = nullptr;
  kel_result_t r = dns_db_allrdatasets(db, node, version, 0, &iter);
  if (r != KEL_R_SUCCESS) return r;
  bool ns = false;
  for (r = dns_rdatasetiter_first(iter); r == KEL_R_SUCCESS; r = dns_rdatasetiter_next(iter)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(iter, &rds);
    // Signature sets and sets of type 0 stay out of the list. Types are appended in the iterator's
    // order, without sorting.
    if (rds.type != 0 && rds.type != dns_rdatatype_rrsig) types->push_back(rds.type);
    if (rds.type == dns_rdatatype_ns) ns = true;
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&iter);
  // Only KEL_R_NOMORE is a full walk. Any other end is an error, since a record built from a
  // partly read node would deny types that exist. The caller's vector may then already hold some
  // types.
  if (r != KEL_R_NOMORE) return r;
  *zonecut = false;
  // The name is fetched only when NS was seen, as nothing else can make a cut. NS at the apex
  // compares equal to the origin and leaves zonecut false.
  if (ns) {
    dns_fixedname_t f;
    dns_name_t *name = dns_fixedname_initname(&f);
    r = dns_db_nodename(db, node, name);
    if (r != KEL_R_SUCCESS) return r;
    *zonecut = !dns_name_equal(name, dns_db_origin(db));
  }
  return KEL_R_SUCCESS;
}

// Calls fn(rdata) for each record of type at the apex; KEL_R_NOTFOUND
// when there is none.
template <typename F>
kel_result_t apexrecords(dns_db_t *db, dns_dbversion_t *version, dns_rdatatype_t type, F fn) {
  dns_dbnode_t *node = nullptr;
  kel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != KEL_R_SUCCESS) return r;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  r = dns_db_findrdataset(db, node, version, type, 0, 0, &rds, nullptr);
  // The node is let go whether or not the lookup worked. From here on the rdataset alone is used,
  // and it is disassociated only on the path where the lookup bound it.
  dns_db_detachnode(db, &node);
  if (r != KEL_R_SUCCESS) return r;
  for (kel_result_t i = dns_rdataset_first(&rds); i == KEL_R_SUCCESS; i = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    // fn returns false to stop early, which still counts as success; the callers carry their
    // findings out through captured variables.
    if (!fn(&rd)) break;
  }
  dns_rdataset_disassociate(&rds);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 const dns_name_t *target, unsigned char *buffer,
                                 dns_rdata_t *rdata) {
  REQUIRE(db != nullptr && node != nullptr && target != nullptr);
  REQUIRE(buffer != nullptr && rdata != nullptr);
  std::vector<dns_rdatatype_t> types;
  bool zonecut = false;
  kel_result_t r = nodetypes(db, version, node, &types, &zonecut);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_nsec_buildrdatafromtypes(target, types.data(), unsigned(types.size()), zonecut, buffer,
                                   rdata);
  // The type-list form is not given a class, so the database's is filled in afterwards.
  if (r == KEL_R_SUCCESS) rdata->rdclass = dns_db_class(db);
  return r;
}

kel_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                            const dns_name_t *target, dns_ttl_t ttl) {
  REQUIRE(db != nullptr && node != nullptr && target != nullptr);
  // The rdata is built in this buffer and then linked into the list, so buffer, rdata and list
  // must all stay in place until dns_db_addrdataset has returned.
  std::vector<unsigned char> buffer(DNS_NSEC_BUFFERSIZE);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_result_t r = dns_nsec_buildrdata(db, version, node, target, buffer.data(), &rdata);
  if (r != KEL_R_SUCCESS) return r;
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rdata.rdclass;
  list.type = dns_rdatatype_nsec;
  list.ttl = ttl;
  dns_rdatalist_append(&list, &rdata);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &rds) == KEL_R_SUCCESS);
  r = dns_db_addrdataset(db, node, version, 0, &rds, 0, nullptr);
  dns_rdataset_disassociate(&rds);
  // An identical NSEC already at the node is reported as unchanged, which is success here, so
  // building the same record twice is harmless.
  return r == DNS_R_UNCHANGED ? KEL_R_SUCCESS : r;
}

kel_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  bool found = false;
  kel_result_t r = apexrecords(db, version, dns_rdatatype_dnskey, [&](dns_rdata_t *rd) {
    // A DNSKEY starts with two bytes of flags and one of protocol, so the algorithm is byte 3 and
    // a record needs 4 bytes to have one. The first match ends the walk.
    if (rd->length >= 4 && dns_nsec_isnseconlyalg(rd->data[3])) found = true;
    return !found;
  });
  // A zone without DNSKEY records returns KEL_R_NOTFOUND and leaves the answer unset, unlike
  // dns_nsec3_activex, which takes a missing record set as "no".
  if (r != KEL_R_SUCCESS) return r;
  *answer = found;
  return KEL_R_SUCCESS;
}

kel_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  unsigned int hashalg, unsigned int flags,
                                  unsigned int iterations, const unsigned char *salt,
                                  std::size_t salt_length, const unsigned char *nexthash,
                                  std::size_t hash_length, unsigned char *buffer,
                                  dns_rdata_t *rdata) {
  REQUIRE(db != nullptr && buffer != nullptr && rdata != nullptr);
  std::vector<dns_rdatatype_t> types;
  bool zonecut = false;
  // A null node gives an empty type list and no zone cut, as for a name that exists only because
  // there are names below it.
  if (node != nullptr) {
    kel_result_t r = nodetypes(db, version, node, &types, &zonecut);
    if (r != KEL_R_SUCCESS) return r;
  }
  kel_result_t r = dns_nsec3_buildrdatafromtypes(hashalg, flags, iterations, salt, salt_length,
                                                 nexthash, hash_length, types.data(),
                                                 unsigned(types.size()), zonecut, buffer, rdata);
  if (r == KEL_R_SUCCESS) rdata->rdclass = dns_db_class(db);
  return r;
}

kel_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete,
                               dns_rdatatype_t privatetype, bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  bool active = false;
  // An NSEC3PARAM with flags 0 and a hash we know: a finished chain.
  kel_result_t r = apexrecords(db, version, dns_rdatatype_nsec3param, [&](dns_rdata_t *rd) {
    // Byte 0 is the hash, byte 1 the flags, bytes 2-3 the iterations and byte 4 the salt length,
    // so 5 bytes is the shortest whole record.
    if (rd->length >= 5 && rd->data[1] == 0 && dns_nsec3_supportedhash(rd->data[0]))
      active = true;
    return !active;
  });
  // No NSEC3PARAM at the apex is an ordinary case: active stays false and the private records may
  // still decide.
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) return r;
  // Unless only complete chains count: a chain being built.
  if (!active && !complete && privatetype != 0) {
    r = apexrecords(db, version, privatetype, [&](dns_rdata_t *rd) {
      unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
      dns_rdata_t param = DNS_RDATA_INIT;
      // The conversion leaves the NSEC3PARAM form in buf, with the hash in byte 0 and the flags in
      // byte 1. A chain being created counts, one marked for removal does not. If such a CREATE
      // record is all there is, the answer is true with complete false, and false with complete
      // true.
      if (dns_nsec3param_fromprivate(rd, &param, buf, sizeof(buf)) &&
          dns_nsec3_supportedhash(buf[0]) && (buf[1] & DNS_NSEC3FLAG_CREATE) != 0 &&
          (buf[1] & DNS_NSEC3FLAG_REMOVE) == 0)
        active = true;
      return !active;
    });
    if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) return r;
  }
  *answer = active;
  return KEL_R_SUCCESS;
}

kel_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version,
                                     kel_mem_t *mctx, unsigned int *iterationsp) {
  REQUIRE(db != nullptr && mctx != nullptr && iterationsp != nullptr);
  // Means nothing until any is true; the first readable key sets it whatever its value.
  unsigned int limit = 0;
  bool any = false;
  kel_result_t r = apexrecords(db, version, dns_rdatatype_dnskey, [&](dns_rdata_t *rd) {
    dst_key_t *key = nullptr;
    if (dns_dnssec_keyfromrdata(dns_db_origin(db), rd, mctx, &key) != KEL_R_SUCCESS)
      return true;  // keys we cannot read set no limit
    unsigned int l = dns_nsec3_iterationlimit(dst_key_alg(key), dst_key_size(key));
    // The strictest key wins: if two keys had limits of 500 and 150, the result would be 150 in
    // whichever order they came.
    if (!any || l < limit) limit = l;
    any = true;
    dst_key_free(&key);
    return true;
  });
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) return r;
  // Without a key none limits the count: the largest limit any key has.
  *iterationsp = any ? limit : dns_nsec3_iterationlimit(DST_ALG_RSASHA256, 4096);
  return KEL_R_SUCCESS;
}

kel_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver,
                                dns_rdatatype_t privatetype, bool *build_nsec,
                                bool *build_nsec3) {
  REQUIRE(db != nullptr);
  bool nsec = false, nsec3 = false;
  // One record is enough, so the walk stops at once. Only the apex is asked, since a zone's NSEC
  // chain includes it.
  kel_result_t r = apexrecords(db, ver, dns_rdatatype_nsec, [&](dns_rdata_t *) {
    nsec = true;
    return false;
  });
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) return r;
  // Asks for complete chains only, with no private type: the loop below reads the private records
  // itself, because it must see removals as well as creations.
  r = dns_nsec3_activex(db, ver, true, 0, &nsec3);
  if (r != KEL_R_SUCCESS) return r;
  if (privatetype != 0) {
    r = apexrecords(db, ver, privatetype, [&](dns_rdata_t *rd) {
      unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
      dns_rdata_t param = DNS_RDATA_INIT;
      // Private records that do not hold an NSEC3 chain are passed over.
      if (!dns_nsec3param_fromprivate(rd, &param, buf, sizeof(buf))) return true;
      unsigned int flags = buf[1];
      // REMOVE is tested first, so a record with both flags counts as a removal. A removal never
      // clears nsec3: with a finished NSEC3 chain and a REMOVE record without NONSEC, both answers
      // are true, and both kinds of record are kept up during the change.
      if ((flags & DNS_NSEC3FLAG_REMOVE) != 0) {
        // Removing the last NSEC3 chain builds NSEC unless told not to.
        if ((flags & DNS_NSEC3FLAG_NONSEC) == 0) nsec = true;
      } else if ((flags & DNS_NSEC3FLAG_CREATE) != 0) {
        nsec3 = true;
      }
      // The walk goes on to the end, as each record may add to either answer.
      return true;
    });
    if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) return r;
  }
  // Either pointer may be null when the caller wants one answer only. Nothing is written on the
  // error paths above.
  if (build_nsec != nullptr) *build_nsec = nsec;
  if (build_nsec3 != nullptr) *build_nsec3 = nsec3;
  return KEL_R_SUCCESS;
}
