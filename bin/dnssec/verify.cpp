// Signed-zone verification: keys classified by what they sign, every
// authoritative RRset checked for a valid signature of every algorithm in
// use, the NSEC chain checked name by name, and the NSEC3 chains through
// nsec3verify.cpp.  Reports are collected and the verdict comes at the
// end; only set-up failures end the run early.
#include "verify.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/secalg.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "verify_p.h"

namespace {

using verify::name_text;
using Table = std::array<unsigned char, 256>;

// Stops at 255 because other code tests the entries against 0: a counter that wrapped would turn
// 256 keys of an algorithm into none.
void bump(Table &t, unsigned int alg) {
  if (t[alg] != 255) t[alg]++;
}

std::string type_text(dns_rdatatype_t type) {
  char buf[80];
  type_format(type, buf, sizeof(buf));
  return buf;
}

std::string alg_text(unsigned int alg) {
  char buf[80];
  dns_secalg_format(static_cast<dns_secalg_t>(alg), buf, sizeof(buf));
  return buf;
}

// The apex keys, decoded once: every signature is checked against them.
struct ZoneKey {
  // Freed at the end of verifyzone, after the checking threads are done with it. alg and id are
  // read from the key once, so that goodsig can pass over other keys by comparing two numbers.
  dst_key_t *key;
  unsigned int alg;
  std::uint16_t id;
};

class SigChecks;

// The state of one run. classify_keys fills the key list and the counting tables, verifyzone
// derives act_algorithms from them, and the walks add their findings through note() and through
// queued signature checks. Once the walks start, the threads read keys and act_algorithms without
// a lock, so neither may change until SigChecks has finished.
struct Verifier {
  verify::Run run{};
  bool ignore_kskflag = false;
  bool keyset_kskonly = false;
  std::vector<ZoneKey> keys;
  // Indexed by DNSSEC algorithm number, an 8-bit field, so 256 entries cover all values. The
  // entries count keys: active ones sign, stand-by ones are published without signing, and revoked
  // ones carry the REVOKE flag.
  Table ksk_algorithms{}, standby_ksk{}, revoked_ksk{};
  Table zsk_algorithms{}, standby_zsk{}, revoked_zsk{};
  // act_algorithms marks those that must sign each checked RRset, bad_algorithms those found
  // wanting somewhere. A single entry in the second fails the zone.
  Table act_algorithms{}, bad_algorithms{};
  Table ksk_signs_soa{};  // a KSK that signs the data too (a combined key)
  // Set only by a key that signs the DNSKEY set. A ZSK that signs just the SOA counts as active
  // but leaves goodzsk false.
  bool goodksk = false, goodzsk = false;
  kel_result_t status = KEL_R_UNSET;
  // RRsets whose signatures are checked on every CPU while the walk goes
  // on (the database is only read from here on).
  SigChecks *checks = nullptr;

  // Keeps the first failure: later failures do not replace it and a success does not clear it.
  void note(kel_result_t result) {
    if (status == KEL_R_UNSET) status = KEL_R_SUCCESS;
    if (status == KEL_R_SUCCESS && result != KEL_R_SUCCESS) status = result;
  }
};

// Whether a key of the apex made one of the signatures of rdataset valid
// at the verifier's time.  Keys that cannot be decoded (an algorithm the
// library lacks) are passed over, not taken for a failure of the rest.
bool signed_by(Verifier &v, dns_rdata_t *keyrdata, const dns_name_t *name,
               dns_rdataset_t *rdataset, dns_rdataset_t *sigset) {
  dst_key_t *key = nullptr;
  if (dns_dnssec_keyfromrdata(v.run.origin, keyrdata, v.run.mctx, &key) != KEL_R_SUCCESS) {
    return false;
  }
  bool ok = false;
  // One valid signature is enough, so an expired or broken one beside it does not count against
  // the key.
  for (kel_result_t r = dns_rdataset_first(sigset); r == KEL_R_SUCCESS && !ok;
       r = dns_rdataset_next(sigset)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigset, &sigrdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrdata, &sig, nullptr) != KEL_R_SUCCESS) continue;
    if (sig.algorithm != dst_key_alg(key) || sig.keyid != dst_key_id(key) ||
        !dns_name_equal(&sig.signer, v.run.origin)) {
      continue;
    }
    ok = dns_dnssec_verifyat(name, rdataset, key, false, 0, v.run.now, v.run.mctx, &sigrdata,
                             nullptr) == KEL_R_SUCCESS;
  }
  dst_key_free(&key);
  return ok;
}

