// Inline signing: the raw zone holds the data as loaded, transferred in
// or updated; its signed twin is what is served and transferred out.  The
// twin is made from the raw data once and signed; afterwards each change
// of the raw zone is carried over on the signed zone's task, signed where
// it touched, with a serial kept ahead of the raw one, and journaled so
// secondaries get it by IXFR.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "zone_p.h"

namespace {

using Bytes = std::vector<unsigned char>;

inline constexpr kel_eventtype_t DNS_EVENT_ZONERAWCHANGED = KEL_EVENTTYPE(4, 0x31);

// Every record of the raw zone's current version, in a new database.
kel_result_t copy_raw(dns_zone_t *zone, dns_db_t *rawdb, dns_db_t **dbp) {
  dns_db_t *db = nullptr;
  kel_result_t r = dns_db_create(dns_zone_getmctx(zone), "rbt", dns_db_origin(rawdb),
                                 dns_dbtype_zone, dns_db_class(rawdb), 0, nullptr, &db);
  if (r != KEL_R_SUCCESS) return r;
  dns_dbversion_t *rawver = nullptr, *ver = nullptr;
  dns_db_currentversion(rawdb, &rawver);
  r = dns_db_newversion(db, &ver);
  dns_dbiterator_t *it = nullptr;
  if (r == KEL_R_SUCCESS) r = dns_db_createiterator(rawdb, 0, &it);
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  if (r == KEL_R_SUCCESS) {
    for (r = dns_dbiterator_first(it); r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN;
         r = dns_dbiterator_next(it)) {
      dns_dbnode_t *rawnode = nullptr;
      if (dns_dbiterator_current(it, &rawnode, name) == KEL_R_NOMORE) break;
      dns_rdatasetiter_t *rit = nullptr;
      if (dns_db_allrdatasets(rawdb, rawnode, rawver, 0, &rit) != KEL_R_SUCCESS) continue;
      dns_dbnode_t *node = nullptr;
      kel_result_t a = KEL_R_SUCCESS;
      for (kel_result_t i = dns_rdatasetiter_first(rit); i == KEL_R_SUCCESS && a == KEL_R_SUCCESS;
           i = dns_rdatasetiter_next(rit)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(rit, &rds);
        if (node == nullptr) a = dns_db_findnode(db, name, true, &node);
        if (a == KEL_R_SUCCESS) a = dns_db_addrdataset(db, node, ver, 0, &rds, 0, nullptr);
        if (a == DNS_R_UNCHANGED) a = KEL_R_SUCCESS;
        dns_rdataset_disassociate(&rds);
      }
      dns_rdatasetiter_destroy(&rit);
      if (node != nullptr) dns_db_detachnode(db, &node);
      if (a != KEL_R_SUCCESS) {
        r = a;
        break;
      }
    }
    dns_dbiterator_destroy(&it);
    if (r == KEL_R_NOMORE) r = KEL_R_SUCCESS;
  }
  if (ver != nullptr) dns_db_closeversion(db, &ver, r == KEL_R_SUCCESS);
  dns_db_closeversion(rawdb, &rawver, false);
  if (r == KEL_R_SUCCESS)
    *dbp = db;
  else
    dns_db_detach(&db);
  return r;
}

// The database of the signed zone's raw twin (KEL_R_NOTFOUND without one).
kel_result_t raw_db(dns_zone_t *zone, dns_db_t **dbp) {
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw == nullptr) return KEL_R_NOTFOUND;
  kel_result_t r = dns_zone_getdb(raw, dbp);
  dns_zone_detach(&raw);
  return r;
}

using ParamSet = std::vector<Bytes>;

// The apex NSEC3PARAM records of a raw zone's version, and their TTL.
ParamSet raw_param_set(dns_db_t *rawdb, dns_dbversion_t *ver, dns_ttl_t *ttl = nullptr) {
  ParamSet out;
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(rawdb, &node) != KEL_R_SUCCESS) return out;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(rawdb, node, ver, dns_rdatatype_nsec3param, 0, 0, &rds, nullptr) ==
      KEL_R_SUCCESS) {
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rd);
      out.emplace_back(rd.data, rd.data + rd.length);
    }
    if (ttl != nullptr) *ttl = rds.ttl;
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(rawdb, &node);
  return out;
}

