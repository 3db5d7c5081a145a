// Denial-of-existence proofs (see proofs_p.h).
#include "proofs_p.h"

#include <cstring>
#include <optional>
#include <string>

#include <kel/base32.h>
#include <kel/error.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>

namespace kel_dns_proof {
namespace {

struct Fixed {
  dns_fixedname_t fn;
  Fixed() { dns_fixedname_init(&fn); }
  Fixed(const Fixed &) = delete;
  dns_name_t *name() { return &fn.name; }
};

// The first record of an rrset, read into its structure.
template <typename T>
bool first_of(dns_rdataset_t *rds, T *out) {
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  return dns_rdata_tostruct(&rdata, out, nullptr) == KEL_R_SUCCESS;
}

// owner < name < next in canonical order; the last NSEC of a zone points
// back at the apex and covers everything after its owner.
bool between(const dns_name_t *owner, const dns_name_t *next, const dns_name_t *name) {
  bool after_owner = dns_name_compare(owner, name) < 0;
  bool before_next = dns_name_compare(name, next) < 0;
  if (dns_name_compare(next, owner) <= 0) return after_owner || before_next;
  return after_owner && before_next;
}

// The wildcard at the closest encloser of name.
bool wildcard_at(const dns_name_t *ce, dns_name_t *wild) {
  return dns_name_concatenate(dns_wildcardname, ce, wild, nullptr) == KEL_R_SUCCESS;
}

// The last n labels of name.
void suffix(const dns_name_t *name, unsigned int n, dns_name_t *out) {
  unsigned int total = dns_name_countlabels(name);
  dns_name_getlabelsequence(name, total - n, n, out);
}

// The types of a denial record that limit what it may deny.
struct Bits {
  bool ns = false, soa = false, dname = false;
};

Bits bits_of(const Denial *d) {
  Bits b;
  if (dns_rdataset_first(d->rdataset) != KEL_R_SUCCESS) return b;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(d->rdataset, &rdata);
  if (d->rdataset->type == dns_rdatatype_nsec) {
    b.ns = dns_nsec_typepresent(&rdata, dns_rdatatype_ns);
    b.soa = dns_nsec_typepresent(&rdata, dns_rdatatype_soa);
    b.dname = dns_nsec_typepresent(&rdata, dns_rdatatype_dname);
    return b;
  }
  dns_rdata_nsec3_t n;
  if (dns_rdata_tostruct(&rdata, &n, nullptr) != KEL_R_SUCCESS) return b;
  b.ns = dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_ns);
  b.soa = dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_soa);
  b.dname = dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_dname);
  dns_rdata_freestruct(&n);
  return b;
}

// The parent's record at a zone cut (NS without SOA) is the parent's
// word on the DS there and nothing else: the names at and below the cut
// are the child's.  Nor does a DNAME's record speak for names below it.
// Either, replayed, would otherwise deny the child's data.
bool at_cut(const Bits &b) { return b.ns && !b.soa; }
bool denies_below(const Denial *d) {
  Bits b = bits_of(d);
  return !at_cut(b) && !b.dname;
}

// Whether d may deny names of name's: it is not an ancestor's record that
// speaks for nothing below it.
bool speaks_for(const Denial &d, const dns_name_t *name) {
  return !dns_name_issubdomain(name, d.owner) || dns_name_equal(name, d.owner) ||
         denies_below(&d);
}

// --- NSEC ---------------------------------------------------------------

const Denial *nsec_matching(const std::vector<Denial> &nsec, const dns_name_t *name) {
  for (const Denial &d : nsec)
    if (dns_name_equal(d.owner, name)) return &d;
  return nullptr;
}

// The NSEC covering name, with the closest encloser it implies.
const Denial *nsec_covering(const std::vector<Denial> &nsec, const dns_name_t *name,
                            dns_name_t *ce) {
  for (const Denial &d : nsec) {
    dns_rdata_nsec_t n;
    if (!first_of(d.rdataset, &n)) continue;
    bool covers = between(d.owner, &n.next, name) && speaks_for(d, name);
    if (covers && ce != nullptr) {
      int order;
      unsigned int a = 0, b = 0;
      dns_name_fullcompare(name, d.owner, &order, &a);
      dns_name_fullcompare(name, &n.next, &order, &b);
      suffix(name, a > b ? a : b, ce);
    }
    dns_rdata_freestruct(&n);
    if (covers) return &d;
  }
  return nullptr;
}

