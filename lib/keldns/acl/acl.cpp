// Address match lists.
#include <cstring>

#include <arpa/inet.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/result.h>
#include <dns/acl.h>

#include "acl_p.h"

namespace {
// Matches an address, and the key name that signed a request if there is one, against an ordered
// list; the answer is the number of the first match, negative for a negated element, 0 for none.
// Builders append elements numbered from the table's counter, and prefixes go into the table under
// the same number. Matching uses the fixed answer or asks the table for its first prefix and walks
// the other elements ahead of it, recursing into nested lists. Each builder must run check_table
// before its change and note_fixed after it.
constexpr std::uint32_t ACL_MAGIC = KEL_MAGIC('D', 'a', 'c', 'l');

// Copies an element into fresh storage: the key name's buffer points into
// the element itself, so a byte copy would leave it pointing at the old one.
void move_element(dns_aclelement_t *dst, dns_aclelement_t *src) {
  dst->type = src->type;
  dst->negative = src->negative;
  dst->node_num = src->node_num;
  dst->address = src->address;
  dst->prefixlen = src->prefixlen;
  // The reference to a nested list moves with the pointer: nothing is attached here, and
  // new_element frees the old array without detaching.
  dst->nestedacl = src->nestedacl;
  dns_fixedname_init(&dst->keyname);
  if (src->type == dns_aclelementtype_keyname) {
    RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&src->keyname),
                                dns_fixedname_name(&dst->keyname), nullptr) == KEL_R_SUCCESS);
  }
}

// Elements and table prefixes share one counter, so node_num rises along the array, and match_list
// relies on that to stop early. A full array grows to 4, 8, 16 and so on, which moves the
// elements: a pointer from an earlier call is then stale. The caller must still set type and
// negative.
dns_aclelement_t *new_element(dns_acl_t *acl) {
  if (acl->length == acl->alloc) {
    unsigned int n = acl->alloc == 0 ? 4 : acl->alloc * 2;
    auto *e = new dns_aclelement_t[n];
    for (unsigned int i = 0; i < acl->length; i++) move_element(&e[i], &acl->elements[i]);
    delete[] acl->elements;
    acl->elements = e;
    acl->alloc = n;
  }
  dns_aclelement_t *e = &acl->elements[acl->length++];
  std::memset(static_cast<void *>(&e->address), 0, sizeof(e->address));
  e->prefixlen = 0;
  e->nestedacl = nullptr;
  dns_fixedname_init(&e->keyname);
  e->node_num = ++acl->iptable->node_count;
  return e;
}

bool is_mapped(const kel_netaddr_t *na) {
  return na->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&na->type.in6);
}

// Before a builder changes the list: a table changed since the last
// builder means prefixes without elements, which the fixed answer would
// overlook.
void check_table(dns_acl_t *acl) {
  // Both counters start at 0, so a fresh list passes. No builder clears the mark again.
  if (acl->iptable->generation != acl->fixedgen) acl->tainted = true;
}

// After a builder changed it: "any" or "none" at the first position fixes
// every match (prefixes all come later, so they are never reached).
void note_fixed(dns_acl_t *acl) {
  acl->fixed = 0;
  // Being first in the array is not enough: with a prefix already in the table as number 1, this
  // "any" would be number 2 and must not hide it. The stored 1 or -1 is the answer the walk would
  // give.
  if (!acl->tainted && acl->length > 0 && acl->elements[0].type == dns_aclelementtype_any &&
      acl->elements[0].node_num == 1)
    acl->fixed = acl->elements[0].negative ? -1 : 1;
  acl->fixedgen = acl->iptable->generation;
}

// The mapped IPv4 address when the environment asks for it, else addr.
const kel_netaddr_t *match_address(const kel_netaddr_t *addr, const dns_aclenv_t *env,
                                   kel_netaddr_t *v4) {
  if (env == nullptr || !env->match_mapped || !is_mapped(addr)) return addr;
  struct in_addr in4;
  std::memcpy(&in4, &addr->type.in6.s6_addr[12], 4);
  kel_netaddr_fromin(v4, &in4);
  return v4;
}

