// The NSEC3 chain an operator asks for ("signing -nsec3param"): the
// request goes into the zone as the chain-request records an update that
// adds or deletes an NSEC3PARAM leaves, in one journaled change on the
// zone's task, and the background chain work does the rest.  Asking for
// "none" removes every chain and brings NSEC back.
#include <cstring>
#include <memory>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "zone_p.h"

using dns_signing::ChainRequest;
using dns_signing::Nsec3Chain;
using dns_signing::ZoneSigner;
using Bytes = std::vector<unsigned char>;

namespace {

inline constexpr kel_eventtype_t DNS_EVENT_ZONESETNSEC3PARAM = KEL_EVENTTYPE(4, 0x34);

struct Nsec3ParamWork {
  dns_zone_t *zone = nullptr;  // a reference
  Bytes param;                 // the NSEC3PARAM asked for (empty: none)
  ChainRequest request;
  bool replace = false;
};

kel_result_t check_chain(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                         const Nsec3ParamWork &work) {
  if (work.param.empty()) return KEL_R_SUCCESS;
  return dns_signing::check_chain(zone, db, ver, work.request.chain.iterations);
}

bool has(const std::vector<Bytes> &records, const Bytes &b) {
  for (const Bytes &r : records)
    if (r == b) return true;
  return false;
}

// The request records of the change; *queued gets the NSEC3PARAM forms
// of those the chain work is to be given.
kel_result_t request_chain(ZoneSigner &zs, dns_zone_t *zone, const Nsec3ParamWork &work,
                           std::vector<Bytes> *queued) {
  const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  const bool none = work.param.empty();
  const std::vector<Bytes> before = dns_signing::apex_records(&zs, privatetype);
  kel_result_t r = KEL_R_SUCCESS;
  // The chain asked for is not removed to be built again: that would
  // leave the zone without it in between (a removal overtakes a build).
  if (work.replace)
    r = dns_signing::delete_chains(&zs, privatetype, !none, none ? nullptr : &work.request.chain);
  if (r == KEL_R_SUCCESS && !none) r = dns_signing::ask_chain(&zs, privatetype, work.param);
  if (r != KEL_R_SUCCESS) return r;
  const std::vector<Bytes> after = dns_signing::apex_records(&zs, privatetype);
  *queued = dns_signing::new_chain_requests(&zs, privatetype, before);
  // The build of the chain asked for is given work also when its request
  // was there already: work that a removal overtook, or that failed,
  // left it pending with nothing to take it up.
  if (!none) {
    for (Bytes &p : dns_signing::new_chain_requests(&zs, privatetype, {})) {
      ChainRequest q;
      if (dns_signing::parse_chain_request(p.data(), p.size(), &q) &&
          (q.flags & DNS_NSEC3FLAG_CREATE) != 0 && (q.flags & DNS_NSEC3FLAG_REMOVE) == 0 &&
          dns_signing::same_chain(q.chain, work.request.chain) && !has(*queued, p))
        queued->push_back(std::move(p));
    }
  }
  if (after == before) return KEL_R_SUCCESS;
  // The set is signed anew, and the apex's type bitmaps follow it when
  // it came or went.
  r = zs.signset(zs.origin(), privatetype, false);
  if (r == KEL_R_SUCCESS && before.empty() != after.empty())
    r = dns_signing::fix_apex(&zs, privatetype);
  return r;
}

kel_result_t setnsec3param_pass(const Nsec3ParamWork &work, std::vector<Bytes> *queued) {
  dns_zone_t *zone = work.zone;
  return dns_signing::signed_change(zone, [&](ZoneSigner &zs, kel_stdtime_t) {
    kel_result_t r = check_chain(zone, zs.db(), zs.version(), work);
    if (r == KEL_R_SUCCESS) r = request_chain(zs, zone, work, queued);
    return r;
  });
}

void setnsec3param_action(kel_task_t *, kel_event_t *event) {
  std::unique_ptr<Nsec3ParamWork> work(static_cast<Nsec3ParamWork *>(event->ev_arg));
  kel_event_free(&event);
  std::vector<Bytes> queued;
  kel_result_t r = setnsec3param_pass(*work, &queued);
  if (r != KEL_R_SUCCESS) {
    dns_zone_log(work->zone, KEL_LOG_ERROR, "setting NSEC3 parameters failed: %s",
                 kel_result_totext(r));
  }
  // Only after the commit: the chain work reads its request from the zone.
  if (r == KEL_R_SUCCESS) dns_signing::queue_chain_work(work->zone, queued);
  dns_zone_detach(&work->zone);
}

}  // namespace

