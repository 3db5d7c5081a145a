// The NSEC3 side of zone verification: every name that needs one has an
// NSEC3 record of each active parameter set with the right bit map, and
// the records present form closed chains equal to the chains the names
// demand.  Expected links are gathered during the walk of the names,
// found links during the walk of the NSEC3 tree; both are sorted and
// compared in one pass at the end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "verify_p.h"

namespace verify {
namespace {

// The order of links: by parameter set, then (within one) by owner hash.
auto sort_key(const Link &l) {
  // optout is left out on purpose: match_nsec3 clears it in expected links while found links keep
  // it, and the two must still compare equal. The tuple holds references into l, so l must outlive
  // it.
  return std::tie(l.hash, l.iterations, l.salt, l.owner, l.next);
}
// Lengths are compared before contents, so a 2-byte salt sorts ahead of a 4-byte one whatever the
// bytes. Hash, iterations, salt and next length all come before the owner, which keeps the links
// of one parameter set side by side and in owner order; the chain walk and covering() rely on
// that.
bool chain_compare(const Link &a, const Link &b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  if (a.iterations != b.iterations) return a.iterations < b.iterations;
  if (a.salt.size() != b.salt.size()) return a.salt.size() < b.salt.size();
  if (a.next.size() != b.next.size()) return a.next.size() < b.next.size();
  return sort_key(a) < sort_key(b);
}
bool chain_equal(const Link &a, const Link &b) { return sort_key(a) == sort_key(b); }
// Tells whether two links belong to different chains. The length of the next hash counts as a
// parameter, so hashes of different sizes do not share a chain.
bool newchain(const Link &a, const Link &b) {
  return a.hash != b.hash || a.iterations != b.iterations || a.salt != b.salt ||
         a.next.size() != b.next.size();
}
bool same_params(const Link &a, const Link &b) { return !newchain(a, b); }

std::string base32hex(const std::vector<unsigned char> &bytes) {
  char text[512];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text) - 1);
  kel_region_t r{const_cast<unsigned char *>(bytes.data()),
                 static_cast<unsigned int>(bytes.size())};
  // The text is used in messages only, so a failed conversion yields "?" and not an error.
  if (kel_base32hex_totext(&r, 1, "", &b) != KEL_R_SUCCESS) return "?";
  return std::string(text, kel_buffer_usedlength(&b));
}

