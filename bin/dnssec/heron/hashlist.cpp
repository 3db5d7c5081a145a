// The NSEC3 hashes of the names of the new chain, in one flat sorted
// array: every name's hash (flag 0) and the hashes of wildcards that must
// be denied (flag 1), searched by bisection.  The walk only gathers the
// names; they are hashed afterwards on every worker and sorted once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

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

// Names hashed per hand-out to a hashing thread.
constexpr std::size_t HASH_CHUNK = 4096;

// Entries are fixed-width, so entry i starts at i times the entry length. The pointer lasts only
// until the entries vector next grows, clears or is swapped by the sort.
const unsigned char *entry(const hashlist_t *l, std::size_t i) {
  return l->entries.data() + i * l->length;
}

bool flag(const hashlist_t *l, std::size_t i) { return entry(l, i)[l->length - 1] != 0; }

// Index of the entry equal to `bytes` (hash and flag), or count.
std::size_t find(const hashlist_t *l, const unsigned char *bytes) {
  // Bisects the half-open range [lo, hi), so the entries must already be sorted by the same memcmp
  // order, flag byte included. The result is the matching index, or the entry count when lo meets
  // hi, which can never be a valid index.
  std::size_t lo = 0, hi = l->entries_count;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = std::memcmp(entry(l, mid), bytes, l->length);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return l->entries_count;
}

// The name borrows its bytes from l->names, so it must not be used once that buffer grows or is
// cleared. name_at holds one offset more than there are entries, which is why i + 1 is valid even
// for the last entry.
void pending_name(const hashlist_t *l, std::size_t i, dns_name_t *name) {
  kel_region_t r{const_cast<unsigned char *>(l->names.data()) + l->name_at[i],
                 static_cast<unsigned int>(l->name_at[i + 1] - l->name_at[i])};
  dns_name_fromregion(name, &r);
}

// Writes only into the slots from..to-1 and only reads the rest of the list, so threads working on
// disjoint ranges need no lock. The flag byte set when the name was added is left alone.
void hash_range(hashlist_t *l, std::size_t from, std::size_t to) {
  std::size_t hash_len = l->length - 1;
  for (std::size_t i = from; i < to; i++) {
    unsigned char *e = l->entries.data() + i * l->length;
    unsigned char hash[NSEC3_MAX_HASH_LENGTH];
    int len = kel_iterated_hash(hash, l->hashalg, l->iterations, l->salt.data(),
                                static_cast<unsigned int>(l->salt.size()),
                                l->names.data() + l->name_at[i],
                                l->name_at[i + 1] - l->name_at[i]);
    // The entry width was fixed in hashlist_init, so a hash of another length cannot be stored and
    // ends the run.
    if (len <= 0 || static_cast<std::size_t>(len) != hash_len) fatal("unable to hash name");
    std::memcpy(e, hash, hash_len);
  }
}

void print_hashes(const hashlist_t *l) {
  for (std::size_t i = 0; i < l->entries_count; i++) {
    dns_name_t name;
    dns_name_init(&name, nullptr);
    pending_name(l, i, &name);
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(&name, namestr, sizeof(namestr));
    if (flag(l, i)) std::fprintf(stderr, "adding no-wildcardhash for %s\n", namestr);
    // Stops one byte short of the entry, so the trailing flag is not printed as part of the hash.
    for (std::size_t b = 0; b + 1 < l->length; b++) std::fprintf(stderr, "%02x", entry(l, i)[b]);
    std::fprintf(stderr, " %s\n", namestr);
  }
}

}  // namespace

// The length passed in is that of the bare hash; one byte is added for the flag, so a 20-byte hash
// gives 21-byte entries. The node count only sizes the reservation, and adding more names than
// that simply grows the array.
void hashlist_init(hashlist_t *l, std::size_t nodes, std::size_t length,
                   unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
                   std::size_t salt_len) {
  hashlist_clear(l);
  l->length = length + 1;
  l->entries.reserve(nodes * l->length);
  l->hashalg = hashalg;
  l->iterations = iterations;
  l->salt.assign(salt, salt + salt_len);
  l->name_at.assign(1, 0);
}

// Gives back the node references taken by hashlist_add_dns_name, so it has to run while gdb is
// still open. The hash parameters stay set; only the gathered contents go.
void hashlist_clear(hashlist_t *l) {
  for (dns_dbnode_t *&node : l->nodes) {
    if (node != nullptr) dns_db_detachnode(gdb, &node);
  }
  l->nodes.clear();
  l->entries.clear();
  l->entries_count = 0;
  l->names.clear();
  l->name_at.assign(1, 0);
}

// Grows names, name_at, entries and nodes in step, so that one index serves all of them. The hash
// bytes stay zero until hashlist_hash fills them. Once that has run, the name buffer restarts from
// empty and the indexes no longer line up, so no name may be added until the list has been
// cleared. Nothing here is locked: one thread at a time.
void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, bool speculative,
                           dns_dbnode_t *node) {
  kel_region_t r;
  dns_name_toregion(name, &r);
  l->names.insert(l->names.end(), r.base, r.base + r.length);
  l->name_at.push_back(static_cast<std::uint32_t>(l->names.size()));
  l->entries.resize(l->entries.size() + l->length);
  l->entries.back() = speculative ? 1 : 0;
  // The list takes its own reference, so the caller still has to detach the one it holds.
  dns_dbnode_t *held = nullptr;
  if (node != nullptr) dns_db_attachnode(gdb, node, &held);
  l->nodes.push_back(held);
  l->entries_count++;
}