kel_result_t dns_zone_setnsec3param(dns_zone_t *zone, std::uint8_t hash, std::uint8_t flags,
                                    std::uint16_t iterations, std::uint8_t saltlen,
                                    const unsigned char *salt, bool replace) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(saltlen == 0 || salt != nullptr);
  auto work = std::make_unique<Nsec3ParamWork>();
  work->replace = replace;
  if (hash != 0) {
    if (!dns_nsec3_supportedhash(hash)) return DNS_R_BADALG;
    // Only opt-out is the operator's; the other bits are the chain
    // work's own bookkeeping.
    if ((flags & ~0x01U) != 0) return KEL_R_RANGE;
    work->param = {hash, flags, static_cast<unsigned char>(iterations >> 8),
                   static_cast<unsigned char>(iterations & 0xff), saltlen};
    work->param.insert(work->param.end(), salt, salt + saltlen);
    RUNTIME_CHECK(dns_signing::parse_chain_request(work->param.data(), work->param.size(),
                                                   &work->request));
  }
  if (dns_zone_gettype(zone) != dns_zone_master) return DNS_R_NOTMASTER;
  if (dns_zone_getprivatetype(zone) == 0) return KEL_R_NOTFOUND;
  dns_db_t *db = nullptr;
  kel_result_t r = dns_zone_getdb(zone, &db);
  if (r != KEL_R_SUCCESS) return DNS_R_NOTLOADED;
  // Refused here already, so the operator sees why; the pass checks again.
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  r = check_chain(zone, db, ver, *work);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
  if (r != KEL_R_SUCCESS) return r;
  kel_task_t *task = nullptr;
  r = dns_zone_gettask(zone, &task);
  if (r != KEL_R_SUCCESS) return r;
  dns_zone_attach(zone, &work->zone);
  kel_event_t *ev = kel_event_allocate(dns_zone_getmctx(zone), zone, DNS_EVENT_ZONESETNSEC3PARAM,
                                       setnsec3param_action, work.release(), sizeof(kel_event_t));
  kel_task_send(task, &ev);
  kel_task_detach(&task);
  return KEL_R_SUCCESS;
}

namespace dns_signing {

namespace {

// The private record of the chain request param with flags.
Bytes chain_request(const Bytes &param, unsigned int flags, dns_rdataclass_t rdclass,
                    dns_rdatatype_t privatetype) {
  Bytes p = param;
  p[1] = static_cast<unsigned char>(flags);
  dns_rdata_t nsec3param = DNS_RDATA_INIT;
  kel_region_t region{p.data(), static_cast<unsigned int>(p.size())};
  dns_rdata_fromregion(&nsec3param, rdclass, dns_rdatatype_nsec3param, &region);
  unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
  dns_rdata_t priv = DNS_RDATA_INIT;
  dns_nsec3param_toprivate(&nsec3param, &priv, privatetype, buf, sizeof(buf));
  return Bytes(priv.data, priv.data + priv.length);
}

kel_result_t apply_request(ZoneSigner *zs, dns_diffop_t op, dns_rdatatype_t privatetype,
                           Bytes &b) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  kel_region_t region{b.data(), static_cast<unsigned int>(b.size())};
  dns_rdata_fromregion(&rd, dns_db_class(zs->db()), privatetype, &region);
  return zs->apply(op, zs->origin(), 0, &rd);
}

bool read_param(const Bytes &param, ChainRequest *q) {
  return parse_chain_request(param.data(), param.size(), q);
}

}  // namespace

kel_result_t ask_chain(ZoneSigner *zs, dns_rdatatype_t privatetype, const Bytes &param) {
  ChainRequest wanted;
  if (privatetype == 0 || !read_param(param, &wanted)) return KEL_R_SUCCESS;
  const dns_rdataclass_t rdclass = dns_db_class(zs->db());
  const std::vector<Bytes> present = apex_records(zs, privatetype);
  // A removal of the chain still under way gives way to this later
  // request: its request goes, and the chain is built (again) whole.
  std::vector<Bytes> removals;
  for (const Bytes &b : present) {
    ChainRequest q;
    if (b.size() > 2 && parse_chain_request(b.data() + 1, b.size() - 1, &q) &&
        (q.flags & DNS_NSEC3FLAG_REMOVE) != 0 && same_chain(q.chain, wanted.chain))
      removals.push_back(b);
  }
  for (Bytes &b : removals) {
    kel_result_t r = apply_request(zs, DNS_DIFFOP_DEL, privatetype, b);
    if (r != KEL_R_SUCCESS) return r;
  }
  if (removals.empty())
    for (const Nsec3Chain &c : zs->nsec3chains())
      if (same_chain(c, wanted.chain) && c.optout == wanted.chain.optout) return KEL_R_SUCCESS;
  // As an update asks for it: a zone still without a chain of its own
  // gets this one from nothing.
  unsigned int flags = (param[1] & 0x01U) | DNS_NSEC3FLAG_CREATE;
  bool nseconly = false;
  kel_result_t n = dns_nsec_nseconly(zs->db(), zs->version(), &nseconly);
  if (n == KEL_R_NOTFOUND || (n == KEL_R_SUCCESS && nseconly)) flags |= DNS_NSEC3FLAG_INITIAL;
  Bytes add = chain_request(param, flags, rdclass, privatetype);
  kel_result_t r = KEL_R_SUCCESS;
  if (!has(present, add)) r = apply_request(zs, DNS_DIFFOP_ADD, privatetype, add);
  // The same chain asked for with the other opt-out choice gives way.
  Bytes other = chain_request(param, flags ^ 0x01, rdclass, privatetype);
  if (r == KEL_R_SUCCESS && has(present, other))
    r = apply_request(zs, DNS_DIFFOP_DEL, privatetype, other);
  return r;
}

