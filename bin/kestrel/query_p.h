// Private interfaces shared by the query answering files.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/rrl.h>
#include <dns/types.h>

#include <kestrel/client.h>
#include <kestrel/query.h>

// Database-choice options.
enum : unsigned int {
  DNS_GETDB_NOEXACT = 0x01,
  DNS_GETDB_NOLOG = 0x02,
  DNS_GETDB_PARTIAL = 0x04,
  DNS_GETDB_IGNOREACL = 0x08,
};

// Additional-data sources of the additional cache.
enum : unsigned int {
  DNS_ADDITIONAL_AUTH = 0,
  DNS_ADDITIONAL_CACHE = 1,
  DNS_ADDITIONAL_GLUE = 2,
};

inline bool query_wantdnssec(const ns_client_t *client) {
  return (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0;
}

// Per-query resources.
kel_buffer_t *query_getnamebuf(ns_client_t *client);
kel_result_t query_newnamebuf(ns_client_t *client);
dns_name_t *query_newname(ns_client_t *client, kel_buffer_t *dbuf, kel_buffer_t *nbuf);
void query_keepname(ns_client_t *client, dns_name_t *name, kel_buffer_t *dbuf);
void query_releasename(ns_client_t *client, dns_name_t **namep);
dns_rdataset_t *query_newrdataset(ns_client_t *client);
void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp);
ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db);
ns_dbversion_t *query_getdbversion(ns_client_t *client);
kel_result_t query_newdbversion(ns_client_t *client, unsigned int n);

// A request about to wait for a fetch takes references to the zones its
// records name (the first lookup's zone among them), until its end.
void query_holdzones(ns_client_t *client);

// Database choice.  The zone and database handed out are lent for the
// request, never detached by the caller: the view the client holds keeps
// zones, hints and cache (a request that waits holds its zones itself:
// query_holdzones), and the request's version record (see
// query_findversion) keeps a zone's database.
kel_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                             unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                             dns_dbversion_t **versionp);
kel_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name,
                              dns_rdatatype_t qtype, dns_db_t **dbp, unsigned int options);
kel_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                         unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                         dns_dbversion_t **versionp, bool *is_zonep);
// After the zone choice (zoneresult, *zonep): a zone of the view's
// external database closer to `name` than the configured zone replaces it
// (no zone, its database, the query ACLs checked); otherwise zoneresult.
kel_result_t query_getdlzdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                            unsigned int options, kel_result_t zoneresult, dns_zone_t **zonep,
                            dns_db_t **dbp, dns_dbversion_t **versionp);
// Whether the request's first database is a zone of the external database
// that holds `name`.
bool query_authdlzdb(ns_client_t *client, const dns_name_t *name);
kel_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name,
                                  dns_rdatatype_t qtype, unsigned int options, dns_zone_t *zone,
                                  dns_db_t *db, dns_dbversion_t **versionp);
bool query_isduplicate(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type,
                       dns_name_t **mnamep);
// Where a name already is in the response: its name object in the answer,
// authority and additional sections, or null.  One walk of the sections
// answers the duplicate question for every type asked about afterwards,
// as long as no name is added to a section in between (rrsets added under
// the names found are seen).
struct ns_presence_t {
  dns_name_t *names[3];
};
void query_presence(ns_client_t *client, const dns_name_t *name, ns_presence_t *p);
// query_isduplicate over a presence taken before.
bool query_presence_has(const ns_presence_t *p, dns_rdatatype_t type, dns_name_t **mnamep);

// Answer building.
void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, kel_buffer_t *dbuf, dns_section_t section);
kel_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          unsigned int override_ttl, bool isassociated);
kel_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version);
kel_result_t query_add_cname(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                             dns_trust_t trust, dns_ttl_t ttl);

// Additional data.
void query_addrdataset(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset);
// Each worker's answers take turns: every rrset in cyclic order starts
// one record later than it did in the worker's previous answer (the
// query start moves it on).
inline thread_local std::uint32_t query_cyclic_turn = 0;
void query_clientinfo(ns_client_t *client, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci);

// DNSSEC proofs.
bool validate(ns_client_t *client, dns_db_t *db, dns_name_t *name, dns_rdataset_t *rdataset,
              dns_rdataset_t *sigrdataset);
void query_addbestns(ns_client_t *client);
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node,
                 dns_dbversion_t *version, dns_name_t *name);
void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, bool answer_exists, bool exact_wildcard);
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp);
void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset);
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found);
kel_result_t fixfname(ns_client_t *client, dns_name_t **fname, kel_buffer_t **dbuf,
                      kel_buffer_t *nbuf);
kel_result_t fixrdataset(ns_client_t *client, dns_rdataset_t **rdataset);

// Recursion.  query_recurse starts the fetch (the caller sets the
// recursing attribute on success); query_resume is its done handler, which
// re-enters the lookup through query_find_resume.
kel_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype, dns_name_t *qname,
                           dns_name_t *qdomain, dns_rdataset_t *nameservers, bool resuming);
void query_resume(kel_task_t *task, kel_event_t *event);
kel_result_t query_find_resume(ns_client_t *client, dns_fetchevent_t *event);

