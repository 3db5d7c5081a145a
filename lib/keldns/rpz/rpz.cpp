// The view's list of response policy zones, the texts of trigger kinds and
// policies, and the decoding of CNAME policy records.
#include <dns/rpz.h>

#include <strings.h>

#include <cstring>

#include <kel/mem.h>
#include <kel/region.h>
#include <kel/assertions.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

kel_result_t dns_rpz_new_zones(kel_mem_t *mctx, dns_rpz_zones_t **rpzsp) {
  REQUIRE(rpzsp != nullptr && *rpzsp == nullptr);
  auto *rpzs = new dns_rpz_zones_t;
  kel_mem_attach(mctx, &rpzs->mctx);
  *rpzsp = rpzs;
  return KEL_R_SUCCESS;
}

void dns_rpz_attach_rpzs(dns_rpz_zones_t *rpzs, dns_rpz_zones_t **rpzsp) {
  REQUIRE(rpzs != nullptr && rpzsp != nullptr && *rpzsp == nullptr);
  rpzs->refs.fetch_add(1, std::memory_order_relaxed);
  *rpzsp = rpzs;
}

void dns_rpz_detach_rpzs(dns_rpz_zones_t **rpzsp) {
  REQUIRE(rpzsp != nullptr && *rpzsp != nullptr);
  dns_rpz_zones_t *rpzs = *rpzsp;
  *rpzsp = nullptr;
  if (rpzs->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kel_mem_t *mctx = rpzs->mctx;
  delete rpzs;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

dns_rpz_zone_t *dns_rpz_add_zone(dns_rpz_zones_t *rpzs) {
  REQUIRE(rpzs != nullptr);
  auto zone = std::make_unique<dns_rpz_zone_t>();
  zone->num = static_cast<dns_rpz_num_t>(rpzs->zones.size());
  rpzs->zones.push_back(std::move(zone));
  return rpzs->zones.back().get();
}

const char *dns_rpz_type2str(dns_rpz_type_t type) {
  switch (type) {
    case DNS_RPZ_TYPE_QNAME:
      return "QNAME";
    case DNS_RPZ_TYPE_IP:
      return "IP";
    case DNS_RPZ_TYPE_NSDNAME:
      return "NSDNAME";
    case DNS_RPZ_TYPE_NSIP:
      return "NSIP";
    default:
      return "UNKNOWN";
  }
}

namespace {
struct policy_word {
  dns_rpz_policy_t policy;
  const char *config;  // the configuration's word
  const char *log;     // the text of log lines
};
constexpr policy_word policy_words[] = {
    {DNS_RPZ_POLICY_GIVEN, "given", "GIVEN"},
    {DNS_RPZ_POLICY_DISABLED, "disabled", "DISABLED"},
    {DNS_RPZ_POLICY_PASSTHRU, "passthru", "PASSTHRU"},
    {DNS_RPZ_POLICY_NXDOMAIN, "nxdomain", "NXDOMAIN"},
    {DNS_RPZ_POLICY_NODATA, "nodata", "NODATA"},
    {DNS_RPZ_POLICY_CNAME, "cname", "CNAME"},
    {DNS_RPZ_POLICY_RECORD, "no-op", "Local-Data"},
    {DNS_RPZ_POLICY_WILDCNAME, "", "CNAME"},
    {DNS_RPZ_POLICY_MISS, "", "MISS"},
};
}  // namespace

const char *dns_rpz_policy2str(dns_rpz_policy_t policy) {
  for (const auto &w : policy_words)
    if (w.policy == policy) return w.log;
  return "ERROR";
}

dns_rpz_policy_t dns_rpz_str2policy(const char *str) {
  if (str == nullptr) return DNS_RPZ_POLICY_ERROR;
  for (const auto &w : policy_words)
    if (w.config[0] != '\0' && strcasecmp(str, w.config) == 0) return w.policy;
  return DNS_RPZ_POLICY_ERROR;
}

dns_rpz_policy_t dns_rpz_decode_cname(const dns_rpz_zone_t *rpz, dns_rdataset_t *rdataset,
                                      const dns_name_t *selfname) {
  REQUIRE(rpz != nullptr && rdataset != nullptr);
  if (dns_rdataset_first(rdataset) != KEL_R_SUCCESS) return DNS_RPZ_POLICY_ERROR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rdataset, &rdata);
  if (rdata.length == 0) return DNS_RPZ_POLICY_ERROR;
  // The record's data is the target's uncompressed wire form: it is read
  // in place (every rewrite decodes one).
  kel_region_t region;
  dns_rdata_toregion(&rdata, &region);
  dns_name_t target_name;
  dns_name_init(&target_name, nullptr);
  dns_name_fromregion(&target_name, &region);
  const dns_name_t *target = &target_name;
  if (!dns_name_isabsolute(target)) return DNS_RPZ_POLICY_ERROR;

  const unsigned int labels = dns_name_countlabels(target);
  if (labels == 1) return DNS_RPZ_POLICY_NXDOMAIN;  // "."
  if (dns_name_iswildcard(target)) {
    if (labels == 2) return DNS_RPZ_POLICY_NODATA;  // "*."
    return DNS_RPZ_POLICY_WILDCNAME;
  }
  dns_rpz_zone_t *r = const_cast<dns_rpz_zone_t *>(rpz);
  if (dns_name_equal(target, dns_fixedname_name(&r->passthru))) return DNS_RPZ_POLICY_PASSTHRU;
  if (selfname != nullptr && dns_name_equal(target, selfname)) return DNS_RPZ_POLICY_PASSTHRU;
  return DNS_RPZ_POLICY_RECORD;
}

void dns_db_rpz_enabled(dns_rpz_zone_t *rpz, dns_db_t *db, dns_dbversion_t *version,
                        rpz_st_t *st) {
  REQUIRE(rpz != nullptr && db != nullptr && st != nullptr);
  // A kind is present while any owner lies under its label: the name is
  // then at least an empty non-terminal of the version.
  const struct {
    dns_fixedname_t *suffix;
    std::uint32_t bits;
  } kinds[] = {{&rpz->ip, DNS_RPZ_HAVE_IP},
               {&rpz->nsip, DNS_RPZ_HAVE_NSIPv4 | DNS_RPZ_HAVE_NSIPv6},
               {&rpz->nsdname, DNS_RPZ_HAVE_NSDNAME}};
  for (const auto &k : kinds) {
    // Already known from another zone: asking again tells nothing new.
    if ((st->state & k.bits) == k.bits) continue;
    dns_fixedname_t ffixed;
    dns_name_t *found = dns_fixedname_initname(&ffixed);
    kel_result_t r = dns_db_find(db, dns_fixedname_name(k.suffix), version, dns_rdatatype_any, 0,
                                 0, nullptr, found, nullptr, nullptr);
    if (r != DNS_R_NXDOMAIN && r != KEL_R_NOTFOUND && r != DNS_R_DELEGATION) st->state |= k.bits;
  }
}

namespace {

// Appends one label of v's digits (decimal, or lower-case hexadecimal).
void put_number(unsigned char *wire, unsigned int *n, unsigned int v, unsigned int base) {
  static constexpr char digits[] = "0123456789abcdef";
  char d[12];
  unsigned int k = 0;
  do {
    d[k++] = digits[v % base];
    v /= base;
  } while (v != 0);
  wire[(*n)++] = static_cast<unsigned char>(k);
  while (k > 0) wire[(*n)++] = static_cast<unsigned char>(d[--k]);
}

// Room for the labels of an address trigger's owner above its suffix:
// the prefix and 8 words of up to 4 digits, each with its length.
constexpr unsigned int kTriggerLabelsMax = 4 + 8 * 5;

// The labels of the owner of an address trigger above its suffix, in wire
// form (a relative name): their length.
unsigned int trigger_labels(const unsigned char *addr, unsigned int len, unsigned int prefix,
                            unsigned char *wire) {
  unsigned char masked[16];
  for (unsigned int i = 0; i < len; i++) {
    unsigned int bits = prefix > i * 8 ? prefix - i * 8 : 0;
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    masked[i] = addr[i] & mask;
  }
  unsigned int n = 0;
  put_number(wire, &n, prefix, 10);
  if (len == 4) {
    for (int i = 3; i >= 0; i--) put_number(wire, &n, masked[i], 10);
    return n;
  }
  unsigned int words[8];
  for (int i = 0; i < 8; i++) words[i] = (masked[2 * i] << 8) | masked[2 * i + 1];
  // The first longest run of zero words, when it has two or more.
  int zstart = -1, zlen = 1;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) j++;
    if (j - i > zlen) {
      zstart = i;
      zlen = j - i;
    }
    i = j;
  }
  for (int i = 7; i >= 0; i--) {
    if (zstart >= 0 && i >= zstart && i < zstart + zlen) {
      if (i == zstart + zlen - 1) {
        wire[n++] = 2;
        wire[n++] = 'z';
        wire[n++] = 'z';
      }
      continue;
    }
    put_number(wire, &n, words[i], 16);
  }
  return n;
}

