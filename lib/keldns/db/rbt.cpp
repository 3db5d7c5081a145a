// Name trees: an ordered map of owned names (canonical order) to data.
#include <dns/rbt.h>

#include <map>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// Keeps a name tree as a flat sorted map from absolute names to entries, with no parent or child
// links. Each entry embeds the node that callers see, and the node's internal pointer leads back
// to the entry and its place in the map, so chains step and deletions start without a search.
// Ancestors are found by looking up ever longer suffixes of a name. A chain is just a tree and a
// current node, so it must be positioned again once that node is deleted. Nothing here takes a
// lock.
struct NameLess {
  bool operator()(const dns_name_t *a, const dns_name_t *b) const {
    return dns_name_compare(a, b) < 0;
  }
};

struct Entry;
using Map = std::map<const dns_name_t *, Entry *, NameLess>;

// The map's key points at the name inside the entry, so an entry must not move, nor its name
// change, while it is in the map.
struct Entry {
  dns_rbtnode_t pub;
  dns_name_t name;
  // Map iterators survive the insertion and removal of other elements, so this stays good until
  // the entry itself is erased.
  Map::iterator it;
  // Makes findnode call its callback when this node is passed as a superdomain of the name sought;
  // an exact match doesn't trigger it.
  bool callback = false;
};

// Works only for nodes made by dns_rbt_addnode, which sets internal.
Entry *entry_of(dns_rbtnode_t *node) { return static_cast<Entry *>(node->internal); }

}  // namespace

inline constexpr std::uint32_t RBT_MAGIC = KEL_MAGIC('R', 'B', 'T', '+');

struct dns_rbt {
  std::uint32_t magic;
  kel_mem_t *mctx;
  // May be null; the data then stays the caller's to free.
  dns_rbtdeleter_t deleter;
  void *deleter_arg;
  Map map;
};

kel_result_t dns_rbt_create(kel_mem_t *mctx, dns_rbtdeleter_t deleter, void *deleter_arg,
                            dns_rbt_t **rbtp) {
  REQUIRE(mctx != nullptr && rbtp != nullptr && *rbtp == nullptr);
  auto *rbt = new dns_rbt;
  rbt->magic = RBT_MAGIC;
  rbt->mctx = nullptr;
  kel_mem_attach(mctx, &rbt->mctx);
  rbt->deleter = deleter;
  rbt->deleter_arg = deleter_arg;
  *rbtp = rbt;
  return KEL_R_SUCCESS;
}

static void free_entry(dns_rbt_t *rbt, Entry *e) {
  if (e->pub.data != nullptr && rbt->deleter != nullptr) rbt->deleter(e->pub.data, rbt->deleter_arg);
  // The name's octets come from the memory context, so deleting the entry would not give them
  // back.
  dns_name_free(&e->name, rbt->mctx);
  delete e;
}

void dns_rbt_destroy(dns_rbt_t **rbtp) {
  REQUIRE(rbtp != nullptr && *rbtp != nullptr && (*rbtp)->magic == RBT_MAGIC);
  dns_rbt_t *rbt = *rbtp;
  *rbtp = nullptr;
  // The keys dangle once their entries are freed, which is harmless here: neither stepping through
  // the map nor clearing it compares keys.
  for (auto &kv : rbt->map) free_entry(rbt, kv.second);
  rbt->map.clear();
  rbt->magic = 0;
  kel_mem_detach(&rbt->mctx);
  delete rbt;
}

unsigned int dns_rbt_nodecount(dns_rbt_t *rbt) {
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  return static_cast<unsigned int>(rbt->map.size());
}

// Sets *nodep both for a new node and, with KEL_R_EXISTS, for one already there, even if that one
// has no data.
kel_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name, dns_rbtnode_t **nodep) {
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  REQUIRE(nodep != nullptr && dns_name_isabsolute(name));
  auto it = rbt->map.find(name);
  if (it != rbt->map.end()) {
    *nodep = &it->second->pub;
    return KEL_R_EXISTS;
  }
  auto *e = new Entry;
  // Until data is set, lookups pass over the node unless they ask for DNS_RBTFIND_EMPTYDATA.
  e->pub.data = nullptr;
  e->pub.internal = e;
  dns_name_init(&e->name, nullptr);
  kel_result_t result = dns_name_dupwithoffsets(name, rbt->mctx, &e->name);
  if (result != KEL_R_SUCCESS) {
    delete e;
    return result;
  }
  // Keyed by the entry's own copy, as the caller's name may not last as long as the tree.
  e->it = rbt->map.emplace(&e->name, e).first;
  *nodep = &e->pub;
  return KEL_R_SUCCESS;
}

