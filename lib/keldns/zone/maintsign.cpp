// Signing a zone whose keys the server maintains: when the zone is
// loaded, its DNSKEY set is brought in line with the key directory by the
// keys' timing metadata, and the zone is signed whole when its keys
// changed, when it is not signed yet, or when its signatures would expire
// within the re-signing interval.  The changes go to the journal as one
// transaction with a new serial, like an update.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "maint_p.h"
#include "zone_p.h"

using dns_signing::OwnedName;
using dns_signing::ZoneSigner;

namespace {

// The DNSKEY changes the key directory's timing asks for, applied.
kel_result_t update_keys(dns_zone_t *zone, ZoneSigner *zs, kel_mem_t *mctx, bool *changed) {
  const dns_name_t *origin = zs->origin();
  const char *dir = dns_zone_getkeydirectory(zone);
  dns_dnsseckeylist_t zonekeys, found;
  dns_dnsseckeylist_init(&zonekeys);
  dns_dnsseckeylist_init(&found);
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  dns_ttl_t ttl = zs->soaminimum();
  kel_result_t r = KEL_R_SUCCESS;
  if (zs->findset(origin, dns_rdatatype_dnskey, 0, &keyset, false)) {
    ttl = keyset.ttl;
    r = dns_dnssec_keylistfromrdataset(origin, dir, mctx, &keyset, nullptr, nullptr, false, false,
                                       &zonekeys);
    dns_rdataset_disassociate(&keyset);
  }
  if (r == KEL_R_SUCCESS) {
    r = dns_dnssec_findmatchingkeys(origin, dir, mctx, &found);
    if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;
  }
  dns_diff_t keydiff;
  dns_diff_init(mctx, &keydiff);
  if (r == KEL_R_SUCCESS)
    r = dns_dnssec_updatekeys(&zonekeys, &found, nullptr, origin, ttl, &keydiff, false, mctx,
                              nullptr);
  for (dns_difftuple_t *t = keydiff.tuples.head; t != nullptr && r == KEL_R_SUCCESS;
       t = t->link.next) {
    r = zs->apply(t->op, &t->name, t->ttl, &t->rdata);
    *changed = true;
  }
  dns_diff_clear(&keydiff);
  dns_dnsseckeylist_clear(&zonekeys, mctx);
  dns_dnsseckeylist_clear(&found, mctx);
  return r;
}

// The zone's names as a walk gives them, kept compactly: a zone signed
// whole has a million of them, and a name with room for the longest one
// each would cost more in memory and page faults than the walk itself.
class NameList {
 public:
  void push_back(const dns_name_t *name) {
    kel_region_t r;
    dns_name_toregion(name, &r);
    if (blocks_.empty() || kBlock - used_ < r.length) {
      blocks_.push_back(std::make_unique<unsigned char[]>(kBlock));
      used_ = 0;
    }
    unsigned char *at = blocks_.back().get() + used_;
    std::memcpy(at, r.base, r.length);
    used_ += r.length;
    dns_name_t &n = names_.emplace_back();
    dns_name_init(&n, nullptr);
    kel_region_t stored{at, r.length};
    dns_name_fromregion(&n, &stored);
  }
  std::size_t size() const { return names_.size(); }
  const dns_name_t *operator[](std::size_t i) const { return &names_[i]; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;  // more than any name
  std::deque<dns_name_t> names_;  // never moves what it holds
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  std::size_t used_ = 0;
};

// Every RRset whose signatures end before until (all of them with full)
// signed again; the chains built when the zone had none.
kel_result_t sign_due(ZoneSigner *zs, kel_stdtime_t until, bool full, bool buildchains) {
  dns_db_t *db = zs->db();
  // The walk gives the names in canonical order, each once: lists do, no
  // sorted sets needed.
  std::vector<ZoneSigner::SetRef> sets;
  NameList names;
  dns_dbiterator_t *it = nullptr;
  kel_result_t r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
  if (r != KEL_R_SUCCESS) return r;
  dns_fixedname_t fcur;
  dns_name_t *cur = dns_fixedname_initname(&fcur);
  std::vector<dns_rdatatype_t> types;  // a node's, a type and its signatures once
  for (r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    if (dns_dbiterator_current(it, &node, cur) == KEL_R_NOMORE) break;
    names.push_back(cur);
    types.clear();
    dns_signing::for_each_rrset_type(db, node, zs->version(), [&](dns_rdatatype_t type) {
      if (type != 0 && !dns_signing::is_chain_type(type)) types.push_back(type);
    });
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    for (dns_rdatatype_t type : types) sets.emplace_back(names[names.size() - 1], type);
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);
  if (r != KEL_R_NOMORE) return r;
  auto due = [&](const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree) {
    return full || !zs->fresh(name, type, nsec3tree, until);
  };
  // Which sets are signed is decided as signsets reads them, beside the
  // signing threads: a name's sets come together, so its place in the
  // tree is looked up once for all of them.
  const dns_name_t *last = nullptr;
  ZoneSigner::NodeInfo info;
  kel_result_t failed = KEL_R_SUCCESS;
  auto wanted = [&](const ZoneSigner::SetRef &set) {
    const auto &[name, type] = set;
    if (name != last) {
      info = zs->classify(name);
      last = name;
    }
    if (failed != KEL_R_SUCCESS) return false;
    if (!ZoneSigner::signable(info, type)) {
      failed = zs->deletesigs(name, type, false);
      return false;
    }
    return due(name, type, false);
  };
  dns_ttl_t ttl = zs->soaminimum();
  std::vector<dns_signing::Nsec3Chain> chains;
  if (buildchains) chains = zs->nsec3chains();
  // A zone without any chain gets NSEC.  When that is all, the chain is
  // built while the signing threads sign the data: the records need no
  // signatures, only the bit that says the NSEC pass below signs them.
  const bool makensec = buildchains && (chains.empty() || zs->hasnsec());
  const bool overlap = makensec && chains.empty() && zs->anykeysigns(dns_rdatatype_nsec);
  r = overlap ? zs->signsets(sets, false, [&] { return zs->buildnsec(ttl, nullptr, true); },
                             wanted)
              : zs->signsets(sets, false, {}, wanted);
  if (r == KEL_R_SUCCESS) r = failed;
  if (r != KEL_R_SUCCESS) return r;
  sets = {};
  std::vector<ZoneSigner::SetRef> todo;
  if (buildchains) {
    if (makensec && !overlap && (r = zs->buildnsec(ttl, nullptr)) != KEL_R_SUCCESS) return r;
    if (!chains.empty()) {
      std::set<OwnedName> all;
      for (std::size_t i = 0; i < names.size(); i++) all.emplace_hint(all.end(), names[i]);
      for (const auto &chain : chains) {
        std::set<OwnedName> changed;
        if ((r = zs->fixnsec3(chain, all, ttl, &changed)) != KEL_R_SUCCESS) return r;
      }
    }
  }
  // The names' NSEC records, each looked at as signsets reads it.  After
  // the overlapped build every one is new and unsigned, so due; signsets
  // passes over the names without one (glue, empty nodes).
  for (std::size_t i = 0; i < names.size(); i++) todo.emplace_back(names[i], dns_rdatatype_nsec);
  auto nsecdue = [&](const ZoneSigner::SetRef &set) {
    if (overlap) return true;
    dns_rdataset_t nsec;
    dns_rdataset_init(&nsec);
    if (!zs->findset(set.first, dns_rdatatype_nsec, 0, &nsec, false)) return false;
    dns_rdataset_disassociate(&nsec);
    return due(set.first, dns_rdatatype_nsec, false);
  };
  if ((r = zs->signsets(todo, false, {}, nsecdue)) != KEL_R_SUCCESS) return r;
  todo.clear();
  dns_dbiterator_t *it3 = nullptr;
  if ((r = dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it3)) != KEL_R_SUCCESS) return r;
  std::vector<OwnedName> owners;
  for (r = dns_dbiterator_first(it3); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
       r = dns_dbiterator_next(it3)) {
    if (dns_dbiterator_current(it3, nullptr, cur) == KEL_R_NOMORE) break;
    owners.emplace_back(cur);
  }
  dns_dbiterator_destroy(&it3);
  for (const OwnedName &n : owners)
    if (due(n.name, dns_rdatatype_nsec3, true)) todo.emplace_back(n.name, dns_rdatatype_nsec3);
  return zs->signsets(todo, true);
}

}  // namespace