// The owner of an address trigger, built in wire form in `wire` (no text
// to parse) with `name` pointing at it.
kel_result_t trigger_owner(const unsigned char *addr, unsigned int len, unsigned int prefix,
                           const dns_name_t *suffix, unsigned char *wire, dns_name_t *name) {
  static_assert(kTriggerLabelsMax < DNS_NAME_MAXWIRE);
  unsigned int n = trigger_labels(addr, len, prefix, wire);
  kel_region_t s;
  dns_name_toregion(suffix, &s);
  if (n + s.length > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
  std::memcpy(wire + n, s.base, s.length);
  kel_region_t r = {wire, n + s.length};
  dns_name_init(name, nullptr);
  dns_name_fromregion(name, &r);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_rpz_ip2name(const unsigned char *addr, unsigned int len, unsigned int prefix,
                             const dns_name_t *suffix, dns_name_t *name) {
  REQUIRE(addr != nullptr && (len == 4 || len == 16) && prefix <= len * 8);
  REQUIRE(dns_name_hasbuffer(name));
  unsigned char wire[DNS_NAME_MAXWIRE];
  dns_name_t owner;
  kel_result_t result = trigger_owner(addr, len, prefix, suffix, wire, &owner);
  return result != KEL_R_SUCCESS ? result : dns_name_copy(&owner, name, nullptr);
}

kel_result_t dns_db_rpz_findips(const dns_rpz_zone_t *rpz, dns_rpz_type_t type, dns_db_t *db,
                                dns_dbversion_t *version, dns_rdataset_t *addresses,
                                unsigned int *prefixp, dns_name_t *owner) {
  REQUIRE(rpz != nullptr && db != nullptr && addresses != nullptr && prefixp != nullptr);
  REQUIRE(type == DNS_RPZ_TYPE_IP || type == DNS_RPZ_TYPE_NSIP);
  auto *r = const_cast<dns_rpz_zone_t *>(rpz);
  const dns_name_t *suffix = dns_fixedname_name(type == DNS_RPZ_TYPE_IP ? &r->ip : &r->nsip);
  kel_result_t found = KEL_R_NOTFOUND;
  for (kel_result_t r = dns_rdataset_first(addresses); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(addresses)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(addresses, &rdata);
    if ((rdata.type != dns_rdatatype_a || rdata.length != 4) &&
        (rdata.type != dns_rdatatype_aaaa || rdata.length != 16))
      continue;
    // Longest prefix first: the first trigger found is this address's best.
    // An IPv4 prefix counts as the IPv4-mapped IPv6 one, so a /32 is as
    // long as a /128.
    const unsigned int offset = rdata.length == 4 ? 96 : 0;
    for (unsigned int prefix = rdata.length * 8; prefix > 0 && prefix + offset > *prefixp;
         prefix--) {
      unsigned char wire[DNS_NAME_MAXWIRE];
      dns_name_t candidate;
      dns_name_t *name = &candidate;
      if (trigger_owner(rdata.data, rdata.length, prefix, suffix, wire, name) != KEL_R_SUCCESS)
        continue;
      // Most owners asked for never held data in the zone: the database
      // has no node for them, which a probe tells for a fraction of a
      // find (nodes last as long as the database).  An owner with a node
      // gets the find, which answers for the version.
      dns_dbnode_t *node = nullptr;
      if (dns_db_findnode(db, name, false, &node) == KEL_R_NOTFOUND) continue;
      if (node != nullptr) dns_db_detachnode(db, &node);
      dns_fixedname_t ffixed;
      dns_name_t *foundname = dns_fixedname_initname(&ffixed);
      kel_result_t fr = dns_db_find(db, name, version, dns_rdatatype_any, DNS_DBFIND_NOWILD, 0,
                                    nullptr, foundname, nullptr, nullptr);
      if (fr != KEL_R_SUCCESS && fr != DNS_R_CNAME) continue;
      *prefixp = prefix + offset;
      dns_name_copy(name, owner, nullptr);
      found = KEL_R_SUCCESS;
      break;
    }
  }
  return found;
}
