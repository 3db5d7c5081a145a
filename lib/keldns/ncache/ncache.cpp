// Negative cache entries: building one from a reply, and reading and
// rendering the rrsets it holds.
#include <dns/ncache.h>

#include <algorithm>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/buffer.h>
#include <kel/result.h>
#include <kel/serial.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

// A signature set is judged by the type it covers, so an RRSIG over NSEC passes while an RRSIG
// over NS does not.
bool proves_denial(const dns_rdataset_t *rds) {
  dns_rdatatype_t t = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
  return t == dns_rdatatype_soa || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3;
}

// High octet first, the order decode() reads back: 300 (0x012c) is written as 01 2c. Bits above
// the low 16 are dropped.
void put16(std::vector<unsigned char> &out, unsigned int v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

// One record of the entry from one authority rrset.
void encode(std::vector<unsigned char> &out, const dns_name_t *owner, dns_rdataset_t *rds) {
  // The layout is the owner in wire form, the type, a record count, then each record's length and
  // data, with every number in two octets. The covered type of a signature set is not written;
  // dns_ncache_foreach() gets it back from the first signature.
  kel_region_t r;
  dns_name_toregion(owner, &r);
  out.insert(out.end(), r.base, r.base + r.length);
  put16(out, rds->type);
  // The count is known only after the walk, so two octets are reserved here and filled in at the
  // end. An index is kept because the inserts below may move the vector's storage. For an owner of
  // 5 octets it is 5 + 2 = 7.
  std::size_t countat = out.size();
  put16(out, 0);
  unsigned int count = 0;
  for (kel_result_t res = dns_rdataset_first(rds); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    put16(out, rdata.length);
    out.insert(out.end(), rdata.data, rdata.data + rdata.length);
    count++;
  }
  out[countat] = static_cast<unsigned char>(count >> 8);
  out[countat + 1] = static_cast<unsigned char>(count);
}

// The SOA's own TTL and its minimum, the lower of the two.
dns_ttl_t soa_ttl(dns_rdataset_t *rds) {
  dns_ttl_t ttl = rds->ttl;
  // Only the first record is consulted. With no record, or one that does not parse, the rrset's
  // TTL stands alone. A TTL of 3600 with a minimum of 900 gives 900.
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return ttl;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  dns_rdata_soa_t soa;
  if (dns_rdata_tostruct(&rdata, &soa, nullptr) != KEL_R_SUCCESS) return ttl;
  if (soa.minimum < ttl) ttl = soa.minimum;
  dns_rdata_freestruct(&soa);
  return ttl;
}

// A decoded record of the entry: owner, type, and its records.
struct Inner {
  dns_name_t owner;
  dns_rdatatype_t type = 0;
  std::vector<dns_rdata_t> rdatas;
};

// Reads one encoded rrset from region (advanced past it).  False on bad
// data, which the cache itself wrote, so it never is.
bool decode(kel_region_t *region, dns_rdataclass_t rdclass, Inner *out) {
  dns_name_init(&out->owner, nullptr);
  // Works on a copy, so the caller's region moves only once the whole rrset has been read.
  kel_region_t r = *region;
  unsigned int len = 0;
  while (len < r.length && r.base[len] != 0) len += r.base[len] + 1u;
  // The label walk ran off the end without meeting the root octet. For 3 'c' 'o' 'm' 0 it stops at
  // len 4, and the increment below takes in the root octet, making 5.
  if (len >= r.length) return false;
  len++;
  kel_region_t nr{r.base, len};
  dns_name_fromregion(&out->owner, &nr);
  r.base += len;
  r.length -= len;
  if (r.length < 4) return false;
  out->type = static_cast<dns_rdatatype_t>((r.base[0] << 8) | r.base[1]);
  unsigned int count = (r.base[2] << 8) | r.base[3];
  r.base += 4;
  r.length -= 4;
  for (unsigned int i = 0; i < count; i++) {
    if (r.length < 2) return false;
    unsigned int rl = (r.base[0] << 8) | r.base[1];
    // The length is checked before the data is used; 2 + rl is at most 65537, so the sum cannot
    // wrap.
    if (r.length < 2 + rl) return false;
    kel_region_t dr{r.base + 2, rl};
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_fromregion(&rdata, rdclass, out->type, &dr);
    out->rdatas.push_back(rdata);
    r.base += 2 + rl;
    r.length -= 2 + rl;
  }
  *region = r;
  return true;
}

}  // namespace