// Tries each key with the right algorithm and tag instead of stopping at the first, because a key
// tag is a 16-bit checksum that two keys can share.
bool goodsig(Verifier &v, dns_rdata_t *sigrdata, const dns_rdata_rrsig_t &sig,
             const dns_name_t *name, dns_rdataset_t *rdataset) {
  if (!dns_name_equal(&sig.signer, v.run.origin)) return false;
  for (const ZoneKey &k : v.keys) {
    if (k.alg != sig.algorithm || k.id != sig.keyid) continue;
    if (dns_dnssec_verifyat(name, rdataset, k.key, false, 0, v.run.now, v.run.mctx, sigrdata,
                            nullptr) == KEL_R_SUCCESS) {
      return true;
    }
  }
  return false;
}

// The signatures of one RRset: every active algorithm needs a valid one.
// Runs on the checking threads: it reads the database and the keys only,
// and writes its messages and bad algorithms to the caller's.
void check_set(Verifier &v, dns_rdataset_t *rdataset, const dns_name_t *name,
               dns_dbnode_t *node, Table &bad, std::string &report) {
  // Several threads run this at once, so messages are gathered in the caller's string instead of
  // being printed. A line over 2047 characters is cut.
  auto say = [&report](const char *fmt, auto... args) {
    char line[2048];
    std::snprintf(line, sizeof(line), fmt, args...);
    report += line;
  };
  dns_rdataset_t sigset;
  dns_rdataset_init(&sigset);
  kel_result_t result = dns_db_findrdataset(v.run.db, node, v.run.version, dns_rdatatype_rrsig,
                                            rdataset->type, 0, &sigset, nullptr);
  // Without a signature set all active algorithms are missing, so they are marked together and one
  // message covers them.
  if (result != KEL_R_SUCCESS) {
    say("No signatures for %s/%s\n", name_text(name).c_str(), type_text(rdataset->type).c_str());
    for (int i = 0; i < 256; i++) {
      if (v.act_algorithms[i] != 0) bad[i] = 1;
    }
    return;
  }
  Table proven{};
  for (result = dns_rdataset_first(&sigset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(&sigset)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(&sigset, &sigrdata);
    dns_rdata_rrsig_t sig;
    check_result(dns_rdata_tostruct(&sigrdata, &sig, nullptr), "dns_rdata_tostruct()");
    // The original TTL is part of what was signed. An RRset with TTL 300 under a signature made
    // for 3600 is reported, and that signature cannot prove its algorithm.
    if (rdataset->ttl != sig.originalttl) {
      say("TTL mismatch for %s %s keytag %u\n", name_text(name).c_str(),
          type_text(rdataset->type).c_str(), static_cast<unsigned int>(sig.keyid));
      continue;
    }
    // Skips a verification that could change nothing: the algorithm is already proven, or the zone
    // does not have to sign with it.
    if (proven[sig.algorithm] != 0 || v.act_algorithms[sig.algorithm] == 0) continue;
    if (goodsig(v, &sigrdata, sig, name, rdataset)) proven[sig.algorithm] = 1;
  }
  dns_rdataset_disassociate(&sigset);
  for (int i = 0; i < 256; i++) {
    // With two active algorithms and a valid signature from just one, the other is still reported
    // and marked.
    if (v.act_algorithms[i] != 0 && proven[i] == 0) {
      say("No correct %s signature for %s %s\n", alg_text(i).c_str(), name_text(name).c_str(),
          type_text(rdataset->type).c_str());
      bad[i] = 1;
    }
  }
}

// The signature checks of the walked RRsets, run by every CPU as the walk
// hands them over in batches.  The reports are printed in the walk's
// order once all ran.
class SigChecks {
 public:
  explicit SigChecks(Verifier &v) : v_(v) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower limit. With 8
    // CPUs there are 8 tables and 7 threads; with one, no thread is started and the checks run
    // inside finish().
    unsigned int n = std::max(1u, std::min(std::thread::hardware_concurrency(), 32u));
    // Sized before the first thread starts and left alone afterwards: the threads hold references
    // into the vector, which a resize would break.
    bad_.resize(n);
    // One thread fewer while the walk runs: the walking thread joins the
    // checks at the end.
    for (unsigned int t = 1; t < n; t++) threads_.emplace_back([this, t] { work(bad_[t]); });
  }
  SigChecks(const SigChecks &) = delete;
  SigChecks &operator=(const SigChecks &) = delete;
  // Destroying a std::thread that was not joined ends the program, so the destructor makes sure
  // that the joins took place.
  ~SigChecks() { finish(); }

  // Queues the RRset's check (the node is held until it ran).
  void add(dns_dbnode_t *node, dns_rdatatype_t type) {
    if (filling_ == nullptr) filling_ = std::make_unique<Batch>();
    dns_dbnode_t *held = nullptr;
    // This reference keeps the node valid after the walk has let go of its own; finish() gives it
    // back.
    dns_db_attachnode(v_.run.db, node, &held);
    filling_->jobs.push_back({held, type});
    // For 130 RRsets the walk hands over two batches of 64, and finish() the last 2.
    if (filling_->jobs.size() >= kBatch) hand_over();
  }

  // Runs what is left, waits for the other threads and prints the reports.
  void finish() {
    // Lets the destructor follow the explicit call in verifyzone without doing the work twice.
    if (finished_) return;
    finished_ = true;
    hand_over();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock, so that a worker cannot test the condition, miss the change and then
      // sleep through the notification.
      closed_ = true;
    }
    ready_.notify_all();
    // The calling thread helps to empty the queue, using the table reserved for it, and comes back
    // when no batch is left to take.
    work(bad_[0]);
    // The tables and reports are written without the lock, so they may be read only after the
    // joins.
    for (std::thread &t : threads_) t.join();
    for (const Table &bad : bad_) {
      for (int a = 0; a < 256; a++) v_.bad_algorithms[a] |= bad[a];
    }
    for (const std::unique_ptr<Batch> &b : batches_) {
      for (const std::string &r : b->reports) std::fputs(r.c_str(), stderr);
      for (Job &job : b->jobs) dns_db_detachnode(v_.run.db, &job.node);
    }
  }

 private:
  static constexpr std::size_t kBatch = 64;
  // Names the RRset by node and type; the worker looks it up again, so the walk can release its
  // own rdataset at once.
  struct Job {
    dns_dbnode_t *node;
    dns_rdatatype_t type;
  };
  struct Batch {
    std::vector<Job> jobs;
    // One slot per job, which keeps the output in order whichever thread finishes first.
    std::vector<std::string> reports;
  };

  void hand_over() {
    if (filling_ == nullptr || filling_->jobs.empty()) return;
    // Has to happen before the batch is queued: from then on a worker may be writing to the slots.
    filling_->reports.resize(filling_->jobs.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The move leaves filling_ null, which tells add() to start a new batch.
      batches_.push_back(std::move(filling_));
    }
    ready_.notify_one();
  }

  // Each thread takes a batch under the lock and checks it without the lock, so the checks
  // themselves run side by side. bad belongs to the running thread alone.
  void work(Table &bad) {
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    for (;;) {
      Batch *b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes for work or for closing. The return below needs an empty queue, so batches queued
        // before the closing are still run.
        ready_.wait(lock, [this] { return taken_ < batches_.size() || closed_; });
        if (taken_ == batches_.size()) return;
        // The vector may grow and move its unique_ptrs while this batch is being checked, but the
        // Batch itself stays in place, so the raw pointer remains valid.
        b = batches_[taken_++].get();
      }
      for (std::size_t i = 0; i < b->jobs.size(); i++) {
        const Job &job = b->jobs[i];
        check_result(dns_db_nodename(v_.run.db, job.node, name), "dns_db_nodename()");
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        check_result(dns_db_findrdataset(v_.run.db, job.node, v_.run.version, job.type, 0, 0,
                                         &rdataset, nullptr),
                     "dns_db_findrdataset()");
        check_set(v_, &rdataset, name, job.node, bad, b->reports[i]);
        dns_rdataset_disassociate(&rdataset);
      }
    }
  }

  Verifier &v_;
  std::vector<std::thread> threads_;
  std::vector<Table> bad_;  // one per thread, merged at the end
  std::unique_ptr<Batch> filling_;  // the walking thread's only
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Batch>> batches_;  // in the walk's order
  std::size_t taken_ = 0;  // batches a thread has started
  bool closed_ = false;
  bool finished_ = false;
};

