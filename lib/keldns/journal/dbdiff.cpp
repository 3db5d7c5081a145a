// The difference between two versions of a zone, written to a journal:
// what ixfr-from-differences makes of a reloaded or transferred zone, so
// the secondaries can ask for an IXFR.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <dns/rriterator.h>

namespace {

int order(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  if (a->rdata.type != b->rdata.type) return a->rdata.type < b->rdata.type ? -1 : 1;
  int c = dns_rdata_compare(&a->rdata, &b->rdata);
  if (c != 0) return c;
  if (a->ttl != b->ttl) return a->ttl < b->ttl ? -1 : 1;
  return 0;
}

void free_all(std::vector<dns_difftuple_t *> *v) {
  for (dns_difftuple_t *&t : *v)
    if (t != nullptr) dns_difftuple_free(&t);
  v->clear();
}

// One side of the comparison: its records owner by owner, in the
// databases' canonical order (both iterate the same order).
struct Side {
  kel_mem_t *mctx = nullptr;
  dns_rriterator_t it{};
  kel_result_t r = KEL_R_NOMORE;
  std::vector<dns_difftuple_t *> group;  // the records of the current owner
  bool (*skip)(void *, dns_rdatatype_t) = nullptr;  // types left out of the comparison
  void *skiparg = nullptr;

  // The next owner's records into group (empty at the end).
  kel_result_t next_group() {
    free_all(&group);
    while (r == KEL_R_SUCCESS) {
      dns_name_t *name = nullptr;
      std::uint32_t ttl = 0;
      dns_rdata_t *rdata = nullptr;
      dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
      if (!group.empty() && !dns_name_equal(name, &group.front()->name)) break;
      if (skip != nullptr && skip(skiparg, rdata->type)) {
        r = dns_rriterator_next(&it);
        continue;
      }
      dns_difftuple_t *t = nullptr;
      dns_difftuple_create(mctx, DNS_DIFFOP_ADD, name, ttl, rdata, &t);
      group.push_back(t);
      r = dns_rriterator_next(&it);
    }
    if (r != KEL_R_SUCCESS && r != KEL_R_NOMORE) return r;
    std::sort(group.begin(), group.end(),
              [](const dns_difftuple_t *x, const dns_difftuple_t *y) { return order(x, y) < 0; });
    return KEL_R_SUCCESS;
  }
};

void take_all(std::vector<dns_difftuple_t *> *group, dns_diffop_t op, dns_diff_t *diff) {
  for (dns_difftuple_t *&t : *group) {
    t->op = op;
    dns_diff_append(diff, &t);
  }
  group->clear();
}

// The records of one owner on both sides: what only the old side has
// goes, what only the new one has comes (a TTL change is both).
void merge_group(Side *a, Side *b, dns_diff_t *diff) {
  std::size_t ia = 0, ib = 0;
  while (ia < a->group.size() || ib < b->group.size()) {
    int c = ia == a->group.size()   ? 1
            : ib == b->group.size() ? -1
                                    : order(a->group[ia], b->group[ib]);
    if (c == 0) {
      ia++, ib++;
    } else if (c < 0) {
      a->group[ia]->op = DNS_DIFFOP_DEL;
      dns_diff_append(diff, &a->group[ia++]);
    } else {
      dns_diff_append(diff, &b->group[ib++]);
    }
  }
}

// Walks both versions side by side, owner by owner.
kel_result_t compare(Side *a, Side *b, dns_diff_t *diff) {
  kel_result_t r = a->next_group();
  if (r == KEL_R_SUCCESS) r = b->next_group();
  while (r == KEL_R_SUCCESS && (!a->group.empty() || !b->group.empty())) {
    int c = a->group.empty()   ? 1
            : b->group.empty() ? -1
                               : dns_name_compare(&a->group.front()->name,
                                                  &b->group.front()->name);
    if (c < 0) {
      take_all(&a->group, DNS_DIFFOP_DEL, diff);
      r = a->next_group();
    } else if (c > 0) {
      take_all(&b->group, DNS_DIFFOP_ADD, diff);
      r = b->next_group();
    } else {
      merge_group(a, b, diff);
      r = a->next_group();
      if (r == KEL_R_SUCCESS) r = b->next_group();
    }
  }
  return r;
}

}  // namespace

kel_result_t dns_db_difference(dns_diff_t *diff, dns_db_t *dba, dns_dbversion_t *dbvera,
                               dns_db_t *dbb, dns_dbversion_t *dbverb,
                               bool (*skip)(void *arg, dns_rdatatype_t type), void *arg) {
  REQUIRE(diff != nullptr);
  Side a, b;
  a.mctx = b.mctx = diff->mctx;
  a.skip = b.skip = skip;
  a.skiparg = b.skiparg = arg;
  kel_result_t r = dns_rriterator_init(&a.it, dba, dbvera, 0);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_rriterator_init(&b.it, dbb, dbverb, 0);
  if (r != KEL_R_SUCCESS) {
    dns_rriterator_destroy(&a.it);
    return r;
  }
  a.r = dns_rriterator_first(&a.it);
  b.r = dns_rriterator_first(&b.it);
  r = compare(&a, &b, diff);
  free_all(&a.group);
  free_all(&b.group);
  dns_rriterator_destroy(&a.it);
  dns_rriterator_destroy(&b.it);
  return r;
}

kel_result_t dns_db_diff(kel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera,
                         dns_db_t *dbb, dns_dbversion_t *dbverb, const char *journal_filename) {
  REQUIRE(journal_filename != nullptr);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  kel_result_t r = dns_db_difference(&diff, dba, dbvera, dbb, dbverb, nullptr, nullptr);
  if (r != KEL_R_SUCCESS) {
    dns_diff_clear(&diff);
    return r;
  }
  if (dns_diff_isempty(&diff)) return DNS_R_UNCHANGED;
  dns_journal_t *j = nullptr;
  r = dns_journal_open(mctx, journal_filename, DNS_JOURNAL_CREATE, &j);
  if (r == KEL_R_SUCCESS) {
    r = dns_journal_write_transaction(j, &diff);
    dns_journal_destroy(&j);
    if (r == KEL_R_RANGE) {
      // The journal ends elsewhere (the file was edited behind its back):
      // it starts again from this difference.
      (void)std::remove(journal_filename);
      r = dns_journal_open(mctx, journal_filename, DNS_JOURNAL_CREATE, &j);
      if (r == KEL_R_SUCCESS) {
        r = dns_journal_write_transaction(j, &diff);
        dns_journal_destroy(&j);
      }
    }
  }
  dns_diff_clear(&diff);
  return r;
}
