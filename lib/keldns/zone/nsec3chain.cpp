// Building or removing an NSEC3 chain in the background: on the zone's
// task, sig-signing-nodes names per pass, each pass one journaled
// transaction with a new serial and a NOTIFY, so queries and transfers go
// on between them.  The zone never goes without a complete denial chain:
//
//   building:  NSEC3 records for every name (the NSEC3PARAM still absent,
//              so queries keep the old chain), then the NSEC3PARAM added
//              and, if the zone had NSEC, its apex NSEC removed in the same
//              pass, then the other NSEC records swept away;
//   removing:  (when no NSEC3 chain would be left and NSEC is wanted) the
//              NSEC chain built without its apex record, then the apex NSEC
//              added and the NSEC3PARAM removed in one pass, then the
//              chain's NSEC3 records swept away.
//
// The request records at the apex say what is to be done; the last pass
// removes them.  A request that is gone (or a build that a removal
// request overtook) ends the work, so the same request worked off twice,
// after a restart say, does no harm.  A build sweeps NSEC records also
// where the apex has none: a stop in the middle of a sweep leaves them,
// and so does a stop while NSEC is built for a removal that a later
// request then changed; a build overtaken by a removal of its chain once
// it is served sweeps them before it ends.  A build asked for while the
// chain is being removed takes the removal request away: the removal
// gives way, taking back the NSEC records it had made for the chain's
// place.  Work that gives way leaves NSEC records alone while an NSEC
// chain is served or other work builds one.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "zone_p.h"

using dns_signing::ChainRequest;
using dns_signing::Nsec3Chain;
using dns_signing::OwnedName;
using dns_signing::ZoneSigner;
using dns_signing::fix_apex;
using dns_signing::sign_changed;
using Bytes = std::vector<unsigned char>;

namespace {

inline constexpr kel_eventtype_t DNS_EVENT_ZONENSEC3CHAIN = KEL_EVENTTYPE(4, 0x33);

enum class Step {
  buildnsec3,  // NSEC3 records for the names
  buildnsec,   // NSEC records for the names but the apex
  switchover,  // the new chain made the one queries use
  sweep,       // the old chain's records taken away
  finish,      // the request records removed
};

struct ChainWork {
  dns_zone_t *zone = nullptr;  // a reference
  Bytes param;                 // the NSEC3PARAM as the request has it
  ChainRequest request;
  bool removing = false;
  bool makensec = false;  // the removal builds NSEC in the chain's place
  // No longer asked for, the work's NSEC records go before it ends: a
  // removal's, made for the chain's place, or those a build overtaken
  // in its sweep has left.
  bool givingway = false;
  Step step = Step::buildnsec3;
  std::optional<OwnedName> next;  // where the next pass starts (none: at the first)
};

std::string chain_text(const ChainWork &work) {
  char text[64];
  std::snprintf(text, sizeof(text), "%u %u %u", work.request.chain.hash,
                work.request.chain.optout ? 1 : 0, work.request.chain.iterations);
  std::string s = text;
  s += ' ';
  if (work.request.chain.salt.empty()) s += '-';
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : work.request.chain.salt) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

dns_rdata_t as_rdata(const Bytes &b, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  kel_region_t region{const_cast<unsigned char *>(b.data()), static_cast<unsigned int>(b.size())};
  dns_rdata_fromregion(&rd, rdclass, type, &region);
  return rd;
}

// The private records that are requests about this chain (flags aside).
std::vector<Bytes> requests_of(ZoneSigner *zs, dns_rdatatype_t privatetype,
                               const Nsec3Chain &chain, std::vector<unsigned int> *flags) {
  std::vector<Bytes> out;
  for (Bytes &b : dns_signing::apex_records(zs, privatetype)) {
    dns_rdata_t priv = as_rdata(b, dns_db_class(zs->db()), privatetype);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    ChainRequest q;
    if (!dns_nsec3param_fromprivate(&priv, &param, buf, sizeof(buf)) ||
        !dns_signing::parse_chain_request(param.data, param.length, &q) ||
        !dns_signing::same_chain(q.chain, chain))
      continue;
    if (flags != nullptr) flags->push_back(q.flags);
    out.push_back(std::move(b));
  }
  return out;
}

// Whether the work is still asked for.
bool still_wanted(ZoneSigner *zs, dns_rdatatype_t privatetype, const ChainWork &work) {
  if (privatetype == 0) return true;
  std::vector<unsigned int> flags;
  requests_of(zs, privatetype, work.request.chain, &flags);
  bool mine = false, removal = false;
  for (unsigned int f : flags) {
    mine = mine || f == work.request.flags;
    removal = removal || (f & DNS_NSEC3FLAG_REMOVE) != 0;
  }
  // A removal overtakes a build of the same chain.
  return mine && (work.removing || !removal);
}

// The chain's NSEC3PARAM as queries read it (flags 0).
Bytes active_param(const ChainWork &work) {
  Bytes p = work.param;
  p[1] = 0;
  return p;
}

bool apex_has(ZoneSigner *zs, dns_rdatatype_t type, const Bytes &rdata, dns_ttl_t *ttl) {
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (!zs->findset(zs->origin(), type, 0, &rds, false)) return false;
  bool found = false;
  for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS && !found;
       r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    found = rd.length == rdata.size() && std::memcmp(rd.data, rdata.data(), rd.length) == 0;
  }
  if (ttl != nullptr) *ttl = rds.ttl;
  dns_rdataset_disassociate(&rds);
  return found;
}

