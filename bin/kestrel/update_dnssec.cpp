// The DNSSEC steps of an update: refusals that keep the zone's keys and
// chains consistent, DNSKEY and NSEC3PARAM changes turned into requests
// that the zone carries out itself, and those requests handed over after
// the commit.
#include <cstring>
#include <vector>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/update.h>
#include <dns/zone.h>

#include <dst/dst.h>

#include "update_dnssec.h"
#include "update_p.h"
#include "update_records.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool same_rdata(const dns_rdata_t *a, const dns_rdata_t *b) {
  return a->length == b->length && std::memcmp(a->data, b->data, a->length) == 0;
}

// Whether the apex holds exactly this record of the type; its TTL to *ttl.
bool apex_has(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t type, const dns_rdata_t *rd,
              dns_ttl_t *ttl = nullptr) {
  bool found = false;
  update_foreach_rr(db, ver, dns_db_origin(db), type, 0,
                    [&](const dns_rdata_t *have, dns_ttl_t havettl) {
                      if (!found && same_rdata(have, rd)) {
                        found = true;
                        if (ttl != nullptr) *ttl = havettl;
                      }
                      return KEL_R_SUCCESS;
                    });
  return found;
}

dns_rdata_t record(unsigned char *data, unsigned int length, dns_rdataclass_t rdclass,
                   dns_rdatatype_t type) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  kel_region_t region{data, length};
  dns_rdata_fromregion(&rd, rdclass, type, &region);
  return rd;
}

// The tuple goes to the tail with a plain append, so a delete and an add of one record both stay
// instead of cancelling out. A caller walking the list must save the next tuple first.
void move_back(dns_diff_t *from, dns_difftuple_t *t, dns_diff_t *to) {
  dns_diff_unlink(from, t);
  dns_diff_append(to, &t);
}

// A key for signing: the zone-key owner bits, and authentication allowed.
bool is_zone_key(const dns_rdata_t *rd) {
  // The length test also covers callers, which read the algorithm at byte 3 once this returns
  // true. Flags 0x0101 give 0x0101 & 0x8300 = 0x0100 and pass; 0x8100 keeps its top bit and fails.
  if (rd->length < 4) return false;
  unsigned int flags = (unsigned(rd->data[0]) << 8) | rd->data[1];
  return (flags & 0x8300) == 0x0100;
}

}  // namespace

unsigned int update_get_iterations(dns_db_t *db, dns_dbversion_t *ver,
                                   dns_rdatatype_t privatetype) {
  unsigned int iterations = 0;
  const dns_name_t *origin = dns_db_origin(db);
  update_foreach_rr(db, ver, origin, dns_rdatatype_nsec3param, 0,
                    [&](const dns_rdata_t *rd, dns_ttl_t) {
                      if (rd->length >= 4 && (rd->data[1] & DNS_NSEC3FLAG_REMOVE) == 0) {
                        // Bytes 2 and 3 hold the iteration count, high byte first: 0x00 0x96 is 0
                        // * 256 + 150 = 150. Records marked for removal were filtered out by the
                        // test above.
                        unsigned int it = (unsigned(rd->data[2]) << 8) | rd->data[3];
                        if (it > iterations) iterations = it;
                      }
                      return KEL_R_SUCCESS;
                    });
  if (privatetype == 0) return iterations;
  update_foreach_rr(db, ver, origin, privatetype, 0, [&](const dns_rdata_t *rd, dns_ttl_t) {
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    // The private type also carries the key requests of update_add_signing_records; records that
    // do not convert to NSEC3 parameters are skipped. The length check ensures that bytes 1 to 3
    // of buf were written.
    if (dns_nsec3param_fromprivate(rd, &param, buf, sizeof(buf)) && param.length >= 4 &&
        (buf[1] & DNS_NSEC3FLAG_REMOVE) == 0) {
      unsigned int it = (unsigned(buf[2]) << 8) | buf[3];
      if (it > iterations) iterations = it;
    }
    return KEL_R_SUCCESS;
  });
  return iterations;
}

