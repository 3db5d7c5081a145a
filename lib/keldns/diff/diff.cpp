// Diffs and tuples.
#include <dns/diff.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/log.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "rrtext_p.h"

namespace {

std::size_t tuple_size(const dns_difftuple_t *t) {
  return sizeof(dns_difftuple_t) + t->name.length + t->rdata.length;
}

// Overwrites both links, so the tuple must not be in a list at this point.
void list_append(dns_diff_t *diff, dns_difftuple_t *t) {
  t->link.prev = diff->tuples.tail;
  t->link.next = nullptr;
  if (diff->tuples.tail != nullptr)
    diff->tuples.tail->link.next = t;
  else
    diff->tuples.head = t;
  diff->tuples.tail = t;
}

void list_unlink(dns_diff_t *diff, dns_difftuple_t *t) {
  if (t->link.prev != nullptr)
    t->link.prev->link.next = t->link.next;
  else
    diff->tuples.head = t->link.next;
  if (t->link.next != nullptr)
    t->link.next->link.prev = t->link.prev;
  else
    diff->tuples.tail = t->link.prev;
  // Cleared links let the tuple be appended again or pass the check in dns_difftuple_free().
  t->link.prev = t->link.next = nullptr;
}

// NSEC3 records and their signatures live in the database's NSEC3 tree.
bool nsec3_tree(dns_rdatatype_t type, dns_rdatatype_t covers) {
  return type == dns_rdatatype_nsec3 ||
         (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec3);
}

// Zero for everything but signatures. Comparing it keeps an RRSIG over A and one over MX at the
// same owner in separate rdatasets.
dns_rdatatype_t tuple_covers(const dns_difftuple_t *t) {
  return t->rdata.type == dns_rdatatype_rrsig ? dns_rdata_covers(&t->rdata) : 0;
}

void log_apply(const dns_difftuple_t *t, const char *what, kel_result_t result) {
  // Tested first so that names and types aren't formatted when the message would be dropped
  // anyway.
  if (dns_lctx == nullptr || !kel_log_wouldlog(dns_lctx, KEL_LOG_DEBUG(3))) return;
  char name[1024], type[32];
  dns_name_format(&t->name, name, sizeof(name));
  dns_rdatatype_format(t->rdata.type, type, sizeof(type));
  kel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, KEL_LOG_DEBUG(3),
                "diff: %s %s/%s: %s", what, name, type, kel_result_totext(result));
}