// NSEC wanted in place of the chain being removed: none left after it,
// none there yet, and the request does not say no.
bool wants_nsec(ZoneSigner *zs, dns_rdatatype_t privatetype, const ChainWork &work) {
  if ((work.request.flags & DNS_NSEC3FLAG_NONSEC) != 0 || zs->nkeys() == 0) return false;
  if (zs->hasnsec()) return false;
  return privatetype == 0 ? zs->nsec3chains().size() <= 1 : zs->nsecpending(privatetype);
}

// A removal of the last complete chain while another is being built
// waits for it: the zone would have no chain in between.
bool must_wait(ZoneSigner *zs, dns_rdatatype_t privatetype, const ChainWork &work) {
  if (privatetype == 0 || zs->buildingchains(privatetype).empty()) return false;
  if (!apex_has(zs, dns_rdatatype_nsec3param, active_param(work), nullptr)) return false;
  std::vector<unsigned int> flags;
  for (const Nsec3Chain &c : zs->nsec3chains()) {
    if (dns_signing::same_chain(c, work.request.chain)) continue;
    flags.clear();
    requests_of(zs, privatetype, c, &flags);
    bool removed = false;
    for (unsigned int f : flags) removed = removed || (f & DNS_NSEC3FLAG_REMOVE) != 0;
    if (!removed) return false;  // another complete chain stays
  }
  return true;
}

// Takes away the records of type at name that match (all with match
// empty), with their signatures when none are left; *dropped when there
// were any.
kel_result_t drop_records(ZoneSigner *zs, const dns_name_t *name, dns_rdatatype_t type,
                          bool nsec3tree, const Nsec3Chain *chain, bool *dropped = nullptr) {
  if (dropped != nullptr) *dropped = false;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (!zs->findset(name, type, 0, &rds, nsec3tree)) return KEL_R_SUCCESS;
  std::vector<Bytes> gone;
  unsigned int kept = 0;
  for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    ChainRequest q;
    bool match = chain == nullptr ||
                 (dns_signing::parse_chain_request(rd.data, rd.length, &q) &&
                  dns_signing::same_chain(q.chain, *chain));
    if (match)
      gone.emplace_back(rd.data, rd.data + rd.length);
    else
      kept++;
  }
  dns_ttl_t ttl = rds.ttl;
  dns_rdataset_disassociate(&rds);
  if (gone.empty()) return KEL_R_SUCCESS;
  if (dropped != nullptr) *dropped = true;
  kel_result_t r = KEL_R_SUCCESS;
  for (const Bytes &b : gone) {
    dns_rdata_t rd = as_rdata(b, dns_db_class(zs->db()), type);
    if ((r = zs->apply(DNS_DIFFOP_DEL, name, ttl, &rd)) != KEL_R_SUCCESS) return r;
  }
  return kept > 0 ? zs->signset(name, type, nsec3tree) : zs->deletesigs(name, type, nsec3tree);
}

// How many names a sweep pass looks at, at most, when they hold none of
// the old chain's records.
constexpr std::size_t kSweepLook = 10000;

