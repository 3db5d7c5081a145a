// rrset-order rules, checked first to last.
#include <dns/order.h>

#include <atomic>
#include <memory>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>

namespace {
// Picks the order mode of an rrset from a list of rules, each with a name pattern, type and class;
// the first rule that matches wins. Adding a rule classifies its pattern once, then
// settle_shortcut works out whether the leading rules already decide every lookup, in which case
// dns_order_find skips the scan. A table is shared by reference count, but only that count is
// atomic: the rules have no lock, so adds must be over before other threads look names up.
constexpr std::uint32_t ORDER_MAGIC = KEL_MAGIC('O', 'r', 'd', 'r');

// Which names a rule's pattern takes, so that the patterns every table
// has (the root and "*.", from "*" or no name) cost no name compare.
enum class Covers : std::uint8_t { root, everything, wildcard, exact };

struct Rule {
  dns_fixedname_t name;
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  unsigned int mode;
  Covers covers;
};
}  // namespace

struct dns_order {
  std::uint32_t magic = ORDER_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  std::vector<std::unique_ptr<Rule>> rules;  // a name points into its rule
  // When the first rules take every type and class of the root and of
  // every other name (as "*" and the built-in default do), nothing after
  // them is ever reached: the two modes answer every lookup.
  bool byroot = false;
  // Both modes mean something only while byroot is true; settle_shortcut may fill in one and then
  // give up.
  unsigned int rootmode = 0;
  unsigned int restmode = 0;
};

static bool valid(const dns_order_t *o) { return o != nullptr && o->magic == ORDER_MAGIC; }

// Runs from the first rule again after each add. The flag is set only if the first two rules are a
// catch-all for the root and one for all other names, in either order; later adds cannot undo
// that, as they only append. With a rule for example.com ahead of those two, the loop stops at
// once and byroot stays false.
static void settle_shortcut(dns_order_t *order) {
  bool root = false, rest = false;
  for (const auto &rule : order->rules) {
    if (root && rest) break;
    bool all = rule->rdtype == dns_rdatatype_any && rule->rdclass == dns_rdataclass_any;
    // A second catch-all of a kind already seen fails both tests and ends the loop as well, which
    // leaves lookups to the full scan.
    if (all && rule->covers == Covers::root && !root) {
      root = true;
      order->rootmode = rule->mode;
    } else if (all && rule->covers == Covers::everything && !rest) {
      rest = true;
      order->restmode = rule->mode;
    } else {
      break;  // a narrower rule comes first for some names
    }
  }
  order->byroot = root && rest;
}

kel_result_t dns_order_create(kel_mem_t *mctx, dns_order_t **orderp) {
  REQUIRE(orderp != nullptr && *orderp == nullptr);
  auto *o = new dns_order;
  if (mctx != nullptr) kel_mem_attach(mctx, &o->mctx);
  *orderp = o;
  return KEL_R_SUCCESS;
}

kel_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                           dns_rdataclass_t rdclass, unsigned int mode) {
  REQUIRE(valid(order));
  REQUIRE(name != nullptr && dns_name_isabsolute(name));
  REQUIRE(mode == DNS_RDATASETATTR_FIXEDORDER || mode == DNS_RDATASETATTR_RANDOMIZE ||
          mode == DNS_ORDER_CYCLIC);
  auto rule = std::make_unique<Rule>();
  dns_fixedname_init(&rule->name);
  kel_result_t r = dns_name_copy(name, dns_fixedname_name(&rule->name), nullptr);
  if (r != KEL_R_SUCCESS) return r;
  rule->rdtype = rdtype;
  rule->rdclass = rdclass;
  rule->mode = mode;
  const unsigned int labels = dns_name_countlabels(name);
  // The name is absolute, so the root label is counted: the root has 1 label, "*." has 2 and
  // "*.example.com." has 4.
  if (labels == 1)
    rule->covers = Covers::root;
  else if (dns_name_iswildcard(name))
    rule->covers = labels == 2 ? Covers::everything : Covers::wildcard;
  else
    rule->covers = Covers::exact;
  order->rules.push_back(std::move(rule));
  settle_shortcut(order);
  return KEL_R_SUCCESS;
}

static bool match(const dns_name_t *name, Rule &rule) {
  switch (rule.covers) {
    case Covers::root: return dns_name_countlabels(name) == 1;
    // The star stands for at least one label, so the root itself is not taken.
    case Covers::everything: return dns_name_countlabels(name) > 1;
    case Covers::wildcard:
      return dns_name_matcheswildcard(name, dns_fixedname_name(&rule.name));
    case Covers::exact: break;
  }
  return dns_name_equal(name, dns_fixedname_name(&rule.name));
}

unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass) {
  REQUIRE(valid(order));
  if (order->byroot) return name->labels == 1 ? order->rootmode : order->restmode;
  for (auto &rule : order->rules) {
    // "any" in a rule takes every type, but a lookup for "any" matches only rules that say "any";
    // the class test works the same way.
    if (rule->rdtype != rdtype && rule->rdtype != dns_rdatatype_any) continue;
    if (rule->rdclass != rdclass && rule->rdclass != dns_rdataclass_any) continue;
    if (match(name, *rule)) return rule->mode;
  }
  return DNS_ORDER_CYCLIC;
}

void dns_order_attach(dns_order_t *source, dns_order_t **target) {
  REQUIRE(valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_order_detach(dns_order_t **orderp) {
  REQUIRE(orderp != nullptr && valid(*orderp));
  dns_order_t *o = *orderp;
  *orderp = nullptr;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
  // acquire and release ordering makes what other holders wrote before their detach visible to the
  // thread that deletes.
  if (o->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  o->magic = 0;
  // Saved first because the member goes with the object; the context is released only after the
  // object is gone.
  kel_mem_t *mctx = o->mctx;
  delete o;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}