kel_result_t update_check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                 dns_dbversion_t *ver, dns_diff_t *diff) {
  bool nseconly = false, nsec3 = false;
  // The diff is searched first, up to the first hit of either kind. Whichever of the two is still
  // unset afterwards is looked up in the version, so one hit does not hide the other.
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->op != DNS_DIFFOP_ADD) continue;
    if (t->rdata.type == dns_rdatatype_dnskey && t->rdata.length >= 4 &&
        dns_nsec_isnseconlyalg(t->rdata.data[3])) {
      nseconly = true;
      break;
    }
    if (t->rdata.type == dns_rdatatype_nsec3param) {
      nsec3 = true;
      break;
    }
  }
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  kel_result_t result;
  if (!nseconly) {
    result = dns_nsec_nseconly(db, ver, &nseconly);
    if (result == KEL_R_NOTFOUND) {
      nseconly = false;
    } else if (result != KEL_R_SUCCESS) {
      return result;
    }
  }
  if (!nsec3) {
    result = dns_nsec3_activex(db, ver, false, privatetype, &nsec3);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (nseconly && nsec3) {
    update_log(client, zone, KEL_LOG_ERROR, "NSEC only DNSKEYs and NSEC3 chains not allowed");
    return DNS_R_REFUSED;
  }
  unsigned int iterations = update_get_iterations(db, ver, privatetype);
  unsigned int limit = 0;
  result = dns_nsec3_maxiterations(db, ver, client->mctx, &limit);
  if (result != KEL_R_SUCCESS) return result;
  // A limit of 0 sets no bound. Otherwise the limit itself is still allowed: with a limit of 150,
  // 150 iterations pass and 151 are refused.
  if (limit != 0 && iterations > limit) {
    update_log(client, zone, KEL_LOG_ERROR, "too many NSEC3 iterations (%u) for weakest DNSKEY (%u)",
               iterations, limit);
    return DNS_R_REFUSED;
  }
  return KEL_R_SUCCESS;
}