// Works through the diff in list order, one database call per run of matching tuples. The diff
// keeps its tuples. On an error, the runs before it have already been applied to the version, and
// the caller has to decide what becomes of that version.
kel_result_t apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver, bool strict) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(DNS_DB_VALID(db));
  dns_difftuple_t *t = diff->tuples.head;
  while (t != nullptr) {
    const dns_diffop_t op = t->op;
    // Checked at the start of each run, before a node is looked up, so an early return here has
    // nothing to release.
    if (op != DNS_DIFFOP_ADD && op != DNS_DIFFOP_DEL) return KEL_R_NOTIMPLEMENTED;
    // The database reads every record in its own class.
    if (t->rdata.rdclass != dns_db_class(db)) return DNS_R_BADCLASS;
    const dns_rdatatype_t type = t->rdata.type;
    const dns_rdatatype_t covers = tuple_covers(t);
    dns_dbnode_t *node = nullptr;
    kel_result_t result = nsec3_tree(type, covers)
                              ? dns_db_findnsec3node(db, &t->name, true, &node)
                              : dns_db_findnode(db, &t->name, true, &node);
    if (result != KEL_R_SUCCESS) return result;

    // One rdataset from the run of tuples that agree on op, owner, type
    // and covered type.  Their rdata structures are linked into the list
    // for the call and unlinked afterwards.
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = t->rdata.rdclass;
    list.type = type;
    list.covers = covers;
    // Just a starting value: the loop below sets it again from each tuple, including this one.
    list.ttl = t->ttl;
    // Keeps hold of the run's owner name, as t moves on to the start of the next run. It also
    // names the run in the log.
    dns_difftuple_t *first = t;
    // Only neighbours are grouped. Two adds of A at www followed by one of AAAA make two calls;
    // with the AAAA in the middle there would be three. Sorting the diff first therefore saves
    // calls.
    while (t != nullptr && t->op == op && t->rdata.type == type && tuple_covers(t) == covers &&
           dns_name_equal(&t->name, &first->name)) {
      dns_rdatalist_append(&list, &t->rdata);
      // Records added together share one TTL: the last one given wins,
      // as it would for records added one by one.
      list.ttl = t->ttl;
      t = t->link.next;
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatalist_tordataset(&list, &rds);
    rds.trust = dns_trust_ultimate;
    if (op == DNS_DIFFOP_ADD) {
      // Merging adds the new records to those already at the node instead of replacing them.
      // Strict mode also asks for an exact add, and an add that changes nothing then fails with
      // DNS_R_NOTEXACT.
      const unsigned int addopts = DNS_DBADD_MERGE | (strict ? DNS_DBADD_EXACT : 0u);
      result = dns_db_addrdataset(db, node, ver, 0, &rds, addopts, nullptr);
      if (result == DNS_R_UNCHANGED)
        result = strict ? static_cast<kel_result_t>(DNS_R_NOTEXACT) : KEL_R_SUCCESS;
      if (result != KEL_R_SUCCESS) log_apply(first, "add", result);
    } else {
      const unsigned int subopts = strict ? DNS_DBSUB_EXACT : 0u;
      result = dns_db_subtractrdataset(db, node, ver, &rds, subopts, nullptr);
      // DNS_R_NXRRSET is accepted in both modes. A delete that changes nothing passes only when
      // not strict; in strict mode DNS_R_UNCHANGED goes back to the caller as it is.
      if (result == DNS_R_NXRRSET || (!strict && result == DNS_R_UNCHANGED))
        result = KEL_R_SUCCESS;
      if (result != KEL_R_SUCCESS) log_apply(first, "delete", result);
    }
    // All of this cleanup comes before the result is tested. The list is on the stack while the
    // rdata belong to the tuples, so leaving early would keep them linked into a list that no
    // longer exists.
    dns_rdataset_disassociate(&rds);
    while (list.rdata.head != nullptr) dns_rdatalist_unlink(&list, list.rdata.head);
    dns_db_detachnode(db, &node);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

// Makes one block holding the struct, then the name's bytes, then the rdata's bytes. The tuple
// owns copies, so the caller may release its name and rdata afterwards. The new tuple is in no
// list and belongs to the caller.
kel_result_t dns_difftuple_create(kel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                  dns_ttl_t ttl, const dns_rdata_t *rdata,
                                  dns_difftuple_t **tp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(name != nullptr && rdata != nullptr);
  REQUIRE(tp != nullptr && *tp == nullptr);
  const std::size_t size = sizeof(dns_difftuple_t) + name->length + rdata->length;
  void *mem = kel_mem_get(mctx, size);
  auto *t = new (mem) dns_difftuple_t{};
  auto *data = static_cast<unsigned char *>(mem) + sizeof(dns_difftuple_t);
  // Attach needs an empty target. Each tuple has its own reference to the context and so doesn't
  // depend on the diff it ends up in.
  t->mctx = nullptr;
  kel_mem_attach(mctx, &t->mctx);
  t->op = op;
  t->ttl = ttl;
  std::memcpy(data, name->ndata, name->length);
  dns_name_init(&t->name, nullptr);
  kel_region_t r{data, name->length};
  // Points the name at the copied bytes inside the block, not at the caller's buffer.
  dns_name_fromregion(&t->name, &r);
  data += name->length;
  // Empty rdata may come with a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (rdata->length != 0) std::memcpy(data, rdata->data, rdata->length);
  dns_rdata_init(&t->rdata);
  r = kel_region_t{data, rdata->length};
  dns_rdata_fromregion(&t->rdata, rdata->rdclass, rdata->type, &r);
  // Copied separately, because the region carries just the bytes, and class and type are passed
  // beside it.
  t->rdata.flags = rdata->flags;
  t->link.prev = t->link.next = nullptr;
  t->magic = DNS_DIFFTUPLE_MAGIC;
  *tp = t;
  return KEL_R_SUCCESS;
}

void dns_difftuple_free(dns_difftuple_t **tp) {
  REQUIRE(tp != nullptr && DNS_DIFFTUPLE_VALID(*tp));
  dns_difftuple_t *t = *tp;
  *tp = nullptr;
  // A tuple still linked to neighbours would leave them pointing at freed memory, so it has to be
  // unlinked first.
  INSIST(t->link.prev == nullptr && t->link.next == nullptr);
  // Size and context are read out before the destructor runs, as both come from the block about to
  // be freed. The last call also drops the reference taken at creation.
  const std::size_t size = tuple_size(t);
  t->magic = 0;
  kel_mem_t *mctx = t->mctx;
  t->~dns_difftuple_t();
  kel_mem_putanddetach(&mctx, t, size);
}

// The copy uses the original's memory context and starts outside any list, even if the original is
// in one. As in create, *copyp must be null on entry.
kel_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp) {
  REQUIRE(DNS_DIFFTUPLE_VALID(orig));
  return dns_difftuple_create(orig->mctx, orig->op, &orig->name, orig->ttl, &orig->rdata,
                              copyp);
}

void dns_diff_init(kel_mem_t *mctx, dns_diff_t *diff) {
  REQUIRE(diff != nullptr);
  // Stored without taking a reference, so the diff doesn't keep the context alive.
  diff->mctx = mctx;
  diff->tuples.head = diff->tuples.tail = nullptr;
  diff->magic = DNS_DIFF_MAGIC;
}

// Frees the tuples but leaves the magic and the context in place, so the diff can be filled again
// without another init.
void dns_diff_clear(dns_diff_t *diff) {
  REQUIRE(DNS_DIFF_VALID(diff));
  while (diff->tuples.head != nullptr) {
    dns_difftuple_t *t = diff->tuples.head;
    // Moves the head on to the next tuple, which is what makes the loop advance.
    list_unlink(diff, t);
    dns_difftuple_free(&t);
  }
}

bool dns_diff_isempty(const dns_diff_t *diff) {
  REQUIRE(DNS_DIFF_VALID(diff));
  return diff->tuples.head == nullptr;
}

// Walks the whole list on each call; dns_diff_isempty() is the cheaper test for emptiness.
unsigned int dns_diff_count(const dns_diff_t *diff) {
  REQUIRE(DNS_DIFF_VALID(diff));
  unsigned int n = 0;
  for (const dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) n++;
  return n;
}

// The diff takes over the tuple, and the caller's pointer is cleared so that it can't be freed
// twice. Nothing is compared, so duplicates and opposite pairs stay in.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  list_append(diff, *tuplep);
  *tuplep = nullptr;
}

