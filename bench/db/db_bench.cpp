// Zone database benchmark.
//   bench_db gen FILE RECORDS      write a generated zone "bench." to FILE
//   bench_db load FILE             load it: seconds and max RSS
//   bench_db run LABEL CMD...      run a peer program: seconds and max RSS
//   bench_db find FILE THREADS     lookups per second (existing names,
//                                  NXDOMAIN, below a delegation)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The peak of the whole process so far, in KiB on Linux. It does not fall when memory is freed.
long maxrss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Names: h<i> with A, every 2nd AAAA, every 10th TXT, every 25th MX;
// every 50th i also a delegation d<i> with NS, glue and DS.
int gen(const char *file, long records) {
  FILE *f = std::fopen(file, "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "$ORIGIN bench.\n$TTL 3600\n");
  std::fprintf(f, "@ IN SOA ns1.bench. hostmaster.bench. 1 3600 600 864000 300\n");
  std::fprintf(f, "@ IN NS ns1.bench.\n@ IN NS ns2.bench.\n");
  std::fprintf(f, "ns1 IN A 192.0.2.1\nns2 IN A 192.0.2.2\n");
  long n = 6;
  // The limit is tested once per i, so the records of one i stay together and the total can pass
  // `records` by up to 6: i = 50 alone writes seven. Fifty consecutive hosts come to 85 records.
  for (long i = 0; n < records; i++) {
    // Spreads i over the three low octets: i = 70000 gives 10.1.17.112. Addresses repeat only
    // after 2^24 hosts.
    std::fprintf(f, "h%ld IN A 10.%ld.%ld.%ld\n", i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
    n++;
    if (i % 2 == 0) {
      std::fprintf(f, "h%ld IN AAAA 2001:db8::%lx:%lx\n", i, (i >> 16) & 0xffff, i & 0xffff);
      n++;
    }
    if (i % 10 == 0) {
      std::fprintf(f, "h%ld IN TXT \"record number %ld of the generated zone\"\n", i, i);
      n++;
    }
    if (i % 25 == 0) {
      std::fprintf(f, "h%ld IN MX 10 h%ld.bench.\n", i, i + 1);
      n++;
    }
    if (i % 50 == 0) {
      // The name server lies below the name it serves, so its address must stand here as glue.
      std::fprintf(f, "d%ld IN NS ns.d%ld.bench.\nns.d%ld IN A 198.51.100.%ld\n", i, i, i,
                   i % 250);
      std::fprintf(f,
                   "d%ld IN DS 12345 8 2 "
                   "49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE1D7C8E69A1BC1AB5BEF4FDDA\n",
                   i);
      n += 3;
    }
  }
  std::fclose(f);
  std::printf("generated %ld records in %s\n", n, file);
  return 0;
}

// Returns the loaded database, which the caller detaches, or null. *secs covers dns_db_load alone,
// not the creation, and stays untouched when a step before the load fails.
dns_db_t *loaddb(kel_mem_t *mctx, const char *file, double *secs) {
  dns_fixedname_t origin;
  dns_fixedname_init(&origin);
  if (dns_name_fromstring(&origin.name, "bench.", 0, nullptr) != KEL_R_SUCCESS) return nullptr;
  dns_db_t *db = nullptr;
  if (dns_db_create(mctx, "rbt", &origin.name, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                    &db) != KEL_R_SUCCESS) {
    return nullptr;
  }
  auto t0 = Clock::now();
  kel_result_t r = dns_db_load(db, file);
  *secs = seconds_since(t0);
  // DNS_R_SEENINCLUDE is a finished load too, of a file that used $INCLUDE.
  if (r != KEL_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
    std::fprintf(stderr, "load: %s\n", kel_result_totext(r));
    dns_db_detach(&db);
    return nullptr;
  }
  return db;
}

int load(const char *file) {
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  double secs = 0;
  dns_db_t *db = loaddb(mctx, file, &secs);
  if (db == nullptr) return 1;
  std::printf("kestrel load: %.3f s, max RSS %ld KiB, %u nodes, %zu bytes in use\n", secs,
              maxrss_kb(), dns_db_nodecount(db), kel_mem_inuse(mctx));
  // Same fields in the same order as the RESULT line of run(), so a script can compare this load
  // with a peer program's.
  std::printf("RESULT kestrel %.3f %ld\n", secs, maxrss_kb());
  dns_db_detach(&db);
  kel_mem_destroy(&mctx);
  return 0;
}

// The reader alone, adding nothing: what the database adds on top.
int parse(const char *file) {
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  dns_fixedname_t origin;
  dns_fixedname_init(&origin);
  if (dns_name_fromstring(&origin.name, "bench.", 0, nullptr) != KEL_R_SUCCESS) return 1;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  // Accepts each rdataset and drops it, so the time below holds reading and parsing but no
  // storing.
  cb.add = [](void *, const dns_name_t *, dns_rdataset_t *) -> kel_result_t {
    return KEL_R_SUCCESS;
  };
  auto t0 = Clock::now();
  kel_result_t r = dns_master_loadfile(file, &origin.name, &origin.name, dns_rdataclass_in, 0,
                                       &cb, mctx);
  std::printf("reader alone: %.3f s (%s)\n", seconds_since(t0), kel_result_totext(r));
  kel_mem_destroy(&mctx);
  return 0;
}

// Times a command from fork to exit, so process start-up is part of the figure, unlike in load().
int run(const char *label, char **argv) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // Sends the peer's output away so it cannot mix with the RESULT lines. If /dev/null does not
    // open, the peer runs with the inherited streams.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv);
    // Reached only when execvp fails. _exit skips the stdio flush, which could otherwise write
    // output inherited from the parent a second time; 127 is the shell's code for a command not
    // found.
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  // wait4 reports the usage of this one child, where getrusage on the parent would give the
  // benchmark's own peak.
  if (wait4(pid, &status, 0, &ru) < 0) return 1;
  double secs = seconds_since(t0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::printf("%s: %.3f s, max RSS %ld KiB, exit %d\n", label, secs, ru.ru_maxrss, code);
  std::printf("RESULT %s %.3f %ld\n", label, secs, ru.ru_maxrss);
  // Only 127 counts as failure. A peer that ends with another code, or by a signal (shown as -1),
  // still has its figures printed and gives 0.
  return code == 127 ? 1 : 0;
}

struct Query {
  dns_fixedname_t name;
};

// Builds the names for i * step ahead of the measurement, so the timed loop does lookups only. fmt
// must take exactly one long. The caller deletes the vector, and a name that does not parse
// aborts.
std::vector<Query> *makequeries(const char *fmt, long count, long step) {
  auto *qs = new std::vector<Query>(static_cast<std::size_t>(count));
  char buf[128];
  for (long i = 0; i < count; i++) {
    std::snprintf(buf, sizeof(buf), fmt, i * step);
    dns_fixedname_init(&(*qs)[i].name);
    if (dns_name_fromstring(&(*qs)[i].name.name, buf, 0, nullptr) != KEL_R_SUCCESS) std::abort();
  }
  return qs;
}

// Lookups per second over `threads` threads for one kind of name.
double measure(dns_db_t *db, std::vector<Query> &qs, kel_result_t expect, int threads,
               double duration) {
  std::atomic<long> total{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      long n = 0;
      // Starts each thread at another place in the list so they do not walk the same names in
      // step: with 10000 queries, thread 2 begins at 15838 % 10000 = 5838.
      std::size_t i = static_cast<std::size_t>(t) * 7919 % qs.size();
      dns_fixedname_t found;
      dns_fixedname_init(&found);
      auto start = Clock::now();
      // The clock is read once per 1000 lookups. A thread can therefore run past `duration` by one
      // batch, which is why the rate is divided by the measured time instead.
      while (std::chrono::duration<double>(Clock::now() - start).count() < duration) {
        for (int k = 0; k < 1000; k++) {
          dns_rdataset_t rds;
          dns_rdataset_init(&rds);
          kel_result_t r = dns_db_find(db, &qs[i].name.name, nullptr, dns_rdatatype_a, 0, 0,
                                       nullptr, &found.name, &rds, nullptr);
          if (r != expect) wrong = true;
          // A find that bound the rdataset must be undone before the next round initialises a new
          // one, or its hold on the database would be lost.
          if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
          if (++i == qs.size()) i = 0;
          n++;
        }
      }
      // One addition per thread at the end; counting each lookup here would make the threads fight
      // over one cache line and distort the scaling.
      total += n;
    });
  }
  for (auto &t : ts) t.join();
  double secs = seconds_since(t0);
  if (wrong) std::printf("  (unexpected results)\n");
  return double(total.load()) / secs;
}

