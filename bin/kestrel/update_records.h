// Record operations of an update on a zone database version: existence
// questions, walks, deletions by predicate, additions against what is
// there, and the SOA serial.  Every change is applied at once (later
// checks of the same update see it) and recorded in the update's diff in
// minimal form, so the diff is always the net change.
#pragma once

#include <cstdint>
#include <functional>

#include <kel/types.h>

#include <dns/diff.h>
#include <dns/types.h>

#include <dns/update.h>

using update_rr_fn = std::function<kel_result_t(const dns_rdata_t *rdata, dns_ttl_t ttl)>;
using update_rrset_fn = std::function<kel_result_t(dns_rdataset_t *rdataset)>;

kel_result_t update_foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                                  const update_rrset_fn &action);
// Type ANY walks every record of the name.
kel_result_t update_foreach_rr(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                               dns_rdatatype_t type, dns_rdatatype_t covers,
                               const update_rr_fn &action);

bool update_rrset_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                         dns_rdatatype_t type, dns_rdatatype_t covers);
bool update_name_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name);
// A type other than CNAME and the DNSSEC types is present.
bool update_cname_incompatible_exists(dns_db_t *db, dns_dbversion_t *ver,
                                      const dns_name_t *name);
unsigned int update_rr_count(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                             dns_rdatatype_t type, dns_rdatatype_t covers);

// Applies one tuple (consumed either way) and records it in diff.
kel_result_t update_do_one_tuple(dns_difftuple_t **tuplep, dns_db_t *db, dns_dbversion_t *ver,
                                 dns_diff_t *diff);
// Applies every tuple of tuples, head first; tuples is empty afterwards.
kel_result_t update_do_diff(dns_diff_t *tuples, dns_db_t *db, dns_dbversion_t *ver,
                            dns_diff_t *diff);
kel_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                           dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                           const dns_rdata_t *rdata);

// Deletes every record of the name (and type, ANY for all) that the
// predicate (update rdata, existing rdata) chooses.
using update_rr_predicate = bool (*)(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
bool update_true_p(const dns_rdata_t *, const dns_rdata_t *);
bool update_rr_equal_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);
bool update_type_not_soa_nor_ns_p(const dns_rdata_t *, const dns_rdata_t *db_rr);
bool update_type_not_dnssec_p(const dns_rdata_t *, const dns_rdata_t *db_rr);
kel_result_t update_delete_if(update_rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver,
                              const dns_name_t *name, dns_rdatatype_t type,
                              dns_rdatatype_t covers, const dns_rdata_t *update_rr,
                              dns_diff_t *diff);

// Adds one record of an update: an exact duplicate changes nothing, a
// record that replaces its predecessor (a second CNAME, DNAME, SOA or
// NSEC, an RRSIG of the same key, a WKS of the same address and protocol,
// an NSEC3PARAM differing only in its flags) removes it, and a new TTL
// is given to the whole rrset.
kel_result_t update_add_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                           const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                           dns_rdatatype_t covers);
bool update_replaces_p(const dns_rdata_t *update_rr, const dns_rdata_t *db_rr);

// Whether the serial of update_soa is ahead of the version's (RFC 1982);
// an equal serial is not.
kel_result_t update_check_soa_increment(dns_db_t *db, dns_dbversion_t *ver,
                                        const dns_rdata_t *update_soa, bool *ok);
kel_result_t update_soa_serial(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                               kel_mem_t *mctx, dns_updatemethod_t method);

// Value-dependent prerequisites: prereqs holds exists tuples; every
// rrset they name must hold exactly the records named, each once (TTLs
// not compared).  NXRRSET with the failing name and type otherwise.
kel_result_t update_temp_check(dns_diff_t *prereqs, dns_db_t *db, dns_dbversion_t *ver,
                               dns_name_t *failed_name, dns_rdatatype_t *failed_type);
