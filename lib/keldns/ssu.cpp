// Update policy tables (see dns/ssu.h).
#include <dns/ssu.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/byaddr.h>
#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdatatype.h>

namespace {

// Decides whether a dynamic update may touch a name and type. A reference-counted table holds its
// rules in the order they were added; a check tests the signer, then the name, then the type, and
// the first rule that passes all three grants or denies. A table created for an external database
// leaves the whole decision to its driver instead. With no matching rule the answer is a denial.
struct ssu_rule {
  bool grant;
  unsigned int matchtype;
  dns_fixedname_t identity;
  dns_fixedname_t name;
  // Empty means no list was given, which is narrower than a list holding ANY: it leaves out the
  // types is_user_type rejects.
  std::vector<dns_rdatatype_t> types;
};

// Types a rule without a type list leaves alone: the zone's structure
// and its DNSSEC data.
bool is_user_type(dns_rdatatype_t type) {
  switch (type) {
    case dns_rdatatype_soa:
    case dns_rdatatype_ns:
    case dns_rdatatype_rrsig:
    case dns_rdatatype_nsec:
    case dns_rdatatype_nsec3:
    case dns_rdatatype_nsec3param:
      return false;
    default:
      return true;
  }
}

bool type_matches(const ssu_rule &rule, dns_rdatatype_t type) {
  if (rule.types.empty()) return is_user_type(type);
  // ANY in the list covers every type, SOA and NS included.
  for (dns_rdatatype_t t : rule.types)
    if (t == dns_rdatatype_any || t == type) return true;
  return false;
}

// The signer must not be null. A wildcard identity accepts the signers it matches; otherwise the
// names must be equal.
bool identity_matches(const dns_name_t *signer, const dns_name_t *identity) {
  if (dns_name_iswildcard(identity)) return dns_name_matcheswildcard(signer, identity);
  return dns_name_equal(signer, identity);
}

// The reverse name of the address, as a PTR query would ask for it.
bool reverse_name(const kel_netaddr_t *addr, dns_name_t *out) {
  return dns_byaddr_createptrname2(addr, 0, out) == KEL_R_SUCCESS;
}

// The ip6.arpa name of the 6to4 prefix (2002:V4ADDR::/48) of addr: from
// an IPv6 address in 2002::/16, or built from an IPv4 address.
bool sixtofour_name(const kel_netaddr_t *addr, dns_name_t *out) {
  unsigned char prefix[6];
  if (addr->family == AF_INET6) {
    const unsigned char *b = addr->type.in6.s6_addr;
    // Other IPv6 addresses have no 6to4 prefix, so the rule cannot match them.
    if (b[0] != 0x20 || b[1] != 0x02) return false;
    std::memcpy(prefix, b, 6);
  } else if (addr->family == AF_INET) {
    prefix[0] = 0x20;
    prefix[1] = 0x02;
    // The address is stored in network order, so its bytes can follow the prefix as they are.
    std::memcpy(prefix + 2, &addr->type.in, 4);
  } else {
    return false;
  }
  char text[128];
  char *p = text;
  static const char hex[] = "0123456789abcdef";
  // Reverse names run from the last nibble to the first, so bytes go backwards and the low half
  // comes first: 0x20 gives "0.2.", and the name ends in "2.0.0.2.ip6.arpa.". Six bytes make 24
  // characters, and with the suffix and its terminator 34 of the 128 are used.
  for (int i = 5; i >= 0; i--) {
    *p++ = hex[prefix[i] & 0xf];
    *p++ = '.';
    *p++ = hex[prefix[i] >> 4];
    *p++ = '.';
  }
  std::strcpy(p, "ip6.arpa.");
  kel_buffer_t b;
  kel_buffer_init(&b, text, static_cast<unsigned int>(std::strlen(text)));
  kel_buffer_add(&b, static_cast<unsigned int>(std::strlen(text)));
  return dns_name_fromtext(out, &b, dns_rootname, 0, nullptr) == KEL_R_SUCCESS;
}

// Tests the name alone; identity and type are checked by the caller. Signer and address may be
// null, and the kinds that need one then do not match.
bool name_matches(const ssu_rule &rule, const dns_name_t *signer, const dns_name_t *name,
                  const kel_netaddr_t *addr) {
  const dns_name_t *rulename = &rule.name.name;
  switch (rule.matchtype) {
    case dns_ssumatchtype_name:
      return dns_name_equal(name, rulename);
    case dns_ssumatchtype_subdomain:
      return dns_name_issubdomain(name, rulename);
    case dns_ssumatchtype_wildcard:
      return dns_name_matcheswildcard(name, rulename);
    case dns_ssumatchtype_self:
      return signer != nullptr && dns_name_equal(signer, name);
    case dns_ssumatchtype_selfsub:
      return signer != nullptr && dns_name_issubdomain(name, signer);
    // Strictly below the signer: for host.example.com., a.host.example.com. matches but
    // host.example.com. itself does not, unlike with selfsub.
    case dns_ssumatchtype_selfwild:
      return signer != nullptr && dns_name_issubdomain(name, signer) &&
             !dns_name_equal(name, signer);
    case dns_ssumatchtype_tcpself: {
      if (addr == nullptr) return false;
      dns_fixedname_t f;
      dns_name_t *rev = dns_fixedname_initname(&f);
      return reverse_name(addr, rev) && dns_name_equal(name, rev);
    }
    case dns_ssumatchtype_6to4self: {
      if (addr == nullptr) return false;
      dns_fixedname_t f;
      dns_name_t *stf = dns_fixedname_initname(&f);
      // The 6to4 prefix covers a whole network, so names below it match too, whereas tcpself wants
      // the exact reverse name.
      return sixtofour_name(addr, stf) && dns_name_issubdomain(name, stf);
    }
    default:
      return false;
  }
}

}  // namespace