// Only queues the check. The result shows in bad_algorithms and in the reports after finish(), not
// in the caller's status. v.checks must be set, as it is during the walks.
void verifyset(Verifier &v, dns_rdataset_t *rdataset, dns_dbnode_t *node) {
  v.checks->add(node, rdataset->type);
}

// Only warns and leaves the verdict alone, in contrast to check_unsigned_node, which returns a
// failure for signatures.
void check_no_rrsig(Verifier &v, dns_rdataset_t *rdataset, const dns_name_t *name,
                    dns_dbnode_t *node) {
  dns_rdataset_t sigset;
  dns_rdataset_init(&sigset);
  if (dns_db_findrdataset(v.run.db, node, v.run.version, dns_rdatatype_rrsig, rdataset->type, 0,
                          &sigset, nullptr) == KEL_R_SUCCESS) {
    std::fprintf(stderr, "Warning: Found unexpected signatures for %s/%s\n",
                 name_text(name).c_str(), type_text(rdataset->type).c_str());
    dns_rdataset_disassociate(&sigset);
  }
}

// A result other than not-found ends the run at once. An NSEC here would give the name a place in
// a chain that holds only authoritative names.
void check_no_nsec(Verifier &v, const dns_name_t *name, dns_dbnode_t *node) {
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  kel_result_t result = dns_db_findrdataset(v.run.db, node, v.run.version, dns_rdatatype_nsec,
                                            0, 0, &rdataset, nullptr);
  if (result != KEL_R_NOTFOUND) {
    fatal("unexpected NSEC RRset at %s\n", name_text(name).c_str());
  }
}