kel_result_t match_list(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                        const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                        const dns_aclelement_t **matchelt, bool shortcuts);

// A whole list: its fixed answer when it has one and shortcuts are on,
// else the walk (kept out of line, so this part stays small).
inline kel_result_t match_acl(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                              const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                              const dns_aclelement_t **matchelt, bool shortcuts) {
  if (shortcuts && dns_acl_fixedmatch(acl, match)) {
    if (matchelt != nullptr) *matchelt = *match != 0 ? &acl->elements[0] : nullptr;
    return KEL_R_SUCCESS;
  }
  return match_list(reqaddr, reqsigner, acl, env, match, matchelt, shortcuts);
}
bool match_element(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                   const dns_aclelement_t **matchelt, bool shortcuts);
}  // namespace

// The count n only sizes the first array: 0, a negative value or 1024 and more allocate none, and
// new_element then starts with 4. The caller owns the one reference.
kel_result_t dns_acl_create(kel_mem_t *mctx, int n, dns_acl_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *acl = new dns_acl_t;
  acl->magic = ACL_MAGIC;
  acl->mctx = mctx;
  acl->references.store(1);
  acl->length = 0;
  acl->alloc = 0;
  acl->elements = nullptr;
  acl->iptable = nullptr;
  acl->fixed = 0;
  acl->fixedgen = 0;
  acl->tainted = false;
  if (n > 0 && n < 1024) {
    acl->elements = new dns_aclelement_t[n];
    acl->alloc = static_cast<unsigned int>(n);
  }
  RUNTIME_CHECK(dns_iptable_create(mctx, &acl->iptable) == KEL_R_SUCCESS);
  *target = acl;
  return KEL_R_SUCCESS;
}

// "None" is a negated "any": both lists hold one element numbered 1, so dns_acl_any's list answers
// 1 and dns_acl_none's answers -1.
static kel_result_t special(kel_mem_t *mctx, bool neg, dns_acl_t **target) {
  dns_acl_t *acl = nullptr;
  kel_result_t r = dns_acl_create(mctx, 1, &acl);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_acl_addspecial(acl, dns_aclelementtype_any, neg);
  if (r != KEL_R_SUCCESS) {
    dns_acl_detach(&acl);
    return r;
  }
  *target = acl;
  return KEL_R_SUCCESS;
}

kel_result_t dns_acl_any(kel_mem_t *mctx, dns_acl_t **target) {
  return special(mctx, false, target);
}
kel_result_t dns_acl_none(kel_mem_t *mctx, dns_acl_t **target) {
  return special(mctx, true, target);
}

void dns_acl_attach(dns_acl_t *source, dns_acl_t **target) {
  REQUIRE(source != nullptr && source->magic == ACL_MAGIC);
  REQUIRE(target != nullptr && *target == nullptr);
  // Relaxed is enough here because the caller already holds a reference. The decrement in
  // dns_acl_detach needs the stronger order, so that the last holder sees the others' writes
  // before it frees.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_acl_detach(dns_acl_t **aclp) {
  REQUIRE(aclp != nullptr && *aclp != nullptr && (*aclp)->magic == ACL_MAGIC);
  dns_acl_t *acl = *aclp;
  *aclp = nullptr;
  if (acl->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (unsigned int i = 0; i < acl->length; i++) {
    if (acl->elements[i].nestedacl != nullptr) dns_acl_detach(&acl->elements[i].nestedacl);
  }
  delete[] acl->elements;
  dns_iptable_detach(&acl->iptable);
  acl->magic = 0;
  delete acl;
}

static bool only_any(const dns_acl_t *acl, bool negative) {
  return acl->length == 1 && acl->elements[0].type == dns_aclelementtype_any &&
         acl->elements[0].negative == negative && dns_iptable_count(acl->iptable) == 0;
}

bool dns_acl_isany(const dns_acl_t *acl) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  return only_any(acl, false);
}