struct dns_ssutable {
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  std::vector<std::unique_ptr<ssu_rule>> rules;
  dns_db_t *dlzdb = nullptr;
};

kel_result_t dns_ssutable_create(kel_mem_t *mctx, dns_ssutable_t **tablep) {
  REQUIRE(tablep != nullptr && *tablep == nullptr);
  void *mem = kel_mem_get(mctx, sizeof(dns_ssutable));
  // Built in memory from the context, so dns_ssutable_detach has to call the destructor by hand
  // and give back the same size.
  auto *table = new (mem) dns_ssutable;
  kel_mem_attach(mctx, &table->mctx);
  *tablep = table;
  return KEL_R_SUCCESS;
}

kel_result_t dns_ssutable_addrule(dns_ssutable_t *table, bool grant,
                                  const dns_name_t *identity, unsigned int matchtype,
                                  const dns_name_t *name, unsigned int ntypes,
                                  const dns_rdatatype_t *types) {
  REQUIRE(table != nullptr && identity != nullptr && name != nullptr);
  // Checked here so that an unknown kind is refused when the table is built, not silently skipped
  // at each check.
  if (matchtype > dns_ssumatchtype_max) return KEL_R_RANGE;
  // Held by pointer: a fixed name points into itself and must not move.
  auto rule = std::make_unique<ssu_rule>();
  rule->grant = grant;
  rule->matchtype = matchtype;
  (void)dns_name_copy(identity, dns_fixedname_initname(&rule->identity), nullptr);
  (void)dns_name_copy(name, dns_fixedname_initname(&rule->name), nullptr);
  // The list is copied, and types may be null when ntypes is zero.
  if (ntypes > 0) rule->types.assign(types, types + ntypes);
  // Order matters, since the first match decides: a denial for one name must be added before a
  // grant for the domain around it.
  table->rules.push_back(std::move(rule));
  return KEL_R_SUCCESS;
}

void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_ssutable_detach(dns_ssutable_t **tablep) {
  REQUIRE(tablep != nullptr && *tablep != nullptr);
  dns_ssutable_t *table = *tablep;
  *tablep = nullptr;
  // The last holder alone tears the table down, and acquire-release order lets it see what the
  // others wrote.
  if (table->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (table->dlzdb != nullptr) dns_db_detach(&table->dlzdb);
  // Saved before the destructor ends the table's fields; the final call returns the memory and the
  // table's hold on the context together.
  kel_mem_t *mctx = table->mctx;
  table->~dns_ssutable();
  kel_mem_putanddetach(&mctx, table, sizeof(dns_ssutable));
}

kel_result_t dns_ssutable_createdlz(kel_mem_t *mctx, dns_ssutable_t **tablep, dns_db_t *db) {
  REQUIRE(db != nullptr);
  kel_result_t result = dns_ssutable_create(mctx, tablep);
  if (result != KEL_R_SUCCESS) return result;
  // The table holds its own reference on the database, so the caller may release theirs.
  dns_db_attach(db, &(*tablep)->dlzdb);
  return KEL_R_SUCCESS;
}

unsigned int dns_ssutable_rulecount(const dns_ssutable_t *table) {
  return static_cast<unsigned int>(table->rules.size());
}

bool dns_ssutable_checkrules(const dns_ssutable_t *table, const dns_name_t *signer,
                             const dns_name_t *name, const kel_netaddr_t *addr,
                             dns_rdatatype_t type, const dns_tsigkey_t *) {
  REQUIRE(table != nullptr && name != nullptr);
  // With a database attached, rules in the table are not consulted.
  if (table->dlzdb != nullptr)
    return dns_dlz_ssumatch(table->dlzdb, signer, name, addr, type, nullptr);
  for (const auto &held : table->rules) {
    const ssu_rule &rule = *held;
    bool address_rule = rule.matchtype == dns_ssumatchtype_tcpself ||
                        rule.matchtype == dns_ssumatchtype_6to4self;
    // An unsigned request can pass just by its address, and the rule's identity is then not looked
    // at. A signed one must match the identity even for address rules.
    if (signer == nullptr) {
      // Without a signer only the address rules can match.
      if (!address_rule) continue;
    } else if (!identity_matches(signer, &rule.identity.name)) {
      continue;
    }
    if (!name_matches(rule, signer, name, addr)) continue;
    if (!type_matches(rule, type)) continue;
    // The first full match is final, even when it denies; a later grant is not reached.
    return rule.grant;
  }
  return false;
}
