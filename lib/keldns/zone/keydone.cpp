// Taking away the signing state records of finished work ("signing
// -clear"): on the zone's task, like the signing passes that wrote them,
// in one journaled transaction with a new serial, so a transfer or a
// restart sees them gone too.  Records of work still running stay.
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <kel/assertions.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/zone.h>

#include "signing_p.h"
#include "zone_p.h"

using dns_signing::ZoneSigner;

namespace {

inline constexpr kel_eventtype_t DNS_EVENT_ZONEKEYDONE = KEL_EVENTTYPE(4, 0x33);

// Which records go: every finished one, or those of one key.
struct KeyDone {
  dns_zone_t *zone = nullptr;  // a reference
  bool all = false;
  unsigned int algorithm = 0;
  std::uint16_t keyid = 0;
};

using Record = std::array<unsigned char, 5>;  // algorithm, key id, removal, done

bool goes(const KeyDone &kd, const dns_rdata_t &rd) {
  // Only the records of signing with a key (five bytes); those of NSEC3
  // chains are not this command's.
  if (rd.length != 5 || rd.data[4] == 0) return false;
  if (kd.all) return true;
  return rd.data[0] == kd.algorithm && ((unsigned(rd.data[1]) << 8) | rd.data[2]) == kd.keyid;
}

kel_result_t keydone_pass(const KeyDone &kd) {
  dns_zone_t *zone = kd.zone;
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  if (privatetype == 0) return KEL_R_SUCCESS;
  // A signed zone's changed sets (the records' own, the SOA) are signed
  // again with its keys.
  return dns_signing::signed_change(zone, [&](ZoneSigner &zs, kel_stdtime_t) {
    kel_result_t r = KEL_R_SUCCESS;
    std::vector<Record> gone;
    dns_ttl_t ttl = 0;
    dns_rdataclass_t rdclass = 0;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (zs.findset(zs.origin(), privatetype, 0, &set, false)) {
      for (kel_result_t i = dns_rdataset_first(&set); i == KEL_R_SUCCESS;
           i = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        if (!goes(kd, rd)) continue;
        Record rec;
        std::memcpy(rec.data(), rd.data, rec.size());
        gone.push_back(rec);
      }
      ttl = set.ttl;
      rdclass = set.rdclass;
      dns_rdataset_disassociate(&set);
    }
    for (Record &rec : gone) {
      if (r != KEL_R_SUCCESS) break;
      dns_rdata_t rd = DNS_RDATA_INIT;
      kel_region_t region{rec.data(), static_cast<unsigned int>(rec.size())};
      dns_rdata_fromregion(&rd, rdclass, privatetype, &region);
      r = zs.apply(DNS_DIFFOP_DEL, zs.origin(), ttl, &rd);
    }
    if (r == KEL_R_SUCCESS && !gone.empty()) r = zs.signset(zs.origin(), privatetype, false);
    return r;
  });
}

void keydone_action(kel_task_t *, kel_event_t *event) {
  std::unique_ptr<KeyDone> kd(static_cast<KeyDone *>(event->ev_arg));
  kel_event_free(&event);
  kel_result_t r = keydone_pass(*kd);
  if (r != KEL_R_SUCCESS) {
    dns_zone_log(kd->zone, KEL_LOG_ERROR, "removing finished signing records failed: %s",
                 kel_result_totext(r));
  }
  dns_zone_detach(&kd->zone);
}

// "keyid/algorithm", the algorithm as a number or a mnemonic.
bool parse_key(const char *text, KeyDone *kd) {
  const char *slash = std::strchr(text, '/');
  if (slash == nullptr || slash == text) return false;
  char *end = nullptr;
  unsigned long id = std::strtoul(text, &end, 10);
  if (end != slash || id > 0xffff) return false;
  kel_textregion_t tr{const_cast<char *>(slash + 1),
                      static_cast<unsigned int>(std::strlen(slash + 1))};
  dns_secalg_t alg = 0;
  if (tr.length == 0 || dns_secalg_fromtext(&alg, &tr) != KEL_R_SUCCESS) return false;
  kd->keyid = static_cast<std::uint16_t>(id);
  kd->algorithm = alg;
  return true;
}

}  // namespace

kel_result_t dns_zone_keydone(dns_zone_t *zone, const char *keytext) {
  REQUIRE(DNS_ZONE_VALID(zone) && keytext != nullptr);
  auto kd = std::make_unique<KeyDone>();
  if (strcasecmp(keytext, "all") == 0) {
    kd->all = true;
  } else if (!parse_key(keytext, kd.get())) {
    return DNS_R_SYNTAX;
  }
  kel_task_t *task = nullptr;
  kel_result_t r = dns_zone_gettask(zone, &task);
  if (r != KEL_R_SUCCESS) return r;
  dns_zone_attach(zone, &kd->zone);
  kel_event_t *ev = kel_event_allocate(dns_zone_getmctx(zone), zone, DNS_EVENT_ZONEKEYDONE,
                                       keydone_action, kd.release(), sizeof(kel_event_t));
  kel_task_send(task, &ev);
  kel_task_detach(&task);
  return KEL_R_SUCCESS;
}