kel_result_t update_add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype,
                                        dns_dbversion_t *ver, dns_diff_t *diff) {
  dns_diff_t temp;
  // The DNSKEY changes are set aside in temp so that they can be paired with one another. Every
  // tuple ends up back in diff, on failure too, so temp needs no clearing.
  dns_diff_init(diff->mctx, &temp);
  for (dns_difftuple_t *t = diff->tuples.head, *next; t != nullptr; t = next) {
    next = t->link.next;
    if (t->rdata.type == dns_rdatatype_dnskey) move_back(diff, t, &temp);
  }
  // A delete and an add of the same key is a TTL change: nothing to sign.
  for (bool again = true; again;) {
    // Moving a pair out breaks the walk over temp, so the search starts again from the head after
    // a hit. If a key is deleted at TTL 300 and added at 600, both tuples return to diff and the
    // request loop below never sees them.
    again = false;
    for (dns_difftuple_t *t = temp.tuples.head; t != nullptr && !again; t = t->link.next) {
      if (t->op != DNS_DIFFOP_ADD) continue;
      for (dns_difftuple_t *d = temp.tuples.head; d != nullptr; d = d->link.next) {
        if (d->op == DNS_DIFFOP_DEL && dns_name_equal(&d->name, &t->name) &&
            same_rdata(&d->rdata, &t->rdata)) {
          move_back(&temp, d, diff);
          move_back(&temp, t, diff);
          again = true;
          break;
        }
      }
    }
  }
  const dns_name_t *origin = dns_db_origin(db);
  kel_result_t result = KEL_R_SUCCESS;
  while (dns_difftuple_t *t = temp.tuples.head) {
    bool deleted = t->op == DNS_DIFFOP_DEL;
    Bytes key(t->rdata.data, t->rdata.data + t->rdata.length);
    dns_rdataclass_t rdclass = t->rdata.rdclass;
    move_back(&temp, t, diff);
    // A failure does not end the loop: the remaining tuples still have to return to diff, though
    // without further requests.
    if (result != KEL_R_SUCCESS || privatetype == 0) continue;
    dns_rdata_t keyrd = record(key.data(), unsigned(key.size()), rdclass, dns_rdatatype_dnskey);
    if (!is_zone_key(&keyrd)) continue;
    kel_region_t region{key.data(), static_cast<unsigned int>(key.size())};
    unsigned int alg = key[3];
    std::uint16_t tag = dst_region_computeid(&region, alg);
    // The request is the algorithm, the key tag with its high byte first, a removal flag and a
    // completion flag. Algorithm 13 with tag 12345 (0x3039) gives 0d 30 39 00 00 for an added key
    // and 0d 30 39 01 00 for a deleted one.
    unsigned char buf[5] = {static_cast<unsigned char>(alg), static_cast<unsigned char>(tag >> 8),
                            static_cast<unsigned char>(tag & 0xff),
                            static_cast<unsigned char>(deleted ? 1 : 0), 0};
    dns_rdata_t request = record(buf, sizeof(buf), rdclass, privatetype);
    if (apex_has(db, ver, privatetype, &request)) continue;
    result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &request);
    if (result != KEL_R_SUCCESS) continue;
    // A record that marks the same work as completed would contradict the new request, so it is
    // deleted. It differs in the last byte alone, and the deletion names the TTL under which it is
    // stored.
    unsigned char done[5];
    std::memcpy(done, buf, sizeof(done));
    done[4] = 1;
    dns_rdata_t completed = record(done, sizeof(done), rdclass, privatetype);
    dns_ttl_t ttl = 0;
    if (apex_has(db, ver, privatetype, &completed, &ttl))
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, origin, ttl, &completed);
  }
  return result;
}

namespace {

// The chain request of param with its flags byte replaced: the private
// record points into buf.
struct ChainRequest {
  // One byte more than the parameters need, for the byte that the private form puts in front of
  // them. rdata points into this object, so a copied ChainRequest would refer to the buffer of the
  // original.
  unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
  dns_rdata_t rdata = DNS_RDATA_INIT;
  ChainRequest(const dns_rdata_t *param, unsigned int flags, dns_rdatatype_t privatetype) {
    // The flags are replaced in a copy, so the caller's record stays as it is. param must hold at
    // least two bytes, as byte 1 is written.
    Bytes p(param->data, param->data + param->length);
    p[1] = static_cast<unsigned char>(flags);
    dns_rdata_t withflags = record(p.data(), unsigned(p.size()), param->rdclass,
                                   dns_rdatatype_nsec3param);
    dns_nsec3param_toprivate(&withflags, &rdata, privatetype, buf, sizeof(buf));
  }
};

// Adds the chain request for param with flags (unless it is there).
kel_result_t add_chain_request(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                               dns_rdatatype_t privatetype, const dns_rdata_t *param,
                               unsigned int flags) {
  ChainRequest req(param, flags, privatetype);
  if (apex_has(db, ver, privatetype, &req.rdata)) return KEL_R_SUCCESS;
  return update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, dns_db_origin(db), 0, &req.rdata);
}

bool chain_request_exists(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                          const dns_rdata_t *param, unsigned int flags, dns_ttl_t *ttl) {
  ChainRequest req(param, flags, privatetype);
  return apex_has(db, ver, privatetype, &req.rdata, ttl);
}

kel_result_t delete_chain_request(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                  dns_rdatatype_t privatetype, const dns_rdata_t *param,
                                  unsigned int flags, dns_ttl_t ttl) {
  ChainRequest req(param, flags, privatetype);
  return update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, dns_db_origin(db), ttl, &req.rdata);
}