kel_result_t dns_internal::zone_maintain_signing(dns_zone_t *zone, dns_db_t *db, bool *changed,
                                                 dns_diff_t *spent) {
  *changed = false;
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  bool inline_signed = raw != nullptr;
  if (raw != nullptr) dns_zone_detach(&raw);
  bool requested = false, full = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    requested = zone->rekey_requested;
    full = zone->rekey_full;
    zone->rekey_requested = zone->rekey_full = false;
  }
  if ((dns_zone_getkeyopts(zone) & DNS_ZONEKEY_MAINTAIN) == 0 && !inline_signed && !requested)
    return KEL_R_SUCCESS;
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_dbversion_t *ver = nullptr;
  kel_result_t r = dns_db_newversion(db, &ver);
  if (r != KEL_R_SUCCESS) return r;
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  {
    ZoneSigner zs(db, ver, &diff, mctx);
    bool keyschanged = false;
    r = update_keys(zone, &zs, mctx, &keyschanged);
    if (r == KEL_R_SUCCESS) r = zs.loadkeys(dns_zone_getkeydirectory(zone), now);
    if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;  // no DNSKEY: the zone stays unsigned
    std::uint32_t validity = dns_zone_getsigvalidityinterval(zone);
    std::uint32_t resign = dns_zone_getsigresigninginterval(zone);
    if (r == KEL_R_SUCCESS && zs.nkeys() > 0) {
      unsigned int options = dns_zone_getoptions(zone);
      zs.settimes(now - 3600, now + validity);
      zs.setkeyrules((options & DNS_ZONEOPT_UPDATECHECKKSK) != 0,
                     (options & DNS_ZONEOPT_DNSKEYKSKONLY) != 0);
      // The current version: was the zone signed before this pass?
      bool wassigned = dns_db_issecure(db);
      r = sign_due(&zs, now + resign, keyschanged || full, !wassigned);
      if (r == KEL_R_SUCCESS && !dns_diff_isempty(&diff)) {
        dns_zone_log(zone, KEL_LOG_INFO, "signed with %u key(s): %td change(s)", zs.nkeys(),
                     zs.changes());
        r = dns_signing::bump_serial(&zs, mctx, dns_zone_getserialupdatemethod(zone));
      }
    }
  }
  r = dns_signing::journal_and_commit(zone, db, &ver, &diff, r);
  *changed = r == KEL_R_SUCCESS && !dns_diff_isempty(&diff);
  if (r != KEL_R_SUCCESS)
    dns_zone_log(zone, KEL_LOG_ERROR, "signing the zone failed: %s", kel_result_totext(r));
  if (spent != nullptr && dns_diff_isempty(spent)) {
    spent->tuples = diff.tuples;
    diff.tuples.head = diff.tuples.tail = nullptr;
  }
  dns_diff_clear(&diff);
  return r;
}

