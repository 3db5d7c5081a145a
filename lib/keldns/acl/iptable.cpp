// Address tables: one binary trie per family, walked bit by bit; small
// tables are searched through a sorted array made from the trie.
#include <cstring>
#include <new>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/result.h>
#include <dns/iptable.h>

#include "acl_p.h"

namespace {
constexpr std::uint32_t IPTABLE_MAGIC = KEL_MAGIC('T', 'a', 'b', 'l');
// Up to this many entries a linear pass over masked words beats the trie
// walk (8 to 24 instructions an entry against ~8 a bit of the address).
constexpr unsigned int LIST_MAX = 16;
}  // namespace

struct dns_iptable_node {
  dns_iptable_node *child[2] = {nullptr, nullptr};
  bool has = false;      // a prefix ends here
  bool pos = false;
  unsigned int position = 0;
};

// An entry of the array: the prefix's address and mask as two words in
// the address's own byte order (IPv4 in the low four octets of the first).
struct dns_iptable_entry {
  std::uint64_t bits[2];
  std::uint64_t mask[2];
  unsigned int position;
  unsigned int bitlen;
  int fam;
  bool pos;
};

// The array ends with an entry of this family (one slot past the entries).
constexpr int LIST_END = -1;

static void free_tree(dns_iptable_node *n) {
  // Depth is at most 128, so recursion is bounded.
  if (n == nullptr) return;
  free_tree(n->child[0]);
  free_tree(n->child[1]);
  delete n;
}

static const unsigned char *addr_bytes(const kel_netaddr_t *na, unsigned int *maxbits,
                                       int *fam) {
  if (na->family == AF_INET) {
    *maxbits = 32;
    *fam = 0;
    return reinterpret_cast<const unsigned char *>(&na->type.in);
  }
  if (na->family == AF_INET6) {
    *maxbits = 128;
    *fam = 1;
    return reinterpret_cast<const unsigned char *>(&na->type.in6);
  }
  return nullptr;
}

static int bit_at(const unsigned char *b, unsigned int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

// The array from the tree: every entry, ordered by position and, for equal
// positions, shorter prefixes first (the tree meets those first on the way
// down and keeps the first it meets).
namespace {
struct Collector {
  dns_iptable_entry *out;
  unsigned int n;
  unsigned char path[16];
};

void collect(Collector *c, const dns_iptable_node *node, int fam, unsigned int depth) {
  if (node->has) {
    unsigned char mask[16] = {};
    for (unsigned int i = 0; i < depth; i++) mask[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    unsigned char bits[16];
    for (unsigned int i = 0; i < 16; i++) bits[i] = c->path[i] & mask[i];
    dns_iptable_entry *e = &c->out[c->n++];
    std::memcpy(e->bits, bits, sizeof(bits));
    std::memcpy(e->mask, mask, sizeof(mask));
    e->position = node->position;
    e->bitlen = depth;
    e->fam = fam;
    e->pos = node->pos;
  }
  for (int b = 0; b < 2; b++) {
    if (node->child[b] == nullptr) continue;
    unsigned char bit = static_cast<unsigned char>(0x80 >> (depth % 8));
    if (b != 0)
      c->path[depth / 8] |= bit;
    else
      c->path[depth / 8] &= static_cast<unsigned char>(~bit);
    collect(c, node->child[b], fam, depth + 1);
  }
}

bool before(const dns_iptable_entry &a, const dns_iptable_entry &b) {
  return a.position < b.position || (a.position == b.position && a.bitlen < b.bitlen);
}

// After each change: the array again, or none once the table is too big.
void relist(dns_iptable_t *tab) {
  tab->generation++;
  if (tab->entries > LIST_MAX) {
    delete[] tab->list;
    tab->list = nullptr;
    return;
  }
  // Sized to the entries (many zones carry a list of their own).
  delete[] tab->list;
  tab->list = new dns_iptable_entry[tab->entries + 1];
  Collector c{tab->list, 0, {}};
  for (int f = 0; f < 2; f++) {
    if (tab->root[f] != nullptr) collect(&c, tab->root[f], f, 0);
  }
  INSIST(c.n == tab->entries);
  for (unsigned int i = 1; i < c.n; i++) {  // a few entries: insertion sort
    dns_iptable_entry e = c.out[i];
    unsigned int j = i;
    for (; j > 0 && before(e, c.out[j - 1]); j--) c.out[j] = c.out[j - 1];
    c.out[j] = e;
  }
  c.out[c.n].fam = LIST_END;
}
}  // namespace

kel_result_t dns_iptable_create(kel_mem_t *mctx, dns_iptable_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *t = new dns_iptable_t;
  t->magic = IPTABLE_MAGIC;
  t->mctx = mctx;
  t->references.store(1);
  t->node_count = 0;
  t->root[0] = t->root[1] = nullptr;
  t->entries = 0;
  t->generation = 0;
  t->list = nullptr;
  *target = t;
  return KEL_R_SUCCESS;
}

void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target) {
  REQUIRE(source != nullptr && source->magic == IPTABLE_MAGIC);
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_iptable_detach(dns_iptable_t **tabp) {
  REQUIRE(tabp != nullptr && *tabp != nullptr && (*tabp)->magic == IPTABLE_MAGIC);
  dns_iptable_t *t = *tabp;
  *tabp = nullptr;
  if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    free_tree(t->root[0]);
    free_tree(t->root[1]);
    delete[] t->list;
    t->magic = 0;
    delete t;
  }
}

kel_result_t dns_iptable_addprefix2(dns_iptable_t *tab, const kel_netaddr_t *addr,
                                    std::uint16_t bitlen, bool pos, unsigned int position) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC && addr != nullptr);
  unsigned int maxbits = 0;
  int fam = 0;
  const unsigned char *b = addr_bytes(addr, &maxbits, &fam);
  if (b == nullptr) return KEL_R_FAMILYNOSUPPORT;
  if (bitlen > maxbits) return KEL_R_RANGE;
  dns_iptable_node **np = &tab->root[fam];
  if (*np == nullptr) *np = new dns_iptable_node;
  dns_iptable_node *n = *np;
  for (unsigned int i = 0; i < bitlen; i++) {
    int bit = bit_at(b, i);
    if (n->child[bit] == nullptr) n->child[bit] = new dns_iptable_node;
    n = n->child[bit];
  }
  if (!n->has || position < n->position) {
    if (!n->has) tab->entries++;
    n->has = true;
    n->pos = pos;
    n->position = position;
  }
  if (position > tab->node_count) tab->node_count = position;
  relist(tab);
  return KEL_R_SUCCESS;
}

