// Signing an open version of a zone database: shared by updates to signed
// zones and by the zone's own signing maintenance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kel/stdtime.h>
#include <kel/types.h>

#include <dns/diff.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/types.h>
#include <dns/update.h>
#include <dns/zone.h>

#include <dst/dst.h>

namespace dns_signing {

// A name that owns its storage and orders canonically.
struct OwnedName {
  dns_fixedname_t fixed;
  dns_name_t *name;
  explicit OwnedName(const dns_name_t *n);
  OwnedName(const OwnedName &o);
  OwnedName &operator=(const OwnedName &o);
  bool operator<(const OwnedName &o) const { return dns_name_compare(name, o.name) < 0; }
};

bool is_chain_type(dns_rdatatype_t type);
std::uint16_t rrsig_covers(const dns_rdata_t *rdata);

// Calls fn(type) for each rrset at the node in the version, a signature
// set by the type it covers (0 for a set without one).
template <class Fn>
void for_each_rrset_type(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *ver, Fn &&fn) {
  dns_rdatasetiter_t *rit = nullptr;
  if (dns_db_allrdatasets(db, node, ver, 0, &rit) != KEL_R_SUCCESS) return;
  for (kel_result_t i = dns_rdatasetiter_first(rit); i == KEL_R_SUCCESS;
       i = dns_rdatasetiter_next(rit)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(rit, &rds);
    fn(rds.type == dns_rdatatype_rrsig ? rds.covers : rds.type);
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&rit);
}

// One NSEC3 chain's parameters, as its NSEC3PARAM gives them.
struct Nsec3Chain {
  unsigned int hash = 0;
  unsigned int iterations = 0;
  std::vector<unsigned char> salt;
  bool optout = false;
};

// Our own tuples of a diff by their identity hash: one flat table with
// open addressing, as a signing pass puts in hundreds of thousands of
// tuples and a node-based map spends more on its allocations and their
// release than on the lookups.
class TupleIndex {
 public:
  void insert(std::uint64_t key, dns_difftuple_t *tuple);
  // The first tuple under key that match accepts, taken out of the index.
  template <typename Match>
  dns_difftuple_t *take(std::uint64_t key, Match match) {
    if (live_ == 0) return nullptr;
    for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
      Slot &s = slots_[i];
      if (s.tuple == nullptr && !s.removed) return nullptr;
      if (s.tuple != nullptr && s.key == key && match(s.tuple)) {
        dns_difftuple_t *t = s.tuple;
        s.tuple = nullptr;
        s.removed = true;
        live_--;
        return t;
      }
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    dns_difftuple_t *tuple = nullptr;
    bool removed = false;  // a tombstone: probing goes on past it
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;  // live and removed slots
  std::size_t live_ = 0;
};

class ZoneSigner {
 public:
  ZoneSigner(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, kel_mem_t *mctx);
  ~ZoneSigner();
  ZoneSigner(const ZoneSigner &) = delete;
  ZoneSigner &operator=(const ZoneSigner &) = delete;

  kel_result_t loadkeys(const char *directory, kel_stdtime_t now);
  unsigned int nkeys() const { return nkeys_; }
  void settimes(kel_stdtime_t inception, kel_stdtime_t expire);
  void setkeyrules(bool checkksk, bool kskonly) {
    checkksk_ = checkksk;
    kskonly_ = kskonly;
  }

  // How much longer the diff is for this signer's work (its tuples less
  // those it took back, the caller's among them): the diff's length when
  // it came empty, without a walk of it.
  std::ptrdiff_t changes() const { return changes_; }
  // Applies one change to the version and records it in the diff.
  kel_result_t apply(dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                     const dns_rdata_t *rdata);
  // Drops the RRset's signatures and, when it still exists, signs it anew.
  kel_result_t signset(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree);
  // The same for many RRsets; the signatures are made on several threads
  // (dns_zone_setsigningthreads) when there are enough of them.
  // With meanwhile, the calling thread runs it once the sets are handed
  // to the signing threads and before it puts their signatures in: work
  // on the version that needs no signatures overlaps the signing.
  // With wanted, only the sets it accepts are signed; it is asked as the
  // sets are read, so its lookups overlap the signing too.
  using SetRef = std::pair<const dns_name_t *, dns_rdatatype_t>;
  kel_result_t signsets(const std::vector<SetRef> &sets, bool nsec3tree,
                        const std::function<kel_result_t()> &meanwhile = {},
                        const std::function<bool(const SetRef &)> &wanted = {});
  // Drops the RRset's signatures (with tag >= 0 only those of the key
  // alg/tag).
  kel_result_t deletesigs(const dns_name_t *name, dns_rdatatype_t covers, bool nsec3tree,
                          unsigned int alg = 0, int tag = -1);
  // Whether every key that should sign the RRset has a signature on it
  // that lasts beyond until.
  bool fresh(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree, kel_stdtime_t until);

