// Signing many RRsets at once: the signatures are the expensive part and
// need nothing but the records and the keys, so they are made on several
// threads from copies of the sets, while the reading and writing of the
// version stay on the calling thread.  The keys' per-thread contexts in
// the key library make this the same work heron's workers do.
#include "signing_p.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/zone.h>

#include <dst/dst.h>

namespace {

std::atomic<unsigned int> signing_threads{1};

// Fewer sets than this are not worth a thread.
constexpr std::size_t kSetsPerThread = 64;
// Sets a thread takes at a time.
constexpr std::size_t kChunk = 32;

using Bytes = std::vector<unsigned char>;

// One RRset to sign, copied out of the version.
struct Job {
  const dns_name_t *name;
  dns_rdatatype_t type;
  dns_rdataclass_t rdclass;
  dns_ttl_t ttl;
  std::vector<Bytes> rdatas;
  std::vector<dst_key_t *> keys;
  std::vector<Bytes> sigs;
  kel_result_t result = KEL_R_SUCCESS;
};

void sign_job(Job *job, kel_stdtime_t inception, kel_stdtime_t expire, kel_mem_t *mctx) {
  std::vector<dns_rdata_t> rdatas(job->rdatas.size());
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = job->rdclass;
  list.type = job->type;
  list.ttl = job->ttl;
  for (std::size_t i = 0; i < rdatas.size(); i++) {
    dns_rdata_init(&rdatas[i]);
    kel_region_t region{job->rdatas[i].data(), static_cast<unsigned int>(job->rdatas[i].size())};
    dns_rdata_fromregion(&rdatas[i], job->rdclass, job->type, &region);
    dns_rdatalist_append(&list, &rdatas[i]);
  }
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_rdatalist_tordataset(&list, &set);
  for (dst_key_t *key : job->keys) {
    unsigned char buf[DNS_DNSSEC_SIGBUFFERSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t sig = DNS_RDATA_INIT;
    kel_stdtime_t from = inception, until = expire;
    job->result = dns_dnssec_sign(job->name, &set, key, &from, &until, mctx, &b, &sig);
    if (job->result != KEL_R_SUCCESS) break;
    job->sigs.emplace_back(sig.data, sig.data + sig.length);
  }
  dns_rdataset_disassociate(&set);
}

}  // namespace

void dns_zone_setsigningthreads(unsigned int n) { signing_threads = n == 0 ? 1 : n; }

namespace dns_signing {

namespace {

// The jobs of one signsets call, shared with the signing threads: the
// calling thread prepares them and publishes how many are ready; a
// thread takes a chunk of them at a time and marks each one done; the
// calling thread puts the done ones into the version in their order.
// So reading the version, signing and writing it overlap.
struct Pipeline {
  std::vector<Job> jobs;  // reserved up front: never moves while shared
  std::unique_ptr<std::atomic<bool>[]> done;
  std::atomic<std::size_t> next{0};   // the first job no thread has taken
  std::atomic<std::size_t> ready{0};  // jobs prepared
  std::atomic<bool> prepared{false};  // no more will come
  std::mutex lock;
  std::condition_variable more;
  kel_stdtime_t inception, expire;
  kel_mem_t *mctx;

  // Signs the next chunk, waiting for its jobs to be prepared; false
  // when none is left.
  bool sign_chunk() {
    std::size_t from = next.fetch_add(kChunk);
    for (;;) {
      std::size_t have = ready.load(std::memory_order_acquire);
      bool last = prepared.load(std::memory_order_acquire);
      if (from >= have && last) return false;
      if (from + kChunk <= have || last) {
        std::size_t to = std::min(from + kChunk, have);
        for (std::size_t i = from; i < to; i++) {
          sign_job(&jobs[i], inception, expire, mctx);
          done[i].store(true, std::memory_order_release);
        }
        return true;
      }
      std::unique_lock<std::mutex> g(lock);
      more.wait(g, [&] {
        return ready.load(std::memory_order_acquire) >= from + kChunk ||
               prepared.load(std::memory_order_acquire);
      });
    }
  }

  void publish(std::size_t n, bool last) {
    {
      std::lock_guard<std::mutex> g(lock);
      ready.store(n, std::memory_order_release);
      if (last) prepared.store(true, std::memory_order_release);
    }
    more.notify_all();
  }
};

}  // namespace

kel_result_t ZoneSigner::signsets(const std::vector<SetRef> &sets, bool nsec3tree,
                                  const std::function<kel_result_t()> &meanwhile,
                                  const std::function<bool(const SetRef &)> &wanted) {
  Pipeline p;
  p.jobs.reserve(sets.size());
  p.done = std::make_unique<std::atomic<bool>[]>(sets.size());
  p.inception = inception_;
  p.expire = expire_;
  p.mctx = mctx_;
  // The signing threads sign only; this thread has the version's work
  // besides and signs when it would wait, so it is not one of them.
  const std::size_t threads_wanted =
      std::min<std::size_t>(signing_threads.load(), sets.size() / kSetsPerThread);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < threads_wanted; t++)
    threads.emplace_back([&p] {
      while (p.sign_chunk()) {
      }
    });

  kel_result_t r = KEL_R_SUCCESS;
  for (const SetRef &ref : sets) {
    if (wanted && !wanted(ref)) continue;
    const auto &[name, type] = ref;
    r = deletesigs(name, type, nsec3tree);
    if (r != KEL_R_SUCCESS) break;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (!findset(name, type, 0, &set, nsec3tree)) continue;
    Job job{name, type, set.rdclass, set.ttl, {}, {}, {}};
    for (kel_result_t i = dns_rdataset_first(&set); i == KEL_R_SUCCESS;
         i = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      job.rdatas.emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
    for (unsigned int i = 0; i < nkeys_; i++)
      if (keysigns(i, type)) job.keys.push_back(keys_[i]);
    if (job.keys.empty()) continue;
    p.jobs.push_back(std::move(job));
    if (p.jobs.size() % kChunk == 0) p.publish(p.jobs.size(), false);
  }
  p.publish(p.jobs.size(), true);
  if (r == KEL_R_SUCCESS && meanwhile) r = meanwhile();

  // The signatures go in in the sets' order; while the next is not done,
  // this thread signs too.
  for (std::size_t i = 0; i < p.jobs.size(); i++) {
    while (!p.done[i].load(std::memory_order_acquire))
      if (!p.sign_chunk()) std::this_thread::yield();
    Job &job = p.jobs[i];
    if (r == KEL_R_SUCCESS) r = job.result;
    for (std::size_t k = 0; k < job.sigs.size() && r == KEL_R_SUCCESS; k++) {
      Bytes &bytes = job.sigs[k];
      dns_rdata_t rd = DNS_RDATA_INIT;
      kel_region_t region{bytes.data(), static_cast<unsigned int>(bytes.size())};
      dns_rdata_fromregion(&rd, job.rdclass, dns_rdatatype_rrsig, &region);
      r = apply(DNS_DIFFOP_ADD, job.name, job.ttl, &rd);
    }
    // Freed here, beside the signing threads, not all at the end.
    job = Job{};
  }
  for (std::thread &t : threads) t.join();
  return r;
}

kel_result_t ZoneSigner::signset(const dns_name_t *name, dns_rdatatype_t type, bool nsec3tree) {
  return signsets({{name, type}}, nsec3tree);
}

}  // namespace dns_signing