kel_result_t dns_iptable_addprefix(dns_iptable_t *tab, const kel_netaddr_t *addr,
                                   std::uint16_t bitlen, bool pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  return dns_iptable_addprefix2(tab, addr, bitlen, pos, tab->node_count + 1);
}

static void merge_tree(dns_iptable_t *tab, dns_iptable_node *dst, const dns_iptable_node *src,
                       unsigned int offset, bool pos) {
  if (src->has) {
    bool p = pos ? src->pos : false;
    unsigned int position = src->position + offset;
    if (!dst->has || position < dst->position) {
      if (!dst->has) tab->entries++;
      dst->has = true;
      dst->pos = p;
      dst->position = position;
    }
  }
  for (int i = 0; i < 2; i++) {
    if (src->child[i] == nullptr) continue;
    if (dst->child[i] == nullptr) dst->child[i] = new dns_iptable_node;
    merge_tree(tab, dst->child[i], src->child[i], offset, pos);
  }
}

kel_result_t dns_iptable_merge(dns_iptable_t *tab, dns_iptable_t *source, bool pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  REQUIRE(source != nullptr && source->magic == IPTABLE_MAGIC);
  unsigned int offset = tab->node_count;
  for (int f = 0; f < 2; f++) {
    if (source->root[f] == nullptr) continue;
    if (tab->root[f] == nullptr) tab->root[f] = new dns_iptable_node;
    merge_tree(tab, tab->root[f], source->root[f], offset, pos);
  }
  tab->node_count = offset + source->node_count;
  relist(tab);
  return KEL_R_SUCCESS;
}

bool dns_iptable_searchtree(const dns_iptable_t *tab, const kel_netaddr_t *addr,
                            unsigned int *position, bool *pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC && addr != nullptr);
  unsigned int maxbits = 0;
  int fam = 0;
  const unsigned char *b = addr_bytes(addr, &maxbits, &fam);
  if (b == nullptr) return false;
  const dns_iptable_node *n = tab->root[fam];
  const dns_iptable_node *best = nullptr;
  for (unsigned int i = 0; n != nullptr; i++) {
    if (n->has && (best == nullptr || n->position < best->position)) best = n;
    if (i == maxbits) break;
    n = n->child[bit_at(b, i)];
  }
  if (best == nullptr) return false;
  *position = best->position;
  *pos = best->pos;
  return true;
}

bool dns_iptable_search(const dns_iptable_t *tab, const kel_netaddr_t *addr,
                        unsigned int *position, bool *pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC && addr != nullptr);
  const dns_iptable_entry *e = tab->list;
  if (e == nullptr) return dns_iptable_searchtree(tab, addr, position, pos);
  std::uint64_t key[2] = {0, 0};
  int fam;
  if (addr->family == AF_INET) {
    std::memcpy(key, &addr->type.in, 4);
    fam = 0;
  } else if (addr->family == AF_INET6) {
    std::memcpy(key, &addr->type.in6, 16);
    fam = 1;
  } else {
    return false;
  }
  // In position order: the first entry that contains the address wins.
  for (; e->fam != LIST_END; e++) {
    if (e->fam == fam && (((key[0] ^ e->bits[0]) & e->mask[0]) |
                          ((key[1] ^ e->bits[1]) & e->mask[1])) == 0) {
      *position = e->position;
      *pos = e->pos;
      return true;
    }
  }
  return false;
}

unsigned int dns_iptable_count(const dns_iptable_t *tab) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  return tab->entries;
}
