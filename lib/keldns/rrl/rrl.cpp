// Response rate limiting (see dns/rrl.h).
#include <dns/rrl.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/acl.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/enumclass.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>

#include "rrl_table.h"

namespace {

enum class kind : unsigned char { response = 1, nodata, nxdomain, referral, error, all };

kind kind_of(kel_result_t result) {
  switch (result) {
    case KEL_R_SUCCESS:
      return kind::response;
    case DNS_R_NXRRSET:
      return kind::nodata;
    case DNS_R_NXDOMAIN:
      return kind::nxdomain;
    case DNS_R_DELEGATION:
      return kind::referral;
    default:
      return kind::error;
  }
}

dns_rrl_rate_t &rate_of(dns_rrl_t *rrl, kind k) {
  switch (k) {
    case kind::response:
      return rrl->responses_per_second;
    case kind::nodata:
      return rrl->nodata_per_second;
    case kind::nxdomain:
      return rrl->nxdomains_per_second;
    case kind::referral:
      return rrl->referrals_per_second;
    case kind::error:
      return rrl->errors_per_second;
    case kind::all:
      break;
  }
  return rrl->all_per_second;
}

const char *kind_text(kind k) {
  switch (k) {
    case kind::response:
      return "response";
    case kind::nodata:
      return "nodata";
    case kind::nxdomain:
      return "NXDOMAIN";
    case kind::referral:
      return "referral";
    case kind::error:
      return "error";
    case kind::all:
      break;
  }
  return "all";
}

// The client's network: its address under the family's mask.
struct network {
  unsigned int family = 0;
  std::uint32_t words[4] = {0, 0, 0, 0};
  unsigned int prefixlen = 0;
};

bool network_of(const dns_rrl_t *rrl, const kel_sockaddr_t *sa, network *net) {
  if (sa->type.sa.sa_family == AF_INET) {
    net->family = AF_INET;
    net->words[0] = ntohl(sa->type.sin.sin_addr.s_addr) & rrl->ipv4_mask;
    net->prefixlen = rrl->ipv4_prefixlen;
    return true;
  }
  if (sa->type.sa.sa_family == AF_INET6) {
    net->family = AF_INET6;
    const unsigned char *b = sa->type.sin6.sin6_addr.s6_addr;
    for (int i = 0; i < 4; i++) {
      std::uint32_t w = (std::uint32_t{b[4 * i]} << 24) | (std::uint32_t{b[4 * i + 1]} << 16) |
                        (std::uint32_t{b[4 * i + 2]} << 8) | b[4 * i + 3];
      net->words[i] = w & rrl->ipv6_mask[i];
    }
    net->prefixlen = rrl->ipv6_prefixlen;
    return true;
  }
  return false;
}

// Answers about different questions are accounted apart: a response by
// its name, class and type; a no-data answer likewise; NXDOMAIN and
// referrals by the name alone (the zone, the delegation), errors and the
// all-answers count by the network alone.
//
// The first word holds the kind, the family, whether a class other than
// IN follows, the name's length, the type and an IPv4 network: so two
// keys never read alike, and the common key (an IPv4 client asking in
// class IN) takes one word before its name.  The name's case is folded.
// A flood asks one question from one network again and again: each
// thread keeps the last key it made of a name, with all it was made of
// (the table's secret too: a table made later at the same address has
// another), and gives it again for the same input, the name compared
// byte for byte.  The input is compared as it comes, before any word is
// made of it.
struct key_input {
  kind k = kind::all;
  dns_rdataclass_t qclass = 0;
  dns_rdatatype_t qtype = 0;  // 0 unless the kind is counted by type
  unsigned int namelen = 0;   // 0 unless the kind is counted by name
};

struct last_key {
  rrl_hash_key hashkey;
  network net;
  key_input in;
  unsigned char name[DNS_NAME_MAXWIRE];
  std::uint64_t key = 0;  // 0: none kept
};
// Constant-initialized, so no access pays for a first-use check.
constinit thread_local last_key last{};

// Whether the n bytes at a and at b are alike, compared eight at a time
// (the last eight may overlap the word before them).
[[gnu::always_inline]] inline bool same_bytes(const unsigned char *a, const unsigned char *b, std::size_t n) {
  if (n < 8) {
    for (std::size_t i = 0; i < n; i++)
      if (a[i] != b[i]) return false;
    return true;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (kel::sip::load64le(a + i) != kel::sip::load64le(b + i)) return false;
  return kel::sip::load64le(a + n - 8) == kel::sip::load64le(b + n - 8);
}

// A key the thread did not keep: hashed, and kept for the next answer.
[[gnu::noinline]] std::uint64_t hash_key(const dns_rrl_table *table, const network &net,
                                         const key_input &in, const unsigned char *name) {
  const bool v6 = net.family != AF_INET;
  const bool other_class =
      in.k != kind::error && in.k != kind::all && in.qclass != dns_rdataclass_in;
  rrl_hasher h(table->hashkey);
  h.word(std::uint64_t{static_cast<unsigned char>(in.k)} | std::uint64_t{v6} << 3 |
         std::uint64_t{other_class} << 4 | std::uint64_t{in.namelen} << 8 |
         std::uint64_t{in.qtype} << 16 | std::uint64_t{v6 ? 0 : net.words[0]} << 32);
  if (v6) {
    h.word(std::uint64_t{net.words[0]} | std::uint64_t{net.words[1]} << 32);
    h.word(std::uint64_t{net.words[2]} | std::uint64_t{net.words[3]} << 32);
  }
  if (other_class) h.word(in.qclass);
  if (in.namelen != 0) h.folded_bytes(name, in.namelen);
  std::uint64_t key = h.finish();
  if (key == 0) key = 1;
  if (in.namelen != 0) {
    last.hashkey = table->hashkey;
    last.net = net;
    last.in = in;
    std::memcpy(last.name, name, in.namelen);
    last.key = key;
  }
  return key;
}

inline std::uint64_t key_of(const dns_rrl_table *table, const network &net, kind k,
                            dns_rdataclass_t qclass, dns_rdatatype_t qtype,
                            const dns_name_t *qname) {
  const bool by_question = k != kind::error && k != kind::all && qname != nullptr;
  const bool by_type = k == kind::response || k == kind::nodata;
  const key_input in{k, qclass, by_type ? qtype : dns_rdatatype_t{0},
                     by_question ? qname->length : 0u};
  const unsigned char *name = by_question ? qname->ndata : nullptr;
  // Only the words of the family count: network_of leaves the others 0.
  if (in.namelen != 0 && last.key != 0 && last.in.namelen == in.namelen && last.in.k == k &&
      last.in.qtype == in.qtype && last.in.qclass == qclass &&
      last.net.words[0] == net.words[0] && last.net.family == net.family &&
      (net.family == AF_INET || (last.net.words[1] == net.words[1] &&
                                 last.net.words[2] == net.words[2] &&
                                 last.net.words[3] == net.words[3])) &&
      last.hashkey.k0 == table->hashkey.k0 && last.hashkey.k1 == table->hashkey.k1 &&
      same_bytes(last.name, name, in.namelen))
    return last.key;
  return hash_key(table, net, in, name);
}

// Once a second one worker turns the answers counted since the last
// estimate into the queries-per-second estimate and scales the rates by
// qps-scale over it.
[[gnu::noinline]] void rescale(dns_rrl_t *rrl, kel_stdtime_t now) {
  dns_rrl_table *table = rrl->table;
  kel_stdtime_t last = table->qps_time.load(std::memory_order_relaxed);
  if (now == last || !table->qps_time.compare_exchange_strong(last, now)) return;
  std::uint64_t answers = 0;
  for (auto &shard : table->shards)
    answers += shard->with([](rrl_slots &s) { return std::exchange(s.answers, 0); });
  if (last == 0 || now < last) return;
  double qps = static_cast<double>(answers) / (now - last);
  rrl->qps.store(qps, std::memory_order_relaxed);
  double scale = qps > rrl->qps_scale ? rrl->qps_scale / qps : 1.0;
  for (kind k : {kind::response, kind::nodata, kind::nxdomain, kind::referral, kind::error,
                 kind::all}) {
    dns_rrl_rate_t &rate = rate_of(rrl, k);
    if (rate.r == 0) continue;
    auto scaled = static_cast<std::uint32_t>(rate.r * scale + 0.5);
    scaled = std::max<std::uint32_t>(scaled, 1);
    if (rate.scaled.exchange(scaled, std::memory_order_relaxed) != scaled && dns_lctx != nullptr)
      kel_log_write(dns_lctx, DNS_LOGCATEGORY_RRL, DNS_LOGMODULE_RRL, KEL_LOG_INFO,
                    "%.0f qps scaled %s by %.2f from %u to %u", qps, rate.str, scale, rate.r,
                    scaled);
  }
}

enum class outcome { pass, limited, first_limited };

// Accounts one answer against the entry of key at the given rate: the
// credit grows by the rate each second up to one second's worth, and an
// answer sent takes one.  Answers held back take none, so a flood still
// gets the rate through and stops being limited as soon as it slows.
// The entry remembers for `window` seconds that it was limited.
[[gnu::always_inline]] inline outcome account(dns_rrl_t *rrl, std::uint64_t key,
                                              std::uint32_t rate, kel_stdtime_t now,
                                              bool *slip) {
  dns_rrl_table *table = rrl->table;
  std::size_t capacity = (rrl->max_entries + dns_rrl_table::kShards - 1) / dns_rrl_table::kShards;
  std::uint32_t slipn = rrl->slip.scaled.load(std::memory_order_relaxed);
  return table->shard_of(key).with([&](rrl_slots &s) {
    s.answers++;
    rrl_entry &e = s.find(key, now, rrl->window, capacity);
    if (e.time == 0) {
      e.credit = rate;
    } else if (now > e.time) {
      e.credit = std::min<std::int64_t>(rate, e.credit + std::int64_t{now - e.time} * rate);
      if (e.limited && now - e.time > rrl->window) e.limited = false;
    }
    e.time = now;
    if (e.credit > 0) {
      e.credit--;
      return outcome::pass;
    }
    *slip = false;
    if (slipn != 0 && ++e.slips >= slipn) {
      e.slips = 0;
      *slip = true;
    }
    if (e.limited) return outcome::limited;
    e.limited = true;
    return outcome::first_limited;
  });
}

// Apart from the verdict: a line is made only when limiting begins.
[[gnu::noinline, gnu::cold]] void format_line(dns_rrl_t *rrl, const network &net, kind k,
                                             const dns_rrl_rate_t &rate, dns_rdataclass_t qclass,
                                             dns_rdatatype_t qtype, const dns_name_t *qname,
                                             bool slip, char *buf, unsigned int len) {
  char addr[KEL_NETADDR_FORMATSIZE] = "?";
  kel_netaddr_t na{};
  if (net.family == AF_INET) {
    struct in_addr in;
    in.s_addr = htonl(net.words[0]);
    kel_netaddr_fromin(&na, &in);
  } else {
    struct in6_addr in6;
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++)
        in6.s6_addr[4 * i + j] = static_cast<unsigned char>(net.words[i] >> (24 - 8 * j));
    }
    kel_netaddr_fromin6(&na, &in6);
  }
  kel_netaddr_format(&na, addr, sizeof(addr));
  char about[DNS_NAME_FORMATSIZE + 128] = "";
  if (k != kind::error && k != kind::all && qname != nullptr) {
    char name[DNS_NAME_FORMATSIZE], cls[32], type[64] = "";
    dns_name_format(qname, name, sizeof(name));
    dns_rdataclass_format(qclass, cls, sizeof(cls));
    if (k == kind::response || k == kind::nodata) {
      type[0] = ' ';
      dns_rdatatype_format(qtype, type + 1, sizeof(type) - 1);
    }
    std::snprintf(about, sizeof(about), " for %s %s%s", name, cls, type);
  }
  std::snprintf(buf, len, "%s%s limit %s answers to %s/%u%s (%s %u)",
                rrl->log_only ? "would " : "", slip ? "slip" : "drop", kind_text(k), addr,
                net.prefixlen, about, rate.str != nullptr ? rate.str : "",
                rate.scaled.load(std::memory_order_relaxed));
}

}  // namespace