// Equal but for the flags byte.
bool same_but_flags(const dns_rdata_t *a, const dns_rdata_t *b) {
  // Four bytes are the fixed part: hash, flags and two of iterations; the salt follows. Thus 01 00
  // 00 0a 00 and 01 01 00 0a 00 count as the same chain.
  if (a->length != b->length || a->length < 4) return false;
  return a->data[0] == b->data[0] && a->data[2] == b->data[2] && a->data[3] == b->data[3] &&
         std::memcmp(a->data + 4, b->data + 4, a->length - 4) == 0;
}

}  // namespace

kel_result_t update_add_nsec3param_records(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                           dns_dbversion_t *ver, dns_diff_t *diff) {
  update_log(client, zone, KEL_LOG_DEBUG(3), "checking for NSEC3PARAM changes");
  const dns_name_t *origin = dns_db_origin(db);
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  dns_diff_t temp;
  // The version already holds the client's changes, so keeping the NSEC3PARAM set means applying
  // the opposite change. update_one_rr does that and records it; putting the client's tuple back
  // with dns_diff_appendminimal then cancels the two if their TTLs agree, and the diff shows no
  // change to that record.
  dns_diff_init(diff->mctx, &temp);
  for (dns_difftuple_t *t = diff->tuples.head, *next; t != nullptr; t = next) {
    next = t->link.next;
    if (t->rdata.type == dns_rdatatype_nsec3param && dns_name_equal(&t->name, origin))
      move_back(diff, t, &temp);
  }
  bool ttlknown = false;
  dns_ttl_t ttl = 0;
  // The first addition met settles the TTL, and later calls leave it. An addition carries the TTL
  // that the set has after the update, which its reversal has to match.
  auto fix_ttl = [&](const dns_difftuple_t *t) {
    if (!ttlknown) {
      ttl = t->ttl;
      ttlknown = true;
    }
  };
  // TTL changes go through as they are.
  for (bool again = true; again;) {
    again = false;
    for (dns_difftuple_t *t = temp.tuples.head; t != nullptr && !again; t = t->link.next) {
      if (t->op != DNS_DIFFOP_ADD) continue;
      fix_ttl(t);
      for (dns_difftuple_t *d = temp.tuples.head; d != nullptr; d = d->link.next) {
        if (d->op == DNS_DIFFOP_DEL && same_rdata(&d->rdata, &t->rdata)) {
          move_back(&temp, d, diff);
          move_back(&temp, t, diff);
          again = true;
          break;
        }
      }
    }
  }
  kel_result_t result = KEL_R_SUCCESS;
  // Flags of our own bookkeeping are no client's to set: undone.
  for (dns_difftuple_t *t = temp.tuples.head, *next; t != nullptr && result == KEL_R_SUCCESS;
       t = next) {
    next = t->link.next;
    // Bit 0x01 is the one flag a client may set: 0x00 and 0x01 go on to the steps below. A value
    // such as 0x80, or a record too short to have flags, is reversed.
    if (t->rdata.length >= 2 && (t->rdata.data[1] & ~0x01U) == 0) continue;
    dns_diffop_t op = t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
    result = update_one_rr(db, ver, diff, op, &t->name, ttlknown ? ttl : t->ttl, &t->rdata);
    dns_diff_unlink(&temp, t);
    dns_diff_appendminimal(diff, &t);
  }
  // Additions become requests to build a chain; the NSEC3PARAM set stays
  // as it is until the chain is complete.
  for (dns_difftuple_t *t = temp.tuples.head, *next; t != nullptr && result == KEL_R_SUCCESS;
       t = next) {
    next = t->link.next;
    if (t->op != DNS_DIFFOP_ADD) continue;
    fix_ttl(t);
    for (bool again = true; again;) {
      again = false;
      for (dns_difftuple_t *d = temp.tuples.head; d != nullptr; d = d->link.next) {
        // Adding a record that differs in flags alone replaces the old one (update_replaces_p),
        // which leaves such a deletion here. It goes back to diff as it is, so the last loop does
        // not ask to remove the chain being requested.
        if (d->op == DNS_DIFFOP_DEL && same_but_flags(&d->rdata, &t->rdata)) {
          // The deletion may be the tuple the outer loop goes to next; without this step that loop
          // would carry on in diff.
          if (d == next) next = d->link.next;
          move_back(&temp, d, diff);
          again = true;
          break;
        }
      }
    }
    if (privatetype != 0) {
      unsigned int flags = t->rdata.data[1] | DNS_NSEC3FLAG_CREATE;
      bool nseconly = false;
      kel_result_t r = dns_nsec_nseconly(db, ver, &nseconly);
      // INITIAL marks a request made while the version has no DNSKEY set or holds an NSEC-only
      // key, which cannot go with an NSEC3 chain.
      if (r == KEL_R_NOTFOUND || (r == KEL_R_SUCCESS && nseconly)) flags |= DNS_NSEC3FLAG_INITIAL;
      else if (r != KEL_R_SUCCESS) result = r;
      if (result == KEL_R_SUCCESS)
        result = add_chain_request(db, ver, diff, privatetype, &t->rdata, flags);
      dns_ttl_t oldttl = 0;
      // Flipping bit 0x01 finds the same request with the opposite choice. It is deleted so that
      // two requests for one chain do not stand side by side.
      if (result == KEL_R_SUCCESS &&
          chain_request_exists(db, ver, privatetype, &t->rdata, flags ^ 0x01, &oldttl))
        result = delete_chain_request(db, ver, diff, privatetype, &t->rdata, flags ^ 0x01,
                                      oldttl);
      // A removal of the chain still under way gives way to this later
      // request, whichever flags it was asked with.
      for (unsigned int extra : {0U, 0x01U, unsigned(DNS_NSEC3FLAG_NONSEC),
                                 0x01U | DNS_NSEC3FLAG_NONSEC}) {
        const unsigned int removal = DNS_NSEC3FLAG_REMOVE | extra;
        if (result == KEL_R_SUCCESS &&
            chain_request_exists(db, ver, privatetype, &t->rdata, removal, &oldttl))
          result = delete_chain_request(db, ver, diff, privatetype, &t->rdata, removal, oldttl);
      }
    }
    if (result == KEL_R_SUCCESS)
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, &t->name, ttl, &t->rdata);
    dns_diff_unlink(&temp, t);
    dns_diff_appendminimal(diff, &t);
  }
  // Deletions become requests to remove the chain, the set again stays.
  while (dns_difftuple_t *t = temp.tuples.head) {
    if (result == KEL_R_SUCCESS && privatetype != 0) {
      unsigned int flags = t->rdata.data[1] | DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC;
      dns_ttl_t unused = 0;
      // A stored removal that carries NONSEC is enough. Otherwise the bit is cleared and a plain
      // removal is requested, which add_chain_request skips if that one is stored already.
      if (!chain_request_exists(db, ver, privatetype, &t->rdata, flags, &unused)) {
        flags &= ~DNS_NSEC3FLAG_NONSEC;
        result = add_chain_request(db, ver, diff, privatetype, &t->rdata, flags);
      }
    }
    if (result == KEL_R_SUCCESS)
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, &t->name, ttl, &t->rdata);
    dns_diff_unlink(&temp, t);
    dns_diff_appendminimal(diff, &t);
  }
  return result;
}

