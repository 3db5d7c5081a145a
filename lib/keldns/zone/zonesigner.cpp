// The signing work on an open zone version that updates and the zone's
// own maintenance share: the zone's keys, RRsets signed again, and every
// change applied at once and put into the caller's diff, so the journal
// and IXFR carry exactly what readers see.
#include "signing_p.h"

#include <mutex>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/base32.h>
#include <kel/buffer.h>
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
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <dns/zone.h>

#include <dst/dst.h>

#include "zone_p.h"


namespace dns_signing {

// Changes an open zone version and collects in the caller's diff what was applied. open_version
// and finish_change bracket such work: the first gives a database reference and a new version, the
// last journals, commits, and announces the result. In between, use_zone_keys sets up a ZoneSigner
// with keys, times and key rules, and apply makes the changes one record at a time, passing each
// to record so that opposite changes cancel out. keysigns decides which key signs which type, and
// classify decides which names the zone may sign at all.
OwnedName::OwnedName(const dns_name_t *n) {
  name = dns_fixedname_initname(&fixed);
  RUNTIME_CHECK(dns_name_copy(n, name, nullptr) == KEL_R_SUCCESS);
}
// name points into the object's own fixed storage. A memberwise copy would leave it pointing into
// the source object, so copies go through the name instead.
OwnedName::OwnedName(const OwnedName &o) : OwnedName(o.name) {}
OwnedName &OwnedName::operator=(const OwnedName &o) {
  if (this != &o) RUNTIME_CHECK(dns_name_copy(o.name, name, nullptr) == KEL_R_SUCCESS);
  return *this;
}

// These types are products of signing; nodehasdata leaves them out when it asks whether a name has
// data of its own.
bool is_chain_type(dns_rdatatype_t type) {
  return type == dns_rdatatype_rrsig || type == dns_rdatatype_nsec ||
         type == dns_rdatatype_nsec3;
}

// The covered type is the first two bytes of the rdata, high byte first: 0x00 0x06 gives 6, SOA.
// Rdata too short to hold it gives 0.
std::uint16_t rrsig_covers(const dns_rdata_t *rdata) {
  if (rdata->length < 2) return 0;
  return static_cast<std::uint16_t>((rdata->data[0] << 8) | rdata->data[1]);
}

// boundary_ remembers the last tuple already in the diff, or null if it was empty. Tuples up to it
// are searched one by one in record, while later ones are found through mine_. Both hold pointers
// into the diff, so its tuples must not be freed elsewhere while the signer is still recording.
ZoneSigner::ZoneSigner(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, kel_mem_t *mctx)
    : db_(db), ver_(ver), diff_(diff), boundary_(diff->tuples.tail), mctx_(mctx),
      origin_(dns_db_origin(db)) {}

ZoneSigner::~ZoneSigner() {
  for (unsigned int i = 0; i < nkeys_; i++) dst_key_free(&keys_[i]);
}

// Meant to be called once per signer: the keys are stored in keys_ and freed by the destructor.
kel_result_t ZoneSigner::loadkeys(const char *directory, kel_stdtime_t now) {
  dns_dbnode_t *node = nullptr;
  kel_result_t r = dns_db_getoriginnode(db_, &node);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_dnssec_findzonekeys(db_, ver_, node, origin_, directory, now, mctx_, DNS_MAXZONEKEYS,
                              keys_, &nkeys_);
  dns_db_detachnode(db_, &node);
  return r;
}

void ZoneSigner::settimes(kel_stdtime_t inception, kel_stdtime_t expire) {
  inception_ = inception;
  expire_ = expire;
}

// The change goes into the database first, through a diff of its own, and reaches the caller's
// diff only if that worked. On failure the caller's diff is as it was.
kel_result_t ZoneSigner::apply(dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                               const dns_rdata_t *rdata) {
  dns_difftuple_t *tuple = nullptr;
  RUNTIME_CHECK(dns_difftuple_create(mctx_, op, name, ttl, rdata, &tuple) == KEL_R_SUCCESS);
  dns_diff_t one;
  dns_diff_init(mctx_, &one);
  dns_diff_append(&one, &tuple);
  kel_result_t r = dns_diff_apply(&one, db_, ver_);
  if (r == KEL_R_SUCCESS) {
    tuple = one.tuples.head;
    // Unlinked before it is recorded, since record keeps or frees the tuple itself and the clear
    // below would free it a second time.
    dns_diff_unlink(&one, tuple);
    record(tuple);
  }
  dns_diff_clear(&one);
  return r;
}

// The operation is left out on purpose, so that adding and deleting the same record give the same
// key and record can find one from the other.
std::uint64_t ZoneSigner::identity(const dns_difftuple_t *t) {
  // FNV-1a over the owner (case folded), type, class, TTL and rdata.
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ULL; };
  kel_region_t r;
  dns_name_toregion(&t->name, &r);
  for (unsigned int i = 0; i < r.length; i++) {
    unsigned char c = r.base[i];
    // Folding the whole wire form is harmless to the length bytes: a label has at most 63 bytes,
    // and 'A' is 65.
    mix(c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c);
  }
  for (unsigned int v : {unsigned(t->rdata.type), unsigned(t->rdata.rdclass)}) {
    mix(static_cast<unsigned char>(v >> 8));
    mix(static_cast<unsigned char>(v));
  }
  for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<unsigned char>(t->ttl >> shift));
  for (unsigned int i = 0; i < t->rdata.length; i++) mix(t->rdata.data[i]);
  return h;
}