bool nsec_lacks(const Denial *d, dns_rdatatype_t type) {
  if (dns_rdataset_first(d->rdataset) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(d->rdataset, &rdata);
  if (dns_nsec_typepresent(&rdata, type) || dns_nsec_typepresent(&rdata, dns_rdatatype_cname))
    return false;
  // The child's NSEC at a cut (it lists SOA) says nothing of the parent's DS,
  // the parent's says nothing of the child's data.
  if (type == dns_rdatatype_ds) return !dns_nsec_typepresent(&rdata, dns_rdatatype_soa);
  return !at_cut(bits_of(d));
}

// --- NSEC3 --------------------------------------------------------------

struct Nsec3Params {
  unsigned int alg = 0;
  unsigned int iterations = 0;
  std::string salt;
};

struct Nsec3Set {
  const std::vector<Denial> &records;
  const dns_name_t *zone;
  Nsec3Params params;
  bool usable = false;
  bool toomany = false;
};

Nsec3Set nsec3_set(const std::vector<Denial> &records, const dns_name_t *zone,
                   unsigned int maxiterations) {
  Nsec3Set s{records, zone, {}, false, false};
  for (const Denial &d : records) {
    dns_rdata_nsec3_t n;
    if (!first_of(d.rdataset, &n)) continue;
    if (dns_nsec3_supportedhash(n.hash)) {
      s.params.alg = n.hash;
      s.params.iterations = n.iterations;
      if (n.salt_length > 0)
        s.params.salt.assign(reinterpret_cast<const char *>(n.salt), n.salt_length);
      s.usable = true;
      s.toomany = n.iterations > maxiterations;
    }
    dns_rdata_freestruct(&n);
    if (s.usable) break;
  }
  return s;
}

bool hashed(const Nsec3Set &s, const dns_name_t *name, dns_name_t *out) {
  dns_fixedname_t f;
  dns_fixedname_init(&f);
  unsigned char raw[NSEC3_MAX_HASH_LENGTH];
  std::size_t len = 0;
  if (dns_nsec3_hashname(&f, raw, &len, name, s.zone, s.params.alg, s.params.iterations,
                         reinterpret_cast<const unsigned char *>(s.params.salt.data()),
                         s.params.salt.size()) != KEL_R_SUCCESS)
    return false;
  return dns_name_copy(&f.name, out, nullptr) == KEL_R_SUCCESS;
}

// The owner name the next-hashed-owner field stands for.
bool next_name(const Nsec3Set &s, const dns_rdata_nsec3_t &n, dns_name_t *out) {
  char text[128];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text) - 1);
  kel_region_t r{n.next, n.next_length};
  if (kel_base32hex_totext(&r, 0, "", &b) != KEL_R_SUCCESS) return false;
  text[kel_buffer_usedlength(&b)] = '\0';
  return dns_name_fromstring2(out, text, s.zone, 0, nullptr) == KEL_R_SUCCESS;
}

bool same_params(const Nsec3Set &s, const dns_rdata_nsec3_t &n) {
  return n.hash == s.params.alg && n.iterations == s.params.iterations &&
         n.salt_length == s.params.salt.size() &&
         (n.salt_length == 0 || std::memcmp(n.salt, s.params.salt.data(), n.salt_length) == 0);
}