kel_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data) {
  REQUIRE(data != nullptr);
  dns_rbtnode_t *node = nullptr;
  kel_result_t result = dns_rbt_addnode(rbt, name, &node);
  // A node that exists without data is filled and counts as success. If it has data, that is kept,
  // KEL_R_EXISTS is returned and the new data remains the caller's.
  if (result == KEL_R_EXISTS && node->data == nullptr) result = KEL_R_SUCCESS;
  if (result == KEL_R_SUCCESS) node->data = data;
  return result;
}

static void chain_set(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, Entry *e) {
  if (chain == nullptr) return;
  chain->rbt = rbt;
  chain->end = e != nullptr ? &e->pub : nullptr;
}

kel_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                              dns_rbtnode_t **nodep, dns_rbtnodechain_t *chain,
                              unsigned int options, dns_rbtfindcallback_t callback,
                              void *callback_arg) {
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  REQUIRE(nodep != nullptr && dns_name_isabsolute(name));
  bool emptyok = (options & DNS_RBTFIND_EMPTYDATA) != 0;
  unsigned int labels = dns_name_countlabels(name);
  Entry *found = nullptr;
  bool exact = false;
  // From the top down, so the callback sees superdomains first.
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  for (unsigned int n = 1; n <= labels; n++) {
    // Stopping before the full name leaves a superdomain as the best possible result, even when
    // the name itself is in the tree.
    if (n == labels && (options & DNS_RBTFIND_NOEXACT) != 0) break;
    dns_name_getlabelsequence(name, labels - n, n, &suffix);
    auto it = rbt->map.find(&suffix);
    if (it == rbt->map.end()) continue;
    Entry *e = it->second;
    // An empty node doesn't end the search: an earlier match stands and longer suffixes are still
    // tried.
    if (e->pub.data == nullptr && !emptyok) continue;
    found = e;
    exact = n == labels;
    if (!exact && e->callback && callback != nullptr) {
      kel_result_t r = callback(&e->pub, const_cast<dns_name_t *>(name), callback_arg);
      // The callback ends the descent here, making this node the partial match; its own result
      // code is not passed on.
      if (r != KEL_R_SUCCESS) {
        break;
      }
    }
  }
  // The chain is set even when the search ends in KEL_R_NOTFOUND.
  if (chain != nullptr) {
    chain->rbt = rbt;
    if (exact) {
      chain_set(chain, rbt, found);
    } else if ((options & DNS_RBTFIND_NOPREDECESSOR) == 0) {
      // The predecessor is the entry just before the first one not less than name. With a.example.
      // and c.example. in the tree, a search for b.example. lands on c.example. and the chain
      // rests on a.example.; if nothing sorts earlier it has no position. The predecessor may be a
      // node without data.
      auto it = rbt->map.lower_bound(name);
      chain_set(chain, rbt, it == rbt->map.begin() ? nullptr : std::prev(it)->second);
    } else {
      chain_set(chain, rbt, nullptr);
    }
  }
  if (found == nullptr) return KEL_R_NOTFOUND;
  if (foundname != nullptr) {
    // If the copy fails, *nodep is left untouched.
    kel_result_t r = dns_name_copy(&found->name, foundname, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }
  *nodep = &found->pub;
  return exact ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_PARTIALMATCH);
}

kel_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name, unsigned int options,
                              dns_name_t *foundname, void **data) {
  REQUIRE(data != nullptr && *data == nullptr);
  dns_rbtnode_t *node = nullptr;
  kel_result_t result =
      dns_rbt_findnode(rbt, name, foundname, &node, nullptr, options, nullptr, nullptr);
  // With DNS_RBTFIND_EMPTYDATA a match may leave *data null, so callers must go by the result.
  if (result == KEL_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
    if (node->data == nullptr && (options & DNS_RBTFIND_EMPTYDATA) == 0) return KEL_R_NOTFOUND;
    *data = node->data;
  }
  return result;
}