// Remembers the raw zone's NSEC3PARAM set as carried, on disk too when
// it changed, so a restart can compare against it.
void remember_raw_params(dns_zone_t *zone, ParamSet now) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    changed = !zone->raw_params_known || zone->raw_params != now;
    zone->raw_params = now;
    zone->raw_params_known = true;
  }
  if (changed) dns_signing::write_raw_params(zone, now);
}

// The set last carried: from memory, or after a start from the file the
// daemon kept.  False when it is not known.
bool carried_raw_params(dns_zone_t *zone, ParamSet *set) {
  {
    std::lock_guard<std::mutex> g(zone->lock);
    if (zone->raw_params_known) {
      *set = zone->raw_params;
      return true;
    }
  }
  if (!dns_signing::read_raw_params(zone, set)) return false;
  std::lock_guard<std::mutex> g(zone->lock);
  zone->raw_params = *set;
  zone->raw_params_known = true;
  return true;
}

void remember_current_raw_params(dns_zone_t *zone, dns_db_t *rawdb) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(rawdb, &ver);
  remember_raw_params(zone, raw_param_set(rawdb, ver));
  dns_db_closeversion(rawdb, &ver, false);
}

// The raw zone replaced whole: its NSEC3PARAM records that came or went
// since the last carry, as tuples for carry() (which makes them chain
// requests).  After a start the set last carried comes from the file kept
// beside the signed zone; without one nothing is carried the first time:
// what the author changed while the daemon was down cannot be told from
// what an operator asked of the signed zone itself.  *now is the set to
// remember once the carry went through: a failed carry leaves the old
// set, so the next comparison asks for the same chain changes again.
void raw_param_changes(dns_zone_t *zone, dns_db_t *rawdb, dns_dbversion_t *ver,
                       dns_diff_t *diff, ParamSet *now) {
  dns_ttl_t ttl = 0;
  *now = raw_param_set(rawdb, ver, &ttl);
  ParamSet before;
  if (!carried_raw_params(zone, &before)) return;
  auto has = [](const ParamSet &set, const Bytes &b) {
    for (const Bytes &e : set)
      if (e == b) return true;
    return false;
  };
  auto add = [&](dns_diffop_t op, Bytes &b) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t region{b.data(), static_cast<unsigned int>(b.size())};
    dns_rdata_fromregion(&rd, dns_db_class(rawdb), dns_rdatatype_nsec3param, &region);
    dns_difftuple_t *t = nullptr;
    if (dns_difftuple_create(diff->mctx, op, dns_db_origin(rawdb), ttl, &rd, &t) ==
        KEL_R_SUCCESS)
      dns_diff_append(diff, &t);
  };
  for (Bytes &b : before)
    if (!has(*now, b)) add(DNS_DIFFOP_DEL, b);
  for (Bytes &b : *now)
    if (!has(before, b)) add(DNS_DIFFOP_ADD, b);
}

struct RawChange {
  dns_zone_t *zone = nullptr;  // the signed zone, a reference
  dns_diff_t diff;
  bool whole = false;  // the raw zone's data were replaced: compare them all
};

// The serial the signed zone takes for a raw change: the raw one while it
// is ahead, else one past its own, so secondaries always see it grow.
std::uint32_t next_serial(std::uint32_t own, bool rawknown, std::uint32_t raw,
                          dns_updatemethod_t method) {
  if (rawknown && kel_serial_gt(raw, own)) return raw;
  return dns_update_soaserial(own, method);
}

