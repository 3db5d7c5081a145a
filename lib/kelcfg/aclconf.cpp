// ACLs from configuration.
#include <atomic>
#include <string>
#include <strings.h>
#include <vector>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <kelcfg/aclconf.h>

#include "internal.h"

// Compiles parsed address match lists into dns_acl_t objects. cfg_acl_fromconfig gathers its
// arguments in a builder and calls compile_list, which passes each value to compile_element;
// nested lists recurse from there, while references to acl statements go through named_acl. The
// counted context outlives one call and caches the named acls that compiled, so lists sharing a
// statement share one acl. The cache is keyed by name alone, so one context belongs to one
// configuration. Only the count is atomic: compiling with one context from two threads needs a
// lock outside.
struct cfg_aclconfctx {
  std::atomic<int> refs{1};
  kel_mem_t *mctx = nullptr;
  // acl statements compiled so far, by name.
  std::vector<std::pair<std::string, dns_acl_t *>> named;
  // Names being compiled: a name met again is a loop.
  std::vector<std::string> inprogress;
};

kel_result_t cfg_aclconfctx_create(kel_mem_t *mctx, cfg_aclconfctx_t **ret) {
  REQUIRE(ret != nullptr && *ret == nullptr);
  auto *ctx = new cfg_aclconfctx_t;
  ctx->mctx = mctx;
  *ret = ctx;
  return KEL_R_SUCCESS;
}

void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest) {
  REQUIRE(src != nullptr && dest != nullptr && *dest == nullptr);
  // The caller already holds a reference, so the object cannot go away here and the increment
  // needs no ordering.
  src->refs.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp) {
  REQUIRE(actxp != nullptr && *actxp != nullptr);
  cfg_aclconfctx_t *ctx = *actxp;
  *actxp = nullptr;
  // fetch_sub returns the count before the drop, so 1 means this was the last reference; acq_rel
  // makes the other holders' writes visible before the delete.
  if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto &n : ctx->named) dns_acl_detach(&n.second);
  delete ctx;
}

namespace {

struct builder {
  const cfg_obj_t *cctx;
  kel_log_t *lctx;
  cfg_aclconfctx_t *ctx;
  kel_mem_t *mctx;
};

kel_result_t compile_list(builder *b, const cfg_obj_t *caml, unsigned int depth,
                          dns_acl_t **target);

// Names match without regard to case and the first statement of a name wins. Null covers a missing
// configuration, no acl clause and no match alike.
const cfg_obj_t *find_acl_statement(const cfg_obj_t *cctx, const char *name) {
  if (cctx == nullptr || !cfg_obj_ismap(cctx)) return nullptr;
  const cfg_obj_t *acls = nullptr;
  if (cfg_map_get(cctx, "acl", &acls) != KEL_R_SUCCESS) return nullptr;
  for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *stmt = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(stmt, "name")), name) == 0) return stmt;
  }
  return nullptr;
}

// Tries the cache, then the names in progress, then the acl statements. On success the caller owns
// a reference separate from the cache's own.
kel_result_t named_acl(builder *b, const cfg_obj_t *ref, unsigned int depth,
                       dns_acl_t **target) {
  const char *name = cfg_obj_asstring(ref);
  for (auto &n : b->ctx->named) {
    if (strcasecmp(n.first.c_str(), name) == 0) {
      dns_acl_attach(n.second, target);
      return KEL_R_SUCCESS;
    }
  }
  for (auto &n : b->ctx->inprogress) {
    // With acl a { b; } and acl b { a; }, compiling a puts a and then b in progress, and the a
    // inside b is stopped here instead of recursing forever.
    if (strcasecmp(n.c_str(), name) == 0) {
      cfg_obj_log(ref, b->lctx, KEL_LOG_ERROR, "acl loop detected: %s", name);
      return KEL_R_FAILURE;
    }
  }
  const cfg_obj_t *stmt = find_acl_statement(b->cctx, name);
  if (stmt == nullptr) {
    cfg_obj_log(ref, b->lctx, KEL_LOG_ERROR, "undefined ACL '%s'", name);
    return KEL_R_NOTFOUND;
  }
  b->ctx->inprogress.emplace_back(name);
  dns_acl_t *acl = nullptr;
  kel_result_t r = compile_list(b, cfg_tuple_get(stmt, "value"), depth + 1, &acl);
  // Popped on failure too, or a later use of the same context would report a loop for this name.
  b->ctx->inprogress.pop_back();
  if (r != KEL_R_SUCCESS) return r;
  dns_acl_t *cached = nullptr;
  dns_acl_attach(acl, &cached);
  b->ctx->named.emplace_back(name, cached);
  *target = acl;
  return KEL_R_SUCCESS;
}