// Without recurse only this entry goes, and its subdomains stay as entries of their own.
kel_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, bool recurse) {
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC && node != nullptr);
  Entry *e = entry_of(node);
  auto it = e->it;
  // The whole range is settled before anything is freed, because the subdomain test reads the name
  // of e, which is the first to go.
  auto end = std::next(it);
  if (recurse) {
    // Subdomains follow their parent contiguously in canonical order.
    while (end != rbt->map.end() && dns_name_issubdomain(end->first, &e->name)) ++end;
  }
  while (it != end) {
    Entry *victim = it->second;
    // Erased before it is freed, as the map's key lies inside the victim; erase also yields the
    // next position.
    it = rbt->map.erase(it);
    free_entry(rbt, victim);
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name, bool recurse) {
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  auto it = rbt->map.find(name);
  if (it == rbt->map.end()) return KEL_R_NOTFOUND;
  return dns_rbt_deletenode(rbt, &it->second->pub, recurse);
}

kel_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name) {
  REQUIRE(node != nullptr && name != nullptr);
  return dns_name_copy(&entry_of(node)->name, name, nullptr);
}

void dns_rbt_setcallback(dns_rbtnode_t *node, bool callback) {
  REQUIRE(node != nullptr);
  entry_of(node)->callback = callback;
}

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, kel_mem_t *mctx) {
  REQUIRE(chain != nullptr);
  chain->magic = DNS_RBTNODECHAIN_MAGIC;
  // Only stored, with no reference taken, so invalidating a chain has nothing to detach.
  chain->mctx = mctx;
  chain->rbt = nullptr;
  chain->end = nullptr;
  chain->level_count = 0;
}

// The chain stays initialized and can be positioned again; until then next and prev give
// KEL_R_NOMORE and current gives KEL_R_NOTFOUND.
void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  chain->end = nullptr;
}

void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  chain->end = nullptr;
  chain->rbt = nullptr;
  chain->magic = 0;
}

// The chain must have a current node. Names are handed out in full, so the origin is the root for
// every node. Callers move the chain first, so a failed copy leaves it on the new node.
static kel_result_t chain_names(dns_rbtnodechain_t *chain, dns_name_t *name,
                                dns_name_t *origin) {
  Entry *e = entry_of(chain->end);
  if (name != nullptr) {
    kel_result_t r = dns_name_copy(&e->name, name, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }
  if (origin != nullptr) {
    kel_result_t r = dns_name_copy(dns_rootname, origin, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                    dns_name_t *name, dns_name_t *origin) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  chain->rbt = rbt;
  if (rbt->map.empty()) {
    chain->end = nullptr;
    return KEL_R_NOTFOUND;
  }
  chain->end = &rbt->map.begin()->second->pub;
  kel_result_t r = chain_names(chain, name, origin);
  // Success is reported as DNS_R_NEWORIGIN here and in dns_rbtnodechain_last, so callers must
  // accept that code as well as KEL_R_SUCCESS.
  return r == KEL_R_SUCCESS ? DNS_R_NEWORIGIN : r;
}

kel_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                   dns_name_t *name, dns_name_t *origin) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  REQUIRE(rbt != nullptr && rbt->magic == RBT_MAGIC);
  chain->rbt = rbt;
  if (rbt->map.empty()) {
    chain->end = nullptr;
    return KEL_R_NOTFOUND;
  }
  chain->end = &rbt->map.rbegin()->second->pub;
  kel_result_t r = chain_names(chain, name, origin);
  return r == KEL_R_SUCCESS ? DNS_R_NEWORIGIN : r;
}

kel_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  if (chain->end == nullptr || chain->rbt == nullptr) return KEL_R_NOMORE;
  auto it = std::next(entry_of(chain->end)->it);
  // At the end the chain keeps its place on the last node, so prev still works from there.
  if (it == chain->rbt->map.end()) return KEL_R_NOMORE;
  chain->end = &it->second->pub;
  return chain_names(chain, name, origin);
}

kel_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name,
                                   dns_name_t *origin) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  if (chain->end == nullptr || chain->rbt == nullptr) return KEL_R_NOMORE;
  auto it = entry_of(chain->end)->it;
  // Stepping back from the first element is undefined for a map, hence the test before std::prev.
  if (it == chain->rbt->map.begin()) return KEL_R_NOMORE;
  chain->end = &std::prev(it)->second->pub;
  return chain_names(chain, name, origin);
}

kel_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name,
                                      dns_name_t *origin, dns_rbtnode_t **node) {
  REQUIRE(chain != nullptr && chain->magic == DNS_RBTNODECHAIN_MAGIC);
  if (chain->end == nullptr) return KEL_R_NOTFOUND;
  // Set before the names are copied, so the caller has the node even if a copy fails.
  if (node != nullptr) *node = chain->end;
  return chain_names(chain, name, origin);
}
