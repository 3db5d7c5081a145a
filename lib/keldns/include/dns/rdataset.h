// Rdatasets: a handle on the records of one owner, type and class held by
// someone else (an rdata list, a database node, a message).  The holder
// plugs in its iteration through a methods table; the generic operations
// here (text, wire, additional data) work through it.
//
// Trust (first two and 4, 7, 8 are fixed, the rest ours): none 0,
// pending-additional 1, pending-answer 2, additional 3, glue 4, answer 5,
// auth-authority 6, auth-answer 7, secure 8, ultimate 9.  The cache
// replaces data only by equal or higher trust.
#pragma once

#include <cstdint>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/magic.h>
#include <kel/types.h>

#include <dns/rdata.h>
#include <dns/types.h>

// Short texts ("pending-additional", "secure", ...); never NULL.
const char *dns_trust_totext(dns_trust_t trust);

// rdataset->attributes
enum : unsigned int {
  DNS_RDATASETATTR_QUESTION = 0x00000001,
  DNS_RDATASETATTR_RENDERED = 0x00000002,  // set by towire
  DNS_RDATASETATTR_ANSWERED = 0x00000004,
  DNS_RDATASETATTR_CACHE = 0x00000008,
  DNS_RDATASETATTR_ANSWER = 0x00000010,
  DNS_RDATASETATTR_ANSWERSIG = 0x00000020,
  DNS_RDATASETATTR_EXTERNAL = 0x00000040,
  DNS_RDATASETATTR_NCACHE = 0x00000080,
  DNS_RDATASETATTR_CHAINING = 0x00000100,
  DNS_RDATASETATTR_TTLADJUSTED = 0x00000200,
  DNS_RDATASETATTR_FIXEDORDER = 0x00000400,  // render in list order
  DNS_RDATASETATTR_RANDOMIZE = 0x00000800,   // render shuffled
  DNS_RDATASETATTR_CHASE = 0x00001000,
  DNS_RDATASETATTR_NXDOMAIN = 0x00002000,
  DNS_RDATASETATTR_NOQNAME = 0x00004000,     // carries a no-such-name proof
  DNS_RDATASETATTR_CHECKNAMES = 0x00008000,
  DNS_RDATASETATTR_REQUIRED = 0x00010000,    // required glue: TC if it does not fit
  DNS_RDATASETATTR_REQUIREDGLUE = DNS_RDATASETATTR_REQUIRED,
  DNS_RDATASETATTR_LOADORDER = 0x00020000,   // iteration is load order
  DNS_RDATASETATTR_RESIGN = 0x00040000,
  DNS_RDATASETATTR_CLOSEST = 0x00080000,     // carries a closest-encloser proof
  DNS_RDATASETATTR_OPTOUT = 0x00100000,
  DNS_RDATASETATTR_NEGATIVE = 0x00200000,    // negative cache entry (type 0)
  DNS_RDATASETATTR_PREFETCH = 0x00400000,
  // Render in the order the shuffle would give with its draws taken from
  // count: record i of n-1..1 changes place with record count % (i + 1),
  // count then divided by i + 1.  Count below n! names each order once.
  DNS_RDATASETATTR_GIVENORDER = 0x00800000,
};

// rdataset->count when the holder does not rotate (cyclic order off).
inline constexpr std::uint32_t DNS_RDATASET_COUNT_UNDEFINED = 0xffffffffU;

// towire options
enum : unsigned int {
  DNS_RDATASETTOWIRE_OMITDNSSEC = 0x0001,
};

// Rank of an rdata for sorted rendering: lower goes first (stable).
using dns_rdatasetorderfunc_t = int (*)(const dns_rdata_t *rdata, const void *arg);

