// The resolver's validator (see validator_p.h).
//
// A verdict is built in two passes over the reply.  The first finds, for
// every rrset that must be proven, the zone whose keys must have signed
// it, and makes sure the validator knows that zone's state: secure with
// keys, insecure (no chain of trust reaches it) or bogus.  A zone's
// state comes from the cache (what earlier validations stored as secure,
// or as answers of an insecure zone) or from a DNSKEY fetch, which the
// resolver validates in its turn: a DNSKEY rrset is proven by a trust
// anchor or by the DS rrset of its parent, itself fetched and validated
// the same way.  The second pass checks the signatures and, for
// negative and wildcard answers, the NSEC or NSEC3 proofs.
#include "validator_p.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dst/dst.h>

#include "keycache_p.h"
#include "proofs_p.h"

namespace kel_dns_validation {
namespace {

struct Fixed {
  dns_fixedname_t fn;
  Fixed() { dns_fixedname_init(&fn); }
  explicit Fixed(const dns_name_t *n) : Fixed() {
    RUNTIME_CHECK(dns_name_copy(n, &fn.name, nullptr) == KEL_R_SUCCESS);
  }
  Fixed(const Fixed &) = delete;
  dns_name_t *name() { return &fn.name; }
};

// inside: no zone starts at the name (a DS denial at a name of the zone
// above).
enum class State { unknown, pending, secure, insecure, bogus, inside };

struct Zone {
  Fixed name;
  State state = State::unknown;
  // Secure zones: their DNSKEY rrset, and the keys of it made so far
  // (made only when a signature names them: decoding a key costs more
  // than checking its tag).
  dns_rdataset_t keyset;
  std::vector<dst_key_t *> keys;
  std::vector<std::pair<unsigned int, unsigned int>> tags_made;  // algorithm, tag
  bool allkeys = false;
  bool fetched = false;
  explicit Zone(const dns_name_t *n) : name(n) { dns_rdataset_init(&keyset); }
  ~Zone() {
    for (dst_key_t *&k : keys) dst_key_free(&k);
    if (dns_rdataset_isassociated(&keyset)) dns_rdataset_disassociate(&keyset);
  }
};

// One rrset of the reply to prove, and what proved it.
struct Item {
  dns_name_t *owner;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigs;  // may be null
  Zone *zone = nullptr;
  State state = State::unknown;
  bool wildcard = false;
  unsigned int siglabels = 0;
  // Unsigned, below the zone whose server answered: the zone it belongs
  // to is looked for down the parent's DS records first.
  bool walk = false;
};

// A fetch's outcome, as the cache's find gave it (an rrset, or a
// negative entry).
struct Held {
  std::unique_ptr<Fixed> name;
  dns_rdatatype_t type = 0;
  bool positive = false;
  dns_rdataset_t rds;
  Held() { dns_rdataset_init(&rds); }
  Held(Held &&o) noexcept : name(std::move(o.name)), type(o.type), positive(o.positive) {
    dns_rdataset_init(&rds);
    if (dns_rdataset_isassociated(&o.rds)) {
      dns_rdataset_clone(&o.rds, &rds);
      dns_rdataset_disassociate(&o.rds);
    }
  }
  Held(const Held &) = delete;
  ~Held() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
};

}  // namespace

struct Validator {
  Request req{};
  Fixed qname, bailiwick, target;
  Done done = nullptr;
  void *arg = nullptr;
  bool canceled = false;
  dns_fetch_t *fetch = nullptr;
  std::vector<std::unique_ptr<Zone>> zones;
  std::vector<Item> items;
  // The parent's DS rrset for a DNSKEY reply, when it has one, and the
  // lookaside zone's DLV rrset when no chain reaches the zone from above.
  dns_rdataset_t ds, dlv;
  bool ds_fetched = false, dlv_fetched = false;
  // The names whose DS rrsets the search for zone cuts fetched.
  std::vector<std::unique_ptr<Fixed>> cuts_asked;
  // Signature checks that failed so far.
  unsigned int failed_checks = 0;
  // What the running fetch asks for, and whether one ended without data
  // for a reason other than its own bogus verdict.
  Fixed fetching;
  dns_rdatatype_t fetchtype = 0;
  bool fetch_failed = false;
  // What the running fetch brings back, and what the fetches brought:
  // data of TTL 0 is given to them, the cache keeps none of it.
  dns_rdataset_t fetched;
  std::vector<Held> held;
  Validator() {
    dns_rdataset_init(&ds);
    dns_rdataset_init(&dlv);
    dns_rdataset_init(&fetched);
  }
  ~Validator() {
    if (dns_rdataset_isassociated(&ds)) dns_rdataset_disassociate(&ds);
    if (dns_rdataset_isassociated(&dlv)) dns_rdataset_disassociate(&dlv);
    if (dns_rdataset_isassociated(&fetched)) dns_rdataset_disassociate(&fetched);
  }
};

namespace {

constexpr kel_stdtime_t kNoTime = 0;

// Failed signature checks one reply may cause: past them it is bogus.
// Many signatures of one key tag, or many keys sharing a tag, would
// otherwise have each signature checked against each key.  A valid
// reply seldom fails one (a key rollover's stale signature).
constexpr unsigned int kMaxFailedChecks = 16;

bool checks_spent(const Validator *v) { return v->failed_checks >= kMaxFailedChecks; }

dns_view_t *view_of(Validator *v) { return kel_dns_resolver_view(v->req.resolver); }

kel_stdtime_t now_seconds() {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  return now;
}

// A trust anchor at or above the name.
bool anchored(dns_view_t *view, const dns_name_t *name) {
  dns_keytable_t *kt = nullptr;
  if (dns_view_getsecroots(view, &kt) != KEL_R_SUCCESS) return false;
  bool covered = dns_keytable_issecuredomain(kt, name, nullptr);
  dns_keytable_detach(&kt);
  return covered;
}

// Lookaside needs a trust anchor over the lookaside zone itself.
bool lookaside_anchored(dns_view_t *view) {
  return view->dlv != nullptr && anchored(view, view->dlv);
}

dns_rdataset_t *sigs_of(dns_name_t *owner, dns_rdatatype_t type) {
  for (dns_rdataset_t *r = owner->list.head; r != nullptr; r = r->link.next)
    if (r->type == dns_rdatatype_rrsig && r->covers == type) return r;
  return nullptr;
}

// The signer named by the first signature of an rrset.
bool signer_of(dns_rdataset_t *sigs, dns_name_t *signer) {
  if (sigs == nullptr || dns_rdataset_first(sigs) != KEL_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(sigs, &rdata);
  dns_rdata_rrsig_t sig;
  if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) return false;
  bool ok = dns_name_copy(&sig.signer, signer, nullptr) == KEL_R_SUCCESS;
  dns_rdata_freestruct(&sig);
  return ok;
}

// Most NSEC3 iterations the weakest of a zone's keys allows.
unsigned int iteration_limit(const std::vector<dst_key_t *> &keys) {
  unsigned int limit = 2500;
  for (dst_key_t *k : keys) {
    unsigned int alg = dst_key_alg(k);
    unsigned int bits = dst_key_size(k);
    unsigned int l;
    if (alg == DST_ALG_ECDSA256 || alg == DST_ALG_ECCGOST) {
      l = 500;
    } else if (alg == DST_ALG_ECDSA384) {
      l = 2500;
    } else {
      l = bits <= 1024 ? 150 : bits <= 2048 ? 500 : 2500;
    }
    if (l < limit) limit = l;
  }
  return limit;
}

void fetch_done(kel_task_t *task, kel_event_t *event);

bool start_fetch(Validator *v, const dns_name_t *name, dns_rdatatype_t type) {
  unsigned int options = v->req.depth << 8;
  kel_result_t r = kel_dns_resolver_subfetch(v->req.resolver, name, type, options,
                                             v->req.lookups, v->req.task, fetch_done, v,
                                             &v->fetched, &v->fetch);
  if (r == KEL_R_SUCCESS) {
    RUNTIME_CHECK(dns_name_copy(name, v->fetching.name(), nullptr) == KEL_R_SUCCESS);
    v->fetchtype = type;
    return true;
  }
  // SERVFAIL: the bad cache holds the name as bogus.  Anything else
  // (too many waiting, shutting down) says nothing of the data.
  if (r != DNS_R_SERVFAIL) v->fetch_failed = true;
  return false;
}

// A fetch that brought nothing the cache now holds: bogus data (its
// resolution left it in the bad cache) or a failure of the moment.
bool fetch_gave_data(kel_result_t result) {
  return result == KEL_R_SUCCESS || result == DNS_R_NCACHENXDOMAIN ||
         result == DNS_R_NCACHENXRRSET || result == DNS_R_CNAME || result == DNS_R_DNAME;
}

// What the DS records at a name below a secure zone say of a zone cut
// there.
enum class Below { signed_cut, unsigned_cut, none, pending, bogus };

struct CutScan {
  const dns_name_t *name;
  Fixed zone;
  bool havezone = false;
  kel_dns_proof::Cut cut = kel_dns_proof::Cut::silent;
};

kel_result_t scan_zone(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *scan = static_cast<CutScan *>(arg);
  if (rds->type == dns_rdatatype_soa && !scan->havezone)
    scan->havezone = dns_name_copy(owner, scan->zone.name(), nullptr) == KEL_R_SUCCESS;
  return KEL_R_SUCCESS;
}

kel_result_t scan_cut(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *scan = static_cast<CutScan *>(arg);
  using kel_dns_proof::Cut;
  Cut c = kel_dns_proof::cut_at({owner, rds}, scan->zone.name(), scan->name);
  if (c == Cut::unsigned_delegation || (c == Cut::none && scan->cut == Cut::silent))
    scan->cut = c;
  return KEL_R_SUCCESS;
}

// A secure denial of DS, read from its negative cache entry: a proven
// unsigned delegation, a name inside the parent, or neither (bogus).
Below denial_says(dns_rdataset_t *ncache, const dns_name_t *name) {
  CutScan scan;
  scan.name = name;
  if (dns_ncache_foreach(ncache, scan_zone, &scan) != KEL_R_SUCCESS || !scan.havezone)
    return Below::bogus;
  if (dns_ncache_foreach(ncache, scan_cut, &scan) != KEL_R_SUCCESS) return Below::bogus;
  switch (scan.cut) {
    case kel_dns_proof::Cut::unsigned_delegation:
      return Below::unsigned_cut;
    case kel_dns_proof::Cut::none:
      return Below::none;
    case kel_dns_proof::Cut::silent:
      break;
  }
  return Below::bogus;
}

// One look into the cache for name/type, pending data left out.
struct CacheLook {
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rds;
  bool positive = false;
  bool negative = false;
  CacheLook(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type) {
    dns_rdataset_init(&rds);
    if (view->cache == nullptr) return;
    dns_cache_attachdb(view->cache, &db);
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    kel_result_t r = dns_db_find(db, name, nullptr, type, 0, now_seconds(), &node, found, &rds,
                                 nullptr);
    positive = r == KEL_R_SUCCESS && dns_rdataset_isassociated(&rds);
    negative = (r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET) &&
               dns_rdataset_isassociated(&rds);
  }
  // Nothing usable in the cache: what a fetch of this validator brought
  // (data of TTL 0 is there for the fetch's callers only).
  CacheLook(const Validator *v, dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type)
      : CacheLook(view, name, type) {
    if (usable()) return;
    for (const Held &h : v->held) {
      if (h.type != type || !dns_name_equal(h.name->name(), name)) continue;
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      dns_rdataset_clone(const_cast<dns_rdataset_t *>(&h.rds), &rds);
      positive = h.positive;
      negative = !h.positive;
      return;
    }
  }
  CacheLook(const CacheLook &) = delete;
  ~CacheLook() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (db != nullptr) dns_db_detach(&db);
  }
  // Validated, or given by a zone proven insecure.
  bool usable() const { return (positive || negative) && rds.trust >= dns_trust_answer; }
  bool secure() const { return usable() && rds.trust == dns_trust_secure; }
};

// What the cache holds for name/type (DNSKEY or DS), to the validator's
// purpose: secure data (bound to rds), data an insecure zone gave, or
// nothing usable.
State cached(const Validator *v, dns_view_t *view, const dns_name_t *name,
             dns_rdatatype_t type, dns_rdataset_t *rds) {
  CacheLook look(v, view, name, type);
  if (!look.usable()) return State::unknown;
  if (!look.secure()) return State::insecure;
  if (look.positive) {
    if (rds != nullptr) dns_rdataset_clone(&look.rds, rds);
    return State::secure;
  }
  // A secure denial of DNSKEY proves nothing good; one of DS proves an
  // unsigned delegation only where the parent's record shows the cut.
  if (type == dns_rdatatype_dnskey) return State::bogus;
  switch (denial_says(&look.rds, name)) {
    case Below::unsigned_cut:
      return State::insecure;
    case Below::none:
      return State::inside;
    default:
      break;
  }
  return State::bogus;
}

Zone *zone_named(Validator *v, const dns_name_t *name) {
  for (auto &z : v->zones)
    if (dns_name_equal(z->name.name(), name)) return z.get();
  v->zones.push_back(std::make_unique<Zone>(name));
  return v->zones.back().get();
}

bool tag_made(const Zone *z, unsigned int alg, unsigned int tag) {
  return std::find(z->tags_made.begin(), z->tags_made.end(), std::pair{alg, tag}) !=
         z->tags_made.end();
}

// Makes the keys of the zone's DNSKEY rrset with that algorithm and tag
// (any, with all) that are not made yet.  Keys may share a tag: each of
// them is made.
void make_keys(Validator *v, Zone *z, unsigned int alg, unsigned int tag, bool all) {
  if (z->allkeys || !dns_rdataset_isassociated(&z->keyset)) return;
  if (!all && tag_made(z, alg, tag)) return;
  for (kel_result_t it = dns_rdataset_first(&z->keyset); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(&z->keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&z->keyset, &rdata);
    kel_region_t r;
    dns_rdata_toregion(&rdata, &r);
    if (r.length < 4) continue;
    unsigned int ralg = r.base[3];
    unsigned int rtag = dst_region_computeid(&r, ralg);
    if (tag_made(z, ralg, rtag)) continue;
    if (!all && (ralg != alg || rtag != tag)) continue;
    dst_key_t *key = keycache_get(kel_dns_resolver_keycache(v->req.resolver), z->name.name(),
                                  &rdata);
    if (key != nullptr) z->keys.push_back(key);
  }
  if (all)
    z->allkeys = true;
  else
    z->tags_made.emplace_back(alg, tag);
}

unsigned int zone_maxiterations(Validator *v, Zone *z) {
  make_keys(v, z, 0, 0, true);
  return iteration_limit(z->keys);
}

// The state of a zone whose keys sign something of the reply; pending
// while a fetch of its DNSKEY rrset runs.
State zone_state(Validator *v, dns_view_t *view, Zone *z) {
  if (z->state != State::unknown) return z->state;
  if (!wanted(view, z->name.name())) return z->state = State::insecure;
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  State st = cached(v, view, z->name.name(), dns_rdatatype_dnskey, &keyset);
  if (st == State::secure) {
    dns_rdataset_clone(&keyset, &z->keyset);
    dns_rdataset_disassociate(&keyset);
    return z->state = State::secure;
  }
  if (st != State::unknown) return z->state = st;
  if (z->fetched || !start_fetch(v, z->name.name(), dns_rdatatype_dnskey))
    return z->state = State::bogus;
  z->fetched = true;
  return State::pending;
}

bool cut_asked(Validator *v, const dns_name_t *name) {
  for (auto &n : v->cuts_asked)
    if (dns_name_equal(n->name(), name)) return true;
  return false;
}

Below ds_below(Validator *v, dns_view_t *view, const dns_name_t *name) {
  Below b = Below::pending;
  {
    CacheLook look(v, view, name, dns_rdatatype_ds);
    if (look.usable() && !look.secure()) {
      // Validated as insecure (opt-out, say): nothing below is signed.
      b = Below::unsigned_cut;
    } else if (look.usable()) {
      b = look.positive ? Below::signed_cut : denial_says(&look.rds, name);
    }
  }
  if (b != Below::pending) return b;
  // Asked already, and nothing usable came back.
  if (cut_asked(v, name) || !start_fetch(v, name, dns_rdatatype_ds)) return Below::bogus;
  v->cuts_asked.push_back(std::make_unique<Fixed>(name));
  return Below::pending;
}

// The zone an unsigned rrset below the answering zone belongs to: a
// server may serve an unsigned child of its signed zone and answer from
// the child directly, so the parent's DS records (or their secure
// denial) at each name between decide, from the top down.  Sets the
// item's zone once the state is known.
State find_cut(Validator *v, dns_view_t *view, Item *item) {
  Zone *zone = zone_named(v, v->bailiwick.name());
  State st = zone_state(v, view, zone);
  if (st != State::secure) {
    if (st != State::pending) item->zone = zone;
    return st;
  }
  unsigned int top = dns_name_countlabels(zone->name.name());
  unsigned int labels = dns_name_countlabels(item->owner);
  for (unsigned int l = top + 1; l <= labels; l++) {
    Fixed name;
    dns_name_getlabelsequence(item->owner, labels - l, l, name.name());
    Below b = ds_below(v, view, name.name());
    if (b == Below::pending) return State::pending;
    if (b == Below::none) continue;
    Zone *z = zone_named(v, name.name());
    if (b == Below::unsigned_cut || b == Below::bogus) {
      z->state = b == Below::bogus ? State::bogus : State::insecure;
      item->zone = z;
      return z->state;
    }
    st = zone_state(v, view, z);
    if (st == State::pending) return st;
    if (st != State::secure) {
      item->zone = z;
      return st;
    }
    zone = z;
  }
  item->zone = zone;
  return State::secure;
}

// Checks the signatures over an rrset with the zone's keys.
bool verify(Validator *v, dns_view_t *view, Item *item) {
  if (item->sigs == nullptr) return false;
  Zone *z = item->zone;
  for (kel_result_t it = dns_rdataset_first(item->sigs); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(item->sigs)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(item->sigs, &rdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) continue;
    // Disabled algorithms count where the signing zone is (a DS rrset is
    // the parent's data, though owned by the child's name).
    bool mine = dns_name_equal(&sig.signer, z->name.name()) &&
                dns_resolver_algorithm_supported(v->req.resolver, z->name.name(), sig.algorithm);
    unsigned int alg = sig.algorithm, tag = sig.keyid, labels = sig.labels;
    dns_rdata_freestruct(&sig);
    if (!mine) continue;
    make_keys(v, z, alg, tag, false);
    for (dst_key_t *key : z->keys) {
      if (dst_key_alg(key) != alg || dst_key_id(key) != tag) continue;
      if (checks_spent(v)) return false;
      kel_result_t r = dns_dnssec_verify3(item->owner, item->rdataset, key, false, view->maxbits,
                                          v->req.mctx, &rdata, nullptr);
      if (r == DNS_R_SIGEXPIRED && view->acceptexpired)
        r = dns_dnssec_verify3(item->owner, item->rdataset, key, true, view->maxbits,
                               v->req.mctx, &rdata, nullptr);
      if (r == DNS_R_FROMWILDCARD) {
        // Valid, but only with the proof that no closer name exists,
        // which the second pass looks for.
        item->wildcard = true;
        item->siglabels = labels;
        return true;
      }
      if (r == KEL_R_SUCCESS) return true;
      v->failed_checks++;
    }
  }
  return false;
}

bool algorithm_usable(Validator *v, const dns_name_t *name, unsigned int alg) {
  return dst_algorithm_supported(alg) &&
         dns_resolver_algorithm_supported(v->req.resolver, name, alg);
}

// Whether one of keys (each a candidate key of the zone) signed the
// DNSKEY rrset.
bool keyset_signed_by(Validator *v, dns_view_t *view, dns_name_t *owner, dns_rdataset_t *keyset,
                      dns_rdataset_t *sigs, dst_key_t *key) {
  Zone tmp(owner);
  dst_key_t *k = nullptr;
  dst_key_attach(key, &k);
  tmp.keys.push_back(k);
  Item item{owner, keyset, sigs};
  item.zone = &tmp;
  return verify(v, view, &item);
}

// A DNSKEY rrset at the question's name against digests of its keys (a
// DS rrset, or the DLV rrset the lookaside zone holds for it).
State keys_by_digests(Validator *v, dns_view_t *view, dns_name_t *owner,
                      dns_rdataset_t *keyset, dns_rdataset_t *digests) {
  const dns_name_t *zone = v->qname.name();
  dns_rdataset_t *sigs = owner != nullptr ? sigs_of(owner, dns_rdatatype_dnskey) : nullptr;
  if (keyset == nullptr) return State::bogus;
  // Each key's algorithm and tag, read once: a digest is made only of the
  // keys a record names, and each that does not match counts as a failed
  // check (crafted sets of many records and keys of one tag would
  // otherwise make a digest of every key for every record).
  std::vector<std::pair<unsigned int, unsigned int>> keyids;
  for (kel_result_t it = dns_rdataset_first(keyset); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(keyset)) {
    dns_rdata_t keyrdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &keyrdata);
    kel_region_t r;
    dns_rdata_toregion(&keyrdata, &r);
    keyids.emplace_back(r.length < 4 ? 0u : r.base[3],
                        r.length < 4 ? 0u : dst_region_computeid(&r, r.base[3]));
  }
  bool usable = false;
  for (kel_result_t it = dns_rdataset_first(digests); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(digests)) {
    dns_rdata_t dsrdata = DNS_RDATA_INIT;
    dns_rdataset_current(digests, &dsrdata);
    dns_rdata_ds_t ds;
    if (dns_rdata_tostruct(&dsrdata, &ds, nullptr) != KEL_R_SUCCESS) continue;
    unsigned int alg = ds.algorithm, digest = ds.digest_type, tag = ds.key_tag;
    dns_rdata_freestruct(&ds);
    if (!algorithm_usable(v, zone, alg) || !dns_ds_digest_supported(digest)) continue;
    usable = true;
    std::size_t k = 0;
    for (kel_result_t kt2 = dns_rdataset_first(keyset); kt2 == KEL_R_SUCCESS;
         kt2 = dns_rdataset_next(keyset), k++) {
      if (k >= keyids.size() || keyids[k] != std::pair{alg, tag}) continue;
      if (checks_spent(v)) return State::bogus;
      dns_rdata_t keyrdata = DNS_RDATA_INIT;
      dns_rdataset_current(keyset, &keyrdata);
      unsigned char buf[DNS_DS_BUFFERSIZE];
      dns_rdata_t built = DNS_RDATA_INIT;
      if (dns_ds_buildrdata(zone, &keyrdata, digest, buf, &built) != KEL_R_SUCCESS) continue;
      built.type = dsrdata.type;  // a DLV digest has the DS's form
      if (dns_rdata_compare(&built, &dsrdata) != 0) {
        v->failed_checks++;
        continue;
      }
      dst_key_t *key = keycache_get(kel_dns_resolver_keycache(v->req.resolver), zone, &keyrdata);
      if (key == nullptr) continue;
      bool ok = dst_key_id(key) == tag && keyset_signed_by(v, view, owner, keyset, sigs, key);
      dst_key_free(&key);
      if (ok) return State::secure;
    }
  }
  // Digests only of algorithms or digests not usable here: as if unsigned.
  return usable ? State::bogus : State::insecure;
}

