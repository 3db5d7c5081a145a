// Journals: one file per zone holding its recent changes as transactions
// (old SOA, deletions, new SOA, additions: the body of an IXFR difference
// sequence), indexed by serial, appended crash-safely.  The layout is
// described at the top of lib/keldns/journal/journal.cpp.
//
// Crash safety.  A transaction is written after the committed end, made
// durable, and only then made visible by writing the header (one of two
// alternating, checksummed copies).  So a crash at any point leaves every
// earlier transaction readable; a torn tail is never read as data, and
// opening for writing cuts it off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <kel/types.h>

#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// Open modes.  Read: a missing file is KEL_R_NOTFOUND.  Create: opens for
// writing, creating an empty journal when the file is missing.  Write:
// opens an existing journal for writing (KEL_R_NOTFOUND when missing).
enum : unsigned int {
  DNS_JOURNAL_READ = 0x0,
  DNS_JOURNAL_CREATE = 0x1,
  DNS_JOURNAL_WRITE = 0x2,
};

// Results: success; KEL_R_NOTFOUND; DNS_R_BADJOURNAL (0x10038) when the
// file is not a journal of ours or its header is unreadable; I/O results.
kel_result_t dns_journal_open(kel_mem_t *mctx, const char *filename, unsigned int mode,
                              dns_journal_t **journalp);
void dns_journal_destroy(dns_journal_t **journalp);

// Writing (journal opened with CREATE or WRITE).  A transaction is one
// difference between two serials: the diff must hold exactly one SOA
// deletion (the old serial) and one SOA addition (the new serial); it is
// stored in IXFR order whatever the order of the diff.  The old serial
// must equal the journal's last serial (any serial for an empty journal),
// else KEL_R_RANGE and nothing is written; a new serial that does not
// follow the old one (RFC 1982) is refused the same way.  A diff without
// its SOA pair is KEL_R_UNEXPECTED.
kel_result_t dns_journal_begin_transaction(dns_journal_t *j);
kel_result_t dns_journal_writediff(dns_journal_t *j, dns_diff_t *diff);
kel_result_t dns_journal_commit(dns_journal_t *j);
kel_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff);
// Transactions that count together or not at all (the difference
// sequences of one transfer): each diff one transaction, each starting
// where the one before ends; on any failure the journal stays as it was.
kel_result_t dns_journal_write_transactions(dns_journal_t *j, dns_diff_t *diffs,
                                            std::size_t n);

bool dns_journal_isempty(dns_journal_t *j);
// Serial before the first transaction and after the last (0 when empty).
std::uint32_t dns_journal_first_serial(dns_journal_t *j);
std::uint32_t dns_journal_last_serial(dns_journal_t *j);
unsigned int dns_journal_transactions(dns_journal_t *j);

// Iteration over the transactions from serial begin to serial end:
// KEL_R_RANGE when no transaction starts at begin or end is never reached.
// first_rr / next_rr give success or KEL_R_NOMORE; current_rr the record
// (name and rdata belong to the journal until the next move).  A damaged
// transaction gives DNS_R_BADJOURNAL.
kel_result_t dns_journal_iter_init(dns_journal_t *j, std::uint32_t begin_serial,
                                   std::uint32_t end_serial);
kel_result_t dns_journal_first_rr(dns_journal_t *j);
kel_result_t dns_journal_next_rr(dns_journal_t *j);
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdata_t **rdata);

// Applies the journal to db from db's current serial to the journal's end
// in one new version.  KEL_R_NOTFOUND: no journal file; DNS_R_UPTODATE:
// nothing to apply; KEL_R_RANGE: the journal does not continue from the
// zone's serial (logged); a failure applying leaves db unchanged.
enum : unsigned int {
  DNS_JOURNALOPT_RESIGN = 0x1,  // ours: give re-added signatures re-sign times
};
kel_result_t dns_journal_rollforward(kel_mem_t *mctx, dns_db_t *db, unsigned int options,
                                     const char *filename);

// Keeps the transactions that end at or before `serial` and drops the
// oldest whole transactions until the file is at most target_size bytes.
// The file is rewritten through a temporary file and a rename, so a
// failure leaves the old journal in place.  A missing file is success.
// No journal object may be open for writing on the file meanwhile (its
// writes would go to the replaced file).
kel_result_t dns_journal_compact(kel_mem_t *mctx, const char *filename,
                                 std::uint32_t serial, std::uint32_t target_size);

// Writes the difference from version a of dba to version b of dbb (the
// same zone) to the journal as one transaction.  DNS_R_UNCHANGED when
// they hold the same records; a journal that does not end at a's serial
// is started again.  The SOA must have moved forward (else KEL_R_RANGE).
kel_result_t dns_db_diff(kel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera,
                         dns_db_t *dbb, dns_dbversion_t *dbverb, const char *journal_filename);

// The difference from version a of dba to version b of dbb appended to
// diff: deletions of what only a holds, additions of what only b holds,
// owner by owner in canonical order.  Records of the types skip accepts
// are left out on both sides (skip NULL: none; arg is passed to it).
kel_result_t dns_db_difference(dns_diff_t *diff, dns_db_t *dba, dns_dbversion_t *dbvera,
                               dns_db_t *dbb, dns_dbversion_t *dbverb,
                               bool (*skip)(void *arg, dns_rdatatype_t type), void *arg);

// Prints every transaction: a line "transaction <old> -> <new>" and its
// records as "del <record>" / "add <record>" lines in master-file form.
// DNS_R_BADJOURNAL when the file is no journal (callers print its text);
// KEL_R_NOTFOUND when it is missing (logged).
kel_result_t dns_journal_print(kel_mem_t *mctx, const char *filename, FILE *file);