// Glue, occluded data and names outside the zone are not the zone's to
// sign: a signature over them is wrong data that resolvers reject.
kel_result_t check_unsigned_node(Verifier &v, const dns_name_t *name, dns_dbnode_t *node) {
  check_no_nsec(v, name, node);
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(v.run.db, node, v.run.version, 0, &it),
               "dns_db_allrdatasets()");
  kel_result_t status = KEL_R_SUCCESS;
  kel_result_t result;
  for (result = dns_rdatasetiter_first(it); result == KEL_R_SUCCESS;
       result = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(it, &rdataset);
    if (rdataset.type == dns_rdatatype_rrsig) {
      std::fprintf(stderr, "Signatures below a delegation or outside the zone for %s/%s\n",
                   name_text(name).c_str(), type_text(rdataset.covers).c_str());
      status = KEL_R_FAILURE;
    }
    dns_rdataset_disassociate(&rdataset);
  }
  dns_rdatasetiter_destroy(&it);
  // An end other than KEL_R_NOMORE means that some sets of the node may not have been seen.
  if (result != KEL_R_NOMORE) fatal("rdataset iteration failed: %s", kel_result_totext(result));
  return status;
}

// A node without RRsets gets no NSEC, so walk_names passes over it when it looks for the next name
// in the chain.
bool is_empty(Verifier &v, dns_dbnode_t *node) {
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(v.run.db, node, v.run.version, 0, &it),
               "dns_db_allrdatasets()");
  bool empty = dns_rdatasetiter_first(it) != KEL_R_SUCCESS;
  dns_rdatasetiter_destroy(&it);
  return empty;
}

// Tests the next name, then the whole record against a freshly built one, then that there is no
// second record, and stops at the first mismatch. In a zone with the apex, a and b, the record at
// a must name b and the record at b must name the apex.
kel_result_t verifynsec(Verifier &v, const dns_name_t *name, dns_dbnode_t *node,
                        const dns_name_t *nextname) {
  std::string text = name_text(name);
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  if (dns_db_findrdataset(v.run.db, node, v.run.version, dns_rdatatype_nsec, 0, 0, &rdataset,
                          nullptr) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "Missing NSEC record for %s\n", text.c_str());
    return KEL_R_FAILURE;
  }
  kel_result_t result = KEL_R_SUCCESS;
  check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first()");
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(&rdataset, &rdata);
  dns_rdata_nsec_t nsec;
  check_result(dns_rdata_tostruct(&rdata, &nsec, nullptr), "dns_rdata_tostruct()");
  if (!dns_name_equal(&nsec.next, nextname)) {
    std::fprintf(stderr, "Bad NSEC record for %s, next name mismatch (expected:%s, found:%s)\n",
                 text.c_str(), name_text(nextname).c_str(), name_text(&nsec.next).c_str());
    result = KEL_R_FAILURE;
  } else {
    unsigned char buffer[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t tmprdata = DNS_RDATA_INIT;
    check_result(dns_nsec_buildrdata(v.run.db, v.run.version, node, nextname, buffer, &tmprdata),
                 "dns_nsec_buildrdata()");
    // Copied so that the class cannot be the cause of a difference in the comparison.
    tmprdata.rdclass = rdata.rdclass;
    if (dns_rdata_compare(&rdata, &tmprdata) != 0) {
      std::fprintf(stderr, "Bad NSEC record for %s, bit map mismatch\n", text.c_str());
      result = KEL_R_FAILURE;
    } else if (dns_rdataset_next(&rdataset) != KEL_R_NOMORE) {
      std::fprintf(stderr, "Multipe NSEC records for %s\n", text.c_str());
      result = KEL_R_FAILURE;
    }
  }
  dns_rdataset_disassociate(&rdataset);
  return result;
}