// The name of the lookaside zone's record for zone, when lookaside
// applies to it: never for the lookaside zone or names below it, nor for
// the zones above it (its own chain of trust passes through them, so
// their proof would wait on itself).
bool lookaside_name(dns_view_t *view, const dns_name_t *zone, dns_name_t *name) {
  if (!lookaside_anchored(view)) return false;
  if (dns_name_issubdomain(zone, view->dlv) || dns_name_issubdomain(view->dlv, zone))
    return false;
  unsigned int labels = dns_name_countlabels(zone);
  dns_fixedname_t fprefix;
  dns_name_t *prefix = dns_fixedname_initname(&fprefix);
  dns_name_getlabelsequence(zone, 0, labels - 1, prefix);
  return dns_name_concatenate(prefix, view->dlv, name, nullptr) == KEL_R_SUCCESS;
}

// A zone no chain of trust reaches from above (RFC 5074): its DNSKEY
// rrset is secure when the view's lookaside zone holds a validated DLV
// rrset for it that matches; a secure denial of it leaves the zone
// insecure; a DLV answer that does not validate makes it bogus.
State lookaside_keys(Validator *v, dns_view_t *view, dns_name_t *owner, dns_rdataset_t *keyset) {
  Fixed dlvname;
  if (!lookaside_name(view, v->qname.name(), dlvname.name())) return State::insecure;
  if (!dns_rdataset_isassociated(&v->dlv)) {
    CacheLook look(v, view, dlvname.name(), dns_rdatatype_dlv);
    if (look.secure() && look.positive) {
      dns_rdataset_clone(&look.rds, &v->dlv);
    } else if (look.usable()) {
      return State::insecure;
    } else {
      if (v->dlv_fetched || !start_fetch(v, dlvname.name(), dns_rdatatype_dlv))
        return State::bogus;
      v->dlv_fetched = true;
      return State::pending;
    }
  }
  return keys_by_digests(v, view, owner, keyset, &v->dlv);
}