struct dns_rdatasetmethods {
  void (*disassociate)(dns_rdataset_t *rdataset);
  kel_result_t (*first)(dns_rdataset_t *rdataset);
  kel_result_t (*next)(dns_rdataset_t *rdataset);
  void (*current)(dns_rdataset_t *rdataset, dns_rdata_t *rdata);
  void (*clone)(dns_rdataset_t *source, dns_rdataset_t *target);
  unsigned int (*count)(dns_rdataset_t *rdataset);
  // Optional (NULL: KEL_R_NOTIMPLEMENTED or a no-op).
  kel_result_t (*addnoqname)(dns_rdataset_t *rdataset, const dns_name_t *name);
  kel_result_t (*getnoqname)(dns_rdataset_t *rdataset, dns_name_t *name,
                             dns_rdataset_t *neg, dns_rdataset_t *negsig);
  kel_result_t (*addclosest)(dns_rdataset_t *rdataset, const dns_name_t *name);
  kel_result_t (*getclosest)(dns_rdataset_t *rdataset, dns_name_t *name,
                             dns_rdataset_t *neg, dns_rdataset_t *negsig);
  void (*settrust)(dns_rdataset_t *rdataset, dns_trust_t trust);
  void (*expire)(dns_rdataset_t *rdataset);
  // Rendering of holders whose records are not plain rdata of `type`
  // (negative entries); NULL: the standard record-by-record form.
  kel_result_t (*towire)(dns_rdataset_t *rdataset, const dns_name_t *owner,
                         dns_compress_t *cctx, kel_buffer_t *target,
                         unsigned int options, unsigned int *countp);
  // The order the records were added in, for fixed-order rendering: entry
  // k is the iteration index of the k-th record added, valid while the
  // rdataset stays bound.  NULL (or a NULL result): iteration order is it.
  const std::uint16_t *(*loadorder)(dns_rdataset_t *rdataset);
  // The additional-data cache (see dns_rdataset_getadditional); NULL: the
  // holder records nothing.
  kel_result_t (*getadditional)(dns_rdataset_t *rdataset, const dns_name_t *target,
                                unsigned int source, dns_rdatatype_t type, dns_acache_t *acache,
                                dns_db_t *db, dns_dbversion_t *version, unsigned int options,
                                const dns_acacheentry_t **entryp);
  kel_result_t (*setadditional)(dns_rdataset_t *rdataset, const dns_name_t *target,
                                unsigned int source, dns_rdatatype_t type, dns_acache_t *acache,
                                dns_db_t *db, dns_dbversion_t *version, unsigned int options,
                                dns_dbnode_t *node, const dns_name_t *foundname,
                                const dns_acacheentry_t **entryp);
  void (*putadditional)(dns_rdataset_t *rdataset, const dns_name_t *target,
                        unsigned int source, dns_rdatatype_t type, dns_acache_t *acache);
};
using dns_rdatasetmethods_t = dns_rdatasetmethods;

inline constexpr std::uint32_t DNS_RDATASET_MAGIC = KEL_MAGIC('D', 'N', 'S', 'R');
#define DNS_RDATASET_VALID(r) KEL_MAGIC_VALID(r, DNS_RDATASET_MAGIC)

struct dns_rdataset {
  std::uint32_t magic;
  const dns_rdatasetmethods_t *methods;
  struct {
    dns_rdataset *prev;
    dns_rdataset *next;
  } link;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  dns_ttl_t ttl;
  dns_trust_t trust;
  dns_rdatatype_t covers;
  unsigned int attributes;
  // Rotation start of cyclic order, kept by the holder.
  std::uint32_t count;
  // When a signed rdataset needs re-signing (zone databases).
  kel_stdtime_t resign;
  // The holder's own state.
  void *private1;
  void *private2;
  void *private3;
  unsigned int privateuint4;
  void *private5;
  void *private6;
  void *private7;
};

void dns_rdataset_init(dns_rdataset_t *rdataset);
// Requires a disassociated rdataset; it is unusable afterwards.
void dns_rdataset_invalidate(dns_rdataset_t *rdataset);
void dns_rdataset_disassociate(dns_rdataset_t *rdataset);
// Inline, as are the iteration calls below: an answer asks them a score
// of times, and each is one check and one method call.
inline bool dns_rdataset_isassociated(const dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  return rdataset->methods != nullptr;
}
// Associates the rdataset with an empty question entry of class and type.
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type);
inline unsigned int dns_rdataset_count(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->count(rdataset);
}
// KEL_R_NOMORE at the end (or when empty).
inline kel_result_t dns_rdataset_first(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->first(rdataset);
}
inline kel_result_t dns_rdataset_next(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->next(rdataset);
}
// The current record; rdata must be reset/initialised.
inline void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr && rdata != nullptr);
  rdataset->methods->current(rdataset, rdata);
}
// target must be disassociated; it shares the holder.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target);

