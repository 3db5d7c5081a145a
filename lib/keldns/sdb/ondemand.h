// The database adaptor shared by the simple-database drivers and the
// database-zone framework: a database whose records are fetched from a
// source at each lookup.  Each lookup puts what the source gives into a
// small zone database of its own and answers from that, so zone cuts,
// wildcards, CNAME and no-data come out exactly as from a loaded zone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kel/types.h>

#include <dns/clientinfo.h>
#include <dns/fixedname.h>
#include <dns/types.h>

namespace dns_ondemand {

struct Record {
  dns_fixedname_t owner;
  dns_rdatatype_t type = 0;
  dns_ttl_t ttl = 0;
  std::vector<unsigned char> wire;
};
using Records = std::vector<std::unique_ptr<Record>>;
// A copy (the owner name is a fixed name, which must not be copied bytewise).
std::unique_ptr<Record> clone(const Record &record);

// Where a database's records come from.  The write operations are those
// of a zone that takes updates; a source without them refuses writes.
class Source {
 public:
  virtual ~Source() = default;
  // The records answering a lookup of `name` into *out (the apex and the
  // names between it and `name` too, where the answer needs them);
  // *found: `name` exists.  A failure is logged by the source and answered
  // with SERVFAIL.
  virtual kel_result_t fetch(const dns_name_t *name, dns_clientinfomethods_t *methods,
                             dns_clientinfo_t *clientinfo, Records *out, bool *found) = 0;
  // True for a source serving a single request, whose answers hold for its
  // life: its lookups then share one zone database, filled as names are
  // asked, rather than each building its own.
  virtual bool single_request() const { return false; }
  virtual kel_result_t newversion(dns_dbversion_t **) { return KEL_R_NOTIMPLEMENTED; }
  // A commit's result says whether the change was stored.
  virtual kel_result_t closeversion(dns_dbversion_t **versionp, bool) {
    *versionp = nullptr;
    return KEL_R_SUCCESS;
  }
  virtual kel_result_t addrdataset(const dns_name_t *, dns_dbversion_t *, dns_rdataset_t *) {
    return KEL_R_NOTIMPLEMENTED;
  }
  virtual kel_result_t subtractrdataset(const dns_name_t *, dns_dbversion_t *,
                                        dns_rdataset_t *) {
    return KEL_R_NOTIMPLEMENTED;
  }
  virtual kel_result_t deleterdataset(const dns_name_t *, dns_dbversion_t *, dns_rdatatype_t) {
    return KEL_R_NOTIMPLEMENTED;
  }
};

// A database of `source` for the zone `origin`; it owns the source.
kel_result_t db_create(kel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass,
                       std::unique_ptr<Source> source, dns_db_t **dbp);
// The source of a database made by db_create, else none.
Source *source_of(dns_db_t *db);

// A zone database holding `records`: one rdataset per owner and type, with
// the smallest TTL given.  Without `whole_zone` it is made for the few
// names of a lookup (see the "small" zone database).
kel_result_t todb(kel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass,
                  const Records &records, dns_db_t **dbp, bool whole_zone = false);

// Adds a record of `owner` from its type mnemonic and rdata text (names
// in it relative to `rdataorigin`).  Bad text gives DNS_R_SYNTAX or the
// parser's result.
kel_result_t add_text(kel_mem_t *mctx, dns_rdataclass_t rdclass, const dns_name_t *owner,
                      const dns_name_t *rdataorigin, const char *type, dns_ttl_t ttl,
                      const char *data, Records *records);
// Adds a record of `owner` from wire-form rdata, checked as if off the wire.
kel_result_t add_wire(dns_rdataclass_t rdclass, const dns_name_t *owner, dns_rdatatype_t type,
                      dns_ttl_t ttl, const unsigned char *rdata, unsigned int rdlen,
                      Records *records);

// A name as drivers take it: relative to `origin` ("@" at the origin) or
// absolute when origin is NULL, without the final dot, in lower case so
// that drivers comparing texts match names in any case.
std::string nametext(const dns_name_t *name, const dns_name_t *origin);

}  // namespace dns_ondemand

// What a driver's lookup callbacks write into.
struct dns_sdblookup {
  kel_mem_t *mctx;
  dns_rdataclass_t rdclass;
  const dns_name_t *owner;
  const dns_name_t *rdataorigin;
  dns_ondemand::Records *records;
};