bool update_isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype) {
  if (dns_db_issecure(db)) return true;
  bool nsec = false, nsec3 = false;
  if (dns_private_chains(db, ver, privatetype, &nsec, &nsec3) != KEL_R_SUCCESS) return false;
  return nsec || nsec3;
}

namespace {

bool diff_adds(const dns_diff_t *diff, const dns_rdata_t *rdata) {
  for (const dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next)
    if (t->op == DNS_DIFFOP_ADD && same_rdata(&t->rdata, rdata)) return true;
  return false;
}

// A removal the update took back (its chain asked for again) may leave a
// build request that was there before it: the build's work ended when the
// removal overtook it, so it is given work again.
void resume_overtaken_builds(ns_client_t *client, dns_zone_t *zone, const dns_diff_t *diff,
                             dns_rdatatype_t privatetype) {
  dns_db_t *db = nullptr;
  for (const dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->op != DNS_DIFFOP_DEL || t->rdata.type != privatetype) continue;
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    if (!dns_nsec3param_fromprivate(&t->rdata, &param, buf, sizeof(buf)) ||
        (buf[1] & DNS_NSEC3FLAG_REMOVE) == 0)
      continue;
    if (db == nullptr && dns_zone_getdb(zone, &db) != KEL_R_SUCCESS) return;
    for (unsigned int extra : {0U, 0x01U, unsigned(DNS_NSEC3FLAG_INITIAL),
                               0x01U | DNS_NSEC3FLAG_INITIAL}) {
      // The build may have been stored with either of two optional flags, hence the four tries.
      // The null version reads the committed state: a build that is no longer there needs no work.
      ChainRequest build(&param, DNS_NSEC3FLAG_CREATE | extra, privatetype);
      if (!apex_has(db, nullptr, privatetype, &build.rdata) || diff_adds(diff, &build.rdata))
        continue;
      Bytes p(param.data, param.data + param.length);
      p[1] = static_cast<unsigned char>(DNS_NSEC3FLAG_CREATE | extra);
      dns_rdata_t asked = record(p.data(), unsigned(p.size()), param.rdclass,
                                 dns_rdatatype_nsec3param);
      kel_result_t r = dns_zone_addnsec3chain(zone, &asked);
      if (r != KEL_R_SUCCESS)
        update_log(client, zone, KEL_LOG_ERROR, "dns_zone_addnsec3chain failed: %s",
                   kel_result_totext(r));
    }
  }
  if (db != nullptr) dns_db_detach(&db);
}

}  // namespace