// The raw zone's NSEC3PARAM changes, in the order they came, as chain
// requests of the signed zone: the chains are built and removed by the
// background work, as for an update of the signed zone.  A chain whose
// record is deleted and added again (its TTL or its opt-out flag changed)
// is not removed; a record added and deleted again asks for nothing.
kel_result_t ask_for_chains(dns_zone_t *zone, dns_signing::ZoneSigner *zs,
                            const std::vector<const dns_difftuple_t *> &params) {
  const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  auto chain_of = [](const dns_difftuple_t *t, dns_signing::ChainRequest *q) {
    return dns_signing::parse_chain_request(t->rdata.data, t->rdata.length, q);
  };
  kel_result_t r = KEL_R_SUCCESS;
  for (std::size_t i = 0; i < params.size() && r == KEL_R_SUCCESS; i++) {
    const dns_difftuple_t *t = params[i];
    dns_signing::ChainRequest q;
    // Flags beyond opt-out are no chain anyone could ask for.
    if (!chain_of(t, &q) || (q.flags & ~0x01U) != 0) continue;
    bool undone = false;
    for (std::size_t j = 0; j < params.size() && !undone; j++) {
      dns_signing::ChainRequest o;
      if (j == i || params[j]->op == t->op || !chain_of(params[j], &o)) continue;
      undone = t->op == DNS_DIFFOP_ADD
                   ? j > i && params[j]->rdata.length == t->rdata.length &&
                         std::memcmp(params[j]->rdata.data, t->rdata.data, t->rdata.length) == 0
                   : dns_signing::same_chain(o.chain, q.chain);
    }
    if (undone) continue;
    Bytes param(t->rdata.data, t->rdata.data + t->rdata.length);
    if (t->op == DNS_DIFFOP_DEL) {
      r = dns_signing::ask_chain_removal(zs, privatetype, param);
      continue;
    }
    // A chain the signed zone's keys cannot take is left out (logged);
    // the rest of the change is carried all the same.
    if (dns_signing::check_chain(zone, zs->db(), zs->version(), q.chain.iterations) ==
        KEL_R_SUCCESS)
      r = dns_signing::ask_chain(zs, privatetype, param);
  }
  return r;
}

kel_result_t carry(dns_zone_t *zone, dns_diff_t *rawdiff) {
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  kel_result_t r = dns_signing::open_version(zone, &db, &ver);
  if (r != KEL_R_SUCCESS) return r;
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  bool rawknown = false;
  std::uint32_t rawserial = 0;
  const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  std::vector<Bytes> queued;
  {
    dns_signing::ZoneSigner zs(db, ver, &diff, mctx);
    const std::vector<Bytes> before = dns_signing::apex_records(&zs, privatetype);
    std::vector<const dns_difftuple_t *> params;
    for (dns_difftuple_t *t = rawdiff->tuples.head; t != nullptr && r == KEL_R_SUCCESS;
         t = t->link.next) {
      if (t->rdata.type == dns_rdatatype_soa) {
        if (t->op == DNS_DIFFOP_ADD) {
          rawknown = true;
          rawserial = dns_soa_getserial(&t->rdata);
        }
        continue;
      }
      // The signed zone keeps its own signatures, chains and their
      // bookkeeping; an NSEC3PARAM change asks for chain work.
      if (dns_signing::is_chain_type(t->rdata.type) ||
          (privatetype != 0 && t->rdata.type == privatetype))
        continue;
      if (t->rdata.type == dns_rdatatype_nsec3param && dns_name_equal(&t->name, zs.origin())) {
        params.push_back(t);
        continue;
      }
      r = zs.apply(t->op, &t->name, t->ttl, &t->rdata);
    }
    if (r == KEL_R_SUCCESS) r = ask_for_chains(zone, &zs, params);
    if (r == KEL_R_SUCCESS) queued = dns_signing::new_chain_requests(&zs, privatetype, before);
    dns_difftuple_t *oldsoa = nullptr;
    if (r == KEL_R_SUCCESS) r = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_DEL, &oldsoa);
    if (r == KEL_R_SUCCESS) {
      dns_difftuple_t *newsoa = nullptr;
      dns_difftuple_copy(oldsoa, &newsoa);
      dns_soa_setserial(next_serial(dns_soa_getserial(&oldsoa->rdata), rawknown, rawserial,
                                    dns_zone_getserialupdatemethod(zone)),
                        &newsoa->rdata);
      r = zs.apply(DNS_DIFFOP_DEL, &oldsoa->name, oldsoa->ttl, &oldsoa->rdata);
      if (r == KEL_R_SUCCESS) r = zs.apply(DNS_DIFFOP_ADD, &newsoa->name, newsoa->ttl, &newsoa->rdata);
      dns_difftuple_free(&oldsoa);
      dns_difftuple_free(&newsoa);
    }
  }
  dns_dbnode_t *apex = nullptr;
  bool haskeys = false;
  if (r == KEL_R_SUCCESS && dns_db_getoriginnode(db, &apex) == KEL_R_SUCCESS) {
    dns_rdataset_t keys;
    dns_rdataset_init(&keys);
    haskeys = dns_db_findrdataset(db, apex, ver, dns_rdatatype_dnskey, 0, 0, &keys, nullptr) ==
              KEL_R_SUCCESS;
    if (haskeys) dns_rdataset_disassociate(&keys);
    dns_db_detachnode(db, &apex);
  }
  if (r == KEL_R_SUCCESS && haskeys)
    r = dns_update_signatures(nullptr, nullptr, db, zone, nullptr, ver, &diff,
                              dns_zone_getsigvalidityinterval(zone));
  r = dns_signing::journal_and_commit(zone, db, &ver, &diff, r);
  dns_diff_clear(&diff);
  dns_db_detach(&db);
  if (r == KEL_R_SUCCESS) {
    dns_zone_markdirty(zone);
    dns_zone_notify(zone);
    dns_signing::queue_chain_work(zone, queued);
  }
  return r;
}

