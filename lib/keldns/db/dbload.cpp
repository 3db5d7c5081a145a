// Loading a database from a master file through the reader.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>

#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/result.h>

// Fills a database from a master file. The two shorter forms supply a default format or options
// and end in dns_db_load3, which runs the file reader between dns_db_beginload and dns_db_endload,
// passing the same callbacks to all three.
kel_result_t dns_db_load(dns_db_t *db, const char *filename) {
  return dns_db_load3(db, filename, dns_masterformat_text, 0);
}

kel_result_t dns_db_load2(dns_db_t *db, const char *filename, unsigned int format) {
  return dns_db_load3(db, filename, format, 0);
}

kel_result_t dns_db_load3(dns_db_t *db, const char *filename, unsigned int format,
                          unsigned int options) {
  REQUIRE(DNS_DB_VALID(db) && filename != nullptr);
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  kel_result_t result = dns_db_beginload(db, &callbacks);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_master_loadfile3(filename, db->origin, db->origin, db->rdclass, options, 0,
                                &callbacks, db->mctx,
                                static_cast<dns_masterformat_t>(format));
  // Runs even when the read failed, so a load once begun is closed. Its own error replaces only
  // success or DNS_R_SEENINCLUDE; a real read error is kept.
  kel_result_t eresult = dns_db_endload(db, &callbacks);
  if (eresult != KEL_R_SUCCESS && (result == KEL_R_SUCCESS || result == DNS_R_SEENINCLUDE)) {
    result = eresult;
  }
  return result;
}
