// Diffs: lists of tuples (operation, owner, TTL, rdata) describing a
// change to a zone, as updates, transfers, journals and the signer build
// them.  A tuple owns copies of its name and rdata.
//
// Apply.  Consecutive tuples of the same operation, owner, type and
// covered type are applied as one rdataset.  dns_diff_apply is strict:
// adding a record that is present or deleting one that is absent fails
// (DNS_R_NOTEXACT) and leaves the rest of the diff unapplied; the caller
// discards the version.  dns_diff_applysilently tolerates both.  Records
// added to an rrset with a different TTL give the whole rrset the new TTL.
//
// Minimal form.  appendminimal drops a tuple together with an earlier
// opposite tuple of the same owner, type, rdata and TTL; a TTL change
// stays a delete plus an add, so the diff keeps describing the net change.
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// Operations: add 0, delete 1 and exists (prerequisites only) are the
// values callers pass.
enum dns_diffop_t : unsigned int {
  DNS_DIFFOP_ADD = 0,
  DNS_DIFFOP_DEL = 1,
  DNS_DIFFOP_EXISTS = 2,
};

inline constexpr std::uint32_t DNS_DIFFTUPLE_MAGIC = KEL_MAGIC('D', 'I', 'F', 't');
inline constexpr std::uint32_t DNS_DIFF_MAGIC = KEL_MAGIC('D', 'I', 'F', 'F');
#define DNS_DIFFTUPLE_VALID(t) KEL_MAGIC_VALID(t, DNS_DIFFTUPLE_MAGIC)
#define DNS_DIFF_VALID(d) KEL_MAGIC_VALID(d, DNS_DIFF_MAGIC)

struct dns_difftuple {
  std::uint32_t magic;
  kel_mem_t *mctx;
  dns_diffop_t op;
  dns_name_t name;   // absolute owner, data in the tuple's own storage
  dns_ttl_t ttl;
  dns_rdata_t rdata;  // data in the tuple's own storage; rdata.link is free
  struct {
    dns_difftuple *prev;
    dns_difftuple *next;
  } link;
  // Storage of name and rdata follows the structure.
};

struct dns_diff {
  std::uint32_t magic;
  kel_mem_t *mctx;
  struct {
    dns_difftuple_t *head;
    dns_difftuple_t *tail;
  } tuples;
};

// A new tuple copying name and rdata.  Always succeeds (allocation failure
// is fatal); the result type is kept for callers that check it.
kel_result_t dns_difftuple_create(kel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                  dns_ttl_t ttl, const dns_rdata_t *rdata,
                                  dns_difftuple_t **tp);
// Frees a tuple that is on no list.
void dns_difftuple_free(dns_difftuple_t **tp);
kel_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp);

void dns_diff_init(kel_mem_t *mctx, dns_diff_t *diff);
// Frees every tuple; the diff stays usable.
void dns_diff_clear(dns_diff_t *diff);
bool dns_diff_isempty(const dns_diff_t *diff);
unsigned int dns_diff_count(const dns_diff_t *diff);

// Takes the tuple over (*tuplep becomes NULL) and appends it.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep);
// As append, but cancels against an earlier opposite tuple (see above);
// then both are freed.  *tuplep becomes NULL either way.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Takes a tuple off the diff's list (the caller owns it afterwards).
void dns_diff_unlink(dns_diff_t *diff, dns_difftuple_t *tuple);

// Stable sort with a qsort-style comparison of two `dns_difftuple_t *const *`.
using dns_diff_compare_func = int (*)(const void *a, const void *b);
kel_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func compare);

// Applies the diff to an open writable version of db (see above).
kel_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
kel_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);

// Hands the added records to addfunc as rdatasets (one per run of tuples
// with the same owner, type and covered type); deletions are skipped.
kel_result_t dns_diff_load(dns_diff_t *diff, dns_addrdatasetfunc_t addfunc,
                           void *add_private);

// One line per tuple, "add" or "del" then the record in master-file form.
// file NULL: to the DNS library's log at debug level 7.
kel_result_t dns_diff_print(dns_diff_t *diff, FILE *file);