void hashlist_hash(hashlist_t *l, unsigned int threads) {
  // Rounds up so that a partial chunk counts: 10000 names make (10000 + 4095) / 4096 = 3 chunks,
  // and so at most 3 threads. An empty list makes 0 chunks and takes the single-threaded branch,
  // where the loop does nothing.
  std::size_t chunks = (l->entries_count + HASH_CHUNK - 1) / HASH_CHUNK;
  std::size_t nthreads = std::min<std::size_t>(std::max(1u, threads), chunks);
  if (nthreads <= 1) {
    hash_range(l, 0, l->entries_count);
  } else {
    std::atomic<std::size_t> next{0};
    auto run = [l, &next] {
      for (;;) {
        // The atomic add hands each caller a different start, so chunks never overlap. The counter
        // may run past the entry count; a thread that draws such a start is finished.
        std::size_t from = next.fetch_add(HASH_CHUNK);
        if (from >= l->entries_count) return;
        hash_range(l, from, std::min(from + HASH_CHUNK, l->entries_count));
      }
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread does a share of the work itself.
    for (std::size_t t = 1; t < nthreads; t++) pool.emplace_back(run);
    run();
    // The threads use the local counter and the name buffer, so they must all have ended before
    // either goes away.
    for (std::thread &t : pool) t.join();
  }
  // Must come before the names are dropped, and before any sort, because name_at follows the order
  // in which names were added.
  if (verbose != 0) print_hashes(l);
  l->names.clear();
  l->names.shrink_to_fit();
  l->name_at.assign(1, 0);
}

// Call after hashlist_hash, since sorting moves the entries but not the names. The flag is the
// last byte of the compared entry, so for equal hashes the real name comes before the denied
// wildcard.
void hashlist_sort(hashlist_t *l) {
  // Sort whole entries through an index permutation keyed by the first
  // eight bytes: the hashes are uniform, so the rare equal keys fall back
  // to comparing the rest, and the sort stays within one small array.
  struct Key {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Key> order(l->entries_count);
  for (std::size_t i = 0; i < order.size(); i++) {
    std::uint64_t prefix = 0;
    const unsigned char *e = entry(l, i);
    // Packs the first byte into the highest bits, so comparing two integers gives the same order
    // as memcmp: bytes 01 ff sort below 02 00. Entries shorter than eight bytes are padded with
    // zeros.
    for (std::size_t b = 0; b < 8; b++) {
      prefix = prefix << 8 | (b < l->length ? e[b] : 0);
    }
    order[i] = {prefix, static_cast<std::uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [l](const Key &a, const Key &b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::memcmp(entry(l, a.index), entry(l, b.index), l->length) < 0;
  });
  // Gathers into fresh arrays because the permutation still refers to the old positions; the swap
  // comes only after the last read. Node references move with their entries, so no attach or
  // detach is needed.
  std::vector<unsigned char> sorted(l->entries.size());
  std::vector<dns_dbnode_t *> nodes(l->nodes.size());
  for (std::size_t i = 0; i < order.size(); i++) {
    std::memcpy(sorted.data() + i * l->length, entry(l, order[i].index), l->length);
    nodes[i] = l->nodes[order[i].index];
  }
  l->entries.swap(sorted);
  l->nodes.swap(nodes);
}

// Needs a sorted list, since it compares only neighbours among the unflagged entries. The flag
// byte is left out of the comparison.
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

// The argument must be a whole entry, hash followed by flag byte, because find compares both. A
// hash stored only with flag 1 is therefore not found when asked for with flag 0.
bool hashlist_exists(const hashlist_t *l, const unsigned char *hash) {
  return find(l, hash) != l->entries_count;
}

// Adds the hash of the wildcard directly below the name, for example *.example.com for
// example.com, unless the zone already has a node there.
void addnowildcardhash(hashlist_t *l, const dns_name_t *name) {
  dns_fixedname_t fixed;
  dns_name_t *wild = dns_fixedname_initname(&fixed);
  kel_result_t result = dns_name_concatenate(dns_wildcardname, name, wild, nullptr);
  // A wildcard that would exceed the length limit cannot exist in any zone, so there is nothing to
  // deny.
  if (result == KEL_R_NOSPACE || result == DNS_R_NAMETOOLONG) return;
  check_result(result, "addnowildcardhash: dns_name_concatenate()");
  dns_dbnode_t *node = nullptr;
  // The false argument keeps the lookup from creating the very node it asks about.
  if (dns_db_findnode(gdb, wild, false, &node) == KEL_R_SUCCESS) {
    dns_db_detachnode(gdb, &node);
    return;
  }
  hashlist_add_dns_name(l, wild, true, nullptr);
}

}  // namespace heron
