// Every record of a version: nodes in order, rdatasets, records.
#include <dns/rriterator.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

// Walks the records of a database version through three nested levels: nodes from the database
// iterator, the rdatasets of a node, and the records of an rdataset. Init only creates the node
// iterator; dns_rriterator_first must position it before a record is read. After that, next moves
// the innermost level and falls back to the outer ones as each runs out, with settle skipping
// nodes that have no records. The stored result steers it all: once it is not success, the next
// calls just repeat it.
kel_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                 kel_stdtime_t now) {
  REQUIRE(it != nullptr && DNS_DB_VALID(db));
  it->magic = DNS_RRITERATOR_MAGIC;
  // No reference is taken here on the database or the version, so the caller must keep both until
  // the iterator is destroyed.
  it->db = db;
  it->dbit = nullptr;
  it->ver = ver;
  it->now = now;
  it->node = nullptr;
  it->rdatasetit = nullptr;
  dns_fixedname_init(&it->fixedname);
  dns_rdataset_init(&it->rdataset);
  dns_rdata_init(&it->rdata);
  it->result = dns_db_createiterator(db, 0, &it->dbit);
  return it->result;
}

// Lets go from the inside out, testing each level, so it works from any half-built position. It
// must run before settle fetches another node, since dns_dbiterator_current insists on an empty
// node slot.
static void release_node(dns_rriterator_t *it) {
  if (dns_rdataset_isassociated(&it->rdataset)) dns_rdataset_disassociate(&it->rdataset);
  if (it->rdatasetit != nullptr) dns_rdatasetiter_destroy(&it->rdatasetit);
  if (it->node != nullptr) dns_db_detachnode(it->db, &it->node);
}

// From the iterator's current node on: the first node with a record.
static kel_result_t settle(dns_rriterator_t *it, kel_result_t result) {
  // DNS_R_NEWORIGIN also means there is a node, so it must not end the walk.
  while (result == KEL_R_SUCCESS || result == DNS_R_NEWORIGIN) {
    result = dns_dbiterator_current(it->dbit, &it->node, dns_fixedname_name(&it->fixedname));
    if (result != KEL_R_SUCCESS && result != DNS_R_NEWORIGIN) break;
    result = dns_db_allrdatasets(it->db, it->node, it->ver, it->now, &it->rdatasetit);
    if (result != KEL_R_SUCCESS) break;
    result = dns_rdatasetiter_first(it->rdatasetit);
    while (result == KEL_R_SUCCESS) {
      dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
      result = dns_rdataset_first(&it->rdataset);
      if (result == KEL_R_SUCCESS) break;
      // Needed before the next round, as dns_rdatasetiter_current refuses an rdataset that is
      // still associated.
      dns_rdataset_disassociate(&it->rdataset);
      result = dns_rdatasetiter_next(it->rdatasetit);
    }
    if (result == KEL_R_SUCCESS) break;
    // Only KEL_R_NOMORE means the node is used up; other failures end the walk, with whatever is
    // held left for release_node in first or destroy.
    if (result != KEL_R_NOMORE) break;
    release_node(it);
    result = dns_dbiterator_next(it->dbit);
  }
  it->result = result;
  return result;
}

kel_result_t dns_rriterator_first(dns_rriterator_t *it) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  // Makes it possible to start over in the middle of a walk.
  release_node(it);
  return settle(it, dns_dbiterator_first(it->dbit));
}

kel_result_t dns_rriterator_nextrrset(dns_rriterator_t *it) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  if (it->result != KEL_R_SUCCESS) return it->result;
  kel_result_t result;
  dns_rdataset_disassociate(&it->rdataset);
  result = dns_rdatasetiter_next(it->rdatasetit);
  while (result == KEL_R_SUCCESS) {
    dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
    result = dns_rdataset_first(&it->rdataset);
    if (result == KEL_R_SUCCESS) {
      it->result = result;
      return result;
    }
    dns_rdataset_disassociate(&it->rdataset);
    result = dns_rdatasetiter_next(it->rdatasetit);
  }
  if (result != KEL_R_NOMORE) {
    it->result = result;
    return result;
  }
  release_node(it);
  return settle(it, dns_dbiterator_next(it->dbit));
}

kel_result_t dns_rriterator_next(dns_rriterator_t *it) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  if (it->result != KEL_R_SUCCESS) return it->result;
  // With two A records and one MX at a node, the first call after dns_rriterator_first gives the
  // second A here; the following one gets KEL_R_NOMORE and moves on to the MX.
  kel_result_t result = dns_rdataset_next(&it->rdataset);
  if (result == KEL_R_SUCCESS) return result;
  if (result != KEL_R_NOMORE) {
    it->result = result;
    return result;
  }
  return dns_rriterator_nextrrset(it);
}

// What is returned points into the iterator and changes when it moves. The caller must not
// disassociate the rdataset, because dns_rriterator_nextrrset does so itself.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  REQUIRE(it->result == KEL_R_SUCCESS);
  REQUIRE(name != nullptr);
  *name = dns_fixedname_name(&it->fixedname);
  if (ttl != nullptr) *ttl = it->rdataset.ttl;
  if (rdataset != nullptr) *rdataset = &it->rdataset;
  dns_rdata_reset(&it->rdata);
  dns_rdataset_current(&it->rdataset, &it->rdata);
  if (rdata != nullptr) *rdata = &it->rdata;
}

void dns_rriterator_pause(dns_rriterator_t *it) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  RUNTIME_CHECK(dns_dbiterator_pause(it->dbit) == KEL_R_SUCCESS);
}

void dns_rriterator_destroy(dns_rriterator_t *it) {
  REQUIRE(it != nullptr && it->magic == DNS_RRITERATOR_MAGIC);
  release_node(it);
  // Null when creating the iterator failed in init, so destroy can follow a failed init.
  if (it->dbit != nullptr) dns_dbiterator_destroy(&it->dbit);
  it->magic = 0;
}