namespace {

// Whether two tuples are the same change but for their operation.
bool same_change(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  // The TTL counts: deleting a record with TTL 300 and adding it with 600 is no undo, and both
  // tuples stay.
  return a->ttl == b->ttl && a->rdata.type == b->rdata.type &&
         a->rdata.rdclass == b->rdata.rdclass && dns_name_equal(&a->name, &b->name) &&
         dns_rdata_compare(&a->rdata, &b->rdata) == 0;
}

}  // namespace

// As dns_diff_appendminimal: a change that undoes an earlier one of the
// diff drops both.
void ZoneSigner::record(dns_difftuple_t *t) {
  dns_diffop_t opposite = t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
  const std::uint64_t key = identity(t);
  // Equal hashes do not prove equal changes, so the predicate checks the operation and the full
  // content as well.
  if (dns_difftuple_t *o = mine_.take(key, [&](const dns_difftuple_t *c) {
        return c->op == opposite && same_change(c, t);
      })) {
    dns_diff_unlink(diff_, o);
    dns_difftuple_free(&o);
    dns_difftuple_free(&t);
    changes_--;
    return;
  }
  // Tuples that were in the diff before this signer are not in mine_, so they are walked up to
  // boundary_. With a null boundary_ there are none and the loop does not run.
  for (dns_difftuple_t *o = boundary_ != nullptr ? diff_->tuples.head : nullptr; o != nullptr;
       o = o->link.next) {
    bool last = o == boundary_;
    if (o->op == opposite && same_change(o, t)) {
      // The boundary steps back before its tuple is freed. With old tuples A and B, undoing B
      // makes A the boundary, and undoing A then makes it null. Otherwise it would point to freed
      // memory.
      if (last) boundary_ = o->link.prev;
      dns_diff_unlink(diff_, o);
      dns_difftuple_free(&o);
      dns_difftuple_free(&t);
      changes_--;
      return;
    }
    if (last) break;
  }
  // Indexed before the append, which takes the tuple over through &t.
  mine_.insert(key, t);
  dns_diff_append(diff_, &t);
  changes_++;
}

// False covers a missing node, a missing set and a lookup error alike. After true, the caller must
// disassociate rdataset.
bool ZoneSigner::findset(const dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers,
                         dns_rdataset_t *rdataset, bool nsec3tree) {
  dns_dbnode_t *node = nullptr;
  kel_result_t r = nsec3tree ? dns_db_findnsec3node(db_, name, false, &node)
                             : dns_db_findnode(db_, name, false, &node);
  if (r != KEL_R_SUCCESS) return false;
  r = dns_db_findrdataset(db_, node, ver_, type, covers, 0, rdataset, nullptr);
  dns_db_detachnode(db_, &node);
  return r == KEL_R_SUCCESS;
}