// One pass over the node both queues the signature checks and collects the type map handed to
// verifynsec3s. A null nsecset or nsec3paramset turns off the chain check concerned; walk_nsec3
// passes null for both and gets the signature checks alone.
kel_result_t verifynode(Verifier &v, const dns_name_t *name, dns_dbnode_t *node,
                        bool delegation, dns_rdataset_t *nsecset, dns_rdataset_t *nsec3paramset,
                        const dns_name_t *nextname, bool *has_dsp = nullptr) {
  unsigned char types[DNS_NSEC_RAWMAPSIZE];
  std::memset(types, 0, sizeof(types));
  unsigned int maxtype = 0;
  bool has_ds = false;
  bool apex = dns_name_equal(name, v.run.origin);
  // At a delegation with NS, DS, NSEC and a glue A record, the bits for NS, DS and NSEC are set
  // and A is left out, although the NS set is not signed. maxtype is the highest type in the map.
  auto setbit = [&](dns_rdatatype_t type) {
    dns_nsec_setbit(types, type, 1);
    if (type > maxtype) maxtype = type;
  };

  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(v.run.db, node, v.run.version, 0, &it),
               "dns_db_allrdatasets()");
  kel_result_t result;
  for (result = dns_rdatasetiter_first(it); result == KEL_R_SUCCESS;
       result = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(it, &rdataset);
    dns_rdatatype_t type = rdataset.type;
    if (type == dns_rdatatype_ds) has_ds = true;
    // RRSIG sets are not signed themselves, and classify_keys has already looked at the signatures
    // of the DNSKEY set, but both types belong in the map.
    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_dnskey) {
      // With every key counted, every algorithm in use must sign the
      // DNSKEY set too, not only the keys that sign themselves.
      if (type == dns_rdatatype_dnskey && apex && v.ignore_kskflag) {
        verifyset(v, &rdataset, node);
      }
      setbit(type);
    } else if (!delegation || type == dns_rdatatype_ds || type == dns_rdatatype_nsec) {
      verifyset(v, &rdataset, node);
      setbit(type);
    } else {
      // The child's data at a delegation is not signed here.
      if (type == dns_rdatatype_ns) setbit(type);
      check_no_rrsig(v, &rdataset, name, node);
    }
    dns_rdataset_disassociate(&rdataset);
  }
  dns_rdatasetiter_destroy(&it);
  if (result != KEL_R_NOMORE) fatal("rdataset iteration failed: %s", kel_result_totext(result));
  if (has_dsp != nullptr) *has_dsp = has_ds;

  result = KEL_R_SUCCESS;
  // The set passed in only shows that the apex has an NSEC and the zone so uses that chain;
  // verifynsec looks up this node's own record.
  if (nsecset != nullptr && dns_rdataset_isassociated(nsecset)) {
    result = verifynsec(v, name, node, nextname);
  }
  if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
    kel_result_t r = verify::verifynsec3s(v.run, name, nsec3paramset, delegation, has_ds, false,
                                          types, maxtype);
    // Both chains are checked even if the first one fails, so the messages of both appear; the
    // earlier failure is returned.
    if (result == KEL_R_SUCCESS) result = r;
  }
  return result;
}