// Takes the tuple over like dns_diff_append(), but lets it cancel an earlier opposite one. A
// delete of an A record with TTL 300 followed by an add of the same record with 300 leaves
// neither; if the add has 600, both stay. The search is linear, so building a long diff this way
// takes quadratic time.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  dns_difftuple_t *t = *tuplep;
  *tuplep = nullptr;
  // Other operations have no opposite and are simply appended.
  if (t->op == DNS_DIFFOP_ADD || t->op == DNS_DIFFOP_DEL) {
    const dns_diffop_t opposite = t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
    for (dns_difftuple_t *o = diff->tuples.head; o != nullptr; o = o->link.next) {
      // The TTL is part of the identity here: deleting a record and
      // adding it back with another TTL is a real change.
      if (o->op == opposite && o->ttl == t->ttl && o->rdata.type == t->rdata.type &&
          o->rdata.rdclass == t->rdata.rdclass && dns_name_equal(&o->name, &t->name) &&
          dns_rdata_compare(&o->rdata, &t->rdata) == 0) {
        list_unlink(diff, o);
        dns_difftuple_free(&o);
        dns_difftuple_free(&t);
        // One tuple cancels one tuple. Returning here also keeps the loop from reading the link of
        // the tuple just freed.
        return;
      }
    }
  }
  list_append(diff, t);
}

