// The NSEC3 hashes of the names of the new chain, in one flat sorted
// array: every name's hash (flag 0) and the hashes of wildcards that must
// be denied (flag 1), searched by bisection.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <kel/iterated_hash.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "heron.h"

namespace heron {
namespace {

const unsigned char *entry(const hashlist_t *l, std::size_t i) {
  return l->entries.data() + i * l->length;
}

bool flag(const hashlist_t *l, std::size_t i) { return entry(l, i)[l->length - 1] != 0; }

// Index of the entry equal to `bytes` (hash and flag), or count.
std::size_t find(const hashlist_t *l, const unsigned char *bytes) {
  std::size_t lo = 0, hi = l->entries_count;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = std::memcmp(entry(l, mid), bytes, l->length);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return l->entries_count;
}

}  // namespace

void hashlist_init(hashlist_t *l, std::size_t nodes, std::size_t length) {
  l->entries_count = 0;
  l->length = length + 1;
  l->entries.clear();
  l->entries.reserve(nodes * l->length);
}

void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, unsigned int hashalg,
                           unsigned int iterations, const unsigned char *salt,
                           std::size_t salt_len, bool speculative) {
  unsigned char hash[NSEC3_MAX_HASH_LENGTH + 1];
  kel_region_t r;
  dns_name_toregion(name, &r);
  int len = kel_iterated_hash(hash, hashalg, iterations, salt, static_cast<unsigned int>(salt_len),
                              r.base, r.length);
  if (len <= 0 || static_cast<std::size_t>(len) + 1 != l->length) {
    fatal("unable to hash name");
  }
  if (verbose != 0) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    for (int i = 0; i < len; i++) std::fprintf(stderr, "%02x", hash[i]);
    std::fprintf(stderr, " %s\n", namestr);
  }
  hash[len] = speculative ? 1 : 0;
  l->entries.insert(l->entries.end(), hash, hash + l->length);
  l->entries_count++;
}

void hashlist_sort(hashlist_t *l) {
  // Sort whole entries: an index permutation, then one gather.
  std::vector<std::size_t> order(l->entries_count);
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [l](std::size_t a, std::size_t b) {
    return std::memcmp(entry(l, a), entry(l, b), l->length) < 0;
  });
  std::vector<unsigned char> sorted(l->entries.size());
  for (std::size_t i = 0; i < order.size(); i++) {
    std::memcpy(sorted.data() + i * l->length, entry(l, order[i]), l->length);
  }
  l->entries.swap(sorted);
}

bool hashlist_hasdup(hashlist_t *l) {
  const unsigned char *prev = nullptr;
  for (std::size_t i = 0; i < l->entries_count; i++) {
    if (flag(l, i)) continue;  // a wildcard that must not exist collides with nothing
    const unsigned char *e = entry(l, i);
    if (prev != nullptr && std::memcmp(prev, e, l->length - 1) == 0) return true;
    prev = e;
  }
  return false;
}

const unsigned char *hashlist_findnext(const hashlist_t *l, const unsigned char *hash) {
  std::size_t i = find(l, hash);
  if (i == l->entries_count) fatal("hash missing from the chain");
  for (std::size_t steps = 0; steps < l->entries_count; steps++) {
    i = i + 1 == l->entries_count ? 0 : i + 1;
    if (!flag(l, i)) return entry(l, i);
  }
  return entry(l, i);
}

bool hashlist_exists(const hashlist_t *l, const unsigned char *hash) {
  return find(l, hash) != l->entries_count;
}

void addnowildcardhash(hashlist_t *l, const dns_name_t *name, unsigned int hashalg,
                       unsigned int iterations, const unsigned char *salt,
                       std::size_t salt_len) {
  dns_fixedname_t fixed;
  dns_name_t *wild = dns_fixedname_initname(&fixed);
  kel_result_t result = dns_name_concatenate(dns_wildcardname, name, wild, nullptr);
  if (result == KEL_R_NOSPACE || result == DNS_R_NAMETOOLONG) return;
  check_result(result, "addnowildcardhash: dns_name_concatenate()");
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(gdb, wild, false, &node) == KEL_R_SUCCESS) {
    dns_db_detachnode(gdb, &node);
    return;
  }
  if (verbose != 0) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(wild, namestr, sizeof(namestr));
    std::fprintf(stderr, "adding no-wildcardhash for %s\n", namestr);
  }
  hashlist_add_dns_name(l, wild, hashalg, iterations, salt, salt_len, true);
}

}  // namespace heron