// Master-file lines, tab separated: "owner\tTTL\tclass\ttype\trdata\n"
// for each record; a question gives ";owner\t\tclass\ttype\n".  Owner
// lines are repeated on every record.  KEL_R_NOSPACE (target unchanged)
// when it does not fit.
kel_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 bool omit_final_dot, bool question, kel_buffer_t *target);

// Renders each record (owner, type, class, TTL, RDLENGTH, rdata) with
// compression.  KEL_R_NOSPACE rolls the whole rdataset back (target and
// compression table); *countp gets the number of records written.  A
// question renders owner, type and class only.
kel_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, kel_buffer_t *target,
                                 unsigned int options, unsigned int *countp);
// Same, with the records ranked by order (stable, ascending) after the
// rdataset's own order (random, cyclic, fixed) was applied.
kel_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset,
                                       const dns_name_t *owner_name, dns_compress_t *cctx,
                                       kel_buffer_t *target, dns_rdatasetorderfunc_t order,
                                       const void *order_arg, unsigned int options,
                                       unsigned int *countp);
// Partial: on KEL_R_NOSPACE the records that fitted stay and *countp says
// how many; state is for the caller to resume (unused, may be NULL).
kel_result_t dns_rdataset_towirepartial(dns_rdataset_t *rdataset,
                                        const dns_name_t *owner_name, dns_compress_t *cctx,
                                        kel_buffer_t *target, dns_rdatasetorderfunc_t order,
                                        const void *order_arg, unsigned int options,
                                        unsigned int *countp, void **state);

// dns_rdata_additionaldata for every record; the first failure is returned.
kel_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                         dns_additionaldatafunc_t add, void *arg);

// The additional-data cache, per rdataset: what a lookup of target (a
// name inside the rdataset's records, as dns_rdataset_additionaldata
// hands it over) found in source, for lookups of type (A: A and AAAA)
// with find options in db at version.  An entry is only kept for data of
// the very database and version the rdataset comes from, so it can never
// be stale: a reload or an update gives a new version and new entries.
// get: KEL_R_SUCCESS with *entryp, or KEL_R_NOTFOUND.
kel_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset, const dns_name_t *target,
                                        unsigned int source, dns_rdatatype_t type,
                                        dns_acache_t *acache, dns_db_t *db,
                                        dns_dbversion_t *version, unsigned int options,
                                        const dns_acacheentry_t **entryp);
// Records node (NULL: the source has nothing for target) and foundname,
// with the rrsets the type asks for at node; *entryp gets the entry.
// KEL_R_NOSPACE when the cache is full, KEL_R_NOTIMPLEMENTED when the
// holder (or this db and version) cannot keep it.
kel_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset, const dns_name_t *target,
                                        unsigned int source, dns_rdatatype_t type,
                                        dns_acache_t *acache, dns_db_t *db,
                                        dns_dbversion_t *version, unsigned int options,
                                        dns_dbnode_t *node, const dns_name_t *foundname,
                                        const dns_acacheentry_t **entryp);
// Forgets the entries of target for source and type.
void dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                const dns_name_t *target, unsigned int source,
                                dns_rdatatype_t type);

kel_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, const dns_name_t *name);
kel_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig);
kel_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, const dns_name_t *name);
kel_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig);
void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust);
void dns_rdataset_expire(dns_rdataset_t *rdataset);

// Lowers the TTL of an rdataset and its signatures to what the signature
// allows: the original TTL and the time left until expiry.  An expired
// signature gives 0, or at most 120 seconds when expired data is accepted.
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          const struct dns_rdata_rrsig *rrsig, kel_stdtime_t now,
                          bool acceptexpired);

// Associates the rdataset with an rdata list (same as
// dns_rdatalist_tordataset).
kel_result_t dns_rdataset_fromrdatalist(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset);