kel_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                            dns_rdatatype_t covers, kel_stdtime_t now, dns_ttl_t maxttl,
                            dns_trust_t trust, const dns_name_t *bailiwick,
                            dns_rdataset_t *added) {
  REQUIRE(message != nullptr && cache != nullptr && node != nullptr);
  std::vector<std::vector<unsigned char>> records;
  // Starts at the caller's cap, and each rrset kept below can bring it down, so the entry does not
  // outlast its shortest-lived proof.
  dns_ttl_t ttl = maxttl;
  bool soa = false;
  for (kel_result_t res = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
       res == KEL_R_SUCCESS; res = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
    // A null bailiwick turns this filter off; otherwise names outside it add neither records nor a
    // TTL limit.
    if (bailiwick != nullptr && !dns_name_issubdomain(name, bailiwick)) continue;
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      // Only records of the cache's class prove anything about its names.
      if (rds->rdclass != dns_db_class(cache) || !proves_denial(rds)) continue;
      if (rds->type == dns_rdatatype_soa) {
        // A later SOA set is neither stored nor counted in the TTL. Signature sets over an SOA
        // have type RRSIG, so they do not come this way.
        if (soa) continue;  // one SOA decides
        soa = true;
        dns_ttl_t t = soa_ttl(rds);
        if (t < ttl) ttl = t;
      } else if (rds->ttl < ttl) {
        ttl = rds->ttl;
      }
      if (trust == dns_trust_secure && rds->type == dns_rdatatype_rrsig)
        ttl = dns_dnssec_signedttl(rds, now, ttl);
      records.emplace_back();
      encode(records.back(), name, rds);
    }
  }
  // Without an SOA nothing is stored, even if NSEC or NSEC3 sets were collected; the cache has not
  // been touched yet.
  if (!soa) return KEL_R_NOTFOUND;

  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = dns_db_class(cache);
  // Type 0 marks the rdataset as a negative entry, and the denied type goes in covers. A covers of
  // 0 denies the whole name, which sets the NXDOMAIN attribute below.
  list.type = 0;
  list.covers = covers;
  list.ttl = ttl;
  // Sized in full up front, because the list is given the address of each element and growing the
  // vector would move them. The regions likewise point into records, which must not change from
  // here on.
  std::vector<dns_rdata_t> rdatas(records.size());
  for (std::size_t i = 0; i < records.size(); i++) {
    dns_rdata_init(&rdatas[i]);
    kel_region_t r{records[i].data(), static_cast<unsigned int>(records[i].size())};
    dns_rdata_fromregion(&rdatas[i], list.rdclass, 0, &r);
    dns_rdatalist_append(&list, &rdatas[i]);
  }
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &rds) == KEL_R_SUCCESS);
  rds.trust = trust;
  rds.attributes |= DNS_RDATASETATTR_NEGATIVE;
  if (covers == 0) rds.attributes |= DNS_RDATASETATTR_NXDOMAIN;
  kel_result_t result = dns_db_addrdataset(cache, node, nullptr, now, &rds, 0, added);
  dns_rdataset_disassociate(&rds);
  return result;
}

// Rebuilds each stored rrset in turn as a temporary rdataset and hands it to visit. The owner and
// rdataset live on this function's stack, so visit must not keep pointers to them. The walk stops
// at the first result other than success and returns it; an entry with no records succeeds without
// a visit.
kel_result_t dns_ncache_foreach(dns_rdataset_t *ncacherdataset, dns_ncache_visit_t visit,
                                void *arg) {
  REQUIRE(ncacherdataset != nullptr && visit != nullptr);
  for (kel_result_t res = dns_rdataset_first(ncacherdataset); res == KEL_R_SUCCESS;
       res = dns_rdataset_next(ncacherdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(ncacherdataset, &rdata);
    kel_region_t region{rdata.data, rdata.length};
    Inner inner;
    // Rrsets before the bad one have already been visited, so a caller that builds output must
    // undo it itself.
    if (!decode(&region, ncacherdataset->rdclass, &inner)) return DNS_R_BADDB;
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = ncacherdataset->rdclass;
    list.type = inner.type;
    if (inner.type == dns_rdatatype_rrsig && !inner.rdatas.empty())
      list.covers = dns_rdata_covers(&inner.rdatas[0]);
    // Every rrset gets the entry's TTL, as the encoding holds none of its own.
    list.ttl = ncacherdataset->ttl;
    for (dns_rdata_t &r : inner.rdatas) dns_rdatalist_append(&list, &r);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &rds) == KEL_R_SUCCESS);
    rds.trust = ncacherdataset->trust;
    kel_result_t result = visit(arg, &inner.owner, &rds);
    // Done before the result is looked at, so the rdataset is released on both paths while the
    // list behind it still exists.
    dns_rdataset_disassociate(&rds);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

namespace {
// Carries the rendering arguments through the visitor's void pointer and sums the counts over all
// the rrsets.
struct Render {
  dns_compress_t *cctx;
  kel_buffer_t *target;
  unsigned int options;
  unsigned int count = 0;
};
kel_result_t render_one(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *r = static_cast<Render *>(arg);
  unsigned int n = 0;
  kel_result_t result = dns_rdataset_towire(rds, owner, r->cctx, r->target, r->options, &n);
  r->count += n;
  return result;
}
}  // namespace

kel_result_t dns_ncache_towire(dns_rdataset_t *rdataset, const dns_name_t *owner,
                               dns_compress_t *cctx, kel_buffer_t *target,
                               unsigned int options, unsigned int *countp) {
  (void)owner;
  // Marks where this entry's output begins, for the rollback on failure.
  unsigned int start = kel_buffer_usedlength(target);
  Render r{cctx, target, options};
  kel_result_t result = dns_ncache_foreach(rdataset, render_one, &r);
  if (result != KEL_R_SUCCESS) {
    // All or nothing, as for any other rdataset.
    dns_compress_rollback(cctx, static_cast<std::uint16_t>(start));
    // Goes with the compression rollback to the same offset: were only the buffer cut back, later
    // names could be given pointers to octets no longer in the message.
    target->used = start;
    *countp = 0;
    return result;
  }
  *countp = r.count;
  return KEL_R_SUCCESS;
}
