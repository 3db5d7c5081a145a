// Response rate limiting of a view: answers to one client network (the
// address under the IPv4 or IPv6 mask) are counted per kind of answer
// (responses, referrals, no-data, NXDOMAIN, errors) and per question they
// answer, and those above the kind's rate are dropped or, every `slip`-th
// drop, sent truncated so that a real client retries over TCP.  A source
// that spoofs a victim's address thus cannot make us flood the victim,
// while the victim itself still gets through.
//
// Accounting: each entry holds a credit of answers that grows by the rate
// every second up to one second's worth and falls by one per answer; it
// may go as low as `window` seconds' worth, so a flood must stay below the
// rate for up to `window` seconds before answers flow again.
//
// The daemon fills the public fields while it configures the view (in
// exclusive mode); queries then call dns_rrl from every worker at once.
// The table is split into shards by the hash of the entry key, each shard
// with its own lock, so workers meet only when they account the same
// shard.
#pragma once

#include <atomic>
#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

enum dns_rrl_result_t : unsigned int {
  DNS_RRL_RESULT_OK = 0,
  DNS_RRL_RESULT_DROP = 1,
  DNS_RRL_RESULT_SLIP = 2,
};

// The log text of one verdict fits this (with its NUL).
inline constexpr unsigned int DNS_RRL_LOG_BUF_LEN = 1208;

struct dns_rrl_rate_t {
  std::uint32_t r = 0;                    // configured; 0 means no limit
  std::atomic<std::uint32_t> scaled{0};   // in force (qps-scale lowers it)
  const char *str = nullptr;              // option name, for the log text
};

struct dns_rrl_table;

struct dns_rrl {
  kel_mem_t *mctx = nullptr;
  unsigned int min_entries = 0;
  unsigned int max_entries = 0;

  dns_rrl_rate_t responses_per_second;
  dns_rrl_rate_t referrals_per_second;
  dns_rrl_rate_t nodata_per_second;
  dns_rrl_rate_t nxdomains_per_second;
  dns_rrl_rate_t errors_per_second;
  dns_rrl_rate_t all_per_second;
  dns_rrl_rate_t slip;

  unsigned int window = 15;
  // Rates are lowered in proportion when the server answers more than
  // this many queries a second; 0 leaves them alone.
  unsigned int qps_scale = 0;
  std::atomic<double> qps{1.0};

  unsigned int ipv4_prefixlen = 24;
  std::uint32_t ipv4_mask = 0xffffff00u;
  unsigned int ipv6_prefixlen = 56;
  std::uint32_t ipv6_mask[4] = {0xffffffffu, 0xffffff00u, 0, 0};

  dns_acl_t *exempt = nullptr;  // one reference
  bool log_only = false;

  dns_rrl_table *table = nullptr;  // the library's own
};

// Creates the view's limiter with room for min_entries at first (0 counts
// as 1), the rates unset, and installs it in view->rrl (which must be
// empty); *rrlp gets it too.  The table grows up to max_entries as
// clients arrive.
kel_result_t dns_rrl_init(dns_rrl_t **rrlp, dns_view_t *view, unsigned int min_entries);
// Frees the view's limiter (and its exempt list), if any.
void dns_rrl_view_destroy(dns_view_t *view);

// The verdict on one answer.  resp_result names the kind: KEL_R_SUCCESS a
// response, DNS_R_NXDOMAIN, DNS_R_NXRRSET (no data), DNS_R_DELEGATION (a
// referral), anything else an error (callers pass class IN, type 0 and
// no name for errors).  qname is the name the answer is about (the zone
// for NXDOMAIN); NULL for errors.  TCP and exempt clients always pass.
//
// When wouldlog is set and the verdict begins or ends limiting for an
// entry, log_buf gets a line to log; otherwise it gets the empty text (so
// a flood does not write a line per dropped answer).  In log-only mode
// the verdict is the one that would be given and the caller sends anyway.
dns_rrl_result_t dns_rrl(dns_view_t *view, const kel_sockaddr_t *client_addr, bool is_tcp,
                         dns_rdataclass_t qclass, dns_rdatatype_t qtype,
                         const dns_name_t *qname, kel_result_t resp_result, kel_stdtime_t now,
                         bool wouldlog, char *log_buf, unsigned int log_buf_len);
