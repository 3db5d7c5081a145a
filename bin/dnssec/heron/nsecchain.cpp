// The NSEC chain, rebuilt before signing, and the node cleaning the NSEC3
// chain shares: leftovers of old chains and signatures without their data
// go before a name gets its record.
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "heron.h"
#include "verify.h"

namespace heron {
namespace {

// Calls f with each rdataset of the node; f returns false to stop.
template <typename F>
void each_rdataset(dns_dbnode_t *node, F f) {
  // The rdataset is valid only during the call to f, and f should not change the node under the
  // iterator. The callers therefore collect type and covers pairs here and delete afterwards.
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
  kel_result_t result;
  for (result = dns_rdatasetiter_first(rdsiter); result == KEL_R_SUCCESS;
       result = dns_rdatasetiter_next(rdsiter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(rdsiter, &rdataset);
    bool go_on = f(&rdataset);
    dns_rdataset_disassociate(&rdataset);
    if (!go_on) {
      // Stopping early counts as a normal end; without this the KEL_R_SUCCESS left over from the
      // loop would be taken for a failure below.
      result = KEL_R_NOMORE;
      break;
    }
  }
  dns_rdatasetiter_destroy(&rdsiter);
  if (result != KEL_R_NOMORE) fatal("rdataset iteration failed: %s", kel_result_totext(result));
}

void delete_set(dns_dbnode_t *node, dns_rdatatype_t type, dns_rdatatype_t covers,
                const char *what) {
  kel_result_t result = dns_db_deleterdataset(gdb, node, gversion, type, covers);
  if (result != DNS_R_UNCHANGED) check_result(result, what);
}

}  // namespace

// Returns whether the node holds anything besides NSEC, NSEC3 and RRSIG sets, and cleans it on the
// way. Both chain walks use the answer to leave a name out, so calling this changes the database
// even if the result is ignored.
bool active_node(dns_dbnode_t *node) {
  bool active = false;
  // The walk stops at the first set that counts as data, so active keeps that answer and is not
  // overwritten by a later RRSIG. A node without sets is inactive.
  each_rdataset(node, [&](dns_rdataset_t *r) {
    active = r->type != dns_rdatatype_nsec && r->type != dns_rdatatype_nsec3 &&
             r->type != dns_rdatatype_rrsig;
    return !active;
  });
  std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> sets, drop;
  each_rdataset(node, [&](dns_rdataset_t *r) {
    sets.emplace_back(r->type, r->covers);
    return true;
  });
  if (!active && nsec_datatype == dns_rdatatype_nsec) {
    // Only chain leftovers here: the node goes out of the chain empty.
    for (auto [type, covers] : sets) delete_set(node, type, covers, "dns_db_deleterdataset()");
    return false;
  }
  // In an NSEC3 run the NSEC set and its signature go first. Of the rest only signatures can go:
  // RRSIG(TXT) stays while the node has a TXT set and is deleted when it has none.
  for (auto [type, covers] : sets) {
    if (nsec_datatype == dns_rdatatype_nsec3 &&
        (type == dns_rdatatype_nsec ||
         (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec))) {
      delete_set(node, type, covers, "dns_db_deleterdataset(nsec/rrsig)");
      continue;
    }
    if (type != dns_rdatatype_rrsig) continue;
    bool covered = false;
    for (auto [t, c] : sets) covered = covered || (t == covers && t != dns_rdatatype_rrsig);
    if (!covered) delete_set(node, type, covers, "dns_db_deleterdataset(rrsig)");
  }
  return active;
}

// Deletes the sets of one type with their signatures. With checknsec the first one found is fatal
// unless update_chain is set, so that changing from one kind of chain to the other has to be asked
// for; a node with none of them passes.
void remove_records(dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec) {
  std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> found;
  each_rdataset(node, [&](dns_rdataset_t *r) {
    if (r->type == which || (r->type == dns_rdatatype_rrsig && r->covers == which)) {
      found.emplace_back(r->type, r->covers);
    }
    return true;
  });
  for (auto [type, covers] : found) {
    if (checknsec && !update_chain) {
      fatal(which == dns_rdatatype_nsec
                ? "Zone contains NSEC records.  Use -u to update to NSEC3."
                : "Zone contains NSEC3 chains.  Use -u to update to NSEC.");
    }
    delete_set(node, type, covers, "dns_db_deleterdataset()");
  }
}

// A which of 0 takes the signatures of all types, otherwise only those covering that type. The
// signed data itself stays.
void remove_sigs(dns_dbnode_t *node, dns_rdatatype_t which) {
  std::vector<dns_rdatatype_t> covered;
  each_rdataset(node, [&](dns_rdataset_t *r) {
    if (r->type == dns_rdatatype_rrsig && (which == 0 || r->covers == which)) {
      covered.push_back(r->covers);
    }
    return true;
  });
  for (dns_rdatatype_t c : covered) delete_set(node, dns_rdatatype_rrsig, c, "dns_db_deleterdataset()");
}

// Clears the NSEC3 names first, then walks the rest of the zone and gives each remaining name an
// NSEC record pointing at the next. Unlike nsec3ify it handles a delegation when it is the current
// name, since here no delegation is left out of the chain.
void nsecify() {
  // No trace of an NSEC3 chain stays.
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
  dns_fixedname_t fname, fnext, fcut;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_name_t *nextname = dns_fixedname_initname(&fnext);
  dns_name_t *zonecut = nullptr;
  for (kel_result_t result = dns_dbiterator_first(dbiter);
       result == KEL_R_SUCCESS || result == DNS_R_NEWORIGIN; result = dns_dbiterator_next(dbiter)) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> sets;
    each_rdataset(node, [&](dns_rdataset_t *r) {
      sets.emplace_back(r->type, r->covers);
      return true;
    });
    // The iterator is paused after the sets are listed and before they are deleted, so that it
    // holds nothing in the database during the change.
    dns_dbiterator_pause(dbiter);
    for (auto [type, covers] : sets) {
      delete_set(node, type, covers, "dns_db_deleterdataset(nsec3param/rrsig)");
    }
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&dbiter);

