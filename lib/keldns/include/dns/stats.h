// Counter sets of the DNS library, over the base counters (kel_stats_):
// per-thread shards, summed when read, so the hot path is one relaxed
// atomic add on a line no other worker writes.
//
// dns_stats_create makes general sets: the server and zone request set
// (39), the zone-maintenance set (13) and the resolver set (30); the
// typed sets count by rdata type, opcode, or cached rdataset type with
// the negative and NXDOMAIN attributes.
#pragma once

#include <atomic>
#include <cstdint>

#include <kel/stats.h>
#include <kel/types.h>

#include <dns/types.h>

// Request counters (39).
enum : int {
  dns_nsstatscounter_requestv4 = 0,
  dns_nsstatscounter_requestv6 = 1,
  dns_nsstatscounter_edns0in = 2,
  dns_nsstatscounter_badednsver = 3,
  dns_nsstatscounter_tsigin = 4,
  dns_nsstatscounter_sig0in = 5,
  dns_nsstatscounter_invalidsig = 6,
  dns_nsstatscounter_tcp = 7,
  dns_nsstatscounter_authrej = 8,
  dns_nsstatscounter_recurserej = 9,
  dns_nsstatscounter_xfrrej = 10,
  dns_nsstatscounter_updaterej = 11,
  dns_nsstatscounter_response = 12,
  dns_nsstatscounter_truncatedresp = 13,
  dns_nsstatscounter_edns0out = 14,
  dns_nsstatscounter_tsigout = 15,
  dns_nsstatscounter_sig0out = 16,
  dns_nsstatscounter_success = 17,
  dns_nsstatscounter_authans = 18,
  dns_nsstatscounter_nonauthans = 19,
  dns_nsstatscounter_referral = 20,
  dns_nsstatscounter_nxrrset = 21,
  dns_nsstatscounter_servfail = 22,
  dns_nsstatscounter_formerr = 23,
  dns_nsstatscounter_nxdomain = 24,
  dns_nsstatscounter_recursion = 25,
  dns_nsstatscounter_duplicate = 26,
  dns_nsstatscounter_dropped = 27,
  dns_nsstatscounter_failure = 28,
  dns_nsstatscounter_xfrdone = 29,
  dns_nsstatscounter_updatereqfwd = 30,
  dns_nsstatscounter_updaterespfwd = 31,
  dns_nsstatscounter_updatefwdfail = 32,
  dns_nsstatscounter_updatedone = 33,
  dns_nsstatscounter_updatefail = 34,
  dns_nsstatscounter_updatebadprereq = 35,
  dns_nsstatscounter_rpz_rewrites = 36,
  dns_nsstatscounter_ratedropped = 37,
  dns_nsstatscounter_rateslipped = 38,
  dns_nsstatscounter_max = 39,
};

// Zone-maintenance counters (13, fixed).
enum : int {
  dns_zonestatscounter_notifyoutv4 = 0,
  dns_zonestatscounter_notifyoutv6 = 1,
  dns_zonestatscounter_notifyinv4 = 2,
  dns_zonestatscounter_notifyinv6 = 3,
  dns_zonestatscounter_notifyrej = 4,
  dns_zonestatscounter_soaoutv4 = 5,
  dns_zonestatscounter_soaoutv6 = 6,
  dns_zonestatscounter_axfrreqv4 = 7,
  dns_zonestatscounter_axfrreqv6 = 8,
  dns_zonestatscounter_ixfrreqv4 = 9,
  dns_zonestatscounter_ixfrreqv6 = 10,
  dns_zonestatscounter_xfrsuccess = 11,
  dns_zonestatscounter_xfrfail = 12,
  dns_zonestatscounter_max = 13,
};

// Resolver counters (30).
enum : int {
  dns_resstatscounter_queryv4 = 0,
  dns_resstatscounter_queryv6 = 1,
  dns_resstatscounter_responsev4 = 2,
  dns_resstatscounter_responsev6 = 3,
  dns_resstatscounter_nxdomain = 4,
  dns_resstatscounter_servfail = 5,
  dns_resstatscounter_formerr = 6,
  dns_resstatscounter_othererror = 7,
  dns_resstatscounter_edns0fail = 8,
  dns_resstatscounter_mismatch = 9,
  dns_resstatscounter_truncated = 10,
  dns_resstatscounter_lame = 11,
  dns_resstatscounter_retry = 12,
  dns_resstatscounter_gluefetchv4 = 13,
  dns_resstatscounter_gluefetchv6 = 14,
  dns_resstatscounter_gluefetchv4fail = 15,
  dns_resstatscounter_gluefetchv6fail = 16,
  dns_resstatscounter_val = 17,
  dns_resstatscounter_valsuccess = 18,
  dns_resstatscounter_valnegsuccess = 19,
  dns_resstatscounter_valfail = 20,
  dns_resstatscounter_dispabort = 21,
  dns_resstatscounter_dispsockfail = 22,
  dns_resstatscounter_querytimeout = 23,
  dns_resstatscounter_queryrtt0 = 24,
  dns_resstatscounter_queryrtt1 = 25,
  dns_resstatscounter_queryrtt2 = 26,
  dns_resstatscounter_queryrtt3 = 27,
  dns_resstatscounter_queryrtt4 = 28,
  dns_resstatscounter_queryrtt5 = 29,
  dns_resstatscounter_max = 30,
};