// A DNSKEY rrset at the question's name, proven by a trust anchor or by
// the parent's DS rrset.
State apex_keys(Validator *v, dns_view_t *view, dns_name_t *owner, dns_rdataset_t *keyset) {
  const dns_name_t *zone = v->qname.name();
  dns_rdataset_t *sigs = owner != nullptr ? sigs_of(owner, dns_rdatatype_dnskey) : nullptr;
  dns_keytable_t *kt = nullptr;
  std::vector<dst_key_t *> anchors;
  bool has_anchor = false;
  if (dns_view_getsecroots(view, &kt) == KEL_R_SUCCESS) {
    has_anchor = dns_keytable_findkeys(kt, zone, &anchors);
    dns_keytable_detach(&kt);
  }
  if (has_anchor) {
    State st = State::insecure;
    for (dst_key_t *&a : anchors) {
      if (algorithm_usable(v, zone, dst_key_alg(a))) {
        if (st == State::insecure) st = State::bogus;
        if (keyset != nullptr && keyset_signed_by(v, view, owner, keyset, sigs, a))
          st = State::secure;
      }
      dst_key_free(&a);
    }
    return st;
  }
  // The root has no parent to hold its DS: without an anchor it can
  // only be insecure.
  if (dns_name_equal(zone, dns_rootname)) return State::insecure;
  if (!dns_rdataset_isassociated(&v->ds)) {
    State st = cached(v, view, zone, dns_rdatatype_ds, &v->ds);
    if (st == State::unknown) {
      if (v->ds_fetched || !start_fetch(v, zone, dns_rdatatype_ds)) return State::bogus;
      v->ds_fetched = true;
      return State::pending;
    }
    // No chain of trust from above: the lookaside zone may vouch for it.
    if (st == State::insecure) return lookaside_keys(v, view, owner, keyset);
    if (st != State::secure) return st;
  }
  return keys_by_digests(v, view, owner, keyset, &v->ds);
}

