// An update to a signed zone: the RRsets it touched signed again and the
// chains mended, all of it in the update's own diff; and the chain
// removals a zone going insecure leaves for its maintenance.
#include <dns/update.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <kel/log.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "signing_p.h"

using dns_signing::OwnedName;
using dns_signing::ZoneSigner;

namespace {

using TouchedSets = std::map<OwnedName, std::set<dns_rdatatype_t>>;

// Every owner in sets is also in names, but not the reverse: notebelow adds some owners to names
// alone.
void note(TouchedSets *sets, std::set<OwnedName> *names, const dns_name_t *name,
          dns_rdatatype_t type) {
  OwnedName n(name);
  (*sets)[n].insert(type);
  names->insert(n);
}

// Everything at and below a cut that came or went changes its standing:
// signed data becomes glue, or glue becomes signed data.
kel_result_t notebelow(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *cut,
                       TouchedSets *sets, std::set<OwnedName> *names) {
  dns_dbiterator_t *it = nullptr;
  // The NSEC3 nodes are left out, since their owners are hashes and say nothing about what lies
  // below the cut.
  kel_result_t r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
  if (r != KEL_R_SUCCESS) return r;
  dns_fixedname_t fcur;
  dns_name_t *cur = dns_fixedname_initname(&fcur);
  (void)dns_dbiterator_seek(it, cut);
  for (;;) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, cur);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    // Relies on the iterator's order, in which names below the cut follow it directly, so the
    // first name outside ends the walk.
    if (!dns_name_issubdomain(cur, cut)) break;
    // Chain types are not signed again as data here, but their owner still goes into names so that
    // its place in the chains is looked at.
    dns_signing::for_each_rrset_type(db, node, ver, [&](dns_rdatatype_t type) {
      if (type != 0 && !dns_signing::is_chain_type(type)) note(sets, names, cur, type);
      else names->insert(OwnedName(cur));
    });
    r = dns_dbiterator_next(it);
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
  }
  dns_dbiterator_destroy(&it);
  // KEL_R_SUCCESS here means the walk left the cut, KEL_R_NOMORE that the database ended first;
  // both are a complete walk.
  return r == KEL_R_NOMORE || r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN ? KEL_R_SUCCESS : r;
}

void logto(dns_updatelogfunc_t logcb, void *arg, dns_zone_t *zone, int level,
           const char *message) {
  if (logcb != nullptr)
    logcb(arg, zone, level, message);
  else
    dns_zone_log(zone, level, "%s", message);
}

}  // namespace

