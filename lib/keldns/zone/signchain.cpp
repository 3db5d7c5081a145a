// Mending the denial-of-existence chains around changed names: only the
// changed names, their ancestors (NSEC3 empty non-terminals) and their
// neighbours in the chain are rebuilt, never the whole zone.
#include <cstring>
#include <set>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "signing_p.h"

namespace dns_signing {
namespace {

using Bytes = std::vector<unsigned char>;

// The records of one type at a name, as bytes, with the set's TTL.
struct Found {
  std::vector<Bytes> records;
  dns_ttl_t ttl = 0;
};

// Copies the records out, so the result outlives the rdataset and may be used while the database
// is being changed. A missing set and an empty one look the same to callers: no records.
Found gather(ZoneSigner *zs, const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree) {
  Found f;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (!zs->findset(name, type, 0, &rds, nsec3tree)) return f;
  for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    f.records.emplace_back(rd.data, rd.data + rd.length);
  }
  f.ttl = rds.ttl;
  dns_rdataset_disassociate(&rds);
  return f;
}

// Wraps bytes as a record for apply. The callers keep the Bytes alive for as long as they use the
// record.
dns_rdata_t torecord(const Bytes &bytes, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  kel_region_t region{const_cast<unsigned char *>(bytes.data()),
                      static_cast<unsigned int>(bytes.size())};
  dns_rdata_fromregion(&rd, rdclass, type, &region);
  return rd;
}

// Whether an NSEC3 rdata belongs to the chain (hash, iterations, salt).
bool ofchain(const Bytes &rd, const Nsec3Chain &chain) {
  // An NSEC3 rdata holds the hash algorithm, flags, two octets of iterations, the salt length and
  // the salt. The flags are not compared, so a record still belongs to its chain when just its
  // opt-out bit differs. The sizes are checked before the memcmp reads the salt.
  if (rd.size() < 6 || rd[0] != chain.hash) return false;
  if (((unsigned(rd[2]) << 8) | rd[3]) != chain.iterations) return false;
  if (rd[4] != chain.salt.size() || rd.size() < 6 + chain.salt.size()) return false;
  return chain.salt.empty() ||
         std::memcmp(rd.data() + 5, chain.salt.data(), chain.salt.size()) == 0;
}

// Offset and length of the next-hash field of an NSEC3 rdata.
bool nextfield(const Bytes &rd, std::size_t *offset, std::size_t *length) {
  if (rd.size() < 5) return false;
  // With an 8-octet salt the length octet lies at 5 + 8 = 13 and the hash starts at 14. A 20-octet
  // SHA-1 hash then needs an rdata of at least 34 octets.
  std::size_t o = 5 + rd[4];
  if (rd.size() < o + 1) return false;
  std::size_t l = rd[o];
  if (rd.size() < o + 1 + l) return false;
  *offset = o + 1;
  *length = l;
  return true;
}

// The raw hash an NSEC3 owner's first label spells.
bool ownerhash(const dns_name_t *owner, Bytes *hash) {
  kel_region_t r;
  dns_name_toregion(owner, &r);
  // In wire form the first octet is the length of the first label. The root name has length 0
  // there and spells no hash.
  if (r.length < 2 || r.base[0] == 0) return false;
  kel_region_t label{r.base + 1, r.base[0]};
  unsigned char out[NSEC3_MAX_HASH_LENGTH];
  kel_buffer_t b;
  kel_buffer_init(&b, out, sizeof(out));
  if (kel_base32hex_decoderegion(&label, &b) != KEL_R_SUCCESS) return false;
  hash->assign(out, out + kel_buffer_usedlength(&b));
  return true;
}

}  // namespace

// The minimum is the last field of the SOA, so it is read from the end, without parsing the two
// names before it. Final octets 0, 0, 14, 16 give 14 * 256 + 16 = 3600. No usable SOA gives 0.
dns_ttl_t ZoneSigner::soaminimum() {
  Found soa = gather(this, origin_, dns_rdatatype_soa, false);
  if (soa.records.empty() || soa.records[0].size() < 4) return 0;
  const Bytes &b = soa.records[0];
  std::size_t n = b.size();
  return (dns_ttl_t(b[n - 4]) << 24) | (dns_ttl_t(b[n - 3]) << 16) | (dns_ttl_t(b[n - 2]) << 8) |
         b[n - 1];
}