void dns_zone_rekey(dns_zone_t *zone, bool fullsign) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->lock);
  if (zone->type != dns_zone_master) return;
  zone->rekey_requested = true;
  zone->rekey_full = zone->rekey_full || fullsign;
  zone->signtime = dns_internal::zone_due_in(0);
  dns_internal::zone_settimer_locked(zone);
}

unsigned int dns_internal::zone_signing_due(dns_zone_t *zone) {
  // Under the zone lock: the fields are read as they are.
  if ((zone->keyopts & DNS_ZONEKEY_MAINTAIN) == 0 && zone->raw == nullptr) return 0;
  unsigned int secs = zone->refreshkeyinterval;
  // Twice within the re-signing interval, so no signature outlives it.
  if (unsigned int t = zone_signing_testseconds(); t != 0) return t / 4 < 1 ? 1 : t / 4;
  unsigned int half = zone->sigresign / 2;
  if (half > 0 && half < secs) secs = half;
  return secs < 60 ? 60 : secs;
}

void dns_internal::zone_signing_timer(dns_zone_t *zone) {
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) == KEL_R_SUCCESS) {
    bool changed = false;
    (void)zone_maintain_signing(zone, db, &changed);
    dns_db_detach(&db);
    if (changed) {
      dns_zone_markdirty(zone);
      dns_zone_notify(zone);
    }
  }
  std::lock_guard<std::mutex> g(zone->lock);
  if (unsigned int secs = zone_signing_due(zone); secs != 0) zone->signtime = zone_due_in(secs);
}