// One pass of the sweep: nodes names (a batch) with the old chain's
// records taken away.  A batch that had none to take costs lookups only,
// so the pass goes on with the next one (up to kSweepLook names): a sweep
// over a zone with few records left, or none, is not a pass per batch.
kel_result_t sweep_step(ZoneSigner *zs, ChainWork *work, unsigned int nodes, bool *advance) {
  const bool nsec3tree = work->removing && !work->givingway;
  std::vector<OwnedName> names;
  std::size_t looked = 0;
  bool dropped = false;
  kel_result_t r = KEL_R_SUCCESS;
  do {
    names.clear();
    r = dns_signing::tree_batch(zs->db(), nsec3tree, &work->next, nodes == 0 ? 1 : nodes,
                                &names, advance);
    for (std::size_t i = 0; r == KEL_R_SUCCESS && i < names.size(); i++) {
      bool gone = false;
      r = nsec3tree ? drop_records(zs, names[i].name, dns_rdatatype_nsec3, true,
                                   &work->request.chain, &gone)
                    : drop_records(zs, names[i].name, dns_rdatatype_nsec, false, nullptr, &gone);
      dropped = dropped || gone;
    }
    looked += names.size();
  } while (r == KEL_R_SUCCESS && !dropped && !*advance && looked < kSweepLook);
  return r;
}

// One step's worth of names; *advance when the step is over.
kel_result_t batch_step(ZoneSigner *zs, ChainWork *work, unsigned int nodes, bool *advance) {
  if (work->step == Step::sweep) return sweep_step(zs, work, nodes, advance);
  std::vector<OwnedName> names;
  kel_result_t r = dns_signing::tree_batch(zs->db(), false, &work->next,
                                           nodes == 0 ? 1 : nodes, &names, advance);
  if (r != KEL_R_SUCCESS) return r;
  dns_ttl_t ttl = zs->soaminimum();
  std::set<OwnedName> batch(names.begin(), names.end());
  std::set<OwnedName> changed;
  switch (work->step) {
    case Step::buildnsec3:
      r = zs->fixnsec3(work->request.chain, batch, ttl, &changed);
      if (r == KEL_R_SUCCESS) r = sign_changed(zs, changed, dns_rdatatype_nsec3, true);
      break;
    case Step::buildnsec:
      r = zs->fixnsec(batch, ttl, &changed, true);
      if (r == KEL_R_SUCCESS) r = sign_changed(zs, changed, dns_rdatatype_nsec, false);
      break;
    default:
      break;
  }
  return r;
}

// The pass that makes the new chain the one queries use.
kel_result_t switchover(ZoneSigner *zs, dns_rdatatype_t privatetype, ChainWork *work,
                        bool *sweep) {
  const Bytes param = active_param(*work);
  dns_rdataclass_t rdclass = dns_db_class(zs->db());
  dns_rdata_t rd = as_rdata(param, rdclass, dns_rdatatype_nsec3param);
  dns_ttl_t ttl = zs->soaminimum();
  kel_result_t r = KEL_R_SUCCESS;
  if (!work->removing) {
    dns_ttl_t setttl = ttl;
    bool present = apex_has(zs, dns_rdatatype_nsec3param, param, &setttl);
    if (!present) {
      // The set keeps one TTL.
      if (!dns_signing::apex_records(zs, dns_rdatatype_nsec3param).empty()) ttl = setttl;
      r = zs->apply(DNS_DIFFOP_ADD, zs->origin(), ttl, &rd);
      if (r == KEL_R_SUCCESS) r = zs->signset(zs->origin(), dns_rdatatype_nsec3param, false);
    }
    // NSEC gives way: the apex record now, the rest by the sweep.  The
    // sweep looks also where the apex has no NSEC: a stop in the middle
    // of a sweep, or of an NSEC chain built for a removal that was then
    // asked no more, leaves NSEC records below an apex without one.  Only
    // an NSEC chain other work is building is left to it.
    *sweep = zs->hasnsec() || present || !zs->nsecpending(privatetype);
    if (r == KEL_R_SUCCESS && *sweep)
      r = drop_records(zs, zs->origin(), dns_rdatatype_nsec, false, nullptr);
    return r;
  }
  if (work->makensec && !zs->hasnsec()) {
    // The NSEC chain was built without its apex record: now it comes.
    std::set<OwnedName> apex{OwnedName(zs->origin())}, changed;
    r = zs->fixnsec(apex, ttl, &changed);
    if (r == KEL_R_SUCCESS) r = sign_changed(zs, changed, dns_rdatatype_nsec, false);
  }
  dns_ttl_t setttl = 0;
  if (r == KEL_R_SUCCESS && apex_has(zs, dns_rdatatype_nsec3param, param, &setttl)) {
    r = zs->apply(DNS_DIFFOP_DEL, zs->origin(), setttl, &rd);
    if (r == KEL_R_SUCCESS) r = zs->signset(zs->origin(), dns_rdatatype_nsec3param, false);
  }
  *sweep = true;
  return r;
}