kel_result_t ask_chain_removal(ZoneSigner *zs, dns_rdatatype_t privatetype, const Bytes &param) {
  ChainRequest gone;
  if (privatetype == 0 || !read_param(param, &gone)) return KEL_R_SUCCESS;
  bool exists = false;
  for (const Nsec3Chain &c : zs->nsec3chains()) exists = exists || same_chain(c, gone.chain);
  for (const Nsec3Chain &c : zs->buildingchains(privatetype))
    exists = exists || same_chain(c, gone.chain);
  if (!exists) return KEL_R_SUCCESS;
  const dns_rdataclass_t rdclass = dns_db_class(zs->db());
  const std::vector<Bytes> present = apex_records(zs, privatetype);
  if (has(present, chain_request(param, DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC, rdclass,
                                 privatetype)))
    return KEL_R_SUCCESS;
  Bytes removal = chain_request(param, DNS_NSEC3FLAG_REMOVE, rdclass, privatetype);
  if (has(present, removal)) return KEL_R_SUCCESS;
  return apply_request(zs, DNS_DIFFOP_ADD, privatetype, removal);
}

std::vector<Bytes> new_chain_requests(ZoneSigner *zs, dns_rdatatype_t privatetype,
                                      const std::vector<Bytes> &before) {
  std::vector<Bytes> out;
  const dns_rdataclass_t rdclass = dns_db_class(zs->db());
  for (Bytes &b : apex_records(zs, privatetype)) {
    if (has(before, b)) continue;
    dns_rdata_t priv = DNS_RDATA_INIT;
    kel_region_t region{b.data(), static_cast<unsigned int>(b.size())};
    dns_rdata_fromregion(&priv, rdclass, privatetype, &region);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    if (dns_nsec3param_fromprivate(&priv, &param, buf, sizeof(buf)))
      out.emplace_back(param.data, param.data + param.length);
  }
  return out;
}

void queue_chain_work(dns_zone_t *zone, std::vector<Bytes> &params) {
  for (Bytes &p : params) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t region{p.data(), static_cast<unsigned int>(p.size())};
    dns_rdata_fromregion(&rd, dns_zone_getclass(zone), dns_rdatatype_nsec3param, &region);
    kel_result_t r = dns_zone_addnsec3chain(zone, &rd);
    if (r != KEL_R_SUCCESS)
      dns_zone_log(zone, KEL_LOG_ERROR, "dns_zone_addnsec3chain failed: %s",
                   kel_result_totext(r));
  }
}

kel_result_t check_chain(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                         unsigned int iterations) {
  bool nseconly = false;
  kel_result_t r = dns_nsec_nseconly(db, ver, &nseconly);
  if (r == KEL_R_NOTFOUND) {
    // Nothing would sign the chain, and no background work builds one.
    dns_zone_log(zone, KEL_LOG_ERROR, "NSEC3 chain asked for a zone without DNSKEY records");
    return DNS_R_NOVALIDKEY;
  }
  if (r != KEL_R_SUCCESS) return r;
  if (nseconly) {
    dns_zone_log(zone, KEL_LOG_ERROR, "NSEC only DNSKEYs and NSEC3 chains not allowed");
    return DNS_R_REFUSED;
  }
  unsigned int limit = 0;
  r = dns_nsec3_maxiterations(db, ver, dns_zone_getmctx(zone), &limit);
  if (r != KEL_R_SUCCESS) return r;
  if (limit != 0 && iterations > limit) {
    dns_zone_log(zone, KEL_LOG_ERROR, "too many NSEC3 iterations (%u) for weakest DNSKEY (%u)",
                 iterations, limit);
    return DNS_R_REFUSED;
  }
  return KEL_R_SUCCESS;
}

}  // namespace dns_signing
