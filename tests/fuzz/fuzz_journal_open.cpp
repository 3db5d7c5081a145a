// Journals are files we read back after crashes and copies: open, walk
// and print arbitrary bytes as a journal, read-only and for writing (which
// repairs a torn tail and then appends).  Every outcome must be a result:
// no crash, no leak, no read out of bounds, no assertion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <unistd.h>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/soa.h>

#include "journal_checksums.h"

namespace {

void walk(dns_journal_t *j) {
  if (dns_journal_iter_init(j, dns_journal_first_serial(j), dns_journal_last_serial(j)) !=
      KEL_R_SUCCESS)
    return;
  for (kel_result_t r = dns_journal_first_rr(j); r == KEL_R_SUCCESS;
       r = dns_journal_next_rr(j)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_journal_current_rr(j, &name, &ttl, &rdata);
  }
}

// A transaction from the journal's last serial to the next.
void append(kel_mem_t *mctx, dns_journal_t *j) {
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  if (dns_name_fromstring(origin, "example.", 0, nullptr) != KEL_R_SUCCESS) return;
  const std::uint32_t serial = dns_journal_last_serial(j);
  unsigned char b1[DNS_SOA_BUFFERSIZE], b2[DNS_SOA_BUFFERSIZE];
  dns_rdata_t oldsoa = DNS_RDATA_INIT, newsoa = DNS_RDATA_INIT;
  if (dns_soa_buildrdata(origin, origin, dns_rdataclass_in, serial, 1, 2, 3, 4, b1, &oldsoa) !=
          KEL_R_SUCCESS ||
      dns_soa_buildrdata(origin, origin, dns_rdataclass_in, serial + 1, 1, 2, 3, 4, b2,
                         &newsoa) != KEL_R_SUCCESS)
    return;
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  dns_difftuple_t *t = nullptr;
  dns_difftuple_create(mctx, DNS_DIFFOP_DEL, origin, 300, &oldsoa, &t);
  dns_diff_append(&diff, &t);
  dns_difftuple_create(mctx, DNS_DIFFOP_ADD, origin, 300, &newsoa, &t);
  dns_diff_append(&diff, &t);
  (void)dns_journal_write_transaction(j, &diff);
  dns_diff_clear(&diff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = nullptr;
  static char path[64];
  static FILE *devnull = nullptr;
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    dns_result_register();
    std::snprintf(path, sizeof(path), "/tmp/fuzz_journal_open.%d", int(getpid()));
    devnull = std::fopen("/dev/null", "w");
  }
  // Odd first byte: checksums recomputed (the rest of the input is the file).
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) fuzz_journal::fix_checksums(bytes);
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);

  dns_journal_t *j = nullptr;
  if (dns_journal_open(mctx, path, DNS_JOURNAL_READ, &j) == KEL_R_SUCCESS) {
    walk(j);
    dns_journal_destroy(&j);
  }
  (void)dns_journal_print(mctx, path, devnull);
  if (dns_journal_open(mctx, path, DNS_JOURNAL_WRITE, &j) == KEL_R_SUCCESS) {
    append(mctx, j);
    walk(j);
    dns_journal_destroy(&j);
    (void)dns_journal_print(mctx, path, devnull);
  }
  std::remove(path);
  return 0;
}
