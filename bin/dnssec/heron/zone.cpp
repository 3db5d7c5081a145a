// The zone to sign: loading, the SOA values later steps use, the serial,
// and duplicate records.
#include <cstdio>
#include <cstring>
#include <vector>

#include <kel/result.h>
#include <kel/serial.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/soa.h>

#include "dnssectool.h"
#include "heron.h"

namespace heron {

// Creates an empty database in *dbp and fills it from the file. Any failure ends the run, so on
// return *dbp holds a loaded zone, which is the caller's to release.
void loadzone(const char *file, const char *origintext, dns_rdataclass_t rdclass,
              dns_db_t **dbp) {
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  kel_result_t result = dns_name_fromstring(name, origintext, 0, nullptr);
  if (result != KEL_R_SUCCESS) {
    fatal("failed converting name '%s' to dns format: %s", origintext,
          kel_result_totext(result));
  }
  check_result(dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, dbp),
               "dns_db_create()");
  result = dns_db_load2(*dbp, file, inputformat);
  // DNS_R_SEENINCLUDE is a success too: it reports that the zone file used $INCLUDE.
  if (result != KEL_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
    fatal("failed loading zone from '%s': %s", file, kel_result_totext(result));
  }
}

// Keeps two different values from the apex SOA: the minimum field inside the record and the TTL of
// the set carrying it. Both are read before the set is released, because rdata borrows from it. A
// zone without an SOA ends the run.
void get_soa_ttls() {
  dns_fixedname_t fname;
  dns_name_t *found = dns_fixedname_initname(&fname);
  dns_rdataset_t soaset;
  dns_rdataset_init(&soaset);
  kel_result_t result = dns_db_find(gdb, gorigin, nullptr, dns_rdatatype_soa, 0, 0, nullptr,
                                    found, &soaset, nullptr);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to find an SOA at the zone apex: %s", kel_result_totext(result));
  }
  check_result(dns_rdataset_first(&soaset), "dns_rdataset_first");
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(&soaset, &rdata);
  zone_soa_min_ttl = dns_soa_getminimum(&rdata);
  soa_ttl = soaset.ttl;
  dns_rdataset_disassociate(&soaset);
}

// Replaces the apex SOA in gversion with a copy carrying a new serial. A serial of 0 asks for a
// plain increment; any other value is used only if it is ahead of the old one. A failed lookup of
// the node or the SOA is returned to the caller, while later failures end the run.
kel_result_t setsoaserial(std::uint32_t serial) {
  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_getoriginnode(gdb, &node);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
  if (result == KEL_R_SUCCESS) {
    check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    std::uint32_t old_serial = dns_soa_getserial(&rdata);
    // Zero is skipped: 4294967295 wraps to 0 and so becomes 1.
    const auto increment = [old_serial] {
      std::uint32_t next = old_serial + 1;  // modulo 2^32
      return next == 0 ? 1U : next;
    };
    // Serial arithmetic: next is ahead when the unsigned difference lies between 1 and 2147483647.
    // From 4294967295 to 1 it is 2, which is ahead; from 10 to 5 it is 4294967291, which is not.
    const auto advances = [old_serial](std::uint32_t next) {
      return next != old_serial && next - old_serial <= 0x7fffffffU;
    };
    std::uint32_t new_serial = serial == 0 ? increment() : serial;
    // With 2024010101 in the zone and 1700000000 asked for, the difference is 3970957195, so the
    // result is 2024010102.
    if (serial != 0 && !advances(new_serial)) {
      // A serial behind the zone's would make secondaries keep the old
      // zone: the time gives way to the increment rule.
      new_serial = increment();
      std::fprintf(stderr,
                   "%s: warning: Serial number %u is not below the current time %u, "
                   "incremented to %u\n",
                   program, old_serial, serial, new_serial);
    }
    if (!advances(new_serial)) {
      std::fprintf(stderr, "%s: warning: Serial number not advanced, zone may not transfer\n",
                   program);
    }
    // A copy of the record with the new serial replaces the set.
    unsigned char buf[1024];
    kel_region_t r;
    dns_rdata_toregion(&rdata, &r);
    // dns_soa_setserial changes the record in place, so it must work on a copy and not on the
    // database's bytes. An SOA is two names of at most 255 bytes and five 32-bit numbers, 530
    // bytes in all, which fits buf.
    std::memcpy(buf, r.base, r.length);
    dns_rdata_t newrdata = DNS_RDATA_INIT;
    kel_region_t nr{buf, r.length};
    dns_rdata_fromregion(&newrdata, rdata.rdclass, rdata.type, &nr);
    dns_soa_setserial(new_serial, &newrdata);
    // The new set refers to this list, and through it to newrdata and buf, so all of them must
    // stay in scope until the set has been added.
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = rdata.rdclass;
    list.type = dns_rdatatype_soa;
    list.ttl = rdataset.ttl;
    dns_rdatalist_append(&list, &newrdata);
    dns_rdataset_t newset;
    dns_rdataset_init(&newset);
    check_result(dns_rdatalist_tordataset(&list, &newset), "dns_rdatalist_tordataset");
    // The old set can go only now, after its record, class and TTL have been read. Deleting it
    // before the addition leaves a single SOA in the version.
    dns_rdataset_disassociate(&rdataset);
    check_result(dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_soa, 0),
                 "dns_db_deleterdataset");
    result = dns_db_addrdataset(gdb, node, gversion, 0, &newset, 0, nullptr);
    check_result(result, "dns_db_addrdataset");
    dns_rdataset_disassociate(&newset);
  }
  dns_db_detachnode(gdb, &node);
  return result;
}