// Dump attributes of dns_rdatasetstats_dump (fixed).
enum : unsigned int {
  DNS_RDATASTATSTYPE_ATTR_OTHERTYPE = 0x00010000,
  DNS_RDATASTATSTYPE_ATTR_NXRRSET = 0x00020000,   // negative: "!"
  DNS_RDATASTATSTYPE_ATTR_NXDOMAIN = 0x00040000,
};
using dns_rdatastatstype_t = std::uint32_t;
// A cached-rdataset key: the type in the low 16 bits, attributes above.
inline constexpr dns_rdatastatstype_t DNS_RDATASTATSTYPE_VALUE(dns_rdatatype_t type,
                                                               unsigned int attr) {
  return static_cast<dns_rdatastatstype_t>(type) | attr;
}

using dns_generalstats_dumper_t = void (*)(kel_statscounter_t counter, std::uint64_t value,
                                           void *arg);
using dns_rdatatypestats_dumper_t = void (*)(dns_rdatastatstype_t type, std::uint64_t value,
                                             void *arg);
using dns_opcodestats_dumper_t = void (*)(dns_opcode_t code, std::uint64_t value, void *arg);

enum : unsigned int {
  DNS_STATSDUMP_VERBOSE = 0x00000001,  // report zero counters too
};

// General sets: `ncounters` counters (the callers use 39, 13 and 30).
kel_result_t dns_generalstats_create(kel_mem_t *mctx, dns_stats_t **statsp, int ncounters);
kel_result_t dns_stats_create(kel_mem_t *mctx, dns_stats_t **statsp, int ncounters);
void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp);
void dns_stats_detach(dns_stats_t **statsp);
void dns_stats_increment(dns_stats_t *stats, kel_statscounter_t counter);
void dns_stats_decrement(dns_stats_t *stats, kel_statscounter_t counter);
std::uint64_t dns_stats_get(dns_stats_t *stats, kel_statscounter_t counter);
void dns_generalstats_increment(dns_stats_t *stats, kel_statscounter_t counter);
// One more in each of the n counters (see kel_stats_incrementset).
void dns_generalstats_incrementset(dns_stats_t *stats, const kel_statscounter_t *counters,
                                   unsigned int n);
void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump, void *arg,
                           unsigned int options);
void dns_stats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump, void *arg,
                    unsigned int options);

// Rdata types: one counter per type 0-255, the rest under "others"
// (dumped with DNS_RDATASTATSTYPE_ATTR_OTHERTYPE).
kel_result_t dns_rdatatypestats_create(kel_mem_t *mctx, dns_stats_t **statsp);
// Keep a counter on the threads' hot blocks (kel_stats_keephot): the
// same figures when read, fewer lines touched per increment.  False when
// it cannot be kept so; it counts as before then.
bool dns_generalstats_keephot(dns_stats_t *stats, kel_statscounter_t counter);
bool dns_rdatatypestats_keephot(dns_stats_t *stats, dns_rdatatype_t type);
bool dns_opcodestats_keephot(dns_stats_t *stats, dns_opcode_t code);
void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type);
void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump,
                             void *arg, unsigned int options);

// Opcodes 0-15.
kel_result_t dns_opcodestats_create(kel_mem_t *mctx, dns_stats_t **statsp);
void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code);
void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t dump, void *arg,
                          unsigned int options);

// Cached rdatasets: by type, positive and negative (ATTR_NXRRSET), and
// NXDOMAIN entries (ATTR_NXDOMAIN, type 0).
kel_result_t dns_rdatasetstats_create(kel_mem_t *mctx, dns_stats_t **statsp);
void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t rrsettype);
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t rrsettype);
void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump, void *arg,
                            unsigned int options);

// The counters behind a general set (for the statistics document).
kel_stats_t *dns_stats_getcounters(dns_stats_t *stats);

// Requests per second over the last 20 minutes; the daemon sets it.
extern std::atomic<std::uint32_t> dns_pps;