int find(const char *file, int threads) {
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  double secs = 0;
  dns_db_t *db = loaddb(mctx, file, &secs);
  if (db == nullptr) return 1;
  // The zone has h0.. and d0, d50, ...: count what exists from the nodes.
  long hosts = static_cast<long>(dns_db_nodecount(db)) * 10 / 12;
  // The step spreads 100000 names over the zone: 1200000 nodes give hosts = 1000000 and step 10,
  // ending at h999990. Below 200000 hosts the step is 1, and the zone then needs h0 to h99999 for
  // every lookup to succeed.
  auto *exist = makequeries("h%ld.bench.", 100000, hosts / 100000 > 0 ? hosts / 100000 : 1);
  auto *nx = makequeries("nx%ld.bench.", 100000, 1);
  // Delegations exist only at multiples of 50, so the step must be one as well: 1000000 hosts give
  // 50 * 2 = 100. The www label puts the query below the cut, so the answer is a referral.
  auto *deleg = makequeries("www.d%ld.bench.", 10000, 50 * (hosts / 50 / 10000 > 0 ? hosts / 50 / 10000 : 1));
  struct {
    const char *what;
    std::vector<Query> *qs;
    kel_result_t expect;
  } kinds[] = {
      {"existing", exist, KEL_R_SUCCESS},
      {"nxdomain", nx, DNS_R_NXDOMAIN},
      {"delegation", deleg, DNS_R_DELEGATION},
  };
  for (auto &k : kinds) {
    // The single thread is the baseline: with perfect scaling the per-core column would equal it.
    double one = measure(db, *k.qs, k.expect, 1, 1.0);
    double many = measure(db, *k.qs, k.expect, threads, 1.0);
    std::printf("find %-10s 1 thread %10.0f/s; %d threads %11.0f/s (%9.0f/s per core)\n",
                k.what, one, threads, many, many / threads);
  }
  delete exist;
  delete nx;
  delete deleg;
  dns_db_detach(&db);
  kel_mem_destroy(&mctx);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Line buffering even into a pipe or file, so each result appears when it is ready.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Comes before the modes because they print DNS result codes through kel_result_totext.
  dns_result_register();
  if (argc >= 4 && std::strcmp(argv[1], "gen") == 0) return gen(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "load") == 0) return load(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2]);
  // argv + 3 is already the null-terminated array execvp wants, beginning with the command.
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argv + 3);
  if (argc >= 4 && std::strcmp(argv[1], "find") == 0) return find(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: bench_db gen FILE N | load FILE | run LABEL CMD... | find FILE THREADS\n");
  return 2;
}