bool dns_acl_isnone(const dns_acl_t *acl) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  // An empty list matches nothing and so counts as none, although dns_acl_match answers 0 for it
  // and not -1.
  return only_any(acl, true) || (acl->length == 0 && dns_iptable_count(acl->iptable) == 0);
}

static bool is_loopback(const kel_netaddr_t *na, unsigned int len) {
  if (na->family == AF_INET) {
    return len >= 8 && (ntohl(na->type.in.s_addr) >> 24) == 127;
  }
  return len == 128 && IN6_IS_ADDR_LOOPBACK(&na->type.in6);
}

// True as soon as a positive element goes beyond key names, localhost and loopback prefixes. Order
// is not weighed: "none" followed by "any" gives true, though the "any" is never reached.
bool dns_acl_isinsecure(const dns_acl_t *acl) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    // A negated element admits nobody, whatever its type: a match on it makes the answer negative.
    if (e->negative) continue;
    switch (e->type) {
    case dns_aclelementtype_keyname:
    case dns_aclelementtype_localhost:
      break;
    case dns_aclelementtype_ipprefix:
      if (!is_loopback(&e->address, e->prefixlen)) return true;
      break;
    case dns_aclelementtype_nestedacl:
      if (dns_acl_isinsecure(e->nestedacl)) return true;
      break;
    case dns_aclelementtype_localnets:
    case dns_aclelementtype_any:
    default:
      return true;
    }
  }
  // Prefixes added straight to the table have no element.
  return dns_iptable_count(acl->iptable) >
         [&] {
           unsigned int n = 0;
           for (unsigned int i = 0; i < acl->length; i++) {
             n += acl->elements[i].type == dns_aclelementtype_ipprefix;
           }
           return n;
         }();
}

kel_result_t dns_acl_addprefix(dns_acl_t *acl, const kel_netaddr_t *addr,
                               unsigned int prefixlen, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC && addr != nullptr);
  unsigned int max = addr->family == AF_INET ? 32 : (addr->family == AF_INET6 ? 128 : 0);
  if (max == 0) return KEL_R_FAMILYNOSUPPORT;
  // The checks come before new_element, so a refused prefix leaves the list, the table and the
  // numbering as they were.
  if (prefixlen > max) return KEL_R_RANGE;
  check_table(acl);
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_ipprefix;
  e->negative = negative;
  e->address = *addr;
  e->prefixlen = prefixlen;
  kel_result_t r = dns_iptable_addprefix2(acl->iptable, addr,
                                          static_cast<std::uint16_t>(prefixlen), !negative,
                                          e->node_num);
  // The table's generation has just moved; without recording it, the next check_table would take
  // this change for one made outside the builders.
  note_fixed(acl);
  return r;
}

kel_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC && keyname != nullptr);
  check_table(acl);
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_keyname;
  e->negative = negative;
  kel_result_t r = dns_name_copy(keyname, dns_fixedname_name(&e->keyname), nullptr);
  if (r != KEL_R_SUCCESS) {
    // Both counts go back together, so the next element reuses the slot and the number.
    acl->length--;
    acl->iptable->node_count--;
  }
  note_fixed(acl);
  return r;
}

kel_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC && nested != nullptr);
  check_table(acl);
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_nestedacl;
  e->negative = negative;
  // The nested list is shared, not copied: later changes to it show through, and the caller keeps
  // its own reference.
  dns_acl_attach(nested, &e->nestedacl);
  note_fixed(acl);
  return KEL_R_SUCCESS;
}

kel_result_t dns_acl_addspecial(dns_acl_t *acl, dns_aclelementtype_t type, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  REQUIRE(type == dns_aclelementtype_localhost || type == dns_aclelementtype_localnets ||
          type == dns_aclelementtype_any);
  check_table(acl);
  dns_aclelement_t *e = new_element(acl);
  e->type = type;
  e->negative = negative;
  note_fixed(acl);
  return KEL_R_SUCCESS;
}