  check_result(dns_db_createiterator(gdb, DNS_DB_NONSEC3, &dbiter), "dns_db_createiterator()");
  kel_result_t result = dns_dbiterator_first(dbiter);
  if (result != DNS_R_NEWORIGIN) check_result(result, "dns_dbiterator_first()");
  bool done = false;
  while (!done) {
    dns_dbnode_t *node = nullptr;
    dbiter_current(dbiter, &node, name);
    if (!dns_name_issubdomain(name, gorigin)) {
      dns_db_detachnode(gdb, &node);
      if (!dbiter_next(dbiter)) break;
      continue;
    }
    dns_dbiterator_pause(dbiter);
    if (dns_name_equal(name, gorigin)) remove_records(node, dns_rdatatype_nsec3param, true);
    std::uint32_t nsttl = 0;
    if (is_delegation(gdb, gversion, gorigin, name, node, &nsttl)) {
      zonecut = dns_fixedname_initname(&fcut);
      dns_name_copy(name, zonecut, nullptr);
      remove_sigs(node, 0);
      // The DS set has to be in place before dns_nsec_build runs for this node, because the
      // record's bitmap lists the types found there.
      if (generateds) add_ds(name, node, nsttl);
    }
    // The next authoritative name.
    bool more;
    while ((more = dbiter_next(dbiter))) {
      dns_dbnode_t *nextnode = nullptr;
      dbiter_current(dbiter, &nextnode, nextname);
      dns_dbiterator_pause(dbiter);
      if (!active_node(nextnode)) {
        dns_db_detachnode(gdb, &nextnode);
        continue;
      }
      // A name outside the zone or below the cut gets no NSEC of its own. An old one must go too,
      // with all signatures, but the node's data stays: it may be glue.
      if (!dns_name_issubdomain(nextname, gorigin) ||
          (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut))) {
        remove_sigs(nextnode, 0);
        remove_records(nextnode, dns_rdatatype_nsec, false);
        dns_db_detachnode(gdb, &nextnode);
        continue;
      }
      dns_db_detachnode(gdb, &nextnode);
      break;
    }
    // No name follows, so the last record points back at the apex and closes the chain.
    if (!more) {
      dns_name_copy(gorigin, nextname, nullptr);
      done = true;
    }
    dns_dbiterator_pause(dbiter);
    check_result(dns_nsec_build(gdb, gversion, node, nextname, zone_soa_min_ttl),
                 "dns_nsec_build()");
    dns_db_detachnode(gdb, &node);
  }
  dns_dbiterator_destroy(&dbiter);
}

}  // namespace heron
