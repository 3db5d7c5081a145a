// Reads a zone file with the master-file reader and prints the records
// per second; the records go to a callback that only counts them, so the
// figure is the reader's alone (no database).
//
//   bench_master origin file [rounds]
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <kel/mem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

unsigned long records = 0;

kel_result_t count(void *, const dns_name_t *, dns_rdataset_t *rds) {
  records += dns_rdataset_count(rds);
  return KEL_R_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_master origin file [rounds]\n");
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 1;
  dns_result_register();
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  if (dns_name_fromstring(origin, argv[1], 0, nullptr) != KEL_R_SUCCESS) return 2;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = count;
  double best = 1e30;
  for (int i = 0; i < rounds; i++) {
    records = 0;
    auto t0 = std::chrono::steady_clock::now();
    kel_result_t r = dns_master_loadfile(argv[2], origin, origin, dns_rdataclass_in,
                                         DNS_MASTER_ZONE, &cb, mctx);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != KEL_R_SUCCESS) {
      std::fprintf(stderr, "load: %s\n", dns_result_totext(r));
      return 1;
    }
    if (secs < best) best = secs;
  }
  std::printf("kestrel reader: %lu records in %.3f s, %.0f records/s (best of %d)\n", records,
              best, double(records) / best, rounds);
  kel_mem_detach(&mctx);
  return 0;
}