kel_result_t dns_acl_merge(dns_acl_t *dest, dns_acl_t *source, bool pos) {
  REQUIRE(dest != nullptr && dest->magic == ACL_MAGIC);
  REQUIRE(source != nullptr && source->magic == ACL_MAGIC && source != dest);
  check_table(dest);
  // The source's own table prefixes without elements come along.
  if (source->tainted || source->iptable->generation != source->fixedgen) dest->tainted = true;
  // Must be read before the table merge moves the counter. With 3 numbers used in dest and 2 in
  // source, the source's 1 and 2 become 4 and 5, in the table and in the elements alike.
  unsigned int offset = dest->iptable->node_count;
  kel_result_t r = dns_iptable_merge(dest->iptable, source->iptable, pos);
  if (r != KEL_R_SUCCESS) return r;
  unsigned int top = dest->iptable->node_count;
  for (unsigned int i = 0; i < source->length; i++) {
    const dns_aclelement_t *s = &source->elements[i];
    dns_aclelement_t *e = new_element(dest);
    e->type = s->type;
    // With pos false every merged element turns negative, as the table merge does for its
    // prefixes; a negative one never turns positive.
    e->negative = s->negative || !pos;
    e->node_num = s->node_num + offset;
    e->address = s->address;
    e->prefixlen = s->prefixlen;
    if (s->type == dns_aclelementtype_keyname) {
      RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(const_cast<dns_fixedname_t *>(&s->keyname)),
                                  dns_fixedname_name(&e->keyname), nullptr) == KEL_R_SUCCESS);
    }
    if (s->nestedacl != nullptr) dns_acl_attach(s->nestedacl, &e->nestedacl);
  }
  // new_element counted the merged elements a second time: in the case of 3 and 2 above, 5 has
  // become 7. Putting 5 back makes the next element number 6.
  dest->iptable->node_count = top;
  note_fixed(dest);
  return KEL_R_SUCCESS;
}

namespace {
// Tells only whether the element applies; the sign is left to the caller, so a negated element
// returns true as well. matchelt is written on a match and left alone otherwise.
bool match_element(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                   const dns_aclelement_t **matchelt, bool shortcuts) {
  const dns_acl_t *inner = nullptr;
  switch (e->type) {
  case dns_aclelementtype_any:
    if (matchelt != nullptr) *matchelt = e;
    return true;
  // match_list leaves prefixes to the table, so this case serves dns_aclelement_match. A mapped
  // address is converted only for an IPv4 prefix; an IPv6 prefix is compared with the address as
  // it came.
  case dns_aclelementtype_ipprefix: {
    kel_netaddr_t v4;
    const kel_netaddr_t *a = reqaddr;
    if (e->address.family == AF_INET) a = match_address(reqaddr, env, &v4);
    if (a->family != e->address.family) return false;
    if (!kel_netaddr_eqprefix(a, &e->address, e->prefixlen)) return false;
    if (matchelt != nullptr) *matchelt = e;
    return true;
  }
  case dns_aclelementtype_keyname:
    if (reqsigner != nullptr &&
        dns_name_equal(reqsigner, &e->keyname.name)) {
      if (matchelt != nullptr) *matchelt = e;
      return true;
    }
    return false;
  case dns_aclelementtype_nestedacl:
    inner = e->nestedacl;
    break;
  case dns_aclelementtype_localhost:
    // Without an environment there is no list to ask, so the element does not match.
    if (env == nullptr) return false;
    inner = env->localhost;
    break;
  case dns_aclelementtype_localnets:
    if (env == nullptr) return false;
    inner = env->localnets;
    break;
  }
  if (inner == nullptr) return false;
  int m = 0;
  (void)match_acl(reqaddr, reqsigner, inner, env, &m, nullptr, shortcuts);
  // A negative match inside counts as no match (no double negation).
  if (m > 0) {
    if (matchelt != nullptr) *matchelt = e;
    return true;
  }
  return false;
}

// The general walk: the table's first prefix, then the other elements
// before it in order.
kel_result_t match_list(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                        const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                        const dns_aclelement_t **matchelt, bool shortcuts) {
  if (matchelt != nullptr) *matchelt = nullptr;
  kel_netaddr_t v4;
  const kel_netaddr_t *addr = match_address(reqaddr, env, &v4);
  // 0 stands for nothing found, which works because new_element numbers from 1.
  unsigned int best = 0;
  bool bestpos = false;
  unsigned int position = 0;
  bool pos = false;
  // Either search gives the lowest number among the prefixes that contain the address, not the
  // longest prefix.
  bool found = shortcuts ? dns_iptable_search(acl->iptable, addr, &position, &pos)
                         : dns_iptable_searchtree(acl->iptable, addr, &position, &pos);
  if (found) {
    best = position;
    bestpos = pos;
  }
  const dns_aclelement_t *bestelt = nullptr;
  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    if (best != 0 && e->node_num >= best) {
      if (e->node_num == best) bestelt = e;
      break;
    }
    if (e->type == dns_aclelementtype_ipprefix) continue;
    if (match_element(addr, reqsigner, e, env, nullptr, shortcuts)) {
      best = e->node_num;
      bestpos = !e->negative;
      bestelt = e;
      break;
    }
  }
  if (best == 0) {
    *match = 0;
    return KEL_R_SUCCESS;
  }
  *match = bestpos ? static_cast<int>(best) : -static_cast<int>(best);
  if (matchelt != nullptr) *matchelt = bestelt;
  return KEL_R_SUCCESS;
}
}  // namespace

