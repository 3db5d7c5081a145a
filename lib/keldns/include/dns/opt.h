// EDNS (RFC 6891): option codes and the fields packed into an OPT record's
// class and TTL.  The OPT rdataset itself comes from dns_message_buildopt
// and dns_message_getopt; its options are read with dns_rdata_opt_first/
// next/current (dns/rdatastruct.h).
#pragma once

#include <cstdint>

#include <dns/rdataset.h>
#include <dns/types.h>

// Option codes.
enum : std::uint16_t {
  DNS_OPT_NSID = 3,
  DNS_OPT_CLIENT_SUBNET = 8,
  DNS_OPT_EXPIRE = 9,
  DNS_OPT_COOKIE = 10,
  DNS_OPT_TCP_KEEPALIVE = 11,
  DNS_OPT_PAD = 12,
};

// The smallest UDP size an OPT may advertise; smaller ones count as 512.
inline constexpr std::uint16_t DNS_OPT_MINUDPSIZE = 512;

// Fields of an OPT rdataset: class = requestor's UDP size, TTL = extended
// rcode (8 bits) << 24 | version << 16 | flags (DO 0x8000).
inline std::uint16_t dns_opt_getudpsize(const dns_rdataset_t *opt) { return opt->rdclass; }
inline unsigned int dns_opt_getversion(const dns_rdataset_t *opt) {
  return (opt->ttl >> 16) & 0xffU;
}
inline unsigned int dns_opt_getextrcode(const dns_rdataset_t *opt) { return opt->ttl >> 24; }
inline unsigned int dns_opt_getflags(const dns_rdataset_t *opt) { return opt->ttl & 0xffffU; }
