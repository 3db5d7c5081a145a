// Record operations of an update (see update_records.h).
#include "update_records.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

namespace {

// A node of the name, from the NSEC3 tree for NSEC3 data; *nodep stays
// NULL when there is none.
kel_result_t find_node(dns_db_t *db, const dns_name_t *name, bool nsec3, dns_dbnode_t **nodep) {
  // NSEC3 records live in a tree of their own. The false argument keeps a missing node from being
  // created, so a question leaves the database unchanged. A missing name gives success with a null
  // node, which is why callers test both.
  kel_result_t result = nsec3 ? dns_db_findnsec3node(db, name, false, nodep)
                              : dns_db_findnode(db, name, false, nodep);
  if (result == KEL_R_NOTFOUND || result == DNS_R_NXDOMAIN) return KEL_R_SUCCESS;
  return result;
}

kel_result_t foreach_rdata(dns_rdataset_t *rds, const update_rr_fn &action) {
  // A result other than success from the action ends the walk and goes back to the caller; the
  // existence checks use this to stop early. The record points into rds, so an action that wants
  // the data later must copy it.
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    kel_result_t result = action(&rdata, rds->ttl);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Existence questions stop their walk at the first record.
bool stops(kel_result_t result) { return result == KEL_R_EXISTS; }

}  // namespace

kel_result_t update_foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                  const update_rrset_fn &action) {
  dns_dbnode_t *node = nullptr;
  kel_result_t result = find_node(db, name, false, &node);
  if (result != KEL_R_SUCCESS || node == nullptr) return result;
  dns_rdatasetiter_t *iter = nullptr;
  result = dns_db_allrdatasets(db, node, ver, 0, &iter);
  if (result == KEL_R_SUCCESS) {
    for (result = dns_rdatasetiter_first(iter); result == KEL_R_SUCCESS;
         result = dns_rdatasetiter_next(iter)) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(iter, &rds);
      result = action(&rds);
      dns_rdataset_disassociate(&rds);
      if (result != KEL_R_SUCCESS) break;
    }
    // Running out of sets is the normal end. Another code, such as KEL_R_EXISTS from an action,
    // passes through to the caller.
    if (result == KEL_R_NOMORE) result = KEL_R_SUCCESS;
    dns_rdatasetiter_destroy(&iter);
  }
  dns_db_detachnode(db, &node);
  return result;
}

kel_result_t update_foreach_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                               dns_rdatatype_t type, dns_rdatatype_t covers,
                               const update_rr_fn &action) {
  if (type == dns_rdatatype_any)
    return update_foreach_rrset(db, ver, name,
                                [&](dns_rdataset_t *rds) -> kel_result_t { return foreach_rdata(rds, action); });
  // The signatures of NSEC3 records are kept beside them in the NSEC3 tree, so an RRSIG that
  // covers NSEC3 is looked for there.
  bool nsec3 = type == dns_rdatatype_nsec3 ||
               (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec3);
  dns_dbnode_t *node = nullptr;
  kel_result_t result = find_node(db, name, nsec3, &node);
  if (result != KEL_R_SUCCESS || node == nullptr) return result;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  result = dns_db_findrdataset(db, node, ver, type, covers, 0, &rds, nullptr);
  if (result == KEL_R_NOTFOUND) {
    result = KEL_R_SUCCESS;
  } else if (result == KEL_R_SUCCESS) {
    result = foreach_rdata(&rds, action);
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
  return result;
}

bool update_rrset_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                         dns_rdatatype_t type, dns_rdatatype_t covers) {
  // The action answers KEL_R_EXISTS to the first record, which sets a hit apart from a walk that
  // ran to its end with success.
  return stops(update_foreach_rr(db, ver, name, type, covers,
                                 [](const dns_rdata_t *, dns_ttl_t) -> kel_result_t { return KEL_R_EXISTS; }));
}

bool update_name_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name) {
  return stops(update_foreach_rrset(db, ver, name, [](dns_rdataset_t *) -> kel_result_t { return KEL_R_EXISTS; }));
}

bool update_cname_incompatible_exists(dns_db_t *db, dns_dbversion_t *ver,
                                      const dns_name_t *name) {
  return stops(update_foreach_rrset(db, ver, name, [](dns_rdataset_t *rds) -> kel_result_t {
    // These types may stand beside a CNAME, so they are passed over and the first other type stops
    // the walk. A name with CNAME, RRSIG and NSEC gives false; one with an A record gives true.
    if (rds->type == dns_rdatatype_cname || dns_rdatatype_isdnssec(rds->type))
      return KEL_R_SUCCESS;
    return KEL_R_EXISTS;
  }));
}

