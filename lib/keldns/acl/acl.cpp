// Address match lists.
#include <cstring>

#include <arpa/inet.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/result.h>
#include <dns/acl.h>

namespace {
constexpr std::uint32_t ACL_MAGIC = KEL_MAGIC('D', 'a', 'c', 'l');

// Copies an element into fresh storage: the key name's buffer points into
// the element itself, so a byte copy would leave it pointing at the old one.
void move_element(dns_aclelement_t *dst, dns_aclelement_t *src) {
  dst->type = src->type;
  dst->negative = src->negative;
  dst->node_num = src->node_num;
  dst->address = src->address;
  dst->prefixlen = src->prefixlen;
  dst->nestedacl = src->nestedacl;
  dns_fixedname_init(&dst->keyname);
  if (src->type == dns_aclelementtype_keyname) {
    RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&src->keyname),
                                dns_fixedname_name(&dst->keyname), nullptr) == KEL_R_SUCCESS);
  }
}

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
}  // namespace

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
  if (n > 0 && n < 1024) {
    acl->elements = new dns_aclelement_t[n];
    acl->alloc = static_cast<unsigned int>(n);
  }
  RUNTIME_CHECK(dns_iptable_create(mctx, &acl->iptable) == KEL_R_SUCCESS);
  *target = acl;
  return KEL_R_SUCCESS;
}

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
  return only_any(acl, true) || (acl->length == 0 && dns_iptable_count(acl->iptable) == 0);
}

static bool is_loopback(const kel_netaddr_t *na, unsigned int len) {
  if (na->family == AF_INET) {
    return len >= 8 && (ntohl(na->type.in.s_addr) >> 24) == 127;
  }
  return len == 128 && IN6_IS_ADDR_LOOPBACK(&na->type.in6);
}

bool dns_acl_isinsecure(const dns_acl_t *acl) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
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
  if (prefixlen > max) return KEL_R_RANGE;
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_ipprefix;
  e->negative = negative;
  e->address = *addr;
  e->prefixlen = prefixlen;
  return dns_iptable_addprefix2(acl->iptable, addr, static_cast<std::uint16_t>(prefixlen),
                                !negative, e->node_num);
}

kel_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC && keyname != nullptr);
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_keyname;
  e->negative = negative;
  kel_result_t r = dns_name_copy(keyname, dns_fixedname_name(&e->keyname), nullptr);
  if (r != KEL_R_SUCCESS) {
    acl->length--;
    acl->iptable->node_count--;
  }
  return r;
}

kel_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC && nested != nullptr);
  dns_aclelement_t *e = new_element(acl);
  e->type = dns_aclelementtype_nestedacl;
  e->negative = negative;
  dns_acl_attach(nested, &e->nestedacl);
  return KEL_R_SUCCESS;
}

kel_result_t dns_acl_addspecial(dns_acl_t *acl, dns_aclelementtype_t type, bool negative) {
  REQUIRE(acl != nullptr && acl->magic == ACL_MAGIC);
  REQUIRE(type == dns_aclelementtype_localhost || type == dns_aclelementtype_localnets ||
          type == dns_aclelementtype_any);
  dns_aclelement_t *e = new_element(acl);
  e->type = type;
  e->negative = negative;
  return KEL_R_SUCCESS;
}

kel_result_t dns_acl_merge(dns_acl_t *dest, dns_acl_t *source, bool pos) {
  REQUIRE(dest != nullptr && dest->magic == ACL_MAGIC);
  REQUIRE(source != nullptr && source->magic == ACL_MAGIC && source != dest);
  unsigned int offset = dest->iptable->node_count;
  kel_result_t r = dns_iptable_merge(dest->iptable, source->iptable, pos);
  if (r != KEL_R_SUCCESS) return r;
  unsigned int top = dest->iptable->node_count;
  for (unsigned int i = 0; i < source->length; i++) {
    const dns_aclelement_t *s = &source->elements[i];
    dns_aclelement_t *e = new_element(dest);
    e->type = s->type;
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
  dest->iptable->node_count = top;
  return KEL_R_SUCCESS;
}

bool dns_aclelement_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                          const dns_aclelement_t *e, const dns_aclenv_t *env,
                          const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && e != nullptr);
  const dns_acl_t *inner = nullptr;
  switch (e->type) {
  case dns_aclelementtype_any:
    if (matchelt != nullptr) *matchelt = e;
    return true;
  case dns_aclelementtype_ipprefix: {
    kel_netaddr_t a = *reqaddr;
    if (env != nullptr && env->match_mapped && is_mapped(&a) && e->address.family == AF_INET) {
      struct in_addr in4;
      std::memcpy(&in4, &a.type.in6.s6_addr[12], 4);
      kel_netaddr_fromin(&a, &in4);
    }
    if (a.family != e->address.family) return false;
    if (!kel_netaddr_eqprefix(&a, &e->address, e->prefixlen)) return false;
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
  (void)dns_acl_match(reqaddr, reqsigner, inner, env, &m, nullptr);
  // A negative match inside counts as no match (no double negation).
  if (m > 0) {
    if (matchelt != nullptr) *matchelt = e;
    return true;
  }
  return false;
}

kel_result_t dns_acl_match(const kel_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && acl != nullptr && acl->magic == ACL_MAGIC);
  REQUIRE(match != nullptr);
  if (matchelt != nullptr) *matchelt = nullptr;
  kel_netaddr_t addr = *reqaddr;
  if (env != nullptr && env->match_mapped && is_mapped(&addr)) {
    struct in_addr in4;
    std::memcpy(&in4, &addr.type.in6.s6_addr[12], 4);
    kel_netaddr_fromin(&addr, &in4);
  }
  unsigned int best = 0;
  bool bestpos = false;
  unsigned int position = 0;
  bool pos = false;
  if (dns_iptable_search(acl->iptable, &addr, &position, &pos)) {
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
    if (dns_aclelement_match(&addr, reqsigner, e, env, nullptr)) {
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

kel_result_t dns_aclenv_init(kel_mem_t *mctx, dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  env->localhost = nullptr;
  env->localnets = nullptr;
  env->match_mapped = false;
  RUNTIME_CHECK(dns_acl_create(mctx, 0, &env->localhost) == KEL_R_SUCCESS);
  RUNTIME_CHECK(dns_acl_create(mctx, 0, &env->localnets) == KEL_R_SUCCESS);
  return KEL_R_SUCCESS;
}

void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s) {
  REQUIRE(t != nullptr && s != nullptr);
  if (t == s) return;
  if (t->localhost != nullptr) dns_acl_detach(&t->localhost);
  if (s->localhost != nullptr) dns_acl_attach(s->localhost, &t->localhost);
  if (t->localnets != nullptr) dns_acl_detach(&t->localnets);
  if (s->localnets != nullptr) dns_acl_attach(s->localnets, &t->localnets);
  t->match_mapped = s->match_mapped;
}

void dns_aclenv_destroy(dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  if (env->localhost != nullptr) dns_acl_detach(&env->localhost);
  if (env->localnets != nullptr) dns_acl_detach(&env->localnets);
}
