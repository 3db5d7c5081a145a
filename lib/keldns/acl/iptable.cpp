// Address tables: one binary trie per family, walked bit by bit.
#include <cstring>
#include <new>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/result.h>
#include <dns/iptable.h>

namespace {
constexpr std::uint32_t IPTABLE_MAGIC = KEL_MAGIC('T', 'a', 'b', 'l');
}

struct dns_iptable_node {
  dns_iptable_node *child[2] = {nullptr, nullptr};
  bool has = false;      // a prefix ends here
  bool pos = false;
  unsigned int position = 0;
};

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

kel_result_t dns_iptable_create(kel_mem_t *mctx, dns_iptable_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *t = new dns_iptable_t;
  t->magic = IPTABLE_MAGIC;
  t->mctx = mctx;
  t->references.store(1);
  t->node_count = 0;
  t->root[0] = t->root[1] = nullptr;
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
    n->has = true;
    n->pos = pos;
    n->position = position;
  }
  if (position > tab->node_count) tab->node_count = position;
  return KEL_R_SUCCESS;
}

kel_result_t dns_iptable_addprefix(dns_iptable_t *tab, const kel_netaddr_t *addr,
                                   std::uint16_t bitlen, bool pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  return dns_iptable_addprefix2(tab, addr, bitlen, pos, tab->node_count + 1);
}

static void merge_tree(dns_iptable_node *dst, const dns_iptable_node *src, unsigned int offset,
                       bool pos) {
  if (src->has) {
    bool p = pos ? src->pos : false;
    unsigned int position = src->position + offset;
    if (!dst->has || position < dst->position) {
      dst->has = true;
      dst->pos = p;
      dst->position = position;
    }
  }
  for (int i = 0; i < 2; i++) {
    if (src->child[i] == nullptr) continue;
    if (dst->child[i] == nullptr) dst->child[i] = new dns_iptable_node;
    merge_tree(dst->child[i], src->child[i], offset, pos);
  }
}

kel_result_t dns_iptable_merge(dns_iptable_t *tab, dns_iptable_t *source, bool pos) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  REQUIRE(source != nullptr && source->magic == IPTABLE_MAGIC);
  unsigned int offset = tab->node_count;
  for (int f = 0; f < 2; f++) {
    if (source->root[f] == nullptr) continue;
    if (tab->root[f] == nullptr) tab->root[f] = new dns_iptable_node;
    merge_tree(tab->root[f], source->root[f], offset, pos);
  }
  tab->node_count = offset + source->node_count;
  return KEL_R_SUCCESS;
}

bool dns_iptable_search(const dns_iptable_t *tab, const kel_netaddr_t *addr,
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

static unsigned int count_tree(const dns_iptable_node *n) {
  if (n == nullptr) return 0;
  return (n->has ? 1u : 0u) + count_tree(n->child[0]) + count_tree(n->child[1]);
}

unsigned int dns_iptable_count(const dns_iptable_t *tab) {
  REQUIRE(tab != nullptr && tab->magic == IPTABLE_MAGIC);
  return count_tree(tab->root[0]) + count_tree(tab->root[1]);
}