void classify_keys(Verifier &v, dns_rdataset_t *keyset, dns_rdataset_t *keysigs,
                   dns_rdataset_t *soaset, dns_rdataset_t *soasigs) {
  // The keys are taken out first: checking a signature walks the key set
  // itself, which would move this loop's place in it.
  std::vector<dns_rdata_t> keyrdatas;
  for (kel_result_t result = dns_rdataset_first(keyset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    keyrdatas.push_back(rdata);
  }
  for (dns_rdata_t &rdata : keyrdatas) {
    dns_rdata_dnskey_t dnskey;
    check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
    unsigned int alg = dnskey.algorithm;

    dst_key_t *key = nullptr;
    // A key that the library cannot decode stays out of the list, and signed_by then finds that it
    // signs nothing.
    if (dns_dnssec_keyfromrdata(v.run.origin, &rdata, v.run.mctx, &key) == KEL_R_SUCCESS) {
      v.keys.push_back({key, dst_key_alg(key), dst_key_id(key)});
    }
    if ((dnskey.flags & DNS_KEYOWNER_ZONE) == 0) continue;

    bool sep = (dnskey.flags & DNS_KEYFLAG_KSK) != 0;
    bool self = signed_by(v, &rdata, v.run.origin, keyset, keysigs);
    // Tested first, so that a revoked key is counted only as revoked and cannot set goodksk.
    // Revocation takes effect through the key's own signature (RFC 5011), which is why a revoked
    // KSK without one is fatal.
    if ((dnskey.flags & DNS_KEYFLAG_REVOKE) != 0) {
      if (sep && !self) {
        char text[1024];
        kel_buffer_t b;
        kel_buffer_init(&b, text, sizeof(text));
        check_result(dns_rdata_totext(&rdata, nullptr, &b), "dns_rdata_totext");
        fatal("revoked KSK is not self signed:\n%s DNSKEY %.*s", name_text(v.run.origin).c_str(),
              static_cast<int>(kel_buffer_usedlength(&b)), text);
      }
      bump(sep ? v.revoked_ksk : v.revoked_zsk, alg);
    } else if (sep) {
      if (self) {
        bump(v.ksk_algorithms, alg);
        v.goodksk = true;
        // Remembered so that verifyzone does not ask for a separate ZSK where one key does both
        // jobs.
        if (signed_by(v, &rdata, v.run.origin, soaset, soasigs)) v.ksk_signs_soa[alg] = 1;
      } else {
        bump(v.standby_ksk, alg);
      }
    } else if (self) {
      // Without the KSK flag, a signature over either the DNSKEY set or the SOA makes a key
      // active. The SOA stands in for the zone's data, as each zone has one.
      bump(v.zsk_algorithms, alg);
      v.goodzsk = true;
    } else if (signed_by(v, &rdata, v.run.origin, soaset, soasigs)) {
      bump(v.zsk_algorithms, alg);
    } else {
      bump(v.standby_zsk, alg);
    }
  }
}

// Finds one set at the apex with its signatures; fatal unless it is there
// or (optional) merely absent.
bool apex_set(Verifier &v, dns_dbnode_t *node, dns_rdatatype_t type, dns_rdataset_t *set,
              dns_rdataset_t *sigs, bool optional, const char *failure) {
  kel_result_t result =
      dns_db_findrdataset(v.run.db, node, v.run.version, type, 0, 0, set, sigs);
  if (result == KEL_R_SUCCESS) return true;
  // The set is then left unassociated, and verifyzone tests for that instead of the return value.
  if (optional && result == KEL_R_NOTFOUND) return false;
  fatal("%s", failure);
}

void release(std::initializer_list<dns_rdataset_t *> sets) {
  for (dns_rdataset_t *s : sets) {
    if (dns_rdataset_isassociated(s)) dns_rdataset_disassociate(s);
  }
}

// The names in order outside the NSEC3 tree: each authoritative name's
// data, its NSEC, its NSEC3 and the empty non-terminals before it.
void walk_names(Verifier &v, dns_rdataset_t *nsecset, dns_rdataset_t *nsec3paramset) {
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(v.run.db, DNS_DB_NONSEC3, &dbiter),
               "dns_db_createiterator()");
  dns_fixedname_t fname, fnext, fprev, fcut;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_name_t *nextname = dns_fixedname_initname(&fnext);
  dns_name_t *prevname = nullptr;
  // The last delegation passed. It may stay set after the walk has left it, because only names at
  // or below it match the test.
  dns_name_t *zonecut = nullptr;
  dns_fixedname_init(&fprev);
  dns_fixedname_init(&fcut);

  // DNS_R_NEWORIGIN reports a change of the iterator's origin, not a failure; the iterator still
  // stands on a usable name.
  auto ok = [](kel_result_t r) { return r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN; };
  kel_result_t result = dns_dbiterator_first(dbiter);
  if (!ok(result)) check_result(result, "dns_dbiterator_first()");
  bool done = false;
  while (!done) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    if (!dns_name_issubdomain(name, v.run.origin)) {
      v.note(check_unsigned_node(v, name, node));
      dns_db_detachnode(v.run.db, &node);
      // This branch has to advance the iterator itself; for names inside the zone the inner loop
      // does it.
      result = dns_dbiterator_next(dbiter);
      if (result == KEL_R_NOMORE) break;
      if (!ok(result)) check_result(result, "dns_dbiterator_next()");
      continue;
    }
    bool delegation = false;
    if (is_delegation(v.run.db, v.run.version, v.run.origin, name, node, nullptr)) {
      zonecut = dns_fixedname_name(&fcut);
      dns_name_copy(name, zonecut, nullptr);
      delegation = true;
    }

    dns_dbnode_t *nextnode = nullptr;
    bool more;
    while ((more = dbiter_next(dbiter))) {
      dbiter_current(dbiter, &nextnode, nextname);
      if (!dns_name_issubdomain(nextname, v.run.origin) ||
          (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut))) {
        v.note(check_unsigned_node(v, nextname, nextnode));
        dns_db_detachnode(v.run.db, &nextnode);
        continue;
      }
      if (is_empty(v, nextnode)) {
        dns_db_detachnode(v.run.db, &nextnode);
        continue;
      }
      dns_db_detachnode(v.run.db, &nextnode);
      break;
    }
    if (!more) {
      done = true;
      // The chain is a circle, so the NSEC of the last name points back to the apex.
      dns_name_copy(v.run.origin, nextname, nullptr);
    }

    bool has_ds = false;
    v.note(verifynode(v, name, node, delegation, nsecset, nsec3paramset, nextname, &has_ds));
    // The first name has none before it and so no gap to check; prevname gets its buffer here and
    // its content from the copy below.
    if (prevname != nullptr) {
      v.note(verify::verifyemptynodes(v.run, name, prevname, nsec3paramset));
    } else {
      prevname = dns_fixedname_name(&fprev);
    }
    // Empty non-terminals above this name may go without NSEC3 only while
    // everything below them is an insecure delegation.
    if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
      v.note(verify::settle_pending_ents(v.run, name, delegation && !has_ds));
    }
    dns_name_copy(name, prevname, nullptr);
    dns_db_detachnode(v.run.db, &node);
  }
  if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
    // No later name will come to settle what is still pending, so it is settled here without one.
    v.note(verify::settle_pending_ents(v.run, nullptr, false));
  }
  dns_dbiterator_destroy(&dbiter);
}