// The tuple must be in this diff. It isn't freed: the caller owns it from here on.
void dns_diff_unlink(dns_diff_t *diff, dns_difftuple_t *tuple) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(DNS_DIFFTUPLE_VALID(tuple));
  list_unlink(diff, tuple);
}

// Relinks the same tuples in a new order, without copying or freeing them. The sort is stable, so
// tuples that compare equal keep the order they were added in, which matters where a delete and an
// add must not swap.
kel_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func compare) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(compare != nullptr);
  std::vector<dns_difftuple_t *> v;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) v.push_back(t);
  std::stable_sort(v.begin(), v.end(), [compare](dns_difftuple_t *const &a,
                                                 dns_difftuple_t *const &b) {
    // The comparison function receives addresses of tuple pointers, as with qsort. Equal tuples
    // must give 0, since a function that calls each less than the other would break the sort.
    return compare(&a, &b) < 0;
  });
  // The old links are still in place here, but list_append() overwrites them one by one as the
  // list is rebuilt from the vector.
  diff->tuples.head = diff->tuples.tail = nullptr;
  for (dns_difftuple_t *t : v) list_append(diff, t);
  return KEL_R_SUCCESS;
}

// Strict: an add that changes nothing is an error, so the diff has to fit the version it is
// applied to.
kel_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
  return apply(diff, db, ver, true);
}

// Tolerant: adds and deletes without effect count as success, but other errors still stop the run.
kel_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
  return apply(diff, db, ver, false);
}

// Hands the added records to a callback, one rdataset per run, instead of writing to a database
// itself.
kel_result_t dns_diff_load(dns_diff_t *diff, dns_addrdatasetfunc_t addfunc,
                           void *add_private) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(addfunc != nullptr);
  dns_difftuple_t *t = diff->tuples.head;
  while (t != nullptr) {
    // Skipped tuples still separate runs: two adds for the same owner and type with a delete
    // between them reach the callback as two rdatasets.
    if (t->op != DNS_DIFFOP_ADD) {
      t = t->link.next;
      continue;
    }
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = t->rdata.rdclass;
    list.type = t->rdata.type;
    list.covers = tuple_covers(t);
    list.ttl = t->ttl;
    dns_difftuple_t *first = t;
    while (t != nullptr && t->op == DNS_DIFFOP_ADD && t->rdata.type == list.type &&
           tuple_covers(t) == list.covers && dns_name_equal(&t->name, &first->name)) {
      dns_rdatalist_append(&list, &t->rdata);
      t = t->link.next;
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatalist_tordataset(&list, &rds);
    rds.trust = dns_trust_ultimate;
    // The rdataset refers to a list on the stack and to the tuples' rdata, so the callback has to
    // copy whatever it wants to keep.
    kel_result_t result = addfunc(add_private, &first->name, &rds);
    // Undone before the result is tested, as in apply(), so that a failing callback doesn't leave
    // tuples linked.
    dns_rdataset_disassociate(&rds);
    while (list.rdata.head != nullptr) dns_rdatalist_unlink(&list, list.rdata.head);
    if (result == DNS_R_UNCHANGED) result = KEL_R_SUCCESS;
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Writes to the file if there is one, otherwise to the debug log. With neither, the diff is still
// formatted and the result is success.
kel_result_t dns_diff_print(dns_diff_t *diff, FILE *file) {
  REQUIRE(DNS_DIFF_VALID(diff));
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    std::string line = t->op == DNS_DIFFOP_ADD   ? "add "
                       : t->op == DNS_DIFFOP_DEL ? "del "
                                                 : "exists ";
    // The line already starts with the operation's word when it is passed on for the record's
    // text.
    dns_internal::rr_totext(&t->name, t->ttl, &t->rdata, line);
    if (file != nullptr) {
      // Stops at the first failed write, so the file may hold part of the diff. Buffered output
      // can still fail later, when the caller flushes or closes the file.
      if (std::fprintf(file, "%s\n", line.c_str()) < 0) return KEL_R_IOERROR;
    } else if (dns_lctx != nullptr) {
      kel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, KEL_LOG_DEBUG(7),
                    "%s", line.c_str());
    }
  }
  return KEL_R_SUCCESS;
}