kel_result_t compile_element(builder *b, dns_acl_t *acl, const cfg_obj_t *elt, bool neg,
                             unsigned int depth) {
  const cfg_type_t *type = cfg_obj_gettype(elt);
  if (type == &cfg_type_negated) {
    return compile_element(b, acl, cfg_tuple_get(elt, "value"), !neg, depth);
  }
  if (cfg_obj_isnetprefix(elt)) {
    kel_netaddr_t na;
    unsigned int len = 0;
    cfg_obj_asnetprefix(elt, &na, &len);
    kel_result_t r = dns_acl_addprefix(acl, &na, len, neg);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_log(elt, b->lctx, KEL_LOG_ERROR, "address match list contains "
                  "unsupported element: %s", kel_result_totext(r));
    }
    return r;
  }
  if (type == &cfg_type_keyref) {
    const cfg_obj_t *nameobj = cfg_tuple_get(elt, "name");
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    kel_result_t r = dns_name_fromstring(name, cfg_obj_asstring(nameobj), 0, nullptr);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_log(nameobj, b->lctx, KEL_LOG_ERROR, "key name '%s' is not a valid domain name",
                  cfg_obj_asstring(nameobj));
      return r;
    }
    return dns_acl_addkeyname(acl, name, neg);
  }
  if (cfg_obj_islist(elt)) {
    dns_acl_t *inner = nullptr;
    kel_result_t r = compile_list(b, elt, depth + 1, &inner);
    if (r != KEL_R_SUCCESS) return r;
    r = dns_acl_addnested(acl, inner, neg);
    dns_acl_detach(&inner);
    return r;
  }
  if (cfg_obj_isstring(elt)) {
    const char *name = cfg_obj_asstring(elt);
    // The four built-in words are tested before named_acl, so an acl statement with one of these
    // names is not reached from a list.
    if (strcasecmp(name, "any") == 0) return dns_acl_addspecial(acl, dns_aclelementtype_any, neg);
    if (strcasecmp(name, "none") == 0) {
      // "none" is stored as "any" with the sign turned: "none" adds a negated any, "!none" a plain
      // one.
      return dns_acl_addspecial(acl, dns_aclelementtype_any, !neg);
    }
    if (strcasecmp(name, "localhost") == 0) {
      return dns_acl_addspecial(acl, dns_aclelementtype_localhost, neg);
    }
    if (strcasecmp(name, "localnets") == 0) {
      return dns_acl_addspecial(acl, dns_aclelementtype_localnets, neg);
    }
    dns_acl_t *inner = nullptr;
    kel_result_t r = named_acl(b, elt, depth, &inner);
    if (r != KEL_R_SUCCESS) return r;
    r = dns_acl_addnested(acl, inner, neg);
    dns_acl_detach(&inner);
    return r;
  }
  cfg_obj_log(elt, b->lctx, KEL_LOG_ERROR, "address match list contains unsupported element");
  return KEL_R_FAILURE;
}

kel_result_t compile_list(builder *b, const cfg_obj_t *caml, unsigned int depth,
                          dns_acl_t **target) {
  // The top list has depth 0, so 65 levels pass. Nested lists and references to named acls both
  // add one, which bounds the recursion.
  if (depth > 64) {
    cfg_obj_log(caml, b->lctx, KEL_LOG_ERROR, "address match list nested too deeply");
    return KEL_R_RANGE;
  }
  dns_acl_t *acl = nullptr;
  kel_result_t r = dns_acl_create(b->mctx, static_cast<int>(cfg_list_length(caml, false)), &acl);
  if (r != KEL_R_SUCCESS) return r;
  for (const cfg_listelt_t *e = cfg_list_first(caml); e != nullptr; e = cfg_list_next(e)) {
    r = compile_element(b, acl, cfg_listelt_value(e), false, depth);
    if (r != KEL_R_SUCCESS) {
      // The half-built acl is released, and *target stays null for the caller.
      dns_acl_detach(&acl);
      return r;
    }
  }
  *target = acl;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, kel_log_t *lctx,
                                cfg_aclconfctx_t *ctx, kel_mem_t *mctx,
                                unsigned int nest_level, dns_acl_t **target) {
  REQUIRE(caml != nullptr && ctx != nullptr && target != nullptr && *target == nullptr);
  (void)nest_level;  // nested lists are always kept as nested elements
  if (!cfg_obj_islist(caml)) {
    cfg_obj_log(caml, lctx, KEL_LOG_ERROR, "expected an address match list");
    return KEL_R_FAILURE;
  }
  builder b{cctx, lctx, ctx, mctx};
  return compile_list(&b, caml, 0, target);
}