// The types the signed zone keeps for itself: its serial, its keys (from
// the key directory), its chains and signatures, and their bookkeeping.
bool signer_owns(void *arg, dns_rdatatype_t type) {
  const dns_rdatatype_t privatetype = *static_cast<dns_rdatatype_t *>(arg);
  return dns_signing::is_chain_type(type) || type == dns_rdatatype_soa ||
         type == dns_rdatatype_dnskey || type == dns_rdatatype_nsec3param ||
         (privatetype != 0 && type == privatetype);
}

// The raw zone was loaded or transferred whole: what differs between its
// data and the signed zone's (leaving out what the signed zone owns) is
// carried over like an update, so only the changed names are signed
// again.  A signed zone without data yet is made from the raw one.
kel_result_t resync(dns_zone_t *zone) {
  dns_db_t *rawdb = nullptr;
  kel_result_t r = raw_db(zone, &rawdb);
  if (r != KEL_R_SUCCESS) return KEL_R_SUCCESS;  // nothing to carry yet
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) {
    dns_db_detach(&rawdb);
    r = dns_internal::zone_inline_build(zone);
    if (r == KEL_R_SUCCESS) dns_zone_notify(zone);
    return r;
  }
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  dns_dbversion_t *ver = nullptr, *rawver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_db_currentversion(rawdb, &rawver);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  r = dns_db_difference(&diff, db, ver, rawdb, rawver, signer_owns, &privatetype);
  ParamSet rawparams;
  if (r == KEL_R_SUCCESS) raw_param_changes(zone, rawdb, rawver, &diff, &rawparams);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  const bool same = r == KEL_R_SUCCESS && dns_diff_isempty(&diff);
  const unsigned int count = same ? 0 : dns_diff_count(&diff);
  if (r == KEL_R_SUCCESS && !same) {
    // carry() takes the serial from the raw SOA it finds.
    dns_difftuple_t *soa = nullptr;
    r = dns_db_createsoatuple(rawdb, rawver, mctx, DNS_DIFFOP_ADD, &soa);
    if (r == KEL_R_SUCCESS) dns_diff_append(&diff, &soa);
  }
  dns_db_closeversion(rawdb, &rawver, false);
  dns_db_detach(&rawdb);
  if (r == KEL_R_SUCCESS && !same) {
    r = carry(zone, &diff);
    if (r == KEL_R_SUCCESS)
      dns_zone_log(zone, KEL_LOG_INFO, "%u change(s) of the raw zone carried over", count);
  }
  if (r == KEL_R_SUCCESS) remember_raw_params(zone, std::move(rawparams));
  dns_diff_clear(&diff);
  return r;
}