bool ZoneSigner::hasnsec() {
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (!findset(origin_, dns_rdatatype_nsec, 0, &rds, false)) return false;
  dns_rdataset_disassociate(&rds);
  return true;
}

// Turns one record into another through apply. A null oldrd makes it a plain addition, a null
// newrd a plain removal, and equal records produce no change at all. The old record goes first,
// and if its removal fails nothing is added.
kel_result_t ZoneSigner::replace(const dns_name_t *owner, dns_rdatatype_t type, bool nsec3tree,
                                 const Bytes *oldrd, const Bytes *newrd, dns_ttl_t ttl) {
  (void)nsec3tree;
  if (oldrd != nullptr && newrd != nullptr && *oldrd == *newrd) return KEL_R_SUCCESS;
  dns_rdataclass_t rdclass = dns_db_class(db_);
  kel_result_t r = KEL_R_SUCCESS;
  if (oldrd != nullptr) {
    dns_rdata_t rd = torecord(*oldrd, rdclass, type);
    r = apply(DNS_DIFFOP_DEL, owner, ttl, &rd);
  }
  if (r == KEL_R_SUCCESS && newrd != nullptr) {
    dns_rdata_t rd = torecord(*newrd, rdclass, type);
    r = apply(DNS_DIFFOP_ADD, owner, ttl, &rd);
  }
  return r;
}

// A name has an NSEC when it holds data and is not hidden below a cut. The apex is a member
// whatever it holds, which is what lets neighbour fall back on it.
bool ZoneSigner::nsecactive(const dns_name_t *name) {
  if (dns_name_equal(name, origin_)) return true;
  NodeInfo info = classify(name);
  return info.data && !info.obscured;
}

// The next (forward) or previous chain member around name, in canonical
// order, wrapping around at the end: the apex is always a member.
kel_result_t ZoneSigner::neighbour(const dns_name_t *name, bool forward, dns_name_t *found) {
  dns_dbiterator_t *it = nullptr;
  kel_result_t r = dns_db_createiterator(db_, DNS_DB_NONSEC3, &it);
  if (r != KEL_R_SUCCESS) return r;
  dns_fixedname_t fcur;
  dns_name_t *cur = dns_fixedname_initname(&fcur);
  r = dns_dbiterator_seek(it, name);
  // The seek is taken to stop on name or, if it is not there, on the first name after it. Going
  // forward, that later name is already a candidate, so the iterator steps on just when it stands
  // on name itself.
  bool positioned = dns_dbiterator_current(it, nullptr, cur) == KEL_R_SUCCESS ||
                    dns_dbiterator_current(it, nullptr, cur) == DNS_R_NEWORIGIN;
  if (forward) {
    r = !positioned ? KEL_R_NOMORE
        : dns_name_equal(cur, name) ? dns_dbiterator_next(it)
                                    : KEL_R_SUCCESS;
  } else {
    // When nothing lies at or after name, its predecessor is the last name in the database.
    r = positioned ? dns_dbiterator_prev(it) : dns_dbiterator_last(it);
  }
  kel_result_t out = KEL_R_SUCCESS;
  bool copied = false;
  while (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, cur);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    if (!dns_name_equal(cur, name) && nsecactive(cur)) {
      out = dns_name_copy(cur, found, nullptr);
      copied = true;
      break;
    }
    r = forward ? dns_dbiterator_next(it) : dns_dbiterator_prev(it);
  }
  dns_dbiterator_destroy(&it);
  if (!copied) {
    // Past the last name the chain closes on the apex.
    if (r != KEL_R_NOMORE && r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) return r;
    out = dns_name_copy(origin_, found, nullptr);
  }
  return out;
}

