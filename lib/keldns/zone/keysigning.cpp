// Signing a zone with a key an update added, or taking away the
// signatures of a key it deleted, in the background: on the zone's task,
// sig-signing-nodes names per pass, each pass one journaled transaction
// with a new serial and a NOTIFY, so queries and transfers go on between
// them.  Sets the keys left do not sign as they should are signed on the
// way.  The last pass marks the update's request record complete.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "zone_p.h"

using dns_signing::OwnedName;
using dns_signing::ZoneSigner;

namespace {

inline constexpr kel_eventtype_t DNS_EVENT_ZONEKEYSIGN = KEL_EVENTTYPE(4, 0x32);

struct KeyWork {
  dns_zone_t *zone = nullptr;  // a reference
  unsigned int algorithm = 0;
  std::uint16_t keyid = 0;
  bool deleteit = false;
  bool nsec3tree = false;           // the pass is in the NSEC3 names
  std::optional<OwnedName> next;    // where the next pass starts (none: at the first)
};

// The names of one pass, from work->next on; work->next moves past them.
kel_result_t pass_names(dns_db_t *db, KeyWork *work, unsigned int max,
                        std::vector<OwnedName> *names, bool *done) {
  bool atend = false;
  kel_result_t r = dns_signing::tree_batch(db, work->nsec3tree, &work->next, max, names, &atend);
  if (r == KEL_R_SUCCESS && atend) {
    // This tree is done: the NSEC3 names follow, then the work ends.
    *done = work->nsec3tree;
    work->nsec3tree = true;
  }
  return r;
}

// The types at name that carry signatures of their own.
std::vector<dns_rdatatype_t> types_at(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                      bool nsec3tree) {
  std::vector<dns_rdatatype_t> types;
  dns_dbnode_t *node = nullptr;
  kel_result_t r = nsec3tree ? dns_db_findnsec3node(db, name, false, &node)
                             : dns_db_findnode(db, name, false, &node);
  if (r != KEL_R_SUCCESS) return types;
  dns_rdatasetiter_t *rit = nullptr;
  if (dns_db_allrdatasets(db, node, ver, 0, &rit) == KEL_R_SUCCESS) {
    for (r = dns_rdatasetiter_first(rit); r == KEL_R_SUCCESS; r = dns_rdatasetiter_next(rit)) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(rit, &rds);
      if (rds.type != dns_rdatatype_rrsig && rds.type != 0) types.push_back(rds.type);
      dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&rit);
  }
  dns_db_detachnode(db, &node);
  return types;
}

// The update's request record for this work, pending, made complete.
kel_result_t complete_request(dns_zone_t *zone, ZoneSigner *zs, const KeyWork &work) {
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  if (privatetype == 0) return KEL_R_SUCCESS;
  unsigned char pending[5] = {static_cast<unsigned char>(work.algorithm),
                              static_cast<unsigned char>(work.keyid >> 8),
                              static_cast<unsigned char>(work.keyid & 0xff),
                              static_cast<unsigned char>(work.deleteit ? 1 : 0), 0};
  unsigned char complete[5] = {pending[0], pending[1], pending[2], pending[3], 1};
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (!zs->findset(zs->origin(), privatetype, 0, &set, false)) return KEL_R_SUCCESS;
  bool found = false;
  for (kel_result_t r = dns_rdataset_first(&set); r == KEL_R_SUCCESS && !found;
       r = dns_rdataset_next(&set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &rd);
    found = rd.length == sizeof(pending) && std::memcmp(rd.data, pending, sizeof(pending)) == 0;
  }
  dns_ttl_t ttl = set.ttl;
  dns_rdataclass_t rdclass = set.rdclass;
  dns_rdataset_disassociate(&set);
  if (!found) return KEL_R_SUCCESS;
  dns_rdata_t old = DNS_RDATA_INIT, done = DNS_RDATA_INIT;
  kel_region_t a{pending, sizeof(pending)}, b{complete, sizeof(complete)};
  dns_rdata_fromregion(&old, rdclass, privatetype, &a);
  dns_rdata_fromregion(&done, rdclass, privatetype, &b);
  kel_result_t r = zs->apply(DNS_DIFFOP_DEL, zs->origin(), ttl, &old);
  if (r == KEL_R_SUCCESS) r = zs->apply(DNS_DIFFOP_ADD, zs->origin(), ttl, &done);
  if (r == KEL_R_SUCCESS) r = zs->signset(zs->origin(), privatetype, false);
  return r;
}

