// Response policy zones of a view: zones whose owner names are triggers
// (the query name under the zone's origin, an answer address under
// "rpz-ip", a name-server name under "rpz-nsdname", a name-server address
// under "rpz-nsip") and whose records say what to answer instead.
//
// The zones themselves are ordinary zones of the view, loaded, transferred
// and updated like any other; the lookups of query answering read their
// current version, so a change by transfer or update applies to the next
// query without any index to rebuild.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/types.h>

enum dns_rpz_type_t : unsigned int {
  DNS_RPZ_TYPE_BAD = 0,
  DNS_RPZ_TYPE_QNAME = 1,
  DNS_RPZ_TYPE_IP = 2,
  DNS_RPZ_TYPE_NSDNAME = 3,
  DNS_RPZ_TYPE_NSIP = 4,
};

enum dns_rpz_policy_t : unsigned int {
  DNS_RPZ_POLICY_GIVEN = 0,  // each policy record says
  DNS_RPZ_POLICY_DISABLED = 1,
  DNS_RPZ_POLICY_PASSTHRU = 2,
  DNS_RPZ_POLICY_NXDOMAIN = 3,
  DNS_RPZ_POLICY_NODATA = 4,
  DNS_RPZ_POLICY_CNAME = 5,  // the zone's configured target
  DNS_RPZ_POLICY_RECORD = 6,
  DNS_RPZ_POLICY_WILDCNAME = 7,
  DNS_RPZ_POLICY_MISS = 8,
  DNS_RPZ_POLICY_ERROR = 9,
};

using dns_rpz_num_t = unsigned int;

// One entry of the view's response-policy list.
struct dns_rpz_zone {
  dns_rpz_num_t num = 0;  // place in the list, from 0
  dns_fixedname_t origin;
  dns_fixedname_t nsdname;   // rpz-nsdname under the origin
  dns_fixedname_t ip;        // rpz-ip under the origin
  dns_fixedname_t nsip;      // rpz-nsip under the origin
  dns_fixedname_t passthru;  // rpz-passthru.
  dns_fixedname_t cname;     // target of the cname policy (empty otherwise)
  std::uint32_t max_policy_ttl = 5;
  dns_rpz_policy_t policy = DNS_RPZ_POLICY_GIVEN;
  bool recursive_only = true;
  bool defined = false;  // a zone statement of the view serves it
  dns_rpz_zone() {
    dns_fixedname_init(&origin);
    dns_fixedname_init(&nsdname);
    dns_fixedname_init(&ip);
    dns_fixedname_init(&nsip);
    dns_fixedname_init(&passthru);
    dns_fixedname_init(&cname);
  }
  dns_rpz_zone(const dns_rpz_zone &) = delete;
  dns_rpz_zone &operator=(const dns_rpz_zone &) = delete;
};
using dns_rpz_zone_t = dns_rpz_zone;

// The view's list, in configuration order; the list owns its entries.
struct dns_rpz_zones {
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> refs{1};
  std::vector<std::unique_ptr<dns_rpz_zone_t>> zones;
  // True only while every entry is recursive-only.
  bool recursive_only = true;
};

kel_result_t dns_rpz_new_zones(kel_mem_t *mctx, dns_rpz_zones_t **rpzsp);
void dns_rpz_attach_rpzs(dns_rpz_zones_t *rpzs, dns_rpz_zones_t **rpzsp);
void dns_rpz_detach_rpzs(dns_rpz_zones_t **rpzsp);
// Appends a new entry numbered after the others.
dns_rpz_zone_t *dns_rpz_add_zone(dns_rpz_zones_t *rpzs);

// Texts of kinds and policies for log lines; a policy word of the
// configuration (DNS_RPZ_POLICY_ERROR for an unknown one).
const char *dns_rpz_type2str(dns_rpz_type_t type);
const char *dns_rpz_policy2str(dns_rpz_policy_t policy);
dns_rpz_policy_t dns_rpz_str2policy(const char *str);