// Makes the NSEC at one name agree with the database: written for an active name, removed for any
// other. Names whose record was altered go into changed. A successor is looked up each time, so
// this suits a few names; buildnsec handles the whole zone.
kel_result_t ZoneSigner::setnsec(const dns_name_t *name, dns_ttl_t ttl,
                                 std::set<OwnedName> *changed) {
  Found old = gather(this, name, dns_rdatatype_nsec, false);
  const Bytes *oldrd = old.records.empty() ? nullptr : &old.records[0];
  kel_result_t r = KEL_R_SUCCESS;
  if (nsecactive(name)) {
    dns_fixedname_t fnext;
    dns_name_t *next = dns_fixedname_initname(&fnext);
    r = neighbour(name, true, next);
    if (r != KEL_R_SUCCESS) return r;
    dns_dbnode_t *node = nullptr;
    r = dns_db_findnode(db_, name, false, &node);
    if (r != KEL_R_SUCCESS) return r;
    std::vector<unsigned char> buf(DNS_NSEC_BUFFERSIZE);
    dns_rdata_t rd = DNS_RDATA_INIT;
    r = dns_nsec_buildrdata(db_, ver_, node, next, buf.data(), &rd);
    dns_db_detachnode(db_, &node);
    if (r != KEL_R_SUCCESS) return r;
    // The record is built in buf, so its bytes are copied out before replace uses them.
    Bytes want(rd.data, rd.data + rd.length);
    if (oldrd != nullptr && *oldrd == want) return KEL_R_SUCCESS;
    // A second NSEC at the name would be a broken chain: all go.
    for (std::size_t i = 1; i < old.records.size() && r == KEL_R_SUCCESS; i++)
      r = replace(name, dns_rdatatype_nsec, false, &old.records[i], nullptr, old.ttl);
    if (r == KEL_R_SUCCESS)
      r = replace(name, dns_rdatatype_nsec, false, oldrd, &want, oldrd ? old.ttl : ttl);
  } else {
    for (const Bytes &b : old.records) {
      r = replace(name, dns_rdatatype_nsec, false, &b, nullptr, old.ttl);
      if (r != KEL_R_SUCCESS) return r;
    }
    if (old.records.empty()) return KEL_R_SUCCESS;
  }
  if (r == KEL_R_SUCCESS) changed->insert(OwnedName(name));
  return r;
}