// One pass; *more when another is to follow.
kel_result_t keysign_pass(KeyWork *work, bool *more) {
  *more = false;
  dns_zone_t *zone = work->zone;
  // The keys sign what the pass changes (the SOA at least), also when the
  // work takes a key's signatures away.
  return dns_signing::signed_change(zone, [&](ZoneSigner &zs, kel_stdtime_t now) {
    dns_db_t *db = zs.db();
    dns_dbversion_t *ver = zs.version();
    std::uint32_t nodes = dns_zone_getnodes(zone);
    std::vector<OwnedName> names;
    bool done = false;
    const bool in3 = work->nsec3tree;  // every name of the pass is of that tree
    kel_result_t r = pass_names(db, work, nodes == 0 ? 1 : nodes, &names, &done);
    std::vector<ZoneSigner::SetRef> todo;
    const std::size_t signatures = dns_zone_getsignatures(zone);
    const std::size_t perset = zs.nkeys() == 0 ? 1 : zs.nkeys();
    std::size_t k = 0;
    for (; k < names.size() && r == KEL_R_SUCCESS; k++) {
      // sig-signing-signatures bounds the pass too.
      if (signatures > 0 && !todo.empty() && todo.size() * perset >= signatures) break;
      const OwnedName &n = names[k];
      for (dns_rdatatype_t type : types_at(db, ver, n.name, in3)) {
        if (work->deleteit) {
          r = zs.deletesigs(n.name, type, in3, work->algorithm, work->keyid);
          if (r != KEL_R_SUCCESS) break;
        }
        // Also after a deletion: with the last ZSK gone the KSKs sign
        // every set, and nothing else would sign them.
        if (zs.nkeys() > 0 && (in3 || zs.signable(n.name, type)) &&
            !zs.fresh(n.name, type, in3, now)) {
          todo.emplace_back(n.name, type);
        }
      }
    }
    if (k < names.size()) {
      // The rest of the names are the next pass's.
      work->next.emplace(names[k]);
      work->nsec3tree = in3;
      done = false;
    }
    if (r == KEL_R_SUCCESS && !todo.empty()) r = zs.signsets(todo, in3);
    *more = !done;
    if (r == KEL_R_SUCCESS && done) r = complete_request(zone, &zs, *work);
    return r;
  });
}

void keysign_action(kel_task_t *task, kel_event_t *event);

void send_work(KeyWork *work, kel_task_t *task) {
  kel_event_t *ev = kel_event_allocate(dns_zone_getmctx(work->zone), work->zone,
                                       DNS_EVENT_ZONEKEYSIGN, keysign_action, work,
                                       sizeof(kel_event_t));
  kel_task_send(task, &ev);
}

void keysign_action(kel_task_t *task, kel_event_t *event) {
  std::unique_ptr<KeyWork> work(static_cast<KeyWork *>(event->ev_arg));
  kel_event_free(&event);
  if (dns_internal::zone_shutting_down(work->zone)) {
    dns_zone_detach(&work->zone);
    return;
  }
  bool more = false;
  kel_result_t r = keysign_pass(work.get(), &more);
  if (r != KEL_R_SUCCESS) {
    // The request record stays pending: the zone's maintenance, or the
    // next update of the key, takes it up again.
    dns_zone_log(work->zone, KEL_LOG_ERROR, "signing with key %u/%u failed: %s",
                 work->algorithm, work->keyid, kel_result_totext(r));
  } else if (more) {
    send_work(work.release(), task);
    return;
  } else {
    dns_zone_log(work->zone, KEL_LOG_INFO, "%s key %u/%u done",
                 work->deleteit ? "unsigning with" : "signing with", work->algorithm,
                 work->keyid);
  }
  dns_zone_detach(&work->zone);
}

}  // namespace

kel_result_t dns_zone_signwithkey(dns_zone_t *zone, unsigned int algorithm, std::uint16_t keyid,
                                  bool deleteit) {
  kel_task_t *task = nullptr;
  kel_result_t r = dns_zone_gettask(zone, &task);
  if (r != KEL_R_SUCCESS) return r;
  auto *work = new KeyWork;
  dns_zone_attach(zone, &work->zone);
  work->algorithm = algorithm;
  work->keyid = keyid;
  work->deleteit = deleteit;
  send_work(work, task);
  kel_task_detach(&task);
  return KEL_R_SUCCESS;
}