void update_signing_requests(ns_client_t *client, dns_zone_t *zone, dns_diff_t *diff) {
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->rdata.type != dns_rdatatype_dnskey || !is_zone_key(&t->rdata)) continue;
    kel_region_t region{t->rdata.data, t->rdata.length};
    unsigned int alg = t->rdata.data[3];
    std::uint16_t tag = dst_region_computeid(&region, alg);
    // The tag is computed as in update_add_signing_records, so it matches the stored request. A
    // failure is logged and the walk goes on, since the update is already committed.
    kel_result_t r = dns_zone_signwithkey(zone, alg, tag, t->op == DNS_DIFFOP_DEL);
    if (r != KEL_R_SUCCESS)
      update_log(client, zone, KEL_LOG_ERROR, "dns_zone_signwithkey failed: %s",
                 kel_result_totext(r));
  }
  if (privatetype == 0) return;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->op != DNS_DIFFOP_ADD || t->rdata.type != privatetype) continue;
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    // Records that are not chain requests are passed over, as is one with zero flags, which asks
    // neither to build nor to remove.
    if (!dns_nsec3param_fromprivate(&t->rdata, &param, buf, sizeof(buf)) || buf[1] == 0)
      continue;
    kel_result_t r = dns_zone_addnsec3chain(zone, &param);
    if (r != KEL_R_SUCCESS)
      update_log(client, zone, KEL_LOG_ERROR, "dns_zone_addnsec3chain failed: %s",
                 kel_result_totext(r));
  }
  resume_overtaken_builds(client, zone, diff, privatetype);
}

void update_log_cb(void *arg, dns_zone_t *zone, int level, const char *message) {
  // The message is passed as an argument and not as the format, so a percent sign in it is printed
  // as it is.
  update_log(static_cast<ns_client_t *>(arg), zone, level, "%s", message);
}