// Repairs each name and then its predecessor, whose next field may point wrongly. If b is added
// between a and c, b first gets next c, then a is rewritten to point at b. If b is removed, its
// NSEC goes and a points at c. With leaveapex the apex record is not touched, neither as a name
// nor as a predecessor.
kel_result_t ZoneSigner::fixnsec(const std::set<OwnedName> &names, dns_ttl_t ttl,
                                 std::set<OwnedName> *changed, bool leaveapex) {
  for (const OwnedName &n : names) {
    const bool apex = dns_name_equal(n.name, origin_);
    kel_result_t r = leaveapex && apex ? KEL_R_SUCCESS : setnsec(n.name, ttl, changed);
    if (r != KEL_R_SUCCESS) return r;
    // The apex never enters or leaves the chain, so the last name keeps pointing at it and no
    // predecessor needs repair.
    if (apex) continue;
    dns_fixedname_t fprev;
    dns_name_t *prev = dns_fixedname_initname(&fprev);
    r = neighbour(n.name, false, prev);
    if (r == KEL_R_SUCCESS && !(leaveapex && dns_name_equal(prev, origin_)))
      r = setnsec(prev, ttl, changed);
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

namespace {

// Sets the RRSIG bit in an NSEC record's type bitmap.  The record always
// has window 0, as it names its own type (47), which lies in the same
// octet as RRSIG (46).
void set_rrsig_bit(dns_rdata_t *rd) {
  // Steps over the labels of the next name to its closing zero octet. For a.example. the steps are
  // 0, 2, 10, so the bitmap starts at 11.
  unsigned int at = 0;
  while (at < rd->length && rd->data[at] != 0) at += rd->data[at] + 1u;  // the next name
  at++;
  if (at + 2 + 6 > rd->length || rd->data[at] != 0 || rd->data[at + 1] < 6) return;
  // 46 / 8 = 5 and 46 % 8 = 6, so this sets 0x02 in the sixth octet of the bitmap. That is why at
  // least 6 octets are required above.
  rd->data[at + 2 + dns_rdatatype_rrsig / 8] |= 0x80u >> (dns_rdatatype_rrsig % 8);
}

}  // namespace

// Builds the chain for the whole zone in one walk, where setnsec would search for each successor.
// The walk just collects names and the records change after the iterator is gone, so the changes
// cannot disturb it.
kel_result_t ZoneSigner::buildnsec(dns_ttl_t ttl, std::vector<OwnedName> *changed,
                                   bool sigsfollow) {
  // The members in canonical order.  What lies below a cut or a DNAME
  // follows it at once in that order, so the last cut seen is all the
  // walk needs to know what is obscured.
  std::vector<OwnedName> members, others;
  dns_dbiterator_t *it = nullptr;
  kel_result_t r = dns_db_createiterator(db_, DNS_DB_NONSEC3, &it);
  if (r != KEL_R_SUCCESS) return r;
  dns_fixedname_t fcur, fcut;
  dns_name_t *cur = dns_fixedname_initname(&fcur);
  dns_name_t *cut = dns_fixedname_initname(&fcut);
  bool havecut = false;
  for (r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    kel_result_t c = dns_dbiterator_current(it, &node, cur);
    if (c != KEL_R_SUCCESS && c != DNS_R_NEWORIGIN) {
      r = c;
      break;
    }
    NodeInfo info;
    info.data = nodehasdata(node, &info);
    dns_rdataset_t nsec;
    dns_rdataset_init(&nsec);
    bool hasnsec = dns_db_findrdataset(db_, node, ver_, dns_rdatatype_nsec, 0, 0, &nsec,
                                       nullptr) == KEL_R_SUCCESS;
    if (hasnsec) dns_rdataset_disassociate(&nsec);
    dns_db_detachnode(db_, &node);
    const bool apex = dns_name_equal(cur, origin_);
    const bool obscured = havecut && dns_name_issubdomain(cur, cut);
    if (!obscured) {
      // The cut moves just at names that are not obscured, so a delegation below a cut does not
      // replace it. An NS at sub.example. hides ns1.sub.example., while sub.example. itself stays
      // a member. The NS records of the apex make no cut.
      havecut = !apex && (info.ns || info.dname);
      if (havecut) RUNTIME_CHECK(dns_name_copy(cur, cut, nullptr) == KEL_R_SUCCESS);
    }
    if (apex || (info.data && !obscured))
      members.emplace_back(cur);
    else if (hasnsec)
      others.emplace_back(cur);
  }
  dns_dbiterator_destroy(&it);
  if (r != KEL_R_NOMORE) return r;
  // These names are not members but still carry an NSEC, so setnsec takes its removal branch for
  // them.
  std::set<OwnedName> dropped;
  for (const OwnedName &n : others)
    if ((r = setnsec(n.name, ttl, &dropped)) != KEL_R_SUCCESS) return r;
  if (changed != nullptr) changed->insert(changed->end(), dropped.begin(), dropped.end());
  std::vector<unsigned char> buf(DNS_NSEC_BUFFERSIZE);
  for (std::size_t i = 0; i < members.size(); i++) {
    const dns_name_t *name = members[i].name;
    // The last closes the chain on the apex.
    const dns_name_t *next = i + 1 < members.size() ? members[i + 1].name : origin_;
    dns_dbnode_t *node = nullptr;
    if ((r = dns_db_findnode(db_, name, false, &node)) != KEL_R_SUCCESS) return r;
    dns_rdata_t rd = DNS_RDATA_INIT;
    r = dns_nsec_buildrdata(db_, ver_, node, next, buf.data(), &rd);
    dns_db_detachnode(db_, &node);
    if (r != KEL_R_SUCCESS) return r;
    // The caller says that signatures will be added later. Setting the bit now spares a second
    // rewrite of the record once the RRSIG is there.
    if (sigsfollow) set_rrsig_bit(&rd);
    Bytes want(rd.data, rd.data + rd.length);
    Found old = gather(this, name, dns_rdatatype_nsec, false);
    // Just a single, identical record is left alone. With duplicates the extra ones are removed
    // below, even if the first is right.
    if (old.records.size() == 1 && old.records[0] == want) continue;
    for (std::size_t k = 1; k < old.records.size() && r == KEL_R_SUCCESS; k++)
      r = replace(name, dns_rdatatype_nsec, false, &old.records[k], nullptr, old.ttl);
    const Bytes *oldrd = old.records.empty() ? nullptr : &old.records[0];
    if (r == KEL_R_SUCCESS)
      r = replace(name, dns_rdatatype_nsec, false, oldrd, &want, oldrd ? old.ttl : ttl);
    if (r != KEL_R_SUCCESS) return r;
    if (changed != nullptr) changed->push_back(members[i]);
  }
  return KEL_R_SUCCESS;
}

std::vector<Nsec3Chain> ZoneSigner::nsec3chains() {
  std::vector<Nsec3Chain> chains;
  Found params = gather(this, origin_, dns_rdatatype_nsec3param, false);
  for (const Bytes &p : params.records) {
    // A chain is listed when its NSEC3PARAM has zero flags and a hash the library supports. The
    // sizes are checked in two steps, as the salt length in p[4] must exist before it can be used.
    if (p.size() < 5 || p[1] != 0 || !dns_nsec3_supportedhash(p[0])) continue;
    if (p.size() < 5u + p[4]) continue;
    Nsec3Chain c;
    c.hash = p[0];
    c.iterations = (unsigned(p[2]) << 8) | p[3];
    c.salt.assign(p.begin() + 5, p.begin() + 5 + p[4]);
    // The chain's opt-out choice is what its apex record says.
    dns_fixedname_t fowner;
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    std::size_t rawlen = 0;
    if (dns_nsec3_hashname(&fowner, raw, &rawlen, origin_, origin_, c.hash, c.iterations,
                           c.salt.data(), c.salt.size()) == KEL_R_SUCCESS) {
      Found apex = gather(this, dns_fixedname_name(&fowner), dns_rdatatype_nsec3, true);
      for (const Bytes &rd : apex.records)
        if (ofchain(rd, c)) c.optout = (rd[1] & 0x01) != 0;
    }
    chains.push_back(std::move(c));
  }
  return chains;
}

// Decides membership as NSEC3 sees it, which differs from nsecactive in two ways: an opt-out chain
// leaves out delegations without a DS, and empty non-terminals can be members.
bool ZoneSigner::inchain3(const Nsec3Chain &chain, const dns_name_t *name) {
  if (dns_name_equal(name, origin_)) return true;
  NodeInfo info = classify(name);
  if (info.obscured) return false;
  if (info.data) return !(chain.optout && info.delegation && !info.ds);
  // An empty non-terminal is in the chain while something below it is.
  dns_dbiterator_t *it = nullptr;
  if (dns_db_createiterator(db_, DNS_DB_NONSEC3, &it) != KEL_R_SUCCESS) return false;
  dns_fixedname_t fcur;
  dns_name_t *cur = dns_fixedname_initname(&fcur);
  bool member = false;
  kel_result_t r = dns_dbiterator_seek(it, name);
  for (r = dns_dbiterator_current(it, nullptr, cur); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_current(it, nullptr, cur)) {
    // Names below name follow it directly in canonical order, so the first one outside its subtree
    // ends the search.
    if (!dns_name_issubdomain(cur, name)) break;
    if (!dns_name_equal(cur, name)) {
      NodeInfo d = classify(cur);
      if (d.data && !d.obscured && !(chain.optout && d.delegation && !d.ds)) {
        member = true;
        break;
      }
    }
    r = dns_dbiterator_next(it);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
  }
  dns_dbiterator_destroy(&it);
  return member;
}

// Works in two phases. First the NSEC3 records of the candidates are added, rewritten or removed
// without regard to their next fields; then these fields are mended, when every owner that belongs
// in the chain is present.
kel_result_t ZoneSigner::fixnsec3(const Nsec3Chain &chain, const std::set<OwnedName> &names,
                                  dns_ttl_t ttl, std::set<OwnedName> *changed) {
  // The changed names and every ancestor up to the apex: empty
  // non-terminals come and go with the names below them.
  std::set<OwnedName> candidates;
  unsigned int olabels = dns_name_countlabels(origin_);
  for (const OwnedName &n : names) {
    unsigned int labels = dns_name_countlabels(n.name);
    // For a.b.example. in the zone example. the label counts, root included, are 4 and 2, so skip
    // runs 0, 1, 2 and yields a.b.example., b.example. and example. The test on labels keeps the
    // unsigned subtraction from wrapping.
    for (unsigned int skip = 0; labels >= olabels && skip <= labels - olabels; skip++) {
      dns_name_t ancestor;
      dns_name_init(&ancestor, nullptr);
      dns_name_getlabelsequence(n.name, skip, labels - skip, &ancestor);
      candidates.insert(OwnedName(&ancestor));
    }
  }
  std::set<OwnedName> touched;  // owners added or removed
  std::set<OwnedName> added;
  kel_result_t r = KEL_R_SUCCESS;
  for (const OwnedName &n : candidates) {
    dns_fixedname_t fowner;
    unsigned char raw[NSEC3_MAX_HASH_LENGTH];
    std::size_t rawlen = 0;
    r = dns_nsec3_hashname(&fowner, raw, &rawlen, n.name, origin_, chain.hash, chain.iterations,
                           chain.salt.data(), chain.salt.size());
    if (r != KEL_R_SUCCESS) return r;
    const dns_name_t *owner = dns_fixedname_name(&fowner);
    Found old = gather(this, owner, dns_rdatatype_nsec3, true);
    const Bytes *oldrd = nullptr;
    for (const Bytes &b : old.records)
      if (ofchain(b, chain)) oldrd = &b;
    if (inchain3(chain, n.name)) {
      // An existing record keeps its next hash, so the comparison below shows whether anything
      // else changed. A new one points at its own hash for now, which has the right length for
      // fixnext to overwrite.
      const unsigned char *next = raw;
      std::size_t nextlen = rawlen;
      std::size_t off = 0, len = 0;
      if (oldrd != nullptr && nextfield(*oldrd, &off, &len)) {
        next = oldrd->data() + off;
        nextlen = len;
      }
      dns_dbnode_t *node = nullptr;
      if (dns_db_findnode(db_, n.name, false, &node) != KEL_R_SUCCESS) node = nullptr;
      std::vector<unsigned char> buf(DNS_NSEC3_BUFFERSIZE);
      dns_rdata_t rd = DNS_RDATA_INIT;
      r = dns_nsec3_buildrdata(db_, ver_, node, chain.hash, chain.optout ? 1 : 0,
                               chain.iterations, chain.salt.data(), chain.salt.size(), next,
                               nextlen, buf.data(), &rd);
      if (node != nullptr) dns_db_detachnode(db_, &node);
      if (r != KEL_R_SUCCESS) return r;
      Bytes want(rd.data, rd.data + rd.length);
      if (oldrd != nullptr && *oldrd == want) continue;
      r = replace(owner, dns_rdatatype_nsec3, true, oldrd, &want, oldrd ? old.ttl : ttl);
      if (r != KEL_R_SUCCESS) return r;
      // Just a new owner changes the order of the chain. A rewritten record keeps its place, so
      // its predecessor needs no repair.
      if (oldrd == nullptr) {
        added.insert(OwnedName(owner));
        touched.insert(OwnedName(owner));
      }
      changed->insert(OwnedName(owner));
    } else if (oldrd != nullptr) {
      r = replace(owner, dns_rdatatype_nsec3, true, oldrd, nullptr, old.ttl);
      if (r != KEL_R_SUCCESS) return r;
      touched.insert(OwnedName(owner));
      changed->insert(OwnedName(owner));
    }
  }

  // Next-hash fields: each new record points at its successor, and the
  // predecessor of every added or removed owner at its new successor.
  auto member = [&](const dns_name_t *owner) {
    Found f = gather(this, owner, dns_rdatatype_nsec3, true);
    for (const Bytes &b : f.records)
      if (ofchain(b, chain)) return true;
    return false;
  };
  // Finds the nearest owner of this chain in either direction, skipping records of other chains
  // that share the NSEC3 tree.
  auto walk = [&](const dns_name_t *from, bool forward, dns_name_t *found) -> bool {
    dns_dbiterator_t *it = nullptr;
    if (dns_db_createiterator(db_, DNS_DB_NSEC3ONLY, &it) != KEL_R_SUCCESS) return false;
    dns_fixedname_t fcur;
    dns_name_t *cur = dns_fixedname_initname(&fcur);
    kel_result_t s = dns_dbiterator_seek(it, from);
    kel_result_t c = dns_dbiterator_current(it, nullptr, cur);
    bool positioned = c == KEL_R_SUCCESS || c == DNS_R_NEWORIGIN;
    if (forward)
      s = !positioned ? dns_dbiterator_first(it)
          : dns_name_equal(cur, from) ? dns_dbiterator_next(it)
                                      : KEL_R_SUCCESS;
    else
      s = positioned ? dns_dbiterator_prev(it) : dns_dbiterator_last(it);
    bool ok = false;
    int wraps = 0;
    // The first end reached wraps to the other side, and the second ends the search. With a single
    // owner the walk comes round to that owner, whose record then points at itself, as a chain of
    // one must.
    while (wraps < 2) {
      if (s == KEL_R_NOMORE) {
        wraps++;
        s = forward ? dns_dbiterator_first(it) : dns_dbiterator_last(it);
        continue;
      }
      if (s != KEL_R_SUCCESS && s != DNS_R_NEWORIGIN) break;
      c = dns_dbiterator_current(it, nullptr, cur);
      if (c != KEL_R_SUCCESS && c != DNS_R_NEWORIGIN) break;
      if (member(cur)) {
        ok = dns_name_copy(cur, found, nullptr) == KEL_R_SUCCESS;
        break;
      }
      s = forward ? dns_dbiterator_next(it) : dns_dbiterator_prev(it);
    }
    dns_dbiterator_destroy(&it);
    return ok;
  };
  auto fixnext = [&](const dns_name_t *owner) -> kel_result_t {
    Found f = gather(this, owner, dns_rdatatype_nsec3, true);
    const Bytes *oldrd = nullptr;
    for (const Bytes &b : f.records)
      if (ofchain(b, chain)) oldrd = &b;
    if (oldrd == nullptr) return KEL_R_SUCCESS;
    dns_fixedname_t fsucc;
    dns_name_t *succ = dns_fixedname_initname(&fsucc);
    Bytes hash;
    if (!walk(owner, true, succ) || !ownerhash(succ, &hash)) return KEL_R_SUCCESS;
    std::size_t off = 0, len = 0;
    // The new hash must be as long as the old, as it is written over it in place and the length
    // octet stays.
    if (!nextfield(*oldrd, &off, &len) || len != hash.size()) return DNS_R_BADZONE;
    Bytes want = *oldrd;
    std::memcpy(want.data() + off, hash.data(), len);
    if (want == *oldrd) return KEL_R_SUCCESS;
    changed->insert(OwnedName(owner));
    return replace(owner, dns_rdatatype_nsec3, true, oldrd, &want, f.ttl);
  };
  // Names hash to unrelated places, so the neighbours here are found by hash order and not by
  // name. With owners 1A and 5C and a new 3B, this loop makes 3B point at 5C.
  for (const OwnedName &h : added)
    if ((r = fixnext(h.name)) != KEL_R_SUCCESS) return r;
  // Then each predecessor is mended: 1A now points at 3B, or back at 5C when 3B was removed. A
  // predecessor that is already right is left unchanged by fixnext.
  for (const OwnedName &h : touched) {
    dns_fixedname_t fprev;
    dns_name_t *prev = dns_fixedname_initname(&fprev);
    if (walk(h.name, false, prev) && (r = fixnext(prev)) != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

}  // namespace dns_signing