// The request records of the chain removed.
kel_result_t finish(ZoneSigner *zs, dns_rdatatype_t privatetype, const ChainWork &work) {
  if (privatetype == 0) return KEL_R_SUCCESS;
  std::vector<Bytes> mine = requests_of(zs, privatetype, work.request.chain, nullptr);
  if (mine.empty()) return KEL_R_SUCCESS;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  dns_ttl_t ttl = 0;
  if (zs->findset(zs->origin(), privatetype, 0, &rds, false)) {
    ttl = rds.ttl;
    dns_rdataset_disassociate(&rds);
  }
  kel_result_t r = KEL_R_SUCCESS;
  for (const Bytes &b : mine) {
    // A build ends only its own request; a removal every request about the chain.
    if (!work.removing && (b.size() < 3 || b[2] != work.request.flags)) continue;
    dns_rdata_t rd = as_rdata(b, dns_db_class(zs->db()), privatetype);
    if ((r = zs->apply(DNS_DIFFOP_DEL, zs->origin(), ttl, &rd)) != KEL_R_SUCCESS) return r;
  }
  return zs->signset(zs->origin(), privatetype, false);
}

// One pass; *more when another is to follow, *ended when the work ended
// because it is no longer asked for.
kel_result_t chain_pass(ChainWork *work, bool *more, bool *ended) {
  *more = false;
  *ended = false;
  dns_zone_t *zone = work->zone;
  return dns_signing::signed_change(zone, [&](ZoneSigner &zs, kel_stdtime_t) -> kel_result_t {
    const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
    if (!work->givingway && !still_wanted(&zs, privatetype, *work)) {
      if (!work->removing && work->step != Step::finish && !zs.nsecpending(privatetype) &&
          apex_has(&zs, dns_rdatatype_nsec3param, active_param(*work), nullptr)) {
        // Overtaken once served (in its sweep, or taken up again after a
        // stop in it): the apex NSEC is gone, so nothing but this sweep
        // would take the NSEC records left below it away.
        dns_zone_log(zone, KEL_LOG_INFO,
                     "building NSEC3 chain %s ends its NSEC sweep before it gives way",
                     chain_text(*work).c_str());
        if (work->step != Step::sweep) {
          work->step = Step::sweep;
          work->next.reset();
        }
        work->givingway = true;
      } else if (!work->removing || work->step != Step::buildnsec) {
        *ended = true;
        return KEL_R_SUCCESS;
      } else {
        // The chain stays after all: the NSEC records made so far (no
        // apex record yet, so no query reads them) go again.
        dns_zone_log(zone, KEL_LOG_INFO, "removing NSEC3 chain %s gives way to a build of it",
                     chain_text(*work).c_str());
        work->givingway = true;
        work->step = Step::sweep;
        work->next.reset();
      }
    }
    if (work->givingway && (zs.hasnsec() || zs.nsecpending(privatetype))) {
      // An NSEC chain is served, or being built by other work that mends
      // every name: the NSEC records are its, and stay.
      *ended = true;
      return KEL_R_SUCCESS;
    }
    if (work->removing && work->step == Step::buildnsec3 && must_wait(&zs, privatetype, *work)) {
      // The chain that replaces this one is not complete yet: its last
      // pass queues this removal again.
      dns_zone_log(zone, KEL_LOG_DEBUG(1),
                   "removing NSEC3 chain %s waits for the chain being built",
                   chain_text(*work).c_str());
      *ended = true;
      return KEL_R_SUCCESS;
    }
    if (work->removing && work->step == Step::buildnsec3) {
      work->makensec = wants_nsec(&zs, privatetype, *work);
      work->step = work->makensec ? Step::buildnsec : Step::switchover;
    }
    kel_result_t r = KEL_R_SUCCESS;
    bool advance = false, sweep = false;
    switch (work->step) {
      case Step::buildnsec3:
      case Step::buildnsec:
        r = batch_step(&zs, work, dns_zone_getnodes(zone), &advance);
        if (r == KEL_R_SUCCESS && advance) work->step = Step::switchover;
        *more = true;
        break;
      case Step::switchover:
        r = switchover(&zs, privatetype, work, &sweep);
        if (r == KEL_R_SUCCESS) r = fix_apex(&zs, privatetype);
        work->step = sweep ? Step::sweep : Step::finish;
        work->next.reset();
        *more = true;
        break;
      case Step::sweep:
        r = batch_step(&zs, work, dns_zone_getnodes(zone), &advance);
        if (r == KEL_R_SUCCESS && advance) work->step = Step::finish;
        *more = true;
        break;
      case Step::finish:
        if (work->givingway) {
          *ended = true;
          break;
        }
        r = finish(&zs, privatetype, *work);
        if (r == KEL_R_SUCCESS) r = fix_apex(&zs, privatetype);
        break;
    }
    return r;
  });
}

