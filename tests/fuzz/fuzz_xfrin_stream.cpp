// What a master sends in answer to a transfer request: arbitrary bytes
// read as length-prefixed messages of an AXFR (first byte even) or of an
// IXFR against a zone holding serial 1.  Every outcome must be a result:
// no crash, no leak, no assertion, and the zone never changes.
#include <cstddef>
#include <cstdint>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/zone.h>

#include "../../lib/keldns/zone/maint_p.h"

namespace {

dns_zone_t *make_zone(kel_mem_t *mctx) {
  dns_zone_t *zone = nullptr;
  if (dns_zone_create(&zone, mctx) != KEL_R_SUCCESS) return nullptr;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  (void)dns_name_fromstring(origin, "example.", 0, nullptr);
  (void)dns_zone_setorigin(zone, origin);
  dns_zone_settype(zone, dns_zone_slave);
  dns_db_t *db = nullptr;
  if (dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db) ==
      KEL_R_SUCCESS) {
    static const char text[] =
        "example. 300 IN SOA ns.example. admin.example. 1 3600 900 604800 300\n"
        "example. 300 IN NS ns.example.\nns.example. 300 IN A 192.0.2.1\n";
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    if (dns_db_beginload(db, &cb) == KEL_R_SUCCESS) {
      kel_buffer_t b;
      kel_buffer_init(&b, const_cast<char *>(text), sizeof(text) - 1);
      kel_buffer_add(&b, sizeof(text) - 1);
      (void)dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, 0, &cb, mctx);
      (void)dns_db_endload(db, &cb);
    }
    (void)dns_zone_replacedb(zone, db, false);
    dns_db_detach(&db);
  }
  return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
  dns_zone_t *zone = make_zone(mctx);
  if (zone != nullptr) {
    const dns_rdatatype_t kind = (data[0] & 1) != 0 ? dns_rdatatype_ixfr : dns_rdatatype_axfr;
    (void)dns_internal::zone_xfrin_feed(zone, kind, data + 1, size - 1);
    dns_zone_detach(&zone);
  }
  kel_mem_destroy(&mctx);
  return 0;
}