// The record whose owner is name's hash; with covering, the record whose
// span covers it instead (optout set from its flags).
const Denial *nsec3_find(const Nsec3Set &s, const dns_name_t *name, bool covering,
                         bool *optout = nullptr) {
  Fixed h;
  if (!hashed(s, name, h.name())) return nullptr;
  for (const Denial &d : s.records) {
    dns_rdata_nsec3_t n;
    if (!first_of(d.rdataset, &n)) continue;
    bool hit = false;
    if (same_params(s, n)) {
      if (!covering) {
        hit = dns_name_equal(d.owner, h.name());
      } else {
        Fixed next;
        hit = next_name(s, n, next.name()) && between(d.owner, next.name(), h.name());
        if (hit && optout != nullptr) *optout = (n.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
      }
    }
    dns_rdata_freestruct(&n);
    if (hit) return &d;
  }
  return nullptr;
}

bool nsec3_lacks(const Denial *d, dns_rdatatype_t type) {
  dns_rdata_nsec3_t n;
  if (!first_of(d->rdataset, &n)) return false;
  bool lacks = !dns_nsec_bitmaphastype(n.typebits, n.len, type) &&
               !dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_cname);
  if (type == dns_rdatatype_ds && dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_soa))
    lacks = false;
  dns_rdata_freestruct(&n);
  return lacks && (type == dns_rdatatype_ds || !at_cut(bits_of(d)));
}

// The closest encloser proof: the deepest ancestor of name (within the
// zone) with a matching record, and the record covering the next closer
// name.  ce receives the encloser.
bool closest_encloser(const Nsec3Set &s, const dns_name_t *name, dns_name_t *ce,
                      bool *nc_optout) {
  unsigned int zl = dns_name_countlabels(s.zone);
  unsigned int nl = dns_name_countlabels(name);
  for (unsigned int l = nl; l >= zl && l > 0; l--) {
    Fixed cand;
    suffix(name, l, cand.name());
    const Denial *match = nsec3_find(s, cand.name(), false);
    if (match == nullptr) continue;
    if (l == nl) return false;  // the name itself exists
    if (!denies_below(match)) return false;
    Fixed nc;
    suffix(name, l + 1, nc.name());
    *nc_optout = false;
    if (nsec3_find(s, nc.name(), true, nc_optout) == nullptr) return false;
    RUNTIME_CHECK(dns_name_copy(cand.name(), ce, nullptr) == KEL_R_SUCCESS);
    return true;
  }
  return false;
}

}  // namespace

Outcome nxdomain(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
                 const dns_name_t *zone, const dns_name_t *name, unsigned int maxiterations) {
  if (!nsec.empty()) {
    Fixed ce, wild;
    if (nsec_covering(nsec, name, ce.name()) == nullptr) return Outcome::missing;
    if (!wildcard_at(ce.name(), wild.name())) return Outcome::missing;
    if (nsec_covering(nsec, wild.name(), nullptr) == nullptr) return Outcome::missing;
    return Outcome::proven;
  }
  Nsec3Set s = nsec3_set(nsec3, zone, maxiterations);
  if (!s.usable) return Outcome::missing;
  if (s.toomany) return Outcome::insecure;
  Fixed ce, wild;
  bool optout = false;
  if (!closest_encloser(s, name, ce.name(), &optout)) return Outcome::missing;
  // Behind an opt-out span may sit an unsigned delegation of that name.
  if (optout) return Outcome::insecure;
  if (!wildcard_at(ce.name(), wild.name())) return Outcome::missing;
  if (nsec3_find(s, wild.name(), true) == nullptr) return Outcome::missing;
  return Outcome::proven;
}