void chain_action(kel_task_t *task, kel_event_t *event);

void send_work(ChainWork *work, kel_task_t *task) {
  kel_event_t *ev = kel_event_allocate(dns_zone_getmctx(work->zone), work->zone,
                                       DNS_EVENT_ZONENSEC3CHAIN, chain_action, work,
                                       sizeof(kel_event_t));
  kel_task_send(task, &ev);
}

void chain_action(kel_task_t *task, kel_event_t *event) {
  std::unique_ptr<ChainWork> work(static_cast<ChainWork *>(event->ev_arg));
  kel_event_free(&event);
  if (dns_internal::zone_shutting_down(work->zone)) {
    dns_zone_detach(&work->zone);
    return;
  }
  bool more = false, ended = false;
  kel_result_t r = chain_pass(work.get(), &more, &ended);
  const char *what = work->removing ? "removing" : "building";
  if (r != KEL_R_SUCCESS) {
    // The request stays: a restart, or the same request made again,
    // takes it up.  The chain is whole at each pass's end, so nothing
    // half-made is served.
    dns_zone_log(work->zone, KEL_LOG_ERROR, "%s NSEC3 chain %s failed: %s", what,
                 chain_text(*work).c_str(), kel_result_totext(r));
  } else if (more) {
    send_work(work.release(), task);
    return;
  } else if (!ended) {
    dns_zone_log(work->zone, KEL_LOG_INFO, "%s NSEC3 chain %s done", what,
                 chain_text(*work).c_str());
    dns_db_t *db = nullptr;
    if (!work->removing && dns_zone_getdb(work->zone, &db) == KEL_R_SUCCESS) {
      // Removals that waited for this chain go on now.
      dns_internal::zone_resume_signing(work->zone, db, true);
      dns_db_detach(&db);
    }
  }
  dns_zone_detach(&work->zone);
}

}  // namespace

kel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, const dns_rdata_t *nsec3param) {
  auto work = std::make_unique<ChainWork>();
  work->param.assign(nsec3param->data, nsec3param->data + nsec3param->length);
  if (!dns_signing::parse_chain_request(work->param.data(), work->param.size(),
                                        &work->request) ||
      !dns_nsec3_supportedhash(work->request.chain.hash))
    return DNS_R_SYNTAX;
  work->removing = (work->request.flags & DNS_NSEC3FLAG_REMOVE) != 0;
  if (!work->removing && (work->request.flags & DNS_NSEC3FLAG_CREATE) == 0)
    return KEL_R_SUCCESS;  // nothing asked
  kel_task_t *task = nullptr;
  kel_result_t r = dns_zone_gettask(zone, &task);
  if (r != KEL_R_SUCCESS) return r;
  dns_zone_attach(zone, &work->zone);
  send_work(work.release(), task);
  kel_task_detach(&task);
  return KEL_R_SUCCESS;
}