  struct NodeInfo {
    bool data = false;  // any type beside the chain's own
    bool ns = false;
    bool ds = false;
    bool dname = false;
    bool delegation = false;  // NS below the apex
    bool obscured = false;    // below a delegation or DNAME
  };
  NodeInfo classify(const dns_name_t *name);
  // Whether the RRset at name is the zone's to sign.
  bool signable(const dns_name_t *name, dns_rdatatype_t type);
  static bool signable(const NodeInfo &info, dns_rdatatype_t type);

  // Mends the NSEC chain around names (their NSEC and their predecessors').
  // Owners whose NSEC changed go to changed.  With leaveapex the apex
  // keeps what it has: while an NSEC chain is built in the background its
  // apex record comes last, since queries take the apex NSEC as the sign
  // that the chain is complete.
  kel_result_t fixnsec(const std::set<OwnedName> &names, dns_ttl_t ttl,
                       std::set<OwnedName> *changed, bool leaveapex = false);
  // The whole NSEC chain made right in one ordered walk of the zone (for
  // a zone signed whole: mending it name by name would look up each
  // name's neighbours again).  Owners whose NSEC changed go to changed
  // when it is given.  With sigsfollow every record of the chain gets
  // the RRSIG bit, as the caller signs the chain and its nodes' sets
  // afterwards (the bit says what the node will hold, not what it holds).
  kel_result_t buildnsec(dns_ttl_t ttl, std::vector<OwnedName> *changed,
                         bool sigsfollow = false);
  // Whether a key signs sets of the type (beside the DNSKEY set's rules).
  bool anykeysigns(dns_rdatatype_t type) const;
  // The same for one NSEC3 chain; names' ancestors are looked at too.
  kel_result_t fixnsec3(const Nsec3Chain &chain, const std::set<OwnedName> &names,
                        dns_ttl_t ttl, std::set<OwnedName> *changed);
  // The complete chains named by the apex NSEC3PARAM set.
  std::vector<Nsec3Chain> nsec3chains();
  // The chains being built in the background: the private-type requests
  // to create one that no removal request has overtaken.
  std::vector<Nsec3Chain> buildingchains(dns_rdatatype_t privatetype);
  // Whether the background work is building an NSEC chain: a request to
  // remove the last complete NSEC3 chain that asks for NSEC in its place.
  bool nsecpending(dns_rdatatype_t privatetype);
  bool hasnsec();
  dns_ttl_t soaminimum();

  bool findset(const dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers,
               dns_rdataset_t *rdataset, bool nsec3tree);
  dns_db_t *db() const { return db_; }
  dns_dbversion_t *version() const { return ver_; }
  const dns_name_t *origin() const { return origin_; }

 private:
  bool keysigns(unsigned int i, dns_rdatatype_t type) const;
  bool haszsk(unsigned int alg) const;
  bool hasksk(unsigned int alg) const;
  bool nodehasdata(dns_dbnode_t *node, NodeInfo *info);
  bool nsecactive(const dns_name_t *name);
  kel_result_t neighbour(const dns_name_t *name, bool forward, dns_name_t *found);
  kel_result_t setnsec(const dns_name_t *name, dns_ttl_t ttl, std::set<OwnedName> *changed);
  bool inchain3(const Nsec3Chain &chain, const dns_name_t *name);
  kel_result_t replace(const dns_name_t *owner, dns_rdatatype_t type, bool nsec3tree,
                       const std::vector<unsigned char> *oldrd,
                       const std::vector<unsigned char> *newrd, dns_ttl_t ttl);

  // Keeps the diff minimal without scanning it per change: our own tuples
  // by identity, and the few the caller had before us scanned.
  void record(dns_difftuple_t *tuple);
  // A hash of everything but the operation (equal tuples, equal hash).
  static std::uint64_t identity(const dns_difftuple_t *t);