kel_result_t dns_rrl_init(dns_rrl_t **rrlp, dns_view_t *view, unsigned int min_entries) {
  REQUIRE(rrlp != nullptr && *rrlp == nullptr);
  REQUIRE(view != nullptr && view->rrl == nullptr);
  if (min_entries == 0) min_entries = 1;
  auto *rrl = new dns_rrl_t;
  kel_mem_attach(view->mctx, &rrl->mctx);
  rrl->min_entries = min_entries;
  rrl->max_entries = min_entries;
  rrl->table = new dns_rrl_table(min_entries);
  view->rrl = rrl;
  *rrlp = rrl;
  return KEL_R_SUCCESS;
}

void dns_rrl_view_destroy(dns_view_t *view) {
  REQUIRE(view != nullptr);
  dns_rrl_t *rrl = view->rrl;
  if (rrl == nullptr) return;
  view->rrl = nullptr;
  if (rrl->exempt != nullptr) dns_acl_detach(&rrl->exempt);
  delete rrl->table;
  kel_mem_t *mctx = rrl->mctx;
  delete rrl;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

dns_rrl_result_t dns_rrl(dns_view_t *view, const kel_sockaddr_t *client_addr, bool is_tcp,
                         dns_rdataclass_t qclass, dns_rdatatype_t qtype,
                         const dns_name_t *qname, kel_result_t resp_result, kel_stdtime_t now,
                         bool wouldlog, char *log_buf, unsigned int log_buf_len) {
  REQUIRE(view != nullptr && view->rrl != nullptr);
  dns_rrl_t *rrl = view->rrl;
  if (log_buf != nullptr && log_buf_len > 0) log_buf[0] = '\0';
  // A TCP client has shown it owns its address: nobody is being flooded.
  if (is_tcp) return DNS_RRL_RESULT_OK;
  network net;
  if (!network_of(rrl, client_addr, &net)) return DNS_RRL_RESULT_OK;
  if (rrl->exempt != nullptr) {
    kel_netaddr_t na;
    int match = 0;
    if (kel_netaddr_fromsockaddr(&na, client_addr) == KEL_R_SUCCESS &&
        dns_acl_match(&na, nullptr, rrl->exempt, &view->aclenv, &match, nullptr) ==
            KEL_R_SUCCESS &&
        match > 0)
      return DNS_RRL_RESULT_OK;
  }
  if (rrl->qps_scale != 0) rescale(rrl, now);

  kind k = kind_of(resp_result);
  bool slip = false;
  outcome verdict = outcome::pass;
  dns_rrl_rate_t *limiting = nullptr;
  dns_rrl_rate_t &rate = rate_of(rrl, k);
  if (std::uint32_t r = rate.scaled.load(std::memory_order_relaxed); r != 0) {
    verdict = account(rrl, key_of(rrl->table, net, k, qclass, qtype, qname), r, now, &slip);
    limiting = &rate;
  }
  dns_rrl_rate_t &all = rrl->all_per_second;
  if (std::uint32_t r = all.scaled.load(std::memory_order_relaxed);
      verdict == outcome::pass && r != 0) {
    verdict = account(rrl, key_of(rrl->table, net, kind::all, 0, 0, nullptr), r, now, &slip);
    limiting = &all;
  }
  if (verdict == outcome::pass) return DNS_RRL_RESULT_OK;
  // Errors are never truncated: a truncated error invites the TCP retry
  // of a client that would only get the error again.
  if (k == kind::error) slip = false;
  if (wouldlog && verdict == outcome::first_limited && log_buf != nullptr && log_buf_len > 0)
    format_line(rrl, net, limiting == &all ? kind::all : k, *limiting, qclass, qtype, qname,
                slip, log_buf, log_buf_len);
  return slip ? DNS_RRL_RESULT_SLIP : DNS_RRL_RESULT_DROP;
}