namespace {

// Compares each record with all earlier ones, so four records take six comparisons. Names inside
// records compare without regard to case, so records differing only in that count as copies, and
// the first one met stays.
void rrset_remove_duplicates(const dns_name_t *name, dns_rdataset_t *rdataset, dns_diff_t *diff) {
  // Every later copy of an earlier record goes; the database tolerates
  // the repeated deletions of a record seen three times.
  std::vector<dns_rdata_t> seen;
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    for (const dns_rdata_t &earlier : seen) {
      if (dns_rdata_casecompare(&earlier, &rdata) == 0) {
        dns_difftuple_t *tuple = nullptr;
        check_result(dns_difftuple_create(mctx, DNS_DIFFOP_DEL, name, rdataset->ttl, &rdata,
                                          &tuple),
                     "dns_difftuple_create");
        dns_diff_append(diff, &tuple);
      }
    }
    seen.push_back(rdata);
  }
}

}  // namespace

// Gathers the deletions for the whole zone in one diff and applies it after the walk, so no set
// changes while an iterator is reading it.
void remove_duplicates() {
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(gdb, 0, &dbiter), "dns_db_createiterator()");
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  kel_result_t result;
  // DNS_R_NEWORIGIN is also a successful step, reporting a change of origin; stopping on it would
  // end the walk early.
  for (result = dns_dbiterator_first(dbiter);
       result == KEL_R_SUCCESS || result == DNS_R_NEWORIGIN;
       result = dns_dbiterator_next(dbiter)) {
    dns_dbnode_t *node = nullptr;
    kel_result_t r = dns_dbiterator_current(dbiter, &node, name);
    if (r != DNS_R_NEWORIGIN) check_result(r, "dns_dbiterator_current()");
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    for (r = dns_rdatasetiter_first(rdsiter); r == KEL_R_SUCCESS;
         r = dns_rdatasetiter_next(rdsiter)) {
      dns_rdataset_t rdataset;
      dns_rdataset_init(&rdataset);
      dns_rdatasetiter_current(rdsiter, &rdataset);
      rrset_remove_duplicates(name, &rdataset, &diff);
      dns_rdataset_disassociate(&rdataset);
    }
    if (r != KEL_R_NOMORE) fatal("rdatasets iteration failed.");
    dns_rdatasetiter_destroy(&rdsiter);
    // Each step obtains its own node reference, which has to be given back before the next step.
    dns_db_detachnode(gdb, &node);
  }
  if (result != KEL_R_NOMORE) fatal("zone iteration failed.");
  if (diff.tuples.head != nullptr) {
    check_result(dns_diff_applysilently(&diff, gdb, gversion), "dns_diff_applysilently");
  }
  dns_diff_clear(&diff);
  dns_dbiterator_destroy(&dbiter);
}

}  // namespace heron