// A negative tag removes all signatures covering the type; otherwise just those matching both alg
// and tag go. Finding no signatures counts as success.
kel_result_t ZoneSigner::deletesigs(const dns_name_t *name, dns_rdatatype_t covers,
                                    bool nsec3tree, unsigned int alg, int tag) {
  dns_rdataset_t sigs;
  dns_rdataset_init(&sigs);
  if (!findset(name, dns_rdatatype_rrsig, covers, &sigs, nsec3tree)) return KEL_R_SUCCESS;
  // The signatures are copied out first, because apply changes the very set that is being walked.
  std::vector<std::vector<unsigned char>> old;
  for (kel_result_t r = dns_rdataset_first(&sigs); r == KEL_R_SUCCESS; r = dns_rdataset_next(&sigs)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&sigs, &rd);
    // Byte 2 of an RRSIG is the algorithm and bytes 16 and 17 the key tag: 0x30 0x39 is tag 12345.
    // Rdata too short to hold them cannot match.
    if (tag >= 0 && (rd.length < 18 || rd.data[2] != alg ||
                     ((rd.data[16] << 8) | rd.data[17]) != tag))
      continue;
    old.emplace_back(rd.data, rd.data + rd.length);
  }
  dns_ttl_t ttl = sigs.ttl;
  dns_rdataclass_t rdclass = sigs.rdclass;
  dns_rdataset_disassociate(&sigs);
  for (auto &bytes : old) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    kel_region_t region{bytes.data(), static_cast<unsigned int>(bytes.size())};
    dns_rdata_fromregion(&rd, rdclass, dns_rdatatype_rrsig, &region);
    kel_result_t r = apply(DNS_DIFFOP_DEL, name, ttl, &rd);
    // Deletions made before the failure remain in the version and the diff, so the caller has to
    // pass the error on for the version to be closed without a commit.
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

// Which keys sign which sets follows the usual split: with the KSK check
// on, a KSK signs only the DNSKEY set where its algorithm has a ZSK, and
// with KSK-only the DNSKEY set is left to the KSKs.  A revoked key signs
// only the DNSKEY set.
bool ZoneSigner::keysigns(unsigned int i, dns_rdatatype_t type) const {
  dst_key_t *key = keys_[i];
  std::uint32_t flags = dst_key_flags(key);
  bool ksk = (flags & DNS_KEYFLAG_KSK) != 0;
  bool revoked = (flags & DNS_KEYFLAG_REVOKE) != 0;
  if (type == dns_rdatatype_dnskey) {
    // Without KSK-only, a ZSK signs the DNSKEY set too. With it, a ZSK steps in just where its
    // algorithm has no KSK, so the set does not lose that algorithm's signature.
    if (ksk || !checkksk_ || !kskonly_) return true;
    return !hasksk(dst_key_alg(key));
  }
  if (revoked) return false;
  if (!checkksk_ || !ksk) return true;
  // A lone KSK of algorithm 13 signs all sets; once an unrevoked ZSK of algorithm 13 is loaded, it
  // keeps to the DNSKEY set.
  return !haszsk(dst_key_alg(key));
}

bool ZoneSigner::anykeysigns(dns_rdatatype_t type) const {
  for (unsigned int i = 0; i < nkeys_; i++)
    if (keysigns(i, type)) return true;
  return false;
}

bool ZoneSigner::haszsk(unsigned int alg) const {
  for (unsigned int i = 0; i < nkeys_; i++) {
    std::uint32_t f = dst_key_flags(keys_[i]);
    // A revoked key does not count, as it could not sign ordinary sets in the KSK's place.
    if (dst_key_alg(keys_[i]) == alg && (f & (DNS_KEYFLAG_KSK | DNS_KEYFLAG_REVOKE)) == 0)
      return true;
  }
  return false;
}
bool ZoneSigner::hasksk(unsigned int alg) const {
  for (unsigned int i = 0; i < nkeys_; i++) {
    std::uint32_t f = dst_key_flags(keys_[i]);
    // A revoked KSK does count here, since keysigns still lets it sign the DNSKEY set.
    if (dst_key_alg(keys_[i]) == alg && (f & DNS_KEYFLAG_KSK) != 0) return true;
  }
  return false;
}