  dns_db_t *db_;
  dns_dbversion_t *ver_;
  dns_diff_t *diff_;
  dns_difftuple_t *boundary_;  // the caller's last tuple (NULL: none)
  TupleIndex mine_;
  std::ptrdiff_t changes_ = 0;
  kel_mem_t *mctx_;
  const dns_name_t *origin_;
  dst_key_t *keys_[DNS_MAXZONEKEYS] = {};
  unsigned int nkeys_ = 0;
  kel_stdtime_t inception_ = 0;
  kel_stdtime_t expire_ = 0;
  bool checkksk_ = true;
  bool kskonly_ = false;
};

// A chain request (an NSEC3PARAM with its request flags) read.
struct ChainRequest {
  Nsec3Chain chain;
  unsigned int flags = 0;
};
bool parse_chain_request(const unsigned char *param, std::size_t length, ChainRequest *out);
// Whether two NSEC3PARAM rdata name the same chain (the flags aside).
bool same_chain(const Nsec3Chain &a, const Nsec3Chain &b);
// The apex records of type as bytes.
std::vector<std::vector<unsigned char>> apex_records(ZoneSigner *zs, dns_rdatatype_t type);

// Signs the NSEC or NSEC3 records (type) of the changed owners anew.
kel_result_t sign_changed(ZoneSigner *zs, const std::set<OwnedName> &changed,
                          dns_rdatatype_t type, bool nsec3tree);
// The apex's types changed (NSEC3PARAM, NSEC, the request records): its
// NSEC and NSEC3 records (of the chains served and being built) say so.
kel_result_t fix_apex(ZoneSigner *zs, dns_rdatatype_t privatetype);
// A removal request (|0x10 with nonsec) for every NSEC3 chain of the
// version and every chain being built, once; keep, when given, is left
// out.  The request records are applied through zs, unsigned.
kel_result_t delete_chains(ZoneSigner *zs, dns_rdatatype_t privatetype, bool nonsec,
                           const Nsec3Chain *keep = nullptr);

// Chain requests as an update of the NSEC3PARAM set makes them, applied
// through zs (unsigned), param the NSEC3PARAM rdata (its flags byte:
// opt-out or not).  ask_chain: a build request, unless the zone has that
// chain with that opt-out already (a request for the other opt-out goes);
// ask_chain_removal: a removal request for a chain the zone has or builds.
kel_result_t ask_chain(ZoneSigner *zs, dns_rdatatype_t privatetype,
                       const std::vector<unsigned char> &param);
kel_result_t ask_chain_removal(ZoneSigner *zs, dns_rdatatype_t privatetype,
                               const std::vector<unsigned char> &param);
// Why the version cannot take an NSEC3 chain of so many iterations
// (logged; success: it can): no DNSKEY, NSEC-only keys, or more
// iterations than the weakest key allows.
kel_result_t check_chain(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                         unsigned int iterations);
// The chain requests at the apex that before lacks, as NSEC3PARAM rdata.
std::vector<std::vector<unsigned char>> new_chain_requests(
    ZoneSigner *zs, dns_rdatatype_t privatetype,
    const std::vector<std::vector<unsigned char>> &before);
// Gives the chain work these requests (NSEC3PARAM rdata) once they are
// committed.
void queue_chain_work(dns_zone_t *zone, std::vector<std::vector<unsigned char>> &params);

// Up to max names of one tree of db, from *from on (none: from the first
// name); *from is left at the name after them, and emptied with *atend set
// when the tree has no more.
kel_result_t tree_batch(dns_db_t *db, bool nsec3tree, std::optional<OwnedName> *from,
                        unsigned int max, std::vector<OwnedName> *names, bool *atend);

// The zone's database and a new version of it to change.
kel_result_t open_version(dns_zone_t *zone, dns_db_t **dbp, dns_dbversion_t **verp);
// A new serial (serial-update-method) for the changes, the SOA signed.
kel_result_t bump_serial(ZoneSigner *zs, kel_mem_t *mctx, dns_updatemethod_t method);
// Ends the work on ver: with r a success and changes in diff, they go to
// the zone's journal and the version is committed (under the journal
// lock, as every journal writer does); else the version is dropped.
// The result is r or the journal's failure.
kel_result_t journal_and_commit(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t **ver,
                                dns_diff_t *diff, kel_result_t r);
// The zone's keys read (none is no failure), the signature times from
// now and the zone's key rules: how a change on the zone's task signs.
kel_result_t use_zone_keys(dns_zone_t *zone, ZoneSigner *zs, kel_stdtime_t now);
// journal_and_commit, then the diff cleared and the database let go; a
// change that was committed is marked for the file and notified.
kel_result_t finish_change(dns_zone_t *zone, dns_db_t **db, dns_dbversion_t **ver,
                           dns_diff_t *diff, kel_result_t r);
// One change of the zone, on its task, made and signed as the zone signs:
// a new version with the zone's keys, body(zs, now) making the changes,
// a new serial when there are any, then finish_change.
template <class Body> kel_result_t signed_change(dns_zone_t *zone, Body body) {
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  kel_result_t r = open_version(zone, &db, &ver);
  if (r != KEL_R_SUCCESS) return r;
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  {
    ZoneSigner zs(db, ver, &diff, mctx);
    r = use_zone_keys(zone, &zs, now);
    if (r == KEL_R_SUCCESS) r = body(zs, now);
    if (r == KEL_R_SUCCESS && !dns_diff_isempty(&diff))
      r = bump_serial(&zs, mctx, dns_zone_getserialupdatemethod(zone));
  }
  return finish_change(zone, &db, &ver, &diff, r);
}


// The raw NSEC3PARAM set an inline pair last carried, kept in a file
// beside the signed zone's (rawparamfile.cpp).  read: false when there is
// none (or it cannot be read), so the set is unknown.
bool read_raw_params(dns_zone_t *zone, std::vector<std::vector<unsigned char>> *set);
void write_raw_params(dns_zone_t *zone, const std::vector<std::vector<unsigned char>> &set);

}  // namespace dns_signing