// Queues the signature checks of the NSEC3 nodes and records each node in v.run, so it has to run
// before verify_nsec3_chains.
void walk_nsec3(Verifier &v, dns_rdataset_t *nsec3paramset) {
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(v.run.db, DNS_DB_NSEC3ONLY, &dbiter),
               "dns_db_createiterator()");
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  for (kel_result_t result = dns_dbiterator_first(dbiter);
       result == KEL_R_SUCCESS || result == DNS_R_NEWORIGIN;
       result = dns_dbiterator_next(dbiter)) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    check_result(verifynode(v, name, node, false, nullptr, nullptr, nullptr), "verifynode");
    verify::record_found(v.run, name, node, nsec3paramset);
    dns_db_detachnode(v.run.db, &node);
  }
  dns_dbiterator_destroy(&dbiter);
}

}  // namespace

bool is_delegation(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *origin,
                   const dns_name_t *name, dns_dbnode_t *node, std::uint32_t *ttlp) {
  // The apex has NS records of its own without being a delegation.
  if (dns_name_equal(name, origin)) return false;
  dns_rdataset_t nsset;
  dns_rdataset_init(&nsset);
  kel_result_t result =
      dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &nsset, nullptr);
  if (dns_rdataset_isassociated(&nsset)) {
    if (ttlp != nullptr) *ttlp = nsset.ttl;
    dns_rdataset_disassociate(&nsset);
  }
  return result == KEL_R_SUCCESS;
}