Outcome nodata(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
               const dns_name_t *zone, const dns_name_t *name, dns_rdatatype_t type,
               unsigned int maxiterations) {
  if (!nsec.empty()) {
    const Denial *m = nsec_matching(nsec, name);
    if (m != nullptr) return nsec_lacks(m, type) ? Outcome::proven : Outcome::missing;
    // An empty non-terminal: covered by an NSEC whose next name is below it.
    for (const Denial &d : nsec) {
      dns_rdata_nsec_t n;
      if (!first_of(d.rdataset, &n)) continue;
      bool ent = between(d.owner, &n.next, name) && dns_name_issubdomain(&n.next, name) &&
                 speaks_for(d, name);
      dns_rdata_freestruct(&n);
      if (ent) return Outcome::proven;
    }
    // From a wildcard: the name is covered and the wildcard lacks the type.
    Fixed ce, wild;
    if (nsec_covering(nsec, name, ce.name()) == nullptr) return Outcome::missing;
    if (!wildcard_at(ce.name(), wild.name())) return Outcome::missing;
    const Denial *w = nsec_matching(nsec, wild.name());
    return w != nullptr && nsec_lacks(w, type) ? Outcome::proven : Outcome::missing;
  }
  Nsec3Set s = nsec3_set(nsec3, zone, maxiterations);
  if (!s.usable) return Outcome::missing;
  if (s.toomany) return Outcome::insecure;
  const Denial *m = nsec3_find(s, name, false);
  if (m != nullptr) return nsec3_lacks(m, type) ? Outcome::proven : Outcome::missing;
  Fixed ce, wild;
  bool optout = false;
  if (!closest_encloser(s, name, ce.name(), &optout)) return Outcome::missing;
  // No DS for a name an opt-out span covers: an unsigned delegation.
  if (type == dns_rdatatype_ds && optout) return Outcome::insecure;
  if (!wildcard_at(ce.name(), wild.name())) return Outcome::missing;
  const Denial *w = nsec3_find(s, wild.name(), false);
  return w != nullptr && nsec3_lacks(w, type) ? Outcome::proven : Outcome::missing;
}

Outcome noclosermatch(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
                      const dns_name_t *zone, const dns_name_t *name, unsigned int siglabels,
                      unsigned int maxiterations) {
  if (!nsec.empty()) {
    return nsec_covering(nsec, name, nullptr) != nullptr ? Outcome::proven : Outcome::missing;
  }
  Nsec3Set s = nsec3_set(nsec3, zone, maxiterations);
  if (!s.usable) return Outcome::missing;
  if (s.toomany) return Outcome::insecure;
  // The next closer name: one label below the wildcard's parent.
  unsigned int nl = dns_name_countlabels(name);
  unsigned int want = siglabels + 2;  // the labels counted, one more, and the root
  if (want > nl) return Outcome::missing;
  Fixed nc;
  suffix(name, want, nc.name());
  return nsec3_find(s, nc.name(), true) != nullptr ? Outcome::proven : Outcome::missing;
}

Cut cut_at(const Denial &denial, const dns_name_t *zone, const dns_name_t *name) {
  dns_rdata_t rdata = DNS_RDATA_INIT;
  if (dns_rdataset_first(denial.rdataset) != KEL_R_SUCCESS) return Cut::silent;
  dns_rdataset_current(denial.rdataset, &rdata);
  auto classify = [](bool ns, bool soa, bool ds) {
    // The child's apex record, or one with DS, never shows an unsigned cut.
    if (soa || ds) return Cut::silent;
    return ns ? Cut::unsigned_delegation : Cut::none;
  };
  if (denial.rdataset->type == dns_rdatatype_nsec) {
    if (dns_name_equal(denial.owner, name))
      return classify(dns_nsec_typepresent(&rdata, dns_rdatatype_ns),
                      dns_nsec_typepresent(&rdata, dns_rdatatype_soa),
                      dns_nsec_typepresent(&rdata, dns_rdatatype_ds));
    // An empty non-terminal of the zone: no cut there either.
    dns_rdata_nsec_t n;
    if (!first_of(denial.rdataset, &n)) return Cut::silent;
    bool ent = between(denial.owner, &n.next, name) && dns_name_issubdomain(&n.next, name) &&
               !dns_name_equal(&n.next, name);
    dns_rdata_freestruct(&n);
    return ent ? Cut::none : Cut::silent;
  }
  if (denial.rdataset->type != dns_rdatatype_nsec3) return Cut::silent;
  std::vector<Denial> one{denial};
  Nsec3Set s = nsec3_set(one, zone, ~0u);
  if (!s.usable || nsec3_find(s, name, false) == nullptr) return Cut::silent;
  dns_rdata_nsec3_t n;
  if (!first_of(denial.rdataset, &n)) return Cut::silent;
  Cut c = classify(dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_ns),
                   dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_soa),
                   dns_nsec_bitmaphastype(n.typebits, n.len, dns_rdatatype_ds));
  dns_rdata_freestruct(&n);
  return c;
}

}  // namespace kel_dns_proof