void collect(Validator *v) {
  dns_message_t *msg = v->req.reply;
  const dns_name_t *bw = v->bailiwick.name();
  auto add = [&](dns_name_t *owner, dns_rdataset_t *rds) {
    if (rds->type == dns_rdatatype_rrsig) return;
    if (!dns_name_issubdomain(owner, bw)) return;
    v->items.push_back(Item{owner, rds, sigs_of(owner, rds->type)});
  };
  for (dns_name_t *n = msg->sections[DNS_SECTION_ANSWER].head; n != nullptr; n = n->link.next) {
    for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
      // A CNAME made from a DNAME carries no signature of its own.
      if (rds->type == dns_rdatatype_cname && sigs_of(n, rds->type) == nullptr) {
        bool synthesized = false;
        for (dns_name_t *d = msg->sections[DNS_SECTION_ANSWER].head; d != nullptr;
             d = d->link.next)
          for (dns_rdataset_t *x = d->list.head; x != nullptr; x = x->link.next)
            if (x->type == dns_rdatatype_dname && dns_name_issubdomain(n, d) &&
                !dns_name_equal(n, d))
              synthesized = true;
        if (synthesized) continue;
      }
      add(n, rds);
    }
  }
  for (dns_name_t *n = msg->sections[DNS_SECTION_AUTHORITY].head; n != nullptr;
       n = n->link.next) {
    for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
      bool denial = rds->type == dns_rdatatype_nsec || rds->type == dns_rdatatype_nsec3;
      bool soa = rds->type == dns_rdatatype_soa;
      if (denial || (soa && v->req.ending != Ending::answer)) add(n, rds);
    }
  }
}