unsigned int update_rr_count(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                             dns_rdatatype_t type, dns_rdatatype_t covers) {
  unsigned int n = 0;
  (void)update_foreach_rr(db, ver, name, type, covers, [&](const dns_rdata_t *, dns_ttl_t) -> kel_result_t {
    n++;
    return KEL_R_SUCCESS;
  });
  return n;
}

kel_result_t update_do_one_tuple(dns_difftuple_t **tuplep, dns_db_t *db, dns_dbversion_t *ver,
                                 dns_diff_t *diff) {
  // The tuple goes through a diff of its own, so that dns_diff_apply changes the version by just
  // this record. Ownership passes in: *tuplep is null afterwards on success and on failure, and
  // the caller must not free the tuple.
  dns_diff_t one;
  dns_diff_init(diff->mctx, &one);
  dns_difftuple_t *tuple = *tuplep;
  *tuplep = nullptr;
  dns_diff_append(&one, &tuple);
  kel_result_t result = dns_diff_apply(&one, db, ver);
  if (result != KEL_R_SUCCESS) {
    dns_diff_clear(&one);
    return result;
  }
  tuple = one.tuples.head;
  dns_diff_unlink(&one, tuple);
  // The diff gets the change after the version has taken it, which keeps the two in step. A
  // deletion and an addition of the same record cancel out if the TTLs agree: deleting an A record
  // at 300 and adding it back at 300 leaves neither tuple.
  dns_diff_appendminimal(diff, &tuple);
  return KEL_R_SUCCESS;
}