// The owner hash is passed in because the record data holds only the next hash; the owner is in
// the record's name. Salt and hashes are copied, so the link stays good when the caller reads
// another record into n.
Link link_of(const dns_rdata_nsec3_t &n, const unsigned char *owner, std::size_t ownerlen) {
  Link l;
  l.hash = n.hash;
  l.iterations = n.iterations;
  l.salt.assign(n.salt, n.salt + n.salt_length);
  l.owner.assign(owner, owner + ownerlen);
  l.next.assign(n.next, n.next + n.next_length);
  l.optout = (n.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  return l;
}

Link params_of(const dns_rdata_nsec3param_t &p, const unsigned char *hash, std::size_t len) {
  Link l;
  l.hash = p.hash;
  l.iterations = p.iterations;
  l.salt.assign(p.salt, p.salt + p.salt_length);
  l.owner.assign(hash, hash + len);
  // Only the length counts: same_params compares next.size(), so a zero-filled next lets this
  // target match the real links of its set.
  l.next.resize(len);  // the length of a link of this set
  return l;
}

bool params_match(const dns_rdata_nsec3_t &n, const dns_rdata_nsec3param_t &p) {
  // An empty salt skips memcmp, so its pointer is not looked at.
  return n.hash == p.hash && n.iterations == p.iterations && n.salt_length == p.salt_length &&
         (p.salt_length == 0 || std::memcmp(n.salt, p.salt, p.salt_length) == 0);
}

// The NSEC3 records of one name under one parameter set, present at its
// hashed name.
kel_result_t match_nsec3(Run &run, const dns_name_t *name, const dns_rdata_nsec3param_t &param,
                         dns_rdataset_t *rdataset, const unsigned char *bitmap,
                         unsigned int maxtype, const unsigned char *rawhash,
                         std::size_t rhsize) {
  std::string text = name_text(name);
  dns_rdata_nsec3_t nsec3;
  kel_result_t result;
  for (result = dns_rdataset_first(rdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct()");
    // Leaving by break keeps result at KEL_R_SUCCESS, which is how the test below tells a match
    // from the end of the set.
    if (params_match(nsec3, param) && nsec3.next_length == rhsize) break;
  }
  if (result != KEL_R_SUCCESS) {
    // Records of other parameter sets only: this set's record is missing.
    std::fprintf(stderr, "Missing NSEC3 record for %s\n", text.c_str());
    return KEL_R_NOTFOUND;
  }

  unsigned char cbm[DNS_NSEC_MAXBITMAPSIZE];
  // An empty non-terminal comes with a null bitmap and so gets length 0: its NSEC3 record must
  // list no types at all.
  unsigned int len = bitmap != nullptr ? dns_nsec_compressbitmap(cbm, bitmap, maxtype) : 0;
  if (nsec3.len != len || (len > 0 && std::memcmp(cbm, nsec3.typebits, len) != 0)) {
    std::fprintf(stderr, "Bad NSEC3 record for %s, bit map mismatch\n", text.c_str());
    return KEL_R_FAILURE;
  }
  // The next hash comes from the record itself, so the chain check at the end tests what the zone
  // really says. The link is built before the loop below overwrites nsec3.
  Link link = link_of(nsec3, rawhash, rhsize);
  link.optout = false;
  run.expected.push_back(std::move(link));

  // Continues after the match, so a second record of the same set is found without meeting the
  // first again.
  for (result = dns_rdataset_next(rdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct()");
    if (params_match(nsec3, param)) {
      std::fprintf(stderr, "Multiple NSEC3 records with the same parameter set for %s",
                   text.c_str());
      return DNS_R_DUPLICATE;
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t verifynsec3(Run &run, const dns_name_t *name, dns_rdata_t *paramrdata,
                         bool delegation, bool has_ds, bool empty, const unsigned char *bitmap,
                         unsigned int maxtype, PendingEnt *ent) {
  dns_rdata_nsec3param_t param;
  check_result(dns_rdata_tostruct(paramrdata, &param, nullptr), "dns_rdata_tostruct()");
  // A set with flags or an unknown hash is not in force, so names owe it no record. record_found
  // also drops sets with flags, which keeps the two sides comparable.
  if (param.flags != 0 || !dns_nsec3_supportedhash(param.hash)) return KEL_R_SUCCESS;

  dns_fixedname_t fixed;
  dns_name_t *hashname = dns_fixedname_initname(&fixed);
  unsigned char rawhash[NSEC3_MAX_HASH_LENGTH];
  std::size_t rhsize = 0;
  check_result(dns_nsec3_hashname(&fixed, rawhash, &rhsize, name, run.origin, param.hash,
                                  param.iterations, param.salt, param.salt_length),
               "dns_nsec3_hashname()");

  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  dns_dbnode_t *node = nullptr;
  // The false argument asks for a lookup that does not create the node, so checking leaves the
  // zone as it was.
  kel_result_t result = dns_db_findnsec3node(run.db, hashname, false, &node);
  if (result == KEL_R_SUCCESS) {
    result = dns_db_findrdataset(run.db, node, run.version, dns_rdatatype_nsec3, 0, 0,
                                 &rdataset, nullptr);
    dns_db_detachnode(run.db, &node);
  }
  if (result != KEL_R_SUCCESS) {
    bool notfound = result == KEL_R_NOTFOUND || result == DNS_R_NXDOMAIN ||
                    result == DNS_R_NXRRSET;
    // Only insecure delegations may go without, and only under an
    // opt-out span; an empty non-terminal only above nothing else.
    if (notfound && (empty || (delegation && !has_ds))) {
      // Whether a span covers this hash cannot be told until the found links are complete, so the
      // claim is recorded and tested in verify_nsec3_chains. For an empty non-terminal it waits in
      // ent first, as names below it may still demand a real record.
      OptoutCover cover{params_of(param, rawhash, rhsize), name_text(name), name_text(hashname)};
      if (empty && ent != nullptr) {
        ent->covers.push_back(std::move(cover));
      } else {
        run.covers.push_back(std::move(cover));
      }
      return KEL_R_SUCCESS;
    }
    std::fprintf(stderr, "Missing NSEC3 record for %s (%s)\n", name_text(name).c_str(),
                 name_text(hashname).c_str());
    return notfound ? KEL_R_NOTFOUND : result;
  }
  result = match_nsec3(run, name, param, &rdataset, bitmap, maxtype, rawhash, rhsize);
  dns_rdataset_disassociate(&rdataset);
  return result;
}

// The span of `links` (one chain, sorted by owner hash) that covers hash.
const Link *covering(const std::vector<Link> &links, const Link &target) {
  // With owners 10, 40 and 90, a target of 50 gives 40 and a target of 95 gives 90. For 05 no
  // owner is smaller, so the span from 90 round to 10 covers it. links may hold several sets, and
  // those of other parameters are passed over.
  const Link *first = nullptr, *last = nullptr, *before = nullptr;
  for (const Link &l : links) {
    if (!same_params(l, target)) continue;
    if (first == nullptr) first = &l;
    last = &l;
    if (l.owner < target.owner) before = &l;
  }
  if (first == nullptr) return nullptr;
  return before != nullptr ? before : last;  // before the first: the last wraps around
}

}  // namespace

kel_result_t verifynsec3s(Run &run, const dns_name_t *name, dns_rdataset_t *nsec3paramset,
                          bool delegation, bool has_ds, bool empty, const unsigned char *bitmap,
                          unsigned int maxtype) {
  PendingEnt *ent = nullptr;
  if (empty) {
    // ent points into the container, which holds because nothing is added to pending_ents until
    // the loop below is done. The name is copied since verifyemptynodes passes one that lives for
    // a single round of its loop, and it sits on the heap so that its address survives a move of
    // the entry.
    run.pending_ents.emplace_back();
    ent = &run.pending_ents.back();
    ent->name = std::make_unique<dns_fixedname_t>();
    dns_name_t *copy = dns_fixedname_initname(ent->name.get());
    dns_name_copy(name, copy, nullptr);
  }
  // Every parameter set is checked, whatever the others gave.
  kel_result_t first_failure = KEL_R_SUCCESS;
  kel_result_t result;
  for (result = dns_rdataset_first(nsec3paramset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(nsec3paramset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3paramset, &rdata);
    kel_result_t r =
        verifynsec3(run, name, &rdata, delegation, has_ds, empty, bitmap, maxtype, ent);
    if (r != KEL_R_SUCCESS && first_failure == KEL_R_SUCCESS) first_failure = r;
  }
  // No covers means no set is waiting for an opt-out span: its records were found, not required,
  // or already reported as failures.
  if (ent != nullptr && ent->covers.empty()) run.pending_ents.pop_back();
  return first_failure;
}

// Decides the waiting empty non-terminals as the walk reaches name; a null name settles all that
// remain. Take b.example waiting: a.b.example as an insecure delegation keeps it waiting,
// a.b.example as another kind of name makes its missing record an error, and c.example lies past
// it, so its covers move to run.covers. Entries still waiting when verify_nsec3_chains runs are
// not looked at there.
kel_result_t settle_pending_ents(Run &run, const dns_name_t *name, bool insecure_delegation) {
  kel_result_t result = KEL_R_SUCCESS;
  auto it = run.pending_ents.begin();
  while (it != run.pending_ents.end()) {
    const dns_name_t *ent = dns_fixedname_name(it->name.get());
    if (name != nullptr && dns_name_issubdomain(name, ent)) {
      if (insecure_delegation) {
        ++it;
        continue;
      }
      for (const OptoutCover &c : it->covers) {
        std::fprintf(stderr, "Missing NSEC3 record for %s (%s)\n", c.name.c_str(),
                     c.hashed.c_str());
      }
      result = KEL_R_NOTFOUND;
    } else {
      // Past its subtree: only opt-out spans may cover it now.
      for (OptoutCover &c : it->covers) run.covers.push_back(std::move(c));
    }
    // erase returns the following entry, so the loop advances here except for entries left
    // waiting, which step on by themselves.
    it = run.pending_ents.erase(it);
  }
  return result;
}

kel_result_t verifyemptynodes(Run &run, const dns_name_t *name, const dns_name_t *prevname,
                              dns_rdataset_t *nsec3paramset) {
  int order;
  unsigned int common;
  dns_namereln_t reln = dns_name_fullcompare(prevname, name, &order, &common);
  // Goes on only when prevname sorts before name and is its ancestor or shares an ancestor with
  // it.
  if (order >= 0 || (reln != dns_namereln_contains && reln != dns_namereln_commonancestor)) {
    return KEL_R_SUCCESS;
  }
  if (nsec3paramset == nullptr || !dns_rdataset_isassociated(nsec3paramset)) {
    return KEL_R_SUCCESS;
  }
  kel_result_t result = KEL_R_SUCCESS;
  unsigned int labels = dns_name_countlabels(name);
  // Starts just below the shared labels and stops short of name itself. From example. to
  // a.b.example. the common count is 2 and name has 4 labels, root included, so i = 3 alone is
  // checked: the sequence from label 1, b.example. For neighbours such as a.example. and
  // b.example. the loop does not run.
  for (unsigned int i = common + 1; i < labels; i++) {
    dns_fixedname_t fixed;
    dns_name_t *suffix = dns_fixedname_initname(&fixed);
    dns_name_getlabelsequence(name, labels - i, i, suffix);
    kel_result_t r = verifynsec3s(run, suffix, nsec3paramset, false, false, true, nullptr, 0);
    if (result == KEL_R_SUCCESS) result = r;
  }
  return result;
}

void record_found(Run &run, const dns_name_t *name, dns_dbnode_t *node,
                  dns_rdataset_t *nsec3paramset) {
  if (nsec3paramset == nullptr || !dns_rdataset_isassociated(nsec3paramset)) return;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  if (dns_db_findrdataset(run.db, node, run.version, dns_rdatatype_nsec3, 0, 0, &rdataset,
                          nullptr) != KEL_R_SUCCESS) {
    return;
  }
  kel_region_t label;
  dns_name_getlabel(name, 0, &label);
  // The first byte of a label is its length; only the base32hex text after it is decoded.
  kel_region_consume(&label, 1);
  unsigned char owner[NSEC3_MAX_HASH_LENGTH];
  kel_buffer_t b;
  kel_buffer_init(&b, owner, sizeof(owner));
  // An owner whose first label does not decode to a hash that fits the buffer adds no links.
  if (kel_base32hex_decoderegion(&label, &b) == KEL_R_SUCCESS) {
    for (kel_result_t result = dns_rdataset_first(&rdataset); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rdataset, &rdata);
      dns_rdata_nsec3_t nsec3;
      check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct()");
      // Owner and next hash come from the same hash function, so links of unequal lengths are left
      // out.
      if (nsec3.next_length != kel_buffer_usedlength(&b)) continue;
      // Only the links of a parameter set in force are in a chain.
      bool active = false;
      for (kel_result_t r = dns_rdataset_first(nsec3paramset); r == KEL_R_SUCCESS && !active;
           r = dns_rdataset_next(nsec3paramset)) {
        dns_rdata_t prdata = DNS_RDATA_INIT;
        dns_rdataset_current(nsec3paramset, &prdata);
        dns_rdata_nsec3param_t param;
        check_result(dns_rdata_tostruct(&prdata, &param, nullptr), "dns_rdata_tostruct()");
        active = param.flags == 0 && params_match(nsec3, param);
      }
      // The link keeps the record's opt-out flag, which the cover check at the end reads.
      if (active) run.found.push_back(link_of(nsec3, owner, kel_buffer_usedlength(&b)));
    }
  }
  dns_rdataset_disassociate(&rdataset);
}

kel_result_t verify_nsec3_chains(Run &run) {
  // Both lists need the same order for the single pass below, and covering() later depends on
  // found being sorted.
  std::sort(run.expected.begin(), run.expected.end(), chain_compare);
  std::sort(run.found.begin(), run.found.end(), chain_compare);
  kel_result_t result = KEL_R_SUCCESS;
  bool told = false;
  auto unequal = [&] {
    if (!told) std::fprintf(stderr, "Expected and found NSEC3 chains not equal\n");
    told = true;
    result = KEL_R_FAILURE;
  };

  std::size_t f = 0;
  // Expected A, C against found A, B, C: A matches, C differs from B, so B is skipped and C is
  // used up. Expected A, B, C against found A, C: B comes before C, so nothing is skipped and C
  // still matches the next expected link. One missing or extra link thus does not upset the rest.
  for (const Link &e : run.expected) {
    if (f >= run.found.size()) {
      unequal();
      break;
    }
    if (chain_equal(e, run.found[f])) {
      f++;
      continue;
    }
    unequal();
    // Skip the found links that the expected one does not come before.
    while (f < run.found.size() && !chain_compare(e, run.found[f])) {
      if (chain_equal(e, run.found[f++])) break;
    }
  }
  // Found links left over belong to no expected name, so they count as a difference too.
  if (f < run.found.size()) unequal();

  // Each link's next hash is the following link's owner; the last closes
  // the chain back to the first.
  for (std::size_t i = 0; i < run.expected.size();) {
    // start to i is one chain: i moves on until the next link has other parameters.
    std::size_t start = i;
    while (i + 1 < run.expected.size() && !newchain(run.expected[i], run.expected[i + 1])) i++;
    for (std::size_t j = start; j <= i; j++) {
      const Link &cur = run.expected[j];
      // After the last link comes the first, so owners 10, 40 and 90 need next hashes 40, 90 and
      // 10, and a chain of one link must point to itself.
      const Link &following = run.expected[j == i ? start : j + 1];
      if (cur.next != following.owner) {
        std::fprintf(stderr, "Break in NSEC3 chain at: %s\n", base32hex(cur.owner).c_str());
        std::fprintf(stderr, "Expected: %s\n", base32hex(cur.next).c_str());
        std::fprintf(stderr, "Found: %s\n", base32hex(following.owner).c_str());
        result = KEL_R_FAILURE;
      }
    }
    i++;
  }

  for (const OptoutCover &c : run.covers) {
    const Link *span = covering(run.found, c.params);
    // A null span means the set has no found links at all; a span without the opt-out flag denies
    // the name, which then needed its own record.
    if (span == nullptr || !span->optout) {
      std::fprintf(stderr, "Missing NSEC3 record for %s (%s)\n", c.name.c_str(),
                   c.hashed.c_str());
      result = KEL_R_FAILURE;
    }
  }
  return result;
}

}  // namespace verify
