// Reading the chain requests the zone keeps at its apex as private-type
// records, and walking a tree of the zone in batches: what the background
// chain work and the updates that happen while it runs both need.
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "signing_p.h"

namespace dns_signing {

bool parse_chain_request(const unsigned char *p, std::size_t length, ChainRequest *out) {
  // Byte 4 is the salt length, so it may be read only after the first test; the second makes sure
  // the whole salt is there. Bytes after the salt are ignored, and *out is untouched on failure.
  if (length < 5 || length < 5u + p[4]) return false;
  out->chain.hash = p[0];
  out->flags = p[1];
  // Iterations are stored high byte first. The bytes 01 01 00 0A 02 AB CD give hash 1, flags 1, 10
  // iterations, salt AB CD and opt-out set.
  out->chain.iterations = (unsigned(p[2]) << 8) | p[3];
  out->chain.salt.assign(p + 5, p + 5 + p[4]);
  out->chain.optout = (p[1] & 0x01) != 0;
  return true;
}

bool same_chain(const Nsec3Chain &a, const Nsec3Chain &b) {
  // Opt-out is left out: hash, iterations and salt alone decide the hashed names, so requests
  // differing only in that flag mean the same chain.
  return a.hash == b.hash && a.iterations == b.iterations && a.salt == b.salt;
}

std::vector<std::vector<unsigned char>> apex_records(ZoneSigner *zs, dns_rdatatype_t type) {
  std::vector<std::vector<unsigned char>> out;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  // Type 0 stands for "no such type" and gives an empty result, as does a missing set.
  if (type == 0 || !zs->findset(zs->origin(), type, 0, &rds, false)) return out;
  for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(&rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    // The bytes are copied because the record data must not be used after the set is
    // disassociated.
    out.emplace_back(rd.data, rd.data + rd.length);
  }
  dns_rdataset_disassociate(&rds);
  return out;
}

namespace {

// The chain requests among the zone's private records.
std::vector<ChainRequest> chain_requests(ZoneSigner *zs, dns_rdatatype_t privatetype) {
  std::vector<ChainRequest> out;
  for (const auto &bytes : apex_records(zs, privatetype)) {
    dns_rdata_t priv = DNS_RDATA_INIT;
    kel_region_t region{const_cast<unsigned char *>(bytes.data()),
                        static_cast<unsigned int>(bytes.size())};
    dns_rdata_fromregion(&priv, dns_db_class(zs->db()), privatetype, &region);
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    ChainRequest req;
    // Private records that are not chain requests fail the conversion and are skipped. `buf` is
    // used anew for each record; the parsed request has its own copy of the salt.
    if (dns_nsec3param_fromprivate(&priv, &param, buf, sizeof(buf)) &&
        parse_chain_request(param.data, param.length, &req))
      out.push_back(std::move(req));
  }
  return out;
}

bool removal_asked(const std::vector<ChainRequest> &reqs, const Nsec3Chain &chain) {
  for (const ChainRequest &q : reqs)
    if ((q.flags & DNS_NSEC3FLAG_REMOVE) != 0 && same_chain(q.chain, chain)) return true;
  return false;
}

}  // namespace

std::vector<Nsec3Chain> ZoneSigner::buildingchains(dns_rdatatype_t privatetype) {
  std::vector<Nsec3Chain> out;
  if (privatetype == 0) return out;
  std::vector<ChainRequest> reqs = chain_requests(this, privatetype);
  for (const ChainRequest &q : reqs) {
    // Only pure creation requests count; a record with both flags is treated as a removal.
    if ((q.flags & DNS_NSEC3FLAG_CREATE) == 0 || (q.flags & DNS_NSEC3FLAG_REMOVE) != 0) continue;
    if (!dns_nsec3_supportedhash(q.chain.hash) || removal_asked(reqs, q.chain)) continue;
    bool listed = false;
    // Repeated requests for one chain are listed once; the first one's opt-out setting is kept.
    for (const Nsec3Chain &c : out) listed = listed || same_chain(c, q.chain);
    if (!listed) out.push_back(q.chain);
  }
  return out;
}

bool ZoneSigner::nsecpending(dns_rdatatype_t privatetype) {
  if (privatetype == 0) return false;
  // True when removing NSEC3 leaves the zone to fall back on NSEC: some removal must lack the
  // NONSEC flag, no usable chain may be under construction, and each existing chain must itself be
  // marked for removal.
  std::vector<ChainRequest> reqs = chain_requests(this, privatetype);
  bool wanted = false;
  for (const ChainRequest &q : reqs)
    wanted = wanted || ((q.flags & DNS_NSEC3FLAG_REMOVE) != 0 &&
                        (q.flags & DNS_NSEC3FLAG_NONSEC) == 0);
  if (!wanted) return false;
  // A chain being built takes the place of the one removed.
  for (const ChainRequest &q : reqs)
    if ((q.flags & DNS_NSEC3FLAG_CREATE) != 0 && (q.flags & DNS_NSEC3FLAG_REMOVE) == 0 &&
        dns_nsec3_supportedhash(q.chain.hash) && !removal_asked(reqs, q.chain))
      return false;
  // Only when no complete NSEC3 chain would be left.
  for (const Nsec3Chain &c : nsec3chains())
    if (!removal_asked(reqs, c)) return false;
  return true;
}

kel_result_t sign_changed(ZoneSigner *zs, const std::set<OwnedName> &changed,
                          dns_rdatatype_t type, bool nsec3tree) {
  std::vector<ZoneSigner::SetRef> sets;
  // Each changed name is paired with the one record type whose set has to be signed again.
  for (const OwnedName &n : changed) sets.emplace_back(n.name, type);
  return zs->signsets(sets, nsec3tree);
}

// Renews the apex entry in the NSEC chain, if there is one, and in each NSEC3 chain, then signs
// what changed.
kel_result_t fix_apex(ZoneSigner *zs, dns_rdatatype_t privatetype) {
  std::set<OwnedName> apex{OwnedName(zs->origin())};
  dns_ttl_t ttl = zs->soaminimum();
  kel_result_t r = KEL_R_SUCCESS;
  if (zs->hasnsec()) {
    std::set<OwnedName> changed;
    r = zs->fixnsec(apex, ttl, &changed);
    if (r == KEL_R_SUCCESS) r = sign_changed(zs, changed, dns_rdatatype_nsec, false);
  }
  std::vector<Nsec3Chain> chains = zs->nsec3chains();
  // Chains still being built are included, so that their apex entry does not fall behind while the
  // background work goes on.
  for (Nsec3Chain &c : zs->buildingchains(privatetype)) chains.push_back(std::move(c));
  for (const Nsec3Chain &c : chains) {
    // Also stops the loop when the NSEC step above failed; the first error is the one returned.
    if (r != KEL_R_SUCCESS) break;
    std::set<OwnedName> changed;
    r = zs->fixnsec3(c, apex, ttl, &changed);
    if (r == KEL_R_SUCCESS) r = sign_changed(zs, changed, dns_rdatatype_nsec3, true);
  }
  return r;
}

kel_result_t tree_batch(dns_db_t *db, bool nsec3tree, std::optional<OwnedName> *from,
                        unsigned int max, std::vector<OwnedName> *names, bool *atend) {
  *atend = false;
  dns_dbiterator_t *it = nullptr;
  kel_result_t r = dns_db_createiterator(db, nsec3tree ? DNS_DB_NSEC3ONLY : DNS_DB_NONSEC3, &it);
  if (r != KEL_R_SUCCESS) return r;
  // `from` is the first name not yet handed out. With names a to e and max 2, the calls yield a,
  // b, then c, d, then e, and the last one sets *atend and resets `from`.
  r = *from ? dns_dbiterator_seek(it, (*from)->name) : dns_dbiterator_first(it);
  if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;  // the name went: the one after it
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  // The limit is on the vector's total size, so names already in it count towards max.
  while (names->size() < max) {
    if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    if (dns_dbiterator_current(it, nullptr, name) == KEL_R_NOMORE) {
      *atend = true;
      break;
    }
    names->emplace_back(name);
    r = dns_dbiterator_next(it);
  }
  // Needed when the last name also filled the batch: the loop then ends on size before it can
  // notice the end.
  if (!*atend && r == KEL_R_NOMORE) *atend = true;
  if (*atend) {
    from->reset();
    r = KEL_R_SUCCESS;
  } else if (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
    // Remembers where the next call resumes. On an error `from` keeps its old value, though
    // `names` may already have grown.
    r = dns_dbiterator_current(it, nullptr, name);
    if (r == DNS_R_NEWORIGIN) r = KEL_R_SUCCESS;
    if (r == KEL_R_SUCCESS) from->emplace(name);
  }
  dns_dbiterator_destroy(&it);
  return r;
}

}  // namespace dns_signing