// What a CNAME policy record stands for: "." NXDOMAIN, "*." NODATA, the
// passthru name or the trigger itself passthru, "*.name" a wildcard CNAME,
// any other target a local CNAME record.
dns_rpz_policy_t dns_rpz_decode_cname(const dns_rpz_zone_t *rpz, dns_rdataset_t *rdataset,
                                      const dns_name_t *selfname);

// Progress bits of the per-query policy state.
enum : std::uint32_t {
  DNS_RPZ_REWRITTEN = 0x001,
  DNS_RPZ_DONE_QNAME = 0x002,
  DNS_RPZ_DONE_QNAME_IP = 0x004,
  DNS_RPZ_DONE_NSDNAME = 0x008,
  DNS_RPZ_DONE_IPv4 = 0x010,
  DNS_RPZ_RECURSING = 0x020,
  DNS_RPZ_HAVE_IP = 0x040,
  DNS_RPZ_HAVE_NSIPv4 = 0x080,
  DNS_RPZ_HAVE_NSIPv6 = 0x100,
  DNS_RPZ_HAVE_NSDNAME = 0x200,
};

// The policy state of one client's query, kept across the passes of one
// request: what is done, and the limit a rewrite put on the TTLs of its
// answer (all ones when the answer was not rewritten).
struct rpz_st {
  std::uint32_t state = 0;
  std::uint32_t ttl = UINT32_MAX;
  // The question the check was made for, while a policy-check fetch runs.
  dns_rdatatype_t qtype = 0;
  // The policy-check fetch that runs (DNS_RPZ_RECURSING), and what the
  // fetches of this request gave: a name and type is fetched once per
  // request, also when its answer could not be kept in the cache.
  dns_fixedname_t r_name;
  dns_rdatatype_t r_type = 0;
  struct fetched {
    dns_fixedname_t name;
    dns_rdatatype_t type;
    kel_result_t result;
  };
  // A deque: a fixed name points into itself, so entries never move.
  std::deque<fetched> done;
  // Per entry of the view's list (by number), kept across this client's
  // requests: the zone that alone serves every name at and below the
  // entry's origin, as the zone table said at `stamp` (nullptr: the table
  // is asked for each policy owner).  The zone is lent by the table and
  // used only while the table's stamp is still the same.
  struct served {
    std::uint64_t stamp = 0;
    dns_zone_t *zone = nullptr;
  };
  std::vector<served> served_by;
  rpz_st() { dns_fixedname_init(&r_name); }
};
using rpz_st_t = rpz_st;

// The owner of an address trigger: the prefix length, then the masked
// address from its last part ("24.0.2.0.192" for 192.0.2.0/24; IPv6 words
// in hexadecimal from the last, the first longest run of two or more zero
// words as "zz": "128.1.zz.db8.2001" for 2001:db8::1/128), under suffix.
// addr holds 4 or 16 bytes; name needs a buffer (a fixed name has one).
kel_result_t dns_rpz_ip2name(const unsigned char *addr, unsigned int len, unsigned int prefix,
                             const dns_name_t *suffix, dns_name_t *name);

// The address trigger of the policy zone (kind IP: under rpz-ip, NSIP:
// under rpz-nsip) with the longest prefix that covers an address of the
// A or AAAA rdataset, longer than *prefixp: KEL_R_SUCCESS with *prefixp
// and owner set, KEL_R_NOTFOUND when there is none.  Prefixes are counted
// as IPv6 ones: an IPv4 /24 is 120.  Of equally long ones the first found
// wins.
kel_result_t dns_db_rpz_findips(const dns_rpz_zone_t *rpz, dns_rpz_type_t type, dns_db_t *db,
                                dns_dbversion_t *version, dns_rdataset_t *addresses,
                                unsigned int *prefixp, dns_name_t *owner);

// Sets the state's DNS_RPZ_HAVE_* bits for the trigger kinds the policy
// zone's database holds in the version (nullptr: the current one): any
// owner under the entry's rpz-ip, rpz-nsip or rpz-nsdname name.
void dns_db_rpz_enabled(dns_rpz_zone_t *rpz, dns_db_t *db, dns_dbversion_t *version,
                        rpz_st_t *st);