// Order matters: keys first, then what was touched, then the data signatures, and last the chains
// with their own signatures. The first failure is returned with no rollback here, so newver and
// diff may already hold part of the work.
kel_result_t dns_update_signatures(dns_updatelogfunc_t logcb, void *arg, dns_db_t *db,
                                   dns_zone_t *zone, dns_dbversion_t *oldver,
                                   dns_dbversion_t *newver, dns_diff_t *diff,
                                   std::uint32_t sigvalidityinterval) {
  (void)oldver;
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  ZoneSigner zs(db, newver, diff, diff->mctx);
  kel_result_t r = zs.loadkeys(dns_zone_getkeydirectory(zone), now);
  // Without keys, signset would delete the old signatures and add none, so an empty key set ends
  // the update before anything is changed.
  if (r == KEL_R_SUCCESS && zs.nkeys() == 0) r = KEL_R_NOTFOUND;
  if (r != KEL_R_SUCCESS) {
    logto(logcb, arg, zone, KEL_LOG_ERROR, "could not get zone keys for secure dynamic update");
    return r;
  }
  // An hour back covers secondaries and validators whose clocks lag.
  zs.settimes(now - 3600, now + sigvalidityinterval);
  unsigned int options = dns_zone_getoptions(zone);
  zs.setkeyrules((options & DNS_ZONEOPT_UPDATECHECKKSK) != 0,
                 (options & DNS_ZONEOPT_DNSKEYKSKONLY) != 0);

  // What the update touched, taken before our own changes join the diff.
  const dns_name_t *origin = dns_db_origin(db);
  // Sets and maps drop repeats: five tuples of one RRset lead to one signing, not five.
  TouchedSets sets;
  std::set<OwnedName> names;
  std::set<OwnedName> cuts;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    dns_rdatatype_t type = t->rdata.type;
    if (dns_signing::is_chain_type(type)) continue;
    note(&sets, &names, &t->name, type);
    // The tuple's operation is not looked at, so a cut added and a cut removed both count. NS at
    // the apex is no cut, while a DNAME counts there too and then brings in the whole zone.
    if ((type == dns_rdatatype_ns && !dns_name_equal(&t->name, origin)) ||
        type == dns_rdatatype_dname)
      cuts.insert(OwnedName(&t->name));
  }
  for (const OwnedName &cut : cuts)
    if ((r = notebelow(db, newver, cut.name, &sets, &names)) != KEL_R_SUCCESS) return r;

  for (const auto &[name, types] : sets) {
    for (dns_rdatatype_t type : types) {
      // A set the update emptied may pass through signset as well: its old signatures go, findset
      // finds nothing and no new ones are made. A set that must not be signed, such as glue under
      // a new cut, only loses its signatures.
      r = zs.signable(name.name, type) ? zs.signset(name.name, type, false)
                                       : zs.deletesigs(name.name, type, false);
      if (r != KEL_R_SUCCESS) return r;
    }
  }

  dns_ttl_t ttl = zs.soaminimum();
  // Chains the background work is building are kept right as well, so
  // they are whole for the names it has passed already.
  const dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  // A finished NSEC chain takes precedence; only without one is a pending build looked for, and
  // fixnsec is told which case it has.
  const bool nsecbuilding = !zs.hasnsec() && zs.nsecpending(privatetype);
  if (zs.hasnsec() || nsecbuilding) {
    // Receives the owners whose NSEC changed, which can include names the update never touched,
    // such as the predecessor of a new name. Their signatures no longer match and are made again.
    std::set<OwnedName> changed;
    if ((r = zs.fixnsec(names, ttl, &changed, nsecbuilding)) != KEL_R_SUCCESS) return r;
    for (const OwnedName &n : changed)
      if ((r = zs.signset(n.name, dns_rdatatype_nsec, false)) != KEL_R_SUCCESS) return r;
  }
  std::vector<dns_signing::Nsec3Chain> chains = zs.nsec3chains();
  for (dns_signing::Nsec3Chain &c : zs.buildingchains(privatetype)) {
    bool listed = false;
    // A chain can be both complete and listed as building; taking it once keeps it from being
    // mended and signed twice.
    for (const dns_signing::Nsec3Chain &d : chains)
      listed = listed || dns_signing::same_chain(c, d);
    if (!listed) chains.push_back(std::move(c));
  }
  for (const dns_signing::Nsec3Chain &chain : chains) {
    std::set<OwnedName> changed;
    if ((r = zs.fixnsec3(chain, names, ttl, &changed)) != KEL_R_SUCCESS) return r;
    // The last argument sends signset to the NSEC3 tree, where these hashed owners live apart from
    // the ordinary names.
    for (const OwnedName &n : changed)
      if ((r = zs.signset(n.name, dns_rdatatype_nsec3, true)) != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

namespace dns_signing {

kel_result_t delete_chains(ZoneSigner *zs, dns_rdatatype_t privatetype, bool nonsec,
                           const Nsec3Chain *keep) {
  // With no private type there is no record to carry a request, so this succeeds without asking
  // for any removal.
  if (privatetype == 0) return KEL_R_SUCCESS;
  dns_db_t *db = zs->db();
  const dns_name_t *origin = zs->origin();
  std::vector<std::vector<unsigned char>> params = apex_records(zs, dns_rdatatype_nsec3param);
  std::vector<std::vector<unsigned char>> existing = apex_records(zs, privatetype);
  for (auto &e : existing) {
    // A chain still being built is removed as well.
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t region{e.data(), static_cast<unsigned int>(e.size())};
    dns_rdata_fromregion(&rd, dns_db_class(db), privatetype, &region);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    // Only requests to create add a chain here; a removal already requested is left to the
    // comparison with existing below.
    if (dns_nsec3param_fromprivate(&rd, &param, buf, sizeof(buf)) &&
        (buf[1] & DNS_NSEC3FLAG_CREATE) != 0)
      params.emplace_back(param.data, param.data + param.length);
  }
  for (auto &p : params) {
    ChainRequest q;
    // Five bytes are the fixed part: algorithm, flags, two of iterations and the salt length. The
    // check also makes the write to p[1] valid.
    if (p.size() < 5 || !parse_chain_request(p.data(), p.size(), &q)) continue;
    if (keep != nullptr && same_chain(q.chain, *keep)) continue;
    // The flags are replaced, not added to, so a create request loses its create bit. For example
    // 01 00 00 0A 01 AB keeps all but its second byte, and the same chain found as NSEC3PARAM and
    // as a create request yields identical bytes.
    p[1] = static_cast<unsigned char>(DNS_NSEC3FLAG_REMOVE | (nonsec ? DNS_NSEC3FLAG_NONSEC : 0));
    dns_rdata_t param = DNS_RDATA_INIT;
    kel_region_t region{p.data(), static_cast<unsigned int>(p.size())};
    dns_rdata_fromregion(&param, dns_db_class(db), dns_rdatatype_nsec3param, &region);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
    dns_rdata_t priv = DNS_RDATA_INIT;
    dns_nsec3param_toprivate(&param, &priv, privatetype, buf, sizeof(buf));
    std::vector<unsigned char> bytes(priv.data, priv.data + priv.length);
    bool have = false;
    // The whole record is compared, flags included, so a removal request that differs only in the
    // NONSEC flag counts as another one.
    for (const auto &e : existing) have = have || e == bytes;
    if (have) continue;
    kel_result_t r = zs->apply(DNS_DIFFOP_ADD, origin, 0, &priv);
    if (r != KEL_R_SUCCESS) return r;
    // Remembered so that a later entry of params for the same chain does not add the request a
    // second time.
    existing.push_back(bytes);
  }
  return KEL_R_SUCCESS;
}

}  // namespace dns_signing

// Each NSEC3 chain of the version gets a removal request (once), which the
// zone's maintenance carries out; nonsec asks it not to build NSEC instead.
kel_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver, dns_zone_t *zone,
                                         bool nonsec, dns_diff_t *diff) {
  // No keys are loaded because nothing is signed here: the signer only reads the apex and adds the
  // requests to the version and diff.
  ZoneSigner zs(db, ver, diff, diff->mctx);
  return dns_signing::delete_chains(&zs, dns_zone_getprivatetype(zone), nonsec);
}