kel_result_t update_do_diff(dns_diff_t *tuples, dns_db_t *db, dns_dbversion_t *ver,
                            dns_diff_t *diff) {
  while (dns_difftuple_t *t = tuples->tuples.head) {
    dns_diff_unlink(tuples, t);
    kel_result_t result = update_do_one_tuple(&t, db, ver, diff);
    if (result != KEL_R_SUCCESS) {
      // The rest of the list is freed, so tuples is empty on return either way. Changes made
      // before the failure stay in the version and in diff; undoing them is up to the caller.
      dns_diff_clear(tuples);
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                           dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                           const dns_rdata_t *rdata) {
  dns_difftuple_t *tuple = nullptr;
  // The tuple gets its own copy of name and data, so callers may pass records built on their
  // stack.
  kel_result_t result = dns_difftuple_create(diff->mctx, op, name, ttl, rdata, &tuple);
  if (result != KEL_R_SUCCESS) return result;
  return update_do_one_tuple(&tuple, db, ver, diff);
}

bool update_true_p(const dns_rdata_t *, const dns_rdata_t *) { return true; }

bool update_rr_equal_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr) {
  return dns_rdata_compare(update_rr, db_rr) == 0;
}

bool update_type_not_soa_nor_ns_p(const dns_rdata_t *, const dns_rdata_t *db_rr) {
  // More is spared than SOA and NS: NSEC3PARAM, RRSIG and NSEC stay as well. DNSKEY is not among
  // them and may be deleted.
  switch (db_rr->type) {
    case dns_rdatatype_soa:
    case dns_rdatatype_ns:
    case dns_rdatatype_nsec3param:
    case dns_rdatatype_rrsig:
    case dns_rdatatype_nsec:
      return false;
    default:
      return true;
  }
}

bool update_type_not_dnssec_p(const dns_rdata_t *, const dns_rdata_t *db_rr) {
  return db_rr->type != dns_rdatatype_rrsig && db_rr->type != dns_rdatatype_nsec;
}

kel_result_t update_delete_if(update_rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver,
                              const dns_name_t *name, dns_rdatatype_t type,
                              dns_rdatatype_t covers, const dns_rdata_t *update_rr,
                              dns_diff_t *diff) {
  // Chosen first, deleted afterwards: the walk never reads an rrset that
  // is being changed under it.
  dns_diff_t doomed;
  dns_diff_init(diff->mctx, &doomed);
  kel_result_t result =
      update_foreach_rr(db, ver, name, type, covers, [&](const dns_rdata_t *rdata, dns_ttl_t ttl) -> kel_result_t {
        if (!predicate(update_rr, rdata)) return KEL_R_SUCCESS;
        dns_difftuple_t *t = nullptr;
        // The tuple takes the TTL found in the database, since it must describe the record as it
        // is stored.
        kel_result_t r = dns_difftuple_create(diff->mctx, DNS_DIFFOP_DEL, name, ttl, rdata, &t);
        if (r == KEL_R_SUCCESS) dns_diff_append(&doomed, &t);
        return r;
      });
  if (result != KEL_R_SUCCESS) {
    dns_diff_clear(&doomed);
    return result;
  }
  return update_do_diff(&doomed, db, ver, diff);
}

// u is the new record, d the one in the database. For CNAME, DNAME, SOA and NSEC a name holds one
// record, so the type alone decides.
bool update_replaces_p(const dns_rdata_t *u, const dns_rdata_t *d) {
  if (u->type != d->type) return false;
  switch (u->type) {
    case dns_rdatatype_cname:
    case dns_rdatatype_dname:
    case dns_rdatatype_soa:
    case dns_rdatatype_nsec:
      return true;
    // A signature replaces the earlier one by the same key over the same type, so signing again
    // does not pile them up. The length tests cover the 18 bytes read.
    case dns_rdatatype_rrsig:
      // covered type (0-1), algorithm (2), key tag (16-17)
      return u->length >= 18 && d->length >= 18 && std::memcmp(u->data, d->data, 3) == 0 &&
             std::memcmp(u->data + 16, d->data + 16, 2) == 0;
    case dns_rdatatype_wks:
      return u->length >= 5 && d->length >= 5 && std::memcmp(u->data, d->data, 5) == 0;
    case dns_rdatatype_nsec3param:
      // Byte 1, the flags, is left out: 01 01 00 0a 00 replaces 01 00 00 0a 00, while a record
      // with another salt or iteration count stands beside it.
      return u->length == d->length && u->length >= 4 && u->data[0] == d->data[0] &&
             std::memcmp(u->data + 2, d->data + 2, u->length - 2) == 0;
    default:
      return false;
  }
}

kel_result_t update_add_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                           const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                           dns_rdatatype_t covers) {
  // Set when the very record is there with the same TTL. The add then does nothing, and what was
  // collected for deletion is dropped.
  bool ignore_add = false;
  dns_diff_t del_diff, add_diff;
  dns_diff_init(diff->mctx, &del_diff);
  dns_diff_init(diff->mctx, &add_diff);
  auto append = [&](dns_diff_t *d, dns_diffop_t op, dns_ttl_t t, const dns_rdata_t *r) -> kel_result_t {
    dns_difftuple_t *tuple = nullptr;
    kel_result_t res = dns_difftuple_create(diff->mctx, op, name, t, r, &tuple);
    if (res == KEL_R_SUCCESS) dns_diff_append(d, &tuple);
    return res;
  };
  kel_result_t result = update_foreach_rr(
      db, ver, name, rdata->type, covers, [&](const dns_rdata_t *db_rr, dns_ttl_t db_ttl) -> kel_result_t {
        bool same = dns_rdata_compare(rdata, db_rr) == 0;
        if (same && db_ttl == ttl) {
          ignore_add = true;
          return KEL_R_SUCCESS;
        }
        // This comes before the TTL test, so that a replaced record is deleted and not added back
        // with the new TTL.
        if (update_replaces_p(rdata, db_rr)) return append(&del_diff, DNS_DIFFOP_DEL, db_ttl, db_rr);
        if (db_ttl != ttl) {
          kel_result_t r = append(&del_diff, DNS_DIFFOP_DEL, db_ttl, db_rr);
          // An RRset has one TTL, so a new TTL moves the whole set. With A1 and A2 at 300, adding
          // A1 at 600 deletes both and adds back A2 at 600 here; A1 itself follows in the last
          // step.
          if (r == KEL_R_SUCCESS && !same) r = append(&add_diff, DNS_DIFFOP_ADD, ttl, db_rr);
          return r;
        }
        return KEL_R_SUCCESS;
      });
  if (result == KEL_R_SUCCESS && !ignore_add) {
    // The deletions go first, so records with the old TTL are gone before those with the new one
    // arrive.
    result = update_do_diff(&del_diff, db, ver, diff);
    if (result == KEL_R_SUCCESS) result = update_do_diff(&add_diff, db, ver, diff);
    if (result == KEL_R_SUCCESS)
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, name, ttl, rdata);
  }
  dns_diff_clear(&del_diff);
  dns_diff_clear(&add_diff);
  return result;
}

kel_result_t update_check_soa_increment(dns_db_t *db, dns_dbversion_t *ver,
                                        const dns_rdata_t *update_soa, bool *ok) {
  std::uint32_t db_serial = 0;
  kel_result_t result = dns_db_getsoaserial(db, ver, &db_serial);
  if (result != KEL_R_SUCCESS) return result;
  // The serials are compared in wrapping 32-bit arithmetic: the difference is read as signed, and
  // a negative one means the update is ahead. From 4294967295 to 1 it is -2, an increment; from 10
  // to 10 it is 0, which is none.
  std::uint32_t update_serial = dns_soa_getserial(update_soa);
  *ok = static_cast<std::int32_t>(db_serial - update_serial) < 0;
  return KEL_R_SUCCESS;
}