void finish(Validator *v, Verdict verdict) {
  // Names that must be secure take no proven-unsigned answer either.
  if (verdict == Verdict::insecure &&
      dns_resolver_getmustbesecure(v->req.resolver, v->qname.name()))
    verdict = Verdict::bogus;
  // Unproven for want of data a fetch could not bring this time: asked
  // again, it may well prove.
  if (verdict == Verdict::bogus && v->fetch_failed) verdict = Verdict::failed;
  Done done = v->done;
  void *arg = v->arg;
  delete v;
  done(arg, verdict);
}

// The denial records of one zone, with the most NSEC3 iterations its
// keys allow.
struct ZoneDenials {
  std::vector<kel_dns_proof::Denial> nsec, nsec3;
  unsigned int maxiter = 0;
};

ZoneDenials denials_of(Validator *v, const std::vector<const Item *> &denials, Zone *zone) {
  ZoneDenials out;
  for (const Item *d : denials) {
    if (d->zone != zone) continue;
    (d->rdataset->type == dns_rdatatype_nsec ? out.nsec : out.nsec3)
        .push_back({d->owner, d->rdataset});
  }
  if (!out.nsec3.empty()) out.maxiter = zone_maxiterations(v, zone);
  return out;
}

Verdict judge(Validator *v, dns_view_t *view) {
  bool insecure = false;
  std::vector<kel_dns_proof::Denial> nsec, nsec3;
  std::vector<const Item *> denials;
  Zone *denialzone = nullptr;
  // Every rrset expanded from a wildcard (each link of an alias chain
  // may be one) needs its own proof that no closer name exists.
  std::vector<const Item *> wilds;
  for (Item &item : v->items) {
    if (item.zone->state == State::bogus) return Verdict::bogus;
    if (item.zone->state == State::insecure) {
      insecure = true;
      continue;
    }
    if (!verify(v, view, &item)) {
      // Denial records that do not verify are only noise when the proof
      // stands without them; anything else unproven is bogus.
      if (item.rdataset->type == dns_rdatatype_nsec || item.rdataset->type == dns_rdatatype_nsec3)
        continue;
      return Verdict::bogus;
    }
    if (item.wildcard) wilds.push_back(&item);
    if (item.rdataset->type == dns_rdatatype_nsec) {
      nsec.push_back({item.owner, item.rdataset});
      denials.push_back(&item);
      denialzone = item.zone;
    } else if (item.rdataset->type == dns_rdatatype_nsec3) {
      nsec3.push_back({item.owner, item.rdataset});
      denials.push_back(&item);
      denialzone = item.zone;
    }
  }
  if (checks_spent(v)) return Verdict::bogus;
  if (insecure) return Verdict::insecure;
  using kel_dns_proof::Outcome;
  bool optout = false;
  for (const Item *wild : wilds) {
    ZoneDenials z = denials_of(v, denials, wild->zone);
    if (z.nsec.empty() && z.nsec3.empty()) return Verdict::bogus;
    Outcome o = kel_dns_proof::noclosermatch(z.nsec, z.nsec3, wild->zone->name.name(),
                                             wild->owner, wild->siglabels, z.maxiter);
    if (o == Outcome::missing) return Verdict::bogus;
    if (o == Outcome::insecure) optout = true;
  }
  Outcome outcome = Outcome::proven;
  const dns_name_t *zone = denialzone != nullptr ? denialzone->name.name() : nullptr;
  unsigned int maxiter =
      denialzone != nullptr && !nsec3.empty() ? zone_maxiterations(v, denialzone) : 0;
  if (v->req.ending != Ending::answer) {
    if (zone == nullptr) return Verdict::bogus;
    switch (v->req.ending) {
      case Ending::nxdomain:
        outcome = kel_dns_proof::nxdomain(nsec, nsec3, zone, v->target.name(), maxiter);
        break;
      case Ending::nodata:
        outcome = kel_dns_proof::nodata(nsec, nsec3, zone, v->target.name(), v->req.qtype,
                                        maxiter);
        break;
      case Ending::answer:
        break;
    }
  }
  switch (outcome) {
    case Outcome::proven:
      return optout ? Verdict::insecure : Verdict::secure;
    case Outcome::insecure:
      return Verdict::insecure;
    case Outcome::missing:
      break;
  }
  return Verdict::bogus;
}