// True when each key that should sign the set has a signature expiring after until. With no such
// key it is true even if there are no signatures, so it does not prove that the set is signed.
bool ZoneSigner::fresh(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree,
                       kel_stdtime_t until) {
  dns_rdataset_t sigs;
  dns_rdataset_init(&sigs);
  bool have = findset(name, dns_rdatatype_rrsig, type, &sigs, nsec3tree);
  bool ok = true;
  for (unsigned int i = 0; i < nkeys_ && ok; i++) {
    if (!keysigns(i, type)) continue;
    bool found = false;
    for (kel_result_t r = have ? dns_rdataset_first(&sigs) : KEL_R_NOMORE;
         r == KEL_R_SUCCESS && !found; r = dns_rdataset_next(&sigs)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&sigs, &rd);
      if (rd.length < 18) continue;
      // Bytes 8 to 11 are the expiry, high byte first. Its distance from until is taken modulo
      // 2^32: expiry 0x10 against until 0xFFFFFFF0 gives 32, which is later. A distance of 0 is
      // not fresh.
      kel_stdtime_t expiry = (kel_stdtime_t(rd.data[8]) << 24) |
                             (kel_stdtime_t(rd.data[9]) << 16) |
                             (kel_stdtime_t(rd.data[10]) << 8) | rd.data[11];
      unsigned int tag = (unsigned(rd.data[16]) << 8) | rd.data[17];
      // Serial arithmetic: the field wraps in 2106.
      found = rd.data[2] == dst_key_alg(keys_[i]) && tag == dst_key_id(keys_[i]) &&
              static_cast<std::int32_t>(expiry - until) > 0;
    }
    ok = found;
  }
  if (have) dns_rdataset_disassociate(&sigs);
  return ok;
}

// Flags in info are set but not cleared, so callers pass a new NodeInfo for each node. A node that
// cannot be read counts as having no data.
bool ZoneSigner::nodehasdata(dns_dbnode_t *node, NodeInfo *info) {
  dns_rdatasetiter_t *iter = nullptr;
  if (dns_db_allrdatasets(db_, node, ver_, 0, &iter) != KEL_R_SUCCESS) return false;
  bool data = false;
  for (kel_result_t r = dns_rdatasetiter_first(iter); r == KEL_R_SUCCESS;
       r = dns_rdatasetiter_next(iter)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(iter, &rds);
    if (rds.type != 0 && !is_chain_type(rds.type)) data = true;
    if (info != nullptr) {
      if (rds.type == dns_rdatatype_ns) info->ns = true;
      if (rds.type == dns_rdatatype_ds) info->ds = true;
      if (rds.type == dns_rdatatype_dname) info->dname = true;
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&iter);
  return data;
}

ZoneSigner::NodeInfo ZoneSigner::classify(const dns_name_t *name) {
  NodeInfo info;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db_, name, false, &node) == KEL_R_SUCCESS) {
    info.data = nodehasdata(node, &info);
    dns_db_detachnode(db_, &node);
  }
  bool apex = dns_name_equal(name, origin_);
  if (apex) info.ns = false;  // the apex NS set is no cut
  info.delegation = info.ns;
  // Below a cut or a DNAME nothing is authoritative.
  unsigned int labels = dns_name_countlabels(name);
  unsigned int olabels = dns_name_countlabels(origin_);
  // Walks from the parent up to the origin: for a.b.example.com in example.com, skip 1 gives
  // b.example.com and skip 2 the origin itself. There the NS set is ignored, but a DNAME still
  // hides what lies below.
  for (unsigned int skip = 1; labels > olabels && skip < labels - olabels + 1 && !apex; skip++) {
    dns_name_t ancestor;
    dns_name_init(&ancestor, nullptr);
    dns_name_getlabelsequence(name, skip, labels - skip, &ancestor);
    NodeInfo a;
    // An ancestor without a node holds no cut, yet one may lie higher up, so the walk goes on.
    if (dns_db_findnode(db_, &ancestor, false, &node) != KEL_R_SUCCESS) continue;
    nodehasdata(node, &a);
    dns_db_detachnode(db_, &node);
    bool ancestor_apex = dns_name_equal(&ancestor, origin_);
    if ((a.ns && !ancestor_apex) || a.dname) {
      info.obscured = true;
      break;
    }
  }
  return info;
}

bool ZoneSigner::signable(const dns_name_t *name, dns_rdatatype_t type) {
  return signable(classify(name), type);
}

// At a delegation just DS and NSEC are the parent's to sign; the NS set belongs to the child. To
// test several types at one name, call classify once and use this overload.
bool ZoneSigner::signable(const NodeInfo &info, dns_rdatatype_t type) {
  if (info.obscured) return false;
  if (info.delegation) return type == dns_rdatatype_ds || type == dns_rdatatype_nsec;
  return true;
}