kel_result_t update_soa_serial(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                               kel_mem_t *mctx, dns_updatemethod_t method) {
  dns_difftuple_t *deltuple = nullptr;
  kel_result_t result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_DEL, &deltuple);
  if (result != KEL_R_SUCCESS) return result;
  dns_difftuple_t *addtuple = nullptr;
  result = dns_difftuple_copy(deltuple, &addtuple);
  if (result != KEL_R_SUCCESS) {
    dns_difftuple_free(&deltuple);
    return result;
  }
  addtuple->op = DNS_DIFFOP_ADD;
  dns_soa_setserial(dns_update_soaserial(dns_soa_getserial(&addtuple->rdata), method),
                    &addtuple->rdata);
  // The old SOA leaves before the new one enters. update_do_one_tuple takes deltuple whether or
  // not it succeeds, so after a failure just addtuple is left to free.
  result = update_do_one_tuple(&deltuple, db, ver, diff);
  if (result == KEL_R_SUCCESS) return update_do_one_tuple(&addtuple, db, ver, diff);
  dns_difftuple_free(&addtuple);
  return result;
}

kel_result_t update_temp_check(dns_diff_t *prereqs, dns_db_t *db, dns_dbversion_t *ver,
                               dns_name_t *failed_name, dns_rdatatype_t *failed_type) {
  // Grouped by name, then type (descending), then rdata.
  std::vector<dns_difftuple_t *> wanted;
  for (dns_difftuple_t *t = prereqs->tuples.head; t != nullptr; t = t->link.next)
    wanted.push_back(t);
  // Sorting brings the records of one set next to each other, in the same data order that the
  // database's records are sorted into below, so the two can be compared pair by pair.
  auto order = [](const dns_difftuple_t *a, const dns_difftuple_t *b) {
    int c = dns_name_compare(&a->name, &b->name);
    if (c != 0) return c < 0;
    if (a->rdata.type != b->rdata.type) return a->rdata.type > b->rdata.type;
    return dns_rdata_compare(&a->rdata, &b->rdata) < 0;
  };
  std::stable_sort(wanted.begin(), wanted.end(), order);
  for (std::size_t i = 0; i < wanted.size();) {
    const dns_difftuple_t *first = wanted[i];
    std::size_t end = i;
    while (end < wanted.size() && dns_name_equal(&wanted[end]->name, &first->name) &&
           wanted[end]->rdata.type == first->rdata.type)
      end++;
    dns_rdatatype_t type = first->rdata.type;
    dns_rdatatype_t covers =
        (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) ? dns_rdata_covers(&first->rdata)
                                                                    : 0;
    auto fail = [&]() {
      (void)dns_name_copy(&first->name, failed_name, nullptr);
      *failed_type = type;
      return DNS_R_NXRRSET;
    };
    if (type == dns_rdatatype_any) return fail();
    std::vector<std::vector<unsigned char>> have;
    kel_result_t result =
        update_foreach_rr(db, ver, &first->name, type, covers, [&](const dns_rdata_t *r, dns_ttl_t) -> kel_result_t {
          // The bytes are copied because the walk's record does not outlast the callback.
          have.emplace_back(r->data, r->data + r->length);
          return KEL_R_SUCCESS;
        });
    if (result != KEL_R_SUCCESS) return result;
    // The set must match exactly, not just contain the records: two asked and three stored fails,
    // and so does a set that is not there, with 0 stored.
    if (have.size() != end - i) return fail();
    // The database's records, in the same order as the request's.
    std::vector<dns_rdata_t> have_rdata(have.size());
    for (std::size_t k = 0; k < have.size(); k++) {
      dns_rdata_t r = DNS_RDATA_INIT;
      r.data = have[k].data();
      r.length = static_cast<unsigned int>(have[k].size());
      r.rdclass = first->rdata.rdclass;
      r.type = type;
      have_rdata[k] = r;
    }
    std::sort(have_rdata.begin(), have_rdata.end(), [](const dns_rdata_t &a, const dns_rdata_t &b) {
      return dns_rdata_compare(&a, &b) < 0;
    });
    for (std::size_t k = 0; k < have_rdata.size(); k++)
      if (dns_rdata_compare(&wanted[i + k]->rdata, &have_rdata[k]) != 0) return fail();
    i = end;
  }
  return KEL_R_SUCCESS;
}