// Runs until a fetch is needed or the verdict is known.
void step(Validator *v) {
  dns_view_t *view = view_of(v);
  if (view == nullptr) {
    finish(v, Verdict::failed);
    return;
  }
  // The keys of the question's own zone stand on the anchor or the DS.
  if (v->req.qtype == dns_rdatatype_dnskey) {
    dns_name_t *owner = nullptr;
    dns_rdataset_t *keyset = nullptr;
    for (dns_name_t *n = v->req.reply->sections[DNS_SECTION_ANSWER].head; n != nullptr;
         n = n->link.next) {
      if (!dns_name_equal(n, v->qname.name())) continue;
      for (dns_rdataset_t *r = n->list.head; r != nullptr; r = r->link.next)
        if (r->type == dns_rdatatype_dnskey) {
          owner = n;
          keyset = r;
        }
    }
    State st = apex_keys(v, view, owner, keyset);
    if (st == State::pending) return;
    // No zone there: whatever came is the zone above's to prove, never
    // a sign that the name's data need no signatures.
    if (st != State::inside) {
      finish(v, st == State::secure     ? Verdict::secure
                : st == State::insecure ? Verdict::insecure
                                        : Verdict::bogus);
      return;
    }
  }
  for (Item &item : v->items) {
    if (item.walk) {
      if (find_cut(v, view, &item) == State::pending) return;
      item.walk = false;
      continue;
    }
    if (item.zone == nullptr) {
      Fixed signer;
      bool signed_ = signer_of(item.sigs, signer.name());
      // A DS rrset is signed by the parent zone, never by its own.
      if (signed_ && item.rdataset->type == dns_rdatatype_ds &&
          (dns_name_equal(signer.name(), item.owner) ||
           !dns_name_issubdomain(item.owner, signer.name()))) {
        finish(v, Verdict::bogus);
        return;
      }
      if (signed_ && !dns_name_issubdomain(item.owner, signer.name())) signed_ = false;
      if (!signed_ && dns_name_issubdomain(item.owner, v->bailiwick.name()) &&
          !dns_name_equal(item.owner, v->bailiwick.name())) {
        item.walk = true;
        if (find_cut(v, view, &item) == State::pending) return;
        item.walk = false;
        continue;
      }
      item.zone = zone_named(v, signed_ ? signer.name() : v->bailiwick.name());
    }
    State st = zone_state(v, view, item.zone);
    if (st == State::pending) return;
  }
  finish(v, judge(v, view));
}

