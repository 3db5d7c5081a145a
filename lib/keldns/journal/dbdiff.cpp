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

// Every record of a version as an add tuple.
kel_result_t collect(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                     std::vector<dns_difftuple_t *> *out) {
  dns_rriterator_t it;
  kel_result_t r = dns_rriterator_init(&it, db, ver, 0);
  if (r != KEL_R_SUCCESS) return r;
  for (r = dns_rriterator_first(&it); r == KEL_R_SUCCESS; r = dns_rriterator_next(&it)) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
    dns_difftuple_t *t = nullptr;
    dns_difftuple_create(mctx, DNS_DIFFOP_ADD, name, ttl, rdata, &t);
    out->push_back(t);
  }
  dns_rriterator_destroy(&it);
  return r == KEL_R_NOMORE ? KEL_R_SUCCESS : r;
}

int order(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  int c = dns_name_compare(&a->name, &b->name);
  if (c != 0) return c;
  if (a->rdata.type != b->rdata.type) return a->rdata.type < b->rdata.type ? -1 : 1;
  c = dns_rdata_compare(&a->rdata, &b->rdata);
  if (c != 0) return c;
  if (a->ttl != b->ttl) return a->ttl < b->ttl ? -1 : 1;
  return 0;
}

void free_all(std::vector<dns_difftuple_t *> *v) {
  for (dns_difftuple_t *&t : *v)
    if (t != nullptr) dns_difftuple_free(&t);
  v->clear();
}

}  // namespace

kel_result_t dns_db_diff(kel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera,
                         dns_db_t *dbb, dns_dbversion_t *dbverb, const char *journal_filename) {
  REQUIRE(journal_filename != nullptr);
  std::vector<dns_difftuple_t *> a, b;
  kel_result_t r = collect(mctx, dba, dbvera, &a);
  if (r == KEL_R_SUCCESS) r = collect(mctx, dbb, dbverb, &b);
  if (r != KEL_R_SUCCESS) {
    free_all(&a);
    free_all(&b);
    return r;
  }
  auto less = [](const dns_difftuple_t *x, const dns_difftuple_t *y) { return order(x, y) < 0; };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // A merge of the two sorted lists: what only the old one has goes,
  // what only the new one has comes (a TTL change is both).
  std::size_t ia = 0, ib = 0;
  while (ia < a.size() || ib < b.size()) {
    int c = ia == a.size() ? 1 : ib == b.size() ? -1 : order(a[ia], b[ib]);
    if (c == 0) {
      ia++, ib++;
    } else if (c < 0) {
      a[ia]->op = DNS_DIFFOP_DEL;
      dns_diff_append(&diff, &a[ia]);
      ia++;
    } else {
      dns_diff_append(&diff, &b[ib]);
      ib++;
    }
  }
  free_all(&a);
  free_all(&b);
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