kel_result_t bump_serial(ZoneSigner *zs, kel_mem_t *mctx, dns_updatemethod_t method) {
  dns_difftuple_t *old = nullptr;
  kel_result_t r =
      dns_db_createsoatuple(zs->db(), zs->version(), mctx, DNS_DIFFOP_DEL, &old);
  if (r != KEL_R_SUCCESS) return r;
  dns_difftuple_t *next = nullptr;
  dns_difftuple_copy(old, &next);
  next->op = DNS_DIFFOP_ADD;
  dns_soa_setserial(dns_update_soaserial(dns_soa_getserial(&old->rdata), method), &next->rdata);
  // The old SOA is deleted before the new one is added, and the signing comes last because the
  // signature has to cover the new serial.
  r = zs->apply(DNS_DIFFOP_DEL, &old->name, old->ttl, &old->rdata);
  if (r == KEL_R_SUCCESS) r = zs->apply(DNS_DIFFOP_ADD, &next->name, next->ttl, &next->rdata);
  if (r == KEL_R_SUCCESS) r = zs->signset(&next->name, dns_rdatatype_soa, false);
  // apply works on tuples of its own, so both of these are freed here, whether or not it
  // succeeded.
  dns_difftuple_free(&old);
  dns_difftuple_free(&next);
  return r;
}

// On failure no database reference is left with the caller. After success, finish_change closes
// the version and drops the reference.
kel_result_t open_version(dns_zone_t *zone, dns_db_t **dbp, dns_dbversion_t **verp) {
  kel_result_t r = dns_zone_getdb(zone, dbp);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_db_newversion(*dbp, verp);
  if (r != KEL_R_SUCCESS) dns_db_detach(dbp);
  return r;
}

// r is the result of the work so far: a failure passed in closes the version without a commit and
// comes back unchanged.
kel_result_t journal_and_commit(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t **ver,
                                dns_diff_t *diff, kel_result_t r) {
  const char *journal = dns_zone_getjournal(zone);
  std::lock_guard<std::mutex> jg(zone->journal_lock);
  const bool changes = r == KEL_R_SUCCESS && !dns_diff_isempty(diff);
  if (changes && journal != nullptr) {
    dns_journal_t *j = nullptr;
    r = dns_journal_open(dns_zone_getmctx(zone), journal, DNS_JOURNAL_CREATE, &j);
    if (r == KEL_R_SUCCESS) {
      // The journal is written before the commit, so a change that readers can see is already in
      // it. If the write fails, the version is dropped. A zone without a journal name commits
      // directly.
      r = dns_journal_write_transaction(j, diff);
      dns_journal_destroy(&j);
    }
  }
  dns_db_closeversion(db, ver, changes && r == KEL_R_SUCCESS);
  return r;
}

kel_result_t use_zone_keys(dns_zone_t *zone, ZoneSigner *zs, kel_stdtime_t now) {
  kel_result_t r = zs->loadkeys(dns_zone_getkeydirectory(zone), now);
  // A zone without keys is simply unsigned: the signer goes on with no keys instead of failing.
  if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;
  unsigned int options = dns_zone_getoptions(zone);
  // Inception lies an hour back, so a validator whose clock is up to an hour slow accepts new
  // signatures. An interval of 2592000 seconds puts expiry 30 days ahead.
  zs->settimes(now - 3600, now + dns_zone_getsigvalidityinterval(zone));
  zs->setkeyrules((options & DNS_ZONEOPT_UPDATECHECKKSK) != 0,
                  (options & DNS_ZONEOPT_DNSKEYKSKONLY) != 0);
  return r;
}

kel_result_t finish_change(dns_zone_t *zone, dns_db_t **db, dns_dbversion_t **ver,
                           dns_diff_t *diff, kel_result_t r) {
  r = journal_and_commit(zone, *db, ver, diff, r);
  // Worked out before the diff is cleared, after which it would look as if nothing had changed.
  const bool changed = r == KEL_R_SUCCESS && !dns_diff_isempty(diff);
  dns_diff_clear(diff);
  dns_db_detach(db);
  // Comes after the commit, so a secondary that reacts to the NOTIFY at once finds the new serial.
  // Failed or empty changes announce nothing.
  if (changed) {
    dns_zone_markdirty(zone);
    dns_zone_notify(zone);
  }
  return r;
}

}  // namespace dns_signing