bool dns_aclelement_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                          const dns_aclelement_t *e, const dns_aclenv_t *env,
                          const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && e != nullptr);
  return match_element(reqaddr, reqsigner, e, env, matchelt, true);
}

// Callers must read *match and not the result, which is KEL_R_SUCCESS even when nothing matched.
kel_result_t dns_acl_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && acl != nullptr && acl->magic == ACL_MAGIC);
  REQUIRE(match != nullptr);
  return match_acl(reqaddr, reqsigner, acl, env, match, matchelt, true);
}

kel_result_t dns_acl_matchslow(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                               const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                               const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && acl != nullptr && acl->magic == ACL_MAGIC);
  REQUIRE(match != nullptr);
  return match_acl(reqaddr, reqsigner, acl, env, match, matchelt, false);
}

// Overwrites both pointers without releasing them, so env must not hold lists yet. The new lists
// are empty: localhost and localnets elements match nothing until they are filled.
kel_result_t dns_aclenv_init(kel_mem_t *mctx, dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  env->localhost = nullptr;
  env->localnets = nullptr;
  env->match_mapped = false;
  RUNTIME_CHECK(dns_acl_create(mctx, 0, &env->localhost) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_acl_create(mctx, 0, &env->localnets) == KEL_R_SUCCESS);
  return KEL_R_SUCCESS;
}

// The lists are shared by reference, so a later change to one of them shows in both environments.
// The pointers in t are read and released, so t must have been initialized before.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s) {
  REQUIRE(t != nullptr && s != nullptr);
  // With t and s the same, the detach would clear the very pointer that is attached next, and the
  // list would be lost.
  if (t == s) return;
  if (t->localhost != nullptr) dns_acl_detach(&t->localhost);
  if (s->localhost != nullptr) dns_acl_attach(s->localhost, &t->localhost);
  if (t->localnets != nullptr) dns_acl_detach(&t->localnets);
  if (s->localnets != nullptr) dns_acl_attach(s->localnets, &t->localnets);
  t->match_mapped = s->match_mapped;
}

void dns_aclenv_destroy(dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  // dns_acl_detach clears the pointer, so a second call finds nothing to release; a list still
  // attached elsewhere lives on.
  if (env->localhost != nullptr) dns_acl_detach(&env->localhost);
  if (env->localnets != nullptr) dns_acl_detach(&env->localnets);
}
