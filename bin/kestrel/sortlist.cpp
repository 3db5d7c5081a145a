// Sort lists: selection of the ordering for a client and the two rank
// functions.
#include <kestrel/server.h>
#include <kestrel/sortlist.h>

// The server object may be absent (programs and tests that link this module
// without the daemon): elements are then matched without localhost and
// localnets ACLs.
extern ns_server *ns_g_server __attribute__((weak));

namespace {

// The address is tested first: an undefined weak symbol has a null address, and reading the
// pointer through it would crash. The empty environment is static, so the returned pointer stays
// valid after the call.
const dns_aclenv_t *sortlist_env() {
  static const dns_aclenv_t empty{};
  if (&ns_g_server != nullptr && ns_g_server != nullptr) return &ns_g_server->acl_environment;
  return &empty;
}

}  // namespace

// The first element whose client part matches decides, and later ones are not looked at. *argp
// points into acl or the environment, not to a copy, so both must outlive the sorting.
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const kel_netaddr_t *clientaddr,
                                    const void **argp) {
  *argp = nullptr;
  if (acl == nullptr) return NS_SORTLISTTYPE_NONE;
  const dns_aclenv_t *env = sortlist_env();

  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    const dns_aclelement_t *try_elt;
    const dns_aclelement_t *order_elt = nullptr;

    if (e->type == dns_aclelementtype_nestedacl) {
      dns_acl_t *inner = e->nestedacl;
      // An empty nested list has no elements[0] to look at, so the element itself is tried.
      if (inner->length == 0) {
        try_elt = e;
      } else if (inner->length > 2 || inner->elements[0].negative) {
        // A shape this list cannot mean: no sorting for anyone reaching it.
        return NS_SORTLISTTYPE_NONE;
      } else {
        // In an entry such as { localhost; { A; B; }; } the first part selects the clients and the
        // second gives the order for their addresses. Here localhost is tried against the client,
        // and the inner list becomes the argument for a two-element sort.
        try_elt = &inner->elements[0];
        if (inner->length == 2) order_elt = &inner->elements[1];
      }
    } else {
      try_elt = e;
    }

    const dns_aclelement_t *matched = nullptr;
    if (!dns_aclelement_match(clientaddr, nullptr, try_elt, env, &matched)) continue;

    if (order_elt != nullptr) {
      if (order_elt->type == dns_aclelementtype_nestedacl) {
        *argp = order_elt->nestedacl;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      // localhost and localnets stand for whole ACLs in the environment, so addresses are ranked
      // by position in those. Without such an ACL the element is used as a single one below.
      if (order_elt->type == dns_aclelementtype_localhost && env->localhost != nullptr) {
        *argp = env->localhost;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      if (order_elt->type == dns_aclelementtype_localnets && env->localnets != nullptr) {
        *argp = env->localnets;
        return NS_SORTLISTTYPE_2ELEMENT;
      }
      *argp = order_elt;
      return NS_SORTLISTTYPE_1ELEMENT;
    }
    *argp = matched != nullptr ? matched : try_elt;
    // With no order part, the element that matched the client also serves as the preference:
    // addresses it matches sort first.
    return NS_SORTLISTTYPE_1ELEMENT;
  }
  return NS_SORTLISTTYPE_NONE;
}

// Lower ranks sort first. There are just two: 0 for a match and the worst rank for the others.
int ns_sortlist_addrorder1(const kel_netaddr_t *addr, const void *arg) {
  auto *e = static_cast<const dns_aclelement_t *>(arg);
  if (dns_aclelement_match(addr, nullptr, e, sortlist_env(), nullptr)) return 0;
  return NS_SORTLIST_WORST;
}

int ns_sortlist_addrorder2(const kel_netaddr_t *addr, const void *arg) {
  auto *acl = static_cast<const dns_acl_t *>(arg);
  int match = 0;
  (void)dns_acl_match(addr, nullptr, acl, sortlist_env(), &match, nullptr);
  if (match > 0) return match;
  // A negated match sorts towards the end, and the earlier it stands in the list the later it
  // sorts: -1 gives WORST - 1, -2 gives WORST - 2. A positive match of 3 simply ranks 3.
  if (match < 0) return NS_SORTLIST_WORST + match;
  return NS_SORTLIST_UNMENTIONED;
}

// A null *orderp means that the addresses are not to be sorted; *argp is null then as well.
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const kel_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp) {
  switch (ns_sortlist_setup(sortlist_acl, client_addr, argp)) {
    case NS_SORTLISTTYPE_1ELEMENT:
      *orderp = ns_sortlist_addrorder1;
      break;
    case NS_SORTLISTTYPE_2ELEMENT:
      *orderp = ns_sortlist_addrorder2;
      break;
    default:
      *orderp = nullptr;
      break;
  }
}