// Response policy.  query_rpz examines the pass's lookup result and, when
// a policy applies, replaces the pass's find state by the policy zone's
// (and *resultp by the result to answer with), or adds the policy CNAME
// and replaces the query name (restart).  fetching: a policy-check fetch
// runs and the pass ends; dropped: *resultp says how the request ends.
enum class rpz_outcome_t { none, rewritten, restart, answered, servfail, fetching, dropped };
struct rpz_pass_t {
  dns_zone_t **zone;
  dns_db_t **db;
  dns_dbversion_t **version;
  dns_dbnode_t **node;
  dns_rdataset_t **rdataset;
  dns_rdataset_t **sigrdataset;
  dns_name_t **fname;
  kel_buffer_t *dbuf;  // fname's name buffer
  bool *is_zone;
  dns_db_t **eventdb;  // a reference the pass holds, or null
};
rpz_outcome_t query_rpz(ns_client_t *client, dns_rdatatype_t qtype, kel_result_t *resultp,
                        const rpz_pass_t &pass);
// Whether the request waits for a policy-check fetch; the fetch's result
// kept for the request's next check, and the question to look up again.
bool query_rpz_fetching(const ns_client_t *client);
dns_rdatatype_t query_rpz_fetched(ns_client_t *client, dns_fetchevent_t *event);
// Lowers a TTL to the limit of the request's rewrite, if it was rewritten.
void query_rpz_capttl(ns_client_t *client, dns_rdataset_t *rdataset);
void query_rpz_reset(ns_client_t *client, bool everything);

// DNS64 and AAAA filtering.
bool is_v4_client(const ns_client_t *client);
// The AAAA filter mode of this client: 0 off, 1 filter, 2 break-dnssec.
int query_filter_mode(ns_client_t *client);
// An AAAA question of class IN in a view with DNS64 prefixes, outside the
// A lookup DNS64 makes.
bool query_dns64_applies(const ns_client_t *client, dns_rdatatype_t qtype);
std::uint32_t dns64_ttl(dns_db_t *db, dns_dbversion_t *version);
// False when no AAAA record of the answer may be given; keeps per-record
// verdicts (query_filter64) when only some may.
bool dns64_aaaaok(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
void query_filter64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                    kel_buffer_t *dbuf);
// The AAAA records made from the A rdataset, into the answer section;
// KEL_R_NOMORE when no prefix applies.
kel_result_t query_dns64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset, kel_buffer_t *dbuf);
// The AAAA answer kept while DNS64 looks for A, and given back.
void dns64_save(ns_client_t *client, dns_rdataset_t **rdatasetp, dns_rdataset_t **sigrdatasetp,
                std::uint32_t ttl);
void dns64_restore(ns_client_t *client, dns_rdataset_t **rdatasetp,
                   dns_rdataset_t **sigrdatasetp);
// Whether this pass is the A lookup DNS64 makes for an AAAA question.
bool dns64_a_pass(const ns_client_t *client, dns_rdatatype_t qtype);
// That A lookup ended without A records (NXDOMAIN, a failed fetch): the
// AAAA answer in hand goes out instead, with its own rcode.  True when it
// is a negative cache entry, now in *rdatasetp for fname (the question
// name); false when the response stays empty.
bool dns64_aaaa_instead(ns_client_t *client, dns_name_t *fname, dns_rdataset_t **rdatasetp,
                        dns_rdataset_t **sigrdatasetp);

// Sort list hook of every response.
void setup_query_sortlist(ns_client_t *client);

// Counting, sending and ending requests.
void query_inc_stats(ns_client_t *client, int counter);
// The same, the server's counter added with the request's others (as
// query_count_answer's are).
void query_count_stat(ns_client_t *client, int counter);
// The two counters of an answer sent (its authority and its kind).
void query_count_answer(ns_client_t *client, int authcounter, int counter);
void query_send(ns_client_t *client);
// file and line name the failing step in the "query failed" line.
void query_error(ns_client_t *client, kel_result_t result, const char *file, int line);
void query_next(ns_client_t *client, kel_result_t result);

// The answer memo (query_memo.cpp).  arm: at the start of a request,
// with its flags and EDNS flags as they came; answer: once the first
// lookup's zone database and version are known and its query ACLs passed,
// true when the memo's response was sent (the request is done); decide:
// just before a response built by the lookup is sent, whether the send
// keeps it (ns_query_memoize).
void query_memo_arm(ns_client_t *client, unsigned int reqflags, unsigned int reqextflags,
                    dns_rdatatype_t qtype, bool meta);
// What the memo did with the request: nothing (look it up), sent the
// response, or (rate limiting) found it is to be dropped.
enum class memo_outcome { lookup, sent, dropped };
memo_outcome query_memo_answer(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version);
void query_memo_decide(ns_client_t *client);
// The rate limiter is about to be asked about the answer (name, kind):
// the memo keeps that with the entry when it can be told again on a hit.
void query_memo_noterrl(ns_client_t *client, const dns_name_t *name, kel_result_t kind);

// The view's rate limiter's verdict on an answer about name of kind (see
// dns_rrl), logged and counted; in log-only mode always OK.
dns_rrl_result_t query_rrl_verdict(ns_client_t *client, dns_rdatatype_t qtype,
                                   const dns_name_t *name, kel_result_t kind);
// A worker's last limited question (query_limited.cpp).  keep: a memo
// hit (answer) the limiter dropped or slipped; repeat: once the memo is
// armed, true when the request was the same question of the same zone
// version and the limiter dropped or slipped it (the request is done).
void query_limited_keep(ns_client_t *client, const ns_memo::Answer &answer);
bool query_limited_repeat(ns_client_t *client);

// Transfer requests that arrive on the query path belong to the transfer
// service.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype);
