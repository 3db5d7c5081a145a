// A journal read back at a zone's start: arbitrary bytes as the journal
// of a small zone whose serial is the journal's first, rolled forward
// into the zone's database, then compacted at the serial the zone ended
// at, and the compacted file rolled forward into a fresh copy.  The
// checksums are recomputed (odd first byte) so damage they would not
// catch reaches the records and the database.  Every outcome must be a
// result: no crash, no leak, no read out of bounds, no assertion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/result.h>

#include "journal_checksums.h"

namespace {

// Names and types a journal may add to or delete from: a delegation with
// glue, a CNAME, a wildcard and an apex with several types.
dns_db_t *makezone(kel_mem_t *mctx, const dns_name_t *origin, std::uint32_t serial) {
  dns_db_t *db = nullptr;
  if (dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db) !=
      KEL_R_SUCCESS)
    return nullptr;
  std::string text = "$TTL 300\n@ SOA ns hostmaster " + std::to_string(serial) +
                     " 3600 900 604800 300\n"
                     "@ NS ns\n@ MX 10 mail\n@ TXT \"apex\"\nns A 192.0.2.1\n"
                     "www A 192.0.2.2\nwww AAAA 2001:db8::2\nmail A 192.0.2.3\n"
                     "alias CNAME www\n*.wild A 192.0.2.4\nsub NS ns.sub\nns.sub A 192.0.2.5\n";
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  kel_result_t r = dns_db_beginload(db, &cb);
  if (r == KEL_R_SUCCESS) {
    kel_buffer_t b;
    kel_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
    kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
    r = dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, 0, &cb, mctx);
    kel_result_t e = dns_db_endload(db, &cb);
    if (r == KEL_R_SUCCESS) r = e;
  }
  if (r != KEL_R_SUCCESS) dns_db_detach(&db);
  return db;
}

// The zone at the journal's first serial, rolled forward; its serial after.
bool roll(kel_mem_t *mctx, const dns_name_t *origin, const char *path, std::uint32_t *end) {
  dns_journal_t *j = nullptr;
  if (dns_journal_open(mctx, path, DNS_JOURNAL_READ, &j) != KEL_R_SUCCESS) return false;
  const std::uint32_t first = dns_journal_first_serial(j);
  dns_journal_destroy(&j);
  dns_db_t *db = makezone(mctx, origin, first);
  if (db == nullptr) return false;
  (void)dns_journal_rollforward(mctx, db, 0, path);
  const bool ok = dns_db_getsoaserial(db, nullptr, end) == KEL_R_SUCCESS;
  dns_db_detach(&db);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = nullptr;
  static char path[64];
  static dns_fixedname_t fn;
  static dns_name_t *origin = nullptr;
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    dns_result_register();
    std::snprintf(path, sizeof(path), "/tmp/fuzz_journal_apply.%d", int(getpid()));
    origin = dns_fixedname_initname(&fn);
    if (dns_name_fromstring(origin, "example.", 0, nullptr) != KEL_R_SUCCESS) return 0;
  }
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0) fuzz_journal::fix_checksums(bytes);
  // The rest of the first byte: the compaction's size goal, in 64-byte steps.
  const std::uint32_t target = 1024 + 64u * (data[0] >> 1);
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);

  std::uint32_t end = 0;
  if (roll(mctx, origin, path, &end) &&
      dns_journal_compact(mctx, path, end, target) == KEL_R_SUCCESS)
    (void)roll(mctx, origin, path, &end);
  std::remove(path);
  return 0;
}