void rawchanged_action(kel_task_t *, kel_event_t *event) {
  std::unique_ptr<RawChange> change(static_cast<RawChange *>(event->ev_arg));
  kel_event_free(&event);
  kel_result_t r = change->whole ? resync(change->zone) : carry(change->zone, &change->diff);
  if (r == KEL_R_SUCCESS && !change->whole) {
    dns_db_t *rawdb = nullptr;
    if (raw_db(change->zone, &rawdb) == KEL_R_SUCCESS) {
      remember_current_raw_params(change->zone, rawdb);
      dns_db_detach(&rawdb);
    }
  }
  if (r != KEL_R_SUCCESS && !change->whole) {
    // The change did not fit the signed data (nothing of it was kept):
    // the two zones are compared whole instead.
    dns_zone_log(change->zone, KEL_LOG_WARNING,
                 "carrying a change of the raw zone failed: %s; comparing the zones whole",
                 kel_result_totext(r));
    r = resync(change->zone);
  }
  if (r != KEL_R_SUCCESS)
    dns_zone_log(change->zone, KEL_LOG_ERROR, "carrying a change of the raw zone failed: %s",
                 kel_result_totext(r));
  dns_diff_clear(&change->diff);
  dns_zone_detach(&change->zone);
}

}  // namespace

kel_result_t dns_internal::zone_inline_build(dns_zone_t *zone) {
  dns_db_t *rawdb = nullptr;
  kel_result_t r = raw_db(zone, &rawdb);
  if (r != KEL_R_SUCCESS) return r;
  dns_db_t *db = nullptr;
  r = copy_raw(zone, rawdb, &db);
  // The copy takes the raw zone's NSEC3PARAM set as it is.
  if (r == KEL_R_SUCCESS) remember_current_raw_params(zone, rawdb);
  dns_db_detach(&rawdb);
  if (r != KEL_R_SUCCESS) return r;
  bool changed = false;
  dns_diff_t spent;  // freed once the copy is served
  dns_diff_init(dns_zone_getmctx(zone), &spent);
  (void)zone_maintain_signing(zone, db, &changed, &spent);
  r = dns_zone_replacedb(zone, db, true);
  dns_diff_clear(&spent);
  std::uint32_t serial = 0;
  (void)dns_db_getsoaserial(db, nullptr, &serial);
  dns_db_detach(&db);
  if (r == KEL_R_SUCCESS)
    dns_zone_log(zone, KEL_LOG_INFO, "signed copy of the raw zone made (serial %u)", serial);
  return r;
}

namespace {

// Queues the carrying of a raw change (diff NULL: of the whole raw data)
// on the signed zone's task, so it never runs beside another change of
// the signed zone.
void send_change(dns_zone_t *raw, const dns_diff_t *diff) {
  dns_zone_t *secure = nullptr;
  kel_task_t *task = nullptr;
  {
    std::lock_guard<std::mutex> g(raw->lock);
    if (raw->secure == nullptr) return;
    dns_zone_attach(raw->secure, &secure);
  }
  auto *change = new RawChange;
  change->zone = secure;
  change->whole = diff == nullptr;
  dns_diff_init(dns_zone_getmctx(secure), &change->diff);
  for (dns_difftuple_t *t = diff != nullptr ? diff->tuples.head : nullptr; t != nullptr;
       t = t->link.next) {
    dns_difftuple_t *copy = nullptr;
    dns_difftuple_copy(t, &copy);
    dns_diff_append(&change->diff, &copy);
  }
  kel_event_t *ev = kel_event_allocate(dns_zone_getmctx(secure), secure, DNS_EVENT_ZONERAWCHANGED,
                                       rawchanged_action, change, sizeof(kel_event_t));
  if (dns_zone_gettask(secure, &task) == KEL_R_SUCCESS)
    kel_task_sendanddetach(&task, &ev);
  else
    rawchanged_action(nullptr, ev);  // no task (not managed): nothing runs beside
}

}  // namespace

void dns_zone_rawchanged(dns_zone_t *raw, dns_diff_t *diff) { send_change(raw, diff); }

bool dns_zone_israw(dns_zone_t *zone) {
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->secure != nullptr;
}

void dns_internal::zone_inline_rawreplaced(dns_zone_t *raw) { send_change(raw, nullptr); }