void fetch_done(kel_task_t *task, kel_event_t *event) {
  (void)task;
  auto *ev = static_cast<dns_fetchevent_t *>(event);
  auto *v = static_cast<Validator *>(ev->ev_arg);
  dns_fetch_t *f = ev->fetch;
  bool gave_data = fetch_gave_data(ev->result);
  if (dns_rdataset_isassociated(&v->fetched)) {
    bool positive = ev->result == KEL_R_SUCCESS && v->fetched.type == v->fetchtype;
    bool negative = ev->result == DNS_R_NCACHENXDOMAIN || ev->result == DNS_R_NCACHENXRRSET;
    if (!v->canceled && (positive || negative)) {
      Held h;
      h.name = std::make_unique<Fixed>(v->fetching.name());
      h.type = v->fetchtype;
      h.positive = positive;
      dns_rdataset_clone(&v->fetched, &h.rds);
      v->held.push_back(std::move(h));
    }
    dns_rdataset_disassociate(&v->fetched);
  }
  if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
  if (ev->db != nullptr) dns_db_detach(&ev->db);
  kel_event_free(&event);
  dns_resolver_destroyfetch(&f);
  v->fetch = nullptr;
  if (v->canceled) {
    dns_resolver_t *res = v->req.resolver;
    kel_task_t *t = v->req.task;
    delete v;
    kel_task_detach(&t);
    dns_resolver_detach(&res);
    return;
  }
  std::shared_lock<std::shared_mutex> guard(kel_dns_resolver_viewlock(v->req.resolver));
  if (!gave_data && !dns_resolver_getbadcache(v->req.resolver, v->fetching.name(),
                                              v->fetchtype, now_seconds()))
    v->fetch_failed = true;
  // Whatever the fetch learnt is in the cache now: look again.
  for (auto &z : v->zones)
    if (z->state == State::pending) z->state = State::unknown;
  step(v);
}

}  // namespace

bool wanted(dns_view_t *view, const dns_name_t *name) {
  if (!view->enablevalidation) return false;
  // With lookaside, a zone no anchor covers may still prove secure.
  return anchored(view, name) || lookaside_anchored(view);
}

void start(const Request &req, Done done, void *arg, Validator **vp) {
  auto *v = new Validator;
  v->req = req;
  RUNTIME_CHECK(dns_name_copy(req.qname, v->qname.name(), nullptr) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_name_copy(req.bailiwick, v->bailiwick.name(), nullptr) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_name_copy(req.target, v->target.name(), nullptr) == KEL_R_SUCCESS);
  v->done = done;
  v->arg = arg;
  *vp = v;
  collect(v);
  step(v);
}

void cancel(Validator *v) {
  if (v->fetch == nullptr) {
    delete v;
    return;
  }
  // The fetch's event still comes to this validator: keep what it needs.
  v->canceled = true;
  dns_resolver_t *res = nullptr;
  dns_resolver_attach(v->req.resolver, &res);
  v->req.resolver = res;
  kel_task_t *t = nullptr;
  kel_task_attach(v->req.task, &t);
  v->req.task = t;
  dns_resolver_cancelfetch(v->fetch);
}

}  // namespace kel_dns_validation