// The order is fixed: apex sets, key classes, active algorithms, the two walks with their queued
// checks, then the NSEC3 chains and the verdict. A zone that fails ends the program through
// fatal(), so a return means that these tests passed.
void verifyzone(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *origin,
                kel_mem_t *mctx, bool ignore_kskflag, bool keyset_kskonly, kel_stdtime_t now) {
  Verifier v;
  v.run.db = db;
  v.run.version = version;
  v.run.origin = origin;
  v.run.mctx = mctx;
  v.run.now = now;
  v.ignore_kskflag = ignore_kskflag;
  v.keyset_kskonly = keyset_kskonly;

  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_findnode(db, origin, false, &node);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to find the zone's origin: %s", kel_result_totext(result));
  }
  dns_rdataset_t keyset, keysigs, soaset, soasigs, nsecset, nsecsigs, nsec3paramset,
      nsec3paramsigs;
  for (dns_rdataset_t *s : {&keyset, &keysigs, &soaset, &soasigs, &nsecset, &nsecsigs,
                            &nsec3paramset, &nsec3paramsigs}) {
    dns_rdataset_init(s);
  }
  apex_set(v, node, dns_rdatatype_dnskey, &keyset, &keysigs, false,
           "Zone contains no DNSSEC keys\n");
  apex_set(v, node, dns_rdatatype_soa, &soaset, &soasigs, false, "Zone contains no SOA record\n");
  apex_set(v, node, dns_rdatatype_nsec, &nsecset, &nsecsigs, true, "NSEC lookup failed\n");
  apex_set(v, node, dns_rdatatype_nsec3param, &nsec3paramset, &nsec3paramsigs, true,
           "NSEC3PARAM lookup failed\n");
  if (!dns_rdataset_isassociated(&keysigs)) fatal("DNSKEY is not signed (keys offline or inactive?)\n");
  if (!dns_rdataset_isassociated(&soasigs)) fatal("SOA is not signed (keys offline or inactive?)\n");
  if (dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsecsigs)) {
    fatal("NSEC is not signed (keys offline or inactive?)\n");
  }
  if (dns_rdataset_isassociated(&nsec3paramset) && !dns_rdataset_isassociated(&nsec3paramsigs)) {
    fatal("NSEC3PARAM is not signed (keys offline or inactive?)\n");
  }
  if (!dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsec3paramset)) {
    fatal("No valid NSEC/NSEC3 chain for testing\n");
  }
  dns_db_detachnode(db, &node);

  // Needs the signature sets released on the next line, since it tests which keys signed the
  // DNSKEY set and the SOA.
  classify_keys(v, &keyset, &keysigs, &soaset, &soasigs);
  release({&keysigs, &soaset, &soasigs, &nsecsigs, &nsec3paramsigs});

  if (ignore_kskflag) {
    if (!v.goodksk && !v.goodzsk) fatal("No self-signed DNSKEY found.");
  } else if (!v.goodksk) {
    fatal("No self-signed KSK DNSKEY found.  Supply an active\n"
          "key with the KSK flag set, or use '-P'.");
  }

  std::fprintf(stderr, "Verifying the zone using the following algorithms:");
  for (int i = 0; i < 256; i++) {
    // The algorithms of the active KSKs decide what the whole zone must be signed with; those of
    // the ZSKs join them only when the KSK flag is ignored.
    bool active = v.ksk_algorithms[i] != 0 || (ignore_kskflag && v.zsk_algorithms[i] != 0);
    v.act_algorithms[i] = active ? 1 : 0;
    if (active) std::fprintf(stderr, " %s", alg_text(i).c_str());
  }
  std::fprintf(stderr, ".\n");

  if (!ignore_kskflag && !keyset_kskonly) {
    for (int i = 0; i < 256; i++) {
      // Skips algorithms with both kinds of key active and those with neither, so only a one-sided
      // algorithm goes on to the next test.
      if ((v.ksk_algorithms[i] != 0) == (v.zsk_algorithms[i] != 0)) continue;
      // A single key that signs both the keys and the data lacks nothing.
      if (v.zsk_algorithms[i] == 0 && v.ksk_signs_soa[i] != 0) continue;
      std::fprintf(stderr, "Missing %s for algorithm %s\n",
                   v.ksk_algorithms[i] != 0 ? "ZSK" : "self-signed KSK", alg_text(i).c_str());
      v.bad_algorithms[i] = 1;
    }
  }

  {
    SigChecks checks(v);
    v.checks = &checks;
    walk_names(v, &nsecset, &nsec3paramset);
    walk_nsec3(v, &nsec3paramset);
    // Completes bad_algorithms before the verdict. The signature reports are printed here, so they
    // follow the messages printed during the walks.
    checks.finish();
    v.checks = nullptr;
  }
  release({&keyset, &nsecset, &nsec3paramset});
  v.note(verify::verify_nsec3_chains(v.run));
  // The threads verified against these keys, so they are freed only after the block above has
  // ended.
  for (ZoneKey &k : v.keys) dst_key_free(&k.key);

  bool anybad = false;
  for (int i = 0; i < 256; i++) anybad = anybad || v.bad_algorithms[i] != 0;
  // Tested before status, so a zone with both kinds of failure ends with the list of algorithms.
  if (anybad) {
    std::fprintf(stderr, "The zone is not fully signed for the following algorithms:");
    for (int i = 0; i < 256; i++) {
      if (v.bad_algorithms[i] != 0) std::fprintf(stderr, " %s", alg_text(i).c_str());
    }
    std::fprintf(stderr, ".\n");
    fatal("DNSSEC completeness test failed.");
  }
  if (v.status != KEL_R_SUCCESS && v.status != KEL_R_UNSET) {
    fatal("DNSSEC completeness test failed (%s).", dns_result_totext(v.status));
  }

  if (v.goodksk || ignore_kskflag) {
    std::fprintf(stderr, "Zone fully signed:\n");
    for (int i = 0; i < 256; i++) {
      if (v.ksk_algorithms[i] == 0 && v.standby_ksk[i] == 0 && v.revoked_ksk[i] == 0 &&
          v.zsk_algorithms[i] == 0 && v.standby_zsk[i] == 0 && v.revoked_zsk[i] == 0) {
        continue;
      }
      std::string alg = alg_text(i);
      std::fprintf(stderr, "Algorithm: %s: KSKs: %u active, %u stand-by, %u revoked\n",
                   alg.c_str(), v.ksk_algorithms[i], v.standby_ksk[i], v.revoked_ksk[i]);
      // Indents the line so that ZSKs stands under KSKs: 'Algorithm: ' and ': ' take 11 + 2 = 13
      // characters around the name, so RSASHA256 with 9 gives 22 blanks.
      std::fprintf(stderr, "%*sZSKs: %u active, %u %s, %u revoked\n",
                   static_cast<int>(alg.size()) + 13, "", v.zsk_algorithms[i], v.standby_zsk[i],
                   keyset_kskonly ? "present" : "stand-by", v.revoked_zsk[i]);
    }
  }
}
