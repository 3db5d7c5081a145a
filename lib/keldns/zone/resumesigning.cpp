// The background key and chain work survives a restart: its requests are
// records at the apex, so a zone loaded with pending ones takes the work
// up again.  Work already done is skipped quickly (signatures that are
// there, chain records that are right), so starting over from the first
// name is safe.
#include <mutex>
#include <vector>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/zone.h>

#include <dst/dst.h>

#include "signing_p.h"
#include "zone_p.h"

namespace {

using Records = std::vector<std::vector<unsigned char>>;

Records apex_set(dns_db_t *db, dns_dbnode_t *node, dns_rdatatype_t type) {
  Records out;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(db, node, nullptr, type, 0, 0, &rds, nullptr) != KEL_R_SUCCESS)
    return out;
  for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    out.emplace_back(rd.data, rd.data + rd.length);
  }
  dns_rdataset_disassociate(&rds);
  return out;
}

// Whether the DNSKEY set has the key alg/tag.
bool has_key(const Records &dnskeys, unsigned int alg, unsigned int tag) {
  for (const auto &k : dnskeys) {
    if (k.size() < 4 || k[3] != alg) continue;
    kel_region_t region{const_cast<unsigned char *>(k.data()), static_cast<unsigned int>(k.size())};
    if (dst_region_computeid(&region, alg) == tag) return true;
  }
  return false;
}

}  // namespace

void dns_internal::zone_resume_signing(dns_zone_t *zone, dns_db_t *db, bool removals) {
  const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  if (privatetype == 0) return;
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != KEL_R_SUCCESS) return;
  const Records records = apex_set(db, node, privatetype);
  const Records dnskeys = records.empty() ? Records() : apex_set(db, node, dns_rdatatype_dnskey);
  dns_db_detachnode(db, &node);
  for (auto b : records) {
    kel_result_t r = KEL_R_SUCCESS;
    if (b.size() == 5) {
      // A signing request: algorithm, tag, removal, done.  Signing with
      // a key the zone does not publish is no work that could be done:
      // such a request is left as it is.
      if (b[4] != 0 || removals) continue;
      if (b[3] == 0 && !has_key(dnskeys, b[0], (unsigned(b[1]) << 8) | b[2])) continue;
      r = dns_zone_signwithkey(zone, b[0], static_cast<std::uint16_t>((b[1] << 8) | b[2]),
                               b[3] != 0);
    } else {
      dns_rdata_t priv = DNS_RDATA_INIT;
      kel_region_t region{b.data(), static_cast<unsigned int>(b.size())};
      dns_rdata_fromregion(&priv, dns_db_class(db), privatetype, &region);
      unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
      dns_rdata_t param = DNS_RDATA_INIT;
      if (!dns_nsec3param_fromprivate(&priv, &param, buf, sizeof(buf)) ||
          (buf[1] & (removals ? DNS_NSEC3FLAG_REMOVE
                              : DNS_NSEC3FLAG_CREATE | DNS_NSEC3FLAG_REMOVE)) == 0)
        continue;
      // A chain is built only in a zone that has keys.
      if ((buf[1] & DNS_NSEC3FLAG_REMOVE) == 0 && dnskeys.empty()) continue;
      r = dns_zone_addnsec3chain(zone, &param);
    }
    if (r != KEL_R_SUCCESS)
      dns_zone_log(zone, KEL_LOG_ERROR, "resuming the signing work failed: %s",
                   kel_result_totext(r));
  }
}

bool dns_internal::zone_shutting_down(dns_zone_t *zone) {
  std::lock_guard<std::mutex> g(zone->lock);
  return zone->shutdown_sent;
}
